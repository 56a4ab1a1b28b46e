// SHAKE128/256 and SHA3-256/384/512 in all three forms against FIPS 202 values and a table of
// outputs computed once with Python's hashlib, with absorbs and squeezes split around block edges.

#include <crypto/keccak.h>
#include <mldsa/fips202.h>
#include <mldsa/sponge.h>
#include <util/sanitizer.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <test/util/source_paths.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A lone "-" stands for an empty byte string, because a blank column would be skipped by the `>>`
// reads in LoadTable. Digits are taken in pairs, so "0aff" gives 0x0a, 0xff and an unpaired last
// digit is dropped; a pair that does not start with a hex digit makes std::stoul throw.
Bytes Hex(const std::string& s)
{
    Bytes out;
    if (s == "-") return out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

//! The table's input generator: byte i = (i*167 + tag*13 + (i>>7)) mod 256.
Bytes Gen(size_t len, unsigned tag)
{
    Bytes v(len);
    // The cast does the mod 256. The shift term keeps the pattern from repeating after 256 bytes:
    // with tag 3, byte 0 is 39, while byte 256 is 41, so blocks swapped or absorbed twice change
    // the digest.
    for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(i * 167 + tag * 13 + (i >> 7));
    return v;
}

enum class Alg { SHAKE128, SHAKE256, SHA3_256, SHA3_384, SHA3_512 };

// Block size in bytes: the 200-byte Keccak state less twice the security strength, so SHAKE128
// gives 200 - 32 = 168 and SHA3-512 gives 200 - 128 = 72. Tests derive their split points from it.
size_t Rate(Alg a)
{
    switch (a) {
    case Alg::SHAKE128: return 168;
    case Alg::SHAKE256:
    case Alg::SHA3_256: return 136;
    case Alg::SHA3_384: return 104;
    case Alg::SHA3_512: return 72;
    }
    // Reached just for a value outside the enumerators. AbsorbOnce divides by the rate, so a new
    // algorithm needs its own case above.
    return 0;
}

bool IsShake(Alg a) { return a == Alg::SHAKE128 || a == Alg::SHAKE256; }

// The algorithm travels beside the context, not inside it as far as these helpers go, so the same
// `a` must be handed to init, absorb, clone and finish of one context.
void IncInit(Alg a, KeccakIncCtx& c)
{
    switch (a) {
    case Alg::SHAKE128: Shake128IncInit(c); break;
    case Alg::SHAKE256: Shake256IncInit(c); break;
    case Alg::SHA3_256: Sha3_256IncInit(c); break;
    case Alg::SHA3_384: Sha3_384IncInit(c); break;
    case Alg::SHA3_512: Sha3_512IncInit(c); break;
    }
}

void IncAbsorb(Alg a, KeccakIncCtx& c, const uint8_t* in, size_t n)
{
    switch (a) {
    case Alg::SHAKE128: Shake128IncAbsorb(c, in, n); break;
    case Alg::SHAKE256: Shake256IncAbsorb(c, in, n); break;
    case Alg::SHA3_256: Sha3_256IncAbsorb(c, in, n); break;
    case Alg::SHA3_384: Sha3_384IncAbsorb(c, in, n); break;
    case Alg::SHA3_512: Sha3_512IncAbsorb(c, in, n); break;
    }
}

void IncClone(Alg a, KeccakIncCtx& dst, const KeccakIncCtx& src)
{
    switch (a) {
    case Alg::SHAKE128: Shake128IncClone(dst, src); break;
    case Alg::SHAKE256: Shake256IncClone(dst, src); break;
    case Alg::SHA3_256: Sha3_256IncClone(dst, src); break;
    case Alg::SHA3_384: Sha3_384IncClone(dst, src); break;
    case Alg::SHA3_512: Sha3_512IncClone(dst, src); break;
    }
}

//! Finalises and produces outlen bytes (SHAKE: in squeeze pieces of the given sizes, cycled).
Bytes IncFinish(Alg a, KeccakIncCtx& c, size_t outlen, const std::vector<size_t>& squeezes = {})
{
    // The SHA3 finalizers take no length and write a full digest, so outlen must be at least 32,
    // 48 or 64 bytes for them; `squeezes` has no effect there.
    Bytes out(outlen);
    switch (a) {
    case Alg::SHAKE128:
    case Alg::SHAKE256: {
        const bool s128 = a == Alg::SHAKE128;
        s128 ? Shake128IncFinalize(c) : Shake256IncFinalize(c);
        size_t done = 0, k = 0;
        while (done < outlen) {
            // Sizes are taken in rotation and clipped to what is left. For outlen 200 and {0, 1,
            // 0, 167} the pieces are 0, 1, 0, 167, 0, 1, 0, 31. A non-empty list needs at least
            // one nonzero size, or `done` stays put and the loop does not end.
            size_t piece = squeezes.empty() ? outlen : squeezes[k++ % squeezes.size()];
            if (piece > outlen - done) piece = outlen - done;
            s128 ? Shake128IncSqueeze(out.data() + done, piece, c) : Shake256IncSqueeze(out.data() + done, piece, c);
            done += piece;
        }
        // SHAKE output can be drawn in many calls, so the state has to outlive finalize and is
        // released here; the SHA3 finalizers below release by themselves.
        s128 ? Shake128IncRelease(c) : Shake256IncRelease(c);
        break;
    }
    case Alg::SHA3_256: Sha3_256IncFinalize(out.data(), c); break;
    case Alg::SHA3_384: Sha3_384IncFinalize(out.data(), c); break;
    case Alg::SHA3_512: Sha3_512IncFinalize(out.data(), c); break;
    }
    return out;
}

// outlen steers the SHAKE branches alone. For SHA3 it merely sizes the buffer, so it has to match
// the digest length for the comparison in the tests to hold.
Bytes OneShot(Alg a, const Bytes& in, size_t outlen)
{
    Bytes out(outlen);
    switch (a) {
    case Alg::SHAKE128: shake128(out.data(), outlen, in.data(), in.size()); break;
    case Alg::SHAKE256: shake256(out.data(), outlen, in.data(), in.size()); break;
    case Alg::SHA3_256: Sha3_256(out.data(), in.data(), in.size()); break;
    case Alg::SHA3_384: Sha3_384(out.data(), in.data(), in.size()); break;
    case Alg::SHA3_512: Sha3_512(out.data(), in.data(), in.size()); break;
    }
    return out;
}

//! Absorb-once then whole blocks, cut to outlen (SHAKE only).
Bytes AbsorbOnce(Alg a, const Bytes& in, size_t outlen)
{
    const size_t r = Rate(a);
    // The block interface counts in whole blocks, so the buffer is rounded up: outlen 200 at rate
    // 168 gives (200 + 167) / 168 = 2 blocks, 336 bytes, and the resize below trims the surplus.
    Bytes out((outlen + r - 1) / r * r);
    KeccakCtx c;
    if (a == Alg::SHAKE128) {
        Shake128AbsorbOnce(c, in.data(), in.size());
        Shake128SqueezeBlocks(out.data(), out.size() / r, c);
        Shake128Release(c);
    } else {
        // Anything other than SHAKE128 lands here, so callers must filter out the SHA3 algorithms
        // first, as the table test does with IsShake.
        Shake256AbsorbOnce(c, in.data(), in.size());
        Shake256SqueezeBlocks(out.data(), out.size() / r, c);
        Shake256Release(c);
    }
    out.resize(outlen);
    return out;
}

// Feeds the input in pieces whose sizes rotate through `pieces`, then finishes through IncFinish.
// The list must not be empty, since its size is a divisor. Empty input makes no absorb call at
// all, so init is followed directly by finalize.
Bytes Incremental(Alg a, const Bytes& in, size_t outlen, const std::vector<size_t>& pieces,
                  const std::vector<size_t>& squeezes = {})
{
    KeccakIncCtx c;
    IncInit(a, c);
    size_t done = 0, k = 0;
    while (done < in.size()) {
        size_t piece = pieces[k++ % pieces.size()];
        if (piece > in.size() - done) piece = in.size() - done;
        IncAbsorb(a, c, in.data() + done, piece);
        done += piece;
        // The bound leaves room for lists that mix in zeros: {0, 1, 0, r - 1} advances on every
        // second call, about two calls per byte at worst against four allowed. If it does trigger,
        // part of the input is missing and the digest comparison fails.
        if (k > 4 * in.size() + 8) break; // all-zero piece lists cannot loop forever
    }
    return IncFinish(a, c, outlen, squeezes);
}

struct TableCase {
    Alg alg;
    std::string name;
    Bytes in;
    size_t outlen;
    Bytes expected;
};

std::vector<TableCase> LoadTable()
{
    // A missing file is recorded as a failure but does not stop the function; it then returns an
    // empty table.
    std::ifstream f(std::string(HALMIRET_TEST_DATA_DIR) + "/mldsa/fips202_hashlib.txt");
    EXPECT_TRUE(f.good());
    std::vector<TableCase> cases;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ss(line);
        std::string name, out;
        size_t inlen, outlen;
        unsigned tag;
        // Columns are algorithm name, input length, generator tag, output length and expected hex.
        // The input itself is not stored; Gen rebuilds it from length and tag.
        ss >> name >> inlen >> tag >> outlen >> out;
        // A name that matches none of the first four is treated as SHA3-512, so a misspelt row
        // shows up as a digest mismatch instead of a parse error.
        Alg a = name == "shake128"   ? Alg::SHAKE128
                : name == "shake256" ? Alg::SHAKE256
                : name == "sha3_256" ? Alg::SHA3_256
                : name == "sha3_384" ? Alg::SHA3_384
                                     : Alg::SHA3_512;
        cases.push_back({a, name, Gen(inlen, tag), outlen, Hex(out)});
    }
    return cases;
}

