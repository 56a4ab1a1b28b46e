#ifndef HALMIRET_QT_TEST_COINWALLET_H
#define HALMIRET_QT_TEST_COINWALLET_H

// A wallet with coins for the send page's and coin control's tests: the fake wallet plus coins
// grouped by address, output locks (persistent or not), public keys behind key hashes, owned
// destinations, a fee rate and the wallet kinds the send page tells apart. Its minimum fee is
// the plain rate times the size, without the consensus floor, so tests see whether the
// interface applies the floor itself. A node with a settable dust relay rate goes with it, and
// a fixture that opens a wallet model with a settings model over both.

#include <qt/clientmodel.h>
#include <qt/optionsmodel.h>
#include <qt/test/fakenode.h>
#include <qt/test/fakewallet.h>
#include <qt/walletmodel.h>

#include <policy/feerate.h>
#include <script/pubkey.h>
#include <wallet/coincontrol.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class CoinWallet : public FakeWallet
{
public:
    struct Coin {
        COutPoint outpoint;
        /** The address the coin is listed under. */
        CTxDestination group;
        interfaces::WalletTxOut out;
    };
    std::vector<Coin> m_coins;
    /** Outpoint to whether the lock is persistent. */
    std::map<COutPoint, bool> m_locked;
    std::map<CKeyID, CPubKey> m_pubkeys;
    std::set<CTxDestination> m_mine;
    CAmount m_fee_per_kvb{1000};
    std::optional<CAmount> m_fixed_fee;
    CAmount m_required_fee{0};
    FeeReason m_reason{FeeReason::TARGET_85};
    unsigned int m_confirm_target{6};
    bool m_external_signer{false};
    bool m_legacy{false};

    int m_minimum_fee_calls{0};
    int m_coin_list_calls{0};
    /** The coin control of the last minimumFee call. */
    std::optional<wallet::CCoinControl> m_last_fee_control;

    /** Adds a coin of `value` paying `script`, listed under `group`; returns its outpoint. */
    COutPoint AddCoin(const CTxDestination& group, const CScript& script, CAmount value, int depth = 6, int64_t time = 1'700'000'000)
    {
        uint256 id;
        id.data()[0] = uint8_t(m_coins.size() + 1);
        id.data()[1] = uint8_t((m_coins.size() + 1) >> 8);
        id.data()[2] = uint8_t((m_coins.size() + 1) >> 16);
        Coin coin{COutPoint{Txid::FromUint256(id), uint32_t(m_coins.size() % 3)}, group, {}};
        coin.out.txout = CTxOut{value, script};
        coin.out.depth = depth;
        coin.out.time = time;
        m_coins.push_back(coin);
        return coin.outpoint;
    }
    Coin* Find(const COutPoint& outpoint)
    {
        for (Coin& coin : m_coins) {
            if (coin.outpoint == outpoint) return &coin;
        }
        return nullptr;
    }

    bool pubKeyFromScript(const CScript&, const CKeyID& key_id, CPubKey& pub_key) override
    {
        auto it{m_pubkeys.find(key_id)};
        if (it == m_pubkeys.end()) return false;
        pub_key = it->second;
        return true;
    }
    bool isMineDestination(const CTxDestination& dest) override { return m_mine.contains(dest); }
    bool lockOutput(const COutPoint& output, bool persist) override
    {
        m_locked[output] = persist;
        return true;
    }
    bool unlockOutput(const COutPoint& output) override { return m_locked.erase(output) > 0; }
    bool isOutputLocked(const COutPoint& output) override { return m_locked.contains(output); }
    void listLockedOutputs(std::vector<COutPoint>& outputs) override
    {
        for (const auto& [outpoint, persist] : m_locked) outputs.push_back(outpoint);
    }
    CAmount availableBalanceFor(const wallet::CCoinControl& coin_control) override
    {
        CAmount sum{0};
        for (const Coin& coin : m_coins) {
            if (coin_control.IsInputSelected(coin.outpoint) || coin_control.m_add_inputs) sum += coin.out.txout.nValue;
        }
        return sum;
    }
    CoinsList listCoinsByAddress() override
    {
        ++m_coin_list_calls;
        CoinsList list;
        for (const Coin& coin : m_coins) list[coin.group].emplace_back(coin.outpoint, coin.out);
        return list;
    }
    std::vector<interfaces::WalletTxOut> getCoinsForOutpoints(const std::vector<COutPoint>& outputs) override
    {
        std::vector<interfaces::WalletTxOut> result;
        for (const COutPoint& outpoint : outputs) {
            const Coin* coin{Find(outpoint)};
            result.push_back(coin ? coin->out : interfaces::WalletTxOut{});
        }
        return result;
    }
    CAmount requiredFee(unsigned int) override { return m_required_fee; }
    CAmount minimumFee(unsigned int tx_bytes, const wallet::CCoinControl& coin_control, int* returned_target, FeeReason* reason) override
    {
        ++m_minimum_fee_calls;
        m_last_fee_control = coin_control;
        if (returned_target) *returned_target = int(coin_control.m_conf_target.value_or(m_confirm_target));
        if (reason) *reason = m_reason;
        if (m_fixed_fee) return *m_fixed_fee;
        return m_fee_per_kvb * CAmount(tx_bytes) / 1000;
    }
    unsigned int confirmTarget() override { return m_confirm_target; }
    bool hasExternalSigner() override { return m_external_signer; }
    bool isLegacyWallet() override { return m_legacy; }
};

class CoinNode : public FakeNode
{
public:
    CFeeRate m_dust_rate{3000};
    CFeeRate getDustRelayFeeRate() override { return m_dust_rate; }
};

/** A wallet model over a `Wallet` fake with a settings model over a `Node` fake; fill `wallet`
 *  before Open. */
template <typename Node, typename Wallet>
struct SettingsWalletModelFixture {
    Node node;
    std::unique_ptr<OptionsModel> options{std::make_unique<OptionsModel>(node)};
    std::unique_ptr<ClientModel> client{std::make_unique<ClientModel>(node, options.get(), nullptr)};
    std::unique_ptr<Wallet> owned{std::make_unique<Wallet>()};
    Wallet* wallet{owned.get()};
    std::unique_ptr<WalletModel> model;

    ~SettingsWalletModelFixture()
    {
        model.reset();
        client.reset();
    }

    WalletModel& Open()
    {
        model = std::make_unique<WalletModel>(std::move(owned), *client, nullptr);
        return *model;
    }
};

using CoinWalletFixture = SettingsWalletModelFixture<CoinNode, CoinWallet>;

#endif
