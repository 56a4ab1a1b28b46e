// Rescans: what a scan stores and reports over a scripted chain (unreadable blocks, a block that
// leaves the chain while it is read, a maximum height, aborts and shutdowns from any height,
// progress and saved progress), the start of a rescan by time, the reservation; and on an
// in-process node, the fast variant with a block filter index finding what the slow one finds,
// also when the wallet's ranges grow during the scan, and the transactions that concern the
// wallet only through what an earlier transaction of the same block stored, or through a coin a
// stored transaction spends; and the pool and order positions a block of payments deep in the
// pool leaves.

#include <wallet/scan.h>

#include <common/args.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <node/context.h>
#include <node/warnings.h>
#include <test/util/activation_node.h>
#include <test/util/chain_builder.h>
#include <test/util/ecc.h>
#include <test/util/index_node.h>
#include <test/util/log_capture.h>
#include <test/util/stored_block.h>
#include <test/util/wallet_scripted_chain.h>
#include <util/tinyformat.h>
#include <validation.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using test::ScriptedChain;
using wallet::CWallet;
using wallet::WalletRescanReserver;
using Status = CWallet::ScanResult;

class ScanOnAScriptedChain : public test::ScriptedChainWalletTest
{
protected:
    void SetUp() override
    {
        MakeWallet(9);
        Own(test::Script(1));
    }
    CWallet::ScanResult Scan(int start_height, std::optional<int> max_height = std::nullopt, bool save = false)
    {
        WalletRescanReserver reserver{*w};
        EXPECT_TRUE(reserver.reserve());
        if (m_clock) reserver.setNow(m_clock);
        return w->ScanForWalletTransactions(chain.active.at(start_height), start_height, max_height, reserver,
                                            /*update=*/true, save);
    }
    int ConfirmedHeight(const CTransactionRef& tx)
    {
        LOCK(w->m_wallet_mutex);
        const auto* conf = std::get_if<wallet::TxStateConfirmed>(&w->mapWallet.at(tx->GetHash().ToUint256()).m_state);
        return conf ? conf->confirmed_block_height : -1;
    }

    WalletRescanReserver::NowFn m_clock;
};

TEST_F(ScanOnAScriptedChain, StoresThePaymentsFromTheStartBlockUpToTheTip)
{
    const CTransactionRef early = Payment(3);
    const CTransactionRef late = Payment(7);
    Include(3, early);
    Include(7, late);

    const auto from_five = Scan(5);
    EXPECT_EQ(from_five.status, Status::SUCCESS);
    EXPECT_FALSE(Stored(early));
    ASSERT_TRUE(Stored(late));
    EXPECT_EQ(ConfirmedHeight(late), 7);

    const auto from_zero = Scan(0);
    EXPECT_EQ(from_zero.status, Status::SUCCESS);
    EXPECT_EQ(from_zero.last_scanned_block, chain.active.back());
    EXPECT_EQ(from_zero.last_scanned_height, 9);
    EXPECT_TRUE(from_zero.last_failed_block.IsNull());
    ASSERT_TRUE(Stored(early));
    EXPECT_EQ(ConfirmedHeight(early), 3);
}

TEST_F(ScanOnAScriptedChain, AnUnreadableBlockFailsButTheScanGoesOn)
{
    const CTransactionRef lost = Payment(3);
    const CTransactionRef found = Payment(7);
    Include(3, lost);
    Include(7, found);
    chain.unreadable = {3};

    const auto result = Scan(0);
    EXPECT_EQ(result.status, Status::FAILURE);
    EXPECT_EQ(result.last_failed_block, chain.active[3]);
    EXPECT_EQ(result.last_scanned_height, 9);
    EXPECT_FALSE(Stored(lost));
    EXPECT_TRUE(Stored(found));

    // By time: the history is complete only from after the failed block's chain time.
    WalletRescanReserver reserver{*w};
    ASSERT_TRUE(reserver.reserve());
    const int64_t failed_time = chain.blocks.at(chain.active[3]).max_time;
    EXPECT_EQ(w->RescanFromTime(ScriptedChain::GENESIS_TIME, reserver, /*update=*/true), failed_time + 7201);
}

