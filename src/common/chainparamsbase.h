#ifndef HALMIRET_COMMON_CHAINPARAMSBASE_H
#define HALMIRET_COMMON_CHAINPARAMSBASE_H

// The base parameters of a network: the two values needed before the full chain parameters can
// be built, to find the configuration section, the data directory and the RPC port.
//
// One set is published for the process. It is replaced only during start-up (or by the data
// directory chooser before the node runs), when no other thread reads it; afterwards it is read
// from any thread without locks. Reading it before any selection is a fatal assertion.

#include <util/chaintype.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

class CBaseChainParams
{
public:
    CBaseChainParams(ChainType chain, std::string data_subdir, uint16_t rpc_port)
        : m_chain{chain}, dataSubdir{std::move(data_subdir)}, rpcPort{rpc_port}
    {
    }

    /** The network's subdirectory of the data directory; "" for main (the directory itself). */
    const std::string& DataDir() const { return dataSubdir; }
    uint16_t RPCPort() const { return rpcPort; }
    ChainType GetChainType() const { return m_chain; }

private:
    ChainType m_chain;
    std::string dataSubdir;
    uint16_t rpcPort;
};

/** The table's values for `chain`; a value outside the five networks is a fatal assertion. */
std::unique_ptr<const CBaseChainParams> CreateBaseChainParams(ChainType chain);

/** The published base parameters; fatal when none were selected. */
const CBaseChainParams& BaseParams();

/** Publishes the base parameters of `chain`, then makes the network's section the active one of
 *  the process-wide option store. */
void ChooseBaseParams(ChainType chain);

/** Publishes `params` and hands back the set it replaces (null when none was published), so that
 *  a caller publishing the full parameters too can switch both at the same moment. */
std::unique_ptr<const CBaseChainParams> ExchangeBaseParams(std::unique_ptr<const CBaseChainParams> params);

#endif
