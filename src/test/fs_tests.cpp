/*
 * Checks the file-system helpers against the real system: files in a temporary directory, child
 * processes for locks, and the process's own descriptor limits. The fixture gives each of its
 * tests an empty directory and, when the test ends, drops the directory locks before removing it.
 * Where a helper can fail, the tests look at its answer and often at what it leaves on disk. Some
 * tests change process-wide state, such as the free-space query, the descriptor limit and the
 * low-memory threshold, and set it back at their end so that later tests start from the usual
 * values.
 */
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <gtest/gtest.h>

#include <optional>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file is there.
std::string ReadAll(const fs::path& p)
{
    std::ifstream in{p, std::ios::binary};
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteText(const fs::path& p, const std::string& text)
{
    std::ofstream out{p, std::ios::binary | std::ios::trunc};
    out << text;
}

class FsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id and the test's name keep apart test processes that run at the same time.
        // An id can be used again later, hence the removal of what an earlier run may have left.
        m_dir = fs::temp_directory_path() / ("halmiret_fs_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        util::ReleaseDirectoryLocks();
        fs::remove_all(m_dir);
    }
    fs::path m_dir;
};

} // namespace

TEST(FsPath, AbsPathJoinAndQuoting)
{
    EXPECT_EQ(fsbridge::AbsPathJoin("/base", ""), fs::path("/base"));
    EXPECT_EQ(fsbridge::AbsPathJoin("/base", "a/b.log"), fs::path("/base/a/b.log"));
    EXPECT_EQ(fsbridge::AbsPathJoin("/base", "/elsewhere/x"), fs::path("/elsewhere/x"));
    // The death check runs the call in a child process and matches the message as a regular
    // expression, hence the escaped brackets.
    EXPECT_DEATH(fsbridge::AbsPathJoin("relative", "x"), "base.is_absolute\\(\\)");

    EXPECT_EQ(fs::QuotedPath("/data/dir"), "\"/data/dir\"");
    // Inside the quotes & is the escape character: it goes before a quote and is itself doubled,
    // so the two cannot be confused.
    EXPECT_EQ(fs::QuotedPath("/a\"b&c"), "\"/a&\"b&&c\"");
    const std::string utf8 = "/d\xc3\xa9j\xc3\xa0";
    EXPECT_EQ(fs::PathToString(fs::PathFromString(utf8)), utf8);
}

TEST(FsErrors, SystemErrorString)
{
    EXPECT_EQ(SystemErrorString(ENOENT), "No such file or directory (2)");
    EXPECT_EQ(SystemErrorString(99999), "Unknown error (99999)");
    try {
        (void)fs::file_size("/nonexistent/halmiret");
        FAIL();
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(fsbridge::FilesystemErrorMessage(e), "No such file or directory");
    }
}

TEST_F(FsTest, OpenModesAndNullOnFailure)
{
    const fs::path p = m_dir / "f.dat";
    FILE* f = fsbridge::fopen(p, "wbx");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(fsbridge::OpenFile(p, "wbx"), nullptr); // exclusive create of an existing file
    EXPECT_EQ(fsbridge::fopen(m_dir / "missing" / "f", "rb"), nullptr);
    f = fsbridge::OpenFile(p, "rb+");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
}

