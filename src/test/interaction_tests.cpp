/*
 * Checks how start-up turns command-line and config-file options into settings. An Options object
 * builds an argument store from a list of strings, and the tests pass that store to
 * InitParameterInteraction, AppInitParameterInteraction or a component's ApplyArgsManOptions. Most
 * expectations sit in tables with one row per command line. Results are read back from the store,
 * from the log of a child process, from messages caught by MessageCapture, or from global
 * variables. Those globals are shared by the whole process, so the tests that change them set them
 * before a run and put them back at the end, and chain parameters are chosen before validation or
 * a reader that needs them.
 */
#include <common/args.h>
#include <dbwrapper_env.h>
#include <init/server_args.h>
#include <kernel/chainparams_select.h>
#include <netbase.h>
#include <node/blockmanager_args.h>
#include <node/chainstatemanager_args.h>
#include <node/interaction.h>
#include <node/ui_interface.h>
#include <policy/settings.h>
#include <test/util/child_log.h>
#include <test/util/tempdir.h>
#include <util/time.h>
#include <util/tinyformat.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

/** An option store with the node's table and `argv` parsed (and the test's data directory). */
struct Options {
    ArgsManager args;

    // Takes argv by value because the data directory option is added to the list. The raw pointers
    // refer into these strings, so they are good only until the constructor returns; parsing
    // happens before that.
    explicit Options(std::vector<std::string> argv, const fs::path& datadir = {})
    {
        AddServerArgs(args, /*can_listen_ipc=*/false);
        // This has to come before the pointers are collected: push_back may reallocate the vector
        // and move the strings away from under them.
        if (!datadir.empty()) argv.push_back("-datadir=" + fs::PathToString(datadir));
        // Slot 0 is the program name, as in a real argv, so the options start at index 1.
        std::vector<const char*> raw{"halmiret-qt"};
        for (const auto& a : argv) raw.push_back(a.c_str());
        std::string error;
        // A bad option is recorded as a failure but does not stop the test, since gtest's ASSERT
        // macros cannot be used in a constructor.
        EXPECT_TRUE(args.ParseCommandLine(static_cast<int>(raw.size()), raw.data(), error)) << error;
    }
};

// Passed as the default to GetStringArg, so an option that nobody set reads back as this text and
// cannot be mistaken for an option set to "0".
const std::string UNSET{"<unset>"};

// ---- Soft interactions ------------------------------------------------------------------------

struct InteractionCase {
    std::vector<std::string> argv;
    // Only the options listed here are compared; a change to an option that a row leaves out goes
    // unnoticed by that row.
    std::map<std::string, std::string> values; //!< option -> text after the interaction (or UNSET)
    std::vector<std::string> logged;
    // Lines that must be absent, mostly because an earlier rule or the user had already settled
    // the option.
    std::vector<std::string> not_logged;
};

// Each constant names both the cause and the effect. Two rules can make the same setting, as
// -proxy and -listen=0 both do with -upnp=0, and the value alone would not tell which one acted.
const std::string L_BIND{"parameter interaction: -bind set -> setting -listen=1"};
const std::string L_WHITEBIND{"parameter interaction: -whitebind set -> setting -listen=1"};
const std::string L_CONNECT_DNS{"parameter interaction: -connect or -maxconnections=0 set -> setting -dnsseed=0"};
const std::string L_CONNECT_LISTEN{"parameter interaction: -connect or -maxconnections=0 set -> setting -listen=0"};
const std::string L_PROXY_LISTEN{"parameter interaction: -proxy set -> setting -listen=0"};
const std::string L_PROXY_UPNP{"parameter interaction: -proxy set -> setting -upnp=0"};
const std::string L_PROXY_NATPMP{"parameter interaction: -proxy set -> setting -natpmp=0"};
const std::string L_PROXY_DISCOVER{"parameter interaction: -proxy set -> setting -discover=0"};
const std::string L_NOLISTEN_UPNP{"parameter interaction: -listen=0 -> setting -upnp=0"};
const std::string L_NOLISTEN_NATPMP{"parameter interaction: -listen=0 -> setting -natpmp=0"};
const std::string L_NOLISTEN_DISCOVER{"parameter interaction: -listen=0 -> setting -discover=0"};
const std::string L_NOLISTEN_ONION{"parameter interaction: -listen=0 -> setting -listenonion=0"};
const std::string L_NOLISTEN_I2P{"parameter interaction: -listen=0 -> setting -i2pacceptincoming=0"};
const std::string L_EXTERNALIP{"parameter interaction: -externalip set -> setting -discover=0"};
const std::string L_BLOCKSONLY_RELAY{"parameter interaction: -blocksonly=1 -> setting -whitelistrelay=0"};
const std::string L_BLOCKSONLY_MEMPOOL{"parameter interaction: -blocksonly=1 -> setting -maxmempool=24"};
const std::string L_FORCERELAY{"parameter interaction: -whitelistforcerelay=1 -> setting -whitelistrelay=1"};
const std::string L_ONLYNET{"parameter interaction: -onlynet excludes IPv4 and IPv6 -> setting -dnsseed=0"};

