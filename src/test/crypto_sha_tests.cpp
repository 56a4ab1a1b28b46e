// SHA-256 (every kernel this processor offers), SHA-512, SHA-1, RIPEMD-160 and SHA3-256 against
// FIPS 180-4 / FIPS 202 examples, NIST CAVP byte-oriented rows and the RIPEMD-160 designers' list.
// Every digest is also recomputed with the input written in small, odd-sized chunks, which is
// where buffering faults show.

#include <crypto/cpuid.h>
#include <crypto/ripemd160.h>
#include <crypto/sha1.h>
#include <crypto/sha256.h>
#include <crypto/sha256_kernels.h>
#include <crypto/sha3.h>
#include <crypto/sha512.h>
#include <util/hex.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Rows are filled positionally, so the field order is part of every table below. A row that gives
// just two strings is taken as hex and used once.
struct Case {
    std::string_view message; //!< hex, or text when `text` is set
    std::string_view digest;
    bool text{false};
    std::size_t repeat{1};    //!< the message is repeated this many times
};

// Expands a table row into the exact bytes to hash. The `text` flag matters even where the
// characters are valid hex: "1234567890" with `text` set is 10 bytes, repeated 8 times to 80,
// whereas hex parsing would make it 5 bytes.
Bytes CaseMessage(const Case& c)
{
    Bytes one = c.text ? Bytes(c.message.begin(), c.message.end()) : ParseHex<unsigned char>(c.message);
    Bytes all;
    // The final size is known up front, so the million-fold rows grow the buffer without
    // reallocating.
    all.reserve(one.size() * c.repeat);
    for (std::size_t i = 0; i < c.repeat; ++i) all.insert(all.end(), one.begin(), one.end());
    return all;
}

// Hashes `data` written in chunks of `chunk` bytes (0: one write) and returns the hex digest.
template <typename H>
std::string DigestOf(const Bytes& data, std::size_t chunk)
{
    H h;
    std::size_t pos = 0;
    // An empty message never enters the loop, so its digest comes from Finalize() on a hasher that
    // has had no Write() at all.
    while (pos < data.size()) {
        // The last chunk is cut to what remains: 112 bytes in chunks of 65 go in as 65 and then
        // 47. Inside the loop n is at least 1, so `pos` advances on each pass and the loop ends.
        const std::size_t n = chunk ? std::min(chunk, data.size() - pos) : data.size() - pos;
        // SHA3_256 is fed a span while the other hashers are given a pointer and a length. The
        // choice has to be `if constexpr`, because the branch not taken is then discarded and need
        // not compile for that H.
        if constexpr (std::is_same_v<H, SHA3_256>) {
            h.Write(std::span{data.data() + pos, n});
        } else {
            h.Write(data.data() + pos, n);
        }
        pos += n;
    }
    // The digest length comes from the hasher type, so one template serves the 20, 32 and 64 byte
    // digests. `out` is a real array, which is what makes sizeof(out) below the digest length and
    // not a pointer size.
    unsigned char out[H::OUTPUT_SIZE];
    h.Finalize(out);
    return HexStr(std::span<const unsigned char>{out, sizeof(out)});
}

// Runs each row once per chunk size and expects the same digest each time. A row that fails in a
// single write points at the algorithm or the table; one that fails just for some chunk sizes
// points at how partial blocks are carried between writes.
template <typename H>
void CheckCases(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        // Built once per row and shared by all chunk sizes, since the long messages are costly to
        // assemble.
        const Bytes data = CaseMessage(c);
        // The sizes sit around block edges: 63, 64 and 65 around the 64-byte block of SHA-256,
        // SHA-1 and RIPEMD-160, 127 just under SHA-512's 128-byte block, and 137 just over
        // SHA3-256's 136-byte rate. A chunk of 7 divides none of these, so block edges fall at
        // changing offsets inside a chunk.
        for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{63}, std::size_t{64},
                                  std::size_t{65}, std::size_t{127}, std::size_t{137}}) {
            // Skips the million-byte rows here, which would take a million Write() calls each.
            // They still run in chunks of 7, about 143,000 calls.
            if (chunk == 1 && data.size() > 100000) continue;
            // A non-fatal check, so one bad combination doesn't hide the others. The message is
            // clipped to 40 characters to keep failure output readable.
            EXPECT_EQ(DigestOf<H>(data, chunk), c.digest) << "message " << c.message.substr(0, 40) << " x" << c.repeat
                                                          << ", chunks of " << chunk;
        }
    }
}

