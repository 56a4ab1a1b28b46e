/*
 * Turns miniscript text or raw script bytes into a typed tree of nodes and turns such a tree back
 * into script or text. Parse and MiniscriptFromScript are the ways in: both keep a stack of
 * pending steps and a stack of finished nodes, and build children before parents through MakeNode.
 * A node's constructor derives its figures from its operands and its direct children's stored
 * figures, so a tree costs one small computation per node. Both entry points finish by running
 * DuplicateKeyCheck on the root, and the sanity predicates answer false until that has happened.
 * Parse leaves the type of the root to its caller, while script decoding also requires a
 * well-formed top level.
 */
#ifndef HALMIRET_SCRIPT_MINISCRIPT_H
#define HALMIRET_SCRIPT_MINISCRIPT_H

// Miniscript: a typed language of script fragments that maps one to one onto witness scripts.
// A tree of immutable nodes, each holding its fragment, operands and children and, computed once
// when it is made, its type, script length and resource figures. Node<Key> is a template over the
// kind of key it refers to (descriptor key numbers, CPubKey, XOnlyPubKey); the whole-tree
// operations take a key adapter that knows the keys.
//
// Trees may come from hostile scripts (a PSBT's leaves), so nothing here recurses: every walk,
// the text parser, the script decoder and destruction use explicit stacks, and no operation
// copies a subtree's buffers more than once. A tree is built and its duplicate-key check run on
// one thread; afterwards it is only read and may be shared.

#include <script/descriptor_checksum.h>
#include <script/miniscript_children.h>
#include <script/pubkey.h>
#include <script/script.h>
#include <script/solver.h>
#include <util/check.h>
#include <util/hex.h>
#include <util/span.h>
#include <util/strencodings.h>

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace miniscript {

/** The script context a tree is built for. */
enum class MiniscriptContext : uint8_t {
    P2WSH = 0,     //!< witness v0 script: 33-byte keys, ECDSA, multi
    TAPSCRIPT = 1, //!< tapscript leaf: 32-byte x-only keys, Schnorr, multi_a
};

constexpr bool IsTapscript(MiniscriptContext ms_ctx)
{
    // The switch has no default, so a compiler that warns about unhandled enumerators points here
    // when a context is added; the Assert below is reached with a value outside the enumeration.
    switch (ms_ctx) {
    case MiniscriptContext::P2WSH: return false;
    case MiniscriptContext::TAPSCRIPT: return true;
    }
    Assert(false);
    return false;
}

// The fragment decides which operands of a Node carry meaning. PK_K and PK_H hold one key, MULTI
// and MULTI_A hold several keys and k, the hashes hold their digest in data, OLDER and AFTER hold
// their number in k. A WRAP_ fragment has one child, AND_ and OR_ fragments have two, ANDOR has
// three, and THRESH has one or more children and k.
enum class Fragment {
    ZERO, ONE, PK_K, PK_H, OLDER, AFTER, SHA256, HASH256, RIPEMD160, HASH160,
    WRAP_A, WRAP_S, WRAP_C, WRAP_D, WRAP_V, WRAP_J, WRAP_N,
    AND_V, AND_B, OR_B, OR_C, OR_D, OR_I, ANDOR, THRESH, MULTI, MULTI_A,
};

/** The properties without a letter (bits 13 to 18). */
enum : uint32_t {
    // The thirteen letters of the _mst literal take bits 0 to 12, so these start at 13. A new
    // letter there would need a bit that is free in both lists.
    EXPENSIVE_VERIFY = 1u << 13, //!< no VERIFY form of the last opcode: v: appends OP_VERIFY
    REL_TIME = 1u << 14,
    REL_HEIGHT = 1u << 15,
    ABS_TIME = 1u << 16,
    ABS_HEIGHT = 1u << 17,
    NO_TIMELOCK_MIX = 1u << 18,
};

/** A set of the 19 type properties; the empty set marks a node that is not validly typed. */
class Type
{
public:
    // Gives the empty set. CalcType passes it for children that do not exist, and IsWellFormed
    // compares against it to recognise a badly typed node.
    constexpr Type() = default;
    static constexpr Type Make(uint32_t flags) { return Type(flags); }
    constexpr uint32_t Flags() const { return m_flags; }
    constexpr Type operator|(Type x) const { return Type(m_flags | x.m_flags); }
    constexpr Type operator&(Type x) const { return Type(m_flags & x.m_flags); }
    /** Whether this set holds every property of `x`. */
    constexpr bool operator<<(Type x) const { return (x.m_flags & ~m_flags) == 0; }
    // Requires the whole mask: Has(A | B) is true when both bits are set, not when one of them is.
    constexpr bool Has(uint32_t flags) const { return (m_flags & flags) == flags; }
    constexpr bool operator==(const Type&) const = default;

private:
    constexpr explicit Type(uint32_t flags) : m_flags(flags) {}
    uint32_t m_flags{0};
};

// Clang before 15 does not always evaluate a consteval literal operator called from a template
// at compile time, and leaves an undefined reference to it; there it is plain constexpr.
#if defined(__clang__) && __clang_major__ < 15
#define MINISCRIPT_TYPE_LITERAL constexpr
#else
#define MINISCRIPT_TYPE_LITERAL consteval
#endif

/** The properties written by letter: B V K W z o n d u e f s m. */
MINISCRIPT_TYPE_LITERAL Type operator""_mst(const char* c, size_t len)
{
    // The letters are or-ed together, so their order and repetition do not matter. "Bdu"_mst sets
    // bits 0, 7 and 8 and gives flags 1 + 128 + 256 = 385.
    uint32_t f = 0;
    for (size_t i = 0; i < len; ++i) {
        switch (c[i]) {
        case 'B': f |= 1u << 0; break;
        case 'V': f |= 1u << 1; break;
        case 'K': f |= 1u << 2; break;
        case 'W': f |= 1u << 3; break;
        case 'z': f |= 1u << 4; break;
        case 'o': f |= 1u << 5; break;
        case 'n': f |= 1u << 6; break;
        case 'd': f |= 1u << 7; break;
        case 'u': f |= 1u << 8; break;
        case 'e': f |= 1u << 9; break;
        case 'f': f |= 1u << 10; break;
        case 's': f |= 1u << 11; break;
        case 'm': f |= 1u << 12; break;
        // Reaching a throw is not a constant expression, so where the literal is consteval a
        // misspelt letter stops the build instead of producing a wrong type.
        default: throw "unknown type letter";
        }
    }
    return Type::Make(f);
}

// The resource figures are stored in every node of trees of millions of nodes, so their structs
// are packed: a flag and a count take five bytes, not eight. Fields are read by value.
#pragma pack(push, 1)
/** An optional 32-bit count: empty when no such satisfaction exists. */
struct MiniscriptMaxInt {
    // When this is false, value is a meaningless zero. Zero with valid set is different: it says
    // that a satisfaction exists and costs nothing.
    bool valid{false};
    uint32_t value{0};
    constexpr MiniscriptMaxInt() = default;
    constexpr explicit MiniscriptMaxInt(uint32_t v) : valid(true), value(v) {}
};
// Used where both parts have to happen, as in and_v. If one part is impossible then so is the
// pair, so {} + 5 is {} and not 5.
constexpr MiniscriptMaxInt MiniscriptMaxIntAdd(MiniscriptMaxInt a, MiniscriptMaxInt b)
{
    if (!a.valid || !b.valid) return {};
    return MiniscriptMaxInt(a.value + b.value);
}
// Used where one of two ways is taken and the larger cost must be assumed. An impossible way drops
// out instead of counting as zero, so {} | 5 is 5, and two impossible ways stay impossible.
constexpr MiniscriptMaxInt MiniscriptMaxIntMax(MiniscriptMaxInt a, MiniscriptMaxInt b)
{
    if (!b.valid) return a;
    if (!a.valid) return b;
    // Copies: std::max takes references, which must not bind to the packed (unaligned) fields.
    return MiniscriptMaxInt(std::max(uint32_t{a.value}, uint32_t{b.value}));
}
// In C++ + binds tighter than |, so these read as sums of parts joined by a choice between ways.
// The figure functions below are written in that form.
constexpr MiniscriptMaxInt operator+(MiniscriptMaxInt a, MiniscriptMaxInt b) { return MiniscriptMaxIntAdd(a, b); }
constexpr MiniscriptMaxInt operator|(MiniscriptMaxInt a, MiniscriptMaxInt b) { return MiniscriptMaxIntMax(a, b); }

/** What a script does to the stack: (size before minus size after, how far the stack rises above
 *  its final size while running); empty when no such script exists. */
struct StackEffect {
    bool valid{false};
    // Positive when the script removes elements and negative when it adds them: a push is -1 and
    // OP_EQUAL, which takes two and leaves one, is 1.
    int32_t net_diff{0};
    // Measured against the final size, not the starting one. OP_EQUALVERIFY ends two below where
    // it began, so its highest point is 2 above its end.
    int32_t exec_excess{0};
    constexpr StackEffect() = default;
    constexpr StackEffect(int32_t d, int32_t e) : valid(true), net_diff(d), exec_excess(e) {}
    // A script that exists and does nothing, unlike a default-constructed value, which says that
    // there is no such script and wipes out whatever it is added to.
    static constexpr StackEffect Empty() { return {0, 0}; }
    static constexpr StackEffect Push() { return {-1, 0}; }
    static constexpr StackEffect Hash() { return {0, 0}; }
    static constexpr StackEffect Lock() { return {0, 0}; }
    // OP_IF and OP_NOTIF take their condition off the stack, so the size before them is one above
    // the size after them.
    static constexpr StackEffect If() { return {1, 1}; }
    static constexpr StackEffect TwoOperand() { return {1, 1}; }
    static constexpr StackEffect OpDup() { return {-1, 0}; }
    // OP_IFDUP copies the top element when it is non-zero and does nothing otherwise, so the
    // effect depends on the path. CalcStackSize uses this form after a satisfied left child of
    // or_d and OpIfDupZero after a dissatisfied one.
    static constexpr StackEffect OpIfDupNonZero() { return {-1, 0}; }
    static constexpr StackEffect OpIfDupZero() { return {0, 0}; }
    static constexpr StackEffect OpEqualVerify() { return {2, 2}; }
    static constexpr StackEffect OpEqual() { return {1, 1}; }
    static constexpr StackEffect OpSize() { return {-1, 0}; }
    static constexpr StackEffect OpCheckSig() { return {1, 1}; }
    static constexpr StackEffect Op0NotEqual() { return {0, 0}; }
    static constexpr StackEffect OpVerify() { return {1, 1}; }
};
#pragma pack(pop)

/** Concatenation: a, then b. */
constexpr StackEffect operator+(StackEffect a, StackEffect b)
{
    // A sequence with an impossible part is impossible.
    if (!a.valid || !b.valid) return {};
    // The peak lies in b or in a. A peak in a was measured against a's end, so it is rebased to
    // b's end by adding b's net difference. For a key push (-1, 0) followed by OP_CHECKSIG (1, 1)
    // this gives net 0 and peak max(1, 1 + 0) = 1.
    return {a.net_diff + b.net_diff, std::max(int32_t{b.exec_excess}, b.net_diff + a.exec_excess)};
}
/** Union: either may run. */
constexpr StackEffect operator|(StackEffect a, StackEffect b)
{
    if (!b.valid) return a;
    if (!a.valid) return b;
    // The two maxima may come from different sides, so the result is an upper bound that need not
    // match one real execution.
    return {std::max(int32_t{a.net_diff}, int32_t{b.net_diff}), std::max(int32_t{a.exec_excess}, int32_t{b.exec_excess})};
}

namespace internal {
#pragma pack(push, 1)
// The count is what the script contributes whichever way it runs. The other two hold the extra
// operations that depend on execution, which here come from the keys of MULTI; GetOps adds count
// and sat.
struct Ops {
    uint32_t count{0};
    MiniscriptMaxInt sat, nsat;
};
// Effects of running the script on a satisfying and on a dissatisfying input. An invalid entry
// says that there is no input of that kind, and HasNoSatisfaction reads exactly that from sat.
struct StackSize {
    StackEffect sat, nsat;
};
// Sizes in bytes of the witness elements, with the length byte of each element included. The
// script itself is not counted.
struct WitnessSize {
    MiniscriptMaxInt sat, nsat;
};
#pragma pack(pop)

// The types x, y and z are those of the first three children, empty where there is no such child.
// sub_types is filled for THRESH and empty otherwise, so other fragments must rely on x, y and z.
Type ComputeType(Fragment fragment, Type x, Type y, Type z, const std::vector<Type>& sub_types, uint32_t k,
                 size_t data_size, size_t n_subs, size_t n_keys, MiniscriptContext ms_ctx);
Type SanitizeType(Type e);
size_t ComputeScriptLen(Fragment fragment, Type x, size_t subsize, uint32_t k, size_t n_subs, size_t n_keys,
                        MiniscriptContext ms_ctx);

/** The satisfaction figure with k children satisfied and the dissatisfaction figure (all
 *  dissatisfied) of a thresh, from its children's (sat, nsat) in order. Computed by choosing
 *  the largest gains rather than filling the whole table, which is quadratic in the number of
 *  children; the results are the same. */
std::pair<MiniscriptMaxInt, MiniscriptMaxInt> ThreshMaxInt(std::span<const std::pair<MiniscriptMaxInt, MiniscriptMaxInt>> subs,
                                                           uint32_t k);
/** The same for stack effects, before the final push of k and OP_EQUAL. */
std::pair<StackEffect, StackEffect> ThreshStack(std::span<const std::pair<StackEffect, StackEffect>> subs, uint32_t k);

/** One script element as decoding sees it: an opcode and its data (the number for OP_1..OP_16). */
struct Opcode {
    // The data is borrowed, either from the script's bytes or from a static table, so an Opcode
    // must not outlive the script it was read from.
    opcodetype first;
    std::span<const unsigned char> second;
};

/** An element of a decomposed script in eight bytes: the opcode and where its data lies in the
 *  script, so the list for a script of millions of opcodes is a few bytes per opcode and copies
 *  no data. */
class ScriptElement
{
    /** The data of OP_0 and of OP_1..OP_16: their numbers. */
    static constexpr unsigned char SMALL_NUMBERS[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

public:
    /** Largest script that fits the packing (far above any miniscript). */
    static constexpr size_t MAX_SCRIPT = (size_t{1} << 24) - 1;

    // The opcode takes the low 8 bits and the data size the upper 24, which is why a script may
    // not exceed MAX_SCRIPT. A 33-byte push, opcode 0x21, is stored as 33 * 256 + 33 = 8481, or
    // 0x2121.
    ScriptElement(opcodetype op, size_t pos, size_t size)
        : m_pos(static_cast<uint32_t>(pos)), m_op_size(static_cast<uint32_t>(op) | static_cast<uint32_t>(size << 8)) {}
    opcodetype Op() const { return static_cast<opcodetype>(m_op_size & 0xff); }
    /** The element with its data, read from the script that begins at `base`. */
    Opcode View(const unsigned char* base) const
    {
        const opcodetype op = Op();
        // These opcodes carry no bytes in the script, so a static one-byte table entry stands in
        // for them: OP_3 gives the single byte 3. Number reading can then treat them like an
        // ordinary push.
        if (op >= OP_1 && op <= OP_16) return {op, std::span<const unsigned char>{&SMALL_NUMBERS[op - OP_1 + 1], 1}};
        return {op, std::span<const unsigned char>{base + m_pos, m_op_size >> 8}};
    }

private:
    uint32_t m_pos;
    uint32_t m_op_size;
};

/** The elements of a script in reverse order, referring to the script's bytes: valid while the
 *  script lives unchanged. */
class DecomposedScript
{
public:
    /** Random access over the elements, giving each with its data. */
    class Iterator
    {
    public:
        using difference_type = std::ptrdiff_t;
        // Holds raw pointers to the element list and to the script, so both must stay alive and
        // unchanged while an iterator is in use.
        Iterator(const ScriptElement* pos, const unsigned char* base) : m_pos(pos), m_base(base) {}
        Opcode operator*() const { return m_pos->View(m_base); }
        // No bounds check is made. The decoder compares the number of elements left with the
        // highest index it needs before it looks ahead.
        Opcode operator[](size_t i) const { return m_pos[i].View(m_base); }
        Iterator& operator++() { ++m_pos; return *this; }
        Iterator& operator+=(difference_type n) { m_pos += n; return *this; }
        friend difference_type operator-(const Iterator& a, const Iterator& b) { return a.m_pos - b.m_pos; }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.m_pos == b.m_pos; }
        friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.m_pos <=> b.m_pos; }

    private:
        const ScriptElement* m_pos;
        const unsigned char* m_base;
    };

    // The base must be the first byte of the script that the element positions were taken from,
    // since View adds a position to it directly.
    DecomposedScript(std::vector<ScriptElement> elems, const unsigned char* base) : m_elems(std::move(elems)), m_base(base) {}
    Iterator begin() const { return {m_elems.data(), m_base}; }
    Iterator end() const { return {m_elems.data() + m_elems.size(), m_base}; }
    size_t size() const { return m_elems.size(); }
    Opcode operator[](size_t i) const { return m_elems[i].View(m_base); }

private:
    std::vector<ScriptElement> m_elems;
    const unsigned char* m_base;
};

/** The elements of a script in reverse order with the VERIFY opcodes split in two; nothing
 *  when the script does not read, is longer than ScriptElement::MAX_SCRIPT, or has a non-minimal
 *  push or a separate OP_VERIFY after an opcode that has a VERIFY form. */
std::optional<DecomposedScript> MiniscriptDecomposeScript(const CScript& script);
/** The number an element carries (at most 4 bytes, minimally encoded). */
std::optional<int64_t> MiniscriptScriptNumber(const Opcode& in);

/** Marks the node constructors that leave the duplicate-key check to the caller. */
struct NoDupCheck {};
} // namespace internal

