#include <kernel/pow.h>

#include <consensus/params.h>
#include <consensus/work/work_kind.h>
#include <kernel/chain.h>
#include <test/util/blockindex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using test_blockindex::TestBlockIndex;

namespace {

const arith_uint256 MAX_256 = ~arith_uint256{};

//! A linear chain of bare entries (no identities) with the given block times and the work scale
//! `scale` on every entry.
struct BareChain {
    std::deque<CBlockIndex> entries;

    BareChain(const std::vector<uint32_t>& times, const arith_uint256& scale)
    {
        for (size_t i = 0; i < times.size(); ++i) {
            CBlockIndex& e = entries.emplace_back();
            e.nHeight = static_cast<int>(i);
            e.nTime = times[i];
            e.m_work_scale = scale;
            if (i > 0) e.pprev = &entries[i - 1];
            e.LinkSkipAncestor();
        }
    }
    const CBlockIndex* Tip() const { return &entries.back(); }
};

//! Block times of `count` blocks spaced `spacing` seconds apart.
std::vector<uint32_t> Times(size_t count, uint32_t spacing)
{
    std::vector<uint32_t> t(count);
    for (size_t i = 0; i < count; ++i) t[i] = 1'000'000 + static_cast<uint32_t>(i) * spacing;
    return t;
}

uint32_t WireVersionOfKind(uint8_t kind)
{
    CBlockHeader h;
    h.nVersion = 4;
    SetWorkKind(h, kind);
    return h.WireVersion();
}

//! Advances the nonce until the header passes (or fails, with `want` false) its proof of work.
void MineUntil(CBlockHeader& h, const Consensus::Params& p, bool want)
{
    while (CheckProofOfWork(h, p) != want) ++h.nNonce;
}

} // namespace

TEST(PowTest, NextWorkScaleTable)
{
    const Consensus::Params params = test_blockindex::RegtestLikeConsensus();
    const int64_t interval = params.RetargetInterval();
    ASSERT_EQ(interval, 120);
    // The measured span covers interval - 1 gaps; a per-block spacing giving exactly the target
    // timespan over those gaps would not divide evenly, so the table states the span directly.
    const int64_t expected = params.nRetargetTimespan;
    const uint32_t gaps = static_cast<uint32_t>(interval - 1);

    struct Case {
        const char* name;
        uint32_t span;
        uint64_t scale;
        uint64_t next;
    };
    const Case cases[] = {
        {"on time", static_cast<uint32_t>(expected), 1000, 1000},
        {"twice as fast", static_cast<uint32_t>(expected / 2), 1000, 2000},
        {"a hundred times slow: quarter only", static_cast<uint32_t>(expected * 100), 1000, 250},
        {"a hundred times fast: four times only", static_cast<uint32_t>(expected / 100), 1000, 4000},
        {"slow at scale 1 stays 1, never 0", static_cast<uint32_t>(expected * 4), 1, 1},
        {"stored 0 is read as 1", static_cast<uint32_t>(expected / 2), 0, 2},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> times(interval);
        for (int64_t i = 0; i < interval; ++i) times[i] = 1'000'000 + static_cast<uint32_t>(uint64_t{c.span} * i / gaps);
        const BareChain chain{times, c.scale};
        EXPECT_EQ(NextWorkScale(chain.Tip(), params), c.next) << c.name;
    }
    EXPECT_EQ(NextWorkScale(nullptr, params), 1);
}

