/*
 * Checks the replace-by-fee rules one at a time: signalling, feerate against direct conflicts, the
 * limit on evicted entries, unconfirmed inputs, ancestors, absolute fees and the feerate diagram.
 * Tests that need a pool build small transaction graphs in it through the fixture and hand the
 * check iterators to the conflicting entries. The rule functions return nothing when the rule
 * holds and otherwise the reason, which is mostly compared word for word. Many cases come in pairs
 * one unit apart, so that a shifted comparison shows up.
 */
#include <policy/rbf.h>

#include <test/util/pool_fixture.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

// Used with both signs in the fee table. MAX_AMOUNT - (-MAX_AMOUNT) is 2^64 - 2, which would wrap
// to -2 in 64 bits.
constexpr CAmount MAX_AMOUNT{std::numeric_limits<CAmount>::max()};

std::string Hex(const CTransactionRef& tx) { return tx->GetHash().ToUint256().GetHex(); }

TEST(RbfSignalTest, SequenceBoundary)
{
    struct Case {
        std::vector<uint32_t> sequences;
        bool signals;
    };
    // 0xFFFFFFFD is the highest sequence that signals. One signalling input is enough, wherever it
    // stands, and a transaction without inputs does not signal.
    const std::vector<Case> cases{
        {{0xFFFFFFFD}, true},
        {{0xFFFFFFFE}, false},
        {{0xFFFFFFFF}, false},
        {{0}, true},
        {{0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD}, true},
        {{}, false},
    };
    for (const Case& c : cases) {
        CMutableTransaction mtx;
        for (const uint32_t sequence : c.sequences) mtx.vin.emplace_back(COutPoint{}, CScript{}, sequence);
        const CTransaction tx{mtx};
        EXPECT_EQ(HasReplaceableSequence(tx), c.signals) << c.sequences.size();
        // The transaction alone can prove signalling but not its absence, since an unconfirmed
        // ancestor may signal. Hence UNDETERMINED and not NOT_OPTED_IN.
        EXPECT_EQ(SignalsReplaceability(tx),
                  c.signals ? ReplaceabilityState::OPTED_IN : ReplaceabilityState::UNDETERMINED);
    }
}

// Adds nothing to the pool fixture; it gives these tests a suite name of their own.
class RbfTest : public PoolFixture
{
};

