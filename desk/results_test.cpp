#include <QtTest>
class placeholder : public QObject { Q_OBJECT };
QTEST_MAIN(placeholder)
#include "results_test.moc"
