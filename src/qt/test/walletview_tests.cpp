// The wallet view: new history rows become one notification per batch, and only when it is
// wanted (a client model, no initial download, no bulk load), with the label and the wallet
// name escaped; the backup's format follows the chosen filter, not the typed name, and its
// outcome is reported; the progress window takes a cancel at the next report; the unlock dialog
// runs only for a locked wallet; privacy mode disables the history.

#include <qt/guiutil.h>
#include <qt/guiutil_dialogs.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/test/guitests.h>
#include <qt/test/modalcloser.h>
#include <qt/test/viewwallet.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/test/wallettxfixture.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/walletview.h>

#include <kernel/chainparams_select.h>
#include <script/key_io.h>

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QProgressDialog>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <string>

using namespace walletfixture;
using wallet::ISMINE_NO;
using wallet::ISMINE_SPENDABLE;

namespace {

/** A payment to the wallet with one row per destination in `dests`, told apart by `salt`. */
interfaces::WalletTx Received(uint32_t salt, std::initializer_list<unsigned char> dests)
{
    // The values run 10000, 10001, 10002 and so on in the order of the destinations, so rows of
    // one transaction differ in amount as well as in address.
    std::vector<OutputSpec> outputs;
    CAmount value{10'000};
    for (unsigned char d : dests) outputs.push_back({value++, ISMINE_SPENDABLE, false, Dest(d), ISMINE_SPENDABLE});
    return MakeTx({ISMINE_NO}, outputs, 0, false, salt);
}

/** Tells the model a new transaction arrived, as the wallet does, and delivers it. */
void Arrive(ViewWallet& wallet, const interfaces::WalletTx& wtx)
{
    // The signal carries just the id and the kind of change, so the transaction and its status
    // have to be in the wallet before it fires, or a lookup by that id would find nothing.
    wallet.m_txs[TxidOf(wtx)] = wtx;
    wallet.m_statuses[TxidOf(wtx)] = Status(1);
    wallet.m_tx_changed(TxidOf(wtx), CT_NEW);
    DeliverPosted();
}

QString Address(unsigned char n) { return QString::fromStdString(DestinationToAddress(Dest(n))); }

// These two texts are compared whole with what the file dialog offers, and the same text is handed
// back as the chosen filter, so a change of wording in the view has to be made here too.
const QString DATA_FILTER{"Wallet Data (*.dat)"};
const QString DUMP_FILTER{"Wallet Database Dump File (*.walletdbdump)"};

} // namespace

// Each test builds its own fixture and then the view over it, so the view is destroyed first,
// while the models it uses still exist. Just the style is shared, made once before the first test.
class WalletViewTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<const PlatformStyle> m_style;
    const PlatformStyle* Style() const { return m_style.get(); }

private Q_SLOTS:
    void initTestCase()
    {
        // The address text depends on the chain, so the chain is chosen before any test encodes a
        // destination.
        ChooseChainParams(ChainType::REGTEST);
        // As the application does, so the signal's amount can be recorded.
        qRegisterMetaType<CAmount>("CAmount");
        m_style.reset(PlatformStyle::forPlatform(QStringLiteral("other")));
    }

    // The first three cases each break one condition and keep the others, so a missing check shows
    // up as one wrong count. The last breaks none and proves that the signal can fire at all.
    void notifiesOnlyWhenWanted()
    {
        enum class Case { NoClientModel, InitialDownload, QueuedLoad, Live };
        for (const Case c : {Case::NoClientModel, Case::InitialDownload, Case::QueuedLoad, Case::Live}) {
            ViewFixture f;
            WalletView view(&f.Open(), Style(), nullptr);
            if (c != Case::NoClientModel) view.attachClientModel(f.client.get());
            // Both states are set after the view is built and attached, so the test passes only if
            // they are looked at later than that, not remembered from the start.
            f.node.m_ibd = c == Case::InitialDownload;
            f.model->transactionTableModel()->setProcessingQueuedTransactions(c == Case::QueuedLoad);
            QSignalSpy spy(&view, &WalletView::incomingTransaction);
            Arrive(*f.wallet, Received(1, {1}));
            // The row has to appear in all four cases: only the notification is held back. Without
            // this check a transaction that never reached the table would pass as a correct
            // silence.
            QCOMPARE(f.model->transactionTableModel()->rowCount(), 1);
            QCOMPARE(spy.count(), c == Case::Live ? 1 : 0);
        }
    }

