/*
 * Turns a block index entry, or a whole block with its entry, into the JSON object a caller gets
 * back. The block form starts from the header form and appends sizes, weight and transactions to
 * the same object, so a new key must be unused in both. Position and confirmations are measured
 * against the tip passed in, not the current one. cs_main is taken just for short reads of fields
 * that validation may change, never across disk reads or formatting.
 */
#include <rpc/blockchain.h>

#include <kernel/chain.h>
#include <kernel/tx_verify.h>
#include <node/blockstorage.h>
#include <node/undo.h>
#include <primitives/block.h>
#include <rpc/protocol.h>
#include <rpc/util.h>
#include <util/check.h>
#include <util/hex.h>
#include <util/serialize.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <limits>

namespace {

/** The entry's transaction count. Block validation writes it under cs_main when the block's
 *  data arrives, while the JSON is built without that lock, so it is copied under cs_main. */
uint32_t LoadTxCount(const CBlockIndex& blockindex) { return WITH_LOCK(::cs_main, return blockindex.nTx); }

} // namespace

UniValue BlockHeaderToJson(const CBlockIndex& tip, const CBlockIndex& blockindex, const uint256 pow_limit)
{
    UniValue result{UniValue::VOBJ};
    // Room for the longest header: 16 fields at most without the v2 group, 8 in that group, and
    // the two neighbour hashes.
    result.Reserve(26);
    result.AppendFieldUnchecked("hash", UniValue{blockindex.GetBlockHash().GetHex()});

    // The entry is on the chain that ends at `tip` exactly when the tip's ancestor one above it
    // builds on it; the tip itself has no such ancestor.
    const CBlockIndex* next = tip.GetAncestor(blockindex.nHeight + 1);
    // Stays -1 for an entry off the tip's chain, including one higher than the tip.
    int confirmations = -1;
    if (next && next->pprev == &blockindex) {
        // Both ends count: with the tip at 100, a block at 98 has 100 - 98 + 1 = 3 confirmations.
        confirmations = tip.nHeight - blockindex.nHeight + 1;
    } else {
        // The ancestor found may belong to another branch; without this reset a stale block would
        // name it as its nextblockhash below.
        next = nullptr;
        if (&blockindex == &tip) confirmations = 1;
    }
    result.AppendFieldUnchecked("confirmations", UniValue{confirmations});
    result.AppendFieldUnchecked("height", UniValue{blockindex.nHeight});
    result.AppendFieldUnchecked("version", UniValue{blockindex.nVersion});
    // Seen as unsigned, a negative version shows its two's-complement bits: -1 gives ffffffff.
    result.AppendFieldUnchecked("versionHex", UniValue{tinyformat::format("%08x", static_cast<uint32_t>(blockindex.nVersion))});
    result.AppendFieldUnchecked("merkleroot", UniValue{blockindex.hashMerkleRoot.GetHex()});
    result.AppendFieldUnchecked("time", UniValue{blockindex.nTime});
    result.AppendFieldUnchecked("mediantime", UniValue{MedianTimePastOf(blockindex)});
    result.AppendFieldUnchecked("nonce", UniValue{blockindex.nNonce});
    result.AppendFieldUnchecked("bits", UniValue{tinyformat::format("%08x", blockindex.nBits)});
    result.AppendFieldUnchecked("target", UniValue{GetTarget(blockindex, pow_limit).GetHex()});
    result.AppendFieldUnchecked("difficulty", RealValue(GetDifficulty(blockindex)));
    result.AppendFieldUnchecked("chainwork", UniValue{blockindex.nChainWork.GetHex()});

    // Read once, so nTx and txcount agree even if the block's data arrives meanwhile.
    const uint32_t tx_count = LoadTxCount(blockindex);
    result.AppendFieldUnchecked("nTx", UniValue{tx_count});
    if (tx_count != 0) {
        result.AppendFieldUnchecked("txcount", UniValue{tx_count});
    } else if (blockindex.header_v2) {
        // Only the header has arrived: its committed count is all there is.
        result.AppendFieldUnchecked("txcount", UniValue{blockindex.txcount});
    }
    result.AppendFieldUnchecked("header_version", UniValue{blockindex.header_v2 ? 2 : 0});
    // Other headers leave these keys out instead of showing zeros.
    if (blockindex.header_v2) {
        result.AppendFieldUnchecked("nonce2", UniValue{FormatBitsHex(blockindex.nonce2)});
        result.AppendFieldUnchecked("nonce3", UniValue{FormatBitsHex(blockindex.nonce3)});
        result.AppendFieldUnchecked("extranonce", UniValue{HexStr(blockindex.extranonce)});
        result.AppendFieldUnchecked("time_offset", UniValue{blockindex.time_offset});
        result.AppendFieldUnchecked("header_flags", UniValue{blockindex.header_flags});
        result.AppendFieldUnchecked("xor_key_mask_clear_bits", UniValue{blockindex.xor_key_mask_clear_bits});
        result.AppendFieldUnchecked("xor_key", UniValue{HexStr(blockindex.xor_key)});
        // Byte order as stored, not reversed like a hash.
        result.AppendFieldUnchecked("mm_rhs", UniValue{HexStr(blockindex.mm_rhs)});
    }
    if (blockindex.pprev) result.AppendFieldUnchecked("previousblockhash", UniValue{blockindex.pprev->GetBlockHash().GetHex()});
    if (next) result.AppendFieldUnchecked("nextblockhash", UniValue{next->GetBlockHash().GetHex()});
    return result;
}

