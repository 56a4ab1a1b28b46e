/*
 * Finds a transaction by its id and shows it, decodes one from hex, and builds unsigned ones,
 * together with the result and argument documentation these commands need. A lookup runs from
 * getrawtransaction into LookupTransaction, which tries the mempool, the transaction index and a
 * named block in that order and reports the containing block through hash_block. That hash later
 * decides which block fields appear, and TxToJSON adds them to the decoded transaction. cs_main is
 * taken in short scopes around the block index and the active chain, and is not held by these
 * functions while block files are read. The registration at the end also enters the script,
 * signing and PSBT commands into the table.
 */
#include <rpc/rawtransaction.h>

#include <core_io.h>
#include <index/txindex.h>
#include <kernel/chain.h>
#include <kernel/chainparams.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/undo.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/sync.h>
#include <validation.h>

#include <array>

namespace {

// The currency unit named in the help texts below. It is documentation only: changing it does not
// alter any amount.
constexpr const char* UNIT{"COIN"};

// Describes the object attached to an input at verbosity 2. Its fields belong to the coin being
// spent, so they come from the block's undo data; the transaction itself names only the id and
// output number of what it spends.
std::vector<RPCResult> PrevoutResultDoc()
{
    return {
        {RPCResult::Type::BOOL, "generated", "Coinbase or not"},
        {RPCResult::Type::NUM, "height", "The height of the prevout"},
        {RPCResult::Type::AMOUNT, "value", std::string{"The value in "} + UNIT},
        {RPCResult::Type::OBJ, "scriptPubKey", "", ScriptPubKeyResultDoc()},
    };
}

} // namespace

// Tells why the index cannot vouch for a transaction being absent, or returns nothing when it can
// or when there is no index. The order matters: an index that is off or being rebuilt may also be
// behind the tip, and the more telling cause has to win over "still being indexed". The function
// does not wait; index_ready is the outcome of the caller's own wait.
std::optional<std::string> TxIndexUnavailableReason(bool index_ready)
{
    // No index means no index trouble to explain. getrawtransaction words that case itself, before
    // it calls this function.
    if (!g_txindex) return std::nullopt;
    if (std::string off = g_txindex->OffUntilRestart(); !off.empty()) return off;
    // This reason and the next end without a full stop, because getrawtransaction appends one
    // together with its closing hint.
    if (g_txindex->IsCorrupted()) return "The transaction index was damaged and is being rebuilt";
    if (!index_ready) return "Blockchain transactions are still in the process of being indexed";
    return std::nullopt;
}

// Returns null when no source has the transaction, and throws when the named block's stored copy
// is damaged. hash_block is written only when a containing block is known: a mempool hit leaves it
// untouched, so a caller that wants null to mean "unconfirmed" must pass it in as null.
CTransactionRef LookupTransaction(const CBlockIndex* block_index, const CTxMemPool* mempool, const uint256& hash,
                                  uint256& hash_block, ChainstateManager& chainman)
{
    // Naming a block rules out the mempool, whose transactions are not in a block yet. The mempool
    // pointer may be null, and the search then starts with the index.
    if (!block_index && mempool) {
        if (CTransactionRef tx = mempool->get(hash)) return tx;
    }
    if (g_txindex) {
        // Kept in a local until the answer is accepted, so a match in some other block does not
        // leak into the caller's hash_block.
        uint256 indexed_block;
        CTransactionRef tx;
        // With a block given, the index's answer counts only when it places the transaction there.
        if (g_txindex->FindTx(hash, indexed_block, tx) &&
            (!block_index || block_index->GetBlockHash() == indexed_block)) {
            hash_block = indexed_block;
            return tx;
        }
    }
    // Reached for a named block when there is no index, when the index does not know the
    // transaction, or when it places it elsewhere. The last case is not proof of absence: the same
    // id can occur in two blocks, as early duplicate coinbases did, while the index names one.
    if (block_index) {
        node::BlockManager& blockman = chainman.m_blockman;
        // The position fields are guarded by cs_main, so they are copied under the lock and the
        // slow read runs without it. Copying before the read gives the damage check the position
        // that was current when reading began.
        const FlatFilePos pos = WITH_LOCK(::cs_main, return FlatFilePos(block_index->nFile, block_index->nDataPos));
        CBlock block;
        // A failed read is not an error at this point. It falls through to the null result, and
        // getrawtransaction then checks whether the block's data is stored at all to choose its
        // message.
        if (blockman.ReadBlock(block, *block_index)) {
            // Tested before the scan, so a damaged copy neither supplies a transaction nor makes
            // one look absent.
            if (const auto damage =
                    FindStoredBlockDamage(blockman, block, *block_index, pos, chainman.GetConsensus())) {
                throw MakeRpcErrorObject(RPC_DATABASE_ERROR, *damage);
            }
            for (const CTransactionRef& tx : block.vtx) {
                // Compares transaction ids, which do not cover witness data, so searching by a
                // witness hash finds nothing for a transaction that has a witness.
                if (tx->GetHash().ToUint256() == hash) {
                    hash_block = block_index->GetBlockHash();
                    return tx;
                }
            }
        }
    }
    return nullptr;
}

