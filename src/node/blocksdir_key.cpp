// The blocks directory's XOR key: made for a fresh directory, read from "xor.dat" otherwise, and
// checked against the record headers of the lowest block file before any block is read with it.

#include <node/blocksdir_key.h>

#include <kernel/chainparams.h>
#include <primitives/block.h>
#include <util/endian.h>
#include <util/fs_helpers.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/result.h>
#include <util/streams.h>
#include <util/tinyformat.h>
#include <util/translation.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace node {

namespace {
// A directory holding only dot-files (its lock file) has never held block files, so it may get a
// random key without making older unkeyed files unreadable. The key's own temporary file, left by
// a crash before the key was in place, is no block file either.
bool IsFreshBlocksDir(const fs::path& dir)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = fs::PathToString(entry.path().filename());
        if (name == std::string{XOR_KEY_FILENAME} + ".tmp") continue;
        if (!entry.is_regular_file() || name.empty() || name[0] != '.') return false;
    }
    return true;
}


// The genesis record as the first block file holds it unkeyed: the record header, then the block.
std::vector<std::byte> GenesisRecord(const CChainParams& params)
{
    DataStream genesis;
    ParamsStream with_witness{genesis, TX_WITH_WITNESS};
    with_witness << params.GenesisBlock();
    std::vector<std::byte> plain(STORAGE_HEADER_BYTES + genesis.size());
    std::memcpy(plain.data(), params.MessageStart().data(), params.MessageStart().size());
    WriteLE64(reinterpret_cast<unsigned char*>(plain.data()) + params.MessageStart().size(), genesis.size());
    std::ranges::copy(genesis, plain.begin() + STORAGE_HEADER_BYTES);
    return plain;
}

// A record header at `offset` of a block file, read under a key.
struct RecordHeader {
    //! Zeros on disk: room allocated and never written, or a zeroed sector.
    bool zeros{false};
    bool magic_reads{false};
    uint64_t length{0};
};

// Judges a key by the record headers it decodes, never by whether a record's body decodes: a body
// may be damaged under the right key, and is then the start's to drop as it drops any other.
class RecordHeaders
{
public:
    RecordHeaders(const fs::path& file, const CChainParams& params, const XorKeyBytes& key)
        : m_file{fsbridge::fopen(file, "rb")}, m_params{params}, m_key{key}
    {
        std::error_code ec;
        const uintmax_t size = fs::file_size(file, ec);
        if (!ec) m_size = size;
    }


