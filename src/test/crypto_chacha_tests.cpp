// ChaCha20, Poly1305, the RFC 8439 AEAD and the BIP 324 rekeying forms, against the published
// vectors (RFC 8439 sections 2.3.2, 2.4.2, 2.5.2, 2.8.2 and appendices A.1-A.3, A.5; the BIP 324
// packet encoding vectors). The ChaCha20, Poly1305 and AEAD tests run once per kernel set this CPU
// has, and the sets are also held to the portable one's bytes on random messages.

#include <crypto/chacha20.h>
#include <crypto/chacha20_internal.h>
#include <crypto/chacha20poly1305.h>
#include <crypto/cpuid.h>
#include <crypto/poly1305.h>
#include <crypto/poly1305_internal.h>
#include <test/util/source_paths.h>
#include <util/endian.h>
#include <util/hex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::byte>;

// Invalid hex records a failure and yields an empty buffer instead of stopping, so the calling
// test carries on and usually fails again at its comparison; the first message, which prints the
// text, is the one to read.
Bytes FromHex(std::string_view hex)
{
    auto v = TryParseHex<std::byte>(hex);
    EXPECT_TRUE(v.has_value()) << hex;
    return v.value_or(Bytes{});
}

std::string ToHex(Span<const std::byte> b) { return HexStr(b); }

// Splits a 12-byte nonce written as hex into the pair the cipher takes: the first 4 bytes as a
// little-endian 32-bit word, the other 8 as a little-endian 64-bit word.
// "000000090000004a00000000" gives {0x09000000, 0x4a000000}. The text must hold 12 bytes, since
// both reads use fixed offsets.
ChaCha20::Nonce96 Nonce(std::string_view hex12)
{
    const Bytes n = FromHex(hex12);
    return {ReadLE32(UCharCast(n.data())), ReadLE64(UCharCast(n.data()) + 4)};
}

// Spends one 64-bit draw per byte and keeps its low 8 bits. The callers seed the generator with
// constants, so a failure repeats on the next run; adding or moving a call in a test changes the
// random data that follows it.
Bytes RandomBytes(std::mt19937_64& rng, std::size_t n)
{
    Bytes b(n);
    for (auto& x : b) x = std::byte(rng());
    return b;
}

//! Runs each test under one kernel set; a set this CPU lacks is skipped.
class KernelSetTest : public testing::TestWithParam<const char*>
{
protected:
    // The skip raised here also keeps the test body from running, so a body can rely on the set
    // named by the parameter being active when it starts.
    void SetUp() override
    {
        if (!chacha20_internal::ForceKernels(GetParam()))
            GTEST_SKIP() << GetParam() << " kernels do not run on this CPU";
    }
    // The forced set is process-wide state. Several bodies switch to the portable set midway, and
    // a failed ASSERT can return from there, so the automatic choice is put back here and not at
    // the end of each body.
    void TearDown() override { chacha20_internal::ForceKernels(nullptr); }
};

// The four empty classes exist because googletest takes the suite name from the fixture class;
// each needs its own instantiation below to run at all.
class ChaCha20Test : public KernelSetTest
{};
class AEADChaCha20Poly1305Test : public KernelSetTest
{};
class ForwardSecureCiphersTest : public KernelSetTest
{};
class Poly1305Test : public KernelSetTest
{};

// The strings serve twice: as the argument to ForceKernels and, through the next line, as the end
// of the test name.
const auto KERNEL_SETS = testing::Values("portable", "ssse3", "avx2", "avx512");
// Without this the cases would be numbered; with it a test reads like
// Kernels/Poly1305Test.Rfc8439Vectors/avx2. Googletest accepts only letters, digits and
// underscores here, which a new set name has to respect.
const auto KERNEL_SET_NAME = [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); };
INSTANTIATE_TEST_SUITE_P(Kernels, ChaCha20Test, KERNEL_SETS, KERNEL_SET_NAME);
INSTANTIATE_TEST_SUITE_P(Kernels, AEADChaCha20Poly1305Test, KERNEL_SETS, KERNEL_SET_NAME);
INSTANTIATE_TEST_SUITE_P(Kernels, ForwardSecureCiphersTest, KERNEL_SETS, KERNEL_SET_NAME);
INSTANTIATE_TEST_SUITE_P(Kernels, Poly1305Test, KERNEL_SETS, KERNEL_SET_NAME);

//! Every length from 0 to 2 KiB, then long ones: runs below, at and far above where the vector
//! kernels take over, and every remainder after them.
std::vector<std::size_t> EdgeLengths()
{
    // Gives 2,049 consecutive lengths plus 4,095, 4,113, 65,541 and 1,048,579. The long ones are
    // not multiples of 16, so the bulk loops are followed by a tail.
    std::vector<std::size_t> lens;
    for (std::size_t len = 0; len <= 2048; ++len) lens.push_back(len);
    for (std::size_t len : {4095u, 4096u + 17, 65536u + 5, (1u << 20) + 3}) lens.push_back(len);
    return lens;
}

// Left to itself the cipher runs the widest set the CPU and the operating system support: a
// narrower one gives the same bytes, so only this shows a dispatcher that falls back.
TEST(ChaCha20KernelChoiceTest, TheWidestSetThisCpuRunsIsChosen)
{
    // The conditions go from widest to narrowest and the first match wins. AVX-512 alone is not
    // enough: a CPU without the IFMA extension is expected to use "avx2" if it has it. The set
    // called "ssse3" is expected from the SSE4.1 flag.
    const CpuFeatures& cpu = GetCpuFeatures();
    const std::string expected = cpu.avx512 && cpu.avx512ifma ? "avx512"
                                 : cpu.avx2                   ? "avx2"
                                 : cpu.sse41                  ? "ssse3"
                                                              : "portable";
    ASSERT_TRUE(chacha20_internal::ForceKernels(nullptr));
    EXPECT_EQ(chacha20_internal::ActiveKernels(), expected);
    // An unknown name must be refused and must leave the active set as it was, which the next line
    // checks.
    EXPECT_FALSE(chacha20_internal::ForceKernels("sse9"));
    EXPECT_EQ(chacha20_internal::ActiveKernels(), expected);
    ASSERT_TRUE(chacha20_internal::ForceKernels("portable"));
    EXPECT_EQ(chacha20_internal::ActiveKernels(), std::string{"portable"});
    // This test has no fixture whose TearDown would undo the forced portable set, so it returns to
    // the automatic choice itself; otherwise later tests without a fixture would run on the
    // portable kernels.
    ASSERT_TRUE(chacha20_internal::ForceKernels(nullptr));
    EXPECT_EQ(chacha20_internal::ActiveKernels(), expected);
}

// One ChaCha20 vector, with its byte strings in hex. The counter is the number of the first
// 64-byte block used, and the length of the expected text decides how much output is requested:
// 128 digits ask for one block.
struct ChaChaCase {
    const char* name;
    const char* key;
    const char* nonce;
    uint32_t counter;
    const char* plain; // empty: the expected value is raw keystream
    const char* expected;
};

