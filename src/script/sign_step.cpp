// SignStep: the satisfaction of one level of a classic output-script template.

#include <script/sign.h>

#include <crypto/ripemd160.h>
#include <util/serialize.h>

#include <cassert>

namespace {

/** The serialized size of a witness stack, with overflow checks. */
uint64_t StackSerializedSize(const std::vector<valtype>& stack)
{
    // Lengths count with their prefixes, one byte each below 253. Items of 64, 34 and 33 bytes
    // give 1 + 65 + 35 + 34 = 135.
    CheckedSizeCounter counter;
    counter.addCompactSize(stack.size());
    for (const valtype& item : stack) {
        counter.addCompactSize(item.size());
        counter.add(item.size());
    }
    return counter.size();
}

// Whatever the provider knows goes into the record before any signing, so a failed attempt still
// leaves the spend data and key origin there. A key path signature wins outright; leaves are tried
// only without one.
bool SignTaproot(const SigningProvider& provider, const BaseSignatureCreator& creator, const XOnlyPubKey& output_key,
                 SignatureData& sigdata, std::vector<valtype>& ret)
{
    TaprootSpendData spenddata;
    if (provider.GetTaprootSpendData(output_key, spenddata)) sigdata.taproot_spend_data.Merge(spenddata);
    TaprootBuilder builder;
    if (provider.GetTaprootBuilder(output_key, builder)) sigdata.taproot_builder = builder;

    // A reference into the record, so it must be read after the merge above to see an internal key
    // that the provider has just supplied.
    const XOnlyPubKey& internal_key = sigdata.taproot_spend_data.internal_key;
    const auto [even_id, odd_id] = internal_key.CandidateKeyIds();
    // An x-only key does not tell its parity, while origins are looked up by the hash of a full
    // key. Both candidates are asked and the first known origin is kept.
    for (const CKeyID& keyid : {even_id, odd_id}) {
        KeyOriginInfo info;
        if (provider.GetKeyOrigin(keyid, info)) {
            sigdata.taproot_pubkey_origins.try_emplace(internal_key, std::set<uint256>{}, std::move(info));
            break;
        }
    }

    // Key path: the internal key tweaked by the tree, else a provider that holds the output key.
    if (sigdata.taproot_key_path_sig.empty()) {
        std::vector<unsigned char> sig;
        if (creator.CreateSchnorrSig(provider, sig, internal_key, nullptr, &sigdata.taproot_spend_data.merkle_root,
                                     SigVersion::TAPROOT)) {
            sigdata.taproot_key_path_sig = std::move(sig);
        }
    }
    if (sigdata.taproot_key_path_sig.empty()) {
        std::vector<unsigned char> sig;
        // No merkle root is passed this time: the output key already includes the tweak, and
        // applying one again would give a signature for another key.
        if (creator.CreateSchnorrSig(provider, sig, output_key, nullptr, nullptr, SigVersion::TAPROOT)) {
            sigdata.taproot_key_path_sig = std::move(sig);
        }
    }
    if (!sigdata.taproot_key_path_sig.empty()) {
        ret = {sigdata.taproot_key_path_sig};
        return true;
    }

    // Script path: the smallest complete stack; on a tie the leaf visited first.
    std::optional<std::vector<valtype>> best;
    uint64_t best_size{0};
    for (const auto& [leaf, control_blocks] : sigdata.taproot_spend_data.leaf_control_blocks) {
        const auto& [script_bytes, leaf_version] = leaf;
        // The control block check also guards the dereference of begin() below, which needs a
        // non-empty set.
        if (leaf_version != TAPROOT_LEAF_TAPSCRIPT || control_blocks.empty()) continue;
        const CScript script(script_bytes.begin(), script_bytes.end());
        // Tapscript signatures commit to the hash of their leaf, so it is computed anew for each
        // one.
        const uint256 leaf_hash = TapLeafHash(TAPROOT_LEAF_TAPSCRIPT, script);
        std::vector<valtype> stack;
        if (SatisfyMiniscript(provider, creator, sigdata, script, SigVersion::TAPSCRIPT, &leaf_hash, stack) !=
            MiniscriptSatisfaction::YES) {
            continue;
        }
        // Script path spends need the script and then the control block as the last two items,
        // above the script's own arguments. Both are added before measuring, as their sizes differ
        // between leaves.
        stack.push_back(script_bytes);
        stack.push_back(*control_blocks.begin());
        const uint64_t size = StackSerializedSize(stack);
        if (!best || size < best_size) {
            best = std::move(stack);
            best_size = size;
        }
    }
    if (best) {
        ret = std::move(*best);
        return true;
    }
    return false;
}

} // namespace

