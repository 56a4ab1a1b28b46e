// The wallet's transaction store: depth, maturity and background-sync answers, the state rules,
// smart times, order positions, the last processed block, resubmission to the memory pool, and
// removal inside one database transaction.

#include <wallet/wallet.h>

#include <kernel/block_info.h>
#include <kernel/chainparams_select.h>
#include <primitives/block.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <util/chaintype.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using wallet::CWallet;
using wallet::CWalletTx;
using wallet::TxUpdate;

uint256 Hash(uint8_t n)
{
    uint256 h;
    *h.begin() = n;
    *(h.begin() + 1) = 0xab;
    return h;
}

/** A transaction spending `prevout`; `nonce` makes otherwise equal ones differ. */
CTransactionRef Spend(const COutPoint& prevout, uint32_t nonce)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(prevout);
    mtx.vout.emplace_back(1000, CScript{} << OP_TRUE);
    mtx.nLockTime = nonce;
    return MakeTransactionRef(std::move(mtx));
}

CTransactionRef Coinbase()
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{});
    mtx.vin[0].scriptSig = CScript{} << OP_1 << OP_2;
    mtx.vout.emplace_back(5000, CScript{} << OP_TRUE);
    return MakeTransactionRef(std::move(mtx));
}

class WalletTransactions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ChooseChainParams(ChainType::REGTEST);
        w = test::MakeTestWallet(m_dir / "w", &chain, "w", &db);
        w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        w->m_broadcast_transactions = true;
    }
    void TearDown() override { SetMockTimeSeconds(0); }

    /** Adds `tx` with the state, receive time and position given, indexed like a loaded one. */
    CWalletTx& Add(const CTransactionRef& tx, const wallet::TxState& state, unsigned int received = 0,
                   int64_t pos = -2)
    {
        LOCK(w->m_wallet_mutex);
        auto [it, inserted] = w->mapWallet.emplace(tx->GetHash().ToUint256(), CWalletTx{tx, state});
        CWalletTx& wtx = it->second;
        wtx.nTimeReceived = received;
        wtx.nOrderPos = pos == -2 ? w->m_order_pos_next++ : pos;
        w->m_tx_ordered.emplace(wtx.nOrderPos, &wtx);
        for (const CTxIn& in : tx->vin) w->m_tx_spends.emplace(in.prevout, tx->GetHash().ToUint256());
        w->LinkSpends(wtx);
        return wtx;
    }

    /** Connects an empty block at `height` (hashes drawn from it) after clearing what was
     *  broadcast before. */
    void ConnectEmptyBlock(int height)
    {
        const uint256 hash = Hash(static_cast<uint8_t>(100 + height));
        const uint256 prev = Hash(static_cast<uint8_t>(99 + height));
        CBlock block;
        interfaces::BlockInfo info{hash};
        info.prev_hash = &prev;
        info.height = height;
        info.data = &block;
        chain.broadcasts.clear();
        chain.broadcast_relay.clear();
        w->blockConnected(ChainstateRole::NORMAL, info);
    }

    test::TempDir m_dir;
    test::FakeChain chain;
    test::FaultyDatabase* db{nullptr};
    std::unique_ptr<CWallet> w;
};

TEST_F(WalletTransactions, DepthAndMaturityFollowTheLastProcessedBlock)
{
    LOCK(w->m_wallet_mutex);
    w->SetLastBlockProcessedInMem(200, Hash(1));
    const CTransactionRef plain = Spend(COutPoint{Txid::FromUint256(Hash(9)), 0}, 1);
    const CTransactionRef coinbase = Coinbase();
    struct Case {
        const char* name;
        CTransactionRef tx;
        wallet::TxState state;
        int depth;
        int to_maturity;
    };
    const std::vector<Case> cases{
        {"confirmed at tip", plain, wallet::TxStateConfirmed{Hash(1), 200, 0}, 1, 0},
        {"confirmed deep", plain, wallet::TxStateConfirmed{Hash(2), 101, 3}, 100, 0},
        {"conflicted at tip", plain, wallet::TxStateBlockConflicted{Hash(1), 200}, -1, 0},
        {"conflicted deeper", plain, wallet::TxStateBlockConflicted{Hash(2), 190}, -11, 0},
        {"in mempool", plain, wallet::TxStateInMempool{}, 0, 0},
        {"inactive", plain, wallet::TxStateInactive{}, 0, 0},
        {"abandoned", plain, wallet::TxStateInactive{true}, 0, 0},
        {"unrecognized", plain, wallet::TxStateUnrecognized{Hash(3), -7}, 0, 0},
        {"coinbase depth 1", coinbase, wallet::TxStateConfirmed{Hash(1), 200, 0}, 1, 100},
        {"coinbase depth 100", coinbase, wallet::TxStateConfirmed{Hash(2), 101, 0}, 100, 1},
        {"coinbase depth 101", coinbase, wallet::TxStateConfirmed{Hash(2), 100, 0}, 101, 0},
        {"coinbase depth 150", coinbase, wallet::TxStateConfirmed{Hash(2), 51, 0}, 150, 0},
        {"coinbase unconfirmed", coinbase, wallet::TxStateInactive{}, 0, 101},
    };
    for (const Case& c : cases) {
        const CWalletTx wtx{c.tx, c.state};
        EXPECT_EQ(w->GetTxDepthInMainChain(wtx), c.depth) << c.name;
        EXPECT_EQ(w->GetTxBlocksToMaturity(wtx), c.to_maturity) << c.name;
        EXPECT_EQ(w->IsImmatureCoinbaseTx(wtx), c.to_maturity > 0) << c.name;
    }
}

