// One recipient row: checkEntry's marks (address and amount in one call, dust only for a valid
// address and a positive amount), the label taken from the address book, the fields a shown
// recipient carries through unchanged, the address-book picker and paste, and the tab chain.

#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendcoinsentry.h>
#include <qt/test/coinwallet.h>
#include <qt/test/guitests.h>
#include <qt/test/modalcloser.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/vorlaneamountfield.h>

#include <kernel/chainparams_select.h>
#include <script/key_io.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QClipboard>
#include <QTableView>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QTest>
#include <QToolButton>

#include <memory>

namespace {

// Drives a SendCoinsEntry through its named child widgets and compares what it shows and returns
// with what was typed or picked. The small-number helpers give distinct witness key hash
// addresses, and Row binds the input widgets once so that tests can write and read them directly.
// Tests with a wallet first prepare the CoinWalletFixture, then open its model, then attach that
// model to the entry. The chain parameters are chosen once because the text of an address depends
// on them, and the settings are emptied before each test.
uint160 H160(unsigned char n)
{
    uint160 h;
    h.data()[0] = n;
    return h;
}

QString Address(unsigned char n) { return QString::fromStdString(DestinationToAddress(WitnessV0KeyHash{H160(n)})); }

// The unique_ptr takes over the raw pointer. Tests declare the style before the entry, so it is
// destroyed after the entry that was given its bare pointer.
std::unique_ptr<PlatformStyle> Style() { return std::unique_ptr<PlatformStyle>(PlatformStyle::forPlatform("other")); }

struct Row {
    // Has to stay the first member: the initialisers below run in order of declaration and search
    // this entry. The pointers belong to the entry, so a Row must not outlive it.
    SendCoinsEntry& entry;
    QValidatedLineEdit* pay_to{entry.findChild<QValidatedLineEdit*>("payTo")};
    VorlaneAmountField* amount{entry.findChild<VorlaneAmountField*>("payAmount")};
    QLineEdit* label{entry.findChild<QLineEdit*>("addAsLabel")};
    QCheckBox* subtract{entry.findChild<QCheckBox*>("checkboxSubtractFeeFromAmount")};

    /** Puts texts into the fields and shows both fields valid, as before a send. */
    void Fill(const QString& address, const QString& amount_text)
    {
        // The valid state is set after the text in both fields, so the row starts unmarked
        // whatever the text change did, and a mark seen later comes from checkEntry.
        pay_to->setText(address);
        pay_to->setValid(true);
        // Goes through the line edit inside the spin box, so that text which is no number, such as
        // "1.2.3" or nothing at all, can be entered.
        amount->findChild<QAbstractSpinBox*>()->findChild<QLineEdit*>()->setText(amount_text);
        amount->markValid(true);
        DeliverPosted();
    }
    bool AddressMarked() const { return !pay_to->styleSheet().isEmpty(); }
    bool AmountMarked() const
    {
        // Queued events are delivered first, so a mark that arrives through the event queue is
        // counted.
        DeliverPosted();
        return !amount->findChild<QAbstractSpinBox*>()->styleSheet().isEmpty();
    }
};

} // namespace

class SendCoinsEntryTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }
    // Runs before each test function, so an option stored by one test cannot change the starting
    // state of the next.
    void init() { QSettings().clear(); }

    void checkEntryMarks()
    {
        struct Case {
            const char* name;
            QString address;
            QString amount;
            bool ok;
            bool address_marked;
            bool amount_marked;
        } cases[]{
            {"empty address and amount", "", "", false, true, true},
            {"valid address, empty amount", Address(1), "", false, false, true},
            {"valid address, zero", Address(1), "0", false, false, true},
            // 100 units to a key-hash witness output are dust at 3,000 per kvB.
            {"valid address, dust", Address(1), "0.000001", false, false, true},
            {"invalid address and invalid amount", "notanaddress", "1.2.3", false, true, true},
            {"invalid address, good amount", "notanaddress", "1", false, true, false},
            {"valid address, good amount", Address(1), "1", true, false, false},
        };
        CoinWalletFixture f;
        WalletModel& model{f.Open()};
        const auto style{Style()};
        for (const Case& c : cases) {
            // A new entry for each case: marks left by one case cannot pass for the marks of the
            // next.
            SendCoinsEntry entry{style.get()};
            entry.attachModel(&model);
            Row row{entry};
            row.Fill(c.address, c.amount);
            // checkEntry runs first because it sets the marks read below. The case name is passed
            // along, since the line number alone would not tell which case failed.
            QVERIFY2(entry.checkEntry(f.node) == c.ok, c.name);
            QVERIFY2(row.AddressMarked() == c.address_marked, c.name);
            QVERIFY2(row.AmountMarked() == c.amount_marked, c.name);
        }
        // Without a model nothing is checked and nothing marked.
        SendCoinsEntry bare{style.get()};
        Row row{bare};
        // The same empty input that marks both fields in the first case, so the missing marks can
        // only come from the missing model.
        row.Fill("", "");
        QVERIFY(!bare.checkEntry(f.node));
        QVERIFY(!row.AddressMarked());
        QVERIFY(!row.AmountMarked());
    }

    void labelsAndRecipients()
    {
        CoinWalletFixture f;
        f.wallet->m_addresses.emplace_back(WitnessV0KeyHash{H160(1)}, wallet::ISMINE_NO, wallet::AddressPurpose::SEND, "rent");
        WalletModel& model{f.Open()};
        const auto style{Style()};
        SendCoinsEntry entry{style.get()};
        entry.attachModel(&model);
        Row row{entry};

        // The book fills the label; an address without one keeps it.
        entry.presetAddress(Address(1));
        QCOMPARE(row.label->text(), QString("rent"));
        entry.presetAddress(Address(2));
        QCOMPARE(row.label->text(), QString("rent"));

        SendCoinsRecipient shown;
        shown.address = Address(1);
        shown.amount = 12'345;
        // The length is given because the string holds a zero byte: built from the literal alone
        // it would end there and keep one byte instead of three.
        shown.paymentRequestData = std::string("\x01\x00\x02", 3);
        shown.merchantText = "shop";
        shown.version = 3;
        entry.showRecipient(shown);
        QCOMPARE(row.label->text(), QString("rent"));
        // isHidden asks whether the label itself was hidden. The entry is never shown here, so
        // isVisible would be false in either case.
        QVERIFY(entry.findChild<QLabel*>("messageLabel")->isHidden());
        QVERIFY(entry.findChild<QLabel*>("messageTextLabel")->isHidden());

        shown.label = "own label";
        shown.message = "<b>thanks</b>";
        entry.showRecipient(shown);
        QCOMPARE(row.label->text(), QString("own label"));
        QVERIFY(!entry.findChild<QLabel*>("messageTextLabel")->isHidden());
        // Plain text, so that tags in a message that came with a request are shown as typed and
        // not rendered.
        QCOMPARE(entry.findChild<QLabel*>("messageTextLabel")->textFormat(), Qt::PlainText);

        // Changes made in the widgets after showRecipient must win, while the fields left alone
        // come back as they were given.
        row.subtract->setChecked(true);
        row.label->setText("edited");
        const SendCoinsRecipient current{entry.currentRecipient()};
        QCOMPARE(current.address, Address(1));
        QCOMPARE(current.label, QString("edited"));
        QCOMPARE(current.amount, CAmount{12'345});
        QCOMPARE(current.message, QString("<b>thanks</b>"));
        QVERIFY(current.subtractFeeFromAmount);
        QCOMPARE(current.paymentRequestData, shown.paymentRequestData);
        QCOMPARE(current.merchantText, QString("shop"));
        QCOMPARE(current.version, 3);

        // Only the address counts for blankness.
        entry.clear();
        QVERIFY(entry.findChild<QLabel*>("messageLabel")->isHidden());
        row.label->setText("x");
        entry.presetAmount(5);
        QVERIFY(entry.isBlank());
        entry.presetAddress(Address(3));
        QVERIFY(!entry.isBlank());
    }

    void addressBookPickerAndPaste()
    {
        CoinWalletFixture f;
        f.wallet->m_addresses.emplace_back(WitnessV0KeyHash{H160(4)}, wallet::ISMINE_NO, wallet::AddressPurpose::SEND, "landlord");
        // A receiving entry that the picker has to leave out. If it were listed there would be two
        // rows, and the step in pick would never finish.
        f.wallet->m_addresses.emplace_back(WitnessV0KeyHash{H160(5)}, wallet::ISMINE_SPENDABLE, wallet::AddressPurpose::RECEIVE, "mine");
        WalletModel& model{f.Open()};
        const auto style{Style()};
        SendCoinsEntry entry{style.get()};
        entry.attachModel(&model);
        Row row{entry};
        const auto pick{[&](bool accept) {
            ModalCloser closer;
            // Queued before the click, because the click does not return until the modal dialog
            // has closed. Returning false leaves the step to be tried again.
            closer.Then([accept](QWidget* modal) {
                auto* view = modal->findChild<QTableView*>("tableView");
                if (!view || !view->model() || view->model()->rowCount() == 0) return false;
                // The picker lists the sending entries only.
                if (view->model()->rowCount() != 1) return false;
                view->selectRow(0);
                // The row is selected even when the dialog is then rejected, so the first pick
                // shows that a selection alone fills nothing in.
                qobject_cast<QDialog*>(modal)->done(accept ? QDialog::Accepted : QDialog::Rejected);
                return true;
            });
            QTest::mouseClick(entry.findChild<QToolButton*>("addressBookButton"), Qt::LeftButton);
            QVERIFY(closer.Done());
        }};
        // The rejected pick comes first, while Pay To is still empty; after an accepted one an
        // empty field could not be expected.
        pick(/*accept=*/false);
        QVERIFY(row.pay_to->text().isEmpty());
        pick(/*accept=*/true);
        QCOMPARE(row.pay_to->text(), Address(4));
        QCOMPARE(row.label->text(), QString("landlord"));

        QApplication::clipboard()->setText(Address(6));
        QTest::mouseClick(entry.findChild<QToolButton*>("pasteButton"), Qt::LeftButton);
        QCOMPARE(row.pay_to->text(), Address(6));
    }

    void clearFollowsSubtractFeeSetting()
    {
        CoinWalletFixture f;
        // Set before the model is opened and attached, so the box is already ticked at the first
        // check. It is then unticked by hand to show that clear goes back to the setting and not
        // to a fixed state.
        QVERIFY(f.options->setOption(OptionsModel::SubFeeFromAmount, true));
        WalletModel& model{f.Open()};
        const auto style{Style()};
        SendCoinsEntry entry{style.get()};
        entry.attachModel(&model);
        Row row{entry};
        QVERIFY(row.subtract->isChecked());
        row.subtract->setChecked(false);
        entry.clear();
        QVERIFY(row.subtract->isChecked());
    }

    void tabChainEndsAtDeleteButton()
    {
        const auto style{Style()};
        QWidget window;
        auto* before = new QLineEdit(&window);
        // Made with the window as parent, which then owns it. Both line edit and row must be in
        // one window, as the focus chain runs within a window.
        auto* row = new SendCoinsEntry(style.get(), &window);
        SendCoinsEntry& entry{*row};
        auto* delete_button{entry.findChild<QToolButton*>("deleteButton")};
        // The returned widget is the end of this row's chain, from which a caller can go on to the
        // next row. The checks below follow single links: the widget before to Pay To, the
        // subtract box to the address book button, paste to delete.
        QCOMPARE(entry.chainTabOrder(before), static_cast<QWidget*>(delete_button));
        QCOMPARE(before->nextInFocusChain(), static_cast<QWidget*>(entry.findChild<QValidatedLineEdit*>("payTo")));
        QCOMPARE(entry.findChild<QToolButton*>("pasteButton")->nextInFocusChain(), static_cast<QWidget*>(delete_button));
        QCOMPARE(entry.findChild<QCheckBox*>("checkboxSubtractFeeFromAmount")->nextInFocusChain(),
                 static_cast<QWidget*>(entry.findChild<QToolButton*>("addressBookButton")));
    }
};

GUI_TEST_CLASS(SendCoinsEntryTests)

#include "sendcoinsentry_tests.moc"
