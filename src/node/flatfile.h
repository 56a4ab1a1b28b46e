// Numbered append-only data files (blk00000.dat, rev00000.dat, ...) in one directory, and
// positions within them.
//
// FlatFileSeq is an immutable value: it keeps no file open, so its operations are const and safe
// to call from several threads at once; FlatFileKeeper keeps the descriptors a file's unsynced
// bytes are committed through, its lock taken last. A stream returned by Open belongs to the caller, who
// closes it. Callers serialise writers themselves (each appends only to a range it reserved).
// Failures are reported by a null stream, a zero result or false, with an error line in the log;
// only a failure to create the directory throws.
#ifndef HALMIRET_NODE_FLATFILE_H
#define HALMIRET_NODE_FLATFILE_H

#include <util/fs.h>
#include <util/obfuscation.h>
#include <util/sync.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct FlatFilePos {
    int32_t nFile{-1};
    uint64_t nPos{0};

    FlatFilePos() = default;
    FlatFilePos(int32_t file, uint64_t pos) : nFile{file}, nPos{pos} {}

    friend bool operator==(const FlatFilePos& a, const FlatFilePos& b) = default;

    bool IsNull() const { return nFile == -1; }
    std::string ToString() const;
};

class FlatFileSeq
{
    const fs::path m_dir;
    const char* const m_prefix;
    const uint64_t m_chunk_size;

    //! The file's size once `add_size` bytes fit at `pos` in whole chunks, and the growth to it
    //! from `pos`; none when the chunks reached already hold them.
    struct Growth {
        uint64_t new_size;
        uint64_t inc_size;
    };
    std::optional<Growth> ChunkGrowth(const FlatFilePos& pos, size_t add_size) const;

public:
    /** Throws std::invalid_argument("chunk_size must be positive") for a zero chunk size. */
    FlatFileSeq(fs::path dir, const char* prefix, uint64_t chunk_size);

    fs::path FileName(const FlatFilePos& pos) const;

    /** Opens the position's file ("rb" or "rb+", creating it and its folder with "wb+" when
     *  writable) and seeks to nPos. Null on failure; a read-only open creates nothing. */
    FILE* Open(const FlatFilePos& pos, bool read_only = false) const;

    /** Grows the file in whole chunks so that `add_size` bytes fit at `pos`. Returns the growth in
     *  bytes (0 when none was needed or it failed); `out_of_space` is set when the disk lacks the
     *  growth plus the 50 MiB reserve. */
    size_t Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space) const;

    /** Allocates on disk, ahead of Allocate and without its caller's locks, the chunks that
     *  `add_size` bytes at `pos` reach: the file system's search for free space (which reads its
     *  maps from the disk when they are not cached) is then over when Allocate runs, which finds
     *  the file grown and has nothing left to do. Best effort and Linux only: never creates the
     *  file, never writes a byte (a range the file system cannot allocate is left to Allocate),
     *  leaves the disk's reserve alone. */
    void AllocateAhead(const FlatFilePos& pos, size_t add_size) const;

    /** What Flush did. */
    enum class Flushed {
        YES,
        //! The file could not be opened or truncated: no sync ran, and a later Flush may still
        //! commit its bytes.
        NO,
        //! The sync of the file or of its folder, or the close after it, failed: it may have
        //! been the system's one report that it could not store bytes of the file.
        SYNC_FAILED,
    };
    /** Commits the file to disk; with `finalize`, first truncates it to pos.nPos. */
    [[nodiscard]] Flushed Flush(const FlatFilePos& pos, bool finalize = false) const;
    /** Flush through `file`, an open stream of the position's file, which stays open. */
    [[nodiscard]] Flushed Commit(FILE* file, const FlatFilePos& pos, bool finalize) const;

    /** Starts the disk's writeback of the file's `length` bytes from pos.nPos without waiting
     *  for it (StartFileWriteback), so that a later Flush finds little left to write. A hint:
     *  false when it could not be given, which changes nothing about what Flush must do. Never
     *  creates the file. */
    bool StartWriteback(const FlatFilePos& pos, uint64_t length) const;

    /** What RecyclePages did. */
    enum class Recycled {
        YES,
        //! The hint could not be given (no such file, no support, a refused call): nothing is
        //! known about the bytes, and Flush decides as ever.
        NO,
        //! The wait for the write-back failed: the disk did not take bytes of the file. The
        //! system tells each open file of such a failure once and then marks it seen, so a
        //! descriptor opened later for Flush may never hear of it: the caller must keep this
        //! report for the file's flushes.
        WRITEBACK_FAILED,
    };
    /** Writes the file's `length` bytes from pos.nPos back to the disk, waiting for it, and then
     *  gives their page-cache pages back to the system, so that the next records are written
     *  into pages freed moments ago rather than new ones, which the system may have to zero
     *  first. Their data is then read from the disk when next read. Commits nothing: Flush stays
     *  what makes the bytes durable. Never creates the file. */
    [[nodiscard]] Recycled RecyclePages(const FlatFilePos& pos, uint64_t length) const;

    /** Truncates the file to pos.nPos (its space allocated ahead goes back) without committing
     *  it: for a file nothing more is appended to, whose commit comes later. */
    [[nodiscard]] bool Truncate(const FlatFilePos& pos) const;
};

