#include <wallet/db.h>

#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <util/fs.h>
#include <util/logging.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace wallet {

namespace {

/** The file's size, or the largest value when the size cannot be read (logged), so that the
 *  caller's minimum-size test passes and opening the file decides. */
uintmax_t FileSizeOrMax(const fs::path& path)
{
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) {
        LogWarning("Error reading file_size: %s [%s]\n", ec.message(), fs::PathToString(path));
        return std::numeric_limits<uintmax_t>::max();
    }
    return size;
}

bool PathExists(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    return status.type() != fs::file_type::not_found && status.type() != fs::file_type::unknown &&
           status.type() != fs::file_type::none;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

/** Reads bytes at `offset`; bytes that cannot be read stay zero. */
template <size_t N>
std::array<unsigned char, N> ReadAt(FILE* file, long offset)
{
    std::array<unsigned char, N> bytes{};
    if (std::fseek(file, offset, SEEK_SET) == 0) {
        (void)std::fread(bytes.data(), 1, N, file);
    }
    return bytes;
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
    if (!PathExists(path)) return false;
    // A btree file is at least one metadata page of 4096 bytes or more.
    if (FileSizeOrMax(path) < 4096) return false;
    UniqueFile file{fsbridge::fopen(path, "rb")};
    if (!file) return false;
    // The metadata page's magic field, in either byte order.
    const auto magic = ReadAt<4>(file.get(), 12);
    constexpr std::array<unsigned char, 4> LITTLE{0x62, 0x31, 0x05, 0x00};
    constexpr std::array<unsigned char, 4> BIG{0x00, 0x05, 0x31, 0x62};
    return magic == LITTLE || magic == BIG;
}

bool IsSQLiteFile(const fs::path& path)
{
    if (!PathExists(path)) return false;
    // An SQLite database has at least one page of 512 bytes.
    if (FileSizeOrMax(path) < 512) return false;
    // One read of the header up to the application id field (offset 68), where a wallet records
    // its network: the listing runs this on every candidate. Bytes not read stay zero.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::array<unsigned char, 72> header{};
    (void)::pread(fd, header.data(), header.size(), 0);
    ::close(fd);

    static constexpr char MAGIC[16] = "SQLite format 3"; // with its terminating zero byte
    if (std::memcmp(header.data(), MAGIC, sizeof(MAGIC)) != 0) return false;
    const auto& message_start = Params().MessageStart();
    return std::memcmp(header.data() + 68, message_start.data(), message_start.size()) == 0;
}

void ReadDatabaseOptionsFromArgs(const ArgsManager& args, DatabaseOptions& options)
{
    options.unsafe_sync = args.GetBoolValue("-unsafesqlitesync", options.unsafe_sync);
    options.shared_memory = !args.GetBoolValue("-privdb", !options.shared_memory);
    options.max_log_size_mb = args.GetIntValue("-dblogsize", options.max_log_size_mb);
}

} // namespace wallet
