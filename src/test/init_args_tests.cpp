/*
 * Pins the node's option table from the outside: which options exist, under which help heading
 * they stand, what their help says and which arguments parse. All tests but the last build their
 * own option store through Table, so no parsed state passes from one to another; they share just
 * the golden file on disk and the list of hidden names. The help text is compared whole, cut into
 * groups and counted, or flattened and searched for phrases. A new option therefore usually means
 * touching the golden file, a group's count and the total together. The last test needs no option
 * store and covers the block filter type names that the help also lists.
 */
#include <blockfilter.h>
#include <common/args.h>
#include <init/server_args.h>
#include <test/util/source_paths.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const GOLDEN_FILE{HALMIRET_TEST_DATA_DIR "/help_output.txt"};

/** A fresh option store holding the node's table, with `argv` parsed. */
struct Table {
    ArgsManager args;
    std::string error;
    // The constructor records the outcome instead of asserting it, so that FlagsDecideWhatParses
    // can also build tables from arguments that must be rejected. On a failure `error` has the
    // reason.
    bool parsed{false};

    explicit Table(std::vector<const char*> argv, bool ipc = false)
    {
        AddServerArgs(args, ipc);
        // The parser takes the first entry for the program's name, as in main, so one goes in
        // front: {"-h"} becomes two entries and an empty list one. `argv` is the constructor's own
        // copy, so the caller's list keeps its option at index 0, which FlagsDecideWhatParses
        // prints on a failure.
        argv.insert(argv.begin(), "halmiret-qt");
        parsed = args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error);
    }
};

/** The help text cut into groups: heading → the option names listed under it. */
std::map<std::string, std::vector<std::string>> Groups(const std::string& help)
{
    std::map<std::string, std::vector<std::string>> groups;
    std::istringstream in{help};
    std::string line, heading;
    while (std::getline(in, line)) {
        // A heading starts at the left margin and ends in a colon. The first-character test keeps
        // out indented description lines that happen to end in a colon.
        if (!line.empty() && line.back() == ':' && line[0] != ' ') {
            heading = line;
            // Creates the group even if no option follows, so a heading without rows still counts
            // as present for contains().
            groups[heading];
        } else if (line.starts_with("  -")) {
            // Exactly two spaces before the dash mark an option row; description text indented
            // further does not match. The name keeps its dash and loses its value part: in "
            // -checkblocks=<n>" the '=' is at 14, so 12 characters from position 2 give
            // "-checkblocks". A row without '=' is taken to its end.
            groups[heading].push_back(line.substr(2, line.find('=') == std::string::npos ? std::string::npos
                                                                                       : line.find('=') - 2));
        }
    }
    return groups;
}

// Counts rows, not distinct names: an option listed under two headings would count twice.
size_t Total(const std::map<std::string, std::vector<std::string>>& groups)
{
    size_t n{0};
    for (const auto& [heading, names] : groups) n += names.size();
    return n;
}

// Names the parser knows but the help leaves out, even with -help-debug. The size of this list
// enters the total in NameCountPerCategory, so a name added here changes that sum as well.
const std::vector<std::string> HIDDEN_NAMES{
    "-h", "-?", "-dbcrashratio", "-forcecompactdb", "-choosedatadir", "-lang", "-min", "-resetguisettings",
    "-splash", "-uiplatform", "-upnp", "-zmqpubhashblock", "-zmqpubhashtx", "-zmqpubhashwallettx", "-zmqpubrawblock",
    "-zmqpubrawtx", "-zmqpubrawwallettx", "-zmqpubsequence", "-zmqpubhashblockhwm", "-zmqpubhashtxhwm",
    "-zmqpubhashwallettxhwm", "-zmqpubrawblockhwm", "-zmqpubrawtxhwm", "-zmqpubrawwallettxhwm", "-zmqpubsequencehwm",
};

} // namespace