TEST(ShakeTest, Fips202EmptyAndAbcValues)
{
    const Bytes empty;
    const auto s128 =
        Hex("7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef263cb1eea988004b93103cfb0aeefd2a686e01fa4a58"
            "e8a3639ca8a1e3f9ae57e235b8cc873c23dc62b8d260169afa2f75ab916a58d974918835d25e6a435085b2badfd6dfaac359a5efbb"
            "7bcc4b59d538df9a04302e10c8bc1cbf1a0b3a5120ea17cda7cfad765f5623474d368ccca8af0007cd9f5e4c849f167a580b14aabd"
            "efaee7eef47cb0fca9767be1fda69419dfb927e9df07348b196691abaeb580b32def58538b8d23f877");
    const auto s256 =
        Hex("46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762fd75dc4ddd8c0f200cb05019d67b592f6fc821c4947"
            "9ab48640292eacb3b7c4be141e96616fb13957692cc7edd0b45ae3dc07223c8e92937bef84bc0eab862853349ec75546f58fb7c277"
            "5c38462c5010d846c185c15111e595522a6bcd16cf86f3d122109e3b1fdd943b6aec468a2d621a7c06c6a957c62b54dafc3be87567"
            "d677231395f6147293b68ceab7a9e0c58d864e8efde4e1b9a46cbe854713672f5caaae314ed9083dab");
    // A shorter SHAKE output is a prefix of a longer one, so one reference string serves both
    // lengths. 32 bytes fit in the first block, while 200 exceed both rates (168 and 136) and need
    // a second one.
    for (size_t outlen : {size_t{32}, size_t{200}}) {
        const Bytes e128(s128.begin(), s128.begin() + outlen), e256(s256.begin(), s256.begin() + outlen);
        EXPECT_EQ(OneShot(Alg::SHAKE128, empty, outlen), e128);
        EXPECT_EQ(AbsorbOnce(Alg::SHAKE128, empty, outlen), e128);
        EXPECT_EQ(Incremental(Alg::SHAKE128, empty, outlen, {1}), e128);
        EXPECT_EQ(OneShot(Alg::SHAKE256, empty, outlen), e256);
        EXPECT_EQ(AbsorbOnce(Alg::SHAKE256, empty, outlen), e256);
        EXPECT_EQ(Incremental(Alg::SHAKE256, empty, outlen, {1}), e256);
    }
    const Bytes abc{'a', 'b', 'c'};
    const struct {
        Alg alg;
        const char* hex;
    } sha3[] = {
        {Alg::SHA3_256, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        {Alg::SHA3_384,
         "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1edf228376d25"},
        {Alg::SHA3_512, "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e393"
                        "4057340b4cf408d5a56592f8274eec53f0"},
    };
    for (const auto& t : sha3) {
        const Bytes e = Hex(t.hex);
        EXPECT_EQ(OneShot(t.alg, abc, e.size()), e);
        EXPECT_EQ(Incremental(t.alg, abc, e.size(), {1}), e);
    }
}

TEST(ShakeTest, HashlibTableInEveryFormAndSplit)
{
    const auto cases = LoadTable();
    // Without the exact row count, a truncated or missing table would let the loop below pass
    // after checking few rows or none.
    ASSERT_EQ(cases.size(), 85u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " inlen " + std::to_string(c.in.size()) + " outlen " + std::to_string(c.outlen));
        const size_t r = Rate(c.alg);
        EXPECT_EQ(OneShot(c.alg, c.in, c.outlen), c.expected);
        // Absorb pieces that end on, just before and just after block edges, and empty pieces.
        const std::vector<std::vector<size_t>> splits = {
            {c.in.size() + 1}, {r - 1, 1}, {r, 0}, {r + 1}, {0, 1, 0, r - 1}, {1}, {7, 0, 13, r, 2 * r - 3}};
        // Piece sizes are clipped to the remaining input, so the first list absorbs everything in
        // one call. The expected digest is the same for all splits, which shows that call
        // boundaries leave no trace in the state.
        for (const auto& split : splits) EXPECT_EQ(Incremental(c.alg, c.in, c.outlen, split), c.expected);
        if (IsShake(c.alg)) {
            EXPECT_EQ(AbsorbOnce(c.alg, c.in, c.outlen), c.expected);
            const std::vector<std::vector<size_t>> squeezes = {{1},     {r - 1},          {r},
                                                               {r + 1}, {0, 1, 0, r - 1}, {1, 167, 1}};
            // The absorb split stays fixed here so that a mismatch points at the squeeze side.
            // With {1, 167, 1} the second piece ends exactly on SHAKE128's 168-byte edge, but runs
            // over SHAKE256's 136-byte one.
            for (const auto& sq : squeezes) EXPECT_EQ(Incremental(c.alg, c.in, c.outlen, {r + 1}, sq), c.expected);
        }
    }
}

