// AES-256 and AES-256-CBC: FIPS 197 C.3, SP 800-38A F.1.5/F.2.5/F.2.6, and rows of the NIST CAVP
// CBC files (GFSbox, KeySbox, VarTxt, VarKey, MMT; key length 256), for both the processor's
// cipher and the portable one; then the PKCS #7 padding rules.

#include <crypto/aes.h>
#include <crypto/aes_internal.h>
#include <util/hex.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Reports a mistyped vector and goes on with an empty result. EXPECT is used because ASSERT
// returns without a value and so cannot appear in a function that returns one.
Bytes FromHex(std::string_view hex)
{
    auto v = TryParseHex<unsigned char>(hex);
    EXPECT_TRUE(v.has_value()) << hex;
    return v.value_or(Bytes{});
}

// One block under one key, all in hex. The expected strings must be lowercase, because they are
// compared with the output of HexStr() as text.
struct BlockCase {
    const char* name;
    const char* key;
    const char* plain;
    const char* cipher;
};

// The SP 800-38A rows share a key but not a chain: each block is encrypted independently, so rows
// can be added or moved freely.
const BlockCase BLOCK_CASES[] = {
    {"FIPS 197 C.3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"SP 800-38A F.1.5 #1", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "6bc1bee22e409f96e93d7e117393172a", "f3eed1bdb5d2a03c064b5a7e3db181f8"},
    {"SP 800-38A F.1.5 #2", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "ae2d8a571e03ac9c9eb76fac45af8e51", "591ccb10d410ed26dc5ba74a31362870"},
    {"SP 800-38A F.1.5 #3", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "30c81c46a35ce411e5fbc1191a0a52ef", "b6ed21b99ca6f4f9f153e7b1beafed1d"},
    {"SP 800-38A F.1.5 #4", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f69f2445df4f9b17ad2b417be66c3710", "23304b7a39f9f3ff067d8d8f9e24ecc7"},
};

TEST(AESTest, BlockVectors)
{
    for (const auto& c : BLOCK_CASES) {
        SCOPED_TRACE(c.name);
        const Bytes key = FromHex(c.key), plain = FromHex(c.plain);
        unsigned char out[16], back[16];
        // The destination comes first and the source second, in both directions and in the
        // portable functions too.
        AES256Encrypt{key.data()}.Encrypt(out, plain.data());
        EXPECT_EQ(HexStr(out), c.cipher);
        // Decrypts what was just produced, so a row checks both the published ciphertext and the
        // way back.
        AES256Decrypt{key.data()}.Decrypt(back, out);
        EXPECT_EQ(HexStr(back), c.plain);

        // The portable cipher must agree whatever the processor offers.
        unsigned char rk[15][16];
        // AES-256 has 14 rounds and needs 15 round keys of 16 bytes. They must be expanded before
        // either portable call, and the same schedule serves encryption and decryption.
        aes_internal::ExpandKey256(key.data(), rk);
        aes_internal::EncryptPortable(rk, out, plain.data());
        EXPECT_EQ(HexStr(out), c.cipher);
        aes_internal::DecryptPortable(rk, back, out);
        EXPECT_EQ(HexStr(back), c.plain);
    }
}

// A message of one or more blocks with its starting vector. The plaintext must be a multiple of 16
// bytes, because these rows run with padding off, where other lengths are refused.
struct CbcCase {
    const char* name;
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
};

// Rows of several blocks matter most for chaining, since each ciphertext block feeds into the
// next; a single block only shows that the IV is applied. Rows named encrypt and decrypt are
// treated alike, as every row is run in both directions.
const CbcCase CBC_CASES[] = {
    {"SP 800-38A F.2.5/F.2.6", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"CBCGFSbox256 #0", "0000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
     "014730f80ac625fe84f026c60bfd547d",
     "5c9d844ed46f9885085e5d6a4f94c7d7"},
    {"CBCGFSbox256 #1", "0000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
     "0b24af36193ce4665f2825d7b4749c98",
     "a9ff75bd7cf6613d3731c77c3b6d0c04"},
    {"CBCKeySbox256 #0", "c47b0294dbbbee0fec4757f22ffeee3587ca4730c3d33b691df38bab076bc558", "00000000000000000000000000000000",
     "00000000000000000000000000000000",
     "46f2fb342d6f0ab477476fc501242c5f"},
    {"CBCKeySbox256 #15", "fca02f3d5011cfc5c1e23165d413a049d4526a991827424d896fe3435e0bf68e", "00000000000000000000000000000000",
     "00000000000000000000000000000000",
     "179a49c712154bbffbe6e7a84a18e220"},
    {"CBCVarTxt256 #0", "0000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
     "80000000000000000000000000000000",
     "ddc6bf790c15760d8d9aeb6f9a75fd4e"},
    {"CBCVarTxt256 #127", "0000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
     "ffffffffffffffffffffffffffffffff",
     "acdace8078a32b1a182bfa4987ca1347"},
    {"CBCVarKey256 #0", "8000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
     "00000000000000000000000000000000",
     "e35a6dcb19b201a01ebcfa8aa22b5759"},
    {"CBCVarKey256 #255", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "00000000000000000000000000000000",
     "00000000000000000000000000000000",
     "4bf85f1b5d54adbc307b0a048389adcb"},
    {"CBCMMT256 encrypt #1", "dce26c6b4cfb286510da4eecd2cffe6cdf430f33db9b5f77b460679bd49d13ae", "fdeaa134c8d7379d457175fd1a57d3fc",
     "50e9eee1ac528009e8cbcd356975881f957254b13f91d7c6662d10312052eb00",
     "2fa0df722a9fd3b64cb18fb2b3db55ff2267422757289413f8f657507412a64c"},
    {"CBCMMT256 encrypt #4", "9adc8fbd506e032af7fa20cf5343719de6d1288c158c63d6878aaf64ce26ca85", "11958dc6ab81e1c7f01631e9944e620f",
     "c7917f84f747cd8c4b4fedc2219bdbc5f4d07588389d8248854cf2c2f89667a2d7bcf53e73d32684535f42318e24cd45793950b3825e5d5c5c8fcd3e5dda4ce9246d18337ef3052d8b21c5561c8b660e",
     "9c99e68236bb2e929db1089c7750f1b356d39ab9d0c40c3e2f05108ae9d0c30b04832ccdbdc08ebfa426b7f5efde986ed05784ce368193bb3699bc691065ac62e258b9aa4cc557e2b45b49ce05511e65"},
    {"CBCMMT256 encrypt #9", "48be597e632c16772324c8d3fa1d9c5a9ecd010f14ec5d110d3bfec376c5532b", "d6d581b8cf04ebd3b6eaa1b53f047ee1",
     "0c63d413d3864570e70bb6618bf8a4b9585586688c32bba0a5ecc1362fada74ada32c52acfd1aa7444ba567b4e7daaecf7cc1cb29182af164ae5232b002868695635599807a9a7f07a1f137e97b1e1c9dabc89b6a5e4afa9db5855edaa575056a8f4f8242216242bb0c256310d9d329826ac353d715fa39f80cec144d6424558f9f70b98c920096e0f2c855d594885a00625880e9dfb734163cecef72cf030b8",
     "fc5873e50de8faf4c6b84ba707b0854e9db9ab2e9f7d707fbba338c6843a18fc6facebaf663d26296fb329b4d26f18494c79e09e779647f9bafa87489630d79f4301610c2300c19dbf3148b7cac8c4f4944102754f332e92b6f7c5e75bc6179eb877a078d4719009021744c14f13fd2a55a2b9c44d18000685a845a4f632c7c56a77306efa66a24d05d088dcd7c13fe24fc447275965db9e4d37fbc9304448cd"},
    {"CBCMMT256 decrypt #1", "addf88c1ab997eb58c0455288c3a4fa320ada8c18a69cc90aa99c73b174dfde6", "60cc50e0887532e0d4f3d2f20c3c5d58",
     "98a8a9d84356bf403a9ccc384a06fe043dfeecb89e59ce0cb8bd0a495ef76cf0",
     "6cb4e2f4ddf79a8e08c96c7f4040e8a83266c07fc88dd0074ee25b00d445985a"},
    {"CBCMMT256 decrypt #4", "3ae38d4ebf7e7f6dc0a1e31e5efa7ca123fdc321e533e79fedd5132c5999ef5b", "36d55dc9edf8669beecd9a2a029092b9",
     "8d22db30c4253c3e3add9685c14d55b05f7cf7626c52cccfcbe9b99fd8913663b8b1f22e277a4cc3d0e7e978a34782eb876867556ad4728486d5e890ea738243e3700a696d6eb58cd81c0e60eb121c50",
     "d50ea48c8962962f7c3d301fa9f877245026c204a7771292cddca1e7ffebbef00e86d72910b7d8a756dfb45c9f1040978bb748ca537edd90b670ecee375e15d98582b9f93b6355adc9f80f4fb2108fb9"},
    {"CBCMMT256 decrypt #9", "87725bd43a45608814180773f0e7ab95a3c859d83a2130e884190e44d14c6996", "e49651988ebbb72eb8bb80bb9abbca34",
     "bfe5c6354b7a3ff3e192e05775b9b75807de12e38a626b8bf0e12d5fff78e4f1775aa7d792d885162e66d88930f9c3b2cdf8654f56972504803190386270f0aa43645db187af41fcea639b1f8026ccdd0c23e0de37094a8b941ecb7602998a4b2604e69fc04219585d854600e0ad6f99a53b2504043c08b1c3e214d17cde053cbdf91daa999ed5b47c37983ba3ee254bc5c793837daaa8c85cfc12f7f54f699f",
     "5b97a9d423f4b97413f388d9a341e727bb339f8e18a3fac2f2fb85abdc8f135deb30054a1afdc9b6ed7da16c55eba6b0d4d10c74e1d9a7cf8edfaeaa684ac0bd9f9d24ba674955c79dc6be32aee1c260b558ff07e3a4d49d24162011ff254db8be078e8ad07e648e6bf5679376cb4321a5ef01afe6ad8816fcc7634669c8c4389295c9241e45fff39f3225f7745032daeebe99d4b19bcb215d1bfdb36eda2c24"},
};

TEST(AESTest, CbcVectorsWithoutPadding)
{
    for (const auto& c : CBC_CASES) {
        SCOPED_TRACE(c.name);
        const Bytes key = FromHex(c.key), iv = FromHex(c.iv), plain = FromHex(c.plain);
        // Without padding the ciphertext is exactly as long as the plaintext, so no spare block is
        // needed.
        Bytes out(plain.size());
        ASSERT_EQ(AES256CBCEncryptor(key.data(), iv.data(), false).Encrypt(plain.data(), plain.size(), out.data()),
                  plain.size());
        EXPECT_EQ(HexStr(out), c.cipher);
        // The decryptor is const and is used twice below. Each call must start again from the IV;
        // if the chain carried over from the first call, the second would get its first block
        // wrong.
        const AES256CBCDecryptor dec{key.data(), iv.data(), false};
        Bytes back(out.size());
        ASSERT_EQ(dec.Decrypt(out.data(), out.size(), back.data()), plain.size());
        EXPECT_EQ(back, plain);
        // In place.
        ASSERT_EQ(dec.Decrypt(out.data(), out.size(), out.data()), plain.size());
        // Decrypting a block needs the ciphertext block before it, which has already been
        // overwritten when input and output are the same buffer. The cipher therefore has to keep
        // a copy, and only rows longer than one block can show that it does.
        EXPECT_EQ(out, plain);
    }
}

// Key and IV for the padding tests. Both are parsed while static objects are initialized and
// dereferenced without a check, so the literals must remain valid hex of 32 and 16 bytes.
const Bytes KEY = *TryParseHex<unsigned char>("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes IV = *TryParseHex<unsigned char>("000102030405060708090a0b0c0d0e0f");

// With padding, the ciphertext is the unpadded encryption of data || p copies of p, p = 1..16.
TEST(AESTest, PaddingLayoutAndRoundTrip)
{
    const AES256CBCEncryptor enc{KEY.data(), IV.data(), true};
    const AES256CBCDecryptor dec{KEY.data(), IV.data(), true};
    // Same key and IV with padding off, which exposes the padding bytes that the normal decryptor
    // strips.
    const AES256CBCDecryptor raw{KEY.data(), IV.data(), false};
    // 1 to 48 covers every remainder modulo 16 three times, including the exact multiples 16, 32
    // and 48.
    for (std::size_t len = 1; len <= 48; ++len) {
        SCOPED_TRACE(len);
        Bytes data(len);
        // A pattern that varies with the position, so swapped or repeated blocks would be noticed.
        for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
        // Padding adds between 1 and 16 bytes, so 16 spare bytes are sufficient for any length.
        Bytes cipher(len + 16);
        const std::size_t n = enc.Encrypt(data.data(), len, cipher.data());
        // Rounds up to the next whole block and never stays at len: 15 gives 16, while 16 gives
        // 32, because a full block still gets a block of padding.
        ASSERT_EQ(n, (len / 16 + 1) * 16);
        Bytes padded(n);
        ASSERT_EQ(raw.Decrypt(cipher.data(), n, padded.data()), n);
        // The value of each padding byte is also their number: 1 for a length of 15, and 16 for a
        // length of 16.
        const unsigned char p = static_cast<unsigned char>(n - len);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), padded.begin()));
        for (std::size_t i = len; i < n; ++i) EXPECT_EQ(padded[i], p);

        // Sized for the whole ciphertext and not just for len, leaving room for the padded last
        // block. Only the first len bytes are compared afterwards.
        Bytes back(n);
        ASSERT_EQ(dec.Decrypt(cipher.data(), n, back.data()), len);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    }
}

