// gettxoutproof and verifytxoutproof: proofs that transactions are in a block, over their ids
// or, through the coinbase's witness commitment, over their witness hashes.

#include <rpc/register.h>

#include <coins/coins.h>
#include <consensus/weight_limit.h>
#include <crypto/hash.h>
#include <index/txindex.h>
#include <kernel/chain.h>
#include <kernel/merkleblock.h>
#include <kernel/tx_check.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <rpc/blockchain.h>
#include <rpc/rawtransaction.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <util/hex.h>
#include <util/streams.h>
#include <util/strencodings.h>
#include <util/sync.h>
#include <validation.h>

#include <array>
#include <optional>
#include <set>

namespace {

/** The witness commitment of a coinbase: the 32 bytes after the header of its last output that
 *  carries one. */
std::optional<uint256> WitnessCommitment(const CTransaction& coinbase)
{
    // The test comes before the decrement, so three outputs are visited as 2, 1, 0, and a coinbase
    // without outputs ends the loop at once instead of wrapping around. Counting down makes the
    // last matching output win, as the consensus rule for witness commitments has it.
    for (size_t i = coinbase.vout.size(); i-- > 0;) {
        const CScript& script = coinbase.vout[i].scriptPubKey;
        // Six bytes are skipped and 32 taken, so this read relies on the prefix check letting
        // through only scripts of at least 38 bytes.
        if (HasWitnessCommitmentPrefix(script)) return uint256{std::span{script}.subspan(6, 32)};
    }
    // Having no commitment is a normal answer and not a failure: verifytxoutproof then works from
    // the id tree alone.
    return std::nullopt;
}

// Finds the block in one of three ways, tried in this order: the given hash, an unspent output of
// one of the ids, a lookup of a single transaction. All ids must lie in that one block, since the
// proof is a partial tree under one header.
RPCHelpMan gettxoutproof()
{
    return RPCHelpMan{
        "gettxoutproof",
        "Returns a hex-encoded proof that \"txid\" was included in a block.\n"
        "\nNOTE: By default this function only works sometimes. This is when there is an\n"
        "unspent output in the utxo for this transaction. To make it always work,\n"
        "you need to maintain a transaction index, using the -txindex command line option or\n"
        "specify the block in which the transaction is included manually (by blockhash).\n",
        {
            {"txids", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "The txids to filter",
             {
                 {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, "A transaction id"},
             }},
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, "If specified, looks for txid in the block with this hash"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::OMITTABLE, "",
             {
                 {"prove_witness", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "If true, proves the associated wtxid/hash of the specified transactions instead of txid"},
             }},
        },
        {
            RPCResult{"If prove_witness is false or unspecified", RPCResult::Type::STR, "data",
                      "A string that is a serialized, hex-encoded data for the proof.", {}},
            RPCResult{"If prove_witness is true", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::STR, "proof", "The produced txout proof, hex-encoded."},
                          {RPCResult::Type::OBJ, "proven", "Information about the proof.",
                           {
                               {RPCResult::Type::STR_HEX, "blockhash", "The block hash the proof links to"},
                               {RPCResult::Type::NUM, "blockheight", "The height of the block the proof links to"},
                               {RPCResult::Type::ARR, "tx", "Information about transactions",
                                {
                                    {RPCResult::Type::OBJ, "", "",
                                     {
                                         {RPCResult::Type::STR_HEX, "txid", "Transaction id this is for (parameter; NOT proven by proof)"},
                                         {RPCResult::Type::STR_HEX, "wtxid", "Wtxid/hash of a transaction"},
                                         {RPCResult::Type::NUM, "blockindex", "Index of transaction in block"},
                                     }},
                                }},
                           }},
                      }},
        },
        RPCHelpExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& txids = request.params[0].AsArray();
            if (txids.empty()) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Parameter 'txids' cannot be empty");
            // The set keeps the ids sorted, so setTxids.begin() further down is the smallest id
            // and not the first one the caller sent.
            std::set<Txid> setTxids;
            for (const UniValue& txid : txids.Values()) {
                // A repeated id shows up as a failed insert and is refused rather than merged, so
                // the size of the set equals the number of ids sent.
                if (!setTxids.insert(Txid::FromUint256(ParseHashArg(txid, "txid"))).second) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, duplicated txid: " + txid.AsString());
                }
            }
            bool prove_witness{false};
            if (const UniValue& options = request.params[2]; !options.IsNull()) {
                // A missing options object and a missing or null flag both leave the proof on
                // transaction ids.
                if (const UniValue& flag = options.AsObject()["prove_witness"]; !flag.IsNull()) prove_witness = flag.AsBool();
            }
            ChainstateManager& chainman = EnsureAnyChainman(request.context);

            const CBlockIndex* pblockindex = nullptr;
            // A given hash is looked up among all known blocks and not just in the active chain,
            // so a proof made here for a stale block is one that verifytxoutproof refuses.
            if (!request.params[1].IsNull()) {
                LOCK(cs_main);
                const uint256 hash = ParseHashArg(request.params[1], "blockhash");
                pblockindex = chainman.m_blockman.LookupBlockIndex(hash);
                if (!pblockindex) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
            } else {
                LOCK(cs_main);
                Chainstate& active = chainman.ActiveChainstate();
                const CBlockIndex* tip = active.m_chain.Tip();
                // One output per 36 weight units is the most a block of the largest possible
                // weight can hold: more probes could only miss.
                const uint32_t bound = static_cast<uint32_t>(
                    MaxBlockWeightBound(tip ? tip->nHeight : 0, chainman.GetConsensus().nHalvingInterval) / 36);
                for (const Txid& txid : setTxids) {
                    const Coin& coin = active.CoinsTip().FindUnspentOutputOfTxid(txid, bound);
                    if (!coin.IsSpent()) {
                        // The coin records only a height, so the block is the one at that height
                        // in the active chain; coin and chain are read under the same lock to keep
                        // them in step. One hit is enough, because all ids have to share the
                        // block.
                        pblockindex = active.m_chain[coin.nHeight];
                        break;
                    }
                }
            }
            // A transaction without an unspent output is found only through the transaction index
            // (once it has caught up with the tip) or in a given block.
            if (!pblockindex && g_txindex) g_txindex->BlockUntilSyncedToCurrentChain();
            if (!pblockindex) {
                uint256 hash_block;
                // Only one id is looked up. If another id belongs to a different block, the count
                // after the scan catches it. This function does not hold cs_main during the lookup
                // and takes it again just for the block index.
                const CTransactionRef tx = LookupTransaction(/*block_index=*/nullptr, /*mempool=*/nullptr,
                                                             setTxids.begin()->ToUint256(), hash_block, chainman);
                if (!tx || hash_block.IsNull()) {
                    throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not yet in block");
                }
                LOCK(cs_main);
                pblockindex = chainman.m_blockman.LookupBlockIndex(hash_block);
                // The lookup named a block that the block manager does not know, so the two stores
                // disagree; this is an internal error and not a bad parameter.
                if (!pblockindex) throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Transaction index corrupt");
            }

            {
                LOCK(cs_main);
                // Comes before the read, and asks for no undo data because the proof needs only
                // the block's transactions.
                EnsureBlockDataAvailable(chainman.m_blockman, *pblockindex, /*check_for_undo=*/false);
            }
            // The file number and offset are guarded by cs_main. They are copied under the lock so
            // that the read and the damage check can run without it.
            const FlatFilePos pos = WITH_LOCK(::cs_main, return FlatFilePos(pblockindex->nFile, pblockindex->nDataPos));
            CBlock block;
            if (!chainman.m_blockman.ReadBlock(block, *pblockindex)) {
                throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Can't read block from disk");
            }
            // A proof from transactions the header does not commit to would prove nothing.
            if (const auto damage =
                    FindStoredBlockDamage(chainman.m_blockman, block, *pblockindex, pos, chainman.GetConsensus())) {
                throw MakeRpcErrorObject(RPC_DATABASE_ERROR, *damage);
            }

            size_t ntxFound{0};
            UniValue proven_txs(UniValue::VARR);
            // The index i is the transaction's position in the block, the same number that
            // verifytxoutproof later reports as blockindex.
            for (size_t i = 0; i < block.vtx.size(); ++i) {
                const CTransaction& tx = *block.vtx[i];
                if (!setTxids.contains(tx.GetHash())) continue;
                ++ntxFound;
                if (prove_witness) {
                    UniValue entry(UniValue::VOBJ);
                    entry.AppendField("txid", tx.GetHash().ToUint256().GetHex());
                    entry.AppendField("wtxid", tx.GetWitnessId().ToUint256().GetHex());
                    entry.AppendField("blockindex", static_cast<uint64_t>(i));
                    proven_txs.Append(std::move(entry));
                }
            }
            // With two ids of which one lies in another block, ntxFound is 1 against a set of 2,
            // and the call fails instead of returning a proof for half of the request.
            if (ntxFound != setTxids.size()) {
                throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Not all transactions found in specified or retrieved block");
            }

            DataStream ssMB;
            // The flag given here has to agree with the choice of serialisation below and with
            // verify_witness on the checking side, because the two forms carry different data.
            const CMerkleBlock mb(block, nullptr, &setTxids, prove_witness);
            if (prove_witness) {
                mb.SerializeWithWitness(ssMB);
            } else {
                mb.Serialize(ssMB);
            }
            std::string hex = HexStr(ssMB);
            // The plain form answers with the hex text alone; only the witness form wraps it in an
            // object with details.
            if (!prove_witness) return hex;

            UniValue proven(UniValue::VOBJ);
            proven.AppendField("blockhash", GetBlockIdentity(block).GetHex());
            proven.AppendField("blockheight", pblockindex->nHeight);
            proven.AppendField("tx", std::move(proven_txs));
            UniValue result(UniValue::VOBJ);
            result.AppendField("proof", std::move(hex));
            result.AppendField("proven", std::move(proven));
            return result;
        },
    };
}

