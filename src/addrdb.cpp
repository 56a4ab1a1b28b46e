/*
 * Moves the address book, the anchors and the ban list between memory and disk. The address book
 * and the anchors share one path: SerializeFileDB opens a temporary file, SerializeDB writes
 * network bytes, body and hash into it, and a commit, a close and a rename put it in place;
 * UnserializeFileDB reads the same layout and reports trouble by throwing. The public functions
 * decide what a throw means: LoadAddrman treats a file it cannot open, one that is too new and a
 * corrupt one differently, while ReadAnchors turns each failure into an empty list. The ban list
 * goes through the JSON settings helpers instead.
 */
#include <addrdb.h>

#include <addrman.h>
#include <common/args.h>
#include <common/settings.h>
#include <config/halmiret-config.h>
#include <crypto/hash.h>
#include <kernel/chainparams_select.h>
#include <util/fs_helpers.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/streams.h>
#include <util/translation.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

namespace {

const char* const BANNED_NETS_KEY{"banned_nets"};

// Appends text to the last path component, where operator/ would add a new one: "peers.dat" with
// ".bak" gives "peers.dat.bak". The path is taken by value, so the caller's own copy stays as it
// is.
fs::path WithSuffix(fs::path path, const char* suffix)
{
    path += suffix;
    return path;
}

/** Thrown when a framed file cannot be opened for reading. */
class DbNotFoundError : public std::exception
{
    using std::exception::exception;
};

/** The anchors file's body: CompactSize count, then disk-form addresses. */
struct AnchorsBody {
    // Refers to the caller's vector, which must outlive this object. It is not const because
    // Unserialize fills it, so a writer has to supply a mutable vector too.
    std::vector<CAddress>& anchors;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        WriteCompactSize(s, anchors.size());
        for (const CAddress& addr : anchors) SerializeDiskAddress(s, addr, NetAddrEncoding::V2);
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        // The count is an argument of this call, so it has been taken from the stream before the
        // first address is read.
        ser_detail::ReadElementsBounded(s, anchors, ReadCompactSize(s),
                                        [](Stream& st, CAddress& addr) { UnserializeDiskAddress(st, addr, NetAddrEncoding::V2); });
    }
};

template <typename Stream, typename Data>
bool SerializeDB(Stream& stream, const Data& data)
{
    // Exceptions end here and become false, which leaves SerializeFileDB one failure path on which
    // to remove its temporary file.
    try {
        HashedSourceWriter hashwriter{stream};
        hashwriter.write(std::as_bytes(std::span{Params().MessageStart()}));
        data.Serialize(hashwriter);
        // The hash is taken before the checksum goes out, and the checksum is written to the plain
        // stream: passing it through the hashing writer would make it part of what it covers.
        const uint256 checksum = hashwriter.GetHash();
        stream.write(std::as_bytes(std::span{checksum.data(), checksum.size()}));
    } catch (const std::exception& e) {
        LogError("%s: Serialize or I/O error - %s\n", __func__, e.what());
        return false;
    }
    return true;
}

/** Opens a fresh temporary file beside `path`, named "<prefix>.<4 hex digits>". Exclusive
 *  creation: a name in use (another dump in flight, or a leftover) is never truncated; a new
 *  name is drawn instead. */
FILE* OpenTemporaryFile(const std::string& prefix, const fs::path& path, fs::path& tmp_path)
{
    constexpr int MAX_TRIES{64};
    FastRandomContext rng;
    // A bare file name has an empty parent path. Staying in the final file's directory keeps the
    // later rename within one file system.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path{"."};
    for (int i = 0; i < MAX_TRIES; ++i) {
        tmp_path = dir / tinyformat::format("%s.%04x", prefix, rng.randbits(16));
        FILE* file = fsbridge::fopen(tmp_path, "wbx");
        // Only a taken name is worth another draw. Any other error, such as a missing directory,
        // would come back each time, so null is returned at once with tmp_path still naming the
        // file for the log.
        if (file || errno != EEXIST) return file;
    }
    return nullptr;
}

