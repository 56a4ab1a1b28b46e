// Reconciliation registration: the states of a peer from pre-registration to forgetting, the
// register results, and the short-id keys both sides derive from the two salts; then the offer and
// the registration through the peer manager's handshake, with every refusal.

#include <node/txreconciliation.h>

#include <crypto/sha256.h>
#include <kernel/chainparams_select.h>
#include <net_processing_impl.h>
#include <test/util/child_log.h>
#include <test/util/ecc.h>
#include <test/util/node_fixture.h>
#include <test/util/tempdir.h>
#include <util/endian.h>
#include <util/logging.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace {

/** The keys as BIP 330 defines them, computed here from plain SHA-256: the tagged hash of the
 *  smaller salt then the larger, little-endian, split into two little-endian words. */
std::pair<uint64_t, uint64_t> ExpectedKeys(uint64_t salt1, uint64_t salt2)
{
    const std::string tag{"Tx Relay Salting"};
    unsigned char tag_hash[32];
    SHA256Hasher{}.Write(reinterpret_cast<const unsigned char*>(tag.data()), tag.size()).Finalize(tag_hash);
    unsigned char salts[16];
    WriteLE64(salts, std::min(salt1, salt2));
    WriteLE64(salts + 8, std::max(salt1, salt2));
    unsigned char digest[32];
    SHA256Hasher{}.Write(tag_hash, 32).Write(tag_hash, 32).Write(salts, 16).Finalize(digest);
    return {ReadLE64(digest), ReadLE64(digest + 8)};
}

} // namespace

TEST(TxReconciliation, RegisterResultsByState)
{
    TxReconciliationTracker tracker{TXRECONCILIATION_VERSION};
    // Never pre-registered: nothing stored.
    EXPECT_EQ(tracker.RegisterPeer(0, true, 1, 1), ReconciliationRegisterResult::NOT_FOUND);
    EXPECT_FALSE(tracker.IsPeerRegistered(0));

    struct Case {
        uint32_t peer_version;
        ReconciliationRegisterResult result;
    };
    // A peer at a higher version is taken at ours; version 0 has nothing in common.
    const Case cases[]{{0, ReconciliationRegisterResult::PROTOCOL_VIOLATION},
                       {1, ReconciliationRegisterResult::SUCCESS},
                       {7, ReconciliationRegisterResult::SUCCESS},
                       {0xFFFFFFFF, ReconciliationRegisterResult::SUCCESS}};
    NodeId id{1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer_version);
        tracker.PreRegisterPeer(id);
        EXPECT_FALSE(tracker.IsPeerRegistered(id));
        EXPECT_EQ(tracker.RegisterPeer(id, false, c.peer_version, 42), c.result);
        const bool registered = c.result == ReconciliationRegisterResult::SUCCESS;
        EXPECT_EQ(tracker.IsPeerRegistered(id), registered);
        if (!registered) {
            // A failed registration leaves the peer pre-registered: a correct retry succeeds.
            EXPECT_EQ(tracker.RegisterPeer(id, false, 1, 42), ReconciliationRegisterResult::SUCCESS);
        }
        ++id;
    }

    // A second registration is refused and keeps the first keys.
    const uint64_t salt = tracker.PreRegisterPeer(100);
    ASSERT_EQ(tracker.RegisterPeer(100, true, 1, 5), ReconciliationRegisterResult::SUCCESS);
    const auto first = tracker.GetRegisteredState(100);
    ASSERT_TRUE(first);
    EXPECT_EQ(tracker.RegisterPeer(100, true, 1, 6), ReconciliationRegisterResult::ALREADY_REGISTERED);
    const auto kept = tracker.GetRegisteredState(100);
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::make_pair(kept->m_k0, kept->m_k1), ExpectedKeys(salt, 5));

    // Forgotten peers are gone; forgetting twice is harmless.
    tracker.ForgetPeer(100);
    EXPECT_FALSE(tracker.IsPeerRegistered(100));
    tracker.ForgetPeer(100);
    EXPECT_EQ(tracker.RegisterPeer(100, true, 1, 5), ReconciliationRegisterResult::NOT_FOUND);
}

