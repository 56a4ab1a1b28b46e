#include <dbwrapper_env.h>

#include <leveldb/env.h>
#include <leveldb/slice.h>
#include <leveldb/status.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<int> g_table_descriptor_bound{DBWRAPPER_TABLE_DESCRIPTORS};
//! Table files holding a descriptor between reads.
std::atomic<int> g_kept_table_descriptors{0};

/** Counts one more kept descriptor unless that would pass the bound. */
bool TakeTableDescriptor()
{
    const int bound = g_table_descriptor_bound.load(std::memory_order_relaxed);
    int kept = g_kept_table_descriptors.load(std::memory_order_relaxed);
    while (kept < bound) {
        if (g_kept_table_descriptors.compare_exchange_weak(kept, kept + 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

leveldb::Status ReadError(const std::string& file, int error)
{
    return leveldb::Status::IOError(file, std::strerror(error));
}

int OpenForReading(const std::string& file)
{
    int fd;
    do {
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

class PreadTableFile final : public leveldb::RandomAccessFile
{
public:
    /** `fd` is kept until destruction and counted under the bound; -1: opened for each read. */
    PreadTableFile(std::string file, int fd) : m_file{std::move(file)}, m_fd{fd} {}
    ~PreadTableFile() override
    {
        if (m_fd < 0) return;
        ::close(m_fd);
        g_kept_table_descriptors.fetch_sub(1, std::memory_order_relaxed);
    }
    PreadTableFile(const PreadTableFile&) = delete;
    PreadTableFile& operator=(const PreadTableFile&) = delete;

    leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result, char* scratch) const override
    {
        *result = leveldb::Slice{};
        const int fd = m_fd >= 0 ? m_fd : OpenForReading(m_file);
        if (fd < 0) return ReadError(m_file, errno);
        size_t done{0};
        int error{0};
        while (done < n) {
            const ssize_t got = ::pread(fd, scratch + done, n - done, static_cast<off_t>(offset + done));
            if (got > 0) {
                done += static_cast<size_t>(got);
            } else if (got == 0) {
                // The file ends before the block its MANIFEST and index place there: the mapped
                // reader's answer, which the wrapper classes as damage.
                error = EINVAL;
                break;
            } else if (errno != EINTR) {
                error = errno;
                break;
            }
        }
        if (fd != m_fd) ::close(fd);
        if (error != 0) return ReadError(m_file, error);
        *result = leveldb::Slice{scratch, n};
        return leveldb::Status::OK();
    }

private:
    const std::string m_file;
    const int m_fd;
};

class NonMappingEnvImpl final : public leveldb::EnvWrapper
{
public:
    NonMappingEnvImpl() : leveldb::EnvWrapper{leveldb::Env::Default()} {}

    leveldb::Status NewRandomAccessFile(const std::string& file, leveldb::RandomAccessFile** result) override
    {
        *result = nullptr;
        int fd = OpenForReading(file);
        // Not LevelDB's NotFound for a missing file: a read answered "not found" is an absent key
        // to its caller. The table cache still tries a table's older name on any failure.
        if (fd < 0) return ReadError(file, errno);
        if (!TakeTableDescriptor()) {
            ::close(fd);
            fd = -1;
        }
        *result = new PreadTableFile{file, fd};
        return leveldb::Status::OK();
    }
};

} // namespace

void SetTableDescriptorBound(int bound)
{
    g_table_descriptor_bound.store(std::clamp(bound, DBWRAPPER_TABLE_DESCRIPTORS, DBWRAPPER_TABLE_DESCRIPTORS_MAX),
                                   std::memory_order_relaxed);
}

int TableDescriptorBound() { return g_table_descriptor_bound.load(std::memory_order_relaxed); }

int KeptTableDescriptors() { return g_kept_table_descriptors.load(std::memory_order_relaxed); }

leveldb::Env* NonMappingEnv()
{
    // Leaked on purpose: LevelDB's background thread and open databases may outlive any static
    // destructor's turn.
    static leveldb::Env* const env{new NonMappingEnvImpl};
    return env;
}
