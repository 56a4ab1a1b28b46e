// What the wallet owns and spends: script, outpoint and transaction ownership, debit and its
// range check, the spends index with its spent and conflict answers, unlocking spent outputs,
// shared metadata of replacements, abandonment, and the clearing of amount caches.

#include <wallet/wallet.h>

#include <test/util/wallet_owned.h>
#include <wallet/receive.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using test::MakeTx;
using test::Out;
using test::Script;
using wallet::CWalletTx;
using wallet::ISMINE_NO;
using wallet::ISMINE_SPENDABLE;
using wallet::ISMINE_WATCH_ONLY;

// An outpoint whose transaction no test stores in the wallet, so spending it brings in nothing
// owned. Most funding transactions here use it as their input, which makes fundings held together
// in one wallet spenders of the same outpoint. A test that needs an unrelated transaction must
// therefore pick another outpoint.
const COutPoint FOREIGN{Txid::FromUint256(test::SmallHash(90)), 0};

// The tests build a wallet's state by hand: Own declares who owns a script, Store puts a
// transaction into the wallet in a chosen state and returns the wallet's own entry, and the
// queries then run on `w`. Tests keep those returned references across later Store calls and
// change them to set up fields that Store does not take.
class WalletOwnership : public test::OwnedWalletTest
{
};

TEST_F(WalletOwnership, ScriptOwnershipIsTheHighestOfItsManagers)
{
    auto watch = std::make_unique<test::TableKeyManager>(*w);
    // Ownership moves to the wallet at registration, so this raw pointer is kept to fill the
    // manager's table afterwards.
    test::TableKeyManager* watcher = watch.get();
    LOCK(w->m_wallet_mutex);
    w->RegisterKeyManager(test::SmallHash(0xef), std::move(watch));
    watcher->owned[Script(1)] = ISMINE_WATCH_ONLY;
    // The script is paired with its manager by hand, because writing to the `owned` table directly
    // does not tell the wallet which manager to ask.
    w->m_script_spk_cache[Script(1)].push_back(watcher);
    EXPECT_EQ(w->IsMineScript(Script(1)), ISMINE_WATCH_ONLY);
    // The same script now has a second manager with a higher answer. The watch-only answer was
    // checked first, so the change can only come from this one.
    Own(Script(1), ISMINE_SPENDABLE);
    EXPECT_EQ(w->IsMineScript(Script(1)), ISMINE_SPENDABLE);
    // No manager produced it, and a descriptor wallet has no legacy manager to ask.
    EXPECT_EQ(w->IsMineScript(Script(2)), ISMINE_NO);
    EXPECT_EQ(w->IsMineDestination(test::Dest(1)), ISMINE_SPENDABLE);
    EXPECT_EQ(w->IsMineOutput(CTxOut{5, Script(2)}), ISMINE_NO);
}

TEST_F(WalletOwnership, OutPointAndTransactionOwnership)
{
    Own(Script(1));
    Own(Script(2), ISMINE_WATCH_ONLY);
    const CTransactionRef funding = MakeTx({FOREIGN}, {{Script(1), 10}, {Script(2), 20}, {Script(3), 30}});
    Store(funding, Confirmed(5));
    LOCK(w->m_wallet_mutex);
    struct Case {
        const char* name;
        COutPoint outpoint;
        wallet::isminetype mine;
    };
    // The funding has three outputs, so index 2 is the last valid one and index 3 is the first out
    // of range, which must answer ISMINE_NO rather than read past the end.
    const std::vector<Case> cases{
        {"spendable output", Out(funding, 0), ISMINE_SPENDABLE},
        {"watch-only output", Out(funding, 1), ISMINE_WATCH_ONLY},
        {"foreign output", Out(funding, 2), ISMINE_NO},
        {"index equal to the output count", Out(funding, 3), ISMINE_NO},
        {"transaction not in the wallet", FOREIGN, ISMINE_NO},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(w->IsMineOutPoint(c.outpoint), c.mine) << c.name;
        // The spender is never stored: ownership of an input is decided by the output it spends,
        // looked up in the wallet, and not by the spender being known.
        const CTransactionRef spender = MakeTx({c.outpoint}, {{Script(3), 1}});
        // The yes-or-no answer counts watch-only as owned, so it is true for the first two cases
        // only.
        EXPECT_EQ(w->TxSpendsMineOutput(*spender), c.mine != ISMINE_NO) << c.name;
        EXPECT_EQ(wallet::InputIsMine(*w, spender->vin[0]), c.mine) << c.name;
    }
    EXPECT_TRUE(w->TxHasMineOutput(*funding));
    EXPECT_FALSE(w->TxHasMineOutput(*MakeTx({FOREIGN}, {{Script(3), 1}})));
}

