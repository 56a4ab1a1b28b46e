// like: src/kernel/chain.cpp
// expect: reading variable 'nStatus' requires holding mutex 'cs_main'
//
// Planted: a block-index entry's status read without the main chain lock. The block writer and a
// client's block read reach entries with no lock held; the status must be copied under cs_main.

#include <kernel/chain.h>

bool PlantedHasData(const CBlockIndex& entry)
{
    return (entry.nStatus & BLOCK_HAVE_DATA) != 0;
}
