// The wallet's address book over a real SQLite file: labels and their listings, the "purpose" and
// "name" records with their notifications, deletion, receive requests, the used and paid-to
// marks, the search for paying transactions, new receive destinations, descriptor addition, and
// locked outputs with their records.

#include <wallet/wallet.h>

#include <script/descriptor.h>
#include <script/key.h>
#include <script/key_io.h>
#include <test/util/ecc.h>
#include <test/util/log_capture.h>
#include <test/util/wallet_owned.h>
#include <wallet/receive.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using test::Dest;
using test::Script;
using wallet::AddressPurpose;
using wallet::CWalletTx;
using wallet::WalletBatch;

// Checks wallet calls against several views at once: the return value, the entry in memory, the
// record in the database and, for label changes, the signal sent to listeners. The fixtures open a
// wallet and record each signal as one of these structs, in firing order. Tests plant ownership or
// memory-only entries first, then make the call, and some switch on a write or commit failure
// through `db` beforehand. Label calls whose signal must arrive with the wallet lock free run
// before the test takes that lock itself, and memory is inspected afterwards under it.
struct Notice {
    CTxDestination dest;
    std::string label;
    bool is_mine;
    AddressPurpose purpose;
    ChangeType status;
    bool lock_free; //!< another thread could take the wallet lock while the slot ran
};

// Subscribes in SetUp, so signals raised during a test's own preparation land in `notices` too; a
// test that counts later ones clears the vector first.
class WalletAddressBook : public test::OwnedWalletTest
{
protected:
    void SetUp() override
    {
        OwnedWalletTest::SetUp();
        w->NotifyAddressBookChanged.connect(
            [this](const CTxDestination& dest, const std::string& label, bool is_mine, AddressPurpose purpose,
                   ChangeType status) {
                bool free{false};
                // The wallet lock can be taken twice by one thread, as add_single below does, so a
                // try from the notifying thread would succeed even while that thread holds it. A
                // second thread is needed to learn whether the lock is free.
                std::thread probe([&] {
                    TRY_LOCK(w->m_wallet_mutex, taken);
                    free = static_cast<bool>(taken);
                });
                // The probe writes `free` by reference, so it has to finish before the value is
                // read. Its own hold on the lock ends with the lambda.
                probe.join();
                notices.push_back({dest, label, is_mine, purpose, status, free});
            });
    }

    /** An entry as the loader or a payment leaves it: label and purpose in memory only. */
    void Entry(const CTxDestination& dest, std::optional<std::string> label, std::optional<AddressPurpose> purpose,
               bool paid_to = false)
    {
        LOCK(w->m_wallet_mutex);
        // Creates the entry or reuses an existing one, and overwrites all three fields. Passing no
        // label therefore turns a labelled entry into a change entry. Nothing is written to the
        // file and no signal fires.
        auto& entry = w->m_address_book[dest];
        entry.m_label = std::move(label);
        entry.m_purpose = purpose;
        entry.m_paid_to = paid_to;
    }

    std::vector<Notice> notices;
};

TEST(AddressPurposeText, RoundTripsTheThreeTextsOnly)
{
    for (const auto& [purpose, text] : std::vector<std::pair<AddressPurpose, std::string>>{
             {AddressPurpose::RECEIVE, "receive"}, {AddressPurpose::SEND, "send"}, {AddressPurpose::REFUND, "refund"}}) {
        EXPECT_EQ(wallet::PurposeToString(purpose), text);
        EXPECT_EQ(wallet::PurposeFromString(text), purpose) << text;
    }
    // Matching is exact: a capital letter, a trailing blank or an empty text gives nullopt, not
    // the nearest purpose.
    for (const std::string bad : {"", "Receive", "receive ", "unknown"}) {
        EXPECT_EQ(wallet::PurposeFromString(bad), std::nullopt) << bad;
    }
}

