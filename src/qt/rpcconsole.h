#ifndef HALMIRET_QT_RPCCONSOLE_H
#define HALMIRET_QT_RPCCONSOLE_H

// The node window: one widget with tabs that show what the node is (version, folders, network,
// connections, local addresses, blocks, memory pool), a command console, the traffic graph and
// the connected and banned peers, and, when the main window asks for it, a pairing page.
//
// Life: construct (the tabs, shortcuts and saved layout are restored, the history is read back
// and scrubbed of secrets); optionally addPairingTab once; attachClientModel with a model (the
// information tab fills, the tables get their models, the console's executor thread starts);
// shows and hides (the peer list refreshes only while shown); attachClientModel(nullptr) (the
// executor thread is asked to quit and joined, without a time limit: the application asks the
// node to shut down first, which wakes a waiting command); destruction (the layout and the
// history are written).
//
// The console: each line is filtered on the interface thread (RPCParseCommandLine without
// running), echoed and kept in the history in that filtered form only, and the full line goes
// to the executor (qt/rpcexecutor.h) on the thread "qt-rpcconsole"; its reply arrives queued and
// replaces the "Executing…" row. A wallet travels as a name captured on the interface thread,
// never as a model pointer: the wallet selector's entries carry the models, and the name of the
// chosen one is read when the line is sent.
//
// Settings (the Qt store of the application): the geometry and the "Window" splitter key only
// when wallets are enabled (the window is then a top-level window), the "Widget" splitter key
// otherwise; header states, the console font size (4 to 40 points; anything else stored gives
// the default size) and the history of at most 50 filtered lines. Bad stored values give the
// defaults, never a crash.
//
// Everything runs on the interface thread; the window reaches the node only through
// interfaces::Node and ClientModel.

#include <QByteArray>
#include <QKeySequence>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QThread>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

class ClientModel;
class PlatformStyle;
class WalletModel;
class QCompleter;
class QLabel;
class QMenu;
class QtRPCTimerInterface;
class RPCExecutor;
enum class SyncType;
struct ConsoleThemeColors;
namespace interfaces {
class Node;
}
namespace Ui {
class RPCConsole;
}

class RPCConsole : public QWidget
{
    Q_OBJECT

public:
    /** The kind of one console row, passed between the executor and the console as a plain int;
     *  the executor replies with Reply or Failure only. */
    enum class MessageKind : int {
        Request = 2,
        Reply = 3,
        Failure = 4,
    };

    /** The tabs; the first four are the form's pages in this order, Pairing exists only after
     *  addPairingTab. */
    enum class TabTypes : int {
        Info = 0,
        Console = 1,
        Traffic = 2,
        Peers = 3,
        Pairing = 4,
    };

    /**
     * Builds the window for `node` (not owned, outlives the window) with `platform_style` (not
     * owned; icon colouring and images on buttons). `wallets_enabled` says whether the window is
     * a top-level window of its own (wallets enabled) or the main window's central widget; it
     * chooses the settings keys and whether the node's warnings show in the window's banner.
     */
    RPCConsole(interfaces::Node& node, const PlatformStyle* platform_style, QWidget* parent,
               bool wallets_enabled = false);
    ~RPCConsole() override;

    RPCConsole(const RPCConsole&) = delete;
    RPCConsole& operator=(const RPCConsole&) = delete;

    /**
     * Reads `command` (UTF-8). With `execute`, runs each call on `node` (never null then), addressed
     * to the wallet named `wallet_name` when one is given ("/wallet/" plus its percent-encoded
     * UTF-8 name), and stores the outermost result's text in `result`; without it nothing runs and
     * `node` may be null. When `filtered` is not null and the line reads to its end, it receives the
     * line with each sensitive call's arguments replaced by "(…)".
     *
     * Returns true when the line ended between words, inside a word or after a call; false for an
     * unclosed quote or "[" or a backslash ending a double-quoted text (nothing is written to
     * `filtered` then). Throws std::runtime_error "Invalid Syntax" (misplaced comma or bracket, a
     * second outermost call, a call without a name) or "Invalid result query"; a failing argument
     * conversion throws ArgumentConversionError; a failing call throws the node's JSON error
     * object. After a throw `filtered` is untouched, and `result` may hold an earlier call's text.
     * Defined in rpcconsole_engine.cpp.
     */
    [[nodiscard]] static bool RPCParseCommandLine(interfaces::Node* node, std::string& result,
                                                  const std::string& command, bool execute,
                                                  std::string* filtered = nullptr,
                                                  const std::optional<QString>& wallet_name = std::nullopt);

    /** The argument conversion's error, rethrown with the same message so that the executor can
     *  tell it apart from the parser's own errors (its message quotes the argument). */
    class ArgumentConversionError : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    /**
     * Wires the window to `model` (not owned) with the best block's height, time (seconds since
     * the epoch) and verification progress, or, with null, detaches it: the executor thread is
     * asked to quit and joined. A model without its peer or ban table leaves the window as built.
     */
    void attachClientModel(ClientModel* model, int bestblock_height = 0, int64_t bestblock_date = 0,
                           double verification_progress = 0.0);

    /**
     * Inserts `page` (the window becomes its parent) as the second tab "&Pairing"; at most once.
     * `attach_client_model`, when given, is called with the client model on every attach and
     * detach (null), and at once when a model is attached already.
     */
    void addPairingTab(QWidget* page, std::function<void(ClientModel*)> attach_client_model = {});