// Appends to an object the caller may already have started, so earlier fields such as
// in_active_chain stay in front. How much is added depends on hashBlock: null adds no block
// fields, an unknown block adds its hash, a block off the active chain also gets zero
// confirmations, and one on the chain gets its depth and time as well.
void TxToJSON(const CTransaction& tx, const uint256& hashBlock, UniValue& entry, Chainstate& active_chainstate,
              const CTxUndo* txundo, TxVerbosity verbosity)
{
    // Full details are written in any case, so a lower level is a mistake in the calling code. It
    // fails this one call with an internal error and leaves the node running.
    CHECK_NONFATAL(verbosity >= TxVerbosity::SHOW_DETAILS);
    // The block hash is passed as null because blockhash is written further down. txundo may be
    // null as well; fee and previous outputs are then left out.
    TxToUniv(tx, /*block_hash=*/uint256(), entry, /*with_hex=*/true, txundo, verbosity);
    if (hashBlock.IsNull()) return;

    // Held to the end of the function, so that chain membership, tip height and snapshot base
    // describe one state of the chain. A new block arriving between these reads could otherwise
    // yield a depth that never existed.
    LOCK(cs_main);
    entry.AppendField("blockhash", hashBlock.GetHex());
    const CBlockIndex* pindex = active_chainstate.m_blockman.LookupBlockIndex(hashBlock);
    if (!pindex) return;
    const CChain& chain = active_chainstate.m_chain;
    if (chain.Contains(pindex)) {
        // The containing block counts as the first confirmation. With the tip at height 100, a
        // block at height 100 has 1 and a block at height 95 has 6.
        const int32_t depth = chain.Height() + 1 - pindex->nHeight;
        // Null when no UTXO snapshot is in use. History below a snapshot's base came with the
        // snapshot and was not checked by this chain state, so its depth is shown separately. With
        // the base at height 800 and the tip at 1000, a block at 700 gets confirmations 0 and
        // confirmations_assumed 301.
        const CBlockIndex* snapshot_base = active_chainstate.m_chainman.GetSnapshotBaseBlock();
        if (snapshot_base && pindex->nHeight < snapshot_base->nHeight) {
            entry.AppendField("confirmations", 0);
            entry.AppendField("confirmations_assumed", depth);
        } else {
            entry.AppendField("confirmations", depth);
        }
        // Two keys for one value: the time in the block's header, not the moment the node received
        // the block or the transaction.
        entry.AppendField("time", int64_t{pindex->nTime});
        entry.AppendField("blocktime", int64_t{pindex->nTime});
    } else {
        // Off the active chain there is no depth to report. A zero next to a blockhash tells this
        // case from a mempool transaction, which has neither key; the time fields are left out.
        entry.AppendField("confirmations", 0);
    }
}

