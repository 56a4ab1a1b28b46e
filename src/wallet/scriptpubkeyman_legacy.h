#ifndef HALMIRET_WALLET_SCRIPTPUBKEYMAN_LEGACY_H
#define HALMIRET_WALLET_SCRIPTPUBKEYMAN_LEGACY_H

// The key managers of old (non-descriptor) wallets, which the wallet only opens to migrate them.
//
// `LegacyDataSPKM` holds what the record reader loads from such a file: loose and encrypted
// private keys, redeem and watched scripts, key metadata, the HD chains and the key-pool records.
// It answers key and script lookups, decides which output scripts the wallet owns, checks a
// master key against the encrypted keys, turns itself into migration data (descriptor managers
// and descriptor texts, `MigrationData`) and erases the legacy records after a migration. It
// never gives out addresses. `LegacyScriptPubKeyMan` adds what writes: the key pool, key
// generation along the HD chain, key storage and the imports.
//
// Everything here is fed from a file the user was given. No content of such a file may end the
// process: every broken invariant that a file can cause is a std::runtime_error whose text starts
// with the name of the operation.
//
// Locking: the fields belong to the signing-provider base's recursive `key_store_lock` (the
// store lock). A caller that holds the wallet's lock takes it first and the store lock second;
// `GetKey` calls the wallet's `UseEncryptionKey` with the store lock held. The manager reaches
// its wallet only through `WalletStorage`.

#include <script/outputtype.h>
#include <script/signingprovider.h>
#include <util/result.h>
#include <util/sync.h>
#include <util/threadsafety.h>
#include <wallet/scriptpubkeyman.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class KeyPairBatch;

namespace wallet {

/** Ownership of one script in one nesting; a larger value wins when two are combined. INVALID
 *  marks a nesting that can never be spent. */
enum class ScriptOwnership : int {
    NOT_MINE = 0,
    WATCH_ONLY = 1,
    SPENDABLE = 2,
    INVALID = 3,
};

/** Where a classified script sits: an output script, a P2SH redeem script, or a version-0
 *  witness script (or the key-hash form of a witness key hash). */
enum class ScriptContext {
    TOP_LEVEL,
    IN_P2SH,
    IN_WITNESS_V0,
};

/** The output types a legacy manager serves. */
extern const std::unordered_set<OutputType> LEGACY_ADDRESS_TYPES;
/** The record types only a legacy store writes. */
extern const std::set<std::string>& LEGACY_RECORD_TYPES;

class CWallet;
class LegacyDataSPKM;

/** What a legacy store hands to the migration: descriptor managers with private keys for
 *  everything the old wallet could spend, descriptor texts (with creation times) for a separate
 *  watch-only wallet and a separate wallet of solvable scripts, and the master key of the active
 *  HD seed (empty without one). The managers are not registered in any wallet; the two wallet
 *  pointers are set by the migration driver. */
struct MigrationData {
    CExtKey hd_master_key;
    std::vector<std::pair<std::string, int64_t>> watchonly_descriptors;
    std::vector<std::pair<std::string, int64_t>> solvable_descriptors;
    std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> descriptor_managers;
    std::shared_ptr<CWallet> watchonly_wallet{nullptr};
    std::shared_ptr<CWallet> solvables_wallet{nullptr};
};

/** The ownership of `script` in `context`; `follow_scripts` classifies a found redeem or witness
 *  script too instead of counting it as spendable. At most three levels are visited. */
ScriptOwnership ClassifyScript(const LegacyDataSPKM& store, const CScript& script, ScriptContext context,
                               bool follow_scripts);

/** The key ids of the public keys of the descriptor inferred for `script`, ascending; empty for a
 *  script with no recognisable key. */
std::vector<CKeyID> KeyIdsOfScript(const CScript& script, const SigningProvider& provider);

/** The public key of a pay-to-pubkey script whose key is fully valid. */
bool PubKeyOfScript(const CScript& script, CPubKey& pubkey);

/** The read-only legacy key store. */
class LegacyDataSPKM : public ScriptPubKeyMan, public FillableSigningProvider
{
public:
    using CryptedKeyMap = std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>>;
    using WatchKeyMap = std::map<CKeyID, CPubKey>;
    using ScriptIdMetadata = std::map<CScriptID, CKeyMetadata>;

