#ifndef HALMIRET_RPC_BLOCKCHAIN_H
#define HALMIRET_RPC_BLOCKCHAIN_H

// The blockchain RPC commands and what they share: the registration of the chain commands into
// the command table, the routines several handlers call (difficulty, prune height, resolving a
// hash-or-height argument, block and undo reads guarded by an availability check, the wire hex
// of a header nonce, a path argument), the shared result descriptions, and the JSON forms of a
// header and of a block, which REST serves too and clients parse.
//
// Failure: every routine that can fail throws a JSON-RPC error object (MakeRpcErrorObject) with a
// fixed code and text; internal checks raise NonFatalCheckError. None changes node state.
//
// Locking: the routines that take block-index entries expect the caller to hold cs_main where
// stated; the readers and ParseHashOrHeight take it themselves for as long as they read the
// index, and read the disk without it. Entries stay valid after the lock is released because
// the block manager never frees them while the node runs.

#include <core_io.h>
#include <json/univalue.h>
#include <kernel/coinstats.h>
#include <kernel/cs_main.h>
#include <rpc/util.h>
#include <util/fs.h>
#include <util/uint256.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class CBlock;
class CBlockIndex;
class CBlockUndo;
class CChain;
class CCoinsView;
class CRPCCommandTable;
class ChainstateManager;
struct FlatFilePos;
namespace Consensus {
struct Params;
}
namespace node {
class BlockManager;
}

/** Appends the chain commands to `table`, in their fixed order. Call before the server starts. */
void RegisterBlockchainRpcCommands(CRPCCommandTable& table);

/** The difficulty of the entry's compact target: 65535 / mantissa x 256^(29 - exponent), where
 *  the mantissa is all 24 low bits (the compact sign bit counts as a value bit); 0.0 for a zero
 *  mantissa. */
double GetDifficulty(const CBlockIndex& blockindex);

/** The entry a height (of the active chain) or a block hash (anywhere in the block index) names;
 *  never null: -8 for a height out of range or a malformed hash, -5 for an unknown hash, -1
 *  "JSON integer out of range" for a number that is no 32-bit integer. Takes cs_main. */
const CBlockIndex* ParseHashOrHeight(const UniValue& param, ChainstateManager& chainman);

/** Returns when the entry's block data (or with `check_for_undo` its undo data) is stored, else
 *  throws -1 naming why it is not. */
void EnsureBlockDataAvailable(const node::BlockManager& blockman, const CBlockIndex& blockindex, bool check_for_undo)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/**
 * Why a block read from disk for `blockindex` at `pos` does not hold what its header commits to
 * (the transaction count and merkle root, the witness commitment once segwit is active at its
 * height), or none. A damaged block is logged as an error with the file and position it came
 * from, so that it can be found and replaced; the answer names the damage for the caller's error.
 * Without a lock.
 */
std::optional<std::string> FindStoredBlockDamage(const node::BlockManager& blockman, const CBlock& block,
                                                 const CBlockIndex& blockindex, const FlatFilePos& pos,
                                                 const Consensus::Params& consensus);

/** The stored block of the entry; -1 when it is not available or cannot be read, -20 naming the
 *  damage when it does not hold what its header commits to (see FindStoredBlockDamage). */
CBlock ReadBlockForRpc(ChainstateManager& chainman, const CBlockIndex& blockindex);
/** The stored undo data of the entry (empty for the genesis block); -1 when it is not available
 *  or cannot be read. */
CBlockUndo ReadBlockUndoForRpc(node::BlockManager& blockman, const CBlockIndex& blockindex);

/** The hash type named "hash_serialized_3", "muhash" or "none" (exactly); -8 "'<text>' is not a
 *  valid hash_type" otherwise. */
kernel::CoinStatsHashType ParseCoinStatsHashType(const std::string& hash_type_input);

/**
 * The statistics of the coin set: with "muhash" or "none", the index requested and the coin
 * statistics index running, the index's record of `pindex` (none: of the view's best block);
 * otherwise a walk of `view`, which always describes the view's best block (`pindex`, when given,
 * must be it: a non-fatal check). None when the index holds no record or a coin cannot be read.
 * Takes cs_main only to look the best block up; the walk and the index read run without it.
 */
std::optional<kernel::CCoinsStats> GetUTXOStats(CCoinsView* view, node::BlockManager& blockman, kernel::CoinStatsHashType hash_type,
                                                const std::function<void()>& interruption_point, const CBlockIndex* pindex,
                                                bool index_requested);

/** The 8 hex digits of a 32-bit header field in wire order (least significant byte first). */
std::string FormatBitsHex(uint32_t value);

/** The path named by an argument, taken verbatim as UTF-8. */
fs::path PathFromArgString(const std::string& text);

// Argument and result descriptions shared by several chain commands; built before main, read-only
// afterwards, copied into each command's description.

/** "action" of the two scans: "start", "abort" or "status". */
extern const RPCArg SCAN_ACTION_ARG;
/** A scan object given as {"desc", "range"}. */
extern const RPCArg SCAN_OBJECT_ARG;
/** "scanobjects": descriptors as strings or scan objects. */
extern const RPCArg SCAN_OBJECTS_ARG;
extern const RPCResult SCAN_RESULT_ABORT;
extern const RPCResult SCAN_RESULT_STATUS_IDLE;
extern const RPCResult SCAN_RESULT_STATUS_BUSY;
/** The description of one deployment in getdeploymentinfo. */
extern const std::vector<RPCResult> DEPLOYMENT_RESULT_FIELDS;
/** The description of one chain state's summary in getchainstates. */
extern const std::vector<RPCResult> CHAINSTATE_RESULT_FIELDS;

/**
 * The JSON object of a block-index entry: identity, place in the chain as seen from `tip` (which
 * the caller captured under cs_main), the header fields with the version-2 ones, target,
 * difficulty and chain work. Takes no lock; reads only the two entries and their ancestors.
 */
UniValue BlockHeaderToJson(const CBlockIndex& tip, const CBlockIndex& blockindex, const uint256 pow_limit);

/**
 * BlockHeaderToJson of the entry, then the block's stripped size, size and weight, and its
 * transactions: ids (SHOW_TXID), or decoded (with fees, and at SHOW_DETAILS_AND_PREVOUT the spent
 * outputs, when the block's undo data is stored). Called without cs_main; takes it for short
 * status reads. Throws -32603 when undo data should be there but cannot be read or does not fit
 * the block.
 */
UniValue BlockToJson(node::BlockManager& blockman, const CBlock& block, const CBlockIndex& tip, const CBlockIndex& blockindex,
                     TxVerbosity verbosity, const uint256 pow_limit);

#endif // HALMIRET_RPC_BLOCKCHAIN_H
