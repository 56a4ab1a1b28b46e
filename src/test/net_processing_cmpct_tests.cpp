// Compact blocks between peers: a compact block rebuilt from the pool with or without asking for
// the rest, colliding short ids and bad prefilled positions, the transaction-count bound, answers
// to "getblocktxn" from memory, from disk and as whole blocks, a block that no longer reads,
// the push of new blocks to high-bandwidth peers, their choice, and the extra-transaction ring.
// Connections without sockets are driven by hand on a node whose chain is the regtest genesis
// block, with blocks mined by the synthetic chain builder on the same genesis.

#include <net_processing.h>
#include <net_processing_impl.h>

#include <consensus/weight_limit.h>
#include <kernel/chainparams_select.h>
#include <test/util/chain_builder.h>
#include <test/util/child_log.h>
#include <test/util/ecc.h>
#include <test/util/node_fixture.h>
#include <test/util/pool_fixture.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <util/logging.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

namespace {
using namespace std::chrono_literals;
using test::Message;
using test::NodeFixture;
using test::PayloadsOf;
using test::VersionFields;
using test_chain::ChainBuilder;

PeerManagerImpl& Impl(NodeFixture& f) { return static_cast<PeerManagerImpl&>(f.Peerman()); }

template <typename T>
std::vector<unsigned char> SerializedBytes(const T& obj)
{
    std::vector<unsigned char> out;
    VectorWriter{out, 0} << obj;
    return out;
}

template <typename T>
T Read(const std::vector<unsigned char>& bytes)
{
    T obj;
    SpanReader{std::as_bytes(std::span{bytes})} >> obj;
    return obj;
}

/** A transaction spending a coin the node has never seen: enough for the pool and a block
 *  header, which is all compact blocks look at before validation. */
CTransactionRef LooseTx(uint32_t n)
{
    uint256 prev;
    prev.begin()[0] = 0x5a;
    prev.begin()[1] = static_cast<unsigned char>(n);
    prev.begin()[2] = static_cast<unsigned char>(n >> 8);
    return PoolFixture::Tx({COutPoint{Txid::FromUint256(prev), n}});
}

void AddToPool(CTxMemPool& pool, const CTransactionRef& tx)
{
    LOCK(pool.cs);
    auto changes = CTxMemPool::StagedChanges::Create(pool);
    changes->StageNewEntry(tx, /*fee=*/1000, /*time=*/1, /*entry_height=*/1, pool.GetSequence(), {}, false, 0,
                           /*sigops_cost=*/0, LockPoints{});
    changes->Commit();
}

bool Discouraged(PeerManagerImpl& impl, NodeId id)
{
    const PeerRef peer = impl.GetPeerRef(id);
    LOCK(peer->m_misbehavior_mutex);
    return peer->m_should_discourage;
}

class CmpctTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ChooseChainParams(ChainType::REGTEST);
        EnsureEccStarted();
        m_builder = std::make_unique<ChainBuilder>();
        // Mock time a minute after the next block, so that our tip counts as recent.
        SetMockTime(std::chrono::seconds{m_builder->Tip()->nTime + 720 + 60});
        NewNode();
        ASSERT_EQ(WITH_LOCK(cs_main, return m_node->Chainman().ActiveChain().Tip()->GetBlockHash()),
                  m_builder->Tip()->GetBlockHash());
    }
    /** A fresh node. Its genesis entry is marked valid the way start-up leaves it, so that the
     *  block-index check of header and block acceptance holds. */
    void NewNode()
    {
        m_node = std::make_unique<NodeFixture>();
        LOCK(cs_main);
        CBlockIndex* genesis = m_node->Chainman().ActiveChain().Genesis();
        genesis->RaiseValidity(BLOCK_VALID_SCRIPTS);
        m_node->Chainman().ActiveChainstate().setBlockIndexCandidates.insert(genesis);
    }
    void TearDown() override
    {
        m_node.reset();
        SetMockTime(0s);
    }

    CTxMemPool& Pool() { return *m_node->Chainman().ActiveChainstate().m_mempool; }
    PeerManagerImpl& Peerman() { return Impl(*m_node); }

    /** A handshaken peer; its queue emptied. */
    CNode* Peer(ConnectionType type = ConnectionType::OUTBOUND_FULL_RELAY, const std::string& addr = "11.1.0.1:18444",
                int32_t version = 70016)
    {
        CNode* node = m_node->AddPeer(type, addr);
        m_node->Handshake(*node, VersionFields{.version = version});
        m_node->Sent(*node);
        return node;
    }

    /** A block on our tip with a coinbase and `txs`, mined. */
    CBlock NextBlock(const std::vector<CTransactionRef>& txs) { return m_builder->MakeBlock(m_builder->Tip(), txs); }

    bool InFlight(const uint256& hash) { return WITH_LOCK(cs_main, return Peerman().IsBlockRequested(hash)); }

    std::unique_ptr<ChainBuilder> m_builder;
    std::unique_ptr<NodeFixture> m_node;
    test::TempDir m_dir;
};