    //! None past the file's end or when it cannot be read.
    std::optional<RecordHeader> At(uint64_t offset)
    {
        if (m_file.IsNull() || offset > m_size || m_size - offset < STORAGE_HEADER_BYTES) return std::nullopt;
        std::array<std::byte, STORAGE_HEADER_BYTES> header;
        try {
            m_file.seek(static_cast<int64_t>(offset), SEEK_SET);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (m_file.detail_fread(header) != header.size()) return std::nullopt;
        RecordHeader read;
        read.zeros = std::ranges::all_of(header, [](std::byte b) { return b == std::byte{0}; });
        Obfuscation{m_key}(header, offset);
        const auto& magic = m_params.MessageStart();
        read.magic_reads = std::memcmp(header.data(), magic.data(), magic.size()) == 0;
        read.length = ReadLE64(reinterpret_cast<const unsigned char*>(header.data()) + magic.size());
        return read;
    }

    //! Whether the record at `offset` shows the message start and a length that ends at the
    //! file's end or leads to a record that shows it too. Its length falls on the key bytes its
    //! message start does not, and a wrong one leads nowhere, unless into room allocated and
    //! never written, whose zeros take any length that ends there: such room counts only when
    //! `into_unwritten` (the key was checked on a record before this one).
    bool RecordLeadsOn(uint64_t offset, bool into_unwritten = false)
    {
        const std::optional<RecordHeader> record = At(offset);
        if (!record || record->zeros || !record->magic_reads) return false;
        const uint64_t room = m_size - offset - STORAGE_HEADER_BYTES;
        if (record->length > room) return false;
        const uint64_t next_offset = offset + STORAGE_HEADER_BYTES + record->length;
        if (next_offset == m_size) return true;
        const std::optional<RecordHeader> next = At(next_offset);
        return next && (next->zeros ? into_unwritten : next->magic_reads);
    }

    //! Whether the record at `offset`, its message start read, holds one whole block: then every
    //! byte of the key has read it. A body that does not read says nothing of the key.
    bool BodyReads(uint64_t offset)
    {
        const std::optional<RecordHeader> record = At(offset);
        if (!record || m_size - offset - STORAGE_HEADER_BYTES < record->length) return false;
        std::vector<std::byte> body(record->length);
        if (m_file.detail_fread(body) != body.size()) return false;
        Obfuscation{m_key}(body, offset + STORAGE_HEADER_BYTES);
        try {
            SpanReader reader{body};
            ParamsStream with_witness{reader, TX_WITH_WITNESS};
            CBlock block;
            with_witness >> block;
            return reader.empty();
        } catch (const std::exception&) {
            return false;
        }
    }

private:
    AutoFile m_file;
    const CChainParams& m_params;
    XorKeyBytes m_key;
    uint64_t m_size{0};
};

// The most bytes of the genesis record that damage under the right key may change and still let
// the comparison judge the key.
constexpr size_t MAX_DAMAGED_GENESIS_BYTES{16};
// A wrong byte of the key changes every byte it decodes that the disk holds, by one and the same
// value: it agrees with the genesis record only where damage happens to make it agree. So the key
// is taken for right by at most MAX_DAMAGED_GENESIS_BYTES changed bytes only when each of its
// bytes decodes at least MIN_BYTES_TO_ACCEPT agreeing bytes, more than it decodes changed ones. Not
// more than the damage allowed: a zero byte of the key leaves the record's many zero bytes zero on
// the disk, where they say nothing, and the few others must do. And the key is taken for wrong by
// a value most of one key byte's bytes differ by only when that key byte decodes more than twice
// MAX_DAMAGED_GENESIS_BYTES: damage alone cannot make most of them.
constexpr size_t MIN_BYTES_TO_ACCEPT{4};
constexpr size_t MIN_BYTES_TO_REFUSE{2 * MAX_DAMAGED_GENESIS_BYTES + 1};

// Whether `key` reads the genesis record by its bytes, which the node knows: the first record of
// the first block file decoded with it equals the known record except for a few damaged bytes
// (true), or, in the bytes one byte of the key decodes, differs from it by one and the same
// value in most of them, as a wrong byte of the key makes every one of them differ (false). Only
// bytes that are not zero on the disk count: zeros are room the record's write never reached (a
// file's space is allocated ahead as zeros), which any key decodes to its own bytes, and which
// over the record's zero fields would look like a wrong key. None when the file is shorter than
// the record, when too few bytes count to judge the key (a record zero from early on), or when
// its first record is another block or damaged beyond that: the record headers tell then. This
// judges a file that holds only the genesis record, which has no second record header to tell by.
std::optional<bool> KeyMatchesGenesisBytes(const fs::path& first_file, const CChainParams& params,
                                           const XorKeyBytes& key)
{
    const std::vector<std::byte> plain = GenesisRecord(params);
    AutoFile file{fsbridge::fopen(first_file, "rb")};
    std::vector<std::byte> stored(plain.size());
    if (file.IsNull() || file.detail_fread(stored) != stored.size()) return std::nullopt;
    constexpr size_t KEY_BYTES{std::tuple_size_v<XorKeyBytes>};
    // For each byte of the key, the bytes it decodes, and how often each difference appears in them.
    std::array<size_t, KEY_BYTES> judged{};
    std::array<size_t, KEY_BYTES> agreeing{};
    std::array<std::array<size_t, 256>, KEY_BYTES> differences{};
    size_t total{0};
    for (size_t i = 0; i < plain.size(); ++i) {
        if (stored[i] == std::byte{0}) continue;
        ++judged[i % KEY_BYTES];
        const auto difference = std::to_integer<uint8_t>(stored[i] ^ key[i % KEY_BYTES] ^ plain[i]);
        if (difference == 0) {
            ++agreeing[i % KEY_BYTES];
            continue;
        }
        ++differences[i % KEY_BYTES][difference];
        ++total;
    }
    bool all_agree{total <= MAX_DAMAGED_GENESIS_BYTES};
    for (size_t k = 0; k < KEY_BYTES; ++k) {
        all_agree = all_agree && agreeing[k] >= MIN_BYTES_TO_ACCEPT && agreeing[k] > judged[k] - agreeing[k];
    }
    if (all_agree) return true;
    for (size_t k = 0; k < KEY_BYTES; ++k) {
        if (judged[k] < MIN_BYTES_TO_REFUSE) continue;
        if (std::ranges::any_of(differences[k], [&](size_t count) { return count > judged[k] / 2; })) return false;
    }
    return std::nullopt;
}

// Whether `key` reads the first record of the first block file, the genesis record: its message
// start and the genesis record's length (the eight bytes of the key all fall on the header, so a
// wrong byte anywhere in it spoils one or the other); or its message start and a length that leads
// on to the next record, as for any file's first record; or one of the two and the record that
// follows at the genesis record's length. None when there is nothing to tell by: no file, less
// than a record header, or a header of zeros, which no written record has (a file allocated but
// never written, or a zeroed sector the start drops).
std::optional<bool> KeyReadsGenesisRecord(const fs::path& first_file, const CChainParams& params,
                                          const XorKeyBytes& key)
{
    RecordHeaders headers{first_file, params, key};
    const std::optional<RecordHeader> first = headers.At(0);
    if (!first || first->zeros) return std::nullopt;
    if (const std::optional<bool> compared = KeyMatchesGenesisBytes(first_file, params, key)) return *compared;
    const uint64_t genesis_length = GenesisRecord(params).size() - STORAGE_HEADER_BYTES;
    const bool length_reads = first->length == genesis_length;
    if (first->magic_reads && (length_reads || headers.RecordLeadsOn(0) || headers.BodyReads(0))) return true;
    return (first->magic_reads || length_reads) && headers.RecordLeadsOn(STORAGE_HEADER_BYTES + genesis_length);
}

// The first record of the first block file is the genesis block, so its first eight bytes are the
// network's message start and the low half of the genesis record's length under the key: XORing
// them with those known bytes gives the key back. It is taken only when the genesis record's
// header then reads in full and either the whole record is this network's genesis block or the
// record after it reads too: the header alone would pass a key read back from a damaged length.
// The reason it cannot be read back otherwise.
util::Result<XorKeyBytes> ReadBackXorKey(const fs::path& first_file, const CChainParams& params)
{
    const std::vector<std::byte> plain = GenesisRecord(params);
    AutoFile file{fsbridge::fopen(first_file, "rb")};
    if (file.IsNull()) return util::Error{Untranslated(SystemErrorString(errno))};
    std::vector<std::byte> stored(plain.size());
    const size_t got = file.detail_fread(stored);
    if (got < STORAGE_HEADER_BYTES) return util::Error{Untranslated("it is shorter than a record header")};
    stored.resize(got);
    XorKeyBytes key;
    for (size_t i = 0; i < key.size(); ++i) key[i] = stored[i] ^ plain[i];
    Obfuscation{key}(stored);
    const bool whole = stored == plain;
    RecordHeaders headers{first_file, params, key};
    const std::optional<RecordHeader> first = headers.At(0);
    const bool header_reads = first && first->magic_reads && first->length == plain.size() - STORAGE_HEADER_BYTES;
    if (!header_reads || (!whole && !headers.RecordLeadsOn(plain.size(), /*into_unwritten=*/true))) {
        return util::Error{Untranslated("its first record is not this network's genesis block")};
    }
    return key;
}

// The block file of the lowest number left in `blocks_dir`: the first one may be pruned away.
std::optional<fs::path> LowestBlockFile(const fs::path& blocks_dir)
{
    std::optional<std::pair<int, fs::path>> lowest;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(blocks_dir, ec)) {
        const std::string name = fs::PathToString(entry.path().filename());
        if (name.size() != 12 || !name.starts_with("blk") || !name.ends_with(".dat")) continue;
        const std::string digits = name.substr(3, 5);
        if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) continue;
        const int number = std::stoi(digits);
        if (!lowest || number < lowest->first) lowest.emplace(number, entry.path());
    }
    if (!lowest) return std::nullopt;
    return lowest->second;
}
} // namespace

