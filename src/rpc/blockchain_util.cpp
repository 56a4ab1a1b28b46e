/*
 * Supports the block-related RPC commands: it turns arguments into block index entries, computes
 * difficulty, loads stored blocks and their undo data, and holds argument and result descriptions
 * for help texts. A block read runs in three steps: the status flags are checked under cs_main,
 * the data is read with the lock released, and the transactions are then checked against the
 * header. Failed lookups and reads leave as thrown RPC error objects, so a caller that gets a
 * value back can use it directly. The description constants are built once at start-up and depend
 * on their order of definition.
 */
#include <rpc/blockchain.h>

#include <kernel/chain.h>
#include <consensus/params.h>
#include <consensus/validation.h>
#include <node/blockstorage.h>
#include <node/flatfile.h>
#include <node/undo.h>
#include <primitives/block.h>
#include <rpc/protocol.h>
#include <util/check.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/serialize.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <array>

// Divides the difficulty-1 mantissa 65535 by this block's mantissa, then corrects for the exponent
// in the top byte, where 29 is the exponent of difficulty 1. For nBits 0x1d00ffff neither loop
// runs and the result is 1.0. For 0x1b0404cb the quotient is 65535 / 263371, about 0.2488, and two
// steps of 256 bring it to about 16307.42.
double GetDifficulty(const CBlockIndex& blockindex)
{
    // All 24 low bits are the mantissa: a compact value with the sign bit set reads as a large
    // positive mantissa (a small difficulty), never as a negative one.
    const uint32_t mantissa = blockindex.nBits & 0x00ffffff;
    // Without this exit the division below would give infinity, which JSON cannot express as a
    // number.
    if (mantissa == 0) return 0.0;
    int shift = static_cast<int>(blockindex.nBits >> 24);
    double difficulty = 65535.0 / static_cast<double>(mantissa);
    // One exponent step is one byte of the target. A smaller exponent means a target 256 times
    // smaller, hence a difficulty 256 times larger.
    while (shift < 29) {
        difficulty *= 256.0;
        ++shift;
    }
    // The factor is exactly 1/256, a power of two, so the scaling adds no rounding. For nBits
    // 0x207fffff the exponent 32 takes three steps and the result is about 4.66e-10.
    while (shift > 29) {
        difficulty *= 0.00390625;
        --shift;
    }
    return difficulty;
}

// A JSON number is taken as a height on the active chain, and other input as a block hash. The
// hash is looked up in the whole block index with no test against the active chain, so the entry
// returned may lie on a stale branch. The result is not null: unknown blocks and heights out of
// range throw.
const CBlockIndex* ParseHashOrHeight(const UniValue& param, ChainstateManager& chainman)
{
    // Held across both the tip check and the lookup, so a reorganisation cannot shorten the chain
    // between them.
    LOCK(::cs_main);
    const CChain& active_chain = chainman.ActiveChain();

    if (param.IsNum()) {
        const int height = param.getInt<int>();
        if (height < 0) {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("Target block height %d is negative", height));
        }
        const int current_tip = active_chain.Height();
        // The tip itself is allowed: with the tip at 100, height 100 is answered and 101 is
        // refused.
        if (height > current_tip) {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                     tinyformat::format("Target block height %d after current tip %d", height, current_tip));
        }
        return active_chain[height];
    }

    // A height sent as a JSON string, such as "1000", also arrives here and is treated as a hash,
    // not as a number.
    const uint256 hash = ParseHashArg(param, "hash_or_height");
    const CBlockIndex* pindex = chainman.m_blockman.LookupBlockIndex(hash);
    if (!pindex) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
    return pindex;
}

// Returns quietly when the wanted status bit is set and otherwise throws the error that fits the
// reason. It reads status that changes under cs_main, and both callers here hold that lock.
void EnsureBlockDataAvailable(const node::BlockManager& blockman, const CBlockIndex& blockindex, bool check_for_undo)
{
    const uint32_t needed = check_for_undo ? BLOCK_HAVE_UNDO : BLOCK_HAVE_DATA;
    if (blockindex.nStatus & needed) return;
    // Tested before the general messages, so that a user can tell data deleted by pruning from
    // data that was never there.
    if (blockman.IsBlockDataPruned(blockindex)) {
        throw MakeRpcErrorObject(RPC_MISC_ERROR,
                                 tinyformat::format("%s not available (pruned data)", check_for_undo ? "Undo data" : "Block"));
    }
    if (check_for_undo) throw MakeRpcErrorObject(RPC_MISC_ERROR, "Undo data not available");
    throw MakeRpcErrorObject(RPC_MISC_ERROR, "Block not available (not fully downloaded)");
}

