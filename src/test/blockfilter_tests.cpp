// Compact block filters: the published BIP 158 vectors (build, decode, match, header chain), the
// element selection of both types, the Golomb-Rice coding at its edges, refused encodings and
// types, and the type names.

#include <blockfilter.h>

#include <core_io.h>
#include <node/undo.h>
#include <script/script.h>
#include <util/hex.h>
#include <util/streams.h>

#include <test/util/data_file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ios>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> FilterBytes(std::initializer_list<unsigned char> bytes) { return bytes; }

CScript ScriptOf(std::initializer_list<unsigned char> head, size_t tail_size, unsigned char fill = 0x11)
{
    CScript script(head.begin(), head.end());
    script.insert(script.end(), tail_size, fill);
    return script;
}

/** A block of one coinbase paying `outputs`, with one undo record spending `spent`. */
std::pair<CBlock, CBlockUndo> BlockWith(const std::vector<CScript>& outputs, const std::vector<CScript>& spent)
{
    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    for (const CScript& script : outputs) coinbase.vout.emplace_back(1000, script);
    CBlock block;
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    CBlockUndo undo;
    undo.vtxundo.emplace_back();
    for (const CScript& script : spent) undo.vtxundo.back().vprevout.emplace_back(CTxOut{500, script}, 1, false);
    return {block, undo};
}

GCSParams TestParams(uint8_t P, uint32_t M) { return GCSParams{.m_siphash_k0 = 7, .m_siphash_k1 = 9, .m_P = P, .m_M = M}; }

TEST(BlockFilterTests, Bip158Vectors)
{
    const UniValue vectors = ReadTestDataJson("bip158/vectors.json");
    ASSERT_GT(vectors["cases"].size(), 0u);
    for (const UniValue& c : vectors["cases"].Values()) {
        SCOPED_TRACE("height " + c["height"].GetValStr());
        CBlock block;
        ASSERT_TRUE(DecodeHexBlock(block, c["block_hex"].AsString()));
        const uint256 block_hash = *uint256::FromHex(c["block_hash"].AsString());
        ASSERT_EQ(GetBlockIdentity(block), block_hash);

        CBlockUndo undo;
        undo.vtxundo.emplace_back();
        std::vector<CScript> prev_scripts;
        for (const UniValue& script_hex : c["prev_output_scripts_hex"].Values()) {
            const auto bytes = ParseHex(script_hex.AsString());
            prev_scripts.emplace_back(bytes.begin(), bytes.end());
            undo.vtxundo.back().vprevout.emplace_back(CTxOut{0, prev_scripts.back()}, 1, false);
        }

        // Built from the block, the filter is byte for byte the published one.
        const std::vector<unsigned char> expected = ParseHex(c["basic_filter_hex"].AsString());
        const BlockFilter built{BlockFilterType::BASIC, block, undo};
        EXPECT_EQ(built.GetBlockHash(), block_hash);
        EXPECT_EQ(HexStr(built.EncodedFilter()), c["basic_filter_hex"].AsString());

        // Decoded with the block's key, it holds every spent script that is not empty.
        const BlockFilter decoded{BlockFilterType::BASIC, block_hash, expected, /*skip_decode_check=*/false};
        for (const CScript& script : prev_scripts) {
            if (script.empty()) continue;
            EXPECT_TRUE(decoded.Filter().MatchAny({std::vector<unsigned char>(script.begin(), script.end())}));
        }
        EXPECT_EQ(decoded.Filter().GetN(), built.Filter().GetN());

        const uint256 prev_header = *uint256::FromHex(c["previous_basic_header"].AsString());
        EXPECT_EQ(decoded.FilterHeader(prev_header).GetHex(), c["basic_header"].AsString());
        EXPECT_EQ(built.FilterHash(), decoded.FilterHash());
    }
}

