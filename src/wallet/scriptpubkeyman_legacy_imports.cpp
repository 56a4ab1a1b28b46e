// Legacy key storage: plain and encrypted keys with their records, redeem and watched scripts,
// key origins, the four imports, the encryption of all plain keys, the first-key time, and the
// image of the store that an import whose records were not committed is put back to.

#include <wallet/scriptpubkeyman_legacy.h>

#include <script/solver.h>
#include <util/bip32.h>
#include <util/strencodings.h>

#include <stdexcept>

namespace wallet {
namespace {

/** Encrypts a key's 32 secret bytes (copied into locked memory) under the IV of its public key. */
bool EncryptKey(const CKeyingMaterial& master_key, const CKey& key, const CPubKey& pubkey,
                std::vector<unsigned char>& secret)
{
    const CKeyingMaterial plain{key.begin(), key.end()};
    // The IV comes from the public key, so decryption needs nothing stored beside the ciphertext
    // except that public key, which the record carries too.
    return EncryptWalletSecret(master_key, plain, WalletKeyIvSource(pubkey), secret);
}

} // namespace

// Adds the key in memory first, then drops any watch on its two scripts, clears the blank flag and
// writes the record. Callers set the creation time in m_key_metadata beforehand, because the
// record takes its metadata from there.
bool LegacyScriptPubKeyMan::AddKeyPubKeyWithDB(WalletBatch& batch, const CKey& secret, const CPubKey& pubkey,
                                               const CPrivKey* privkey)
{
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        throw std::runtime_error("AddKeyPubKeyWithDB: private keys are disabled");
    }
    // With encryption on, the record is written further down, by AddCryptedKey, which can reach
    // this batch only through m_pending_batch. A batch already set by an outer call stays in place
    // and is not cleared here.
    const bool own_pending = m_pending_batch == nullptr;
    if (own_pending) m_pending_batch = &batch;
    const bool added = AddKeyPubKeyInner(secret, pubkey);
    if (own_pending) m_pending_batch = nullptr;
    if (!added) return false;
    // The key is now held: its scripts are spendable, no longer merely watched.
    const CScript pkh = ScriptForDestination(PKHash{pubkey.GetID()});
    if (IsWatchOnlyScript(pkh)) DropWatchOnlyScript(pkh);
    const CScript pk = RawPubKeyScript(pubkey);
    if (IsWatchOnlyScript(pk)) DropWatchOnlyScript(pk);
    m_storage.ClearBlankWalletFlag(batch);
    // With master keys the encrypted record was already written through AddCryptedKey. Going on
    // would put the plain secret in the file.
    if (m_storage.HasMasterKeys()) return true;
    CKeyMetadata& meta = m_key_metadata[pubkey.GetID()];
    // A serialized private key supplied by the caller is used as it is; otherwise it is made from
    // the secret here.
    return privkey ? batch.StoreKey(pubkey, *privkey, meta) : batch.StoreKey(pubkey, secret.GetPrivKey(), meta);
}

bool LegacyScriptPubKeyMan::AddKeyPubKey(const CKey& key, const CPubKey& pubkey)
{
    LOCK(key_store_lock);
    WalletBatch batch(m_storage.GetDatabase());
    return AddKeyPubKeyWithDB(batch, key, pubkey);
}

// Chooses the form in which the key is held: plain through the base class while the wallet has no
// master keys, encrypted afterwards. The lock is taken again here under AddKeyPubKey's own hold,
// so it has to stay recursive.
bool LegacyScriptPubKeyMan::AddKeyPubKeyInner(const CKey& key, const CPubKey& pubkey)
{
    LOCK(key_store_lock);
    if (!m_storage.HasMasterKeys()) return LegacyDataSPKM::AddKeyPubKeyInner(key, pubkey);
    // A locked wallet has no master key at hand to encrypt with, so the key is refused before
    // anything changes.
    if (m_storage.IsWalletLocked()) return false;
    std::vector<unsigned char> secret;
    const bool encrypted = m_storage.UseEncryptionKey(
        [&](const CKeyingMaterial& master_key) { return EncryptKey(master_key, key, pubkey, secret); });
    if (!encrypted) return false;
    return AddCryptedKey(pubkey, secret);
}

