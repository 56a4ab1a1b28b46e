// Storing wallet transactions: a new entry's bookkeeping, updates of a stored one (a differing
// report of the same kind included), the abandoned family of an inactive coinbase, the
// -walletnotify commands, committing (an external input, refused and disabled broadcasts, a
// failed write), replacement, relevance and the conflicts of a confirmed report, receive-address
// labels, loaded transactions, the state walk with abandoning and block conflicts, removal, and
// the shared database transaction.

#include <wallet/wallet.h>

#include <common/system.h>
#include <test/util/ecc.h>
#include <test/util/log_capture.h>
#include <test/util/wait.h>
#include <test/util/wallet_owned.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using test::Dest;
using test::MakeCoinbase;
using test::MakeTx;
using test::Out;
using test::Script;
using test::SmallHash;
using wallet::CWalletTx;
using wallet::TxState;
using wallet::TxStateBlockConflicted;
using wallet::TxStateConfirmed;
using wallet::TxStateInactive;
using wallet::TxStateInMempool;
using wallet::TxUpdate;

/** A spend of an outpoint nobody stores, numbered `n`. */
COutPoint Foreign(uint8_t n) { return COutPoint{Txid::FromUint256(SmallHash(n)), 0}; }

// Shorthand for a confirmed state, with the block hash made from a small number: Conf(3, 199, 0)
// is block SmallHash(3) at height 199, first transaction. It returns the variant type, so it can
// stand beside the other states in a table.
TxState Conf(uint8_t block, int height, int index) { return TxStateConfirmed{SmallHash(block), height, index}; }

// A file that cannot be opened yields an empty string and no error. The notify test relies on
// that, since it polls files which the shell may not have created yet.
std::string ReadFile(const fs::path& path)
{
    std::ifstream file{path};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

/** Each spender link of `w` mirrors an entry of its spends index whose output and spender the
 *  wallet holds, one for one, and every output's spent answer is the index's. */
void ExpectLinksMirrorTheIndex(const wallet::CWallet& w, const char* step)
{
    LOCK(w.m_wallet_mutex);
    // Multisets keep repeated entries, so a link recorded twice for one spend makes the comparison
    // fail. With plain sets the duplicate would go unnoticed.
    std::multiset<std::tuple<uint256, uint32_t, uint256>> linked, indexed;
    for (const auto& [id, wtx] : w.mapWallet) {
        for (const wallet::SpenderLink& link : wtx.m_spenders) {
            linked.emplace(id, link.n, link.spender->GetHash().ToUint256());
        }
    }
    for (const auto& [outpoint, spender] : w.m_tx_spends) {
        // The index also holds spends of outputs whose transaction is not in the wallet, such as
        // those of Foreign(). They have no entry to carry a link, so they are left out before
        // comparing.
        if (w.mapWallet.contains(outpoint.hash.ToUint256()) && w.mapWallet.contains(spender)) {
            indexed.emplace(outpoint.hash.ToUint256(), outpoint.n, spender);
        }
    }
    EXPECT_EQ(linked, indexed) << step;
    for (const auto& [id, wtx] : w.mapWallet) {
        for (uint32_t n = 0; n < wtx.tx->vout.size(); ++n) {
            const COutPoint outpoint{wtx.GetHash(), n};
            // The expected answer is worked out from the index alone. One spender that is not
            // abandoned, not conflicted by a block and free of pool conflicts is enough: if `a` is
            // abandoned and `b` is in the pool, their shared output counts as spent.
            bool spent = false;
            const auto [first, last] = w.m_tx_spends.equal_range(outpoint);
            for (auto it = first; it != last; ++it) {
                const auto spender = w.mapWallet.find(it->second);
                if (spender == w.mapWallet.end()) continue;
                const CWalletTx& s = spender->second;
                spent |= !s.isAbandoned() && !s.isBlockConflicted() && s.m_mempool_conflicts.empty();
            }
            // Both ways of asking are compared, by outpoint and by entry with output number,
            // because they must not drift apart.
            EXPECT_EQ(w.IsOutputSpent(outpoint), spent) << step << " " << outpoint.ToString();
            EXPECT_EQ(w.IsOutputSpent(wtx, n), spent) << step << " " << outpoint.ToString();
        }
    }
}

// Adds a record of change notifications and some lookups to the owned-wallet fixture. Script(1)
// belongs to the wallet from the start; a test that needs a further script owned says so itself,
// and the others stand for foreign payees.
class WalletStore : public test::OwnedWalletTest
{
protected:
    void SetUp() override
    {
        OwnedWalletTest::SetUp();
        Own(Script(1));
        // The handler captures `this`, so the connection is a member and is cut in TearDown, while
        // `changes` still exists.
        m_changes = w->NotifyTransactionChanged.connect(
            [this](const uint256& txid, ChangeType status) { changes.emplace_back(txid, status); });
    }
    void TearDown() override
    {
        m_changes.disconnect();
        // The mocked clock is shared by the process; zero gives the real time back.
        SetMockTimeSeconds(0);
    }

    // Throws when the transaction is not stored. The lock covers just the lookup, and the returned
    // reference stays usable until the entry is erased. Depth and several tests call this with the
    // wallet lock already held, so that mutex has to be recursive.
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
    // The count runs over the life of the database log, so tests remember it before a step and
    // compare the difference.
    size_t TxWrites() const { return db->log.CountRecordWrites("tx"); }
    /** Whether the "tx" record of `tx` is in the database file. */
    bool OnDisk(const CTransactionRef& tx)
    {
        // A record key is the serialised type name followed by the txid. Asking the database
        // directly tells a stored record from an entry that lives only in mapWallet, which matters
        // where a commit fails.
        DataStream key;
        key << std::string{"tx"} << tx->GetHash().ToUint256();
        return w->GetDatabase().MakeBatch()->HasKey(std::move(key));
    }
    /** Changes notified for `tx`, in order. */
    std::vector<ChangeType> ChangesOf(const CTransactionRef& tx) const
    {
        std::vector<ChangeType> out;
        for (const auto& [txid, status] : changes) {
            if (txid == tx->GetHash().ToUint256()) out.push_back(status);
        }
        return out;
    }

    std::vector<std::pair<uint256, ChangeType>> changes;

private:
    boost::signals2::scoped_connection m_changes;
};

TEST_F(WalletStore, ANewEntryGetsItsTimesPositionSpendsAndPaidToMarks)
{
    SetMockTimeSeconds(5000);
    // Starting from the largest value shows that storing an older transaction lowers the birth
    // time, here to the mocked 5000.
    w->m_birth_time = std::numeric_limits<int64_t>::max();
    const COutPoint locked = Foreign(50);
    const CTransactionRef tx = MakeTx({locked}, {{Script(1), 1000}, {Script(2), 500}});
    {
        LOCK(w->m_wallet_mutex);
        // Without a batch the lock is held in memory only, which cannot fail.
        (void)w->LockOutput(locked);
    }
    // This signal is global, not per wallet. The scoped connection ends with the test, before the
    // local vector it writes to is destroyed.
    std::vector<std::pair<Txid, uint256>> global;
    boost::signals2::scoped_connection connection = g_wallet_tx_notification.connect(
        [&](const CTransactionRef& t, const uint256& block) { global.emplace_back(t->GetHash(), block); });

    test::LogCapture log;
    CWalletTx* wtx = w->AddToWallet(tx, TxStateInMempool{});
    ASSERT_TRUE(wtx);
    {
        LOCK(w->m_wallet_mutex);
        EXPECT_EQ(wtx->nTimeReceived, 5000u);
        // The first entry takes position 0 and the counter moves to 1. The counter is written
        // along with the entry, as the "orderposnext" count below shows, so a restart continues
        // from the same number.
        EXPECT_EQ(wtx->nOrderPos, 0);
        EXPECT_EQ(w->m_order_pos_next, 1);
        ASSERT_EQ(w->m_tx_ordered.size(), 1u);
        EXPECT_EQ(w->m_tx_ordered.begin()->second, wtx);
        EXPECT_EQ(w->m_tx_spends.count(locked), 1u);
        EXPECT_FALSE(w->IsOutputLocked(locked)) << "a spent output stays locked";
        EXPECT_EQ(w->m_birth_time.load(), 5000);
        // Both destinations are marked paid, the foreign one too, without a label.
        for (const uint8_t n : {1, 2}) {
            const auto entry = w->m_address_book.find(Dest(n));
            ASSERT_NE(entry, w->m_address_book.end()) << int{n};
            EXPECT_TRUE(entry->second.m_paid_to);
            EXPECT_FALSE(entry->second.m_label);
        }
    }
    EXPECT_EQ(TxWrites(), 1u);
    EXPECT_EQ(db->log.CountRecordWrites("orderposnext"), 1u);
    EXPECT_EQ(ChangesOf(tx), std::vector<ChangeType>{CT_NEW});
    // An unconfirmed transaction is announced with a zero block hash.
    EXPECT_EQ(global, (std::vector<std::pair<Txid, uint256>>{{tx->GetHash(), uint256{}}}));
    const std::string id = tx->GetHash().ToString();
    EXPECT_NE(log.Text().find("AddToWallet " + id + "  new InMempool\n"), std::string::npos) << log.Text();

    // Seen again unchanged: nothing is written, but everyone hears of it.
    EXPECT_EQ(w->AddToWallet(tx, TxStateInMempool{}), wtx);
    EXPECT_EQ(TxWrites(), 1u);
    EXPECT_EQ(ChangesOf(tx), (std::vector<ChangeType>{CT_NEW, CT_UPDATED}));
    EXPECT_EQ(global.size(), 2u);
    // Two spaces follow the id, then "new", "update" or nothing, then one more space. A report
    // without news therefore shows three spaces in a row.
    EXPECT_NE(log.Text().find("AddToWallet " + id + "   InMempool\n"), std::string::npos) << log.Text();
}

TEST_F(WalletStore, AStoredTransactionTakesTheReportedState)
{
    // `written` says whether the second report must write the record again. `same_kind_replaced`
    // says whether the log must name both states, which is expected when the kind is equal and its
    // contents differ.
    struct Case {
        const char* name;
        TxState stored;
        TxState reported;
        bool written;
        bool same_kind_replaced;
    };
    const Case cases[] = {
        {"unchanged", Conf(1, 195, 1), Conf(1, 195, 1), false, false},
        {"pooled, then confirmed", TxStateInMempool{}, Conf(3, 199, 0), true, false},
        // The same kind elsewhere: a rescan that saw a competing block before its notifications,
        // or an abandoned transaction reported again. Stored state or not, the report wins.
        {"confirmed in a competing block", Conf(1, 195, 1), Conf(2, 195, 2), true, true},
        {"abandoned, reported inactive", TxStateInactive{true}, TxStateInactive{false}, true, true},
        {"conflicted by another block", TxStateBlockConflicted{SmallHash(1), 190},
         TxStateBlockConflicted{SmallHash(2), 191}, true, true},
    };
    uint32_t nonce = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The nonce changes the txid for each case, so every case starts with a new entry in the
        // same wallet although all of them spend the same foreign outpoint.
        const CTransactionRef tx = MakeTx({Foreign(60)}, {{Script(1), 1000}}, ++nonce);
        ASSERT_TRUE(w->AddToWallet(tx, c.stored));
        const size_t writes = TxWrites();
        test::LogCapture log;
        CWalletTx* wtx = w->AddToWallet(tx, c.reported);
        ASSERT_TRUE(wtx);
        // The variant index compares only the kind. The block hash and the position are needed as
        // well, since Conf(1, 195, 1) and Conf(2, 195, 2) are both confirmed and would pass with
        // the old state left in place.
        EXPECT_EQ(wtx->m_state.index(), c.reported.index());
        EXPECT_EQ(wallet::TxStateSerializedBlockHash(wtx->m_state), wallet::TxStateSerializedBlockHash(c.reported));
        EXPECT_EQ(wallet::TxStateSerializedIndex(wtx->m_state), wallet::TxStateSerializedIndex(c.reported));
        EXPECT_EQ(TxWrites(), writes + (c.written ? 1 : 0));
        EXPECT_EQ(ChangesOf(tx).back(), CT_UPDATED);
        const std::string id = tx->GetHash().ToString();
        const std::string reported = wallet::TxStateString(c.reported);
        EXPECT_NE(log.Text().find("AddToWallet " + id + "  " + (c.written ? "update " : " ") + reported + "\n"),
                  std::string::npos)
            << log.Text();
        // The result of the search is compared with the flag, so the line must be absent as well
        // as present where expected. Going from the pool to a block changes the kind and gives no
        // such line.
        EXPECT_EQ(log.Text().find(id + ": state " + wallet::TxStateString(c.stored) + " replaced by " + reported) !=
                      std::string::npos,
                  c.same_kind_replaced)
            << log.Text();
    }
}

