#include <kernel/chainparams_select.h>

#include <common/args.h>
#include <common/chain_selection.h>
#include <common/chainparamsbase.h>
#include <kernel/chainparams_args.h>
#include <script/address_params.h>
#include <util/check.h>

#include <optional>
#include <utility>

namespace {
std::unique_ptr<const CChainParams> globalChainParams;

// Key and address text reads the network's prefixes from the selected address parameters.
AddressParams AddressParamsOf(const CChainParams& params)
{
    AddressParams out;
    out.pubkey_address_prefix = params.Base58Prefix(CChainParams::PREFIX_PUBKEY_HASH);
    out.script_address_prefix = params.Base58Prefix(CChainParams::PREFIX_SCRIPT_HASH);
    out.secret_key_prefix = params.Base58Prefix(CChainParams::PREFIX_SECRET_KEY);
    out.ext_public_key_prefix = params.Base58Prefix(CChainParams::PREFIX_EXT_PUBLIC_KEY);
    out.ext_secret_key_prefix = params.Base58Prefix(CChainParams::PREFIX_EXT_SECRET_KEY);
    out.bech32_hrp = params.Bech32HRP();
    out.taproot_can_activate = params.GetConsensus().vVersionBitsDeployments[Consensus::TAPROOT].nStartTime !=
                               Consensus::VersionBitsDeployment::NEVER_ACTIVE_START;
    return out;
}
} // namespace

const CChainParams& Params()
{
    Assert(globalChainParams);
    return *globalChainParams;
}

std::unique_ptr<const CChainParams> CreateChainParams(const ArgsManager& args, ChainType chain)
{
    switch (chain) {
    case ChainType::MAIN: return MakeMainParams();
    case ChainType::TESTNET: return MakeTestNetParams();
    case ChainType::TESTNET4: return MakeTestNet4Params();
    case ChainType::SIGNET: {
        CChainParams::SigNetOptions options;
        ReadSignetOptions(args, options);
        return MakeSigNetParams(options);
    }
    case ChainType::REGTEST: {
        CChainParams::RegTestOptions options;
        ReadRegTestArgs(args, options);
        return MakeRegTestParams(options);
    }
    }
    Assert(false);
    return nullptr;
}

void ChooseChainParams(ChainType chain)
{
    // The network's options live in its own configuration section, so the section must be active
    // while they are read; on failure it goes back to the selected network's.
    std::optional<ChainType> previous;
    if (globalChainParams) previous = globalChainParams->GetChainType();
    std::unique_ptr<const CBaseChainParams> base = CreateBaseChainParams(chain);
    g_args.SetActiveNetwork(ChainTypeToString(chain));
    std::unique_ptr<const CChainParams> params;
    try {
        params = CreateChainParams(g_args, chain);
    } catch (...) {
        if (previous) g_args.SetActiveNetwork(ChainTypeToString(*previous));
        throw;
    }
    // Both are in place before either old set goes, so no reader ever sees a mismatched pair.
    std::unique_ptr<const CBaseChainParams> old_base = ExchangeBaseParams(std::move(base));
    std::unique_ptr<const CChainParams> old_params = std::exchange(globalChainParams, std::move(params));
    SelectAddressParams(AddressParamsOf(*globalChainParams));
}

void InstallChainParamsSelectors()
{
    common::SetChainParamsSelectors(ChooseBaseParams, ChooseChainParams);
}
