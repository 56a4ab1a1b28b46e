// Choosing the inbound peer to drop: the protection rules one by one, the network ratio step, the
// group that loses a peer, and the connection manager evicting for a FORCE_INBOUND peer.

#include <net.h>

#include <addrman.h>
#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <netbase.h>
#include <netgroup.h>
#include <test/util/child_log.h>
#include <test/util/ecc.h>
#include <test/util/net.h>
#include <test/util/tempdir.h>
#include <test/util/wait.h>
#include <util/scheduler.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {
using namespace std::chrono_literals;

/** A plain inbound IPv4 candidate that no rule favours: worst ping, nothing relayed. */
NodeEvictionCandidate Plain(NodeId id, int64_t connected, uint64_t group)
{
    return NodeEvictionCandidate{
        .id = id,
        .m_connected = std::chrono::seconds{connected},
        .m_min_ping_time = std::chrono::microseconds::max(),
        .m_last_block_time = 0s,
        .m_last_tx_time = 0s,
        .m_has_wanted_services = false,
        .m_relays_txs = true,
        .m_bloom_loaded = false,
        .m_keyed_net_group = group,
        .m_prefer_evict = false,
        .m_is_local = false,
        .m_network = NET_IPV4,
        .m_noban = false,
        .m_conn_type = ConnectionType::INBOUND,
    };
}

/** Twenty long-connected candidates (ids 1000...) that take every slot of the four
 *  unconditional protections, leaving the ratio step and the group choice to the rest. */
std::vector<NodeEvictionCandidate> Strong()
{
    std::vector<NodeEvictionCandidate> out;
    for (int i = 0; i < 20; ++i) out.push_back(Plain(1000 + i, -1000 + i, 5000 + i));
    // Group keys above every test group only for the first four.
    for (int i = 4; i < 20; ++i) out[i].m_keyed_net_group = 10 + i;
    for (int i = 4; i < 12; ++i) out[i].m_min_ping_time = std::chrono::microseconds{i};
    for (int i = 12; i < 16; ++i) out[i].m_last_tx_time = std::chrono::seconds{100000 + i};
    for (int i = 16; i < 20; ++i) out[i].m_last_block_time = std::chrono::seconds{100000 + i};
    return out;
}

std::set<NodeId> Ids(const std::vector<NodeEvictionCandidate>& v)
{
    std::set<NodeId> ids;
    for (const NodeEvictionCandidate& c : v) ids.insert(c.id);
    return ids;
}

TEST(EvictionTest, NoInboundCandidateMeansNoVictimEvenForced)
{
    std::vector<NodeEvictionCandidate> outbound;
    std::vector<NodeEvictionCandidate> noban;
    for (int i = 0; i < 30; ++i) {
        outbound.push_back(Plain(i, i, i));
        outbound.back().m_conn_type = i % 2 ? ConnectionType::OUTBOUND_FULL_RELAY : ConnectionType::BLOCK_RELAY_ONLY;
        noban.push_back(Plain(i, i, i));
        noban.back().m_noban = true;
    }
    for (bool force : {false, true}) {
        EXPECT_FALSE(SelectNodeToEvict(std::vector{outbound}, force)) << force;
        EXPECT_FALSE(SelectNodeToEvict(std::vector{noban}, force)) << force;
    }
}

TEST(EvictionTest, TwentyAreAllProtectedAndTheTwentyFirstGoes)
{
    // Candidate i is i-th best on every measure, so each rule protects a known band: the top
    // groups 17..20, the lowest pings 0..7, the latest transactions 13..16 and blocks 9..12.
    auto make = [](int n) {
        std::vector<NodeEvictionCandidate> v;
        for (int i = 0; i < n; ++i) {
            NodeEvictionCandidate c = Plain(i, i, i);
            c.m_min_ping_time = std::chrono::microseconds{i};
            c.m_last_tx_time = std::chrono::seconds{i};
            c.m_last_block_time = std::chrono::seconds{i};
            v.push_back(c);
        }
        return v;
    };
    EXPECT_FALSE(SelectNodeToEvict(make(20), false));
    EXPECT_EQ(SelectNodeToEvict(make(21), false), NodeId{8});
    EXPECT_EQ(SelectNodeToEvict(make(21), true), NodeId{8}) << "the fallback is only for a fully protected set";

    // Forced with everyone protected: a random inbound, non-NO_BAN candidate, drawn before the
    // protections, so any of them can come out.
    std::vector<NodeEvictionCandidate> mixed = make(20);
    mixed.push_back(Plain(50, 50, 50));
    mixed.back().m_noban = true;
    mixed.push_back(Plain(51, 51, 51));
    mixed.back().m_conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
    std::set<NodeId> seen;
    for (int run = 0; run < 400; ++run) {
        const std::optional<NodeId> v = SelectNodeToEvict(std::vector{mixed}, true);
        ASSERT_TRUE(v);
        ASSERT_LT(*v, 20) << "never a NO_BAN or outbound peer";
        seen.insert(*v);
    }
    EXPECT_GT(seen.size(), 10u);
}