// The order of steps protects the old file: the contents are committed and the handle is closed
// before the rename, so the final name is not given to a file whose bytes are still on their way
// to disk.
template <typename Data>
bool SerializeFileDB(const std::string& prefix, const fs::path& path, const Data& data)
{
    fs::path tmp_path;
    FILE* file = OpenTemporaryFile(prefix, path, tmp_path);
    AutoFile fileout{file};
    if (fileout.IsNull()) {
        // Not removed: with exclusive creation a file of that name is someone else's.
        LogError("%s: Failed to open file %s\n", __func__, fs::PathToString(tmp_path));
        return false;
    }
    // The error-code form of remove does not throw, and its result is ignored because the first
    // failure is the one to report.
    std::error_code ec;
    if (!SerializeDB(fileout, data)) {
        // Closed before removal, since some platforms refuse to delete an open file.
        fileout.fclose();
        fs::remove(tmp_path, ec);
        return false;
    }
    if (!fileout.Commit()) {
        fileout.fclose();
        fs::remove(tmp_path, ec);
        LogError("%s: Failed to flush file %s\n", __func__, fs::PathToString(tmp_path));
        return false;
    }
    if (fileout.fclose() != 0) {
        // Kept before the removal below, which can overwrite errno.
        const int err = errno;
        fs::remove(tmp_path, ec);
        LogError("Failed to close file %s after commit: %s\n", fs::PathToString(tmp_path), SystemErrorString(err));
        return false;
    }
    if (!RenameOverwrite(tmp_path, path)) {
        fs::remove(tmp_path, ec);
        LogError("%s: Rename-into-place failed\n", __func__);
        return false;
    }
    // The rename changes the directory rather than the file, so the directory is committed as a
    // step of its own.
    CommitDirectory(path.has_parent_path() ? path.parent_path() : fs::path{"."});
    return true;
}

// Accepts an lvalue such as the address book as well as a temporary AnchorsBody. The checksum is
// compared only after the body has been stored in `data`, so a caller that catches an exception
// must discard what was filled.
template <typename Stream, typename Data>
void UnserializeDB(Stream& stream, Data&& data, bool check_checksum = true)
{
    HashVerifier verifier{stream};
    std::array<uint8_t, 4> magic;
    verifier.read(std::as_writable_bytes(std::span{magic}));
    if (magic != Params().MessageStart()) throw std::runtime_error{"Invalid network magic number"};

    data.Unserialize(verifier);

    if (check_checksum) {
        uint256 stored;
        // Read from the plain stream, so that the stored checksum does not enter the hash it is
        // compared with.
        stream.read(std::as_writable_bytes(std::span{stored.data(), stored.size()}));
        if (stored != verifier.GetHash()) throw std::runtime_error{"Checksum mismatch, data corrupted"};
    }
}

template <typename Data>
void UnserializeFileDB(const fs::path& path, Data&& data)
{
    AutoFile filein{fsbridge::fopen(path, "rb")};
    // The separate type lets LoadAddrman start a new book here, while an error inside an opened
    // file stops the start.
    if (filein.IsNull()) throw DbNotFoundError{};
    UnserializeDB(filein, data);
}

fs::path PeersFilePath(const ArgsManager& args)
{
    return args.ResolveDataDir(/*net_specific=*/true) / "peers.dat";
}

// Uses the steady clock, so a change of the system time during loading cannot distort the result.
int64_t MillisSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// ---- Address files ------------------------------------------------------------------------------

bool WritePeersFile(const ArgsManager& args, const AddrMan& addr)
{
    return SerializeFileDB("peers", PeersFilePath(args), addr);
}

void ReadAddrmanFromStream(AddrMan& addr, DataStream& ssPeers)
{
    // The stream ends with the body; with the check on, reading the 32 checksum bytes would fail.
    UnserializeDB(ssPeers, addr, /*check_checksum=*/false);
}

