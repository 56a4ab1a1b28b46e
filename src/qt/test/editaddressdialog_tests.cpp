// The address editor over a wallet model on a fake wallet: new sending entries and every
// refusal with its box (invalid text quoted as typed, the two duplicate texts), the fields kept
// after a refusal, both edit modes writing the label only, and the dialog's ways out.

#include <qt/addresstablemodel.h>
#include <qt/editaddressdialog.h>
#include <qt/test/guitests.h>
#include <qt/test/modalcloser.h>
#include <qt/test/shots.h>
#include <qt/test/walletmodelfixture.h>

#include <kernel/chainparams_select.h>
#include <script/key_io.h>

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <vector>

using wallet::AddressPurpose;

namespace {

// The number goes into the first byte of the hash, so different numbers give different
// destinations and the same number gives the same one again. Tests can name an address by its
// number both when filling the wallet and when checking.
CTxDestination EditedDest(unsigned char n)
{
    uint160 h;
    h.data()[0] = n;
    return WitnessV0KeyHash{h};
}

// The text form depends on the selected chain, so initTestCase has to choose it before this is
// called.
QString Text(const CTxDestination& dest) { return QString::fromStdString(DestinationToAddress(dest)); }

// The fields are found by object name. If the dialog renames one, findChild returns null and the
// tests using it crash instead of failing with a message.
QLineEdit* LabelField(EditAddressDialog& dialog) { return dialog.findChild<QLineEdit*>("labelEdit"); }
QLineEdit* AddressField(EditAddressDialog& dialog) { return dialog.findChild<QLineEdit*>("addressEdit"); }
void PressOk(EditAddressDialog& dialog)
{
    // click() runs the dialog's handler before it returns. A refusal opens a modal box inside that
    // call, so whatever is to answer the box must be set up beforehand.
    dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
}

/** The box's icon, title and text, then OK (which must be its default button). */
struct SeenBox {
    // The defaults describe a box that was not seen: NoIcon and the empty texts fail the
    // comparisons made after a refusal.
    QMessageBox::Icon icon{QMessageBox::NoIcon};
    QString title;
    QString text;
    bool ok_default{false};
};

// The step keeps a reference to seen, which must outlive the closer that runs it; the caller
// declares it first for that reason. A modal widget that is not a message box is left alone and
// reported with false.
ModalCloser::Step RecordBox(SeenBox& seen)
{
    return [&seen](QWidget* modal) {
        auto* box{qobject_cast<QMessageBox*>(modal)};
        if (!box) return false;
        // Everything is copied out before the click, since the click closes the box.
        seen = {box->icon(), box->windowTitle(), box->text(), box->defaultButton() == box->button(QMessageBox::Ok)};
        box->button(QMessageBox::Ok)->click();
        return true;
    };
}

} // namespace

