#ifndef HALMIRET_KERNEL_CHAINPARAMS_ARGS_H
#define HALMIRET_KERNEL_CHAINPARAMS_ARGS_H

// The options that pick a network and shape the signet and regtest networks: their registration
// with the option store, and their translation into the option records the network constructors
// take.
//
// The readers only read the given option store (which is itself thread-safe) and fill the
// caller's record. A value that describes no usable network throws std::runtime_error with the
// text shown to the user; the record may then be partly filled and must be discarded.

#include <kernel/chainparams.h>

class ArgsManager;

/** Registers the eleven network options with their help texts. */
void AddChainSelectionOptions(ArgsManager& args);

/** Fills `options` from -signetseednode, -signetchallenge and -signetblocktime. */
void ReadSignetOptions(const ArgsManager& args, CChainParams::SigNetOptions& options);

/** Fills `options` from -fastprune, -con_noretarg, -test=bip94, -testactivationheight and
 *  -vbparams. */
void ReadRegTestArgs(const ArgsManager& args, CChainParams::RegTestOptions& options);

#endif