TEST(BlockFilterTests, ElementSelectionByType)
{
    const CScript p2wpkh = ScriptOf({0x00, 0x14}, 20);
    const CScript p2wsh = ScriptOf({0x00, 0x20}, 32);
    const CScript v0_21 = ScriptOf({0x00, 0x15}, 21);
    const CScript v1_32 = ScriptOf({0x51, 0x20}, 32);
    const CScript legacy = ScriptOf({0x76, 0xa9, 0x14}, 20) << OP_EQUALVERIFY << OP_CHECKSIG;
    const CScript op_return_long = ScriptOf({0x6a}, 200);
    const CScript spent_p2wpkh = ScriptOf({0x00, 0x14}, 20, 0x22);
    const CScript spent_legacy = ScriptOf({0x76, 0xa9, 0x14}, 20, 0x22) << OP_EQUALVERIFY << OP_CHECKSIG;

    struct Case {
        const char* name;
        CScript script;
        bool in_basic;
        bool in_v0;
    };
    const std::vector<Case> cases{
        {"output p2wpkh", p2wpkh, true, true},
        {"output p2wsh", p2wsh, true, true},
        {"output v0 of 21 bytes", v0_21, true, false},
        {"output v1", v1_32, true, false},
        {"output legacy", legacy, true, false},
        {"output OP_RETURN", op_return_long, false, false},
        {"spent p2wpkh", spent_p2wpkh, true, true},
        {"spent legacy", spent_legacy, true, false},
    };
    const auto [block, undo] = BlockWith({p2wpkh, p2wsh, v0_21, v1_32, legacy, op_return_long, CScript{}},
                                         {spent_p2wpkh, spent_legacy, CScript{}});
    const FilterElementSet basic = BlockFilterElements(block, undo, /*v0_only=*/false);
    const FilterElementSet v0 = BlockFilterElements(block, undo, /*v0_only=*/true);
    EXPECT_EQ(basic.size(), 7u);
    EXPECT_EQ(v0.size(), 3u);
    for (const Case& c : cases) {
        const std::vector<unsigned char> element(c.script.begin(), c.script.end());
        EXPECT_EQ(basic.count(element) == 1, c.in_basic) << c.name;
        EXPECT_EQ(v0.count(element) == 1, c.in_v0) << c.name;
    }

    // The filters of both types agree with their selections.
    const BlockFilter basic_filter{BlockFilterType::BASIC, block, undo};
    const BlockFilter v0_filter{BlockFilterType::V0, block, undo};
    EXPECT_EQ(basic_filter.Filter().GetN(), 7u);
    EXPECT_EQ(v0_filter.Filter().GetN(), 3u);
    EXPECT_TRUE(v0_filter.Filter().MatchAny({std::vector<unsigned char>(p2wsh.begin(), p2wsh.end())}));
    EXPECT_TRUE(basic_filter.Filter().MatchAny({std::vector<unsigned char>(legacy.begin(), legacy.end())}));

    // A block without version-0 programs gives "v0" the empty filter.
    const auto [legacy_block, legacy_undo] = BlockWith({legacy, v1_32}, {spent_legacy});
    const BlockFilter empty_v0{BlockFilterType::V0, legacy_block, legacy_undo};
    EXPECT_EQ(empty_v0.EncodedFilter(), FilterBytes({0x00}));
    EXPECT_FALSE(empty_v0.Filter().MatchAny({std::vector<unsigned char>(legacy.begin(), legacy.end())}));
}

TEST(BlockFilterTests, EqualScriptsAreOneElementAndEmptyBlocksMatchNothing)
{
    const CScript p2wpkh = ScriptOf({0x00, 0x14}, 20);
    const auto [block, undo] = BlockWith({p2wpkh, p2wpkh}, {p2wpkh});
    EXPECT_EQ(BlockFilter(BlockFilterType::BASIC, block, undo).Filter().GetN(), 1u);

    const auto [empty_block, empty_undo] = BlockWith({CScript{}, CScript{} << OP_RETURN}, {});
    const BlockFilter empty{BlockFilterType::BASIC, empty_block, empty_undo};
    EXPECT_EQ(empty.EncodedFilter(), FilterBytes({0x00}));
    EXPECT_FALSE(empty.Filter().MatchAny({std::vector<unsigned char>(p2wpkh.begin(), p2wpkh.end())}));
    EXPECT_FALSE(empty.Filter().MatchAny({}));
}

