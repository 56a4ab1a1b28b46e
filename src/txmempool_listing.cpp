#include <txmempool_listing.h>

#include <txmempool.h>

#include <algorithm>

void CopyDepthTxidKeys(const CTxMemPool& pool, std::vector<DepthTxidKey>& keys)
{
    // The entries lie scattered over the heap. Walking the index from one entry to the next
    // makes every read of an entry wait for the read of the one before; going through the hash
    // buckets one by one instead leaves the reads of different buckets independent of each other,
    // so the processor overlaps them.
    const auto& by_txid = pool.mapTx;
    if (keys.size() < by_txid.size()) keys.resize(by_txid.size());
    size_t n{0};
    const size_t buckets = by_txid.bucket_count();
    for (size_t b = 0; b < buckets; ++b) {
        for (auto it = by_txid.begin(b); it != by_txid.end(b); ++it) {
            const CTxMemPoolEntry& e = *it;
            DepthTxidKey& key = keys[n++];
            key.txid = e.GetTx().GetHash().ToUint256();
            key.count_with_ancestors = e.GetCountWithAncestors();
            key.fee = e.GetFee();
            key.vsize = e.GetTxSize();
        }
    }
    keys.resize(n);
}

void SortByDepthAndFeerate(std::vector<DepthTxidKey>& keys)
{
    // The same keys as DepthAndFeerateLess, read from the copies.
    std::sort(keys.begin(), keys.end(), [](const DepthTxidKey& a, const DepthTxidKey& b) {
        if (a.count_with_ancestors != b.count_with_ancestors) return a.count_with_ancestors < b.count_with_ancestors;
        const double g = static_cast<double>(a.fee) * static_cast<double>(b.vsize);
        const double h = static_cast<double>(b.fee) * static_cast<double>(a.vsize);
        if (g != h) return g > h;
        return b.txid < a.txid;
    });
}
