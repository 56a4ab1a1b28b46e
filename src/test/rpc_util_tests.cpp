#include <common/args.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;
constexpr auto REQUIRED = RPCArg::Presence::REQUIRED;
constexpr auto OMITTABLE = RPCArg::Presence::OMITTABLE;

UniValue Json(const std::string& text)
{
    UniValue value;
    if (!value.Parse(text)) throw std::runtime_error("bad test JSON: " + text);
    return value;
}

/** The "Internal bug detected" text of a failed check starts with the checked expression. */
void ExpectCheckFailure(const std::function<void()>& build, const std::string& expression)
{
    try {
        build();
        ADD_FAILURE() << "no failure for " << expression;
    } catch (const NonFatalCheckError& e) {
        EXPECT_EQ(std::string{e.what()}.rfind("Internal bug detected: " + expression + "\n", 0), 0U) << e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
    }
}

RPCHelpMan Describe(std::vector<RPCArg> args, RPCResultList results = RPCResult{RType::ANY_VALUE, "", ""},
                    RPCHelpMan::RPCMethodImpl fun = nullptr)
{
    return RPCHelpMan{"cmd", "", std::move(args), std::move(results), RPCHelpExamples{""}, std::move(fun)};
}

RPCArg Str(std::string name, RPCArg::Fallback fallback = REQUIRED) { return {std::move(name), Type::STR, std::move(fallback), ""}; }
RPCArg Num(std::string name, RPCArg::Fallback fallback = REQUIRED) { return {std::move(name), Type::NUM, std::move(fallback), ""}; }

RPCArg Options(std::string name, std::vector<RPCArg> fields)
{
    return {std::move(name), Type::OBJ_NAMED_PARAMS, OMITTABLE, "", std::move(fields)};
}

RPCArg AlsoPositional(std::string name)
{
    return {std::move(name), Type::NUM, OMITTABLE, "", RPCArgDisplayOptions{.also_positional = true}};
}

JSONRPCRequest Call(const std::string& params, JSONRPCRequest::Mode mode = JSONRPCRequest::EXECUTE)
{
    JSONRPCRequest request;
    request.method = "cmd";
    request.params = Json(params);
    request.mode = mode;
    return request;
}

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
    ~DocCheck() { g_args.ForceSetValue("-rpcdoccheck", "0"); }
};

} // namespace

TEST(RpcDescription, ConstructionChecks)
{
    struct Case {
        const char* what;
        std::function<void()> build;
        const char* expression; // empty: builds
    };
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
        if (std::string{c.expression}.empty()) {
            EXPECT_NO_THROW(c.build());
        } else {
            ExpectCheckFailure(c.build, c.expression);
        }
    }
    EXPECT_THROW((RPCArg{"x", std::vector<Type>{}, REQUIRED, ""}), std::out_of_range);
}

TEST(RpcDescription, ArgumentQueries)
{
    const RPCArg aliased{"type|format", {Type::STR, Type::ARR}, REQUIRED, ""};
    EXPECT_EQ(aliased.m_type, Type::STR);
    EXPECT_EQ(aliased.PrimaryName(), "type");
    ExpectCheckFailure([&] { aliased.GetName(); }, "std::string::npos == m_names.find('|')");
    const RPCArg single = Str("hash");
    EXPECT_EQ(single.PrimaryName(), "hash");
    EXPECT_EQ(single.GetName(), "hash");

    EXPECT_FALSE(Str("a", REQUIRED).MayBeOmitted());
    EXPECT_TRUE(Str("a", OMITTABLE).MayBeOmitted());
    EXPECT_TRUE(Str("a", RPCArg::DefaultText{"x"}).MayBeOmitted());
    EXPECT_TRUE(Str("a", RPCArg::Default{"x"}).MayBeOmitted());

    EXPECT_EQ((RPCArg{"a", Type::AMOUNT, REQUIRED, ""}.TypeText()), "numeric or string");
    EXPECT_EQ((RPCArg{"r", Type::RANGE, REQUIRED, ""}.TypeText()), "numeric or array");
    EXPECT_EQ((RPCArg{"u", Type::OBJ_USER_KEYS, REQUIRED, "", std::vector<RPCArg>{}}.TypeText()), "json object");

    EXPECT_EQ(RPCHelpExamples{""}.FormatSection(), "");
    EXPECT_EQ(RPCHelpExamples{"> x\n"}.FormatSection(), "\nExamples:\n> x\n");

    const RPCHelpMan help = Describe({Str("a"), Options("o", {Num("x|y", OMITTABLE), Num("z", OMITTABLE)})});
    const std::vector<std::pair<std::string, bool>> expected{{"a", false}, {"x|y", true}, {"z", true}, {"o", false}};
    EXPECT_EQ(help.CollectArgNames(), expected);
}