// Missing buffers and lengths that cannot be right give 0, including an empty input with padding
// on: encrypting nothing writes nothing, and there is no ciphertext to decrypt back.
TEST(AESTest, RefusedInputs)
{
    const AES256CBCEncryptor padded{KEY.data(), IV.data(), true};
    const AES256CBCEncryptor unpadded{KEY.data(), IV.data(), false};
    const AES256CBCDecryptor dec{KEY.data(), IV.data(), true};
    const AES256CBCDecryptor raw{KEY.data(), IV.data(), false};
    // 48 bytes hold the largest possible result here, 32 bytes of data plus a full block of
    // padding.
    unsigned char data[32]{}, out[48];
    EXPECT_EQ(padded.Encrypt(data, 0, out), 0u);
    EXPECT_EQ(unpadded.Encrypt(data, 0, out), 0u);
    // The length 16 is valid by itself, so only the null pointer can cause the 0.
    EXPECT_EQ(padded.Encrypt(nullptr, 16, out), 0u);
    EXPECT_EQ(padded.Encrypt(data, 16, nullptr), 0u);
    // 15 and 17 lie on either side of a block; without padding there is nothing to fill the gap.
    EXPECT_EQ(unpadded.Encrypt(data, 15, out), 0u);
    EXPECT_EQ(unpadded.Encrypt(data, 17, out), 0u);
    // The same object then accepts 32 bytes, which shows that the zeros above came from the
    // lengths and that a refusal leaves it usable.
    EXPECT_EQ(unpadded.Encrypt(data, 32, out), 32u);
    // The padding mode makes no difference to these checks: ciphertext must be whole blocks either
    // way.
    for (const AES256CBCDecryptor* d : {&dec, &raw}) {
        EXPECT_EQ(d->Decrypt(data, 0, out), 0u);
        EXPECT_EQ(d->Decrypt(nullptr, 16, out), 0u);
        EXPECT_EQ(d->Decrypt(data, 16, nullptr), 0u);
        EXPECT_EQ(d->Decrypt(data, 15, out), 0u);
        EXPECT_EQ(d->Decrypt(data, 17, out), 0u);
    }
}