TEST_F(WalletOwnership, DebitAddsOwnedInputsMatchingTheFilterAndChecksTheRange)
{
    Own(Script(1));
    Own(Script(2), ISMINE_WATCH_ONLY);
    const CTransactionRef funding = MakeTx({FOREIGN}, {{Script(1), 10}, {Script(2), 20}, {Script(3), 30}});
    const CTransactionRef rich = MakeTx({FOREIGN}, {{Script(1), MAX_MONEY}, {Script(1), 1}}, 1);
    Store(funding, Confirmed(5));
    Store(rich, Confirmed(5));
    // Inputs worth 10 (spendable), 20 (watch-only) and 30 (foreign), and one with index 9, which
    // the funding does not have. The last two must add nothing under every filter.
    const CTransactionRef spend_all = MakeTx({Out(funding, 0), Out(funding, 1), Out(funding, 2), Out(funding, 9)}, {});
    LOCK(w->m_wallet_mutex);
    EXPECT_EQ(w->GetDebit(*spend_all, ISMINE_SPENDABLE), 10);
    EXPECT_EQ(w->GetDebit(*spend_all, ISMINE_WATCH_ONLY), 20);
    // This is 10 + 20 from the two owned inputs, not the foreign output, whose value also happens
    // to be 30.
    EXPECT_EQ(w->GetDebit(*spend_all, wallet::ISMINE_ALL), 30);
    EXPECT_EQ(w->GetDebit(*spend_all, wallet::ISMINE_USED), 0);
    EXPECT_EQ(w->GetDebit(*MakeTx({FOREIGN}, {}), wallet::ISMINE_ALL), 0);

    // The limit is inclusive: a debit of exactly MAX_MONEY is returned.
    const CTransactionRef exactly_max = MakeTx({Out(rich, 0)}, {});
    EXPECT_EQ(w->GetDebit(*exactly_max, ISMINE_SPENDABLE), MAX_MONEY);
    // Each input is within range by itself; only their sum, MAX_MONEY + 1, goes over, so the total
    // has to be checked as well.
    const CTransactionRef over = MakeTx({Out(rich, 0), Out(rich, 1)}, {});
    EXPECT_EQ(test::ThrownBy([&] { w->GetDebit(*over, ISMINE_SPENDABLE); }), "GetDebit: value out of range");
}

TEST_F(WalletOwnership, SpentOnlyByASpenderThatCanStillConfirm)
{
    struct Case {
        const char* name;
        wallet::TxState state;
        bool pool_conflict;
        bool spent;
    };
    // The last two rows repeat states that count as spent above and differ only in the pool
    // conflict, which alone turns the answer to unspent.
    const std::vector<Case> cases{
        {"confirmed", Confirmed(1), false, true},
        {"in mempool", wallet::TxStateInMempool{}, false, true},
        {"inactive", wallet::TxStateInactive{false}, false, true},
        {"unrecognized", wallet::TxStateUnrecognized{test::SmallHash(5), 7}, false, true},
        {"abandoned", wallet::TxStateInactive{true}, false, false},
        {"block-conflicted", wallet::TxStateBlockConflicted{test::SmallHash(7), 199}, false, false},
        {"in mempool with a pool conflict", wallet::TxStateInMempool{}, true, false},
        {"inactive with a pool conflict", wallet::TxStateInactive{false}, true, false},
    };
    // Incremented before each use, so the first case gets 1 and 2, the second 3 and 4. Without it
    // the fundings of all cases would be identical and share one id.
    uint32_t nonce{0};
    for (const Case& c : cases) {
        // Each case spends a funding of its own, so no earlier case's spender answers.
        const CTransactionRef funding = MakeTx({FOREIGN}, {{Script(1), 10}}, ++nonce);
        Store(funding, Confirmed(5));
        LOCK(w->m_wallet_mutex);
        const CTransactionRef spender = MakeTx({Out(funding, 0)}, {{Script(2), 9}}, ++nonce);
        CWalletTx& wtx = Store(spender, c.state);
        // Set on the wallet's entry after storing. The id names no stored transaction; it is
        // enough that the set is not empty.
        if (c.pool_conflict) wtx.m_mempool_conflicts.insert(Txid::FromUint256(test::SmallHash(66)));
        EXPECT_EQ(w->IsOutputSpent(Out(funding, 0)), c.spent) << c.name;
        // The funding has a single output, so the answer for the whole transaction must equal the
        // one for that output.
        EXPECT_EQ(w->TxOutputsSpentInWallet(*funding), c.spent) << c.name;
    }
}