/** The largest miniscript script per context. */
constexpr uint32_t MaxMiniscriptSize(MiniscriptContext ms_ctx)
{
    // Both limits lie below ScriptElement::MAX_SCRIPT (16777215), so a script that passes this
    // limit also fits the packed elements. Raising a limit above that value would break the
    // packing.
    return IsTapscript(ms_ctx) ? 2321482 : 3600;
}

template <typename Key>
struct Node;
// Sole ownership: a node belongs to one parent or to one holder of a root. The pointee is const
// because figures computed at construction would go stale if an operand changed.
template <typename Key>
using NodeRef = std::unique_ptr<const Node<Key>>;

/** Placeholder state for TreeEval. */
struct DummyState {};

// One fragment with its operands, its children and the figures derived from them. The figures are
// plain stored values, so queries such as GetOps and IsSaneSub take constant time however large
// the tree is.
template <typename Key>
struct Node {
    const Fragment fragment;
    // The lock value for OLDER and AFTER, the threshold for THRESH, MULTI and MULTI_A, and 0 for
    // the rest.
    const uint32_t k = 0;
    const internal::Packed<Key> keys;
    const internal::Packed<unsigned char> data;
    /** Written only by the destructor, which takes the tree apart without recursion. */
    internal::Children<NodeRef<Key>> subs;
    const MiniscriptContext ms_ctx;
    // Members are initialised in declaration order and the figures from here on are computed from
    // those above, so the operands, subs and ms_ctx must stay declared before them. The type can
    // come later because the Calc functions read the types of children, not the node's own.
    const internal::Ops ops;
    const internal::StackSize stack_size;
    const internal::WitnessSize witness_size;
    const Type type;
    const size_t script_len;
    /** Set by DuplicateKeyCheck; empty until then. */
    mutable std::optional<bool> duplicate_keys;

    // Accepts ill-typed combinations: the node is built with an empty type and IsWellFormed then
    // refuses it. The number of children and keys must still fit the fragment, because the Calc
    // functions index subs without checking.
    Node(internal::NoDupCheck, MiniscriptContext ctx, Fragment nt, internal::Children<NodeRef<Key>>&& sub, std::vector<Key> key,
         std::vector<unsigned char> arg, uint32_t val)
        : fragment(nt), k(val), keys(std::move(key)), data(std::move(arg)), subs(std::move(sub)), ms_ctx(ctx),
          ops(CalcOps()), stack_size(CalcStackSize()), witness_size(CalcWitnessSize()), type(CalcType()),
          script_len(CalcScriptLen())
    {
    }

    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    ~Node()
    {
        // Flatten instead of recursing: move each last child's children up, then drop it empty.
        // Nodes are always allocated non-const (MakeNode), so writing a child's list is sound.
        while (!subs.empty()) {
            // The child is taken out and its slot removed before its own children are appended.
            // When child goes out of scope its list is already empty, so its destructor returns at
            // once and the call depth stays at one level for a chain of any length.
            NodeRef<Key> child = std::move(subs.back());
            subs.pop_back();
            auto& grand = const_cast<Node*>(child.get())->subs;
            for (auto& g : grand) subs.push_back(std::move(g));
            grand.clear();
        }
    }

    size_t ScriptSize() const { return script_len; }

    /** Bottom-up evaluation over an explicit stack; `down(state, node, i)` gives child i's
     *  state, `up(state, node, span of children's results)` the node's result or nothing, which
     *  ends the walk with nothing. */
    template <typename Result, typename State, typename DownFn, typename UpFn>
    std::optional<Result> TreeEvalMaybe(State root_state, DownFn down, UpFn up) const
    {
        struct StackElem {
            const Node& node;
            // How many children have been pushed so far. The node is evaluated once this reaches
            // the number of its children.
            uint32_t expanded;
            [[no_unique_address]] State state;
        };
        // A deque: a chain of millions of wrappers grows it block by block, never copying it.
        std::deque<StackElem> stack;
        // Finished results wait here in post-order. When a node comes to be evaluated, its
        // children's results are the last ones, in child order.
        std::vector<Result> results;
        stack.push_back(StackElem{*this, 0, std::move(root_state)});
        while (!stack.empty()) {
            // Refers to the tree node and not to the stack entry, so it stays valid across the
            // push and pop below.
            const Node& node = stack.back().node;
            if (stack.back().expanded < node.subs.size()) {
                // The counter moves on before the push, so the parent continues with its next
                // child when it is on top again.
                const size_t child = stack.back().expanded++;
                State child_state = down(stack.back().state, node, child);
                stack.push_back(StackElem{*node.subs[child], 0, std::move(child_state)});
                continue;
            }
            Assert(results.size() >= node.subs.size());
            std::optional<Result> result{up(std::move(stack.back().state), node,
                                            std::span<Result>{results}.last(node.subs.size()))};
            // Abandons the walk at once, and the results gathered so far are destroyed with the
            // vector.
            if (!result) return {};
            // The span given to up points into results, so the children are removed only after up
            // has returned, and the node's own result then takes their place.
            results.erase(results.end() - node.subs.size(), results.end());
            results.push_back(std::move(*result));
            stack.pop_back();
        }
        Assert(results.size() >= 1);
        CHECK_NONFATAL(results.size() == 1);
        return std::move(results[0]);
    }

    template <typename Result, typename UpFn>
    Result TreeEval(UpFn up) const
    {
        // The dereference is sound because the wrapped function returns an engaged optional for
        // every node. A null pointer result, as in FindInsaneSub, is still an engaged value and
        // does not end the walk.
        return std::move(*TreeEvalMaybe<Result>(
            DummyState{}, [](DummyState, const Node&, size_t) { return DummyState{}; },
            [&up](DummyState, const Node& node, std::span<Result> subs) { return std::optional<Result>(up(node, subs)); }));
    }

    /** Sets `duplicate_keys` on every node of the tree. */
    template <typename Ctx>
    void DuplicateKeyCheck(const Ctx& ctx) const
    {
        // Orders keys through the adapter. Two keys of which neither is less than the other count
        // as the same key, so KeyLess decides what a duplicate is.
        struct Comp {
            const Ctx* ctx_ptr;
            bool operator()(const Key& a, const Key& b) const { return ctx_ptr->KeyLess(a, b); }
        };
        using KeySet = std::set<Key, Comp>;
        // Empty optional: the subtree holds a duplicate.
        using Keys = std::optional<KeySet>;
        // A wrapper (no keys, one child) passes its child's result up unchanged, so a chain of
        // them is walked rather than stacked: a million nested wrappers need no stack entry each.
        // A frame is the chain from `top` down to `node`, the first node below it that is not
        // such a wrapper; its children are evaluated as in a bottom-up tree walk.
        const auto is_wrapper = [](const Node* n) { return n->keys.empty() && n->subs.size() == 1; };
        struct Frame {
            const Node* top;
            const Node* node;
            /** The lowest wrapper of the chain already marked as a duplicate, if any. */
            const Node* lowest_marked;
            size_t expanded;
        };
        // Follows the chain down from top and notes wrappers already marked true by an earlier
        // run. Later matches overwrite earlier ones, which leaves the lowest. A thresh with a
        // single child also has no keys and one child, so it is passed through like a wrapper.
        const auto frame_of = [&](const Node* top) {
            Frame fr{top, top, nullptr, 0};
            for (; is_wrapper(fr.node); fr.node = fr.node->subs[0].get()) {
                if (fr.node->duplicate_keys == true) fr.lowest_marked = fr.node;
            }
            return fr;
        };
        std::vector<Frame> stack{frame_of(this)};
        std::vector<Keys> results;
        while (!stack.empty()) {
            Frame& fr = stack.back();
            const Node& node = *fr.node;
            if (fr.expanded < node.subs.size()) {
                // The child is read and the counter advanced before the push, because the push may
                // reallocate the stack and leave fr dangling. The loop starts over right
                // afterwards.
                const Node* child = node.subs[fr.expanded++].get();
                stack.push_back(frame_of(child));
                continue;
            }
            const std::span<Keys> subs = std::span<Keys>{results}.last(node.subs.size());
            Keys result = [&]() -> Keys {
                // A verdict of true from an earlier run is kept and the keys are not gathered
                // again. A verdict of false is worked out afresh.
                if (node.duplicate_keys == true) return {};
                for (auto& sub : subs) {
                    if (!sub) {
                        node.duplicate_keys = true;
                        return {};
                    }
                }
                // A set drops repeated keys, so a size below the number of keys means that this
                // node names one key twice, as in multi(2,A,A).
                KeySet set{node.keys.begin(), node.keys.end(), Comp{&ctx}};
                if (set.size() != node.keys.size()) {
                    node.duplicate_keys = true;
                    return {};
                }
                // The number of keys the set holds if no two are equal. For and_b(pk(A),s:pk(A))
                // the total reaches 2 while the merged set holds 1, which reveals the duplicate.
                size_t total = node.keys.size();
                for (auto& sub : subs) {
                    total += sub->size();
                    // Merging the smaller set into the larger moves a key only when the set it
                    // ends up in is at least twice as big, so a key moves a logarithmic number of
                    // times even in a long lopsided tree.
                    if (set.size() < sub->size()) std::swap(set, *sub);
                    // std::set::merge moves nodes without copying keys and leaves behind those
                    // already present, which is what the size test below detects.
                    set.merge(*sub);
                    if (set.size() != total) {
                        node.duplicate_keys = true;
                        return {};
                    }
                }
                node.duplicate_keys = false;
                return set;
            }();
            // The chain above, bottom-up: a wrapper already marked makes itself and all above it
            // duplicates; the others take the result's verdict. Set walking down.
            const Node* const lowest_marked = fr.lowest_marked;
            // With a chain of wrappers a, b, c above the node and b marked earlier, a and b become
            // true and c takes the verdict of the node below. The flag is dropped after b itself
            // has been written.
            bool above = lowest_marked != nullptr;
            for (const Node* c = fr.top; c != fr.node; c = c->subs[0].get()) {
                c->duplicate_keys = above || !result;
                if (c == lowest_marked) above = false;
            }
            // The parent must see a duplicate as well, even when the node below the marked wrapper
            // had none.
            if (lowest_marked) result.reset();
            results.erase(results.end() - node.subs.size(), results.end());
            results.push_back(std::move(result));
            stack.pop_back();
        }
    }

