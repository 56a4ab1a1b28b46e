/*
 * Exercises the rules that judge a header's proof of work by kind, from reading the version bits
 * to comparing a hash with a target. A version selects a kind, the kind's rules restrict the
 * extension fields, nBits decodes to a target under that kind's limit, and the work hash must come
 * out below the target. The tests check these stages one at a time and then together through
 * CheckProofOfWorkForKind. They share small fixtures: a parameter set with an easy limit, a header
 * builder per kind and a nonce search. A header has to be complete before the nonce search runs,
 * because a later change can alter the hash that the nonce was found for.
 */
#include <consensus/work/work_kind.h>

#include <consensus/work/fp8gym.h>
#include <consensus/work/poseidon2.h>
#include <primitives/block.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <type_traits>

namespace {

// The value that nBits 0x207fffff decodes to: exponent 0x20 gives a shift of 8 * (32 - 3) = 232
// bits. It lies just below 2^255, so roughly half of all 256-bit hashes fall under it.
const arith_uint256 REGTEST_LIMIT = arith_uint256{0x7fffff} << 232;

// Each kind gets the same limit, and a unit target 2^32 times smaller, so differences between
// kinds in these tests come from their own code and not from the parameters. Reserved version bits
// unlock at height 100.
Consensus::Params TestParams()
{
    Consensus::Params p;
    p.nVersionReservedUnlockHeight = 100;
    for (std::size_t k = 0; k < Consensus::WORK_KIND_COUNT; ++k) {
        p.kindPowLimits[k] = ArithUint256ToBlob(REGTEST_LIMIT);
        p.kindUnitTargets[k] = ArithUint256ToBlob(arith_uint256{0x7fffff} << 200);
    }
    return p;
}

// Builds a header that breaks no kind rule: the extension fields keep their defaults, height 200
// is past the unlock height of TestParams, and nBits equals the limit. It still needs Mine before
// its hash can be relied on to meet the target.
CBlockHeader KindHeader(uint8_t kind)
{
    CBlockHeader h;
    SetWorkKind(h, kind);
    h.nTime = 1'700'000'000;
    h.nBits = 0x207fffff;
    h.height = 200;
    h.hashPrevBlock.data()[0] = 1;
    return h;
}

// One setter per extension field, in the column order of the kind tables below.
const std::array<std::function<void(CBlockHeader&)>, 8> SET_FIELD = {
    [](CBlockHeader& h) { h.nonce2 = 1; },
    [](CBlockHeader& h) { h.nonce3 = 1; },
    [](CBlockHeader& h) { h.extranonce[7] = 1; },
    [](CBlockHeader& h) { h.time_offset = 1; },
    [](CBlockHeader& h) { h.header_flags = 8; },
    [](CBlockHeader& h) { h.xor_key_mask_clear_bits = 1; },
    [](CBlockHeader& h) { h.xor_key[15] = 1; },
    [](CBlockHeader& h) { h.mm_rhs.data()[31] = 1; },
};
// Used only in failure messages; the order must follow SET_FIELD, as must the columns of both
// tables below.
const char* const FIELD_NAMES[8] = {"nonce2", "nonce3", "extranonce", "time_offset", "header_flags",
                                    "xor_key_mask_clear_bits", "xor_key", "mm_rhs"};
// F: must be zero for the kind; '.': free. C: cleared by ClearExtensionFields.
const char* const FORBIDDEN[4] = {"........", "FFFFFFFF", "...FFFFF", "....FFF."};
// The row is the kind id and the column the field. The two tables differ only in row 0: blake2b
// accepts xor_key_mask_clear_bits and xor_key, yet ClearExtensionFields still resets them.
const char* const CLEARED[4] = {".....CC.", "CCCCCCCC", "...CCCCC", "....CCC."};

//! Counts how often the fp8gym kind computes its hash.
class CountingFp8GymWork : public Consensus::Fp8GymWork
{
public:
    // Mutable because Hash is const and the counter is read on a const object.
    mutable int m_hashes{0};

protected:
    std::optional<uint256> Hash(const CBlockHeader& header) const override
    {
        // Counted before delegating, so an attempt that yields no hash is counted too.
        ++m_hashes;
        return Fp8GymWork::Hash(header);
    }
};

//! Finds a nonce whose work hash meets an easy target (about every second nonce does).
void Mine(CBlockHeader& h, const Consensus::Params& p)
{
    // A header that already passes keeps its nonce. With the easy limit, 64 misses in a row have a
    // chance of about 2^-64. Running out of tries is not reported here, so callers check the
    // result themselves.
    for (int i = 0; i < 64 && !CheckProofOfWorkForKind(h, p); ++i) ++h.nNonce;
}

} // namespace

