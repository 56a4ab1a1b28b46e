#ifndef HALMIRET_QT_GUINETWATCH_H
#define HALMIRET_QT_GUINETWATCH_H

// The "Network Watch" window: a search field above the live log of memory-pool transactions and
// connected blocks (NetWatchLogModel). The view stays pinned to the newest rows while the user is
// at the bottom, and keeps the rows on screen in place while old rows leave the top. The search
// field is a live filter: its hits are selected whole-row, rows that arrive and match are added
// to the selection, the border turns green on hits and red on none, and a selection the user
// makes ends the live search.
//
// Made once, without a parent, by the main window; attachClientModel(model) starts logging and
// attachClientModel(nullptr) stops it. Closing only hides the window: the log keeps filling.
// The display unit and money font of amounts follow setDisplayUnit and setMoneyFont of logModel().
// Interface thread only.

#include <QList>
#include <QModelIndex>
#include <QString>
#include <QWidget>

class ClientModel;
class NetWatchLogModel;
class NetworkStyle;
class PlatformStyle;
class QLineEdit;
class QTableView;

class GuiNetWatch : public QWidget
{
    Q_OBJECT

public:
    static constexpr int MIN_WIDTH{640};
    static constexpr int MIN_HEIGHT{480};

    /** `platform_style` is not used; `network_style` gives the title suffix and the icon. */
    GuiNetWatch(const PlatformStyle* platform_style, const NetworkStyle* network_style, QWidget* parent = nullptr);

    void attachClientModel(ClientModel* client_model);

    NetWatchLogModel* logModel() const { return m_log_model; }
    QLineEdit* searchField() const { return m_search_field; }
    QTableView* logView() const { return m_log_view; }

public Q_SLOTS:
    void rowsRemoved(const QModelIndex& parent, int start, int end);
    void aboutToInsert();
    void maybeScrollToBottom();
    void doSearch(const QString& query);
    void moreSearchResults(QList<int> rows);
    void maybeCancelSearch();

private:
    bool m_was_at_bottom{false};
    NetWatchLogModel* m_log_model{nullptr};
    bool m_selecting{false};
    QLineEdit* m_search_field{nullptr};
    QTableView* m_log_view{nullptr};
};

#endif
