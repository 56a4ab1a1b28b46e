#ifndef HALMIRET_TXMEMPOOL_LISTING_H
#define HALMIRET_TXMEMPOOL_LISTING_H

// The pool's transactions listed in pool order with as short a hold of the pool lock as possible:
// under the lock only what the caller needs of each entry is copied, into memory the caller
// prepared beforehand; the order is made after the lock is released.

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <txmempool.h>
#include <util/uint256.h>

#include <cstdint>
#include <vector>

/** A pool transaction's txid with the keys DepthAndFeerateLess looks at. Plain data, so copying it
 *  touches no reference count. */
struct DepthTxidKey {
    uint256 txid;
    int64_t count_with_ancestors{0};
    CAmount fee{0};
    int64_t vsize{0};
};

/** What saving the pool keeps of an entry: the transaction itself, its entry time (seconds) and
 *  the fee delta prioritisation gave it, with the keys of its place in the order. */
struct DepthTxRecord {
    DepthTxidKey key;
    CTransactionRef tx;
    int64_t time{0};
    CAmount fee_delta{0};
};

/** Overwrites `keys` with one key per pool entry, in no particular order, and shrinks it to their
 *  number. Slots that already exist are written in place, so a caller that sized the vector before
 *  taking the lock allocates and faults in no memory while it holds it. */
void CopyDepthTxidKeys(const CTxMemPool& pool, std::vector<DepthTxidKey>& keys) EXCLUSIVE_LOCKS_REQUIRED(pool.cs);

/** The same for the records a save writes. The slots the caller prepared should hold no
 *  transaction, so that the copy releases none under the lock. */
void CopyDepthTxRecords(const CTxMemPool& pool, std::vector<DepthTxRecord>& records) EXCLUSIVE_LOCKS_REQUIRED(pool.cs);

/** Put the keys or records in the order of DepthAndFeerateLess. Need no lock. */
void SortByDepthAndFeerate(std::vector<DepthTxidKey>& keys);
void SortByDepthAndFeerate(std::vector<DepthTxRecord>& records);

#endif
