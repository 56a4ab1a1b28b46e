#ifndef HALMIRET_RPC_BLOCKCHAIN_SCAN_H
#define HALMIRET_RPC_BLOCKCHAIN_SCAN_H

// The searches for the outputs of a set of descriptors: over the whole unspent-output set
// (scantxoutset, with the shared walk FindScriptPubKey), over the block filters (getblockfilter,
// scanblocks) and over named blocks and the pool (getdescriptoractivity), and the script order
// CScriptLess that the ordered script sets of the node and wallet use.
//
// Each of the two long scans has one process-wide slot: a "start" holds it for its whole run,
// while "status" and "abort" only read whether it is held, so they never make a real "start"
// fail. Their progress and abort flags are atomics that any request thread reads or sets.

#include <coins/coin.h>
#include <primitives/transaction.h>
#include <rpc/util.h>
#include <script/script.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>

class CCoinsViewDBCursor;

/** Scripts ordered by length, then byte by byte (unsigned); equal scripts are equivalent. */
struct CScriptLess {
    bool operator()(const CScript& a, const CScript& b) const;
};

/**
 * Walks `cursor` to its end and adds every coin whose output script is in `needles` to
 * `out_results`; `count` is the number of coins read. `scan_progress` goes from 0 to 100 (written
 * every 256 coins from the transaction id's first two bytes, which the walk visits in ascending
 * order); every 8,192 coins `interruption_point` runs (it may throw to end the walk) and a set
 * `should_abort` stops it. False when the walk stopped early: an abort was seen or a coin could
 * not be read (the caller tells them apart by the abort flag). Takes no lock.
 */
bool FindScriptPubKey(std::atomic<int>& scan_progress, const std::atomic<bool>& should_abort, int64_t& count,
                      CCoinsViewDBCursor& cursor, const std::set<CScript, CScriptLess>& needles,
                      std::map<COutPoint, Coin>& out_results, const std::function<void()>& interruption_point);

RPCHelpMan scantxoutset();
RPCHelpMan getblockfilter();
RPCHelpMan scanblocks();
RPCHelpMan getdescriptoractivity();

#endif // HALMIRET_RPC_BLOCKCHAIN_SCAN_H
