/*
 * Checks how command-line options become network parameters: how they are registered and
 * described, how the signet and regtest readers turn their values into option structs, and what
 * chain objects come out. NetworkArgs parses a list of arguments into an option store; a reader
 * then fills a struct from it or throws a runtime error, whose text ArgsErrorOf returns for
 * comparison. Options must be registered before parsing, and the tables also fix which of several
 * errors in one value is reported first. The last tests cover the signing rules per chain and the
 * mapping between deployments and their names.
 */
#include <common/args.h>
#include <common/signing_rules.h>
#include <consensus/deployments.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_args.h>
#include <kernel/chainparams_select.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** An option store with the network options and the two neighbours the readers consult. */
class NetworkArgs
{
public:
    // Registers the options before parsing, because an option the store does not know makes the
    // parse fail. A failure is kept for parsed() and error() instead of being thrown, so a test
    // can examine a refused argument.
    explicit NetworkArgs(const std::vector<std::string>& argv)
    {
        AddChainSelectionOptions(m_args);
        m_args.AddArg("-fastprune", "", ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING_TESTING);
        m_args.AddArg("-test=<option>", "", ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING_TESTING);
        // Element 0 takes the place of the program name, which is not read as an option. The
        // c_str() pointers borrow from argv, which outlives the parse.
        std::vector<const char*> raw{"halmiret"};
        for (const std::string& arg : argv) raw.push_back(arg.c_str());
        std::string error;
        m_parsed = m_args.ParseCommandLine(static_cast<int>(raw.size()), raw.data(), error);
        m_error = error;
    }
    const ArgsManager& args() const { return m_args; }
    bool parsed() const { return m_parsed; }
    const std::string& error() const { return m_error; }

private:
    ArgsManager m_args;
    bool m_parsed{false};
    std::string m_error;
};

/** The text of the runtime error `fn` throws, or no value when it returns. */
template <typename Fn>
std::optional<std::string> ArgsErrorOf(Fn&& fn)
{
    // Catches std::runtime_error and what derives from it; another kind of exception leaves the
    // function and fails the test. The optional lets a table compare both outcomes at once:
    // nullopt for a normal return, the exact text for a refusal.
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return std::string{e.what()};
    }
    return std::nullopt;
}

TEST(ChainSelectionOptions, RegisteredWithTheirFlagsCategoriesAndTexts)
{
    ArgsManager args;
    AddChainSelectionOptions(args);
    // Options marked DEBUG_HELP_ONLY are left out of the help unless -help-debug is set, and the
    // table below includes several of them.
    args.ForceSetValue("-help-debug", "1");
    const std::string help = args.BuildHelpText();

    constexpr unsigned A = ArgsManager::ANY_VALUE, D = ArgsManager::DEBUG_HELP_ONLY, N = ArgsManager::NO_NEGATION;
    struct Option {
        const char* name;
        const char* syntax;
        unsigned flags;
        bool debugging_category;
        std::string help;
    };
    // name is the key for the flag lookup, while syntax is what the help shows, value pattern
    // included. The help texts must match word for word, since the whole formatted entry is
    // searched for.
    const Option options[] = {
        {"-chain", "-chain=<chain>", A, false,
         "Use the chain <chain> (default: main). Allowed values: main, test, testnet4, signet, regtest"},
        {"-regtest", "-regtest", A | D, false,
         "Enter regression test mode, which uses a special chain in which blocks can be solved instantly. This is "
         "intended for regression testing tools and app development. Equivalent to -chain=regtest."},
        {"-testactivationheight", "-testactivationheight=name@height.", A | D, true,
         "Set the activation height of 'name' (segwit, bip34, dersig, cltv, csv, blake2b). (regtest-only)"},
        {"-con_noretarg", "-con_noretarg", A | D, true,
         "Regtest: skip PoW retargeting (default: 1). Set to 0 to retarget every 120 blocks."},
        {"-testnet", "-testnet", A, false,
         "Use the testnet3 chain. Equivalent to -chain=test. Support for testnet3 is deprecated and will be removed in "
         "an upcoming release. Consider moving to testnet4 now by using -testnet4."},
        {"-testnet4", "-testnet4", A, false, "Use the testnet4 chain. Equivalent to -chain=testnet4."},
        {"-vbparams", "-vbparams=deployment:start:end[:min_activation_height]", A | D, false,
         "Use given start/end times and min_activation_height for specified version bits deployment (regtest-only)"},
        {"-signet", "-signet", A, false,
         "Use the signet chain. Equivalent to -chain=signet. Note that the network is defined by the -signetchallenge "
         "parameter"},
        {"-signetchallenge", "-signetchallenge", A | N, false,
         "Blocks must satisfy the given script to be considered valid (only for signet networks; defaults to the "
         "global default signet test network challenge)"},
        {"-signetblocktime", "-signetblocktime", A | N, false,
         "Difficulty adjustment will target a block time of the given amount in seconds (only for custom signet "
         "networks, must have -signetchallenge set; defaults to 12 minutes)"},
        {"-signetseednode", "-signetseednode", A | N, false,
         "Specify a seed node for the signet network, in the hostname[:port] format, e.g. sig.example.com:1234 (may "
         "be used multiple times to specify multiple seed nodes; defaults to the global default signet test network "
         "seed node(s))"},
    };
    // Only two groups exist here: debugging/testing (category 5) before chain selection (6).
    const size_t debugging = help.find(HelpGroupHeading("Debugging/Testing options:"));
    const size_t chain = help.find(HelpGroupHeading("Chain selection options:"));
    ASSERT_NE(debugging, std::string::npos);
    ASSERT_NE(chain, std::string::npos);
    // The help is one string, so the group of an entry is read from its position: before the chain
    // heading it belongs to debugging, after it to chain selection. That reading depends on this
    // order of the headings.
    ASSERT_LT(debugging, chain);
    for (const Option& option : options) {
        SCOPED_TRACE(option.name);
        EXPECT_EQ(args.FlagsOfOption(option.name), option.flags);
        const size_t at = help.find(HelpOptionEntry(option.syntax, option.help));
        ASSERT_NE(at, std::string::npos) << help;
        EXPECT_EQ(at < chain, option.debugging_category);
    }
}

