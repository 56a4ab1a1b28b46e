/*
 * Tests how options travel from text into the layers of ArgsManager and back to disk. The stream
 * tests feed text straight to the parser and rewriter, while the fixture tests use real files in a
 * temporary directory, where Read parses a command line and then loads the main file, its includes
 * and the R/W file. Writing back goes through the global hook common::detail::g_replace_files,
 * which some tests swap to make a replacement fail or to record it. The hook is shared by the
 * whole process, so it must point to ReplaceFilesDurably again before another test runs.
 */
#include <common/args.h>
#include <common/replace_file.h>
#include <interfaces/node.h>
#include <node/context.h>
#include <test/util/tempdir.h>
#include <util/fs_helpers.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ios>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

using ::testing::HasSubstr;

namespace {

// The parser refuses names that are not registered unless told to ignore them, so an option used
// in a test's file or command line has to be listed here. "bogus" in the syntax table is left out
// on purpose of that check.
void RegisterTestOptions(ArgsManager& args)
{
    for (const char* name : {"-foo", "-bar", "-conf", "-confrw", "-datadir", "-includeconf", "-regtest", "-testnet",
                             "-prune", "-dbcache", "-reindex", "-settings", "-rpcuser"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    }
    // Lets the table show that noneg=1 is refused, while nofoo=1 is stored as false.
    args.AddArg("-neg", "", ArgsManager::NO_NEGATION, OptionsCategory::OPTIONS);
    // Options whose values are secret; the syntax tests check that a faulty line naming one of
    // them is not quoted in the error.
    for (const char* name : {"-rpcpassword", "-rpcauth", "-torpassword"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE | ArgsManager::HIDE_VALUE, OptionsCategory::RPC_SERVER);
    }
}

/** The configuration sections as one JSON object. */
std::string SectionsJson(ArgsManager& args)
{
    // The text is built inside the callback, so no reference to the settings leaves the lock.
    // Names come out in map order, not file order: "foo=b=c" followed by "bar=" prints bar first.
    return args.WithSettingsLocked([](const common::Settings& s) {
        common::SettingsValue out(common::SettingsValue::VOBJ);
        for (const auto& [section, names] : s.config_file_settings) {
            common::SettingsValue obj(common::SettingsValue::VOBJ);
            for (const auto& [name, values] : names) {
                common::SettingsValue list(common::SettingsValue::VARR);
                for (const auto& v : values) list.Append(v);
                obj.AppendFieldUnchecked(name, list);
            }
            out.AppendFieldUnchecked(section, obj);
        }
        return out.Serialize();
    });
}

// The first argv entry stands for the program name and is not read as an option. The other
// pointers borrow from list, which therefore has to stay unchanged during the call.
bool ParseArgs(ArgsManager& args, const std::vector<std::string>& list, std::string& error)
{
    std::vector<const char*> argv{"halmiret-qt"};
    for (const auto& a : list) argv.push_back(a.c_str());
    return args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error);
}

} // namespace