TEST(BlockFilterTests, GolombRiceEdges)
{
    // With P = 0 the whole value is the unary quotient: a value above 64 needs several runs of
    // one-bits, and the code is value ones, a zero, and the padding.
    for (const unsigned char tag : {1, 2, 3, 4, 5}) {
        const FilterElementSet one{{tag}};
        const GCSFilter filter{TestParams(0, 1000), one};
        const uint64_t value = filter.HashElement(std::vector<unsigned char>{tag});
        EXPECT_EQ(filter.GetEncoded().size(), 1 + (value + 1 + 7) / 8) << value;
        const GCSFilter decoded{TestParams(0, 1000), filter.GetEncoded(), /*skip_decode_check=*/false};
        EXPECT_TRUE(decoded.MatchAny(one));
    }

    // Two elements with the same value: the second difference is a zero-bit and P zero-bits.
    const GCSParams tiny = TestParams(19, 1);
    const GCSFilter probe{tiny, FilterElementSet{{0}, {1}}};
    std::vector<std::vector<unsigned char>> by_value[2];
    for (unsigned char i = 0; by_value[0].size() < 1 || by_value[1].size() < 2; ++i) {
        by_value[probe.HashElement(std::vector<unsigned char>{i})].push_back({i});
    }
    const FilterElementSet colliding{by_value[1][0], by_value[1][1]};
    const GCSFilter twins{tiny, colliding};
    // N = 2, F = 2: both values are 1. Codes: 0 then 19 bits of 1, then 0 and 19 zero bits; 40 bits.
    EXPECT_EQ(HexStr(twins.GetEncoded()), "020000100000");
    EXPECT_TRUE(twins.MatchAny({by_value[1][0]}));
    EXPECT_FALSE(twins.MatchAny({by_value[0][0]}));

    // A remainder wider than 64 bits cannot be coded.
    try {
        GCSFilter{TestParams(65, 1), FilterElementSet{{1}}};
        ADD_FAILURE() << "coded 65-bit remainders";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "nbits must be between 0 and 64");
    }
}

TEST(BlockFilterTests, RefusedEncodings)
{
    struct Case {
        std::vector<unsigned char> bytes;
        const char* error;
    };
    const std::vector<Case> cases{
        {FilterBytes({0x00, 0x00}), "encoded_filter contains excess data"},
        {FilterBytes({0x01}), "SpanReader::read(): end of data"},
        {FilterBytes({0xfd, 0x05, 0x00}), "non-canonical ReadCompactSize()"},
        {FilterBytes({0xfe, 0x01, 0x00, 0x00, 0x02}), "ReadCompactSize(): size too large"},
    };
    const GCSParams params = TestParams(19, 784931);
    for (const Case& c : cases) {
        try {
            GCSFilter{params, c.bytes, /*skip_decode_check=*/false};
            ADD_FAILURE() << "accepted " << HexStr(c.bytes);
        } catch (const std::ios_base::failure& e) {
            EXPECT_NE(std::string{e.what()}.find(c.error), std::string::npos) << e.what();
        }
    }

    // Without the check the short filter is adopted and fails only when matched.
    const GCSFilter adopted{params, FilterBytes({0x01}), /*skip_decode_check=*/true};
    EXPECT_EQ(adopted.GetN(), 1u);
    EXPECT_THROW(adopted.MatchAny({{0x42}}), std::ios_base::failure);
    EXPECT_EQ(GCSFilter(params, FilterBytes({0x00, 0x00}), /*skip_decode_check=*/true).GetN(), 0u);
}

