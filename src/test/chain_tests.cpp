/*
 * Checks the block index entry and the chain built from such entries: ancestor lookup through skip
 * pointers, common ancestors and fork points, tip changes, locators, search by time and conversion
 * of work to time. The ancestor tests compare results with naive walks over pprev, on a shared
 * random tree, on chains linked by hand and on a tree that grows and shrinks. Entries refer to one
 * another by raw pointers, so the hand-built ones sit in containers that do not move them, with
 * pprev and nHeight set before linking. Later tests cover header rebuilding, validity bits,
 * printed text and failed internal checks.
 */
#include <kernel/blockfileinfo.h>
#include <kernel/chain.h>

#include <consensus/params.h>
#include <consensus/work/work_kind.h>
#include <test/util/blockindex.h>
#include <util/check.h>
#include <util/streams.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <list>
#include <random>
#include <vector>

using test_blockindex::TestBlockIndex;

namespace {

// Reference answer built from pprev links alone, without skip pointers. b must not be null; a
// height outside 0 to b->nHeight gives nullptr, as the tests also expect from GetAncestor.
const CBlockIndex* NaiveAncestor(const CBlockIndex* b, int height)
{
    if (height < 0 || height > b->nHeight) return nullptr;
    while (b->nHeight > height) b = b->pprev;
    return b;
}

// Collects the whole path from a to its root, then returns the first entry on the way down from b
// that lies on it, which is the highest shared one. A null argument, or two entries without a
// common root, gives nullptr.
const CBlockIndex* NaiveLastCommonAncestor(const CBlockIndex* a, const CBlockIndex* b)
{
    std::vector<const CBlockIndex*> path;
    for (const CBlockIndex* p = a; p; p = p->pprev) path.push_back(p);
    for (const CBlockIndex* q = b; q; q = q->pprev) {
        if (std::find(path.begin(), path.end(), q) != path.end()) return q;
    }
    return nullptr;
}

//! A random tree: each new entry extends the newest one mostly, a random older one sometimes, so
//! the tree has long branches and many forks.
class RandomTree : public ::testing::Test
{
protected:
    static constexpr int ENTRIES = 10'000;

    // Built once for the suite and shared by its tests, which must therefore leave the entries
    // unchanged. The fixed seed gives the same tree in each run.
    static void SetUpTestSuite()
    {
        s_params = new Consensus::Params(test_blockindex::RegtestLikeConsensus());
        s_index = new TestBlockIndex(*s_params);
        std::mt19937_64 rng{42};
        s_entries = new std::vector<CBlockIndex*>;
        s_entries->push_back(s_index->Extend(nullptr, 1'000'000));
        for (int i = 1; i < ENTRIES; ++i) {
            // One draw in eight picks a random existing entry as parent, possibly the newest
            // itself; otherwise the newest one is extended.
            CBlockIndex* parent = rng() % 8 == 0 ? (*s_entries)[rng() % s_entries->size()] : s_entries->back();
            s_entries->push_back(s_index->Extend(parent, 1'000'000 + i, 0, i));
        }
    }
    static void TearDownTestSuite()
    {
        delete s_entries;
        delete s_index;
        delete s_params;
    }

    static Consensus::Params* s_params;
    static TestBlockIndex* s_index;
    static std::vector<CBlockIndex*>* s_entries;
};
Consensus::Params* RandomTree::s_params = nullptr;
TestBlockIndex* RandomTree::s_index = nullptr;
std::vector<CBlockIndex*>* RandomTree::s_entries = nullptr;

uint256 SomeHash()
{
    uint256 h;
    h.data()[0] = 1;
    return h;
}

} // namespace

TEST(ChainTest, SkipHeightTable)
{
    // Heights 2, 4 and 6 lose their lowest set bit, so 6 (binary 110) skips to 4 (binary 100),
    // while 3, 5 and 7 skip to 1. Height 0 maps to itself, which is why the loop below starts at
    // 1.
    const int expected[] = {0, 0, 0, 1, 0, 1, 4, 1};
    for (int h = 0; h < 8; ++h) EXPECT_EQ(SkipHeight(h), expected[h]) << h;
    // Every skip target lies strictly below its height, so a walk always makes progress.
    for (int h = 1; h < 5000; ++h) EXPECT_LT(SkipHeight(h), h);
}

