// The main window over a node whose connection count and network switch the test sets: the
// connection icon at each threshold, the block display either side of 90 minutes behind and
// its spinner, the message boxes and notifications, the node's messages from another thread,
// the block view windows the window keeps track of, and the detach before shutdown; all without
// wallets ("-disablewallet"). Then the window with wallets over a wallet controller: the
// selector and the wallet actions following added and removed wallets, the encryption and HD
// icons, the Open and Migrate menus, the empty restore name, the transaction notification, and
// every key sequence of the window and the node window bound once.

#include <qt/clientmodel.h>
#include <qt/guiblockview.h>
#include <qt/guiutil_dialogs.h>
#include <qt/modaloverlay.h>
#include <qt/networkstyle.h>
#include <qt/notificator.h>
#include <qt/platformstyle.h>
#include <qt/rpcconsole.h>
#include <qt/test/fakenode.h>
#include <qt/test/guitests.h>
#include <qt/test/modalcloser.h>
#include <qt/test/scriptednode.h>
#include <qt/test/timefactor.h>
#include <qt/vorlanegui.h>
#include <qt/walletcontroller.h>
#include <qt/walletcontrolleractivity.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>

#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <util/chaintype.h>
#include <util/translation.h>

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QInputDialog>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSet>
#include <QShortcut>
#include <QSignalSpy>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

/** Style flags as the node raises them. */
constexpr unsigned int MSG_WARNING{0x10000401};
constexpr unsigned int MSG_ERROR{GUIUtil::MSG_STYLE_ERROR};
constexpr unsigned int MODAL{0x10000000};
constexpr unsigned int SECURE{0x40000000};

class StatusNode : public ScriptedNode
{
public:
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_network_enabled{true};
    std::atomic<int> m_network_switches{0};

    size_t getConnectionCount(int) override { return size_t(m_connections.load()); }
    bool getNetworkEnabled() override { return m_network_enabled; }
    void setNetworkEnabled(bool active) override
    {
        m_network_enabled = active;
        ++m_network_switches;
    }
    bool isImportingBlocks() override { return false; }
    //! A best header at the current time: no header download is estimated.
    bool getBestHeaderTip(int& height, int64_t& block_time) override
    {
        height = 5;
        block_time = QDateTime::currentSecsSinceEpoch();
        return true;
    }
    std::atomic<bool> m_shutdown{false};
    void startShutdown() override { m_shutdown = true; }
    bool shutdownRequested() override { return m_shutdown; }
};

/** What a message box showed. */
struct SeenBox {
    QString title;
    QString text;
    QString detail;
    Qt::TextFormat format{Qt::AutoText};
    QMessageBox::StandardButtons buttons;
    QMessageBox::Icon icon{QMessageBox::NoIcon};
};

ModalCloser::Step RecordAndPress(SeenBox& seen, QMessageBox::StandardButton button)
{
    return [&seen, button](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box || !box->button(button)) return false;
        seen = {box->windowTitle(), box->text(), box->detailedText(), box->textFormat(), box->standardButtons(),
                box->icon()};
        box->button(button)->click();
        return true;
    };
}

QAction* FindAction(QMenuBar* bar, const QString& text)
{
    for (QAction* menu : bar->actions()) {
        if (!menu->menu()) continue;
        for (QAction* action : menu->menu()->actions()) {
            if (action->text() == text) return action;
        }
    }
    return nullptr;
}

} // namespace

class MainWindowTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<StatusNode> m_node;
    std::unique_ptr<const PlatformStyle> m_platform_style;
    std::unique_ptr<const NetworkStyle> m_network_style;
    std::unique_ptr<VorlaneGUI> m_window;
    std::unique_ptr<ClientModel> m_model;

    void Attach()
    {
        m_model = std::make_unique<ClientModel>(*m_node, nullptr, m_platform_style.get());
        interfaces::BlockAndHeaderTipInfo tip;
        tip.block_time = QDateTime::currentSecsSinceEpoch();
        m_window->attachClientModel(m_model.get(), &tip);
    }

    void SetBlocks(int count, int64_t seconds_behind)
    {
        m_window->setNumBlocks(count, QDateTime::currentDateTime().addSecs(-seconds_behind), 0.25,
                               SyncType::SYNC_BLOCKS, SynchronizationState(1));
    }