TEST(TxReconciliation, BothSidesDeriveTheSameKeys)
{
    // Two nodes, each pre-registering the other and registering the other's salt.
    TxReconciliationTracker outbound_side{TXRECONCILIATION_VERSION};
    TxReconciliationTracker inbound_side{TXRECONCILIATION_VERSION};
    const uint64_t salt_a = outbound_side.PreRegisterPeer(7);
    const uint64_t salt_b = inbound_side.PreRegisterPeer(9);
    ASSERT_EQ(outbound_side.RegisterPeer(7, /*is_peer_inbound=*/false, 1, salt_b), ReconciliationRegisterResult::SUCCESS);
    ASSERT_EQ(inbound_side.RegisterPeer(9, /*is_peer_inbound=*/true, 1, salt_a), ReconciliationRegisterResult::SUCCESS);
    const auto a = outbound_side.GetRegisteredState(7);
    const auto b = inbound_side.GetRegisteredState(9);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->m_k0, b->m_k0);
    EXPECT_EQ(a->m_k1, b->m_k1);
    EXPECT_EQ(std::make_pair(a->m_k0, a->m_k1), ExpectedKeys(salt_a, salt_b));
    // The side that connected out initiates.
    EXPECT_TRUE(a->m_we_initiate);
    EXPECT_FALSE(b->m_we_initiate);

    // Equal salts are both written.
    TxReconciliationTracker tracker{TXRECONCILIATION_VERSION};
    const uint64_t salt = tracker.PreRegisterPeer(1);
    ASSERT_EQ(tracker.RegisterPeer(1, true, 1, salt), ReconciliationRegisterResult::SUCCESS);
    const auto same = tracker.GetRegisteredState(1);
    ASSERT_TRUE(same);
    EXPECT_EQ(std::make_pair(same->m_k0, same->m_k1), ExpectedKeys(salt, salt));
}