// Loads a block and returns it by value after checking it against its index entry. cs_main is held
// just for the status check and the copy of the position, so a slow disk read does not hold up
// validation.
CBlock ReadBlockForRpc(ChainstateManager& chainman, const CBlockIndex& blockindex)
{
    node::BlockManager& blockman = chainman.m_blockman;
    FlatFilePos pos;
    {
        LOCK(::cs_main);
        EnsureBlockDataAvailable(blockman, blockindex, /*check_for_undo=*/false);
        // Copied while the lock is held, since pruning changes these fields. The read below goes
        // by the index entry; this copy serves the damage report.
        pos = FlatFilePos{blockindex.nFile, blockindex.nDataPos};
    }
    // Without the lock: a prune in between shows up as a failed read, which ReadBlock reports
    // (as it does a block that does not match the entry).
    CBlock block;
    if (!blockman.ReadBlock(block, blockindex)) throw MakeRpcErrorObject(RPC_MISC_ERROR, "Block not found on disk");
    // The header matched; transactions that do not match it must not be counted or scanned as
    // the block's.
    if (const auto damage = FindStoredBlockDamage(blockman, block, blockindex, pos, chainman.GetConsensus())) {
        // A different code from the read failure above lets a client tell damaged contents from a
        // block that could not be read.
        throw MakeRpcErrorObject(RPC_DATABASE_ERROR, *damage);
    }
    return block;
}

// Returns nothing for an intact block and a message for a damaged one, leaving it to the caller to
// throw. The file path and position go to the log alone; the returned text carries just the block
// hash and the reason.
std::optional<std::string> FindStoredBlockDamage(const node::BlockManager& blockman, const CBlock& block,
                                                 const CBlockIndex& blockindex, const FlatFilePos& pos,
                                                 const Consensus::Params& consensus)
{
    // The checks a peer's block gets before it is stored; a stored block fails them only when
    // the disk (or something writing to it) changed it afterwards.
    BlockValidationState state;
    // The activation height itself counts as active. Blocks below it are checked with the flag
    // false, as the witness rules did not yet bind them.
    const bool witness_active = blockindex.nHeight >= consensus.DeploymentHeight(Consensus::BURIED_SEGWIT);
    if (CheckBlockCommitments(block, witness_active, state)) return std::nullopt;
    LogError("Block %s (height %d) read from %s at position %u is damaged: %s\n",
             blockindex.GetBlockHash().ToString(), blockindex.nHeight, fs::PathToString(blockman.BlockFilePath(pos)),
             pos.nPos, state.ToString());
    return tinyformat::format("Block %s stored on disk is damaged: %s", blockindex.GetBlockHash().ToString(),
                              state.ToString());
}

