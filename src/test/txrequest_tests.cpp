/*
 * Drives TxRequestTracker through announcing, choosing, requesting, expiring and forgetting, with
 * made-up peers and hashes and with times passed in by hand, so no real clock is involved. The
 * scenarios go through Checked, which verifies the tracker's state after the calls it forwards;
 * only the priority test uses bare trackers. The usual path is Add, then Requestable, which both
 * advances the tracker to the given time and tells what one peer may be asked for, then Requested,
 * and at last Responded or an expiry noticed by a later Requestable. A long pseudo-random run then
 * mixes these calls.
 */
#include <txrequest.h>

#include <util/random.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Expired = std::vector<std::pair<NodeId, GenTxid>>;

// Equal n gives the same hash and different n different ones, so a test can name a hash by a small
// number. The fixed last byte keeps even Hash(0) from being all zero.
uint256 Hash(uint8_t n)
{
    uint256 h;
    h.data()[0] = n;
    h.data()[31] = 0x77;
    return h;
}

/** A tracker that checks its invariants after every call the tests make through it. */
class Checked
{
public:
    // Deterministic, so the ranking of peers for a hash is the same in every run. Tests read the
    // counters on it directly; a change made directly on it skips the checks below.
    TxRequestTracker m_tracker{/*deterministic=*/true};

    void Add(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime)
    {
        m_tracker.AddAnnouncement(peer, gtxid, preferred, reqtime);
        m_tracker.SanityCheck();
    }
    // More than a query: it moves announcements between states for the time `now`, so the second
    // check has to follow at once and with the same `now`.
    std::vector<GenTxid> Requestable(NodeId peer, std::chrono::microseconds now, Expired* expired = nullptr)
    {
        auto ret = m_tracker.Requestable(peer, now, expired);
        m_tracker.SanityCheck();
        m_tracker.PostGetRequestableSanityCheck(now);
        return ret;
    }
    void Requested(NodeId peer, const uint256& hash, std::chrono::microseconds expiry)
    {
        m_tracker.MarkRequested(peer, hash, expiry);
        m_tracker.SanityCheck();
    }
    void Responded(NodeId peer, const uint256& hash)
    {
        m_tracker.MarkResponded(peer, hash);
        m_tracker.SanityCheck();
    }
    void DropPeer(NodeId peer)
    {
        m_tracker.DropPeer(peer);
        m_tracker.SanityCheck();
    }
    std::vector<NodeId> Candidates(const uint256& hash) const
    {
        // CandidatePeers appends to the list it is given, so it must start empty to hold just this
        // hash's candidates.
        std::vector<NodeId> peers;
        m_tracker.CandidatePeers(hash, peers);
        return peers;
    }
};

const std::vector<GenTxid> NONE;

/** Peers a and b, not preferred, ranked by their priority for `hash`: (better, worse). */
std::pair<NodeId, NodeId> RankedPeers(const TxRequestTracker& tracker, const uint256& hash, NodeId a = 1, NodeId b = 2)
{
    // The preferred flag is left out, so this predicts the choice only between non-preferred
    // announcements that are both due.
    return tracker.ComputePriority(hash, a, false) > tracker.ComputePriority(hash, b, false) ? std::pair{a, b} : std::pair{b, a};
}

TEST(TxRequestTrackerTest, PreferredPeerIsChosen)
{
    const uint256 h = Hash(1);
    for (const bool preferred_first : {true, false}) {
        Checked t;
        // Both rounds announce the preferred peer first; what changes is its id, 1 and then 2. A
        // choice made by id alone would fail one of the rounds.
        t.Add(preferred_first ? 1 : 2, GenTxid::Txid(h), true, 10us);
        t.Add(preferred_first ? 2 : 1, GenTxid::Txid(h), false, 10us);
        const NodeId preferred = preferred_first ? 1 : 2, other = preferred_first ? 2 : 1;
        EXPECT_EQ(t.Requestable(other, 9us), NONE);
        // The time bound is inclusive: at exactly 10us both are due, and this peer gets nothing
        // because the hash went to the preferred one.
        EXPECT_EQ(t.Requestable(other, 10us), NONE);
        EXPECT_EQ(t.Requestable(preferred, 10us), std::vector{GenTxid::Txid(h)});
        EXPECT_EQ(t.m_tracker.CandidateCount(other), 1u);
    }
}