// Padding adds one marker byte and an 8-byte length. 55 bytes therefore fill one block exactly (55
// + 1 + 8 = 64), while 56 bytes force a second block that holds padding alone.
const std::vector<Case> SHA256_CASES = {
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", true},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", true},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu", "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1", true},
    {"a", "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", true, 1000000},
    // CAVP SHA256ShortMsg (0, 1, 55, 56, 63, 64 bytes: each side of the padding boundaries) and LongMsg.
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"d3", "28969cdfa74a12c82f3bad960b0b000aca2ac329deea5c2328ebc6f2ba9802c1"},
    {"3ebfb06db8c38d5ba037f1363e118550aad94606e26835a01af05078533cc25f2f39573c04b632f62f68c294ab31f2a3e2a1a0d8c2be51", "6595a2ef537a69ba8583dfbf7f5bec0ab1f93ce4c8ee1916eff44a93af5749c4"},
    {"2d52447d1244d2ebc28650e7b05654bad35b3a68eedc7f8515306b496d75f3e73385dd1b002625024b81a02f2fd6dffb6e6d561cb7d0bd7a", "cfb88d6faf2de3a69d36195acec2e255e2af2b7d933997f348e09f6ce5758360"},
    {"e2f76e97606a872e317439f1a03fcd92e632e5bd4e7cbc4e97f1afc19a16fde92d77cbe546416b51640cddb92af996534dfd81edb17c4424cf1ac4d75aceeb", "18041bd4665083001fba8c5411d2d748e8abbfdcdfd9218cb02b68a78e7d4c23"},
    {"5a86b737eaea8ee976a0a24da63e7ed7eefad18a101c1211e2b3650c5187c2a8a650547208251f6d4237e661c7bf4c77f335390394c37fa1a9f9be836ac28509", "42e61e174fbb3897d6dd6cef3dd2802fe67b331953b06114a65c772859dfc1aa"},
    {"451101250ec6f26652249d59dc974b7361d571a8101cdfd36aba3b5854d3ae086b5fdd4597721b66e3c0dc5d8c606d9657d0e323283a5217d1f53f2f284f57b85c8a61ac8924711f895c5ed90ef17745ed2d728abd22a5f7a13479a462d71b56c19a74a40b655c58edfe0a188ad2cf46cbf30524f65d423c837dd1ff2bf462ac4198007345bb44dbb7b1c861298cdf61982a833afc728fae1eda2f87aa2c9480858bec", "3c593aa539fdcdae516cdf2f15000f6634185c88f505b39775fb9ab137a10aa2"},
};

