#include <common/args.h>
#include <util/check.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

/** An option store with a small table covering every flag the parser looks at. */
class ArgsTest : public ::testing::Test
{
protected:
    ArgsTest()
    {
        const auto any = ArgsManager::ANY_VALUE;
        for (const char* name : {"-foo", "-regtest", "-testnet", "-testnet4", "-signet", "-chain=<chain>",
                                 "-datadir=<dir>", "-includeconf=<file>", "-connect", "-dbcache", "-fee"}) {
            m_args.AddArg(name, "", any, OptionsCategory::OPTIONS);
        }
        m_args.AddArg("-bar", "", any | ArgsManager::VALUE_REQUIRED, OptionsCategory::OPTIONS);
        m_args.AddArg("-neg", "", any | ArgsManager::NO_NEGATION, OptionsCategory::OPTIONS);
        m_args.AddArg("-rpcpassword", "", any | ArgsManager::HIDE_VALUE, OptionsCategory::RPC_SERVER);
        m_args.AddArg("-port", "", any | ArgsManager::PER_NETWORK, OptionsCategory::CONNECTION);
    }

    bool Parse(const std::vector<std::string>& args, std::string& error)
    {
        std::vector<const char*> argv{"halmiret-qt"};
        for (const auto& a : args) argv.push_back(a.c_str());
        return m_args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error);
    }

    void Parse(const std::vector<std::string>& args)
    {
        std::string error;
        ASSERT_TRUE(Parse(args, error)) << error;
    }

    void ReadConfig(const std::string& text)
    {
        std::istringstream stream{text};
        std::string error;
        ASSERT_TRUE(m_args.ReadConfigStream(stream, "test.conf", error)) << error;
    }

    /** The command-line layer as one JSON object, names in order. */
    std::string CommandLineJson()
    {
        return m_args.WithSettingsLocked([](const common::Settings& s) {
            common::SettingsValue out(common::SettingsValue::VOBJ);
            for (const auto& [name, values] : s.command_line_settings) {
                common::SettingsValue list(common::SettingsValue::VARR);
                for (const auto& v : values) list.Append(v);
                out.AppendFieldUnchecked(name, list);
            }
            return out.Serialize();
        });
    }

    void SetSettingsFileValue(const std::string& name, const common::SettingsValue& value)
    {
        m_args.WithSettingsLocked([&](common::Settings& s) { s.rw_settings[name] = value; });
    }

    ArgsManager m_args;
};

} // namespace