// The whole -help-debug text is pinned: a changed help text, default or flag shows up here. Set
// HALMIRET_REGENERATE_HELP=1 to rewrite the file after a deliberate change.
TEST(InitArgsTest, HelpDebugOutputMatchesGoldenFile)
{
    Table table{{"-help-debug"}};
    ASSERT_TRUE(table.parsed) << table.error;
    const std::string help = table.args.BuildHelpText();
    // Rewrites the file before it is read below, so a regenerating run compares the text with
    // itself. Values other than "1" leave the file alone. The stream is a temporary, destroyed at
    // the end of the statement, which flushes and closes the file before it is opened again.
    if (const char* regen = std::getenv("HALMIRET_REGENERATE_HELP"); regen && std::string{regen} == "1") {
        std::ofstream{GOLDEN_FILE, std::ios::binary} << help;
    }
    // Binary on both the writing and the reading side, so no line-ending translation can make
    // equal texts differ.
    std::ifstream file{GOLDEN_FILE, std::ios::binary};
    ASSERT_TRUE(file) << GOLDEN_FILE;
    std::stringstream golden;
    golden << file.rdbuf();
    EXPECT_EQ(help, golden.str());
}

TEST(InitArgsTest, NameCountPerCategory)
{
    for (const bool ipc : {false, true}) {
        Table table{{"-help-debug"}, ipc};
        ASSERT_TRUE(table.parsed) << table.error;
        const auto groups = Groups(table.args.BuildHelpText());
        // The wallet adds its two groups and -maxtxfee to the debugging options.
        const std::map<std::string, size_t> expected{
            {"Options:", 43},           {"Connection options:", 44},   {"Debugging/Testing options:", 36 + 1},
            {"Chain selection options:", 10}, {"Node relay options:", 31}, {"Block creation options:", 6},
            {"RPC server options:", 17}, {"Statistic options:", 2}, {"Wallet options:", 20},
            {"Wallet debugging/testing options:", 3},
        };
        for (const auto& [heading, count] : expected) {
            // Must stop the test here: at() below throws for a missing heading.
            ASSERT_TRUE(groups.contains(heading)) << heading;
            EXPECT_EQ(groups.at(heading).size(), count) << heading;
        }
        // The IPC heading is not among the expected ones because it depends on `ipc`. Its size is
        // fixed by the total below, which grows by exactly one with it.
        EXPECT_EQ(groups.contains("IPC interprocess connection options:"), ipc);
        // The node's 215 names with -ipcbind, 214 without (the visible ones plus its 25 hidden
        // ones), and the wallet's 24 listed ones; the wallet's four hidden names come on top.
        EXPECT_EQ(Total(groups) + HIDDEN_NAMES.size(), (ipc ? 215u : 214u) + 24u);
        // Absence from the help is not enough: a hidden name must still be registered, or an old
        // command line using it would stop parsing.
        for (const auto& name : HIDDEN_NAMES) {
            EXPECT_TRUE(table.args.FlagsOfOption(name).has_value()) << name;
        }
        // Kept out of HIDDEN_NAMES because the sum does not include them. Without IPC it is 213
        // listed rows plus 25 hidden names, 238, which is 214 + 24.
        for (const char* name : {"-dblogsize", "-flushwallet", "-privdb", "-swapbdbendian"}) {
            EXPECT_TRUE(table.args.FlagsOfOption(name).has_value()) << name;
        }
    }
}

TEST(InitArgsTest, HelpListsGroupsInOrderAndHidesDebugAndHiddenRows)
{
    Table plain{{"-help"}};
    ASSERT_TRUE(plain.parsed) << plain.error;
    // The added newline lets a heading on the very first line match the same whole-line search as
    // the later ones.
    const std::string help = "\n" + plain.args.BuildHelpText();
    const std::vector<std::string> headings{"Options:", "Connection options:", "Debugging/Testing options:",
                                            "Chain selection options:", "Node relay options:",
                                            "Block creation options:", "RPC server options:", "Statistic options:"};
    size_t last{0};
    for (const auto& heading : headings) {
        const size_t at = help.find("\n" + heading + "\n");
        ASSERT_NE(at, std::string::npos) << heading;
        // The first heading has no predecessor, and at position 0 it would fail the strict
        // comparison with the initial `last`.
        if (heading != headings.front()) {
            EXPECT_GT(at, last) << heading;
        }
        last = at;
    }
    // Each entry ends in '=' or a newline, so it matches a complete option name and not the
    // beginning of a longer one.
    for (const char* debug_row : {"-checkblocks=", "-fastprune\n", "-regtest\n", "-softwareexpiry\n",
                                  "-incrementalrelayfee=", "-rpcworkqueue="}) {
        EXPECT_EQ(help.find(std::string{"  "} + debug_row), std::string::npos) << debug_row;
    }
    Table debug{{"-help-debug"}};
    const std::string full = debug.args.BuildHelpText();
    // Both row forms are searched, bare and with a value. Searching for the name alone would make
    // "-h" match any listed option that starts with those letters.
    for (const auto& name : HIDDEN_NAMES) {
        EXPECT_EQ(full.find("\n  " + name + "\n"), std::string::npos) << name;
        EXPECT_EQ(full.find("\n  " + name + "="), std::string::npos) << name;
    }
    // The counterpart of the check on the plain help: the same row does appear once debug help is
    // asked for.
    EXPECT_NE(full.find("\n  -checkblocks=<n>\n"), std::string::npos);
}