private Q_SLOTS:
    void initTestCase()
    {
        qRegisterMetaType<SyncType>();
        qRegisterMetaType<SynchronizationState>();
        qRegisterMetaType<size_t>("size_t");
        qRegisterMetaType<bool*>("bool*");
        ChooseChainParams(ChainType::REGTEST);
        g_args.ForceSetValue("-disablewallet", "1");
    }

    void cleanupTestCase() { g_args.ForceSetValue("-disablewallet", "0"); }

    void init()
    {
        m_node = std::make_unique<StatusNode>();
        m_platform_style.reset(PlatformStyle::forPlatform(QStringLiteral("other")));
        m_network_style.reset(NetworkStyle::forChain(ChainType::REGTEST));
        m_window = std::make_unique<VorlaneGUI>(*m_node, m_platform_style.get(), m_network_style.get());
    }

    void cleanup()
    {
        if (m_model) m_model->stopTimerThread();
        if (m_model && m_window) m_window->attachClientModel(nullptr, nullptr);
        m_window.reset();
        m_model.reset();
        m_node.reset();
    }

    void connectionIconFollowsThePeerCount()
    {
        Attach();
        const std::vector<std::pair<int, const char*>> cases{
            {0, "connect_0"}, {1, "connect_1"}, {3, "connect_1"}, {4, "connect_2"},  {6, "connect_2"},
            {7, "connect_3"}, {9, "connect_3"}, {10, "connect_4"}, {125, "connect_4"},
        };
        for (const auto& [count, icon] : cases) {
            m_node->m_connections = count;
            m_window->setNumConnections(count);
            QCOMPARE(m_window->connectionsIconName(), QStringLiteral(":/icons/") + QLatin1String(icon));
            QVERIFY2(m_window->connectionsControl()->toolTip().contains(QString::number(count) + " active connection"),
                     qPrintable(m_window->connectionsControl()->toolTip()));
        }
    }

    void disabledNetworkShowsItsIconAndOffersToEnable()
    {
        Attach();
        m_node->m_connections = 8;
        m_node->m_network_enabled = false;
        m_window->setNetworkActive(false);
        QCOMPARE(m_window->connectionsIconName(), QStringLiteral(":/icons/network_disabled"));
        QVERIFY(m_window->connectionsControl()->toolTip().contains("Network activity disabled."));
        const QList<QAction*> entries = m_window->networkContextMenu()->actions();
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries[0]->text(), QStringLiteral("Show Peers tab"));
        QCOMPARE(entries[1]->text(), QStringLiteral("Enable network activity"));
        entries[1]->trigger();
        QCOMPARE(m_node->m_network_switches.load(), 1);
        QVERIFY(m_node->m_network_enabled);

        m_window->setNetworkActive(true);
        QCOMPARE(m_window->networkContextMenu()->actions().at(1)->text(), QStringLiteral("Disable network activity"));
        QCOMPARE(m_window->connectionsIconName(), QStringLiteral(":/icons/connect_3"));
    }

    void upToDateBelowNinetyMinutesBehind()
    {
        Attach();
        m_window->show();
        SetBlocks(10, 5399);
        QCOMPARE(m_window->blocksIconName(), QStringLiteral(":/icons/synced"));
        QVERIFY(!m_window->progressBar()->isVisible());
        QVERIFY(!m_window->progressBarLabel()->isVisible());
        QVERIFY(m_window->blocksIcon()->toolTip().startsWith("<nobr>Up to date.<br>"));

        SetBlocks(11, 5400);
        QVERIFY(m_window->progressBar()->isVisible());
        QVERIFY(m_window->progressBarLabel()->isVisible());
        QCOMPARE(m_window->progressBar()->maximum(), 1000000000);
        QCOMPARE(m_window->progressBar()->value(), 250000000);
        QVERIFY2(m_window->progressBar()->format().endsWith(" behind"), qPrintable(m_window->progressBar()->format()));
        QVERIFY(m_window->blocksIcon()->toolTip().contains("Catching up…"));
        QVERIFY(m_window->blocksIcon()->toolTip().contains("Last received block was generated"));
        // Without peers the blocks come from nowhere yet.
        QCOMPARE(m_window->progressBarLabel()->text(), QStringLiteral("Connecting to peers…"));

        // Back in sync, the bar goes again.
        SetBlocks(12, 0);
        QVERIFY(!m_window->progressBar()->isVisible());
        QCOMPARE(m_window->blocksIconName(), QStringLiteral(":/icons/synced"));
    }

    void spinnerMovesOnlyForANewCount()
    {
        Attach();
        const int64_t behind = 7 * 24 * 3600;
        // The attach showed count 0, not behind; the first catching-up count differs from it.
        SetBlocks(100, behind);
        QCOMPARE(m_window->blocksIconName(), QStringLiteral(":/animation/spinner-000"));
        SetBlocks(100, behind);
        QCOMPARE(m_window->blocksIconName(), QStringLiteral(":/animation/spinner-000"));
        SetBlocks(101, behind);
        QCOMPARE(m_window->blocksIconName(), QStringLiteral(":/animation/spinner-001"));
        // Around the last frame the count wraps to the first.
        for (int count = 102; count < 100 + VorlaneGUI::SPINNER_FRAMES; ++count) SetBlocks(count, behind);
        QCOMPARE(m_window->blocksIconName(), QStringLiteral(":/animation/spinner-035"));
        SetBlocks(500, behind);
        QCOMPARE(m_window->blocksIconName(), QStringLiteral(":/animation/spinner-000"));
    }

    void withPeersTheLabelSaysSynchronizing()
    {
        Attach();
        m_node->m_connections = 2;
        SetBlocks(5, 100000);
        QCOMPARE(m_window->progressBarLabel()->text(), QStringLiteral("Synchronizing with network…"));
    }

    void messageBoxesByStyle()
    {
        struct Case {
            const char* name;
            QString title;
            QString message;
            unsigned int style;
            QString box_title;
            QString box_text;
            Qt::TextFormat format;
            QMessageBox::StandardButtons buttons;
            QMessageBox::Icon icon;
        };
        const std::vector<Case> cases{
            {"error", "", "disk full", MSG_ERROR, "Halmiret - Error", "Error: disk full", Qt::PlainText,
             QMessageBox::Ok, QMessageBox::Critical},
            {"warning", "", "<b>x</b>", MSG_WARNING, "Halmiret - Warning", "Warning: <b>x</b>", Qt::PlainText,
             QMessageBox::Ok, QMessageBox::Warning},
            {"rich text", "", "<qt>a <b>b</b>", MSG_WARNING, "Halmiret - Warning", "Warning: a <b>b</b>",
             Qt::RichText, QMessageBox::Ok, QMessageBox::Warning},
            {"own title", "Payment", "paid", MSG_ERROR, "Halmiret - Payment", "paid", Qt::PlainText, QMessageBox::Ok,
             QMessageBox::Critical},
            {"no buttons", "", "asked", MODAL | 0x1, "Halmiret", "asked", Qt::PlainText, QMessageBox::Ok,
             QMessageBox::Warning},
            {"two buttons", "", "sure?", MODAL | QMessageBox::Ok | QMessageBox::Cancel, "Halmiret", "sure?",
             Qt::PlainText, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Information},
        };
        for (const Case& c : cases) {
            SeenBox seen;
            ModalCloser closer;
            closer.Then(RecordAndPress(seen, QMessageBox::Ok));
            bool answer{false};
            m_window->message(c.title, c.message, c.style, &answer, QStringLiteral("more"));
            QVERIFY2(closer.Done(), c.name);
            QCOMPARE(seen.title, c.box_title);
            QCOMPARE(seen.text, c.box_text);
            QCOMPARE(seen.format, c.format);
            QCOMPARE(seen.buttons, c.buttons);
            QCOMPARE(seen.icon, c.icon);
            QCOMPARE(seen.detail, QStringLiteral("more"));
            QVERIFY2(answer, c.name);
        }

        // Any other button leaves the answer false.
        SeenBox seen;
        ModalCloser closer;
        closer.Then(RecordAndPress(seen, QMessageBox::Cancel));
        bool answer{true};
        m_window->message("", "sure?", MODAL | QMessageBox::Ok | QMessageBox::Cancel, &answer);
        QVERIFY(closer.Done());
        QVERIFY(!answer);
    }

    void messagesWithoutANotifierShowInTheWindow()
    {
        auto* notificator = m_window->findChild<Notificator*>();
        QVERIFY(notificator);
        if (notificator->channel() != Notificator::NoChannel) QSKIP("a notification service or a tray is present");
        m_window->show();
        // What an export reports on success: no modal box, but one the user sees.
        m_window->message("Exporting Successful", "The transaction history was successfully saved to /tmp/x.csv.", 0);
        QMessageBox* shown{nullptr};
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box && box->isVisible()) shown = box;
        }
        QVERIFY(shown);
        QCOMPARE(shown->windowTitle(), QStringLiteral("Halmiret - Exporting Successful"));
        QCOMPARE(shown->text(), QStringLiteral("The transaction history was successfully saved to /tmp/x.csv."));
        QCOMPARE(shown->icon(), QMessageBox::Information);
        QVERIFY(!shown->isModal());
        QVERIFY(!QApplication::activeModalWidget());
        shown->button(QMessageBox::Ok)->click();
        const auto box_shown = [] {
            const QWidgetList windows{QApplication::topLevelWidgets()};
            return std::any_of(windows.begin(), windows.end(), [](QWidget* w) { return qobject_cast<QMessageBox*>(w) && w->isVisible(); });
        };
        QTRY_VERIFY(!box_shown());

        // Payments are not boxed: a catch-up can bring hundreds of them, and the history lists them.
        for (int i = 0; i < 3; ++i) {
            m_window->incomingTransaction("19 Dec 2026 12:00", VorlaneUnit::COIN, 100'000'000, "Received with", "", "salary", "");
        }
        QCoreApplication::processEvents();
        QVERIFY(!box_shown());
    }

    void nodeMessagesFromAnotherThread()
    {
        // A modal message waits for the user; the node-side flag does not change the kind; the
        // text is escaped before the links are made, and the untranslated text is the detail.
        SeenBox seen;
        ModalCloser closer;
        closer.Then(RecordAndPress(seen, QMessageBox::Ok));
        std::atomic<int> answer{-1};
        std::thread node_thread{[&] {
            answer = ThreadSafeMessageBox(m_window.get(),
                                          bilingual_str{"<i>orig</i>", "<b>bad</b> & see https://example.org/x"}, "",
                                          MSG_WARNING | SECURE);
        }};
        QTRY_VERIFY_WITH_TIMEOUT(answer.load() != -1, Stretched(20000));
        node_thread.join();
        QCOMPARE(answer.load(), 1);
        QCOMPARE(seen.title, QStringLiteral("Halmiret - Warning"));
        QCOMPARE(seen.format, Qt::RichText);
        QVERIFY2(seen.text.contains("&lt;b&gt;bad&lt;/b&gt; &amp; see"), qPrintable(seen.text));
        QVERIFY2(!seen.text.contains("<b>"), qPrintable(seen.text));
        QVERIFY2(seen.text.contains("href=\"https://example.org/x\""), qPrintable(seen.text));
        QCOMPARE(seen.detail, QStringLiteral("Original message:\n<i>orig</i>"));

        // A message without the modal bit is a notification: no box, and the answer is false at
        // once (before the interface thread has even shown it).
        bool quick = ThreadSafeMessageBox(m_window.get(), bilingual_str{"note", "note"}, "", 0);
        QVERIFY(!quick);
        QTest::qWait(50);
        QVERIFY(!QApplication::activeModalWidget());
    }

    void blockViewsAreTrackedDetachedAndDeleted()
    {
        Attach();
        QAction* block_view = FindAction(m_window->menuBar(), QStringLiteral("Block &Visualizer"));
        QVERIFY(block_view);
        block_view->trigger();
        block_view->trigger();
        std::vector<GuiBlockView*> views = m_window->blockViews();
        QCOMPARE(views.size(), size_t{2});
        QVERIFY(views[0] != views[1]);
        QPointer<GuiBlockView> first{views[0]};
        QPointer<GuiBlockView> second{views[1]};

        // A view the user closes is gone and forgotten.
        first->close();
        QTRY_VERIFY(first.isNull());
        QCOMPARE(m_window->blockViews().size(), size_t{1});

        m_model->stopTimerThread();
        m_window->attachClientModel(nullptr, nullptr);
        m_window.reset();
        QVERIFY(second.isNull());
    }

    void detachEmptiesTheMenuBar()
    {
        QStringList titles;
        for (QAction* menu : m_window->menuBar()->actions()) titles << menu->text();
        QCOMPARE(titles, (QStringList{"&File", "&Settings", "&Window", "&Help"}));
        // Without wallets the File menu only quits and the Settings menu only opens the options.
        QCOMPARE(m_window->menuBar()->actions().at(0)->menu()->actions().size(), 1);
        QCOMPARE(m_window->menuBar()->actions().at(0)->menu()->actions().at(0)->text(), QStringLiteral("E&xit"));
        QCOMPARE(m_window->menuBar()->actions().at(1)->menu()->actions().at(0)->text(), QStringLiteral("&Options…"));
        Attach();
        m_model->stopTimerThread();
        m_window->attachClientModel(nullptr, nullptr);
        QVERIFY(m_window->menuBar()->actions().isEmpty());
        m_model.reset();
    }

    void quitActionAndShutdownDetection()
    {
        QSignalSpy quit(m_window.get(), &VorlaneGUI::quitRequested);
        QAction* exit = FindAction(m_window->menuBar(), QStringLiteral("E&xit"));
        QVERIFY(exit);
        exit->trigger();
        QCOMPARE(quit.count(), 1);

        m_window->detectShutdown();
        QCOMPARE(quit.count(), 1);
        m_node->startShutdown();
        m_window->detectShutdown();
        QCOMPARE(quit.count(), 2);
    }

    void statusTipsGiveWayToTheProgressText()
    {
        Attach();
        m_window->show();
        SetBlocks(50, 100000);
        QStatusTipEvent tip(QStringLiteral("a status tip"));
        QApplication::sendEvent(m_window.get(), &tip);
        QCOMPARE(m_window->statusBar()->currentMessage(), QString());
        SetBlocks(51, 0);
        QApplication::sendEvent(m_window.get(), &tip);
        QCOMPARE(m_window->statusBar()->currentMessage(), QStringLiteral("a status tip"));
    }
};