TEST_F(ArgsTest, CommandLineParsing)
{
    struct Case {
        std::vector<std::string> args;
        std::string error; // empty: the parse succeeds
        std::string layer; // the command-line layer afterwards
    };
    const Case cases[] = {
        {{}, "", "{}"},
        {{"-regtest", "-datadir=/tmp/x"}, "", R"({"datadir":["/tmp/x"],"regtest":[""]})"},
        {{"--regtest"}, "", R"({"regtest":[""]})"},
        {{"--"}, "Invalid parameter --", "{}"},
        {{"-foo=a=b"}, "", R"({"foo":["a=b"]})"},
        {{"-foo="}, "", R"({"foo":[""]})"},
        {{"-regtest.port=1"}, "Invalid parameter -regtest.port=1", "{}"},
        {{"-unknown=1"}, "Invalid parameter -unknown=1", "{}"},
        {{"-noneg"}, "Negating of -neg is meaningless and therefore forbidden", "{}"},
        {{"-bar"}, "Can not set -bar with no value. Please specify value with -bar=value.", "{}"},
        {{"-bar="}, "", R"({"bar":[""]})"},
        {{"-nofoo", "-nofoo=", "-nofoo=1", "-nofoo=0", "-nofoo=abc", "-nofoo=yes"}, "",
         R"({"foo":[false,false,false,true,true,true]})"},
        {{"-includeconf=x"}, R"(-includeconf cannot be used from commandline; -includeconf="x")", R"({"includeconf":["x"]})"},
        {{"-includeconf=x", "-noincludeconf"}, "", R"({"includeconf":["x",false]})"},
        {{"-noincludeconf", "-includeconf=y"}, R"(-includeconf cannot be used from commandline; -includeconf="y")",
         R"({"includeconf":[false,"y"]})"},
        {{"-foo=1", "-", "-foo=2"}, "", R"({"foo":["1"]})"},
        {{"-foo=1", "halmiret:addr?amount=1", "-foo=2"}, "", R"({"foo":["1"]})"},
        {{"-regtest.rpcpassword=hunter2"}, "Invalid parameter -regtest.rpcpassword=****", "{}"},
        // The values before the refused argument stay stored.
        {{"-foo=1", "-bad", "-foo=2"}, "Invalid parameter -bad", R"({"foo":["1"]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::string error;
        EXPECT_EQ(Parse(c.args, error), c.error.empty());
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(CommandLineJson(), c.layer);
    }
}

TEST_F(ArgsTest, FirstNonOptionArgumentIsKeptWhole)
{
    Parse({"-foo", "halmiret:addr?amount=1&label=a=b", "-regtest", "x=y"});
    const auto invocation = m_args.GetCommandInvocation();
    ASSERT_TRUE(invocation);
    EXPECT_EQ(invocation->command, "");
    EXPECT_THAT(invocation->args, ElementsAre("halmiret:addr?amount=1&label=a=b", "-regtest", "x=y"));
    EXPECT_FALSE(m_args.IsArgSpecified("-regtest"));
}

TEST_F(ArgsTest, RegisteredCommandsOnly)
{
    m_args.AddCommand("send", "Send it");
    std::string error;
    EXPECT_FALSE(Parse({"bogus"}, error));
    EXPECT_EQ(error, "Invalid command 'bogus'");
    ASSERT_TRUE(Parse({"send", "a", "-b"}, error)) << error;
    const auto invocation = m_args.GetCommandInvocation();
    ASSERT_TRUE(invocation);
    EXPECT_EQ(invocation->command, "send");
    EXPECT_THAT(invocation->args, ElementsAre("a", "-b"));
}

TEST_F(ArgsTest, TypedLookups)
{
    Parse({"-foo=true", "-regtest", "-bar=0", "-dbcache=12abc", "-datadir=a/./b/../c/"});
    EXPECT_FALSE(m_args.GetBoolValue("-foo", true)); // "true" reads as 0
    EXPECT_TRUE(m_args.GetBoolValue("-regtest", false));
    EXPECT_FALSE(m_args.GetBoolValue("-bar", true));
    EXPECT_FALSE(m_args.IsNegated("-bar")); // -X=0 is a value, not a negation
    EXPECT_EQ(m_args.GetIntValue("-dbcache", 0), 12);
    EXPECT_EQ(m_args.GetIntValue("-connect", 7), 7);
    EXPECT_EQ(m_args.GetStringArg("-connect", "dflt"), "dflt");
    EXPECT_EQ(m_args.GetPathValue("-datadir"), fs::path("a/c"));
    EXPECT_FALSE(m_args.GetOptionalArg("-connect"));

    Parse({"-datadir=/a/b/", "-nofoo", "-bar="});
    EXPECT_EQ(m_args.GetPathValue("-datadir"), fs::path("/a/b"));
    EXPECT_EQ(m_args.GetPathValue("-foo", "dflt"), fs::path{});   // negated
    EXPECT_EQ(m_args.GetPathValue("-bar", "dflt"), fs::path("dflt")); // empty value
    EXPECT_TRUE(m_args.IsArgSpecified("-bar"));
    EXPECT_EQ(m_args.GetOptionalArg("-foo"), "0");
}

TEST_F(ArgsTest, SettingsFileValueKinds)
{
    SetSettingsFileValue("dbcache", common::SettingsValue{common::SettingsValue::VNUM, "1.5"});
    EXPECT_EQ(m_args.GetOptionalArg("-dbcache"), "1.5");
    EXPECT_EQ(m_args.GetIntWithPresence("-dbcache", 2), 150);
    try {
        m_args.GetIntValue("-dbcache", 0);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "JSON integer out of range");
    }
    SetSettingsFileValue("fee", common::SettingsValue{"abc"});
    try {
        m_args.GetIntWithPresence("-fee", 2);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Parse error ('abc')");
    }
    SetSettingsFileValue("fee", common::SettingsValue{true});
    EXPECT_EQ(m_args.GetIntWithPresence("-fee", 2), 1); // a boolean is not scaled

    common::SettingsValue list(common::SettingsValue::VARR);
    list.Append(common::SettingsValue{"a"});
    list.Append(common::SettingsValue{"b"});
    SetSettingsFileValue("connect", list);
    EXPECT_THAT(m_args.GetArgValues("-connect"), ElementsAre("a", "b"));
    EXPECT_THROW(m_args.GetStringArg("-connect", ""), UniValue::type_error);
}

