/*
 * Supplies signing code with scripts, keys, origins and ML-DSA material through one lookup
 * pattern: return true and fill the out-parameter, or return false and leave it alone. The flat
 * provider reads its maps directly, while the fillable one locks around map access. The hiding
 * view forwards to a borrowed provider unless a flag blocks the call, and the multi provider asks
 * its members in order until one succeeds. KeyIdForDestination uses such lookups to trace a
 * destination back to one key id.
 */
#include <script/signingprovider.h>

#include <util/logging.h>

#include <variant>

// Read at the moment a key is added, so turning it on later does not teach a provider the scripts
// of keys it already holds.
bool g_wallet_implicit_segwit{false};

namespace {
const SigningProvider g_empty_signing_provider;

// Copies the mapped value out and leaves `value` untouched on a miss. It takes no lock itself, so
// FillableSigningProvider must hold key_store_lock across the call.
template <typename M, typename K, typename V>
bool LookupHelper(const M& map, const K& key, V& value)
{
    auto it = map.find(key);
    if (it == map.end()) return false;
    value = it->second;
    return true;
}

/** Moves every entry of `from` whose key `to` lacks; the others stay in `from`. */
template <typename M>
void MoveMissing(M& to, M& from)
{
    // Entries change maps as whole nodes, without copying keys or values. With `to` = {A} and
    // `from` = {A, B}, B moves over and A remains in `from` with its own value.
    for (auto it = from.begin(); it != from.end();) {
        if (to.count(it->first)) {
            ++it;
        } else {
            // The post-increment steps past the node before extract() detaches it; afterwards an
            // iterator to that node could no longer be used to walk `from`.
            auto node = from.extract(it++);
            to.insert(std::move(node));
        }
    }
}
} // namespace

const SigningProvider& EMPTY_SIGNING_PROVIDER = g_empty_signing_provider;

// FlatSigningProvider

bool FlatSigningProvider::GetCScript(const CScriptID& scriptid, CScript& script) const { return LookupHelper(script_by_id, scriptid, script); }
bool FlatSigningProvider::GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const { return LookupHelper(pubkey_by_id, keyid, pubkey); }
bool FlatSigningProvider::GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const
{
    auto it = origin_by_id.find(keyid);
    if (it == origin_by_id.end()) return false;
    info = it->second.second;
    return true;
}
bool FlatSigningProvider::HaveKey(const CKeyID& keyid) const { return key_by_id.count(keyid) > 0; }
bool FlatSigningProvider::GetKey(const CKeyID& keyid, CKey& key) const { return LookupHelper(key_by_id, keyid, key); }
bool FlatSigningProvider::GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const
{
    return LookupHelper(taproot_builders, output_key, builder);
}
bool FlatSigningProvider::GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const
{
    auto it = taproot_builders.find(output_key);
    if (it == taproot_builders.end()) return false;
    spenddata = it->second.GetSpendData();
    return true;
}
bool FlatSigningProvider::GetModernKeyEntry(const uint256& key_hash, unsigned char& kind, CKeyID& key_id) const
{
    auto it = mldsa_key_entries.find(key_hash);
    if (it == mldsa_key_entries.end()) return false;
    kind = it->second.kind;
    key_id = it->second.key_id;
    return true;
}
bool FlatSigningProvider::GetModernExtraData(MlDsaExtraData& data) const
{
    // Empty means absent. Returning true for empty data would make a MultiSigningProvider stop
    // here and never ask a later member that has some.
    if (mldsa_extra_data.empty()) return false;
    data = mldsa_extra_data;
    return true;
}
bool FlatSigningProvider::GetModernSeed(const uint256& key_hash, MlDsaSeedBytes& seed) const
{
    return LookupHelper(mldsa_seeds, key_hash, seed);
}
bool FlatSigningProvider::GetModernKeyPair(const uint256& key_hash, MlDsaKeyPairBytes& pair) const
{
    return LookupHelper(mldsa_key_pairs, key_hash, pair);
}

FlatSigningProvider& FlatSigningProvider::MergeFrom(FlatSigningProvider&& other)
{
    // Each map is merged by itself, so for one key id the public key may stay ours while the
    // private key or origin comes from `other`.
    MoveMissing(script_by_id, other.script_by_id);
    MoveMissing(pubkey_by_id, other.pubkey_by_id);
    MoveMissing(key_by_id, other.key_by_id);
    MoveMissing(origin_by_id, other.origin_by_id);
    MoveMissing(taproot_builders, other.taproot_builders);
    MoveMissing(mldsa_key_entries, other.mldsa_key_entries);
    // This list has no key to compare, so everything is appended, duplicates included, and the
    // entries are copied: `other` keeps its own.
    mldsa_unbound_keys.insert(mldsa_unbound_keys.end(), other.mldsa_unbound_keys.begin(), other.mldsa_unbound_keys.end());
    if (mldsa_extra_data.empty()) mldsa_extra_data = std::move(other.mldsa_extra_data);
    MoveMissing(mldsa_seeds, other.mldsa_seeds);
    MoveMissing(mldsa_key_pairs, other.mldsa_key_pairs);
    return *this;
}