TEST_F(WalletTransactions, AheadOfSyncOnlyAboveTheBackgroundValidatedHeight)
{
    const CTransactionRef tx = Spend(COutPoint{Txid::FromUint256(Hash(9)), 0}, 1);
    const CWalletTx high{tx, wallet::TxStateConfirmed{Hash(1), 150, 0}};
    const CWalletTx low{tx, wallet::TxStateConfirmed{Hash(1), 100, 0}};
    const CWalletTx pooled{tx, wallet::TxStateInMempool{}};
    LOCK(w->m_wallet_mutex);
    EXPECT_FALSE(w->IsTxAheadOfSync(high)); // no background validation
    w->m_background_validated_height = 100;
    EXPECT_TRUE(w->IsTxAheadOfSync(high));
    EXPECT_FALSE(w->IsTxAheadOfSync(low));
    EXPECT_FALSE(w->IsTxAheadOfSync(pooled));
}

TEST_F(WalletTransactions, StateRules)
{
    LOCK(w->m_wallet_mutex);
    w->SetLastBlockProcessedInMem(200, Hash(1));
    const CTransactionRef tx = Spend(COutPoint{Txid::FromUint256(Hash(9)), 0}, 1);

    // Conflict: a deeper block replaces a shallower one, never the other way round.
    CWalletTx wtx{tx, wallet::TxStateInactive{}};
    EXPECT_EQ(w->ConflictRule(Hash(5), 195)(wtx), TxUpdate::CHANGED);
    EXPECT_EQ(w->GetTxDepthInMainChain(wtx), -6);
    EXPECT_EQ(w->ConflictRule(Hash(6), 198)(wtx), TxUpdate::UNCHANGED);
    EXPECT_EQ(w->ConflictRule(Hash(7), 190)(wtx), TxUpdate::CHANGED);
    EXPECT_EQ(std::get<wallet::TxStateBlockConflicted>(wtx.m_state).conflicting_block_hash, Hash(7));

    // Disconnect: only when the conflicting block is at or above the disconnected height.
    EXPECT_EQ(CWallet::DisconnectRule(wtx, 191), TxUpdate::UNCHANGED);
    EXPECT_EQ(CWallet::DisconnectRule(wtx, 190), TxUpdate::CHANGED);
    EXPECT_TRUE(std::holds_alternative<wallet::TxStateInactive>(wtx.m_state));
    EXPECT_FALSE(wtx.isAbandoned());

    // Abandon: notifies once, and a conflicted or unrecognized state behaves as stated.
    EXPECT_EQ(CWallet::AbandonRule(wtx), TxUpdate::NOTIFY_CHANGED);
    EXPECT_TRUE(wtx.isAbandoned());
    EXPECT_EQ(CWallet::AbandonRule(wtx), TxUpdate::UNCHANGED);
    CWalletTx conflicted{tx, wallet::TxStateBlockConflicted{Hash(2), 150}};
    EXPECT_EQ(CWallet::AbandonRule(conflicted), TxUpdate::UNCHANGED);
    CWalletTx odd{tx, wallet::TxStateUnrecognized{Hash(3), -5}};
    EXPECT_EQ(CWallet::AbandonRule(odd), TxUpdate::NOTIFY_CHANGED);
    EXPECT_TRUE(odd.isAbandoned());

    // Memory-pool removal.
    wtx.m_mempool_conflicts.insert(Txid::FromUint256(Hash(4)));
    EXPECT_EQ(CWallet::MempoolRemovalRule(wtx, Txid::FromUint256(Hash(5))), TxUpdate::UNCHANGED);
    EXPECT_EQ(CWallet::MempoolRemovalRule(wtx, Txid::FromUint256(Hash(4))), TxUpdate::CHANGED);
    EXPECT_TRUE(wtx.m_mempool_conflicts.empty());
}

