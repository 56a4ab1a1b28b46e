// The shared entry helpers: file-dialog suffixes and start directory, the clipboard, reading a
// view's selection, the dust test, and connections that hand a slot's exceptions to the
// application.

#include <kernel/chainparams_select.h>
#include <node/context.h>
#include <policy/feerate.h>
#include <qt/guiutil_connect.h>
#include <qt/guiutil_dialogs.h>
#include <qt/test/forwardingnode.h>
#include <qt/test/guitests.h>
#include <qt/test/modalcloser.h>
#include <qt/test/testapplication.h>
#include <script/addresstype.h>
#include <script/key_io.h>
#include <util/chaintype.h>
#include <util/check.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <unistd.h>

namespace {
class DustNode : public ForwardingNode
{
public:
    using ForwardingNode::ForwardingNode;
    // Public and changeable, so that the dust test can raise the rate between two calls on the
    // same node. CFeeRate counts per 1000 virtual bytes.
    CFeeRate m_rate{3000};
    CFeeRate getDustRelayFeeRate() override { return m_rate; }
};

/** A receiver whose slot throws what it is told to. */
class Thrower : public QObject
{
    Q_OBJECT

public:
    enum class What { NOTHING, RUNTIME, CHECK, INT };
    What m_what{What::NOTHING};
    int m_calls{0};
    int m_last{0};

    void onValue(int value)
    {
        // The call and its value are recorded before the switch, so a test can tell that the slot
        // ran even when it throws.
        ++m_calls;
        m_last = value;
        switch (m_what) {
        case What::NOTHING: return;
        case What::RUNTIME: throw std::runtime_error("broken slot");
        // This type is expected in the application's non-fatal list, apart from the runaway
        // messages that other exceptions produce.
        case What::CHECK: throw NonFatalCheckError("failed check", "file.cpp", 1, "func");
        // An int has no what(), so the receiver of the exception has to fall back on a fixed text.
        case What::INT: throw 7;
        }
    }
};

// The signal needs a QObject with its own meta-object. The class name matters too: the logging
// test looks for "Emitter->" in the output.
class Emitter : public QObject
{
    Q_OBJECT

Q_SIGNALS:
    void value(int v);
};

// The cast is unchecked, so these tests must run under a TestApplication. A plain QApplication
// would make the access to its message lists undefined.
TestApplication& App() { return *static_cast<TestApplication*>(qApp); }
} // namespace