TEST(WorkKindsTest, Registry)
{
    const char* names[] = {"blake2b", "sha256d", "fp8gym", "poseidon2"};
    const uint64_t factors[4][2] = {{1, 1}, {1, 1}, {1, 79256}, {32, 1}};
    for (uint32_t id = 0; id < 4; ++id) {
        const Consensus::WorkKind* k = GetWorkKindById(id);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->Id(), id);
        EXPECT_EQ(k->Name(), names[id]);
        EXPECT_EQ(k->FirstLimitFactor(), factors[id][0]);
        EXPECT_EQ(k->SecondLimitFactor(), factors[id][1]);
        EXPECT_EQ(k->StartHeight(), 0);
        // An end height of 0 means no end: the kind is still active at the largest height, as
        // checked below.
        EXPECT_EQ(k->EndHeight(), 0);
        EXPECT_TRUE(k->IsActive(0));
        EXPECT_TRUE(k->IsActive(std::numeric_limits<int32_t>::max()));
        EXPECT_EQ(GetWorkKindById(id), k); // one instance for the whole process
    }
    EXPECT_EQ(GetWorkKindById(4), nullptr);
    EXPECT_EQ(GetWorkKindById(255), nullptr);
    // 0x100 would turn into kind 0 if the id were cut to eight bits before the lookup.
    EXPECT_EQ(GetWorkKindById(0x100), nullptr);
}

TEST(WorkKindsTest, KindFromVersionAndReservedBits)
{
    EXPECT_EQ(WorkKindFromVersion(0x00000200, 0), std::nullopt); // classic header
    EXPECT_EQ(WorkKindFromVersion(0x80000000, 0), 0);
    // Bits 8 and 9 hold the kind, so 0x304 gives 3 and the low byte 0x04 plays no part. Bit 31
    // marks a header that has a kind at all.
    EXPECT_EQ(WorkKindFromVersion(0x80000304, 0), 3);
    EXPECT_EQ(WorkKindFromVersion(0x80000100, WORK_KIND_RESERVED_MASK), 1);
    EXPECT_EQ(WorkKindFromVersion(0x80000500, WORK_KIND_RESERVED_MASK), std::nullopt); // bit 10
    EXPECT_EQ(WorkKindFromVersion(0x90000200, WORK_KIND_RESERVED_MASK), 2); // bit 28 is not reserved
    // Bit 27 is reserved, unlike its neighbour bit 28 above.
    EXPECT_EQ(WorkKindFromVersion(0x88000200, WORK_KIND_RESERVED_MASK), std::nullopt);

    const Consensus::Params p = TestParams();
    CBlockHeader h = KindHeader(2);
    h.nVersion |= 0x00010000; // a reserved bit
    struct Case {
        int32_t height;
        std::optional<uint8_t> kind;
    };
    // The unlock height is inclusive: at 99 the reserved bit leaves the header without a kind, at
    // 100 the same header is kind 2.
    for (const Case& c : {Case{p.nVersionReservedUnlockHeight - 1, std::nullopt}, Case{p.nVersionReservedUnlockHeight, 2},
                          Case{-1, std::nullopt}, Case{0, std::nullopt}}) {
        h.height = c.height;
        EXPECT_EQ(HeaderWorkKind(h, p), c.kind) << c.height;
    }
    // A negative height applies the mask even when the network unlocked from the start.
    Consensus::Params unlocked = p;
    unlocked.nVersionReservedUnlockHeight = 0;
    h.height = -5;
    EXPECT_EQ(HeaderWorkKind(h, unlocked), std::nullopt);
    h.height = 0;
    EXPECT_EQ(HeaderWorkKind(h, unlocked), 2);
}

