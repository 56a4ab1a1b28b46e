#ifndef HALMIRET_RPC_BLOCKCHAIN_COMMANDS_H
#define HALMIRET_RPC_BLOCKCHAIN_COMMANDS_H

// The builders of the chain commands that live outside src/rpc/blockchain.cpp, for its command
// list: waiting for blocks, validity control and verification, script-check threads
// (blockchain_control.cpp), pruning, prune locks and block storage (blockchain_storage.cpp),
// deployment states (blockchain_deployment.cpp) and the UTXO snapshot commands
// (blockchain_snapshot.cpp); and getblockchaininfo, which REST runs too. Each returns the
// command's full description with its handler; building one has no effect on the node.
//
// InvalidateBlockByHash (shared with the UTXO-set dump's rollback) and ReconsiderBlockByHash must
// be called without cs_main (the validation routines take the chain state's own mutex first) and
// throw a JSON-RPC error object: -5 for an unknown hash, -20 with the validation state's text
// when validation fails. Nothing done before the failure is undone, except that an invalidation
// whose disconnection fails takes back the marks it set (Chainstate::InvalidateBlock).

#include <rpc/util.h>
#include <util/uint256.h>

class ChainstateManager;

RPCHelpMan waitfornewblock();
RPCHelpMan waitforblock();
RPCHelpMan waitforblockheight();
RPCHelpMan syncwithvalidationinterfacequeue();
RPCHelpMan invalidateblock();
RPCHelpMan reconsiderblock();
RPCHelpMan preciousblock();
RPCHelpMan verifychain();
RPCHelpMan scriptthreadsinfo();
RPCHelpMan setscriptthreadsenabled();

RPCHelpMan pruneblockchain();
RPCHelpMan setprunelock();
RPCHelpMan listprunelocks();
RPCHelpMan getblockfileinfo();
RPCHelpMan getblocklocations();
RPCHelpMan getblockfrompeer();

RPCHelpMan getdeploymentinfo();

// Also run by REST, so that both interfaces give the same document.
RPCHelpMan getblockchaininfo();

RPCHelpMan dumptxoutset();
RPCHelpMan loadtxoutset();

void InvalidateBlockByHash(ChainstateManager& chainman, uint256 block_hash);
void ReconsiderBlockByHash(ChainstateManager& chainman, uint256 block_hash);

#endif // HALMIRET_RPC_BLOCKCHAIN_COMMANDS_H
