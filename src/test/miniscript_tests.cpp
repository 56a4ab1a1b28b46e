// Miniscript: types and lengths, text and script round trips, decoder refusals, the thresh
// figures against the full table, deep trees on a small stack, repeated keys in the descriptor
// key adapter, and the descriptor branch.

#include <script/descriptor.h>
#include <script/descriptor_miniscript.h>
#include <script/miniscript.h>
#include <script/signingprovider.h>
#include <crypto/hash.h>
#include <util/hex.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

using miniscript::Fragment;
using miniscript::MiniscriptContext;
using miniscript::NodeRef;
using miniscript::operator""_mst;

namespace {

/** Keys "k0".."k63": key i is the bytes 02 i i ... (33) or i i ... (32); nothing is checked on
 *  the curve, which neither the text nor the script form needs. */
struct TestCtx {
    using Key = uint32_t;
    // Decides the key form, 33 bytes in P2WSH or 32 in tapscript, and through MsCtx the rules the
    // library applies.
    MiniscriptContext ctx;

    MiniscriptContext MsCtx() const { return ctx; }
    bool KeyLess(Key a, Key b) const { return a < b; }
    // Accepts "k" followed by a decimal number below 64, so k63 is the last key and k64 is
    // refused. An empty name fails too, which is what makes "pk()" unparsable.
    template <typename I>
    std::optional<Key> FromString(I b, I e) const
    {
        std::string s(b, e);
        if (s.size() < 2 || s[0] != 'k') return std::nullopt;
        const auto n = ParseDecimalInteger<uint32_t>(s.substr(1));
        if (!n || *n >= 64) return std::nullopt;
        return *n;
    }
    std::optional<std::string> KeyText(Key k) const { return "k" + ::ToString(k); }
    std::vector<unsigned char> KeyBytes(Key k) const
    {
        // The fill byte is k + 1: k0 repeats 01 and k1 repeats 02. In P2WSH the first byte is then
        // overwritten with 02, so the keys differ in the remaining 32 bytes.
        std::vector<unsigned char> v(miniscript::IsTapscript(ctx) ? 32 : 33, static_cast<unsigned char>(k + 1));
        if (!miniscript::IsTapscript(ctx)) v[0] = 2;
        return v;
    }
    std::vector<unsigned char> KeyHashBytes(Key k) const
    {
        const auto kb = KeyBytes(k);
        const uint160 h = Hash160(kb);
        return {h.begin(), h.end()};
    }
    // Finds the key by trying the 64 candidates in the current context. The comparison includes
    // the length, so a 32-byte push finds no key in P2WSH and a 33-byte push finds none in
    // tapscript; the decoder tests depend on that.
    template <typename I>
    std::optional<Key> FromPKBytes(I b, I e) const
    {
        std::vector<unsigned char> v(b, e);
        for (Key k = 0; k < 64; ++k) {
            if (KeyBytes(k) == v) return k;
        }
        return std::nullopt;
    }
    // A script with pk_h carries just the hash, so the key is found by hashing the candidates. The
    // hash covers the context's key form, which makes the same key number hash differently in
    // P2WSH and tapscript.
    template <typename I>
    std::optional<Key> FromPKHBytes(I b, I e) const
    {
        std::vector<unsigned char> v(b, e);
        for (Key k = 0; k < 64; ++k) {
            if (KeyHashBytes(k) == v) return k;
        }
        return std::nullopt;
    }
};

const TestCtx WSH{MiniscriptContext::P2WSH};
const TestCtx TAP{MiniscriptContext::TAPSCRIPT};

// A null result means the text was refused. An ill-typed expression can still come back as a node
// with the empty type, so tests that need a usable tree must look at the type or call IsWellFormed
// as well.
NodeRef<uint32_t> Parse(const std::string& s, const TestCtx& ctx)
{
    return miniscript::internal::Parse<uint32_t>(Span<const char>{s}, ctx);
}

/** The letters of a type, for readable expectations. */
std::string Letters(miniscript::Type t)
{
    std::string out;
    const std::pair<char, miniscript::Type> table[] = {
        {'B', "B"_mst}, {'V', "V"_mst}, {'K', "K"_mst}, {'W', "W"_mst}, {'z', "z"_mst}, {'o', "o"_mst}, {'n', "n"_mst},
        {'d', "d"_mst}, {'u', "u"_mst}, {'e', "e"_mst}, {'f', "f"_mst}, {'s', "s"_mst}, {'m', "m"_mst}};
    // Reports the letters in this table and no other property; the timelock flags are tested
    // separately with Has. Each entry asks whether t contains that property, so the empty type
    // gives an empty string.
    for (const auto& [c, ty] : table) {
        if (t << ty) out += c;
    }
    return out;
}

const std::string H32(64, 'a');
const std::string H20(40, 'b');

TEST(MiniscriptTests, TypesAndLengths)
{
    struct Case {
        std::string text;
        bool tap;
        std::string type; // letters; "" for the empty type
        size_t len;
    };
    // Lengths can be added up by hand. pk is a 34-byte key push plus CHECKSIG, 35, and v: keeps 35
    // because CHECKSIG turns into CHECKSIGVERIFY, while older(144) grows from 4 to 5 by a separate
    // VERIFY. The thresh is 35 + 2 * 36 for the swapped children, two ADDs, the number and EQUAL:
    // 111.
    const Case cases[] = {
        {"pk(k1)", false, "Bonduesm", 35},
        {"pk(k1)", true, "Bonduesm", 34},
        {"v:pk(k1)", false, "Vonfsm", 35},
        {"older(144)", false, "Bzfm", 4},
        {"v:older(144)", false, "Vzfm", 5},
        {"pkh(k1)", false, "Bnduesm", 25},
        {"multi(2,k1,k2,k3)", false, "Bnduesm", 105},
        {"multi_a(2,k1,k2,k3)", true, "Budems", 104},
        {"thresh(2,pk(k1),s:pk(k2),s:pk(k3))", false, "Bduesm", 111},
        {"dv:older(144)", true, "Bonduem", 8},
        {"dv:older(144)", false, "Bondem", 8},
        {"thresh(1,older(144))", false, "", 0},
        {"vcv:pk_k(k1)", false, "", 0},
        {"and_v(pk(k1),pk(k2))", false, "", 0},
        {"sha256(" + H32 + ")", false, "Bondum", 39},
        {"ripemd160(" + H20 + ")", false, "Bondum", 27},
        {"or_i(pk(k1),pk(k2))", false, "Budsm", 73},
        {"andor(pk(k1),pk(k2),pk(k3))", false, "Budesm", 108},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto node = Parse(c.text, c.tap ? TAP : WSH);
        ASSERT_TRUE(node);
        // These texts parse but do not type-check. For example, and_v needs a V expression first
        // and pk(k1) is a B.
        if (c.type.empty()) {
            EXPECT_EQ(node->type, miniscript::Type{});
        } else {
            // Every listed letter is present and nothing else among the letters.
            std::string got = Letters(node->type);
            std::string want = c.type;
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want);
            EXPECT_EQ(node->ScriptSize(), c.len);
            // ScriptSize is computed from the tree without building the script, so it is held
            // against the bytes really produced.
            EXPECT_EQ(node->ToScript(c.tap ? TAP : WSH).size(), c.len);
        }
    }
    // Timelock properties and their mixing.
    EXPECT_TRUE(Parse("older(4194304)", WSH)->type.Has(miniscript::REL_TIME));
    // A lock time below 500000000 is a block height and from there on a timestamp, so the two
    // cases sit on either side of the border.
    EXPECT_TRUE(Parse("after(499999999)", WSH)->type.Has(miniscript::ABS_HEIGHT));
    EXPECT_TRUE(Parse("after(500000000)", WSH)->type.Has(miniscript::ABS_TIME));
    // One transaction has one lock time, which cannot be a height and a timestamp at once. and_v
    // needs both locks and is therefore mixed; or_i needs one of them. For thresh it depends on k:
    // with 1 no two locks are needed together, with 2 they may be.
    EXPECT_FALSE(Parse("and_v(v:after(100),after(500000000))", WSH)->HasNoTimelockMix());
    EXPECT_TRUE(Parse("or_i(after(100),after(500000000))", WSH)->HasNoTimelockMix());
    EXPECT_TRUE(Parse("thresh(1,pk(k1),sln:after(100),sln:after(500000000))", WSH)->HasNoTimelockMix());
    EXPECT_FALSE(Parse("thresh(2,pk(k1),sln:after(100),sln:after(500000000))", WSH)->HasNoTimelockMix());
    // Shape checks throw on nodes no parser makes.
    EXPECT_THROW(miniscript::MakeNode<uint32_t>(MiniscriptContext::P2WSH, Fragment::OLDER, 0u), NonFatalCheckError);
    EXPECT_THROW(miniscript::MakeNode<uint32_t>(MiniscriptContext::P2WSH, Fragment::SHA256, std::vector<unsigned char>(20)),
                 NonFatalCheckError);
    EXPECT_THROW(miniscript::MakeNode<uint32_t>(MiniscriptContext::TAPSCRIPT, Fragment::MULTI, std::vector<uint32_t>{1}, 1u),
                 NonFatalCheckError);
    EXPECT_THROW(miniscript::MakeNode<uint32_t>(MiniscriptContext::P2WSH, Fragment::MULTI_A, std::vector<uint32_t>{1}, 1u),
                 NonFatalCheckError);
}

