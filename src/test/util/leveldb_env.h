#ifndef HALMIRET_TEST_UTIL_LEVELDB_ENV_H
#define HALMIRET_TEST_UTIL_LEVELDB_ENV_H

// A LevelDB environment over the wrapper's own one (NonMappingEnv, so that test databases read
// their tables as the node's do) that fails or holds chosen calls, so tests run the real engine
// with an injected fault instead of a mock:
//   - fail_table_reads: every read of a table file (*.ldb) fails as a failing disk answers it,
//     with the I/O error of EIO, reading nothing;
//   - fail_log_append: appends to the write-ahead log (*.log) fail with an I/O error, writing
//     nothing (LevelDB keeps going after such a failure; a failed sync would stop it for good);
//   - log_bytes_left: when not negative, the log takes that many more bytes; the append that
//     would go beyond fails as above, and so does every later one;
//   - fail_lock: opening a database fails at its lock file;
//   - hold_table_writes: creating a table file (*.ldb) waits until the flag is cleared, which
//     keeps a compaction running for as long as a test needs; PassOneTable lets one table held
//     (or the next one to be) go ahead while the rest stay held, so that which table is made and
//     which waits does not depend on how the threads are scheduled;
//   - FailNth(call, n, lasting): the n-th opening of a file for writing, append to a written
//     file or sync of one from now on fails with an I/O error (n = 1: the next), and with
//     `lasting` so does every one after it, until Heal. Calls() counts the calls of each kind
//     made so far, so that a test can learn how many an operation makes;
//   - DropUnsynced: a power cut. Every file written through the environment loses what it
//     received since its last sync (a file created and never synced loses everything), so the
//     databases, opened again, see only what the disk was made to hold;
//   - tear_logs: the power cut leaves a write-ahead log its size instead, with what it received
//     since its last sync kept up to the next 4 KiB page of the file and zeros from there on, as
//     a file system that grew the file before the data reached the disk leaves it;
//   - WatchOutside / CommitOutside: files written outside LevelDB (the block and undo files)
//     take part. A commit the writer reports counts as a sync call (it may fail like one), and
//     what the file holds at that moment is what it keeps at the power cut; a watched file never
//     committed keeps what it held when the watch began, or nothing if it is new;
//   - SetDiskFault(folder, error): the files of one folder answer as a read-only (EROFS), denied
//     (EACCES), full (ENOSPC) or failing (EIO) disk does, in the words of LevelDB's POSIX
//     environment, "IO error: <file>: <strerror>", so that the causes the node tells apart by
//     those words can be met without a real disk (and by a test running as root, whom a folder's
//     access rights do not refuse).
// The flags may be changed from any thread while the database runs.

#include <dbwrapper_env.h>

#include <leveldb/env.h>
#include <leveldb/status.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace test {

class FaultEnv : public leveldb::EnvWrapper
{
public:
    enum Call { OPEN, WRITE, SYNC, CALL_KINDS };

    FaultEnv() : leveldb::EnvWrapper{NonMappingEnv()} {}

    void FailNth(Call call, int64_t n, bool lasting)
    {
        m_lasting[call] = lasting;
        m_fail_at[call] = m_calls[call] + n;
        m_failed = false;
    }
    void Heal()
    {
        for (auto& at : m_fail_at) at = 0;
        m_failed = false;
    }
    int64_t Calls(Call call) const { return m_calls[call]; }
    //! Whether a call failed since the last Heal or FailNth.
    bool Failed() const { return m_failed; }

    std::atomic<bool> fail_table_reads{false};
    std::atomic<bool> fail_log_append{false};
    std::atomic<int64_t> log_bytes_left{-1};
    std::atomic<bool> fail_lock{false};
    std::atomic<bool> hold_table_writes{false};
    std::atomic<bool> tear_logs{false};

    /** From now on the files in `folder` fail as a disk whose fault is `error` fails them: EROFS
     *  and EACCES refuse whatever would change the folder (creating a file, opening one to append
     *  to or lock it, removing or renaming one) and let reads through; ENOSPC refuses appends and
     *  syncs, as a full disk lets files be opened and removed; EIO refuses every read, append and
     *  sync. 0 mends the disk. */
    void SetDiskFault(const std::string& folder, int error)
    {
        std::lock_guard lock{m_disk_mutex};
        m_disk_folder = folder + "/";
        m_disk_error = error;
    }
    //! Table files whose creation is being held right now.
    std::atomic<int> held{0};
    void PassOneTable() { ++m_table_passes; }

    leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override
    {
        if (EndsWith(f, ".ldb")) {
            ++held;
            while (hold_table_writes && !TakeTablePass()) std::this_thread::sleep_for(std::chrono::milliseconds{1});
            --held;
        }
        if (Fails(OPEN)) {
            *r = nullptr;
            return leveldb::Status::IOError(f, "injected open failure");
        }
        if (const int error = DiskFault(f, CHANGE)) {
            *r = nullptr;
            return PosixError(f, error);
        }
        leveldb::Status s = target()->NewWritableFile(f, r);
        if (s.ok()) {
            SetSynced(f, 0);
            *r = new File{*this, *r, f, 0};
        }
        return s;
    }

    leveldb::Status NewRandomAccessFile(const std::string& f, leveldb::RandomAccessFile** r) override
    {
        if (const int error = DiskFault(f, READ)) {
            *r = nullptr;
            return PosixError(f, error);
        }
        leveldb::Status s = target()->NewRandomAccessFile(f, r);
        if (s.ok() && EndsWith(f, ".ldb")) *r = new TableReader{*this, *r, f};
        return s;
    }

    leveldb::Status NewSequentialFile(const std::string& f, leveldb::SequentialFile** r) override
    {
        if (const int error = DiskFault(f, READ)) {
            *r = nullptr;
            return PosixError(f, error);
        }
        return target()->NewSequentialFile(f, r);
    }

    leveldb::Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override
    {
        if (Fails(OPEN)) {
            *r = nullptr;
            return leveldb::Status::IOError(f, "injected open failure");
        }
        if (const int error = DiskFault(f, CHANGE)) {
            *r = nullptr;
            return PosixError(f, error);
        }
        uint64_t size{0};
        if (!target()->GetFileSize(f, &size).ok()) size = 0;
        leveldb::Status s = target()->NewAppendableFile(f, r);
        if (s.ok()) {
            // What the file held before this run counts as on the disk.
            if (!Tracked(f)) SetSynced(f, size);
            *r = new File{*this, *r, f, size};
        }
        return s;
    }

    leveldb::Status RenameFile(const std::string& from, const std::string& to) override
    {
        if (const int error = DiskFault(from, CHANGE)) return PosixError(from, error);
        leveldb::Status s = target()->RenameFile(from, to);
        if (s.ok()) {
            std::lock_guard lock{m_synced_mutex};
            if (const auto it = m_synced.find(from); it != m_synced.end()) {
                m_synced[to] = it->second;
                m_synced.erase(it);
            } else {
                m_synced.erase(to);
            }
        }
        return s;
    }

    leveldb::Status RemoveFile(const std::string& f) override
    {
        if (const int error = DiskFault(f, CHANGE)) return PosixError(f, error);
        leveldb::Status s = target()->RemoveFile(f);
        if (s.ok()) {
            std::lock_guard lock{m_synced_mutex};
            m_synced.erase(f);
        }
        return s;
    }

    /** The power cut: cuts every file written through this environment back to its size at its
     *  last sync, and puts every watched file back to what it held at its last commit. Call with
     *  every database on the environment closed and no watched file being written. Answers how
     *  many files lost bytes. */
    int DropUnsynced()
    {
        std::lock_guard lock{m_synced_mutex};
        int cut{0};
        for (const auto& [name, synced] : m_synced) {
            uint64_t size{0};
            if (!target()->GetFileSize(name, &size).ok() || size <= synced) continue;
            if (tear_logs && EndsWith(name, ".log")) {
                const uint64_t page = (synced / PAGE_SIZE + 1) * PAGE_SIZE;
                if (page < size && ZeroFrom(name, page, size)) ++cut;
                continue;
            }
            if (::truncate(name.c_str(), static_cast<off_t>(synced)) == 0) ++cut;
        }
        m_synced.clear();
        for (const auto& [dir, prefixes] : m_watched) {
            std::vector<std::string> names;
            (void)target()->GetChildren(dir, &names);
            for (const std::string& child : names) {
                if (!Watches(prefixes, child)) continue;
                const std::string name = dir + "/" + child;
                const auto it = m_committed.find(name);
                const Content kept = it == m_committed.end() ? Content{} : it->second;
                if (ReadContent(name) == kept) continue;
                WriteContent(name, kept);
                ++cut;
            }
        }
        m_watched.clear();
        m_committed.clear();
        return cut;
    }