// Shared by decoderawtransaction and the verbose form of getrawtransaction, which word only the
// txid field differently, hence the parameter. The hex field is missing on purpose:
// decoderawtransaction does not return it, and getrawtransaction lists it among its own fields.
std::vector<RPCResult> DecodedTxResultDoc(const std::string& txid_field_doc)
{
    // The range given for the weight follows from vsize being a quarter of it, rounded up: a
    // weight of 561 gives a vsize of 141, and 141*4-3 is 561 again.
    return {
        {RPCResult::Type::STR_HEX, "txid", txid_field_doc},
        {RPCResult::Type::STR_HEX, "hash", "The transaction hash (differs from txid for witness transactions)"},
        {RPCResult::Type::NUM, "size", "The serialized transaction size"},
        {RPCResult::Type::NUM, "vsize", "The virtual transaction size (differs from size for witness transactions)"},
        {RPCResult::Type::NUM, "weight", "The transaction's weight (between vsize*4-3 and vsize*4)"},
        {RPCResult::Type::NUM, "version", "The version"},
        {RPCResult::Type::NUM_TIMESTAMP, "locktime", "The lock time"},
        {RPCResult::Type::ARR, "vin", "",
         {
             {RPCResult::Type::OBJ, "", "",
              {
                  {RPCResult::Type::STR_HEX, "coinbase", /*optional=*/true, "The coinbase value (only if coinbase transaction)"},
                  {RPCResult::Type::STR_HEX, "txid", /*optional=*/true, "The transaction id (if not coinbase transaction)"},
                  {RPCResult::Type::NUM, "vout", /*optional=*/true, "The output number (if not coinbase transaction)"},
                  {RPCResult::Type::OBJ, "scriptSig", /*optional=*/true, "The script (if not coinbase transaction)",
                   {
                       {RPCResult::Type::STR, "asm", "Disassembly of the signature script"},
                       {RPCResult::Type::STR_HEX, "hex", "The raw signature script bytes, hex-encoded"},
                   }},
                  {RPCResult::Type::ARR, "txinwitness", /*optional=*/true, "",
                   {
                       {RPCResult::Type::STR_HEX, "hex", "hex-encoded witness data (if any)"},
                   }},
                  {RPCResult::Type::NUM, "sequence", "The script sequence number"},
              }},
         }},
        {RPCResult::Type::ARR, "vout", "",
         {
             {RPCResult::Type::OBJ, "", "",
              {
                  {RPCResult::Type::AMOUNT, "value", std::string{"The value in "} + UNIT},
                  {RPCResult::Type::NUM, "n", "index"},
                  {RPCResult::Type::OBJ, "scriptPubKey", "", ScriptPubKeyResultDoc()},
              }},
         }},
    };
}

