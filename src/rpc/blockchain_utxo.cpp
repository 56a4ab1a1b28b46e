// The commands over the unspent-output set as a whole and one output of it: gettxoutsetinfo
// (counts, amounts and a set hash, from a walk or from the coin statistics index) and gettxout
// (one output, from the coin cache and, unless told otherwise, the memory pool).

#include <rpc/blockchain.h>
#include <rpc/register.h>

#include <coins/coins.h>
#include <core_io.h>
#include <index/coinstatsindex.h>
#include <kernel/chain.h>
#include <kernel/coinstats.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <txdb.h>
#include <txmempool.h>
#include <util/amount.h>
#include <util/check.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <vector>

// The match is exact and case-sensitive, so "MuHash" or an empty string is refused with an
// invalid-parameter error. The caller handles an omitted argument before coming here.
kernel::CoinStatsHashType ParseCoinStatsHashType(const std::string& hash_type_input)
{
    if (hash_type_input == "hash_serialized_3") return kernel::CoinStatsHashType::HASH_SERIALIZED;
    if (hash_type_input == "muhash") return kernel::CoinStatsHashType::MUHASH;
    if (hash_type_input == "none") return kernel::CoinStatsHashType::NONE;
    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("'%s' is not a valid hash_type", hash_type_input));
}

// Picks one of two sources: a lookup in the coin statistics index, or a walk over the view. The
// index is used when it exists, the caller asked for it and the hash type is MuHash or none. A
// null pindex means the view's best block. An empty result means the statistics could not be had,
// and the caller turns that into an error. The interruption point is passed to the walk alone.
std::optional<kernel::CCoinsStats> GetUTXOStats(CCoinsView* view, node::BlockManager& blockman, kernel::CoinStatsHashType hash_type,
                                                const std::function<void()>& interruption_point, const CBlockIndex* pindex,
                                                bool index_requested)
{
    // The index keeps a MuHash digest per block; the serialized hash always needs the walk.
    if ((hash_type == kernel::CoinStatsHashType::MUHASH || hash_type == kernel::CoinStatsHashType::NONE) && g_coin_stats_index &&
        index_requested) {
        // With the index, the block need not be the view's best one, which is what makes queries
        // for past blocks possible.
        if (pindex) return g_coin_stats_index->LookUpStats(*pindex);
        // cs_main is held for the lookup of the entry and released before the index is read. A
        // missing entry raises an internal error instead of dereferencing null.
        const CBlockIndex& best = *CHECK_NONFATAL(WITH_LOCK(::cs_main, return blockman.LookupBlockIndex(view->GetBestBlock())));
        return g_coin_stats_index->LookUpStats(best);
    }

    // A walk always describes the view's own best block.
    CHECK_NONFATAL(!pindex || pindex->GetBlockHash() == view->GetBestBlock());
    // Reuses the caller's entry where there is one, which the check above has tied to the view's
    // best block, and otherwise looks it up under cs_main.
    const CBlockIndex* best = pindex ? pindex : WITH_LOCK(::cs_main, return blockman.LookupBlockIndex(view->GetBestBlock()));
    return kernel::ComputeUTXOStats(hash_type, view, CHECK_NONFATAL(best), interruption_point);
}

