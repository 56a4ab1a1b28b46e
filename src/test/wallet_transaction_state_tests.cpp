// Wallet transaction states: the stored (block hash, index) pair of each kind and what each
// pair reads back as (untrusted pairs included), the widening of chain-event states, and the
// log text of each kind.

#include <wallet/transaction_state.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace {

using wallet::SyncTxState;
using wallet::TxState;
using wallet::TxStateBlockConflicted;
using wallet::TxStateConfirmed;
using wallet::TxStateInactive;
using wallet::TxStateInMempool;
using wallet::TxStateUnrecognized;

// Code tests kinds by index, and chain events are widened by index: the order is a contract.
static_assert(std::is_same_v<std::variant_alternative_t<0, TxState>, TxStateConfirmed>);
static_assert(std::is_same_v<std::variant_alternative_t<1, TxState>, TxStateInMempool>);
static_assert(std::is_same_v<std::variant_alternative_t<2, TxState>, TxStateBlockConflicted>);
static_assert(std::is_same_v<std::variant_alternative_t<3, TxState>, TxStateInactive>);
static_assert(std::is_same_v<std::variant_alternative_t<4, TxState>, TxStateUnrecognized>);
// Index 2 means inactive here but block-conflicted in TxState, where inactive is 3. A widening
// that carried the index over unchanged would turn an inactive event into a block conflict.
static_assert(std::is_same_v<std::variant_alternative_t<2, SyncTxState>, TxStateInactive>);
// The numbers are pinned as well as the names, so reordering the enumerators or inserting one
// between them stops the build.
static_assert(static_cast<int>(wallet::TxUpdate::UNCHANGED) == 0 && static_cast<int>(wallet::TxUpdate::CHANGED) == 1 &&
              static_cast<int>(wallet::TxUpdate::NOTIFY_CHANGED) == 2);

// Any non-zero byte gives a hash distinct from both special values, all zeros and One(). Since the
// bytes are equal, the result cannot reveal a byte-order mistake; the text test uses BLOCK_HEX for
// that.
uint256 Filled(unsigned char b)
{
    uint256 h;
    for (unsigned char& c : h) c = b;
    return h;
}

// Hash texts, spliced into expected log texts as literals.
#define ZERO_TEXT "0000000000000000000000000000000000000000000000000000000000000000"
// The digits are not symmetrical, so a hash printed in reversed byte order would not match the
// expected text.
#define BLOCK_HEX "00000000000000000001a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7"
#define ONE_TEXT "0000000000000000000000000000000000000000000000000000000000000001"

// FromHex gives an empty optional unless the text is exactly 64 hex digits, so the dereference
// depends on ONE_TEXT keeping its full length.
uint256 One() { return *uint256::FromHex(ONE_TEXT); }

/** Kind index and every field, so that two states compare in one expectation. */
std::string Describe(const TxState& state)
{
    // An abandoned state becomes "3 Inactive (abandoned=1)". The comparison sees only what
    // TxStateString prints, so a field dropped from that text would go unnoticed in the tests
    // built on this helper; TextOfEachKind pins the text itself.
    return std::to_string(state.index()) + " " + wallet::TxStateString(state);
}

// Hex text puts the most significant byte first while uint256 stores the least significant first,
// so the final "01" of ONE_TEXT lands in byte 0.
TEST(WalletTxState, OneIsTheByteOneFollowedByZeros)
{
    const uint256 one = One();
    EXPECT_EQ(*one.begin(), 1);
    for (size_t i = 1; i < one.size(); ++i) EXPECT_EQ(one.begin()[i], 0) << i;
    // An abandoned transaction has no block to name, so its hash slot holds this marker instead.
    EXPECT_EQ(wallet::TxStateSerializedBlockHash(TxStateInactive{.abandoned = true}), one);
}

