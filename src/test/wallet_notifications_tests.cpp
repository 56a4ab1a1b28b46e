// Following the chain: pool conflict sets and pool status, connected blocks by chain-state role,
// the birth-time skip, when the best block is written, one database transaction per block,
// notifications whose records the file refuses; and,
// on an in-process node through the real chain interface, a reorganisation that moves a payment
// into a competing block, a mined double spend with its negative depths and the disconnect that
// lifts only the conflicts from its height up, and a disconnected coinbase abandoning its spends.

#include <wallet/wallet.h>

#include <coins/removal_reason.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <kernel/block_info.h>
#include <node/context.h>
#include <node/warnings.h>
#include <primitives/block.h>
#include <protocol.h>
#include <test/util/activation_node.h>
#include <test/util/chain_builder.h>
#include <test/util/ecc.h>
#include <test/util/wallet_owned.h>
#include <txmempool.h>
#include <util/time.h>
#include <validation.h>
#include <validation_mempool.h>
#include <wallet/receive.h>
#include <wallet/scan.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using test::MakeTx;
using test::Out;
using test::Script;
using test::SmallHash;
using test_chain::KeyKind;
using test_chain::WalletCoin;
using wallet::CWalletTx;
using wallet::TxStateBlockConflicted;
using wallet::TxStateConfirmed;
using wallet::TxStateInactive;
using wallet::TxStateInMempool;

COutPoint Foreign(uint8_t n) { return COutPoint{Txid::FromUint256(SmallHash(n)), 0}; }

/** A block of `txs` behind a coinbase, as a notification carries it. */
struct SyntheticBlock {
    SyntheticBlock(uint8_t n, int height, std::vector<CTransactionRef> txs, int64_t max_time = 1'000'000)
        : hash{SmallHash(n)}, prev{SmallHash(n - 1)}, info{hash}
    {
        block.vtx.push_back(test::MakeCoinbase(Script(9), 5000, n));
        block.vtx.insert(block.vtx.end(), txs.begin(), txs.end());
        info.prev_hash = &prev;
        info.height = height;
        info.data = &block;
        info.chain_time_max = static_cast<unsigned>(max_time);
    }
    uint256 hash;
    uint256 prev;
    CBlock block;
    interfaces::BlockInfo info;
};

class WalletNotifications : public test::OwnedWalletTest
{
protected:
    void SetUp() override
    {
        OwnedWalletTest::SetUp();
        Own(Script(1));
        w->m_birth_time = 0;
    }
    void TearDown() override { SetMockTimeSeconds(0); }

    CWalletTx& At(const CTransactionRef& tx)
    {
        LOCK(w->m_wallet_mutex);
        return w->mapWallet.at(tx->GetHash().ToUint256());
    }
    bool Stored(const CTransactionRef& tx)
    {
        LOCK(w->m_wallet_mutex);
        return w->mapWallet.contains(tx->GetHash().ToUint256());
    }
    /** The chain knows the block, so its locator can be written. */
    void Know(const SyntheticBlock& b)
    {
        CBlockLocator locator;
        locator.vHave = {b.hash};
        chain.blocks[b.hash] = test::FakeChain::Block{.height = b.info.height, .locator = locator};
    }
    size_t BestBlockWrites() const { return db->log.CountRecordWrites("bestblock_nomerkle"); }
};