TEST(TxRequestTrackerTest, PromotionWithManyDelayedAnnouncementsBehind)
{
    // The announcement whose time comes is followed in its hash's order by `delayed` others that
    // are still waiting: with few of them it is selected through a shortcut, with more by the
    // general rule; either way the outcome is the same.
    const uint256 h = Hash(3);
    for (const int delayed : {0, 1, 4, 5, 9}) {
        std::vector<NodeId> waiting;
        for (int i = 0; i < delayed; ++i) waiting.push_back(10 + i);

        // Nothing else ready: the promoted announcement is selected.
        Checked alone;
        alone.Add(1, GenTxid::Txid(h), false, 10us);
        // The waiting peers are preferred, yet a preferred announcement does not compete before
        // its time, here 100us.
        for (NodeId peer : waiting) alone.Add(peer, GenTxid::Txid(h), true, 100us);
        EXPECT_EQ(alone.Requestable(1, 10us), std::vector{GenTxid::Txid(h)}) << delayed;
        // Candidates lists waiting peers before the selected one: with two delayed peers the
        // result is 10, 11, 1.
        std::vector<NodeId> candidates = waiting;
        candidates.push_back(1);
        EXPECT_EQ(alone.Candidates(h), candidates) << delayed;

        // A selected announcement behind the waiting ones: the preferred newcomer takes over.
        Checked behind;
        behind.Add(2, GenTxid::Txid(h), false, 10us);
        behind.Add(1, GenTxid::Txid(h), true, 20us);
        for (NodeId peer : waiting) behind.Add(peer, GenTxid::Txid(h), true, 100us);
        EXPECT_EQ(behind.Requestable(2, 10us), std::vector{GenTxid::Txid(h)}) << delayed;
        // Peer 2 was selected at 10us but never marked as requested, so it loses the hash once
        // peer 1 falls due at 20us.
        EXPECT_EQ(behind.Requestable(2, 20us), NONE) << delayed;
        EXPECT_EQ(behind.Requestable(1, 20us), std::vector{GenTxid::Txid(h)}) << delayed;
    }
}

TEST(TxRequestTrackerTest, LatePreferredReplacesOnlyAnUnrequestedChoice)
{
    const uint256 h = Hash(2);
    for (const bool requested : {false, true}) {
        Checked t;
        t.Add(1, GenTxid::Wtxid(h), false, 0us);
        EXPECT_EQ(t.Requestable(1, 1us), std::vector{GenTxid::Wtxid(h)});
        if (requested) t.Requested(1, h, 100us);
        t.Add(2, GenTxid::Wtxid(h), true, 5us);
        if (!requested) {
            EXPECT_EQ(t.Requestable(1, 5us), NONE);
            EXPECT_EQ(t.Requestable(2, 5us), std::vector{GenTxid::Wtxid(h)});
            continue;
        }
        // A request in flight blocks the hash for everybody else until 100us, even for a preferred
        // peer that is due.
        EXPECT_EQ(t.Requestable(2, 5us), NONE);
        EXPECT_EQ(t.m_tracker.InFlightCount(1), 1u);
        // The expiry passes: reported once, and the waiting candidate takes over.
        Expired expired;
        // An expiry equal to `now` counts as passed, so the same call reports peer 1 and already
        // offers the hash to peer 2.
        EXPECT_EQ(t.Requestable(2, 100us, &expired), std::vector{GenTxid::Wtxid(h)});
        EXPECT_EQ(expired, (Expired{{1, GenTxid::Wtxid(h)}}));
        // Peer 2 was not marked as requested, so it is offered the hash again. The list still held
        // peer 1's entry, so finding it empty shows that the call clears it first.
        EXPECT_EQ(t.Requestable(2, 101us, &expired), std::vector{GenTxid::Wtxid(h)});
        EXPECT_TRUE(expired.empty());
        EXPECT_EQ(t.m_tracker.InFlightCount(1), 0u);
        EXPECT_EQ(t.m_tracker.Count(1), 1u); // completed, kept while the hash is open
    }
}