TEST_F(ScanOnAScriptedChain, ABlockThatLeavesTheChainWhileItIsReadEndsTheScanWithoutStoringIt)
{
    const CTransactionRef payment = Payment(5);
    Include(5, payment);
    // A reorganisation delivered while block 5 is read from disk.
    chain.on_read = [&](const uint256& hash) {
        if (hash == chain.active[5]) chain.blocks.at(hash).in_active_chain = false;
    };

    const auto result = Scan(0);
    EXPECT_EQ(result.status, Status::FAILURE);
    EXPECT_EQ(result.last_failed_block, chain.active[5]);
    EXPECT_EQ(result.last_scanned_height, 4);
    EXPECT_FALSE(Stored(payment));
}

TEST_F(ScanOnAScriptedChain, AMaximumHeightEndsTheScanThereAndSkipsThePool)
{
    const CTransactionRef above = Payment(8);
    Include(8, above);
    struct Case {
        std::optional<int> max_height;
        int last_height;
        int replays;
        bool above_stored;
    };
    for (const Case& c : {Case{4, 4, 0, false}, Case{std::nullopt, 9, 1, true}}) {
        SCOPED_TRACE(c.last_height);
        chain.replays = 0;
        const auto result = Scan(0, c.max_height);
        EXPECT_EQ(result.status, Status::SUCCESS);
        EXPECT_EQ(result.last_scanned_height, c.last_height);
        EXPECT_EQ(chain.replays, c.replays);
        EXPECT_EQ(Stored(above), c.above_stored);
    }
}

TEST_F(ScanOnAScriptedChain, AnAbortOrAShutdownIsAUserAbortFromAnyHeight)
{
    const CTransactionRef payment = Payment(6);
    Include(6, payment);
    struct Case {
        const char* name;
        bool abort;
        int start_height;
    };
    for (const Case& c : {Case{"abort at 0", true, 0}, Case{"abort at 5", true, 5}, Case{"shutdown at 0", false, 0},
                          Case{"shutdown at 5", false, 5}}) {
        SCOPED_TRACE(c.name);
        // The flag is cleared when the scan starts; the first progress report comes after that.
        const auto connection = w->ShowProgress.connect([&](const std::string&, int percent) {
            if (percent == 0 && c.abort) w->m_abort_rescan = true;
        });
        chain.shutdown = !c.abort;
        test::LogCapture log;
        const auto result = Scan(c.start_height);
        connection.disconnect();
        chain.shutdown = false;
        EXPECT_EQ(result.status, Status::USER_ABORT);
        EXPECT_FALSE(result.last_scanned_height);
        EXPECT_FALSE(Stored(payment));
        // Cut before its first block: the height it was to start from, and nothing reached.
        const std::string line =
            tinyformat::format("%s before it began at block %d. Progress=0.000000",
                               c.abort ? "Rescan aborted" : "Rescan interrupted by shutdown request", c.start_height);
        EXPECT_NE(log.Text().find(line), std::string::npos) << log.Text();
    }
}

