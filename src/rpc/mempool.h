#ifndef HALMIRET_RPC_MEMPOOL_H
#define HALMIRET_RPC_MEMPOOL_H

// The memory-pool RPC commands and the JSON builders they share with REST: the description of a
// pool entry and its documentation, the pool's contents (getrawmempool) and the pool's state
// with its optional fee-rate histogram (getmempoolinfo), and the small routines the submission
// commands share.
//
// The builders read the pool under its lock and, where they report priorities, the chain height
// under cs_main, taken first; they change nothing but the pool's lazily decayed minimum fee.
// Failures are JSON-RPC error objects thrown as UniValue.

#include <json/univalue.h>
#include <kernel/cs_main.h>
#include <rpc/util.h>
#include <txmempool.h>
#include <util/amount.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CTransaction;
class ChainstateManager;
struct MempoolAcceptResult;
struct PackageMempoolAcceptResult;
class uint256;

/** The fee-rate floors (zelts per virtual byte) of the default histogram, 45 groups from 1 up. */
extern const std::vector<int64_t> DEFAULT_FEE_HISTOGRAM_FLOORS;

/**
 * Sets the 17 keys of one pool entry on `info`. `current_height` is the height of the next block,
 * at which "currentpriority" is computed.
 * -1 "Transaction is not in mempool" when the entry's transaction is no longer in the pool.
 */
void MempoolEntryToJSON(const CTxMemPool& pool, UniValue& info, const CTxMemPoolEntry& entry, int32_t current_height)
    EXCLUSIVE_LOCKS_REQUIRED(pool.cs);

/** The documentation of the entry object, built afresh on each call. */
std::vector<RPCResult> MempoolEntryResultDoc();
/** The documentation of one orphan transaction, built afresh on each call. */
std::vector<RPCResult> OrphanResultDoc();

/** `first` followed by copies of the entries of `second`. */
std::vector<RPCResult> ConcatResultLists(std::vector<RPCResult> first, const std::vector<RPCResult>& second);

/**
 * The result of getrawmempool: the txids in pool order, with `include_sequence` wrapped in an
 * object with the pool's sequence number, or with `verbose` an object of entry descriptions
 * keyed by txid. -8 when both flags are set, before any lock is taken.
 */
UniValue MempoolToJSON(ChainstateManager& chainman, const CTxMemPool& pool, bool verbose, bool include_sequence);

/**
 * The result of getmempoolinfo for `pool`, with a histogram over `histogram_floors` when given.
 * The floors must be non-negative and strictly increasing; this does not check them. Everything
 * is read under one hold of the pool's lock.
 */
UniValue MempoolInfoToJSON(const CTxMemPool& pool, const std::optional<std::vector<int64_t>>& histogram_floors);

/** An output that can never be spent: one starting with OP_RETURN, longer than the largest
 *  script, or with an opcode that cannot be read or run. An empty script is spendable. */
bool IsProvablyUnspendable(const CScript& script);

/** -25 "Unspendable output exceeds maximum configured by user (maxburnamount)" for the first
 *  provably unspendable output of `tx` worth more than `max_burn_amount`. */
void CheckBurnAmount(const CTransaction& tx, CAmount max_burn_amount);

/** A package result whose package state is valid and whose only result is `result` under `wtxid`. */
PackageMempoolAcceptResult SingleResultPackage(const uint256& wtxid, const MempoolAcceptResult& result);

#endif // HALMIRET_RPC_MEMPOOL_H
