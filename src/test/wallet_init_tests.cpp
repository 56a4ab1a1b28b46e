// The wallet's option table and its start-up interactions: help texts with their defaults and
// categories, debug-only and hidden options, and the -disablewallet and -blocksonly rules.

#include <wallet/init.h>

#include <common/args.h>
#include <script/signingprovider.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/** The wallet's options and -blocksonly in a fresh store, `argv` parsed into it. */
void Parse(ArgsManager& args, std::vector<const char*> argv)
{
    g_wallet_init_interface.AddWalletOptions(args);
    // These two do not come from the wallet's table. They are registered here because the parser
    // refuses options it does not know.
    args.AddArg("-blocksonly", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    args.AddArg("-help-debug", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    // The parser takes the first entry as the program's name, so without it the first real option
    // would be skipped.
    argv.insert(argv.begin(), "prog");
    std::string error;
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(args.ParseCommandLine(int(argv.size()), argv.data(), error)) << error;
}

// Moves on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(WalletInitTest, HelpShowsDefaultsCategoriesAndHidesWhatItMust)
{
    ArgsManager args;
    Parse(args, {});
    EXPECT_TRUE(g_wallet_init_interface.HasWalletSupport());
    const std::string help = args.BuildHelpText();
    // Lines are wrapped: join them back for the phrase checks.
    std::string flat;
    // Newlines become spaces and runs of spaces shrink to one, so a phrase is found wherever the
    // help text happens to wrap.
    for (const char c : help) flat += c == '\n' ? ' ' : c;
    while (flat.find("  ") != std::string::npos) flat.replace(flat.find("  "), 2, " ");
    for (const char* phrase : {
             "\"bech32\", default: \"mldsa87\")",
             "-keypool=<n> Set key pool size to <n> (default: 1000).",
             "within n blocks (default: 144)",
             "(in COIN/kvB) that will be used when fee estimation has insufficient data. 0 to entirely disable the "
             "fallbackfee feature. (default: 0.00000084)",
             "reduced (default: 0.0001).",
             "adding it to the fee (default: 0.0001).",
             "(in COIN) to use in a single wallet transaction; setting this too low may abort large transactions "
             "(default: 0.10)",
             "considered zero fee for transaction creation (default: 0.00)",
             "to transactions you send (default: 0.00)",
             "partial spend avoidance (default: 0.00)",
             "-disablewallet Do not load the wallet and disable wallet RPC calls",
             "%s in cmd is replaced by TxID, %w is replaced by wallet name",
         }) {
        EXPECT_NE(flat.find(phrase), std::string::npos) << phrase;
    }
    // Positions are compared in the unflattened text. An option listed under this heading must
    // come after it.
    const size_t debug_heading = help.find("Debugging/Testing options:");
    ASSERT_NE(debug_heading, std::string::npos);
    EXPECT_GT(help.find("-maxtxfee=<amt>"), debug_heading);
    // The names fall into two groups: debug-only options, which -help-debug reveals below, and
    // hidden ones, which stay out of the help even then.
    for (const char* name : {"-unsafesqlitesync", "-walletrejectlongchains", "-walletcrosschain", "-dblogsize",
                             "-flushwallet", "-privdb", "-swapbdbendian", "Wallet debugging/testing options:"}) {
        EXPECT_EQ(help.find(name), std::string::npos) << name;
    }

    ArgsManager debug;
    // The hidden options are passed as well, which shows that they are still accepted on the
    // command line, since Parse would fail on an unknown one.
    Parse(debug, {"-help-debug", "-dblogsize=5", "-flushwallet=0", "-privdb", "-swapbdbendian"});
    const std::string full = debug.BuildHelpText();
    for (const char* name : {"-unsafesqlitesync", "-walletrejectlongchains", "-walletcrosschain",
                             "Wallet debugging/testing options:"}) {
        EXPECT_NE(full.find(name), std::string::npos) << name;
    }
    for (const char* name : {"-dblogsize", "-flushwallet", "-privdb", "-swapbdbendian"}) {
        EXPECT_EQ(full.find(name), std::string::npos) << name;
    }
    // The default handed in is true, so false can only come from the parsed -flushwallet=0.
    EXPECT_FALSE(debug.GetBoolValue("-flushwallet", true));
    // An unregistered option would yield 0 here and fail the comparison. The mask leaves other
    // flags of the option out of it.
    EXPECT_EQ(debug.FlagsOfOption("-wallet").value_or(0) & ArgsManager::PER_NETWORK, unsigned{ArgsManager::PER_NETWORK});
    EXPECT_EQ(debug.FlagsOfOption("-walletdir").value_or(0) & ArgsManager::PER_NETWORK, unsigned{ArgsManager::PER_NETWORK});
}

TEST(WalletInitTest, ParameterInteraction)
{
    struct Case {
        std::vector<const char*> argv;
        std::vector<std::string> logged;
        int broadcast; //!< -walletbroadcast afterwards: -1 unset
        bool implicit_segwit;
    };
    const std::string ignoring = "ParameterInteraction: parameter interaction: -disablewallet -> ignoring -wallet=";
    const std::string blocksonly = "ParameterInteraction: parameter interaction: -blocksonly=1 -> setting -walletbroadcast=0";
    // In the first row -disablewallet ends the interaction early: the two -wallet values are
    // logged in command-line order, but -blocksonly neither logs nor sets the broadcast option,
    // and the segwit switch stays off. The third row shows that an explicit -walletbroadcast=1 is
    // kept without a log line.
    const std::vector<Case> cases{
        {{"-disablewallet", "-wallet=b", "-wallet=a", "-blocksonly", "-walletimplicitsegwit"},
         {ignoring + "b", ignoring + "a"}, -1, false},
        {{"-blocksonly"}, {blocksonly}, 0, false},
        {{"-blocksonly", "-walletbroadcast=1"}, {}, 1, false},
        {{"-walletimplicitsegwit"}, {}, -1, true},
    };
    // The first capture of the process also receives every line logged before logging started
    // (other tests' interaction lines among them): let a throwaway capture take those.
    { test::LogCapture early_lines; }
    for (const Case& c : cases) {
        // ParameterInteraction works on the global store, so it is destroyed and built again in
        // the same place for each row; otherwise options and values of the row before would still
        // be there.
        g_args.~ArgsManager();
        new (&g_args) ArgsManager();
        Parse(g_args, c.argv);
        g_wallet_implicit_segwit = false;
        test::LogCapture log;
        EXPECT_TRUE(g_wallet_init_interface.ParameterInteraction());
        const std::string text = log.Text();
        size_t at = 0;
        for (const std::string& line : c.logged) {
            // Each search starts where the last line was found, so the lines must appear in the
            // listed order.
            at = text.find(line, at);
            EXPECT_NE(at, std::string::npos) << line;
        }
        // Catches extra lines. The prefix "ParameterInteraction" has no space and does not match,
        // so each logged line counts once.
        EXPECT_EQ(Count(text, "parameter interaction"), c.logged.size());
        // The optional keeps "never set" apart from "set to 0", which the table writes as -1 and
        // 0.
        const std::optional<bool> broadcast = g_args.GetOptionalBoolArg("-walletbroadcast");
        EXPECT_EQ(broadcast ? int(*broadcast) : -1, c.broadcast);
        EXPECT_EQ(g_wallet_implicit_segwit, c.implicit_segwit);
    }
    // Both globals outlive this test, so later tests in the process must find them in their
    // initial state.
    g_wallet_implicit_segwit = false;
    g_args.~ArgsManager();
    new (&g_args) ArgsManager();
}

} // namespace
