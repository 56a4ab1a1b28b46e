// The receive page over a fake wallet: the address types offered for each set of key managers
// and the default, following the settings' default type and the wallet's ability to give out
// addresses (asked again only after the wallet's notifying call), each outcome of a request (made, SegWit declined, unlock refused, key generation
// failed) with the form cleared, Escape, the history's column widths and saved header, the
// context menu's copy entries, copying several rows, and removing rows of a sorted view.

#include <qt/platformstyle.h>
#include <qt/receivecoinsdialog.h>
#include <qt/receiverequestdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/test/guitests.h>
#include <qt/test/modalcloser.h>
#include <qt/test/receivingwallet.h>
#include <qt/test/wallettxfixture.h>
#include <qt/vorlaneamountfield.h>

#include <kernel/chainparams_select.h>
#include <script/key_io.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using walletfixture::Dest;

// The encoding depends on the chain chosen in initTestCase(), so call this only from code that
// runs after it, not from a static initialiser.
QString Text(const CTxDestination& dest) { return QString::fromStdString(DestinationToAddress(dest)); }

/** A stored request as the wallet keeps it. */
void StoreRequest(FakeWallet& wallet, int64_t id, int64_t date, const QString& label, CAmount amount, const QString& message = {})
{
    // The tests call this before Page::Open(), so the requests are already in the wallet when the
    // page's model is made.
    ReceiveRequestRecord rec;
    rec.id = id;
    rec.date = QDateTime::fromSecsSinceEpoch(date);
    // Dest() takes one byte, so ids must stay within 0 to 255 to give distinct addresses; 257
    // would give the same address as 1.
    rec.recipient.address = Text(Dest(static_cast<unsigned char>(id)));
    rec.recipient.label = label;
    rec.recipient.amount = amount;
    rec.recipient.message = message;
    // The key pairs the address with the id in decimal, and the value is the serialized record,
    // the form that removingRowsOfASortedView() reads back with Deserialize().
    wallet.m_requests[{rec.recipient.address.toStdString(), std::to_string(id)}] = rec.Serialize();
}

// For comparing lines whose order the test leaves open, such as the addresses of several copied
// rows.
QStringList Sorted(QStringList lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

QStringList ComboTexts(const QComboBox& combo)
{
    QStringList texts;
    for (int i = 0; i < combo.count(); ++i) texts << combo.itemText(i);
    return texts;
}

/** The enabled state of each context-menu entry when the menu opens; the menu is closed. */
QList<bool> MenuStates(ReceiveCoinsDialog& page)
{
    // Stays empty when no popup is up as the probe fires, which is how a caller tells "no menu"
    // from a menu whose entries are all disabled.
    QList<bool> states;
    // Scoped, so that a probe left waiting when no menu opened cannot fire later.
    QTimer probe;
    probe.setSingleShot(true);
    // Runs from the event loop, so it works whether the menu blocks in its own nested loop or is
    // merely shown. Closing the menu is what ends such a nested loop and lets the emission below
    // return.
    QObject::connect(&probe, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        for (QAction* action : menu->actions()) states << action->isEnabled();
        menu->close();
    });
    // Started before the signal is emitted, since a menu that blocks would otherwise never be
    // closed. The probe fires after 100 ms and the wait below lasts 150 ms, so it also gets its
    // turn when the emission returns at once.
    probe.start(100);
    auto* view = page.findChild<QTableView*>("recentRequestsView");
    // Emitting the view's signal directly stands for a right click. The position does not pick a
    // row, so the entries depend on the selection made beforehand.
    Q_EMIT view->customContextMenuRequested(QPoint(1, 1));
    QTest::qWait(150);
    return states;
}

} // namespace

