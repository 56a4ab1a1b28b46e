/*
 * Turns option texts into fields of the options record. What is read here is written only when
 * present, except -par, whose default of 0 still sets the worker count. Hash-like texts pass
 * through Uint256FromLooseHex, and a failed parse returns an error before the database and
 * coins-view readers run.
 */
#include <node/chainstatemanager_args.h>

#include <common/args.h>
#include <common/system.h>
#include <node/database_args.h>
#include <util/arith_uint256.h>
#include <util/hex.h>
#include <util/tinyformat.h>
#include <util/translation.h>

#include <algorithm>
#include <string>

namespace node {

namespace {
constexpr size_t MAX_HASH_DIGITS{64};
// Beyond this a size in MiB no longer fits in 64 bits of bytes for each of the two caches.
constexpr int64_t MAX_SIGCACHE_MIB{(int64_t{1} << 45) - 1};

} // namespace

std::optional<uint256> Uint256FromLooseHex(std::string_view text)
{
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    // Counted after the prefix is gone, so "0x" plus 64 digits passes while 65 bare digits do not.
    if (text.size() > MAX_HASH_DIGITS) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return HexDigit(c) >= 0; })) return std::nullopt;
    uint256 out;
    out.SetFromHex(text);
    return out;
}

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, kernel::ChainstateManagerOpts& opts)
{
    if (const auto text = args.GetOptionalArg("-checkblockindex")) {
        // A bare -checkblockindex means "check every time".
        opts.check_block_index = text->empty() ? 1 : static_cast<int32_t>(args.GetIntValue("-checkblockindex", 0));
    }
    if (const auto value = args.GetOptionalBoolArg("-checkpoints")) opts.use_checkpoints = *value;

    if (const auto text = args.GetOptionalArg("-minimumchainwork")) {
        const auto work = Uint256FromLooseHex(*text);
        if (!work) {
            return util::Error{Untranslated(tinyformat::format(
                "Invalid minimum work specified (%s), must be up to %d hex digits", *text, MAX_HASH_DIGITS))};
        }
        opts.minimum_chain_work = BlobToArithUint256(*work);
    }
    if (const auto text = args.GetOptionalArg("-assumevalid")) {
        const auto hash = Uint256FromLooseHex(*text);
        // Tests whether the text parsed, not its value, so "0" passes and stores the zero hash.
        if (!hash) {
            return util::Error{Untranslated(tinyformat::format(
                "Invalid assumevalid block hash specified (%s), must be up to %d hex digits (or 0 to disable)", *text,
                MAX_HASH_DIGITS))};
        }
        opts.assumed_valid_block = *hash;
    }
    if (const auto age = args.GetOptionalIntArg("-maxtipage")) opts.max_tip_age_seconds = *age;
    ReadDatabaseArgs(args, opts.coins_db_file_options);
    ReadCoinsViewArgs(args, opts.coins_write_options);

    // Halving the 32-bit limits leaves room for the additions below without overflow.
    int32_t par = static_cast<int32_t>(std::clamp<int64_t>(args.GetIntValue("-par", 0), INT32_MIN / 2, INT32_MAX / 2));
    // Zero or less counts back from the hardware threads: with 8, -par=-2 gives 6, hence 5
    // workers.
    if (par <= 0) par += HardwareThreadCount();
    opts.script_check_workers = par - 1;

    if (const auto mib = args.GetOptionalIntArg("-maxsigcachesize")) {
        // Each of the two caches gets half of the budget.
        const uint64_t half = static_cast<uint64_t>(std::clamp<int64_t>(*mib, 0, MAX_SIGCACHE_MIB)) << 19;
        // The shift by 19 converts MiB to bytes and halves at once: 32 gives 16777216 per cache, a
        // negative size 0.
        opts.script_cache_bytes = half;
        opts.sig_cache_bytes = half;
    }
    return {};
}

} // namespace node
