#ifndef HALMIRET_WALLET_CHAIN_TIP_H
#define HALMIRET_WALLET_CHAIN_TIP_H

// Reading the active chain's tip from the wallet side. The chain can change between two calls of
// the chain interface, so a height read by one call and a hash asked for by the next may belong
// to two different chains, or the height may no longer exist: these read both in one lookup.

#include <interfaces/chain.h>
#include <util/uint256.h>

#include <optional>
#include <utility>

namespace wallet {

/** The hash of the active chain's block at `height`, or none once a reorganisation has shortened
 *  the chain below it. */
std::optional<uint256> ActiveHashAt(interfaces::Chain& chain, int height);

/** The active tip's height and hash, read together; none while the chain is empty. */
std::optional<std::pair<int, uint256>> ActiveTip(interfaces::Chain& chain);

} // namespace wallet

#endif // HALMIRET_WALLET_CHAIN_TIP_H