    /** The first node, in left-to-right post-order, that is not sane as a sub-expression. */
    const Node* FindInsaneSub() const
    {
        // A failing node is reported before its ancestors, which usually fail because of it.
        // DuplicateKeyCheck must have run first: while the flags are unset every node counts as
        // not sane, and the leftmost leaf is returned.
        return TreeEval<const Node*>([](const Node& node, std::span<const Node*> subs) -> const Node* {
            for (const Node* sub : subs) {
                if (sub) return sub;
            }
            return node.IsSaneSub() ? nullptr : &node;
        });
    }

    // Tests the type and the size of this node. The operation and stack limits are left to
    // WithinResourceLimits.
    bool IsWellFormed() const { return !(type == Type{}) && script_len <= MaxMiniscriptSize(ms_ctx); }
    bool IsWellFormedTopLevel() const { return IsWellFormed() && (type << "B"_mst); }
    /** The ops of the worst satisfaction, when one exists. */
    std::optional<uint32_t> GetOps() const
    {
        // Nothing is returned when the script cannot be satisfied. The limit checks below let that
        // case pass, since there is no execution to bound.
        if (!ops.sat.valid) return {};
        return ops.count + ops.sat.value;
    }
    bool WithinOpsLimit() const
    {
        // The operation count is not limited in tapscript, so the figure is not consulted there.
        if (IsTapscript(ms_ctx)) return true;
        const auto n = GetOps();
        return !n || *n <= 201;
    }
    /** 1 for the final stack element of a node of type B, K or W, 0 for V. */
    uint32_t OutputElems() const { return (type << "V"_mst) ? 0 : 1; }
    /** The number of witness elements of the largest satisfaction. */
    std::optional<uint32_t> GetStackSize() const
    {
        if (!stack_size.sat.valid) return {};
        // The net difference is the input size minus the output size, so adding the output gives
        // the input. For pk(A) this is 0 + 1 = 1 element, the signature.
        return stack_size.sat.net_diff + OutputElems();
    }
    std::optional<uint32_t> GetExecStackSize() const
    {
        if (!stack_size.sat.valid) return {};
        // The peak is stored relative to the final size, so the final element is added back. For
        // pk(A) this is 1 + 1 = 2, the signature and the key together before OP_CHECKSIG.
        return stack_size.sat.exec_excess + OutputElems();
    }
    std::optional<uint32_t> GetWitnessSize() const
    {
        if (!witness_size.sat.valid) return {};
        return uint32_t{witness_size.sat.value}; // a copy: the packed field must not bind to a reference
    }
    bool WithinStackLimit() const
    {
        if (IsTapscript(ms_ctx)) {
            // Tapscript is bounded by the highest stack reached while running, witness v0 by the
            // number of elements in the witness, so the two branches read different figures.
            const auto n = GetExecStackSize();
            return !n || *n <= 1000;
        }
        const auto n = GetStackSize();
        return !n || *n <= 100;
    }
    bool WithinResourceLimits() const { return IsWellFormed() && WithinOpsLimit() && WithinStackLimit(); }
    bool HasNonMalleableWitnesses() const { return type << "m"_mst; }
    bool RequiresSignature() const { return type << "s"_mst; }
    bool HasNoTimelockMix() const { return type.Has(NO_TIMELOCK_MIX); }
    // An unset flag compares unequal to false, so a tree that has not been checked is treated as
    // if it had duplicates.
    bool HasNoDuplicateKeys() const { return duplicate_keys == false; }
    // Leaves out the signature requirement, because a part of a larger script may do without one
    // when another part supplies it. IsSaneTopLevel adds it for the whole script.
    bool IsSaneSub() const { return WithinResourceLimits() && HasNonMalleableWitnesses() && HasNoTimelockMix() && HasNoDuplicateKeys(); }
    bool IsSaneTopLevel() const { return IsWellFormedTopLevel() && IsSaneSub() && RequiresSignature(); }
    bool HasNoSatisfaction() const { return !stack_size.sat.valid; }

    /** A copy of the tree; its duplicate-key flags are unset. */
    NodeRef<Key> Clone() const
    {
        // Children are cloned first and then moved into the copy of their parent, so no subtree is
        // copied twice. The copy computes its figures again in its constructor, and a fresh
        // DuplicateKeyCheck is needed before it can count as sane.
        return TreeEval<NodeRef<Key>>([](const Node& node, std::span<NodeRef<Key>> children) {
            std::vector<NodeRef<Key>> subs;
            subs.reserve(children.size());
            for (auto& c : children) subs.push_back(std::move(c));
            return NodeRef<Key>(new Node(internal::NoDupCheck{}, node.ms_ctx, node.fragment, std::move(subs), node.keys.ToVector(),
                                         node.data.ToVector(), node.k));
        });
    }

    /** The script of the tree; `ctx` gives KeyBytes(key) and KeyHashBytes(key). */
    template <typename Ctx>
    CScript ToScript(const Ctx& ctx) const;

    /** The canonical text; nothing when `ctx.KeyText` gives nothing for some key. */
    template <typename Ctx>
    std::optional<std::string> ToString(const Ctx& ctx) const;

private:
    internal::Ops CalcOps() const;
    internal::StackSize CalcStackSize() const;
    internal::WitnessSize CalcWitnessSize() const;
    Type CalcType() const
    {
        const Type x = subs.size() > 0 ? subs[0]->type : Type{};
        const Type y = subs.size() > 1 ? subs[1]->type : Type{};
        const Type z = subs.size() > 2 ? subs[2]->type : Type{};
        // Filled for THRESH alone, the one fragment whose child types do not fit in x, y and z, so
        // other nodes allocate nothing here.
        std::vector<Type> sub_types;
        if (fragment == Fragment::THRESH) {
            sub_types.reserve(subs.size());
            for (const auto& sub : subs) sub_types.push_back(sub->type);
        }
        return internal::SanitizeType(
            internal::ComputeType(fragment, x, y, z, sub_types, k, data.size(), subs.size(), keys.size(), ms_ctx));
    }
    size_t CalcScriptLen() const
    {
        // Adds the stored lengths of the direct children. Their own children are already included,
        // so no deeper walk is needed.
        size_t subsize = 0;
        for (const auto& sub : subs) subsize += sub->ScriptSize();
        const Type x = subs.size() > 0 ? subs[0]->type : Type{};
        return internal::ComputeScriptLen(fragment, x, subsize, k, subs.size(), keys.size(), ms_ctx);
    }
};

// Construction, one form per argument shape. None runs the duplicate-key check.
template <typename Key>
NodeRef<Key> MakeNode(MiniscriptContext ctx, Fragment nt)
{
    return NodeRef<Key>(new Node<Key>(internal::NoDupCheck{}, ctx, nt, {}, {}, {}, 0));
}
template <typename Key>
NodeRef<Key> MakeNode(MiniscriptContext ctx, Fragment nt, uint32_t val)
{
    return NodeRef<Key>(new Node<Key>(internal::NoDupCheck{}, ctx, nt, {}, {}, {}, val));
}
template <typename Key>
NodeRef<Key> MakeNode(MiniscriptContext ctx, Fragment nt, std::vector<Key> key)
{
    // The parameter type tells keys from hash data: this form takes a vector of Key and a later
    // one takes bytes, so callers pass the argument with its exact type.
    return NodeRef<Key>(new Node<Key>(internal::NoDupCheck{}, ctx, nt, {}, std::move(key), {}, 0));
}
template <typename Key>
NodeRef<Key> MakeNode(MiniscriptContext ctx, Fragment nt, std::vector<Key> key, uint32_t val)
{
    return NodeRef<Key>(new Node<Key>(internal::NoDupCheck{}, ctx, nt, {}, std::move(key), {}, val));
}
template <typename Key>
NodeRef<Key> MakeNode(MiniscriptContext ctx, Fragment nt, std::vector<unsigned char> arg)
{
    return NodeRef<Key>(new Node<Key>(internal::NoDupCheck{}, ctx, nt, {}, {}, std::move(arg), 0));
}
template <typename Key>
NodeRef<Key> MakeNode(MiniscriptContext ctx, Fragment nt, std::vector<NodeRef<Key>> sub)
{
    return NodeRef<Key>(new Node<Key>(internal::NoDupCheck{}, ctx, nt, std::move(sub), {}, {}, 0));
}
/** One child, for the wrappers: no list to allocate for it. */
template <typename Key>
NodeRef<Key> MakeNode(MiniscriptContext ctx, Fragment nt, NodeRef<Key> sub)
{
    // A chain of wrappers creates one such node per letter, and the child is handed over directly
    // instead of through a temporary vector.
    return NodeRef<Key>(new Node<Key>(internal::NoDupCheck{}, ctx, nt, internal::Children<NodeRef<Key>>(std::move(sub)), {}, {}, 0));
}
template <typename Key>
NodeRef<Key> MakeNode(MiniscriptContext ctx, Fragment nt, std::vector<NodeRef<Key>> sub, uint32_t val)
{
    return NodeRef<Key>(new Node<Key>(internal::NoDupCheck{}, ctx, nt, std::move(sub), {}, {}, val));
}

// Follows the script that ToScript writes and counts its opcodes other than pushes, then adds the
// extra operations of OP_CHECKMULTISIG on each path. A change to a fragment's opcodes in ToScript
// has to be matched here.
template <typename Key>
internal::Ops Node<Key>::CalcOps() const
{
    using F = Fragment;
    using M = MiniscriptMaxInt;
    const auto X = [&]() -> const internal::Ops& { return subs[0]->ops; };
    const auto Y = [&]() -> const internal::Ops& { return subs[1]->ops; };
    switch (fragment) {
    // A constant 0 cannot be satisfied and dissatisfies for free, and the constant 1 below is the
    // reverse. An empty entry spreads through sums, so combinations that need the impossible side
    // disappear by themselves.
    case F::ZERO: return {0, {}, M(0)};
    case F::ONE: return {0, M(0), {}};
    case F::PK_K: return {0, M(0), M(0)};
    case F::PK_H: return {3, M(0), M(0)};
    case F::OLDER: case F::AFTER: return {1, M(0), {}};
    case F::SHA256: case F::HASH256: case F::RIPEMD160: case F::HASH160: return {4, M(0), {}};
    case F::WRAP_A: return {X().count + 2, X().sat, X().nsat};
    case F::WRAP_S: case F::WRAP_C: case F::WRAP_N: return {X().count + 1, X().sat, X().nsat};
    // OP_DUP, OP_IF and OP_ENDIF are three opcodes. A dissatisfaction skips the child, so it costs
    // 0 extra whatever the child would need.
    case F::WRAP_D: return {X().count + 3, X().sat, M(0)};
    // Adds an operation only when the child's last opcode has no VERIFY form and a separate
    // OP_VERIFY is written. OP_CHECKSIG becoming OP_CHECKSIGVERIFY is still a single opcode.
    case F::WRAP_V: return {X().count + (subs[0]->type.Has(EXPENSIVE_VERIFY) ? 1u : 0u), X().sat, {}};
    case F::WRAP_J: return {X().count + 4, X().sat, M(0)};
    case F::AND_V: return {X().count + Y().count, X().sat + Y().sat, {}};
    case F::AND_B: return {X().count + Y().count + 1, X().sat + Y().sat, X().nsat + Y().nsat};
    // Both sides run, so satisfying one means dissatisfying the other. The larger of the two
    // pairings is taken.
    case F::OR_B: return {X().count + Y().count + 1, (X().sat + Y().nsat) | (Y().sat + X().nsat), X().nsat + Y().nsat};
    case F::OR_C: return {X().count + Y().count + 2, X().sat | (Y().sat + X().nsat), {}};
    case F::OR_D: return {X().count + Y().count + 3, X().sat | (Y().sat + X().nsat), X().nsat + Y().nsat};
    case F::OR_I: return {X().count + Y().count + 3, X().sat | Y().sat, X().nsat | Y().nsat};
    case F::ANDOR: {
        const auto& Z = subs[2]->ops;
        return {X().count + Y().count + Z.count + 3, (Y().sat + X().sat) | (X().nsat + Z.sat), X().nsat + Z.nsat};
    }
    // OP_CHECKMULTISIG counts as one opcode and adds one operation per listed key when it runs. A
    // 2-of-3 thus costs 1 + 3 = 4, and k makes no difference.
    case F::MULTI: return {1, M(static_cast<uint32_t>(keys.size())), M(static_cast<uint32_t>(keys.size()))};
    // One OP_CHECKSIG or OP_CHECKSIGADD per key and the closing comparison, with nothing that
    // depends on the path.
    case F::MULTI_A: return {static_cast<uint32_t>(keys.size()) + 1, M(0), M(0)};
    case F::THRESH: {
        uint32_t count = 0;
        std::vector<std::pair<M, M>> figures;
        figures.reserve(subs.size());
        for (const auto& sub : subs) {
            // With n children there are n - 1 OP_ADD and one OP_EQUAL, which makes exactly one
            // extra opcode per child.
            count += sub->ops.count + 1;
            figures.emplace_back(sub->ops.sat, sub->ops.nsat);
        }
        const auto [sat, nsat] = internal::ThreshMaxInt(figures, k);
        return {count, sat, nsat};
    }
    }
    Assert(false);
    return {};
}