    explicit LegacyDataSPKM(WalletStorage& storage) : ScriptPubKeyMan{storage} {}
    ~LegacyDataSPKM() override = default;

    // Key-manager interface. Address giving, signing and key generation are refused.
    isminetype IsMine(const CScript& script) const override;
    /** False for a wrong master key. Throws std::runtime_error when some keys decrypt and others
     *  do not. While an encrypted key with a bad record checksum was loaded, every key is checked
     *  and its record rewritten; otherwise only the first key is tried. False when plain keys are
     *  present too. */
    [[nodiscard]] bool CheckDecryptionKey(const CKeyingMaterial& master_key) override;
    bool IsActiveScript(const CScript& script) const override;
    bool CanProvideSolvingData(const CScript& script, SignatureData& sigdata) const override;
    /** The fixed id of every legacy manager: first byte 1, the rest zero. */
    uint256 GetDescriptorId() const override;
    ScriptSet ScriptPubKeySet() const override;

    // Signing with the store's own keys; the solving provider never hands out a private key.
    std::unique_ptr<SigningProvider> SolvingProvider(const CScript& script) const override;
    [[nodiscard]] bool SignInputs(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                                  std::map<int, bilingual_str>& input_errors,
                                  std::optional<CAmount>* spent_total = nullptr) const override;
    SigningResult SignMessageText(MessageSignatureFormat format, const std::string& message,
                                  const CTxDestination& dest, std::string& signature) const override;
    [[nodiscard]] std::optional<common::PSBTError> FillPSBT(PartiallySignedTransaction& psbt,
                                                            const PrecomputedTransactionData& txdata, int sighash_type,
                                                            bool sign, bool bip32derivs, int* n_signed, bool finalize,
                                                            std::vector<bilingual_str>* warnings) const override;

    // Loading: one call per record; false makes the reader report the record as corrupt.
    [[nodiscard]] bool LoadKey(const CKey& key, const CPubKey& pubkey);
    /** False when plain keys are present: a store holds one kind only. */
    [[nodiscard]] bool LoadCryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& secret,
                                      bool checksum_valid);
    /** A script over 520 bytes is skipped with a warning and still gives true. */
    [[nodiscard]] bool LoadCScript(const CScript& script);
    [[nodiscard]] bool LoadWatchOnlyScript(const CScript& script);
    virtual void LoadKeyMetadataEntry(const CKeyID& key_id, const CKeyMetadata& meta);
    virtual void LoadScriptMetadataEntry(const CScriptID& script_id, const CKeyMetadata& meta);
    void LoadActiveHDChain(const CHDChain& chain);
    /** A chain with a null seed id is ignored. */
    void AddInactiveHDChain(const CHDChain& chain);
    void LoadKeypoolEntry(int64_t index, const CKeyPool& entry);

    // The in-memory adders the loaders use.
    /** Files a plain key; false when the store holds encrypted keys. */
    [[nodiscard]] virtual bool AddKeyPubKeyInner(const CKey& key, const CPubKey& pubkey);
    /** Files an encrypted key under its public key's id; false when the store holds plain keys. */
    [[nodiscard]] bool AddCryptedKeyInner(const CPubKey& pubkey, const std::vector<unsigned char>& secret);
    bool AddWatchedScript(const CScript& script);

    // Lookups. With master keys only the encrypted keys count; watched keys never count as held.
    bool HaveKey(const CKeyID& key_id) const override;
    bool GetKey(const CKeyID& key_id, CKey& key) const override;
    bool GetPubKey(const CKeyID& key_id, CPubKey& pubkey) const override;
    bool GetKeyOrigin(const CKeyID& key_id, KeyOriginInfo& info) const override;
    bool GetWatchedPubKey(const CKeyID& key_id, CPubKey& pubkey) const;
    bool IsWatchOnlyScript(const CScript& script) const;

