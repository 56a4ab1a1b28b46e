/*
 * Pins down the observable behaviour of the RPC description layer: which argument and result
 * descriptions can be built, the exact help text they render, how HandleRequest checks and
 * dispatches a call, and what the shared parsers return or throw. Many tests are tables run in a
 * loop, where SCOPED_TRACE names the failing row. Describe and Call build a command named cmd and
 * a request for it. ErrorOf and ParseOutcome turn exceptions and values into one string, so
 * success and failure share a column. The -rpcdoccheck option is global state, which DocCheck
 * switches on for a scope.
 */
#include <common/args.h>
#include <kernel/chain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/key.h>
#include <script/key_io.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <test/util/ecc.h>
#include <test/util/rpc_call.h>
#include <util/check.h>
#include <util/hex.h>
#include <util/serialize.h>
#include <util/streams.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;
// Shorthands for the two presence values. A fallback holds one of these, an RPCArg::Default that
// handlers can read, or an RPCArg::DefaultText that is only shown in the help.
constexpr auto REQUIRED = RPCArg::Presence::REQUIRED;
constexpr auto OMITTABLE = RPCArg::Presence::OMITTABLE;

using test::Json;

/** The "Internal bug detected" text of a failed check starts with the checked expression. */
void ExpectCheckFailure(const std::function<void()>& build, const std::string& expression)
{
    // ADD_FAILURE records a problem without throwing or returning, so a table that calls this goes
    // on with its next row. The handler for NonFatalCheckError comes before the general one, which
    // would otherwise be able to take the expected exception and report it as unexpected.
    try {
        build();
        ADD_FAILURE() << "no failure for " << expression;
    } catch (const NonFatalCheckError& e) {
        // rfind with position 0 can match only at the start, so this is a prefix test. The closing
        // newline makes the whole expression count: a check whose text merely begins with the
        // expected one does not match.
        EXPECT_EQ(std::string{e.what()}.rfind("Internal bug detected: " + expression + "\n", 0), 0U) << e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
    }
}

// Builds the command cmd with empty description and examples. The default result kind prints no
// result section, so help texts compared in the tests stay short. Without a handler the
// description can still be rendered and queried, but executing it ends in std::bad_function_call.
RPCHelpMan Describe(std::vector<RPCArg> args, RPCResultList results = RPCResult{RType::ANY_VALUE, "", ""},
                    RPCHelpMan::RPCMethodImpl fun = nullptr)
{
    return RPCHelpMan{"cmd", "", std::move(args), std::move(results), RPCHelpExamples{""}, std::move(fun)};
}

// The name may carry aliases separated by '|', as in "a|b". A plain call makes the argument
// required; passing a Default, a DefaultText or OMITTABLE as the fallback makes it omittable.
RPCArg Str(std::string name, RPCArg::Fallback fallback = REQUIRED) { return {std::move(name), Type::STR, std::move(fallback), ""}; }
RPCArg Num(std::string name, RPCArg::Fallback fallback = REQUIRED) { return {std::move(name), Type::NUM, std::move(fallback), ""}; }

// An object whose fields can also be passed as named arguments of the command itself. That is why
// the field names take part in the check for duplicate names and appear in CollectArgNames.
RPCArg Options(std::string name, std::vector<RPCArg> fields)
{
    return {std::move(name), Type::OBJ_NAMED_PARAMS, OMITTABLE, "", std::move(fields)};
}

// A field marked this way may share its name with a positional argument of the same command;
// without the mark the description is refused, as the rows of ConstructionChecks show.
RPCArg AlsoPositional(std::string name)
{
    return {std::move(name), Type::NUM, OMITTABLE, "", RPCArgDisplayOptions{.also_positional = true}};
}

// params is JSON text for the parameters, normally an array. Going through the parser lets a test
// write null, nested values or a wrong kind just as a client would send them.
JSONRPCRequest Call(const std::string& params, JSONRPCRequest::Mode mode = JSONRPCRequest::EXECUTE)
{
    JSONRPCRequest request;
    request.method = "cmd";
    request.params = Json(params);
    request.mode = mode;
    return request;
}

// HandleRequest delivers help by throwing a runtime_error that carries the text, so the text is
// taken from the exception. If the call returns normally, the marker below comes back and shows up
// as a mismatch in the comparison.
std::string HelpThrown(const RPCHelpMan& help, const JSONRPCRequest& request)
{
    try {
        help.HandleRequest(request);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no help thrown>";
}

/** Sets -rpcdoccheck for one scope. */
class DocCheck
{
public:
    DocCheck() { g_args.ForceSetValue("-rpcdoccheck", "1"); }
    // The destructor writes "0" and does not restore an earlier value, so two of these scopes must
    // not be nested: the end of the inner one would switch the option off for the rest of the
    // outer one.
    ~DocCheck() { g_args.ForceSetValue("-rpcdoccheck", "0"); }
};

} // namespace

