// A write-back the disk refused, whoever hears of it first: the page give-back's wait, the
// sync-ahead's file-system sync, a flush's commit (with the flush after it: the retry, the
// shutdown's), an undo file's commit, another process's sync of the file. The disk here reports a
// failed write-back as the system does: once to the first call that waits on any descriptor of
// the file, and once to the first sync of its file system; later calls succeed, and the pages
// that failed are never written. Where another descriptor's sync hears it first, the disk follows
// the system's rule for descriptors: each one hears, at its next sync, of a failure that came
// after its open and that it was not told of yet, and one opened after another's sync was told
// hears nothing.
// In every case the flush that covers the lost bytes fails and so does every later one, the
// node stops with the flush's error, the block index and the coins it wrote name no block whose
// bytes were lost, and a plain restart claims no block it cannot read and takes the lost ones
// again.

#include <validation.h>

#include <block_sync_ahead.h>
#include <node/blockstorage.h>
#include <test/util/chain_builder.h>
#include <test/util/disk_node.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <test/util/wait.h>
#include <util/sync.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using node::BlockFileCall;
using test_chain::ChainBuilder;
using test_chain::DiskNode;

/** Who was told of the failed write-back. */
enum class Told { GIVE_BACK, SYNC_AHEAD, BLOCK_COMMIT, UNDO_COMMIT, ANOTHER_DESCRIPTOR };

