/*
 * Checks how ArgsManager finds the data, blocks and settings paths, and how common::InitConfig
 * turns a command line, a configuration file and a settings file into a finished start or a
 * ConfigError. DataDirTest gives each test its own directory and argument store; InitConfigTest
 * adds Init, which parses, forgets cached paths and runs the start-up. Resolved directories are
 * cached in the store, so ForgetCachedPaths has to come between a change of options and the next
 * lookup. HOME, the working directory, the file size limit and the chain selectors belong to the
 * whole process, so tests that change them put them back.
 */
#include <common/args.h>
#include <common/chain_selection.h>
#include <common/init.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Names have to be registered before a command line is parsed. The negated forms used below, such
// as -nosettings and -noconf, need no entry of their own.
void RegisterOptions(ArgsManager& args)
{
    for (const char* name : {"-datadir", "-blocksdir", "-conf", "-confrw", "-settings", "-regtest", "-testnet",
                             "-allowignoredconf", "-foo", "-dbcache", "-includeconf"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    }
}

/** Sets an environment variable for one scope and puts the old value back. */
class ScopedEnv
{
public:
    // A null value unsets the variable, which differs from setting it to an empty string. The old
    // value is copied because the pointer from getenv may no longer hold it after setenv.
    ScopedEnv(const char* name, const char* value) : m_name{name}
    {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        if (m_old) {
            ::setenv(m_name, m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }
    // A copy would restore the old value a second time, possibly over a newer one.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* m_name;
    // Empty optional when the variable was not set at all, so that the destructor unsets it
    // instead of leaving an empty string behind.
    std::optional<std::string> m_old;
};

class DataDirTest : public ::testing::Test
{
protected:
    DataDirTest() { RegisterOptions(m_args); }

    void Parse(const std::vector<std::string>& list)
    {
        std::vector<const char*> argv{"halmiret-qt"};
        for (const auto& a : list) argv.push_back(a.c_str());
        std::string error;
        ASSERT_TRUE(m_args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    }

    std::string DatadirArg() const { return "-datadir=" + fs::PathToString(m_dir.path()); }

    test::TempDir m_dir;
    ArgsManager m_args;
};

} // namespace

TEST_F(DataDirTest, DefaultDataDirFollowsHome)
{
    {
        // Each case has its own block, so HOME is restored before the next value is set. Unset and
        // empty both give a path under the root.
        ScopedEnv home("HOME", nullptr);
        EXPECT_EQ(DefaultDataDirPath(), fs::path("/.halmiret"));
    }
    {
        ScopedEnv home("HOME", "");
        EXPECT_EQ(DefaultDataDirPath(), fs::path("/.halmiret"));
    }
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(DefaultDataDirPath(), fs::path("/home/someone/.halmiret"));
}

TEST_F(DataDirTest, ResolveAndBlocksDirectories)
{
    // The trailing slash must be gone from the result: as fs::path values, "x/" and "x" are not
    // equal.
    Parse({DatadirArg() + "/"});
    EXPECT_EQ(m_args.ResolveDataDir(false), m_dir.path());
    m_args.SetActiveNetwork("test");
    m_args.ForgetCachedPaths();
    EXPECT_EQ(m_args.ResolveDataDir(true), m_dir / "testnet3");
    EXPECT_EQ(m_args.BlocksDirPath(), m_dir / "testnet3" / "blocks");
    EXPECT_TRUE(fs::is_directory(m_dir / "testnet3" / "blocks"));

    // A missing -datadir resolves to nothing, and is found once it exists.
    Parse({"-datadir=" + fs::PathToString(m_dir / "later")});
    m_args.ForgetCachedPaths();
    // The empty answer must not be cached: the lookup after create_directory finds the path with
    // no ForgetCachedPaths in between.
    EXPECT_TRUE(m_args.ResolveDataDir(false).empty());
    EXPECT_FALSE(DataDirOptionValid(m_args));
    ASSERT_TRUE(fs::create_directory(m_dir / "later"));
    EXPECT_EQ(m_args.ResolveDataDir(false), m_dir / "later");
    EXPECT_TRUE(DataDirOptionValid(m_args));

    // A blocks directory that is a symbolic link to a directory is used as it is.
    ASSERT_TRUE(fs::create_directories(m_dir / "elsewhere" / "testnet3" / "real"));
    // The link stands where the blocks directory would be created, so the lookup has to accept it
    // as an existing directory. The answer is the path of the link, not of "real".
    fs::create_directory_symlink(m_dir / "elsewhere" / "testnet3" / "real", m_dir / "elsewhere" / "testnet3" / "blocks");
    Parse({"-blocksdir=" + fs::PathToString(m_dir / "elsewhere")});
    m_args.ForgetCachedPaths();
    EXPECT_EQ(m_args.BlocksDirPath(), m_dir / "elsewhere" / "testnet3" / "blocks");
    Parse({"-blocksdir=" + fs::PathToString(m_dir / "nowhere")});
    m_args.ForgetCachedPaths();
    EXPECT_TRUE(m_args.BlocksDirPath().empty());

    // Relative values are taken against the working directory of the first request.
    const fs::path cwd = fs::current_path();
    fs::current_path(m_dir.path());
    Parse({"-datadir=later"});
    m_args.ForgetCachedPaths();
    // Resolved while the working directory is m_dir but compared after it is changed back, so the
    // result has to be absolute.
    const fs::path relative = m_args.ResolveDataDir(false);
    fs::current_path(cwd);
    EXPECT_EQ(relative, m_dir / "later");
}

TEST_F(DataDirTest, SettingsFilePaths)
{
    Parse({DatadirArg()});
    fs::path path;
    ASSERT_TRUE(m_args.SettingsFilePath(&path));
    EXPECT_EQ(path, m_dir / "settings.json");
    ASSERT_TRUE(m_args.SettingsFilePath(&path, /*temp=*/true, /*backup=*/true));
    // The suffixes stack with the backup's first: settings.json, then .bak, then .tmp.
    EXPECT_EQ(path, m_dir / "settings.json.bak.tmp");
    Parse({DatadirArg(), "-settings=/tmp/s.json"});
    ASSERT_TRUE(m_args.SettingsFilePath(&path, /*temp=*/true));
    EXPECT_EQ(path, fs::path("/tmp/s.json.tmp"));

    Parse({DatadirArg(), "-nosettings"});
    // With settings disabled there is no path. Reading then succeeds, as there is nothing to read,
    // but writing is a caller's error and throws, so callers must ask for the path first.
    EXPECT_FALSE(m_args.SettingsFilePath(&path));
    EXPECT_TRUE(m_args.ReadSettingsFile());
    EXPECT_THROW((void)m_args.WriteSettingsFile(), std::logic_error);
}

TEST_F(DataDirTest, SettingsFileReadAndWrite)
{
    Parse({DatadirArg()});
    test::WriteTextFile(m_dir / "settings.json", R"({"dbcache": 5, "unknown": "x"})");
    std::vector<std::string> errors;
    ASSERT_TRUE(m_args.ReadSettingsFile(&errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(m_args.GetIntValue("-dbcache", 0), 5);

    // Changes only the stored value in memory, and to a string, which is why the backup shows "6"
    // in quotes. Writing with backup=true fills settings.json.bak and leaves the main file at 5.
    m_args.WithSettingsLocked([](common::Settings& s) { s.rw_settings["dbcache"] = common::SettingsValue{"6"}; });
    ASSERT_TRUE(m_args.WriteSettingsFile(&errors, /*backup=*/true));
    EXPECT_THAT(test::ReadTextFile(m_dir / "settings.json.bak"), HasSubstr("\"dbcache\": \"6\""));
    EXPECT_THAT(test::ReadTextFile(m_dir / "settings.json"), HasSubstr("\"dbcache\": 5"));
    EXPECT_FALSE(fs::exists(m_dir / "settings.json.bak.tmp"));

    // Values no lookup could convert are refused when the file is read, naming the setting,
    // instead of throwing at some lookup later in start-up.
    test::WriteTextFile(m_dir / "settings.json", R"({"dbcache": {"a": 1}, "foo": [1, [2]]})");
    // An object is refused outright. The outer array of foo is acceptable as a list of values; its
    // element [2] is what makes the error say array.
    EXPECT_FALSE(m_args.ReadSettingsFile(&errors));
    const std::string p = fs::PathToString(m_dir / "settings.json");
    EXPECT_THAT(errors, ElementsAre("Setting dbcache in settings file " + p + " has a value of unsupported type object",
                                    "Setting foo in settings file " + p + " has a value of unsupported type array"));
    // A refused read leaves no settings behind, not even the "6" stored in memory above.
    EXPECT_FALSE(m_args.IsArgSpecified("-dbcache"));
}

// ---- Start-up configuration ----------------------------------------------------------------------

namespace {

class InitConfigTest : public DataDirTest
{
protected:
    // An empty optional means the start succeeded, so the tests write ASSERT_FALSE(Init(...)) for
    // a good start. `abort_fn` is asked what to do when the settings file cannot be read;
    // returning true gives up, false carries on with fresh settings.
    std::optional<common::ConfigError> Init(const std::vector<std::string>& cli,
                                            common::SettingsAbortFn abort_fn = nullptr)
    {
        Parse(cli);
        // One store serves several starts here; a process parses its command line once.
        m_args.ForgetCachedPaths();
        return common::InitConfig(m_args, std::move(abort_fn));
    }
};

} // namespace

TEST_F(InitConfigTest, InvalidDataDirIsEchoedAsTyped)
{
    test::WriteTextFile(m_dir / "file", "");
    const fs::path cwd = fs::current_path();
    fs::current_path(m_dir.path());
    // A path that is a file gets the same message as one that does not exist. Both results are
    // checked only after the working directory is restored, since a failed ASSERT returns at once.
    const auto as_file = Init({"-datadir=file"});
    const auto missing = Init({"-datadir=no/such"});
    fs::current_path(cwd);
    ASSERT_TRUE(as_file);
    EXPECT_EQ(as_file->kind, common::ConfigErrorKind::CONFIG_FAILED);
    EXPECT_EQ(as_file->message.original, "Specified data directory \"file\" does not exist.");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->message.original, "Specified data directory \"no/such\" does not exist.");
}

TEST_F(InitConfigTest, CreatesDataDirectoriesOnFirstStart)
{
    // No -datadir is given, so the default directory under HOME is used and created, here inside
    // the test's own directory.
    ScopedEnv home("HOME", m_dir.path().c_str());
    ASSERT_FALSE(Init({"-regtest"}));
    EXPECT_TRUE(fs::is_directory(m_dir / ".halmiret" / "wallets"));
    EXPECT_TRUE(fs::is_directory(m_dir / ".halmiret" / "regtest" / "wallets"));
    EXPECT_TRUE(fs::exists(m_dir / ".halmiret" / "regtest" / "settings.json"));

    // An existing directory never gets a wallets directory added.
    const fs::path existing = m_dir / "existing";
    ASSERT_TRUE(fs::create_directory(existing));
    ASSERT_FALSE(Init({"-datadir=" + fs::PathToString(existing)}));
    EXPECT_FALSE(fs::exists(existing / "wallets"));
    ASSERT_FALSE(Init({"-datadir=" + fs::PathToString(existing), "-testnet"}));
    EXPECT_FALSE(fs::exists(existing / "wallets"));
    // The rule goes by each directory: the existing base gets no wallets, but its testnet3
    // subdirectory is new and does.
    EXPECT_TRUE(fs::is_directory(existing / "testnet3" / "wallets"));
}

TEST_F(InitConfigTest, SettingsTemporariesAreNotLeftBehind)
{
    ASSERT_FALSE(Init({DatadirArg()}));
    const fs::path settings = m_dir / "settings.json";
    const fs::path temp = m_dir / "settings.json.tmp";
    const std::string before = test::ReadTextFile(settings);

    // A write that stops part-way, as on a full disk: here a file size limit below the file's.
    m_args.WithSettingsLocked([](common::Settings& s) { s.rw_settings["dbcache"] = common::SettingsValue{"7"}; });
    std::vector<std::string> errors;
    {
        rlimit old_limit{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Ignored, it
        // lets the write fail with an error that WriteSettingsFile can report.
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old_limit;
        // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft
        // one again.
        small.rlim_cur = 16;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool written = m_args.WriteSettingsFile(&errors);
        // The limit goes back before the handler, so the signal is never fatal while the small
        // limit holds. The result is checked after both, when a failure report can again be
        // written to a file.
        setrlimit(RLIMIT_FSIZE, &old_limit);
        std::signal(SIGXFSZ, old_handler);
        EXPECT_FALSE(written);
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr(fs::PathToString(temp)));
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(test::ReadTextFile(settings), before);

    // What a kill between the write and the rename leaves is removed at the next start.
    for (const fs::path& left : {temp, m_dir / "settings.json.bak.tmp"}) {
        SCOPED_TRACE(fs::PathToString(left));
        // JSON cut off in the middle: the start succeeds only because this file is removed and not
        // read as settings.
        test::WriteTextFile(left, "{\"dbcache\": ");
        test::LogCapture log;
        ASSERT_FALSE(Init({DatadirArg()}));
        EXPECT_FALSE(fs::exists(left));
        EXPECT_THAT(log.Text(), HasSubstr("Removed " + fs::PathToString(left)));
        // The 7 set in memory earlier must not reach the file either; the start reads the settings
        // afresh.
        EXPECT_EQ(test::ReadTextFile(settings), before);
    }
}

TEST_F(InitConfigTest, InstalledChainSelectorsAreUsed)
{
    std::vector<std::string> calls;
    common::SetChainParamsSelectors([&](ChainType c) { calls.push_back("base " + ChainTypeToString(c)); },
                                    [&](ChainType c) { calls.push_back("full " + ChainTypeToString(c)); });
    const auto result = Init({DatadirArg(), "-regtest"});
    // The lambdas hold a reference to `calls`, so they are removed before it goes out of scope,
    // and before any assertion could return early.
    common::SetChainParamsSelectors(nullptr, nullptr);
    EXPECT_FALSE(result);
    EXPECT_THAT(calls, ElementsAre("base regtest", "full regtest"));

    // An exception from a selector must come back as a ConfigError with the configuration file
    // prefix, not leave InitConfig.
    common::SetChainParamsSelectors([](ChainType) { throw std::runtime_error("no such network here"); }, nullptr);
    const auto failed = Init({DatadirArg(), "-regtest"});
    common::SetChainParamsSelectors(nullptr, nullptr);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message.original, "Error reading configuration file: no such network here");
}

TEST_F(InitConfigTest, IgnoredConfigFile)
{
    test::WriteTextFile(m_dir / "halmiret.conf", "foo=1\n");
    const fs::path other = m_dir / "other.conf";
    test::WriteTextFile(other, "foo=2\n");
    // Both links have other paths but lead to the same file, so comparing path text would wrongly
    // report a second configuration. The bare name in the loop is taken relative to the data
    // directory.
    fs::create_symlink(m_dir / "halmiret.conf", m_dir / "link.conf");
    fs::create_hard_link(m_dir / "halmiret.conf", m_dir / "hard.conf");

    // The same file under another name is no second configuration.
    for (const fs::path& same : {m_dir / "link.conf", m_dir / "hard.conf", fs::path("halmiret.conf")}) {
        SCOPED_TRACE(fs::PathToString(same));
        EXPECT_FALSE(Init({DatadirArg(), "-conf=" + fs::PathToString(same)}));
    }
    // With -noconf the file in the data directory is left unread on purpose, which is no error.
    EXPECT_FALSE(Init({DatadirArg(), "-noconf"}));

    const auto result = Init({DatadirArg(), "-conf=" + fs::PathToString(other)});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, common::ConfigErrorKind::CONFIG_FAILED);
    const std::string d = fs::QuotedPath(m_dir.path());
    const std::string expected =
        "Data directory " + d + " contains a \"halmiret.conf\" file which is ignored, because a different "
        "configuration file " + fs::QuotedPath(other) + " from command line argument " +
        fs::QuotedPath("-conf=" + fs::PathToString(other)) + " is being used instead. Possible ways to address this "
        "would be to:\n- Delete or rename the \"halmiret.conf\" file in data directory " + d + ".\n- Change datadir= or "
        "conf= options to specify one configuration file, not two, and use includeconf= to include any other "
        "configuration files.";
    EXPECT_EQ(result->message.original, expected + "\n- Set allowignoredconf=1 option to treat this condition as a warning, not an error.");
    EXPECT_EQ(result->message.translated, result->message.original);
    EXPECT_FALSE(Init({DatadirArg(), "-conf=" + fs::PathToString(other), "-allowignoredconf=1"}));
}

TEST_F(InitConfigTest, MovedDataDirIsNamedAsTheSource)
{
    // Names with a double quote and an ampersand, which the messages escape.
    const fs::path first = m_dir / "first\"&";
    const fs::path second = m_dir / "second";
    ASSERT_TRUE(fs::create_directories(first / ".halmiret"));
    ASSERT_TRUE(fs::create_directory(second));
    test::WriteTextFile(first / ".halmiret" / "halmiret.conf", "datadir=" + fs::PathToString(second) + "\n");
    test::WriteTextFile(second / "halmiret.conf", "foo=1\n");
    // The start goes through two directories: the default one under HOME is first/.halmiret, and
    // its halmiret.conf moves the data directory to `second`, whose own halmiret.conf is then the
    // ignored one. The message has to name the directory the used file came from, not a command
    // line argument.
    ScopedEnv home("HOME", first.c_str());
    const auto result = Init({});
    ASSERT_TRUE(result);
    EXPECT_THAT(result->message.original, HasSubstr("Data directory " + fs::QuotedPath(second) + " contains"));
    EXPECT_THAT(result->message.original, HasSubstr(" from data directory " + fs::QuotedPath(first / ".halmiret") + " is being"));
    // The escape character is an ampersand: a quote becomes &" and an ampersand &&, so first"&
    // reads first&"&&.
    EXPECT_THAT(result->message.original, HasSubstr("first&\"&&"));
}

TEST_F(InitConfigTest, SettingsFileOutcomes)
{
    const fs::path settings = m_dir / "settings.json";
    EXPECT_FALSE(Init({DatadirArg(), "-nosettings"}));
    EXPECT_FALSE(fs::exists(settings));

    test::WriteTextFile(settings, "{broken");
    auto result = Init({DatadirArg()});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, common::ConfigErrorKind::CONFIG_FAILED);
    EXPECT_EQ(result->message.original, "Settings file could not be read");
    ASSERT_EQ(result->details.size(), 1u);
    EXPECT_THAT(result->details[0], HasSubstr("does not contain valid JSON"));

    std::vector<std::string> seen;
    // Returning true aborts the start. The callback gets the same single detail line, and the
    // broken file must stay untouched.
    result = Init({DatadirArg()}, [&](const bilingual_str&, const std::vector<std::string>& details) {
        seen = details;
        return true;
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, common::ConfigErrorKind::ABORTED_BY_USER);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(test::ReadTextFile(settings), "{broken");

    // Ignoring the failure resets the settings, but the broken file is kept beside them.
    EXPECT_FALSE(Init({DatadirArg()}, [](const bilingual_str&, const std::vector<std::string>&) { return false; }));
    EXPECT_EQ(test::ReadTextFile(m_dir / "settings.json.bad"), "{broken");
    EXPECT_THAT(test::ReadTextFile(settings), HasSubstr("\"_warning_\""));

    // The settings file's folder does not exist. A file that is not there is no read failure, so
    // the error appears only when the start writes the settings.
    result = Init({DatadirArg(), "-settings=" + fs::PathToString(m_dir / "missing" / "s.json")});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, common::ConfigErrorKind::SETTINGS_WRITE_FAILED);
    EXPECT_EQ(result->message.original, "Settings file could not be written");
    EXPECT_THAT(result->details, ElementsAre(HasSubstr("Error: Unable to open settings file")));
}

TEST_F(InitConfigTest, ExceptionsBecomeConfigErrors)
{
    test::WriteTextFile(m_dir / "halmiret.conf", "testnet=1\n");
    // Each source names one network and is valid alone; the conflict shows only once the file is
    // read beside the command line.
    auto result = Init({DatadirArg(), "-regtest"});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, common::ConfigErrorKind::CONFIG_FAILED);
    EXPECT_EQ(result->message.original,
              "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.");

    test::WriteTextFile(m_dir / "halmiret.conf", "noincludeconf=0\n"); // a double negative stores true
    result = Init({DatadirArg()});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, common::ConfigErrorKind::CONFIG_FAILED);

    test::WriteTextFile(m_dir / "halmiret.conf", "bogus=1\nfoo=2\n"); // unknown names only warn here
    EXPECT_FALSE(Init({DatadirArg()}));
    EXPECT_EQ(m_args.GetIntValue("-foo", 0), 2);
}
