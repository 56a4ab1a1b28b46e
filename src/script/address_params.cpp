/*
 * Builds a network's address values and keeps the process-wide selection in one static object that
 * getter and setter share, so a reference taken before a switch shows the new values after it.
 */
#include <script/address_params.h>

AddressParams AddressParams::ForChain(ChainType chain)
{
    AddressParams p;
    if (chain == ChainType::MAIN) {
        p.pubkey_address_prefix = {36};
        p.script_address_prefix = {16};
        p.secret_key_prefix = {164};
        p.ext_public_key_prefix = {0x04, 0x88, 0xFC, 0x1E};
        p.ext_secret_key_prefix = {0x04, 0x88, 0xFC, 0xE4};
        p.bech32_hrp = "ghlm";
    } else {
        p.pubkey_address_prefix = {95};
        p.script_address_prefix = {197};
        p.secret_key_prefix = {223};
        p.ext_public_key_prefix = {0x04, 0x35, 0xFC, 0x1E};
        p.ext_secret_key_prefix = {0x04, 0x35, 0xFC, 0xE4};
        // The base58 prefixes are the same for all the non-main networks; this part sets regtest
        // apart.
        p.bech32_hrp = chain == ChainType::REGTEST ? "ghlmrt" : "tghlm";
    }
    return p;
}

namespace {
AddressParams& Selected()
{
    // Built on first use, so early callers get the main network.
    static AddressParams params = AddressParams::ForChain(ChainType::MAIN);
    return params;
}
} // namespace

const AddressParams& SelectedAddressParams() { return Selected(); }

void SelectAddressParams(const AddressParams& params) { Selected() = params; }