TEST_F(CmpctTest, PoolCompletesTheBlockOrExactlyTheMissingOnesAreRequested)
{
    std::vector<CTransactionRef> txs;
    for (uint32_t i = 0; i < 6; ++i) txs.push_back(LooseTx(i));
    const CBlock block = NextBlock(txs);
    const uint256 hash = GetBlockIdentity(block);
    const CBlockHeaderAndShortTxIDs cmpct{block, 7};

    struct Case {
        std::string name;
        std::vector<size_t> in_pool; // block positions
        std::vector<uint32_t> requested;
    };
    const Case cases[]{
        {"every transaction in the pool", {1, 2, 3, 4, 5, 6}, {}},
        {"two missing", {1, 3, 4, 6}, {2, 5}},
    };
    for (const Case& c : cases) {
        NewNode();
        for (const size_t i : c.in_pool) AddToPool(Pool(), block.vtx[i]);
        CNode* node = Peer();
        m_node->Deliver(*node, "cmpctblock", SerializedBytes(cmpct));
        const std::vector<Message> sent = m_node->Sent(*node);
        const auto requests = PayloadsOf(sent, "getblocktxn");
        EXPECT_TRUE(PayloadsOf(sent, "getdata").empty()) << c.name;
        if (c.requested.empty()) {
            // Rebuilt and handed to validation at once: nothing is left in flight.
            EXPECT_TRUE(requests.empty()) << c.name;
            EXPECT_FALSE(InFlight(hash)) << c.name;
            continue;
        }
        ASSERT_EQ(requests.size(), 1u) << c.name;
        const auto req = Read<BlockTxnRequest>(requests[0]);
        EXPECT_EQ(req.m_block_hash, hash);
        EXPECT_EQ(req.m_indexes, c.requested) << c.name;
        EXPECT_TRUE(InFlight(hash));

        // The answer completes it; a second answer is one we no longer expect, not misbehaviour.
        BlockTransactions answer{req};
        for (size_t i = 0; i < req.m_indexes.size(); ++i) answer.m_txs[i] = block.vtx[req.m_indexes[i]];
        m_node->Deliver(*node, "blocktxn", SerializedBytes(answer));
        EXPECT_FALSE(InFlight(hash));
        m_node->Deliver(*node, "blocktxn", SerializedBytes(answer));
        EXPECT_FALSE(Discouraged(Peerman(), node->GetId()));
    }
}