TEST(BlockFilterTests, TypesWithoutParametersAreRefused)
{
    const auto [block, undo] = BlockWith({ScriptOf({0x00, 0x14}, 20)}, {});
    for (const uint8_t type : {1, 3, 255}) {
        const auto filter_type = static_cast<BlockFilterType>(type);
        try {
            BlockFilter{filter_type, block, undo};
            ADD_FAILURE() << "built type " << int{type};
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "unknown filter_type");
        }
        EXPECT_THROW(BlockFilter(filter_type, uint256{}, FilterBytes({0x00}), false), std::invalid_argument);
    }
}

TEST(BlockFilterTests, BuiltAndDecodedFiltersAnswerAlike)
{
    FilterElementSet elements;
    for (unsigned char i = 0; i < 100; ++i) elements.insert(std::vector<unsigned char>(i % 40 + 1, i));
    const GCSParams params = TestParams(19, 784931);
    const GCSFilter built{params, elements};
    const GCSFilter decoded{params, built.GetEncoded(), /*skip_decode_check=*/false};
    EXPECT_EQ(decoded.GetN(), 100u);
    for (const auto& element : elements) {
        EXPECT_TRUE(built.MatchAny({element}));
        EXPECT_TRUE(decoded.MatchAny({element}));
    }
    for (unsigned char i = 0; i < 100; ++i) {
        const FilterElementSet other{std::vector<unsigned char>(50, i)};
        EXPECT_EQ(built.MatchAny(other), decoded.MatchAny(other));
    }

    // The body of a "cfilter" message: type, block hash, the encoded bytes as a vector.
    const uint256 hash = *uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000ab");
    const BlockFilter filter{BlockFilterType::V0, hash, built.GetEncoded(), /*skip_decode_check=*/false};
    DataStream stream;
    stream << filter;
    std::vector<unsigned char> expected{0x02};
    expected.insert(expected.end(), hash.begin(), hash.end());
    const auto& encoded = built.GetEncoded();
    DataStream length;
    WriteCompactSize(length, encoded.size());
    expected.insert(expected.end(), UCharCast(length.data()), UCharCast(length.data() + length.size()));
    expected.insert(expected.end(), encoded.begin(), encoded.end());
    EXPECT_EQ(HexStr(stream), HexStr(expected));
}

/** `count` distinct elements of eight bytes, the first four `tag`. */
FilterElementSet Numbered(uint32_t tag, uint32_t count)
{
    FilterElementSet elements;
    for (uint32_t i = 0; i < count; ++i) {
        std::vector<unsigned char> element(8);
        for (int b = 0; b < 4; ++b) {
            element[b] = static_cast<unsigned char>(tag >> (8 * b));
            element[4 + b] = static_cast<unsigned char>(i >> (8 * b));
        }
        elements.insert(std::move(element));
    }
    return elements;
}