TEST_F(ScanOnAScriptedChain, ProgressIsShownEveryHundredBlocksAndSavedOncePerMinute)
{
    chain.Grow(340); // heights 0 to 349
    WITH_LOCK(w->m_wallet_mutex, w->SetLastBlockProcessedInMem(chain.Tip(), chain.active.back()));
    // Every look at the clock is one second later.
    auto now = WalletRescanReserver::Clock::time_point{};
    m_clock = [&] { return now += std::chrono::seconds{1}; };

    struct Case {
        const char* name;
        int start_height;
        bool save;
        std::vector<int> percents;
        bool saved;
    };
    for (const Case& c : {Case{"whole chain", 0, true, {0, 1, 28, 57, 85, 100}, true},
                          Case{"without saving", 0, false, {0, 1, 28, 57, 85, 100}, false},
                          Case{"only the tip", 349, true, {0, 100}, false}}) {
        SCOPED_TRACE(c.name);
        std::vector<int> percents;
        const auto connection =
            w->ShowProgress.connect([&](const std::string&, int percent) { percents.push_back(percent); });
        const size_t writes_before = db->log.CountRecordWrites("bestblock_nomerkle");
        const auto result = Scan(c.start_height, std::nullopt, c.save);
        connection.disconnect();
        EXPECT_EQ(result.status, Status::SUCCESS);
        EXPECT_EQ(percents, c.percents);
        // Besides the writes where the scan starts and where it ends.
        EXPECT_EQ(db->log.CountRecordWrites("bestblock_nomerkle") > writes_before + 2, c.saved);
        if (c.start_height == chain.Tip()) {
            EXPECT_EQ(w->m_scanning_progress.load(), 0);
        }
    }
}

TEST_F(ScanOnAScriptedChain, ARescanByTimeStartsTwoHoursBeforeTheTime)
{
    const CTransactionRef at_four = Payment(4);
    const CTransactionRef at_six = Payment(6);
    Include(4, at_four);
    Include(6, at_six);
    WalletRescanReserver reserver{*w};
    ASSERT_TRUE(reserver.reserve());

    // Block 6's time less the two hours of allowed drift reaches back past block 4's.
    const int64_t six = ScriptedChain::GENESIS_TIME + 6 * ScriptedChain::SPACING;
    const int64_t start = six + 7200 - ScriptedChain::SPACING / 2;
    EXPECT_EQ(w->RescanFromTime(start, reserver, true), start);
    EXPECT_TRUE(Stored(at_six));
    EXPECT_FALSE(Stored(at_four));

    // Later than every block: nothing is scanned.
    chain.replays = 0;
    const int64_t later = ScriptedChain::GENESIS_TIME + 100 * ScriptedChain::SPACING + 7200;
    EXPECT_EQ(w->RescanFromTime(later, reserver, true), later);
    EXPECT_EQ(chain.replays, 0);
    EXPECT_FALSE(Stored(at_four));
}

/** Where a load would resume: the height of the stored best block. */
int StoredHeight(CWallet& wallet, const ScriptedChain& chain)
{
    wallet::WalletBatch batch{wallet.GetDatabase()};
    CBlockLocator locator;
    if (!batch.FetchBestBlock(locator) || locator.vHave.empty()) return -1;
    return chain.blocks.at(locator.vHave.front()).height;
}

TEST_F(ScanOnAScriptedChain, TheStoredBestBlockIsTheLowestOfWhatIsDoneButNeverBelowTheHeldData)
{
    chain.Grow(20); // heights 0 to 29
    struct Case {
        const char* name;
        std::optional<int> pending, owed, unwritten;
        bool pruned, snapshot;
        int data_from;
        int stored;
    };
    for (const Case& c : {
             Case{"nothing owed", {}, {}, {}, false, false, 0, 29},
             Case{"a running scan", 12, {}, {}, false, false, 0, 11},
             Case{"a stopped scan below a running one", 12, 8, {}, false, false, 0, 7},
             Case{"a block not written", {}, {}, 20, false, false, 0, 19},
             Case{"the lowest of the three", 12, 25, 20, false, false, 0, 11},
             Case{"a scan from genesis", 0, {}, {}, false, false, 0, 0},
             // Only memory holds that block's payments: the next load must refuse, not skip it.
             Case{"pruned past the block not written", {}, {}, 5, true, false, 10, 4},
             Case{"pruned above it", {}, {}, 15, true, false, 10, 14},
             Case{"a snapshot's missing history", 3, {}, {}, false, true, 15, 15},
         }) {
        SCOPED_TRACE(c.name);
        chain.pruned = c.pruned;
        chain.snapshot = c.snapshot;
        chain.no_data.clear();
        for (int h = 0; h < c.data_from; ++h) chain.no_data.insert(h);
        LOCK(w->m_wallet_mutex);
        w->SetLastBlockProcessedInMem(chain.Tip(), chain.active.back());
        w->m_scan_pending_height = c.pending;
        w->m_scan_owed_height = c.owed;
        w->m_unwritten_height = c.unwritten;
        EXPECT_TRUE(w->WriteBestBlock());
        EXPECT_EQ(StoredHeight(*w, chain), c.stored);
        // Memory keeps the last processed block.
        EXPECT_EQ(w->GetLastBlockHeight(), chain.Tip());
    }
}