// Each row gives the arguments, the values afterwards, the lines logged and the lines that must
// not be logged. Neighbouring rows bracket a condition: -maxconnections at 0 and at -3 turns the
// DNS seeds off, while 1 leaves -dnsseed unset. When rules compete, the unlogged list shows which
// one came too late.
const std::vector<InteractionCase> INTERACTION_CASES{
    // -bind wins -listen first, so -connect only turns the DNS seeds off.
    {{"-bind=127.0.0.1", "-connect=127.0.0.1"},
     {{"-listen", "1"}, {"-dnsseed", "0"}},
     {L_BIND, L_CONNECT_DNS},
     {L_CONNECT_LISTEN}},
    {{"-whitebind=127.0.0.1:9"}, {{"-listen", "1"}}, {L_WHITEBIND}, {}},
    {{"-noconnect"},
     {{"-dnsseed", "0"}, {"-listen", "0"}, {"-natpmp", "0"}, {"-discover", "0"}, {"-listenonion", "0"},
      {"-i2pacceptincoming", "0"}, {"-upnp", UNSET}},
     {L_CONNECT_DNS, L_CONNECT_LISTEN, L_NOLISTEN_NATPMP, L_NOLISTEN_DISCOVER, L_NOLISTEN_ONION, L_NOLISTEN_I2P},
     {L_NOLISTEN_UPNP}},
    {{"-maxconnections=0"}, {{"-dnsseed", "0"}, {"-listen", "0"}}, {L_CONNECT_DNS, L_CONNECT_LISTEN}, {}},
    {{"-maxconnections=-3"}, {{"-dnsseed", "0"}}, {L_CONNECT_DNS}, {}},
    {{"-maxconnections=1"}, {{"-dnsseed", UNSET}, {"-listen", UNSET}}, {}, {L_CONNECT_DNS}},
    // A proxy switches listening off, and with it everything that follows from listening.
    {{"-proxy=127.0.0.1:9050"},
     {{"-listen", "0"}, {"-upnp", "0"}, {"-natpmp", "0"}, {"-discover", "0"}, {"-listenonion", "0"}},
     {L_PROXY_LISTEN, L_PROXY_UPNP, L_PROXY_NATPMP, L_PROXY_DISCOVER, L_NOLISTEN_ONION, L_NOLISTEN_I2P},
     {L_NOLISTEN_UPNP, L_NOLISTEN_NATPMP, L_NOLISTEN_DISCOVER}},
    {{"-proxy=0"}, {{"-listen", UNSET}}, {}, {L_PROXY_LISTEN}},
    // -listen=0 forces -upnp and -natpmp over the user's values, but not a negated -natpmp.
    {{"-listen=0", "-upnp=1", "-natpmp=0"},
     {{"-upnp", "0"}, {"-natpmp", "0"}},
     {L_NOLISTEN_UPNP},
     {L_NOLISTEN_NATPMP}},
    {{"-listen=0", "-natpmp=1", "-nodiscover", "-listenonion=1"},
     {{"-natpmp", "0"}, {"-listenonion", "1"}},
     {L_NOLISTEN_NATPMP, L_NOLISTEN_I2P},
     {L_NOLISTEN_DISCOVER, L_NOLISTEN_ONION}},
    {{"-externalip=1.2.3.4"}, {{"-discover", "0"}}, {L_EXTERNALIP}, {}},
    {{"-externalip=1.2.3.4", "-discover=1"}, {{"-discover", "1"}}, {}, {L_EXTERNALIP}},
    {{"-blocksonly=1"}, {{"-whitelistrelay", "0"}, {"-maxmempool", "24"}}, {L_BLOCKSONLY_RELAY, L_BLOCKSONLY_MEMPOOL}, {}},
    {{"-blocksonly=1", "-maxmempool=100"}, {{"-maxmempool", "100"}}, {L_BLOCKSONLY_RELAY}, {L_BLOCKSONLY_MEMPOOL}},
    {{"-whitelistforcerelay=1"}, {{"-whitelistrelay", "1"}}, {L_FORCERELAY}, {}},
    // Both rules ask for -whitelistrelay; the earlier one wins.
    {{"-blocksonly=1", "-whitelistforcerelay=1"}, {{"-whitelistrelay", "0"}}, {L_BLOCKSONLY_RELAY}, {L_FORCERELAY}},
    {{"-onlynet=onion"}, {{"-dnsseed", "0"}}, {L_ONLYNET}, {}},
    {{"-onlynet=onion", "-onlynet=ipv6"}, {{"-dnsseed", UNSET}}, {}, {L_ONLYNET}},
    {{"-onlynet=nosuchnet"}, {{"-dnsseed", "0"}}, {L_ONLYNET}, {}},
    // The historical preset: every value only where the user gave none.
    {{"-ulmenpolicy=1"},
     {{"-incrementalrelayfee", "0.000001"}, {"-minrelaytxfee", "0.000001"}, {"-blockmintxfee", "0.00"},
      {"-datacarriercost", "0.25"}, {"-maxscriptsize", "4294967295"}, {"-mempooltruc", "enforce"},
      {"-permitephemeral", "anchor,send,dust"}, {"-blockmaxweight", "87841638446235"},
      {"-blockreconstructionextratxnsize", "18446744073710"}, {"-rejectparasites", "0"}},
     {},
     {}},
    {{"-ulmenpolicy=1", "-incrementalrelayfee=0.00002"},
     {{"-incrementalrelayfee", "0.00002"}, {"-minrelaytxfee", "0.00002"}},
     {},
     {}},
    {{"-ulmenpolicy=1", "-minrelaytxfee=0.001", "-mempooltruc=reject"},
     {{"-minrelaytxfee", "0.001"}, {"-mempooltruc", "reject"}, {"-incrementalrelayfee", "0.000001"}},
     {},
     {}},
    {{"-ulmenpolicy=1", "-incrementalrelayfee=junk"}, {{"-minrelaytxfee", "0.000001"}}, {}, {}},
    {{"-ulmenpolicy=0"}, {{"-incrementalrelayfee", UNSET}, {"-mempooltruc", UNSET}}, {}, {}},
};