GUI_TEST_CLASS(MainWindowTests)

namespace {

/** A fake wallet with a name, an HD flag and an unload the test raises; `alive`, when given,
 *  counts the wallets not yet destroyed. */
class WindowWallet : public FakeWallet
{
public:
    explicit WindowWallet(std::string name, std::atomic<int>* alive = nullptr) : m_name{std::move(name)}, m_alive{alive}
    {
        if (m_alive) ++*m_alive;
    }
    ~WindowWallet() override
    {
        if (m_alive) --*m_alive;
    }
    std::string walletName() override { return m_name; }
    bool usesHdDerivation() override { return m_hd; }
    bool m_hd{true};

private:
    const std::string m_name;
    std::atomic<int>* const m_alive;
};

/** Lists a wallet directory, and the wallets the test has loaded by name. */
class DirectoryLoader : public FakeWalletLoader
{
public:
    std::vector<std::pair<std::string, std::string>> m_dir;
    std::vector<std::pair<std::string, std::string>> listWalletDir() override { return m_dir; }

    void SetLoaded(const std::string& name, bool loaded)
    {
        std::lock_guard lock{m_mutex};
        std::erase(m_loaded, name);
        if (loaded) m_loaded.push_back(name);
    }
    std::vector<std::unique_ptr<interfaces::Wallet>> getWallets() override
    {
        if (m_hold_listing) {
            m_listing_held = true;
            m_hold_listing.wait(true);
        }
        std::lock_guard lock{m_mutex};
        std::vector<std::unique_ptr<interfaces::Wallet>> wallets;
        for (const std::string& name : m_loaded) {
            wallets.push_back(std::make_unique<WindowWallet>(name, &m_listed_alive));
        }
        return wallets;
    }

