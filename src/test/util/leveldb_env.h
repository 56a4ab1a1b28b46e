#ifndef HALMIRET_TEST_UTIL_LEVELDB_ENV_H
#define HALMIRET_TEST_UTIL_LEVELDB_ENV_H

// A LevelDB environment over the real default one that fails or holds chosen calls, so tests run
// the real engine with an injected fault instead of a mock:
//   - fail_log_append: appends to the write-ahead log (*.log) fail with an I/O error, writing
//     nothing (LevelDB keeps going after such a failure; a failed sync would stop it for good);
//   - log_bytes_left: when not negative, the log takes that many more bytes; the append that
//     would go beyond fails as above, and so does every later one;
//   - fail_lock: opening a database fails at its lock file;
//   - hold_table_writes: creating a table file (*.ldb) waits until the flag is cleared, which
//     keeps a compaction running for as long as a test needs.
// The flags may be changed from any thread while the database runs.

#include <leveldb/env.h>
#include <leveldb/status.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace test {

class FaultEnv : public leveldb::EnvWrapper
{
public:
    FaultEnv() : leveldb::EnvWrapper{leveldb::Env::Default()} {}

    std::atomic<bool> fail_log_append{false};
    std::atomic<int64_t> log_bytes_left{-1};
    std::atomic<bool> fail_lock{false};
    std::atomic<bool> hold_table_writes{false};
    //! Table files whose creation is being held right now.
    std::atomic<int> held{0};

    leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override
    {
        if (EndsWith(f, ".ldb")) {
            ++held;
            while (hold_table_writes) std::this_thread::sleep_for(std::chrono::milliseconds{1});
            --held;
        }
        leveldb::Status s = target()->NewWritableFile(f, r);
        if (s.ok() && EndsWith(f, ".log")) *r = new LogFile{*this, *r};
        return s;
    }

    leveldb::Status LockFile(const std::string& f, leveldb::FileLock** l) override
    {
        if (fail_lock) return leveldb::Status::IOError(f, "injected lock failure");
        return target()->LockFile(f, l);
    }

private:
    static bool EndsWith(const std::string& s, const std::string& suffix)
    {
        return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

    class LogFile : public leveldb::WritableFile
    {
    public:
        LogFile(FaultEnv& env, leveldb::WritableFile* file) : m_env{env}, m_file{file} {}
        leveldb::Status Append(const leveldb::Slice& data) override
        {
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
        leveldb::Status Close() override { return m_file->Close(); }
        leveldb::Status Flush() override { return m_file->Flush(); }
        leveldb::Status Sync() override { return m_file->Sync(); }

    private:
        FaultEnv& m_env;
        std::unique_ptr<leveldb::WritableFile> m_file;
    };
};

} // namespace test

#endif