TEST_F(ScanOnAScriptedChain, AScanHoldsTheStoredBestBlockBelowWhatItHasNotDone)
{
    chain.Grow(10); // heights 0 to 19
    const CTransactionRef payment = Payment(6);
    Include(6, payment);
    const auto reset = [&] {
        LOCK(w->m_wallet_mutex);
        w->m_scan_owed_height.reset();
        w->m_unwritten_height.reset();
        w->SetLastBlockProcessed(chain.Tip(), chain.active.back());
    };

    // While it runs and once it ended: from the block before its start to the last processed one.
    reset();
    std::optional<int> during;
    chain.on_read = [&](const uint256& hash) {
        if (hash == chain.active.at(9)) during = StoredHeight(*w, chain);
    };
    EXPECT_EQ(Scan(4).status, Status::SUCCESS);
    EXPECT_EQ(during, 3);
    EXPECT_EQ(StoredHeight(*w, chain), chain.Tip());

    // A shutdown after block 7: blocks 8 on stay owed, also for the writers that come after.
    reset();
    chain.on_read = [&](const uint256& hash) { chain.shutdown = hash == chain.active.at(7); };
    EXPECT_EQ(Scan(0).status, Status::USER_ABORT);
    chain.shutdown = false;
    chain.on_read = nullptr;
    EXPECT_EQ(StoredHeight(*w, chain), 0); // as written at its start
    WITH_LOCK(w->m_wallet_mutex, w->SetLastBlockProcessed(chain.Tip(), chain.active.back()));
    EXPECT_EQ(StoredHeight(*w, chain), 7);

    // A block that cannot be read fails the scan as always, but counts as done.
    reset();
    chain.unreadable = {3};
    EXPECT_EQ(Scan(0).status, Status::FAILURE);
    chain.unreadable.clear();
    EXPECT_EQ(StoredHeight(*w, chain), chain.Tip());

    // Records that cannot be written: refused at the write, or at the commit. Memory keeps the
    // payment either way, and the block is scanned again at the next load.
    for (const bool at_commit : {false, true}) {
        SCOPED_TRACE(at_commit ? "commit" : "write");
        reset();
        {
            LOCK(w->m_wallet_mutex);
            if (Stored(payment)) w->EraseTxFromMemory(payment->GetHash().ToUint256());
        }
        db->log.fail_commit = at_commit;
        if (!at_commit) db->fail_type = "tx";
        test::LogCapture log;
        EXPECT_EQ(Scan(0).status, Status::SUCCESS);
        db->fail_type.clear();
        db->log.fail_commit = false;
        EXPECT_TRUE(Stored(payment));
        EXPECT_EQ(StoredHeight(*w, chain), 5);
        ASSERT_EQ(w->StorageWarnings().size(), 1u);
        EXPECT_NE(w->StorageWarnings()[0].original.find("block 6 and later"), std::string::npos);
        EXPECT_NE(log.Text().find("could not write its records of block 6"), std::string::npos);
    }
}