// The order of these entries is a contract, because handlers read parameters by position:
// createrawtransaction takes 0 to 3 as inputs, outputs, locktime and replaceable. An entry
// inserted in the middle would silently shift the meaning of those after it.
std::vector<RPCArg> CreateTxArgsDoc()
{
    // The type check is off for "outputs" because it may be an array or a plain dictionary, and a
    // check against the declared array type would refuse the second form.
    return {
        {"inputs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "The inputs",
         {
             {"", RPCArg::Type::OBJ, RPCArg::Presence::OMITTABLE, "",
              {
                  {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                  {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                  {"sequence", RPCArg::Type::NUM, RPCArg::DefaultText{"depends on the value of the 'replaceable' and 'locktime' arguments"},
                   "The sequence number"},
              }},
         }},
        {"outputs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED,
         "The outputs specified as key-value pairs.\n"
         "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be duplicated.\n"
         "At least one output of either type must be specified.\n"
         "For compatibility reasons, a dictionary, which holds the key-value pairs directly, is also\n"
         "                             accepted as second parameter.",
         {
             {"", RPCArg::Type::OBJ_USER_KEYS, RPCArg::Presence::OMITTABLE, "",
              {
                  {"address", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED,
                   std::string{"A key-value pair. The key (string) is the vorlane address, the value (float or string) is the amount in "} + UNIT},
              }},
             {"", RPCArg::Type::OBJ, RPCArg::Presence::OMITTABLE, "",
              {
                  {"data", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
                   "A key-value pair. The key must be \"data\", the value is hex-encoded data that becomes a part of an OP_RETURN output"},
              }},
         },
         RPCArgDisplayOptions{.no_type_check = true}},
        {"locktime", RPCArg::Type::NUM, RPCArg::Default{0}, "Raw locktime. Non-0 value also locktime-activates inputs"},
        {"replaceable", RPCArg::Type::BOOL, RPCArg::Default{true},
         "Marks this transaction as BIP125-replaceable.\n"
         "Allows this transaction to be replaced by a transaction with higher fees. If provided, it is an error if explicit sequence numbers are incompatible."},
    };
}

// Looks the transaction up first and renders it afterwards, by verbosity: plain hex, an object, or
// an object with fee and spent outputs. The last needs the block and its undo data from disk and
// falls back to the plain object when there can be no undo record.
RPCHelpMan getrawtransaction()
{
    // The block fields are optional because a mempool transaction has none of them. They come
    // ahead of the decoded fields added by the loop below.
    std::vector<RPCResult> verbose_fields{
        {RPCResult::Type::BOOL, "in_active_chain", /*optional=*/true,
         "Whether specified block is in the active chain or not (only present with explicit \"blockhash\" argument)"},
        {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true, "the block hash"},
        {RPCResult::Type::NUM, "confirmations", /*optional=*/true, "The confirmations"},
        {RPCResult::Type::NUM, "confirmations_assumed", /*optional=*/true,
         "The number of unverified confirmations (eg, in an assumed-valid UTXO set)"},
        {RPCResult::Type::NUM_TIMESTAMP, "blocktime", /*optional=*/true, "The block time expressed in UNIX epoch time"},
        {RPCResult::Type::NUM, "time", /*optional=*/true, "Same as \"blocktime\""},
        {RPCResult::Type::STR_HEX, "hex", "The serialized, hex-encoded data for 'txid'"},
    };
    // The returned vector lives until the loop ends and nothing else refers to it, so its elements
    // can be moved out instead of copied.
    for (RPCResult& field : DecodedTxResultDoc("The transaction id (same as provided)")) verbose_fields.push_back(std::move(field));

    return RPCHelpMan{
        "getrawtransaction",
        "By default, this call only returns a transaction if it is in the mempool. If -txindex is enabled\n"
        "and no blockhash argument is passed, it will return the transaction if it is in the mempool or any block.\n"
        "If a blockhash argument is passed, it will return the transaction if\n"
        "the specified block is available and the transaction is in that block.\n\n"
        "Hint: Use gettransaction for wallet transactions.\n\n"
        "If verbosity is 0 or omitted, returns the serialized transaction as a hex-encoded string.\n"
        "If verbosity is 1, returns a JSON Object with information about the transaction.\n"
        "If verbosity is 2, returns a JSON Object with information about the transaction, including fee and prevout information.",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
            {"verbosity|verbose", RPCArg::Type::NUM, RPCArg::Default{0},
             "0 for hex-encoded data, 1 for a JSON object, and 2 for JSON object with fee and prevout",
             RPCArgDisplayOptions{.no_type_check = true}},
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, "The block in which to look for the transaction"},
        },
        {
            RPCResult{"if verbosity is not set or set to 0", RPCResult::Type::STR, "data", "The serialized transaction as a hex-encoded string for 'txid'", {}},
            RPCResult{"if verbosity is set to 1", RPCResult::Type::OBJ, "", "", std::move(verbose_fields)},
            RPCResult{"for verbosity = 2", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::ELLIPSIS, "", "Same output as verbosity = 1"},
                          {RPCResult::Type::NUM, "fee", /*optional=*/true,
                           std::string{"transaction fee in "} + UNIT + ", omitted if block undo data is not available"},
                          {RPCResult::Type::ARR, "vin", "",
                           {
                               {RPCResult::Type::OBJ, "", "utxo being spent",
                                {
                                    {RPCResult::Type::ELLIPSIS, "", "Same output as verbosity = 1"},
                                    {RPCResult::Type::OBJ, "prevout", /*optional=*/true,
                                     "The previous output, omitted if block undo data is not available", PrevoutResultDoc()},
                                }},
                           }},
                      }},
        },
        RPCHelpExamples{FormatCliHelpExample("getrawtransaction", "\"mytxid\"") +
                        FormatCliHelpExample("getrawtransaction", "\"mytxid\" 1") +
                        FormatRpcHelpExample("getrawtransaction", "\"mytxid\", 1") +
                        FormatCliHelpExample("getrawtransaction", "\"mytxid\" 0 \"myblockhash\"") +
                        FormatCliHelpExample("getrawtransaction", "\"mytxid\" 1 \"myblockhash\"") +
                        FormatCliHelpExample("getrawtransaction", "\"mytxid\" 2 \"myblockhash\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);

            const uint256 hash = ParseHashArg(request.params[0], "parameter 1");
            // The merkle root over a single transaction is that transaction's id, so this compares
            // with the genesis coinbase's id. The test comes before any lookup and applies even
            // when a block hash is given.
            if (hash == chainman.GetParams().GenesisBlock().hashMerkleRoot) {
                // The genesis coinbase's output was never added to the coin set.
                throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                         "The genesis block coinbase is not considered an ordinary transaction and cannot be retrieved");
            }
            // Accepts the older boolean form too, with false as 0 and true as 1. The tests below
            // are open-ended: a value under 0 acts like 0, and one above 2 acts like 2.
            const int verbosity = ParseVerbosity(request.params[1], /*default_verbosity=*/0, /*allow_bool=*/true);

            // Null means the caller named no block. Further down the variable is reused for a
            // block learned from the lookup, so it carries that meaning only until then.
            const CBlockIndex* blockindex = nullptr;
            if (!request.params[2].IsNull()) {
                // The lock ends with this scope, so neither the wait for the index nor the file
                // reads below hold up the rest of the node.
                LOCK(cs_main);
                const uint256 blockhash = ParseHashArg(request.params[2], "parameter 3");
                blockindex = chainman.m_blockman.LookupBlockIndex(blockhash);
                if (!blockindex) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block hash not found");
            }

            // Waits for the index to catch up with the tip, so a just-mined transaction is found.
            const bool index_ready = g_txindex && !blockindex && g_txindex->BlockUntilSyncedToCurrentChain();

            // Has to start out null, because LookupTransaction does not touch it on a mempool hit;
            // a null value afterwards means the transaction is unconfirmed.
            uint256 hash_block;
            const CTransactionRef tx = LookupTransaction(blockindex, node.mempool.get(), hash, hash_block, chainman);
            // The message says how far the search got, so that a client does not take "not indexed
            // yet" or "block not stored" for proof that the transaction does not exist.
            if (!tx) {
                std::string errmsg;
                if (blockindex) {
                    LOCK(cs_main);
                    // A block can be known by its header while its data is pruned or was never
                    // received. Nothing was searched in that case, so it gets an error code of its
                    // own instead of the "not found" one.
                    if (!(blockindex->nStatus & BLOCK_HAVE_DATA)) throw MakeRpcErrorObject(RPC_MISC_ERROR, "Block not available");
                    errmsg = "No such transaction found in the provided block";
                } else if (!g_txindex) {
                    errmsg = "No such mempool transaction. Use -txindex or provide a block hash to enable blockchain transaction queries";
                } else if (const std::optional<std::string> reason = TxIndexUnavailableReason(index_ready)) {
                    errmsg = "No such mempool transaction. " + *reason;
                } else {
                    // Only here had the index caught up with the chain, so only this message may
                    // speak for the blockchain as well as the mempool.
                    errmsg = "No such mempool or blockchain transaction";
                }
                throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, errmsg + ". Use gettransaction for wallet transactions.");
            }

            // Hex needs nothing from the block, so this returns before any further locking or disk
            // access.
            if (verbosity <= 0) return EncodeHexTransaction(*tx);

            UniValue result(UniValue::VOBJ);
            // in_active_chain is reported only for a block the caller named, which may well be a
            // stale one.
            if (blockindex) {
                LOCK(cs_main);
                result.AppendField("in_active_chain", chainman.ActiveChain().Contains(blockindex));
            } else if (!hash_block.IsNull()) {
                LOCK(cs_main);
                // Recalls the block that the index supplied, so that the verbosity 2 path can read
                // its undo data. For a mempool hit this is skipped and blockindex stays null.
                blockindex = chainman.m_blockman.LookupBlockIndex(hash_block);
            }
            if (verbosity == 1) {
                TxToJSON(*tx, hash_block, result, chainman.ActiveChainstate());
                return result;
            }

            bool have_data{false};
            if (blockindex) {
                LOCK(cs_main);
                // Any bit of the mask is enough to attempt the reads below. From there on a failed
                // read is an error, not a quiet drop to the shorter answer.
                have_data = (blockindex->nStatus & BLOCK_HAVE_MASK) != 0;
            }
            // None of these has an undo record to show: a coinbase spends no coins, an unconfirmed
            // transaction has no block, and a pruned block has no files left. The answer then
            // equals that of verbosity 1.
            if (tx->IsCoinBase() || !blockindex || !have_data) {
                TxToJSON(*tx, hash_block, result, chainman.ActiveChainstate());
                return result;
            }

            // undo_tx will point into this object, so it has to stay alive until TxToJSON has
            // returned.
            CBlockUndo blockundo;
            // Needed besides the undo data because undo records carry no transaction ids. They can
            // be matched only through the transaction's position in the block.
            CBlock block;
            if (!chainman.m_blockman.ReadBlockUndo(blockundo, *blockindex)) {
                throw MakeRpcErrorObject(RPC_INTERNAL_ERROR,
                                         "Undo data expected but can't be read. This could be due to disk corruption or a conflict with a pruning event.");
            }
            const FlatFilePos pos = WITH_LOCK(::cs_main, return FlatFilePos(blockindex->nFile, blockindex->nDataPos));
            if (!chainman.m_blockman.ReadBlock(block, *blockindex)) {
                throw MakeRpcErrorObject(RPC_INTERNAL_ERROR,
                                         "Block data expected but can't be read. This could be due to disk corruption or a conflict with a pruning event.");
            }
            // Must pass before positions are compared: a copy with altered contents could pair the
            // transaction with another one's undo record and yield a wrong fee.
            if (const auto damage =
                    FindStoredBlockDamage(chainman.m_blockman, block, *blockindex, pos, chainman.GetConsensus())) {
                throw MakeRpcErrorObject(RPC_DATABASE_ERROR, *damage);
            }
            // Stays null if the scan finds no match; TxToJSON then leaves out the fee and the
            // previous outputs.
            const CTxUndo* undo_tx = nullptr;
            for (size_t i = 0; i < block.vtx.size(); ++i) {
                if (block.vtx[i]->GetHash() != tx->GetHash()) continue;
                // Undo data holds one record per transaction after the coinbase. Records that
                // do not match the block are corruption, not a reason to read past the end.
                if (i == 0) break;
                // The transaction at index 3 uses record 2, so the undo data must hold at least
                // three records for it.
                if (i - 1 >= blockundo.vtxundo.size()) {
                    throw MakeRpcErrorObject(RPC_INTERNAL_ERROR,
                                             "Undo data expected but can't be read. This could be due to disk corruption or a conflict with a pruning event.");
                }
                undo_tx = &blockundo.vtxundo[i - 1];
                break;
            }
            TxToJSON(*tx, hash_block, result, chainman.ActiveChainstate(), undo_tx, TxVerbosity::SHOW_DETAILS_AND_PREVOUT);
            return result;
        },
    };
}