// The entries separate a missing label from an empty one. Dest(3) has no label and counts as
// change, Dest(4) has the label "" and does not, although GetLabel() gives "" for both.
TEST_F(WalletAddressBook, LabelListingsAndLookups)
{
    Entry(Dest(1), "a", AddressPurpose::RECEIVE);
    Entry(Dest(2), "a", AddressPurpose::SEND);
    Entry(Dest(3), std::nullopt, std::nullopt, /*paid_to=*/true); // a recipient: change entry
    Entry(Dest(4), "", std::nullopt);
    Entry(Dest(5), "b", AddressPurpose::SEND);
    LOCK(w->m_wallet_mutex);

    // Dest(1) and Dest(2) share "a", which the set holds once. Asked for SEND, "a" comes from
    // Dest(2) and "b" from Dest(5).
    EXPECT_EQ(w->ListAddrBookLabels(std::nullopt), (std::set<std::string>{"", "a", "b"}));
    // The purposeless "" entry is left out once a purpose is asked for.
    EXPECT_EQ(w->ListAddrBookLabels(AddressPurpose::SEND), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(w->ListAddrBookLabels(AddressPurpose::REFUND), std::set<std::string>{});

    struct Case {
        const char* name;
        std::optional<wallet::AddrBookFilter> filter;
        std::vector<CTxDestination> expected;
    };
    // The filter's second value leaves out change entries when true, and passing no filter does
    // the same. A change entry's label reads as "", so once change is kept, the empty-label filter
    // matches Dest(3) beside Dest(4).
    const std::vector<Case> cases{
        {"default filter", std::nullopt, {Dest(1), Dest(2), Dest(4), Dest(5)}},
        {"keeping change", wallet::AddrBookFilter{std::nullopt, false}, {Dest(1), Dest(2), Dest(3), Dest(4), Dest(5)}},
        {"label a", wallet::AddrBookFilter{"a", true}, {Dest(1), Dest(2)}},
        {"empty label", wallet::AddrBookFilter{"", true}, {Dest(4)}},
        {"empty label with change", wallet::AddrBookFilter{"", false}, {Dest(3), Dest(4)}},
    };
    for (const Case& c : cases) EXPECT_EQ(w->ListAddrBookAddresses(c.filter), c.expected) << c.name;

    // With allow_change false a change entry is reported like a missing one, as nullptr. Callers
    // that need to know whether any entry exists have to pass true.
    EXPECT_EQ(w->LookupAddressBookEntry(Dest(3), /*allow_change=*/false), nullptr);
    ASSERT_NE(w->LookupAddressBookEntry(Dest(3), /*allow_change=*/true), nullptr);
    EXPECT_EQ(w->LookupAddressBookEntry(Dest(3), true)->GetLabel(), "");
    EXPECT_EQ(w->LookupAddressBookEntry(Dest(9), true), nullptr);
    ASSERT_NE(w->LookupAddressBookEntry(Dest(1)), nullptr);

    // The visitor receives "" for a missing label, so is_change is what tells Dest(3), {"", true},
    // from Dest(4), {"", false}.
    std::vector<std::tuple<std::string, bool>> visited;
    w->VisitAddressBook([&](const CTxDestination&, const std::string& label, bool is_change,
                            const std::optional<AddressPurpose>&) { visited.emplace_back(label, is_change); });
    EXPECT_EQ(visited, (std::vector<std::tuple<std::string, bool>>{{"a", false}, {"a", false}, {"", true}, {"", false},
                                                                   {"b", false}}));
}

TEST_F(WalletAddressBook, SettingALabelWritesRecordsAndNotifiesNewThenUpdated)
{
    // Ownership of Dest(1) alone makes the derived purposes differ between the calls. Dest(3)
    // starts as a change entry to show that its first label counts as new, although the entry
    // already exists.
    Own(Script(1));
    Entry(Dest(3), std::nullopt, std::nullopt, /*paid_to=*/true);

    ASSERT_TRUE(w->SetAddressBookEntry(Dest(1), "mine", std::nullopt));
    ASSERT_TRUE(w->SetAddressBookEntry(Dest(1), "mine again", std::nullopt));
    ASSERT_TRUE(w->SetAddressBookEntry(Dest(2), "theirs", std::nullopt));
    ASSERT_TRUE(w->SetAddressBookEntry(Dest(3), "was change", AddressPurpose::REFUND));
    // The label is unchanged and only the purpose is new. The call still writes the name again and
    // reports CT_UPDATED, and the purpose given wins over the SEND that foreign ownership would
    // suggest.
    ASSERT_TRUE(w->SetAddressBookEntry(Dest(2), "theirs", AddressPurpose::RECEIVE));

    struct Expected {
        CTxDestination dest;
        bool is_mine;
        AddressPurpose purpose;
        ChangeType status;
    };
    // For the first three calls the purpose in the signal is derived from ownership and not
    // stored: the count of purpose records further down stays at two.
    const std::vector<Expected> expected{
        {Dest(1), true, AddressPurpose::RECEIVE, CT_NEW},    // no purpose, owned: receive
        {Dest(1), true, AddressPurpose::RECEIVE, CT_UPDATED},
        {Dest(2), false, AddressPurpose::SEND, CT_NEW},      // no purpose, foreign: send
        {Dest(3), false, AddressPurpose::REFUND, CT_NEW},    // a change entry had no label
        {Dest(2), false, AddressPurpose::RECEIVE, CT_UPDATED},
    };
    // Has to stop the test on a mismatch, because the loop indexes `notices` by the expected size.
    ASSERT_EQ(notices.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(notices[i].dest, expected[i].dest) << i;
        EXPECT_EQ(notices[i].is_mine, expected[i].is_mine) << i;
        EXPECT_EQ(notices[i].purpose, expected[i].purpose) << i;
        EXPECT_EQ(notices[i].status, expected[i].status) << i;
        EXPECT_TRUE(notices[i].lock_free) << i;
    }
    // Only the two calls that gave a purpose wrote one.
    EXPECT_EQ(db->log.CountRecordWrites("purpose"), 2u);
    // The name is written on each of the five calls, including the last one, which repeats the
    // label.
    EXPECT_EQ(db->log.CountRecordWrites("name"), 5u);
    EXPECT_TRUE(test::HasRecord(*db, "name", DestinationToAddress(Dest(2))));
    EXPECT_TRUE(test::HasRecord(*db, "purpose", DestinationToAddress(Dest(3))));
    // Taken after the calls, not before: holding it across them would make each probe fail and
    // lock_free come out false.
    LOCK(w->m_wallet_mutex);
    EXPECT_EQ(w->LookupAddressBookEntry(Dest(1))->GetLabel(), "mine again");
    EXPECT_EQ(w->LookupAddressBookEntry(Dest(3))->m_purpose, AddressPurpose::REFUND);
}

TEST_F(WalletAddressBook, FailedRecordWriteReportsFalseAndLogs)
{
    struct Case {
        const char* fail_type;
        std::optional<AddressPurpose> purpose;
        const char* line;
    };
    // The first case passes a purpose because its record is written only when one is given;
    // without it the failing write would never be tried. The second case omits it, so the name
    // write is the one that fails.
    for (const Case& c : {Case{"purpose", AddressPurpose::SEND, "Error: fail to write address book 'purpose' entry"},
                          Case{"name", std::nullopt, "Error: fail to write address book 'name' entry"}}) {
        db->fail_type = c.fail_type;
        test::LogCapture log;
        notices.clear();
        EXPECT_FALSE(w->SetAddressBookEntry(Dest(2), "x", c.purpose)) << c.fail_type;
        EXPECT_NE(log.Text().find(c.line), std::string::npos) << c.fail_type;
        // Listeners hear nothing of a change that was not stored.
        EXPECT_TRUE(notices.empty()) << c.fail_type;
        // Memory shows no entry the file did not take.
        LOCK(w->m_wallet_mutex);
        // The lock belongs to the loop body, so it is released before the next case calls the
        // wallet again.
        EXPECT_EQ(w->LookupAddressBookEntry(Dest(2)), nullptr) << c.fail_type;
    }
}

TEST_F(WalletAddressBook, DeletionRefusesOwnedAndErasesEveryRecordOfOthers)
{
    Own(Script(1));
    ASSERT_TRUE(w->SetAddressBookEntry(Dest(1), "mine", AddressPurpose::RECEIVE));
    ASSERT_TRUE(w->SetAddressBookEntry(Dest(2), "payee", AddressPurpose::SEND));
    {
        // Gives Dest(2) two "destdata" records besides its name and purpose, so deletion has four
        // to erase. The block ends before DelAddressBook so that its signal can find the lock
        // free.
        LOCK(w->m_wallet_mutex);
        WalletBatch batch(w->GetDatabase());
        ASSERT_TRUE(w->SetReceiveRequest(batch, Dest(2), "1", "request"));
        ASSERT_TRUE(w->SetUsedMark(batch, Dest(2), true));
    }
    // Both labelling calls above signalled; the checks below count deletion signals alone.
    notices.clear();

    {
        test::LogCapture log;
        // The refusal comes before anything is erased: the call returns false, the name record
        // stays and no signal fires.
        EXPECT_FALSE(w->DelAddressBook(Dest(1)));
        EXPECT_NE(log.Text().find("DelAddressBookWithDB called with IsMine address, NOT SUPPORTED. Please report this bug!"),
                  std::string::npos);
    }
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(test::HasRecord(*db, "name", DestinationToAddress(Dest(1))));

    EXPECT_TRUE(w->DelAddressBook(Dest(2)));
    const std::string address = DestinationToAddress(Dest(2));
    EXPECT_FALSE(test::HasRecord(*db, "name", address));
    EXPECT_FALSE(test::HasRecord(*db, "purpose", address));
    // These records are keyed by address and a second text: "used" for the mark, and "rr" followed
    // by the id for a request, so id "1" gives "rr1".
    EXPECT_FALSE(test::HasRecord(*db, "destdata", std::make_pair(address, std::string{"used"})));
    EXPECT_FALSE(test::HasRecord(*db, "destdata", std::make_pair(address, std::string{"rr1"})));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].status, CT_DELETED);
    EXPECT_EQ(notices[0].purpose, AddressPurpose::SEND);
    // A deletion signal carries an empty label, not the "payee" the entry had.
    EXPECT_EQ(notices[0].label, "");
    EXPECT_FALSE(notices[0].is_mine);
    EXPECT_TRUE(notices[0].lock_free);
    LOCK(w->m_wallet_mutex);
    // Change entries are allowed here so that an entry merely stripped of its label would be
    // noticed.
    EXPECT_EQ(w->LookupAddressBookEntry(Dest(2), true), nullptr);
}

