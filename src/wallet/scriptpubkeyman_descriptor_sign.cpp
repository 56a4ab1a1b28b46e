// The descriptor manager's signing: per-index signing providers, key metadata, input signing,
// PSBT filling and message signing.

#include <wallet/scriptpubkeyman.h>

#include <common/signing_rules.h>
#include <script/sign.h>
#include <util/secure_wipe.h>
#include <wallet/keystore_signing.h>

#include <variant>

namespace wallet {
namespace {
/** A provider holding the manager's private keys for one expansion; its ML-DSA secret (a plain
 *  vector) is wiped when it goes. */
struct MasterProvider {
    FlatSigningProvider provider;
    ~MasterProvider() { SecureWipe(provider.mldsa_extra_data.data(), provider.mldsa_extra_data.size()); }
};
} // namespace

// Takes no lock itself: the overloads below hold m_lock, and HasPrivateKeys takes it again, so the
// lock has to be recursive. The public expansion comes first and is cached by index; then private
// keys are added or secrets are stripped. Null means there is no descriptor, or the index cannot
// be expanded with what is at hand.
std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::GetSigningProvider(int32_t index,
                                                                                  bool include_private) const
{
    if (!m_wallet_descriptor.descriptor) return nullptr;
    const Descriptor& desc = *m_wallet_descriptor.descriptor;
    auto out = std::make_unique<FlatSigningProvider>();
    if (const auto it = m_provider_cache.find(index); it != m_provider_cache.end()) {
        // MergeFrom consumes its argument, so a copy is merged and the cached entry stays whole
        // for the next call.
        FlatSigningProvider copy = it->second;
        out->MergeFrom(std::move(copy));
    } else {
        std::vector<CScript> scripts;
        if (!desc.ExpandFromCache(index, m_wallet_descriptor.cache, scripts, *out)) {
            // Keys that public data cannot derive (the ML-DSA forms) come from the private keys;
            // what that expansion would cache is thrown away.
            if (!HasPrivateKeys()) return nullptr;
            MasterProvider master;
            FillSigningKeys(master.provider);
            DescriptorCache scratch;
            // The failed attempt may have left partial results, so both outputs start empty again.
            scripts.clear();
            *out = FlatSigningProvider{};
            if (!desc.Expand(index, master.provider, scripts, *out, &scratch)) return nullptr;
        }
        // Stored before ExpandPrivate runs, so the private keys it adds do not reach this cache.
        m_provider_cache.emplace(index, *out);
    }
    if (include_private && HasPrivateKeys()) {
        // A locked wallet yields no private keys: nothing worth keeping, and nothing kept from
        // before the lock may be handed out.
        const bool locked = m_storage.IsWalletLocked();
        if (locked) {
            // This empties the parent keys too, and the null passed to ExpandPrivate below keeps
            // them from being filled again while locked.
            ForgetPrivateProviders();
        } else if (const auto it = m_private_provider_cache.find(index); it != m_private_provider_cache.end()) {
            *out = it->second;
            return out;
        }
        MasterProvider master;
        FillSigningKeys(master.provider);
        desc.ExpandPrivate(index, master.provider, *out, locked ? nullptr : &m_parent_key_cache);
        // Kept with the seeds: signing again with this index then skips the key generation.
        DeriveModernKeyPairs(*out);
        if (!locked) m_private_provider_cache.emplace(index, *out);
    } else {
        // A cached entry built with the keys may carry secrets; a provider without private keys
        // must not.
        out->key_by_id.clear();
        out->mldsa_seeds.clear();
        out->mldsa_key_pairs.clear();
        SecureWipe(out->mldsa_extra_data.data(), out->mldsa_extra_data.size());
        out->mldsa_extra_data.clear();
    }
    return out;
}

// Without an index every entry goes, and so do the parent keys shared between indexes. With one,
// just that entry goes and the parent keys stay, so other indexes remain quick to derive; an index
// with no entry changes nothing. Code that changes the key set uses the first form, or a provider
// built from the old set would be served again.
void DescriptorScriptPubKeyMan::ForgetPrivateProviders(std::optional<int32_t> index) const
{
    // Has to run before clear or erase: these release the memory, and its bytes could then no
    // longer be overwritten.
    const auto wipe = [](FlatSigningProvider& provider) {
        for (auto& [hash, seed] : provider.mldsa_seeds) SecureWipe(seed.data(), seed.size());
        for (auto& [hash, pair] : provider.mldsa_key_pairs) SecureWipe(pair.data(), pair.size());
        SecureWipe(provider.mldsa_extra_data.data(), provider.mldsa_extra_data.size());
    };
    if (!index) {
        for (auto& [i, provider] : m_private_provider_cache) wipe(provider);
        m_private_provider_cache.clear();
        m_parent_key_cache.Clear();
    } else if (const auto it = m_private_provider_cache.find(*index); it != m_private_provider_cache.end()) {
        wipe(it->second);
        m_private_provider_cache.erase(it);
    }
}

size_t DescriptorScriptPubKeyMan::KeptParentKeyCount() const
{
    LOCK(m_lock);
    return m_parent_key_cache.Size();
}

std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::GetSigningProvider(const CScript& script,
                                                                                  bool include_private) const
{
    LOCK(m_lock);
    const auto it = m_script_indexes.find(script);
    if (it == m_script_indexes.end()) return nullptr;
    return GetSigningProvider(it->second, include_private);
}

// HaveKey is checked because an index can expand without the key's secret, as it does in a manager
// that holds no private keys. A provider that is returned therefore has the private key entry for
// pubkey.
std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::GetSigningProvider(const CPubKey& pubkey) const
{
    LOCK(m_lock);
    const auto it = m_pubkey_indexes.find(pubkey);
    if (it == m_pubkey_indexes.end()) return nullptr;
    auto provider = GetSigningProvider(it->second, true);
    if (!provider || !provider->HaveKey(pubkey.GetID())) return nullptr;
    return provider;
}

// Uses a provider without private keys. The creation time is the descriptor's, so the keys of one
// manager share it. Null means the script is not ours or the key has no recorded origin.
std::unique_ptr<CKeyMetadata> DescriptorScriptPubKeyMan::KeyMetadata(const CTxDestination& dest) const
{
    const std::unique_ptr<FlatSigningProvider> provider = GetSigningProvider(ScriptForDestination(dest), false);
    if (!provider) return nullptr;
    CKeyID key_id = KeyIdForDestination(*provider, dest);
    // An ML-DSA destination names no secp256k1 key; a script of one key still has one origin.
    if (key_id.IsNull() && provider->pubkey_by_id.size() == 1) key_id = provider->pubkey_by_id.begin()->first;
    KeyOriginInfo origin;
    if (!provider->GetKeyOrigin(key_id, origin)) return nullptr;
    LOCK(m_lock);
    auto meta = std::make_unique<CKeyMetadata>();
    meta->nVersion = CKeyMetadata::VERSION_WITH_KEY_ORIGIN;
    meta->key_origin = origin;
    meta->has_key_origin = true;
    meta->nCreateTime = m_wallet_descriptor.creation_time;
    return meta;
}

std::unique_ptr<SigningProvider> DescriptorScriptPubKeyMan::SolvingProvider(const CScript& script) const
{
    return GetSigningProvider(script, false);
}

// Texts are filed by index, with a list for each, because one position can give several scripts,
// as combo() does. The list is searched by script, and the inference runs on a miss only.
std::optional<std::string> DescriptorScriptPubKeyMan::InferredDescriptorText(const CScript& script) const
{
    LOCK(m_lock);
    const auto index = m_script_indexes.find(script);
    if (index == m_script_indexes.end()) return std::nullopt;
    std::vector<std::pair<CScript, std::string>>& texts = m_inferred_texts[index->second];
    for (const auto& [known, text] : texts) {
        if (known == script) return text;
    }
    const std::unique_ptr<FlatSigningProvider> provider = GetSigningProvider(index->second, /*include_private=*/false);
    if (!provider) return std::nullopt;
    std::string text = InferDescriptorFromScript(script, *provider)->ToString();
    texts.emplace_back(script, text);
    return text;
}

// Gathers the keys for all coins into one provider first, so a single signing call covers inputs
// from different indexes. A coin whose script is not ours gives null and is passed over.
bool DescriptorScriptPubKeyMan::SignInputs(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                                           std::map<int, bilingual_str>& input_errors,
                                           std::optional<CAmount>* spent_total) const
{
    FlatSigningProvider keys;
    for (const auto& [outpoint, coin] : coins) {
        if (auto provider = GetSigningProvider(coin.out.scriptPubKey, true)) keys.MergeFrom(std::move(*provider));
    }
    return SignTransactionInputs(tx, &keys, coins, sighash, input_errors, spent_total, CurrentSigningRules());
}

SigningResult DescriptorScriptPubKeyMan::SignMessageText(MessageSignatureFormat format, const std::string& message,
                                                         const CTxDestination& dest, std::string& signature) const
{
    const std::unique_ptr<FlatSigningProvider> provider = GetSigningProvider(ScriptForDestination(dest), true);
    if (!provider) return SigningResult::KEY_NOT_AVAILABLE;
    return SignMessageFromKeyStore(*this, *provider, format, message, dest, signature);
}

std::optional<common::PSBTError> DescriptorScriptPubKeyMan::FillPSBT(PartiallySignedTransaction& psbt,
                                                                     const PrecomputedTransactionData& txdata,
                                                                     int sighash_type, bool sign, bool bip32derivs,
                                                                     int* n_signed, bool finalize,
                                                                     std::vector<bilingual_str>* /*warnings*/) const
{
    // Has three outcomes: null with error set when the input names an output that does not exist,
    // null without an error when it carries no previous output, and otherwise a provider, which
    // stays empty when no key is ours.
    const auto for_input = [&](const PSBTInput& input, const CTxIn& txin,
                               std::optional<common::PSBTError>& error) -> std::unique_ptr<SigningProvider> {
        CScript script;
        if (!input.witness_utxo.IsNull()) {
            script = input.witness_utxo.scriptPubKey;
        } else if (input.non_witness_utxo) {
            // Outputs count from 0: with two of them, n of 0 or 1 passes, and 2 is refused before
            // it could read past the end.
            if (txin.prevout.n >= input.non_witness_utxo->vout.size()) {
                error = common::PSBTError::INPUTS_MISSING;
                return nullptr;
            }
            script = input.non_witness_utxo->vout[txin.prevout.n].scriptPubKey;
        } else {
            return nullptr;
        }
        auto keys = std::make_unique<FlatSigningProvider>();
        if (auto provider = GetSigningProvider(script, sign)) {
            keys->MergeFrom(std::move(*provider));
            return keys;
        }
        // Not one of our scripts: we may still hold keys the input names.
        std::vector<CPubKey> pubkeys;
        for (const auto& [pubkey, origin] : input.bip32_derivs) pubkeys.push_back(pubkey);
        // An x-only key has no parity, while m_pubkey_indexes is keyed by full public keys. So the
        // 32 bytes are tried behind 0x02 and behind 0x03, 33 bytes each, and a candidate that is
        // not indexed adds nothing.
        const auto both_parities = [&](const XOnlyPubKey& xonly) {
            for (const unsigned char prefix : {0x02, 0x03}) {
                std::vector<unsigned char> bytes{prefix};
                bytes.insert(bytes.end(), xonly.begin(), xonly.end());
                pubkeys.emplace_back(bytes);
            }
        };
        int version{-1};
        std::vector<unsigned char> program;
        // Witness version 1 with a 32-byte program is a taproot output, and its program is itself
        // an x-only key that we may hold.
        if (script.MatchWitnessProgram(version, program) && version == 1 && program.size() == 32) {
            both_parities(XOnlyPubKey{program});
        }
        for (const auto& [xonly, leaves_origin] : input.taproot_bip32_derivs) both_parities(xonly);
        for (const CPubKey& pubkey : pubkeys) {
            if (auto provider = GetSigningProvider(pubkey)) keys->MergeFrom(std::move(*provider));
        }
        return keys;
    };
    // Outputs are described, not signed for, so they get no private keys even when sign is true.
    const auto for_output = [&](const CScript& script) { return SolvingProvider(script); };
    return FillPsbtWith(psbt, txdata, sighash_type, sign, bip32derivs, n_signed, finalize, for_input, for_output);
}

} // namespace wallet