TEST(TxidSet, HoldsIdsInOrderAndCopiesThemWithTheTransaction)
{
    const Txid a = Txid::FromUint256(Hash(1)), b = Txid::FromUint256(Hash(2)), c = Txid::FromUint256(Hash(3));
    wallet::TxidSet ids;
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(ids.begin(), ids.end());
    EXPECT_EQ(ids.erase(a), 0u);
    EXPECT_TRUE(ids.insert(c));
    EXPECT_TRUE(ids.insert(a));
    EXPECT_FALSE(ids.insert(c));
    EXPECT_TRUE(ids.insert(b));
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(std::vector<Txid>(ids.begin(), ids.end()), (std::vector<Txid>{a, b, c}));
    EXPECT_TRUE(ids.contains(b));

    // A copy is its own set, both ways; a move leaves the source empty.
    wallet::TxidSet copy{ids};
    EXPECT_EQ(copy.erase(b), 1u);
    EXPECT_EQ(ids, (std::set<Txid>{a, b, c}));
    EXPECT_EQ(copy, (std::set<Txid>{a, c}));
    copy = ids;
    EXPECT_EQ(copy, ids);
    ids.clear();
    EXPECT_EQ(copy.size(), 3u);
    wallet::TxidSet moved{std::move(copy)};
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(moved.size(), 3u);

    // Erasing the last id leaves a set that is empty again and takes new ids.
    for (const Txid& id : {a, b, c}) EXPECT_EQ(moved.erase(id), 1u);
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.begin(), moved.end());
    EXPECT_TRUE(moved.insert(b));
    EXPECT_EQ(moved, (std::set<Txid>{b}));

    // A copied transaction keeps its conflicts; the copy's changes stay its own.
    CWalletTx wtx{Spend(COutPoint{Txid::FromUint256(Hash(9)), 0}, 1), wallet::TxStateInactive{}};
    wtx.m_mempool_conflicts.insert(a);
    CWalletTx twin{wtx};
    EXPECT_TRUE(twin.isConflicted());
    twin.m_mempool_conflicts.clear();
    EXPECT_FALSE(twin.isConflicted());
    EXPECT_TRUE(wtx.isConflicted());
}

TEST_F(WalletTransactions, AbandoningAConfirmedOrPooledTransactionStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const CTransactionRef tx = Spend(COutPoint{Txid::FromUint256(Hash(9)), 0}, 1);
    CWalletTx confirmed{tx, wallet::TxStateConfirmed{Hash(1), 5, 0}};
    CWalletTx pooled{tx, wallet::TxStateInMempool{}};
    EXPECT_DEATH(CWallet::AbandonRule(confirmed), "isConfirmed");
    EXPECT_DEATH(CWallet::AbandonRule(pooled), "IsInMempool");
}

TEST_F(WalletTransactions, CommitFillAndMigrationCopy)
{
    const CTransactionRef tx = Spend(COutPoint{Txid::FromUint256(Hash(9)), 0}, 1);
    CWalletTx wtx{tx, wallet::TxStateInactive{}};
    EXPECT_TRUE(CWallet::CommitFill({{"comment", "rent"}}, {{"Message", "hi"}})(wtx, true));
    EXPECT_EQ(wtx.mapValue.at("comment"), "rent");
    EXPECT_EQ(wtx.vOrderForm.size(), 1u);
    EXPECT_EQ(wtx.fTimeReceivedIsTxTime, 1u);
    EXPECT_TRUE(wtx.fFromMe);
    // An entry that already carries metadata is an internal bug, reported without stopping.
    EXPECT_THROW(CWallet::CommitFill({{"x", "y"}}, {})(wtx, false), NonFatalCheckError);

    CWalletTx target{tx, wallet::TxStateInMempool{}};
    EXPECT_FALSE(CWallet::MigrationCopy(wtx)(target, /*new_tx=*/false));
    EXPECT_TRUE(target.mapValue.empty());
    EXPECT_TRUE(CWallet::MigrationCopy(wtx)(target, /*new_tx=*/true));
    EXPECT_EQ(target.mapValue, wtx.mapValue);
    EXPECT_TRUE(target.isAbandoned() == wtx.isAbandoned() && target.fFromMe);
}

TEST_F(WalletTransactions, CopiesDifferingOnlyInSignaturesAreTheSame)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Hash(9)), 0});
    mtx.vout.emplace_back(1000, CScript{} << OP_TRUE);
    const CWalletTx bare{MakeTransactionRef(CMutableTransaction{mtx}), wallet::TxStateInactive{}};
    CMutableTransaction signed_copy{mtx};
    signed_copy.vin[0].scriptSig = CScript{} << OP_1;
    signed_copy.vin[0].scriptWitness.stack.push_back({1, 2, 3});
    const CWalletTx with_sig{MakeTransactionRef(std::move(signed_copy)), wallet::TxStateInactive{}};
    EXPECT_NE(bare.GetHash(), with_sig.GetHash());
    EXPECT_TRUE(bare.SameExceptSignatureScripts(with_sig));
    CMutableTransaction other{mtx};
    other.vout[0].nValue = 999;
    const CWalletTx different{MakeTransactionRef(std::move(other)), wallet::TxStateInactive{}};
    EXPECT_FALSE(bare.SameExceptSignatureScripts(different));
}

TEST_F(WalletTransactions, RefreshFromChainKeepsActiveBlocksAndDropsOthers)
{
    chain.blocks[Hash(1)] = {.height = 42};
    chain.blocks[Hash(2)] = {.height = 43, .in_active_chain = false};
    const CTransactionRef tx = Spend(COutPoint{Txid::FromUint256(Hash(9)), 0}, 1);
    CWalletTx active{tx, wallet::TxStateConfirmed{Hash(1), -1, 2}};
    active.RefreshStateFromChain(chain);
    EXPECT_EQ(std::get<wallet::TxStateConfirmed>(active.m_state).confirmed_block_height, 42);
    CWalletTx stale{tx, wallet::TxStateBlockConflicted{Hash(2), -1}};
    stale.RefreshStateFromChain(chain);
    EXPECT_TRUE(std::holds_alternative<wallet::TxStateInactive>(stale.m_state));
    CWalletTx unknown{tx, wallet::TxStateConfirmed{Hash(3), -1, 0}};
    unknown.RefreshStateFromChain(chain);
    EXPECT_TRUE(std::holds_alternative<wallet::TxStateInactive>(unknown.m_state));
    EXPECT_FALSE(unknown.isAbandoned());
    CWalletTx odd{tx, wallet::TxStateUnrecognized{Hash(3), -9}};
    odd.RefreshStateFromChain(chain);
    EXPECT_TRUE(std::holds_alternative<wallet::TxStateUnrecognized>(odd.m_state));
}

