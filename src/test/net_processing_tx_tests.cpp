// Transaction relay through the peer manager, driven by hand on an in-process node whose chain
// has spendable coins and is out of the initial download: announcement schedules, the inventory
// rules, requests with "notfound" and expiry, orphans, one-parent-one-child packages, forced
// relay, refused peers, the reject filters, bloom filters, "mempool" and the fee filters. Cases
// that read log lines run in a child process.

#include <net_processing.h>
#include <net_processing_impl.h>

#include <kernel/chainparams_select.h>
#include <policy/feerate.h>
#include <test/util/chain_builder.h>
#include <test/util/child_log.h>
#include <test/util/ecc.h>
#include <test/util/node_fixture.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <util/logging.h>
#include <util/scheduler.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {
using namespace std::chrono_literals;
using test::Message;
using test::NodeFixture;
using test::NodeFixtureOptions;
using test::Payload;
using test::TxPayload;
using test::VersionFields;

constexpr CAmount COIN_VALUE{100'000};

PeerManagerImpl& Impl(NodeFixture& f) { return static_cast<PeerManagerImpl&>(f.Peerman()); }

/** Every inventory entry of the messages of `type`, in order. */
std::vector<CInv> Entries(const std::vector<Message>& msgs, const std::string& type)
{
    std::vector<CInv> all;
    for (const auto& [msg_type, payload] : msgs) {
        if (msg_type != type) continue;
        std::vector<CInv> inv;
        SpanReader{std::as_bytes(std::span{payload})} >> inv;
        all.insert(all.end(), inv.begin(), inv.end());
    }
    return all;
}

bool Has(const std::vector<CInv>& entries, uint32_t type, const uint256& hash)
{
    return std::find(entries.begin(), entries.end(), CInv{type, hash}) != entries.end();
}

/** A distinct made-up hash. */
uint256 HashN(uint32_t n)
{
    uint256 hash;
    std::memcpy(hash.data(), &n, sizeof(n));
    hash.data()[31] = 0x5a;
    return hash;
}

const uint256& TxidOf(const CTransactionRef& tx) { return tx->GetHash().ToUint256(); }
const uint256& WtxidOf(const CTransactionRef& tx) { return tx->GetWitnessId().ToUint256(); }

class TxRelayTest : public ::testing::Test
{
protected:
    static inline std::unique_ptr<test_chain::ChainBuilder> s_chain;
    static inline std::vector<CBlock> s_blocks;
    //! Confirmed key-hash coins of COIN_VALUE each.
    static inline std::vector<test_chain::WalletCoin> s_coins;

    static void SetUpTestSuite()
    {
        ChooseChainParams(ChainType::REGTEST);
        EnsureEccStarted();
        if (s_chain) return;
        s_chain = std::make_unique<test_chain::ChainBuilder>();
        test_chain::ChainBuilder& chain = *s_chain;
        for (int i = 0; i < 110; ++i) {
            s_blocks.push_back(chain.MakeBlock(chain.Tip(), {}));
            chain.Add(s_blocks.back());
        }
        test_chain::WalletCoin coinbase;
        for (const auto& coin : chain.Spendable()) {
            if (coin.coinbase && coin.height == 1) coinbase = coin;
        }
        const std::vector<CTxOut> outs(40, CTxOut{COIN_VALUE, Script()});
        const CTransactionRef split = chain.Spend({coinbase}, outs);
        s_blocks.push_back(chain.MakeBlock(chain.Tip(), {split}));
        chain.Add(s_blocks.back());
        for (uint32_t n = 0; n < outs.size(); ++n) {
            s_coins.push_back({COutPoint{split->GetHash(), n}, split->vout[n], 111, false,
                               test_chain::KeyKind::ECDSA_P2WPKH});
        }
    }

    void SetUp() override
    {
        ChooseChainParams(ChainType::REGTEST);
        EnsureEccStarted();
    }
    void TearDown() override { SetMockTime(0s); }

    static CScript Script() { return s_chain->ScriptFor(test_chain::KeyKind::ECDSA_P2WPKH); }
    /** Spends `inputs` into outputs of `values`. */
    static CTransactionRef Pay(const std::vector<test_chain::WalletCoin>& inputs, const std::vector<CAmount>& values,
                               uint32_t version = 2)
    {
        std::vector<CTxOut> outs;
        for (const CAmount value : values) outs.emplace_back(value, Script());
        return s_chain->Spend(inputs, outs, /*lock_time=*/0, /*sequence=*/0xfffffffe, version);
    }
    static test_chain::WalletCoin Output(const CTransactionRef& tx, uint32_t n = 0)
    {
        return {COutPoint{tx->GetHash(), n}, tx->vout[n], MEMPOOL_HEIGHT, false, test_chain::KeyKind::ECDSA_P2WPKH};
    }

    /** A node on the recorded chain with a relay minimum of 1 zelt per virtual byte, out of the
     *  initial download, with mock time just after its tip. */
    std::unique_ptr<NodeFixture> MakeNode(NodeFixtureOptions options = {}, bool leave_ibd = true)
    {
        options.peerman.deterministic_rng = true;
        if (!options.mempool) {
            kernel::MemPoolOptions pool;
            pool.min_relay_feerate = CFeeRate{1000};
            options.mempool = pool;
        }
        // Connecting, the genesis block included, checks the tip's age; ten days later the tip is
        // too old to end the initial download.
        m_time = std::chrono::seconds{int64_t{s_blocks.back().nTime} + (leave_ibd ? 60 : 10 * 24 * 3600)};
        SetMockTime(m_time);
        auto f = std::make_unique<NodeFixture>(std::move(options));
        for (const CBlock& block : s_blocks) {
            BlockValidationState state;
            EXPECT_TRUE(f->Chain().Connect(block, state)) << state.ToString();
        }
        EXPECT_EQ(f->Chainman().InInitialBlockDownload(), !leave_ibd);
        return f;
    }

    /** A peer past its handshake and its first send round (so it takes announcements). */
    CNode* Peer(NodeFixture& f, ConnectionType type, NetPermissionFlags permissions = NetPermissionFlags::NONE,
                bool wtxid_relay = true, uint64_t network_key = 0, const VersionFields& v = {})
    {
        const std::string addr = tinyformat::format("11.%d.0.1:18444", ++m_peers);
        CNode* node = f.AddPeer(type, addr, permissions, /*local_nonce=*/0, network_key);
        if (!node->IsInbound()) f.Round(*node);
        f.Deliver(*node, "version", test::VersionPayload(v));
        if (wtxid_relay) f.Deliver(*node, "wtxidrelay");
        f.Deliver(*node, "verack");
        f.Round(*node);
        f.Sent(*node);
        return node;
    }

    void Advance(std::chrono::seconds by)
    {
        m_time += by;
        SetMockTime(m_time);
    }

    static MempoolAcceptResult Submit(NodeFixture& f, const CTransactionRef& tx)
    {
        LOCK(::cs_main);
        return f.Chainman().SubmitToMempool(tx, /*test_only=*/false);
    }
    static bool InPool(NodeFixture& f, const CTransactionRef& tx)
    {
        return f.Chain().Mempool()->exists(GenTxid::Txid(TxidOf(tx)));
    }
    static std::set<uint256> Queued(NodeFixture& f, const CNode& node)
    {
        TxRelayState* relay = Impl(f).GetPeerRef(node.GetId())->GetTxRelay();
        LOCK(relay->m_inventory_mutex);
        return relay->m_inventory_to_send;
    }
    static std::chrono::microseconds NextInvTime(NodeFixture& f, const CNode& node)
    {
        TxRelayState* relay = Impl(f).GetPeerRef(node.GetId())->GetTxRelay();
        LOCK(relay->m_inventory_mutex);
        return relay->m_next_inv_time;
    }
    static int Score(NodeFixture& f, const CNode& node)
    {
        CNodeStateStats stats;
        f.Peerman().GetNodeStateStats(node.GetId(), stats);
        return stats.m_misbehavior_score;
    }
    static void ProcessTurn(NodeFixture& f, CNode& node)
    {
        g_message_thread.AssertRole(f.Peerman());
        std::atomic<bool> interrupt{false};
        f.Peerman().ProcessMessages(&node, interrupt);
    }

    std::chrono::seconds m_time{0};
    int m_peers{0};
    test::TempDir m_dir;
};

TEST_F(TxRelayTest, InboundPeersOfOneNetworkKeyShareOneSchedule)
{
    auto f = MakeNode();
    CNode* a = Peer(*f, ConnectionType::INBOUND, NetPermissionFlags::NONE, true, /*network_key=*/7);
    CNode* b = Peer(*f, ConnectionType::INBOUND, NetPermissionFlags::NONE, true, /*network_key=*/7);
    CNode* c = Peer(*f, ConnectionType::INBOUND, NetPermissionFlags::NONE, true, /*network_key=*/8);
    CNode* out1 = Peer(*f, ConnectionType::OUTBOUND_FULL_RELAY);
    CNode* out2 = Peer(*f, ConnectionType::OUTBOUND_FULL_RELAY);
    EXPECT_EQ(NextInvTime(*f, *a), NextInvTime(*f, *b));
    EXPECT_NE(NextInvTime(*f, *a), NextInvTime(*f, *c));
    // Outbound peers each draw their own.
    EXPECT_NE(NextInvTime(*f, *out1), NextInvTime(*f, *out2));
    // Later rounds keep them together.
    for (int round = 0; round < 5; ++round) {
        Advance(30s);
        f->Round(*a);
        f->Round(*b);
        EXPECT_EQ(NextInvTime(*f, *a), NextInvTime(*f, *b));
    }
}

TEST_F(TxRelayTest, RelayQueuesByHashKindAndAnnouncesParentsFirst)
{
    auto f = MakeNode();
    CNode* wtxid_peer = Peer(*f, ConnectionType::INBOUND);
    CNode* txid_peer = Peer(*f, ConnectionType::INBOUND, NetPermissionFlags::NONE, /*wtxid_relay=*/false);
    // Past its handshake, but no send round yet: nothing is queued for it.
    CNode* fresh = f->AddPeer(ConnectionType::INBOUND, "11.200.0.1:18444");
    f->Handshake(*fresh);

    const CTransactionRef parent = Pay({s_coins[0]}, {COIN_VALUE - 1000});
    const CTransactionRef child = Pay({Output(parent)}, {COIN_VALUE - 2000});
    ASSERT_EQ(Submit(*f, parent).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    ASSERT_EQ(Submit(*f, child).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    // Queued child first, on purpose.
    f->Peerman().RelayTransaction(TxidOf(child), WtxidOf(child));
    f->Peerman().RelayTransaction(TxidOf(parent), WtxidOf(parent));
    EXPECT_EQ(Queued(*f, *wtxid_peer), (std::set<uint256>{WtxidOf(parent), WtxidOf(child)}));
    EXPECT_EQ(Queued(*f, *txid_peer), (std::set<uint256>{TxidOf(parent), TxidOf(child)}));
    EXPECT_TRUE(Queued(*f, *fresh).empty());

    Advance(600s);
    f->Round(*wtxid_peer);
    f->Round(*txid_peer);
    EXPECT_EQ(Entries(f->Sent(*wtxid_peer), "inv"), (std::vector<CInv>{{INV_WTX, WtxidOf(parent)}, {INV_WTX, WtxidOf(child)}}));
    EXPECT_EQ(Entries(f->Sent(*txid_peer), "inv"), (std::vector<CInv>{{INV_TX, TxidOf(parent)}, {INV_TX, TxidOf(child)}}));
    EXPECT_TRUE(Queued(*f, *wtxid_peer).empty());

    // Announced once: queued again, it is not announced again.
    f->Peerman().RelayTransaction(TxidOf(child), WtxidOf(child));
    EXPECT_TRUE(Queued(*f, *wtxid_peer).empty());
    // A queued hash whose transaction left the pool is dropped without an announcement.
    const CTransactionRef gone = Pay({s_coins[1]}, {COIN_VALUE - 1000});
    f->Peerman().RelayTransaction(TxidOf(gone), WtxidOf(gone));
    Advance(600s);
    f->Round(*txid_peer);
    EXPECT_TRUE(Entries(f->Sent(*txid_peer), "inv").empty());
    EXPECT_TRUE(Queued(*f, *txid_peer).empty());
}

TEST_F(TxRelayTest, RoundCapGrowsWithTheQueue)
{
    auto f = MakeNode();
    CNode* peer = Peer(*f, ConnectionType::INBOUND);
    // 3,500 pool entries, entered directly: a round announces 70 plus 5 per full thousand.
    CTxMemPool& pool = *f->Chain().Mempool();
    std::vector<CTransactionRef> txs;
    {
        LOCK(pool.cs);
        for (uint32_t n = 0; n < 3500; ++n) {
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(HashN(n)), 0});
            mtx.vout.emplace_back(1000, Script());
            txs.push_back(MakeTransactionRef(std::move(mtx)));
            auto changes = CTxMemPool::StagedChanges::Create(pool);
            changes->StageNewEntry(txs.back(), 1000 + n, 1, 1, pool.GetSequence(), {}, false, 0, 4, LockPoints{});
            changes->Commit();
        }
    }
    for (const CTransactionRef& tx : txs) f->Peerman().RelayTransaction(TxidOf(tx), WtxidOf(tx));
    Advance(600s);
    f->Round(*peer);
    const std::vector<CInv> announced = Entries(f->Sent(*peer), "inv");
    EXPECT_EQ(announced.size(), 85u);
    EXPECT_EQ(Queued(*f, *peer).size(), 3500u - 85u);
    // The best fee rates first.
    EXPECT_EQ(announced.front(), (CInv{INV_WTX, WtxidOf(txs.back())}));
}

TEST_F(TxRelayTest, UnbroadcastTransactionsAreAnnouncedAgain)
{
    auto f = MakeNode();
    CNode* peer = Peer(*f, ConnectionType::INBOUND, NetPermissionFlags::NONE, /*wtxid_relay=*/false);
    CTxMemPool& pool = *f->Chain().Mempool();
    const CTransactionRef ours = Pay({s_coins[0]}, {COIN_VALUE - 1000});
    ASSERT_EQ(Submit(*f, ours).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    pool.AddUnbroadcastTx(TxidOf(ours));
    // One that left the pool meanwhile is forgotten instead.
    const uint256 gone = HashN(77);
    pool.AddUnbroadcastTx(gone);
    CScheduler scheduler;
    Impl(*f).ReattemptInitialBroadcast(scheduler);
    EXPECT_EQ(Queued(*f, *peer), (std::set<uint256>{TxidOf(ours)}));
    EXPECT_EQ(pool.GetUnbroadcastTxs(), (std::set<uint256>{TxidOf(ours)}));
}

TEST_F(TxRelayTest, UnbroadcastTransactionsGoToAPeerAtItsFirstRound)
{
    auto f = MakeNode();
    CTxMemPool& pool = *f->Chain().Mempool();
    // Both in the pool before any peer connects; only the first is still owed to the network.
    const CTransactionRef ours = Pay({s_coins[0]}, {COIN_VALUE - 1000});
    const CTransactionRef relayed = Pay({s_coins[1]}, {COIN_VALUE - 1000});
    ASSERT_EQ(Submit(*f, ours).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    ASSERT_EQ(Submit(*f, relayed).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    pool.AddUnbroadcastTx(TxidOf(ours));

    struct Case {
        const char* what;
        ConnectionType type;
        bool wtxid_relay;
        bool relay;
        std::vector<CInv> expected;
    };
    const Case cases[]{
        {"inbound wtxid peer", ConnectionType::INBOUND, true, true, {{INV_WTX, WtxidOf(ours)}}},
        {"outbound txid peer", ConnectionType::OUTBOUND_FULL_RELAY, false, true, {{INV_TX, TxidOf(ours)}}},
        {"peer that wants no transactions", ConnectionType::INBOUND, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CNode* node = f->AddPeer(c.type, tinyformat::format("11.%d.0.1:18444", ++m_peers));
        if (!node->IsInbound()) f->Round(*node);
        VersionFields v;
        v.relay = c.relay;
        f->Deliver(*node, "version", test::VersionPayload(v));
        if (c.wtxid_relay) f->Deliver(*node, "wtxidrelay");
        f->Deliver(*node, "verack");
        f->Round(*node);
        EXPECT_EQ(Entries(f->Sent(*node), "inv"), c.expected);
        // Announced once only: the next rounds leave it to the periodic retry.
        Advance(600s);
        f->Round(*node);
        EXPECT_TRUE(Entries(f->Sent(*node), "inv").empty());
    }
}

TEST_F(TxRelayTest, InventoryRulesForWtxidAndTxidPeers)
{
    auto f = MakeNode();
    CNode* wtxid_peer = Peer(*f, ConnectionType::OUTBOUND_FULL_RELAY);
    CNode* txid_peer = Peer(*f, ConnectionType::OUTBOUND_FULL_RELAY, NetPermissionFlags::NONE, false);
    const uint256 h1{HashN(1)}, h2{HashN(2)}, h3{HashN(3)}, h4{HashN(4)}, h5{HashN(5)}, h6{HashN(6)};
    f->Deliver(*wtxid_peer, "inv", Payload(std::vector<CInv>{{INV_TX, h1}, {INV_WTX, h2}, {INV_WITNESS_TX, h3}}));
    f->Deliver(*txid_peer, "inv", Payload(std::vector<CInv>{{INV_TX, h4}, {INV_WTX, h5}, {INV_WITNESS_TX, h6}}));
    // Txid announcements wait 2 s while a wtxid peer is connected.
    Advance(1s);
    f->Round(*wtxid_peer);
    EXPECT_EQ(Entries(f->Sent(*wtxid_peer), "getdata"), (std::vector<CInv>{{INV_WTX, h2}}));
    Advance(2s);
    f->Round(*wtxid_peer);
    f->Round(*txid_peer);
    // The witness type is a txid announcement; the peer offers witnesses, so it is asked so.
    EXPECT_EQ(Entries(f->Sent(*wtxid_peer), "getdata"), (std::vector<CInv>{{INV_WITNESS_TX, h3}}));
    EXPECT_EQ(Entries(f->Sent(*txid_peer), "getdata"), (std::vector<CInv>{{INV_WITNESS_TX, h4}, {INV_WITNESS_TX, h6}}));

    // In the initial download announcements are only remembered as known.
    auto g = MakeNode({}, /*leave_ibd=*/false);
    CNode* early = Peer(*g, ConnectionType::OUTBOUND_FULL_RELAY);
    g->Deliver(*early, "inv", Payload(std::vector<CInv>{{INV_WTX, h2}}));
    const CTransactionRef tx = Pay({s_coins[0]}, {COIN_VALUE - 1000});
    g->Deliver(*early, "tx", TxPayload(tx));
    Advance(10s);
    g->Round(*early);
    EXPECT_TRUE(Entries(g->Sent(*early), "getdata").empty());
    EXPECT_FALSE(InPool(*g, tx));
    EXPECT_FALSE(early->m_disconnect);
    TxRelayState* relay = Impl(*g).GetPeerRef(early->GetId())->GetTxRelay();
    LOCK(relay->m_inventory_mutex);
    EXPECT_TRUE(relay->m_known_inventory.contains(std::span<const unsigned char>{h2.data(), h2.size()}));
}

TEST_F(TxRelayTest, AnnouncedBlocksAskForHeadersOncePerHashBeforeSync)
{
    const auto outcome = test::RunInChild(m_dir.path(), [this] {
        test::ChildChecks check;
        auto f = MakeNode();
        // Peers that serve no blocks: no header sync ever starts with them, so only their
        // announcements can ask them for headers.
        test::VersionFields no_blocks;
        no_blocks.services = NODE_WITNESS | NODE_BLAKE2B;
        CNode* a = Peer(*f, ConnectionType::INBOUND, NetPermissionFlags::NONE, true, 0, no_blocks);
        CNode* b = Peer(*f, ConnectionType::INBOUND, NetPermissionFlags::NONE, true, 0, no_blocks);
        CNode* c = Peer(*f, ConnectionType::INBOUND, NetPermissionFlags::NONE, true, 0, no_blocks);
        const auto getheaders = [&](CNode& node, const std::vector<CInv>& inv) {
            f->Deliver(node, "inv", Payload(inv));
            size_t n{0};
            for (const auto& [type, payload] : f->Sent(node)) n += type == "getheaders";
            return n;
        };
        // Of several unknown blocks, the last one asks for headers.
        check(getheaders(*a, {{INV_BLOCK, HashN(100)}, {INV_BLOCK, HashN(101)}}) == 1, "first announcement");
        // Before the sync with a peer starts, once per peer and once per hash.
        check(getheaders(*a, {{INV_BLOCK, HashN(102)}}) == 0, "second announcement by the same peer");
        check(getheaders(*b, {{INV_BLOCK, HashN(101)}}) == 0, "the same hash from another peer");
        check(getheaders(*c, {{INV_BLOCK, HashN(103)}}) == 1, "another hash from another peer");
        // A known block asks for nothing and becomes the peer's best known block.
        const uint256 tip = f->Chain().Tip()->GetBlockHash();
        check(getheaders(*b, {{INV_BLOCK, tip}}) == 0, "known block");
        LOCK(::cs_main);
        check(Impl(*f).State(b->GetId())->m_best_known_block == f->Chain().Tip(), "best known block");
        return check.ok;
    });
    ASSERT_TRUE(outcome.success) << outcome.log;
    EXPECT_TRUE(test::Contains(outcome.log, "getheaders (111) " + HashN(101).ToString() + " to peer=")) << outcome.log;
    EXPECT_FALSE(test::Contains(outcome.log, "getheaders (111) " + HashN(100).ToString())) << outcome.log;
    EXPECT_TRUE(test::Contains(outcome.log, "got inv: block " + HashN(100).ToString() + "  new peer=")) << outcome.log;
}

TEST_F(TxRelayTest, NotFoundAndExpiryMoveTheRequestOn)
{
    auto f = MakeNode();
    CNode* peers[]{Peer(*f, ConnectionType::INBOUND), Peer(*f, ConnectionType::INBOUND),
                   Peer(*f, ConnectionType::INBOUND)};
    const uint256 hash{HashN(42)};
    for (CNode* peer : peers) f->Deliver(*peer, "inv", Payload(std::vector<CInv>{{INV_WTX, hash}}));
    const auto asked = [&] {
        std::vector<CNode*> result;
        for (CNode* peer : peers) {
            f->Round(*peer);
            if (Has(Entries(f->Sent(*peer), "getdata"), INV_WTX, hash)) result.push_back(peer);
        }
        return result;
    };
    Advance(2s);
    std::vector<CNode*> first = asked();
    ASSERT_EQ(first.size(), 1u);
    f->Deliver(*first[0], "notfound", Payload(std::vector<CInv>{{INV_WTX, hash}}));
    std::vector<CNode*> second = asked();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    // Unanswered, the request expires after 60 s and the third announcer is asked.
    Advance(59s);
    EXPECT_TRUE(asked().empty());
    Advance(1s);
    std::vector<CNode*> third = asked();
    ASSERT_EQ(third.size(), 1u);
    EXPECT_NE(third[0], first[0]);
    EXPECT_NE(third[0], second[0]);
    // A "notfound" is never held against a peer, nor one too long to be looked at.
    f->Deliver(*third[0], "notfound", Payload(std::vector<CInv>(5017, CInv{INV_WTX, hash})));
    EXPECT_EQ(Score(*f, *third[0]), 0);
    EXPECT_FALSE(third[0]->m_disconnect);
}

TEST_F(TxRelayTest, ManyRequestsSplitIntoGetdataOfAThousand)
{
    auto f = MakeNode();
    CNode* peer = Peer(*f, ConnectionType::OUTBOUND_FULL_RELAY, NetPermissionFlags::RELAY);
    std::vector<CInv> inv;
    for (uint32_t i = 1; i <= 2500; ++i) inv.emplace_back(INV_WTX, HashN(i));
    f->Deliver(*peer, "inv", Payload(inv));
    Advance(1s);
    f->Round(*peer);
    std::vector<size_t> sizes;
    for (const auto& [type, payload] : f->Sent(*peer)) {
        if (type == "getdata") sizes.push_back(Entries({{type, payload}}, "getdata").size());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
}

TEST_F(TxRelayTest, RefusedPeersAreDisconnectedNotPunished)
{
    auto f = MakeNode();
    const CTransactionRef tx = Pay({s_coins[0]}, {COIN_VALUE - 1000});
    // A transaction from a block-relay-only peer.
    CNode* blocks_only = Peer(*f, ConnectionType::BLOCK_RELAY_ONLY);
    f->Deliver(*blocks_only, "tx", TxPayload(tx));
    EXPECT_TRUE(blocks_only->m_disconnect);
    EXPECT_EQ(Score(*f, *blocks_only), 0);
    EXPECT_FALSE(InPool(*f, tx));
    // A transaction entry stops the "inv": the unknown block after it is not looked at.
    CNode* other = Peer(*f, ConnectionType::BLOCK_RELAY_ONLY);
    f->Deliver(*other, "inv", Payload(std::vector<CInv>{{INV_WTX, HashN(1)}, {INV_BLOCK, HashN(2)}}));
    EXPECT_TRUE(other->m_disconnect);
    EXPECT_TRUE(Entries(f->Sent(*other), "getheaders").empty());
    EXPECT_TRUE(f->Sent(*other).empty());
    // Blocks only: an inbound peer without the relay permission is refused, one with it is not.
    NodeFixtureOptions options;
    options.peerman.ignore_incoming_txs = true;
    auto g = MakeNode(options);
    CNode* plain = Peer(*g, ConnectionType::INBOUND);
    CNode* relay = Peer(*g, ConnectionType::INBOUND, NetPermissionFlags::RELAY);
    g->Deliver(*plain, "inv", Payload(std::vector<CInv>{{INV_WTX, HashN(1)}}));
    g->Deliver(*relay, "inv", Payload(std::vector<CInv>{{INV_WTX, HashN(1)}}));
    EXPECT_TRUE(plain->m_disconnect);
    EXPECT_FALSE(relay->m_disconnect);
}

TEST_F(TxRelayTest, OrphanResolvedThroughAnotherPeer)
{
    auto f = MakeNode();
    CNode* a = Peer(*f, ConnectionType::INBOUND);
    CNode* b = Peer(*f, ConnectionType::INBOUND);
    const CTransactionRef parent = Pay({s_coins[0]}, {COIN_VALUE - 1000});
    const CTransactionRef child = Pay({Output(parent)}, {COIN_VALUE - 2000});

    f->Deliver(*a, "tx", TxPayload(child));
    EXPECT_FALSE(InPool(*f, child));
    const std::vector<TxOrphanage::OrphanInfo> orphans = f->Peerman().GetOrphanTransactions();
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(orphans[0].m_tx->GetWitnessId(), child->GetWitnessId());
    EXPECT_EQ(orphans[0].m_announcers, (std::set<NodeId>{a->GetId()}));
    // The missing parent is asked for by txid, from the sender of the orphan.
    Advance(4s);
    f->Round(*a);
    EXPECT_TRUE(Has(Entries(f->Sent(*a), "getdata"), INV_WITNESS_TX, TxidOf(parent)));

    // B announces the orphan too and so becomes a source of its parent; A does not have it.
    f->Deliver(*b, "inv", Payload(std::vector<CInv>{{INV_WTX, WtxidOf(child)}}));
    f->Deliver(*a, "notfound", Payload(std::vector<CInv>{{INV_WITNESS_TX, TxidOf(parent)}}));
    Advance(4s);
    f->Round(*b);
    EXPECT_TRUE(Has(Entries(f->Sent(*b), "getdata"), INV_WITNESS_TX, TxidOf(parent)));

    f->Deliver(*b, "tx", TxPayload(parent));
    EXPECT_TRUE(InPool(*f, parent));
    // The orphan is retried in one of its announcers' turns, before any new message.
    ProcessTurn(*f, *a);
    ProcessTurn(*f, *b);
    EXPECT_TRUE(InPool(*f, child));
    EXPECT_TRUE(f->Peerman().GetOrphanTransactions().empty());
    EXPECT_EQ(Score(*f, *a), 0);
}

TEST_F(TxRelayTest, LowFeeParentAcceptedWithItsChildSentFirst)
{
    // Version-3 transactions below the relay minimum may enter with a child paying for them.
    NodeFixtureOptions options;
    options.mempool = kernel::MemPoolOptions{};
    options.mempool->min_relay_feerate = CFeeRate{1000};
    options.mempool->truc_policy = TRUCPolicy::ENFORCE;
    auto f = MakeNode(options);
    CNode* sender = Peer(*f, ConnectionType::OUTBOUND_FULL_RELAY);
    CNode* watcher = Peer(*f, ConnectionType::INBOUND);
    // Below the relay minimum alone, well above it together.
    const CTransactionRef parent = Pay({s_coins[0]}, {COIN_VALUE - 20}, /*version=*/3);
    const CTransactionRef child = Pay({Output(parent)}, {COIN_VALUE - 20 - 5000}, /*version=*/3);
    const MempoolAcceptResult alone = Submit(*f, parent);
    ASSERT_EQ(alone.m_state.GetResult(), TxValidationResult::TX_FEE_RETRYABLE) << alone.m_state.ToString();

    f->Deliver(*sender, "tx", TxPayload(child));
    EXPECT_EQ(f->Peerman().GetOrphanTransactions().size(), 1u);
    f->Deliver(*sender, "tx", TxPayload(parent));
    EXPECT_TRUE(InPool(*f, parent));
    EXPECT_TRUE(InPool(*f, child));
    EXPECT_TRUE(f->Peerman().GetOrphanTransactions().empty());
    // Both are relayed, the parent announced first.
    Advance(600s);
    f->Round(*watcher);
    EXPECT_EQ(Entries(f->Sent(*watcher), "inv"), (std::vector<CInv>{{INV_WTX, WtxidOf(parent)}, {INV_WTX, WtxidOf(child)}}));
}

TEST_F(TxRelayTest, ForceRelayPeerRequeuesAKnownTransaction)
{
    auto f = MakeNode();
    CNode* watcher = Peer(*f, ConnectionType::INBOUND);
    CNode* plain = Peer(*f, ConnectionType::INBOUND);
    CNode* forcer = Peer(*f, ConnectionType::INBOUND, NetPermissionFlags::FORCE_RELAY);
    const CTransactionRef tx = Pay({s_coins[0]}, {COIN_VALUE - 1000});
    ASSERT_EQ(Submit(*f, tx).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    // Already in the pool: a plain peer's copy changes nothing.
    f->Deliver(*plain, "tx", TxPayload(tx));
    EXPECT_TRUE(Queued(*f, *watcher).empty());
    f->Deliver(*forcer, "tx", TxPayload(tx));
    EXPECT_EQ(Queued(*f, *watcher), (std::set<uint256>{WtxidOf(tx)}));
    // The sender itself is known to have it.
    EXPECT_TRUE(Queued(*f, *forcer).empty());
    // A transaction not in the pool is not relayed on its word.
    const CTransactionRef invalid = Pay({s_coins[1]}, {COIN_VALUE + 1});
    f->Deliver(*forcer, "tx", TxPayload(invalid));
    f->Deliver(*forcer, "tx", TxPayload(invalid));
    EXPECT_EQ(Queued(*f, *watcher), (std::set<uint256>{WtxidOf(tx)}));
}

TEST_F(TxRelayTest, InvalidTransactionsAreNotPunishedButNotValidatedAgain)
{
    auto f = MakeNode();
    CNode* a = Peer(*f, ConnectionType::INBOUND);
    CNode* b = Peer(*f, ConnectionType::OUTBOUND_FULL_RELAY);
    const auto kept_for_compact_blocks = [&] {
        g_message_thread.AssertRole(f->Peerman());
        return Impl(*f).ExtraTxnCount();
    };
    // Pays out more than it spends: invalid under any tip.
    const CTransactionRef invalid = Pay({s_coins[0]}, {COIN_VALUE + 1});
    f->Deliver(*a, "tx", TxPayload(invalid));
    EXPECT_EQ(kept_for_compact_blocks(), 1u);
    // Each validation of a first-time failure keeps the transaction once more: the second copy
    // is not validated.
    f->Deliver(*a, "tx", TxPayload(invalid));
    EXPECT_EQ(kept_for_compact_blocks(), 1u);
    EXPECT_FALSE(a->m_disconnect);
    EXPECT_EQ(Score(*f, *a), 0);
    f->Round(*a);
    EXPECT_FALSE(a->m_disconnect);
    // Announced by another peer, it is not fetched again.
    f->Deliver(*b, "inv", Payload(std::vector<CInv>{{INV_WTX, WtxidOf(invalid)}}));
    Advance(10s);
    f->Round(*b);
    EXPECT_TRUE(Entries(f->Sent(*b), "getdata").empty());
}

TEST_F(TxRelayTest, MisbehaviourReasons)
{
    const auto outcome = test::RunInChild(m_dir.path(), [this] {
        test::ChildChecks check;
        auto f = MakeNode();
        CNode* bloom = Peer(*f, ConnectionType::INBOUND, NetPermissionFlags::BLOOM_FILTER);
        // At the limit: processed.
        const std::vector<CInv> full(50'000, CInv{INV_WTX, HashN(9)});
        f->Deliver(*bloom, "inv", Payload(full));
        check(Score(*f, *bloom) == 0, "50,000 entries accepted");
        std::vector<CInv> over = full;
        over.emplace_back(INV_WTX, HashN(10));
        f->Deliver(*bloom, "inv", Payload(over));
        check(Score(*f, *bloom) == 100, "50,001 entries punished");
        f->Round(*bloom);

        const auto filter = [](size_t bytes, uint32_t funcs) {
            std::vector<unsigned char> out;
            VectorWriter{out, 0} << std::vector<unsigned char>(bytes, 0xff) << funcs << uint32_t{0} << uint8_t{0};
            return out;
        };
        struct Case {
            const char* name;
            std::vector<std::pair<std::string, std::vector<unsigned char>>> msgs;
            bool punished;
        };
        const Case cases[]{
            {"largest filter", {{"filterload", filter(36'000, 50)}}, false},
            {"filter too long", {{"filterload", filter(36'001, 50)}}, true},
            {"too many hash functions", {{"filterload", filter(100, 51)}}, true},
            {"largest element", {{"filterload", filter(100, 5)}, {"filteradd", Payload(std::vector<unsigned char>(520))}}, false},
            {"element too long", {{"filterload", filter(100, 5)}, {"filteradd", Payload(std::vector<unsigned char>(521))}}, true},
            {"element without a filter", {{"filteradd", Payload(std::vector<unsigned char>(10))}}, true},
            {"clear without a filter", {{"filterclear", {}}}, false},
        };
        for (const Case& c : cases) {
            CNode* peer = Peer(*f, ConnectionType::INBOUND, NetPermissionFlags::BLOOM_FILTER);
            for (const auto& [type, payload] : c.msgs) f->Deliver(*peer, type, payload);
            check((Score(*f, *peer) == 100) == c.punished, c.name);
        }
        return check.ok;
    });
    ASSERT_TRUE(outcome.success) << outcome.log;
    for (const char* line : {"inv message size = 50001", "too-large bloom filter", "bad filteradd message"}) {
        EXPECT_TRUE(test::Contains(outcome.log, std::string{": "} + line)) << line << "\n" << outcome.log;
    }
    EXPECT_FALSE(test::Contains(outcome.log, "inv message size = 50000")) << outcome.log;
}

TEST_F(TxRelayTest, FilterMessagesNeedBloomServicesAndMempoolAnswersTheWholePool)
{
    auto f = MakeNode();
    CNode* plain = Peer(*f, ConnectionType::INBOUND);
    f->Deliver(*plain, "filterclear");
    EXPECT_TRUE(plain->m_disconnect);
    EXPECT_EQ(Score(*f, *plain), 0);
    CNode* plain_mempool = Peer(*f, ConnectionType::INBOUND);
    f->Deliver(*plain_mempool, "mempool");
    EXPECT_TRUE(plain_mempool->m_disconnect);
    CNode* noban = Peer(*f, ConnectionType::INBOUND, NetPermissionFlags::NO_BAN);
    f->Deliver(*noban, "mempool");
    EXPECT_FALSE(noban->m_disconnect);

    // Fee filter values: the money range only.
    CNode* peer = Peer(*f, ConnectionType::INBOUND, NetPermissionFlags::MEMPOOL);
    const auto fee_filter = [&] {
        CNodeStateStats stats;
        f->Peerman().GetNodeStateStats(peer->GetId(), stats);
        return stats.m_fee_filter_received;
    };
    for (const CAmount value : {CAmount{-1}, MAX_MONEY + 1}) {
        f->Deliver(*peer, "feefilter", Payload(value));
        EXPECT_EQ(fee_filter(), 0);
    }
    f->Deliver(*peer, "feefilter", Payload(MAX_MONEY));
    EXPECT_EQ(fee_filter(), MAX_MONEY);

    // "mempool" announces what passes the peer's fee filter, known to it or not.
    const CTransactionRef cheap = Pay({s_coins[0]}, {COIN_VALUE - 1000});
    const CTransactionRef dear = Pay({s_coins[1]}, {COIN_VALUE - 50'000});
    ASSERT_EQ(Submit(*f, cheap).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    ASSERT_EQ(Submit(*f, dear).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    f->Deliver(*peer, "feefilter", Payload(CAmount{20'000}));
    f->Deliver(*peer, "inv", Payload(std::vector<CInv>{{INV_WTX, WtxidOf(dear)}}));
    f->Deliver(*peer, "mempool");
    Advance(600s);
    f->Round(*peer);
    EXPECT_EQ(Entries(f->Sent(*peer), "inv"), (std::vector<CInv>{{INV_WTX, WtxidOf(dear)}}));
}

TEST_F(TxRelayTest, FeeFiltersSentByKindOfPeer)
{
    const auto sent_filter = [](const std::vector<Message>& msgs) -> std::optional<CAmount> {
        for (const auto& [type, payload] : msgs) {
            if (type != "feefilter") continue;
            CAmount value;
            SpanReader{std::as_bytes(std::span{payload})} >> value;
            return value;
        }
        return std::nullopt;
    };
    const auto first_round = [&](NodeFixture& f, ConnectionType type, NetPermissionFlags permissions,
                                 int32_t version) {
        const std::string addr = tinyformat::format("11.%d.0.1:18444", ++m_peers);
        CNode* node = f.AddPeer(type, addr, permissions);
        if (!node->IsInbound()) f.Round(*node);
        VersionFields v;
        v.version = version;
        f.Deliver(*node, "version", test::VersionPayload(v));
        f.Deliver(*node, "verack");
        f.Sent(*node);
        f.Round(*node);
        return sent_filter(f.Sent(*node));
    };
    auto f = MakeNode();
    // The pool's floor, the relay minimum.
    EXPECT_EQ(first_round(*f, ConnectionType::INBOUND, NetPermissionFlags::NONE, 70016), CAmount{1000});
    EXPECT_EQ(first_round(*f, ConnectionType::INBOUND, NetPermissionFlags::NONE, 70013), CAmount{1000});
    EXPECT_FALSE(first_round(*f, ConnectionType::INBOUND, NetPermissionFlags::NONE, 70012));
    EXPECT_FALSE(first_round(*f, ConnectionType::INBOUND, NetPermissionFlags::FORCE_RELAY, 70016));
    EXPECT_FALSE(first_round(*f, ConnectionType::BLOCK_RELAY_ONLY, NetPermissionFlags::NONE, 70016));
    NodeFixtureOptions blocks_only;
    blocks_only.peerman.ignore_incoming_txs = true;
    auto g = MakeNode(blocks_only);
    EXPECT_FALSE(first_round(*g, ConnectionType::INBOUND, NetPermissionFlags::NONE, 70016));
    // A large rise of the pool's minimum reaches a peer within 5 minutes, though the regular
    // interval is 10 minutes on average.
    {
        const std::string addr = tinyformat::format("11.%d.0.1:18444", ++m_peers);
        CNode* node = f->AddPeer(ConnectionType::INBOUND, addr);
        f->Handshake(*node);
        f->Round(*node);
        ASSERT_EQ(sent_filter(f->Sent(*node)), CAmount{1000});
        CTxMemPool& pool = *f->Chain().Mempool();
        WITH_LOCK(pool.cs, pool.RaiseRollingMinimumFee(CFeeRate{200'000}));
        f->Round(*node);
        Advance(301s);
        f->Round(*node);
        const std::optional<CAmount> raised = sent_filter(f->Sent(*node));
        ASSERT_TRUE(raised);
        EXPECT_GT(*raised, CAmount{100'000});
    }
    // In the initial download: no announcements at all, the largest value.
    auto h = MakeNode({}, /*leave_ibd=*/false);
    const std::optional<CAmount> during_ibd = first_round(*h, ConnectionType::INBOUND, NetPermissionFlags::NONE, 70016);
    ASSERT_TRUE(during_ibd);
    EXPECT_GT(*during_ibd, CAmount{9'000'000});
}

} // namespace
