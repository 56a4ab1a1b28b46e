#ifndef HALMIRET_NODE_CHAINSTATEMANAGER_ARGS_H
#define HALMIRET_NODE_CHAINSTATEMANAGER_ARGS_H

// The chain-state manager's options read from the option store: -checkblockindex, -checkpoints,
// -minimumchainwork, -assumevalid, -maxtipage, -par and -maxsigcachesize. An absent option leaves
// its field as the caller set it. A malformed hash or work value is an error result, never an
// exception; fields read before it stay written and the record is meant to be dropped.

#include <kernel/chainstatemanager_opts.h>
#include <util/result.h>

#include <optional>
#include <string_view>

class ArgsManager;

namespace node {

/** Hex of at most 64 digits after an optional "0x", most significant first; the empty text is
 *  zero. No value for anything else. */
std::optional<uint256> Uint256FromLooseHex(std::string_view text);

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, kernel::ChainstateManagerOpts& opts);

} // namespace node

#endif
