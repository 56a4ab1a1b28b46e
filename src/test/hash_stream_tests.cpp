// The hash streams: double and single SHA-256 results that do not consume the writer, the BIP 340
// tagged-hash prefix (also built during static initialisation, before any kernel selection), the
// hashing reader and writer adapters, and the composite hashes CHash256 / CHash160.

#include <crypto/hash.h>
#include <util/hex.h>
#include <util/streams.h>
#include <util/uint256.h>

#include <gtest/gtest.h>

#include <ios>
#include <string>
#include <vector>

namespace {

// Built before main(), as the node's process-wide tagged writers are.
const HashWriter g_static_tagged = MakeTaggedHashWriter("TapBranch");

std::span<const std::byte> Text(std::string_view s) { return StringBytes(s); }

std::string Hex(const uint256& v) { return HexStr(std::span<const unsigned char>{v.data(), v.size()}); }

TEST(HashWriter, ResultsDoNotConsumeTheWriter)
{
    HashWriter w;
    w.write(Text("ab"));
    const uint256 partial = w.GetHash();
    w.write(Text("c"));
    // Double SHA-256 of "abc", then its single SHA-256 and cheap hash, all from the same state.
    EXPECT_EQ(Hex(w.GetHash()), "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
    EXPECT_EQ(Hex(w.GetHash()), "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
    EXPECT_EQ(Hex(w.GetSHA256()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(w.GetCheapHash(), 0x9b72d32dc2428b4full);
    EXPECT_NE(partial, w.GetHash());
    EXPECT_EQ(w.Size(), 3u);

    const std::string abc = "abc";
    EXPECT_EQ(Hash(abc), w.GetHash());
    EXPECT_EQ(Hash(std::string("a"), std::string("bc")), w.GetHash());
}

TEST(HashWriter, SerializesThroughTheFramework)
{
    // uint32 1 is four little-endian bytes; a string is its CompactSize length and its bytes.
    HashWriter w;
    w << uint32_t{1} << std::string("abc");
    EXPECT_EQ(Hex(w.GetHash()), "f95b321cd1d26fb755ded5b21d9319cefb61caa6ba3e32ff9f42ca89c83c05ee");
}

TEST(HashWriter, CopiesContinueIndependently)
{
    HashWriter base;
    base.write(Text("a"));
    HashWriter copy = base;
    copy.write(Text("bc"));
    base.write(Text("x"));
    EXPECT_EQ(Hex(copy.GetSHA256()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(base.GetSHA256(), copy.GetSHA256());
}

TEST(HashWriter, TaggedHashIsBip340)
{
    // SHA-256(SHA-256(tag) || SHA-256(tag) || message).
    HashWriter w = MakeTaggedHashWriter("TapLeaf");
    w.write(Text("abc"));
    EXPECT_EQ(Hex(w.GetSHA256()), "83a56308a9c56f467e8df293da5ae5fdbc85b871952a83c4bf0575ee948ec230");
    EXPECT_EQ(Hex(g_static_tagged.GetSHA256()), "53c373ec4d6f3c53c1f5fb2ff506dcefe1a0ed74874f93fa93c8214cbe9ffddf");
    EXPECT_EQ(g_static_tagged.Size(), 64u);
    // A copy of the static writer is the same tagged hash again.
    HashWriter again = g_static_tagged;
    EXPECT_EQ(again.GetSHA256(), MakeTaggedHashWriter("TapBranch").GetSHA256());
}

TEST(HashStreams, VerifierHashesWhatIsRead)
{
    DataStream source(Text(std::string_view("\x01\x00\x00\x00\x03" "abcZ", 9)));
    HashVerifier verifier(source);
    uint32_t n = 0;
    std::string s;
    verifier >> n >> s;
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(s, "abc");
    EXPECT_EQ(Hex(verifier.GetHash()), "f95b321cd1d26fb755ded5b21d9319cefb61caa6ba3e32ff9f42ca89c83c05ee");
    // The byte left in the source was not read, so it is not in the hash; bytes written directly
    // go into the hash only.
    EXPECT_EQ(source.size(), 1u);
    HashVerifier direct(source);
    direct.write(Text("abc"));
    EXPECT_EQ(Hex(direct.GetSHA256()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(source.size(), 1u);
}

TEST(HashStreams, VerifierPassesReadFailuresOn)
{
    DataStream source(Text("ab"));
    HashVerifier verifier(source);
    uint32_t n = 0;
    EXPECT_THROW(verifier >> n, std::ios_base::failure);
}

TEST(HashStreams, SourceWriterWritesAndHashes)
{
    DataStream sink;
    HashedSourceWriter writer(sink);
    writer << uint32_t{1} << std::string("abc");
    EXPECT_EQ(sink.size(), 8u);
    EXPECT_EQ(Hex(writer.GetHash()), "f95b321cd1d26fb755ded5b21d9319cefb61caa6ba3e32ff9f42ca89c83c05ee");
    // The hash covers everything written so far and keeps growing.
    writer.write(Text("!"));
    EXPECT_EQ(sink.size(), 9u);
    EXPECT_NE(Hex(writer.GetHash()), "f95b321cd1d26fb755ded5b21d9319cefb61caa6ba3e32ff9f42ca89c83c05ee");
}

TEST(CompositeHashes, Hash160AndSha256Of32Bytes)
{
    const std::string abc = "abc";
    const uint160 id = Hash160(abc);
    EXPECT_EQ(HexStr(std::span<const unsigned char>{id.data(), id.size()}), "bb1be98c142444d7a56aa3981c3942a978e4dc33");
    EXPECT_EQ(Hex(Sha256Of32Bytes(uint256{})), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");

    // CHash256 is reusable after Reset().
    CHash256 h;
    uint256 out;
    h.Write(MakeUCharSpan(abc)).Finalize(out);
    h.Reset().Write(MakeUCharSpan(abc)).Finalize(out);
    EXPECT_EQ(Hex(out), "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
}

} // namespace
