/*
 * Checks text conversion helpers: base64 and base32, integer, fixed-point and size parsing, number
 * formatting, text filtering and host:port splitting. Most tests walk a table in which a row pairs
 * an input with its exact result, and an empty optional means the input must be refused. Parsers
 * that write through a pointer are given a variable holding a known value first, so a failed call
 * that still writes is noticed. The rows cluster around the limits of the types, where a value
 * that just fits stands beside one that just doesn't. The tests are independent of each other, and
 * the one that changes the global locale puts it back.
 */
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <locale>
#include <optional>
#include <string>
#include <vector>

namespace {

// Copies by length and not up to a terminator, so null bytes in the view are kept.
std::vector<unsigned char> TextBytes(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4648 section 10.
struct Rfc4648Case {
    std::string_view plain, base64, base32;
};
// The base32 column is in lower case because that is what the encoder must produce; the decoder is
// tested with upper case separately.
constexpr Rfc4648Case RFC4648_CASES[] = {
    {"", "", ""},
    {"f", "Zg==", "my======"},
    {"fo", "Zm8=", "mzxq===="},
    {"foo", "Zm9v", "mzxw6==="},
    {"foob", "Zm9vYg==", "mzxw6yq="},
    {"fooba", "Zm9vYmE=", "mzxw6ytb"},
    {"foobar", "Zm9vYmFy", "mzxw6ytboi======"},
};

TEST(BaseEncodingTest, Rfc4648VectorsRoundTrip)
{
    for (const auto& c : RFC4648_CASES) {
        SCOPED_TRACE(std::string{c.plain});
        EXPECT_EQ(Base64Encode(c.plain), c.base64);
        // The byte-span overload must agree with the text one. The temporary vector lives until
        // the end of the full expression, so the span stays valid during the call.
        EXPECT_EQ(Base64Encode(Span<const unsigned char>{TextBytes(c.plain)}), c.base64);
        EXPECT_EQ(Base64Decode(c.base64), TextBytes(c.plain));
        EXPECT_EQ(Base32Encode(c.plain), c.base32);
        EXPECT_EQ(Base32Decode(c.base32), TextBytes(c.plain));
        std::string unpadded{c.base32};
        // For "my======" the last character that isn't padding is at index 1, so erasing starts at
        // 2 and leaves "my". For an empty string the search gives npos, and npos + 1 wraps to 0,
        // which erases nothing.
        unpadded.erase(unpadded.find_last_not_of('=') + 1);
        EXPECT_EQ(Base32Encode(c.plain, /*pad=*/false), unpadded);
    }
    // Every byte value survives both encodings.
    std::vector<unsigned char> all(256);
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // never end.
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
    EXPECT_EQ(Base32Decode(Base32Encode(all)), all);
    // Every length, so each kind of last group meets every position of the bytes before it.
    for (size_t size = 0; size <= all.size(); ++size) {
        const std::vector<unsigned char> head(all.begin(), all.begin() + size);
        const std::string text = Base64Encode(head);
        // Three input bytes, or a started group of them, become four characters. For 4 bytes, (4 +
        // 2) / 3 * 4 = 8; for 0 bytes the integer division gives 0.
        ASSERT_EQ(text.size(), (size + 2) / 3 * 4);
        ASSERT_EQ(Base64Decode(text), head) << size;
    }
}

TEST(BaseEncodingTest, Base64DecodeIsStrict)
{
    EXPECT_EQ(Base64Decode(""), std::vector<unsigned char>{}); // engaged and empty
    // Each row breaks one rule and must give nullopt, not an empty vector. On leftover bits: 'g'
    // is 32, binary 100000, and its low four bits are unused and zero, so "Zg==" is valid, while
    // 'h' is 33 and sets one of them. The last row gives its length so that the null byte is part
    // of the input.
    const std::string_view bad[] = {
        "Zg=",        // length not a multiple of 4
        "Zg",         // unpadded
        "Zh==",       // leftover bits of 'h' are not zero
        "Zm9=",       // leftover bits of '9' are not zero
        "Z===",       // three padding characters
        "====",       // padding only
        "Zm=v",       // padding inside the group
        "Zg==Zg==",   // padding before the end
        "Zm9v YmFy",  // blank
        "Zm9vYmFy\n", // line feed
        "Zm9-",       // URL-safe alphabet
        std::string_view{"Zm9\0", 4},
    };
    for (const auto text : bad) {
        EXPECT_EQ(Base64Decode(text), std::nullopt) << text;
    }
}

TEST(BaseEncodingTest, Base32DecodeRules)
{
    EXPECT_EQ(Base32Decode("MZXW6YTB"), TextBytes("fooba"));   // upper case
    EXPECT_EQ(Base32Decode("MzXw6yQ="), TextBytes("foob"));    // mixed case
    EXPECT_EQ(Base32Decode(""), std::vector<unsigned char>{});
    // A character carries 5 bits, so not every count of data characters can occur. Two carry 10
    // bits, one byte and 2 spare bits; three carry 15, still one byte, so the third adds nothing
    // and is refused. The spare bits must be zero: 'y' is 24, binary 11000, and passes after 'm',
    // while 'z' is 25 and sets the lowest bit.
    const std::string_view bad[] = {
        "my",       // unpadded: length not a multiple of 8
        "mzxw6ytboi",
        "mz======", // leftover bits of 'z' are not zero
        "m=======", // one data character holds no whole byte
        "mzx=====", // three data characters: a character of unused bits
        "mzxw6y==", // six data characters: likewise
        "========",
        "my=a====", // padding inside
        "1y======", // '1' is not in the alphabet
        "my====== ",
    };
    for (const auto text : bad) {
        EXPECT_EQ(Base32Decode(text), std::nullopt) << text;
    }
}

// An input and its expected number, or an empty optional if the parser must refuse it.
template <typename T>
struct IntCase {
    std::string_view text;
    std::optional<T> value;
};

// Runs each row through both forms of ParseDecimalInteger, the one with an output pointer and the
// one returning an optional, so the two can't drift apart. T has to be given explicitly, since
// braced rows don't let the compiler deduce it.
template <typename T>
void CheckDecimalCases(std::initializer_list<IntCase<T>> cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.text});
        // 42 fits the narrowest type used here and is no row's expected value, so it shows whether
        // a failed call wrote to out.
        T out = 42;
        EXPECT_EQ(ParseDecimalInteger(c.text, &out), c.value.has_value());
        EXPECT_EQ(out, c.value.value_or(42)); // untouched on failure
        EXPECT_EQ(ParseDecimalInteger<T>(c.text), c.value);
    }
}