TEST_F(CmpctTest, CollidingShortIdsFetchTheFullBlock)
{
    const CBlock block = NextBlock({LooseTx(1), LooseTx(2)});
    const uint256 hash = GetBlockIdentity(block);
    // What a sender whose two transactions share a 48-bit id sends (the codec tests show such a
    // pair): two equal ids.
    CBlockHeaderAndShortTxIDs cmpct{block, 7};
    cmpct.m_short_ids[1] = cmpct.m_short_ids[0];
    AddToPool(Pool(), block.vtx[1]);
    CNode* node = Peer();
    m_node->Deliver(*node, "cmpctblock", SerializedBytes(cmpct));
    const std::vector<Message> sent = m_node->Sent(*node);
    EXPECT_TRUE(PayloadsOf(sent, "getblocktxn").empty());
    const auto getdata = PayloadsOf(sent, "getdata");
    ASSERT_EQ(getdata.size(), 1u);
    const auto invs = Read<std::vector<CInv>>(getdata[0]);
    ASSERT_EQ(invs.size(), 1u);
    EXPECT_EQ(invs[0], (CInv{INV_BLOCK | INV_WITNESS_FLAG, hash}));
    // The request stays for the full block, and a repeat of the compact block changes nothing.
    EXPECT_TRUE(InFlight(hash));
    m_node->Deliver(*node, "cmpctblock", SerializedBytes(cmpct));
    EXPECT_TRUE(m_node->Sent(*node).empty());
    EXPECT_FALSE(Discouraged(Peerman(), node->GetId()));
}

TEST_F(CmpctTest, InconsistentCompactBlocksAreMisbehaviour)
{
    const CBlock block = NextBlock({LooseTx(1), LooseTx(2)});
    const uint64_t max_txs = BlockWeightLimits{CurrentBlockWeightLimit()}.max_compact_block_transactions;
    struct Case {
        std::string name;
        std::function<void(CBlockHeaderAndShortTxIDs&)> change;
    };
    const Case cases[]{
        {"prefilled position past the block", [](auto& c) { c.m_prefilled[0].m_index = 3; }},
        {"more transactions than the weight limit / 40", [&](auto& c) { c.m_short_ids.resize(max_txs); }},
    };
    for (const Case& c : cases) {
        CBlockHeaderAndShortTxIDs cmpct{block, 7};
        c.change(cmpct);
        CNode* node = Peer();
        m_node->Deliver(*node, "cmpctblock", SerializedBytes(cmpct));
        EXPECT_TRUE(Discouraged(Peerman(), node->GetId())) << c.name;
        EXPECT_FALSE(InFlight(GetBlockIdentity(block))) << c.name;
        EXPECT_TRUE(PayloadsOf(m_node->Sent(*node), "getblocktxn").empty()) << c.name;
    }

    // A blocktxn that leaves a slot empty ends the request as misbehaviour.
    CNode* node = Peer();
    m_node->Deliver(*node, "cmpctblock", SerializedBytes(CBlockHeaderAndShortTxIDs{block, 7}));
    const auto req = Read<BlockTxnRequest>(PayloadsOf(m_node->Sent(*node), "getblocktxn").at(0));
    BlockTransactions short_answer{req};
    for (size_t i = 0; i < req.m_indexes.size(); ++i) short_answer.m_txs[i] = block.vtx[req.m_indexes[i]];
    short_answer.m_txs.pop_back();
    m_node->Deliver(*node, "blocktxn", SerializedBytes(short_answer));
    EXPECT_TRUE(Discouraged(Peerman(), node->GetId()));
    EXPECT_FALSE(InFlight(GetBlockIdentity(block)));
}

TEST_F(CmpctTest, FailedReconstructionFallsBackAndSecondSourcesStepAside)
{
    PeerManagerImpl& impl = Peerman();
    const CBlock block = NextBlock({LooseTx(1), LooseTx(2)});
    const uint256 hash = GetBlockIdentity(block);
    CNode* first = Peer();
    m_node->Deliver(*first, "cmpctblock", SerializedBytes(CBlockHeaderAndShortTxIDs{block, 7}));
    const auto req = Read<BlockTxnRequest>(PayloadsOf(m_node->Sent(*first), "getblocktxn").at(0));

    // A second, inbound source we did not ask for high-bandwidth blocks gets no request of its
    // own: the block is left to the first.
    CNode* second = Peer(ConnectionType::INBOUND, "11.2.0.1:5000");
    m_node->Deliver(*second, "cmpctblock", SerializedBytes(CBlockHeaderAndShortTxIDs{block, 8}));
    EXPECT_TRUE(m_node->Sent(*second).empty());
    EXPECT_EQ(WITH_LOCK(cs_main, return impl.State(second->GetId())->m_blocks_in_flight.size()), 0u);

    // Transactions of the right count that do not match the header: the first source is asked
    // for the whole block under the same request, and answering again is misbehaviour.
    BlockTransactions wrong{req};
    wrong.m_txs = {LooseTx(8), LooseTx(9)};
    m_node->Deliver(*first, "blocktxn", SerializedBytes(wrong));
    const auto getdata = PayloadsOf(m_node->Sent(*first), "getdata");
    ASSERT_EQ(getdata.size(), 1u);
    EXPECT_EQ(Read<std::vector<CInv>>(getdata[0]).at(0).hash, hash);
    EXPECT_TRUE(InFlight(hash));
    EXPECT_FALSE(Discouraged(impl, first->GetId()));
    m_node->Deliver(*first, "blocktxn", SerializedBytes(wrong));
    EXPECT_TRUE(Discouraged(impl, first->GetId()));
    EXPECT_FALSE(InFlight(hash));
}