TEST_F(WalletStore, WitnessDataReplacesACopyWithoutIt)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(Foreign(61));
    mtx.vout.emplace_back(1000, Script(1));
    const CTransactionRef bare = MakeTransactionRef(mtx);
    mtx.vin[0].scriptWitness.stack = {{1, 2, 3}};
    const CTransactionRef witnessed = MakeTransactionRef(mtx);
    // The txid does not cover witness data, so both copies meet in one wallet entry. The rest of
    // the test depends on that.
    ASSERT_EQ(bare->GetHash(), witnessed->GetHash());

    ASSERT_TRUE(w->AddToWallet(witnessed, TxStateInMempool{}));
    // A copy without witness does not replace the full one.
    EXPECT_TRUE(w->AddToWallet(bare, TxStateInMempool{})->tx->HasWitnessData());
    const CTransactionRef other = MakeTx({Foreign(62)}, {{Script(1), 1000}});
    ASSERT_TRUE(w->AddToWallet(other, TxStateInMempool{}));
    CMutableTransaction other_witnessed{*other};
    other_witnessed.vin[0].scriptWitness.stack = {{4}};
    const size_t writes = TxWrites();
    EXPECT_TRUE(w->AddToWallet(MakeTransactionRef(other_witnessed), TxStateInMempool{})->tx->HasWitnessData());
    // The state is the same as before, so this one write comes from the added witness alone.
    EXPECT_EQ(TxWrites(), writes + 1);
}

