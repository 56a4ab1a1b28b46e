#ifndef HALMIRET_POLICY_FEES_ARGS_H
#define HALMIRET_POLICY_FEES_ARGS_H

// Where the fee estimator keeps its statistics.

#include <util/fs.h>

class ArgsManager;

/** "fee_estimates.dat" in the network's data directory. */
fs::path FeeEstimatesPath(const ArgsManager& argsman);

#endif
