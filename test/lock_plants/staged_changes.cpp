// like: src/txmempool_staged.cpp
// expect: reading variable 'm_removals' requires holding mutex 'changes.m_pool->cs'
//
// Planted: a pool change set's removals read without the pool's lock.

#include <txmempool.h>

size_t PlantedRemovals(const CTxMemPool::StagedChanges& changes)
{
    return changes.m_removals.size();
}