// Adds up the effects of the opcodes in the order in which they run. The order matters because
// operator+ measures the peak against the end of its right operand, so terms must not be swapped
// even though the net part would be the same.
template <typename Key>
internal::StackSize Node<Key>::CalcStackSize() const
{
    using F = Fragment;
    using S = StackEffect;
    const auto X = [&]() -> const internal::StackSize& { return subs[0]->stack_size; };
    const auto Y = [&]() -> const internal::StackSize& { return subs[1]->stack_size; };
    switch (fragment) {
    case F::ZERO: return {{}, S::Push()};
    case F::ONE: return {S::Push(), {}};
    case F::OLDER: case F::AFTER: return {S::Push() + S::Lock(), {}};
    case F::PK_K: return {S::Push(), S::Push()};
    case F::PK_H: {
        // Works out to net 0 and peak 2: the key on the stack is copied and hashed and the
        // expected hash is pushed, which puts two elements above the key that remains.
        const S e = S::OpDup() + S::Hash() + S::Push() + S::OpEqualVerify();
        return {e, e};
    }
    case F::SHA256: case F::HASH256: case F::RIPEMD160: case F::HASH160:
        // Net 0 and peak 2: while the length is compared, the preimage has its size and the number
        // 32 above it, three elements in all, and one result is left at the end.
        return {S::OpSize() + S::Push() + S::OpEqualVerify() + S::Hash() + S::Push() + S::OpEqual(), {}};
    case F::WRAP_A: case F::WRAP_S: case F::WRAP_N: return X();
    case F::WRAP_C: return {X().sat + S::OpCheckSig(), X().nsat + S::OpCheckSig()};
    // The dissatisfying path ends after OP_IF because the child is skipped, so the child's figures
    // do not enter it.
    case F::WRAP_D: return {S::OpDup() + S::If() + X().sat, S::OpDup() + S::If()};
    case F::WRAP_V: return {X().sat + S::OpVerify(), {}};
    case F::WRAP_J: return {S::OpSize() + S::Op0NotEqual() + S::If() + X().sat, S::OpSize() + S::Op0NotEqual() + S::If()};
    case F::AND_V: return {X().sat + Y().sat, {}};
    case F::AND_B: return {X().sat + Y().sat + S::TwoOperand(), X().nsat + Y().nsat + S::TwoOperand()};
    case F::OR_B:
        return {((X().sat + Y().nsat) | (X().nsat + Y().sat)) + S::TwoOperand(), X().nsat + Y().nsat + S::TwoOperand()};
    case F::OR_C: return {(X().sat + S::If()) | (X().nsat + S::If() + Y().sat), {}};
    case F::OR_D:
        // A satisfied left child leaves a non-zero value, which OP_IFDUP copies so that one copy
        // survives OP_NOTIF as the result. A dissatisfied one is consumed by OP_NOTIF and the
        // right child supplies the result.
        return {(X().sat + S::OpIfDupNonZero() + S::If()) | (X().nsat + S::OpIfDupZero() + S::If() + Y().sat),
                X().nsat + S::OpIfDupZero() + S::If() + Y().nsat};
    case F::OR_I: return {S::If() + (X().sat | Y().sat), S::If() + (X().nsat | Y().nsat)};
    case F::ANDOR: {
        const auto& Z = subs[2]->stack_size;
        // The right-hand alternative runs the third child after a dissatisfied first one.
        // Dissatisfying the whole uses that same path, since the second child is reached after a
        // satisfied first child.
        return {(X().sat + S::If() + Y().sat) | (X().nsat + S::If() + Z.sat), X().nsat + S::If() + Z.nsat};
    }
    case F::MULTI: {
        // Starts with a dummy element and k signatures, pushes k, the n keys and n, and ends with
        // one element. For 2-of-3 that is 3 at the start, 8 at the peak and 1 at the end, so net 2
        // and peak 7.
        const S e(static_cast<int32_t>(k), static_cast<int32_t>(k + keys.size() + 2));
        return {e, e};
    }
    case F::MULTI_A: {
        // Takes one element per key, empty for keys that do not sign, and ends with one. The first
        // key push is the highest point at n + 1 elements, which is n above the end. For 2-of-3
        // this gives net 2 and peak 3.
        const S e(static_cast<int32_t>(keys.size()) - 1, static_cast<int32_t>(keys.size()));
        return {e, e};
    }
    case F::THRESH: {
        std::vector<std::pair<S, S>> figures;
        figures.reserve(subs.size());
        for (const auto& sub : subs) figures.emplace_back(sub->stack_size.sat, sub->stack_size.nsat);
        const auto [sat, nsat] = internal::ThreshStack(figures, k);
        // The push of k and OP_EQUAL come after all children on both paths, so they are added here
        // and not in ThreshStack.
        return {sat + S::Push() + S::OpEqual(), nsat + S::Push() + S::OpEqual()};
    }
    }
    Assert(false);
    return {};
}

template <typename Key>
internal::WitnessSize Node<Key>::CalcWitnessSize() const
{
    using F = Fragment;
    using M = MiniscriptMaxInt;
    // The sizes include the length byte: 1 + 65 for a Schnorr signature or 1 + 72 for an ECDSA
    // one. The key sizes below are 1 + 32 and 1 + 33.
    const uint32_t sig = IsTapscript(ms_ctx) ? 66 : 73;
    const uint32_t pubkey = IsTapscript(ms_ctx) ? 33 : 34;
    const auto X = [&]() -> const internal::WitnessSize& { return subs[0]->witness_size; };
    const auto Y = [&]() -> const internal::WitnessSize& { return subs[1]->witness_size; };
    switch (fragment) {
    case F::ZERO: return {{}, M(0)};
    case F::ONE: case F::OLDER: case F::AFTER: return {M(0), {}};
    case F::PK_K: return {M(sig), M(1)};
    // The key itself is part of the witness, because the script holds only its hash. Dissatisfying
    // still reveals the key and gives an empty signature, which takes one byte.
    case F::PK_H: return {M(sig + pubkey), M(1 + pubkey)};
    case F::SHA256: case F::HASH256: case F::RIPEMD160: case F::HASH160: return {M(33), {}};
    case F::WRAP_A: case F::WRAP_S: case F::WRAP_C: case F::WRAP_N: return X();
    // Entering the OP_IF takes the element 0x01, two bytes with its length. Skipping it takes an
    // empty element, one byte.
    case F::WRAP_D: return {X().sat + M(2), M(1)};
    case F::WRAP_V: return {X().sat, {}};
    // The child's own element doubles as the condition, through OP_SIZE, so satisfying adds
    // nothing and an empty element of one byte skips the child.
    case F::WRAP_J: return {X().sat, M(1)};
    case F::AND_V: return {X().sat + Y().sat, {}};
    case F::AND_B: return {X().sat + Y().sat, X().nsat + Y().nsat};
    case F::OR_B: return {(X().nsat + Y().sat) | (X().sat + Y().nsat), X().nsat + Y().nsat};
    case F::OR_C: return {X().sat | (X().nsat + Y().sat), {}};
    case F::OR_D: return {X().sat | (X().nsat + Y().sat), X().nsat + Y().nsat};
    // The first branch is chosen with 0x01, two bytes, and the second with an empty element, one
    // byte. The selector is added per branch, before the maximum is taken.
    case F::OR_I: return {(X().sat + M(2)) | (Y().sat + M(1)), (X().nsat + M(2)) | (Y().nsat + M(1))};
    case F::ANDOR: {
        const auto& Z = subs[2]->witness_size;
        return {(X().sat + Y().sat) | (X().nsat + Z.sat), X().nsat + Z.nsat};
    }
    // The 1 is the empty dummy element that OP_CHECKMULTISIG takes. A 2-of-3 needs 2 * 73 + 1 =
    // 147 bytes, and its dissatisfaction is the dummy and k empty signatures.
    case F::MULTI: return {M(k * sig + 1), M(k + 1)};
    // Keys that do not sign still need an empty element of one byte. For 2-of-3 that is 2 * 66 + 3
    // - 2 = 133 bytes.
    case F::MULTI_A: return {M(k * sig + static_cast<uint32_t>(keys.size()) - k), M(static_cast<uint32_t>(keys.size()))};
    case F::THRESH: {
        std::vector<std::pair<M, M>> figures;
        figures.reserve(subs.size());
        for (const auto& sub : subs) figures.emplace_back(sub->witness_size.sat, sub->witness_size.nsat);
        const auto [sat, nsat] = internal::ThreshMaxInt(figures, k);
        return {sat, nsat};
    }
    }
    Assert(false);
    return {};
}

namespace internal {
/** Appends the minimal push of a number. */
inline void PushNumber(CScript& script, int64_t n)
{
    if (n == 0) {
        script << OP_0;
    } else if (n == -1 || (n >= 1 && n <= 16)) {
        // These values have opcodes of their own. Pushing them as data would not be minimal, and
        // MiniscriptDecomposeScript refuses a non-minimal push when the script is read back.
        script << (n == -1 ? OP_1NEGATE : CScript::EncodeOP_N(static_cast<int>(n)));
    } else {
        // Little-endian magnitude with a sign bit, as script numbers are written.
        std::vector<unsigned char> bytes;
        const bool neg = n < 0;
        // The negation is done on the unsigned value, so the smallest int64_t has a defined
        // magnitude as well.
        uint64_t abs = neg ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
        while (abs) {
            bytes.push_back(abs & 0xff);
            abs >>= 8;
        }
        // The top bit of the last byte is the sign, so a magnitude that already uses this bit
        // needs another byte: 144 is 0x90 and is pushed as 90 00, while 32 fits as 20. Zero was
        // handled above, so bytes is not empty here.
        if (bytes.back() & 0x80) {
            bytes.push_back(neg ? 0x80 : 0);
        } else if (neg) {
            bytes.back() |= 0x80;
        }
        script << std::span<const unsigned char>{bytes};
    }
}
} // namespace internal