// Works on the given text alone and never uses the request's context, so it does not look at
// whether the inputs exist or are unspent.
RPCHelpMan decoderawtransaction()
{
    return RPCHelpMan{
        "decoderawtransaction",
        "Return a JSON object representing the serialized, hex-encoded transaction.",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction hex string"},
            IsWitnessArgDoc(),
        },
        RPCResult{RPCResult::Type::OBJ, "", "", DecodedTxResultDoc("The transaction id")},
        RPCHelpExamples{FormatCliHelpExample("decoderawtransaction", "\"hexstring\"") +
                        FormatRpcHelpExample("decoderawtransaction", "\"hexstring\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Omitting the argument tries both encodings, true allows only the witness form and
            // false only the older one. The choice exists because some byte strings, notably of
            // transactions without inputs, can be read either way.
            const bool try_witness = request.params[1].IsNull() ? true : request.params[1].AsBool();
            const bool try_no_witness = request.params[1].IsNull() ? true : !request.params[1].AsBool();
            CMutableTransaction mtx;
            // The decoder takes the no-witness flag first, the reverse of the order in which the
            // two are declared above. Both are bool, so swapping them would still compile.
            if (!DecodeHexTransaction(mtx, request.params[0].AsString(), try_no_witness, try_witness)) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed");
            }
            UniValue result(UniValue::VOBJ);
            // The hex is left out because the caller has just supplied it. mtx is moved from here
            // and must not be used afterwards.
            TxToUniv(CTransaction(std::move(mtx)), /*block_hash=*/uint256(), result, /*with_hex=*/false);
            return result;
        },
    };
}