TEST(PowTest, NextWorkScaleBoundariesAndGuards)
{
    Consensus::Params params = test_blockindex::RegtestLikeConsensus();
    const int64_t interval = params.RetargetInterval();
    // Twice-fast blocks for a whole period and beyond.
    const BareChain chain{Times(2 * interval + 1, 360), 1000};
    auto at = [&](int64_t h) { return &chain.entries[h]; };
    // interval - 1 gaps of half the spacing: a little more than twice as fast.
    const arith_uint256 span{static_cast<uint64_t>((interval - 1) * 360)};
    const arith_uint256 timespan{static_cast<uint64_t>(params.nRetargetTimespan)};
    const arith_uint256 faster = arith_uint256{1000} * timespan / span;
    ASSERT_EQ(faster, 2016);

    // Only a last entry at a multiple of the interval minus one retargets.
    EXPECT_EQ(NextWorkScale(at(interval - 2), params), 1000);
    EXPECT_EQ(NextWorkScale(at(interval - 1), params), faster);
    EXPECT_EQ(NextWorkScale(at(interval), params), 1000);
    EXPECT_EQ(NextWorkScale(at(2 * interval - 1), params), faster);

    CBlockIndex& zero = const_cast<CBlockIndex&>(*at(interval + 5));
    zero.m_work_scale = 0;
    EXPECT_EQ(NextWorkScale(&zero, params), 1);

    // A scale whose product with the timespan would pass 2^256 - 1 stays as it is.
    const arith_uint256 huge = MAX_256 / timespan + 1;
    const BareChain big{Times(interval, 360), huge};
    EXPECT_EQ(NextWorkScale(big.Tip(), params), huge);
    const arith_uint256 fits = huge - 1;
    const BareChain near{Times(interval, 360), fits};
    EXPECT_EQ(NextWorkScale(near.Tip(), params), fits * timespan / span);

    // Without retargeting the stored scale carries over everywhere (1 for a stored 0).
    params.fNoRetargeting = true;
    EXPECT_EQ(NextWorkScale(at(interval - 1), params), 1000);
    EXPECT_EQ(NextWorkScale(&zero, params), 1);
    EXPECT_EQ(NextWorkScale(nullptr, params), 1);
}