TEST(WorkKindsTest, SetWorkKind)
{
    struct Case {
        int32_t version;
        uint8_t id;
        int32_t expected;
    };
    // Only the kind bits are replaced, so 0x204 with kind 3 becomes 0x304. Where that would leave
    // a value below 4, the result is 4: 0x300 with kind 0 would drop to 0, and 3 with kind 0 would
    // stay 3.
    const Case cases[] = {
        {0, 0, 4}, {0, 2, 0x200}, {3, 0, 4}, {0x300, 0, 4}, {0x300, 1, 0x100},
        {0x20000000, 1, 0x20000100}, {0x20000000, 0, 0x20000000}, {0x204, 3, 0x304},
    };
    for (const Case& c : cases) {
        CBlockHeader h;
        h.nVersion = c.version;
        SetWorkKind(h, c.id);
        EXPECT_TRUE(h.header_v2);
        EXPECT_EQ(h.nVersion, c.expected) << std::hex << c.version << " " << int(c.id);
        // nVersion is stored without bit 31 here; WireVersion supplies it from header_v2, and
        // without it no kind would be found.
        EXPECT_EQ(WorkKindFromVersion(h.WireVersion(), 0), c.id);
    }
}

// The kind x extension-field matrix, both for the check and for the clearing.
TEST(WorkKindsTest, ExtensionFieldMatrix)
{
    for (uint32_t id = 0; id < 4; ++id) {
        const Consensus::WorkKind& kind = *GetWorkKindById(id);
        const CBlockHeader zero = KindHeader(static_cast<uint8_t>(id));
        EXPECT_TRUE(kind.CheckExtensionFields(zero));
        for (std::size_t f = 0; f < SET_FIELD.size(); ++f) {
            CBlockHeader h = zero;
            h.txcount = 9; // never restricted, never cleared
            h.height = 12345;
            SET_FIELD[f](h);
            EXPECT_EQ(kind.CheckExtensionFields(h), FORBIDDEN[id][f] != 'F') << kind.Name() << " " << FIELD_NAMES[f];
            CBlockHeader cleared = h;
            kind.ClearExtensionFields(cleared);
            // A cleared field must return to its value in the untouched header, and an uncleared
            // one must survive. txcount and height are then set again because the untouched header
            // lacks the values given to h.
            CBlockHeader expected = CLEARED[id][f] == 'C' ? zero : h;
            expected.txcount = 9;
            expected.height = 12345;
            EXPECT_EQ(cleared, expected) << kind.Name() << " " << FIELD_NAMES[f];
            EXPECT_TRUE(kind.CheckExtensionFields(cleared) || CLEARED[id][f] != 'C');
        }
    }
}

TEST(WorkKindsTest, CheckWorkTargetBoundaries)
{
    const uint256 limit = ArithUint256ToBlob(REGTEST_LIMIT);
    const uint32_t bits = 0x1d00ffff;
    // Exponent 0x1d gives a shift of 8 * (29 - 3) = 208 bits. The comparison is strict, so a hash
    // equal to the target fails.
    const arith_uint256 target = arith_uint256{0xffff} << 208;
    EXPECT_TRUE(CheckWorkTarget(ArithUint256ToBlob(target - 1), bits, limit));
    EXPECT_FALSE(CheckWorkTarget(ArithUint256ToBlob(target), bits, limit));
    EXPECT_FALSE(CheckWorkTarget(ArithUint256ToBlob(target + 1), bits, limit));
    EXPECT_TRUE(CheckWorkTarget(uint256{}, bits, limit));
    // The hash is read least significant byte first: byte 31 is the top.
    uint256 top;
    // This is 2^248, far above the target of nearly 2^224. Read in the opposite byte order it
    // would be 1 and pass.
    top.data()[31] = 0x01;
    EXPECT_FALSE(CheckWorkTarget(top, bits, limit));
    uint256 bottom;
    bottom.data()[0] = 0xFF;
    EXPECT_TRUE(CheckWorkTarget(bottom, bits, limit));
    // At the limit itself.
    EXPECT_TRUE(CheckWorkTarget(ArithUint256ToBlob(REGTEST_LIMIT - 1), 0x207fffff, limit));
    EXPECT_FALSE(CheckWorkTarget(ArithUint256ToBlob(REGTEST_LIMIT), 0x207fffff, limit));
}

