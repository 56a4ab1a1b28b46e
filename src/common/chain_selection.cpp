#include <common/chain_selection.h>

#include <common/args.h>
#include <util/sync.h>

#include <utility>

namespace common {

namespace {
Mutex g_selectors_mutex;
ChainSelectFn g_choose_base_params;  // guarded by g_selectors_mutex
ChainSelectFn g_choose_chain_params; // guarded by g_selectors_mutex

void Select(const ChainSelectFn& selector_ref, ArgsManager& args, ChainType chain)
{
    // Copied out so that the selector runs without our lock: it may itself read the options.
    ChainSelectFn selector = WITH_LOCK(g_selectors_mutex, return selector_ref;);
    if (selector) selector(chain);
    args.SetActiveNetwork(ChainTypeToString(chain));
}
} // namespace

void SetChainParamsSelectors(ChainSelectFn choose_base_params, ChainSelectFn choose_chain_params)
{
    LOCK(g_selectors_mutex);
    g_choose_base_params = std::move(choose_base_params);
    g_choose_chain_params = std::move(choose_chain_params);
}

void SelectBaseParams(ArgsManager& args, ChainType chain) { Select(g_choose_base_params, args, chain); }

void SelectChainParams(ArgsManager& args, ChainType chain) { Select(g_choose_chain_params, args, chain); }

std::string ChainDataSubdir(ChainType chain)
{
    switch (chain) {
    case ChainType::MAIN: return "";
    case ChainType::TESTNET: return "testnet3";
    case ChainType::TESTNET4: return "testnet4";
    case ChainType::SIGNET: return "signet";
    case ChainType::REGTEST: return "regtest";
    }
    return "";
}

} // namespace common