TEST(PowTest, WorkFromBitsAndDeriveTarget)
{
    Consensus::Params params = test_blockindex::MainLikeConsensus();
    const uint32_t unit_bits = BlobToArithUint256(params.kindUnitTargets[0]).GetCompact();
    struct Case {
        const char* name;
        uint32_t bits;
        uint32_t kind;
        std::optional<uint64_t> work;
    };
    const Case cases[] = {
        {"unit target", unit_bits, 0, 1},
        {"a 256th of the unit target", unit_bits - 0x01000000, 0, 256},
        {"kind above 3", unit_bits, 4, std::nullopt},
        {"negative", unit_bits | 0x00800000, 0, std::nullopt},
        {"zero", 0, 0, std::nullopt},
        {"overflow", 0xff123456, 0, std::nullopt},
        {"above the limit", 0x2100ffff, 0, std::nullopt},
        {"easier than the unit: quotient 0", 0x1f7fff00, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto work = WorkFromBits(c.bits, c.kind, params);
        ASSERT_EQ(work.has_value(), c.work.has_value()) << c.name;
        if (work) {
            EXPECT_EQ(*work, *c.work) << c.name;
        }
    }
    params.kindUnitTargets[1] = uint256{};
    EXPECT_FALSE(WorkFromBits(unit_bits, 1, params)) << "zero unit target";

    const uint256 limit = params.commonPowLimit;
    EXPECT_EQ(DeriveTarget(0x207fff00, limit), arith_uint256{0x7fff} << 240);
    EXPECT_FALSE(DeriveTarget(0x1f800000, limit));
    EXPECT_FALSE(DeriveTarget(0x1f00ff00 | 0x00800000, limit));
}

TEST(PowTest, GetHeaderWork)
{
    const Consensus::Params params = test_blockindex::MainLikeConsensus();
    CBlockHeader h;
    h.nVersion = 4;
    SetWorkKind(h, 2);
    h.height = 5000;
    h.nBits = Consensus::Fp8GymWork{}.TargetFromWork(1000, params);
    EXPECT_EQ(GetHeaderWork(h, params), *WorkFromBits(h.nBits, 2, params));
    EXPECT_NEAR(GetHeaderWork(h, params).ToDouble(), 1000, 1);

    CBlockHeader reserved = h;
    reserved.nVersion |= 0x00000400;
    reserved.height = 10;
    EXPECT_EQ(GetHeaderWork(reserved, params), 0) << "reserved bits below the unlock height";
    reserved.height = 5000;
    EXPECT_NE(GetHeaderWork(reserved, params), 0);

    CBlockHeader classic = h;
    classic.header_v2 = false;
    EXPECT_EQ(GetHeaderWork(classic, params), 0);
    h.nBits = 0;
    EXPECT_EQ(GetHeaderWork(h, params), 0);
}

TEST(PowTest, NextBitsForHeader)
{
    const Consensus::Params params = test_blockindex::MainLikeConsensus();
    const BareChain chain{Times(10, 720), 5000};
    CBlockHeader h;
    h.nVersion = 4;
    h.nTime = chain.Tip()->nTime + 720;
    for (uint8_t kind = 0; kind < 4; ++kind) {
        SetWorkKind(h, kind);
        EXPECT_EQ(NextBitsForHeader(chain.Tip(), h, params), GetWorkKindById(kind)->TargetFromWork(5000, params));
    }
    h.header_v2 = false;
    EXPECT_EQ(NextBitsForHeader(chain.Tip(), h, params), 0u) << "a classic header has no kind";

    // The mask comes from the entry's height (10, below the unlock height), not from the header's
    // own height field.
    SetWorkKind(h, 0);
    h.nVersion |= 0x00000400;
    h.height = 100'000;
    EXPECT_EQ(NextBitsForHeader(chain.Tip(), h, params), 0u);
}

TEST(PowTest, MinimumDifficultyRuleEasesNothing)
{
    // Every network's minimum-difficulty targets equal its unit targets, so a slow block on a
    // test network is asked for exactly the normal bits. This is consensus and must stay so.
    Consensus::Params params = test_blockindex::MainLikeConsensus();
    const BareChain chain{Times(10, 720), 5000};
    CBlockHeader h;
    h.nVersion = 4;
    SetWorkKind(h, 2);
    h.nTime = chain.Tip()->nTime + 720;
    const uint32_t normal = NextBitsForHeader(chain.Tip(), h, params);
    params.fMinDifficultyBlocks = true;
    h.nTime = chain.Tip()->nTime + 3 * 720;
    EXPECT_EQ(NextBitsForHeader(chain.Tip(), h, params), normal);
}

TEST(PowTest, PermittedTransitionsAtABoundary)
{
    const Consensus::Params params = test_blockindex::MainLikeConsensus();
    const int64_t boundary = 2 * params.RetargetInterval();
    const uint32_t v0 = WireVersionOfKind(0);
    // A unit target of 2^200 makes the work of bits for small powers of two exact.
    Consensus::Params p = params;
    p.kindUnitTargets[0] = ArithUint256ToBlob(arith_uint256{1} << 200);
    auto bits_of = [&](uint64_t work) {
        const uint32_t bits = GetWorkKindById(0)->TargetFromWork(work, p);
        EXPECT_EQ(*WorkFromBits(bits, 0, p), work);
        return bits;
    };
    const uint32_t w4 = bits_of(4);
    const uint32_t w16 = bits_of(16);
    const uint32_t w64 = bits_of(64);
    const uint32_t w65 = bits_of(65);
    const uint32_t w68 = bits_of(68);

    struct Case {
        const char* name;
        int64_t height;
        uint32_t old_bits, new_bits;
        bool permitted;
    };
    const Case cases[] = {
        {"equal inside a period", boundary + 1, w16, w16, true},
        {"four times inside a period", boundary + 1, w16, w64, false},
        {"equal at a boundary", boundary, w16, w16, true},
        {"exactly four times harder", boundary, w16, w64, true},
        {"exactly four times easier", boundary, w16, w4, true},
        {"just over four times harder", boundary, w16, w65, false},
        {"an honest quarter rounds down: 65 to 16", boundary, w65, w16, true},
        {"over four times easier", boundary, w68, w16, false},
        {"invalid new bits", boundary, w16, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsPermittedBitsTransition(p, c.height, c.old_bits, v0, c.new_bits, v0), c.permitted) << c.name;
    }
    EXPECT_FALSE(IsPermittedBitsTransition(p, boundary, w16, v0 & ~BLOCK_HEADER_V2_BIT, w16, v0)) << "classic";
    EXPECT_FALSE(IsPermittedBitsTransition(p, 100, w16, v0 | 0x400, w16, v0)) << "reserved bits early";
    EXPECT_TRUE(IsPermittedBitsTransition(p, 5000, w16, v0 | 0x400, w16, v0 | 0x400)) << "reserved bits unlocked";

    Consensus::Params lax = p;
    lax.fNoRetargeting = true;
    EXPECT_TRUE(IsPermittedBitsTransition(lax, boundary + 1, w16, v0, w64, v0));
    lax = p;
    lax.fMinDifficultyBlocks = true;
    EXPECT_TRUE(IsPermittedBitsTransition(lax, boundary + 1, w16, 0, 0, 0));
}

TEST(PowTest, HonestRetargetsAcrossKindsArePermitted)
{
    // Each kind encodes one work scale in compact bits of its own unit target, and decoding
    // rounds differently per kind: equal scales claim works a unit or so apart, and a
    // quadrupled scale can claim a little more than four times the old work.
    const Consensus::Params params = test_blockindex::MainLikeConsensus();
    const int64_t boundary = 5 * params.RetargetInterval();
    std::mt19937_64 rng{3};
    std::vector<arith_uint256> scales{71'198, 1'000'000};
    for (int i = 0; i < 1000; ++i) scales.push_back(arith_uint256{rng() >> (rng() % 60)} + 1);

    auto bits = [&](uint8_t kind, const arith_uint256& s) { return GetWorkKindById(kind)->TargetFromWork(s, params); };
    auto permitted = [&](int64_t height, uint8_t a, const arith_uint256& sa, uint8_t b, const arith_uint256& sb) {
        return IsPermittedBitsTransition(params, height, bits(a, sa), WireVersionOfKind(a), bits(b, sb), WireVersionOfKind(b));
    };
    bool works_differ = false;
    for (const arith_uint256& s : scales) {
        const arith_uint256 quarter = std::max(s / 4, arith_uint256{1});
        for (uint8_t a = 0; a < 4; ++a) {
            for (uint8_t b = 0; b < 4; ++b) {
                if (*WorkFromBits(bits(a, s), a, params) != *WorkFromBits(bits(b, s), b, params)) works_differ = true;
                ASSERT_TRUE(permitted(boundary + 1, a, s, b, s)) << s.GetHex() << " " << int{a} << "->" << int{b};
                ASSERT_TRUE(permitted(boundary, a, s, b, s * 4u)) << s.GetHex() << " x4 " << int{a} << "->" << int{b};
                ASSERT_TRUE(permitted(boundary, a, s, b, quarter)) << s.GetHex() << " /4 " << int{a} << "->" << int{b};
            }
        }
    }
    // The rule as first written (equal works only) would refuse some of these.
    EXPECT_TRUE(works_differ);

    // Any other scale is still refused, within a period and at its start.
    for (const uint64_t s : {uint64_t{71'198}, uint64_t{1'000'000}, uint64_t{1} << 40}) {
        const arith_uint256 more{s + s / 100};
        EXPECT_FALSE(permitted(boundary + 1, 0, s, 2, more)) << s;
        EXPECT_FALSE(permitted(boundary + 1, 2, more, 0, s)) << s;
        EXPECT_FALSE(permitted(boundary + 1, 3, s, 3, more)) << s;
        EXPECT_FALSE(permitted(boundary, 0, s, 2, more * 4u)) << s;
        EXPECT_FALSE(permitted(boundary, 2, more * 4u, 0, s)) << s;
    }
}

TEST(PowTest, HeadersFollowDifficultyRulesAcrossABoundaryWithKindSwitches)
{
    const Consensus::Params params = test_blockindex::MainLikeConsensus();
    const int interval = static_cast<int>(params.RetargetInterval());
    TestBlockIndex index{params};
    CBlockIndex* prev = index.Extend(nullptr, 1'000'000);
    // Blocks twice as fast as the spacing, so the scale doubles at the boundary.
    uint32_t time = 1'000'000;
    while (prev->nHeight < interval - 10) prev = index.Extend(prev, time += 360);

    // The headers that follow, made by a scratch copy of the index so the real one stays at prev.
    TestBlockIndex scratch{params};
    std::vector<CBlockHeader> headers;
    {
        CBlockIndex* p = scratch.Extend(nullptr, 1'000'000);
        uint32_t t = 1'000'000;
        while (p->nHeight < prev->nHeight) p = scratch.Extend(p, t += 360);
        for (int i = 0; i < 20; ++i) {
            headers.push_back(scratch.NextHeader(p, t += 360, static_cast<uint8_t>(i % 4)));
            p = scratch.InsertHeader(headers.back());
        }
        EXPECT_EQ(p->m_work_scale, 2);
        EXPECT_EQ(p->pprev->GetAncestor(interval - 1)->m_work_scale, 1);
    }
    ASSERT_EQ(headers[0].hashPrevBlock, prev->GetBlockHash());
    EXPECT_TRUE(HeadersFollowDifficultyRules(headers, prev, params));
    EXPECT_TRUE(HeadersFollowDifficultyRules({}, prev, params));

    // The first header of the new period with the old period's bits, a kind switch that keeps
    // the previous kind's bits, and one header off in the middle all fail.
    const size_t first_new = static_cast<size_t>(interval - prev->nHeight - 1);
    for (const size_t bad : {first_new, size_t{5}, headers.size() - 1}) {
        std::vector<CBlockHeader> copy = headers;
        copy[bad].nBits = copy[bad - 1].nBits;
        if (copy[bad].nBits == headers[bad].nBits) copy[bad].nBits += 1;
        EXPECT_FALSE(HeadersFollowDifficultyRules(copy, prev, params)) << bad;
    }
}

TEST(PowTest, BatchEqualsSequentialCheck)
{
    const Consensus::Params params = test_blockindex::RegtestLikeConsensus();
    std::mt19937_64 rng{11};
    std::vector<CBlockHeader> good;
    for (int i = 0; i < 48; ++i) {
        CBlockHeader h;
        SetWorkKind(h, static_cast<uint8_t>(i % 2));
        h.nTime = 1'000'000 + i;
        h.nBits = 0x207fffff;
        h.height = 10;
        h.hashPrevBlock.data()[0] = static_cast<unsigned char>(i + 1);
        MineUntil(h, params, true);
        good.push_back(h);
    }
    EXPECT_TRUE(CheckProofOfWorkBatch(good, params));
    EXPECT_TRUE(CheckProofOfWorkBatch({}, params));
    EXPECT_TRUE(CheckProofOfWorkBatch(std::span{good}.first(1), params));

    for (int round = 0; round < 12; ++round) {
        const size_t n = 2 + rng() % good.size();
        std::vector<CBlockHeader> set(good.begin(), good.begin() + n);
        const size_t positions[] = {0, n / 2, n - 1};
        const size_t pos = positions[round % 3];
        MineUntil(set[pos], params, false);
        const bool sequential = std::all_of(set.begin(), set.end(), [&](const CBlockHeader& h) { return CheckProofOfWork(h, params); });
        ASSERT_FALSE(sequential);
        EXPECT_EQ(CheckProofOfWorkBatch(set, params), sequential) << n << " " << pos;
    }
    std::vector<CBlockHeader> one{good[0]};
    MineUntil(one[0], params, false);
    EXPECT_FALSE(CheckProofOfWorkBatch(one, params));
}

TEST(PowTest, BatchChecksEveryHeaderOnceWithMoreHeadersThanThreads)
{
    std::vector<CBlockHeader> headers(500);
    for (size_t i = 0; i < headers.size(); ++i) headers[i].nNonce = static_cast<uint32_t>(i);
    std::vector<std::atomic<int>> seen(headers.size());
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> on_caller{false};
    EXPECT_TRUE(kernel::RunHeaderChecks(headers, 3, [&](const CBlockHeader& h) {
        if (std::this_thread::get_id() == caller) on_caller = true;
        ++seen[h.nNonce];
        return true;
    }));
    for (const auto& s : seen) ASSERT_EQ(s.load(), 1);
    EXPECT_FALSE(on_caller.load()) << "the workers are new threads";

    // A single header is checked on the calling thread.
    std::thread::id where;
    EXPECT_TRUE(kernel::RunHeaderChecks(std::span{headers}.first(1), 8, [&](const CBlockHeader&) {
        where = std::this_thread::get_id();
        return true;
    }));
    EXPECT_EQ(where, caller);
}

TEST(PowTest, BatchStopsSoonAfterAFailure)
{
    std::vector<CBlockHeader> headers(2000);
    for (size_t i = 0; i < headers.size(); ++i) headers[i].nNonce = static_cast<uint32_t>(i);
    const size_t workers = std::max(2u, std::thread::hardware_concurrency());

    // Header 0 fails. Every other check waits until that verdict is out, so the workers that
    // claimed a header before it are all in flight at once. The failing worker records the
    // failure only after its check returns, and a loaded machine may preempt it in between, so
    // checks after the verdict take a little time: the others cannot race through the batch in
    // that window, and a batch that does not stop would still run all 2,000.
    std::mutex m;
    std::condition_variable cv;
    bool verdict_out = false;
    std::atomic<size_t> checks{0};
    const bool ok = kernel::RunHeaderChecks(headers, workers, [&](const CBlockHeader& h) {
        ++checks;
        std::unique_lock lock{m};
        if (h.nNonce == 0) {
            verdict_out = true;
            cv.notify_all();
            return false;
        }
        cv.wait(lock, [&] { return verdict_out; });
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
        return true;
    });
    EXPECT_FALSE(ok);
    EXPECT_LT(checks.load(), headers.size() / 4);
}

TEST(PowTest, ConcurrentBatchesNeverOverlap)
{
    std::vector<CBlockHeader> headers(64);
    std::atomic<int> running[2] = {0, 0};
    std::atomic<bool> overlap{false};
    auto batch = [&](int me) {
        for (int round = 0; round < 20; ++round) {
            (void)kernel::RunHeaderChecks(headers, 4, [&](const CBlockHeader&) {
                ++running[me];
                if (running[1 - me].load() != 0) overlap = true;
                --running[me];
                return true;
            });
        }
    };
    std::thread a{batch, 0};
    std::thread b{batch, 1};
    a.join();
    b.join();
    EXPECT_FALSE(overlap.load());

    // And the real check from two threads at once, one batch good and one bad.
    const Consensus::Params params = test_blockindex::RegtestLikeConsensus();
    std::vector<CBlockHeader> good(16), bad;
    for (size_t i = 0; i < good.size(); ++i) {
        SetWorkKind(good[i], 0);
        good[i].nBits = 0x207fffff;
        good[i].hashPrevBlock.data()[1] = static_cast<unsigned char>(i + 1);
        MineUntil(good[i], params, true);
    }
    bad = good;
    MineUntil(bad[7], params, false);
    std::atomic<int> wrong{0};
    std::thread g{[&] { for (int i = 0; i < 10; ++i) wrong += !CheckProofOfWorkBatch(good, params); }};
    std::thread f{[&] { for (int i = 0; i < 10; ++i) wrong += CheckProofOfWorkBatch(bad, params); }};
    g.join();
    f.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(PowTest, KnownIdentityStandsForTheWorkHashOnlyWhereItIsOne)
{
    Consensus::Params params = test_blockindex::RegtestLikeConsensus();
    const uint256 lowest{};
    const uint256 highest = ArithUint256ToBlob(~arith_uint256{});
    for (uint8_t kind = 0; kind < Consensus::WORK_KIND_COUNT; ++kind) {
        CBlockHeader h;
        SetWorkKind(h, kind);
        h.nTime = 1'000'000;
        h.nBits = 0x207fffff;
        h.height = 10;
        h.txcount = 3;
        h.hashPrevBlock.data()[0] = 1;
        const bool by_identity = kind == Consensus::WORK_KIND_BLAKE2B || kind == Consensus::WORK_KIND_SHA256D;
        EXPECT_EQ(WorkHashIsIdentity(h, params), by_identity) << int{kind};
        if (!by_identity) {
            // Another kind's identity says nothing of its work: a wrong one changes no answer.
            const bool pow = CheckProofOfWork(h, params);
            EXPECT_EQ(CheckProofOfWorkWithIdentity(h, GetBlockIdentity(h), params), pow) << int{kind};
            EXPECT_EQ(CheckProofOfWorkWithIdentity(h, lowest, params), pow) << int{kind};
            EXPECT_EQ(CheckProofOfWorkWithIdentity(h, highest, params), pow) << int{kind};
            continue;
        }
        for (const bool want : {true, false}) {
            MineUntil(h, params, want);
            // What makes the shortcut sound: this kind's work hash is its identity, whatever the
            // extension fields the identity leaves out.
            EXPECT_EQ(GetWorkKindById(kind)->WorkHash(h), GetBlockIdentity(h)) << int{kind};
            EXPECT_EQ(CheckProofOfWorkWithIdentity(h, GetBlockIdentity(h), params), want) << int{kind};
            // The identity handed in is what is compared: a wrong one gives a wrong answer.
            EXPECT_TRUE(CheckProofOfWorkWithIdentity(h, lowest, params)) << int{kind};
            EXPECT_FALSE(CheckProofOfWorkWithIdentity(h, highest, params)) << int{kind};
        }
        // The network's genesis header passes without meeting its target, as it does unshortened.
        CBlockHeader genesis = h;
        genesis.hashPrevBlock.SetNull();
        MineUntil(genesis, params, false);
        Consensus::Params with_genesis = params;
        with_genesis.hashGenesisBlock = GetBlockIdentity(genesis);
        EXPECT_TRUE(CheckProofOfWork(genesis, with_genesis)) << int{kind};
        EXPECT_TRUE(CheckProofOfWorkWithIdentity(genesis, GetBlockIdentity(genesis), with_genesis)) << int{kind};
        // Refused before any hash, as a header of no active kind is.
        CBlockHeader classic = h;
        classic.header_v2 = false;
        EXPECT_FALSE(WorkHashIsIdentity(classic, params));
        EXPECT_FALSE(CheckProofOfWorkWithIdentity(classic, lowest, params)) << int{kind};
    }
}

TEST(PowTest, DifficultyRulesOfARunMatchTheSingleHeaderRules)
{
    // The run check keeps the last target and work it derived; a run that changes kind and scale
    // must still get every header's own answer. Kind 1 gets a unit target of its own, so the two
    // kinds' bits differ at one scale.
    for (const bool min_difficulty : {false, true}) {
        Consensus::Params params = test_blockindex::RegtestLikeConsensus();
        params.fMinDifficultyBlocks = min_difficulty;
        params.kindUnitTargets[1] = ArithUint256ToBlob(BlobToArithUint256(params.kindUnitTargets[1]) >> 3);
        const int64_t interval = params.RetargetInterval();
        const BareChain chain{Times(static_cast<size_t>(interval) - 2, 720), 5000};
        const CBlockIndex* prev = chain.Tip();
        std::vector<CBlockHeader> run;
        std::deque<CBlockIndex> entries;
        for (int i = 0; i < 6; ++i) {
            // Kinds 0 0 1 1 0 0, the third header the first of a new period (and a new scale).
            CBlockHeader h;
            SetWorkKind(h, static_cast<uint8_t>((i / 2) % 2));
            h.nTime = prev->nTime + 60;
            h.nBits = NextBitsForHeader(prev, h, params);
            run.push_back(h);
            CBlockIndex& e = entries.emplace_back(h);
            e.pprev = const_cast<CBlockIndex*>(prev);
            e.nHeight = prev->nHeight + 1;
            e.m_work_scale = WorkScaleForHeader(prev, h, params);
            e.LinkSkipAncestor();
            prev = &e;
        }
        ASSERT_NE(entries[1].m_work_scale, entries[3].m_work_scale) << "the run crosses a retarget";
        EXPECT_TRUE(HeadersFollowDifficultyRules(run, chain.Tip(), params)) << min_difficulty;
        for (size_t i = 1; i < run.size(); ++i) {
            // The bits of the header before: right only where kind and scale stay the same.
            std::vector<CBlockHeader> wrong = run;
            wrong[i].nBits = run[i - 1].nBits;
            const bool same = wrong[i].nBits == run[i].nBits;
            EXPECT_EQ(same, i % 2 == 1) << i << " " << min_difficulty;
            EXPECT_EQ(HeadersFollowDifficultyRules(wrong, chain.Tip(), params), same) << i << " " << min_difficulty;
        }
    }
}