TEST(InitArgsTest, DefaultsStatedInHelp)
{
    Table table{{"-help-debug"}};
    // Joined without wrapping, so phrases split across lines still match.
    std::string help = table.args.BuildHelpText();
    std::string flat;
    // A newline and the indentation after it become one space, so "fee\n       rate" reads "fee
    // rate". Spaces inside a line stay as they are.
    for (size_t i = 0; i < help.size(); ++i) {
        if (help[i] == '\n') {
            while (i + 1 < help.size() && help[i + 1] == ' ') ++i;
            flat += ' ';
        } else {
            flat += help[i];
        }
    }
    const std::string zeros(64, '0');
    // Neighbouring literals without a comma form one phrase, as in the onion addresses. A comma
    // lost between two entries would merge them into a text that the help does not contain.
    for (const std::string& phrase : std::vector<std::string>{
             "(default: 53332, testnet3: 35332, testnet4: 45332, signet: 26332, regtest: 25443)",
             "(default: 53333, testnet3: 35333, testnet4: 45333, signet: 26333, regtest: 25444)",
             "127.0.0.1:53334=onion, testnet3: 127.0.0.1:35334=onion, testnet4: 127.0.0.1:45334=onion, signet: "
             "127.0.0.1:26334=onion, regtest: 127.0.0.1:25445=onion)",
             "(default: " + zeros + ", testnet3: " + zeros + ", testnet4: " + zeros + ", signet: " + zeros + ")",
             "(in COIN/kvB) used to define cost of relay, used for mempool limiting and replacement policy. (default: 0.00001)",
             "spend it. (default: 0.0000025)",
             "zero fee for relaying, mining and transaction creation (default: 0.00)",
             "included in block creation. (default: 0.00)",
             "(default: 0, values: basic, v0).",
             "network <net> (ipv4, ipv6, onion, i2p, cjdns).",
             "until block 0 (default: 1)",
             "(default: 0, regtest: 1)",
             "(maximum: 10, default: 8)",
             "BIP141 block weight (default: 2400000)",
             "block size in bytes (default: 87841638446235)",
             "(maximum 38, default: 38)",
             "If unspecified, multiplier is 3. (default: off)",
             "per actual byte (default: 1)",
             "(0 to disable, default: 0)",
             "(default: 1857151480)",
             "native token per block",
             "Options include : addrman (use deterministic addrman), reindex_after_failure_noninteractive_yes",
             "bip94 (enforce BIP94 consensus rules).",
             "Replace actual time with UNIX epoch time (default: 0)",
             "(regtest only; default: 0) fee estimates are considered stale if they are 60 hours old",
             "level 0 reads the blocks from disk, level 1 verifies block validity,",
             "forceinbound (when connections are full, attempt to evict a random unprotected inbound peer to open a "
             "slot; implies noban). Specify multiple",
             // A quoted text of the option table, which stands word for word.
             "Replace entire user agent string with custom identifier (should be formatted "
             "'/Name:Version/Name:Version/.../' as specified in BIP 14)",
         }) {
        EXPECT_NE(flat.find(phrase), std::string::npos) << phrase;
    }
}

