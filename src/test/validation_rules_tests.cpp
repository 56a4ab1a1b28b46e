/*
 * Checks consensus helpers from validation against small regtest chains and fixed tables: script
 * flags by height, the subsidy schedule, coinbase exception blocks, locator forks, header work,
 * cache sizing and chainstate manager options. Tests that need blocks grow a ChainBuilder chain
 * first and then query its index entries; the subsidy and exception tests use parameters or
 * hand-made entries instead. Expected flag values are written as literal bit masks, so a change in
 * the flags shows up as a mismatch here.
 */
#include <validation.h>

#include <kernel/chainparams.h>
#include <kernel/pow.h>
#include <test/util/chain_builder.h>

#include <gtest/gtest.h>

#include <limits>

using test_chain::ChainBuilder;
using test_chain::TestChainman;

namespace {

constexpr uint32_t BASE = 0x801;
constexpr uint32_t BURIED = 0x4 | 0x10 | 0x200 | 0x400;
constexpr uint32_t NON_GENESIS = 0x6c1000;
// Also a bit of NON_GENESIS (0x6c1000 & 0x400000 is nonzero), which is why only the genesis
// expectation adds it by name.
constexpr uint32_t MLDSA = 0x400000;
// Shares no bit with the other masks, so its presence or absence changes the compared value.
constexpr uint32_t TAPROOT = 0x20000;

// Regtest options with taproot active from the start and without a timeout, so the duration alone
// decides at which heights its flag is set.
CChainParams::RegTestOptions TaprootFor(int32_t active_duration)
{
    CChainParams::RegTestOptions options;
    CChainParams::VbOverride taproot;
    taproot.nStartTime = Consensus::VersionBitsDeployment::ALWAYS_ACTIVE_START;
    taproot.nTimeout = Consensus::VersionBitsDeployment::NO_TIMEOUT;
    taproot.active_duration = active_duration;
    options.vbParameters[Consensus::TAPROOT] = taproot;
    return options;
}

TEST(ValidationRulesTest, ScriptFlagsByHeightAndTaprootDuration)
{
    ChainBuilder chain{TaprootFor(240)};
    // One block past the boundary, so heights 239 and 240 both exist as ancestors of the tip.
    chain.ExtendEmpty(241);
    ChainstateManager& chainman = chain.Chainman();
    // Genesis: only the base flags and the ML-DSA rules; regtest's buried heights are 1.
    EXPECT_EQ(GetBlockScriptFlags(*chain.Genesis(), chainman), BASE | MLDSA | TAPROOT);
    const CBlockIndex* tip = chain.Tip();
    EXPECT_EQ(GetBlockScriptFlags(*tip->GetAncestor(1), chainman), BASE | BURIED | NON_GENESIS | TAPROOT);
    // The last height with taproot: a duration of 240 covers heights 0 to 239.
    EXPECT_EQ(GetBlockScriptFlags(*tip->GetAncestor(239), chainman), BASE | BURIED | NON_GENESIS | TAPROOT);
    // Taproot validation ends once its active duration has passed.
    EXPECT_EQ(GetBlockScriptFlags(*tip->GetAncestor(240), chainman), BASE | BURIED | NON_GENESIS);

    ChainBuilder forever{TaprootFor(Consensus::VersionBitsDeployment::NO_LIMIT)};
    forever.ExtendEmpty(3);
    EXPECT_EQ(GetBlockScriptFlags(*forever.Tip(), forever.Chainman()), BASE | BURIED | NON_GENESIS | TAPROOT);

    // Without an override, regtest's own taproot setting applies, and the flag is absent at height
    // 1.
    ChainBuilder never{};
    never.Extend();
    EXPECT_EQ(GetBlockScriptFlags(*never.Tip(), never.Chainman()), BASE | BURIED | NON_GENESIS);
}

TEST(ValidationRulesTest, SubsidyHalvings)
{
    const auto main = MakeMainParams();
    const Consensus::Params& params = main->GetConsensus();
    // The heights below are multiples of 210'000, so with another interval the table would mean
    // nothing.
    ASSERT_EQ(params.nHalvingInterval, 210'000);
    const struct {
        int height;
        CAmount subsidy;
    } cases[] = {
        {0, 5'000'000'000},
        {209'999, 5'000'000'000},
        {210'000, 2'500'000'000},
        {210'000 * 33, 0}, // 5e9 >> 33
        {210'000 * 63, 0},
        {210'000 * 64, 0},
        {std::numeric_limits<int>::max(), 0},
    };
    // Rows at 63 and 64 halvings matter because shifting a 64-bit value by 64 is undefined in C++;
    // the largest int is more than 10'000 halvings.
    for (const auto& c : cases) EXPECT_EQ(BlockSubsidyAtHeight(c.height, params), c.subsidy) << c.height;
    // The last height band with a reward: 5'000'000'000 / 2^32 is about 1.16, which truncates to
    // 1, and one more halving gives 0.
    EXPECT_EQ(BlockSubsidyAtHeight(210'000 * 32, params), 1);
}

TEST(ValidationRulesTest, HistoricExceptionBlocksNeedHeightAndHash)
{
    const struct {
        int height;
        const char* hash;
        bool duplicate;
        bool unspendable;
    } cases[] = {
        {91842, "00000000000a4d0a398161ffc163c503763b1f4360639393e0e4c8e300e0caec", true, false},
        {91880, "00000000000743f190a18c5577a3c2d2a1f610ae9601ac046a38084ccb7cd721", true, false},
        {91722, "00000000000271a2dc26e7667f8419f2e15416dc6955e5a6c6cdf3f2574dd08e", false, true},
        {91812, "00000000000af0aed4792b1acee3d966af36cf5def14935db8de83d6f9306f2f", false, true},
        // The right hash at another height, and another hash at the right height.
        {91843, "00000000000a4d0a398161ffc163c503763b1f4360639393e0e4c8e300e0caec", false, false},
        {91722, "00000000000af0aed4792b1acee3d966af36cf5def14935db8de83d6f9306f2f", false, false},
    };
    for (const auto& c : cases) {
        const uint256 hash = *uint256::FromHex(c.hash);
        CBlockIndex entry;
        // The entry stores a pointer to the hash, so `hash` must be a named local that outlives
        // the checks.
        entry.phashBlock = &hash;
        entry.nHeight = c.height;
        EXPECT_EQ(IsDuplicateCoinbaseExceptionBlock(entry), c.duplicate) << c.height;
        EXPECT_EQ(IsUnspendableCoinbaseExceptionBlock(entry), c.unspendable) << c.height;
    }
}

TEST(ValidationRulesTest, ForkInLocator)
{
    ChainBuilder chain;
    chain.ExtendEmpty(10);
    const CBlockIndex* tip = chain.Tip();
    // A side branch off height 4.
    CBlockIndex* best = nullptr;
    const CBlock side = chain.MakeBlock(tip->GetAncestor(4), {}, {.time_step = 7});
    // The side header enters the block index at height 5 but never becomes part of the active
    // chain.
    CBlockIndex* side_entry = WITH_LOCK(::cs_main, return chain.Blockman().InsertHeader(side, best));

    CChain active;
    // The active chain stops at 6 while the index knows headers up to 10, which gives the locator
    // known blocks ahead of the tip.
    active.SetTipIndex(const_cast<CBlockIndex*>(tip->GetAncestor(6)));
    const node::BlockManager& blockman = chain.Blockman();
    // 2 + 62 hex digits make a full 256-bit hash that is not in the index.
    const uint256 unknown = *uint256::FromHex("11" + std::string(62, '0'));

    auto fork = [&](std::vector<uint256> hashes) {
        LOCK(::cs_main);
        return FindForkInLocator(active, blockman, CBlockLocator{std::move(hashes)});
    };
    EXPECT_EQ(fork({unknown}), chain.Genesis());
    EXPECT_EQ(fork({}), chain.Genesis());
    // The unknown hash is skipped rather than ending the search, so the second entry decides.
    EXPECT_EQ(fork({unknown, tip->GetAncestor(3)->GetBlockHash()}), tip->GetAncestor(3));
    // An entry ahead of the active tip on its own branch answers the tip.
    EXPECT_EQ(fork({tip->GetBlockHash()}), active.Tip());
    // A side entry is neither on the chain nor ahead of it: the next hash decides.
    EXPECT_EQ(fork({side_entry->GetBlockHash(), tip->GetAncestor(2)->GetBlockHash()}), tip->GetAncestor(2));

    // With no genesis to fall back on, the answer is null.
    CChain empty;
    EXPECT_EQ(WITH_LOCK(::cs_main, return FindForkInLocator(empty, blockman, CBlockLocator{{unknown}})), nullptr);
}

TEST(ValidationRulesTest, HeadersWorkAndProofOfWork)
{
    ChainBuilder chain;
    chain.ExtendEmpty(5);
    std::vector<CBlockHeader> headers;
    arith_uint256 expected;
    for (int h = 1; h <= 5; ++h) {
        headers.push_back(chain.Tip()->GetAncestor(h)->GetBlockHeader());
        expected += GetHeaderWork(headers.back(), chain.Consensus());
    }
    EXPECT_EQ(SumHeadersWork(headers, chain.Consensus()), expected);
    // Guards against the equality above holding merely because both sums are zero.
    EXPECT_GT(expected, arith_uint256{0});
    EXPECT_TRUE(AllHeadersPassProofOfWork(headers, chain.Consensus()));
    // An empty list passes, having no header that could fail, and adds up to zero work.
    EXPECT_TRUE(AllHeadersPassProofOfWork({}, chain.Consensus()));
    EXPECT_EQ(SumHeadersWork({}, chain.Consensus()), arith_uint256{0});

    // A header claiming a far harder target than its hash meets.
    headers[2].nBits = 0x1b00ffff;
    // One bad header among five, in the middle of the list, is enough to fail them all.
    EXPECT_FALSE(AllHeadersPassProofOfWork(headers, chain.Consensus()));
}

TEST(ValidationRulesTest, ScriptExecutionCacheSizing)
{
    ValidationCache cache{32 << 20, 1 << 20};
    // 32 << 20 is 33'554'432 bytes, which at 32 bytes an entry gives 1'048'576 entries.
    EXPECT_EQ(cache.ScriptExecutionCacheCapacity(), 1'048'576u);
    ValidationCache tiny{0, 0};
    // A budget of zero still leaves room for two entries.
    EXPECT_EQ(tiny.ScriptExecutionCacheCapacity(), 2u);
}

TEST(ValidationRulesTest, ChainmanClampsWorkersAndFillsOptions)
{
    const auto regtest = MakeRegTestParams({});
    for (const auto& [asked, threads] : {std::pair{-3, false}, std::pair{0, false}, std::pair{99, true}}) {
        TestChainman chainman{*regtest, asked};
        // -3 becomes 0, 0 stays 0 and 99 becomes 15; the check queue has threads just in the last
        // case.
        EXPECT_EQ(chainman->GetOptions().script_check_workers, std::clamp(asked, 0, 15));
        EXPECT_EQ(chainman->GetCheckQueue().HasThreads(), threads);
        // The switch is on even when there are no workers to use it.
        EXPECT_TRUE(chainman->m_script_threads_enabled.load());
        // The test passed nothing but a worker count, so this and the values below come from the
        // chain parameters.
        EXPECT_EQ(chainman->AssumedValidBlock(), regtest->GetConsensus().hashAssumedValidBlock);
        EXPECT_EQ(chainman->MinimumChainWork(), arith_uint256{0});
        EXPECT_EQ(chainman->GetOptions().check_block_index, regtest->DefaultConsistencyChecks() ? 1 : 0);
    }
}

} // namespace
