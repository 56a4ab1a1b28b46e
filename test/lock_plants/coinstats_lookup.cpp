// like: src/index/coinstatsindex.cpp
// expect: reading variable 'm_db' requires holding mutex 'm_db_mutex'
//
// Planted: a statistics lookup that reads the index database without its lock, which a rebuild
// after damage holds exclusively while it replaces the database.

#include <index/coinstatsindex.h>

std::optional<kernel::CCoinsStats> CoinStatsIndex::LookUpStats(const CBlockIndex& block_index) const
{
    if (!m_db->Exists(block_index.GetBlockHash())) return std::nullopt;
    return kernel::CCoinsStats{};
}