// Puts the ciphertext in memory, then writes its record with the key's current metadata. The
// record goes through m_pending_batch when one is set, so that it shares the caller's transaction,
// and otherwise through a batch of its own.
bool LegacyScriptPubKeyMan::AddCryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& secret)
{
    if (!AddCryptedKeyInner(pubkey, secret)) return false;
    LOCK(key_store_lock);
    CKeyMetadata& meta = m_key_metadata[pubkey.GetID()];
    if (m_pending_batch) return m_pending_batch->StoreEncryptedKey(pubkey, secret, meta);
    WalletBatch batch(m_storage.GetDatabase());
    return batch.StoreEncryptedKey(pubkey, secret, meta);
}

// Turns all plain keys into encrypted ones and writes their records through the given batch. With
// a null batch, AddCryptedKey opens its own for each key. Metadata is left in place, so the new
// records keep their creation times and origins.
bool LegacyScriptPubKeyMan::EncryptKeys(const CKeyingMaterial& master_key, WalletBatch* batch)
{
    LOCK(key_store_lock);
    m_pending_batch = batch;
    // Encryption runs once, from a store of plain keys; one that already holds encrypted keys is
    // refused with its contents unchanged.
    if (!m_crypted_keys.empty()) {
        m_pending_batch = nullptr;
        return false;
    }
    // Plain keys leave the store first: it must never hold both kinds.
    std::map<CKeyID, CKey> plain;
    plain.swap(key_by_id);
    m_plain_pubkeys.clear();
    for (const auto& [key_id, key] : plain) {
        const CPubKey pubkey = key.GetPubKey();
        std::vector<unsigned char> secret;
        if (!EncryptKey(master_key, key, pubkey, secret) || !AddCryptedKey(pubkey, secret)) {
            m_pending_batch = nullptr;
            return false;
        }
    }
    m_pending_batch = nullptr;
    return true;
}

bool LegacyScriptPubKeyMan::AddCScript(const CScript& redeem_script)
{
    WalletBatch batch(m_storage.GetDatabase());
    return StoreCScriptWithDB(batch, redeem_script);
}

// Memory comes first, the record second, and the blank flag is cleared only after both succeed. A
// false result can therefore mean that the script is in memory without a record.
bool LegacyScriptPubKeyMan::StoreCScriptWithDB(WalletBatch& batch, const CScript& script)
{
    if (!FillableSigningProvider::AddCScript(script)) return false;
    if (!batch.StoreScript(CScriptID{script}, script)) return false;
    m_storage.ClearBlankWalletFlag(batch);
    return true;
}

bool LegacyScriptPubKeyMan::AddWatchOnlyScriptWithDB(WalletBatch& batch, const CScript& script)
{
    if (!AddWatchedScript(script)) return false;
    CKeyMetadata meta;
    {
        LOCK(key_store_lock);
        // The metadata is copied out, so the notification and the write below use it without this
        // block's lock. A script without metadata gets a default entry here.
        meta = m_watch_script_metadata[CScriptID{script}];
        NoteKeyCreationTime(meta.nCreateTime);
    }
    NotifyWatchonlyChanged(true);
    if (!batch.StoreWatchOnly(script, meta)) return false;
    m_storage.ClearBlankWalletFlag(batch);
    return true;
}

bool LegacyScriptPubKeyMan::AddWatchOnlyScriptWithDB(WalletBatch& batch, const CScript& script, int64_t create_time)
{
    {
        LOCK(key_store_lock);
        // The time must be in the map before the call below, which reads it from there both for
        // the first-key time and for the stored record.
        m_watch_script_metadata[CScriptID{script}].nCreateTime = create_time;
    }
    return AddWatchOnlyScriptWithDB(batch, script);
}

bool LegacyScriptPubKeyMan::AddWatchOnlyScript(const CScript& script)
{
    WalletBatch batch(m_storage.GetDatabase());
    return AddWatchOnlyScriptWithDB(batch, script);
}

bool LegacyScriptPubKeyMan::AddWatchOnlyScript(const CScript& script, int64_t create_time)
{
    {
        LOCK(key_store_lock);
        m_watch_script_metadata[CScriptID{script}].nCreateTime = create_time;
    }
    return AddWatchOnlyScript(script);
}