TEST_F(WalletNotifications, PoolConflictSetsFollowAdditionsAndEveryKindOfRemoval)
{
    const CTransactionRef paying = MakeTx({Foreign(40)}, {{Script(1), 5000}});
    const CTransactionRef spend = MakeTx({Out(paying, 0)}, {{Script(1), 4000}}, 1);
    const CTransactionRef child = MakeTx({Out(spend, 0)}, {{Script(2), 3000}});
    for (const CTransactionRef& tx : {paying, spend, child}) Store(tx, TxStateInMempool{});

    const MemPoolRemovalReason reasons[] = {MemPoolRemovalReason::EXPIRY, MemPoolRemovalReason::SIZELIMIT,
                                            MemPoolRemovalReason::REORG, MemPoolRemovalReason::BLOCK,
                                            MemPoolRemovalReason::CONFLICT, MemPoolRemovalReason::REPLACED};
    uint32_t nonce = 10;
    for (const MemPoolRemovalReason reason : reasons) {
        SCOPED_TRACE(RemovalReasonToString(reason));
        // A peer's transaction spending the same coin.
        const CTransactionRef rival = MakeTx({Out(paying, 0)}, {{Script(2), 4500}}, ++nonce);
        chain.mempool.insert(rival->GetHash());
        w->transactionAddedToMempool(rival);
        EXPECT_EQ(At(spend).m_mempool_conflicts, std::set<Txid>{rival->GetHash()});
        EXPECT_EQ(At(child).m_mempool_conflicts, std::set<Txid>{rival->GetHash()});
        EXPECT_TRUE(At(paying).m_mempool_conflicts.empty());
        // It spends the wallet's coin, so the wallet keeps it.
        ASSERT_TRUE(Stored(rival));
        EXPECT_TRUE(At(rival).IsInMempool());

        chain.mempool.erase(rival->GetHash());
        w->transactionRemovedFromMempool(rival, reason);
        EXPECT_TRUE(At(spend).m_mempool_conflicts.empty());
        EXPECT_TRUE(At(child).m_mempool_conflicts.empty());
        EXPECT_FALSE(At(rival).IsInMempool());
    }

    // One the wallet never saw, pushed out by a block: stored as inactive.
    const CTransactionRef unseen = MakeTx({Foreign(41)}, {{Script(1), 700}});
    w->transactionRemovedFromMempool(unseen, MemPoolRemovalReason::CONFLICT);
    ASSERT_TRUE(Stored(unseen));
    EXPECT_TRUE(std::holds_alternative<TxStateInactive>(At(unseen).m_state));
    EXPECT_FALSE(At(unseen).isAbandoned());
    // Any other removal of an unknown one stores nothing.
    const CTransactionRef evicted = MakeTx({Foreign(42)}, {{Script(1), 700}});
    w->transactionRemovedFromMempool(evicted, MemPoolRemovalReason::EXPIRY);
    EXPECT_FALSE(Stored(evicted));
}

// A replay of the pool runs the pool callbacks with the pool's lock held and then waits for the
// wallet lock; a callback that asked the pool with the wallet lock held deadlocked against it.
// This hung halmiret-qt at "Done loading" when the saved pool held one of the wallet's payments.
TEST_F(WalletNotifications, PoolCallbacksAskThePoolWithoutTheWalletLock)
{
    const CTransactionRef paying = MakeTx({Foreign(43)}, {{Script(1), 5000}});
    int queries = 0;
    int under_wallet_lock = 0;
    chain.on_mempool_query = [&] {
        ++queries;
        // The wallet lock is recursive: only another thread sees whether this one holds it.
        std::thread probe([&] {
            TRY_LOCK(w->m_wallet_mutex, free);
            if (!free) ++under_wallet_lock;
        });
        probe.join();
    };
    chain.mempool.insert(paying->GetHash());
    w->transactionAddedToMempool(paying);
    EXPECT_TRUE(At(paying).IsInMempool());
    chain.mempool.erase(paying->GetHash());
    w->transactionRemovedFromMempool(paying, MemPoolRemovalReason::EXPIRY);
    chain.on_mempool_query = nullptr;

    EXPECT_FALSE(At(paying).IsInMempool());
    EXPECT_GE(queries, 2);
    EXPECT_EQ(under_wallet_lock, 0);
}