TEST_F(WalletStore, AnInactiveCoinbaseAbandonsItselfAndEveryInWalletDescendant)
{
    const CTransactionRef coinbase = MakeCoinbase(Script(1), 5000, 1);
    // The grandchild spends output 1 of this transaction, not output 0, so the walk has to follow
    // every output to reach it.
    const CTransactionRef child = MakeTx({Out(coinbase, 0)}, {{Script(1), 4000}, {Script(1), 500}});
    const CTransactionRef grandchild = MakeTx({Out(child, 1)}, {{Script(3), 400}});
    // A control that shares no input or output with the family; it shows that the walk does not
    // abandon whatever happens to be inactive.
    const CTransactionRef unrelated = MakeTx({Foreign(63)}, {{Script(1), 700}});
    ASSERT_TRUE(w->AddToWallet(coinbase, Conf(9, 150, 0)));
    ASSERT_TRUE(w->AddToWallet(child, TxStateInactive{}));
    ASSERT_TRUE(w->AddToWallet(grandchild, TxStateInactive{}));
    ASSERT_TRUE(w->AddToWallet(unrelated, TxStateInactive{}));
    const size_t writes = TxWrites();

    // Its block left the chain.
    ASSERT_TRUE(w->AddToWallet(coinbase, TxStateInactive{false}));
    for (const CTransactionRef& tx : {coinbase, child, grandchild}) EXPECT_TRUE(At(tx).isAbandoned());
    EXPECT_FALSE(At(unrelated).isAbandoned());
    // The walk writes each of the three, and the coinbase's own update is written once more.
    EXPECT_EQ(TxWrites(), writes + 4);
}

TEST_F(WalletStore, NotifyCommandsAreFilledInOrderAndNeverExpandTheirOwnValues)
{
    struct Case {
        const char* format;
        const char* name;
        std::string expected;
    };
    // Fields may repeat and stand side by side: "%s%s-%h%h" becomes "abab", the literal dash, then
    // "-1" twice, hence "abab--1-1". Were the name filled in before the others, '%s %b' inside it
    // would turn into the txid and the block.
    const Case cases[] = {
        {"%s %b %h %w", "'w'", "ab unconfirmed -1 'w'"},
        {"%s%s-%h%h", "'w'", "abab--1-1"},
        // The name is filled in last, so what it holds stays as it is.
        {"%w", "'%s %b'", "'%s %b'"},
        {"no fields", "'w'", "no fields"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wallet::WalletNotifyCommand(c.format, "ab", "unconfirmed", "-1", c.name), c.expected) << c.format;
    }
}

TEST_F(WalletStore, EachNotifyCommandRunsForEveryStoredTransaction)
{
    const fs::path one = m_dir / "one";
    const fs::path two = m_dir / "two";
    // Both commands append, so the two transactions leave two lines in each file. The paths are
    // quoted for the shell, and %w ends up as a plain w in the file because the shell removes the
    // quotes around the name.
    w->m_walletnotify_commands = {"echo %s %b %h %w >> " + QuoteForShell(fs::PathToString(one)),
                                  "echo %h %s >> " + QuoteForShell(fs::PathToString(two))};
    const CTransactionRef pooled = MakeTx({Foreign(64)}, {{Script(1), 1000}});
    const CTransactionRef mined = MakeTx({Foreign(65)}, {{Script(1), 1000}});
    ASSERT_TRUE(w->AddToWallet(pooled, TxStateInMempool{}));
    ASSERT_TRUE(w->AddToWallet(mined, Conf(200, 200, 1)));

    const std::string p = pooled->GetHash().GetHex();
    const std::string m = mined->GetHash().GetHex();
    const std::string expected_one = p + " unconfirmed -1 w\n" + m + " " + SmallHash(200).GetHex() + " 200 w\n";
    const std::string expected_two = "-1 " + p + "\n200 " + m + "\n";
    // The commands may finish after AddToWallet has returned, so both files are polled until they
    // hold exactly the expected text. The check fails after 20 seconds and prints what was found.
    EXPECT_TRUE(test::WaitFor([&] { return ReadFile(one) == expected_one && ReadFile(two) == expected_two; },
                                std::chrono::seconds{20}))
        << ReadFile(one) << "|" << ReadFile(two);
}

TEST_F(WalletStore, CommittingStoresTheMetadataSkipsExternalInputsAndBroadcasts)
{
    // `broadcasting` is the wallet's own switch and `accepted` the answer of the fake chain. With
    // broadcasting off the chain is never asked, so `accepted` then only states that the
    // transaction is not in the pool.
    struct Case {
        const char* name;
        bool broadcasting;
        bool accepted;
    };
    const Case cases[] = {
        {"accepted", true, true},
        {"refused", true, false},
        {"broadcasting off", false, false},
    };
    uint32_t nonce = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w->m_broadcast_transactions = c.broadcasting;
        chain.accept_broadcasts = c.accepted;
        chain.broadcasts.clear();
        chain.broadcast_relay.clear();
        // The nonce is raised here and used again for the spending transaction, so both get new
        // txids for each case and no case finds the entries of the one before.
        const CTransactionRef parent = MakeTx({Foreign(66)}, {{Script(1), 5000}}, ++nonce);
        ASSERT_TRUE(w->AddToWallet(parent, TxStateInMempool{}));
        // The second input belongs to someone else, as in a payment built together.
        const CTransactionRef tx = MakeTx({Out(parent, 0), Foreign(67)}, {{Script(2), 9000}}, nonce);

        bilingual_str warning;
        test::LogCapture log;
        // The foreign input has no entry in mapWallet. The commit must pass over it when it tells
        // the spent parents of the change, and not fail on the lookup.
        ASSERT_NO_THROW(w->CommitTransaction(tx, {{"comment", "rent"}}, {{"Message", "x"}}, &warning));
        const CWalletTx& wtx = At(tx);
        EXPECT_EQ(wtx.mapValue, (wallet::mapValue_t{{"comment", "rent"}}));
        EXPECT_EQ(wtx.vOrderForm.size(), 1u);
        EXPECT_TRUE(wtx.fFromMe);
        EXPECT_EQ(wtx.fTimeReceivedIsTxTime, 1u);
        // The parent's record is not what changed, but one of its outputs is now spent, so
        // listeners have to refresh it.
        EXPECT_EQ(ChangesOf(parent).back(), CT_UPDATED);
        EXPECT_NE(log.Text().find("CommitTransaction:\n" + tx->ToString()), std::string::npos);

        EXPECT_EQ(chain.broadcasts, c.broadcasting ? std::vector<Txid>{tx->GetHash()} : std::vector<Txid>{});
        if (c.broadcasting) {
            EXPECT_EQ(chain.broadcast_relay, std::vector<bool>{true});
        }
        EXPECT_EQ(wtx.IsInMempool(), c.accepted);
        // A transaction the pool refused was never sent anywhere: it does not keep its coins.
        const bool refused = c.broadcasting && !c.accepted;
        EXPECT_EQ(wtx.isAbandoned(), refused);
        EXPECT_EQ(WITH_LOCK(w->m_wallet_mutex, return w->IsOutputSpent(Out(parent, 0))), !refused);
        if (refused) {
            EXPECT_EQ(warning.original, "Transaction was refused by the memory pool and abandoned, so its inputs can "
                                        "be spent again: refused");
            EXPECT_NE(log.Text().find("CommitTransaction(): Transaction cannot be broadcast immediately, refused\n"),
                      std::string::npos);
        } else {
            EXPECT_TRUE(warning.empty());
        }
    }
}