    /** The tabs in the order the tab bar shows them. */
    QList<TabTypes> tabList() const;
    /** The tab's text as the tab bar shows it; throws std::out_of_range for a tab without page. */
    QString tabTitle(TabTypes tab_type) const;
    /** The tab's keyboard shortcut. */
    QKeySequence tabShortcut(TabTypes tab_type) const;

    /** The console's command history, oldest first (filtered lines only). */
    const QStringList& history() const { return m_history; }
    int fontSize() const { return m_font_size; }
    bool isExecuting() const { return m_executing; }

    /** Lists `wallet_model` (not owned; removed before it goes) in the wallet selector, after
     *  "(none)". The only wallet is chosen at once without showing the selector; from two
     *  wallets on the selector and its label show. */
    void addWalletEntry(WalletModel* wallet_model);
    /** Drops the entry of `wallet_model`; at one wallet left the selector hides again. */
    void removeWalletEntry(WalletModel* wallet_model);

    /** The form, for the main window's menu and for tests. */
    Ui::RPCConsole* form() const { return m_ui; }

protected:
    bool eventFilter(QObject* obj, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* e) override;

private Q_SLOTS:
    void on_lineEdit_returnPressed();
    void on_tabWidget_currentChanged(int index);
    void on_openDebugLogfileButton_clicked();
    void on_sldGraphRange_valueChanged(int value);
    void updateTrafficStats(quint64 totalBytesIn, quint64 totalBytesOut);
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void showPeersTableContextMenu(const QPoint& point);
    void showBanTableContextMenu(const QPoint& point);
    void showOrHideBanTableIfRequired();
    void clearSelectedNode();
    void updateDetailWidget();
    void resetDetailWidget();
    void updateAlerts(const QString& warnings);

public Q_SLOTS:
    void clear(bool keep_prompt = false);
    void fontBigger();
    void fontSmaller();
    void setFontSize(int newSize);
    /** Appends one row; `html` false escapes the text. */
    void message(int category, const QString& message, bool html = false);
    void setNumConnections(int count);
    void setNetworkActive(bool networkActive);
    void setNumBlocks(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType synctype);
    void setMempoolSize(long numberOfTxs, size_t dynUsage, size_t maxUsage);
    void browseHistory(int offset);
    void scrollToEnd();
    void disconnectSelectedNode();
    void banSelectedNode(int bantime);
    void unbanSelectedNode();
    void setTabFocus(TabTypes tabType);
    /** Chooses the entry of `wallet_model` in the wallet selector; none is chosen without one. */
    void setCurrentWallet(WalletModel* wallet_model);

private:
    void applyThemeColors();
    void updateConsoleStyleSheet();
    void registerRowIcons();
    void applyTrafficGraphRange(int mins);
    /** Lets the peer details wrap to the detail panel's width (see rpcconsole_peers.cpp). */
    void fitDetailGrid();
    void applyWindowTitle();
    void restoreHistory();
    void storeHistory();
    void wipeHistory();
    void refreshNetworkState();
    void launchExecutor();
    void showReply(int category, const QString& text);
    /** The wallet the next line is addressed to, by name: the selector's current entry; none
     *  for "(none)". */
    std::optional<QString> selectedWalletName() const;

    // Eight texts translated once: "Yes", "No", "To", "From", "Ban for", "N/A", "Unknown", "None".
    struct TranslatedTexts {
        QString yes, no, to, from, ban_for, na, unknown, none;
    };

    QLabel* m_expiry_label;
    const TranslatedTexts m_texts;
    interfaces::Node& m_node;
    Ui::RPCConsole* const m_ui;
    ClientModel* m_client_model{nullptr};
    std::map<TabTypes, QWidget*> m_tab_widgets;
    QWidget* m_tab_pairing{nullptr};
    std::function<void(ClientModel*)> m_attach_pairing;
    const PlatformStyle* const m_platform_style;
    const bool m_wallets_enabled;
    std::unique_ptr<QtRPCTimerInterface> m_rpc_timer_interface;
    QMenu* m_peer_menu{nullptr};
    QMenu* m_ban_menu{nullptr};
    QThread m_executor_thread;
    QByteArray m_peer_header_state;
    QByteArray m_ban_header_state;
    bool m_alternate_rows{false};
    bool m_default_split{false}; //!< no saved splitter state: size the detail panel on first show
    QObject* m_caption_room{nullptr}; //!< sizes the detail grid's caption column (rpcconsole_peers.cpp)

    // The console.
    QStringList m_history;
    int m_history_pos{0};
    QString m_typed_line;
    int m_font_size{0};
    const ConsoleThemeColors* m_theme_colors{nullptr};
    RPCExecutor* m_console_executor{nullptr};
    QCompleter* m_completer{nullptr};
    std::optional<QString> m_last_wallet;
    bool m_executing{false};
};

/** The peer table's id column: the id followed by three blanks, which keep the right-aligned
 *  number clear of the next column. */
class PeerIdViewDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit PeerIdViewDelegate(QObject* parent = nullptr) : QStyledItemDelegate(parent) {}
    ~PeerIdViewDelegate() override;

    QString displayText(const QVariant& value, const QLocale& locale) const override;
};

#endif
