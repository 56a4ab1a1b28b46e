#ifndef HALMIRET_QT_PENDINGWINDOWS_H
#define HALMIRET_QT_PENDINGWINDOWS_H

// Stand-ins for the windows and the settings model that are built beside the main window, for
// as long as their own headers are not in the tree: each offers the calls the main window and
// the application make and does nothing. The node window's stand-in is a plain page with a note.

#include <qt/vorlanegui.h>

#include <QDialog>
#include <QKeySequence>
#include <QLabel>
#include <QList>
#include <QVBoxLayout>
#include <QVariant>
#include <QWidget>

#include <string>

#ifdef HAVE_QT_RPCCONSOLE
#include <qt/rpcconsole.h>
#else
class RPCConsole : public QWidget
{
public:
    enum class TabTypes : int { Info = 0, Console = 1, Traffic = 2, Peers = 3 };
    RPCConsole(interfaces::Node&, const PlatformStyle*, QWidget* parent, bool = false) : QWidget(parent)
    {
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(new QLabel(QStringLiteral("Node window"), this), 0, Qt::AlignCenter);
    }
    void attachClientModel(ClientModel*, int = 0, int64_t = 0, double = 0.0) {}
    QList<TabTypes> tabList() const { return {}; }
    QString tabTitle(TabTypes) const { return {}; }
    QKeySequence tabShortcut(TabTypes) const { return {}; }
    void setTabFocus(TabTypes) {}
};
#endif

#include <qt/optionsmodel.h>

#include <qt/optionsdialog.h>

#include <qt/guinetwatch.h>
#include <qt/mempoolstats.h>

#endif