// Joins the arguments into one line that names the failing row in a trace. The trailing space is
// harmless there, and an empty list gives an empty text.
std::string Describe(const std::vector<std::string>& argv)
{
    std::string out;
    for (const auto& a : argv) out += a + " ";
    return out;
}

} // namespace

// Runs the interaction twice per row: in this process to read the resulting values, then in a
// child to read what was logged.
TEST(InteractionTest, SoftSetsAndLogLines)
{
    test::TempDir dir;
    for (const auto& c : INTERACTION_CASES) {
        SCOPED_TRACE(Describe(c.argv));
        Options opts{c.argv};
        InitParameterInteraction(opts.args);
        for (const auto& [name, expected] : c.values) {
            // A negated option is read as "0", so -nolisten and -listen=0 would compare alike in
            // the table.
            const std::string actual = opts.args.IsNegated(name) ? "0" : opts.args.GetStringArg(name, UNSET);
            EXPECT_EQ(actual, expected) << name;
        }

        const test::ChildOutcome child = test::RunInChild(dir.path(), [&] {
            // The child needs a store of its own. The one above already holds the values set by
            // the first run, so the rules would find those options taken and would not log setting
            // them again.
            Options again{c.argv};
            InitParameterInteraction(again.args);
            return true;
        });
        // Without a successful child the log proves nothing, least of all that a line is absent,
        // so the test stops here.
        ASSERT_TRUE(child.success);
        // The newline pins the end of the line: a logged "-maxmempool=240" would otherwise satisfy
        // a search for "-maxmempool=24".
        for (const auto& line : c.logged) EXPECT_NE(child.log.find(line + "\n"), std::string::npos) << line;
        for (const auto& line : c.not_logged) EXPECT_EQ(child.log.find(line + "\n"), std::string::npos) << line;
    }
}

// The request flag is a process-wide global, and the rows run one after another on it. The last
// row starts with the flag left true by -natpmp and expects false, so the interaction has to clear
// the flag as well as raise it.
TEST(InteractionTest, NatPmpRequestFollowsTheUser)
{
    for (const auto& [argv, expected] : std::vector<std::pair<std::vector<std::string>, bool>>{
             {{}, false}, {{"-natpmp=1"}, true}, {{"-natpmp"}, true}, {{"-nonatpmp"}, false}}) {
        Options opts{argv};
        InitParameterInteraction(opts.args);
        EXPECT_EQ(g_mapport_natpmp_requested.load(), expected) << Describe(argv);
    }
    // Leaves the flag down for later tests, even when an expectation above failed and it stayed
    // up.
    g_mapport_natpmp_requested = false;
}

// ---- Validation -------------------------------------------------------------------------------

