// The address book page over a wallet model on a fake wallet: the wildcard search (kind,
// case, "(no label)", hidden entries), the buttons, menu and titles of every mode and tab, the
// picker's outcome, copying, deleting, the new sending address selected on arrival (or not,
// when the search hides it), relabelling through the editor, and the export of what the table
// shows, with its failure box.

#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/editaddressdialog.h>
#include <qt/platformstyle.h>
#include <qt/test/guitests.h>
#include <qt/test/modalcloser.h>
#include <qt/test/shots.h>
#include <qt/test/walletmodelfixture.h>

#include <kernel/chainparams_select.h>
#include <script/key_io.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFile>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

using wallet::AddressPurpose;

namespace {

// Only the first byte of the hash is set, the rest stays zero. The same n gives the same
// destination, so a test can name an entry by its number and different numbers never collide.
CTxDestination Dest(unsigned char n)
{
    uint160 h;
    h.data()[0] = n;
    return WitnessV0KeyHash{h};
}

// The encoding depends on the selected chain, so initTestCase has to run first.
QString Text(const CTxDestination& dest) { return QString::fromStdString(DestinationToAddress(dest)); }

/** A wallet with three sending entries (one unlabelled), one receiving and one hidden. */
struct Book {
    // The entries go into the fake wallet before Open makes the model, so the table holds them
    // from the start and tests can read rows without delivering a notification first. The REFUND
    // entry is the hidden one: neither tab may show it.
    WalletModelFixture f;
    // Points at the object Open returns by reference; Book does not delete it.
    WalletModel* model;
    Book()
    {
        f.wallet->m_addresses.emplace_back(Dest(1), wallet::ISMINE_NO, AddressPurpose::SEND, "Shop");
        f.wallet->m_addresses.emplace_back(Dest(2), wallet::ISMINE_NO, AddressPurpose::SEND, "");
        f.wallet->m_addresses.emplace_back(Dest(3), wallet::ISMINE_NO, AddressPurpose::SEND, "Tom & Jerry");
        f.wallet->m_addresses.emplace_back(Dest(4), wallet::ISMINE_SPENDABLE, AddressPurpose::RECEIVE, "mine");
        f.wallet->m_addresses.emplace_back(Dest(5), wallet::ISMINE_SPENDABLE, AddressPurpose::REFUND, "refund");
        model = &f.Open();
    }
    AddressTableModel* table() const { return model->addressTableModel(); }
};

// These three look widgets up by object name and return null for an unknown name. The tests use
// the result unchecked, so renaming a widget in the form means renaming it here too.
QTableView* View(AddressBookPage& page) { return page.findChild<QTableView*>("tableView"); }
QPushButton* Button(AddressBookPage& page, const char* name) { return page.findChild<QPushButton*>(name); }
QLineEdit* Search(AddressBookPage& page) { return page.findChild<QLineEdit*>("searchLineEdit"); }

/** The shown rows' addresses, in table order. */
QStringList Shown(AddressBookPage& page)
{
    QStringList out;
    QAbstractItemModel* model{View(page)->model()};
    for (int row = 0; row < model->rowCount(); ++row) {
        out << model->index(row, AddressTableModel::AddressColumn).data(Qt::EditRole).toString();
    }
    return out;
}

// A position in the shown list is also the view's row. The address must be among the shown rows,
// since indexOf gives -1 for one that the search hides.
void SelectAddress(AddressBookPage& page, const QString& address)
{
    const QStringList shown{Shown(page)};
    View(page)->selectRow(shown.indexOf(address));
}

// Joins the actions of all menus below the page in insertion order, so an exact comparison also
// catches an extra entry or a changed order.
QStringList MenuTexts(AddressBookPage& page)
{
    QStringList out;
    for (QMenu* menu : page.findChildren<QMenu*>()) {
        for (QAction* action : menu->actions()) out << action->text();
    }
    return out;
}

// The text must match exactly, including the "&" of the mnemonic. The result is null when nothing
// matches, and callers trigger it without a check.
QAction* MenuAction(AddressBookPage& page, const QString& text)
{
    for (QMenu* menu : page.findChildren<QMenu*>()) {
        for (QAction* action : menu->actions()) {
            if (action->text() == text) return action;
        }
    }
    return nullptr;
}

/** Fills the new-address editor and presses OK. */
ModalCloser::Step EnterNewAddress(const QString& label, const QString& address)
{
    // The step runs later, while the editor's own event loop holds up the test, so label and
    // address are captured by value. Any other modal window is left untouched and answered with
    // false. OK is really clicked, so the editor's usual accept path runs.
    return [label, address](QWidget* modal) {
        auto* dialog{qobject_cast<EditAddressDialog*>(modal)};
        if (!dialog) return false;
        dialog->findChild<QLineEdit*>("labelEdit")->setText(label);
        dialog->findChild<QLineEdit*>("addressEdit")->setText(address);
        dialog->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
        return true;
    };
}

// The marker for a file that cannot be opened differs from empty content and from every expected
// list, so a missing file shows up as a mismatch.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return "<unreadable>";
    return file.readAll();
}

} // namespace