TEST(ChainSelectionOptions, SignetOptionsRefuseNegation)
{
    // The NO_NEGATION flag is enforced while parsing, so the refusal comes from ParseCommandLine
    // and no reader is involved.
    for (const std::string name : {"signetchallenge", "signetblocktime", "signetseednode"}) {
        const NetworkArgs a({"-no" + name});
        EXPECT_FALSE(a.parsed());
        EXPECT_EQ(a.error(), "Negating of -" + name + " is meaningless and therefore forbidden");
    }
}

TEST(ReadSignetOptions, Table)
{
    // The member defaults describe an untouched result: no challenge and a spacing of 720 seconds,
    // the 12 minutes named in the help text. For rows with an error they are not compared.
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::string> error;
        std::optional<std::vector<uint8_t>> challenge{};
        int64_t spacing{720};
    };
    // The challenge may be given once and must be non-empty hex of whole bytes, so 515 with its
    // three digits is refused. The block time needs a challenge, must be an integer from end to
    // end (+30 passes, 30s does not) and lies between 1 and 1209600 seconds, which is 14 days. A
    // number too large for 64 bits gets the integer error, not the range error.
    const Case cases[] = {
        {{}, std::nullopt},
        {{"-signetchallenge=5121"}, std::nullopt, std::vector<uint8_t>{0x51, 0x21}},
        {{"-signetchallenge=51", "-signetchallenge=51"}, "-signetchallenge cannot be multiple values."},
        {{"-signetchallenge=zz"}, "-signetchallenge must be hex, not 'zz'."},
        {{"-signetchallenge=515"}, "-signetchallenge must be hex, not '515'."},
        {{"-signetchallenge="}, "-signetchallenge must be hex, not ''."},
        {{"-signetblocktime=30"}, "-signetblocktime cannot be set without -signetchallenge"},
        {{"-signetchallenge=51", "-signetblocktime=30"}, std::nullopt, std::vector<uint8_t>{0x51}, 30},
        {{"-signetchallenge=51", "-signetblocktime=+30"}, std::nullopt, std::vector<uint8_t>{0x51}, 30},
        {{"-signetchallenge=51", "-signetblocktime=0"}, "-signetblocktime must be greater than 0"},
        {{"-signetchallenge=51", "-signetblocktime=-30"}, "-signetblocktime must be greater than 0"},
        {{"-signetchallenge=51", "-signetblocktime=1209600"}, std::nullopt, std::vector<uint8_t>{0x51}, 1209600},
        {{"-signetchallenge=51", "-signetblocktime=1209601"}, "-signetblocktime must be at most 1209600"},
        {{"-signetchallenge=51", "-signetblocktime=99999999999999999999"},
         "-signetblocktime must be an integer, not '99999999999999999999'."},
        {{"-signetchallenge=51", "-signetblocktime=abc"}, "-signetblocktime must be an integer, not 'abc'."},
        {{"-signetchallenge=51", "-signetblocktime=30s"}, "-signetblocktime must be an integer, not '30s'."},
        {{"-signetchallenge=51", "-signetblocktime"}, "-signetblocktime must be an integer, not ''."},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& arg : c.argv) trace += arg + " ";
        SCOPED_TRACE(trace);
        const NetworkArgs a(c.argv);
        ASSERT_TRUE(a.parsed()) << a.error();
        CChainParams::SigNetOptions options;
        const std::optional<std::string> error = ArgsErrorOf([&] { ReadSignetOptions(a.args(), options); });
        EXPECT_EQ(error, c.error);
        if (c.error) continue;
        EXPECT_EQ(options.challenge, c.challenge);
        EXPECT_EQ(options.blockSpacing, c.spacing);
        // Without a seed option the member stays unset, which is different from holding an empty
        // list.
        EXPECT_FALSE(options.seeds.has_value());
    }
}