/** Descriptors of a sequence's files, each kept open from the first write of a range not yet
 *  committed until the commit that makes the range durable, which goes through it. The system
 *  reports a failed write-back once to every descriptor that was open when it happened and to
 *  none opened after another descriptor's sync took the report (another process's fsync of the
 *  file, say): a descriptor opened for the commit alone could hear nothing of bytes it never
 *  stored. Only files with such a range are kept, one descriptor each. Thread-safe, except that
 *  the commits of one file must not run at once (its caller serialises them); the writes
 *  themselves go through streams of their own and may run beside any commit. */
class FlatFileKeeper
{
    //! A file's descriptor, shared by the writes and commits that go through it; it closes with
    //! its last holder.
    struct Descriptor {
        FILE* file{nullptr};
        Descriptor() = default;
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        ~Descriptor();
    };
    //! What is kept of a file: its descriptor, the writes under way and the writes begun since
    //! the descriptor was opened. Reached only through m_kept, under m_kept_mutex.
    struct Kept {
        std::shared_ptr<Descriptor> descriptor;
        int writers{0};
        uint64_t begun{0};
    };
    const FlatFileSeq& m_seq;
    mutable Mutex m_kept_mutex;
    std::map<int, Kept> m_kept GUARDED_BY(m_kept_mutex);
    //! Told of each descriptor a commit goes through as it is opened (true) and closed (false).
    std::function<void(const fs::path& file, bool opened)> m_watch GUARDED_BY(m_kept_mutex);

    void Watch(int file_num, bool opened) const EXCLUSIVE_LOCKS_REQUIRED(m_kept_mutex);
    /** Whether the position's file name still names the file `file` is open on. */
    bool Names(const FlatFilePos& pos, FILE* file) const;
    /** Closes a descriptor nobody else holds; false when the close failed. */
    bool Close(int file_num, FILE* file) const LOCKS_EXCLUDED(m_kept_mutex);

public:
    explicit FlatFileKeeper(const FlatFileSeq& seq) : m_seq{seq} {}
    /** Closes the kept descriptors without committing them. */
    ~FlatFileKeeper();
    FlatFileKeeper(const FlatFileKeeper&) = delete;
    FlatFileKeeper& operator=(const FlatFileKeeper&) = delete;