TEST_F(WalletOwnership, AConfirmedSecondSpenderSpendsWhatAnAbandonedOneLeft)
{
    const CTransactionRef funding = MakeTx({FOREIGN}, {{Script(1), 10}, {Script(1), 20}});
    Store(funding, Confirmed(5));
    LOCK(w->m_wallet_mutex);
    // The two spenders have the same input and output; the nonces 1 and 2 are what give them
    // different ids.
    Store(MakeTx({Out(funding, 1)}, {{Script(2), 9}}, 1), wallet::TxStateInactive{true});
    EXPECT_FALSE(w->IsOutputSpent(Out(funding, 1)));
    Store(MakeTx({Out(funding, 1)}, {{Script(2), 9}}, 2), Confirmed(1));
    EXPECT_TRUE(w->IsOutputSpent(Out(funding, 1)));
    EXPECT_FALSE(w->IsOutputSpent(Out(funding, 0)));
    // A spends entry naming a transaction the wallet does not hold counts for nothing.
    w->m_tx_spends.emplace(Out(funding, 0), test::SmallHash(77));
    EXPECT_FALSE(w->IsOutputSpent(Out(funding, 0)));
}

TEST_F(WalletOwnership, ConflictsAreTheOtherSpendersOfSharedInputs)
{
    const CTransactionRef funding = MakeTx({FOREIGN}, {{Script(1), 10}, {Script(1), 20}});
    Store(funding, Confirmed(5));
    LOCK(w->m_wallet_mutex);
    // This one spends both outputs and the next only output 1, so a single shared input is enough
    // for a conflict.
    const CWalletTx& first = Store(MakeTx({Out(funding, 0), Out(funding, 1)}, {{Script(2), 9}}, 1), wallet::TxStateInMempool{});
    const CWalletTx& second = Store(MakeTx({Out(funding, 1)}, {{Script(2), 8}}, 2), wallet::TxStateInactive{});
    // It does not use FOREIGN, since the stored funding already spends that and would show up as a
    // conflict.
    const CWalletTx& alone = Store(MakeTx({COutPoint{Txid::FromUint256(test::SmallHash(91)), 0}}, {{Script(2), 8}}, 3),
                                   wallet::TxStateInactive{});
    const uint256 first_id = first.GetHash().ToUint256();
    const uint256 second_id = second.GetHash().ToUint256();
    // The lookup by id includes the transaction asked about, while TxConflicts below leaves it
    // out.
    EXPECT_EQ(w->TxConflictIds(first_id), (std::set<uint256>{first_id, second_id}));
    EXPECT_EQ(w->TxConflicts(first), std::set<uint256>{second_id});
    EXPECT_EQ(w->TxConflicts(second), std::set<uint256>{first_id});
    EXPECT_TRUE(w->TxConflicts(alone).empty());
    EXPECT_TRUE(w->TxConflictIds(test::SmallHash(55)).empty());
}

TEST_F(WalletOwnership, SpendsIndexSkipsCoinbasesAndUnlocksSpentOutputs)
{
    LOCK(w->m_wallet_mutex);
    Store(test::MakeCoinbase(Script(1), 50, 1), Confirmed(1));
    // This has to be checked before the funding is stored, as that adds an entry for its own
    // input.
    EXPECT_TRUE(w->m_tx_spends.empty());

    const CTransactionRef funding = MakeTx({FOREIGN}, {{Script(1), 10}, {Script(1), 20}});
    Store(funding, Confirmed(5));
    {
        wallet::WalletBatch batch(w->GetDatabase());
        ASSERT_TRUE(w->LockOutput(Out(funding, 0), &batch));
        ASSERT_TRUE(w->LockOutput(Out(funding, 1), &batch));
    }
    // Without a batch of its own the spend still erases the lock's record.
    w->AddOutpointSpend(Out(funding, 0), test::SmallHash(40));
    EXPECT_FALSE(w->IsOutputLocked(Out(funding, 0)));
    EXPECT_FALSE(test::HasRecord(*db, "lockedutxo", Out(funding, 0)));
    EXPECT_TRUE(w->IsOutputLocked(Out(funding, 1)));
    EXPECT_EQ(w->m_tx_spends.count(Out(funding, 0)), 1u);
}