namespace {

//! The height a coin created by a pool transaction carries.
constexpr uint32_t MEMPOOL_COIN_HEIGHT{0x7FFFFFFF};

// Flushes the coin cache, settles which block is meant, waits for the index if it may be used, and
// then asks GetUTXOStats for the figures. Answers from the index carry an extra block_info part,
// made by subtracting the parent block's running totals from those of the target.
RPCHelpMan gettxoutsetinfo()
{
    // The handler below reads its arguments by position, params[0] to params[2], so the order of
    // this list and those indexes must change together.
    return RPCHelpMan{
        "gettxoutsetinfo",
        "Returns statistics about the unspent transaction output set.\n"
        "Note this call may take some time if you are not using coinstatsindex.\n",
        {
            {"hash_type", RPCArg::Type::STR, RPCArg::Default{"hash_serialized_3"},
             "Which UTXO set hash should be calculated. Options: 'hash_serialized_3' (the legacy algorithm), 'muhash', 'none'."},
            {"hash_or_height", RPCArg::Type::NUM, RPCArg::DefaultText{"the current best block"},
             "The block hash or height of the target height (only available with coinstatsindex).",
             RPCArgDisplayOptions{.no_type_check = true, .type_text_override = {"", "string or numeric"}}},
            {"use_index", RPCArg::Type::BOOL, RPCArg::Default{true}, "Use coinstatsindex, if available."},
        },
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::NUM, "height", "The block height (index) of the returned statistics"},
                {RPCResult::Type::STR_HEX, "bestblock", "The hash of the block at which these statistics are calculated"},
                {RPCResult::Type::NUM, "txouts", "The number of unspent transaction outputs"},
                {RPCResult::Type::NUM, "bogosize", "Database-independent, meaningless metric indicating the UTXO set size"},
                {RPCResult::Type::STR_HEX, "hash_serialized_3", /*optional=*/true,
                 "The serialized hash (only present if 'hash_serialized_3' hash_type is chosen)"},
                {RPCResult::Type::STR_HEX, "muhash", /*optional=*/true, "The serialized hash (only present if 'muhash' hash_type is chosen)"},
                {RPCResult::Type::NUM, "transactions", /*optional=*/true,
                 "The number of transactions with unspent outputs (not available when coinstatsindex is used)"},
                {RPCResult::Type::NUM, "disk_size", /*optional=*/true,
                 "The estimated size of the chainstate on disk (not available when coinstatsindex is used)"},
                {RPCResult::Type::AMOUNT, "total_amount", "The total amount of coins in the UTXO set"},
                {RPCResult::Type::AMOUNT, "total_unspendable_amount", /*optional=*/true,
                 "The total amount of coins permanently excluded from the UTXO set (only available if coinstatsindex is used)"},
                {RPCResult::Type::OBJ, "block_info", /*optional=*/true,
                 "Info on amounts in the block at this block height (only available if coinstatsindex is used)",
                 {
                     {RPCResult::Type::AMOUNT, "prevout_spent", "Total amount of all prevouts spent in this block"},
                     {RPCResult::Type::AMOUNT, "coinbase", "Coinbase subsidy amount of this block"},
                     {RPCResult::Type::AMOUNT, "new_outputs_ex_coinbase", "Total amount of new outputs created by this block"},
                     {RPCResult::Type::AMOUNT, "unspendable", "Total amount of unspendable outputs created in this block"},
                     {RPCResult::Type::OBJ, "unspendables", "Detailed view of the unspendable categories",
                      {
                          {RPCResult::Type::AMOUNT, "genesis_block", "The unspendable amount of the Genesis block subsidy"},
                          {RPCResult::Type::AMOUNT, "bip30", "Transactions overridden by duplicates (no longer possible with BIP30)"},
                          {RPCResult::Type::AMOUNT, "scripts", "Amounts sent to scripts that are unspendable (for example OP_RETURN outputs)"},
                          {RPCResult::Type::AMOUNT, "unclaimed_rewards", "Fee rewards that miners did not claim in their coinbase transaction"},
                      }},
                 }},
            }},
        RPCHelpExamples{FormatCliHelpExample("gettxoutsetinfo", "") + FormatCliHelpExample("gettxoutsetinfo", "\"none\"") +
                        FormatCliHelpExample("gettxoutsetinfo", "\"none\" 1000") +
                        FormatCliHelpExample("gettxoutsetinfo", "\"none\" '\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\"'") +
                        FormatCliNamedHelpExample("gettxoutsetinfo", {{"hash_type", "muhash"}, {"use_index", false}}) +
                        FormatRpcHelpExample("gettxoutsetinfo", "") + FormatRpcHelpExample("gettxoutsetinfo", "\"none\"") +
                        FormatRpcHelpExample("gettxoutsetinfo", "\"none\", 1000") +
                        FormatRpcHelpExample("gettxoutsetinfo", "\"none\", \"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The default hash type is the one the index cannot supply, so a call without
            // arguments walks the whole set even where the index is enabled.
            const kernel::CoinStatsHashType hash_type = request.params[0].IsNull() ? kernel::CoinStatsHashType::HASH_SERIALIZED
                                                                                   : ParseCoinStatsHashType(request.params[0].AsString());
            const bool index_requested = request.params[2].IsNull() || request.params[2].AsBool();

            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);
            Chainstate& active_chainstate = chainman.ActiveChainstate();
            // The statistics are taken from the coin database, which lags behind the cache in
            // memory until a flush. Without this step they could describe an older block than the
            // tip.
            active_chainstate.ForceFlushStateToDisk();

            CCoinsView* coins_view;
            node::BlockManager* blockman;
            const CBlockIndex* pindex;
            {
                // Guards the lookup of the database's best block. It ends before the walk, which
                // can take long and would otherwise block validation.
                LOCK(::cs_main);
                coins_view = &active_chainstate.CoinsDB();
                blockman = &active_chainstate.m_blockman;
                pindex = blockman->LookupBlockIndex(coins_view->GetBestBlock());
            }

            // A walk can describe the database's current state alone, so a chosen block needs the
            // index. Once these three refusals are passed, the index exists, was requested and
            // supports the hash type, so GetUTXOStats takes its index branch and does not reach
            // the check that ties a walk to the best block.
            if (!request.params[1].IsNull()) {
                if (!g_coin_stats_index) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Querying specific block heights requires coinstatsindex");
                }
                if (hash_type == kernel::CoinStatsHashType::HASH_SERIALIZED) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "hash_serialized_3 hash type cannot be queried for a specific block");
                }
                if (!index_requested) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Cannot set use_index to false when querying for a specific block");
                }
                // Replaces the best block found above. ParseHashOrHeight takes cs_main itself and
                // throws for an unknown block, so the pointer is not null afterwards.
                pindex = ParseHashOrHeight(request.params[1], chainman);
            }

            // Runs with cs_main released, as waiting for the index must not hold up block
            // processing. It applies to the serialized hash too, whenever an index exists and
            // use_index was not turned off.
            if (index_requested && g_coin_stats_index && !g_coin_stats_index->BlockUntilSyncedToCurrentChain()) {
                // Comes before the progress check, because an index that is off until restart will
                // not catch up and "still syncing" would mislead.
                if (const std::string off = g_coin_stats_index->OffUntilRestart(); !off.empty()) {
                    throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Unable to read UTXO set. " + off);
                }
                const IndexSummary summary = g_coin_stats_index->GetSummary();
                // An index that is behind can still answer for blocks it has passed. With the
                // index at 5000, a request for block 4000 goes on, while one for 5001 throws.
                // Without a chosen block the comparison uses the database's best block.
                if (CHECK_NONFATAL(pindex)->nHeight > summary.best_block_height) {
                    throw MakeRpcErrorObject(RPC_INTERNAL_ERROR,
                                             tinyformat::format("Unable to get data because coinstatsindex is still syncing. Current height: %d",
                                                                summary.best_block_height));
                }
            }

            // A lookup that meets damage of the index takes it out of use: its warning says so.
            const auto unreadable = [&] {
                // Damage of the coin database stops the node; the answer says what mends it.
                if (std::optional<std::string> damage = active_chainstate.CoinsDB().Damage()) {
                    // The lambda returns the error object and leaves the throw to its two callers.
                    // Damage to the coin database takes precedence over a warning from the index.
                    return MakeRpcErrorObject(RPC_INTERNAL_ERROR, *damage);
                }
                std::string message{"Unable to read UTXO set"};
                if (index_requested && g_coin_stats_index) {
                    // Fetched when the failure is reported, not earlier, so that a warning set by
                    // the failed lookup itself is included.
                    const std::string warning = g_coin_stats_index->GetSummary().warning;
                    if (!warning.empty()) message += ". " + warning;
                }
                return MakeRpcErrorObject(RPC_INTERNAL_ERROR, message);
            };
            const std::optional<kernel::CCoinsStats> maybe_stats =
                GetUTXOStats(coins_view, *blockman, hash_type, node.rpc_interruption_point, pindex, index_requested);
            // No partial figures are sent: a failed lookup or walk ends the call with an error.
            if (!maybe_stats) throw unreadable();
            const kernel::CCoinsStats& stats = *maybe_stats;

            UniValue ret{UniValue::VOBJ};
            ret.AppendField("height", stats.nHeight);
            ret.AppendField("bestblock", stats.hashBlock.GetHex());
            ret.AppendField("txouts", stats.transaction_output_count);
            ret.AppendField("bogosize", stats.bogo_size);
            // Both hash types arrive in the same member, and the requested type decides the key.
            // With "none" neither key is added.
            if (hash_type == kernel::CoinStatsHashType::HASH_SERIALIZED) {
                ret.AppendField("hash_serialized_3", stats.hash_serialized.GetHex());
            } else if (hash_type == kernel::CoinStatsHashType::MUHASH) {
                ret.AppendField("muhash", stats.hash_serialized.GetHex());
            }
            // The total is an optional value, and reading it while empty would be undefined
            // behaviour. The check turns that case into an internal error.
            CHECK_NONFATAL(stats.total_amount.has_value());
            ret.AppendField("total_amount", AmountToUniValue(*stats.total_amount));
            // The source that was actually used decides the fields, not the use_index argument. A
            // walk supplies the transaction count and disk size but none of the running totals
            // needed below, so its answer ends here.
            if (!stats.from_index) {
                ret.AppendField("transactions", stats.transaction_count);
                ret.AppendField("disk_size", stats.disk_size);
                return ret;
            }

            ret.AppendField("total_unspendable_amount", AmountToUniValue(stats.total_unspendable_amount));
            const CBlockIndex& target = *CHECK_NONFATAL(pindex);
            // Stays default-constructed for the genesis block, which has no parent, so the
            // differences below are then taken against an empty set of totals.
            kernel::CCoinsStats prev_stats;
            if (target.nHeight > 0) {
                // Uses the same hash type and index setting as the first query, so both sets of
                // totals come from the same source. The parent is not the view's best block in
                // general, which a walk would refuse.
                const std::optional<kernel::CCoinsStats> maybe_prev =
                    GetUTXOStats(coins_view, *blockman, hash_type, node.rpc_interruption_point, target.pprev, index_requested);
                if (!maybe_prev) throw unreadable();
                prev_stats = *maybe_prev;
            }

            UniValue block_info{UniValue::VOBJ};
            // The index keeps totals that run from the start of the chain, so a block's own share
            // is its total minus its parent's. If the totals are 150 at this block and 120 at the
            // parent, the block spent 30.
            block_info.AppendField("prevout_spent",
                                   AmountToUniValue(stats.total_prevout_spent_amount - prev_stats.total_prevout_spent_amount));
            block_info.AppendField("coinbase", AmountToUniValue(stats.total_coinbase_amount - prev_stats.total_coinbase_amount));
            block_info.AppendField("new_outputs_ex_coinbase", AmountToUniValue(stats.total_new_outputs_ex_coinbase_amount -
                                                                               prev_stats.total_new_outputs_ex_coinbase_amount));
            block_info.AppendField("unspendable",
                                   AmountToUniValue(stats.total_unspendable_amount - prev_stats.total_unspendable_amount));

            // Splits the unspendable amount by cause, using the same subtraction for each
            // category.
            UniValue unspendables{UniValue::VOBJ};
            unspendables.AppendField("genesis_block", AmountToUniValue(stats.total_unspendables_genesis_block -
                                                                       prev_stats.total_unspendables_genesis_block));
            unspendables.AppendField("bip30", AmountToUniValue(stats.total_unspendables_bip30 - prev_stats.total_unspendables_bip30));
            unspendables.AppendField("scripts",
                                     AmountToUniValue(stats.total_unspendables_scripts - prev_stats.total_unspendables_scripts));
            unspendables.AppendField("unclaimed_rewards", AmountToUniValue(stats.total_unspendables_unclaimed_rewards -
                                                                           prev_stats.total_unspendables_unclaimed_rewards));
            // The inner object is moved, not copied, so it has to be complete at this point and
            // must not be used afterwards.
            block_info.AppendField("unspendables", std::move(unspendables));
            ret.AppendField("block_info", std::move(block_info));
            return ret;
        }};
}