    void aBatchGivesOneEscapedNotificationForItsFirstRow()
    {
        ViewFixture f;
        f.wallet->m_name = "<i>savings</i> & more";
        // Only the first destination has a label, so the label in the notification also tells
        // which of the three rows it was made from.
        f.wallet->m_addresses.emplace_back(Dest(1), ISMINE_SPENDABLE, wallet::AddressPurpose::RECEIVE, "<b>rent</b> & \"co\"");
        QVERIFY(f.options->setOption(OptionsModel::DisplayUnit, QVariant::fromValue(VorlaneUnit::TOKEN)));
        WalletView view(&f.Open(), Style(), nullptr);
        view.attachClientModel(f.client.get());
        TransactionTableModel* table = f.model->transactionTableModel();
        QSignalSpy inserted(table, &QAbstractItemModel::rowsInserted);
        QSignalSpy spy(&view, &WalletView::incomingTransaction);

        Arrive(*f.wallet, Received(2, {1, 2, 3}));
        QCOMPARE(inserted.count(), 1);
        // rowsInserted carries the parent, the first row and the last row. The place is read from
        // the signal rather than assumed, and a last row of first + 2 means that all three outputs
        // came in one insertion.
        const int first = inserted[0][1].toInt();
        QCOMPARE(inserted[0][2].toInt(), first + 2);
        QCOMPARE(spy.count(), 1);

        const QList<QVariant> args = spy.takeFirst();
        QCOMPARE(table->index(first, 0).data(TransactionTableModel::AddressTextRole).toString(), Address(1));
        QCOMPARE(args[0].toString(), table->index(first, TransactionTableModel::DateColumn).data().toString());
        QCOMPARE(qvariant_cast<VorlaneUnit>(args[1]), VorlaneUnit::TOKEN);
        // The edit role gives the amount as a plain number; the display text would be formatted
        // and could not be compared as an integer.
        QCOMPARE(args[2].toLongLong(), table->index(first, TransactionTableModel::AmountColumn).data(Qt::EditRole).toLongLong());
        QCOMPARE(args[3].toString(), table->index(first, TransactionTableModel::TypeColumn).data().toString());
        QCOMPARE(args[4].toString(), table->index(first, 0).data(TransactionTableModel::AddressTextRole).toString());
        // The first output's row; its address passes unchanged, its label escaped.
        QCOMPARE(args[4].toString(), Address(1));
        QCOMPARE(args[5].toString(), QStringLiteral("&lt;b&gt;rent&lt;/b&gt; &amp; &quot;co&quot;"));
        QCOMPARE(args[6].toString(), QStringLiteral("&lt;i&gt;savings&lt;/i&gt; &amp; more"));
    }

    void backupFormatFollowsTheChosenFilter()
    {
        QTemporaryDir dir;
        struct Case {
            QString filter;
            QString typed;
            QString written;
            // The number the fake wallet records next to the path: 0 when the data filter was
            // chosen, 1 for the dump filter.
            int kind;
        };
        const Case cases[] = {
            // The typed suffix never chooses the dump.
            {DATA_FILTER, "copy.walletdbdump", "copy.walletdbdump", 0},
            {DATA_FILTER, "plain", "plain.dat", 0},
            {DUMP_FILTER, "dumped", "dumped.walletdbdump", 1},
            {DUMP_FILTER, "named.dat", "named.dat", 1},
        };
        // A suffix is added only to a name that has none: "plain" becomes "plain.dat" and "dumped"
        // becomes "dumped.walletdbdump", while "named.dat" keeps its name although a dump is
        // written under it.
        for (const Case& c : cases) {
            ViewFixture f;
            WalletView view(&f.Open(), Style(), nullptr);
            QSignalSpy messages(&view, &WalletView::message);
            ModalCloser closer;
            // The answer is queued before the call because backupWallet does not return until its
            // file dialog is closed.
            closer.ThenChooseFile(dir.filePath(c.typed), c.filter);
            view.backupWallet();
            QVERIFY(closer.Done());
            const QString written = QDir::toNativeSeparators(dir.filePath(c.written));
            // A failed QCOMPARE leaves the test, so checking the size first keeps the reads of
            // entry 0 below within bounds.
            QCOMPARE(f.wallet->m_backups.size(), size_t{1});
            QCOMPARE(QString::fromStdString(f.wallet->m_backups[0].first), written);
            QCOMPARE(f.wallet->m_backups[0].second, c.kind);
            QCOMPARE(messages.count(), 1);
            QCOMPARE(messages[0][0].toString(), QStringLiteral("Backup Successful"));
            QCOMPARE(messages[0][1].toString(), QStringLiteral("The wallet data was successfully saved to %1.").arg(written));
            QCOMPARE(messages[0][2].toUInt(), 0u);
        }
    }