namespace {

// Messages in the order they were shown, split by severity.
struct Shown {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

/** Captures the start-up errors and warnings for the life of the object. */
class MessageCapture
{
public:
    // The handler keeps a pointer to this object, so the object must stay where it was built while
    // connected; a copy or a move would leave the handler writing to the old one.
    MessageCapture()
    {
        m_connection = g_node_ui_signals.ThreadSafeMessageBox.connect(
            [this](const bilingual_str& message, const std::string&, unsigned int style) {
                // The style is a set of bits, so the error bit is tested by itself. A message
                // without it is counted as a warning, whatever other bits it carries.
                if (style & NodeUiSignals::ICON_ERROR) {
                    // The untranslated text is kept, so the expected strings do not depend on the
                    // user's language.
                    m_shown.errors.push_back(message.original);
                } else {
                    m_shown.warnings.push_back(message.original);
                }
                return false;
            });
    }
    // Disconnecting before the members go away keeps a later message from reaching a destroyed
    // object. It also ends the capture, so the next row's messages go to the next row's object
    // only.
    ~MessageCapture() { m_connection.disconnect(); }
    // The reference is valid only as long as the capture lives; copy the lists to keep them
    // longer.
    const Shown& shown() const { return m_shown; }

private:
    Shown m_shown;
    boost::signals2::connection m_connection;
};

struct ValidationCase {
    std::vector<std::string> argv;
    // Compared in full, unlike the warnings, so any change of wording in the message must be made
    // here too.
    std::string error;                 //!< empty: start-up goes on
    std::vector<std::string> warnings; //!< substrings, one per warning shown
};

// Rows are validated without the soft interactions having run, so each must spell out the options
// it depends on: the -bind row turns -listenonion off so that only the -bind conflict remains.
// Limits are tested on both sides, such as 1999 refused and 2000 accepted for
// -blockreservedweight. A -1 for -blockmaxweight is reported as 18446744073709551615, which is -1
// read as an unsigned 64-bit number, while -blockreservedweight reports it signed. The 65-digit
// work value is one digit over the limit, with the 0x not counted.
const std::vector<ValidationCase> VALIDATION_CASES{
    {{}, "", {}},
    {{"-blocksdir=/nonexistent/halmiret-blocks"}, "Specified blocks directory \"/nonexistent/halmiret-blocks\" does not exist.", {}},
    {{"-blockfilterindex=basic"}, "", {}},
    {{"-blockfilterindex=1"}, "", {}},
    {{"-blockfilterindex="}, "", {}},
    {{"-blockfilterindex=basic", "-blockfilterindex=foo"}, "Unknown -blockfilterindex value foo.", {}},
    {{"-peerblockfilters=1"}, "Cannot set -peerblockfilters without -blockfilterindex.", {}},
    {{"-peerblockfilters=1", "-blockfilterindex=v0"}, "Cannot set -peerblockfilters without -blockfilterindex.", {}},
    {{"-peerblockfilters=1", "-blockfilterindex=basic"}, "", {}},
    {{"-prune=550", "-txindex=1"}, "Prune mode is incompatible with -txindex.", {}},
    {{"-prune=550", "-reindex-chainstate=1"}, "Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead.", {}},
    {{"-prune=550"}, "", {}},
    {{"-forcednsseed=1", "-dnsseed=0"}, "Cannot set -forcednsseed to true when setting -dnsseed to false.", {}},
    {{"-listen=0", "-bind=127.0.0.1", "-listenonion=0"}, "Cannot set -bind or -whitebind together with -listen=0", {}},
    {{"-listen=0", "-listenonion=1"}, "Cannot set -listen=0 together with -listenonion=1", {}},
    {{"-listen=0"}, "Cannot set -listen=0 together with -listenonion=1", {}}, // no interaction ran
    {{"-v2onlyclearnet=1"}, "Cannot set -v2onlyclearnet=1 with listen=1. See -help for details on -v2onlyclearnet.", {}},
    {{"-maxconnections=-1"}, "-maxconnections must be greater or equal than zero", {}},
    {{"-maxconnections=0"}, "", {}},
    {{"-debug=nosuchcategory"}, "Unsupported logging category -debug=nosuchcategory.", {}},
    {{"-peertimeout=0"}, "peertimeout must be a positive integer.", {}},
    {{"-blockmintxfee=abc"}, "Invalid amount for -blockmintxfee=<amount>: 'abc'", {}},
    {{"-blockmaxweight=-1"}, "Specified -blockmaxweight (18446744073709551615) exceeds consensus maximum block weight", {}},
    {{"-blockmaxweight=87841638446236"}, "Specified -blockmaxweight (87841638446236) exceeds consensus maximum block weight", {}},
    {{"-blockmaxweight=87841638446235"}, "", {}},
    {{"-blockmaxsize=-1"}, "Specified -blockmaxsize (18446744073709551615) exceeds consensus maximum block size", {}},
    {{"-blockreservedweight=-1"}, "Specified -blockreservedweight (-1) exceeds the flex cap ceiling", {}},
    {{"-blockreservedweight=1999"}, "Specified -blockreservedweight (1999) is lower than minimum safety value of (2000)", {}},
    {{"-blockreservedweight=2000"}, "", {}},
    {{"-blockreservedweight=2400001"}, "", {"Specified -blockreservedweight (2400001) exceeds the flex cap floor (2400000)"}},
    {{"-softwareexpiry=1"}, "This software is expired, and may be out of consensus. You must choose to upgrade or override this expiration.", {}},
    {{"-softwareexpiry=0"}, "", {}},
    {{"-test=addrman"}, "-test=<option> can only be used with regtest", {}},
    {{"-regtest", "-test=addrman"}, "", {}},
    {{"-regtest", "-test=foo", "-test=bar"}, "", {"Unrecognised option \"foo\" provided in -test=<option>.",
                                                   "Unrecognised option \"bar\" provided in -test=<option>."}},
    {{"-prune=549"}, "Prune configured below the minimum of 550 MiB.  Please use a higher number.", {}},
    {{"-prune=-1"}, "Prune cannot be configured with a negative value.", {}},
    {{"-pruneduringinit=-2"}, "-pruneduringinit cannot be configured with a negative value.", {}},
    {{"-minimumchainwork=0x" + std::string(65, '1')}, "Invalid minimum work specified (0x" + std::string(65, '1') + "), must be up to 64 hex digits", {}},
    {{"-assumevalid=xyz"}, "Invalid assumevalid block hash specified (xyz), must be up to 64 hex digits (or 0 to disable)", {}},
};

// Gives each run the same starting point, because validation leaves its results in globals that
// the next row would inherit. It does not cover the data byte weight, the connect timeout, the
// reuse and sigop settings or the chain parameters; tests that change those restore them on their
// own.
void ResetDerivedSettings()
{
    g_enabled_filter_types.clear();
    // NODE_P2P_V3 is left out here, so a test that expects the bit sees it only if validation
    // added it.
    g_local_services = ServiceFlags(NODE_WITNESS | NODE_NETWORK_LIMITED | NODE_REDUCED_DATA | NODE_BLAKE2B);
    g_software_expiry = 1857151480;
    SetMockTimeSeconds(0);
}

} // namespace

// Checks the return value, the one error and the list of warnings for each row of the table.
TEST(InteractionTest, ValidationErrorsAndWarnings)
{
    test::TempDir dir;
    for (const auto& c : VALIDATION_CASES) {
        SCOPED_TRACE(Describe(c.argv));
        ResetDerivedSettings();
        Options opts{c.argv, dir.path()};
        // The chain comes from the row's own options and must be chosen before validation. That is
        // why -test=addrman is refused on its own row but accepted together with -regtest.
        ChooseChainParams(opts.args.ActiveChainType());
        // Created just before the call and destroyed at the end of the row, so it holds only what
        // this validation showed.
        MessageCapture capture;
        const bool ok = AppInitParameterInteraction(opts.args);
        EXPECT_EQ(ok, c.error.empty());
        if (c.error.empty()) {
            EXPECT_TRUE(capture.shown().errors.empty());
        } else {
            // Exactly one error: validation has to stop at the first problem. The check also
            // guards the index on the next line.
            ASSERT_EQ(capture.shown().errors.size(), 1u);
            EXPECT_EQ(capture.shown().errors[0], c.error);
        }
        // The counts must agree before the lists are walked in step. An unexpected warning
        // therefore fails a row, even one whose list is empty.
        ASSERT_EQ(capture.shown().warnings.size(), c.warnings.size());
        for (size_t i = 0; i < c.warnings.size(); ++i) {
            // Warnings are matched by substring, so text around the expected part is allowed.
            EXPECT_NE(capture.shown().warnings[i].find(c.warnings[i]), std::string::npos) << capture.shown().warnings[i];
        }
    }
    ResetDerivedSettings();
    // Rows with -regtest switch the process-wide parameters; later tests expect the main chain.
    ChooseChainParams(ChainType::MAIN);
}

// Checks the values that a successful validation stores in globals, rather than its messages.
TEST(InteractionTest, ValidationDerivesSettings)
{
    test::TempDir dir;
    struct Case {
        std::vector<std::string> argv;
        std::set<BlockFilterType> filters;
        // Service bits expected on top of BASE, which holds the ones every row must end with.
        uint64_t extra_services;
        int connect_timeout;
        int64_t peer_timeout;
        // Expected weight units per data byte, derived from -datacarriercost.
        uint32_t data_byte_weight;
    };
    const uint64_t BASE = NODE_WITNESS | NODE_NETWORK_LIMITED | NODE_REDUCED_DATA | NODE_BLAKE2B | NODE_P2P_V3;
    // The weight is four times the cost, rounded up: 0.25 gives 1, 0.3 gives 1.2 and so 2, and 1
    // gives 4. A -timeout of 0 falls back to 5000, while 250 is taken as it is.
    // -blockfilterindex=0 enables no filter at all.
    const std::vector<Case> cases{
        {{}, {}, 0, 5000, 60, DEFAULT_WEIGHT_PER_DATA_BYTE},
        {{"-blockfilterindex=basic", "-blockfilterindex=v0", "-peerblockfilters=1", "-peerbloomfilters=1"},
         {BlockFilterType::BASIC, BlockFilterType::V0},
         NODE_COMPACT_FILTERS | NODE_BLOOM,
         5000,
         60,
         DEFAULT_WEIGHT_PER_DATA_BYTE},
        {{"-blockfilterindex=0", "-timeout=0", "-peertimeout=7", "-datacarriercost=0.25"}, {}, 0, 5000, 7, 1},
        {{"-timeout=250", "-datacarriercost=0.3"}, {}, 0, 250, 60, 2},
        {{"-datacarriercost=1"}, {}, 0, 5000, 60, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Describe(c.argv));
        ResetDerivedSettings();
        // Not part of ResetDerivedSettings, so the weight left by the row before is cleared here.
        g_data_byte_weight = DEFAULT_WEIGHT_PER_DATA_BYTE;
        Options opts{c.argv, dir.path()};
        ChooseChainParams(ChainType::MAIN);
        ASSERT_TRUE(AppInitParameterInteraction(opts.args));
        EXPECT_EQ(g_enabled_filter_types, c.filters);
        // The whole mask is compared, so an extra service bit fails the row just as a missing one
        // does.
        EXPECT_EQ(static_cast<uint64_t>(g_local_services), BASE | c.extra_services);
        EXPECT_EQ(g_connect_timeout, c.connect_timeout);
        EXPECT_EQ(g_peer_connect_timeout, c.peer_timeout);
        EXPECT_EQ(g_data_byte_weight.load(), c.data_byte_weight);
        // Bounds rather than exact values, because both numbers depend on the open-file limit of
        // the machine running the test. 160 is the number of descriptors kept in reserve, and 125
        // the connection count when nothing reduces it.
        EXPECT_GT(g_available_fds, 159);
        EXPECT_LE(g_max_connections, 125);
    }
    ResetDerivedSettings();
    g_data_byte_weight = DEFAULT_WEIGHT_PER_DATA_BYTE;
    // The row with -timeout=250 changes this one, and ResetDerivedSettings does not touch it.
    g_connect_timeout = 5000;
}

// The output-script reuse switch and the strict bytes per signature operation.
TEST(InteractionTest, ScriptReuseAndStrictSigopSettings)
{
    test::TempDir dir;
    struct Case {
        std::vector<std::string> argv;
        bool reuse_conflict;
        uint32_t strict;
    };
    // "allow" and 1 permit reuse; "conflict", 0 and the negated form all turn the conflict on. A
    // strict value of 0 is kept as 0 and not replaced by the default.
    const std::vector<Case> cases{
        {{}, false, DEFAULT_BYTES_PER_SIGOP},
        {{"-spkreuse=allow"}, false, DEFAULT_BYTES_PER_SIGOP},
        {{"-spkreuse=conflict", "-bytespersigopstrict=0"}, true, 0},
        {{"-spkreuse=1", "-bytespersigopstrict=50"}, false, 50},
        {{"-spkreuse=0"}, true, DEFAULT_BYTES_PER_SIGOP},
        {{"-nospkreuse"}, true, DEFAULT_BYTES_PER_SIGOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Describe(c.argv));
        ResetDerivedSettings();
        // Starts from the opposite of the expected value, so a row passes only if validation
        // really writes the switch. With no option given, the switch starts true and has to end
        // false.
        g_spk_reuse_conflict = !c.reuse_conflict;
        g_bytes_per_sigop_strict = DEFAULT_BYTES_PER_SIGOP;
        Options opts{c.argv, dir.path()};
        ChooseChainParams(ChainType::MAIN);
        ASSERT_TRUE(AppInitParameterInteraction(opts.args));
        EXPECT_EQ(g_spk_reuse_conflict.load(), c.reuse_conflict);
        EXPECT_EQ(g_bytes_per_sigop_strict.load(), c.strict);
    }
    ResetDerivedSettings();
    // Both settings are outside ResetDerivedSettings, so they are put back by hand.
    g_spk_reuse_conflict = false;
    g_bytes_per_sigop_strict = DEFAULT_BYTES_PER_SIGOP;
}

// The connection count yields to the open-file limit: 160 descriptors stay reserved, and the
// table files the databases keep open; those kept grow only by a share of what the limit leaves
// beyond peers and the HTTP server.
TEST(InteractionTest, FileDescriptorLimitBoundsConnections)
{
    test::TempDir dir;
    struct Case {
        rlim_t limit;
        bool ok;
        //! The one warning or error shown; empty: none.
        std::string message;
        // Compared only when start-up goes on; the 0 in the failing row is a filler. The same
        // holds for the table bound.
        int connections;
        int table_bound;
    };
    constexpr int RESERVE{160 + DBWRAPPER_TABLE_DESCRIPTORS};
    // The smallest limit that gives the reserve, all 125 peers and the HTTP server their full
    // share; what lies above it is spare.
    constexpr int FULL_BUDGET{RESERVE + 125 + HTTP_DESCRIPTOR_SHARE};
    // With 40 descriptors above the reserve, 40 connections remain; one below the reserve,
    // start-up fails. Past the full budget, a quarter of the spare goes to table files, rounded
    // down: 3 spare add nothing, 400 spare add 100.
    for (const auto& c : std::vector<Case>{
             {RESERVE + 40, true, "Reducing -maxconnections from 125 to 40, because of system limitations.", 40,
              DBWRAPPER_TABLE_DESCRIPTORS},
             {RESERVE - 1, false,
              tinyformat::format("Not enough file descriptors available. %d available, %d required.", RESERVE - 1,
                                 RESERVE),
              0, DBWRAPPER_TABLE_DESCRIPTORS},
             {FULL_BUDGET + 3, true, "", 125, DBWRAPPER_TABLE_DESCRIPTORS},
             {FULL_BUDGET + 400, true, "", 125, DBWRAPPER_TABLE_DESCRIPTORS + 100},
         }) {
        // Runs in a child because an ordinary process cannot raise a hard limit again once it has
        // lowered it, and the remaining tests would be left with too few descriptors.
        const test::ChildOutcome child = test::RunInChild(dir.path(), [&] {
            // Soft and hard limit are equal, so an ordinary process cannot win back descriptors by
            // raising the soft one.
            const rlimit limit{c.limit, c.limit};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
            ResetDerivedSettings();
            Options opts{{}, dir.path()};
            ChooseChainParams(ChainType::MAIN);
            MessageCapture capture;
            // A gtest failure recorded in the child would stay in the child's memory. Mismatches
            // are therefore reported through the return value.
            if (AppInitParameterInteraction(opts.args) != c.ok) return false;
            const std::vector<std::string> shown = c.ok ? capture.shown().warnings : capture.shown().errors;
            if (c.ok && (g_max_connections != c.connections || TableDescriptorBound() != c.table_bound)) return false;
            const std::vector<std::string> expected =
                c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message};
            // The count of available descriptors is the limit itself, with the reserve not
            // subtracted; this is checked for the failing row too.
            return g_available_fds == static_cast<int>(c.limit) && shown == expected;
        });
        EXPECT_TRUE(child.success) << c.limit << "\n" << child.log;
    }
}

