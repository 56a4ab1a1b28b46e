// Block filter requests in the peer manager: "getcfilters", "getcfheaders" and "getcfcheckpt"
// answered from a synced block filter index of a 2,001-block chain with two stale branches, the
// span limits at their edges, the refusals that disconnect (and never discourage), and the
// requests that are dropped while the peer stays: no index, or an index that lags.

#include <net_processing.h>
#include <net_processing_impl.h>

#include <addrman.h>
#include <index/blockfilterindex.h>
#include <kernel/chainparams_select.h>
#include <kernel/mempool_options.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <test/util/chain_builder.h>
#include <test/util/child_log.h>
#include <test/util/ecc.h>
#include <test/util/index_node.h>
#include <test/util/node_fixture.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <memory>

namespace {
using namespace std::chrono_literals;
using test::Message;
using test_chain::BlockOptions;
using test_chain::ChainBuilder;
using test_chain::IndexTestNode;

// Builds one regtest chain with two abandoned branches, indexes its filters, and checks what a
// peer manager answers to hand-delivered filter requests. A request is packed into bytes,
// delivered to a peer without a socket, and the replies are drained from that peer's send queue
// and compared with what the index itself holds. The chain, node and index are built once and
// shared by the fixture's tests, while each test makes its own server and peers. Checks on log
// text run in a child whose log is captured, and there the order in which peers are added fixes
// the peer numbers in the expected lines. The last test builds a short chain of its own, because
// it needs the index first absent and then stopped early.
constexpr uint64_t OUR_SERVICES{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B};

/** A peer manager over an index node's chain, with connections without sockets. */
class FilterServer
{
public:
    explicit FilterServer(IndexTestNode& node)
        : m_connman{1, 2, m_addrman, m_netgroupman, node.Driver().Chainman().GetParams()}
    {
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        // The pool must exist before this line, which dereferences it. The peer manager also
        // refers to the connection manager and the address manager, so all three have to outlive
        // it.
        m_peerman = PeerManager::make(m_connman, m_addrman, nullptr, node.Driver().Chainman(), *m_pool, m_warnings, {});
        CConnman::Options options;
        // A plain pointer: the connection manager does not own the peer manager it hands messages
        // to.
        options.m_msgproc = m_peerman.get();
        options.m_use_addrman_outgoing = false;
        m_connman.ApplyOptions(options);
    }
    // The body runs before any member is destroyed, so the connection manager is stopped while the
    // peer manager it points to still exists.
    ~FilterServer()
    {
        m_connman.Interrupt();
        m_connman.Stop();
    }

