#include <validation.h>

#include <script/script_error.h>
#include <test/util/chain_builder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using test_chain::ChainBuilder;
using test_chain::KeyKind;
using test_chain::WalletCoin;

namespace {

constexpr uint32_t BLOCK_FLAGS = 0x801 | 0x4 | 0x10 | 0x200 | 0x400 | 0x6c1000;
//! Consensus flags with no bit of the non-mandatory set.
constexpr uint32_t MANDATORY_ONLY = 0x801 | 0x400000;

/** A chain with mature coins of every key kind. */
class ScriptChecksTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        chain.ExtendEmpty(1);
        for (KeyKind kind : {KeyKind::MLDSA44, KeyKind::MLDSA87, KeyKind::MLDSA44_POLICY}) {
            chain.Extend({}, {.coinbase_kind = kind});
        }
        chain.ExtendEmpty(100);
    }

    /** Spends one coin of `kind` into two outputs and enters it in a block, so that its outputs
     *  are coins of the view. */
    std::vector<WalletCoin> Fund(KeyKind kind, size_t outputs)
    {
        const CTransactionRef tx = chain.Split(chain.TakeCoin(kind), outputs, 10'000, kind);
        chain.Extend({tx});
        std::vector<WalletCoin> coins;
        for (const WalletCoin& c : chain.Spendable(kind)) {
            if (c.outpoint.hash == tx->GetHash()) coins.push_back(c);
        }
        return coins;
    }

    /** `tx` with a byte in the middle of the first witness item of input `n` flipped: a bad
     *  signature, or a key that no longer matches the output. */
    static CTransactionRef BreakSignature(const CTransaction& tx, size_t n)
    {
        CMutableTransaction mtx{tx};
        std::vector<unsigned char>& item = mtx.vin[n].scriptWitness.stack[0];
        item[item.size() / 2] ^= 0x01;
        return MakeTransactionRef(std::move(mtx));
    }

    ChainBuilder chain;
};

TEST_F(ScriptChecksTest, EveryKeyKindSpendsAndFailuresAreClassed)
{
    ValidationCache& cache = chain.Chainman().m_validation_cache;
    for (KeyKind kind : {KeyKind::ECDSA_P2WPKH, KeyKind::MLDSA44, KeyKind::MLDSA87, KeyKind::MLDSA44_POLICY}) {
        const WalletCoin coin = chain.TakeCoin(kind);
        const CTransactionRef tx = chain.Spend({coin}, {CTxOut{coin.out.nValue - 5000, chain.ScriptFor(kind)}});
        TxValidationState ok;
        PrecomputedTransactionData txdata;
        EXPECT_TRUE(CheckInputScripts(*tx, ok, chain.Coins(), BLOCK_FLAGS, true, false, txdata, cache))
            << static_cast<int>(kind) << " " << ok.ToString();

        const CTransactionRef bad = BreakSignature(*tx, 0);
        const std::string where = "input 0 of " + bad->GetHash().ToString() + " (wtxid " +
                                  bad->GetWitnessId().ToString() + "), spending " + coin.outpoint.hash.ToString() +
                                  ":" + std::to_string(coin.outpoint.n);
        // Block flags hold bits of the non-mandatory set, so even a block's failure reads as policy.
        TxValidationState policy;
        PrecomputedTransactionData d1;
        EXPECT_FALSE(CheckInputScripts(*bad, policy, chain.Coins(), BLOCK_FLAGS, true, false, d1, cache));
        EXPECT_EQ(policy.GetResult(), TxValidationResult::TX_NONSTANDARD);
        EXPECT_EQ(policy.GetRejectReason().rfind("mempool-script-verify-flag-failed (", 0), 0u) << policy.ToString();
        EXPECT_EQ(policy.GetDebugMessage(), where);

        TxValidationState consensus;
        PrecomputedTransactionData d2;
        EXPECT_FALSE(CheckInputScripts(*bad, consensus, chain.Coins(), MANDATORY_ONLY, true, false, d2, cache));
        EXPECT_EQ(consensus.GetResult(), TxValidationResult::TX_CONSENSUS);
        EXPECT_EQ(consensus.GetRejectReason().rfind("mandatory-script-verify-flag-failed (", 0), 0u);
    }
}