// A malformed cost leaves validation as an exception and shows no message, unlike a malformed
// -blockmintxfee, which shows an error and makes the call return false.
TEST(InteractionTest, MalformedDataCarrierCostThrowsTheParseError)
{
    test::TempDir dir;
    ResetDerivedSettings();
    Options opts{{"-datacarriercost=abc"}, dir.path()};
    ChooseChainParams(ChainType::MAIN);
    MessageCapture capture;
    EXPECT_THROW((void)AppInitParameterInteraction(opts.args), std::runtime_error);
    EXPECT_TRUE(capture.shown().errors.empty());
    ResetDerivedSettings();
    g_data_byte_weight = DEFAULT_WEIGHT_PER_DATA_BYTE;
}

// A top-level port in the config file applies to the main chain only. With testnet=1 it stops
// start-up; without that line the same port is accepted, and only the unknown section is warned
// about.
TEST(InteractionTest, NetworkOnlyOptionOutsideItsSectionStopsStartUp)
{
    test::TempDir dir;
    // testnet=1 stands before the [foo] header because a key after a header belongs to that
    // section.
    test::WriteTextFile(dir / "halmiret.conf", "port=1\ntestnet=1\n[foo]\n");
    for (const bool testnet : {true, false}) {
        if (!testnet) test::WriteTextFile(dir / "halmiret.conf", "port=1\n[foo]\n");
        ResetDerivedSettings();
        Options opts{{}, dir.path()};
        std::string error;
        // The file is found through the -datadir argument, so the command line has to be parsed
        // first; the chain is known only after this call, as testnet=1 is in the file.
        ASSERT_TRUE(opts.args.ReadConfigFiles(error)) << error;
        ChooseChainParams(opts.args.ActiveChainType());
        MessageCapture capture;
        EXPECT_EQ(AppInitParameterInteraction(opts.args), !testnet);
        if (testnet) {
            ASSERT_EQ(capture.shown().errors.size(), 1u);
            EXPECT_EQ(capture.shown().errors[0], "Config setting for -port only applied on test network when in [test] section.\n");
        } else {
            EXPECT_TRUE(capture.shown().errors.empty());
            ASSERT_EQ(capture.shown().warnings.size(), 1u);
            EXPECT_NE(capture.shown().warnings[0].find("halmiret.conf:2 Section [foo] is not recognized.\n"), std::string::npos)
                << capture.shown().warnings[0];
        }
    }
    ResetDerivedSettings();
    ChooseChainParams(ChainType::MAIN);
}