TEST(IntegerParseTest, DecimalIntegerSignsAndBounds)
{
    // One leading sign and leading zeros are accepted, but blanks, a second sign, other number
    // forms and trailing characters aren't, not even a null byte. The negative limit reaches one
    // further than the positive one, so -2147483648 passes while 2147483648 doesn't.
    CheckDecimalCases<int32_t>({
        {"0", 0}, {"+0", 0}, {"-0", 0}, {"00012", 12}, {"+7", 7}, {"-7", -7},
        {"2147483647", 2147483647}, {"-2147483648", std::numeric_limits<int32_t>::min()},
        {"2147483648", {}}, {"-2147483649", {}}, {"99999999999999999999999", {}},
        {"", {}}, {"+", {}}, {"-", {}}, {"+-1", {}}, {"-+1", {}}, {"++1", {}}, {"--1", {}},
        {" 1", {}}, {"1 ", {}}, {"1\n", {}}, {"0x10", {}}, {"1e3", {}}, {"1.0", {}},
        {std::string_view{"1\0", 2}, {}},
    });
    // For unsigned types a plus sign is fine, but a minus is refused even in "-0", whose value
    // would fit.
    CheckDecimalCases<uint8_t>({{"255", 255}, {"+255", 255}, {"256", {}}, {"-0", {}}, {"-1", {}}});
    CheckDecimalCases<uint16_t>({{"65535", 65535}, {"65536", {}}});
    CheckDecimalCases<uint32_t>({{"4294967295", 4294967295u}, {"4294967296", {}}, {"-1", {}}, {"+-0", {}}});
    CheckDecimalCases<int64_t>({
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", {}}, {"-9223372036854775809", {}},
    });
    CheckDecimalCases<uint64_t>({{"18446744073709551615", std::numeric_limits<uint64_t>::max()}, {"18446744073709551616", {}}});
}