// Bad nBits fail for every kind, whatever the hash; fp8gym refuses them without hashing.
TEST(WorkKindsTest, BadBitsFailEveryKind)
{
    struct Case {
        uint32_t bits;
        const char* why;
    };
    // Bit 23 of the mantissa is the sign, which makes 0x04923456 negative. 0x01003456 shifts its
    // mantissa right by 16 bits and leaves 0. 0x21008000 is 0x8000 << 240 = 2^255, which fits in
    // 256 bits but exceeds the limit, so it is refused by the limit and not as an overflow.
    const Case bad[] = {
        {0x04923456, "negative"},  {0x00000000, "zero"}, {0x01003456, "zero mantissa after the shift"},
        {0xff123456, "overflow"},  {0x21008000, "above the limit"}, {0x2100ffff, "above the limit"}, {0x20800000, "negative zero is zero"},
        {0x2080ffff, "negative"},
    };
    const Consensus::Params p = TestParams();
    const CountingFp8GymWork counting;
    for (const Case& c : bad) {
        EXPECT_FALSE(DecodeWorkTarget(c.bits, p.kindPowLimits[0]).has_value()) << c.why;
        // A zero hash is below every positive target, so only the bits can cause the refusal.
        EXPECT_FALSE(CheckWorkTarget(uint256{}, c.bits, p.kindPowLimits[0])) << c.why;
        for (uint8_t id = 0; id < 4; ++id) {
            CBlockHeader h = KindHeader(id);
            h.nBits = c.bits;
            EXPECT_FALSE(GetWorkKindById(id)->CheckProofOfWork(h, c.bits, p)) << c.why << " kind " << int(id);
            EXPECT_FALSE(CheckProofOfWorkForKind(h, p)) << c.why;
        }
        EXPECT_FALSE(counting.CheckProofOfWork(KindHeader(2), c.bits, p)) << c.why;
    }
    // The target is decoded before the hash is computed, which spares a full matrix product on
    // headers that cannot pass.
    EXPECT_EQ(counting.m_hashes, 0);
    EXPECT_TRUE(DecodeWorkTarget(0x207fffff, p.kindPowLimits[0]).has_value());
    // The result is ignored because it depends on the nonce; only the single hash computation
    // matters.
    counting.CheckProofOfWork(KindHeader(2), 0x207fffff, p);
    EXPECT_EQ(counting.m_hashes, 1);
}

TEST(WorkKindsTest, TargetFromWork)
{
    const Consensus::Params p = TestParams();
    const arith_uint256 unit = arith_uint256{0x7fffff} << 200;
    for (uint8_t id = 0; id < 4; ++id) {
        const Consensus::WorkKind& k = *GetWorkKindById(id);
        // Work of 0 is treated like work of 1 and does not divide by zero. Targets are compared in
        // compact form, the form TargetFromWork returns.
        EXPECT_EQ(k.TargetFromWork(0, p), unit.GetCompact());
        EXPECT_EQ(k.TargetFromWork(1, p), unit.GetCompact());
        EXPECT_EQ(k.TargetFromWork(arith_uint256{1} << 100, p), (unit >> 100).GetCompact());
        // The quotient unit / (unit + 1) is 0 and is raised to 1.
        EXPECT_EQ(k.TargetFromWork(unit + 1, p), arith_uint256{1}.GetCompact()); // never zero
    }
    // The limit caps the unit target.
    Consensus::Params capped = p;
    capped.kindUnitTargets[2] = ArithUint256ToBlob(~arith_uint256{});
    EXPECT_EQ(GetWorkKindById(2)->TargetFromWork(1, capped), REGTEST_LIMIT.GetCompact());
}