TEST_F(CmpctTest, BlockInFlightFromThreePeersIsOnlyRebuiltOptimistically)
{
    PeerManagerImpl& impl = Peerman();
    // Coinbase only: valid, and complete from the compact block alone.
    const CBlock block = NextBlock({});
    const uint256 hash = GetBlockIdentity(block);
    const CBlockIndex* index{nullptr};
    BlockValidationState state;
    ASSERT_TRUE(m_node->Chainman().ProcessNewBlockHeaders({&block.GetBlockHeader(), 1}, true, state, &index));
    for (int i = 1; i <= 3; ++i) {
        CNode* node = Peer(ConnectionType::OUTBOUND_FULL_RELAY, "11." + std::to_string(i) + ".0.1:18444");
        WITH_LOCK(cs_main, impl.BlockRequested(node->GetId(), *index));
    }
    CNode* fourth = Peer(ConnectionType::INBOUND, "11.4.0.1:5000");
    m_node->Deliver(*fourth, "cmpctblock", SerializedBytes(CBlockHeaderAndShortTxIDs{block, 7}));
    EXPECT_TRUE(m_node->Sent(*fourth).empty());
    // Processed, and once valid every download of it ends.
    EXPECT_EQ(WITH_LOCK(cs_main, return m_node->Chainman().ActiveChain().Tip()->GetBlockHash()), hash);
    EXPECT_FALSE(InFlight(hash));
}

TEST_F(CmpctTest, CompactBlockThreeAboveTheTipIsOnlyAHeader)
{
    PeerManagerImpl& impl = Peerman();
    // Heights 1 and 2 known as headers only; our tip stays at the genesis block, a day old, so
    // that a new header is not fetched at once.
    std::vector<CBlock> blocks = m_builder->Grow(3);
    SetMockTime(std::chrono::seconds{blocks.back().nTime + 24 * 60 * 60});
    BlockValidationState state;
    ASSERT_TRUE(m_node->Chainman().ProcessNewBlockHeaders({&blocks[0].GetBlockHeader(), 1}, true, state));
    ASSERT_TRUE(m_node->Chainman().ProcessNewBlockHeaders({&blocks[1].GetBlockHeader(), 1}, true, state));
    const uint256 hash = GetBlockIdentity(blocks[2]);

    // Not asked from this peer: the header is taken, nothing is requested.
    CNode* unasked = Peer();
    m_node->Deliver(*unasked, "cmpctblock", SerializedBytes(CBlockHeaderAndShortTxIDs{blocks[2], 7}));
    EXPECT_TRUE(m_node->Sent(*unasked).empty());
    EXPECT_FALSE(InFlight(hash));
    const CBlockIndex* index = WITH_LOCK(cs_main, return m_node->Chainman().m_blockman.LookupBlockIndex(hash));
    ASSERT_NE(index, nullptr);

    // Asked from this peer: the whole block.
    CNode* asked = Peer(ConnectionType::OUTBOUND_FULL_RELAY, "11.2.0.1:18444");
    WITH_LOCK(cs_main, impl.BlockRequested(asked->GetId(), *index));
    m_node->Deliver(*asked, "cmpctblock", SerializedBytes(CBlockHeaderAndShortTxIDs{blocks[2], 8}));
    const auto getdata = PayloadsOf(m_node->Sent(*asked), "getdata");
    ASSERT_EQ(getdata.size(), 1u);
    EXPECT_EQ(Read<std::vector<CInv>>(getdata[0]).at(0), (CInv{INV_BLOCK | INV_WITNESS_FLAG, hash}));
}

