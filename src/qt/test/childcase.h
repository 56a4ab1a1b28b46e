#ifndef HALMIRET_QT_TEST_CHILDCASE_H
#define HALMIRET_QT_TEST_CHILDCASE_H

// Runs the current test case (its data row included) again in a child process of this binary,
// for a step that ends the process or would wait for ever: the child finds `marker` set in its
// environment and runs the step. The child ends before it removes its temporary folders, so they
// go in one of the parent's. A child still running after a minute (stretched by TIMEOUT_FACTOR)
// is killed and counts as not finished. The child's sanitizer reports go to its standard error,
// where the case sees them: a step that ends the process must end it cleanly. What the child
// leaves in its temporary folder is listed.

#include <qt/test/timefactor.h>

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

/** How the child of RunCaseInChild ended. */
struct ChildCaseEnd {
    //! It ended by itself, within the limit, without a signal.
    bool finished{false};
    int exit_code{-1};
    QString errors;
    //! A sanitizer reported something in the child (its report is in `errors`).
    bool sanitizer_report{false};
    //! The names left in the child's temporary folder.
    QStringList left_in_temp;
};

/** Whether this process is the child that RunCaseInChild started with `marker`. */
inline bool IsChildCase(const char* marker) { return qEnvironmentVariableIsSet(marker); }

/** Runs the current case of `test_class` in a child with `marker` set, its environment changed
 *  by `edit_environment` when given, and waits for its end. */
inline ChildCaseEnd RunCaseInChild(const char* test_class, const char* marker,
                                   const std::function<void(QProcessEnvironment&)>& edit_environment = {})
{
    QTemporaryDir child_temp;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(marker), QStringLiteral("1"));
    if (child_temp.isValid()) env.insert(QStringLiteral("TMPDIR"), child_temp.path());
    // The last setting of an option wins.
    for (const char* sanitizer : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const QString name = QString::fromLatin1(sanitizer);
        const QString options = env.value(name);
        env.insert(name,
                   (options.isEmpty() ? options : options + QLatin1Char(':')) + QStringLiteral("log_path=stderr"));
    }
    if (edit_environment) edit_environment(env);
    child.setProcessEnvironment(env);
    QString test_case = QString::fromLatin1(QTest::currentTestFunction());
    if (const char* tag = QTest::currentDataTag()) test_case += QLatin1Char(':') + QString::fromUtf8(tag);
    // The binary by its link: a class that makes its own application objects has none between
    // its cases to name it.
    child.start(QStringLiteral("/proc/self/exe"), {QString::fromLatin1(test_class), test_case});
    ChildCaseEnd end;
    end.finished = child.waitForFinished(Stretched(60'000)) && child.exitStatus() == QProcess::NormalExit;
    end.exit_code = child.exitCode();
    end.errors = QString::fromLocal8Bit(child.readAllStandardError());
    static const QRegularExpression report{QStringLiteral("(Thread|Address|Leak)Sanitizer: |: runtime error: ")};
    end.sanitizer_report = end.errors.contains(report);
    if (child_temp.isValid())
        end.left_in_temp = QDir(child_temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    return end;
}

#endif
