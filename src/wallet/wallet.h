#ifndef HALMIRET_WALLET_WALLET_H
#define HALMIRET_WALLET_WALLET_H

// One loaded wallet (`CWallet`): the in-memory store of its transactions and of the outputs they
// spend, its address book, key managers and encryption master keys, its start-up settings, its
// locks and the signals through which the window and RPC learn of changes. It is what a key
// manager sees as its `WalletStorage`, and it receives the node's chain notifications as an
// `interfaces::Chain::Notifications`; the chain is the only way it reaches the node.
//
// A new object is empty: nothing is read from its database and nothing is registered anywhere.
// Loading, option handling and attaching to the chain fill it afterwards. The object is always
// held by a shared pointer, which the chain also holds while it is subscribed.
//
// Locking:
// - `m_wallet_mutex` (the wallet lock, recursive) guards the spends index, the last processed
//   block and height, the marks that hold the stored best block back, the background-validated
//   height, the key-manager maps and the script cache, the master keys, the transaction map with
//   its ordered index and the next order position, the address book, the locked coins and the
//   wallet version.
// - The atomics (`m_abort_rescan` … `m_scanning_progress`, `m_best_block_time`, `m_birth_time`,
//   `m_wallet_flags`, `m_has_master_keys`) are read without it.
// - The settings (`m_pay_tx_fee` … `m_walletnotify_commands`) are written only while the wallet
//   is being created, before other threads see it; the two that a running wallet may change,
//   `m_signal_rbf` and `m_default_address_type`, are then written under the wallet lock.
// - Order: `m_relock_mutex`, then the wallet lock, then a key manager's own lock; all of them
//   before the node's locks (cs_main, the pool's lock), which the chain calls take inside. The
//   whole order is in util/sync.h.
//
// The signals run their slots synchronously on the raising thread, which may hold the wallet
// lock: a slot must not wait for another thread that needs it. Every slot connected to
// `NotifyUnload` must be gone before the wallet is destroyed; a remaining one means an
// interface model still points at the wallet, and destruction stops the process.

#include <coins/coins.h>
#include <common/change_type.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/addresstype.h>
#include <script/extpubkey.h>
#include <script/key.h>
#include <script/outputtype.h>
#include <script/script.h>
#include <util/amount.h>
#include <util/hasher.h>
#include <util/logging.h>
#include <util/secure.h>
#include <util/sync.h>
#include <util/time.h>
#include <util/tinyformat.h>
#include <util/translation.h>
#include <util/uint256.h>
#include <wallet/addressbook.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/ismine.h>
#include <wallet/recipient.h>
#include <wallet/relevance_filter.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/transaction_state.h>
#include <wallet/txmap.h>
#include <wallet/wallet_log.h>
#include <wallet/walletutil.h>

#include <boost/signals2/signal.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

class CBlock;
struct CExtKey;
class NotifyWorker;
class UniValue;
struct bilingual_str;

namespace wallet {

class LegacyDataSPKM;
class LegacyScriptPubKeyMan;
class SharedTxnDatabase;
class WalletRescanReserver;
struct LoadUpgrades;
struct MigrationData;
struct WalletContext;

// The values a wallet starts with, before the start-up options replace them. Fee rates are
// tokens per 1,000 virtual bytes.
inline constexpr int64_t DEFAULT_KEYPOOL_SIZE{1000};
inline constexpr unsigned int DEFAULT_TX_CONFIRM_TARGET{144};
inline constexpr bool DEFAULT_SPEND_ZEROCONF_CHANGE{true};
inline constexpr bool DEFAULT_WALLET_RBF{true};
inline constexpr CAmount DEFAULT_FALLBACK_FEE{84};
inline constexpr CAmount DEFAULT_DISCARD_FEE{10'000};
inline constexpr CAmount DEFAULT_CONSOLIDATE_FEERATE{10'000};
inline constexpr CAmount DEFAULT_MAX_AVOIDPARTIALSPEND_FEE{0};
inline constexpr OutputType DEFAULT_ADDRESS_TYPE{OutputType::MLDSA87};
/** 0.1 coin. */
inline constexpr CAmount DEFAULT_TRANSACTION_MAXFEE{COIN / 10};

/** How a passphrase change ended. */
enum class PassphraseChange {
    CHANGED,          //!< the file holds the master key under the new passphrase
    WRONG_PASSPHRASE, //!< the old passphrase unlocks no master key: nothing changed
    NOT_STORED,       //!< the file did not take the new record: the old passphrase stands
};

/** What an abandonment did. */
enum class AbandonResult {
    ABANDONED,    //!< abandoned (or already so), and on disk
    NOT_ELIGIBLE, //!< in a block, conflicted by one, or in the pool: nothing changed
    NOT_WRITTEN,  //!< the file did not take the new states: nothing changed
};

class CWallet : public WalletStorage, public interfaces::Chain::Notifications
{
public:
    /** `chain` may be null (tools and migration work without a node); the database is owned
     *  from now on. */
    CWallet(interfaces::Chain* chain, const std::string& name, std::unique_ptr<WalletDatabase> database);
    /** Stops the process ("NotifyUnload.empty()") while a slot is connected to NotifyUnload;
     *  otherwise the members go in reverse order, so the chain subscription ends before the
     *  stored data and the database, and the in-memory master key is wiped last. */
    ~CWallet() override;
    CWallet(const CWallet&) = delete;
    CWallet& operator=(const CWallet&) = delete;

    /** The chain interface; a wallet without one stops the process ("m_chain"). */
    interfaces::Chain& chain() const;
    /** The last block whose notification was processed; requires one (the process stops with
     *  "m_last_block_processed_height >= 0" otherwise). Takes the wallet lock. */
    int GetLastBlockHeight() const;
    uint256 GetLastBlockHash() const;

    /** Now + 12 hours + a uniform draw below 24 hours at nanosecond resolution, from a fresh
     *  random generator: resubmissions come 12 to 36 hours apart. */
    static NodeClock::time_point NextResendTime();

    /** Clears `flag` and stores the whole flags value through `batch`; throws
     *  std::runtime_error naming the file and the reason (the database's WriteFailureText) when
     *  the write fails, the flags in memory then as before. */
    void UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t flag);

    /** One info line "<display label> <message>" (WalletLogLine), charged to the place `fmt` is
     *  written at. */
    template <typename... Params>
    void WalletLogPrintf(LogFormatAt fmt, const Params&... params) const
    {
        WalletLogLine(GetDisplayLabel(), fmt, params...);
    }

    // What the key managers ask of their wallet.
    /** "[<name>]", or "[default wallet]" for the wallet with the empty name. */
    std::string GetDisplayLabel() const override;
    /** The key of this wallet's prune lock and node warning: "wallet ", the data file the load
     *  opened and a random number drawn by the load, so that no other loaded wallet has it (a
     *  label may be shared: "" and "default wallet" show alike; so may a path, that of a folder
     *  moved aside and that of the new wallet in its place), nor can anyone know it before the
     *  load. It changes only when the node refuses a lock under it (a user's lock took it while
     *  the wallet held none). The lock is taken. */
    std::string ChainClientId() const;
    /** A new key of that form for a wallet whose load opened `data_file`. */
    static std::string NewChainClientId(const std::string& data_file);
    /** The database; a wallet without one stops the process ("static_cast<bool>(m_database)"). */
    WalletDatabase& GetDatabase() const override;
    /** Whether `m_wallet_flags` shares a bit with `flag`; lock-free. */
    bool IsWalletFlagSet(uint64_t flag) const override;
    void ClearBlankWalletFlag(WalletBatch& batch) override;
    /** Lock-free, as the two below: a key manager asks them under its own lock, which comes
     *  after the wallet's. */
    uint64_t WalletFlags() const override;
    void RestoreWalletFlags(uint64_t flags) override;
    /** Whether the wallet version reaches `feature_version`. */
    bool CanSupportFeature(int feature_version) const override;
    /** Raises the wallet version to `version` when it is higher, logging "Setting minversion to
     *  %d"; stores versions above 40000 through `batch` (a new batch when null). */
    void RaiseMinVersion(int version, WalletBatch* batch) override;
    /** Runs `cb` on the in-memory master key under the wallet lock; false without calling it
     *  while no master key is in memory. */
    bool UseEncryptionKey(const std::function<bool(const CKeyingMaterial&)>& cb) const override;
    /** The wallet is encrypted: it has at least one master key. */
    bool HasMasterKeys() const override;
    /** Encrypted, and its master key is not in memory. */
    bool IsWalletLocked() const override;
    /** Records, for each script, that `spkm` watches it (a script may have several managers). */
    void OnScriptsToppedUp(const std::vector<CScript>& scripts, ScriptPubKeyMan* spkm) override;
    /** Drops `spkm` from the script cache (a migration manager that is given up). */
    void ForgetScriptsOf(const ScriptPubKeyMan* spkm) override;
    /** True on the thread of a scan syncing a block: `spkm` is topped up once the block's
     *  transactions have been looked at. */
    bool TopUpLater(DescriptorScriptPubKeyMan& spkm) override;

    // Chain notifications. The chain-state-flushed one keeps its empty default. Each takes the
    // wallet lock for its whole run and writes its records in one database transaction.
    /** Stores the transaction when it concerns the wallet, refreshes its pool status and adds
     *  it to the pool conflicts of the stored transactions spending the same outputs (and of
     *  their descendants). */
    void transactionAddedToMempool(const CTransactionRef& tx) override;
    /** Refreshes the pool status; a transaction that a block conflicted is stored as inactive
     *  when it concerns the wallet; its id leaves every pool-conflict set. */
    void transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason) override;
    /** The background chain state only moves `m_background_validated_height`; otherwise the
     *  block becomes the last processed one and, unless it is older than the birth time less
     *  14,400 s, every transaction is synced as confirmed in it. The best block is written when
     *  something was stored and at every 144th height. Stops the process ("block.data") without
     *  the block's data. */
    void blockConnected(ChainstateRole role, const interfaces::BlockInfo& block) override;
    /** Every transaction of the block becomes inactive (the coinbase abandoned), the conflicts
     *  from this height up are lifted, and the previous block becomes the last processed one.
     *  Stops the process without the block's data ("block.data") or parent ("block.prev_hash"). */
    void blockDisconnected(const interfaces::BlockInfo& block) override;
    /** Stores the local time of the tip update, in seconds, in `m_best_block_time`. */
    void tipUpdated() override;

    // Flags. Bits 0 to 31 may carry unknown values; of bits 32 to 63 only the known ones may be set.
    bool IsLegacyWallet() const { return !IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS); }
    /** Replaces the flags (a stored "flags" record); false, changing nothing, for a value above
     *  0xFFFFFFFFF. */
    [[nodiscard]] bool AdoptWalletFlags(uint64_t flags);
    /** Sets and stores the flags of a new wallet (through `batch` when given, so in its
     *  transaction). Stops the process for unknown high bits or when flags are already set: a
     *  caller loading a file checks that first. Throws std::runtime_error naming the file
     *  and the reason (the flags staying 0) when the write fails. */
    void InitWalletFlags(uint64_t flags, WalletBatch* batch = nullptr);
    /** Sets `flags` and stores the whole value through `batch`; throws std::runtime_error naming
     *  the file and the reason when the write fails, the flags in memory then as before. */
    void SetWalletFlagWithDB(WalletBatch& batch, uint64_t flags) override;
    /** SetWalletFlagWithDB / UnsetWalletFlagWithDB through a new batch. */
    void RaiseWalletFlag(uint64_t flags);
    void ClearWalletFlag(uint64_t flag);
    /** The same as HasMasterKeys. */
    bool IsCrypted() const { return HasMasterKeys(); }
    /** Adds an encrypted master key to memory (loading, encryption); keeps the lock-free
     *  "has master keys" answer in step. Takes the wallet lock. */
    void LoadMasterKey(uint32_t id, const CMasterKey& key);

