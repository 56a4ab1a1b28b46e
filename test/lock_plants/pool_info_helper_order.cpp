// like: src/rpc/mempool.cpp
// expect: mutex 'cs_main' must be acquired before 'cs'
//
// Planted: the same inversion in a static helper that only a pool-information unit test would
// reach, on a pool of its own: no run of a real node ever takes both orders on one pool, so only
// the declared order can catch it.

#include <kernel/cs_main.h>
#include <txmempool.h>
#include <util/sync.h>

#include <cstdint>

static uint64_t PlantedPoolBytes(const CTxMemPool& pool)
{
    LOCK(pool.cs);
    LOCK(::cs_main);
    return pool.GetTotalTxSize();
}

uint64_t PlantedPoolInfoTestRead(const CTxMemPool& pool) { return PlantedPoolBytes(pool); }