TEST_F(WalletAddressBook, DeletionFailsWhenItsTransactionCannotCommit)
{
    ASSERT_TRUE(w->SetAddressBookEntry(Dest(2), "payee", AddressPurpose::SEND));
    // Erasures are let through and the commit is refused. The name record must then still be
    // there, which shows that the erasures belonged to the transaction and were not applied one by
    // one.
    db->log.fail_commit = true;
    EXPECT_FALSE(w->DelAddressBook(Dest(2)));
    EXPECT_TRUE(test::HasRecord(*db, "name", DestinationToAddress(Dest(2))));
}

// A sending entry moved to another address is one transaction: a write or a commit that fails
// on the way leaves both entries as they were, in the file and in memory.
TEST_F(WalletAddressBook, AMovedEntryIsOneTransaction)
{
    struct Case {
        const char* name;
        const char* fail_type;
        bool fail_commit;
        bool moved;
    };
    // The successful case has to come last. After a failure Dest(2) is still labelled and Dest(3)
    // absent, which is the starting state of the next case; after a success Dest(3) would exist.
    for (const Case& c : {Case{"the new name's write fails", "name", false, false},
                          Case{"the commit fails", "", true, false}, Case{"the file takes it", "", false, true}}) {
        SCOPED_TRACE(c.name);
        // Runs before the faults are switched on, since they would make this preparation fail as
        // well.
        ASSERT_TRUE(w->SetAddressBookEntry(Dest(2), "payee", AddressPurpose::SEND));
        db->fail_type = c.fail_type;
        db->log.fail_commit = c.fail_commit;
        EXPECT_EQ(w->MoveAddressBookEntry(Dest(2), Dest(3), "moved", AddressPurpose::SEND), c.moved);
        // Cleared at once, so that the next round can label Dest(2) again.
        db->fail_type = "";
        db->log.fail_commit = false;
        // Exactly one of the two addresses may hold the entry: the old one after a failure, the
        // new one after a move. File and memory are both checked against this pair.
        const CTxDestination kept = c.moved ? Dest(3) : Dest(2);
        const CTxDestination gone = c.moved ? Dest(2) : Dest(3);
        EXPECT_TRUE(test::HasRecord(*db, "name", DestinationToAddress(kept)));
        EXPECT_FALSE(test::HasRecord(*db, "name", DestinationToAddress(gone)));
        LOCK(w->m_wallet_mutex);
        ASSERT_NE(w->LookupAddressBookEntry(kept), nullptr);
        EXPECT_EQ(w->LookupAddressBookEntry(kept)->GetLabel(), c.moved ? "moved" : "payee");
        EXPECT_EQ(w->LookupAddressBookEntry(gone), nullptr);
    }
}

