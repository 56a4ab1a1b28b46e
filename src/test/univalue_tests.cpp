/*
 * Tests the JSON value type from three sides: building and reading values, parsing text, and
 * writing it back. Numbers are held as text, so much of the checking compares spelling rather than
 * magnitude, and range errors appear when a number is read as a C++ type. Most parser and writer
 * tests close the loop by parsing what was serialized and comparing again. Parsed() supplies
 * values from valid text, ThrownText() tells the two kinds of error apart, and Nested() builds
 * deep documents.
 */
#include <json/univalue.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Runs f and returns the text of the exception it throws; fails the test unless the exception
// is exactly of type E (type_error must not be mistaken for a plain runtime_error or back).
template <typename E>
std::string ThrownText(const std::function<void()>& f)
{
    // The type_error handler has to come first: handlers are tried in order, and a type_error that
    // is also a runtime_error would otherwise be taken by the general one. Exceptions of other
    // kinds pass through to the test framework.
    try {
        f();
    } catch (const UniValue::type_error& e) {
        if constexpr (std::is_same_v<E, UniValue::type_error>) return e.what();
        ADD_FAILURE() << "unexpected type_error: " << e.what();
        return {};
    } catch (const std::runtime_error& e) {
        if constexpr (!std::is_same_v<E, UniValue::type_error>) return e.what();
        ADD_FAILURE() << "expected type_error, got: " << e.what();
        return {};
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

UniValue Parsed(std::string_view text)
{
    // A failed parse is reported but does not stop the caller, which then goes on with the null
    // value that Parse leaves behind.
    UniValue v;
    EXPECT_TRUE(v.Parse(text)) << text;
    return v;
}

// Repeats open and close depth times around inner: a depth of 2 with "[", "1" and "]" gives
// "[[1]]".
std::string Nested(size_t depth, std::string_view open, std::string_view inner, std::string_view close)
{
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
}

} // namespace

TEST(UniValueTest, ScalarsKeepTheirText)
{
    struct Case {
        UniValue value;
        UniValue::VType type;
        std::string json;
    };
    // These are set in separate statements because AssignReal and the text form of a boolean are
    // under test here too. NaN and infinity have no spelling in JSON and turn into null instead of
    // a number.
    UniValue real_third, real_big, real_small, real_int, real_nan, real_inf, bool_from_text;
    real_third.AssignReal(1.0 / 3);
    real_big.AssignReal(1e300);
    real_small.AssignReal(-2.5e-7);
    real_int.AssignReal(100);
    real_nan.AssignReal(std::nan(""));
    real_inf.AssignReal(-std::numeric_limits<double>::infinity());
    bool_from_text = UniValue(UniValue::VBOOL, "0");
    // A number given as text keeps its trailing zeros, as in "1.50000000", whereas one assigned as
    // a double is formatted: 1.0 / 3 comes out with 16 digits.
    const std::vector<Case> cases{
        {UniValue{}, UniValue::VNULL, "null"},
        {UniValue{true}, UniValue::VBOOL, "true"},
        {UniValue{false}, UniValue::VBOOL, "false"},
        {bool_from_text, UniValue::VBOOL, "false"},
        {UniValue{0}, UniValue::VNUM, "0"},
        {UniValue{std::numeric_limits<int64_t>::min()}, UniValue::VNUM, "-9223372036854775808"},
        {UniValue{std::numeric_limits<uint64_t>::max()}, UniValue::VNUM, "18446744073709551615"},
        {UniValue{UniValue::VNUM, "1.50000000"}, UniValue::VNUM, "1.50000000"},
        {real_third, UniValue::VNUM, "0.3333333333333333"},
        {real_big, UniValue::VNUM, "1e+300"},
        {real_small, UniValue::VNUM, "-2.5e-07"},
        {real_int, UniValue::VNUM, "100"},
        {real_nan, UniValue::VNULL, "null"},
        {real_inf, UniValue::VNULL, "null"},
        {UniValue{"text"}, UniValue::VSTR, "\"text\""},
        {UniValue{std::string_view{"view"}}, UniValue::VSTR, "\"view\""},
        {UniValue{std::string("owned")}, UniValue::VSTR, "\"owned\""},
        {UniValue{UniValue::VARR}, UniValue::VARR, "[]"},
        {UniValue{UniValue::VOBJ}, UniValue::VOBJ, "{}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.GetType(), c.type) << c.json;
        EXPECT_EQ(c.value.Serialize(), c.json);
    }
    EXPECT_TRUE(UniValue{true}.IsTrue());
    EXPECT_TRUE(bool_from_text.IsFalse());
    // Null is not the same as false; code that tests IsFalse() must not take a missing value for a
    // false one.
    EXPECT_FALSE(UniValue{}.IsFalse());
}

TEST(UniValueTest, AssignRealIgnoresTheProcessLocale)
{
    // The GUI toolkit installs the user's locale; a decimal comma must not reach JSON.
    const char* const old = std::setlocale(LC_NUMERIC, nullptr);
    // The name has to be copied, since a later setlocale call may overwrite the buffer that the
    // returned pointer refers to.
    const std::string saved = old ? old : "C";
    // The second locale is tried only if the first is not installed. If both calls fail the locale
    // is unchanged, so skipping here needs no restore.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
        GTEST_SKIP() << "no locale with a decimal comma installed";
    }
    UniValue v;
    v.AssignReal(1234.5);
    // The locale is process-wide, so it is put back before anything is checked or printed and
    // before other tests run.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(v.GetValStr(), "1234.5");
}

TEST(UniValueTest, SettersReplaceTheWholeValue)
{
    UniValue v{UniValue::VOBJ};
    v.AppendField("a", 1);
    v.AssignString("s");
    EXPECT_EQ(v.Serialize(), "\"s\"");
    // A string has no elements: size() counts children, not characters, and the former member "a"
    // is gone.
    EXPECT_EQ(v.size(), 0u);
    v.MakeArray();
    v.Append(1);
    EXPECT_EQ(v.Serialize(), "[1]");
    v.MakeNull();
    EXPECT_TRUE(v.IsNull());
    EXPECT_TRUE(v.empty());
}

TEST(UniValueTest, KindMismatchTexts)
{
    // The lambdas below capture these by reference and run later in the loop, so they must be
    // declared before the table and outlive it.
    const UniValue null_value, str{"x"}, num{5}, boolean{true}, arr{UniValue::VARR}, obj{UniValue::VOBJ};
    UniValue mutable_obj{UniValue::VOBJ}, mutable_arr{UniValue::VARR};
    struct Case {
        std::function<void()> call;
        std::string text;
    };
    // The first kind named is the one found, the second the one needed. In the AppendFields row
    // the target is an object and the argument is at fault, so the text names the argument's kind.
    const std::vector<Case> cases{
        {[&] { (void)null_value.AsString(); }, "JSON value of type null is not of expected type string"},
        {[&] { (void)num.AsString(); }, "JSON value of type number is not of expected type string"},
        {[&] { (void)str.AsBool(); }, "JSON value of type string is not of expected type bool"},
        {[&] { (void)null_value.AsArray(); }, "JSON value of type null is not of expected type array"},
        {[&] { (void)arr.AsObject(); }, "JSON value of type array is not of expected type object"},
        {[&] { (void)obj.AsArray(); }, "JSON value of type object is not of expected type array"},
        {[&] { (void)str.getInt<int>(); }, "JSON value of type string is not of expected type number"},
        {[&] { (void)boolean.getInt<int64_t>(); }, "JSON value of type bool is not of expected type number"},
        {[&] { (void)null_value.AsDouble(); }, "JSON value of type null is not of expected type number"},
        {[&] { (void)arr.Keys(); }, "JSON value of type array is not of expected type object"},
        {[&] { mutable_obj.Append(1); }, "JSON value of type object is not of expected type array"},
        {[&] { mutable_arr.AppendField("k", 1); }, "JSON value of type array is not of expected type object"},
        {[&] { mutable_arr.AppendFieldUnchecked("k", 1); }, "JSON value of type array is not of expected type object"},
        {[&] { mutable_obj.AppendFields(arr); }, "JSON value of type array is not of expected type object"},
        {[&] { num.RequireType(UniValue::VBOOL); }, "JSON value of type number is not of expected type bool"},
    };
    for (const auto& c : cases) EXPECT_EQ(ThrownText<UniValue::type_error>(c.call), c.text);

    // Values() accepts two kinds, so a scalar gets a plain runtime_error with its own text, not a
    // type_error naming a single expected kind.
    for (const UniValue* v : {&null_value, &str, &num, &boolean}) {
        EXPECT_EQ(ThrownText<std::runtime_error>([&] { (void)v->Values(); }),
                  "JSON value is not an object or array as expected");
    }
    EXPECT_NO_THROW(arr.Values());
    EXPECT_NO_THROW(obj.Values());

    const std::vector<std::pair<UniValue::VType, std::string>> names{
        {UniValue::VNULL, "null"}, {UniValue::VOBJ, "object"}, {UniValue::VARR, "array"},
        {UniValue::VSTR, "string"}, {UniValue::VNUM, "number"}, {UniValue::VBOOL, "bool"}};
    for (const auto& [type, name] : names) EXPECT_EQ(UniValueTypeName(type), name);
}

TEST(UniValueTest, IntegerReadersTakeOnlyWholeDecimalsInRange)
{
    // An empty result means "JSON integer out of range".
    struct Case {
        std::string text;
        std::function<std::string(const UniValue&)> read;
        std::string expected;
    };
    const auto as_int = [](const UniValue& v) { return std::to_string(v.getInt<int>()); };
    const auto as_uint = [](const UniValue& v) { return std::to_string(v.getInt<unsigned int>()); };
    const auto as_i64 = [](const UniValue& v) { return std::to_string(v.getInt<int64_t>()); };
    const auto as_u64 = [](const UniValue& v) { return std::to_string(v.getInt<uint64_t>()); };
    const auto as_u16 = [](const UniValue& v) { return std::to_string(v.getInt<uint16_t>()); };
    // Each type is tried at its limits and one step beyond. Values that are whole but written with
    // a point or an exponent, such as 1.0 and 1e3, are refused as well. "-0" reads as 0 for a
    // signed type, but an unsigned type accepts no minus sign at all.
    const std::vector<Case> cases{
        {"0", as_int, "0"},
        {"-0", as_int, "0"},
        {"007", as_int, "7"},
        {"2147483647", as_int, "2147483647"},
        {"-2147483648", as_int, "-2147483648"},
        {"2147483648", as_int, ""},
        {"-2147483649", as_int, ""},
        {"1.0", as_int, ""},
        {"1e3", as_int, ""},
        {"1E3", as_int, ""},
        {"+1", as_int, ""},
        {" 1", as_int, ""},
        {"1 ", as_int, ""},
        {"", as_int, ""},
        {"-", as_int, ""},
        {"0x10", as_int, ""},
        {"4294967295", as_uint, "4294967295"},
        {"4294967296", as_uint, ""},
        {"-1", as_uint, ""},
        {"-0", as_uint, ""},
        {"9223372036854775807", as_i64, "9223372036854775807"},
        {"-9223372036854775808", as_i64, "-9223372036854775808"},
        {"9223372036854775808", as_i64, ""},
        {"18446744073709551615", as_u64, "18446744073709551615"},
        {"18446744073709551616", as_u64, ""},
        {"-1", as_u64, ""},
        {"65535", as_u16, "65535"},
        {"65536", as_u16, ""},
    };
    for (const auto& c : cases) {
        // Building the number from text bypasses the parser, so spellings it would refuse, such as
        // "007" or " 1", still reach the integer reader.
        const UniValue v{UniValue::VNUM, c.text};
        if (c.expected.empty()) {
            EXPECT_EQ(ThrownText<std::runtime_error>([&] { (void)c.read(v); }), "JSON integer out of range")
                << '"' << c.text << '"';
        } else {
            EXPECT_EQ(c.read(v), c.expected) << '"' << c.text << '"';
        }
    }
}

TEST(UniValueTest, AsDouble)
{
    EXPECT_EQ(Parsed("1.5").AsDouble(), 1.5);
    EXPECT_EQ(Parsed("-2e3").AsDouble(), -2000.0);
    EXPECT_EQ(Parsed("0.1").AsDouble(), 0.1);
    // Overflow, trailing characters, non-numbers and empty text share one error, so a caller
    // cannot tell 1e400 from "abc" by the message.
    for (const char* text : {"1e400", "-1e400", "abc", "1.5x", ""}) {
        const UniValue v{UniValue::VNUM, text};
        EXPECT_EQ(ThrownText<std::runtime_error>([&] { (void)v.AsDouble(); }), "JSON double out of range") << text;
    }
}

TEST(UniValueTest, ObjectMembersKeepOrderAndDuplicates)
{
    UniValue obj = Parsed(R"({"b":1,"a":2,"b":3,"n":null})");
    EXPECT_EQ(obj.Keys(), (std::vector<std::string>{"b", "a", "b", "n"}));
    EXPECT_EQ(obj["b"].GetValStr(), "1"); // the first of duplicate keys
    EXPECT_EQ(obj.FindValue("a").GetValStr(), "2");
    // Indexing by position reaches the second "b", which a lookup by key does not.
    EXPECT_EQ(obj[2].GetValStr(), "3");

    // Starts at a value that is no valid position here, so the 0 read back must come from
    // KeyIndex.
    size_t pos = 99;
    EXPECT_TRUE(obj.KeyIndex("b", pos));
    EXPECT_EQ(pos, 0u);
    // The boolean result is how a caller tells a member that holds null from one that is absent;
    // operator[] yields a null value for both.
    EXPECT_TRUE(obj.KeyIndex("n", pos)); // present although its value is null
    EXPECT_EQ(pos, 3u);
    EXPECT_FALSE(obj.KeyIndex("zz", pos));
    // A string value whose text equals the key is still not an object with that key.
    EXPECT_FALSE(UniValue{"b"}.KeyIndex("b", pos));

    // The shared null answers every miss, from any kind.
    EXPECT_EQ(&obj["zz"], &g_null_univalue);
    EXPECT_EQ(&obj[4], &g_null_univalue);
    EXPECT_EQ(&UniValue{5}["b"], &g_null_univalue);
    EXPECT_EQ(&UniValue{"s"}[0], &g_null_univalue);
    // A text key does not index an array, even when it spells a valid position.
    EXPECT_EQ(&Parsed("[1]")["0"], &g_null_univalue);

    obj.AppendField("b", "x"); // replaces the first "b" where it stands
    obj.AppendField("c", true);
    EXPECT_EQ(obj.Serialize(), R"({"b":"x","a":2,"b":3,"n":null,"c":true})");
    // The unchecked form skips the search for an existing key, so a second "a" goes to the end and
    // lookups still find the first.
    obj.AppendFieldUnchecked("a", 9);
    EXPECT_EQ(obj.Serialize(), R"({"b":"x","a":2,"b":3,"n":null,"c":true,"a":9})");

    std::map<std::string, UniValue> map{{"keep", UniValue{1}}};
    obj.ToMap(map);
    // The object has six members but four distinct keys; with "keep", which ToMap leaves in place,
    // that makes 5. For duplicates the first value wins, as in lookups by key: "a" is 2, not 9.
    EXPECT_EQ(map.size(), 5u);
    EXPECT_EQ(map["a"].GetValStr(), "2");
    EXPECT_EQ(map["b"].GetValStr(), "x");
    std::map<std::string, UniValue> untouched{{"keep", UniValue{1}}};
    // A value that is not an object leaves the map as it was and does not throw.
    Parsed("[1,2]").ToMap(untouched);
    EXPECT_EQ(untouched.size(), 1u);
}

TEST(UniValueTest, AppendFieldsAndArrays)
{
    UniValue obj = Parsed(R"({"a":1})");
    // Unlike AppendField, the bulk form does not replace an existing key, so both "a" members
    // remain.
    obj.AppendFields(Parsed(R"({"a":2,"b":3})"));
    EXPECT_EQ(obj.Serialize(), R"({"a":1,"a":2,"b":3})");
    UniValue self = Parsed(R"({"x":[1]})");
    // Source and target are the same object, so the source grows while it is read. Exactly one
    // copy must be added; a loop that followed the growing list would go wrong.
    self.AppendFields(self);
    EXPECT_EQ(self.Serialize(), R"({"x":[1],"x":[1]})");

    UniValue arr{UniValue::VARR};
    arr.Reserve(4);
    arr.Append(Parsed("[1,2]")); // one nested element
    // A vector is spread into separate elements, while the single array value above became one
    // nested element: three elements in all.
    arr.Append(std::vector<UniValue>{UniValue{3}, UniValue{"4"}});
    EXPECT_EQ(arr.Serialize(), R"([[1,2],3,"4"])");
    EXPECT_EQ(arr[0][1].getInt<int>(), 2);
    EXPECT_EQ(arr.Values().size(), 3u);

    // Values are copied whole.
    UniValue copy = arr;
    arr.Append(5);
    EXPECT_EQ(copy.size(), 3u);
}

TEST(UniValueTest, ParseAcceptsJsonAndKeepsNumberText)
{
    struct Case {
        std::string text;
        std::string compact;
    };
    const std::vector<Case> cases{
        {"null", "null"},
        {" \t\r\ntrue\n", "true"},
        {"false", "false"},
        {"0", "0"},
        {"-0", "-0"},
        {"1.000", "1.000"},
        {"1E+2", "1E+2"},
        {"-0.5e-7", "-0.5e-7"},
        {"12345678901234567890123456789", "12345678901234567890123456789"},
        {R"("")", R"("")"},
        {R"("a\"b\\c\/d")", R"("a\"b\\c/d")"},
        {R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
        {R"("\u0000")", R"("\u0000")"},
        {R"("\u00e9\u20AC")", "\"\xc3\xa9\xe2\x82\xac\""},
        {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
        {R"("\uDBFF\uDFFF")", "\"\xf4\x8f\xbf\xbf\""},
        {"\"\xf0\x9f\x98\x80 \xc3\xa9\x7f\"", "\"\xf0\x9f\x98\x80 \xc3\xa9\\u007f\""},
        {"[ ]", "[]"},
        {" { } ", "{}"},
        {R"([1, "two", [3, {"four": 4}], {}, [], null, true])", R"([1,"two",[3,{"four":4}],{},[],null,true])"},
        {R"({"":1, "a" : { "b" : [ ] } })", R"({"":1,"a":{"b":[]}})"},
    };
    for (const auto& c : cases) {
        UniValue v;
        ASSERT_TRUE(v.Parse(c.text)) << c.text;
        EXPECT_EQ(v.Serialize(), c.compact) << c.text;
        UniValue again;
        // The compact form must be a fixed point: parsing it and writing it again changes nothing.
        ASSERT_TRUE(again.Parse(v.Serialize())) << c.text;
        EXPECT_EQ(again.Serialize(), c.compact);
    }
}

TEST(UniValueTest, ParseRefusesMalformedText)
{
    // The rows cover broken structure, misspelled numbers and literals, bad escapes, unpaired
    // surrogates, and ill-formed UTF-8 such as overlong forms and code points above U+10FFFF. A
    // leading byte order mark is refused too. The entries with a zero byte pass an explicit
    // length, since a plain literal would end at that byte.
    const std::vector<std::string> bad{
        "", " ", "\v1", "[", "]", "{", "[1,]", "[,1]", "[1 2]", R"({"a":1,})", R"({"a"})", R"({"a":})",
        "{1:2}", "{'a':1}", R"({"a" 1})", "01", "-01", "1.", ".5", "-", "1e", "1e+", "+1", "0x1", "1.5.5",
        "tru", "nul", "True", "NaN", "Infinity", "-Infinity", "1 2", "[1]x", "{}{}", "[]]", "null,",
        "\"abc", "\"\x01\"", "\"a\tb\"", R"("\x")", R"("\u12")", R"("\u12G4")", R"("\)",
        R"("\ud800")", R"("\ud800x")", R"("\ud800\u0041")", R"("\ud800\ud800")", R"("\udc00")",
        R"("\ude00\ud83d")",
        "\"\x80\"", "\"\xbf\"", "\"\xc0\xaf\"", "\"\xc1\xbf\"", "\"\xe0\x80\xaf\"", "\"\xed\xa0\x80\"",
        "\"\xed\xbf\xbf\"", "\"\xf0\x80\x80\xaf\"", "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"",
        "\"\xff\"", "\"\xe2\x82\"", "\"\xe2\x82", "\"\xc3\"", "\xef\xbb\xbf{}", std::string("[1]\0", 4),
        std::string("\"a\0b\"", 5),
    };
    for (const auto& text : bad) {
        // Starts with a value so that IsNull() afterwards proves a failed parse clears the old
        // content instead of leaving it or a partial result.
        UniValue v{"previous"};
        EXPECT_FALSE(v.Parse(text)) << text;
        EXPECT_TRUE(v.IsNull()) << text;
    }
    // The same bytes are fine where UTF-8 is well formed, including the high end of the range.
    EXPECT_EQ(Parsed("\"\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf\"").AsString(), "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf");
}

TEST(UniValueTest, NestingIsCappedAt512)
{
    ASSERT_EQ(UniValue::MAX_NESTING, 512u);
    // Objects and arrays count alike towards the limit. levels_per_step is the depth one
    // repetition of open adds, and inner_levels is what the innermost text adds itself.
    struct Shape {
        std::string open, inner, close;
        size_t levels_per_step, inner_levels;
    };
    const std::vector<Shape> shapes{
        {"[", "", "]", 1, 0},
        {"[", "1", "]", 1, 0},
        {R"({"k":)", "{}", "}", 1, 1},
        {R"([{"k":)", "0", "}]", 2, 0},
    };
    for (const auto& s : shapes) {
        // Fills the limit exactly: the third shape takes 511 steps plus its inner {}, the fourth
        // 256 steps of two levels each.
        const size_t steps = (UniValue::MAX_NESTING - s.inner_levels) / s.levels_per_step;
        const std::string at_limit = Nested(steps, s.open, s.inner, s.close);
        UniValue v;
        EXPECT_TRUE(v.Parse(at_limit)) << s.open;
        // Writing a value at full depth has to work too, and its output must still be within the
        // limit when parsed again.
        EXPECT_EQ(v.Serialize(), Parsed(v.Serialize()).Serialize());
        EXPECT_FALSE(v.Parse("[" + at_limit + "]")) << s.open; // one level more
        EXPECT_TRUE(v.IsNull());
    }
}

TEST(UniValueTest, SerializePrettyForm)
{
    const UniValue v = Parsed(R"({"a":[1,{"b":null}],"e":{},"f":[],"s":"x"})");
    // Empty containers stay on one line as {} and [], while filled ones put each child on its own
    // line.
    EXPECT_EQ(v.Serialize(2),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    {\n"
              "      \"b\": null\n"
              "    }\n"
              "  ],\n"
              "  \"e\": {},\n"
              "  \"f\": [],\n"
              "  \"s\": \"x\"\n"
              "}");
    // Starting at level 2 indents the children two steps and the closing bracket one.
    EXPECT_EQ(Parsed("[1,2]").Serialize(4, 2), "[\n        1,\n        2\n    ]");
    // Levels 0 and 1 both mean the outermost position, so they give the same text.
    EXPECT_EQ(Parsed("[1,2]").Serialize(4, 1), Parsed("[1,2]").Serialize(4, 0));
    EXPECT_EQ(Parsed("7").Serialize(4), "7");
    // The pretty form is JSON too.
    EXPECT_EQ(Parsed(v.Serialize(3)).Serialize(), v.Serialize());
}

TEST(UniValueTest, SerializeEscapesControlCharacters)
{
    std::string raw;
    // All 32 control characters, including the zero byte, which std::string can hold.
    for (int c = 0; c < 0x20; ++c) raw += static_cast<char>(c);
    raw += "\"\\/\x7f\xc3\xa9";
    UniValue obj{UniValue::VOBJ};
    obj.AppendField(raw, raw);
    const std::string quoted = "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
                               "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
                               "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\\\"\\\\/\\u007f\xc3\xa9\"";
    EXPECT_EQ(obj.Serialize(), "{" + quoted + ":" + quoted + "}");
    const UniValue back = Parsed(obj.Serialize());
    EXPECT_EQ(back.Keys()[0], raw);
    EXPECT_EQ(back[0].AsString(), raw);
}

TEST(UniValueTest, HostileInputFailsCleanly)
{
    UniValue v;
    const size_t ten_mb = 10 << 20;
    // Ten million open brackets must end in a refusal and not in exhausted stack space, which
    // would bring down the whole test program.
    EXPECT_FALSE(v.Parse(std::string(ten_mb, '[')));
    EXPECT_FALSE(v.Parse(std::string(ten_mb, '{')));
    std::string mixed;
    // A run of "{" alone already fails at the second one, where a key is due. Alternating "[" with
    // an opened member stays valid JSON while the nesting grows, so it does reach the depth limit.
    for (size_t i = 0; mixed.size() < ten_mb; ++i) mixed += i % 2 ? "{\"k\":" : "[";
    EXPECT_FALSE(v.Parse(mixed));
    // Wide rather than deep is fine, however large.
    std::string wide = "[";
    for (int i = 0; i < 200000; ++i) wide += "[],";
    wide += "[]]";
    ASSERT_TRUE(v.Parse(wide));
    // 200000 elements from the loop and the closing one.
    EXPECT_EQ(v.size(), 200001u);

    // A megabyte of escapes is linear work; the unterminated and the lone-surrogate forms fail.
    std::string escapes = "\"";
    while (escapes.size() < (1 << 20)) escapes += "\\n\\u00e9";
    // Only the final quote is absent, so the failure comes after the whole text has been read.
    EXPECT_FALSE(v.Parse(escapes));
    ASSERT_TRUE(v.Parse(escapes + "\""));
    EXPECT_EQ(v.AsString().size(), (escapes.size() - 1) / 8 * 3);
    std::string surrogates = "\"";
    while (surrogates.size() < (1 << 20)) surrogates += "\\ud83d\\ude00";
    // Ends the long run of good pairs with a high surrogate that has no partner, just before the
    // closing quote.
    surrogates += "\\ud83d\"";
    EXPECT_FALSE(v.Parse(surrogates));

    // Random bytes, and random damage to a valid document: either refused, or a value that
    // survives its own round trip.
    std::mt19937_64 rng{20260101};
    const std::string doc = R"({"hash":"00ab","vin":[{"n":0,"s":"\u00e9"}],"v":-1.5e3,"ok":true,"x":null})";
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        // Odd rounds use 0 to 63 random bytes; even rounds overwrite one to three places in the
        // valid document, which gets much further into the parser than noise does.
        if (i % 2) {
            text.resize(rng() % 64);
            for (char& c : text) c = static_cast<char>(rng());
        } else {
            text = doc;
            for (int n = 1 + rng() % 3; n > 0; --n) text[rng() % text.size()] = static_cast<char>(rng());
        }
        if (v.Parse(text)) {
            UniValue again;
            ASSERT_TRUE(again.Parse(v.Serialize())) << text;
            EXPECT_EQ(again.Serialize(), v.Serialize());
        } else {
            // v is reused from round to round, so this also shows that nothing of an earlier
            // accepted document remains.
            EXPECT_TRUE(v.IsNull());
        }
    }
}
