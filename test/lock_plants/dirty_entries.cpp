// like: src/node/blockstorage.cpp
// expect: reading variable 'm_dirty_entries' requires holding mutex 'cs_main'
//
// Planted: the block manager's entries awaiting their write read without the main chain lock.

#include <node/blockstorage.h>

bool PlantedNothingToWrite(const node::BlockManager& blockman)
{
    return blockman.m_dirty_entries.empty();
}
