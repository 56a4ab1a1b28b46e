#include <common/chainparamsbase.h>

#include <common/args.h>
#include <common/chain_selection.h>
#include <util/check.h>

#include <utility>

namespace {
std::unique_ptr<const CBaseChainParams> globalChainBaseParams;
} // namespace

std::unique_ptr<const CBaseChainParams> CreateBaseChainParams(ChainType chain)
{
    uint16_t rpc_port{0};
    switch (chain) {
    case ChainType::MAIN: rpc_port = 53332; break;
    case ChainType::TESTNET: rpc_port = 35332; break;
    case ChainType::SIGNET: rpc_port = 26332; break;
    case ChainType::REGTEST: rpc_port = 25443; break;
    case ChainType::TESTNET4: rpc_port = 45332; break;
    default: Assert(false);
    }
    // The option store derives the same subdirectories for its directory lookups; one table
    // keeps the two from ever disagreeing.
    return std::make_unique<const CBaseChainParams>(chain, common::ChainDataSubdir(chain), rpc_port);
}

const CBaseChainParams& BaseParams()
{
    Assert(globalChainBaseParams);
    return *globalChainBaseParams;
}

std::unique_ptr<const CBaseChainParams> ExchangeBaseParams(std::unique_ptr<const CBaseChainParams> params)
{
    return std::exchange(globalChainBaseParams, std::move(params));
}

void ChooseBaseParams(ChainType chain)
{
    // The old set is released only after the new one is in place.
    auto previous = ExchangeBaseParams(CreateBaseChainParams(chain));
    g_args.SetActiveNetwork(ChainTypeToString(chain));
}
