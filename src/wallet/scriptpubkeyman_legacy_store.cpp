// The legacy key store: loading the records of an old wallet, key and script lookups, the
// master-key check and the erasure of the legacy records.

#include <wallet/scriptpubkeyman_legacy.h>

#include <script/key_io.h>
#include <script/solver.h>
#include <util/logging.h>

#include <stdexcept>

namespace wallet {

// A reference to the set in DBKeys, not a copy, so a type added there is also erased by
// DeleteRecordsInBatch.
const std::set<std::string>& LEGACY_RECORD_TYPES = DBKeys::LEGACY_TYPES;

// Succeeds only for a script that pays straight to one fully valid public key; a key-hash script
// fails. `pubkey` is written only on success, so a caller's value survives a failure.
bool PubKeyOfScript(const CScript& script, CPubKey& pubkey)
{
    std::vector<std::vector<unsigned char>> solutions;
    if (SolveScriptTemplate(script, solutions) != TxoutType::PUBKEY || solutions.size() != 1) return false;
    CPubKey found{std::span<const unsigned char>{solutions[0]}};
    if (!found.IsFullyValid()) return false;
    pubkey = found;
    return true;
}

// A fixed id, first byte 1 and the rest zero, that depends on nothing in the store: two legacy
// stores return the same one.
uint256 LegacyDataSPKM::GetDescriptorId() const
{
    uint256 id;
    id.begin()[0] = 1;
    return id;
}

bool LegacyDataSPKM::LoadKey(const CKey& key, const CPubKey& pubkey) { return AddKeyPubKeyInner(key, pubkey); }

bool LegacyDataSPKM::AddKeyPubKeyInner(const CKey& key, const CPubKey& pubkey)
{
    LOCK(key_store_lock);
    // A store holds plain or encrypted keys, never both.
    if (!m_crypted_keys.empty()) return false;
    // The base class must accept the pair first. The public key is recorded only then, so
    // m_plain_pubkeys gains no entry for a refused key.
    if (!FillableSigningProvider::AddKeyPubKey(key, pubkey)) return false;
    m_plain_pubkeys[pubkey.GetID()] = pubkey;
    return true;
}

bool LegacyDataSPKM::LoadCryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& secret, bool checksum_valid)
{
    // One bad checksum clears the flag for the whole store, which makes the next
    // CheckDecryptionKey try every key and rewrite the records. A valid checksum leaves the flag
    // alone, so a later good record cannot undo an earlier bad one.
    if (!checksum_valid) {
        LOCK(key_store_lock);
        m_decryption_checked = false;
    }
    return AddCryptedKeyInner(pubkey, secret);
}

bool LegacyDataSPKM::AddCryptedKeyInner(const CPubKey& pubkey, const std::vector<unsigned char>& secret)
{
    LOCK(key_store_lock);
    // The mirror of the test in AddKeyPubKeyInner: whichever kind of key is loaded first decides
    // what the store accepts from then on.
    if (!key_by_id.empty()) return false;
    m_crypted_keys[pubkey.GetID()] = {pubkey, secret};
    FillableSigningProvider::LearnRelatedScripts(pubkey);
    return true;
}

bool LegacyDataSPKM::LoadCScript(const CScript& script)
{
    // A script of exactly the maximum size is still stored. The skip below also returns true, so a
    // caller cannot tell it from a stored script.
    if (script.size() > MAX_SCRIPT_ELEMENT_SIZE) {
        // A redeem script this long can never be spent; keep loading without it.
        const std::string address = DestinationToAddress(ScriptHash(script));
        WalletLogPrintf("%s: Warning: This wallet contains a redeemScript of size %i which exceeds maximum size %i thus "
                        "can never be redeemed. Do not use address %s.\n",
                        "LoadCScript", script.size(), MAX_SCRIPT_ELEMENT_SIZE, address);
        return true;
    }
    return FillableSigningProvider::AddCScript(script);
}

bool LegacyDataSPKM::LoadWatchOnlyScript(const CScript& script) { return AddWatchedScript(script); }

bool LegacyDataSPKM::AddWatchedScript(const CScript& script)
{
    LOCK(key_store_lock);
    m_watch_only_scripts.insert(script);
    CPubKey pubkey;
    // The script is watched whatever its form, but only a pay-to-public-key script reveals a key.
    // For others GetWatchedPubKey learns nothing, although IsWatchOnlyScript finds them.
    if (PubKeyOfScript(script, pubkey)) {
        m_watch_keys[pubkey.GetID()] = pubkey;
        FillableSigningProvider::LearnRelatedScripts(pubkey);
    }
    return true;
}

void LegacyDataSPKM::LoadKeyMetadataEntry(const CKeyID& key_id, const CKeyMetadata& meta)
{
    LOCK(key_store_lock);
    m_key_metadata[key_id] = meta;
}