TEST(ReadSignetOptions, SeedsKeepTheirOrder)
{
    // b is given before a, so a sorted result would differ. The port remains part of the text.
    const NetworkArgs a({"-signetseednode=b.example.com", "-signetseednode=a.example.com:1234"});
    CChainParams::SigNetOptions options;
    ReadSignetOptions(a.args(), options);
    EXPECT_EQ(options.seeds, (std::vector<std::string>{"b.example.com", "a.example.com:1234"}));
}

TEST(ReadRegTestArgs, TestActivationHeightTable)
{
    const std::string suffix = " for -testactivationheight=name@height.";
    struct Case {
        std::vector<std::string> values;
        std::optional<std::string> error;
        Consensus::BuriedDeployment dep{Consensus::BURIED_SEGWIT};
        int32_t height{0};
    };
    // A value is split at its first @, so segwit@1@2 has the height text 1@2, which is no number.
    // Heights run from 0 to 2147483646; the int32_t maximum itself is refused. The names are the
    // option names in exact case, so cltv is known and bip65 is not.
    const Case cases[] = {
        {{"segwit@0"}, std::nullopt, Consensus::BURIED_SEGWIT, 0},
        {{"cltv@5"}, std::nullopt, Consensus::BURIED_BIP65, 5},
        {{"dersig@+6"}, std::nullopt, Consensus::BURIED_BIP66, 6},
        {{"bip34@2147483646"}, std::nullopt, Consensus::BURIED_BIP34, 2147483646},
        {{"csv@5", "csv@7"}, std::nullopt, Consensus::BURIED_CSV, 7},
        {{"segwit@-1"}, "Invalid height value (segwit@-1)" + suffix},
        {{"segwit@2147483647"}, "Invalid height value (segwit@2147483647)" + suffix},
        {{"segwit@"}, "Invalid height value (segwit@)" + suffix},
        {{"segwit@1@2"}, "Invalid height value (segwit@1@2)" + suffix},
        {{"segwit10"}, "Invalid format (segwit10)" + suffix},
        // Listed in the help text, but not a buried deployment.
        {{"blake2b@10"}, "Invalid name (blake2b@10)" + suffix},
        {{"bip65@10"}, "Invalid name (bip65@10)" + suffix},
        {{"SegWit@10"}, "Invalid name (SegWit@10)" + suffix},
        // The height is judged before the name.
        {{"nope@x"}, "Invalid height value (nope@x)" + suffix},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values.front());
        std::vector<std::string> argv;
        for (const std::string& v : c.values) argv.push_back("-testactivationheight=" + v);
        const NetworkArgs a(argv);
        ASSERT_TRUE(a.parsed()) << a.error();
        CChainParams::RegTestOptions options;
        EXPECT_EQ(ArgsErrorOf([&] { ReadRegTestArgs(a.args(), options); }), c.error);
        if (c.error) continue;
        // csv@5 followed by csv@7 must also leave a single entry, holding the later height.
        ASSERT_EQ(options.buriedHeights.size(), 1u);
        EXPECT_EQ(options.buriedHeights.at(c.dep), c.height);
    }
}

