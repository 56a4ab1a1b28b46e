// The client model over the node interface: tip throttling and caches (the tips raised through
// the node's own user-interface signals, as validation raises them), the getters that pass flags
// on, the polling thread and the end of the registrations.

#include <qt/bantablemodel.h>
#include <qt/clientmodel.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>
#include <qt/test/forwardingnode.h>
#include <qt/test/guitests.h>
#include <qt/test/timefactor.h>

#include <kernel/chain.h>
#include <node/context.h>
#include <node/ui_interface.h>
#include <util/threadnames.h>

#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

/** A node that records the connection-count flags and fakes import, peers and the pool. */
class WatchedNode : public ForwardingNode
{
public:
    using ForwardingNode::ForwardingNode;
    // Starts at -1, a value the model is not expected to pass on, so a call that never reached the
    // node is noticed. The fakes are atomic because the model's polling thread calls this node
    // while the test changes it.
    std::atomic<int> last_flags{-1};
    std::atomic<bool> importing{false};
    std::atomic<size_t> peers{0};
    std::atomic<bool> has_ipv6_proxy{false};
    // A plain string is enough: the first poll writes it, and the test reads it after the signal
    // which follows from that poll has arrived.
    std::string poll_thread;
    std::atomic<int> polls{0};

    size_t getConnectionCount(int flags) override
    {
        last_flags = flags;
        return peers.load();
    }
    bool isImportingBlocks() override { return importing.load(); }
    size_t getMempoolTransactionCount() override
    {
        // fetch_add() returns the count before the call, so the first poll alone stores the name
        // and later ones leave the string untouched.
        if (polls.fetch_add(1) == 0) poll_thread = std::string{util::ThreadGetInternalName()};
        return 17;
    }
    size_t getMempoolMemoryLimit() override { return 300; }
    std::atomic<int> ban_lists{0};
    std::atomic<QThread*> ban_list_thread{nullptr};
    bool getBanList(std::map<CSubNet, CBanEntry>& banmap) override
    {
        ban_list_thread = QThread::currentThread();
        ++ban_lists;
        // The first read finds no bans and every later one finds a single ban, so a table that was
        // read again shows one row instead of none.
        if (ban_lists.load() > 1) banmap.emplace(LookupSubNet("7.7.7.7/32"), CBanEntry{});
        return true;
    }
    uint64_t totalBytesReceived() override { return 1000; }
    bool getProxySettings(Network net, Proxy& proxy) override
    {
        // IPv4 has a proxy from the start and IPv6 only once the test says so. For other networks
        // `proxy` is left as it was.
        if (net == NET_IPV4 || (net == NET_IPV6 && has_ipv6_proxy.load())) {
            proxy = Proxy{CService{}};
            return true;
        }
        return false;
    }
};

/** Block-index entries that stay valid for the test. */
struct Entries {
    // A deque does not move its elements when it grows at the end. The entries point into
    // `hashes`, and the tests and the model hold pointers to the entries, so a vector would leave
    // them dangling.
    std::deque<uint256> hashes;
    std::deque<CBlockIndex> entries;
    const CBlockIndex* Make(int height)
    {
        uint256& hash = hashes.emplace_back();
        // The height goes in low byte first: 300 gives 0x2C, 0x01. Hashes differ for heights below
        // 65,536, and the fixed third byte keeps even height 0 from getting the null hash.
        hash.data()[0] = static_cast<unsigned char>(height);
        hash.data()[1] = static_cast<unsigned char>(height >> 8);
        hash.data()[2] = 1;
        CBlockIndex& entry = entries.emplace_back();
        entry.nHeight = height;
        entry.nTime = 1'700'000'000 + height;
        // GetBlockHash() reads through this pointer, so it must be set before an entry is handed
        // to the model.
        entry.phashBlock = &hash;
        return &entry;
    }
};

/** Past the throttle window of whatever came before. */
void WaitOutThrottle() { QTest::qWait(300); }

} // namespace

// Each case gets a new context, node and model from init(). The user-interface signals are global,
// though, so a model that stayed registered after its case would hear the tips of the next.
class ClientModelTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<node::NodeContext> m_context;
    std::unique_ptr<WatchedNode> m_node;
    std::unique_ptr<ClientModel> m_model;
    // Shared by all cases and never emptied, so a tip that a model has cached stays valid until
    // cleanup() has destroyed that model.
    Entries m_entries;

