// The block folder synced ahead of the index writes: a sync once enough bytes are written, never a
// wait for one by the writer, one more sync for what was written while one ran, a failure that
// stops nothing, and a stop that waits for the sync under way only.

#include <block_sync_ahead.h>

#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <test/util/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

namespace {
using namespace std::chrono_literals;
constexpr uint64_t SYNC_EVERY_BYTES{BlockSyncAhead::SYNC_EVERY};

/** A sync that counts its calls and, while `hold` is set, waits for `Release`. */
class HeldSync
{
public:
    explicit HeldSync(bool hold = false) : m_hold{hold} {}

    BlockSyncAhead::SyncFunction Function()
    {
        return [this](const fs::path&) {
            ++m_started;
            if (m_hold) m_release.wait();
            ++m_done;
            return m_result.load();
        };
    }
    void Release() { m_released.set_value(); }
    int Started() const { return m_started; }
    int Done() const { return m_done; }
    void Fail() { m_result = false; }

private:
    const bool m_hold;
    std::promise<void> m_released;
    std::shared_future<void> m_release{m_released.get_future().share()};
    std::atomic<int> m_started{0}, m_done{0};
    std::atomic<bool> m_result{true};
};

TEST(BlockSyncAheadTest, SyncsOnceEnoughIsWritten)
{
    struct Case {
        const char* name;
        std::vector<uint64_t> writes;
        int syncs;
    };
    const Case cases[] = {
        {"nothing written", {}, 0},
        {"one byte short", {SYNC_EVERY_BYTES - 1}, 0},
        {"short in pieces", {SYNC_EVERY_BYTES / 4, SYNC_EVERY_BYTES / 4, SYNC_EVERY_BYTES / 4}, 0},
        {"exactly the amount", {SYNC_EVERY_BYTES}, 1},
        {"reached in pieces", {SYNC_EVERY_BYTES / 2, SYNC_EVERY_BYTES / 4, SYNC_EVERY_BYTES / 4}, 1},
        {"far past it at once", {5 * SYNC_EVERY_BYTES}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldSync fake;
        BlockSyncAhead ahead{"/unused", fake.Function()};
        for (const uint64_t bytes : c.writes) ahead.Written(bytes);
        if (c.syncs > 0) {
            EXPECT_TRUE(test::WaitFor([&] { return fake.Done() == c.syncs; }));
        }
        ahead.Stop();
        EXPECT_EQ(fake.Started(), c.syncs);
    }
}

TEST(BlockSyncAheadTest, WriterNeverWaitsAndWhatCameDuringASyncIsSyncedNext)
{
    HeldSync fake{/*hold=*/true};
    BlockSyncAhead ahead{"/unused", fake.Function()};
    ahead.Written(SYNC_EVERY_BYTES);
    ASSERT_TRUE(test::WaitFor([&] { return fake.Started() == 1; }));
    // The sync hangs: writes go on all the same, bounded in time.
    auto writes = std::async(std::launch::async, [&] {
        for (int i = 0; i < 8; ++i) ahead.Written(SYNC_EVERY_BYTES / 2);
    });
    ASSERT_EQ(writes.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fake.Started(), 1);
    fake.Release();
    // Four syncs' worth came while one ran: one sync covers them, and then none is due.
    ASSERT_TRUE(test::WaitFor([&] { return fake.Done() == 2; }));
    ahead.Written(SYNC_EVERY_BYTES - 1);
    ahead.Stop();
    EXPECT_EQ(fake.Started(), 2);
}

TEST(BlockSyncAheadTest, AFailedSyncIsLoggedAndTheNextOneStillComes)
{
    // A warning, not a debug line: the disk may be failing, though the files' commits decide.
    test::LogCapture log;
    HeldSync fake;
    fake.Fail();
    BlockSyncAhead ahead{"/some/blocks", fake.Function()};
    ahead.Written(SYNC_EVERY_BYTES);
    ASSERT_TRUE(test::WaitFor([&] { return fake.Done() == 1; }));
    ahead.Written(SYNC_EVERY_BYTES);
    EXPECT_TRUE(test::WaitFor([&] { return fake.Done() == 2; }));
    ahead.Stop();
    EXPECT_NE(log.Text().find("[warning] Syncing the file system of /some/blocks ahead of the block index failed"),
              std::string::npos);
}

TEST(BlockSyncAheadTest, StopWaitsForTheSyncUnderWayAndThenStartsNone)
{
    HeldSync fake{/*hold=*/true};
    BlockSyncAhead ahead{"/unused", fake.Function()};
    ahead.Written(SYNC_EVERY_BYTES);
    ASSERT_TRUE(test::WaitFor([&] { return fake.Started() == 1; }));
    auto stop = std::async(std::launch::async, [&] { ahead.Stop(); });
    EXPECT_EQ(stop.wait_for(50ms), std::future_status::timeout);
    fake.Release();
    ASSERT_EQ(stop.wait_for(5s), std::future_status::ready);
    // Nothing written after the stop starts a sync.
    ahead.Written(3 * SYNC_EVERY_BYTES);
    EXPECT_EQ(fake.Started(), 1);
    EXPECT_EQ(fake.Done(), 1);
}

TEST(BlockSyncAheadTest, SyncsARealFileSystem)
{
    test::TempDir dir;
    test::WriteTextFile(dir / "blk00000.dat", "block bytes");
    EXPECT_TRUE(BlockSyncAhead::SyncFileSystem(dir.path()));
    EXPECT_FALSE(BlockSyncAhead::SyncFileSystem(dir / "missing"));
    EXPECT_FALSE(BlockSyncAhead::SyncFileSystem(dir / "blk00000.dat"));
}

// Writers and syncs meeting at random, for long enough that the thread sanitizer sees every access
// to the count of unsynced bytes from both sides: the tests above order their threads through the
// fake sync's counters, which hides a write of it outside the lock.
TEST(BlockSyncAheadTest, WritesGoOnWhileSyncsRun)
{
    std::atomic<int> syncs{0};
    std::atomic<uint64_t> written{0};
    {
        BlockSyncAhead ahead{"/unused", [&](const fs::path&) {
                                 ++syncs;
                                 return true;
                             }};
        const auto end = std::chrono::steady_clock::now() + 300ms;
        const auto write = [&](uint64_t bytes) {
            while (std::chrono::steady_clock::now() < end) {
                written += bytes;
                ahead.Written(bytes);
            }
        };
        auto other = std::async(std::launch::async, write, SYNC_EVERY_BYTES / 3);
        write(SYNC_EVERY_BYTES / 5);
        other.get();
        ahead.Stop();
    }
    // Each sync was due: at least a sync's worth came before it.
    EXPECT_GT(syncs.load(), 0);
    EXPECT_LE(static_cast<uint64_t>(syncs.load()), written.load() / SYNC_EVERY_BYTES);
}

} // namespace