// A description is checked while it is constructed, so each build lambda does nothing but
// construct. Failures are recognised by the source text of the failed condition, which means that
// rewording a condition in the checked code requires the same change here.
TEST(RpcDescription, ConstructionChecks)
{
    struct Case {
        const char* what;
        std::function<void()> build;
        const char* expression; // empty: builds
    };
    // The names are registered from left to right together with the way they were used so far, so
    // the failing condition depends on which use came first. With a named-only field f before the
    // argument f, the later argument trips !(param_type & NAMED_ONLY). In the reverse order the
    // field trips the condition about POSITIONAL, unless it is marked also_positional. Two
    // also_positional fields still collide, because both claim the same named slot.
    const Case cases[] = {
        {"alias reused by a later argument", [] { Describe({Str("a|b"), Str("b")}); }, "!(param_type & POSITIONAL)"},
        {"same name twice", [] { Describe({Str("a"), Num("a")}); }, "!(param_type & POSITIONAL)"},
        {"also_positional field before argument", [] { Describe({Options("o", {AlsoPositional("f")}), Num("f")}); }, ""},
        {"also_positional field after argument", [] { Describe({Num("f"), Options("o", {AlsoPositional("f")})}); }, ""},
        {"named-only field before argument", [] { Describe({Options("o", {Num("f", OMITTABLE)}), Num("f")}); }, "!(param_type & NAMED_ONLY)"},
        {"named-only field after argument", [] { Describe({Num("f"), Options("o", {Num("f", OMITTABLE)})}); },
         "!(param_type & POSITIONAL) || inner.m_opts.also_positional"},
        {"two fields of one options object", [] { Describe({Options("o", {Num("f", OMITTABLE), Str("f", OMITTABLE)})}); }, "!(param_type & NAMED_ONLY)"},
        {"fields of two options objects", [] { Describe({Options("o", {Num("f", OMITTABLE)}), Options("p", {Num("f", OMITTABLE)})}); },
         "!(param_type & NAMED_ONLY)"},
        {"two also_positional fields", [] { Describe({Options("o", {AlsoPositional("f")}), Options("p", {AlsoPositional("f")})}); },
         "!(param_type & NAMED)"},
        {"hex with string default", [] { Describe({{"h", Type::STR_HEX, RPCArg::Default{"00"}, ""}}); }, ""},
        {"amount with string default", [] { Describe({{"a", Type::AMOUNT, RPCArg::Default{"0.1"}, ""}}); }, ""},
        {"range with number default", [] { Describe({{"r", Type::RANGE, RPCArg::Default{1000}, ""}}); }, ""},
        {"number with string default", [] { Describe({{"n", Type::NUM, RPCArg::Default{"1"}, ""}}); },
         "type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX || type == RPCArg::Type::AMOUNT"},
        {"string with number default", [] { Describe({{"s", Type::STR, RPCArg::Default{1}, ""}}); },
         "type == RPCArg::Type::NUM || type == RPCArg::Type::AMOUNT || type == RPCArg::Type::RANGE"},
        {"string with bool default", [] { Describe({{"s", Type::STR, RPCArg::Default{true}, ""}}); }, "type == RPCArg::Type::BOOL"},
        {"null default for any kind", [] { Describe({{"b", Type::BOOL, RPCArg::Default{UniValue{}}, ""}, {"o", Type::OBJ_USER_KEYS, RPCArg::Default{UniValue{}}, "", std::vector<RPCArg>{}}}); }, ""},
        {"options object with object default", [] { Describe({{"o", Type::OBJ_NAMED_PARAMS, RPCArg::Default{UniValue{UniValue::VOBJ}}, "", std::vector<RPCArg>{}}}); },
         "type == RPCArg::Type::OBJ"},
        {"array with array default", [] { Describe({{"a", Type::ARR, RPCArg::Default{UniValue{UniValue::VARR}}, "", {Str("e")}}}); }, ""},
        {"scalar constructor with object kind", [] { RPCArg{"o", Type::OBJ, REQUIRED, ""}; },
         "type != Type::ARR && type != Type::OBJ && type != Type::OBJ_NAMED_PARAMS && type != Type::OBJ_USER_KEYS"},
        {"inner constructor with scalar kind", [] { RPCArg{"s", Type::STR, REQUIRED, "", std::vector<RPCArg>{}}; },
         "type == Type::ARR || type == Type::OBJ || type == Type::OBJ_NAMED_PARAMS || type == Type::OBJ_USER_KEYS"},
        {"one kind per name", [] { RPCArg{"type|format", {Type::STR, Type::ARR}, REQUIRED, ""}; }, ""},
        {"too few kinds", [] { RPCArg{"type|format", std::vector<Type>{Type::STR}, REQUIRED, ""}; },
         "m_type_per_name.size() == size_t(std::count(m_names.begin(), m_names.end(), '|')) + 1"},
        {"array result without element", [] { RPCResult{RType::ARR, "", ""}; }, "inner_needed != m_inner.empty()"},
        {"dynamic-key object without member", [] { RPCResult{RType::OBJ_DYNAMIC_KEYS, "", ""}; }, "inner_needed != m_inner.empty()"},
        {"string result with inner node", [] { RPCResult{RType::STR, "", "", {{RType::NUM, "", ""}}}; }, "inner_needed != m_inner.empty()"},
        {"object result either way", [] { RPCResult{RType::OBJ, "", ""}; RPCResult{RType::OBJ, "", "", {{RType::NUM, "n", ""}}}; }, ""},
        {"conditional result without condition", [] { RPCResult{"", RType::STR, "", "", {}}; }, "!m_cond.empty()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // expression is a C string, so it is wrapped in std::string to test its content; comparing
        // the pointer itself would say nothing about an empty text.
        if (std::string{c.expression}.empty()) {
            EXPECT_NO_THROW(c.build());
        } else {
            ExpectCheckFailure(c.build, c.expression);
        }
    }
    // An empty list of kinds ends in a standard out_of_range and not in a failed check, so
    // ExpectCheckFailure cannot cover it and it stands outside the table.
    EXPECT_THROW((RPCArg{"x", std::vector<Type>{}, REQUIRED, ""}), std::out_of_range);
}

TEST(RpcDescription, ArgumentQueries)
{
    // With aliases, m_type is the kind of the first name and PrimaryName is the part before the
    // first '|'. GetName refuses such an argument, because there is no single name to return; code
    // that may meet aliases has to use PrimaryName.
    const RPCArg aliased{"type|format", {Type::STR, Type::ARR}, REQUIRED, ""};
    EXPECT_EQ(aliased.m_type, Type::STR);
    EXPECT_EQ(aliased.PrimaryName(), "type");
    ExpectCheckFailure([&] { aliased.GetName(); }, "std::string::npos == m_names.find('|')");
    const RPCArg single = Str("hash");
    EXPECT_EQ(single.PrimaryName(), "hash");
    EXPECT_EQ(single.GetName(), "hash");

    // Whatever fallback is not REQUIRED makes an argument omittable. That includes DefaultText,
    // which documents a default in words but holds no value that a handler could read.
    EXPECT_FALSE(Str("a", REQUIRED).MayBeOmitted());
    EXPECT_TRUE(Str("a", OMITTABLE).MayBeOmitted());
    EXPECT_TRUE(Str("a", RPCArg::DefaultText{"x"}).MayBeOmitted());
    EXPECT_TRUE(Str("a", RPCArg::Default{"x"}).MayBeOmitted());

    // AMOUNT and RANGE accept two JSON kinds each, and the text names both. The kind for
    // user-chosen keys reads like an ordinary object here.
    EXPECT_EQ((RPCArg{"a", Type::AMOUNT, REQUIRED, ""}.TypeText()), "numeric or string");
    EXPECT_EQ((RPCArg{"r", Type::RANGE, REQUIRED, ""}.TypeText()), "numeric or array");
    EXPECT_EQ((RPCArg{"u", Type::OBJ_USER_KEYS, REQUIRED, "", std::vector<RPCArg>{}}.TypeText()), "json object");

    // An empty text drops the whole section with its heading, so commands without examples end
    // right after their results.
    EXPECT_EQ(RPCHelpExamples{""}.FormatSection(), "");
    EXPECT_EQ(RPCHelpExamples{"> x\n"}.FormatSection(), "\nExamples:\n> x\n");

    const RPCHelpMan help = Describe({Str("a"), Options("o", {Num("x|y", OMITTABLE), Num("z", OMITTABLE)})});
    // The flag is true for names that exist only as named arguments. The fields of an options
    // object come before the object that holds them, and aliases stay joined as "x|y", so a caller
    // that needs single names has to split them.
    const std::vector<std::pair<std::string, bool>> expected{{"a", false}, {"x|y", true}, {"z", true}, {"o", false}};
    EXPECT_EQ(help.CollectArgNames(), expected);
}

// These comparisons cover the complete text, blanks and newlines included, so a change to any
// layout rule shows up here first.
TEST(RpcHelpText, WorkedExamples)
{
    // The description is trimmed at both ends before it is placed, so its own leading newline adds
    // no further blank line. In the argument section the widest left part is "1. height" with 9
    // characters; four more give column 13, where the text starts. The result section is measured
    // separately: the 5 characters of the quoted hex sample plus 4 make 9.
    const RPCHelpMan getblockhash{"getblockhash", "\nReturns hash of block in best-block-chain at height provided.\n",
                                  {{"height", Type::NUM, REQUIRED, "The height index"}},
                                  RPCResult{RType::STR_HEX, "", "The block hash"}, RPCHelpExamples{""}};
    EXPECT_EQ(getblockhash.FormatHelpText(),
              "getblockhash height\n"
              "\n"
              "Returns hash of block in best-block-chain at height provided.\n"
              "\n"
              "Arguments:\n"
              "1. height    (numeric, required) The height index\n"
              "\n"
              "Result:\n"
              "\"hex\"    (string) The block hash\n");

    // One column is shared by the whole result tree, however deep. The widest row is the one for
    // "hash", with 17 characters including indent and comma, so the explanations start after 21.
    // An array or an object with dynamic keys shows one sample element followed by "...", and the
    // last member of an object loses its comma.
    const RPCResultList block{RPCResult{RType::OBJ, "", "",
                                        {
                                            {RType::STR, "hash", "the block hash"},
                                            {RType::NUM, "height", /*optional=*/true, "the height"},
                                            {RType::ARR, "tx", "the transaction ids", {{RType::STR_HEX, "", "a transaction id"}}},
                                            {RType::OBJ_DYNAMIC_KEYS, "fees", "fee per kind", {{RType::AMOUNT, "kind", "the fee"}}},
                                        }}};
    EXPECT_EQ(block.FormatHelpText(),
              "\nResult:\n"
              "{                    (json object)\n"
              "  \"hash\" : \"str\",    (string) the block hash\n"
              "  \"height\" : n,      (numeric, optional) the height\n"
              "  \"tx\" : [           (json array) the transaction ids\n"
              "    \"hex\",           (string) a transaction id\n"
              "    ...\n"
              "  ],\n"
              "  \"fees\" : {         (json object) fee per kind\n"
              "    \"kind\" : n,      (numeric) the fee\n"
              "    ...\n"
              "  }\n"
              "}\n");

    // Covers nested arguments together with an options object. In the signature, required
    // arguments stand bare and neighbouring optional ones share one pair of parentheses. The
    // options object is a numbered row without inner rows, since its fields move to the section
    // for named arguments. That section has its own column: "conf_target" has 11 characters, so
    // its texts start after 15, while the numbered arguments need 27.
    const RPCHelpMan demo{"demo", "",
                          {
                              {"inputs", Type::ARR, REQUIRED, "The inputs",
                               {{"", Type::OBJ, REQUIRED, "",
                                 {{"txid", Type::STR_HEX, REQUIRED, "The transaction id"}, {"vout", Type::NUM, REQUIRED, "The output number"}}}}},
                              {"replaceable", Type::BOOL, RPCArg::Default{false}, "Allow replacement"},
                              {"options", Type::OBJ_NAMED_PARAMS, OMITTABLE, "",
                               {
                                   {"conf_target", Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"}, "Confirmation target in blocks"},
                                   {"mode", Type::STR, RPCArg::Default{"unset"}, "The fee estimate mode"},
                               }},
                          },
                          RPCResult{RType::ANY_VALUE, "", ""}, RPCHelpExamples{""}};
    // The empty description still keeps its place, which accounts for the run of blank lines after
    // the signature. No result section follows, because ANY_VALUE prints none.
    EXPECT_EQ(demo.FormatHelpText(),
              "demo [{\"txid\":\"hex\",\"vout\":n},...] ( replaceable {\"conf_target\":n,\"mode\":\"str\",...} )\n"
              "\n"
              "\n"
              "\n"
              "Arguments:\n"
              "1. inputs                  (json array, required) The inputs\n"
              "     [\n"
              "       {                   (json object, required)\n"
              "         \"txid\": \"hex\",    (string, required) The transaction id\n"
              "         \"vout\": n,        (numeric, required) The output number\n"
              "       },\n"
              "       ...\n"
              "     ]\n"
              "2. replaceable             (boolean, optional, default=false) Allow replacement\n"
              "3. options                 (json object, optional) Options object that can be used to pass named arguments, listed below.\n"
              "\n"
              "Named Arguments:\n"
              "conf_target    (numeric, optional, default=wallet -txconfirmtarget) Confirmation target in blocks\n"
              "mode           (string, optional, default=\"unset\") The fee estimate mode\n");
    // The short format lists only the top-level arguments as name:kind. The fields of options and
    // the members of inputs are left out.
    EXPECT_EQ(demo.FormatArgsCli(), "inputs:json array,replaceable:boolean,options:json object");
}

TEST(RpcHelpText, Signatures)
{
    const RPCResult any{RType::ANY_VALUE, "", ""};
    struct Case {
        std::vector<RPCArg> args;
        const char* first_line;
    };
    // Optional neighbours are grouped, and a required argument closes the group: an omittable a
    // before a required b gives ( a ) "b". Only the first alias is printed. The first hidden
    // argument ends the signature, so a required argument after it is not shown either. A
    // oneline_description replaces the generated text of its argument, also inside an array.
    const Case cases[] = {
        {{}, "cmd"},
        {{Num("a", OMITTABLE), Num("b", OMITTABLE)}, "cmd ( a b )"},
        {{Num("a", OMITTABLE), Str("b")}, "cmd ( a ) \"b\""},
        {{Str("blockhash"), Num("verbosity|verbose", RPCArg::Default{1})}, "cmd \"blockhash\" ( verbosity )"},
        {{{"h", Type::NUM, REQUIRED, "", RPCArgDisplayOptions{.hidden_in_help = true}}, Str("s")}, "cmd"},
        {{Str("s"), {"w", Type::NUM, OMITTABLE, "", RPCArgDisplayOptions{.hidden_in_help = true}}}, "cmd \"s\""},
        {{{"x", Type::NUM, REQUIRED, "", RPCArgDisplayOptions{.oneline_description = "\"x\""}}}, "cmd \"x\""},
        {{{"l", Type::ARR, REQUIRED, "", {{"e", Type::STR, REQUIRED, "", RPCArgDisplayOptions{.oneline_description = "e1"}}}}}, "cmd [e1,...]"},
        {{{"u", Type::OBJ_USER_KEYS, REQUIRED, "", std::vector<RPCArg>{}}, {"o", Type::OBJ, REQUIRED, "", std::vector<RPCArg>{}}, {"a", Type::ARR, REQUIRED, "", std::vector<RPCArg>{}}}, "cmd {,...} {} [...]"},
        {{{"o", Type::OBJ, REQUIRED, "", {{"r", Type::RANGE, REQUIRED, ""}, {"m", Type::AMOUNT, REQUIRED, ""}, {"b", Type::BOOL, REQUIRED, ""}}}},
         "cmd {\"r\":n or [n,n],\"m\":amount,\"b\":bool}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_line);
        const std::string text = RPCHelpMan{"cmd", "", c.args, any, RPCHelpExamples{""}}.FormatHelpText();
        // Only the text up to the first newline is compared; the sections below the signature have
        // tests of their own.
        EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
    }

    // A first hidden argument hides every row; args_cli still lists all.
    const RPCHelpMan hidden{"cmd", " \n\t", {{"secret", Type::NUM, OMITTABLE, "", RPCArgDisplayOptions{.hidden_in_help = true}}, Str("path", REQUIRED)},
                            any, RPCHelpExamples{""}};
    EXPECT_EQ(hidden.FormatHelpText(), "cmd\n\n\n");
    // The argument p is a string, yet the short format reports it as file, because its description
    // contains that word; the capitals do not matter. The hidden argument is listed as well.
    const RPCHelpMan cli{"cmd", "", {{"secret", Type::NUM, OMITTABLE, "", RPCArgDisplayOptions{.hidden_in_help = true}}, {"p", Type::STR, REQUIRED, "The FILE name"}},
                         any, RPCHelpExamples{""}};
    EXPECT_EQ(cli.FormatArgsCli(), "secret:numeric,p:file");
    EXPECT_EQ(Describe({}).FormatArgsCli(), "");

    // A quoted summary of a non-string is refused only under -rpcdoccheck.
    const RPCHelpMan quoted = Describe({{"n", Type::NUM, REQUIRED, "", RPCArgDisplayOptions{.oneline_description = "\"n\""}}});
    EXPECT_NO_THROW(quoted.FormatHelpText());
    // From here to the end of the test the option is on. The object must stay alive through the
    // call below, and its destructor resets the option even if an exception leaves the test.
    DocCheck on;
    try {
        quoted.FormatHelpText();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // The message quotes the name of the argument and its summary, so only this prefix is
        // compared; what follows it is not fixed by the test.
        EXPECT_EQ(std::string{e.what()}.rfind("Internal bug detected: non-string RPC arg \"n\" quotes oneline_description:\n\"n\"\n", 0), 0U) << e.what();
    }
}

TEST(RpcHelpText, ArgumentRows)
{
    // The same presence reads differently by place: an omittable array element shows just its
    // kind, while an omittable object member is marked optional. type_text_override takes two
    // texts, first the sample that stands in for the value and then the kind in parentheses.
    const RPCHelpMan help = Describe({
        {"list", Type::ARR, REQUIRED, "", {{"item", Type::NUM, OMITTABLE, "in an array"}}},
        {"obj", Type::OBJ, OMITTABLE, "",
         {
             {"opt", Type::NUM, OMITTABLE, "in an object"},
             {"amt", Type::AMOUNT, REQUIRED, "", RPCArgDisplayOptions{.type_text_override = {"amount|\"str\"", "numeric/string"}}},
             {"sub", Type::ARR, REQUIRED, "nested", {{"s", Type::STR, REQUIRED, ""}}},
         }},
        {"keys", Type::OBJ_USER_KEYS, REQUIRED, "", {{"k", Type::STR, REQUIRED, "a key"}}},
    });
    const std::string text = help.FormatHelpText();
    // The signature is cut off, so the rows are compared without depending on its form.
    const std::string rows = text.substr(text.find("\nArguments:\n"));
    // The row for "amt" is the widest: an indent of 7, then 19 characters for key, colon, blank
    // and overridden sample, and a comma make 27, so the texts start after 31. Arrays and objects
    // with user-chosen keys end in "...", ordinary objects do not. Unlike in results, the last
    // member keeps its comma.
    EXPECT_EQ(rows,
              "\nArguments:\n"
              "1. list                        (json array, required)\n"
              "     [\n"
              "       item,                   (numeric) in an array\n"
              "       ...\n"
              "     ]\n"
              "2. obj                         (json object, optional)\n"
              "     {\n"
              "       \"opt\": n,               (numeric, optional) in an object\n"
              "       \"amt\": amount|\"str\",    (numeric/string, required)\n"
              "       \"sub\": [                (json array, required) nested\n"
              "         \"s\",                  (string, required)\n"
              "         ...\n"
              "       ],\n"
              "     }\n"
              "3. keys                        (json object, required)\n"
              "     {\n"
              "       \"k\": \"str\",             (string, required) a key\n"
              "       ...\n"
              "     }\n");

    // An override needs both texts. One alone passes construction and fails only when the help is
    // rendered, so a description has to be rendered at least once to find this out.
    const RPCHelpMan one_override = Describe({{"a", Type::NUM, REQUIRED, "", RPCArgDisplayOptions{.type_text_override = {"x"}}}});
    EXPECT_THROW(one_override.FormatHelpText(), std::out_of_range);
    // An aliased member cannot be shown with a key.
    const RPCHelpMan aliased_member = Describe({{"o", Type::OBJ, REQUIRED, "", {Num("a|b")}}});
    ExpectCheckFailure([&] { aliased_member.FormatHelpText(); }, "std::string::npos == m_names.find('|')");
}

TEST(RpcHelpText, ResultRows)
{
    // Taking an RPCResultList lets a case pass either a single RPCResult, which converts to a list
    // of one, or several results in braces.
    const auto render = [](const RPCResultList& results) { return results.FormatHelpText(); };
    EXPECT_EQ(render(RPCResult{RType::ANY_VALUE, "", ""}), "");
    // Every result gets a section of its own with its own column, and its condition goes into the
    // heading. The timestamp kind has the sample xxx but is described as numeric.
    EXPECT_EQ(render({RPCResult{"for verbosity = 0", RType::STR_HEX, "", "hex data", {}}, RPCResult{"otherwise", RType::NUM_TIMESTAMP, "", "", {}}}),
              "\nResult (for verbosity = 0):\n\"hex\"    (string) hex data\n"
              "\nResult (otherwise):\nxxx    (numeric)\n");
    // A null member is shown without its key, here "ignored". An object with no declared members
    // is written as {} on one row, with the fixed remark about an empty object.
    EXPECT_EQ(render(RPCResult{RType::OBJ, "", "",
                               {{RType::BOOL, "b", ""}, {RType::JSON_NULL, "ignored", ""}, {RType::OBJ, "x", ""}}}),
              // The widest row "  \"b\" : true|false," has 19 characters, so P = 23.
              "\nResult:\n"
              "{                      (json object)\n"
                  "  \"b\" : true|false,    (boolean)\n"
                  "  null,                (json null)\n"
                  "  \"x\" : {}             (empty JSON object)\n"
                  "}\n");
    // The width is taken before the last comma goes: "  \"a\" : n," sets P = 14.
    EXPECT_EQ(render(RPCResult{RType::OBJ, "", "", {{RType::NUM, "a", "x"}}}),
              "\nResult:\n"
              "{             (json object)\n"
              "  \"a\" : n     (numeric) x\n"
              "}\n");
    // A fixed-length array lists all its elements and gets no "..." row, as nothing repeats. The
    // column again counts the comma that the last row loses: 8 characters with it, so the texts
    // start after 12.
    EXPECT_EQ(render(RPCResult{RType::ARR_FIXED_LENGTH, "", "", {{RType::NUM, "", "first"}, {RType::STR, "", "second"}}}),
              "\nResult:\n"
              "[           (json array)\n"
              "  n,        (numeric) first\n"
              "  \"str\"     (string) second\n"
              "]\n");
    // An explicit ELLIPSIS element takes the place of the automatic "..." row, so there is only
    // one. Its description is printed without a kind. With its comma the row has 6 characters,
    // which puts the text after column 10.
    EXPECT_EQ(render(RPCResult{RType::ARR, "", "", {{RType::NUM, "", "first"}, {RType::ELLIPSIS, "", "more"}}}),
              "\nResult:\n"
              "[         (json array)\n"
                  "  n,      (numeric) first\n"
                  "  ...     more\n"
                  "]\n");
    // ANY_VALUE can be declared as a member and checked against a value, but it has no sample to
    // print. Rendering such an object therefore fails, whereas ANY_VALUE at the top level simply
    // yields no section.
    ExpectCheckFailure([&] { render(RPCResult{RType::OBJ, "", "", {{RType::ANY_VALUE, "v", ""}}}); }, "Unreachable code reached (non-fatal)");
}

// Tests the two-column layout without any command around it.
TEST(RpcHelpText, RowLayout)
{
    HelpSections sections;
    // The longest left part is "12345" with 5 characters, so the right column starts after 9. A
    // line break in the right text continues at that column, and the blanks that the text itself
    // had before "second" are dropped. A newline at the end produces a last row made of padding
    // alone.
    sections.PushRow({"1. a", "(string) first\n  second\n\nfourth\n"});
    // With nothing on the right, the left part is written without trailing padding, as the end of
    // the expected text shows.
    sections.PushRow({"12345", ""});
    EXPECT_EQ(sections.ToString(), "1. a     (string) first\n         second\n         \nfourth\n         \n12345\n");

    HelpSections bad;
    bad.PushRow({"a\nb", "x"});
    // The left part must be a single line, since its length sets the column. PushRow accepts the
    // row, and the check fires only when the text is put together.
    ExpectCheckFailure([&] { bad.ToString(); }, "s.m_left.find('\\n') == std::string::npos");
}

TEST(RpcHandleRequest, ArgumentCountAndHelp)
{
    // Counts how often the handler really runs, so the test can tell a request answered by the
    // framework from one that was executed.
    int runs = 0;
    const auto run = [&](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { ++runs; return UniValue{}; };
    const RPCHelpMan help = Describe({Str("s"), Num("n", OMITTABLE)}, RPCResult{RType::ANY_VALUE, "", ""}, run);
    const std::string text = help.FormatHelpText();
    // A wrong number of arguments is answered with the help text and not with a JSON error. The
    // command takes one or two, so both an empty list and a list of three end here, and the
    // handler does not run.
    for (const char* params : {"[]", R"(["a",1,2])"}) EXPECT_EQ(HelpThrown(help, Call(params)), text) << params;
    EXPECT_NO_THROW(help.HandleRequest(Call(R"(["a"])")));
    EXPECT_NO_THROW(help.HandleRequest(Call(R"(["a",1])")));
    EXPECT_EQ(runs, 2);

    // In HELP mode the help is thrown even though the argument count would be fine; the counter
    // must therefore stay at 2.
    EXPECT_EQ(HelpThrown(help, Call(R"(["a"])", JSONRPCRequest::HELP)), text);
    EXPECT_EQ(runs, 2);

    // The "format" command passes its request on and picks the format by its second parameter.
    JSONRPCRequest format = Call(R"(["cmd","args_cli"])", JSONRPCRequest::HELP);
    format.method = "format";
    // The second parameter "args_cli" selects the short format. An unknown name is answered by a
    // message in the same kind of exception, while a missing one is null and fails as a type error
    // when it is read as text.
    EXPECT_EQ(HelpThrown(help, format), "s:string,n:numeric");
    format.params = Json(R"(["cmd","man"])");
    EXPECT_EQ(HelpThrown(help, format), "unrecogonized help format");
    format.params = Json(R"(["cmd"])");
    EXPECT_THROW(help.HandleRequest(format), UniValue::type_error);

    // The lowest count is the position of the last required argument and the highest is the number
    // of arguments. With no required argument the range is 0 to 2.
    const RPCHelpMan all_optional = Describe({Num("a", OMITTABLE), Num("b", RPCArg::Default{2})}, RPCResult{RType::ANY_VALUE, "", ""}, run);
    EXPECT_TRUE(all_optional.AcceptsArgCount(0));
    EXPECT_TRUE(all_optional.AcceptsArgCount(2));
    EXPECT_FALSE(all_optional.AcceptsArgCount(3));
    // An omittable argument before the last required one must still be given.
    const RPCHelpMan gap = Describe({Num("a", OMITTABLE), Num("b")});
    EXPECT_FALSE(gap.AcceptsArgCount(1));
    EXPECT_TRUE(gap.AcceptsArgCount(2));

    // The argument table needs neither the count nor the types.
    const UniValue table = help.HandleRequest(Call("[5,6,7,8]", JSONRPCRequest::ARG_TABLE));
    EXPECT_EQ(table.Serialize(), R"([["cmd",0,"s",true],["cmd",1,"n",false]])");
    EXPECT_EQ(runs, 2);

    const RPCHelpMan no_handler = Describe({});
    // The argument checks pass for an empty list, so the call gets as far as the empty
    // std::function.
    EXPECT_THROW(no_handler.HandleRequest(Call("[]")), std::bad_function_call);
}

TEST(RpcHandleRequest, ArgumentTypes)
{
    // Returning true lets the accepted rows confirm that the handler's own value came back, and
    // not merely that nothing was thrown.
    const auto ok = [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return true; };
    // One argument for each rule of the type check: a plain string, an optional number, a name
    // whose two aliases have different kinds, the two kinds with two JSON forms, and one argument
    // with the check switched off.
    const RPCHelpMan help = Describe({Str("blockhash"),
                                      Num("n", OMITTABLE),
                                      {"type|format", {Type::STR, Type::ARR}, OMITTABLE, ""},
                                      {"amount", Type::AMOUNT, OMITTABLE, ""},
                                      {"range", Type::RANGE, OMITTABLE, ""},
                                      {"anything", Type::OBJ, OMITTABLE, "", {}, RPCArgDisplayOptions{.no_type_check = true}},
                                      {"hex", Type::STR_HEX, OMITTABLE, ""}},
                                     RPCResult{RType::ANY_VALUE, "", ""}, ok);
    struct Case {
        const char* params;
        const char* error; // empty: accepted
    };
    // A null counts as an omitted argument, so it passes for an optional position and fails for
    // the required first one. Mismatches are collected before anything is thrown: [1,"x"] names
    // both positions in one error. Positions count from 1. For "type|format" a string or an array
    // passes, and the message for another kind names only the first alternative.
    const Case cases[] = {
        {R"(["h"])", ""},
        {R"(["h",null,"t",1,[1,2],5,"ab"])", ""},
        {R"(["h",1,["t"],"1.5",7,"x",null])", ""},
        {R"([5])", "Wrong type passed:\n{\n    \"Position 1 (blockhash)\": \"JSON value of type number is not of expected type string\"\n}"},
        {R"([null])", "Wrong type passed:\n{\n    \"Position 1 (blockhash)\": \"JSON value of type null is not of expected type string\"\n}"},
        {R"([1,"x"])",
         "Wrong type passed:\n{\n    \"Position 1 (blockhash)\": \"JSON value of type number is not of expected type string\",\n"
         "    \"Position 2 (n)\": \"JSON value of type string is not of expected type number\"\n}"},
        {R"(["h",1,5])", "Wrong type passed:\n{\n    \"Position 3 (type|format)\": \"JSON value of type number is not of expected type string\"\n}"},
        {R"(["h",1,"t",1,1,1,5])", "Wrong type passed:\n{\n    \"Position 7 (hex)\": \"JSON value of type number is not of expected type string\"\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        if (std::string{c.error}.empty()) {
            EXPECT_TRUE(help.HandleRequest(Call(c.params)).IsTrue());
            continue;
        }
        try {
            help.HandleRequest(Call(c.params));
            ADD_FAILURE() << "accepted";
        } catch (const UniValue& error) {
            // A type mismatch is thrown as a JSON object with code and message, unlike a wrong
            // count, which produces the help text.
            EXPECT_EQ(error["code"].getInt<int>(), RPC_TYPE_ERROR);
            EXPECT_EQ(error["message"].AsString(), c.error);
        }
    }
}

TEST(RpcHandleRequest, TypedAccessors)
{
    // The list covers the fallbacks that an accessor can meet: a real default, a default given
    // only in words, and none at all. The value of big is 2^64 - 1, kept as number text because it
    // exceeds the signed 64-bit range.
    const std::vector<RPCArg> args{
        Str("s"),
        {"flag", Type::BOOL, RPCArg::Default{true}, ""},
        {"count|n", Type::NUM, RPCArg::Default{7}, ""},
        {"big", Type::NUM, RPCArg::Default{UniValue{UniValue::VNUM, "18446744073709551615"}}, ""},
        {"hint", Type::NUM, RPCArg::DefaultText{"about 3"}, ""},
        {"opt", Type::STR, OMITTABLE, ""},
        {"obj", Type::OBJ, OMITTABLE, "", std::vector<RPCArg>{}},
    };
    // Only s is passed, so the rest shows the fallbacks. Arg needs a given value, a required
    // argument or a real Default. MaybeArg also uses a Default but returns nothing where there is
    // none: an empty optional for numbers and booleans, a null pointer for strings and raw values.
    const auto handler = [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
        EXPECT_EQ(self.Arg<std::string>("s"), "text");
        EXPECT_TRUE(self.Arg<bool>("flag"));
        EXPECT_EQ(self.Arg<int>("count"), 7);
        EXPECT_EQ(self.Arg<uint64_t>("big"), 18446744073709551615ULL);
        EXPECT_EQ(self.Arg<UniValue>("s").AsString(), "text");
        EXPECT_FALSE(self.MaybeArg<double>("hint").has_value());
        EXPECT_EQ(self.MaybeArg<std::string>("opt"), nullptr);
        EXPECT_EQ(self.MaybeArg<UniValue>("obj"), nullptr);
        EXPECT_EQ(self.MaybeArg<bool>("flag"), std::optional<bool>{true});
        EXPECT_EQ(self.MaybeArg<double>("count"), std::optional<double>{7});
        ExpectCheckFailure([&] { self.Arg<int>("n"); }, "it != m_args.end()"); // aliases are not looked up
        // DefaultText is no value, so a handler that reads such an argument has to use MaybeArg
        // and work out the default itself.
        ExpectCheckFailure([&] { self.Arg<int>("hint"); }, "required || std::holds_alternative<RPCArg::Default>(param.m_fallback)");
        ExpectCheckFailure([&] { self.Arg<std::string>("opt"); }, "required || std::holds_alternative<RPCArg::Default>(param.m_fallback)");
        return UniValue{};
    };
    const RPCHelpMan help = Describe(args, RPCResult{RType::ANY_VALUE, "", ""}, handler);
    // The expectations sit inside the handler, so this call is what runs them.
    help.HandleRequest(Call(R"(["text"])"));

    // Here all positions are filled, so given values must win over the fallbacks: flag is false
    // although its default is true. The declared kind only says number, so 1.5 gets past the type
    // check for count and fails when the handler asks for an int.
    const auto given = [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
        EXPECT_FALSE(self.Arg<bool>("flag"));
        EXPECT_EQ(self.MaybeArg<double>("hint"), std::optional<double>{2.5});
        EXPECT_EQ(*self.MaybeArg<std::string>("opt"), "o");
        EXPECT_THROW(self.Arg<int>("count"), std::runtime_error); // "1.5" is not an int
        EXPECT_THROW(self.Arg<bool>("s"), UniValue::type_error);
        return UniValue{};
    };
    Describe(args, RPCResult{RType::ANY_VALUE, "", ""}, given).HandleRequest(Call(R"(["text",false,1.5,0,2.5,"o",{}])"));

    // Accessors outside a running handler, and after a handler threw, find no request.
    const RPCHelpMan thrower = Describe(args, RPCResult{RType::ANY_VALUE, "", ""},
                                        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { throw std::runtime_error("boom"); });
    // The description is kept in a variable because it has to be queried again after its handler
    // has thrown. The failed check below shows that the stored request was cleared on the way out
    // of the exception too; a pointer left behind would refer to a request that is gone.
    EXPECT_THROW(thrower.HandleRequest(Call(R"(["text"])")), std::runtime_error);
    ExpectCheckFailure([&] { thrower.Arg<std::string>("s"); }, "req");

    // Running the same description again from inside its handler is refused.
    const RPCHelpMan* self_ptr = nullptr;
    const RPCHelpMan reentrant = Describe({}, RPCResult{RType::ANY_VALUE, "", ""}, [&](const RPCHelpMan&, const JSONRPCRequest& req) -> UniValue {
        ExpectCheckFailure([&] { self_ptr->HandleRequest(req); }, "m_req == nullptr");
        return UniValue{};
    });
    self_ptr = &reentrant;
    reentrant.HandleRequest(Call("[]"));
}

TEST(RpcHandleRequest, ArgTableRows)
{
    // Each alias gets a row, and the string flag follows the kind of that alias: type is a string,
    // format is an object. Fields that can be passed by name follow the row of their object and
    // carry its position, so "x|y" adds two rows at position 0. An AMOUNT is not flagged as a
    // string although it accepts one.
    const RPCHelpMan help{"send", "",
                          {
                              {"type|format", {Type::STR, Type::OBJ_NAMED_PARAMS}, REQUIRED, "", {Str("field", OMITTABLE), Num("x|y", OMITTABLE)}},
                              Options("options", {{"fee_rate", Type::AMOUNT, OMITTABLE, ""}, {"label", Type::STR, OMITTABLE, ""}}),
                          },
                          RPCResult{RType::ANY_VALUE, "", ""}, RPCHelpExamples{""}};
    EXPECT_EQ(help.ArgTable().Serialize(),
              R"([["send",0,"type",true],["send",0,"format",false],["send",0,"field",true],["send",0,"x",false],["send",0,"y",false],)"
              R"(["send",1,"options",false],["send",1,"fee_rate",false],["send",1,"label",true]])");
}

TEST(RpcHandleRequest, ResultCheckUnderDocCheck)
{
    // The inner lambda copies the text, because it is stored in the description and runs after the
    // call to returning has ended.
    const auto returning = [](const std::string& json) {
        return [json](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return Json(json); };
    };
    const RPCResult numbers{RType::ARR, "", "", {{RType::NUM, "", ""}}};
    // In this object opt may be absent. The member any must be there but may hold any kind, null
    // included. The member free is declared as a number without a check of its kind, so a string
    // passes, but leaving it out is still an error.
    const RPCResult object{RType::OBJ, "", "",
                           {{RType::NUM, "n", ""}, {RType::STR, "opt", /*optional=*/true, ""}, {RType::ANY_VALUE, "any", ""}, {RType::NUM, "free", "", {}, /*no_type_check=*/true}}};
    const RPCResult dynamic{RType::OBJ_DYNAMIC_KEYS, "", "", {{RType::BOOL, "k", ""}}};
    // Elements are compared with the declared kinds by position. The length is not enforced here:
    // [1,"s","t"] passes with two declared elements.
    const RPCResult fixed{RType::ARR_FIXED_LENGTH, "", "", {{RType::NUM, "", ""}, {RType::STR, "", ""}}};
    // An ELLIPSIS member opens the object, so keys that were not declared are accepted.
    const RPCResult open_object{RType::OBJ, "", "", {{RType::ELLIPSIS, "", ""}}};
    struct Case {
        RPCResultList results;
        const char* value;
        const char* explanation; // empty: accepted
    };
    // Undeclared keys are reported in sorted order, aa before zz, and missing ones in the order of
    // the declaration, n before free. With several declared results one match is enough; if none
    // fits, the explanations are gathered in an array, one for each result. The row with no
    // declared result at all is refused whatever the value.
    const Case cases[] = {
        {numbers, "[1,2,3]", ""},
        {numbers, R"([1,"x"])", "{\n    \"1\": \"returned type is string, but declared as number in doc\"\n}"},
        {numbers, R"({})", "\"returned type is object, but declared as array in doc\""},
        {object, R"({"n":1,"any":[],"free":"s"})", ""},
        {object, R"({"n":1,"opt":"o","any":null,"free":1})", ""},
        {object, R"({"n":1,"any":1,"free":1,"zz":1,"aa":2})",
         "{\n    \"aa\": \"key returned that was not in doc\",\n    \"zz\": \"key returned that was not in doc\"\n}"},
        {object, R"({"any":1,"free":1,"n":"x"})", "{\n    \"n\": \"returned type is string, but declared as number in doc\"\n}"},
        {object, R"({"any":1})", "{\n    \"n\": \"key missing, despite not being optional in doc\",\n    \"free\": \"key missing, despite not being optional in doc\"\n}"},
        {dynamic, R"({"a":true,"b":1})", "{\n    \"b\": \"returned type is number, but declared as bool in doc\"\n}"},
        {fixed, R"([1,"s"])", ""},
        {fixed, R"([1,"s","t"])", ""},
        {fixed, R"([1,2])", "{\n    \"1\": \"returned type is number, but declared as string in doc\"\n}"},
        {open_object, R"({"whatever":1})", ""},
        {{numbers, object}, R"({"n":1,"any":1,"free":1})", ""},
        {{numbers, dynamic}, R"("s")",
         "[\n    \"returned type is string, but declared as array in doc\",\n    \"returned type is string, but declared as object in doc\"\n]"},
        {{}, "1", "no possible results defined"},
        {RPCResult{RType::JSON_NULL, "", ""}, "null", ""},
        {RPCResult{RType::NUM_TIMESTAMP, "", ""}, "true", "\"returned type is bool, but declared as number in doc\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const RPCHelpMan help = Describe({}, c.results, returning(c.value));
        // Without the option any value passes.
        EXPECT_EQ(help.HandleRequest(Call("[]")).Serialize(), Json(c.value).Serialize());
        // The scope is one pass of the loop. The option is off again before the next row makes its
        // unchecked call above.
        DocCheck on;
        if (std::string{c.explanation}.empty()) {
            EXPECT_NO_THROW(help.HandleRequest(Call("[]")));
            continue;
        }
        try {
            help.HandleRequest(Call("[]"));
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            const std::string expected = std::string{"Internal bug detected: RPC call \"cmd\" returned incorrect type:\n"} + c.explanation + "\n";
            // The text is compared from the start up to the end of the explanation, because the
            // rest of the message is not fixed here. The next line only requires that a request to
            // report the problem follows.
            EXPECT_EQ(std::string{e.what()}.rfind(expected, 0), 0U) << e.what();
            EXPECT_NE(std::string{e.what()}.find("\nPlease report this issue here: "), std::string::npos);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Shared parsers and error builders

namespace {

/** "code message" of a thrown JSON error, "type: text" of a JSON type error, "runtime: text" of
 *  another standard exception, or "" when nothing was thrown. */
std::string ErrorOf(const std::function<void()>& call)
{
    // RPC errors are thrown as a UniValue, while reading a value as the wrong kind throws a
    // type_error. That one is a standard exception too, so its handler has to come before the
    // general one or the outcome would start with "runtime: ".
    try {
        call();
    } catch (const UniValue& error) {
        return test::ErrorOutcome(error);
    } catch (const UniValue::type_error& e) {
        return std::string{"type: "} + e.what();
    } catch (const std::exception& e) {
        return std::string{"runtime: "} + e.what();
    }
    return "";
}

/** The outcome of a parser: its value as text, or the error as ErrorOf writes it. */
template <typename F>
std::string ParseOutcome(F parse)
{
    // The parser runs inside ErrorOf and leaves its result in value. If it throws, the assignment
    // does not happen and the error text is returned instead. The callable must return something
    // that can be assigned to a string.
    std::string value;
    const std::string error = ErrorOf([&] { value = parse(); });
    return error.empty() ? value : error;
}

// The input as JSON text and the expected outcome, which is a value or an error in the form
// written by ErrorOf.
struct ParseCase {
    std::string json;
    std::string outcome;
};

} // namespace

TEST(RpcParsers, HashAndHex)
{
    const std::string hash = "00000000000000000000000000000000000000000000000000000000000000ff";
    // The length is checked before the digits: 63 zeros are reported as too short and the empty
    // text as length 0, while 64 characters ending in g fail as not hexadecimal. Capital digits
    // are accepted and come back in lower case. A number fails earlier, as a JSON type error.
    const ParseCase hashes[] = {
        {"\"" + hash + "\"", hash},
        {"\"00000000000000000000000000000000000000000000000000000000000000FF\"", hash},
        {"\"000000000000000000000000000000000000000000000000000000000000000\"",
         "-8 blockhash must be of length 64 (not 63, for '000000000000000000000000000000000000000000000000000000000000000')"},
        {"\"000000000000000000000000000000000000000000000000000000000000000g\"",
         "-8 blockhash must be hexadecimal string (not '000000000000000000000000000000000000000000000000000000000000000g')"},
        {"\"\"", "-8 blockhash must be of length 64 (not 0, for '')"},
        {"5", "type: JSON value of type number is not of expected type string"},
    };
    for (const ParseCase& c : hashes) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(ParseOutcome([&] { return ParseHashArg(Json(c.json), "blockhash").GetHex(); }), c.outcome);
    }
    // The value reads most significant byte first: ff is the last digit pair and the first stored byte.
    EXPECT_EQ(ParseHashArg(Json("\"" + hash + "\""), "h").data()[0], 0xff);
    EXPECT_EQ(ParseHashField(Json(R"({"txid":")" + hash + "\"}"), "txid").GetHex(), hash);
    // A missing field reads as null, so the caller sees a type error that does not mention the
    // field's name.
    EXPECT_EQ(ParseOutcome([] { return ParseHashField(Json("{}"), "txid").GetHex(); }), "type: JSON value of type null is not of expected type string");

    // Unlike the hash parser, this one gives a number the same message as an empty text. An empty
    // string is refused as well, so a caller that allows empty data has to handle it before. An
    // odd number of digits and a leading blank are errors too.
    const ParseCase hexes[] = {
        {"\"0aFF\"", "0aff"},
        {"\"\"", "-8 data must be hexadecimal string (not '')"},
        {"5", "-8 data must be hexadecimal string (not '')"},
        {"\"abc\"", "-8 data must be hexadecimal string (not 'abc')"},
        {"\" 0a\"", "-8 data must be hexadecimal string (not ' 0a')"},
    };
    for (const ParseCase& c : hexes) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(ParseOutcome([&] { return HexStr(ParseHexArg(Json(c.json), "data")); }), c.outcome);
    }
    EXPECT_EQ(ParseOutcome([] { return HexStr(ParseHexField(Json(R"({"hex":"zz"})"), "hex")); }), "-8 hex must be hexadecimal string (not 'zz')");
}

TEST(RpcParsers, Range)
{
    // A lone number n means [0,n]. The order of the two ends is checked for a pair, so -1 fails as
    // too high and not as reversed. The end must not exceed 2147483647, and end minus begin must
    // stay below 1000000: [0,999999] and [1,1000000] pass, [0,1000000] does not. That is why
    // 2147483647 is too large alone but fine with a begin of 2147483000.
    const ParseCase cases[] = {
        {"5", "0-5"},
        {"0", "0-0"},
        {"[2,7]", "2-7"},
        {"[3,3]", "3-3"},
        {"[7,2]", "-8 Range specified as [begin,end] must not have begin after end"},
        {"-1", "-8 End of range is too high"},
        {"[-1,5]", "-8 Range should be greater or equal than 0"},
        {"[-5,-1]", "-8 Range should be greater or equal than 0"},
        {"2147483647", "-8 Range is too large"},
        {"2147483648", "-8 End of range is too high"},
        {"[2147483000,2147483647]", "2147483000-2147483647"},
        {"[0,999999]", "0-999999"},
        {"[0,1000000]", "-8 Range is too large"},
        {"[1,1000000]", "1-1000000"},
        {"[1,2,3]", "-8 Range must be specified as end or as [begin,end]"},
        {"[1]", "-8 Range must be specified as end or as [begin,end]"},
        {"[\"1\",2]", "-8 Range must be specified as end or as [begin,end]"},
        {"\"5\"", "-8 Range must be specified as end or as [begin,end]"},
        {"null", "-8 Range must be specified as end or as [begin,end]"},
        {"1.5", "runtime: JSON integer out of range"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(ParseOutcome([&] {
                      const auto [begin, end] = ParseRangeArg(Json(c.json));
                      return std::to_string(begin) + "-" + std::to_string(end);
                  }),
                  c.outcome);
    }
}

TEST(RpcParsers, AmountsAndNumbers)
{
    // With 8 decimals, 0.00000001 is 1 and 21000000 is 2100000000000000, which is also the highest
    // value allowed: one unit more is out of range. Numbers and strings follow the same rules,
    // exponents included. A ninth decimal is an invalid amount and is not rounded. A well-formed
    // negative value is out of range, not invalid.
    const ParseCase amounts[] = {
        {"\"0.00000001\"", "1"},
        {"0.00000001", "1"},
        {"1e-8", "1"},
        {"0", "0"},
        {"21000000", "2100000000000000"},
        {"\"21000000.00000000\"", "2100000000000000"},
        {"21000000.00000001", "-3 Amount out of range"},
        {"-1", "-3 Amount out of range"},
        {"\"-0.00000001\"", "-3 Amount out of range"},
        {"0.000000001", "-3 Invalid amount"},
        {"\"1,5\"", "-3 Invalid amount"},
        {"\"\"", "-3 Invalid amount"},
        {"\" 1\"", "-3 Invalid amount"},
        {"true", "-3 Amount is not a number or string"},
        {"null", "-3 Amount is not a number or string"},
        {"[1]", "-3 Amount is not a number or string"},
    };
    for (const ParseCase& c : amounts) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(ParseOutcome([&] { return std::to_string(ParseAmountValue(Json(c.json), 8)); }), c.outcome);
    }
    // Other units scale by their own decimals.
    EXPECT_EQ(ParseAmountValue(Json("1.5"), 3), 1500);

    // The limit of 1 is exclusive: 0.99999999 gives 99999999, and both 1 and "1.00000000" are
    // refused. A negative rate fails earlier, in the amount parser, and so carries code -3 and not
    // -8.
    const ParseCase fee_rates[] = {
        {"0.99999999", "99999999"},
        {"0", "0"},
        {"1", "-8 Fee rates larger than or equal to 1 COIN/kvB are not accepted"},
        {"\"1.00000000\"", "-8 Fee rates larger than or equal to 1 COIN/kvB are not accepted"},
        {"-0.1", "-3 Amount out of range"},
    };
    for (const ParseCase& c : fee_rates) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(ParseOutcome([&] { return std::to_string(ParseFeeRateArg(Json(c.json)).GetFeePerK()); }), c.outcome);
    }

    // Both ends are allowed, and the upper one comes from the second parameter of ParseConfTarget.
    // A number beyond the int range, such as 2147483648, fails while it is read, before the bounds
    // are looked at, and therefore has a different error.
    const ParseCase targets[] = {
        {"1", "1"},
        {"1008", "1008"},
        {"0", "-8 Invalid conf_target, must be between 1 and 1008"},
        {"-1", "-8 Invalid conf_target, must be between 1 and 1008"},
        {"1009", "-8 Invalid conf_target, must be between 1 and 1008"},
        {"-2147483648", "-8 Invalid conf_target, must be between 1 and 1008"},
        {"2147483648", "runtime: JSON integer out of range"},
        {"\"6\"", "type: JSON value of type string is not of expected type number"},
    };
    for (const ParseCase& c : targets) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(ParseOutcome([&] { return std::to_string(ParseConfTarget(Json(c.json), 1008)); }), c.outcome);
    }

    struct VerbosityCase {
        const char* json;
        bool allow_bool;
        const char* outcome;
    };
    // Null selects the default passed in, here 2. Booleans become 1 and 0 where they are allowed.
    // Integers are returned as they are, even -1, so a caller must cope with values outside the
    // levels it knows.
    const VerbosityCase verbosities[] = {
        {"null", false, "2"},
        {"true", true, "1"},
        {"false", true, "0"},
        {"true", false, "-3 Verbosity was boolean but only integer allowed"},
        {"3", false, "3"},
        {"-1", true, "-1"},
        {"\"1\"", true, "type: JSON value of type string is not of expected type number"},
    };
    for (const VerbosityCase& c : verbosities) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(ParseOutcome([&] { return std::to_string(ParseVerbosity(Json(c.json), 2, c.allow_bool)); }), c.outcome);
    }
}

TEST(RpcParsers, ObjectKeys)
{
    // "z" sorts after "a": the expectations are checked in key order, not in insertion order.
    const std::map<std::string, ExpectedJsonType> expected{{"z", {.type = UniValue::VSTR}}, {"a", {.type = UniValue::VNUM}}, {"any", {.any = true}}};
    struct Case {
        const char* object;
        bool allow_null;
        bool strict;
        const char* outcome;
    };
    // An absent key and a null value are treated alike: both are missing unless allow_null is set.
    // An entry with any set skips the check of the kind but still has to be present. Strict mode
    // also refuses undeclared keys and names the first one in the object's order, so extra is
    // reported and more is not.
    const Case cases[] = {
        {R"({"a":1,"z":"x","any":[]})", false, true, ""},
        {R"({})", false, false, "-3 Missing a"},
        {R"({"a":1,"z":"x"})", false, false, "-3 Missing any"},
        {R"({"a":null,"z":"x","any":1})", false, false, "-3 Missing a"},
        {R"({})", true, true, ""},
        {R"({"a":null,"z":null})", true, false, ""},
        {R"({"a":"1","z":"x","any":1})", false, false, "-3 JSON value of type string for field a is not of expected type number"},
        {R"({"a":1,"z":5})", true, false, "-3 JSON value of type number for field z is not of expected type string"},
        {R"({"a":1,"z":"x","any":1,"extra":1,"more":2})", false, true, "-3 Unexpected key extra"},
        {R"({"a":1,"z":"x","any":1,"extra":1})", false, false, ""},
        {R"({"extra":1})", true, true, "-3 Unexpected key extra"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        EXPECT_EQ(ErrorOf([&] { CheckObjectKeys(Json(c.object), expected, c.allow_null, c.strict); }), c.outcome);
    }
}

TEST(RpcParsers, ErrorBuilders)
{
    using common::PSBTError;
    // The codes differ by cause: -25 for missing inputs and for signer failures, -22 for a sighash
    // that contradicts the PSBT, and -8 for a signer that cannot handle one.
    const std::pair<PSBTError, const char*> psbt[] = {
        {PSBTError::INPUTS_MISSING, "-25 Inputs missing or spent"},
        {PSBTError::SIGHASH_VALUE_MISMATCH, "-22 Specified sighash value does not match value stored in PSBT"},
        {PSBTError::SIGNER_NOT_FOUND, "-25 External signer not found"},
        {PSBTError::SIGNER_FAILED, "-25 External signer failed to sign"},
        {PSBTError::SIGNER_NO_PSBT_SUPPORT, "-8 Signer does not support PSBT"},
    };
    for (const auto& [error, outcome] : psbt) {
        EXPECT_EQ(ErrorOf([e = error] { throw MakePsbtRpcError(e); }), outcome);
    }

    using node::TransactionError;
    // Most entries share -25; outputs that already exist have -27 and a mempool rejection has -26,
    // so a client can tell these two apart by the code alone.
    const std::pair<TransactionError, const char*> tx[] = {
        {TransactionError::OK, "-25 No error"},
        {TransactionError::INPUTS_MISSING, "-25 Inputs missing or spent"},
        {TransactionError::OUTPUTS_IN_UTXO_SET, "-27 Transaction outputs already in utxo set"},
        {TransactionError::REJECTED_BY_MEMPOOL, "-26 Transaction rejected by mempool"},
        {TransactionError::MEMPOOL_INTERNAL_ERROR, "-25 Mempool internal error"},
        {TransactionError::FEE_ABOVE_MAXIMUM, "-25 Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"},
        {TransactionError::BURN_ABOVE_MAXIMUM, "-25 Unspendable output exceeds maximum configured by user (maxburnamount)"},
        {TransactionError::INVALID_PACKAGE, "-25 Transaction rejected due to invalid package"},
    };
    for (const auto& [error, outcome] : tx) {
        EXPECT_EQ(ErrorOf([e = error] { throw MakeTransactionRpcError(e); }), outcome);
    }
    // A text passed along replaces the standard message but leaves the code as it was.
    EXPECT_EQ(ErrorOf([] { throw MakeTransactionRpcError(TransactionError::REJECTED_BY_MEMPOOL, "min relay fee not met"); }),
              "-26 min relay fee not met");

    UniValue result{UniValue::VOBJ};
    result.AppendField("a", 1);
    // An empty list must not create the field, in either overload. When there are warnings, an
    // existing field is overwritten in its place, between a and b, and not appended a second time.
    AppendWarningsField(UniValue{UniValue::VARR}, result);
    AppendWarningsField(std::vector<bilingual_str>{}, result);
    EXPECT_EQ(result.Serialize(), R"({"a":1})");
    result.AppendField("warnings", "old");
    result.AppendField("b", 2);
    AppendWarningsField(Json(R"(["w1","w2"])"), result);
    EXPECT_EQ(result.Serialize(), R"({"a":1,"warnings":["w1","w2"],"b":2})");
    // Of the two texts in a bilingual string, the first one goes into the result and the
    // translation is left out.
    AppendWarningsField(std::vector<bilingual_str>{{"english", "übersetzt"}}, result);
    EXPECT_EQ(result.Serialize(), R"({"a":1,"warnings":["english"],"b":2})");
    // The conversion itself refuses an empty list, so callers have to test for that first, as
    // AppendWarningsField does when it is given none.
    ExpectCheckFailure([] { BilingualStringsToUniValue({}); }, "!bilingual_strings.empty()");

    // An empty restriction means that the user is not restricted. Any other text, "-" included,
    // makes the check refuse the method.
    const std::pair<const char*, const char*> restrictions[] = {
        {"", ""},
        {"-", "-32601 Method not available for wallet-restricted RPC users"},
        {"w", "-32601 Method not available for wallet-restricted RPC users"},
    };
    for (const auto& [restriction, outcome] : restrictions) {
        JSONRPCRequest request;
        request.wallet_restriction = restriction;
        std::string name{"untouched"};
        // The result says whether a restriction exists. The output parameter is written only in
        // that case, so a caller must not read it after false.
        EXPECT_EQ(request.GetWalletRestriction(name), *restriction != '\0');
        EXPECT_EQ(name, *restriction ? restriction : "untouched");
        EXPECT_EQ(ErrorOf([&] { EnsureNotWalletRestricted(request); }), outcome);
    }
}

TEST(RpcParsers, Target)
{
    // The highest 256-bit value as the limit, so that the first expansion below cannot fail
    // because of the limit.
    const uint256 no_limit = *uint256::FromHex(std::string(64, 'f'));
    CBlockIndex index;
    index.nBits = 0x1d00ffff;
    // The compact form has a size byte and a three-byte number: 0x1d is 29 bytes, of which 00ffff
    // fills the top three. That leaves 26 zero bytes, or 52 zero digits, after ffff.
    EXPECT_EQ(GetTarget(index, no_limit).GetHex(), "00000000ffff" + std::string(52, '0'));
    // Under a limit equal to that target the same bits pass and larger bits do not.
    const uint256 limit = GetTarget(index, no_limit);
    EXPECT_EQ(GetTarget(index, limit), limit);
    // Three ways to be refused: a number above the limit, a target of zero, and the bit
    // 0x00800000, which is the sign in this format. GetTarget raises a failed check for them and
    // returns no value.
    for (const uint32_t bits : {0x1d01ffffU, 0U, 0x1d80ffffU}) {
        SCOPED_TRACE(bits);
        index.nBits = bits;
        ExpectCheckFailure([&] { GetTarget(index, limit); }, "DeriveTarget(blockindex.nBits, pow_limit)");
    }
}

TEST(RpcParsers, HexTransactions)
{
    CMutableTransaction tx;
    // The input has a script, an unusual sequence and, on the next line, a witness, so that the
    // parser has to read the extended form with witness data.
    tx.vin.emplace_back(Txid::FromUint256(uint256(std::vector<unsigned char>(32, 1))), 3, CScript() << OP_1, 7);
    tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(5, 2)};
    tx.vout.emplace_back(1234, CScript() << OP_2);
    DataStream stream;
    ParamsStream params_stream{stream, TX_WITH_WITNESS};
    params_stream << tx;
    const std::string hex = HexStr(std::span{reinterpret_cast<const unsigned char*>(stream.data()), stream.size()});

    // The same transaction is passed twice: duplicates are kept, and the result follows the order
    // of the array.
    const std::vector<CTransactionRef> txs = ParseHexTransactionArray(Json(R"([")" + hex + R"(",")" + hex + "\"]"));
    ASSERT_EQ(txs.size(), 2U);
    EXPECT_EQ(txs[0]->GetHash(), CTransaction{tx}.GetHash());
    // The transaction hash does not cover the witness, so the witness needs a comparison of its
    // own.
    EXPECT_EQ(txs[1]->vin.at(0).scriptWitness.stack, tx.vin[0].scriptWitness.stack);
    EXPECT_TRUE(ParseHexTransactionArray(Json("[]")).empty());

    // Two digits are one byte, so the text remains valid hex and only the decoding of the
    // transaction can fail.
    const std::string truncated = hex.substr(0, hex.size() - 2);
    // Bad digits, an odd length and a truncated transaction share one message that repeats the
    // input. An element of the wrong kind, or a text where the array should be, fails as a JSON
    // type error instead.
    const ParseCase failures[] = {
        {R"(["zz"])", "-22 TX decode failed: zz Make sure the prev tx has at least one input."},
        {R"(["abc"])", "-22 TX decode failed: abc Make sure the prev tx has at least one input."},
        {R"([")" + truncated + "\"]", "-22 TX decode failed: " + truncated + " Make sure the prev tx has at least one input."},
        {"[5]", "type: JSON value of type number is not of expected type string"},
        {"\"" + hex + "\"", "type: JSON value of type string is not of expected type array"},
    };
    for (const ParseCase& c : failures) {
        EXPECT_EQ(ErrorOf([&] { ParseHexTransactionArray(Json(c.json)); }), c.outcome);
    }
}

