#ifndef HALMIRET_POLICY_CLUSTER_LIMIT_H
#define HALMIRET_POLICY_CLUSTER_LIMIT_H

// The largest cluster of pool transactions (those linked by spending, parents and children
// alike) whose bump fees are worked out. The estimate copies and simulates whole clusters under
// the pool's lock, so its work is bounded by this size. A coin in a larger cluster cannot be
// priced; a spend joining clusters into a larger one would leave its change unpriceable.

#include <cstddef>

inline constexpr size_t MAX_PRICED_CLUSTER{500};

#endif