// Each test fills a fake wallet, opens a model over it and drives real dialogs through their child
// widgets. Results are read from three sides: the dialog's finished signal, the wallet's own
// records and the address table. Within a test the cases share one wallet, so what an accepted
// case writes is still there for the ones after it.
class EditAddressDialogTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }

    void newSendingEntries()
    {
        WalletModelFixture f;
        // The entries go in before f.Open(), so the table starts out knowing them.
        f.wallet->m_addresses.emplace_back(EditedDest(1), wallet::ISMINE_SPENDABLE, AddressPurpose::RECEIVE, "mine");
        f.wallet->m_addresses.emplace_back(EditedDest(2), wallet::ISMINE_NO, AddressPurpose::SEND, "shop");
        // An entry with an empty label must still count as a duplicate: a lookup that took an
        // empty label to mean "not found" would let this address through.
        f.wallet->m_addresses.emplace_back(EditedDest(3), wallet::ISMINE_NO, AddressPurpose::SEND, "");
        AddressTableModel* table{f.Open().addressTableModel()};

        struct Case {
            const char* name;
            QString address;
            QString box; // empty: accepted
        };
        const QString fresh{Text(EditedDest(9))};
        // The accepted case stands last because it adds an entry to the shared wallet. The row
        // with tags and outer blanks expects them unchanged in the message, so trimming or
        // escaping the typed text would fail it.
        const std::vector<Case> cases{
            {"receiving address", Text(EditedDest(1)),
             QString("Address \"%1\" already exists as a receiving address with label \"mine\" and so cannot be added as a sending address.")
                 .arg(Text(EditedDest(1)))},
            {"sending address with label", Text(EditedDest(2)),
             QString("The entered address \"%1\" is already in the address book with label \"shop\".").arg(Text(EditedDest(2)))},
            {"sending address without label", Text(EditedDest(3)),
             QString("The entered address \"%1\" is already in the address book with label \"\".").arg(Text(EditedDest(3)))},
            {"not an address, quoted as typed", " no <b>address</b> ",
             "The entered address \" no <b>address</b> \" is not a valid Halmiret address."},
            {"empty", "", "The entered address \"\" is not a valid Halmiret address."},
            {"new", fresh, ""},
        };
        for (const auto& c : cases) {
            EditAddressDialog dialog(EditAddressDialog::Mode::NewSending, nullptr);
            QCOMPARE(dialog.windowTitle(), QString("New sending address"));
            dialog.attachModel(table);
            dialog.show();
            LabelField(dialog)->setText("typed label");
            AddressField(dialog)->setText(c.address);
            // Counted anew for each case, so the checks compare with the state just before OK and
            // not with the initial three entries.
            const size_t entries{f.wallet->m_addresses.size()};
            SeenBox seen;
            ModalCloser closer;
            // Only a refused case queues a step. It is queued before OK is pressed because the box
            // blocks inside that press. For the accepted case Done() must hold with no step at
            // all.
            if (!c.box.isEmpty()) closer.Then(RecordBox(seen));
            QSignalSpy finished(&dialog, &QDialog::finished);
            PressOk(dialog);
            QVERIFY2(closer.Done(), c.name);
            if (c.box.isEmpty()) {
                // finished carries the result code. Requiring exactly one emission also catches a
                // dialog that closes twice.
                QVERIFY2(finished.count() == 1 && finished.at(0).at(0).toInt() == QDialog::Accepted, c.name);
                QVERIFY2(dialog.enteredAddress() == c.address, c.name);
                QVERIFY2(f.wallet->m_addresses.size() == entries + 1, c.name);
                QVERIFY2(f.wallet->m_addresses.back().purpose == AddressPurpose::SEND, c.name);
                QVERIFY2(f.wallet->m_addresses.back().label == "typed label", c.name);
                continue;
            }
            QVERIFY2(seen.icon == QMessageBox::Warning, c.name);
            QVERIFY2(seen.title == "New sending address", c.name);
            QVERIFY2(seen.text == c.box, qPrintable(seen.text));
            QVERIFY2(seen.ok_default, c.name);
            // Refused: open, fields as typed, nothing written.
            QVERIFY2(finished.isEmpty() && dialog.isVisible(), c.name);
            QVERIFY2(LabelField(dialog)->text() == "typed label" && AddressField(dialog)->text() == c.address, c.name);
            QVERIFY2(f.wallet->m_addresses.size() == entries, c.name);
            // After a refusal the field still holds the typed text, yet enteredAddress() must be
            // empty: a caller must not take a refused address for an entered one.
            QVERIFY2(dialog.enteredAddress().isEmpty(), c.name);
        }
        DeliverPosted();

        // A preset address fills the field and is the entered address until a save.
        EditAddressDialog preset(EditAddressDialog::Mode::NewSending, nullptr);
        // Here the address counts as entered without OK being pressed, unlike text typed into the
        // field. The field also stays enabled, so the user can still correct it.
        preset.attachModel(table);
        preset.presetAddress(Text(EditedDest(8)));
        QCOMPARE(AddressField(preset)->text(), Text(EditedDest(8)));
        QCOMPARE(preset.enteredAddress(), Text(EditedDest(8)));
        QVERIFY(AddressField(preset)->isEnabled());
    }

    void editModesWriteOnlyTheLabel()
    {
        WalletModelFixture f;
        f.wallet->m_addresses.emplace_back(EditedDest(1), wallet::ISMINE_SPENDABLE, AddressPurpose::RECEIVE, "mine");
        f.wallet->m_addresses.emplace_back(EditedDest(2), wallet::ISMINE_NO, AddressPurpose::SEND, "shop");
        AddressTableModel* table{f.Open().addressTableModel()};

        struct Case {
            const char* name;
            EditAddressDialog::Mode mode;
            CTxDestination dest;
            QString title;
            QString label;
            // How many calls that write the address book this case should add, not a running
            // total.
            int wallet_calls;
            AddressPurpose purpose;
        };
        // The order matters: the second case stores "grocer", and the third types the same label
        // again and so expects no wallet call. Run on its own, the third would find "shop" and
        // cause one write.
        const std::vector<Case> cases{
            {"receiving relabelled", EditAddressDialog::Mode::EditReceiving, EditedDest(1), "Edit receiving address", "salary", 1,
             AddressPurpose::RECEIVE},
            {"sending relabelled", EditAddressDialog::Mode::EditSending, EditedDest(2), "Edit sending address", "grocer", 1, AddressPurpose::SEND},
            {"label unchanged", EditAddressDialog::Mode::EditSending, EditedDest(2), "Edit sending address", "grocer", 0, AddressPurpose::SEND},
        };
        for (const auto& c : cases) {
            EditAddressDialog dialog(c.mode, nullptr);
            QVERIFY2(dialog.windowTitle() == c.title, c.name);
            dialog.attachModel(table);
            // The row is looked up by address, so the test does not depend on how the table orders
            // its entries.
            dialog.showRow(table->rowOfAddress(Text(c.dest)));
            QVERIFY2(AddressField(dialog)->text() == Text(c.dest), c.name);
            QVERIFY2(!AddressField(dialog)->isEnabled(), c.name);
            // The address cannot be scrolled while the field is disabled: it shows whole, and the
            // tooltip holds it too.
            QVERIFY2(AddressField(dialog)->toolTip() == Text(c.dest), c.name);
            // The width is measured with the field's own font, so the check follows whatever font
            // the platform uses.
            QVERIFY2(AddressField(dialog)->minimumWidth() >= QFontMetrics{AddressField(dialog)->font()}.horizontalAdvance(Text(c.dest)), c.name);
            dialog.show();
            LabelField(dialog)->setText(c.label);
            const int calls{f.wallet->m_set_book_calls};
            QSignalSpy finished(&dialog, &QDialog::finished);
            PressOk(dialog);
            // An unchanged label is no refusal: the dialog closes as accepted even though nothing
            // is written.
            QVERIFY2(finished.count() == 1 && finished.at(0).at(0).toInt() == QDialog::Accepted, c.name);
            QVERIFY2(f.wallet->m_set_book_calls == calls + c.wallet_calls, c.name);
            DeliverPosted();
            // The table is asked only after DeliverPosted, so that a change reported to it through
            // posted events has arrived.
            QVERIFY2(table->addressLabel(Text(c.dest)) == c.label, c.name);
            QVERIFY2(table->addressPurpose(Text(c.dest)) == c.purpose, c.name);
            // Relabelling has to change the existing entry. A third one would mean the address was
            // added again.
            QVERIFY2(f.wallet->m_addresses.size() == 2, c.name);
        }
    }

    void waysOut()
    {
        WalletModelFixture f;
        AddressTableModel* table{f.Open().addressTableModel()};
        struct Case {
            const char* name;
            // False leaves the dialog without a table, the one case in which OK is expected to do
            // nothing.
            bool model;
            std::function<void(EditAddressDialog&)> act;
            bool closes;
        };
        const std::vector<Case> cases{
            {"OK without a model stays open", false, [](EditAddressDialog& d) { PressOk(d); }, false},
            {"escape in the label field", true, [](EditAddressDialog& d) { QTest::keyClick(LabelField(d), Qt::Key_Escape); }, true},
            {"escape in the address field", true, [](EditAddressDialog& d) { QTest::keyClick(AddressField(d), Qt::Key_Escape); }, true},
            {"cancel", true,
             [](EditAddressDialog& d) { d.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Cancel)->click(); }, true},
            {"ctrl+w", true, [](EditAddressDialog& d) { QTest::keyClick(&d, Qt::Key_W, Qt::ControlModifier); }, true},
        };
        for (const auto& c : cases) {
            EditAddressDialog dialog(EditAddressDialog::Mode::NewSending, nullptr);
            if (c.model) dialog.attachModel(table);
            dialog.show();
            // Shortcuts such as Ctrl+W are matched only in the active window, so the keys must
            // wait until the dialog is active.
            QVERIFY2(QTest::qWaitForWindowActive(&dialog), c.name);
            LabelField(dialog)->setText("x");
            // A valid, unused address is typed on purpose. If a way out saved by mistake, the save
            // would succeed and show up in the wallet, which starts empty.
            AddressField(dialog)->setText(Text(EditedDest(5)));
            QSignalSpy finished(&dialog, &QDialog::finished);
            c.act(dialog);
            QVERIFY2(finished.count() == (c.closes ? 1 : 0), c.name);
            if (c.closes) QVERIFY2(finished.at(0).at(0).toInt() == QDialog::Rejected, c.name);
            QVERIFY2(f.wallet->m_addresses.empty(), c.name);
        }
    }

    void screenshots()
    {
        // Without a target directory the test is skipped, not failed, so ordinary runs write no
        // pictures.
        if (ShotsDir().isEmpty()) QSKIP("HALMIRET_GUI_SHOTS not set");
        WalletModelFixture f;
        f.wallet->m_addresses.emplace_back(EditedDest(2), wallet::ISMINE_NO, AddressPurpose::SEND, "shop");
        AddressTableModel* table{f.Open().addressTableModel()};
        EditAddressDialog fresh(EditAddressDialog::Mode::NewSending, nullptr);
        fresh.attachModel(table);
        SaveShot(fresh, "editaddress_new");
        EditAddressDialog edit(EditAddressDialog::Mode::EditSending, nullptr);
        edit.attachModel(table);
        // Row 0 is the "shop" entry, the only one in this wallet.
        edit.showRow(0);
        SaveShot(edit, "editaddress_edit_sending");
    }
};

GUI_TEST_CLASS(EditAddressDialogTests)

#include "editaddressdialog_tests.moc"
