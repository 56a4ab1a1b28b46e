/*
 * Runs the version 3 transaction rules against a pool fixture and compares the reject reason and,
 * in many cases, the whole message. The pool tests use AddTx to place the transactions that must
 * already be pooled, then hand the candidate to Single or InPackage. Both take the pool lock, work
 * out the ancestors and return the result as an Outcome. Order matters within a test, because a
 * pooled parent has to be added before a child that spends it is checked. The last test needs no
 * pool and calls the package parent lookup directly.
 */
#include <policy/truc_policy.h>

#include <test/util/pool_fixture.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// Passed to both checks, and each reason they report here begins with it. A waiver must include it
// too.
const std::string PREFIX{"truc-"};

// Mirrors how the messages name a transaction: txid first, then the witness id in brackets. The
// text comparisons depend on both sides using exactly this form.
std::string Ids(const CTransactionRef& tx)
{
    return tx->GetHash().ToUint256().GetHex() + " (wtxid=" + tx->GetWitnessId().ToUint256().GetHex() + ")";
}

class TrucTest : public PoolFixture
{
protected:
    // A passing check leaves text without a value. The sibling is filled in by Single alone, so
    // after InPackage it is always null.
    struct Outcome {
        std::optional<std::string> text;
        std::string reason;
        CTransactionRef sibling;
    };

    // The lock is held over both the ancestor lookup and the check, so the ancestors still match
    // the pool when the rules are applied. The conflicts are the txids that tx would replace.
    Outcome Single(const CTransactionRef& tx, int64_t vsize, const ignore_rejects_type& waived = {},
                   const std::set<Txid>& conflicts = {})
    {
        LOCK(m_pool->cs);
        Outcome out;
        const auto result = CheckSingleTrucRules(tx, PREFIX, out.reason, waived, Ancestors(tx), conflicts, vsize);
        if (result) {
            out.text = result->first;
            out.sibling = result->second;
        }
        return out;
    }

    // The package list includes tx itself. Relatives that are not pooled are known to the check
    // only through this list.
    Outcome InPackage(const CTransactionRef& tx, const Package& package, int64_t vsize = 200,
                      const ignore_rejects_type& waived = {})
    {
        LOCK(m_pool->cs);
        Outcome out;
        out.text = CheckPackageTrucRules(tx, vsize, PREFIX, out.reason, waived, package, Ancestors(tx));
        return out;
    }

