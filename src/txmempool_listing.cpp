#include <txmempool_listing.h>

#include <txmempool.h>

#include <algorithm>

void CopyDepthTxidKeys(const CTxMemPool& pool, std::vector<DepthTxidKey>& keys)
{
    if (keys.size() < pool.mapTx.size()) keys.resize(pool.mapTx.size());
    size_t n{0};
    for (const CTxMemPoolEntry& e : pool.mapTx) {
        DepthTxidKey& key = keys[n++];
        key.txid = e.GetTx().GetHash().ToUint256();
        key.count_with_ancestors = e.GetCountWithAncestors();
        key.fee = e.GetFee();
        key.vsize = e.GetTxSize();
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
