/*
 * Checks the formatter by comparing its output, or the text of its exception, with tables of
 * expected strings. The tables for conversions, flags and positions format while they are built,
 * and a loop then compares; the table of mismatches holds only formats and runs them inside a try
 * block. Further tests feed random formats, check that a stream is left alone on error, and fill
 * both halves of a translated text.
 */
#include <util/tinyformat.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>

using tinyformat::FormatToString;

namespace {

// The text is produced while the table is being built, so an unexpected format_error ends the test
// before any row is compared.
struct Row {
    std::string got;
    const char* want;
};

enum class Colour { RED = 3 };
// Argument-dependent lookup finds this operator because it shares the namespace of its type. The
// enum value is 3 but the test expects "red", so the formatter has to prefer the operator to the
// number.
std::ostream& operator<<(std::ostream& os, Colour) { return os << "red"; }

struct Opaque {
};
std::ostream& operator<<(std::ostream& os, const Opaque&) { return os << "opaque"; }

TEST(TinyformatTest, ConversionsFollowTheArgumentType)
{
    const std::string text = "text";
    // The argument's type decides more than the conversion does: "%hu" takes an int, and a uint8_t
    // of 65 is the number 65 under %d but the character A under %s and %c. Rounding works on the
    // stored binary value: 2.5 under "%.0f" is an exact tie and goes to the even 2.
    const Row rows[] = {
        {FormatToString("%s %d %i %u", 1, -2, 3, 4u), "1 -2 3 4"},
        {FormatToString("%d", text), "text"},               // a text under %d is still the text
        {FormatToString("%s", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
        {FormatToString("%llu %lu %zu %hu", uint64_t{18446744073709551615u}, 1ul, size_t{2}, 3), "18446744073709551615 1 2 3"},
        {FormatToString("%d %s", true, false), "1 0"},
        {FormatToString("%x %X %o", 255, 255, 8), "ff FF 10"},
        {FormatToString("%x", -1), "ffffffff"},             // the bits of the argument's own width
        {FormatToString("%x", int64_t{-1}), "ffffffffffffffff"},
        {FormatToString("%08x|%016x", 0xbeefu, uint64_t{0x1234}), "0000beef|0000000000001234"},
        {FormatToString("%02X", 10), "0A"},
        {FormatToString("%#x %#o", 255, 8), "0xff 010"},
        {FormatToString("%c%c", 'A', 66), "AB"},
        {FormatToString("%d %s %c", uint8_t{65}, uint8_t{65}, uint8_t{65}), "65 A A"},
        {FormatToString("%s %s", 3.0, 0.1), "3 0.1"},
        {FormatToString("%s", 1234567.0), "1.23457e+06"},
        {FormatToString("%f %.2f %.0f", 1.5, 2.345, 2.5), "1.500000 2.35 2"},
        {FormatToString("%g %g %.3g", 100000.0, 1e-5, 3.14159), "100000 1e-05 3.14"},
        {FormatToString("%e %E", 12345.678, 0.5), "1.234568e+04 5.000000E-01"},
        {FormatToString("%G %F", 1e-10, 1.0), "1E-10 1.000000"},
        {FormatToString("%f %s", -0.0, std::numeric_limits<double>::infinity()), "-0.000000 inf"},
        {FormatToString("%F %e", -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()), "-INF nan"},
        {FormatToString("%s %s", text, std::string_view{"view"}), "text view"},
        {FormatToString("%s", static_cast<const char*>(nullptr)), "(null)"},
        {FormatToString("%s %s", Colour::RED, Opaque{}), "red opaque"},
        {FormatToString("100%% %s", "sure"), "100% sure"},
        {FormatToString("no conversions"), "no conversions"},
        {FormatToString(""), ""},
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(TinyformatTest, WidthPrecisionAndFlags)
{
    // Zero padding goes between sign and digits: -3.14159 under "%08.3f" rounds to -3.142, six
    // characters, and two zeros make it "-003.142". Infinity is padded with blanks even when '0'
    // is given. A precision on an integer is a minimum digit count, so 7 under "%.3d" gives "007",
    // while 0 under "%.0d" gives nothing at all.
    const Row rows[] = {
        {FormatToString("[%5d][%-5d][%05d]", 42, 42, 42), "[   42][42   ][00042]"},
        {FormatToString("[%05d][%+05d][% d]", -42, 42, 42), "[-0042][+0042][ 42]"},
        {FormatToString("[%08d]", -1), "[-0000001]"},
        {FormatToString("[%05u]", 7u), "[00007]"},
        {FormatToString("[%-05d]", 7), "[7    ]"},               // '-' wins over '0'
        {FormatToString("[%.3d][%8.3d][%.0d]", 7, -7, 0), "[007][    -007][]"},
        {FormatToString("[%6s][%-6s][%.2s]", "ab", "ab", "abcdef"), "[    ab][ab    ][ab]"},
        {FormatToString("[%08.3f][%+.1f][%-8.2f]", -3.14159, 2.0, 1.005), "[-003.142][+2.0][1.00    ]"},
        {FormatToString("[%05s]", std::numeric_limits<double>::infinity()), "[  inf]"},
        {FormatToString("[%*d][%-*d]", 4, 1, 3, 2), "[   1][2  ]"},
        {FormatToString("[%*d]", -4, 1), "[1   ]"},                 // a negative '*' width left-aligns
        {FormatToString("[%.*f][%.*s]", 2, 3.14159, 3, "abcdef"), "[3.14][abc]"},
        {FormatToString("[%.*f]", -1, 0.5), "[0.500000]"},         // a negative precision is none
        {FormatToString("[%3c]", 'x'), "[  x]"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(TinyformatTest, PositionalArguments)
{
    // Positions count from 1 and may repeat, come in any order or leave arguments out. Flags and
    // width follow the '$', as in "%1$05d", which turns 42 into "00042".
    const Row rows[] = {
        {FormatToString("%2$s %1$s", "world", "hello"), "hello world"},
        {FormatToString("%1$s-%1$s", 7), "7-7"},
        {FormatToString("%1$s of %4$s", "a", "b", "c", "d"), "a of d"}, // unused arguments are fine
        {FormatToString("%1$05d|%2$-3s|", 42, "x"), "00042|x  |"},
        {FormatToString("%2$d%%", 0, 50), "50%"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(TinyformatTest, PointersPrintAsAddresses)
{
    int x = 0;
    const std::string got = FormatToString("%p", &x);
    std::ostringstream want;
    // The expected text is built from the address at run time, as it differs from run to run.
    want << "0x" << std::hex << reinterpret_cast<uintptr_t>(&x);
    EXPECT_EQ(got, want.str());
    EXPECT_EQ(FormatToString("%p", static_cast<void*>(nullptr)), "0x0");
    const char* s = "abc";
    EXPECT_EQ(FormatToString("%p", s).substr(0, 2), "0x"); // a C string under %p is its address
}

TEST(TinyformatTest, MismatchesThrow)
{
    struct Case {
        const char* fmt;
        const char* what;
    };
    // Apart from "%*d", each format is run with the two arguments 1 and 2. So "%d %d %d" runs out
    // of arguments, "%d" leaves one over, and "%3$s" points past the last one.
    const Case cases[] = {
        {"%d %d %d", "tinyformat: Too many conversion specifiers in format string"},
        {"%d", "tinyformat: Not enough conversion specifiers in format string"}, // with two arguments below
        {"%n", "tinyformat: %n conversion spec not supported"},
        {"%5", "tinyformat: Conversion spec incorrectly terminated by end of string"},
        {"50%", "tinyformat: Conversion spec incorrectly terminated by end of string"},
        {"%.", "tinyformat: Conversion spec incorrectly terminated by end of string"},
        {"%w", "tinyformat: Unknown conversion specifier"},
        {"%3$s", "tinyformat: Positional argument out of range"},
        {"%0$s", "tinyformat: Positional argument out of range"},
        {"%1$s %s", "tinyformat: Non-positional argument used after a positional one"},
        {"%s %1$s", "tinyformat: Positional argument used after a non-positional one"},
        {"%*d", "tinyformat: Cannot convert from argument type to integer for use as variable width or precision"},
        {"%99999d", "tinyformat: Width, precision or argument position too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmt);
        try {
            // This row needs a first argument that cannot serve as a width; with the integer 1 the
            // format would be valid.
            if (std::string_view{c.fmt} == "%*d") {
                FormatToString(c.fmt, "not a number", 1);
            } else {
                FormatToString(c.fmt, 1, 2);
            }
            ADD_FAILURE() << "no exception";
        } catch (const tinyformat::format_error& e) {
            EXPECT_STREQ(e.what(), c.what);
        }
    }
    // These need other argument lists than the table's: none at all, a double as precision, and a
    // width that is too large although it comes from an argument and not from the format text.
    EXPECT_THROW(FormatToString("%s"), tinyformat::format_error);
    EXPECT_THROW(FormatToString("%.*f", 1.5, 2.0), tinyformat::format_error);
    EXPECT_THROW(FormatToString("%*d", 1000000, 1), tinyformat::format_error);
}

// Translated formats are data: any text either formats or throws format_error, and stays bounded.
TEST(TinyformatTest, ArbitraryFormatsNeverMisbehave)
{
    // A fixed seed gives the same 20000 formats on each run, so a failure can be repeated.
    std::mt19937 rng{7};
    // Repeating '%' and '$' makes them more frequent, so that more of the random strings contain
    // conversions and positions.
    const std::string alphabet = "%%%%$$*.-+ #0123456789dsxXncpfegl";
    for (int i = 0; i < 20000; ++i) {
        std::string fmt(rng() % 12, ' ');
        for (char& c : fmt) c = alphabet[rng() % alphabet.size()];
        try {
            const std::string out = FormatToString(fmt, 3, "s", -2.5, 'c', uint64_t{7});
            // A format has at most 11 characters and a conversion needs two, so five fit at most;
            // the bound leaves room for six fields of 65536 characters.
            EXPECT_LE(out.size(), 6u * 65536u) << fmt;
        } catch (const tinyformat::format_error&) {
        }
    }
}

TEST(TinyformatTest, StreamFormWritesNothingOnError)
{
    std::ostringstream os;
    tinyformat::format(os, "%s=%d;", "a", 1);
    tinyformat::detail::FormatArgsToStream(os, "%s", "b");
    EXPECT_EQ(os.str(), "a=1;b");
    // The first "%s" could be filled before the missing second argument is noticed, so an
    // unchanged stream shows that nothing is written until the whole format has succeeded.
    EXPECT_THROW(tinyformat::format(os, "%s %s", "x"), tinyformat::format_error);
    EXPECT_EQ(os.str(), "a=1;b");
    EXPECT_EQ(tinyformat::format<const char*>("[%s]", "c"), "[c]");
}

TEST(TinyformatTest, FormatBilingualFillsBothHalves)
{
    const bilingual_str fmt{"%1$s has %2$d", "%2$d chez %1$s"};
    const bilingual_str arg{"wallet", "portefeuille"};
    // A bilingual argument gives its original to the English format and its translation to the
    // other; the plain 3 goes into both. The positions let the translation swap the order, giving
    // "3 chez portefeuille".
    const bilingual_str got = tinyformat::FormatBilingual(fmt, arg, 3);
    EXPECT_EQ(got.original, "wallet has 3");
    EXPECT_EQ(got.translated, "3 chez portefeuille");

    // A broken translation falls back to the English text; a broken English format is a bug.
    const bilingual_str bad_translation{"%s files", "%s %s fichiers"};
    // The translation asks for two arguments and gets one, so the English result "2 files" stands
    // in both halves.
    EXPECT_EQ(tinyformat::FormatBilingual(bad_translation, 2), (bilingual_str{"2 files", "2 files"}));
    EXPECT_THROW(tinyformat::FormatBilingual(bilingual_str{"%s %s", "%s"}, 1), tinyformat::format_error);
}

} // namespace