TEST_F(RandomTree, IndexBuiltLikeTheBlockStore)
{
    LOCK(::cs_main);
    // A smaller count could mean that two Extend calls gave the same header and shared an entry.
    ASSERT_EQ(s_index->Size(), static_cast<size_t>(ENTRIES));
    for (const CBlockIndex* b : *s_entries) {
        if (!b->pprev) continue;
        ASSERT_EQ(b->nHeight, b->pprev->nHeight + 1);
        // The skip pointer must lead to the entry at SkipHeight on the same branch; with forks,
        // other branches can have entries of that height too.
        ASSERT_EQ(b->pskip, NaiveAncestor(b, SkipHeight(b->nHeight)));
        ASSERT_EQ(b->nChainWork, b->pprev->nChainWork + GetBlockWork(*b));
        ASSERT_EQ(b->nTimeMax, std::max(b->pprev->nTimeMax, b->nTime));
        ASSERT_TRUE(b->IsValid(BLOCK_VALID_TREE));
        ASSERT_EQ(b->GetBlockHeader().hashPrevBlock, b->pprev->GetBlockHash());
    }
}

TEST_F(RandomTree, AncestorsMatchNaiveWalks)
{
    std::mt19937_64 rng{7};
    for (int i = 0; i < 5000; ++i) {
        const CBlockIndex* b = (*s_entries)[rng() % s_entries->size()];
        // The modulus is nHeight + 1 so that the entry's own height can be drawn and a root at
        // height 0 does not divide by zero.
        const int h = static_cast<int>(rng() % (b->nHeight + 1));
        ASSERT_EQ(b->GetAncestor(h), NaiveAncestor(b, h)) << b->nHeight << " -> " << h;
    }
    const CBlockIndex* b = s_entries->back();
    EXPECT_EQ(b->GetAncestor(b->nHeight), b);
    EXPECT_EQ(b->GetAncestor(b->nHeight + 1), nullptr);
    EXPECT_EQ(b->GetAncestor(-1), nullptr);
}

// Walks stay exact however the entries were linked: a chain whose lower part was built by hand
// (pprev only, as temporary entries are), entries whose skip pointer was cleared after linking,
// and entries linked after others were destroyed and their place reused.
TEST(ChainTest, AncestorsExactWhateverTheLinking)
{
    constexpr int N = 3000;
    const auto check_all = [](const std::deque<CBlockIndex>& chain) {
        for (const CBlockIndex& b : chain) {
            for (int h : {0, b.nHeight / 3, b.nHeight / 2, b.nHeight - 1, b.nHeight}) {
                // At height 0 the sample nHeight - 1 is -1 and is skipped. A failed ASSERT below
                // returns from this lambda alone, so the test goes on with the next chain.
                if (h < 0) continue;
                ASSERT_EQ(b.GetAncestor(h), NaiveAncestor(&b, h)) << b.nHeight << " -> " << h;
            }
        }
    };
    // Growing a deque at its end leaves earlier entries at their addresses, which pprev relies on.
    // Height and predecessor are set before LinkSkipAncestor, which takes no argument and has to
    // work from them. Entries below link_from keep pprev as their one link.
    const auto build = [](std::deque<CBlockIndex>& chain, int n, int link_from) {
        for (int i = 0; i < n; ++i) {
            CBlockIndex& b = chain.emplace_back();
            b.nHeight = i;
            b.pprev = i ? &chain[i - 1] : nullptr;
            if (i >= link_from) b.LinkSkipAncestor();
        }
    };

    std::deque<CBlockIndex> partly;
    build(partly, N, N / 2);
    check_all(partly);

    std::deque<CBlockIndex> full;
    build(full, N, 0);
    check_all(full);
    // Skip pointers cleared after linking: those entries walk through their predecessors.
    full[2000].pskip = nullptr;
    full[2500].pskip = nullptr;
    EXPECT_EQ(full[2000].GetAncestor(1024), &full[1024]);
    EXPECT_EQ(full[2500].GetAncestor(7), &full[7]);
    check_all(full);

    // A chain made after an older one is gone reuses the older one's records.
    {
        std::deque<CBlockIndex> gone;
        build(gone, N, 0);
    }
    std::deque<CBlockIndex> again;
    build(again, N, 0);
    check_all(again);
    check_all(full);
}