TEST_F(WalletStore, ACommitWhoseRecordCannotBeWrittenLeavesNothingInMemory)
{
    const CTransactionRef parent = MakeTx({Foreign(66)}, {{Script(1), 5000}});
    ASSERT_TRUE(w->AddToWallet(parent, TxStateInMempool{}));
    // This is 1, the parent alone. Map and order index must both return to it after the failure.
    const size_t known = WITH_LOCK(w->m_wallet_mutex, return w->mapWallet.size());
    // A serialised string key starts with its length, here 2, followed by the characters, as in
    // the key OnDisk builds. Writes of transaction records fail from here on.
    db->fail_type = "\x02tx";
    const CTransactionRef failing = MakeTx({Out(parent, 0)}, {{Script(2), 100}});
    EXPECT_EQ(test::ThrownBy([&] { w->CommitTransaction(failing, {}, {}); }),
              "CommitTransaction: Wallet db error, transaction commit failed");
    EXPECT_FALSE(OnDisk(failing));
    // All the places a new entry reaches are checked: the map, the spends index, the order index
    // and the notifications. A leftover in the spends index would keep the parent's coin locked up
    // by a transaction that does not exist.
    LOCK(w->m_wallet_mutex);
    EXPECT_EQ(w->mapWallet.size(), known);
    EXPECT_FALSE(w->mapWallet.contains(failing->GetHash().ToUint256()));
    EXPECT_FALSE(w->IsOutputSpent(Out(parent, 0)));
    EXPECT_EQ(w->m_tx_ordered.size(), known);
    EXPECT_TRUE(ChangesOf(failing).empty());
}

TEST_F(WalletStore, MarkingAReplacementNotesItAndRefreshesThePoolStatus)
{
    const CTransactionRef left = MakeTx({Foreign(69)}, {{Script(1), 1000}});
    const CTransactionRef stays = MakeTx({Foreign(70)}, {{Script(1), 1000}});
    const uint256 replacement = SmallHash(71);
    ASSERT_TRUE(w->AddToWallet(left, TxStateInMempool{}));
    ASSERT_TRUE(w->AddToWallet(stays, TxStateInactive{}));
    // The two entries start with the wrong pool status on purpose. `left` is stored as pooled but
    // the chain does not hold it, and `stays` is stored as inactive while the chain does, so both
    // directions of the refresh are covered.
    chain.mempool.insert(stays->GetHash());
    const size_t writes = TxWrites();

    EXPECT_TRUE(w->MarkReplaced(left->GetHash().ToUint256(), replacement));
    EXPECT_EQ(At(left).mapValue.at("replaced_by_txid"), replacement.GetHex());
    EXPECT_TRUE(std::holds_alternative<TxStateInactive>(At(left).m_state));
    // Leaving the pool makes the replaced transaction inactive, not abandoned, so it goes on
    // counting as a spender of its inputs.
    EXPECT_FALSE(At(left).isAbandoned());
    EXPECT_EQ(TxWrites(), writes + 1);
    EXPECT_EQ(ChangesOf(left).back(), CT_UPDATED);

    db->fail_type = "\x02tx";
    test::LogCapture log;
    // The false result reports the failed write only; it does not mean that nothing happened.
    EXPECT_FALSE(w->MarkReplaced(stays->GetHash().ToUint256(), replacement));
    // Memory and listeners follow even when the record could not be rewritten.
    EXPECT_TRUE(At(stays).IsInMempool());
    EXPECT_EQ(ChangesOf(stays).back(), CT_UPDATED);
    EXPECT_NE(log.Text().find("MarkReplaced: Updating batch tx " + stays->GetHash().ToString() + " failed\n"),
              std::string::npos);
}

TEST_F(WalletStore, ReportsAreStoredOnlyWhenTheyConcernTheWallet)
{
    const CTransactionRef foreign = MakeTx({Foreign(72)}, {{Script(2), 1000}});
    const CTransactionRef paying = MakeTx({Foreign(73)}, {{Script(2), 10}, {Script(1), 1000}});
    // Pays nobody in the wallet and concerns it only through the input, which spends output 1 of
    // `paying`. It is therefore relevant only after `paying` has been stored, so the order of the
    // reports below matters.
    const CTransactionRef spending = MakeTx({Out(paying, 1)}, {{Script(2), 900}});
    const wallet::SyncTxState pooled = TxStateInMempool{};

    EXPECT_FALSE(w->AddToWalletIfRelevant(foreign, pooled, true, false));
    EXPECT_TRUE(w->AddToWalletIfRelevant(paying, pooled, true, false));
    EXPECT_TRUE(w->AddToWalletIfRelevant(spending, pooled, true, false));
    // The transaction is relevant but already stored, and updates are off, so the call returns
    // false and leaves the entry as it is.
    EXPECT_FALSE(w->AddToWalletIfRelevant(spending, pooled, /*update=*/false, false));
    {
        LOCK(w->m_wallet_mutex);
        EXPECT_FALSE(w->mapWallet.contains(foreign->GetHash().ToUint256()));
        EXPECT_EQ(w->mapWallet.size(), 2u);
    }
    // The wallet holds its own copy, not the caller's.
    EXPECT_NE(At(paying).tx.get(), paying.get());

    // A report that cannot be written ends in an exception, not in a false result, which callers
    // would read as "does not concern the wallet".
    db->fail_type = "\x02tx";
    const CTransactionRef failing = MakeTx({Foreign(74)}, {{Script(1), 1000}});
    EXPECT_EQ(test::ThrownBy([&] { w->AddToWalletIfRelevant(failing, pooled, true, false); }),
              "DB error adding transaction to wallet, write failed");
}

