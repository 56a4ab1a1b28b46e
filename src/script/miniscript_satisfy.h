/*
 * Computes a witness stack from a script tree in one pass from the leaves to the root.
 * SelectSatisfaction calls ProduceInput, which asks the satisfier for signatures, preimages and
 * lock answers, folds the children's pairs with + and |, and checks each pair against its node's
 * type before the parent uses it. Stacks are written bottom first, so the right operand of + lies
 * on top and serves the subexpression that runs first. The satisfier is passed as const but writes
 * through its reference to the signature record, so signatures and missing key ids are kept even
 * when no witness results.
 */
#ifndef HALMIRET_SCRIPT_MINISCRIPT_SATISFY_H
#define HALMIRET_SCRIPT_MINISCRIPT_SATISFY_H

// Satisfying a decoded miniscript: for every node a dissatisfaction and a satisfaction candidate,
// bottom-up, each marked with its availability, whether it holds a signature, whether a third
// party could alter it, and its size; two operators combine them (concatenation and a choice
// with fixed tie-breaks). Only non-malleable satisfactions that hold a signature are handed out.
// The satisfiers refer to the caller's provider, record and creator; they live for one script
// on the caller's thread.

#include <script/miniscript.h>
#include <script/sign.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace miniscript {

// In Concat, NO outweighs MAYBE and MAYBE outweighs YES. Choose ranks YES above MAYBE, but only
// after signatures and malleability have been compared. The two satisfiers below answer YES or NO.
enum class Availability {
    NO = 0,
    YES = 1,
    MAYBE = 2,
};

/** One candidate witness stack. */
struct MiniscriptInputStack {
    Availability available{Availability::YES};
    bool has_sig{false};
    bool malleable{false};
    // Set on combinations that do more or other than the plain way through a fragment, such as
    // satisfying both sides of or_b. Choose ignores it; CheckInputResult requires that no
    // non-malleable satisfaction has it.
    bool non_canon{false};
    size_t size{0};
    std::vector<std::vector<unsigned char>> stack;

    MiniscriptInputStack() = default;
    // Counts one length byte per item, which is exact in the witness encoding up to 252 bytes: a
    // 72-byte signature counts 73, an empty item 1. `size` has to stay declared before `stack`,
    // since members are initialized in declaration order and `in` is moved from afterwards.
    explicit MiniscriptInputStack(std::vector<unsigned char> in) : size(in.size() + 1), stack{std::move(in)} {}

    MiniscriptInputStack& MarkAvailability(Availability avail)
    {
        available = avail;
        // Clearing the flags matters as much as clearing the stack: the has_sig test in
        // SelectSatisfaction relies on an unavailable candidate never claiming a signature.
        if (avail == Availability::NO) {
            stack.clear();
            size = std::numeric_limits<size_t>::max();
            has_sig = false;
            malleable = false;
            non_canon = false;
        }
        return *this;
    }
    MiniscriptInputStack& MarkSigned()
    {
        has_sig = true;
        return *this;
    }
    MiniscriptInputStack& MarkNonCanonical()
    {
        non_canon = true;
        return *this;
    }
    MiniscriptInputStack& MarkMalleable(bool m = true)
    {
        malleable = m;
        return *this;
    }
    static MiniscriptInputStack Concat(MiniscriptInputStack a, MiniscriptInputStack b);
    static MiniscriptInputStack Choose(MiniscriptInputStack a, MiniscriptInputStack b);
};
// Operands are taken by value, so a named candidate is copied and can appear in several
// alternatives of one expression. + binds tighter than |, which the formulas in ProduceInput
// depend on.
inline MiniscriptInputStack operator+(MiniscriptInputStack a, MiniscriptInputStack b)
{
    return MiniscriptInputStack::Concat(std::move(a), std::move(b));
}
inline MiniscriptInputStack operator|(MiniscriptInputStack a, MiniscriptInputStack b)
{
    return MiniscriptInputStack::Choose(std::move(a), std::move(b));
}

namespace internal {
struct InputResult {
    MiniscriptInputStack nsat, sat;
};

extern const MiniscriptInputStack STACK_ZERO;
extern const MiniscriptInputStack STACK_ZERO32;
extern const MiniscriptInputStack STACK_ONE;
extern const MiniscriptInputStack STACK_EMPTY;
extern const MiniscriptInputStack STACK_INVALID;

/** The type-implied properties of a node's pair; a violation is an internal fault. */
void CheckInputResult(const InputResult& ret, Type type);
} // namespace internal

