#include <net.h>

#include <addrman.h>
#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <netbase.h>
#include <netgroup.h>
#include <test/util/child_log.h>
#include <test/util/net.h>
#include <test/util/ecc.h>
#include <test/util/tempdir.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <sys/socket.h>

namespace {
constexpr int64_t NET_T0{1'700'000'000};

CNode* MakeNode(NodeId id, ConnectionType type, uint64_t flood_size, std::shared_ptr<Sock> sock = nullptr,
                const std::string& addr = "1.2.3.4:8333", const std::string& name = "")
{
    CNodeOptions options;
    options.recv_flood_size = flood_size;
    return new CNode(id, std::move(sock), CAddress{LookupNumericService(addr), NODE_NONE}, 0, 0, CService{}, name,
                     type, /*inbound_onion=*/false, 0, std::move(options));
}

/** The node's received-bytes counters, copied under their lock. */
std::map<std::string, uint64_t> RecvBytesPerType(CNode& node)
{
    LOCK(node.m_recv_mutex);
    return node.mapRecvBytesPerMsgType;
}

class NetNodeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ChooseChainParams(ChainType::REGTEST);
        EnsureEccStarted();
        SetMockTimeSeconds(NET_T0);
    }
    void TearDown() override { SetMockTimeSeconds(0); }

    /** An inbound node in framed mode and the peer that talks to it. */
    struct Pair {
        std::unique_ptr<CNode> node;
        V2Transport peer{99, /*initiating=*/true};
    };
    std::unique_ptr<Pair> Connected(uint64_t flood_size)
    {
        auto pair = std::make_unique<Pair>();
        pair->node.reset(MakeNode(0, ConnectionType::INBOUND, flood_size));
        EXPECT_TRUE(test::HandshakeWithNode(*pair->node, pair->peer));
        return pair;
    }
};

TEST_F(NetNodeTest, ReceiveQueuesMessagesInOrderAndCountsTypes)
{
    auto p = Connected(5'000'000);
    CNode& node = *p->node;
    EXPECT_EQ(RecvBytesPerType(node).size(), KNOWN_MESSAGE_TYPES.size() + 1);

    std::vector<uint8_t> bytes = test::EncodeMessage(p->peer, "ping", std::vector<unsigned char>(8, 1));
    const std::vector<uint8_t> second = test::EncodeMessage(p->peer, "zzunknown", {1, 2, 3});
    bytes.insert(bytes.end(), second.begin(), second.end());

    bool complete{false};
    ASSERT_TRUE(node.ReceiveMsgBytes(bytes, complete));
    EXPECT_TRUE(complete);
    EXPECT_GT(RecvBytesPerType(node).at("ping"), 0U);
    EXPECT_EQ(RecvBytesPerType(node).size(), KNOWN_MESSAGE_TYPES.size() + 1) << "unknown types never grow the map";

    node.MarkReceivedForProcessing();
    auto first = node.PollMessage();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first.m_type, "ping");
    EXPECT_EQ(RecvBytesPerType(node).at("ping"), first->first.m_wire_size);
    EXPECT_TRUE(first->second);
    auto last = node.PollMessage();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->first.m_type, "zzunknown");
    EXPECT_EQ(RecvBytesPerType(node).at("*other*"), last->first.m_wire_size);
    EXPECT_FALSE(last->second);
    EXPECT_FALSE(node.PollMessage());

    // An empty read only touches the receive time.
    SetMockTimeSeconds(NET_T0 + 5);
    const uint64_t before = RecvBytesPerType(node).at("ping");
    ASSERT_TRUE(node.ReceiveMsgBytes({}, complete));
    EXPECT_FALSE(complete);
    EXPECT_EQ(node.m_last_recv.load().count(), NET_T0 + 5);
    EXPECT_EQ(RecvBytesPerType(node).at("ping"), before);

    // Garbage in framed mode is a protocol error: disconnect.
    std::vector<uint8_t> junk(64, 0xAB);
    EXPECT_FALSE(node.ReceiveMsgBytes(junk, complete));
}

