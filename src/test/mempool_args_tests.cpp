#include <node/mempool_args.h>

#include <common/args.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

const char* const POOL_OPTIONS[] = {
    "-checkmempool", "-maxmempool", "-mempoolexpiry", "-minrelaycoinblocks", "-minrelaymaturity",
    "-incrementalrelayfee", "-minrelaytxfee", "-dustrelayfee", "-dustdynamic", "-maxtxlegacysigops",
    "-permitbareanchor", "-permitbarepubkey", "-permitbaremultisig", "-rejectparasites", "-rejecttokens",
    "-subdustfeepenalty", "-datacarrier", "-datacarriersize", "-datacarrierfullcount",
    "-acceptnonstddatacarrier", "-permitbaredatacarrier", "-acceptnonstdtxn", "-acceptunknownwitness",
    "-mempoolreplacement", "-mempoolfullrbf", "-mempooltruc", "-permitephemeral", "-persistmempoolv1",
    "-limitancestorcount", "-limitancestorsize", "-limitdescendantcount", "-limitdescendantsize",
};

struct Applied {
    util::Result<void> result;
    kernel::MemPoolOptions opts;
};

Applied Apply(const std::vector<std::string>& argv)
{
    ArgsManager args;
    for (const char* name : POOL_OPTIONS) args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::DEBUGGING_TESTING);
    std::vector<const char*> raw{"halmiret"};
    for (const std::string& arg : argv) raw.push_back(arg.c_str());
    std::string error;
    EXPECT_TRUE(args.ParseCommandLine(static_cast<int>(raw.size()), raw.data(), error)) << error;
    static const std::unique_ptr<const CChainParams> params = MakeMainParams();
    Applied applied{{}, {}};
    applied.result = ApplyArgsManOptions(args, *params, applied.opts);
    return applied;
}

