#ifndef HALMIRET_RPC_RAWTRANSACTION_H
#define HALMIRET_RPC_RAWTRANSACTION_H

// The raw-transaction command group: looking transactions up and showing them as JSON, decoding
// and creating raw transactions, decoding, updating and combining partially signed ones, and
// combining signed copies of one raw transaction (ML-DSA multi-signer witnesses included).
//
// rawtransaction.cpp holds the table and the lookup and creation commands, rawtransaction_psbt.cpp
// the PSBT commands and UpdatePsbtFromNode, rawtransaction_combine.cpp combinerawtransaction,
// rawtransaction_sign.cpp signrawtransactionwithkey and decodescript.
// Handlers keep no state; they take cs_main and the pool lock only in short scopes and never
// across a block read or a signature check.

#include <core_io.h>
#include <json/univalue.h>
#include <primitives/transaction.h>
#include <rpc/util.h>
#include <util/uint256.h>

#include <any>
#include <map>
#include <optional>
#include <string>
#include <vector>

class CBlockIndex;
class Chainstate;
class ChainstateManager;
class CTxMemPool;
class Coin;
class CTxUndo;
class HidingSigningProvider;
struct PartiallySignedTransaction;
namespace node {
class BlockManager;
struct NodeContext;
}

/**
 * Appends to `entry` the decoded transaction with its hex (and fee and prevouts from `txundo` at
 * SHOW_DETAILS_AND_PREVOUT), then, for a non-null `hashBlock`, "blockhash" and, for a block the
 * node knows, its confirmations and times against `active_chainstate`. Takes cs_main for the
 * block part.
 */
void TxToJSON(const CTransaction& tx, const uint256& hashBlock, UniValue& entry, Chainstate& active_chainstate,
              const CTxUndo* txundo = nullptr, TxVerbosity verbosity = TxVerbosity::SHOW_DETAILS);

/**
 * The transaction `hash` and, in `hash_block`, the block it was found in (left alone for a pool
 * hit). Without `block_index`: the pool, then the transaction index when one runs. With it: the
 * index when it places the transaction in that block, else a read of the block of `chainman`.
 * Null when not found. A block read that does not hold what its header commits to throws the
 * RPC error that names the damage, as getblock answers it: none of its transactions is handed
 * out. Never holds cs_main across a block read.
 */
CTransactionRef LookupTransaction(const CBlockIndex* block_index, const CTxMemPool* mempool, const uint256& hash,
                                  uint256& hash_block, ChainstateManager& chainman);

/** Why the transaction index may not know a transaction of the chain yet: it was found damaged, or
 *  it has not caught up with the tip (`index_ready` false, as BlockUntilSyncedToCurrentChain
 *  answered); nothing when there is no index or it answers for the whole chain. */
std::optional<std::string> TxIndexUnavailableReason(bool index_ready);

/** The result fields of a decoded transaction, the first described by `txid_field_doc`. */
std::vector<RPCResult> DecodedTxResultDoc(const std::string& txid_field_doc);

/** The arguments inputs, outputs, locktime and replaceable of createrawtransaction and createpsbt. */
std::vector<RPCArg> CreateTxArgsDoc();

/**
 * Decodes `psbt_string`, completes each input's UTXO from `prev_txs`, the transaction index (not
 * in this build), the pool and the coin set, signs or annotates every unsigned input with
 * `provider`, annotates the outputs and drops previous transactions no longer needed. Throws -22
 * for an undecodable PSBT, duplicate previous transactions or one too short for its input.
 */
PartiallySignedTransaction UpdatePsbtFromNode(const std::string& psbt_string, const std::any& context,
                                              const HidingSigningProvider& provider, int sighash_type,
                                              const std::optional<std::vector<CTransactionRef>>& prev_txs, bool finalize);

// The builders of the group's commands.
RPCHelpMan getrawtransaction();
RPCHelpMan createrawtransaction();
RPCHelpMan decoderawtransaction();
RPCHelpMan decodepsbt();
RPCHelpMan combinerawtransaction();
RPCHelpMan signrawtransactionwithkey();
RPCHelpMan decodescript();
RPCHelpMan createpsbt();
RPCHelpMan converttopsbt();
RPCHelpMan combinepsbt();
RPCHelpMan finalizepsbt();
RPCHelpMan joinpsbts();
RPCHelpMan utxoupdatepsbt();
RPCHelpMan descriptorprocesspsbt();
RPCHelpMan analyzepsbt();

#endif // HALMIRET_RPC_RAWTRANSACTION_H
