#ifndef HALMIRET_NODE_MEMPOOL_ARGS_H
#define HALMIRET_NODE_MEMPOOL_ARGS_H

// The memory pool's options read from the option store, and the two parsers of option values
// that have a grammar of their own (also called by the interface's settings code).

#include <common/settings.h>
#include <kernel/mempool_options.h>
#include <util/result.h>
#include <util/translation.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class ArgsManager;
class CChainParams;

/**
 * Fills `opts` from the pool's options, in a fixed order; an absent option leaves its field as
 * the caller set it unless its reading has a literal fallback. The first failing option ends the
 * routine with its error; fields written before it keep their new values. Option arithmetic is
 * checked: a value whose scaled form does not fit fails naming the option.
 */
util::Result<void> ApplyArgsManOptions(const ArgsManager& args, const CChainParams& chainparams,
                                       kernel::MemPoolOptions& opts);

/**
 * Reads a -dustdynamic value: "off"/"0", or "[multiplier*]target:<blocks>" or
 * "[multiplier*]mempool:<kvB>". Gives (dust_relay_target, dust_relay_multiplier); targets above
 * a non-zero `max_target` fail.
 */
util::Result<std::pair<int32_t, int32_t>> ParseMempoolOptionValue(std::string_view text, uint32_t max_target);

/** Reads a -permitephemeral setting (words anchor, send, dust, reject, each negatable) into the
 *  three ephemeral-output flags of `opts`. */
void ParseMempoolOptionList(const common::SettingsValue& value, kernel::MemPoolOptions& opts);

/** Cuts `text` at every character of `separators`; keeps empty pieces, so "" gives one piece. */
std::vector<std::string> SplitOnAnyOf(std::string_view text, std::string_view separators);

#endif