// Turns the JSON arguments into a transaction and returns it as hex. Nothing is kept, and the
// handler does not consult the node's state, so inputs may name transactions this node has never
// seen.
RPCHelpMan createrawtransaction()
{
    return RPCHelpMan{
        "createrawtransaction",
        "\nCreate a transaction spending the given inputs and creating new outputs.\n"
        "Outputs can be addresses or data.\n"
        "Returns hex-encoded raw transaction.\n"
        "Note that the transaction's inputs are not signed, and\n"
        "it is not stored in the wallet or transmitted to the network.\n",
        CreateTxArgsDoc(),
        RPCResult{RPCResult::Type::STR_HEX, "transaction", "hex string of the transaction"},
        RPCHelpExamples{FormatCliHelpExample("createrawtransaction", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" \"[{\\\"address\\\":0.01}]\"") +
                        FormatCliHelpExample("createrawtransaction", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" \"[{\\\"data\\\":\\\"00010203\\\"}]\"") +
                        FormatRpcHelpExample("createrawtransaction", "[{\"txid\":\"myid\",\"vout\":0}], [{\"address\":0.01}]") +
                        FormatRpcHelpExample("createrawtransaction", "[{\"txid\":\"myid\",\"vout\":0}], [{\"data\":\"00010203\"}]")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Three states are needed: unset means the caller said nothing about replaceability,
            // which is different from an explicit true. As the argument's help says, only a
            // provided value can conflict with explicit sequence numbers.
            std::optional<bool> rbf;
            if (!request.params[3].IsNull()) rbf = request.params[3].AsBool();
            const CMutableTransaction rawtx = BuildRawTransaction(request.params[0], request.params[1], request.params[2], rbf);
            // Converts the editable form into the immutable one that the encoder takes.
            return EncodeHexTransaction(CTransaction(rawtx));
        },
    };
}