/** Signatures, preimages and lock answers for one script. */
template <typename Pk>
struct Satisfier {
    using Key = Pk;

    const SigningProvider& m_provider;
    SignatureData& m_sig_data;
    const BaseSignatureCreator& m_creator;
    const CScript& m_witness_script;
    const MiniscriptContext m_script_ctx;

    MiniscriptContext MsCtx() const { return m_script_ctx; }
    bool KeyLess(const Key& a, const Key& b) const { return a < b; }

    /** The key the record or the provider knows for a key hash; unknown ids are recorded. */
    std::optional<CPubKey> CPubFromPKHBytes(const unsigned char* first, const unsigned char* last) const
    {
        Assert(last - first == 20);
        const CKeyID id{uint160{std::span<const unsigned char>{first, 20}}};
        CPubKey pubkey;
        if (FindPubKey(m_provider, m_sig_data, id, pubkey)) return pubkey;
        // Added on every failed lookup, so an id that is asked for twice is listed twice.
        m_sig_data.missing_pubkeys.push_back(id);
        return std::nullopt;
    }
    // CScriptNum holds a signed 64-bit number, so values of 2^31 and above stay positive.
    bool AbsoluteLockSatisfied(uint32_t value) const { return m_creator.Checker().CheckLockTime(CScriptNum(value)); }
    bool RelativeLockSatisfied(uint32_t value) const { return m_creator.Checker().CheckSequence(CScriptNum(value)); }
    Availability FindPreimage(Fragment kind, std::span<const unsigned char> hash_bytes, std::vector<unsigned char>& preimage) const
    {
        const std::vector<unsigned char> hash{hash_bytes.begin(), hash_bytes.end()};
        // Any kind other than the first three falls through to the HASH160 map, so callers may
        // pass only the four hash fragments.
        const auto& map = kind == Fragment::SHA256    ? m_sig_data.sha256_preimages
                          : kind == Fragment::HASH256 ? m_sig_data.hash256_preimages
                          : kind == Fragment::RIPEMD160 ? m_sig_data.ripemd160_preimages
                                                        : m_sig_data.hash160_preimages;
        const auto it = map.find(hash);
        if (it == map.end()) return Availability::NO;
        preimage = it->second;
        return Availability::YES;
    }
};

/** Witness-script-hash spends: 33-byte keys and ECDSA signatures. */
struct WshSatisfier : Satisfier<CPubKey> {
    WshSatisfier(const SigningProvider& provider, SignatureData& sig_data, const BaseSignatureCreator& creator,
                 const CScript& witscript)
        : Satisfier<CPubKey>{provider, sig_data, creator, witscript, MiniscriptContext::P2WSH} {}

    template <typename I>
    std::optional<CPubKey> FromPKBytes(I first, I last) const
    {
        // Accepts compressed keys only: 33 bytes with a leading 2 or 3. A 65-byte uncompressed key
        // fails on its length.
        if (last - first != 33 || (*first != 2 && *first != 3)) return std::nullopt;
        return CPubKey{std::span<const unsigned char>{&*first, 33}};
    }
    template <typename I>
    std::optional<CPubKey> FromPKHBytes(I first, I last) const
    {
        return CPubFromPKHBytes(&*first, &*first + (last - first));
    }
    std::vector<unsigned char> KeyToBytes(const CPubKey& key) const { return {key.begin(), key.end()}; }
    Availability SignForKey(const CPubKey& key, std::vector<unsigned char>& sig) const
    {
        return CreateSig(m_creator, m_sig_data, m_provider, sig, key, m_witness_script, SigVersion::WITNESS_V0)
                   ? Availability::YES : Availability::NO;
    }
};

/** Tapscript leaves: 32-byte keys and Schnorr signatures over the leaf. */
struct TapSatisfier : Satisfier<XOnlyPubKey> {
    const uint256& m_leaf_hash;

    TapSatisfier(const SigningProvider& provider, SignatureData& sig_data, const BaseSignatureCreator& creator,
                 const CScript& script, const uint256& leaf_hash)
        : Satisfier<XOnlyPubKey>{provider, sig_data, creator, script, MiniscriptContext::TAPSCRIPT}, m_leaf_hash(leaf_hash) {}

