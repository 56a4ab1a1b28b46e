#ifndef HALMIRET_NODE_CACHES_H
#define HALMIRET_NODE_CACHES_H

// The node's one memory budget for its key-value databases and the in-memory coins cache, and
// its split among them.
//
// The budget is -dbcache MiB, or without the option a default that grows with the machine's
// physical memory. It is resolved to bytes, clamped (never below 4 MiB, saturating instead of
// wrapping above 2^44 MiB) and split once, in a fixed order, each share taken from what the
// shares before it left: transaction index, each block filter index, block-index database,
// coins database, and everything left to the coins cache. The shares add up to the budget
// exactly. Nothing here fails; an oversized explicit budget only warns.
//
// All functions are pure or read the option store and the machine's memory; they are safe to
// call from any thread, and run on the start-up thread.

#include <kernel/caches.h>

#include <blockfilter.h>

#include <cstdint>
#include <optional>
#include <set>

class ArgsManager;

namespace node {

inline constexpr uint64_t MIB_BYTES{uint64_t{1} << 20};
inline constexpr uint64_t GIB_BYTES{uint64_t{1} << 30};
/** The smallest budget; -dbcache values below it (zero and negative included) give it. */
inline constexpr uint64_t MIN_DB_CACHE_BYTES{4 * MIB_BYTES};
/** The automatic budget's floor and ceiling. */
inline constexpr uint64_t MIN_DEFAULT_DB_CACHE_BYTES{100 * MIB_BYTES};
inline constexpr uint64_t MAX_DEFAULT_DB_CACHE_BYTES{2 * GIB_BYTES};
/** Physical memory assumed when the system cannot tell. */
inline constexpr uint64_t ASSUMED_TOTAL_RAM_BYTES{4 * GIB_BYTES};

/** The budget's split: the index databases' caches and the chain state's shares. */
struct CacheSplit {
    //! Cache of the transaction index database; 0 without -txindex.
    uint64_t tx_index_db_bytes{0};
    //! Cache of each enabled block filter index database (each type gets this); 0 with none.
    uint64_t filter_index_db_bytes{0};
    kernel::CacheSizes kernel_sizes;
};

/** The total physical memory, or ASSUMED_TOTAL_RAM_BYTES when unknown. */
uint64_t TotalRamOrAssumed();

/** The automatic budget for a machine with `total_ram` bytes (default: TotalRamOrAssumed()):
 *  100 MiB up to 2 GiB of memory, else a quarter of the memory above 2 GiB within
 *  [100 MiB, 2 GiB]. */
uint64_t GetDefaultDbCacheBytes(std::optional<uint64_t> total_ram = std::nullopt);

/** The budget in effect: -dbcache in MiB, clamped, or the automatic budget without it. */
uint64_t DbCacheBytesFromArgs(const ArgsManager& args);

/** Whether `budget` exceeds what a machine with `total_ram` bytes can spare: the larger of its
 *  automatic budget and three quarters of the memory above 2 GiB. Equal is not oversized. */
bool IsDbCacheOversized(uint64_t budget, uint64_t total_ram);

/** Shows a start-up warning when the budget from the options is oversized for the known
 *  memory; silent when the memory is unknown. The one-argument form reads the machine's
 *  memory; the other takes it (nullopt: unknown). */
void WarnOversizedDbCache(const ArgsManager& args);
void WarnOversizedDbCache(const ArgsManager& args, std::optional<uint64_t> total_ram);

/** Logs "Automatically selected -dbcache=..." with the memory it was based on, detected or
 *  assumed; likewise with the memory given (nullopt: unknown). */
void LogAutoDbCacheSettings();
void LogAutoDbCacheSettings(std::optional<uint64_t> total_ram);

/** Splits the budget from the options among the caches, with `filter_type_count` enabled
 *  block filter types. */
CacheSplit SplitCacheBudget(const ArgsManager& args, size_t filter_type_count);

/** Logs the "Cache configuration:" lines of a split (the coins cache is logged later, with the
 *  memory pool's limit). */
void LogCacheConfiguration(const CacheSplit& split, bool txindex, const std::set<BlockFilterType>& filter_types);

} // namespace node

#endif
