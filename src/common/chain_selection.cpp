#include <common/chain_selection.h>

#include <common/args.h>
#include <util/sync.h>

#include <utility>

namespace common {

namespace {
Mutex g_selectors_mutex;
ChainSelectFn g_choose_base_params GUARDED_BY(g_selectors_mutex);
ChainSelectFn g_choose_chain_params GUARDED_BY(g_selectors_mutex);

/** Runs a copy of one of the selectors, taken under our lock, without it: the selector may
 *  itself read the options. */
void Select(const ChainSelectFn& selector, ArgsManager& args, ChainType chain)
{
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

void SelectBaseParams(ArgsManager& args, ChainType chain)
{
    Select(WITH_LOCK(g_selectors_mutex, return g_choose_base_params;), args, chain);
}

void SelectChainParams(ArgsManager& args, ChainType chain)
{
    Select(WITH_LOCK(g_selectors_mutex, return g_choose_chain_params;), args, chain);
}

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
