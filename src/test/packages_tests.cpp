/*
 * Checks the package rules that need neither chain nor pool: count, weight, order, duplicates,
 * conflicts, the child-with-parents shape and the package hash, followed by the id set used for
 * look-ups. Small helpers build transactions from the outpoints they spend and a tag, so a case
 * states little more than who spends what. WellFormedReason reduces a check to its reject reason,
 * which the tables compare. Several cases break two rules at once to fix which one is reported, so
 * changing the order of the checks changes the results here.
 */
#include <crypto/sha256.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {
using Bytes = std::vector<unsigned char>;

// Ids differ in their first byte alone. The fixed last byte keeps Id(0), which CountLimit uses,
// from being all zero.
Txid Id(unsigned char b)
{
    uint256 h;
    h.data()[0] = b;
    h.data()[31] = 0x22;
    return Txid::FromUint256(h);
}

/**
 * A transaction spending the given outpoints; `tag` makes otherwise equal transactions differ and
 * `padding` adds output-script bytes (4 weight units each).
 */
CTransactionRef MakeTx(std::vector<COutPoint> spends, unsigned char tag = 0, size_t padding = 0,
                       std::vector<Bytes> witness = {})
{
    CMutableTransaction mtx;
    mtx.version = 2;
    for (const COutPoint& outpoint : spends) mtx.vin.emplace_back(outpoint);
    // The witness goes to the first input, so a caller that passes one must also pass at least one
    // outpoint.
    if (!witness.empty()) mtx.vin[0].scriptWitness.stack = std::move(witness);
    CScript script;
    // The tag fills a push of constant length, so transactions with different tags have different
    // ids but the same size.
    script << OP_0 << Bytes(20, tag);
    script.insert(script.end(), padding, OP_NOP);
    // Two outputs, so that tests can spend index 0 and index 1 of one parent separately.
    mtx.vout.emplace_back(1000, script);
    mtx.vout.emplace_back(2000, script);
    return std::make_shared<const CTransaction>(std::move(mtx));
}

COutPoint Out(const CTransactionRef& tx, uint32_t n) { return COutPoint(tx->GetHash(), n); }

// Returns an empty string for an accepted package. On the way it checks that the return value
// agrees with the state, and that a refusal is a PACKAGE_POLICY one without a debug message.
std::string WellFormedReason(const Package& package, bool require_parents_first = true)
{
    PackageValidationState state;
    const bool ok = CheckPackageWellFormed(package, state, require_parents_first);
    EXPECT_EQ(ok, state.IsValid());
    if (ok) return "";
    EXPECT_EQ(state.GetResult(), PackageValidationResult::PACKAGE_POLICY);
    EXPECT_EQ(state.GetDebugMessage(), "");
    return state.GetRejectReason();
}

/** A transaction without witness data weighing exactly `weight` (a multiple of 4, above 300,000). */
CTransactionRef TxOfWeight(int64_t weight, unsigned char tag)
{
    const auto build = [&](int64_t script_size) {
        CMutableTransaction mtx;
        mtx.version = 2;
        mtx.vin.emplace_back(COutPoint(Id(tag), 0));
        mtx.vout.emplace_back(1000, CScript());
        mtx.vout[0].scriptPubKey.insert(mtx.vout[0].scriptPubKey.end(), static_cast<size_t>(script_size), OP_NOP);
        return std::make_shared<const CTransaction>(std::move(mtx));
    };
    // Every script byte weighs 4 while the length prefix keeps its 5 bytes (65,536 bytes and up).
    const int64_t guess = weight / 4 - 100;
    // Corrects the first guess by what it missed, at 4 weight units a byte. For 1,196,000 the
    // guess is 298,900 script bytes; a build that came out 144 short would get 36 bytes more. This
    // works in one step only while both sizes need the same length prefix: at a weight of 300,000
    // the guess is 74,900, still above 65,536.
    const int64_t size = guess + (weight - CheckedTransactionWeight(*build(guess))) / 4;
    auto tx = build(size);
    EXPECT_EQ(CheckedTransactionWeight(*tx), weight);
    return tx;
}

