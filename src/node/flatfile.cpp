#include <node/flatfile.h>

#include <util/fs_helpers.h>
#include <util/logging.h>
#include <util/tinyformat.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string FlatFilePos::ToString() const
{
    return tinyformat::format("FlatFilePos(nFile=%i, nPos=%llu)", nFile, static_cast<unsigned long long>(nPos));
}

FlatFileSeq::FlatFileSeq(fs::path dir, const char* prefix, uint64_t chunk_size)
    : m_dir{std::move(dir)}, m_prefix{prefix}, m_chunk_size{chunk_size}
{
    if (chunk_size == 0) throw std::invalid_argument("chunk_size must be positive");
}

fs::path FlatFileSeq::FileName(const FlatFilePos& pos) const
{
    return m_dir / tinyformat::format("%s%05u.dat", m_prefix, static_cast<unsigned>(pos.nFile));
}

FILE* FlatFileSeq::Open(const FlatFilePos& pos, bool read_only) const
{
    if (pos.IsNull()) return nullptr;
    const fs::path path = FileName(pos);
    // Only a writer makes the folder: a reader that finds none has found the files missing.
    if (!read_only) CreateDirectoriesIfMissing(path.parent_path());
    const auto open = [&] {
        FILE* f = fsbridge::fopen(path, read_only ? "rb" : "rb+");
        if (!f && !read_only && errno == ENOENT) f = fsbridge::fopen(path, "wb+");
        return f;
    };
    FILE* file = open();
    // Out of descriptors: the block files come before the RPC connections, which give some back.
    if (!file && (errno == EMFILE || errno == ENFILE) && RelieveDescriptorPressure()) file = open();
    if (!file) {
        LogError("Unable to open file %s", fs::PathToString(path));
        return nullptr;
    }
    if (pos.nPos != 0 && fseeko(file, static_cast<off_t>(pos.nPos), SEEK_SET) != 0) {
        LogError("Unable to seek to position %llu of %s", static_cast<unsigned long long>(pos.nPos), fs::PathToString(path));
        if (std::fclose(file) != 0) LogError("Unable to close file %s", fs::PathToString(path));
        return nullptr;
    }
    return file;
}

std::optional<FlatFileSeq::Growth> FlatFileSeq::ChunkGrowth(const FlatFilePos& pos, size_t add_size) const
{
    const uint64_t old_chunks = (pos.nPos + m_chunk_size - 1) / m_chunk_size;
    const uint64_t new_chunks = (pos.nPos + add_size + m_chunk_size - 1) / m_chunk_size;
    if (new_chunks <= old_chunks) return std::nullopt;
    const uint64_t new_size = new_chunks * m_chunk_size;
    return Growth{new_size, new_size - pos.nPos};
}

