// gmock first: util/check.h defines an Assert macro that gmock's internals would pick up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <util/hex.h>
#include <util/prevector.h>
#include <util/serialize.h>
#include <util/streams.h>
#include <util/uint256.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ios>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

using ::testing::HasSubstr;

namespace {

// Shows what is still unread in the stream. After a read that used up everything, only bytes
// written later appear.
std::string Hex(const DataStream& s) { return HexStr(std::span{s.data(), s.size()}); }

DataStream FromHex(std::string_view hex)
{
    return DataStream{ParseHex<std::byte>(hex)};
}

// Runs `fn` and returns the failure's text, or "" when nothing was thrown. The text of
// ios_base::failure carries the library's wording after ours, hence HasSubstr at call sites.
template <typename Fn>
std::string FailureText(Fn&& fn)
{
    try {
        fn();
    } catch (const std::ios_base::failure& e) {
        // The error code is checked here for every failure, so call sites need to compare only the
        // text. Exceptions of other types pass through and fail the test.
        EXPECT_EQ(e.code(), std::io_errc::stream);
        return e.what();
    }
    // An empty string contains none of the expected texts, so a missing exception fails at the
    // call site.
    return "";
}

TEST(SerializeTest, CompactSizeBoundaries)
{
    struct Case {
        uint64_t value;
        std::string hex;
    };
    // Values up to 252 take one byte. Above that a marker byte fd, fe or ff announces 2, 4 or 8
    // little-endian bytes, so 253 is fd fd 00. The rows stand on both sides of the changes in
    // length.
    const Case cases[] = {
        {0, "00"},
        {252, "fc"},
        {253, "fdfd00"},
        {0xFFFF, "fdffff"},
        {0x10000, "fe00000100"},
        {0x02000000, "fe00000002"},
        {0xFFFFFFFF, "feffffffff"},
        {0x100000000, "ff0000000001000000"},
        {std::numeric_limits<uint64_t>::max(), "ffffffffffffffffff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        DataStream s;
        WriteCompactSize(s, c.value);
        EXPECT_EQ(Hex(s), c.hex);
        // The size function and the counter must both agree with the bytes really written. For
        // 0x10000 that is ten hex digits, so 5.
        EXPECT_EQ(GetSizeOfCompactSize(c.value), c.hex.size() / 2);
        CheckedSizeCounter counter;
        counter.addCompactSize(c.value);
        EXPECT_EQ(counter.size(), c.hex.size() / 2);
        // The range check is off because the last rows exceed MAX_SIZE and would be refused
        // although they are well formed.
        EXPECT_EQ(ReadCompactSize(s, /*range_check=*/false), c.value);
        EXPECT_TRUE(s.empty());
    }
}

TEST(SerializeTest, CompactSizeRejections)
{
    struct Case {
        std::string hex;
        bool range_check;
        std::string error;
    };
    const Case cases[] = {
        // One below each form's first value is non-canonical.
        {"fdfc00", false, "non-canonical ReadCompactSize()"},
        {"fd0000", false, "non-canonical ReadCompactSize()"},
        {"feffff0000", false, "non-canonical ReadCompactSize()"},
        {"ffffffffff00000000", false, "non-canonical ReadCompactSize()"},
        // Canonicality is checked before the range.
        {"ffffffffff00000000", true, "non-canonical ReadCompactSize()"},
        {"fe01000002", true, "ReadCompactSize(): size too large"},
        {"ff0000000001000000", true, "ReadCompactSize(): size too large"},
        {"", true, "DataStream::read(): end of data"},
        {"fd01", true, "DataStream::read(): end of data"},
        {"ffffffffffffff", false, "DataStream::read(): end of data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        DataStream s = FromHex(c.hex);
        EXPECT_THAT(FailureText([&] { ReadCompactSize(s, c.range_check); }), HasSubstr(c.error));
    }
    DataStream limit = FromHex("fe00000002");
    // The limit itself is allowed: 0x02000000 passes with the range check on, and one more is
    // readable only with it off.
    EXPECT_EQ(ReadCompactSize(limit), MAX_SIZE);
    DataStream above = FromHex("fe01000002");
    EXPECT_EQ(ReadCompactSize(above, /*range_check=*/false), MAX_SIZE + 1);
}

TEST(SerializeTest, VarIntVectors)
{
    struct Case {
        uint64_t value;
        std::string hex;
    };
    // Digits are base 128, highest first, and each byte but the last has its top bit set. Every
    // continued digit counts one more than it shows, so no value has two encodings: 80 00 is (0 +
    // 1) * 128 + 0 = 128, and ff 7f is (127 + 1) * 128 + 127 = 16511.
    const Case cases[] = {
        {0, "00"},
        {127, "7f"},
        {128, "8000"},
        {255, "807f"},
        {16511, "ff7f"},
        {16512, "808000"},
        {0xFFFFFFFF, "8efefefe7f"},
        {std::numeric_limits<uint64_t>::max(), "80fefefefefefefefe7f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        DataStream s;
        s << Using<VarIntFormatter<>>(c.value);
        EXPECT_EQ(Hex(s), c.hex);
        uint64_t back;
        s >> Using<VarIntFormatter<>>(back);
        EXPECT_EQ(back, c.value);
        EXPECT_TRUE(s.empty());
    }
    // Every value of a dense range round-trips and the encodings are strictly ordered by length.
    for (uint32_t v = 0; v < 70000; v += 7) {
        DataStream s;
        WriteVarInt(s, v);
        // The extra parentheses keep the comma between the template arguments from splitting the
        // macro's arguments.
        ASSERT_EQ((ReadVarInt<VarIntMode::DEFAULT, uint32_t>(s)), v);
    }
}

TEST(SerializeTest, VarIntLimits)
{
    {
        DataStream s;
        // The brace form fixes the type as int32_t. The largest value of the signed type has to
        // survive, as the rows below refuse the one after it.
        WriteVarInt<VarIntMode::NONNEGATIVE_SIGNED>(s, int32_t{std::numeric_limits<int32_t>::max()});
        EXPECT_EQ((ReadVarInt<VarIntMode::NONNEGATIVE_SIGNED, int32_t>(s)), std::numeric_limits<int32_t>::max());
    }
    struct Case {
        std::string hex;
        int target_bits; // 32 signed, 33 unsigned 32, 64 unsigned 64
    };
    // The first three rows are each one above the largest value of their target type. 8efefefe7f
    // is 0xFFFFFFFF in the table above, and 8efefeff00 is the next encoding after it.
    const Case too_large[] = {
        {"8efefeff00", 33},             // 2^32
        {"86fefeff00", 32},             // 2^31
        {"80fefefefefefefeff00", 64},   // 2^64
        {"ffffffffffffffffffffff", 64}, // endless digits
    };
    for (const Case& c : too_large) {
        SCOPED_TRACE(c.hex);
        DataStream s = FromHex(c.hex);
        EXPECT_THAT(FailureText([&] {
            if (c.target_bits == 32) ReadVarInt<VarIntMode::NONNEGATIVE_SIGNED, int32_t>(s);
            if (c.target_bits == 33) ReadVarInt<VarIntMode::DEFAULT, uint32_t>(s);
            if (c.target_bits == 64) ReadVarInt<VarIntMode::DEFAULT, uint64_t>(s);
        }),
                    HasSubstr("ReadVarInt(): size too large"));
    }
    // Both bytes carry the continuation bit, so the reader asks for a third and meets the end.
    // That is reported as missing data, not as a value too large.
    DataStream unfinished = FromHex("8080");
    EXPECT_THAT(FailureText([&] { ReadVarInt<VarIntMode::DEFAULT, uint64_t>(unfinished); }),
                HasSubstr("DataStream::read(): end of data"));

    DataStream out;
    EXPECT_THAT(FailureText([&] { WriteVarInt<VarIntMode::NONNEGATIVE_SIGNED>(out, int32_t{-1}); }),
                HasSubstr("WriteVarInt(): negative value"));
    // The negative value is refused before any byte goes out, so the stream is not left with half
    // a number.
    EXPECT_TRUE(out.empty());
}

TEST(SerializeTest, FixedLayouts)
{
    DataStream s;
    // The braces fix each type and so each width. -2 as int16_t gives fe ff, the next four bytes
    // come out low byte first, and a bool takes one byte.
    s << int16_t{-2} << uint32_t{0x01020304} << int64_t{-1} << true << false;
    EXPECT_EQ(Hex(s), "feff04030201ffffffffffffffff0100");
    s.clear();

    uint256 hash;
    for (unsigned i = 0; i < hash.size(); ++i) hash.data()[i] = uint8_t(i);
    // Fixed-size values such as the hash, the array and the pair carry no count, while strings and
    // vectors start with one. The empty vector is the single byte 00, and the last vector is 02,
    // then 01 00 and 02 00.
    s << hash << std::array<uint8_t, 3>{1, 2, 3} << std::pair<uint8_t, uint16_t>{9, 0x0102}
      << std::string{"abc"} << std::vector<uint8_t>{} << std::vector<uint16_t>{1, 2};
    EXPECT_EQ(Hex(s), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
                      "010203" "090201" "03616263" "00" "0201000200");
    uint256 hash2;
    std::array<uint8_t, 3> arr;
    std::pair<uint8_t, uint16_t> pair;
    std::string str;
    // Starts with an element so that reading a count of zero is seen to clear the target, not
    // merely to add nothing.
    std::vector<uint8_t> empty{7};
    std::vector<uint16_t> shorts;
    s >> hash2 >> arr >> pair >> str >> empty >> shorts;
    EXPECT_EQ(hash2, hash);
    EXPECT_EQ(arr, (std::array<uint8_t, 3>{1, 2, 3}));
    EXPECT_EQ(pair, (std::pair<uint8_t, uint16_t>{9, 0x0102}));
    EXPECT_EQ(str, "abc");
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(shorts, (std::vector<uint16_t>{1, 2}));

    // Any non-zero byte reads as true.
    DataStream b = FromHex("02");
    bool flag = false;
    b >> flag;
    EXPECT_TRUE(flag);

    // Byte spans are raw: no length.
    const std::array<std::byte, 2> raw{std::byte{0xab}, std::byte{0xcd}};
    // The reads above used up the stream, so the two raw bytes are all it holds now.
    s << std::span{raw};
    EXPECT_EQ(Hex(s), "abcd");
    std::array<std::byte, 2> raw_back{};
    // The span's own size says how many bytes to read, since none is stored.
    s >> std::span{raw_back};
    EXPECT_EQ(raw_back, raw);
}

TEST(SerializeTest, DoubleBits)
{
    const std::pair<double, uint64_t> cases[] = {
        {0.0, 0},
        {-0.0, 0x8000000000000000ULL},
        {1.0, 0x3FF0000000000000ULL},
        {-2.5, 0xC004000000000000ULL},
        {std::numeric_limits<double>::infinity(), 0x7FF0000000000000ULL},
        {std::numeric_limits<double>::denorm_min(), 1},
    };
    for (const auto& [d, bits] : cases) {
        EXPECT_EQ(DoubleToBits(d), bits);
        // The comparison is on bits, because 0.0 and -0.0 are equal as doubles and would hide a
        // lost sign.
        EXPECT_EQ(DoubleToBits(DoubleFromBits(bits)), bits);
    }
    // A signalling NaN pattern comes back as a quiet NaN with the payload kept.
    const double nan = DoubleFromBits(0x7FF0000000000001ULL);
    EXPECT_TRUE(std::isnan(nan));
    // Only the top bit of the fraction is added: 7FF0...01 becomes 7FF8...01, and the low payload
    // bit stays.
    EXPECT_EQ(DoubleToBits(nan), 0x7FF8000000000001ULL);
    // This NaN is already quiet and has its sign bit set, and neither changes on the way through.
    EXPECT_EQ(DoubleToBits(DoubleFromBits(0xFFF8000000000000ULL)), 0xFFF8000000000000ULL);
}

TEST(SerializeTest, Formatters)
{
    {
        DataStream s;
        // The first formatter keeps 6 of the 8 bytes and the value is the largest that fits. The
        // second writes the high byte first, so 0x1234 appears as 12 34.
        s << Using<CustomUintFormatter<6>>(uint64_t{0xFFFFFFFFFFFF}) << Using<BigEndianFormatter<2>>(uint16_t{0x1234});
        EXPECT_EQ(Hex(s), "ffffffffffff" "1234");
        uint64_t id = 0;
        uint16_t port = 0;
        s >> Using<CustomUintFormatter<6>>(id) >> Using<BigEndianFormatter<2>>(port);
        EXPECT_EQ(id, 0xFFFFFFFFFFFFULL);
        EXPECT_EQ(port, 0x1234);
        // 2^48 is the first value that does not fit into 6 bytes. It is refused rather than cut
        // down to zero.
        EXPECT_THAT(FailureText([&] { s << Using<CustomUintFormatter<6>>(uint64_t{1} << 48); }),
                    HasSubstr("CustomUintFormatter value out of range"));
        EXPECT_THAT(FailureText([&] { s << Using<CustomUintFormatter<2>>(int32_t{-1}); }),
                    HasSubstr("CustomUintFormatter value out of range"));
        // Neither refused value left any bytes in the stream.
        EXPECT_TRUE(s.empty());
    }
    {
        // Two encodings in a row: 0xFFFF, which just fits uint16_t, and 0x10000, which is valid in
        // itself but too large for the target.
        DataStream s = FromHex("fdffff" "fe00000100");
        uint16_t small = 0;
        s >> Using<CompactSizeFormatter<false>>(small);
        EXPECT_EQ(small, 0xFFFF);
        EXPECT_THAT(FailureText([&] { s >> Using<CompactSizeFormatter<false>>(small); }),
                    HasSubstr("CompactSize exceeds limit of type"));
        DataStream big = FromHex("fe01000002");
        uint32_t v;
        // The value would fit uint32_t. It fails because this formatter has the range check turned
        // on and the number is MAX_SIZE + 1.
        EXPECT_THAT(FailureText([&] { big >> Using<CompactSizeFormatter<true>>(v); }),
                    HasSubstr("ReadCompactSize(): size too large"));
    }
    {
        DataStream s;
        s << std::string{"hello"} << std::string{"hello!"};
        std::string str;
        // The limit is inclusive: five characters pass, and the six of the next string do not.
        s >> Using<LimitedStringFormatter<5>>(str);
        EXPECT_EQ(str, "hello");
        EXPECT_THAT(FailureText([&] { s >> Using<LimitedStringFormatter<5>>(str); }),
                    HasSubstr("String length limit exceeded"));
        // The limit is checked before the claimed length is allocated.
        DataStream huge = FromHex("fe00000002");
        EXPECT_THAT(FailureText([&] { huge >> Using<LimitedStringFormatter<256>>(str); }),
                    HasSubstr("String length limit exceeded"));
    }
    {
        // The middle value uses all 6 stored bytes. The element formatter applies to each entry,
        // while the count in front stays an ordinary CompactSize.
        const std::vector<uint64_t> ids{1, 0xABCDEF012345, 0};
        DataStream s;
        s << Using<VectorFormatter<CustomUintFormatter<6>>>(ids);
        EXPECT_EQ(Hex(s), "03" "010000000000" "452301efcdab" "000000000000");
        std::vector<uint64_t> back;
        s >> Using<VectorFormatter<CustomUintFormatter<6>>>(back);
        EXPECT_EQ(back, ids);
    }
}

// A record whose stored form differs from its held form, declared once for both directions.
class Record
{
public:
    enum class Kind : uint8_t { A = 1, B = 2 };
    Kind m_kind{Kind::A};
    uint32_t m_height{0};
    std::vector<uint256> m_hashes;

    // One body serves writing and reading. SER_WRITE runs only when writing and SER_READ only when
    // reading, so their places around READWRITE matter: the local kind has to be filled before it
    // is written and copied back after it is read.
    SERIALIZE_METHODS(Record, obj)
    {
        uint8_t kind{};
        SER_WRITE(obj, kind = uint8_t(obj.m_kind));
        READWRITE(kind, Using<VarIntFormatter<>>(obj.m_height), obj.m_hashes);
        SER_READ(obj, obj.m_kind = Kind(kind));
    }
    friend bool operator==(const Record&, const Record&) = default;
};

// A record extending another keeps the base's fields first.
class ExtendedRecord : public Record
{
public:
    std::string m_note;
    // The base goes through its own serializer first, and the order in READWRITE is the stored
    // order. Moving a field changes the format in both directions at once, which a round trip
    // alone would not notice.
    SERIALIZE_METHODS(ExtendedRecord, obj) { READWRITE(AsBase<Record>(obj), obj.m_note); }
    friend bool operator==(const ExtendedRecord&, const ExtendedRecord&) = default;
};

TEST(SerializeTest, RecordMethods)
{
    Record r;
    r.m_kind = Record::Kind::B;
    r.m_height = 300;
    r.m_hashes.resize(2);
    r.m_hashes[1].data()[0] = 0x11;
    DataStream s;
    s << r;
    // One byte for the kind, two for the height, one for the count and 2 * 32 for the hashes, 68
    // in all. The height 300 is 81 2c as a VarInt: (1 + 1) * 128 + 44.
    EXPECT_EQ(s.size(), 1 + 2 + 1 + 64u);
    EXPECT_EQ(CheckedSerializeSize(r), s.size());
    Record back;
    s >> back;
    EXPECT_EQ(back, r);

    ExtendedRecord ext;
    // Assigns only the base part of ext and leaves the note alone.
    static_cast<Record&>(ext) = r;
    ext.m_note = "n";
    s << ext;
    // Reading back emptied the stream, so this is the extended record alone: the 68 bytes of the
    // base, then a length byte and one character.
    EXPECT_EQ(s.size(), 68 + 2u);
    ExtendedRecord ext_back;
    s >> ext_back;
    EXPECT_EQ(ext_back, ext);
}

// A type whose form depends on a parameter that only the stream carries.
struct Width {
    bool wide;
};
// Item works only with streams that offer GetParams(), and both directions must see the same
// parameter, since the stored bytes do not say which form was used.
struct Item {
    uint32_t v{0};
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        if (s.GetParams().wide) {
            s << v;
        } else {
            // The cast keeps the low byte, so 0x0304 is stored as 04 and the rest is lost.
            s << uint8_t(v);
        }
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        if (s.GetParams().wide) {
            s >> v;
        } else {
            // Read into a byte first; extracting straight into v would consume four bytes.
            uint8_t b;
            s >> b;
            v = b;
        }
    }
    friend bool operator==(const Item&, const Item&) = default;
};

TEST(SerializeTest, ParamsReachNestedSerializers)
{
    const std::vector<std::vector<Item>> items{{{1}, {2}}, {{0x0304}}};
    for (const bool wide : {false, true}) {
        DataStream s;
        // The wrapper adds the parameter and passes the bytes on to s, which is why the output is
        // inspected through s.
        ParamsStream ps{s, Width{wide}};
        ps << items;
        // Only the items change their width. The outer and inner counts, 02 02 and 01, are the
        // same in both forms.
        EXPECT_EQ(Hex(s), wide ? "02" "02" "01000000" "02000000" "01" "04030000" : "02" "02" "01" "02" "01" "04");
        // The size calculation needs the parameter too: 3 count bytes and three items give 15
        // bytes wide and 6 narrow.
        EXPECT_EQ(CheckedSerializeSize(items, Width{wide}), s.size());
        std::vector<std::vector<Item>> back;
        ps >> back;
        // The narrow form keeps only the low byte.
        const std::vector<std::vector<Item>> narrow{{{1}, {2}}, {{4}}};
        EXPECT_EQ(back, wide ? items : narrow);
        EXPECT_TRUE(ps.empty());
    }
}

TEST(SerializeTest, CheckedSizeCounterOverflow)
{
    CheckedSizeCounter counter;
    // Leaves room for exactly two more. The count 1 takes one byte, which brings the total to the
    // maximum minus 1.
    counter.add(std::numeric_limits<uint64_t>::max() - 2);
    counter.addCompactSize(1);
    EXPECT_EQ(counter.size(), std::numeric_limits<uint64_t>::max() - 1);
    try {
        // 253 needs three bytes and only one is left, so the addition has to fail instead of
        // wrapping to a small total.
        counter.addCompactSize(253);
        ADD_FAILURE() << "no overflow reported";
    } catch (const std::ios_base::failure& e) {
        EXPECT_THAT(e.what(), HasSubstr("math exceeds bounds, block cannot be validated, it may be time to fork"));
        EXPECT_EQ(e.code(), std::io_errc::stream);
        EXPECT_EQ(e.code().value(), 1);
    }
    // The failed addition changed nothing, so the single byte added next still fits and lands
    // exactly on the maximum.
    EXPECT_EQ(counter.size(), std::numeric_limits<uint64_t>::max() - 1);
    counter << uint8_t{0};
    EXPECT_EQ(counter.size(), std::numeric_limits<uint64_t>::max());
    // Even an empty vector costs one byte for its count, which is one too many now.
    EXPECT_THAT(FailureText([&] { counter << std::vector<uint8_t>{}; }), HasSubstr("math exceeds bounds"));
    EXPECT_THAT(FailureText([] { ThrowSizeOverflow(); }), HasSubstr("math exceeds bounds"));
}

// Bounded reading. The containers below allocate through a counting allocator, so the fixtures
// measure what a claimed count really costs rather than trusting the reader's code.
struct AllocCounter {
    size_t live{0};
    // The highest value live has reached since the last reset. When a vector grows, its old and
    // new storage are both alive for a moment, and this includes both.
    size_t peak{0};
};
// Shared by all allocator types and copies, as containers rebind and copy their allocators freely.
// PeakWhileFailing resets it before each measurement.
AllocCounter g_alloc;

template <typename T>
struct CountingAllocator {
    using value_type = T;
    // Declaring the converting constructor below removes the implicit default one, so it has to be
    // asked for.
    CountingAllocator() = default;
    template <typename U>
    CountingAllocator(const CountingAllocator<U>&) {}
    T* allocate(size_t n)
    {
        g_alloc.live += n * sizeof(T);
        g_alloc.peak = std::max(g_alloc.peak, g_alloc.live);
        return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, size_t n)
    {
        g_alloc.live -= n * sizeof(T);
        std::allocator<T>{}.deallocate(p, n);
    }
    // The allocators hold no state, so any of them may free what another allocated, and containers
    // may hand storage over on a move.
    template <typename U>
    bool operator==(const CountingAllocator<U>&) const { return true; }
};

using CountedBytes = std::vector<uint8_t, CountingAllocator<uint8_t>>;
using CountedString = std::basic_string<char, std::char_traits<char>, CountingAllocator<char>>;
using CountedHashes = std::vector<uint256, CountingAllocator<uint256>>;
using CountedNested = std::vector<CountedBytes, CountingAllocator<CountedBytes>>;
using CountedInts = std::vector<uint32_t, CountingAllocator<uint32_t>>;

// Reads a T from `data`, expects the end-of-data failure, and returns the peak bytes allocated.
template <typename T>
size_t PeakWhileFailing(const std::vector<std::byte>& data)
{
    // Earlier measurements must not leak into this peak. The block below ends the lifetime of
    // target before live is checked, so a count other than zero would mean storage that was never
    // released.
    g_alloc = {};
    {
        DataStream s{data};
        T target;
        EXPECT_THAT(FailureText([&] { s >> target; }), HasSubstr("DataStream::read(): end of data"));
    }
    EXPECT_EQ(g_alloc.live, 0u);
    return g_alloc.peak;
}

// Builds a count followed by filler that need not match it. The filler is 00, 01, 02 and so on,
// which nested readers take as inner counts.
std::vector<std::byte> ClaimedCount(uint64_t count, size_t filler_bytes)
{
    DataStream s;
    WriteCompactSize(s, count);
    for (size_t i = 0; i < filler_bytes; ++i) s << uint8_t(i);
    return {s.begin(), s.end()};
}

TEST(SerializeTest, ClaimedCountsCostOnlyOneStep)
{
    // Naive readers would allocate 32 MiB to 800 MiB for these; the bound is one step plus slack.
    constexpr size_t BOUND = MAX_VECTOR_ALLOCATE + 100000;
    // Five filler bytes stand behind a claim of MAX_SIZE elements. As nested byte vectors they
    // read as 00 (empty), 01 02 (one byte), then 03 with only one of its three bytes present,
    // where the read fails.
    const std::vector<std::byte> huge = ClaimedCount(MAX_SIZE, 5);
    EXPECT_LE(PeakWhileFailing<CountedBytes>(huge), BOUND);
    EXPECT_LE(PeakWhileFailing<CountedString>(huge), BOUND);
    EXPECT_LE(PeakWhileFailing<CountedHashes>(huge), BOUND);
    EXPECT_LE(PeakWhileFailing<CountedNested>(huge), BOUND);
    EXPECT_LE(PeakWhileFailing<CountedInts>(huge), BOUND);

    // Storage follows the data that actually arrives: 10 MB of elements behind a claim of
    // 128 MiB costs a small multiple of what was read, never the claim.
    const size_t present = 2500000 * sizeof(uint32_t) + 3;
    const size_t peak = PeakWhileFailing<CountedInts>(ClaimedCount(MAX_SIZE, present));
    EXPECT_GE(peak, present - 3);
    // The factor of two leaves room for old and new storage side by side while the vector grows.
    EXPECT_LE(peak, 2 * (present + MAX_VECTOR_ALLOCATE));

    // prevector allocates with malloc, so its capacity after the failure is the measure.
    prevector<36, unsigned char> script;
    DataStream s{huge};
    EXPECT_THAT(FailureText([&] { s >> script; }), HasSubstr("DataStream::read(): end of data"));
    // The capacity counts elements, which are single bytes here, so it can be compared with the
    // byte limit directly.
    EXPECT_LE(script.capacity(), MAX_VECTOR_ALLOCATE);

    // A byte string exactly at the limit, fully present, reads whole across chunk boundaries.
    DataStream full;
    WriteCompactSize(full, MAX_SIZE);
    std::vector<uint8_t> payload(MAX_SIZE);
    // Neighbouring bytes differ, so a chunk stored one place too early or too late would show in
    // the comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
    full.write(std::as_bytes(std::span{payload}));
    std::vector<uint8_t> back;
    full >> back;
    EXPECT_TRUE(back == payload);
}

// A record mixing every container kind, for the randomized round trip.
struct Mixed {
    uint64_t id{0};
    std::string name;
    std::vector<std::vector<uint8_t>> blobs;
    prevector<16, unsigned char> script;
    std::vector<std::pair<uint16_t, std::string>> pairs;
    std::vector<uint256> hashes;
    std::array<int32_t, 2> fixed{};
    // A vector of the type being defined is allowed, and it makes the serializer call itself. The
    // depth is limited by the data, which RandomMixed keeps small.
    std::vector<Mixed> children;

    SERIALIZE_METHODS(Mixed, obj)
    {
        READWRITE(Using<VarIntFormatter<>>(obj.id), obj.name, obj.blobs, obj.script, obj.pairs, obj.hashes, obj.fixed,
                  obj.children);
    }
    friend bool operator==(const Mixed&, const Mixed&) = default;
};

Mixed RandomMixed(std::mt19937_64& rng, int depth)
{
    // Lengths cluster around the CompactSize boundary and the prevector's inline capacity.
    auto len = [&] {
        switch (rng() % 4) {
        // Case 0 gives 0 to 3, so empty containers are common. Case 1 gives 14 to 19, around the
        // 16 inline bytes of the prevector, and case 2 gives 250 to 255, around 253, where the
        // count grows from one byte to three.
        case 0: return size_t(rng() % 4);
        case 1: return size_t(14 + rng() % 6);
        case 2: return size_t(250 + rng() % 6);
        default: return size_t(rng() % 40);
        }
    };
    Mixed m;
    // The random shift spreads the values over all bit lengths. Without it nearly every id would
    // need the longest VarInt forms.
    m.id = rng() >> (rng() % 64);
    m.name.resize(len());
    // Any byte may appear, zero included, since strings are stored by length and not by a
    // terminator.
    for (char& c : m.name) c = char(rng());
    m.blobs.resize(rng() % 4);
    for (auto& b : m.blobs) {
        b.resize(len());
        for (auto& x : b) x = uint8_t(rng());
    }
    m.script.resize(len());
    for (auto& x : m.script) x = uint8_t(rng());
    m.pairs.resize(rng() % 3);
    for (auto& [k, v] : m.pairs) {
        k = uint16_t(rng());
        v.assign(rng() % 5, 'x');
    }
    m.hashes.resize(rng() % 3);
    for (auto& h : m.hashes) std::generate(h.begin(), h.end(), [&] { return uint8_t(rng()); });
    m.fixed = {int32_t(rng()), int32_t(rng())};
    // Each level has at most two children and passes on a smaller depth, so the recursion ends.
    if (depth > 0) {
        m.children.resize(rng() % 3);
        for (auto& c : m.children) c = RandomMixed(rng, depth - 1);
    }
    return m;
}

TEST(SerializeTest, RandomizedRoundTrip)
{
    std::mt19937_64 rng{20261216};
    for (int iter = 0; iter < 200; ++iter) {
        const std::vector<Mixed> original{RandomMixed(rng, 3), RandomMixed(rng, 1)};
        DataStream s;
        s << original;
        // The size is computed by a separate pass without storing any bytes, so it has to match
        // for every nesting.
        ASSERT_EQ(CheckedSerializeSize(original), s.size());
        // Copied before the read below, which consumes the stream. The second reader and the cuts
        // work on this copy.
        const std::vector<std::byte> bytes(s.begin(), s.end());

        std::vector<Mixed> back;
        s >> back;
        ASSERT_EQ(back, original);
        ASSERT_TRUE(s.empty());

        // The same bytes go through a second reader type, which must give the same records.
        SpanReader reader{bytes};
        std::vector<Mixed> back2;
        reader >> back2;
        ASSERT_EQ(back2, original);

        // Every cut of the bytes is reported as a stream failure, never read as something else.
        for (int cut = 0; cut < 5; ++cut) {
            // n is below the full size, so at least one byte is missing. The size is never zero,
            // since the outer count alone takes a byte.
            const size_t n = rng() % bytes.size();
            SpanReader prefix{std::span{bytes}.first(n)};
            std::vector<Mixed> partial;
            // Each count comes before its contents and every field is required, so no shorter
            // prefix can pass for a complete value.
            ASSERT_THAT(FailureText([&] { prefix >> partial; }), HasSubstr("SpanReader::read(): end of data"));
        }
    }
}

} // namespace
