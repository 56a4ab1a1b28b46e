/*
 * Checks how the client turns command-line words into JSON parameters. The conversion table is
 * looked up by method and position, or by method and name: a listed word is parsed as JSON, and an
 * unlisted one stays a string. One test pins the shape of that table, and the other two run
 * positional and named words through Convert, which reduces success and failure to one string for
 * exact comparison.
 */
#include <rpc/client.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

/** The converted parameters as compact JSON, or "error: <message>". */
std::string Convert(bool named, const std::string& method, const std::vector<std::string>& words)
{
    try {
        return (named ? RPCConvertNamedArgs(method, words) : RPCConvertArgs(method, words)).Serialize();
    } catch (const std::runtime_error& e) {
        // Parse failures arrive as runtime_error; an exception of another kind passes through and
        // fails the test.
        return std::string{"error: "} + e.what();
    }
}

} // namespace

TEST(RpcClientTable, Shape)
{
    // Sets count distinct keys. Several names may share one position, which is why the expected
    // number of names below is higher than that of positions.
    std::set<std::pair<std::string_view, int>> positions;
    std::set<std::pair<std::string_view, std::string_view>> names;
    std::vector<std::string> fallbacks;
    for (const RpcConvertRow& row : g_rpc_convert_rows) {
        positions.emplace(row.m_method, row.m_position);
        names.emplace(row.m_method, row.m_name);
        if (row.m_string_fallback) fallbacks.push_back(std::string{row.m_method} + " " + std::string{row.m_name});
        // Lookup is case-sensitive, so a method stored with a capital would not match its
        // lower-case call. The cast is needed because isupper is undefined for negative char
        // values.
        EXPECT_TRUE(std::none_of(row.m_method.begin(), row.m_method.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); }))
            << row.m_method;
        EXPECT_GE(row.m_position, 0);
    }
    // The counts are exact: a row added to or removed from the table with a new position or name
    // has to be reflected here.
    EXPECT_EQ(positions.size(), 227U);
    EXPECT_EQ(names.size(), 323U);
    // Compared in table order. These rows keep a word as a string when it does not parse as JSON,
    // instead of failing.
    EXPECT_EQ(fallbacks, (std::vector<std::string>{"gettxoutsetinfo hash_or_height", "dumptxoutset rollback", "getblockstats hash_or_height"}));
}

TEST(RpcClientConvert, Positional)
{
    // 64 letters are not valid JSON, so the hash gets through only where the word is unlisted or
    // has the string fallback.
    const std::string hash(64, 'a');
    struct Case {
        std::string method;
        std::vector<std::string> words;
        std::string result;
    };
    // A listed word must be one complete JSON value: " 7\n" parses, "1 2" does not, and 1.50 keeps
    // its digits. For getblock, word 1 becomes the number 2 while the unlisted word 2 stays "3".
    // Nesting is limited to 512 levels per word; the enclosing array is added afterwards, so 512
    // brackets go in and 513 come out, while a word with 513 fails.
    const Case cases[] = {
        {"getblockhash", {"100"}, "[100]"},
        {"getblockhash", {"abc"}, "error: Error parsing JSON: abc"},
        {"getblockhash", {""}, "error: Error parsing JSON: "},
        {"getblockhash", {"1 2"}, "error: Error parsing JSON: 1 2"},
        {"getblockhash", {" 7\n"}, "[7]"},
        {"getblockhash", {"1.50"}, "[1.50]"},
        {"getblockhash", {"null"}, "[null]"},
        {"getblockhash", {"true"}, "[true]"},
        {"getblockhash", {"\"x y\""}, "[\"x y\"]"},
        {"getblock", {hash, "2"}, "[\"" + hash + "\",2]"},
        {"getblock", {hash, "2", "3"}, "[\"" + hash + "\",2,\"3\"]"},
        {"nosuchmethod", {"1", "true", "null"}, R"(["1","true","null"])"},
        {"GetBlockHash", {"100"}, R"(["100"])"},
        {"getblockheader", {"100"}, R"(["100"])"}, // position 0 is listed only for other methods
        {"getblockstats", {hash}, "[\"" + hash + "\"]"},
        {"getblockstats", {"100"}, "[100]"},
        {"gettxoutsetinfo", {"muhash", hash}, "[\"muhash\",\"" + hash + "\"]"},
        {"gettxoutsetinfo", {"muhash", "100", "true"}, R"(["muhash",100,true])"},
        {"dumptxoutset", {"utxo.dat", "latest"}, "error: Error parsing JSON: latest"},
        {"dumptxoutset", {"utxo.dat", R"(["txid","vout"])"}, R"(["utxo.dat",["txid","vout"]])"},
        {"dumptxoutset", {"utxo.dat", "[]", "x"}, "error: Error parsing JSON: x"}, // format(2) came first: strict
        {"stop", {"1000"}, "[1000]"},
        {"help", {"stop"}, R"(["stop"])"},
        {"getblockhash", {}, "[]"},
        {"echojson", {std::string(512, '[') + std::string(512, ']')}, std::string(513, '[') + std::string(513, ']')},
        {"echojson", {std::string(513, '[') + std::string(513, ']')}, "error: Error parsing JSON: " + std::string(513, '[') + std::string(513, ']')},
    };
    for (const Case& c : cases) {
        // The first word labels the case; the check avoids indexing an empty list.
        SCOPED_TRACE(c.method + " " + (c.words.empty() ? "" : c.words[0]));
        EXPECT_EQ(Convert(false, c.method, c.words), c.result);
    }
}