// The A.1 and 2.3.2 rows check bare keystream, the others encryption. A.2 #1 encrypts 64 zero
// bytes, so its ciphertext is the keystream itself, the same bytes as A.1 #1.
const ChaChaCase CHACHA_CASES[] = {
    {"A.1 #1", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", 0, "",
     "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
    {"A.1 #2", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", 1, "",
     "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
    {"A.1 #3", "0000000000000000000000000000000000000000000000000000000000000001", "000000000000000000000000", 1, "",
     "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a8eca00bbb4a73bdad192b5c42f73f2fd4e273644c8b36125a64addeb006c13a0"},
    {"A.1 #4", "00ff000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", 2, "",
     "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca13b25aa26cb4a648cb9b9d1be65b2c0924a66c54d545ec1b7374f4872e99f096"},
    {"A.1 #5", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000002", 0, "",
     "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c78a970e0e955c14f3a88e741b97c286f75f8fc299e8148362fa198a39531bed6d"},
    {"2.3.2", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "000000090000004a00000000", 1, "",
     "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
    {"2.4.2", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "000000000000004a00000000", 1,
     "4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f66202739393a204966204920636f756c64206f6666657220796f75206f6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73637265656e20776f756c642062652069742e",
     "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d"},
    {"A.2 #1", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", 0,
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
     "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
    {"A.2 #2", "0000000000000000000000000000000000000000000000000000000000000001", "000000000000000000000002", 1,
     "416e79207375626d697373696f6e20746f20746865204945544620696e74656e6465642062792074686520436f6e7472696275746f7220666f72207075626c69636174696f6e20617320616c6c206f722070617274206f6620616e204945544620496e7465726e65742d4472616674206f722052464320616e6420616e792073746174656d656e74206d6164652077697468696e2074686520636f6e74657874206f6620616e204945544620616374697669747920697320636f6e7369646572656420616e20224945544620436f6e747269627574696f6e222e20537563682073746174656d656e747320696e636c756465206f72616c2073746174656d656e747320696e20494554462073657373696f6e732c2061732077656c6c206173207772697474656e20616e6420656c656374726f6e696320636f6d6d756e69636174696f6e73206d61646520617420616e792074696d65206f7220706c6163652c207768696368206172652061646472657373656420746f",
     "a3fbf07df3fa2fde4f376ca23e82737041605d9f4f4f57bd8cff2c1d4b7955ec2a97948bd3722915c8f3d337f7d370050e9e96d647b7c39f56e031ca5eb6250d4042e02785ececfa4b4bb5e8ead0440e20b6e8db09d881a7c6132f420e52795042bdfa7773d8a9051447b3291ce1411c680465552aa6c405b7764d5e87bea85ad00f8449ed8f72d0d662ab052691ca66424bc86d2df80ea41f43abf937d3259dc4b2d0dfb48a6c9139ddd7f76966e928e635553ba76c5c879d7b35d49eb2e62b0871cdac638939e25e8a1e0ef9d5280fa8ca328b351c3c765989cbcf3daa8b6ccc3aaf9f3979c92b3720fc88dc95ed84a1be059c6499b9fda236e7e818b04b0bc39c1e876b193bfe5569753f88128cc08aaa9b63d1a16f80ef2554d7189c411f5869ca52c5b83fa36ff216b9c1d30062bebcfd2dc5bce0911934fda79a86f6e698ced759c3ff9b6477338f3da4f9cd8514ea9982ccafb341b2384dd902f3d1ab7ac61dd29c6f21ba5b862f3730e37cfdc4fd806c22f221"},
    {"A.2 #3", "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", "000000000000000000000002", 42,
     "2754776173206272696c6c69672c20616e642074686520736c6974687920746f7665730a446964206779726520616e642067696d626c6520696e2074686520776162653a0a416c6c206d696d737920776572652074686520626f726f676f7665732c0a416e6420746865206d6f6d65207261746873206f757467726162652e",
     "62e6347f95ed87a45ffae7426f27a1df5fb69110044c0d73118effa95b01e5cf166d3df2d721caf9b21e5fb14c616871fd84c54f9d65b283196c7fe4f60553ebf39c6402c42234e32a356b3e764312a61a5532055716ead6962568f87d3f3f7704c6a8d1bcd1bf4d50d6154b6da731b187b58dfd728afa36757a797ac188d1"},
};

TEST_P(ChaCha20Test, Rfc8439Vectors)
{
    for (const auto& c : CHACHA_CASES) {
        SCOPED_TRACE(c.name);
        ChaCha20 chacha{FromHex(c.key)};
        chacha.Seek(Nonce(c.nonce), c.counter);
        const Bytes expected = FromHex(c.expected);
        Bytes out(expected.size());
        // An empty plain string starts with its terminator, which selects the keystream form.
        if (*c.plain == '\0') {
            chacha.Keystream(out);
        } else {
            chacha.Crypt(FromHex(c.plain), out);
        }
        EXPECT_EQ(ToHex(out), c.expected);
        // Decryption is the same operation, also in place.
        chacha.Seek(Nonce(c.nonce), c.counter);
        // XOR with the same keystream undoes itself, but only because the cipher was moved back to
        // the same nonce and counter first; without that it would go on with the blocks after the
        // ones used above.
        chacha.Crypt(out, out);
        // For a keystream row the second pass leaves zeroes and there is no message to compare
        // with, so only rows with a plaintext are checked.
        if (*c.plain) {
            EXPECT_EQ(ToHex(out), c.plain);
        }
    }
}

// Long runs go through the multi-block kernel, single blocks through the portable one; any
// chunking of the stream, and ChaCha20Aligned, must give the same bytes.
TEST_P(ChaCha20Test, ChunkingAndKernelsAgree)
{
    std::mt19937_64 rng{1};
    const Bytes key = RandomBytes(rng, 32);
    const ChaCha20::Nonce96 nonce{0x01020304, 0x0506070809101112};
    // 2,379 bytes: 37 whole blocks and 11 bytes more, so the stream ends inside a block.
    constexpr std::size_t LEN = 64 * 37 + 11;

    ChaCha20 one_call{key};
    one_call.Seek(nonce, 7);
    Bytes reference(LEN);
    // The stream drawn in one call is the yardstick for everything below; the other ciphers in
    // this test use the same key, nonce and starting block 7.
    one_call.Keystream(reference);

    ChaCha20 blockwise{key};
    blockwise.Seek(nonce, 7);
    Bytes pieces(LEN);
    for (std::size_t pos = 0; pos < LEN; pos += 64) {
        // Each call asks for one block, except the last: at position 2,368 only 11 bytes remain.
        // The counter has to move on by exactly one block per call for the pieces to join up.
        blockwise.Keystream(std::span{pieces}.subspan(pos, std::min<std::size_t>(64, LEN - pos)));
    }
    EXPECT_EQ(pieces, reference);

    // Every run length from 1 to 37 blocks (16-, 8-, 4-, 3- and 1-block kernels and their mixes).
    for (std::size_t n = 1; n <= 37; ++n) {
        ChaCha20Aligned aligned{key};
        aligned.Seek(nonce, 7);
        Bytes whole(64 * n);
        aligned.Keystream(whole);
        // A fresh cipher starts at block 7 for each n, so the result must equal the first 64 * n
        // bytes of the reference; the reference's partial last block is not reached even at n =
        // 37.
        EXPECT_TRUE(std::equal(whole.begin(), whole.end(), reference.begin())) << n;
    }

    for (int round = 0; round < 20; ++round) {
        const Bytes plain = RandomBytes(rng, LEN);
        ChaCha20 chopped{key};
        chopped.Seek(nonce, 7);
        Bytes cipher(LEN);
        for (std::size_t pos = 0; pos < LEN;) {
            // Pieces have 0 to 699 bytes and mostly end inside a block, so the cipher must keep
            // the unused keystream of that block for the next call. A zero-length piece is a valid
            // call that must consume nothing; the loop then simply draws again.
            const std::size_t n = std::min<std::size_t>(rng() % 700, LEN - pos);
            chopped.Crypt(std::span{plain}.subspan(pos, n), std::span{cipher}.subspan(pos, n));
            pos += n;
        }
        // Checking against plain XOR reference ties Crypt to Keystream as well as to the chunking,
        // and the index shows where the streams part.
        for (std::size_t i = 0; i < LEN; ++i) ASSERT_EQ(cipher[i], plain[i] ^ reference[i]) << i;
    }
}

// At the end of the 32-bit block counter the stream carries into the first nonce word instead of
// repeating block 0, in both kernels.
TEST_P(ChaCha20Test, CounterCarriesIntoNonce)
{
    const Bytes key(32, std::byte{7});
    for (std::size_t blocks : {2u, 24u, 40u}) {
        SCOPED_TRACE(blocks);
        ChaCha20 chacha{key};
        // The unsigned subtraction wraps on purpose, starting half the blocks before the counter's
        // end. With 24 blocks the start is 2^32 - 12, so 12 blocks are made before the wrap and 12
        // after it.
        chacha.Seek({5, 99}, uint32_t(0) - uint32_t(blocks / 2));
        Bytes out(64 * blocks);
        chacha.Keystream(out);

        ChaCha20 after{key};
        // After the wrap the stream must equal one whose first nonce word is one higher, 6 instead
        // of 5, starting at block 0, with the 64-bit word unchanged.
        after.Seek({6, 99}, 0);
        Bytes expected(64 * blocks / 2);
        after.Keystream(expected);
        // Only the second half is compared, from the first byte after the wrap; for 24 blocks that
        // is offset 768. The block counts are even so that both halves have the same size.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + 64 * (blocks / 2)));
    }
}

// One Poly1305 vector in hex: the key is r (16 bytes) followed by s (16 bytes). A.3 #5 can be
// worked by hand: r = 2 and s = 0, the block with its top bit added is 2^129 - 1, twice that is
// 2^130 - 2, and modulo 2^130 - 5 this leaves 3, the expected tag.
struct PolyCase {
    const char* name;
    const char* key;
    const char* msg;
    const char* tag;
};

// A.3 #5-#11 are the carry and reduction edge cases (h near 2^130 - 5, s overflowing 2^128).
const PolyCase POLY_CASES[] = {
    {"2.5.2", "85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b",
     "43727970746f6772617068696320466f72756d2052657365617263682047726f7570", "a8061dc1305136c6c22b8baf0c0127a9"},
    {"A.3 #1", "0000000000000000000000000000000000000000000000000000000000000000",
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
     "00000000000000000000000000000000"},
    {"A.3 #2", "0000000000000000000000000000000036e5f6b5c5e06070f0efca96227a863e",
     "416e79207375626d697373696f6e20746f20746865204945544620696e74656e6465642062792074686520436f6e7472696275746f7220666f72207075626c69636174696f6e20617320616c6c206f722070617274206f6620616e204945544620496e7465726e65742d4472616674206f722052464320616e6420616e792073746174656d656e74206d6164652077697468696e2074686520636f6e74657874206f6620616e204945544620616374697669747920697320636f6e7369646572656420616e20224945544620436f6e747269627574696f6e222e20537563682073746174656d656e747320696e636c756465206f72616c2073746174656d656e747320696e20494554462073657373696f6e732c2061732077656c6c206173207772697474656e20616e6420656c656374726f6e696320636f6d6d756e69636174696f6e73206d61646520617420616e792074696d65206f7220706c6163652c207768696368206172652061646472657373656420746f",
     "36e5f6b5c5e06070f0efca96227a863e"},
    {"A.3 #3", "36e5f6b5c5e06070f0efca96227a863e00000000000000000000000000000000",
     "416e79207375626d697373696f6e20746f20746865204945544620696e74656e6465642062792074686520436f6e7472696275746f7220666f72207075626c69636174696f6e20617320616c6c206f722070617274206f6620616e204945544620496e7465726e65742d4472616674206f722052464320616e6420616e792073746174656d656e74206d6164652077697468696e2074686520636f6e74657874206f6620616e204945544620616374697669747920697320636f6e7369646572656420616e20224945544620436f6e747269627574696f6e222e20537563682073746174656d656e747320696e636c756465206f72616c2073746174656d656e747320696e20494554462073657373696f6e732c2061732077656c6c206173207772697474656e20616e6420656c656374726f6e696320636f6d6d756e69636174696f6e73206d61646520617420616e792074696d65206f7220706c6163652c207768696368206172652061646472657373656420746f",
     "f3477e7cd95417af89a6b8794c310cf0"},
    {"A.3 #4", "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0",
     "2754776173206272696c6c69672c20616e642074686520736c6974687920746f7665730a446964206779726520616e642067696d626c6520696e2074686520776162653a0a416c6c206d696d737920776572652074686520626f726f676f7665732c0a416e6420746865206d6f6d65207261746873206f757467726162652e",
     "4541669a7eaaee61e708dc7cbcc5eb62"},
    {"A.3 #5", "0200000000000000000000000000000000000000000000000000000000000000", "ffffffffffffffffffffffffffffffff",
     "03000000000000000000000000000000"},
    {"A.3 #6", "02000000000000000000000000000000ffffffffffffffffffffffffffffffff", "02000000000000000000000000000000",
     "03000000000000000000000000000000"},
    {"A.3 #7", "0100000000000000000000000000000000000000000000000000000000000000",
     "fffffffffffffffffffffffffffffffff0ffffffffffffffffffffffffffffff11000000000000000000000000000000",
     "05000000000000000000000000000000"},
    {"A.3 #8", "0100000000000000000000000000000000000000000000000000000000000000",
     "fffffffffffffffffffffffffffffffffbfefefefefefefefefefefefefefefe01010101010101010101010101010101",
     "00000000000000000000000000000000"},
    {"A.3 #9", "0200000000000000000000000000000000000000000000000000000000000000", "fdffffffffffffffffffffffffffffff",
     "faffffffffffffffffffffffffffffff"},
    {"A.3 #10", "0100000000000000040000000000000000000000000000000000000000000000",
     "e33594d7505e43b900000000000000003394d7505e4379cd01000000000000000000000000000000000000000000000001000000000000000000000000000000",
     "14000000000000005500000000000000"},
    {"A.3 #11", "0100000000000000040000000000000000000000000000000000000000000000",
     "e33594d7505e43b900000000000000003394d7505e4379cd010000000000000000000000000000000000000000000000",
     "13000000000000000000000000000000"},
};

TEST_P(Poly1305Test, Rfc8439Vectors)
{
    for (const auto& c : POLY_CASES) {
        SCOPED_TRACE(c.name);
        const Bytes key = FromHex(c.key), msg = FromHex(c.msg);
        std::byte tag[Poly1305::TAGLEN];
        // Update returns the object, which lets the whole computation be chained on a temporary.
        // Each tag needs a new object, as Finalize ends the computation.
        Poly1305{key}.Update(msg).Finalize(tag);
        EXPECT_EQ(ToHex(tag), c.tag);
        // Feeding the message in uneven pieces must not change the tag.
        for (std::size_t step : {1u, 3u, 15u, 17u}) {
            // Steps of 1, 3 and 15 bytes make the object gather a 16-byte block from several
            // calls; 17 makes one call complete a block and leave bytes over for the next.
            Poly1305 poly{key};
            for (std::size_t pos = 0; pos < msg.size(); pos += step) {
                poly.Update(std::span{msg}.subspan(pos, std::min(step, msg.size() - pos)));
            }
            poly.Finalize(tag);
            EXPECT_EQ(ToHex(tag), c.tag) << "step " << step;
        }
    }
}

// Each kernel set gives the portable set's tags, for messages fed whole and in uneven pieces;
// also with r at its largest clamped value, s = 2^128 - 1 and all-0xff blocks, where every limb
// reaches the bound its carries are sized for.
TEST_P(Poly1305Test, SameTagsAsPortableKernels)
{
    std::mt19937_64 rng{13};
    // The first 16 bytes already satisfy the clamp with every permitted bit set, so clamping does
    // not lower them; the last 16 are s, all ones.
    const Bytes max_key = FromHex("ffffff0ffcffff0ffcffff0ffcffff0fffffffffffffffffffffffffffffffff");
    for (std::size_t len : EdgeLengths()) {
        for (bool tight : {false, true}) {
            SCOPED_TRACE(testing::Message() << "len " << len << (tight ? " all-ones" : " random"));
            const Bytes key = tight ? max_key : RandomBytes(rng, 32);
            const Bytes msg = tight ? Bytes(len, std::byte{0xff}) : RandomBytes(rng, len);
            // The expected tag is finished under the portable set before the set under test is
            // forced, because the choice applies to the whole process and not to one object.
            ASSERT_TRUE(chacha20_internal::ForceKernels("portable"));
            Bytes expected(Poly1305::TAGLEN), tag(Poly1305::TAGLEN);
            Poly1305{key}.Update(msg).Finalize(expected);
            ASSERT_TRUE(chacha20_internal::ForceKernels(GetParam()));

            Poly1305{key}.Update(msg).Finalize(tag);
            ASSERT_EQ(tag, expected);
            Poly1305 poly{key};
            for (std::size_t pos = 0; pos < len;) {
                // The piece may be empty, which must leave the running state alone. For a message
                // of length 0 the loop is not entered and Finalize follows directly on
                // construction.
                const std::size_t n = std::min<std::size_t>(len - pos, rng() % 700);
                poly.Update(std::span{msg}.subspan(pos, n));
                pos += n;
            }
            poly.Finalize(tag);
            ASSERT_EQ(tag, expected) << "in pieces";
        }
    }
}

//! h reduced to its one value below 2^130 - 5, in the 44/44/42-bit limbs.
std::array<uint64_t, 3> Canonical(const uint64_t in[3])
{
    using namespace poly1305_internal;
    uint64_t h[3] = {in[0], in[1], in[2]};
    // The comparison below is valid only with each limb inside its own width, and the inputs may
    // exceed that. A carry passed into a limb can fill it up again, hence the repeated passes.
    for (int i = 0; i < 3; ++i) CarryLimbs(h);
    // Decides whether h is at least p = 2^130 - 5 by adding 5 and looking for a carry out of bit
    // 130. For h = p the limbs are {M44 - 4, M44, M42}: adding 5 carries through all three, g2
    // reaches 2^42 and the result is {0, 0, 0}. For p - 1 the first limb stops at M44, nothing
    // carries, and h is returned as it is.
    uint64_t g0 = h[0] + 5, g1 = h[1] + (g0 >> 44), g2 = h[2] + (g1 >> 44);
    if (g2 >> 42) return {g0 & M44, g1 & M44, g2 & M42}; // h + 5 reached 2^130: h was p or above
    return {h[0], h[1], h[2]};
}

// The vector lanes take accumulators at and around 2^130 - 5 and at the top of the range their
// limbs may hold (h1 up to 2^17 above 44 bits), with the largest clamped r and all-0xff blocks
// as well as random ones, and end at the value of the scalar four-block steps.
TEST(Poly1305KernelTest, VectorLanesTakeAccumulatorsAtTheirBounds)
{
    using namespace poly1305_internal;
    // Forcing the set serves only as a test of whether the CPU can run it. The choice is released
    // at once, because the kernels below are called directly and do not depend on the active set.
    if (!chacha20_internal::ForceKernels("avx2")) GTEST_SKIP() << "avx2 kernels do not run on this CPU";
    chacha20_internal::ForceKernels(nullptr);
    constexpr uint64_t H1_TOP = M44 + (uint64_t{1} << 17);
    // In order: zero, p - 1, p, p + 1 and 2^130 - 1, with p = 2^130 - 5; then the middle limb at
    // its upper limit; and last 2^130 written with the excess in the middle limb, where carrying
    // it also overflows a top limb that looked full but valid.
    const uint64_t accumulators[][3] = {
        {0, 0, 0},       {M44 - 5, M44, M42}, {M44 - 4, M44, M42},         {M44 - 3, M44, M42},
        {M44, M44, M42}, {M44, H1_TOP, M42},  {0, uint64_t{1} << 44, M42},
    };
    std::mt19937_64 rng{19};
    for (bool max_r : {true, false}) {
        uint64_t r[4][3];
        // The two halves of r as little-endian 64-bit words. The masks clear the bits that
        // Poly1305 clamps, so a random r is as valid as the maximum one; the kernels are given r
        // directly and the clamping has to happen here.
        const uint64_t t0 = max_r ? 0x0ffffffc0fffffffULL : rng() & 0x0ffffffc0fffffffULL;
        const uint64_t t1 = max_r ? 0x0ffffffc0ffffffcULL : rng() & 0x0ffffffc0ffffffcULL;
        r[0][0] = t0 & M44;
        // Bits 44 to 87 of r straddle the two words: the upper 20 bits of t0 come first and the
        // low 24 bits of t1 are placed above them. The last limb then holds the remaining 40 bits.
        r[0][1] = ((t0 >> 44) | (t1 << 20)) & M44;
        r[0][2] = t1 >> 24;
        // Fills the table of powers, row k holding r^(k+1), by multiplying the previous row by r.
        // The rows must be built in this order, and the accumulator is declared inside the loop so
        // that one product does not run into the next.
        for (int k = 1; k < 4; ++k) {
            Acc acc;
            MulAdd(acc, r[k - 1], r[0]);
            Carry(acc, r[k]);
        }
        // The counts are multiples of four because the scalar side advances four blocks per step:
        // 1, 4 and 17 steps.
        for (std::size_t blocks : {4u, 16u, 68u}) {
            for (bool ones : {true, false}) {
                const Bytes msg = ones ? Bytes(16 * blocks, std::byte{0xff}) : RandomBytes(rng, 16 * blocks);
                const unsigned char* m = UCharCast(msg.data());
                for (const auto& start : accumulators) {
                    SCOPED_TRACE(testing::Message() << (max_r ? "max r, " : "random r, ") << blocks << " blocks "
                                                    << (ones ? "all-ones" : "random") << ", h " << start[0] << " "
                                                    << start[1] << " " << start[2]);
                    // Both kernels update their accumulator in place, so each gets its own copy of
                    // the same start.
                    uint64_t scalar[3] = {start[0], start[1], start[2]}, vector[3] = {start[0], start[1], start[2]};
                    // i counts blocks of 16 bytes, so one step moves the message pointer by 64.
                    for (std::size_t i = 0; i < blocks; i += 4) Step4(scalar, r, m + 16 * i);
                    Avx2Blocks(vector, r, m, blocks);
                    // The limbs handed back must stay within the range that the start values above
                    // cover, since the result of one run is the starting accumulator of the next.
                    // The middle limb is allowed its excess, the outer two are not.
                    EXPECT_LT(vector[0], uint64_t{1} << 44);
                    EXPECT_LE(vector[1], H1_TOP);
                    EXPECT_LT(vector[2], uint64_t{1} << 42);
                    // The two kernels may leave the same residue in different limbs, so raw limbs
                    // cannot be compared; both are first brought to the one value below p.
                    EXPECT_EQ(Canonical(vector), Canonical(scalar));
                }
            }
        }
    }
}

// One AEAD vector in hex. The last field is the ciphertext directly followed by its 16-byte tag;
// in the table the tag is a separate literal that the compiler joins on.
struct AeadCase {
    const char* name;
    const char* key;
    const char* nonce;
    const char* aad;
    const char* plain;
    const char* cipher_and_tag;
};

const AeadCase AEAD_CASES[] = {
    {"2.8.2", "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", "070000004041424344454647",
     "50515253c0c1c2c3c4c5c6c7",
     "4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f66202739393a204966204920636f756c64206f6666657220796f75206f6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73637265656e20776f756c642062652069742e",
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
     "1ae10b594f09e26a7e902ecbd0600691"},
    {"A.5", "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", "000000000102030405060708",
     "f33388860000000000004e91",
     "496e7465726e65742d4472616674732061726520647261667420646f63756d656e74732076616c696420666f722061206d6178696d756d206f6620736978206d6f6e74687320616e64206d617920626520757064617465642c207265706c616365642c206f72206f62736f6c65746564206279206f7468657220646f63756d656e747320617420616e792074696d652e20497420697320696e617070726f70726961746520746f2075736520496e7465726e65742d447261667473206173207265666572656e6365206d6174657269616c206f7220746f2063697465207468656d206f74686572207468616e206173202fe2809c776f726b20696e2070726f67726573732e2fe2809d",
     "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c8559797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a1049e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b"
     "eead9d67890cbb22392336fea1851f38"},
};

TEST_P(AEADChaCha20Poly1305Test, Rfc8439Vectors)
{
    for (const auto& c : AEAD_CASES) {
        SCOPED_TRACE(c.name);
        AEADChaCha20Poly1305 aead{FromHex(c.key)};
        const Bytes plain = FromHex(c.plain), aad = FromHex(c.aad);
        const auto nonce = Nonce(c.nonce);
        // Every split of the plaintext into two pieces encrypts the same way.
        for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{65}, plain.size()}) {
            // The output holds the plaintext length plus the tag. Splits of 64 and 65 put the seam
            // on and just past a keystream block boundary, and both messages are longer than that.
            Bytes cipher(plain.size() + AEADChaCha20Poly1305::EXPANSION);
            aead.Encrypt(std::span{plain}.first(split), std::span{plain}.subspan(split), aad, nonce, cipher);
            EXPECT_EQ(ToHex(cipher), c.cipher_and_tag) << "split " << split;

            Bytes p1(split), p2(plain.size() - split);
            // The sizes of the two outputs tell Decrypt where to divide the plaintext; together
            // they must equal the ciphertext without its tag.
            ASSERT_TRUE(aead.Decrypt(cipher, aad, nonce, p1, p2));
            p1.insert(p1.end(), p2.begin(), p2.end());
            EXPECT_EQ(p1, plain);
        }
    }
}

// Wrong tags, modified ciphertext or AAD, another nonce and mismatched sizes are refused, and a
// refused decryption leaves no plaintext in the outputs.
TEST_P(AEADChaCha20Poly1305Test, RejectsForgeriesAndBadSizes)
{
    const auto& c = AEAD_CASES[0];
    AEADChaCha20Poly1305 aead{FromHex(c.key)};
    const Bytes aad = FromHex(c.aad), good = FromHex(c.cipher_and_tag);
    const auto nonce = Nonce(c.nonce);
    const std::size_t len = good.size() - 16;
    // Returns true only if decryption fails and the output ends up zeroed. The output starts as
    // 0xaa, so zeroes show that the failing call cleared it and not merely that it left it alone.
    // With out_len 0 there is nothing to inspect and the return value alone decides.
    const auto refused = [&](Span<const std::byte> cipher, Span<const std::byte> ad, ChaCha20::Nonce96 n,
                             std::size_t out_len) {
        Bytes out(out_len, std::byte{0xaa});
        const bool ok = aead.Decrypt(cipher, ad, n, out);
        return !ok && std::all_of(out.begin(), out.end(), [](std::byte b) { return b == std::byte{0}; });
    };

    // Flips one bit per attempt, across the ciphertext and then the tag. A stride of 7 reaches
    // each bit position within a byte in turn: bit 21, for example, is bit 5 of byte 2.
    for (std::size_t bit = 0; bit < good.size() * 8; bit += 7) {
        Bytes bad = good;
        bad[bit / 8] ^= std::byte(1 << (bit % 8));
        EXPECT_TRUE(refused(bad, aad, nonce, len)) << bit;
    }
    Bytes bad_aad = aad;
    bad_aad.back() ^= std::byte{1};
    EXPECT_TRUE(refused(good, bad_aad, nonce, len));
    EXPECT_TRUE(refused(good, {}, nonce, len));
    EXPECT_TRUE(refused(good, aad, {nonce.first + 1, nonce.second}, len));
    // Key, nonce, AAD and tag are right here; only the output is one byte too short or too long,
    // and that alone must be enough for a refusal.
    EXPECT_TRUE(refused(good, aad, nonce, len - 1));
    EXPECT_TRUE(refused(good, aad, nonce, len + 1));
    // Inputs shorter than a tag need their own check: subtracting 16 from such a size would wrap
    // round to a huge plaintext length.
    for (std::size_t n = 0; n < 16; ++n) EXPECT_TRUE(refused(std::span{good}.first(n), aad, nonce, 0)) << n;
    Bytes out(len);
    // The untouched message must still open with the same object, which shows that the refusals
    // came from the changes and that failed attempts did not disturb the key.
    EXPECT_TRUE(aead.Decrypt(good, aad, nonce, out));

    // The empty message still carries a tag, and only that tag opens it.
    Bytes tag_only(16);
    // With no plaintext the sealed message is the 16-byte tag alone, here still covering the AAD.
    aead.Encrypt({}, aad, nonce, tag_only);
    Bytes none;
    EXPECT_TRUE(aead.Decrypt(tag_only, aad, nonce, none));
    tag_only[0] ^= std::byte{1};
    EXPECT_TRUE(refused(tag_only, aad, nonce, 0));
}

//! RFC 8439 section 2.8 composed directly from ChaCha20 and Poly1305, one byte at a time where
//! the AEAD works in blocks, groups or fused passes.
Bytes ReferenceSeal(Span<const std::byte> key, ChaCha20::Nonce96 nonce, Span<const std::byte> aad,
                    Span<const std::byte> plain)
{
    // Block 0 of the keystream is reserved for the one-time Poly1305 key, of which 32 bytes are
    // taken. Seeking to block 1 drops the other half of that block, so the message is encrypted
    // from a block boundary.
    ChaCha20 chacha{key};
    chacha.Seek(nonce, 0);
    std::byte poly_key[32];
    chacha.Keystream(poly_key);
    chacha.Seek(nonce, 1);
    Bytes out(plain.size() + 16);
    // The ciphertext must be complete before the tag is computed, since Poly1305 runs over the
    // ciphertext and not over the plaintext.
    for (std::size_t i = 0; i < plain.size(); ++i) chacha.Crypt(plain.subspan(i, 1), std::span{out}.subspan(i, 1));
    Poly1305 poly{poly_key};
    const std::byte zeroes[16]{};
    unsigned char lengths[16];
    WriteLE64(lengths, aad.size());
    WriteLE64(lengths + 8, plain.size());
    // Zeroes fill the AAD up to a multiple of 16: 5 bytes get 11 more. The outer modulo matters
    // when the size is already a multiple, where 16 - 0 would otherwise add a whole block of
    // zeroes and change the tag.
    poly.Update(aad).Update(std::span{zeroes}.first((16 - aad.size() % 16) % 16));
    poly.Update(std::span{out}.first(plain.size())).Update(std::span{zeroes}.first((16 - plain.size() % 16) % 16));
    // The two lengths, each 8 bytes little-endian, form the final block, and the tag goes into the
    // last 16 bytes of the output.
    poly.Update(MakeByteSpan(lengths)).Finalize(std::span{out}.subspan(plain.size()));
    return out;
}

// Short messages take one keystream call, long ones the chunked and fused paths; every size, any
// split of the plaintext, any AAD length and in-place use must agree with the plain composition.
TEST_P(AEADChaCha20Poly1305Test, AllPathsMatchComposition)
{
    std::mt19937_64 rng{5};
    const Bytes key = RandomBytes(rng, 32);
    AEADChaCha20Poly1305 aead{key};
    for (std::size_t len : {0u, 1u, 64u, 447u, 448u, 449u, 511u, 512u, 513u, 1025u, 3 * 4096u + 17, 70000u}) {
        for (std::size_t split : {0u, 1u, 63u, 64u, 600u}) {
            for (std::size_t aad_len : {0u, 5u, 16u}) {
                SCOPED_TRACE(testing::Message() << len << "/" << split << "/" << aad_len);
                const Bytes plain = RandomBytes(rng, len), aad = RandomBytes(rng, aad_len);
                const ChaCha20::Nonce96 nonce{uint32_t(rng()), rng()};
                // Keeps the split inside the message: a split of 600 in a message of 64 bytes puts
                // everything in the first piece and leaves the second empty.
                const std::size_t s = std::min(split, len);
                Bytes sealed(len + 16);
                aead.Encrypt(std::span{plain}.first(s), std::span{plain}.subspan(s), aad, nonce, sealed);
                // The reference has no notion of pieces, so equality also shows that the seam
                // leaves no trace in the sealed bytes.
                ASSERT_EQ(sealed, ReferenceSeal(key, nonce, aad, plain));

                Bytes p1(s), p2(len - s);
                ASSERT_TRUE(aead.Decrypt(sealed, aad, nonce, p1, p2));
                p1.insert(p1.end(), p2.begin(), p2.end());
                ASSERT_EQ(p1, plain);

                Bytes in_place = sealed;
                // The outputs lie exactly over the ciphertext they come from, while the tag stays
                // outside them.
                const Span<std::byte> body = std::span{in_place}.first(len);
                ASSERT_TRUE(aead.Decrypt(in_place, aad, nonce, body.first(s), body.subspan(s)));
                ASSERT_TRUE(std::equal(plain.begin(), plain.end(), in_place.begin()));

                // For an empty message this index is 0 and hits the tag instead of the ciphertext;
                // either change must be refused.
                sealed[len / 2] ^= std::byte{0x10};
                ASSERT_FALSE(aead.Decrypt(sealed, aad, nonce, p2));
                // p1 was extended to the whole plaintext by the successful opening above, so
                // finding zeroes in it afterwards shows that this refused call wiped both pieces.
                ASSERT_FALSE(aead.Decrypt(sealed, aad, nonce, std::span{p1}.first(s), std::span{p1}.subspan(s, len - s)));
                ASSERT_TRUE(std::all_of(p1.begin(), p1.begin() + len, [](std::byte b) { return b == std::byte{0}; }));
            }
        }
    }
}

// Each kernel set gives the portable set's bytes for random keys, nonces and lengths around every
// kernel's width (16, 64, 256 and 1024 bytes are one Poly1305 block, ChaCha20 block, four- and
// sixteen-block run), with buffers at odd addresses, in one piece and as a header byte and
// contents, decrypting out of place and in place; and each refuses a damaged tag or ciphertext
// with no plaintext left behind.
TEST_P(AEADChaCha20Poly1305Test, SameBytesAsPortableKernels)
{
    std::mt19937_64 rng{11};
    for (std::size_t len :
         {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 255u, 256u, 257u, 1023u, 1024u, 1025u, 4096u, 65536u + 7}) {
        for (std::size_t offset : {0u, 1u, 3u}) {
            SCOPED_TRACE(testing::Message() << "len " << len << " offset " << offset);
            const Bytes key = RandomBytes(rng, 32), aad = RandomBytes(rng, rng() % 40);
            const ChaCha20::Nonce96 nonce{uint32_t(rng()), rng()};
            // The plain cipher is compared from a random block number, a start the AEAD does not
            // use, as it takes its message keystream from block 1.
            const uint32_t counter = uint32_t(rng());
            const Bytes plain_buf = RandomBytes(rng, offset + len);
            const Span<const std::byte> plain = std::span{plain_buf}.subspan(offset);

            ASSERT_TRUE(chacha20_internal::ForceKernels("portable"));
            Bytes expected(len + 16), expected_stream(len);
            AEADChaCha20Poly1305{key}.Encrypt(plain, aad, nonce, expected);
            ChaCha20 portable_chacha{key};
            portable_chacha.Seek(nonce, counter);
            portable_chacha.Crypt(plain, expected_stream);
            // Everything from here on runs under the set being tested; the expected bytes above
            // had to be finished first, because both halves use the same process-wide choice.
            ASSERT_TRUE(chacha20_internal::ForceKernels(GetParam()));

            ChaCha20 chacha{key};
            chacha.Seek(nonce, counter);
            Bytes stream_buf(offset + len);
            const Span<std::byte> stream = std::span{stream_buf}.subspan(offset);
            chacha.Crypt(plain, stream);
            ASSERT_TRUE(std::equal(stream.begin(), stream.end(), expected_stream.begin()));

            AEADChaCha20Poly1305 aead{key};
            Bytes sealed_buf(offset + len + 16);
            const Span<std::byte> sealed = std::span{sealed_buf}.subspan(offset);
            // The header is one byte, or none if the message is empty, so the split stays within
            // the buffer.
            const std::size_t head = std::min<std::size_t>(len, 1);
            for (std::size_t split : {std::size_t{0}, head}) {
                aead.Encrypt(plain.first(split), plain.subspan(split), aad, nonce, sealed);
                ASSERT_TRUE(std::equal(sealed.begin(), sealed.end(), expected.begin())) << "split " << split;
            }

            Bytes out_buf(offset + len);
            const Span<std::byte> out = std::span{out_buf}.subspan(offset);
            ASSERT_TRUE(aead.Decrypt(sealed, aad, nonce, out));
            ASSERT_TRUE(std::equal(out.begin(), out.end(), plain.begin()));
            // The copy includes the unused leading bytes, so the in-place run starts at the same
            // offset into its buffer as the others.
            Bytes in_place_buf = sealed_buf;
            const Span<std::byte> in_place = std::span{in_place_buf}.subspan(offset);
            const Span<std::byte> body = in_place.first(len);
            ASSERT_TRUE(aead.Decrypt(in_place, aad, nonce, body.first(head), body.subspan(head)));
            ASSERT_TRUE(std::equal(body.begin(), body.end(), plain.begin()));

            // The first position is the last byte of the tag, the second the middle of the
            // ciphertext. With an empty message the second falls on the first tag byte, so both
            // then damage the tag.
            for (std::size_t at : {len + 15, len / 2}) {
                Bytes bad = sealed_buf;
                bad[offset + at] ^= std::byte{0x01};
                // The buffer still holds the plaintext, or zeroes from the previous pass.
                // Refilling it keeps those old zeroes from being mistaken for a wipe by this call.
                std::fill(out.begin(), out.end(), std::byte{0xaa});
                EXPECT_FALSE(aead.Decrypt(std::span{bad}.subspan(offset), aad, nonce, out)) << "damaged at " << at;
                EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::byte b) { return b == std::byte{0}; }));
            }
        }
    }
}

