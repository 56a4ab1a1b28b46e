// The candidate algebra of miniscript satisfaction, the taproot leaf signature, and the entry
// point through which signing satisfies P2WSH witness scripts and tapscript leaves.

#include <script/miniscript_satisfy.h>

#include <util/check.h>

namespace miniscript {
namespace internal {
// One empty item, which script reads as false and which costs one byte (size 1). STACK_EMPTY, by
// contrast, adds no item at all (size 0).
const MiniscriptInputStack STACK_ZERO(std::vector<unsigned char>{});
// Thirty-two zero bytes pass the length check of a hash fragment and fail its comparison. Any
// other wrong 32-byte value would do as well, so a third party can swap it; hence the mark.
const MiniscriptInputStack STACK_ZERO32 = MiniscriptInputStack(std::vector<unsigned char>(32, 0)).MarkMalleable();
const MiniscriptInputStack STACK_ONE(std::vector<unsigned char>{1});
const MiniscriptInputStack STACK_EMPTY;
const MiniscriptInputStack STACK_INVALID = MiniscriptInputStack().MarkAvailability(Availability::NO);

// Cross-checks the candidates of ProduceInput against the type system, which derives the same
// properties without building a stack. `type << x` holds when the type has every property in x.
// Most tests skip an unavailable candidate, whose stack is cleared.
void CheckInputResult(const InputResult& ret, Type type)
{
    const bool nsat_no = ret.nsat.available == Availability::NO;
    const bool sat_no = ret.sat.available == Availability::NO;
    if (type << "z"_mst) {
        if (!nsat_no) CHECK_NONFATAL(ret.nsat.stack.size() == 0);
        if (!sat_no) CHECK_NONFATAL(ret.sat.stack.size() == 0);
    }
    if (type << "o"_mst) {
        if (!nsat_no) CHECK_NONFATAL(ret.nsat.stack.size() == 1);
        if (!sat_no) CHECK_NONFATAL(ret.sat.stack.size() == 1);
    }
    if (type << "n"_mst) {
        if (!sat_no) CHECK_NONFATAL(ret.sat.stack.size() >= 1);
        if (!nsat_no) CHECK_NONFATAL(ret.nsat.stack.size() >= 1);
        // The back of the vector is the top of the script stack, the item an `n` expression reads
        // first. The size test above has to precede this, as back() on an empty vector is
        // undefined.
        if (!sat_no) CHECK_NONFATAL(!ret.sat.stack.back().empty());
    }
    if (type << "d"_mst) {
        CHECK_NONFATAL(ret.nsat.available != Availability::NO);
        CHECK_NONFATAL(!ret.nsat.has_sig);
        if (!ret.nsat.malleable) CHECK_NONFATAL(!ret.nsat.non_canon);
    }
    if (type << "f"_mst) {
        if (!nsat_no) CHECK_NONFATAL(ret.nsat.has_sig);
    }
    if (type << "s"_mst) {
        if (!sat_no) CHECK_NONFATAL(ret.sat.has_sig);
    }
    if (type << "em"_mst) {
        CHECK_NONFATAL(ret.nsat.available != Availability::NO);
        CHECK_NONFATAL(!ret.nsat.malleable);
    }
    if (type << "m"_mst) {
        if (!sat_no) CHECK_NONFATAL(!ret.sat.malleable);
    }
    if (!sat_no && !ret.sat.malleable) CHECK_NONFATAL(!ret.sat.non_canon);
}
} // namespace internal

MiniscriptInputStack MiniscriptInputStack::Concat(MiniscriptInputStack a, MiniscriptInputStack b)
{
    // Without this exit the size of an unavailable operand, the maximum of size_t, would wrap in
    // the addition below, and half a witness could pass for a whole one.
    if (a.available == Availability::NO || b.available == Availability::NO) {
        return MiniscriptInputStack().MarkAvailability(Availability::NO);
    }
    a.stack.reserve(a.stack.size() + b.stack.size());
    for (auto& item : b.stack) a.stack.push_back(std::move(item));
    a.has_sig |= b.has_sig;
    a.malleable |= b.malleable;
    a.non_canon |= b.non_canon;
    a.size += b.size;
    if (b.available == Availability::MAYBE) a.available = Availability::MAYBE;
    return a;
}

MiniscriptInputStack MiniscriptInputStack::Choose(MiniscriptInputStack a, MiniscriptInputStack b)
{
    if (a.available == Availability::NO) return b;
    if (b.available == Availability::NO) return a;
    // A signature-free candidate can always be used by a third party, so prefer it: the
    // signed one would be malleable into it anyway.
    if (!a.has_sig && b.has_sig) return a;
    if (!b.has_sig && a.has_sig) return b;
    // With no signature in either, a third party can swap one for the other, so whichever wins is
    // malleable. The mark survives later concatenations, even with a signed part.
    if (!a.has_sig && !b.has_sig) {
        a.malleable = true;
        b.malleable = true;
    } else {
        // Both need a signature here. The non-malleable one wins even when it is larger, because
        // SelectSatisfaction refuses a malleable result at the root.
        if (b.malleable && !a.malleable) return a;
        if (a.malleable && !b.malleable) return b;
    }
    if (a.available == Availability::YES && b.available == Availability::YES) return b.size < a.size ? b : a;
    // Between two uncertain stacks the larger is kept, so a size taken from the result does not
    // underestimate either.
    if (a.available == Availability::MAYBE && b.available == Availability::MAYBE) return b.size > a.size ? b : a;
    if (a.available == Availability::YES) return a;
    return b;
}

Availability TapSatisfier::SignForKey(const XOnlyPubKey& key, std::vector<unsigned char>& sig) const
{
    return CreateTaprootScriptSig(m_creator, m_sig_data, m_provider, sig, key, m_leaf_hash, SigVersion::TAPSCRIPT)
               ? Availability::YES : Availability::NO;
}

bool CreateTaprootScriptSig(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider,
                            std::vector<unsigned char>& sig_out, const XOnlyPubKey& pubkey, const uint256& leaf_hash,
                            SigVersion sigversion)
{
    // An x-only key carries no parity, whereas a key id hashes the full 33-byte key, so both forms
    // are tried. The first id with a known origin ends the loop.
    const auto [id_even, id_odd] = pubkey.CandidateKeyIds();
    for (const CKeyID& id : {id_even, id_odd}) {
        KeyOriginInfo info;
        if (!provider.GetKeyOrigin(id, info)) continue;
        auto it = sigdata.taproot_pubkey_origins.find(pubkey);
        if (it == sigdata.taproot_pubkey_origins.end()) {
            // A key may appear in several leaves: the first creates the record, later ones add
            // their hash to its set. This stays recorded even if signing fails below.
            sigdata.taproot_pubkey_origins.emplace(pubkey, std::make_pair(std::set<uint256>{leaf_hash}, info));
        } else {
            it->second.first.insert(leaf_hash);
        }
        break;
    }
    // The signature commits to the leaf, so a key used in two leaves needs two signatures and the
    // leaf hash is part of the lookup.
    const auto lookup = std::make_pair(pubkey, leaf_hash);
    if (const auto it = sigdata.taproot_script_path_sigs.find(lookup); it != sigdata.taproot_script_path_sigs.end()) {
        sig_out = it->second;
        return true;
    }
    if (!creator.CreateSchnorrSig(provider, sig_out, pubkey, &leaf_hash, nullptr, sigversion)) return false;
    sigdata.taproot_script_path_sigs[lookup] = sig_out;
    return true;
}
} // namespace miniscript

