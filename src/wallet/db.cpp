#include <wallet/db.h>

#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <util/fs.h>
#include <wallet/held_files.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wallet {

namespace {

/** What a look at a file's head found. */
template <size_t N>
struct FileHead {
    bool held{false};                                 //!< a database file this process holds open
    std::optional<std::array<unsigned char, N>> head; //!< the bytes, for a file that was read
};

/**
 * The first N bytes of `path` (following links) when it is a regular file of at least
 * `min_size` bytes; bytes past its end stay zero. The file is opened without waiting and looked
 * at before it is read: opening a FIFO for reading would wait for a writer for ever, and the
 * listing runs this on whatever sits in the wallet directory. A database file the process holds
 * is not opened at all: closing the descriptor would drop the database's lock.
 */
template <size_t N>
FileHead<N> ReadRegularFileHead(const fs::path& path, uintmax_t min_size)
{
    FileHead<N> found;
    const int fd = OpenUnlessHeld(path, O_RDONLY | O_NONBLOCK, found.held);
    if (fd < 0) return found;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uintmax_t>(st.st_size) >= min_size) {
        found.head.emplace();
        (void)::pread(fd, found.head->data(), N, 0);
    }
    CloseUnlessHeld(fd);
    return found;
}

} // namespace

fs::path SQLiteDataFilePath(const fs::path& path) { return path / "wallet.dat"; }

fs::path WalletDataFilePath(const fs::path& path)
{
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
    return path / "wallet.dat";
}

bool IsBDBFile(const fs::path& path)
{
    // A btree file is at least one metadata page of 4096 bytes or more; its magic field is at
    // offset 12, in either byte order.
    const auto found = ReadRegularFileHead<16>(path, 4096);
    if (!found.head) return false;
    const auto& head = found.head;
    constexpr std::array<unsigned char, 4> LITTLE{0x62, 0x31, 0x05, 0x00};
    constexpr std::array<unsigned char, 4> BIG{0x00, 0x05, 0x31, 0x62};
    return std::equal(LITTLE.begin(), LITTLE.end(), head->begin() + 12) ||
           std::equal(BIG.begin(), BIG.end(), head->begin() + 12);
}

bool IsSQLiteFile(const fs::path& path)
{
    // An SQLite database has at least one page of 512 bytes. One read of the header up to the
    // application id field (offset 68), where a wallet records its network.
    const auto found = ReadRegularFileHead<72>(path, 512);
    // A file the process holds open is one of its own SQLite wallets.
    if (found.held) return true;
    if (!found.head) return false;
    const auto& header = found.head;
    static constexpr char MAGIC[16] = "SQLite format 3"; // with its terminating zero byte
    if (std::memcmp(header->data(), MAGIC, sizeof(MAGIC)) != 0) return false;
    const auto& message_start = Params().MessageStart();
    return std::memcmp(header->data() + 68, message_start.data(), message_start.size()) == 0;
}

bool IsCutCreation(const fs::path& data_file)
{
    // A rollback journal's header: its magic, the number of page records, a nonce, then the
    // size of the database in pages when the transaction began (all big-endian). A journal
    // still whole beside the file is hot: the transaction never committed, and one that began
    // on no pages at all was the file's first.
    const auto found = ReadRegularFileHead<20>(fs::PathFromString(fs::PathToString(data_file) + "-journal"), 20);
    if (!found.head) return false;
    static constexpr std::array<unsigned char, 8> MAGIC{0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
    const auto& head = *found.head;
    return std::equal(MAGIC.begin(), MAGIC.end(), head.begin()) &&
           std::all_of(head.begin() + 16, head.end(), [](unsigned char b) { return b == 0; });
}

std::string NotAWalletFileText(const fs::path& path, const fs::path& file)
{
    return "Failed to load database path '" + fs::PathToString(path) + "'. '" + fs::PathToString(file) +
           "' is not a wallet file.";
}

bool HoldsNoRecords(WalletDatabase& database)
{
    try {
        const std::unique_ptr<DatabaseBatch> batch = database.MakeBatch();
        const std::unique_ptr<DatabaseCursor> cursor = batch->GetNewCursor();
        if (!cursor) return false;
        DataStream key;
        DataStream value;
        return cursor->Next(key, value) == DatabaseCursor::Status::DONE;
    } catch (const std::exception&) {
        return false;
    }
}

void ReadDatabaseOptionsFromArgs(const ArgsManager& args, DatabaseOptions& options)
{
    options.unsafe_sync = args.GetBoolValue("-unsafesqlitesync", options.unsafe_sync);
    options.shared_memory = !args.GetBoolValue("-privdb", !options.shared_memory);
    options.max_log_size_mb = args.GetIntValue("-dblogsize", options.max_log_size_mb);
}

} // namespace wallet
