// The lock orders the headers give between locks whose declarations cannot state them to clang
// (members of two classes, a lock of one object before another's), checked at run time on one
// in-process node. Each row first runs a path that takes its pair in the given order on this
// node's own instances, and checks that it did; then the other paths that take the same two locks
// run on the same instances, so that one of them taking the pair the other way round stops the
// process, naming both places (the lock-order check of util/sync.h, on in this binary). The check
// orders mutex instances: a path run on a pool or peer of its own would never meet the first order.

#include <net_processing.h>
#include <net_processing_impl.h>

#include <common/args.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <kernel/chainparams_select.h>
#include <kernel/cs_main.h>
#include <node/context.h>
#include <node/validation_signals.h>
#include <node/warnings.h>
#include <policy/fees.h>
#include <rpc/mempool.h>
#include <test/util/chain_builder.h>
#include <test/util/chain_driver.h>
#include <test/util/ecc.h>
#include <test/util/index_node.h>
#include <test/util/node_fixture.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_owned.h>
#include <txmempool.h>
#include <util/sync.h>
#include <util/time.h>
#include <wallet/receive.h>
#include <wallet/scan.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {
using namespace std::chrono_literals;
using test::NodeFixture;
using test::Payload;
using test::TxPayload;

constexpr CAmount FEE{2000};

/** Whether the locked expression `expr` names the lock `name` (`pool.cs`, `m_mempool->cs` and
 *  `cs` all name `cs`). */
bool Names(const std::string& expr, const std::string& name)
{
    if (expr == name) return true;
    for (const std::string sep : {".", "->", "::"}) {
        if (expr.ends_with(sep + name)) return true;
    }
    return false;
}

/** A bloom filter that matches every transaction, as "filterload" carries it. */
std::vector<unsigned char> MatchAllFilter()
{
    std::vector<unsigned char> out;
    VectorWriter{out, 0} << std::vector<unsigned char>(64, 0xff) << uint32_t{5} << uint32_t{0} << uint8_t{0};
    return out;
}

bool Seen(const std::string& first, const std::string& second)
{
    const std::vector<SeenLockOrder> seen = SeenLockOrders();
    return std::any_of(seen.begin(), seen.end(), [&](const SeenLockOrder& order) {
        return Names(order.first, first) && Names(order.second, second);
    });
}

/** One node out of the initial download with spendable coins, its notifications on their own
 *  thread, a fee estimator and a wallet (which owns every coin the node's transactions pay)
 *  listening to them, and two relaying peers (one with a loaded bloom filter). */
class OrderNode
{
public:
    OrderNode()
        : m_chain{110}, m_estimator{m_dir / "fee_estimates.dat", /*accept_stale=*/false},
          m_time{int64_t{m_chain.blocks.back().nTime} + 60}
    {
        SetMockTime(m_time);
        test::NodeFixtureOptions options;
        options.validation_signals = true;
        options.peerman.deterministic_rng = true;
        kernel::MemPoolOptions pool;
        pool.min_relay_feerate = CFeeRate{1000};
        options.mempool = pool;
        m_node = std::make_unique<NodeFixture>(std::move(options));
        for (const CBlock& block : m_chain.blocks) Process(block);
        Signals().RegisterValidationInterface(&m_estimator);
        AttachWallet();
        m_peer = AddRelayPeer("11.1.0.1:18444");
        m_other = AddRelayPeer("11.2.0.1:18444");
        m_node->Deliver(*m_peer, "filterload", MatchAllFilter());
    }
    ~OrderNode()
    {
        // Its notifications and threads end before the node's.
        m_filter_index.reset();
        m_wallet_handler.reset();
        m_wallet.reset();
        m_wallet_chain.reset();
        // Borrowed from the node fixture, which ends them.
        (void)m_context.chainman.release();
        (void)m_context.mempool.release();
        (void)m_context.validation_signals.release();
        Signals().UnregisterInterface(&m_estimator);
        SetMockTime(0s);
    }

