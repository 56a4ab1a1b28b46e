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
//   block and height, the background-validated height, the key-manager maps and the script
//   cache, the master keys, the transaction map with its ordered index and the next order
//   position, the address book, the locked coins and the wallet version.
// - The atomics (`m_abort_rescan` … `m_scanning_progress`, `m_best_block_time`, `m_birth_time`,
//   `m_wallet_flags`) are read without it.
// - The settings (`m_pay_tx_fee` … `m_walletnotify_commands`) are written only while the wallet
//   is being created, before other threads see it.
// - Order: `m_relock_mutex`, then the wallet lock, then a key manager's own lock.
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
#include <script/outputtype.h>
#include <script/script.h>
#include <util/amount.h>
#include <util/hasher.h>
#include <util/logging.h>
#include <util/sync.h>
#include <util/time.h>
#include <util/tinyformat.h>
#include <util/uint256.h>
#include <wallet/addressbook.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/transaction_state.h>
#include <wallet/walletutil.h>

#include <boost/signals2/signal.hpp>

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
#include <unordered_map>
#include <vector>

namespace wallet {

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
     *  std::runtime_error "UnsetWalletFlagWithDB: writing wallet flags failed" when the write
     *  fails (the bit stays cleared in memory). */
    void UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t flag);

    /** One info line "<display label> <message>"; formats carry their own newline. */
    template <typename... Params>
    void WalletLogPrintf(const char* fmt, const Params&... params) const
    {
        LogInfo("%s %s", GetDisplayLabel(), tinyformat::format(fmt, params...));
    }

    // What the key managers ask of their wallet.
    /** "[<name>]", or "[default wallet]" for the wallet with the empty name. */
    std::string GetDisplayLabel() const override;
    /** The database; a wallet without one stops the process ("static_cast<bool>(m_database)"). */
    WalletDatabase& GetDatabase() const override;
    /** Whether `m_wallet_flags` shares a bit with `flag`; lock-free. */
    bool IsWalletFlagSet(uint64_t flag) const override;
    void ClearBlankWalletFlag(WalletBatch& batch) override;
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
    void OnScriptsToppedUp(const std::set<CScript>& scripts, ScriptPubKeyMan* spkm) override;

    // Chain notifications. The chain-state-flushed one keeps its empty default.
    /** Stores the local time of the tip update, in seconds, in `m_best_block_time`. */
    void tipUpdated() override;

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
    int m_wallet_version{FEATURE_BASELINE};
    /** Earliest time of the next rebroadcast of unconfirmed transactions. */
    NodeClock::time_point m_next_resend;
    /** The wallet submits its transactions to the memory pool and relays them. */
    bool m_broadcast_transactions{false};
    /** Local time, in seconds, at which the last tip update arrived. */
    std::atomic<int64_t> m_best_block_time{0};
    /** Time of the oldest key or transaction, in seconds; only ever lowered. */
    std::atomic<int64_t> m_birth_time{std::numeric_limits<int64_t>::max()};
    /** For every input of every stored transaction: the spent output and the spender's id. */
    std::unordered_multimap<COutPoint, uint256, CoinOutPointHasher> m_tx_spends;
    std::atomic<uint64_t> m_wallet_flags{0};
    /** Not owned; may be null. */
    interfaces::Chain* m_chain;
    /** Empty for the default wallet. */
    std::string m_name;
    std::unique_ptr<WalletDatabase> m_database;
    /** Null and -1 while no block has been processed. */
    uint256 m_last_block_processed_hash;
    int m_last_block_processed_height{-1};
    /** While a UTXO snapshot is in use, the height up to which the background chain state has
     *  validated; -1 otherwise. */
    int m_background_validated_height{-1};
    /** The active receive-side and change-side manager per output type; not owning. */
    std::map<OutputType, ScriptPubKeyMan*> m_external_spk_managers;
    std::map<OutputType, ScriptPubKeyMan*> m_internal_spk_managers;
    /** Every key manager by its 32-byte id. */
    std::map<uint256, std::unique_ptr<ScriptPubKeyMan>> m_spk_managers;
    /** The descriptor managers that know a script, in the order they reported it. */
    std::unordered_map<CScript, std::vector<ScriptPubKeyMan*>, ScriptSaltedHasher> m_script_spk_cache;
    /** The wallet lock. */
    mutable RecursiveMutex m_wallet_mutex;
    /** The encrypted master keys by id. */
    std::map<uint32_t, CMasterKey> m_master_keys;
    uint32_t m_master_key_max_id{0};
    /** The stored transactions by transaction id. */
    std::unordered_map<uint256, CWalletTx, IdSaltedHasher> mapWallet;
    /** The stored transactions by order position. */
    std::multimap<int64_t, CWalletTx*> m_tx_ordered;
    int64_t m_order_pos_next{0};
    std::map<CTxDestination, AddressBookEntry> m_address_book;
    /** Outputs locked against spending; the bool tells whether the lock is stored. */
    std::map<COutPoint, bool> m_locked_coins;
    /** The chain subscription; destroying it unsubscribes. */
    std::unique_ptr<interfaces::Handler> m_chain_notifications_handler;
    /** When a timed unlock ends, in seconds. */
    int64_t m_relock_time{0};
    /** Serialises timed unlocks. */
    Mutex m_unlock_mutex;
    /** Held while the decrypted master key must not be forgotten; taken before the wallet lock. */
    mutable RecursiveMutex m_relock_mutex;

    // Settings ("-paytxfee", "-txconfirmtarget", "-spendzeroconfchange", "-walletrbf",
    // "-mintxfee", "-fallbackfee", "-discardfee", "-consolidatefeerate", "-maxapsfee",
    // "-addresstype", "-changetype", "-maxtxfee", "-keypool", "-walletnotify").
    CFeeRate m_pay_tx_fee{0};
    unsigned int m_confirm_target{DEFAULT_TX_CONFIRM_TARGET};
    bool m_spend_zero_conf_change{DEFAULT_SPEND_ZEROCONF_CHANGE};
    bool m_signal_rbf{DEFAULT_WALLET_RBF};
    /** True exactly when `m_fallback_fee` is not 0. */
    bool m_allow_fallback_fee{true};
    CFeeRate m_min_fee{0};
    CFeeRate m_fallback_fee{DEFAULT_FALLBACK_FEE};
    CFeeRate m_discard_rate{DEFAULT_DISCARD_FEE};
    CFeeRate m_consolidate_feerate{DEFAULT_CONSOLIDATE_FEERATE};
    /** Extra fee accepted to avoid partial spends; -1 switches that off. */
    CAmount m_max_aps_fee{DEFAULT_MAX_AVOIDPARTIALSPEND_FEE};
    OutputType m_default_address_type{DEFAULT_ADDRESS_TYPE};
    /** Unset: chosen per transaction. */
    std::optional<OutputType> m_default_change_type;
    CAmount m_default_max_tx_fee{DEFAULT_TRANSACTION_MAXFEE};
    int64_t m_keypool_size{DEFAULT_KEYPOOL_SIZE};
    std::vector<std::string> m_walletnotify_commands;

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

} // namespace wallet

#endif // HALMIRET_WALLET_WALLET_H