// Blocks are 128 bytes and the length field is 16, so the edge lies at 111 bytes (111 + 1 + 16 =
// 128). A 112-byte message already needs a second block.
const std::vector<Case> SHA512_CASES = {
    {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f", true},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu", "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909", true},
    {"a", "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b", true, 1000000},
    // CAVP SHA512ShortMsg (0, 1, 111, 112, 127, 128 bytes).
    {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"21", "3831a6a6155e509dee59a7f451eb35324d8f8f2df6e3708894740f98fdee23889f4de5adb0c5010dfb555cda77c8ab5dc902094c52de3278f35a75ebc25f093a"},
    {"324533e685f1852e358eea8ea8b81c288b3f3beb1f2bc2b8d3fdbac318382e3d7120de30c9c237aa0a34831deb1e5e060a7969cd3a9742ec1e64b354f7eb290cba1c681c66cc7ea994fdf5614f604d1a2718aab581c1c94931b1387e4b7dc73635bf3a7301174075fa70a9227d85d3", "3b26c5170729d0814153becb95f1b65cd42f9a6d0649d914e4f69d938b5e9dc041cd0f5c8da0b484d7c7bc7b1bdefb08fe8b1bfedc81109345bc9e9a399feedf"},
    {"518985977ee21d2bf622a20567124fcbf11c72df805365835ab3c041f4a9cd8a0ad63c9dee1018aa21a9fa3720f47dc48006f1aa3dba544950f87e627f369bc2793ede21223274492cceb77be7eea50e5a509059929a16d33a9f54796cde5770c74bd3ecc25318503f1a41976407aff2", "c00926a374cde55b8fbd77f50da1363da19744d3f464e07ce31794c5a61b6f9c85689fa1cfe136553527fd876be91673c2cac2dd157b2defea360851b6d92cf4"},
    {"c13e6ca3abb893aa5f82c4a8ef754460628af6b75af02168f45b72f8f09e45ed127c203bc7bb80ff0c7bd96f8cc6d8110868eb2cfc01037d8058992a6cf2effcbfe498c842e53a2e68a793867968ba18efc4a78b21cdf6a11e5de821dcabab14921ddb33625d48a13baffad6fe8272dbdf4433bd0f7b813c981269c388f001", "6e56f77f6883d0bd4face8b8d557f144661989f66d51b1fe4b8fc7124d66d9d20218616fea1bcf86c08d63bf8f2f21845a3e519083b937e70aa7c358310b5a7c"},
    {"fd2203e467574e834ab07c9097ae164532f24be1eb5d88f1af7748ceff0d2c67a21f4e4097f9d3bb4e9fbf97186e0db6db0100230a52b453d421f8ab9c9a6043aa3295ea20d2f06a2f37470d8a99075f1b8a8336f6228cf08b5942fc1fb4299c7d2480e8e82bce175540bdfad7752bc95b577f229515394f3ae5cec870a4b2f8", "a21b1077d52b27ac545af63b32746c6e3c51cb0cb9f281eb9f3580a6d4996d5c9917d2a6e484627a9d5a06fa1b25327a9d710e027387fc3e07d7c4d14c6086cc"},
};

// Block size and length field match SHA-256, so the same 55 and 56 byte lengths straddle the
// padding edge.
const std::vector<Case> SHA1_CASES = {
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", true},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1", true},
    {"a", "34aa973cd4c4daa4f61eeb2bdbad27316534016f", true, 1000000},
    // CAVP SHA1ShortMsg (0, 1, 55, 56, 64 bytes).
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"36", "c1dfd96eea8cc2b62785275bca38ac261256e278"},
    {"ec6b4a88713df27c0f2d02e738b69db43abda3921317259c864c1c386e9a5a3f533dc05f3beeb2bec2aac8e06db4c6cb3cddcf697e03d5", "a7272e2308622ff7a339460adc61efd0ea8dabdc"},
    {"0321736beba578e90abc1a90aa56157d871618f6de0d764cc8c91e06c68ecd3b9de3824064503384db67beb7fe012232dacaef93a000fba7", "aef843b86916c16f66c84d83a6005d23fd005c9e"},
    {"45927e32ddf801caf35e18e7b5078b7f5435278212ec6bb99df884f49b327c6486feae46ba187dc1cc9145121e1492e6b06e9007394dc33b7748f86ac3207cfe", "a70cfbfe7563dd0e665c7c6715a96a8d756950c0"},
};