TEST_F(ScanOnAScriptedChain, OneReservationAtATime)
{
    {
        WalletRescanReserver first{*w};
        WalletRescanReserver second{*w};
        EXPECT_FALSE(first.isReserved());
        ASSERT_TRUE(first.reserve(/*with_passphrase=*/true));
        EXPECT_TRUE(first.isReserved());
        EXPECT_TRUE(w->m_scanning_with_passphrase);
        EXPECT_FALSE(second.reserve());
        EXPECT_FALSE(second.isReserved());
    }
    // Both guards gone: the wallet is free again, and a guard that never reserved freed nothing.
    EXPECT_FALSE(w->m_scanning);
    EXPECT_FALSE(w->m_scanning_with_passphrase);
    WalletRescanReserver third{*w};
    EXPECT_TRUE(third.reserve());
}

// ---- On a node, with and without a block filter index -------------------------------------

class RescanOnANode : public ::testing::Test
{
protected:
    /** Past coinbase maturity, with a few mature coins to pay from. */
    static constexpr int START_HEIGHT{106};
    static constexpr int KEYPOOL{3};

    RescanOnANode()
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
        const std::vector<std::byte> seed(32, std::byte{0x42});
        m_master.SetMasterSeed(seed);
    }
    ~RescanOnANode() override
    {
        if (BlockFilterIndex* index = GetBlockFilterIndex(BlockFilterType::BASIC)) {
            index->Interrupt();
            index->Stop();
        }
        ClearBlockFilterIndexes();
        m_chain.reset();
        (void)m_node.chainman.release();
        (void)m_node.mempool.release();
        (void)m_node.validation_signals.release();
    }

    /** A descriptor wallet with the default descriptors of the fixed master key, ranges of
     *  KEYPOOL, and the tip as its last processed block. */
    std::shared_ptr<CWallet> MakeWallet(const std::string& name)
    {
        std::shared_ptr<CWallet> w = test::MakeTestWallet(m_dir / name, m_chain.get(), name);
        w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        w->m_keypool_size = KEYPOOL;
        LOCK(w->m_wallet_mutex);
        {
            wallet::WalletBatch batch{w->GetDatabase()};
            w->SetupDefaultDescriptorScriptPubKeyMans(batch, m_master);
        }
        const CBlockIndex* tip = Tip();
        w->SetLastBlockProcessedInMem(tip->nHeight, tip->GetBlockHash());
        return w;
    }
    const CBlockIndex* Tip() { return WITH_LOCK(::cs_main, return m_node_under_test.Chainman().ActiveChain().Tip()); }
    /** The first `count` receive scripts of the bech32 descriptor, from a wallet that hands them
     *  out in turn. */
    std::vector<CScript> ReceiveScripts(int count)
    {
        std::vector<CScript> scripts;
        const auto probe = MakeWallet("probe");
        for (int i = 0; i < count; ++i) {
            const auto dest = probe->NewReceiveDestination(OutputType::BECH32, "");
            EXPECT_TRUE(dest);
            if (dest) scripts.push_back(ScriptForDestination(*dest));
        }
        return scripts;
    }
    void Mine(const std::vector<CTransactionRef>& txs)
    {
        ASSERT_TRUE(m_node_under_test.Process(m_builder.MakeBlock(Tip(), txs)));
        m_chain->syncNotifications();
    }
    CTransactionRef Pay(const CScript& script)
    {
        const test_chain::WalletCoin coin = m_builder.TakeCoin(test_chain::KeyKind::ECDSA_P2WPKH);
        return m_builder.Spend({coin}, {CTxOut{100'000, script},
                                        CTxOut{coin.out.nValue - 120'000,
                                               m_builder.ScriptFor(test_chain::KeyKind::ECDSA_P2WPKH)}});
    }
    /** The stored transaction ids after a rescan from the genesis block. */
    std::set<uint256> Rescan(CWallet& w)
    {
        WalletRescanReserver reserver{w};
        EXPECT_TRUE(reserver.reserve());
        const uint256 genesis = WITH_LOCK(::cs_main, return m_node_under_test.Chainman().ActiveChain()[0]->GetBlockHash());
        const auto result = w.ScanForWalletTransactions(genesis, 0, std::nullopt, reserver, true, false);
        EXPECT_EQ(result.status, Status::SUCCESS);
        EXPECT_EQ(result.last_scanned_height, Tip()->nHeight);
        std::set<uint256> ids;
        LOCK(w.m_wallet_mutex);
        for (const auto& [id, wtx] : w.mapWallet) ids.insert(id);
        return ids;
    }

    test::TempDir m_dir;
    test_chain::ChainBuilder m_builder;
    test_chain::ActivationNode m_node_under_test{m_builder.Params(),
                                                 {.with_signals = true, .with_mempool = true, .check_block_index = 0}};
    ArgsManager m_args;
    node::NodeContext m_node;
    std::unique_ptr<interfaces::Chain> m_chain;
    CExtKey m_master;
};

