// The send page: its form as built, the slots its controls reach by name, the recipient rows (never
// none, preset addresses and requests into the blank row), the available balance for a row, the
// balance and Send button per wallet kind, the custom change address, coin control switching,
// the summary's copy actions; and the fee section with its settings (defaults, the old slider
// migration, stored targets, the required fee floor, block notifications, the fallback warning).

#include <qt/clientmodel.h>
#include <qt/coincontroldialog.h>
#include <qt/guiutil_format.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/test/coinwallet.h>
#include <qt/test/guitests.h>
#include <qt/test/modalcloser.h>
#include <qt/test/shots.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/vorlaneamountfield.h>

#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <kernel/notifications_interface.h>
#include <script/key_io.h>
#include <wallet/coincontrol.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QMetaMethod>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTest>
#include <QVBoxLayout>

#include <memory>
#include <string>
#include <vector>

namespace {

// The number goes into the first byte, so different n give different hashes and the same n always
// names the same key. That is how a test refers to one destination from several places.
uint160 H160(unsigned char n)
{
    uint160 h;
    h.data()[0] = n;
    return h;
}

// Encodes for the chain chosen in initTestCase(), so it must not run before that. Address(n) and
// V0Script(n) stand for the same key hash, once as typed text and once as the output script.
QString Address(unsigned char n) { return QString::fromStdString(DestinationToAddress(WitnessV0KeyHash{H160(n)})); }
CScript V0Script(unsigned char n) { return ScriptForDestination(WitnessV0KeyHash{H160(n)}); }

// The pages get the bare pointer, so the style must outlive them: each test declares it before the
// page, which is then destroyed first.
std::unique_ptr<PlatformStyle> Style() { return std::unique_ptr<PlatformStyle>(PlatformStyle::forPlatform("other")); }

/** The page's visible rows, in order (rows being deleted are hidden). */
std::vector<SendCoinsEntry*> Rows(SendCoinsDialog& page)
{
    // Walks the layout instead of using findChildren(), because the tests rely on front() and
    // back() being the topmost and the newest row.
    std::vector<SendCoinsEntry*> rows;
    auto* entries = page.findChild<QVBoxLayout*>("entries");
    for (int i = 0; i < entries->count(); ++i) {
        auto* row = qobject_cast<SendCoinsEntry*>(entries->itemAt(i)->widget());
        // isHidden() is true for a row hidden explicitly, not for one whose page was never shown.
        // With isVisible() the list would be empty in the tests that never call show(). A layout
        // item without a widget gives null and is skipped.
        if (row && !row->isHidden()) rows.push_back(row);
    }
    return rows;
}

// There is no null check: the name must be that of a QLabel on the page, or the test crashes here.
QString Text(SendCoinsDialog& page, const char* name) { return page.findChild<QLabel*>(name)->text(); }

} // namespace