    NodeFixture& Node() { return *m_node; }
    CTxMemPool& Pool() { return *m_node->Chain().Mempool(); }
    ValidationSignals& Signals() { return *m_node->Chainman().GetOptions().signals; }
    CNode& Peer() { return *m_peer; }
    CNode& Other() { return *m_other; }
    TxRelayState& Relay()
    {
        return *static_cast<PeerManagerImpl&>(m_node->Peerman()).GetPeerRef(m_peer->GetId())->GetTxRelay();
    }

    /** A send round for the filtered peer. */
    void Round() { m_node->Round(*m_peer); }
    /** What the node sent the filtered peer since the last look; its pings are answered, so that
     *  however far the clock moves the peer stays connected. */
    std::vector<test::Message> Sent() { return SentTo(*m_peer); }
    /** A new transaction spending one of the chain's coins, not yet in the pool. */
    CTransactionRef NewTx()
    {
        const test_chain::WalletCoin coin = m_chain.chain.TakeCoin();
        return m_chain.chain.Spend(
            {coin}, {CTxOut{coin.out.nValue - FEE, m_chain.chain.ScriptFor(test_chain::KeyKind::ECDSA_P2WPKH)}});
    }
    /** A new transaction, accepted into the pool. */
    CTransactionRef PoolTx()
    {
        const CTransactionRef tx = NewTx();
        LOCK(::cs_main);
        EXPECT_EQ(m_node->Chainman().SubmitToMempool(tx, /*test_only=*/false).m_result_type,
                  MempoolAcceptResult::ResultType::ACCEPTED);
        return tx;
    }
    /** A new block on the tip, mining `txs`, checked, stored and connected as a peer's would be. */
    void ConnectBlock(const std::vector<CTransactionRef>& txs)
    {
        const CBlock block = m_chain.chain.MakeBlock(m_chain.chain.Tip(), txs, {.time_step = 1});
        m_chain.chain.Add(block);
        // Never ahead of the clock, however many blocks a run connects.
        m_time = std::max(m_time + 1s, std::chrono::seconds{int64_t{block.nTime}});
        SetMockTime(m_time);
        Process(block);
    }
    void Advance(std::chrono::seconds by)
    {
        m_time += by;
        SetMockTime(m_time);
    }
    CBlockPolicyEstimator& Estimator() { return m_estimator; }
    wallet::CWallet& Wallet() { return *m_wallet; }
    /** A basic block filter index following the node, made and caught up on first use. */
    BlockFilterIndex& FilterIndex()
    {
        if (!m_filter_index) {
            m_args.ForceSetValue("-datadir", fs::PathToString(m_dir.path()));
            m_filter_index = std::make_unique<BlockFilterIndex>(interfaces::MakeChainInterface(m_context),
                                                                BlockFilterType::BASIC, 1 << 20, /*f_memory=*/true);
            EXPECT_TRUE(m_filter_index->Init());
            EXPECT_TRUE(m_filter_index->StartBackgroundSync());
            test_chain::WaitForSync(*m_filter_index);
        }
        return *m_filter_index;
    }

private:
    /** A wallet on the node through the real chain interface, as the program loads one. */
    void AttachWallet()
    {
        m_args.SetActiveNetwork("regtest");
        m_context.args = &m_args;
        m_context.chainman.reset(&m_node->Chainman());
        m_context.mempool.reset(&Pool());
        m_context.validation_signals.reset(&Signals());
        m_context.warnings = std::make_unique<node::Warnings>();
        m_wallet_chain = interfaces::MakeChainInterface(m_context);
        m_wallet = test::MakeTestWallet(m_dir / "w", m_wallet_chain.get(), "w");
        m_wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        auto keys = std::make_unique<test::TableKeyManager>(*m_wallet);
        const CScript mine = m_chain.chain.ScriptFor(test_chain::KeyKind::ECDSA_P2WPKH);
        keys->owned[mine] = wallet::ISMINE_SPENDABLE;
        {
            LOCK(m_wallet->m_wallet_mutex);
            m_wallet->m_script_spk_cache[mine].push_back(keys.get());
            m_wallet->RegisterKeyManager(test::SmallHash(0xee), std::move(keys));
            m_wallet->m_broadcast_transactions = true;
            const CBlockIndex* tip = m_node->Chain().Tip();
            m_wallet->SetLastBlockProcessed(tip->nHeight, tip->GetBlockHash());
        }
        m_wallet->m_birth_time = 0;
        m_wallet_handler = m_wallet_chain->subscribeNotifications(m_wallet);
    }
    std::vector<test::Message> SentTo(CNode& node)
    {
        std::vector<test::Message> sent = m_node->Sent(node);
        for (const auto& [type, payload] : sent) {
            if (type == "ping") m_node->Deliver(node, "pong", payload);
        }
        EXPECT_FALSE(node.m_disconnect);
        return sent;
    }
    void Process(const CBlock& block)
    {
        EXPECT_TRUE(m_node->Chainman().ProcessNewBlock(std::make_shared<const CBlock>(block), /*force_processing=*/true,
                                                       /*min_pow_checked=*/true, nullptr));
        EXPECT_EQ(m_node->Chain().Tip()->GetBlockHash(), block.GetHash());
    }
    CNode* AddRelayPeer(const std::string& addr)
    {
        CNode* node = m_node->AddPeer(ConnectionType::INBOUND, addr,
                                      NetPermissionFlags::BLOOM_FILTER | NetPermissionFlags::MEMPOOL);
        m_node->Handshake(*node);
        // The first round starts its announcement schedule: from then on it takes relay.
        m_node->Round(*node);
        SentTo(*node);
        return node;
    }
    test::TempDir m_dir;
    test_chain::RecordedChain m_chain;
    CBlockPolicyEstimator m_estimator;
    std::chrono::seconds m_time;
    std::unique_ptr<NodeFixture> m_node;
    CNode* m_peer{nullptr};
    CNode* m_other{nullptr};
    ArgsManager m_args;
    node::NodeContext m_context;
    std::unique_ptr<interfaces::Chain> m_wallet_chain;
    std::shared_ptr<wallet::CWallet> m_wallet;
    std::unique_ptr<interfaces::Handler> m_wallet_handler;
    std::unique_ptr<BlockFilterIndex> m_filter_index;
};

