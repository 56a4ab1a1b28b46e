// Ownership in a legacy store: the classification of a script by its kind and nesting, the
// active-chain test, solving data, and the sets of owned and unowned scripts.

#include <wallet/scriptpubkeyman_legacy.h>

#include <script/descriptor.h>
#include <script/sign.h>
#include <script/solver.h>
#include <crypto/ripemd160.h>

#include <algorithm>

namespace wallet {
namespace {

// Decides who owns a script by matching it against the known templates and walking inward through
// its wrappers, then builds sets of scripts on that verdict. ClassifyScript does the recursive
// work, and Combine merges an inner verdict into the outer one by taking the larger enumerator, so
// the declared order of ScriptOwnership matters. IsMine reduces the verdict to the wallet's own
// ownership type. The set builders work the other way round: CandidateScriptPubKeys lists possible
// outputs generously, and ScriptPubKeySet keeps those that IsMine accepts.
ScriptOwnership Combine(ScriptOwnership a, ScriptOwnership b) { return std::max(a, b); }

bool IsCompressedKeyBytes(const std::vector<unsigned char>& bytes) { return bytes.size() == CPubKey::COMPRESSED_SIZE; }

CScript WitnessV0ScriptOf(const CScript& script) { return ScriptForDestination(WitnessV0ScriptHash{script}); }

} // namespace

// The context records the nesting and bounds the recursion: P2SH is accepted only at top level and
// nothing may wrap inside a version-0 witness script, so the deepest path is P2SH, then P2WSH,
// then the inner script. An early INVALID return also skips the watch-only fallback at the end.
// With follow_scripts false, holding the wrapped script is enough and its keys are not examined.
ScriptOwnership ClassifyScript(const LegacyDataSPKM& store, const CScript& script, ScriptContext context,
                               bool follow_scripts)
{
    std::vector<std::vector<unsigned char>> solutions;
    const TxoutType kind = SolveScriptTemplate(script, solutions);
    ScriptOwnership result = ScriptOwnership::NOT_MINE;
    CKeyID key_id;
    switch (kind) {
    case TxoutType::NONSTANDARD:
    case TxoutType::ANCHOR:
    case TxoutType::NULL_DATA:
    case TxoutType::WITNESS_V1_TAPROOT:
    case TxoutType::WITNESS_UNKNOWN:
    case TxoutType::CHECKMODERNPOLICY:
        break;
    case TxoutType::PUBKEY:
        if (context == ScriptContext::IN_WITNESS_V0 && !IsCompressedKeyBytes(solutions[0])) {
            return ScriptOwnership::INVALID;
        }
        if (store.HaveKey(CPubKey{std::span<const unsigned char>{solutions[0]}}.GetID())) result = ScriptOwnership::SPENDABLE;
        break;
    case TxoutType::PUBKEYHASH: {
        key_id = CKeyID{uint160{std::span<const unsigned char>{solutions[0]}}};
        if (context == ScriptContext::IN_WITNESS_V0) {
            CPubKey pubkey;
            // The hash does not reveal the key's size, so the public key has to be looked up. If
            // the store cannot supply it, nothing is rejected here and HaveKey alone decides.
            if (store.GetPubKey(key_id, pubkey) && !pubkey.IsCompressed()) return ScriptOwnership::INVALID;
        }
        if (store.HaveKey(key_id)) result = ScriptOwnership::SPENDABLE;
        break;
    }
    case TxoutType::SCRIPTHASH: {
        if (context != ScriptContext::TOP_LEVEL) return ScriptOwnership::INVALID;
        const CScriptID script_id{uint160{std::span<const unsigned char>{solutions[0]}}};
        CScript redeem;
        if (store.GetCScript(script_id, redeem)) {
            result = follow_scripts ? Combine(result, ClassifyScript(store, redeem, ScriptContext::IN_P2SH, true))
                                    : ScriptOwnership::SPENDABLE;
        }
        break;
    }
    case TxoutType::MULTISIG: {
        // A bare multisig output is owned only when watched.
        if (context == ScriptContext::TOP_LEVEL) break;
        // The first and last solutions are the two counts, not keys: a 2-of-3 script gives five
        // entries, of which the middle three are keys.
        const auto first = solutions.begin() + 1;
        const auto last = solutions.end() - 1;
        if (context == ScriptContext::IN_WITNESS_V0) {
            for (auto it = first; it != last; ++it) {
                if (!IsCompressedKeyBytes(*it)) return ScriptOwnership::INVALID;
            }
        }
        // Every key must be held, not just the required number. A 2-of-3 script with two keys
        // present is not SPENDABLE, because another party could also take part in spending it.
        const bool all = std::all_of(first, last, [&](const std::vector<unsigned char>& key) {
            return store.HaveKey(CPubKey{std::span<const unsigned char>{key}}.GetID());
        });
        if (all) result = ScriptOwnership::SPENDABLE;
        break;
    }
    case TxoutType::WITNESS_V0_SCRIPTHASH: {
        if (context == ScriptContext::IN_WITNESS_V0) return ScriptOwnership::INVALID;
        // A bare witness output counts only if the store holds the output script itself. Inside
        // P2SH this needs no test, since the redeem script was just fetched from the store.
        // Breaking out still leaves the watch-only fallback.
        if (context == ScriptContext::TOP_LEVEL && !store.HaveCScript(CScriptID{script})) break;
        uint160 hash;
        // The program is the SHA256 of the witness script, while a script id is RIPEMD160 over
        // SHA256. Hashing the program once more therefore gives the lookup id without having the
        // script.
        RIPEMD160Hasher().Write(solutions[0].data(), solutions[0].size()).Finalize(hash.begin());
        CScript witness_script;
        if (store.GetCScript(CScriptID{hash}, witness_script)) {
            result = follow_scripts
                         ? Combine(result, ClassifyScript(store, witness_script, ScriptContext::IN_WITNESS_V0, true))
                         : ScriptOwnership::SPENDABLE;
        }
        break;
    }
    case TxoutType::WITNESS_V0_KEYHASH: {
        if (context == ScriptContext::IN_WITNESS_V0) return ScriptOwnership::INVALID;
        if (context == ScriptContext::TOP_LEVEL && !store.HaveCScript(CScriptID{script})) break;
        const CKeyID id{uint160{std::span<const unsigned char>{solutions[0]}}};
        // Judged as a P2PKH script in witness context, which applies the compressed-key rule. The
        // last argument has no effect on that template.
        result = Combine(result, ClassifyScript(store, ScriptForDestination(PKHash{id}),
                                                ScriptContext::IN_WITNESS_V0, true));
        break;
    }
    case TxoutType::CHECKMODERNSIG: {
        if (solutions[0].size() == uint256::size()) {
            unsigned char modern_kind;
            CKeyID id;
            if (store.GetModernKeyEntry(uint256{std::span<const unsigned char>{solutions[0]}}, modern_kind, id) &&
                store.HaveKey(id)) {
                result = ScriptOwnership::SPENDABLE;
            }
        }
        break;
    }
    }
    // Runs at each nesting level, so a watched inner script can pass WATCH_ONLY outwards through
    // Combine.
    if (result == ScriptOwnership::NOT_MINE && store.IsWatchOnlyScript(script)) result = ScriptOwnership::WATCH_ONLY;
    return result;
}

// Infers a descriptor, expands it at position 0 and collects the ids of the public keys this
// yields. The list is empty if either step fails.
std::vector<CKeyID> KeyIdsOfScript(const CScript& script, const SigningProvider& provider)
{
    std::vector<CKeyID> ids;
    const auto desc = InferDescriptorFromScript(script, provider);
    if (!desc) return ids;
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (!desc->Expand(0, EMPTY_SIGNING_PROVIDER, scripts, out)) return ids;
    for (const auto& [id, pubkey] : out.pubkey_by_id) ids.push_back(id);
    return ids;
}

isminetype LegacyDataSPKM::IsMine(const CScript& script) const
{
    switch (ClassifyScript(*this, script, ScriptContext::TOP_LEVEL, true)) {
    case ScriptOwnership::NOT_MINE:
    case ScriptOwnership::INVALID:
        return ISMINE_NO;
    case ScriptOwnership::WATCH_ONLY:
        return ISMINE_WATCH_ONLY;
    case ScriptOwnership::SPENDABLE:
        return ISMINE_SPENDABLE;
    }
    return ISMINE_NO;
}

// Scripts recognised by the shallow classification return true with sigdata untouched. Others get
// a trial signature with the dummy creator, which fills sigdata. One held key is enough, so a bare
// multisig can pass here although IsMine denies it.
bool LegacyDataSPKM::CanProvideSolvingData(const CScript& script, SignatureData& sigdata) const
{
    const ScriptOwnership r = ClassifyScript(*this, script, ScriptContext::TOP_LEVEL, false);
    if (r == ScriptOwnership::WATCH_ONLY || r == ScriptOwnership::SPENDABLE) return true;
    ProduceInputSignature(*this, DUMMY_CREATOR, script, sigdata);
    if (sigdata.signatures.empty()) return false;
    bool any = false;
    for (const auto& [id, sig] : sigdata.signatures) any = HaveKey(id) || any;
    return any;
}

bool LegacyDataSPKM::IsActiveScript(const CScript& script) const
{
    LOCK(key_store_lock);
    if (IsMine(script) == ISMINE_NO) return false;
    for (const CKeyID& id : KeyIdsOfScript(script, *this)) {
        const auto it = m_key_metadata.find(id);
        if (it == m_key_metadata.end()) return false;
        // Without the null test, a key that has no seed would match a wallet that has no active
        // chain.
        if (!it->second.hd_seed_id.IsNull() && it->second.hd_seed_id == m_active_hd_chain.seed_id) return true;
    }
    return false;
}

// Each key and each script contributes four forms: itself (for a key, the raw public key script),
// plus its hash, witness and P2SH-wrapped witness outputs. Being listed says nothing about
// ownership, and the set absorbs duplicates.
ScriptSet LegacyDataSPKM::CandidateScriptPubKeys() const
{
    LOCK(key_store_lock);
    ScriptSet candidates;
    const auto add_key = [&](const CPubKey& pubkey) {
        candidates.insert(RawPubKeyScript(pubkey));
        candidates.insert(ScriptForDestination(PKHash{pubkey.GetID()}));
        const CScript wpkh = ScriptForDestination(WitnessV0KeyHash{pubkey.GetID()});
        candidates.insert(wpkh);
        candidates.insert(ScriptForDestination(ScriptHash{wpkh}));
    };
    const auto add_script = [&](const CScript& script) {
        candidates.insert(script);
        candidates.insert(ScriptForDestination(ScriptHash{script}));
        const CScript wsh = WitnessV0ScriptOf(script);
        candidates.insert(wsh);
        candidates.insert(ScriptForDestination(ScriptHash{wsh}));
    };
    for (const auto& [id, key] : key_by_id) {
        // Prefers the recorded public key and derives it from the private key only when none is
        // stored.
        const auto it = m_plain_pubkeys.find(id);
        add_key(it != m_plain_pubkeys.end() ? it->second : key.GetPubKey());
    }
    // The public key is stored beside the encrypted secret, so no decryption is needed.
    for (const auto& [id, entry] : m_crypted_keys) add_key(entry.first);
    for (const auto& [id, script] : script_by_id) add_script(script);
    for (const CScript& script : m_watch_only_scripts) add_script(script);
    return candidates;
}

// Finds only what CandidateScriptPubKeys generates; an output form missing there would be missing
// here, and from the migration that starts from this set.
ScriptSet LegacyDataSPKM::ScriptPubKeySet() const
{
    const ScriptSet candidates = CandidateScriptPubKeys();
    ScriptSet owned;
    for (const CScript& script : candidates) {
        if (IsMine(script) != ISMINE_NO) owned.insert(script);
    }
    return owned;
}

// The watch-only fallback applies to NOT_MINE alone, so a script judged INVALID stays unowned even
// when it is watched.
ScriptSet LegacyDataSPKM::UnownedWatchScripts() const
{
    LOCK(key_store_lock);
    ScriptSet unowned;
    for (const CScript& script : m_watch_only_scripts) {
        if (IsMine(script) == ISMINE_NO) unowned.insert(script);
    }
    return unowned;
}

} // namespace wallet
