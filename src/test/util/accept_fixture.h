#ifndef HALMIRET_TEST_UTIL_ACCEPT_FIXTURE_H
#define HALMIRET_TEST_UTIL_ACCEPT_FIXTURE_H

// A node with a memory pool on a shared synthetic regtest chain, for the acceptance tests. The
// chain is built once per test suite: 111 blocks whose last one splits a coinbase into
// COIN_COUNT key-hash outputs and another into ML-DSA-44 outputs, so every test finds confirmed
// coins of both kinds and mature coinbases (heights 1 to 12) to spend. Each test starts its own
// node with the pool options it needs and connects the recorded blocks.

#include <coins/disconnected.h>
#include <consensus/amount.h>
#include <kernel/mempool_options.h>
#include <node/validation_signals.h>
#include <test/util/chain_builder.h>
#include <test/util/chain_driver.h>
#include <txmempool.h>
#include <util/time.h>
#include <validation.h>
#include <validation_mempool.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

class AcceptFixture : public ::testing::Test
{
public:
    static constexpr size_t COIN_COUNT{40};
    static constexpr CAmount COIN_VALUE{100'000};

protected:
    static inline std::unique_ptr<test_chain::ChainBuilder> s_chain;
    static inline std::vector<CBlock> s_blocks;
    //! Confirmed key-hash coins of the last block, and its ML-DSA-44 coins.
    static inline std::vector<test_chain::WalletCoin> s_coins;
    static inline std::vector<test_chain::WalletCoin> s_mldsa_coins;
    //! Mature coinbase coins by height (index 0 unused).
    static inline std::vector<test_chain::WalletCoin> s_coinbases;

    static void SetUpTestSuite()
    {
        if (s_chain) return;
        s_chain = std::make_unique<test_chain::ChainBuilder>();
        test_chain::ChainBuilder& chain = *s_chain;
        for (int i = 0; i < 110; ++i) {
            s_blocks.push_back(chain.MakeBlock(chain.Tip(), {}));
            chain.Add(s_blocks.back());
        }
        std::vector<test_chain::WalletCoin> spendable = chain.Spendable();
        s_coinbases.resize(13);
        for (const auto& coin : spendable) {
            if (coin.coinbase && coin.height < 13) s_coinbases[coin.height] = coin;
        }
        const std::vector<CTxOut> outs(COIN_COUNT, CTxOut{COIN_VALUE, chain.ScriptFor(test_chain::KeyKind::ECDSA_P2WPKH)});
        const CTransactionRef split = chain.Spend({s_coinbases[1]}, outs);
        const std::vector<CTxOut> mldsa_outs(4, CTxOut{COIN_VALUE, chain.ScriptFor(test_chain::KeyKind::MLDSA44)});
        const CTransactionRef mldsa_split = chain.Spend({s_coinbases[2]}, mldsa_outs);
        s_blocks.push_back(chain.MakeBlock(chain.Tip(), {split, mldsa_split}));
        chain.Add(s_blocks.back());
        for (uint32_t n = 0; n < COIN_COUNT; ++n) {
            s_coins.push_back({COutPoint{split->GetHash(), n}, split->vout[n], 111, false,
                               test_chain::KeyKind::ECDSA_P2WPKH});
        }
        for (uint32_t n = 0; n < mldsa_outs.size(); ++n) {
            s_mldsa_coins.push_back({COutPoint{mldsa_split->GetHash(), n}, mldsa_split->vout[n], 111, false,
                                     test_chain::KeyKind::MLDSA44});
        }
    }

    std::unique_ptr<test_chain::ChainDriver> m_node;

    /** Default test options: the relay minimum of 1 zelt per virtual byte. */
    static kernel::MemPoolOptions Options()
    {
        kernel::MemPoolOptions opts;
        opts.min_relay_feerate = CFeeRate{1000};
        return opts;
    }

    void StartNode(const kernel::MemPoolOptions& opts = Options())
    {
        m_node = std::make_unique<test_chain::ChainDriver>(s_chain->Params(), opts);
        for (const CBlock& block : s_blocks) {
            BlockValidationState state;
            ASSERT_TRUE(m_node->Connect(block, state)) << state.ToString();
        }
    }

    void SetUp() override { StartNode(); }

    CTxMemPool& Pool() { return *m_node->Mempool(); }
    Chainstate& State() { return m_node->State(); }

    MempoolAcceptResult Submit(const CTransactionRef& tx, const ignore_rejects_type& ignore = {}, bool test_only = false)
    {
        LOCK(::cs_main);
        return AcceptToMemoryPool(State(), tx, GetTimeSeconds(), ignore, test_only);
    }

    PackageMempoolAcceptResult SubmitPackage(const Package& package, const ignore_rejects_type& ignore = {},
                                             bool test_only = false)
    {
        LOCK(::cs_main);
        return ProcessNewPackage(State(), Pool(), package, test_only, std::nullopt, ignore);
    }

    bool InPool(const CTransactionRef& tx) { return Pool().exists(GenTxid::Txid(tx->GetHash().ToUint256())); }

    /** The key-hash script the builder can sign for. */
    static CScript Script() { return s_chain->ScriptFor(test_chain::KeyKind::ECDSA_P2WPKH); }

    /** Spends `inputs` into outputs of `values`, each to the signable key-hash script. */
    static CTransactionRef Pay(const std::vector<test_chain::WalletCoin>& inputs, const std::vector<CAmount>& values,
                               uint32_t sequence = 0xfffffffe, uint32_t lock_time = 0, uint32_t version = 2)
    {
        std::vector<CTxOut> outs;
        for (const CAmount value : values) outs.emplace_back(value, Script());
        return s_chain->Spend(inputs, outs, lock_time, sequence, version);
    }

    /** Output `n` of `tx` as a coin the builder can spend. */
    static test_chain::WalletCoin Output(const CTransactionRef& tx, uint32_t n = 0)
    {
        return {COutPoint{tx->GetHash(), n}, tx->vout[n], MEMPOOL_HEIGHT, false, test_chain::KeyKind::ECDSA_P2WPKH};
    }
};

#endif
