#ifndef HALMIRET_WALLET_WALLETDB_H
#define HALMIRET_WALLET_WALLETDB_H

// The typed writer of wallet records (`WalletBatch`), database transactions with listeners, and
// the idle-flush step.
//
// Every Store/Delete builds the key (1,000 bytes reserved) and the value (10,000 bytes reserved)
// in the layouts of wallet/walletdb_records.h and returns whether the write or erase succeeded.
// Each success counts one change on the database; every 1,000th counted change is followed by a
// batch flush. The prefix erasures (DeleteAddressData, DeleteRecordsOfTypes) are not counted.
// Fetches report a missing or unparsable record as false and never throw.
//
// A WalletBatch is made for one unit of work on the caller's stack and used by one thread; it
// takes no lock (callers hold the wallet's or key manager's lock as their own state needs).

#include <kernel/chain.h>
#include <script/addresstype.h>
#include <script/descriptor_cache.h>
#include <script/extpubkey.h>
#include <script/key.h>
#include <script/pubkey.h>
#include <script/script.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/walletdb_records.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class COutPoint;

namespace wallet {

class CWallet;
class CWalletTx;
class WalletDescriptor;

/** Callbacks run after the transaction they were registered in commits or aborts. Either may be
 *  empty. */
struct DbTxnListener {
    std::function<void()> commit_callback;
    std::function<void()> abort_callback;
};

/** What a clean load found to bring up to date in the file: written only once the wallet is
 *  accepted, so that a wallet refused after its records were read leaves its file untouched. */
struct LoadUpgrades {
    std::vector<uint256> upgraded_txs; //!< transactions repaired in memory, to be stored again
    bool store_version{false};         //!< "version" is missing or another client's
    bool any_unordered{false};         //!< some transaction has no order position yet
};

/** Counted changes between two batch flushes. */
inline constexpr unsigned int WRITES_PER_FLUSH = 1000;

class WalletBatch
{
public:
    explicit WalletBatch(WalletDatabase& database, bool flush_on_close = true)
        : m_batch{database.MakeBatch(flush_on_close)}, m_wallet_database{database}
    {
    }
    WalletBatch(const WalletBatch&) = delete;
    WalletBatch& operator=(const WalletBatch&) = delete;

    // Address book and address data. The address forms take the address text.
    [[nodiscard]] bool StoreLabel(const std::string& address, const std::string& label);
    [[nodiscard]] bool DeleteLabel(const std::string& address);
    [[nodiscard]] bool StorePurpose(const std::string& address, const std::string& purpose);
    [[nodiscard]] bool DeletePurpose(const std::string& address);
    /** Writes the "used" marker when `used`, else erases it. */
    [[nodiscard]] bool StoreAddressUsed(const CTxDestination& dest, bool used);
    [[nodiscard]] bool StoreReceiveRequest(const CTxDestination& dest, const std::string& id,
                                           const std::string& request);
    [[nodiscard]] bool DeleteReceiveRequest(const CTxDestination& dest, const std::string& id);
    /** Erases every "destdata" record of the destination (not counted). */
    [[nodiscard]] bool DeleteAddressData(const CTxDestination& dest);