    /** Takes part the files of `dir` whose names start with one of `prefixes`: what they hold
     *  now counts as on the disk. */
    void WatchOutside(const std::string& dir, std::vector<std::string> prefixes)
    {
        std::lock_guard lock{m_synced_mutex};
        std::vector<std::string> names;
        (void)target()->GetChildren(dir, &names);
        for (const std::string& child : names) {
            if (Watches(prefixes, child)) m_committed[dir + "/" + child] = ReadContent(dir + "/" + child);
        }
        m_watched.emplace_back(dir, std::move(prefixes));
    }

    /** The writer is about to commit the watched `file`: answers whether the commit fails, as a
     *  sync call; when it does not, what the file holds now counts as on the disk. */
    bool CommitOutside(const std::string& file)
    {
        if (Fails(SYNC)) return true;
        std::lock_guard lock{m_synced_mutex};
        m_committed[file] = ReadContent(file);
        return false;
    }

    leveldb::Status LockFile(const std::string& f, leveldb::FileLock** l) override
    {
        if (fail_lock) return leveldb::Status::IOError(f, "injected lock failure");
        // The lock file is opened for writing, created when missing, before it is locked.
        if (const int error = DiskFault(f, CHANGE)) return PosixError(f, error);
        return target()->LockFile(f, l);
    }

private:
    bool TakeTablePass()
    {
        int passes = m_table_passes.load();
        while (passes > 0) {
            if (m_table_passes.compare_exchange_weak(passes, passes - 1)) return true;
        }
        return false;
    }
    std::atomic<int> m_table_passes{0};
    //! What a call does to a file, as a disk's fault meets it.
    enum DiskCall { READ, CHANGE, APPEND };

    mutable std::mutex m_disk_mutex;
    std::string m_disk_folder;
    int m_disk_error{0};

    /** The error the disk's fault gives `call` on the file `f`; 0 for none. */
    int DiskFault(const std::string& f, DiskCall call) const
    {
        std::lock_guard lock{m_disk_mutex};
        if (m_disk_error == 0 || !f.starts_with(m_disk_folder)) return 0;
        switch (m_disk_error) {
        case EROFS:
        case EACCES: return call == CHANGE ? m_disk_error : 0;
        case ENOSPC: return call == APPEND ? m_disk_error : 0;
        default: return call == CHANGE ? 0 : m_disk_error;
        }
    }

    //! LevelDB's POSIX environment's status for a failed call on `f` with `error`.
    static leveldb::Status PosixError(const std::string& f, int error)
    {
        return leveldb::Status::IOError(f, std::strerror(error));
    }

    std::array<std::atomic<int64_t>, CALL_KINDS> m_calls{};
    //! The call count at which a call fails; 0: none.
    std::array<std::atomic<int64_t>, CALL_KINDS> m_fail_at{};
    std::array<std::atomic<bool>, CALL_KINDS> m_lasting{};
    std::atomic<bool> m_failed{false};

    //! By file name: the bytes the file held at its last sync.
    std::mutex m_synced_mutex;
    std::map<std::string, uint64_t> m_synced;

    //! A watched file's bytes, its trailing zeros (space allocated ahead) kept as a count only.
    struct Content {
        std::string data;
        uint64_t size{0};
        friend bool operator==(const Content&, const Content&) = default;
    };
    std::vector<std::pair<std::string, std::vector<std::string>>> m_watched;
    //! By file name: what a watched file held at its last commit.
    std::map<std::string, Content> m_committed;