    /** A write to a file under way: until it ends, the file's descriptor stays kept. */
    class Writing
    {
        friend class FlatFileKeeper;
        FlatFileKeeper* m_keeper;
        int m_file_num;
        std::shared_ptr<Descriptor> m_descriptor;
        Writing(FlatFileKeeper& keeper, int file_num, std::shared_ptr<Descriptor> descriptor)
            : m_keeper{&keeper}, m_file_num{file_num}, m_descriptor{std::move(descriptor)}
        {}

    public:
        Writing(Writing&& other) noexcept = default;
        Writing& operator=(Writing&&) = delete;
        Writing(const Writing&) = delete;
        ~Writing();
    };
    /** To be held over a write to file `file_num`: opens its descriptor first unless it is kept
     *  (creating the file and its folder as FlatFileSeq::Open does). None when it cannot be
     *  opened, and then nothing may be written to the file. */
    [[nodiscard]] std::optional<Writing> BeginWrite(int file_num) LOCKS_EXCLUDED(m_kept_mutex);
    /** BeginWrite for a file whose descriptor is kept; none, and nothing opened, when it is not. */
    [[nodiscard]] std::optional<Writing> BeginKeptWrite(int file_num) LOCKS_EXCLUDED(m_kept_mutex);

    /** FlatFileSeq::Flush through the file's kept descriptor (opened anew when none is kept: its
     *  bytes were all committed before). `refused` is asked once the descriptor is open whether
     *  the commit fails as if the system had refused it (a test aid; none: never). The descriptor
     *  is closed after a commit unless a write began or ran during it: the next commit covers
     *  that one. */
    [[nodiscard]] FlatFileSeq::Flushed Flush(const FlatFilePos& pos, bool finalize,
                                             const std::function<bool()>& refused = {}) LOCKS_EXCLUDED(m_kept_mutex);

    /** Lets go of the descriptor of a file that is being removed, uncommitted: it closes once no
     *  write or commit under way holds it. */
    void Forget(int file_num) LOCKS_EXCLUDED(m_kept_mutex);

    /** How many descriptors are kept. */
    size_t Count() const LOCKS_EXCLUDED(m_kept_mutex);
    /** Whether the descriptor of file `file_num` is kept: false means that every byte written to
     *  the file was committed (or the file forgotten). */
    bool Keeps(int file_num) const LOCKS_EXCLUDED(m_kept_mutex);
    /** The files whose descriptor is kept and that no write holds, lowest first: those a commit
     *  now closes, unless a write begins during it. */
    std::vector<int> Idle() const LOCKS_EXCLUDED(m_kept_mutex);

    /** Installs `watch` (empty: none), told of every later open and close of a descriptor that a
     *  commit goes through. A test aid. */
    void SetWatch(std::function<void(const fs::path& file, bool opened)> watch) LOCKS_EXCLUDED(m_kept_mutex);
};

/** One file of a sequence opened for reading only, read by absolute offset: there is no shared
 *  file position, so nothing needs a seek and every read is one system call or a few. A read takes
 *  the stored key off the bytes by their file offsets. Never creates a file or a directory. Not
 *  copyable; the file closes with the reader. Failures are values, never exceptions. */
class FlatFileReader
{
    int m_fd{-1};

public:
    /** Opens the position's file; null (logged "Unable to open file %s") when it cannot be. */
    FlatFileReader(const FlatFileSeq& seq, const FlatFilePos& pos);
    ~FlatFileReader();
    FlatFileReader(const FlatFileReader&) = delete;
    FlatFileReader& operator=(const FlatFileReader&) = delete;

    bool IsNull() const { return m_fd < 0; }

    /** The file's size in bytes; nullopt when it cannot be had. */
    std::optional<uint64_t> Size() const;

    /** Fills `dst` with the file's bytes from `offset` on, `key` removed. Returns nullopt on
     *  success, otherwise why it failed: "end of file" when the file ends first, or the system's
     *  error text. `dst` is unspecified after a failure. */
    std::optional<std::string> Read(std::span<std::byte> dst, uint64_t offset, const Obfuscation& key) const;
};

#endif