/** A copy of a packed field, for gtest's comparisons, which take references. */
template <typename T>
T MiniscriptCopy(T value)
{
    return value;
}

TEST(MiniscriptTests, ResourceFigures)
{
    const auto pk = Parse("pk_k(k1)", WSH);
    // A P2WSH signature counts 72 bytes plus its length byte, 73; in tapscript it is 65 plus 1.
    // pk_h adds the key push of 34, giving 107, and its dissatisfaction is an empty element plus
    // the key, 35.
    EXPECT_EQ(MiniscriptCopy(pk->witness_size.sat.value), 73u);
    EXPECT_EQ(MiniscriptCopy(Parse("pk_k(k1)", TAP)->witness_size.sat.value), 66u);
    const auto pkh = Parse("pk_h(k1)", WSH);
    EXPECT_EQ(MiniscriptCopy(pkh->witness_size.sat.value), 107u);
    EXPECT_EQ(MiniscriptCopy(pkh->witness_size.nsat.value), 35u);
    const auto multi = Parse("multi(2,k1,k2,k3)", WSH);
    // One CHECKMULTISIG plus its three keys make 4 ops.
    EXPECT_EQ(*multi->GetOps(), 4u);
    // Satisfying takes three elements, the dummy and two signatures, and leaves one: a net
    // difference of 2. At the peak the stack also holds k, three keys and n, so 8 elements against
    // the final 1 give an excess of 7.
    EXPECT_EQ(MiniscriptCopy(multi->stack_size.sat.net_diff), 2);
    EXPECT_EQ(MiniscriptCopy(multi->stack_size.sat.exec_excess), 7);
    EXPECT_EQ(MiniscriptCopy(multi->witness_size.sat.value), 147u);
    const auto multi_a = Parse("multi_a(2,k1,k2,k3)", TAP);
    EXPECT_EQ(MiniscriptCopy(multi_a->ops.count), 4u);
    EXPECT_EQ(MiniscriptCopy(multi_a->witness_size.sat.value), 133u);
    const auto older = Parse("older(1)", WSH);
    // older has no dissatisfaction, which is expressed by an invalid figure and not by a size of
    // 0.
    EXPECT_FALSE(MiniscriptCopy(older->ops.nsat.valid));
    EXPECT_FALSE(MiniscriptCopy(older->stack_size.nsat.valid));
    EXPECT_EQ(MiniscriptCopy(Parse("v:older(1)", WSH)->ops.count), 2u);
    const auto th = Parse("thresh(2,pk(k1),s:pk(k2),s:pk(k3))", WSH);
    // Two signatures of 73 and one empty element of 1 make 147; leaving three children unsatisfied
    // costs three empty elements.
    EXPECT_EQ(MiniscriptCopy(th->witness_size.sat.value), 147u);
    EXPECT_EQ(MiniscriptCopy(th->witness_size.nsat.value), 3u);
    EXPECT_TRUE(Parse("and_v(v:0,pk(k1))", WSH)->HasNoSatisfaction());
}

