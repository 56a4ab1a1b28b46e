// Two live nodes over the encrypted transport on loopback, with every part of the peer manager
// working together: the header sync and block download of a chain of every work kind, a
// partition after which both sides reorganise onto the branch with more work, a transaction
// relayed into the other node's pool, a block that reaches a high-bandwidth peer as a compact
// block rebuilt from its pool alone, and the stored records of blocks that arrived in any of
// these ways, which hold each block's bytes as sent and as serialised alike.

#include <net_processing.h>

#include <kernel/chainparams_select.h>
#include <netbase.h>
#include <test/util/chain_builder.h>
#include <test/util/ecc.h>
#include <test/util/net.h>
#include <test/util/node_fixture.h>
#include <test/util/wait.h>
#include <txmempool.h>
#include <util/time.h>
#include <validation_mempool.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {
using namespace std::chrono_literals;
using test::NodeFixture;
using test_chain::BlockOptions;
using test_chain::ChainBuilder;
using test_chain::KeyKind;

uint256 Hash(const CBlock& block) { return GetBlockIdentity(block); }

/** `n` blocks on the builder's tip, the work kinds taken in turn from `kinds`. */
std::vector<CBlock> Grow(ChainBuilder& chain, int n, const std::vector<uint8_t>& kinds,
                         const std::vector<unsigned char>& extra = {0x51})
{
    std::vector<CBlock> blocks;
    for (int i = 0; i < n; ++i) {
        const BlockOptions options{.time_step = 1, .coinbase_extra = extra, .work_kind = kinds[i % kinds.size()]};
        for (CBlock& block : chain.Grow(1, options)) blocks.push_back(std::move(block));
    }
    return blocks;
}

/** Validates and connects `blocks` on the node, as if it had mined them. */
bool Store(NodeFixture& f, const std::vector<CBlock>& blocks)
{
    for (const CBlock& block : blocks) {
        bool new_block{false};
        if (!f.Chainman().ProcessNewBlock(std::make_shared<const CBlock>(block), /*force_processing=*/true,
                                          /*min_pow_checked=*/true, &new_block)) {
            return false;
        }
    }
    LOCK(cs_main);
    return f.Chainman().ActiveChain().Tip()->GetBlockHash() == Hash(blocks.back());
}

/** The bytes of `block`'s stored record on the node: empty if it has none. */
std::vector<std::byte> Record(NodeFixture& f, const CBlock& block)
{
    FlatFilePos pos;
    {
        LOCK(cs_main);
        const CBlockIndex* entry = f.Chainman().m_blockman.LookupBlockIndex(Hash(block));
        if (!entry || !(entry->nStatus & BLOCK_HAVE_DATA)) return {};
        pos = FlatFilePos{entry->nFile, entry->nDataPos};
    }
    std::vector<std::byte> raw;
    if (!f.Chainman().m_blockman.ReadRawBlock(raw, pos)) return {};
    return raw;
}

/** `block` as it is sent and stored: with its witnesses. */
std::vector<std::byte> Serialized(const CBlock& block)
{
    DataStream stream;
    ParamsStream{stream, TX_WITH_WITNESS} << block;
    return {stream.begin(), stream.end()};
}

const CBlockIndex* Tip(NodeFixture& f)
{
    LOCK(cs_main);
    return f.Chainman().ActiveChain().Tip();
}

/** Waits for `pred`, moving mock time on by a second at each look so that the announcement
 *  rounds and request delays of both nodes come due. */
bool WaitAdvancing(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s)
{
    return test::WaitFor(
        [&] {
            if (pred()) return true;
            SetMockTime(std::chrono::seconds{GetTimeSeconds() + 1});
            return false;
        },
        limit);
}

/** Bytes of messages of `type` the node's connection `id` received (or sent). */
uint64_t Traffic(NodeFixture& f, NodeId id, const std::string& type, bool received)
{
    uint64_t bytes{0};
    f.Connman().ForNode(id, [&](CNode* node) {
        if (received) {
            LOCK(node->m_recv_mutex);
            const auto it = node->mapRecvBytesPerMsgType.find(type);
            bytes = it == node->mapRecvBytesPerMsgType.end() ? 0 : it->second;
        } else {
            LOCK(node->m_send_mutex);
            const auto it = node->mapSendBytesPerMsgType.find(type);
            bytes = it == node->mapSendBytesPerMsgType.end() ? 0 : it->second;
        }
        return true;
    });
    return bytes;
}

