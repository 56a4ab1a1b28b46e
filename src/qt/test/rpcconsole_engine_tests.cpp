// The console's command-line reader: both syntaxes, nesting, result queries and their errors,
// quoting, the filtered copy for the history (including random lines mixing sensitive and plain
// calls), hostile lines, and the console's colour pairs.

#include <qt/consoletheme.h>
#include <qt/rpcconsole_engine.h>
#include <qt/test/guitests.h>
#include <qt/test/scriptednode.h>

#include <QElapsedTimer>
#include <QPalette>
#include <QTest>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Placed in an output string before a call, so that a test can tell "never written" from "written
// as empty".
const std::string UNTOUCHED{"untouched"};
// The ellipsis character U+2026 in UTF-8, between brackets: what stands in the filtered copy where
// a sensitive call's arguments were.
const std::string ELLIPSIS{"(\xE2\x80\xA6)"};

/** The node every parser case runs on. */
void ScriptConsoleNode(ScriptedNode& node)
{
    // The answer to getblock holds both an array and a number, so queries can step by key and then
    // by index, as in [tx][0].
    UniValue block{UniValue::VOBJ};
    UniValue txs{UniValue::VARR};
    txs.Append("t0");
    txs.Append("t1");
    block.AppendField("tx", txs);
    block.AppendField("height", 7);
    node.Script("getblock", block);
    node.Script("getblockhash", "00ab");
    node.Script("getblockcount", 5);
    node.Script("emptystr", "");
    UniValue numbers{UniValue::VARR};
    for (const int n : {10, 20, 30}) numbers.Append(n);
    node.Script("arr", numbers);
    UniValue error{UniValue::VOBJ};
    error.AppendField("code", -5);
    error.AppendField("message", "not found");
    // This method throws the object as a UniValue instead of returning it. Outcome does not catch
    // that type, so a test that calls it needs its own handler.
    node.Script("fail", error, ScriptedNode::Answer::ThrowValue);
}

// One console line with everything it should cause. The calls are checked also for lines that end
// in an error, because calls finished before the error have already run.
struct RunCase {
    std::string line;
    // "true", "false", or the text of the std::runtime_error expected.
    std::string outcome;
    std::optional<std::string> result; // the result text; not checked when absent
    // Each entry is the method, its arguments as a JSON array and the wallet URI, separated by
    // blanks. Without a wallet the URI is empty, which leaves the trailing blank.
    std::vector<std::string> calls;
};