// Tests of the page apart from its fee settings. Each test builds its own page, and a wallet
// fixture where it needs a model, so what can leak from one test to the next is the static and
// stored state that init() resets.
class SendCoinsDialogTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }
    // Qt Test runs this before each test function. The page reads QSettings when it is built, and
    // the pending amounts are static members of CoinControlDialog, so without the reset a result
    // would depend on which tests ran earlier.
    void init()
    {
        QSettings().clear();
        CoinControlDialog::pendingAmounts.clear();
        CoinControlDialog::pendingSubtractFee = false;
    }

    // The page as its constructor leaves it, with no model attached. Several values here change
    // once a model comes: the target list is empty now and gets nine entries, and the replaceable
    // box is unticked now and gets ticked (see emptyStoreDefaults).
    void formAsBuilt()
    {
        const auto style{Style()};
        SendCoinsDialog page{style.get()};
        QCOMPARE(page.windowTitle(), QString("Send Coins"));
        // LayoutMisfit() returns a text that is empty when nothing is wrong, so the same text
        // serves as the failure message.
        QVERIFY2(LayoutMisfit(page).isEmpty(), qPrintable(LayoutMisfit(page)));
        for (QPushButton* button : page.findChildren<QPushButton*>()) {
            // Buttons sitting directly in a recipient row are left out; the check is about the
            // page's own buttons.
            if (button->parent() && qobject_cast<SendCoinsEntry*>(button->parentWidget())) continue;
            QVERIFY2(!button->isDefault(), qPrintable(button->objectName()));
        }
        // In a QDialog, Enter in a field presses an auto-default button, and push buttons there
        // are auto-default unless told otherwise. Each of these must have it switched off, or
        // Enter in an amount field could send or clear.
        for (const char* name : {"pushButtonCoinControl", "sendButton", "clearButton", "addButton"}) {
            QVERIFY2(!page.findChild<QPushButton*>(name)->autoDefault(), name);
        }
        QCOMPARE(page.findChild<QComboBox*>("confTargetSelector")->count(), 0);
        auto* smart{page.findChild<QRadioButton*>("radioSmartFee")};
        auto* custom{page.findChild<QRadioButton*>("radioCustomFee")};
        QVERIFY(smart->isChecked());
        QVERIFY(!page.findChild<QCheckBox*>("optInRBF")->isChecked());
        QVERIFY(!page.findChild<QCheckBox*>("checkBoxCoinControlChange")->isChecked());
        QVERIFY(!page.findChild<QValidatedLineEdit*>("lineEditCoinControlChange")->isEnabled());
        custom->click();
        QVERIFY(!smart->isChecked());
        // The group's id is the number kept in the nFeeRadio setting: 0 for the recommended fee, 1
        // for the custom one. Renumbering the buttons would change the meaning of stored choices.
        QCOMPARE(page.findChild<QButtonGroup*>("groupFee")->checkedId(), 1);
        QCOMPARE(Rows(page).size(), size_t{1});
    }

    // The form's buttons and fields reach their slots by name (on_<child>_<signal>): a child or
    // signal renamed in the form would leave its slot silently unconnected. Each such slot of the
    // page and of a row must name a child that exists and a signal that child has; what the
    // slots then do is checked by the tests that press those buttons (here and in the row's
    // tests).
    void namedSlotsMeetTheirControls()
    {
        const auto style{Style()};
        SendCoinsDialog page{style.get()};
        SendCoinsEntry* row{Rows(page).front()};
        // The row is a separate object with slots and children of its own, so it is checked
        // against its own children, not the page's.
        for (QObject* owner : std::initializer_list<QObject*>{&page, row}) {
            const QMetaObject* meta{owner->metaObject()};
            int named{0};
            // Starting at methodOffset() leaves out inherited methods, so the count below covers
            // slots of the class itself.
            for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
                const QString signature{QString::fromLatin1(meta->method(i).methodSignature())};
                if (!signature.startsWith("on_")) continue;
                ++named;
                // Searches backwards from the bracket, so underscores in a child's name or in
                // argument types do no harm. For on_buttonChooseFee_clicked() split is 18: the
                // child is the 15 characters from 3, buttonChooseFee, and the signal is clicked().
                const int split{signature.lastIndexOf('_', signature.indexOf('('))};
                const QString child_name{signature.mid(3, split - 3)};
                const QByteArray signal{signature.mid(split + 1).toLatin1()};
                QObject* child{owner->findChild<QObject*>(child_name)};
                QVERIFY2(child, qPrintable(signature + ": no child " + child_name));
                // The argument list is part of the comparison: a slot taking an argument the
                // signal does not carry fails here. Inherited signals count, as indexOfSignal()
                // searches the base classes too.
                QVERIFY2(child->metaObject()->indexOfSignal(signal) >= 0,
                         qPrintable(signature + ": " + child_name + " has no signal " + signal));
            }
            // Without this the loop would pass on a class in which no slot with the prefix was
            // found at all.
            QVERIFY2(named > 0, meta->className());
        }
        // And the connection is made: the two fee buttons fold and unfold the fee section.
        auto* selection{page.findChild<QWidget*>("frameFeeSelection")};
        // With an empty store the section starts folded, so this button is itself hidden. click()
        // still works, as it asks whether the button is enabled, not whether it is shown.
        page.findChild<QPushButton*>("buttonMinimizeFee")->click();
        // isVisibleTo() tells whether the widget would show if the page did; the page is never
        // shown here, so isVisible() would be false for everything.
        QVERIFY(!selection->isVisibleTo(&page));
        QVERIFY(page.findChild<QWidget*>("buttonChooseFee")->isVisibleTo(&page));
        page.findChild<QPushButton*>("buttonChooseFee")->click();
        QVERIFY(selection->isVisibleTo(&page));
    }

    // Deleting the last row replaces it, deleting one of two just removes it, and clearing any
    // number leaves one. The rest of these tests lean on this when they call Rows(page).front()
    // without checking for an empty list.
    void rowsNeverRunOut()
    {
        const auto style{Style()};
        SendCoinsDialog page{style.get()};
        SendCoinsEntry* only{Rows(page).front()};
        QTest::mouseClick(only->findChild<QAbstractButton*>("deleteButton"), Qt::LeftButton);
        DeliverPosted();
        QCOMPARE(Rows(page).size(), size_t{1});
        // The old row is compared by address and must not be read any more: it may already be
        // destroyed. A different pointer shows that the row was replaced, not merely emptied.
        QVERIFY(Rows(page).front() != only);

        page.addEntry();
        QCOMPARE(Rows(page).size(), size_t{2});
        QTest::mouseClick(Rows(page).back()->findChild<QAbstractButton*>("deleteButton"), Qt::LeftButton);
        DeliverPosted();
        QCOMPARE(Rows(page).size(), size_t{1});

        // Two rows before clear(), so that the one left afterwards shows that the extra row went
        // too.
        page.addEntry();
        page.clear();
        DeliverPosted();
        QCOMPARE(Rows(page).size(), size_t{1});
    }

    // Follows the number of rows, 1, 1, 3 and 4, to tell a reused row from an added one.
    void presetsUseTheBlankRow()
    {
        CoinWalletFixture f;
        WalletModel& model{f.Open()};
        const auto style{Style()};
        SendCoinsDialog page{style.get()};
        page.attachModel(&model);
        SendCoinsEntry* first{Rows(page).front()};
        // A label and an amount do not make the row taken: what counts is the address, which is
        // still empty. The preset address therefore lands in this row and the count stays at 1.
        first->findChild<QLineEdit*>("addAsLabel")->setText("label only");
        first->presetAmount(7);
        page.presetAddress(Address(1));
        QCOMPARE(Rows(page).size(), size_t{1});
        QCOMPARE(first->currentRecipient().address, Address(1));

        page.addEntry();
        page.presetAddress(Address(2));
        // Reuse applies to a single blank row. Here the first row has Address(1) and the second is
        // blank, yet the preset is put in a third row, and the blank one stays as it was.
        QCOMPARE(Rows(page).size(), size_t{3});

        SendCoinsRecipient request;
        request.address = Address(3);
        request.amount = 1'000;
        QVERIFY(page.acceptPaymentRequest(request));
        // A payment request goes the same way as a preset address: a fourth row at the end, which
        // back() then reads.
        QCOMPARE(Rows(page).size(), size_t{4});
        QCOMPARE(Rows(page).back()->currentRecipient().amount, CAmount{1'000});
    }

    // The figure a row is offered is the balance, or the value of the hand-picked coins if there
    // are some, less what the other rows ask for, and never below 0.
    void availableBalanceForARow()
    {
        CoinWalletFixture f;
        const COutPoint small{f.wallet->AddCoin(WitnessV0KeyHash{H160(1)}, V0Script(1), 50'000)};
        f.wallet->AddCoin(WitnessV0KeyHash{H160(1)}, V0Script(1), 950'000);
        WalletModel& model{f.Open()};
        interfaces::WalletBalances balances;
        // Equal to the two coins together, 50,000 + 950,000, so the totals agree whether they are
        // taken from the balance or from the coins.
        balances.trusted = 1'000'000;
        model.publishBalances(balances);
        const auto style{Style()};
        SendCoinsDialog page{style.get()};
        page.attachModel(&model);
        SendCoinsEntry* first{Rows(page).front()};
        SendCoinsEntry* second{page.addEntry()};
        first->presetAmount(300'000);
        auto* box{second->findChild<QCheckBox*>("checkboxSubtractFeeFromAmount")};
        // The button is pressed in the second row, so the first row's amount is the one
        // subtracted.
        const auto use_balance{[&] { QTest::mouseClick(second->findChild<QPushButton*>("useAvailableBalanceButton"), Qt::LeftButton); }};

        use_balance();
        // 1,000,000 less the first row's 300,000. This leaves nothing over to pay a fee from,
        // which is why the row's box for taking the fee out of the amount gets ticked as well.
        QCOMPARE(second->currentRecipient().amount, CAmount{700'000});
        QVERIFY(box->isChecked());

        // Other rows ask for more than there is: 0, and the box stays as it was.
        box->setChecked(false);
        first->presetAmount(2'000'000);
        use_balance();
        // 1,000,000 - 2,000,000 would be negative; the row gets 0 instead. With nothing to send
        // there is no amount to take a fee from, so the box is left alone.
        QCOMPARE(second->currentRecipient().amount, CAmount{0});
        QVERIFY(!box->isChecked());

        // With a hand-picked coin only its value counts.
        page.coinSelection().SelectInput(small);
        first->presetAmount(20'000);
        use_balance();
        // The picked coin's 50,000 less the first row's 20,000. The published balance of 1,000,000
        // plays no part any more.
        QCOMPARE(second->currentRecipient().amount, CAmount{30'000});
        QVERIFY(box->isChecked());
    }

    // The balance shown and the button's text depend on three wallet flags. The second and third
    // cases differ in the legacy flag alone: without keys, a legacy wallet shows its watch-only
    // balance, a descriptor wallet its ordinary one.
    void balanceAndSendButtonPerWalletKind()
    {
        struct Case {
            const char* name;
            bool keys_disabled;
            bool legacy;
            bool signer;
            QString balance_name;
            CAmount shown;
            QString send_text;
            bool send_enabled;
        } cases[]{
            {"ordinary wallet", false, false, false, "Balance:", 1'000, "S&end", true},
            {"watch-only legacy wallet", true, true, false, "Watch-only balance:", 2'000, "Cr&eate Unsigned", true},
            {"descriptor wallet without keys", true, false, false, "Balance:", 1'000, "Cr&eate Unsigned", true},
            {"external signer without -signer", true, false, true, "External balance:", 1'000, "Sign on device", false},
        };
        const auto style{Style()};
        for (const Case& c : cases) {
            CoinWalletFixture f;
            f.wallet->m_private_keys_disabled = c.keys_disabled;
            f.wallet->m_legacy = c.legacy;
            f.wallet->m_external_signer = c.signer;
            WalletModel& model{f.Open()};
            interfaces::WalletBalances balances;
            balances.trusted = 1'000;
            // Set for every case, so the choice between the two balances must come from the kind
            // of wallet and not from whether a watch-only balance exists.
            balances.has_watch_only = true;
            balances.watch_only_trusted = 2'000;
            // Published before the page is attached: the page must show balances the model already
            // has, not wait for the next change.
            model.publishBalances(balances);
            SendCoinsDialog page{style.get()};
            page.attachModel(&model);
            QVERIFY2(Text(page, "labelBalanceName") == c.balance_name, c.name);
            // 1,000 base units are 0.00001000 with eight decimals. The label holds more than the
            // number, hence contains().
            QVERIFY2(Text(page, "labelBalance").contains(c.shown == 1'000 ? "0.00001000" : "0.00002000"), c.name);
            auto* send{page.findChild<QPushButton*>("sendButton")};
            QVERIFY2(send->text() == c.send_text, c.name);
            QVERIFY2(send->isEnabled() == c.send_enabled, c.name);
        }
    }

    void customChangeAddress()
    {
        CoinWalletFixture f;
        const CTxDestination own{WitnessV0KeyHash{H160(1)}};
        f.wallet->m_mine.insert(own);
        // This address belongs to the wallet but has no address book entry, which gives the "(no
        // label)" case below.
        f.wallet->m_mine.insert(WitnessV0KeyHash{H160(2)});
        f.wallet->m_addresses.emplace_back(own, wallet::ISMINE_SPENDABLE, wallet::AddressPurpose::RECEIVE, "savings");
        WalletModel& model{f.Open()};
        const auto style{Style()};
        SendCoinsDialog page{style.get()};
        page.attachModel(&model);
        auto* check{page.findChild<QCheckBox*>("checkBoxCoinControlChange")};
        auto* field{page.findChild<QValidatedLineEdit*>("lineEditCoinControlChange")};
        auto* label{page.findChild<QLabel*>("labelCoinControlChangeLabel")};
        // setText() does not emit textEdited, which Qt keeps for edits by the user, so the signal
        // is sent by hand. Without it the page would not check the new text.
        const auto type{[&](const QString& text) {
            field->setText(text);
            Q_EMIT field->textEdited(text);
        }};
        check->setChecked(true);
        QVERIFY(field->isEnabled());

        type(Address(1));
        QCOMPARE(label->text(), QString("savings"));
        QCOMPARE(label->styleSheet(), QString("QLabel{color:black;}"));
        QVERIFY(page.coinSelection().m_change_destination == own);
        type(Address(2));
        QCOMPARE(label->text(), QString("(no label)"));

        // Text that is no address must also undo the destination set before it, or the change
        // would still go to Address(2).
        type("notanaddress");
        QCOMPARE(label->text(), QString("Warning: Invalid Halmiret address"));
        QCOMPARE(label->styleSheet(), QString("QLabel{color:red;}"));
        QVERIFY(std::holds_alternative<CNoDestination>(page.coinSelection().m_change_destination));

        // Someone else's address: asked first; Cancel empties the field.
        {
            ModalCloser closer;
            // Must be arranged before the address is entered: the question is modal, so type()
            // does not return until somebody has answered it.
            closer.ThenPressInBox(QMessageBox::Cancel);
            type(Address(9));
            QVERIFY(closer.Done());
            QCOMPARE(closer.Boxes().front().title, QString("Confirm custom change address"));
        }
        // After Cancel the field, the label and the destination must all be empty together; a
        // leftover in one would show something other than what is used.
        QVERIFY(field->text().isEmpty());
        QVERIFY(label->text().isEmpty());
        QVERIFY(std::holds_alternative<CNoDestination>(page.coinSelection().m_change_destination));
        {
            ModalCloser closer;
            closer.ThenPressInBox(QMessageBox::Yes);
            type(Address(9));
            QVERIFY(closer.Done());
        }
        // Yes accepts the address, yet the warning stays on the page: the label says the address
        // is unknown, while the destination below is set to it.
        QCOMPARE(label->text(), QString("Warning: Unknown change address"));
        QVERIFY(page.coinSelection().m_change_destination == CTxDestination{WitnessV0KeyHash{H160(9)}});

        // Unticking drops it and disables the field; ticking again re-checks the text.
        check->setChecked(false);
        QVERIFY(std::holds_alternative<CNoDestination>(page.coinSelection().m_change_destination));
        QVERIFY(label->text().isEmpty());
        QVERIFY(!field->isEnabled());
        // Changed while the field is disabled and without textEdited, so nothing has looked at
        // this text yet. The label "savings" can therefore come from the ticking alone.
        field->setText(Address(1));
        check->setChecked(true);
        QCOMPARE(label->text(), QString("savings"));

        // Clear drops the pre-selected coins and the custom change, keeps the fee choice.
        page.findChild<QRadioButton*>("radioCustomFee")->click();
        // An empty outpoint is enough here: the test asks whether the selection is emptied, not
        // what the coin is worth.
        page.coinSelection().SelectInput(COutPoint{});
        page.clear();
        QVERIFY(!check->isChecked());
        QVERIFY(!page.coinSelection().HasSelectedInputs());
        QVERIFY(page.findChild<QRadioButton*>("radioCustomFee")->isChecked());
    }

    // Checks isVisible(), so the page has to be shown first. SelectInput() changes the selection
    // without telling the page, which is why a change of a row's amount follows it here to make
    // the page work out its summary again.
    void coinControlOnThePage()
    {
        CoinWalletFixture f;
        const COutPoint coin{f.wallet->AddCoin(WitnessV0KeyHash{H160(1)}, V0Script(1), 1'250'000'000)};
        // An output to witness version 4, which has no spending rules, so the size of an input
        // spending it cannot be estimated.
        const COutPoint future{f.wallet->AddCoin(WitnessV0KeyHash{H160(1)}, CScript() << OP_4 << std::vector<unsigned char>(32, 1), 5)};
        QVERIFY(f.options->setOption(OptionsModel::CoinControlFeatures, true));
        WalletModel& model{f.Open()};
        const auto style{Style()};
        SendCoinsDialog page{style.get()};
        page.attachModel(&model);
        page.show();
        QVERIFY(page.findChild<QFrame*>("frameCoinControl")->isVisible());
        QVERIFY(page.findChild<QLabel*>("labelCoinControlAutomaticallySelected")->isVisible());
        QVERIFY(!page.findChild<QWidget*>("widgetCoinControl")->isVisible());

        page.coinSelection().SelectInput(coin);
        Rows(page).front()->presetAmount(100'000);
        QVERIFY(page.findChild<QWidget*>("widgetCoinControl")->isVisible());
        QVERIFY(!page.findChild<QLabel*>("labelCoinControlAutomaticallySelected")->isVisible());
        // The page hands its rows' amounts to the dialog through this static list, one entry for
        // the single row.
        QCOMPARE(CoinControlDialog::pendingAmounts, QList<CAmount>{100'000});
        QCOMPARE(Text(page, "labelCoinControlQuantity"), QString("1"));

        // Called by name through the meta-object. Page and caller share a thread, so the slot has
        // run by the time the clipboard is read.
        QMetaObject::invokeMethod(&page, "coinControlClipboardAmount");
        // 1,250,000,000 base units. The copied text is the bare number, without the unit.
        QCOMPARE(QApplication::clipboard()->text(), QString("12.50000000"));
        QMetaObject::invokeMethod(&page, "coinControlClipboardBytes");
        QCOMPARE(QApplication::clipboard()->text(), QString("148"));

        // A coin the estimate cannot size: the labels stay, nothing escapes the slot.
        page.coinSelection().SelectInput(future);
        Rows(page).front()->presetAmount(200'000);
        // Two coins are selected by now, so the 1 is the figure from the last calculation that
        // worked.
        QCOMPARE(Text(page, "labelCoinControlQuantity"), QString("1"));

        // Switching the features off drops the hand-picked coins.
        QVERIFY(f.options->setOption(OptionsModel::CoinControlFeatures, false));
        // The option is changed while the page is attached and shown, so the page has to follow it
        // live.
        QVERIFY(!page.findChild<QFrame*>("frameCoinControl")->isVisible());
        QVERIFY(!page.coinSelection().HasSelectedInputs());
    }

    /** With coin control on and the fee section open, the page at its minimum size still shows
     *  the first row whole, Pay To to "Use available balance": the room comes from the page
     *  scrolling as a whole, not from the recipients' area shrinking below one row. */
    void oneRowAlwaysWhole()
    {
        // Stored before the page is built, because the constructor reads it; set later it would
        // not open the section.
        QSettings().setValue(QStringLiteral("fFeeSectionMinimized"), false);
        CoinWalletFixture f;
        QVERIFY(f.options->setOption(OptionsModel::CoinControlFeatures, true));
        WalletModel& model{f.Open()};
        const auto style{Style()};
        SendCoinsDialog page{style.get()};
        page.attachModel(&model);
        page.resize(page.minimumSizeHint());
        page.show();
        // Positions are meaningful once the window is exposed and its layouts have run.
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QVERIFY(page.findChild<QFrame*>("frameFeeSelection")->isVisible());
        // The summary of chosen inputs appears: the row stays whole.
        for (const bool chosen : {false, true}) {
            // The second pass picks a coin, which brings up the summary and takes height. The
            // changed amount makes the page refresh, and the page is then put back to its minimum,
            // which may have grown.
            if (chosen) {
                page.coinSelection().SelectInput(
                    f.wallet->AddCoin(WitnessV0KeyHash{H160(1)}, V0Script(1), 1'250'000'000));
                Rows(page).front()->presetAmount(100'000);
                QVERIFY(page.findChild<QWidget*>("widgetCoinControl")->isVisible());
                page.resize(page.minimumSizeHint());
            }
            QApplication::processEvents();
            const QWidget* viewport{page.findChild<QScrollArea*>("scrollArea")->viewport()};
            SendCoinsEntry* row{Rows(page).front()};
            for (const char* name : {"payTo", "payAmount", "useAvailableBalanceButton"}) {
                const QWidget* field{row->findChild<QWidget*>(name)};
                // The field's rectangle in the viewport's coordinates. contains() asks for all of
                // it, so a field cut off at an edge fails.
                const QRect shown{field->mapTo(viewport, QPoint(0, 0)), field->size()};
                QVERIFY2(viewport->rect().contains(shown), name);
            }
        }
        // The section must still be stored as open: the room for the row was not won by folding
        // it.
        QCOMPARE(QSettings().value(QStringLiteral("fFeeSectionMinimized")).toBool(), false);
    }

    /** After Clear All (which a sent or created transaction also ends in) and after Add
     *  Recipient, the newest row's Pay To lies wholly inside the recipients' area and inside the
     *  window's area the page scrolls in, and has the focus, at every size the window gives the
     *  page, the least one included, also when the page was left scrolled to its buttons (where
     *  Send or Create Unsigned was pressed): the next address is typed where it is seen. */
    void theNewestRowsPayToInView()
    {
        CoinWalletFixture f;
        f.wallet->AddCoin(WitnessV0KeyHash{H160(1)}, V0Script(1), 1'250'000'000);
        QVERIFY(f.options->setOption(OptionsModel::CoinControlFeatures, true));
        WalletModel& model{f.Open()};
        const auto style{Style()};
        QScrollArea window;
        window.setWidgetResizable(true);
        // Plain new, because setWidget() hands the page to the scroll area. The style is declared
        // before the window, so it outlives the page here too.
        auto* page = new SendCoinsDialog{style.get()};
        window.setWidget(page);
        page->attachModel(&model);
        window.show();
        // hasFocus() is true only in the active window, so the window is activated and waited for
        // before any focus is checked.
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        const QWidget* rows{page->findChild<QScrollArea*>("scrollArea")->viewport()};
        // Sizes of the window's page area: the least window on a 1024 x 600 screen at 150 %,
        // 1366 x 768 at 150 %, and larger.
        for (const QSize size :
             {QSize{683, 300}, QSize{683, 400}, QSize{911, 380}, QSize{911, 430}, QSize{1280, 560}, QSize{1280, 720}}) {
            // Each size starts with Clear All, which brings the rows back to one; the two
            // additions then make two and three, so the newest row lies further down each time.
            window.resize(size);
            for (const char* path : {"Clear All", "Add Recipient", "Add Recipient again"}) {
                const QString where{QStringLiteral("%1x%2 %3").arg(size.width()).arg(size.height()).arg(path)};
                // Left where the buttons are.
                window.verticalScrollBar()->setValue(window.verticalScrollBar()->maximum());
                // Compared as a string: comparing the two const char* values would compare
                // pointers.
                if (path == std::string{"Clear All"}) {
                    Rows(*page).front()->presetAmount(100'000);
                    page->clear();
                } else {
                    page->addEntry();
                }
                // The scrolling waits for the layout to settle.
                QTest::qWait(50);
                // Fetched after the wait and on every round, as clearing and adding change which
                // row is the newest.
                const QWidget* pay_to{Rows(*page).back()->findChild<QWidget*>("payTo")};
                // The row sits in two nested scroll areas, and being in view in the inner one does
                // not put it in view in the outer one. The cast gives both list entries the same
                // type, which the loop needs.
                for (const QWidget* viewport : {rows, static_cast<const QWidget*>(window.viewport())}) {
                    const QRect shown{pay_to->mapTo(viewport, QPoint(0, 0)), pay_to->size()};
                    QVERIFY2(viewport->rect().contains(shown),
                             qPrintable(where + QStringLiteral(": Pay To at y %1 of an area %2 high")
                                                    .arg(shown.top())
                                                    .arg(viewport->height())));
                }
                // Being seen is not enough: without the focus the next keys would go elsewhere.
                QVERIFY2(pay_to->hasFocus(), qPrintable(where));
            }
        }
    }

    /** At the main window's least width, and at the width a 1024 x 600 screen at 150 % leaves
     *  it, the page asks for no more room across than it gets, so it never scrolls sideways: the
     *  buttons of Pay To, "Use available balance", the balance and the fee warning lie within it,
     *  with coin control on and the fee section open. */
    void fitsTheNarrowestWindow()
    {
        QSettings().setValue(QStringLiteral("fFeeSectionMinimized"), false);
        CoinWalletFixture f;
        f.wallet->AddCoin(WitnessV0KeyHash{H160(1)}, V0Script(1), 1'250'000'000);
        QVERIFY(f.options->setOption(OptionsModel::CoinControlFeatures, true));
        // The fallback reason is what makes the fee warning visible, and the warning is one of the
        // widgets measured below.
        f.wallet->m_reason = FeeReason::FALLBACK_FEE;
        WalletModel& model{f.Open()};
        interfaces::WalletBalances balances;
        // 21,000,000 coins in base units, a balance with eight digits before the point, so the
        // label is measured with a long number.
        balances.trusted = 2'100'000'000'000'000;
        model.publishBalances(balances);
        const auto style{Style()};
        SendCoinsDialog page{style.get()};
        page.attachModel(&model);
        Rows(page).front()->presetAddress(Address(1));
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        for (const int width : {640, 681}) {
            page.resize(width, 700);
            QApplication::processEvents();
            const QString where{QString::number(width)};
            // Measured against the asked width and not the page's own: a layout can keep a window
            // wider than resize() asked for, and the page would then seem to fit.
            QVERIFY2(page.minimumSizeHint().width() <= width,
                     qPrintable(where + ": needs " + QString::number(page.minimumSizeHint().width())));
            const SendCoinsEntry* row{Rows(page).front()};
            for (const QWidget* field :
                 {row->findChild<QWidget*>("addressBookButton"), row->findChild<QWidget*>("pasteButton"),
                  row->findChild<QWidget*>("deleteButton"), row->findChild<QWidget*>("useAvailableBalanceButton"),
                  page.findChild<QWidget*>("labelBalance"), page.findChild<QWidget*>("fallbackFeeWarningLabel")}) {
                // A hidden widget has a rectangle too and could pass the next check, so visibility
                // comes first.
                QVERIFY2(field->isVisibleTo(&page), qPrintable(where + " " + field->objectName()));
                const QRect shown{field->mapTo(&page, QPoint(0, 0)), field->size()};
                QVERIFY2(page.rect().contains(shown), qPrintable(where + " " + field->objectName()));
            }
            // A maximum of 0 means the recipients' area has nothing to scroll to sideways. A row
            // that is too wide could hide there without widening the page.
            QVERIFY2(page.findChild<QScrollArea*>("scrollArea")->horizontalScrollBar()->maximum() == 0,
                     qPrintable(where));
        }
    }

    // Makes pictures to look at and checks nothing about them; without a folder for them the test
    // is skipped.
    void shots()
    {
        if (ShotsDir().isEmpty()) QSKIP("no HALMIRET_GUI_SHOTS");
        CoinWalletFixture f;
        const COutPoint coin{f.wallet->AddCoin(WitnessV0KeyHash{H160(1)}, V0Script(1), 1'250'000'000)};
        QVERIFY(f.options->setOption(OptionsModel::CoinControlFeatures, true));
        f.wallet->m_reason = FeeReason::FALLBACK_FEE;
        WalletModel& model{f.Open()};
        interfaces::WalletBalances balances;
        balances.trusted = 3'141'592'653;
        model.publishBalances(balances);
        const auto style{Style()};
        SendCoinsDialog page{style.get()};
        page.attachModel(&model);
        Rows(page).front()->presetAddress(Address(1));
        Rows(page).front()->presetAmount(100'000'000);
        SendCoinsEntry* second{page.addEntry()};
        SendCoinsRecipient request;
        request.address = Address(2);
        request.amount = 250'000'000;
        request.message = "Invoice 17";
        second->showRecipient(request);
        page.coinSelection().SelectInput(coin);
        // The coin was picked directly in the selection, which the page does not notice, so the
        // refresh is asked for before the picture is taken.
        page.updateTabsAndLabels();
        page.resize(900, 760);
        // With an empty store the section starts folded, so this picture comes first and the
        // button then opens it for the second.
        SaveShot(page, "sendpage-minimized");
        page.findChild<QPushButton*>("buttonChooseFee")->click();
        SaveShot(page, "sendpage-fee-expanded");
    }
};

// Tests of the fee section. Its state comes from three places in turn: the constructor reads the
// settings, attaching a model fills the targets and applies the wallet's floor, and the controls
// pass the user's choice on to the coin selection.
class SendFeeTests : public QObject
{
    Q_OBJECT

    static QComboBox* Targets(SendCoinsDialog& page) { return page.findChild<QComboBox*>("confTargetSelector"); }
    // The field wraps a spin box; tests that step it or ask whether it is enabled look for that
    // inner widget.
    static VorlaneAmountField* CustomFee(SendCoinsDialog& page) { return page.findChild<VorlaneAmountField*>("customFee"); }

private Q_SLOTS:
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }
    void init() { QSettings().clear(); }

    // The two functions are not exact inverses. A target without an entry goes to the next longer
    // one: 5 gives index 2, and index 2 gives 6. Everything outside the table is clamped to its
    // first or last entry, 2 and 1008.
    void targetTable()
    {
        struct Case {
            int index;
            int target;
        } by_index[]{{-5, 2}, {0, 2}, {2, 6}, {8, 1008}, {9, 1008}, {100, 1008}};
        for (const Case& c : by_index) QCOMPARE(ConfTargetForIndex(c.index), c.target);
        struct Back {
            int target;
            int index;
        } by_target[]{{0, 0}, {1, 0}, {2, 0}, {3, 1}, {5, 2}, {6, 2}, {7, 3}, {1008, 8}, {1009, 8}, {2000, 8}};
        for (const Back& c : by_target) QCOMPARE(IndexForConfTarget(c.target), c.index);
    }

    // Follows the settings through a page's life: the defaults the constructor writes, the values
    // after a model is attached, and what is left once the page is gone.
    void emptyStoreDefaults()
    {
        CoinWalletFixture f;
        WalletModel& model{f.Open()};
        const auto style{Style()};
        {
            // The inner scope matters: the page is destroyed at its end, and the checks after it
            // read what a next start would find.
            SendCoinsDialog page{style.get()};
            QSettings settings;
            QCOMPARE(settings.value("fFeeSectionMinimized").toBool(), true);
            QCOMPARE(settings.value("nFeeRadio").toInt(), 0);
            QCOMPARE(settings.value("nSmartFeeSliderPosition").toInt(), 0);
            QCOMPARE(settings.value("nTransactionFee").toLongLong(), qint64{0});
            // The constructor writes defaults for the other keys but not for this one, so a
            // missing target can still be told from a chosen one.
            QVERIFY(!settings.contains("nConfTarget"));
            QVERIFY(!page.findChild<QWidget*>("frameFeeSelection")->isVisibleTo(&page));
            QVERIFY(page.findChild<QWidget*>("buttonChooseFee")->isVisibleTo(&page));

            page.attachModel(&model);
            QCOMPARE(Targets(page)->count(), 9);
            QCOMPARE(Targets(page)->itemText(0), QString("%1 (2 blocks)").arg(NiceSpan(2)));
            QCOMPARE(Targets(page)->itemText(8), QString("%1 (1008 blocks)").arg(NiceSpan(1008)));
            // Index 2 is the target of 6 blocks, used when none is stored.
            QCOMPARE(Targets(page)->currentIndex(), 2);
            // The consensus minimum of 1,000 bytes.
            QCOMPARE(CustomFee(page)->value(), CAmount{83});
            QVERIFY(page.findChild<QCheckBox*>("optInRBF")->isChecked());
            // A slider position of 0 is not migrated and its key stays. A real old position such
            // as 20 is converted and its key removed, as storedChoices shows.
            QVERIFY(settings.contains("nSmartFeeSliderPosition"));
            Targets(page)->setCurrentIndex(4);
        }
        QSettings settings;
        // Index 4, picked above, is kept as its number of blocks and not as its index.
        QCOMPARE(settings.value("nConfTarget").toInt(), 24);
        QCOMPARE(settings.value("nTransactionFee").toLongLong(), qint64{83});
        QCOMPARE(settings.value("nFeeRadio").toInt(), 0);
        QCOMPARE(settings.value("fFeeSectionMinimized").toBool(), true);
    }

    // Each case fills the store as an earlier run could have left it. A non-zero fee without a
    // radio choice counts as custom, a target of 2000 falls to the last entry, and a fee of -7 is
    // raised to the floor of 83.
    void storedChoices()
    {
        struct Case {
            const char* name;
            std::vector<std::pair<QString, QVariant>> stored;
            bool custom;
            int index;
            CAmount fee;
        } cases[]{
            {"old custom fee without a radio choice", {{"nTransactionFee", qint64{5000}}}, true, 2, 5000},
            {"old slider position 20", {{"nSmartFeeSliderPosition", 20}}, false, 2, 83},
            {"target beyond the table", {{"nConfTarget", 2000}}, false, 8, 83},
            {"stored target 144", {{"nConfTarget", 144}, {"nFeeRadio", 0}, {"nTransactionFee", qint64{5000}}}, false, 6, 5000},
            {"negative stored fee", {{"nTransactionFee", qint64{-7}}, {"nFeeRadio", 1}}, true, 2, 83},
        };
        const auto style{Style()};
        for (const Case& c : cases) {
            QSettings().clear();
            for (const auto& [key, value] : c.stored) QSettings().setValue(key, value);
            CoinWalletFixture f;
            WalletModel& model{f.Open()};
            SendCoinsDialog page{style.get()};
            // Checked before the model is attached, since the radio choice is already made in the
            // constructor. The target and the fee are read afterwards, when the list is filled and
            // the floor applied.
            QVERIFY2(page.findChild<QRadioButton*>("radioCustomFee")->isChecked() == c.custom, c.name);
            page.attachModel(&model);
            QVERIFY2(Targets(page)->currentIndex() == c.index, c.name);
            QVERIFY2(CustomFee(page)->value() == c.fee, c.name);
        }
        QSettings().clear();
        QSettings().setValue("nSmartFeeSliderPosition", 20);
        CoinWalletFixture f;
        WalletModel& model{f.Open()};
        SendCoinsDialog page{style.get()};
        page.attachModel(&model);
        // Position 20 is stored as a target of 5, not rounded to the table; the list shows index
        // 2, that is 6 blocks, for it. The old key is gone, so the conversion cannot run again
        // over a later choice.
        QCOMPARE(QSettings().value("nConfTarget").toInt(), 5);
        QVERIFY(!QSettings().contains("nSmartFeeSliderPosition"));
    }

    // The wallet's required fee is both the lowest value of the field and its step: a stored 1000
    // becomes 2000, and one step up gives 4000.
    void requiredFeeRaisesTheCustomFee()
    {
        QSettings().setValue("nTransactionFee", qint64{1000});
        CoinWalletFixture f;
        f.wallet->m_required_fee = 2000;
        WalletModel& model{f.Open()};
        const auto style{Style()};
        SendCoinsDialog page{style.get()};
        page.attachModel(&model);
        QCOMPARE(CustomFee(page)->value(), CAmount{2000});
        // The step is the required fee too.
        QAbstractSpinBox* spin{CustomFee(page)->findChild<QAbstractSpinBox*>()};
        spin->stepBy(1);
        QCOMPARE(CustomFee(page)->value(), CAmount{4000});
    }

    void choicesReachTheCoinSelection()
    {
        CoinWalletFixture f;
        // A wallet without keys can still prepare a transaction, so its watched coins must be
        // allowed in; m_include_watching below depends on this.
        f.wallet->m_private_keys_disabled = true;
        WalletModel& model{f.Open()};
        const auto style{Style()};
        SendCoinsDialog page{style.get()};
        page.attachModel(&model);
        page.findChild<QRadioButton*>("radioCustomFee")->click();
        QVERIFY(!Targets(page)->isEnabled());
        QVERIFY(CustomFee(page)->findChild<QAbstractSpinBox*>()->isEnabled());
        CustomFee(page)->setValue(4321);
        // The list is disabled while the custom fee is chosen, but that stops the user, not a
        // call. The target is still passed on, so 48 blocks arrives together with the custom rate.
        Targets(page)->setCurrentIndex(5);
        page.findChild<QCheckBox*>("optInRBF")->setChecked(false);
        page.syncCoinControl();
        // A reference to the page's own selection, so the last check sees the change made by a
        // later click without another sync.
        const wallet::CCoinControl& selection{page.coinSelection()};
        QVERIFY(selection.m_fee_rate == CFeeRate{4321});
        // The fallback values are chosen so that an unset option fails: 0 is no target in the
        // table, and the next line would read true instead of false.
        QCOMPARE(selection.m_conf_target.value_or(0), uint32_t{48});
        QCOMPARE(selection.m_replaceable.value_or(true), false);
        QVERIFY(selection.m_include_watching);
        // The recommended figure is the wallet's own: asked without the override.
        QVERIFY(f.wallet->m_last_fee_control && !f.wallet->m_last_fee_control->m_fee_rate);

        // Folded with the custom fee: its rate next to the headline.
        page.findChild<QPushButton*>("buttonMinimizeFee")->click();
        // 4321 base units per 1,000 virtual bytes, written with eight decimals.
        QVERIFY(Text(page, "labelFeeMinimized").contains("0.00004321"));
        QVERIFY(Text(page, "labelFeeMinimized").endsWith("/kvB"));
        page.findChild<QRadioButton*>("radioSmartFee")->click();
        // Going back to the recommended fee must empty the rate, not just ignore it: a rate left
        // in the selection would still override the estimate.
        QVERIFY(!selection.m_fee_rate);
    }

    void blockNotificationsAndFallbackWarning()
    {
        CoinWalletFixture f;
        f.wallet->m_reason = FeeReason::FALLBACK_FEE;
        WalletModel& model{f.Open()};
        const auto style{Style()};
        SendCoinsDialog page{style.get()};
        page.attachModel(&model);
        // The page learns of new blocks through this model; without it the signals emitted below
        // would reach nobody.
        page.attachClientModel(f.client.get());
        page.show();
        auto* warning{page.findChild<QLabel*>("fallbackFeeWarningLabel")};
        auto* not_ready{page.findChild<QLabel*>("labelSmartFee2")};
        page.findChild<QPushButton*>("buttonChooseFee")->click();
        QVERIFY(warning->isVisible());
        QVERIFY(not_ready->isVisible());
        QVERIFY(warning->styleSheet().startsWith("QLabel { color: #"));
        QVERIFY(warning->indent() > 0);

        // Changing the wallet's answer does not tell the page. It has to ask again, and the call
        // counter shows whether it did.
        f.wallet->m_reason = FeeReason::TARGET_85;
        const int calls{f.wallet->m_minimum_fee_calls};
        for (SynchronizationState state : {SynchronizationState::INIT_REINDEX, SynchronizationState::INIT_DOWNLOAD}) {
            Q_EMIT f.client->numBlocksChanged(10, QDateTime(), 0.5, SyncType::SYNC_BLOCKS, state);
        }
        // During a reindex or the initial download blocks come in quickly, and an estimate for
        // each would be wasted work. No call is made, and the warning stays although the wallet
        // would now answer differently.
        QCOMPARE(f.wallet->m_minimum_fee_calls, calls);
        QVERIFY(warning->isVisible());
        Q_EMIT f.client->numBlocksChanged(11, QDateTime(), 1.0, SyncType::SYNC_BLOCKS, SynchronizationState::POST_INIT);
        // Exactly one more call: a block after the initial download asks for the fee once, and the
        // new reason takes both notices away.
        QCOMPARE(f.wallet->m_minimum_fee_calls, calls + 1);
        QVERIFY(!warning->isVisible());
        QVERIFY(!not_ready->isVisible());
        // The 6 comes from the default target at index 2, as nothing is stored.
        QCOMPARE(Text(page, "labelFeeEstimation"), QString("Estimated to begin confirmation within 6 block(s)."));
    }

    /** Opening and folding the fee section from the keyboard leaves the focus on the section's
     *  button: the next key typed must not land in a payee's address. */
    void feeButtonsKeepTheFocus()
    {
        CoinWalletFixture f;
        WalletModel& model{f.Open()};
        const auto style{Style()};
        SendCoinsDialog page{style.get()};
        page.attachModel(&model);
        page.show();
        QApplication::setActiveWindow(&page);
        QVERIFY(QTest::qWaitForWindowActive(&page));
        // The address field is where a stray key would do harm: a line edit reached by Tab focus
        // selects its whole text, and the next letter would replace the address.
        auto* pay_to{Rows(page).front()->findChild<QLineEdit*>("payTo")};
        pay_to->setText(Address(1));
        auto* choose{page.findChild<QPushButton*>("buttonChooseFee")};
        auto* hide{page.findChild<QPushButton*>("buttonMinimizeFee")};
        QVERIFY(choose->isVisible());
        // Each press hides the pressed button and shows the other. Qt moves the focus on when the
        // focused widget is hidden, so the page must put it on the counterpart itself. The third
        // press opens the section again after a folding.
        for (QPushButton* pressed : {choose, hide, choose}) {
            pressed->setFocus(Qt::TabFocusReason);
            QTest::keyClick(pressed, Qt::Key_Space);
            QPushButton* other{pressed == choose ? hide : choose};
            QVERIFY(other->isVisible());
            QCOMPARE(QApplication::focusWidget(), other);
            QVERIFY(pay_to->selectedText().isEmpty());
            // Goes to whatever has the focus. A push button ignores the letter, so the address
            // must come out unchanged.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_X);
            QCOMPARE(pay_to->text(), Address(1));
        }
    }

private:
    static QString NiceSpan(int blocks);
};

QString SendFeeTests::NiceSpan(int blocks)
{
    // The expected text is worked out from the chain's block spacing, so it follows the chosen
    // chain instead of fixing a time; the chain must be chosen first.
    return GUIUtil::NiceTimeSpanText(blocks * Params().GetConsensus().nTargetBlockSpacing);
}

// Both classes use Q_OBJECT in a source file and not in a header, so the moc file is included at
// the end; without it their meta-objects would be missing when linking.
GUI_TEST_CLASS(SendCoinsDialogTests)
GUI_TEST_CLASS(SendFeeTests)

#include "sendcoinsdialog_tests.moc"