// As above for every length to 2 KiB and some long ones, split between the two plaintext pieces
// and sized for the AAD at random; also for ciphertexts of all-0xff bytes, whose Poly1305 blocks
// are the largest there are (the plaintext is the keystream inverted).
TEST_P(AEADChaCha20Poly1305Test, EveryLengthSameAsPortableKernels)
{
    std::mt19937_64 rng{17};
    const Bytes key = RandomBytes(rng, 32);
    // One object is used under both sets, so a change of kernels between its calls must take
    // effect without rebuilding it.
    AEADChaCha20Poly1305 aead{key};
    for (std::size_t len : EdgeLengths()) {
        for (bool ones : {false, true}) {
            const Bytes aad = RandomBytes(rng, rng() % 70);
            const ChaCha20::Nonce96 nonce{uint32_t(rng()), rng()};
            // Both splits range from 0 to len inclusive, so either piece can be empty. They are
            // drawn separately: the place where the plaintext was divided for sealing must not
            // matter for opening.
            const std::size_t split = rng() % (len + 1), open_split = rng() % (len + 1);
            SCOPED_TRACE(testing::Message() << "len " << len << " split " << split << "/" << open_split << " aad "
                                            << aad.size() << (ones ? " all-ones" : ""));
            ASSERT_TRUE(chacha20_internal::ForceKernels("portable"));
            Bytes plain = RandomBytes(rng, len);
            if (ones) {
                ChaCha20 chacha{key};
                // The message keystream starts at block 1, so the same start is needed here. Each
                // plaintext byte is the inverse of its keystream byte k, and k ^ ~k is 0xff.
                chacha.Seek(nonce, 1);
                chacha.Keystream(plain);
                for (auto& b : plain) b = ~b;
            }
            Bytes expected(len + 16);
            aead.Encrypt(plain, aad, nonce, expected);
            ASSERT_TRUE(chacha20_internal::ForceKernels(GetParam()));

            Bytes sealed(len + 16);
            aead.Encrypt(std::span{plain}.first(split), std::span{plain}.subspan(split), aad, nonce, sealed);
            ASSERT_EQ(sealed, expected);
            // Confirms that the construction worked; if the keystream were taken from the wrong
            // block, the test would go on with ordinary ciphertext and miss the extreme case it is
            // meant for.
            if (ones) {
                ASSERT_TRUE(std::all_of(sealed.begin(), sealed.begin() + len,
                                        [](std::byte b) { return b == std::byte{0xff}; }));
            }

            Bytes opened(len);
            ASSERT_TRUE(aead.Decrypt(sealed, aad, nonce, std::span{opened}.first(open_split),
                                     std::span{opened}.subspan(open_split)));
            ASSERT_EQ(opened, plain);
            // The ciphertext is overwritten by its own plaintext here, which is fine only because
            // this is the last use of it in the round.
            const Span<std::byte> body = std::span{sealed}.first(len);
            ASSERT_TRUE(aead.Decrypt(sealed, aad, nonce, body.first(open_split), body.subspan(open_split)));
            ASSERT_TRUE(std::equal(plain.begin(), plain.end(), sealed.begin()));
        }
    }
}

