#ifndef HALMIRET_NODE_UTXO_SNAPSHOT_H
#define HALMIRET_NODE_UTXO_SNAPSHOT_H

// The directory of a chain state built from a UTXO snapshot ("chainstate_snapshot" in the data
// directory) and its file "base_blockhash": exactly the 32 bytes of the snapshot's base block id
// in its internal byte order, with no header, checksum or obfuscation. The file is written once
// when the snapshot is activated and read at every start to recognise the snapshot chain state.

#include <util/fs.h>
#include <util/uint256.h>

#include <optional>

namespace node {

//! The suffix that marks the chain-state directory of a snapshot.
static constexpr const char* SNAPSHOT_CHAINSTATE_SUFFIX{"_snapshot"};
static constexpr const char* SNAPSHOT_BLOCKHASH_FILENAME{"base_blockhash"};

/** The snapshot chain-state directory of `data_dir` when something of that name exists. */
std::optional<fs::path> FindSnapshotChainstateDir(const fs::path& data_dir);

/** Writes "base_blockhash" into `chainstate_dir` (the snapshot chain state's coins database
 *  directory). False, with an error line, when the file cannot be opened or closed. */
bool WriteSnapshotBaseBlockhash(const fs::path& chainstate_dir, const uint256& base_blockhash);

/** The base block id stored in `chainstate_dir`; none, with a warning, when the directory or
 *  the file is missing, cannot be opened or is shorter than 32 bytes. Trailing bytes only warn. */
std::optional<uint256> ReadSnapshotBaseBlockhash(fs::path chainstate_dir);

} // namespace node

#endif