TEST_F(WalletOwnership, ASignatureOnlyReplacementTakesTheMetadataOfTheOldest)
{
    const CTransactionRef funding = MakeTx({FOREIGN}, {{Script(1), 10}});
    Store(funding, Confirmed(5));
    LOCK(w->m_wallet_mutex);
    CMutableTransaction signed_once{*MakeTx({Out(funding, 0)}, {{Script(2), 9}})};
    CWalletTx& original = Store(MakeTransactionRef(signed_once), wallet::TxStateInMempool{});
    // The metadata must be in place before the replacement is stored, because storing is when it
    // is copied. The two times differ, 1234 and 1000, so that a mix-up would show.
    original.mapValue["comment"] = "rent";
    original.vOrderForm = {{"Message", "hello"}};
    original.nTimeSmart = 1234;
    original.nTimeReceived = 1000;
    original.fFromMe = true;

    CMutableTransaction resigned{signed_once};
    // Only the signature script changes. That gives a new id, yet the transaction still counts as
    // the same payment.
    resigned.vin[0].scriptSig = CScript{} << OP_2;
    CMutableTransaction different{signed_once};
    // Changing the output from 9 to 8 makes it a different payment, so it inherits nothing
    // although it spends the same input.
    different.vout[0].nValue = 8;
    CWalletTx& copy = Store(MakeTransactionRef(resigned), wallet::TxStateInactive{});
    CWalletTx& other = Store(MakeTransactionRef(different), wallet::TxStateInactive{});

    EXPECT_EQ(copy.mapValue, original.mapValue);
    EXPECT_EQ(copy.vOrderForm, original.vOrderForm);
    EXPECT_EQ(copy.nTimeSmart, 1234u);
    EXPECT_TRUE(copy.fFromMe);
    // The time of receipt and the order position belong to each copy and are not shared.
    EXPECT_EQ(copy.nTimeReceived, 0u);
    EXPECT_NE(copy.nOrderPos, original.nOrderPos);
    EXPECT_TRUE(other.mapValue.empty());
    EXPECT_FALSE(other.fFromMe);
}

TEST_F(WalletOwnership, OnlyAnInactiveUnabandonedTransactionCanBeAbandoned)
{
    struct Case {
        const char* name;
        wallet::TxState state;
        bool can;
    };
    const std::vector<Case> cases{
        {"inactive", wallet::TxStateInactive{false}, true},
        {"unrecognized", wallet::TxStateUnrecognized{test::SmallHash(5), 7}, true},
        {"abandoned", wallet::TxStateInactive{true}, false},
        {"in mempool", wallet::TxStateInMempool{}, false},
        {"confirmed", Confirmed(1), false},
        {"block-conflicted", wallet::TxStateBlockConflicted{test::SmallHash(7), 199}, false},
    };
    uint32_t nonce{0};
    for (const Case& c : cases) {
        // All cases spend the same outpoint and stay in the wallet together, so each answer must
        // follow from the transaction's own state, not from its conflicts.
        const CTransactionRef tx = MakeTx({FOREIGN}, {{Script(2), 9}}, ++nonce);
        Store(tx, c.state);
        EXPECT_EQ(w->CanAbandonTx(tx->GetHash().ToUint256()), c.can) << c.name;
    }
    EXPECT_FALSE(w->CanAbandonTx(test::SmallHash(55)));
}

TEST_F(WalletOwnership, CacheClearingReachesTheRightTransactions)
{
    Own(Script(1));
    const CTransactionRef funding = MakeTx({FOREIGN}, {{Script(1), 10}});
    const CTransactionRef unrelated = MakeTx({FOREIGN}, {{Script(1), 20}}, 1);
    LOCK(w->m_wallet_mutex);
    const CWalletTx& parent = Store(funding, Confirmed(5));
    const CWalletTx& other = Store(unrelated, Confirmed(5));
    // Computing credit and change fills the caches. It is run again before each kind of clearing,
    // since caches left empty by the previous step would let the next checks pass without proof.
    const auto fill = [&] {
        for (const CWalletTx* wtx : {&parent, &other}) {
            EXPECT_EQ(wallet::CachedTxGetCredit(*w, *wtx, ISMINE_SPENDABLE), wtx->tx->vout[0].nValue);
            std::ignore = wallet::CachedTxGetChange(*w, *wtx);
        }
    };
    fill();
    // The spender is only passed in, not stored: the transactions to clear are found through its
    // inputs, here just `parent`.
    w->InvalidateSpentTxCaches(*MakeTx({Out(funding, 0)}, {}));
    EXPECT_TRUE(parent.m_caches_empty);
    EXPECT_FALSE(parent.m_change_cached);
    EXPECT_FALSE(other.m_caches_empty);

    fill();
    w->InvalidateTxCaches();
    EXPECT_TRUE(parent.m_caches_empty && other.m_caches_empty);

    // Removing a transaction leaves every other one to be computed afresh.
    fill();
    const CTransactionRef spender = MakeTx({Out(funding, 0)}, {}, 2);
    Store(spender, wallet::TxStateInactive{});
    std::vector<uint256> remove{spender->GetHash().ToUint256()};
    ASSERT_TRUE(w->RemoveTxs(remove));
    // `other` has no link to the removed spender, so its empty cache shows that removal clears
    // more than the spent parents.
    EXPECT_TRUE(parent.m_caches_empty && other.m_caches_empty);
}

} // namespace
