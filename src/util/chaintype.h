#ifndef HALMIRET_UTIL_CHAINTYPE_H
#define HALMIRET_UTIL_CHAINTYPE_H

// The networks a node can run on, and their names as used in options, data-directory names and
// RPC answers. The numeric values are stable and stored. Pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>

enum class ChainType {
    MAIN = 0,
    TESTNET = 1, //!< testnet3; its name is "test"
    SIGNET = 2,
    REGTEST = 3,
    TESTNET4 = 4,
};

/** "main", "test", "signet", "regtest" or "testnet4"; any other value is a fatal assertion. */
std::string ChainTypeToString(ChainType chain);

/** The chain type whose name equals `name` exactly (case included), or no value. */
std::optional<ChainType> ChainTypeFromString(std::string_view name);

#endif
