// Coin control: the size and fee estimate of the summary (input kinds, outputs, change rules,
// the consensus floor, the labels and their "≈" and tool tips), and the coin control dialog
// (list and tree, numeric sorting, the tristate of a group holding a locked coin, select all,
// locking, Space and Escape, the stored view mode and sort order).

#include <qt/coincontroldialog.h>
#include <qt/coincontroltreewidget.h>
#include <qt/platformstyle.h>
#include <qt/test/coinwallet.h>
#include <qt/test/guitests.h>
#include <qt/test/shots.h>

#include <kernel/chainparams_select.h>
#include <script/key_io.h>
#include <script/modernsig.h>
#include <script/script.h>

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// Distinct values of `n` give distinct hashes, which is what lets the tests below tell keys and
// addresses apart by a small number.
uint160 H160(unsigned char n)
{
    uint160 h;
    h.data()[0] = n;
    return h;
}

uint256 H256(unsigned char n)
{
    uint256 h;
    h.data()[0] = n;
    return h;
}

CScript V0Script(unsigned char n) { return ScriptForDestination(WitnessV0KeyHash{H160(n)}); }
CScript PkHashScript(unsigned char n) { return ScriptForDestination(PKHash{H160(n)}); }
// The last argument picks the kind of key: 2 is ML-DSA-87 here, while inputSizes passes 1 for
// ML-DSA-44 and 9 for a kind the size code doesn't know.
CScript MlDsa87Script(unsigned char n) { return MlDsaKeyScript(H256(n), 1, 2); }

/** A key of `size` bytes whose first byte is `prefix`. */
CPubKey KeyOf(unsigned char prefix, size_t size)
{
    // The 0x11 filler isn't a real curve point; only the length matters to the size estimate.
    // Prefix and size have to agree (0x02 with 33, 0x04 with 65), because CPubKey derives its
    // length from the first byte, and `size` must be at least 1 for the write below.
    std::vector<unsigned char> bytes(size, 0x11);
    bytes[0] = prefix;
    return CPubKey{bytes};
}

/** The summary labels as both windows name them. */
struct SummaryDialog {
    // Owns the labels as their Qt parent, so the pointers in `labels` are valid just as long as
    // this object lives.
    QDialog dialog;
    std::map<QString, QLabel*> labels;

    explicit SummaryDialog(bool with_warning)
    {
        auto* layout = new QVBoxLayout(&dialog);
        for (const char* name : {"labelCoinControlQuantity", "labelCoinControlAmount", "labelCoinControlFee", "labelCoinControlAfterFee",
                                 "labelCoinControlBytes", "labelCoinControlChange", "labelCoinControlChangeText", "labelCoinControlFeeText",
                                 "labelCoinControlAfterFeeText", "labelCoinControlBytesText", "labelCoinControlInsuffFunds"}) {
            // Leaves this label out entirely, rather than hiding it, to test a window that has no
            // such label.
            if (!with_warning && QString(name) == "labelCoinControlInsuffFunds") continue;
            // The text "before" is a marker: a label that still shows it was not written by the
            // update under test.
            auto* label = new QLabel(QStringLiteral("before"), &dialog);
            // The update receives only the dialog, so the object name is what identifies a label
            // to it.
            label->setObjectName(name);
            layout->addWidget(label);
            labels[name] = label;
        }
    }
    // Uses at(), so a misspelled name throws; the tests that index `labels` directly would get a
    // null pointer instead.
    QString Text(const char* name) { return labels.at(name)->text(); }
    QString Plain(const char* name) { return CoinControlDialog::summaryLabelNumber(labels.at(name)); }
};

// Replaces the dialog's static list of recipient amounts and its fee flag. Both are shared by the
// whole process and read when figures are computed, so call this before computeFigures or
// updateSummaryLabels, and reset it afterwards.
void SetRecipients(std::vector<CAmount> amounts, bool subtract_fee)
{
    CoinControlDialog::pendingAmounts.clear();
    for (CAmount amount : amounts) CoinControlDialog::pendingAmounts.append(amount);
    CoinControlDialog::pendingSubtractFee = subtract_fee;
}

// The caller owns the style, while a dialog gets just the raw pointer. Tests declare the style
// before the dialog so that it is destroyed after it.
std::unique_ptr<PlatformStyle> Style() { return std::unique_ptr<PlatformStyle>(PlatformStyle::forPlatform("other")); }

/** Closes the context menu the slot under test opens, after `then` ran on it. */
void ClosePopupSoon()
{
    // Has to be armed before the menu opens: a menu running its own event loop doesn't return
    // until something closes it, and then this timer is what ends the wait.
    QTimer::singleShot(50, [] {
        if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    });
}

} // namespace

