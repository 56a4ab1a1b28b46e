// The node window on a fake node and a real client model: title, tabs with the pairing tab,
// the graph-range slider, the settings keys of both modes and bad stored values, secrets kept
// out of the settings file (typed and pre-seeded), the command history, font sizes, the
// information texts, the peer details with their edge cases, banning and unbanning through a
// real ban manager, detaching while a console command waits for a new block, and the wallet
// selector that addresses console lines to a wallet.

#include <qt/test/fakewallet.h>
#include <qt/test/guitests.h>
#include <qt/test/windownode.h>

#include <qt/bantablemodel.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/peertablemodel.h>
#include <qt/platformstyle.h>
#include <qt/rpcconsole.h>
#include <qt/trafficgraphwidget.h>
#include <qt/walletmodel.h>

#include "ui_debugwindow.h"

#include <kernel/chainparams_select.h>
#include <util/time.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QGridLayout>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QCompleter>
#include <QComboBox>

#include <memory>

namespace {

// The secrets tests search the log, the history and the raw settings file for this text and the
// next. Both are distinctive enough that a match can only come from a line that went through
// unfiltered.
const char* const PASSPHRASE{"Zq7-unique-pass"};
const char* const XPRV{"tprv8ZgxMBicQKsPd9TeAdPADNnSyH9SSUUbTVeFszDE23Ki6TBB5nCefAdHkK8Fm3qMQR6sHwA56zqRmKmxnHk37JkiFzvncDqoKmPWubu7hDF"};

/** A fake node, its client model and a window over both, in that order of destruction. */
struct Window {
    std::unique_ptr<PlatformStyle> style{PlatformStyle::forPlatform(QStringLiteral("other"))};
    WindowNode node;
    std::unique_ptr<ClientModel> model;
    std::unique_ptr<RPCConsole> window;
    // Borrowed from `window` and valid only while that window lives. A test that replaces the
    // window must fetch it again, as history() does.
    Ui::RPCConsole* ui{nullptr};