TEST(EvictionTest, BlockRelayOnlyPeersWithWantedServicesAreKept)
{
    // Two weak peers after the strong set: the older W (id 1) and the newer X (id 2) with a
    // recent block. Protecting X leaves W alone (half of one protects nothing); otherwise the
    // ratio step keeps the older W and X goes.
    struct Case {
        bool relays_txs;
        bool wanted_services;
        NodeId victim;
    };
    for (const Case& c : {Case{false, true, 1}, Case{true, true, 2}, Case{false, false, 2}}) {
        std::vector<NodeEvictionCandidate> v = Strong();
        v.push_back(Plain(1, 10, 1));
        NodeEvictionCandidate x = Plain(2, 20, 2);
        x.m_relays_txs = c.relays_txs;
        x.m_has_wanted_services = c.wanted_services;
        x.m_last_block_time = 5s;
        v.push_back(x);
        EXPECT_EQ(SelectNodeToEvict(std::move(v), false), c.victim) << c.relays_txs << c.wanted_services;
    }
}

TEST(EvictionTest, VictimComesFromTheLargestGroupAndPreferredPeersGoFirst)
{
    // After the strong set, four old peers in groups of their own fill the ratio step's half
    // (with no disadvantaged network it protects the longest-connected), so exactly the test
    // peers remain for the group choice.
    struct Peer {
        NodeId id;
        int64_t connected;
        uint64_t group;
        bool prefer_evict;
    };
    struct Case {
        const char* name;
        std::vector<Peer> peers;
        NodeId victim;
    };
    const std::vector<Case> cases{
        {"equal sizes: the group whose newest member connected later", {{1, 500, 7, false}, {2, 600, 7, false}, {3, 550, 8, false}, {4, 700, 8, false}}, 4},
        {"equal sizes, mirrored", {{1, 500, 7, false}, {2, 800, 7, false}, {3, 550, 8, false}, {4, 700, 8, false}}, 2},
        {"larger group wins over a newer peer", {{1, 500, 7, false}, {2, 600, 7, false}, {5, 610, 7, false}, {4, 900, 8, false}}, 5},
        {"a preferred peer beats a larger group", {{1, 500, 7, false}, {2, 600, 7, false}, {5, 610, 7, false}, {4, 400, 8, true}}, 4},
    };
    for (const Case& c : cases) {
        std::vector<NodeEvictionCandidate> v = Strong();
        for (int i = 0; i < static_cast<int>(c.peers.size()); ++i) v.push_back(Plain(100 + i, i, 100 + i));
        for (const Peer& p : c.peers) {
            v.push_back(Plain(p.id, p.connected, p.group));
            v.back().m_prefer_evict = p.prefer_evict;
        }
        EXPECT_EQ(SelectNodeToEvict(std::move(v), false), c.victim) << c.name;
    }
}

TEST(EvictionTest, RatioProtectsDisadvantagedNetworksThenTheLongestConnected)
{
    // Candidate i connected at time i (lower is older); `kinds` gives each one's network.
    struct Case {
        const char* name;
        std::string kinds;
        std::set<NodeId> kept;
    };
    const std::vector<Case> cases{
        {"2 onion and 6 I2P of 20: onion 2, I2P 2+1, then the 5 oldest",
         "4444444444442222223" "3", {18, 19, 12, 13, 14, 0, 1, 2, 3, 4}},
        {"below 4 no network is protected", "443", {0}},
        {"equal counts: I2P before onion", "4432", {3, 0}},
        {"equal counts: CJDNS before I2P", "44c2", {2, 0}},
        {"equal counts: local before onion", "443l", {3, 0}},
        {"fewer candidates first: one onion before two CJDNS", "cc43", {3, 0}},
        {"shared slots: one onion, then one of four CJDNS", "4c3c4c4c", {2, 1, 0, 3}},
        {"no disadvantaged peers: the oldest half", "444444", {0, 1, 2}},
    };
    // In `kinds`: '4' IPv4, '2' I2P, '3' onion, 'c' CJDNS, 'l' localhost.
    for (const Case& c : cases) {
        std::vector<NodeEvictionCandidate> v;
        for (size_t i = 0; i < c.kinds.size(); ++i) {
            NodeEvictionCandidate n = Plain(static_cast<NodeId>(i), static_cast<int64_t>(i), i);
            switch (c.kinds[i]) {
            case '2': n.m_network = NET_I2P; break;
            case '3': n.m_network = NET_ONION; break;
            case 'c': n.m_network = NET_CJDNS; break;
            case 'l': n.m_network = NET_UNROUTABLE; n.m_is_local = true; break;
            default: break;
            }
            v.push_back(n);
        }
        std::set<NodeId> all = Ids(v);
        ProtectEvictionCandidatesByRatio(v);
        std::set<NodeId> kept;
        const std::set<NodeId> left = Ids(v);
        for (NodeId id : all) {
            if (!left.count(id)) kept.insert(id);
        }
        EXPECT_EQ(kept, c.kept) << c.name;
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.m_connected > b.m_connected; }))
            << c.name << ": the rest is left newest first";
    }
}