// A block index that exists already names the files of its blocks folder. Without a key file there,
// a new key is held back until those files are found: a folder that is not the one the index
// knows (a disk not mounted) gets nothing written into it.
bool HoldsBackNewXorKey(const BlockManagerOpts& opts)
{
    const DBParams& db = opts.block_tree_db_params;
    std::error_code ec;
    return !db.in_memory && !db.wipe && fs::exists(db.path, ec) && !fs::exists(opts.blocks_dir / XOR_KEY_FILENAME, ec);
}

// Synced with its folder entry before the first block is written under it: a block file whose key
// is gone cannot be read, not even by a reindex.
void StoreXorKey(const fs::path& path, const Obfuscation& obfuscation)
{
    XorKeyBytes key{};
    obfuscation(key);
    if (!WriteFileDurably(path, std::string_view{reinterpret_cast<const char*>(key.data()), key.size()})) {
        throw std::runtime_error{tinyformat::format("Cannot write the blocksdir XOR key file %s: %s",
                                                    fs::PathToString(path), SystemErrorString(errno))};
    }
}


Obfuscation InitBlocksdirXorKey(const BlockManagerOpts& opts, bool store_new)
{
    XorKeyBytes key{};
    if (opts.use_xor && IsFreshBlocksDir(opts.blocks_dir)) {
        FastRandomContext rng;
        const uint64_t r = rng.rand64();
        for (size_t i = 0; i < key.size(); ++i) key[i] = std::byte(r >> (8 * i));
    }
    const fs::path path = opts.blocks_dir / XOR_KEY_FILENAME;
    const auto store = [&] { StoreXorKey(path, Obfuscation{key}); };
    std::error_code ec;
    if (fs::exists(path, ec)) {
        AutoFile file{fsbridge::fopen(path, "rb")};
        if (file.IsNull()) {
            throw std::runtime_error{tinyformat::format("Cannot open the blocksdir XOR key file %s: %s",
                                                        fs::PathToString(path), SystemErrorString(errno))};
        }
        errno = 0;
        const size_t got = file.detail_fread(key);
        if (got != key.size()) {
            const int read_errno = errno;
            if (read_errno != 0) {
                throw std::runtime_error{tinyformat::format("Cannot read the blocksdir XOR key file %s: %s",
                                                            fs::PathToString(path), SystemErrorString(read_errno))};
            }
            // What a power cut leaves of a key file written by an older version, which did not
            // sync it. A file that holds only part of the key is left as it is when the key
            // cannot be read back, for the user to restore.
            const fs::path first_file = opts.blocks_dir / "blk00000.dat";
            const util::Result<XorKeyBytes> read_back = ReadBackXorKey(first_file, opts.chainparams);
            if (!read_back) {
                throw std::runtime_error{tinyformat::format(
                    "The blocksdir XOR key file %s holds %u bytes instead of %u, and the key cannot be read back from "
                    "%s "
                    "(%s). The block files cannot be read without it: delete the blocks and chainstate folders of the "
                    "data directory to download the chain again.",
                    fs::PathToString(path), got, key.size(), fs::PathToString(first_file),
                    util::ErrorString(read_back).original)};
            }
            key = *read_back;
            (void)file.fclose();
            store();
            LogWarning("The blocksdir XOR key file %s held %u bytes instead of %u; the key was read back from %s and "
                       "written again\n",
                       fs::PathToString(path), got, key.size(), fs::PathToString(first_file));
        } else if (const fs::path first_file = opts.blocks_dir / "blk00000.dat"; fs::exists(first_file, ec)) {
            if (KeyReadsGenesisRecord(first_file, opts.chainparams, key) == false) {
                // A key damaged in its file would make every block unreadable, and each one
                // dropped to be fetched again: the key is mended from the blocks first, or the
                // start stops. A zero key is also the one of a node that does not obfuscate its
                // files: when no key read back does better, the record is what is damaged, and
                // the start's checks drop it.
                const util::Result<XorKeyBytes> read_back = ReadBackXorKey(first_file, opts.chainparams);
                const bool zero_key = std::ranges::all_of(key, [](std::byte b) { return b == std::byte{0}; });
                if (!read_back && !zero_key) {
                    throw std::runtime_error{tinyformat::format(
                        "The key in the blocksdir XOR key file %s does not read the first record of %s, and no key "
                        "read back from that file does (%s). The block files cannot be read without their key: "
                        "restore the key file, or delete the blocks and chainstate folders of the data directory to "
                        "download the chain again.",
                        fs::PathToString(path), fs::PathToString(first_file), util::ErrorString(read_back).original)};
                }
                if (read_back) {
                    key = *read_back;
                    (void)file.fclose();
                    store();
                    LogWarning("The key in the blocksdir XOR key file %s did not read the first record of %s; the key "
                               "was read back from that file and written again\n",
                               fs::PathToString(path), fs::PathToString(first_file));
                }
            }
        } else if (const std::optional<fs::path> lowest = LowestBlockFile(opts.blocks_dir)) {
            // Pruned down to later files: only the genesis record's bytes are known, so no key
            // can be read back, and a key that does not read the lowest file's first record would
            // drop every block kept and write new ones under it.
            RecordHeaders headers{*lowest, opts.chainparams, key};
            const std::optional<RecordHeader> first = headers.At(0);
            if (first && !first->zeros && !headers.RecordLeadsOn(0) &&
                !std::ranges::all_of(key, [](std::byte b) { return b == std::byte{0}; })) {
                throw std::runtime_error{tinyformat::format(
                    "The key in the blocksdir XOR key file %s does not read the first record of %s, the lowest block "
                    "file left, and no key can be read back from it (only the genesis record's bytes are known). The "
                    "block files cannot be read without their key: restore the key file, or delete the blocks and "
                    "chainstate folders of the data directory to download the chain again.",
                    fs::PathToString(path), fs::PathToString(*lowest))};
            }
        }
    } else if (store_new) {
        store();
    }
    const Obfuscation obfuscation{key};
    if (!opts.use_xor && obfuscation) {
        throw std::runtime_error{
            tinyformat::format("The blocksdir XOR-key can not be disabled when a random key was already stored! "
                               "Stored key: '%s', stored path: '%s'.",
                               obfuscation.HexKey(), fs::PathToString(path))};
    }
    LogInfo("Using obfuscation key for blocksdir *.dat files (%s): '%s'\n", fs::PathToString(opts.blocks_dir),
            obfuscation.HexKey());
    return obfuscation;
}

} // namespace node