/** The whole thresh table, as the figures are defined, for the fast forms to be checked by. */
template <typename T, typename Combine, typename Alt>
std::pair<T, T> TableThresh(const std::vector<std::pair<T, T>>& subs, uint32_t k, T start, Combine plus, Alt alt,
                            std::function<T(T, size_t)> after_child)
{
    std::vector<T> table{start};
    for (size_t i = 0; i < subs.size(); ++i) {
        std::vector<T> next(table.size() + 1);
        next[0] = after_child(plus(table[0], subs[i].second), i);
        for (size_t j = 1; j < table.size(); ++j) {
            // j satisfied children arise in two ways: j before and this one dissatisfied, or j - 1
            // before and this one satisfied. The first and last entries have one way each and are
            // set outside the loop.
            next[j] = after_child(alt(plus(table[j], subs[i].second), plus(table[j - 1], subs[i].first)), i);
        }
        next[table.size()] = after_child(plus(table.back(), subs[i].first), i);
        table = std::move(next);
    }
    return {table[k], table[0]};
}

TEST(MiniscriptTests, ThreshFiguresMatchTable)
{
    using miniscript::MiniscriptMaxInt;
    using miniscript::StackEffect;
    std::mt19937 rng(7);
    for (int iter = 0; iter < 3000; ++iter) {
        const size_t n = 1 + rng() % 9;
        const uint32_t k = 1 + rng() % n;
        std::vector<std::pair<MiniscriptMaxInt, MiniscriptMaxInt>> ints;
        std::vector<std::pair<StackEffect, StackEffect>> stacks;
        for (size_t i = 0; i < n; ++i) {
            // About one figure in five is invalid, so impossible branches travel through sums and
            // alternatives as well.
            const auto mi = [&]() { return rng() % 5 == 0 ? MiniscriptMaxInt{} : MiniscriptMaxInt(rng() % 100); };
            // The excess is drawn at or above both 0 and d, because the peak of a stack cannot lie
            // below its height at the start or at the end. d runs from -2 to 4.
            const auto se = [&]() {
                if (rng() % 5 == 0) return StackEffect{};
                const int32_t d = static_cast<int32_t>(rng() % 7) - 2;
                return StackEffect(d, std::max<int32_t>(0, d) + static_cast<int32_t>(rng() % 4));
            };
            ints.emplace_back(mi(), mi());
            stacks.emplace_back(se(), se());
        }
        const auto [isat, insat] = miniscript::internal::ThreshMaxInt(ints, k);
        const auto [rsat, rnsat] = TableThresh<MiniscriptMaxInt>(
            ints, k, MiniscriptMaxInt(0), [](auto a, auto b) { return a + b; }, [](auto a, auto b) { return a | b; },
            [](MiniscriptMaxInt v, size_t) { return v; });
        ASSERT_EQ(MiniscriptCopy(isat.valid), MiniscriptCopy(rsat.valid));
        // The value is compared just for valid figures; for an invalid one the two computations
        // need not agree on what the field holds.
        if (isat.valid) {
            ASSERT_EQ(MiniscriptCopy(isat.value), MiniscriptCopy(rsat.value));
        }
        ASSERT_EQ(MiniscriptCopy(insat.valid), MiniscriptCopy(rnsat.valid));
        if (insat.valid) {
            ASSERT_EQ(MiniscriptCopy(insat.value), MiniscriptCopy(rnsat.value));
        }

        const auto [ssat, snsat] = miniscript::internal::ThreshStack(stacks, k);
        // The hook adds the effect of OP_ADD after the second and later children, since the script
        // adds each new result to the running count. The first child has nothing to be added to.
        const auto [tsat, tnsat] = TableThresh<StackEffect>(
            stacks, k, StackEffect::Empty(), [](auto a, auto b) { return a + b; }, [](auto a, auto b) { return a | b; },
            [](StackEffect v, size_t i) { return i == 0 ? v : v + StackEffect::TwoOperand(); });
        ASSERT_EQ(MiniscriptCopy(ssat.valid), MiniscriptCopy(tsat.valid)) << iter;
        if (ssat.valid) {
            ASSERT_EQ(MiniscriptCopy(ssat.net_diff), MiniscriptCopy(tsat.net_diff)) << iter;
            ASSERT_EQ(MiniscriptCopy(ssat.exec_excess), MiniscriptCopy(tsat.exec_excess)) << iter;
        }
        ASSERT_EQ(MiniscriptCopy(snsat.valid), MiniscriptCopy(tnsat.valid));
        if (snsat.valid) {
            ASSERT_EQ(MiniscriptCopy(snsat.net_diff), MiniscriptCopy(tnsat.net_diff));
            ASSERT_EQ(MiniscriptCopy(snsat.exec_excess), MiniscriptCopy(tnsat.exec_excess));
        }
    }
}

