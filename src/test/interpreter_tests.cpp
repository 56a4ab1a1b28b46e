// Interpreter pieces that the corpus cannot express: CastToBool, FindAndDelete, the code-separator
// position, the order of the modern opcodes' checks against a checker without data, and which
// exceptions the interpreter swallows.
#include <script/interpreter.h>

#include <test/util/script_spend.h>
#include <util/hex.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

using namespace script_test;

TEST(Interpreter, CastToBool)
{
    const struct {
        const char* hex;
        bool value;
    } cases[] = {
        {"", false},     {"00", false},   {"80", false},     {"0000", false}, {"000080", false},
        {"01", true},    {"008000", true}, {"8000", true},   {"0001", true},  {"ff", true},
    };
    for (const auto& c : cases) EXPECT_EQ(CastToBool(ParseHex(c.hex)), c.value) << c.hex;
}

TEST(Interpreter, PopstackOnEmptyStackIsARuntimeError)
{
    std::vector<valtype> stack;
    try {
        popstack(stack);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, "popstack(): stack empty");
    }
}

TEST(Interpreter, FindAndDeleteMatchesAtOpcodeBoundariesOnly)
{
    const struct {
        const char* script;
        const char* pattern;
        const char* result;
        int removed;
    } cases[] = {
        {"0302ff03", "0302ff03", "", 1},           // the whole script
        {"0302ff030302ff03", "0302ff03", "", 2},   // back-to-back copies all go
        {"0302ff03040302ff03", "0302ff03", "040302ff03", 1}, // the second copy is inside a push
        {"00", "", "00", 0},                       // an empty pattern removes nothing
        {"0302ff030302ff03", "02", "0302ff030302ff03", 0}, // never inside push data
        {"0302ff0303", "0302ff03", "03", 1},       // the rest (an unreadable push) is kept
        {"ab61ab", "ab", "61", 2},                 // opcodes, not only pushes
        {"4c0102ab4c0102", "4c0102", "ab", 2},     // a non-minimal push pattern
        {"0302ff034c", "4c", "0302ff03", 1},       // the last boundary is tested before the bad step
        {"4c09ab0302ff03", "0302ff03", "4c09ab0302ff03", 0}, // nothing after an unreadable step
        {"02ab0202ab02", "02ab02", "", 2},         // bytes at a boundary, even across ops
        {"6102ab026102ab02", "02ab02", "6161", 2},
        {"0302ff03ab0302ff03", "0302ff03ab", "0302ff03", 1}, // the walk moves on after a match
    };
    for (const auto& c : cases) {
        const Bytes s = ParseHex(c.script);
        const Bytes p = ParseHex(c.pattern);
        CScript script(s.begin(), s.end());
        const CScript pattern(p.begin(), p.end());
        EXPECT_EQ(FindAndDelete(script, pattern), c.removed) << c.script << " - " << c.pattern;
        EXPECT_EQ(HexStr(script), c.result) << c.script << " - " << c.pattern;
    }
}

TEST(Interpreter, CodeSeparatorPositionCountsEveryOpcode)
{
    const BaseSignatureChecker checker;
    const struct {
        const char* script;
        uint32_t pos;
    } cases[] = {
        {"1 1", 0xFFFFFFFF},
        {"[aabb] CODESEPARATOR 1", 1},
        {"1 DROP 1 CODESEPARATOR CODESEPARATOR", 4},
        {"0 IF CODESEPARATOR ENDIF 1", 0xFFFFFFFF}, // unexecuted
    };
    for (const auto& c : cases) {
        std::vector<valtype> stack;
        ScriptExecutionData execdata;
        execdata.m_codeseparator_pos = 7;
        ASSERT_TRUE(EvalScript(stack, ParseScriptText(c.script), 0, checker, SigVersion::WITNESS_V0, execdata));
        EXPECT_TRUE(execdata.m_codeseparator_pos_init);
        EXPECT_EQ(execdata.m_codeseparator_pos, c.pos) << c.script;
    }
}