struct Path {
    const char* name;
    std::function<void(OrderNode&)> run;
};

struct OrderRow {
    //! The pair as the header that gives the order writes it.
    const char* pair;
    //! The two locks, by the name each is locked as.
    const char* first;
    const char* second;
    //! A path that takes them in that order.
    Path fixes;
    //! Paths that take the same two locks, in any order.
    std::vector<Path> checked;
};

/** A peer's transaction through the peer manager: cs_main and the download lock, then the pool's
 *  acceptance under them. */
CTransactionRef PeerTransaction(OrderNode& n)
{
    const CTransactionRef tx = n.NewTx();
    n.Node().Deliver(n.Other(), "tx", TxPayload(tx));
    EXPECT_TRUE(n.Pool().exists(GenTxid::Txid(tx->GetHash().ToUint256())));
    return tx;
}

/** `message` is among what the node sent the filtered peer since the last look. */
void Answered(OrderNode& n, const std::string& message)
{
    const std::vector<std::string> types = test::Types(n.Sent());
    EXPECT_NE(std::find(types.begin(), types.end(), message), types.end()) << "no " << message;
}

/** Announces a peer's transaction to the filtered peer (its filter's lock, then the pool's, under
 *  its inventory lock); returns it. */
CTransactionRef AnnouncementRound(OrderNode& n)
{
    const CTransactionRef tx = PeerTransaction(n);
    n.Advance(600s);
    n.Round();
    Answered(n, "inv");
    return tx;
}

/** A block that takes pool transactions out: cs_main, then the pool's lock. */
void BlockConnection(OrderNode& n) { n.ConnectBlock({n.PoolTx(), n.PoolTx()}); }

/** The block's notifications, run on the notification thread (the peer manager's and the fee
 *  estimator's). */
void BlockNotifications(OrderNode& n)
{
    BlockConnection(n);
    n.Signals().SyncWithValidationInterfaceQueue();
}

/** The wallet's pool replay: the wallet lock, then cs_main and the pool's lock inside it. */
void WalletReplay(OrderNode& n) { n.Wallet().ReplayMempool(); }

/** What takes a wallet's lock and the node's: its calls into the chain and the notifications it
 *  hears. */