    // Script sets.
    /** Every form built from the held keys and scripts, spendable or not. */
    ScriptSet CandidateScriptPubKeys() const;
    /** The watched scripts that IsMine does not own (their nesting can never be spent). */
    ScriptSet UnownedWatchScripts() const;

    /** Turns the store into migration data, holding the store lock throughout; the caller holds
     *  the wallet lock. The new managers write their keys and descriptor records inside one
     *  database transaction, committed only when the whole run succeeds. None while the wallet
     *  is locked, when the transaction cannot begin, a record cannot be written or the commit
     *  fails (a warning line each), and when the store is inconsistent (a key it lists cannot be
     *  given, a script does not come out owned as it should, or scripts are left over: an
     *  internal-bug error line). The store is not changed. The error names the file and the
     *  system's reason where a write failed; otherwise it asks for the passphrase. */
    util::Result<MigrationData> MigrateToDescriptor();

    /** Erases every legacy record type through the caller's batch (no transaction of its own);
     *  false at the first type whose erasure fails. */
    [[nodiscard]] bool DeleteRecordsInBatch(WalletBatch& batch) const;

    /** The store lock, for a caller whose several calls must see one state of the store (taken
     *  after the wallet lock). */
    RecursiveMutex& StoreLock() const RETURN_CAPABILITY(key_store_lock) { return key_store_lock; }

    // Read access for migration and tests. Each takes the store lock.
    CryptedKeyMap CryptedKeys() const;
    std::map<CKeyID, CKeyMetadata> KeyMetadataMap() const;
    /** The metadata themselves, without a copy, for a caller that holds StoreLock() for as
     *  long as it reads them. */
    const std::map<CKeyID, CKeyMetadata>& KeyMetadataWhileLocked() const EXCLUSIVE_LOCKS_REQUIRED(key_store_lock)
    {
        return m_key_metadata;
    }
    ScriptIdMetadata ScriptMetadataMap() const;
    /**
     * One walk of the private keys in key id order, for a caller that holds StoreLock() for as
     * long as it keeps what it was handed: `visit(id, key)` gets each stored key itself (locked
     * memory, no copy) while the store holds plain keys, or null for every key of an encrypted
     * store, whose keys only GetKey decrypts. With master keys only the encrypted keys count,
     * as for HaveKey.
     */
    template <typename Visit>
    void ForEachKeyWhileLocked(Visit&& visit) const EXCLUSIVE_LOCKS_REQUIRED(key_store_lock)
    {
        if (!m_storage.HasMasterKeys()) {
            for (const auto& [id, key] : key_by_id) visit(id, &key);
            return;
        }
        for (const auto& entry : m_crypted_keys) visit(entry.first, static_cast<const CKey*>(nullptr));
    }
    CHDChain ActiveHDChain() const;
    std::vector<CHDChain> InactiveHDChains() const;
    bool DecryptionChecked() const;
    std::set<int64_t> InternalPool() const;
    std::set<int64_t> ExternalPool() const;
    std::set<int64_t> PreSplitPool() const;
    int64_t MaxKeypoolIndex() const;
    std::optional<int64_t> PoolIndexOfKey(const CKeyID& key_id) const;

protected:
    struct SeedIdHasher {
        size_t operator()(const CKeyID& id) const noexcept { return m_hasher(Span<const unsigned char>{id.begin(), id.size()}); }
        SpanSaltedHasher m_hasher;
    };

    CryptedKeyMap m_crypted_keys GUARDED_BY(key_store_lock);
    //! The public keys of the plain keys, so that lookups need no point multiplication.
    WatchKeyMap m_plain_pubkeys GUARDED_BY(key_store_lock);
    std::set<CScript> m_watch_only_scripts GUARDED_BY(key_store_lock);
    WatchKeyMap m_watch_keys GUARDED_BY(key_store_lock);
    CHDChain m_active_hd_chain GUARDED_BY(key_store_lock);
    std::unordered_map<CKeyID, CHDChain, SeedIdHasher> m_inactive_chains GUARDED_BY(key_store_lock);
    bool m_decryption_checked GUARDED_BY(key_store_lock){true};
    std::map<CKeyID, CKeyMetadata> m_key_metadata GUARDED_BY(key_store_lock);
    ScriptIdMetadata m_watch_script_metadata GUARDED_BY(key_store_lock);