TEST(RpcKeys, PubKeyHex)
{
    // The curve's generator point, in both forms.
    const std::string x = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
    const std::string y = "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
    EXPECT_EQ(HexStr(ParsePubKeyHex("02" + x)), "02" + x);
    EXPECT_EQ(HexStr(ParsePubKeyHex("04" + x + y)), "04" + x + y);
    EXPECT_TRUE(ParsePubKeyHex("02" + x).IsCompressed());

    // The checks run in a fixed order: hex form, length, then validity of the point. Dropping one
    // digit of x gives 65 digits, which is an odd number and so no hex string, and the message is
    // not about length. A key of 33 or 65 bytes whose first byte asks for the other length passes
    // the length check and fails as invalid.
    const std::pair<std::string, std::string> failures[] = {
        {"04" + x, "must be cryptographically valid."},     // the first byte asks for 65 bytes
        {"02" + x + y, "must be cryptographically valid."}, // the first byte asks for 33 bytes
        {"03" + std::string(64, 'f'), "must be cryptographically valid."}, // x beyond the field
        {"05" + x, "must be cryptographically valid."},
        {x, "must have a length of either 33 or 65 bytes"},
        {"02" + x + "00", "must have a length of either 33 or 65 bytes"},
        {"02" + x.substr(1), "must be a hex string"},
        {"", "must be a hex string"},
        {"02" + x.substr(2) + "zz", "must be a hex string"},
    };
    for (const auto& [hex, reason] : failures) {
        SCOPED_TRACE(hex);
        EXPECT_EQ(ErrorOf([&hex = hex] { ParsePubKeyHex(hex); }), "-5 Pubkey \"" + hex + "\" " + reason);
    }

    // The order is part of the expectation, because this text is also placed in the help for the
    // type field of a script.
    EXPECT_EQ(ListOutputTypeNames(),
              "nonstandard, anchor, pubkey, pubkeyhash, scripthash, multisig, nulldata, witness_v0_scripthash, "
              "witness_v0_keyhash, witness_v1_taproot, witness_unknown, checkmodernsig, checkmodernpolicy");
}