TEST_F(RescanOnANode, TheFastVariantFindsWhatTheSlowOneFindsAsTheRangesGrow)
{
    const std::vector<CScript> scripts = ReceiveScripts(9);

    // Index 2 is in the first range; paying it moves the range to 6, which takes in index 5,
    // whose payment moves it to 9, which takes in index 8.
    std::set<uint256> payments;
    for (const int index : {2, 5, 8}) {
        Mine({});
        const CTransactionRef tx = Pay(scripts[index]);
        payments.insert(tx->GetHash().ToUint256());
        Mine({tx});
    }
    Mine({});

    test_chain::IndexLogCapture log;
    const size_t slow_start = log.Text().size();
    const auto slow = MakeWallet("slow");
    EXPECT_EQ(Rescan(*slow), payments);
    EXPECT_NE(log.Text().find("(slow variant inspecting all blocks)", slow_start), std::string::npos);

    ASSERT_TRUE(InitBlockFilterIndex([this] { return interfaces::MakeChainInterface(m_node); }, BlockFilterType::BASIC,
                                     1 << 20, /*f_memory=*/true));
    BlockFilterIndex& index = *GetBlockFilterIndex(BlockFilterType::BASIC);
    ASSERT_TRUE(index.Init());
    ASSERT_TRUE(index.StartBackgroundSync());
    test_chain::WaitForSync(index);

    const size_t fast_start = log.Text().size();
    const auto fast = MakeWallet("fast");
    EXPECT_EQ(Rescan(*fast), payments);
    EXPECT_NE(log.Text().find("(fast variant using block filters)", fast_start), std::string::npos);

    // The filter follows the ranges: every derived script of every descriptor is in it.
    wallet::FastWalletRescanFilter filter{*fast};
    for (const CScript& script : scripts) {
        EXPECT_TRUE(filter.Scripts().contains({script.begin(), script.end()}));
    }
}