// Each test after initTestCase builds its own Book, so a deletion or a new label in one cannot
// change the rows of another. Exported files go into the temporary directory, which is removed
// together with this object.
class AddressBookPageTests : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    // Qt Test runs this before the first test function; every address text made here needs the
    // chain chosen.
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }

    void searchKeepsMatchingRowsOfTheKind()
    {
        Book book;
        // Both pages share one table, so the cases also show that each page filters by its own
        // kind and its own search text.
        AddressBookPage sending(nullptr, AddressBookPage::Mode::Manage, AddressBookPage::Tab::Sending, nullptr);
        AddressBookPage receiving(nullptr, AddressBookPage::Mode::Manage, AddressBookPage::Tab::Receiving, nullptr);
        sending.attachModel(book.table());
        receiving.attachModel(book.table());
        // The tail of tom's address serves as a search below. The hashes are zero after their
        // first byte, so the middle parts of the addresses look alike; the last eight characters
        // include the checksum, which tells the entries apart.
        const QString shop{Text(Dest(1))}, unlabelled{Text(Dest(2))}, tom{Text(Dest(3))}, mine{Text(Dest(4))};

        struct Case {
            const char* name;
            AddressBookPage* page;
            QString search;
            QStringList shown;
        };
        const std::vector<Case> cases{
            {"empty search, sorted by shown label", &sending, "", {unlabelled, shop, tom}},
            {"star", &sending, "*", {unlabelled, shop, tom}},
            {"question mark is one character", &sending, "sh?p", {shop}},
            {"question mark is not two", &sending, "To?&", {}},
            {"two question marks", &sending, "To??&", {tom}},
            {"case ignored", &sending, "SHOP", {shop}},
            {"star inside", &sending, "t*jer", {tom}},
            {"unlabelled entries", &sending, "no label", {unlabelled}},
            {"address text, any case", &sending, tom.right(8).toUpper(), {tom}},
            {"receiving entry not on the sending tab", &sending, "mine", {}},
            {"hidden entry nowhere", &sending, "refund", {}},
            {"receiving tab", &receiving, "", {mine}},
            {"hidden entry not on the receiving tab", &receiving, "refund", {}},
        };
        for (const auto& c : cases) {
            // The rows are read straight after setText without running the event loop, so the
            // filter has to act at once. Each case replaces the search text the previous one left
            // behind.
            Search(*c.page)->setText(c.search);
            QVERIFY2(Shown(*c.page) == c.shown, c.name);
        }
    }

    void buttonsMenuAndTitlesPerModeAndTab()
    {
        Book book;
        // Only the titles of Manage mode carry the wallet's display name; the Choose titles are
        // fixed texts.
        const QString wallet{book.model->walletDisplayName()};
        struct Case {
            AddressBookPage::Mode mode;
            AddressBookPage::Tab tab;
            QString title;
            QString close;
            bool edit_buttons;
            bool export_button;
            QStringList menu;
            QString explanation_start;
        };
        // The two menus differ only in "&Delete", which goes with the sending tab in both modes.
        const QStringList full_menu{"&Copy Address", "Copy &Label", "&Edit", "&Delete"};
        const QStringList short_menu{"&Copy Address", "Copy &Label", "&Edit"};
        const std::vector<Case> cases{
            {AddressBookPage::Mode::Choose, AddressBookPage::Tab::Sending, "Choose the address to send coins to", "C&hoose", true, false,
             full_menu, "These are your Halmiret addresses for sending payments."},
            {AddressBookPage::Mode::Choose, AddressBookPage::Tab::Receiving, "Choose the address to receive coins with", "C&hoose", false,
             false, short_menu, "These are your Halmiret addresses for receiving payments."},
            {AddressBookPage::Mode::Manage, AddressBookPage::Tab::Sending, "Sending addresses - " + wallet, "C&lose", true, true, full_menu,
             "These are your Halmiret addresses for sending payments."},
            {AddressBookPage::Mode::Manage, AddressBookPage::Tab::Receiving, "Receiving addresses - " + wallet, "C&lose", false, true,
             short_menu, "These are your Halmiret addresses for receiving payments."},
        };
        for (const auto& c : cases) {
            AddressBookPage page(nullptr, c.mode, c.tab, nullptr);
            page.attachModel(book.table());
            // QVERIFY2 takes a plain C string, so the title is kept as bytes that outlive the
            // checks and names the failing case.
            const QByteArray name{c.title.toUtf8()};
            QVERIFY2(page.windowTitle() == c.title, name);
            QVERIFY2(Button(page, "closeButton")->text() == c.close, name);
            // The page is never shown here, so isVisible would be false for every button. isHidden
            // tells whether a button was hidden on purpose.
            QVERIFY2(Button(page, "newAddress")->isHidden() == !c.edit_buttons, name);
            QVERIFY2(Button(page, "deleteAddress")->isHidden() == !c.edit_buttons, name);
            QVERIFY2(Button(page, "exportButton")->isHidden() == !c.export_button, name);
            QVERIFY2(MenuTexts(page) == c.menu, name);
            QVERIFY2(page.findChild<QLabel*>("labelExplanation")->text().startsWith(c.explanation_start), name);
            // In Choose mode a double click picks the address, as pickerOutcome checks, so it must
            // not open a cell editor as well.
            QVERIFY2((View(page)->editTriggers() == QAbstractItemView::NoEditTriggers) == (c.mode == AddressBookPage::Mode::Choose), name);
            // Nothing selected: no copy, no delete; a selection enables copy, and delete on the
            // sending tab only.
            QVERIFY2(!Button(page, "copyAddress")->isEnabled() && !Button(page, "deleteAddress")->isEnabled(), name);
            View(page)->selectRow(0);
            QVERIFY2(Button(page, "copyAddress")->isEnabled(), name);
            QVERIFY2(Button(page, "deleteAddress")->isEnabled() == c.edit_buttons, name);
            // Hidden and enabled are separate states: selecting a row must not bring the delete
            // button back on the receiving tab.
            QVERIFY2(Button(page, "deleteAddress")->isHidden() == !c.edit_buttons, name);
            View(page)->clearSelection();
            QVERIFY2(!Button(page, "copyAddress")->isEnabled(), name);
            // No button closes on Enter.
            for (QPushButton* button : page.findChildren<QPushButton*>()) QVERIFY2(!button->autoDefault() && !button->isDefault(), name);
        }

        // The button icons follow the platform style.
        std::unique_ptr<PlatformStyle> with_images{PlatformStyle::forPlatform("other")};
        std::unique_ptr<PlatformStyle> text_only{PlatformStyle::forPlatform("macosx")};
        // Checks the premise first: if both styles agreed about button images, the icon checks
        // below would compare nothing.
        QVERIFY(with_images->buttonImages() && !text_only->buttonImages());
        // The pages get bare pointers to the styles. The styles are declared earlier, so they are
        // destroyed after the pages.
        AddressBookPage pictured(with_images.get(), AddressBookPage::Mode::Manage, AddressBookPage::Tab::Sending, nullptr);
        AddressBookPage plain(text_only.get(), AddressBookPage::Mode::Manage, AddressBookPage::Tab::Sending, nullptr);
        for (const char* name : {"newAddress", "copyAddress", "deleteAddress", "exportButton"}) {
            QVERIFY2(!Button(pictured, name)->icon().isNull(), name);
            QVERIFY2(Button(plain, name)->icon().isNull(), name);
        }
    }

    void pickerOutcome()
    {
        Book book;
        const QString shop{Text(Dest(1))};
        // One row is one way to leave the picker. The result code is compared only when the page
        // closes, so its value in the "stays open" row has no effect.
        struct Case {
            const char* name;
            bool model;
            bool select;
            std::function<void(AddressBookPage&)> close;
            bool closes;
            int result;
            QString chosen;
        };
        const auto choose{[](AddressBookPage& page) { Button(page, "closeButton")->click(); }};
        const auto escape{[](AddressBookPage& page) { QTest::keyClick(&page, Qt::Key_Escape); }};
        const auto ctrl_w{[](AddressBookPage& page) { QTest::keyClick(&page, Qt::Key_W, Qt::ControlModifier); }};
        // Works out the cell from the shown order, so the page must be visible and laid out by
        // then. The events go to the viewport, because that is the widget which receives a table's
        // mouse input.
        const auto double_click{[](AddressBookPage& page) {
            QTableView* view{View(page)};
            const QRect cell{view->visualRect(view->model()->index(Shown(page).indexOf(Text(Dest(1))), 0))};
            // A double click is a press and release, then the double press on the same cell.
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell.center());
            QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, cell.center());
        }};
        // Escape and Ctrl+W reject, yet chosenAddress still returns the selected entry. A caller
        // therefore has to look at the result code before it uses the address.
        const std::vector<Case> cases{
            {"choose without selection rejects", true, false, choose, true, QDialog::Rejected, ""},
            {"choose with selection", true, true, choose, true, QDialog::Accepted, shop},
            {"double click chooses", true, true, double_click, true, QDialog::Accepted, shop},
            {"escape rejects", true, true, escape, true, QDialog::Rejected, shop},
            {"ctrl+w rejects", true, true, ctrl_w, true, QDialog::Rejected, shop},
            {"no model: stays open", false, false, choose, false, QDialog::Rejected, ""},
        };
        for (const auto& c : cases) {
            AddressBookPage page(nullptr, AddressBookPage::Mode::Choose, AddressBookPage::Tab::Sending, nullptr);
            if (c.model) page.attachModel(book.table());
            page.show();
            // The keys and clicks below need a shown, active window.
            QVERIFY2(QTest::qWaitForWindowActive(&page), c.name);
            if (c.select) SelectAddress(page, shop);
            // Made after the selection and just before the close, so it counts this close alone.
            QSignalSpy finished(&page, &QDialog::finished);
            c.close(page);
            QVERIFY2(finished.count() == (c.closes ? 1 : 0), c.name);
            QVERIFY2(page.isVisible() == !c.closes, c.name);
            // Entry 0 exists only if the page closed; reading it otherwise would go past the end
            // of the spy.
            if (c.closes) QVERIFY2(finished.at(0).at(0).toInt() == c.result, c.name);
            QVERIFY2(page.chosenAddress() == c.chosen, c.name);
        }

        // A managing page shown again keeps its earlier choice when closed without selection.
        AddressBookPage manager(nullptr, AddressBookPage::Mode::Manage, AddressBookPage::Tab::Sending, nullptr);
        manager.attachModel(book.table());
        manager.show();
        SelectAddress(manager, shop);
        // The first accept stores shop as the choice. The page is then shown again with nothing
        // selected, and the second accept must neither empty the choice nor turn into a rejection.
        manager.accept();
        manager.show();
        View(manager)->clearSelection();
        // Created after the first accept, so entry 0 belongs to the second one.
        QSignalSpy finished(&manager, &QDialog::finished);
        manager.accept();
        QCOMPARE(manager.chosenAddress(), shop);
        QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Accepted));
    }

    void copiesAndDeletes()
    {
        Book book;
        AddressBookPage page(nullptr, AddressBookPage::Mode::Manage, AddressBookPage::Tab::Sending, nullptr);
        page.attachModel(book.table());
        QClipboard* clipboard{QApplication::clipboard()};

        // A known text makes "nothing copied" visible: with no row selected, the click must leave
        // it in place.
        clipboard->setText("before");
        Button(page, "copyAddress")->click();
        QCOMPARE(clipboard->text(), QString("before"));

        const QString unlabelled{Text(Dest(2))};
        SelectAddress(page, unlabelled);
        Button(page, "copyAddress")->click();
        QCOMPARE(clipboard->text(), unlabelled);
        // The entry without a label copies as an empty string, not as the "(no label)" the table
        // shows.
        MenuAction(page, "Copy &Label")->trigger();
        QCOMPARE(clipboard->text(), QString());
        SelectAddress(page, Text(Dest(3)));
        MenuAction(page, "Copy &Label")->trigger();
        QCOMPARE(clipboard->text(), QString("Tom & Jerry"));
        MenuAction(page, "&Copy Address")->trigger();
        QCOMPARE(clipboard->text(), Text(Dest(3)));

        // Delete asks the wallet; the row goes when the wallet reports it.
        Button(page, "deleteAddress")->click();
        // The wallet drops from five entries to four during the click, while the table follows
        // only when the posted notification is delivered. Reading the rows before DeliverPosted
        // would test too early.
        QCOMPARE(book.f.wallet->m_addresses.size(), size_t{4});
        DeliverPosted();
        QCOMPARE(Shown(page), (QStringList{unlabelled, Text(Dest(1))}));

        // Without a model nothing happens.
        AddressBookPage bare(nullptr, AddressBookPage::Mode::Manage, AddressBookPage::Tab::Sending, nullptr);
        // The menu exists even without a model, so its action can be triggered here and must
        // simply do nothing.
        bare.attachModel(nullptr);
        Button(bare, "deleteAddress")->click();
        Button(bare, "newAddress")->click();
        MenuAction(bare, "&Edit")->trigger();
        QVERIFY(bare.findChildren<EditAddressDialog*>().isEmpty());
    }

    void newAddressIsSelectedWhenItArrives()
    {
        // The wallet's report either arrives while the editor is still open or only after it
        // closed; the new row is selected either way.
        struct Case {
            // The search is in place before the address is added. "Bakery" does not match "shop",
            // so in the last two cases the new row exists in the table but has no row in the view
            // to select.
            const char* name;
            QString search;
            bool late_report;
            bool selected;
        };
        const std::vector<Case> cases{
            {"shown: selected", "", false, true},
            {"reported after the editor closed: selected", "", true, true},
            {"hidden by the search: not selected", "shop", false, false},
            {"hidden, reported late: not selected", "shop", true, false},
        };
        for (const auto& c : cases) {
            // The added address stays in the wallet, so every case needs a fresh Book.
            Book book;
            AddressBookPage page(nullptr, AddressBookPage::Mode::Manage, AddressBookPage::Tab::Sending, nullptr);
            page.attachModel(book.table());
            page.show();
            Search(page)->setText(c.search);
            // Book uses the numbers 1 to 5, so 9 is new to the wallet.
            const QString fresh{Text(Dest(9))};
            // With notifications off, the fake wallet stores the entry silently and the test sends
            // the report itself further down.
            book.f.wallet->m_notify_book_edits = !c.late_report;
            ModalCloser closer;
            // The step has to be queued before the click, because the click does not return until
            // the editor is closed.
            closer.Then(EnterNewAddress("Bakery", fresh));
            Button(page, "newAddress")->click();
            QVERIFY2(closer.Done(), c.name);
            if (c.late_report) {
                // Without the report the table has no such row yet, so nothing can be selected.
                // This makes sure the later selection comes from the report.
                QVERIFY2(View(page)->selectionModel()->selectedRows().isEmpty(), c.name);
                book.f.wallet->m_book(Dest(9), "Bakery", false, AddressPurpose::SEND, CT_NEW);
            }
            DeliverPosted();
            // Asking for the address column makes each index point at the address cell, so its
            // EditRole data is the address itself.
            const QModelIndexList rows{View(page)->selectionModel()->selectedRows(AddressTableModel::AddressColumn)};
            QVERIFY2(rows.size() == (c.selected ? 1 : 0), c.name);
            if (c.selected) QVERIFY2(rows.first().data(Qt::EditRole).toString() == fresh, c.name);
            // The label is looked up in the table, not in the view, so it is found even where the
            // search hides the row.
            QVERIFY2(book.table()->addressLabel(fresh) == "Bakery", c.name);
        }

        // The receiving tab never adds.
        Book book;
        AddressBookPage receiving(nullptr, AddressBookPage::Mode::Manage, AddressBookPage::Tab::Receiving, nullptr);
        receiving.attachModel(book.table());
        // Calling the slot by name goes around the button, which this tab hides, and tests the
        // slot's own refusal.
        QMetaObject::invokeMethod(&receiving, "on_newAddress_clicked");
        QVERIFY(receiving.findChildren<EditAddressDialog*>().isEmpty());
    }

    void editorRelabelsTheSelectedRow()
    {
        Book book;
        AddressBookPage page(nullptr, AddressBookPage::Mode::Manage, AddressBookPage::Tab::Sending, nullptr);
        page.attachModel(book.table());
        page.show();
        // With this search, row 0 of the view is Tom's entry, whatever row it has in the table
        // behind. An editor opened on the unmapped row number could show another address.
        Search(page)->setText("tom");
        View(page)->selectRow(0);
        // Unlike the new-address editor, this one opens without blocking, so the test drives it
        // directly and needs no ModalCloser.
        MenuAction(page, "&Edit")->trigger();
        const auto editors{page.findChildren<EditAddressDialog*>()};
        QCOMPARE(editors.size(), 1);
        EditAddressDialog* editor{editors.first()};
        QVERIFY(editor->isVisible());
        QCOMPARE(editor->windowModality(), Qt::WindowModal);
        QCOMPARE(editor->windowTitle(), QString("Edit sending address"));
        QCOMPARE(editor->findChild<QLineEdit*>("addressEdit")->text(), Text(Dest(3)));
        // Relabelling a sending entry must not change which address it stands for.
        QVERIFY(!editor->findChild<QLineEdit*>("addressEdit")->isEnabled());
        editor->findChild<QLineEdit*>("labelEdit")->setText("Tom");
        // The editor is not touched again after OK; its outcome is read from this spy.
        QSignalSpy finished(editor, &QDialog::finished);
        editor->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Accepted));
        DeliverPosted();
        QCOMPARE(book.table()->addressLabel(Text(Dest(3))), QString("Tom"));

        AddressBookPage receiving(nullptr, AddressBookPage::Mode::Manage, AddressBookPage::Tab::Receiving, nullptr);
        receiving.attachModel(book.table());
        // The receiving tab shows one entry, "mine", so row 0 is certain. The editor stays open
        // and is destroyed with the page, its parent.
        View(receiving)->selectRow(0);
        MenuAction(receiving, "&Edit")->trigger();
        QCOMPARE(receiving.findChildren<EditAddressDialog*>().size(), 1);
        QCOMPARE(receiving.findChildren<EditAddressDialog*>().first()->windowTitle(), QString("Edit receiving address"));
    }

    void exportsWhatTheTableShows()
    {
        Book book;
        AddressBookPage page(nullptr, AddressBookPage::Mode::Manage, AddressBookPage::Tab::Sending, nullptr);
        page.attachModel(book.table());
        page.show();
        struct Case {
            const char* name;
            QString search;
            QByteArray text;
        };
        const QByteArray header{"\"Label\",\"Address\"\n"};
        // The rows come in the view's order, so the unlabelled entry is first, but its label is
        // written as "" and not as the shown "(no label)". For "o*r", "Tom & Jerry" has an "r"
        // after an "o" while "Shop" does not. A search without matches still writes a file, with
        // the header alone.
        const std::vector<Case> cases{
            {"all sending rows in table order, empty label empty", "",
             header + "\"\",\"" + Text(Dest(2)).toUtf8() + "\"\n\"Shop\",\"" + Text(Dest(1)).toUtf8() + "\"\n\"Tom & Jerry\",\"" +
                 Text(Dest(3)).toUtf8() + "\"\n"},
            {"filtered", "o*r", header + "\"Tom & Jerry\",\"" + Text(Dest(3)).toUtf8() + "\"\n"},
            {"nothing matches: header only", "zzz", header},
        };
        // Every case writes its own file, so a leftover from an earlier case cannot pass for the
        // new export.
        int n{0};
        for (const auto& c : cases) {
            Search(page)->setText(c.search);
            const QString path{m_dir.filePath(QString("list%1.csv").arg(n++))};
            ModalCloser closer;
            closer.ThenChooseFile(path);
            Button(page, "exportButton")->click();
            // A successful export is silent: the file dialog is the only window that opens.
            QVERIFY2(closer.Done() && closer.Boxes().empty(), c.name);
            QVERIFY2(ReadAll(path) == c.text, c.name);
            const auto& asked{closer.FileDialogs().at(0)};
            QCOMPARE(asked.title, QString("Export Address List"));
            QCOMPARE(asked.filters, QStringList{"Comma separated file (*.csv)"});
        }

        // A name without suffix gets ".csv"; a cancelled dialog writes nothing.
        {
            ModalCloser closer;
            closer.ThenChooseFile(m_dir.filePath("bare"));
            Button(page, "exportButton")->click();
            QVERIFY(closer.Done());
            QVERIFY(QFile::exists(m_dir.filePath("bare.csv")));
            // A second closer keeps the record of this dialog apart from the one before.
            ModalCloser cancel;
            cancel.ThenCancelFile();
            Button(page, "exportButton")->click();
            QVERIFY(cancel.Done() && cancel.Boxes().empty());
        }

        // A file that cannot be written is reported.
        const QString unwritable{m_dir.filePath("missing/list.csv")};
        ModalCloser closer;
        // Two windows follow one click, first the file dialog and then the error box, so both
        // answers are queued in that order.
        closer.ThenChooseFile(unwritable).ThenPressInBox(QMessageBox::Ok);
        Button(page, "exportButton")->click();
        QVERIFY(closer.Done());
        QCOMPARE(closer.Boxes().size(), size_t{1});
        QCOMPARE(closer.Boxes()[0].title, QString("Exporting Failed"));
        QCOMPARE(closer.Boxes()[0].text,
                 QString("There was an error trying to save the address list to %1. Please try again.").arg(unwritable));
    }

    void screenshots()
    {
        // The pictures are made only on request; an ordinary run reports this test as skipped.
        if (ShotsDir().isEmpty()) QSKIP("HALMIRET_GUI_SHOTS not set");
        Book book;
        std::unique_ptr<PlatformStyle> style{PlatformStyle::forPlatform("other")};
        AddressBookPage sending(style.get(), AddressBookPage::Mode::Manage, AddressBookPage::Tab::Sending, nullptr);
        sending.attachModel(book.table());
        // A selected row makes the picture show the copy and delete buttons enabled.
        View(sending)->selectRow(1);
        SaveShot(sending, "addressbook_sending_manage");
        AddressBookPage picker(style.get(), AddressBookPage::Mode::Choose, AddressBookPage::Tab::Receiving, nullptr);
        picker.attachModel(book.table());
        SaveShot(picker, "addressbook_receiving_choose");
    }
};

// The class is declared in a .cpp file, so the moc include below has to stay: it supplies the
// meta-object that lets Qt Test find the slots.
GUI_TEST_CLASS(AddressBookPageTests)

#include "addressbookpage_tests.moc"
