#ifndef HALMIRET_TEST_UTIL_WALLET_CHAIN_H
#define HALMIRET_TEST_UTIL_WALLET_CHAIN_H

// What the wallet-object tests share: a chain interface without a node (a table of known blocks
// answers block lookups, a table of unspent outputs answers coin lookups, broadcasts are recorded
// and accepted or refused as the test says, fee rates, memory-pool membership, ancestry and bump
// fees are what the test sets, and everything else gives an empty or default answer), and a
// wallet over a fresh SQLite file whose batches can be made to fail. Single-threaded; one chain
// per test.

#include <coins/coins.h>
#include <common/messages.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <kernel/chain.h>
#include <policy/rbf.h>
#include <rpc/server.h>
#include <test/util/wallet_storage.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace test {

class FakeChain : public interfaces::Chain
{
public:
    struct Block {
        int height{0};
        int64_t time{0};
        int64_t max_time{0};
        int64_t mtp_time{0};
        bool in_active_chain{true};
        CBlockLocator locator{};
    };
    std::map<uint256, Block> blocks;
    /** The height getTipHeight answers; none (no tip) by default. */
    std::optional<int> tip_height;
    /** What broadcastTransaction answers; refusals give `refusal` as the reason. */
    bool accept_broadcasts{true};
    std::string refusal{"refused"};
    bool ready_to_broadcast{true};
    /** Broadcasts of these are refused whatever `accept_broadcasts` says. */
    std::set<Txid> refused;
    std::vector<Txid> broadcasts;
    std::vector<bool> broadcast_relay;
    int replays{0};
    /** What a replay of the pool hands the receiver, in this order. */
    std::vector<CTransactionRef> replayed;
    /** The transactions the pool is said to hold. */
    std::set<Txid> mempool;
    /** Called on every pool question, before it is answered (a test looks at the caller's locks). */
    std::function<void()> on_mempool_query;
    /** The unspent outputs fillCoins knows. */
    std::map<COutPoint, Coin> utxos;

    // What fee and coin-selection code is told. Bump fees default to 0 for every outpoint asked.
    CFeeRate min_relay_fee{0};
    CFeeRate mempool_min_fee{0};
    CFeeRate dust_relay_fee{0};
    /** The answer of every fee estimate, and the arguments of the estimates asked for. */
    CFeeRate smart_fee{0};
    std::vector<std::pair<int, bool>> estimates_asked;
    unsigned int max_estimate_target{0};
    /** Ancestor and descendant counts by transaction; others count 0 and 0. */
    std::map<Txid, std::pair<size_t, size_t>> ancestry;
    std::map<COutPoint, CAmount> bump_fees;
    /** Set: bumpFeesPerOutpoint answers nothing, as the node does for a cluster too large to
     *  estimate. */
    bool bump_fees_unknown{false};
    /** What bumpFeeTotal answers; none gives the sum of `bump_fees` over the outpoints. */
    std::optional<std::optional<CAmount>> bump_fee_total;
    int bump_fee_total_calls{0};
    unsigned int limit_ancestors{0};
    unsigned int limit_descendants{0};
    /** What inInitialBlockDownload answers. */
    bool initial_download{false};
    /** What isLoadingBlocks answers. */
    bool loading_blocks{false};
    /** When set, what shutdownRequested answers (asked anew each time); otherwise no. */
    std::function<bool()> shutdown_requested;
    /** The transactions the pool is said to hold children of. */
    std::set<Txid> with_mempool_descendants;
    CFeeRate incremental_relay_fee{0};
    /** When set, checkMempoolChainLimits refuses with this message. */
    std::optional<std::string> chain_limit_error;

