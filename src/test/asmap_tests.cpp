/*
 * Checks Interpret, SanityCheckAsmap and AsmapLookup against maps assembled bit by bit. Builders
 * such as Return, Match and Jump write an instruction through PutNumber and append the programs
 * that follow it, so a map is put together from its leaves outward. Fixed cases cover the four
 * instructions and the shapes the checker must refuse. Random trees are both assembled into bits
 * and evaluated directly, and the answers must agree. Damaged copies of those maps have no
 * reference answer, so there the two lookups are held against each other.
 */
#include <util/asmap.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

using Bits = std::vector<bool>;

// A small assembler for map programs, written from the encoding rules so that the tests state
// maps as instructions rather than as bit strings.
const std::vector<uint8_t> TYPE_SIZES{0, 0, 1};
// With a minimum of 1, the first class holds AS 1 to 32768 in 15 bits, and a further class starts
// where the one before it ended.
const std::vector<uint8_t> ASN_SIZES{15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
const std::vector<uint8_t> MATCH_SIZES{1, 2, 3, 4, 5, 6, 7, 8};
const std::vector<uint8_t> JUMP_SIZES{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

// Writes a class prefix of one bits, closed by a zero except in the last class, then the offset
// inside that class, high bit first. `value` must not be below `minval`, or the unsigned
// subtraction wraps. Type 2 over sizes 0, 0, 1: class 0 holds one value, so a one bit is written
// and 1 is left; class 1 does the same and leaves 0; the last class writes its single bit, giving
// 110.
void PutNumber(Bits& out, uint32_t value, uint32_t minval, const std::vector<uint8_t>& sizes)
{
    value -= minval;
    for (size_t c = 0; c < sizes.size(); ++c) {
        const bool last = c + 1 == sizes.size();
        if (last || value < (uint32_t{1} << sizes[c])) {
            if (!last) out.push_back(false);
            for (int b = sizes[c] - 1; b >= 0; --b) out.push_back((value >> b) & 1);
            return;
        }
        out.push_back(true);
        value -= uint32_t{1} << sizes[c];
    }
}

Bits Return(uint32_t asn)
{
    Bits out;
    PutNumber(out, 0, 0, TYPE_SIZES);
    PutNumber(out, asn, 1, ASN_SIZES);
    return out;
}
Bits Default(uint32_t asn, const Bits& next)
{
    Bits out;
    PutNumber(out, 3, 0, TYPE_SIZES);
    PutNumber(out, asn, 1, ASN_SIZES);
    out.insert(out.end(), next.begin(), next.end());
    return out;
}
// `pattern` of `len` bits, most significant first.
Bits Match(uint32_t pattern, int len, const Bits& next)
{
    Bits out;
    PutNumber(out, 2, 0, TYPE_SIZES);
    // The leading one marks the length, so the class comes out as len - 1 and its bits as the
    // pattern itself. For 101: 13 - 2 = 11, less 2 and 4 for the first two classes leaves 5,
    // written as 110 and then 101.
    PutNumber(out, (uint32_t{1} << len) | pattern, 2, MATCH_SIZES);
    out.insert(out.end(), next.begin(), next.end());
    return out;
}
// Takes the offset as given, so a test can aim a jump anywhere from 17 up. That minimum is the
// size of the shortest RETURN: 1 type bit, 1 class bit and 15 ASN bits.
Bits JumpRaw(uint32_t offset)
{
    Bits out;
    PutNumber(out, 1, 0, TYPE_SIZES);
    PutNumber(out, offset, 17, JUMP_SIZES);
    return out;
}
// The offset counts from the end of the jump instruction, so the length of the zero branch leads
// exactly to the one branch.
Bits Jump(const Bits& if_zero, const Bits& if_one)
{
    Bits out = JumpRaw(static_cast<uint32_t>(if_zero.size()));
    out.insert(out.end(), if_zero.begin(), if_zero.end());
    out.insert(out.end(), if_one.begin(), if_one.end());
    return out;
}
Bits Concat(Bits a, const Bits& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bits PadToByte(Bits map)
{
    while (map.size() % 8) map.push_back(false);
    return map;
}
// Names only the leading address bits; the rest up to 128 are zero.
Bits Ip(std::initializer_list<bool> prefix)
{
    Bits ip(prefix);
    ip.resize(128, false);
    return ip;
}

TEST(AsmapTest, InterpretsEachInstruction)
{
    EXPECT_EQ(Interpret(Return(5), Ip({})), 5u);

    const Bits branch = Jump(Return(100), Return(200));
    EXPECT_EQ(Interpret(branch, Ip({0})), 100u);
    EXPECT_EQ(Interpret(branch, Ip({1})), 200u);

    const Bits match = Default(7, Match(0b101, 3, Return(42)));
    EXPECT_EQ(Interpret(match, Ip({1, 0, 1, 1})), 42u);
    EXPECT_EQ(Interpret(match, Ip({1, 0, 0})), 7u); // mismatch: the default
    EXPECT_EQ(Interpret(Match(0b1, 1, Return(42)), Ip({0})), 0u); // default before any DEFAULT

    // Large numbers use the higher classes.
    EXPECT_EQ(Interpret(Return(16'777'216), Ip({})), 16'777'216u);
    // The zero branch is 19 + 18 + 42 = 79 bits long. 79 - 17 = 62 is past the 32 offsets of the
    // first jump class, so the second class is used.
    const Bits big_jump = Jump(Default(3, Match(0xFF, 8, Jump(Return(1), Return(2)))), Return(9));
    EXPECT_EQ(Interpret(big_jump, Ip({0, 1, 1, 1, 1, 1, 1, 1, 1, 1})), 2u);
    EXPECT_EQ(Interpret(big_jump, Ip({1})), 9u);

    for (const Bits& map : {Return(5), branch, match, big_jump}) {
        EXPECT_TRUE(SanityCheckAsmap(PadToByte(map)));
    }
}

TEST(AsmapTest, SanityCheckRefusesMapsThatCanRunOff)
{
    const Bits ret = Return(1);
    Bits truncated = ret;
    truncated.pop_back();
    struct Case {
        const char* what;
        Bits map;
        int bits;
    };
    // In the inner jump case the outer jump skips 8 + 17 = 25 bits, while the inner one lands 17
    // bits beyond that target, so the two branches overlap.
    const Case bad[] = {
        {"empty", {}, 128},
        {"truncated RETURN", truncated, 128},
        {"no RETURN at the end", Default(5, {}), 128},
        {"jump target past the end", Concat(JumpRaw(1000), ret), 128},
        {"not-taken branch falls through into the target", Concat(Concat(JumpRaw(static_cast<uint32_t>(Default(5, {}).size())), Default(5, {})), ret), 128},
        {"dead code before the target", Concat(JumpRaw(static_cast<uint32_t>(2 * ret.size())), Concat(Concat(ret, Return(2)), Return(3))), 128},
        {"inner jump reaching past the outer target",
         Concat(JumpRaw(static_cast<uint32_t>(JumpRaw(34).size() + ret.size())), Concat(Concat(JumpRaw(static_cast<uint32_t>(2 * ret.size())), ret), Concat(ret, ret))), 128},
        {"MATCH longer than the address", Match(0b101, 3, ret), 2},
        {"JUMP with no address bit left", Jump(ret, ret), 0},
        {"a full byte after the last RETURN", Concat(ret, Bits(8, false)), 128},
        {"non-zero padding", Concat(ret, Bits{false, false, true}), 128},
        {"address longer than 128 bits", ret, 129},
    };
    for (const auto& c : bad) {
        EXPECT_FALSE(SanityCheckAsmap(c.map, c.bits)) << c.what;
        // Interpret still answers without reading past the map.
        for (const bool first : {false, true}) Interpret(c.map, Ip({first, true, false, true}));
    }
    // These sit just inside the limits refused above: 7 padding bits, 3 address bits for a 3-bit
    // pattern, 1 for a jump.
    EXPECT_TRUE(SanityCheckAsmap(Concat(ret, Bits(7, false))));
    EXPECT_TRUE(SanityCheckAsmap(Match(0b101, 3, ret), 3));
    EXPECT_TRUE(SanityCheckAsmap(Jump(ret, ret), 1));
}

// Random programs as trees, with a direct evaluator to compare Interpret against.
struct AsmapNode {
    enum Kind { RETURN, JUMP, MATCH, DEFAULT } kind;
    uint32_t value = 0; // asn, or pattern
    int len = 0;        // pattern length
    // `a` is the zero branch of a JUMP or the program after a MATCH or DEFAULT; `b` is set only
    // for a JUMP.
    std::unique_ptr<AsmapNode> a, b;
};

// `bits_left` counts the address bits that no ancestor has consumed, which keeps Evaluate from
// indexing beyond the address. Past depth 12 only RETURN is chosen, so the recursion ends.
std::unique_ptr<AsmapNode> RandomTree(std::mt19937& rng, int bits_left, int depth)
{
    auto node = std::make_unique<AsmapNode>();
    const int choice = depth > 12 ? 0 : static_cast<int>(rng() % 4);
    const auto asn = [&] { return 1 + static_cast<uint32_t>(rng() % (1u << 24)); };
    if (choice == 1 && bits_left >= 1) {
        node->kind = AsmapNode::JUMP;
        node->a = RandomTree(rng, bits_left - 1, depth + 1);
        node->b = RandomTree(rng, bits_left - 1, depth + 1);
    } else if (choice == 2 && bits_left >= 1) {
        node->kind = AsmapNode::MATCH;
        node->len = 1 + static_cast<int>(rng() % std::min(8, bits_left));
        node->value = static_cast<uint32_t>(rng() % (1u << node->len));
        node->a = RandomTree(rng, bits_left - node->len, depth + 1);
    } else if (choice == 3) {
        node->kind = AsmapNode::DEFAULT;
        node->value = asn();
        node->a = RandomTree(rng, bits_left, depth + 1);
    } else {
        node->kind = AsmapNode::RETURN;
        node->value = asn();
    }
    return node;
}

Bits Assemble(const AsmapNode& n)
{
    switch (n.kind) {
    case AsmapNode::RETURN: return Return(n.value);
    case AsmapNode::JUMP: return Jump(Assemble(*n.a), Assemble(*n.b));
    case AsmapNode::MATCH: return Match(n.value, n.len, Assemble(*n.a));
    case AsmapNode::DEFAULT: return Default(n.value, Assemble(*n.a));
    }
    return {};
}

// `def` is the value of the nearest DEFAULT passed on the way down, and a MATCH that fails ends
// the walk with it at once.
uint32_t Evaluate(const AsmapNode& n, const Bits& ip, size_t pos, uint32_t def)
{
    switch (n.kind) {
    case AsmapNode::RETURN: return n.value;
    case AsmapNode::JUMP: return Evaluate(ip[pos] ? *n.b : *n.a, ip, pos + 1, def);
    case AsmapNode::MATCH:
        for (int i = 0; i < n.len; ++i) {
            if (ip[pos + i] != (((n.value >> (n.len - 1 - i)) & 1) != 0)) return def;
        }
        return Evaluate(*n.a, ip, pos + n.len, def);
    case AsmapNode::DEFAULT: return Evaluate(*n.a, ip, pos, n.value);
    }
    return 0;
}

std::array<uint8_t, 16> ToBytes(const Bits& ip)
{
    std::array<uint8_t, 16> bytes{};
    // Address bit 0 becomes the high bit of byte 0, so the bits 1, 0, 1 and then zeros give 0xA0
    // there.
    for (size_t k = 0; k < 128; ++k) bytes[k / 8] |= static_cast<uint8_t>(ip[k]) << (7 - k % 8);
    return bytes;
}

// Interpret and the packed lookup must agree with the tree on sane maps, and with each other on
// damaged ones (reads that straddle words, maps ending mid-word, jumps off the end).
TEST(AsmapTest, RandomProgramsAndMutations)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        const auto tree = RandomTree(rng, 128, 0);
        const Bits map = PadToByte(Assemble(*tree));
        ASSERT_TRUE(SanityCheckAsmap(map)) << round;
        const AsmapLookup lookup{map};
        for (int i = 0; i < 20; ++i) {
            Bits ip(128);
            for (size_t k = 0; k < ip.size(); ++k) ip[k] = rng() & 1;
            ASSERT_EQ(Interpret(map, ip), Evaluate(*tree, ip, 0, 0)) << round;
            ASSERT_EQ(lookup.Lookup(ToBytes(ip)), Evaluate(*tree, ip, 0, 0)) << round;
        }
        // Flipped or cut maps must neither crash the checker nor Interpret.
        Bits mutated = map;
        mutated[rng() % mutated.size()].flip();
        // The new size can be 0 or fall inside an instruction.
        if (rng() & 1) mutated.resize(rng() % mutated.size());
        const bool sane = SanityCheckAsmap(mutated);
        Bits ip(128);
        for (size_t k = 0; k < ip.size(); ++k) ip[k] = rng() & 1;
        const uint32_t asn = Interpret(mutated, ip);
        (void)sane;
        ASSERT_EQ(AsmapLookup{mutated}.Lookup(ToBytes(ip)), asn) << round;
    }
}

} // namespace