TEST_F(CmpctTest, LogLinesOfAReconstruction)
{
    const auto outcome = test::RunInChild(m_dir.path(), [&] {
        test::ChildChecks check;
        LoggerInstance().EnableCategory(VLLog::LogFlags::CMPCTBLOCK);
        const CBlock block = NextBlock({LooseTx(1), LooseTx(2)});
        for (size_t i = 1; i < block.vtx.size(); ++i) AddToPool(Pool(), block.vtx[i]);
        CNode* node = Peer();
        const CBlockHeaderAndShortTxIDs cmpct{block, 7};
        m_node->Deliver(*node, "cmpctblock", SerializedBytes(cmpct));
        m_node->Deliver(*node, "blocktxn", SerializedBytes(BlockTransactions{BlockTxnRequest{GetBlockIdentity(block), {}}}));
        check(PayloadsOf(m_node->Sent(*node), "getblocktxn").empty(), "nothing requested");
        LogInfo("size=%u hash=%s peer=%d\n", SerializedBytes(cmpct).size(), GetBlockIdentity(block).ToString(), node->GetId());
        return check.ok;
    });
    ASSERT_TRUE(outcome.success) << outcome.log;
    const std::string& log = outcome.log;
    const size_t at = log.find("size=");
    ASSERT_NE(at, std::string::npos) << log;
    size_t size{0};
    char hash[65]{};
    int peer{0};
    ASSERT_EQ(std::sscanf(log.c_str() + at, "size=%zu hash=%64s peer=%d", &size, hash, &peer), 3);
    const std::string id{hash};
    for (const std::string& line : {
             "Saw new cmpctblock header hash=" + id + " peer=" + std::to_string(peer),
             "Initialized PartiallyDownloadedBlock for block " + id + " using a cmpctblock of size " + std::to_string(size),
             "Successfully reconstructed block " + id +
                 " with 1 txn prefilled, 2 txn from mempool (incl at least 0 from extra pool) and 0 txn requested",
             "Peer " + std::to_string(peer) + " sent us block transactions for block we weren't expecting",
         }) {
        EXPECT_TRUE(test::Contains(log, line)) << line << "\n" << log;
    }
}

class CmpctServeTest : public CmpctTest
{
protected:
    /** Gives the node `n` coinbase-only blocks of the builder, stored and connected. */
    void Grow(int n)
    {
        SetMockTime(std::chrono::seconds{m_builder->Tip()->nTime + (n + 1) * 720 + 60});
        for (const CBlock& block : m_builder->Grow(n)) {
            m_blocks.push_back(block);
            ASSERT_TRUE(m_node->Chainman().ProcessNewBlock(std::make_shared<const CBlock>(block), true, true, nullptr));
        }
        ASSERT_EQ(WITH_LOCK(cs_main, return m_node->Chainman().ActiveChain().Height()), n);
    }
    BlockTxnRequest Request(int height, std::vector<uint32_t> indexes)
    {
        return BlockTxnRequest{GetBlockIdentity(m_blocks.at(height - 1)), std::move(indexes)};
    }
    std::vector<CBlock> m_blocks; // m_blocks[i] is at height i + 1
};

