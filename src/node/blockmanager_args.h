#ifndef HALMIRET_NODE_BLOCKMANAGER_ARGS_H
#define HALMIRET_NODE_BLOCKMANAGER_ARGS_H

// The block manager's options read from the option store: -blocksxor, -prune, -pruneduringinit,
// -fastprune and the block-index database's tuning. An absent option leaves its field as the
// caller set it. A bad value is an error result, never an exception; fields read before it stay
// written and the record is meant to be dropped.

#include <node/blockstorage.h>
#include <util/result.h>

#include <cstdint>
#include <string>

class ArgsManager;

namespace node {

/** Prune target in bytes from a size in MiB: 0 off, 1 manual (all ones), else at least 550 MiB.
 *  `label` names the option in the error. */
util::Result<uint64_t> ParsePruneMiB(int64_t mib, const std::string& label);

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, BlockManagerOpts& opts);

} // namespace node

#endif