// FillableSigningProvider

bool FillableSigningProvider::GetCScript(const CScriptID& hash, CScript& script_out) const
{
    LOCK(key_store_lock);
    return LookupHelper(script_by_id, hash, script_out);
}
bool FillableSigningProvider::HaveCScript(const CScriptID& hash) const
{
    LOCK(key_store_lock);
    return script_by_id.count(hash) > 0;
}
bool FillableSigningProvider::GetPubKey(const CKeyID& address, CPubKey& pubkey_out) const
{
    // No public keys are stored here, so one is derived from a local copy of the private key.
    // GetKey does the locking for the lookup.
    CKey key;
    if (!GetKey(address, key)) return false;
    pubkey_out = key.GetPubKey();
    return true;
}
bool FillableSigningProvider::GetKey(const CKeyID& address, CKey& key_out) const
{
    LOCK(key_store_lock);
    return LookupHelper(key_by_id, address, key_out);
}
bool FillableSigningProvider::HaveKey(const CKeyID& address) const
{
    LOCK(key_store_lock);
    return key_by_id.count(address) > 0;
}
bool FillableSigningProvider::AddKeyPubKey(const CKey& key, const CPubKey& pubkey)
{
    // One lock spans both steps, because LearnRelatedScripts requires it. The pair is not
    // compared: `pubkey` sets only the id and the learned script, while GetPubKey later derives
    // from `key`, so callers must pass a matching pair.
    LOCK(key_store_lock);
    key_by_id[pubkey.GetID()] = key;
    LearnRelatedScripts(pubkey);
    return true;
}
// Goes through the virtual AddKeyPubKey, so a subclass that overrides that one method also catches
// keys added here.
bool FillableSigningProvider::AddSecretKey(const CKey& key) { return AddKeyPubKey(key, key.GetPubKey()); }
std::set<CKeyID> FillableSigningProvider::ListKeyIds() const
{
    LOCK(key_store_lock);
    std::set<CKeyID> ids;
    for (const auto& [id, key] : key_by_id) ids.insert(id);
    return ids;
}
bool FillableSigningProvider::AddCScript(const CScript& redeem_script)
{
    // A P2SH redeem script is pushed as a single stack element when spent, so one above the
    // element limit could never be used. A script of exactly the limit passes.
    if (redeem_script.size() > MAX_SCRIPT_ELEMENT_SIZE) {
        LogError("FillableSigningProvider::AddCScript(): redeemScripts > %i bytes are invalid\n", MAX_SCRIPT_ELEMENT_SIZE);
        return false;
    }
    LOCK(key_store_lock);
    script_by_id[CScriptID(redeem_script)] = redeem_script;
    return true;
}
std::set<CScriptID> FillableSigningProvider::ListScriptIds() const
{
    LOCK(key_store_lock);
    std::set<CScriptID> ids;
    for (const auto& [id, script] : script_by_id) ids.insert(id);
    return ids;
}
void FillableSigningProvider::LearnRelatedScripts(const CPubKey& pubkey)
{
    if (!pubkey.IsCompressed() || !g_wallet_implicit_segwit) return;
    // Filed under its own script id, so GetCScript can resolve a P2SH output that wraps it, which
    // KeyIdForDestination needs to find the inner key hash.
    const CScript script = ScriptForDestination(WitnessV0KeyHash(pubkey.GetID()));
    // Stored directly: this is learning, not a caller adding a redeem script.
    script_by_id[CScriptID(script)] = script;
}

// HidingSigningProvider

bool HidingSigningProvider::GetCScript(const CScriptID& scriptid, CScript& script) const { return m_inner->GetCScript(scriptid, script); }
bool HidingSigningProvider::GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const { return m_inner->GetPubKey(keyid, pubkey); }
bool HidingSigningProvider::GetKey(const CKeyID& keyid, CKey& key) const
{
    // The flag is tested first, so with secrets hidden the inner provider is not asked and `key`
    // keeps its old value. The other secret getters below follow the same pattern.
    return !m_hide_secrets && m_inner->GetKey(keyid, key);
}
bool HidingSigningProvider::GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const
{
    return !m_hide_origins && m_inner->GetKeyOrigin(keyid, info);
}
bool HidingSigningProvider::GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const
{
    return m_inner->GetTaprootSpendData(output_key, spenddata);
}
bool HidingSigningProvider::GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const
{
    return m_inner->GetTaprootBuilder(output_key, builder);
}
bool HidingSigningProvider::GetModernKeyEntry(const uint256& key_hash, unsigned char& kind, CKeyID& key_id) const
{
    return m_inner->GetModernKeyEntry(key_hash, kind, key_id);
}
bool HidingSigningProvider::GetModernExtraData(MlDsaExtraData& data) const
{
    return !m_hide_secrets && m_inner->GetModernExtraData(data);
}
bool HidingSigningProvider::GetModernSeed(const uint256& key_hash, MlDsaSeedBytes& seed) const
{
    return !m_hide_secrets && m_inner->GetModernSeed(key_hash, seed);
}
bool HidingSigningProvider::GetModernKeyPair(const uint256& key_hash, MlDsaKeyPairBytes& pair) const
{
    return !m_hide_secrets && m_inner->GetModernKeyPair(key_hash, pair);
}