TEST(ShakeTest, CloneTakenMidAbsorbEvolvesIndependently)
{
    for (const auto& c : LoadTable()) {
        // Both halves must be non-empty: a one-byte input would give cut = 0 and a clone of a
        // context that has absorbed nothing.
        if (c.in.size() < 2) continue;
        SCOPED_TRACE(c.name + " inlen " + std::to_string(c.in.size()));
        const size_t cut = c.in.size() / 2;
        KeccakIncCtx orig, copy;
        IncInit(c.alg, orig);
        IncAbsorb(c.alg, orig, c.in.data(), cut);
        IncClone(c.alg, copy, orig);
        // Diverge the original; the copy must not see it.
        const Bytes junk = Gen(300, 99);
        // 300 bytes exceed the largest rate, 168, so the original is permuted at least once. This
        // has to come before the copy's second half: state shared between the two would then spoil
        // the copy's digest.
        IncAbsorb(c.alg, orig, junk.data(), junk.size());
        IncAbsorb(c.alg, copy, c.in.data() + cut, c.in.size() - cut);
        // Finishing the copy also releases it. The original is finished afterwards, so it is
        // checked too that this release leaves the original's state intact.
        EXPECT_EQ(IncFinish(c.alg, copy, c.outlen), c.expected);
        Bytes expected_orig = Bytes(c.in.begin(), c.in.begin() + cut);
        expected_orig.insert(expected_orig.end(), junk.begin(), junk.end());
        EXPECT_EQ(IncFinish(c.alg, orig, c.outlen), OneShot(c.alg, expected_orig, c.outlen));
    }
    // The absorb-once copies follow the same rule, for both widths: a copy taken before or after
    // a squeeze goes on from where the original stood.
    const Bytes in = Gen(500, 3);
    // Function pointers let one loop body run both widths; `block` is the rate in bytes, and
    // squeeze counts blocks, not bytes.
    struct Once {
        Alg alg;
        size_t block;
        void (*absorb)(KeccakCtx&, const uint8_t*, size_t);
        void (*squeeze)(uint8_t*, size_t, KeccakCtx&);
        void (*clone)(KeccakCtx&, const KeccakCtx&);
        void (*release)(KeccakCtx&);
    };
    for (const Once& o :
         {Once{Alg::SHAKE128, 168, Shake128AbsorbOnce, Shake128SqueezeBlocks, Shake128Clone, Shake128Release},
          Once{Alg::SHAKE256, 136, Shake256AbsorbOnce, Shake256SqueezeBlocks, Shake256Clone, Shake256Release}}) {
        const Bytes expected = OneShot(o.alg, in, o.block * 3);
        for (size_t before : {0, 1}) {
            SCOPED_TRACE(std::to_string(o.block) + " after " + std::to_string(before));
            KeccakCtx a, b;
            o.absorb(a, in.data(), in.size());
            Bytes oa(o.block * 3);
            // With before = 0 this squeezes zero blocks, so the clone is taken straight after the
            // absorb; with before = 1 it is taken one block into the output.
            o.squeeze(oa.data(), before, a);
            o.clone(b, a);
            o.squeeze(oa.data() + o.block * before, 3 - before, a);
            Bytes ob(o.block * (3 - before));
            o.squeeze(ob.data(), 3 - before, b);
            EXPECT_EQ(oa, expected);
            // The copy resumes at the point of cloning, so its output is compared from there: with
            // before = 1 it yields two blocks, matching expected from the second block on.
            EXPECT_TRUE(std::equal(ob.begin(), ob.end(), expected.begin() + o.block * before));
            o.release(a);
            o.release(b);
        }
    }
}