// `blockindex` must be the entry of `block`. Missing undo data only costs the details drawn from
// it; undo data that should exist but is unreadable or misfitting throws, and the partly built
// object is dropped.
UniValue BlockToJson(node::BlockManager& blockman, const CBlock& block, const CBlockIndex& tip, const CBlockIndex& blockindex,
                     TxVerbosity verbosity, const uint256 pow_limit)
{
    UniValue result = BlockHeaderToJson(tip, blockindex, pow_limit);

    const uint64_t stripped_size = CheckedSerializeSize(block, TX_NO_WITNESS);
    const uint64_t size = CheckedSerializeSize(block, TX_WITH_WITNESS);
    // Tests 3 * stripped_size + size against the 64-bit maximum, rearranged so that the test
    // itself cannot wrap.
    if (stripped_size > (std::numeric_limits<uint64_t>::max() - size) / 3) ThrowSizeOverflow();
    result.AppendFieldUnchecked("strippedsize", UniValue{stripped_size});
    result.AppendFieldUnchecked("size", UniValue{size});
    // Non-witness bytes count four times and witness bytes once: sizes 200 stripped and 300 in
    // full give 300 + 600 = 900.
    result.AppendFieldUnchecked("weight", UniValue{size + 3 * stripped_size});

    UniValue txs{UniValue::VARR};
    txs.Reserve(block.vtx.size());
    switch (verbosity) {
    case TxVerbosity::SHOW_TXID:
        for (const CTransactionRef& tx : block.vtx) txs.Append(UniValue{tx->GetHash().GetHex()});
        break;
    case TxVerbosity::SHOW_DETAILS:
    case TxVerbosity::SHOW_DETAILS_AND_PREVOUT: {
        bool have_undo;
        {
            // Only the status is read under the lock. Pruning may remove the file before the read
            // below, which then reports an error.
            LOCK(::cs_main);
            have_undo = !blockman.IsBlockDataPruned(blockindex) && (blockindex.nStatus & BLOCK_HAVE_UNDO);
        }
        CBlockUndo undo;
        if (have_undo) {
            const auto corrupt = [] {
                return MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Undo data expected but can't be read. This could be due to disk "
                                                              "corruption or a conflict with a pruning event.");
            };
            if (!blockman.ReadBlockUndo(undo, blockindex)) throw corrupt();
            // Undo data that does not fit the block (one entry per spending transaction, one coin
            // per input) is as corrupt as unreadable data; reading past its end would be worse.
            if (block.vtx.empty() || undo.vtxundo.size() != block.vtx.size() - 1) throw corrupt();
            for (size_t i = 1; i < block.vtx.size(); ++i) {
                if (undo.vtxundo[i - 1].vprevout.size() != block.vtx[i]->vin.size()) throw corrupt();
            }
        }
        for (size_t i = 0; i < block.vtx.size(); ++i) {
            // The first transaction has no undo entry, which shifts the index by one: transaction
            // 3 uses entry 2.
            const CTxUndo* tx_undo = have_undo && i > 0 ? &undo.vtxundo[i - 1] : nullptr;
            UniValue entry{UniValue::VOBJ};
            // Both detail levels share this branch; the verbosity passed on is what tells them
            // apart.
            TxToUniv(*block.vtx[i], uint256{}, entry, /*with_hex=*/true, tx_undo, verbosity);
            txs.Append(std::move(entry));
        }
        break;
    }
    }
    result.AppendFieldUnchecked("tx", std::move(txs));
    return result;
}