// A stored block whose transactions no longer match its header (one bit of a payment's lock time
// changed on disk: the record reads and hashes right) is a block without data to the scan: the
// scan fails on it and stores none of its transactions, and once the block has been fetched again
// the next scan takes the good copy.
TEST_F(RescanOnANode, ARescanOverADamagedBlockFailsOnItAndTakesNoneOfItsTransactions)
{
    const std::vector<CScript> scripts = ReceiveScripts(1);
    Mine({});
    const CTransactionRef payment = Pay(scripts[0]);
    const CBlock damaged = m_builder.MakeBlock(Tip(), {payment});
    ASSERT_TRUE(m_node_under_test.Process(damaged));
    m_chain->syncNotifications();
    Mine({});
    ASSERT_EQ(damaged.vtx.back(), payment);

    node::BlockManager& blockman = m_node_under_test.Chainman().m_blockman;
    CBlockIndex* entry = m_node_under_test.Entry(damaged);
    // The record's last byte: the payment's lock time.
    test::FlipStoredBlockBit(blockman, *entry, damaged);

    const auto scan = [&](CWallet& w) {
        WalletRescanReserver reserver{w};
        EXPECT_TRUE(reserver.reserve());
        const uint256 genesis =
            WITH_LOCK(::cs_main, return m_node_under_test.Chainman().ActiveChain()[0]->GetBlockHash());
        return w.ScanForWalletTransactions(genesis, 0, std::nullopt, reserver, /*update=*/true,
                                           /*save_progress=*/false);
    };
    const auto stored = [](CWallet& w) {
        std::set<uint256> ids;
        LOCK(w.m_wallet_mutex);
        for (const auto& [id, wtx] : w.mapWallet) ids.insert(id);
        return ids;
    };
    const auto first = MakeWallet("first");
    const auto result = scan(*first);
    EXPECT_EQ(result.status, Status::FAILURE);
    EXPECT_EQ(result.last_failed_block, damaged.GetHash());
    EXPECT_EQ(result.last_scanned_height, Tip()->nHeight);
    EXPECT_EQ(stored(*first), std::set<uint256>{});
    {
        LOCK(::cs_main);
        EXPECT_FALSE(entry->nStatus & BLOCK_HAVE_DATA);
        EXPECT_TRUE(blockman.m_dropped_data.contains(entry));
    }

    // The good copy, as a peer sends it.
    ASSERT_TRUE(m_node_under_test.Process(damaged));
    const auto second = MakeWallet("second");
    const auto again = scan(*second);
    EXPECT_EQ(again.status, Status::SUCCESS);
    EXPECT_EQ(stored(*second), std::set<uint256>{payment->GetHash().ToUint256()});
}