TEST_F(WalletTransactions, SmartTimeIsCappedByTheNewestToleratedEntry)
{
    const unsigned int t = 1'700'000'000;
    chain.blocks[Hash(1)] = {.height = 10, .time = t + 1000, .max_time = t + 1500};
    const CTransactionRef a = Spend(COutPoint{Txid::FromUint256(Hash(9)), 0}, 1);
    const CTransactionRef b = Spend(COutPoint{Txid::FromUint256(Hash(9)), 1}, 2);
    const CTransactionRef c = Spend(COutPoint{Txid::FromUint256(Hash(9)), 2}, 3);
    LOCK(w->m_wallet_mutex);
    CWalletTx& older = Add(a, wallet::TxStateInactive{}, t - 50);
    older.nTimeSmart = t + 200;
    // An entry far after the receive time is passed over.
    Add(b, wallet::TxStateInactive{}, t + 5000);
    CWalletTx& mined = Add(c, wallet::TxStateConfirmed{Hash(1), 10, 0}, t);
    EXPECT_EQ(w->ComputeTimeSmart(mined, /*rescanning_old_block=*/false), t + 200);
    EXPECT_EQ(w->ComputeTimeSmart(mined, /*rescanning_old_block=*/true), t + 1500);

    // Without other entries the block time is capped at the receive time.
    older.nTimeSmart = 0;
    older.nTimeReceived = t - 100;
    EXPECT_EQ(w->ComputeTimeSmart(mined, false), t);

    // An unknown block falls back to the receive time, with a log line.
    CWalletTx lost{c, wallet::TxStateConfirmed{Hash(7), 10, 0}};
    lost.nTimeReceived = t + 3;
    test::LogCapture log;
    EXPECT_EQ(w->ComputeTimeSmart(lost, false), t + 3);
    EXPECT_NE(log.Text().find("ComputeTimeSmart: found " + c->GetHash().ToString() + " in block " +
                              Hash(7).ToString() + " not in index"),
              std::string::npos);
    // Unconfirmed: the receive time, without asking the chain.
    EXPECT_EQ(w->ComputeTimeSmart(older, true), t - 100);
}

TEST_F(WalletTransactions, OrderPositionsAndRenumbering)
{
    LOCK(w->m_wallet_mutex);
    w->m_order_pos_next = 5;
    EXPECT_EQ(w->IncOrderPosNext(), 5);
    EXPECT_EQ(w->m_order_pos_next, 6);
    EXPECT_EQ(db->log.CountRecordWrites("orderposnext"), 1u);

    // Positions 0 and 1 held, one transaction without a position received between them.
    w->m_order_pos_next = 0;
    CWalletTx& first = Add(Spend(COutPoint{Txid::FromUint256(Hash(9)), 0}, 1), wallet::TxStateInactive{}, 100, 0);
    CWalletTx& middle = Add(Spend(COutPoint{Txid::FromUint256(Hash(9)), 1}, 2), wallet::TxStateInactive{}, 150, -1);
    CWalletTx& last = Add(Spend(COutPoint{Txid::FromUint256(Hash(9)), 2}, 3), wallet::TxStateInactive{}, 200, 1);
    const size_t tx_writes = db->log.CountRecordWrites("tx");
    EXPECT_EQ(w->RenumberTransactions(), wallet::DBErrors::LOADED_OK);
    EXPECT_EQ(first.nOrderPos, 0);
    EXPECT_EQ(middle.nOrderPos, 1); // in receive order, after the first
    EXPECT_EQ(last.nOrderPos, 2);   // moved up past the inserted one
    EXPECT_EQ(w->m_order_pos_next, 3);
    EXPECT_EQ(db->log.CountRecordWrites("tx"), tx_writes + 2); // the new and the moved; not the first

    // All positioned: only "orderposnext" is rewritten, as max + 1.
    const size_t before = db->log.CountRecordWrites("tx");
    EXPECT_EQ(w->RenumberTransactions(), wallet::DBErrors::LOADED_OK);
    EXPECT_EQ(db->log.CountRecordWrites("tx"), before);
    EXPECT_EQ(w->m_order_pos_next, 3);

    // A failed store is a load failure.
    Add(Spend(COutPoint{Txid::FromUint256(Hash(9)), 3}, 4), wallet::TxStateInactive{}, 300, -1);
    db->fail_type = "tx";
    EXPECT_EQ(w->RenumberTransactions(), wallet::DBErrors::LOAD_FAILED);
}