    /** A fully connected inbound peer offered `services`, with `permissions`. */
    CNode* AddPeer(uint64_t services, NetPermissionFlags permissions = NetPermissionFlags::NONE)
    {
        const CService addr = LookupNumericService(tinyformat::format("11.%d.0.1:5000", ++m_next));
        // The null argument stands in for the socket. Nothing in this class deletes the node; it
        // is handed to the connection manager on the next line.
        CNode* node = new CNode(m_connman.NextNodeId(), nullptr, CAddress{addr, NODE_NONE}, 0, 0, CService{}, "",
                                ConnectionType::INBOUND, false, 0, CNodeOptions{.permission_flags = permissions});
        m_connman.AddNodeForTest(node);
        // `services` is what our side offers this peer, not what the peer claims. Leaving out
        // NODE_COMPACT_FILTERS here is how a test gets a peer that may not ask for filters.
        m_peerman->InitializeNode(*node, static_cast<ServiceFlags>(services));
        // The handshake has to be complete before a test delivers a request, and "version" must
        // come before "verack".
        Deliver(*node, "version", test::VersionPayload({}));
        Deliver(*node, "verack");
        // Throws away our own handshake messages, so that the next Sent() returns only what a test
        // provoked.
        Sent(*node);
        return node;
    }
    void Deliver(CNode& node, const std::string& type, const std::vector<unsigned char>& payload = {})
    {
        g_message_thread.AssertRole(*m_peerman);
        DataStream stream{std::as_bytes(std::span{payload})};
        const std::atomic<bool> interrupt{false};
        m_peerman->ProcessMessage(node, type, stream, 0us, interrupt);
    }
    // Takes the queue rather than peeking at it: payloads are moved out and the queue is cleared,
    // so a second call returns only what was queued in between. The memory counter is reset with
    // it, to stay in step with an empty queue.
    std::vector<Message> Sent(CNode& node)
    {
        std::vector<Message> out;
        LOCK(node.m_send_mutex);
        for (CSerializedNetMsg& msg : node.m_send_queue) out.emplace_back(msg.m_type, std::move(msg.data));
        node.m_send_queue.clear();
        node.m_send_memusage = 0;
        return out;
    }
    int Score(const CNode& node)
    {
        CNodeStateStats stats;
        m_peerman->GetNodeStateStats(node.GetId(), stats);
        return stats.m_misbehavior_score;
    }

private:
    // The order of these members matters. Each is constructed after those it refers to, and
    // destruction runs in reverse, so the peer manager goes first and the connection manager, pool
    // and address manager follow.
    NetGroupManager m_netgroupman{{}};
    AddrMan m_addrman{m_netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    std::unique_ptr<CTxMemPool> m_pool;
    node::Warnings m_warnings;
    CConnman m_connman;
    std::unique_ptr<PeerManager> m_peerman;
    int m_next{0};
};

/** A hash no block has. */
uint256 Unknown() { return *uint256::FromHex(std::string(63, '0') + "1"); }

// Payload shared by "getcfilters" and "getcfheaders": one byte of type, four bytes of start
// height, 32 bytes of stop hash, 37 bytes in all. The start is a height but the end is a hash, so
// the hash alone decides which branch is meant.
std::vector<unsigned char> RangeRequest(uint8_t type, uint32_t start_height, const uint256& stop_hash)
{
    std::vector<unsigned char> out;
    VectorWriter{out, 0} << type << start_height << stop_hash;
    return out;
}

// Like RangeRequest but without a start height, since checkpoints are counted from the start of
// the chain.
std::vector<unsigned char> CheckptRequest(uint8_t type, const uint256& stop_hash)
{
    std::vector<unsigned char> out;
    VectorWriter{out, 0} << type << stop_hash;
    return out;
}

struct CFHeaders {
    // Starts at a value no test expects, so that a type that was never read cannot pass for the
    // basic type, 0.
    uint8_t type{0xFF};
    uint256 stop_hash;
    uint256 prev_header;
    std::vector<uint256> hashes;
};

CFHeaders ReadCFHeaders(const std::vector<unsigned char>& payload)
{
    CFHeaders out;
    SpanReader r{std::as_bytes(std::span{payload})};
    r >> out.type >> out.stop_hash >> out.prev_header >> out.hashes;
    // Leftover bytes would mean that the reply has more fields than the format allows.
    EXPECT_TRUE(r.empty());
    return out;
}

// Keeps the order of sending, which the callers rely on when they match reply i with height start
// + i.
std::vector<Message> OfType(const std::vector<Message>& msgs, const std::string& type)
{
    std::vector<Message> out;
    for (const Message& m : msgs) {
        if (m.first == type) out.push_back(m);
    }
    return out;
}

/**
 * The shared chain: 2,001 blocks; a branch A of 3 blocks off height 1,990 (recent, so servable),
 * and a branch B of 3 blocks off height 100 that the main chain's long block times leave more
 * than 30 days behind. Both were active while the index ran, so it holds their filters.
 */
class CFilterServingTest : public ::testing::Test
{
protected:
    // One above 2,000, so that a full-size range can end at the tip (1002..2001 is 1,000 blocks,
    // 2..2001 is 2,000) and a start one lower goes over the limit.
    static constexpr int TIP_HEIGHT{2001};