TEST_F(ScriptChecksTest, ExecutionCacheIsKeyedByWtxidAndFlags)
{
    ValidationCache& cache = chain.Chainman().m_validation_cache;
    const std::vector<WalletCoin> coins = Fund(KeyKind::ECDSA_P2WPKH, 3);
    ASSERT_EQ(coins.size(), 3u);
    const CTransactionRef tx = chain.Spend(coins, {CTxOut{coins[0].out.nValue, chain.ScriptFor(KeyKind::ECDSA_P2WPKH)}});

    auto jobs = [&](uint32_t flags) {
        std::vector<CScriptCheck> checks;
        TxValidationState state;
        PrecomputedTransactionData txdata;
        EXPECT_TRUE(CheckInputScripts(*tx, state, chain.Coins(), flags, true, true, txdata, cache, &checks));
        return checks.size();
    };
    // Not cached: one job per input. Queued jobs never fill the cache themselves.
    EXPECT_EQ(jobs(BLOCK_FLAGS), 3u);
    EXPECT_EQ(jobs(BLOCK_FLAGS), 3u);
    // A run at once with full-script caching stores it; the same flags then find it.
    TxValidationState state;
    PrecomputedTransactionData txdata;
    EXPECT_TRUE(CheckInputScripts(*tx, state, chain.Coins(), BLOCK_FLAGS, true, true, txdata, cache));
    EXPECT_EQ(jobs(BLOCK_FLAGS), 0u);
    EXPECT_EQ(jobs(BLOCK_FLAGS | 0x2), 3u);
    // A policy run (no full-script store) does not insert.
    PrecomputedTransactionData other;
    EXPECT_TRUE(CheckInputScripts(*tx, state, chain.Coins(), MANDATORY_ONLY, true, false, other, cache));
    EXPECT_EQ(jobs(MANDATORY_ONLY), 3u);
}

TEST_F(ScriptChecksTest, WorkersGiveTheSameVerdictsAsTheCallingThread)
{
    ValidationCache& cache = chain.Chainman().m_validation_cache;
    const std::vector<WalletCoin> coins = Fund(KeyKind::ECDSA_P2WPKH, 120);
    ASSERT_EQ(coins.size(), 120u);
    std::vector<CTransactionRef> corpus;
    std::vector<bool> good;
    for (size_t i = 0; i + 3 <= coins.size(); i += 3) {
        const std::vector<WalletCoin> ins(coins.begin() + i, coins.begin() + i + 3);
        CTransactionRef tx = chain.Spend(ins, {CTxOut{ins[0].out.nValue, chain.ScriptFor(KeyKind::ECDSA_P2WPKH)}});
        const bool broken = chain.Rng().randrange(4) == 0;
        if (broken) tx = BreakSignature(*tx, chain.Rng().randrange(3));
        corpus.push_back(tx);
        good.push_back(!broken);
    }

    const auto broken = std::count(good.begin(), good.end(), false);
    ASSERT_GT(broken, 0);
    ASSERT_LT(broken, static_cast<long>(good.size()));

    for (const int workers : {0, 3}) {
        CCheckQueue<CScriptCheck> queue{16, workers};
        // One scope per transaction: each verdict on its own.
        for (size_t t = 0; t < corpus.size(); ++t) {
            std::vector<CScriptCheck> checks;
            TxValidationState state;
            PrecomputedTransactionData txdata;
            ASSERT_TRUE(CheckInputScripts(*corpus[t], state, chain.Coins(), BLOCK_FLAGS, false, false, txdata, cache,
                                          &checks));
            CCheckQueueControl<CScriptCheck> control{queue};
            control.Add(std::move(checks));
            EXPECT_EQ(!control.Complete().has_value(), good[t]) << "workers " << workers << " tx " << t;
        }
        // The whole corpus as one block: it fails when any transaction does.
        std::vector<PrecomputedTransactionData> txdata(corpus.size());
        CCheckQueueControl<CScriptCheck> control{queue};
        for (size_t t = 0; t < corpus.size(); ++t) {
            std::vector<CScriptCheck> checks;
            TxValidationState state;
            EXPECT_TRUE(CheckInputScripts(*corpus[t], state, chain.Coins(), BLOCK_FLAGS, false, false, txdata[t], cache,
                                          &checks));
            control.Add(std::move(checks));
        }
        const bool all_good = std::all_of(good.begin(), good.end(), [](bool b) { return b; });
        EXPECT_EQ(!control.Complete().has_value(), all_good);
    }
}

TEST(ScriptCheckTest, WithoutPrecomputedDataNothingRuns)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back();
    mtx.vout.emplace_back(1, CScript() << OP_1);
    const CTransaction tx{mtx};
    CScriptCheck check{CTxOut{1, CScript() << OP_1}, tx, 0, 0, false, nullptr};
    const auto failure = check();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->first, SCRIPT_ERR_UNKNOWN_ERROR);
}

} // namespace
