#ifndef HALMIRET_TEST_UTIL_UTXO_CHAIN_H
#define HALMIRET_TEST_UTIL_UTXO_CHAIN_H

// A small regtest chain for the commands over the coin set and over blocks: 105 blocks of
// coinbases, then a block with two spends of fees 1000 and 3001 (the second paying a key no
// wallet spends, and 5000 to wallet key 3), a block with one spend of fee 5000,
// and two more blocks of coinbases. A pool transaction spending the first spend's output is
// signed but not in any block. Built once per process; read-only afterwards.

#include <node/context.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/chain_builder.h>
#include <test/util/chain_driver.h>

#include <vector>

namespace test_chain {

struct UtxoChain {
    static constexpr int SPENDS_HEIGHT{106};
    static constexpr int TIP_HEIGHT{109};
    static constexpr CAmount SIDE_VALUE{5000};

    UtxoChain();

    ChainBuilder chain;
    //! blocks[i] is at height i + 1.
    std::vector<CBlock> blocks;
    //! In the block at SPENDS_HEIGHT: one output to the wallet key, fee 1000.
    CTransactionRef fee1000;
    //! In the same block: wallet key 2 (output 0), wallet key 3 (output 1), fee 3001.
    CTransactionRef fee3001;
    //! In the block at SPENDS_HEIGHT + 1: one output to the wallet key, fee 5000.
    CTransactionRef fee5000;
    //! Spends fee1000's output into one output to the wallet key (fee 10000); in no block.
    CTransactionRef pool_tx;
    //! The script of fee3001's output 0: wallet key 2, which nothing else pays.
    CScript watched;
};

/** The chain, built on first use. */
const UtxoChain& SharedUtxoChain();

/** The shared chain stored and connected on a node of its own, reached through a node context
 *  that borrows its chain-state manager and, when there is one, its pool, which then holds the
 *  pool transaction. */
class UtxoChainNode
{
public:
    explicit UtxoChainNode(bool with_mempool = true);
    ~UtxoChainNode();
    UtxoChainNode(const UtxoChainNode&) = delete;
    UtxoChainNode& operator=(const UtxoChainNode&) = delete;

    node::NodeContext& Context() { return m_node; }
    ChainDriver& Driver() { return m_driver; }
    /** Accepts `tx` into the pool (a test failure otherwise). */
    void EnterPool(const CTransactionRef& tx);

private:
    ChainDriver m_driver;
    node::NodeContext m_node;
};

} // namespace test_chain

#endif