// A tree that grows while it is walked, as the block index does while headers arrive: entries
// link to random older ones, lookups run between additions, and whole side branches are dropped
// and their places taken by later entries. Every ancestor must be the one the predecessor links
// give, from old entries and from the newest.
TEST(ChainTest, AncestorsExactWhileTheTreeGrows)
{
    std::mt19937_64 rng{11};
    std::list<CBlockIndex> tree;
    std::vector<CBlockIndex*> entries;
    const auto add = [&](CBlockIndex* parent) {
        // A list keeps its entries in place through additions and pop_back, so the raw pointers in
        // entries and pprev stay valid. tree and entries grow in the same order, which the removal
        // of a side branch depends on.
        CBlockIndex& b = tree.emplace_back();
        b.pprev = parent;
        b.nHeight = parent ? parent->nHeight + 1 : 0;
        b.LinkSkipAncestor();
        entries.push_back(&b);
        return &b;
    };
    const auto check_some = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const CBlockIndex* b = i % 4 == 0 ? entries.back() : entries[rng() % entries.size()];
            const int h = static_cast<int>(rng() % (b->nHeight + 1));
            ASSERT_EQ(b->GetAncestor(h), NaiveAncestor(b, h)) << b->nHeight << " -> " << h;
        }
    };

    add(nullptr);
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 200; ++i) {
            CBlockIndex* parent = rng() % 16 == 0 ? entries[rng() % entries.size()] : entries.back();
            add(parent);
        }
        check_some(300);
        // An ASSERT inside check_some returns from that lambda alone, so the test body has to stop
        // itself.
        ASSERT_FALSE(HasFatalFailure());
        if (round % 8 != 7) continue;
        // A side branch of 300 entries, walked and then dropped: the entries made after it reuse
        // its places.
        const size_t kept = entries.size();
        CBlockIndex* fork = entries[rng() % kept];
        // The first entry hangs on fork and the others on the one before them, so no kept entry
        // refers to the branch and it can be dropped whole.
        for (int i = 0; i < 300; ++i) add(i ? entries.back() : fork);
        check_some(100);
        ASSERT_FALSE(HasFatalFailure());
        // Removes the newest first, so an entry goes before its predecessor does. entries is cut
        // down only afterwards, because its old size is the loop bound.
        for (size_t i = kept; i < entries.size(); ++i) tree.pop_back();
        entries.resize(kept);
    }
    for (const CBlockIndex* b : {entries.front(), entries.back()}) {
        EXPECT_EQ(b->GetAncestor(b->nHeight), b);
        EXPECT_EQ(b->GetAncestor(0), entries.front());
        EXPECT_EQ(b->GetAncestor(b->nHeight + 1), nullptr);
        EXPECT_EQ(b->GetAncestor(-1), nullptr);
    }
}

// A temporary entry on top of the tree (a block being assembled or checked) is never linked; its
// ancestors are those of its predecessor.
TEST(ChainTest, UnlinkedEntryOnTopOfTheTree)
{
    std::deque<CBlockIndex> chain;
    for (int i = 0; i < 5000; ++i) {
        CBlockIndex& b = chain.emplace_back();
        b.nHeight = i;
        b.pprev = i ? &chain[i - 1] : nullptr;
        b.LinkSkipAncestor();
    }
    // LinkSkipAncestor is not called on this entry. Its own height, 5000, must return the entry
    // itself, while lower heights must be found through chain.back().
    CBlockIndex next;
    next.pprev = &chain.back();
    next.nHeight = chain.back().nHeight + 1;
    for (int h : {0, 1, 1234, 4095, 4096, 4998, 4999}) EXPECT_EQ(next.GetAncestor(h), &chain[h]) << h;
    EXPECT_EQ(next.GetAncestor(next.nHeight), &next);
}