// The handler for std::exception must stay last: DbNotFoundError derives from it and would
// otherwise be reported as corruption.
util::Result<std::unique_ptr<AddrMan>> LoadAddrman(const NetGroupManager& netgroupman, const ArgsManager& args)
{
    // The low 32 bits of the option, clamped to the sensible range.
    const int32_t ratio_bits = static_cast<int32_t>(static_cast<uint64_t>(args.GetIntValue("-checkaddrman", DEFAULT_ADDRMAN_CONSISTENCY_CHECKS)));
    // The result becomes the one-in-N rate of AddrManImpl::Check. For example -5 is clamped to 0,
    // which turns checking off, and 4294967303 has the low 32 bits 7, so about one Check call in
    // seven does the full scan.
    const int32_t check_ratio = std::clamp<int32_t>(ratio_bits, 0, 1000000);
    const bool deterministic = args.TestOptionEnabled("addrman");

    auto addrman = std::make_unique<AddrMan>(netgroupman, deterministic, check_ratio);
    const auto start = std::chrono::steady_clock::now();
    const fs::path path_addr = PeersFilePath(args);
    try {
        UnserializeFileDB(path_addr, *addrman);
        LogInfo("Loaded %i addresses from peers.dat  %dms\n", addrman->Size(), MillisSince(start));
    } catch (const DbNotFoundError&) {
        addrman = std::make_unique<AddrMan>(netgroupman, deterministic, check_ratio);
        LogInfo("Creating peers.dat because the file was not found (%s)\n", fs::QuotedPath(path_addr));
        // A failed write is logged; the addresses are written again at the next periodic dump.
        (void)WritePeersFile(args, *addrman);
    } catch (const InvalidAddrManVersionError&) {
        // This has to succeed before the new file is written, because WritePeersFile renames over
        // the same path and would destroy the newer-format book.
        if (!RenameOverwrite(path_addr, WithSuffix(path_addr, ".bak"))) {
            return util::Error{TranslateLiteral("Failed to rename invalid peers.dat file. Please move or delete it and try again.")};
        }
        addrman = std::make_unique<AddrMan>(netgroupman, deterministic, check_ratio);
        LogInfo("Creating new peers.dat because the file version was not compatible (%s). Original backed up to "
                "peers.dat.bak\n",
                fs::QuotedPath(path_addr));
        // A failed write is logged; the addresses are written again at the next periodic dump.
        (void)WritePeersFile(args, *addrman);
    } catch (const std::exception& e) {
        return util::Error{tinyformat::FormatBilingual(
            TranslateLiteral("Invalid or corrupt peers.dat (%s). If you believe this is a bug, please report it to %s. "
                             "As a workaround, you can move the file (%s) out of the way (rename, move, or delete) to "
                             "have a new one created on the next start."),
            e.what(), PACKAGE_BUGREPORT, fs::QuotedPath(path_addr))};
    }
    return addrman;
}

void DumpAnchors(const fs::path& anchors_db_path, const std::vector<CAddress>& anchors)
{
    VLLog::Timer<std::chrono::seconds> timer{
        "DumpAnchors", tinyformat::format("Flush %d outbound block-relay-only peer addresses to anchors.dat", anchors.size())};
    std::vector<CAddress> copy = anchors;
    // The result is dropped because SerializeFileDB has already logged the reason.
    SerializeFileDB("anchors", anchors_db_path, AnchorsBody{copy});
}

std::vector<CAddress> ReadAnchors(const fs::path& anchors_db_path)
{
    std::vector<CAddress> anchors;
    try {
        UnserializeFileDB(anchors_db_path, AnchorsBody{anchors});
        LogInfo("Loaded %i addresses from %s\n", anchors.size(), fs::QuotedPath(anchors_db_path.filename()));
    } catch (const std::exception&) {
        // A checksum mismatch shows up only after the addresses were stored, so the vector may be
        // full of unverified entries at this point.
        anchors.clear();
    }
    std::error_code ec;
    fs::remove(anchors_db_path, ec);
    return anchors;
}