    // Transactions, wallet state and descriptors.
    [[nodiscard]] bool StoreTx(const CWalletTx& wtx);
    [[nodiscard]] bool DeleteTx(const uint256& hash);
    [[nodiscard]] bool StoreOrderPosNext(int64_t order_pos_next);
    [[nodiscard]] bool StoreMinVersion(int32_t version);
    /** The client version that last wrote the file ("version"). */
    [[nodiscard]] bool StoreVersion(int32_t version);
    [[nodiscard]] bool StoreWalletFlags(uint64_t flags);
    /** Writes an empty "bestblock" (result ignored), then the locator as "bestblock_nomerkle". */
    [[nodiscard]] bool StoreBestBlock(const CBlockLocator& locator);
    /** "bestblock" when it holds hashes, else "bestblock_nomerkle". */
    [[nodiscard]] bool FetchBestBlock(CBlockLocator& locator);
    [[nodiscard]] bool StoreLockedOutput(const COutPoint& output);
    [[nodiscard]] bool DeleteLockedOutput(const COutPoint& output);
    [[nodiscard]] bool StoreActiveKeyManager(uint8_t type, const uint256& id, bool internal);
    [[nodiscard]] bool DeleteActiveKeyManager(uint8_t type, bool internal);
    [[nodiscard]] bool StoreMasterKey(uint32_t id, const CMasterKey& master_key);
    [[nodiscard]] bool DeleteMasterKey(uint32_t id);
    [[nodiscard]] bool FetchMasterKey(uint32_t id, CMasterKey& master_key);
    /** Whether any "mkey" record exists. Changes nothing. */
    bool HasMasterKeyRecord();
    [[nodiscard]] bool StoreDescriptor(const uint256& desc_id, const WalletDescriptor& descriptor);
    /** Refuses to replace an existing record. */
    [[nodiscard]] bool StoreDescriptorKey(const uint256& desc_id, const CPubKey& pubkey, const CPrivKey& privkey);
    /** Refuses to replace an existing record; on success erases the plain key of the same id and
     *  public key, whatever that erase gives. */
    [[nodiscard]] bool StoreEncryptedDescriptorKey(const uint256& desc_id, const CPubKey& pubkey,
                                                   const std::vector<unsigned char>& secret);
    [[nodiscard]] bool StoreDescriptorParentCache(const CExtPubKey& xpub, const uint256& desc_id,
                                                  uint32_t key_exp_index);
    [[nodiscard]] bool StoreDescriptorDerivedCache(const CExtPubKey& xpub, const uint256& desc_id,
                                                   uint32_t key_exp_index, uint32_t der_index);
    [[nodiscard]] bool StoreDescriptorLastHardenedCache(const CExtPubKey& xpub, const uint256& desc_id,
                                                        uint32_t key_exp_index);
    [[nodiscard]] bool StoreDescriptorMLDSACache(const uint256& desc_id, uint32_t cache_index, const uint256& key_hash,
                                                 uint8_t tag);
    /** Parent, derived, last-hardened, then ML-DSA entries; false at the first failed write. */
    [[nodiscard]] bool StoreDescriptorCacheItems(const uint256& desc_id, const DescriptorCache& cache);
    /** Erases every record of each type (not counted); false at the first failed erasure. */
    [[nodiscard]] bool DeleteRecordsOfTypes(const std::set<std::string>& types);

    // Legacy key store.
    [[nodiscard]] bool StoreKeyMetadata(const CKeyMetadata& meta, const CPubKey& pubkey, bool overwrite);
    /** Writes "keymeta" and then "key", both refusing to replace; false if either exists. */
    [[nodiscard]] bool StoreKey(const CPubKey& pubkey, const CPrivKey& privkey, const CKeyMetadata& meta);
    /**
     * Writes the metadata and the encrypted key with its checksum, then erases the plain key.
     * When a "ckey" record already exists for the key: if it holds this same secret, it is
     * rewritten with the checksum (adding one to an old record); if it holds another secret, the
     * record is left as it is and the result is false.
     */
    [[nodiscard]] bool StoreEncryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& secret,
                                         const CKeyMetadata& meta);
    [[nodiscard]] bool StoreWatchOnly(const CScript& script, const CKeyMetadata& meta);
    [[nodiscard]] bool DeleteWatchOnly(const CScript& script);
    [[nodiscard]] bool StoreScript(const uint160& script_id, const CScript& script);
    /** Whether a "key" or a "ckey" record of `pubkey` exists. Changes nothing. */
    bool HasKeyRecord(const CPubKey& pubkey);
    [[nodiscard]] bool StorePoolEntry(int64_t index, const CKeyPool& entry);
    [[nodiscard]] bool FetchPoolEntry(int64_t index, CKeyPool& entry);
    /** The index of every "pool" record; none when they cannot all be read. */
    [[nodiscard]] std::optional<std::set<int64_t>> FetchPoolIndexes();
    [[nodiscard]] bool DeletePoolEntry(int64_t index);
    [[nodiscard]] bool StoreHDChain(const CHDChain& chain);

