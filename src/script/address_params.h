#ifndef HALMIRET_SCRIPT_ADDRESS_PARAMS_H
#define HALMIRET_SCRIPT_ADDRESS_PARAMS_H

// The per-network values that key and address text depend on: the five base58 prefixes, the
// bech32 human-readable part, and whether the network's taproot deployment can ever activate
// (witness programs of version 1 and above have no valid address where it cannot).
//
// One set is "selected" for the process: the network's at start-up, the main network's until
// then. It is written once, before other threads run, and read without locks afterwards.

#include <util/chaintype.h>

#include <string>
#include <vector>

struct AddressParams {
    std::vector<unsigned char> pubkey_address_prefix;
    std::vector<unsigned char> script_address_prefix;
    std::vector<unsigned char> secret_key_prefix;
    std::vector<unsigned char> ext_public_key_prefix;
    std::vector<unsigned char> ext_secret_key_prefix;
    std::string bech32_hrp;
    /** False when the taproot deployment's start time is "never active". */
    bool taproot_can_activate{false};

    /** The built-in values of a network, taproot never active (as on all five networks unless
     *  regtest overrides the deployment). */
    static AddressParams ForChain(ChainType chain);
};

/** The selected set. */
const AddressParams& SelectedAddressParams();
/** Replaces the selected set; only during start-up (or single-threaded tests). */
void SelectAddressParams(const AddressParams& params);

#endif // HALMIRET_SCRIPT_ADDRESS_PARAMS_H
