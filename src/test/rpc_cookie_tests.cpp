/*
 * Exercises the routines that write, read and delete the RPC authentication cookie and parse its
 * permissions, using real files in a temporary directory. The fixture forces -rpccookiefile to a
 * path in that directory, so the routines find the file through the global options and not through
 * an argument. Both those options and the umask are process-wide, so they are set before each
 * fixture test and restored after it. The tests then compare what the routines return with the
 * bytes, mode bits and names found on disk.
 */
#include <rpc/cookie.h>

#include <common/args.h>
#include <common/settings.h>
#include <test/util/http_client.h>
#include <test/util/tempdir.h>
#include <util/hex.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

class RpcCookie : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The node sets 077 itself; a wider parent mask must not widen the secret's mode.
        m_old_umask = ::umask(022);
        test::ForceOptions({{"-rpccookiefile", {fs::PathToString(m_dir / "node.cookie")}}});
    }
    void TearDown() override
    {
        // Forced options are global, so they are cleared here; otherwise this test's path would
        // carry over into later tests.
        test::ClearForcedOptions();
        ::umask(m_old_umask);
    }
    fs::path Cookie() const { return m_dir / "node.cookie"; }
    fs::path Temp() const { return m_dir / "node.cookie.tmp"; }
    static unsigned Mode(const fs::path& p)
    {
        // Zeroed first, so a failed lstat is recorded as a failure and the helper then returns
        // mode 0 instead of stray bytes.
        struct stat st{};
        // lstat looks at the link itself, so a cookie that was left as a symlink would not pass on
        // the mode of its target.
        EXPECT_EQ(::lstat(p.c_str(), &st), 0);
        // The mask drops the file type but keeps setuid, setgid and sticky, so a match with 0600
        // also proves that none of these is set.
        return st.st_mode & 07777;
    }

    test::TempDir m_dir;
    mode_t m_old_umask{};
};

} // namespace

TEST_F(RpcCookie, FreshCookieIsOwnerOnlyOneLineAndReadable)
{
    std::string line;
    ASSERT_TRUE(GenerateAuthCookie(&line, {std::nullopt, false}));
    const std::string content{test::ReadTextFile(Cookie())};
    EXPECT_EQ(content, line);
    // 11 characters of "__cookie__:" plus 64 hex digits make 75. The check is fatal because
    // substr(11) below would throw on a content shorter than 11.
    ASSERT_EQ(content.size(), 75U);
    EXPECT_EQ(content.substr(0, 11), "__cookie__:");
    EXPECT_TRUE(IsHexString(content.substr(11)));
    EXPECT_EQ(content.find('\n'), std::string::npos);
    EXPECT_EQ(Mode(Cookie()), 0600U);
    EXPECT_FALSE(fs::exists(Temp()));
    std::string read;
    ASSERT_TRUE(ReadAuthCookie(&read));
    EXPECT_EQ(read, line);

    // A second call must succeed over the existing file and draw a new secret.
    std::string second;
    ASSERT_TRUE(GenerateAuthCookie(&second, {std::nullopt, false}));
    EXPECT_NE(second, line);
}

TEST_F(RpcCookie, RequestedPermissionsApply)
{
    const auto group{ParseCookiePermissions(std::string{"group"})};
    ASSERT_TRUE(group);
    ASSERT_TRUE(GenerateAuthCookie(nullptr, *group));
    EXPECT_EQ(Mode(Cookie()), 0640U);
}