// Checks a proof in layers: the id tree against the header's root, then for witness proofs the
// witness tree against the coinbase's commitment, and last the header against the active chain. A
// proof that does not hold together gives an empty array or object, while a well-formed one for a
// block outside the chain throws.
RPCHelpMan verifytxoutproof()
{
    return RPCHelpMan{
        "verifytxoutproof",
        "Verifies that a proof points to a transaction in a block, returning the transaction it commits to\n"
        "and throwing an RPC error if the block is not in our best chain\n",
        {
            {"proof", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The hex-encoded proof generated by gettxoutproof"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::OMITTABLE, "",
             {
                 {"verify_witness", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "If true, also verifies the associated wtxid/hash of the specified transactions (if included in proof)"},
             }},
        },
        {
            RPCResult{"If verify_witness is false or unspecified", RPCResult::Type::ARR, "", "",
                      {{RPCResult::Type::STR_HEX, "txid",
                        "The txid(s) which the proof commits to, or empty array if the proof cannot be validated."}}},
            RPCResult{"If verify_witness is true and the proof valid", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::STR_HEX, "blockhash", "The block hash this proof links to"},
                          {RPCResult::Type::NUM, "blockheight", "The height of the block this proof links to"},
                          {RPCResult::Type::NUM, "confirmations", /*optional=*/true,
                           "Number of blocks (including the one with the transactions) confirming these transactions"},
                          {RPCResult::Type::NUM, "confirmations_assumed", /*optional=*/true,
                           "The number of unverified blocks confirming these transactions (eg, in an assumed-valid UTXO set)"},
                          {RPCResult::Type::ARR, "tx", "Information about transactions",
                           {
                               {RPCResult::Type::OBJ, "", "",
                                {
                                    {RPCResult::Type::STR_HEX, "wtxid", "Wtxid/hash of a transaction"},
                                    {RPCResult::Type::NUM, "blockindex", "Index of transaction in block"},
                                }},
                           }},
                      }},
            RPCResult{"If verify_witness is true and the proof invalid", RPCResult::Type::OBJ, "", "", {}},
        },
        RPCHelpExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            bool verify_witness{false};
            if (const UniValue& options = request.params[1]; !options.IsNull()) {
                if (const UniValue& flag = options.AsObject()["verify_witness"]; !flag.IsNull()) verify_witness = flag.AsBool();
            }
            const std::vector<unsigned char> bytes = ParseHexArg(request.params[0], "proof");
            DataStream reader{bytes};
            CMerkleBlock merkleBlock;
            // A proof ending in a witness tree carries no coinbase flag: it must not inherit one.
            merkleBlock.m_coinbase_matched = false;
            if (verify_witness) {
                merkleBlock.UnserializeWithWitness(reader);
            } else {
                merkleBlock.Unserialize(reader);
            }

            // This empty container is the answer for an invalid proof, so the early returns below
            // hand it back unfilled.
            UniValue res = verify_witness ? UniValue(UniValue::VOBJ) : UniValue(UniValue::VARR);
            std::vector<uint256> vMatch;
            std::vector<uint32_t> vIndex;
            // The left side fills vMatch and vIndex before the right side reads vMatch, so the
            // order of the two tests matters. A tree with the right root but no match proves
            // nothing and counts as invalid.
            if (merkleBlock.m_txn.ExtractMatchedTxids(vMatch, vIndex) != merkleBlock.m_header.hashMerkleRoot || vMatch.empty()) {
                return res;
            }

            if (verify_witness) {
                const CTransactionRef& gentx = merkleBlock.m_gentx;
                // The witness part hangs on the coinbase: the first match must be index 0, its id
                // must be that of the transaction supplied in full, and that transaction must be a
                // coinbase. Only then does the header bind the commitment in its outputs.
                if (vIndex.front() != 0 || !gentx || gentx->GetHash().ToUint256() != vMatch.front() || !gentx->IsCoinBase()) return res;
                if (const std::optional<uint256> commitment = WitnessCommitment(*gentx)) {
                    // The witness tree must cover exactly the transactions the id tree covers:
                    // a smaller tree could pass an inner node off as a leaf with the same root.
                    if (merkleBlock.m_witness_txn.m_tx_count != merkleBlock.m_txn.m_tx_count) return res;
                    // From here on vMatch and vIndex describe the witness tree: the leaves are
                    // witness hashes, and index 0 is present only if the coinbase itself was
                    // matched there.
                    const uint256 witness_root = merkleBlock.m_witness_txn.ExtractMatchedTxids(vMatch, vIndex);
                    if (vMatch.empty()) return res;
                    // The commitment covers the witness root followed by a 32-byte value, which is
                    // the single witness item of the coinbase input. Reading vin[0] relies on the
                    // IsCoinBase test above, as a coinbase has exactly one input.
                    const auto& reserved = gentx->vin[0].scriptWitness.stack;
                    if (reserved.size() != 1 || reserved[0].size() != 32) return res;
                    if (Hash(witness_root, reserved[0]) != *commitment) return res;
                    if (vIndex.front() == 0) {
                        // The coinbase's own leaf is all zero, since a hash cannot be committed to
                        // from inside itself. Any other value is refused, and the zero is replaced
                        // by the coinbase's id so that the reply names a transaction.
                        if (!vMatch.front().IsNull()) return res;
                        vMatch.front() = gentx->GetHash().ToUint256();
                    }
                } else if (!merkleBlock.m_coinbase_matched) {
                    // Without a commitment the matches of the id tree stand as they are. The
                    // coinbase had to be in the proof to show that there is none; unless it was
                    // matched for its own sake it is dropped here, from both vectors so that they
                    // stay in step.
                    vMatch.erase(vMatch.begin());
                    vIndex.erase(vIndex.begin());
                }
            }

            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            int height{0};
            int depth{0};
            bool assumed{false};
            {
                LOCK(cs_main);
                const CBlockIndex* pindex = chainman.m_blockman.LookupBlockIndex(GetBlockIdentity(merkleBlock.m_header));
                const CChain& active_chain = chainman.ActiveChain();
                // nTx is 0 while only the header of a block is known, so there would be no count
                // to compare the proof with.
                if (!pindex || !active_chain.Contains(pindex) || pindex->nTx == 0) {
                    throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found in chain");
                }
                // The number of leaves sets the height of the tree, so under a wrong count an
                // inner node could be read as a transaction id.
                if (pindex->nTx != merkleBlock.m_txn.m_tx_count) return res;
                height = pindex->nHeight;
                const CBlockIndex* tip = CHECK_NONFATAL(active_chain.Tip());
                // The block itself counts as one: at height 100 the depth is 1 while the tip is at
                // 100, and 6 once the tip is at 105.
                depth = tip->nHeight - pindex->nHeight + 1;
                const CBlockIndex* snapshot_base = chainman.GetSnapshotBaseBlock();
                // Without a snapshot the base is null and the depth counts as ordinary
                // confirmations.
                assumed = snapshot_base && pindex->nHeight < snapshot_base->nHeight;
            }

            // The plain reply uses neither height nor depth, but it comes after the chain checks
            // so that both forms refuse the same blocks.
            if (!verify_witness) {
                for (const uint256& hash : vMatch) res.Append(hash.GetHex());
                return res;
            }
            res.AppendField("blockheight", height);
            if (assumed) {
                // The depth moves to the second field, so a caller that reads only confirmations
                // does not take unverified blocks for verified ones.
                res.AppendField("confirmations", 0);
                res.AppendField("confirmations_assumed", depth);
            } else {
                res.AppendField("confirmations", depth);
            }
            res.AppendField("blockhash", GetBlockIdentity(merkleBlock.m_header).GetHex());
            UniValue txs(UniValue::VARR);
            // Both vectors hold one entry per match in the same order, so one index serves for
            // hash and position.
            for (size_t i = 0; i < vMatch.size(); ++i) {
                UniValue entry(UniValue::VOBJ);
                entry.AppendField("wtxid", vMatch[i].GetHex());
                entry.AppendField("blockindex", static_cast<uint64_t>(vIndex[i]));
                txs.Append(std::move(entry));
            }
            res.AppendField("tx", std::move(txs));
            return res;
        },
    };
}

} // namespace

void RegisterTxoutProofRpcCommands(CRPCCommandTable& table)
{
    // The table receives pointers to these entries, which therefore need static storage to stay
    // valid after the function returns.
    static const std::array<CRPCCommand, 2> commands{
        CRPCCommand{"blockchain", &gettxoutproof},
        CRPCCommand{"blockchain", &verifytxoutproof},
    };
    for (const CRPCCommand& c : commands) table.appendCommand(c.name, &c);
}