/** Random well-typed-or-not trees from a small grammar, printed as text. */
std::string RandomText(std::mt19937& rng, bool tap, int depth)
{
    static const char* leaves_wsh[] = {"pk(k%d)", "pkh(k%d)", "pk_k(k%d)", "older(%d)", "after(%d)", "0", "1",
                                       "multi(1,k%d,k9)"};
    static const char* leaves_tap[] = {"pk(k%d)", "pkh(k%d)", "pk_k(k%d)", "older(%d)", "after(%d)", "0", "1",
                                       "multi_a(1,k%d,k9)"};
    const auto leaf = [&]() {
        const char* f = (tap ? leaves_tap : leaves_wsh)[rng() % 8];
        std::string s = f;
        const auto pos = s.find("%d");
        // Numbers run from 1 to 8, so the fixed k9 in the multi leaves cannot equal the drawn key.
        if (pos != std::string::npos) s.replace(pos, 2, ::ToString(1 + rng() % 8));
        if (rng() % 6 == 0) s = "sha256(" + H32 + ")";
        return s;
    };
    if (depth <= 0 || rng() % 3 == 0) return leaf();
    static const char* wraps[] = {"a:", "s:", "c:", "d:", "v:", "j:", "n:", "t:", "u:", "l:"};
    switch (rng() % 4) {
    case 0: {
        // Letters join one prefix: "a" over "s:X" is "as:X".
        const std::string letter(1, wraps[rng() % 10][0]);
        const std::string child = RandomText(rng, tap, depth - 1);
        const auto colon = child.find(':');
        // A colon alone does not prove a prefix: in "and_v(v:pk(k1),1)" it belongs to an inner
        // expression. Requiring lowercase letters up to the first colon rules that out, since "_"
        // and "(" fail.
        const bool prefixed = colon != std::string::npos && colon > 0 &&
                              std::all_of(child.begin(), child.begin() + colon, [](char c) { return c >= 'a' && c <= 'z'; });
        // The parser refuses "vv:", so a second v is dropped and the child returned as it is.
        if (letter == "v" && prefixed && child[0] == 'v') return child;
        return letter + (prefixed ? "" : ":") + child;
    }
    case 1: {
        static const char* combs[] = {"and_v", "and_b", "or_b", "or_c", "or_d", "or_i", "and_n"};
        return std::string(combs[rng() % 7]) + "(" + RandomText(rng, tap, depth - 1) + "," + RandomText(rng, tap, depth - 1) + ")";
    }
    case 2:
        return "andor(" + RandomText(rng, tap, depth - 1) + "," + RandomText(rng, tap, depth - 1) + "," +
               RandomText(rng, tap, depth - 1) + ")";
    default: {
        const int n = 1 + rng() % 4;
        std::string s = "thresh(" + ::ToString(1 + rng() % n);
        for (int i = 0; i < n; ++i) s += "," + RandomText(rng, tap, depth - 1);
        return s + ")";
    }
    }
}

// Compares structure alone: fragment, k, keys, data and children. Types and duplicate flags are
// left to the callers. The number of children is compared before they are paired, which keeps the
// index valid for both nodes.
bool SameTree(const miniscript::Node<uint32_t>& a, const miniscript::Node<uint32_t>& b)
{
    std::vector<std::pair<const miniscript::Node<uint32_t>*, const miniscript::Node<uint32_t>*>> stack{{&a, &b}};
    while (!stack.empty()) {
        auto [x, y] = stack.back();
        stack.pop_back();
        if (x->fragment != y->fragment || x->k != y->k || x->keys != y->keys || x->data != y->data ||
            x->subs.size() != y->subs.size()) {
            return false;
        }
        for (size_t i = 0; i < x->subs.size(); ++i) stack.emplace_back(x->subs[i].get(), y->subs[i].get());
    }
    return true;
}

TEST(MiniscriptTests, RoundTrips)
{
    std::mt19937 rng(11);
    int valid = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        const bool tap = iter % 2;
        const TestCtx& ctx = tap ? TAP : WSH;
        const std::string text = RandomText(rng, tap, 4);
        const auto node = Parse(text, ctx);
        // Ill-typed trees must parse and print too, so the text half runs for each iteration; the
        // script half is limited to well-formed top levels.
        ASSERT_TRUE(node) << text;
        // Text: the canonical form parses back to the same tree.
        const auto printed = node->ToString(ctx);
        ASSERT_TRUE(printed);
        const auto again = Parse(*printed, ctx);
        ASSERT_TRUE(again) << *printed;
        ASSERT_TRUE(SameTree(*node, *again)) << text << " -> " << *printed;
        ASSERT_EQ(*again->ToString(ctx), *printed);
        if (!node->IsWellFormedTopLevel()) continue;
        ++valid;
        // Script: its length is the computed one, and it decodes to the same script.
        const CScript script = node->ToScript(ctx);
        ASSERT_EQ(script.size(), node->ScriptSize()) << text;
        const auto decoded = miniscript::MiniscriptFromScript(script, ctx);
        ASSERT_TRUE(decoded) << text;
        // Scripts are compared here and not trees, because two trees can share a script: the and_v
        // pair after the loop does. The decoder may return the other one.
        ASSERT_EQ(decoded->ToScript(ctx), script) << text;
        ASSERT_EQ(decoded->type, node->type) << text;
        // Clone copies the tree with fresh duplicate flags.
        const auto copy = node->Clone();
        ASSERT_TRUE(SameTree(*copy, *node));
        ASSERT_FALSE(copy->duplicate_keys.has_value());
    }
    // Keeps the test from passing emptily: should the generator yield hardly any valid trees, the
    // script checks above would be skipped almost throughout.
    EXPECT_GT(valid, 200);
    // Equal scripts, the and_v outside.
    const auto x = Parse("and_v(v:pk(k1),c:pk_k(k2))", WSH);
    const auto y = Parse("c:and_v(v:pk(k1),pk_k(k2))", WSH);
    EXPECT_EQ(x->ToScript(WSH), y->ToScript(WSH));
    EXPECT_EQ(*miniscript::MiniscriptFromScript(y->ToScript(WSH), WSH)->ToString(WSH), "and_v(v:pk(k1),pk(k2))");
}