// The relevance filter lets a report leave early only when the exact lookups would refuse it,
// however the maps behind it changed: through the wallet's own stores and top-ups, by an erase,
// or by a direct insert that bypasses them.
TEST_F(WalletStore, TheRelevanceTestFollowsEveryChangeOfTheMapsBehindIt)
{
    const wallet::SyncTxState pooled = TxStateInMempool{};
    // Asks the quick test alone. A true answer means only that the exact lookups have to decide,
    // so the test expects no false from it; the unrelated transaction at the end goes through
    // AddToWalletIfRelevant instead.
    const auto concerns = [&](const CTransactionRef& tx) { return WITH_LOCK(w->m_wallet_mutex, return w->MayConcernWallet(*tx)); };
    const CTransactionRef paying = MakeTx({Foreign(90)}, {{Script(1), 5000}});
    ASSERT_TRUE(w->AddToWalletIfRelevant(paying, pooled, true, false));

    // A stored transaction, a spend of its output, a spend of the coin it spends.
    EXPECT_TRUE(concerns(paying));
    // The payee is foreign in this spend and the next, so they can pass only through their input:
    // first as a spend of a stored output, then as a rival for a coin that a stored transaction
    // already spends.
    EXPECT_TRUE(concerns(MakeTx({Out(paying, 0)}, {{Script(2), 4000}})));
    EXPECT_TRUE(concerns(MakeTx({Foreign(90)}, {{Script(2), 4000}})));

    // A script a key manager reports after the filter was built.
    keys->owned[Script(3)] = wallet::ISMINE_SPENDABLE;
    w->OnScriptsToppedUp({Script(3)}, keys);
    const CTransactionRef to_topped_up = MakeTx({Foreign(91)}, {{Script(3), 700}});
    EXPECT_TRUE(concerns(to_topped_up));
    EXPECT_TRUE(w->AddToWalletIfRelevant(to_topped_up, pooled, true, false));

    // Entries put straight into the maps, past the wallet's own stores.
    Own(Script(4));
    const CTransactionRef to_owned = MakeTx({Foreign(92)}, {{Script(4), 800}});
    EXPECT_TRUE(w->AddToWalletIfRelevant(to_owned, pooled, true, false));
    const CTransactionRef stored = MakeTx({Foreign(93)}, {{Script(1), 900}});
    Store(stored, TxStateInactive{});
    EXPECT_TRUE(w->AddToWalletIfRelevant(MakeTx({Out(stored, 0)}, {{Script(2), 800}}), pooled, true, false));

    // Past the filter's first room: every key still passes.
    std::vector<CScript> many;
    // The counter is copied into the first four bytes of a 20-byte program, which makes 40,000
    // distinct scripts. This is meant to outgrow the filter's initial room, so that keys lost
    // while it grows would show up.
    for (uint32_t i = 0; i < 40'000; ++i) {
        std::vector<unsigned char> program(20, 0);
        std::memcpy(program.data(), &i, sizeof(i));
        many.push_back(CScript{} << OP_0 << program);
    }
    w->OnScriptsToppedUp(many, keys);
    for (const CScript& script : many) {
        // Foreign(94) is spent by nothing stored, so only the script can let the transaction pass.
        // The loop stops at the first miss, as one is proof enough and thousands of equal messages
        // would hide it.
        if (!concerns(MakeTx({Foreign(94)}, {{script, 1}}))) {
            ADD_FAILURE() << "a topped-up script was filtered out";
            break;
        }
    }

    // An erase: what stays still passes.
    {
        LOCK(w->m_wallet_mutex);
        std::vector<uint256> remove{to_owned->GetHash().ToUint256()};
        ASSERT_TRUE(w->RemoveTxs(remove));
    }
    EXPECT_TRUE(concerns(MakeTx({Out(paying, 0)}, {{Script(2), 4000}})));
    EXPECT_FALSE(w->AddToWalletIfRelevant(MakeTx({Foreign(95)}, {{Script(9), 1000}}), pooled, true, false));
}

TEST_F(WalletStore, AConfirmedReportConflictsTheOtherSpendersEvenWhenNotStoredAgain)
{
    const CTransactionRef paying = MakeTx({Foreign(75)}, {{Script(1), 5000}});
    // `first`, `mined` and `late` all spend output 0 of `paying` and differ by amount and nonce.
    // `child` hangs below `first`, so it must fall together with it.
    const CTransactionRef first = MakeTx({Out(paying, 0)}, {{Script(2), 4000}}, 1);
    const CTransactionRef child = MakeTx({Out(first, 0)}, {{Script(1), 3000}});
    const CTransactionRef mined = MakeTx({Out(paying, 0)}, {{Script(2), 4500}}, 2);
    const CTransactionRef late = MakeTx({Out(paying, 0)}, {{Script(2), 4200}}, 3);
    for (const CTransactionRef& tx : {paying, first, child}) ASSERT_TRUE(w->AddToWallet(tx, TxStateInMempool{}));

    test::LogCapture log;
    // Block 200 is the tip of the fake chain, so `mined` gets depth 200 - 200 + 1 = 1. A
    // transaction in conflict with that block has the same distance with the sign turned, -1.
    const wallet::SyncTxState in_tip = TxStateConfirmed{SmallHash(200), 200, 1};
    ASSERT_TRUE(w->AddToWalletIfRelevant(mined, in_tip, true, false));
    EXPECT_NE(log.Text().find("Transaction " + mined->GetHash().ToString() + " (in block " + SmallHash(200).ToString() +
                              ") conflicts with wallet transaction " + first->GetHash().ToString() + " (both spend " +
                              paying->GetHash().ToString() + ":0)\n"),
              std::string::npos)
        << log.Text();
    EXPECT_EQ(Depth(first), -1);
    // The child does not compete for the coin itself; it is in conflict because it spends an
    // output of `first`, which can no longer confirm.
    EXPECT_EQ(Depth(child), -1);
    EXPECT_EQ(Depth(mined), 1);

    // Reported again without updating: nothing is stored, but the conflicts are still marked.
    ASSERT_TRUE(w->AddToWallet(late, TxStateInMempool{}));
    // The false result covers storing only. Marking conflicts must come before the early return
    // for known transactions, otherwise `late`, which arrived after the block, would keep looking
    // spendable.
    EXPECT_FALSE(w->AddToWalletIfRelevant(mined, in_tip, /*update=*/false, false));
    EXPECT_EQ(Depth(late), -1);
}

TEST_F(WalletStore, APaidReceiveAddressNotYetGivenOutGetsALabelAndAChangeAddressDoesNot)
{
    EnsureEccStarted();
    w->m_keypool_size = 2;
    w->SetupDescriptorScriptPubKeyMans();
    // The next address of each side, as a restored wallet's payer would have it before this
    // wallet gave it out.
    const auto next_script = [&](bool internal) {
        LOCK(w->m_wallet_mutex);
        auto* spkm = dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(w->ActiveKeyManager(OutputType::BECH32, internal));
        // Taken after the wallet lock, and needed for a consistent copy of the descriptor with its
        // index and cache.
        LOCK(spkm->m_lock);
        const wallet::WalletDescriptor wd = spkm->CopyWalletDescriptor();
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        EXPECT_TRUE(wd.descriptor->ExpandFromCache(wd.next_index, wd.cache, scripts, out));
        return scripts.at(0);
    };
    const CScript receive = next_script(false);
    const CScript change = next_script(true);
    CTxDestination receive_dest, change_dest;
    ASSERT_TRUE(ExtractDestination(receive, receive_dest));
    ASSERT_TRUE(ExtractDestination(change, change_dest));
    // One transaction pays both sides, so the two outputs pass through the same code and differ
    // only in whether their key manager is the internal one.
    const CTransactionRef tx = MakeTx({Foreign(76)}, {{receive, 1000}, {change, 1000}});
    ASSERT_TRUE(w->AddToWalletIfRelevant(tx, TxStateInMempool{}, true, false));

    LOCK(w->m_wallet_mutex);
    const wallet::AddressBookEntry* entry = w->LookupAddressBookEntry(receive_dest);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->m_label, "");
    EXPECT_EQ(entry->m_purpose, wallet::AddressPurpose::RECEIVE);
    EXPECT_FALSE(w->LookupAddressBookEntry(change_dest)) << "change must stay a change entry";
}

