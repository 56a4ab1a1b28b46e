#ifndef HALMIRET_RPC_MEMPOOL_EXTRA_H
#define HALMIRET_RPC_MEMPOOL_EXTRA_H

// The JSON builders of the pool listing by sequence and of the orphan listing, shared with REST and
// the tests. MempoolTransactionsToJSON takes the pool lock for the whole walk; the orphan builders
// work on copies and take no lock. Failures are JSON-RPC error objects thrown as UniValue.

#include <json/univalue.h>
#include <txorphanage.h>

#include <cstdint>
#include <vector>

class CTxMemPool;

/** {"mempool_sequence", "txs"}: every entry whose sequence is at least `start_sequence`, as
 *  {"entry_sequence", "txid"} or, with `verbose`, the sequence and the decoded transaction. */
UniValue MempoolTransactionsToJSON(const CTxMemPool& pool, bool verbose, uint64_t start_sequence);

/** The description of one orphan: ids, sizes, entry and expiry times and announcing peers. */
UniValue OrphanInfoToJSON(const TxOrphanage::OrphanInfo& orphan);

/** The orphans as txids (0), descriptions (1) or descriptions with hex (2); -8 for any other verbosity. */
UniValue OrphansToJSON(const std::vector<TxOrphanage::OrphanInfo>& orphans, int verbosity);

#endif // HALMIRET_RPC_MEMPOOL_EXTRA_H