TEST_F(WalletNotifications, ConnectedBlocksByChainStateRole)
{
    const CTransactionRef tx = MakeTx({Foreign(43)}, {{Script(1), 1000}});
    SyntheticBlock background{30, 150, {tx}};
    SyntheticBlock snapshot{31, 201, {tx}};
    SyntheticBlock snapshot_next{32, 202, {}};
    SyntheticBlock normal{33, 203, {}};
    for (const SyntheticBlock* b : {&background, &snapshot, &snapshot_next, &normal}) Know(*b);

    // The history below a snapshot only tells how far it is validated.
    w->blockConnected(ChainstateRole::BACKGROUND, background.info);
    EXPECT_EQ(WITH_LOCK(w->m_wallet_mutex, return w->m_background_validated_height), 150);
    EXPECT_EQ(w->GetLastBlockHeight(), TIP_HEIGHT);
    EXPECT_FALSE(Stored(tx));

    WITH_LOCK(w->m_wallet_mutex, w->m_background_validated_height = -1);
    w->blockConnected(ChainstateRole::ASSUMEDVALID, snapshot.info);
    EXPECT_EQ(WITH_LOCK(w->m_wallet_mutex, return w->m_background_validated_height), 0);
    EXPECT_EQ(w->GetLastBlockHash(), snapshot.hash);
    ASSERT_TRUE(Stored(tx));
    EXPECT_TRUE(WITH_LOCK(w->m_wallet_mutex, return w->IsTxAheadOfSync(At(tx))));

    w->blockConnected(ChainstateRole::BACKGROUND, background.info);
    w->blockConnected(ChainstateRole::ASSUMEDVALID, snapshot_next.info);
    EXPECT_EQ(WITH_LOCK(w->m_wallet_mutex, return w->m_background_validated_height), 150) << "kept once set";

    w->blockConnected(ChainstateRole::NORMAL, normal.info);
    EXPECT_EQ(WITH_LOCK(w->m_wallet_mutex, return w->m_background_validated_height), -1);
    EXPECT_FALSE(WITH_LOCK(w->m_wallet_mutex, return w->IsTxAheadOfSync(At(tx))));
    EXPECT_EQ(w->GetLastBlockHeight(), 203);
}

TEST_F(WalletNotifications, BlocksOlderThanTheBirthTimeAreNotExamined)
{
    w->m_birth_time = 100'000;
    const CTransactionRef old_tx = MakeTx({Foreign(44)}, {{Script(1), 1000}});
    const CTransactionRef edge_tx = MakeTx({Foreign(45)}, {{Script(1), 1000}});
    // At a multiple of 144, where the best block would be written anyway.
    SyntheticBlock too_old{50, 288, {old_tx}, 100'000 - 14'401};
    SyntheticBlock edge{51, 289, {edge_tx}, 100'000 - 14'400};
    Know(too_old);
    Know(edge);

    w->blockConnected(ChainstateRole::NORMAL, too_old.info);
    EXPECT_EQ(w->GetLastBlockHash(), too_old.hash);
    EXPECT_FALSE(Stored(old_tx));
    EXPECT_EQ(BestBlockWrites(), 0u);

    w->blockConnected(ChainstateRole::NORMAL, edge.info);
    EXPECT_TRUE(Stored(edge_tx));
    EXPECT_EQ(BestBlockWrites(), 1u);
}

TEST_F(WalletNotifications, TheBestBlockIsWrittenWhenTheWalletChangedOrEvery144Blocks)
{
    const CTransactionRef unrelated = MakeTx({Foreign(46)}, {{Script(2), 1000}});
    const CTransactionRef mine = MakeTx({Foreign(47)}, {{Script(1), 1000}});
    struct Step {
        int height;
        std::vector<CTransactionRef> txs;
        size_t writes_after;
    };
    const Step steps[] = {
        {286, {unrelated}, 0},
        {287, {}, 0},
        {288, {unrelated}, 1},
        {289, {}, 1},
        {290, {mine}, 2},
        {291, {mine}, 3}, // seen again, confirmed once more: an update
    };
    uint8_t n = 60;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.height);
        SyntheticBlock b{n++, s.height, s.txs};
        Know(b);
        w->blockConnected(ChainstateRole::NORMAL, b.info);
        EXPECT_EQ(BestBlockWrites(), s.writes_after);
    }
}