namespace {
/** Candidates cost their stack length in copies, and thresh and multi_a build a quadratic
 *  number of them; a hostile script with huge ones is left unsatisfied rather than hanging
 *  the signer. Every honest tree is far below this. */
constexpr uint64_t MAX_SATISFACTION_WORK = 100'000'000;

// Estimates the copying in ProduceInput: n children or keys take n rounds over up to n candidates
// of up to n parts, hence n cubed, summed over the tree. A single multi_a of 464 keys gives
// 99,897,344 and stays within MAX_SATISFACTION_WORK; 465 keys give 100,544,625 and do not.
template <typename Key>
uint64_t CubicWork(const miniscript::Node<Key>& root)
{
    uint64_t work = 0;
    std::vector<const miniscript::Node<Key>*> stack{&root};
    while (!stack.empty()) {
        const auto* node = stack.back();
        stack.pop_back();
        const uint64_t n = node->subs.size() + node->keys.size();
        work += n > 2 ? n * n * n : 1;
        for (const auto& sub : node->subs) stack.push_back(sub.get());
    }
    return work;
}

template <typename Sat>
MiniscriptSatisfaction Satisfy(const CScript& script, const Sat& satisfier, std::vector<valtype>& stack)
{
    const auto node = miniscript::MiniscriptFromScript(script, satisfier);
    if (!node) return MiniscriptSatisfaction::DECODE_FAILED;
    if (CubicWork(*node) > MAX_SATISFACTION_WORK) return MiniscriptSatisfaction::NO;
    // SelectSatisfaction also fills its vector for a MAYBE, so a local one keeps the caller's
    // stack unchanged unless the answer is YES.
    std::vector<valtype> result;
    if (miniscript::SelectSatisfaction(*node, satisfier, result) != miniscript::Availability::YES) {
        return MiniscriptSatisfaction::NO;
    }
    stack = std::move(result);
    return MiniscriptSatisfaction::YES;
}
} // namespace

MiniscriptSatisfaction SatisfyMiniscriptScript(const SigningProvider& provider, const BaseSignatureCreator& creator,
                                               SignatureData& sigdata, const CScript& script, SigVersion sigversion,
                                               const uint256* leaf_hash, std::vector<valtype>& stack)
{
    if (sigversion == SigVersion::WITNESS_V0) {
        return Satisfy(script, miniscript::WshSatisfier(provider, sigdata, creator, script), stack);
    }
    if (sigversion == SigVersion::TAPSCRIPT && leaf_hash) {
        return Satisfy(script, miniscript::TapSatisfier(provider, sigdata, creator, script, *leaf_hash), stack);
    }
    // TAPSCRIPT without a leaf hash ends here too, as its signatures need the hash.
    return MiniscriptSatisfaction::DECODE_FAILED;
}
