#include <QtTest>
class placeholder : public QObject { Q_OBJECT };
QTEST_MAIN(placeholder)
#include "shell_test.moc"