TEST_F(WalletNotifications, ABlocksRecordsAreCommittedTogether)
{
    std::vector<CTransactionRef> txs;
    for (uint8_t i = 0; i < 3; ++i) txs.push_back(MakeTx({Foreign(70 + i)}, {{Script(1), 1000}}));
    SyntheticBlock b{80, 288, txs};
    Know(b);
    db->log.fail_commit = true;
    w->blockConnected(ChainstateRole::NORMAL, b.info);
    db->log.fail_commit = false;
    // The wallet holds them, but neither they nor the best block reached the file: the next
    // start rescans the block.
    wallet::WalletBatch batch{w->GetDatabase()};
    CBlockLocator locator;
    EXPECT_FALSE(batch.FetchBestBlock(locator));
    for (const CTransactionRef& tx : txs) {
        EXPECT_TRUE(Stored(tx));
        DataStream key;
        key << std::string{"tx"} << tx->GetHash().ToUint256();
        EXPECT_FALSE(w->GetDatabase().MakeBatch()->HasKey(std::move(key)));
    }
    EXPECT_EQ(w->StorageWarnings().size(), 1u);

    // Writes work again: the next block's records are stored with those memory held back, the
    // best block moves up to it, also at unload, and the warning goes.
    SyntheticBlock next{81, 289, {MakeTx({Foreign(75)}, {{Script(1), 1000}})}};
    Know(next);
    w->blockConnected(ChainstateRole::NORMAL, next.info);
    EXPECT_EQ(w->GetLastBlockHeight(), 289);
    for (const CTransactionRef& tx : txs) {
        DataStream key;
        key << std::string{"tx"} << tx->GetHash().ToUint256();
        EXPECT_TRUE(w->GetDatabase().MakeBatch()->HasKey(std::move(key)));
    }
    for (const auto write : {+[](wallet::CWallet& wallet) {
                                 LOCK(wallet.m_wallet_mutex);
                                 EXPECT_TRUE(wallet.WriteBestBlock());
                             },
                             +[](wallet::CWallet& wallet) {
                                 LOCK(wallet.m_wallet_mutex);
                                 wallet.SetLastBlockProcessed(289, SmallHash(81));
                             }}) {
        write(*w);
        ASSERT_TRUE(batch.FetchBestBlock(locator));
        EXPECT_EQ(locator.vHave, std::vector<uint256>{next.hash});
    }
    EXPECT_TRUE(w->StorageWarnings().empty());
}

// A pool or disconnection notification has no caller to throw to: a record the file refuses (a
// full disk) stopped the process. The block that confirms the payment stores it once writes work.
TEST_F(WalletNotifications, NotificationsWhoseRecordsTheFileRefusesLeaveThePaymentToItsBlock)
{
    const CTransactionRef paying = MakeTx({Foreign(95)}, {{Script(1), 5000}});
    const CTransactionRef pushed_out = MakeTx({Foreign(96)}, {{Script(1), 700}});
    SyntheticBlock before{100, 299, {}};
    Know(before);
    SyntheticBlock mined{101, 300, {MakeTx({Foreign(97)}, {{Script(1), 800}})}};
    Know(mined);
    w->blockConnected(ChainstateRole::NORMAL, mined.info);

    db->fail_type = std::string{"\x02tx"};
    chain.mempool.insert(paying->GetHash());
    EXPECT_NO_THROW(w->transactionAddedToMempool(paying));
    EXPECT_NO_THROW(w->transactionRemovedFromMempool(pushed_out, MemPoolRemovalReason::CONFLICT));
    EXPECT_NO_THROW(w->blockDisconnected(mined.info));
    db->fail_type.clear();

    SyntheticBlock confirming{102, 300, {paying}};
    Know(confirming);
    chain.mempool.erase(paying->GetHash());
    w->blockConnected(ChainstateRole::NORMAL, confirming.info);
    EXPECT_TRUE(std::holds_alternative<TxStateConfirmed>(At(paying).m_state));
    EXPECT_TRUE(test::HasRecord(w->GetDatabase(), "tx", paying->GetHash().ToUint256()));
}