TEST_F(WalletAddressBook, ReceiveRequestsChangeMemoryOnlyAfterTheWrite)
{
    LOCK(w->m_wallet_mutex);
    {
        db->fail_type = "destdata";
        WalletBatch failing(w->GetDatabase());
        EXPECT_FALSE(w->SetReceiveRequest(failing, Dest(2), "1", "lost"));
        // An entry created merely to hold a request would have no label, so the lookup must allow
        // change entries to prove that none was left behind.
        EXPECT_EQ(w->LookupAddressBookEntry(Dest(2), true), nullptr);
        db->fail_type.clear();
    }
    WalletBatch batch(w->GetDatabase());

    // Stored in reverse order of id to show that the listing does not follow insertion. It goes by
    // destination, then by id: "loaded" under Dest(1), then "first" (id 1) and "second" (id 2)
    // under Dest(2).
    ASSERT_TRUE(w->SetReceiveRequest(batch, Dest(2), "2", "second"));
    ASSERT_TRUE(w->SetReceiveRequest(batch, Dest(2), "1", "first"));
    // Takes no batch: this puts the request in memory without writing a record.
    w->LoadReceiveRequest(Dest(1), "9", "loaded");
    EXPECT_EQ(w->GetAddressReceiveRequests(), (std::vector<std::string>{"loaded", "first", "second"}));
    EXPECT_TRUE(test::HasRecord(*db, "destdata", std::make_pair(DestinationToAddress(Dest(2)), std::string{"rr2"})));

    ASSERT_TRUE(w->EraseReceiveRequest(batch, Dest(2), "2"));
    EXPECT_FALSE(test::HasRecord(*db, "destdata", std::make_pair(DestinationToAddress(Dest(2)), std::string{"rr2"})));
    EXPECT_EQ(w->GetAddressReceiveRequests(), (std::vector<std::string>{"loaded", "first"}));
}