    template <typename I>
    std::optional<XOnlyPubKey> FromPKBytes(I first, I last) const
    {
        if (last - first != 32) return std::nullopt;
        return XOnlyPubKey{std::span<const unsigned char>{&*first, 32}};
    }
    template <typename I>
    std::optional<XOnlyPubKey> FromPKHBytes(I first, I last) const
    {
        const auto pk = CPubFromPKHBytes(&*first, &*first + (last - first));
        if (!pk) return std::nullopt;
        // Skips the parity byte at index 0; the 32 bytes after it are the x coordinate, which is
        // the whole x-only key.
        return XOnlyPubKey{std::span<const unsigned char>{pk->begin() + 1, 32}};
    }
    std::vector<unsigned char> KeyToBytes(const XOnlyPubKey& key) const { return {key.begin(), key.end()}; }
    Availability SignForKey(const XOnlyPubKey& key, std::vector<unsigned char>& sig) const;
};

/** A Schnorr signature of `pubkey` for the leaf: a stored one, else a new one from the creator
 *  (then stored); records the key's origin with the leaf. */
bool CreateTaprootScriptSig(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider,
                            std::vector<unsigned char>& sig_out, const XOnlyPubKey& pubkey, const uint256& leaf_hash,
                            SigVersion sigversion);