TEST_F(WalletTransactions, LastProcessedBlockAndBestBlockRecord)
{
    LOCK(w->m_wallet_mutex);
    w->SetLastBlockProcessed(7, Hash(1)); // unknown to the chain: no locator, nothing stored
    EXPECT_EQ(w->GetLastBlockHeight(), 7);
    EXPECT_EQ(db->log.CountRecordWrites("bestblock_nomerkle"), 0u);
    chain.blocks[Hash(2)] = {.height = 8, .locator = CBlockLocator{std::vector<uint256>{Hash(2), Hash(1)}}};
    w->SetLastBlockProcessed(8, Hash(2));
    EXPECT_EQ(w->GetLastBlockHash(), Hash(2));
    EXPECT_EQ(db->log.CountRecordWrites("bestblock_nomerkle"), 1u);
    EXPECT_TRUE(w->CopyWalletFile(fs::PathToString(m_dir / "copy")));
    EXPECT_EQ(db->log.CountRecordWrites("bestblock_nomerkle"), 2u);
}

TEST_F(WalletTransactions, SubmissionRefusesWhatCannotEnterThePool)
{
    LOCK(w->m_wallet_mutex);
    w->SetLastBlockProcessedInMem(10, Hash(1));
    const CTransactionRef tx = Spend(COutPoint{Txid::FromUint256(Hash(9)), 0}, 1);
    struct Case {
        const char* name;
        CTransactionRef tx;
        wallet::TxState state;
        bool broadcast;
        bool submitted;
    };
    const std::vector<Case> cases{
        {"inactive", tx, wallet::TxStateInactive{}, true, true},
        {"broadcasting off", tx, wallet::TxStateInactive{}, false, false},
        {"abandoned", tx, wallet::TxStateInactive{true}, true, false},
        {"coinbase", Coinbase(), wallet::TxStateInactive{}, true, false},
        {"confirmed", tx, wallet::TxStateConfirmed{Hash(1), 10, 0}, true, false},
        {"conflicted", tx, wallet::TxStateBlockConflicted{Hash(1), 10}, true, false},
    };
    for (const Case& c : cases) {
        w->m_broadcast_transactions = c.broadcast;
        chain.broadcasts.clear();
        CWalletTx wtx{c.tx, c.state};
        std::string err;
        EXPECT_EQ(w->SubmitToMempool(wtx, err, true), c.submitted) << c.name;
        EXPECT_EQ(chain.broadcasts.size(), c.submitted ? 1u : 0u) << c.name;
        EXPECT_EQ(wtx.IsInMempool(), c.submitted) << c.name;
    }
    // A refusal keeps the state and passes the reason on.
    w->m_broadcast_transactions = true;
    chain.accept_broadcasts = false;
    CWalletTx wtx{tx, wallet::TxStateInactive{}};
    std::string err;
    EXPECT_FALSE(w->SubmitToMempool(wtx, err, true));
    EXPECT_EQ(err, "refused");
    EXPECT_TRUE(std::holds_alternative<wallet::TxStateInactive>(wtx.m_state));
}