// Final blocks whose padding is not PKCS #7 are refused and the output is cleared.
TEST(AESTest, BadPaddingRefused)
{
    // The encryptor adds no padding, so the test can write any tail it likes into the last block,
    // including ones that a padding encryptor would never produce.
    const AES256CBCEncryptor raw_enc{KEY.data(), IV.data(), false};
    const AES256CBCDecryptor dec{KEY.data(), IV.data(), true};
    // Overrides for the end of a 32-byte plaintext, and whether the result counts as properly
    // padded.
    struct PadCase {
        const char* name;
        std::vector<std::pair<int, unsigned char>> tail; // (offset from the end, byte)
        bool ok;
    };
    // The last byte p must lie in 1 to 16, and the last p bytes must all equal p. 17 is refused
    // even though the message has 32 bytes, since padding never exceeds one block. The long row
    // ending in {16, 15} is wrong only in the byte farthest from the end, so a check that stops
    // early would accept it.
    const PadCase cases[] = {
        {"p = 0", {{1, 0}}, false},
        {"p = 17", {{1, 17}}, false},
        {"p = 255", {{1, 255}}, false},
        {"p = 1", {{1, 1}}, true},
        {"p = 2, other byte 1", {{1, 2}, {2, 1}}, false},
        {"p = 2", {{1, 2}, {2, 2}}, true},
        {"p = 16, first byte differs", {{1, 16}, {2, 16}, {3, 16}, {4, 16}, {5, 16}, {6, 16}, {7, 16}, {8, 16},
                                        {9, 16}, {10, 16}, {11, 16}, {12, 16}, {13, 16}, {14, 16}, {15, 16}, {16, 15}},
         false},
        {"p = 16", {{1, 16}, {2, 16}, {3, 16}, {4, 16}, {5, 16}, {6, 16}, {7, 16}, {8, 16},
                    {9, 16}, {10, 16}, {11, 16}, {12, 16}, {13, 16}, {14, 16}, {15, 16}, {16, 16}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char plain[32];
        // The filler runs from 0x40 to 0x5f, above any valid padding value, so the bytes not
        // overridden cannot pass as padding by chance.
        for (int i = 0; i < 32; ++i) plain[i] = 0x40 + i;
        // Offset 1 is plain[31], the last byte, and offset 16 is plain[16], the first byte of the
        // final block.
        for (const auto& [off, b] : c.tail) plain[32 - off] = b;
        unsigned char cipher[32], out[32];
        ASSERT_EQ(raw_enc.Encrypt(plain, 32, cipher), 32u);
        const std::size_t n = dec.Decrypt(cipher, 32, out);
        if (c.ok) {
            // The count excludes the padding: p = 1 leaves 31 bytes and p = 16 leaves 16.
            EXPECT_EQ(n, 32u - plain[31]);
        } else {
            EXPECT_EQ(n, 0u);
            // 64 zero digits are all 32 bytes, so the first block, which carries no padding, must
            // be wiped too.
            EXPECT_EQ(HexStr(out), std::string(64, '0'));
        }
    }
}

} // namespace