size_t FlatFileSeq::Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space) const
{
    out_of_space = false;
    const std::optional<Growth> growth = ChunkGrowth(pos, add_size);
    if (!growth) return 0;
    const auto [new_size, inc_size] = *growth;
    // Grown already (AllocateAhead): the space is taken, so the disk's reserve is not asked for
    // it a second time.
    struct stat st {};
    const bool grown =
        ::stat(fs::PathToString(FileName(pos)).c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= new_size;
    if (grown) return inc_size;
    // HasEnoughDiskSpace keeps its own 50 MiB reserve on top, so the disk never fills completely.
    if (!HasEnoughDiskSpace(m_dir, inc_size)) {
        out_of_space = true;
        return 0;
    }
    FILE* file = Open(pos);
    if (!file) return 0;
    LogDebug(VLLog::VALIDATION, "Pre-allocating up to position 0x%x in %s%05u.dat\n", new_size, m_prefix, static_cast<unsigned>(pos.nFile));
    PreallocateFileRange(file, static_cast<unsigned>(pos.nPos), static_cast<unsigned>(inc_size));
    if (std::fclose(file) != 0) {
        LogError("Cannot close file %s%05u.dat after extending it with %u bytes", m_prefix, static_cast<unsigned>(pos.nFile), inc_size);
        return 0;
    }
    return inc_size;
}

void FlatFileSeq::AllocateAhead(const FlatFilePos& pos, size_t add_size) const
{
#ifdef __linux__
    if (pos.IsNull()) return;
    const std::optional<Growth> growth = ChunkGrowth(pos, add_size);
    if (!growth) return;
    const auto [new_size, inc_size] = *growth;
    if (!HasEnoughDiskSpace(m_dir, inc_size)) return;
    const int fd = ::open(fs::PathToString(FileName(pos)).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // fallocate(2) rather than posix_fallocate: where the file system cannot allocate, the
    // latter writes zeros, which could land over a record another thread is writing.
    if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < new_size) {
        (void)::fallocate(fd, 0, static_cast<off_t>(pos.nPos), static_cast<off_t>(inc_size));
    }
    (void)::close(fd);
#else
    (void)pos;
    (void)add_size;
#endif
}

FlatFileSeq::Flushed FlatFileSeq::Flush(const FlatFilePos& pos, bool finalize) const
{
    FILE* file = Open(FlatFilePos(pos.nFile, 0));
    if (!file) {
        LogError("%s: failed to open file %d\n", "Flush", pos.nFile);
        return Flushed::NO;
    }
    const Flushed flushed = Commit(file, pos, finalize);
    if (std::fclose(file) != 0) {
        LogError("Failed to close file %d after flush", pos.nFile);
        return flushed == Flushed::NO ? Flushed::NO : Flushed::SYNC_FAILED;
    }
    return flushed;
}

FlatFileSeq::Flushed FlatFileSeq::Commit(FILE* file, const FlatFilePos& pos, bool finalize) const
{
    const auto fail = [&](const char* what, Flushed flushed) {
        LogError("%s: failed to %s file %d\n", "Flush", what, pos.nFile);
        return flushed;
    };
    if (finalize && !TruncateOpenFile(file, static_cast<unsigned>(pos.nPos))) return fail("truncate", Flushed::NO);
    if (!FileCommit(file)) return fail("commit", Flushed::SYNC_FAILED);
    // A file's first commit is what makes its entry durable, and the index names it next.
    if (!CommitDirectory(m_dir)) return fail("commit the folder of", Flushed::SYNC_FAILED);
    return Flushed::YES;
}

bool FlatFileSeq::StartWriteback(const FlatFilePos& pos, uint64_t length) const
{
    // The writer's stream is closed by now: any descriptor of the file reaches the same pages.
    FILE* file = Open(FlatFilePos(pos.nFile, 0), /*read_only=*/true);
    if (!file) return false;
    const bool started = StartFileWriteback(file, pos.nPos, length);
    if (std::fclose(file) != 0) LogError("Failed to close file %d after starting its writeback", pos.nFile);
    return started;
}

FlatFileSeq::Recycled FlatFileSeq::RecyclePages(const FlatFilePos& pos, uint64_t length) const
{
#ifdef SYNC_FILE_RANGE_WRITE
    int fd;
    do {
        fd = ::open(FileName(pos).c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Recycled::NO;
    // Only clean pages can be given back: the wait before covers writes a StartWriteback began,
    // the wait after the ones started here.
    const auto offset = static_cast<off_t>(pos.nPos);
    Recycled recycled{Recycled::YES};
    if (::sync_file_range(fd, offset, static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
        // Only a call the system refused outright says nothing about the disk; any other error
        // may be the file's one report of a failed write-back, which this wait has now taken.
        recycled = errno == EINVAL || errno == ESPIPE || errno == EBADF || errno == ENOSYS ? Recycled::NO
                                                                                           : Recycled::WRITEBACK_FAILED;
    } else if (::posix_fadvise(fd, offset, static_cast<off_t>(length), POSIX_FADV_DONTNEED) != 0) {
        recycled = Recycled::NO;
    }
    // Nothing was written through this descriptor, so a failing close loses no data; the wait's
    // report is what the caller must not lose.
    ::close(fd);
    return recycled;
#else
    (void)pos;
    (void)length;
    return Recycled::NO;
#endif
}

bool FlatFileSeq::Truncate(const FlatFilePos& pos) const
{
    FILE* file = Open(FlatFilePos(pos.nFile, 0));
    if (!file) {
        LogError("%s: failed to open file %d\n", "Truncate", pos.nFile);
        return false;
    }
    const bool truncated = TruncateOpenFile(file, static_cast<unsigned>(pos.nPos));
    if (!truncated) LogError("%s: failed to truncate file %d\n", "Truncate", pos.nFile);
    if (std::fclose(file) != 0) {
        LogError("Failed to close file %d after truncating it", pos.nFile);
        return false;
    }
    return truncated;
}

FlatFileKeeper::Descriptor::~Descriptor()
{
    // Every write went through a stream of its own, closed by its writer: nothing is lost here.
    if (file) (void)std::fclose(file);
}

FlatFileKeeper::~FlatFileKeeper()
{
    LOCK(m_kept_mutex);
    for (const auto& entry : m_kept) Watch(entry.first, /*opened=*/false);
    m_kept.clear();
}

void FlatFileKeeper::Watch(int file_num, bool opened) const
{
    if (m_watch) m_watch(m_seq.FileName(FlatFilePos{file_num, 0}), opened);
}

bool FlatFileKeeper::Close(int file_num, FILE* file) const
{
    WITH_LOCK(m_kept_mutex, Watch(file_num, /*opened=*/false));
    if (std::fclose(file) != 0) {
        LogError("Failed to close file %d after flush", file_num);
        return false;
    }
    return true;
}

bool FlatFileKeeper::Names(const FlatFilePos& pos, FILE* file) const
{
    struct stat named {};
    struct stat kept {};
    return ::stat(fs::PathToString(m_seq.FileName(pos)).c_str(), &named) == 0 && ::fstat(::fileno(file), &kept) == 0 &&
           named.st_dev == kept.st_dev && named.st_ino == kept.st_ino;
}

FlatFileKeeper::Writing::~Writing()
{
    if (!m_descriptor) return;
    LOCK(m_keeper->m_kept_mutex);
    // A descriptor forgotten, or closed and opened anew, counts no writes of this one.
    const auto it = m_keeper->m_kept.find(m_file_num);
    if (it != m_keeper->m_kept.end() && it->second.descriptor == m_descriptor) --it->second.writers;
}

std::optional<FlatFileKeeper::Writing> FlatFileKeeper::BeginWrite(int file_num)
{
    LOCK(m_kept_mutex);
    Kept& kept = m_kept[file_num];
    if (!kept.descriptor) {
        FILE* file = m_seq.Open(FlatFilePos{file_num, 0});
        if (!file) {
            m_kept.erase(file_num);
            return std::nullopt;
        }
        kept.descriptor = std::make_shared<Descriptor>();
        kept.descriptor->file = file;
        Watch(file_num, /*opened=*/true);
    }
    ++kept.writers;
    ++kept.begun;
    return Writing{*this, file_num, kept.descriptor};
}

std::optional<FlatFileKeeper::Writing> FlatFileKeeper::BeginKeptWrite(int file_num)
{
    LOCK(m_kept_mutex);
    const auto it = m_kept.find(file_num);
    if (it == m_kept.end()) return std::nullopt;
    ++it->second.writers;
    ++it->second.begun;
    return Writing{*this, file_num, it->second.descriptor};
}

FlatFileSeq::Flushed FlatFileKeeper::Flush(const FlatFilePos& pos, bool finalize, const std::function<bool()>& refused)
{
    using Flushed = FlatFileSeq::Flushed;
    std::shared_ptr<Descriptor> descriptor;
    //! Writes begun before the commit, when none ran as it started: the commit covers them all.
    std::optional<uint64_t> covered;
    {
        LOCK(m_kept_mutex);
        const auto it = m_kept.find(pos.nFile);
        if (it != m_kept.end()) {
            descriptor = it->second.descriptor;
            if (it->second.writers == 0) covered = it->second.begun;
        }
    }
    if (descriptor && !Names(pos, descriptor->file)) {
        // The file was moved or removed behind the node's back: what the index would name is what
        // the name now opens, if anything, as when nothing is kept.
        LOCK(m_kept_mutex);
        const auto it = m_kept.find(pos.nFile);
        if (it != m_kept.end() && it->second.descriptor == descriptor) {
            m_kept.erase(it);
            Watch(pos.nFile, /*opened=*/false);
        }
        descriptor.reset();
    }
    if (!descriptor) {
        // Nothing was written since the file's last commit: any descriptor reaches its pages.
        FILE* file = m_seq.Open(FlatFilePos{pos.nFile, 0});
        if (!file) {
            LogError("%s: failed to open file %d\n", "Flush", pos.nFile);
            return Flushed::NO;
        }
        WITH_LOCK(m_kept_mutex, Watch(pos.nFile, /*opened=*/true));
        const Flushed flushed = refused && refused() ? Flushed::SYNC_FAILED : m_seq.Commit(file, pos, finalize);
        if (!Close(pos.nFile, file)) return flushed == Flushed::NO ? Flushed::NO : Flushed::SYNC_FAILED;
        return flushed;
    }
    const Flushed flushed = refused && refused() ? Flushed::SYNC_FAILED : m_seq.Commit(descriptor->file, pos, finalize);
    // A failed commit keeps the descriptor: the next one must hear what this one could not
    // settle, and a failure is latched by the caller anyway.
    if (flushed != Flushed::YES) return flushed;
    {
        LOCK(m_kept_mutex);
        const auto it = m_kept.find(pos.nFile);
        if (!covered || it == m_kept.end() || it->second.descriptor != descriptor || it->second.writers != 0 ||
            it->second.begun != *covered) {
            return flushed;
        }
        m_kept.erase(it);
    }
    // Nobody else holds it now (a writer takes it only from the map, and none was writing), so
    // its close is this commit's to report.
    return Close(pos.nFile, std::exchange(descriptor->file, nullptr)) ? flushed : Flushed::SYNC_FAILED;
}

void FlatFileKeeper::Forget(int file_num)
{
    LOCK(m_kept_mutex);
    // The descriptor closes with its last holder; the file's bytes are not wanted any more.
    if (m_kept.erase(file_num) != 0) Watch(file_num, /*opened=*/false);
}

size_t FlatFileKeeper::Count() const { return WITH_LOCK(m_kept_mutex, return m_kept.size()); }

bool FlatFileKeeper::Keeps(int file_num) const { return WITH_LOCK(m_kept_mutex, return m_kept.contains(file_num)); }

std::vector<int> FlatFileKeeper::Idle() const
{
    LOCK(m_kept_mutex);
    std::vector<int> idle;
    for (const auto& [file_num, kept] : m_kept) {
        if (kept.writers == 0) idle.push_back(file_num);
    }
    return idle;
}

void FlatFileKeeper::SetWatch(std::function<void(const fs::path& file, bool opened)> watch)
{
    LOCK(m_kept_mutex);
    m_watch = std::move(watch);
}

namespace {
/** Reads until `dst` is full; nullopt, or why not. */
std::optional<std::string> ReadFully(int fd, std::span<std::byte> dst, uint64_t offset)
{
    while (!dst.empty()) {
        const ssize_t n = ::pread(fd, dst.data(), dst.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return SystemErrorString(errno);
        }
        if (n == 0) return "end of file";
        dst = dst.subspan(static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
    }
    return std::nullopt;
}
} // namespace

FlatFileReader::FlatFileReader(const FlatFileSeq& seq, const FlatFilePos& pos)
{
    if (pos.IsNull()) return;
    const fs::path path = seq.FileName(pos);
    do {
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (m_fd < 0 && errno == EINTR);
    if (m_fd < 0) LogError("Unable to open file %s", fs::PathToString(path));
}

FlatFileReader::~FlatFileReader()
{
    // Nothing was written through this descriptor, so a failing close loses no data.
    if (m_fd >= 0) ::close(m_fd);
}

std::optional<uint64_t> FlatFileReader::Size() const
{
    struct stat st;
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || st.st_size < 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

std::optional<std::string> FlatFileReader::Read(std::span<std::byte> dst, uint64_t offset, const Obfuscation& key) const
{
    if (m_fd < 0) return "file not open";
    // One read and then one pass over the bytes for the key. Reading in pieces and XORing each
    // while it is still in the core's own cache costs more in system calls than it saves: the
    // pieces that stay cached are small enough to need a dozen reads for a large block.
    auto error = ReadFully(m_fd, dst, offset);
    if (!error) key(dst, offset);
    return error;
}
