#ifndef HALMIRET_INIT_SANITY_CHECKS_H
#define HALMIRET_INIT_SANITY_CHECKS_H

// Self-checks run once at start-up, before any data is touched: the database layer, the
// compiler's optimised code and the operating system's random source. Each is cheap and has no
// lasting effect; a failure means the build or the machine cannot be trusted with the node's data.

#include <util/result.h>

namespace kernel {

struct Context;

/** The three checks in order; the first failure is the result, with an untranslated message.
 *  The context is taken for its guarantee that the process-wide set-up has run. */
util::Result<void> SanityChecks(const Context& context);

} // namespace kernel

/** Whether code the optimiser rewrote computes what the same code computes unoptimised. */
[[nodiscard]] bool CheckCompilerSanity();

#endif