    // The key pool; its rules belong to LegacyScriptPubKeyMan, the store only loads it.
    std::set<int64_t> setInternalKeyPool GUARDED_BY(key_store_lock);
    std::set<int64_t> setExternalKeyPool GUARDED_BY(key_store_lock);
    std::set<int64_t> set_pre_split_keypool GUARDED_BY(key_store_lock);
    int64_t m_max_keypool_index GUARDED_BY(key_store_lock){0};
    std::map<CKeyID, int64_t> m_key_to_pool_index GUARDED_BY(key_store_lock);
};

/** The writable legacy manager: the key pool, the HD chain and the imports. */
class LegacyScriptPubKeyMan : public LegacyDataSPKM
{
public:
    LegacyScriptPubKeyMan(WalletStorage& storage, int64_t keypool_size)
        : LegacyDataSPKM{storage}, m_keypool_target{keypool_size}
    {
    }

    // Key-manager interface.
    util::Result<CTxDestination> GetNewDestination(const OutputType type) override;
    /** Moves every plain key out, encrypts it and writes its record through `batch`. False when
     *  already encrypted, or when one key cannot be encrypted or written (the keys not yet
     *  encrypted are then gone from memory: the caller abandons its transaction and puts back
     *  the Image it took before). */
    [[nodiscard]] bool EncryptKeys(const CKeyingMaterial& master_key, WalletBatch* batch) override;
    util::Result<CTxDestination> GetReservedDestination(const OutputType type, bool internal, int64_t& index,
                                                        CKeyPool& keypool) override;
    /** Throws std::out_of_range ("map::at") for an index that is not reserved; its record stays. */
    [[nodiscard]] util::Result<void> KeepDestination(int64_t index, const OutputType& type, bool in_use) override;
    /** Throws std::out_of_range ("map::at") for an index that is not reserved. */
    void ReturnReservedDestination(int64_t index, bool internal, const CTxDestination& addr) override;
    /** One database transaction; throws std::runtime_error when it cannot commit. A top-up that
     *  does not commit (false or a throw) leaves the store, the pool and the chains as they
     *  were. */
    [[nodiscard]] bool TopUpKeypool(unsigned int size = 0) override;
    /** TopUpKeypool for a caller that must not throw (an address request, the write of records
     *  held back): one that throws is logged and counts as one that could not fill the pool, so
     *  that a key still in the pool is handed out. */
    [[nodiscard]] bool TopUpForRequest();
    std::vector<AffectedDestination> MarkUnusedAddresses(const CScript& script) override;
    [[nodiscard]] bool SetupKeyGeneration(bool force = false) override;
    bool UsesHDDerivation() const override;
    bool CanGiveAddresses(bool internal = false) const override;
    [[nodiscard]] bool Upgrade(int prev_version, int new_version, bilingual_str& error) override;
    bool HasPrivateKeys() const override;
    bool HasEncryptedKeys() const override;
    void OnDatabaseRewritten() override;
    std::optional<int64_t> OldestKeypoolTime() const override;
    unsigned int KeypoolSize() const override;
    int64_t FirstKeyTime() const override;
    std::unique_ptr<CKeyMetadata> KeyMetadata(const CTxDestination& dest) const override;

    // Store overrides: these also write the records.
    [[nodiscard]] bool AddKeyPubKeyInner(const CKey& key, const CPubKey& pubkey) override;
    void LoadKeyMetadataEntry(const CKeyID& key_id, const CKeyMetadata& meta) override;
    void LoadScriptMetadataEntry(const CScriptID& script_id, const CKeyMetadata& meta) override;
    [[nodiscard]] bool AddKeyPubKey(const CKey& key, const CPubKey& pubkey) override;
    [[nodiscard]] bool AddCScript(const CScript& redeem_script) override;
    std::set<CKeyID> ListKeyIds() const override;