void LegacyDataSPKM::LoadScriptMetadataEntry(const CScriptID& script_id, const CKeyMetadata& meta)
{
    LOCK(key_store_lock);
    m_watch_script_metadata[script_id] = meta;
}

void LegacyDataSPKM::LoadActiveHDChain(const CHDChain& chain)
{
    LOCK(key_store_lock);
    m_active_hd_chain = chain;
}

void LegacyDataSPKM::AddInactiveHDChain(const CHDChain& chain)
{
    LOCK(key_store_lock);
    // A null seed id names no chain and would become a meaningless map key. A second chain with
    // the same seed replaces the first.
    if (chain.seed_id.IsNull()) return;
    m_inactive_chains[CKeyID{chain.seed_id}] = chain;
}

void LegacyDataSPKM::LoadKeypoolEntry(int64_t index, const CKeyPool& entry)
{
    LOCK(key_store_lock);
    // The pre-split mark is tested first, so such an entry lands in its own set whatever its
    // fInternal says. Each call files the index in one of the three sets.
    if (entry.m_pre_split) {
        set_pre_split_keypool.insert(index);
    } else if (entry.fInternal) {
        setInternalKeyPool.insert(index);
    } else {
        setExternalKeyPool.insert(index);
    }
    // Records may come in any order: index 7 read after 9 leaves the maximum at 9.
    if (index > m_max_keypool_index) m_max_keypool_index = index;
    const CKeyID key_id = entry.vchPubKey.GetID();
    m_key_to_pool_index[key_id] = index;
    // A key metadata record read later replaces this estimate.
    if (!m_key_metadata.contains(key_id)) m_key_metadata.emplace(key_id, CKeyMetadata{entry.nTime});
}

// Once the storage has master keys only the encrypted map counts, otherwise only the base class's
// plain keys. Watched public keys are not keys in this sense.
bool LegacyDataSPKM::HaveKey(const CKeyID& key_id) const
{
    LOCK(key_store_lock);
    if (!m_storage.HasMasterKeys()) return FillableSigningProvider::HaveKey(key_id);
    return m_crypted_keys.contains(key_id);
}

bool LegacyDataSPKM::GetKey(const CKeyID& key_id, CKey& key) const
{
    LOCK(key_store_lock);
    if (!m_storage.HasMasterKeys()) return FillableSigningProvider::GetKey(key_id, key);
    const auto it = m_crypted_keys.find(key_id);
    if (it == m_crypted_keys.end()) return false;
    // Named references, not a structured binding: clang before 16 cannot capture one.
    const CPubKey& pubkey = it->second.first;
    const auto& secret = it->second.second;
    // The private key is decrypted for this call into the caller's `key`; the store keeps only the
    // encrypted form.
    return m_storage.UseEncryptionKey([&](const CKeyingMaterial& master_key) {
        return DecryptWalletKey(master_key, secret, pubkey, key);
    });
}

// Tries the recorded public key, then one derived from the private key, then the watched keys. The
// last step takes key_store_lock again while it is held here, so that lock must stay recursive.
bool LegacyDataSPKM::GetPubKey(const CKeyID& key_id, CPubKey& pubkey) const
{
    LOCK(key_store_lock);
    if (!m_storage.HasMasterKeys()) {
        if (const auto it = m_plain_pubkeys.find(key_id); it != m_plain_pubkeys.end() && key_by_id.contains(key_id)) {
            pubkey = it->second;
            return true;
        }
        if (const auto it = key_by_id.find(key_id); it != key_by_id.end()) {
            pubkey = it->second.GetPubKey();
            return true;
        }
    } else if (const auto it = m_crypted_keys.find(key_id); it != m_crypted_keys.end()) {
        pubkey = it->second.first;
        return true;
    }
    return GetWatchedPubKey(key_id, pubkey);
}

// Fails only when the key has no metadata. The entry is copied under the lock, so the rest works
// without it.
bool LegacyDataSPKM::GetKeyOrigin(const CKeyID& key_id, KeyOriginInfo& info) const
{
    CKeyMetadata meta;
    {
        LOCK(key_store_lock);
        const auto it = m_key_metadata.find(key_id);
        if (it == m_key_metadata.end()) return false;
        meta = it->second;
    }
    if (meta.has_key_origin) {
        std::copy(std::begin(meta.key_origin.fingerprint), std::end(meta.key_origin.fingerprint), info.fingerprint);
        info.path = meta.key_origin.path;
    } else {
        // Without a recorded origin the key stands as its own root: the fingerprint is the first
        // four bytes of its id, and info.path is left as the caller passed it.
        std::copy(key_id.begin(), key_id.begin() + 4, info.fingerprint);
    }
    return true;
}

bool LegacyDataSPKM::GetWatchedPubKey(const CKeyID& key_id, CPubKey& pubkey) const
{
    LOCK(key_store_lock);
    const auto it = m_watch_keys.find(key_id);
    if (it == m_watch_keys.end()) return false;
    pubkey = it->second;
    return true;
}