// The helpers are called directly and their effects are read from the clipboard, from dialogs
// answered by a ModalCloser, or from the message lists of the application. Those lists and the
// clipboard outlive a single test or data row, and there is no init() to reset them, so a test
// that compares the lists clears them first.
class EntryHelperTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }

    void filterSuffix_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("suffix");
        // The suffix is that of the first pattern, without the dot: "(*.png *.xpm)" gives "png". A
        // bare "*" names no suffix, so it gives an empty string just like a filter with no
        // pattern.
        QTest::newRow("one pattern") << QStringLiteral("Partially Signed Transaction (*.psbt)") << QStringLiteral("psbt");
        QTest::newRow("several patterns") << QStringLiteral("Images (*.png *.xpm)") << QStringLiteral("png");
        QTest::newRow("comma separated") << QStringLiteral("Comma separated file (*.csv)") << QStringLiteral("csv");
        QTest::newRow("no pattern") << QStringLiteral("All files") << QString();
        QTest::newRow("any file") << QStringLiteral("All files (*)") << QString();
        QTest::newRow("empty") << QString() << QString();
    }

    void filterSuffix()
    {
        QFETCH(QString, filter);
        QFETCH(QString, suffix);
        QCOMPARE(GUIUtil::FilterSuffix(filter), suffix);
    }

    // Without a start directory the dialogs open in the documents folder. A folder that does not
    // exist was read by the dialog as a file name in its parent, so "Documents" stood in the name
    // field (and a backup went to ~/Documents.dat); home is used in its place.
    void fileDialogStartDirectory_data()
    {
        QTest::addColumn<bool>("documents_exist");
        QTest::addColumn<bool>("save");
        QTest::newRow("save, documents folder") << true << true;
        QTest::newRow("open, documents folder") << true << false;
        QTest::newRow("save, no documents folder") << false << true;
        QTest::newRow("open, no documents folder") << false << false;
    }

    void fileDialogStartDirectory()
    {
        QFETCH(bool, documents_exist);
        QFETCH(bool, save);
        // Only the home folder moves: the configuration folder stays the run's, without a
        // user-dirs.dirs, so the documents folder is the home's. The file dialog keeps its own
        // settings there, written when the application goes, long after this folder.
        QTemporaryDir home;
        QVERIFY(home.isValid());
        // The old value is kept because the variable belongs to the whole process and later tests
        // see it too.
        const QByteArray old_home = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(home.path()));
        const QString documents = home.path() + QStringLiteral("/Documents");
        if (documents_exist) QVERIFY(QDir().mkpath(documents));

        ModalCloser closer;
        // The answer is queued before the dialog opens, since the call that opens it does not
        // return until the dialog is closed.
        closer.ThenCancelFile();
        const QString filter = QStringLiteral("Wallet Data (*.dat)");
        const QString chosen = save ? GUIUtil::AskSaveFileName(nullptr, QStringLiteral("Save"), QString(), filter, nullptr)
                                    : GUIUtil::AskOpenFileName(nullptr, QStringLiteral("Open"), QString(), filter, nullptr);
        // Restored before the checks below, because a failing one returns from the function at
        // once.
        qputenv("HOME", old_home);

        QVERIFY(chosen.isEmpty());
        QVERIFY(closer.Done());
        QCOMPARE(closer.FileDialogs().at(0).directory, QDir(documents_exist ? documents : home.path()).absolutePath());
        // An empty name shows that the folder was taken as a folder, with no part of its path left
        // over as a suggested file name.
        QCOMPARE(closer.FileDialogs().at(0).name, QString());
    }

    /** A name typed without its suffix gets the filter's after the dialog has asked about the
     *  name as typed: when the name with its suffix is taken, the user is asked before it is
     *  replaced. */
    void takenNameIsReplacedOnlyWhenTheUserSaysSo_data()
    {
        QTest::addColumn<bool>("replace");
        QTest::newRow("replaced") << true;
        QTest::newRow("kept") << false;
    }

    void takenNameIsReplacedOnlyWhenTheUserSaysSo()
    {
        QFETCH(bool, replace);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString existing{dir.filePath(QStringLiteral("backup.dat"))};
        QVERIFY(GUIUtil::MayReplace(nullptr, QStringLiteral("Backup Wallet"), existing)); // nothing there: no question
        // Opening for writing and closing again creates an empty file. Its existence alone has to
        // bring up the question.
        QFile file{existing};
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QString question;
        ModalCloser closer;
        // The lambda uses question and replace by reference; both outlive the closer. It turns
        // down anything that is not a message box, and otherwise copies the text before the click
        // closes the box.
        closer.Then([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (!box) return false;
            question = box->text();
            box->button(replace ? QMessageBox::Yes : QMessageBox::No)->click();
            return true;
        });
        QCOMPARE(GUIUtil::MayReplace(nullptr, QStringLiteral("Backup Wallet"), existing), replace);
        QVERIFY(closer.Done());
        // The question starts with the bare file name, so the directory must not come before it.
        QVERIFY2(question.startsWith(QStringLiteral("backup.dat already exists.")), qPrintable(question));
    }

    void clipboardAndSelection()
    {
        GUIUtil::CopyToClipboard(QStringLiteral("copied"));
        QClipboard* clipboard = QApplication::clipboard();
        QCOMPARE(clipboard->text(QClipboard::Clipboard), QStringLiteral("copied"));
        // The separate selection clipboard exists on some platforms only, X11 for one, so it is
        // checked where Qt reports it.
        if (clipboard->supportsSelection()) QCOMPARE(clipboard->text(QClipboard::Selection), QStringLiteral("copied"));

        // A null view counts as a view with nothing selected.
        QVERIFY(GUIUtil::SelectedRows(nullptr, 0).isEmpty());
        QVERIFY(!GUIUtil::SelectedRowData(nullptr, 0, Qt::DisplayRole));
        GUIUtil::CopySelectedCell(nullptr, 0, Qt::DisplayRole); // nothing, no crash

        // Column 1 holds "first" in row 0 and an empty string in row 2, one for each outcome of a
        // lookup on a selected row.
        QStandardItemModel model(3, 2);
        model.setData(model.index(0, 1), QStringLiteral("first"));
        model.setData(model.index(2, 1), QString());
        QTableView view;
        QVERIFY(GUIUtil::SelectedRows(&view, 0).isEmpty()); // no model, no selection model
        view.setModel(&model);
        // Whole rows have to be selected: Qt's selectedRows() lists a row only when all of its
        // columns are selected.
        view.setSelectionBehavior(QAbstractItemView::SelectRows);
        QVERIFY(!GUIUtil::SelectedRowData(&view, 1, Qt::DisplayRole));
        GUIUtil::CopySelectedCell(&view, 1, Qt::DisplayRole);
        // With no row selected the copy must leave the clipboard alone, so the text from the start
        // of the test is still there.
        QCOMPARE(clipboard->text(), QStringLiteral("copied"));

        view.selectRow(0);
        QCOMPARE(GUIUtil::SelectedRows(&view, 1).size(), 1);
        QVERIFY(GUIUtil::SelectedRowData(&view, 1, Qt::DisplayRole));
        GUIUtil::CopySelectedCell(&view, 1, Qt::DisplayRole);
        QCOMPARE(clipboard->text(), QStringLiteral("first"));

        view.selectRow(2);
        // A row is selected here, but its cell holds an empty string, and that counts as no data.
        QVERIFY(!GUIUtil::SelectedRowData(&view, 1, Qt::DisplayRole));
    }

    void dialogHelpers()
    {
        // QPointer turns null when the object is deleted, which is how the test sees that closing
        // also deletes the dialog. The deletion may wait for the event loop, hence the QTRY_VERIFY
        // after close().
        QPointer<QDialog> dialog = new QDialog;
        GUIUtil::ShowDialogWithModality(dialog, Qt::WindowModal);
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        dialog->close();
        QTRY_VERIFY(dialog.isNull());

        QProgressDialog progress;
        GUIUtil::PrepareProgressDialog(&progress);
        // QProgressDialog by default holds itself back for some seconds; zero removes that delay.
        QCOMPARE(progress.minimumDuration(), 0);

        // A short dialog with a title and a long text opens wide enough for both.
        QFont bold{QApplication::font()};
        // Title widths are measured in bold, which is normally wider than the plain application
        // font.
        bold.setBold(true);
        QProgressDialog restoring;
        restoring.setWindowTitle("Restore Wallet");
        restoring.setLabelText("Restoring Wallet <b>a wallet with a rather long name of its own</b>\u2026");
        GUIUtil::PrepareProgressDialog(&restoring);
        QVERIFY(restoring.width() >= QFontMetrics{bold}.horizontalAdvance(restoring.windowTitle()));
        // The label is measured without its tags, because they are markup and take no room on the
        // screen.
        QVERIFY(restoring.width() >= QFontMetrics{QApplication::font()}.horizontalAdvance("Restoring Wallet a wallet with a rather long name of its own"));
        QInputDialog ask;
        ask.setWindowTitle("Restore Wallet");
        ask.setLabelText("Wallet Name");
        ask.setInputMode(QInputDialog::TextInput);
        // Called before show(), so the window opens at the fitted width and does not jump
        // afterwards.
        GUIUtil::FitWindowTitle(&ask);
        ask.show();
        QVERIFY(ask.width() >= QFontMetrics{bold}.horizontalAdvance(ask.windowTitle()) + 3 * QFontMetrics{bold}.height());
        ask.close();
        // A message box sizes itself as it is shown, to its text: the title's room beside the
        // window manager's icon and buttons must hold through that, and through a second showing.
        QMessageBox told{QMessageBox::Information, "Restore wallet message", "Done.\n"};
        const int wanted{QFontMetrics{bold}.horizontalAdvance(told.windowTitle()) + 6 * QFontMetrics{bold}.height()};
        int first_width{0};
        for (int shown = 0; shown < 2; ++shown) {
            GUIUtil::FitWindowTitle(&told);
            told.show();
            QVERIFY2(told.width() >= wanted, qPrintable(QString("%1 < %2").arg(told.width()).arg(wanted)));
            if (shown == 0) first_width = told.width();
            // In the first round this compares the width with itself. The second round is the real
            // check: if FitWindowTitle added its margin anew on every call, the box would be wider
            // than before.
            QCOMPARE(told.width(), first_width);
            told.close();
        }
    }

    void dustTest()
    {
        node::NodeContext context;
        DustNode node(context);
        uint160 hash;
        const QString address = QString::fromStdString(DestinationToAddress(WitnessV0KeyHash(hash)));
        QVERIFY(GUIUtil::IsDustAmount(node, address, 1));
        QVERIFY(!GUIUtil::IsDustAmount(node, address, COIN));
        // The threshold follows the node's rate.
        CAmount amount = 1;
        while (GUIUtil::IsDustAmount(node, address, amount)) amount *= 2;
        // The loop doubles from 1 until the amount is no longer dust, so it stops below twice the
        // threshold. With a threshold of 294 it would go 1, 2, 4 and so on to 512. Sixteen times
        // the rate lifts the threshold far above that, so the same amount must now be dust.
        node.m_rate = CFeeRate(3000 * 16);
        QVERIFY(GUIUtil::IsDustAmount(node, address, amount));
    }

    void threadConnectionType()
    {
        // Direct on the receiver's own thread, whichever that is; blocking from any other.
        QObject here;
        QCOMPARE(GUIUtil::GuiThreadConnectionType(&here), Qt::DirectConnection);
        Qt::ConnectionType own{Qt::AutoConnection};
        Qt::ConnectionType other{Qt::AutoConnection};
        std::unique_ptr<QThread> thread{QThread::create([&] {
            // Created inside the lambda, so it belongs to the new thread. A helper that compared
            // with the main thread instead of the calling one would give the wrong answer here.
            const QObject local;
            own = GUIUtil::GuiThreadConnectionType(&local);
            other = GUIUtil::GuiThreadConnectionType(&here);
        })};
        thread->start();
        // Waiting for the thread to end makes it sound to read own and other without a lock. The
        // blocking type is only returned and no connection is made with it, so this wait cannot
        // deadlock.
        thread->wait();
        QCOMPARE(own, Qt::DirectConnection);
        QCOMPARE(other, Qt::BlockingQueuedConnection);
    }

    void slotExceptionsReachTheApplication_data()
    {
        // The enum travels as an int, a type the data table handles without registration, and is
        // cast back in the test.
        QTest::addColumn<int>("what");
        QTest::addColumn<QString>("runaway");
        QTest::addColumn<QString>("non_fatal");
        QTest::newRow("runtime error") << int(Thrower::What::RUNTIME) << QStringLiteral("broken slot") << QString();
        QTest::newRow("failed check") << int(Thrower::What::CHECK) << QString() << QStringLiteral("failed check");
        QTest::newRow("thrown int") << int(Thrower::What::INT) << QStringLiteral("Unknown failure occurred.") << QString();
        QTest::newRow("no exception") << int(Thrower::What::NOTHING) << QString() << QString();
    }

    void slotExceptionsReachTheApplication()
    {
        QFETCH(int, what);
        QFETCH(QString, runaway);
        QFETCH(QString, non_fatal);
        App().m_runaway_messages.clear();
        App().m_non_fatal_messages.clear();
        Emitter emitter;
        Thrower thrower;
        thrower.m_what = Thrower::What(what);
        GUIUtil::ExceptionSafeConnect(&emitter, &Emitter::value, &thrower, &Thrower::onValue);
        // Sender and receiver share this thread, so the slot has run by the next line. The
        // exception must not come out of the emission, or it would end the test here.
        Q_EMIT emitter.value(5);
        QCOMPARE(thrower.m_calls, 1);
        QCOMPARE(thrower.m_last, 5);
        // Compared as a whole list, so a second message, or one that belongs in the non-fatal
        // list, fails as well.
        QCOMPARE(App().m_runaway_messages, runaway.isEmpty() ? QStringList{} : QStringList{runaway});
        if (non_fatal.isEmpty()) {
            QVERIFY(App().m_non_fatal_messages.isEmpty());
        } else {
            QCOMPARE(App().m_non_fatal_messages.size(), 1);
            // Only part of the text is looked for, as a failed check's message also carries its
            // place in the source.
            QVERIFY(App().m_non_fatal_messages.at(0).contains(non_fatal));
        }
    }

    void slotExceptionIsLoggedWithBothClassNames()
    {
        QTemporaryFile capture;
        QVERIFY(capture.open());
        // Text already buffered goes to the real stderr before the descriptor is switched, so it
        // can't end up in the capture.
        std::fflush(stderr);
        // A duplicate of the descriptor is the way back: dup2 replaces what descriptor 2 refers
        // to, for the whole process, until the saved one is put in its place again.
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(capture.handle(), STDERR_FILENO);
        {
            Emitter emitter;
            Thrower thrower;
            thrower.m_what = Thrower::What::RUNTIME;
            GUIUtil::ExceptionSafeConnect(&emitter, &Emitter::value, &thrower, &Thrower::onValue);
            Q_EMIT emitter.value(1);
        }
        // Flushed again while descriptor 2 still points to the file; otherwise buffered output
        // would go to the real stderr and be missing from the capture.
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        // The duplicated descriptor shares its file offset with the capture file, so after the
        // writes reading has to start again from the beginning.
        capture.seek(0);
        const QString logged = QString::fromUtf8(capture.readAll());
        QVERIFY2(logged.contains(QStringLiteral("Emitter->")) && logged.contains(QStringLiteral("->Thrower")), qPrintable(logged));
        QVERIFY(logged.contains(QStringLiteral("broken slot")));
    }

    void queuedSlotExceptionsToo()
    {
        App().m_runaway_messages.clear();
        Emitter emitter;
        Thrower thrower;
        thrower.m_what = Thrower::What::RUNTIME;
        // A queued slot runs later, from the event loop, when the emitting code is long past. The
        // wrapper therefore has to catch inside the slot's call and not around the emission.
        GUIUtil::ExceptionSafeConnect(&emitter, &Emitter::value, &thrower, &Thrower::onValue, Qt::QueuedConnection);
        Q_EMIT emitter.value(1);
        // Zero calls proves that the connection type was passed on. The event loop run by
        // QTRY_COMPARE then delivers the call.
        QCOMPARE(thrower.m_calls, 0);
        QTRY_COMPARE(App().m_runaway_messages, QStringList{QStringLiteral("broken slot")});
    }
};

GUI_TEST_CLASS(EntryHelperTests)

#include "entryhelper_tests.moc"