    // Key pool.
    [[nodiscard]] bool ReserveKeyFromKeyPool(int64_t& index, CKeyPool& keypool, bool internal);
    /** Takes a key from the pool and keeps it (a new key when the pool is empty); the error names
     *  the write that failed, and the key is then back in the pool. */
    [[nodiscard]] util::Result<CPubKey> GetKeyFromPool(const OutputType type);
    /** A new key of the active chain's receiving side, not in the pool, its records and the
     *  chain's counter written in one transaction; the error names the write that failed, and
     *  the store and the chains are then as the file holds them. */
    [[nodiscard]] util::Result<CPubKey> GenerateKeyOutsidePool();
    /** Fills `chain` up to `size` (0: the target) keys ahead; false while locked. */
    [[nodiscard]] bool TopUpChainKeys(WalletBatch& batch, CHDChain& chain, unsigned int size);
    [[nodiscard]] bool AddInactiveSeedKeys(const CKeyID& seed_id, int64_t index, bool internal);
    void AddKeypoolPubkeyWithDB(const CPubKey& pubkey, bool internal, WalletBatch& batch);
    /** The scripts of every key in the pool (each legacy address type), with its index. */
    std::map<CScript, int64_t> PoolScripts() const;
    /** MarkReserveKeysAsUsed for an index still in the pool (none otherwise), without a top-up. */
    void MarkPoolEntryUsed(int64_t index);
    /** Removes every entry of the used index's set up to it. */
    std::vector<CKeyPool> MarkReserveKeysAsUsed(int64_t keypool_id) EXCLUSIVE_LOCKS_REQUIRED(key_store_lock);
    /** Rewrites the pool from fresh indexes in one transaction; reservations stay. A rewrite that
     *  does not commit leaves the pool as it was. */
    bool NewKeyPool();
    /** Runs `change` (none: nothing) and the top-up of every chain to `size` (0: the target) in
     *  one database transaction, holding the store lock to the commit. False when the
     *  transaction cannot begin, `change` or a chain's top-up gives false, or the store cannot
     *  make keys (`change` is then kept); throws as TopUpKeypool. Whatever did not commit is put
     *  back in memory: the store, the pool, the chains and the wallet's flags as the file holds
     *  them. */
    [[nodiscard]] bool ChangeAndTopUp(const std::function<bool(WalletBatch& batch)>& change, unsigned int size);
    /** Writes through `batch` the pool as memory holds it, for a caller whose earlier writes
     *  of it (a block's marks and top-up) did not commit: every key record the file lacks, the
     *  erasure of each stored entry that is neither in the pool nor reserved, the entries of
     *  the pool the file lacks, and the active HD chain. False at the first read or write that
     *  fails. */
    [[nodiscard]] bool WritePoolWithDB(WalletBatch& batch);
    /** Erases every pool entry through `batch` and empties the pool; false at the first erase
     *  that fails. */
    [[nodiscard]] bool ErasePoolWithDB(WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(key_store_lock);
    /** Moves the external entries into the pre-split set. */
    void MarkPreSplitKeys() EXCLUSIVE_LOCKS_REQUIRED(key_store_lock);
    size_t ExternalPoolCount() const;
    bool CanMakeKeys() const;
    /** The witness key-hash script that makes `type`'s address of `pubkey` the wallet's: none for
     *  an uncompressed key or a type without one. Throws std::runtime_error for BECH32M or a
     *  script the store cannot solve. */
    std::optional<CScript> RelatedScript(const CPubKey& pubkey, OutputType type) const;
    /** Stores RelatedScript, in memory and (result ignored) in the file. */
    void LearnRelatedScripts(const CPubKey& pubkey, OutputType type);
    /** Runs `also` (none: nothing) and the write of RelatedScript, unless the store holds it
     *  already, in one database transaction; the script is held in memory once that commits.
     *  False when it does not (the file's write failure text then says why). `also` may only
     *  write: no lock may be taken while the transaction is open. */
    [[nodiscard]] bool StoreWithRelatedScript(const CPubKey& pubkey, OutputType type,
                                              const std::function<bool(WalletBatch& batch)>& also);
    /** LearnRelatedScripts for "p2sh-segwit", only under -walletimplicitsegwit. */
    void LearnImplicitScripts(const CPubKey& pubkey);
    std::set<int64_t> ReservedIndexes() const;

    // HD chain and key generation.
    CPubKey GenerateNewKey(WalletBatch& batch, CHDChain& chain, bool internal = false)
        EXCLUSIVE_LOCKS_REQUIRED(key_store_lock);
    /** `pubkey`, when given, receives the public key of `secret`. */
    void DeriveNewChildKey(WalletBatch& batch, CKeyMetadata& metadata, CKey& secret, CHDChain& chain, bool internal,
                           CPubKey* pubkey = nullptr) EXCLUSIVE_LOCKS_REQUIRED(key_store_lock);
    CPubKey GenerateNewSeed();
    CPubKey DeriveNewSeed(const CKey& key);
    /** Makes `key` the seed of a new active chain (the active one becomes inactive) and, with
     *  `flush_key_pool`, the pool the new chain's keys, in one transaction with the top-up. False
     *  when that does not commit: the store, the pool and the chains are then as the file holds
     *  them. Throws as ChangeAndTopUp. */
    [[nodiscard]] bool ReplaceHDSeed(const CKey& key, bool flush_key_pool);
    /** Stores `key` as a seed key through `batch`; throws std::runtime_error when it cannot. */
    CPubKey DeriveNewSeedWithDB(WalletBatch& batch, const CKey& key) EXCLUSIVE_LOCKS_REQUIRED(key_store_lock);
    void ActivateHDSeed(const CPubKey& seed);
    /** Makes `seed` the active chain's through `batch`: clears "blank" and, unless it is set or
     *  the wallet is locked, fills in the key origins and sets key-origin metadata, as a load does
     *  for a store it finds. Throws std::runtime_error when a write fails. */
    void ActivateHDSeedWithDB(WalletBatch& batch, const CPubKey& seed) EXCLUSIVE_LOCKS_REQUIRED(key_store_lock);
    /** Writes `chain` and makes it active, retiring the previous one. */
    void AddHDChain(const CHDChain& chain);
    void AddHDChainWithDB(WalletBatch& batch, const CHDChain& chain) EXCLUSIVE_LOCKS_REQUIRED(key_store_lock);
    /** Fills in key origins of metadata written before they existed. An entry whose seed key is
     *  missing or cannot be decrypted is skipped. Throws "Invalid stored hdKeypath". */
    void UpgradeKeyMetadata();
    /** UpgradeKeyMetadata's entries through `batch`, each filled in memory; false when a write
     *  failed. */
    [[nodiscard]] bool UpgradeKeyMetadataWithDB(WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(key_store_lock);

    // Key storage and imports.
    /** `privkey`, when given, is the stored private-key form of `secret`, already computed by
     *  the caller; otherwise it is computed here. */
    [[nodiscard]] bool AddKeyPubKeyWithDB(WalletBatch& batch, const CKey& secret, const CPubKey& pubkey,
                                          const CPrivKey* privkey = nullptr) EXCLUSIVE_LOCKS_REQUIRED(key_store_lock);
    [[nodiscard]] bool AddCryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& secret);
    [[nodiscard]] bool StoreCScriptWithDB(WalletBatch& batch, const CScript& script);
    [[nodiscard]] bool AddWatchOnlyScriptWithDB(WalletBatch& batch, const CScript& script);
    [[nodiscard]] bool AddWatchOnlyScriptWithDB(WalletBatch& batch, const CScript& script, int64_t create_time);
    [[nodiscard]] bool AddWatchOnlyScript(const CScript& script);
    [[nodiscard]] bool AddWatchOnlyScript(const CScript& script, int64_t create_time);
    bool DropWatchOnlyScript(const CScript& script);
    [[nodiscard]] bool StoreKeyOriginWithDB(WalletBatch& batch, const CPubKey& pubkey, const KeyOriginInfo& origin);
    [[nodiscard]] bool ImportPrivKeys(const std::map<CKeyID, CKey>& privkey_map, int64_t timestamp);
    [[nodiscard]] bool ImportPubKeyList(const std::vector<std::pair<CKeyID, bool>>& ordered_pubkeys,
                                        const std::map<CKeyID, CPubKey>& pubkey_map,
                                        const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>>& key_origins,
                                        bool add_keypool, int64_t timestamp);
    bool ImportScriptList(const std::set<CScript>& scripts, int64_t timestamp);
    [[nodiscard]] bool ImportScriptPubKeyList(const std::set<CScript>& script_pub_keys, bool have_solving_data,
                                              int64_t timestamp);
    /** Lowers the first-key time (1 or less gives 1) and always announces it. */
    void NoteKeyCreationTime(int64_t create_time);
    bool HasWatchOnlyScripts() const;

    /** What an import, a top-up or an encryption can change in memory: the keys, scripts,
     *  watched scripts and keys, their metadata, the key pool, the HD chains and the first-key
     *  time. The reservations are not in it. */
    struct StoreImage {
        std::map<CKeyID, CKey> keys;
        std::map<CScriptID, CScript> scripts;
        CryptedKeyMap crypted_keys;
        WatchKeyMap plain_pubkeys;
        std::set<CScript> watch_only_scripts;
        WatchKeyMap watch_keys;
        std::map<CKeyID, CKeyMetadata> key_metadata;
        ScriptIdMetadata watch_script_metadata;
        std::set<int64_t> internal_pool;
        std::set<int64_t> external_pool;
        std::set<int64_t> pre_split_pool;
        int64_t max_keypool_index{0};
        std::map<CKeyID, int64_t> key_to_pool_index;
        CHDChain active_chain;
        std::unordered_map<CKeyID, CHDChain, SeedIdHasher> inactive_chains;
        int64_t first_key_time{0};
    };
    /** A copy of what such a change can change, to put back with Restore when its records were
     *  not committed. The caller holds the wallet lock from Image to Restore or to the commit,
     *  so that no other change of the store comes in between. */
    StoreImage Image() const;
    /** Whether the store holds nothing a load would read: no key, script, watched script or key,
     *  metadata, pool entry or HD chain. */
    bool IsEmpty() const;
    /** Puts the store back as `image` holds it and announces the watch-only state. */
    void Restore(StoreImage image);

private:
    /** The key of each pool index, from memory. */
    std::map<int64_t, CKeyID> PoolKeysByIndex() const EXCLUSIVE_LOCKS_REQUIRED(key_store_lock);
    /** Restore without the announcements. */
    void PutBack(StoreImage image);
    /** The chain key of one chain side, kept only for the length of one top-up. */
    struct DerivationCache {
        uint160 seed_id;
        bool internal{false};
        CExtKey chain_key;
        KeyOriginInfo fingerprint;
    };
    /** Derives (or takes from m_derivation_cache) the chain key m/0'/<internal>' of `chain`. */
    const DerivationCache& ChainKey(const CHDChain& chain, bool internal, DerivationCache& scratch)
        EXCLUSIVE_LOCKS_REQUIRED(key_store_lock);

    std::optional<DerivationCache> m_derivation_cache GUARDED_BY(key_store_lock);
    bool m_cache_derivation GUARDED_BY(key_store_lock){false};
    /** During a top-up: makes the public keys of new keys and checks all of them before the
     *  top-up commits, instead of one check per key. Set and read under the store lock. */
    KeyPairBatch* m_key_batch GUARDED_BY(key_store_lock){nullptr};
    std::map<int64_t, CKeyID> m_index_to_reserved_key GUARDED_BY(key_store_lock);
    int64_t m_keypool_target;
    int64_t m_first_key_time GUARDED_BY(key_store_lock){std::numeric_limits<int64_t>::max()};
    WalletBatch* m_pending_batch GUARDED_BY(key_store_lock){nullptr};
};

} // namespace wallet

#endif // HALMIRET_WALLET_SCRIPTPUBKEYMAN_LEGACY_H