bool LegacyDataSPKM::IsWatchOnlyScript(const CScript& script) const
{
    LOCK(key_store_lock);
    return m_watch_only_scripts.contains(script);
}

// Tests `master_key` against the encrypted keys. False means the key does not fit; an exception
// means that some keys decrypted and a later one did not, which a merely wrong master key would
// not explain.
bool LegacyDataSPKM::CheckDecryptionKey(const CKeyingMaterial& master_key)
{
    LOCK(key_store_lock);
    // A store that holds plain keys beside encrypted ones is corrupt: no master key fits it.
    if (!key_by_id.empty()) return false;
    // With no encrypted keys there is nothing to contradict the master key, so any is accepted.
    bool key_pass = m_crypted_keys.empty();
    bool key_fail = false;
    WalletBatch batch(m_storage.GetDatabase());
    // The rewrites of a first check go in one transaction: one commit instead of one per record.
    // Without one (another is open) each write commits on its own, as before.
    const bool in_txn = !m_decryption_checked && batch.TxnBeginRaw();
    for (const auto& [key_id, entry] : m_crypted_keys) {
        const auto& [pubkey, secret] = entry;
        CKey key;
        if (!DecryptWalletKey(master_key, secret, pubkey, key)) {
            key_fail = true;
            break;
        }
        key_pass = true;
        // Drops the plain key as soon as it has proved the point, before any record is written.
        key = CKey{};
        // After one full check, a single key that decrypts is proof enough, so later unlocks do
        // not pay for the whole map.
        if (m_decryption_checked) break;
        // The record's checksum was bad: write it again with a fresh one.
        (void)batch.StoreEncryptedKey(pubkey, secret, m_key_metadata[key_id]);
    }
    if (key_fail) {
        // The loop stops at the first failure. If key 1 fails, key_pass is still false and the
        // answer is false; if key 1 decrypts and key 2 fails, the code below throws, before the
        // commit.
        if (!key_pass) return false;
        LogWarning("The wallet is probably corrupted: Some keys decrypt but not all.");
        throw std::runtime_error("Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
    }
    if (in_txn) (void)batch.TxnCommitRaw();
    m_decryption_checked = true;
    return true;
}

// Erases through the caller's batch, so the caller decides which transaction it belongs to. The
// keys and scripts in memory stay.
bool LegacyDataSPKM::DeleteRecordsInBatch(WalletBatch& batch) const
{
    LOCK(key_store_lock);
    return batch.DeleteRecordsOfTypes(LEGACY_RECORD_TYPES);
}

// Returns a copy, as the map, set and chain getters below do, so a caller can iterate without the
// lock but does not see later changes.
LegacyDataSPKM::CryptedKeyMap LegacyDataSPKM::CryptedKeys() const
{
    LOCK(key_store_lock);
    return m_crypted_keys;
}

std::map<CKeyID, CKeyMetadata> LegacyDataSPKM::KeyMetadataMap() const
{
    LOCK(key_store_lock);
    return m_key_metadata;
}

LegacyDataSPKM::ScriptIdMetadata LegacyDataSPKM::ScriptMetadataMap() const
{
    LOCK(key_store_lock);
    return m_watch_script_metadata;
}

CHDChain LegacyDataSPKM::ActiveHDChain() const
{
    LOCK(key_store_lock);
    return m_active_hd_chain;
}

std::vector<CHDChain> LegacyDataSPKM::InactiveHDChains() const
{
    LOCK(key_store_lock);
    std::vector<CHDChain> chains;
    for (const auto& [id, chain] : m_inactive_chains) chains.push_back(chain);
    return chains;
}

bool LegacyDataSPKM::DecryptionChecked() const
{
    LOCK(key_store_lock);
    return m_decryption_checked;
}

std::set<int64_t> LegacyDataSPKM::InternalPool() const
{
    LOCK(key_store_lock);
    return setInternalKeyPool;
}

std::set<int64_t> LegacyDataSPKM::ExternalPool() const
{
    LOCK(key_store_lock);
    return setExternalKeyPool;
}

std::set<int64_t> LegacyDataSPKM::PreSplitPool() const
{
    LOCK(key_store_lock);
    return set_pre_split_keypool;
}

int64_t LegacyDataSPKM::MaxKeypoolIndex() const
{
    LOCK(key_store_lock);
    return m_max_keypool_index;
}

// No value means the key was not in a loaded pool entry. If several entries held it, the last one
// loaded gives the index.
std::optional<int64_t> LegacyDataSPKM::PoolIndexOfKey(const CKeyID& key_id) const
{
    LOCK(key_store_lock);
    const auto it = m_key_to_pool_index.find(key_id);
    if (it == m_key_to_pool_index.end()) return std::nullopt;
    return it->second;
}

} // namespace wallet