TEST(InitArgsTest, FlagsDecideWhatParses)
{
    struct Case {
        std::vector<const char*> argv;
        bool ipc;
        bool ok;
    };
    // The results follow from the flags in the table: -help and -datadir forbid negation, -proxy
    // requires a value but may be negated, and -ipcbind is unknown unless the table was built with
    // `ipc`. Hidden names parse like any other.
    const std::vector<Case> cases{
        {{"-h"}, false, true},
        {{"-?"}, false, true},
        {{"-nohelp"}, false, false},
        {{"-noh"}, false, false},
        {{"-nodatadir"}, false, false},
        {{"-proxy"}, false, false},
        {{"-noproxy"}, false, true},
        {{"-ipcbind=unix"}, false, false},
        {{"-ipcbind=unix"}, true, true},
        {{"-upnp=1", "-zmqpubrawtx=tcp://127.0.0.1:1"}, false, true},
        {{"-nosignetchallenge"}, false, false},
        {{"-loglevel"}, false, false},
    };
    for (const auto& c : cases) {
        Table table{c.argv, c.ipc};
        EXPECT_EQ(table.parsed, c.ok) << c.argv[0] << ": " << table.error;
    }
    Table help{{"-?"}};
    EXPECT_TRUE(help.args.HelpOptionGiven());

    // The hidden ZeroMQ names are accepted from a configuration file too, and change nothing.
    Table conf{{}};
    std::istringstream file{"zmqpubrawtx=tcp://127.0.0.1:28332\nzmqpubsequencehwm=5\nupnp=1\n"};
    std::string error;
    EXPECT_TRUE(conf.args.ReadConfigStream(file, "halmiret.conf", error)) << error;
    // An unregistered name is refused, which shows that the names above pass because they are in
    // the table and not because the reader ignores what it does not know.
    std::istringstream unknown{"nosuchoption=1\n"};
    EXPECT_FALSE(conf.args.ReadConfigStream(unknown, "halmiret.conf", error));
}

TEST(InitArgsTest, SecretsAreMaskedAndPerNetworkRowsRecorded)
{
    Table table{{}};
    // Checks the recorded flag bit, not any printed output. The bit is tested by itself, so these
    // options may have other flags too.
    for (const char* name : {"-rpcpassword", "-rpcuser", "-rpcauth", "-torpassword"}) {
        const auto flags = table.args.FlagsOfOption(name);
        ASSERT_TRUE(flags.has_value()) << name;
        EXPECT_TRUE(*flags & ArgsManager::HIDE_VALUE) << name;
    }
    for (const char* name : {"-addnode", "-bind", "-connect", "-port", "-rpcbind", "-rpcport"}) {
        EXPECT_TRUE(*table.args.FlagsOfOption(name) & ArgsManager::PER_NETWORK) << name;
    }
    // Exact comparisons, unlike the bit tests above: an added flag fails here too. These flags are
    // behind the outcomes for -nodatadir, -proxy and -nohelp in FlagsDecideWhatParses.
    EXPECT_EQ(*table.args.FlagsOfOption("-datadir"), ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION);
    EXPECT_EQ(*table.args.FlagsOfOption("-proxy"), ArgsManager::ANY_VALUE | ArgsManager::VALUE_REQUIRED);
    EXPECT_EQ(*table.args.FlagsOfOption("-help"), ArgsManager::NO_NEGATION);
}

TEST(InitArgsTest, BlockFilterTypeNames)
{
    BlockFilterType type{BlockFilterType::UNKNOWN};
    EXPECT_TRUE(BlockFilterTypeFromName("v0", type));
    EXPECT_EQ(type, BlockFilterType::V0);
    EXPECT_TRUE(BlockFilterTypeFromName("basic", type));
    EXPECT_EQ(type, BlockFilterType::BASIC);
    // Reset because the last successful lookup left BASIC here. The loop then shows that a failed
    // lookup leaves the caller's variable untouched, and that names must match exactly: no other
    // case, no trailing space, no number.
    type = BlockFilterType::UNKNOWN;
    for (const char* bad : {"V0", "Basic", "", "basic ", "1"}) {
        EXPECT_FALSE(BlockFilterTypeFromName(bad, type)) << bad;
        EXPECT_EQ(type, BlockFilterType::UNKNOWN);
    }
    EXPECT_EQ(BlockFilterTypeName(BlockFilterType::V0), "v0");
    // A number that belongs to no named type is answered like UNKNOWN, without a failure.
    EXPECT_EQ(BlockFilterTypeName(static_cast<BlockFilterType>(1)), "");
    EXPECT_EQ(BlockFilterTypeName(BlockFilterType::UNKNOWN), "");
    // The same order and separator as in the help phrase "values: basic, v0" that
    // DefaultsStatedInHelp looks for.
    EXPECT_EQ(ListBlockFilterTypes(), "basic, v0");
}