// ---- Ban list file ------------------------------------------------------------------------------

CBanDB::CBanDB(fs::path ban_list_path)
    : m_banlist_dat{WithSuffix(ban_list_path, ".dat")}, m_banlist_json{WithSuffix(ban_list_path, ".json")}
{
}

util::Result<void> CBanDB::Write(const banmap_t& banSet)
{
    const std::map<std::string, common::SettingsValue> contents{{BANNED_NETS_KEY, BanMapToJson(banSet)}};
    // Written beside the list and moved over it durably: a crash or a full disk mid-write must
    // not leave a truncated list, which the next start would replace by an empty one.
    const fs::path tmp = WithSuffix(m_banlist_json, ".tmp");
    std::vector<std::string> errors;
    bool ok = common::WriteSettingsJson(tmp, contents, errors, "ban list");
    std::optional<ReplaceFailure> why;
    // Tried only when the temporary file was written completely; otherwise the old list would be
    // replaced by a broken one.
    if (ok && !ReplaceFileDurably(tmp, m_banlist_json, &why)) {
        // Falls back to errno when no failure details were given. It is read before the formatting
        // below can change it.
        const int error = why ? why->error : errno;
        errors.push_back(
            why && why->step == ReplaceFailure::Step::SYNC
                ? tinyformat::format("Error: Unable to sync the ban list %s before moving it to %s: %s",
                                     fs::PathToString(tmp), fs::PathToString(m_banlist_json), std::strerror(error))
                : tinyformat::format("Error: Unable to move the ban list %s to %s: %s", fs::PathToString(tmp),
                                     fs::PathToString(m_banlist_json), std::strerror(error)));
        ok = false;
    }
    if (ok) return {};
    std::error_code ec;
    fs::remove(tmp, ec);
    for (const std::string& error : errors) LogError("%s\n", error);
    // The caller gets the first error only; the log has the full list.
    return util::Error{Untranslated(errors.empty() ? "Error: Unable to write the ban list" : errors.front())};
}

bool CBanDB::Read(banmap_t& banSet)
{
    if (fs::exists(m_banlist_dat)) {
        LogInfo("banlist.dat ignored because it can only be read by Halmiret version 22.x. Remove %s to silence "
                "this warning.\n",
                fs::QuotedPath(m_banlist_dat));
    }
    if (!fs::exists(m_banlist_json)) return false;

    std::map<std::string, common::SettingsValue> settings;
    std::vector<std::string> errors;
    if (!common::ReadSettingsJson(m_banlist_json, settings, errors)) {
        for (const std::string& error : errors) {
            LogInfo("Cannot load banlist %s: %s\n", fs::PathToString(m_banlist_json), error);
        }
        return false;
    }

    try {
        // A missing member reads as null, which fails below like any other non-list.
        const common::SettingsValue banned_nets = settings[BANNED_NETS_KEY];
        // One entry at a time: a single damaged entry must not cost every other ban.
        for (const UniValue& element : banned_nets.Values()) {
            // BanMapFromJson takes a list, so each entry is wrapped in a list of its own and an
            // exception concerns that entry alone. With three entries of which the second is
            // malformed, the first and third are loaded and one line is logged.
            UniValue single{UniValue::VARR};
            single.Append(element);
            try {
                BanMapFromJson(single, banSet);
            } catch (const std::runtime_error& e) {
                LogInfo("Dropping malformed entry from ban list %s: %s\n", fs::PathToString(m_banlist_json), e.what());
            }
        }
    } catch (const std::runtime_error& e) {
        // Reached when "banned_nets" is not a list: Values() is called outside the inner try, so
        // its exception ends the whole read.
        LogInfo("Cannot parse banlist %s: %s\n", fs::PathToString(m_banlist_json), e.what());
        return false;
    }
    return true;
}
