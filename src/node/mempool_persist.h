#ifndef HALMIRET_NODE_MEMPOOL_PERSIST_H
#define HALMIRET_NODE_MEMPOOL_PERSIST_H

// The two files through which the memory pool survives a restart.
//
// "mempool.dat", version 2 (version 1 is the same without the key and with nothing obfuscated):
//   version (u64 = 2) | CompactSize 8 | key (8 bytes) | count N (u64) | N records | deltas | unbroadcast
//   record:      transaction (witness form) | entry time (i64 seconds) | fee delta (i64 units)
//   deltas:      CompactSize M | M x (txid (32) | fee delta (i64)), ids not written as records
//   unbroadcast: CompactSize K | K x txid (32)
//   Every byte from offset 17 on is XORed with key byte (offset mod 8).
// "mempool-tivol.dat" (never obfuscated; absent when there is no priority delta):
//   version (u64 = 0) | CompactSize P | P x (txid (32) | priority delta as IEEE 754 bits (u64))
// Maps and sets come in ascending order of the 32 id bytes.
//
// Saving copies under the pool's lock and writes without it, each file through "<name>.new" and
// a rename, the second file first, then the directory is synced. Loading re-submits every record
// through the acceptance step the caller passes, so the pool is rebuilt under the rules of the
// moment; a hostile or truncated file ends the load with false and a log line, never a crash.

#include <primitives/transaction.h>
#include <util/amount.h>
#include <util/fs.h>
#include <util/result.h>

#include <cstdint>
#include <functional>

class ArgsManager;
class CTxMemPool;

namespace node {

struct ImportMempoolOptions {
    fsbridge::FopenFn fopen_function{fsbridge::OpenFile};
    bool use_current_time{false};
    bool apply_fee_delta_priority{true};
    bool apply_unbroadcast_set{true};
    bool load_tivol_data{true};
};

/** Submits tx to the pool with accept_time as its entry time (under the main lock); true when it
 *  was accepted. */
using MempoolAcceptFn = std::function<bool(const CTransactionRef& tx, int64_t accept_time)>;
/** True once shutdown was requested: a load stops after the current record. */
using InterruptFn = std::function<bool()>;

/** The priority file's name, next to "mempool.dat". */
inline constexpr const char* MEMPOOL_TIVOL_FILENAME{"mempool-tivol.dat"};

/** Whether to save the pool at shutdown and load it at start-up (-persistmempool, default on). */
bool MempoolPersistenceEnabled(const ArgsManager& args);
/** "mempool.dat" in the network's data directory. */
fs::path MempoolFilePath(const ArgsManager& args);

/** Saves the pool to dump_path and "mempool-tivol.dat" beside it; success when both files are in
 *  place. skip_file_commit leaves out only the flush of the main file. A failure is logged and
 *  returned with its cause; it leaves the files of the last good dump and no temporary file. */
[[nodiscard]] util::Result<void> DumpMempool(const CTxMemPool& pool, const fs::path& dump_path,
                                             fsbridge::FopenFn mockable_fopen_function = fsbridge::OpenFile,
                                             bool skip_file_commit = false);

/** Removes the temporary files that a dump to dump_path stopped midway (a kill, a power cut) left,
 *  each with a log line. Only while no dump runs. */
void RemoveUnfinishedDump(const fs::path& dump_path);

/** Loads load_path into the pool through accept_fn; true when the whole file was read. An empty
 *  path loads nothing. What was applied before a failure stays. */
[[nodiscard]] bool LoadMempool(CTxMemPool& pool, const fs::path& load_path, const MempoolAcceptFn& accept_fn,
                               const InterruptFn& interrupted, ImportMempoolOptions&& opts);

/** Applies the priority deltas of path; true when the whole file was read. Deltas that are not
 *  finite numbers are skipped with a log line. */
[[nodiscard]] bool LoadMempoolTivol(CTxMemPool& pool, const fs::path& path, fsbridge::FopenFn fopen_function);

} // namespace node

#endif