    void backupReportsFailuresAndOffersTheDumpOnlyWhenPossible()
    {
        QTemporaryDir dir;
        // The name typed below is "w", so the messages must show the completed path ending in
        // "w.dat", not the typed one.
        const QString written = QDir::toNativeSeparators(dir.filePath("w.dat"));
        struct Case {
            std::string error;
            QString text;
        };
        // With no reason from the wallet the sentence ends in a full stop; with one, a colon and
        // the reason follow the path and nothing comes after it.
        const Case cases[] = {
            {"", QStringLiteral("There was an error trying to save the wallet data to %1.").arg(written)},
            {"File exists", QStringLiteral("There was an error trying to save the wallet data to %1: File exists").arg(written)},
        };
        for (const Case& c : cases) {
            ViewFixture f;
            f.wallet->m_backup_ok = false;
            f.wallet->m_backup_error = c.error;
            // With no dump on offer the dialog lists the data filter alone. The cancelled case
            // further down leaves this at its default and expects both filters, data first.
            f.wallet->m_offers_dump = false;
            WalletView view(&f.Open(), Style(), nullptr);
            QSignalSpy messages(&view, &WalletView::message);
            ModalCloser closer;
            closer.ThenChooseFile(dir.filePath("w"), DATA_FILTER);
            view.backupWallet();
            QVERIFY(closer.Done());
            QCOMPARE(closer.FileDialogs().at(0).filters, QStringList{DATA_FILTER});
            QCOMPARE(messages.count(), 1);
            QCOMPARE(messages[0][0].toString(), QStringLiteral("Backup Failed"));
            QCOMPARE(messages[0][1].toString(), c.text);
            QCOMPARE(messages[0][2].toUInt(), GUIUtil::MSG_STYLE_ERROR);
        }

        // A cancelled dialog writes and reports nothing.
        ViewFixture f;
        WalletView view(&f.Open(), Style(), nullptr);
        QSignalSpy messages(&view, &WalletView::message);
        ModalCloser closer;
        closer.ThenCancelFile();
        view.backupWallet();
        QVERIFY(closer.Done());
        QCOMPARE(closer.FileDialogs().at(0).filters, (QStringList{DATA_FILTER, DUMP_FILTER}));
        QVERIFY(f.wallet->m_backups.empty());
        QCOMPARE(messages.count(), 0);
    }

    void progressCancelActsAtTheNextReport()
    {
        ViewFixture f;
        WalletView view(&f.Open(), Style(), nullptr);
        // Looks the window up anew among the top-level widgets. The QPointer turns null once the
        // window is deleted, which the end of the test relies on.
        const auto dialog = [] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* p = qobject_cast<QProgressDialog*>(w)) return QPointer<QProgressDialog>{p};
            }
            return QPointer<QProgressDialog>{};
        };

        // Reports without an open window do nothing.
        f.model->showProgress("Rescanning…", 50);
        f.model->showProgress("Rescanning…", 100);
        QVERIFY(!dialog());

        // A report of 0 is what opens the window; 40 then only moves its bar.
        f.model->showProgress("Rescanning…", 0);
        QPointer<QProgressDialog> window = dialog();
        QVERIFY(window);
        QCOMPARE(window->labelText(), QStringLiteral("Rescanning…"));
        QVERIFY(window->isModal());
        f.model->showProgress("Rescanning…", 40);
        QCOMPARE(window->value(), 40);

        window->cancel();
        // Cancelling by itself does not reach the wallet. The report of 60 finds the window
        // cancelled, aborts the rescan once and leaves the bar alone, hence a value other than 60.
        QCOMPARE(f.wallet->m_rescan_aborts, 0);
        f.model->showProgress("Rescanning…", 60);
        QCOMPARE(f.wallet->m_rescan_aborts, 1);
        QVERIFY(window->value() != 60);

        f.model->showProgress("Rescanning…", 100);
        QVERIFY(window->isHidden());
        // The window is hidden at once but deleted later from the event loop, so this waits for
        // the pointer to clear instead of checking it immediately.
        QTRY_VERIFY(!window);
    }

    void unlockRunsOnlyForALockedWallet()
    {
        ViewFixture f;
        WalletView view(&f.Open(), Style(), nullptr);
        int dialogs{0};
        ModalCloser closer;
        const auto reject = [&](QWidget* modal) {
            auto* dialog = qobject_cast<QDialog*>(modal);
            if (!dialog) return false;
            ++dialogs;
            dialog->reject();
            return true;
        };
        // This single step serves the whole test. A dialog opened by either of the first two calls
        // would use it up and make the count 1 too early.
        closer.Then(reject);
        // Unencrypted, then encrypted and unlocked: the slot returns at once.
        view.unlockWallet();
        f.wallet->m_encrypted = true;
        f.wallet->FakeWallet::m_locked = false;
        view.unlockWallet();
        QCOMPARE(dialogs, 0);

        f.wallet->FakeWallet::m_locked = true;
        view.unlockWallet();
        QCOMPARE(dialogs, 1);
        QVERIFY(closer.Done());
    }

    // The page indexes are fixed by this test: history 1, receive 2 and send 3, with a new view
    // starting at 0.
    void pagesAndPrivacy()
    {
        ViewFixture f;
        WalletView view(&f.Open(), Style(), nullptr);
        QCOMPARE(view.count(), 4);
        QCOMPARE(view.currentIndex(), 0);
        view.gotoSendCoinsPage();
        QCOMPARE(view.currentIndex(), 3);
        view.gotoReceiveCoinsPage();
        QCOMPARE(view.currentIndex(), 2);
        view.gotoHistoryPage();
        QCOMPARE(view.currentIndex(), 1);

        auto* history = view.findChild<TransactionView*>();
        QVERIFY(history);
        // The view's own signal is emitted, not a method of the history, so this covers the
        // connection between them. Turning privacy off again has to undo the effect.
        Q_EMIT view.setPrivacy(true);
        QVERIFY(!history->isEnabled());
        Q_EMIT view.setPrivacy(false);
        QVERIFY(history->isEnabled());
    }
};

GUI_TEST_CLASS(WalletViewTests)
#include "walletview_tests.moc"
