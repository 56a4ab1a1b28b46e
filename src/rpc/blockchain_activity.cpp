// getdescriptoractivity: the receives and spends of a set of descriptors' scripts in named blocks
// of the active chain (spent outputs from the undo data) and, optionally, in the memory pool.

#include <rpc/blockchain_scan.h>

#include <coins/coins.h>
#include <core_io.h>
#include <kernel/chain.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/undo.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/server_util.h>
#include <script/signingprovider.h>
#include <txmempool.h>
#include <util/amount.h>
#include <util/check.h>
#include <validation.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {


/** Blocks by height, ascending: the order the events are reported in. */
struct BlockHeightLess {
    // The set treats entries of equal height as one key, so a hash listed twice is read and
    // reported once. That holds only while the blocks come from a single chain: two blocks at
    // height 100 on different branches would collapse into whichever was inserted first.
    bool operator()(const CBlockIndex* a, const CBlockIndex* b) const { return a->nHeight < b->nHeight; }
};

// ScriptToJson fills an object it is handed, so this wraps it to give a value that can be nested
// under "prevout_spk" or "output_spk".
UniValue ScriptObject(const CScript& script)
{
    UniValue out{UniValue::VOBJ};
    ScriptToJson(script, out, /*with_hex=*/true, /*with_address=*/true);
    return out;
}

// An input names only the outpoint it spends, so the caller must resolve the spent output first
// and pass its script and amount here. `index` is null for a memory pool transaction; "blockhash"
// and "height" are then left out rather than set to null, as the result description promises with
// its optional fields.
UniValue MakeSpendActivityEntry(const CScript& spk, CAmount amount, const CTransaction& tx, uint32_t vin, const CTxIn& txin,
                                const CBlockIndex* index)
{
    UniValue event{UniValue::VOBJ};
    event.AppendField("type", "spend");
    event.AppendField("amount", AmountToUniValue(amount));
    if (index) {
        event.AppendField("blockhash", index->GetBlockHash().GetHex());
        event.AppendField("height", index->nHeight);
    }
    event.AppendField("spend_txid", tx.GetHash().GetHex());
    event.AppendField("spend_vin", vin);
    event.AppendField("prevout_txid", txin.prevout.hash.GetHex());
    event.AppendField("prevout_vout", txin.prevout.n);
    event.AppendField("prevout_spk", ScriptObject(spk));
    return event;
}

// The counterpart of MakeSpendActivityEntry. Script and amount come straight from the
// transaction's own output, so nothing has to be looked up. The same rule holds for a null
// `index`: no block fields, which marks the receive as unconfirmed.
UniValue MakeReceiveActivityEntry(const CTxOut& txout, const CBlockIndex* index, uint32_t vout, const CTransaction& tx)
{
    UniValue event{UniValue::VOBJ};
    event.AppendField("type", "receive");
    event.AppendField("amount", AmountToUniValue(txout.nValue));
    if (index) {
        event.AppendField("blockhash", index->GetBlockHash().GetHex());
        event.AppendField("height", index->nHeight);
    }
    event.AppendField("txid", tx.GetHash().GetHex());
    event.AppendField("vout", vout);
    event.AppendField("output_spk", ScriptObject(txout.scriptPubKey));
    return event;
}

} // namespace

