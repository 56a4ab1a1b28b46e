/*
 * Appends a fixed name to the network-specific data directory, keeping the networks' statistics
 * apart.
 */
#include <policy/fees_args.h>

#include <common/args.h>

namespace {
const char* const FEE_ESTIMATES_FILENAME{"fee_estimates.dat"};
} // namespace

fs::path FeeEstimatesPath(const ArgsManager& argsman)
{
    return argsman.ResolveDataDir(/*net_specific=*/true) / FEE_ESTIMATES_FILENAME;
}
