#ifndef HALMIRET_QT_TEST_BLOCKVIEWNODE_H
#define HALMIRET_QT_TEST_BLOCKVIEWNODE_H

// An in-process regtest node for the block view: the node tests' activation node (block files in
// a temporary directory, real validation, a notification hub whose queue runs on a scheduler
// thread) behind a node context, the node interface and a client model, with a chain builder
// that mines the blocks it is given. Single-threaded test code.

#include <qt/clientmodel.h>
#include <qt/test/forwardingnode.h>

#include <node/context.h>
#include <node/miner.h>
#include <test/util/activation_node.h>
#include <test/util/chain_builder.h>
#include <test/util/ecc.h>

#include <memory>
#include <vector>

class BlockViewNode
{
public:
    BlockViewNode()
    {
        EnsureEccStarted();
        m_context.chainman.reset(&m_node.Chainman());
        m_context.validation_signals.reset(m_node.Signals());
        m_interface = std::make_unique<ForwardingNode>(m_context);
        m_model = std::make_unique<ClientModel>(*m_interface, nullptr, nullptr);
    }
    ~BlockViewNode()
    {
        m_model.reset();
        m_interface.reset();
        // Owned by the activation node: the context only lends them to the window.
        (void)m_context.chainman.release();
        (void)m_context.validation_signals.release();
    }
    BlockViewNode(const BlockViewNode&) = delete;
    BlockViewNode& operator=(const BlockViewNode&) = delete;

    ClientModel* Model() { return m_model.get(); }
    /** Gives up the client model (the window must have been detached). */
    void DropModel() { m_model.reset(); }
    test_chain::ChainBuilder& Builder() { return m_builder; }
    test_chain::ActivationNode& Node() { return m_node; }

    /** Mines a block of `txs` on the tip, has the node process it and waits for its
     *  notifications; returns the block. */
    CBlock Mine(const std::vector<CTransactionRef>& txs = {}, const test_chain::BlockOptions& options = {})
    {
        CBlock block = m_builder.MakeBlock(m_builder.Tip(), txs, options);
        m_builder.Add(block);
        m_node.Process(block);
        m_node.SyncQueue();
        return block;
    }
    /** Coinbase-only blocks until the first coinbase can be spent. */
    void MatureCoins()
    {
        while (m_builder.Spendable().empty()) Mine();
    }
    /** `count` one-input transactions, each spending one output of a fresh split (mined). */
    std::vector<CTransactionRef> Spends(size_t count)
    {
        MatureCoins();
        const CTransactionRef split = m_builder.Split(m_builder.TakeCoin(), count, 10'000);
        Mine({split});
        std::vector<CTransactionRef> txs;
        for (const test_chain::WalletCoin& coin : m_builder.Spendable()) {
            if (coin.outpoint.hash != split->GetHash() || txs.size() == count) continue;
            txs.push_back(m_builder.Spend({coin}, {CTxOut{coin.out.nValue - 1'000, m_builder.ScriptFor(test_chain::KeyKind::ECDSA_P2WPKH)}}));
        }
        return txs;
    }
    /** A template of a block of `txs` on the tip, each paying a fee of 1,000. */
    std::shared_ptr<const node::CBlockTemplate> Template(const std::vector<CTransactionRef>& txs)
    {
        auto tmpl = std::make_shared<node::CBlockTemplate>();
        tmpl->block = m_builder.MakeBlock(m_builder.Tip(), txs);
        tmpl->vTxFees.assign(txs.size() + 1, 1'000);
        tmpl->vTxFees[0] = -1'000 * static_cast<CAmount>(txs.size());
        return tmpl;
    }

private:
    test_chain::ChainBuilder m_builder;
    test_chain::ActivationNode m_node{m_builder.Params(), {.with_signals = true}};
    node::NodeContext m_context;
    std::unique_ptr<ForwardingNode> m_interface;
    std::unique_ptr<ClientModel> m_model;
};

#endif