// Folds the three ways a line can end into one text: read to the end, left unfinished, or refused
// with a message. Only std::runtime_error is turned into text; a UniValue thrown by a call passes
// through to the caller.
std::string Outcome(interfaces::Node* node, std::string& result, const std::string& line, bool execute,
                    std::string* filtered = nullptr, const std::optional<QString>& wallet = std::nullopt)
{
    try {
        return RPCConsole::RPCParseCommandLine(node, result, line, execute, filtered, wallet) ? "true" : "false";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

} // namespace

// The tests call the same static reader in two modes. With execute true it runs the calls on a
// ScriptedNode, whose record of calls is then compared; with execute false no node is needed and
// the pointer is null, which leaves only the reading and the filtered copy to check. Most tests
// are tables of lines, and the failure messages carry the line so that a broken case can be found.
class RPCConsoleEngineTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void runsBothSyntaxesNestingAndQueries()
    {
        // Arguments that the command takes as numbers arrive unquoted, while a nested call's
        // string result goes in quoted, as "00ab" does in the next constant.
        const std::string hash_call{"getblockhash [0] "};
        const std::string block_call{R"(getblock ["00ab",1] )"};
        // Trace of getblock(getblockhash(0),1)[tx][0]: the inner call yields 00ab, which becomes
        // getblock's first argument; [tx] picks the array from the block, [0] its first element,
        // t0. A missing key or an index past the end gives null. An index must be digits only and
        // fit in 64 bits, so 18446744073709551615 is still null and one more is an error. A query
        // error comes after its call has run, so that call is still listed. When a second call in
        // a row is refused, the result of the first, "5", remains.
        const std::vector<RunCase> cases{
            // The three ways to write one call, and brackets after a blank, which are ignored.
            {"getblockhash 0", "true", "00ab", {hash_call}},
            {"getblockhash,0", "true", "00ab", {hash_call}},
            {"getblockhash(0)", "true", "00ab", {hash_call}},
            {"getblockhash (0)", "true", "00ab", {hash_call}},
            {"getblock (getblockhash (0))", "true", std::nullopt, {R"(getblock ["getblockhash",0] )"}},
            // An opening bracket and the end of the line run the call without arguments.
            {"getblock(", "true", std::nullopt, {"getblock [] "}},
            // Nesting and queries, innermost first.
            {"getblock(getblockhash(0), 1)[tx]", "true", "[\n  \"t0\",\n  \"t1\"\n]", {hash_call, block_call}},
            {"getblock(getblockhash(0),1)[tx][0]", "true", "t0", {hash_call, block_call}},
            {"getblock(getblockhash(0) 1)[height]", "true", "7", {hash_call, block_call}},
            {"getblock(getblockhash(0),1)[missing]", "true", "null", {hash_call, block_call}},
            {"arr()[5]", "true", "null", {"arr [] "}},
            {"arr()[18446744073709551615]", "true", "null", {"arr [] "}},
            {"arr()[1]", "true", "20", {"arr [] "}},
            {"arr()[1][", "false", UNTOUCHED, {"arr [] "}},
            {"arr()[-1]", "Invalid result query", UNTOUCHED, {"arr [] "}},
            {"arr()[+1]", "Invalid result query", UNTOUCHED, {"arr [] "}},
            {"arr()[ 1]", "Invalid result query", UNTOUCHED, {"arr [] "}},
            {"arr()[1a]", "Invalid result query", UNTOUCHED, {"arr [] "}},
            {"arr()[18446744073709551616]", "Invalid result query", UNTOUCHED, {"arr [] "}},
            {"getblockcount()[0]", "Invalid result query", UNTOUCHED, {"getblockcount [] "}},
            {"arr()[]", "true", "[\n  10,\n  20,\n  30\n]", {"arr [] "}},
            // Calls in a row at the outermost level.
            {"getblockcount() getblockhash(0)", "Invalid Syntax", "5", {"getblockcount [] "}},
            {"getblockcount() help", "Invalid Syntax", "5", {"getblockcount [] "}},
            {"getblockcount() help foo", "true", "[\n  \"foo\"\n]", {"getblockcount [] ", R"(help ["foo"] )"}},
            {"getblockcount())", "true", "5", {"getblockcount [] "}},
            // An empty string result is not an argument and replaces the result only at the end.
            {"help(emptystr())", "true", std::nullopt, {"emptystr [] ", "help [] "}},
            {"emptystr() ", "true", UNTOUCHED, {"emptystr [] "}},
            {"emptystr()", "true", UNTOUCHED, {"emptystr [] "}},
            {"emptystr", "true", "", {"emptystr [] "}},
            // Quoting and escapes.
            {"echo \"a\\nb\" 'c\\d' e\\ f ab\"cd\"e \"x\\\"y\\\\z\"", "true", std::nullopt,
             {"echo [\"a\\\\nb\",\"c\\\\d\",\"e f\",\"abcde\",\"x\\\"y\\\\z\"] "}},
            {"echo 'a(b),c' \"d e\"", "true", std::nullopt, {R"(echo ["a(b),c","d e"] )"}},
            {"getblockhash 0\\", "true", UNTOUCHED, {}},
            {"getblockhash \"0", "false", UNTOUCHED, {}},
            {"getblockhash \"0\\", "false", UNTOUCHED, {}},
            {"getblock(getblockhash(0)) '", "false", std::nullopt, {hash_call, R"(getblock ["00ab"] )"}},
            // Misplaced commas and brackets, and calls without a name.
            {"getblockhash(0,)", "Invalid Syntax", UNTOUCHED, {}},
            {"getblockhash(0,,1)", "Invalid Syntax", UNTOUCHED, {}},
            {"getblockhash 0,", "Invalid Syntax", UNTOUCHED, {}},
            {")", "Invalid Syntax", UNTOUCHED, {}},
            {"()", "Invalid Syntax", UNTOUCHED, {}},
            {"", "Invalid Syntax", UNTOUCHED, {}},
        };
        for (const RunCase& c : cases) {
            // A fresh node for each case, so that Calls() holds only what this line caused.
            ScriptedNode node;
            ScriptConsoleNode(node);
            // Lines that never deliver a result must leave this text in place. The emptystr cases
            // rely on it too: with brackets the result stays untouched, without them it becomes
            // empty.
            std::string result{UNTOUCHED};
            const std::string outcome = Outcome(&node, result, c.line, /*execute=*/true);
            const QByteArray what = QByteArray::fromStdString("line: " + c.line);
            QVERIFY2(outcome == c.outcome, (what + " outcome: " + QByteArray::fromStdString(outcome)).constData());
            if (c.result) QVERIFY2(result == *c.result, (what + " result: " + QByteArray::fromStdString(result)).constData());
            QVERIFY2(node.Calls() == c.calls, what.constData());
        }
    }

    void errorsOfTheCallsPropagate()
    {
        ScriptedNode node;
        ScriptConsoleNode(node);
        std::string result;
        try {
            (void)RPCConsole::RPCParseCommandLine(&node, result, "help(fail())", true);
            QFAIL("no error");
        } catch (const UniValue& error) {
            // The error object arrives as it was thrown, with its code intact, even though the
            // failing call was nested inside another.
            QCOMPARE(error["code"].getInt<int>(), -5);
        }
        QCOMPARE(node.Calls().size(), size_t{1}); // help never ran

        // A conversion error keeps its message and is told apart from the reader's own.
        try {
            (void)RPCConsole::RPCParseCommandLine(&node, result, "echojson [1", true);
            QFAIL("no error");
        } catch (const RPCConsole::ArgumentConversionError& e) {
            QCOMPARE(std::string{e.what()}, std::string{"Error parsing JSON: [1"});
        }
        // Still only the earlier call to fail: the unclosed array is rejected while the arguments
        // are converted, before echojson reaches the node.
        QVERIFY(node.Calls().size() == 1);
    }

    void walletNameBecomesThePercentEncodedUri()
    {
        // Letters, digits and "-", "_", ".", "~" stay as they are. Other bytes of the UTF-8 name
        // are escaped one by one: the slash becomes %2F, so it cannot split the path, and ü
        // becomes %C3%BC. An empty name still gives a URI, "/wallet/".
        const std::vector<std::pair<QString, std::string>> cases{
            {QStringLiteral("main"), "/wallet/main"},
            {QString(), "/wallet/"},
            {QStringLiteral("my wallet/\u00FC?&"), "/wallet/my%20wallet%2F%C3%BC%3F%26"},
            {QStringLiteral("a-b_c.d~e"), "/wallet/a-b_c.d~e"},
        };
        for (const auto& [name, uri] : cases) {
            ScriptedNode node;
            std::string result;
            // The nested call makes two calls out of one line, and both have to go to the same
            // wallet.
            QVERIFY(RPCConsole::RPCParseCommandLine(&node, result, "getbalance(echo(1))", true, nullptr, name));
            const std::vector<std::string> calls = node.Calls();
            QCOMPARE(calls.size(), size_t{2});
            for (const std::string& call : calls) QVERIFY2(call.ends_with(" " + uri), call.c_str());
        }
        ScriptedNode node;
        std::string result;
        QVERIFY(RPCConsole::RPCParseCommandLine(&node, result, "getbalance", true));
        // No wallet given is different from a wallet with an empty name: the URI is then empty,
        // not "/wallet/".
        QCOMPARE(node.Calls().at(0), std::string{"getbalance [] "});
    }

    void filteredCopyHidesSensitiveArguments()
    {
        struct FilterCase {
            std::string line;
            std::string outcome;
            std::optional<std::string> filtered; // absent: no copy is written
        };
        // Only the argument list of a sensitive call is replaced, with everything nested in it. In
        // help(walletpassphrase(getblock(pw, 1), 2), 3) the inner getblock disappears, while
        // help's own ", 3" stays. The name is copied as typed, including its case and quotes, and
        // a sensitive name that is merely an argument, as in "help walletpassphrase", hides
        // nothing. In the importpriv case the three bytes are the Kelvin sign, which folds to k;
        // its literal is split because the "e" that follows would otherwise be read as part of the
        // hex escape.
        const std::vector<FilterCase> cases{
            {"walletpassphrase(pw,60)", "true", "walletpassphrase" + ELLIPSIS},
            {"walletpassphrase pw 60", "true", "walletpassphrase" + ELLIPSIS},
            {"WalletPassphrase pw 60", "true", "WalletPassphrase" + ELLIPSIS},
            {"walletpassphrase \"pass phrase\" 60 ", "true", "walletpassphrase" + ELLIPSIS},
            {"help walletpassphrase", "true", "help walletpassphrase"},
            {"help(walletpassphrase(pw))", "true", "help(walletpassphrase" + ELLIPSIS + ")"},
            {"help(walletpassphrase(getblock(pw, 1), 2), 3)", "true", "help(walletpassphrase" + ELLIPSIS + ", 3)"},
            {"help(walletpassphrase(a),encryptwallet(b))", "true",
             "help(walletpassphrase" + ELLIPSIS + ",encryptwallet" + ELLIPSIS + ")"},
            {"getblock(getblockhash(0),1)[tx]", "true", "getblock(getblockhash(0),1)[tx]"},
            {"getblockhash 0\n", "true", "getblockhash 0\n"},
            {"walletpassphrase \"pw 60", "false", std::nullopt},
            {"walletpassphrase(\"pw\\", "false", std::nullopt},
            {"walletpassphrase(pw)[", "false", std::nullopt},
            {"walletpassphrase(pw) help", "Invalid Syntax", std::nullopt},
            // A name written in parts (quoted, escaped) is compared whole.
            {"wallet\"pass\"phrase(pw)", "true", "wallet\"pass\"phrase" + ELLIPSIS},
            {"wallet'pass'phrase pw 60", "true", "wallet'pass'phrase" + ELLIPSIS},
            {"wallet\\passphrase pw", "true", "wallet\\passphrase" + ELLIPSIS},
            // A long word in parts before a nested sensitive call does not spoil the call's name,
            // and a long name in parts is no sensitive one.
            {"help(" + std::string(200, 'a') + "\"b\"c walletpassphrase(pw))", "true",
             "help(" + std::string(200, 'a') + "\"b\"c walletpassphrase" + ELLIPSIS + ")"},
            {std::string(200, 'w') + "\"x\"y pw", "true", std::string(200, 'w') + "\"x\"y pw"},
            // Non-ASCII letters that fold to ASCII ones still name the command.
            {"importpriv\xE2\x84\xAA" "ey key", "true", "importpriv\xE2\x84\xAA" "ey" + ELLIPSIS},
            // Without running, calls without a name read fine.
            {")", "true", ")"},
            {"()", "true", "()"},
        };
        for (const FilterCase& c : cases) {
            std::string result;
            // A line that is unfinished or refused must leave this text as it is, so a half-read
            // line never yields a partial copy for the history.
            std::string filtered{UNTOUCHED};
            const std::string outcome = Outcome(nullptr, result, c.line, /*execute=*/false, &filtered);
            const QByteArray what = QByteArray::fromStdString("line: " + c.line);
            QVERIFY2(outcome == c.outcome, (what + " outcome: " + QByteArray::fromStdString(outcome)).constData());
            // An absent expectation stands for the preset text, which makes "nothing was written"
            // an actual check.
            QVERIFY2(filtered == c.filtered.value_or(UNTOUCHED), (what + " copy: " + QByteArray::fromStdString(filtered)).constData());
        }
        // Nothing runs without execution: a nameless line's result is the null value's text.
        std::string result;
        QVERIFY(RPCConsole::RPCParseCommandLine(nullptr, result, "()", false));
        QCOMPARE(result, std::string{"null"});

        // Every listed command, in both syntaxes; sixteen of them.
        QCOMPARE(HISTORY_FILTER.size(), 16);
        for (const QString& name : HISTORY_FILTER) {
            // Upper case shows that the lookup ignores case, and the comparison below shows that
            // the copy keeps the name as it was typed.
            const std::string method = name.toUpper().toStdString();
            for (const std::string& line : {method + " s3cret", method + "(s3cret)"}) {
                std::string filtered;
                QVERIFY(RPCConsole::RPCParseCommandLine(nullptr, result, line, false, &filtered));
                QCOMPARE(filtered, method + ELLIPSIS);
            }
        }
        // The count and the loop would also pass if one of these names were swapped for another,
        // so they are checked by name.
        for (const char* added : {"importdescriptors", "descriptorprocesspsbt", "getdescriptorinfo", "deriveaddresses"}) {
            QVERIFY(HISTORY_FILTER.contains(QString::fromLatin1(added)));
        }
    }

    void randomLinesNeverLeakSensitiveArguments()
    {
        // Secrets are written with bytes that no other part of a line uses, so any of those
        // bytes in a filtered copy is a leak.
        const std::string secret_bytes{"QXZ0123456789 ,()"};
        const std::vector<std::string> sensitive{"walletpassphrase", "ImportPrivKey", "sweepprivkeys", "importdescriptors"};
        const std::vector<std::string> plain{"help", "getblock", "echo", "getinfo"};
        // The fixed seed gives the same lines in every run, so a failure can be repeated.
        std::mt19937 rng{20261217};
        auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
        auto secret = [&] {
            std::string text;
            const size_t length = 1 + pick(8);
            for (size_t i = 0; i < length; ++i) text += secret_bytes[pick(3 + 10)]; // letters and digits only
            return text;
        };
        auto quoted_secret = [&] {
            std::string text;
            // The bound is drawn anew on each turn but is at least 1 and at most 8, so the text
            // has one to eight characters. Inside the quotes, blanks, commas and brackets must be
            // taken as plain text.
            for (size_t i = 0; i < 1 + pick(8); ++i) text += secret_bytes[pick(secret_bytes.size())];
            return "\"" + text + "\"";
        };
        // A call: nested form, or, at the top, plain words.
        std::function<std::string(int, bool)> call = [&](int depth, bool in_sensitive) -> std::string {
            // Inside a sensitive call, nested names are drawn from the plain list. Their arguments
            // are still secrets, so the hiding has to come from the outer call and cover the
            // nested ones whole.
            const bool is_sensitive = !in_sensitive && pick(3) == 0;
            std::string text = is_sensitive ? sensitive[pick(sensitive.size())] : plain[pick(plain.size())];
            text += "(";
            const size_t args = pick(4);
            for (size_t i = 0; i < args; ++i) {
                if (i) text += pick(2) ? "," : " ";
                // The depth limit ends the recursion: calls sit at depths 0 to 3, so at most four
                // are nested in each other.
                if (depth < 3 && pick(3) == 0) {
                    // Once set, the flag is handed down to every deeper call, because the whole
                    // argument list of the sensitive call must vanish.
                    text += call(depth + 1, in_sensitive || is_sensitive);
                } else if (in_sensitive || is_sensitive) {
                    text += pick(2) ? secret() : quoted_secret();
                } else {
                    text += "word";
                }
            }
            return text + ")";
        };
        for (int round = 0; round < 3000; ++round) {
            std::string line;
            // About a third of the lines use the form without brackets, where one to three
            // arguments follow the name up to the end of the line.
            if (pick(3) == 0) {
                line = sensitive[pick(sensitive.size())];
                for (size_t i = 0; i < 1 + pick(3); ++i) line += " " + (pick(2) ? secret() : quoted_secret());
            } else {
                line = call(0, false);
            }
            std::string result;
            std::string filtered;
            // The generated lines are all complete, so each must read to the end; an unfinished
            // line would write no copy and the leak check below would prove nothing.
            QVERIFY2(RPCConsole::RPCParseCommandLine(nullptr, result, line, false, &filtered), line.c_str());
            for (const char c : filtered) {
                // Only the digits and Q, X and Z are looked for. The blank, comma and brackets of
                // the secrets also occur in the ordinary syntax and would be found in copies that
                // hide everything.
                const bool leaked = (c >= '0' && c <= '9') || c == 'Q' || c == 'X' || c == 'Z';
                QVERIFY2(!leaked, (line + " -> " + filtered).c_str());
            }
        }
    }

    void hostileLinesEndInTimeWithoutCrashing()
    {
        const std::string long_word(16 * 1024 * 1024, 'a');
        std::string deep;
        // A million brackets that are never closed. A reader that called itself once per bracket
        // would need as many stack frames.
        for (int i = 0; i < 1'000'000; ++i) deep += "a(";
        std::string deep_sensitive = "help(walletpassphrase(" + deep;
        std::string many_calls = "help(";
        // Many sensitive calls side by side, not nested: each needs its own replacement, so work
        // that grew with the square of their number would show in the time limit.
        for (int i = 0; i < 200'000; ++i) many_calls += "walletpassphrase(x),";
        many_calls += "x)";
        // The s suffix keeps the zero bytes inside the literals; as plain C strings they would end
        // at the first one. The other odd bytes are not valid UTF-8, which the name comparison
        // must survive.
        const std::vector<std::string> lines{
            long_word,
            "walletpassphrase " + long_word,
            deep,
            deep_sensitive,
            many_calls,
            "wallet\0passphrase\xff\xfe(\x80)"s,
            "walletpassphrase\0(\xff)"s,
            "\xC3\x28 \xED\xA0\x80 \0"s,
            std::string(1'000'000, '"'),
            std::string(1'000'000, ')'),
            std::string(1'000'000, '['),
        };
        for (const std::string& line : lines) {
            QElapsedTimer clock;
            clock.start();
            std::string result;
            std::string filtered;
            const std::string outcome = Outcome(nullptr, result, line, false, &filtered);
            // Any of the three ordinary endings will do. Another error text fails here, and an
            // exception that is not a std::runtime_error escapes Outcome and fails the test.
            QVERIFY(outcome == "true" || outcome == "false" || outcome == "Invalid Syntax");
            // The limit of five seconds is for each line. Only the first 40 bytes go into the
            // message, since a line can be over 16 MiB long.
            QVERIFY2(clock.elapsed() < 5000, line.substr(0, 40).c_str());
        }
        // Two hundred thousand sensitive calls, each hidden, in one pass.
        std::string result;
        std::string filtered;
        QVERIFY(RPCConsole::RPCParseCommandLine(nullptr, result, many_calls, false, &filtered));
        // The separate last argument "x" of help has no opening bracket before it, so "(x)" could
        // only come from a call that was not hidden.
        QCOMPARE(filtered.find("(x)"), std::string::npos);
    }

    void colourPairFollowsTheBackground()
    {
        // Base and Window are given opposite brightness in both palettes, so a lookup that read
        // the wrong role would return the other colour pair.
        QPalette dark;
        dark.setColor(QPalette::Base, QColor("#1E1E1E"));
        dark.setColor(QPalette::Window, QColor("#FFFFFF"));
        QPalette light;
        light.setColor(QPalette::Base, QColor("#FAFAFA"));
        light.setColor(QPalette::Window, QColor("#000000"));

        const ConsoleThemeColors& on_dark = ConsoleThemeColorsFor(dark, QPalette::Base);
        // QColor::name writes its hex digits in lower case, hence the toUpper before comparing.
        QCOMPARE(on_dark.error.name(QColor::HexRgb).toUpper(), QStringLiteral("#FF8080"));
        QCOMPARE(on_dark.request.name(QColor::HexRgb).toUpper(), QStringLiteral("#45DEB5"));
        const ConsoleThemeColors& on_light = ConsoleThemeColorsFor(light, QPalette::Base);
        QCOMPARE(on_light.error.name(QColor::HexRgb).toUpper(), QStringLiteral("#FF0000"));
        QCOMPARE(on_light.request.name(QColor::HexRgb).toUpper(), QStringLiteral("#007D32"));
        // The role decides, not the rest of the palette.
        QCOMPARE(&ConsoleThemeColorsFor(dark, QPalette::Window), &CONSOLE_COLORS_LIGHT);
        // Comparing addresses shows that the function returns a reference to the shared constant
        // itself, not to a copy with equal colours.
        QCOMPARE(&ConsoleThemeColorsFor(light, QPalette::Window), &CONSOLE_COLORS_DARK);
    }
};

GUI_TEST_CLASS(RPCConsoleEngineTests)
#include "rpcconsole_engine_tests.moc"