// Qt Test runs each private slot as a test of its own, and the slots build their own Page with a
// fresh fake wallet. What can carry over between them is process-wide: the chain parameters, the
// platform style, the saved settings, the clipboard and the application font.
class ReceiveCoinsDialogTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<const PlatformStyle> m_style;

    // A receive page with the wallet and models behind it, plus shortcuts to its widgets. The
    // pointers are null until Open() and belong to the page, so they are valid only as long as it
    // lives.
    struct Page {
        // Must stay declared before the page: members are destroyed in reverse order, so the page
        // goes first and the models it is attached to outlive it.
        ReceivingFixture f;
        std::unique_ptr<ReceiveCoinsDialog> page;
        QComboBox* type{nullptr};
        QLineEdit* label{nullptr};
        QLineEdit* message{nullptr};
        VorlaneAmountField* amount{nullptr};
        QTableView* view{nullptr};
        QPushButton* receive{nullptr};

        // Set the wallet's types, default type, lock state and stored requests before this call,
        // as the page fills its type list and history from the model attached here. Later changes
        // reach the page only through signals.
        void Open(const PlatformStyle* style)
        {
            page = std::make_unique<ReceiveCoinsDialog>(style);
            page->attachModel(&f.Open());
            // The widgets are found by object name. A name changed in the page still compiles but
            // leaves a null pointer here, and the first test to use it crashes.
            type = page->findChild<QComboBox*>("addressType");
            label = page->findChild<QLineEdit*>("reqLabel");
            message = page->findChild<QLineEdit*>("reqMessage");
            amount = page->findChild<VorlaneAmountField*>("reqAmount");
            view = page->findChild<QTableView*>("recentRequestsView");
            receive = page->findChild<QPushButton*>("receiveButton");
        }
        void Fill(const QString& l, CAmount a, const QString& m)
        {
            label->setText(l);
            amount->setValue(a);
            message->setText(m);
        }
        // The type choice is left out on purpose, because clearing the form keeps it. An amount of
        // 0 counts as empty.
        bool FormEmpty() const { return label->text().isEmpty() && message->text().isEmpty() && amount->value() == 0; }
        /** Selects rows of the view (view order). */
        void Select(const std::vector<int>& rows)
        {
            // The Select flag below adds to what is selected, so without this the rows of an
            // earlier call would stay chosen. The Rows flag widens each index to its whole row.
            view->clearSelection();
            for (const int row : rows) {
                view->selectionModel()->select(view->model()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
            }
        }
        QStringList ViewLabels() const
        {
            QStringList labels;
            for (int row = 0; row < view->model()->rowCount(); ++row) {
                // Read through the view's own model, so the order is the sorted one on screen and
                // not the order of the requests model. The edit role gives the bare label, which
                // is "" for a request without one.
                labels << view->model()->index(row, RecentRequestsTableModel::Label).data(Qt::EditRole).toString();
            }
            return labels;
        }
    };

private Q_SLOTS:
    void initTestCase()
    {
        // Runs once before the tests. Addresses cannot be encoded until a chain is chosen.
        ChooseChainParams(ChainType::REGTEST);
        m_style.reset(PlatformStyle::forPlatform(QStringLiteral("other")));
    }

    // Runs before each test. A page restores the header state an earlier page saved, so without
    // this the width of 201 set in historyColumnsAndSavedHeader() would leak into tests that
    // expect the default columns and newest-first order.
    void init() { QSettings().remove(QStringLiteral("RecentRequestsViewHeaderState")); }

    void offeredTypesFollowTheKeyManagersAndDefault()
    {
        struct Case {
            std::set<OutputType> types;
            OutputType default_type;
            QStringList texts;
            QString current;
        };
        // Each case gives the wallet's types, its default type, the texts expected in the list and
        // the one expected to be current. The list runs Dilithium 87, Dilithium 44, SegWit
        // whatever the default is; the default only moves the current entry. A wallet with LEGACY
        // alone offers nothing, so the list is empty and so is the current text.
        const std::vector<Case> cases{
            {{OutputType::MLDSA87, OutputType::MLDSA44, OutputType::BECH32}, OutputType::MLDSA44,
             {"Dilithium 87", "Dilithium 44", "SegWit"}, "Dilithium 44"},
            {{OutputType::BECH32, OutputType::MLDSA87}, OutputType::BECH32, {"Dilithium 87", "SegWit"}, "SegWit"},
            // Without an ML-DSA-87 key manager the first offered type is current, unless it is the default.
            {{OutputType::MLDSA44, OutputType::BECH32}, OutputType::MLDSA87, {"Dilithium 44", "SegWit"}, "Dilithium 44"},
            {{OutputType::MLDSA44, OutputType::BECH32}, OutputType::BECH32, {"Dilithium 44", "SegWit"}, "SegWit"},
            {{OutputType::LEGACY}, OutputType::LEGACY, {}, ""},
        };
        for (const Case& c : cases) {
            Page p;
            p.f.wallet->m_types = c.types;
            p.f.wallet->m_default_type = c.default_type;
            p.Open(m_style.get());
            QCOMPARE(ComboTexts(*p.type), c.texts);
            QCOMPARE(p.type->currentText(), c.current);
            for (int i = 0; i < p.type->count(); ++i) {
                // Each entry carries its OutputType as an int under Qt::UserRole. The text and the
                // tooltip must both belong to that same type, or the user would be shown one type
                // and given another.
                const auto type = static_cast<OutputType>(p.type->itemData(i, Qt::UserRole).toInt());
                QCOMPARE(p.type->itemText(i), GetOutputTypeDisplay(type).first);
                QCOMPARE(p.type->itemData(i, Qt::ToolTipRole).toString(), GetOutputTypeDisplay(type).second);
            }
        }
    }

    void followsTheDefaultTypeSettingAndAddressSupply()
    {
        Page p;
        p.f.wallet->m_types = {OutputType::MLDSA87, OutputType::BECH32};
        p.Open(m_style.get());
        QCOMPARE(p.type->currentText(), QString("Dilithium 87"));
        // Only the signal is emitted; the stored option stays as it was. The page reacts within
        // the emission, so the new choice can be compared at once.
        Q_EMIT p.f.options.addresstypeChanged(OutputType::BECH32);
        QCOMPARE(p.type->currentText(), QString("SegWit"));
        // A type the page does not offer leaves the choice alone.
        Q_EMIT p.f.options.addresstypeChanged(OutputType::MLDSA44);
        QCOMPARE(p.type->currentText(), QString("SegWit"));

        QVERIFY(p.receive->isEnabled());
        p.f.wallet->m_can_produce = false;
        Q_EMIT p.f.model().canGetAddressesChanged();
        // Unlike the type change above, this one is checked with QTRY_VERIFY, which runs the event
        // loop: the page asks the wallet again only from a later event, for the reason given at
        // the next test.
        QTRY_VERIFY(!p.receive->isEnabled());
        p.f.wallet->m_can_produce = true;
        Q_EMIT p.f.model().canGetAddressesChanged();
        QTRY_VERIFY(p.receive->isEnabled());
    }

    /** The wallet tells of a change in its address supply from inside a top-up, with its key
     *  managers' locks held, on whatever thread made the call: the page asks it again only once
     *  that call has returned. */
    void addressSupplyIsAskedAfterTheNotifyingCall()
    {
        Page p;
        p.Open(m_style.get());
        int asked_inside{0};
        bool notifying{false};
        // Counts only the questions asked while the notifying call is still running. Questions
        // before or after it are expected and add 0.
        p.f.wallet->m_on_can_produce = [&] { asked_inside += notifying ? 1 : 0; };
        p.f.wallet->m_can_produce = false;
        notifying = true;
        // The wallet's own notification is called here, not the model's signal, so the whole path
        // from wallet to page is covered.
        p.f.wallet->m_can_get_addresses();
        notifying = false;
        QCOMPARE(asked_inside, 0);
        // The count of 0 alone would also hold for a page that never asked again. The button
        // turning off shows that the question did come, after the call had returned.
        QTRY_VERIFY(!p.receive->isEnabled());
    }

    void aRequestIsShownThenStored()
    {
        Page p;
        // Queues the address that the wallet hands out for the next request, so the stored address
        // can be compared with a known one.
        p.f.wallet->m_new_destinations.push_back(Dest(7));
        p.Open(m_style.get());
        p.page->show();
        p.Fill("rent", 150'000'000, "for May");
        p.receive->click();

        // Nothing was picked in the list, so the type asked for is the entry that was current when
        // the page opened.
        QCOMPARE(*p.f.wallet->m_last_type, OutputType::MLDSA87);
        const auto dialogs = p.page->findChildren<ReceiveRequestDialog*>();
        // The dialog is a child of the page and does not block, so click() has already returned
        // and the dialog can be looked up while it is still open.
        QCOMPARE(dialogs.size(), 1);
        QVERIFY(dialogs.first()->isVisible());
        QVERIFY(dialogs.first()->testAttribute(Qt::WA_DeleteOnClose));
        QCOMPARE(dialogs.first()->windowTitle(), QString("Request payment to rent"));

        RecentRequestsTableModel& requests = *p.f.model().recentRequestsModel();
        QCOMPARE(requests.rowCount(), 1);
        const SendCoinsRecipient& stored = requests.record(0).recipient;
        QCOMPARE(stored.address, Text(Dest(7)));
        QCOMPARE(stored.label, QString("rent"));
        QCOMPARE(stored.amount, CAmount{150'000'000});
        QCOMPARE(stored.message, QString("for May"));
        QCOMPARE(stored.version, 1);
        // The form is cleared once the request is stored, while the type stays for the next one.
        QVERIFY(p.FormEmpty());
        QCOMPARE(p.type->currentText(), QString("Dilithium 87"));
        dialogs.first()->close();
    }

    void refusedRequestsStoreNothing()
    {
        // One way for a request to fail: the wallet's state, the answers it gives, and the text of
        // the message box the user sees.
        struct Case {
            const char* name;
            bool segwit;
            bool locked;
            std::vector<util::Result<CTxDestination>> results;
            std::set<OutputType> types;
            QString box; ///< empty: the SegWit question is declined
        };
        std::vector<Case> cases;
        cases.push_back({"segwit declined", true, false, {}, {OutputType::MLDSA87, OutputType::BECH32}, ""});
        cases.push_back({"stays locked", false, true, {}, {OutputType::MLDSA87}, "Could not unlock wallet."});
        cases.push_back({"wallet's reason", false, false, {}, {OutputType::MLDSA87}, "no destination"});
        cases.push_back({"no types offered", false, false, {}, {}, "Could not generate new legacy address"});
        // Matched to the cases by position, so a case inserted further up must shift these
        // indices. The declined case gets no result, because the wallet must not be asked for an
        // address at all there.
        cases[1].results.push_back(util::Error{Untranslated("Error: Wallet locked, unable to create address")});
        cases[2].results.push_back(util::Error{Untranslated("no destination")});
        // An error without text makes the page use its own message, which names the type. With no
        // types offered the page falls back to LEGACY, hence "legacy" in the expected text.
        cases[3].results.push_back(util::Error{bilingual_str{}});
        for (Case& c : cases) {
            Page p;
            p.f.wallet->m_types = c.types;
            p.f.wallet->m_encrypted = c.locked;
            p.f.wallet->m_locked = c.locked;
            for (auto& result : c.results) p.f.wallet->m_new_destinations.push_back(std::move(result));
            p.Open(m_style.get());
            // The box takes its title from the page's window title, so a known one is set to
            // compare with.
            p.page->setWindowTitle("Receive");
            if (c.segwit) p.type->setCurrentText("SegWit");
            p.Fill("label", 5'000, "message");

            ModalCloser closer;
            // Arranged before the click, since the modal box keeps click() from returning until
            // something presses a button. The SegWit question is answered with No, and the plain
            // messages with Ok.
            closer.ThenPressInBox(c.box.isEmpty() ? QMessageBox::No : QMessageBox::Ok);
            p.receive->click();
            QVERIFY2(closer.Done(), c.name);
            QCOMPARE(closer.Boxes().front().title, QString("Receive"));
            if (c.box.isEmpty()) {
                QVERIFY(closer.Boxes().front().text.startsWith("SegWit is cheap, not quantum-safe (secp256k1)."));
                // The question comes before the wallet is asked, so declining uses up no address.
                QCOMPARE(p.f.wallet->m_new_destination_calls, 0);
                // Declining keeps the form, so the user can pick another type.
                QCOMPARE(p.label->text(), QString("label"));
                QCOMPARE(p.message->text(), QString("message"));
                QCOMPARE(p.amount->value(), CAmount{5'000});
            } else {
                QCOMPARE(closer.Boxes().front().text, c.box);
                // The other refusals come after the form was accepted, and they clear it although
                // nothing was stored.
                QVERIFY2(p.FormEmpty(), c.name);
            }
            if (c.types.empty()) QCOMPARE(*p.f.wallet->m_last_type, OutputType::LEGACY);
            // The model, the wallet's own store and the dialogs are checked separately, as a
            // failed request must leave a trace in none of them.
            QCOMPARE(p.f.model().recentRequestsModel()->rowCount(), 0);
            QVERIFY(p.f.wallet->m_requests.empty());
            QVERIFY(p.page->findChildren<ReceiveRequestDialog*>().isEmpty());
        }
    }

    void segwitConfirmedMakesTheAddress()
    {
        Page p;
        p.f.wallet->m_new_destinations.push_back(Dest(3));
        p.Open(m_style.get());
        p.type->setCurrentText("SegWit");
        ModalCloser closer;
        // The question is modal too, so the answer must be waiting before the click. After Yes the
        // request goes on as for any other type.
        closer.ThenPressInBox(QMessageBox::Yes);
        p.receive->click();
        QVERIFY(closer.Done());
        QCOMPARE(*p.f.wallet->m_last_type, OutputType::BECH32);
        QCOMPARE(p.f.model().recentRequestsModel()->rowCount(), 1);
        for (auto* dialog : p.page->findChildren<ReceiveRequestDialog*>()) dialog->close();
    }

    void escapeClearsTheFormButKeepsTheType()
    {
        Page p;
        p.Open(m_style.get());
        p.page->show();
        // Moves off the entry that is current at the start, so a reset of the type would show.
        p.type->setCurrentIndex(1);
        p.Fill("label", 12'345, "message");
        QTest::keyClick(p.page.get(), Qt::Key_Escape);
        QVERIFY(p.FormEmpty());
        QCOMPARE(p.type->currentIndex(), 1);
        // Escape would hide an ordinary dialog. The page sits in the main window, so it must stay
        // visible.
        QVERIFY(p.page->isVisible());
    }

    void historyColumnsAndSavedHeader()
    {
        {
            Page p;
            p.Open(m_style.get());
            p.page->resize(900, 400);
            p.page->show();
            QVERIFY(QTest::qWaitForWindowExposed(p.page.get()));
            // 130 at least; wider where a date needs it (datesShowWhole).
            QVERIFY(p.view->columnWidth(RecentRequestsTableModel::Date) >= 130);
            // 120 is asked for, but no column may be narrower than the fixer's minimum of 130.
            QCOMPARE(p.view->columnWidth(RecentRequestsTableModel::Label), std::max(120, p.view->horizontalHeader()->minimumSectionSize()));
            // Explains the comparison above: the label column asks for 120 but ends up at 130.
            QCOMPARE(p.view->horizontalHeader()->minimumSectionSize(), 130);
            QCOMPARE(p.view->columnWidth(RecentRequestsTableModel::Amount), 180);
            // The message column takes what the others leave.
            int total = 0;
            // All four columns together must fill the viewport, give or take 2 pixels. With the
            // date at 130, the label at 130 and the amount at 180, 440 are taken and the message
            // gets the rest of the roughly 900.
            for (int column = 0; column < 4; ++column) total += p.view->columnWidth(column);
            QVERIFY2(std::abs(total - p.view->viewport()->width()) <= 2,
                     qPrintable(QString("%1 of %2").arg(total).arg(p.view->viewport()->width())));
            QVERIFY(p.view->columnWidth(RecentRequestsTableModel::Message) > 130);
            QCOMPARE(p.view->horizontalHeader()->sortIndicatorSection(), int{RecentRequestsTableModel::Date});
            QCOMPARE(p.view->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
            // Above the minimum of 130 and unlike any default, so finding 201 again can only come
            // from the saved header. The block ends right after this because the first page must
            // be gone before the second one opens.
            p.view->setColumnWidth(RecentRequestsTableModel::Label, 201);
        }
        Page again;
        again.Open(m_style.get());
        QCOMPARE(again.view->columnWidth(RecentRequestsTableModel::Label), 201);
    }

    void datesShowWhole()
    {
        // With a font larger than the default width allows for (a large system font), the Date
        // column still holds a date whole, whichever month (the widest name need not be the
        // last month's) and with the header's sort mark beside its title.
        const QFont app_font = QApplication::font();
        // The size is scaled from the current font, so the test asks for more room than the
        // default on a machine with any font size. It is set before the page is built, so that the
        // page's widgets start out with it.
        QFont large = app_font;
        large.setPointSizeF(app_font.pointSizeF() * 1.6);
        QApplication::setFont(large);
        Page p;
        for (int month = 1; month <= 12; ++month) {
            // The 28th at 20:58 exists in every month and has two digits in the day, hour and
            // minute, so the rows differ in width mainly by the month's name.
            const QDateTime late_in_the_month{QDate{2000, month, 28}, QTime{20, 58}};
            StoreRequest(*p.f.wallet, month, late_in_the_month.toSecsSinceEpoch(), "", 0);
        }
        // 17 lies outside the ids 1 to 12 used above, so the new request has an address of its
        // own.
        p.f.wallet->m_new_destinations.push_back(Dest(17));
        p.Open(m_style.get());
        p.page->resize(900, 400);
        p.page->show();
        QVERIFY(QTest::qWaitForWindowExposed(p.page.get()));
        p.Fill("rent", 150'000'000, "for May");
        p.receive->click();
        for (auto* dialog : p.page->findChildren<ReceiveRequestDialog*>()) dialog->close();
        // The 12 stored requests and the one just made. The last one arrives after the columns
        // were laid out, so the column must hold it as well.
        QCOMPARE(p.view->model()->rowCount(), 13);
        // The delegate's own measure of the text, margins included.
        const int needed =
            static_cast<const QAbstractItemView*>(p.view)->sizeHintForColumn(RecentRequestsTableModel::Date);
        // The hint above is read through the base class because QTableView makes its override
        // protected. Both numbers are taken while the large font is still in force, as the hint
        // would shrink with the font.
        const int width = p.view->columnWidth(RecentRequestsTableModel::Date);
        // Put back before the check, since a failing QVERIFY2 returns from the test at once and
        // would leave the large font to the tests after it.
        QApplication::setFont(app_font);
        QVERIFY2(width >= needed, qPrintable(QString("%1 < %2").arg(width).arg(needed)));
    }

    void contextMenuEntriesFollowTheSelection()
    {
        Page p;
        StoreRequest(*p.f.wallet, 1, 1'700'000'100, "", 0);
        StoreRequest(*p.f.wallet, 2, 1'700'000'200, "paid", 2'000, "note");
        p.Open(m_style.get());
        p.page->show();
        // Newest first: row 0 is request 2.
        QCOMPARE(p.ViewLabels(), QStringList({"paid", ""}));

        // Nothing is selected yet, so no menu may open.
        QVERIFY(MenuStates(*p.page).isEmpty());
        p.Select({1});
        // Request 1 has no label, message or amount, so the last three entries are off, while the
        // first two work for any request.
        QCOMPARE(MenuStates(*p.page), (QList<bool>{true, true, false, false, false}));
        p.Select({0});
        QCOMPARE(MenuStates(*p.page), (QList<bool>{true, true, true, true, true}));
        p.Select({0, 1});
        // Row 1 lacks all three fields, yet the entries stay on because row 0 of the same
        // selection has them.
        QCOMPARE(MenuStates(*p.page), (QList<bool>{true, true, true, true, true}));
        // The buttons follow the selection too.
        auto* show = p.page->findChild<QPushButton*>("showRequestButton");
        auto* remove = p.page->findChild<QPushButton*>("removeRequestButton");
        QVERIFY(show->isEnabled() && remove->isEnabled());
        p.view->clearSelection();
        QVERIFY(!show->isEnabled() && !remove->isEnabled());
    }

    void copyingJoinsTheSelectedRows()
    {
        Page p;
        StoreRequest(*p.f.wallet, 1, 1'700'000'100, "", 0, "only message");
        StoreRequest(*p.f.wallet, 2, 1'700'000'200, "first", 123'456'789'000);
        p.Open(m_style.get());
        QClipboard* clipboard = QApplication::clipboard();
        // Calls a copy slot by name and returns the clipboard's lines in sorted order. A slot that
        // copies nothing leaves the marker text in place, so "untouched" means no copy, while an
        // empty line means a row whose field is empty.
        const auto copied = [&](const char* slot) {
            clipboard->setText("untouched");
            QMetaObject::invokeMethod(p.page.get(), slot);
            QStringList lines = clipboard->text().split('\n');
            std::sort(lines.begin(), lines.end());
            return lines;
        };
        QCOMPARE(copied("copyLabel"), QStringList({"untouched"}));
        p.Select({0, 1});
        QCOMPARE(copied("copyLabel"), QStringList({"", "first"}));
        QCOMPARE(copied("copyMessage"), QStringList({"", "only message"}));
        // 123,456,789,000 base units at 100,000,000 to the coin are 1234.56789000. The amount of 0
        // gives an empty line, not "0.00000000".
        QCOMPARE(copied("copyAmount"), QStringList({"", "1234.56789000"}));
        QCOMPARE(copied("copyAddress"), Sorted({Text(Dest(1)), Text(Dest(2))}));
        // Empty fields are left out of the link, so the first has only a message and the second
        // only an amount and a label. The address is upper-cased, and the space becomes %20.
        QCOMPARE(copied("copyURI"), Sorted({"halmiret:" + Text(Dest(1)).toUpper() + "?message=only%20message",
                                            "halmiret:" + Text(Dest(2)).toUpper() + "?amount=1234.56789000&label=first"}));
    }

    void removingRowsOfASortedView()
    {
        for (const int sort_column : {int{RecentRequestsTableModel::Date}, int{RecentRequestsTableModel::Label}}) {
            Page p;
            // Dates and labels run in opposite orders, so the two sorts differ.
            for (int i = 1; i <= 6; ++i) StoreRequest(*p.f.wallet, i, 1'700'000'000 + i * 100, QString("r%1").arg(7 - i), i * 1'000);
            p.Open(m_style.get());
            p.view->sortByColumn(sort_column, Qt::AscendingOrder);
            const QStringList before = p.ViewLabels();
            // Not contiguous and not in order, so removing one row must not shift the others still
            // to go. By date the view reads r6 to r1, so r5, r2 and r4 go and r6, r3, r1 stay; by
            // label it reads r1 to r6, so r2, r5 and r3 go and r1, r4, r6 stay.
            p.Select({1, 4, 2});
            const QStringList chosen{before[1], before[4], before[2]};
            p.page->findChild<QPushButton*>("removeRequestButton")->click();
            QStringList expected = before;
            for (const QString& label : chosen) expected.removeOne(label);
            QCOMPARE(p.ViewLabels(), expected);
            QCOMPARE(p.f.wallet->m_requests.size(), size_t{3});
            // The view could look right while the wallet lost other requests, so the labels still
            // stored are checked as well.
            for (const auto& [key, value] : p.f.wallet->m_requests) {
                QVERIFY(!chosen.contains(ReceiveRequestRecord::Deserialize(value).recipient.label));
            }
        }
    }

    void showOpensOneDialogPerSelectedRow()
    {
        Page p;
        StoreRequest(*p.f.wallet, 1, 1'700'000'100, "a", 0);
        StoreRequest(*p.f.wallet, 2, 1'700'000'200, "b", 0);
        p.Open(m_style.get());
        p.Select({0, 1});
        p.page->findChild<QPushButton*>("showRequestButton")->click();
        QStringList titles;
        for (auto* dialog : p.page->findChildren<ReceiveRequestDialog*>()) titles << dialog->windowTitle();
        // Sorted because the order in which the dialogs are opened is not part of what is checked.
        titles.sort();
        QCOMPARE(titles, QStringList({"Request payment to a", "Request payment to b"}));
        for (auto* dialog : p.page->findChildren<ReceiveRequestDialog*>()) dialog->close();
    }
};

GUI_TEST_CLASS(ReceiveCoinsDialogTests)
#include "receivecoinsdialog_tests.moc"
