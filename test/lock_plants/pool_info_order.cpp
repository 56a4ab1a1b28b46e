// like: src/rpc/mempool.cpp
// expect: mutex 'cs_main' must be acquired before 'cs'
//
// Planted: the pool information taken with the pool's lock first and cs_main inside it, the
// inversion of the order a block connection takes them in (cs_main, then the pool's lock).

#include <kernel/cs_main.h>
#include <txmempool.h>
#include <util/sync.h>

#include <cstdint>

uint64_t PlantedMempoolInfoSize(const CTxMemPool& pool)
{
    LOCK(pool.cs);
    LOCK(::cs_main);
    return pool.size();
}
