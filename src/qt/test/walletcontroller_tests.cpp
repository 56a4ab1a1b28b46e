// The wallet controller and its activities over the real wallet loader: one model per wallet
// name however many threads ask; a close waits for a modal dialog other than a progress
// dialog; a wallet loaded elsewhere while the interface thread lists the loaded wallets does
// not deadlock; creating with and without encryption and every way out of its dialogs; the
// external-signer boxes; opening and restoring with and without warnings or failing; a declined
// migration finishes and goes; a migration whose load a stop cut short is told as done.

#include <common/args.h>
#include <qt/askpassphrasedialog.h>
#include <qt/clientmodel.h>
#include <qt/createwalletdialog.h>
#include <qt/test/fakewallet.h>
#include <qt/test/guitests.h>
#include <qt/test/modalcloser.h>
#include <qt/test/shots.h>
#include <qt/test/timefactor.h>
#include <qt/test/walletloadernode.h>
#include <qt/walletcontroller.h>
#include <qt/walletcontrolleractivity.h>
#include <qt/walletmodel.h>

#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <test/util/wallet_migration.h>
#include <wallet/migrate_mark.h>
#include <wallet/wallet_registry.h>
#include <wallet/walletdb_records.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

/** Long enough for a wallet creation with the activity's two pauses (stretched by TIMEOUT_FACTOR). */
const int ACTIVITY_MS{Stretched(30'000)};

// A node with the real wallet loader, a client model over it and, after Start(), a controller with
// spies on its two signals. The order of the members matters: the client is built from the node
// and the controller from the client, so each must outlive what follows it. Wallets made before
// Start() are loaded, but the controller does not hear of them.
struct ControllerFixture {
    WalletLoaderNode node;
    ClientModel client{node, nullptr, nullptr};
    std::unique_ptr<WalletController> controller;
    // Optional because a spy can only be built on an existing controller; both spies are empty
    // until Start().
    std::optional<QSignalSpy> added;
    std::optional<QSignalSpy> removed;
    // Addresses of the removed models in signal order, for comparison only: the models may be gone
    // by the time a test looks, so they must not be dereferenced.
    std::vector<WalletModel*> removed_models;

    ControllerFixture() = default;
    // Takes the spies off before the controller they watch goes, and deletes the controller while
    // client and node still exist.
    ~ControllerFixture()
    {
        added.reset();
        removed.reset();
        controller.reset();
    }

    /** Makes the controller: from here on the node's announcements reach it. */
    WalletController& Start()
    {
        controller = std::make_unique<WalletController>(client, nullptr, nullptr);
        added.emplace(controller.get(), &WalletController::walletAdded);
        removed.emplace(controller.get(), &WalletController::walletRemoved);
        // The spy's copies cannot be read back once the model is deleted.
        QObject::connect(controller.get(), &WalletController::walletRemoved, [this](WalletModel* m) { removed_models.push_back(m); });
        return *controller;
    }

    // Creates the wallet through the wrapped loader, on the calling thread. The wallet stays
    // loaded when the returned interface is dropped, so callers may ignore the result and ask for
    // it again with Loaded(). A failure ends the whole run through qFatal, because QVERIFY returns
    // without a value and cannot be used in a function that has one.
    std::unique_ptr<interfaces::Wallet> MakeWallet(const std::string& name, const SecureString& passphrase = {})
    {
        std::vector<bilingual_str> warnings;
        auto made{node.loader().real().createWallet(name, passphrase, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
        if (!made) qFatal("%s: %s", name.c_str(), util::ErrorString(made).original.c_str());
        return std::move(*made);
    }
    /** Another interface over the loaded wallet `name`. */
    std::unique_ptr<interfaces::Wallet> Loaded(const std::string& name)
    {
        // The list holds interfaces made for this call, so one can be moved out of it without
        // disturbing the loader. A name that is not loaded gives null.
        for (auto& wallet : node.loader().getWallets()) {
            if (wallet->walletName() == name) return std::move(wallet);
        }
        return nullptr;
    }
    /** The controller's entry for `name`: whether it is open. */
    std::optional<bool> Listed(const std::string& name)
    {
        // Three answers are possible: no value when the wallet directory lacks the name, true when
        // the wallet is open, and false when it lies on disk unopened.
        const auto entries{controller->listWalletDir()};
        const auto it{entries.find(name)};
        if (it == entries.end()) return std::nullopt;
        return it->second.first;
    }
    // The model carried by the walletAdded signal number i, counted from zero. Tests wait for the
    // spy to reach that size first, as there is no entry to read before.
    WalletModel* Added(int i) const { return added->at(i).at(0).value<WalletModel*>(); }
};

/** The legacy wallet files of the migration tests, written outside their test runner. */
class LegacyWalletWriter : public test::WalletMigrationFixture
{
public:
    // Stands in for the GoogleTest runner, which would call SetUp and TearDown around a test. Here
    // the object's lifetime does it, and TestBody is defined only because the base class leaves it
    // abstract.
    LegacyWalletWriter() { SetUp(); }
    ~LegacyWalletWriter() override { TearDown(); }
    void TestBody() override {}

    /** The bytes of a legacy wallet `name` with keys of its own. */
    std::vector<unsigned char> KeyedWallet(const std::string& name)
    {
        // Returns the file's contents rather than its path, so the result stays usable after the
        // writer and its directory are torn down.
        return test::FileBytes(WriteLegacyWallet(name, [](wallet::CWallet&, wallet::LegacyScriptPubKeyMan& legacy) {
            if (!legacy.SetupKeyGeneration()) qFatal("no legacy keys");
        }));
    }
};

// Looks through all top-level windows, because a message box may be the active modal widget while
// the busy dialog is still showing behind it. Hidden dialogs do not count; null means none is
// visible.
QProgressDialog* VisibleProgressDialog()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog{qobject_cast<QProgressDialog*>(widget)}; dialog && dialog->isVisible()) return dialog;
    }
    return nullptr;
}

/** A message box as a step saw it. */
struct SeenBox {
    QString title;
    QString text;
    QString detail;
    // True if a busy dialog was visible at the moment the box was seen, before its button was
    // pressed.
    bool over_progress{false};
};

/** Records a message box (and whether a busy dialog is up behind it), then presses `button`. */
ModalCloser::Step PressInBox(std::vector<SeenBox>& seen, QMessageBox::StandardButton button = QMessageBox::Ok)
{
    // The step answers false, recording nothing, for a modal widget that is not a message box or
    // lacks the button. It keeps a reference to the list, so the tests declare the list before the
    // ModalCloser.
    return [&seen, button](QWidget* modal) {
        auto* box{qobject_cast<QMessageBox*>(modal)};
        if (!box || !box->button(button)) return false;
        // Everything is read before the click, since the click closes the box and lets the code
        // that opened it go on.
        seen.push_back({box->windowTitle(), box->text(), box->detailedText(), VisibleProgressDialog() != nullptr});
        box->button(button)->click();
        return true;
    };
}

/** Records the busy dialog's title and label, and whether it has a cancel button; leaves it. */
ModalCloser::Step SeeProgress(QString& title, QString& label, bool& cancellable)
{
    // Ignores the widget it is handed and searches for the dialog itself, which is why openWallet
    // can call the step directly with null. The three outputs are written only when a dialog was
    // found.
    return [&](QWidget*) {
        QProgressDialog* dialog{VisibleProgressDialog()};
        if (!dialog) return false;
        title = dialog->windowTitle();
        label = dialog->labelText();
        // A QProgressDialog comes with a cancel button by default, so finding no push button in it
        // means that the button was taken away.
        cancellable = dialog->findChild<QPushButton*>() != nullptr;
        return true;
    };
}

} // namespace

