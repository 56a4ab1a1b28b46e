// The coin lookup through the pool: chain coins, pool outputs, outputs spent only in the pool,
// outpoints nothing holds, and the empty request.

#include <node/coin.h>

#include <coins/coins.h>
#include <node/context.h>
#include <primitives/transaction.h>
#include <test/util/utxo_chain.h>
#include <txmempool.h>

#include <gtest/gtest.h>

#include <map>

using test_chain::UtxoChain;
using test_chain::UtxoChainNode;

namespace {

const UtxoChain& Chain() { return test_chain::SharedUtxoChain(); }

/** A coin that is clearly not what the lookup should leave behind. */
Coin Stale() { return Coin{CTxOut{123, CScript{} << OP_TRUE}, 7, true}; }

TEST(FindCoinsTest, ChainAndPoolOutputsFoundAndMissingOnesEmptied)
{
    UtxoChainNode node;
    const UtxoChain& chain = Chain();
    ASSERT_EQ(node.Context().mempool->size(), 1U);

    const COutPoint in_chain{chain.fee3001->GetHash(), 0};
    const COutPoint spent_in_pool{chain.fee1000->GetHash(), 0};
    const COutPoint pool_output{chain.pool_tx->GetHash(), 0};
    const COutPoint nowhere{chain.fee3001->GetHash(), 7};
    std::map<COutPoint, Coin> coins{{in_chain, Coin{}}, {spent_in_pool, Coin{}}, {pool_output, Coin{}}, {nowhere, Stale()}};
    node::FindCoins(node.Context(), coins);

    EXPECT_EQ(coins.at(in_chain).out, chain.fee3001->vout[0]);
    EXPECT_EQ(coins.at(in_chain).nHeight, static_cast<uint32_t>(UtxoChain::SPENDS_HEIGHT));
    EXPECT_FALSE(coins.at(in_chain).IsCoinBase());
    // The pool's spend of it does not hide a chain coin: the view looks at pool transactions,
    // not at what they spend.
    EXPECT_EQ(coins.at(spent_in_pool).out, chain.fee1000->vout[0]);
    EXPECT_FALSE(coins.at(spent_in_pool).IsSpent());
    // A pool transaction's output, with the pool's height marker.
    EXPECT_EQ(coins.at(pool_output).out, chain.pool_tx->vout[0]);
    EXPECT_EQ(coins.at(pool_output).nHeight, MEMPOOL_HEIGHT);
    // Found nowhere: emptied, whatever the entry held.
    const Coin& empty = coins.at(nowhere);
    EXPECT_TRUE(empty.IsSpent());
    EXPECT_EQ(empty.out.nValue, -1);
    EXPECT_TRUE(empty.out.scriptPubKey.empty());
    EXPECT_EQ(empty.nHeight, 0U);
    EXPECT_FALSE(empty.IsCoinBase());

    std::map<COutPoint, Coin> none;
    node::FindCoins(node.Context(), none);
    EXPECT_TRUE(none.empty());
}

} // namespace
