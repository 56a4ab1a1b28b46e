#include <kernel/chainparams_select.h>

#include <common/args.h>
#include <common/chain_selection.h>
#include <common/chainparamsbase.h>
#include <kernel/chainparams_args.h>
#include <util/check.h>

#include <optional>
#include <utility>

namespace {
std::unique_ptr<const CChainParams> globalChainParams;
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
}

void InstallChainParamsSelectors()
{
    common::SetChainParamsSelectors(ChooseBaseParams, ChooseChainParams);
}