TEST(RpcHelpText, WorkedExamples)
{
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
    EXPECT_EQ(demo.FormatArgsCli(), "inputs:json array,replaceable:boolean,options:json object");
}

TEST(RpcHelpText, Signatures)
{
    const RPCResult any{RType::ANY_VALUE, "", ""};
    struct Case {
        std::vector<RPCArg> args;
        const char* first_line;
    };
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
        EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
    }

    // A first hidden argument hides every row; args_cli still lists all.
    const RPCHelpMan hidden{"cmd", " \n\t", {{"secret", Type::NUM, OMITTABLE, "", RPCArgDisplayOptions{.hidden_in_help = true}}, Str("path", REQUIRED)},
                            any, RPCHelpExamples{""}};
    EXPECT_EQ(hidden.FormatHelpText(), "cmd\n\n\n");
    const RPCHelpMan cli{"cmd", "", {{"secret", Type::NUM, OMITTABLE, "", RPCArgDisplayOptions{.hidden_in_help = true}}, {"p", Type::STR, REQUIRED, "The FILE name"}},
                         any, RPCHelpExamples{""}};
    EXPECT_EQ(cli.FormatArgsCli(), "secret:numeric,p:file");
    EXPECT_EQ(Describe({}).FormatArgsCli(), "");

    // A quoted summary of a non-string is refused only under -rpcdoccheck.
    const RPCHelpMan quoted = Describe({{"n", Type::NUM, REQUIRED, "", RPCArgDisplayOptions{.oneline_description = "\"n\""}}});
    EXPECT_NO_THROW(quoted.FormatHelpText());
    DocCheck on;
    try {
        quoted.FormatHelpText();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}.rfind("Internal bug detected: non-string RPC arg \"n\" quotes oneline_description:\n\"n\"\n", 0), 0U) << e.what();
    }
}

TEST(RpcHelpText, ArgumentRows)
{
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
    const std::string rows = text.substr(text.find("\nArguments:\n"));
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

    const RPCHelpMan one_override = Describe({{"a", Type::NUM, REQUIRED, "", RPCArgDisplayOptions{.type_text_override = {"x"}}}});
    EXPECT_THROW(one_override.FormatHelpText(), std::out_of_range);
    // An aliased member cannot be shown with a key.
    const RPCHelpMan aliased_member = Describe({{"o", Type::OBJ, REQUIRED, "", {Num("a|b")}}});
    ExpectCheckFailure([&] { aliased_member.FormatHelpText(); }, "std::string::npos == m_names.find('|')");
}

TEST(RpcHelpText, ResultRows)
{
    const auto render = [](const RPCResultList& results) { return results.FormatHelpText(); };
    EXPECT_EQ(render(RPCResult{RType::ANY_VALUE, "", ""}), "");
    EXPECT_EQ(render({RPCResult{"for verbosity = 0", RType::STR_HEX, "", "hex data", {}}, RPCResult{"otherwise", RType::NUM_TIMESTAMP, "", "", {}}}),
              "\nResult (for verbosity = 0):\n\"hex\"    (string) hex data\n"
              "\nResult (otherwise):\nxxx    (numeric)\n");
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
    EXPECT_EQ(render(RPCResult{RType::ARR_FIXED_LENGTH, "", "", {{RType::NUM, "", "first"}, {RType::STR, "", "second"}}}),
              "\nResult:\n"
              "[           (json array)\n"
              "  n,        (numeric) first\n"
              "  \"str\"     (string) second\n"
              "]\n");
    EXPECT_EQ(render(RPCResult{RType::ARR, "", "", {{RType::NUM, "", "first"}, {RType::ELLIPSIS, "", "more"}}}),
              "\nResult:\n"
              "[         (json array)\n"
                  "  n,      (numeric) first\n"
                  "  ...     more\n"
                  "]\n");
    ExpectCheckFailure([&] { render(RPCResult{RType::OBJ, "", "", {{RType::ANY_VALUE, "v", ""}}}); }, "Unreachable code reached (non-fatal)");
}

TEST(RpcHelpText, RowLayout)
{
    HelpSections sections;
    sections.PushRow({"1. a", "(string) first\n  second\n\nfourth\n"});
    sections.PushRow({"12345", ""});
    EXPECT_EQ(sections.ToString(), "1. a     (string) first\n         second\n         \nfourth\n         \n12345\n");

    HelpSections bad;
    bad.PushRow({"a\nb", "x"});
    ExpectCheckFailure([&] { bad.ToString(); }, "s.m_left.find('\\n') == std::string::npos");
}