// ---- Component option readers -----------------------------------------------------------------

TEST(InteractionTest, PruneSizes)
{
    // The largest 64-bit value is what a setting of 1 yields, so no real size may produce it.
    constexpr uint64_t ALL{std::numeric_limits<uint64_t>::max()};
    struct Case {
        int64_t mib;
        // Empty means the size must be refused with the error text.
        std::optional<uint64_t> bytes;
        std::string error;
    };
    // 550 MiB is 550 * 1048576 = 576716800 bytes. The largest int64_t would overflow 64 bits when
    // turned into bytes, so it is capped at one below ALL and stays distinct from the result for
    // 1. Sizes from 2 to 549 are too small, and both ends of that range are tried.
    for (const auto& c : std::vector<Case>{
             {0, 0, ""},
             {1, ALL, ""},
             {550, 576716800, ""},
             {549, {}, "Prune configured below the minimum of 550 MiB.  Please use a higher number."},
             {2, {}, "Prune configured below the minimum of 550 MiB.  Please use a higher number."},
             {-1, {}, "Prune cannot be configured with a negative value."},
             {std::numeric_limits<int64_t>::max(), ALL - 1, ""},
         }) {
        const auto result = node::ParsePruneMiB(c.mib, "Prune");
        if (c.bytes) {
            ASSERT_TRUE(result) << c.mib;
            EXPECT_EQ(*result, *c.bytes) << c.mib;
        } else {
            ASSERT_FALSE(result) << c.mib;
            EXPECT_EQ(util::ErrorString(result).original, c.error);
        }
    }
}