TEST_F(CmpctServeTest, GetBlockTxnFromDiskUpToTenDeepThenWholeBlocks)
{
    Grow(12);
    CNode* node = Peer();
    PeerManagerImpl& impl = Peerman();

    // Height 2 is ten below the tip at 12: answered from disk.
    m_node->Deliver(*node, "getblocktxn", SerializedBytes(Request(2, {0})));
    const auto answers = PayloadsOf(m_node->Sent(*node), "blocktxn");
    ASSERT_EQ(answers.size(), 1u);
    const auto answer = Read<BlockTransactions>(answers[0]);
    ASSERT_EQ(answer.m_txs.size(), 1u);
    EXPECT_EQ(answer.m_txs[0]->GetWitnessId(), m_blocks[1].vtx[0]->GetWitnessId());

    // Height 1 is eleven below: the whole block is queued for the getdata server.
    m_node->Deliver(*node, "getblocktxn", SerializedBytes(Request(1, {0})));
    EXPECT_TRUE(m_node->Sent(*node).empty());
    {
        const PeerRef peer = impl.GetPeerRef(node->GetId());
        LOCK(peer->m_getdata_requests_mutex);
        ASSERT_EQ(peer->m_getdata_requests.size(), 1u);
        EXPECT_EQ(peer->m_getdata_requests.front(), (CInv{0x40000002, GetBlockIdentity(m_blocks[0])}));
    }

    // An index equal to the transaction count is out of bounds: nothing sent, misbehaviour.
    CNode* other = Peer(ConnectionType::INBOUND, "11.2.0.1:5000");
    m_node->Deliver(*other, "getblocktxn", SerializedBytes(Request(12, {0, 1})));
    EXPECT_TRUE(m_node->Sent(*other).empty());
    EXPECT_TRUE(Discouraged(impl, other->GetId()));

    // A block we do not have is ignored.
    CNode* third = Peer(ConnectionType::INBOUND, "11.3.0.1:5000");
    uint256 unknown;
    unknown.begin()[0] = 1;
    m_node->Deliver(*third, "getblocktxn", SerializedBytes(BlockTxnRequest{unknown, {0}}));
    EXPECT_TRUE(m_node->Sent(*third).empty());
    EXPECT_FALSE(Discouraged(impl, third->GetId()));
}

TEST_F(CmpctServeTest, AnUnreadableBlockIsAnsweredNotFoundAndFetchedAgain)
{
    Grow(3);
    CNode* node = Peer();
    CBlockIndex* entry{nullptr};
    {
        // The entry claims a record that does not read.
        LOCK(cs_main);
        entry = m_node->Chainman().m_blockman.LookupBlockIndex(GetBlockIdentity(m_blocks[1]));
        entry->nDataPos += 10'000'000;
    }
    m_node->Deliver(*node, "getblocktxn", SerializedBytes(Request(2, {0})));
    EXPECT_FALSE(node->m_disconnect);
    const auto sent = m_node->Sent(*node);
    EXPECT_TRUE(PayloadsOf(sent, "blocktxn").empty());
    EXPECT_EQ(PayloadsOf(sent, "notfound").size(), 1u);
    LOCK(cs_main);
    EXPECT_TRUE(m_node->Chainman().m_blockman.m_dropped_data.contains(entry));
}

