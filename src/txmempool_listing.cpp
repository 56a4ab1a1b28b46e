#include <txmempool_listing.h>

#include <txmempool.h>

#include <algorithm>

namespace {

/** Calls fill(slot, entry) for every pool entry with the next slot of `out`, then shrinks `out`
 *  to the number of entries. */
template <typename T, typename Fill>
void CopyByBucket(const CTxMemPool& pool, std::vector<T>& out, Fill fill) EXCLUSIVE_LOCKS_REQUIRED(pool.cs)
{
    // The entries lie scattered over the heap. Walking the index from one entry to the next
    // makes every read of an entry wait for the read of the one before; going through the hash
    // buckets one by one instead leaves the reads of different buckets independent of each other,
    // so the processor overlaps them.
    const auto& by_txid = pool.mapTx;
    if (out.size() < by_txid.size()) out.resize(by_txid.size());
    size_t n{0};
    const size_t buckets = by_txid.bucket_count();
    for (size_t b = 0; b < buckets; ++b) {
        for (auto it = by_txid.begin(b); it != by_txid.end(b); ++it) fill(out[n++], *it);
    }
    out.resize(n);
}

void FillKey(DepthTxidKey& key, const CTxMemPoolEntry& e)
{
    key.txid = e.GetTx().GetHash().ToUint256();
    key.count_with_ancestors = e.GetCountWithAncestors();
    key.fee = e.GetFee();
    key.vsize = e.GetTxSize();
}

/** The keys of DepthAndFeerateLess, read from the copies. */
bool KeyLess(const DepthTxidKey& a, const DepthTxidKey& b)
{
    if (a.count_with_ancestors != b.count_with_ancestors) return a.count_with_ancestors < b.count_with_ancestors;
    const double g = static_cast<double>(a.fee) * static_cast<double>(b.vsize);
    const double h = static_cast<double>(b.fee) * static_cast<double>(a.vsize);
    if (g != h) return g > h;
    return b.txid < a.txid;
}

} // namespace

void CopyDepthTxidKeys(const CTxMemPool& pool, std::vector<DepthTxidKey>& keys)
{
    CopyByBucket(pool, keys, FillKey);
}

void CopyDepthTxRecords(const CTxMemPool& pool, std::vector<DepthTxRecord>& records)
{
    CopyByBucket(pool, records, [](DepthTxRecord& r, const CTxMemPoolEntry& e) {
        FillKey(r.key, e);
        r.tx = e.GetSharedTx();
        r.time = e.GetTime();
        r.fee_delta = e.GetModifiedFee() - e.GetFee();
    });
}

void SortByDepthAndFeerate(std::vector<DepthTxidKey>& keys)
{
    std::sort(keys.begin(), keys.end(), KeyLess);
}

void SortByDepthAndFeerate(std::vector<DepthTxRecord>& records)
{
    std::sort(records.begin(), records.end(), [](const DepthTxRecord& a, const DepthTxRecord& b) { return KeyLess(a.key, b.key); });
}