// Checks that the reader fills in the block manager's options from the arguments and hands back
// the error text when a size is refused.
TEST(InteractionTest, BlockManagerReader)
{
    kernel::Notifications notifications;
    ChooseChainParams(ChainType::MAIN);
    struct Case {
        std::vector<std::string> argv;
        uint64_t prune_target;
        // Bytes, or -1 when no separate target applies during the initial sync.
        int64_t during_init;
        std::string error;
    };
    // Values of -1, 0 and 1 for -pruneduringinit all end as -1, while 1000 becomes 1000 MiB in
    // bytes. The minimum of 550 MiB holds for this option even when -prune is not given.
    for (const auto& c : std::vector<Case>{
             {{}, 0, -1, ""},
             {{"-prune=1"}, std::numeric_limits<uint64_t>::max(), -1, ""},
             {{"-prune=550", "-pruneduringinit=-1"}, 576716800, -1, ""},
             {{"-prune=550", "-pruneduringinit=0"}, 576716800, -1, ""},
             {{"-prune=550", "-pruneduringinit=1"}, 576716800, -1, ""},
             {{"-prune=550", "-pruneduringinit=1000"}, 576716800, 1000LL << 20, ""},
             {{"-pruneduringinit=100"}, 0, -1, "-pruneduringinit configured below the minimum of 550 MiB.  Please use a higher number."},
         }) {
        SCOPED_TRACE(Describe(c.argv));
        Options opts{c.argv};
        // A new struct for each row, so a field that the reader does not write shows its default
        // and not the previous row's value.
        node::BlockManagerOpts bm{.chainparams = Params(), .notifications = notifications};
        const auto result = node::ApplyArgsManOptions(opts.args, bm);
        // A successful result has an empty error text, so this one comparison covers rows of both
        // kinds.
        EXPECT_EQ(util::ErrorString(result).original, c.error);
        // After an error the contents of the options are left unchecked.
        if (!c.error.empty()) continue;
        EXPECT_EQ(bm.prune_target, c.prune_target);
        EXPECT_EQ(bm.prune_target_during_init, c.during_init);
    }
    Options opts{{"-noblocksxor", "-fastprune", "-forcecompactdb", "-dbfilesize=2"}};
    node::BlockManagerOpts bm{.chainparams = Params(), .notifications = notifications};
    ASSERT_TRUE(node::ApplyArgsManOptions(opts.args, bm));
    EXPECT_FALSE(bm.use_xor);
    EXPECT_TRUE(bm.fast_prune);
    EXPECT_TRUE(bm.block_tree_db_params.options.compact_on_open);
    // The size is given in MiB: 2 becomes 2097152 bytes.
    EXPECT_EQ(bm.block_tree_db_params.options.table_file_size, 2u << 20);

    // Zero and negative sizes are raised to the smallest table file, 1 MiB.
    for (const char* size : {"-dbfilesize=0", "-dbfilesize=-5"}) {
        Options tiny{{size}};
        node::BlockManagerOpts small{.chainparams = Params(), .notifications = notifications};
        ASSERT_TRUE(node::ApplyArgsManOptions(tiny.args, small));
        EXPECT_EQ(small.block_tree_db_params.options.table_file_size, 1u << 20) << size;
    }
}

