#ifndef HALMIRET_QT_TEST_CHILDCASE_H
#define HALMIRET_QT_TEST_CHILDCASE_H

// Runs the current test case (its data row included) again in a child process of this binary,
// for a step that ends the process or would wait for ever: the child finds `marker` set in its
// environment and runs the step. The child ends before it removes its temporary folders, so they
// go in one of the parent's. A child still running after a minute is killed and counts as not
// finished.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

/** How the child of RunCaseInChild ended. */
struct ChildCaseEnd {
    //! It ended by itself, within the limit, without a signal.
    bool finished{false};
    int exit_code{-1};
    QString errors;
};

/** Whether this process is the child that RunCaseInChild started with `marker`. */
inline bool IsChildCase(const char* marker) { return qEnvironmentVariableIsSet(marker); }

/** Runs the current case of `test_class` in a child with `marker` set, and waits for its end. */
inline ChildCaseEnd RunCaseInChild(const char* test_class, const char* marker)
{
    QTemporaryDir child_temp;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(marker), QStringLiteral("1"));
    if (child_temp.isValid()) env.insert(QStringLiteral("TMPDIR"), child_temp.path());
    child.setProcessEnvironment(env);
    QString test_case = QString::fromLatin1(QTest::currentTestFunction());
    if (const char* tag = QTest::currentDataTag()) test_case += QLatin1Char(':') + QString::fromUtf8(tag);
    // The binary by its link: a class that makes its own application objects has none between
    // its cases to name it.
    child.start(QStringLiteral("/proc/self/exe"), {QString::fromLatin1(test_class), test_case});
    ChildCaseEnd end;
    end.finished = child.waitForFinished(60'000) && child.exitStatus() == QProcess::NormalExit;
    end.exit_code = child.exitCode();
    end.errors = QString::fromLocal8Bit(child.readAllStandardError());
    return end;
}

#endif