// Enters every command of the "rawtransactions" category listed here into the table; a command
// left out of the array cannot be called through it.
void RegisterRawTransactionRpcCommands(CRPCCommandTable& table)
{
    // The table keeps working with pointers into this array after the function has returned, so it
    // must stay static. Its written size has to match the number of entries.
    static const std::array<CRPCCommand, 15> commands{
        CRPCCommand{"rawtransactions", &getrawtransaction},
        CRPCCommand{"rawtransactions", &createrawtransaction},
        CRPCCommand{"rawtransactions", &decoderawtransaction},
        CRPCCommand{"rawtransactions", &decodescript},
        CRPCCommand{"rawtransactions", &combinerawtransaction},
        CRPCCommand{"rawtransactions", &signrawtransactionwithkey},
        CRPCCommand{"rawtransactions", &decodepsbt},
        CRPCCommand{"rawtransactions", &combinepsbt},
        CRPCCommand{"rawtransactions", &finalizepsbt},
        CRPCCommand{"rawtransactions", &createpsbt},
        CRPCCommand{"rawtransactions", &converttopsbt},
        CRPCCommand{"rawtransactions", &utxoupdatepsbt},
        CRPCCommand{"rawtransactions", &descriptorprocesspsbt},
        CRPCCommand{"rawtransactions", &joinpsbts},
        CRPCCommand{"rawtransactions", &analyzepsbt},
    };
    for (const CRPCCommand& c : commands) table.appendCommand(c.name, &c);
}