TEST_F(CmpctServeTest, NewBlocksGoToHighBandwidthPeersAndServeFromMemory)
{
    Grow(2);
    PeerManagerImpl& impl = Peerman();
    const CBlockIndex* tip = WITH_LOCK(cs_main, return m_node->Chainman().ActiveChain().Tip());

    struct Case {
        std::string name;
        int32_t version;
        bool high_bandwidth;
        const CBlockIndex* best_known;
        bool gets_it;
    };
    // The next block is not stored: only its header, as when NewPoWValidBlock fires.
    const CBlock next = NextBlock({LooseTx(3)});
    const CBlockIndex* next_index{nullptr};
    BlockValidationState state;
    ASSERT_TRUE(m_node->Chainman().ProcessNewBlockHeaders({&next.GetBlockHeader(), 1}, true, state, &next_index));
    const Case cases[]{
        {"high bandwidth at 70015", 70015, true, tip, true},
        {"high bandwidth at 70014", 70014, true, tip, false},
        {"low bandwidth", 70016, false, tip, false},
        {"has the block already", 70016, true, next_index, false},
        {"lacks the parent", 70016, true, tip->pprev, false},
    };
    std::vector<CNode*> nodes;
    for (const Case& c : cases) {
        CNode* node = Peer(ConnectionType::INBOUND, "11." + std::to_string(nodes.size() + 1) + ".0.1:5000", c.version);
        m_node->Deliver(*node, "sendcmpct", SerializedBytes(std::pair{c.high_bandwidth, uint64_t{2}}));
        WITH_LOCK(cs_main, impl.State(node->GetId())->m_best_known_block = c.best_known);
        nodes.push_back(node);
    }
    const auto shared = std::make_shared<const CBlock>(next);
    {
        LOCK(cs_main);
        impl.NewPoWValidBlock(next_index, shared);
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        const auto cmpcts = PayloadsOf(m_node->Sent(*nodes[i]), "cmpctblock");
        ASSERT_EQ(cmpcts.size(), cases[i].gets_it ? 1u : 0u) << cases[i].name;
        if (cmpcts.empty()) continue;
        const auto cmpct = Read<CBlockHeaderAndShortTxIDs>(cmpcts[0]);
        EXPECT_EQ(GetBlockIdentity(cmpct.m_header), GetBlockIdentity(next));
        EXPECT_EQ(cmpct.m_short_ids[0], cmpct.ShortIdOf(next.vtx[1]->GetWitnessId().ToUint256()));
    }

    // A second block at the same height is neither announced nor cached.
    CBlock rival = m_builder->MakeBlock(m_builder->Tip(), {LooseTx(4)}, {.time_step = 700});
    const CBlockIndex* rival_index{nullptr};
    ASSERT_TRUE(m_node->Chainman().ProcessNewBlockHeaders({&rival.GetBlockHeader(), 1}, true, state, &rival_index));
    {
        LOCK(cs_main);
        impl.NewPoWValidBlock(rival_index, std::make_shared<const CBlock>(rival));
    }
    EXPECT_TRUE(PayloadsOf(m_node->Sent(*nodes[0]), "cmpctblock").empty());

    // The cached block answers getblocktxn although its data is not stored.
    CNode* asker = Peer(ConnectionType::INBOUND, "11.9.0.1:5000");
    m_node->Deliver(*asker, "getblocktxn", SerializedBytes(BlockTxnRequest{GetBlockIdentity(next), {1}}));
    const auto answers = PayloadsOf(m_node->Sent(*asker), "blocktxn");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(Read<BlockTransactions>(answers[0]).m_txs.at(0)->GetWitnessId(), next.vtx[1]->GetWitnessId());
    m_node->Deliver(*asker, "getblocktxn", SerializedBytes(BlockTxnRequest{GetBlockIdentity(rival), {1}}));
    EXPECT_TRUE(m_node->Sent(*asker).empty()) << "the rival was not cached";

    // The one-header announcement of the cached block uses its compact form; of an older one,
    // a compact form built from disk.
    ASSERT_TRUE(impl.PushCompactBlockAnnouncement(*asker, *next_index));
    ASSERT_TRUE(impl.PushCompactBlockAnnouncement(*asker, *tip));
    const auto announced = PayloadsOf(m_node->Sent(*asker), "cmpctblock");
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(GetBlockIdentity(Read<CBlockHeaderAndShortTxIDs>(announced[0]).m_header), GetBlockIdentity(next));
    EXPECT_EQ(GetBlockIdentity(Read<CBlockHeaderAndShortTxIDs>(announced[1]).m_header), tip->GetBlockHash());
}