    /** While set, a listing waits (m_listing_held tells that one does) until it is cleared. */
    std::atomic<bool> m_hold_listing{false};
    std::atomic<bool> m_listing_held{false};
    /** How many of the wallets the listings handed out are still alive. */
    std::atomic<int> m_listed_alive{0};
    void ReleaseListing()
    {
        m_hold_listing = false;
        m_hold_listing.notify_all();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_loaded;
};

struct WalletWindowContext {
    DirectoryLoader m_loader;
    node::NodeContext m_context;
    WalletWindowContext() { m_context.wallet_loader = &m_loader; }
};

class WalletWindowNode : private WalletWindowContext, public ForwardingNode
{
public:
    WalletWindowNode() : ForwardingNode(m_context) {}
    DirectoryLoader& loader() { return m_loader; }
    bool getNetworkEnabled() override { return true; }
    bool getBestHeaderTip(int& height, int64_t& block_time) override
    {
        height = 5;
        block_time = QDateTime::currentSecsSinceEpoch();
        return true;
    }
};

QStringList EntryTexts(QMenu* menu)
{
    QStringList texts;
    for (QAction* action : menu->actions()) texts << action->text() + (action->isEnabled() ? "" : " (off)");
    return texts;
}

/** The windows a widget's shortcuts act in: its own top-level window, and for a menu those of
 *  the menu bars and menus it hangs from. */
QSet<const QWidget*> ShortcutWindows(const QWidget* widget)
{
    const auto* menu = qobject_cast<const QMenu*>(widget);
    if (!menu) return {widget->window()};
    QSet<const QWidget*> windows;
    for (const QWidget* holder : menu->menuAction()->associatedWidgets()) windows.unite(ShortcutWindows(holder));
    return windows;
}

/** Every key sequence bound in `window` that Qt would take as ambiguous there: one bound twice
 *  window-wide (menus, tool bar, the window's own shortcuts), or bound to a widget of the
 *  window while also bound window-wide. Each with the names of its holders. */
QStringList SharedKeySequences(const QWidget* window)
{
    struct Binding {
        QKeySequence keys;
        Qt::ShortcutContext context;
        QString holder;
    };
    std::vector<Binding> bindings;
    for (const QAction* action : window->findChildren<QAction*>()) {
        bool here{false};
        for (const QWidget* widget : action->associatedWidgets())
            here = here || ShortcutWindows(widget).contains(window);
        if (!here) continue;
        for (const QKeySequence& keys : action->shortcuts()) {
            bindings.push_back(
                {keys, action->shortcutContext(), action->text().isEmpty() ? action->objectName() : action->text()});
        }
    }
    for (const QShortcut* shortcut : window->findChildren<QShortcut*>()) {
        if (!shortcut->parentWidget() || shortcut->parentWidget()->window() != window || shortcut->key().isEmpty())
            continue;
        bindings.push_back({shortcut->key(), shortcut->context(),
                            QStringLiteral("shortcut of ") + shortcut->parentWidget()->objectName()});
    }
    const auto window_wide = [](const Binding& b) {
        return b.context == Qt::WindowShortcut || b.context == Qt::ApplicationShortcut;
    };
    QStringList shared;
    for (size_t i = 0; i < bindings.size(); ++i) {
        for (size_t j = i + 1; j < bindings.size(); ++j) {
            const Binding& a{bindings[i]};
            const Binding& b{bindings[j]};
            if (a.keys != b.keys || (!window_wide(a) && !window_wide(b))) continue;
            shared << QStringLiteral("%1: %2 and %3").arg(a.keys.toString(), a.holder, b.holder);
        }
    }
    return shared;
}

} // namespace

class MainWindowWalletTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<WalletWindowNode> m_node;
    std::unique_ptr<const PlatformStyle> m_platform_style;
    std::unique_ptr<const NetworkStyle> m_network_style;
    std::unique_ptr<ClientModel> m_model;
    std::unique_ptr<VorlaneGUI> m_window;
    WalletController* m_controller{nullptr};