    // With two outputs, two children can spend the same parent without conflicting with each other
    // over one coin.
    CTransactionRef AddTx(const std::vector<COutPoint>& inputs, uint32_t version, size_t outputs = 1)
    {
        const auto tx = Tx(inputs, std::vector<CAmount>(outputs, 100'000), version);
        Add(tx, 1'000);
        return tx;
    }
};

// The virtual size is just an argument here: the transactions stay small and only the number
// passed in crosses the limit. Both limits are inclusive, so 10000 passes and 10001 fails.
TEST_F(TrucTest, SizeLimits)
{
    struct Case {
        bool with_parent;
        int64_t vsize;
        std::string reason;
    };
    const std::vector<Case> cases{
        {false, TRUC_MAX_VSIZE, ""},
        {false, TRUC_MAX_VSIZE + 1, "truc-vsize-toobig"},
        {true, TRUC_CHILD_MAX_VSIZE, ""},
        {true, TRUC_CHILD_MAX_VSIZE + 1, "truc-child-toobig"},
    };
    const auto parent = AddTx({Confirmed()}, 3);
    for (const Case& c : cases) {
        const auto tx = Tx({c.with_parent ? COutPoint{parent->GetHash(), 0} : Confirmed()}, {1'000}, 3);
        const Outcome out = Single(tx, c.vsize);
        EXPECT_EQ(out.reason, c.reason) << c.vsize;
        if (c.reason.empty()) {
            EXPECT_EQ(out.text, std::nullopt);
        } else {
            // The limits stand here as plain numbers, so the message has to print 1967 for a child
            // and 10000 otherwise.
            const bool child = c.with_parent;
            EXPECT_EQ(out.text, std::string{child ? "version=3 child tx " : "version=3 tx "} + Ids(tx) + " is too big: " +
                                    std::to_string(c.vsize) + " > " + (child ? "1967" : "10000") + " virtual bytes");
            EXPECT_EQ(out.sibling, nullptr);
        }
        // The package check applies the same limits.
        EXPECT_EQ(InPackage(tx, {tx}, c.vsize).reason, c.reason) << c.vsize;
    }
}

TEST_F(TrucTest, VersionsMustMatch)
{
    const auto v3_parent = AddTx({Confirmed()}, 3);
    const auto v2_parent = AddTx({Confirmed()}, 2);

    // No version is given, and the expected message shows that the default is not 3.
    const auto v2_child = Tx({COutPoint{v3_parent->GetHash(), 0}});
    const Outcome spent_by = Single(v2_child, 100);
    EXPECT_EQ(spent_by.reason, "truc-spent-by-nontruc");
    EXPECT_EQ(spent_by.text, "non-version=3 tx " + Ids(v2_child) + " cannot spend from version=3 tx " + Ids(v3_parent));

    const auto v3_child = Tx({COutPoint{v2_parent->GetHash(), 0}}, {1'000}, 3);
    const Outcome spends = Single(v3_child, 100);
    EXPECT_EQ(spends.reason, "truc-spends-nontruc");
    EXPECT_EQ(spends.text, "version=3 tx " + Ids(v3_child) + " cannot spend from non-version=3 tx " + Ids(v2_parent));
    EXPECT_EQ(InPackage(v3_child, {v3_child}).reason, "truc-spends-nontruc");

    // Version 2 over version 2: no limit on size or depth applies.
    const auto v2_grandchild = Tx({COutPoint{AddTx({COutPoint{v2_parent->GetHash(), 0}}, 2)->GetHash(), 0}});
    // Starts non-empty so that a pass which wrote or cleared the reason would show up. Single
    // cannot reveal this, as it starts from an empty string, so the check is called directly and
    // the test takes the lock itself.
    std::string untouched{"unchanged"};
    LOCK(m_pool->cs);
    EXPECT_EQ(CheckSingleTrucRules(v2_grandchild, PREFIX, untouched, {}, Ancestors(v2_grandchild), {}, 500'000),
              std::nullopt);
    EXPECT_EQ(untouched, "unchanged");
}

TEST_F(TrucTest, WaivedRuleGoesOnToTheNext)
{
    // With two pooled ancestors and a size of 10001, tx breaks three rules at once: total size,
    // ancestor count and child size. Waiving the reported one each time exposes the order in which
    // they are tested.
    const auto grandparent = AddTx({Confirmed()}, 3);
    const auto parent = AddTx({COutPoint{grandparent->GetHash(), 0}}, 3);
    const auto tx = Tx({COutPoint{parent->GetHash(), 0}}, {1'000}, 3);

    EXPECT_EQ(Single(tx, TRUC_MAX_VSIZE + 1).reason, "truc-vsize-toobig");
    const Outcome next = Single(tx, TRUC_MAX_VSIZE + 1, {"truc-vsize-toobig"});
    EXPECT_EQ(next.reason, "truc-ancestors-toomany");
    EXPECT_EQ(next.text, "tx " + Ids(tx) + " would have too many ancestors");
    EXPECT_EQ(Single(tx, TRUC_MAX_VSIZE + 1, {"truc-vsize-toobig", "truc-ancestors-toomany"}).reason,
              "truc-child-toobig");
    // Only the full reason waives: the bare suffix does not.
    EXPECT_EQ(Single(tx, 100, {"ancestors-toomany"}).reason, "truc-ancestors-toomany");
}

TEST_F(TrucTest, SecondChildAndSiblingEviction)
{
    const auto parent = AddTx({Confirmed()}, 3, 2);
    const auto first_child = AddTx({COutPoint{parent->GetHash(), 0}}, 3);
    const auto second_child = Tx({COutPoint{parent->GetHash(), 1}}, {1'000}, 3);

    const Outcome out = Single(second_child, 100);
    EXPECT_EQ(out.reason, "truc-descendants-toomany");
    EXPECT_EQ(out.text, "tx " + Ids(parent) + " would exceed descendant count limit");
    // The refusal also hands back the child already in the pool, as the one that could be evicted
    // to make room.
    EXPECT_EQ(out.sibling, first_child);

    // Replacing the existing child directly is no second child.
    EXPECT_EQ(Single(second_child, 100, {}, {first_child->GetHash()}).text, std::nullopt);
    EXPECT_EQ(Single(second_child, 100, {"truc-descendants-toomany"}).text, std::nullopt);

    // The package check reports the same parent under its own reason, one letter apart.
    const Outcome packaged = InPackage(second_child, {second_child});
    EXPECT_EQ(packaged.reason, "truc-descendant-toomany");
    EXPECT_EQ(packaged.text, "tx " + Ids(parent) + " would exceed descendant count limit");
}

// Here the pooled child spends from two parents. The refusal has the same reason as before, but no
// sibling is offered for eviction.
TEST_F(TrucTest, NoSiblingWhenTheChildHasAnotherParent)
{
    const auto parent = AddTx({Confirmed()}, 3, 2);
    const auto other = AddTx({Confirmed()}, 3);
    const auto first_child = AddTx({COutPoint{parent->GetHash(), 0}, COutPoint{other->GetHash(), 0}}, 3);
    const auto second_child = Tx({COutPoint{parent->GetHash(), 1}}, {1'000}, 3);

    const Outcome out = Single(second_child, 100);
    EXPECT_EQ(out.reason, "truc-descendants-toomany");
    EXPECT_EQ(out.sibling, nullptr);
}

// Nothing is added to the pool, so each relationship must be found from the package itself.
TEST_F(TrucTest, PackageShapes)
{
    const auto parent = Tx({Confirmed()}, {1'000, 1'000}, 3);
    const auto child = Tx({COutPoint{parent->GetHash(), 0}}, {1'000}, 3);
    const auto sibling = Tx({COutPoint{parent->GetHash(), 1}}, {1'000}, 3);
    const auto grandchild = Tx({COutPoint{child->GetHash(), 0}}, {1'000}, 3);
    const auto v2_child = Tx({COutPoint{parent->GetHash(), 1}}, {1'000}, 2);

    EXPECT_EQ(InPackage(child, {parent, child}).text, std::nullopt);

    const Outcome siblings = InPackage(child, {parent, child, sibling});
    EXPECT_EQ(siblings.reason, "truc-sibling-known");
    EXPECT_EQ(siblings.text, "tx " + Ids(parent) + " would exceed descendant count limit");

    // The fault is seen from the middle transaction, which has both a parent and a child in the
    // package. The same package passes when checked from the grandchild, so checking only the last
    // member would miss it.
    const Outcome middle = InPackage(child, {parent, child, grandchild});
    EXPECT_EQ(middle.reason, "truc-parent-and-child-both");
    EXPECT_EQ(middle.text, "tx " + Ids(grandchild) + " would have too many ancestors");
    EXPECT_EQ(InPackage(grandchild, {parent, child, grandchild}).text, std::nullopt);

    const Outcome nontruc = InPackage(v2_child, {parent, v2_child});
    EXPECT_EQ(nontruc.reason, "truc-spent-by-nontruc");
    EXPECT_EQ(nontruc.text, "non-version=3 tx " + Ids(v2_child) + " cannot spend from version=3 tx " + Ids(parent));
}

TEST(TrucPackageParentsTest, StopsAtTheMemberByIdentity)
{
    const auto parent = PoolFixture::Tx({COutPoint{}}, {1'000}, 3);
    const auto child = PoolFixture::Tx({COutPoint{parent->GetHash(), 0}}, {1'000}, 3);
    // A second object with the parent's txid after the child is not scanned.
    const auto copy = MakeTransactionRef(CMutableTransaction{*parent});
    // Scanning past the child would also match the copy and give {0, 2}. In the next line the
    // parent comes after the child, so it is not found at all: parents must precede their
    // children.
    EXPECT_EQ(InPackageParentIndices({parent, child, copy}, child), std::vector<size_t>{0});
    EXPECT_EQ(InPackageParentIndices({child, parent}, child), std::vector<size_t>{});
}

} // namespace