/** The pair of candidates of the whole tree, bottom-up over an explicit stack. */
template <typename Key, typename Ctx>
internal::InputResult ProduceInput(const Node<Key>& root, const Ctx& ctx)
{
    using namespace internal;
    using F = Fragment;
    using S = MiniscriptInputStack;
    return root.template TreeEval<InputResult>([&ctx](const Node<Key>& node, std::span<InputResult> subres) -> InputResult {
        InputResult ret;
        const auto sign = [&](const Key& key) {
            std::vector<unsigned char> sig;
            const Availability avail = ctx.SignForKey(key, sig);
            S item(std::move(sig));
            // The order matters: marking availability last lets a NO clear the signature flag just
            // set. The other way round, a missing signature would still count as one.
            item.MarkSigned().MarkAvailability(avail);
            return item;
        };
        switch (node.fragment) {
        case F::ZERO: ret = {STACK_EMPTY, STACK_INVALID}; break;
        case F::ONE: ret = {STACK_INVALID, STACK_EMPTY}; break;
        case F::PK_K: ret = {STACK_ZERO, sign(node.keys[0])}; break;
        case F::PK_H: {
            std::vector<unsigned char> sig;
            const Availability avail = ctx.SignForKey(node.keys[0], sig);
            // The key lies on top because the script hashes and compares it before it checks the
            // signature. A 72-byte signature and a 33-byte key give 73 + 34 = 107.
            S sat = S(std::move(sig)).MarkSigned() + S(ctx.KeyToBytes(node.keys[0]));
            sat.MarkAvailability(avail);
            ret = {STACK_ZERO + S(ctx.KeyToBytes(node.keys[0])), std::move(sat)};
            break;
        }
        // A lock reads nothing from the witness, so a met one is satisfied by the empty stack. An
        // unmet one aborts the script, so there is no dissatisfaction to offer.
        case F::OLDER: ret = {STACK_INVALID, ctx.RelativeLockSatisfied(node.k) ? STACK_EMPTY : STACK_INVALID}; break;
        case F::AFTER: ret = {STACK_INVALID, ctx.AbsoluteLockSatisfied(node.k) ? STACK_EMPTY : STACK_INVALID}; break;
        case F::SHA256: case F::HASH256: case F::RIPEMD160: case F::HASH160: {
            std::vector<unsigned char> preimage;
            const Availability avail = ctx.FindPreimage(node.fragment, node.data, preimage);
            // No signature mark: whoever has seen the preimage can reuse it, so a hash alone never
            // makes a satisfaction that is handed out.
            S sat(std::move(preimage));
            sat.MarkAvailability(avail);
            ret = {STACK_ZERO32, std::move(sat)};
            break;
        }
        case F::WRAP_A: case F::WRAP_S: case F::WRAP_C: case F::WRAP_N: ret = std::move(subres[0]); break;
        // The wrapper's IF consumes the top item: one enters the child, an empty item skips it.
        // The child's own dissatisfaction is therefore not used.
        case F::WRAP_D: ret = {STACK_ZERO, std::move(subres[0].sat) + STACK_ONE}; break;
        case F::WRAP_V: ret = {STACK_INVALID, std::move(subres[0].sat)}; break;
        case F::WRAP_J: {
            S nsat = STACK_ZERO;
            // An empty top item skips the child. If the child can also be dissatisfied without a
            // signature, a third party may have a second way to the same result, so the worst is
            // assumed. MarkMalleable(false) leaves the plain case unmarked.
            nsat.MarkMalleable(subres[0].nsat.available != Availability::NO && !subres[0].nsat.has_sig);
            ret = {std::move(nsat), std::move(subres[0].sat)};
            break;
        }
        case F::AND_V: {
            auto& x = subres[0];
            auto& y = subres[1];
            // x runs first, so its items go on top of y's. x cannot fail without aborting the
            // script, which leaves x satisfied and y dissatisfied as the one way to a false
            // result.
            ret = {(y.nsat + x.sat).MarkNonCanonical(), y.sat + x.sat};
            break;
        }
        case F::AND_B: {
            auto& x = subres[0];
            auto& y = subres[1];
            // Both sides run and both results are combined, so one false side is enough. Failing
            // both is the plain way; the two mixed ones are marked, since a satisfied side could
            // be exchanged for its dissatisfaction.
            ret = {(y.nsat + x.nsat) | (y.sat + x.nsat).MarkMalleable().MarkNonCanonical() |
                       (y.nsat + x.sat).MarkMalleable().MarkNonCanonical(),
                   y.sat + x.sat};
            break;
        }
        case F::OR_B: {
            auto& x = subres[0];
            auto& z = subres[1];
            // Satisfying both sides is more than needed: either one could be turned into its
            // dissatisfaction with the result still true, hence the marks on the last alternative.
            ret = {z.nsat + x.nsat,
                   (z.nsat + x.sat) | (z.sat + x.nsat) | (z.sat + x.sat).MarkMalleable().MarkNonCanonical()};
            break;
        }
        case F::OR_C: {
            auto& x = subres[0];
            auto& z = subres[1];
            // z runs only when x leaves false, so satisfying x takes no items for z, while using z
            // takes x's dissatisfaction on top. If z fails, the script aborts, so no
            // dissatisfaction exists.
            ret = {STACK_INVALID, x.sat | (z.sat + x.nsat)};
            break;
        }
        case F::OR_D: {
            auto& x = subres[0];
            auto& z = subres[1];
            ret = {z.nsat + x.nsat, x.sat | (z.sat + x.nsat)};
            break;
        }
        case F::OR_I: {
            auto& x = subres[0];
            auto& z = subres[1];
            // The selector goes on top, where IF reads it first: one takes x, an empty item takes
            // z. With a 64-byte signature on each side, x costs 65 + 2 = 67 and z costs 65 + 1 =
            // 66, so z is chosen.
            ret = {(x.nsat + STACK_ONE) | (z.nsat + STACK_ZERO), (x.sat + STACK_ONE) | (z.sat + STACK_ZERO)};
            break;
        }
        case F::ANDOR: {
            auto& x = subres[0];
            auto& y = subres[1];
            auto& z = subres[2];
            ret = {(y.nsat + x.sat).MarkNonCanonical() | (z.nsat + x.nsat), (y.sat + x.sat) | (z.sat + x.nsat)};
            break;
        }
        case F::THRESH: {
            // sats[j] is the best stack that satisfies exactly j of the children handled so far.
            // They are taken last to first, so the first child's items end on top. For
            // thresh(2,A,B,C) the list is {C.nsat, C.sat} after one round and has four entries
            // after three; sats[2] is the satisfaction.
            std::vector<S> sats{STACK_EMPTY};
            for (size_t i = 0; i < subres.size(); ++i) {
                auto& r = subres[subres.size() - 1 - i];
                std::vector<S> next;
                next.reserve(sats.size() + 1);
                next.push_back(sats[0] + r.nsat);
                for (size_t j = 1; j < sats.size(); ++j) next.push_back((sats[j] + r.nsat) | (sats[j - 1] + r.sat));
                next.push_back(sats.back() + r.sat);
                sats = std::move(next);
            }
            S nsat = STACK_INVALID;
            for (size_t i = 0; i < sats.size(); ++i) {
                // Any count but k makes the node false. Count 0 is the plain dissatisfaction; with
                // k = 2 of 3, counts 1 and 3 are marked, because their satisfied children could be
                // swapped for dissatisfied ones.
                if (i != 0 && i != node.k) sats[i].MarkMalleable().MarkNonCanonical();
                if (i != node.k) nsat = std::move(nsat) | sats[i];
            }
            Assert(node.k < sats.size());
            ret = {std::move(nsat), std::move(sats[node.k])};
            break;
        }
        case F::MULTI: {
            // Starts with the extra empty item that CHECKMULTISIG pops. Signatures follow in key
            // order, and a key left out adds nothing. In multi(2,A,B,C) without B's signature,
            // sats[1] stays at A's through B's round and C then completes sats[2]; with 72-byte
            // signatures its size is 1 + 73 + 73 = 147.
            std::vector<S> sats{STACK_ZERO};
            for (const auto& key : node.keys) {
                const S sat = sign(key);
                std::vector<S> next;
                next.reserve(sats.size() + 1);
                next.push_back(sats[0]);
                for (size_t j = 1; j < sats.size(); ++j) next.push_back(sats[j] | (sats[j - 1] + sat));
                next.push_back(sats.back() + sat);
                sats = std::move(next);
            }
            S nsat = STACK_ZERO;
            // k empty signatures plus the extra item: three empty items for k = 2, however many
            // keys there are.
            for (uint32_t i = 0; i < node.k; ++i) nsat = std::move(nsat) + STACK_ZERO;
            Assert(node.k < sats.size());
            ret = {std::move(nsat), std::move(sats[node.k])};
            break;
        }
        case F::MULTI_A: {
            std::vector<S> sats{STACK_EMPTY};
            for (size_t i = 0; i < node.keys.size(); ++i) {
                // Keys are taken in reverse because the script checks the first key first and so
                // needs its item on top. Every key consumes an item here, so an unused one gets an
                // empty item: 2 of 3 with 64-byte signatures costs 65 + 65 + 1 = 131.
                const S sat = sign(node.keys[node.keys.size() - 1 - i]);
                std::vector<S> next;
                next.reserve(sats.size() + 1);
                next.push_back(sats[0] + STACK_ZERO);
                for (size_t j = 1; j < sats.size(); ++j) next.push_back((sats[j] + STACK_ZERO) | (sats[j - 1] + sat));
                next.push_back(sats.back() + sat);
                sats = std::move(next);
            }
            // With k = 0 both results would be the same entry, moved from twice.
            CHECK_NONFATAL(node.k != 0);
            Assert(node.k < sats.size());
            ret = {std::move(sats[0]), std::move(sats[node.k])};
            break;
        }
        }
        CheckInputResult(ret, node.type);
        return ret;
    });
}