namespace {

/** The public key of the secret n (n·G), compressed or not. */
CPubKey NthKey(unsigned char n, bool compressed = true)
{
    // The curve library must be running before a public key is derived, and a helper like this
    // cannot know whether another test has already started it.
    EnsureEccStarted();
    std::vector<unsigned char> secret(32, 0);
    // The secret is a 32-byte number with the most significant byte first, so the last byte holds
    // n. Zero is no valid secret, so n starts at 1.
    secret[31] = n;
    CKey key;
    key.SetSecret(secret, compressed);
    return key.GetPubKey();
}

} // namespace

TEST(RpcKeys, MultisigDestination)
{
    const std::vector<CPubKey> three{NthKey(1), NthKey(2), NthKey(3)};
    FlatSigningProvider keystore;
    CScript script;
    // The script is returned through an output parameter, apart from the destination, so each form
    // can be checked against it: a witness script hash, the same wrapped in a script hash, or a
    // plain script hash.
    const CTxDestination segwit = MakeMultisigDestination(2, three, OutputType::BECH32, keystore, script, false);
    EXPECT_EQ(script, MultisigScript(2, three, false));
    EXPECT_EQ(segwit, CTxDestination{WitnessV0ScriptHash{script}});
    EXPECT_EQ(keystore.script_by_id.size(), 2U); // the script and its witness program
    EXPECT_EQ(MakeMultisigDestination(2, three, OutputType::P2SH_SEGWIT, keystore, script, false),
              CTxDestination{ScriptHash{ScriptForDestination(WitnessV0ScriptHash{script})}});
    EXPECT_EQ(MakeMultisigDestination(2, three, OutputType::LEGACY, keystore, script, false), CTxDestination{ScriptHash{script}});

    // One uncompressed key forces the legacy form.
    const std::vector<CPubKey> mixed{NthKey(1), NthKey(2, false)};
    // BECH32 is requested, yet the result is a plain script hash. A caller must take the form from
    // the returned destination and not from the type it asked for.
    const CTxDestination legacy = MakeMultisigDestination(1, mixed, OutputType::BECH32, keystore, script, false);
    EXPECT_EQ(script, MultisigScript(1, mixed, false));
    EXPECT_EQ(legacy, CTxDestination{ScriptHash{script}});

    // Sorting makes the order of the keys irrelevant.
    const std::vector<CPubKey> reversed{three.rbegin(), three.rend()};
    CScript sorted_a;
    CScript sorted_b;
    MakeMultisigDestination(2, three, OutputType::BECH32, keystore, sorted_a, true);
    MakeMultisigDestination(2, reversed, OutputType::BECH32, keystore, sorted_b, true);
    EXPECT_EQ(sorted_a, sorted_b);
    // Without sorting, the reversed keys give another script. This shows that the equality above
    // comes from the sorting.
    MakeMultisigDestination(2, reversed, OutputType::BECH32, keystore, sorted_b, false);
    EXPECT_NE(sorted_a, sorted_b);

    // 21 keys are one more than the limit; rows that need fewer take them from the front of this
    // list. The uncompressed keys serve the size checks.
    std::vector<CPubKey> many;
    for (unsigned char n = 1; n <= 21; ++n) many.push_back(NthKey(n));
    std::vector<CPubKey> uncompressed;
    for (unsigned char n = 1; n <= 20; ++n) uncompressed.push_back(NthKey(n, false));
    struct Case {
        int required;
        std::vector<CPubKey> keys;
        OutputType type;
        std::string outcome;
    };
    // A compressed key takes 34 bytes in the script, one for the push and 33 for the key, and the
    // two counts and the opcode add 3: 15 * 34 + 3 = 513 and 16 * 34 + 3 = 547. An uncompressed
    // key takes 66. The count 20 is above 16 and needs two bytes, which gives 20 * 66 + 4 = 1324.
    // That row meets the limit of 520 despite BECH32, because uncompressed keys force the legacy
    // form.
    const Case cases[] = {
        {0, three, OutputType::BECH32, "-8 a multisignature address must require at least one key to redeem"},
        {-1, three, OutputType::BECH32, "-8 a multisignature address must require at least one key to redeem"},
        {4, three, OutputType::BECH32, "-8 not enough keys supplied (got 3 keys, but need at least 4 to redeem)"},
        {1, many, OutputType::BECH32, "-8 Number of keys involved in the multisignature address creation > 20\nReduce the number"},
        {1, {many.begin(), many.begin() + 20}, OutputType::BECH32, ""},
        // 15 compressed keys make 513 bytes, 16 make 547: too long for a legacy script hash only.
        {1, {many.begin(), many.begin() + 15}, OutputType::LEGACY, ""},
        {1, {many.begin(), many.begin() + 16}, OutputType::LEGACY, "-8 redeemScript exceeds size limit: 547 > 520"},
        {1, uncompressed, OutputType::BECH32, "-8 redeemScript exceeds size limit: 1324 > 520"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome);
        CScript out;
        EXPECT_EQ(ErrorOf([&] { MakeMultisigDestination(c.required, c.keys, c.type, keystore, out, false); }), c.outcome);
    }
    // The script is handed out even when it is too long for its type.
    CScript too_long;
    // The error is caught and its text ignored on purpose; only the script left in the output
    // parameter matters here.
    ErrorOf([&] { MakeMultisigDestination(1, uncompressed, OutputType::LEGACY, keystore, too_long, false); });
    EXPECT_EQ(too_long.size(), 1324U);
}