TEST(ShakeTest, LastByteOfPaddedBlockCarriesBothPadBits)
{
    // r − 1 zero bytes: the domain byte and the final bit share state byte r − 1. (The digests of
    // r − 1 byte inputs are in the hashlib table; this pins the byte itself.)
    for (Alg a : {Alg::SHAKE128, Alg::SHAKE256}) {
        const size_t r = Rate(a);
        // Zero input leaves the state all zero, so whatever is later found in byte r - 1 comes
        // from the padding alone.
        const Bytes zeros(r - 1, 0);
        KeccakIncCtx c;
        IncInit(a, c);
        IncAbsorb(a, c, zeros.data(), zeros.size());
        const uint64_t* st = c.m_block;
        // Lane 25, just past the 25 state lanes, holds the byte position within the block. At r -
        // 1 the block is one byte short of full, so no permutation has run yet.
        EXPECT_EQ(st[25], r - 1);
        a == Alg::SHAKE128 ? Shake128IncFinalize(c) : Shake256IncFinalize(c);
        // Picks one byte out of the little-endian lanes: for r = 168 byte 167 is lane 20, shifted
        // by 56. The SHAKE domain byte 0x1F combined with the final bit 0x80 gives 0x9F. It is
        // readable because finalize leaves the permutation to the first squeeze.
        EXPECT_EQ(static_cast<uint8_t>(st[(r - 1) / 8] >> (8 * ((r - 1) % 8))), 0x9F);
        EXPECT_EQ(st[25], 0u);
    }
    // The SHA3 finalizers go on to write the digest and release the context, leaving no padded
    // state to inspect, so the sponge step is called directly on a local state. Here 0x06 combined
    // with 0x80 gives 0x86.
    for (size_t r : {mldsa::SHA3_256_RATE, mldsa::SHA3_384_RATE, mldsa::SHA3_512_RATE}) {
        uint64_t st[25] = {};
        uint64_t pos = r - 1;
        mldsa::SpongeFinalize(st, pos, r, mldsa::SHA3_DOMAIN);
        EXPECT_EQ(static_cast<uint8_t>(st[(r - 1) / 8] >> (8 * ((r - 1) % 8))), 0x86);
    }
}

