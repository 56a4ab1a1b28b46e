#ifndef HALMIRET_TEST_UTIL_WALLET_SCRIPTED_CHAIN_H
#define HALMIRET_TEST_UTIL_WALLET_SCRIPTED_CHAIN_H

// For the rescan and attach tests: a chain interface without a node whose active chain is a list
// of synthetic blocks (a coinbase plus the transactions a test puts in), with the faults a test
// asks for: blocks whose data cannot be read, heights whose block files are gone, a pruned or
// snapshot node, a shutdown request, a hook that runs while a block is read. Subscriptions and
// prune locks are counted. And a fixture: a shared wallet over a fresh file, owning the scripts a test names,
// with the chain's tip as its last processed block. Single-threaded; one chain per test.

#include <interfaces/handler.h>
#include <primitives/block.h>
#include <test/util/wallet_owned.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace test {

class ScriptedChain : public FakeChain
{
public:
    /** Seconds between block times; block 0 is at GENESIS_TIME. */
    static constexpr int64_t GENESIS_TIME{1'600'000'000};
    static constexpr int64_t SPACING{600};

    std::vector<uint256> active;
    std::map<uint256, CBlock> data;
    /** Heights whose block data findBlock cannot read (a null block). */
    std::set<int> unreadable;
    /** Heights whose block files are gone (hasBlockData). */
    std::set<int> no_data;
    bool pruned{false};
    bool snapshot{false};
    bool shutdown{false};
    /** Runs after a block's data has been read. */
    std::function<void(const uint256& hash)> on_read;
    /** Runs after getTipHeight has read the tip (a reorganisation racing the caller). */
    std::function<void()> after_tip_height;
    int subscriptions{0};
    int unsubscriptions{0};
    std::vector<std::string> init_messages;
    CFeeRate min_relay;

    static uint256 HashAt(int height, uint8_t fork = 0)
    {
        uint256 h;
        const uint32_t n = static_cast<uint32_t>(height) + 1;
        std::copy_n(reinterpret_cast<const unsigned char*>(&n), 4, h.begin());
        *(h.begin() + 4) = fork;
        *(h.begin() + 5) = 0x5c;
        return h;
    }

    /** Appends a block holding `txs` behind its coinbase. */
    uint256 Append(const std::vector<CTransactionRef>& txs = {})
    {
        const int height = static_cast<int>(active.size());
        const uint256 hash = HashAt(height);
        CBlock block;
        block.vtx.push_back(MakeCoinbase(Script(250), 5000, static_cast<uint8_t>(height)));
        block.vtx.insert(block.vtx.end(), txs.begin(), txs.end());
        data[hash] = block;
        const int64_t time = GENESIS_TIME + height * SPACING;
        CBlockLocator locator;
        locator.vHave = {hash, active.empty() ? hash : active.front()};
        blocks[hash] = Block{.height = height, .time = time, .max_time = time, .mtp_time = time, .locator = locator};
        active.push_back(hash);
        return hash;
    }
    void Grow(int n)
    {
        for (int i = 0; i < n; ++i) Append();
    }
    int Tip() const { return static_cast<int>(active.size()) - 1; }
    /** Whether `hash` is the active block at its height. */
    bool Active(const uint256& hash) const
    {
        const auto it = blocks.find(hash);
        return it != blocks.end() && it->second.in_active_chain && it->second.height < static_cast<int>(active.size()) &&
               active[it->second.height] == hash;
    }

    std::optional<int> getTipHeight() override
    {
        if (active.empty()) return std::nullopt;
        const int tip = Tip();
        if (after_tip_height) after_tip_height();
        return tip;
    }
    uint256 getBlockHash(int height) override { return active.at(height); }
    bool hasBlockData(int height) override { return height >= 0 && height <= Tip() && !no_data.contains(height); }
    bool findBlock(const uint256& hash, const interfaces::FoundBlock& out) override
    {
        if (!FakeChain::findBlock(hash, out)) return false;
        const int height = blocks.at(hash).height;
        if (out.m_in_active_chain) *out.m_in_active_chain = Active(hash);
        if (out.m_next_block && Active(hash) && height < Tip()) fill(active[height + 1], *out.m_next_block);
        if (out.m_data) {
            *out.m_data = CBlock{};
            if (!unreadable.contains(height)) *out.m_data = data.at(hash);
            if (on_read) on_read(hash);
        }
        return true;
    }
    bool findFirstBlockAfter(int64_t min_time, int min_height, const interfaces::FoundBlock& out) override
    {
        for (int h = std::max(min_height, 0); h <= Tip(); ++h) {
            if (blocks.at(active[h]).max_time >= min_time) return FakeChain::findBlock(active[h], out);
        }
        return false;
    }
    bool findAncestorByHeight(const uint256& hash, int height, const interfaces::FoundBlock& out) override
    {
        const auto it = blocks.find(hash);
        if (it == blocks.end() || height < 0 || height > it->second.height || !Active(hash)) return false;
        return FakeChain::findBlock(active[height], out);
    }
    /** Whether the active block `ancestor_hash` is at or below `block_hash`, when that is known. */
    bool lookupAncestorOfHash(const uint256& block_hash, const uint256& ancestor_hash,
                              const interfaces::FoundBlock& out) override
    {
        const auto it = blocks.find(ancestor_hash);
        if (it == blocks.end() || !Active(ancestor_hash)) return false;
        if (blocks.contains(block_hash) && blocks.at(block_hash).height < it->second.height) return false;
        return FakeChain::findBlock(ancestor_hash, out);
    }
    /** Only blocks of the active chain have a known ancestry here. */
    bool commonAncestorOf(const uint256& hash1, const uint256& hash2, const interfaces::FoundBlock& ancestor_out,
                          const interfaces::FoundBlock& block1_out, const interfaces::FoundBlock& block2_out) override
    {
        if (!Active(hash1) || !Active(hash2)) return false;
        const int low = std::min(blocks.at(hash1).height, blocks.at(hash2).height);
        FakeChain::findBlock(active[low], ancestor_out);
        FakeChain::findBlock(hash1, block1_out);
        FakeChain::findBlock(hash2, block2_out);
        return true;
    }
    CBlockLocator getLocatorForBlock(const uint256& hash) override
    {
        if (!Active(hash)) return {};
        return blocks.at(hash).locator;
    }
    std::optional<int> locatorForkHeight(const CBlockLocator& locator) override
    {
        for (const uint256& hash : locator.vHave) {
            if (Active(hash)) return blocks.at(hash).height;
        }
        return std::nullopt;
    }
    bool havePrunedBlocks() override { return pruned; }
    /** The first height each client's prune lock keeps, by id; a dropped lock is gone. */
    std::map<std::string, int> kept_from;
    /** The holder each client's prune lock names, by id. */
    std::map<std::string, std::string> lock_holders;
    /** The ids of locks no client set (a user's): a client's lock under one is refused. */
    std::set<std::string> users_locks;
    /** Set: every lock is refused, as by a node that does not prune. */
    bool refuses_locks{false};
    bool keepBlocksFrom(const std::string& id, const std::string& holder, std::optional<int> first_height) override
    {
        if (refuses_locks) return false;
        // As the node: a lock of another holder is neither replaced nor given up.
        if (users_locks.contains(id)) return false;
        if (const auto it = lock_holders.find(id); it != lock_holders.end() && it->second != holder) return false;
        if (first_height) {
            kept_from[id] = *first_height;
            lock_holders[id] = holder;
        } else {
            kept_from.erase(id);
            lock_holders.erase(id);
        }
        return true;
    }
    /** Each client's node warning, by source. */
    std::map<std::string, std::string> client_warnings;
    void setClientWarning(const std::string& source, std::optional<bilingual_str> message) override
    {
        if (message) {
            client_warnings[source] = message->original;
        } else {
            client_warnings.erase(source);
        }
    }
    bool hasSnapshotChain() override { return snapshot; }
    bool shutdownRequested() override { return shutdown; }
    double guessVerificationProgress(const uint256& hash) override
    {
        const auto it = blocks.find(hash);
        if (it == blocks.end() || Tip() <= 0) return 0;
        return static_cast<double>(it->second.height) / Tip();
    }
    CFeeRate minRelayFeeRate() override { return min_relay; }
    void showInitMessage(const std::string& message) override { init_messages.push_back(message); }
    std::unique_ptr<interfaces::Handler> subscribeNotifications(std::shared_ptr<Notifications>) override
    {
        ++subscriptions;
        return interfaces::MakeCleanupHandler([this] { ++unsubscriptions; });
    }

private:
    void fill(const uint256& hash, const interfaces::FoundBlock& out) { FakeChain::findBlock(hash, out); }
};

/** A wallet over a fresh file on a scripted chain of `height` + 1 blocks, owning what Own gives
 *  it, with the tip as its last processed block. */
class ScriptedChainWalletTest : public ::testing::Test
{
protected:
    void MakeWallet(int height)
    {
        ChooseChainParams(ChainType::REGTEST);
        chain.Grow(height + 1);
        // Each call a wallet of its own over a new file; the chain keeps growing.
        const std::string name = "w" + std::to_string(m_wallets++);
        w = MakeTestWallet(m_dir / name, &chain, name, &db);
        w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        auto spkm = std::make_unique<TableKeyManager>(*w);
        keys = spkm.get();
        LOCK(w->m_wallet_mutex);
        w->RegisterKeyManager(SmallHash(0xee), std::move(spkm));
        w->m_birth_time = 0;
        if (!chain.active.empty()) w->SetLastBlockProcessedInMem(chain.Tip(), chain.active.back());
    }
    void Own(const CScript& script)
    {
        LOCK(w->m_wallet_mutex);
        keys->owned[script] = wallet::ISMINE_SPENDABLE;
        w->m_script_spk_cache[script].push_back(keys);
    }
    /** A payment of `value` to the owned script 1, told apart by `n`. */
    static CTransactionRef Payment(uint8_t n, CAmount value = 10'000)
    {
        return MakeTx({COutPoint{Txid::FromUint256(SmallHash(n)), 0}}, {{Script(1), value}}, n);
    }
    /** Puts `tx` into the block at `height`. */
    void Include(int height, const CTransactionRef& tx) { chain.data.at(chain.active.at(height)).vtx.push_back(tx); }
    bool Stored(const CTransactionRef& tx)
    {
        LOCK(w->m_wallet_mutex);
        return w->mapWallet.contains(tx->GetHash().ToUint256());
    }

    TempDir m_dir;
    ScriptedChain chain;
    FaultyDatabase* db{nullptr};
    std::shared_ptr<wallet::CWallet> w;
    TableKeyManager* keys{nullptr};
    int m_wallets{0};
};

} // namespace test

#endif // HALMIRET_TEST_UTIL_WALLET_SCRIPTED_CHAIN_H