// Ends the watch on a script in memory and in the file. If the script yields a public key, its
// entry in m_watch_keys goes as well.
bool LegacyScriptPubKeyMan::DropWatchOnlyScript(const CScript& script)
{
    {
        LOCK(key_store_lock);
        m_watch_only_scripts.erase(script);
        CPubKey pubkey;
        if (PubKeyOfScript(script, pubkey)) m_watch_keys.erase(pubkey.GetID());
    }
    // Listeners hear about the removal only when the last watched script is gone.
    if (!HasWatchOnlyScripts()) NotifyWatchonlyChanged(false);
    WalletBatch batch(m_storage.GetDatabase());
    return batch.DeleteWatchOnly(script);
}

bool LegacyScriptPubKeyMan::StoreKeyOriginWithDB(WalletBatch& batch, const CPubKey& pubkey, const KeyOriginInfo& origin)
{
    LOCK(key_store_lock);
    // An existing entry keeps its creation time, since only the origin fields are replaced.
    CKeyMetadata& meta = m_key_metadata[pubkey.GetID()];
    std::copy(std::begin(origin.fingerprint), std::end(origin.fingerprint), meta.key_origin.fingerprint);
    meta.key_origin.path = origin.path;
    meta.has_key_origin = true;
    // The path is kept in two forms. MarkUnusedAddresses reads key_origin.path when has_key_origin
    // is set and parses this string otherwise.
    meta.hdKeypath = HDKeypathToStringWithRoot(origin.path, true);
    return batch.StoreKeyMetadata(meta, pubkey, true);
}

// Imports keys in map order, skipping those already held. The first failure ends the run, and keys
// added before it stay in the store unless the caller puts an image back.
bool LegacyScriptPubKeyMan::ImportPrivKeys(const std::map<CKeyID, CKey>& privkey_map, int64_t timestamp)
{
    LOCK(key_store_lock);
    WalletBatch batch(m_storage.GetDatabase());
    for (const auto& [key_id, key] : privkey_map) {
        const CPubKey pubkey = key.GetPubKey();
        if (!key.VerifyPubKey(pubkey)) throw std::runtime_error("ImportPrivKeys: imported key does not verify");
        if (HaveKey(key_id)) {
            WalletLogPrintf("Already have key with pubkey %s, skipping\n", HexStr(pubkey));
            continue;
        }
        // Set before the key is added, because AddKeyPubKeyWithDB writes this metadata into the
        // key's record.
        m_key_metadata[key_id].nCreateTime = timestamp;
        if (!AddKeyPubKeyWithDB(batch, key, pubkey)) return false;
        NoteKeyCreationTime(timestamp);
    }
    return true;
}

bool LegacyScriptPubKeyMan::ImportPubKeyList(const std::vector<std::pair<CKeyID, bool>>& ordered_pubkeys,
                                             const std::map<CKeyID, CPubKey>& pubkey_map,
                                             const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>>& key_origins,
                                             bool add_keypool, int64_t timestamp)
{
    LOCK(key_store_lock);
    WalletBatch batch(m_storage.GetDatabase());
    // Origins are recorded for all entries given, including those whose public key is skipped
    // below.
    for (const auto& [key_id, entry] : key_origins) (void)StoreKeyOriginWithDB(batch, entry.first, entry.second);
    for (const auto& [key_id, internal] : ordered_pubkeys) {
        const auto it = pubkey_map.find(key_id);
        // An id without a public key in the map is passed over and does not fail the import.
        if (it == pubkey_map.end()) continue;
        const CPubKey& pubkey = it->second;
        CPubKey known;
        if (GetPubKey(key_id, known)) {
            WalletLogPrintf("Already have pubkey %s, skipping\n", HexStr(known));
            continue;
        }
        if (!AddWatchOnlyScriptWithDB(batch, RawPubKeyScript(pubkey), timestamp)) return false;
        // The call above filed the time under the script's id. This files it under the key's id,
        // where KeyMetadata looks first.
        m_key_metadata[key_id].nCreateTime = timestamp;
        if (add_keypool) {
            AddKeypoolPubkeyWithDB(pubkey, internal, batch);
            NotifyCanGetAddressesChanged();
        }
    }
    return true;
}