TEST(RpcKeys, PubKeyFromAddress)
{
    const CPubKey key = NthKey(7);
    // The bytes have the right length and first byte but stand for no point on the curve.
    // ParsePubKeyHex would refuse them, so the key is built directly in order to get it into the
    // keystore.
    const CPubKey off_curve{ParseHex<unsigned char>("03" + std::string(64, 'f'))};
    FlatSigningProvider keystore;
    keystore.pubkey_by_id[key.GetID()] = key;
    keystore.pubkey_by_id[off_curve.GetID()] = off_curve;

    const std::string address = DestinationToAddress(WitnessV0KeyHash{key});
    EXPECT_EQ(PubKeyFromAddress(keystore, address), key);
    // Both kinds of address carry the same key hash, so one entry in the keystore answers for
    // both.
    EXPECT_EQ(PubKeyFromAddress(keystore, DestinationToAddress(PKHash{key})), key);

    const std::string unknown = DestinationToAddress(WitnessV0KeyHash{NthKey(8)});
    const std::string script_address = DestinationToAddress(ScriptHash{CScript{} << OP_1});
    const std::string bad_key = DestinationToAddress(WitnessV0KeyHash{off_curve.GetID()});
    // The rows follow the stages of the lookup: the text is no address, the address names a
    // script, the key is not in the keystore, or the key is found but invalid. The last one is an
    // internal error, since the caller's address is not at fault.
    const std::pair<std::string, std::string> failures[] = {
        {"notanaddress", "-5 Invalid address: notanaddress"},
        {"", "-5 Invalid address: "},
        {script_address, "-5 '" + script_address + "' does not refer to a key"},
        {unknown, "-5 no full public key for address " + unknown},
        {bad_key, "-32603 Wallet contains an invalid public key"},
    };
    for (const auto& [text, outcome] : failures) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ErrorOf([&, &text = text] { PubKeyFromAddress(keystore, text); }), outcome);
    }
}

