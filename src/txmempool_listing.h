#ifndef HALMIRET_TXMEMPOOL_LISTING_H
#define HALMIRET_TXMEMPOOL_LISTING_H

// The pool's transactions listed in pool order with as short a hold of the pool lock as possible:
// under the lock only each entry's txid and the keys of its place in the order are copied, into
// memory the caller prepared beforehand; the order is made after the lock is released.

#include <consensus/amount.h>
#include <util/uint256.h>

#include <cstdint>
#include <vector>

class CTxMemPool;

/** A pool transaction's txid with the keys DepthAndFeerateLess looks at. Plain data, so copying it
 *  touches no reference count. */
struct DepthTxidKey {
    uint256 txid;
    int64_t count_with_ancestors{0};
    CAmount fee{0};
    int64_t vsize{0};
};

/** Overwrites `keys` with one key per pool entry, in no particular order, and shrinks it to their
 *  number. Slots that already exist are written in place, so a caller that sized the vector before
 *  taking the lock allocates and faults in no memory while it holds it. The caller holds pool.cs. */
void CopyDepthTxidKeys(const CTxMemPool& pool, std::vector<DepthTxidKey>& keys);

/** Puts the keys in the order of DepthAndFeerateLess. Needs no lock. */
void SortByDepthAndFeerate(std::vector<DepthTxidKey>& keys);

#endif