const std::vector<Path>& WalletPaths()
{
    static const std::vector<Path> paths{
        {"a resubmission of the wallet's transactions",
         [](OrderNode& n) { n.Wallet().ResubmitWalletTransactions(/*relay=*/true, /*force=*/true); }},
        {"a pool addition the wallet hears of",
         [](OrderNode& n) {
             PeerTransaction(n);
             n.Signals().SyncWithValidationInterfaceQueue();
         }},
        {"a block and its notifications to the wallet", BlockNotifications},
        {"the wallet's balance", [](OrderNode& n) { (void)wallet::TallyBalance(n.Wallet()); }},
        {"a rescan of the tip",
         [](OrderNode& n) {
             wallet::WalletRescanReserver reserver{n.Wallet()};
             ASSERT_TRUE(reserver.reserve());
             const CBlockIndex* tip = n.Node().Chain().Tip();
             EXPECT_EQ(n.Wallet()
                           .ScanForWalletTransactions(tip->GetBlockHash(), tip->nHeight, std::nullopt, reserver,
                                                      /*update=*/true, /*save_progress=*/false)
                           .status,
                       wallet::CWallet::ScanResult::SUCCESS);
         }},
    };
    return paths;
}

const std::vector<OrderRow>& Rows()
{
    static const std::vector<OrderRow> rows{
        {"cs_main → the memory pool's lock",
         "cs_main",
         "cs",
         {"a block connection", BlockConnection},
         {
             {"MempoolInfoToJSON", [](OrderNode& n) { (void)MempoolInfoToJSON(n.Pool(), std::nullopt); }},
             {"MempoolToJSON, verbose",
              [](OrderNode& n) { (void)MempoolToJSON(n.Node().Chainman(), n.Pool(), /*verbose=*/true, false); }},
             {"a pool acceptance", [](OrderNode& n) { n.PoolTx(); }},
             {"a peer's transaction", PeerTransaction},
             {"the fee estimator's update and the peer manager's block notifications", BlockNotifications},
             {"the fee estimator's answer",
              [](OrderNode& n) { (void)n.Estimator().estimateSmartFee(2, nullptr, true); }},
             {"the peer's announcement round", AnnouncementRound},
         }},
        {"a relay record's m_filter_mutex → the memory pool's lock",
         "m_filter_mutex",
         "cs",
         {"an announcement round", AnnouncementRound},
         {
             {"filteradd and filterload",
              [](OrderNode& n) {
                  n.Node().Deliver(n.Peer(), "filteradd", Payload(std::vector<unsigned char>(20, 0x5a)));
                  n.Node().Deliver(n.Peer(), "filterload", MatchAllFilter());
              }},
             {"a mempool request and its answer",
              [](OrderNode& n) {
                  n.PoolTx();
                  n.Node().Deliver(n.Peer(), "mempool");
                  n.Advance(600s);
                  n.Round();
                  Answered(n, "inv");
              }},
             {"a getdata for an announced transaction",
              [](OrderNode& n) {
                  const CTransactionRef tx = AnnouncementRound(n);
                  n.Node().Deliver(n.Peer(), "getdata",
                                   Payload(std::vector<CInv>{{INV_WTX, tx->GetWitnessId().ToUint256()}}));
                  Answered(n, "tx");
              }},
             {"the peer's statistics",
              [](OrderNode& n) {
                  CNodeStateStats stats;
                  (void)n.Node().Peerman().GetNodeStateStats(n.Peer().GetId(), stats);
              }},
             {"a block connection and its notifications", BlockNotifications},
             {"a peer's transaction", PeerTransaction},
         }},
        {"a relay record's m_inventory_mutex → the memory pool's lock",
         "m_inventory_mutex",
         "cs",
         {"an announcement round", AnnouncementRound},
         {
             {"a peer's transaction, queued for relay", PeerTransaction},
             {"a relay of a pool transaction",
              [](OrderNode& n) {
                  const CTransactionRef tx = n.PoolTx();
                  n.Node().Peerman().RelayTransaction(tx->GetHash().ToUint256(), tx->GetWitnessId().ToUint256());
              }},
             {"an inv from the peer",
              [](OrderNode& n) {
                  n.Node().Deliver(n.Peer(), "inv",
                                   Payload(std::vector<CInv>{{INV_WTX, n.NewTx()->GetWitnessId().ToUint256()}}));
              }},
             {"a block connection and its notifications", BlockNotifications},
         }},
        {"m_tx_download_mutex → the memory pool's lock",
         "m_tx_download_mutex",
         "cs",
         {"a peer's transaction", PeerTransaction},
         {
             {"a block connection and its notifications", BlockNotifications},
             {"the orphan list", [](OrderNode& n) { (void)n.Node().Peerman().GetOrphanTransactions(); }},
             {"the peer's announcement round", AnnouncementRound},
         }},
        {"the peer map's m_peer_mutex → a peer record's m_block_inv_mutex",
         "m_peer_mutex",
         "m_block_inv_mutex",
         {"a new tip queued for every peer's announcement", BlockNotifications},
         {
             {"the peer's send round, announcing the tip",
              [](OrderNode& n) {
                  n.Advance(1s);
                  n.Round();
                  (void)n.Sent();
              }},
             {"the peer's statistics",
              [](OrderNode& n) {
                  CNodeStateStats stats;
                  (void)n.Node().Peerman().GetNodeStateStats(n.Peer().GetId(), stats);
              }},
             {"a getblocks from the peer",
              [](OrderNode& n) {
                  const CBlockLocator locator{std::vector<uint256>{n.Node().Chain().Tip()->pprev->GetBlockHash()}};
                  std::vector<unsigned char> payload;
                  VectorWriter{payload, 0} << locator << uint256{};
                  n.Node().Deliver(n.Peer(), "getblocks", payload);
                  n.Round();
                  Answered(n, "inv");
              }},
         }},
        {"the connection manager's m_nodes_mutex → a node's m_send_mutex",
         "m_nodes_mutex",
         "m_send_mutex",
         {"the connection statistics",
          [](OrderNode& n) {
              std::vector<CNodeStats> stats;
              n.Node().Connman().GetNodeStats(stats);
          }},
         {
             {"the peer's send round", AnnouncementRound},
             {"the socket thread's pass",
              [](OrderNode& n) {
                  g_socket_thread.AssertRole(n.Node().Connman());
                  n.Node().Connman().SocketPassForTest();
              }},
             {"a disconnection by address",
              [](OrderNode& n) { (void)n.Node().Connman().DisconnectNode("11.9.0.1:18444"); }},
             {"the stale-tip check", [](OrderNode& n) { n.Node().Peerman().CheckForStaleTipAndEvictPeers(); }},
         }},
        {"a serial task queue's m_callbacks_mutex → its scheduler's newTaskMutex",
         "m_callbacks_mutex",
         "newTaskMutex",
         {"a finished callback handing the next queued one to the scheduler",
          [](OrderNode& n) {
              // The first callback holds the queue until the second is behind it.
              std::promise<void> second_queued;
              std::shared_future<void> queued = second_queued.get_future().share();
              n.Signals().CallFunctionInValidationInterfaceQueue([queued] { queued.wait(); });
              n.Signals().CallFunctionInValidationInterfaceQueue([] {});
              second_queued.set_value();
              n.Signals().SyncWithValidationInterfaceQueue();
          }},
         {
             {"a block's notifications, queued and run", BlockNotifications},
             {"the queue's count", [](OrderNode& n) { (void)n.Signals().PendingCallbackCount(); }},
             {"a flush from this thread", [](OrderNode& n) { n.Signals().SyncWithValidationInterfaceQueue(); }},
         }},
        {"cs_LastBlockFile → the block manager's m_writeback_mutex",
         "cs_LastBlockFile",
         "m_writeback_mutex",
         {"a flush of the block files",
          [](OrderNode& n) { n.Node().Chainman().ActiveChainstate().ForceFlushStateToDisk(); }},
         {
             {"a block written and connected", BlockConnection},
         }},
        {"cs_LastBlockFile → a block file keeper's m_kept_mutex",
         "cs_LastBlockFile",
         "m_kept_mutex",
         {"a flush of the block files",
          [](OrderNode& n) { n.Node().Chainman().ActiveChainstate().ForceFlushStateToDisk(); }},
         {
             {"a block written and connected", BlockConnection},
         }},
        {"an index's m_db_mutex → the block manager's m_faults_mutex",
         "m_db_mutex",
         "m_faults_mutex",
         {"a filter file's commit as the index's catch-up ends", [](OrderNode& n) { (void)n.FilterIndex(); }},
         {
             {"a block, its notifications and a flush that commits the index",
              [](OrderNode& n) {
                  BlockNotifications(n);
                  n.Node().Chainman().ActiveChainstate().ForceFlushStateToDisk();
                  n.Signals().SyncWithValidationInterfaceQueue();
              }},
         }},
        {"the wallet lock → cs_main",
         "m_wallet_mutex",
         "cs_main",
         {"the wallet's pool replay", WalletReplay},
         WalletPaths()},
        {"the wallet lock → the memory pool's lock",
         "m_wallet_mutex",
         "cs",
         {"the wallet's pool replay", WalletReplay},
         WalletPaths()},
    };
    return rows;
}