TEST_F(WalletAddressBook, UsedMarksChangeMemoryFirstAndDirtyThePayingTransactions)
{
    LOCK(w->m_wallet_mutex);
    {
        // The order is the reverse of receive requests: the mark is set in memory before the
        // write, so after a failure the call returns false and yet the destination counts as used.
        db->fail_type = "destdata";
        WalletBatch failing(w->GetDatabase());
        EXPECT_FALSE(w->SetUsedMark(failing, Dest(1), true));
        EXPECT_TRUE(w->IsUsedDestination(Dest(1)));
        db->fail_type.clear();
    }
    WalletBatch batch(w->GetDatabase());
    // CNoDestination stands for no address, so there is nothing to mark and the call returns
    // false.
    EXPECT_FALSE(w->SetUsedMark(batch, CNoDestination{}, true));
    // The failed write left no record for Dest(1), yet clearing the mark still reports success.
    EXPECT_TRUE(w->SetUsedMark(batch, Dest(1), false));
    EXPECT_FALSE(w->IsUsedDestination(Dest(1)));
    // Clearing creates no entry.
    EXPECT_TRUE(w->SetUsedMark(batch, Dest(7), false));
    EXPECT_EQ(w->LookupAddressBookEntry(Dest(7), true), nullptr);

    w->LoadUsedMark(Dest(2));
    // The mark was loaded for the destination and is found through its script. The OP_RETURN
    // script below yields no destination and so cannot be used.
    EXPECT_TRUE(w->IsUsedScript(Script(2)));
    EXPECT_FALSE(w->IsUsedScript(Script(3)));
    EXPECT_FALSE(w->IsUsedScript(CScript{} << OP_RETURN));

    // Only the owned output whose mark differs is marked and reported.
    Own(Script(4));
    // Output 0 pays an owned, unmarked script, output 1 a foreign one, and output 2 a foreign one
    // that already carries the mark.
    const CTransactionRef tx = test::MakeTx({COutPoint{Txid::FromUint256(test::SmallHash(1)), 0}},
                                            {{Script(4), 10}, {Script(5), 20}, {Script(2), 30}});
    const CWalletTx& paying = Store(tx, Confirmed(3));
    const CTransactionRef other_tx = test::MakeTx({COutPoint{Txid::FromUint256(test::SmallHash(2)), 0}}, {{Script(6), 5}});
    const CWalletTx& other = Store(other_tx, Confirmed(3));
    std::set<CTxDestination> marked;
    // `marked` collects over all four calls. Index 7 lies past the three outputs and is ignored,
    // so Dest(4) from index 0 is the sole result.
    for (uint32_t n : {0u, 1u, 2u, 7u}) w->UpdatePreviouslySpentMark(batch, tx->GetHash().ToUint256(), n, true, marked);
    EXPECT_EQ(marked, std::set<CTxDestination>{Dest(4)});
    EXPECT_TRUE(w->IsUsedDestination(Dest(4)));
    EXPECT_FALSE(w->IsUsedDestination(Dest(5)));

    // Computing the credit fills both transactions' caches; without that, emptied caches could not
    // be told from caches never filled.
    std::ignore = wallet::CachedTxGetCredit(*w, paying, wallet::ISMINE_SPENDABLE);
    std::ignore = wallet::CachedTxGetCredit(*w, other, wallet::ISMINE_SPENDABLE);
    ASSERT_FALSE(paying.m_caches_empty);
    // Drops the caches of transactions paying a marked destination. `paying` has an output to
    // Dest(4) and loses its caches; `other` pays Script(6) alone and keeps them.
    w->MarkDestinationsDirty(marked);
    EXPECT_TRUE(paying.m_caches_empty);
    EXPECT_FALSE(paying.m_amount_caches.Has(CWalletTx::CREDIT, wallet::ISMINE_SPENDABLE));
    EXPECT_FALSE(other.m_caches_empty);
}

TEST_F(WalletAddressBook, PaidToMarksEveryRecipientAndFindAddressUsageVisitsThem)
{
    Own(Script(1));
    // Pays Script(1) at outputs 0 and 2, so a visit per transaction (one) differs from a visit per
    // output (two).
    const CTransactionRef two = test::MakeTx({COutPoint{Txid::FromUint256(test::SmallHash(1)), 0}},
                                             {{Script(1), 10}, {Script(9), 20}, {Script(1), 30}});
    const CTransactionRef one = test::MakeTx({COutPoint{Txid::FromUint256(test::SmallHash(2)), 0}}, {{Script(2), 40}});
    LOCK(w->m_wallet_mutex);
    w->MarkPaidDestinations(Store(two, Confirmed(1)));
    // A foreign recipient gets a change entry too.
    ASSERT_NE(w->LookupAddressBookEntry(Dest(9), true), nullptr);
    EXPECT_TRUE(w->LookupAddressBookEntry(Dest(9), true)->m_paid_to);
    EXPECT_TRUE(w->LookupAddressBookEntry(Dest(9), true)->IsChange());

    std::vector<Txid> per_tx;
    std::vector<std::pair<Txid, uint32_t>> per_output;
    // The visitor's alternative sets the granularity: a function of the transaction runs once for
    // each match, one that also takes an index runs for each matching output, and std::monostate
    // leaves just the yes or no answer.
    const wallet::AddressUsageVisitor tx_visitor{std::function<void(const CWalletTx&)>{
        [&](const CWalletTx& wtx) { per_tx.push_back(wtx.GetHash()); }}};
    const wallet::AddressUsageVisitor output_visitor{std::function<void(const CWalletTx&, uint32_t)>{
        [&](const CWalletTx& wtx, uint32_t n) { per_output.emplace_back(wtx.GetHash(), n); }}};

    EXPECT_TRUE(w->FindAddressUsage({Script(1)}, tx_visitor));
    EXPECT_EQ(per_tx, std::vector<Txid>{two->GetHash()});
    EXPECT_TRUE(w->FindAddressUsage({Script(1)}, output_visitor));
    EXPECT_EQ(per_output, (std::vector<std::pair<Txid, uint32_t>>{{two->GetHash(), 0}, {two->GetHash(), 2}}));
    EXPECT_TRUE(w->FindAddressUsage({Script(1)}, std::monostate{}));

    // The second transaction pays to a script whose entry has no paid-to mark: alone it is not
    // found; beside a paid script its outputs are reported as well.
    Store(one, Confirmed(1));
    // Overwrites the entry with paid_to at its default of false. Storing the transaction does not
    // set the mark; MarkPaidDestinations does, and it is not called for `one`.
    Entry(Dest(2), "label only", std::nullopt);
    per_tx.clear();
    EXPECT_FALSE(w->FindAddressUsage({Script(2)}, tx_visitor));
    EXPECT_FALSE(w->FindAddressUsage({Script(3)}, std::monostate{}));
    EXPECT_TRUE(per_tx.empty());
    per_output.clear();
    EXPECT_TRUE(w->FindAddressUsage({Script(1), Script(2)}, output_visitor));
    // Outputs 0 and 2 of `two`, plus output 0 of `one`.
    EXPECT_EQ(per_output.size(), 3u);
}