TEST(RpcParsers, Sighash)
{
    // The names combine as sums: NONE is 2 and ANYONECANPAY 128, which makes 130; SINGLE with both
    // additions is 3 + 128 + 32 = 163. The parts have a fixed order and are case-sensitive, so the
    // same flags in another order are refused. Null and DEFAULT both give 0, so the result does
    // not show whether the argument was left out.
    const ParseCase cases[] = {
        {"null", "0"},
        {"\"DEFAULT\"", "0"},
        {"\"ALL\"", "1"},
        {"\"NONE|ANYONECANPAY\"", "130"},
        {"\"SINGLE|ANYONECANPAY|UNIFIED\"", "163"},
        {"\"all\"", "-8 'all' is not a valid sighash parameter."},
        {"\"\"", "-8 '' is not a valid sighash parameter."},
        {"\"ALL|UNIFIED|ANYONECANPAY\"", "-8 'ALL|UNIFIED|ANYONECANPAY' is not a valid sighash parameter."},
        {"1", "type: JSON value of type number is not of expected type string"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(ParseOutcome([&] { return std::to_string(ParseSighashArg(Json(c.json))); }), c.outcome);
    }
}

namespace {

/** A master key from a fixed seed, and the texts of it and of its public half. */
struct ScanKeys {
    CExtKey master;
    std::string xprv;
    std::string xpub;

    ScanKeys()
    {
        EnsureEccStarted();
        const std::vector<std::byte> seed(32, std::byte{7});
        // The seed is constant, so the keys and texts are the same in each run and the expected
        // scripts can be computed from them.
        master.SetMasterSeed(seed);
        xprv = EncodeExtendedKey(master);
        xpub = EncodeExtendedPubKey(master.ToExtPubKey());
    }

    /** The key at master/chain/pos. */
    CExtKey Child(unsigned int chain, unsigned int pos) const
    {
        // Neither step is hardened for the small indices used here, so the public key of the
        // result is also the one that the xpub gives for the same path.
        CExtKey step;
        CExtKey child;
        EXPECT_TRUE(master.DeriveChild(step, chain));
        EXPECT_TRUE(step.DeriveChild(child, pos));
        return child;
    }

    // The expected script is built by key derivation alone, without the descriptor code that the
    // tests compare it with.
    CScript Wpkh(unsigned int chain, unsigned int pos) const
    {
        return ScriptForDestination(WitnessV0KeyHash{Child(chain, pos).key.GetPubKey()});
    }
};

// range is inserted as raw JSON, so a caller can pass a number, a pair, null or, with quotes of
// its own, a string. desc is inserted between quotes without escaping and must not contain any
// quotes itself.
UniValue ScanObject(const std::string& desc, const std::string& range)
{
    return Json(R"({"desc":")" + desc + R"(","range":)" + range + "}");
}

} // namespace

TEST(RpcKeys, DescriptorScanObjectScripts)
{
    const ScanKeys keys;
    const CPubKey key = NthKey(5);
    const std::string pkh = "pkh(" + HexStr(key) + ")";
    FlatSigningProvider provider;

    // A fixed descriptor yields its scripts once, whatever range is asked.
    EXPECT_EQ(ExpandDescriptorScanObject(UniValue{pkh}, provider, false), std::vector<CScript>{ScriptForDestination(PKHash{key})});
    EXPECT_EQ(ExpandDescriptorScanObject(ScanObject(pkh, "[3,9]"), provider, false).size(), 1U);
    // combo() of a compressed key: four scripts for one position.
    EXPECT_EQ(ExpandDescriptorScanObject(UniValue{"combo(" + HexStr(key) + ")"}, provider, false).size(), 4U);

    // A ranged descriptor: positions 0 to 1000 by default, both ends of a range included.
    const std::string ranged = "wpkh(" + keys.xpub + "/0/*)";
    const std::vector<CScript> all = ExpandDescriptorScanObject(UniValue{ranged}, provider, false);
    ASSERT_EQ(all.size(), 1001U);
    EXPECT_EQ(all.front(), keys.Wpkh(0, 0));
    EXPECT_EQ(all.back(), keys.Wpkh(0, 1000));
    // A lone 5 is the range 0 to 5, six positions. A null range counts as none given and leads
    // back to the default of 1001 positions.
    EXPECT_EQ(ExpandDescriptorScanObject(ScanObject(ranged, "5"), provider, false).size(), 6U);
    EXPECT_EQ(ExpandDescriptorScanObject(ScanObject(ranged, "null"), provider, false).size(), 1001U);
    EXPECT_EQ(ExpandDescriptorScanObject(ScanObject(ranged, "[2,4]"), provider, false),
              (std::vector<CScript>{keys.Wpkh(0, 2), keys.Wpkh(0, 3), keys.Wpkh(0, 4)}));

    // A multipath text: position-major, then the descriptors in the text's order.
    EXPECT_EQ(ExpandDescriptorScanObject(ScanObject("wpkh(" + keys.xpub + "/<0;1>/*)", "[7,8]"), provider, false),
              (std::vector<CScript>{keys.Wpkh(0, 7), keys.Wpkh(1, 7), keys.Wpkh(0, 8), keys.Wpkh(1, 8)}));
}

TEST(RpcKeys, DescriptorScanObjectKeysAndErrors)
{
    const ScanKeys keys;
    // The child at position 1 lies within the range "1", which covers positions 0 and 1.
    const CKeyID child_id = keys.Child(0, 1).key.GetPubKey().GetID();

    // Public keys always reach the provider; private keys only when asked for.
    FlatSigningProvider public_only;
    // Both calls use the descriptor with the private master key. What differs is the last
    // argument, which alone decides whether the derived private keys reach the provider.
    ExpandDescriptorScanObject(ScanObject("wpkh(" + keys.xprv + "/0/*)", "1"), public_only, false);
    EXPECT_TRUE(public_only.pubkey_by_id.contains(child_id) || public_only.origin_by_id.contains(child_id));
    EXPECT_FALSE(public_only.key_by_id.contains(child_id));
    FlatSigningProvider with_private;
    ExpandDescriptorScanObject(ScanObject("wpkh(" + keys.xprv + "/0/*)", "1"), with_private, true);
    EXPECT_TRUE(with_private.key_by_id.contains(child_id));

    // The message of the descriptor parser is fetched here and not written out, so the table below
    // checks that it is passed on unchanged without fixing its wording.
    std::string parse_error;
    FlatSigningProvider scratch;
    ASSERT_TRUE(ParseDescriptors("wpkh(nokey)", scratch, parse_error).empty());
    ASSERT_FALSE(parse_error.empty());

    // A hardened step needs the private key, and the text has only the xpub. It parses without
    // error and fails when the scripts are derived, hence the separate message.
    const std::string hardened = "wpkh(" + keys.xpub + "/0h/*)";
    // The descriptor may be a plain string or the desc member of an object. An absent and a null
    // desc are reported alike, a desc of another kind is a type error, and anything that is
    // neither string nor object is refused as a whole.
    const ParseCase cases[] = {
        {R"({"range":5})", "-8 Descriptor needs to be provided in scan object"},
        {R"({"desc":null})", "-8 Descriptor needs to be provided in scan object"},
        {"5", "-8 Scan object needs to be either a string or an object"},
        {"[\"pkh(" + HexStr(NthKey(5)) + ")\"]", "-8 Scan object needs to be either a string or an object"},
        {"null", "-8 Scan object needs to be either a string or an object"},
        {R"({"desc":5})", "type: JSON value of type number is not of expected type string"},
        {R"x("wpkh(nokey)")x", "-5 " + parse_error},
        // The range is read before the text is parsed.
        {R"x({"desc":"wpkh(nokey)","range":[7,2]})x", "-8 Range specified as [begin,end] must not have begin after end"},
        {ScanObject("wpkh(" + keys.xpub + "/0/*)", "[7,2]").Serialize(), "-8 Range specified as [begin,end] must not have begin after end"},
        {ScanObject("wpkh(" + keys.xpub + "/0/*)", "\"5\"").Serialize(), "-8 Range must be specified as end or as [begin,end]"},
        {"\"" + hardened + "\"", "-5 Cannot derive script without private keys: '" + hardened + "'"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.json);
        FlatSigningProvider provider;
        EXPECT_EQ(ErrorOf([&] { ExpandDescriptorScanObject(Json(c.json), provider, false); }), c.outcome);
    }
}

// ---------------------------------------------------------------------------------------------
// Help examples and shared result documentation

TEST(RpcHelpExamples, PositionalLines)
{
    // The fixed parts before the method name and after the closing brace; the expectations below
    // only fill in the middle.
    const std::string curl = R"(> curl --user myusername --data-binary '{"jsonrpc": "2.0", "id": "curltest", "method": ")";
    const std::string tail = "' -H 'content-type: application/json' http://127.0.0.1:8332/\n";
    EXPECT_EQ(FormatCliHelpExample("getblockhash", "1000"), "> vorlane-cli getblockhash 1000\n");
    // The blank after the method name is written even when there are no arguments.
    EXPECT_EQ(FormatCliHelpExample("getblockcount", ""), "> vorlane-cli getblockcount \n");
    EXPECT_EQ(FormatRpcHelpExample("getblockhash", "1000"), curl + R"(getblockhash", "params": [1000]})" + tail);
    EXPECT_EQ(FormatRpcHelpExample("uptime", ""), curl + R"(uptime", "params": []})" + tail);
    // Texts go in as they are.
    EXPECT_EQ(FormatRpcHelpExample("m", "\"a\", {\"b\":1}"), curl + R"(m", "params": ["a", {"b":1}]})" + tail);
}