TEST(TxRequestTrackerTest, LastOpenAnnouncementTakesTheHashWithIt)
{
    const uint256 h = Hash(3);
    struct Case {
        const char* name;
        bool by_expiry;
    };
    for (const Case c : {Case{"expiry", true}, Case{"response", false}}) {
        Checked t;
        t.Add(1, GenTxid::Txid(h), false, 0us);
        t.Add(2, GenTxid::Txid(h), false, 0us);
        t.Add(2, GenTxid::Txid(Hash(4)), false, 0us);
        t.Requestable(1, 0us);
        t.Requested(1, h, 50us);
        t.Responded(1, h);             // completed; peer 2 is now the choice
        // Completed announcements still count: peer 1 and peer 2 for `h`, and peer 2 for Hash(4).
        EXPECT_EQ(t.m_tracker.Size(), 3u) << c.name;
        t.Requested(2, h, 60us);
        if (c.by_expiry) {
            Expired expired;
            // Peer 3 announced nothing; expiries are processed for all peers, whichever one is
            // asked about.
            t.Requestable(3, 60us, &expired);
            EXPECT_EQ(expired, (Expired{{2, GenTxid::Txid(h)}})) << c.name;
        } else {
            t.Responded(2, h);
        }
        // With no open announcement left, both entries of `h` are deleted, peer 1's completed one
        // included. Only Hash(4) remains, so the size drops from 3 to 1.
        EXPECT_EQ(t.m_tracker.Size(), 1u) << c.name;
        EXPECT_EQ(t.m_tracker.Count(1), 0u) << c.name;
        EXPECT_TRUE(t.Candidates(h).empty()) << c.name;
        // A re-announcement after that is new.
        t.Add(1, GenTxid::Txid(h), false, 70us);
        EXPECT_EQ(t.Requestable(1, 70us), std::vector{GenTxid::Txid(h)}) << c.name;
    }
}

TEST(TxRequestTrackerTest, RepeatedAnnouncementChangesNothing)
{
    Checked t;
    const uint256 h = Hash(5);
    t.Add(1, GenTxid::Txid(h), false, 10us);
    // Differs in kind, preference and time, but peer and hash decide what a repeat is. Had any of
    // it been taken over, peer 1 would be requestable at 9us or get a wtxid back.
    t.Add(1, GenTxid::Wtxid(h), true, 0us);
    EXPECT_EQ(t.m_tracker.Count(1), 1u);
    EXPECT_EQ(t.Requestable(1, 9us), NONE);
    EXPECT_EQ(t.Requestable(1, 10us), std::vector{GenTxid::Txid(h)});

    // Also once completed (kept open by another peer), the peer cannot announce it again.
    t.Add(2, GenTxid::Txid(h), false, 10us);
    t.Responded(1, h);
    t.Add(1, GenTxid::Txid(h), true, 10us);
    EXPECT_EQ(t.Candidates(h), std::vector<NodeId>{2});
    EXPECT_EQ(t.Requestable(1, 11us), NONE);
}

TEST(TxRequestTrackerTest, TxidAndWtxidOfEqualBytesAreOneHash)
{
    Checked t;
    const uint256 h = Hash(6);
    t.Add(1, GenTxid::Txid(h), false, 0us);
    t.Add(2, GenTxid::Wtxid(h), false, 0us);
    const auto [best, worse] = RankedPeers(t.m_tracker, h);
    EXPECT_EQ(t.Requestable(worse, 0us), NONE);
    // Only the size is compared, because the ranking decides whether the txid or the wtxid
    // announcement wins.
    EXPECT_EQ(t.Requestable(best, 0us).size(), 1u);
    std::vector<NodeId> peers{99};
    t.m_tracker.CandidatePeers(h, peers);
    EXPECT_EQ(peers, (std::vector<NodeId>{99, worse, best})); // seeded list kept; ready, then selected
}

