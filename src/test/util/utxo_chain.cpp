/*
 * Builds one chain of blocks on first use and shares it, read-only, between nodes that each replay
 * it through their own driver. The spends sit in known blocks with distinct fees, and one further
 * spend stays out of the blocks to enter a node's mempool.
 */
#include <test/util/utxo_chain.h>

#include <consensus/validation.h>
#include <txmempool.h>
#include <util/time.h>
#include <validation.h>
#include <validation_mempool.h>

#include <gtest/gtest.h>

namespace test_chain {

UtxoChain::UtxoChain()
{
    const auto add = [&](const std::vector<CTransactionRef>& txs) {
        blocks.push_back(chain.MakeBlock(chain.Tip(), txs));
        chain.Add(blocks.back());
    };
    // Empty blocks fill heights 1 to SPENDS_HEIGHT - 1, so the first two spends confirm at
    // SPENDS_HEIGHT and the chain ends three blocks above it.
    for (int height = 1; height < SPENDS_HEIGHT; ++height) add({});

    watched = chain.ScriptFor(KeyKind::ECDSA_P2WPKH, 2);
    const CScript wallet = chain.ScriptFor(KeyKind::ECDSA_P2WPKH);
    const WalletCoin first = chain.TakeCoin();
    const WalletCoin second = chain.TakeCoin();
    const WalletCoin third = chain.TakeCoin();
    fee1000 = chain.Spend({first}, {CTxOut{first.out.nValue - 1000, wallet}});
    // The side output's value is subtracted here and paid out below, which leaves exactly 3001 as
    // the fee.
    fee3001 = chain.Spend({second}, {CTxOut{second.out.nValue - 3001 - SIDE_VALUE, watched},
                                     CTxOut{SIDE_VALUE, chain.ScriptFor(KeyKind::ECDSA_P2WPKH, 3)}});
    add({fee1000, fee3001});
    fee5000 = chain.Spend({third}, {CTxOut{third.out.nValue - 5000, wallet}});
    add({fee5000});
    add({});
    add({});

    // Spends an output confirmed in the chain, so a node must connect the blocks before this
    // transaction can enter its pool.
    const WalletCoin confirmed{COutPoint{fee1000->GetHash(), 0}, fee1000->vout[0], SPENDS_HEIGHT, false, KeyKind::ECDSA_P2WPKH};
    pool_tx = chain.Spend({confirmed}, {CTxOut{confirmed.out.nValue - 10000, wallet}});
}

const UtxoChain& SharedUtxoChain()
{
    static const UtxoChain chain;
    return chain;
}

UtxoChainNode::UtxoChainNode(bool with_mempool) : m_driver{SharedUtxoChain().chain.Params(), with_mempool}
{
    for (const CBlock& block : SharedUtxoChain().blocks) {
        BlockValidationState state;
        EXPECT_TRUE(m_driver.Connect(block, state)) << state.ToString();
    }
    m_node.chainman.reset(&m_driver.Chainman());
    if (with_mempool) {
        m_node.mempool.reset(m_driver.Mempool());
        EnterPool(SharedUtxoChain().pool_tx);
    }
}

// Gives up both pointers without deleting, as the objects belong to the driver.
UtxoChainNode::~UtxoChainNode()
{
    (void)m_node.chainman.release();
    (void)m_node.mempool.release();
}

void UtxoChainNode::EnterPool(const CTransactionRef& tx)
{
    LOCK(::cs_main);
    const MempoolAcceptResult result = AcceptToMemoryPool(m_driver.State(), tx, GetTimeSeconds(), {}, false);
    EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_state.ToString();
}

} // namespace test_chain
