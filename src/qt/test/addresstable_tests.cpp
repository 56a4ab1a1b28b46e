// The address book table: rows sorted by address and kept so by the wallet's notifications
// (inconsistent ones only warn), the cells and flags per entry kind, edits and additions with
// every outcome (one unlock and retry when the wallet is locked), and label lookups that answer
// from the rows exactly as the wallet's own lookup does, for every destination kind.

#include <qt/addresstablemodel.h>
#include <qt/test/guitests.h>
#include <qt/test/walletmodelfixture.h>

#include <kernel/chainparams_select.h>
#include <script/key_io.h>
#include <script/modernsig.h>

#include <QSignalSpy>
#include <QTest>

#include <vector>

using wallet::AddressPurpose;

namespace {

// Only the first byte is set and the rest stay zero, so different values of n give different
// hashes and therefore different addresses.
uint160 H160(unsigned char n)
{
    uint160 h;
    h.data()[0] = n;
    return h;
}

// The 32-byte counterpart of H160, for destinations built from a 256-bit hash; again only the
// first byte varies.
uint256 H256(unsigned char n)
{
    uint256 h;
    h.data()[0] = n;
    return h;
}

// The text depends on the chain parameters chosen in initTestCase, so it must not be called before
// them, for instance from a static initialiser.
QString Text(const CTxDestination& dest) { return QString::fromStdString(DestinationToAddress(dest)); }

// Collects the addresses in row order without sorting them, so that std::is_sorted on the result
// tests the order the table itself keeps. It reads the edit role, the raw text rather than a
// display form.
std::vector<QString> Addresses(const AddressTableModel& table)
{
    std::vector<QString> out;
    for (int row = 0; row < table.rowCount(); ++row) out.push_back(table.index(row, AddressTableModel::AddressColumn).data(Qt::EditRole).toString());
    return out;
}

} // namespace