// All rows are text. The 62-character row is too long to share its block with the padding, and the
// digits row totals 80 bytes, so it crosses a block edge in the data itself.
const std::vector<Case> RIPEMD160_CASES = {
    {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31", true},
    {"a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe", true},
    {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc", true},
    {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36", true},
    {"abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc", true},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "12a053384a9c0c88e405a06c27dcf49ada62eb2b", true},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "b0e20b6e3116640286ed3a87a5713079b21f5189", true},
    {"1234567890", "9b752e45573d4b39f4dbd3323cab82bf63326bfb", true, 8},
    {"a", "52783243c1697bdbe16d37f97f68f08325dc1528", true, 1000000},
};

// The rate is 200 - 2 * 32 = 136 bytes. At 135 bytes the first and last padding bits share the
// single byte left; at 136 the data fills the block and a further block of pure padding is
// absorbed.
const std::vector<Case> SHA3_256_CASES = {
    {"abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532", true},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376", true},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu", "916f6061fe879741ca6469b43971dfdb28b1a32dc36cb3254e812be27aad1d18", true},
    {"a", "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1", true, 1000000},
    // CAVP SHA3_256ShortMsg (0, 1, 135 and 136 bytes: each side of the rate) and LongMsg.
    {"", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
    {"e9", "f0d04dd1e6cfc29a4460d521796852f25d9ef8d28b44ee91ff5b759d72c1e6d6"},
    {"b1f6076509938432145bb15dbe1a7b2e007934be5f753908b50fd24333455970a7429f2ffbd28bd6fe1804c4688311f318fe3fcd9f6744410243e115bcb00d7e039a4fee4c326c2d119c42abd2e8f4155a44472643704cc0bc72403b8a8ab0fd4d68e04a059d6e5ed45033b906326abb4eb4147052779bad6a03b55ca5bd8b140e131bed2dfada", "f82d9602b231d332d902cb6436b15aef89acc591cb8626233ced20c0a6e80d7a"},
    {"56ea14d7fcb0db748ff649aaa5d0afdc2357528a9aad6076d73b2805b53d89e73681abfad26bee6c0f3d20215295f354f538ae80990d2281be6de0f6919aa9eb048c26b524f4d91ca87b54c0c54aa9b54ad02171e8bf31e8d158a9f586e92ffce994ecce9a5185cc80364d50a6f7b94849a914242fcb73f33a86ecc83c3403630d20650ddb8cd9c4", "4beae3515ba35ec8cbd1d94567e22b0d7809c466abfbafe9610349597ba15b45"},
    {"b1caa396771a09a1db9bc20543e988e359d47c2a616417bbca1b62cb02796a888fc6eeff5c0b5c3d5062fcb4256f6ae1782f492c1cf03610b4a1fb7b814c057878e1190b9835425c7a4a0e182ad1f91535ed2a35033a5d8c670e21c575ff43c194a58a82d4a1a44881dd61f9f8161fc6b998860cbe4975780be93b6f87980bad0a99aa2cb7556b478ca35d1f3746c33e2bb7c47af426641cc7bbb3425e2144820345e1d0ea5b7da2c3236a52906acdc3b4d34e474dd714c0c40bf006a3a1d889a632983814bbc4a14fe5f159aa89249e7c738b3b73666bac2a615a83fd21ae0a1ce7352ade7b278b587158fd2fabb217aa1fe31d0bda53272045598015a8ae4d8cec226fefa58daa05500906c4d85e7567", "cb5648a1d61c6c5bdacd96f81c9591debc3950dcf658145b8d996570ba881a05"},
};

// No kernel is selected here, so these vectors run on whichever set is installed at the time. The
// fixture tests further down compare the sets with one another.
TEST(ShaVectors, Sha256) { CheckCases<SHA256Hasher>(SHA256_CASES); }
TEST(ShaVectors, Sha512) { CheckCases<CSHA512>(SHA512_CASES); }
TEST(ShaVectors, Sha1) { CheckCases<SHA1Hasher>(SHA1_CASES); }
TEST(ShaVectors, Ripemd160) { CheckCases<RIPEMD160Hasher>(RIPEMD160_CASES); }
TEST(ShaVectors, Sha3_256) { CheckCases<SHA3_256>(SHA3_256_CASES); }

// Reset() must return to the initial state from anywhere, and a copy must continue from the
// midstate independently of the original.
TEST(ShaVectors, ResetAndCopyContinueCorrectly)
{
    // A plain array without a terminating zero, so nothing beyond the three letters can slip into
    // a hash.
    const unsigned char abc[] = {'a', 'b', 'c'};
    unsigned char out[32], out2[32];
    SHA256Hasher h;
    h.Write(abc, 1);
    // Copied while one byte is still buffered, so the copy has to carry the pending data as well
    // as the chaining state.
    SHA256Hasher copy = h;
    // The original moves on before the copy does. If the two shared a buffer, this write would
    // disturb the copy, which must still arrive at "abc".
    h.Write(abc, 2).Finalize(out); // "aab"
    copy.Write(abc + 1, 2).Finalize(out2);
    EXPECT_EQ(HexStr(out2), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Here Reset() follows Finalize(), so it has to clear a finished state.
    h.Reset().Write(abc, 3).Finalize(out);
    EXPECT_EQ(HexStr(out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    unsigned char out512[64];
    CSHA512 h512;
    // Here Reset() comes mid-message with "ab" pending. If those bytes or their count survived,
    // the digest would be that of "ababc" or carry a wrong length.
    h512.Write(abc, 2).Reset().Write(abc, 3).Finalize(out512);
    EXPECT_EQ(HexStr(out512), "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");

    SHA3_256 h3;
    // The first digest is discarded: `out` is overwritten on the next line. This call is there to
    // leave the sponge in its finalized state before Reset().
    h3.Write(std::span{abc, 2}).Finalize(out);
    h3.Reset().Write(std::span{abc, 3}).Finalize(out);
    EXPECT_EQ(HexStr(out), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

// --- SHA-256 kernels -------------------------------------------------------------------------

using sha256_implementation::UseImplementation;

// Each selectable kernel set, with the capability it needs and the text SHA256AutoDetect() must
// report for it.
struct Variant {
    UseImplementation use;
    // A plain function pointer, which the captureless lambdas below convert to. The processor is
    // queried when a test calls it, not when the table is built.
    bool (*present)();
    std::string_view description;
};

// Descriptions are compared as whole strings, so the order of the parts counts: avx2 comes before
// sse4.1 when both are installed. STANDARD reports itself present on any processor, which gives
// the loops below at least one entry to test.
const Variant VARIANTS[] = {
    {sha256_implementation::STANDARD, [] { return true; }, "standard(1way)"},
    {sha256_implementation::USE_SSE4, [] { return GetCpuFeatures().sse41; }, "standard(1way),sse4.1(4way)"},
    {sha256_implementation::USE_AVX2, [] { return GetCpuFeatures().avx2; }, "standard(1way),avx2(8way)"},
    {sha256_implementation::USE_SSE4_AND_AVX2, [] { return GetCpuFeatures().avx2 && GetCpuFeatures().sse41; },
     "standard(1way),avx2(8way),sse4.1(4way)"},
    {sha256_implementation::USE_SHANI, [] { return GetCpuFeatures().shani && GetCpuFeatures().sse41; },
     "x86_shani(1way),x86_shani(2way)"},
};

// The installed kernels are process-wide state: hashers and Sha256dOf64ByteBlocks() use them
// without being told which. Any test that changes the choice belongs in this fixture, whose
// TearDown() runs even when an ASSERT ends the test early.
class Sha256Kernels : public ::testing::Test
{
protected:
    // Later tests must not inherit a narrowed kernel choice.
    void TearDown() override { SHA256AutoDetect(); }

    // One-shot hash through whatever kernels are installed at the moment of the call. For empty
    // data the pointer may be null, with a length of 0.
    static std::string Sha256Hex(const Bytes& data)
    {
        unsigned char out[32];
        SHA256Hasher().Write(data.data(), data.size()).Finalize(out);
        return HexStr(out);
    }

    // Double-hashes the first n 64-byte blocks of `in` into n 32-byte digests, returned as 32 * n
    // bytes either way. `in` must hold at least 64 * n bytes. It is copied first, so callers can
    // reuse one input for every n and both modes.
    static Bytes D64(const Bytes& in, std::size_t n, bool in_place)
    {
        Bytes buf(in.begin(), in.begin() + 64 * n);
        if (in_place) {
            // Output and input start at the same address. Digest i lands at 32 * i while block i
            // is read from 64 * i, so a kernel that stored a result before it had loaded the
            // blocks underneath would corrupt its own input.
            Sha256dOf64ByteBlocks(buf.data(), buf.data(), n);
            buf.resize(32 * n);
            return buf;
        }
        // Leaves room for one digest too many, filled with a marker. For n = 1 the buffer is 64
        // bytes, the digest takes the first 32, and the byte checked is number 63.
        Bytes out(32 * n + 32, 0xee);
        Sha256dOf64ByteBlocks(out.data(), buf.data(), n);
        // Nothing past the n outputs may be touched.
        EXPECT_EQ(out.back(), 0xee);
        // Drops the marker area so that the result compares equal to the in-place one.
        out.resize(32 * n);
        return out;
    }
};

TEST_F(Sha256Kernels, EveryPresentVariantMatchesThePortableOne)
{
    // A fixed seed gives the same inputs on each run, so a reported length or block count can be
    // reproduced.
    std::mt19937_64 rng(20261216);
    std::vector<Bytes> inputs;
    for (int i = 0; i < 60; ++i) {
        // Lengths run from 0 to 1000, so empty input is possible and the longest inputs span many
        // blocks.
        Bytes b(rng() % 1001);
        for (auto& c : b) c = rng();
        inputs.push_back(std::move(b));
    }
    // Twenty blocks are enough for the widest kernel listed, 8 at a time, to run twice and leave
    // four over. Going through every n from 1 to 20 also covers the counts that don't divide
    // evenly among the widths.
    Bytes blocks(64 * 20);
    for (auto& c : blocks) c = rng();

    // The reference results must be computed under STANDARD before the loop starts switching
    // kernels.
    EXPECT_EQ(SHA256AutoDetect(sha256_implementation::STANDARD), "standard(1way)");
    std::vector<std::string> want_hash;
    for (const Bytes& b : inputs) want_hash.push_back(Sha256Hex(b));
    std::vector<Bytes> want_d64;
    // Filled from n = 1, so the result for n blocks is at index n - 1.
    for (std::size_t n = 1; n <= 20; ++n) want_d64.push_back(D64(blocks, n, false));

    int tested = 0;
    for (const Variant& v : VARIANTS) {
        if (!v.present()) continue;
        ++tested;
        // Fatal on purpose: if another set had been installed, the comparisons below would say
        // nothing about this one.
        ASSERT_EQ(SHA256AutoDetect(v.use), v.description);
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            EXPECT_EQ(Sha256Hex(inputs[i]), want_hash[i]) << v.description << ", length " << inputs[i].size();
        }
        for (std::size_t n = 1; n <= 20; ++n) {
            EXPECT_EQ(D64(blocks, n, false), want_d64[n - 1]) << v.description << ", n = " << n;
            // Compared with the reference made from separate buffers, so overlap must not change a
            // single byte.
            EXPECT_EQ(D64(blocks, n, true), want_d64[n - 1]) << v.description << ", in place, n = " << n;
        }
    }
    EXPECT_GE(tested, 1);
    // The portable result itself, for one block: double SHA-256 of 64 zero bytes.
    SHA256AutoDetect(sha256_implementation::STANDARD);
    // Agreement between kernels alone would not reveal an error they all share. This known answer
    // ties the reference to the real function.
    EXPECT_EQ(HexStr(D64(Bytes(64), 1, false)), "e2f61c3f71d1defd3fa999dfa36953755c690689799962b48bebd836974e8cf9");
}

// Hashing two messages side by side gives what two hashers give alone, whichever kernels are
// installed, for lengths around the block and pair boundaries and for hashers that already hold
// bytes (a partial block on either side takes the one-stream path).
TEST_F(Sha256Kernels, WritePairMatchesTwoWrites)
{
    // `len` is common to both messages, as WritePair() takes a single length. The prefixes are
    // what each hasher has already absorbed.
    struct PairCase {
        std::size_t len, prefix_x, prefix_y;
    };
    // 16389 is 256 blocks plus 5 bytes. Prefixes of 64 and 128 leave both hashers on a block edge
    // though their totals differ; 3 and 61 leave just one of them with a partial block, and 5 and
    // 5 leave both equally filled.
    const PairCase cases[] = {{0, 0, 0},    {63, 0, 0},    {64, 0, 0},   {127, 0, 0},   {128, 0, 0},     {129, 0, 0},
                              {1000, 0, 0}, {16389, 0, 0}, {1000, 3, 0}, {1000, 0, 61}, {1000, 64, 128}, {200, 5, 5}};
    std::mt19937_64 rng(20261228);
    // Captures the generator by reference, so successive calls give different bytes.
    const auto random_bytes = [&](std::size_t n) {
        Bytes b(n);
        for (auto& c : b) c = rng();
        return b;
    };
    for (const Variant& v : VARIANTS) {
        if (!v.present()) continue;
        ASSERT_EQ(SHA256AutoDetect(v.use), v.description);
        for (const PairCase& c : cases) {
            const Bytes px = random_bytes(c.prefix_x), py = random_bytes(c.prefix_y);
            // The two messages must differ, or results delivered to the wrong hasher would go
            // unnoticed.
            const Bytes a = random_bytes(c.len), b = random_bytes(c.len);
            SHA256Hasher x, y, want_x, want_y;
            x.Write(px.data(), px.size());
            y.Write(py.data(), py.size());
            // The expected values use ordinary single-stream writes under the same kernel set, so
            // a mismatch lies in the pairing and not in the choice of kernel.
            want_x.Write(px.data(), px.size()).Write(a.data(), a.size());
            want_y.Write(py.data(), py.size()).Write(b.data(), b.size());
            SHA256Hasher::WritePair(x, a.data(), y, b.data(), c.len);
            unsigned char got[2][32], want[2][32];
            // Finalizing also checks what WritePair() left behind: the buffered tail and the byte
            // count feed into the padding.
            x.Finalize(got[0]);
            y.Finalize(got[1]);
            want_x.Finalize(want[0]);
            want_y.Finalize(want[1]);
            EXPECT_EQ(HexStr(got[0]), HexStr(want[0]))
                << v.description << ", length " << c.len << ", prefix " << c.prefix_x;
            EXPECT_EQ(HexStr(got[1]), HexStr(want[1]))
                << v.description << ", length " << c.len << ", prefix " << c.prefix_y;
        }
    }
}

TEST_F(Sha256Kernels, AutoDetectPrefersShaniWhenPresent)
{
    const std::string desc = SHA256AutoDetect();
    if (GetCpuFeatures().shani && GetCpuFeatures().sse41) {
        // rfind() with position 0 can match just at the start, so this is a prefix test. The rest
        // of the text is left open because it depends on other processor features.
        EXPECT_EQ(desc.rfind("x86_shani(1way)", 0), 0u) << desc;
    } else {
        EXPECT_EQ(desc.rfind("standard(1way)", 0), 0u) << desc;
    }
    // The report names kernels that did not pass their self-test with the word "failed", as the
    // exact string in FailingKernelsAreNeverInstalled shows.
    EXPECT_EQ(desc.find("failed"), std::string::npos) << desc;
}

// Deliberately wrong kernels: Install() must pass them over, say so, and keep hashing correctly.
void WrongTransform(uint32_t* s, const unsigned char* chunk, std::size_t blocks)
{
    sha256_generic::Transform(s, chunk, blocks);
    // One flipped bit in one state word, the smallest error a self-test could be asked to catch.
    s[3] ^= 1;
}
void WrongD64TwoWay(unsigned char* out, const unsigned char* in)
{
    unsigned char tmp[128];
    // The input is copied before anything is written, so the digests come out the same even if
    // `out` and `in` are one buffer.
    std::memcpy(tmp, in, 128);
    sha256_generic::TransformD64(out, tmp);
    sha256_generic::TransformD64(out + 32, tmp + 64);
    // Damages the last byte of the second digest. The first digest stays correct, so a check of
    // the first lane alone would let this kernel through.
    out[63] ^= 0x80;
}
void OverreachingD64TwoWay(unsigned char* out, const unsigned char* in)
{
    unsigned char tmp[192];
    std::memcpy(tmp, in, 192);
    // Both digests a two-way kernel owes are right. The error is the third one, in bytes 64 to 95,
    // which shows only if the space after the expected output is examined.
    for (int i = 0; i < 3; ++i) sha256_generic::TransformD64(out + 32 * i, tmp + 64 * i); // one output too many
}
// Right rounds, streams crossed: caught only by a self-test with two different streams.
void SwappedPair(uint32_t* s0, const unsigned char* c0, uint32_t* s1, const unsigned char* c1, std::size_t blocks)
{
    sha256_generic::Transform(s0, c1, blocks);
    sha256_generic::Transform(s1, c0, blocks);
}
// The control case: a correct kernel among the broken ones, which must be accepted. It shows that
// refusing one entry doesn't reject the rest of the list.
void GoodD64FourWay(unsigned char* out, const unsigned char* in)
{
    unsigned char tmp[256];
    std::memcpy(tmp, in, 256);
    for (int i = 0; i < 4; ++i) sha256_generic::TransformD64(out + 32 * i, tmp + 64 * i);
}

TEST_F(Sha256Kernels, FailingKernelsAreNeverInstalled)
{
    // Each row supplies one kind of function and leaves the others null: a single-stream
    // transform, a 64-byte double hash, or a pair transform in the last place.
    const sha256::Kernel kernels[] = {
        {"broken", 1, WrongTransform, nullptr},
        {"broken", 2, nullptr, WrongD64TwoWay},
        {"overreaching", 2, nullptr, OverreachingD64TwoWay},
        {"good", 4, nullptr, GoodD64FourWay},
        {"swapped", 2, nullptr, nullptr, SwappedPair},
    };
    EXPECT_FALSE(sha256::SelfTest(kernels[0]));
    EXPECT_FALSE(sha256::SelfTest(kernels[1]));
    EXPECT_FALSE(sha256::SelfTest(kernels[2]));
    EXPECT_TRUE(sha256::SelfTest(kernels[3]));
    EXPECT_FALSE(sha256::SelfTest(kernels[4]));
    // With the broken one-way kernel refused, the portable one keeps that role. Failures are
    // listed in table order, and "swapped" appears as (pair), not by its width of 2.
    EXPECT_EQ(sha256::Install(kernels), "standard(1way),good(4way); failed self-test, not used: broken(1way), "
                                        "broken(2way), overreaching(2way), swapped(pair)");
    // Two messages still hash as two, without the refused pair kernel.
    const Bytes a(300, 0x61), b(300, 0x62);
    SHA256Hasher x, y;
    SHA256Hasher::WritePair(x, a.data(), y, b.data(), a.size());
    unsigned char pair_out[32];
    x.Finalize(pair_out);
    // 300 bytes are four blocks and 44 bytes over, so both the paired blocks and the separate
    // tails are covered.
    EXPECT_EQ(HexStr(pair_out), Sha256Hex(a));
    y.Finalize(pair_out);
    EXPECT_EQ(HexStr(pair_out), Sha256Hex(b));

    const Bytes abc = {'a', 'b', 'c'};
    EXPECT_EQ(Sha256Hex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Seven blocks give the four-way kernel one full batch and leave three over. All blocks are
    // zero, so each digest must equal the known one-block answer, wherever it was computed.
    Bytes blocks(64 * 7, 0);
    const Bytes got = D64(blocks, 7, true);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(HexStr(std::span{got.data() + 32 * i, 32}), "e2f61c3f71d1defd3fa999dfa36953755c690689799962b48bebd836974e8cf9");
    }
}

} // namespace