// Adds what deriving addresses needs to the recording fixture: a master key and a small key pool.
// No descriptor is set up here, so tests can also see a wallet that has none.
class WalletReceiveDestinations : public WalletAddressBook
{
protected:
    void SetUp() override
    {
        WalletAddressBook::SetUp();
        EnsureEccStarted();
        // The first byte is 3 and the other fifteen are zero; a fixed seed derives the same keys
        // on each run.
        const std::byte seed[16]{std::byte{3}};
        m_master.SetMasterSeed(seed);
        w->m_keypool_size = 3;
    }
    CExtKey m_master;
};

TEST_F(WalletReceiveDestinations, NewReceiveDestinationErrorsAndLabel)
{
    // These types are turned down as such, with a different message from BECH32 below, which is
    // accepted as a type but has no manager to supply an address yet.
    for (OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32M}) {
        EXPECT_EQ(test::ErrorOf(w->NewReceiveDestination(type, "x")), "Address type is not valid on this chain.");
    }
    EXPECT_EQ(test::ErrorOf(w->NewReceiveDestination(OutputType::BECH32, "x")), "Error: No bech32 addresses available.");
    {
        LOCK(w->m_wallet_mutex);
        WalletBatch batch(w->GetDatabase());
        w->SetupDescriptorScriptPubKeyMan(batch, m_master, OutputType::BECH32, /*internal=*/false);
    }
    const auto dest = w->NewReceiveDestination(OutputType::BECH32, "salary");
    ASSERT_TRUE(dest) << test::ErrorOf(dest);
    LOCK(w->m_wallet_mutex);
    const wallet::AddressBookEntry* entry = w->LookupAddressBookEntry(*dest);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetLabel(), "salary");
    EXPECT_EQ(entry->m_purpose, AddressPurpose::RECEIVE);
    EXPECT_TRUE(test::HasRecord(*db, "purpose", DestinationToAddress(*dest)));
    // One signal in total: none of the four refused requests above raised any.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].is_mine);
}

TEST_F(WalletReceiveDestinations, AddWalletDescriptorAddsUpdatesAndLabelsSingleScripts)
{
    LOCK(w->m_wallet_mutex);
    wallet::DescriptorScriptPubKeyMan* existing;
    {
        WalletBatch batch(w->GetDatabase());
        existing = &w->SetupDescriptorScriptPubKeyMan(batch, m_master, OutputType::BECH32, /*internal=*/false);
    }
    wallet::WalletDescriptor desc;
    {
        // The descriptor is guarded by the manager's own lock, taken here after the wallet lock.
        LOCK(existing->m_lock);
        desc = existing->CopyWalletDescriptor();
    }
    const int32_t old_end = desc.range_end;
    // Same descriptor, longer range. AddWalletDescriptor recognises it and extends the existing
    // manager, returning that same object instead of adding a second one.
    desc.range_end = old_end + 4;
    {
        test::LogCapture log;
        const auto added = w->AddWalletDescriptor(desc, FlatSigningProvider{}, "ignored", false);
        ASSERT_TRUE(added);
        EXPECT_EQ(*added, existing);
        EXPECT_NE(log.Text().find("Update existing descriptor: " + desc.descriptor->ToString()), std::string::npos);
    }
    // A lower bound, since the manager may cache beyond the end it was asked for.
    EXPECT_GE(existing->CachedRangeEnd(), old_end + 4);
    // A ranged descriptor gets no labels.
    EXPECT_TRUE(notices.empty());

    // Builds an addr() descriptor, which covers a single script and has no range, so its label can
    // apply to one definite address.
    const auto add_single = [&](uint8_t n, bool internal) {
        FlatSigningProvider keys;
        std::string error;
        auto parsed = ParseDescriptors("addr(" + DestinationToAddress(Dest(n)) + ")", keys, error);
        EXPECT_EQ(parsed.size(), 1u) << error;
        wallet::WalletDescriptor single{std::move(parsed.front()), 0, 0, 0, 0};
        LOCK(w->m_wallet_mutex);
        return w->AddWalletDescriptor(single, keys, "single", internal).has_value();
    };
    ASSERT_TRUE(add_single(5, /*internal=*/false));
    ASSERT_NE(w->LookupAddressBookEntry(Dest(5)), nullptr);
    EXPECT_EQ(w->LookupAddressBookEntry(Dest(5))->GetLabel(), "single");
    // An addr() descriptor brings no private key, yet the script counts as ISMINE_SPENDABLE in
    // this descriptor wallet.
    EXPECT_EQ(w->IsMineDestination(Dest(5)), wallet::ISMINE_SPENDABLE);
    // An internal descriptor is added as well but gets no label, and not even a change entry.
    ASSERT_TRUE(add_single(6, /*internal=*/true));
    EXPECT_EQ(w->LookupAddressBookEntry(Dest(6), true), nullptr);
}

