// Codex32: the BIP 93 vectors (seeds, share sets and their interpolation, upper case, the long
// form, every invalid string), the rules reachable only through construction, and an
// encode-then-parse round trip for every payload length (which the regular-form length limit
// must not break for 45- and 46-byte payloads).

#include <script/codex32.h>
#include <util/hex.h>

#include <test/util/data_file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using codex32::Error;
using codex32::Result;

// The parameter is unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char may hold.
std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Parses every member of an object that maps share indices to strings. A malformed string yields
// an invalid Result rather than an exception, so validity is left to the caller.
std::vector<Result> Shares(const UniValue& obj)
{
    std::vector<Result> out;
    for (const auto& key : obj.Keys()) out.emplace_back(obj[key].AsString());
    return out;
}

TEST(Codex32Tests, ValidVectors)
{
    const UniValue v = ReadTestDataJson("bip93/vectors.json");
    for (const auto& vec : v["valid"].Values()) {
        const std::string seed = vec["master_seed_hex"].AsString();
        // A vector names its secret under one or more of three fields. All of them must decode to
        // the same seed, and the first serves as the reference for interpolation below.
        std::vector<std::string> secrets;
        if (!vec["secret_string"].IsNull()) secrets.push_back(vec["secret_string"].AsString());
        if (!vec["recovered_secret_string"].IsNull()) secrets.push_back(vec["recovered_secret_string"].AsString());
        if (!vec["equivalent_secret_strings"].IsNull()) {
            for (const auto& s : vec["equivalent_secret_strings"].Values()) secrets.push_back(s.AsString());
        }
        ASSERT_FALSE(secrets.empty());
        for (const auto& s : secrets) {
            const Result r(s);
            ASSERT_TRUE(r.IsValid()) << s << ": " << codex32::ErrorString(r.error());
            EXPECT_EQ(HexStr(r.GetPayload()), seed) << s;
            EXPECT_EQ(r.GetShareIndex(), 's');
            // Encode writes lower case, so vectors given in upper case are lowered before
            // comparing.
            EXPECT_EQ(r.Encode(), Lower(s));
            EXPECT_EQ(r.GetIdString(), Lower(vec["identifier"].AsString()));
            EXPECT_EQ(std::to_string(r.GetK()), vec["threshold"].AsString());
        }
        if (vec["input_shares"].IsNull()) continue;
        std::vector<Result> inputs = Shares(vec["input_shares"]);
        for (const auto& r : inputs) ASSERT_TRUE(r.IsValid());
        const Result secret(secrets[0]);
        // With a threshold above the share count, the seed itself completes the set.
        if (inputs.size() < inputs[0].GetK()) inputs.push_back(secret);
        // Index 's' stands for the secret itself, so interpolating the shares there recovers it.
        EXPECT_EQ(Result(inputs, 's'), secret);
        const UniValue& derived = vec["derived_shares"];
        for (const auto& key : derived.Keys()) {
            const Result want(derived[key].AsString());
            ASSERT_TRUE(want.IsValid());
            // The key is the one-character index of the share to derive.
            const Result got(inputs, key[0]);
            ASSERT_TRUE(got.IsValid());
            EXPECT_EQ(got.Encode(), Lower(derived[key].AsString()));
        }
        // Any k of the listed indices reproduce the seed; all given shares are used.
        if (!vec["any_k_of_indices"].IsNull()) {
            std::vector<Result> all = Shares(vec["input_shares"]);
            for (const auto& r : Shares(derived)) all.push_back(r);
            EXPECT_EQ(Result(all, 's'), secret);
            // Takes the last three shares, so a vector with this field must supply at least three
            // in all and have a threshold of at most three.
            std::vector<Result> three(all.end() - 3, all.end());
            EXPECT_EQ(Result(three, 's'), secret);
            // Interpolating at an input's own index gives that input.
            EXPECT_EQ(Result(three, three[1].GetShareIndex()), three[1]);
        }
    }
}