TEST(ReadRegTestArgs, VersionBitsParametersTable)
{
    const std::string malformed =
        "Version bits parameters malformed, expecting "
        "deployment:start:end[:min_activation_height[:max_activation_height[:active_duration[:threshold]]]]";
    struct Case {
        std::string value;
        std::optional<std::string> error;
        CChainParams::VbOverride expected{};
    };
    // Three to seven fields are accepted. Omitted ones default to a minimum height of 0, a maximum
    // height and duration of 2147483647 and a threshold of 0. A maximum height of 2147483647
    // counts as unset, so it does not conflict with timeout 1. A height of 500 does conflict,
    // unless the timeout is the int64_t maximum, as in the first row. The threshold may be
    // negative, as -3 shows; the heights and the duration may not.
    const Case cases[] = {
        {"taproot:0:9223372036854775807:0:500", std::nullopt, {0, INT64_MAX, 0, 500, 2147483647, 0}},
        {"testdummy:-1:+5", std::nullopt, {-1, 5, 0, 2147483647, 2147483647, 0}},
        {"taproot:1:2:3:2147483647:240:-3", std::nullopt, {1, 2, 3, 2147483647, 240, -3}},
        {"taproot:0:100:0:500",
         "Cannot specify both timeout (100) and max_activation_height (500) for deployment taproot. Use timeout for "
         "BIP9 or max_activation_height for mandatory activation deadline, not both."},
        {"taproot:0", malformed},
        {"a:1:2:3:4:5:6:7", malformed},
        {"taproot::1", "Invalid nStartTime ()"},
        {"taproot:1:x", "Invalid nTimeout (x)"},
        {"taproot:1:9223372036854775808", "Invalid nTimeout (9223372036854775808)"},
        {"taproot:0:1:-5", "Invalid min_activation_height (-5)"},
        {"taproot:0:1:2147483648", "Invalid min_activation_height (2147483648)"},
        {"taproot:0:9223372036854775807:0:-1", "Invalid max_activation_height (-1)"},
        {"taproot:0:1:0:2147483647:-16", "Invalid active_duration (-16)"},
        {"taproot:0:1:0:2147483647:240:x", "Invalid threshold (x)"},
        // The deployment's name is judged only after every number.
        {"unknown:0:1", "Invalid deployment (unknown)"},
        {"Taproot:0:1", "Invalid deployment (Taproot)"},
        {"unknown:x:1", "Invalid nStartTime (x)"},
        {"unknown:0:1:0:500", "Cannot specify both timeout (1) and max_activation_height (500) for deployment unknown. "
                              "Use timeout for BIP9 or max_activation_height for mandatory activation deadline, not both."},
    };
    // The row unknown:0:1:0:500 shows that the clash of timeout and height is reported ahead of
    // the unknown name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const NetworkArgs a({"-vbparams=" + c.value});
        ASSERT_TRUE(a.parsed()) << a.error();
        CChainParams::RegTestOptions options;
        EXPECT_EQ(ArgsErrorOf([&] { ReadRegTestArgs(a.args(), options); }), c.error);
        if (c.error) continue;
        ASSERT_EQ(options.vbParameters.size(), 1u);
        // The size check above makes begin() valid to dereference. The map key is not compared, so
        // this table covers the stored values and not which deployment they belong to.
        const CChainParams::VbOverride& vb = options.vbParameters.begin()->second;
        EXPECT_EQ(vb.nStartTime, c.expected.nStartTime);
        EXPECT_EQ(vb.nTimeout, c.expected.nTimeout);
        EXPECT_EQ(vb.min_activation_height, c.expected.min_activation_height);
        EXPECT_EQ(vb.max_activation_height, c.expected.max_activation_height);
        EXPECT_EQ(vb.active_duration, c.expected.active_duration);
        EXPECT_EQ(vb.threshold, c.expected.threshold);
    }
}

TEST(ReadRegTestArgs, SwitchesAndTheirDefaults)
{
    CChainParams::RegTestOptions defaults;
    // The NetworkArgs temporary lives until the statement ends, so the reference from args() stays
    // valid during the call.
    ReadRegTestArgs(NetworkArgs({}).args(), defaults);
    EXPECT_FALSE(defaults.fastPrune);
    EXPECT_FALSE(defaults.enforceBip94);
    // Skipping retargeting is the default, so this option has to be set to 0 to have an effect,
    // while the other two switches start off.
    EXPECT_TRUE(defaults.noRetargeting);

    CChainParams::RegTestOptions set;
    ReadRegTestArgs(NetworkArgs({"-fastprune", "-con_noretarg=0", "-test=bip94"}).args(), set);
    EXPECT_TRUE(set.fastPrune);
    EXPECT_TRUE(set.enforceBip94);
    EXPECT_FALSE(set.noRetargeting);
}