CBlockUndo ReadBlockUndoForRpc(node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    // Starts out empty, which is also the finished answer for the genesis block.
    CBlockUndo undo;
    // The genesis block spends nothing and never has undo data, on a pruned node too.
    if (blockindex.nHeight == 0) return undo;
    {
        // Covers the status check alone; the file is read after the lock is released, as in
        // ReadBlockForRpc.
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

const RPCArg SCAN_ACTION_ARG{"action", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
                             "The action to execute\n"
                             "\"start\" for starting a scan\n"
                             "\"abort\" for aborting the current scan (returns true when abort was successful)\n"
                             "\"status\" for progress report (in %) of the current scan"};

// Must stay above SCAN_OBJECTS_ARG, which copies it: objects at namespace scope in one source file
// are initialised in the order of their definitions. The name is empty because this describes an
// array element, which has no key.
const RPCArg SCAN_OBJECT_ARG{"", RPCArg::Type::OBJ, RPCArg::Presence::OMITTABLE, "An object with output descriptor and metadata",
                             {
                                 {"desc", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "An output descriptor"},
                                 {"range", RPCArg::Type::RANGE, RPCArg::Default{1000},
                                  "The range of HD chain indexes to explore (either end or [begin,end])"},
                             }};

const RPCArg SCAN_OBJECTS_ARG{"scanobjects", RPCArg::Type::ARR, RPCArg::Presence::OMITTABLE,
                              "Array of scan objects. Required for \"start\" action\n"
                              "Every scan object is either a string descriptor or an object:",
                              {
                                  {"descriptor", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "An output descriptor"},
                                  SCAN_OBJECT_ARG,
                              },
                              RPCArgDisplayOptions{.oneline_description = "[scanobjects,...]"}};

const RPCResult SCAN_RESULT_ABORT{"when action=='abort'", RPCResult::Type::BOOL, "success",
                                  "True if scan will be aborted (not necessarily before this RPC returns), or false if there is no scan to abort",
                                  {}};
// The status action has two result shapes, null when idle and an object when busy, so a client can
// test for null before reading progress.
const RPCResult SCAN_RESULT_STATUS_IDLE{"when action=='status' and no scan is in progress - possibly already completed",
                                        RPCResult::Type::JSON_NULL, "", "", {}};
const RPCResult SCAN_RESULT_STATUS_BUSY{"when action=='status' and a scan is currently in progress", RPCResult::Type::OBJ, "", "",
                                        {{RPCResult::Type::NUM, "progress", "Approximate percent complete"}}};

// A bare list of fields, so that it can be placed inside a command's own result object. Fields
// marked optional depend on the deployment's type or status, as their texts say; a change in when
// a field is sent needs the same change here.
const std::vector<RPCResult> DEPLOYMENT_RESULT_FIELDS{
    {RPCResult::Type::STR, "type", "one of \"buried\", \"bip9\", \"flagday\""},
    {RPCResult::Type::NUM, "height", /*optional=*/true,
     "height of the first block which enforces the rules (only for \"buried\" and \"flagday\" types, or \"bip9\" type with \"active\" "
     "status; for \"flagday\" this is the BLAKE2b hardfork height)"},
    {RPCResult::Type::NUM, "height_end", /*optional=*/true,
     "height of the last block which enforces the rules (only for \"bip9\" type with \"active\" status and temporary deployments)"},
    {RPCResult::Type::BOOL, "active",
     "true if the rules are enforced for the mempool and the next block (the mempool applies the RDTS rules regardless of this flag)"},
    {RPCResult::Type::OBJ, "bip9", /*optional=*/true, "status of bip9 softforks (only for \"bip9\" type)",
     {
         {RPCResult::Type::NUM, "bit", /*optional=*/true,
          "the bit (0-28) in the block version field used to signal this softfork (only for \"started\" and \"locked_in\" status)"},
         {RPCResult::Type::NUM_TIMESTAMP, "start_time", "the minimum median time past of a block at which the bit gains its meaning"},
         {RPCResult::Type::NUM_TIMESTAMP, "timeout",
          "the median time past of a block at which the deployment is considered failed if not yet locked in"},
         {RPCResult::Type::NUM, "min_activation_height", "minimum height of blocks for which the rules may be enforced"},
         {RPCResult::Type::NUM, "max_activation_height", /*optional=*/true,
          "height at which the deployment will unconditionally activate (absent for miner-vetoable deployments)"},
         {RPCResult::Type::STR, "status",
          "status of deployment at specified block (one of \"defined\", \"started\", \"locked_in\", \"active\", \"failed\", \"expired\")"},
         {RPCResult::Type::NUM, "since", "height of the first block to which the status applies"},
         {RPCResult::Type::STR, "status_next", "status of deployment at the next block"},
         {RPCResult::Type::OBJ, "statistics", /*optional=*/true,
          "numeric statistics about signalling for a softfork (only for \"started\" and \"locked_in\" status)",
          {
              {RPCResult::Type::NUM, "period", "the length in blocks of the signalling period"},
              {RPCResult::Type::NUM, "period_start", "height of the first block of this signalling period"},
              {RPCResult::Type::NUM, "threshold", /*optional=*/true,
               "the number of blocks with the version bit set required to activate the feature (only for \"started\" status)"},
              {RPCResult::Type::NUM, "elapsed", "the number of blocks elapsed since the beginning of the current period"},
              {RPCResult::Type::NUM, "count", "the number of blocks with the version bit set in the current period"},
              {RPCResult::Type::BOOL, "possible", /*optional=*/true,
               "returns false if there are not enough blocks left in this period to pass activation threshold (only for \"started\" status)"},
          }},
         {RPCResult::Type::STR, "signalling", /*optional=*/true, "indicates blocks that signalled with a # and blocks that did not with a -"},
     }},
};

// Also a bare list of fields. The snapshot hash is the one optional entry, since a chainstate that
// was not built from a snapshot has no base block to name.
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