TEST_F(WalletStore, ALoadedTransactionIsIndexedAndFollowsItsParentsConflict)
{
    const CTransactionRef parent = MakeTx({Foreign(77)}, {{Script(1), 5000}});
    Store(parent, TxStateBlockConflicted{SmallHash(8), 199});
    const CTransactionRef child = MakeTx({Out(parent, 0)}, {{Script(1), 4000}});
    const uint256 id = child->GetHash().ToUint256();
    w->m_birth_time = std::numeric_limits<int64_t>::max();

    // The callback refuses the entry, yet the entry created for it stays in the map. This is why
    // the later fill is told that nothing was inserted.
    EXPECT_FALSE(w->InsertLoadedTransaction(id, [](CWalletTx&, bool) { return false; }));
    // A fill that accepts an entry without a transaction has nothing to index.
    EXPECT_FALSE(w->InsertLoadedTransaction(id, [](CWalletTx&, bool) { return true; }));
    const auto fill = [&](CWalletTx& wtx, bool inserted) {
        EXPECT_FALSE(inserted) << "the refused entry stays in the map";
        wtx.tx = child;
        // Confirmed in a block missing from the fake chain, with height -1 as a placeholder. The
        // load cannot keep this state and has to settle on another before it looks at the parent.
        wtx.m_state = Conf(99, -1, 3); // a block the chain does not know
        wtx.nOrderPos = 5;
        wtx.nTimeReceived = 777;
        return true;
    };
    ASSERT_TRUE(w->InsertLoadedTransaction(id, fill));
    LOCK(w->m_wallet_mutex);
    const CWalletTx& wtx = w->mapWallet.at(id);
    EXPECT_EQ(w->m_tx_spends.count(Out(parent, 0)), 1u);
    // The birth time began at the largest value and takes the received time of the loaded entry,
    // 777.
    EXPECT_EQ(w->m_birth_time.load(), 777);
    // The unknown block made it inactive; the parent's conflict then reached it.
    ASSERT_TRUE(wtx.isBlockConflicted());
    // The child copies the parent's conflict, hash and height together, so its depth is measured
    // from the same block as the parent's.
    EXPECT_EQ(std::get<TxStateBlockConflicted>(wtx.m_state).conflicting_block_hash, SmallHash(8));
    EXPECT_EQ(std::get<TxStateBlockConflicted>(wtx.m_state).conflicting_block_height, 199);
}

TEST_F(WalletStore, TheWalkTakesIdsSmallestFirstAndGoesOnlyBelowChanges)
{
    const CTransactionRef parent = MakeTx({Foreign(78)}, {{Script(1), 5000}, {Script(1), 5000}});
    const CTransactionRef a = MakeTx({Out(parent, 0)}, {{Script(1), 4000}});
    const CTransactionRef b = MakeTx({Out(parent, 1)}, {{Script(1), 4000}});
    // The txids follow from the contents and cannot be chosen, so the test compares them and names
    // the children by the result. The comparison uses uint256, the type the walk itself works
    // with.
    const bool a_first = a->GetHash().ToUint256() < b->GetHash().ToUint256();
    const CTransactionRef small = a_first ? a : b;
    const CTransactionRef large = a_first ? b : a;
    const CTransactionRef below_small = MakeTx({Out(small, 0)}, {{Script(1), 3000}});
    for (const CTransactionRef& tx : {parent, a, b, below_small}) Store(tx, TxStateInactive{});

    std::vector<Txid> visited;
    const size_t writes = TxWrites();
    {
        LOCK(w->m_wallet_mutex);
        // The callback covers the three answers. UNCHANGED writes nothing and stops the descent
        // there, CHANGED writes and goes on, and NOTIFY_CHANGED also tells the listeners.
        w->RecursiveUpdateTxState(parent->GetHash().ToUint256(), [&](CWalletTx& wtx) {
            visited.push_back(wtx.GetHash());
            if (wtx.GetHash() == small->GetHash()) return TxUpdate::UNCHANGED;
            return wtx.GetHash() == parent->GetHash() ? TxUpdate::NOTIFY_CHANGED : TxUpdate::CHANGED;
        });
    }
    // `below_small` is missing because its parent was unchanged. `large` follows although its
    // sibling ended its own branch: the stop concerns one branch, not the walk.
    EXPECT_EQ(visited, (std::vector<Txid>{parent->GetHash(), small->GetHash(), large->GetHash()}));
    // One write each for `parent` and `large`.
    EXPECT_EQ(TxWrites(), writes + 2);
    EXPECT_EQ(ChangesOf(parent), std::vector<ChangeType>{CT_UPDATED});
    EXPECT_TRUE(ChangesOf(large).empty()) << "CHANGED stores without notifying";
}

TEST_F(WalletStore, AbandoningRefusesWhatMayStillConfirmAndStopsBelowABlockConflict)
{
    struct Refusal {
        const char* name;
        TxState state;
    };
    const Refusal refusals[] = {
        {"in the pool", TxStateInMempool{}},
        {"confirmed", Conf(5, 190, 1)},
        {"conflicted by a block", TxStateBlockConflicted{SmallHash(5), 190}},
    };
    uint32_t nonce = 0;
    for (const Refusal& r : refusals) {
        const CTransactionRef tx = MakeTx({Foreign(79)}, {{Script(1), 1000}}, ++nonce);
        Store(tx, r.state);
        // Held for the rest of the pass, so the state compared below is the one AbandonTransaction
        // left behind.
        LOCK(w->m_wallet_mutex);
        EXPECT_EQ(w->AbandonTransaction(tx->GetHash().ToUint256()), wallet::AbandonResult::NOT_ELIGIBLE) << r.name;
        EXPECT_EQ(At(tx).m_state.index(), r.state.index()) << r.name;
    }

    // Two branches hang from the root: output 0 leads to `child` and `grandchild`, output 1 to
    // `conflicted` and `below_conflicted`. The first is abandoned as a whole, and the second ends
    // at the conflicted entry.
    const CTransactionRef root = MakeTx({Foreign(80)}, {{Script(1), 5000}, {Script(1), 5000}});
    const CTransactionRef child = MakeTx({Out(root, 0)}, {{Script(1), 4000}});
    const CTransactionRef grandchild = MakeTx({Out(child, 0)}, {{Script(1), 3000}});
    const CTransactionRef conflicted = MakeTx({Out(root, 1)}, {{Script(1), 4000}});
    const CTransactionRef below_conflicted = MakeTx({Out(conflicted, 0)}, {{Script(1), 3000}});
    for (const CTransactionRef& tx : {root, child, grandchild, below_conflicted}) Store(tx, TxStateInactive{});
    Store(conflicted, TxStateBlockConflicted{SmallHash(6), 199});
    const size_t writes = TxWrites();

    ASSERT_EQ(WITH_LOCK(w->m_wallet_mutex, return w->AbandonTransaction(root->GetHash().ToUint256())),
              wallet::AbandonResult::ABANDONED);
    for (const CTransactionRef& tx : {root, child, grandchild}) {
        EXPECT_TRUE(At(tx).isAbandoned());
        EXPECT_EQ(ChangesOf(tx), std::vector<ChangeType>{CT_UPDATED});
    }
    EXPECT_TRUE(At(conflicted).isBlockConflicted());
    // It would be eligible by its own state, being inactive. It is spared because the walk does
    // not go below an entry it leaves unchanged.
    EXPECT_FALSE(At(below_conflicted).isAbandoned());
    // One record each for the root, the child and the grandchild.
    EXPECT_EQ(TxWrites(), writes + 3);
    // Abandoned already: nothing changes, nobody is told twice.
    ASSERT_EQ(WITH_LOCK(w->m_wallet_mutex, return w->AbandonTransaction(root->GetHash().ToUint256())),
              wallet::AbandonResult::ABANDONED);
    EXPECT_EQ(ChangesOf(root).size(), 1u);
}

