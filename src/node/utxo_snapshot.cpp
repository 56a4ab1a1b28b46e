/*
 * Manages the on-disk traces of a chain state loaded from a snapshot, and words the error for a
 * snapshot of another network. A load is bracketed by a record file, written before the directory
 * is filled and erased once the load has ended. RemoveUnfinishedSnapshotLoad takes a record found
 * at a start as the sign of a broken load and deletes the directory, while
 * ReadSnapshotBaseBlockhash recovers the block id from one that was kept. Nothing is held in
 * memory between calls, so the order in which changes reach the disk carries the meaning.
 */
#include <node/utxo_snapshot.h>

#include <util/chaintype.h>
#include <util/fs_helpers.h>
#include <util/logging.h>
#include <util/streams.h>
#include <util/tinyformat.h>
#include <util/translation.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace node {

void ThrowSnapshotNetworkMismatch(const MessageStartChars& theirs, const MessageStartChars& ours)
{
    const std::optional<ChainType> snapshot_chain = ChainTypeForMagic(theirs);
    if (!snapshot_chain) {
        throw std::ios_base::failure("This snapshot has been created for an unrecognized network. This could be a "
                                     "custom signet, a new testnet or possibly caused by data corruption.");
    }
    // A signet with a challenge of its own has a message start no built-in network shares.
    const std::optional<ChainType> own_chain = ChainTypeForMagic(ours);
    const std::string own_name = own_chain ? ChainTypeToString(*own_chain) : "custom";
    throw std::ios_base::failure("The network of the snapshot (" + ChainTypeToString(*snapshot_chain) +
                                 ") does not match the network of this node (" + own_name + ").");
}

std::optional<fs::path> FindSnapshotChainstateDir(const fs::path& data_dir)
{
    const fs::path path = data_dir / fs::PathFromString(std::string{"chainstate"} + SNAPSHOT_CHAINSTATE_SUFFIX);
    std::error_code ec;
    // Only a clear "not found" counts as absent. If the status cannot be read, for example for
    // lack of permission, the path is still returned, and so is a plain file of that name.
    if (fs::status(path, ec).type() == fs::file_type::not_found) return std::nullopt;
    return path;
}

bool WriteSnapshotBaseBlockhash(const fs::path& chainstate_dir, const uint256& base_blockhash)
{
    // The file tells a snapshot chain state from a validated one at the next start: it is synced,
    // with its own folder entry and that of the chain-state folder, before the snapshot is used.
    const fs::path path = chainstate_dir / SNAPSHOT_BLOCKHASH_FILENAME;
    // These are the 32 raw bytes in memory order, as the read below expects them, not the hex
    // text. The explicit length keeps zero bytes from cutting the contents short.
    const std::string_view contents{reinterpret_cast<const char*>(base_blockhash.data()), base_blockhash.size()};
    if (!WriteFileDurably(path, contents)) {
        LogError("[snapshot] failed to write base blockhash file %s: %s", fs::PathToString(path),
                 SystemErrorString(errno));
        return false;
    }
    // A bare relative name has no parent path, so there is no folder to sync by name.
    if (chainstate_dir.has_parent_path()) CommitDirectory(chainstate_dir.parent_path());
    return true;
}

std::optional<uint256> ReadSnapshotBaseBlockhash(fs::path chainstate_dir)
{
    // With an error code, exists does not throw; a failed check returns false and is handled as a
    // missing path.
    std::error_code ec;
    if (!fs::exists(chainstate_dir, ec)) {
        LogWarning("[snapshot] cannot read base blockhash: no chainstate dir exists at path %s", fs::PathToString(chainstate_dir));
        return std::nullopt;
    }
    const fs::path path = chainstate_dir / SNAPSHOT_BLOCKHASH_FILENAME;
    if (!fs::exists(path, ec)) {
        LogWarning("[snapshot] snapshot chainstate dir is malformed! no base blockhash file exists at path %s. "
                   "Try deleting %s and calling loadtxoutset again?",
                   fs::PathToString(path), fs::PathToString(chainstate_dir));
        return std::nullopt;
    }
    AutoFile file{fsbridge::fopen(path, "rb")};
    if (file.IsNull()) {
        LogWarning("[snapshot] failed to open base blockhash file for reading: %s", fs::PathToString(path));
        return std::nullopt;
    }
    uint256 base_blockhash;
    try {
        file >> base_blockhash;
    } catch (const std::ios_base::failure& e) {
        // A short file is damage to report, not a reason to stop the start-up with an exception.
        LogWarning("[snapshot] base blockhash file %s is too short: %s", fs::PathToString(path), e.what());
        return std::nullopt;
    }
    // After a full read the position is 32. A file of 40 bytes ends at 40 and draws the warning,
    // but its first 32 bytes are still returned.
    const int64_t position = file.tell();
    file.seek(0, SEEK_END);
    if (file.tell() > position) LogWarning("[snapshot] unexpected trailing data in %s", fs::PathToString(path));
    return base_blockhash;
}

util::Result<void> WriteSnapshotLoadRecord(const fs::path& data_dir)
{
    const fs::path path = data_dir / SNAPSHOT_LOAD_RECORD_FILENAME;
    // The file is empty because its existence is the whole message. It must be durable before the
    // directory starts to fill, or a crash could leave a partial directory with nothing to mark
    // it.
    if (!WriteFileDurably(path, "")) {
        return util::Error{
            Untranslated(tinyformat::format("cannot write %s: %s", fs::PathToString(path), SystemErrorString(errno)))};
    }
    return {};
}

bool EraseSnapshotLoadRecord(const fs::path& data_dir)
{
    const fs::path path = data_dir / SNAPSHOT_LOAD_RECORD_FILENAME;
    std::error_code ec;
    // Removing a file that is not there sets no error, so erasing a missing record succeeds.
    fs::remove(path, ec);
    if (ec) {
        LogWarning("[snapshot] failed to remove %s: %s", fs::PathToString(path), ec.message());
        return false;
    }
    // Until this sync a power loss could bring the record back, and the next start would then
    // delete a finished directory.
    CommitDirectory(data_dir);
    return true;
}

void RemoveUnfinishedSnapshotLoad(const fs::path& data_dir)
{
    std::error_code ec;
    if (!fs::exists(data_dir / SNAPSHOT_LOAD_RECORD_FILENAME, ec)) return;
    // The load may have stopped before its directory existed; then only the record is erased.
    if (const std::optional<fs::path> dir = FindSnapshotChainstateDir(data_dir)) {
        fs::remove_all(*dir, ec);
        if (ec) {
            LogWarning("[snapshot] could not remove %s, left by a snapshot load that did not finish: %s",
                       fs::PathToString(*dir), ec.message());
            // The record stays, because remove_all may have deleted just part of the directory;
            // the next start finds the record and tries again.
            return;
        }
        // The removal has to reach the disk before the record goes. In the other order a crash
        // could leave a partial directory without a record, which the next start would leave
        // alone.
        CommitDirectory(data_dir);
        LogInfo("[snapshot] removed %s, left by a snapshot load that did not finish\n", fs::PathToString(*dir));
    }
    (void)EraseSnapshotLoadRecord(data_dir);
}

} // namespace node