    /**
     * Rebuilds `pwallet` (freshly made: no flags, no key managers) from every record, holding the
     * wallet lock throughout, and grades the result (wallet/walletdb_load.h). Only a load without
     * any problem writes: the upgraded transactions, "version", renumbered transactions, the
     * key-data upgrades and the erasure of master keys a wallet without private keys cannot use
     * (ApplyLoadUpgrades). With `deferred` nothing is written: what is to be written is left
     * there, for when the wallet is accepted.
     */
    DBErrors LoadAllRecords(CWallet* pwallet, LoadUpgrades* deferred = nullptr);
    /** Writes what a clean load of `pwallet` found to bring up to date; the grade of the
     *  upgrades. Takes the wallet lock. */
    DBErrors ApplyLoadUpgrades(CWallet* pwallet, const LoadUpgrades& upgrades);

    // Transactions.
    [[nodiscard]] bool TxnBeginRaw();
    /** On success runs every commit callback in registration order and drops the listeners. */
    [[nodiscard]] bool TxnCommitRaw();
    /** On success runs every abort callback in registration order and drops the listeners. */
    [[nodiscard]] bool TxnAbortRaw();
    /** Requires an active transaction (assertion). */
    void RegisterTxnListener(const DbTxnListener& listener);
    bool HasActiveTxn() { return m_batch->HasActiveTxn(); }

    /** The underlying batch, for the loader's direct reads. */
    DatabaseBatch& GetDatabaseBatch() { return *m_batch; }
    WalletDatabase& GetDatabase() { return m_wallet_database; }

private:
    template <typename K, typename V>
    [[nodiscard]] bool WriteIC(const K& key, const V& value, bool overwrite = true);
    template <typename K>
    [[nodiscard]] bool EraseIC(const K& key);
    template <typename K>
    [[nodiscard]] bool ErasePrefixOf(const K& prefix);
    [[nodiscard]] bool ReadStream(DataStream&& key, DataStream& value)
    {
        return m_batch->ReadKey(std::move(key), value);
    }
    void CountChange();

    std::unique_ptr<DatabaseBatch> m_batch;
    WalletDatabase& m_wallet_database;
    std::vector<DbTxnListener> m_pending_listeners;
};

/**
 * Runs `func` inside one database transaction: begin, call, commit; a false from `func` aborts.
 * Failures are logged in the walletdb category at debug level and give false. The database form
 * makes (and drops) its own batch.
 */
[[nodiscard]] bool RunWithinTxn(WalletDatabase& database, std::string_view process_desc,
                                const std::function<bool(WalletBatch&)>& func);
[[nodiscard]] bool RunWithinTxn(WalletBatch& batch, std::string_view process_desc,
                                const std::function<bool(WalletBatch&)>& func);

/**
 * One database's step of the idle flush: notes when its write counter moved (node clock, whole
 * seconds) and offers PeriodicFlush once it has been quiet for two whole seconds and has changed
 * since its last successful periodic flush. Reads the counter once.
 */
void FlushIdleDatabase(WalletDatabase& database);

/**
 * Process-wide guard of the idle-flush task: at most one run holds it at a time. A run that does
 * not get it returns at once.
 */
class IdleFlushRun
{
public:
    IdleFlushRun();
    ~IdleFlushRun();
    IdleFlushRun(const IdleFlushRun&) = delete;
    IdleFlushRun& operator=(const IdleFlushRun&) = delete;
    explicit operator bool() const { return m_held; }

private:
    bool m_held;
};

} // namespace wallet

#endif // HALMIRET_WALLET_WALLETDB_H