template <typename Key>
template <typename Ctx>
CScript Node<Key>::ToScript(const Ctx& ctx) const
{
    // One pass in script order over an explicit stack: each frame emits its opcodes around its
    // children, so every byte is written once (deep wrapper chains stay linear). The flag tells a
    // node that an OP_VERIFY follows it, so its last opcode takes the VERIFY form.
    using F = Fragment;
    // A frame is visited once per step. The step counter tells the switch which opcodes to write
    // and which child to push next.
    struct Frame {
        const Node* node;
        bool verify;
        int step;
        /** For a run of equal wrappers, how many there are (their prefixes and suffixes are
         *  written together, so a chain of a million of them takes one frame). */
        uint32_t run;
    };
    CScript out;
    // The length was computed at construction, so the buffer is allocated once and not grown while
    // writing.
    out.reserve(script_len);
    std::vector<Frame> stack{{this, false, 0, 1}};
    const bool tapscript = IsTapscript(ms_ctx);
    while (!stack.empty()) {
        Frame& fr = stack.back();
        const Node& node = *fr.node;
        // Step, flag and node are copied out before the switch, because pushing a child may
        // reallocate the stack and make fr invalid.
        const int step = fr.step++;
        const bool verify = fr.verify;
        const auto child = [&](size_t i, bool flag) { stack.push_back(Frame{node.subs[i].get(), flag, 0, 1}); };
        const auto done = [&]() { stack.pop_back(); };
        // A wrapper whose opcodes do not depend on the VERIFY flag and whose child gets none:
        // the prefix for the whole run of equal ones, then the child below the run; the suffix
        // for the whole run when it is done.
        const auto run_wrapper = [&](std::initializer_list<opcodetype> prefix, std::initializer_list<opcodetype> suffix) {
            if (step == 0) {
                uint32_t run = 1;
                const Node* last = &node;
                // The run ends at the first node with a different fragment, so d:d:j:X gives a run
                // of two, and j: starts a run in a frame of its own.
                while (last->subs[0]->fragment == node.fragment) {
                    last = last->subs[0].get();
                    ++run;
                }
                // The length has to be stored in the frame before the push below, since the
                // suffixes are written on a later visit.
                fr.run = run;
                for (uint32_t i = 0; i < run; ++i) {
                    for (const opcodetype op : prefix) out << op;
                }
                stack.push_back(Frame{last->subs[0].get(), false, 0, 1});
            } else {
                for (uint32_t i = 0; i < fr.run; ++i) {
                    for (const opcodetype op : suffix) out << op;
                }
                done();
            }
        };
        switch (node.fragment) {
        case F::ZERO: out << OP_0; done(); break;
        case F::ONE: out << OP_1; done(); break;
        // The key bytes may be a temporary. It lives until the end of the full expression, by
        // which time they have been appended to the script.
        case F::PK_K: out << std::span<const unsigned char>{ctx.KeyBytes(node.keys[0])}; done(); break;
        case F::PK_H:
            out << OP_DUP << OP_HASH160 << std::span<const unsigned char>{ctx.KeyHashBytes(node.keys[0])} << OP_EQUALVERIFY;
            done();
            break;
        case F::OLDER: internal::PushNumber(out, node.k); out << OP_CHECKSEQUENCEVERIFY; done(); break;
        case F::AFTER: internal::PushNumber(out, node.k); out << OP_CHECKLOCKTIMEVERIFY; done(); break;
        case F::SHA256: case F::HASH256: case F::RIPEMD160: case F::HASH160: {
            const opcodetype op = node.fragment == F::SHA256 ? OP_SHA256 : node.fragment == F::HASH256 ? OP_HASH256 :
                                  node.fragment == F::RIPEMD160 ? OP_RIPEMD160 : OP_HASH160;
            out << OP_SIZE;
            internal::PushNumber(out, 32);
            // With the flag set, the comparison of the hash and a following OP_VERIFY merge into
            // one opcode. The first OP_EQUALVERIFY checks the length of the preimage and does not
            // depend on the flag.
            out << OP_EQUALVERIFY << op << std::span<const unsigned char>{node.data} << (verify ? OP_EQUALVERIFY : OP_EQUAL);
            done();
            break;
        }
        case F::WRAP_A: run_wrapper({OP_TOALTSTACK}, {OP_FROMALTSTACK}); break;
        case F::WRAP_S:
            // OP_SWAP comes before the child, so the child still ends the script and inherits the
            // flag unchanged.
            if (step == 0) { out << OP_SWAP; child(0, verify); } else { done(); }
            break;
        case F::WRAP_C:
            if (step == 0) { child(0, false); } else { out << (verify ? OP_CHECKSIGVERIFY : OP_CHECKSIG); done(); }
            break;
        case F::WRAP_D: run_wrapper({OP_DUP, OP_IF}, {OP_ENDIF}); break;
        case F::WRAP_V:
            if (step == 0) {
                // Children that can do so fold the verification into their last opcode. The rest
                // ignore the flag and are marked EXPENSIVE_VERIFY, and a separate OP_VERIFY
                // follows them on the next visit.
                child(0, true);
            } else {
                if (node.subs[0]->type.Has(EXPENSIVE_VERIFY)) out << OP_VERIFY;
                done();
            }
            break;
        case F::WRAP_J: run_wrapper({OP_SIZE, OP_0NOTEQUAL, OP_IF}, {OP_ENDIF}); break;
        case F::WRAP_N: run_wrapper({}, {OP_0NOTEQUAL}); break;
        case F::AND_V:
            // The second child ends the sequence, so it inherits the flag, while the first is
            // followed by more script and gets false.
            if (step == 0) child(0, false); else if (step == 1) child(1, verify); else done();
            break;
        case F::AND_B: case F::OR_B:
            // Serves both visits that push a child, as the step number is also the child index.
            // The opcode that joins the two results comes on the third visit.
            if (step < 2) { child(step, false); } else { out << (node.fragment == F::AND_B ? OP_BOOLAND : OP_BOOLOR); done(); }
            break;
        case F::OR_C:
            if (step == 0) { child(0, false); } else if (step == 1) { out << OP_NOTIF; child(1, false); } else { out << OP_ENDIF; done(); }
            break;
        case F::OR_D:
            if (step == 0) { child(0, false); } else if (step == 1) { out << OP_IFDUP << OP_NOTIF; child(1, false); } else { out << OP_ENDIF; done(); }
            break;
        case F::OR_I:
            if (step == 0) { out << OP_IF; child(0, false); } else if (step == 1) { out << OP_ELSE; child(1, false); } else { out << OP_ENDIF; done(); }
            break;
        case F::ANDOR:
            // The third child's script comes before the second's.
            if (step == 0) { child(0, false); } else if (step == 1) { out << OP_NOTIF; child(2, false); } else if (step == 2) { out << OP_ELSE; child(1, false); } else { out << OP_ENDIF; done(); }
            break;
        case F::THRESH:
            // The first child stands alone and an OP_ADD follows each later one. Three children
            // give X1 X2 ADD X3 ADD k EQUAL, and a single child gives X1 k EQUAL with no OP_ADD.
            if (step > 1) out << OP_ADD;
            if (static_cast<size_t>(step) < node.subs.size()) {
                child(step, false);
            } else {
                internal::PushNumber(out, node.k);
                out << (verify ? OP_EQUALVERIFY : OP_EQUAL);
                done();
            }
            break;
        case F::MULTI: {
            // The multisig opcode exists in one context only, so a tree built for the wrong one is
            // reported here instead of giving an unusable script.
            CHECK_NONFATAL(!tapscript);
            internal::PushNumber(out, node.k);
            for (const auto& key : node.keys) out << std::span<const unsigned char>{ctx.KeyBytes(key)};
            internal::PushNumber(out, node.keys.size());
            out << (verify ? OP_CHECKMULTISIGVERIFY : OP_CHECKMULTISIG);
            done();
            break;
        }
        case F::MULTI_A: {
            CHECK_NONFATAL(tapscript);
            for (size_t i = 0; i < node.keys.size(); ++i) {
                // The first check starts the running count, and each OP_CHECKSIGADD adds to it.
                // This is why the decoder can take OP_CHECKSIG as the sign that it has reached the
                // first key.
                out << std::span<const unsigned char>{ctx.KeyBytes(node.keys[i])} << (i == 0 ? OP_CHECKSIG : OP_CHECKSIGADD);
            }
            internal::PushNumber(out, node.k);
            out << (verify ? OP_NUMEQUALVERIFY : OP_NUMEQUAL);
            done();
            break;
        }
        }
    }
    return out;
}

// Writes the form that Parse reads back to the same tree, with shorthands where they exist: pk,
// pkh, and_n and the letters t, l and u. A wrapped node starts with a colon, so v: over pk(A)
// prints as "v:pk(A)".
template <typename Key>
template <typename Ctx>
std::optional<std::string> Node<Key>::ToString(const Ctx& ctx) const
{
    // One pass in text order over an explicit stack, so deep wrapper chains stay linear. A
    // node's flag says that its parent printed as a wrapper letter: then the node writes ":"
    // before its fragment name unless it is a wrapper letter itself.
    using F = Fragment;
    struct Frame {
        const Node* node;
        bool wrapped;
        int step;
    };
    std::string out;
    std::vector<Frame> stack{{this, false, 0}};
    const bool tapscript = IsTapscript(ms_ctx);
    const auto is_letter = [](const Node& n) {
        switch (n.fragment) {
        case F::WRAP_A: case F::WRAP_S: case F::WRAP_D: case F::WRAP_V: case F::WRAP_J: case F::WRAP_N: return true;
        // Over a bare key the c wrapper is part of the names pk( and pkh(, so it prints as a
        // fragment and not as a letter.
        case F::WRAP_C: return n.subs[0]->fragment != F::PK_K && n.subs[0]->fragment != F::PK_H;
        // The letter t stands for and_v(X,1), and l and u stand for or_i(0,X) and or_i(X,0). These
        // trees hold the constant as a real child, which the letter replaces in the text.
        case F::AND_V: return n.subs[1]->fragment == F::ONE;
        case F::OR_I: return n.subs[0]->fragment == F::ZERO || n.subs[1]->fragment == F::ZERO;
        default: return false;
        }
    };
    const auto key_text = [&](const Key& key) -> bool {
        // When the adapter gives no text for a key the whole conversion ends with nothing, so no
        // partial string is returned.
        auto t = ctx.KeyText(key);
        if (!t) return false;
        out += *t;
        return true;
    };
    while (!stack.empty()) {
        Frame& fr = stack.back();
        const Node& node = *fr.node;
        const int step = fr.step++;
        const bool wrapped = fr.wrapped;
        const auto child = [&](size_t i, bool flag) { stack.push_back(Frame{node.subs[i].get(), flag, 0}); };
        const auto done = [&]() { stack.pop_back(); };
        const auto name = [&](const char* n) {
            if (wrapped) out += ':';
            out += n;
        };
        if (is_letter(node)) {
            // Wrapper letters hand "wrapped" to the child they print. Nothing follows the child,
            // so it takes the letter's frame: a chain of wrappers needs no stack.
            const auto into = [&](size_t i) { stack.back() = Frame{node.subs[i].get(), true, 0}; };
            switch (node.fragment) {
            case F::WRAP_A: out += 'a'; into(0); break;
            case F::WRAP_S: out += 's'; into(0); break;
            case F::WRAP_C: out += 'c'; into(0); break;
            case F::WRAP_D: out += 'd'; into(0); break;
            case F::WRAP_V: out += 'v'; into(0); break;
            case F::WRAP_J: out += 'j'; into(0); break;
            case F::WRAP_N: out += 'n'; into(0); break;
            case F::AND_V: out += 't'; into(0); break;
            case F::OR_I:
                // The left side is tested first, so or_i(0,0) prints as "l:0" and reads back as
                // the same tree.
                if (node.subs[0]->fragment == F::ZERO) { out += 'l'; into(1); } else { out += 'u'; into(0); }
                break;
            default: Assert(false);
            }
            continue;
        }
        switch (node.fragment) {
        case F::WRAP_C:
            // Prints the key of the child directly and does not push the child, since pk( and pkh(
            // cover two nodes of the tree.
            name(node.subs[0]->fragment == F::PK_K ? "pk(" : "pkh(");
            if (!key_text(node.subs[0]->keys[0])) return {};
            out += ')';
            done();
            break;
        case F::PK_K: case F::PK_H:
            name(node.fragment == F::PK_K ? "pk_k(" : "pk_h(");
            if (!key_text(node.keys[0])) return {};
            out += ')';
            done();
            break;
        case F::AFTER: case F::OLDER:
            name(node.fragment == F::AFTER ? "after(" : "older(");
            out += ::ToString(node.k);
            out += ')';
            done();
            break;
        case F::SHA256: case F::HASH256: case F::RIPEMD160: case F::HASH160:
            name(node.fragment == F::SHA256 ? "sha256(" : node.fragment == F::HASH256 ? "hash256(" :
                 node.fragment == F::RIPEMD160 ? "ripemd160(" : "hash160(");
            out += HexStr(node.data);
            out += ')';
            done();
            break;
        case F::ONE: name("1"); done(); break;
        case F::ZERO: name("0"); done(); break;
        case F::MULTI: case F::MULTI_A:
            if (node.fragment == F::MULTI) {
                CHECK_NONFATAL(!tapscript);
            } else {
                CHECK_NONFATAL(tapscript);
            }
            name(node.fragment == F::MULTI ? "multi(" : "multi_a(");
            out += ::ToString(node.k);
            for (const auto& key : node.keys) {
                out += ',';
                if (!key_text(key)) return {};
            }
            out += ')';
            done();
            break;
        case F::THRESH:
            // The name and the threshold are written on the first visit. Children follow one per
            // visit, each with a comma before it, because the threshold is the first argument.
            if (step == 0) {
                name("thresh(");
                out += ::ToString(node.k);
            }
            if (static_cast<size_t>(step) < node.subs.size()) {
                out += ',';
                child(step, false);
            } else {
                out += ')';
                done();
            }
            break;
        default: {
            // Two- and three-child combinators.
            const bool and_n = node.fragment == F::ANDOR && node.subs[2]->fragment == F::ZERO;
            // For and_n the third child is the constant 0 that the name implies, so it is left
            // out. Children appear here in argument order, unlike ToScript, which writes the third
            // child of andor before the second.
            const size_t shown = and_n ? 2 : node.subs.size();
            if (step == 0) {
                switch (node.fragment) {
                case F::AND_V: name("and_v("); break;
                case F::AND_B: name("and_b("); break;
                case F::OR_B: name("or_b("); break;
                case F::OR_C: name("or_c("); break;
                case F::OR_D: name("or_d("); break;
                case F::OR_I: name("or_i("); break;
                case F::ANDOR: name(and_n ? "and_n(" : "andor("); break;
                default: Assert(false);
                }
            }
            if (static_cast<size_t>(step) < shown) {
                if (step > 0) out += ',';
                child(step, false);
            } else {
                out += ')';
                done();
            }
            break;
        }
        }
    }
    return out;
}

