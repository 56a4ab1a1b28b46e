#ifndef HALMIRET_WALLET_SCRIPTPUBKEYMAN_H
#define HALMIRET_WALLET_SCRIPTPUBKEYMAN_H

// Key managers: the common interface of the wallet's sources of keys and scripts
// (`ScriptPubKeyMan`), the narrow view of the wallet that a manager reaches back through
// (`WalletStorage`), and the manager of descriptor wallets (`DescriptorScriptPubKeyMan`).
//
// Lock order: the wallet's lock first, then a manager's `m_lock`. A manager that calls back into
// `IsWalletLocked`, `UseEncryptionKey` or `OnScriptsToppedUp` while holding its own lock makes the
// wallet take its (recursive) lock again.

#include <coins/coin.h>
#include <common/messages.h>
#include <common/signmessage.h>
#include <psbt.h>
#include <script/addresstype.h>
#include <script/descriptor.h>
#include <script/descriptor_parent_keys.h>
#include <script/key.h>
#include <script/outputtype.h>
#include <script/pubkey.h>
#include <script/script.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <util/amount.h>
#include <util/hasher.h>
#include <util/logging.h>
#include <util/result.h>
#include <util/sync.h>
#include <util/tinyformat.h>
#include <util/translation.h>
#include <util/uint256.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/ismine.h>
#include <wallet/wallet_log.h>
#include <wallet/walletdb.h>
#include <wallet/walletdb_records.h>
#include <wallet/walletutil.h>

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace wallet {


/** A destination that `MarkUnusedAddresses` counted as given out; `internal` is empty when the
 *  manager does not know whether it is a change destination. */
struct AffectedDestination {
    CTxDestination dest;
    std::optional<bool> internal;
};

class DescriptorScriptPubKeyMan;
class ScriptPubKeyMan;

/** Salted hash of a script's bytes, for the sets of watched scripts. */
class ScriptSaltedHasher
{
public:
    size_t operator()(const CScript& script) const noexcept
    {
        return m_hasher(Span<const unsigned char>{script.data(), script.size()});
    }

private:
    SpanSaltedHasher m_hasher;
};
using ScriptSet = std::unordered_set<CScript, ScriptSaltedHasher>;

/** Salted hash of a public key's bytes, for the index of a manager's keys. */
class PubKeySaltedHasher
{
public:
    size_t operator()(const CPubKey& pubkey) const noexcept
    {
        return m_hasher(Span<const unsigned char>{pubkey.data(), pubkey.size()});
    }

private:
    SpanSaltedHasher m_hasher;
};

/** What a key manager may ask of its wallet. The wallet implements it; it must outlive its
 *  managers. Every operation except `ClearBlankWalletFlag`, `RestoreBlankWalletFlag`, `RaiseMinVersion`,
 *  `OnScriptsToppedUp` and `ForgetScriptsOf` is a query. */
class WalletStorage
{
public:
    virtual ~WalletStorage() = default;
    /** The wallet's label for log lines. */
    virtual std::string GetDisplayLabel() const = 0;
    /** The store on which a manager opens its own batch when it writes outside a caller's. */
    virtual WalletDatabase& GetDatabase() const = 0;
    virtual bool IsWalletFlagSet(uint64_t flag) const = 0;
    /** Clears "blank" through `batch` once a manager has generated keys. */
    virtual void ClearBlankWalletFlag(WalletBatch& batch) = 0;
    /** Sets `flags` and stores the whole value through `batch`; throws std::runtime_error when
     *  the write fails, the flags in memory then as before. */
    virtual void SetWalletFlagWithDB(WalletBatch& batch, uint64_t flags) = 0;
    /** The whole flags value, for a change to put back with RestoreWalletFlags. */
    virtual uint64_t WalletFlags() const = 0;
    /** Puts the flags back in memory only, after the transaction whose writes changed them did
     *  not commit: the file still holds `flags`. */
    virtual void RestoreWalletFlags(uint64_t flags) = 0;
    virtual bool CanSupportFeature(int feature_version) const = 0;
    virtual void RaiseMinVersion(int version, WalletBatch* batch) = 0;
    /** Runs `cb` on the in-memory master key under the wallet's lock; false when there is none. */
    virtual bool UseEncryptionKey(const std::function<bool(const CKeyingMaterial&)>& cb) const = 0;
    /** The wallet holds at least one master-key record (it is encrypted). */
    virtual bool HasMasterKeys() const = 0;
    /** Encrypted and its master key is not in memory. */
    virtual bool IsWalletLocked() const = 0;
    /** The wallet records that `spkm` watches each of `scripts`, which name each script once. */
    virtual void OnScriptsToppedUp(const std::vector<CScript>& scripts, ScriptPubKeyMan* spkm) = 0;
    /** `spkm`, never registered, is about to be destroyed: the wallet forgets every script it
     *  recorded for it. */
    virtual void ForgetScriptsOf(const ScriptPubKeyMan* /*spkm*/) {}
    /** Whether the top-up that follows positions `spkm` has just marked used is the wallet's to
     *  make, later on the same thread (once for all the payments of a block it scans); the
     *  wallet then owes it. Otherwise `spkm` tops up at once. */
    virtual bool TopUpLater(DescriptorScriptPubKeyMan& /*spkm*/) { return false; }
};

/** The common base of every key manager. Defaults answer "not supported", false, zero or empty;
 *  derived managers override what they offer. Holds no lock and no state but its storage and
 *  its three signals, whose slots run synchronously on the raising thread. */
class ScriptPubKeyMan
{
public:
    explicit ScriptPubKeyMan(WalletStorage& storage) : m_storage{storage} {}
    virtual ~ScriptPubKeyMan() = default;
    ScriptPubKeyMan(const ScriptPubKeyMan&) = delete;
    ScriptPubKeyMan& operator=(const ScriptPubKeyMan&) = delete;

    virtual util::Result<CTxDestination> GetNewDestination(const OutputType type);
    /** Descriptor managers answer only NO or SPENDABLE. */
    virtual isminetype IsMine(const CScript& /*script*/) const { return ISMINE_NO; }
    [[nodiscard]] virtual bool CheckDecryptionKey(const CKeyingMaterial& /*master_key*/) { return false; }
    [[nodiscard]] virtual bool EncryptKeys(const CKeyingMaterial& /*master_key*/, WalletBatch* /*batch*/)
    {
        return false;
    }
    /** `index` is the handle for KeepDestination and ReturnReservedDestination. */
    virtual util::Result<CTxDestination> GetReservedDestination(const OutputType type, bool internal, int64_t& index,
                                                                CKeyPool& keypool);
    /** Makes a reserved destination used: its pool entry leaves the file first. Where that
     *  write fails the error names it and the destination stays reserved, unless `in_use` (a sent
     *  transaction pays it already): then the failure is logged, the destination leaves the
     *  reservations all the same, and the next load finds the entry used through that
     *  transaction. */
    [[nodiscard]] virtual util::Result<void> KeepDestination(int64_t /*index*/, const OutputType& /*type*/,
                                                             bool /*in_use*/)
    {
        return {};
    }
    virtual void ReturnReservedDestination(int64_t /*index*/, bool /*internal*/, const CTxDestination& /*addr*/) {}
    /** `size` 0 means the manager's own target. */
    [[nodiscard]] virtual bool TopUpKeypool(unsigned int /*size*/ = 0) { return false; }
    virtual std::vector<AffectedDestination> MarkUnusedAddresses(const CScript& /*script*/) { return {}; }
    /** Whether the script belongs to the key chain currently used to give out destinations. */
    virtual bool IsActiveScript(const CScript& script) const = 0;
    [[nodiscard]] virtual bool SetupKeyGeneration(bool /*force*/ = false) { return false; }
    virtual bool UsesHDDerivation() const { return false; }
    virtual bool CanGiveAddresses(bool /*internal*/ = false) const { return false; }
    [[nodiscard]] virtual bool Upgrade(int /*prev_version*/, int /*new_version*/, bilingual_str& /*error*/)
    {
        return true;
    }
    virtual bool HasPrivateKeys() const { return false; }
    virtual bool HasEncryptedKeys() const { return false; }
    /** Called each time the wallet locks, after its master key left memory. */
    virtual void WipeCachedKeys() {}
    virtual void OnDatabaseRewritten() {}
    virtual std::optional<int64_t> OldestKeypoolTime() const;
    virtual unsigned int KeypoolSize() const { return 0; }
    virtual int64_t FirstKeyTime() const { return 0; }
    virtual std::unique_ptr<CKeyMetadata> KeyMetadata(const CTxDestination& /*dest*/) const { return nullptr; }
    virtual std::unique_ptr<SigningProvider> SolvingProvider(const CScript& /*script*/) const { return nullptr; }
    /** The text of the descriptor inferred from the script and SolvingProvider(script) (with its
     *  checksum, as coin listings show it under "desc"); none when there is no such provider. */
    virtual std::optional<std::string> InferredDescriptorText(const CScript& script) const;
    virtual bool CanProvideSolvingData(const CScript& /*script*/, SignatureData& /*sigdata*/) const { return false; }
    [[nodiscard]] virtual bool SignInputs(CMutableTransaction& /*tx*/, const std::map<COutPoint, Coin>& /*coins*/,
                                          int /*sighash*/, std::map<int, bilingual_str>& /*input_errors*/,
                                          std::optional<CAmount>* /*spent_total*/ = nullptr) const
    {
        return false;
    }
    virtual SigningResult SignMessageText(MessageSignatureFormat /*format*/, const std::string& /*message*/,
                                          const CTxDestination& /*dest*/, std::string& /*signature*/) const
    {
        return SigningResult::SIGN_FAILED;
    }
    [[nodiscard]] virtual std::optional<common::PSBTError>
    FillPSBT(PartiallySignedTransaction& /*psbt*/, const PrecomputedTransactionData& /*txdata*/, int /*sighash_type*/,
             bool /*sign*/, bool /*bip32derivs*/, int* /*n_signed*/, bool /*finalize*/,
             std::vector<bilingual_str>* /*warnings*/) const
    {
        return common::PSBTError::SIGNER_NO_PSBT_SUPPORT;
    }
    /** The descriptor id of a descriptor manager, 1 for a legacy manager, zero here. */
    virtual uint256 GetDescriptorId() const { return uint256{}; }
    virtual ScriptSet ScriptPubKeySet() const { return {}; }

    /** A BIP 322 signature (`format` SIMPLE or FULL) of `message` for `dest`, made with `provider`,
     *  as base64 into `signature` (written only on OK). A destination without an output script or
     *  an input the provider cannot complete gives SIGN_FAILED. */
    SigningResult SignMessageBIP322(MessageSignatureFormat format, const SigningProvider* provider,
                                    const std::string& message, const CTxDestination& dest,
                                    std::string& signature) const;

    /** One info line "<display label> <message>" (WalletLogLine), charged to the place `fmt` is
     *  written at. */
    template <typename... Params>
    void WalletLogPrintf(LogFormatAt fmt, const Params&... params) const
    {
        WalletLogLine(m_storage.GetDisplayLabel(), fmt, params...);
    }

    boost::signals2::signal<void(bool have_watch_only)> NotifyWatchonlyChanged;
    boost::signals2::signal<void()> NotifyCanGetAddressesChanged;
    boost::signals2::signal<void(const ScriptPubKeyMan* spkm, int64_t new_birth_time)> NotifyKeyBirthTimeChanged;

protected:
    WalletStorage& m_storage;
};

/** The key manager of one output descriptor: its private keys (plain, or encrypted under the
 *  wallet's master key), the cache of derived public data and the scripts derived ahead of use.
 *  `m_lock` (recursive; nested top-ups re-enter it) guards every field but the cached range
 *  end. */
class DescriptorScriptPubKeyMan : public ScriptPubKeyMan
{
public:
    using KeyMap = std::map<CKeyID, CKey>;
    using CryptedKeyMap = std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>>;

    /** A manager of a loaded or imported descriptor record (its cache included). */
    DescriptorScriptPubKeyMan(WalletStorage& storage, const WalletDescriptor& descriptor, int64_t keypool_target);
    /** An empty manager; SetupDescriptorGeneration gives it its descriptor. */
    DescriptorScriptPubKeyMan(WalletStorage& storage, int64_t keypool_target);

    mutable RecursiveMutex m_lock;

    // Loading.
    /** Takes the cache read from the cache records and rebuilds the script maps from it alone.
     *  Throws std::runtime_error when two indexes give one script. */
    void ApplyDescriptorCache(const DescriptorCache& cache);
    bool LoadPlainKey(const CKeyID& key_id, const CKey& key);
    /** False when plain keys are present: a descriptor holds one kind only. */
    [[nodiscard]] bool LoadEncryptedKey(const CKeyID& key_id, const CPubKey& pubkey,
                                        const std::vector<unsigned char>& secret);
    /** After the key records: derives with the private keys the indexes the cache could not
     *  expand (nothing is written). */
    void LoadDescriptorRecords();

    // Keys.
    /** Stores a key and its record through `batch`, encrypted when the wallet is; false while
     *  locked, when encryption fails or the write fails. A key already held gives true. */
    [[nodiscard]] bool AddDescriptorKeyWithDB(WalletBatch& batch, const CKey& key, const CPubKey& pubkey)
        EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** As AddDescriptorKeyWithDB on a new batch; throws std::runtime_error on false. */
    void AddDescriptorKey(const CKey& key, const CPubKey& pubkey);
    /** Every private key, decrypted when the wallet is encrypted and unlocked (invalid keys stand
     *  for those that fail). */
    KeyMap GetKeys() const EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Puts GetKeys() into the provider and the first valid key's secret (key-id order) as the
     *  secret from which ML-DSA seeds are derived. */
    void FillSigningKeys(FlatSigningProvider& provider) const EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    [[nodiscard]] bool CheckDecryptionKey(const CKeyingMaterial& master_key) override;
    /** Encrypts every plain key and writes its record through `batch`. On any failure the
     *  manager keeps its plain keys, forgets what this call encrypted, and returns false. */
    [[nodiscard]] bool EncryptKeys(const CKeyingMaterial& master_key, WalletBatch* batch) override;
    /** Undoes an EncryptKeys whose transaction did not commit: the manager holds `plain` (its
     *  GetKeys() from before) and no encrypted key again. */
    void RevertEncryption(const KeyMap& plain);
    bool HasPrivateKeys() const override;
    bool HasEncryptedKeys() const override;
    void WipeCachedKeys() override;
    /** Whether the manager holds the private key (plain or encrypted). */
    bool HoldsPrivateKey(const CKeyID& key_id) const EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** The private key, decrypted when the wallet is encrypted and unlocked; otherwise the plain
     *  key. */
    std::optional<CKey> GetKey(const CKeyID& key_id) const EXCLUSIVE_LOCKS_REQUIRED(m_lock);

    // The descriptor record.
    WalletDescriptor CopyWalletDescriptor() const EXCLUSIVE_LOCKS_REQUIRED(m_lock) { return m_wallet_descriptor; }
    /** The descriptor's single output type, if it has one, without copying the record and its
     *  cache. */
    std::optional<OutputType> DescriptorOutputType() const EXCLUSIVE_LOCKS_REQUIRED(m_lock)
    {
        return m_wallet_descriptor.descriptor ? m_wallet_descriptor.descriptor->GetOutputType() : std::nullopt;
    }
    /** The descriptor's public text (`descriptor->ToString()`, the form history and coin
     *  listings show per entry), made once per descriptor object and kept until the descriptor
     *  is replaced: per-entry callers must not pay for a copy of the record and its cache of
     *  every derived key. Empty without a descriptor. */
    const std::string& DescriptorPublicText() const EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Writes the descriptor record through `batch`; false when the write fails. */
    [[nodiscard]] bool WriteDescriptorWithDB(WalletBatch& batch);
    [[nodiscard]] bool DescriptorText(std::string& out, bool priv) const;
    bool MatchesWalletDescriptor(const WalletDescriptor& desc) const;
    bool CanUpdateToWalletDescriptor(const WalletDescriptor& descriptor, std::string& error);
    /** Replaces the descriptor (same id, range covering the current one); the derived maps are
     *  emptied until the next top-up. Throws std::runtime_error otherwise. */
    void UpdateWalletDescriptor(const WalletDescriptor& descriptor);
    /** What an update and the key additions of an import change: the record (range and cache)
     *  and the keys. */
    struct UpdateImage {
        WalletDescriptor descriptor;
        KeyMap plain_keys;
        CryptedKeyMap encrypted_keys;
    };
    UpdateImage ImageForUpdate() const EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Puts back an import's update whose records were not committed: the descriptor with its
     *  range and cache, the keys, and the scripts derived from them as a load derives them (the
     *  wallet forgets every other script of this manager). */
    void RevertUpdate(UpdateImage image);
    /** Adds the last-hardened extended keys to a cache written before they were cached. */
    void UpgradeDescriptorCache();
    uint256 GetDescriptorId() const override;
    int64_t FirstKeyTime() const override;
    std::optional<int64_t> OldestKeypoolTime() const override { return std::nullopt; }
    /** End (exclusive) of the derived range; safe without m_lock (any value current during the
     *  call). */
    int32_t CachedRangeEnd() const { return m_cached_range_end.load(); }

    // Top-up, destinations and ownership.
    util::Result<CTxDestination> GetNewDestination(const OutputType type) override;
    util::Result<CTxDestination> GetReservedDestination(const OutputType type, bool internal, int64_t& index,
                                                        CKeyPool& keypool) override;
    void ReturnReservedDestination(int64_t index, bool internal, const CTxDestination& addr) override;
    /** TopUpWithDB in a transaction of its own. False when the transaction cannot begin or as
     *  TopUpWithDB. Throws std::runtime_error when a cache entry cannot be written or the
     *  transaction cannot be committed; the manager's memory is then what the file holds. */
    [[nodiscard]] bool TopUpKeypool(unsigned int size = 0) override;
    /** Derives and records indexes up to `next_index` + size (at least `range_end`), writing
     *  new cache entries and the record with the new end through `batch`. False, with the range
     *  unchanged, when an index cannot be derived or the new end would pass 2^31 - 1; false too
     *  when the record could not be written, the positions derived then watched in memory while
     *  no address is handed out until a later top-up stores the end. Throws std::runtime_error
     *  when a cache entry cannot be written, with the manager's memory as it was before the
     *  call. */
    [[nodiscard]] bool TopUpWithDB(WalletBatch& batch, unsigned int size = 0);
    /** Marks used every position up to the script's and tops up, or leaves the top-up to the
     *  wallet when it takes it (WalletStorage::TopUpLater). */
    std::vector<AffectedDestination> MarkUnusedAddresses(const CScript& script) override;
    /** The top-up after used positions were marked: one the file refuses, or a locked wallet
     *  cannot derive, is logged and leaves the manager as the file holds it. */
    void TopUpAfterUse();
    isminetype IsMine(const CScript& script) const override;
    bool IsActiveScript(const CScript& script) const override { return IsMine(script) != ISMINE_NO; }
    bool CanProvideSolvingData(const CScript& script, SignatureData& /*sigdata*/) const override
    {
        return IsMine(script) != ISMINE_NO;
    }
    bool UsesHDDerivation() const override;
    bool CanGiveAddresses(bool internal = false) const override;
    unsigned int KeypoolSize() const override;
    ScriptSet ScriptPubKeySet() const override;
    ScriptSet ScriptPubKeysFrom(int32_t minimum_index) const;
    /** Creates the default descriptor of `type` over the master key, stores the key, the record
     *  and the first top-up through `batch`. False when a descriptor is already present. */
    bool SetupDescriptorGeneration(WalletBatch& batch, const CExtKey& master_key, OutputType type, bool internal);

    // Signing. Providers handed out are the caller's own copies, used without the lock.
    /** The expansion at `index`: the cached one, else from the descriptor cache, else (with
     *  private keys) from the keys; stored in the per-index cache. With `include_private` and keys
     *  held, the index's private keys and ML-DSA seeds are added. None when it cannot be built. */
    std::unique_ptr<FlatSigningProvider> GetSigningProvider(int32_t index, bool include_private) const
        EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** The provider of the script's index; none when the script is not this manager's. */
    std::unique_ptr<FlatSigningProvider> GetSigningProvider(const CScript& script, bool include_private = false) const;
    /** The provider of the key's index, only when it holds that key's private key. */
    std::unique_ptr<FlatSigningProvider> GetSigningProvider(const CPubKey& pubkey) const;
    /** How many extended private keys (ends of the descriptor's fixed paths) are kept for the
     *  next signing; none while the wallet is locked. */
    size_t KeptParentKeyCount() const;
    std::unique_ptr<CKeyMetadata> KeyMetadata(const CTxDestination& dest) const override;
    /** Never holds private keys. */
    std::unique_ptr<SigningProvider> SolvingProvider(const CScript& script) const override;
    /** Made once per script and kept until the script's expansion changes: a listing of
     *  thousands of coins must not copy a provider and infer a descriptor for each. */
    std::optional<std::string> InferredDescriptorText(const CScript& script) const override;
    [[nodiscard]] bool SignInputs(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                                  std::map<int, bilingual_str>& input_errors,
                                  std::optional<CAmount>* spent_total = nullptr) const override;
    SigningResult SignMessageText(MessageSignatureFormat format, const std::string& message,
                                  const CTxDestination& dest, std::string& signature) const override;
    [[nodiscard]] std::optional<common::PSBTError> FillPSBT(PartiallySignedTransaction& psbt,
                                                            const PrecomputedTransactionData& txdata, int sighash_type,
                                                            bool sign, bool bip32derivs, int* n_signed, bool finalize,
                                                            std::vector<bilingual_str>* warnings) const override;

protected:
    /** Replaces the descriptor by `descriptor` with nothing derived yet: the script, key and
     *  provider maps of the old one are dropped. */
    void ReplaceWalletDescriptor(WalletDescriptor descriptor) EXCLUSIVE_LOCKS_REQUIRED(m_lock);

private:
    /** What one top-up changed in memory, in the order it changed it: enough to put the manager
     *  back as the file holds it when the transaction carrying the top-up's records is not
     *  committed. Each entry keeps the value it replaced (none where there was none). */
    struct TopUpUndo {
        int32_t max_cached_index{-1};
        int32_t range_start{0};
        int32_t range_end{0};
        bool range_end_unstored{false};
        /** The cache entries the top-up merged (all new to the cache). */
        DescriptorCache added;
        std::vector<std::pair<CScript, std::optional<int32_t>>> script_indexes;
        std::vector<std::pair<int32_t, std::optional<CScript>>> index_scripts;
        /** Keys the top-up entered first. */
        std::vector<CPubKey> pubkeys;
        std::vector<std::pair<int32_t, std::optional<FlatSigningProvider>>> providers;
    };
    /** The work of TopUpWithDB without telling the wallet: records in `undo` what it changes
     *  and gathers in `new_scripts` what the wallet must watch. Throws as TopUpWithDB, once it
     *  has put back what `undo` recorded. */
    [[nodiscard]] bool TopUpInBatch(WalletBatch& batch, unsigned int size, TopUpUndo& undo,
                                    std::vector<CScript>& new_scripts) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** TopUpInBatch's steps, which leave the undoing of a throw to it. */
    [[nodiscard]] bool TopUpSteps(WalletBatch& batch, unsigned int size, TopUpUndo& undo,
                                  std::vector<CScript>& new_scripts) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Puts back what `undo` recorded, newest first. */
    void UndoTopUp(const TopUpUndo& undo) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Tells the wallet of the scripts a top-up that stands derived. */
    void FinishTopUp(const std::vector<CScript>& new_scripts) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** TopUpKeypool for an address request: a top-up that could not be stored is a pool that
     *  did not grow, which the request then meets as run out. */
    [[nodiscard]] bool TopUpForRequest(unsigned int size) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** The derivation failure text of an index that neither the cache nor the keys expand. */
    bilingual_str DerivationFailure(OutputType type) const EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** What PositionScripts found. */
    enum class PositionFailure { NONE, DERIVATION, UNSTORED };
    /** The scripts of position `index` inside the range: expanded from the cache, else the index
     *  table's, else derived from the keys as a top-up derives them, with the new cache entries
     *  written and the scripts recorded and watched. A position the keys cannot derive gives
     *  DERIVATION and no scripts; one whose cache entries the file refused gives UNSTORED and its
     *  scripts, which are then neither recorded nor watched, as a reload would not know them. */
    std::vector<CScript> PositionScripts(int32_t index, PositionFailure& failure) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Records each script for `index` and each new public key of `provider`; with `undo`, also
     *  what each of those replaced. Adds to `new_scripts` the scripts the manager did not hold. */
    void RecordExpansion(int32_t index, const std::vector<CScript>& scripts, const FlatSigningProvider& provider,
                         std::vector<CScript>* new_scripts, TopUpUndo* undo = nullptr) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    void SetMaxCachedIndex(int32_t index) EXCLUSIVE_LOCKS_REQUIRED(m_lock);
    /** Wipes and drops the private provider of `index`, or every one and the kept parent keys
     *  without an index. */
    void ForgetPrivateProviders(std::optional<int32_t> index = std::nullopt) const EXCLUSIVE_LOCKS_REQUIRED(m_lock);

    std::unordered_map<CScript, int32_t, ScriptSaltedHasher> m_script_indexes GUARDED_BY(m_lock);
    std::map<int32_t, CScript> m_index_scripts GUARDED_BY(m_lock);
    std::unordered_map<CPubKey, int32_t, PubKeySaltedHasher> m_pubkey_indexes GUARDED_BY(m_lock);
    int32_t m_max_cached_index GUARDED_BY(m_lock){-1};
    /** The last top-up could not write the record with its new end: the file holds a shorter
     *  range than memory, and no address is handed out until one does. */
    bool m_range_end_unstored GUARDED_BY(m_lock){false};
    KeyMap m_plain_keys GUARDED_BY(m_lock);
    CryptedKeyMap m_encrypted_keys GUARDED_BY(m_lock);
    bool m_decryption_checked GUARDED_BY(m_lock){false};
    int64_t m_keypool_target GUARDED_BY(m_lock){0};
    mutable std::map<int32_t, FlatSigningProvider> m_provider_cache GUARDED_BY(m_lock);
    /** Per index, InferredDescriptorText of its scripts as made from the index's entry of
     *  m_provider_cache (public data only): an index's texts go whenever that entry is replaced,
     *  all go with the descriptor. */
    mutable std::map<int32_t, std::vector<std::pair<CScript, std::string>>> m_inferred_texts GUARDED_BY(m_lock);
    /** Per index, the answer of GetSigningProvider with private keys: the cached expansion with
     *  the index's private keys, ML-DSA seeds and their key pairs, so that signing does not derive
     *  them again from the master keys on every call. Filled and read only while the wallet is unlocked; an entry
     *  goes when its index's expansion changes, and all go when the keys or the descriptor change
     *  or the wallet locks. Its secrets sit in locked memory and are wiped when dropped. */
    mutable std::map<int32_t, FlatSigningProvider> m_private_provider_cache GUARDED_BY(m_lock);
    /** The extended private keys at the end of the descriptor's fixed paths, so that an index
     *  missing from m_private_provider_cache derives only its own step. Filled, kept and wiped
     *  exactly as that cache, all at once (ForgetPrivateProviders without an index). */
    mutable ParentKeyCache m_parent_key_cache GUARDED_BY(m_lock);
    WalletDescriptor m_wallet_descriptor GUARDED_BY(m_lock);
    /** The descriptor object m_public_text was made from. Held, not just compared by address, so
     *  a replacement descriptor can never reuse its address and pass for it. */
    mutable std::shared_ptr<const Descriptor> m_public_text_of GUARDED_BY(m_lock);
    mutable std::string m_public_text GUARDED_BY(m_lock);
    /** m_max_cached_index + 1, kept by the writers for CachedRangeEnd. */
    std::atomic<int32_t> m_cached_range_end{0};
};

} // namespace wallet

#endif // HALMIRET_WALLET_SCRIPTPUBKEYMAN_H