TEST(ShakeTest, SqueezeSplitsAndEmptySqueezes)
{
    const Bytes in = Gen(40, 5);
    // 169 bytes is one SHAKE128 block plus one byte, so the last byte needs a fresh permutation.
    const Bytes whole = OneShot(Alg::SHAKE128, in, 169);
    KeccakIncCtx c;
    Shake128IncInit(c);
    Shake128IncAbsorb(c, in.data(), in.size());
    Shake128IncFinalize(c);
    Bytes out(169);
    Shake128IncSqueeze(out.data(), 0, c);
    Shake128IncSqueeze(out.data(), 1, c);
    Shake128IncSqueeze(out.data() + 1, 167, c);
    // An empty squeeze exactly on the block edge must neither skip output nor disturb the
    // position; the byte after it still has to be number 168.
    Shake128IncSqueeze(out.data() + 168, 0, c);
    Shake128IncSqueeze(out.data() + 168, 1, c);
    EXPECT_EQ(out, whole);
    // Whole multiples of the rate in one shot.
    EXPECT_EQ(OneShot(Alg::SHAKE256, in, 272), Incremental(Alg::SHAKE256, in, 272, {1}, {136}));
}

TEST(ShakeTest, ReleaseIsIdempotent)
{
    KeccakIncCtx c;
    // Works because a newly constructed context is already in a state that release accepts.
    Shake256IncRelease(c); // never initialised
    Shake256IncInit(c);
    Shake256IncRelease(c);
    EXPECT_EQ(c.m_block, nullptr);
    Shake256IncRelease(c);

    uint8_t digest[32];
    // The released context is initialised again for another algorithm, so release must leave
    // nothing behind that init would trip over.
    Sha3_256IncInit(c);
    Sha3_256IncFinalize(digest, c); // releases by itself
    EXPECT_EQ(c.m_block, nullptr);
    Sha3_256IncRelease(c); // and a release after it is harmless

    KeccakCtx once;
    Shake128AbsorbOnce(once, digest, sizeof(digest));
    Shake128Release(once);
    Shake128Release(once);
    EXPECT_EQ(once.m_block, nullptr);
    // Destructors run on released contexts at scope exit.
}