private Q_SLOTS:
    void initTestCase()
    {
        // QSignalSpy stores arguments as QVariant and queued connections copy them, and both need
        // these types registered before the first case runs.
        qRegisterMetaType<SyncType>();
        qRegisterMetaType<SynchronizationState>();
        // The application registers these for the queued pool signal too.
        qRegisterMetaType<size_t>("size_t");
    }
    void init()
    {
        m_context = std::make_unique<node::NodeContext>();
        m_node = std::make_unique<WatchedNode>(*m_context);
        m_model = std::make_unique<ClientModel>(*m_node, nullptr, nullptr);
        // 300 ms against a throttle window of 250 ms, so the first tip of a case is not swallowed
        // on account of an earlier one.
        WaitOutThrottle();
    }
    void cleanup()
    {
        // The order is fixed: the model uses the node and the node uses the context, so each goes
        // before what it depends on.
        m_model.reset();
        m_node.reset();
        m_context.reset();
    }

    void initialDownloadThrottlesBlockTipsButCachesEveryOne()
    {
        QSignalSpy spy(m_model.get(), &ClientModel::numBlocksChanged);
        const CBlockIndex* last{nullptr};
        for (int height = 1; height <= 100; ++height) {
            last = m_entries.Make(height);
            // Raised on the model's own thread, so the model has handled the tip when the call
            // returns, and the counts below need no event loop.
            g_node_ui_signals.NotifyBlockTip(SynchronizationState::INIT_DOWNLOAD, last);
        }
        // All 100 within far less than 250 ms on any machine that runs these tests.
        QCOMPARE(spy.count(), 1);
        // The first tip is the one announced; the other 99 fall within its window. They are still
        // cached, so the getters answer 100 while the last signal said 1.
        QCOMPARE(spy.at(0).at(0).toInt(), 1);
        QCOMPARE(m_model->numBlocks(), 100);
        QCOMPARE(m_model->bestBlockHash(), last->GetBlockHash());
        // The window passes: the next tip is shown again.
        WaitOutThrottle();
        g_node_ui_signals.NotifyBlockTip(SynchronizationState::INIT_DOWNLOAD, m_entries.Make(101));
        QCOMPARE(spy.count(), 2);
    }

    void syncedNodeShowsEveryBlockTip()
    {
        QSignalSpy spy(m_model.get(), &ClientModel::numBlocksChanged);
        for (int height = 1; height <= 5; ++height) {
            g_node_ui_signals.NotifyBlockTip(SynchronizationState::POST_INIT, m_entries.Make(height));
        }
        // After the initial download there is no throttle: five tips in a row give five
        // announcements.
        QCOMPARE(spy.count(), 5);
        QCOMPARE(spy.at(4).at(3).value<SyncType>(), SyncType::SYNC_BLOCKS);
        QCOMPARE(spy.at(4).at(4).value<SynchronizationState>(), SynchronizationState::POST_INIT);
    }

    void headerTipsShareOneClockWhileReindexing()
    {
        QSignalSpy spy(m_model.get(), &ClientModel::numBlocksChanged);
        g_node_ui_signals.NotifyHeaderTip(SynchronizationState::INIT_REINDEX, 50, 1'700'000'050, /*presync=*/false);
        g_node_ui_signals.NotifyHeaderTip(SynchronizationState::INIT_REINDEX, 60, 1'700'000'060, /*presync=*/true);
        // The tip at 50 is announced and starts the clock. The pre-synchronisation tip at 60 falls
        // within the same window and is dropped, so both kinds share that clock.
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(3).value<SyncType>(), SyncType::SYNC_HEADERS);
        QCOMPARE(m_model->headerTipHeight(), 50); // pre-synchronisation caches nothing
        QCOMPARE(m_model->headerTipTime(), int64_t{1'700'000'050});

        // Outside reindexing header tips are never throttled, and block tips keep their own clock.
        for (int i = 0; i < 3; ++i) {
            g_node_ui_signals.NotifyHeaderTip(SynchronizationState::INIT_DOWNLOAD, 70 + i, 1'700'000'070, false);
        }
        // One announcement from reindexing and three from the loop. The block tip below is of a
        // kind that is throttled, yet it comes through right after them, which shows that headers
        // do not use up its window.
        QCOMPARE(spy.count(), 4);
        g_node_ui_signals.NotifyBlockTip(SynchronizationState::INIT_DOWNLOAD, m_entries.Make(3));
        QCOMPARE(spy.count(), 5);
        QCOMPARE(m_model->headerTipHeight(), 72);
    }

    void gettersPassTheNodesAnswersOn()
    {
        // Flags the model does not accept reach the node as 0, while 2 is passed on unchanged.
        for (const int flags : {0, 7, -1}) {
            m_model->connectionCount(flags);
            QCOMPARE(m_node->last_flags.load(), 0);
        }
        m_model->connectionCount(2);
        QCOMPARE(m_node->last_flags.load(), 2);

        QCOMPARE(m_model->blockSource(), BlockSource::NONE);
        m_node->peers = 4;
        QCOMPARE(m_model->blockSource(), BlockSource::NETWORK);
        m_node->importing = true;
        // Peers are still set to 4 here, so this also shows that a running import takes precedence
        // over the network.
        QCOMPARE(m_model->blockSource(), BlockSource::DISK);

        std::string ip_port{"unchanged"};
        // A proxy for IPv4 alone is not enough for a text, and the caller's string must then stay
        // as it was. Once IPv6 has the same proxy, the string is filled.
        QVERIFY(!m_model->proxyAddressText(ip_port));
        QCOMPARE(ip_port, std::string{"unchanged"});
        m_node->has_ipv6_proxy = true;
        QVERIFY(m_model->proxyAddressText(ip_port));
        QVERIFY(ip_port != "unchanged");

        // No tip known anywhere: -1 and the zero hash, asked again next time.
        QCOMPARE(m_model->headerTipHeight(), -1);
        QVERIFY(m_model->bestBlockHash().IsNull());
    }

    void pollingThreadSamplesThePoolAndTraffic()
    {
        // Sampled on the poll thread, announced on the model's: the window connects to these
        // signals while the poll runs, which Qt 5 does not order with an emission elsewhere.
        std::atomic<QThread*> sizes_on{nullptr};
        std::atomic<QThread*> bytes_on{nullptr};
        // A direct connection runs the lambda on the emitting thread, which is what has to be
        // found out. An automatic one would move it to this object's thread and hide an emission
        // from the poll thread.
        connect(
            m_model.get(), &ClientModel::mempoolSizeChanged, this, [&] { sizes_on = QThread::currentThread(); },
            Qt::DirectConnection);
        connect(
            m_model.get(), &ClientModel::bytesChanged, this, [&] { bytes_on = QThread::currentThread(); },
            Qt::DirectConnection);
        QSignalSpy sizes(m_model.get(), &ClientModel::mempoolSizeChanged);
        QSignalSpy bytes(m_model.get(), &ClientModel::bytesChanged);
        QVERIFY(sizes.wait(Stretched(2000)));
        QTRY_VERIFY(bytes.count() > 0);
        QCOMPARE(sizes_on.load(), m_model->thread());
        QCOMPARE(bytes_on.load(), m_model->thread());
        // The values are the ones WatchedNode returns: 17 transactions, a limit of 300 as the
        // third argument, and 1,000 bytes received.
        QCOMPARE(sizes.at(0).at(0).value<long>(), 17L);
        QCOMPARE(sizes.at(0).at(2).value<size_t>(), size_t{300});
        QCOMPARE(bytes.at(0).at(0).value<quint64>(), quint64{1000});
        QCOMPARE(QString::fromStdString(m_node->poll_thread), QStringLiteral("qt-clientmodl"));
    }

    void nodeNotificationsAreAnnouncedOnTheModelsThread()
    {
        // Raised on a node thread, announced on the model's: the window connects to these
        // signals while the node runs, which Qt 5 does not order with an emission elsewhere.
        std::atomic<QThread*> announced_on{nullptr};
        std::atomic<int> announced{0};
        const auto record = [&] {
            announced_on = QThread::currentThread();
            ++announced;
        };
        ClientModel* model = m_model.get();
        // Every signal feeds the same direct recorder, so the rows below can be checked alike by
        // one count and one thread.
        connect(model, &ClientModel::numBlocksChanged, this, record, Qt::DirectConnection);
        connect(model, &ClientModel::numConnectionsChanged, this, record, Qt::DirectConnection);
        connect(model, &ClientModel::networkActiveChanged, this, record, Qt::DirectConnection);
        connect(model, &ClientModel::networkLocalChanged, this, record, Qt::DirectConnection);
        connect(model, &ClientModel::alertsChanged, this, record, Qt::DirectConnection);
        connect(model, &ClientModel::showProgress, this, record, Qt::DirectConnection);
        const CBlockIndex* tip = m_entries.Make(1);
        const struct {
            const char* notification;
            std::function<void()> raise;
        } rows[] = {
            {"NotifyBlockTip", [&] { g_node_ui_signals.NotifyBlockTip(SynchronizationState::POST_INIT, tip); }},
            {"NotifyHeaderTip",
             [] { g_node_ui_signals.NotifyHeaderTip(SynchronizationState::POST_INIT, 2, 1'700'000'002, false); }},
            {"NotifyNumConnectionsChanged", [] { g_node_ui_signals.NotifyNumConnectionsChanged(3); }},
            {"NotifyNetworkActiveChanged", [] { g_node_ui_signals.NotifyNetworkActiveChanged(false); }},
            {"NotifyNetworkLocalChanged", [] { g_node_ui_signals.NotifyNetworkLocalChanged(); }},
            {"NotifyAlertChanged", [] { g_node_ui_signals.NotifyAlertChanged(); }},
            {"ShowProgress", [] { g_node_ui_signals.ShowProgress("Loading", 40, false); }},
        };
        for (const auto& row : rows) {
            // Both are reset before the notifier starts, so a row cannot pass on what the row
            // before it left.
            announced = 0;
            announced_on = nullptr;
            std::thread notifier(row.raise);
            // Joined before this thread runs its event loop, so a hand-over that waited for this
            // thread would hang here. The announcement is delivered afterwards, while QTRY_COMPARE
            // processes events.
            notifier.join();
            QTRY_COMPARE_WITH_TIMEOUT(announced.load(), 1, Stretched(5000));
            QVERIFY2(announced_on.load() == model->thread(), row.notification);
        }
        // Raised on the model's own thread, the signal comes at once.
        announced = 0;
        g_node_ui_signals.NotifyNumConnectionsChanged(4);
        // No event has been processed since the call, so a signal that was queued on this thread
        // too would still leave the count at 0.
        QCOMPARE(announced.load(), 1);
    }

    void ownsTheTablesAndRefreshesBansOnTheInterfaceThread()
    {
        QVERIFY(m_model->peerTableModel());
        QCOMPARE(m_model->peerTableSortProxy()->sourceModel(), m_model->peerTableModel());
        QCOMPARE(m_model->peerTableModel()->parent(), m_model.get());
        QCOMPARE(m_model->banTableModel()->parent(), m_model.get());
        QCOMPARE(m_model->banTableModel()->rowCount(), 0);
        // Building the model has read the ban list once and found it empty. The change reported
        // below causes the second read, the first to return a ban.
        QCOMPARE(m_node->ban_lists.load(), 1);

        // The node reports a change on one of its threads; the table is read again on ours.
        std::thread notifier([] { g_node_ui_signals.BannedListChanged(); });
        notifier.join();
        QTRY_COMPARE(m_model->banTableModel()->rowCount(), 1);
        QCOMPARE(m_node->ban_list_thread.load(), QThread::currentThread());

        // Stopping also ends the ban registration: the count must stay at 2 although another
        // change is reported and queued work gets 50 ms to run.
        m_model->stopTimerThread();
        g_node_ui_signals.BannedListChanged();
        QTest::qWait(50);
        QCOMPARE(m_node->ban_lists.load(), 2);
    }

    void stopTimerThreadEndsEverythingAndMayRunTwice()
    {
        QSignalSpy tips(m_model.get(), &ClientModel::numBlocksChanged);
        QSignalSpy alerts(m_model.get(), &ClientModel::alertsChanged);
        m_model->stopTimerThread();
        m_model->stopTimerThread();
        // Taken after the stop, so a single further poll during the wait below would make the last
        // comparison fail.
        const int polls = m_node->polls.load();
        g_node_ui_signals.NotifyBlockTip(SynchronizationState::POST_INIT, m_entries.Make(9));
        g_node_ui_signals.NotifyAlertChanged();
        // The wait lets the event loop run, so an announcement that was merely queued would arrive
        // and be counted by the spies.
        QTest::qWait(600);
        QCOMPARE(tips.count(), 0);
        QCOMPARE(alerts.count(), 0);
        QCOMPARE(m_node->polls.load(), polls);
    }
};

GUI_TEST_CLASS(ClientModelTests)
#include "clientmodel_tests.moc"