TEST(TxReconciliation, StateChangesAreLogged)
{
    test::TempDir dir;
    const test::ChildOutcome outcome = test::RunInChild(dir.path(), [] {
        LoggerInstance().EnableCategory(VLLog::LogFlags::TXRECONCILIATION);
        TxReconciliationTracker tracker{TXRECONCILIATION_VERSION};
        tracker.PreRegisterPeer(3);
        tracker.RegisterPeer(3, true, 1, 1);
        tracker.ForgetPeer(3);
        tracker.ForgetPeer(3);
        tracker.ForgetPeer(99);
        return true;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    for (const char* line : {"Pre-register peer=3\n", "Register peer=3 (inbound=1)\n",
                             "Forget txreconciliation state of peer=3\n"}) {
        EXPECT_TRUE(test::Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
    // Only a peer that had a state is reported forgotten.
    EXPECT_FALSE(test::Contains(outcome.log, "peer=99")) << outcome.log;
}

namespace {
constexpr int64_t T0{1'700'000'000};

std::vector<unsigned char> RcnclPayload(uint32_t version, uint64_t salt)
{
    std::vector<unsigned char> out;
    VectorWriter{out, 0} << version << salt;
    return out;
}

/** Our offer among `msgs`: the salt, when one was sent before "verack". */
std::optional<uint64_t> OfferedSalt(const std::vector<test::Message>& msgs)
{
    for (const test::Message& m : msgs) {
        if (m.first == "verack") return std::nullopt;
        if (m.first != "sendtxrcncl") continue;
        uint32_t version{0};
        uint64_t salt{0};
        SpanReader{std::as_bytes(std::span{m.second})} >> version >> salt;
        if (version != TXRECONCILIATION_VERSION || m.second.size() != 12) return std::nullopt;
        return salt;
    }
    return std::nullopt;
}
} // namespace

TEST(TxReconciliationHandshake, OfferRegistrationAndRefusals)
{
    test::TempDir dir;
    const test::ChildOutcome outcome = test::RunInChild(dir.path(), [] {
        test::ChildChecks check;
        ChooseChainParams(ChainType::REGTEST);
        EnsureEccStarted();
        SetMockTime(std::chrono::seconds{T0});
        test::NodeFixtureOptions options;
        options.peerman.reconcile_txs = true;
        test::NodeFixture f{options};
        auto& impl = static_cast<PeerManagerImpl&>(f.Peerman());
        TxReconciliationTracker& tracker = *impl.TxReconciliation();
        int next{1};
        const auto add = [&](ConnectionType type) {
            return f.AddPeer(type, tinyformat::format("11.%d.0.1:%d", next++, type == ConnectionType::INBOUND ? 5000 : 18444));
        };
        const auto version = [&](CNode* node, test::VersionFields v = {}) {
            if (!node->IsInbound()) f.Round(*node);
            f.Deliver(*node, "version", test::VersionPayload(v));
            return OfferedSalt(f.Sent(*node));
        };

        // peer=0: the whole road; registered once "verack" came with wtxid relay.
        CNode* full = add(ConnectionType::INBOUND);
        check(version(full).has_value(), "offer before verack");
        f.Deliver(*full, "wtxidrelay");
        f.Deliver(*full, "sendtxrcncl", RcnclPayload(1, 77));
        f.Deliver(*full, "verack");
        check(tracker.IsPeerRegistered(full->GetId()) && !full->m_disconnect, "registered");
        const auto state = tracker.GetRegisteredState(full->GetId());
        check(state && !state->m_we_initiate, "an inbound peer initiates");
        // A second offer after "verack" ends the connection.
        f.Deliver(*full, "sendtxrcncl", RcnclPayload(1, 78));
        check(full->m_disconnect, "after verack");

        // peer=1: registered without wtxid relay, forgotten at "verack".
        CNode* no_wtxid = add(ConnectionType::OUTBOUND_FULL_RELAY);
        check(version(no_wtxid).has_value(), "outbound offer");
        f.Deliver(*no_wtxid, "sendtxrcncl", RcnclPayload(1, 5));
        check(tracker.IsPeerRegistered(no_wtxid->GetId()), "registered before verack");
        f.Deliver(*no_wtxid, "verack");
        check(!tracker.IsPeerRegistered(no_wtxid->GetId()), "no wtxid relay: forgotten");

        // peer=2: never answered our offer, which ends with "verack".
        CNode* silent = add(ConnectionType::INBOUND);
        version(silent);
        f.Deliver(*silent, "wtxidrelay");
        f.Deliver(*silent, "verack");
        check(tracker.RegisterPeer(silent->GetId(), true, 1, 5) == ReconciliationRegisterResult::NOT_FOUND,
              "unanswered offer dropped");

        // peer=3: an old version gets no offer, and its own is ignored.
        CNode* old = add(ConnectionType::INBOUND);
        check(!version(old, {.version = 70015}), "no offer below 70016");
        f.Deliver(*old, "sendtxrcncl", RcnclPayload(1, 5));
        check(!old->m_disconnect && !tracker.IsPeerRegistered(old->GetId()), "unexpected signal ignored");

        // peer=4: a peer that wants no transactions gets no offer and may not make one.
        CNode* no_relay = add(ConnectionType::INBOUND);
        check(!version(no_relay, {.relay = false}), "no offer without relay");
        f.Deliver(*no_relay, "sendtxrcncl", RcnclPayload(1, 5));
        check(no_relay->m_disconnect, "no relay to us");

        // peer=5: a block-relay-only connection was told we take no transactions.
        CNode* block_only = add(ConnectionType::BLOCK_RELAY_ONLY);
        check(!version(block_only), "no offer to block-relay-only");
        f.Deliver(*block_only, "sendtxrcncl", RcnclPayload(1, 5));
        check(block_only->m_disconnect, "no relay from us");

        // peer=6 and peer=7: registering twice, and version 0.
        CNode* twice = add(ConnectionType::OUTBOUND_FULL_RELAY);
        version(twice);
        f.Deliver(*twice, "sendtxrcncl", RcnclPayload(2, 5));
        check(tracker.GetRegisteredState(twice->GetId()) && tracker.GetRegisteredState(twice->GetId())->m_we_initiate,
              "a higher version is taken at ours; we initiate to outbound peers");
        f.Deliver(*twice, "sendtxrcncl", RcnclPayload(1, 6));
        check(twice->m_disconnect, "already registered");
        CNode* zero = add(ConnectionType::INBOUND);
        version(zero);
        f.Deliver(*zero, "sendtxrcncl", RcnclPayload(0, 5));
        check(zero->m_disconnect && !tracker.IsPeerRegistered(zero->GetId()), "version 0");

        // peer=8: addr-fetch connections are never offered reconciliation.
        check(!version(add(ConnectionType::ADDR_FETCH)), "no offer to addr-fetch");

        // Removing a peer forgets it.
        CNode* leaving = add(ConnectionType::INBOUND); // peer=9
        version(leaving);
        f.Deliver(*leaving, "wtxidrelay");
        f.Deliver(*leaving, "sendtxrcncl", RcnclPayload(1, 9));
        f.Deliver(*leaving, "verack");
        const NodeId leaving_id = leaving->GetId();
        check(tracker.IsPeerRegistered(leaving_id), "registered before leaving");
        leaving->m_disconnect = true;
        f.RemoveDisconnected();
        check(!tracker.IsPeerRegistered(leaving_id), "forgotten when removed");

        // A node that takes no transactions offers nothing.
        test::NodeFixtureOptions blocks_only;
        blocks_only.peerman.reconcile_txs = true;
        blocks_only.peerman.ignore_incoming_txs = true;
        test::NodeFixture g{blocks_only};
        CNode* peer = g.AddPeer(ConnectionType::INBOUND, "11.99.0.1:5000");
        g.Deliver(*peer, "version", test::VersionPayload({}));
        check(!OfferedSalt(g.Sent(*peer)), "no offer with -blocksonly");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    for (const char* line : {
             "sendtxrcncl received after verack, disconnecting peer=0",
             "Ignore unexpected txreconciliation signal from peer=3\n",
             "sendtxrcncl received which indicated no tx relay to us, disconnecting peer=4",
             "sendtxrcncl received to which we indicated no tx relay, disconnecting peer=5",
             "txreconciliation protocol violation (sendtxrcncl received from already registered peer), disconnecting peer=6",
             "txreconciliation protocol violation, disconnecting peer=7",
         }) {
        EXPECT_TRUE(test::Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}