// Dialogs here run event loops of their own, and a call such as closeWallet returns only once its
// question is answered. The answers are therefore queued on a ModalCloser before the call that
// opens the dialogs, and Done() afterwards tells whether every queued step was used.
class WalletControllerTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The spies keep signal arguments as QVariants; the type has to be registered before a
    // WalletModel pointer can be recorded and read back.
    void initTestCase() { qRegisterMetaType<WalletModel*>(); }

    void oneModelPerName()
    {
        ControllerFixture f;
        // Loaded before the controller: its announcement reaches nobody.
        std::unique_ptr<interfaces::Wallet> beta_first{f.MakeWallet("beta")};
        WalletController& controller{f.Start()};
        std::unique_ptr<interfaces::Wallet> alpha{f.MakeWallet("alpha")};
        // The node's announcement arrives queued.
        QTRY_COMPARE(f.added->size(), 1);
        WalletModel* const model{f.Added(0)};
        // The model belongs to the controller and lives on its thread, whichever thread asked for
        // it first.
        QCOMPARE(model->parent(), &controller);
        QCOMPARE(model->thread(), controller.thread());

        // Again, on this thread and from another: the same model, and nothing announced.
        QCOMPARE(controller.getOrCreateWallet(std::move(alpha)), model);
        // The interface is moved into the lambda, and the lambda is mutable so that it can be
        // moved on into the call.
        auto again{std::async(std::launch::async, [&, w = f.Loaded("alpha")]() mutable { return controller.getOrCreateWallet(std::move(w)); })};
        // Polls while events are processed instead of blocking in get(): a worker that waits for
        // this thread would otherwise never be served.
        QTRY_VERIFY(again.wait_for(0s) == std::future_status::ready);
        QCOMPARE(again.get(), model);

        // Two threads with one new wallet at once: both find no model and make one, then wait
        // for this thread, which adopts the first and finds it for the second.
        auto first{std::async(std::launch::async, [&, w = std::move(beta_first)]() mutable { return controller.getOrCreateWallet(std::move(w)); })};
        auto second{std::async(std::launch::async, [&, w = f.Loaded("beta")]() mutable { return controller.getOrCreateWallet(std::move(w)); })};
        // A plain sleep processes no events, so neither request can be answered yet. That gives
        // both threads time to look, find no model and start waiting, which is the race under
        // test.
        std::this_thread::sleep_for(300ms);
        QTRY_VERIFY_WITH_TIMEOUT(first.wait_for(0s) == std::future_status::ready && second.wait_for(0s) == std::future_status::ready, ACTIVITY_MS);
        WalletModel* const beta{first.get()};
        QCOMPARE(second.get(), beta);
        // Leaves time for a surplus queued announcement to arrive before the count is checked:
        // alpha and beta make two.
        QTest::qWait(100);
        QCOMPARE(f.added->size(), 2);
        QCOMPARE(f.Added(1), beta);
        QCOMPARE(beta->wallet().walletName(), std::string{"beta"});

        // Unloaded before its queued announcement reached the interface thread: no model, as
        // none would ever hear of the unload.
        f.MakeWallet("gamma")->unloadWallet();
        // Delivers the queued announcement of the wallet that is already unloaded; the count has
        // to stay at two.
        QTest::qWait(100);
        QCOMPARE(f.added->size(), 2);

        // The directory listing marks exactly the open ones.
        QCOMPARE(f.Listed("alpha"), std::optional<bool>{true});
        QCOMPARE(f.Listed("beta"), std::optional<bool>{true});
        QCOMPARE(f.Listed("gamma"), std::optional<bool>{false});
    }

    // Runs the same close three times, with no dialog open, with a progress dialog and with
    // another modal dialog. The first two must remove the wallet without further help, and the
    // third only after the dialog is hidden. The wallet name contains markup, so the question also
    // shows that names are escaped.
    void closeWaitsForModalDialogs()
    {
        enum class Modal { None, Progress, Plain };
        for (const Modal kind : {Modal::None, Modal::Progress, Modal::Plain}) {
            ControllerFixture f;
            WalletController& controller{f.Start()};
            f.MakeWallet("a<b>");
            QTRY_COMPARE(f.added->size(), 1);
            WalletModel* const model{f.Added(0)};

            std::unique_ptr<QDialog> modal;
            QWidget other;
            if (kind == Modal::Progress) modal = std::make_unique<QProgressDialog>();
            if (kind == Modal::Plain) modal = std::make_unique<QDialog>();
            if (modal) {
                modal->setWindowModality(Qt::ApplicationModal);
                modal->show();
                // The dialog has to be the active modal widget before the wallet is closed, or the
                // case would run as if no dialog were open.
                QTRY_COMPARE(QApplication::activeModalWidget(), modal.get());
            }

            std::vector<SeenBox> seen;
            ModalCloser closer;
            closer.Then(PressInBox(seen, QMessageBox::Yes));
            controller.closeWallet(model, nullptr);
            QVERIFY(closer.Done());
            QCOMPARE(seen.at(0).title, QString("Close wallet"));
            QCOMPARE(seen.at(0).text, QString("Are you sure you wish to close the wallet <i>a&lt;b&gt;</i>?"));

            if (kind == Modal::Plain) {
                // Time in which a removal that did not wait would show up; until the dialog goes,
                // the wallet must stay listed as open.
                QTest::qWait(300);
                QCOMPARE(f.removed->size(), 0);
                QCOMPARE(f.Listed("a<b>"), std::optional<bool>{true});
                modal->hide();
                // Whatever the platform does on hiding, a window taking the focus is a change;
                // it must outlive the change, which the platform reports later.
                other.show();
                other.activateWindow();
            }
            const char* what{kind == Modal::None ? "no modal dialog" : kind == Modal::Progress ? "progress dialog" : "other dialog"};
            QTRY_VERIFY2(f.removed->size() == 1, what);
            // Compares addresses only, so it holds whether or not the model has been deleted by
            // now.
            QVERIFY2(f.removed_models == std::vector<WalletModel*>{model}, what);
            QCOMPARE(f.Listed("a<b>"), std::optional<bool>{false});
        }
    }

    void closeQuestionsKeepWalletsUnlessYes()
    {
        ControllerFixture f;
        WalletController& controller{f.Start()};
        f.MakeWallet("one");
        f.MakeWallet("two");
        QTRY_COMPARE(f.added->size(), 2);

        std::vector<SeenBox> seen;
        {
            ModalCloser closer;
            // One Cancel for the question about a single wallet, one for the question about all of
            // them.
            closer.Then(PressInBox(seen, QMessageBox::Cancel)).Then(PressInBox(seen, QMessageBox::Cancel));
            controller.closeWallet(f.Added(0), nullptr);
            controller.closeAllWallets(nullptr);
            QVERIFY(closer.Done());
        }
        // A removal could arrive late through the event loop, so the absence of one is checked
        // only after events have run.
        QTest::qWait(100);
        QCOMPARE(f.removed->size(), 0);
        QCOMPARE(f.node.loader().getWallets().size(), size_t{2});

        ModalCloser closer;
        closer.Then(PressInBox(seen, QMessageBox::Yes));
        controller.closeAllWallets(nullptr);
        // The list is shared with the block above, whose two cancelled questions took entries 0
        // and 1; this question is entry 2.
        QCOMPARE(seen.at(2).title, QString("Close all wallets"));
        QCOMPARE(seen.at(2).text, QString("Are you sure you wish to close all wallets?"));
        QTRY_COMPARE(f.removed->size(), 2);
        QVERIFY(f.node.loader().getWallets().empty());
    }

    // Three threads take part. The rpc thread loads a wallet and is held inside the announcement,
    // the interface thread meanwhile enters the notification that needs the same lock, and a
    // watchdog ends the process if the two block each other.
    void walletLoadedElsewhereDuringNotification()
    {
        ControllerFixture f;
        std::atomic<bool> in_notification{false};
        std::atomic<bool> notification_done{false};
        WalletModel* first{nullptr};
        // Registered before the controller's, so it runs first inside the node's announcement,
        // with the wallet context's lock held: it lets the interface thread enter the
        // incoming-transaction notification, which lists the loaded wallets and so waits for
        // that lock, before the controller's callback runs.
        auto hold{f.node.loader().handleLoadWallet([&](std::unique_ptr<interfaces::Wallet> wallet) {
            // The wallet "first" is announced through this handler as well. It must pass straight
            // through, because the model pointer used below is not set until that wallet has been
            // adopted.
            if (wallet->walletName() != "rpc") return;
            // The callback runs on the rpc thread; queuing to qApp moves the notification over to
            // the interface thread.
            QMetaObject::invokeMethod(qApp, [&] {
                in_notification = true;
                first->multipleWalletsLoaded();
                notification_done = true;
            }, Qt::QueuedConnection);
            // Waits at most 500 times 10 ms, about five seconds, for the interface thread to enter
            // the notification. The pause that follows lets it get as far as the lock.
            for (int i = 0; i < 500 && !in_notification; ++i) std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(200ms);
        })};
        f.MakeWallet("first");
        // This wallet was loaded before the controller existed, so no announcement will bring a
        // model; asking for it directly creates one and emits walletAdded before the call returns.
        first = f.Start().getOrCreateWallet(f.Loaded("first"));
        QCOMPARE(f.added->size(), 1);

        // A deadlock would freeze this thread too: only another thread can fail the test then.
        std::atomic<bool> loaded{false};
        std::thread watchdog{[&] {
            // Up to 1000 rounds of 10 ms, about ten seconds. It leaves early once the load is
            // through, so the join below is short in a passing run.
            for (int i = 0; i < 1000 && !loaded; ++i) std::this_thread::sleep_for(10ms);
            if (loaded) return;
            // The test machinery's own reporting may need the frozen thread.
            std::fprintf(stderr, "FAIL: a wallet loaded during the notification deadlocked the interface\n");
            // Ends the process without running destructors or exit handlers, which could wait for
            // the threads that are stuck.
            std::_Exit(EXIT_FAILURE);
        }};
        auto rpc{std::async(std::launch::async, [&] {
            auto wallet{f.MakeWallet("rpc")};
            // Set as soon as the load has returned, and thus after the announcement; from then on
            // the watchdog has nothing left to guard.
            loaded = true;
            return wallet;
        })};
        QTRY_VERIFY_WITH_TIMEOUT(notification_done, Stretched(5000));
        QTRY_VERIFY_WITH_TIMEOUT(rpc.wait_for(0s) == std::future_status::ready, Stretched(5000));
        watchdog.join();
        // Without this the test could pass although the wait in the handler ran out and the two
        // threads never met.
        QVERIFY(in_notification);
        QTRY_COMPARE(f.added->size(), 2);
        QCOMPARE(f.Added(1)->wallet().walletName(), std::string{"rpc"});
    }

    void startUpLoadAdoptsEveryWallet()
    {
        ControllerFixture f;
        // Loaded before the controller exists: nobody hears these announcements.
        f.MakeWallet("s1");
        f.MakeWallet("s2");
        WalletController& controller{f.Start()};
        QTest::qWait(50);
        QCOMPARE(f.added->size(), 0);

        // The first run adopts both wallets. The second finds them already open and must announce
        // nothing, so the count after both runs is still two.
        for (int run = 0; run < 2; ++run) {
            // Activities delete themselves when they are through; the QPointer turning null is how
            // these tests see the end.
            QPointer<LoadWalletsActivity> activity{new LoadWalletsActivity(&controller, nullptr)};
            activity->load(/*minimized=*/false);
            QTRY_VERIFY_WITH_TIMEOUT(activity.isNull(), ACTIVITY_MS);
        }
        QCOMPARE(f.added->size(), 2);
        QCOMPARE(f.Added(0)->wallet().walletName(), std::string{"s1"});
        QCOMPARE(f.Added(1)->wallet().walletName(), std::string{"s2"});
        QTRY_VERIFY(!VisibleProgressDialog());
    }

    void createWallet()
    {
        // The point at which the user leaves the sequence: in the create dialog, in the passphrase
        // dialog, at the last question about encryption, or not at all.
        enum class End { Created, DialogRejected, PassphraseRejected, LastQuestionDeclined };
        struct Case {
            const char* what;
            QString name;
            bool encrypt;
            End end;
        };
        const std::vector<Case> cases{
            {"plain", "plain", false, End::Created},
            {"encrypted, with markup in the name", "<i>safe</i>", true, End::Created},
            {"create dialog rejected", "never", false, End::DialogRejected},
            {"passphrase dialog rejected", "never", true, End::PassphraseRejected},
            {"final encryption question declined", "never", true, End::LastQuestionDeclined},
        };
        for (const Case& c : cases) {
            ControllerFixture f;
            WalletController& controller{f.Start()};
            QPointer<CreateWalletActivity> activity{new CreateWalletActivity(&controller, nullptr)};
            // The spies stay on the stack and keep their records after the activity has deleted
            // itself, so the counts can still be checked then.
            QSignalSpy created(activity.data(), &CreateWalletActivity::created);
            QSignalSpy finished(activity.data(), &WalletControllerActivity::finished);

            std::vector<SeenBox> seen;
            QString title, label;
            bool cancellable{true};
            ModalCloser closer;
            closer.Then([&](QWidget* modal) {
                auto* dialog{qobject_cast<CreateWalletDialog*>(modal)};
                if (!dialog) return false;
                QTest::keyClicks(dialog->findChild<QLineEdit*>("wallet_name_line_edit"), c.name);
                dialog->findChild<QCheckBox*>("encrypt_wallet_checkbox")->setChecked(c.encrypt);
                // Rejecting here ends the sequence at its first dialog; the other cases confirm
                // with Ok and go on.
                if (c.end == End::DialogRejected) {
                    dialog->reject();
                } else {
                    dialog->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
                }
                return true;
            });
            // Steps are consumed in the order they are queued, so this follows the sequence of
            // dialogs: create dialog, passphrase dialog, two questions, then the busy dialog. A
            // step for a dialog that does not appear would leave Done() false.
            if (c.encrypt) {
                closer.Then([&](QWidget* modal) {
                    auto* dialog{qobject_cast<AskPassphraseDialog*>(modal)};
                    if (!dialog) return false;
                    if (c.end == End::PassphraseRejected) {
                        dialog->reject();
                        return true;
                    }
                    // Both fields get the same text, as the new passphrase and its repetition.
                    dialog->findChild<QLineEdit*>("passEdit2")->setText("secret");
                    dialog->findChild<QLineEdit*>("passEdit3")->setText("secret");
                    // Its questions run event loops of their own: not inside this step.
                    QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
                    return true;
                });
                if (c.end != End::PassphraseRejected) {
                    closer.Then(PressInBox(seen, QMessageBox::Yes));
                    // The second question is the last way out. Cancel here must leave no wallet
                    // behind, although name and passphrase were already given.
                    closer.Then(PressInBox(seen, c.end == End::LastQuestionDeclined ? QMessageBox::Cancel : QMessageBox::Yes));
                }
            }
            // Only a creation that goes ahead shows the busy dialog.
            if (c.end == End::Created) closer.Then(SeeProgress(title, label, cancellable));

            activity->create();
            QTRY_VERIFY2_WITH_TIMEOUT(activity.isNull(), c.what, ACTIVITY_MS);
            QVERIFY2(closer.Done(), c.what);
            // Finished is emitted exactly once on each way out, whether a wallet was made or not.
            QVERIFY2(finished.size() == 1, c.what);
            const std::string name{c.name.toStdString()};
            if (c.end != End::Created) {
                // No box beyond the encryption dialog's own questions, and no wallet.
                QVERIFY2(seen.size() == (c.end == End::LastQuestionDeclined ? 2u : 0u), c.what);
                QVERIFY2(created.isEmpty() && f.added->isEmpty(), c.what);
                QVERIFY2(!f.Listed(name).has_value(), c.what);
                continue;
            }
            // The last loader call ran on the controller's worker thread, not on the interface
            // thread, which would freeze the windows.
            QVERIFY2(f.node.loader().LastThread() == "qt-walletctrl", c.what);
            QVERIFY2(title == "Create Wallet", c.what);
            QVERIFY2(label == "Creating Wallet <b>" + c.name.toHtmlEscaped() + "</b>…", qPrintable(label));
            QVERIFY2(!cancellable, c.what);
            // Announced by the node and asked for by the activity: listed once.
            QVERIFY2(created.size() == 1 && f.added->size() == 1, c.what);
            // The model is still there although the activity is gone, as the controller owns it.
            WalletModel* const model{created.at(0).at(0).value<WalletModel*>()};
            QVERIFY2(model == f.Added(0), c.what);
            QVERIFY2(model->wallet().walletName() == name, c.what);
            QVERIFY2(f.Listed(name) == std::optional<bool>{true}, c.what);
            QVERIFY2(model->wallet().isEncrypted() == c.encrypt, c.what);
            if (c.encrypt) {
                // The wrong passphrase must fail and the typed one must work, which shows that the
                // dialog's text reached the wallet unchanged.
                QVERIFY(!model->wallet().unlockWithPassphrase(SecureString{"wrong"}));
                QVERIFY(model->wallet().unlockWithPassphrase(SecureString{"secret"}));
            }
            QVERIFY2(seen.size() == (c.encrypt ? 2u : 0u), c.what);
            QTRY_VERIFY(!VisibleProgressDialog());
        }
    }

    // Only a single signer is offered in the create dialog. With two signers, or when listing them
    // fails, a box explains why, and the dialog still opens with the signer option off. Each case
    // rejects the dialog, so no wallet is made.
    void externalSigners()
    {
        struct Case {
            const char* what;
            std::vector<std::string> signers;
            std::optional<std::string> error;
            /** The box before the dialog, if any: title, text, detail. */
            std::optional<SeenBox> box;
            bool signer_in_dialog;
        };
        const std::vector<Case> cases{
            {"none", {}, std::nullopt, std::nullopt, false},
            {"one", {"Ledger"}, std::nullopt, std::nullopt, true},
            {"two", {"Ledger", "Trezor"}, std::nullopt,
             SeenBox{"Too many external signers found", "More than one external signer found. Please connect only one at a time.", ""}, false},
            {"listing fails", {}, "signer script missing",
             SeenBox{"Can't list signers",
                     "Unable to execute external signer script. Please check that the script signer path is correct and that the script is functional.",
                     "signer script missing"},
             false},
        };
        for (const Case& c : cases) {
            ControllerFixture f;
            // Signers and error are set before create(), because the activity asks the node for
            // them at its start.
            f.node.m_signer_names = c.signers;
            f.node.m_signer_error = c.error;
            WalletController& controller{f.Start()};
            QPointer<CreateWalletActivity> activity{new CreateWalletActivity(&controller, nullptr)};

            std::vector<SeenBox> seen;
            // Stays empty if the dialog never appears. An empty optional equals neither true nor
            // false, so the comparison below fails in that case too.
            std::optional<bool> signer_checked;
            QString name;
            ModalCloser closer;
            if (c.box) closer.Then(PressInBox(seen));
            closer.Then([&](QWidget* modal) {
                auto* dialog{qobject_cast<CreateWalletDialog*>(modal)};
                if (!dialog) return false;
                signer_checked = dialog->externalSignerChecked();
                name = dialog->walletNameText();
                dialog->reject();
                return true;
            });
            activity->create();
            QTRY_VERIFY2_WITH_TIMEOUT(activity.isNull(), c.what, ACTIVITY_MS);
            QVERIFY2(closer.Done(), c.what);
            QVERIFY2(seen.size() == (c.box ? 1u : 0u), c.what);
            if (c.box) {
                QVERIFY2(seen[0].title == c.box->title, qPrintable(seen[0].title));
                QVERIFY2(seen[0].text == c.box->text, qPrintable(seen[0].text));
                QVERIFY2(seen[0].detail == c.box->detail, qPrintable(seen[0].detail));
            }
            QVERIFY2(signer_checked == c.signer_in_dialog, c.what);
            // The name of the only signer is filled in as the proposed wallet name.
            if (c.signer_in_dialog) QVERIFY2(name == "Ledger", c.what);
            QVERIFY2(f.added->isEmpty(), c.what);
        }
    }

    void openWallet()
    {
        ControllerFixture f;
        // Makes a wallet on disk that is not open: created, then unloaded, both before the
        // controller listens.
        f.MakeWallet("kept")->unloadWallet();
        f.MakeWallet("warned")->unloadWallet();
        WalletController& controller{f.Start()};

        struct Case {
            const char* what;
            std::string path;
            std::vector<bilingual_str> warnings;
            QString label;
            /** The box shown, if any: title and text. */
            std::optional<std::pair<QString, QString>> box;
        };
        const std::vector<Case> cases{
            {"opened", "kept", {}, "Opening Wallet <b>kept</b>…", std::nullopt},
            {"opened with a warning",
             "warned",
             {Untranslated("Look at this")},
             "Opening Wallet <b>warned</b>…",
             std::pair<QString, QString>{"Open wallet warning", "Look at this"}},
            {"the default wallet, absent",
             "",
             {},
             "Opening Wallet <b>[default wallet]</b>…",
             std::pair<QString, QString>{"Open wallet failed", ""}},
        };
        for (const Case& c : cases) {
            // Set anew for each case, so the warning from one case does not carry over into the
            // next.
            f.node.loader().m_extra_warnings = c.warnings;
            QPointer<OpenWalletActivity> activity{new OpenWalletActivity(&controller, nullptr)};
            QSignalSpy opened(activity.data(), &OpenWalletActivity::opened);
            std::vector<SeenBox> seen;
            QString title, label;
            bool cancellable{true};
            ModalCloser closer;
            if (c.box) closer.Then(PressInBox(seen));
            activity->open(c.path);
            // Shown by the call itself; a quick outcome closes it before a step would see it.
            QVERIFY(SeeProgress(title, label, cancellable)(nullptr));
            QTRY_VERIFY2_WITH_TIMEOUT(activity.isNull(), c.what, ACTIVITY_MS);
            QVERIFY2(closer.Done(), c.what);
            QVERIFY2(title == "Open Wallet" && label == c.label && !cancellable, qPrintable(label));
            QVERIFY2(seen.size() == (c.box ? 1u : 0u), c.what);
            if (c.box) {
                QVERIFY2(seen[0].title == c.box->first, qPrintable(seen[0].title));
                // An empty expected text means that the wording is left open; the line after it
                // still requires the box to say something.
                if (!c.box->second.isEmpty()) QVERIFY2(seen[0].text == c.box->second, qPrintable(seen[0].text));
                QVERIFY2(!seen[0].text.isEmpty(), c.what);
            }
            // A case counts as opened when it shows no box or only a warning, and as failed by the
            // title of its box. That decides whether the opened signal and an open listing are
            // expected.
            const bool ok{c.box ? c.box->first != "Open wallet failed" : true};
            QVERIFY2(opened.size() == (ok ? 1 : 0), c.what);
            if (ok) QVERIFY2(opened.at(0).at(0).value<WalletModel*>()->wallet().walletName() == c.path, c.what);
            // The default wallet does not exist in this directory, so Listed("") has no value,
            // which counts here as not open.
            QVERIFY2(f.Listed(c.path).value_or(false) == ok, c.what);
        }
    }

    void restoreWallet()
    {
        ControllerFixture f;
        {
            // The wallet is unloaded and its interface dropped before its file is copied, so the
            // backup is not taken from a database in use.
            auto source{f.MakeWallet("source")};
            source->unloadWallet();
        }
        const fs::path backup{f.node.dir() / "backup.dat"};
        fs::copy_file(f.node.walletDir() / "source" / "wallet.dat", backup);
        WalletController& controller{f.Start()};

        struct Case {
            const char* what;
            std::string name;
            fs::path backup;
            std::vector<bilingual_str> warnings;
            QString title;
            QString text;
            bool restored;
        };
        const std::vector<Case> cases{
            {"no warnings", "r1", backup, {}, "Restore wallet message", "Wallet restored successfully \n", true},
            {"two warnings",
             "r2",
             backup,
             {Untranslated("First"), Untranslated("Second")},
             "Restore wallet warning",
             "First\nSecond",
             true},
            {"no backup",
             "r3",
             f.node.dir() / "absent.dat",
             {Untranslated("dropped after an error")},
             "Restore wallet failed",
             "",
             false},
        };
        for (const Case& c : cases) {
            f.node.loader().m_extra_warnings = c.warnings;
            // The cases share one fixture and earlier restores stay open, so each case counts from
            // where the last one ended: 0 to 1, 1 to 2, then still 2.
            const int added_before{f.added->size()};
            QPointer<RestoreWalletActivity> activity{new RestoreWalletActivity(&controller, nullptr)};
            QSignalSpy restored(activity.data(), &RestoreWalletActivity::restored);
            std::vector<SeenBox> seen;
            ModalCloser closer;
            // Every outcome ends in exactly one box, success included, so one step serves all the
            // cases.
            closer.Then(PressInBox(seen));
            activity->restore(c.backup, c.name);
            QTRY_VERIFY2_WITH_TIMEOUT(activity.isNull(), c.what, ACTIVITY_MS);
            QVERIFY2(closer.Done() && seen.size() == 1, c.what);
            QVERIFY2(seen[0].title == c.title, qPrintable(seen[0].title));
            if (c.restored) {
                QVERIFY2(seen[0].text == c.text, qPrintable(seen[0].text));
            } else {
                // A failed restore shows its error and not the extra warning set for the case;
                // only the beginning of the text is compared.
                QVERIFY2(seen[0].text.startsWith("Backup file does not exist"), qPrintable(seen[0].text));
            }
            // The busy dialog is gone before the outcome's box: left under it, it would still
            // say the restore is running.
            QVERIFY2(!seen[0].over_progress, c.what);
            QVERIFY(!VisibleProgressDialog());
            QVERIFY2(restored.size() == (c.restored ? 1 : 0), c.what);
            QVERIFY2(f.added->size() == added_before + (c.restored ? 1 : 0), c.what);
            if (c.restored) QVERIFY2(restored.at(0).at(0).value<WalletModel*>()->wallet().walletName() == c.name, c.what);
        }
    }

    // Leaves the migration once at the question and once at the passphrase dialog. Both ways must
    // emit finished but not migrated, show no busy dialog and delete the activity.
    void declinedMigrationFinishes()
    {
        ControllerFixture f;
        WalletController& controller{f.Start()};
        // Encrypted, so that its migration asks for a passphrase and the second way out can be
        // reached.
        f.MakeWallet("locked", SecureString{"pw"});
        QTRY_COMPARE(f.added->size(), 1);

        struct Case {
            const char* what;
            std::string name;
            bool confirm;
            QString question;
        };
        // No wallet named old<1> is made here: the question is asked, and declined, without
        // needing one. The name also shows the escaping, as &lt; and &gt;.
        const std::vector<Case> cases{
            {"question declined", "old<1>", false, "Are you sure you wish to migrate the wallet <i>old&lt;1&gt;</i>?"},
            {"passphrase rejected", "locked", true, "Are you sure you wish to migrate the wallet <i>locked</i>?"},
        };
        for (const Case& c : cases) {
            QPointer<MigrateWalletActivity> activity{new MigrateWalletActivity(&controller, nullptr)};
            QSignalSpy finished(activity.data(), &WalletControllerActivity::finished);
            QSignalSpy migrated(activity.data(), &MigrateWalletActivity::migrated);
            std::vector<SeenBox> seen;
            bool asked_passphrase{false};
            ModalCloser closer;
            closer.Then(PressInBox(seen, c.confirm ? QMessageBox::Yes : QMessageBox::Cancel));
            if (c.confirm) {
                closer.Then([&](QWidget* modal) {
                    auto* dialog{qobject_cast<AskPassphraseDialog*>(modal)};
                    if (!dialog) return false;
                    asked_passphrase = true;
                    dialog->reject();
                    return true;
                });
            }
            activity->migrate(c.name);
            // Checked right after the call, without waiting: a declined migration is over when
            // migrate() returns. Only the deletion of the activity needs the event loop.
            QVERIFY2(closer.Done(), c.what);
            QVERIFY2(finished.size() == 1 && migrated.isEmpty(), c.what);
            QVERIFY2(asked_passphrase == c.confirm, c.what);
            QVERIFY2(seen.size() == 1 && seen[0].title == "Migrate wallet", c.what);
            QVERIFY2(seen[0].text == c.question, qPrintable(seen[0].text));
            QVERIFY2(!seen[0].over_progress && !VisibleProgressDialog(), c.what);
            // Deleted, not left idle under the controller.
            QTRY_VERIFY2(activity.isNull(), c.what);
        }
        QCOMPARE(f.added->size(), 1);
        // The open wallet is untouched by the abandoned migration: still the one model, and still
        // encrypted.
        QVERIFY(f.Added(0)->wallet().isEncrypted());
    }

    void migrationWhoseLoadAStopCutIsToldAsDone()
    {
        // Written before the fixture: the writer sets and clears the wallet options itself.
        const std::vector<unsigned char> legacy{LegacyWalletWriter{}.KeyedWallet("old")};
        ControllerFixture f;
        fs::create_directories(f.node.walletDir() / "old");
        test::WriteBytesFile(f.node.walletDir() / "old" / "wallet.dat", legacy);
        WalletController& controller{f.Start()};
        // The writer's wallet names a block of the writer's own chain, not of this fixture's: the
        // migration would refuse it as another chain's before it began.
        g_args.ForceSetValue("-walletcrosschain", common::SettingsValue{true});

        // A stop lands once the migrated file is in place, and the load
        // that follows fails for it.
        wallet::SetMigrationStepHookForTesting([&f](const char* step) {
            // The hook is called with the name of each step; the stop is simulated at this one
            // alone, when the new file has already replaced the old.
            if (std::string_view{step} != "migrated wallet in place") return;
            f.node.chain().shutdown = true;
            LOCK(wallet::g_loading_mutex);
            // Marks the name as one being loaded, under the mutex that guards the set. Together
            // with the shutdown flag this makes the load after the migration fail.
            wallet::g_loading_names.insert("old");
        });
        std::vector<SeenBox> seen;
        ModalCloser closer;
        // Yes confirms the migration, and Ok closes the box that tells the outcome.
        closer.Then(PressInBox(seen, QMessageBox::Yes)).Then(PressInBox(seen));
        QPointer<MigrateWalletActivity> activity{new MigrateWalletActivity(&controller, nullptr)};
        QSignalSpy migrated(activity.data(), &MigrateWalletActivity::migrated);
        activity->migrate("old");
        QTRY_VERIFY_WITH_TIMEOUT(activity.isNull(), ACTIVITY_MS);
        // The hook refers to the fixture, and the option and the set of loading names are global.
        // All are put back before the checks, since a failed check returns at once and would leave
        // them set for later tests.
        wallet::SetMigrationStepHookForTesting(nullptr);
        g_args.ForceSetValue("-walletcrosschain", common::SettingsValue{false});
        f.node.chain().shutdown = false;
        {
            LOCK(wallet::g_loading_mutex);
            wallet::g_loading_names.erase("old");
        }
        QVERIFY(closer.Done());
        QCOMPARE(seen.size(), size_t{2});
        QCOMPARE(seen[1].title, QStringLiteral("Migration Successful"));
        QCOMPARE(seen[1].text,
                 QStringLiteral("Wallet 'old' was migrated; loading it was interrupted by the stop and is "
                                "completed at its next load."));
        // The box reports success, yet migrated is not emitted, because the wallet was not loaded.
        QVERIFY(migrated.isEmpty());
        // Migrated: the file is the new wallet's, and nothing was put back.
        const std::vector<unsigned char> now{test::FileBytes(f.node.walletDir() / "old" / "wallet.dat")};
        // The comparison below reads 16 bytes, so the file must have at least that many.
        QVERIFY(now.size() >= 16);
        // An SQLite file begins with these 15 characters and a zero byte. The length is given so
        // that the zero is part of the comparison.
        QCOMPARE(std::string(now.begin(), now.begin() + 16), std::string("SQLite format 3\0", 16));
    }

    void screenshots()
    {
        // Runs only when a directory for the pictures is configured; otherwise the test counts as
        // skipped.
        if (ShotsDir().isEmpty()) QSKIP("HALMIRET_GUI_SHOTS not set");
        ControllerFixture f;
        {
            auto source{f.MakeWallet("source")};
            source->unloadWallet();
        }
        const fs::path backup{f.node.dir() / "backup.dat"};
        fs::copy_file(f.node.walletDir() / "source" / "wallet.dat", backup);
        WalletController& controller{f.Start()};
        // Builds a step that saves a picture of the next message box and then presses the given
        // button. Name and button are captured by value, because the step runs after the call that
        // made it has returned.
        const auto shoot{[](const QString& name, QMessageBox::StandardButton press) {
            return [name, press](QWidget* modal) {
                auto* box{qobject_cast<QMessageBox*>(modal)};
                if (!box) return false;
                SaveShot(*box, name);
                box->button(press)->click();
                return true;
            };
        }};

        // One closer serves the whole test: each step is added just before the action whose dialog
        // it answers.
        ModalCloser closer;
        closer.Then([](QWidget* modal) {
                  auto* dialog{qobject_cast<CreateWalletDialog*>(modal)};
                  if (!dialog) return false;
                  QTest::keyClicks(dialog->findChild<QLineEdit*>("wallet_name_line_edit"), "Daily <spend>");
                  dialog->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
                  return true;
              })
            .Then([](QWidget* modal) {
                auto* dialog{qobject_cast<QProgressDialog*>(modal)};
                if (!dialog) return false;
                // Takes the picture and leaves the dialog alone; the activity closes it when the
                // creation is done.
                SaveShot(*dialog, "createwallet_progress");
                return true;
            });
        QPointer<CreateWalletActivity> create{new CreateWalletActivity(&controller, nullptr)};
        create->create();
        QTRY_VERIFY_WITH_TIMEOUT(create.isNull(), ACTIVITY_MS);

        closer.Then(shoot("restorewallet_message", QMessageBox::Ok));
        QPointer<RestoreWalletActivity> restore{new RestoreWalletActivity(&controller, nullptr)};
        restore->restore(backup, "restored");
        QTRY_VERIFY_WITH_TIMEOUT(restore.isNull(), ACTIVITY_MS);

        closer.Then(shoot("closewallet", QMessageBox::Cancel));
        // Entry 0 is the wallet created above, as the restored one was announced after it. Its
        // name contains angle brackets, so the picture shows how such a name is displayed.
        controller.closeWallet(f.Added(0), nullptr);
        closer.Then(shoot("migratewallet", QMessageBox::Cancel));
        (new MigrateWalletActivity(&controller, nullptr))->migrate("old wallet");
        // The close and migrate calls return only after their questions are answered, so the last
        // two steps must have run by now.
        QVERIFY(closer.Done());
    }
};

GUI_TEST_CLASS(WalletControllerTests)

#include "walletcontroller_tests.moc"
