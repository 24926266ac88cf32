#include <QtTest>
class placeholder : public QObject { Q_OBJECT };
QTEST_MAIN(placeholder)
#include "lang_test.moc"