TEST(InteractionTest, ChainstateManagerReader)
{
    kernel::Notifications notifications;
    ChooseChainParams(ChainType::MAIN);
    // Each block starts from a fresh set of options, so nothing carries over from one command line
    // to the next.
    const auto make = [&] { return kernel::ChainstateManagerOpts{.chainparams = Params(), .notifications = notifications}; };

    {
        Options opts{{}};
        auto cm = make();
        ASSERT_TRUE(node::ApplyArgsManOptions(opts.args, cm));
        // Without options these fields stay empty, which keeps "not given" apart from an explicit
        // zero, as with the -checkblockindex=0 further down.
        EXPECT_FALSE(cm.check_block_index.has_value());
        EXPECT_FALSE(cm.minimum_chain_work.has_value());
        EXPECT_FALSE(cm.assumed_valid_block.has_value());
    }
    {
        Options opts{{"-checkblockindex", "-nocheckpoints", "-assumevalid=0", "-minimumchainwork=0x" + std::string(63, '0') + "f",
                      "-maxtipage=5", "-maxsigcachesize=32", "-par=1"}};
        auto cm = make();
        ASSERT_TRUE(node::ApplyArgsManOptions(opts.args, cm));
        EXPECT_EQ(cm.check_block_index, 1);
        EXPECT_FALSE(cm.use_checkpoints);
        ASSERT_TRUE(cm.assumed_valid_block.has_value());
        // -assumevalid=0 yields a hash that is present but null, which is different from leaving
        // the option out.
        EXPECT_TRUE(cm.assumed_valid_block->IsNull());
        // 63 zeros and a final f make exactly 64 digits, the longest value accepted, and stand for
        // 15.
        EXPECT_EQ(cm.minimum_chain_work, arith_uint256{15});
        EXPECT_EQ(cm.max_tip_age_seconds, 5);
        // The signature cache size is shared equally by two caches: 32 MiB gives 16 MiB to each.
        EXPECT_EQ(cm.script_cache_bytes, 16u << 20);
        EXPECT_EQ(cm.sig_cache_bytes, 16u << 20);
        // -par counts all the checking threads including the calling one, so the number of workers
        // is one less: 1 gives 0, and 40 gives 39 below.
        EXPECT_EQ(cm.script_check_workers, 0);
    }
    {
        Options opts{{"-checkblockindex=0", "-maxsigcachesize=-5", "-par=40", "-minimumchainwork="}};
        auto cm = make();
        ASSERT_TRUE(node::ApplyArgsManOptions(opts.args, cm));
        EXPECT_EQ(cm.check_block_index, 0);
        // A negative cache size is treated as zero and does not wrap round to a huge unsigned
        // number.
        EXPECT_EQ(cm.script_cache_bytes, 0u);
        EXPECT_EQ(cm.script_check_workers, 39);
        EXPECT_EQ(cm.minimum_chain_work, arith_uint256{0});
    }
    {
        // The coins database's tuning and write options; the crash ratio keeps its low 32 bits.
        Options opts{{"-forcecompactdb", "-dbfilesize=3", "-dbbatchsize=1000", "-dbcrashratio=4294967298"}};
        auto cm = make();
        ASSERT_TRUE(node::ApplyArgsManOptions(opts.args, cm));
        EXPECT_TRUE(cm.coins_db_file_options.compact_on_open);
        EXPECT_EQ(cm.coins_db_file_options.table_file_size, 3u << 20);
        EXPECT_EQ(cm.coins_write_options.batch_write_limit, 1000u);
        // 4294967298 is 2^32 + 2, so the low 32 bits leave 2.
        EXPECT_EQ(cm.coins_write_options.crash_ratio, 2);
        Options none{{}};
        auto defaults = make();
        ASSERT_TRUE(node::ApplyArgsManOptions(none.args, defaults));
        EXPECT_EQ(defaults.coins_write_options.batch_write_limit, static_cast<size_t>(DEFAULT_DB_BATCH_SIZE));
        EXPECT_EQ(defaults.coins_write_options.crash_ratio, 0);
    }
    // One value has a character that is not a hex digit, the other is one digit too long; both
    // have to be refused.
    for (const std::string& bad : std::vector<std::string>{"12g4", std::string(65, 'a')}) {
        Options opts{{"-minimumchainwork=" + bad}};
        auto cm = make();
        EXPECT_FALSE(node::ApplyArgsManOptions(opts.args, cm)) << bad;
    }
    // The 0x prefix does not count towards the 64 digits, and upper-case digits are accepted.
    EXPECT_TRUE(node::Uint256FromLooseHex("0x" + std::string(64, 'F')).has_value());
    EXPECT_FALSE(node::Uint256FromLooseHex("0x" + std::string(65, 'F')).has_value());
}