/** Node a listens, node b opens an outbound full-relay connection to it. */
class SyncTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ChooseChainParams(ChainType::REGTEST);
        EnsureEccStarted();
        // Each node's peer manager hears of what its node validates, as in a running node.
        m_a = std::make_unique<NodeFixture>(test::NodeFixtureOptions{.validation_signals = true});
        m_b = std::make_unique<NodeFixture>(test::NodeFixtureOptions{.validation_signals = true});
    }
    void TearDown() override
    {
        m_b.reset();
        m_a.reset();
        SetMockTime(0s);
    }

    bool Start()
    {
        m_port = test::FreeLoopbackPort();
        return m_a->Start(m_port) && m_b->Start(0);
    }

    /** b's connection to a, once its handshake is complete. */
    CNode* Connect()
    {
        CNode* out = m_b->ConnectTo(LookupNumericService("127.0.0.1", m_port), ConnectionType::OUTBOUND_FULL_RELAY);
        if (!out || !test::WaitFor([&] { return out->m_handshake_complete.load(); })) return nullptr;
        return out;
    }

    bool SameTip()
    {
        LOCK(cs_main);
        const CBlockIndex* a = m_a->Chainman().ActiveChain().Tip();
        const CBlockIndex* b = m_b->Chainman().ActiveChain().Tip();
        return a->GetBlockHash() == b->GetBlockHash() && a->nChainWork == b->nChainWork;
    }

    std::unique_ptr<NodeFixture> m_a;
    std::unique_ptr<NodeFixture> m_b;
    uint16_t m_port{0};
};

TEST_F(SyncTest, FreshNodeSyncsAChainOfEveryWorkKind)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = Grow(chain, 200, {0, 1, 2, 3});
    SetMockTime(std::chrono::seconds{blocks.back().nTime + 60});
    ASSERT_TRUE(Store(*m_a, blocks));
    ASSERT_TRUE(Start());
    ASSERT_NE(Connect(), nullptr);
    // Nothing is handed to b: the header sync starts from the connection alone.
    ASSERT_TRUE(WaitAdvancing([&] { return SameTip(); }));
    EXPECT_EQ(Tip(*m_b)->GetBlockHash(), Hash(blocks.back()));
    EXPECT_EQ(Tip(*m_b)->nHeight, 200);
    EXPECT_TRUE(test::WaitFor([&] {
        LOCK(cs_main);
        return m_b->Peerman().GetNumPeersDownloadingFrom() == 0;
    }));
}

TEST_F(SyncTest, BothSidesOfAPartitionReorganiseOntoTheBranchWithMoreWork)
{
    // Both builders make the same first 30 blocks, then branches of 6 (a) and 9 (b).
    ChainBuilder ours;
    ChainBuilder theirs;
    const std::vector<CBlock> shared = Grow(ours, 30, {0, 1, 3});
    ASSERT_EQ(Hash(Grow(theirs, 30, {0, 1, 3}).back()), Hash(shared.back()));
    const std::vector<CBlock> branch_a = Grow(ours, 6, {1, 0});
    const std::vector<CBlock> branch_b = Grow(theirs, 9, {3, 1, 2}, {0x52});
    ASSERT_NE(Hash(branch_a.front()), Hash(branch_b.front()));

    SetMockTime(std::chrono::seconds{branch_b.back().nTime + 60});
    ASSERT_TRUE(Store(*m_a, shared));
    ASSERT_TRUE(Start());
    CNode* out = Connect();
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(WaitAdvancing([&] { return SameTip(); }));

    // The partition: each side mines its own branch while they are apart.
    out->m_disconnect = true;
    ASSERT_TRUE(test::WaitFor([&] { return m_a->Connman().GetNodeCount(NodeDirection::ALL_NODES) == 0 &&
                                           m_b->Connman().GetNodeCount(NodeDirection::ALL_NODES) == 0; }));
    ASSERT_TRUE(Store(*m_a, branch_a));
    ASSERT_TRUE(Store(*m_b, branch_b));
    ASSERT_EQ(Tip(*m_a)->nHeight, 36);
    ASSERT_EQ(Tip(*m_b)->nHeight, 39);

    ASSERT_NE(Connect(), nullptr);
    ASSERT_TRUE(WaitAdvancing([&] { return SameTip(); }));
    EXPECT_EQ(Tip(*m_a)->GetBlockHash(), Hash(branch_b.back()));
    // The losing branch stays known to both, with less work.
    LOCK(cs_main);
    for (NodeFixture* f : {m_a.get(), m_b.get()}) {
        const CBlockIndex* other = f->Chainman().m_blockman.LookupBlockIndex(Hash(branch_a.back()));
        ASSERT_NE(other, nullptr);
        EXPECT_LT(other->nChainWork, f->Chainman().ActiveChain().Tip()->nChainWork);
    }
}