TEST_F(RbfTest, OptInThroughPoolAncestors)
{
    // The one transaction here given a signalling sequence explicitly. The child is two
    // generations below it, so a check that looked at direct parents alone would miss it.
    const auto grandparent = Tx({Confirmed()}, {100'000}, 2, MAX_REPLACEABLE_SEQUENCE);
    const auto parent = Tx({COutPoint{grandparent->GetHash(), 0}});
    const auto child = Tx({COutPoint{parent->GetHash(), 0}});
    const auto lone = Tx({Confirmed()});
    Add(grandparent, 1'000);
    Add(parent, 1'000);
    Add(child, 1'000);
    Add(lone, 1'000);
    // Not in the pool: its signalling ancestry is not looked at.
    const auto outsider = Tx({COutPoint{child->GetHash(), 0}});

    LOCK(m_pool->cs);
    EXPECT_EQ(IsRBFOptIn(*grandparent, *m_pool), ReplaceabilityState::OPTED_IN);
    EXPECT_EQ(IsRBFOptIn(*child, *m_pool), ReplaceabilityState::OPTED_IN);
    EXPECT_EQ(IsRBFOptIn(*lone, *m_pool), ReplaceabilityState::NOT_OPTED_IN);
    EXPECT_EQ(IsRBFOptIn(*outsider, *m_pool), ReplaceabilityState::UNDETERMINED);
}

TEST_F(RbfTest, FeerateMustBeatEachDirectConflict)
{
    // 5 units per virtual byte; its rich child must not count.
    const auto conflict = Tx({Confirmed()});
    // 1'000 for 200 virtual bytes is 5'000 per 1'000 bytes. The child added next pays 10'000 per
    // byte; if it counted towards the conflict's feerate, the 5'001 below would be refused.
    Add(conflict, 1'000, 200);
    Add(Tx({COutPoint{conflict->GetHash(), 0}}), 1'000'000, 100);
    const auto replacement = Tx({conflict->vin[0].prevout});
    const CTxMemPool::setEntries conflicts{Iter(conflict)};

    // An equal feerate is refused, and one unit more per 1'000 bytes is enough.
    EXPECT_EQ(CheckFeerateAboveConflicts(conflicts, CFeeRate{5'000}, replacement->GetHash()),
              "rejecting replacement " + Hex(replacement) +
                  "; new feerate 0.00005000 COIN/kvB <= old feerate 0.00005000 COIN/kvB");
    EXPECT_EQ(CheckFeerateAboveConflicts(conflicts, CFeeRate{5'001}, replacement->GetHash()), std::nullopt);
}

TEST_F(RbfTest, ReplacementCountCountsSharedDescendantsTwice)
{
    // Two conflicts share a child (each counts 2, though the three are only 3 entries), plus
    // lone conflicts to reach the limit exactly.
    const auto first = Tx({Confirmed()});
    const auto second = Tx({Confirmed()});
    Add(first, 1'000);
    Add(second, 1'000);
    Add(Tx({COutPoint{first->GetHash(), 0}, COutPoint{second->GetHash(), 0}}), 1'000);
    CTxMemPool::setEntries conflicts{Iter(first), Iter(second)};
    // 2 + 2 + 96 makes a count of exactly 100, while the evicted set has 3 + 96 = 99 entries
    // because the shared child is stored once.
    for (int i = 0; i < 96; ++i) {
        const auto lone = Tx({Confirmed()});
        Add(lone, 1'000);
        conflicts.insert(Iter(lone));
    }
    const auto replacement = Tx({Confirmed()});

    LOCK(m_pool->cs);
    CTxMemPool::setEntries evicted;
    EXPECT_EQ(CollectReplacedEntries(*replacement, *m_pool, conflicts, evicted, {}), std::nullopt);
    EXPECT_EQ(evicted.size(), 99U);

    const auto extra = Tx({Confirmed()});
    Add(extra, 1'000);
    // One more lone conflict lifts the count to 101, past the limit.
    conflicts.insert(Iter(extra));
    CTxMemPool::setEntries untouched;
    EXPECT_EQ(CollectReplacedEntries(*replacement, *m_pool, conflicts, untouched, {}),
              "rejecting replacement " + Hex(replacement) + "; too many potential replacements (101 > 100)");
    // The limit is judged before anything is collected, so a refusal leaves the caller's set as it
    // was.
    EXPECT_TRUE(untouched.empty());

    // The rule can be waived by its short name or by the text of its message. The same conflicts
    // then give 99 + 1 = 100 entries.
    for (const std::string waiver : {"too-many-replacements", "too many potential replacements"}) {
        CTxMemPool::setEntries waived;
        EXPECT_EQ(CollectReplacedEntries(*replacement, *m_pool, conflicts, waived, {waiver}), std::nullopt) << waiver;
        EXPECT_EQ(waived.size(), 100U);
    }
}

TEST_F(RbfTest, NoNewUnconfirmedInputs)
{
    const auto funding = Tx({Confirmed()}, {100'000, 100'000});
    const auto unrelated = Tx({Confirmed()});
    Add(funding, 1'000);
    Add(unrelated, 1'000);
    // Input 0 is a confirmed coin that the replacements below spend again to create the conflict.
    // Input 1 makes funding a parent whose outputs they may use.
    const auto conflict = Tx({Confirmed(), COutPoint{funding->GetHash(), 0}});
    Add(conflict, 1'000);
    LOCK(m_pool->cs);
    const CTxMemPool::setEntries evicted{Iter(conflict)};

    // Another output of the evicted transaction's parent is not new; a confirmed coin never is.
    const auto same_parent = Tx({conflict->vin[0].prevout, COutPoint{funding->GetHash(), 1}, Confirmed()});
    EXPECT_EQ(CheckNoNewUnconfirmedInputs(*same_parent, *m_pool, evicted), std::nullopt);

    // The reported index counts from zero over the replacement's inputs: 0 is the conflict's own
    // coin, 1 is confirmed, and 2 is the first that brings in a new unconfirmed parent.
    const auto adds = Tx({conflict->vin[0].prevout, Confirmed(), COutPoint{unrelated->GetHash(), 0}});
    EXPECT_EQ(CheckNoNewUnconfirmedInputs(*adds, *m_pool, evicted),
              "replacement " + Hex(adds) + " adds unconfirmed input, idx 2");
}

TEST_F(RbfTest, AncestorsNotReplaced)
{
    const auto ancestor = Tx({Confirmed()});
    Add(ancestor, 1'000);
    const CTxMemPool::setEntries ancestors{Iter(ancestor)};
    // This transaction is not added to the pool; its id is needed just for the message.
    const Txid txid = Tx({COutPoint{ancestor->GetHash(), 0}})->GetHash();

    bool chained{false};
    // The flag beside the id decides the outcome. An ancestor listed with false is reported
    // through chained and allowed; with true, as in the last call, it is an error.
    EXPECT_EQ(CheckAncestorsNotReplaced(ancestors, {{ancestor->GetHash(), false}}, txid, &chained), std::nullopt);
    EXPECT_TRUE(chained);
    // The output pointer may be left out.
    EXPECT_EQ(CheckAncestorsNotReplaced(ancestors, {{ancestor->GetHash(), false}}, txid), std::nullopt);

    // Cleared so that the true from the first call cannot be taken for a result of the next one.
    chained = false;
    EXPECT_EQ(CheckAncestorsNotReplaced(ancestors, {{Confirmed().hash, true}}, txid, &chained), std::nullopt);
    EXPECT_FALSE(chained);
    EXPECT_EQ(CheckAncestorsNotReplaced(ancestors, {{ancestor->GetHash(), true}}, txid),
              txid.ToUint256().GetHex() + " spends conflicting transaction " + Hex(ancestor));
}

TEST(RbfFeesTest, ReplacementFeeTable)
{
    const Txid txid = *Txid::FromHex("00000000000000000000000000000000000000000000000000000000000000a1");
    const std::string id = txid.ToUint256().GetHex();
    struct Case {
        CAmount original;
        CAmount replacement;
        uint32_t vsize;
        CAmount relay_per_k;
        std::optional<std::string> result;
    };
    // 200 virtual bytes at 1'000 per 1'000 bytes cost 200, so 10'200 against 10'000 just passes
    // and 10'199 falls one short. With a relay rate of 0 equal fees pass, but paying less than the
    // evicted transactions is still refused, under a different message.
    const std::vector<Case> cases{
        // Exactly the evicted fee plus exactly the relay fee for the size.
        {10'000, 10'200, 200, 1'000, std::nullopt},
        {10'000, 10'199, 200, 1'000,
         "rejecting replacement " + id + ", not enough additional fees to relay; 0.00000199 < 0.000002"},
        {10'000, 9'999, 200, 0, "rejecting replacement " + id + ", less fees than conflicting txs; 0.00009999 < 0.0001"},
        {10'000, 10'000, 200, 0, std::nullopt},
        // Prioritised fees at both ends of the range: the difference must not wrap negative.
        {-MAX_AMOUNT, MAX_AMOUNT, 200, 1'000, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckReplacementFees(c.original, c.replacement, c.vsize, CFeeRate{c.relay_per_k}, txid), c.result)
            << c.original << " " << c.replacement;
    }
}

TEST_F(RbfTest, DiagramMustImprove)
{
    const auto lone = Tx({Confirmed()});
    Add(lone, 1'000, 200);
    // Stages the replacement and the removals in a fresh change set and asks for the verdict. The
    // set is local and is dropped on return, so one call's staging does not reach the next. It is
    // declared after the lock and is therefore destroyed while the lock is still held.
    const auto diagram_check = [&](const CTransactionRef& replacement, CAmount fee, int64_t vsize,
                                   const std::vector<CTransactionRef>& removed) {
        LOCK(m_pool->cs);
        auto changes = CTxMemPool::StagedChanges::Create(*m_pool);
        changes->StageNewEntry(replacement, fee, 1, 100, 1, {}, false, Padding(*replacement, vsize), 0, {});
        for (const CTransactionRef& tx : removed) changes->MarkForRemoval(Iter(tx));
        return CheckFeerateDiagramImprovement(*changes);
    };
    const auto replacement = Tx({lone->vin[0].prevout}, {90'000});

    // Same fee and size as the transaction it removes: the diagrams coincide, and a tie is no
    // improvement. One unit more in fee is enough.
    const auto same = diagram_check(replacement, 1'000, 200, {lone});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->first, DiagramCheckError::FAILURE);
    EXPECT_EQ(same->second, "insufficient feerate: does not improve feerate diagram");
    EXPECT_EQ(diagram_check(replacement, 1'001, 200, {lone}), std::nullopt);

    // A removal inside a cluster of three cannot be diagrammed.
    const auto child = Tx({COutPoint{lone->GetHash(), 0}});
    const auto grandchild = Tx({COutPoint{child->GetHash(), 0}});
    Add(child, 1'000);
    Add(grandchild, 1'000);
    // The fee of 50'000 far exceeds the 2'000 removed, so the refusal comes from the shape of the
    // cluster and not from the amounts.
    const auto uncalculable = diagram_check(Tx({child->vin[0].prevout}, {1}), 50'000, 100, {child, grandchild});
    ASSERT_TRUE(uncalculable);
    EXPECT_EQ(uncalculable->first, DiagramCheckError::UNCALCULABLE);
    EXPECT_FALSE(uncalculable->second.empty());
}

} // namespace