TEST(RpcClientConvert, Named)
{
    const std::string hash(64, 'b');
    struct Case {
        std::string method;
        std::vector<std::string> words;
        std::string result;
    };
    // A word is split at its first equals sign, so a=b=c gives a the value "b=c". Words without
    // one are collected under args at the end, and positions count those alone: in abc,
    // verbose=true, 2 the last word has position 1 and becomes a number, but after verbosity=1 the
    // word 2 has position 0 and stays a string. A repeated name keeps its first place and takes
    // the last value. The fallback belongs to a single row: rollback accepts a hash, format=latest
    // fails.
    const Case cases[] = {
        {"dumptxoutset", {"utxo.dat", "rollback=853456"}, R"({"rollback":853456,"args":["utxo.dat"]})"},
        {"dumptxoutset", {"utxo.dat", "rollback=" + hash}, R"({"rollback":")" + hash + R"(","args":["utxo.dat"]})"},
        {"dumptxoutset", {"utxo.dat", "rollback="}, R"({"rollback":"","args":["utxo.dat"]})"},
        {"dumptxoutset",
         {"utxo.dat", "type=latest", R"(format=["txid","vout"])", "show_header=false", "separator=:"},
         R"({"type":"latest","format":["txid","vout"],"show_header":false,"separator":":","args":["utxo.dat"]})"},
        {"dumptxoutset", {"format=latest"}, "error: Error parsing JSON: latest"},
        {"getblock", {"verbosity="}, "error: Error parsing JSON: "},
        {"getblock", {"verbosity=1", "2"}, R"({"verbosity":1,"args":["2"]})"},
        {"getblock", {"abc", "2"}, R"({"args":["abc",2]})"},
        {"getblock", {"abc", "verbose=true", "2"}, R"({"verbose":true,"args":["abc",2]})"},
        {"getblock", {"args=[1]", "x"}, R"({"args":"[1]","args":["x"]})"},
        {"getblock", {""}, R"({"args":[""]})"},
        {"m", {"a=1", "b=x", "a=2"}, R"({"a":"2","b":"x"})"},
        {"m", {"=5"}, R"({"":"5"})"},
        {"m", {"a=b=c"}, R"({"a":"b=c"})"},
        {"getblocktemplate", {R"(template_request={"mode":"a=b"})"}, R"({"template_request":{"mode":"a=b"}})"},
        {"getblockhash", {"height=5"}, R"({"height":5})"},
        {"getblockhash", {"nblocks=5"}, R"({"nblocks":"5"})"}, // a name counts only with its own method
        {"getblockhash", {}, "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + (c.words.empty() ? "" : c.words[0]));
        // The flag selects the named conversion; the rest matches the positional test.
        EXPECT_EQ(Convert(true, c.method, c.words), c.result);
    }
}