TEST(MiniscriptTests, CanonicalText)
{
    // The printer picks the shortest sugar. or_i(0,0) fits both l: and u:, and l: is expected;
    // leading zeros and uppercase hex vanish.
    const std::pair<std::string, std::string> cases[] = {
        {"c:pk_k(k1)", "pk(k1)"},
        {"c:pk_h(k1)", "pkh(k1)"},
        {"and_v(pk(k1),1)", "t:pk(k1)"},
        {"or_i(0,pk(k1))", "l:pk(k1)"},
        {"or_i(pk(k1),0)", "u:pk(k1)"},
        {"or_i(0,0)", "l:0"},
        {"andor(pk(k1),pk(k2),0)", "and_n(pk(k1),pk(k2))"},
        {"after(007)", "after(7)"},
        {"sha256(" + std::string(64, 'A') + ")", "sha256(" + std::string(64, 'a') + ")"},
        {"av:pk(k1)", "av:pk(k1)"},
    };
    for (const auto& [in, out] : cases) {
        const auto node = Parse(in, WSH);
        ASSERT_TRUE(node) << in;
        EXPECT_EQ(*node->ToString(WSH), out);
    }
    // Texts that do not parse.
    const std::string bad[] = {":pk(k1)", "vv:pk(k1)", "V:pk(k1)", "x:pk(k1)", "pk()", "after(0)", "after(-1)", "after(+5)",
                               "after(2147483648)", "older()", "thresh(0,pk(k1))", "thresh(2,pk(k1))", "thresh(1)",
                               "multi(1,k1)x", "multi(3,k1,k2)", "multi(1,)", "pk(k1) ", "sha256(" + std::string(62, 'a') + ")",
                               "sha256(" + std::string(63, 'a') + ")", "ripemd160(" + H32 + ")", "multi_a(1,k1)"};
    for (const auto& b : bad) EXPECT_FALSE(Parse(b, WSH)) << b;
    EXPECT_FALSE(Parse("multi(1,k1)", TAP));
    EXPECT_TRUE(Parse("after(2147483647)", WSH));
    EXPECT_TRUE(Parse("thresh(1,pk(k1))", WSH));
    std::string twenty = "multi(1";
    for (int i = 0; i < 20; ++i) twenty += ",k" + ::ToString(i);
    // The loop adds k0 to k19, twenty keys, which is accepted; k20 makes twenty-one and is
    // refused.
    EXPECT_TRUE(Parse(twenty + ")", WSH));
    EXPECT_FALSE(Parse(twenty + ",k20)", WSH));
    // A printer that cannot give a key gives no text at all.
    struct NoKey : TestCtx {
        // This hides the base method, it does not override it. It takes effect because ToString
        // receives the context with its own static type; passing it as a TestCtx would print k2
        // again.
        std::optional<std::string> KeyText(Key k) const { return k == 2 ? std::nullopt : TestCtx::KeyText(k); }
    };
    EXPECT_FALSE(Parse("and_v(v:pk(k1),pk(k2))", WSH)->ToString(NoKey{{MiniscriptContext::P2WSH}}));
}

TEST(MiniscriptTests, ParserSizeLimit)
{
    // 101 v:pk (35 bytes each), 10 v:older(1) (3 each) and a pk (35): exactly 3600 bytes.
    std::string text;
    for (int i = 0; i < 101; ++i) text += "and_v(v:pk(k1),";
    for (int i = 0; i < 10; ++i) text += "and_v(v:older(1),";
    text += "pk(k1)" + std::string(111, ')');
    const auto node = Parse(text, WSH);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->ScriptSize(), 3600u);
    EXPECT_TRUE(node->IsWellFormed());
    // n: adds one byte, so this is 3601 and refused.
    EXPECT_FALSE(Parse("n:" + text, WSH));
    // Each a: costs two bytes, one before and one after its child, so 1800 of them around the
    // one-byte 0 make 3601. The same text passes in tapscript, where this limit does not apply.
    EXPECT_FALSE(Parse(std::string(1800, 'a') + ":0", WSH));
    EXPECT_TRUE(Parse(std::string(1800, 'a') + ":0", TAP));
}