TEST(BlockFilterTests, LargeQuerySetsAnswerLikeSingleValues)
{
    // Past a few hundred elements the values are sorted by their digits; the answers must stay
    // those of one value at a time, for value ranges of one to all sixty-four bits, with many
    // equal values (M = 1) and with remainders wider than one 56-bit read.
    struct Case {
        uint8_t P;
        uint32_t M;
        uint32_t filter_size;
        uint32_t query_size;
    };
    const std::vector<Case> cases{
        {19, 784931, 2000, 6000}, {19, 784931, 300, 255}, {19, 784931, 300, 256}, {2, 1, 300, 3000},
        {0, 1, 1, 400},           {60, 0xffffffff, 500, 1000}, {19, 784931, 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "P " << int{c.P} << " M " << c.M << " N " << c.filter_size << " queries "
                                        << c.query_size);
        const GCSParams params = TestParams(c.P, c.M);
        const FilterElementSet members = Numbered(1, c.filter_size);
        const GCSFilter built{params, members};
        const GCSFilter filter{params, built.GetEncoded(), /*skip_decode_check=*/false};

        std::vector<uint64_t> member_values;
        for (const auto& element : members) member_values.push_back(filter.HashElement(element));
        std::sort(member_values.begin(), member_values.end());
        EXPECT_EQ(filter.HashElementSet(members), member_values);

        FilterElementSet queries = Numbered(2, c.query_size);
        std::vector<uint64_t> query_values;
        for (const auto& element : queries) query_values.push_back(filter.HashElement(element));
        std::sort(query_values.begin(), query_values.end());
        EXPECT_EQ(filter.HashElementSet(queries), query_values);

        const bool any = std::any_of(query_values.begin(), query_values.end(), [&](uint64_t value) {
            return std::binary_search(member_values.begin(), member_values.end(), value);
        });
        EXPECT_EQ(filter.MatchAny(queries), any);
        // One member among the queries is always found, wherever its value falls.
        queries.insert(*members.begin());
        EXPECT_TRUE(filter.MatchAny(queries));
    }

    // The largest count a filter may claim, 2^25, with M = 2^32 - 1: values of 57 bits, sorted in
    // six digits. Only the count is adopted, so the values are compared and never matched.
    DataStream count;
    WriteCompactSize(count, uint64_t{1} << 25);
    const std::vector<unsigned char> count_only(UCharCast(count.data()), UCharCast(count.data() + count.size()));
    const GCSFilter wide{TestParams(19, 0xffffffff), count_only, /*skip_decode_check=*/true};
    const FilterElementSet queries = Numbered(3, 1000);
    std::vector<uint64_t> values;
    for (const auto& element : queries) values.push_back(wide.HashElement(element));
    std::sort(values.begin(), values.end());
    EXPECT_EQ(wide.HashElementSet(queries), values);
    EXPECT_GT(values.back(), uint64_t{1} << 56);
}

TEST(BlockFilterTests, ScriptsOfMixedLengthsHashLikeOneAtATime)
{
    // Elements of the lengths wallets watch and of odd ones around the 8-byte words, mixed, so that
    // the strings hashed together are of one length class and the rest are hashed alone.
    const auto scripts = [](uint32_t tag, uint32_t count) {
        const size_t lengths[] = {22, 23, 25, 34, 1, 7, 8, 9, 70, 0};
        FilterElementSet elements;
        for (uint32_t i = 0; i < count; ++i) {
            std::vector<unsigned char> element(lengths[i % 10] + 8);
            for (size_t b = 0; b < element.size(); ++b) {
                element[b] = static_cast<unsigned char>((tag + i) * 131 + b * 7);
            }
            for (int b = 0; b < 4; ++b) element[b] = static_cast<unsigned char>(i >> (8 * b));
            element[4] = static_cast<unsigned char>(tag);
            elements.insert(std::move(element));
        }
        return elements;
    };
    const GCSParams params = TestParams(19, 784931);
    const FilterElementSet members = scripts(1, 3000);
    const GCSFilter filter{params, members};
    std::vector<uint64_t> member_values;
    for (const auto& element : members) member_values.push_back(filter.HashElement(element));
    std::sort(member_values.begin(), member_values.end());
    EXPECT_EQ(filter.HashElementSet(members), member_values);

    for (const uint32_t count : {10u, 63u, 64u, 5000u}) {
        SCOPED_TRACE(testing::Message() << count << " queries");
        FilterElementSet queries = scripts(2, count);
        const bool any = std::any_of(queries.begin(), queries.end(), [&](const auto& element) {
            return std::binary_search(member_values.begin(), member_values.end(), filter.HashElement(element));
        });
        EXPECT_EQ(filter.MatchAny(queries), any);
        queries.insert(*std::next(members.begin(), count % members.size()));
        EXPECT_TRUE(filter.MatchAny(queries));
    }
}