TEST_F(RandomTree, CommonAncestorsAndForkPointsMatchNaiveWalks)
{
    std::mt19937_64 rng{9};
    CChain chain;
    for (int round = 0; round < 20; ++round) {
        chain.SetTipIndex((*s_entries)[rng() % s_entries->size()]);
        for (int i = 0; i < 100; ++i) {
            const CBlockIndex* a = (*s_entries)[rng() % s_entries->size()];
            const CBlockIndex* b = (*s_entries)[rng() % s_entries->size()];
            ASSERT_EQ(LastCommonAncestor(a, b), NaiveLastCommonAncestor(a, b));
            ASSERT_EQ(chain.FindForkPoint(a), NaiveLastCommonAncestor(a, chain.Tip()));
        }
    }
    const CBlockIndex* tip = s_entries->back();
    EXPECT_EQ(LastCommonAncestor(tip, tip->pprev), tip->pprev);
    EXPECT_EQ(chain.FindForkPoint(nullptr), nullptr);
    EXPECT_EQ(CChain{}.FindForkPoint(tip), nullptr);
}

TEST(ChainTest, SetTipIndexRewritesOnlyAboveTheForkPoint)
{
    const Consensus::Params params = test_blockindex::RegtestLikeConsensus();
    TestBlockIndex index{params};
    std::vector<CBlockIndex*> main{index.Extend(nullptr, 100)};
    for (int i = 1; i <= 10; ++i) main.push_back(index.Extend(main.back(), 100 + i));
    // side[0] is the fork entry main[5], so side[k] is at height 5 + k and the seven new entries
    // reach height 12.
    std::vector<CBlockIndex*> side{main[5]};
    for (int i = 1; i <= 7; ++i) side.push_back(index.Extend(side.back(), 200 + i, 1));

    CChain chain;
    EXPECT_EQ(chain.Tip(), nullptr);
    EXPECT_EQ(chain.Genesis(), nullptr);
    EXPECT_EQ(chain.Height(), -1);
    chain.SetTipIndex(main.back());
    EXPECT_EQ(chain.Height(), 10);
    EXPECT_EQ(chain.Genesis(), main[0]);
    EXPECT_EQ(chain[11], nullptr);
    EXPECT_EQ(chain[-1], nullptr);

    chain.SetTipIndex(main[4]);
    EXPECT_EQ(chain.Height(), 4);
    EXPECT_FALSE(chain.Contains(main[5]));
    EXPECT_TRUE(chain.Contains(main[4]));

    chain.SetTipIndex(main.back());
    chain.SetTipIndex(side.back());
    EXPECT_EQ(chain.Height(), 12);
    for (int h = 0; h <= 5; ++h) EXPECT_EQ(chain[h], main[h]);
    for (int h = 6; h <= 12; ++h) EXPECT_EQ(chain[h], side[h - 5]);
    EXPECT_FALSE(chain.Contains(main[6]));
    EXPECT_EQ(chain.FindForkPoint(main.back()), main[5]);
}

TEST(ChainTest, LocatorAtHeightNineteen)
{
    const Consensus::Params params = test_blockindex::RegtestLikeConsensus();
    TestBlockIndex index{params};
    CBlockIndex* tip = index.Extend(nullptr, 100);
    for (int i = 1; i <= 19; ++i) tip = index.Extend(tip, 100 + i);
    CChain chain;
    chain.SetTipIndex(tip);

    // The first twelve hashes step down by one, then the step doubles: 8 - 2 = 6, 6 - 4 = 2, and 2
    // - 8 would pass the genesis block, so the list ends at 0.
    const std::vector<int> heights{19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 6, 2, 0};
    std::vector<uint256> expected;
    for (int h : heights) expected.push_back(chain[h]->GetBlockHash());
    EXPECT_EQ(LocatorHashes(tip), expected);
    EXPECT_EQ(chain.TipLocator().vHave, expected);
    EXPECT_TRUE(LocatorForIndex(nullptr).IsNull());

    // Wire form: version 70016, then the hashes; a reader ignores the version it finds.
    DataStream stream;
    stream << chain.TipLocator();
    // Four version bytes, one length byte, since 15 fits the single-byte form of the count, and 15
    // hashes of 32 bytes make 485.
    EXPECT_EQ(stream.size(), 4 + 1 + 32 * expected.size());
    // The version is little-endian: 70016 is 0x11180, so its first byte is 0x80. Overwriting that
    // byte changes the version alone and must leave the hashes readable.
    EXPECT_EQ(std::to_integer<int>(stream.data()[0]), 70016 & 0xff);
    stream.data()[0] = std::byte{0x01};
    CBlockLocator read;
    stream >> read;
    EXPECT_EQ(read.vHave, expected);
}

