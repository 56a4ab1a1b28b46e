// The wallet's quick relevance test: the filter over the keys of its transaction map, spends
// index and script cache that lets a block's foreign transactions pass without the exact
// lookups, and its upkeep as those maps change.

#include <wallet/wallet.h>

#include <algorithm>

namespace wallet {

namespace {

/** Room for this many keys at least: a new wallet's key pool fills it, so a young wallet's
 *  first rescan does not rebuild it while the pool grows. */
constexpr size_t MIN_RELEVANCE_CAPACITY{16'384};

} // namespace

void CWallet::NoteRelevanceKey(uint64_t key, const RelevanceSizes& before)
{
    if (before != m_relevance_sizes) return;
    m_relevance_filter.Add(key);
    // A full filter is rebuilt larger before its next use.
    m_relevance_sizes = m_relevance_filter.Full() ? RelevanceSizes{SIZE_MAX, SIZE_MAX, SIZE_MAX}
                                                  : CurrentRelevanceSizes();
}

bool CWallet::MayConcernWallet(const CTransaction& tx) const
{
    if (LegacyKeyManager()) return true;

    if (const RelevanceSizes now = CurrentRelevanceSizes(); now != m_relevance_sizes) {
        // Room for twice today's keys, so that a wallet growing during a rescan rebuilds only
        // at doublings.
        m_relevance_filter.Reset(std::max(MIN_RELEVANCE_CAPACITY, 2 * (now[0] + now[1] + now[2])));
        for (const auto& [txid, wtx] : mapWallet) m_relevance_filter.Add(TxRelevanceFilter::KeyOf(txid));
        for (const auto& [outpoint, spender] : m_tx_spends) m_relevance_filter.Add(TxRelevanceFilter::KeyOf(outpoint.hash));
        for (const auto& [script, managers] : m_script_spk_cache) m_relevance_filter.Add(TxRelevanceFilter::KeyOf(script));
        m_relevance_sizes = now;
    }

    const TxRelevanceFilter& filter = m_relevance_filter;
    if (filter.MayContain(TxRelevanceFilter::KeyOf(tx.GetHash()))) return true;
    for (const CTxIn& txin : tx.vin) {
        if (filter.MayContain(TxRelevanceFilter::KeyOf(txin.prevout.hash))) return true;
    }
    for (const CTxOut& txout : tx.vout) {
        if (filter.MayContain(TxRelevanceFilter::KeyOf(txout.scriptPubKey))) return true;
    }
    return false;
}

} // namespace wallet