// One data row, addressed by column name. A name that is not in the header makes at() throw, so a
// misspelt column fails the test instead of reading as an empty field.
struct PacketRow {
    std::map<std::string, std::string> col;
    const std::string& operator[](const std::string& name) const { return col.at(name); }
};

// Reads the comma-separated file into rows keyed by the first non-empty line, the header. Fields
// are split at every comma with no handling of quotes, so a field cannot contain one. If the file
// does not open, a failure is recorded and no rows are returned.
std::vector<PacketRow> ReadPacketVectors()
{
    std::ifstream file{std::string{HALMIRET_TEST_DATA_DIR} + "/bip324_packet_encoding_test_vectors.csv"};
    EXPECT_TRUE(file.good());
    std::vector<std::string> names;
    std::vector<PacketRow> rows;
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back(); // the file has CRLF line ends
        if (line.empty()) continue;
        std::vector<std::string> fields;
        std::stringstream ss{line};
        for (std::string f; std::getline(ss, f, ',');) fields.push_back(f);
        // Reading up to each comma yields no field after a final one: "a,b," gives only two. The
        // missing empty field is added here so that the row still matches the header.
        if (line.back() == ',') fields.emplace_back();
        if (names.empty()) {
            names = fields;
            continue;
        }
        EXPECT_EQ(fields.size(), names.size());
        PacketRow row;
        // The second bound keeps a short row, already reported above, from being read past its
        // end.
        for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i) row.col[names[i]] = fields[i];
        rows.push_back(std::move(row));
    }
    return rows;
}