    std::optional<int> getTipHeight() override { return tip_height; }
    uint256 getBlockHash(int) override { return {}; }
    bool hasBlockData(int) override { return false; }
    bool findBlock(const uint256& hash, const interfaces::FoundBlock& out) override
    {
        const auto it = blocks.find(hash);
        if (it == blocks.end()) return false;
        const Block& b = it->second;
        if (out.m_hash) *out.m_hash = hash;
        if (out.m_height) *out.m_height = b.height;
        if (out.m_time) *out.m_time = b.time;
        if (out.m_max_time) *out.m_max_time = b.max_time;
        if (out.m_mtp_time) *out.m_mtp_time = b.mtp_time;
        if (out.m_in_active_chain) *out.m_in_active_chain = b.in_active_chain;
        if (out.m_locator) *out.m_locator = b.locator;
        out.found = true;
        return true;
    }
    bool findFirstBlockAfter(int64_t, int, const interfaces::FoundBlock&) override { return false; }
    /** The known block of that height in the active chain, whatever `block_hash` is. */
    bool findAncestorByHeight(const uint256&, int ancestor_height, const interfaces::FoundBlock& out) override
    {
        for (const auto& [hash, b] : blocks) {
            if (b.height == ancestor_height && b.in_active_chain) return findBlock(hash, out);
        }
        return false;
    }
    bool lookupAncestorOfHash(const uint256&, const uint256&, const interfaces::FoundBlock&) override { return false; }
    bool commonAncestorOf(const uint256&, const uint256&, const interfaces::FoundBlock&, const interfaces::FoundBlock&,
                          const interfaces::FoundBlock&) override
    {
        return false;
    }
    CBlockLocator getLocatorForBlock(const uint256&) override { return {}; }
    std::optional<int> locatorForkHeight(const CBlockLocator&) override { return std::nullopt; }
    bool hasBlocksInRange(const uint256&, int, std::optional<int>) override { return false; }
    bool havePrunedBlocks() override { return false; }
    std::optional<int> getPruneHeight() override { return std::nullopt; }
    bool hasSnapshotChain() override { return false; }
    bool inInitialBlockDownload() override { return initial_download; }
    bool isLoadingBlocks() override { return loading_blocks; }
    bool shutdownRequested() override { return shutdown_requested && shutdown_requested(); }
    double guessVerificationProgress(const uint256&) override { return 0; }
    bool blockFilterIndexAvailable(BlockFilterType) override { return false; }
    std::optional<bool> filterMatchesAnyScript(BlockFilterType, const uint256&, const FilterElementSet&) override
    {
        return std::nullopt;
    }
    bool mempoolContains(const Txid& txid) override
    {
        if (on_mempool_query) on_mempool_query();
        return mempool.contains(txid);
    }
    bool hasMempoolDescendants(const Txid& txid) override { return with_mempool_descendants.contains(txid); }
    /** The clusters mempoolClusters answers; others are outside the pool. */
    std::map<Txid, MempoolCluster> clusters;
    std::vector<MempoolCluster> mempoolClusters(const std::vector<Txid>& txids) override
    {
        std::vector<MempoolCluster> out;
        for (const Txid& txid : txids) {
            const auto it = clusters.find(txid);
            out.push_back(it == clusters.end() ? MempoolCluster{} : it->second);
        }
        return out;
    }
    void mempoolAncestryCounts(const Txid& txid, size_t& ancestors, size_t& descendants, size_t*, CAmount*) override
    {
        const auto it = ancestry.find(txid);
        ancestors = it == ancestry.end() ? 0 : it->second.first;
        descendants = it == ancestry.end() ? 0 : it->second.second;
    }
    ReplaceabilityState isRBFOptIn(const CTransaction&) override { return ReplaceabilityState::UNDETERMINED; }
    std::map<COutPoint, CAmount> bumpFeesPerOutpoint(const std::vector<COutPoint>& outpoints, const CFeeRate&) override
    {
        std::map<COutPoint, CAmount> out;
        if (bump_fees_unknown) return out;
        for (const COutPoint& o : outpoints) {
            const auto it = bump_fees.find(o);
            out[o] = it == bump_fees.end() ? 0 : it->second;
        }
        return out;
    }
    std::optional<CAmount> bumpFeeTotal(const std::vector<COutPoint>& outpoints, const CFeeRate&) override
    {
        ++bump_fee_total_calls;
        if (bump_fee_total) return *bump_fee_total;
        CAmount total = 0;
        for (const COutPoint& o : outpoints) {
            const auto it = bump_fees.find(o);
            if (it != bump_fees.end()) total += it->second;
        }
        return total;
    }
    util::Result<void> checkMempoolChainLimits(const CTransactionRef&) override
    {
        if (chain_limit_error) return util::Error{bilingual_str{*chain_limit_error, *chain_limit_error}};
        return {};
    }
    void mempoolPackageLimits(unsigned int& a, unsigned int& d) override
    {
        a = limit_ancestors;
        d = limit_descendants;
    }
    CFeeRate mempoolMinimumFeeRate() override { return mempool_min_fee; }
    CFeeRate minRelayFeeRate() override { return min_relay_fee; }
    CFeeRate incrementalRelayFeeRate() override { return incremental_relay_fee; }
    CFeeRate dustRelayFeeRate() override { return dust_relay_fee; }
    CFeeRate smartFeeEstimate(int target, bool conservative, SmartFeeDetails*) override
    {
        estimates_asked.emplace_back(target, conservative);
        return smart_fee;
    }
    unsigned int maxEstimateTarget() override { return max_estimate_target; }
    void fillCoins(std::map<COutPoint, Coin>& coins) override
    {
        for (auto& [outpoint, coin] : coins) {
            if (const auto it = utxos.find(outpoint); it != utxos.end()) coin = it->second;
        }
    }
    bool broadcastTransaction(const CTransactionRef& tx, const CAmount&, bool relay, std::string& err) override
    {
        broadcasts.push_back(tx->GetHash());
        broadcast_relay.push_back(relay);
        const bool accepted = accept_broadcasts && !refused.contains(tx->GetHash());
        if (!accepted) err = refusal;
        return accepted;
    }
    bool readyToBroadcast() override { return ready_to_broadcast; }
    node::TransactionError broadcastTransactionAndWait(const CTransactionRef& tx, const CAmount& max_tx_fee, bool relay,
                                                       std::string& err) override
    {
        return broadcastTransaction(tx, max_tx_fee, relay, err) ? node::TransactionError::OK
                                                                : node::TransactionError::REJECTED_BY_MEMPOOL;
    }
    /** findScriptCoins answers from `utxos`, leaving nothing out. */
    bool findScriptCoins(const std::set<CScript>& scripts, std::map<COutPoint, Coin>& coins,
                         ScriptCoinsLeftOut&) override
    {
        for (const auto& [outpoint, coin] : utxos) {
            if (scripts.count(coin.out.scriptPubKey)) coins.emplace(outpoint, coin);
        }
        return true;
    }
    /** With `settings_file` set, a settings file of `stored` values: updates apply to it and each
     *  write counts in `settings_writes` (failing while `settings_writable` is false). Without,
     *  every update fails and nothing is stored. */
    bool settings_file{false};
    bool settings_writable{true};
    int settings_writes{0};
    std::map<std::string, common::SettingsValue> stored;
    /** What settingValues answers, by name. */
    std::map<std::string, std::vector<common::SettingsValue>> setting_values;
    std::vector<std::string> init_messages;
    std::vector<std::string> init_warnings;
    std::vector<std::string> init_errors;
    /** The questions asked (English text) and the answer they all get. */
    std::vector<std::string> questions;
    unsigned int question_style{0};
    bool answer{false};