TEST(RpcCookiePermissions, ParseTable)
{
    using P = std::optional<fs::perms>;
    EXPECT_EQ(ParseCookiePermissions(std::nullopt), (CookiePermissions{std::nullopt, false}));
    // These texts parse but name no mode. They differ from an absent argument in the second
    // member, which is true here and false there.
    for (const char* none : {"", "0", "1"}) {
        EXPECT_EQ(ParseCookiePermissions(std::string{none}), (CookiePermissions{std::nullopt, true})) << none;
    }
    // Digits are read as octal with or without a leading zero: "600" gives 0600, while "0800"
    // fails because 8 is no octal digit. A nullopt marks a text that must be refused.
    const std::vector<std::pair<const char*, P>> cases{
        {"owner", fs::perms{0600}}, {"group", fs::perms{0640}}, {"all", fs::perms{0644}},
        {"600", fs::perms{0600}}, {"0400", fs::perms{0400}}, {"0700", fs::perms{0700}}, {"0644", fs::perms{0644}},
        // A secret must never be writable or executable by others, nor carry special bits.
        {"0660", std::nullopt}, {"0620", std::nullopt}, {"0610", std::nullopt}, {"0646", std::nullopt},
        {"0641", std::nullopt}, {"0666", std::nullopt}, {"0777", std::nullopt}, {"4600", std::nullopt},
        {"2600", std::nullopt}, {"1600", std::nullopt}, {"bogus", std::nullopt}, {"0800", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        const auto got{ParseCookiePermissions(std::string{text})};
        if (!want) {
            EXPECT_FALSE(got) << text;
        } else {
            // Fatal, because the next lines dereference the optional.
            ASSERT_TRUE(got) << text;
            EXPECT_EQ(got->first, want) << text;
            EXPECT_TRUE(got->second) << text;
        }
    }
}

TEST_F(RpcCookie, StaleFilesReplacedAndSymlinkNotFollowed)
{
    const fs::path victim{m_dir / "victim"};
    test::WriteTextFile(victim, "precious");
    // The link occupies the temporary name, so a writer that opened it and followed the link would
    // overwrite the victim file.
    fs::create_symlink(victim, Temp());
    test::WriteTextFile(Cookie(), "__cookie__:stale");
    std::string line;
    ASSERT_TRUE(GenerateAuthCookie(&line, {std::nullopt, false}));
    EXPECT_EQ(test::ReadTextFile(victim), "precious");
    EXPECT_EQ(test::ReadTextFile(Cookie()), line);
    EXPECT_FALSE(fs::is_symlink(Cookie()));
    EXPECT_EQ(Mode(Cookie()), 0600U);
}

TEST_F(RpcCookie, DeleteRemovesOnlyOurUnchangedCookie)
{
    ASSERT_TRUE(GenerateAuthCookie(nullptr, {std::nullopt, false}));
    DeleteAuthCookie();
    EXPECT_FALSE(fs::exists(Cookie()));

    ASSERT_TRUE(GenerateAuthCookie(nullptr, {std::nullopt, false}));
    // The file no longer holds the line generated above, so the delete that follows must leave it
    // in place.
    test::WriteTextFile(Cookie(), "__cookie__:written-by-another-node");
    DeleteAuthCookie();
    EXPECT_EQ(test::ReadTextFile(Cookie()), "__cookie__:written-by-another-node");
}

TEST_F(RpcCookie, ReadTakesFirstLineAndUnreadableFails)
{
    // The preset text shows that a failed read leaves the output argument as it was.
    std::string out{"untouched"};
    EXPECT_FALSE(ReadAuthCookie(&out));
    EXPECT_EQ(out, "untouched");
    test::WriteTextFile(Cookie(), "first\nsecond\n");
    ASSERT_TRUE(ReadAuthCookie(&out));
    EXPECT_EQ(out, "first");
}

TEST_F(RpcCookie, SwitchedOffWritesNothing)
{
    // SetUp forced a path, which has to go before the option can be set to false.
    test::ClearForcedOptions();
    g_args.ForceSetValue("-rpccookiefile", common::SettingsValue{false});
    std::string out{"untouched"};
    // A switched-off cookie counts as success, so a caller cannot take true as proof that the
    // output was filled.
    EXPECT_TRUE(GenerateAuthCookie(&out, {std::nullopt, false}));
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(CookieFilePath(false).empty());
    EXPECT_TRUE(fs::is_empty(m_dir.path()));
}

TEST_F(RpcCookie, UnwritableDirectoryFails)
{
    // The directory "missing" is not created, so the cookie cannot be written there.
    test::ForceOptions({{"-rpccookiefile", {fs::PathToString(m_dir / "missing" / "node.cookie")}}});
    std::string out;
    EXPECT_FALSE(GenerateAuthCookie(&out, {std::nullopt, false}));
    EXPECT_TRUE(out.empty());
}