TEST(WorkKindsTest, ScalePowLimits)
{
    const arith_uint256 max = ~arith_uint256{};
    // The result is the limit times both factors: 0x961eb * 79256 = 0xb58c2ca88, with the shift of
    // 192 unchanged. A zero operand or a product beyond 256 bits gives no value.
    EXPECT_EQ(ScalePowLimits(arith_uint256{0x961eb} << 192, 1, 79256), arith_uint256{0xb58c2ca88ull} << 192);
    EXPECT_EQ(ScalePowLimits(arith_uint256{0x961eb} << 192, 32, 1), arith_uint256{0x12c3d60} << 192);
    EXPECT_EQ(ScalePowLimits(0, 1, 1), std::nullopt);
    EXPECT_EQ(ScalePowLimits(1, 0, 1), std::nullopt);
    EXPECT_EQ(ScalePowLimits(1, 1, 0), std::nullopt);
    EXPECT_EQ(ScalePowLimits(max, 1, 1), max);
    // 2^256 - 1 is divisible by 3, so this product lands exactly on the maximum, and one more in
    // the limit overflows whichever factor holds the 3.
    EXPECT_EQ(ScalePowLimits(max / 3, 3, 1), max);
    EXPECT_EQ(ScalePowLimits(max / 3 + 1, 3, 1), std::nullopt);
    EXPECT_EQ(ScalePowLimits(max / 3 + 1, 1, 3), std::nullopt);
    // The factors alone multiply to almost 2^128, so their product must not be formed in 64 bits.
    EXPECT_EQ(ScalePowLimits(1, UINT64_MAX, UINT64_MAX), arith_uint256{UINT64_MAX} * arith_uint256{UINT64_MAX});
    EXPECT_EQ(ScalePowLimits(arith_uint256{1} << 129, UINT64_MAX, UINT64_MAX), std::nullopt);
}

TEST(WorkKindsTest, WorkHashes)
{
    const CBlockHeader b = KindHeader(0);
    EXPECT_EQ(GetWorkKindById(0)->WorkHash(b), b.GetHash());

    const CBlockHeader s = KindHeader(1);
    EXPECT_EQ(GetWorkKindById(1)->WorkHash(s), WorkDigest(s));
    EXPECT_EQ(WorkDigest(s), GetBlockIdentity(s));

    const CBlockHeader q = KindHeader(3);
    const Poseidon2Output out = Poseidon2HeaderHash(q);
    const auto qh = GetWorkKindById(3)->WorkHash(q);
    ASSERT_TRUE(qh.has_value());
    // The output's first byte becomes byte 31, the most significant one for CheckWorkTarget, so
    // the output is compared as a big-endian number.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(qh->data()[31 - i], out[i]);

    const CBlockHeader f = KindHeader(2);
    EXPECT_EQ(GetWorkKindById(2)->WorkHash(f), Fp8GymHash(f));

    // A classic header has no hash of these kinds and fails their checks without aborting.
    const Consensus::Params p = TestParams();
    for (uint8_t id = 1; id < 4; ++id) {
        CBlockHeader classic = KindHeader(id);
        classic.header_v2 = false;
        EXPECT_EQ(GetWorkKindById(id)->WorkHash(classic), std::nullopt) << int(id);
        // The bits are valid and easy, so the failure comes from the absent hash and not from the
        // target.
        EXPECT_FALSE(GetWorkKindById(id)->CheckProofOfWork(classic, 0x207fffff, p)) << int(id);
    }

    // A missing work hash cannot be handed to the target comparison: it has no uint256 to give.
    static_assert(std::is_same_v<decltype(GetWorkKindById(2)->WorkHash(f)), std::optional<uint256>>);
    static_assert(!std::is_invocable_v<decltype(&CheckWorkTarget), std::optional<uint256>, uint32_t, uint256>);
    static_assert(!std::is_convertible_v<std::optional<uint256>, uint256>);
}

