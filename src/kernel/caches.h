#ifndef HALMIRET_KERNEL_CACHES_H
#define HALMIRET_KERNEL_CACHES_H

// The chain state's share of the node's database memory budget, in bytes: what the chain-state
// loading hands to the block-index database, the coins database and the in-memory coins cache.
// A plain value, computed once at start-up (node::SplitCacheBudget) and copied where needed.

#include <cstdint>

namespace kernel {

struct CacheSizes {
    uint64_t block_index_db_bytes{0};
    uint64_t coins_db_bytes{0};
    uint64_t coins_cache_bytes{0};
};

} // namespace kernel

#endif