// Foreign transactions leave the sync after one look at the wallet's relevance filter; these are
// the ones the filter learns of only while the block is processed, or never holds directly.
TEST_F(RescanOnANode, TransactionsThatConcernTheWalletOnlyThroughTheSameBlockOrASpentCoinAreFound)
{
    const std::vector<CScript> scripts = ReceiveScripts(6);
    const CScript foreign = m_builder.ScriptFor(test_chain::KeyKind::ECDSA_P2WPKH);

    // One block: `pays_2` uses index 2, the end of the first range; `pays_5` pays index 5, a
    // script only the top-up after `pays_2` derives; `spends_2` spends the wallet's output of
    // `pays_2` to a foreign script, so it concerns the wallet only through a transaction stored
    // earlier in the same block.
    const CTransactionRef pays_2 = Pay(scripts[2]);
    const CTransactionRef pays_5 = Pay(scripts[5]);
    CTransactionRef spends_2;
    {
        const auto signer = MakeWallet("signer");
        LOCK(signer->m_wallet_mutex);
        ASSERT_TRUE(signer->SyncChainTransaction(pays_2, wallet::TxStateInMempool{}));
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{pays_2->GetHash(), 0});
        mtx.vout.emplace_back(90'000, foreign);
        ASSERT_TRUE(signer->SignTransactionInPlace(mtx));
        spends_2 = MakeTransactionRef(std::move(mtx));
    }
    // A wallet transaction paying the wallet from a foreign coin, and a foreign transaction
    // spending the same coin: the second concerns the wallet only through its spends index.
    const test_chain::WalletCoin coin = m_builder.TakeCoin(test_chain::KeyKind::ECDSA_P2WPKH);
    const CTransactionRef unmined =
        m_builder.Spend({coin}, {CTxOut{100'000, scripts[0]}, CTxOut{coin.out.nValue - 120'000, foreign}});
    const CTransactionRef double_spend = m_builder.Spend({coin}, {CTxOut{coin.out.nValue - 130'000, foreign}});
    Mine({pays_2, pays_5, spends_2, double_spend});
    Mine({});

    const auto w = MakeWallet("w");
    {
        LOCK(w->m_wallet_mutex);
        // Its sync builds the filter, so the scan below runs on what the top-up and the stores
        // add to it rather than on a filter built afresh.
        ASSERT_TRUE(w->SyncChainTransaction(unmined, wallet::TxStateInMempool{}));
    }
    const std::set<uint256> expected{unmined->GetHash().ToUint256(), pays_2->GetHash().ToUint256(),
                                     pays_5->GetHash().ToUint256(), spends_2->GetHash().ToUint256()};
    EXPECT_EQ(Rescan(*w), expected);
    LOCK(w->m_wallet_mutex);
    EXPECT_TRUE(std::holds_alternative<wallet::TxStateBlockConflicted>(
        w->mapWallet.at(unmined->GetHash().ToUint256()).m_state));
}

// One block paying addresses that each lie past the range the earlier payments leave, one of
// them a transaction with an output past the range its other output gives: the scan derives and
// marks as a look at each payment in the block's order would, so the pool ends where the last
// used address puts it, and the transactions keep the block's order.
TEST_F(RescanOnANode, PaymentsDeepInThePoolLeaveItWhereEachPaymentInTurnWould)
{
    const std::vector<CScript> scripts = ReceiveScripts(16);
    const auto pay_both = [&](const CScript& first, const CScript& second) {
        const test_chain::WalletCoin coin = m_builder.TakeCoin(test_chain::KeyKind::ECDSA_P2WPKH);
        return m_builder.Spend(
            {coin}, {CTxOut{100'000, first}, CTxOut{100'000, second},
                     CTxOut{coin.out.nValue - 220'000, m_builder.ScriptFor(test_chain::KeyKind::ECDSA_P2WPKH)}});
    };
    // With ranges of 3: index 2 ends the first range, 5 the one it gives, 8 the next; 11 is in
    // range only once the same transaction's 8 is used, 14 once 11 is; 0 is in the first range.
    const CTransactionRef pays_2 = Pay(scripts[2]);
    const CTransactionRef pays_5 = Pay(scripts[5]);
    const CTransactionRef pays_8_11 = pay_both(scripts[8], scripts[11]);
    const CTransactionRef foreign = Pay(m_builder.ScriptFor(test_chain::KeyKind::ECDSA_P2WPKH));
    const CTransactionRef pays_14 = Pay(scripts[14]);
    const CTransactionRef pays_0 = Pay(scripts[0]);
    Mine({pays_2, pays_5, pays_8_11, foreign, pays_14, pays_0});
    Mine({});

    const auto w = MakeWallet("w");
    const std::set<uint256> expected{pays_2->GetHash().ToUint256(), pays_5->GetHash().ToUint256(),
                                     pays_8_11->GetHash().ToUint256(), pays_14->GetHash().ToUint256(),
                                     pays_0->GetHash().ToUint256()};
    EXPECT_EQ(Rescan(*w), expected);

    LOCK(w->m_wallet_mutex);
    auto* spkm = dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(w->ActiveKeyManager(OutputType::BECH32, false));
    ASSERT_NE(spkm, nullptr);
    {
        LOCK(spkm->m_lock);
        const wallet::WalletDescriptor desc = spkm->CopyWalletDescriptor();
        EXPECT_EQ(desc.next_index, 15);
        EXPECT_EQ(desc.range_end, 15 + KEYPOOL);
    }
    const auto next = w->NewReceiveDestination(OutputType::BECH32, "");
    ASSERT_TRUE(next);
    EXPECT_EQ(ScriptForDestination(*next), scripts[15]);

    std::vector<uint256> ordered;
    for (const auto& [position, wtx] : w->m_tx_ordered) ordered.push_back(wtx->GetHash().ToUint256());
    EXPECT_EQ(ordered, (std::vector<uint256>{pays_2->GetHash().ToUint256(), pays_5->GetHash().ToUint256(),
                                             pays_8_11->GetHash().ToUint256(), pays_14->GetHash().ToUint256(),
                                             pays_0->GetHash().ToUint256()}));
}

} // namespace