TEST(MiniscriptTests, DecoderRefusals)
{
    const auto S = [](const std::string& hex) {
        const auto b = ParseHex(hex);
        return CScript(b.begin(), b.end());
    };
    const std::string k1 = HexStr(WSH.KeyBytes(1));
    const std::string x1 = HexStr(TAP.KeyBytes(1));
    // The plain script is accepted first, so each refusal below comes from the one thing changed.
    // In the hex, 21 and 20 push 33 and 32 bytes and ac is CHECKSIG.
    EXPECT_TRUE(miniscript::MiniscriptFromScript(S("21" + k1 + "ac"), WSH));
    // CHECKSIG followed by VERIFY must be written as CHECKSIGVERIFY; accepting both would give one
    // expression two scripts.
    EXPECT_FALSE(miniscript::MiniscriptFromScript(S("21" + k1 + "ac69"), WSH)); // CHECKSIG then VERIFY
    EXPECT_FALSE(miniscript::MiniscriptFromScript(S("4c21" + k1 + "ac"), WSH)); // non-minimal push
    EXPECT_FALSE(miniscript::MiniscriptFromScript(S("21" + k1 + "ad"), WSH));   // type V at the root
    EXPECT_FALSE(miniscript::MiniscriptFromScript(S(""), WSH));
    EXPECT_FALSE(miniscript::MiniscriptFromScript(S("20" + x1 + "ac"), WSH)); // 32-byte key in P2WSH
    EXPECT_TRUE(miniscript::MiniscriptFromScript(S("20" + x1 + "ac"), TAP));
    EXPECT_FALSE(miniscript::MiniscriptFromScript(S("21" + k1 + "ac"), TAP));
    EXPECT_FALSE(miniscript::MiniscriptFromScript(S("00b2"), WSH));       // older(0)
    EXPECT_FALSE(miniscript::MiniscriptFromScript(S("050000000001b2"), WSH)); // 5-byte number
    EXPECT_FALSE(miniscript::MiniscriptFromScript(S("63" "21" + k1 + "ac"), WSH)); // unmatched OP_IF
    EXPECT_FALSE(miniscript::MiniscriptFromScript(S("21" + k1 + "bb"), WSH)); // OP_CHECKMODERNSIG
    EXPECT_FALSE(miniscript::MiniscriptFromScript(S("21" + k1 + "bc"), WSH)); // OP_CHECKMODERNPOLICY
    // multi in tapscript, multi_a in P2WSH.
    EXPECT_FALSE(miniscript::MiniscriptFromScript(S("51" "21" + k1 + "51ae"), TAP));
    EXPECT_TRUE(miniscript::MiniscriptFromScript(S("51" "21" + k1 + "51ae"), WSH));
    EXPECT_FALSE(miniscript::MiniscriptFromScript(S("20" + x1 + "ac519c"), WSH));
    EXPECT_TRUE(miniscript::MiniscriptFromScript(S("20" + x1 + "ac519c"), TAP));
    // thresh with k = 0 and k above the children.
    EXPECT_FALSE(miniscript::MiniscriptFromScript(S("21" + k1 + "ac0087"), WSH));
    EXPECT_FALSE(miniscript::MiniscriptFromScript(S("21" + k1 + "ac5287"), WSH));
    EXPECT_TRUE(miniscript::MiniscriptFromScript(S("21" + k1 + "ac5187"), WSH));
    // 1000 keys in a multi_a.
    const auto multi_a = [&](int n) {
        std::string hex;
        for (int i = 0; i < n; ++i) hex += "20" + x1 + (i == 0 ? "ac" : "ba");
        CScript s = S(hex);
        miniscript::internal::PushNumber(s, 1);
        s << OP_NUMEQUAL;
        return s;
    };
    EXPECT_TRUE(miniscript::MiniscriptFromScript(multi_a(999), TAP));
    EXPECT_FALSE(miniscript::MiniscriptFromScript(multi_a(1000), TAP));
    // Same key twice decodes, marked as duplicate.
    const auto dup = miniscript::MiniscriptFromScript(Parse("or_b(pk(k1),s:pk(k1))", WSH)->ToScript(WSH), WSH);
    ASSERT_TRUE(dup);
    EXPECT_FALSE(dup->HasNoDuplicateKeys());
    // Sizes: 3601 bytes are refused before decoding.
    CScript big = Parse("pk(k1)", WSH)->ToScript(WSH);
    CScript pad;
    // Padding stops at 3566 bytes, which with the 35 of pk(k1) makes 3601.
    for (int i = 0; pad.size() + big.size() < 3601; ++i) pad << OP_0;
    pad.insert(pad.end(), big.begin(), big.end());
    EXPECT_FALSE(miniscript::MiniscriptFromScript(pad, WSH));
}

TEST(MiniscriptTests, DuplicateKeysAndSanity)
{
    const auto node = Parse("or_d(pk(k1),and_v(v:pk(k2),pk(k1)))", WSH);
    // k1 occurs on both sides of or_d, so the conflict appears at the node that joins them, while
    // the first child alone is free of it.
    EXPECT_TRUE(*node->duplicate_keys);
    EXPECT_FALSE(*node->subs[0]->duplicate_keys);
    EXPECT_TRUE(*Parse("multi(1,k1,k1)", WSH)->duplicate_keys);
    EXPECT_TRUE(Parse("or_d(pk(k1),and_v(v:pk(k2),pk(k3)))", WSH)->IsSaneTopLevel());
    // A freshly made node has not been checked, which counts as duplicates.
    EXPECT_FALSE(Parse("pk(k1)", WSH)->Clone()->HasNoDuplicateKeys());
    // Malleable: or_b over two signature branches without e on both.
    EXPECT_FALSE(Parse("or_i(pk(k1),older(1))", WSH)->IsSaneTopLevel() &&
                 Parse("or_i(pk(k1),older(1))", WSH)->RequiresSignature());
    // or_b needs two children that can be dissatisfied, and older cannot. The text still parses,
    // so the refusal has to come from the sanity check.
    const auto ins = Parse("and_v(v:pk(k1),or_b(pk(k2),a:older(1)))", WSH);
    ASSERT_TRUE(ins);
    EXPECT_FALSE(ins->IsSaneSub());
}

