#ifndef HALMIRET_KERNEL_CHAINPARAMS_SELECT_H
#define HALMIRET_KERNEL_CHAINPARAMS_SELECT_H

// The chain parameters of the network the process runs on.
//
// Start-up selects a network once, before any consensus code or worker thread runs; afterwards
// Params() and BaseParams() are read from any thread without locks. Selecting again (the data
// directory chooser does, before the node starts) replaces both sets together. Reading Params()
// before any selection is a fatal assertion. Bad network options surface as std::runtime_error
// with the text meant for the user; such a failure leaves the previously selected pair as it was
// and the option store's active section on the previously selected network.

#include <kernel/chainparams.h>
#include <util/chaintype.h>

#include <memory>

class ArgsManager;

/** The selected chain parameters; fatal when none were selected. */
const CChainParams& Params();

/** A new set for `chain`, with the signet or regtest options read from `args`. */
std::unique_ptr<const CChainParams> CreateChainParams(const ArgsManager& args, ChainType chain);

/** Builds the base and full parameters of `chain` (the options read from the process-wide option
 *  store, from the network's section), then publishes both and makes the section the active one. */
void ChooseChainParams(ChainType chain);

/** Installs ChooseBaseParams and ChooseChainParams as the option store's network selectors, so
 *  that the start-up configuration step selects the parameters. Call once, before other threads. */
void InstallChainParamsSelectors();

#endif