using test::WaitFor;

class EvictionConnmanTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ChooseChainParams(ChainType::REGTEST);
        EnsureEccStarted();
    }
    test::TempDir m_dir;
};

TEST_F(EvictionConnmanTest, FullNodeEvictsOnlyForAForcedInboundPeer)
{
    const auto outcome = test::RunInChild(m_dir.path(), [&] {
        // A stop writes peers.dat; it belongs in the test's directory.
        g_args.ForceSetValue("-datadir", fs::PathToString(m_dir.path()));
        g_args.ForgetCachedPaths();
        fs::create_directories(g_args.ResolveDataDir(/*net_specific=*/true));
        bool ok{true};
        auto check = [&](bool cond, const char* what) {
            if (!cond) {
                ok = false;
                std::fprintf(stderr, "check failed: %s\n", what);
            }
        };
        NetGroupManager netgroupman{{}};
        AddrMan addrman{netgroupman, true, 0};
        test::TestMsgProc msgproc;
        CScheduler scheduler;
        CConnman connman{1, 2, addrman, netgroupman, Params()};
        msgproc.m_connman = &connman;
        const uint16_t port = test::FreeLoopbackPort();
        CConnman::Options options;
        options.m_max_automatic_connections = 13; // 11 outbound slots, 2 inbound
        options.m_msgproc = &msgproc;
        options.m_send_buffer_max = 1'000'000;
        options.m_recv_flood_size = 5'000'000;
        options.m_use_addrman_outgoing = false;
        options.m_binds = {LookupNumericService("127.0.0.1", port)};
        options.m_whitelist_incoming = {WhitelistEntry{NetPermissionFlags::FORCE_INBOUND, LookupSubNet("127.0.0.9/32")}};
        check(connman.Start(scheduler, options), "start");
        const CService dest = LookupNumericService("127.0.0.1", port);

        auto a = test::ConnectFrom("127.0.0.2", dest);
        auto b = test::ConnectFrom("127.0.0.3", dest);
        check(WaitFor([&] { return connman.GetNodeCount(NodeDirection::INBOUND_NODES) == 2; }), "two admitted");
        // Two peers are all protected: a plain newcomer is turned away.
        auto plain = test::ConnectFrom("127.0.0.4", dest);
        char ch;
        check(plain && plain->Recv(&ch, 1, 0) == 0, "plain newcomer closed");
        check(connman.GetNodeCount(NodeDirection::INBOUND_NODES) == 2, "both still there");

        auto forced = test::ConnectFrom("127.0.0.9", dest);
        check(forced != nullptr, "forced connect");
        check(WaitFor([&] {
                  std::vector<CNodeStats> stats;
                  connman.GetNodeStats(stats);
                  int old_ones{0};
                  bool have_forced{false};
                  for (const CNodeStats& s : stats) {
                      if (s.m_addr.ToStringAddr() == "127.0.0.9") have_forced = s.m_forced_inbound;
                      if (s.m_addr.ToStringAddr() == "127.0.0.2" || s.m_addr.ToStringAddr() == "127.0.0.3") ++old_ones;
                  }
                  return have_forced && old_ones == 1;
              }),
              "one old peer replaced by the forced one");
        connman.Interrupt();
        connman.Stop();
        return ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    EXPECT_NE(outcome.log.find("failed to find an eviction candidate - connection dropped (full)"), std::string::npos)
        << outcome.log;
    EXPECT_NE(outcome.log.find("selected inbound connection for eviction, disconnecting peer="), std::string::npos)
        << outcome.log;
}

} // namespace