TEST(Interpreter, ModernOpcodeAsksForTheMessageBeforeItsOperands)
{
    // The base checker has no transaction: the unified hash is unavailable, which must decide
    // the result whatever the operands look like.
    const BaseSignatureChecker checker;
    const char* scripts[] = {
        "1 1 CHECKMODERNSIG",           // no key hash, no key, no signature
        "push:31 1 1 CHECKMODERNSIG",   // a malformed key hash
        "1 1 CHECKMODERNPOLICY",        // no n at all
        "1 20 1 2 CHECKMODERNPOLICY",   // n out of range
    };
    for (const char* text : scripts) {
        std::vector<valtype> stack;
        ScriptError err;
        EXPECT_FALSE(EvalScriptNoExecData(stack, ParseScriptText(text), 0, checker, SigVersion::WITNESS_V0, &err));
        EXPECT_EQ(err, SCRIPT_ERR_EVAL_FALSE) << text;
    }
    // An unknown scheme is refused before the message is needed, with both numbers popped.
    std::vector<valtype> stack{valtype{5}, valtype{2}, valtype{1}};
    ScriptError err;
    EXPECT_FALSE(EvalModernSigOp(OP_CHECKMODERNSIG, stack, checker, false, &err));
    EXPECT_EQ(err, SCRIPT_ERR_EVAL_FALSE);
    EXPECT_EQ(stack, std::vector<valtype>{valtype{5}});
    // A malformed scheme number is a script-number error, even when called directly.
    stack = {valtype{0x01, 0x00}, valtype{1}};
    EXPECT_FALSE(EvalModernSigOp(OP_CHECKMODERNSIG, stack, checker, true, &err));
    EXPECT_EQ(err, SCRIPT_ERR_UNKNOWN_ERROR);
}

namespace {

/** A checker whose signature check throws, as an allocation failure deep inside it would. */
class ThrowingChecker : public BaseSignatureChecker
{
public:
    explicit ThrowingChecker(std::function<void()> thrower) : m_thrower(std::move(thrower)) {}
    bool CheckECDSASignature(const std::vector<unsigned char>&, const std::vector<unsigned char>&, const CScript&,
                             SigVersion, SighashRules) const override
    {
        m_thrower();
        return true;
    }

private:
    std::function<void()> m_thrower;
};

} // namespace

// Swallowing an allocation failure would turn a valid spend invalid on a node short of memory.
TEST(Interpreter, OnlyScriptNumberAndRangeErrorsAreCaught)
{
    const CScript script = ParseScriptText("[00] [02] CHECKSIG");
    {
        const ThrowingChecker checker([] { throw std::bad_alloc(); });
        std::vector<valtype> stack;
        EXPECT_THROW(EvalScriptNoExecData(stack, script, 0, checker, SigVersion::BASE), std::bad_alloc);
    }
    {
        const ThrowingChecker checker([] { throw std::length_error("vector"); });
        std::vector<valtype> stack;
        EXPECT_THROW(EvalScriptNoExecData(stack, script, 0, checker, SigVersion::BASE), std::length_error);
    }
    // A script number that is too long is caught and named.
    const BaseSignatureChecker checker;
    std::vector<valtype> stack;
    ScriptError err = SCRIPT_ERR_OK;
    EXPECT_FALSE(EvalScriptNoExecData(stack, ParseScriptText("[0000000001] 1ADD"), 0, checker, SigVersion::BASE, &err));
    EXPECT_EQ(err, SCRIPT_ERR_UNKNOWN_ERROR);
}

TEST(Interpreter, ErrorIsResetOnEntryAndStackKeptOnFailure)
{
    const BaseSignatureChecker checker;
    std::vector<valtype> stack;
    ScriptError err = SCRIPT_ERR_OP_COUNT;
    EXPECT_TRUE(EvalScriptNoExecData(stack, ParseScriptText("1"), 0, checker, SigVersion::BASE, &err));
    EXPECT_EQ(err, SCRIPT_ERR_OK);
    stack.clear();
    EXPECT_FALSE(EvalScriptNoExecData(stack, ParseScriptText("7 8 RETURN 9"), 0, checker, SigVersion::BASE, &err));
    EXPECT_EQ(err, SCRIPT_ERR_OP_RETURN);
    EXPECT_EQ(stack, (std::vector<valtype>{valtype{7}, valtype{8}}));
    // A null error pointer is allowed everywhere.
    EXPECT_FALSE(EvalScriptNoExecData(stack, ParseScriptText("RETURN"), 0, checker, SigVersion::BASE, nullptr));
}
