#ifndef HALMIRET_NODE_PEERMAN_ARGS_H
#define HALMIRET_NODE_PEERMAN_ARGS_H

// The peer manager's options read from the option store.

#include <net_processing.h>

class ArgsManager;

namespace node {
/** Applies the options that are set to `options`, leaving the other fields as they are. Integers
 *  out of their field's range are clamped; "-maxstaleoutbound" above its limit is reduced with an
 *  initialisation warning. A "-blockreconstructionextratxnsize" that is not a decimal number of
 *  megabytes throws the option store's parse error. */
void ApplyArgsManOptions(const ArgsManager& args, PeerManager::Options& options);
} // namespace node

#endif // HALMIRET_NODE_PEERMAN_ARGS_H