TEST(RpcHelpExamples, NamedLines)
{
    // A list of pairs and not a JSON object, so the order is kept and a name may occur more than
    // once.
    const NamedExampleArgs create{{"wallet_name", "testwallet"}, {"avoid_reuse", true}};
    EXPECT_EQ(FormatCliNamedHelpExample("createwallet", create), "> vorlane-cli -named createwallet wallet_name=testwallet avoid_reuse=true\n");
    EXPECT_EQ(FormatRpcNamedHelpExample("createwallet", create),
              R"(> curl --user myusername --data-binary '{"jsonrpc": "2.0", "id": "curltest", "method": "createwallet", "params": )"
              R"({"wallet_name":"testwallet","avoid_reuse":true}}' -H 'content-type: application/json' http://127.0.0.1:8332/)"
              "\n");

    // A value goes on the command line as plain text and is put in single quotes when it contains
    // a blank or quotes: [1,2] stays bare, {"a":1} does not. Null and the text "null" look the
    // same there, and an empty text leaves nothing after the equals sign. A number keeps its
    // digits as written, so 1.50 is not shortened.
    const std::pair<UniValue, const char*> values[] = {
        {"my wallet", "'my wallet'"},
        {"it's", "'it'''s'"},
        {"say \"hi\"", "'say \"hi\"'"},
        {Json(R"({"a":1})"), R"('{"a":1}')"},
        {Json("[1,2]"), "[1,2]"},
        {Json(R"(["a b"])"), R"('["a b"]')"},
        {UniValue{}, "null"},
        {"null", "null"},
        {"", ""},
        {Json("1.50"), "1.50"},
    };
    for (const auto& [value, text] : values) {
        SCOPED_TRACE(text);
        EXPECT_EQ(FormatCliNamedHelpExample("m", {{"v", value}}), std::string{"> vorlane-cli -named m v="} + text + "\n");
    }

    // Each argument brings its own leading blank here, so without arguments the line ends right
    // after the method name, unlike in the positional form.
    EXPECT_EQ(FormatCliNamedHelpExample("getblockcount", {}), "> vorlane-cli -named getblockcount\n");
    EXPECT_NE(FormatRpcNamedHelpExample("getblockcount", {}).find(R"(getblockcount", "params": {}}' -H)"), std::string::npos);
    // A repeated name: the command line writes both, the JSON object keeps one at the first place.
    const NamedExampleArgs twice{{"a", 1}, {"b", 2}, {"a", 3}};
    EXPECT_EQ(FormatCliNamedHelpExample("m", twice), "> vorlane-cli -named m a=1 b=2 a=3\n");
    EXPECT_NE(FormatRpcNamedHelpExample("m", twice).find(R"("params": {"a":3,"b":2}})"), std::string::npos);
}

TEST(RpcHelpExamples, ScriptPubKeyDoc)
{
    const std::vector<RPCResult> doc = ScriptPubKeyResultDoc();
    ASSERT_EQ(doc.size(), 5U);
    // Kind, key and optional flag in the order in which the members appear in the help. Only the
    // address may be absent.
    const std::tuple<RType, const char*, bool> shape[] = {
        {RType::STR, "asm", false}, {RType::STR, "desc", false}, {RType::STR_HEX, "hex", false}, {RType::STR, "address", true}, {RType::STR, "type", false}};
    for (size_t i = 0; i < doc.size(); ++i) {
        EXPECT_EQ(doc[i].m_type, std::get<0>(shape[i]));
        EXPECT_EQ(doc[i].m_key, std::get<1>(shape[i]));
        EXPECT_EQ(doc[i].m_optional, std::get<2>(shape[i]));
        EXPECT_TRUE(doc[i].m_inner.empty());
        EXPECT_FALSE(doc[i].m_no_type_check);
    }
    EXPECT_EQ(doc[3].m_description, "The Vorlane address (only if a well-defined address exists)");
    // The list of types is taken from ListOutputTypeNames, so a new output type changes this
    // description as well.
    EXPECT_EQ(doc[4].m_description, "The type (one of: " + ListOutputTypeNames() + ")");

    // As the inner list of an object it accepts a decoded script without an address.
    const RPCResult object{RType::OBJ, "", "", doc};
    // CheckValueType returns true for a match and an explanation otherwise, so IsTrue is the test
    // for success.
    EXPECT_TRUE(object.CheckValueType(Json(R"({"asm":"1","desc":"raw(51)#x","hex":"51","type":"nonstandard"})")).IsTrue());
}

TEST(RpcHelpExamples, DescribeDestination)
{
    // Ascending byte values make a reversed or shifted witness program visible in the output,
    // which equal bytes would hide.
    std::vector<unsigned char> bytes(32);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    const std::span<const unsigned char> first20{bytes.data(), 20};
    const std::string hex32 = HexStr(bytes);
    const std::string hex20 = HexStr(first20);

    // Fields appear only where they are known. The destinations without an address form give an
    // empty object, key and script hashes add no witness fields, and the unknown witness version
    // has no isscript, as nothing is known about its program. The anchor and the last entry are
    // witness outputs but show neither version nor program. The program is printed in its stored
    // byte order.
    const std::pair<CTxDestination, std::string> cases[] = {
        {CNoDestination{}, "{}"},
        {PubKeyDestination{CPubKey{}}, "{}"},
        {PKHash{uint160{first20}}, R"({"isscript":false,"iswitness":false})"},
        {ScriptHash{uint160{first20}}, R"({"isscript":true,"iswitness":false})"},
        {WitnessV0ScriptHash{uint256{bytes}}, R"({"isscript":true,"iswitness":true,"witness_version":0,"witness_program":")" + hex32 + "\"}"},
        {WitnessV0KeyHash{uint160{first20}}, R"({"isscript":false,"iswitness":true,"witness_version":0,"witness_program":")" + hex20 + "\"}"},
        {WitnessV1Taproot{XOnlyPubKey{bytes}}, R"({"isscript":true,"iswitness":true,"witness_version":1,"witness_program":")" + hex32 + "\"}"},
        {PayToAnchor{}, R"({"isscript":true,"iswitness":true})"},
        {WitnessUnknown{2u, std::vector<unsigned char>{0x4e, 0x73}}, R"({"iswitness":true,"witness_version":2,"witness_program":"4e73"})"},
        {ModernSigDestination{CScript{} << OP_1}, R"({"isscript":true,"iswitness":true})"},
    };
    for (const auto& [dest, json] : cases) {
        // The position within the variant identifies the failing kind of destination.
        SCOPED_TRACE(dest.index());
        EXPECT_EQ(DescribeDestination(dest).Serialize(), json);
    }
}
