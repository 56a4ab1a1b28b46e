// The coin view over the memory pool.

#include <txmempool.h>

#include <coins/coins.h>

namespace {

/** The hash keys of every pool coin view in the process, drawn once. A view lives for one
 *  acceptance or one look-up, and fresh keys from the strong generator for each would cost more
 *  than the whole policy check of a small transaction; keys that are secret to the process still
 *  keep crafted outpoints from piling into one bucket. */
const CoinOutPointHasher& ViewHasher()
{
    static const CoinOutPointHasher hasher;
    return hasher;
}

} // namespace

CCoinsViewMemPool::CCoinsViewMemPool(CCoinsView* base_in, const CTxMemPool& mempool_in)
    : CCoinsViewBacked{base_in},
      m_package_coins{0, ViewHasher()},
      m_non_base_coins{0, ViewHasher()},
      m_mempool{mempool_in}
{
}

std::optional<Coin> CCoinsViewMemPool::GetCoin(const COutPoint& outpoint) const
{
    if (const auto it = m_package_coins.find(outpoint); it != m_package_coins.end()) return it->second;
    if (const CTransactionRef tx = m_mempool.get(outpoint.hash.ToUint256())) {
        if (outpoint.n >= tx->vout.size()) return std::nullopt;
        m_non_base_coins.emplace(outpoint);
        return Coin{tx->vout[outpoint.n], MEMPOOL_HEIGHT, false};
    }
    return base->GetCoin(outpoint);
}

void CCoinsViewMemPool::AddPackageTransaction(const CTransactionRef& tx)
{
    for (uint32_t n = 0; n < tx->vout.size(); ++n) {
        const COutPoint outpoint{tx->GetHash(), n};
        m_package_coins.emplace(outpoint, Coin{tx->vout[n], MEMPOOL_HEIGHT, false});
        m_non_base_coins.emplace(outpoint);
    }
}

void CCoinsViewMemPool::ResetPackageCoins()
{
    m_package_coins.clear();
    m_non_base_coins.clear();
}