    /** Hands the controller to the window and waits for the start-up load to finish: a load
     *  still waiting for this thread would hold up the controller's destruction. */
    void Connect()
    {
        m_window->setWalletController(m_controller, /*show_loading_minimized=*/false);
        QTRY_VERIFY(m_controller->findChildren<LoadWalletsActivity*>().isEmpty());
    }

    /** Loads a wallet in the node and hands it to the controller as the node's announcement
     *  would; returns its model. */
    WalletModel* Open(std::unique_ptr<WindowWallet> wallet)
    {
        m_node->loader().SetLoaded(wallet->walletName(), true);
        return m_controller->getOrCreateWallet(std::move(wallet));
    }
    /** Unloads the wallet of `model` in the node, which tells the wallet's model. */
    void Unload(WalletModel* model)
    {
        m_node->loader().SetLoaded(model->wallet().walletName(), false);
        static_cast<FakeWallet&>(model->wallet()).m_unload();
    }

    /** The window's action of that text, in a menu, the tool bar or no place at all. */
    QAction* Action(const QString& text) const
    {
        for (QAction* action : m_window->findChildren<QAction*>()) {
            if (action->text() == text) return action;
        }
        qFatal("no action %s", qPrintable(text));
    }

private Q_SLOTS:
    void initTestCase()
    {
        qRegisterMetaType<SyncType>();
        qRegisterMetaType<SynchronizationState>();
        qRegisterMetaType<size_t>("size_t");
        qRegisterMetaType<bool*>("bool*");
        qRegisterMetaType<WalletModel*>("WalletModel*");
        ChooseChainParams(ChainType::REGTEST);
    }