TEST(BlockFilterTests, ShortFiltersFailOnlyWhereTheWalkReaches)
{
    // A filter claiming 2,000 values that holds only those up to just past the largest query: a
    // walk stops at the first value above every query, so it answers without reading further. One
    // query beyond what is held makes it read on and fail, with few queries or many.
    const GCSParams params = TestParams(19, 784931);
    const FilterElementSet members = Numbered(1, 2000);
    const GCSFilter full{params, members};
    for (const uint32_t count : {10u, 300u}) {
        SCOPED_TRACE(testing::Message() << count << " queries");
        const FilterElementSet queries = Numbered(2, count);
        uint64_t max_query = 0;
        for (const auto& element : queries) max_query = std::max(max_query, full.HashElement(element));
        std::vector<std::pair<uint64_t, std::vector<unsigned char>>> by_value;
        for (const auto& element : members) by_value.emplace_back(full.HashElement(element), element);
        std::sort(by_value.begin(), by_value.end());
        FilterElementSet held;
        size_t i = 0;
        for (; i < by_value.size() && by_value[i].first <= max_query; ++i) held.insert(by_value[i].second);
        ASSERT_LT(i + 1, by_value.size());
        held.insert(by_value[i].second); // the value above every query, where the walk stops
        const uint64_t beyond = by_value[i + 1].first;

        // The held values coded by hand under a count of all 2,000: the values depend on N, so a
        // filter built from the held set alone would hold other values.
        DataStream bytes;
        WriteCompactSize(bytes, uint64_t{2000});
        std::vector<unsigned char> encoded(UCharCast(bytes.data()), UCharCast(bytes.data() + bytes.size()));
        {
            std::vector<uint64_t> values;
            for (const auto& element : held) values.push_back(full.HashElement(element));
            std::sort(values.begin(), values.end());
            std::vector<unsigned char> body;
            uint64_t buffer = 0;
            int used = 0;
            uint64_t previous = 0;
            const auto put = [&](uint64_t bits, int nbits) {
                for (int b = nbits - 1; b >= 0; --b) {
                    buffer = (buffer << 1) | ((bits >> b) & 1);
                    if (++used == 8) {
                        body.push_back(static_cast<unsigned char>(buffer));
                        buffer = 0;
                        used = 0;
                    }
                }
            };
            for (const uint64_t value : values) {
                const uint64_t delta = value - previous;
                previous = value;
                for (uint64_t q = delta >> 19; q > 0; --q) put(1, 1);
                put(0, 1);
                put(delta, 19);
            }
            if (used > 0) body.push_back(static_cast<unsigned char>(buffer << (8 - used)));
            encoded.insert(encoded.end(), body.begin(), body.end());
        }
        const GCSFilter adopted{params, encoded, /*skip_decode_check=*/true};
        ASSERT_EQ(adopted.GetN(), 2000u);

        EXPECT_FALSE(adopted.MatchAny(queries));
        FilterElementSet with_member = queries;
        with_member.insert(by_value[0].second);
        EXPECT_TRUE(adopted.MatchAny(with_member));

        // A query valued past the held values: a non-member of that value is found by search.
        FilterElementSet reaching = queries;
        for (uint32_t n = 0;; ++n) {
            std::vector<unsigned char> element{0x77, static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                               static_cast<unsigned char>(n >> 16)};
            if (full.HashElement(element) > beyond && !members.count(element)) {
                reaching.insert(std::move(element));
                break;
            }
        }
        EXPECT_THROW(adopted.MatchAny(reaching), std::ios_base::failure);
    }
}

TEST(BlockFilterTests, TypeNames)
{
    EXPECT_EQ(BlockFilterTypeName(BlockFilterType::BASIC), "basic");
    EXPECT_EQ(BlockFilterTypeName(BlockFilterType::V0), "v0");
    EXPECT_EQ(BlockFilterTypeName(static_cast<BlockFilterType>(1)), "");
    EXPECT_EQ(BlockFilterTypeName(BlockFilterType::UNKNOWN), "");

    BlockFilterType type{BlockFilterType::UNKNOWN};
    EXPECT_TRUE(BlockFilterTypeFromName("v0", type));
    EXPECT_EQ(type, BlockFilterType::V0);
    EXPECT_FALSE(BlockFilterTypeFromName("V0", type));
    EXPECT_FALSE(BlockFilterTypeFromName("Basic", type));
    EXPECT_FALSE(BlockFilterTypeFromName("", type));
    EXPECT_EQ(ListBlockFilterTypes(), "basic, v0");
}

} // namespace
