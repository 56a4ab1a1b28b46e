/*
 * Turns the -dbcache option, or failing that the machine's memory, into one byte budget and
 * divides it among the database caches and the coins cache. Memory size enters through
 * KnownTotalRam, which the sizing functions replace with an assumed figure when it is empty, while
 * the warning stays silent. DbCacheBytesFromArgs feeds both the warning and SplitCacheBudget, so
 * both judge the same budget. Nothing is kept between calls.
 */
#include <node/caches.h>

#include <common/args.h>
#include <common/system.h>
#include <node/ui_interface.h>
#include <util/logging.h>
#include <util/translation.h>

#include <algorithm>
#include <limits>

namespace node {
namespace {

/** The largest -dbcache in MiB whose byte count fits 64 bits. */
constexpr int64_t MAX_DB_CACHE_MIB{(int64_t{1} << 44) - 1};
/** The most any one index database may cache. */
constexpr uint64_t MAX_INDEX_DB_CACHE_BYTES{GIB_BYTES};
constexpr uint64_t MAX_BLOCK_INDEX_DB_CACHE_BYTES{2 * MIB_BYTES};
constexpr uint64_t MAX_COINS_DB_CACHE_BYTES{8 * MIB_BYTES};

std::optional<uint64_t> KnownTotalRam()
{
    if (const std::optional<size_t> ram = TotalPhysicalMemory()) return uint64_t{*ram};
    return std::nullopt;
}

/** Memory above the first 2 GiB, which the system and other programs are left. */
uint64_t RamAboveReserve(uint64_t total_ram)
{
    // Raising the total to 2 GiB first keeps the unsigned subtraction from wrapping on smaller
    // machines; they get 0.
    return std::max(total_ram, 2 * GIB_BYTES) - 2 * GIB_BYTES;
}

} // namespace

uint64_t TotalRamOrAssumed()
{
    return KnownTotalRam().value_or(ASSUMED_TOTAL_RAM_BYTES);
}

uint64_t GetDefaultDbCacheBytes(std::optional<uint64_t> total_ram)
{
    const uint64_t ram = total_ram ? *total_ram : TotalRamOrAssumed();
    if (ram <= 2 * GIB_BYTES) return MIN_DEFAULT_DB_CACHE_BYTES;
    // With 8 GiB of memory, 6 GiB lie above the reserve and a quarter gives 1536 MiB; with 16 GiB
    // the quarter is 3.5 GiB and is cut to 2 GiB.
    return std::clamp(RamAboveReserve(ram) / 4, MIN_DEFAULT_DB_CACHE_BYTES, MAX_DEFAULT_DB_CACHE_BYTES);
}

uint64_t DbCacheBytesFromArgs(const ArgsManager& args)
{
    const std::optional<int64_t> mib = args.GetOptionalIntArg("-dbcache");
    if (!mib) return GetDefaultDbCacheBytes();
    // Must come before the cast below, which would turn a negative number into a huge unsigned
    // one.
    if (*mib <= 0) return MIN_DB_CACHE_BYTES;
    // At 2^44 MiB the multiplication below would wrap to 0 and end up as the minimum budget.
    if (*mib > MAX_DB_CACHE_MIB) return std::numeric_limits<uint64_t>::max();
    return std::max(uint64_t(*mib) * MIB_BYTES, MIN_DB_CACHE_BYTES);
}

bool IsDbCacheOversized(uint64_t budget, uint64_t total_ram)
{
    // For 8 GiB of memory this is 4.5 GiB. At 2 GiB or less it is 0, and the automatic budget sets
    // the limit instead.
    const uint64_t cap = 3 * (RamAboveReserve(total_ram) / 4);
    return budget > std::max(GetDefaultDbCacheBytes(total_ram), cap);
}

void WarnOversizedDbCache(const ArgsManager& args) { WarnOversizedDbCache(args, KnownTotalRam()); }

void WarnOversizedDbCache(const ArgsManager& args, std::optional<uint64_t> ram)
{
    // An assumed memory size is no ground for a warning.
    if (!ram) return;
    const uint64_t budget = DbCacheBytesFromArgs(args);
    if (!IsDbCacheOversized(budget, *ram)) return;
    ShowInitWarning(tinyformat::FormatBilingual(
        TranslateLiteral("A %s MiB dbcache may be too large for a system with only %s MiB of memory."),
        budget / MIB_BYTES, *ram / MIB_BYTES));
}

void LogAutoDbCacheSettings() { LogAutoDbCacheSettings(KnownTotalRam()); }

void LogAutoDbCacheSettings(std::optional<uint64_t> total_ram)
{
    // Resolved once, so that the logged budget and the logged memory size agree.
    const uint64_t ram = total_ram.value_or(ASSUMED_TOTAL_RAM_BYTES);
    LogInfo("Automatically selected -dbcache=%s MiB based on %s system memory of %s MiB.\n",
            GetDefaultDbCacheBytes(ram) / MIB_BYTES, total_ram ? "detected" : "assumed", ram / MIB_BYTES);
}

CacheSplit SplitCacheBudget(const ArgsManager& args, size_t filter_type_count)
{
    // Each share comes out of what the shares before it left, so the order is part of the rule.
    uint64_t left = DbCacheBytesFromArgs(args);
    CacheSplit split;
    if (args.GetBoolValue("-txindex", false)) {
        // For 1024 MiB with two filter types: 128 here, leaving 896; 112 for the filters, 56 each,
        // leaving 784; then 2 and 8, and 774 for the coins cache.
        split.tx_index_db_bytes = std::min(left / 8, MAX_INDEX_DB_CACHE_BYTES);
        left -= split.tx_index_db_bytes;
    }
    if (filter_type_count > 0) {
        // The cap bounds the filter indexes together, before the division among them.
        split.filter_index_db_bytes = std::min(left / 8, MAX_INDEX_DB_CACHE_BYTES) / filter_type_count;
        // Multiplying back, instead of subtracting the undivided share, leaves the division's
        // remainder in the budget.
        left -= split.filter_index_db_bytes * filter_type_count;
    }
    split.kernel_sizes.block_index_db_bytes = std::min(left / 8, MAX_BLOCK_INDEX_DB_CACHE_BYTES);
    left -= split.kernel_sizes.block_index_db_bytes;
    // Small budgets stay under the caps: 4 MiB without indexes gives 0.5 to the block index, then
    // 1.75 each to the coins database and coins cache.
    split.kernel_sizes.coins_db_bytes = std::min(left / 2, MAX_COINS_DB_CACHE_BYTES);
    left -= split.kernel_sizes.coins_db_bytes;
    split.kernel_sizes.coins_cache_bytes = left;
    return split;
}

void LogCacheConfiguration(const CacheSplit& split, bool txindex, const std::set<BlockFilterType>& filter_types)
{
    const auto mib = [](uint64_t bytes) { return double(bytes) * (1.0 / double(MIB_BYTES)); };
    LogInfo("Cache configuration:\n");
    LogInfo("* Using %.1f MiB for block index database\n", mib(split.kernel_sizes.block_index_db_bytes));
    if (txindex) LogInfo("* Using %.1f MiB for transaction index database\n", mib(split.tx_index_db_bytes));
    for (const BlockFilterType type : filter_types) {
        LogInfo("* Using %.1f MiB for %s block filter index database\n", mib(split.filter_index_db_bytes),
                BlockFilterTypeName(type));
    }
    LogInfo("* Using %.1f MiB for chain state database\n", mib(split.kernel_sizes.coins_db_bytes));
}

} // namespace node