TEST(Codex32Tests, InvalidVectors)
{
    const UniValue v = ReadTestDataJson("bip93/vectors.json");
    // Without this a missing or shortened list would let the loop pass with little or nothing
    // checked.
    ASSERT_GT(v["invalid"].size(), 60u);
    for (const auto& c : v["invalid"].Values()) {
        const Result r(c["string"].AsString());
        EXPECT_FALSE(r.IsValid()) << c["string"].AsString() << " (" << c["category"].AsString() << ")";
    }
}

TEST(Codex32Tests, ParseErrorCodes)
{
    const std::string valid = "ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxx4nzvca9cmczlw";
    std::string mixed = valid;
    // One capital among small letters: mixed case already fails the decoding, before the checksum
    // is judged.
    mixed[5] = 'T';
    EXPECT_EQ(Result(mixed).error(), Error::BECH32_DECODE_FAILURE);
    // There is no separator here either, yet the length is what gets reported, so it is tested
    // before the decoding.
    EXPECT_EQ(Result(std::string(128, 'q')).error(), Error::INVALID_LENGTH);
    // 47 characters, one fewer than a 16-byte payload needs.
    EXPECT_EQ(Result("ms1" + std::string(44, 'q')).error(), Error::INVALID_LENGTH);
    // 94 and 95 symbols after the separator fall between the two forms: 46 bytes take 93 with the
    // short checksum, 47 bytes take 76 + 6 + 15 = 97 with the long one.
    EXPECT_EQ(Result("ms1" + std::string(94, 'q')).error(), Error::INVALID_LENGTH);
    EXPECT_EQ(Result("ms1" + std::string(95, 'q')).error(), Error::INVALID_LENGTH);
    // Of the 92 symbols, 6 are header and 13 checksum. The other 73 carry 365 bits, which is 45
    // bytes and five bits over, a whole symbol too many for padding.
    EXPECT_EQ(Result("ms1" + std::string(92, 'q')).error(), Error::INVALID_LENGTH) << "padding rule";
    EXPECT_EQ(Result("ms1" + std::string(125, 'q')).error(), Error::INVALID_LENGTH);
    EXPECT_EQ(Result("xs1" + valid.substr(3)).error(), Error::HRP_MISMATCH);
    std::string bad = valid;
    // Picks a letter that differs from the present one. Both are in the bech32 alphabet, so the
    // string still decodes and only the checksum fails.
    bad.back() = bad.back() == 'w' ? 'q' : 'w';
    EXPECT_EQ(Result(bad).error(), Error::BAD_CHECKSUM);
    // Threshold "0" needs share index "s".
    const Result share0("ms", 0, "test", 'a', std::vector<unsigned char>(16, 0x11));
    EXPECT_EQ(share0.error(), Error::INVALID_SHARE_INDEX);
    EXPECT_EQ(Result(valid).error(), Error::OK);
    EXPECT_EQ(codex32::ErrorString(Error::HRP_MISMATCH), "hrp differed from 'ms'");
}

TEST(Codex32Tests, ConstructionRules)
{
    const std::vector<unsigned char> payload(16, 0xab);
    // 1 and 10 lie just outside the sharing thresholds 2 to 9; 0 marks an unshared secret and is
    // used further down.
    EXPECT_EQ(Result("ms", 1, "test", 'a', payload).error(), Error::INVALID_THRESHOLD);
    EXPECT_EQ(Result("ms", 10, "test", 'a', payload).error(), Error::INVALID_THRESHOLD);
    EXPECT_EQ(Result("ms", 2, "tes", 'a', payload).error(), Error::SEED_ID_LENGTH);
    // The bech32 alphabet has no 'b', which makes it invalid in the identifier here and as the
    // share index below.
    EXPECT_EQ(Result("ms", 2, "tesb", 'a', payload).error(), Error::SEED_ID_CHARACTER);
    EXPECT_EQ(Result("ms", 2, "test", 'b', payload).error(), Error::INVALID_SHARE_INDEX);
    EXPECT_EQ(Result("xx", 2, "test", 'a', payload).error(), Error::HRP_MISMATCH);
    // A later failing check replaces an earlier one.
    EXPECT_EQ(Result("xx", 1, "tesb", 'a', payload).error(), Error::SEED_ID_CHARACTER);
    const Result ok("ms", 2, "test", 'a', payload);
    ASSERT_TRUE(ok.IsValid());
    // 16 bytes are 128 bits, or 26 symbols; with 3 for "ms1", 6 for the header and 13 for the
    // checksum that makes 48.
    EXPECT_EQ(ok.Encode().size(), 48u);
    // 64 bytes need 103 symbols, and the long checksum has 15: 3 + 6 + 103 + 15 = 127.
    EXPECT_EQ(Result("ms", 0, "test", 's', std::vector<unsigned char>(64, 1)).Encode().size(), 127u);
}