    // The stored form.
    /**
     * Reads every record of the database into this fresh wallet (no managers, no flags: an
     * assertion) and returns the load's grade. REWRITE_REQUIRED first has the database rewritten
     * without its old key-pool records (then "version" is stored, so the next load is clean) and
     * the managers told. After a clean load with `do_init_used_flag` 0 the paid-to marks of the
     * address book are rebuilt. Takes the wallet lock. With `deferred` the load's upgrades are
     * left there instead of written (WalletBatch::LoadAllRecords).
     */
    DBErrors LoadWallet(int do_init_used_flag = 0, LoadUpgrades* deferred = nullptr);
    /** Raises the version to `version` (0: the latest) and upgrades the active managers. Refuses
     *  a downgrade, and a non HD split wallet asked for a version between the split and the
     *  latest; both leave the version unchanged. Takes the wallet lock. */
    [[nodiscard]] bool UpgradeWallet(int version, bilingual_str& error);
    /**
     * Copies every record of a legacy database into a new SQLite database built beside it under
     * the migration's hidden name (MigrationPathsOfName, migrate_mark.h) and makes it the
     * wallet's. The legacy file is left as it is: the migration puts the new file in its place
     * as its last step. On failure the new file goes. False with `error` on failure. Takes the
     * wallet lock.
     */
    [[nodiscard]] bool MigrateToSQLite(bilingual_str& error);
    /** The birth time of every key of the legacy manager: its metadata's creation time, else the
     *  time of the lowest block paying it (at most 144 below the last processed one) less 7200 s.
     *  Requires a processed block and a legacy manager. In key id
     *  order, one entry per key. */
    void GetKeyBirthTimes(std::vector<std::pair<CKeyID, int64_t>>& births) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    // Life on the chain.
    /** The outcome of one rescan. */
    struct ScanResult {
        enum { SUCCESS, FAILURE, USER_ABORT } status{SUCCESS};
        /** The last block scanned, or skipped because its filter did not match. */
        uint256 last_scanned_block;
        /** Its height; none when no block was scanned. */
        std::optional<int> last_scanned_height;
        /** The last block that could not be scanned. */
        uint256 last_failed_block;
    };
    /**
     * Walks the active chain from `start_block` (at `start_height`) up to the last processed
     * block, or to `max_height`, storing every transaction that concerns the wallet as if its
     * block had just been connected; without `max_height` the memory pool is replayed last,
     * under the wallet lock. A descriptor wallet on a node with a basic filter index reads only
     * the blocks whose filter matches. A block that cannot be read is recorded in `last_failed_block` (FAILURE) and the
     * walk goes on; a block that left the active chain ends it with FAILURE; the abort flag or a
     * shutdown request ends it with USER_ABORT. With `save_progress` the best block is written
     * about once a minute. `reserver` must be reserved. Takes the wallet lock around each block
     * only (unless the caller holds it throughout).
     */
    ScanResult ScanForWalletTransactions(const uint256& start_block, int start_height, std::optional<int> max_height,
                                         const WalletRescanReserver& reserver, bool update, bool save_progress);
    /** Scans from the first block whose chain time is at least `start_time` - 7,200 s. Returns
     *  `start_time`, or, when a block could not be scanned, the failed block's largest chain time
     *  + 7,201: the time from which the wallet's history is complete. */
    int64_t RescanFromTime(int64_t start_time, const WalletRescanReserver& reserver, bool update);
    /**
     * Connects a loaded wallet to `chain`: refuses a wallet file of another chain (unless
     * -walletcrosschain), subscribes the wallet to the chain's notifications, and rescans the
     * blocks the wallet has not seen (all of them with `rescan_required`), skipping those older
     * than its birth time. False with `error` when the blocks needed are pruned or not yet
     * downloaded, or the rescan cannot be reserved or fails; the subscription then stays for the
     * caller to remove. Holds the wallet lock throughout, so the wallet's notifications wait.
     */
    /**
     * The error AttachChain would refuse a wallet with because a block its catch-up rescan reads
     * has no data (pruned, or not downloaded yet behind a snapshot): the rescan runs from the
     * fork point of the stored best block `locator` (none: from the genesis block), raised to
     * the first block after `birth_time`, to the tip. None when every such block has its data.
     */
    /**
     * The error AttachChain would refuse a wallet with because its stored best block `locator`
     * ends with another chain's genesis block. None with -walletcrosschain, without a locator, or
     * while `chain` has no tip.
     */
    static std::optional<bilingual_str> LoadRefusalForOtherChain(interfaces::Chain& chain,
                                                                 const std::optional<CBlockLocator>& locator);
    static std::optional<bilingual_str> LoadRefusalForMissingBlocks(interfaces::Chain& chain,
                                                                    const std::optional<CBlockLocator>& locator,
                                                                    int64_t birth_time);
    [[nodiscard]] static bool AttachChain(const std::shared_ptr<CWallet>& wallet, interfaces::Chain& chain,
                                          bool rescan_required, bilingual_str& error,
                                          std::vector<bilingual_str>& warnings);
    /**
     * Makes a working wallet of an opened database: loads its records, sets up a new wallet on
     * its first run (minimum version, `creation_flags`, key managers and default descriptors),
     * applies the start-up options of `context.args`, and attaches the wallet to the context's
     * chain when there is one. Empty, with `error`, on failure; `warnings` gets entries
     * appended. The pointer's deleter is ReleaseWallet (wallet_registry.h). The wallet is not registered anywhere.
     * With `for_migration`, a read-only legacy file whose load asks for a rewrite is accepted (its
     * old key-pool records do not matter to a migration) and finished in memory instead.
     * With a `passphrase`, a new descriptor wallet is encrypted under it in the transaction of its
     * first records (its default descriptors among them, unless `creation_flags` make it blank)
     * and ends locked: a creation cut short never leaves an unencrypted wallet.
     */
    static std::shared_ptr<CWallet> Create(WalletContext& context, const std::string& name,
                                           std::unique_ptr<WalletDatabase> database, uint64_t creation_flags,
                                           bilingual_str& error, std::vector<bilingual_str>& warnings,
                                           bool for_migration = false, const SecureString* passphrase = nullptr);
    /** Changes the "-addresstype" default of a running wallet under the wallet lock (the
     *  settings window's live option); transactions being built keep the type they started
     *  with. */
    void SetDefaultAddressType(OutputType type);
    /** Changes the "-walletrbf" default of a running wallet under the wallet lock. */
    void SetSignalRbf(bool signal_rbf);
    /**
     * Encrypts every key manager's secrets under a new random master key, itself stored under
     * `passphrase` stretched for about 100 ms on this machine (at least 25,000 iterations), in
     * one database transaction with the new default descriptors of a non-blank descriptor
     * wallet. The wallet ends locked; the keys the transaction erased were overwritten as they
     * were freed, and the database is then rewritten (a failed rewrite is only logged). A legacy
     * HD wallet then gets a new seed and pool in a transaction of their own; where that fails it
     * keeps its old seed (logged). An error when already encrypted or when the transaction does not reach the file (naming the write
     * that failed): the wallet is then unencrypted in memory and on disk, every manager's keys
     * and descriptors as before.
     */
    [[nodiscard]] util::Result<void> EncryptWallet(const SecureString& passphrase);
    /** A new random master key and its record: the key encrypted under `passphrase` stretched
     *  for about 100 ms on this machine (at least 25,000 iterations), checked to come back out of
     *  the record. False when the crypter refuses. Takes no lock: the stretching is slow. */
    [[nodiscard]] bool MakeMasterKey(const SecureString& passphrase, CKeyingMaterial& master_key, CMasterKey& record);

