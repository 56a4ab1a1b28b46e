/*
 * Translates command-line values into block manager options. ParsePruneMiB checks a size and
 * converts it to bytes, and ApplyArgsManOptions uses it for both prune options, returning at the
 * first one that fails.
 */
#include <node/blockmanager_args.h>

#include <common/args.h>
#include <node/database_args.h>
#include <util/translation.h>

#include <limits>

namespace node {

namespace {
// Doubles as a marker, so real sizes must stay below it; the clamp in ParsePruneMiB stops one
// short.
constexpr uint64_t MANUAL_PRUNE{std::numeric_limits<uint64_t>::max()};
constexpr int64_t MIN_PRUNE_MIB{550};
// Beyond this a size in MiB no longer fits in 64 bits of bytes.
constexpr int64_t MAX_PRUNE_MIB{(int64_t{1} << 44) - 1};
} // namespace

util::Result<uint64_t> ParsePruneMiB(int64_t mib, const std::string& label)
{
    if (mib < 0) {
        return util::Error{tinyformat::FormatBilingual(TranslateLiteral("%s cannot be configured with a negative value."), label)};
    }
    if (mib == 0) return uint64_t{0};
    // Has to precede the minimum check, which would reject 1 as too small.
    if (mib == 1) return MANUAL_PRUNE;
    if (mib < MIN_PRUNE_MIB) {
        return util::Error{tinyformat::FormatBilingual(
            TranslateLiteral("%s configured below the minimum of %d MiB.  Please use a higher number."), label,
            MIN_PRUNE_MIB)};
    }
    // An absurd size means "keep everything" in practice; clamping avoids a wrapped small target.
    if (mib > MAX_PRUNE_MIB) return MANUAL_PRUNE - 1;
    // The shift multiplies by 1048576: 550 MiB becomes 576716800 bytes.
    return static_cast<uint64_t>(mib) << 20;
}

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, BlockManagerOpts& opts)
{
    if (const auto value = args.GetOptionalBoolArg("-blocksxor")) opts.use_xor = *value;

    // An absent option parses as 0 and cannot fail here; the IsArgSpecified test then keeps that 0
    // from overwriting the caller's target.
    const auto prune = ParsePruneMiB(args.GetIntValue("-prune", 0), "Prune");
    if (!prune) return util::Error{util::ErrorString(prune)};
    if (args.IsArgSpecified("-prune")) opts.prune_target = *prune;

    if (const auto during_init = args.GetOptionalIntArg("-pruneduringinit")) {
        // Handled apart because ParsePruneMiB refuses negative values. The field is signed, so a
        // result at or above the int64_t maximum, manual pruning included, also turns into -1,
        // while 1000 is stored as 1048576000.
        if (*during_init == -1) {
            opts.prune_target_during_init = -1;
        } else {
            const auto bytes = ParsePruneMiB(*during_init, "-pruneduringinit");
            if (!bytes) return util::Error{util::ErrorString(bytes)};
            // 0 and 1 (like -1) mean "the same as -prune".
            opts.prune_target_during_init =
                (*bytes == 0 || *bytes >= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                    ? -1
                    : static_cast<int64_t>(*bytes);
        }
    }

    if (const auto value = args.GetOptionalBoolArg("-fastprune")) opts.fast_prune = *value;
    ReadDatabaseArgs(args, opts.block_tree_db_params.options);
    return {};
}

} // namespace node