TEST(ConfigStream, LineSyntax)
{
    struct Case {
        std::string text;
        // Passed on to ReadConfigStream: when true, an unknown name is dropped and the rest of the
        // stream is still stored, as in the test.bogus case.
        bool ignore_invalid;
        std::string error; // empty: accepted
        std::string sections;
    };
    // Texts with a NUL byte are built with an explicit length, because a std::string made from a
    // plain literal would end at that byte. "foo=1\nlisten=\0\n" has 6 + 7 + 1 + 1 = 15
    // characters; adjust the number when changing such a text.
    const Case cases[] = {
        {"\n\n# only comments\n   # indented\n", false, "", "{}"},
        {"  foo = 123   # comment\n", false, "", R"({"":{"foo":["123"]}})"},
        {"foo=b=c\nbar=", false, "", R"({"":{"bar":[""],"foo":["b=c"]}})"},
        {"foo=1\nfoo=2\nnofoo=1\n", false, "", R"({"":{"foo":["1","2",false]}})"},
        {"rpcuser=ab#cd", false, "", R"({"":{"rpcuser":["ab"]}})"},
        {"rpcpassword=ab#cd", false, "parse error on line 1, using # in rpcpassword can be ambiguous and should be avoided", "{}"},
        {"\n-foo=1", false, "parse error on line 2: -foo=1, options in configuration file must be specified without leading -", "{}"},
        {"nodebug", false, "parse error on line 1: nodebug, if you intended to specify a negated option, use nodebug=1 instead", "{}"},
        {"# x\nno", false, "parse error on line 2: no, if you intended to specify a negated option, use no=1 instead", "{}"},
        {"n", false, "parse error on line 1: n", "{}"},
        {"[test]\nfoo=1\n", false, "", R"({"test":{"foo":["1"]}})"},
        {"[ test ]\nfoo=1\n", false, "", R"({" test ":{"foo":["1"]}})"},
        {"main.foo=1\n", false, "", R"({"main":{"foo":["1"]}})"},
        {"bogus=1\n", false, "Invalid configuration value bogus", "{}"},
        {"foo=1\ntest.bogus=1\n", true, "", R"({"":{"foo":["1"]}})"},
        {"conf=x\n", false, "conf cannot be set in the configuration file; use includeconf= if you want to include additional config files", "{}"},
        {"noconf=1\n", false, "conf cannot be set in the configuration file; use includeconf= if you want to include additional config files", "{}"},
        {"test.conf=x\n", false, "conf cannot be set in the configuration file; use includeconf= if you want to include additional config files", "{}"},
        {"noneg=1\n", false, "Negating of -neg is meaningless and therefore forbidden", "{}"},
        // A syntax error anywhere keeps every option of the stream out.
        {"foo=1\nbar\n", false, "parse error on line 2: bar", "{}"},
        // Lines that may carry a secret are never quoted.
        {"rpcpassword hunter2\n", false, "parse error on line 1", "{}"},
        {"rpcauth hunter2\n", false, "parse error on line 1", "{}"},
        {"\ntorpassword:hunter2\n", false, "parse error on line 2", "{}"},
        {"-rpcpassword=hunter2\n", false, "parse error on line 1, options in configuration file must be specified without leading -", "{}"},
        // A NUL byte would cut the value short further on: "listen=<NUL>" must not read as listen=0.
        {std::string{"foo=1\nlisten=\0\n", 15}, false, "parse error on line 2: the value of listen holds a NUL byte", "{}"},
        {std::string{"[test]\nfoo = 1\0 2\n", 18}, false, "parse error on line 2: the value of test.foo holds a NUL byte", "{}"},
        {std::string{"rpcpassword=hun\0ter2\n", 21}, false, "parse error on line 1: the value of rpcpassword holds a NUL byte", "{}"},
        {std::string{"fo\0o=1\n", 7}, false, "parse error on line 1: the line holds a NUL byte", "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh manager for each case, so that the sections compared below come from this text
        // alone.
        ArgsManager args;
        RegisterTestOptions(args);
        std::istringstream stream{c.text};
        std::string error;
        // An empty expected error doubles as the expected success, so the return value and the
        // message are checked against each other.
        EXPECT_EQ(args.ReadConfigStream(stream, "f.conf", error, c.ignore_invalid), c.error.empty());
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(SectionsJson(args), c.sections);
        // Holds apart from the exact message above, so the secret still cannot slip in if an
        // expected text is edited.
        EXPECT_EQ(error.find("hunter2"), std::string::npos);
    }
}

TEST(ConfigStream, RwTargetDropsSections)
{
    ArgsManager args;
    RegisterTestOptions(args);
    std::map<std::string, std::vector<common::SettingsValue>> target;
    std::istringstream stream{"foo=1\n[test]\nfoo=2\n"};
    std::string error;
    ASSERT_TRUE(args.ReadConfigStream(stream, "rw", error, false, &target));
    // With a target map the section header does not separate the values: foo=1 and the foo=2 under
    // [test] both end up under the plain name foo.
    ASSERT_EQ(target.at("foo").size(), 2u);
    // The values went to the target instead of the manager's own sections, not to both.
    EXPECT_EQ(SectionsJson(args), "{}");
}

namespace {

// One temporary data directory and one ArgsManager per test. Several tests call Read more than
// once on the same manager and rely on the later call replacing what the earlier one loaded.
class ConfigFilesTest : public ::testing::Test
{
protected:
    ConfigFilesTest() { RegisterTestOptions(m_args); }

    /** Parses the command line (always with -datadir) and reads the configuration files. */
    bool Read(std::vector<std::string> cli, std::string& error)
    {
        // Keeps the test away from the user's real data directory. A test that needs the datadir=
        // line of a file must call ParseArgs itself, as this option would override it.
        cli.insert(cli.begin(), "-datadir=" + fs::PathToString(m_dir.path()));
        if (!ParseArgs(m_args, cli, error)) return false;
        return m_args.ReadConfigFiles(error);
    }

    void Write(const std::string& name, const std::string& text) { test::WriteTextFile(m_dir / name, text); }

    test::TempDir m_dir;
    ArgsManager m_args;
};

} // namespace

TEST_F(ConfigFilesTest, MainFileAndOneLevelOfIncludes)
{
    Write("halmiret.conf", "foo=main\nincludeconf=a.conf\n[regtest]\nincludeconf=r.conf\n");
    Write("a.conf", "foo=a\nregtest=1\nincludeconf=deeper.conf\n");
    Write("r.conf", "bar=r\n");
    Write("deeper.conf", "foo=deeper\n");
    std::string error;
    ::testing::internal::CaptureStderr();
    const bool ok = Read({}, error);
    // The capture ends before the ASSERT, which returns from the test on failure and would
    // otherwise leave stderr captured.
    const std::string err_text = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << error;
    // Values keep reading order, main file first and then the include; "deeper" is missing because
    // includes go only one level down.
    EXPECT_THAT(m_args.GetArgValues("-foo"), ::testing::ElementsAre("main", "a"));
    EXPECT_EQ(m_args.ActiveChainName(), "regtest");
    // The included file switched to regtest after the includes were listed: its section's
    // includeconf is reported like the nested one, and neither is read.
    EXPECT_FALSE(m_args.IsArgSpecified("-bar"));
    EXPECT_EQ(err_text, "warning: -includeconf cannot be used from included files; ignoring -includeconf=deeper.conf\n"
                        "warning: -includeconf cannot be used from included files; ignoring -includeconf=r.conf\n");
    EXPECT_EQ(m_args.GetConfigFilePath(), m_dir / "halmiret.conf");
}

TEST_F(ConfigFilesTest, IncludeFailures)
{
    ASSERT_TRUE(fs::create_directory(m_dir / "adir"));
    ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    Write("bad.conf", "foo=1\nbroken\n");
    struct Case {
        const char* include;
        std::string error;
    };
    // A directory gets its own message, whereas a FIFO and a device are reported just like a
    // missing file. /dev/zero can be opened but never ends, so checking that a file opens would
    // not be enough.
    const Case cases[] = {
        {"adir", "Included config file \"" + fs::PathToString(m_dir / "adir") + "\" is a directory."},
        {"missing.conf", "Failed to include configuration file missing.conf"},
        // Reading a FIFO would block start-up until some process writes to it.
        {"fifo", "Failed to include configuration file fifo"},
        {"/dev/zero", "Failed to include configuration file /dev/zero"},
        {"bad.conf", "parse error on line 2: broken"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.include);
        // The foo line comes before the include, which lets the last check show that a failed
        // include does not undo what the main file already stored.
        Write("halmiret.conf", std::string{"foo=main\nincludeconf="} + c.include + "\n");
        std::string error;
        EXPECT_FALSE(Read({}, error));
        EXPECT_EQ(error, c.error);
        EXPECT_THAT(m_args.GetArgValues("-foo"), ::testing::Contains("main")); // earlier values stay
    }
    Write("halmiret.conf", "includeconf=missing.conf\n");
    std::string error;
    EXPECT_TRUE(Read({"-noincludeconf"}, error)) << error; // -noincludeconf reads no included file
}

TEST_F(ConfigFilesTest, MainFileChoices)
{
    std::string error;
    EXPECT_TRUE(Read({}, error)) << error; // the default file may be missing
    // Unlike the default file, one named with -conf has to exist. The error also shows that a
    // relative name is looked up in the data directory.
    EXPECT_FALSE(Read({"-conf=missing.conf"}, error));
    EXPECT_EQ(error, "specified config file \"" + fs::PathToString(m_dir / "missing.conf") + "\" could not be opened.");
    EXPECT_FALSE(Read({"-conf=" + fs::PathToString(m_dir.path())}, error));
    EXPECT_EQ(error, "Config file \"" + fs::PathToString(m_dir.path()) + "\" is a directory.");
    ASSERT_EQ(::mkfifo((m_dir / "halmiret.conf").c_str(), 0600), 0);
    EXPECT_FALSE(Read({}, error)); // an existing default path that is no file is not skipped silently
    EXPECT_THAT(error, HasSubstr("could not be opened"));
    // The FIFO has to go before the next Write, which needs a regular file at this path.
    fs::remove(m_dir / "halmiret.conf");

    // -noconf reads no configuration file, but the R/W configuration file still.
    Write("halmiret.conf", "foo=main\n");
    // The prune line sets the flag behind RwConfigHasPrune, which the second read below must clear
    // again.
    Write("halmiret_rw.conf", "prune=550\n[test]\ndbcache=4\n");
    ASSERT_TRUE(Read({"-noconf"}, error)) << error;
    EXPECT_FALSE(m_args.IsArgSpecified("-foo"));
    EXPECT_EQ(m_args.GetIntValue("-prune", 0), 550);
    EXPECT_TRUE(m_args.RwConfigHasPrune());
    EXPECT_TRUE(m_args.GetConfigFilePath().empty());

    // A second read forgets what the first one stored.
    Write("halmiret_rw.conf", "");
    // Without -noconf the main file counts again, so foo is back with one value, while prune is
    // gone because the R/W file is now empty.
    ASSERT_TRUE(Read({}, error)) << error;
    EXPECT_FALSE(m_args.IsArgSpecified("-prune"));
    EXPECT_FALSE(m_args.RwConfigHasPrune());
    EXPECT_EQ(m_args.GetArgValues("-foo").size(), 1u);

    // Conflicting network options are raised, not returned: the caller turns them into its error.
    Write("halmiret.conf", "regtest=1\ntestnet=1\n");
    EXPECT_THROW(Read({}, error), std::runtime_error);
}

TEST_F(ConfigFilesTest, DatadirLineMustNameAnExistingDirectory)
{
    // Without -datadir on the command line, so the configuration file's datadir= applies.
    Write("moved.conf", "datadir=/nonexistent/x\n");
    std::string error;
    // The path is absolute because nothing on this command line points to the temporary directory.
    ASSERT_TRUE(ParseArgs(m_args, {"-conf=" + fs::PathToString(m_dir / "moved.conf")}, error)) << error;
    EXPECT_FALSE(m_args.ReadConfigFiles(error));
    EXPECT_EQ(error, "specified data directory \"/nonexistent/x\" does not exist.");
}

TEST_F(ConfigFilesTest, RwFileLivesInTheNetworkDirectory)
{
    // Created by hand, as the R/W file has to be there before the read that looks for it.
    ASSERT_TRUE(fs::create_directory(m_dir / "regtest"));
    test::WriteTextFile(m_dir / "regtest" / "halmiret_rw.conf", "dbcache=9\n");
    std::string error;
    ASSERT_TRUE(Read({"-regtest"}, error)) << error;
    EXPECT_EQ(m_args.GetRWConfigFilePath(), m_dir / "regtest" / "halmiret_rw.conf");
    EXPECT_EQ(m_args.GetIntValue("-dbcache", 0), 9);
    // The same file is still on disk, but with -noconfrw its path is empty and the value loaded by
    // the previous read is dropped.
    ASSERT_TRUE(Read({"-regtest", "-noconfrw"}, error)) << error;
    EXPECT_TRUE(m_args.GetRWConfigFilePath().empty());
    EXPECT_FALSE(m_args.IsArgSpecified("-dbcache"));
}

// ---- The R/W configuration file -----------------------------------------------------------------

TEST(RwConfigRewrite, GoldenFiles)
{
    struct Case {
        const char* what;
        std::string before;
        std::map<std::string, std::string> changes;
        std::string after;
    };
    // New names are added in the order of the map, so dbcache precedes prune although it is listed
    // second. Only the part before the first section is changed: b=1 under [test] does not count
    // as b, and b=2 is inserted above the header. For the unparsable file the changes come first,
    // then [INVALID] with the error, then every old line behind a "#", so nothing the user wrote
    // is lost and the result can be parsed up to there.
    const Case cases[] = {
        {"new file", "", {{"prune", "1"}, {"dbcache", "300"}}, "dbcache=300\nprune=1\n"},
        {"value replaced, section untouched", "# my node\nprune=1\n[test]\nprune=2\n", {{"prune", "550"}},
         "# my node\nprune=550\n[test]\nprune=2\n"},
        {"blanks around = kept", "  rpcport = 1  \n", {{"rpcport", "2"}}, "  rpcport = 2  \n"},
        {"commented line kept as comment", "dbcache=300 # big\n", {{"dbcache", "450"}},
         "dbcache=450\n#dbcache=300 # big\n"},
        {"feed added before a new line", "a=1", {{"b", "2"}}, "a=1\nb=2\n"},
        {"new names before the first section", "a=1\n[test]\nb=1\n", {{"b", "2"}}, "a=1\nb=2\n[test]\nb=1\n"},
        {"second occurrence left alone", "a=1\na=2\n", {{"a", "3"}}, "a=3\na=2\n"},
        {"unparsable line", "a=1\n# c\njunk here\nz=2\n", {{"a", "5"}},
         "a=5\n[INVALID]\n# Error parsing line 3: junk here\n#a=1\n## c\n#junk here\n#z=2\n"},
        {"blank and comment lines copied", "\n  \n# only\n", {{"x", "1"}}, "\n  \n# only\nx=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::istringstream in{c.before};
        std::ostringstream out;
        RewriteRwConfigStream(in, out, c.changes);
        EXPECT_EQ(out.str(), c.after);
    }
}

TEST(RwConfigRewrite, NameAndValueChecks)
{
    struct Case {
        std::string text;
        const char* error; // nullptr: accepted
    };
    const Case cases[] = {
        {"", nullptr},
        {"a b", nullptr},
        {"a\nb", "New-line in config name/value"},
        {"a\r", "New-line in config name/value"},
        {" a", "Config name/value has leading/trailing whitespace"},
        {"a\t", "Config name/value has leading/trailing whitespace"},
        // The reader would cut it at "#": refused rather than silently shortened.
        {"pass#word", "Config name/value contains '#', which would be read back as the start of a comment"},
        // The reader refuses the whole file for it.
        {std::string{"55\0", 3}, "Config name/value holds a NUL byte, which would make the file unreadable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.error) {
            // Caught by hand because EXPECT_THROW checks only the type, and here the message tells
            // which rule refused the text. ADD_FAILURE is reached only if nothing was thrown.
            try {
                CheckConfigNameValue(c.text);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        } else {
            EXPECT_NO_THROW(CheckConfigNameValue(c.text));
        }
    }
}

namespace {
// Reports that no file was put in place and leaves the failure record unset, so the caller has to
// word its error without knowing the step.
size_t FailingReplace(std::span<const FileReplacement>, std::optional<ReplaceFailure>*) { return 0; }
/** The disk refuses the sync of the first new file. */
size_t SyncFailingReplace(std::span<const FileReplacement> files, std::optional<ReplaceFailure>* failure)
{
    // The record is optional and may be null. Taking the front entry requires at least one file in
    // the step.
    if (failure) failure->emplace(ReplaceFailure{ReplaceFailure::Step::SYNC, files.front().first, EIO});
    return 0;
}

/** Makes every durable replacement fail while it lives. */
struct ReplaceFails {
    // The destructor puts back ReplaceFilesDurably and not the previous hook, so these guards must
    // not be nested: the inner one would end the outer one's effect early.
    ReplaceFails() { common::detail::g_replace_files = &FailingReplace; }
    ~ReplaceFails() { common::detail::g_replace_files = &ReplaceFilesDurably; }
};

// The hook is a plain function pointer and cannot carry state, so the number of failures left is
// kept in a global.
size_t g_replacements_to_fail{0};
size_t FailingFirstReplace(std::span<const FileReplacement> files, std::optional<ReplaceFailure>* failure)
{
    // Once the count is used up the call does the real replacement, so later writes in the same
    // scope reach the disk.
    if (g_replacements_to_fail == 0) return ReplaceFilesDurably(files, failure);
    --g_replacements_to_fail;
    return 0;
}

/** Makes the first `count` durable replacements fail while it lives, and lets the later ones through. */
struct FirstReplacesFail {
    explicit FirstReplacesFail(size_t count)
    {
        // Set before the hook is installed, so that the hook never sees a count left from earlier
        // use.
        g_replacements_to_fail = count;
        common::detail::g_replace_files = &FailingFirstReplace;
    }
    ~FirstReplacesFail() { common::detail::g_replace_files = &ReplaceFilesDurably; }
};
} // namespace

// Resetting the stored settings first copies them to a backup. If that copy cannot be written the
// reset has to stop, or the user's settings would be gone for good.
TEST_F(ConfigFilesTest, ResetWithoutItsBackupKeepsTheStoredSettings)
{
    std::string error;
    ASSERT_TRUE(Read({}, error)) << error;
    // Written to the in-memory settings directly, then saved, so that file and memory both hold
    // the value the reset must keep or move.
    m_args.WithSettingsLocked([](common::Settings& s) { s.rw_settings["dbcache"] = common::SettingsValue{"7"}; });
    ASSERT_TRUE(m_args.WriteSettingsFile());
    node::NodeContext context;
    context.args = &m_args;
    const auto node = interfaces::MakeNodeInterface(context);
    {
        // The backup is the first file written.
        FirstReplacesFail fails{1};
        node->resetStoredSettings();
    }
    // The failed reset leaves no trace: no backup, and 7 both on disk and in memory.
    EXPECT_FALSE(fs::exists(m_dir / "settings.json.bak"));
    EXPECT_THAT(test::ReadTextFile(m_dir / "settings.json"), HasSubstr("\"dbcache\": \"7\""));
    EXPECT_EQ(m_args.GetIntValue("-dbcache", 0), 7);

    // The guard has ended, so this reset goes through: the old value moves to the backup, and both
    // the file and the value in effect lose it.
    node->resetStoredSettings();
    EXPECT_THAT(test::ReadTextFile(m_dir / "settings.json.bak"), HasSubstr("\"dbcache\": \"7\""));
    EXPECT_THAT(test::ReadTextFile(m_dir / "settings.json"), ::testing::Not(HasSubstr("dbcache")));
    EXPECT_EQ(m_args.GetIntValue("-dbcache", 0), 0);
}

TEST_F(ConfigFilesTest, RewriteUpdatesFileLayersAndSettings)
{
    Write("halmiret_rw.conf", "# keep\ndbcache=100\n");
    Write("halmiret.conf", "dbcache=5\n");
    std::string error;
    ASSERT_TRUE(Read({}, error)) << error;
    // The R/W file outranks the main file, which says 5.
    EXPECT_EQ(m_args.GetIntValue("-dbcache", 0), 100);

    // One call changes four places, all checked below: the file, where dbcache is replaced in its
    // line and prune is appended, the loaded values, the prune flag and settings.json.
    m_args.RewriteRwConfigFile({{"dbcache", "200"}, {"prune", "1"}});
    EXPECT_EQ(test::ReadTextFile(m_dir / "halmiret_rw.conf"), "# keep\ndbcache=200\nprune=1\n");
    EXPECT_FALSE(fs::exists(m_dir / "halmiret_rw.conf.new"));
    EXPECT_EQ(m_args.GetIntValue("-dbcache", 0), 200);
    EXPECT_TRUE(m_args.RwConfigHasPrune());
    EXPECT_THAT(test::ReadTextFile(m_dir / "settings.json"), HasSubstr("\"dbcache\": \"200\""));

    // A refused value leaves file and layers as they were.
    EXPECT_THROW(m_args.SetRwConfigValue("dbcache", "1\nrpcpassword=x"), std::invalid_argument);
    EXPECT_THROW(m_args.SetRwConfigValue("dbcache", "3#"), std::invalid_argument);
    EXPECT_EQ(test::ReadTextFile(m_dir / "halmiret_rw.conf"), "# keep\ndbcache=200\nprune=1\n");
    EXPECT_FALSE(fs::exists(m_dir / "halmiret_rw.conf.new"));
    EXPECT_EQ(m_args.GetIntValue("-dbcache", 0), 200);
}

TEST_F(ConfigFilesTest, FailedReplaceKeepsTheOldFiles)
{
    Write("halmiret_rw.conf", "dbcache=100\n");
    std::string error;
    ASSERT_TRUE(Read({}, error)) << error;
    // Makes sure settings.json exists, so its content can be compared after the failed writes.
    ASSERT_TRUE(m_args.WriteSettingsFile());
    const std::string settings_before = test::ReadTextFile(m_dir / "settings.json");
    {
        ReplaceFails fails;
        try {
            m_args.SetRwConfigValue("dbcache", "300");
            ADD_FAILURE() << "no exception";
        } catch (const std::ios_base::failure& e) {
            EXPECT_THAT(e.what(), HasSubstr("Failed to replace " + fs::PathToString(m_dir / "halmiret_rw.conf.new")));
        }
        // Now memory holds 7 while the file does not, so a write that got through would show in
        // the comparison with settings_before.
        m_args.WithSettingsLocked([](common::Settings& s) { s.rw_settings["dbcache"] = common::SettingsValue{"7"}; });
        std::vector<std::string> errors;
        EXPECT_FALSE(m_args.WriteSettingsFile(&errors));
        EXPECT_THAT(errors, ::testing::ElementsAre("Failed renaming settings file " +
                                                   fs::PathToString(m_dir / "settings.json.tmp") + " to " +
                                                   fs::PathToString(m_dir / "settings.json") + "\n"));
    }
    // A sync that fails is told as one: no rename was tried.
    common::detail::g_replace_files = &SyncFailingReplace;
    // The hook used here fills in the failure record, and the message changes from renaming to
    // syncing with the system's text for EIO.
    std::vector<std::string> errors;
    EXPECT_FALSE(m_args.WriteSettingsFile(&errors));
    // Restored by hand as no guard is used; a return before this line would leave the failing hook
    // in place for later tests.
    common::detail::g_replace_files = &ReplaceFilesDurably;
    EXPECT_THAT(errors,
                ::testing::ElementsAre("Failed to sync settings file " + fs::PathToString(m_dir / "settings.json.tmp") +
                                       ": " + SystemErrorString(EIO) + "\n"));
    EXPECT_EQ(test::ReadTextFile(m_dir / "halmiret_rw.conf"), "dbcache=100\n");
    EXPECT_EQ(test::ReadTextFile(m_dir / "settings.json"), settings_before);
    EXPECT_FALSE(fs::exists(m_dir / "halmiret_rw.conf.new"));
    EXPECT_FALSE(fs::exists(m_dir / "settings.json.tmp"));
    // The settings in memory say 7, but the loaded R/W file takes precedence and still holds 100,
    // because the refused 300 was not applied.
    EXPECT_EQ(m_args.GetIntValue("-dbcache", 0), 100);
}

namespace {
std::vector<std::vector<std::string>> g_replaced; // the targets of each replacement step

// Adds one inner list per call, so files replaced in one step can be told from files replaced in
// two. Only the file names are kept, since the directory differs from run to run. The real
// replacement follows, so the files on disk can be checked too.
size_t RecordingReplace(std::span<const FileReplacement> files, std::optional<ReplaceFailure>* failure)
{
    g_replaced.emplace_back();
    for (const auto& [src, dest] : files) g_replaced.back().push_back(fs::PathToString(dest.filename()));
    return ReplaceFilesDurably(files, failure);
}

/** Puts only the first file of each step in place. */
size_t FirstOnlyReplace(std::span<const FileReplacement> files, std::optional<ReplaceFailure>* failure)
{
    // The min keeps an empty span valid, as first(1) on it would be undefined. For two files the
    // result is at most 1, which tells the caller that the second is not in place.
    return ReplaceFilesDurably(files.first(std::min<size_t>(files.size(), 1)), failure);
}

/** Sets the replacement step while it lives. */
struct ReplaceWith {
    // Takes any hook, but restores ReplaceFilesDurably like the guards above, so it must not be
    // nested either.
    explicit ReplaceWith(common::detail::ReplaceFilesFn fn) { common::detail::g_replace_files = fn; }
    ~ReplaceWith() { common::detail::g_replace_files = &ReplaceFilesDurably; }
};
} // namespace

TEST_F(ConfigFilesTest, RewriteAndSettingsFileGoInPlaceTogether)
{
    Write("halmiret_rw.conf", "dbcache=100\n");
    std::string error;
    ASSERT_TRUE(Read({}, error)) << error;
    ASSERT_TRUE(m_args.WriteSettingsFile());

    // One step for both files, the configuration file first, so that its failure leaves the
    // settings file as it was (see FailedReplaceKeepsTheOldFiles).
    {
        ReplaceWith recording{&RecordingReplace};
        g_replaced.clear();
        m_args.SetRwConfigValue("dbcache", "300");
        EXPECT_EQ(g_replaced, (std::vector<std::vector<std::string>>{{"halmiret_rw.conf", "settings.json"}}));
        g_replaced.clear();
        // Without the settings file the step has a single target, and settings.json stays at 300
        // while the R/W file moves on to 310.
        m_args.SetRwConfigValue("dbcache", "310", /*also_settings_json=*/false);
        EXPECT_EQ(g_replaced, (std::vector<std::vector<std::string>>{{"halmiret_rw.conf"}}));
    }
    EXPECT_EQ(test::ReadTextFile(m_dir / "halmiret_rw.conf"), "dbcache=310\n");
    EXPECT_THAT(test::ReadTextFile(m_dir / "settings.json"), HasSubstr("\"dbcache\": \"300\""));
    EXPECT_FALSE(fs::exists(m_dir / "settings.json.tmp"));

    // A settings file that cannot be put in place only costs its own update: the configuration
    // file, which takes precedence, holds the change, and no temporary is left behind.
    {
        ReplaceWith first_only{&FirstOnlyReplace};
        // Must not throw: the first file of the step, the R/W file, is in place and only
        // settings.json is left behind.
        m_args.SetRwConfigValue("dbcache", "400");
    }
    EXPECT_EQ(test::ReadTextFile(m_dir / "halmiret_rw.conf"), "dbcache=400\n");
    EXPECT_THAT(test::ReadTextFile(m_dir / "settings.json"), HasSubstr("\"dbcache\": \"300\""));
    EXPECT_FALSE(fs::exists(m_dir / "settings.json.tmp"));
    EXPECT_FALSE(fs::exists(m_dir / "halmiret_rw.conf.new"));
    // The new value is in effect even though settings.json still says 300.
    EXPECT_EQ(m_args.GetIntValue("-dbcache", 0), 400);
}

TEST_F(ConfigFilesTest, ResetAndDisabledFile)
{
    Write("halmiret_rw.conf", "prune=1\n");
    std::string error;
    ASSERT_TRUE(Read({}, error)) << error;
    // The file is renamed rather than deleted, so the old options can still be recovered from the
    // .reset copy.
    m_args.ResetRwConfigFile();
    EXPECT_FALSE(fs::exists(m_dir / "halmiret_rw.conf"));
    EXPECT_EQ(test::ReadTextFile(m_dir / "halmiret_rw.conf.reset"), "prune=1\n");
    EXPECT_EQ(m_args.GetIntValue("-prune", 0), 1); // in effect until the next start
    EXPECT_NO_THROW(m_args.ResetRwConfigFile());    // nothing left to move
    // Writing after a reset starts a new file with only this value; the old prune line does not
    // come back.
    m_args.SetRwConfigValue("dbcache", "4", /*also_settings_json=*/false);
    EXPECT_EQ(test::ReadTextFile(m_dir / "halmiret_rw.conf"), "dbcache=4\n");
    EXPECT_FALSE(fs::exists(m_dir / "settings.json"));

    ASSERT_TRUE(Read({"-noconfrw"}, error)) << error;
    // With the R/W file disabled there is no path to write to, so the call throws, and neither the
    // loaded values nor the file left from before are touched.
    EXPECT_THROW(m_args.SetRwConfigValue("dbcache", "5"), std::ios_base::failure);
    EXPECT_FALSE(m_args.IsArgSpecified("-dbcache"));
    EXPECT_EQ(test::ReadTextFile(m_dir / "halmiret_rw.conf"), "dbcache=4\n");
}