    // Runs once, before the first test of the suite. The side builders repeat the main builder's
    // Grow calls with the same options up to their fork, and so arrive at the same blocks; change
    // one sequence without the other and the branches no longer attach to the main chain.
    static void SetUpTestSuite()
    {
        ChooseChainParams(ChainType::REGTEST);
        EnsureEccStarted();
        s_main = new ChainBuilder{};
        ChainBuilder stale_builder;
        ChainBuilder recent_builder;
        // The extra coinbase bytes give the branch blocks other hashes than the main blocks at the
        // same heights. Without them the recent branch would simply repeat the main chain's blocks
        // 1,991 to 1,993.
        const BlockOptions side{.coinbase_extra = {0x52}};
        // 1,890 blocks at 1,500 seconds are 2,835,000 seconds, almost 33 days, which is what
        // carries the branch at height 100 past the 30-day age.
        const BlockOptions slow{.time_step = 1500};
        std::vector<CBlock> main = s_main->Grow(100);
        stale_builder.Grow(100);
        const std::vector<CBlock> stale = stale_builder.Grow(3, side);
        const std::vector<CBlock> later = s_main->Grow(1890, slow);
        main.insert(main.end(), later.begin(), later.end());
        recent_builder.Grow(100);
        recent_builder.Grow(1890, slow);
        const std::vector<CBlock> recent = recent_builder.Grow(3, side);
        // Eleven blocks, 1,991 to 2,001. The vector leaves out the genesis block, so main[i] is
        // the block at height i + 1.
        const std::vector<CBlock> top = s_main->Grow(TIP_HEIGHT - 1990);
        main.insert(main.end(), top.begin(), top.end());

        // The clock follows the chain, so that none of its blocks is from the future.
        SetMockTime(std::chrono::seconds{s_main->Tip()->nTime + 60});
        s_node = new IndexTestNode{s_main->Params()};
        // The index is registered globally by filter type, which is how both the tests and the
        // peer manager find it. It is kept in memory.
        ASSERT_TRUE(InitBlockFilterIndex([] { return s_node->MakeChain(); }, BlockFilterType::BASIC, 1 << 20,
                                         /*f_memory=*/true));
        BlockFilterIndex& index = *GetBlockFilterIndex(BlockFilterType::BASIC);
        ASSERT_TRUE(index.Init());
        // Started while the node has only its genesis block, so the index follows each later
        // connect and disconnect.
        ASSERT_TRUE(index.StartBackgroundSync());

        // Each branch is active for a while, then the main chain takes over again.
        s_node->ConnectAll(std::vector<CBlock>(main.begin(), main.begin() + 100));
        s_node->ConnectAll(stale);
        // The queue is drained and the index caught up before the branch is disconnected.
        // Otherwise the index could still be behind when the branch leaves the active chain, and
        // would miss its filters.
        s_node->SyncQueue();
        test_chain::WaitForSync(index);
        // Back to height 100, so that main[100], the block at height 101, connects next.
        for (int i = 0; i < 3; ++i) s_node->Disconnect();
        s_node->ConnectAll(std::vector<CBlock>(main.begin() + 100, main.begin() + 1990));
        s_node->ConnectAll(recent);
        s_node->SyncQueue();
        for (int i = 0; i < 3; ++i) s_node->Disconnect();
        // Starts at main[1990], the block at height 1,991, on the fork point that the three
        // disconnects restored.
        s_node->ConnectAll(main, 1990);
        s_node->SyncQueue();
        test_chain::WaitForSync(index);

        LOCK(cs_main);
        ChainstateManager& chainman = s_node->Driver().Chainman();
        ASSERT_EQ(chainman.ActiveChain().Height(), TIP_HEIGHT);
        // The entries belong to the node's block manager, so these pointers are good only as long
        // as s_node lives.
        s_stale_tip = chainman.m_blockman.LookupBlockIndex(GetBlockIdentity(stale.back()));
        s_recent_tip = chainman.m_blockman.LookupBlockIndex(GetBlockIdentity(recent.back()));
        ASSERT_TRUE(s_stale_tip && s_recent_tip);
        ASSERT_FALSE(chainman.ActiveChain().Contains(s_recent_tip));
        // The age of a stale branch is measured against the best header, so that must be the final
        // tip before any request is made.
        chainman.RecomputeBestHeader();
    }

    // The index goes before the node whose chain it reads. The mock clock is global and is given
    // back so that later suites see real time.
    static void TearDownTestSuite()
    {
        if (BlockFilterIndex* index = GetBlockFilterIndex(BlockFilterType::BASIC)) {
            index->Interrupt();
            index->Stop();
        }
        ClearBlockFilterIndexes();
        delete s_node;
        delete s_main;
        SetMockTime(0s);
    }