TEST(WalletAddWalletDescriptor, RefusedOnALegacyWallet)
{
    // Must precede DestinationToAddress, whose text depends on the chosen chain.
    ChooseChainParams(ChainType::REGTEST);
    test::TempDir dir;
    test::FakeChain chain;
    auto w = test::MakeTestWallet(dir / "w", &chain, "w");
    FlatSigningProvider keys;
    std::string error;
    auto parsed = ParseDescriptors("addr(" + DestinationToAddress(Dest(5)) + ")", keys, error);
    ASSERT_EQ(parsed.size(), 1u) << error;
    wallet::WalletDescriptor desc{std::move(parsed.front()), 0, 0, 0, 0};
    test::LogCapture log;
    LOCK(w->m_wallet_mutex);
    EXPECT_FALSE(w->AddWalletDescriptor(desc, keys, "", false));
    EXPECT_NE(log.Text().find("Cannot add WalletDescriptor to a non-descriptor wallet"), std::string::npos);
}

// Provides a legacy wallet holding one random key, for behaviour that depends on the legacy
// manager knowing that key's script forms.
class WalletLegacyAddressBook : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        w = test::MakeTestWallet(m_dir / "w", &chain, "w");
        LOCK(w->m_wallet_mutex);
        legacy = w->EnsureLegacyKeyManager();
        ASSERT_NE(legacy, nullptr);
        key = GenerateRandomKey();
        ASSERT_TRUE(legacy->AddKeyPubKey(key, key.GetPubKey()));
    }
    // Members are destroyed in reverse order, so the wallet goes before the chain it points to and
    // the directory holding its file.
    test::TempDir m_dir;
    test::FakeChain chain;
    std::unique_ptr<wallet::CWallet> w;
    // Borrowed from the wallet and usable while `w` lives.
    wallet::LegacyScriptPubKeyMan* legacy{nullptr};
    CKey key;
};

TEST_F(WalletLegacyAddressBook, OwnershipAndUsedMarksReachTheKeysOtherForms)
{
    const CKeyID id = key.GetPubKey().GetID();
    const CScript p2pkh = ScriptForDestination(PKHash{id});
    LOCK(w->m_wallet_mutex);
    // No manager reported the script; the legacy manager answers.
    EXPECT_EQ(w->IsMineScript(p2pkh), wallet::ISMINE_SPENDABLE);
    EXPECT_FALSE(w->IsUsedScript(p2pkh));
    // The mark goes on the witness form of the same key hash. IsUsedScript also looks at the key's
    // other forms, so the P2PKH script counts as used; IsUsedDestination checks exactly the
    // destination given, and PKHash has no mark.
    w->LoadUsedMark(WitnessV0KeyHash{id});
    EXPECT_TRUE(w->IsUsedScript(p2pkh));
    EXPECT_FALSE(w->IsUsedDestination(PKHash{id}));
}

TEST_F(WalletLegacyAddressBook, ImportedScriptsAreLabelledOnlyWhenAsked)
{
    LOCK(w->m_wallet_mutex);
    // The script becomes watch-only without any address book entry, so ownership does not depend
    // on a label.
    EXPECT_TRUE(w->ImportScriptPubKeyList("watched", {Script(5)}, /*have_solving_data=*/false, /*apply_label=*/false, 1));
    EXPECT_EQ(w->LookupAddressBookEntry(Dest(5), true), nullptr);
    EXPECT_EQ(w->IsMineScript(Script(5)), wallet::ISMINE_WATCH_ONLY);
    // The bare OP_TRUE script has no address to label; the import still succeeds and labels the
    // other script.
    EXPECT_TRUE(w->ImportScriptPubKeyList("watched", {Script(6), CScript{} << OP_TRUE}, false, /*apply_label=*/true, 1));
    ASSERT_NE(w->LookupAddressBookEntry(Dest(6)), nullptr);
    EXPECT_EQ(w->LookupAddressBookEntry(Dest(6))->GetLabel(), "watched");
    EXPECT_EQ(w->LookupAddressBookEntry(Dest(6))->m_purpose, AddressPurpose::RECEIVE);
}

