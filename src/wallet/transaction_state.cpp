/*
 * Converts transaction states to and from the (block hash, index) pair kept in the record, and
 * renders them as log text. The writing side takes two separate visits, one per half of the pair,
 * so both must agree on each kind for the reader to recognize it. Reading tests the two reserved
 * hashes first and falls back to keeping the pair as it came. Heights, and the difference between
 * in-mempool and plain inactive, do not survive a round trip.
 */
#include <wallet/transaction_state.h>

#include <util/tinyformat.h>

namespace wallet {

namespace {
// The 256-bit number one in stored order: 0x01 then 31 zero bytes.
uint256 One()
{
    // Relies on the default constructor zeroing all bytes, since only the first is set below.
    uint256 one;
    *one.begin() = 1;
    return one;
}

// Merges the call operators of several lambdas into one overload set for std::visit. A state kind
// without a matching lambda fails to compile instead of being missed at run time.
template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Spelled out for compilers without class template argument deduction for aggregates (clang
// before 17, which the sanitizer builds use).
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;
} // namespace

TxState TxStateFromSync(const SyncTxState& state)
{
    // The explicit return type gives every alternative the same result type, which std::visit
    // requires. Converting by type also matters because the positions differ: inactive is index 2
    // in SyncTxState but 3 in TxState.
    return std::visit([](const auto& kind) -> TxState { return kind; }, state);
}

uint256 TxStateSerializedBlockHash(const TxState& state)
{
    return std::visit(Overloaded{
                          [](const TxStateConfirmed& s) { return s.confirmed_block_hash; },
                          [](const TxStateInMempool&) { return uint256{}; },
                          [](const TxStateBlockConflicted& s) { return s.conflicting_block_hash; },
                          [](const TxStateInactive& s) { return s.abandoned ? One() : uint256{}; },
                          [](const TxStateUnrecognized& s) { return s.block_hash; },
                      },
                      state);
}

int TxStateSerializedIndex(const TxState& state)
{
    // The index alone is ambiguous: -1 is block-conflicted or abandoned, and 0 may be in mempool,
    // inactive or the first position in a block. Only the hash beside it separates them.
    return std::visit(Overloaded{
                          [](const TxStateConfirmed& s) { return s.index_in_block; },
                          [](const TxStateInMempool&) { return 0; },
                          [](const TxStateBlockConflicted&) { return -1; },
                          [](const TxStateInactive& s) { return s.abandoned ? -1 : 0; },
                          [](const TxStateUnrecognized& s) { return s.index; },
                      },
                      state);
}

TxState TxStateFromSerialized(const TxStateUnrecognized& data)
{
    if (data.block_hash.IsNull()) {
        if (data.index == 0) return TxStateInactive{};
    } else if (data.block_hash == One()) {
        // Must be tested before the general -1 case below, or an abandoned transaction would load
        // as conflicted by a block whose hash is one.
        if (data.index == -1) return TxStateInactive{.abandoned = true};
    } else if (data.index >= 0) {
        return TxStateConfirmed{data.block_hash, /*confirmed_block_height=*/-1, data.index};
    } else if (data.index == -1) {
        return TxStateBlockConflicted{data.block_hash, /*conflicting_block_height=*/-1};
    }
    // Also reached from inside the two reserved-hash branches: a zero hash with index 5 returns
    // nothing there, skips the remaining tests and is kept here as is.
    return data;
}

std::string TxStateString(const TxState& state)
{
    return std::visit(Overloaded{
                          [](const TxStateConfirmed& s) {
                              return tinyformat::format("Confirmed (block=%s, height=%i, index=%i)",
                                                        s.confirmed_block_hash.ToString(), s.confirmed_block_height,
                                                        s.index_in_block);
                          },
                          [](const TxStateInMempool&) { return std::string{"InMempool"}; },
                          [](const TxStateBlockConflicted& s) {
                              return tinyformat::format("BlockConflicted (block=%s, height=%i)",
                                                        s.conflicting_block_hash.ToString(),
                                                        s.conflicting_block_height);
                          },
                          [](const TxStateInactive& s) {
                              return tinyformat::format("Inactive (abandoned=%i)", s.abandoned ? 1 : 0);
                          },
                          [](const TxStateUnrecognized& s) {
                              return tinyformat::format("Unrecognized (block=%s, index=%i)", s.block_hash.ToString(),
                                                        s.index);
                          },
                      },
                      state);
}

} // namespace wallet