TEST(IntegerParseTest, OtherEntryPoints)
{
    // The span form used by the descriptor parser sees only its window.
    const std::string text = "12/34";
    uint32_t v = 0;
    // The window ends before the slash, so "12" parses although more text follows in memory.
    // Widening it by one character brings the slash in and makes the parse fail.
    EXPECT_TRUE(ParseDecimalInteger(Span<const char>{text}.first(2), &v));
    EXPECT_EQ(v, 12u);
    EXPECT_FALSE(ParseDecimalInteger(Span<const char>{text}.first(3), &v));
    EXPECT_TRUE(ParseDecimalInteger(text.substr(3), &v)); // std::string
    EXPECT_EQ(v, 34u);

    // A null output pointer is allowed and turns the call into a plain validity check.
    EXPECT_TRUE(ParseDecimalUInt32("+4294967295", nullptr));
    EXPECT_FALSE(ParseDecimalUInt32("4294967296", &v));
    // The overflow just above must not have replaced the 34 from the earlier parse.
    EXPECT_EQ(v, 34u);

    struct Signed64Case {
        std::string_view text;
        std::optional<int64_t> value;
    };
    // Unlike ParseDecimalInteger, ParseSignedDecimal64 refuses a leading plus. It still takes "-0"
    // and leading zeros.
    const Signed64Case signed_cases[] = {
        {"0", 0}, {"-0", 0}, {"007", 7}, {"-12", -12},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", {}}, {"+1", {}}, {"", {}}, {"-", {}}, {" 1", {}}, {"1-", {}},
    };
    for (const auto& c : signed_cases) {
        EXPECT_EQ(ParseSignedDecimal64(c.text), c.value) << c.text;
    }

    struct Unsigned64Case {
        std::string_view text;
        std::optional<uint64_t> value;
    };
    // Neither sign is accepted here, and both functions must give the same answer for each row.
    const Unsigned64Case unsigned_cases[] = {
        {"0", 0}, {"000", 0}, {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
        {"18446744073709551616", {}}, {"+1", {}}, {"-1", {}}, {"", {}}, {"1a", {}}, {" 1", {}},
    };
    for (const auto& c : unsigned_cases) {
        EXPECT_EQ(ParseUnsignedDecimal(c.text), c.value) << c.text;
        EXPECT_EQ(ReadDecimalU64(c.text), c.value) << c.text;
    }
}

TEST(IntegerParseTest, AccumulatingReader)
{
    // Calls the cursor form of the parser and returns how many characters it stepped over together
    // with the final accumulator. The cursor and the accumulator are both updated in place, so
    // they are local copies here.
    const auto run = [](std::string_view text, uint64_t start, bool& ok) {
        const char* cursor = text.data();
        uint64_t acc = start;
        ok = ParseUnsignedDecimal(cursor, text.data() + text.size(), acc, 10);
        return std::make_pair(static_cast<size_t>(cursor - text.data()), acc);
    };
    bool ok;
    EXPECT_EQ(run("123abc", 0, ok), std::make_pair(size_t{3}, uint64_t{123}));
    EXPECT_TRUE(ok);
    // The digit is appended to the starting value: 5 * 10 + 7 = 57.
    EXPECT_EQ(run("7", 5, ok), std::make_pair(size_t{1}, uint64_t{57})); // accumulates
    EXPECT_TRUE(ok);
    // Finding no digit isn't a failure: the cursor and the accumulator stay as they were, so a
    // caller that needs a digit must check that the cursor moved.
    EXPECT_EQ(run("abc", 9, ok), std::make_pair(size_t{0}, uint64_t{9})); // consumes nothing
    EXPECT_TRUE(ok);
    EXPECT_EQ(run("18446744073709551615", 0, ok).second, std::numeric_limits<uint64_t>::max());
    EXPECT_TRUE(ok);
    // Overflow fails but still steps over the whole digit run.
    EXPECT_EQ(run("18446744073709551616x", 0, ok).first, 20u);
    EXPECT_FALSE(ok);
}

TEST(IntegerParseTest, TrimmedAtoiNeverFails)
{
    struct Case {
        std::string_view text;
        int64_t value;
    };
    // Surrounding white space is dropped, one sign is read, and digits count up to the first other
    // character, so "12abc" gives 12 and "0x1f" gives 0. Without a digit after the sign the result
    // is 0. Values out of range stop at the nearest limit instead of wrapping.
    const Case cases[] = {
        {" 42\n", 42}, {"+7", 7}, {"+-7", 0}, {"-", 0}, {"+", 0}, {"12abc", 12}, {"abc", 0}, {"", 0},
        {" \f\n\r\t\v-5 \t", -5}, {"- 5", 0}, {"1 2", 1}, {"--5", 0}, {"0x1f", 0}, {"007", 7},
        {"99999999999999999999", std::numeric_limits<int64_t>::max()},
        {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775809", std::numeric_limits<int64_t>::min()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseTrimmedInt64(c.text), c.value) << c.text;
    }
    // The 32-bit form stops at its own limits, so a value that fits 64 bits is still cut to the
    // 32-bit range.
    EXPECT_EQ(ParseTrimmedInt32("2147483648"), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(ParseTrimmedInt32("-2147483648"), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(ParseTrimmedInt32("-2147483649"), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(ParseTrimmedInt32(" +2147483647x"), std::numeric_limits<int32_t>::max());
}

TEST(FixedPointTest, JsonSyntaxScaledExactly)
{
    struct Case {
        std::string_view text;
        int decimals;
        std::optional<int64_t> value;
    };
    // A thousand zeros after the point add no precision, so the value must still parse as exactly
    // 1.
    const std::string many_zeros = "1." + std::string(1000, '0');
    // The result is the number times 10 to the power of decimals, and it must come out whole:
    // "12.5e-1" is 1.25, giving 125000000 with 8 decimals, while "150e-2" is 1.5 and is refused
    // with 0 decimals. The magnitude must stay below 10^18, so 9999999999.99999999 passes and
    // 10000000000, which scales to exactly 10^18, doesn't. A zero mantissa makes even a huge
    // exponent harmless.
    const Case cases[] = {
        {"0", 8, 0}, {"-0", 8, 0}, {"1", 8, 100000000}, {"-1", 8, -100000000},
        {"0.00000001", 8, 1}, {"1.000000000", 8, 100000000}, {many_zeros, 8, 100000000},
        {"1e-8", 8, 1}, {"1E+2", 8, 10000000000}, {"12.5e-1", 8, 125000000}, {"0.1e1", 8, 100000000},
        {"0.00000000000000000000000001e26", 8, 100000000},
        {"9999999999.99999999", 8, 999999999999999999}, {"-9999999999.99999999", 8, -999999999999999999},
        {"0e999999999999999999999", 8, 0},
        {"100e-2", 0, 1}, {"1234", 0, 1234},
        // Refused: precision, magnitude 10^18, syntax.
        {"0.000000001", 8, {}}, {"1e-9", 8, {}}, {"1.5", 0, {}}, {"150e-2", 0, {}},
        {"10000000000", 8, {}}, {"1e10", 8, {}}, {"1e999999999999", 8, {}}, {"1e-99999999999999999999", 8, {}},
        {"1234567890123456789", 0, {}}, {"01", 8, {}}, {"00", 8, {}}, {"1.", 8, {}}, {".1", 8, {}},
        {"+1", 8, {}}, {"1e", 8, {}}, {"1e+", 8, {}}, {"1e1.5", 8, {}}, {"", 8, {}}, {"-", 8, {}},
        {" 1", 8, {}}, {"1 ", 8, {}}, {"1,5", 8, {}}, {"--1", 8, {}}, {"0x1", 8, {}},
    };
    for (const auto& c : cases) {
        // Cuts the trace text to 40 characters so the thousand-zero input doesn't flood a failure
        // message.
        SCOPED_TRACE(std::string{c.text.substr(0, 40)});
        int64_t out = 42;
        EXPECT_EQ(ParseDecimalFixedPoint(c.text, c.decimals, &out), c.value.has_value());
        EXPECT_EQ(out, c.value.value_or(42));
    }
}

TEST(SizeWithUnitTest, UnitsAndOverflow)
{
    struct Case {
        std::string_view text;
        uint64_t default_multiplier;
        std::optional<uint64_t> value;
    };
    // Lower-case units are powers of 1000 and upper-case ones powers of 1024. A unit in the text
    // replaces the default multiplier, so "5m" with default 7 is still 5000000. The overflow edge
    // is 2^64: 16777215T is 2^64 - 2^40 and fits, while 16777216T is exactly 2^64 and is refused.
    // The default multiplier can overflow too, as the row with 2 shows.
    const Case cases[] = {
        {"5", 1, 5}, {"3", 1024 * 1024, 3145728}, {"5k", 1, 5000}, {"5K", 1, 5120},
        {"5m", 7, 5000000}, {"5M", 7, 5242880}, {"1g", 1, 1000000000}, {"1G", 1, 1073741824},
        {"1t", 1, 1000000000000}, {"1T", 1, 1099511627776}, {"+2k", 1, 2000}, {"0T", 1, 0},
        {"18446744073709551615", 1, std::numeric_limits<uint64_t>::max()},
        {"16777215T", 1, 18446742974197923840u},
        {"16777216T", 1, {}}, {"18446744073709551615k", 1, {}}, {"18446744073709551615", 2, {}},
        {"", 1, {}}, {"k", 1, {}}, {"5x", 1, {}}, {"5kk", 1, {}}, {"-5", 1, {}}, {" 5", 1, {}}, {"5 k", 1, {}},
        {"5b", 1, {}}, {"1.5k", 1, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseSizeWithUnit(c.text, c.default_multiplier), c.value) << c.text;
    }
}

// A locale that groups digits in threes: stream-based formatting would print "1,234,567".
struct GroupingPunct : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    // The string is read as byte values, not digits: a byte of value 3 means groups of three, and
    // the last entry repeats for the rest of the number.
    std::string do_grouping() const override { return "\3"; }
};

TEST(ToStringTest, IgnoresTheGlobalLocale)
{
    // Installing a global locale returns the previous one, which is kept for restoring. The new
    // locale takes ownership of the facet, so there is no delete for it.
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
    EXPECT_EQ(ToString(1234567), "1234567");
    EXPECT_EQ(ToString(0), "0");
    EXPECT_EQ(ToString(-1), "-1");
    EXPECT_EQ(ToString(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(ToString(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(ToString(uint8_t{200}), "200"); // a number, not a character
    // The global locale is shared by the whole process, so leaving the grouping one in place would
    // affect tests that run later.
    std::locale::global(saved);
}

TEST(SanitizeTextTest, RulesAndEscaping)
{
    struct Case {
        std::string_view text;
        int rule;
        bool escape;
        std::string_view expected;
    };
    // Characters outside the rule's set are dropped, or with escape set, written as % and two
    // upper-case hex digits: '<' is 0x3C and becomes %3C. The split literals in the row with \x01
    // keep the compiler from reading the following letter as part of the hex escape. The row with
    // a null byte states its length so that the byte and the 'x' after it are included. Rule 99
    // still keeps letters.
    const Case cases[] = {
        {"Hello, World! <b>(ok)</b>", SAFE_CHARS_DEFAULT, false, "Hello, World b(ok)/b"},
        {"Hello, World! <b>(ok)</b>", SAFE_CHARS_UA_COMMENT, false, "Hello, World bokb"},
        {"my file-v1.2_x.dat/", SAFE_CHARS_FILENAME, false, "myfile-v1.2_x.dat"},
        {"http://x.y/p?q=1&r=[2]#f~%20 <>'!*$+,;@()", SAFE_CHARS_URI, false, "http://x.y/p?q=1&r=[2]#f~%20'!*$+,;@()"},
        {"tab\there\x7f~ \"\\`{|}^<>\x80", SAFE_CHARS_PRINTABLE, false, "tabhere~ \"\\`{|}^<>"},
        {"a\x01" "b\xff" "c<", SAFE_CHARS_DEFAULT, true, "a%01b%FFc%3C"},
        {std::string_view{"ver\0x", 5}, SAFE_CHARS_DEFAULT, true, "ver%00x"},
        {"a b", 99, false, "ab"},
        {"", SAFE_CHARS_DEFAULT, true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SanitizeText(c.text, c.rule, c.escape), c.expected) << c.text;
    }
    // The printable rule keeps exactly 0x20 to 0x7E.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    const std::string kept = SanitizeText(all, SAFE_CHARS_PRINTABLE);
    // The range 0x20 to 0x7E holds 95 characters. Together with the first and last checks, the
    // count catches a bound that is off by one.
    ASSERT_EQ(kept.size(), 0x7F - 0x20u);
    EXPECT_EQ(kept.front(), ' ');
    EXPECT_EQ(kept.back(), '~');
}

TEST(SplitHostAndPortTest, Table)
{
    struct Case {
        std::string_view in;
        bool ok;
        std::string_view host;
        uint16_t port; // starts at 9
    };
    // Port 9 in a row means the call left the port alone, because none was given or because it was
    // refused. A refused port leaves the whole input as the host, but port 0 is different: the
    // text is split, 0 is stored and the result is still false. Several colons without brackets
    // make the whole text a host, so "2001:db8::1:8333" has no port, and an address needs brackets
    // to carry one.
    const Case cases[] = {
        {"www.example.com:8333", true, "www.example.com", 8333},
        {"www.example.com", true, "www.example.com", 9},
        {"127.0.0.1:+80", true, "127.0.0.1", 80},
        {"127.0.0.1:65535", true, "127.0.0.1", 65535},
        {"127.0.0.1:+-80", false, "127.0.0.1:+-80", 9},
        {"127.0.0.1:65536", false, "127.0.0.1:65536", 9},
        {"127.0.0.1:", false, "127.0.0.1:", 9},
        {"127.0.0.1:8 ", false, "127.0.0.1:8 ", 9},
        {"127.0.0.1:0", false, "127.0.0.1", 0},
        {":8333", true, "", 8333},
        {"::1", true, "::1", 9},
        {"2001:db8::1:8333", true, "2001:db8::1:8333", 9},
        {"[::1]:8333", true, "::1", 8333},
        {"[::1]", true, "::1", 9},
        {"[::1]:abc", false, "[::1]:abc", 9},
        {"[www.example.com]:80", true, "www.example.com", 80},
        {"[]", true, "", 9},
        {"", true, "", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.in});
        uint16_t port = 9;
        // A starting text that matches no row proves that the host is written on success and on
        // failure, even when the result is empty.
        std::string host = "unchanged?";
        EXPECT_EQ(SplitHostAndPort(c.in, port, host), c.ok);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

} // namespace
