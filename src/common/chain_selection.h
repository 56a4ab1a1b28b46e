#ifndef HALMIRET_COMMON_CHAIN_SELECTION_H
#define HALMIRET_COMMON_CHAIN_SELECTION_H

// The option store's link to the chain-parameter selection. The option store sits below the
// chain parameters in the layering, so the chain-parameter library installs its two selectors
// here (once, at start-up, before any configuration is read) instead of being called directly.
// Until they are installed, selecting a network only makes its section the option store's
// active one, which is all that configuration reading and the data directories need.
//
// Each network has a data subdirectory of its own under the base data directory: none for
// main, "testnet3", "testnet4", "signet" and "regtest" for the others.
//
// Install the selectors before other threads exist; the Select functions may then be called
// from any thread. A selector may throw: the exception reaches the caller unchanged.

#include <util/chaintype.h>

#include <functional>
#include <string>

class ArgsManager;

namespace common {

/** Installs the chain parameters of a network for the whole process; may throw. */
using ChainSelectFn = std::function<void(ChainType)>;

/** Installs the base (ChooseBaseParams) and full (ChooseChainParams) selectors; empty
 *  functions uninstall them. */
void SetChainParamsSelectors(ChainSelectFn choose_base_params, ChainSelectFn choose_chain_params);

/** Selects the network's base parameters (through the installed selector) and makes its
 *  section the active one of `args`. */
void SelectBaseParams(ArgsManager& args, ChainType chain);

/** Selects the network's full parameters (through the installed selector) and makes its section
 *  the active one of `args`. */
void SelectChainParams(ArgsManager& args, ChainType chain);

/** The network's data subdirectory: "" for main, "testnet3", "testnet4", "signet", "regtest". */
std::string ChainDataSubdir(ChainType chain);

} // namespace common

#endif
