#ifndef HALMIRET_ADDRDB_H
#define HALMIRET_ADDRDB_H

// The node's address files and its ban list file.
//
// "peers.dat" (the address book) and "anchors.dat" (the block-relay-only peers of the last clean
// shutdown) share one framing:
//
//   message start   4 bytes   the selected network's message-start bytes
//   body            ...       the address book (addrman.h) or CompactSize n + n disk CAddress
//   checksum        32 bytes  double SHA-256 of message start and body; nothing after it is read
//
// A framed file is written to "<prefix>.<4 hex digits>" beside the final file, created
// exclusively (a name already taken is retried with a new one, so two overlapping dumps never
// truncate each other), synced, closed and renamed over the final file. Until the rename
// succeeds the old file stays as it was; every failure is logged and removes the temporary file.
//
// The ban list "banlist.json" is a JSON object {"_warning_": ..., "banned_nets": [...]}, written
// through "banlist.json.tmp" and a durable replacement (synced file, rename, synced directory).
// "banlist.dat", an old format, is only reported, never read or written.
//
// Nothing here takes a lock of its own; callers serialise writes of one file (the ban manager
// holds a process-wide dump mutex, the address book's body is written under its own mutex).

#include <banentry.h>
#include <protocol.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/serialize.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

class AddrMan;
class ArgsManager;
class DataStream;
class NetGroupManager;

// ---- Disk form of a peer address
//
// The version word and the message form after it are CAddress's own (protocol.h, Format::Disk);
// these helpers give any stream the parameters that form needs.

namespace addrdb_detail {
/** Carries address parameters to the address serializers on top of any stream, hashing ones
 *  included: skipping (for an unknown network) is done by reading, which every stream offers. */
template <typename Stream>
class AddressParamsStream
{
    Stream& m_stream;
    const CAddress::SerParams m_params;

public:
    AddressParamsStream(Stream& stream, const CAddress::SerParams& params) : m_stream{stream}, m_params{params} {}
    void read(std::span<std::byte> dst) { m_stream.read(dst); }
    void write(std::span<const std::byte> src) { m_stream.write(src); }
    void ignore(size_t n)
    {
        std::byte buf[256];
        while (n > 0) {
            const size_t step = std::min(n, sizeof(buf));
            m_stream.read(std::span{buf, step});
            n -= step;
        }
    }
    const CAddress::SerParams& GetParams() const { return m_params; }
};
} // namespace addrdb_detail

/** Writes `addr` in the disk form with encoding `enc`. */
template <typename Stream>
void SerializeDiskAddress(Stream& s, const CAddress& addr, NetAddrEncoding enc)
{
    addrdb_detail::AddressParamsStream<Stream> ps{s, CAddress::SerParams{{enc}, CAddress::Format::Disk}};
    addr.Serialize(ps);
}

/** Reads a disk-form address; `allowed` is the newest encoding the stream may hold. Throws
 *  std::ios_base::failure "Unsupported CAddress disk format version" for any other word. */
template <typename Stream>
void UnserializeDiskAddress(Stream& s, CAddress& addr, NetAddrEncoding allowed)
{
    addrdb_detail::AddressParamsStream<Stream> ps{s, CAddress::SerParams{{allowed}, CAddress::Format::Disk}};
    addr.Unserialize(ps);
}

/** A source address (no port) in the given encoding. */
template <typename Stream>
void SerializeNetAddr(Stream& s, const CNetAddr& addr, NetAddrEncoding enc)
{
    addrdb_detail::AddressParamsStream<Stream> ps{s, CAddress::SerParams{{enc}, CAddress::Format::Disk}};
    addr.Serialize(ps);
}
template <typename Stream>
void UnserializeNetAddr(Stream& s, CNetAddr& addr, NetAddrEncoding enc)
{
    addrdb_detail::AddressParamsStream<Stream> ps{s, CAddress::SerParams{{enc}, CAddress::Format::Disk}};
    addr.Unserialize(ps);
}

/** The ban list file. */
class CBanDB
{
public:
    /** `ban_list_path` without extension: ".dat" and ".json" are appended. */
    explicit CBanDB(fs::path ban_list_path);

    /** Replaces the file durably with `banSet`. On failure the old file is kept, and the error,
     *  naming the ban list and the system's reason, is logged and returned. */
    [[nodiscard]] util::Result<void> Write(const banmap_t& banSet);

    /** Fills `banSet` from the file. False when the file is missing, unreadable, not a JSON object
     *  or has no "banned_nets" array. Single entries with a bad version, address or member are
     *  skipped with a log line; the others are kept. */
    [[nodiscard]] bool Read(banmap_t& banSet);

private:
    const fs::path m_banlist_dat;
    const fs::path m_banlist_json;
};

/** Writes the address book to "peers.dat" of the network data directory. Failures are logged. */
[[nodiscard]] bool WritePeersFile(const ArgsManager& args, const AddrMan& addr);

/** Reads `ssPeers` (message start followed by an address-book body, no checksum) into the
 *  freshly made `addr`. Throws on bad data, as reading the file does. */
void ReadAddrmanFromStream(AddrMan& addr, DataStream& ssPeers);

/** Builds the node's address book from "peers.dat": a missing file gives an empty book and a new
 *  file; a file too new for this reader is moved to "peers.dat.bak" and replaced by a new file;
 *  a corrupt file is an error for start-up to report (the file stays untouched). */
util::Result<std::unique_ptr<AddrMan>> LoadAddrman(const NetGroupManager& netgroupman, const ArgsManager& args);

/** Writes "anchors.dat" at `anchors_db_path`; failures are logged. */
void DumpAnchors(const fs::path& anchors_db_path, const std::vector<CAddress>& anchors);

/** The anchors stored at `anchors_db_path`, or none when the file is missing or bad in any way.
 *  The file is deleted in every case, so a crash after start-up leaves no stale anchors. */
std::vector<CAddress> ReadAnchors(const fs::path& anchors_db_path);

#endif // HALMIRET_ADDRDB_H