    std::vector<common::SettingsValue> settingValues(const std::string& name) override
    {
        const auto it = setting_values.find(name);
        return it == setting_values.end() ? std::vector<common::SettingsValue>{} : it->second;
    }
    common::SettingsValue storedSetting(const std::string& name) override
    {
        const auto it = stored.find(name);
        return it == stored.end() ? common::SettingsValue{} : it->second;
    }
    bool changeStoredSetting(const std::string& name, const interfaces::SettingsUpdate& update) override
    {
        if (!settings_file) return false;
        common::SettingsValue value = storedSetting(name);
        const std::optional<interfaces::SettingsAction> action = update(value);
        if (!action) return false;
        if (value.IsNull()) {
            stored.erase(name);
        } else {
            stored[name] = value;
        }
        if (*action == interfaces::SettingsAction::SKIP_WRITE) return true;
        if (!settings_writable) return false;
        ++settings_writes;
        return true;
    }
    bool overwriteRwSetting(const std::string& name, common::SettingsValue value, interfaces::SettingsAction action) override
    {
        return changeStoredSetting(name, [&](common::SettingsValue& v) {
            v = value;
            return std::optional{action};
        });
    }
    void showInitMessage(const std::string& message) override { init_messages.push_back(message); }
    void showInitWarning(const bilingual_str& message) override { init_warnings.push_back(message.original); }
    void showInitError(const bilingual_str& message) override { init_errors.push_back(message.original); }
    void showProgressUpdate(const std::string&, int, bool) override {}
    bool askQuestion(const bilingual_str& message, const std::string&, const std::string&, unsigned int style) override
    {
        questions.push_back(message.original);
        question_style = style;
        return answer;
    }
    std::unique_ptr<interfaces::Handler> registerRpcCommand(const CRPCCommand&) override { return nullptr; }
    void rpcRunLater(const std::string&, std::function<void()>, int64_t) override {}
    std::unique_ptr<interfaces::Handler> subscribeNotifications(std::shared_ptr<Notifications>) override
    {
        return nullptr;
    }
    void syncNotifications() override {}
    void syncNotificationsIfTipChanged(const uint256&) override {}
    void replayMempoolToNotifications(Notifications& notifications) override
    {
        ++replays;
        for (const CTransactionRef& tx : replayed) notifications.transactionAddedToMempool(tx);
    }
};

/** A wallet named `name` over a new SQLite file `file` in `dir`; `db` is set to its database. */
inline std::unique_ptr<wallet::CWallet> MakeTestWallet(const fs::path& file, interfaces::Chain* chain,
                                                       const std::string& name, FaultyDatabase** db = nullptr)
{
    wallet::DatabaseOptions options;
    options.must_create = true;
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto sqlite = wallet::CreateSQLiteDatabase(file, options, status, error);
    if (!sqlite) throw std::runtime_error(error.original);
    auto faulty = std::make_unique<FaultyDatabase>(std::move(sqlite));
    if (db) *db = faulty.get();
    return std::make_unique<wallet::CWallet>(chain, name, std::move(faulty));
}

} // namespace test

#endif // HALMIRET_TEST_UTIL_WALLET_CHAIN_H