TEST_F(WalletAddressBook, ImportingScriptsNeedsALegacyManager)
{
    LOCK(w->m_wallet_mutex);
    // This fixture's wallet has no legacy manager: the import returns false and, although a label
    // was requested, leaves no entry.
    EXPECT_FALSE(w->ImportScriptPubKeyList("x", {Script(5)}, false, true, 1));
    EXPECT_EQ(w->LookupAddressBookEntry(Dest(5), true), nullptr);
}

// Stored() reads the file while IsOutputLocked() answers from memory, and the tests compare the
// two. `a` and `b` share a transaction id and differ in index, so a lock kept by id alone would
// confuse them.
class WalletLockedOutputs : public test::OwnedWalletTest
{
protected:
    bool Stored(const COutPoint& out) { return test::HasRecord(*db, "lockedutxo", out); }
    const COutPoint a{Txid::FromUint256(test::SmallHash(1)), 0};
    const COutPoint b{Txid::FromUint256(test::SmallHash(1)), 1};
    const COutPoint c{Txid::FromUint256(test::SmallHash(0)), 5};
};

TEST_F(WalletLockedOutputs, LocksWithABatchAreStoredAndRewritten)
{
    LOCK(w->m_wallet_mutex);
    WalletBatch batch(w->GetDatabase());
    EXPECT_TRUE(w->LockOutput(a, &batch));
    // Locking again is no error and writes the record a second time, hence two writes.
    EXPECT_TRUE(w->LockOutput(a, &batch));
    EXPECT_EQ(db->log.CountRecordWrites("lockedutxo"), 2u);
    EXPECT_TRUE(Stored(a));

    // Without a batch the lock lives in memory only: a reload would not see it.
    EXPECT_TRUE(w->LockOutput(b));
    EXPECT_TRUE(w->IsOutputLocked(b));
    EXPECT_FALSE(Stored(b));

    {
        db->fail_type = "lockedutxo";
        WalletBatch failing(w->GetDatabase());
        EXPECT_FALSE(w->LockOutput(c, &failing));
        // A lock whose record the file did not take would be gone after a reload: not shown.
        EXPECT_FALSE(w->IsOutputLocked(c));
        db->fail_type.clear();
    }

    // The listing appends and does not clear: the `b` put in beforehand stays, followed by the
    // locked `a` and `b`. The failed `c` is absent.
    std::vector<COutPoint> listed{b};
    w->ListLockedOutputs(listed);
    EXPECT_EQ(listed, (std::vector<COutPoint>{b, a, b}));
}

TEST_F(WalletLockedOutputs, UnlockingTouchesOnlyLockedRecords)
{
    LOCK(w->m_wallet_mutex);
    WalletBatch batch(w->GetDatabase());
    // A stray record of an outpoint that is not locked stays where it is.
    ASSERT_TRUE(batch.StoreLockedOutput(b));
    // Unlocking something that is not locked still returns true.
    EXPECT_TRUE(w->UnlockOutput(b, &batch));
    EXPECT_TRUE(Stored(b));

    ASSERT_TRUE(w->LockOutput(a, &batch));
    EXPECT_TRUE(w->UnlockOutput(a, &batch));
    EXPECT_FALSE(Stored(a));
    EXPECT_FALSE(w->IsOutputLocked(a));

    ASSERT_TRUE(w->LockOutput(c, &batch));
    EXPECT_TRUE(w->UnlockOutput(c)); // no batch: the record stays
    EXPECT_TRUE(Stored(c));
}

TEST_F(WalletLockedOutputs, UnlockAllErasesTheRecordOfEveryLockedOutput)
{
    LOCK(w->m_wallet_mutex);
    // With nothing locked the call succeeds.
    EXPECT_TRUE(w->UnlockAllOutputs());
    WalletBatch batch(w->GetDatabase());
    ASSERT_TRUE(w->LockOutput(a, &batch));
    // Locked without a batch, yet a record exists: it goes as well.
    ASSERT_TRUE(batch.StoreLockedOutput(b));
    ASSERT_TRUE(w->LockOutput(b));
    // Unlike UnlockOutput, it takes no batch and still erases records.
    EXPECT_TRUE(w->UnlockAllOutputs());
    EXPECT_FALSE(Stored(a));
    EXPECT_FALSE(Stored(b));
    std::vector<COutPoint> listed;
    w->ListLockedOutputs(listed);
    EXPECT_TRUE(listed.empty());
}

} // namespace