    // Transactions. The caller holds the wallet lock unless said otherwise.
    /** Blocks on top of the transaction's block (1 in the last processed block), negated for a
     *  block conflict, 0 otherwise. Requires a processed block. */
    int GetTxDepthInMainChain(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** 101 - depth for a coinbase (never below 0), else 0. */
    int GetTxBlocksToMaturity(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool IsImmatureCoinbaseTx(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex)
    {
        return GetTxBlocksToMaturity(wtx) > 0;
    }
    /** Confirmed above the height background validation has reached. */
    bool IsTxAheadOfSync(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Hands out the next order position and stores the following one through `batch` (a new
     *  batch when null; that write is not checked). Inside an open shared transaction the
     *  following one is stored once, as the unit commits. */
    int64_t IncOrderPosNext(WalletBatch* batch = nullptr) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Gives positions to transactions without one, in order of receipt, shifting the others;
     *  takes the wallet lock. LOAD_FAILED when a transaction cannot be stored. */
    DBErrors RenumberTransactions();
    /** The time to show for the transaction: its block's time, kept between the newest earlier
     *  entry (received at most 300 s later) and its receipt; the block's largest chain time when
     *  rescanning an old block; the receive time without a known block. */
    unsigned int ComputeTimeSmart(const CWalletTx& wtx, bool rescanning_old_block) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    void SetLastBlockProcessedInMem(int block_height, const uint256& block_hash)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** SetLastBlockProcessedInMem, the best-block record, and the database's change counter. */
    void SetLastBlockProcessed(int block_height, const uint256& block_hash) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Stores the locator of the block a later load resumes from (through `batch` when given):
     *  the last processed block, held back to the block before the first one a scan still owes
     *  and to the block before the first one whose records could not be written, but never below
     *  the lowest block of a run up to the last processed one whose data the node holds, except
     *  above the block before the first unwritten one. The last processed block itself stays.
     *  Nothing without a processed block. False only when the record could not be written; a best
     *  block not written only makes the next load scan from an older one. */
    [[nodiscard]] bool WriteBestBlock(WalletBatch* batch = nullptr) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The height of the block WriteBestBlock stores; requires a processed block. */
    int ResumeHeight() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The load found the chain behind the best block the file held (`locator`): until the chain
     *  passes that block, WriteBestBlock keeps it rather than store a block of the partial chain. */
    void HoldStoredBestBlock(const CBlockLocator& locator) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Whether the block `hash` at `height` lies below the held best block on the way to it, or
     *  the held block cannot be placed yet (not in the block index, or on another branch) while
     *  the node is loading blocks or in its initial download. False once nothing is held. */
    bool BelowHeldBestBlock(const uint256& hash, int height) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** While the node's chain is behind the block the wallet had reached: the chain's height and,
     *  when the block index knows it, the wallet's. None otherwise. Takes the wallet lock. */
    std::optional<std::pair<int, std::optional<int>>> ChainBehindWallet() const;
    /** The blocks from `first_unscanned_height` on await the running scan (none: it is done),
     *  and the best block is written at once. The lock is taken. */
    void SetScanPending(std::optional<int> first_unscanned_height);
    /** The records of the block at `height` could not be written: until they are (the next block
     *  the file takes writes them), the best block stays below it, so that a load scans it again,
     *  and the node keeps the blocks from there on, or from the best block the file holds where
     *  that is lower, from pruning (a prune lock under ChainClientId, dropped once they are
     *  written or the wallet is unloaded). The first failure is
     *  reported (an unlimited log warning, the node's warnings, StorageWarnings). The block's
     *  paid records are held back with it. The lock is taken. */
    void NoteUnwrittenBlock(int height);
    /** The record of the pool transaction `hash`, which memory holds, could not be written: the
     *  next block the file takes writes it with its paid records, so that a restart whose node no
     *  longer has it in its pool still shows it. */
    void NoteUnwrittenPoolTx(const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Syncs every transaction of a block the scan reads, topping up each key manager whose
     *  positions its payments used once, after them. The transactions that pay the scripts those
     *  top-ups derive, and those spending what they stored, are looked at again, until no top-up
     *  derives more: the block's transactions are seen with the ranges its payments give, and
     *  keep their order positions in the block's order. False when a record was refused. */
    bool SyncScannedBlock(const CBlock& block, const uint256& block_hash, int block_height, bool update)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Writes the records memory holds of the blocks from the first one whose records could not
     *  be written (the transactions confirmed or conflicted there with their used addresses, key
     *  pool positions and address-book entries, the held-back paid records rewritten as memory
     *  holds them), and of the pool transactions whose records could not be written, through the
     *  thread's shared transaction. True when there was nothing held back or all of it was
     *  written; what is held back is left to the caller, which forgets it once the transaction
     *  commits. */
    [[nodiscard]] bool WriteHeldBackRecords() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** After the held-back records were committed: no height and no pool transaction is held
     *  back any more, and the warning of the blocks is withdrawn. */
    void ForgetHeldBackRecords() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** What getwalletinfo shows of blocks whose records could not be written; empty when all
     *  were. The lock is taken. */
    std::vector<bilingual_str> StorageWarnings() const;
    /** Waits for the queued chain notifications when the tip moved; never with the wallet lock
     *  held (the notification thread needs it). */
    void WaitForChainSync() LOCKS_EXCLUDED(m_wallet_mutex);
    /** Ends the chain subscription after the queued notifications have been delivered; never with
     *  the wallet lock held. */
    void DetachChainNotifications() LOCKS_EXCLUDED(m_wallet_mutex);
    /** Writes the best block, then backs the database up to `destination`; the database's error
     *  when the copy fails. */
    [[nodiscard]] util::Result<void> CopyWalletFile(const std::string& destination) const;
    void FlushDatabase();
    void CloseDatabase();
    /** Lowers the birth time to `time` when it is smaller; lock-free and safe against concurrent
     *  lowerings (the smallest wins). */
    void LowerBirthTime(int64_t time);
    /** Puts back `time`, the birth time read before changes that then did not reach the file (an
     *  import that did not commit lowered it to the times of keys the file does not hold). The
     *  lock must have been held since that read: the lowerings of the other paths take it, so
     *  none of theirs is undone. */
    void RestoreBirthTime(int64_t time) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Refuses while broadcasting is off, for abandoned, coinbase, confirmed or conflicted
     *  transactions; otherwise hands it to the chain and, accepted, marks it in the pool. */
    [[nodiscard]] bool SubmitToMempool(CWalletTx& wtx, std::string& err_string, bool relay)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Submits the unconfirmed transactions, in order position, that were received at least 300 s
     *  before the last tip update (every one with `force`); nothing while broadcasting is off.
     *  Takes the wallet lock. */
    void ResubmitWalletTransactions(bool relay, bool force);
    /** With the wallet lock held: hands `submit` the unconfirmed transactions as
     *  ResubmitWalletTransactions chooses them, in order position; the number it accepted. */
    int ResubmitInOrder(bool force, const std::function<bool(CWalletTx&)>& submit)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Broadcasting is on, the chain can broadcast and the resend time has come. */
    bool IsResendDue() const;
    /** After loading: resubmits everything (SubmitPuttingBack), then replays the pool to this
     *  wallet (ReplayMempool). Takes the wallet lock (the caller may hold it). */
    void AfterLoadResubmit();
    /** With the wallet lock held: submits `wtx`, with relay (which puts it in the pool's
     *  unbroadcast set) when it is the wallet's own and the pool does not hold it, else without. */
    bool SubmitPuttingBack(CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Hands every transaction of the pool to this wallet as an addition, under the wallet lock. */
    void ReplayMempool();
    /** After the start-up resubmission: remembers the unconfirmed transactions that are not in
     *  the pool, each to be tried again at the first height at which the pool can take it (by
     *  its inputs' blocks, a coinbase input's maturity, its lock time and relative lock times;
     *  known once an input's block is connected), whenever one of their parents enters the pool,
     *  and all of them at each block at or above the height of the best block the wallet had
     *  stored, until such a pass admits none and no height is still to come. While the block
     *  index does not know that block, the list lasts until it does or the node has finished
     *  loading blocks. Nothing while broadcasting is off. Takes the wallet lock. */
    void NoteStartupRefusals();
    /** From blockConnected after the block's transactions, with the wallet lock held: submits
     *  again the remembered transactions due at `connected_height`, or all of them from the
     *  height NoteStartupRefusals recorded on (SubmitPuttingBack); forgets those accepted, and
     *  forgets them all once such a pass accepted none and no height is still to come. */
    void RetryStartupRefusals(int connected_height) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** With the wallet lock held: the height of the stored best block NoteStartupRefusals could
     *  not find, once the block index knows it; forgotten once the node has finished loading
     *  blocks without it. */
    void ResolveStartupBestBlock() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** From transactionAddedToMempool, with the wallet lock held: submits again the remembered
     *  transactions that spend an output of `parent`; nothing during a replay of the pool, whose
     *  walk over the pool a submission would disturb. */
    void RetryStartupRefusalsSpending(const Txid& parent) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** With the wallet lock held: submits again the remembered transactions outside the pool
     *  that `which` picks (SubmitPuttingBack), parents first, and forgets those accepted; the
     *  number accepted. */
    int RetryRefused(const std::function<bool(const CWalletTx&)>& which) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Files the remembered transaction `txid` under the first height the pool can take it, when
     *  that is above `known_from`, or under the waiting ones while an input's block is not
     *  connected yet. */
    void ScheduleStartupRetry(const uint256& txid, int known_from) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Removes the transactions in one database transaction ("remove transactions"); memory
     *  changes only when it commits. Takes the wallet lock. */
    util::Result<void> RemoveTxs(std::vector<uint256>& txs_to_remove);
    /** The same inside the caller's open transaction of `batch`: erases the records now and
     *  forgets the transactions when that transaction commits, then clears every amount cache.
     *  Stops at the first failing id. */
    util::Result<void> RemoveTxs(WalletBatch& batch, const std::vector<uint256>& txs_to_remove)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Clears the amount caches of every transaction (the set of owned scripts changed). Takes
     *  the wallet lock. */
    void InvalidateTxCaches();

    // State rules for the recursive state update, and the fills for AddToWallet.
    /** Conflicted by the block at `block_height` when that block lies deeper than the current
     *  state says. */
    TryUpdatingStateFn ConflictRule(const uint256& block_hash, int block_height) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** A block conflict at or above `disconnected_height` becomes inactive. */
    static TxUpdate DisconnectRule(CWalletTx& wtx, int disconnected_height);
    /** Inactive or unrecognized becomes abandoned (notifying once); stops the process for a
     *  confirmed or pooled transaction (callers check CanAbandonTx). */
    static TxUpdate AbandonRule(CWalletTx& wtx);
    /** Forgets the pool conflict `txid`. */
    static TxUpdate MempoolRemovalRule(CWalletTx& wtx, const Txid& txid);
    /** Moves the caller's metadata into a new entry of a transaction the wallet made. */
    static UpdateWalletTxFn CommitFill(mapValue_t map_value, std::vector<std::pair<std::string, std::string>> order_form);
    /** Copies `source` into a new entry only. */
    static UpdateWalletTxFn MigrationCopy(const CWalletTx& source);

    // Storing transactions and following their states. Each takes the wallet lock.
    /**
     * Stores a transaction reported by the chain or made by the wallet, or updates the stored
     * one: a new entry gets its receive time, order position, smart time, spends and paid-to
     * marks; a stored one adopts a state of another kind, or of the same kind in another block
     * (logged), and witness data it lacked. `update_wtx` may amend the entry. An inactive
     * coinbase is abandoned with its descendants. Every call raises NotifyTransactionChanged and
     * g_wallet_tx_notification and queues the -walletnotify commands. Null when the record
     * cannot be written; the memory changes stay.
     */
    CWalletTx* AddToWallet(CTransactionRef tx, const TxState& state, const UpdateWalletTxFn& update_wtx = nullptr,
                           bool flush_on_close = true, bool rescanning_old_block = false);
    /** AddToWallet for a transaction that only its caller brings (no scan finds it again): when
     *  its record cannot be written, a new entry leaves memory again and the result is null. */
    CWalletTx* AddOwnTxToWallet(CTransactionRef tx, const TxState& state, const UpdateWalletTxFn& update_wtx);
    /** A transaction read from the database: `fill_wtx` fills the entry (false drops out,
     *  leaving a new entry in the map); the state is checked against the chain and the spends
     *  and conflicts follow. With `pending_order`, the entry's place in `m_tx_ordered` is
     *  appended there instead, for a loader that fills the ordered index in one sorted pass
     *  (`IndexLoadedOrder`) before anything reads it. */
    [[nodiscard]] bool InsertLoadedTransaction(const uint256& hash, const UpdateWalletTxFn& fill_wtx,
                                               std::vector<std::pair<int64_t, CWalletTx*>>* pending_order = nullptr);
    /** Adds the places InsertLoadedTransaction collected to `m_tx_ordered`, in the order a
     *  one-by-one insert would give (equal positions in collection order). */
    void IndexLoadedOrder(std::vector<std::pair<int64_t, CWalletTx*>>&& pending_order);
    /** Marks the wallet transactions a confirmed report conflicts with, then stores a
     *  transaction that pays or spends the wallet (or updates a stored one when `update`),
     *  labelling the receive destinations it uses. False when it was left alone. Throws
     *  std::runtime_error "DB error adding transaction to wallet, write failed". */
    bool AddToWalletIfRelevant(const CTransactionRef& tx, const SyncTxState& state, bool update,
                               bool rescanning_old_block);
    /** Marks the key-pool positions of the wallet's scripts `tx` pays as used (their managers
     *  top up, a failure only logged) and gives each receive destination so used that has none
     *  an unlabelled address-book entry. Both are noted among the unit's paid records. */
    void MarkPaidAddresses(const CTransaction& tx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** False only when `tx` certainly neither is stored, nor spends from a transaction the
     *  wallet stores or spends from, nor pays a script of a descriptor key manager: then
     *  AddToWalletIfRelevant would leave it alone. True for every transaction of a wallet with
     *  a legacy key manager (whose ownership test reads its own key store). Caller holds the
     *  wallet lock. */
    bool MayConcernWallet(const CTransaction& tx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** AddToWalletIfRelevant; when stored, the caches of the transactions it spends are cleared. */
    bool SyncChainTransaction(const CTransactionRef& tx, const SyncTxState& state, bool update = true,
                              bool rescanning_old_block = false);
    /** SyncChainTransaction for the chain's and the pool's notifications and the rescan, which
     *  go on past a record the file refuses (a full disk): the refusal is logged after `where`
     *  and the transaction id, and answered as nothing, so that the caller holds the stored best
     *  block back. Otherwise whether the wallet changed. */
    std::optional<bool> TrySyncChainTransaction(const char* where, const CTransactionRef& tx, const SyncTxState& state,
                                                bool update = true, bool rescanning_old_block = false);
    /** Stores a transaction the wallet made, with its metadata, then broadcasts it when the
     *  wallet broadcasts; a refused broadcast is a warning in `broadcast_warning`. Throws
     *  std::runtime_error "CommitTransaction: Wallet db error, transaction commit failed". */
    void CommitTransaction(CTransactionRef tx, mapValue_t map_value,
                           std::vector<std::pair<std::string, std::string>> order_form,
                           bilingual_str* broadcast_warning = nullptr);
    /** Records "replaced_by_txid" in the replaced transaction and refreshes its pool status;
     *  false when its record cannot be rewritten, and then the mark is not kept in memory either.
     *  Stops the process for an unknown or already replaced transaction. */
    [[nodiscard]] bool MarkReplaced(const uint256& original, const uint256& replacement);
    /** The pool's view of a stored transaction: in the pool, or inactive when it left it. */
    void RefreshMempoolStatus(CWalletTx& wtx);
    /** The same with the pool's answer `in_pool` asked beforehand, by a caller that must not
     *  wait for the pool while it holds the wallet lock. */
    void RefreshMempoolStatus(CWalletTx& wtx, bool in_pool);
    /** Applies `try_updating_state` to `txid` and, below every transaction it changed, to the
     *  stored transactions spending its outputs; ids are taken smallest first. Changed records
     *  are written through `batch` when given; false when one of them could not be (the walk
     *  goes on). */
    [[nodiscard]] bool RecursiveUpdateTxState(WalletBatch* batch, const uint256& txid,
                                              const TryUpdatingStateFn& try_updating_state)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The same through a new batch; a record that could not be written is logged. */
    void RecursiveUpdateTxState(const uint256& txid, const TryUpdatingStateFn& try_updating_state)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /**
     * Abandons an unconfirmed transaction outside the pool and its descendants, their records
     * in one database transaction. NOT_ELIGIBLE, with nothing changed, for depth other than 0 or
     * a pooled transaction; NOT_WRITTEN when the file did not take the records, and then the
     * states in memory are as they were too.
     */
    [[nodiscard]] AbandonResult AbandonTransaction(CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The same by id; stops the process for an id that is not stored. */
    [[nodiscard]] AbandonResult AbandonTransaction(const uint256& txid);
    /** Conflicts `txid` and its descendants with the block at `block_height`, keeping deeper
     *  conflicts; nothing before the first processed block. */
    void MarkConflicted(const uint256& block_hash, int block_height, const uint256& txid);
    /**
     * Runs `fn` with every record this thread writes through the wallet's database inside one
     * database transaction, committed at the end only when every part of it succeeded: a write
     * or erasure the file refuses, a joined transaction that is aborted, or a throw of `fn`
     * (which is passed on) rolls all of it back. A call inside another one just runs `fn` and
     * tells whether the outer one is still whole. False when the transaction could not begin
     * (the records are then written one by one), a part failed or the commit failed. Takes the
     * wallet lock.
     */
    [[nodiscard]] bool RunInSharedTxn(std::string_view what, const std::function<void()>& fn);
    /** The same through the stand-in `kept` (made when null), which keeps its batch for the
     *  caller's next unit. `kept` must not outlive the wallet's database. */
    [[nodiscard]] bool RunInSharedTxn(std::string_view what, const std::function<void()>& fn,
                                      std::unique_ptr<SharedTxnDatabase>& kept);
    /** How the writes of one import ended. */
    enum class ImportTxnOutcome {
        COMMITTED,
        /** `fn` refused its work while the file took every write. */
        REFUSED,
        /** The file refused a write or the commit, or the transaction could not begin. */
        NOT_WRITTEN,
    };
    /**
     * Runs `fn`, the writes of one import into the legacy store and the address book, in one
     * database transaction that is committed only when `fn` returns true and every part of it
     * succeeded. Otherwise nothing of it is written, and the legacy key store, the address book,
     * the wallet flags and the birth time are put back as they were, which is what the file
     * holds. When the transaction cannot begin, `fn` does not run. A throw of `fn` is passed on,
     * unless the file refused a write (the likely cause of the throw), and then the outcome is
     * NOT_WRITTEN. Not inside RunInSharedTxn.
     */
    [[nodiscard]] ImportTxnOutcome RunImportInTxn(std::string_view what, const std::function<bool()>& fn)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    // Key managers. The caller holds the wallet lock unless said otherwise.
    /** Owns `spkm` under `id` (replacing any manager there) and lowers the birth time to its
     *  first key time. */
    void RegisterKeyManager(const uint256& id, std::unique_ptr<ScriptPubKeyMan> spkm)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** A manager for a stored descriptor: the external-signer kind in an external-signer
     *  wallet. */
    DescriptorScriptPubKeyMan& LoadDescriptorKeyManager(const uint256& id, const WalletDescriptor& desc)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Makes manager `id` active for (type, side); it leaves the other side of that type.
     *  Throws std::out_of_range for an unknown id. Descriptor wallets only. */
    void LoadActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Stores the active-manager record, then LoadActiveScriptPubKeyMan. Throws
     *  std::runtime_error, changing nothing, when the write fails. */
    void AddActiveScriptPubKeyManWithDb(WalletBatch& batch, const uint256& id, OutputType type, bool internal)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    void ActivateKeyManager(const uint256& id, OutputType type, bool internal) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Deactivates (type, side) when `id` is its active manager, erasing the record. */
    void DeactivateScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Leaves (type, side) without an active manager in memory only (its record erased or never
     *  stored). */
    void UnloadActiveScriptPubKeyMan(OutputType type, bool internal) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The single manager of a legacy wallet without managers ("bdb_ro" files get a read-only
     *  one). */
    void SetupLegacyKeyManager() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    LegacyScriptPubKeyMan* EnsureLegacyKeyManager() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    LegacyDataSPKM* EnsureLegacyDataKeyManager() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Creates, registers and activates the standard descriptor of (type, side) over
     *  `master_key`. Throws std::runtime_error when locked or when the keys cannot be
     *  encrypted; the wallet is then unchanged. */
    DescriptorScriptPubKeyMan& SetupDescriptorScriptPubKeyMan(WalletBatch& batch, const CExtKey& master_key,
                                                              OutputType type, bool internal)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Receive, then change, each for ML-DSA-87, ML-DSA-44 and bech32. */
    void SetupDefaultDescriptorScriptPubKeyMans(WalletBatch& batch, const CExtKey& master_key)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** SetupDefaultDescriptorScriptPubKeyMans over a fresh random seed. */
    void SetupOwnDescriptorScriptPubKeyMans(WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The managers of a new descriptor wallet, in one database transaction: its own seed's, or
     *  the external signer's descriptors. Throws std::runtime_error on failure. */
    void SetupDescriptorScriptPubKeyMans();
    /** As SetupDescriptorScriptPubKeyMans, written through `batch`, whose open transaction the
     *  caller commits (with the other first records of a new wallet). */
    void SetupDescriptorScriptPubKeyMans(WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The external signer's descriptors through `batch`: in the batch's open transaction, or in
     *  one of its own when it has none (see SetupDescriptorScriptPubKeyMans); `descriptors` is
     *  its getdescriptors answer. */
    void SetupSignerDescriptorScriptPubKeyMans(WalletBatch& batch, const UniValue& descriptors)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The managers that produced `script`, and the full legacy manager when it can solve it. */
    std::set<ScriptPubKeyMan*> KeyManagersForScript(const CScript& script) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Copies of the records (caches of every derived key included) of the descriptor managers
     *  of `script`: costly on a used wallet, not for per-entry callers. */
    std::vector<WalletDescriptor> DescriptorsForScript(const CScript& script) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The public texts of the descriptor managers of `script`, in KeyManagersForScript's order;
     *  each manager keeps its text, so the cost does not grow with the number of derived keys. */
    std::vector<std::string> DescriptorTextsForScript(const CScript& script) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Shows the address on the external signer whose manager knows it; `timeout` bounds each
     *  run of the signer program (a program still running after it is killed, and this throws). */
    util::Result<void> ShowAddressOnSigner(const CTxDestination& dest,
                                           std::optional<std::chrono::milliseconds> timeout = std::nullopt) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Forwards each active manager's signals to the wallet's (weakly) and its birth-time
     *  changes to LowerBirthTime; from then on a legacy manager set up later is forwarded too. */
    void ConnectKeyManagerSignals() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    void ForwardSignalsOf(ScriptPubKeyMan& spkm) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Forgets the legacy manager when it holds nothing: one a command set up for a blank legacy
     *  wallet whose writes were refused, which a load of the file would not make. */
    void DropEmptyLegacyKeyManager() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    ScriptPubKeyMan* ActiveKeyManager(OutputType type, bool internal) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool IsActiveKeyManager(const ScriptPubKeyMan& spkm) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    std::set<ScriptPubKeyMan*> ActiveKeyManagers() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    std::set<ScriptPubKeyMan*> AllKeyManagers() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    ScriptPubKeyMan* KeyManagerById(const uint256& id) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    DescriptorScriptPubKeyMan* FindDescriptorKeyManager(const WalletDescriptor& desc) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    LegacyScriptPubKeyMan* LegacyKeyManager() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    LegacyDataSPKM* LegacyDataKeyManager() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** None for a legacy wallet or an inactive manager; else whether it is active for change.
     *  Throws std::runtime_error for an active manager that is not a descriptor manager. */
    std::optional<bool> IsInternalScriptPubKeyMan(ScriptPubKeyMan* spkm) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool CanGrindSignatures() const { return !IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER); }

    // Key questions over all managers. Unless said otherwise the caller holds the wallet lock
    // where it reads or changes the manager maps.
    /** Receiving key-pool entries (with a legacy manager: its receiving and pre-split entries). */
    unsigned int CountExternalKeypool() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Key-pool entries of every active manager, receiving and change. */
    unsigned int KeypoolSize() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The smallest oldest-entry time over all managers; none when any manager has none (every
     *  descriptor manager) or there is no manager. Takes the wallet lock. */
    std::optional<int64_t> OldestKeypoolTime() const;
    /** Tops up every active manager, each even after another failed; true when all succeeded.
     *  Takes the wallet lock. */
    [[nodiscard]] bool TopUpKeypools(unsigned int size = 0);
    /** TopUpKeypools(0) where a pool that cannot be filled is no error of the caller's (it shows
     *  as run out when an address is asked for): what fails is logged, nothing is thrown. */
    void TopUpKeypoolsIfPossible();
    /** Whether an active manager of the default types (ML-DSA-87, ML-DSA-44, bech32) can give an
     *  address on that side. Takes the wallet lock. */
    bool CanProduceAddresses(bool internal = false) const;
    /** At least one active manager, and every active one derives along a chain. */
    bool UsesHDDerivation() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool HasEncryptedKeys() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Whether the destination's script belongs to an active manager's chain. */
    bool IsActiveDestination(const CTxDestination& dest) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The extended public keys of the active descriptors. Descriptor wallets only (assertion). */
    std::set<CExtPubKey> GetActiveHDPubKeys() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The private key of `key_id` from the first descriptor manager holding it, decrypted when
     *  the wallet is encrypted and unlocked. Descriptor wallets only (assertion). */
    std::optional<CKey> GetKey(const CKeyID& key_id) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The legacy manager's imports; false without a legacy manager. */
    bool ImportScriptList(const std::set<CScript>& scripts, int64_t timestamp);
    [[nodiscard]] bool ImportPubKeyList(const std::vector<std::pair<CKeyID, bool>>& ordered_pubkeys,
                                        const std::map<CKeyID, CPubKey>& pubkey_map,
                                        const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>>& key_origins,
                                        bool add_keypool, int64_t timestamp);
    [[nodiscard]] bool ImportPrivKeyList(const std::map<CKeyID, CKey>& privkey_map, int64_t timestamp);
    /** Fills the key origins of a legacy wallet's metadata once, while unlocked, and flags it. */
    void UpgradeLegacyKeyMetadata() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Adds the last-hardened extended keys to every descriptor cache once, while unlocked, and
     *  flags it. */
    void UpgradeAllDescriptorCaches() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The legacy store's migration data; none with the reason in `error`. The caller holds the
     *  wallet lock. */
    std::optional<MigrationData> GetDescriptorsForLegacy(bilingual_str& error) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Installs the migration data of this converted legacy wallet through `batch`, inside its
     *  open transaction: the descriptor managers, the legacy records erased, default
     *  descriptors, and the transactions and address book shared out with the companions of
     *  `data` (whose own transactions commit here). The error of the first failing step; memory
     *  is not put back. */
    util::Result<void> ApplyMigrationData(WalletBatch& batch, MigrationData& data)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    // Signing. The caller holds the wallet lock, except for FillPSBT and SignMessageWithKey,
    // which take it.
    /** A provider that solves `script` (the first manager that produced it, else the legacy
     *  manager); null when no manager knows it. */
    std::unique_ptr<SigningProvider> SolvingDataForScript(const CScript& script) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    std::unique_ptr<SigningProvider> SolvingDataForScriptWith(const CScript& script, SignatureData& sigdata) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The text of the descriptor inferred from `script` and SolvingDataForScript(script), with
     *  its checksum, from the same manager; none when no manager knows the script. A descriptor
     *  manager keeps the text, so asking per coin costs no provider copy. */
    std::optional<std::string> InferredDescriptorText(const CScript& script) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The manager whose provider SolvingDataForScriptWith hands out; null when none. */
    const ScriptPubKeyMan* SolvingManagerForScript(const CScript& script, SignatureData& sigdata) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Signs a transaction whose inputs all spend wallet transactions; false, signing nothing,
     *  when one does not. */
    [[nodiscard]] bool SignTransactionInPlace(CMutableTransaction& tx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Signs every input once with the keys of all descriptor managers together (so that a
     *  policy whose keys several descriptors hold completes); without descriptor managers each
     *  manager tries on its own. True when every input is complete. A non-null `spent_total`
     *  gets the sum of the spent amounts when every coin is known and every input a witness
     *  spend, and stays empty otherwise. */
    [[nodiscard]] bool SignInputs(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                                  std::map<int, bilingual_str>& input_errors,
                                  std::optional<CAmount>* spent_total = nullptr) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Fills the PSBT with everything the managers know and, with `sign`, signs it. Spent outputs
     *  the PSBT lacks are asked of the chain first; while one is still unknown nothing is signed
     *  and INPUTS_MISSING is returned. A manager's error ends the call (earlier work stays).
     *  `complete` tells whether every input is signed and verifies. */
    [[nodiscard]] std::optional<common::PSBTError> FillPSBT(PartiallySignedTransaction& psbt, bool& complete,
                                                            int sighash, bool sign, bool bip32derivs,
                                                            int* n_signed = nullptr, bool finalize = true,
                                                            std::vector<bilingual_str>* errors = nullptr) const;
    /** Signs with the first manager (in id order) that can solve the destination;
     *  KEY_NOT_AVAILABLE when none can. Takes the wallet lock for the whole walk. */
    SigningResult SignMessageWithKey(MessageSignatureFormat format, const std::string& message,
                                     const CTxDestination& dest, std::string& signature) const;

    // Locking and the passphrase.
    /** Unlocks with the first master key (in id order) that the passphrase decrypts to a 32-byte
     *  key every manager accepts; a master key whose stretching parameters are refused stops the
     *  search. On success the key-data upgrades run. */
    [[nodiscard]] bool UnlockWithPassphrase(const SecureString& passphrase);
    /** Keeps `key` as the in-memory master key when every manager accepts it, then emits
     *  NotifyStatusChanged (after releasing its hold of the wallet lock). */
    [[nodiscard]] bool UnlockWithMasterKey(const CKeyingMaterial& key);
    /** Forgets the in-memory master key and the managers' cached keys, then emits
     *  NotifyStatusChanged; false for an unencrypted wallet. */
    bool Relock();
    /** UnlockWithMasterKey and Relock without the status signal, for operations that raise it
     *  once for all their steps. */
    [[nodiscard]] bool AdoptMasterKey(const CKeyingMaterial& key);
    void ForgetMasterKey();
    /** Re-encrypts the first master key the old passphrase unlocks under `new_passphrase`, with
     *  a count re-measured so that one stretching takes about 100 ms (at least 25,000), and
     *  stores it. A wrong old passphrase leaves the wallet locked; a failure after that puts the
     *  record in memory back as it is on disk (NOT_STORED when the write failed). Otherwise the
     *  wallet returns to the lock state it had. */
    [[nodiscard]] PassphraseChange ChangePassphrase(const SecureString& old_passphrase,
                                                    const SecureString& new_passphrase);

    // Change.
    /** The output type of a transaction's change (explicit type first; never bech32 or bech32m
     *  because of a recipient unless that is the default address type). */
    OutputType ChooseChangeType(const std::optional<OutputType>& change_type,
                                const std::vector<CRecipient>& recipients) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** A new, kept change destination of `type`; takes the wallet lock. */
    util::Result<CTxDestination> NewChangeDestination(OutputType type);

    // Address book. The caller holds the wallet lock unless said otherwise.
    /** Calls `fn` for each entry in destination order with its label ("" for change), whether
     *  it is a change entry, and its purpose. */
    void VisitAddressBook(const std::function<void(const CTxDestination& dest, const std::string& label, bool is_change,
                                                   const std::optional<AddressPurpose>& purpose)>& fn) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The labels of the non-change entries, only of those with `purpose` when given. */
    std::set<std::string> ListAddrBookLabels(const std::optional<AddressPurpose>& purpose = std::nullopt) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The destinations that pass `filter` (the default one without it), in destination order. */
    std::vector<CTxDestination> ListAddrBookAddresses(const std::optional<AddrBookFilter>& filter = std::nullopt) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The entry of `dest`; null when there is none, or when it is a change entry and
     *  `allow_change` is false. */
    const AddressBookEntry* LookupAddressBookEntry(const CTxDestination& dest, bool allow_change = false) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Labels `dest` (and sets its purpose when given) in memory, then writes the "purpose" and
     *  "name" records through `batch`; false when a write fails (memory keeps the change). Raises
     *  NotifyAddressBookChanged after releasing the wallet lock. */
    bool SetAddressBookEntryWithBatch(WalletBatch& batch, const CTxDestination& dest, const std::string& label,
                                      const std::optional<AddressPurpose>& purpose);
    /** The same in one database transaction; when it does not commit, the entry is as it was,
     *  in memory too (notified again), and the answer is false. */
    bool SetAddressBookEntry(const CTxDestination& dest, const std::string& label,
                             const std::optional<AddressPurpose>& purpose);
    /** Erases the entry of a destination the wallet does not own, with its records; refuses an
     *  owned one. Takes the wallet lock; notifies CT_DELETED after releasing it. */
    [[nodiscard]] bool DelAddressBookWithDB(WalletBatch& batch, const CTxDestination& dest);
    /** DelAddressBookWithDB inside one database transaction; true only when it committed, and
     *  otherwise the entry is back in memory (notified again). */
    [[nodiscard]] bool DelAddressBook(const CTxDestination& dest);
    /** Moves the entry of `from`, a destination the wallet does not own, to `to` with `label` and
     *  `purpose`: the erasure and the new records in one database transaction, so the file holds
     *  either entry, never neither. When it does not commit both entries are as they were, in
     *  memory too (notified again), and the answer is false. */
    [[nodiscard]] bool MoveAddressBookEntry(const CTxDestination& from, const CTxDestination& to,
                                            const std::string& label, AddressPurpose purpose);
    /** A copy of the entry of `dest`, change entries included. Takes the wallet lock. */
    std::optional<AddressBookEntry> AddressBookEntryOf(const CTxDestination& dest) const;
    /** Puts back `entry` as the entry of `dest` (none: erased) after a write the file did not
     *  take, and notifies the change after releasing the wallet lock. */
    void RestoreAddressBookEntry(const CTxDestination& dest, const std::optional<AddressBookEntry>& entry);
    /** Every receive request's value, entries in destination order, requests in id order. */
    std::vector<std::string> GetAddressReceiveRequests() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Stores the request, and only then keeps it in memory. */
    [[nodiscard]] bool SetReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id,
                                         const std::string& value) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Erases the request's record, and only then forgets it. */
    [[nodiscard]] bool EraseReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    void LoadReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& value)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Coins at `dest` have been spent from. */
    bool IsUsedDestination(const CTxDestination& dest) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The script's destination, or (legacy wallets) a form of a key it involves, is used. */
    bool IsUsedScript(const CScript& script) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Sets or clears the used mark in memory, then stores or erases its record; false for no
     *  destination or a failed write (memory keeps the change). */
    [[nodiscard]] bool SetUsedMark(WalletBatch& batch, const CTxDestination& dest, bool used)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    void LoadUsedMark(const CTxDestination& dest) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Gives output `n` of wallet transaction `txid` the used mark `used` when it is the wallet's
     *  and differs; a destination newly marked used joins `tx_destinations`. */
    void UpdatePreviouslySpentMark(WalletBatch& batch, const uint256& txid, unsigned int n, bool used,
                                   std::set<CTxDestination>& tx_destinations) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Clears the caches of the transactions with an output to one of `destinations`. */
    void MarkDestinationsDirty(const std::set<CTxDestination>& destinations) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Sets the paid-to mark of every output's destination, foreign ones included. */
    void MarkPaidDestinations(const CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Whether one of `scripts` was paid to; the visitor then sees the paying transactions or
     *  outputs, in transaction-map order. */
    bool FindAddressUsage(const std::set<CScript>& scripts, const AddressUsageVisitor& visitor) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    // Receive destinations and descriptors.
    /** A new receive destination of `type`, labelled `label` with purpose receive. Takes the
     *  wallet lock. */
    util::Result<CTxDestination> NewReceiveDestination(OutputType type, const std::string& label);
    /** Watches `scripts` in the legacy manager and, with `apply_label`, labels those with a
     *  destination (purpose receive) in one database transaction. False without a legacy
     *  manager, when it refuses, or when the file did not take the labels (none is then shown;
     *  the scripts stay watched). */
    [[nodiscard]] bool ImportScriptPubKeyList(const std::string& label, const std::set<CScript>& scripts,
                                              bool have_solving_data, bool apply_label, int64_t timestamp)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Adds `desc` (or updates the manager already holding it) and, in one database transaction,
     *  stores the private keys of `signing_provider`, tops it up, labels a non-ranged external
     *  descriptor's scripts and stores the descriptor; with `active` (for a descriptor of one
     *  output type) it also makes the manager the active one of its type and side, or, when
     *  false, no longer that active one. An error (with a log line) on failure, naming the write
     *  that failed: the wallet's managers are then as before it, a new manager gone with its
     *  scripts, an updated one back to its old descriptor, range and keys, the active ones as
     *  they were, and the labels and the birth time as they were. */
    [[nodiscard]] util::Result<DescriptorScriptPubKeyMan*>
    AddWalletDescriptor(WalletDescriptor& desc, const FlatSigningProvider& signing_provider, const std::string& label,
                        bool internal, std::optional<bool> active = std::nullopt)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    // Locked outputs, which coin selection leaves alone. The caller holds the wallet lock.
    /** Locks `output`; with a batch also stores the lock (rewriting it when already locked) and
     *  returns that write's result: a lock the file did not take leaves the output as it was. */
    [[nodiscard]] bool LockOutput(const COutPoint& output, WalletBatch* batch = nullptr)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Unlocks `output`; with a batch, erases the record of a locked one and returns that
     *  result: a record that stays keeps the output locked. True when nothing had to be
     *  written. */
    bool UnlockOutput(const COutPoint& output, WalletBatch* batch = nullptr) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Erases the record of every locked output in one database transaction, then unlocks all;
     *  false, with every lock kept, when the file did not take the erasures. */
    [[nodiscard]] bool UnlockAllOutputs() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool IsOutputLocked(const COutPoint& output) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Appends every locked output, in outpoint order. */
    void ListLockedOutputs(std::vector<COutPoint>& outputs) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    // Ownership, debit, spends and conflicts. The caller holds the wallet lock unless said
    // otherwise.
    /** The highest answer of the managers that produced `script`, else the full legacy
     *  manager's, else ISMINE_NO. */
    isminetype IsMineScript(const CScript& script) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    isminetype IsMineOutput(const CTxOut& txout) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    isminetype IsMineDestination(const CTxDestination& dest) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** ISMINE_NO unless the outpoint is an output of a wallet transaction. */
    isminetype IsMineOutPoint(const COutPoint& outpoint) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool TxHasMineOutput(const CTransaction& tx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Some input spends an owned output of a wallet transaction. Takes the wallet lock. */
    bool TxSpendsMineOutput(const CTransaction& tx) const;
    /** The value of the wallet output `txin` spends, when its ownership matches `filter`; else 0.
     *  Takes the wallet lock. */
    CAmount GetInputDebit(const CTxIn& txin, const isminefilter& filter) const;
    /** The sum of GetInputDebit; throws std::runtime_error "GetDebit: value out of range". */
    CAmount GetDebit(const CTransaction& tx, const isminefilter& filter) const;
    const CWalletTx* FindWalletTx(const uint256& hash) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    CWalletTx* FindWalletTx(const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    const CWalletTx* FindWalletTx(const Txid& txid) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex)
    {
        return FindWalletTx(txid.ToUint256());
    }
    CWalletTx* FindWalletTx(const Txid& txid) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex)
    {
        return FindWalletTx(txid.ToUint256());
    }
    /** Clears the caches of the wallet transactions whose outputs `tx` spends. */
    void InvalidateSpentTxCaches(const CTransaction& tx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** In the wallet, not abandoned, depth 0 and not in the pool. Takes the wallet lock. */
    bool CanAbandonTx(const uint256& hash) const;
    /** The spenders (itself included) of each input that more than one wallet transaction
     *  spends; empty for a transaction not in the wallet. */
    std::set<uint256> TxConflictIds(const uint256& hash) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** TxConflictIds without the transaction itself. */
    std::set<uint256> TxConflicts(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** A wallet transaction spends `outpoint` that is neither abandoned nor block-conflicted and
     *  has no pool conflicts. */
    bool IsOutputSpent(const COutPoint& outpoint) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** IsOutputSpent for output `n` of `wtx`, a transaction of this wallet, from its spender
     *  links alone. */
    bool IsOutputSpent(const CWalletTx& wtx, uint32_t n) const;
    /** IsOutputSpent for some output of `tx`. */
    bool TxOutputsSpentInWallet(const CTransaction& tx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Records that `spender` spends `outpoint`, unlocks it (erasing its record through `batch`,
     *  or a new batch) and syncs the metadata of its spenders. */
    void AddOutpointSpend(const COutPoint& outpoint, const uint256& spender, WalletBatch* batch = nullptr)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** AddOutpointSpend for each input; nothing for a coinbase. */
    void AddTxSpends(const CWalletTx& wtx, WalletBatch* batch = nullptr) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Gives `wtx`, placed in the transaction map, its spender links anew: one for every entry
     *  of the spends index naming one of its outputs and a spender the wallet holds, and one in
     *  each held parent for every entry already naming `wtx` as spender. Whoever adds to the map
     *  or fills an entry's transaction calls it before indexing that transaction's own spends. */
    void LinkSpends(CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Takes `wtx`, about to leave the transaction map, out of its parents' spender links. */
    void UnlinkSpends(const CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Takes the transaction `hash` out of memory: the order index, the spender links, its own
     *  entries of the spends index (another spender of the same outputs keeps its own), the map,
     *  and the paid marks only it gave (UnmarkPaidDestinations). Raises no notification; nothing
     *  for an id the wallet does not hold. */
    void EraseTxFromMemory(const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** After `tx` left the transaction map: its destinations that no transaction still held pays
     *  are no longer paid, and an address-book entry that held nothing else goes, as a load
     *  finds them. */
    void UnmarkPaidDestinations(const CTransaction& tx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    using TxSpends = std::unordered_multimap<COutPoint, uint256, CoinOutPointHasher>;
    /** Gives the spenders in `range` that differ only in signatures the metadata of the oldest. */
    void SyncSpendMetadata(std::pair<TxSpends::iterator, TxSpends::iterator> range)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    // Members, in the order in which they are made and the reverse of the order in which they
    // are destroyed.

    /** The decrypted master key while the wallet is unlocked; locked memory, wiped when
     *  released. */
    CKeyingMaterial m_master_key_material;
    /** A running rescan stops at its next block. */
    std::atomic<bool> m_abort_rescan{false};
    /** A rescan holds the wallet. */
    std::atomic<bool> m_scanning{false};
    std::atomic<bool> m_scanning_with_passphrase{false};
    /** When the running rescan was reserved. */
    std::atomic<std::chrono::steady_clock::time_point> m_scanning_start{std::chrono::steady_clock::time_point{}};
    /** Fraction of the running rescan done, 0 to 1. */
    std::atomic<double> m_scanning_progress{0};
    int m_wallet_version GUARDED_BY(m_wallet_mutex){FEATURE_BASELINE};
    /** Earliest time of the next rebroadcast of unconfirmed transactions. */
    NodeClock::time_point m_next_resend;
    /** What NoteStartupRefusals remembered. */
    std::set<uint256> m_startup_refused GUARDED_BY(m_wallet_mutex);
    /** Of those, the ones to try at a height: the first at which the pool can take them, by
     *  their inputs' blocks, a coinbase's maturity and their lock times. */
    std::multimap<int, uint256> m_startup_retry_at GUARDED_BY(m_wallet_mutex);
    /** Of those, the ones with an input of the wallet's that is neither in a block of the active
     *  chain nor in the pool: their height is known once it is. */
    std::set<uint256> m_startup_waiting GUARDED_BY(m_wallet_mutex);
    int m_startup_retry_height GUARDED_BY(m_wallet_mutex){-1};
    /** The stored best block's locator entries while the block index knows none of them: its
     *  height is looked up again at each block until it is known or the node has finished
     *  loading blocks. Empty otherwise. */
    std::vector<uint256> m_startup_unknown_best GUARDED_BY(m_wallet_mutex);
    /** ReplayMempool is handing the pool over. */
    bool m_replaying_mempool GUARDED_BY(m_wallet_mutex){false};
    /** The wallet submits its transactions to the memory pool and relays them. */
    bool m_broadcast_transactions{false};
    /** Local time, in seconds, at which the last tip update arrived. */
    std::atomic<int64_t> m_best_block_time{0};
    /** Time of the oldest key or transaction, in seconds; only ever lowered. */
    std::atomic<int64_t> m_birth_time{std::numeric_limits<int64_t>::max()};
    /** For every input of every stored transaction: the spent output and the spender's id. Every
     *  entry whose output and spender are both in the wallet is mirrored by a link in the spent
     *  transaction's `m_spenders`; only `AddOutpointSpend`, `LinkSpends` and `UnlinkSpends`
     *  change the two together. */
    TxSpends m_tx_spends GUARDED_BY(m_wallet_mutex);
    std::atomic<uint64_t> m_wallet_flags{0};
    /** Not owned; may be null. */
    interfaces::Chain* m_chain;
    /** Empty for the default wallet. */
    std::string m_name;
    std::unique_ptr<WalletDatabase> m_database;
    /** Null and -1 while no block has been processed. */
    uint256 m_last_block_processed_hash GUARDED_BY(m_wallet_mutex);
    int m_last_block_processed_height GUARDED_BY(m_wallet_mutex){-1};
    /** While a UTXO snapshot is in use, the height up to which the background chain state has
     *  validated; -1 otherwise. */
    int m_background_validated_height GUARDED_BY(m_wallet_mutex){-1};
    /** The first block the running scan has not done; set while one runs. */
    std::optional<int> m_scan_pending_height GUARDED_BY(m_wallet_mutex);
    /** The first block a scan that stopped before its end left undone: owed until the next load,
     *  which scans from the best block written below it. */
    std::optional<int> m_scan_owed_height GUARDED_BY(m_wallet_mutex);
    /** The first block whose records could not be written. */
    std::optional<int> m_unwritten_height GUARDED_BY(m_wallet_mutex);
    /** The best block the file held when the load found the chain behind it; null once the
     *  chain has passed it, or the node has its best chain without it. */
    CBlockLocator m_held_best GUARDED_BY(m_wallet_mutex);
    /** Why that block's records could not be written (the file and the system's reason). */
    std::string m_unwritten_reason GUARDED_BY(m_wallet_mutex);
    /** See ChainClientId. */
    std::string m_chain_client_id GUARDED_BY(m_wallet_mutex);
    /** What a block's payments change beside its transactions: the key managers they may move
     *  (a descriptor's next index and range; the legacy key pool, its keys and HD chain), and
     *  the address-book entries they add. A rolled-back commit leaves these in memory only,
     *  where the next unit would find nothing to write. */
    struct PaidRecords {
        std::set<uint256> managers;
        std::set<CTxDestination> entries;
    };
    /** Those of the block being synced (a notification's or a scan's unit). */
    PaidRecords m_unit_paid_records GUARDED_BY(m_wallet_mutex);
    /** Those of the blocks from m_unwritten_height on and of m_unwritten_pool_txs, written with
     *  their transactions. */
    PaidRecords m_held_back_paid_records GUARDED_BY(m_wallet_mutex);
    /** The pool transactions memory holds whose records could not be written. */
    std::set<uint256> m_unwritten_pool_txs GUARDED_BY(m_wallet_mutex);
    /** The active receive-side and change-side manager per output type; not owning. */
    std::map<OutputType, ScriptPubKeyMan*> m_external_spk_managers GUARDED_BY(m_wallet_mutex);
    std::map<OutputType, ScriptPubKeyMan*> m_internal_spk_managers GUARDED_BY(m_wallet_mutex);
    /** Every key manager by its 32-byte id. */
    std::map<uint256, std::unique_ptr<ScriptPubKeyMan>> m_spk_managers GUARDED_BY(m_wallet_mutex);
    /** Whether ConnectKeyManagerSignals ran: a legacy manager set up after it is forwarded at once. */
    bool m_forwards_key_manager_signals GUARDED_BY(m_wallet_mutex){false};
    /** The descriptor managers that know a script, in the order they reported it. */
    std::unordered_map<CScript, std::vector<ScriptPubKeyMan*>, ScriptSaltedHasher>
        m_script_spk_cache GUARDED_BY(m_wallet_mutex);
    /** The wallet lock. */
    mutable RecursiveMutex m_wallet_mutex ACQUIRED_AFTER(m_relock_mutex);
    /** The encrypted master keys by id. */
    std::map<uint32_t, CMasterKey> m_master_keys GUARDED_BY(m_wallet_mutex);
    /** Whether `m_master_keys` is non-empty, readable without the lock; written with it. */
    std::atomic<bool> m_has_master_keys{false};
    uint32_t m_master_key_max_id GUARDED_BY(m_wallet_mutex){0};
    /** The stored transactions by transaction id; walks over it visit them in a dense order. */
    WalletTxMap mapWallet GUARDED_BY(m_wallet_mutex);
    /** The stored transactions by order position. */
    std::multimap<int64_t, CWalletTx*> m_tx_ordered GUARDED_BY(m_wallet_mutex);
    /** The sizes of the transaction map, the spends index and the script cache. */
    using RelevanceSizes = std::array<size_t, 3>;
    RelevanceSizes CurrentRelevanceSizes() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex)
    {
        return {mapWallet.size(), m_tx_spends.size(), m_script_spk_cache.size()};
    }
    /** Keeps the relevance filter in step after one insert into those maps that added `key`:
     *  the filter follows only when it was in step with the sizes `before` the insert; else the
     *  next MayConcernWallet builds it anew. */
    void NoteRelevanceKey(uint64_t key, const RelevanceSizes& before) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The keys of the transaction map, the spends index and the script cache, for
     *  MayConcernWallet. In step with the maps while `m_relevance_sizes` equals their sizes; any
     *  other change of the maps (an erase, an insert past NoteRelevanceKey) breaks the equality,
     *  and the filter is then rebuilt before its next use. */
    mutable TxRelevanceFilter m_relevance_filter;
    mutable RelevanceSizes m_relevance_sizes{SIZE_MAX, SIZE_MAX, SIZE_MAX};
    int64_t m_order_pos_next GUARDED_BY(m_wallet_mutex){0};
    /** An order position was handed out inside the open shared transaction and the next one is
     *  yet to be stored with its commit. */
    bool m_order_pos_next_unstored GUARDED_BY(m_wallet_mutex){false};
    std::map<CTxDestination, AddressBookEntry> m_address_book GUARDED_BY(m_wallet_mutex);
    /** Outputs locked against spending; the bool tells whether the lock was taken with a batch
     *  (its record written). */
    std::map<COutPoint, bool> m_locked_coins GUARDED_BY(m_wallet_mutex);
    /** The chain subscription; destroying it unsubscribes. */
    std::unique_ptr<interfaces::Handler> m_chain_notifications_handler;
    /** When a timed unlock ends, in seconds. */
    int64_t m_relock_time{0};
    /** Serialises timed unlocks. */
    Mutex m_unlock_mutex;
    /** Held while the decrypted master key must not be forgotten; taken before the wallet lock. */
    mutable RecursiveMutex m_relock_mutex ACQUIRED_AFTER(m_unlock_mutex);

    // Settings ("-paytxfee", "-txconfirmtarget", "-spendzeroconfchange", "-walletrbf",
    // "-mintxfee", "-fallbackfee", "-discardfee", "-consolidatefeerate", "-maxapsfee",
    // "-addresstype", "-changetype", "-maxtxfee", "-keypool", "-walletnotify"). A running wallet's
    // address type and replaceability signalling change only through their setters.
    CFeeRate m_pay_tx_fee{0};
    unsigned int m_confirm_target{DEFAULT_TX_CONFIRM_TARGET};
    bool m_spend_zero_conf_change{DEFAULT_SPEND_ZEROCONF_CHANGE};
    bool m_signal_rbf GUARDED_BY(m_wallet_mutex){DEFAULT_WALLET_RBF};
    /** True exactly when `m_fallback_fee` is not 0. */
    bool m_allow_fallback_fee{true};
    CFeeRate m_min_fee{0};
    CFeeRate m_fallback_fee{DEFAULT_FALLBACK_FEE};
    CFeeRate m_discard_rate{DEFAULT_DISCARD_FEE};
    CFeeRate m_consolidate_feerate{DEFAULT_CONSOLIDATE_FEERATE};
    /** Extra fee accepted to avoid partial spends; -1 switches that off. */
    CAmount m_max_aps_fee{DEFAULT_MAX_AVOIDPARTIALSPEND_FEE};
    OutputType m_default_address_type GUARDED_BY(m_wallet_mutex){DEFAULT_ADDRESS_TYPE};
    /** Unset: chosen per transaction. */
    std::optional<OutputType> m_default_change_type;
    CAmount m_default_max_tx_fee{DEFAULT_TRANSACTION_MAXFEE};
    int64_t m_keypool_size{DEFAULT_KEYPOOL_SIZE};
    std::vector<std::string> m_walletnotify_commands;
    /** Runs the -walletnotify commands in order, one at a time; made on first use. */
    std::unique_ptr<NotifyWorker> m_walletnotify_worker GUARDED_BY(m_wallet_mutex);
    /** While RunInSharedTxn runs: the stand-in database its thread writes through, and that
     *  thread (read by GetDatabase on any thread, so atomic; the stand-in is touched only by
     *  its own thread). */
    std::unique_ptr<SharedTxnDatabase> m_shared_txn;
    std::atomic<std::thread::id> m_shared_txn_thread{};
    /** While SyncScannedBlock runs: its thread, the managers owing their top-up (in the order
     *  they came to owe it) and the scripts top-ups derived meanwhile. */
    std::atomic<std::thread::id> m_top_up_later_thread{};
    std::vector<DescriptorScriptPubKeyMan*> m_top_ups_owed GUARDED_BY(m_wallet_mutex);
    std::set<CScript> m_scripts_derived_later GUARDED_BY(m_wallet_mutex);

    // Signals.
    /** The wallet is about to be unloaded. */
    boost::signals2::signal<void()> NotifyUnload;
    boost::signals2::signal<void(const CTxDestination& address, const std::string& label, bool is_mine,
                                 AddressPurpose purpose, ChangeType status)>
        NotifyAddressBookChanged;
    boost::signals2::signal<void(const uint256& txid, ChangeType status)> NotifyTransactionChanged;
    /** Progress of a long operation; 100 ends it. */
    boost::signals2::signal<void(const std::string& title, int percent)> ShowProgress;
    boost::signals2::signal<void(bool have_watch_only)> NotifyWatchonlyChanged;
    boost::signals2::signal<void()> NotifyCanGetAddressesChanged;
    /** Encryption or lock status changed. */
    boost::signals2::signal<void(CWallet* wallet)> NotifyStatusChanged;
};

/** A key-pool destination held until it is kept or returned; returned when the object goes. */
class ReservedDestination
{
public:
    ReservedDestination(CWallet* wallet, OutputType type) : m_wallet{wallet}, m_type{type} {}
    ReservedDestination(const ReservedDestination&) = delete;
    ReservedDestination& operator=(const ReservedDestination&) = delete;
    ~ReservedDestination() { Release(); }

    /** The reserved destination, asking the active manager of the type for one the first time.
     *  Caller holds the wallet lock. */
    util::Result<CTxDestination> Reserve(bool internal);
    /** The destination stays used, its pool entry erased from the file. Where that erase fails
     *  the destination goes back to its pool, and the error names the write failure. */
    [[nodiscard]] util::Result<void> Keep();
    /** Keep for a destination that a transaction already sent pays: a failed erase is logged,
     *  never undone (the next load finds the entry used through that transaction). */
    void KeepInUse();
    /** The destination goes back to its pool. */
    void Release();

    CWallet* const m_wallet;
    ScriptPubKeyMan* m_manager{nullptr};
    const OutputType m_type;
    int64_t m_index{-1};
    CTxDestination m_destination{CNoDestination{}};
    bool m_internal{false};
};

/** The height of the newest block of a stored locator, worked out from the first entry `chain`
 *  knows: the entries are one block apart for the first eleven, then each gap doubles. None when
 *  the block index knows none of them (a reindex is rebuilding it, or the locator is empty):
 *  the wallet's block may still come, at a height nobody can tell yet. After a crash the newest
 *  entries may be blocks the node never kept. */
std::optional<int> LocatorTipHeight(interfaces::Chain& chain, const CBlockLocator& locator);

/** `result`, or "Error: Generated address is not the requested type." when its destination is
 *  not of `type`. */
util::Result<CTxDestination> MatchRequestedType(util::Result<CTxDestination> result, OutputType type);

/** What wallet creation makes of a load's grade: a warning (and whether the chain must be
 *  rescanned), or the error that ends it. `file` is the database's file name. */
struct LoadOutcome {
    std::optional<bilingual_str> warning;
    std::optional<bilingual_str> error;
    bool rescan{false};
};
LoadOutcome JudgeLoadResult(DBErrors result, const std::string& file, const std::string& write_failure = {});

/** The stretching count that makes one passphrase derivation take about 100 ms: the mean of
 *  two estimates, one from a timed run of `first_count` iterations and one from a timed run of
 *  the first estimate; never below 25,000. `time_derivation` runs a derivation with the given
 *  count and answers how long it took. A duration of 0 counts as 1 ns, and each estimate stays
 *  below 2^31, so that neither a coarse clock nor the sum can give a wrong count. */
uint32_t ChooseDeriveIterations(uint32_t first_count,
                                const std::function<std::chrono::nanoseconds(uint32_t count)>& time_derivation);
/** Test-only: set, ChooseDeriveIterations answers 25,000 without timing anything, so that tests
 *  that encrypt and unlock many wallets do not spend a tenth of a second on each derivation. */
extern std::atomic<bool> g_fewest_derive_iterations_for_testing;
/** Times one derivation of `passphrase` with `master_key`'s salt and method; both must outlive
 *  the function. */
std::function<std::chrono::nanoseconds(uint32_t count)> TimedDerivation(const SecureString& passphrase,
                                                                        const CMasterKey& master_key);

/** Resubmits the transactions of every loaded wallet whose resend time has come. */
void ResendDueWalletTransactions(WalletContext& context);

/** Commands that may wait to run for one wallet's -walletnotify; beyond, each is dropped with a
 *  log line. */
inline constexpr size_t MAX_QUEUED_WALLET_NOTIFY{100'000};
/** How long unloading a wallet waits for its running -walletnotify command. */
inline constexpr std::chrono::milliseconds WALLET_NOTIFY_STOP_WAIT{2000};

/** `format` with every "%s" replaced by `txid_hex`, then "%b" by `block`, "%h" by `height` and
 *  "%w" by `quoted_name`, in that order. */
std::string WalletNotifyCommand(std::string_view format, std::string_view txid_hex, std::string_view block,
                                std::string_view height, std::string_view quoted_name);

} // namespace wallet

/** Raised for every transaction a wallet stores or sees again, with the block hash its state
 *  serialises (zero when unconfirmed). Process-wide; nothing here connects to it. */
extern boost::signals2::signal<void(const CTransactionRef& tx, const uint256& block_hash)> g_wallet_tx_notification;

#endif // HALMIRET_WALLET_WALLET_H