/** Runs `row` on `node`: its fixing path (which must have taken the pair in order), then each
 *  checked path; an inversion stops the process in the path that took it. */
void RunRow(OrderNode& node, const OrderRow& row, const std::vector<Path>& checked)
{
    SCOPED_TRACE(row.pair);
    row.fixes.run(node);
    EXPECT_TRUE(Seen(row.first, row.second))
        << "\"" << row.fixes.name << "\" did not take " << row.first << " and then " << row.second;
    for (const Path& path : checked) {
        SCOPED_TRACE(path.name);
        path.run(node);
    }
}

class LockOrderTable : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ChooseChainParams(ChainType::REGTEST);
        EnsureEccStarted();
    }
};

TEST_F(LockOrderTable, EveryPathTakesTheDocumentedOrderOnTheNodesOwnLocks)
{
    OrderNode node;
    for (const OrderRow& row : Rows()) RunRow(node, row, row.checked);
}

// The pool's lock before cs_main, as a pool-information helper would take it; the clang pass
// refuses this function without its exemption (test/lock_plants/pool_info_helper_order.cpp).
uint64_t PoolBytesInverted(const CTxMemPool& pool) NO_THREAD_SAFETY_ANALYSIS
{
    LOCK(pool.cs);
    LOCK(::cs_main);
    return pool.GetTotalTxSize();
}