TEST(MiniscriptTests, RepeatedKeysAreEachTheirOwnKeyExpression)
{
    // A key written again is checked once, yet every occurrence is its own key expression,
    // numbered after the keys before the miniscript; inferred from the script, each occurrence is
    // again its own. A key off the curve is refused every time it is written.
    const std::string x = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
    const std::string off_curve(64, 'f');
    struct Case {
        MiniscriptContext ctx;
        std::string key;
        std::string bad;
        /** The key as inferred from the script prints it. */
        std::string inferred;
    };
    const auto thresh = [](const std::string& first, const std::string& rest) {
        return "thresh(1,pk(" + first + "),s:pk(" + rest + "),s:pk(" + rest + "))";
    };
    // The middle case writes a prefixed key in tapscript. The script keeps 32 bytes of it, so the
    // inferred text lacks the prefix, whereas P2WSH keeps all 33 bytes and prints the key as
    // written.
    for (const auto& c : {Case{MiniscriptContext::TAPSCRIPT, x, off_curve, x}, Case{MiniscriptContext::TAPSCRIPT, "02" + x, "02" + off_curve, x},
                          Case{MiniscriptContext::P2WSH, "03" + x, "02" + off_curve, "03" + x}}) {
        const std::string text = thresh(c.key, c.key);
        FlatSigningProvider out;
        // The offset stands for three keys ahead of the miniscript in a descriptor, so the
        // occurrences are expected at 3, 4 and 5.
        KeyParser parser(&out, nullptr, c.ctx, /*offset=*/3);
        const auto node = miniscript::internal::Parse<uint32_t>(Span<const char>{text}, parser);
        ASSERT_TRUE(node) << text;
        ASSERT_EQ(parser.m_keys.size(), 3u);
        std::vector<CPubKey> pubkeys;
        for (size_t i = 0; i < 3; ++i) {
            ASSERT_EQ(parser.m_keys[i].size(), 1u);
            EXPECT_EQ(parser.m_keys[i][0]->ExprIndex(), 3 + i);
            EXPECT_EQ(parser.m_keys[i][0]->ToString(), c.key);
            CPubKey pk;
            KeyOriginInfo info;
            ASSERT_TRUE(parser.m_keys[i][0]->GetPubKey(0, SigningProvider{}, pk, info));
            pubkeys.push_back(pk);
        }
        EXPECT_EQ(pubkeys[0], pubkeys[2]);
        // Printing goes through the parser's key objects, so it must come before they are moved
        // into the descriptor below; afterwards the parser's entries hold null pointers.
        EXPECT_EQ(node->ToString(parser), text);
        EXPECT_TRUE(*node->duplicate_keys);

        std::vector<std::unique_ptr<PubkeyProvider>> providers;
        for (auto& entry : parser.m_keys) providers.push_back(std::move(entry[0]));
        MiniscriptDescriptor desc(std::move(providers), node->Clone());
        FlatSigningProvider script_out;
        const auto scripts = desc.MakeScripts(pubkeys, {}, script_out);
        ASSERT_EQ(scripts.size(), 1u);
        // This parser works in the other direction: it gets no output provider and looks keys up
        // in script_out, which MakeScripts has filled.
        KeyParser inferer(nullptr, &script_out, c.ctx);
        const auto back = miniscript::MiniscriptFromScript(scripts[0], inferer);
        ASSERT_TRUE(back) << text;
        ASSERT_EQ(inferer.m_keys.size(), 3u);
        for (const auto& entry : inferer.m_keys) {
            ASSERT_EQ(entry.size(), 1u);
            EXPECT_EQ(entry[0]->ExprIndex(), 0u);
        }
        EXPECT_EQ(back->ToString(inferer), thresh(c.inferred, c.inferred)) << text;

        const std::string bad = thresh(c.key, c.bad);
        KeyParser refuser(&out, nullptr, c.ctx);
        EXPECT_FALSE(miniscript::internal::Parse<uint32_t>(Span<const char>{bad}, refuser)) << bad;
        EXPECT_FALSE(refuser.m_key_parsing_error.empty());
        // The first key was accepted and stored before the second one stopped the parse, so one
        // entry remains and the third is not reached.
        EXPECT_EQ(refuser.m_keys.size(), 1u);
    }
}