    // Looks only at the active chain; branch blocks are reached through s_recent_tip and
    // s_stale_tip. The height must lie between 0 and TIP_HEIGHT, because HashAt() dereferences the
    // result.
    static const CBlockIndex* AtHeight(int height)
    {
        return WITH_LOCK(cs_main, return s_node->Driver().Chainman().ActiveChain()[height]);
    }
    static uint256 HashAt(int height) { return AtHeight(height)->GetBlockHash(); }
    static BlockFilterIndex& Index() { return *GetBlockFilterIndex(BlockFilterType::BASIC); }
    // A failed lookup fails the test and returns an all-zero header.
    static uint256 HeaderOf(const CBlockIndex* block)
    {
        uint256 header;
        EXPECT_TRUE(Index().LookupFilterHeader(block, header));
        return header;
    }

    static inline ChainBuilder* s_main{nullptr};
    static inline IndexTestNode* s_node{nullptr};
    static inline const CBlockIndex* s_stale_tip{nullptr};
    static inline const CBlockIndex* s_recent_tip{nullptr};
    test::TempDir m_dir;
};

TEST_F(CFilterServingTest, FiltersServedWithinTheSpanLimit)
{
    FilterServer server{*s_node};
    struct Case {
        uint32_t start;
        int stop;
        size_t served; // 0: disconnected
    };
    // Both ends count: 0..999 asks for 1,000 filters and is served, 0..1000 asks for 1,001 and is
    // refused. The pairs that end at the tip repeat the edge with another start, so the limit is
    // seen to apply to the span and not to the height.
    const Case cases[]{{5, 5, 1}, {0, 999, 1000}, {1002, 2001, 1000}, {0, 1000, 0}, {1001, 2001, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(tinyformat::format("%d..%d", c.start, c.stop));
        // A new peer for each case, since a refused one is marked for disconnection.
        CNode* peer = server.AddPeer(OUR_SERVICES | NODE_COMPACT_FILTERS);
        server.Deliver(*peer, "getcfilters", RangeRequest(0, c.start, HashAt(c.stop)));
        const std::vector<Message> filters = OfType(server.Sent(*peer), "cfilter");
        EXPECT_EQ(filters.size(), c.served);
        EXPECT_EQ(peer->m_disconnect, c.served == 0);
        EXPECT_EQ(server.Score(*peer), 0) << "never misbehaviour";
        // Each "cfilter" is the stored filter of its block, in height order.
        for (size_t i = 0; i < filters.size(); i += 250) {
            // With 1,000 replies i takes the values 0, 250, 500 and 750, so four filters are
            // compared byte for byte; a single reply is compared at i = 0.
            BlockFilter stored;
            ASSERT_TRUE(Index().LookupFilter(AtHeight(c.start + i), stored));
            std::vector<unsigned char> expected;
            VectorWriter{expected, 0} << stored;
            EXPECT_EQ(filters[i].second, expected) << i;
            // The serialized filter begins with its type, 0 for basic.
            EXPECT_EQ(filters[i].second[0], 0);
        }
    }
}

TEST_F(CFilterServingTest, FilterHashesWithThePreviousHeader)
{
    FilterServer server{*s_node};
    struct Case {
        uint32_t start;
        int stop;
        bool served;
    };
    // The limit here is 2,000, twice that for filters: 0..1999 is exactly 2,000 hashes, 0..2000 is
    // one too many.
    const Case cases[]{{0, 1999, true}, {7, 12, true}, {2, 2001, true}, {0, 2000, false}, {1, 2001, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(tinyformat::format("%d..%d", c.start, c.stop));
        CNode* peer = server.AddPeer(OUR_SERVICES | NODE_COMPACT_FILTERS);
        // Bytes after the request's fields are ignored.
        std::vector<unsigned char> request = RangeRequest(0, c.start, HashAt(c.stop));
        request.push_back(0xAB);
        server.Deliver(*peer, "getcfheaders", request);
        const std::vector<Message> sent = OfType(server.Sent(*peer), "cfheaders");
        EXPECT_EQ(peer->m_disconnect, !c.served);
        if (!c.served) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        const CFHeaders got = ReadCFHeaders(sent[0].second);
        EXPECT_EQ(got.type, 0);
        EXPECT_EQ(got.stop_hash, HashAt(c.stop));
        // The genesis block has no predecessor, so a range from height 0 starts from the all-zero
        // header.
        EXPECT_EQ(got.prev_header, c.start == 0 ? uint256{} : HeaderOf(AtHeight(c.start - 1)));
        ASSERT_EQ(got.hashes.size(), static_cast<size_t>(c.stop - c.start + 1));
        // The hashes chain the previous header to the stop block's.
        uint256 header = got.prev_header;
        // Each header commits to its block's filter hash and the header before it. For 7..12 the
        // walk starts from the header at height 6, folds in six hashes and must end at the header
        // of height 12; a wrong, missing or reordered hash would change the result.
        for (const uint256& hash : got.hashes) {
            HashWriter w;
            w << hash << header;
            header = w.GetHash();
        }
        EXPECT_EQ(header, HeaderOf(AtHeight(c.stop)));
    }
}

TEST_F(CFilterServingTest, CheckpointsEveryThousandBlocks)
{
    FilterServer server{*s_node};
    // The number of checkpoints is the stop height divided by 1,000, rounded down: 0, 1, 1 and 2.
    // A stop at 999 still gets a reply, with an empty list.
    for (const int stop : {999, 1000, 1999, 2001}) {
        SCOPED_TRACE(stop);
        CNode* peer = server.AddPeer(OUR_SERVICES | NODE_COMPACT_FILTERS);
        server.Deliver(*peer, "getcfcheckpt", CheckptRequest(0, HashAt(stop)));
        const std::vector<Message> sent = OfType(server.Sent(*peer), "cfcheckpt");
        ASSERT_EQ(sent.size(), 1u);
        SpanReader r{std::as_bytes(std::span{sent[0].second})};
        uint8_t type{0xFF};
        uint256 stop_hash;
        std::vector<uint256> headers;
        r >> type >> stop_hash >> headers;
        EXPECT_EQ(type, 0);
        EXPECT_EQ(stop_hash, HashAt(stop));
        ASSERT_EQ(headers.size(), static_cast<size_t>(stop / 1000));
        // Entry i belongs to height (i + 1) * 1000; the genesis block is not a checkpoint.
        for (size_t i = 0; i < headers.size(); ++i) EXPECT_EQ(headers[i], HeaderOf(AtHeight((i + 1) * 1000)));
        EXPECT_FALSE(peer->m_disconnect);
    }
}

TEST_F(CFilterServingTest, StaleBranchesByTheBlockRequestRule)
{
    FilterServer server{*s_node};
    // The recent branch is answered from its own filters, below and above its fork.
    CNode* peer = server.AddPeer(OUR_SERVICES | NODE_COMPACT_FILTERS);
    // The branch tip is at height 1,993, so the range holds nine blocks: 1,985 to 1,990 shared
    // with the main chain, 1,991 to 1,993 on the branch alone.
    server.Deliver(*peer, "getcfilters", RangeRequest(0, 1985, s_recent_tip->GetBlockHash()));
    const std::vector<Message> filters = OfType(server.Sent(*peer), "cfilter");
    ASSERT_EQ(filters.size(), 9u);
    EXPECT_FALSE(peer->m_disconnect);
    for (size_t i = 0; i < filters.size(); ++i) {
        // Walks back from the branch tip. A lookup by height in the active chain would give the
        // main chain's blocks above the fork.
        const CBlockIndex* block = s_recent_tip->GetAncestor(1985 + static_cast<int>(i));
        SpanReader r{std::as_bytes(std::span{filters[i].second})};
        uint8_t type{0xFF};
        uint256 hash;
        r >> type >> hash;
        EXPECT_EQ(hash, block->GetBlockHash()) << i;
    }
    server.Deliver(*peer, "getcfcheckpt", CheckptRequest(0, s_recent_tip->GetBlockHash()));
    ASSERT_EQ(OfType(server.Sent(*peer), "cfcheckpt").size(), 1u);

    // The old branch is more than 30 days behind the best header: refused.
    for (const char* type : {"getcfilters", "getcfheaders"}) {
        CNode* old = server.AddPeer(OUR_SERVICES | NODE_COMPACT_FILTERS);
        // Heights 100 to 103 are only four blocks, far below either limit, so the span cannot be
        // the reason for the refusal.
        server.Deliver(*old, type, RangeRequest(0, 100, s_stale_tip->GetBlockHash()));
        EXPECT_TRUE(server.Sent(*old).empty()) << type;
        EXPECT_TRUE(old->m_disconnect) << type;
    }
}

TEST_F(CFilterServingTest, RefusalsDisconnectWithTheirLogLines)
{
    const test::ChildOutcome outcome = test::RunInChild(m_dir.path(), [] {
        test::ChildChecks check;
        FilterServer server{*s_node};
        // True only if the peer is marked for disconnection, was sent nothing and kept a score of
        // 0. Each call adds one peer, so the order of the calls below sets the peer ids in the
        // expected log lines; a case inserted in the middle renumbers those after it.
        const auto refused = [&](uint64_t services, NetPermissionFlags permissions, const std::string& type,
                                 const std::vector<unsigned char>& payload) {
            CNode* peer = server.AddPeer(services, permissions);
            server.Deliver(*peer, type, payload);
            return peer->m_disconnect && server.Sent(*peer).empty() && server.Score(*peer) == 0;
        };
        const uint64_t filters = OUR_SERVICES | NODE_COMPACT_FILTERS;
        const auto none = NetPermissionFlags::NONE;
        check(refused(filters, none, "getcfilters", RangeRequest(1, 0, HashAt(5))), "peer=0: type 1");
        check(refused(filters, none, "getcfcheckpt", CheckptRequest(2, HashAt(5))), "peer=1: type 2");
        // Type 0 is valid in itself. A peer that was not offered filters gets the same
        // "unsupported" line as one asking for an unknown type.
        check(refused(OUR_SERVICES, none, "getcfheaders", RangeRequest(0, 0, HashAt(5))), "peer=2: filters not offered");
        check(refused(filters, none, "getcfilters", RangeRequest(0, 0, Unknown())), "peer=3: unknown stop hash");
        // 0x80000000 is 2,147,483,648, one more than a signed 32-bit height can hold. Read as
        // signed it would be negative and pass as below the stop height of 5.
        check(refused(filters, none, "getcfheaders", RangeRequest(0, 0x80000000, HashAt(5))), "peer=4: start above stop");
        check(refused(filters, none, "getcfilters", RangeRequest(0, 0, HashAt(1000))), "peer=5: 1001 filters");
        check(refused(filters, none, "getcfheaders", RangeRequest(0, 0, HashAt(2000))), "peer=6: 2001 headers");
        // The permission grants filters to a peer the node does not offer them to.
        CNode* allowed = server.AddPeer(OUR_SERVICES, NetPermissionFlags::BLOCK_FILTERS);
        // Heights 3 and 4, hence two filters.
        server.Deliver(*allowed, "getcfilters", RangeRequest(0, 3, HashAt(4)));
        check(OfType(server.Sent(*allowed), "cfilter").size() == 2 && !allowed->m_disconnect, "blockfilters permission");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    const std::string hash5 = HashAt(5).ToString();
    for (const std::string& line : {
             std::string{"peer requested unsupported block filter type: 1, disconnecting peer=0"},
             std::string{"peer requested unsupported block filter type: 2, disconnecting peer=1"},
             std::string{"peer requested unsupported block filter type: 0, disconnecting peer=2"},
             "peer requested invalid block hash: " + Unknown().ToString() + ", disconnecting peer=3",
             std::string{"peer sent invalid getcfilters/getcfheaders with start height 2147483648 and stop height 5, "
                         "disconnecting peer=4"},
             std::string{"peer requested too many cfilters/cfheaders: 1001 / 1000, disconnecting peer=5"},
             std::string{"peer requested too many cfilters/cfheaders: 2001 / 2000, disconnecting peer=6"},
         }) {
        EXPECT_TRUE(test::Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

/** A short chain of its own, for an index that is missing or lags behind. */
TEST(CFilterServingWithoutIndex, DroppedWhileThePeerStays)
{
    ChooseChainParams(ChainType::REGTEST);
    EnsureEccStarted();
    test::TempDir dir;
    ChainBuilder builder;
    const std::vector<CBlock> blocks = builder.Grow(30);
    // One minute past the tip of all 30 blocks, including the ten that are connected only later.
    SetMockTime(std::chrono::seconds{builder.Tip()->nTime + 60});
    const test::ChildOutcome outcome = test::RunInChild(dir.path(), [&] {
        test::ChildChecks check;
        IndexTestNode node{builder.Params()};
        // The first 20 blocks take the chain to height 20, as blocks[i] is at height i + 1.
        node.ConnectAll(std::vector<CBlock>(blocks.begin(), blocks.begin() + 20));
        node.SyncQueue();
        FilterServer server{node};
        const auto hash_at = [&](int height) {
            return WITH_LOCK(cs_main, return node.Driver().Chainman().ActiveChain()[height]->GetBlockHash());
        };
        const uint64_t filters = OUR_SERVICES | NODE_COMPACT_FILTERS;
        // peer=0: no index at all.
        CNode* peer = server.AddPeer(filters);
        server.Deliver(*peer, "getcfilters", RangeRequest(0, 0, hash_at(10)));
        check(server.Sent(*peer).empty() && !peer->m_disconnect, "no index: dropped");

        // An index that stopped at height 20 while the chain went on to 30.
        if (!InitBlockFilterIndex([&] { return node.MakeChain(); }, BlockFilterType::BASIC, 1 << 20, true)) return false;
        BlockFilterIndex& index = *GetBlockFilterIndex(BlockFilterType::BASIC);
        if (!index.Init() || !index.StartBackgroundSync()) return false;
        // The index must reach height 20 before it is stopped. It stays registered afterwards, so
        // requests still find it, but blocks connected from here on leave no filters in it.
        test_chain::WaitForSync(index);
        index.Interrupt();
        index.Stop();
        node.ConnectAll(blocks, 20);
        node.SyncQueue();
        CNode* lagging = server.AddPeer(filters); // peer=1
        // Of heights 15 to 25 the index holds only 15 to 20. The request is dropped whole instead
        // of being answered in part.
        server.Deliver(*lagging, "getcfilters", RangeRequest(0, 15, hash_at(25)));
        server.Deliver(*lagging, "getcfheaders", RangeRequest(0, 15, hash_at(25)));
        // Starting at 23 needs the header of height 22, which the index lacks, so this fails at
        // the previous header. The request before it starts at 15, finds the header of height 14
        // and fails only at the hashes, which gives a different log line.
        server.Deliver(*lagging, "getcfheaders", RangeRequest(0, 23, hash_at(25)));
        // 25 / 1000 is 0, so there is no header to look up and the lag does not matter.
        server.Deliver(*lagging, "getcfcheckpt", CheckptRequest(0, hash_at(25)));
        const std::vector<Message> sent = server.Sent(*lagging);
        check(OfType(sent, "cfilter").empty() && OfType(sent, "cfheaders").empty(), "no partial answers");
        check(OfType(sent, "cfcheckpt").size() == 1, "no checkpoint below 1000: an empty list");
        check(!lagging->m_disconnect, "the peer is not to blame");
        // Heights 15 to 20, six filters: the same peer is still served after its dropped requests.
        server.Deliver(*lagging, "getcfilters", RangeRequest(0, 15, hash_at(20)));
        check(OfType(server.Sent(*lagging), "cfilter").size() == 6, "what the index holds is served");
        // Drops the index while the node it was built on still exists; the node goes when this
        // lambda returns.
        ClearBlockFilterIndexes();
        return check.ok;
    });
    SetMockTime(0s);
    EXPECT_TRUE(outcome.success) << outcome.log;
    // blocks[24] is the stop block at height 25. blocks[21] is at height 22, the block before the
    // range that starts at 23.
    for (const std::string& line : {
             std::string{"Filter index for supported type basic not found\n"},
             "Failed to find block filter in index: filter_type=basic, start_height=15, stop_hash=" +
                 GetBlockIdentity(blocks[24]).ToString(),
             "Failed to find block filter hashes in index: filter_type=basic, start_height=15, stop_hash=" +
                 GetBlockIdentity(blocks[24]).ToString(),
             "Failed to find block filter header in index: filter_type=basic, block_hash=" +
                 GetBlockIdentity(blocks[21]).ToString(),
         }) {
        EXPECT_TRUE(test::Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

} // namespace