TEST_F(LockOrderTable, AnInvertedPathStopsTheProcessNamingBothLocks)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Plant {
        const char* row;
        Path path;
        const char* report;
    };
    const Plant plants[]{
        {"cs_main → the memory pool's lock",
         {"the pool's bytes, cs_main inside the pool's lock", [](OrderNode& n) { (void)PoolBytesInverted(n.Pool()); }},
         "::cs_main \\(test/lock_order_table_tests\\.cpp:[0-9]+\\) is about to be waited for while pool\\.cs "},
        // Nothing tells clang that these two pairs are ordered: only the run-time check sees them.
        {"a relay record's m_filter_mutex → the memory pool's lock",
         {"the filter read inside the pool's lock",
          [](OrderNode& n) {
              LOCK(n.Pool().cs);
              LOCK(n.Relay().m_filter_mutex);
          }},
         "n\\.Relay\\(\\)\\.m_filter_mutex \\(test/lock_order_table_tests\\.cpp:[0-9]+\\) is about to be waited for "
         "while n\\.Pool\\(\\)\\.cs "},
        {"the wallet lock → cs_main",
         {"the wallet's records read under cs_main",
          [](OrderNode& n) {
              LOCK(::cs_main);
              LOCK(n.Wallet().m_wallet_mutex);
          }},
         "n\\.Wallet\\(\\)\\.m_wallet_mutex \\(test/lock_order_table_tests\\.cpp:[0-9]+\\) is about to be waited for "
         "while ::cs_main "},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.row);
        const auto row = std::find_if(Rows().begin(), Rows().end(),
                                      [&](const OrderRow& r) { return std::string{r.pair} == plant.row; });
        ASSERT_NE(row, Rows().end());
        EXPECT_DEATH(
            {
                OrderNode node;
                RunRow(node, *row, {plant.path});
            },
            std::string{"Lock-order inversion: "} + plant.report);
    }
}

} // namespace