    // With `attach` set, the window starts with a tip at height 17, the values informationTexts()
    // later passes by hand. Tests that must fill the node or look at the detached state first pass
    // false and attach on their own.
    explicit Window(bool wallets_enabled = false, bool attach = true)
    {
        model = std::make_unique<ClientModel>(node, nullptr, style.get());
        window = std::make_unique<RPCConsole>(node, style.get(), nullptr, wallets_enabled);
        ui = window->form();
        if (attach) window->attachClientModel(model.get(), 17, 1'700'000'000, 1.0);
    }
    ~Window() { Close(); }

    // Detaches before destroying, so that the window lets go of the model while both exist, and
    // drops the model only once the window is gone. The early return makes a second call harmless,
    // which the destructor needs after a test has closed the window itself.
    void Close()
    {
        if (!window) return;
        window->attachClientModel(nullptr);
        window.reset();
        model.reset();
    }

    /** Types `line`, presses return and waits for the reply. */
    void Send(const QString& line)
    {
        ui->lineEdit->setText(line);
        QTest::keyClick(ui->lineEdit, Qt::Key_Return);
        // Commands finish asynchronously, so this spins the event loop until the window is idle.
        // The macro returns from this helper only: after a timeout the calling test goes on,
        // though it is already marked as failed.
        QTRY_VERIFY(!window->isExecuting());
    }

    /** Selects the peer table's rows `rows` (view order). */
    void SelectPeers(const QList<int>& rows)
    {
        QItemSelectionModel* selection = ui->peerWidget->selectionModel();
        // The selection flags below add rows and do not replace what is selected, so an earlier
        // choice has to be cleared first. An empty `rows` therefore just deselects.
        selection->clearSelection();
        for (int row : rows) {
            selection->select(ui->peerWidget->model()->index(row, 0),
                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
};

/** Answers the next modal message box with `button`. */
/** A fake wallet under a name of its own. */
class NamedWallet : public FakeWallet
{
public:
    explicit NamedWallet(std::string name) : m_name{std::move(name)} {}
    // This name is what the selector lists and what ends up, percent-encoded, in the request path.
    std::string walletName() override { return m_name; }

private:
    const std::string m_name;
};

/** How often `text` stands in `log`. */
int Occurrences(const QString& log, const QString& text) { return log.count(text); }

// Must be called before the key press that opens the box. That key press blocks in the box's own
// event loop, and the zero-length timer fires inside it and clicks. With no message box active the
// timer does nothing; a box that is active must have `button`.
void AnswerNextBox(QMessageBox::StandardButton button)
{
    QTimer::singleShot(0, [button] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box) box->button(button)->click();
    });
}

// The raw bytes cover keys and values alike, whatever section they are in. The result is empty
// when the file can't be opened, so a check that something is absent means more after one that
// finds an expected key.
QByteArray SettingsFileBytes()
{
    QSettings settings;
    // Settings are written lazily; without this the file could lag behind the values in memory.
    settings.sync();
    QFile file(settings.fileName());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

// Syncing makes the file on disk empty too, so neither a new window nor SettingsFileBytes() sees
// what an earlier test left.
void ClearSettings()
{
    QSettings settings;
    settings.clear();
    settings.sync();
}

// Reads the array as the store holds it now, independently of any window's own list. An entry
// without a "cmd" value comes back as an empty text, and a missing array as an empty list.
QStringList StoredHistory()
{
    QSettings settings;
    QStringList entries;
    const int size = settings.beginReadArray("nRPCConsoleWindowHistory");
    for (int i = 0; i < size; ++i) {
        settings.setArrayIndex(i);
        entries << settings.value("cmd").toString();
    }
    settings.endArray();
    return entries;
}

// An outbound IPv4 peer connected 90 seconds ago by the current clock. Tests that compare
// durations or ban times must set the mock clock before calling this, or the age could drift by a
// second.
CNodeStats Peer(NodeId id, const std::string& address)
{
    CNodeStats stats;
    stats.m_node_id = id;
    stats.m_addr_name = address;
    stats.m_addr = CAddress{LookupNumericService(address, 25444), NODE_NONE};
    stats.m_network = NET_IPV4;
    stats.m_conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
    stats.m_connected = std::chrono::seconds{GetTimeSeconds() - 90};
    return stats;
}

} // namespace

// Qt Test runs the private slots in turn, with init() before and cleanup() after each one and each
// data row. Every test builds its own window on empty settings; a slot ending in "_data" supplies
// the rows for the slot it is named after.
class RPCConsoleTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A window writes its settings on destruction, so without this a test would start with the
    // sizes, header widths and history of the one before.
    void init() { ClearSettings(); }
    void cleanup()
    {
        // A failed check leaves a test before it puts the clock back.
        SetMockTimeSeconds(0);
        // The chosen network is process-wide state, and titlePerNetwork() changes it.
        ChooseChainParams(ChainType::MAIN);
    }

    void titlePerNetwork_data()
    {
        // The chain travels as a plain int, which Qt's meta-type system already knows, and is cast
        // back after the fetch.
        QTest::addColumn<int>("chain");
        QTest::addColumn<QString>("title");
        QTest::newRow("main") << int(ChainType::MAIN) << "Node window";
        QTest::newRow("test") << int(ChainType::TESTNET) << "Node window - [test]";
        QTest::newRow("regtest") << int(ChainType::REGTEST) << "Node window - [regtest]";
    }
    void titlePerNetwork()
    {
        QFETCH(int, chain);
        QFETCH(QString, title);
        // Comes before the fixture so that the node, the model and the window all start on this
        // network.
        ChooseChainParams(static_cast<ChainType>(chain));
        Window w;
        QCOMPARE(w.window->windowTitle(), title);
        QCOMPARE(w.ui->networkName->text(), QString::fromStdString(ChainTypeToString(static_cast<ChainType>(chain))));
    }

    void tabsAndPairing()
    {
        using T = RPCConsole::TabTypes;
        // Before the window: closing it at the end detaches the model through the pairing
        // callback, which writes here.
        ClientModel* attached_to = nullptr;
        Window w;
        RPCConsole& window = *w.window;
        QCOMPARE(window.tabList(), (QList<T>{T::Info, T::Console, T::Traffic, T::Peers}));
        // Until a pairing page has been added, asking for its title is an error and not an empty
        // text.
        QVERIFY_EXCEPTION_THROWN(window.tabTitle(T::Pairing), std::out_of_range);

        // The pairing page arrives at index 1: every other tab keeps its page and shortcut.
        auto* page = new QWidget;
        // The page has no parent here; the tab widget takes ownership when it is inserted.
        window.addPairingTab(page, [&](ClientModel* model) { attached_to = model; });
        // A model was attached before the tab was added, so the callback has to run at once with
        // that model and not wait for the next attach.
        QCOMPARE(attached_to, w.model.get());
        QCOMPARE(window.tabList(), (QList<T>{T::Info, T::Pairing, T::Console, T::Traffic, T::Peers}));
        // Walking this table after the insertion shows that tabs are found by identity and not by
        // position: the console moved from index 1 to 2, yet still has its own title, shortcut and
        // page.
        const struct {
            T tab;
            QString title;
            QString shortcut;
            QWidget* page;
        } expected[]{
            {T::Info, "&Information", "Ctrl+I", w.ui->tab_info},
            {T::Pairing, "&Pairing", "Alt+5", page},
            {T::Console, "&Console", "Ctrl+T", w.ui->tab_console},
            {T::Traffic, "&Network Traffic", "Ctrl+N", w.ui->tab_nettraffic},
            {T::Peers, "&Peers", "Ctrl+P", w.ui->tab_peers},
        };
        for (const auto& tab : expected) {
            QCOMPARE(window.tabTitle(tab.tab), tab.title);
            QCOMPARE(window.tabShortcut(tab.tab).toString(), tab.shortcut);
            window.setTabFocus(tab.tab);
            QCOMPARE(w.ui->tabWidget->currentWidget(), tab.page);
        }
        // Detaching reaches the callback as a null model. The fixture detaches once more when it
        // closes, so doing it twice has to be harmless.
        w.window->attachClientModel(nullptr);
        QCOMPARE(attached_to, nullptr);
    }

    void constructionDetails()
    {
        Window w{/*wallets_enabled=*/false, /*attach=*/false};
        // The expiry row sits at row 6, the network heading moved to row 7.
        QGridLayout* grid = w.ui->gridLayout;
        // An empty cell has no layout item, and a cell holding a layout or spacer has no widget;
        // both give null here.
        const auto at = [grid](int row, int column) -> QWidget* {
            QLayoutItem* item = grid->itemAtPosition(row, column);
            return item ? item->widget() : nullptr;
        };
        // The cast yields null for an empty cell or another kind of widget, so the check below
        // stops the test before the pointer is used.
        auto* caption = qobject_cast<QLabel*>(at(6, 0));
        QVERIFY(caption);
        QCOMPARE(caption->text(), QString("Expiry time"));
        QCOMPARE(at(7, 0), w.ui->labelNetwork);
        QCOMPARE(at(5, 1), w.ui->startupTime);
        QCOMPARE(at(16, 1), w.ui->mempoolSize);
        // No model is attached yet, and without one there is no node to send a line to.
        QVERIFY(!w.ui->lineEdit->isEnabled());
        QVERIFY(w.ui->peerConnectionTypeLabel->toolTip().contains("<ul><li>Inbound: initiated by peer</li><li>"));
        // U+2013 is an en dash and, in the next check, U+2011 a non-breaking hyphen. Writing them
        // as code points keeps them from being mistaken for an ordinary hyphen.
        QVERIFY(w.ui->peerHighBandwidthLabel->toolTip().contains(QString("\"To\" ") + QChar(0x2013) + " we selected"));
        QVERIFY(w.ui->dataDir->toolTip().contains(QChar(0x2011) + QString("datadir")));
        // A "%1" left in the text would mean that the placeholder was not filled in.
        QVERIFY(!w.ui->openDebugLogfileButton->toolTip().contains("%1"));
        QCOMPARE(w.ui->fontBiggerButton->shortcut().toString(), QString("Ctrl++"));
        QCOMPARE(w.ui->fontSmallerButton->shortcut().toString(), QString("Ctrl+-"));
        // The window has not been shown, so isVisible() would be false for every child.
        // isVisibleTo() tells whether the widget would appear once the window does.
        QVERIFY(!w.ui->WalletSelector->isVisibleTo(w.window.get()));

        // Slider steps of five minutes; the label is a duration.
        const struct {
            int value;
            int minutes;
            QString label;
        } ranges[]{{1, 5, "5 m"}, {6, 30, "30 m"}, {288, 1440, "1 d"}};
        // Position 6 gives 6 x 5 = 30 minutes. Position 288 gives 1440 minutes, which the label
        // shows as one day and not as hours or minutes.
        for (const auto& range : ranges) {
            w.ui->sldGraphRange->setValue(range.value);
            QCOMPARE(w.ui->trafficGraph->graphRange().count(), range.minutes);
            QCOMPARE(w.ui->lblGraphRange->text(), range.label);
        }

        // Switching to the console puts the focus into the (attached, so enabled) input line.
        w.window->attachClientModel(w.model.get());
        QVERIFY(w.ui->lineEdit->isEnabled());
        w.window->show();
        // A widget can only take keyboard focus in a window that is on screen. Focus arrives
        // through the event loop, hence the retrying check at the end.
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        w.ui->tabWidget->setCurrentWidget(w.ui->tab_console);
        QTRY_VERIFY(w.ui->lineEdit->hasFocus());
    }

    void settingsKeysPerMode_data()
    {
        QTest::addColumn<bool>("wallets_enabled");
        QTest::newRow("wallets disabled") << false;
        QTest::newRow("wallets enabled") << true;
    }
    void settingsKeysPerMode()
    {
        QFETCH(bool, wallets_enabled);
        {
            // The keys are written as the window closes, so it lives in a scope of its own and the
            // settings are read afterwards.
            Window w{wallets_enabled};
        }
        QSettings settings;
        // The two modes store their layout under different keys: the window's geometry only with
        // wallets enabled, the splitter under one of two names. The header states and the history
        // are shared by both.
        QCOMPARE(settings.contains("RPCConsoleWindowGeometry"), wallets_enabled);
        QCOMPARE(settings.contains("RPCConsoleWindowPeersTabSplitterSizes_Tivol23"), wallets_enabled);
        QCOMPARE(settings.contains("RPCConsoleWidgetPeersTabSplitterSizes_Tivol23"), !wallets_enabled);
        QVERIFY(settings.contains("PeersTabPeerHeaderState_Tivol23"));
        QVERIFY(settings.contains("PeersTabBanlistHeaderState"));
        // No line was sent, yet the array's size entry exists: an empty history is stored as well.
        QVERIFY(settings.contains("nRPCConsoleWindowHistory/size"));
    }

    void headerStateCapturedOnHide()
    {
        // Declared outside the scope so that it outlives the first window and can be compared with
        // what that window stored.
        QByteArray captured;
        {
            Window w;
            w.window->show();
            QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
            // Width 321 is set while the window is shown, so hiding must capture it. The later 123
            // is set while hidden and must not reach the settings when the window is destroyed.
            w.ui->peerWidget->setColumnWidth(3, 321);
            w.window->hide();
            captured = w.ui->peerWidget->horizontalHeader()->saveState();
            // Changes while hidden until destruction are not kept.
            w.ui->peerWidget->setColumnWidth(3, 123);
        }
        QCOMPARE(QSettings().value("PeersTabPeerHeaderState_Tivol23").toByteArray(), captured);
        // Closes the circle: a second window reads the stored state back and shows width 321, not
        // 123.
        Window again;
        QCOMPARE(again.ui->peerWidget->columnWidth(3), 321);
    }

    void badStoredValues()
    {
        // Hand-edited or old entries: defaults, never a crash.
        const int default_size = QFont().pointSize();
        // Sizes from 4 to 40 are accepted, both ends included. So 3 and 41 give the default and
        // are not clamped to the nearest limit, and a text that is no number gives the default
        // too.
        const struct {
            QVariant font_size;
            int expected;
        } sizes[]{{100000, default_size}, {3, default_size}, {41, default_size}, {"abc", default_size}, {4, 4}, {40, 40}};
        for (const auto& size : sizes) {
            // The window of the previous round stored valid values on closing; they have to go
            // before the bad ones are set.
            ClearSettings();
            QSettings settings;
            settings.setValue("consoleFontSize", size.font_size);
            settings.setValue("RPCConsoleWindowGeometry", QByteArray("garbage"));
            // The length is passed explicitly, so exactly these two bytes are stored.
            settings.setValue("RPCConsoleWidgetPeersTabSplitterSizes_Tivol23", QByteArray("\x01\x02", 2));
            settings.setValue("PeersTabPeerHeaderState_Tivol23", QByteArray("not a header"));
            settings.setValue("PeersTabBanlistHeaderState", 42);
            settings.setValue("nRPCConsoleWindowHistory/size", 3); // entries missing
            settings.sync();
            Window w{/*wallets_enabled=*/true};
            QCOMPARE(w.window->fontSize(), size.expected);
            // The stored size promises three entries and none exists, so each is read as an empty
            // text. The missing entries are neither skipped nor treated as an error.
            QCOMPARE(w.window->history(), (QStringList{"", "", ""}));
            // Unusable header states give the default widths.
            QCOMPARE(w.ui->peerWidget->columnWidth(3), 200);
            QCOMPARE(w.ui->banlistWidget->columnWidth(0), 200);
            QCOMPARE(w.ui->peerWidget->columnWidth(5), 80);
        }
    }

    void fontSizes()
    {
        Window w;
        RPCConsole& window = *w.window;
        window.setFontSize(40);
        // At the upper limit a further step does nothing; the same is checked below at the lower
        // limit.
        window.fontBigger();
        QCOMPARE(window.fontSize(), 40);
        window.setFontSize(4);
        window.fontSmaller();
        QCOMPARE(window.fontSize(), 4);
        // The window is still open here, so the size is stored as it changes and not only on
        // closing.
        QCOMPARE(QSettings().value("consoleFontSize").toInt(), 4);

        // The relative scroll position survives a change.
        window.resize(600, 400);
        window.setTabFocus(RPCConsole::TabTypes::Console);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Sixty rows are more than a window 400 pixels high can show, which gives the log
        // something to scroll.
        for (int i = 0; i < 60; ++i) window.message(int(RPCConsole::MessageKind::Reply), QString("row %1").arg(i));
        QScrollBar* bar = w.ui->messagesWidget->verticalScrollBar();
        // Also guards the division below: without overflow the maximum would be 0.
        QVERIFY(bar->maximum() > 0);
        bar->setValue(bar->maximum() / 2);
        const double before = double(bar->value()) / bar->maximum();
        window.setFontSize(12);
        QVERIFY(w.ui->messagesWidget->toHtml().contains("row 59"));
        // A new font size changes the height of the text and with it the scroll bar's maximum, so
        // only the ratio can be compared. The 0.05 leaves room for rounding and for lines wrapping
        // differently.
        QVERIFY(qAbs(double(bar->value()) / bar->maximum() - before) < 0.05);
    }

    void rowMarkupAndWelcome()
    {
        Window w;
        const QString log = w.ui->messagesWidget->toPlainText();
        QVERIFY(log.contains("Welcome to the Halmiret RPC console."));
        QVERIFY(log.contains("Ctrl+L to clear screen"));
        QVERIFY(log.contains("WARNING: Scammers have been active"));
        // The reply replaces the "Executing…" row.
        w.Send("echo 1");
        QVERIFY(w.ui->messagesWidget->toPlainText().contains("echo 1"));
        // The three bytes are the UTF-8 form of the ellipsis character.
        QVERIFY(!w.ui->messagesWidget->toPlainText().contains(QString::fromUtf8("Executing\xE2\x80\xA6")));
        // The plain text shows the tags only if they were escaped. Taken as markup, they would
        // vanish and leave bold words.
        w.window->message(int(RPCConsole::MessageKind::Failure), "<b>not bold</b>");
        QVERIFY(w.ui->messagesWidget->toPlainText().contains("<b>not bold</b>"));
        QVERIFY(w.ui->messagesWidget->document()->defaultStyleSheet().contains("td.cmd-request { color: #007d32; }"));
    }

    void secretsNeverStored()
    {
        {
            Window w;
            // The passphrase is an ordinary argument here. In the next line the key sits deep
            // inside a quoted JSON text, so the filter has to work on the command's arguments as a
            // whole.
            w.Send(QString("walletpassphrase \"%1\" 60").arg(PASSPHRASE));
            w.Send(QString("importdescriptors '[{\"desc\":\"wpkh(%1/0/*)\",\"timestamp\":\"now\"}]'").arg(XPRV));
            // The executor had the whole lines; the echo and the history only the filtered ones.
            const std::vector<std::string> calls = w.node.Calls();
            // Both lines did reach the node, so the absence checks that follow don't pass merely
            // because nothing ran.
            QCOMPARE(calls.size(), size_t{2});
            QVERIFY(calls[0].find(PASSPHRASE) != std::string::npos);
            QVERIFY(!w.ui->messagesWidget->toPlainText().contains(PASSPHRASE));
            QVERIFY(!w.ui->messagesWidget->toPlainText().contains(XPRV));
            for (const QString& entry : w.window->history()) {
                QVERIFY(!entry.contains(PASSPHRASE));
                QVERIFY(!entry.contains(XPRV));
            }
        }
        // Read after the window's scope has ended, since closing is what stores the history.
        const QByteArray file = SettingsFileBytes();
        // Shows that the file was read and holds a history; an empty result would satisfy the two
        // checks below for the wrong reason.
        QVERIFY(file.contains("nRPCConsoleWindowHistory"));
        QVERIFY(!file.contains(PASSPHRASE));
        QVERIFY(!file.contains(XPRV));
    }

    void storedSecretsScrubbed()
    {
        // Four cases for the filter at load time: a well-formed sensitive line, a line that can't
        // be parsed and is harmless, one that can't be parsed and is sensitive, and an ordinary
        // one.
        const QString seeded[]{
            QString("walletpassphrase \"%1\" 60").arg(PASSPHRASE),
            QString("getblockcount() help"), // the reader throws on it: kept as it is
            QString("importprivkey \"%1").arg(XPRV), // unclosed quote, sensitive first word
            QString("getblockcount"),
        };
        {
            QSettings settings;
            // Written with the same array name and key that the console reads, as if an earlier
            // session had stored the lines unfiltered.
            settings.beginWriteArray("nRPCConsoleWindowHistory");
            for (int i = 0; i < 4; ++i) {
                settings.setArrayIndex(i);
                settings.setValue("cmd", seeded[i]);
            }
            settings.endArray();
        }
        // Construction alone loads and filters the history; the test sends no line.
        Window w;
        const QStringList history = w.window->history();
        QCOMPARE(history.size(), 4);
        QVERIFY(history[0].startsWith("walletpassphrase"));
        QVERIFY(!history[0].contains(PASSPHRASE));
        QCOMPARE(history[1], seeded[1]);
        // When a sensitive line can't be parsed, its arguments can't be told apart, so everything
        // after the command name is replaced by an ellipsis. The harmless unparsable line above
        // keeps its full text.
        QCOMPARE(history[2], QString::fromUtf8("importprivkey(\xE2\x80\xA6)"));
        QCOMPARE(history[3], seeded[3]);
        // The window is still open, so the filtered list has already replaced the stored one. If
        // that waited for closing, the secrets would stay on disk for the whole session.
        QCOMPARE(StoredHistory(), history);
        const QByteArray file = SettingsFileBytes();
        QVERIFY(!file.contains(PASSPHRASE));
        QVERIFY(!file.contains(XPRV));
    }

    void history()
    {
        Window w;
        RPCConsole& window = *w.window;
        w.Send("getblockcount");
        w.Send("getbestblockhash");
        w.Send("getblockcount");
        // Three lines were sent and two remain: repeating "getblockcount" moved it to the end and
        // did not add a second copy.
        QCOMPARE(window.history(), (QStringList{"getbestblockhash", "getblockcount"}));

        // Browsing: up at the top stays, down past the end gives back the typed text.
        w.ui->lineEdit->setText("half typed");
        // The first Up saves the typed text and shows the newest entry. The second reaches the
        // oldest of the two, and the third has nowhere to go and leaves it there.
        QTest::keyClick(w.ui->lineEdit, Qt::Key_Up);
        QCOMPARE(w.ui->lineEdit->text(), QString("getblockcount"));
        QTest::keyClick(w.ui->lineEdit, Qt::Key_Up);
        QTest::keyClick(w.ui->lineEdit, Qt::Key_Up);
        QCOMPARE(w.ui->lineEdit->text(), QString("getbestblockhash"));
        // The first Down goes to the newest entry, the second past the end, which restores the
        // typed text, and the third changes nothing.
        QTest::keyClick(w.ui->lineEdit, Qt::Key_Down);
        QTest::keyClick(w.ui->lineEdit, Qt::Key_Down);
        QTest::keyClick(w.ui->lineEdit, Qt::Key_Down);
        QCOMPARE(w.ui->lineEdit->text(), QString("half typed"));

        // At most 50: the 51st distinct line drops the oldest.
        for (int i = 0; i < 51; ++i) w.Send(QString("echo %1").arg(i));
        QCOMPARE(window.history().size(), 50);
        QCOMPARE(window.history().first(), QString("echo 1"));
        QCOMPARE(window.history().last(), QString("echo 50"));

        // "/clearhistory": No clears only the input line.
        w.ui->lineEdit->setText("/clearhistory");
        // Queued before Return is pressed, because the key press doesn't come back until the box
        // has been answered.
        AnswerNextBox(QMessageBox::No);
        QTest::keyClick(w.ui->lineEdit, Qt::Key_Return);
        QCOMPARE(window.history().size(), 50);
        QVERIFY(w.ui->lineEdit->text().isEmpty());
        QVERIFY(w.ui->messagesWidget->toPlainText().contains("echo 50"));

        // Yes: the log keeps the welcome and the "cleared" rows; the store keeps an empty array
        // whose earlier slots hold empty texts.
        w.window.reset(); // stores the 50 lines
        // A new window loads the 50 stored lines, so clearing now has filled slots in the settings
        // to deal with. The old `ui` pointer died with the first window and is fetched again
        // below.
        w.window = std::make_unique<RPCConsole>(w.node, w.style.get(), nullptr);
        w.ui = w.window->form();
        w.window->attachClientModel(w.model.get());
        QCOMPARE(w.window->history().size(), 50);
        w.ui->lineEdit->setText("/clearhistory");
        AnswerNextBox(QMessageBox::Yes);
        QTest::keyClick(w.ui->lineEdit, Qt::Key_Return);
        QVERIFY(w.window->history().isEmpty());
        const QString log = w.ui->messagesWidget->toPlainText();
        QVERIFY(log.contains("Welcome to the Halmiret RPC console."));
        QVERIFY(log.contains("Command history and console output cleared."));
        QVERIFY(!log.contains("echo"));
        QSettings settings;
        QCOMPARE(settings.value("nRPCConsoleWindowHistory/size").toInt(), 0);
        // Array slots in QSettings count from 1, and writing a smaller size doesn't remove old
        // slots. The first and the last are therefore read directly, since a size of 0 alone
        // wouldn't show that the commands are gone.
        QCOMPARE(settings.value("nRPCConsoleWindowHistory/1/cmd").toString(), QString(""));
        QCOMPARE(settings.value("nRPCConsoleWindowHistory/50/cmd").toString(), QString(""));
    }

    void badLineAndTypingRedirect()
    {
        Window w;
        w.ui->lineEdit->setText("getblock(\"unclosed");
        // A line that can't be parsed brings up a message box. Afterwards it is still in the input
        // for correction, and it has reached neither the history nor the node.
        AnswerNextBox(QMessageBox::Ok);
        QTest::keyClick(w.ui->lineEdit, Qt::Key_Return);
        QCOMPARE(w.ui->lineEdit->text(), QString("getblock(\"unclosed"));
        QVERIFY(w.window->history().isEmpty());
        QVERIFY(w.node.Calls().empty());

        // A letter typed into the log goes to the input line; Tab does not.
        w.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        w.window->setTabFocus(RPCConsole::TabTypes::Console);
        w.ui->lineEdit->clear();
        w.ui->messagesWidget->setFocus();
        QTest::keyClick(w.ui->messagesWidget, Qt::Key_A);
        QCOMPARE(w.ui->lineEdit->text(), QString("a"));
        QTest::keyClick(w.ui->messagesWidget, Qt::Key_Tab);
        QCOMPARE(w.ui->lineEdit->text(), QString("a"));
    }

    void clearKeepsTheKeysTypedAfterIt()
    {
        Window w;
        w.window->resize(600, 400);
        w.window->setTabFocus(RPCConsole::TabTypes::Console);
        w.window->show();
        // Shortcuts apply only in the active window, and being shown doesn't guarantee that.
        QApplication::setActiveWindow(w.window.get());
        QVERIFY(QTest::qWaitForWindowActive(w.window.get()));
        // Ctrl+L has to behave the same whether the input line or the log has the focus, so both
        // starting points are tried.
        for (const bool from_log : {false, true}) {
            w.ui->lineEdit->setText("old");
            w.window->message(int(RPCConsole::MessageKind::Reply), "a reply row");
            (from_log ? static_cast<QWidget*>(w.ui->messagesWidget) : w.ui->lineEdit)->setFocus();
            // Through the window, as the platform delivers keys: that is where shortcuts apply.
            QTest::keyClick(w.window->windowHandle(), Qt::Key_L, Qt::ControlModifier);
            // The keys go to whichever widget has the focus after clearing. Starting from the log,
            // they still have to end up in the input line.
            QTest::keyClicks(QApplication::focusWidget(), "getblockcount");
            // Gives any work that clearing puts off time to run. A late clear would wipe the newly
            // typed text, and an immediate check would miss it.
            QTest::qWait(300);
            QCOMPARE(w.ui->lineEdit->text(), QStringLiteral("getblockcount"));
            QVERIFY(!w.ui->messagesWidget->toPlainText().contains("a reply row"));
        }
    }

    void completerList()
    {
        Window w;
        QCompleter* completer = w.ui->lineEdit->completer();
        QVERIFY(completer);
        QStringList words;
        for (int i = 0; i < completer->model()->rowCount(); ++i) words << completer->model()->index(i, 0).data().toString();
        // Four commands appear bare and again after "help ", and two entries stand alone: 4 x 2 +
        // 2 = 10. The order is by character code, so "help stop", with a space, comes before
        // "help-console", with a hyphen.
        QCOMPARE(words, (QStringList{"/clearhistory", "getblockcount", "help", "help getblockcount", "help help",
                                     "help stop", "help waitfornewblock", "help-console", "stop", "waitfornewblock"}));
    }

    void informationTexts()
    {
        Window w{/*wallets_enabled=*/false, /*attach=*/false};
        // Before the first memory-pool signal the pool rows read N/A.
        w.window->attachClientModel(w.model.get(), 17, 1'700'000'000, 1.0);
        QCOMPARE(w.ui->mempoolSize->text(), QString("N/A"));
        // The fake node starts with its network switched off, which adds the second bracket. It is
        // gone further down, once the network is enabled.
        QCOMPARE(w.ui->numberOfConnections->text(), QString("0 (In: 0 / Out: 0) (Network activity disabled)"));
        QCOMPARE(w.ui->localAddresses->text(), QString("None"));
        QCOMPARE(w.ui->numberOfBlocks->text(), QString("17"));
        QCOMPARE(w.ui->lastBlockTime->text(), GUIUtil::DateTimeText(1'700'000'000));
        QCOMPARE(w.window->findChildren<QLabel*>().contains(w.ui->networkName), true);

        // A header tip leaves the block rows alone.
        Q_EMIT w.model->numBlocksChanged(99, QDateTime::currentDateTime(), 1.0, SyncType::SYNC_HEADERS,
                                         SynchronizationState::POST_INIT);
        QCOMPARE(w.ui->numberOfBlocks->text(), QString("17"));

        // Units are decimal and the unit is picked before rounding: 999,999 bytes is still in kB
        // and rounds up to 1000.00, while 1,000,000 is 1.00 MB. The limit is in MB even when tiny:
        // 5,000 bytes is 0.005 MB, shown as 0.01.
        const struct {
            size_t used;
            size_t max;
            QString text;
        } pools[]{
            {350'250, 300'000'000, "350.25 kB / 300.00 MB"},
            {999'999, 300'000'000, "1000.00 kB / 300.00 MB"},
            {1'000'000, 5'000, "1.00 MB / 0.01 MB"},
        };
        for (const auto& pool : pools) {
            Q_EMIT w.model->mempoolSizeChanged(7, pool.used, pool.max);
            QCOMPARE(w.ui->mempoolSize->text(), pool.text);
            QCOMPARE(w.ui->mempoolNumberTxs->text(), QString("7"));
        }

        // Local addresses: I2P without a port, others with theirs, separated by ", ".
        w.node.network_enabled = true;
        // The keys are direction flags: 1 for inbound, 2 for outbound and 3 for both together. So
        // 2 in and 3 out come with a total of 5.
        w.node.connections = {{1, 2}, {2, 3}, {3, 5}};
        w.node.local_addresses[*LookupHostAddress("10.1.2.3", false)] = LocalAddressInfo{1, 25444};
        CNetAddr i2p;
        // The name carries a checksum, so an altered one would be refused; the check makes sure
        // that the address is really set.
        QVERIFY(i2p.SetSpecialName("ukeu3k5oycgaauneqgtnvselmt4yemvoilkln7jpvamvfx7dnkdq.b32.i2p"));
        w.node.local_addresses[i2p] = LocalAddressInfo{1, 0};
        // Changing the fake node's fields tells nobody. This signal is what makes the window read
        // the connections and local addresses again.
        Q_EMIT w.model->networkActiveChanged(true);
        QCOMPARE(w.ui->numberOfConnections->text(), QString("5 (In: 2 / Out: 3)"));
        QCOMPARE(w.ui->localAddresses->text(),
                 QString("10.1.2.3:25444, ukeu3k5oycgaauneqgtnvselmt4yemvoilkln7jpvamvfx7dnkdq.b32.i2p"));

        // Received bytes come first, sent bytes second. The amounts are cut and not rounded: 1,500
        // bytes reads "1 kB".
        Q_EMIT w.model->bytesChanged(1'500, 2'000'000);
        QCOMPARE(w.ui->lblBytesIn->text(), QString("1 kB"));
        QCOMPARE(w.ui->lblBytesOut->text(), QString("2 MB"));
    }

    void alertBanner_data()
    {
        QTest::addColumn<bool>("wallets_enabled");
        QTest::newRow("wallets disabled") << false;
        QTest::newRow("wallets enabled") << true;
    }
    void alertBanner()
    {
        QFETCH(bool, wallets_enabled);
        Window w{wallets_enabled};
        QVERIFY(!w.ui->label_alerts->isVisibleTo(w.window.get()));
        Q_EMIT w.model->alertsChanged("Disk space is low");
        // The window shows alerts itself only with wallets disabled; with them enabled the label
        // stays hidden even while there is an alert. An empty alert hides it again.
        QCOMPARE(w.ui->label_alerts->isVisibleTo(w.window.get()), !wallets_enabled);
        Q_EMIT w.model->alertsChanged("");
        QVERIFY(!w.ui->label_alerts->isVisibleTo(w.window.get()));
    }

    void peerDetails()
    {
        // The durations shown are counted from the clock at each refresh; a second passing
        // between the peers' times and the panel's would change them.
        SetMockTimeSeconds(1'800'000'000);
        Window w{/*wallets_enabled=*/false, /*attach=*/false};
        CNodeStats plain = Peer(5, "10.0.0.5");
        // A peer's name can hold markup, and the heading is rendered as rich text, so this one
        // shows whether it gets escaped.
        CNodeStats v2 = Peer(6, "<b>10.0.0.6</b>");
        v2.m_transport_type = TransportProtocolType::V2;
        v2.m_session_id = "00ff";
        v2.m_version = 70016;
        v2.m_user_agent = "/Halmiret:1.0/";
        v2.m_bip152_hb_to = true;
        v2.m_bip152_hb_from = true;
        v2.m_permission_flags = NetPermissionFlags::BLOOM_FILTER | NetPermissionFlags::MEMPOOL;
        v2.m_mapped_as = 64512;
        v2.m_last_block_time = std::chrono::seconds{GetTimeSeconds() - 30};
        v2.m_addr_local = "1.2.3.4:25444";
        CNodeStateStats state;
        state.m_starting_height = 12;
        // A height of -1 means not known and reads "Unknown". That differs from "N/A", which the
        // other peer shows because it has no state statistics at all.
        state.m_sync_height = -1;
        state.m_common_height = 10;
        state.m_relay_txs = true;
        // The flag in the middle says whether the state that follows it is available. The first
        // peer has none, the second has all of it.
        w.node.peers = {{plain, false, {}}, {v2, true, state}};
        w.model->peerTableModel()->refresh();
        w.window->attachClientModel(w.model.get());
        QVERIFY(w.ui->peersTabRightPanel->isHidden());

        // Two peers: the panel hides.
        w.SelectPeers({0, 1});
        // The panel describes a single peer, so selecting two counts as selecting none.
        QVERIFY(w.ui->peersTabRightPanel->isHidden());
        QCOMPARE(w.ui->peerHeading->text(), QString("Select a peer to view detailed information."));

        // A v1 peer that has not sent its version, without statistics.
        w.SelectPeers({0});
        QVERIFY(!w.ui->peersTabRightPanel->isHidden());
        // These are the texts for fields the peer hasn't filled yet. The connection age is the
        // exception: Peer() set it to 90 seconds, and the stopped clock keeps it there.
        const struct {
            QLabel* label;
            QString text;
        } plain_rows[]{
            {w.ui->peerPermissions, "None"},
            {w.ui->peerConnectionType, "Outbound Full Relay"},
            {w.ui->peerTransportType, "detecting"},
            {w.ui->peerVersion, "N/A"},
            {w.ui->peerSubversion, "N/A"},
            {w.ui->peerServices, "N/A"},
            {w.ui->peerHighBandwidth, "No"},
            {w.ui->peerConnTime, GUIUtil::DurationText(90)},
            {w.ui->peerLastBlock, "Never"},
            {w.ui->peerMappedAS, "N/A"},
            {w.ui->peerHeight, "N/A"},
        };
        for (const auto& row : plain_rows) QCOMPARE(row.label->text(), row.text);
        QCOMPARE(w.ui->peerHeading->text(), QString("10.0.0.5 (peer: 5)"));
        QVERIFY(w.ui->peerSessionId->isHidden());

        // A v2 peer with everything.
        w.SelectPeers({1});
        const struct {
            QLabel* label;
            QString text;
        } v2_rows[]{
            {w.ui->peerPermissions, "bloomfilter & mempool"},
            {w.ui->peerTransportType, "v2"},
            {w.ui->peerSessionId, "00ff"},
            {w.ui->peerVersion, "70016"},
            {w.ui->peerSubversion, "/Halmiret:1.0/"},
            {w.ui->peerHighBandwidth, "To/From"},
            {w.ui->peerMappedAS, "64512"},
            {w.ui->peerLastBlock, GUIUtil::DurationText(30)},
            {w.ui->peerRelayTxes, "Yes"},
            {w.ui->peerHeight, "12"},
            {w.ui->peerSyncHeight, "Unknown"},
            {w.ui->peerCommonHeight, "10"},
        };
        for (const auto& row : v2_rows) QCOMPARE(row.label->text(), row.text);
        QVERIFY(!w.ui->peerSessionId->isHidden());
        // The heading is markup: the peer's texts are escaped.
        QCOMPARE(w.ui->peerHeading->text(), QString("&lt;b&gt;10.0.0.6&lt;/b&gt; (peer: 6)<br />via 1.2.3.4:25444"));

        // A refresh without statistics keeps the "state" rows.
        w.node.peers[1] = {v2, false, {}};
        w.model->peerTableModel()->refresh();
        QCOMPARE(w.ui->peerHeight->text(), QString("12"));

        // The id column shows three trailing blanks.
        PeerIdViewDelegate delegate;
        QCOMPARE(delegate.displayText(QVariant(qlonglong{6}), QLocale()), QString("6   "));
        auto* id_delegate = qobject_cast<PeerIdViewDelegate*>(w.ui->peerWidget->itemDelegateForColumn(0));
        QVERIFY(id_delegate);

        // Disconnect by id.
        w.SelectPeers({0});
        w.window->disconnectSelectedNode();
        // The fake node records what it was asked, which shows that the request names the peer's
        // id, 5, and not its row, 0. The panel hides because nothing stays selected.
        QCOMPARE(w.node.disconnected_ids, (std::vector<int64_t>{5}));
        QVERIFY(w.ui->peersTabRightPanel->isHidden());
        SetMockTimeSeconds(0);
    }

    void banAndUnban()
    {
        // A stopped clock makes the end of the ban exact: 1,800,000,000 + 86,400 seconds.
        SetMockTimeSeconds(1'800'000'000);
        Window w{/*wallets_enabled=*/false, /*attach=*/false};
        w.node.peers = {{Peer(8, "10.0.0.8"), false, {}}};
        w.model->peerTableModel()->refresh();
        w.window->attachClientModel(w.model.get());
        QVERIFY(w.ui->banlistWidget->isHidden());
        QVERIFY(w.ui->banHeading->isHidden());

        // The peer menu's "Ban for 1 day".
        QMenu* menu = nullptr;
        // The window has several menus, so the peer menu is recognized by the text of its first
        // action.
        for (QMenu* candidate : w.window->findChildren<QMenu*>()) {
            if (!candidate->actions().isEmpty() && candidate->actions().first()->text() == "&Copy address") menu = candidate;
        }
        QVERIFY(menu);
        QStringList texts;
        for (QAction* action : menu->actions()) texts << action->text();
        // The empty text is the separator. It counts as an action, which is why "Ban for 1 day" is
        // at index 4 below.
        QCOMPARE(texts, (QStringList{"&Copy address", "", "&Disconnect", "Ban for 1 &hour", "Ban for 1 d&ay",
                                     "Ban for 1 &week", "Ban for 1 &year"}));
        // The menu's actions work on the selected rows, so the peer has to be selected before one
        // is triggered.
        w.SelectPeers({0});
        menu->actions().at(4)->trigger();

        std::map<CSubNet, CBanEntry> bans;
        QVERIFY(w.node.getBanList(bans));
        QCOMPARE(bans.size(), size_t{1});
        // A ban on a single IPv4 address is stored as a subnet of one, with the mask /32.
        QCOMPARE(bans.begin()->first.ToString(), std::string("10.0.0.8/32"));
        QCOMPARE(bans.begin()->second.banned_until, int64_t{1'800'000'000 + 86'400});
        // Banning also drops the connection, by address and not by id as in peerDetails().
        QCOMPARE(w.node.disconnected_addresses.size(), size_t{1});
        QVERIFY(!w.ui->banlistWidget->isHidden());
        QVERIFY(!w.ui->banHeading->isHidden());

        // Lifting the last ban hides the table again.
        w.ui->banlistWidget->selectRow(0);
        w.window->unbanSelectedNode();
        QVERIFY(w.node.getBanList(bans));
        QVERIFY(bans.empty());
        QVERIFY(w.ui->banlistWidget->isHidden());
        QVERIFY(w.ui->banHeading->isHidden());
        SetMockTimeSeconds(0);
    }

    void peerRefreshOnlyWhileShown()
    {
        Window w;
        // The fake node counts the requests for peer statistics, so comparing two readings shows
        // whether the refresh timer ran in between.
        const int before = w.node.peer_stats_calls.load();
        QTest::qWait(600);
        QCOMPARE(w.node.peer_stats_calls.load(), before);
        w.window->show();
        QTRY_VERIFY(w.node.peer_stats_calls.load() > before);
        w.window->hide();
        // Lets a refresh that was already under way finish, so that it isn't counted against the
        // hidden window.
        QTest::qWait(50);
        const int hidden = w.node.peer_stats_calls.load();
        QTest::qWait(600);
        QCOMPARE(w.node.peer_stats_calls.load(), hidden);
    }

    void detachWhileWaitingForBlock()
    {
        Window w;
        w.ui->lineEdit->setText("waitfornewblock");
        QTest::keyClick(w.ui->lineEdit, Qt::Key_Return);
        QVERIFY(w.window->isExecuting());
        // The command runs on another thread. Going on before it is really waiting inside the node
        // would leave the shutdown below with nothing to interrupt.
        QTRY_VERIFY(w.node.waiting.load());
        // Refused while it runs: the line stays.
        w.ui->lineEdit->setText("getblockcount");
        QTest::keyClick(w.ui->lineEdit, Qt::Key_Return);
        QCOMPARE(w.ui->lineEdit->text(), QString("getblockcount"));

        // The application asks the node to shut down first; then detaching returns.
        w.node.startShutdown();
        w.window->attachClientModel(nullptr);
        QVERIFY(!w.node.waiting.load());
    }

    void walletSelector()
    {
        Window w{/*wallets_enabled=*/true};
        QComboBox* selector = w.ui->WalletSelector;
        WalletModel alpha{std::make_unique<NamedWallet>("alpha"), *w.model, w.style.get()};
        WalletModel beta{std::make_unique<NamedWallet>("beta & co"), *w.model, w.style.get()};
        const auto log = [&w] { return w.ui->messagesWidget->toPlainText(); };
        // A recorded call ends with the request path, so the part after the last space is taken.
        // For a call without a wallet the record ends in that space and the result is empty.
        const auto last_uri = [&w] { return w.node.Calls().back().substr(w.node.Calls().back().rfind(' ') + 1); };

        // One wallet: chosen at once, the selector stays hidden.
        w.window->addWalletEntry(&alpha);
        // The two entries are "(none)" at index 0 and the wallet at index 1, so wallets are
        // counted from 1 here.
        QCOMPARE(selector->count(), 2);
        QCOMPARE(selector->currentIndex(), 1);
        QVERIFY(selector->isHidden());
        QVERIFY(w.ui->WalletSelectorLabel->isHidden());
        w.Send("echo 1");
        QCOMPARE(Occurrences(log(), "Executing command using \"alpha\" wallet"), 1);
        QCOMPARE(last_uri(), std::string{"/wallet/alpha"});

        // Two: the selector shows; a change of wallet is announced once, before the next line.
        w.window->addWalletEntry(&beta);
        QVERIFY(!selector->isHidden());
        QVERIFY(!w.ui->WalletSelectorLabel->isHidden());
        QCOMPARE(selector->itemText(2), QString("beta & co"));
        // A second wallet joining the list doesn't change the choice already made.
        QCOMPARE(selector->currentIndex(), 1);
        w.window->setCurrentWallet(&beta);
        QCOMPARE(selector->currentIndex(), 2);
        w.Send("echo 2");
        w.Send("echo 3");
        // Two lines went out and the wallet is named once: the notice belongs to the change and
        // not to each command.
        QCOMPARE(Occurrences(log(), "Executing command using \"beta & co\" wallet"), 1);
        // The name becomes part of a path, so the spaces turn into %20 and the ampersand into %26.
        QCOMPARE(last_uri(), std::string{"/wallet/beta%20%26%20co"});

        // "(none)" addresses the node itself.
        selector->setCurrentIndex(0);
        w.Send("echo 4");
        QCOMPARE(Occurrences(log(), "Executing command without any wallet"), 1);
        QCOMPARE(last_uri(), std::string{});

        // Back to one wallet: hidden again; the removed one is no longer offered.
        w.window->removeWalletEntry(&beta);
        QCOMPARE(selector->count(), 2);
        QVERIFY(selector->isHidden());
        QVERIFY(w.ui->WalletSelectorLabel->isHidden());
        w.window->setCurrentWallet(&beta);
        // Asking for a wallet that isn't in the list leaves nothing selected. It doesn't fall back
        // to the one that remains.
        QCOMPARE(selector->currentIndex(), -1);
        w.window->removeWalletEntry(&alpha);
        QCOMPARE(selector->count(), 1);
        // The wallet models were declared after the fixture and would be destroyed before it, so
        // the window is closed while they still exist.
        w.Close();
    }

    void stopRunsAtOnce()
    {
        Window w;
        w.ui->lineEdit->setText("waitfornewblock");
        QTest::keyClick(w.ui->lineEdit, Qt::Key_Return);
        QTRY_VERIFY(w.node.waiting.load());
        // "stop" runs on this thread even while a command runs, and wakes the waiting one.
        w.ui->lineEdit->setText("stop");
        QTest::keyClick(w.ui->lineEdit, Qt::Key_Return);
        QCOMPARE(w.ui->lineEdit->text(), QString("stop"));
        // The worker thread is taken by the waiting command, so a queued "stop" would never get
        // its turn. Running on this thread, it is done by the time the key press returns.
        QVERIFY(w.node.stop_on_main_thread.load());
        QTRY_VERIFY(!w.window->isExecuting());
        // Unlike other commands, "stop" isn't kept in the history, and the check above shows that
        // it also stays in the input line.
        QVERIFY(!w.window->history().contains("stop"));
    }
};

GUI_TEST_CLASS(RPCConsoleTests)

#include "rpcconsole_tests.moc"