TEST(WalletTxState, EachKindStoresItsPairAndReadsBack)
{
    const uint256 block = Filled(0xb7);
    struct Case {
        const char* name;
        TxState state;
        uint256 hash;
        int index;
        // Differs from state wherever the pair cannot hold everything, as with heights and the
        // in-mempool kind.
        TxState read_back;
    };
    const std::vector<Case> cases{
        // Heights are not stored: they come back as -1 until looked up.
        {"confirmed", TxStateConfirmed{block, 812, 3}, block, 3, TxStateConfirmed{block, -1, 3}},
        // The pool's view is not stored: the wallet learns it again from the chain.
        {"in mempool", TxStateInMempool{}, uint256{}, 0, TxStateInactive{}},
        {"block-conflicted", TxStateBlockConflicted{block, 99}, block, -1, TxStateBlockConflicted{block, -1}},
        {"inactive", TxStateInactive{}, uint256{}, 0, TxStateInactive{}},
        {"abandoned", TxStateInactive{.abandoned = true}, One(), -1, TxStateInactive{.abandoned = true}},
        {"unrecognized", TxStateUnrecognized{block, -7}, block, -7, TxStateUnrecognized{block, -7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wallet::TxStateSerializedBlockHash(c.state), c.hash);
        EXPECT_EQ(wallet::TxStateSerializedIndex(c.state), c.index);
        // Reads from the expected pair, not from the one just produced, so matching mistakes in
        // writing and reading cannot cancel out.
        EXPECT_EQ(Describe(wallet::TxStateFromSerialized({c.hash, c.index})), Describe(c.read_back));
    }
}

// Zero and one are markers, not block hashes: zero means inactive only with index 0, and one means
// abandoned only with index -1. Zero with index 5 must therefore not read as confirmed at position
// 5; it stays unrecognized.
TEST(WalletTxState, StoredPairsFromAFileReadBackSafely)
{
    const uint256 block = Filled(0x3c);
    struct Case {
        const char* name;
        uint256 hash;
        int index;
        TxState want;
    };
    // For an ordinary block hash the index decides: 0 up to INT32_MAX is a position in the block,
    // -1 is a conflict, and -2 down to INT32_MIN has no meaning and is kept as found.
    const std::vector<Case> cases{
        {"zero hash, index 5", uint256{}, 5, TxStateUnrecognized{uint256{}, 5}},
        {"zero hash, index -1", uint256{}, -1, TxStateUnrecognized{uint256{}, -1}},
        {"one, index 0", One(), 0, TxStateUnrecognized{One(), 0}},
        {"one, index 4", One(), 4, TxStateUnrecognized{One(), 4}},
        {"block, index -2", block, -2, TxStateUnrecognized{block, -2}},
        {"block, lowest index", block, INT32_MIN, TxStateUnrecognized{block, INT32_MIN}},
        {"block, index 0", block, 0, TxStateConfirmed{block, -1, 0}},
        {"block, highest index", block, INT32_MAX, TxStateConfirmed{block, -1, INT32_MAX}},
        {"block, index -1", block, -1, TxStateBlockConflicted{block, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TxState state = wallet::TxStateFromSerialized({c.hash, c.index});
        EXPECT_EQ(Describe(state), Describe(c.want));
        // Whatever it was read as, the same pair is written back.
        EXPECT_EQ(wallet::TxStateSerializedBlockHash(state), c.hash);
        EXPECT_EQ(wallet::TxStateSerializedIndex(state), c.index);
    }
}

TEST(WalletTxState, ChainEventStatesWidenKindForKind)
{
    const uint256 block = Filled(0x51);
    struct Case {
        SyncTxState sync;
        size_t index;
    };
    const std::vector<Case> cases{
        {TxStateConfirmed{block, 20, 6}, 0},
        {TxStateInMempool{}, 1},
        {TxStateInactive{.abandoned = true}, 3},
        {TxStateInactive{}, 3},
    };
    for (const Case& c : cases) {
        const TxState state = wallet::TxStateFromSync(c.sync);
        EXPECT_EQ(state.index(), c.index);
        // Each alternative is turned into text without passing through TxStateFromSync, which
        // gives an independent expectation. The index alone is not enough: both inactive rows
        // widen to 3 and differ only in the abandoned flag.
        const std::string want = std::visit([](const auto& kind) { return wallet::TxStateString(kind); }, c.sync);
        EXPECT_EQ(wallet::TxStateString(state), want);
    }
}

TEST(WalletTxState, TextOfEachKind)
{
    const uint256 block = *uint256::FromHex(BLOCK_HEX);
    struct Case {
        TxState state;
        std::string text;
    };
    // Negative heights and indexes are printed as they stand, and the abandoned flag as 0 or 1.
    const std::vector<Case> cases{
        {TxStateConfirmed{block, 812, 3}, "Confirmed (block=" BLOCK_HEX ", height=812, index=3)"},
        {TxStateConfirmed{block, -1, 0}, "Confirmed (block=" BLOCK_HEX ", height=-1, index=0)"},
        {TxStateInMempool{}, "InMempool"},
        {TxStateBlockConflicted{block, 7}, "BlockConflicted (block=" BLOCK_HEX ", height=7)"},
        {TxStateInactive{}, "Inactive (abandoned=0)"},
        {TxStateInactive{.abandoned = true}, "Inactive (abandoned=1)"},
        {TxStateUnrecognized{One(), 9}, "Unrecognized (block=" ONE_TEXT ", index=9)"},
        {TxStateUnrecognized{uint256{}, -5}, "Unrecognized (block=" ZERO_TEXT ", index=-5)"},
    };
    for (const Case& c : cases) EXPECT_EQ(wallet::TxStateString(c.state), c.text);
}

} // namespace
