// The test binary's own start: QtTest's watchdog, which ends a test function that runs too
// long, waits five minutes times TIMEOUT_FACTOR unless QTEST_FUNCTION_TIMEOUT says otherwise,
// and a binary that the watchdog ends leaves nothing in its temporary folder.

#include <qt/test/childcase.h>
#include <qt/test/guitests.h>
#include <qt/test/timefactor.h>

#include <QProcessEnvironment>
#include <QString>
#include <QTest>

#include <cstdio>
#include <cstdlib>

class TestMainTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void watchdogLimitStretchesWithTheTimeFactor_data()
    {
        QTest::addColumn<QString>("factor");
        QTest::addColumn<QString>("limit_given");
        QTest::addColumn<QString>("limit");
        QTest::newRow("no factor") << QString() << QString() << QStringLiteral("300000");
        QTest::newRow("factor 2") << QStringLiteral("2") << QString() << QStringLiteral("600000");
        QTest::newRow("factor 2.5") << QStringLiteral("2.5") << QString() << QStringLiteral("750000");
        QTest::newRow("not a number") << QStringLiteral("slow") << QString() << QStringLiteral("300000");
        QTest::newRow("limit given") << QStringLiteral("8") << QStringLiteral("1234") << QStringLiteral("1234");
    }

    void watchdogLimitStretchesWithTheTimeFactor()
    {
        QFETCH(QString, factor);
        QFETCH(QString, limit_given);
        QFETCH(QString, limit);
        if (IsChildCase("TEST_MAIN_LIMIT_CHILD")) {
            std::fprintf(stderr, "limit: %s\n", qgetenv("QTEST_FUNCTION_TIMEOUT").constData());
            std::_Exit(0);
        }
        const ChildCaseEnd end =
            RunCaseInChild("TestMainTests", "TEST_MAIN_LIMIT_CHILD", [&](QProcessEnvironment& env) {
                env.remove(QStringLiteral("TIMEOUT_FACTOR"));
                env.remove(QStringLiteral("QTEST_FUNCTION_TIMEOUT"));
                if (!factor.isEmpty()) env.insert(QStringLiteral("TIMEOUT_FACTOR"), factor);
                if (!limit_given.isEmpty()) env.insert(QStringLiteral("QTEST_FUNCTION_TIMEOUT"), limit_given);
            });
        QVERIFY2(end.finished && end.exit_code == 0 && !end.sanitizer_report, qPrintable(end.errors));
        QVERIFY2(end.errors.contains(QStringLiteral("limit: ") + limit + QLatin1Char('\n')), qPrintable(end.errors));
    }

    void caseEndedByTheWatchdogLeavesNoTemporaryFolder()
    {
        if (IsChildCase("TEST_MAIN_WATCHDOG_CHILD")) {
            // Far past the child's limit below: the watchdog ends it.
            QTest::qSleep(Stretched(60'000));
            std::_Exit(0);
        }
        const ChildCaseEnd end =
            RunCaseInChild("TestMainTests", "TEST_MAIN_WATCHDOG_CHILD", [](QProcessEnvironment& env) {
                env.insert(QStringLiteral("QTEST_FUNCTION_TIMEOUT"), QStringLiteral("1000"));
            });
        QVERIFY2(!end.finished && !end.sanitizer_report, qPrintable(end.errors));
        // The watchdog's abort(), seen by QtTest's handler of fatal signals (its own words go to
        // standard output).
        QVERIFY2(end.errors.contains(QStringLiteral("Received signal at function time")), qPrintable(end.errors));
        QVERIFY2(end.left_in_temp.isEmpty(), qPrintable(end.left_in_temp.join(QStringLiteral(", "))));
    }
};

GUI_TEST_CLASS(TestMainTests)

#include <testmain_tests.moc>