TEST(Packages, WellFormedReasons)
{
    const CTransactionRef a = MakeTx({COutPoint(Id(1), 0)}, 1);
    const CTransactionRef b = MakeTx({COutPoint(Id(2), 0)}, 2);
    const CTransactionRef child = MakeTx({Out(a, 0), Out(b, 0)}, 3);
    const CTransactionRef no_inputs = MakeTx({}, 4);
    const CTransactionRef conflict = MakeTx({COutPoint(Id(1), 0)}, 5);
    // Same outpoint and tag as `a`, so the txid is equal and only the wtxid differs.
    const CTransactionRef a_other_witness = MakeTx({COutPoint(Id(1), 0)}, 1, 0, {Bytes(3, 9)});
    const CTransactionRef double_spend = MakeTx({COutPoint(Id(6), 0), COutPoint(Id(6), 0)}, 6);

    struct Case {
        const char* name;
        Package package;
        std::string reason;
    };
    // The two duplicate cases also spend one output twice, yet the duplicate is what gets
    // reported, so that rule comes before the conflict rule. A conflict means two different
    // members: an output spent twice within one member passes here.
    const std::vector<Case> cases = {
        {"empty package", {}, ""},
        {"parents then child", {a, b, child}, ""},
        {"child first", {child, a, b}, "package-not-sorted"},
        {"same transaction twice", {a, a}, "package-contains-duplicates"},
        {"same txid, other witness", {a, a_other_witness}, "package-contains-duplicates"},
        {"member without inputs", {a, no_inputs}, "conflict-in-package"},
        {"two members spend one output", {a, conflict}, "conflict-in-package"},
        {"one member spends an output twice", {a, double_spend}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(WellFormedReason(c.package), c.reason) << c.name;
    // The order that was refused in the table passes once parents are not required to come first.
    EXPECT_EQ(WellFormedReason({child, a, b}, false), "");
}

TEST(Packages, CountLimit)
{
    Package package;
    for (int i = 0; i < 25; ++i) package.push_back(MakeTx({COutPoint(Id(static_cast<unsigned char>(i)), 0)}, static_cast<unsigned char>(i)));
    // Exactly 25 members are still allowed.
    EXPECT_EQ(WellFormedReason(package), "");
    // The 26th member is a copy, so the count rule must fire before the duplicate rule.
    package.push_back(package.front());
    EXPECT_EQ(WellFormedReason(package), "package-too-many-transactions");
}

TEST(Packages, WeightLimit)
{
    // One step of 4 above the largest total accepted for two members below, so it would fail if a
    // lone transaction were measured by the package limit.
    const CTransactionRef heavy = TxOfWeight(2392004, 1);
    EXPECT_EQ(WellFormedReason({heavy}), "") << "a single transaction is exempt";

    const CTransactionRef half = TxOfWeight(1196000, 2);
    // 1,196,000 + 1,196,000 = 2,392,000 is accepted, so the limit itself is allowed. The next line
    // adds 4 and is refused.
    EXPECT_EQ(WellFormedReason({half, TxOfWeight(1196000, 3)}), "");
    EXPECT_EQ(WellFormedReason({half, TxOfWeight(1196004, 3)}), "package-too-large");
    // Weight is checked before duplicates.
    EXPECT_EQ(WellFormedReason({heavy, heavy}), "package-too-large");
}

TEST(Packages, FailureKeepsAnEarlierInternalError)
{
    PackageValidationState state;
    state.Error("earlier");
    // The 26 copies break the count rule. The failure is recorded as the result, but the state
    // must stay in its error mode, so that an internal error is not later taken for an ordinary
    // refusal.
    EXPECT_FALSE(CheckPackageWellFormed(Package(26, MakeTx({COutPoint(Id(1), 0)})), state, true));
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetResult(), PackageValidationResult::PACKAGE_POLICY);
}

TEST(Packages, TopologicalOrder)
{
    const CTransactionRef a = MakeTx({COutPoint(Id(1), 0)}, 1);
    const CTransactionRef b = MakeTx({Out(a, 1)}, 2);
    // The second input comes from outside the package and must not count against the order.
    const CTransactionRef c = MakeTx({Out(b, 0), COutPoint(Id(9), 0)}, 3);
    EXPECT_TRUE(IsPackageTopoSorted({a, b, c}));
    EXPECT_TRUE(IsPackageTopoSorted({}));
    EXPECT_FALSE(IsPackageTopoSorted({a, c, b}));
    EXPECT_FALSE(IsPackageTopoSorted({b, a}));

    // This form works on a set the caller supplies with the ids of the members. The set is empty
    // after a sorted package, so a caller that needs the ids again must keep a copy.
    TxidSet txids{a->GetHash(), b->GetHash(), c->GetHash()};
    EXPECT_TRUE(IsPackageTopoSorted({a, b, c}, txids));
    EXPECT_TRUE(txids.empty()) << "the set is consumed";
}

TEST(Packages, Consistency)
{
    const CTransactionRef a = MakeTx({COutPoint(Id(1), 0), COutPoint(Id(1), 1)}, 1);
    EXPECT_TRUE(IsPackageConsistent({}));
    // Same funding txid but another index: a conflict needs the whole outpoint to match, as index
    // 1 does on the next line.
    EXPECT_TRUE(IsPackageConsistent({a, MakeTx({COutPoint(Id(1), 2)}, 2)}));
    EXPECT_FALSE(IsPackageConsistent({a, MakeTx({COutPoint(Id(1), 1)}, 2)}));
    // A member without inputs makes even a package of one inconsistent.
    EXPECT_FALSE(IsPackageConsistent({MakeTx({}, 3)}));
}

TEST(Packages, HashIsIndependentOfOrder)
{
    const CTransactionRef a = MakeTx({COutPoint(Id(1), 0)}, 1);
    const CTransactionRef b = MakeTx({COutPoint(Id(2), 0)}, 2);
    const CTransactionRef c = MakeTx({COutPoint(Id(3), 0)}, 3);
    const uint256 hash = ComputePackageHash({a, b, c});
    EXPECT_EQ(ComputePackageHash({c, a, b}), hash);
    EXPECT_EQ(ComputePackageHash({b, c, a}), hash);
    EXPECT_NE(ComputePackageHash({a, b}), hash);
    EXPECT_NE(ComputePackageHash({a, b, c, c}), hash) << "duplicates are hashed";

    // One SHA-256 over the wtxids in the order of their hex texts.
    std::vector<Wtxid> wtxids{a->GetWitnessId(), b->GetWitnessId(), c->GetWitnessId()};
    // The hex text prints the last stored byte first, so sorting by it differs from sorting the
    // stored bytes. What is hashed below is still the bytes as stored.
    std::sort(wtxids.begin(), wtxids.end(), [](const Wtxid& x, const Wtxid& y) { return x.GetHex() < y.GetHex(); });
    SHA256Hasher hasher;
    for (const Wtxid& wtxid : wtxids) hasher.Write(wtxid.data(), wtxid.size());
    uint256 expected;
    hasher.Finalize(expected.data());
    EXPECT_EQ(hash, expected);
}

TEST(Packages, HashOrdersByTheLastStoredByteFirst)
{
    // Two ids that sort one way as stored bytes and the other way as numbers.
    Wtxid wx, wy;
    // Tries tags until a pair turns up whose two orders disagree; with any other pair, sorting by
    // stored bytes would give the same hash and go unnoticed. For example, an id starting with 01
    // and ending with 02 comes before one starting with 02 and ending with 01 as stored bytes, but
    // after it as a number.
    for (unsigned char tag = 0;; ++tag) {
        const CTransactionRef tx = MakeTx({COutPoint(Id(1), 0)}, tag);
        const CTransactionRef ty = MakeTx({COutPoint(Id(2), 0)}, tag);
        wx = tx->GetWitnessId();
        wy = ty->GetWitnessId();
        const bool stored_less = wx < wy;
        const bool number_less = wx.GetHex() < wy.GetHex();
        if (stored_less != number_less) {
            const Wtxid& low = number_less ? wx : wy;
            const Wtxid& high = number_less ? wy : wx;
            SHA256Hasher hasher;
            hasher.Write(low.data(), low.size()).Write(high.data(), high.size());
            uint256 expected;
            hasher.Finalize(expected.data());
            EXPECT_EQ(ComputePackageHash({tx, ty}), expected);
            return;
        }
        // Ends the search with a failure at tag 200, before the one-byte counter could wrap around
        // and loop for ever.
        ASSERT_LT(tag, 200);
    }
}

TEST(Packages, ChildWithParents)
{
    const CTransactionRef a = MakeTx({COutPoint(Id(1), 0)}, 1);
    const CTransactionRef b = MakeTx({COutPoint(Id(2), 0)}, 2);
    const CTransactionRef b_spends_a = MakeTx({Out(a, 1)}, 3);
    // Spends both parents and an outpoint from elsewhere, which a child is allowed to do.
    const CTransactionRef c = MakeTx({Out(a, 0), Out(b, 0), COutPoint(Id(7), 0)}, 4);
    const CTransactionRef c2 = MakeTx({Out(a, 0), Out(b_spends_a, 0)}, 5);
    const CTransactionRef only_b = MakeTx({Out(b, 0)}, 6);

    struct Case {
        const char* name;
        Package package;
        bool with_parents;
        bool unrelated;
    };
    // The last member is the child, and each earlier one must be spent by it directly, which is
    // why `only_b` fails when `a` is present. Unrelated parents must in addition not spend each
    // other, so `c2` passes the first test and fails the second.
    const Case cases[] = {
        {"empty", {}, false, false},
        {"single", {a}, false, false},
        {"child of two unrelated parents", {a, b, c}, true, true},
        {"parents in either order", {b, a, c}, true, true},
        {"a parent spends the other", {a, b_spends_a, c2}, true, false},
        {"child spends one parent only", {a, b, only_b}, false, false},
        {"one parent", {b, only_b}, true, true},
    };
    for (const Case& cs : cases) {
        EXPECT_EQ(IsChildWithParents(cs.package), cs.with_parents) << cs.name;
        EXPECT_EQ(IsChildWithUnrelatedParents(cs.package), cs.unrelated) << cs.name;
    }
    // While this object lives, a failed internal check throws, so the null member can be tested
    // without ending the program.
    AssertionsThrowForTesting throws;
    EXPECT_THROW(IsChildWithParents({a, nullptr}), NonFatalCheckError);
}
/** Sends every key to one slot, so every look-up walks the whole probe chain. */
struct OneSlotHasher {
    size_t operator()(const Txid&) const noexcept { return 5; }
};

TEST(Packages, IdSetKeepsEveryKeyThroughGrowthAndErasure)
{
    std::vector<Txid> ids;
    // 300 ids do not fit in one byte, so the second byte keeps number 256 and up from repeating
    // the first ones.
    for (int i = 0; i < 300; ++i) {
        uint256 h;
        h.data()[0] = static_cast<unsigned char>(i);
        h.data()[1] = static_cast<unsigned char>(i >> 8);
        ids.push_back(Txid::FromUint256(h));
    }
    // From its smallest size through several doublings.
    TxidSet set;
    for (const Txid& id : ids) EXPECT_TRUE(set.insert(id));
    EXPECT_FALSE(set.insert(ids[17]));
    EXPECT_EQ(set.size(), ids.size());
    // Erases the even positions, 150 of 300. The survivors must still be found between the erased
    // slots, and the erased keys must be accepted as new afterwards.
    for (size_t i = 0; i < ids.size(); i += 2) EXPECT_TRUE(set.erase(ids[i]));
    EXPECT_FALSE(set.erase(ids[0]));
    EXPECT_EQ(set.size(), ids.size() / 2);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(set.contains(ids[i]), i % 2 == 1) << i;
    for (size_t i = 0; i < ids.size(); i += 2) EXPECT_TRUE(set.insert(ids[i]));
    EXPECT_EQ(set.size(), ids.size());
    for (const Txid& id : ids) EXPECT_TRUE(set.contains(id));

    // One probe chain: an erased slot ahead of a key must neither hide it nor take a second copy.
    PackageHashSet<Txid, OneSlotHasher> chain{ids[0], ids[1], ids[2]};
    EXPECT_TRUE(chain.erase(ids[1]));
    EXPECT_TRUE(chain.contains(ids[2]));
    // The erased slot of ids[1] is met before ids[2]. An insert that took the first free slot at
    // once would store ids[2] a second time, so it has to search on to the end of the chain.
    EXPECT_FALSE(chain.insert(ids[2]));
    EXPECT_EQ(chain.size(), 2u);
    EXPECT_TRUE(chain.insert(ids[1]));
    EXPECT_TRUE(chain.erase(ids[0]));
    EXPECT_FALSE(chain.contains(ids[0]));
    // Erase and insert in turn many times: erased slots are reused or cleared by growth, never
    // left to fill the table.
    for (int round = 0; round < 100; ++round) {
        // Each round starts and ends with ids[1] and ids[2] in the set and passes one further key
        // through, so it leaves erased slots behind without changing the size. The keys run from
        // ids[3] to ids[102].
        EXPECT_TRUE(chain.erase(ids[1]));
        EXPECT_TRUE(chain.insert(ids[3 + round]));
        EXPECT_TRUE(chain.insert(ids[1]));
        EXPECT_TRUE(chain.erase(ids[3 + round]));
    }
    EXPECT_EQ(chain.size(), 2u);
    EXPECT_TRUE(chain.contains(ids[1]));
    EXPECT_TRUE(chain.contains(ids[2]));
}
} // namespace
