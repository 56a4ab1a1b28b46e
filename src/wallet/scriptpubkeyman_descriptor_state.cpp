// The descriptor manager's state: construction, loading its records, storing and encrypting its
// keys, checking a decryption key, and replacing or upgrading its descriptor.

#include <wallet/scriptpubkeyman.h>

#include <util/secure_wipe.h>

#include <algorithm>
#include <cassert>
#include <stdexcept>

namespace wallet {

// Keeps the descriptor, its keys and the maps between positions, scripts and public keys in step
// while they are loaded, encrypted, updated or restored. ApplyDescriptorCache expands what the
// cache can give, then LoadDescriptorRecords fills the gaps with readable private keys; both enter
// their results through RecordExpansion. Keys sit in m_plain_keys or, once encrypted, in
// m_encrypted_keys, and methods that change either map drop the private signing providers built
// from it. Replacing the descriptor empties the position maps, so the cache has to be applied
// again afterwards.
DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan(WalletStorage& storage, const WalletDescriptor& descriptor,
                                                     int64_t keypool_target)
    : ScriptPubKeyMan{storage}, m_keypool_target{keypool_target}, m_wallet_descriptor{descriptor}
{
}

DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan(WalletStorage& storage, int64_t keypool_target)
    : ScriptPubKeyMan{storage}, m_keypool_target{keypool_target}
{
}

namespace {
/** The most positions ApplyDescriptorCache makes room for before it expands them. */
constexpr size_t MAX_RESERVED_POSITIONS{100'000};
} // namespace

// Keeps the inclusive last index and the exclusive end in step: 999 gives an end of 1000, and -1,
// for no position, gives 0.
void DescriptorScriptPubKeyMan::SetMaxCachedIndex(int32_t index)
{
    m_max_cached_index = index;
    m_cached_range_end.store(index + 1);
}

// Enters one position in the three maps. A script moves to the newest index, a public key keeps
// its first, and m_index_scripts ends up with the last script of the expansion. new_scripts and
// undo may be null.
void DescriptorScriptPubKeyMan::RecordExpansion(int32_t index, const std::vector<CScript>& scripts,
                                                const FlatSigningProvider& provider, std::vector<CScript>* new_scripts,
                                                TopUpUndo* undo)
{
    for (const CScript& script : scripts) {
        // The old values must be noted before they are overwritten. Two scripts at a fresh index 5
        // note first no entry, then the first script, so only undoing from the last note back
        // restores the start.
        if (undo) {
            const auto by_script = m_script_indexes.find(script);
            undo->script_indexes.emplace_back(
                script, by_script == m_script_indexes.end() ? std::nullopt : std::optional<int32_t>{by_script->second});
            const auto by_index = m_index_scripts.find(index);
            undo->index_scripts.emplace_back(
                index, by_index == m_index_scripts.end() ? std::nullopt : std::optional<CScript>{by_index->second});
        }
        const bool known = !m_script_indexes.insert_or_assign(script, index).second;
        // Indexes mostly arrive in increasing order: the end is then the place.
        m_index_scripts.insert_or_assign(m_index_scripts.end(), index, script);
        // The wallet already watches a script the manager held.
        if (new_scripts && !known) new_scripts->push_back(script);
    }
    // An existing entry keeps the first index at which the key appeared. A key with an origin
    // usually also has its plain entry, already placed by the first loop.
    const auto record_key = [&](const CPubKey& pubkey) EXCLUSIVE_LOCKS_REQUIRED(m_lock) {
        // Only a newly placed key is noted, so an undo cannot remove one that an earlier position
        // entered.
        if (m_pubkey_indexes.try_emplace(pubkey, index).second && undo) undo->pubkeys.push_back(pubkey);
    };
    for (const auto& [id, pubkey] : provider.pubkey_by_id) record_key(pubkey);
    for (const auto& [id, origin] : provider.origin_by_id) {
        if (!provider.pubkey_by_id.contains(id)) record_key(origin.first);
    }
}

// The maps must not yet hold scripts of this range. UpdateWalletDescriptor and
// ReplaceWalletDescriptor empty them; running twice over the same positions would throw.
void DescriptorScriptPubKeyMan::ApplyDescriptorCache(const DescriptorCache& cache)
{
    LOCK(m_lock);
    if (&cache != &m_wallet_descriptor.cache) m_wallet_descriptor.cache = cache;
    std::vector<CScript> new_scripts;
    const auto& desc = m_wallet_descriptor.descriptor;
    // Counted from the range's start: the positions below it are none of the wallet's.
    if (m_max_cached_index < m_wallet_descriptor.range_start - 1) SetMaxCachedIndex(m_wallet_descriptor.range_start - 1);
    // Most descriptors give one script and one key per index: room for the range at once, not
    // growth step by step. Bounded: a range the file names far wider than its cache must not
    // reserve gigabytes before the loop finds the positions empty.
    const auto range_size = std::min<size_t>(
        static_cast<size_t>(std::max(0, m_wallet_descriptor.range_end - m_wallet_descriptor.range_start)),
        MAX_RESERVED_POSITIONS);
    m_script_indexes.reserve(m_script_indexes.size() + range_size);
    m_pubkey_indexes.reserve(m_pubkey_indexes.size() + range_size);
    new_scripts.reserve(range_size);
    for (int32_t i = m_wallet_descriptor.range_start; i < m_wallet_descriptor.range_end; ++i) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // An ML-DSA index whose program is missing cannot be expanded without keys: skipped here,
        // derived by LoadDescriptorRecords when the keys are readable.
        if (!desc->ExpandFromCache(i, m_wallet_descriptor.cache, scripts, out)) continue;
        // Checked before this position is recorded, because RecordExpansion would quietly move a
        // known script to the new index. Positions recorded before the throw stay in the maps.
        for (const CScript& script : scripts) {
            const auto it = m_script_indexes.find(script);
            if (it != m_script_indexes.end()) {
                throw std::runtime_error(tinyformat::format(
                    "Error: Already loaded script at index %d as being at index %d", i, it->second));
            }
        }
        RecordExpansion(i, scripts, out, &new_scripts);
        SetMaxCachedIndex(m_max_cached_index + 1);
    }
    m_storage.OnScriptsToppedUp(new_scripts, this);
}

bool DescriptorScriptPubKeyMan::LoadPlainKey(const CKeyID& key_id, const CKey& key)
{
    LOCK(m_lock);
    ForgetPrivateProviders();
    m_plain_keys[key_id] = key;
    return true;
}

bool DescriptorScriptPubKeyMan::LoadEncryptedKey(const CKeyID& key_id, const CPubKey& pubkey,
                                                 const std::vector<unsigned char>& secret)
{
    LOCK(m_lock);
    // Once a plain key is loaded, an encrypted record is refused, so it does not end up beside
    // plain ones.
    if (!m_plain_keys.empty()) return false;
    ForgetPrivateProviders();
    m_encrypted_keys[key_id] = {pubkey, secret};
    return true;
}

// Belongs after ApplyDescriptorCache and the key loading: it expands with private keys just the
// positions still absent from m_index_scripts, and passes over one that fails again.
void DescriptorScriptPubKeyMan::LoadDescriptorRecords()
{
    LOCK(m_lock);
    FlatSigningProvider provider;
    FillSigningKeys(provider);
    // While the wallet is locked GetKeys leaves out the encrypted keys, so their positions stay
    // absent until a later call can read them.
    if (provider.key_by_id.empty()) return;
    std::vector<CScript> new_scripts;
    const auto& desc = m_wallet_descriptor.descriptor;
    for (int32_t i = m_wallet_descriptor.range_start; i < m_wallet_descriptor.range_end; ++i) {
        if (m_index_scripts.contains(i)) continue;
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        DescriptorCache scratch;
        if (!desc->Expand(i, provider, scripts, out, &scratch)) continue;
        RecordExpansion(i, scripts, out, &new_scripts);
    }
    // The map is ordered by index, so its last entry is the highest known position, whether the
    // cache or this loop gave it.
    if (!m_index_scripts.empty()) SetMaxCachedIndex(m_index_scripts.rbegin()->first);
    if (!new_scripts.empty()) m_storage.OnScriptsToppedUp(new_scripts, this);
}

// A key already held in either map counts as success and is not written again. Otherwise it enters
// memory first and is taken out if the write fails. With master keys present the wallet must be
// unlocked, since the secret has to be encrypted. The caller holds m_lock.
bool DescriptorScriptPubKeyMan::AddDescriptorKeyWithDB(WalletBatch& batch, const CKey& key, const CPubKey& pubkey)
{
    assert(!m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    const CKeyID id = pubkey.GetID();
    if (m_plain_keys.contains(id) || m_encrypted_keys.contains(id)) return true;
    ForgetPrivateProviders();
    if (m_storage.HasMasterKeys()) {
        if (m_storage.IsWalletLocked()) return false;
        const CKeyingMaterial secret(key.begin(), key.end());
        std::vector<unsigned char> crypted;
        if (!m_storage.UseEncryptionKey([&](const CKeyingMaterial& master_key) {
                return EncryptWalletSecret(master_key, secret, WalletKeyIvSource(pubkey), crypted);
            })) {
            return false;
        }
        m_encrypted_keys[id] = {pubkey, crypted};
        if (batch.StoreEncryptedDescriptorKey(GetDescriptorId(), pubkey, crypted)) return true;
        // A key the file does not hold must not look stored.
        m_encrypted_keys.erase(id);
        return false;
    }
    m_plain_keys[id] = key;
    if (batch.StoreDescriptorKey(GetDescriptorId(), pubkey, key.GetPrivKey())) return true;
    m_plain_keys.erase(id);
    return false;
}

void DescriptorScriptPubKeyMan::AddDescriptorKey(const CKey& key, const CPubKey& pubkey)
{
    LOCK(m_lock);
    WalletBatch batch(m_storage.GetDatabase());
    if (!AddDescriptorKeyWithDB(batch, key, pubkey)) {
        throw std::runtime_error("AddDescriptorKey: writing descriptor private key failed");
    }
}

// In an unlocked wallet with master keys, each encrypted key is decrypted, and one that fails
// stays in the result as an invalid key, so callers must test IsValid. Otherwise the plain map is
// returned, which has none of the encrypted keys.
DescriptorScriptPubKeyMan::KeyMap DescriptorScriptPubKeyMan::GetKeys() const
{
    if (m_storage.HasMasterKeys() && !m_storage.IsWalletLocked()) {
        KeyMap keys;
        // No structured binding: the lambda below captures the entry, which clang before 16
        // cannot do for a binding.
        for (const auto& item : m_encrypted_keys) {
            const auto& entry = item.second;
            CKey key;
            m_storage.UseEncryptionKey([&](const CKeyingMaterial& master_key) {
                return DecryptWalletKey(master_key, entry.second, entry.first, key);
            });
            keys[item.first] = key; // invalid when decryption failed
        }
        return keys;
    }
    return m_plain_keys;
}

// mldsa_extra_data receives the raw bytes of the first valid key. Wiping that copy is up to the
// caller: MasterProvider does it in its destructor, DescriptorText and UpgradeDescriptorCache by
// hand.
void DescriptorScriptPubKeyMan::FillSigningKeys(FlatSigningProvider& provider) const
{
    provider.key_by_id = GetKeys();
    for (const auto& [id, key] : provider.key_by_id) {
        if (!key.IsValid()) continue;
        provider.mldsa_extra_data.assign(key.begin(), key.end());
        break;
    }
}

// With no keys at all any master key passes; with plain keys present none does. Until one call has
// succeeded every key is tried, afterwards one is enough. A failure on the first key tried means a
// wrong master key and returns false, while a failure after a success means damaged data and
// throws.
bool DescriptorScriptPubKeyMan::CheckDecryptionKey(const CKeyingMaterial& master_key)
{
    LOCK(m_lock);
    if (!m_plain_keys.empty()) return false;
    bool key_pass = m_encrypted_keys.empty();
    bool key_fail = false;
    for (const auto& [id, entry] : m_encrypted_keys) {
        CKey key;
        if (!DecryptWalletKey(master_key, entry.second, entry.first, key)) {
            key_fail = true;
            break;
        }
        key_pass = true;
        // Once every key decrypted, one key is enough to tell the right master key.
        if (m_decryption_checked) break;
    }
    if (key_pass && key_fail) {
        LogWarning("The wallet is probably corrupted: Some keys decrypt but not all.");
        throw std::runtime_error(
            "Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
    }
    if (key_fail || !key_pass) return false;
    m_decryption_checked = true;
    return true;
}

// Fills m_encrypted_keys beside m_plain_keys and drops the plain keys only after the last record
// is stored, so on failure undo just empties the new map. Refuses when encrypted keys already
// exist. With a null batch it opens its own.
bool DescriptorScriptPubKeyMan::EncryptKeys(const CKeyingMaterial& master_key, WalletBatch* batch)
{
    LOCK(m_lock);
    if (!m_encrypted_keys.empty()) return false;
    ForgetPrivateProviders();
    std::unique_ptr<WalletBatch> own_batch;
    if (!batch) {
        own_batch = std::make_unique<WalletBatch>(m_storage.GetDatabase());
        batch = own_batch.get();
    }
    // Every key must reach the file encrypted, or none counts: a wallet whose master-key record
    // commits beside plain keys could never be unlocked.
    const auto undo = [&]() EXCLUSIVE_LOCKS_REQUIRED(m_lock) {
        m_encrypted_keys.clear();
        return false;
    };
    for (const auto& [id, key] : m_plain_keys) {
        const CPubKey pubkey = key.GetPubKey();
        const CKeyingMaterial secret(key.begin(), key.end());
        std::vector<unsigned char> crypted;
        if (!EncryptWalletSecret(master_key, secret, WalletKeyIvSource(pubkey), crypted)) return undo();
        m_encrypted_keys[id] = {pubkey, crypted};
        if (!batch->StoreEncryptedDescriptorKey(GetDescriptorId(), pubkey, crypted)) return undo();
    }
    m_plain_keys.clear();
    return true;
}

void DescriptorScriptPubKeyMan::RevertEncryption(const KeyMap& plain)
{
    LOCK(m_lock);
    ForgetPrivateProviders();
    m_encrypted_keys.clear();
    m_plain_keys = plain;
    // A later encryption makes new ciphertexts, so the next CheckDecryptionKey has to try every
    // key again.
    m_decryption_checked = false;
}

// Also true while the wallet is locked: it tells that keys exist, not that they can be used.
bool DescriptorScriptPubKeyMan::HasPrivateKeys() const
{
    LOCK(m_lock);
    return !m_plain_keys.empty() || !m_encrypted_keys.empty();
}

bool DescriptorScriptPubKeyMan::HasEncryptedKeys() const
{
    LOCK(m_lock);
    return !m_encrypted_keys.empty();
}

// Entries of m_provider_cache that were expanded with private keys may hold ML-DSA seeds. Seeds
// and key pairs go but the entries stay, so a locked wallet can still look these positions up
// without deriving them.
void DescriptorScriptPubKeyMan::WipeCachedKeys()
{
    LOCK(m_lock);
    ForgetPrivateProviders();
    for (auto& [index, provider] : m_provider_cache) {
        for (auto& [hash, seed] : provider.mldsa_seeds) SecureWipe(seed.data(), seed.size());
        provider.mldsa_seeds.clear();
        provider.mldsa_key_pairs.clear();
    }
}

bool DescriptorScriptPubKeyMan::WriteDescriptorWithDB(WalletBatch& batch)
{
    LOCK(m_lock);
    return batch.StoreDescriptor(GetDescriptorId(), m_wallet_descriptor);
}

// Rebuilds the text only when the descriptor object changes. m_public_text_of shares ownership of
// that object, so a new descriptor cannot reuse its address and pass for the old one. The returned
// reference is to a member that a later rebuild overwrites.
const std::string& DescriptorScriptPubKeyMan::DescriptorPublicText() const
{
    const std::shared_ptr<Descriptor>& desc = m_wallet_descriptor.descriptor;
    if (m_public_text_of != desc) {
        m_public_text = desc ? desc->ToString() : std::string{};
        m_public_text_of = desc;
    }
    return m_public_text;
}

bool DescriptorScriptPubKeyMan::DescriptorText(std::string& out, bool priv) const
{
    LOCK(m_lock);
    FlatSigningProvider provider;
    FillSigningKeys(provider);
    const bool ok = priv ? m_wallet_descriptor.descriptor->ToPrivateString(provider, out)
                         : m_wallet_descriptor.descriptor->ToNormalizedString(provider, out, &m_wallet_descriptor.cache);
    SecureWipe(provider.mldsa_extra_data.data(), provider.mldsa_extra_data.size());
    return ok;
}

// Two null ids do not match, or two managers without an identity would pass for the same
// descriptor.
bool DescriptorScriptPubKeyMan::MatchesWalletDescriptor(const WalletDescriptor& desc) const
{
    LOCK(m_lock);
    return !m_wallet_descriptor.id.IsNull() && !desc.id.IsNull() && m_wallet_descriptor.id == desc.id;
}

// The range end is exclusive. From a current [0, 1000), a new [0, 2000) is accepted, but [10,
// 2000) is refused because positions 0 to 9 would be lost. A descriptor without a range has
// nothing to compare.
bool DescriptorScriptPubKeyMan::CanUpdateToWalletDescriptor(const WalletDescriptor& descriptor, std::string& error)
{
    LOCK(m_lock);
    if (!MatchesWalletDescriptor(descriptor)) {
        error = "can only update matching descriptor";
        return false;
    }
    if (!descriptor.descriptor->IsRange()) return true;
    if (m_wallet_descriptor.range_start < descriptor.range_start ||
        descriptor.range_end < m_wallet_descriptor.range_end) {
        error = tinyformat::format("new range must include current range = [%d,%d]", m_wallet_descriptor.range_start,
                                   m_wallet_descriptor.range_end - 1);
        return false;
    }
    return true;
}

// Checks before it changes anything, so the exception leaves the manager as it was. The keys stay,
// but the position maps are empty until ApplyDescriptorCache runs.
void DescriptorScriptPubKeyMan::UpdateWalletDescriptor(const WalletDescriptor& descriptor)
{
    LOCK(m_lock);
    std::string error;
    if (!CanUpdateToWalletDescriptor(descriptor, error)) throw std::runtime_error("UpdateWalletDescriptor: " + error);
    m_pubkey_indexes.clear();
    m_script_indexes.clear();
    m_index_scripts.clear();
    ForgetPrivateProviders();
    SetMaxCachedIndex(-1);
    m_wallet_descriptor = descriptor;
    NotifyKeyBirthTimeChanged(this, descriptor.creation_time);
}

DescriptorScriptPubKeyMan::UpdateImage DescriptorScriptPubKeyMan::ImageForUpdate() const
{
    return {.descriptor = m_wallet_descriptor, .plain_keys = m_plain_keys, .encrypted_keys = m_encrypted_keys};
}

// The maps are emptied first, because ApplyDescriptorCache throws on scripts it already finds
// there, and the keys are back before LoadDescriptorRecords derives with them.
void DescriptorScriptPubKeyMan::RevertUpdate(UpdateImage image)
{
    LOCK(m_lock);
    ReplaceWalletDescriptor(std::move(image.descriptor));
    m_plain_keys = std::move(image.plain_keys);
    m_encrypted_keys = std::move(image.encrypted_keys);
    // The file holds the record just put back.
    m_range_end_unstored = false;
    m_storage.ForgetScriptsOf(this);
    ApplyDescriptorCache(m_wallet_descriptor.cache);
    LoadDescriptorRecords();
}

// Does not check that the descriptor matches, and takes no lock, so the caller must hold m_lock.
// Providers and inferred texts are filed by index, which stands for other scripts under another
// descriptor, so they go too.
void DescriptorScriptPubKeyMan::ReplaceWalletDescriptor(WalletDescriptor descriptor)
{
    m_pubkey_indexes.clear();
    m_script_indexes.clear();
    m_index_scripts.clear();
    m_provider_cache.clear();
    m_inferred_texts.clear();
    ForgetPrivateProviders();
    SetMaxCachedIndex(-1);
    m_wallet_descriptor = std::move(descriptor);
}

// Adds the last hardened extended public keys to a cache without them. Deriving them takes private
// keys, so a locked wallet is left for a later call.
void DescriptorScriptPubKeyMan::UpgradeDescriptorCache()
{
    LOCK(m_lock);
    if (m_storage.IsWalletLocked() || m_storage.IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED) ||
        !m_wallet_descriptor.cache.GetLastHardenedExtPubKeys().empty()) {
        return;
    }
    FlatSigningProvider provider;
    FillSigningKeys(provider);
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    DescriptorCache scratch;
    const bool expanded = m_wallet_descriptor.descriptor->Expand(0, provider, scripts, out, &scratch);
    SecureWipe(provider.mldsa_extra_data.data(), provider.mldsa_extra_data.size());
    if (!expanded) throw std::runtime_error("Unable to expand descriptor");
    // Merges scratch into the cache in memory and yields just the items that were new, so only
    // those are written.
    const DescriptorCache diff = m_wallet_descriptor.cache.MergeAndDiff(scratch);
    WalletBatch batch(m_storage.GetDatabase());
    if (!batch.StoreDescriptorCacheItems(GetDescriptorId(), diff)) {
        throw std::runtime_error("UpgradeDescriptorCache: writing cache items failed");
    }
}

uint256 DescriptorScriptPubKeyMan::GetDescriptorId() const
{
    LOCK(m_lock);
    return m_wallet_descriptor.id;
}

int64_t DescriptorScriptPubKeyMan::FirstKeyTime() const
{
    LOCK(m_lock);
    return m_wallet_descriptor.creation_time;
}

} // namespace wallet