TEST_F(CmpctTest, AtMostThreeHighBandwidthPeersKeepingAnOutboundOne)
{
    PeerManagerImpl& impl = Peerman();
    const auto peer = [&](ConnectionType type, int n) {
        CNode* node = Peer(type, "11." + std::to_string(n) + ".0.1:18444");
        m_node->Deliver(*node, "sendcmpct", SerializedBytes(std::pair{false, uint64_t{2}}));
        return node;
    };
    const auto select = [&](CNode* node) { WITH_LOCK(cs_main, impl.MaybeSetPeerAsAnnouncingHeaderAndIDs(node->GetId())); };
    const auto hb_flag = [&](CNode* node) -> std::optional<bool> {
        const auto msgs = PayloadsOf(m_node->Sent(*node), "sendcmpct");
        if (msgs.empty()) return std::nullopt;
        return Read<std::pair<bool, uint64_t>>(msgs.back()).first;
    };

    CNode* out = peer(ConnectionType::OUTBOUND_FULL_RELAY, 1);
    CNode* in1 = peer(ConnectionType::INBOUND, 2);
    CNode* in2 = peer(ConnectionType::INBOUND, 3);
    for (CNode* node : {out, in1, in2}) {
        select(node);
        EXPECT_EQ(hb_flag(node), std::optional<bool>{true});
        EXPECT_TRUE(node->m_bip152_hb_to);
    }
    // Selecting one already chosen only moves it to the back.
    select(in2);
    EXPECT_EQ(hb_flag(in2), std::nullopt);

    // An inbound fourth pushes out the oldest inbound peer, not the only outbound one.
    CNode* in3 = peer(ConnectionType::INBOUND, 4);
    select(in3);
    EXPECT_EQ(hb_flag(in3), std::optional<bool>{true});
    EXPECT_EQ(hb_flag(in1), std::optional<bool>{false});
    EXPECT_FALSE(in1->m_bip152_hb_to);
    EXPECT_EQ(hb_flag(out), std::nullopt);
    EXPECT_TRUE(out->m_bip152_hb_to);

    // A peer that cannot send compact blocks is never chosen.
    CNode* silent = Peer(ConnectionType::INBOUND, "11.5.0.1:18444");
    select(silent);
    EXPECT_EQ(hb_flag(silent), std::nullopt);
}

TEST(CmpctOptionsTest, BlocksOnlyChoosesNoHighBandwidthPeer)
{
    ChooseChainParams(ChainType::REGTEST);
    EnsureEccStarted();
    test::NodeFixtureOptions options;
    options.peerman.ignore_incoming_txs = true;
    NodeFixture f{options};
    CNode* node = f.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY);
    f.Handshake(*node);
    f.Deliver(*node, "sendcmpct", SerializedBytes(std::pair{false, uint64_t{2}}));
    f.Sent(*node);
    WITH_LOCK(cs_main, Impl(f).MaybeSetPeerAsAnnouncingHeaderAndIDs(node->GetId()));
    EXPECT_TRUE(PayloadsOf(f.Sent(*node), "sendcmpct").empty());
}

TEST(CmpctOptionsTest, ExtraTransactionRingIsBoundedBySlotsAndBytes)
{
    ChooseChainParams(ChainType::REGTEST);
    EnsureEccStarted();
    const auto ring = [](uint32_t slots, uint64_t bytes, const std::vector<size_t>& usages) {
        test::NodeFixtureOptions options;
        options.peerman.max_extra_txs = slots;
        options.peerman.max_extra_txn_bytes = bytes;
        NodeFixture f{options};
        g_message_thread.AssertRole(f.Peerman());
        for (size_t i = 0; i < usages.size(); ++i) Impl(f).AddExtraTxn(LooseTx(static_cast<uint32_t>(i)), usages[i]);
        std::vector<int> held; // which additions are still in the ring, in slot order
        for (const CTransactionRef& tx : Impl(f).ExtraTxnsForTest()) held.push_back(tx ? tx->vin[0].prevout.n : -1);
        return held;
    };
    EXPECT_EQ(ring(0, 1000, {10, 10}), std::vector<int>{});
    EXPECT_EQ(ring(3, 1000, {10, 10, 10, 10}), (std::vector<int>{3, 1, 2}));
    // A transaction above the whole budget empties the ring, itself included.
    EXPECT_EQ(ring(3, 100, {10, 500}), (std::vector<int>{-1, -1, -1}));
    // Over the budget, the slots ahead of the cursor are emptied until it fits; the cursor stays
    // one past the last slot emptied, so the next addition replaces the oldest survivor.
    EXPECT_EQ(ring(4, 100, {40, 40, 40, 70}), (std::vector<int>{-1, 3, -1, -1}));
}

} // namespace