TEST(CreateChainParams, ReadsTheNetworkOptions)
{
    // One store holds regtest and signet options together; regtest and signet pick up their own,
    // and creating main from it raises no error. The duration of 240 is two periods of 120 blocks,
    // so it passes the multiple check that 100 fails below.
    const NetworkArgs a({"-vbparams=taproot:0:9223372036854775807:0:480:240", "-testactivationheight=segwit@0",
                         "-signetchallenge=51", "-signetblocktime=30"});
    const auto regtest = CreateChainParams(a.args(), ChainType::REGTEST);
    const auto& taproot = regtest->GetConsensus().vVersionBitsDeployments[Consensus::TAPROOT];
    EXPECT_EQ(taproot.max_activation_height, 480);
    EXPECT_EQ(taproot.active_duration, 240);
    EXPECT_EQ(regtest->GetConsensus().nSegwitActivationHeight, 0);

    const auto signet = CreateChainParams(a.args(), ChainType::SIGNET);
    EXPECT_EQ(signet->GetConsensus().nTargetBlockSpacing, 30);
    EXPECT_EQ(CreateChainParams(a.args(), ChainType::MAIN)->GetChainType(), ChainType::MAIN);

    // A duration that is not whole periods surfaces from the constructor with its own text.
    const NetworkArgs bad({"-vbparams=testdummy:0:1:0:2147483647:100"});
    EXPECT_EQ(ArgsErrorOf([&] { CreateChainParams(bad.args(), ChainType::REGTEST); }),
              "active_duration (100) must be a multiple of nMinerConfirmationWindow (120)");
}

TEST(SigningRules, UnifiedOnEveryChainWhateverTheOptions)
{
    const NetworkArgs plain({});
    const NetworkArgs options({"-vbparams=taproot:0:9223372036854775807:0:480:240", "-testactivationheight=segwit@0",
                               "-signetchallenge=51", "-signetblocktime=30"});
    // Two stores by five chains make ten combinations with one answer. The second store changes
    // regtest and signet parameters, which must not affect the signing rules.
    for (const NetworkArgs* a : {&plain, &options}) {
        for (const ChainType chain :
             {ChainType::MAIN, ChainType::TESTNET, ChainType::SIGNET, ChainType::REGTEST, ChainType::TESTNET4}) {
            SCOPED_TRACE(static_cast<int>(chain));
            EXPECT_EQ(SigningRulesForChain(a->args(), *CreateChainParams(a->args(), chain)), SighashRules::UNIFIED_ON);
        }
    }
}

TEST(DeploymentNames, BuriedNamesBothWays)
{
    // name is what DeploymentName returns and option is what BuriedDeploymentFromName accepts.
    // They differ in two rows, bip65 against cltv and bip66 against dersig, so a returned name
    // cannot in general be fed back into the lookup.
    struct Case {
        Consensus::BuriedDeployment dep;
        const char* name;
        const char* option;
    };
    const Case cases[] = {
        {Consensus::BURIED_BIP34, "bip34", "bip34"}, {Consensus::BURIED_BIP65, "bip65", "cltv"},
        {Consensus::BURIED_BIP66, "bip66", "dersig"}, {Consensus::BURIED_CSV, "csv", "csv"},
        {Consensus::BURIED_SEGWIT, "segwit", "segwit"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DeploymentName(c.dep), c.name);
        EXPECT_EQ(BuriedDeploymentFromName(c.option), c.dep);
    }
    // The lookup is exact: other letter case, a trailing space and the empty name miss. taproot
    // misses too, because it is a version bits deployment, just as segwit is unknown to the
    // version bits lookup below.
    for (const char* name : {"", "bip65", "bip66", "CSV", "segwit ", "taproot"}) {
        EXPECT_EQ(BuriedDeploymentFromName(name), std::nullopt) << name;
    }
    EXPECT_EQ(VersionBitsDeploymentFromName("testdummy"), Consensus::TESTDUMMY);
    EXPECT_EQ(VersionBitsDeploymentFromName("taproot"), Consensus::TAPROOT);
    EXPECT_EQ(VersionBitsDeploymentFromName("segwit"), std::nullopt);

    // Must be in place before the bad call, since it makes the failed check throw an exception
    // that the test can catch.
    AssertionsThrowForTesting throw_instead;
    try {
        // The cast makes a value that is no valid deployment. Returning from the call is itself a
        // failure, and searching the message makes sure that the ValidDeployment condition fired
        // and not some other check.
        DeploymentName(static_cast<Consensus::BuriedDeployment>(-32763));
        ADD_FAILURE() << "no assertion";
    } catch (const NonFatalCheckError& e) {
        EXPECT_NE(std::string{e.what()}.find("ValidDeployment(dep)"), std::string::npos) << e.what();
    }
}

} // namespace
