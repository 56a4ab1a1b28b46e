// A shutdown requested while boxes wait for the user ends them as their cancel buttons would,
// the innermost first and each only after the previous one's exec() has returned; progress
// dialogs stay open.

#include <qt/askpassphrasedialog.h>
#include <qt/guiutil_dialogs.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/test/guitests.h>

#include <QApplication>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {

/** Steps `dismisser` with the active modal widget every few milliseconds while it lives, and
 *  notes the title of each widget it is given for the first time. */
struct Stepper {
    GUIUtil::ModalDismisser dismisser;
    QStringList* log;
    bool armed{false};
    QPointer<QWidget> last;
    QTimer timer;

    explicit Stepper(QStringList& events) : log{&events}
    {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            QWidget* modal{QApplication::activeModalWidget()};
            if (!armed || !modal) return;
            if (modal != last) log->append(QStringLiteral("end ") + modal->windowTitle());
            last = modal;
            dismisser.step(modal);
        });
        timer.start(10);
    }
};

} // namespace

class ModalDismisserTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    /** A question over a send confirmation (with "Create Unsigned" offered) over a passphrase
     *  prompt: each ends as Escape ends it, from the inside out, one after the other. */
    void nestedBoxesEndOneByOneAsCancelled()
    {
        QStringList events;
        Stepper stepper{events};
        AskPassphraseDialog ask{AskPassphraseDialog::UnlockWallet, nullptr};
        ask.setWindowTitle(QStringLiteral("ask"));
        QTimer::singleShot(0, &ask, [&] {
            auto* confirm =
                new SendConfirmationDialog(QStringLiteral("confirm"), QStringLiteral("Send?"), QString(), QString(), 3,
                                           /*enable_send=*/true, /*always_show_unsigned=*/true, nullptr);
            confirm->setSelfDelete(true);
            QTimer::singleShot(0, confirm, [&] {
                QMessageBox question{QMessageBox::Question, QStringLiteral("question"), QStringLiteral("Sure?"),
                                     QMessageBox::Yes | QMessageBox::No};
                stepper.armed = true;
                const int answer{question.exec()};
                events.append(answer == QMessageBox::No ? QStringLiteral("question: No")
                                                        : QStringLiteral("question: other"));
            });
            const int result{confirm->exec()};
            events.append(result == QMessageBox::Cancel ? QStringLiteral("confirm: Cancel")
                                                        : QStringLiteral("confirm: %1").arg(result));
        });
        const int result{ask.exec()};
        events.append(result == QDialog::Rejected ? QStringLiteral("ask: Rejected") : QStringLiteral("ask: Accepted"));
        QCOMPARE(events, (QStringList{"end question", "question: No", "end confirm", "confirm: Cancel", "end ask",
                                      "ask: Rejected"}));
    }

    /** A box that Escape cannot end (no escape button) is rejected on the next step. */
    void boxWithoutEscapeButtonIsRejected()
    {
        QStringList events;
        Stepper stepper{events};
        stepper.armed = true;
        QMessageBox box;
        box.setWindowTitle(QStringLiteral("two answers"));
        box.addButton(QStringLiteral("One"), QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("Other"), QMessageBox::AcceptRole);
        box.exec();
        QCOMPARE(events, QStringList{"end two answers"});
        QVERIFY(!box.isVisible());
    }

    /** The work behind a progress dialog cannot be undone: it stays open until the work ends. */
    void progressDialogsAreLeftOpen()
    {
        QStringList events;
        Stepper stepper{events};
        stepper.armed = true;
        QProgressDialog progress{QStringLiteral("Working…"), QStringLiteral("Cancel"), 0, 0};
        progress.setWindowModality(Qt::ApplicationModal);
        progress.setMinimumDuration(0);
        progress.show();
        QVERIFY(QTest::qWaitForWindowExposed(&progress));
        QTest::qWait(200);
        QVERIFY(progress.isVisible());
        QVERIFY(!progress.wasCanceled());
        progress.close();
    }
};

GUI_TEST_CLASS(ModalDismisserTests)

#include "modaldismisser_tests.moc"
