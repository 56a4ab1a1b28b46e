/*
 * Maps each network to its name and back, with the switch as the one table of names that both
 * directions use.
 */
#include <util/chaintype.h>

#include <util/check.h>

std::string ChainTypeToString(ChainType chain)
{
    switch (chain) {
    case ChainType::MAIN: return "main";
    case ChainType::TESTNET: return "test";
    case ChainType::SIGNET: return "signet";
    case ChainType::REGTEST: return "regtest";
    case ChainType::TESTNET4: return "testnet4";
    }
    // Only a cast from a corrupted or unchecked integer gets here.
    ReportAssertionFailure(__FILE__, __LINE__, __func__, "known ChainType");
}

std::optional<ChainType> ChainTypeFromString(std::string_view name)
{
    // A new enumerator must join this list as well as the switch, or its name will not parse back.
    for (const ChainType chain : {ChainType::MAIN, ChainType::TESTNET, ChainType::SIGNET, ChainType::REGTEST, ChainType::TESTNET4}) {
        if (name == ChainTypeToString(chain)) return chain;
    }
    return std::nullopt;
}