// The sender's length cipher (FSChaCha20) and packet cipher (ForwardSecureAEAD) under the keys
// the vectors give; rows with in_idx >= 224 are produced after one or more rekeyings. A receiver
// with the same keys, advanced the same way, must recover the packet.
TEST_P(ForwardSecureCiphersTest, Bip324PacketVectors)
{
    const auto rows = ReadPacketVectors();
    // Fixes the row count so that an unreadable or cut-off file cannot pass by giving the loop
    // nothing to check.
    ASSERT_EQ(rows.size(), 7u);
    constexpr uint32_t REKEY_INTERVAL = 224;
    for (const auto& row : rows) {
        SCOPED_TRACE("in_idx " + row["in_idx"]);
        // The sender's role selects the keys, and the length and packet ciphers each have their
        // own.
        const bool initiating = row["in_initiating"] == "1";
        const Bytes len_key = FromHex(row[initiating ? "mid_initiator_l" : "mid_responder_l"]);
        const Bytes packet_key = FromHex(row[initiating ? "mid_initiator_p" : "mid_responder_p"]);
        FSChaCha20 send_len{len_key, REKEY_INTERVAL}, recv_len{len_key, REKEY_INTERVAL};
        ForwardSecureAEAD send_packet{packet_key, REKEY_INTERVAL}, recv_packet{packet_key, REKEY_INTERVAL};

        const int idx = std::stoi(row["in_idx"]);
        // Brings both ends to the row's packet number by exchanging empty packets of 20 bytes: 3
        // for the length, 1 header, 16 tag. Each cipher must be used once per packet for its
        // position and rekeyings to match; an index of 224 has one complete interval behind it.
        for (int i = 0; i < idx; ++i) {
            std::byte length[3]{}, header[1]{}, out[3 + 1 + 16];
            send_len.Crypt(length, std::span{out}.first(3));
            send_packet.Encrypt(header, {}, {}, std::span{out}.subspan(3));
            std::byte dec_len[3], dec_header[1];
            recv_len.Crypt(std::span{out}.first(3), dec_len);
            ASSERT_TRUE(recv_packet.Decrypt(std::span{out}.subspan(3), {}, dec_header, {}));
        }

        const Bytes piece = FromHex(row["in_contents"]);
        Bytes contents;
        // The file gives a short piece and a repeat count, which keeps the rows for long packets
        // small.
        for (int i = 0; i < std::stoi(row["in_multiply"]); ++i) contents.insert(contents.end(), piece.begin(), piece.end());
        const Bytes aad = FromHex(row["in_aad"]);
        const std::byte header{uint8_t(row["in_ignore"] == "1" ? 0x80 : 0)};

        // Layout of a packet: 3 bytes of encrypted length, then the encrypted header byte and
        // contents, then the 16-byte tag.
        Bytes packet(3 + 1 + contents.size() + 16);
        unsigned char length[3];
        // The length is 3 bytes, little-endian, and counts the contents only, without header or
        // tag: 300 becomes 2c 01 00.
        length[0] = contents.size() & 0xff;
        length[1] = (contents.size() >> 8) & 0xff;
        length[2] = (contents.size() >> 16) & 0xff;
        send_len.Crypt(MakeByteSpan(length), std::span{packet}.first(3));
        send_packet.Encrypt(std::span{&header, 1}, contents, aad, std::span{packet}.subspan(3));

        const std::string hex = ToHex(packet);
        // A row gives either the complete packet or, with this column empty, only how it ends.
        if (!row["out_ciphertext"].empty()) {
            EXPECT_EQ(hex, row["out_ciphertext"]);
        } else {
            const std::string& tail = row["out_ciphertext_endswith"];
            // Must stop the test and not just report, because the subtraction in the next line
            // would wrap if the packet were shorter than the expected tail.
            ASSERT_GE(hex.size(), tail.size());
            EXPECT_EQ(hex.substr(hex.size() - tail.size()), tail);
        }

        std::byte dec_len[3], dec_header[1];
        // The receiver decrypts the length with its own cipher first, as a real one must do to
        // learn how much to read, and then opens the rest of the packet.
        recv_len.Crypt(std::span{packet}.first(3), dec_len);
        EXPECT_EQ(ToHex(dec_len), HexStr(length));
        Bytes dec_contents(contents.size());
        ASSERT_TRUE(recv_packet.Decrypt(std::span{packet}.subspan(3), aad, dec_header, dec_contents));
        EXPECT_EQ(dec_header[0], header);
        EXPECT_TRUE(dec_contents == contents);
    }
}