TEST(ShakeTest, KeccakZeroStatePermutation)
{
    // First and last lanes of Keccak-f[1600] applied once and twice to the all-zero state.
    uint64_t st[25] = {};
    KeccakF1600(st);
    EXPECT_EQ(st[0], 0xF1258F7940E1DDE7ULL);
    EXPECT_EQ(st[24], 0xEAF1FF7B5CECA249ULL);
    // The second round starts from a state with nonzero lanes, which exercises mixing that an
    // all-zero input can hide.
    KeccakF1600(st);
    EXPECT_EQ(st[0], 0x2D5C954DF96ECB3CULL);
}

// Must run in a process of its own: the lowered hard limit cannot be raised again without
// privilege, and the memory taken below is not given back.
void AllocateContextWithHeapExhausted()
{
    // Cap the address space and fill what is left, so that the context's block cannot be allocated.
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = rlim_t{256} << 20;
    setrlimit(RLIMIT_AS, &lim);
    // Sizes go from large to small so that the big requests use up most of the space quickly and
    // the small ones then fill the gaps left over.
    for (size_t size : {size_t{1} << 20, size_t{4096}, size_t{512}, size_t{208}, size_t{64}, size_t{16}}) {
        // Through a volatile sink, or the compiler may drop the unused allocations.
        void* volatile sink;
        do {
            sink = std::malloc(size);
        } while (sink != nullptr);
    }
    KeccakIncCtx c;
    Shake128IncInit(c);
    // Reached if init returns despite the exhausted heap. Status 0 differs from the expected 111,
    // so the test fails, and _Exit skips destructors and exit handlers, which might need memory.
    std::_Exit(0);
}

TEST(ShakeDeathTest, AllocationFailureExitsWith111)
{
#if defined(HALMIRET_ASAN) || defined(HALMIRET_TSAN)
    GTEST_SKIP() << "the sanitizer's allocator cannot run under an address-space cap";
#endif
    // The threadsafe style starts the test binary afresh for the child instead of continuing from
    // a plain fork, so the address-space cap applies to a process that has not inherited this
    // one's heap.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(AllocateContextWithHeapExhausted(), ::testing::ExitedWithCode(111), "");
}

} // namespace