// Looks up one output in the coin cache, with the memory pool laid over it unless the caller opts
// out, and returns null when there is no such unspent output. The rest of the handler works out
// the confirmations, which depend on whether the coin comes from the pool, from a block, or from
// below a snapshot's base.
RPCHelpMan gettxout()
{
    return RPCHelpMan{
        "gettxout",
        "\nReturns details about an unspent transaction output.\n",
        {
            {"txid", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction id"},
            {"n", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "vout number"},
            {"include_mempool", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Whether to include the mempool. Note that an unspent output that is spent in the mempool won't appear."},
        },
        {
            RPCResult{"If the UTXO was not found", RPCResult::Type::JSON_NULL, "", "", {}},
            RPCResult{"Otherwise", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::STR_HEX, "bestblock", "The hash of the block at the tip of the chain"},
                          {RPCResult::Type::NUM, "confirmations", "The number of confirmations"},
                          {RPCResult::Type::NUM, "confirmations_assumed", /*optional=*/true,
                           "The number of unverified confirmations (eg, in an assumed-valid UTXO set)"},
                          {RPCResult::Type::AMOUNT, "value", std::string{"The transaction value in "} + CURRENCY_UNIT},
                          {RPCResult::Type::OBJ, "scriptPubKey", "", ScriptPubKeyResultDoc()},
                          {RPCResult::Type::BOOL, "coinbase", "Coinbase or not"},
                      }},
        },
        RPCHelpExamples{"\nGet unspent transactions\n" + FormatCliHelpExample("listunspent", "") + "\nView the details\n" +
                        FormatCliHelpExample("gettxout", "\"txid\" 1") + "\nAs a JSON-RPC call\n" +
                        FormatRpcHelpExample("gettxout", "\"txid\", 1")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);
            // Held to the end of the call, so that the coin and the best block used for its depth
            // belong to the same chain state.
            LOCK(::cs_main);

            const Txid hash = Txid::FromUint256(ParseHashArg(request.params[0], "txid"));
            // Reading the number as unsigned 32-bit makes a negative or oversized index an error
            // instead of letting it wrap to another output.
            const COutPoint out{hash, request.params[1].getInt<uint32_t>()};
            const bool include_mempool = request.params[2].IsNull() || request.params[2].AsBool();

            Chainstate& active_chainstate = chainman.ActiveChainstate();
            CCoinsViewCache* coins_view = &active_chainstate.CoinsTip();

            std::optional<Coin> coin;
            if (include_mempool) {
                // Asked for in this branch alone, so a call with include_mempool set to false does
                // not depend on a pool.
                const CTxMemPool& mempool = EnsureMempool(node);
                // Taken after cs_main, an order that other code locking both must share to avoid
                // deadlock. It keeps the spent test and the lookup on the same pool contents.
                LOCK(mempool.cs);
                const CCoinsViewMemPool view{coins_view, mempool};
                // The combined view adds outputs created by pool transactions, while spends by the
                // pool are tested separately. An output that is unspent on the chain but spent in
                // the pool therefore leaves coin empty.
                if (!mempool.IsOutpointSpent(out)) coin = view.GetCoin(out);
            } else {
                // Here the pool plays no part: an output spent just by an unconfirmed transaction
                // is still returned, and one created by such a transaction is not found.
                coin = coins_view->GetCoin(out);
            }
            // A spent output, an unknown transaction and an output number that is too high all
            // give the same null, not an error.
            if (!coin) return UniValue::VNULL;

            const CBlockIndex* pindex = active_chainstate.m_blockman.LookupBlockIndex(coins_view->GetBestBlock());
            UniValue ret{UniValue::VOBJ};
            // The check also protects the later use of pindex when the depth is computed.
            ret.AppendField("bestblock", CHECK_NONFATAL(pindex)->GetBlockHash().GetHex());
            // Pool coins carry a marker instead of a block height. Put through the subtraction
            // below, it would give a large negative depth.
            if (coin->nHeight == MEMPOOL_COIN_HEIGHT) {
                ret.AppendField("confirmations", 0);
            } else {
                // The tip counts as one confirmation: with the tip at 100, a coin from block 100
                // has depth 1 and one from block 91 has depth 10. Both heights are widened to
                // signed 64 bits first, so the subtraction cannot wrap.
                const int64_t depth = int64_t{pindex->nHeight} - int64_t{coin->nHeight} + 1;
                const CBlockIndex* snapshot_base = chainman.GetSnapshotBaseBlock();
                // Blocks below the snapshot base may not have been verified by this node, so the
                // depth is reported as assumed and the verified count as 0. With the base at
                // 800000 and the tip at 800100, a coin from block 799990 gets 0 confirmations and
                // 111 assumed ones.
                if (snapshot_base && coin->nHeight < static_cast<uint32_t>(snapshot_base->nHeight)) {
                    ret.AppendField("confirmations", 0);
                    ret.AppendField("confirmations_assumed", depth);
                } else {
                    ret.AppendField("confirmations", depth);
                }
            }
            ret.AppendField("value", AmountToUniValue(coin->out.nValue));
            UniValue script{UniValue::VOBJ};
            ScriptToJson(coin->out.scriptPubKey, script, /*with_hex=*/true, /*with_address=*/true);
            ret.AppendField("scriptPubKey", std::move(script));
            // The member is a flag held as an integer; the cast makes it appear as true or false
            // in the JSON, not as 1 or 0.
            ret.AppendField("coinbase", static_cast<bool>(coin->fCoinBase));
            return ret;
        }};
}

} // namespace

void RegisterBlockchainUtxoRpcCommands(CRPCCommandTable& table)
{
    // Static, because the table is given pointers to these elements, which must outlive this
    // function.
    static const CRPCCommand commands[]{
        {"blockchain", &gettxout},
        {"blockchain", &gettxoutsetinfo},
    };
    // Iterates by reference so that the address passed on is that of the array element, not of a
    // loop copy that is gone after each round.
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