TEST(ChainTest, FirstBlockAtOrAfterWithPlateaus)
{
    const Consensus::Params params = test_blockindex::RegtestLikeConsensus();
    TestBlockIndex index{params};
    // nTime goes back now and then, so nTimeMax has plateaus of equal values.
    const uint32_t times[] = {100, 110, 105, 105, 120, 115, 118, 130, 130, 125, 140};
    CBlockIndex* tip = index.Extend(nullptr, times[0]);
    for (size_t i = 1; i < std::size(times); ++i) tip = index.Extend(tip, times[i]);
    CChain chain;
    chain.SetTipIndex(tip);

    // The running maxima are 100, 110, 110, 110, 120, 120, 120, 130, 130, 130, 140. For time 110
    // and minimum height 2 the answer is therefore chain[2], although its own nTime is 105. A
    // height of -1 must act like 0, and one above the tip must give nullptr.
    for (int64_t t = 90; t <= 145; ++t) {
        for (int h = -1; h <= chain.Height() + 1; ++h) {
            const CBlockIndex* expected = nullptr;
            for (int i = 0; i <= chain.Height(); ++i) {
                if (int64_t{chain[i]->nTimeMax} >= t && i >= h) {
                    expected = chain[i];
                    break;
                }
            }
            ASSERT_EQ(chain.FirstBlockAtOrAfter(t, h), expected) << t << " " << h;
        }
    }
    EXPECT_EQ(chain.FirstBlockAtOrAfter(110, 0), chain[1]);
    EXPECT_EQ(chain.FirstBlockAtOrAfter(111, 0), chain[4]);
    EXPECT_EQ(chain.FirstBlockAtOrAfter(141, 0), nullptr);
}

TEST(ChainTest, ProofEquivalentTime)
{
    Consensus::Params params = test_blockindex::RegtestLikeConsensus();
    CBlockIndex tip, a, b;
    tip.m_work_scale = 1000;
    a.nChainWork = 50'000;
    b.nChainWork = 50'000;
    EXPECT_EQ(ProofEquivalentTime(a, b, tip, params), 0);
    // 1000 more work at a scale of 1000 is worth one block, hence one target spacing, and swapping
    // a and b flips the sign. 500 more gives half a spacing, so here the multiplication comes
    // before the division.
    a.nChainWork = 51'000;
    EXPECT_EQ(ProofEquivalentTime(a, b, tip, params), params.nTargetBlockSpacing);
    EXPECT_EQ(ProofEquivalentTime(b, a, tip, params), -params.nTargetBlockSpacing);
    a.nChainWork = 50'500;
    EXPECT_EQ(ProofEquivalentTime(a, b, tip, params), params.nTargetBlockSpacing / 2);

    // Differences past 63 bits of seconds saturate, also where the product with the spacing
    // would pass 2^256 instead of wrapping to a small time.
    tip.m_work_scale = 1;
    a.nChainWork = arith_uint256{1} << 70;
    b.nChainWork = 0;
    EXPECT_EQ(ProofEquivalentTime(a, b, tip, params), std::numeric_limits<int64_t>::max());
    a.nChainWork = ~arith_uint256{};
    EXPECT_EQ(ProofEquivalentTime(b, a, tip, params), -std::numeric_limits<int64_t>::max());
    tip.m_work_scale = arith_uint256{1} << 250;
    // (2^256 - 1) / 2^250 is 63 and a fraction. The expected 63 whole spacings show that the
    // fraction is dropped where the product would not fit, unlike the half spacing above.
    EXPECT_EQ(ProofEquivalentTime(a, b, tip, params), 63 * params.nTargetBlockSpacing);
}

