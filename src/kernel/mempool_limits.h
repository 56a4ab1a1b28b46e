#ifndef HALMIRET_KERNEL_MEMPOOL_LIMITS_H
#define HALMIRET_KERNEL_MEMPOOL_LIMITS_H

// The memory pool's chain limits: how many in-pool ancestors a transaction may have and how many
// virtual bytes it and they may take, and the same for the descendants of any in-pool
// transaction. Counts are compared as unsigned values (a negative count limit never triggers);
// sizes as signed values.

#include <cstdint>
#include <limits>

namespace kernel {
static constexpr int64_t DEFAULT_ANCESTOR_LIMIT{25};
static constexpr int64_t DEFAULT_ANCESTOR_SIZE_LIMIT_KVB{598};
static constexpr int64_t DEFAULT_DESCENDANT_LIMIT{25};
static constexpr int64_t DEFAULT_DESCENDANT_SIZE_LIMIT_KVB{598};

struct MemPoolLimits {
    int64_t ancestor_count{DEFAULT_ANCESTOR_LIMIT};
    int64_t ancestor_size_vbytes{DEFAULT_ANCESTOR_SIZE_LIMIT_KVB * 1'000};
    int64_t descendant_count{DEFAULT_DESCENDANT_LIMIT};
    int64_t descendant_size_vbytes{DEFAULT_DESCENDANT_SIZE_LIMIT_KVB * 1'000};

    /** Limits that no transaction can reach: for walks that must not fail. */
    static constexpr MemPoolLimits NoLimits()
    {
        constexpr int64_t no_limit{std::numeric_limits<int64_t>::max()};
        return {no_limit, no_limit, no_limit, no_limit};
    }
};
} // namespace kernel

#endif