/** The non-malleable satisfaction into `stack` (moved) when there is one that holds a
 *  signature; NO leaves `stack` untouched. */
template <typename Key, typename Ctx>
Availability SelectSatisfaction(const Node<Key>& root, const Ctx& ctx, std::vector<std::vector<unsigned char>>& stack)
{
    auto ret = ProduceInput(root, ctx);
    // Without a signature, anyone who sees the witness could reuse it in a transaction of their
    // own. An unavailable satisfaction stops here too, as its has_sig is cleared, so only YES or
    // MAYBE reaches the move below.
    if (ret.sat.malleable || !ret.sat.has_sig) return Availability::NO;
    stack = std::move(ret.sat.stack);
    return ret.sat.available;
}

} // namespace miniscript

/** Decodes `script` in the context of `sigversion` (WITNESS_V0, or TAPSCRIPT with `leaf_hash`)
 *  and satisfies it; what SatisfyMiniscript of the signer does. */
MiniscriptSatisfaction SatisfyMiniscriptScript(const SigningProvider& provider, const BaseSignatureCreator& creator,
                                               SignatureData& sigdata, const CScript& script, SigVersion sigversion,
                                               const uint256* leaf_hash, std::vector<valtype>& stack);

#endif // HALMIRET_SCRIPT_MINISCRIPT_SATISFY_H