// ---- On a node --------------------------------------------------------------------------------

/** A regtest node past coinbase maturity, a chain interface over it, and a wallet that owns
 *  every output paying the builder's ML-DSA-44 key, subscribed to the node's notifications. */
class WalletOnANode : public ::testing::Test
{
protected:
    static constexpr int START_HEIGHT{101};

    WalletOnANode()
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        test_chain::ProcessAll(m_node_under_test, m_builder.Grow(START_HEIGHT));
        m_node_under_test.SyncQueue();
        m_args.SetActiveNetwork("regtest");
        m_node.args = &m_args;
        m_node.chainman.reset(&m_node_under_test.Chainman());
        m_node.mempool.reset(m_node_under_test.Mempool());
        m_node.validation_signals.reset(m_node_under_test.Signals());
        m_node.warnings = std::make_unique<node::Warnings>();
        m_chain = interfaces::MakeChainInterface(m_node);

        w = test::MakeTestWallet(m_dir / "w", m_chain.get(), "w", &db);
        w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        auto keys = std::make_unique<test::TableKeyManager>(*w);
        const CScript mine = m_builder.ScriptFor(KeyKind::MLDSA44);
        keys->owned[mine] = wallet::ISMINE_SPENDABLE;
        LOCK(w->m_wallet_mutex);
        w->m_script_spk_cache[mine].push_back(keys.get());
        w->RegisterKeyManager(SmallHash(0xee), std::move(keys));
        w->m_birth_time = 0;
        const CBlockIndex* tip = Tip();
        w->SetLastBlockProcessed(tip->nHeight, tip->GetBlockHash());
        m_handler = m_chain->subscribeNotifications(w);
    }
    ~WalletOnANode() override
    {
        m_handler.reset();
        w.reset();
        m_chain.reset();
        // Borrowed: the activation node releases them.
        (void)m_node.chainman.release();
        (void)m_node.mempool.release();
        (void)m_node.validation_signals.release();
    }

    const CBlockIndex* Tip() { return WITH_LOCK(::cs_main, return m_node_under_test.Chainman().ActiveChain().Tip()); }
    /** Hands `block` to the node and waits for the wallet to hear of it. */
    void Mine(const CBlock& block)
    {
        ASSERT_TRUE(m_node_under_test.Process(block));
        m_chain->syncNotifications();
    }
    void Invalidate(const CBlock& block)
    {
        BlockValidationState state;
        ASSERT_TRUE(m_node_under_test.State().InvalidateBlock(state, m_node_under_test.Entry(block))) << state.ToString();
        m_chain->syncNotifications();
    }
    void Submit(const CTransactionRef& tx)
    {
        const MempoolAcceptResult result =
            WITH_LOCK(::cs_main, return AcceptToMemoryPool(m_node_under_test.State(), tx, GetTimeSeconds(), {}, false));
        ASSERT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_state.ToString();
        m_chain->syncNotifications();
    }
    /** Pays the wallet from a builder coin; the rest goes back to the builder as fee. */
    CTransactionRef PayWallet(CAmount amount)
    {
        const WalletCoin coin = m_builder.TakeCoin(KeyKind::ECDSA_P2WPKH);
        return m_builder.Spend({coin}, {CTxOut{amount, m_builder.ScriptFor(KeyKind::MLDSA44)},
                                        CTxOut{coin.out.nValue - amount - 20'000, m_builder.ScriptFor(KeyKind::ECDSA_P2WPKH)}});
    }
    /** Spends output 0 of `parent`, a wallet output, to the builder. */
    CTransactionRef SpendWalletOutput(const CTransactionRef& parent)
    {
        const WalletCoin coin{Out(parent, 0), parent->vout[0], 0, false, KeyKind::MLDSA44};
        return m_builder.Spend({coin}, {CTxOut{parent->vout[0].nValue - 20'000, m_builder.ScriptFor(KeyKind::ECDSA_P2WPKH)}});
    }
    /** A builder spend of the coin `tx` spends first, paying the builder: its double spend. */
    CTransactionRef DoubleSpend(const CTransactionRef& tx, const WalletCoin& coin)
    {
        EXPECT_EQ(tx->vin[0].prevout, coin.outpoint);
        return m_builder.Spend({coin}, {CTxOut{coin.out.nValue - 30'000, m_builder.ScriptFor(KeyKind::ECDSA_P2WPKH)}});
    }

    CWalletTx& At(const CTransactionRef& tx)
    {
        LOCK(w->m_wallet_mutex);
        return w->mapWallet.at(tx->GetHash().ToUint256());
    }
    int Depth(const CTransactionRef& tx)
    {
        LOCK(w->m_wallet_mutex);
        return w->GetTxDepthInMainChain(At(tx));
    }
    uint256 HashOf(const CBlock& block) { return m_node_under_test.Entry(block)->GetBlockHash(); }

    test::TempDir m_dir;
    test_chain::ChainBuilder m_builder;
    test_chain::ActivationNode m_node_under_test{m_builder.Params(),
                                                 {.with_signals = true, .with_mempool = true, .check_block_index = 0}};
    ArgsManager m_args;
    node::NodeContext m_node;
    std::unique_ptr<interfaces::Chain> m_chain;
    test::FaultyDatabase* db{nullptr};
    std::shared_ptr<wallet::CWallet> w;
    std::unique_ptr<interfaces::Handler> m_handler;
};

TEST_F(WalletOnANode, AReorganisationMovesAPaymentIntoACompetingBlock)
{
    const CTransactionRef payment = PayWallet(1'000'000);
    const CTransactionRef child = SpendWalletOutput(payment);
    const CTransactionRef other = PayWallet(2'000'000);
    const CBlock first = m_builder.MakeBlock(Tip(), {payment, child});
    // The same payment one place further down.
    const CBlock competing = m_builder.MakeBlock(Tip(), {other, payment});

    Mine(first);
    ASSERT_TRUE(At(payment).isConfirmed());
    EXPECT_EQ(std::get<TxStateConfirmed>(At(payment).m_state).index_in_block, 1);
    EXPECT_EQ(std::get<TxStateConfirmed>(At(child).m_state).index_in_block, 2);
    EXPECT_EQ(Depth(payment), 1);

    Invalidate(first);
    EXPECT_FALSE(At(payment).isConfirmed());
    EXPECT_FALSE(At(payment).isAbandoned());
    EXPECT_EQ(w->GetLastBlockHeight(), START_HEIGHT);

    Mine(competing);
    const auto& confirmed = std::get<TxStateConfirmed>(At(payment).m_state);
    EXPECT_EQ(confirmed.confirmed_block_hash, HashOf(competing));
    EXPECT_EQ(confirmed.index_in_block, 2);
    EXPECT_EQ(confirmed.confirmed_block_height, START_HEIGHT + 1);
    EXPECT_TRUE(At(other).isConfirmed());
    // The child waits in the pool for the next block.
    EXPECT_FALSE(At(child).isConfirmed());
    EXPECT_EQ(At(child).IsInMempool(), WITH_LOCK(m_node.mempool->cs, return m_node.mempool->exists(GenTxid::Txid(child->GetHash().ToUint256()))));
    EXPECT_EQ(w->GetLastBlockHash(), HashOf(competing));
}

TEST_F(WalletOnANode, AMinedDoubleSpendConflictsThePaymentAndADisconnectLiftsOnlyConflictsFromItsHeight)
{
    const WalletCoin first_coin = m_builder.Spendable().at(0);
    const CTransactionRef payment = PayWallet(1'000'000);
    const CTransactionRef child = SpendWalletOutput(payment);
    const WalletCoin second_coin = m_builder.Spendable().at(0);
    const CTransactionRef later_payment = PayWallet(1'500'000);
    for (const CTransactionRef& tx : {payment, child, later_payment}) Submit(tx);
    ASSERT_TRUE(At(payment).IsInMempool());
    ASSERT_TRUE(At(child).IsInMempool());

    const CBlock low = m_builder.MakeBlock(Tip(), {DoubleSpend(payment, first_coin)});
    m_builder.Add(low);
    const CBlock high = m_builder.MakeBlock(m_builder.Tip(), {DoubleSpend(later_payment, second_coin)});
    m_builder.Add(high);
    Mine(low);
    Mine(high);

    // Two blocks on the first conflict, one on the second.
    EXPECT_EQ(Depth(payment), -2);
    EXPECT_EQ(Depth(child), -2);
    EXPECT_EQ(Depth(later_payment), -1);
    EXPECT_EQ(std::get<TxStateBlockConflicted>(At(child).m_state).conflicting_block_hash, HashOf(low));

    Invalidate(high);
    EXPECT_FALSE(At(later_payment).isBlockConflicted());
    EXPECT_FALSE(At(later_payment).isAbandoned());
    EXPECT_EQ(Depth(payment), -1) << "a conflict below the disconnected height stays";
    EXPECT_EQ(Depth(child), -1);

    Invalidate(low);
    EXPECT_FALSE(At(payment).isBlockConflicted());
    EXPECT_FALSE(At(child).isBlockConflicted());
}

TEST_F(WalletOnANode, DisconnectingTheWalletsCoinbaseAbandonsItAndItsSpends)
{
    const CBlock block = m_builder.MakeBlock(Tip(), {}, {.coinbase_kind = KeyKind::MLDSA44});
    const CTransactionRef coinbase = block.vtx[0];
    Mine(block);
    ASSERT_TRUE(At(coinbase).isConfirmed());
    // Spends made before maturity, as the wallet would keep them unsent.
    const CTransactionRef spend = SpendWalletOutput(coinbase);
    const CTransactionRef spend_child = MakeTx({Out(spend, 0)}, {{Script(2), 1000}});
    ASSERT_TRUE(w->AddToWallet(spend, TxStateInactive{}));
    ASSERT_TRUE(w->AddToWallet(spend_child, TxStateInactive{}));

    Invalidate(block);
    for (const CTransactionRef& tx : {coinbase, spend}) EXPECT_TRUE(At(tx).isAbandoned());
    EXPECT_TRUE(At(spend_child).isAbandoned()) << "descendants follow the coinbase";
    EXPECT_EQ(w->GetLastBlockHeight(), START_HEIGHT);
}

// The node puts a disconnected block's payment back into the pool before the wallet hears of the
// disconnection, and tells it of the pool addition only afterwards: the wallet, handed the
// disconnection alone (as the notification thread would, with the addition still queued), must
// already count the payment as pending.
TEST_F(WalletOnANode, ADisconnectedPaymentBackInThePoolCountsAsPendingAtOnce)
{
    const CTransactionRef payment = PayWallet(1'000'000);
    const CBlock block = m_builder.MakeBlock(Tip(), {payment});
    Mine(block);
    ASSERT_EQ(wallet::TallyBalance(*w).m_mine_trusted, 1'000'000);

    const CBlockIndex* entry = m_node_under_test.Entry(block);
    m_handler.reset();
    Invalidate(block);
    ASSERT_TRUE(WITH_LOCK(m_node.mempool->cs, return m_node.mempool->exists(GenTxid::Txid(payment->GetHash().ToUint256()))));
    w->blockDisconnected(WITH_LOCK(::cs_main, return kernel::BlockInfoFromIndex(entry, &block)));

    EXPECT_TRUE(At(payment).IsInMempool());
    const wallet::Balance balance = wallet::TallyBalance(*w);
    EXPECT_EQ(balance.m_mine_trusted, 0);
    EXPECT_EQ(balance.m_mine_untrusted_pending, 1'000'000);
}

// The pool addition that follows a disconnection can reach the wallet after the block came back
// and took the payment out of the pool again (a reconsidered block): the payment must count as
// pending until the wallet hears of that block, and as confirmed after it.
TEST_F(WalletOnANode, APoolAdditionHeardAfterTheBlockTookThePaymentBackLeavesItPending)
{
    const CTransactionRef payment = PayWallet(1'000'000);
    const CBlock block = m_builder.MakeBlock(Tip(), {payment});
    Mine(block);
    const CBlockIndex* entry = m_node_under_test.Entry(block);
    m_handler.reset();
    Invalidate(block);
    w->blockDisconnected(WITH_LOCK(::cs_main, return kernel::BlockInfoFromIndex(entry, &block)));
    ASSERT_TRUE(At(payment).IsInMempool());

    BlockValidationState state;
    ASSERT_TRUE(m_node_under_test.State().ReconsiderBlock(state, m_node_under_test.Entry(block))) << state.ToString();
    ASSERT_FALSE(
        WITH_LOCK(m_node.mempool->cs, return m_node.mempool->exists(GenTxid::Txid(payment->GetHash().ToUint256()))));
    w->transactionAddedToMempool(payment);

    wallet::Balance balance = wallet::TallyBalance(*w);
    EXPECT_EQ(balance.m_mine_trusted, 0);
    EXPECT_EQ(balance.m_mine_untrusted_pending, 1'000'000);

    w->blockConnected(ChainstateRole::NORMAL, WITH_LOCK(::cs_main, return kernel::BlockInfoFromIndex(entry, &block)));
    balance = wallet::TallyBalance(*w);
    EXPECT_EQ(balance.m_mine_trusted, 1'000'000);
    EXPECT_EQ(balance.m_mine_untrusted_pending, 0);
}

// The pool replays of a scan and of a load call back into the wallet under cs_main and the pool's
// lock: they must take the wallet lock first, as a send (wallet lock, then the pool's fee rate)
// and a block (wallet lock, then the pool's contents) do. The lock-order check stops the process
// on the first pair of locks taken in both orders.
TEST_F(WalletOnANode, PoolReplaysTakeTheWalletLockBeforeThePoolLikeSendsAndBlocks)
{
    const CTransactionRef payment = PayWallet(1'000'000);
    Submit(payment);
    {
        wallet::WalletRescanReserver reserver{*w};
        ASSERT_TRUE(reserver.reserve());
        const CBlockIndex* tip = Tip();
        const auto result = w->ScanForWalletTransactions(tip->GetBlockHash(), tip->nHeight, std::nullopt, reserver,
                                                         /*update=*/true, /*save_progress=*/false);
        EXPECT_EQ(result.status, wallet::CWallet::ScanResult::SUCCESS);
    }
    w->AfterLoadResubmit();
    ASSERT_TRUE(At(payment).IsInMempool());
    {
        LOCK(w->m_wallet_mutex);
        (void)m_chain->mempoolMinimumFeeRate();
        EXPECT_TRUE(m_chain->mempoolContains(payment->GetHash()));
    }
    Mine(m_builder.MakeBlock(Tip(), {payment}));
    EXPECT_TRUE(At(payment).isConfirmed());
}

} // namespace
