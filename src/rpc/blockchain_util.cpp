#include <rpc/blockchain.h>

#include <kernel/chain.h>
#include <node/blockstorage.h>
#include <node/undo.h>
#include <primitives/block.h>
#include <rpc/protocol.h>
#include <util/check.h>
#include <util/hex.h>
#include <util/serialize.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <array>

double GetDifficulty(const CBlockIndex& blockindex)
{
    // All 24 low bits are the mantissa: a compact value with the sign bit set reads as a large
    // positive mantissa (a small difficulty), never as a negative one.
    const uint32_t mantissa = blockindex.nBits & 0x00ffffff;
    if (mantissa == 0) return 0.0;
    int shift = static_cast<int>(blockindex.nBits >> 24);
    double difficulty = 65535.0 / static_cast<double>(mantissa);
    while (shift < 29) {
        difficulty *= 256.0;
        ++shift;
    }
    while (shift > 29) {
        difficulty *= 0.00390625;
        --shift;
    }
    return difficulty;
}

std::optional<int> GetPruneHeight(const node::BlockManager& blockman, const CChain& chain)
{
    const CBlockIndex* first_block = chain[1];
    const CBlockIndex* chain_tip = chain.Tip();
    if (!first_block || !chain_tip) return std::nullopt;

    // A tip without data or undo data means every block below it is gone as well.
    if ((chain_tip->nStatus & BLOCK_HAVE_MASK) != BLOCK_HAVE_MASK) return chain_tip->nHeight;

    const CBlockIndex& first_unpruned = *CHECK_NONFATAL(blockman.GetFirstBlock(*chain_tip, BLOCK_HAVE_MASK, first_block));
    // The genesis block has no undo data, so the run that matters starts at height 1.
    if (&first_unpruned == first_block) return std::nullopt;
    return CHECK_NONFATAL(first_unpruned.pprev)->nHeight;
}

const CBlockIndex* ParseHashOrHeight(const UniValue& param, ChainstateManager& chainman)
{
    LOCK(::cs_main);
    const CChain& active_chain = chainman.ActiveChain();

    if (param.IsNum()) {
        const int height = param.getInt<int>();
        if (height < 0) {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("Target block height %d is negative", height));
        }
        const int current_tip = active_chain.Height();
        if (height > current_tip) {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                     tinyformat::format("Target block height %d after current tip %d", height, current_tip));
        }
        return active_chain[height];
    }

    const uint256 hash = ParseHashArg(param, "hash_or_height");
    const CBlockIndex* pindex = chainman.m_blockman.LookupBlockIndex(hash);
    if (!pindex) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
    return pindex;
}

void EnsureBlockDataAvailable(const node::BlockManager& blockman, const CBlockIndex& blockindex, bool check_for_undo)
{
    const uint32_t needed = check_for_undo ? BLOCK_HAVE_UNDO : BLOCK_HAVE_DATA;
    if (blockindex.nStatus & needed) return;
    if (blockman.IsBlockDataPruned(blockindex)) {
        throw MakeRpcErrorObject(RPC_MISC_ERROR,
                                 tinyformat::format("%s not available (pruned data)", check_for_undo ? "Undo data" : "Block"));
    }
    if (check_for_undo) throw MakeRpcErrorObject(RPC_MISC_ERROR, "Undo data not available");
    throw MakeRpcErrorObject(RPC_MISC_ERROR, "Block not available (not fully downloaded)");
}

CBlock ReadBlockForRpc(node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    {
        LOCK(::cs_main);
        EnsureBlockDataAvailable(blockman, blockindex, /*check_for_undo=*/false);
    }
    // Without the lock: a prune in between shows up as a failed read, which ReadBlock reports
    // (as it does a block that does not match the entry).
    CBlock block;
    if (!blockman.ReadBlock(block, blockindex)) throw MakeRpcErrorObject(RPC_MISC_ERROR, "Block not found on disk");
    return block;
}

CBlockUndo ReadBlockUndoForRpc(node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    CBlockUndo undo;
    // The genesis block spends nothing and never has undo data, on a pruned node too.
    if (blockindex.nHeight == 0) return undo;
    {
        LOCK(::cs_main);
        EnsureBlockDataAvailable(blockman, blockindex, /*check_for_undo=*/true);
    }
    if (!blockman.ReadBlockUndo(undo, blockindex)) throw MakeRpcErrorObject(RPC_MISC_ERROR, "Can't read undo data from disk");
    return undo;
}

std::string FormatBitsHex(uint32_t value)
{
    std::array<unsigned char, 4> bytes;
    WriteLE32(bytes.data(), value);
    return HexStr(bytes);
}

fs::path PathFromArgString(const std::string& text)
{
    return fs::PathFromString(text);
}

const std::vector<RPCResult> CHAINSTATE_RESULT_FIELDS{
    {RPCResult::Type::NUM, "blocks", "number of blocks in this chainstate"},
    {RPCResult::Type::STR_HEX, "bestblockhash", "blockhash of the tip"},
    {RPCResult::Type::STR_HEX, "bits", "nBits: compact representation of the block difficulty target"},
    {RPCResult::Type::STR_HEX, "target", "The difficulty target"},
    {RPCResult::Type::NUM, "difficulty", "difficulty of the tip"},
    {RPCResult::Type::NUM, "verificationprogress", "progress towards the network tip"},
    {RPCResult::Type::STR_HEX, "snapshot_blockhash", /*optional=*/true, "the base block of the snapshot this chainstate is based on, if any"},
    {RPCResult::Type::NUM, "coins_db_cache_bytes", "size of the coinsdb cache"},
    {RPCResult::Type::NUM, "coins_tip_cache_bytes", "size of the coinstip cache"},
    {RPCResult::Type::BOOL, "validated",
     "whether the chainstate is fully validated. True if all blocks in the chainstate were validated, false if the chain is based on a "
     "snapshot and the snapshot has not yet been validated."},
};