TEST(WorkKindsTest, ProofOfWorkPerKind)
{
    const Consensus::Params p = TestParams();
    for (uint8_t id = 0; id < 4; ++id) {
        CBlockHeader h = KindHeader(id);
        Mine(h, p);
        ASSERT_TRUE(CheckProofOfWorkForKind(h, p)) << int(id);
        // Reserved bits below the unlock height fail; from the unlock height they select the kind.
        CBlockHeader r = h;
        r.nVersion |= 0x400;
        r.height = p.nVersionReservedUnlockHeight - 1;
        EXPECT_FALSE(CheckProofOfWorkForKind(r, p));
        // A classic header has no kind.
        CBlockHeader classic = h;
        classic.header_v2 = false;
        EXPECT_FALSE(CheckProofOfWorkForKind(classic, p));
        // The header's own nBits is what counts.
        CBlockHeader hard = h;
        // Decodes to target 1, which only an all-zero hash could beat.
        hard.nBits = 0x03000001;
        EXPECT_FALSE(CheckProofOfWorkForKind(hard, p));
    }

    // sha256d: nonce2 leaves the digest unchanged, yet fails the check.
    CBlockHeader s = KindHeader(1);
    Mine(s, p);
    ASSERT_TRUE(CheckProofOfWorkForKind(s, p));
    s.nonce2 = 1;
    // The kind's own CheckProofOfWork looks at the digest and target alone;
    // CheckProofOfWorkForKind also applies the extension-field rule. Without that rule, one piece
    // of work would serve for many values of nonce2.
    EXPECT_TRUE(GetWorkKindById(1)->CheckProofOfWork(s, s.nBits, p));
    EXPECT_FALSE(CheckProofOfWorkForKind(s, p));

    // poseidon2 may carry time_offset and mm_rhs; fp8gym may not.
    CBlockHeader q = KindHeader(3);
    q.time_offset = 9;
    q.mm_rhs.data()[0] = 1;
    Mine(q, p);
    EXPECT_TRUE(CheckProofOfWorkForKind(q, p));
    CBlockHeader f = KindHeader(2);
    f.time_offset = 9;
    // The header was not mined, so this check shows that the field itself is refused,
    // independently of the hash.
    EXPECT_FALSE(IsWorkKindActiveForHeader(f, p));
    EXPECT_FALSE(CheckProofOfWorkForKind(f, p));
}

// The genesis header is exempt by identity; a header that merely looks like one is not.
TEST(WorkKindsTest, GenesisExemptionIsKeyedOnIdentity)
{
    Consensus::Params p = TestParams();
    CBlockHeader genesis = KindHeader(0);
    genesis.hashPrevBlock.SetNull();
    genesis.height = 0;
    genesis.nBits = 0x03000001; // target 1: no header meets it
    ASSERT_FALSE(CheckProofOfWorkForKind(genesis, p));
    // Taken once the header is final, since changing a field such as nNonce gives another identity
    // and loses the exemption.
    p.hashGenesisBlock = GetBlockIdentity(genesis);
    EXPECT_TRUE(CheckProofOfWorkForKind(genesis, p));

    CBlockHeader other = genesis;
    other.nNonce += 1; // also a null previous hash, another identity
    EXPECT_FALSE(CheckProofOfWorkForKind(other, p));
    // The exemption does not waive the kind rules.
    CBlockHeader classic = genesis;
    classic.header_v2 = false;
    // The exemption is keyed to the classic header itself, so the refusal below can only come from
    // its having no kind.
    p.hashGenesisBlock = GetBlockIdentity(classic);
    EXPECT_FALSE(CheckProofOfWorkForKind(classic, p));
}
