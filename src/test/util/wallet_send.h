#ifndef HALMIRET_TEST_UTIL_WALLET_SEND_H
#define HALMIRET_TEST_UTIL_WALLET_SEND_H

// What the transaction-building and fee-bumping tests share: a descriptor wallet over the fake
// chain with bech32, ML-DSA-44, ML-DSA-87 and legacy key-hash managers, whose last processed
// block is a current tip the chain knows, and helpers that give the wallet confirmed coins
// (also entered in the chain's coin set) and make outside destinations. The wallet's writes can
// be made to fail. Single-threaded.

#include <kernel/chainparams_select.h>
#include <script/addresstype.h>
#include <test/util/ecc.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_spend.h>
#include <util/chaintype.h>
#include <util/time.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace test {

class SendFixture : public ::testing::Test
{
protected:
    static constexpr int TIP{300};

    static uint256 Id(uint32_t n, uint8_t tag)
    {
        uint256 h;
        for (int b = 0; b < 4; ++b) *(h.begin() + b) = static_cast<uint8_t>(n >> (8 * b));
        *(h.begin() + 4) = tag;
        return h;
    }

    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        m_now = GetTimeSeconds();
        w = MakeTestWallet(m_dir / "w", &chain, "w", &m_db);
        w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        chain.blocks[Id(TIP, 1)] = FakeChain::Block{TIP, m_now, m_now, m_now, true, {}};
        LOCK(w->m_wallet_mutex);
        w->SetLastBlockProcessedInMem(TIP, Id(TIP, 1));
        const std::string x = FixedXprv(31);
        bech32 = &AddDescriptorManager(*w, "wpkh(" + x + "/0/*)", 40);
        mldsa44 = &AddDescriptorManager(*w, "mldsa(" + x + "/1/*)", 4);
        mldsa87 = &AddDescriptorManager(*w, "mldsa87(" + x + "/2/*)", 4);
        legacy = &AddDescriptorManager(*w, "pkh(" + x + "/3/*)", 4);
    }

    /** A transaction from outside paying `outputs`, confirmed `depth` blocks deep (0: in the
     *  pool); its outputs enter the chain's coin set. */
    CTransactionRef Fund(const std::vector<CTxOut>& outputs, int depth = 10)
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Id(++m_n, 7)), 0});
        mtx.vout = outputs;
        CTransactionRef tx = MakeTransactionRef(std::move(mtx));
        wallet::TxState state = wallet::TxStateInMempool{};
        if (depth > 0) state = wallet::TxStateConfirmed{Id(TIP - depth + 1, 1), TIP - depth + 1, 0};
        PutWalletTx(*w, tx, state, 1000 + m_n);
        if (depth == 0) chain.mempool.insert(tx->GetHash());
        for (uint32_t i = 0; i < tx->vout.size(); ++i) {
            Coin coin;
            coin.out = tx->vout[i];
            coin.nHeight = depth > 0 ? TIP - depth + 1 : 0;
            chain.utxos[COutPoint{tx->GetHash(), i}] = coin;
        }
        return tx;
    }

    /** A destination of nobody in the wallet. */
    static CTxDestination Outside(uint8_t n)
    {
        uint160 h;
        *h.begin() = n;
        *(h.begin() + 1) = 0x5e;
        return WitnessV0KeyHash{h};
    }

    /** A coin control paying exactly `rate` per 1,000 vB, with change to the wallet's bech32
     *  script `change_index`. */
    wallet::CCoinControl Control(CAmount rate = 1000, int change_index = 39) const
    {
        wallet::CCoinControl cc;
        cc.m_fee_rate = CFeeRate{rate};
        cc.m_override_fee_rate = true;
        CTxDestination change;
        ExtractDestination(ScriptAt(*bech32, change_index), change);
        cc.m_change_destination = change;
        return cc;
    }

    TempDir m_dir;
    FakeChain chain;
    std::unique_ptr<wallet::CWallet> w;
    /** The wallet's database, whose writes can be made to fail. */
    FaultyDatabase* m_db{nullptr};
    wallet::DescriptorScriptPubKeyMan* bech32{nullptr};
    wallet::DescriptorScriptPubKeyMan* mldsa44{nullptr};
    wallet::DescriptorScriptPubKeyMan* mldsa87{nullptr};
    wallet::DescriptorScriptPubKeyMan* legacy{nullptr};
    int64_t m_now{0};
    uint32_t m_n{0};
};

} // namespace test

#endif // HALMIRET_TEST_UTIL_WALLET_SEND_H
