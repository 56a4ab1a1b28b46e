// like: src/index/blockfilterindex.cpp
// expect: reading variable 'm_filter_db' requires holding mutex 'm_db_mutex'
//
// Planted: a filter lookup that reads the index database without its lock, which a rebuild after
// damage holds exclusively while it replaces the database.

#include <index/blockfilterindex.h>

bool BlockFilterIndex::LookupFilter(const CBlockIndex* block_index, BlockFilter& /*filter_out*/) const
{
    return m_filter_db->Exists(block_index->GetBlockHash());
}