TEST_F(NetNodeTest, FloodThresholdPausesAndResumesReading)
{
    // Measure one message's accounted memory, then set the threshold to exactly two of them.
    uint64_t one{0};
    {
        auto p = Connected(5'000'000);
        bool complete;
        ASSERT_TRUE(p->node->ReceiveMsgBytes(test::EncodeMessage(p->peer, "tx", std::vector<unsigned char>(1000, 7)), complete));
        p->node->MarkReceivedForProcessing();
        one = NetMessageMemoryUsage(p->node->PollMessage()->first);
    }
    auto p = Connected(2 * one);
    CNode& node = *p->node;
    bool complete;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(node.ReceiveMsgBytes(test::EncodeMessage(p->peer, "tx", std::vector<unsigned char>(1000, 7)), complete));
        node.MarkReceivedForProcessing();
    }
    EXPECT_FALSE(node.m_pause_recv) << "exactly at the threshold reading goes on";
    ASSERT_TRUE(node.ReceiveMsgBytes(test::EncodeMessage(p->peer, "tx", std::vector<unsigned char>(1000, 7)), complete));
    node.MarkReceivedForProcessing();
    EXPECT_TRUE(node.m_pause_recv);
    ASSERT_TRUE(node.PollMessage());
    EXPECT_FALSE(node.m_pause_recv) << "back at the threshold: resume";
}

TEST_F(NetNodeTest, DefaultFloodSizePausesAtFiveMillionBytes)
{
    auto p = Connected(5'000'000);
    CNode& node = *p->node;
    bool complete;
    int messages{0};
    while (!node.m_pause_recv && messages < 10) {
        ASSERT_TRUE(node.ReceiveMsgBytes(test::EncodeMessage(p->peer, "block", std::vector<unsigned char>(1'000'000, 1)), complete));
        node.MarkReceivedForProcessing();
        ++messages;
    }
    EXPECT_EQ(messages, 5) << "five 1 MB messages exceed 5,000,000 bytes, four do not";
    while (node.m_pause_recv) ASSERT_TRUE(node.PollMessage());
    EXPECT_TRUE(node.PollMessage()) << "reading resumed with messages still queued";
}

TEST_F(NetNodeTest, NamesDisconnectMessagesAndClose)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Sock other{fds[1]};
    std::unique_ptr<CNode> node{MakeNode(7, ConnectionType::INBOUND, 1, std::make_shared<Sock>(fds[0]), "[2001:db8::1]:8333")};
    EXPECT_EQ(node->m_addr_name, "[2001:db8::1]:8333");
    EXPECT_EQ(node->m_destination, "");
    EXPECT_EQ(node->DisconnectMessage(false), "disconnecting peer=7");
    EXPECT_EQ(node->DisconnectMessage(true), "disconnecting peer=7 peeraddr=[2001:db8::1]:8333");
    EXPECT_EQ(node->m_connected.count(), NET_T0);
    node->CloseSocketDisconnect();
    EXPECT_TRUE(node->m_disconnect);
    char c;
    EXPECT_EQ(other.Recv(&c, 1, 0), 0) << "the node's socket is closed";
    node->CloseSocketDisconnect(); // a second close is harmless

    std::unique_ptr<CNode> outbound{MakeNode(8, ConnectionType::MANUAL, 1, nullptr, "1.2.3.4:1", "seed.example:8333")};
    EXPECT_EQ(outbound->m_addr_name, "seed.example:8333");
    EXPECT_TRUE(outbound->IsManualOrFullOutboundConn());
    EXPECT_FALSE(node->IsManualOrFullOutboundConn());
}

TEST_F(NetNodeTest, MessageCaptureRecordAndFailure)
{
    test::TempDir dir;
    g_args.ForceSetValue("-datadir", fs::PathToString(dir.path()));
    const CAddress addr{LookupNumericService("[2001:db8::1]:8333"), NODE_NONE};
    const std::vector<unsigned char> payload{1, 2, 3, 4, 5, 6, 7, 8};
    AppendMessageCapture(addr, "ping", payload, /*is_incoming=*/false);
    const fs::path file = g_args.ResolveDataDir(true) / "message_capture" / "[2001_db8__1]_8333" / "msgs_sent.dat";
    std::ifstream in{file, std::ios::binary};
    std::vector<unsigned char> record{std::istreambuf_iterator<char>{in}, {}};
    ASSERT_EQ(record.size(), 32U);
    std::vector<unsigned char> expected(8);
    for (int i = 0; i < 8; ++i) expected[i] = static_cast<unsigned char>(static_cast<uint64_t>(NET_T0 * 1'000'000) >> (8 * i));
    for (char c : std::string{"ping"}) expected.push_back(c);
    expected.resize(20, 0);
    expected.insert(expected.end(), {8, 0, 0, 0});
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(record, expected);

    // A full disk: the close fails and says so.
    const fs::path recv = file.parent_path() / "msgs_recv.dat";
    fs::create_symlink("/dev/full", recv);
    try {
        AppendMessageCapture(addr, "ping", payload, /*is_incoming=*/true);
        ADD_FAILURE() << "no error on a full disk";
    } catch (const std::ios_base::failure& e) {
        EXPECT_NE(std::string{e.what()}.find("after write, file contents are likely incomplete"), std::string::npos);
    }
    g_args.ForceSetValue("-datadir", "");
}

class TrafficTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ChooseChainParams(ChainType::MAIN);
        SetMockTimeSeconds(NET_T0);
    }
    void TearDown() override { SetMockTimeSeconds(0); }
    NetGroupManager m_netgroupman{{}};
    AddrMan m_addrman{m_netgroupman, true, 0};
};

TEST_F(TrafficTest, UploadBudgetCycles)
{
    CConnman connman{1, 2, m_addrman, m_netgroupman, Params()};
    EXPECT_FALSE(connman.OutboundTargetReached(false));
    EXPECT_FALSE(connman.OutboundTargetReached(true));
    EXPECT_EQ(connman.GetOutboundTargetBytesLeft(), 0U);
    EXPECT_EQ(connman.GetMaxOutboundTimeLeftInCycle().count(), 0);

    connman.SetMaxOutboundTarget(100'000'000);
    EXPECT_EQ(connman.GetMaxOutboundTimeLeftInCycle().count(), 86'400);
    EXPECT_EQ(connman.GetOutboundTargetBytesLeft(), 100'000'000U);
    // A whole day reserves 120 blocks of 2,400,000 bytes: more than the target.
    EXPECT_TRUE(connman.OutboundTargetReached(true));
    EXPECT_FALSE(connman.OutboundTargetReached(false));

    connman.RecordBytesSent(60'000'000);
    SetMockTimeSeconds(NET_T0 + 86'400);
    connman.RecordBytesSent(40'000'000); // exactly a day later: still the old cycle
    EXPECT_TRUE(connman.OutboundTargetReached(false));
    EXPECT_EQ(connman.GetOutboundTargetBytesLeft(), 0U);
    EXPECT_EQ(connman.GetMaxOutboundTimeLeftInCycle().count(), 0);

    SetMockTimeSeconds(NET_T0 + 86'401);
    EXPECT_EQ(connman.GetMaxOutboundTimeLeftInCycle().count(), 0) << "ran out; no new cycle before the next send";
    EXPECT_TRUE(connman.OutboundTargetReached(false));
    connman.RecordBytesSent(5);
    EXPECT_EQ(connman.GetOutboundTargetBytesLeft(), 100'000'000U - 5);
    EXPECT_EQ(connman.GetMaxOutboundTimeLeftInCycle().count(), 86'400);
    EXPECT_EQ(connman.GetTotalBytesSent(), 100'000'005U);

    connman.SetMaxOutboundTarget(4);
    EXPECT_TRUE(connman.OutboundTargetReached(false));
    EXPECT_TRUE(connman.OutboundTargetReached(true));
    EXPECT_EQ(connman.GetOutboundTargetBytesLeft(), 0U);

    // The sent total is 64-bit: it does not wrap at 4 GiB.
    connman.RecordBytesSent(uint64_t{5} << 32);
    EXPECT_EQ(connman.GetTotalBytesSent(), 100'000'005U + (uint64_t{5} << 32));
    connman.RecordBytesRecv(7);
    EXPECT_EQ(connman.GetTotalBytesRecv(), 7U);
}

TEST_F(TrafficTest, LimitsFromMaxConnections)
{
    CConnman connman{1, 2, m_addrman, m_netgroupman, Params()};
    struct Case {
        int n, full, block, outbound, inbound;
    };
    for (const Case c : {Case{125, 8, 2, 11, 114}, Case{8, 8, 0, 9, 0}, Case{0, 0, 0, 1, 0}}) {
        CConnman::Options options;
        options.m_max_automatic_connections = c.n;
        connman.ApplyOptions(options);
        EXPECT_EQ(connman.GetMaxOutboundFullRelay(), c.full) << c.n;
        EXPECT_EQ(connman.GetMaxOutboundBlockRelay(), c.block) << c.n;
        EXPECT_EQ(connman.GetMaxAutomaticOutbound(), c.outbound) << c.n;
        EXPECT_EQ(connman.GetMaxInbound(), c.inbound) << c.n;
    }
}
} // namespace