std::string ReadContent(const fs::path& file)
{
    std::ifstream in{file, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

/** The disk of the block folder, failing once. Until Fail, a commit of a file makes what it holds
 *  the disk's. Fail loses what each file of one kind received since its last commit: the pages
 *  the system could not write keep what the disk held, whatever is written or committed later. */
class FailingDisk
{
public:
    explicit FailingDisk(fs::path blocks_dir) : m_dir{std::move(blocks_dir)} {}

    /** The block manager's fault hook: the file's one report goes to the first wait. */
    bool operator()(BlockFileCall call, bool undo) LOCKS_EXCLUDED(m_mutex)
    {
        if (call != BlockFileCall::SYNC && call != BlockFileCall::RECYCLE_WAIT) return false;
        LOCK(m_mutex);
        if (!m_file_report || *m_file_report != undo) return false;
        m_file_report.reset();
        m_told.push_back(call == BlockFileCall::RECYCLE_WAIT ? Told::GIVE_BACK
                         : undo                              ? Told::UNDO_COMMIT
                                                             : Told::BLOCK_COMMIT);
        return true;
    }
    /** The block manager's commit hook, asked for a commit the fault hook let through, with the
     *  descriptor it goes through open. */
    bool Commit(const fs::path& file) LOCKS_EXCLUDED(m_mutex)
    {
        LOCK(m_mutex);
        if (!m_failed) m_committed[file] = ReadContent(file);
        const auto open = m_open.find(file);
        if (!m_per_descriptor || open == m_open.end() || open->second >= m_failures[file]) return false;
        open->second = m_seen[file] = m_failures[file];
        m_told.push_back(fs::PathToString(file.filename()).starts_with("rev") ? Told::UNDO_COMMIT : Told::BLOCK_COMMIT);
        return true;
    }
    /** The block manager's descriptor watch: what a descriptor opened now will hear of. */
    void Descriptor(const fs::path& file, bool opened) LOCKS_EXCLUDED(m_mutex)
    {
        LOCK(m_mutex);
        if (opened) {
            m_open[file] = m_seen[file];
        } else {
            m_open.erase(file);
        }
    }
    /** Another process opens each file whose write-back failed and syncs it: it is told. */
    void SyncElsewhere() LOCKS_EXCLUDED(m_mutex)
    {
        LOCK(m_mutex);
        for (auto& [file, failures] : m_failures) {
            if (m_seen[file] == failures) continue;
            m_seen[file] = failures;
            m_told.push_back(Told::ANOTHER_DESCRIPTOR);
        }
    }
    /** syncfs of the block folder's file system, which keeps a report of its own. */
    bool SyncFileSystem(const fs::path&) LOCKS_EXCLUDED(m_mutex)
    {
        LOCK(m_mutex);
        if (!m_fs_report) return true;
        m_fs_report = false;
        m_told.push_back(Told::SYNC_AHEAD);
        return false;
    }

    /** The write-back of what the block (`undo`: undo) files received since their last commit
     *  fails; with `per_descriptor`, each descriptor of a file hears of it as the system tells
     *  them, rather than only the first call that waits. */
    void Fail(bool undo, bool per_descriptor) LOCKS_EXCLUDED(m_mutex)
    {
        LOCK(m_mutex);
        m_failed = true;
        m_per_descriptor = per_descriptor;
        if (!per_descriptor) m_file_report = undo;
        m_fs_report = true;
        for (const auto& entry : fs::directory_iterator{m_dir}) {
            const std::string name = fs::PathToString(entry.path().filename());
            if (!name.starts_with(undo ? "rev" : "blk")) continue;
            const std::string now = ReadContent(entry.path());
            std::string kept = m_committed[entry.path()];
            // Space allocated ahead reads as zeros.
            kept.resize(now.size(), '\0');
            bool lost{false};
            for (size_t i = 0; i < now.size(); ++i) {
                if (now[i] != kept[i]) {
                    m_lost.emplace_back(entry.path(), i, kept[i]);
                    lost = true;
                }
            }
            if (lost) ++m_failures[entry.path()];
        }
    }
    /** What the disk holds once the page cache is gone: the lost bytes as they were. Answers
     *  how many bytes were lost. */
    size_t Evict() LOCKS_EXCLUDED(m_mutex)
    {
        LOCK(m_mutex);
        for (const auto& [file, offset, byte] : m_lost) {
            std::fstream f{file, std::ios::binary | std::ios::in | std::ios::out};
            f.seekp(static_cast<std::streamoff>(offset));
            f.put(byte);
        }
        return m_lost.size();
    }
    std::vector<Told> WhoWasTold() LOCKS_EXCLUDED(m_mutex) { return WITH_LOCK(m_mutex, return m_told); }

private:
    const fs::path m_dir;
    Mutex m_mutex;
    bool m_failed GUARDED_BY(m_mutex){false};
    //! Whether the file's report is still to be given, and of which kind of file (true: undo).
    std::optional<bool> m_file_report GUARDED_BY(m_mutex);
    bool m_fs_report GUARDED_BY(m_mutex){false};
    bool m_per_descriptor GUARDED_BY(m_mutex){false};
    //! By file: the failed write-backs, how many of them some descriptor was told of, and what
    //! the descriptor a commit goes through was told of or will not be.
    std::map<fs::path, int> m_failures GUARDED_BY(m_mutex);
    std::map<fs::path, int> m_seen GUARDED_BY(m_mutex);
    std::map<fs::path, int> m_open GUARDED_BY(m_mutex);
    std::map<fs::path, std::string> m_committed GUARDED_BY(m_mutex);
    std::vector<std::tuple<fs::path, size_t, char>> m_lost GUARDED_BY(m_mutex);
    std::vector<Told> m_told GUARDED_BY(m_mutex);
};

bool Fatal(DiskNode& node) { return !node.Notifications().FatalErrors().empty(); }

bool Flush(DiskNode& node)
{
    BlockValidationState state;
    return node.State().FlushStateToDisk(state, FlushStateMode::ALWAYS);
}

TEST(BlockFileWritebackFaults, WhoeverHearsOfAFailedWritebackFirstTheFlushFailsAndNoLostBlockIsClaimed)
{
    // Blocks of some 200 bytes: the pages of the first ones are given back within the first small
    // block file.
    ChainBuilder builder;
    const std::vector<CBlock> blocks = builder.Grow(200, {.coinbase_extra = std::vector<unsigned char>(40, 0x51)});
    const CChainParams& params = builder.Params();
    // Committed with the index and the coins at this height; the next ones are lost.
    constexpr int COMMITTED{20};
    constexpr int LOST_TO{30};
    const std::string block_text{"Flushing block file to disk failed. This is likely the result of an I/O error."};
    const std::string undo_text{"Flushing undo file to disk failed. This is likely the result of an I/O error."};

    enum class Then { NOTHING, RETRY, SHUTDOWN };
    struct Case {
        const char* name;
        bool undo;
        Told first;
        Then then;
    };
    const Case cases[]{
        {"the give-back", false, Told::GIVE_BACK, Then::SHUTDOWN},
        {"the sync-ahead", false, Told::SYNC_AHEAD, Then::SHUTDOWN},
        {"the flush", false, Told::BLOCK_COMMIT, Then::NOTHING},
        {"the flush, then its retry", false, Told::BLOCK_COMMIT, Then::RETRY},
        {"the flush, then the shutdown's", false, Told::BLOCK_COMMIT, Then::SHUTDOWN},
        {"an undo file's flush, then the shutdown's", true, Told::UNDO_COMMIT, Then::SHUTDOWN},
        {"another descriptor's sync hears it first", false, Told::ANOTHER_DESCRIPTOR, Then::SHUTDOWN},
        {"another descriptor's sync of an undo file hears it first", true, Told::ANOTHER_DESCRIPTOR, Then::SHUTDOWN},
    };
    const auto run = [&](const Case& c) {
        test::TempDir dir;
        const test_chain::DiskNodeOptions options{.small_files = true, .recycle_pages = node::RecyclePages::ALWAYS};
        FailingDisk disk{dir / "blocks"};
        {
            DiskNode node{params, dir.path(), options};
            ASSERT_TRUE(node.Load());
            node::BlockManager& blockman = node.Chainman().m_blockman;
            blockman.SetFileFaults([&disk](BlockFileCall call, bool undo) { return disk(call, undo); });
            blockman.SetCommitHook([&disk](const fs::path& file) { return disk.Commit(file); });
            blockman.SetDescriptorWatch([&disk](const fs::path& file, bool opened) { disk.Descriptor(file, opened); });
            int height{0};
            while (height < COMMITTED) ASSERT_TRUE(node.Process(blocks[height++]));
            ASSERT_TRUE(Flush(node));
            while (height < LOST_TO) ASSERT_TRUE(node.Process(blocks[height++]));
            disk.Fail(c.undo, /*per_descriptor=*/c.first == Told::ANOTHER_DESCRIPTOR);

            if (c.first == Told::GIVE_BACK) {
                // The next give-back waits on pages of the file.
                while (disk.WhoWasTold().empty() && height < static_cast<int>(blocks.size())) {
                    ASSERT_TRUE(node.Process(blocks[height++]));
                }
            } else if (c.first == Told::SYNC_AHEAD) {
                test::LogCapture log;
                BlockSyncAhead ahead{dir / "blocks", [&disk](const fs::path& f) { return disk.SyncFileSystem(f); }};
                ahead.Written(BlockSyncAhead::SYNC_EVERY);
                EXPECT_TRUE(test::WaitFor([&] { return !disk.WhoWasTold().empty(); }));
                ahead.Stop();
                EXPECT_NE(log.Text().find("[warning] Syncing the file system of"), std::string::npos);
            } else if (c.first == Told::ANOTHER_DESCRIPTOR) {
                // What `sync FILE`, a backup or a scanner does: its own descriptor takes the report.
                disk.SyncElsewhere();
            }
            // The flush that covers the lost bytes, and any after it, fail.
            EXPECT_FALSE(Flush(node));
            if (c.then == Then::RETRY) {
                EXPECT_FALSE(blockman.FlushCurrentBlockFile(height));
                EXPECT_FALSE(Flush(node));
            } else if (c.then == Then::SHUTDOWN) {
                // Stopping for the error, the node flushes once more on its way out.
                EXPECT_TRUE(Fatal(node));
                node.RequestStop();
                EXPECT_FALSE(Flush(node));
            }
            const std::vector<Told> told = disk.WhoWasTold();
            ASSERT_FALSE(told.empty());
            EXPECT_EQ(told.front(), c.first);
            const std::vector<std::string> fatal = node.Notifications().FatalErrors();
            ASSERT_FALSE(fatal.empty());
            EXPECT_EQ(fatal.front(), c.undo ? undo_text : block_text);
        }
        ASSERT_GT(disk.Evict(), 0u);

        DiskNode node{params, dir.path()};
        ASSERT_TRUE(node.Load());
        // Neither the index nor the coins went past the last good commit.
        EXPECT_LE(WITH_LOCK(::cs_main, return node.Tip()->nHeight), COMMITTED);
        test_chain::ExpectReadableIndex(node);
        for (const CBlock& block : blocks) (void)node.Process(block);
        EXPECT_FALSE(Fatal(node));
        EXPECT_EQ(WITH_LOCK(::cs_main, return node.Tip()->GetBlockHash()), GetBlockIdentity(blocks.back()));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

} // namespace