bool LegacyScriptPubKeyMan::ImportScriptList(const std::set<CScript>& scripts, int64_t timestamp)
{
    LOCK(key_store_lock);
    WalletBatch batch(m_storage.GetDatabase());
    for (const CScript& script : scripts) {
        const CScriptID id{script};
        if (HaveCScript(id)) {
            WalletLogPrintf("Already have script %s, skipping\n", HexStr(script));
            continue;
        }
        if (!StoreCScriptWithDB(batch, script)) return false;
        if (timestamp > 0) m_watch_script_metadata[id].nCreateTime = timestamp;
    }
    // A timestamp of 0 is left out here because NoteKeyCreationTime turns any value up to 1 into
    // 1, which would move the first-key time to the very beginning.
    if (timestamp > 0) NoteKeyCreationTime(timestamp);
    return true;
}

bool LegacyScriptPubKeyMan::ImportScriptPubKeyList(const std::set<CScript>& script_pub_keys, bool have_solving_data,
                                                   int64_t timestamp)
{
    LOCK(key_store_lock);
    WalletBatch batch(m_storage.GetDatabase());
    for (const CScript& script : script_pub_keys) {
        // Without solving data every script is watched. With it, a script that IsMine already
        // recognises needs no watch, and only the rest are added.
        if (!have_solving_data || IsMine(script) == ISMINE_NO) {
            if (!AddWatchOnlyScriptWithDB(batch, script, timestamp)) return false;
        }
    }
    return true;
}

// Copies the whole store by value under one lock, so the parts agree with each other; the cost
// grows with the number of keys. Reservations in m_index_to_reserved_key are not included, and
// putting an image back leaves them as they stand.
LegacyScriptPubKeyMan::StoreImage LegacyScriptPubKeyMan::Image() const
{
    LOCK(key_store_lock);
    return {.keys = key_by_id,
            .scripts = script_by_id,
            .crypted_keys = m_crypted_keys,
            .plain_pubkeys = m_plain_pubkeys,
            .watch_only_scripts = m_watch_only_scripts,
            .watch_keys = m_watch_keys,
            .key_metadata = m_key_metadata,
            .watch_script_metadata = m_watch_script_metadata,
            .internal_pool = setInternalKeyPool,
            .external_pool = setExternalKeyPool,
            .pre_split_pool = set_pre_split_keypool,
            .max_keypool_index = m_max_keypool_index,
            .key_to_pool_index = m_key_to_pool_index,
            .active_chain = m_active_hd_chain,
            .inactive_chains = m_inactive_chains,
            .first_key_time = m_first_key_time};
}

bool LegacyScriptPubKeyMan::IsEmpty() const
{
    LOCK(key_store_lock);
    // Public keys, metadata and pool entries count as content even when no private key is held. An
    // active chain counts as absent when its seed id is null.
    return key_by_id.empty() && script_by_id.empty() && m_crypted_keys.empty() && m_plain_pubkeys.empty() &&
           m_watch_only_scripts.empty() && m_watch_keys.empty() && m_key_metadata.empty() &&
           m_watch_script_metadata.empty() && setInternalKeyPool.empty() && setExternalKeyPool.empty() &&
           set_pre_split_keypool.empty() && m_active_hd_chain.seed_id.IsNull() && m_inactive_chains.empty();
}

// Puts an image back and tells listeners about it. Code that must stay silent while it holds the
// store lock, such as ChangeAndTopUp, calls PutBack directly.
void LegacyScriptPubKeyMan::Restore(StoreImage image)
{
    PutBack(std::move(image));
    NotifyWatchonlyChanged(HasWatchOnlyScripts());
    NotifyCanGetAddressesChanged();
}

