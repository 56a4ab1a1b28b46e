#ifndef HALMIRET_NODE_UTXO_SNAPSHOT_H
#define HALMIRET_NODE_UTXO_SNAPSHOT_H

// UTXO snapshot files, and the directory of the chain state built from one.
//
// A snapshot file is written and read without obfuscation or checksum (the content is checked
// against the network's recorded hash instead). Layout, all integers little-endian:
//
//   header, 51 bytes (SnapshotMetadata):
//     magic          5   75 74 78 6f ff ("utxo", 0xff)
//     version        2   always 2
//     message start  4   the writing node's network
//     base block    32   uint256 in storage order
//     coin count     8   number of coin records that follow
//   coin groups, one per transaction, each:
//     txid          32   storage order
//     count         CompactSize, at least 1
//     count records, each: output index (CompactSize), then Coin::Serialize (VARINT code =
//       height * 2 + coinbase, VARINT compressed amount, compressed script)
//
// The file ends right after the last counted record. Readers take the groups as they come and
// never size anything from a count before the coins are there: the counts are outside input.
//
// The chain state of a snapshot lives in "chainstate_snapshot" in the data directory, with the
// file "base_blockhash": exactly the 32 bytes of the base block id in its internal byte order, no
// header, checksum or obfuscation. It is written once when the snapshot is activated and read at
// every start to recognise the snapshot chain state.

#include <coins/coin.h>
#include <kernel/chainparams.h>
#include <primitives/transaction.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/serialize.h>
#include <util/uint256.h>

#include <array>
#include <cstdint>
#include <ios>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace node {

//! The first five bytes of every snapshot file.
static constexpr std::array<uint8_t, 5> SNAPSHOT_MAGIC{'u', 't', 'x', 'o', 0xff};
//! The only format version; written always, accepted by default.
static constexpr uint16_t SNAPSHOT_FORMAT_VERSION{2};
//! The size of the header on disk.
static constexpr size_t SNAPSHOT_HEADER_SIZE{51};

/** The message a header with the wrong magic fails with. */
inline constexpr const char* SNAPSHOT_MAGIC_ERROR{
    "Invalid UTXO set snapshot magic bytes. Please check if this is indeed a snapshot file or if you are using an "
    "outdated snapshot format."};

/** Throws the stream failure of a header whose message start `theirs` is not this node's `ours`:
 *  the two networks named when the snapshot's is known ("custom" for a node whose own network is
 *  none of the built-in ones, a signet with its own challenge), else the unrecognized-network
 *  message. */
[[noreturn]] void ThrowSnapshotNetworkMismatch(const MessageStartChars& theirs, const MessageStartChars& ours);

/**
 * The header of a snapshot file. Built for reading from the node's own message start (known
 * versions {2}, hash and count zero until read), or for writing from the message start, the base
 * block and the coin count. Unserialize checks magic, version and network in that order and
 * throws a std::ios_base::failure naming the first that fails; a short file fails with the
 * stream's own end-of-file failure. The hash and count stay zero unless every check passed.
 */
class SnapshotMetadata
{
public:
    explicit SnapshotMetadata(const MessageStartChars& message_start) : m_message_start{message_start} {}
    SnapshotMetadata(const MessageStartChars& message_start, const uint256& base_block_hash, uint64_t coin_count)
        : m_message_start{message_start}, m_base_block_hash{base_block_hash}, m_coin_count{coin_count} {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(std::as_bytes(std::span{SNAPSHOT_MAGIC}));
        ::Serialize(s, SNAPSHOT_FORMAT_VERSION);
        s.write(std::as_bytes(std::span{m_message_start}));
        ::Serialize(s, m_base_block_hash);
        ::Serialize(s, m_coin_count);
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::array<uint8_t, SNAPSHOT_MAGIC.size()> magic;
        s.read(std::as_writable_bytes(std::span{magic}));
        if (magic != SNAPSHOT_MAGIC) throw std::ios_base::failure(SNAPSHOT_MAGIC_ERROR);

        uint16_t version;
        ::Unserialize(s, version);
        if (!m_known_versions.contains(version)) {
            throw std::ios_base::failure("Version of snapshot " + std::to_string(version) +
                                         " does not match any of the supported versions.");
        }

        MessageStartChars message_start;
        s.read(std::as_writable_bytes(std::span{message_start}));
        if (message_start != m_message_start) ThrowSnapshotNetworkMismatch(message_start, m_message_start);

        uint256 base_block_hash;
        uint64_t coin_count;
        ::Unserialize(s, base_block_hash);
        ::Unserialize(s, coin_count);
        m_base_block_hash = base_block_hash;
        m_coin_count = coin_count;
    }

    MessageStartChars m_message_start;
    uint256 m_base_block_hash;
    uint64_t m_coin_count{0};
    std::set<uint16_t> m_known_versions{SNAPSHOT_FORMAT_VERSION};
};

/** Writes one coin group: `txid`, the number of `coins`, then each (output index, coin) in the
 *  given order; adds one to `written` per coin. `coins` must not be empty; every coin must be
 *  unspent (Coin::Serialize asserts it). */
template <typename Stream>
void WriteCoinGroup(Stream& s, const Txid& txid, const std::vector<std::pair<uint32_t, Coin>>& coins,
                    uint64_t& written)
{
    ::Serialize(s, txid);
    WriteCompactSize(s, coins.size());
    for (const auto& [index, coin] : coins) {
        WriteCompactSize(s, index);
        ::Serialize(s, coin);
        ++written;
    }
}

//! The suffix that marks the chain-state directory of a snapshot.
static constexpr const char* SNAPSHOT_CHAINSTATE_SUFFIX{"_snapshot"};
static constexpr const char* SNAPSHOT_BLOCKHASH_FILENAME{"base_blockhash"};

//! Beside the snapshot chain-state directory while a load fills it: a directory found with it at
//! a start is what a load that never finished left.
static constexpr const char* SNAPSHOT_LOAD_RECORD_FILENAME{"chainstate_snapshot.loading"};

/** The snapshot chain-state directory of `data_dir` when something of that name exists. */
std::optional<fs::path> FindSnapshotChainstateDir(const fs::path& data_dir);

/** Writes "base_blockhash" into `chainstate_dir` (the snapshot chain state's coins database
 *  directory). False, with an error line, when the file cannot be opened or closed. */
[[nodiscard]] bool WriteSnapshotBaseBlockhash(const fs::path& chainstate_dir, const uint256& base_blockhash);

/** The base block id stored in `chainstate_dir`; none, with a warning, when the directory or
 *  the file is missing, cannot be opened or is shorter than 32 bytes. Trailing bytes only warn. */
std::optional<uint256> ReadSnapshotBaseBlockhash(fs::path chainstate_dir);

/** Records in `data_dir`, durably, that a load is about to fill its snapshot chain-state
 *  directory. The error names the record's file and the system's reason. */
[[nodiscard]] util::Result<void> WriteSnapshotLoadRecord(const fs::path& data_dir);

/** Erases the record durably once the load has ended: the directory is complete (its coins and
 *  "base_blockhash" synced) or was removed. False, with a warning, when it cannot be erased. */
[[nodiscard]] bool EraseSnapshotLoadRecord(const fs::path& data_dir);

/** For a start, before the chain states are opened: when a load's record is in `data_dir`, the
 *  load did not finish, and the snapshot chain-state directory it filled is removed (with a log
 *  line), then the record. A directory without a record is left alone. */
void RemoveUnfinishedSnapshotLoad(const fs::path& data_dir);

} // namespace node

#endif