// MultiSigningProvider

void MultiSigningProvider::AppendProvider(std::unique_ptr<SigningProvider> provider)
{
    if (provider) m_members.push_back(std::move(provider));
}

// Expands to a getter's whole body; the last semicolon comes from the use site. Each lookup runs
// separately, so the public key for an id may come from one member and its origin from another.
#define HALMIRET_MULTI_LOOKUP(call)                  \
    for (const auto& member : m_members) {           \
        if (member->call) return true;               \
    }                                                \
    return false

bool MultiSigningProvider::GetCScript(const CScriptID& scriptid, CScript& script) const { HALMIRET_MULTI_LOOKUP(GetCScript(scriptid, script)); }
bool MultiSigningProvider::GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const { HALMIRET_MULTI_LOOKUP(GetPubKey(keyid, pubkey)); }
bool MultiSigningProvider::GetKey(const CKeyID& keyid, CKey& key) const { HALMIRET_MULTI_LOOKUP(GetKey(keyid, key)); }
bool MultiSigningProvider::GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const { HALMIRET_MULTI_LOOKUP(GetKeyOrigin(keyid, info)); }
bool MultiSigningProvider::GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const
{
    HALMIRET_MULTI_LOOKUP(GetTaprootSpendData(output_key, spenddata));
}
bool MultiSigningProvider::GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const
{
    HALMIRET_MULTI_LOOKUP(GetTaprootBuilder(output_key, builder));
}
bool MultiSigningProvider::GetModernKeyEntry(const uint256& key_hash, unsigned char& kind, CKeyID& key_id) const
{
    HALMIRET_MULTI_LOOKUP(GetModernKeyEntry(key_hash, kind, key_id));
}
bool MultiSigningProvider::GetModernExtraData(MlDsaExtraData& data) const { HALMIRET_MULTI_LOOKUP(GetModernExtraData(data)); }
bool MultiSigningProvider::GetModernSeed(const uint256& key_hash, MlDsaSeedBytes& seed) const { HALMIRET_MULTI_LOOKUP(GetModernSeed(key_hash, seed)); }
bool MultiSigningProvider::GetModernKeyPair(const uint256& key_hash, MlDsaKeyPairBytes& pair) const
{
    HALMIRET_MULTI_LOOKUP(GetModernKeyPair(key_hash, pair));
}

#undef HALMIRET_MULTI_LOOKUP

// Free functions

CKeyID KeyIdForDestination(const SigningProvider& store, const CTxDestination& dest)
{
    if (const auto* id = std::get_if<PKHash>(&dest)) return CKeyID(*id);
    if (const auto* witness_id = std::get_if<WitnessV0KeyHash>(&dest)) return CKeyID(*witness_id);
    if (const auto* script_hash = std::get_if<ScriptHash>(&dest)) {
        CScript script;
        CTxDestination inner_dest;
        // A script hash reveals nothing until the provider supplies the redeem script. Only a
        // wrapped witness key hash counts: a redeem script that is pay-to-pubkey-hash or multisig
        // leads to the null id.
        if (store.GetCScript(CScriptID(*script_hash), script) && ExtractDestination(script, inner_dest)) {
            if (const auto* inner_witness_id = std::get_if<WitnessV0KeyHash>(&inner_dest)) return CKeyID(*inner_witness_id);
        }
    }
    if (const auto* output_key = std::get_if<WitnessV1Taproot>(&dest)) {
        TaprootSpendData spenddata;
        CPubKey pub;
        // A null merkle root means the output has no script tree, so the internal key alone stands
        // behind it.
        if (store.GetTaprootSpendData(*output_key, spenddata) && !spenddata.internal_key.IsNull() &&
            spenddata.merkle_root.IsNull()) {
            // An x-only key lacks the parity that a key id depends on, so it has two possible ids.
            // The even one is tried first, and an id counts only if the provider has its public
            // key.
            const auto [even, odd] = spenddata.internal_key.CandidateKeyIds();
            for (const CKeyID& candidate : {even, odd}) {
                if (store.GetPubKey(candidate, pub)) return pub.GetID();
            }
        }
    }
    return CKeyID();
}

void FlatSigningProvider::AddMasterKey(const CExtKey& key)
{
    // Deriving the public key from the private one gives both maps the same id, so GetKey and
    // GetKeyOrigin answer for the same key.
    const CPubKey pubkey = key.key.GetPubKey();
    const CKeyID id = pubkey.GetID();
    KeyOriginInfo info;
    std::copy(std::begin(key.vchFingerprint), std::end(key.vchFingerprint), info.fingerprint);
    origin_by_id[id] = {pubkey, info};
    key_by_id[id] = key.key;
}