// Solves one level only. For script hashes and v0 key hashes, `ret` receives what the next level
// needs (a script or the key hash), otherwise the stack items themselves. `type_out` is set even
// on failure, and the caller reads it to choose its next step. `ret` is cleared first, so a caller
// reusing its vector must copy out the earlier result beforehand.
bool SignStep(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& script_pub_key,
              std::vector<valtype>& ret, TxoutType& type_out, SigVersion sigversion, SignatureData& sigdata)
{
    ret.clear();
    std::vector<valtype> solutions;
    type_out = SolveScriptTemplate(script_pub_key, solutions);
    std::vector<unsigned char> sig;

    switch (type_out) {
    case TxoutType::NONSTANDARD:
    case TxoutType::NULL_DATA:
    case TxoutType::WITNESS_UNKNOWN:
    case TxoutType::CHECKMODERNSIG:
    case TxoutType::CHECKMODERNPOLICY:
        // `ret` is still empty here, which is what lets ProduceInputSignature try miniscript on a
        // witness script that matches no template.
        return false;
    case TxoutType::ANCHOR:
        // Success with an empty `ret`: an anchor needs no signature.
        return true;
    case TxoutType::PUBKEY:
        if (!CreateSig(creator, sigdata, provider, sig, CPubKey(solutions[0]), script_pub_key, sigversion)) {
            return false;
        }
        ret.push_back(std::move(sig));
        return true;
    // Also serves classic P2WPKH, for which ProduceInputSignature builds a script of this form and
    // passes WITNESS_V0.
    case TxoutType::PUBKEYHASH: {
        assert(solutions[0].size() == 20);
        const CKeyID keyid{uint160(solutions[0])};
        CPubKey pubkey;
        if (!FindPubKey(provider, sigdata, keyid, pubkey)) {
            sigdata.missing_pubkeys.push_back(keyid);
            return false;
        }
        if (!CreateSig(creator, sigdata, provider, sig, pubkey, script_pub_key, sigversion)) return false;
        ret.push_back(std::move(sig));
        ret.emplace_back(pubkey.begin(), pubkey.end());
        return true;
    }
    case TxoutType::SCRIPTHASH: {
        assert(solutions[0].size() == 20);
        const CScriptID scriptid{uint160(solutions[0])};
        CScript script;
        if (LookupScript(provider, sigdata, scriptid, script)) {
            ret.emplace_back(script.begin(), script.end());
            return true;
        }
        sigdata.missing_redeem_script = uint160(solutions[0]);
        return false;
    }
    case TxoutType::MULTISIG: {
        const size_t required = solutions.front()[0];
        ret.emplace_back(); // the extra item OP_CHECKMULTISIG consumes
        // Every key is tried, also after enough signatures, so that the record describes them all.
        for (size_t i = 1; i + 1 < solutions.size(); ++i) {
            // CreateSig must stay the left operand, or short-circuiting would skip the remaining
            // keys. If all keys of a 2-of-3 sign, `ret` ends as [empty, sigA, sigB], while the
            // third signature is kept in the record only.
            if (CreateSig(creator, sigdata, provider, sig, CPubKey(solutions[i]), script_pub_key, sigversion) &&
                ret.size() < required + 1) {
                ret.push_back(std::move(sig));
            }
        }
        // Taken before the loop below adds empty items, so that only real signatures count. For
        // 2-of-3, one signature gives size 2 against 3 and fails.
        const bool ok = ret.size() == required + 1;
        for (size_t added = 0; added + ret.size() < required + 1; ++added) ret.emplace_back();
        return ok;
    }
    case TxoutType::WITNESS_V0_SCRIPTHASH: {
        assert(solutions[0].size() == 32);
        uint160 id;
        // The program is the SHA256 of the script and a script ID is the RIPEMD160 of that hash,
        // so one more hash turns the program into the lookup key.
        RIPEMD160Hasher().Write(solutions[0].data(), solutions[0].size()).Finalize(id.begin());
        CScript script;
        if (LookupScript(provider, sigdata, CScriptID{id}, script)) {
            ret.emplace_back(script.begin(), script.end());
            return true;
        }
        // Reported as the full 32-byte program, not the shortened ID used for the lookup.
        sigdata.missing_witness_script = uint256(solutions[0]);
        return false;
    }
    case TxoutType::WITNESS_V0_KEYHASH:
        // Nothing is signed yet: ProduceInputSignature takes this hash and picks the unified or
        // the classic form.
        ret.push_back(solutions[0]);
        return true;
    case TxoutType::WITNESS_V1_TAPROOT:
        assert(solutions[0].size() == 32);
        return SignTaproot(provider, creator, XOnlyPubKey(solutions[0]), sigdata, ret);
    }
    // Each case above returns, so only a type without a case gets here.
    assert(false);
    return false;
}