TEST(TxRequestTrackerTest, RequestableInAnnouncementOrder)
{
    Checked t;
    std::vector<GenTxid> announced;
    // Counts down, so announcement order is the reverse of the order by first hash byte, and every
    // third number is preferred. A result sorted by hash or by preference would not match.
    for (uint8_t i = 20; i > 0; --i) {
        announced.push_back(i % 2 ? GenTxid::Txid(Hash(i)) : GenTxid::Wtxid(Hash(i)));
        t.Add(7, announced.back(), i % 3 == 0, 0us);
    }
    EXPECT_EQ(t.Requestable(7, 0us), announced);
}

TEST(TxRequestTrackerTest, DeterministicPriority)
{
    TxRequestTracker a{true}, b{true};
    for (uint8_t i = 0; i < 20; ++i) {
        for (NodeId peer : {0, 1, 1000}) {
            const uint64_t plain = a.ComputePriority(Hash(i), peer, false);
            EXPECT_EQ(plain, b.ComputePriority(Hash(i), peer, false));
            // The top bit is reserved for the preferred flag, so a preferred announcement outranks
            // any non-preferred one, whatever the other 63 bits hold.
            EXPECT_EQ(plain >> 63, 0u);
            EXPECT_EQ(a.ComputePriority(Hash(i), peer, true), plain | (uint64_t{1} << 63));
        }
    }
    EXPECT_NE(a.ComputePriority(Hash(1), 1, false), a.ComputePriority(Hash(1), 2, false));
    TxRequestTracker salted{false};
    EXPECT_NE(salted.ComputePriority(Hash(1), 1, false), a.ComputePriority(Hash(1), 1, false));
}

TEST(TxRequestTrackerTest, ClockGoingBackDelaysTheChoice)
{
    Checked t;
    const uint256 h = Hash(8);
    const auto [best, worse] = RankedPeers(t.m_tracker, h);
    t.Add(worse, GenTxid::Txid(h), false, 10us);
    t.Add(best, GenTxid::Txid(h), false, 50us);
    EXPECT_EQ(t.Requestable(best, 60us), std::vector{GenTxid::Txid(h)});
    // Back to 20: the better peer's time lies ahead again; the other one was due at 10.
    EXPECT_EQ(t.Requestable(best, 20us), NONE);
    EXPECT_EQ(t.Requestable(worse, 20us), std::vector{GenTxid::Txid(h)});
    // The better peer is waiting again and so comes first; the selected one comes last.
    EXPECT_EQ(t.Candidates(h), (std::vector<NodeId>{best, worse}));
    // Back before both: nothing is requestable.
    EXPECT_EQ(t.Requestable(worse, 5us), NONE);
    EXPECT_EQ(t.m_tracker.CandidateCount(worse), 1u);
}

