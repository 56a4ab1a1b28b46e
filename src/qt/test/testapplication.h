#ifndef HALMIRET_QT_TEST_TESTAPPLICATION_H
#define HALMIRET_QT_TEST_TESTAPPLICATION_H

// The test binary's application object. It has the two slots through which the interface's
// safe connections report exceptions, and records what reaches them instead of showing boxes,
// and makes Qt's gesture manager at once, as the program's application does.

#include <qt/guiutil_widgets.h>

#include <QApplication>
#include <QString>
#include <QStringList>

class TestApplication : public QApplication
{
    Q_OBJECT

public:
    TestApplication(int& argc, char** argv) : QApplication(argc, argv) { GUIUtil::MakeGestureManager(); }

    QStringList m_runaway_messages;
    QStringList m_non_fatal_messages;

public Q_SLOTS:
    void handleRunawayException(const QString& message) { m_runaway_messages.append(message); }
    void handleNonFatalException(const QString& message) { m_non_fatal_messages.append(message); }
};

#endif
