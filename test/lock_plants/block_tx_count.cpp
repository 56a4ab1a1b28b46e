// like: src/kernel/chain.cpp
// expect: reading variable 'nTx' requires holding mutex 'cs_main'
//
// Planted: a block-index entry's transaction count read without the main chain lock. It is set
// when the block's data arrives, after the entry is shared; a reader copies it under cs_main.

#include <kernel/chain.h>

bool PlantedHasTransactions(const CBlockIndex& entry)
{
    return entry.nTx != 0;
}