// Tests the static summary functions, mostly without building the real dialog. Each test prepares
// a fake wallet, opens a model on it, sets the recipients and then compares figures or label
// texts.
class CoinControlSummaryTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }
    // Qt runs this after each test, also after one that returned early on a failed check, so
    // recipients never leak into the next test through the static list.
    void cleanup() { SetRecipients({}, false); }

    void inputSizes()
    {
        CoinWalletFixture f;
        // Keys are registered for hashes 1 and 2 only. The 65-byte key is 32 bytes longer than the
        // 33-byte one, hence 180 against 148 below; hash 3 has no key and gets the compressed
        // size.
        f.wallet->m_pubkeys[KeyIdOfPKHash(PKHash{H160(1)})] = KeyOf(0x02, 33);
        f.wallet->m_pubkeys[KeyIdOfPKHash(PKHash{H160(2)})] = KeyOf(0x04, 65);
        uint256 hashes[3]{H256(1), H256(2), H256(3)};
        // `bytes` is the expected size of one input and `witness` the flag the function reports
        // through its reference argument. Scripts it can't size more precisely are expected to
        // give 148 without the flag. The witness part counts a quarter, rounded up: for ML-DSA-87,
        // 7,225 / 4 = 1,806.25 becomes 1,807, plus 41 is 1,848.
        struct Case {
            const char* name;
            CScript script;
            uint32_t bytes;
            bool witness;
        } cases[]{
            {"witness v0", V0Script(9), 67, true},
            {"witness v1", CScript() << OP_1 << std::vector<unsigned char>(32, 4), 57, true},
            {"compressed key behind a key hash", PkHashScript(1), 148, false},
            {"uncompressed key behind a key hash", PkHashScript(2), 180, false},
            {"key hash whose key the wallet lacks", PkHashScript(3), 148, false},
            {"script hash", ScriptForDestination(ScriptHash{H160(5)}), 148, false},
            {"no destination", CScript() << OP_RETURN, 148, false},
            // 41 + ceil((3 + 2,592 + 3 + 4,627) / 4)
            {"ML-DSA-87 key", MlDsa87Script(1), 1'848, true},
            // 41 + ceil((3 + 1,312 + 3 + 2,420) / 4)
            {"ML-DSA-44 key", MlDsaKeyScript(H256(1), 1, 1), 976, true},
            // two signers of 7,219-byte items and one empty item: 41 + ceil((2 * 7,222 + 1) / 4)
            {"ML-DSA-87 2-of-3 policy", *MlDsaPolicyScript(2, hashes, 3, 1, 2), 41 + 3'612, true},
            {"ML-DSA shape of an unknown kind", MlDsaKeyScript(H256(1), 1, 9), 148, false},
        };
        for (const Case& c : cases) {
            // Starts at false for each case, so a flag left over from the case before can't make
            // this one pass.
            bool witness{false};
            QCOMPARE(CoinControlInputBytes(c.script, *f.wallet, witness), c.bytes);
            QVERIFY2(witness == c.witness, c.name);
        }
        bool witness{false};
        // An unsupported witness version must throw instead of falling back to 148 like the other
        // unrecognized scripts; futureWitnessVersionKeepsLabels relies on that.
        QVERIFY_EXCEPTION_THROWN(CoinControlInputBytes(CScript() << OP_2 << std::vector<unsigned char>(32, 1), *f.wallet, witness),
                                 std::runtime_error);
    }

    void figures()
    {
        // Fee rate 1,000 per kvB (fee = size) unless the case sets one; dust rate 3,000.
        struct Case {
            const char* name;
            std::vector<CScript> inputs;
            std::vector<CAmount> values;
            std::vector<CAmount> recipients;
            bool subtract_fee;
            CAmount fee_per_kvb;
            CFeeRate dust_rate;
            uint32_t size;
            CAmount fee;
            CAmount change;
        } cases[]{
            {"v0 input, one recipient, change", {V0Script(1)}, {100'000}, {50'000}, false, 1000, CFeeRate{3000}, 148, 148, 49'852},
            {"v0 input, change exactly 0", {V0Script(1)}, {50'148}, {50'000}, false, 1000, CFeeRate{3000}, 114, 148, 0},
            {"ML-DSA-87 input, two recipients", {MlDsa87Script(1)}, {1'000'000}, {10'000, 20'000}, false, 1000, CFeeRate{3000}, 1'963, 1'963, 968'037},
            {"uncompressed key input", {PkHashScript(2)}, {100'000}, {50'000}, false, 1000, CFeeRate{3000}, 258, 258, 49'742},
            // Fee 0 from the wallet: the consensus floor 148 / 12 = 12 applies.
            {"dust change 45 joins the fee", {V0Script(1)}, {50'057}, {50'000}, false, 0, CFeeRate{250}, 114, 57, 0},
            {"change 46 is not dust", {V0Script(1)}, {50'058}, {50'000}, false, 0, CFeeRate{250}, 148, 12, 46},
            {"dust change with the fee subtracted", {V0Script(1)}, {50'045}, {50'000}, true, 0, CFeeRate{250}, 114, 57, 0},
            {"fee floor 18 for 226 bytes", {PkHashScript(3)}, {100'000}, {50'000}, false, 10, CFeeRate{3000}, 226, 18, 49'982},
            {"subtract fee, amount equals pay amount", {V0Script(1)}, {50'000}, {50'000}, true, 1000, CFeeRate{3000}, 114, 114, 0},
            {"coins short of the recipients", {V0Script(1)}, {10'000}, {50'000}, false, 1000, CFeeRate{3000}, 148, 148, -40'148},
            {"no recipients: two outputs, no change", {V0Script(1)}, {10'000}, {}, false, 1000, CFeeRate{3000}, 148, 148, 0},
            {"recipients of 0 keep their outputs", {V0Script(1)}, {10'000}, {0, 0}, false, 1000, CFeeRate{3000}, 182, 182, 0},
        };
        for (const Case& c : cases) {
            // A new fixture for each case keeps fee rates, coins and keys of one case out of the
            // next.
            CoinWalletFixture f;
            // Wallet and node values are set before Open() and the computation, so the model works
            // with the rates of this case from the start.
            f.wallet->m_fee_per_kvb = c.fee_per_kvb;
            f.node.m_dust_rate = c.dust_rate;
            f.wallet->m_pubkeys[KeyIdOfPKHash(PKHash{H160(2)})] = KeyOf(0x04, 65);
            wallet::CCoinControl selection;
            // The first argument is the address the coin is listed under and the second its
            // script. The address is the same throughout, so differences in size come from the
            // script alone.
            for (size_t i = 0; i < c.inputs.size(); ++i) selection.SelectInput(f.wallet->AddCoin(PKHash{H160(1)}, c.inputs[i], c.values[i]));
            WalletModel& model{f.Open()};
            SetRecipients(c.recipients, c.subtract_fee);
            const CoinControlFigures figures{CoinControlDialog::computeFigures(selection, &model)};
            QVERIFY2(figures.size == c.size, qPrintable(QString("%1: size %2").arg(c.name).arg(figures.size)));
            QVERIFY2(figures.fee == c.fee, qPrintable(QString("%1: fee %2").arg(c.name).arg(figures.fee)));
            QVERIFY2(figures.change == c.change, qPrintable(QString("%1: change %2").arg(c.name).arg(figures.change)));
            // The amount after the fee is clamped at zero, unlike the change, which may go
            // negative (-40,148 in the case short of coins).
            QCOMPARE(figures.after_fee, std::max<CAmount>(figures.amount - figures.fee, 0));
        }
    }

    // A selection can name coins that can't be counted. All three kinds are left out of the
    // figures, but only the spent coin is also removed from the selection, which computeFigures
    // therefore modifies.
    void unknownAndSpentCoins()
    {
        CoinWalletFixture f;
        wallet::CCoinControl selection;
        // The values 1,000, 2,000 and 4,000 have distinct sums, so a total of 1,000 proves that
        // just this coin was counted.
        const COutPoint good{f.wallet->AddCoin(PKHash{H160(1)}, V0Script(1), 1'000)};
        // A depth of -1 marks the coin as conflicted.
        const COutPoint conflicted{f.wallet->AddCoin(PKHash{H160(1)}, V0Script(1), 2'000, -1)};
        const COutPoint spent{f.wallet->AddCoin(PKHash{H160(1)}, V0Script(1), 4'000)};
        f.wallet->Find(spent)->out.is_spent = true;
        // No coin with this id was added to the wallet.
        const COutPoint unknown{Txid::FromUint256(H256(200)), 0};
        for (const COutPoint& o : {good, conflicted, spent, unknown}) selection.SelectInput(o);
        WalletModel& model{f.Open()};
        const CoinControlFigures figures{CoinControlDialog::computeFigures(selection, &model)};
        QCOMPARE(figures.quantity, 1u);
        QCOMPARE(figures.amount, CAmount{1'000});
        QVERIFY(selection.IsInputSelected(conflicted));
        QVERIFY(selection.IsInputSelected(unknown));
        QVERIFY(!selection.IsInputSelected(spent));
    }

    void labels()
    {
        CoinWalletFixture f;
        // A fixed fee of 150 differs from the size of 148, so the fee can't be mistaken for the
        // size, and the tool tip gets a ratio other than 1.
        f.wallet->m_fixed_fee = 150;
        wallet::CCoinControl selection;
        selection.SelectInput(f.wallet->AddCoin(PKHash{H160(1)}, V0Script(1), 100'000));
        WalletModel& model{f.Open()};
        SummaryDialog d{/*with_warning=*/true};

        SetRecipients({50'000}, false);
        CoinControlDialog::updateSummaryLabels(selection, &model, &d.dialog);
        QCOMPARE(d.Text("labelCoinControlQuantity"), QString("1"));
        QCOMPARE(d.Text("labelCoinControlBytes"), QString("\u2248148"));
        QVERIFY(d.Text("labelCoinControlFee").startsWith("\u2248"));
        QVERIFY(d.Text("labelCoinControlAfterFee").startsWith("\u2248"));
        QVERIFY(d.Text("labelCoinControlChange").startsWith("\u2248"));
        QVERIFY(!d.Text("labelCoinControlAmount").startsWith("\u2248"));
        // The tolerance is the fee per byte: 150 / 148 = 1.01351.
        QCOMPARE(d.labels["labelCoinControlFee"]->toolTip(), QString("Can vary +/- 1.01351 token(s) per input."));
        QCOMPARE(d.labels["labelCoinControlFeeText"]->toolTip(), d.labels["labelCoinControlFee"]->toolTip());
        QCOMPARE(d.labels["labelCoinControlChangeText"]->toolTip(), d.labels["labelCoinControlChange"]->toolTip());
        QVERIFY(d.labels["labelCoinControlChange"]->isEnabled());
        QVERIFY(d.labels["labelCoinControlInsuffFunds"]->isHidden());
        // Amounts have eight decimals, so 100,000 reads 0.00100000. The change below is 100,000 -
        // 50,000 - 150 = 49,850.
        QCOMPARE(d.Plain("labelCoinControlAmount"), QString("0.00100000"));
        QCOMPARE(d.Plain("labelCoinControlChange"), QString("0.00049850"));

        // Not covered: the change is negative, has no "≈", and the warning shows.
        SetRecipients({200'000}, false);
        CoinControlDialog::updateSummaryLabels(selection, &model, &d.dialog);
        // 100,000 - 200,000 - 150 = -100,150.
        QVERIFY(d.Text("labelCoinControlChange").contains("-0.00100150"));
        QVERIFY(!d.Text("labelCoinControlChange").startsWith("\u2248"));
        // isHidden() looks at the label's own state. The dialog is never shown, so isVisible()
        // would be false whatever the update did.
        QVERIFY(!d.labels["labelCoinControlInsuffFunds"]->isHidden());

        // The fee taken from the amount: the change has no "≈".
        SetRecipients({50'000}, true);
        CoinControlDialog::updateSummaryLabels(selection, &model, &d.dialog);
        // The change is now 100,000 - 50,000 however the fee turns out, so it is exact and not an
        // estimate.
        QVERIFY(!d.Text("labelCoinControlChange").startsWith("\u2248"));

        // Nothing selected: zeros, a plain "0" for the size, the tool tip with 0.
        wallet::CCoinControl none;
        SetRecipients({}, false);
        CoinControlDialog::updateSummaryLabels(none, &model, &d.dialog);
        QCOMPARE(d.Text("labelCoinControlQuantity"), QString("0"));
        QCOMPARE(d.Text("labelCoinControlBytes"), QString("0"));
        QVERIFY(!d.Text("labelCoinControlFee").startsWith("\u2248"));
        QCOMPARE(d.labels["labelCoinControlFee"]->toolTip(), QString("Can vary +/- 0 token(s) per input."));
        QVERIFY(!d.labels["labelCoinControlChange"]->isEnabled());
        QVERIFY(!d.labels["labelCoinControlChangeText"]->isEnabled());

        // Without the optional warning label nothing breaks; without a model nothing changes.
        SummaryDialog bare{/*with_warning=*/false};
        CoinControlDialog::updateSummaryLabels(selection, &model, &bare.dialog);
        QCOMPARE(bare.Text("labelCoinControlQuantity"), QString("1"));
        SummaryDialog untouched{/*with_warning=*/true};
        // A null model makes the update return before it writes a label, so the marker text stays.
        CoinControlDialog::updateSummaryLabels(selection, nullptr, &untouched.dialog);
        QCOMPARE(untouched.Text("labelCoinControlQuantity"), QString("before"));
    }

    // Computing the figures throws for witness version 3. This must happen before the first label
    // is written, or the summary would mix new and old values.
    void futureWitnessVersionKeepsLabels()
    {
        CoinWalletFixture f;
        wallet::CCoinControl selection;
        selection.SelectInput(f.wallet->AddCoin(PKHash{H160(1)}, CScript() << OP_3 << std::vector<unsigned char>(32, 1), 1'000));
        WalletModel& model{f.Open()};
        SummaryDialog d{/*with_warning=*/true};
        QVERIFY_EXCEPTION_THROWN(CoinControlDialog::updateSummaryLabels(selection, &model, &d.dialog), std::runtime_error);
        QCOMPARE(d.Text("labelCoinControlQuantity"), QString("before"));
        // The dialog catches it: opening over such a selection shows the list, no exception.
        const auto style{Style()};
        CoinControlDialog dialog{selection, &model, style.get()};
        // The constructor must survive the exception too; the quantity then reads "0" although one
        // coin is selected.
        QCOMPARE(dialog.findChild<QLabel*>("labelCoinControlQuantity")->text(), QString("0"));
    }
};

// Drives the real dialog through its widgets: header clicks, check states, menu actions and keys.
// The tests then look at both the rows and the CCoinControl passed in, which the dialog changes
// directly.
class CoinControlDialogTests : public QObject
{
    Q_OBJECT

    static QTreeWidget* Tree(CoinControlDialog& d) { return d.findChild<QTreeWidget*>("treeWidget"); }
    // Reads top-level rows in the order shown. In list mode these are the coins; in tree mode they
    // would be the groups.
    static std::vector<QString> Column(QTreeWidget* tree, int column)
    {
        std::vector<QString> out;
        for (int i = 0; i < tree->topLevelItemCount(); ++i) out.push_back(tree->topLevelItem(i)->text(column));
        return out;
    }
    // Finds a coin by the transaction id and output index stored under the address column's user
    // roles, not by its text. The iterator also visits children, so it works in both view modes.
    // Returns null if the coin has no row.
    static QTreeWidgetItem* RowOf(QTreeWidget* tree, const COutPoint& outpoint)
    {
        QTreeWidgetItemIterator it(tree);
        for (; *it; ++it) {
            if ((*it)->data(CoinControlDialog::COLUMN_ADDRESS, Qt::UserRole).toString() == QString::fromStdString(outpoint.hash.GetHex()) &&
                (*it)->data(CoinControlDialog::COLUMN_ADDRESS, Qt::UserRole + 1).toUInt() == outpoint.n) {
                return *it;
            }
        }
        return nullptr;
    }
    /** Opens the row's context menu and runs the action of that text; false when the menu
     *  offered it disabled (or not at all). */
    static bool RunMenuAction(CoinControlDialog& d, QTreeWidgetItem* row, const QString& text)
    {
        QTreeWidget* tree{Tree(d)};
        // A row inside a collapsed group has an empty rectangle, so its centre would not point at
        // the row.
        if (row->parent()) row->parent()->setExpanded(true);
        ClosePopupSoon();
        // The slot is called by name at run time, so renaming it still compiles and shows up only
        // when the test runs.
        QMetaObject::invokeMethod(&d, "showMenu", Q_ARG(QPoint, tree->visualItemRect(row).center()));
        // Takes the first QMenu found below the dialog. Its actions keep the enabled state they
        // were given on opening, so they can be checked and triggered after the menu has closed.
        for (QAction* action : d.findChildren<QMenu*>().front()->actions()) {
            if (action->text() == text && action->isEnabled()) {
                action->trigger();
                return true;
            }
        }
        return false;
    }

private Q_SLOTS:
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }
    // View mode and sort order are kept in QSettings, so without this a test would start with what
    // an earlier one stored.
    void init() { QSettings().clear(); }

    void sortsByNumbersAndHeaderClicks()
    {
        CoinWalletFixture f;
        // Amount and date grow with the depth, so one list of confirmations describes the order
        // for all three columns. The depths expose sorting by text, which would give 9, 2, 100, 10
        // in descending order instead of 100, 10, 9, 2.
        for (int depth : {9, 10, 100, 2}) f.wallet->AddCoin(PKHash{H160(1)}, V0Script(1), 1'000 * depth, depth, 1'700'000'000 + depth);
        wallet::CCoinControl selection;
        const auto style{Style()};
        CoinControlDialog d{selection, &f.Open(), style.get()};
        QTreeWidget* tree{Tree(d)};
        QHeaderView* header{tree->header()};
        // No stored order: amount, largest first, indicator on "Amount".
        QCOMPARE(header->sortIndicatorSection(), int(CoinControlDialog::COLUMN_AMOUNT));
        QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
        QCOMPARE(Column(tree, CoinControlDialog::COLUMN_CONFIRMATIONS), (std::vector<QString>{"100", "10", "9", "2"}));

        // The clicks build on each other. A second click on the sorted column reverses it, while a
        // newly chosen number or date column starts with the largest first.
        struct Click {
            int column;
            std::vector<QString> confirmations;
            Qt::SortOrder order;
        } clicks[]{
            {CoinControlDialog::COLUMN_AMOUNT, {"2", "9", "10", "100"}, Qt::AscendingOrder},
            {CoinControlDialog::COLUMN_CONFIRMATIONS, {"100", "10", "9", "2"}, Qt::DescendingOrder},
            {CoinControlDialog::COLUMN_CONFIRMATIONS, {"2", "9", "10", "100"}, Qt::AscendingOrder},
            {CoinControlDialog::COLUMN_DATE, {"100", "10", "9", "2"}, Qt::DescendingOrder},
            // Column 0 changes nothing and puts the indicator back.
            {CoinControlDialog::COLUMN_CHECKBOX, {"100", "10", "9", "2"}, Qt::DescendingOrder},
        };
        for (const Click& click : clicks) {
            // Emits the signal directly instead of simulating the mouse, so the order and
            // indicator checked next are the work of the dialog's handler.
            header->sectionClicked(click.column);
            QCOMPARE(Column(tree, CoinControlDialog::COLUMN_CONFIRMATIONS), click.confirmations);
            QCOMPARE(header->sortIndicatorOrder(), click.order);
        }
        QCOMPARE(header->sortIndicatorSection(), int(CoinControlDialog::COLUMN_DATE));
        // A text column starts ascending, unlike the numeric ones.
        header->sectionClicked(CoinControlDialog::COLUMN_LABEL);
        QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
    }

    void treeGroupWithLockedCoin()
    {
        CoinWalletFixture f;
        const CTxDestination group{WitnessV0KeyHash{H160(1)}};
        const COutPoint own{f.wallet->AddCoin(group, V0Script(1), 1'000)};
        // Listed under the group's address but paying to key hash 2, which makes it change. The
        // OP_TRUE coin below has no address at all and is labelled as change too.
        const COutPoint change{f.wallet->AddCoin(group, V0Script(2), 2'000)};
        const COutPoint locked{f.wallet->AddCoin(group, V0Script(1), 4'000)};
        const COutPoint scriptless{f.wallet->AddCoin(group, CScript() << OP_TRUE, 8'000)};
        f.wallet->m_locked[locked] = true;
        f.wallet->m_addresses.emplace_back(group, wallet::ISMINE_SPENDABLE, wallet::AddressPurpose::RECEIVE, "rent");
        // False means tree mode. It must be stored before the dialog is built, since the view is
        // set up in the constructor.
        QSettings().setValue("nCoinControlMode", false);
        wallet::CCoinControl selection;
        // Locked and pre-selected: dropped when the view is built.
        selection.SelectInput(locked);
        const auto style{Style()};
        CoinControlDialog d{selection, &f.Open(), style.get()};
        QVERIFY(!selection.IsInputSelected(locked));
        QTreeWidget* tree{Tree(d)};
        QCOMPARE(tree->topLevelItemCount(), 1);
        QTreeWidgetItem* top{tree->topLevelItem(0)};
        // The count includes the locked coin.
        QCOMPARE(top->text(CoinControlDialog::COLUMN_CHECKBOX), QString("(4)"));
        QCOMPARE(top->text(CoinControlDialog::COLUMN_LABEL), QString("rent"));
        // A long address is shortened in the middle, with all of it in its tooltip; dates show whole.
        QCOMPARE(top->toolTip(CoinControlDialog::COLUMN_ADDRESS), QString::fromStdString(DestinationToAddress(group)));
        // A coin on the group's own address leaves the column empty, as the group row already
        // shows it.
        QVERIFY(RowRowText(RowOf(tree, own), CoinControlDialog::COLUMN_ADDRESS).isEmpty());
        QCOMPARE(RowOf(tree, change)->text(CoinControlDialog::COLUMN_LABEL), QString("(change)"));
        QCOMPARE(RowOf(tree, change)->toolTip(CoinControlDialog::COLUMN_LABEL),
                 QString("change from rent (%1)").arg(QString::fromStdString(DestinationToAddress(group))));
        QCOMPARE(RowOf(tree, scriptless)->text(CoinControlDialog::COLUMN_LABEL), QString("(change)"));
        QVERIFY(RowOf(tree, locked)->isDisabled());
        const QString date{RowOf(tree, own)->text(CoinControlDialog::COLUMN_DATE)};
        QVERIFY2(QFontMetrics{tree->font()}.horizontalAdvance(date) + 4 <= tree->columnWidth(CoinControlDialog::COLUMN_DATE), qPrintable(date));
        QVERIFY(!RowOf(tree, locked)->icon(CoinControlDialog::COLUMN_CHECKBOX).isNull());

        // Ticking the group passes the tick to its children. The locked one refuses it, so three
        // of four are ticked and the group itself drops to partially checked.
        top->setCheckState(CoinControlDialog::COLUMN_CHECKBOX, Qt::Checked);
        QVERIFY(selection.IsInputSelected(own));
        QVERIFY(selection.IsInputSelected(change));
        QVERIFY(!selection.IsInputSelected(locked));
        QCOMPARE(RowOf(tree, locked)->checkState(CoinControlDialog::COLUMN_CHECKBOX), Qt::Unchecked);
        QCOMPARE(top->checkState(CoinControlDialog::COLUMN_CHECKBOX), Qt::PartiallyChecked);
        QCOMPARE(d.findChild<QLabel*>("labelCoinControlQuantity")->text(), QString("3"));

        // A group row stands for no single coin, so actions that need one are disabled on it.
        QVERIFY(!RunMenuAction(d, top, "L&ock unspent"));
        QVERIFY(!RunMenuAction(d, top, "Copy transaction &ID and output index"));
        // Copying from a coin on the group's own address gives the group's label and address.
        QVERIFY(RunMenuAction(d, RowOf(tree, own), "Copy &label"));
        QCOMPARE(QApplication::clipboard()->text(), QString("rent"));
        QVERIFY(RunMenuAction(d, RowOf(tree, own), "Copy transaction &ID and output index"));
        QCOMPARE(QApplication::clipboard()->text(), QString("%1:%2").arg(QString::fromStdString(own.hash.GetHex())).arg(own.n));
    }

    void selectAllAndLocking()
    {
        CoinWalletFixture f;
        std::vector<COutPoint> coins;
        for (int i = 1; i <= 3; ++i) coins.push_back(f.wallet->AddCoin(WitnessV0KeyHash{H160(uint8_t(i))}, V0Script(uint8_t(i)), 1'000 * i));
        // The entry itself locks the coin, not its value: it is false here and the label still
        // counts one locked coin.
        f.wallet->m_locked[coins[2]] = false;
        wallet::CCoinControl selection;
        // Selected but unknown to the wallet, so it has no row. The first click on the button must
        // still select all, which shows that it goes by the visible ticks and not by the
        // selection.
        const COutPoint hidden{Txid::FromUint256(H256(99)), 1};
        selection.SelectInput(hidden);
        const auto style{Style()};
        CoinControlDialog d{selection, &f.Open(), style.get()};
        QTreeWidget* tree{Tree(d)};
        QLabel* locked_label{d.findChild<QLabel*>("labelLocked")};
        QCOMPARE(locked_label->text(), QString("(1 locked)"));
        auto* select_all{d.findChild<QPushButton*>("pushButtonSelectAll")};

        const int fee_calls{f.wallet->m_minimum_fee_calls};
        select_all->click();
        QVERIFY(selection.IsInputSelected(coins[0]) && selection.IsInputSelected(coins[1]));
        QVERIFY(!selection.IsInputSelected(coins[2]));
        // Ticking two rows at once computes the fee once, not once for each row.
        QCOMPARE(f.wallet->m_minimum_fee_calls, fee_calls + 1);
        // With ticks: everything goes, the coin not shown too.
        select_all->click();
        QVERIFY(!selection.HasSelectedInputs());

        QTreeWidgetItem* row{RowOf(tree, coins[0])};
        row->setCheckState(CoinControlDialog::COLUMN_CHECKBOX, Qt::Checked);
        // Unlock is offered only for a locked coin.
        QVERIFY(!RunMenuAction(d, row, "&Unlock unspent"));
        QVERIFY(RunMenuAction(d, row, "L&ock unspent"));
        // Locking a ticked coin also removes it from the selection, and so from the quantity
        // below.
        QVERIFY(!selection.IsInputSelected(coins[0]));
        QCOMPARE(row->checkState(CoinControlDialog::COLUMN_CHECKBOX), Qt::Unchecked);
        QVERIFY(row->isDisabled());
        QCOMPARE(f.wallet->m_locked.at(coins[0]), true);
        QCOMPARE(locked_label->text(), QString("(2 locked)"));
        QCOMPARE(d.findChild<QLabel*>("labelCoinControlQuantity")->text(), QString("0"));

        QVERIFY(RunMenuAction(d, row, "&Unlock unspent"));
        QVERIFY(!row->isDisabled());
        // Unlocking doesn't bring back the tick that locking removed.
        QCOMPARE(row->checkState(CoinControlDialog::COLUMN_CHECKBOX), Qt::Unchecked);
        QVERIFY(RunMenuAction(d, RowOf(tree, coins[2]), "&Unlock unspent"));
        // With no locked coin left the label is hidden rather than showing a zero.
        QVERIFY(locked_label->isHidden());
    }

    void spaceAndEscape()
    {
        CoinWalletFixture f;
        std::vector<COutPoint> coins;
        for (int i = 1; i <= 4; ++i) coins.push_back(f.wallet->AddCoin(WitnessV0KeyHash{H160(uint8_t(i))}, V0Script(uint8_t(i)), 1'000 * i));
        wallet::CCoinControl selection;
        selection.SelectInput(coins[0]);
        const auto style{Style()};
        CoinControlDialog d{selection, &f.Open(), style.get()};
        // Shown so that the visibility check at the end means something.
        d.show();
        QTreeWidget* tree{Tree(d)};
        for (int i = 0; i < 3; ++i) RowOf(tree, coins[i])->setSelected(true);
        // Space flips each highlighted row separately: the first was ticked and loses its tick,
        // the next two gain one, and the fourth isn't highlighted and stays as it was.
        QTest::keyClick(tree, Qt::Key_Space);
        QVERIFY(!selection.IsInputSelected(coins[0]));
        QVERIFY(selection.IsInputSelected(coins[1]) && selection.IsInputSelected(coins[2]));
        QVERIFY(!selection.IsInputSelected(coins[3]));
        QTest::keyClick(tree, Qt::Key_Escape);
        // QDialog normally rejects on Escape; this dialog accepts. The changes are already in the
        // selection by then.
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QVERIFY(!d.isVisible());
    }

    void storedModeAndSort()
    {
        CoinWalletFixture f;
        f.wallet->AddCoin(PKHash{H160(1)}, V0Script(1), 1'000);
        WalletModel& model{f.Open()};
        const auto style{Style()};
        wallet::CCoinControl selection;
        {
            // The inner scope destroys this dialog before the next one reads the settings.
            CoinControlDialog d{selection, &model, style.get()};
            d.findChild<QRadioButton*>("radioTreeMode")->click();
            Tree(d)->header()->sectionClicked(CoinControlDialog::COLUMN_DATE);
        }
        {
            CoinControlDialog d{selection, &model, style.get()};
            QVERIFY(d.findChild<QRadioButton*>("radioTreeMode")->isChecked());
            QCOMPARE(Tree(d)->header()->sortIndicatorSection(), int(CoinControlDialog::COLUMN_DATE));
            QCOMPARE(Tree(d)->header()->sortIndicatorOrder(), Qt::DescendingOrder);
            QCOMPARE(Tree(d)->topLevelItemCount(), 1);
            // A child below the row proves tree mode; in list mode the single coin would be a
            // top-level row without children.
            QCOMPARE(Tree(d)->topLevelItem(0)->childCount(), 1);
        }
        // Hand-edited values out of range give the default order.
        struct Stored {
            QVariant column;
            QVariant order;
        } bad[]{{7, 0}, {-1, 1}, {2, 5}, {"x", 0}};
        for (const Stored& s : bad) {
            QSettings().setValue("nCoinControlSortColumn", s.column);
            QSettings().setValue("nCoinControlSortOrder", s.order);
            CoinControlDialog d{selection, &model, style.get()};
            QCOMPARE(Tree(d)->header()->sortIndicatorSection(), int(CoinControlDialog::COLUMN_AMOUNT));
            QCOMPARE(Tree(d)->header()->sortIndicatorOrder(), Qt::DescendingOrder);
        }
    }

    /** The summary's groups take one row where the dialog is wide and two where it is narrow;
     *  either way the summary is as tall as the rows it shows, with no blank band below them
     *  that the coins' list could have had. */
    void summaryAsTallAsItsRows()
    {
        CoinWalletFixture f;
        wallet::CCoinControl selection;
        WalletModel& model{f.Open()};
        const auto style{Style()};
        CoinControlDialog dialog{selection, &model, style.get()};
        auto* summary{dialog.findChild<QWidget*>("summaryPanel")};
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The second width is the narrowest the layout asks for, which forces the groups onto two
        // rows.
        for (const int width : {1200, dialog.minimumSizeHint().width()}) {
            dialog.resize(width, 700);
            // Lets the layout react to the new size before geometry is read.
            QApplication::processEvents();
            int bottom{0};
            for (QLabel* label : summary->findChildren<QLabel*>()) {
                // Hidden labels, such as the warning, keep a geometry but take no row, so they
                // must not count.
                if (label->isVisibleTo(&dialog)) bottom = std::max(bottom, label->geometry().bottom());
            }
            const QString where{
                QString("%1 wide: summary %2 high, rows end at %3").arg(width).arg(summary->height()).arg(bottom)};
            // QRect::bottom() is the last pixel inside the rectangle, one less than top plus
            // height, so one of the four pixels allowed is used up by that alone.
            QVERIFY2(summary->height() - summary->contentsMargins().bottom() - bottom <= 4, qPrintable(where));
        }
    }

    void shots()
    {
        if (ShotsDir().isEmpty()) QSKIP("no HALMIRET_GUI_SHOTS");
        CoinWalletFixture f;
        // The remainders spread six coins over two addresses and three scripts. Script and address
        // match for i = 1 and i = 6; the other four appear as change, so the tree picture shows
        // both kinds.
        for (int i = 1; i <= 6; ++i) {
            f.wallet->AddCoin(WitnessV0KeyHash{H160(uint8_t(1 + i % 2))}, V0Script(uint8_t(1 + i % 3)), 12'345'678 * i, i * 3);
        }
        f.wallet->m_locked[f.wallet->m_coins[1].outpoint] = true;
        f.wallet->m_addresses.emplace_back(WitnessV0KeyHash{H160(1)}, wallet::ISMINE_SPENDABLE, wallet::AddressPurpose::RECEIVE, "savings");
        wallet::CCoinControl selection;
        selection.SelectInput(f.wallet->m_coins[0].outpoint);
        selection.SelectInput(f.wallet->m_coins[2].outpoint);
        SetRecipients({10'000'000}, false);
        WalletModel& model{f.Open()};
        const auto style{Style()};
        {
            CoinControlDialog d{selection, &model, style.get()};
            SaveShot(d, "coincontrol-list");
            d.findChild<QRadioButton*>("radioTreeMode")->click();
            SaveShot(d, "coincontrol-tree");
        }
        // This class has no cleanup slot, so the static recipients are cleared here; otherwise
        // later dialogs would count them in their summary.
        SetRecipients({}, false);
    }

private:
    // A missing row gives a non-empty text, so the emptiness check in treeGroupWithLockedCoin
    // fails with a message instead of dereferencing null.
    static QString RowRowText(QTreeWidgetItem* row, int column) { return row ? row->text(column) : QStringLiteral("missing"); }
};

// Both classes use Q_OBJECT in a .cpp file, so the moc output has to be included after their
// definitions; without it their meta-objects would be undefined at link time.
GUI_TEST_CLASS(CoinControlSummaryTests)
GUI_TEST_CLASS(CoinControlDialogTests)

#include "coincontrol_tests.moc"