TEST_F(WalletTransactions, ResubmissionWaitsThreeHundredSecondsAndGoesInOrder)
{
    LOCK(w->m_wallet_mutex);
    w->SetLastBlockProcessedInMem(10, Hash(1));
    const int64_t now = 1'700'000'000;
    SetMockTimeSeconds(now);
    w->tipUpdated();
    const CTransactionRef young = Spend(COutPoint{Txid::FromUint256(Hash(9)), 0}, 1);
    const CTransactionRef due_late = Spend(COutPoint{Txid::FromUint256(Hash(9)), 1}, 2);
    const CTransactionRef due_early = Spend(COutPoint{Txid::FromUint256(Hash(9)), 2}, 3);
    const CTransactionRef confirmed = Spend(COutPoint{Txid::FromUint256(Hash(9)), 3}, 4);
    const CTransactionRef conflicted = Spend(COutPoint{Txid::FromUint256(Hash(9)), 4}, 5);
    Add(young, wallet::TxStateInactive{}, now - 299, 0);
    Add(due_late, wallet::TxStateInactive{}, now - 300, 9);
    Add(due_early, wallet::TxStateInactive{}, now - 1000, 4);
    Add(confirmed, wallet::TxStateConfirmed{Hash(1), 10, 0}, now - 1000, 5);
    Add(conflicted, wallet::TxStateInactive{}, now - 1000, 6).m_mempool_conflicts.insert(young->GetHash());

    test::LogCapture log;
    w->ResubmitWalletTransactions(/*relay=*/true, /*force=*/false);
    EXPECT_EQ(chain.broadcasts, (std::vector<Txid>{due_early->GetHash(), due_late->GetHash()}));
    EXPECT_NE(log.Text().find("ResubmitWalletTransactions: resubmit 2 unconfirmed transactions"), std::string::npos);

    // Forced (after loading): the young one too, without relay; then the pool is replayed.
    chain.broadcasts.clear();
    chain.broadcast_relay.clear();
    w->mapWallet.at(due_early->GetHash().ToUint256()).m_state = wallet::TxStateInactive{};
    w->AfterLoadResubmit();
    // Young too; the pooled one is offered again. Order position order: 0, 4, 9.
    EXPECT_EQ(chain.broadcasts, (std::vector<Txid>{young->GetHash(), due_early->GetHash(), due_late->GetHash()}));
    EXPECT_EQ(chain.broadcast_relay, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(chain.replays, 1);

    // Broadcasting off: nothing, not even forced, and no log line.
    chain.broadcasts.clear();
    w->m_broadcast_transactions = false;
    test::LogCapture quiet;
    w->ResubmitWalletTransactions(true, true);
    EXPECT_TRUE(chain.broadcasts.empty());
    EXPECT_EQ(quiet.Text().find("resubmit"), std::string::npos);
}

// After a crash the chain can restart behind the wallet: what the start-up resubmission could not
// place is offered again once the chain is back at the best block the wallet had stored (none of
// these has an input of a known block that would let it in earlier).
TEST_F(WalletTransactions, WhatStartUpCouldNotSubmitIsTriedAgainUntilTheChainIsBack)
{
    LOCK(w->m_wallet_mutex);
    w->SetLastBlockProcessedInMem(10, Hash(1));
    // The two newest blocks of the stored locator never reached the node's disk; the third is
    // its block 11, so the wallet had got to 13.
    chain.blocks[Hash(111)] = test::FakeChain::Block{.height = 11};
    CBlockLocator locator;
    locator.vHave = {Hash(113), Hash(112), Hash(111)};
    ASSERT_TRUE(wallet::WalletBatch{w->GetDatabase()}.StoreBestBlock(locator));
    const CTransactionRef parent = Spend(COutPoint{Txid::FromUint256(Hash(9)), 0}, 1);
    const CTransactionRef payment = Spend(COutPoint{parent->GetHash(), 0}, 2);
    const CTransactionRef other = Spend(COutPoint{Txid::FromUint256(Hash(9)), 1}, 3);
    Add(parent, wallet::TxStateInactive{});
    Add(payment, wallet::TxStateInactive{});
    Add(other, wallet::TxStateInactive{});
    const auto connect = [&](int height) { ConnectEmptyBlock(height); };
    const std::vector<Txid> all{parent->GetHash(), payment->GetHash(), other->GetHash()};

    // Refused all the way: tried at 13, then left to the regular resend.
    chain.accept_broadcasts = false;
    w->AfterLoadResubmit();
    EXPECT_EQ(chain.broadcasts, all);
    for (const int height : {11, 12}) {
        connect(height);
        EXPECT_TRUE(chain.broadcasts.empty()) << height;
    }
    connect(13);
    EXPECT_EQ(chain.broadcasts, all);
    connect(14);
    EXPECT_TRUE(chain.broadcasts.empty());

    // Accepted at the wallet's block: in the pool, without relay as at start-up, and not offered
    // again.
    w->SetLastBlockProcessedInMem(10, Hash(1));
    w->AfterLoadResubmit();
    chain.accept_broadcasts = true;
    for (const int height : {11, 12}) connect(height);
    connect(13);
    EXPECT_EQ(chain.broadcasts, all);
    EXPECT_EQ(chain.broadcast_relay, (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(WITH_LOCK(w->m_wallet_mutex, return w->mapWallet.at(payment->GetHash().ToUint256()).IsInMempool()));
    connect(14);
    EXPECT_TRUE(chain.broadcasts.empty());

    // Broadcasting off: nothing is remembered.
    w->m_broadcast_transactions = false;
    WITH_LOCK(w->m_wallet_mutex, w->mapWallet.at(payment->GetHash().ToUint256()).m_state = wallet::TxStateInactive{});
    w->AfterLoadResubmit();
    w->m_broadcast_transactions = true;
    connect(11);
    EXPECT_TRUE(chain.broadcasts.empty());
}

// After a crash the pool has lost the wallet's payments, and with them the note that no peer has
// asked for them yet: what the start-up puts back of its own goes into the unbroadcast set (a
// submission with relay); what the pool still holds, and what others sent, are left as they are.
TEST_F(WalletTransactions, StartUpAnnouncesOnlyItsOwnPaymentsThePoolHadLost)
{
    LOCK(w->m_wallet_mutex);
    w->SetLastBlockProcessedInMem(10, Hash(1));
    struct Case {
        const char* name;
        bool own;
        bool in_pool;
        bool relay;
    };
    const std::vector<Case> cases{
        {"own, lost by the pool", true, false, true},
        {"own, still in the pool", true, true, false},
        {"received, lost by the pool", false, false, false},
    };
    std::vector<Txid> order;
    for (size_t i = 0; i < cases.size(); ++i) {
        const CTransactionRef tx = Spend(COutPoint{Txid::FromUint256(Hash(9)), static_cast<uint32_t>(i)}, 1);
        Add(tx, wallet::TxStateInactive{}).fFromMe = cases[i].own;
        if (cases[i].in_pool) chain.mempool.insert(tx->GetHash());
        order.push_back(tx->GetHash());
    }
    w->AfterLoadResubmit();
    ASSERT_EQ(chain.broadcasts, order);
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(chain.broadcast_relay[i], cases[i].relay) << cases[i].name;
}

// The retry list after a restart behind the wallet: a child is tried again as soon as its parent
// enters the pool (another wallet's retry may bring it after this wallet's pass for the block),
// and the list ends only with a pass, once the chain is back at the stored height, that placed
// nothing.
TEST_F(WalletTransactions, StartUpRetriesFollowParentsAndEndWithAPassThatPlacesNothing)
{
    WITH_LOCK(w->m_wallet_mutex, w->SetLastBlockProcessedInMem(10, Hash(1)));
    chain.blocks[Hash(112)].height = 12;
    CBlockLocator locator;
    locator.vHave = {Hash(112)};
    ASSERT_TRUE(wallet::WalletBatch{w->GetDatabase()}.StoreBestBlock(locator));
    // The parent came from another wallet; the wallet's own child spends its output.
    const CTransactionRef parent = Spend(COutPoint{Txid::FromUint256(Hash(9)), 0}, 1);
    const CTransactionRef child = Spend(COutPoint{parent->GetHash(), 0}, 2);
    const CTransactionRef other = Spend(COutPoint{Txid::FromUint256(Hash(9)), 1}, 3);
    const CTransactionRef stuck = Spend(COutPoint{Txid::FromUint256(Hash(9)), 2}, 4);
    Add(parent, wallet::TxStateInactive{});
    Add(child, wallet::TxStateInactive{}).fFromMe = true;
    Add(other, wallet::TxStateInactive{}).fFromMe = true;
    Add(stuck, wallet::TxStateInactive{}).fFromMe = true;
    const auto connect = [&](int height) { ConnectEmptyBlock(height); };
    const auto in_pool = [&](const CTransactionRef& tx) {
        return WITH_LOCK(w->m_wallet_mutex, return w->mapWallet.at(tx->GetHash().ToUint256()).IsInMempool());
    };

    chain.refused = {parent->GetHash(), child->GetHash(), other->GetHash(), stuck->GetHash()};
    w->AfterLoadResubmit();
    EXPECT_EQ(chain.broadcasts.size(), 4u);
    // Below the stored height none has a height of its own to be tried at.
    connect(11);
    EXPECT_TRUE(chain.broadcasts.empty());

    // A replay of the pool hands the parent over while the node walks its pool: no submission.
    chain.broadcasts.clear();
    chain.broadcast_relay.clear();
    chain.refused.erase(child->GetHash());
    chain.mempool.insert(parent->GetHash());
    chain.replayed = {parent};
    w->ReplayMempool();
    EXPECT_TRUE(chain.broadcasts.empty());
    EXPECT_FALSE(in_pool(child));

    // The parent enters the pool between blocks: the child follows at once, announced.
    w->transactionAddedToMempool(parent);
    EXPECT_EQ(chain.broadcasts, std::vector<Txid>{child->GetHash()});
    EXPECT_EQ(chain.broadcast_relay, std::vector<bool>{true});
    EXPECT_TRUE(in_pool(child));

    // At the stored height the pass still places one, so the list goes on to the next block;
    // that pass places nothing and ends it.
    chain.refused.erase(other->GetHash());
    connect(12);
    EXPECT_EQ(chain.broadcasts, (std::vector<Txid>{other->GetHash(), stuck->GetHash()}));
    EXPECT_TRUE(in_pool(other));
    connect(13);
    EXPECT_EQ(chain.broadcasts, std::vector<Txid>{stuck->GetHash()});
    connect(14);
    EXPECT_TRUE(chain.broadcasts.empty());
}

// A reindex empties the block index: the best block the wallet stored is unknown at start-up, so
// the height the retries run to is too. They go on while the node loads blocks; a reindex that
// ends without that block (it was lost) lets the list end as after any start.
TEST_F(WalletTransactions, StartUpRetriesLastWhileTheReindexMayStillBringTheWalletsBlock)
{
    WITH_LOCK(w->m_wallet_mutex, w->SetLastBlockProcessedInMem(-1, uint256{}));
    CBlockLocator locator;
    locator.vHave = {Hash(120), Hash(119)};
    ASSERT_TRUE(wallet::WalletBatch{w->GetDatabase()}.StoreBestBlock(locator));
    const CTransactionRef payment = Spend(COutPoint{Txid::FromUint256(Hash(9)), 0}, 0);
    Add(payment, wallet::TxStateInactive{}).fFromMe = true;
    chain.refused = {payment->GetHash()};
    chain.loading_blocks = true;
    w->AfterLoadResubmit();
    for (const int height : {0, 1, 2}) {
        ConnectEmptyBlock(height);
        EXPECT_TRUE(chain.broadcasts.empty()) << height;
    }
    chain.loading_blocks = false;
    ConnectEmptyBlock(3);
    EXPECT_EQ(chain.broadcasts, std::vector<Txid>{payment->GetHash()});
    ConnectEmptyBlock(4);
    EXPECT_TRUE(chain.broadcasts.empty());
}

TEST_F(WalletTransactions, ResendIsDueOnlyWhenBroadcastingAndTheTimeHasCome)
{
    using namespace std::chrono_literals;
    const auto before = NodeClock::now();
    const auto next = CWallet::NextResendTime();
    EXPECT_GE(next, before + 12h);
    EXPECT_LT(next, NodeClock::now() + 36h);

    EXPECT_FALSE(w->IsResendDue()); // first resend lies 12 h ahead
    w->m_next_resend = NodeClock::now() - 1s;
    EXPECT_TRUE(w->IsResendDue());
    chain.ready_to_broadcast = false;
    EXPECT_FALSE(w->IsResendDue());
    chain.ready_to_broadcast = true;
    w->m_broadcast_transactions = false;
    EXPECT_FALSE(w->IsResendDue());
}

TEST_F(WalletTransactions, DueWalletsResubmitAndMoveTheirResendTime)
{
    using namespace std::chrono_literals;
    WITH_LOCK(w->m_wallet_mutex, w->SetLastBlockProcessedInMem(10, Hash(1)));
    const int64_t now = 1'700'000'000;
    SetMockTimeSeconds(now);
    w->tipUpdated();
    const CTransactionRef old_tx = Spend(COutPoint{Txid::FromUint256(Hash(9)), 0}, 1);
    Add(old_tx, wallet::TxStateInactive{}, now - 1000);

    wallet::WalletContext context;
    std::shared_ptr<CWallet> shared{std::move(w)};
    WITH_LOCK(context.wallet_list_mutex, context.loaded_wallets.push_back(shared));

    // Not due yet: nothing happens.
    const auto first = shared->m_next_resend;
    wallet::ResendDueWalletTransactions(context);
    EXPECT_TRUE(chain.broadcasts.empty());
    EXPECT_EQ(shared->m_next_resend, first);

    shared->m_next_resend = NodeClock::now() - 1s;
    wallet::ResendDueWalletTransactions(context);
    EXPECT_EQ(chain.broadcasts, std::vector<Txid>{old_tx->GetHash()});
    EXPECT_EQ(chain.broadcast_relay, std::vector<bool>{true});
    EXPECT_GE(shared->m_next_resend, NodeClock::now() + 12h);
}

TEST_F(WalletTransactions, RemovingOneOfTwoConflictingTransactionsKeepsTheOtherSpend)
{
    const COutPoint shared{Txid::FromUint256(Hash(9)), 0};
    const CTransactionRef kept = Spend(shared, 1);
    const CTransactionRef removed = Spend(shared, 2);
    Add(kept, wallet::TxStateInactive{});
    Add(removed, wallet::TxStateInactive{});
    std::vector<std::pair<uint256, ChangeType>> notified;
    w->NotifyTransactionChanged.connect([&](const uint256& txid, ChangeType ct) { notified.emplace_back(txid, ct); });

    LOCK(w->m_wallet_mutex);
    std::vector<uint256> ids{removed->GetHash().ToUint256()};
    ASSERT_TRUE(w->RemoveTxs(ids));
    EXPECT_FALSE(w->mapWallet.contains(removed->GetHash().ToUint256()));
    EXPECT_EQ(w->m_tx_ordered.size(), 1u);
    // The output is still spent, by the transaction that stayed.
    const auto [s, e] = w->m_tx_spends.equal_range(shared);
    ASSERT_EQ(std::distance(s, e), 1);
    EXPECT_EQ(s->second, kept->GetHash().ToUint256());
    EXPECT_EQ(notified, (std::vector<std::pair<uint256, ChangeType>>{{removed->GetHash().ToUint256(), CT_DELETED}}));
    w->NotifyTransactionChanged.disconnect_all_slots();
}

TEST_F(WalletTransactions, RemovalFailuresLeaveMemoryUntouched)
{
    const CTransactionRef tx = Spend(COutPoint{Txid::FromUint256(Hash(9)), 0}, 1);
    Add(tx, wallet::TxStateInactive{});
    LOCK(w->m_wallet_mutex);
    const uint256 stranger = Hash(77);
    std::vector<uint256> ids{tx->GetHash().ToUint256(), stranger};
    const util::Result<void> unknown = w->RemoveTxs(ids);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(util::ErrorString(unknown).original,
              "Transaction " + stranger.GetHex() + " does not belong to this wallet");
    EXPECT_EQ(w->mapWallet.size(), 1u);

    // Outside a database transaction.
    wallet::WalletBatch batch{w->GetDatabase()};
    const util::Result<void> no_txn = w->RemoveTxs(batch, {tx->GetHash().ToUint256()});
    EXPECT_EQ(util::ErrorString(no_txn).original, "The transactions removal process can only be executed within a db txn");

    // An aborted caller's transaction: the record erasure is undone and memory never changed.
    ASSERT_TRUE(batch.TxnBeginRaw());
    ASSERT_TRUE(w->RemoveTxs(batch, {tx->GetHash().ToUint256()}));
    EXPECT_EQ(w->mapWallet.size(), 1u);
    ASSERT_TRUE(batch.TxnAbortRaw());
    EXPECT_EQ(w->mapWallet.size(), 1u);
    EXPECT_EQ(w->m_tx_spends.size(), 1u);

    // A commit that fails reports the transaction message.
    db->log.fail_commit = true;
    std::vector<uint256> one{tx->GetHash().ToUint256()};
    const util::Result<void> failed = w->RemoveTxs(one);
    EXPECT_EQ(util::ErrorString(failed).original,
              "Error starting/committing db txn for wallet transactions removal process");
    EXPECT_EQ(w->mapWallet.size(), 1u);
}

} // namespace