    static constexpr uint64_t PAGE_SIZE{4096};
    static bool ZeroFrom(const std::string& name, uint64_t from, uint64_t size)
    {
        std::fstream file{name, std::ios::binary | std::ios::in | std::ios::out};
        file.seekp(static_cast<std::streamoff>(from));
        const std::string zeros(size - from, '\0');
        file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        return static_cast<bool>(file);
    }
    static bool Watches(const std::vector<std::string>& prefixes, const std::string& name)
    {
        for (const std::string& prefix : prefixes) {
            if (name.starts_with(prefix)) return true;
        }
        return false;
    }
    static Content ReadContent(const std::string& name)
    {
        Content content;
        std::ifstream file{name, std::ios::binary | std::ios::ate};
        if (!file) return content;
        content.size = static_cast<uint64_t>(file.tellg());
        content.data.resize(content.size);
        file.seekg(0);
        file.read(content.data.data(), static_cast<std::streamsize>(content.size));
        content.data.erase(content.data.find_last_not_of('\0') + 1);
        return content;
    }
    static void WriteContent(const std::string& name, const Content& content)
    {
        {
            std::ofstream file{name, std::ios::binary | std::ios::trunc};
            file.write(content.data.data(), static_cast<std::streamsize>(content.data.size()));
        }
        (void)::truncate(name.c_str(), static_cast<off_t>(content.size));
    }

    void SetSynced(const std::string& f, uint64_t size)
    {
        std::lock_guard lock{m_synced_mutex};
        m_synced[f] = size;
    }
    bool Tracked(const std::string& f)
    {
        std::lock_guard lock{m_synced_mutex};
        return m_synced.contains(f);
    }

    bool Fails(Call call)
    {
        const int64_t n = ++m_calls[call];
        const int64_t at = m_fail_at[call];
        const bool fails = at != 0 && (n == at || (m_lasting[call] && n > at));
        if (fails) m_failed = true;
        return fails;
    }

    static bool EndsWith(const std::string& s, const std::string& suffix)
    {
        return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

    class TableReader : public leveldb::RandomAccessFile
    {
    public:
        TableReader(const FaultEnv& env, leveldb::RandomAccessFile* file, std::string name)
            : m_env{env}, m_file{file}, m_name{std::move(name)}
        {}
        leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result, char* scratch) const override
        {
            const int error = m_env.fail_table_reads ? EIO : m_env.DiskFault(m_name, READ);
            if (error == 0) return m_file->Read(offset, n, result, scratch);
            *result = leveldb::Slice{};
            return PosixError(m_name, error);
        }

    private:
        const FaultEnv& m_env;
        const std::unique_ptr<leveldb::RandomAccessFile> m_file;
        const std::string m_name;
    };

    class File : public leveldb::WritableFile
    {
    public:
        File(FaultEnv& env, leveldb::WritableFile* file, std::string name, uint64_t size)
            : m_env{env}, m_file{file}, m_name{std::move(name)}, m_log{EndsWith(m_name, ".log")}, m_size{size}
        {}
        leveldb::Status Append(const leveldb::Slice& data) override
        {
            leveldb::Status s = AppendThrough(data);
            if (s.ok()) m_size += data.size();
            return s;
        }
        leveldb::Status Close() override { return m_file->Close(); }
        leveldb::Status Flush() override { return m_file->Flush(); }
        leveldb::Status Sync() override
        {
            if (m_env.Fails(SYNC)) return leveldb::Status::IOError("file", "injected sync failure");
            if (const int error = m_env.DiskFault(m_name, APPEND)) return PosixError(m_name, error);
            leveldb::Status s = m_file->Sync();
            if (s.ok()) m_env.SetSynced(m_name, m_size);
            return s;
        }

    private:
        FaultEnv& m_env;
        std::unique_ptr<leveldb::WritableFile> m_file;
        const std::string m_name;
        const bool m_log;
        //! Bytes the file holds, synced or not.
        uint64_t m_size;

        leveldb::Status AppendThrough(const leveldb::Slice& data)
        {
            if (m_env.Fails(WRITE)) return leveldb::Status::IOError("file", "injected write failure");
            if (const int error = m_env.DiskFault(m_name, APPEND)) return PosixError(m_name, error);
            if (!m_log) return m_file->Append(data);
            if (m_env.fail_log_append) return leveldb::Status::IOError("log", "injected append failure");
            const int64_t left = m_env.log_bytes_left;
            if (left >= 0) {
                if (static_cast<uint64_t>(left) < data.size()) {
                    m_env.fail_log_append = true;
                    return leveldb::Status::IOError("log", "injected append failure");
                }
                m_env.log_bytes_left = left - static_cast<int64_t>(data.size());
            }
            return m_file->Append(data);
        }
    };
};

} // namespace test

#endif