TEST_F(WalletStore, AConflictKeepsTheDeeperBlock)
{
    const CTransactionRef tx = MakeTx({Foreign(81)}, {{Script(1), 5000}});
    const CTransactionRef child = MakeTx({Out(tx, 0)}, {{Script(1), 4000}});
    Store(tx, TxStateInMempool{});
    Store(child, TxStateInactive{});
    const uint256 id = tx->GetHash().ToUint256();

    // A block above the tip is no conflict yet.
    w->MarkConflicted(SmallHash(21), TIP_HEIGHT + 1, id);
    EXPECT_EQ(Depth(tx), 0);
    // With the tip at TIP_HEIGHT, a conflict in that block gives -1 and one block lower gives -2.
    // The depth is minus the number of blocks from the conflicting one up to the tip, both
    // counted.
    w->MarkConflicted(SmallHash(20), TIP_HEIGHT, id);
    EXPECT_EQ(Depth(tx), -1);
    w->MarkConflicted(SmallHash(19), TIP_HEIGHT - 1, id);
    EXPECT_EQ(Depth(tx), -2);
    // The tip block would give -1, which is shallower than the -2 already stored, so the report is
    // ignored. Taking it would make the conflict look easier to undo than it is.
    w->MarkConflicted(SmallHash(20), TIP_HEIGHT, id);
    EXPECT_EQ(Depth(tx), -2);
    EXPECT_EQ(std::get<TxStateBlockConflicted>(At(tx).m_state).conflicting_block_hash, SmallHash(19));
    // The child was never reported itself; it received the deeper conflict through the walk below
    // `tx`.
    EXPECT_EQ(Depth(child), -2);

    // Before any block was processed nothing can be measured.
    const CTransactionRef early = MakeTx({Foreign(82)}, {{Script(1), 5000}});
    Store(early, TxStateInactive{});
    // Height -1 stands for no block processed yet. Without a tip there is no depth to compare, so
    // the call has to leave the entry alone.
    WITH_LOCK(w->m_wallet_mutex, w->SetLastBlockProcessedInMem(-1, uint256{}));
    w->MarkConflicted(SmallHash(20), 0, early->GetHash().ToUint256());
    EXPECT_FALSE(At(early).isBlockConflicted());
}

TEST_F(WalletStore, RemovingOneOfTwoSpendsLeavesTheOutputSpent)
{
    const CTransactionRef paying = MakeTx({Foreign(83)}, {{Script(1), 5000}});
    const CTransactionRef dropped = MakeTx({Out(paying, 0)}, {{Script(2), 4000}}, 1);
    const CTransactionRef kept = MakeTx({Out(paying, 0)}, {{Script(2), 4500}}, 2);
    ASSERT_TRUE(w->AddToWallet(paying, Conf(3, 190, 1)));
    ASSERT_TRUE(w->AddToWallet(dropped, TxStateInactive{}));
    ASSERT_TRUE(w->AddToWallet(kept, Conf(4, 195, 1)));

    LOCK(w->m_wallet_mutex);
    // The spends index holds two entries under the same outpoint. The removal has to erase the one
    // belonging to `dropped` and not all entries of that key, or the coin spent by the confirmed
    // `kept` would appear free again.
    std::vector<uint256> remove{dropped->GetHash().ToUint256()};
    ASSERT_TRUE(w->RemoveTxs(remove));
    EXPECT_FALSE(w->mapWallet.contains(dropped->GetHash().ToUint256()));
    EXPECT_TRUE(w->IsOutputSpent(Out(paying, 0)));
}

TEST_F(WalletStore, ASharedTransactionHoldsEveryRecordOfARun)
{
    const CTransactionRef a = MakeTx({Foreign(84)}, {{Script(1), 1000}});
    const CTransactionRef b = MakeTx({Foreign(85)}, {{Script(1), 1000}});
    const CTransactionRef c = MakeTx({Foreign(86)}, {{Script(1), 1000}});
    wallet::WalletDatabase* seen_elsewhere{nullptr};
    // Held through the whole test. The helper thread started below must therefore not need this
    // lock, or the join would never return; it only asks for the database.
    LOCK(w->m_wallet_mutex);

    // A failing commit drops every record of the run at once; memory keeps the transactions.
    db->log.fail_commit = true;
    // The false result is the only sign of the failed commit: AddToWallet had already succeeded
    // inside the run, because its write only joined the open transaction.
    EXPECT_FALSE(w->RunInSharedTxn("test", [&] {
        ASSERT_TRUE(w->AddToWallet(a, TxStateInMempool{}));
        // The redirection to the shared transaction applies to the thread that runs it. Another
        // thread must see the plain database, otherwise its writes would be lost whenever this run
        // is rolled back.
        std::thread other{[&] { seen_elsewhere = &w->GetDatabase(); }};
        other.join();
    }));
    db->log.fail_commit = false;
    EXPECT_FALSE(OnDisk(a));
    EXPECT_TRUE(w->mapWallet.contains(a->GetHash().ToUint256()));
    EXPECT_EQ(seen_elsewhere, db) << "other threads write to the database itself";

    // Units with a transaction of their own join the run's and commit with it.
    EXPECT_TRUE(w->RunInSharedTxn("test", [&] {
        ASSERT_TRUE(w->AddToWallet(b, TxStateInMempool{}));
        // A unit that would normally begin and commit its own transaction. Within the run it must
        // not commit early, since that would put part of the run on disk.
        EXPECT_TRUE(wallet::RunWithinTxn(w->GetDatabase(), "inner",
                                         [](wallet::WalletBatch& batch) { return batch.StoreOrderPosNext(42); }));
        EXPECT_TRUE(w->RunInSharedTxn("nested", [&] { ASSERT_TRUE(w->AddToWallet(c, TxStateInMempool{})); }));
    }));
    EXPECT_TRUE(OnDisk(b));
    EXPECT_TRUE(OnDisk(c));

    // A part that fails takes the whole run with it: none of its records is on disk, and a
    // nested run that follows the failure is told so.
    const struct {
        const char* name;
        std::function<void()> failing_part;
        bool throws;
        /** The record type whose writes the file refuses during the run. */
        const char* refused{""};
    } failures[]{
        {"a unit that aborts",
         [&] {
             // The write inside succeeds, but the unit returns false and asks for a rollback. It
             // has no transaction of its own to roll back, so the whole run has to be given up.
             EXPECT_FALSE(wallet::RunWithinTxn(w->GetDatabase(), "failing", [](wallet::WalletBatch& batch) {
                 EXPECT_TRUE(batch.StoreOrderPosNext(43));
                 return false;
             }));
         },
         false},
        {"a write the file refuses",
         [&] { EXPECT_FALSE(wallet::WalletBatch{w->GetDatabase()}.StoreMinVersion(wallet::FEATURE_CURRENT)); }, false,
         "minversion"},
        {"an exception", [] { throw std::runtime_error("stop"); }, true},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        const CTransactionRef d =
            MakeTx({Foreign(static_cast<uint8_t>(87 + (&failure - failures)))}, {{Script(1), 1000}});
        const auto run = [&] {
            return w->RunInSharedTxn("test", [&] {
                ASSERT_TRUE(w->AddToWallet(d, TxStateInMempool{}));
                failure.failing_part();
                // Even an empty nested run reports failure here, so code that checks its result
                // does not believe its records will be kept. The case that throws does not get
                // this far.
                EXPECT_FALSE(w->RunInSharedTxn("nested", [] {}));
            });
        };
        db->fail_type = failure.refused;
        if (failure.throws) {
            // The exception has to leave the run unchanged after the rollback, not be turned into
            // a false result.
            EXPECT_THROW((void)run(), std::runtime_error);
        } else {
            EXPECT_FALSE(run());
        }
        // Reset before the next case, which would otherwise also have its writes of this type
        // refused.
        db->fail_type.clear();
        EXPECT_FALSE(OnDisk(d));
    }
    // The run is over: writes go to the database again.
    EXPECT_EQ(&w->GetDatabase(), db);
}