TEST(MempoolArgsTest, DefaultsAndScaling)
{
    const Applied none = Apply({});
    ASSERT_TRUE(none.result);
    const kernel::MemPoolOptions defaults;
    EXPECT_EQ(none.opts.max_size_bytes, 300'000'000);
    EXPECT_EQ(none.opts.expiry, 1'209'600);
    EXPECT_EQ(none.opts.max_datacarrier_bytes, defaults.max_datacarrier_bytes);
    EXPECT_EQ(none.opts.rbf_policy, RBFPolicy::ALWAYS);
    EXPECT_EQ(none.opts.truc_policy, TRUCPolicy::ACCEPT);
    EXPECT_EQ(none.opts.limits.ancestor_size_vbytes, 598'000);
    EXPECT_TRUE(none.opts.require_standard);

    const Applied scaled = Apply({"-maxmempool=5", "-mempoolexpiry=1", "-limitancestorsize=1", "-limitdescendantsize=2",
                                  "-acceptnonstdtxn", "-checkmempool=4294967297"});
    ASSERT_TRUE(scaled.result);
    EXPECT_EQ(scaled.opts.max_size_bytes, 5'000'000);
    EXPECT_EQ(scaled.opts.expiry, 3'600);
    EXPECT_EQ(scaled.opts.limits.ancestor_size_vbytes, 1'000);
    EXPECT_EQ(scaled.opts.limits.descendant_size_vbytes, 2'000);
    EXPECT_FALSE(scaled.opts.require_standard);
    EXPECT_EQ(scaled.opts.check_ratio, 1) << "low 32 bits";
}

TEST(MempoolArgsTest, OutOfRangeScalingFails)
{
    // Values whose scaled form does not fit 64 bits are refused, naming the option.
    const struct {
        std::string arg;
        std::string message;
    } cases[] = {
        {"-maxmempool=9223372036854775807", "-maxmempool=9223372036854775807 is out of range"},
        {"-mempoolexpiry=-9223372036854775807", "-mempoolexpiry=-9223372036854775807 is out of range"},
        {"-limitancestorsize=9223372036854776", "-limitancestorsize=9223372036854776 is out of range"},
        {"-limitdescendantsize=9223372036854776", "-limitdescendantsize=9223372036854776 is out of range"},
    };
    for (const auto& c : cases) {
        const Applied applied = Apply({c.arg});
        ASSERT_FALSE(applied.result) << c.arg;
        EXPECT_EQ(applied.result.GetError().original, c.message);
    }
    EXPECT_TRUE(Apply({"-limitancestorsize=9223372036854775"}).result);
}

TEST(MempoolArgsTest, FeeRates)
{
    const Applied raised = Apply({"-incrementalrelayfee=0.00002"});
    ASSERT_TRUE(raised.result);
    EXPECT_EQ(raised.opts.incremental_relay_feerate, CFeeRate{2'000});
    EXPECT_EQ(raised.opts.min_relay_feerate, CFeeRate{2'000});

    const Applied both = Apply({"-incrementalrelayfee=0.00002", "-minrelaytxfee=0.00001"});
    ASSERT_TRUE(both.result);
    EXPECT_EQ(both.opts.min_relay_feerate, CFeeRate{1'000});

    const Applied bad = Apply({"-dustrelayfee=abc", "-limitancestorcount=3"});
    ASSERT_FALSE(bad.result);
    EXPECT_EQ(bad.result.GetError().original, "Invalid amount for -dustrelayfee=<amount>: 'abc'");
    EXPECT_EQ(bad.opts.limits.ancestor_count, 25) << "options after the failing one are not read";
}

TEST(MempoolArgsTest, DustDynamicValues)
{
    const struct {
        std::string text;
        uint32_t max_target;
        std::optional<std::pair<int32_t, int32_t>> parsed;
        std::string error;
    } cases[] = {
        {"off", 1008, std::pair{0, 3000}, ""},
        {"0", 1008, std::pair{0, 3000}, ""},
        {"2*target:6", 1008, std::pair{-6, 2000}, ""},
        {"0.5*mempool:300", 1008, std::pair{300, 500}, ""},
        {"target:1008", 1008, std::pair{-1008, 3000}, ""},
        {"target:70000", 0, std::nullopt, "failed to parse target block count"},
        {"target:+6", 0, std::nullopt, "failed to parse target block count"},
        {"target:1", 1008, std::nullopt, "target must be at least 2 blocks"},
        {"target:2000", 1008, std::nullopt, "target can only be at most 1008 blocks"},
        {"target:2000", 0, std::pair{-2000, 3000}, ""},
        {"mempool:0", 1008, std::nullopt, "mempool position must be at least 1 kB"},
        {"mempool:-5", 1008, std::nullopt, "mempool position must be at least 1 kB"},
        {"mempool:4294967295", 1008, std::nullopt, "failed to parse mempool position"},
        {"mempool:2147483647", 1008, std::pair{2147483647, 3000}, ""},
        {"mempool:7x", 1008, std::nullopt, "failed to parse mempool position"},
        {"0*target:6", 1008, std::nullopt, "failed to parse multiplier"},
        {"x*target:6", 1008, std::nullopt, "failed to parse multiplier"},
        {"targ", 1008, std::nullopt, "\"targ\""},
        {"mempool", 1008, std::nullopt, "\"mempool\""},
        {"2*blocks:66", 1008, std::nullopt, "\"blocks:66\""},
    };
    for (const auto& c : cases) {
        const auto result = ParseMempoolOptionValue(c.text, c.max_target);
        if (c.parsed) {
            ASSERT_TRUE(result) << c.text << ": " << result.GetError().original;
            EXPECT_EQ(result.value(), *c.parsed) << c.text;
        } else {
            ASSERT_FALSE(result) << c.text;
            EXPECT_EQ(result.GetError().original, c.error) << c.text;
        }
    }
    const Applied failed = Apply({"-dustdynamic=target:1"});
    ASSERT_FALSE(failed.result);
    EXPECT_EQ(failed.result.GetError().original, "Invalid mode for dustdynamic: target must be at least 2 blocks");
    const Applied ok = Apply({"-dustdynamic=3*target:6"});
    ASSERT_TRUE(ok.result);
    EXPECT_EQ(ok.opts.dust_relay_target, -6);
    EXPECT_EQ(ok.opts.dust_relay_multiplier, 3000);
}

TEST(MempoolArgsTest, DataCarrier)
{
    EXPECT_EQ(Apply({"-datacarriersize=80"}).opts.max_datacarrier_bytes, 38u);
    EXPECT_EQ(Apply({"-datacarriersize=20"}).opts.max_datacarrier_bytes, 20u);
    EXPECT_EQ(Apply({"-datacarriersize=-1"}).opts.max_datacarrier_bytes, 38u);
    EXPECT_EQ(Apply({"-datacarrier=0", "-datacarriersize=20"}).opts.max_datacarrier_bytes, std::nullopt);
}

TEST(MempoolArgsTest, ReplacementWords)
{
    const struct {
        std::vector<std::string> argv;
        RBFPolicy policy;
    } cases[] = {
        {{}, RBFPolicy::ALWAYS},
        {{"-mempoolreplacement=fee,optin"}, RBFPolicy::OPT_IN},
        {{"-mempoolreplacement=fee+-optin"}, RBFPolicy::ALWAYS},
        {{"-mempoolreplacement=0"}, RBFPolicy::NEVER},
        {{"-mempoolreplacement=-optin"}, RBFPolicy::NEVER},
        {{"-mempoolreplacement"}, RBFPolicy::ALWAYS},
        {{"-mempoolreplacement", "-mempoolfullrbf=0"}, RBFPolicy::OPT_IN},
        {{"-mempoolreplacement=0", "-mempoolfullrbf=1"}, RBFPolicy::NEVER},
        {{"-mempoolreplacement=fee", "-mempoolfullrbf=1"}, RBFPolicy::ALWAYS},
        {{"-mempoolfullrbf=0"}, RBFPolicy::OPT_IN},
        {{"-mempoolfullrbf=1"}, RBFPolicy::ALWAYS},
    };
    for (const auto& c : cases) {
        const Applied applied = Apply(c.argv);
        ASSERT_TRUE(applied.result);
        EXPECT_EQ(applied.opts.rbf_policy, c.policy) << (c.argv.empty() ? "" : c.argv[0]);
    }
}

TEST(MempoolArgsTest, TrucWords)
{
    const struct {
        std::string arg;
        TRUCPolicy policy;
    } cases[] = {
        {"-mempooltruc", TRUCPolicy::ENFORCE},
        {"-nomempooltruc", TRUCPolicy::REJECT},
        {"-mempooltruc=accept,enforce", TRUCPolicy::ENFORCE},
        {"-mempooltruc=enforce,-enforce", TRUCPolicy::ACCEPT},
        {"-mempooltruc=optin+reject", TRUCPolicy::REJECT},
        {"-mempooltruc=accept", TRUCPolicy::ACCEPT},
        {"-mempooltruc=whatever", TRUCPolicy::ACCEPT},
    };
    for (const auto& c : cases) {
        const Applied applied = Apply({c.arg});
        ASSERT_TRUE(applied.result);
        EXPECT_EQ(applied.opts.truc_policy, c.policy) << c.arg;
    }
}

TEST(MempoolArgsTest, EphemeralWords)
{
    const struct {
        std::string arg;
        bool anchor, send, dust;
    } cases[] = {
        {"-permitephemeral=anchor,-send,-dust", true, false, false},
        {"-permitephemeral=dust", true, true, true},
        {"-permitephemeral=dust+anchor", true, false, true},
        {"-permitephemeral=send", true, true, true},
        {"-permitephemeral=send,-dust", true, true, false},
        {"-permitephemeral=-anchor", false, false, false},
        {"-permitephemeral", true, true, true},
        {"-nopermitephemeral", false, false, false},
        {"-permitephemeral=-reject", true, true, true},
    };
    for (const auto& c : cases) {
        const Applied applied = Apply({c.arg});
        ASSERT_TRUE(applied.result);
        EXPECT_EQ(applied.opts.permit_ephemeral_anchor, c.anchor) << c.arg;
        EXPECT_EQ(applied.opts.permit_ephemeral_send, c.send) << c.arg;
        EXPECT_EQ(applied.opts.permit_ephemeral_dust, c.dust) << c.arg;
    }
}

TEST(MempoolArgsTest, SplitOnAnyOf)
{
    EXPECT_EQ(SplitOnAnyOf("", ",+"), std::vector<std::string>{""});
    EXPECT_EQ(SplitOnAnyOf("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(SplitOnAnyOf("a+b,", ",+"), (std::vector<std::string>{"a", "b", ""}));
}

} // namespace