    void init()
    {
        m_node = std::make_unique<WalletWindowNode>();
        m_platform_style.reset(PlatformStyle::forPlatform(QStringLiteral("other")));
        m_network_style.reset(NetworkStyle::forChain(ChainType::REGTEST));
        m_window = std::make_unique<VorlaneGUI>(*m_node, m_platform_style.get(), m_network_style.get());
        QVERIFY(m_window->walletFrame());
        m_model = std::make_unique<ClientModel>(*m_node, nullptr, m_platform_style.get());
        interfaces::BlockAndHeaderTipInfo tip;
        tip.block_time = QDateTime::currentSecsSinceEpoch();
        m_window->attachClientModel(m_model.get(), &tip);
        m_controller = new WalletController(*m_model, m_platform_style.get(), nullptr);
    }

    void cleanup()
    {
        m_model->stopTimerThread();
        m_window->attachClientModel(nullptr, nullptr);
        delete m_controller;
        m_controller = nullptr;
        m_window.reset();
        m_model.reset();
        m_node.reset();
    }

    void actionsBeforeAndAfterTheController()
    {
        QVERIFY(!Action("Create Wallet…")->isEnabled());
        QVERIFY(!Action("Open Wallet")->isEnabled());
        QVERIFY(!Action("&Send")->isEnabled());
        QVERIFY(!Action("Close Wallet…")->isEnabled());
        Connect();
        QVERIFY(Action("Create Wallet…")->isEnabled());
        QVERIFY(Action("Open Wallet")->isEnabled());
        QVERIFY(Action("Restore Wallet…")->isEnabled());
        QVERIFY(Action("Migrate Wallet")->isEnabled());
        QVERIFY(!Action("&Send")->isEnabled());

        // The first wallet enables the wallet actions; with masked values the history stays off.
        Action("&Mask values")->setChecked(true);
        Open(std::make_unique<WindowWallet>("alpha"));
        QVERIFY(Action("&Send")->isEnabled());
        QVERIFY(Action("Close Wallet…")->isEnabled());
        QVERIFY(!Action("&Transactions")->isEnabled());
        Action("&Mask values")->setChecked(false);
        QVERIFY(Action("&Transactions")->isEnabled());
    }

    /** The window shrinks no further than keeps the page buttons of its tool bar in view and
     *  what its own layout needs, and at that size it fits, with a frame, on a 1024 x 600
     *  screen at 150 % (683 x 400 pixels). */
    void leastSizeKeepsThePagesAndFitsTheSmallestScreen()
    {
        Connect();
        Open(std::make_unique<WindowWallet>("alpha"));
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        m_window->resize(1, 1);
        QTRY_COMPARE(m_window->size(), m_window->minimumSize());
        const QSize least{m_window->size()};
        const QSize layout_least{m_window->layout()->totalMinimumSize()};
        QVERIFY2(layout_least.width() <= least.width() && layout_least.height() <= least.height(),
                 qPrintable(QString("%1x%2 in %3x%4")
                                .arg(layout_least.width())
                                .arg(layout_least.height())
                                .arg(least.width())
                                .arg(least.height())));
        // A title bar and thin borders, as window managers draw them.
        const int title{std::max(24, m_window->style()->pixelMetric(QStyle::PM_TitleBarHeight))};
        QVERIFY2(least.width() + 8 <= 683 && least.height() + title + 8 <= 400,
                 qPrintable(QString("%1x%2").arg(least.width()).arg(least.height())));
        auto* bar{m_window->findChild<QToolBar*>()};
        QVERIFY(bar);
        for (const char* text : {"&Overview", "&Send", "&Receive", "&Transactions", "&Pairing"}) {
            QWidget* button{bar->widgetForAction(Action(text))};
            QVERIFY2(button && button->isVisible(), text);
            QVERIFY2(bar->rect().contains(button->geometry()), text);
        }
        // Below the bars there is room for a page's first rows.
        QVERIFY2(m_window->centralWidget()->height() >= 200,
                 qPrintable(QString::number(m_window->centralWidget()->height())));
    }

