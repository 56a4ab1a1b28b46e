#include <txorphanage.h>

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <util/random.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <type_traits>
#include <vector>

namespace {

constexpr int64_t T0{1'700'000'000};

Txid TxidFrom(uint64_t n)
{
    uint256 h;
    for (int i = 0; i < 8; ++i) h.data()[i] = static_cast<unsigned char>(n >> (8 * i));
    h.data()[31] = 0xab;
    return Txid::FromUint256(h);
}

/** A transaction spending `prevouts`, with `n_out` outputs and a witness of `witness_len` bytes on
 *  its first input; `tag` tells apart otherwise equal transactions. */
CTransactionRef MakeTx(const std::vector<COutPoint>& prevouts, uint32_t n_out, size_t witness_len = 0, uint32_t tag = 0)
{
    CMutableTransaction mtx;
    for (const COutPoint& prevout : prevouts) mtx.vin.emplace_back(prevout);
    for (uint32_t i = 0; i < n_out; ++i) mtx.vout.emplace_back(CAmount{1000} + tag, CScript() << OP_TRUE);
    mtx.nLockTime = tag;
    if (witness_len > 0) mtx.vin[0].scriptWitness.stack.push_back(std::vector<unsigned char>(witness_len, 0x5a));
    return MakeTransactionRef(std::move(mtx));
}

CTransactionRef MakeTxOfWeight(int64_t weight, uint32_t tag)
{
    const COutPoint prevout{TxidFrom(900'000 + tag), 0};
    // Each witness byte adds one weight unit, except where its length prefix grows.
    size_t len = static_cast<size_t>(weight - GetTransactionWeight(*MakeTx({prevout}, 1, 1, tag)));
    while (GetTransactionWeight(*MakeTx({prevout}, 1, len, tag)) > weight) --len;
    while (GetTransactionWeight(*MakeTx({prevout}, 1, len, tag)) < weight) ++len;
    auto tx = MakeTx({prevout}, 1, len, tag);
    EXPECT_EQ(GetTransactionWeight(*tx), weight);
    return tx;
}

uint64_t Weight(const CTransactionRef& tx) { return static_cast<uint64_t>(GetTransactionWeight(*tx)); }

/** Recomputes every sum from the listed orphans and compares with what the orphanage reports. */
void ExpectConsistent(const TxOrphanage& orphanage, const std::set<NodeId>& peers)
{
    uint64_t total{0}, announcements{0};
    std::map<NodeId, uint64_t> by_peer;
    for (const auto& info : orphanage.ListOrphans()) {
        ASSERT_FALSE(info.m_announcers.empty());
        total += Weight(info.m_tx);
        announcements += info.m_announcers.size();
        for (NodeId peer : info.m_announcers) by_peer[peer] += Weight(info.m_tx);
        ASSERT_TRUE(orphanage.Contains(info.m_tx->GetWitnessId()));
    }
    ASSERT_EQ(orphanage.TotalOrphanUsage(), total);
    ASSERT_EQ(orphanage.AnnouncementTotal(), announcements);
    for (NodeId peer : peers) ASSERT_EQ(orphanage.UsageByPeer(peer), by_peer[peer]) << "peer " << peer;
}

class TxOrphanageTest : public ::testing::Test
{
protected:
    void SetUp() override { SetMockTimeSeconds(T0); }
    void TearDown() override { SetMockTimeSeconds(0); }

    TxOrphanage m_orphanage;
    FastRandomContext m_rng{/*deterministic=*/true};
};

TEST_F(TxOrphanageTest, SecondAnnouncerIsChargedButTotalIsNot)
{
    const auto tx = MakeTx({{TxidFrom(1), 0}}, 1, 10);
    EXPECT_TRUE(m_orphanage.AddTx(tx, 1));
    EXPECT_FALSE(m_orphanage.AddTx(tx, 2));
    EXPECT_FALSE(m_orphanage.AddTx(tx, 2)); // already an announcer: nothing changes
    EXPECT_FALSE(m_orphanage.AddAnnouncer(tx->GetWitnessId(), 2));
    EXPECT_FALSE(m_orphanage.AddAnnouncer(MakeTx({{TxidFrom(9), 0}}, 1)->GetWitnessId(), 3));

    EXPECT_EQ(m_orphanage.Size(), 1u);
    EXPECT_EQ(m_orphanage.TotalOrphanUsage(), Weight(tx));
    EXPECT_EQ(m_orphanage.UsageByPeer(1), Weight(tx));
    EXPECT_EQ(m_orphanage.UsageByPeer(2), Weight(tx));
    EXPECT_EQ(m_orphanage.UsageByPeer(3), 0u);
    EXPECT_EQ(m_orphanage.AnnouncementTotal(), 2u);
    EXPECT_TRUE(m_orphanage.HasAnnouncer(tx->GetWitnessId(), 2));

    // Same txid, other witness: a separate orphan, looked up by wtxid only.
    const auto malleated = MakeTx({{TxidFrom(1), 0}}, 1, 11);
    ASSERT_EQ(malleated->GetHash(), tx->GetHash());
    EXPECT_TRUE(m_orphanage.AddTx(malleated, 3));
    EXPECT_EQ(m_orphanage.Size(), 2u);
    EXPECT_FALSE(m_orphanage.Contains(Wtxid::FromUint256(tx->GetHash().ToUint256())));
    EXPECT_EQ(m_orphanage.Lookup(malleated->GetWitnessId()), malleated);
    ExpectConsistent(m_orphanage, {1, 2, 3});

    // The announcers keep the expiry of the first storage.
    SetMockTimeSeconds(T0 + 100);
    EXPECT_TRUE(m_orphanage.AddAnnouncer(tx->GetWitnessId(), 4));
    EXPECT_EQ(m_orphanage.ListOrphans().at(tx->GetWitnessId() < malleated->GetWitnessId() ? 0 : 1).m_expiry,
              T0 + TxOrphanage::ORPHAN_LIFETIME);
}

TEST_F(TxOrphanageTest, WeightLimitIsInclusive)
{
    const auto at_limit = MakeTxOfWeight(TxOrphanage::MAX_ORPHAN_WEIGHT, 1);
    const auto over_limit = MakeTxOfWeight(TxOrphanage::MAX_ORPHAN_WEIGHT + 1, 2);
    EXPECT_FALSE(m_orphanage.AddTx(over_limit, 1));
    EXPECT_EQ(m_orphanage.Size(), 0u);
    EXPECT_EQ(m_orphanage.UsageByPeer(1), 0u);
    EXPECT_EQ(m_orphanage.AnnouncementTotal(), 0u);
    EXPECT_TRUE(m_orphanage.AddTx(at_limit, 1));
    EXPECT_EQ(m_orphanage.TotalOrphanUsage(), TxOrphanage::MAX_ORPHAN_WEIGHT);

    // Usage sums are 64 bits wide: -maxorphantx times the weight limit must not wrap.
    static_assert(std::is_same_v<decltype(m_orphanage.TotalOrphanUsage()), uint64_t>);
    static_assert(std::is_same_v<decltype(m_orphanage.UsageByPeer(0)), uint64_t>);
}

TEST_F(TxOrphanageTest, EraseForPeerKeepsOrphansOfOtherAnnouncers)
{
    const auto shared = MakeTx({{TxidFrom(1), 0}}, 1);
    const auto own = MakeTx({{TxidFrom(2), 0}}, 1);
    m_orphanage.AddTx(shared, 1);
    m_orphanage.AddTx(shared, 2);
    m_orphanage.AddTx(own, 1);

    m_orphanage.EraseForPeer(1);
    EXPECT_TRUE(m_orphanage.Contains(shared->GetWitnessId()));
    EXPECT_FALSE(m_orphanage.HasAnnouncer(shared->GetWitnessId(), 1));
    EXPECT_FALSE(m_orphanage.Contains(own->GetWitnessId()));
    EXPECT_EQ(m_orphanage.AnnouncementTotal(), 1u);
    EXPECT_EQ(m_orphanage.UsageByPeer(1), 0u);
    ExpectConsistent(m_orphanage, {1, 2});

    m_orphanage.EraseForPeer(2);
    EXPECT_EQ(m_orphanage.Size(), 0u);
    EXPECT_EQ(m_orphanage.TotalOrphanUsage(), 0u);
    EXPECT_EQ(m_orphanage.AnnouncementTotal(), 0u);
}

TEST_F(TxOrphanageTest, WorkSetOutlivesItsOrphans)
{
    const auto parent = MakeTx({{TxidFrom(1), 0}}, 3);
    const auto child_a = MakeTx({{parent->GetHash(), 0}}, 1);
    const auto child_b = MakeTx({{parent->GetHash(), 2}}, 1);
    m_orphanage.AddTx(child_a, 7);
    m_orphanage.AddTx(child_b, 7);

    EXPECT_FALSE(m_orphanage.HasWorkForPeer(7));
    EXPECT_EQ(m_orphanage.TakeWorkForPeer(8), nullptr);
    m_orphanage.AddChildrenToWorkSet(*parent, m_rng);
    EXPECT_TRUE(m_orphanage.HasWorkForPeer(7));

    const auto first = m_orphanage.TakeWorkForPeer(7);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetWitnessId(), std::min(child_a->GetWitnessId(), child_b->GetWitnessId()));

    // The remaining queued orphan goes away; its wtxid stays queued, but nothing is handed out.
    const auto second = first == child_a ? child_b : child_a;
    EXPECT_EQ(m_orphanage.EraseTx(second->GetWitnessId()), 1);
    EXPECT_EQ(m_orphanage.EraseTx(second->GetWitnessId()), 0);
    EXPECT_EQ(m_orphanage.EraseTx(first->GetWitnessId()), 1);
    EXPECT_EQ(m_orphanage.UsageByPeer(7), 0u);
    EXPECT_TRUE(m_orphanage.HasWorkForPeer(7));
    EXPECT_EQ(m_orphanage.TakeWorkForPeer(7), nullptr);
    EXPECT_FALSE(m_orphanage.HasWorkForPeer(7));

    // A transaction without outputs has no children.
    m_orphanage.AddChildrenToWorkSet(*MakeTx({{TxidFrom(3), 0}}, 0), m_rng);
}

TEST_F(TxOrphanageTest, WorkGoesToAnAnnouncerReproducibly)
{
    const auto parent = MakeTx({{TxidFrom(1), 0}}, 1);
    std::vector<CTransactionRef> children;
    for (uint32_t i = 0; i < 20; ++i) children.push_back(MakeTx({{parent->GetHash(), 0}, {TxidFrom(100 + i), 0}}, 1));
    const auto queued_to = [&](bool deterministic) {
        TxOrphanage copy;
        for (const auto& child : children) {
            for (NodeId peer : {3, 5, 9}) copy.AddTx(child, peer);
        }
        FastRandomContext rng{deterministic};
        copy.AddChildrenToWorkSet(*parent, rng);
        std::map<NodeId, size_t> taken;
        for (NodeId peer : {1, 3, 5, 9}) {
            while (copy.TakeWorkForPeer(peer)) ++taken[peer];
        }
        return taken;
    };
    const auto once = queued_to(true);
    EXPECT_EQ(once, queued_to(true));
    EXPECT_EQ(once.count(1), 0u);
    size_t sum{0};
    for (const auto& [peer, n] : once) sum += n;
    EXPECT_EQ(sum, children.size());
    EXPECT_GE(once.size(), 2u) << "20 uniform draws among 3 announcers all picked one peer";
}

TEST_F(TxOrphanageTest, LimitOrphansEvictsUniformlyWithoutSpareDraws)
{
    for (uint32_t i = 0; i < 10; ++i) m_orphanage.AddTx(MakeTx({{TxidFrom(i), 0}}, 1), i % 3);

    FastRandomContext untouched{/*deterministic=*/true};
    m_orphanage.LimitOrphans(10, m_rng);
    EXPECT_EQ(m_orphanage.Size(), 10u);
    EXPECT_EQ(m_rng.rand64(), untouched.rand64()) << "no draw when nothing is evicted";

    m_orphanage.LimitOrphans(4, m_rng);
    EXPECT_EQ(m_orphanage.Size(), 4u);
    ExpectConsistent(m_orphanage, {0, 1, 2});
    m_orphanage.LimitOrphans(0, m_rng);
    EXPECT_EQ(m_orphanage.Size(), 0u);
    EXPECT_EQ(m_orphanage.TotalOrphanUsage(), 0u);
    ExpectConsistent(m_orphanage, {0, 1, 2});
}

TEST_F(TxOrphanageTest, EvictionDoesNotDependOnTheHashSalt)
{
    // Each orphanage salts its index afresh. Erasing a peer's orphans and sweeping expired ones
    // reorder the eviction list, so with the same draws both must keep the same orphans.
    const auto run = [](TxOrphanage& orphanage) {
        SetMockTimeSeconds(T0);
        for (uint32_t i = 0; i < 300; ++i) {
            if (i == 150) SetMockTimeSeconds(T0 + 60);
            const auto tx = MakeTx({{TxidFrom(1000 + i), i % 2}}, 1, 0, i);
            orphanage.AddTx(tx, i % 5);
            if (i % 7 == 0) orphanage.AddAnnouncer(tx->GetWitnessId(), 5);
        }
        orphanage.EraseForPeer(2);
        FastRandomContext rng{/*deterministic=*/true};
        SetMockTimeSeconds(T0 + TxOrphanage::ORPHAN_LIFETIME);
        orphanage.LimitOrphans(40, rng);
        std::vector<Wtxid> kept;
        for (const auto& info : orphanage.ListOrphans()) kept.push_back(info.m_tx->GetWitnessId());
        return kept;
    };
    TxOrphanage first, second;
    const auto kept = run(first);
    ASSERT_EQ(kept.size(), 40u);
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end())) << "listed in wtxid order";
    EXPECT_EQ(run(second), kept);
    ExpectConsistent(first, {0, 1, 2, 3, 4, 5});
}

TEST_F(TxOrphanageTest, ExpirySweepIsAtMostOneIntervalLate)
{
    const auto a = MakeTx({{TxidFrom(1), 0}}, 1);
    const auto b = MakeTx({{TxidFrom(2), 0}}, 1);
    m_orphanage.AddTx(a, 1);
    m_orphanage.LimitOrphans(100, m_rng); // first call sweeps; next sweep at a's expiry
    SetMockTimeSeconds(T0 + 100);
    m_orphanage.AddTx(b, 1);

    struct Step {
        int64_t at;
        bool a_left;
        bool b_left;
    };
    const Step steps[] = {
        {T0 + 1199, true, true},
        {T0 + 1200, false, true}, // a expires exactly now
        {T0 + 1300, false, true}, // b has expired, but the next sweep is due at T0 + 1600
        {T0 + 1599, false, true},
        {T0 + 1600, false, false},
    };
    for (const Step& step : steps) {
        SetMockTimeSeconds(step.at);
        m_orphanage.LimitOrphans(100, m_rng);
        EXPECT_EQ(m_orphanage.Contains(a->GetWitnessId()), step.a_left) << step.at - T0;
        EXPECT_EQ(m_orphanage.Contains(b->GetWitnessId()), step.b_left) << step.at - T0;
    }

    // With nothing left, the next sweep is a whole lifetime away.
    m_orphanage.AddTx(a, 1);
    SetMockTimeSeconds(T0 + 1600 + 1199);
    m_orphanage.LimitOrphans(100, m_rng);
    EXPECT_TRUE(m_orphanage.Contains(a->GetWitnessId()));
    SetMockTimeSeconds(T0 + 1600 + 1200);
    m_orphanage.LimitOrphans(100, m_rng);
    EXPECT_FALSE(m_orphanage.Contains(a->GetWitnessId()));
}

TEST_F(TxOrphanageTest, EraseForBlockRemovesConflictsOnce)
{
    const COutPoint x{TxidFrom(1), 0}, y{TxidFrom(1), 1}, z{TxidFrom(2), 0};
    const auto conflicted = MakeTx({x, y}, 1);
    const auto included = MakeTx({z}, 1);
    const auto unrelated = MakeTx({{TxidFrom(3), 0}}, 1);
    m_orphanage.EraseForBlock(CBlock{}); // empty orphanage: nothing to do
    for (const auto& tx : {conflicted, included, unrelated}) m_orphanage.AddTx(tx, 1);

    CBlock block;
    block.vtx = {MakeTx({x, y}, 2), included};
    m_orphanage.EraseForBlock(block);
    EXPECT_FALSE(m_orphanage.Contains(conflicted->GetWitnessId()));
    EXPECT_FALSE(m_orphanage.Contains(included->GetWitnessId()));
    EXPECT_TRUE(m_orphanage.Contains(unrelated->GetWitnessId()));
    ExpectConsistent(m_orphanage, {1});
}

TEST_F(TxOrphanageTest, ChildrenAnnouncedByNewestFirstAndOnce)
{
    const auto parent = MakeTx({{TxidFrom(1), 0}}, 3);
    const auto old_child = MakeTx({{parent->GetHash(), 0}, {parent->GetHash(), 1}}, 1);
    SetMockTimeSeconds(T0);
    m_orphanage.AddTx(old_child, 1);
    SetMockTimeSeconds(T0 + 10);
    const auto new_child = MakeTx({{parent->GetHash(), 2}}, 1);
    m_orphanage.AddTx(new_child, 1);
    m_orphanage.AddTx(MakeTx({{parent->GetHash(), 2}}, 1, 0, 1), 2); // another peer's child

    EXPECT_EQ(m_orphanage.ChildrenAnnouncedBy(parent, 1), (std::vector<CTransactionRef>{new_child, old_child}));
    EXPECT_TRUE(m_orphanage.ChildrenAnnouncedBy(parent, 3).empty());
    EXPECT_TRUE(m_orphanage.ChildrenAnnouncedBy(new_child, 1).empty());
}

TEST_F(TxOrphanageTest, RandomOperationsKeepEverySum)
{
    FastRandomContext script{/*deterministic=*/true};
    std::vector<CTransactionRef> pool;
    for (uint32_t i = 0; i < 60; ++i) {
        // Children of earlier transactions, so spender sets overlap.
        std::vector<COutPoint> ins{{TxidFrom(i % 7), static_cast<uint32_t>(i % 3)}};
        if (i > 0) ins.emplace_back(pool[script.randrange(pool.size())]->GetHash(), script.randrange(3));
        pool.push_back(MakeTx(ins, 3, script.randrange(50), i));
    }
    const std::set<NodeId> peers{0, 1, 2, 3, 4};
    for (int step = 0; step < 3000; ++step) {
        const auto& tx = pool[script.randrange(pool.size())];
        const NodeId peer = script.randrange(5);
        switch (script.randrange(9)) {
        case 0: case 1: case 2: m_orphanage.AddTx(tx, peer); break;
        case 3: m_orphanage.AddAnnouncer(tx->GetWitnessId(), peer); break;
        case 4: m_orphanage.EraseTx(tx->GetWitnessId()); break;
        case 5: if (script.randrange(8) == 0) m_orphanage.EraseForPeer(peer); break;
        case 6: m_orphanage.LimitOrphans(script.randrange(40), m_rng); break;
        case 7: m_orphanage.AddChildrenToWorkSet(*tx, m_rng); m_orphanage.TakeWorkForPeer(peer); break;
        case 8: {
            CBlock block;
            block.vtx = {tx};
            m_orphanage.EraseForBlock(block);
            SetMockTimeSeconds(T0 + step);
            break;
        }
        }
        ExpectConsistent(m_orphanage, peers);
        if (HasFatalFailure()) FAIL() << "at step " << step;
    }
}

} // namespace