void LegacyScriptPubKeyMan::PutBack(StoreImage image)
{
    {
        LOCK(key_store_lock);
        key_by_id = std::move(image.keys);
        script_by_id = std::move(image.scripts);
        m_crypted_keys = std::move(image.crypted_keys);
        m_plain_pubkeys = std::move(image.plain_pubkeys);
        m_watch_only_scripts = std::move(image.watch_only_scripts);
        m_watch_keys = std::move(image.watch_keys);
        m_key_metadata = std::move(image.key_metadata);
        m_watch_script_metadata = std::move(image.watch_script_metadata);
        setInternalKeyPool = std::move(image.internal_pool);
        setExternalKeyPool = std::move(image.external_pool);
        set_pre_split_keypool = std::move(image.pre_split_pool);
        // Indexes handed out by the undone change become free again. If the maximum was 100 and
        // three entries raised it to 103, it returns to 100 and the next entry gets 101.
        m_max_keypool_index = image.max_keypool_index;
        m_key_to_pool_index = std::move(image.key_to_pool_index);
        m_active_hd_chain = std::move(image.active_chain);
        m_inactive_chains = std::move(image.inactive_chains);
        m_first_key_time = image.first_key_time;
    }
}

void LegacyScriptPubKeyMan::NoteKeyCreationTime(int64_t create_time)
{
    LOCK(key_store_lock);
    // Times up to 1 are stored as 1, and from then on no later call can change the value.
    // Otherwise the minimum wins: with 1600000000 held, 1700000000 changes nothing and 1500000000
    // replaces it.
    if (create_time <= 1) {
        m_first_key_time = 1;
    } else if (create_time < m_first_key_time) {
        m_first_key_time = create_time;
    }
    // Sent on every call, even when the time did not move, and it carries the resulting minimum
    // instead of the argument.
    NotifyKeyBirthTimeChanged(this, m_first_key_time);
}

int64_t LegacyScriptPubKeyMan::FirstKeyTime() const
{
    LOCK(key_store_lock);
    return m_first_key_time;
}

void LegacyScriptPubKeyMan::LoadKeyMetadataEntry(const CKeyID& key_id, const CKeyMetadata& meta)
{
    LOCK(key_store_lock);
    LegacyDataSPKM::LoadKeyMetadataEntry(key_id, meta);
    // Loaded metadata counts towards the first-key time just as a new key does.
    NoteKeyCreationTime(meta.nCreateTime);
}

void LegacyScriptPubKeyMan::LoadScriptMetadataEntry(const CScriptID& script_id, const CKeyMetadata& meta)
{
    LOCK(key_store_lock);
    LegacyDataSPKM::LoadScriptMetadataEntry(script_id, meta);
    NoteKeyCreationTime(meta.nCreateTime);
}

// Looks under the destination's key first, then under its script, which covers watched scripts
// with no known key. The result is a copy, so it stays valid after the lock is released; null
// means neither map has an entry.
std::unique_ptr<CKeyMetadata> LegacyScriptPubKeyMan::KeyMetadata(const CTxDestination& dest) const
{
    LOCK(key_store_lock);
    const CKeyID key_id = KeyIdForDestination(*this, dest);
    if (!key_id.IsNull()) {
        if (const auto it = m_key_metadata.find(key_id); it != m_key_metadata.end()) {
            return std::make_unique<CKeyMetadata>(it->second);
        }
    }
    const CScript script = ScriptForDestination(dest);
    if (const auto it = m_watch_script_metadata.find(CScriptID{script}); it != m_watch_script_metadata.end()) {
        return std::make_unique<CKeyMetadata>(it->second);
    }
    return nullptr;
}

bool LegacyScriptPubKeyMan::HasPrivateKeys() const
{
    LOCK(key_store_lock);
    // Encrypted keys count even while the wallet is locked.
    return !key_by_id.empty() || !m_crypted_keys.empty();
}

bool LegacyScriptPubKeyMan::HasEncryptedKeys() const
{
    LOCK(key_store_lock);
    return !m_crypted_keys.empty();
}

bool LegacyScriptPubKeyMan::HasWatchOnlyScripts() const
{
    LOCK(key_store_lock);
    return !m_watch_only_scripts.empty();
}

std::set<CKeyID> LegacyScriptPubKeyMan::ListKeyIds() const
{
    LOCK(key_store_lock);
    // Once there are master keys, the keys are held in m_crypted_keys, so the ids are collected
    // from there. No decryption is needed, and this works while locked.
    if (!m_storage.HasMasterKeys()) return FillableSigningProvider::ListKeyIds();
    std::set<CKeyID> ids;
    for (const auto& [id, entry] : m_crypted_keys) ids.insert(id);
    return ids;
}

} // namespace wallet