TEST_F(ArgsTest, ForcedAndDefaultValues)
{
    Parse({"-foo=cli"});
    EXPECT_FALSE(m_args.SetDefaultValue("-foo", "dflt"));
    EXPECT_TRUE(m_args.WithSettingsLocked([](const common::Settings& s) { return s.forced_settings.empty(); }));
    EXPECT_TRUE(m_args.SetDefaultBool("-regtest", true));
    EXPECT_TRUE(m_args.GetBoolValue("-regtest", false));
    m_args.ForceSetValue("-dbcache", int64_t{550});
    EXPECT_EQ(m_args.GetOptionalArg("-dbcache"), "550");
    m_args.ForceSetValue("-foo", "forced");
    EXPECT_EQ(m_args.GetStringArg("-foo", ""), "forced");
    EXPECT_EQ(m_args.GetStoredSetting("foo").Serialize(), "null"); // neither cli nor forced are persisted
}

TEST_F(ArgsTest, ChainSelection)
{
    struct Case {
        std::vector<std::string> args;
        std::string config;
        std::string name; // empty: the combination error
    };
    const Case cases[] = {
        {{}, "", "main"},
        {{"-regtest"}, "", "regtest"},
        {{"-testnet"}, "", "test"},
        {{"-testnet4"}, "", "testnet4"},
        {{"-signet"}, "", "signet"},
        {{"-chain=regtest", "-chain=signet"}, "", "signet"},
        {{"-chain=foo"}, "", "foo"},
        {{"-chain=regtest", "-testnet"}, "", ""},
        {{"-regtest", "-testnet"}, "", ""},
        {{"-noregtest"}, "regtest=1\n", "regtest"}, // a negated network option is ignored
        {{"-regtest=0"}, "", "main"},
        {{}, "regtest=1\nregtest=0\n", "main"}, // the configuration file's last value counts here
        {{"-regtest"}, "testnet=1\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " / " + c.config);
        m_args.WithSettingsLocked([](common::Settings& s) { s.config_file_settings.clear(); });
        Parse(c.args);
        ReadConfig(c.config);
        if (c.name.empty()) {
            try {
                m_args.ActiveChainName();
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.");
            }
        } else {
            EXPECT_EQ(m_args.ActiveChainName(), c.name);
        }
    }
    m_args.WithSettingsLocked([](common::Settings& s) { s.config_file_settings.clear(); });
    Parse({"-chain=foo"});
    try {
        m_args.ActiveChainType();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown chain foo.");
    }
}

TEST_F(ArgsTest, PerNetworkOptions)
{
    ReadConfig("port=1\nfoo=2\n");
    // Before a network is selected, default-section values of network-only options are ignored.
    EXPECT_FALSE(m_args.IsArgSpecified("-port"));
    m_args.SetActiveNetwork("main");
    EXPECT_EQ(m_args.GetIntValue("-port", 0), 1);
    EXPECT_TRUE(m_args.NetworkOnlyArgsInDefaultSection().empty());

    m_args.SetActiveNetwork("test");
    EXPECT_FALSE(m_args.IsArgSpecified("-port"));
    EXPECT_EQ(m_args.GetIntValue("-foo", 0), 2); // ordinary options still see the default section
    EXPECT_THAT(m_args.NetworkOnlyArgsInDefaultSection(), ElementsAre("-port"));

    ReadConfig("[test]\nport=3\n");
    EXPECT_EQ(m_args.GetIntValue("-port", 0), 3);
    EXPECT_TRUE(m_args.NetworkOnlyArgsInDefaultSection().empty());

    ArgsManager negated;
    negated.AddArg("-port", "", ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK, OptionsCategory::CONNECTION);
    std::istringstream stream{"noport=1\n"};
    std::string error;
    ASSERT_TRUE(negated.ReadConfigStream(stream, "x", error));
    negated.SetActiveNetwork("test");
    EXPECT_TRUE(negated.IsNegated("-port")); // a negation in the default section still applies
}

TEST_F(ArgsTest, UnrecognizedSections)
{
    ReadConfig("other.foo=1\n[main]\n[test]\n[bogus]\nfoo=1\n[regtest]\n");
    const auto sections = m_args.UnrecognizedSections();
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections.front().name, "other");
    EXPECT_EQ(sections.front().line, 1);
    EXPECT_EQ(sections.back().name, "bogus");
    EXPECT_EQ(sections.back().line, 4);
    EXPECT_EQ(sections.back().file, "test.conf");
}