TEST_F(SyncTest, TransactionReachesThePeersPoolAndItsBlockIsRebuiltFromIt)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = Grow(chain, 110, {0, 1, 3, 2});
    SetMockTime(std::chrono::seconds{blocks.back().nTime + 60});
    ASSERT_TRUE(Store(*m_a, blocks));
    ASSERT_TRUE(Start());
    CNode* out = Connect();
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(WaitAdvancing([&] { return SameTip(); }));
    // b takes a, which delivered its latest blocks, as a high-bandwidth compact block source.
    const NodeId b_at_a = [&] {
        std::vector<CNodeStats> stats;
        m_a->Connman().GetNodeStats(stats);
        return stats.size() == 1 ? stats[0].m_node_id : NodeId{-1};
    }();
    ASSERT_NE(b_at_a, -1);

    // A transaction submitted on a reaches b's pool.
    const CTransactionRef tx = chain.Split(chain.TakeCoin(), 2, 10'000);
    ASSERT_EQ(m_a->Chainman().SubmitToMempool(tx, /*test_only=*/false).m_result_type,
              MempoolAcceptResult::ResultType::ACCEPTED);
    m_a->Peerman().RelayTransaction(tx->GetHash().ToUint256(), tx->GetWitnessId().ToUint256());
    CTxMemPool* pool_b = m_b->Chain().Mempool();
    ASSERT_TRUE(WaitAdvancing([&] { return pool_b->exists(GenTxid::Txid(tx->GetHash().ToUint256())); }));

    // A block with it, mined on a, reaches b as a compact block that b rebuilds from its pool.
    const uint64_t blocks_before = Traffic(*m_b, out->GetId(), "block", /*received=*/true);
    const CBlock next = chain.MakeBlock(chain.Tip(), {tx}, BlockOptions{.time_step = 1, .work_kind = 1});
    ASSERT_TRUE(Store(*m_a, {next}));
    ASSERT_TRUE(test::WaitFor([&] { return SameTip(); }, 10s));
    EXPECT_EQ(Tip(*m_b)->GetBlockHash(), Hash(next));
    EXPECT_GT(Traffic(*m_b, out->GetId(), "cmpctblock", /*received=*/true), 0u);
    EXPECT_EQ(Traffic(*m_b, out->GetId(), "getblocktxn", /*received=*/false), 0u);
    EXPECT_EQ(Traffic(*m_b, out->GetId(), "block", /*received=*/true), blocks_before);
    EXPECT_EQ(Traffic(*m_a, b_at_a, "getblocktxn", /*received=*/true), 0u);
    EXPECT_FALSE(pool_b->exists(GenTxid::Txid(tx->GetHash().ToUint256())));
    // Rebuilt, not received whole: its record is serialised from the block.
    EXPECT_EQ(Record(*m_b, next), Serialized(next));
}

TEST_F(SyncTest, ARecordHoldsTheBytesItsBlockWasSentIn)
{
    // Blocks of inputs with witnesses of every key kind, and blocks without any but the
    // coinbase's: a sent block's record is its message body, which a's record is.
    ChainBuilder chain;
    std::vector<CBlock> blocks;
    const std::vector<KeyKind> kinds{KeyKind::ECDSA_P2WPKH, KeyKind::MLDSA44, KeyKind::MLDSA87};
    for (int i = 0; i < 110; ++i) {
        const BlockOptions options{.time_step = 1, .coinbase_kind = kinds[i % kinds.size()]};
        for (CBlock& block : chain.Grow(1, options)) blocks.push_back(std::move(block));
    }
    for (const KeyKind kind : kinds) {
        const CTransactionRef spend = chain.Split(chain.TakeCoin(kind), 3, 50'000, kind);
        ASSERT_TRUE(spend->HasWitnessData());
        const CBlock block = chain.MakeBlock(chain.Tip(), {spend}, BlockOptions{.time_step = 1});
        chain.Add(block);
        blocks.push_back(block);
    }
    SetMockTime(std::chrono::seconds{blocks.back().nTime + 60});
    ASSERT_TRUE(Store(*m_a, blocks));
    ASSERT_TRUE(Start());
    ASSERT_NE(Connect(), nullptr);
    ASSERT_TRUE(WaitAdvancing([&] { return SameTip(); }));
    for (const CBlock& block : blocks) {
        const std::vector<std::byte> sent = Record(*m_a, block);
        ASSERT_EQ(sent, Serialized(block)) << "mined on a";
        EXPECT_EQ(Record(*m_b, block), sent) << "received by b";
    }
}

} // namespace
