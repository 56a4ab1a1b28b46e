// Reconciliation registration: the states of a peer from pre-registration to forgetting, the
// register results, and the short-id keys both sides derive from the two salts.

#include <node/txreconciliation.h>

#include <crypto/sha256.h>
#include <test/util/child_log.h>
#include <test/util/tempdir.h>
#include <util/endian.h>
#include <util/logging.h>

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