TEST(ChainTest, BlockHeaderRoundTripAndClassicHeight)
{
    const Consensus::Params params = test_blockindex::RegtestLikeConsensus();
    TestBlockIndex index{params};
    CBlockIndex* genesis = index.Extend(nullptr, 100);
    CBlockHeader header = index.NextHeader(genesis, 200, 3, 77);
    // Distinct nonzero values make a field that is lost or swapped on its way through the index
    // entry show up in the comparison.
    header.nonce2 = 5;
    header.nonce3 = 6;
    header.extranonce[3] = 7;
    header.mm_rhs = SomeHash();
    header.txcount = 12;
    const CBlockIndex* entry = index.InsertHeader(header);
    EXPECT_EQ(entry->GetBlockHeader(), header);
    EXPECT_EQ(GetBlockIdentity(entry->GetBlockHeader()), entry->GetBlockHash());

    // An entry of version 1 rebuilds a header whose height field is 0 although nHeight is 500.
    // Without a predecessor the previous hash is null.
    CBlockIndex classic;
    classic.nHeight = 500;
    classic.nVersion = 1;
    EXPECT_EQ(classic.GetBlockHeader().height, 0);
    EXPECT_TRUE(classic.GetBlockHeader().hashPrevBlock.IsNull());
}

TEST(ChainTest, ValidityAndFailureBits)
{
    LOCK(::cs_main);
    CBlockIndex b;
    EXPECT_TRUE(b.RaiseValidity(BLOCK_VALID_TREE));
    EXPECT_FALSE(b.RaiseValidity(BLOCK_VALID_HEADER));
    EXPECT_TRUE(b.IsValid(BLOCK_VALID_TREE));
    EXPECT_FALSE(b.IsValid(BLOCK_VALID_SCRIPTS));
    b.nStatus |= BLOCK_HAVE_DATA | BLOCK_FAILED_CHILD;
    // A failure bit blocks a further raise and makes IsValid false even for a level already
    // reached, while the stored level and the data bit stay as they were.
    EXPECT_FALSE(b.RaiseValidity(BLOCK_VALID_SCRIPTS));
    EXPECT_FALSE(b.IsValid(BLOCK_VALID_HEADER));
    EXPECT_EQ(b.nStatus, uint32_t{BLOCK_VALID_TREE | BLOCK_HAVE_DATA | BLOCK_FAILED_CHILD});
}

TEST(ChainTest, Texts)
{
    CBlockIndex b;
    const uint256 hash{SomeHash()};
    b.phashBlock = &hash;
    b.nHeight = 7;
    EXPECT_EQ(b.ToString(), "CBlockIndex(pprev=0x0, nHeight=7, merkle=" + uint256{}.ToString() +
                                ", hashBlock=" + hash.ToString() + ")");

    CBlockFileInfo info;
    info.nBlockCount = 3;
    // The size is above 2^32 - 1, so a 32-bit counter would be noticed. The times below are
    // 23:20:19 and 02:44:47 UTC, so printing in a local zone could shift a date.
    info.nDataBytes = 5'000'000'000;
    info.nFirstHeight = 10;
    info.nLastHeight = 12;
    info.nFirstTime = 1'789'600'819;
    info.nLastTime = 1'792'377'887;
    EXPECT_EQ(info.ToString(), "CBlockFileInfo(blocks=3, size=5000000000, heights=10...12, time=2026-09-16...2026-10-19)");
}

TEST(ChainTest, MissingIdentityAndZeroWorkAreInvariantFailures)
{
    // While scope lives, a failed internal check throws NonFatalCheckError, which EXPECT_THROW
    // needs. b has no phashBlock set, so it has no hash to return.
    AssertionsThrowForTesting scope;
    CBlockIndex b;
    EXPECT_THROW(b.GetBlockHash(), NonFatalCheckError);
    EXPECT_THROW(WorkFromScale(0), NonFatalCheckError);
    EXPECT_EQ(WorkFromScale(12345), 12345);
}