// A packet that fails authentication still uses up its nonce, so the receiver stays in step with
// the sender for the packets that follow, across rekeyings too.
TEST_P(ForwardSecureCiphersTest, FailedDecryptionAdvances)
{
    const Bytes key(32, std::byte{0x42});
    // A short interval makes ten packets cross three rekeyings, after packets 2, 5 and 8.
    constexpr uint32_t INTERVAL = 3;
    ForwardSecureAEAD sender{key, INTERVAL}, receiver{key, INTERVAL};
    for (int i = 0; i < 10; ++i) {
        const std::byte header[1]{std::byte(i)};
        const Bytes contents(i * 5, std::byte(i));
        Bytes packet(1 + contents.size() + 16);
        sender.Encrypt(header, contents, {}, packet);
        // Damages packets 1, 5 and 9. Packet 5 is the last of its interval, so there the failed
        // decryption itself has to bring about the receiver's rekeying for packet 6 to open.
        if (i % 4 == 1) packet.back() ^= std::byte{1};
        std::byte dec_header[1];
        Bytes dec(contents.size());
        EXPECT_EQ(receiver.Decrypt(packet, {}, dec_header, dec), i % 4 != 1) << i;
        if (i % 4 != 1) {
            EXPECT_EQ(dec, contents);
        }
    }
    // Sizes that do not match the outputs are refused rather than trusted.
    Bytes packet(1 + 16);
    // A packet with a header and no contents: 17 bytes, the tag included.
    sender.Encrypt(std::array{std::byte{0}}, {}, {}, packet);
    std::byte dec_header[1];
    Bytes wrong(1);
    // One header byte, one content byte and the tag would need 18 bytes, but the packet has 17.
    EXPECT_FALSE(receiver.Decrypt(packet, {}, dec_header, wrong));
    // Five bytes cannot even hold the tag.
    EXPECT_FALSE(receiver.Decrypt(std::span{packet}.first(5), {}, dec_header, {}));
}

} // namespace