TEST(MiniscriptTests, WrapperRunsScriptAndTextAndDecode)
{
    // Runs of equal wrappers are written together; each case pins the script byte for byte, the
    // text and the way back from the script, including runs broken by another wrapper.
    const CScript key = CScript() << std::vector<unsigned char>(32, 2);
    // Appends the whole group of opcodes n times. For a wrapper that writes on both sides of its
    // child, the cases call it with an empty script once for the opening run and once for the
    // closing one.
    const auto rep = [](CScript s, std::initializer_list<opcodetype> ops, int n) {
        for (int i = 0; i < n; ++i) {
            for (const opcodetype op : ops) s << op;
        }
        return s;
    };
    const auto cat = [](CScript a, const CScript& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const CScript pk = cat(key, CScript() << OP_CHECKSIG);
    struct Case {
        std::string text;
        CScript script;
    };
    // Wrappers read from the outside in, but a trailing opcode of an outer wrapper comes last. For
    // "nan" the inner n follows the key check, then FROMALTSTACK closes a, then the outer n adds
    // its 0NOTEQUAL. In "ddv" the v leaves no opcode of its own, since it changes CHECKSIG into
    // CHECKSIGVERIFY.
    const Case cases[] = {
        {"nnn:pk(k1)", rep(pk, {OP_0NOTEQUAL}, 3)},
        {"aaa:pk(k1)", cat(cat(rep({}, {OP_TOALTSTACK}, 3), pk), rep({}, {OP_FROMALTSTACK}, 3))},
        {"jj:pk(k1)", cat(cat(rep({}, {OP_SIZE, OP_0NOTEQUAL, OP_IF}, 2), pk), rep({}, {OP_ENDIF}, 2))},
        {"ddv:pk(k1)", cat(cat(rep({}, {OP_DUP, OP_IF}, 2), cat(key, CScript() << OP_CHECKSIGVERIFY)), rep({}, {OP_ENDIF}, 2))},
        {"nan:pk(k1)", cat(cat(CScript() << OP_TOALTSTACK, rep(pk, {OP_0NOTEQUAL}, 1)), CScript() << OP_FROMALTSTACK << OP_0NOTEQUAL)},
        {"snns:pk(k1)", cat(CScript() << OP_SWAP, cat(CScript() << OP_SWAP, rep(pk, {OP_0NOTEQUAL}, 2)))},
    };
    for (const auto& c : cases) {
        const auto node = Parse(c.text, TAP);
        ASSERT_TRUE(node) << c.text;
        const CScript script = node->ToScript(TAP);
        EXPECT_EQ(HexStr(script), HexStr(c.script)) << c.text;
        EXPECT_EQ(script.size(), node->ScriptSize()) << c.text;
        EXPECT_EQ(node->ToString(TAP), c.text);
        // Decoding needs a valid top level; wrap the ill-typed ones where the type allows.
        if (node->IsWellFormedTopLevel()) {
            const auto back = miniscript::MiniscriptFromScript(script, TAP);
            ASSERT_TRUE(back) << c.text;
            EXPECT_EQ(back->ToString(TAP), c.text);
        }
    }
}

TEST(MiniscriptTests, DuplicateKeyFlagsAlongWrapperChains)
{
    // Every node of a chain takes the verdict of what lies below it.
    for (const auto& [text, dup] : std::vector<std::pair<std::string, bool>>{
             {"nnnn:multi_a(1,k1,k2)", false}, {"nnnn:multi_a(1,k1,k1)", true}}) {
        const auto node = Parse(text, TAP);
        ASSERT_TRUE(node);
        // An unset flag equals neither true nor false, so the comparison also proves that the
        // check reached the node. The walk ends before the leaf, which has no children.
        for (const auto* n = node.get(); !n->subs.empty(); n = n->subs[0].get()) EXPECT_EQ(n->duplicate_keys, dup) << text;
    }
    // Within a combinator, a chain on one side stays clean when the duplicate comes from the
    // merge with the other side.
    const auto both = Parse("and_b(pk(k1),snn:pk(k1))", TAP);
    ASSERT_TRUE(both);
    EXPECT_TRUE(*both->duplicate_keys);
    for (const auto* n = both->subs[1].get(); !n->subs.empty(); n = n->subs[0].get()) EXPECT_FALSE(*n->duplicate_keys);
    // A node already marked stays marked on a second check, and so does everything above it;
    // what lies below takes its own verdict again.
    const auto chain = Parse("nnnn:pk(k1)", TAP);
    ASSERT_TRUE(chain);
    // Ordered from the outside in, so index 0 is the outermost n and index 5 the pk_k. Marking
    // index 2 must therefore show at 0, 1 and 2 and leave 3 to 5 clear.
    std::vector<const miniscript::Node<uint32_t>*> nodes;
    for (const auto* n = chain.get(); n; n = n->subs.empty() ? nullptr : n->subs[0].get()) nodes.push_back(n);
    ASSERT_EQ(nodes.size(), 6u); // four n, c, pk_k
    nodes[2]->duplicate_keys = true;
    chain->DuplicateKeyCheck(TAP);
    const bool expected[] = {true, true, true, false, false, false};
    for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(*nodes[i]->duplicate_keys, expected[i]) << i;
}

/** Runs `fn` on a thread with a 256 KiB stack. */
void OnSmallStack(const std::function<void()>& fn)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t th;
    // pthread_create takes a plain function pointer, so the lambda cannot capture and the function
    // travels as a heap copy, which the new thread deletes after the call.
    auto* arg = new std::function<void()>(fn);
    ASSERT_EQ(pthread_create(&th, &attr, [](void* p) -> void* {
        auto* f = static_cast<std::function<void()>*>(p);
        (*f)();
        delete f;
        return nullptr;
    }, arg), 0);
    // Waiting here keeps the caller's locals alive while `fn` uses them by reference, and makes
    // what it wrote readable afterwards.
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(MiniscriptTests, DeepAndWideTreesOnSmallStack)
{
    // 10^6 nested wrappers and a 60000-child thresh: parse, print, script, decode, clone and
    // destroy, none of which may recurse.
    int stage = 0;
    // The body records progress in `stage` and returns on failure, leaving the assertion to the
    // test's own thread. The final value tells where it stopped: 3, for instance, means the script
    // was built but did not decode.
    OnSmallStack([&] {
        const size_t depth = 1000000;
        const std::string text = std::string(depth, 'n') + ":pk(k1)";
        auto node = Parse(text, TAP);
        // Each n adds one byte to the 34 of a tapscript pk. Tapscript is needed here because P2WSH
        // would refuse the size.
        if (!node || node->ScriptSize() != 34 + depth) return;
        stage = 1;
        const auto printed = node->ToString(TAP);
        if (!printed || *printed != text) return;
        stage = 2;
        const CScript script = node->ToScript(TAP);
        if (script.size() != node->ScriptSize()) return;
        stage = 3;
        auto decoded = miniscript::MiniscriptFromScript(script, TAP);
        if (!decoded) return;
        stage = 4;
        // The clone outlives both sources, so it must not share nodes with them. Three chains of
        // this depth are destroyed within the lambda, the clone at its end, and thus on the small
        // stack.
        const auto clone = decoded->Clone();
        node.reset();
        decoded.reset();
        std::string wide = "thresh(30000,pk(k1)";
        for (int i = 1; i < 60000; ++i) wide += ",s:pk(k1)";
        wide += ")";
        auto th = Parse(wide, TAP);
        // The key is the same in all children, which makes the tree unfit for use but still
        // well-formed: repeated keys count for sanity, not for types and sizes.
        if (!th || !th->IsWellFormed()) return;
        stage = 5;
        if (!miniscript::MiniscriptFromScript(th->ToScript(TAP), TAP)) return;
        stage = 6;
    });
    EXPECT_EQ(stage, 6);
}

} // namespace