// Each test fills the wallet's m_addresses first and opens the model afterwards, so those entries
// arrive by loading and later ones by updates or edits. Rows are found again through rowOfAddress
// before use, because the sort order decides where an entry stands and any insertion or removal
// can shift it.
class AddressTableTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this slot once before the others. Encoding and decoding addresses needs the
    // chain to be chosen by then.
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }

    // Loads four entries, checks what the cells offer for a sending and a refund entry, then feeds
    // the table a chain of change notices by calling updateEntry directly.
    void loadsSortedAndFollowsNotifications()
    {
        WalletModelFixture f;
        f.wallet->m_notify_book_edits = false;
        // The order of the rows is that of the encoded address texts, so it need not follow the
        // hash numbers 3, 5, 7 any more than the order of insertion.
        for (unsigned char n : {7, 3, 5}) {
            f.wallet->m_addresses.emplace_back(WitnessV0KeyHash{H160(n)}, wallet::ISMINE_NO, AddressPurpose::SEND, "");
        }
        // This entry has a purpose that is neither sending nor receiving, so it shows how the
        // table treats a row outside those two kinds.
        f.wallet->m_addresses.emplace_back(PKHash{H160(1)}, wallet::ISMINE_SPENDABLE, AddressPurpose::REFUND, "refund");
        AddressTableModel& table{*f.Open().addressTableModel()};
        std::vector<QString> sorted{Addresses(table)};
        QVERIFY(std::is_sorted(sorted.begin(), sorted.end()));
        QCOMPARE(table.rowCount(), 4);

        const int refund_row{table.rowOfAddress(Text(PKHash{H160(1)}))};
        // A refund row has no type tag: the role answers with an invalid QVariant, not with an
        // empty string.
        QVERIFY(!table.index(refund_row, 0).data(AddressTableModel::EntryTypeRole).isValid());
        // The comparison is exact, so a refund label that became editable would fail here.
        QCOMPARE(table.flags(table.index(refund_row, AddressTableModel::LabelColumn)), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        const int send_row{table.rowOfAddress(Text(WitnessV0KeyHash{H160(3)}))};
        QCOMPARE(table.index(send_row, 0).data(AddressTableModel::EntryTypeRole).toString(), AddressTableModel::SendTag);
        QVERIFY(table.flags(table.index(send_row, AddressTableModel::LabelColumn)) & Qt::ItemIsEditable);
        // The missing flag only keeps a view from editing the address in place. Code may still
        // change it through setData, as editsGoThroughTheWallet does.
        QVERIFY(!(table.flags(table.index(send_row, AddressTableModel::AddressColumn)) & Qt::ItemIsEditable));
        // The placeholder belongs to the display role alone. The edit role gives the true empty
        // label, otherwise an editor would open with "(no label)" as its text and could save it.
        QCOMPARE(table.index(send_row, 0).data(Qt::DisplayRole).toString(), QString("(no label)"));
        QCOMPARE(table.index(send_row, 0).data(Qt::EditRole).toString(), QString());
        // An address without a row gives -1, which callers must check before they use it as a row
        // number.
        QCOMPARE(table.rowOfAddress("unknown"), -1);

        // One notice and its expected effect. A null warning means that none is expected, and rows
        // is the total after the step, not a difference.
        struct Case {
            const char* name;
            CTxDestination dest;
            int change;
            const char* warning;
            int rows;
        };
        // The steps build on one another and their order matters. Four loaded rows become five
        // with address 4; the repeated addition and both notices about address 9 leave five; the
        // update of 4 keeps five; the deletion of 5 brings the table back to four.
        const std::vector<Case> cases{
            {"new entry is inserted in order", WitnessV0KeyHash{H160(4)}, CT_NEW, nullptr, 5},
            {"new entry already listed", WitnessV0KeyHash{H160(4)}, CT_NEW,
             "AddressTablePriv::updateEntry: Warning: Got CT_NEW, but entry is already in model", 5},
            {"update of an unlisted entry", WitnessV0KeyHash{H160(9)}, CT_UPDATED,
             "AddressTablePriv::updateEntry: Warning: Got CT_UPDATED, but entry is not in model", 5},
            {"deletion of an unlisted entry", WitnessV0KeyHash{H160(9)}, CT_DELETED,
             "AddressTablePriv::updateEntry: Warning: Got CT_DELETED, but entry is not in model", 5},
            {"update of a listed entry", WitnessV0KeyHash{H160(4)}, CT_UPDATED, nullptr, 5},
            {"deletion of a listed entry", WitnessV0KeyHash{H160(5)}, CT_DELETED, nullptr, 4},
        };
        for (const auto& c : cases) {
            // The message must be announced before the call that causes it. Qt Test then swallows
            // it, and fails the test if it never comes, so the exact wording is part of the check.
            if (c.warning) QTest::ignoreMessage(QtWarningMsg, c.warning);
            table.updateEntry(Text(c.dest), "label", false, AddressPurpose::RECEIVE, c.change);
            QVERIFY2(table.rowCount() == c.rows, c.name);
            sorted = Addresses(table);
            QVERIFY2(std::is_sorted(sorted.begin(), sorted.end()), c.name);
        }
        // The row is looked up after the last step, since the deletion of address 5 may have moved
        // it.
        const int updated{table.rowOfAddress(Text(WitnessV0KeyHash{H160(4)}))};
        // The tag follows the purpose given in the notice, RECEIVE, while the loaded sending rows
        // keep theirs.
        QCOMPARE(table.index(updated, 0).data(AddressTableModel::EntryTypeRole).toString(), AddressTableModel::ReceiveTag);
        QCOMPARE(table.index(updated, 0).data(Qt::DisplayRole).toString(), QString("label"));
    }

    // Covers refused edits, edits that change nothing and edits that are written, counting the
    // wallet calls to show that only the last kind reaches the address book. The later steps rely
    // on the label "store" that the final case leaves behind.
    void editsGoThroughTheWallet()
    {
        WalletModelFixture f;
        const CTxDestination sending{WitnessV0KeyHash{H160(1)}}, receiving{WitnessV0KeyHash{H160(2)}};
        f.wallet->m_addresses.emplace_back(sending, wallet::ISMINE_NO, AddressPurpose::SEND, "shop");
        f.wallet->m_addresses.emplace_back(receiving, wallet::ISMINE_SPENDABLE, AddressPurpose::RECEIVE, "mine");
        AddressTableModel& table{*f.Open().addressTableModel()};
        // Finds the row anew on every call, because an edit may reorder the table. The address
        // must still be listed: a row of -1 would give an invalid index.
        auto cell{[&](const CTxDestination& dest, int column) { return table.index(table.rowOfAddress(Text(dest)), column); }};
        // Not in the book at first; it is the target of the address edits below.
        const QString fresh{Text(WitnessV0KeyHash{H160(3)})};

        // The return value of setData and editResult() are checked separately, since false covers
        // several outcomes that only the second tells apart.
        struct Case {
            const char* name;
            CTxDestination row;
            int column;
            QString value;
            bool result;
            AddressTableModel::EditResult outcome;
        };
        // "label changed" comes last because the first case needs the label to be "shop" still.
        // Editing a receiving address returns true with EditOk although nothing is written, so
        // true alone does not prove a change.
        const std::vector<Case> cases{
            {"label unchanged", sending, AddressTableModel::LabelColumn, "shop", false, AddressTableModel::EditUnchanged},
            {"address invalid", sending, AddressTableModel::AddressColumn, "nonsense", false, AddressTableModel::EditInvalidAddress},
            {"address unchanged", sending, AddressTableModel::AddressColumn, Text(sending), false, AddressTableModel::EditUnchanged},
            {"address duplicate", sending, AddressTableModel::AddressColumn, Text(receiving), false, AddressTableModel::EditDuplicateAddress},
            {"receiving address edit does nothing", receiving, AddressTableModel::AddressColumn, fresh, true, AddressTableModel::EditOk},
            {"label changed", sending, AddressTableModel::LabelColumn, "store", true, AddressTableModel::EditOk},
        };
        for (const auto& c : cases) {
            // Taken afresh for each case, so the check below sees just the calls made by this one
            // edit.
            const int calls{f.wallet->m_set_book_calls};
            QVERIFY2(table.setData(cell(c.row, c.column), c.value, Qt::EditRole) == c.result, c.name);
            QVERIFY2(table.editResult() == c.outcome, c.name);
            // Refusals must be decided before the wallet is asked to write; only the real label
            // change may add a call.
            QVERIFY2(f.wallet->m_set_book_calls == calls + (std::string{c.name} == "label changed" ? 1 : 0), c.name);
        }
        QCOMPARE(table.addressLabel(Text(sending)), QString("store"));
        // Only the edit role changes data here; the same cell with the display role is turned
        // down.
        QVERIFY(!table.setData(cell(sending, 0), "x", Qt::DisplayRole));

        // A sending entry moved to a new address carries that address as its label. The move is
        // one write: a file that fills on the way keeps the old entry, never neither.
        f.wallet->m_book_writes_left = 0;
        QVERIFY(!table.setData(cell(sending, AddressTableModel::AddressColumn), fresh, Qt::EditRole));
        // A failed write has its own outcome, so it cannot be mistaken for a refused address.
        QVERIFY(table.editResult() == AddressTableModel::EditWriteFailed);
        QCOMPARE(table.addressLabel(Text(sending)), QString("store"));
        // One write is all the move gets. A deletion followed by a separate addition would need
        // two and fail here.
        f.wallet->m_book_writes_left = 1;
        QVERIFY(table.setData(cell(sending, AddressTableModel::AddressColumn), fresh, Qt::EditRole));
        QCOMPARE(table.rowOfAddress(Text(sending)), -1);
        // The old label "store" is not carried over to the new address.
        QCOMPARE(table.addressLabel(fresh), fresh);
        // The move used up the single write allowed above; this lifts the limit so that the
        // removal below can write.
        f.wallet->m_book_writes_left = -1;

        // Receiving entries cannot be removed through the table.
        QVERIFY(!table.removeRows(table.rowOfAddress(Text(receiving)), 1));
        // Both rows exist at this point, so it is the count of two that is refused: removal works
        // on one row at a time.
        QVERIFY(!table.removeRows(0, 2));
        QVERIFY(table.removeRows(table.rowOfAddress(fresh), 1));
        QCOMPARE(table.rowCount(), 1);
    }

    // The wallet is encrypted and stays locked at the start of each case. The test plays the
    // user's part through requireUnlock and counts how often it is asked.
    void addsEntriesAndRetriesOnceAfterAnUnlock()
    {
        WalletModelFixture f;
        const CTxDestination known{WitnessV0KeyHash{H160(1)}};
        f.wallet->m_addresses.emplace_back(known, wallet::ISMINE_NO, AddressPurpose::SEND, "known");
        QVERIFY(f.wallet->encryptWithPassphrase(SecureString{"pass"}));
        WalletModel& model{f.Open()};
        AddressTableModel& table{*model.addressTableModel()};
        int asked{0};
        bool accept{true};
        // The handler runs inside the emitting call, so the unlock has already happened, or been
        // refused, when addRow goes on. Refusing simply means returning without unlocking.
        connect(&model, &WalletModel::requireUnlock, this, [&] {
            ++asked;
            if (accept) {
                // A failing QVERIFY leaves only this lambda, not the test; addRow would then carry
                // on as if the unlock had been refused.
                QVERIFY(model.setWalletLocked(false, SecureString{"pass"}));
            }
        });
        const CTxDestination made{WitnessV0KeyHash{H160(8)}};
        // Builds a new error result on each call, because the results are moved into the wallet's
        // queue.
        const auto locked{[] {
            return util::Result<CTxDestination>{util::Error{Untranslated("Error: Wallet locked, unable to create")}};
        }};

        // The answers are what the wallet replies to successive requests for a new destination,
        // and asked is the number of unlock requests expected.
        struct Case {
            const char* name;
            QString type;
            QString address;
            std::vector<util::Result<CTxDestination>> answers;
            bool accept;
            QString result;
            AddressTableModel::EditResult outcome;
            int asked;
        };
        std::vector<Case> cases;
        cases.push_back({"sending invalid", AddressTableModel::SendTag, "nonsense", {}, true, "", AddressTableModel::EditInvalidAddress, 0});
        cases.push_back({"sending duplicate", AddressTableModel::SendTag, Text(known), {}, true, "", AddressTableModel::EditDuplicateAddress, 0});
        cases.push_back({"sending new", AddressTableModel::SendTag, Text(WitnessV0KeyHash{H160(2)}), {}, true,
                         Text(WitnessV0KeyHash{H160(2)}), AddressTableModel::EditOk, 0});
        // The wallet is locked here too, yet no unlock is requested: the error it returns decides
        // that, not the lock state.
        cases.push_back({"receiving fails for another reason", AddressTableModel::ReceiveTag, "", {}, true, "",
                         AddressTableModel::EditKeyGenerationFailed, 0});
        cases.push_back({"receiving locked, unlock refused", AddressTableModel::ReceiveTag, "", {}, false, "",
                         AddressTableModel::EditUnlockFailed, 1});
        cases.push_back({"receiving locked, unlocked and retried", AddressTableModel::ReceiveTag, "", {}, true, Text(made),
                         AddressTableModel::EditOk, 1});
        cases.push_back({"unknown type", "X", "", {}, true, "", AddressTableModel::EditOk, 0});
        // The numbers are positions in the list above: 4 is the refused unlock and 5 the retry. A
        // case inserted before them shifts both.
        cases[4].answers.push_back(locked());
        // The first request gets the locked error and the second, after the unlock, gets the
        // address. A single retry uses up exactly these two answers.
        cases[5].answers.push_back(locked());
        cases[5].answers.push_back(made);
        for (auto& c : cases) {
            // Drops answers a previous case left unused, which would otherwise be taken by this
            // one.
            f.wallet->m_new_destinations.clear();
            for (auto& answer : c.answers) f.wallet->m_new_destinations.push_back(std::move(answer));
            asked = 0;
            accept = c.accept;
            QVERIFY2(table.addRow(c.type, "label", c.address, OutputType::MLDSA87) == c.result, c.name);
            QVERIFY2(table.editResult() == c.outcome, c.name);
            QVERIFY2(asked == c.asked, c.name);
            // Checked even after the successful retry: an unlock made for one addition must not
            // outlast it.
            QVERIFY2(model.encryptionStatus() == WalletModel::EncryptedLocked, c.name);
        }
        // The failures in cases 3 and 4 left no error text behind once a later addition had
        // succeeded.
        QCOMPARE(table.keyGenerationError(), QString());
        f.wallet->m_new_destinations.clear();
        // With no answers queued the wallet fails by itself, and its own message must come through
        // unchanged.
        table.addRow(AddressTableModel::ReceiveTag, "", "", OutputType::MLDSA87);
        QCOMPARE(table.keyGenerationError(), QString("no destination"));
    }

    // Compares the table's label with the wallet's for the same text, over listed, unlisted and
    // undecodable input, and checks that the table does so without asking the wallet.
    void labelsMatchTheWalletsLookup()
    {
        WalletModelFixture f;
        f.wallet->m_notify_book_edits = false;
        uint256 key_hashes[3]{H256(1), H256(2), H256(3)};
        // The order matters below: the first two kinds are written in Base58, where case carries
        // meaning, and those from index 2 on in Bech32, which may be written wholly in upper case.
        const std::vector<CTxDestination> kinds{
            PKHash{H160(1)},
            ScriptHash{H160(2)},
            WitnessV0KeyHash{H160(3)},
            WitnessV0ScriptHash{H256(4)},
            ModernSigDestination{MlDsaKeyScript(H256(5), 1, 1)},
            ModernSigDestination{*MlDsaPolicyScript(2, key_hashes, 3, 1, 2)},
            WitnessV1Taproot{XOnlyPubKey{std::span<const unsigned char>{H256(6).data(), 32}}},
            WitnessUnknown{2u, std::vector<unsigned char>(40, 0x66)},
            PayToAnchor{},
        };
        // Every label carries its index, so an answer taken from the wrong row shows up as a
        // mismatch.
        for (size_t i = 0; i < kinds.size(); ++i) {
            f.wallet->m_addresses.emplace_back(kinds[i], wallet::ISMINE_NO, AddressPurpose::SEND, "label " + std::to_string(i));
        }
        f.wallet->m_addresses.emplace_back(WitnessV0KeyHash{H160(9)}, wallet::ISMINE_NO, AddressPurpose::REFUND, "refund");
        AddressTableModel& table{*f.Open().addressTableModel()};

        // Two texts that do not decode, the refund entry, and a valid address that is not in the
        // book.
        std::vector<QString> texts{"", "nonsense", Text(WitnessV0KeyHash{H160(9)}), Text(WitnessV0KeyHash{H160(10)})};
        for (const auto& dest : kinds) texts.push_back(Text(dest));
        // Bech32 texts in upper case name the same destinations.
        for (size_t i = 2; i < kinds.size(); ++i) texts.push_back(Text(kinds[i]).toUpper());
        // These two checks keep the loop below meaningful: if upper case did not decode, both
        // sides would find nothing and still agree.
        QVERIFY(IsValidDestination(AddressToDestination(Text(kinds[2]).toUpper().toStdString())));
        QVERIFY(!table.addressLabel(Text(kinds[2]).toUpper()).isEmpty());
        // The second pass answers from the canonical forms the first one remembered.
        for (int pass = 0; pass < 2; ++pass) {
            for (const QString& text : texts) {
                std::string wallet_label;
                const bool found{f.wallet->lookupAddressBookEntry(AddressToDestination(text.toStdString()), &wallet_label, nullptr, nullptr)};
                // Read after the wallet's own lookup above, so that only lookups made by
                // addressLabel can change it.
                const int lookups{f.wallet->m_book_lookups};
                QCOMPARE(table.addressLabel(text), found ? QString::fromStdString(wallet_label) : QString());
                QVERIFY2(f.wallet->m_book_lookups == lookups, "the label comes from the table, not the wallet");
            }
        }
        QCOMPARE(table.addressPurpose(Text(kinds[0])), std::optional{AddressPurpose::SEND});
        // Text that is no address gives an empty optional rather than some default purpose.
        QCOMPARE(table.addressPurpose("nonsense"), std::optional<AddressPurpose>{});
        QCOMPARE(table.defaultAddressType(), OutputType::MLDSA87);
    }
};

GUI_TEST_CLASS(AddressTableTests)
#include "addresstable_tests.moc"
