#ifndef HALMIRET_RPC_MINING_H
#define HALMIRET_RPC_MINING_H

// What the mining commands share with each other and with tests: the work-kind argument, the
// rule name of a version-bits deployment in a block template, and the BIP 22 answer of a block
// validation state (submitblock and getblocktemplate proposals). The commands themselves are
// registered through RegisterMiningRpcCommands (rpc/register.h).
//
// Failure: the parsers and the BIP 22 conversion throw JSON-RPC error objects; nothing here
// changes node state or takes a lock.

#include <consensus/params.h>
#include <json/univalue.h>
#include <kernel/cs_main.h>
#include <util/threadsafety.h>

#include <cstdint>
#include <set>
#include <string>

class BlockValidationState;
class RPCHelpMan;
class CBlockIndex;
class ChainstateManager;
namespace interfaces {
class BlockTemplate;
}

/** The number of a proof-of-work kind name, matched exactly: "blake2b" 0, "sha256d" 1, "fp8gym" 2,
 *  "poseidon2" 3; anything else -8 "work_kind must be blake2b, sha256d, fp8gym, or poseidon2". */
uint8_t ParseWorkKindName(const std::string& name);

/** The deployment's name as a template lists it among its rules: with "!" in front when miners
 *  that do not know it may not use the template. */
std::string DeploymentRuleName(Consensus::VersionBitsDeploymentId id);

/** null for a valid state; the reject reason ("rejected" when it has none) for an invalid one;
 *  -25 with the state's text for an error state; "valid?" otherwise. */
UniValue BlockStateToBip22Result(const BlockValidationState& state);

/** The getblocktemplate object of `block_template` (which must be given), built on `pindexPrev`,
 *  for a client that knows `client_rules`; `counter` is the pool's change count the long-poll id
 *  carries. Works on a copy of the template's header, so the template is never changed. -8 when
 *  the client lacks a rule the template needs, -9 past the software's expiry. */
UniValue TemplateToJSON(const Consensus::Params& consensus, ChainstateManager& chainman,
                        const interfaces::BlockTemplate* block_template, const CBlockIndex* pindexPrev,
                        const std::set<std::string>& client_rules, uint32_t counter)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** The mining information and prioritisation commands, registered by RegisterMiningRpcCommands. */
RPCHelpMan getnetworkhashps();
RPCHelpMan getmininginfo();
RPCHelpMan prioritisetransaction();
RPCHelpMan getprioritisedtransactions();

#endif // HALMIRET_RPC_MINING_H