namespace internal {

// Steps left to do while reading text, taken from the end of a list. A construct therefore pushes
// its joining step first and its first argument last.
enum class ParseStep {
    WRAPPED, EXPRESSION,
    /** The wrapper letters at (offset, count) of the text, applied last letter first. */
    APPLY_WRAPPERS,
    JOIN_AND_V, JOIN_AND_B, JOIN_OR_B, JOIN_OR_C, JOIN_OR_D, JOIN_OR_I, JOIN_AND_N, JOIN_ANDOR,
    THRESH_NEXT, EXPECT_COMMA, EXPECT_CLOSE,
};

/** Index of the first `c` in `sp`, giving up at a ")" before it (-1). */
int64_t ScanToChar(Span<const char> sp, char c);

/** Takes the top node X off `built` and replaces the node Y then on top by fragment(X, Y) when
 *  `reverse`, else fragment(Y, X). */
template <typename Key>
void JoinTopPair(MiniscriptContext ms_ctx, Fragment nt, std::vector<NodeRef<Key>>& built, bool reverse)
{
    // The node taken off first was finished last. Text is read left to right, so the parser joins
    // without reverse. Scripts are decoded from the end, so there the last finished node is the
    // left child and reverse is set.
    NodeRef<Key> x = std::move(built.back());
    built.pop_back();
    NodeRef<Key> y = std::move(built.back());
    std::vector<NodeRef<Key>> subs;
    if (reverse) {
        subs.push_back(std::move(x));
        subs.push_back(std::move(y));
    } else {
        subs.push_back(std::move(y));
        subs.push_back(std::move(x));
    }
    built.back() = MakeNode<Key>(ms_ctx, nt, std::move(subs));
}

/** Reads a miniscript expression; null when the text is not one. */
template <typename Key, typename Ctx>
NodeRef<Key> Parse(Span<const char> in, const Ctx& ctx)
{
    using F = Fragment;
    using P = ParseStep;
    const MiniscriptContext ms_ctx = ctx.MsCtx();
    const size_t max_size = MaxMiniscriptSize(ms_ctx);
    // Each entry is a step and two numbers. APPLY_WRAPPERS uses them as offset and count of the
    // letters, THRESH_NEXT as children so far and threshold, and the other steps ignore them.
    std::vector<std::tuple<P, int64_t, int64_t>> to_parse;
    std::vector<NodeRef<Key>> constructed;
    // Tracks the script length while reading, to stop early on text that is too long. It starts at
    // 1 because an expression takes at least one byte, so a fragment adds its size minus one, and
    // a joining fragment also adds 1 for each further argument.
    size_t script_size = 1;
    // The letters are looked up again from here when they are applied, because in has moved past
    // them by then.
    const char* const start = in.data();
    to_parse.emplace_back(P::WRAPPED, -1, -1);

    const auto text_until = [&](char c) -> std::optional<Span<const char>> {
        const int64_t pos = ScanToChar(in, c);
        // Refuses a missing delimiter (-1) and an empty argument (0) alike.
        if (pos < 1) return std::nullopt;
        return in.first(static_cast<size_t>(pos));
    };
    const auto parse_number = [&](Span<const char> sp) -> std::optional<int64_t> {
        return ParseSignedDecimal64(std::string_view{sp.data(), sp.size()});
    };
    const auto wrap = [&](F nt) { constructed.back() = MakeNode<Key>(ms_ctx, nt, std::move(constructed.back())); };
    /** fragment(top, constant), or fragment(constant, top) when `constant_first`. */
    const auto join_constant = [&](F nt, F constant, bool constant_first) {
        // Builds the tree behind a shorthand letter. Both nodes go into a fresh list and are put
        // in order there, since the position of the constant differs between l and u.
        std::vector<NodeRef<Key>> subs;
        subs.push_back(std::move(constructed.back()));
        subs.push_back(MakeNode<Key>(ms_ctx, constant));
        if (constant_first) std::swap(subs[0], subs[1]);
        constructed.back() = MakeNode<Key>(ms_ctx, nt, std::move(subs));
    };
    const auto key_arg = [&]() -> std::optional<Key> {
        auto text = text_until(')');
        if (!text) return std::nullopt;
        auto key = ctx.FromString(text->begin(), text->end());
        if (!key) return std::nullopt;
        in = in.subspan(text->size() + 1);
        return key;
    };
    const auto hash_arg = [&](size_t bytes) -> std::optional<std::vector<unsigned char>> {
        auto text = text_until(')');
        if (!text) return std::nullopt;
        const std::string_view hex{text->data(), text->size()};
        if (!IsHexString(hex)) return std::nullopt;
        auto data = ParseHex(hex);
        if (data.size() != bytes) return std::nullopt;
        in = in.subspan(text->size() + 1);
        return data;
    };

    while (!to_parse.empty()) {
        // Checked before every step, so text describing an oversized script is dropped before many
        // more nodes are built.
        if (script_size > max_size) return {};
        auto [step, n, k] = to_parse.back();
        to_parse.pop_back();
        switch (step) {
        case P::WRAPPED: {
            // Zero stands for no wrappers, which cannot be confused with a real position since the
            // search starts at index 1. The search stops at the first character that is not a
            // lower-case letter, so pk(A) ends it at the parenthesis.
            size_t colon = 0;
            if (in.size() >= 2) {
                for (size_t i = 1; i < in.size(); ++i) {
                    if (in[i] == ':') { colon = i; break; }
                    if (in[i] < 'a' || in[i] > 'z') break;
                }
            }
            bool last_was_v = false;
            for (size_t j = 0; j < colon; ++j) {
                // The letters are counted in a loop of their own that does not pass the check at
                // the top, so the limit is tested here as well.
                if (j > 0 && script_size > max_size) return {};
                switch (in[j]) {
                case 'a': script_size += 2; break;
                case 's': case 'c': case 'n': case 't': script_size += 1; break;
                case 'd': script_size += 3; break;
                case 'j': case 'u': case 'l': script_size += 4; break;
                case 'v':
                    // Rejects vv while still reading letters. The letter v adds no size here,
                    // because whether it costs a byte depends on the type of an expression that
                    // has not been read yet.
                    if (last_was_v) return {};
                    break;
                default: return {};
                }
                last_was_v = in[j] == 'v';
            }
            // One step for all the letters, which the input keeps: a chain of a million wrappers
            // then costs no more than its nodes.
            if (colon > 0) to_parse.emplace_back(P::APPLY_WRAPPERS, static_cast<int64_t>(in.data() - start), colon);
            // Pushed after the wrapper step so that it runs first: the letters can be applied only
            // once the expression they wrap has been built.
            to_parse.emplace_back(P::EXPRESSION, -1, -1);
            if (colon > 0) in = in.subspan(colon + 1);
            break;
        }
        case P::EXPRESSION: {
            const auto leaf_key = [&](F nt, bool wrap_c, size_t add) -> bool {
                auto key = key_arg();
                if (!key) return false;
                // For pk( and pkh( the key node is pushed and then replaced by its c wrapper,
                // which gives the same tree as c:pk_k( and c:pk_h(.
                constructed.push_back(MakeNode<Key>(ms_ctx, nt, std::vector<Key>{std::move(*key)}));
                if (wrap_c) wrap(F::WRAP_C);
                script_size += add;
                return true;
            };
            const auto leaf_hash = [&](F nt, size_t bytes, size_t add) -> bool {
                auto data = hash_arg(bytes);
                if (!data) return false;
                constructed.push_back(MakeNode<Key>(ms_ctx, nt, std::move(*data)));
                script_size += add;
                return true;
            };
            const auto leaf_lock = [&](F nt) -> bool {
                auto text = text_until(')');
                if (!text) return false;
                const auto num = parse_number(*text);
                // Lock values run from 1 to 0x7fffffff. The number is read as 64 bits, so larger
                // input is refused here before the narrowing cast.
                if (!num || *num < 1 || *num >= 0x80000000LL) return false;
                in = in.subspan(text->size() + 1);
                constructed.push_back(MakeNode<Key>(ms_ctx, nt, static_cast<uint32_t>(*num)));
                // One byte for the lock opcode, plus one for each extra byte the pushed number
                // needs. For older(144) this adds 3, and with the initial 1 the script has 4
                // bytes: length, 90, 00 and the opcode.
                script_size += 1 + (*num > 16) + (*num > 0x7f) + (*num > 0x7fff) + (*num > 0x7fffff);
                return true;
            };
            // Pushes the steps in reverse: first argument, comma, second argument, closing
            // parenthesis, join. When the join runs, the two arguments are the top two finished
            // nodes.
            const auto two = [&](P join, size_t add) {
                to_parse.emplace_back(join, -1, -1);
                to_parse.emplace_back(P::EXPECT_CLOSE, -1, -1);
                to_parse.emplace_back(P::WRAPPED, -1, -1);
                to_parse.emplace_back(P::EXPECT_COMMA, -1, -1);
                to_parse.emplace_back(P::WRAPPED, -1, -1);
                script_size += add;
            };
            const size_t key_len = IsTapscript(ms_ctx) ? 32 : 33;
            bool ok = true;
            bool is_multi_a = false;
            if (MatchLiteral("0", in)) {
                constructed.push_back(MakeNode<Key>(ms_ctx, F::ZERO));
            } else if (MatchLiteral("1", in)) {
                constructed.push_back(MakeNode<Key>(ms_ctx, F::ONE));
            } else if (MatchLiteral("pk(", in)) {
                // A script of pk(A) takes 1 + 33 + 1 = 35 bytes in witness v0: the initial 1
                // covers the push opcode and key_len + 1 the key and OP_CHECKSIG.
                ok = leaf_key(F::PK_K, true, key_len + 1);
            } else if (MatchLiteral("pkh(", in)) {
                ok = leaf_key(F::PK_H, true, 24);
            } else if (MatchLiteral("pk_k(", in)) {
                ok = leaf_key(F::PK_K, false, key_len);
            } else if (MatchLiteral("pk_h(", in)) {
                ok = leaf_key(F::PK_H, false, 23);
            } else if (MatchLiteral("sha256(", in)) {
                ok = leaf_hash(F::SHA256, 32, 38);
            } else if (MatchLiteral("ripemd160(", in)) {
                ok = leaf_hash(F::RIPEMD160, 20, 26);
            } else if (MatchLiteral("hash256(", in)) {
                ok = leaf_hash(F::HASH256, 32, 38);
            } else if (MatchLiteral("hash160(", in)) {
                ok = leaf_hash(F::HASH160, 20, 26);
            } else if (MatchLiteral("after(", in)) {
                ok = leaf_lock(F::AFTER);
            } else if (MatchLiteral("older(", in)) {
                ok = leaf_lock(F::OLDER);
            } else if (MatchLiteral("multi(", in) || (is_multi_a = MatchLiteral("multi_a(", in))) {
                // Each context has its own multisig fragment. If multi( matched, the second match
                // is not evaluated and is_multi_a stays false, so this one comparison refuses both
                // wrong pairings.
                if (is_multi_a != IsTapscript(ms_ctx)) return {};
                auto k_text = text_until(',');
                if (!k_text) return {};
                const auto thresh = parse_number(*k_text);
                if (!thresh) return {};
                in = in.subspan(k_text->size() + 1);
                std::vector<Key> keys;
                while (true) {
                    const int64_t comma = ScanToChar(in, ',');
                    const int64_t close = ScanToChar(in, ')');
                    // The search for a comma gives up at a closing parenthesis, so a negative
                    // result means that the current key is the final one.
                    const bool last = comma < 0;
                    const int64_t len = last ? close : comma;
                    if (len < 1) return {};
                    auto key = ctx.FromString(in.begin(), in.begin() + len);
                    if (!key) return {};
                    keys.push_back(std::move(*key));
                    in = in.subspan(static_cast<size_t>(len) + 1);
                    if (last) break;
                }
                const size_t max_keys = is_multi_a ? MAX_PUBKEYS_PER_MULTI_A : MAX_PUBKEYS_PER_MULTISIG;
                if (keys.empty() || keys.size() > max_keys) return {};
                if (*thresh < 1 || *thresh > static_cast<int64_t>(keys.size())) return {};
                const size_t nk = keys.size();
                if (is_multi_a) {
                    // 34 bytes per key with its opcode, plus the push of the threshold: one byte
                    // up to 16, two up to 127 and three above. The initial 1 covers the final
                    // comparison.
                    script_size += 34 * nk + (*thresh > 16 ? (*thresh > 127 ? 3 : 2) : 1);
                } else {
                    script_size += 2 + 34 * nk + (nk > 16) + (*thresh > 16);
                }
                constructed.push_back(MakeNode<Key>(ms_ctx, is_multi_a ? F::MULTI_A : F::MULTI, std::move(keys),
                                                    static_cast<uint32_t>(*thresh)));
            } else if (MatchLiteral("thresh(", in)) {
                auto k_text = text_until(',');
                if (!k_text) return {};
                const auto thresh = parse_number(*k_text);
                if (!thresh || *thresh < 1) return {};
                in = in.subspan(k_text->size() + 1);
                // The count starts at 1 for the child read next. The threshold is kept as it was
                // read and compared with the number of children when the closing parenthesis
                // appears.
                to_parse.emplace_back(P::THRESH_NEXT, 1, *thresh);
                to_parse.emplace_back(P::WRAPPED, -1, -1);
                script_size += 2 + (*thresh > 16) + (*thresh > 0x7f) + (*thresh > 0x7fff) + (*thresh > 0x7fffff);
            } else if (MatchLiteral("andor(", in)) {
                to_parse.emplace_back(P::JOIN_ANDOR, -1, -1);
                to_parse.emplace_back(P::EXPECT_CLOSE, -1, -1);
                to_parse.emplace_back(P::WRAPPED, -1, -1);
                to_parse.emplace_back(P::EXPECT_COMMA, -1, -1);
                to_parse.emplace_back(P::WRAPPED, -1, -1);
                to_parse.emplace_back(P::EXPECT_COMMA, -1, -1);
                to_parse.emplace_back(P::WRAPPED, -1, -1);
                // Three opcodes (OP_NOTIF, OP_ELSE, OP_ENDIF) and one byte for each of the two
                // further arguments.
                script_size += 5;
            } else if (MatchLiteral("and_n(", in)) {
                // Also 5, although there are two arguments: the implied constant 0 is written to
                // the script and takes one byte.
                two(P::JOIN_AND_N, 5);
            } else if (MatchLiteral("and_b(", in)) {
                two(P::JOIN_AND_B, 2);
            } else if (MatchLiteral("and_v(", in)) {
                two(P::JOIN_AND_V, 1);
            } else if (MatchLiteral("or_b(", in)) {
                two(P::JOIN_OR_B, 2);
            } else if (MatchLiteral("or_c(", in)) {
                two(P::JOIN_OR_C, 3);
            } else if (MatchLiteral("or_d(", in)) {
                two(P::JOIN_OR_D, 4);
            } else if (MatchLiteral("or_i(", in)) {
                two(P::JOIN_OR_I, 4);
            } else {
                return {};
            }
            if (!ok) return {};
            break;
        }
        case P::APPLY_WRAPPERS: {
            // The letter next to the colon wraps the expression first.
            const char* letters = start + n;
            // Runs backwards over the letters, so in tv:pk(A) the v wraps pk(A) first and t then
            // builds and_v(v:pk(A),1).
            for (int64_t j = k; j-- > 0;) {
                if (j + 1 < k && script_size > max_size) return {};
                switch (letters[j]) {
                case 'a': wrap(F::WRAP_A); break;
                case 's': wrap(F::WRAP_S); break;
                case 'c': wrap(F::WRAP_C); break;
                case 'd': wrap(F::WRAP_D); break;
                case 'n': wrap(F::WRAP_N); break;
                case 'j': wrap(F::WRAP_J); break;
                case 'v':
                    // The child's type is now known, so the byte for a separate OP_VERIFY can be
                    // counted. It must be read before the wrap, which replaces the top node.
                    script_size += constructed.back()->type.Has(EXPENSIVE_VERIFY) ? 1 : 0;
                    wrap(F::WRAP_V);
                    break;
                case 'u': join_constant(F::OR_I, F::ZERO, /*constant_first=*/false); break;
                case 't': join_constant(F::AND_V, F::ONE, /*constant_first=*/false); break;
                case 'l': join_constant(F::OR_I, F::ZERO, /*constant_first=*/true); break;
                default: Assert(false);
                }
            }
            break;
        }
        case P::JOIN_AND_V: JoinTopPair(ms_ctx, F::AND_V, constructed, false); break;
        case P::JOIN_AND_B: JoinTopPair(ms_ctx, F::AND_B, constructed, false); break;
        case P::JOIN_OR_B: JoinTopPair(ms_ctx, F::OR_B, constructed, false); break;
        case P::JOIN_OR_C: JoinTopPair(ms_ctx, F::OR_C, constructed, false); break;
        case P::JOIN_OR_D: JoinTopPair(ms_ctx, F::OR_D, constructed, false); break;
        case P::JOIN_OR_I: JoinTopPair(ms_ctx, F::OR_I, constructed, false); break;
        case P::JOIN_AND_N: {
            // Builds andor(X,Y,0), with the constant added here because it does not appear in the
            // text.
            NodeRef<Key> y = std::move(constructed.back());
            constructed.pop_back();
            std::vector<NodeRef<Key>> subs;
            subs.push_back(std::move(constructed.back()));
            subs.push_back(std::move(y));
            subs.push_back(MakeNode<Key>(ms_ctx, F::ZERO));
            constructed.back() = MakeNode<Key>(ms_ctx, F::ANDOR, std::move(subs));
            break;
        }
        case P::JOIN_ANDOR: {
            // The arguments come off the stack in reverse order: third, second, then the first
            // from the slot that the new node takes over.
            NodeRef<Key> z = std::move(constructed.back());
            constructed.pop_back();
            NodeRef<Key> y = std::move(constructed.back());
            constructed.pop_back();
            std::vector<NodeRef<Key>> subs;
            subs.push_back(std::move(constructed.back()));
            subs.push_back(std::move(y));
            subs.push_back(std::move(z));
            constructed.back() = MakeNode<Key>(ms_ctx, F::ANDOR, std::move(subs));
            break;
        }
        case P::THRESH_NEXT: {
            if (in.empty()) return {};
            if (in[0] == ',') {
                in = in.subspan(1);
                to_parse.emplace_back(P::THRESH_NEXT, n + 1, k);
                to_parse.emplace_back(P::WRAPPED, -1, -1);
                // One byte for OP_ADD and one for the minimum size of the next child. As an
                // example, thresh(2,pk(A),s:pk(B)) in witness v0 adds up to 1 + 2 + 34 + 2 + 1 +
                // 34 = 74.
                script_size += 2;
            } else if (in[0] == ')') {
                // Can be tested only now that all children have been counted. The threshold was
                // checked to be at least 1 when it was read.
                if (k > n) return {};
                in = in.subspan(1);
                std::vector<NodeRef<Key>> subs;
                subs.reserve(static_cast<size_t>(n));
                // A finished child leaves exactly one node, however deeply nested, so the last n
                // nodes are the children of this thresh in text order.
                for (auto it = constructed.end() - n; it != constructed.end(); ++it) subs.push_back(std::move(*it));
                constructed.erase(constructed.end() - n, constructed.end());
                constructed.push_back(MakeNode<Key>(ms_ctx, F::THRESH, std::move(subs), static_cast<uint32_t>(k)));
            } else {
                return {};
            }
            break;
        }
        case P::EXPECT_COMMA:
            if (in.empty() || in[0] != ',') return {};
            in = in.subspan(1);
            break;
        case P::EXPECT_CLOSE:
            if (in.empty() || in[0] != ')') return {};
            in = in.subspan(1);
            break;
        }
    }
    Assert(constructed.size() >= 1);
    CHECK_NONFATAL(constructed.size() == 1);
    // Compares the running count with the length the nodes computed for themselves. A change to a
    // fragment's size must therefore be made both in this parser and in ComputeScriptLen.
    Assert(constructed[0]->ScriptSize() == script_size);
    // A complete expression followed by more text, such as pk(A)x, is refused.
    if (!in.empty()) return {};
    NodeRef<Key> root = std::move(constructed[0]);
    // Run once on the root after the tree is complete, since nodes are made without it. The type
    // is not tested here, so a returned tree may still be ill-typed and the caller has to ask
    // IsWellFormedTopLevel or IsSaneTopLevel.
    root->DuplicateKeyCheck(ctx);
    return root;
}

// Steps left to do while decoding. ONE_EXPR reads a single expression, and EXPR_SEQ reads one and
// then joins whatever precedes it with and_v. W_TYPE_EXPR reads an expression behind OP_SWAP or
// between the alt stack opcodes.
enum class DecodeState {
    ONE_EXPR, EXPR_SEQ, W_TYPE_EXPR, EXPECT_SWAP, EXPECT_TOALT,
    WRAP_IN_C, WRAP_IN_D, WRAP_IN_V, WRAP_IN_J, WRAP_IN_N,
    TRY_AND_V, MAKE_AND_V, MAKE_AND_B, MAKE_ANDOR, MAKE_OR_B, MAKE_OR_C, MAKE_OR_D,
    THRESH_NEXT, THRESH_MAKE, AFTER_ENDIF, AFTER_NOTIF, AFTER_ELSE,
};

/** Decodes the reversed elements from `in` up to `last`; null when they are not a miniscript. */
template <typename Key, typename Ctx, typename I>
NodeRef<Key> MiniscriptDecodeScript(I& in, I last, const Ctx& ctx)
{
    using F = Fragment;
    using D = DecodeState;
    const MiniscriptContext ms_ctx = ctx.MsCtx();
    std::vector<std::tuple<D, int64_t, int64_t>> to_parse;
    // Finished nodes. Decoding starts at the end of the script, so of the children of one parent
    // the rightmost in the script is built first and lies deepest.
    std::vector<NodeRef<Key>> built;
    to_parse.emplace_back(D::EXPR_SEQ, -1, -1);

    const auto left = [&]() -> size_t { return static_cast<size_t>(last - in); };
    const auto at = [&](size_t i) -> Opcode { return in[i]; };
    const auto number = [&](size_t i) { return MiniscriptScriptNumber(at(i)); };
    const auto wrap = [&](F nt) -> bool {
        if (built.empty()) return false;
        built.back() = MakeNode<Key>(ms_ctx, nt, std::move(built.back()));
        return true;
    };
    const auto push = [&](D st, int64_t n = -1, int64_t k = -1) { to_parse.emplace_back(st, n, k); };
    // Wrapping steps carry a count: the same wrapper pushed again right on top of itself (a
    // chain of a million n: or v: wrappers) only counts up, so a chain costs no more than its
    // nodes.
    const auto push_wrap = [&](D st) {
        // Merging is right because nothing stands between the two steps on the stack: both
        // wrappers would be applied in turn to the same node.
        if (!to_parse.empty() && std::get<0>(to_parse.back()) == st) {
            ++std::get<1>(to_parse.back());
        } else {
            to_parse.emplace_back(st, 1, -1);
        }
    };
    const auto wrap_times = [&](F nt, int64_t times) -> bool {
        for (int64_t i = 0; i < times; ++i) {
            // The child of the first repetition was tested at the top of the main loop. Later
            // repetitions stay inside this loop, so each intermediate node is tested here.
            if (i > 0 && !built.back()->IsWellFormed()) return false;
            if (!wrap(nt)) return false;
        }
        return true;
    };

    while (!to_parse.empty()) {
        // Stops as soon as the node built last is ill-typed or too long, so a script that cannot
        // succeed does not grow a large tree first.
        if (!built.empty() && !built.back()->IsWellFormed()) return {};
        auto [state, n, k] = to_parse.back();
        to_parse.pop_back();
        switch (state) {
        case D::ONE_EXPR: {
            if (in >= last) return {};
            const Opcode op0 = at(0);
            if (op0.first == OP_1) {
                ++in;
                built.push_back(MakeNode<Key>(ms_ctx, F::ONE));
                break;
            }
            if (op0.first == OP_0) {
                ++in;
                built.push_back(MakeNode<Key>(ms_ctx, F::ZERO));
                break;
            }
            // Told apart by data size alone. Other fragments that carry 32 or 33 bytes end in an
            // opcode, which comes first in this reversed order, so their data is not met at this
            // point.
            if (op0.second.size() == 32 || op0.second.size() == 33) {
                auto key = ctx.FromPKBytes(op0.second.begin(), op0.second.end());
                if (!key) return {};
                ++in;
                built.push_back(MakeNode<Key>(ms_ctx, F::PK_K, std::vector<Key>{std::move(*key)}));
                break;
            }
            // The decomposition has split OP_EQUALVERIFY, so this reads OP_VERIFY and OP_EQUAL in
            // reverse. It must come before the plain OP_VERIFY case below, which would otherwise
            // take the ending of pk_h for a v: wrapper.
            if (left() >= 5 && at(0).first == OP_VERIFY && at(1).first == OP_EQUAL && at(3).first == OP_HASH160 &&
                at(4).first == OP_DUP && at(2).second.size() == 20) {
                // The script holds only a hash, so the adapter has to supply the key that belongs
                // to it, and decoding fails when it gives none.
                auto key = ctx.FromPKHBytes(at(2).second.begin(), at(2).second.end());
                if (!key) return {};
                in += 5;
                built.push_back(MakeNode<Key>(ms_ctx, F::PK_H, std::vector<Key>{std::move(*key)}));
                break;
            }
            if (left() >= 2 && (at(0).first == OP_CHECKSEQUENCEVERIFY || at(0).first == OP_CHECKLOCKTIMEVERIFY)) {
                if (auto num = number(1)) {
                    const F nt = at(0).first == OP_CHECKSEQUENCEVERIFY ? F::OLDER : F::AFTER;
                    in += 2;
                    if (*num < 1 || *num > 0x7FFFFFFFL) return {};
                    built.push_back(MakeNode<Key>(ms_ctx, nt, static_cast<uint32_t>(*num)));
                    break;
                }
            }
            // Seven elements in reverse: OP_EQUAL, the digest, the hash opcode, OP_VERIFY,
            // OP_EQUAL, 32 and OP_SIZE. If they do not fit, nothing has been consumed and the
            // later cases, such as thresh with the same last opcode, still get their turn.
            if (left() >= 7 && at(0).first == OP_EQUAL && at(3).first == OP_VERIFY && at(4).first == OP_EQUAL &&
                number(5) == 32 && at(6).first == OP_SIZE) {
                const opcodetype h = at(2).first;
                const size_t sz = at(1).second.size();
                std::optional<F> nt;
                // The digest length must belong to the hash opcode, 32 bytes for the SHA256 kinds
                // and 20 for the RIPEMD160 kinds. Otherwise nt stays empty.
                if (h == OP_SHA256 && sz == 32) nt = F::SHA256;
                else if (h == OP_RIPEMD160 && sz == 20) nt = F::RIPEMD160;
                else if (h == OP_HASH256 && sz == 32) nt = F::HASH256;
                else if (h == OP_HASH160 && sz == 20) nt = F::HASH160;
                if (nt) {
                    std::vector<unsigned char> hash(at(1).second.begin(), at(1).second.end());
                    in += 7;
                    built.push_back(MakeNode<Key>(ms_ctx, *nt, std::move(hash)));
                    break;
                }
            }
            if (left() >= 3 && at(0).first == OP_CHECKMULTISIG) {
                if (IsTapscript(ms_ctx)) return {};
                const auto nkeys = number(1);
                if (!nkeys || *nkeys < 1 || *nkeys > MAX_PUBKEYS_PER_MULTISIG) return {};
                // The opcode, the key count and the threshold add 3 to the number of keys. This is
                // checked before the loop because at() does not check its index.
                if (left() < static_cast<size_t>(*nkeys) + 3) return {};
                std::vector<Key> keys;
                for (int64_t i = 0; i < *nkeys; ++i) {
                    const auto d = at(2 + i).second;
                    if (d.size() != 33) return {};
                    auto key = ctx.FromPKBytes(d.begin(), d.end());
                    if (!key) return {};
                    keys.push_back(std::move(*key));
                }
                const auto thresh = number(2 + *nkeys);
                if (!thresh || *thresh < 1 || *thresh > *nkeys) return {};
                in += 3 + *nkeys;
                // The keys were collected from the end of the script, and their order is part of
                // the script, so it is restored here.
                std::reverse(keys.begin(), keys.end());
                built.push_back(MakeNode<Key>(ms_ctx, F::MULTI, std::move(keys), static_cast<uint32_t>(*thresh)));
                break;
            }
            if (left() >= 4 && at(0).first == OP_NUMEQUAL) {
                if (!IsTapscript(ms_ctx)) return {};
                const auto thresh = number(1);
                if (!thresh || *thresh < 1 || *thresh > MAX_PUBKEYS_PER_MULTI_A) return {};
                if (left() < 2 * static_cast<size_t>(*thresh) + 2) return {};
                std::vector<Key> keys;
                // Walks over pairs of opcode and key. The number of keys is not written in the
                // script; it is known once OP_CHECKSIG, which belongs to the first key, is
                // reached.
                for (size_t pos = 2;; pos += 2) {
                    if (left() < pos + 2) return {};
                    const opcodetype op = at(pos).first;
                    if (op != OP_CHECKSIGADD && op != OP_CHECKSIG) return {};
                    const auto d = at(pos + 1).second;
                    if (d.size() != 32) return {};
                    auto key = ctx.FromPKBytes(d.begin(), d.end());
                    if (!key) return {};
                    keys.push_back(std::move(*key));
                    // Bounds the walk while it runs, as a long script could hold pairs without an
                    // OP_CHECKSIG to end them.
                    if (keys.size() > MAX_PUBKEYS_PER_MULTI_A) return {};
                    if (op == OP_CHECKSIG) break;
                }
                if (keys.size() < static_cast<size_t>(*thresh)) return {};
                in += 2 + 2 * keys.size();
                std::reverse(keys.begin(), keys.end());
                built.push_back(MakeNode<Key>(ms_ctx, F::MULTI_A, std::move(keys), static_cast<uint32_t>(*thresh)));
                break;
            }
            if (op0.first == OP_CHECKSIG) {
                ++in;
                // Wraps a single expression and not a sequence, so X Y OP_CHECKSIG becomes
                // and_v(X, c:Y) when a sequence is allowed there. One script therefore decodes to
                // one tree.
                push_wrap(D::WRAP_IN_C);
                push(D::ONE_EXPR);
                break;
            }
            if (op0.first == OP_VERIFY) {
                ++in;
                push_wrap(D::WRAP_IN_V);
                push(D::ONE_EXPR);
                break;
            }
            if (op0.first == OP_0NOTEQUAL) {
                ++in;
                push_wrap(D::WRAP_IN_N);
                push(D::ONE_EXPR);
                break;
            }
            if (left() >= 3 && op0.first == OP_EQUAL) {
                // A digest before OP_EQUAL is longer than the 4 bytes a number may have, so a
                // failed hash pattern is not mistaken for a threshold.
                if (auto num = number(1)) {
                    if (*num < 1) return {};
                    in += 2;
                    push(D::THRESH_NEXT, 0, *num);
                    break;
                }
            }
            if (op0.first == OP_ENDIF) {
                ++in;
                push(D::AFTER_ENDIF);
                push(D::EXPR_SEQ);
                break;
            }
            if (op0.first == OP_BOOLAND || op0.first == OP_BOOLOR) {
                ++in;
                // The script is X, W, opcode, so backwards the W expression comes first. It is
                // pushed last to run first, and X ends on top of the built nodes, as the reversed
                // join expects.
                push(op0.first == OP_BOOLAND ? D::MAKE_AND_B : D::MAKE_OR_B);
                push(D::ONE_EXPR);
                push(D::W_TYPE_EXPR);
                break;
            }
            return {};
        }
        case D::EXPR_SEQ:
            push(D::TRY_AND_V);
            push(D::ONE_EXPR);
            break;
        case D::W_TYPE_EXPR:
            if (in >= last) return {};
            // OP_FROMALTSTACK ends an a: expression and is consumed now. An s: expression has no
            // mark at its end, so its OP_SWAP is demanded once the expression has been read.
            if (at(0).first == OP_FROMALTSTACK) {
                ++in;
                push(D::EXPECT_TOALT);
            } else {
                push(D::EXPECT_SWAP);
            }
            push(D::EXPR_SEQ);
            break;
        case D::EXPECT_SWAP:
            if (in >= last || at(0).first != OP_SWAP || built.empty()) return {};
            ++in;
            wrap(F::WRAP_S);
            break;
        case D::EXPECT_TOALT:
            if (in >= last || at(0).first != OP_TOALTSTACK || built.empty()) return {};
            ++in;
            wrap(F::WRAP_A);
            break;
        case D::WRAP_IN_C: if (!wrap_times(F::WRAP_C, n)) return {}; break;
        case D::WRAP_IN_D: if (!wrap_times(F::WRAP_D, n)) return {}; break;
        case D::WRAP_IN_V: if (!wrap_times(F::WRAP_V, n)) return {}; break;
        case D::WRAP_IN_J: if (!wrap_times(F::WRAP_J, n)) return {}; break;
        case D::WRAP_IN_N: if (!wrap_times(F::WRAP_N, n)) return {}; break;
        case D::TRY_AND_V:
            if (in < last) {
                const opcodetype op = at(0).first;
                // These opcodes begin or divide the enclosing construct, so the sequence ends
                // before them. Otherwise another expression precedes: a script A B C gives
                // and_v(and_v(A,B),C), because A and B are joined before C is added.
                if (op != OP_IF && op != OP_NOTIF && op != OP_ELSE && op != OP_TOALTSTACK && op != OP_SWAP) {
                    push(D::MAKE_AND_V);
                    push(D::EXPR_SEQ);
                }
            }
            break;
        case D::MAKE_AND_V: case D::MAKE_AND_B: case D::MAKE_OR_B: case D::MAKE_OR_C: case D::MAKE_OR_D: {
            if (built.size() < 2) return {};
            const F nt = state == D::MAKE_AND_V ? F::AND_V : state == D::MAKE_AND_B ? F::AND_B :
                         state == D::MAKE_OR_B ? F::OR_B : state == D::MAKE_OR_C ? F::OR_C : F::OR_D;
            JoinTopPair(ms_ctx, nt, built, true);
            break;
        }
        case D::MAKE_ANDOR: {
            if (built.size() < 3) return {};
            // The script order is X, Z, Y, so backwards Y was built first, then Z, then X. They
            // are put back as andor(X,Y,Z).
            NodeRef<Key> x = std::move(built.back());
            built.pop_back();
            NodeRef<Key> z = std::move(built.back());
            built.pop_back();
            std::vector<NodeRef<Key>> subs;
            subs.push_back(std::move(x));
            subs.push_back(std::move(built.back()));
            subs.push_back(std::move(z));
            built.back() = MakeNode<Key>(ms_ctx, F::ANDOR, std::move(subs));
            break;
        }
        case D::THRESH_NEXT:
            if (in >= last) return {};
            if (at(0).first == OP_ADD) {
                ++in;
                // Counts one child per OP_ADD. The first child has none, so the other branch adds
                // it and ends the list.
                push(D::THRESH_NEXT, n + 1, k);
                push(D::W_TYPE_EXPR);
            } else {
                push(D::THRESH_MAKE, n + 1, k);
                push(D::ONE_EXPR);
            }
            break;
        case D::THRESH_MAKE: {
            // The threshold was checked to be at least 1 when it was read, but the number of
            // children is known only now, so k > n is refused here.
            if (k < 1 || k > n || built.size() < static_cast<size_t>(n)) return {};
            std::vector<NodeRef<Key>> subs;
            subs.reserve(static_cast<size_t>(n));
            // The last built node is the first child.
            for (int64_t i = 0; i < n; ++i) {
                subs.push_back(std::move(built.back()));
                built.pop_back();
            }
            built.push_back(MakeNode<Key>(ms_ctx, F::THRESH, std::move(subs), static_cast<uint32_t>(k)));
            break;
        }
        case D::AFTER_ENDIF:
            if (in >= last) return {};
            if (at(0).first == OP_ELSE) {
                ++in;
                push(D::AFTER_ELSE);
                push(D::EXPR_SEQ);
            } else if (at(0).first == OP_IF) {
                // The part before OP_IF tells d: (OP_DUP) from j: (OP_SIZE OP_0NOTEQUAL). A bare
                // OP_IF without OP_ELSE belongs to no fragment and ends the decoding.
                if (left() >= 2 && at(1).first == OP_DUP) {
                    in += 2;
                    push_wrap(D::WRAP_IN_D);
                } else if (left() >= 3 && at(1).first == OP_0NOTEQUAL && at(2).first == OP_SIZE) {
                    in += 3;
                    push_wrap(D::WRAP_IN_J);
                } else {
                    return {};
                }
            } else if (at(0).first == OP_NOTIF) {
                ++in;
                push(D::AFTER_NOTIF);
            } else {
                return {};
            }
            break;
        case D::AFTER_NOTIF:
            if (in >= last) return {};
            // OP_IFDUP before OP_NOTIF marks or_d and its absence or_c. The join is pushed first,
            // and then the left child is read.
            if (at(0).first == OP_IFDUP) {
                ++in;
                push(D::MAKE_OR_D);
            } else {
                push(D::MAKE_OR_C);
            }
            push(D::ONE_EXPR);
            break;
        case D::AFTER_ELSE:
            if (in >= last) return {};
            if (at(0).first == OP_IF) {
                ++in;
                // Both branches are already built, the first one on top, so they can be joined at
                // once. With OP_NOTIF the condition expression is still to be read, so andor is
                // joined later.
                JoinTopPair(ms_ctx, F::OR_I, built, true);
            } else if (at(0).first == OP_NOTIF) {
                ++in;
                push(D::MAKE_ANDOR);
                push(D::ONE_EXPR);
            } else {
                return {};
            }
            break;
        }
    }
    // One complete expression must be left. More or fewer nodes mean that the elements did not
    // combine into one.
    if (built.size() != 1) return {};
    NodeRef<Key> root = std::move(built[0]);
    root->DuplicateKeyCheck(ctx);
    // Decoding matches opcodes and not types, so this is where a script of the right shape but of
    // the wrong type for a whole script is turned away.
    if (!root->IsWellFormedTopLevel()) return {};
    return root;
}
} // namespace internal

/** The miniscript of a whole script; null when the script is not one (or is too long). */
template <typename Ctx>
auto MiniscriptFromScript(const CScript& script, const Ctx& ctx) -> NodeRef<typename Ctx::Key>
{
    using Key = typename Ctx::Key;
    // Done before the script is taken apart, so an oversized script costs no work.
    if (script.size() > MaxMiniscriptSize(ctx.MsCtx())) return {};
    auto decomposed = internal::MiniscriptDecomposeScript(script);
    if (!decomposed) return {};
    // The decoder advances this iterator by reference. It points into decomposed, which must stay
    // alive until the comparison below.
    auto it = decomposed->begin();
    auto ret = internal::MiniscriptDecodeScript<Key>(it, decomposed->end(), ctx);
    if (!ret) return {};
    // The decoder may stop early, for instance at an OP_SWAP at the start of the script that no
    // construct claims. A script counts only when it was read in full.
    if (it != decomposed->end()) return {};
    return ret;
}

} // namespace miniscript

#endif // HALMIRET_SCRIPT_MINISCRIPT_H