TEST_F(WalletStore, SpenderLinksFollowTheSpendsIndexThroughEveryChange)
{
    const CTransactionRef parent = MakeTx({Foreign(87)}, {{Script(1), 5000}, {Script(1), 5000}});
    const CTransactionRef a = MakeTx({Out(parent, 0)}, {{Script(1), 4000}}, 1);
    // Spends both outputs of the parent: output 0 in competition with `a`, output 1 alone. The
    // checks below use this difference to see which spender an answer depends on.
    const CTransactionRef b = MakeTx({Out(parent, 0), Out(parent, 1)}, {{Script(1), 8000}}, 2);
    const CTransactionRef below_a = MakeTx({Out(a, 0)}, {{Script(1), 3000}});
    ASSERT_TRUE(w->AddToWallet(parent, Conf(3, 190, 1)));
    // A child stored before its parent: the parent, once stored, must still see it.
    ASSERT_TRUE(w->AddToWallet(below_a, TxStateInactive{}));
    ASSERT_TRUE(w->AddToWallet(a, TxStateInactive{}));
    ASSERT_TRUE(w->AddToWallet(b, TxStateInMempool{}));
    ExpectLinksMirrorTheIndex(*w, "added");
    // A copy of an entry points into no map.
    const CWalletTx copy = WITH_LOCK(w->m_wallet_mutex, return At(parent));
    // Links are pointers to entries of the wallet's map. A copy can outlive those entries, so it
    // starts without links, while the original keeps its own.
    EXPECT_TRUE(copy.m_spenders.empty());
    EXPECT_FALSE(WITH_LOCK(w->m_wallet_mutex, return At(parent).m_spenders.empty()));
    EXPECT_TRUE(WITH_LOCK(w->m_wallet_mutex, return w->IsOutputSpent(Out(a, 0))));
    // An outpoint of a transaction the wallet does not hold is answered from the index.
    EXPECT_TRUE(WITH_LOCK(w->m_wallet_mutex, return w->IsOutputSpent(Foreign(87))));

    ASSERT_EQ(WITH_LOCK(w->m_wallet_mutex, return w->AbandonTransaction(a->GetHash().ToUint256())),
              wallet::AbandonResult::ABANDONED);
    ExpectLinksMirrorTheIndex(*w, "abandoned");
    // Abandoning `a` also abandoned `below_a`, the only spender of this output, so the output is
    // free again. The link itself remains; only the state of the spender has changed.
    EXPECT_FALSE(WITH_LOCK(w->m_wallet_mutex, return w->IsOutputSpent(Out(a, 0))));
    EXPECT_TRUE(WITH_LOCK(w->m_wallet_mutex, return w->IsOutputSpent(Out(parent, 0)))) << "b in the pool";

    // Set by hand to reach the third condition of the spent answer, the pool conflict. It is
    // cleared again before the block conflict, so that each step tests one cause.
    WITH_LOCK(w->m_wallet_mutex, At(b).m_mempool_conflicts.insert(Txid::FromUint256(SmallHash(66))));
    ExpectLinksMirrorTheIndex(*w, "pool conflict");
    WITH_LOCK(w->m_wallet_mutex, At(b).m_mempool_conflicts.clear());
    w->MarkConflicted(SmallHash(20), TIP_HEIGHT, b->GetHash().ToUint256());
    ExpectLinksMirrorTheIndex(*w, "block conflict");
    // `b` was the only spender of output 1, so its conflict with the block frees that output.
    EXPECT_FALSE(WITH_LOCK(w->m_wallet_mutex, return w->IsOutputSpent(Out(parent, 1))));

    {
        LOCK(w->m_wallet_mutex);
        // Both spenders of the parent go at once, and `a` is also the parent of `below_a`, which
        // stays. The parent's links must disappear with the entries, because they would otherwise
        // point to erased memory.
        std::vector<uint256> remove{b->GetHash().ToUint256(), a->GetHash().ToUint256()};
        ASSERT_TRUE(w->RemoveTxs(remove));
    }
    ExpectLinksMirrorTheIndex(*w, "removed");
    // Stored again, `a` finds its child that stayed.
    ASSERT_TRUE(w->AddToWallet(a, Conf(4, 195, 1)));
    ExpectLinksMirrorTheIndex(*w, "added again");
    // `a` is now confirmed and takes the place of the removed `b` as the spender of output 0.
    EXPECT_TRUE(WITH_LOCK(w->m_wallet_mutex, return w->IsOutputSpent(Out(parent, 0))));

    // Loaded children first, as a file's key order may give them.
    test::TempDir other_dir;
    auto loaded = test::MakeTestWallet(other_dir / "w", &chain, "loaded");
    // Pointers into the first wallet's map. They stay valid because that wallet is only read while
    // the second one is filled.
    std::vector<const CWalletTx*> stored;
    {
        LOCK(w->m_wallet_mutex);
        // Children come before their parents, so when an entry is loaded its spender may already
        // be there. The load therefore has to link in both directions, to the parents above and to
        // the spenders below.
        for (const CTransactionRef& tx : {below_a, a, parent}) stored.push_back(&At(tx));
    }
    for (const CWalletTx* wtx : stored) {
        ASSERT_TRUE(loaded->InsertLoadedTransaction(wtx->GetHash().ToUint256(), [&](CWalletTx& fresh, bool) {
            fresh.tx = wtx->tx;
            fresh.m_state = wtx->m_state;
            fresh.nOrderPos = wtx->nOrderPos;
            return true;
        }));
    }
    // A refused entry filled again later is linked anew, not twice.
    const uint256 again = a->GetHash().ToUint256();
    // The second load of the same id finds the entry complete and accepts it. The old links have
    // to be dropped before new ones are made; the multisets of the check that follows would reveal
    // a duplicate.
    ASSERT_TRUE(loaded->InsertLoadedTransaction(again, [&](CWalletTx& fresh, bool inserted) {
        EXPECT_FALSE(inserted);
        return fresh.tx != nullptr;
    }));
    ExpectLinksMirrorTheIndex(*loaded, "loaded");
    // The loaded wallet has to reach the same answer as the one that was built step by step,
    // although its entries arrived in another order.
    EXPECT_EQ(WITH_LOCK(loaded->m_wallet_mutex, return loaded->IsOutputSpent(Out(parent, 0))),
              WITH_LOCK(w->m_wallet_mutex, return w->IsOutputSpent(Out(parent, 0))));
}

} // namespace