    void selectorFollowsTheOpenWallets()
    {
        Connect();
        QComboBox* selector = m_window->walletSelector();
        // How many of the selector and its label are shown: they go together.
        const auto shown = [this] {
            return int(m_window->walletSelectorAction()->isVisible()) + int(m_window->walletSelectorLabelAction()->isVisible());
        };
        QCOMPARE(shown(), 0);

        WalletModel* alpha = Open(std::make_unique<WindowWallet>("alpha"));
        QCOMPARE(selector->count(), 1);
        QCOMPARE(shown(), 0);
        WalletModel* beta = Open(std::make_unique<WindowWallet>("beta"));
        QCOMPARE(selector->count(), 2);
        QCOMPARE(shown(), 2);
        QCOMPARE(selector->itemData(1).value<WalletModel*>(), beta);

        // Choosing an entry makes its wallet current and names it in the title.
        selector->setCurrentIndex(1);
        QCOMPARE(m_window->walletFrame()->activeWalletModel(), beta);
        QCOMPARE(m_window->windowTitle(), QStringLiteral("Halmiret - beta - [regtest]"));
        m_window->setCurrentWallet(alpha);
        QCOMPARE(selector->currentIndex(), 0);

        // One left: hidden again. None: the wallet actions are off and the overview is chosen.
        Unload(beta);
        QTRY_COMPARE(selector->count(), 1);
        QCOMPARE(shown(), 0);
        QVERIFY(Action("&Send")->isEnabled());
        Unload(alpha);
        QTRY_COMPARE(selector->count(), 0);
        QVERIFY(!Action("&Send")->isEnabled());
        QVERIFY(!Action("&Backup Wallet…")->isEnabled());
        QCOMPARE(m_window->windowTitle(), QStringLiteral("Halmiret - [regtest]"));
    }

    void encryptionAndHdIcons_data()
    {
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("no_keys");
        QTest::addColumn<bool>("hd");
        QTest::addColumn<QString>("lock_icon");
        QTest::addColumn<QString>("hd_icon");
        QTest::addColumn<bool>("encrypt_checked");
        QTest::addColumn<bool>("encrypt_enabled");
        QTest::addColumn<bool>("change_enabled");
        QTest::newRow("no private keys") << false << false << true << true << "" << ":/icons/eye" << false << false << false;
        QTest::newRow("not encrypted") << false << false << false << true << "" << ":/icons/hd_enabled" << false << true << false;
        QTest::newRow("locked") << true << true << false << false << ":/icons/lock_closed" << ":/icons/hd_disabled" << true
                                << false << true;
        QTest::newRow("unlocked") << true << false << false << true << ":/icons/lock_open" << ":/icons/hd_enabled" << true
                                  << false << true;
    }

    void encryptionAndHdIcons()
    {
        QFETCH(bool, encrypted);
        QFETCH(bool, locked);
        QFETCH(bool, no_keys);
        QFETCH(bool, hd);
        QFETCH(QString, lock_icon);
        QFETCH(QString, hd_icon);
        QFETCH(bool, encrypt_checked);
        QFETCH(bool, encrypt_enabled);
        QFETCH(bool, change_enabled);

        Connect();
        auto wallet = std::make_unique<WindowWallet>("w");
        wallet->m_encrypted = encrypted;
        wallet->m_locked = locked;
        wallet->m_private_keys_disabled = no_keys;
        wallet->m_hd = hd;
        WalletModel* model = Open(std::move(wallet));
        m_window->setCurrentWallet(model);
        m_window->updateWalletStatus();

        QCOMPARE(m_window->encryptionIcon()->isHidden(), lock_icon.isEmpty());
        if (!lock_icon.isEmpty()) {
            QCOMPARE(m_window->encryptionIconName(), lock_icon);
            QVERIFY(m_window->encryptionIcon()->toolTip().contains(locked ? "currently <b>locked</b>" : "currently <b>unlocked</b>"));
        }
        QVERIFY(!m_window->hdStatusIcon()->isHidden());
        QCOMPARE(m_window->hdStatusIconName(), hd_icon);
        QCOMPARE(Action("&Encrypt Wallet…")->isChecked(), encrypt_checked);
        QCOMPARE(Action("&Encrypt Wallet…")->isEnabled(), encrypt_enabled);
        QCOMPARE(Action("&Change Passphrase…")->isEnabled(), change_enabled);

        // A closed wallet takes its icons with it.
        Unload(model);
        QTRY_VERIFY(m_window->hdStatusIcon()->isHidden());
        QVERIFY(m_window->encryptionIcon()->isHidden());
    }