TEST(Codex32Tests, EncodeThenParseEveryPayloadLength)
{
    // The range crosses from the short to the long checksum between 46 and 47 bytes, where the
    // text grows from 96 to 100 characters.
    for (size_t len = 16; len <= 64; ++len) {
        std::vector<unsigned char> payload(len);
        // Varies with position and length, wrapping at 256: for len 16, i = 7 gives 259 + 16 =
        // 275, stored as 19. As 37 is odd, no byte repeats within a payload.
        for (size_t i = 0; i < len; ++i) payload[i] = static_cast<unsigned char>(i * 37 + len);
        const Result built("ms", 0, "leet", 's', payload);
        ASSERT_TRUE(built.IsValid());
        const std::string text = built.Encode();
        const Result parsed(text);
        ASSERT_TRUE(parsed.IsValid()) << len << " bytes, " << text.size() << " characters: " << codex32::ErrorString(parsed.error());
        EXPECT_EQ(HexStr(parsed.GetPayload()), HexStr(payload)) << len;
        EXPECT_EQ(parsed, built);
    }
}

TEST(Codex32Tests, InterpolationErrors)
{
    const std::vector<unsigned char> payload(16, 0x42);
    // Equal payloads do no harm here, since shares need only differ in their index.
    const Result a("ms", 3, "test", 'a', payload), c("ms", 3, "test", 'c', payload), d("ms", 3, "test", 'd', payload);
    EXPECT_EQ(Result(std::vector<Result>{a, c}, 's').error(), Error::NOT_ENOUGH_SHARES);
    EXPECT_EQ(Result(std::vector<Result>{}, 's').error(), Error::NOT_ENOUGH_SHARES);
    // Three entries satisfy the threshold, so the repeated index is what fails.
    EXPECT_EQ(Result(std::vector<Result>{a, c, a}, 's').error(), Error::DUPLICATE_SHARE_INDEX);
    EXPECT_EQ(Result(std::vector<Result>{a, c, d}, 'b').error(), Error::INVALID_SHARE_INDEX);
    // This share and the two below each differ from a and c in one property besides the index, and
    // always make up a set of three, so the count cannot be the cause of the error.
    const Result other_id("ms", 3, "cash", 'd', payload);
    EXPECT_EQ(Result(std::vector<Result>{a, c, other_id}, 's').error(), Error::INCONSISTENT_SEED_ID);
    const Result other_k("ms", 2, "test", 'd', payload);
    EXPECT_EQ(Result(std::vector<Result>{a, c, other_k}, 's').error(), Error::INCONSISTENT_THRESHOLD);
    const Result longer("ms", 3, "test", 'd', std::vector<unsigned char>(17, 0x42));
    EXPECT_EQ(Result(std::vector<Result>{a, c, longer}, 's').error(), Error::INCONSISTENT_LENGTH);
    // 'e' is not among the inputs, so a new share is computed; it takes over their identifier.
    const Result ok(std::vector<Result>{a, c, d}, 'e');
    ASSERT_TRUE(ok.IsValid());
    EXPECT_EQ(ok.GetShareIndex(), 'e');
    EXPECT_EQ(ok.GetIdString(), "test");
}

} // namespace
