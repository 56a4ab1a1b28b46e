/*
 * Copies settings from the option store into the peer manager's options, one independent lookup
 * per setting. A field is assigned only when its lookup yields a value, so what the caller put
 * there beforehand serves as the default.
 */
#include <node/peerman_args.h>

#include <common/args.h>
#include <node/ui_interface.h>
#include <util/translation.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace node {
namespace {
// A bare cast would wrap: -1 would turn into 4294967295, while here it gives 0, and 4294967296
// gives 4294967295.
uint32_t ClampToUint32(int64_t value)
{
    return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<uint32_t>::max()));
}
} // namespace

void ApplyArgsManOptions(const ArgsManager& args, PeerManager::Options& options)
{
    if (const auto value = args.GetOptionalIntArg("-maxstaleoutbound")) {
        // Only an excess is reported; a negative value becomes 0 below without a warning.
        if (*value > MAX_STALE_OUTBOUND_LIMIT) {
            ShowInitWarning(tinyformat::FormatBilingual(
                TranslateLiteral("Reducing -maxstaleoutbound from %d to %d, the maximum supported value."), *value,
                MAX_STALE_OUTBOUND_LIMIT));
        }
        options.max_stale_outbound = static_cast<uint32_t>(std::clamp<int64_t>(*value, 0, MAX_STALE_OUTBOUND_LIMIT));
    }
    if (const auto value = args.GetOptionalBoolArg("-txreconciliation")) options.reconcile_txs = *value;
    if (const auto value = args.GetOptionalIntArg("-maxorphantx")) options.max_orphan_txs = ClampToUint32(*value);
    if (const auto value = args.GetOptionalIntArg("-blockreconstructionextratxn")) {
        options.max_extra_txs = ClampToUint32(*value);
    }
    // Megabytes with four decimals, i.e. units of 100 bytes; the bound keeps the product in 64 bits.
    if (const auto value = args.GetIntWithPresence("-blockreconstructionextratxnsize", 4)) {
        // Multiplied as unsigned, since the largest product exceeds the signed range. For example,
        // "1.5" is read as 15000 units and gives 1500000 bytes.
        constexpr int64_t MAX_UNITS{static_cast<int64_t>(std::numeric_limits<uint64_t>::max() / 100)};
        options.max_extra_txn_bytes = static_cast<uint64_t>(std::clamp<int64_t>(*value, 0, MAX_UNITS)) * 100;
    }
    if (const auto value = args.GetOptionalBoolArg("-capturemessages")) options.capture_messages = *value;
    if (const auto value = args.GetOptionalBoolArg("-blocksonly")) options.ignore_incoming_txs = *value;
}
} // namespace node