TEST(RpcHandleRequest, ArgumentCountAndHelp)
{
    int runs = 0;
    const auto run = [&](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { ++runs; return UniValue{}; };
    const RPCHelpMan help = Describe({Str("s"), Num("n", OMITTABLE)}, RPCResult{RType::ANY_VALUE, "", ""}, run);
    const std::string text = help.FormatHelpText();
    for (const char* params : {"[]", R"(["a",1,2])"}) EXPECT_EQ(HelpThrown(help, Call(params)), text) << params;
    EXPECT_NO_THROW(help.HandleRequest(Call(R"(["a"])")));
    EXPECT_NO_THROW(help.HandleRequest(Call(R"(["a",1])")));
    EXPECT_EQ(runs, 2);

    EXPECT_EQ(HelpThrown(help, Call(R"(["a"])", JSONRPCRequest::HELP)), text);
    EXPECT_EQ(runs, 2);

    // The "format" command passes its request on and picks the format by its second parameter.
    JSONRPCRequest format = Call(R"(["cmd","args_cli"])", JSONRPCRequest::HELP);
    format.method = "format";
    EXPECT_EQ(HelpThrown(help, format), "s:string,n:numeric");
    format.params = Json(R"(["cmd","man"])");
    EXPECT_EQ(HelpThrown(help, format), "unrecogonized help format");
    format.params = Json(R"(["cmd"])");
    EXPECT_THROW(help.HandleRequest(format), UniValue::type_error);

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
    EXPECT_THROW(no_handler.HandleRequest(Call("[]")), std::bad_function_call);
}

TEST(RpcHandleRequest, ArgumentTypes)
{
    const auto ok = [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return true; };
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
            EXPECT_EQ(error["code"].getInt<int>(), RPC_TYPE_ERROR);
            EXPECT_EQ(error["message"].AsString(), c.error);
        }
    }
}

TEST(RpcHandleRequest, TypedAccessors)
{
    const std::vector<RPCArg> args{
        Str("s"),
        {"flag", Type::BOOL, RPCArg::Default{true}, ""},
        {"count|n", Type::NUM, RPCArg::Default{7}, ""},
        {"big", Type::NUM, RPCArg::Default{UniValue{UniValue::VNUM, "18446744073709551615"}}, ""},
        {"hint", Type::NUM, RPCArg::DefaultText{"about 3"}, ""},
        {"opt", Type::STR, OMITTABLE, ""},
        {"obj", Type::OBJ, OMITTABLE, "", std::vector<RPCArg>{}},
    };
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
        ExpectCheckFailure([&] { self.Arg<int>("hint"); }, "required || std::holds_alternative<RPCArg::Default>(param.m_fallback)");
        ExpectCheckFailure([&] { self.Arg<std::string>("opt"); }, "required || std::holds_alternative<RPCArg::Default>(param.m_fallback)");
        return UniValue{};
    };
    const RPCHelpMan help = Describe(args, RPCResult{RType::ANY_VALUE, "", ""}, handler);
    help.HandleRequest(Call(R"(["text"])"));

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
    const auto returning = [](const std::string& json) {
        return [json](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return Json(json); };
    };
    const RPCResult numbers{RType::ARR, "", "", {{RType::NUM, "", ""}}};
    const RPCResult object{RType::OBJ, "", "",
                           {{RType::NUM, "n", ""}, {RType::STR, "opt", /*optional=*/true, ""}, {RType::ANY_VALUE, "any", ""}, {RType::NUM, "free", "", {}, /*no_type_check=*/true}}};
    const RPCResult dynamic{RType::OBJ_DYNAMIC_KEYS, "", "", {{RType::BOOL, "k", ""}}};
    const RPCResult fixed{RType::ARR_FIXED_LENGTH, "", "", {{RType::NUM, "", ""}, {RType::STR, "", ""}}};
    const RPCResult open_object{RType::OBJ, "", "", {{RType::ELLIPSIS, "", ""}}};
    struct Case {
        RPCResultList results;
        const char* value;
        const char* explanation; // empty: accepted
    };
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
            EXPECT_EQ(std::string{e.what()}.rfind(expected, 0), 0U) << e.what();
            EXPECT_NE(std::string{e.what()}.find("\nPlease report this issue here: "), std::string::npos);
        }
    }
}
