/*
 * Checks the two halves of the ephemeral dust policy: a transaction that creates dust must pay no
 * fee, and a child must spend all the dust of its unconfirmed parents. The first half needs just
 * the transaction and its fees. The second looks for parents in both the package and the memory
 * pool, so those tests run on a pool fixture. A failed check fills in the state and the id of the
 * offending child, so tests that reuse these variables make the passing calls first.
 */
#include <policy/ephemeral_policy.h>

#include <test/util/pool_fixture.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const CFeeRate DUST_RATE{DUST_RELAY_TX_FEE};
// A zero-value output is below the dust threshold at this rate, while PLENTY is far above it.
constexpr CAmount DUST{0};
constexpr CAmount PLENTY{1'000'000};

// With dust present, both the base fee and the modified fee must be zero; without dust, fees are
// not restricted.
TEST(EphemeralDustTest, Preconditions)
{
    const auto with_dust = PoolFixture::Tx({COutPoint{}}, {PLENTY, DUST});
    const auto without_dust = PoolFixture::Tx({COutPoint{}}, {PLENTY});
    struct Case {
        CTransactionRef tx;
        CAmount base_fee;
        CAmount mod_fee;
        bool holds;
    };
    const std::vector<Case> cases{
        {with_dust, 0, 0, true},
        // Prioritised to look worth mining alone.
        {with_dust, 0, 1, false},
        {with_dust, 1, 0, false},
        {without_dust, 500, 500, true},
    };
    for (const Case& c : cases) {
        // A new state for each case, so that an earlier failure cannot show up in a later one.
        TxValidationState state;
        EXPECT_EQ(CheckEphemeralDustPreconditions(*c.tx, DUST_RATE, c.base_fee, c.mod_fee, state), c.holds)
            << c.base_fee << " " << c.mod_fee;
        if (c.holds) {
            EXPECT_TRUE(state.IsValid());
        } else {
            EXPECT_EQ(state.GetResult(), TxValidationResult::TX_NONSTANDARD);
            EXPECT_EQ(state.GetRejectReason(), "dust");
            EXPECT_EQ(state.GetDebugMessage(), "tx with dust output must be 0-fee");
        }
    }
}

class EphemeralSpentTest : public PoolFixture
{
protected:
    // Outputs 0 and 2 are dust and output 1 is not. A child that spends {2, 0} therefore passes,
    // while {0, 1} leaves output 2 behind and fails.
    CTransactionRef m_parent = Tx({Confirmed()}, {DUST, PLENTY, DUST});

    /** A child of m_parent spending the given outputs, plus a confirmed coin. */
    CTransactionRef Child(const std::vector<uint32_t>& outputs)
    {
        std::vector<COutPoint> inputs{Confirmed()};
        for (const uint32_t n : outputs) inputs.emplace_back(m_parent->GetHash(), n);
        return Tx(inputs);
    }

    bool Spent(const Package& package, TxValidationState& state, Wtxid& wtxid)
    {
        // The check reads the pool, so its lock is held for the call.
        LOCK(m_pool->cs);
        return CheckEphemeralDustSpent(package, DUST_RATE, *m_pool, state, wtxid);
    }
};

TEST_F(EphemeralSpentTest, ChildMustSpendEveryDustOutput)
{
    const auto partial = Child({0, 1});
    const auto full = Child({2, 0});
    for (const bool parent_in_pool : {false, true}) {
        // The second round puts the parent in the pool and leaves it out of the package, so the
        // same results must come from the pool lookup.
        if (parent_in_pool) Add(m_parent, 0);
        const Package with_parent = parent_in_pool ? Package{} : Package{m_parent};
        const auto package = [&](const CTransactionRef& child) {
            Package p = with_parent;
            p.push_back(child);
            return p;
        };

        TxValidationState state;
        Wtxid wtxid;
        EXPECT_TRUE(Spent(package(full), state, wtxid)) << parent_in_pool;
        // Success leaves the id null. This must be tested before the failing call below, which
        // sets it.
        EXPECT_TRUE(wtxid.IsNull());

        EXPECT_FALSE(Spent(package(partial), state, wtxid)) << parent_in_pool;
        EXPECT_EQ(wtxid, partial->GetWitnessId());
        EXPECT_EQ(state.GetResult(), TxValidationResult::TX_POOL_POLICY);
        EXPECT_EQ(state.GetRejectReason(), "missing-ephemeral-spends");
        EXPECT_EQ(state.GetDebugMessage(), "tx " + partial->GetHash().ToUint256().GetHex() + " (wtxid=" +
                                               partial->GetWitnessId().ToUint256().GetHex() +
                                               ") did not spend parent's ephemeral dust");
    }
}

TEST_F(EphemeralSpentTest, ParentsWithoutDustOrConfirmed)
{
    // The parent is confirmed: neither in the package nor in the pool.
    TxValidationState state;
    Wtxid wtxid;
    // The child leaves both dust outputs unspent but still passes, because a parent that cannot be
    // found is not examined.
    EXPECT_TRUE(Spent({Child({1})}, state, wtxid));

    const auto clean_parent = Tx({Confirmed()}, {PLENTY, PLENTY});
    EXPECT_TRUE(Spent({clean_parent, Tx({COutPoint{clean_parent->GetHash(), 0}})}, state, wtxid));
    EXPECT_TRUE(state.IsValid());

    // An empty entry leaves the package unexamined.
    EXPECT_TRUE(Spent({m_parent, Child({1}), nullptr}, state, wtxid));
    // With m_parent in the package, this child would otherwise fail for leaving outputs 0 and 2
    // unspent.
    EXPECT_TRUE(wtxid.IsNull());
}

TEST_F(EphemeralSpentTest, DustSpentInThePoolStillCounts)
{
    Add(m_parent, 0);
    Add(Child({0, 2}), 1'000);
    // The pool child already sweeps the dust; a second child must spend it too.
    const auto second = Child({1});
    TxValidationState state;
    Wtxid wtxid;
    EXPECT_FALSE(Spent({second}, state, wtxid));
    // The rule is applied to each child separately: what another child in the pool spends does not
    // count for this one.
    EXPECT_EQ(wtxid, second->GetWitnessId());
}

// Both children fail, each leaving one dust output. The package lists second before first, so it
// is second that gets reported.
TEST_F(EphemeralSpentTest, FirstFailingMemberInPackageOrderDecides)
{
    const auto first = Child({0});
    const auto second = Child({2});
    TxValidationState state;
    Wtxid wtxid;
    EXPECT_FALSE(Spent({m_parent, second, first}, state, wtxid));
    EXPECT_EQ(wtxid, second->GetWitnessId());
}

} // namespace
