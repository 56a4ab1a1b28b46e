#ifndef HALMIRET_NODE_BLOCKTREEDB_H
#define HALMIRET_NODE_BLOCKTREEDB_H

// kernel::BlockTreeDB: the LevelDB database ("blocks/index") that makes the block index survive
// restarts. Keys (tag byte, then the fields shown; values obfuscated by the wrapper):
//   'b' | block id (32)          -> block-index record (below)
//   'f' | file number (int32 LE) -> block-file record: VARINTs nBlockCount, nDataBytes,
//                                   nUndoBytes, nFirstHeight, nLastHeight, nFirstTime, nLastTime
//   'l'                          -> the highest block file number in use (int32 LE)
//   'R'                          -> '1' while a reindex is in progress
//   'F' | name (string)          -> '1' or '0', a named flag ("prunedblockfiles")
//   'L' | lock name (string)     -> prune lock: desc (string), VARINT height_first, height_last
//   'T' | path (string)          -> '1' while a temporary file at the path may exist that no
//                                   finished operation will remove (a UTXO-set dump's)
//
// Block-index record: VARINT client version (written 259900, ignored on read), VARINT nHeight,
// VARINT nStatus, VARINT nTx, VARINT nFile (with data or undo), VARINT data position (with data),
// VARINT undo position (with undo), u64 weight limit, u32 full blocks, u32 empty blocks, 32-byte
// little-endian work scale, then the block header in its byte form (80 or 166 bytes; its height
// field is written as nHeight and ignored on read).
//
// Failures: LevelDB failures and values that do not decode throw dbwrapper_error out of the
// typed reads (see CDBWrapper); the load loops log and answer false for records they cannot
// parse. All of this runs under the caller's cs_main.

#include <dbwrapper.h>
#include <kernel/blockfileinfo.h>
#include <kernel/cs_main.h>
#include <util/uint256.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class CBlockIndex;
namespace Consensus {
struct Params;
}
namespace node {
struct PruneLockInfo;
}
namespace util {
class SignalInterrupt;
}

namespace kernel {

//! The client version written into every block-index record.
static constexpr int32_t BLOCK_TREE_CLIENT_VERSION{259900};

class BlockTreeDB : public CDBWrapper
{
public:
    /** Opens the database as CDBWrapper does, with every write synchronous (few are not anyway):
     *  its logs then tell damage from what a power cut leaves. */
    explicit BlockTreeDB(const DBParams& params);

    void SetReindexFlag(bool reindexing);
    void HasReindexFlag(bool& reindexing) const;
    void StoreFlag(const std::string& name, bool value);
    /** False when the flag is missing; the out value is then untouched. */
    bool LoadFlag(const std::string& name, bool& value) const;
    bool LoadLastFileNumber(int& file_number) const;
    /** False when the record is missing. */
    bool LoadFileInfo(int file_number, CBlockFileInfo& info) const;
    /** Every block-file record of a non-negative file number into `files`, by number: as many as
     *  the database holds, whatever number the last-file record names. False on interruption or a
     *  record that does not decode. */
    [[nodiscard]] bool LoadFileInfos(std::map<int, CBlockFileInfo>& files,
                                     const util::SignalInterrupt& interrupt) const;
    /** A temporary lock writes nothing and counts as stored. */
    [[nodiscard]] bool WritePruneLock(const std::string& name, const node::PruneLockInfo& lock);
    [[nodiscard]] bool ErasePruneLock(const std::string& name);

    /** One synchronous batch: the file records, the last file number, the entries (each with
     *  its status in `stored_status` where it has one there, else its own) and every
     *  non-temporary prune lock; with `end_reindex` also the erasure of the reindex flag, which
     *  so goes only together with the index it vouches for. True, or an exception from the write. */
    [[nodiscard]] bool WriteIndexBatch(const std::vector<std::pair<int, const CBlockFileInfo*>>& file_info,
                                       int last_file, const std::vector<const CBlockIndex*>& entries,
                                       const std::unordered_map<const CBlockIndex*, uint32_t>& stored_status,
                                       const std::unordered_map<std::string, node::PruneLockInfo>& prune_locks,
                                       bool end_reindex = false) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Records, synchronously, that a temporary file may soon exist at `path`; write it before
     *  the file is created, so that a crash cannot leave a file no record names. */
    void RecordTemporaryFile(const std::string& path);
    /** Erases the record of `path`, once the file is gone or renamed. */
    void ForgetTemporaryFile(const std::string& path);
    /** Every recorded temporary path. */
    std::vector<std::string> TemporaryFiles() const;

    /** Rebuilds every stored entry through `insert_block_index` (block id -> entry, creating it
     *  empty), linking parents and re-checking each header's proof of work (except the genesis
     *  block's). False on interruption, an unparsable record or a failed check. */
    [[nodiscard]] bool LoadBlockIndexGuts(const Consensus::Params& consensus_params,
                                          const std::function<CBlockIndex*(const uint256&)>& insert_block_index,
                                          const util::SignalInterrupt& interrupt) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Loads every stored prune lock into `prune_locks` (not temporary). False on interruption
     *  or an unparsable record. */
    [[nodiscard]] bool LoadPruneLocks(std::unordered_map<std::string, node::PruneLockInfo>& prune_locks,
                                      const util::SignalInterrupt& interrupt);
};

} // namespace kernel

#endif