TEST_F(FsTest, CommitTruncateAndPreallocate)
{
    const fs::path p = m_dir / "blk.dat";
    FILE* f = fsbridge::fopen(p, "wb+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite("0123456789", 1, 10, f), 10u);
    EXPECT_TRUE(FileCommit(f));
    ASSERT_EQ(std::fwrite("abc", 1, 3, f), 3u);
    // The hint reaches the bytes still in the stream's buffer too: they are handed over first.
    EXPECT_TRUE(StartFileWriteback(f, 0, 13));
    EXPECT_EQ(fs::file_size(p), 13u);
    PreallocateFileRange(f, 10, 200'000);
    EXPECT_GE(fs::file_size(p), 200'010u);
    EXPECT_TRUE(TruncateOpenFile(f, 4));
    std::fclose(f);
    EXPECT_EQ(ReadAll(p), "0123");

    // fdatasync on a pipe fails with EINVAL, which counts as success; a writeback hint there is
    // refused, and says so.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The stream takes over fds[1], so fclose closes it and only the read end is closed by hand.
    FILE* w = ::fdopen(fds[1], "w");
    std::fputs("x", w);
    EXPECT_TRUE(FileCommit(w));
    EXPECT_FALSE(StartFileWriteback(w, 0, 1));
    std::fclose(w);
    ::close(fds[0]);

    CommitDirectory(m_dir); // best effort; must simply not fail on a real directory
    CommitDirectory(m_dir / "missing");
}

TEST_F(FsTest, DiskSpace)
{
    EXPECT_TRUE(HasEnoughDiskSpace(m_dir));
    EXPECT_FALSE(HasEnoughDiskSpace(m_dir, UINT64_MAX)); // no wrap-around in the sum
    EXPECT_FALSE(HasEnoughDiskSpace(m_dir / "missing"));
}

TEST_F(FsTest, DiskSpaceThresholds)
{
    constexpr uint64_t MIB{1024 * 1024};
    // The check keeps 50 MiB free on top of the request: with 50 MiB + 1000 available, 1000 fits
    // and 1001 does not. In the row asking for UINT64_MAX - 50 MiB + 1, request and reserve would
    // add up to 0 in 64 bits and seem to fit, so the answer must not rest on a wrapped sum.
    const struct {
        std::optional<uint64_t> available;
        uint64_t additional;
        bool enough;
    } cases[]{
        {50 * MIB - 1, 0, false},
        {50 * MIB, 0, true},
        {50 * MIB + 1000, 1000, true},
        {50 * MIB + 1000, 1001, false},
        {0, 0, false},
        {UINT64_MAX, UINT64_MAX - 50 * MIB, true},
        {UINT64_MAX, UINT64_MAX - 50 * MIB + 1, false},
        {std::nullopt, 0, false}, // a failed query is never enough
    };
    for (const auto& c : cases) {
        fs::path asked;
        SetFreeSpaceQueryForTesting([&](const fs::path& dir) {
            asked = dir;
            return c.available;
        });
        EXPECT_EQ(HasEnoughDiskSpace(m_dir, c.additional), c.enough)
            << (c.available ? *c.available : 0) << " available, " << c.additional << " more";
        EXPECT_EQ(asked, m_dir);
    }
    // The last lambda refers to variables of the finished loop, so it has to be dropped before
    // free space is asked for again.
    SetFreeSpaceQueryForTesting({});
    EXPECT_TRUE(HasEnoughDiskSpace(m_dir));
}

TEST_F(FsTest, CreateDirectoriesIfMissing)
{
    const fs::path nested = m_dir / "a" / "b";
    EXPECT_TRUE(CreateDirectoriesIfMissing(nested));
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_FALSE(CreateDirectoriesIfMissing(nested));

    const fs::path link = m_dir / "link";
    fs::create_directory_symlink(nested, link);
    EXPECT_TRUE(IsSymlink(link));
    EXPECT_FALSE(IsSymlink(nested));
    // A link to a directory counts as the directory being there, so nothing is made; a plain file
    // in the way throws instead of answering false.
    EXPECT_FALSE(CreateDirectoriesIfMissing(link));

    const fs::path file = m_dir / "file";
    WriteText(file, "x");
    EXPECT_THROW(CreateDirectoriesIfMissing(file), fs::filesystem_error);
    EXPECT_THROW(CreateDirectoriesIfMissing(file / "sub"), fs::filesystem_error);
}

TEST_F(FsTest, RenameAndDurableReplacement)
{
    const fs::path a = m_dir / "a", b = m_dir / "b";
    WriteText(a, "new");
    WriteText(b, "old");
    EXPECT_TRUE(RenameOverwrite(a, b));
    EXPECT_EQ(ReadAll(b), "new");
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(RenameOverwrite(a, b));

    WriteText(a, "replacement");
    EXPECT_TRUE(ReplaceFileDurably(a, b));
    EXPECT_EQ(ReadAll(b), "replacement");
    EXPECT_FALSE(ReplaceFileDurably(m_dir / "missing", b));
    EXPECT_EQ(ReadAll(b), "replacement");

    const fs::path settings = m_dir / "settings.json";
    EXPECT_TRUE(WriteFileDurably(settings, "{}\n"));
    EXPECT_TRUE(WriteFileDurably(settings, std::string(100'000, 'z')));
    EXPECT_EQ(ReadAll(settings), std::string(100'000, 'z'));
    EXPECT_FALSE(fs::exists(m_dir / "settings.json.tmp"));

    // A target that cannot be replaced (a non-empty directory) leaves nothing behind.
    const fs::path blocked = m_dir / "blocked";
    fs::create_directories(blocked / "inside");
    EXPECT_FALSE(WriteFileDurably(blocked, "x"));
    EXPECT_FALSE(fs::exists(m_dir / "blocked.tmp"));
    EXPECT_FALSE(WriteFileDurably(m_dir / "missing" / "x", "x"));
}

TEST_F(FsTest, SeveralFilesReplacedInOneStep)
{
    fs::create_directories(m_dir / "sub");
    const fs::path a = m_dir / "a", b = m_dir / "b", c = m_dir / "sub" / "c";
    // A successful replacement uses up the .new files and changes the targets, so each scenario
    // starts by putting both back.
    const auto prepare = [&] {
        for (const fs::path& dest : {a, b, c}) {
            WriteText(dest, "old");
            fs::path src = dest;
            WriteText(src += ".new", "new " + fs::PathToString(dest.filename()));
        }
    };
    const auto replacement = [](const fs::path& dest) {
        fs::path src = dest;
        return FileReplacement{src += ".new", dest};
    };

    // Two files sharing a directory and one elsewhere: all in place, no temporary left.
    prepare();
    const std::vector<FileReplacement> all{replacement(a), replacement(b), replacement(c)};
    EXPECT_EQ(ReplaceFilesDurably(all), 3u);
    EXPECT_EQ(ReadAll(a), "new a");
    EXPECT_EQ(ReadAll(b), "new b");
    EXPECT_EQ(ReadAll(c), "new c");
    for (const auto& [src, dest] : all) EXPECT_FALSE(fs::exists(src));

    // A temporary that cannot be synced (here: missing) stops everything before any rename.
    prepare();
    fs::remove(m_dir / "sub" / "c.new");
    std::optional<ReplaceFailure> failure;
    EXPECT_EQ(ReplaceFilesDurably(all, &failure), 0u);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, ReplaceFailure::Step::SYNC);
    EXPECT_EQ(failure->file, m_dir / "sub" / "c.new");
    EXPECT_EQ(failure->error, ENOENT);
    EXPECT_EQ(ReadAll(a), "old");
    EXPECT_EQ(ReadAll(b), "old");
    EXPECT_EQ(ReadAll(c), "old");

    // A rename that fails (the target is a non-empty directory) stops there: the files before it
    // are in place, the ones after it untouched with their temporaries kept.
    prepare();
    const fs::path blocked = m_dir / "blocked";
    fs::create_directories(blocked / "inside");
    WriteText(m_dir / "blocked.new", "x");
    const std::vector<FileReplacement> stopped{replacement(a), FileReplacement{m_dir / "blocked.new", blocked},
                                               replacement(b)};
    // Cleared so that the failure checked below cannot be the one left by the SYNC case.
    failure.reset();
    // The count is also the place of the entry that failed: 1 means that a was replaced and the
    // entry at index 1 stopped the run.
    EXPECT_EQ(ReplaceFilesDurably(stopped, &failure), 1u);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, ReplaceFailure::Step::RENAME);
    EXPECT_EQ(failure->file, m_dir / "blocked.new");
    EXPECT_EQ(failure->Text(),
              "cannot rename " + fs::PathToString(m_dir / "blocked.new") + ": " + SystemErrorString(failure->error));
    EXPECT_EQ(ReadAll(a), "new a");
    EXPECT_TRUE(fs::is_directory(blocked));
    EXPECT_EQ(ReadAll(b), "old");
    EXPECT_TRUE(fs::exists(m_dir / "b.new"));

    EXPECT_EQ(ReplaceFilesDurably({}), 0u);
}

TEST_F(FsTest, ReadStreamFileStopsAtTheCap)
{
    const fs::path p = m_dir / "w.dat";
    WriteText(p, std::string(100, 'q'));
    // The result is the smaller of the file's size and the cap: 10 of the 100 bytes first, then
    // 100 for both larger caps. A missing file gives 0.
    EXPECT_EQ(ReadStreamFile(p, 10), 10u);
    EXPECT_EQ(ReadStreamFile(p, 100), 100u);
    EXPECT_EQ(ReadStreamFile(p, 1000), 100u);
    EXPECT_EQ(ReadStreamFile(m_dir / "missing", 1000), 0u);
}

namespace {
/** LockDirectory's result in a fresh child process, which cannot share this process's locks. */
util::LockResult LockInChild(const fs::path& dir, bool probe_only)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Forget the table copied from the parent; this does not touch the parent's locks,
        // which belong to the parent process alone.
        util::ReleaseDirectoryLocks();
        // The child leaves through _exit, which skips the exit handlers and stream buffers copied
        // from the parent. A lock it took ends with it, so it does not block a later call.
        const util::LockResult result = util::LockDirectory(dir, ".lock", probe_only);
        ::_exit(static_cast<int>(result));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    // The result travels as an exit status, which carries eight bits, so the enum's values must
    // stay within 0 to 255.
    return static_cast<util::LockResult>(WEXITSTATUS(status));
}
} // namespace

TEST_F(FsTest, LockDirectoryAcrossProcesses)
{
    using util::LockResult;
    EXPECT_EQ(LockInChild(m_dir, /*probe_only=*/true), LockResult::Success); // free: probing leaves it free
    ASSERT_EQ(util::LockDirectory(m_dir, ".lock"), LockResult::Success);
    EXPECT_EQ(util::LockDirectory(m_dir, ".lock"), LockResult::Success);      // ours already
    EXPECT_EQ(util::LockDirectory(m_dir, ".lock", true), LockResult::Success);
    // A probe through another spelling of the same directory must find the held lock rather
    // than lock, unlock and close the file again, which would release it for everyone.
    EXPECT_EQ(util::LockDirectory(m_dir / "." / "", ".lock", true), LockResult::Success);
    EXPECT_EQ(LockInChild(m_dir, false), LockResult::ErrorLock);
    EXPECT_EQ(LockInChild(m_dir, true), LockResult::ErrorLock);

    util::UnlockDirectory(m_dir, ".lock");
    EXPECT_EQ(LockInChild(m_dir, false), LockResult::Success);

    EXPECT_EQ(util::LockDirectory(m_dir / "missing", ".lock"), LockResult::ErrorWrite);
}

TEST(FsLimits, RaiseFileDescriptorLimit)
{
    struct rlimit before;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    const int current = RaiseFileDescriptorLimit(0);
    EXPECT_GT(current, 0);
    // The hard limit is the most an unprivileged process can ask for, capped here to fit an int;
    // where there is none, one more than now is asked for.
    const int wanted = before.rlim_max == RLIM_INFINITY ? current + 1 : static_cast<int>(std::min<rlim_t>(before.rlim_max, INT_MAX));
    // If the soft limit is already at the hard one, wanted equals current and no rise is expected;
    // otherwise at least one more descriptor must be gained.
    EXPECT_GE(RaiseFileDescriptorLimit(wanted), std::min(wanted, current + 1));
    ::setrlimit(RLIMIT_NOFILE, &before);
}

// Files opened on request fit beside those open while the floor stays free: the soft limit rises
// towards what they need as far as the hard limit allows, and past that the counts are given.
TEST(FsLimits, DescriptorShortageRaisesTheSoftLimitThenRefuses)
{
    struct rlimit before;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    SetFileDescriptorFloor(10);
    const int in_use = CountOpenFileDescriptors();
    {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(CountOpenFileDescriptors(), in_use + 1);
        ::close(fd);
    }
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max > static_cast<rlim_t>(in_use + 40)) {
        struct rlimit low = before;
        // 20 files plus the floor of 10 need a limit of in_use + 30. Starting at in_use + 15
        // forces a raise, and the condition above leaves room for it below the hard limit.
        low.rlim_cur = in_use + 15;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        EXPECT_FALSE(FindDescriptorShortage(20).has_value());
        struct rlimit after;
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
        EXPECT_GE(after.rlim_cur, static_cast<rlim_t>(in_use + 20 + 10)) << "raised as far as needed";
        EXPECT_LT(after.rlim_cur, before.rlim_max) << "and no further";
    }
    // With no hard limit, in_use, this value and the floor add up to exactly INT_MAX, so the sum
    // does not overflow. With one, the request is as large as the limit itself and cannot fit
    // beside the files in use, for example 4096 more under a limit of 4096.
    const int beyond = before.rlim_max == RLIM_INFINITY
                           ? INT_MAX - in_use - 10
                           : static_cast<int>(std::min<rlim_t>(before.rlim_max, INT_MAX / 2));
    const std::optional<DescriptorShortage> shortage = FindDescriptorShortage(beyond);
    if (before.rlim_max != RLIM_INFINITY) {
        ASSERT_TRUE(shortage);
        EXPECT_EQ(shortage->limit, static_cast<int>(std::min<rlim_t>(before.rlim_max, INT_MAX)));
        EXPECT_EQ(shortage->in_use, in_use);
        EXPECT_EQ(shortage->floor, 10);
    }
    SetFileDescriptorFloor(0);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST(FsMemory, SystemNeedsMemoryReleased)
{
    const uint64_t saved = g_low_memory_flush_bytes;
    // A threshold of 0 gives no even when memory is short; UINT64_MAX is above any amount of free
    // memory, so the answer is yes; 1 is met by a single free byte, so it is no again.
    g_low_memory_flush_bytes = 0;
    EXPECT_FALSE(SystemNeedsMemoryReleased());
    g_low_memory_flush_bytes = UINT64_MAX;
    EXPECT_TRUE(SystemNeedsMemoryReleased());
    g_low_memory_flush_bytes = 1;
    EXPECT_FALSE(SystemNeedsMemoryReleased());
    g_low_memory_flush_bytes = saved;
}
