#ifndef HALMIRET_WALLET_TRANSACTION_STATE_H
#define HALMIRET_WALLET_TRANSACTION_STATE_H

// Where a stored wallet transaction stands relative to the active chain and the memory pool.
//
// `TxState` is one of five kinds, tested by variant index (0 confirmed, 1 in mempool,
// 2 block-conflicted, 3 inactive, 4 unrecognized). Chain events report a narrower
// `SyncTxState` (confirmed, in mempool, inactive), which `TxStateFromSync` widens kind for kind.
//
// The transaction record stores no state as such, only a (block hash, index) pair:
//   confirmed (block, position) | in mempool (zero, 0) | block-conflicted (block, -1) |
//   inactive (zero, 0) | abandoned (one, -1) | unrecognized (as read)
// where "one" is the 256-bit number 1 (the byte 0x01 then 31 zero bytes). Heights are not
// stored: a state read back carries height -1 until the wallet looks its block up. The pair
// comes from a file and is untrusted: `TxStateFromSerialized` accepts every pair, keeping one that
// matches no kind as `TxStateUnrecognized`, which writes back the same pair. An in-mempool state
// therefore reads back as inactive; the wallet learns the pool's view again from the chain.
//
// Everything here is a plain value; the functions are pure and thread-safe.

#include <util/uint256.h>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace wallet {

class CWalletTx;

/** In a block of the active chain, at position `index_in_block`. */
struct TxStateConfirmed {
    uint256 confirmed_block_hash;
    int confirmed_block_height{-1};
    int index_in_block{0};
};
/** In the node's memory pool. */
struct TxStateInMempool {
};
/** A block of the active chain spends one of the same outputs. */
struct TxStateBlockConflicted {
    uint256 conflicting_block_hash;
    int conflicting_block_height{-1};
};
/** In neither the chain nor the pool; `abandoned` when the user (or the wallet, for a stale
 *  coinbase) gave it up. */
struct TxStateInactive {
    bool abandoned{false};
};
/** A stored pair that matches no other kind; kept so that it is written back unchanged. */
struct TxStateUnrecognized {
    uint256 block_hash;
    int index{0};
};

using TxState = std::variant<TxStateConfirmed, TxStateInMempool, TxStateBlockConflicted, TxStateInactive,
                             TxStateUnrecognized>;

/** The state a chain event reports for a transaction it carries. */
using SyncTxState = std::variant<TxStateConfirmed, TxStateInMempool, TxStateInactive>;

/** The answer of a `TryUpdatingStateFn`. */
enum class TxUpdate {
    UNCHANGED = 0,      //!< nothing to store
    CHANGED = 1,        //!< store the transaction again
    NOTIFY_CHANGED = 2, //!< store it and raise the transaction-changed signal
};

/** May change the state of the transaction it is given. */
using TryUpdatingStateFn = std::function<TxUpdate(CWalletTx& wtx)>;
/** Fills or amends a stored transaction; `new_tx` when the entry was just made. True when it
 *  changed the transaction. */
using UpdateWalletTxFn = std::function<bool(CWalletTx& wtx, bool new_tx)>;

/** The same kind with the same fields. */
TxState TxStateFromSync(const SyncTxState& state);

/** The stored block hash of a state. */
uint256 TxStateSerializedBlockHash(const TxState& state);
/** The stored index of a state. */
int TxStateSerializedIndex(const TxState& state);
/** The state a stored pair stands for: zero hash with index 0 is inactive, one with -1 is
 *  abandoned, any other hash with index 0 or more is confirmed and with -1 block-conflicted;
 *  everything else is kept as unrecognized. Heights are -1 (not looked up yet). */
TxState TxStateFromSerialized(const TxStateUnrecognized& data);

/** The state for the log, e.g. "Confirmed (block=<hash>, height=5, index=2)". */
std::string TxStateString(const TxState& state);

} // namespace wallet

#endif // HALMIRET_WALLET_TRANSACTION_STATE_H