TEST(ArgsRegistration, OneCliCommandAtMost)
{
    const struct {
        bool commands; // the table has command options
        std::vector<const char*> given;
        std::string error; // empty: accepted
    } cases[]{
        {false, {"-foo"}, ""},
        {true, {}, ""},
        {true, {"-foo", "-getinfo"}, ""},
        {true, {"-netinfo", "-getinfo"}, "Only one of -getinfo, -netinfo may be specified."},
        {true, {"-netinfo", "-generate", "-getinfo=0"}, "Only one of -generate, -getinfo, -netinfo may be specified."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.given));
        ArgsManager args;
        args.AddArg("-foo", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        if (c.commands) {
            for (const char* name : {"-netinfo", "-getinfo", "-generate"}) {
                args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::CLI_COMMANDS);
            }
        }
        std::vector<const char*> argv{"halmiret-qt"};
        argv.insert(argv.end(), c.given.begin(), c.given.end());
        std::string error;
        ASSERT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
        if (c.error.empty()) {
            EXPECT_NO_THROW(args.CheckSingleCliCommand());
        } else {
            try {
                args.CheckSingleCliCommand();
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), c.error);
            }
        }
    }
}

TEST(ArgsRegistration, ProgrammingErrorsAreFatal)
{
    AssertionsThrowForTesting throws;
    ArgsManager args;
    args.AddArg("-a", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    EXPECT_THROW(args.AddArg("-a=<x>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS), NonFatalCheckError);
    EXPECT_NO_THROW(args.AddArg("-a", "", ArgsManager::ANY_VALUE, OptionsCategory::CONNECTION));
    EXPECT_THROW(args.AddArg("-b", "", ArgsManager::COMMAND, OptionsCategory::OPTIONS), NonFatalCheckError);
    EXPECT_THROW(args.AddCommand("a=b", ""), NonFatalCheckError);
    EXPECT_THROW(args.AddCommand("-a", ""), NonFatalCheckError);
    EXPECT_THROW(args.AddCommand("", ""), std::out_of_range);
}

// ---- Help text ---------------------------------------------------------------------------------

TEST(ArgsHelp, LayoutAndWrapping)
{
    ArgsManager args;
    EXPECT_EQ(args.BuildHelpText(), "");
    SetupHelpArgs(args);
    args.AddArg("-datadir=<dir>", std::string(72, 'x'), ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    // 73 characters whose only blank is the eleventh.
    args.AddArg("-wrap", std::string(10, 'a') + " " + std::string(62, 'b'), ArgsManager::ANY_VALUE,
                OptionsCategory::STATISTIC);
    args.AddArg("-dbg", "debug only", ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY, OptionsCategory::OPTIONS);
    args.AddArg("-wdbg", "wallet debug", ArgsManager::ANY_VALUE, OptionsCategory::WALLET_DEBUGGING_TESTING);
    args.AddArg("-help-debug", "Print help message with debugging options and exit", ArgsManager::ANY_VALUE,
                OptionsCategory::DEBUGGING_TESTING);

    const std::string seven(7, ' ');
    const std::string expected = "Options:\n\n"
                                 "  -datadir=<dir>\n" + seven + std::string(72, 'x') + "\n\n"
                                 "  -help\n" + seven + "Print this help message and exit (also -h or -?)\n\n"
                                 "  -wdbg\n" + seven + "wallet debug\n\n"
                                 "Debugging/Testing options:\n\n"
                                 "  -help-debug\n" + seven + "Print help message with debugging options and exit\n\n"
                                 "Statistic options:\n\n"
                                 "  -wrap\n" + seven + std::string(10, 'a') + "\n" + seven + std::string(62, 'b') + "\n\n";
    EXPECT_EQ(args.BuildHelpText(), expected);

    std::vector<const char*> argv{"x", "-help-debug"};
    std::string error;
    ASSERT_TRUE(args.ParseCommandLine(2, argv.data(), error));
    const std::string debug_text = args.BuildHelpText();
    EXPECT_THAT(debug_text, HasSubstr("  -dbg\n" + seven + "debug only\n\n  -help\n"));
    EXPECT_THAT(debug_text, HasSubstr("Wallet debugging/testing options:\n\n  -wdbg\n"));
    EXPECT_TRUE(args.HelpOptionGiven());
}

TEST(ArgsHelp, HelpOptions)
{
    ArgsManager args;
    SetupHelpArgs(args);
    std::string error;
    for (const char* option : {"-h", "-?", "-help"}) {
        std::vector<const char*> argv{"x", option};
        ASSERT_TRUE(args.ParseCommandLine(2, argv.data(), error)) << error;
        EXPECT_TRUE(args.HelpOptionGiven()) << option;
    }
    std::vector<const char*> argv{"x", "-nohelp"};
    EXPECT_FALSE(args.ParseCommandLine(2, argv.data(), error));
    EXPECT_EQ(error, "Negating of -help is meaningless and therefore forbidden");
    EXPECT_EQ(args.BuildHelpText().find("-h\n"), std::string::npos);
}
