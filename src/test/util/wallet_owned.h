#ifndef HALMIRET_TEST_UTIL_WALLET_OWNED_H
#define HALMIRET_TEST_UTIL_WALLET_OWNED_H

// For the wallet's ownership, address-book and balance tests: a key manager that owns exactly the
// scripts a test gives it (spendable or watch-only), scripts and transactions built from small
// numbers, and a wallet fixture that stores transactions as loading would (transaction map,
// ordered index, spends). Single-threaded; one fixture per test.

#include <kernel/chainparams_select.h>
#include <script/addresstype.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <util/chaintype.h>
#include <util/streams.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace test {

/** Answers IsMine from its table. */
class TableKeyManager : public wallet::ScriptPubKeyMan
{
public:
    using ScriptPubKeyMan::ScriptPubKeyMan;
    std::map<CScript, wallet::isminetype> owned;
    wallet::isminetype IsMine(const CScript& script) const override
    {
        const auto it = owned.find(script);
        return it == owned.end() ? wallet::ISMINE_NO : it->second;
    }
    bool IsActiveScript(const CScript& script) const override { return owned.contains(script); }
};

/** A 20-byte hash whose first byte is `n`. */
inline uint160 SmallHash160(uint8_t n)
{
    uint160 h;
    *h.begin() = n;
    *(h.begin() + 1) = 0xcd;
    return h;
}

inline uint256 SmallHash(uint8_t n)
{
    uint256 h;
    *h.begin() = n;
    *(h.begin() + 1) = 0xab;
    return h;
}

/** A pay-to-witness-key-hash destination numbered `n`. */
inline CTxDestination Dest(uint8_t n) { return WitnessV0KeyHash{SmallHash160(n)}; }
inline CScript Script(uint8_t n) { return ScriptForDestination(Dest(n)); }

/** A transaction spending `inputs` to (script, value) outputs; `lock_time` keeps equal ones
 *  apart. */
inline CTransactionRef MakeTx(const std::vector<COutPoint>& inputs, const std::vector<std::pair<CScript, CAmount>>& outputs,
                              uint32_t lock_time = 0, uint32_t sequence = CTxIn::SEQUENCE_FINAL)
{
    CMutableTransaction mtx;
    for (const COutPoint& in : inputs) mtx.vin.emplace_back(in, CScript{}, sequence);
    for (const auto& [script, value] : outputs) mtx.vout.emplace_back(value, script);
    mtx.nLockTime = lock_time;
    return MakeTransactionRef(std::move(mtx));
}

inline CTransactionRef MakeCoinbase(const CScript& script, CAmount value, uint8_t nonce)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{});
    const std::vector<unsigned char> tag{nonce};
    mtx.vin[0].scriptSig = CScript{} << tag << OP_1;
    mtx.vout.emplace_back(value, script);
    return MakeTransactionRef(std::move(mtx));
}

/** Whether the database holds the record of `type` keyed by `key`. */
template <typename K>
bool HasRecord(wallet::WalletDatabase& db, const std::string& type, const K& key)
{
    DataStream stream;
    stream << type << key;
    return db.MakeBatch(/*flush_on_close=*/false)->HasKey(std::move(stream));
}

inline COutPoint Out(const CTransactionRef& tx, uint32_t n) { return COutPoint{tx->GetHash(), n}; }

class OwnedWalletTest : public ::testing::Test
{
protected:
    /** The tip the wallet has processed. */
    static constexpr int TIP_HEIGHT{200};

    void SetUp() override
    {
        ChooseChainParams(ChainType::REGTEST);
        w = MakeTestWallet(m_dir / "w", &chain, "w", &db);
        w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        auto spkm = std::make_unique<TableKeyManager>(*w);
        keys = spkm.get();
        LOCK(w->m_wallet_mutex);
        w->RegisterKeyManager(SmallHash(0xee), std::move(spkm));
        w->SetLastBlockProcessedInMem(TIP_HEIGHT, SmallHash(200));
        chain.blocks[SmallHash(200)].height = TIP_HEIGHT;
    }

    /** The wallet owns `script` as `mine`. */
    void Own(const CScript& script, wallet::isminetype mine = wallet::ISMINE_SPENDABLE)
    {
        LOCK(w->m_wallet_mutex);
        keys->owned[script] = mine;
        auto& managers = w->m_script_spk_cache[script];
        if (std::find(managers.begin(), managers.end(), keys) == managers.end()) managers.push_back(keys);
    }

    /** Stores `tx` as loading does: in the map, the ordered index and the spends index. */
    wallet::CWalletTx& Store(const CTransactionRef& tx, const wallet::TxState& state)
    {
        LOCK(w->m_wallet_mutex);
        auto [it, inserted] = w->mapWallet.emplace(tx->GetHash().ToUint256(), wallet::CWalletTx{tx, state});
        wallet::CWalletTx& wtx = it->second;
        if (inserted) {
            wtx.nOrderPos = w->m_order_pos_next++;
            w->m_tx_ordered.emplace(wtx.nOrderPos, &wtx);
            w->LinkSpends(wtx);
            w->AddTxSpends(wtx);
        }
        return wtx;
    }

    /** Confirmed with `depth` blocks on top of it (its own included). */
    static wallet::TxState Confirmed(int depth) { return wallet::TxStateConfirmed{SmallHash(7), TIP_HEIGHT - depth + 1, 0}; }

    TempDir m_dir;
    FakeChain chain;
    FaultyDatabase* db{nullptr};
    std::unique_ptr<wallet::CWallet> w;
    TableKeyManager* keys{nullptr};
};

} // namespace test

#endif // HALMIRET_TEST_UTIL_WALLET_OWNED_H