// The handler works in four steps: it resolves the block hashes under cs_main, expands the
// descriptors into a set of scripts, walks the blocks and their undo data without holding the
// lock, and finally walks the memory pool under both locks. An error in any step ends the call, so
// a partial list of events is never returned.
RPCHelpMan getdescriptoractivity()
{
    return RPCHelpMan{
        "getdescriptoractivity",
        "\nGet spend and receive activity associated with a set of descriptors for a set of blocks. This command pairs well with the "
        "`relevant_blocks` output of `scanblocks()`.\n"
        "This call may take several minutes. If you encounter timeouts, try specifying no RPC timeout (vorlane-cli -rpcclienttimeout=0)",
        {
            {"blockhashes", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED,
             "The list of blockhashes to examine for activity. Order doesn't matter. Must be along main chain or an error is thrown.\n",
             {{"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, "A valid blockhash"}}},
            {"scanobjects", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED,
             "The list of descriptors (scan objects) to examine for activity. Every scan object is either a string descriptor or an object:",
             {
                 {"descriptor", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "An output descriptor"},
                 SCAN_OBJECT_ARG,
             },
             RPCArgDisplayOptions{.oneline_description = "[scanobjects,...]"}},
            {"include_mempool", RPCArg::Type::BOOL, RPCArg::Default{true}, "Whether to include unconfirmed activity"},
        },
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::ARR, "activity", "events",
                 {
                     {RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::STR, "type", "always 'spend'"},
                          {RPCResult::Type::AMOUNT, "amount", std::string{"The total amount in "} + CURRENCY_UNIT + " of the spent output"},
                          {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true, "The blockhash this spend appears in (omitted if unconfirmed)"},
                          {RPCResult::Type::NUM, "height", /*optional=*/true, "Height of the spend (omitted if unconfirmed)"},
                          {RPCResult::Type::STR_HEX, "spend_txid", "The txid of the spending transaction"},
                          {RPCResult::Type::NUM, "spend_vin", "The input index of the spend"},
                          {RPCResult::Type::STR_HEX, "prevout_txid", "The txid of the prevout"},
                          {RPCResult::Type::NUM, "prevout_vout", "The vout of the prevout"},
                          {RPCResult::Type::OBJ, "prevout_spk", "", ScriptPubKeyResultDoc()},
                      }},
                     {RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::STR, "type", "always 'receive'"},
                          {RPCResult::Type::AMOUNT, "amount", std::string{"The total amount in "} + CURRENCY_UNIT + " of the new output"},
                          {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true, "The block that this receive is in (omitted if unconfirmed)"},
                          {RPCResult::Type::NUM, "height", /*optional=*/true, "The height of the receive (omitted if unconfirmed)"},
                          {RPCResult::Type::STR_HEX, "txid", "The txid of the receiving transaction"},
                          {RPCResult::Type::NUM, "vout", "The vout of the receiving output"},
                          {RPCResult::Type::OBJ, "output_spk", "", ScriptPubKeyResultDoc()},
                      }},
                 },
                 /*no_type_check=*/true},
            }},
        RPCHelpExamples{FormatCliHelpExample("getdescriptoractivity",
                                             "'[\"000000000000000000001347062c12fded7c528943c8ce133987e2e2f5a840ee\"]' "
                                             "'[\"addr(bc1qzl6nsgqzu89a66l50cvwapnkw5shh23zarqkw9)\"]'")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);

            // Sorting by height here is what makes the order of the request's hashes irrelevant to
            // the order of the events.
            std::set<const CBlockIndex*, BlockHeightLess> blockindexes_sorted;
            {
                // One hold of the lock covers the whole list, so every hash is checked against the
                // same active chain. This also gives BlockHeightLess its one block per height.
                LOCK(::cs_main);
                for (const UniValue& blockhash : request.params[0].AsArray().Values()) {
                    const uint256 hash = ParseHashArg(blockhash, "blockhash");
                    const CBlockIndex* pindex = chainman.m_blockman.LookupBlockIndex(hash);
                    if (!pindex) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
                    // A block that is known but lies on a side branch is refused with a different
                    // code than an unknown hash, so a client can tell a reorganisation from a
                    // wrong hash.
                    if (!chainman.ActiveChain().Contains(pindex)) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Block is not in main chain");
                    blockindexes_sorted.insert(pindex);
                }
            }

            // Scripts are matched as whole byte strings. A script produced by two descriptors is
            // held once, so an output paying to it yields one event, not two.
            std::set<CScript, CScriptLess> scripts_to_watch;
            for (const UniValue& scanobject : request.params[1].AsArray().Values()) {
                FlatSigningProvider provider;
                for (CScript& script : ExpandDescriptorScanObject(scanobject, provider, /*expand_priv=*/false)) {
                    // The loop runs over the temporary vector that the expansion returned, which
                    // lives until the loop ends, so its scripts can be moved out instead of
                    // copied.
                    scripts_to_watch.insert(std::move(script));
                }
            }

            UniValue activity{UniValue::VARR};
            Chainstate& active_chainstate = chainman.ActiveChainstate();
            // The lock is needed only to reach the block manager through the chain state. The
            // pointer is then used without it, because the read routines below take cs_main
            // themselves.
            node::BlockManager* blockman = WITH_LOCK(::cs_main, return &active_chainstate.m_blockman);
            CHECK_NONFATAL(blockman);

            // Events come out by block height, then by position in the block, and within one
            // transaction its spends precede its receives. An empty list of hashes skips this loop
            // and leaves only the memory pool part.
            for (const CBlockIndex* pindex : blockindexes_sorted) {
                const CBlock block = ReadBlockForRpc(chainman, *pindex);
                // The undo data is needed because a block holds only the outpoints it spends, not
                // the scripts and amounts behind them. It is read for each block, so a block whose
                // undo data is not available fails the call even if none of its transactions
                // matter.
                const CBlockUndo block_undo = ReadBlockUndoForRpc(*blockman, *pindex);

                for (size_t i = 0; i < block.vtx.size(); ++i) {
                    const CTransaction& tx = *block.vtx[i];
                    // A coinbase spends no earlier output and has no undo record. Skipping it also
                    // keeps the index below from underflowing at i = 0, and means the empty undo
                    // data of the genesis block is never indexed.
                    if (!tx.IsCoinBase()) {
                        // Undo records start at the first transaction after the coinbase.
                        const CTxUndo& tx_undo = block_undo.vtxundo.at(i - 1);
                        for (uint32_t j = 0; j < tx.vin.size(); ++j) {
                            // The undo record holds one coin per input, in input order. The
                            // transaction at position 3 of the block therefore finds the coin
                            // spent by its input 1 at vtxundo[2].vprevout[1]. The checked access
                            // throws if the undo data is shorter than the block requires, instead
                            // of reading past its end.
                            const Coin& coin = tx_undo.vprevout.at(j);
                            if (scripts_to_watch.contains(coin.out.scriptPubKey)) {
                                activity.Append(MakeSpendActivityEntry(coin.out.scriptPubKey, coin.out.nValue, tx, j, tx.vin[j], pindex));
                            }
                        }
                    }
                    // Outputs are examined for the coinbase as well. An output both created and
                    // spent within the listed blocks gives two events, a receive and a spend.
                    for (uint32_t k = 0; k < tx.vout.size(); ++k) {
                        if (scripts_to_watch.contains(tx.vout[k].scriptPubKey)) {
                            activity.Append(MakeReceiveActivityEntry(tx.vout[k], pindex, k, tx));
                        }
                    }
                }
            }

            // An omitted or null argument counts as true, in line with the documented default.
            if (request.params[2].IsNull() || request.params[2].AsBool()) {
                const CTxMemPool& mempool = EnsureMempool(node);
                // Both locks are held for the whole pass, cs_main first. The coin set and the pool
                // must describe the same moment: a block connected in between would move parent
                // transactions from one to the other, and an input could then be found in neither.
                LOCK(::cs_main);
                LOCK(mempool.cs);
                // A scratch layer, so the lookups leave the tip cache as it was.
                CCoinsViewCache coins{&active_chainstate.CoinsTip()};
                for (const CTxMemPoolEntry& entry : mempool.AllEntries()) {
                    const CTransaction& tx = entry.GetTx();
                    for (uint32_t j = 0; j < tx.vin.size(); ++j) {
                        const CTxIn& txin = tx.vin[j];
                        CScript spk;
                        CAmount value;
                        // A spent output is either confirmed, and then found in the coin set of
                        // the tip, or created by another transaction still in the pool. Both
                        // branches set `spk` and `value`.
                        if (const std::optional<Coin> coin = coins.GetCoin(txin.prevout)) {
                            spk = coin->out.scriptPubKey;
                            value = coin->out.nValue;
                        } else {
                            // With no coin at the tip, the parent has to be in the pool. A missing
                            // one contradicts the pool's own consistency and raises a non-fatal
                            // check error.
                            const CTransactionRef parent = CHECK_NONFATAL(mempool.get(txin.prevout.hash.ToUint256()));
                            // The index is checked before it is used: a parent with two outputs
                            // accepts 0 and 1 and refuses 2.
                            if (txin.prevout.n >= parent->vout.size()) throw std::runtime_error("Invalid output index");
                            spk = parent->vout[txin.prevout.n].scriptPubKey;
                            value = parent->vout[txin.prevout.n].nValue;
                        }
                        // The null index marks the event as unconfirmed.
                        if (scripts_to_watch.contains(spk)) activity.Append(MakeSpendActivityEntry(spk, value, tx, j, txin, nullptr));
                    }
                    for (uint32_t k = 0; k < tx.vout.size(); ++k) {
                        if (scripts_to_watch.contains(tx.vout[k].scriptPubKey)) {
                            activity.Append(MakeReceiveActivityEntry(tx.vout[k], nullptr, k, tx));
                        }
                    }
                }
            }

            // The "activity" field is present even when nothing matched; it is then an empty
            // array.
            UniValue ret{UniValue::VOBJ};
            ret.AppendField("activity", std::move(activity));
            return ret;
        }};
}