TEST(TxRequestTrackerTest, DropPeerOfTheChosenPeer)
{
    Checked t;
    const uint256 shared = Hash(9), alone = Hash(10);
    t.Add(1, GenTxid::Txid(shared), true, 0us);
    t.Add(2, GenTxid::Txid(shared), false, 0us);
    t.Add(3, GenTxid::Txid(shared), false, 0us);
    t.Add(1, GenTxid::Txid(alone), false, 0us);
    t.Add(3, GenTxid::Txid(alone), false, 0us);
    t.Requestable(1, 0us);
    t.Responded(3, alone); // peer 1 now holds the only open announcement of `alone`
    t.Requested(1, shared, 100us);

    // Of five announcements two go with peer 1, and peer 3's completed one for `alone` goes too as
    // nothing open is left there. Peers 2 and 3 keep one each for `shared`.
    t.DropPeer(1);
    EXPECT_EQ(t.m_tracker.Count(1), 0u);
    EXPECT_EQ(t.m_tracker.Count(3), 1u); // its completed `alone` went with the hash
    EXPECT_TRUE(t.Candidates(alone).empty());
    // The request in flight went with peer 1; the better remaining candidate is chosen.
    const auto [best, worse] = RankedPeers(t.m_tracker, shared, 2, 3);
    EXPECT_EQ(t.Requestable(worse, 1us), NONE);
    EXPECT_EQ(t.Requestable(best, 1us), std::vector{GenTxid::Txid(shared)});
    EXPECT_EQ(t.m_tracker.Size(), 2u);
    t.DropPeer(2);
    t.DropPeer(3);
    EXPECT_EQ(t.m_tracker.Size(), 0u);
}

TEST(TxRequestTrackerTest, RandomOperationsKeepInvariants)
{
    // Fixed seed, so a failing step can be reproduced by running the same build again.
    FastRandomContext rng{/*deterministic=*/true};
    Checked t;
    std::chrono::microseconds now{1000};
    for (int step = 0; step < 20000; ++step) {
        // Six peers and twelve hashes are few enough that repeats, competing peers and completed
        // entries come up constantly.
        const NodeId peer = rng.randrange(6);
        const uint256 h = Hash(static_cast<uint8_t>(rng.randrange(12)));
        switch (rng.randrange(8)) {
        case 0: case 1:
            // Request times run from 20us before `now` to 79us after it, so some announcements are
            // due at once and others must wait.
            t.Add(peer, rng.randbool() ? GenTxid::Txid(h) : GenTxid::Wtxid(h), rng.randbool(),
                  now + std::chrono::microseconds{rng.randrange(100)} - 20us);
            break;
        case 2: {
            // Mostly forward, sometimes backward.
            now += std::chrono::microseconds{rng.randrange(60)} - 15us;
            const auto hashes = t.Requestable(peer, now);
            for (const GenTxid& g : hashes) {
                if (rng.randbool()) t.Requested(peer, g.GetHash(), now + std::chrono::microseconds{1 + rng.randrange(80)});
            }
            ASSERT_LE(hashes.size(), t.m_tracker.Count(peer));
            break;
        }
        // Peer and hash are random here, so this also hits pairs that were never announced, are
        // not selected or are already completed; the tracker has to stay consistent for those too.
        case 3: t.Requested(peer, h, now + std::chrono::microseconds{1 + rng.randrange(80)}); break;
        case 4: t.Responded(peer, h); break;
        // Goes past Checked, so the SanityCheck after the switch is what covers it. Like DropPeer
        // below it is made rarer, which lets state build up between removals.
        case 5: if (rng.randrange(4) == 0) t.m_tracker.DropTx(h); break;
        case 6: if (rng.randrange(6) == 0) t.DropPeer(peer); break;
        case 7: {
            const auto peers = t.Candidates(h);
            // A peer holds at most one announcement per hash, so no id may appear twice.
            ASSERT_EQ(std::set<NodeId>(peers.begin(), peers.end()).size(), peers.size());
            break;
        }
        }
        t.m_tracker.SanityCheck();
        size_t total{0};
        for (NodeId p = 0; p < 6; ++p) {
            // Not an equality, since completed announcements count in Count but are neither
            // candidates nor in flight.
            ASSERT_LE(t.m_tracker.CandidateCount(p) + t.m_tracker.InFlightCount(p), t.m_tracker.Count(p));
            total += t.m_tracker.Count(p);
        }
        // Holds because no peer outside 0 to 5 ever announces in this test.
        ASSERT_EQ(total, t.m_tracker.Size());
    }
    for (NodeId p = 0; p < 6; ++p) t.DropPeer(p);
    EXPECT_EQ(t.m_tracker.Size(), 0u);
}

} // namespace