    void openAndMigrateMenus()
    {
        m_node->loader().m_dir = {{"a&b", "sqlite"}, {"alpha", "sqlite"}, {"old", "bdb"}, {"old open", "bdb"}};
        Connect();
        Open(std::make_unique<WindowWallet>("alpha"));
        Open(std::make_unique<WindowWallet>("old open"));
        QMenu* open_menu = Action("Open Wallet")->menu();
        QMenu* migrate_menu = Action("Migrate Wallet")->menu();
        QVERIFY(open_menu && migrate_menu);

        // Rebuilt on every show: "&" doubled, open wallets disabled, only "bdb" to migrate.
        Q_EMIT open_menu->aboutToShow();
        QCOMPARE(EntryTexts(open_menu), (QStringList{"a&&b", "alpha (off)", "old", "old open (off)"}));
        Q_EMIT open_menu->aboutToShow();
        QCOMPARE(open_menu->actions().size(), 4);
        Q_EMIT migrate_menu->aboutToShow();
        QCOMPARE(EntryTexts(migrate_menu), (QStringList{"old", "old open"}));

        // An empty directory.
        m_node->loader().m_dir.clear();
        Q_EMIT migrate_menu->aboutToShow();
        QCOMPARE(EntryTexts(migrate_menu), QStringList{"No wallets available (off)"});
        m_node->loader().m_dir = {{"new", "sqlite"}};
        Q_EMIT migrate_menu->aboutToShow();
        QCOMPARE(EntryTexts(migrate_menu), QStringList{"No wallets available (off)"});
        Q_EMIT open_menu->aboutToShow();
        QCOMPARE(EntryTexts(open_menu), QStringList{"new"});
    }

    void emptyRestoreNameIsRefused()
    {
        Connect();
        QTemporaryDir dir;
        const QString backup = dir.filePath("backup.dat");
        QFile file{backup};
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        ModalCloser closer;
        closer.ThenChooseFile(backup);
        closer.Then([](QWidget* modal) {
            auto* dialog = qobject_cast<QInputDialog*>(modal);
            if (!dialog) return false;
            dialog->setTextValue(QString());
            dialog->accept();
            return true;
        });
        closer.ThenPressInBox(QMessageBox::Ok);
        Action("Restore Wallet…")->trigger();
        QTRY_VERIFY(closer.Done());
        QVERIFY(!closer.TimedOut());
        QCOMPARE(closer.Boxes().size(), size_t{1});
        QCOMPARE(closer.Boxes()[0].title, QStringLiteral("Invalid Wallet Name"));
        QCOMPARE(closer.Boxes()[0].text, QStringLiteral("Wallet name cannot be empty"));
    }

    void shutdownDuringTheStartUpLoad()
    {
        // The load hands each wallet to this thread and waits for it; a controller destroyed
        // meanwhile (a shutdown soon after the start) must not wait for that load for ever.
        DirectoryLoader& loader = m_node->loader();
        loader.SetLoaded("early", true);
        loader.m_hold_listing = true;
        m_window->setWalletController(m_controller, false);
        QTRY_VERIFY(loader.m_listing_held.load());
        loader.ReleaseListing();
        std::atomic<bool> destroyed{false};
        std::thread watchdog{[&] {
            for (int i = 0; i < 500 && !destroyed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
            if (!destroyed) std::abort(); // a hang here would otherwise only end in the runner's timeout
        }};
        delete m_controller;
        m_controller = nullptr;
        destroyed = true;
        watchdog.join();
        QVERIFY(!m_window->walletController());
        // The wallet whose hand-over the destruction dropped went with it.
        QCOMPARE(loader.m_listed_alive.load(), 0);
    }

    /** Qt fires neither of two shortcuts bound to one key sequence in the same window. With a
     *  wallet open, every sequence of the main window and of the node window is bound once. */
    void noKeySequenceIsBoundTwice()
    {
        Connect();
        Open(std::make_unique<WindowWallet>("alpha"));
        QVERIFY(!Action("&Overview")->shortcuts().isEmpty());
        for (const QWidget* window :
             {static_cast<const QWidget*>(m_window.get()), static_cast<const QWidget*>(m_window->nodeWindow())}) {
            const QStringList shared{SharedKeySequences(window)};
            QVERIFY2(shared.isEmpty(), qPrintable(shared.join(QStringLiteral("; "))));
        }
    }

    void walletNamedOnlyWithSeveralWallets()
    {
        const auto text = [this](const QString& label, const QString& address) {
            return m_window->incomingTransactionText("2026-01-02 03:04", VorlaneUnit::COIN, 1'234'500'000, "Received with",
                                                     address, label, "savings");
        };
        m_node->loader().SetLoaded("savings", true);
        QCOMPARE(text("shop", "hr1qaddr"),
                 QStringLiteral("Date: 2026-01-02 03:04\nAmount: +12.34500000 COIN\nType: Received with\nLabel: shop\n"));
        m_node->loader().SetLoaded("spending", true);
        QCOMPARE(text("", "hr1qaddr"), QStringLiteral("Date: 2026-01-02 03:04\nAmount: +12.34500000 COIN\nWallet: "
                                                       "savings\nType: Received with\nAddress: hr1qaddr\n"));
        QVERIFY(!text("", "").contains("Address:"));
    }
};

GUI_TEST_CLASS(MainWindowWalletTests)

#include <vorlanegui_tests.moc>
