// Paying: the wallet model's preparation (the status table, the fee limit, amounts after the fee
// came out of them), committing (order form, address book, coinsSent), fee bumping; and the send
// page's road from the Send button (the quantum-safety and already-paid questions, the timed
// confirmation, the unsigned PSBT, external signing).

#include <qt/guiutil_dialogs.h>
#include <qt/optionsmodel.h>
#include <qt/pendingwallettransaction.h>
#include <qt/platformstyle.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/test/guitests.h>
#include <qt/test/modalcloser.h>
#include <qt/test/paywallet.h>
#include <qt/test/shots.h>
#include <qt/vorlaneunits.h>
#include <qt/walletmodel.h>

#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <psbt.h>
#include <script/key_io.h>
#include <util/streams.h>
#include <wallet/coincontrol.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>

#include <memory>

// Runs payments against a fake wallet whose members decide what it builds, signs and commits, and
// which records what it was asked to do. One class calls the wallet model directly, the other
// fills a send page and invokes the slot behind its Send button. Questions and confirmations are
// modal and block their caller, so a test first sets up the wallet, then queues its answers in a
// ModalCloser, then acts, and last checks that every answer was used. Declaring the status as a
// metatype lets it be a column of a test table.
Q_DECLARE_METATYPE(WalletModel::SendStatus)

namespace {
uint160 PaymentH160(unsigned char n)
{
    uint160 h;
    // The other bytes stay zero, so each value from 0 to 255 gives a hash, and thus an address, of
    // its own.
    h.data()[0] = n;
    return h;
}
/** A version-0 witness key hash address (the quantum-safety question's kind). */
QString V0Address(unsigned char n) { return QString::fromStdString(DestinationToAddress(WitnessV0KeyHash{PaymentH160(n)})); }
/** A legacy address (no question). */
QString LegacyAddress(unsigned char n) { return QString::fromStdString(DestinationToAddress(PKHash{PaymentH160(n)})); }

// Fields without a parameter keep their defaults. A test that needs the fee taken out of the
// amount sets that flag on the result.
SendCoinsRecipient Recipient(const QString& address, CAmount amount, const QString& label = {}, const QString& message = {})
{
    SendCoinsRecipient recipient;
    recipient.address = address;
    recipient.amount = amount;
    recipient.label = label;
    recipient.message = message;
    return recipient;
}

/** A signed-looking transaction: every input carries a scriptSig and a witness. */
CTransactionRef Built(const std::vector<CAmount>& outputs, unsigned int inputs = 1)
{
    CMutableTransaction mtx;
    for (unsigned int i = 0; i < inputs; ++i) {
        CTxIn in;
        // The inputs share one previous transaction id and differ by index, as a transaction may
        // not spend the same output twice.
        in.prevout = COutPoint{Txid::FromUint256(OneHash()), i};
        // Script and witness are both filled so that createUnsignedReadsBack has something that
        // must be gone from the PSBT.
        in.scriptSig = CScript() << std::vector<unsigned char>(72, 1);
        in.scriptWitness.stack.push_back(std::vector<unsigned char>(72, 2));
        mtx.vin.push_back(in);
    }
    // The outputs pay hashes counted from 100 and not the recipients' addresses, so tests using
    // this transaction go by position and amount.
    for (size_t i = 0; i < outputs.size(); ++i) mtx.vout.emplace_back(outputs[i], ScriptForDestination(PKHash{PaymentH160(uint8_t(100 + i))}));
    return MakeTransactionRef(std::move(mtx));
}

// Sets the trusted balance alone; the other balances keep their defaults.
interfaces::WalletBalances Balance(CAmount trusted)
{
    interfaces::WalletBalances balances;
    balances.trusted = trusted;
    return balances;
}

// The caller owns the style and must keep it alive as long as the page that was given its pointer.
std::unique_ptr<PlatformStyle> PaymentStyle() { return std::unique_ptr<PlatformStyle>(PlatformStyle::forPlatform("other")); }

/** Clicks the button of the message box whose text starts with `label` (once it is enabled). */
ModalCloser::Step Press(const QString& label, QStringList* seen = nullptr)
{
    // The step holds the bare pointer `seen`, so the list has to live until the closer is done.
    // False means "not yet", and the step is tried again.
    return [label, seen](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box) return false;
        for (QAbstractButton* button : box->buttons()) {
            // Compared by beginning, because the button carries a countdown: "Send" also finds
            // "Send (3)".
            if (!button->text().startsWith(label)) continue;
            // During the countdown the right button is there but disabled. Clicking it would do
            // nothing, so the step waits for a later try.
            if (!button->isEnabled()) return false;
            // Recorded before the click, which may close and delete the box. Title and text go in
            // as a pair: value 0 is the title and value 1 the text.
            if (seen) *seen << box->windowTitle() << box->text();
            button->click();
            return true;
        }
        return false;
    };
}
} // namespace

class WalletSendTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }
    void statuses_data()
    {
        // `built` says whether the wallet returns a transaction, `fee` is the fee it reports
        // either way, and `asked_wallet` tells the refusals made before the wallet is called from
        // those made after.
        QTest::addColumn<QList<SendCoinsRecipient>>("recipients");
        QTest::addColumn<bool>("built");
        QTest::addColumn<CAmount>("fee");
        QTest::addColumn<WalletModel::SendStatus>("status");
        QTest::addColumn<bool>("asked_wallet");
        const QString a{LegacyAddress(1)};
        const QString b{LegacyAddress(2)};
        QTest::newRow("nothing to send") << QList<SendCoinsRecipient>{} << true << CAmount{0} << WalletModel::SendOk << false;
        // With two faulty recipients the first one in the list decides. This row and the next hold
        // the same faults in opposite order and expect different statuses.
        QTest::newRow("bad address before zero amount") << QList{Recipient("nonsense", 100), Recipient(b, 0)} << true << CAmount{0}
                                                        << WalletModel::SendBadAddress << false;
        QTest::newRow("zero amount before bad address") << QList{Recipient(b, 0), Recipient("nonsense", 100)} << true << CAmount{0}
                                                        << WalletModel::SendBadAmount << false;
        QTest::newRow("negative amount") << QList{Recipient(a, -5)} << true << CAmount{0} << WalletModel::SendBadAmount << false;
        // The amounts add up to 300, far below the balance of 600,000, so only the repeated
        // address can be the cause.
        QTest::newRow("same text twice") << QList{Recipient(a, 100), Recipient(a, 200)} << true << CAmount{0}
                                         << WalletModel::SendRepeatedAddress << false;
        // One unit over the balance is refused without asking the wallet. In the next row 600,000
        // equals the balance and passes that check; the wallet then fails with a fee of 500, and
        // 600,500 is over the balance.
        QTest::newRow("over the balance") << QList{Recipient(a, 600'001)} << true << CAmount{0} << WalletModel::SendExceedsBalance << false;
        QTest::newRow("balance exactly, wallet short of the fee") << QList{Recipient(a, 600'000)} << false << CAmount{500}
                                                                  << WalletModel::SendExceedsBalanceWithFee << true;
        // 1000 with a fee of 0 fits into the balance, so the failure is not put down to the fee
        // and the general status remains.
        QTest::newRow("wallet fails otherwise") << QList{Recipient(a, 1000)} << false << CAmount{0} << WalletModel::SendCreationFailed << true;
        // The maximum itself is still allowed: 50,000 passes and 50,001 is refused.
        QTest::newRow("fee at the maximum") << QList{Recipient(a, 1000)} << true << CAmount{50'000} << WalletModel::SendOk << true;
        QTest::newRow("fee one above the maximum") << QList{Recipient(a, 1000)} << true << CAmount{50'001}
                                                   << WalletModel::SendFeeAboveMaximum << true;
    }
    void statuses()
    {
        QFETCH(QList<SendCoinsRecipient>, recipients);
        QFETCH(bool, built);
        QFETCH(CAmount, fee);
        QFETCH(WalletModel::SendStatus, status);
        QFETCH(bool, asked_wallet);
        PayFixture fixture;
        fixture.wallet->m_max_fee = 50'000;
        // Left unset in the other case, which is how the fake wallet is made to fail at building.
        if (built) fixture.wallet->m_built = Built({1000, 5000});
        fixture.wallet->m_built_fee = fee;
        WalletModel& model{fixture.Open()};
        // These published balances are the 600,000 that the amounts in the table are measured
        // against.
        model.publishBalances(Balance(600'000));
        QSignalSpy messages(&model, &WalletModel::message);
        PendingWalletTransaction transaction{recipients};
        QCOMPARE(model.prepareSend(transaction, wallet::CCoinControl{}).status, status);
        QCOMPARE(fixture.wallet->m_build_calls > 0, asked_wallet);
        // Only a creation failure is shown by the model itself.
        QCOMPARE(messages.size(), status == WalletModel::SendCreationFailed ? 1 : 0);
        if (!messages.isEmpty()) {
            QCOMPARE(messages[0][1].toString(), QStringLiteral("Insufficient funds"));
            QCOMPARE(messages[0][2].toUInt(), GUIUtil::MSG_STYLE_ERROR);
        }
        // The fee is known only once the transaction is built, so this refusal leaves a
        // transaction behind.
        if (status == WalletModel::SendFeeAboveMaximum) QVERIFY(transaction.transaction());
        // Success with nothing to send is a special case: no transaction is set and the fee stays
        // 0.
        if (recipients.isEmpty()) {
            QVERIFY(!transaction.transaction());
            QCOMPARE(transaction.fee(), CAmount{0});
        }
    }

    void signsOnlyWithKeys()
    {
        // Both kinds of wallet prepare the payment successfully; only the sign flag passed to the
        // wallet differs.
        for (const bool keys_disabled : {false, true}) {
            PayFixture fixture;
            fixture.wallet->m_private_keys_disabled = keys_disabled;
            fixture.wallet->m_built = Built({1000});
            WalletModel& model{fixture.Open()};
            model.publishBalances(Balance(600'000));
            PendingWalletTransaction transaction{{Recipient(LegacyAddress(1), 1000)}};
            QCOMPARE(model.prepareSend(transaction, wallet::CCoinControl{}).status, WalletModel::SendOk);
            // The flag is dereferenced, so it must have been set by a build call. The successful
            // status checked above, with a recipient in the list, shows that there was one.
            QCOMPARE(*fixture.wallet->m_build_sign, !keys_disabled);
        }
    }

    void redistributesAroundChange()
    {
        // Change first in a three-output transaction: the two recipients take outputs 1 and 2.
        PayFixture fixture;
        // The amounts differ from the 1000 and 2000 asked for, so the test can tell amounts read
        // from the outputs from amounts kept as requested.
        fixture.wallet->m_built = Built({7777, 990, 1980});
        // Output 0 is the change and has to be skipped. Without that the first recipient would get
        // 7777 and the second 990.
        fixture.wallet->m_built_change_pos = 0;
        fixture.wallet->m_built_fee = 30;
        WalletModel& model{fixture.Open()};
        model.publishBalances(Balance(600'000));
        SendCoinsRecipient first{Recipient(LegacyAddress(1), 1000)};
        first.subtractFeeFromAmount = true;
        PendingWalletTransaction transaction{{first, Recipient(LegacyAddress(2), 2000)}};
        QCOMPARE(model.prepareSend(transaction, wallet::CCoinControl{}).status, WalletModel::SendOk);
        QCOMPARE(transaction.recipients()[0].amount, CAmount{990});
        // This recipient does not pay the fee, yet 1980 replaces the 2000 asked for: the amount
        // comes from output 2 and is not worked out from the fee.
        QCOMPARE(transaction.recipients()[1].amount, CAmount{1980});
        // 990 + 1980 = 2970; the change of 7777 is no part of the total.
        QCOMPARE(transaction.totalAmount(), CAmount{2970});
        // The flag must reach the wallet for each recipient separately, not once for the whole
        // payment.
        QVERIFY(fixture.wallet->m_build_recipients[0].subtract_fee);
        QVERIFY(!fixture.wallet->m_build_recipients[1].subtract_fee);
    }

    void commit()
    {
        PayFixture fixture;
        const QString known{LegacyAddress(2)};
        fixture.wallet->setAddressBookEntry(AddressToDestination(known.toStdString()), "old", wallet::AddressPurpose::RECEIVE);
        // The preparing call above is recorded as a write too. Clearing the list leaves just the
        // writes made by commitSend to be counted.
        fixture.wallet->m_book_writes.clear();
        fixture.wallet->m_built = Built({1000, 2000});
        // Given to the wallet and not published to the model, so the cached balance compared at
        // the end has to have come from the wallet.
        fixture.wallet->m_balances = Balance(12'345);
        WalletModel& model{fixture.Open()};
        QSignalSpy sent(&model, &WalletModel::coinsSent);
        PendingWalletTransaction transaction{{Recipient(LegacyAddress(1), 1000, QString(), "first"),
                                              Recipient(known, 2000, "new name", "second")}};
        // Set by hand in place of prepareSend, so that committing is tested alone and needs no
        // balance.
        transaction.setTransaction(fixture.wallet->m_built);
        QVERIFY(model.commitSend(transaction));

        QCOMPARE(fixture.wallet->m_committed_forms.size(), size_t{1});
        // One "Message" entry for each recipient, in the order of the list.
        const interfaces::WalletOrderForm expected{{"Message", "first"}, {"Message", "second"}};
        QVERIFY(fixture.wallet->m_committed_forms[0] == expected);
        // A new address goes in with an empty label as a send entry; a known one is relabelled
        // and keeps its purpose.
        QCOMPARE(fixture.wallet->m_book_writes.size(), size_t{2});
        QCOMPARE(std::get<1>(fixture.wallet->m_book_writes[0]), std::string{});
        QVERIFY(std::get<2>(fixture.wallet->m_book_writes[0]) == wallet::AddressPurpose::SEND);
        QCOMPARE(std::get<1>(fixture.wallet->m_book_writes[1]), std::string{"new name"});
        QVERIFY(std::get<2>(fixture.wallet->m_book_writes[1]) == wallet::AddressPurpose::RECEIVE);
        // The signal comes once per recipient and not once per transaction. Its second argument is
        // the recipient, its third a byte array that must not be empty.
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent[1][1].value<SendCoinsRecipient>().label, QStringLiteral("new name"));
        QVERIFY(!sent[0][2].toByteArray().isEmpty());
        QCOMPARE(model.cachedBalances().trusted, CAmount{12'345});
    }

    void commitFailureShownAndNothingFiled()
    {
        PayFixture fixture;
        fixture.wallet->m_built = Built({1000});
        // A text here makes the commit fail; the message shown must repeat it unchanged.
        fixture.wallet->m_commit_error = "CommitTransaction: Wallet db error, transaction commit failed";
        WalletModel& model{fixture.Open()};
        QSignalSpy sent(&model, &WalletModel::coinsSent);
        QSignalSpy messages(&model, &WalletModel::message);
        PendingWalletTransaction transaction{{Recipient(LegacyAddress(1), 1000, "label")}};
        transaction.setTransaction(fixture.wallet->m_built);
        QVERIFY(!model.commitSend(transaction));
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0][0].toString(), QStringLiteral("Send Coins"));
        QCOMPARE(messages[0][1].toString(), QStringLiteral("CommitTransaction: Wallet db error, transaction commit failed"));
        QCOMPARE(messages[0][2].toUInt(), GUIUtil::MSG_STYLE_ERROR);
        QCOMPARE(sent.size(), 0);
        // The recipient has a label that a successful commit would have filed, so an empty list
        // shows that the address book is written only after the commit went through.
        QVERIFY(fixture.wallet->m_book_writes.empty());
    }

    void bumpFee_data()
    {
        // A number selects the one condition or answer that makes a row differ. Only "sent" and
        // "unsigned draft" count as success, and an empty `box` means that no error box is
        // expected.
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("box");
        QTest::newRow("creation fails") << 0 << false << "Increasing transaction fee failed<br />(Transaction has descendants in the wallet)";
        QTest::newRow("cancelled") << 1 << false << "";
        QTest::newRow("sent") << 2 << true << "";
        QTest::newRow("signing fails") << 3 << false << "Can't sign transaction.";
        QTest::newRow("unlock cancelled") << 4 << false << "";
        QTest::newRow("unsigned draft") << 5 << true << "";
    }
    void bumpFee()
    {
        QFETCH(int, kind);
        QFETCH(bool, result);
        QFETCH(QString, box);
        PayFixture fixture;
        // Each switch depends on its own kind, so a single thing is out of the ordinary in each
        // row and the outcome can be traced to it.
        fixture.wallet->m_bump_ok = kind != 0;
        fixture.wallet->m_sign_bump_ok = kind != 3;
        fixture.wallet->m_private_keys_disabled = kind == 5;
        // The wallet is both encrypted and locked, and nothing answers the request to unlock it.
        // The bump therefore ends without success after Send was pressed, and without an error
        // box.
        fixture.wallet->m_encrypted = kind == 4;
        fixture.wallet->FakeWallet::m_locked = kind == 4;
        // Not replaceable: the question warns.
        fixture.wallet->m_built = Built({1000});
        interfaces::WalletTx wtx;
        wtx.tx = fixture.wallet->m_built;
        // Filed under the id that is passed to bumpFee below, so that the wallet can find the
        // transaction to be bumped.
        fixture.wallet->m_txs[OneHash()] = wtx;
        WalletModel& model{fixture.Open()};
        QStringList seen;
        ModalCloser closer;
        // The answers are used in order. A failed creation shows its error before any question,
        // while a failed signing comes after the question was answered with Send.
        if (kind == 0 || kind == 3) {
            if (kind == 3) closer.Then(Press("Send", &seen));
            closer.ThenPressInBox(QMessageBox::Ok);
        } else if (kind == 1) {
            closer.Then(Press("Cancel", &seen));
        } else if (kind == 5) {
            // With private keys disabled this is the button that goes ahead; Send cannot be used.
            closer.Then(Press("Create Unsigned", &seen));
        } else {
            closer.Then(Press("Send", &seen));
        }
        uint256 new_txid;
        QCOMPARE(model.bumpFee(OneHash(), new_txid), result);
        QVERIFY(closer.Done());
        if (!box.isEmpty()) {
            QCOMPARE(closer.Boxes().back().title, QStringLiteral("Fee bump error"));
            QCOMPARE(closer.Boxes().back().text, box);
        }
        // Without a question nothing was recorded, so the row where creation fails is left out.
        if (kind != 0) {
            QCOMPARE(seen.value(0), QStringLiteral("Confirm fee bump"));
            QVERIFY(seen.value(1).startsWith("Do you want to increase the fee?"));
            // Built leaves the input's sequence number at its default, the final one, which does
            // not signal replaceability.
            QVERIFY(seen.value(1).contains("did not enable BIP 125 replace-by-fee"));
        }
        // Being successful is not enough: the unsigned draft returns true as well and must not be
        // committed.
        QCOMPARE(fixture.wallet->m_bump_commits, kind == 2 ? 1 : 0);
        if (kind == 2) QCOMPARE(new_txid, OneHash());
        if (kind == 5) {
            // The draft opens in a PSBT dialog; nothing is committed.
            PSBTOperationsDialog* dialog{nullptr};
            // The model does not hand out the dialog it opened, so it is looked for among the
            // top-level widgets.
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* found = qobject_cast<PSBTOperationsDialog*>(widget)) dialog = found;
            }
            QVERIFY(dialog);
            // The second value is the sign flag: the draft is filled in without asking for
            // signatures.
            QCOMPARE(fixture.wallet->m_fills.front(), (std::pair<int, bool>{1, false}));
            // Deleted by hand, or it would stay open and could be found by a later search for such
            // a dialog.
            delete dialog;
        }
    }
};

// Each test makes its own Page, sets the wallet's members and options, calls Open, queues the
// answers and only then calls Send.
class SendRoadTests : public QObject
{
    Q_OBJECT

    struct Page {
        // Style and fixture are declared before the page so that they are destroyed after it; the
        // page holds pointers to both models and to the style.
        std::unique_ptr<PlatformStyle> style{PaymentStyle()};
        PayFixture fixture;
        std::unique_ptr<SendCoinsDialog> page;
        // Belongs to the fixture and is null until Open has run.
        WalletModel* model{nullptr};

        void Open(const QList<SendCoinsRecipient>& recipients)
        {
            model = &fixture.Open();
            // Enough for the small payments of the other tests; preparationFailureReported asks
            // for exactly this sum to leave nothing for the fee.
            model->publishBalances(Balance(10'000'000));
            page = std::make_unique<SendCoinsDialog>(style.get());
            page->attachModel(model);
            page->attachClientModel(fixture.client.get());
            // Comes after the models are attached. The first recipient takes the blank row the
            // page starts with, so one recipient gives one row and two give two.
            for (const SendCoinsRecipient& recipient : recipients) page->insertRecipient(recipient);
        }
        /** The Send button's slot (the button itself is disabled for a signer without a path). */
        void Send() { QMetaObject::invokeMethod(page.get(), "sendButtonClicked", Q_ARG(bool, false)); }
        int Rows() const
        {
            auto* entries = page->findChild<QVBoxLayout*>("entries");
            int rows{0};
            for (int i = 0; i < entries->count(); ++i) {
                auto* row = qobject_cast<SendCoinsEntry*>(entries->itemAt(i)->widget());
                // A hidden row may still be in the layout and is not counted. isHidden works on a
                // page that was never shown, where isVisible would leave every row out.
                if (row && !row->isHidden()) ++rows;
            }
            return rows;
        }
    };

private Q_SLOTS:
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }
    void quantumQuestion_data()
    {
        // There are two separate grounds for the question: a recipient with a version 0 key hash,
        // or a wallet whose default type is BECH32. The script hash row shows that witness version
        // 0 alone is not enough.
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("default_type");
        QTest::addColumn<bool>("asked");
        QTest::newRow("v0 key hash recipient") << V0Address(1) << int(OutputType::MLDSA87) << true;
        QTest::newRow("legacy recipient, bech32 default") << LegacyAddress(1) << int(OutputType::BECH32) << true;
        QTest::newRow("legacy recipient") << LegacyAddress(1) << int(OutputType::MLDSA87) << false;
        QTest::newRow("v0 script hash recipient") << QString::fromStdString(DestinationToAddress(WitnessV0ScriptHash{OneHash()}))
                                                  << int(OutputType::MLDSA87) << false;
    }
    void quantumQuestion()
    {
        QFETCH(QString, address);
        QFETCH(int, default_type);
        QFETCH(bool, asked);
        Page page;
        page.fixture.wallet->m_default_type = OutputType(default_type);
        page.fixture.wallet->m_built = Built({1000});
        page.Open({Recipient(address, 1000)});
        QStringList seen;
        bool no_default{false};
        ModalCloser closer;
        if (asked) {
            closer.Then([&](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                if (!box) return false;
                seen << box->text();
                // No must be the default button, so that pressing Enter without reading does not
                // send.
                no_default = box->defaultButton() == box->button(QMessageBox::No);
                box->button(QMessageBox::No)->click();
                return true;
            });
        } else {
            // Without the question the first box is the confirmation itself, and its recorded
            // title proves that nothing came before it.
            closer.Then(Press("Cancel", &seen));
        }
        page.Send();
        // Keeps the event loop running until the queued step has been used, so the box may also
        // appear after Send has returned.
        QTRY_VERIFY(closer.Done());
        if (asked) {
            QCOMPARE(seen.value(0), QStringLiteral("SegWit is cheap, not quantum-safe (secp256k1). The payment still goes. Send anyway?"));
            QVERIFY(no_default);
        } else {
            QCOMPARE(seen.value(0), QStringLiteral("Confirm send coins"));
        }
        // Declined: nothing sent, the row kept, requests let in again. A declined question came
        // before anything was prepared; a cancelled confirmation keeps its prepared payment.
        QVERIFY(page.fixture.wallet->m_committed.empty());
        QCOMPARE(page.Rows(), 1);
        QCOMPARE(page.page->currentTransaction() == nullptr, asked);
        // The question is asked before the wallet builds anything; when it is not asked, one build
        // has been made by the time the confirmation is shown.
        QCOMPARE(page.fixture.wallet->m_build_calls, asked ? 0 : 1);
        // A request arriving now gets a row of its own, which shows that the page is no longer
        // closed to new recipients.
        page.page->insertRecipient(Recipient(LegacyAddress(9), 5000));
        QCOMPARE(page.Rows(), 2);
    }

    void countdown_data()
    {
        // `send_allowed` and `unsigned_offered` are the last two arguments of the dialog. The
        // third row shows that a wallet that cannot send gets the unsigned button even when it was
        // not offered.
        QTest::addColumn<bool>("send_allowed");
        QTest::addColumn<bool>("unsigned_offered");
        QTest::newRow("keys") << true << false;
        QTest::newRow("keys, PSBT controls") << true << true;
        QTest::newRow("keys disabled") << false << false;
    }
    void countdown()
    {
        QFETCH(bool, send_allowed);
        QFETCH(bool, unsigned_offered);
        SendConfirmationDialog* box = new SendConfirmationDialog("Confirm send coins", "text", "", "", 3, send_allowed, unsigned_offered);
        // The box deletes itself, so it is made with new, is not deleted here and must not be
        // touched after exec has returned.
        box->setSelfDelete(true);
        QStringList send_texts;
        QStringList unsigned_texts;
        bool cancel_default{false};
        ModalCloser closer;
        // The step is called again and again while the box is open and uses the calls that return
        // false to watch the countdown. At least one call has to fall into each count.
        closer.Then([&](QWidget* modal) {
            auto* shown = qobject_cast<QMessageBox*>(modal);
            if (!shown) return false;
            QAbstractButton* send{shown->button(QMessageBox::Yes)};
            QAbstractButton* unsigned_button{shown->button(QMessageBox::Save)};
            cancel_default = shown->defaultButton() == shown->button(QMessageBox::Cancel);
            // A trailing "+" stands for an enabled button and "-" for a disabled one, so text and
            // state are compared together.
            const QString text{send->text() + (send->isEnabled() ? "+" : "-")};
            // Only a change is stored: many calls during the first count leave a single "Send
            // (3)-".
            if (send_texts.isEmpty() || send_texts.back() != text) send_texts << text;
            if (unsigned_button) {
                const QString u{unsigned_button->text() + (unsigned_button->isEnabled() ? "+" : "-")};
                if (unsigned_texts.isEmpty() || unsigned_texts.back() != u) unsigned_texts << u;
            }
            // Waits for the unsigned button if there is one, because Send stays disabled for good
            // in a wallet that cannot send, and waiting for it would never end.
            if (!(unsigned_button ? unsigned_button->isEnabled() : send->isEnabled())) return false;
            shown->button(QMessageBox::Cancel)->click();
            return true;
        });
        QCOMPARE(box->exec(), int(QMessageBox::Cancel));
        QVERIFY(cancel_default);
        if (send_allowed) {
            QCOMPARE(send_texts, (QStringList{"Send (3)-", "Send (2)-", "Send (1)-", "Send+"}));
        } else {
            // No countdown at all when sending is not possible: the text never carries a number
            // and the button is never enabled.
            QCOMPARE(send_texts, QStringList{"Send-"});
        }
        if (unsigned_offered || !send_allowed) {
            QCOMPARE(unsigned_texts, (QStringList{"Create Unsigned (3)-", "Create Unsigned (2)-", "Create Unsigned (1)-", "Create Unsigned+"}));
        } else {
            QVERIFY(unsigned_texts.isEmpty());
        }
    }

    void sendsAndClears()
    {
        Page page;
        page.fixture.wallet->m_built = Built({1000});
        page.fixture.wallet->m_built_fee = 141;
        page.Open({Recipient(LegacyAddress(1), 1000, "Ann")});
        std::vector<uint256> sent;
        // Connected before Send, since the id is reported during the sending and would otherwise
        // be missed.
        connect(page.page.get(), &SendCoinsDialog::coinsSent, this, [&](const uint256& txid) { sent.push_back(txid); });
        QStringList seen;
        ModalCloser closer;
        closer.Then(Press("Send", &seen));
        page.Send();
        QTRY_VERIFY(closer.Done());
        QCOMPARE(seen.value(0), QStringLiteral("Confirm send coins"));
        // A labelled recipient is shown with the label in quotes and the full address after it, so
        // the label cannot hide where the money goes.
        QVERIFY(seen.value(1).contains("to 'Ann' (" + LegacyAddress(1) + ")"));
        QVERIFY(seen.value(1).contains("Transaction fee"));
        // Which of the two lines appears depends on the replace-by-fee choice, which this test
        // does not set, so either is accepted.
        QVERIFY(seen.value(1).contains("Not signalling Replace-By-Fee, BIP-125.") ||
                seen.value(1).contains("You can increase the fee later"));
        QCOMPARE(page.fixture.wallet->m_committed.size(), size_t{1});
        QCOMPARE(sent.size(), size_t{1});
        QCOMPARE(sent[0], page.fixture.wallet->m_built->GetHash().ToUint256());
        // After a sent payment nothing may stay prepared, or a second press could be about the
        // same transaction.
        QVERIFY(!page.page->currentTransaction());
        QCOMPARE(page.Rows(), 1);
    }

    void threeRecipientsInDetails()
    {
        Page page;
        page.fixture.wallet->m_built = Built({1000, 2000, 3000});
        page.Open({Recipient(LegacyAddress(1), 1000), Recipient(LegacyAddress(2), 2000), Recipient(LegacyAddress(3), 3000)});
        QString text;
        QString informative;
        QString details;
        ModalCloser closer;
        closer.Then([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (!box) return false;
            // Everything is copied out before the click, because the box cannot be relied on once
            // it has been answered.
            text = box->text();
            informative = box->informativeText();
            // The pane behind "Show Details…" is found by its type. If there is none, the text
            // stays empty and the address checks below fail instead of crashing.
            auto* pane = box->findChild<QTextEdit*>();
            details = pane ? pane->toPlainText() : QString();
            box->button(QMessageBox::Cancel)->click();
            return true;
        });
        page.Send();
        QTRY_VERIFY(closer.Done());
        // With several recipients the list moves out of the main text, which must then hold no
        // address.
        QVERIFY(!text.contains(LegacyAddress(1)));
        QCOMPARE(informative, QStringLiteral("To review recipient list click \"Show Details…\""));
        // Rendered HTML: the lines come out as text, with blank lines between them.
        for (unsigned char n : {1, 2, 3}) QVERIFY(details.contains(LegacyAddress(n)));
        QVERIFY(!details.contains("<br />"));
        // Three recipients have two gaps between them, and each gap is a line end and a blank
        // line: 2 x 2 = 4.
        QCOMPARE(details.count('\n'), 4);
    }

    void preparationFailureReported()
    {
        Page page;
        // No transaction is set, so building fails, but the fee is still reported. The 10,000,000
        // asked for equals the published balance, and with 2,500 on top the total is over it.
        page.fixture.wallet->m_built_fee = 2'500;
        page.Open({Recipient(LegacyAddress(1), 10'000'000)});
        QSignalSpy messages(page.page.get(), &SendCoinsDialog::message);
        page.Send();
        // Checked straight after Send and without a closer: this failure is passed on as a signal,
        // not as a modal box of the page.
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0][0].toString(), QStringLiteral("Send Coins"));
        QVERIFY(messages[0][1].toString().startsWith("The total exceeds your balance when the "));
        QCOMPARE(messages[0][2].toUInt(), 0x10000401u);
        QCOMPARE(page.Rows(), 1);
        // The failed attempt must open the page to new recipients again, as a declined one does.
        page.page->insertRecipient(Recipient(LegacyAddress(9), 5000));
        QCOMPARE(page.Rows(), 2);
    }

    void createUnsignedReadsBack()
    {
        // A wallet with keys signed the prepared transaction; the PSBT made from it carries no
        // scripts or witnesses, so the PSBT reader takes its bytes back.
        Page page;
        // Two inputs, both with script and witness, so the check covers more than the first input.
        page.fixture.wallet->m_built = Built({1000}, 2);
        // A wallet with keys offers Create Unsigned only with this option on, so it is set before
        // the page is opened.
        QVERIFY(page.fixture.options->setOption(OptionsModel::EnablePSBT, true));
        page.Open({Recipient(LegacyAddress(1), 1000)});
        ModalCloser closer;
        closer.Then(Press("Create Unsigned"));
        page.Send();
        QTRY_VERIFY(closer.Done());
        PSBTOperationsDialog* dialog{nullptr};
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* found = qobject_cast<PSBTOperationsDialog*>(widget)) dialog = found;
        }
        QVERIFY(dialog);
        // The PSBT is written to bytes and read back, since a leftover script in the unsigned
        // transaction shows up as a decoding error and not in the object itself.
        DataStream stream;
        stream << dialog->psbt();
        PartiallySignedTransaction read;
        std::string error;
        QVERIFY2(DecodeRawPsbt(read, std::as_bytes(std::span{stream.data(), stream.size()}), error), error.c_str());
        // Both inputs must survive: the scripts are taken out, not the inputs that carried them.
        QCOMPARE(read.tx->vin.size(), size_t{2});
        for (const CTxIn& in : read.tx->vin) {
            QVERIFY(in.scriptSig.empty());
            QVERIFY(in.scriptWitness.IsNull());
        }
        // Nothing is committed, yet the page is cleared down to one row, as after a sent payment.
        QVERIFY(page.fixture.wallet->m_committed.empty());
        QCOMPARE(page.Rows(), 1);
        delete dialog;
    }

    /** Every way the shown page is cleared leaves one whole row, Pay To and Amount in view: a
     *  row made while the page is shown, not only the one made with the page. The page is at its
     *  least size, where a row the page did not count would be squeezed out of view. */
    void wholeRowAfterEveryClear_data()
    {
        // For the first two ways the text is also the label of the button pressed in the
        // confirmation, so it cannot be changed freely.
        QTest::addColumn<QString>("way");
        for (const char* way : {"Create Unsigned", "Send", "Clear All", "Escape", "remove the row"})
            QTest::newRow(way) << way;
    }
    void wholeRowAfterEveryClear()
    {
        QFETCH(QString, way);
        Page page;
        page.fixture.wallet->m_built = Built({1000});
        // On for all ways, so that the box has both a Send and a Create Unsigned button.
        QVERIFY(page.fixture.options->setOption(OptionsModel::EnablePSBT, true));
        page.Open({Recipient(LegacyAddress(1), 1000)});
        page.page->resize(page.page->minimumSizeHint());
        page.page->show();
        // The window has to be on the screen, or the visibility checks below would fail for every
        // field.
        QVERIFY(QTest::qWaitForWindowExposed(page.page.get()));
        if (way == "Create Unsigned" || way == "Send") {
            ModalCloser closer;
            closer.Then(Press(way));
            page.Send();
            QTRY_VERIFY(closer.Done());
        } else if (way == "Clear All") {
            page.page->findChild<QPushButton*>("clearButton")->click();
        } else if (way == "Escape") {
            // The key goes to the page itself and not to a field in it.
            QTest::keyClick(page.page.get(), Qt::Key_Escape);
        } else {
            page.page->findChild<SendCoinsEntry*>()->findChild<QAbstractButton*>("deleteButton")->click();
        }
        // Create Unsigned leaves a PSBT dialog open, which is closed here; after the other ways
        // the loop finds nothing.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<PSBTOperationsDialog*>(widget)) widget->close();
        }
        // The page's new least size takes effect once its layout has run.
        QApplication::processEvents();
        // Resized once more, because the least size may have changed with the new row and the page
        // is to be judged at its smallest.
        page.page->resize(page.page->minimumSizeHint());
        QApplication::processEvents();
        QCOMPARE(page.Rows(), 1);
        const QWidget* viewport{page.page->findChild<QScrollArea*>("scrollArea")->viewport()};
        SendCoinsEntry* row{nullptr};
        for (SendCoinsEntry* entry : page.page->findChildren<SendCoinsEntry*>()) {
            // Rows that were taken away may still be children of the page, so hidden ones are
            // passed over.
            if (!entry->isHidden()) row = entry;
        }
        QVERIFY(row && row->isVisible());
        // Proves that the row found is the fresh one; the old row held an address.
        QVERIFY(row->isBlank());
        for (const char* name : {"payTo", "addAsLabel", "payAmount"}) {
            const QWidget* field{row->findChild<QWidget*>(name)};
            QVERIFY2(field->isVisible(), name);
            // The field's place is worked out in the viewport's coordinates and must lie wholly
            // within it. A field 30 high at y 90 in a viewport 100 high reaches y 119 and fails,
            // though its top can be seen.
            const QRect shown{field->mapTo(viewport, QPoint(0, 0)), field->size()};
            QVERIFY2(viewport->rect().contains(shown), qPrintable(QString("%1 at %2,%3 %4x%5 outside %6x%7")
                                                                      .arg(name)
                                                                      .arg(shown.x())
                                                                      .arg(shown.y())
                                                                      .arg(shown.width())
                                                                      .arg(shown.height())
                                                                      .arg(viewport->width())
                                                                      .arg(viewport->height())));
        }
    }

    /** The page in an area like the main window's, the size of the room a maximised window
     *  leaves it (1366 x 768 at 150 %, 1280 x 800, 1024 x 600 at 150 %), its fee section open so
     *  that the page scrolls in it, PSBT controls on: after Create Unsigned (pressed with the page
     *  scrolled to its buttons) and its PSBT box closed, then after Add Recipient and after Clear
     *  All, the newest row's Pay To lies wholly inside both areas and has the focus, so the next
     *  address is typed where it is seen. */
    void newestPayToInViewAfterCreateUnsigned_data()
    {
        QTest::addColumn<QSize>("size");
        // The widths are the screen's divided by the scale: 1366 / 1.5 gives 911 and 1024 / 1.5
        // gives 683. The heights are less than 768 / 1.5 = 512 and 600 / 1.5 = 400, because the
        // rest of the window takes its share.
        QTest::newRow("1366x768 at 150%") << QSize{911, 417};
        QTest::newRow("1280x800") << QSize{1280, 680};
        QTest::newRow("1024x600 at 150%") << QSize{683, 290};
    }
    void newestPayToInViewAfterCreateUnsigned()
    {
        QFETCH(QSize, size);
        // The fee section's state is kept for the next page: the other cases find it closed.
        const struct FeeSectionOpen {
            // Written in a constructor and removed in the destructor, so the setting is taken back
            // even when a failed check leaves the function early. It has to be in place before the
            // page is made.
            FeeSectionOpen() { QSettings().setValue(QStringLiteral("fFeeSectionMinimized"), false); }
            ~FeeSectionOpen() { QSettings().remove(QStringLiteral("fFeeSectionMinimized")); }
        } fee_section_open;
        // Made before the page, so that the page goes first and takes itself out of it.
        QScrollArea window;
        Page page;
        page.fixture.wallet->m_built = Built({1000});
        QVERIFY(page.fixture.options->setOption(OptionsModel::EnablePSBT, true));
        page.Open({Recipient(LegacyAddress(1), 1000)});
        window.setFrameShape(QFrame::NoFrame);
        window.setWidgetResizable(true);
        window.setWidget(page.page.get());
        window.resize(size);
        window.show();
        // A widget reports focus only in the active window, so the focus check below depends on
        // this and on the wait after it.
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // The page's own area for its rows, which scrolls inside the outer window. A row can be in
        // view in one of the two and scrolled out of the other.
        const QWidget* rows{page.page->findChild<QScrollArea*>("scrollArea")->viewport()};
        // The three run on the same page one after another: the first leaves one blank row, the
        // second adds another, the third goes back to one.
        for (const char* path : {"Create Unsigned", "Add Recipient", "Clear All"}) {
            // Left where the buttons are.
            window.verticalScrollBar()->setValue(window.verticalScrollBar()->maximum());
            // Made a std::string because comparing two character pointers would compare addresses
            // and not text.
            if (path == std::string{"Create Unsigned"}) {
                ModalCloser closer;
                closer.Then(Press(path));
                page.Send();
                QTRY_VERIFY(closer.Done());
                for (QWidget* widget : QApplication::topLevelWidgets()) {
                    if (qobject_cast<PSBTOperationsDialog*>(widget)) widget->close();
                }
                // The PSBT dialog may have taken the activation, so the window is made active
                // again before focus is checked.
                QApplication::setActiveWindow(&window);
                QVERIFY(QTest::qWaitForWindowActive(&window));
            } else if (path == std::string{"Add Recipient"}) {
                page.page->findChild<QPushButton*>("addButton")->click();
            } else {
                page.page->findChild<QPushButton*>("clearButton")->click();
            }
            // The scrolling waits for the layout to settle.
            QTest::qWait(50);
            SendCoinsEntry* row{nullptr};
            for (SendCoinsEntry* entry : page.page->findChildren<SendCoinsEntry*>()) {
                // There is no break, so the loop ends with the last row that is not hidden, which
                // is the one added latest.
                if (!entry->isHidden()) row = entry;
            }
            QVERIFY2(row, path);
            const QWidget* pay_to{row->findChild<QWidget*>("payTo")};
            // The same test against the inner and the outer viewport; both have to contain the
            // whole field.
            for (const QWidget* viewport : {rows, static_cast<const QWidget*>(window.viewport())}) {
                const QRect shown{pay_to->mapTo(viewport, QPoint(0, 0)), pay_to->size()};
                QVERIFY2(viewport->rect().contains(shown),
                         qPrintable(QStringLiteral("%1: Pay To at y %2 of an area %3 high")
                                        .arg(path)
                                        .arg(shown.top())
                                        .arg(viewport->height())));
            }
            QVERIFY2(pay_to->hasFocus(), path);
        }
    }

    void unexpectedFillCommitsNothing()
    {
        Page page;
        page.fixture.wallet->m_built = Built({1000});
        page.fixture.wallet->m_private_keys_disabled = true;
        // Replaces the wallet's fill: it reports no error but calls the PSBT complete, which a
        // wallet without private keys is not expected to do for a draft. The page has to take that
        // as a failed creation.
        page.fixture.wallet->m_fill = [](int, bool, bool, size_t*, PartiallySignedTransaction&, bool& complete) {
            complete = true;
            return std::optional<common::PSBTError>{};
        };
        page.Open({Recipient(LegacyAddress(1), 1000)});
        QSignalSpy messages(page.page.get(), &SendCoinsDialog::message);
        ModalCloser closer;
        closer.Then(Press("Create Unsigned"));
        page.Send();
        QTRY_VERIFY(closer.Done());
        // One message and no commit: a "complete" answer on the unsigned road must not lead to
        // sending.
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0][1].toString(), QStringLiteral("Transaction creation failed!"));
        QVERIFY(page.fixture.wallet->m_committed.empty());
    }

    void externalSigner_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("box");
        QTest::newRow("not found") << int(common::PSBTError::SIGNER_NOT_FOUND) << "External signer not found";
        QTest::newRow("failure") << int(common::PSBTError::SIGNER_FAILED) << "External signer failure";
        QTest::newRow("other") << int(common::PSBTError::SIGHASH_VALUE_MISMATCH) << "Failed to sign PSBT";
        // -1 is no error code of the wallet; it tells the fill below to throw, and the text of the
        // exception must then appear in the box.
        QTest::newRow("thrown") << -1 << "boom";
    }
    void externalSigner()
    {
        QFETCH(int, error);
        QFETCH(QString, box);
        Page page;
        page.fixture.wallet->m_built = Built({1000});
        page.fixture.wallet->m_external_signer = true;
        page.fixture.wallet->m_fill = [error](int, bool sign, bool, size_t*, PartiallySignedTransaction&, bool& complete) {
            complete = false;
            // The first fill, without signing, succeeds and leaves the PSBT incomplete. Only the
            // signing call fails, so the error surely comes from the signer's step.
            if (!sign) return std::optional<common::PSBTError>{};
            if (error < 0) throw std::runtime_error("boom");
            return std::optional<common::PSBTError>{common::PSBTError(error)};
        };
        page.Open({Recipient(LegacyAddress(1), 1000)});
        ModalCloser closer;
        // Two boxes in order: the confirmation, then the error that the signing call causes.
        closer.Then(Press("Send")).ThenPressInBox(QMessageBox::Ok);
        page.Send();
        // On a timeout the title of the last box seen is printed, which tells at which step the
        // road stopped.
        QTRY_VERIFY2(closer.Done(), qPrintable(closer.Boxes().empty() ? QString("no box") : closer.Boxes().back().title));
        QCOMPARE(closer.Boxes().back().text, box);
        QVERIFY(page.fixture.wallet->m_committed.empty());
        QCOMPARE(page.Rows(), 1);
        // Unlike a cancelled confirmation, a failed signing drops the prepared payment, so the
        // next attempt starts from a new one.
        QVERIFY(!page.page->currentTransaction());
    }

    void externalSignerPartly()
    {
        // Signatures still missing after the signer: the PSBT dialog gets it, nothing is sent and
        // the page is cleared.
        Page page;
        page.fixture.wallet->m_built = Built({1000});
        page.fixture.wallet->m_external_signer = true;
        // Two recipients, so that the single row counted at the end shows that the page was
        // cleared.
        page.Open({Recipient(LegacyAddress(1), 1000), Recipient(LegacyAddress(2), 1000)});
        ModalCloser closer;
        closer.Then(Press("Send"));
        page.Send();
        QTRY_VERIFY(closer.Done());
        PSBTOperationsDialog* dialog{nullptr};
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* found = qobject_cast<PSBTOperationsDialog*>(widget)) dialog = found;
        }
        QVERIFY(dialog);
        // Checked before the element at index 1 is read, which would otherwise be out of range.
        QCOMPARE(page.fixture.wallet->m_fills.size() >= 2, true);
        // The second fill is the one with the sign flag set; the one before it only completes the
        // PSBT's data.
        QCOMPARE(page.fixture.wallet->m_fills[1], (std::pair<int, bool>{1, true}));
        QVERIFY(page.fixture.wallet->m_committed.empty());
        QCOMPARE(page.Rows(), 1);
        delete dialog;
    }

    void unlockAfterTheQuestion_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::newRow("declined") << false;
        QTest::newRow("accepted") << true;
    }
    void unlockAfterTheQuestion()
    {
        QFETCH(bool, yes);
        Page page;
        page.fixture.wallet->m_built = Built({1000});
        // Encrypted and locked, so that preparing the payment would need the passphrase.
        page.fixture.wallet->m_encrypted = true;
        page.fixture.wallet->FakeWallet::m_locked = true;
        // A version 0 key hash address, because that is what brings up the question.
        page.Open({Recipient(V0Address(1), 1000)});
        QStringList events;
        // The passphrase prompt's stand-in: recorded, and left locked, so nothing is prepared.
        QObject::connect(page.model, &WalletModel::requireUnlock, page.page.get(), [&] { events << "unlock"; });
        ModalCloser closer;
        closer.Then([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            // Having a No button is what identifies the question.
            if (!box || !box->button(QMessageBox::No)) return false;
            events << "question";
            box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
            return true;
        });
        page.Send();
        QTRY_VERIFY(closer.Done());
        // The order matters: the passphrase is asked for only after the question was accepted, so
        // someone who declines never types it.
        QCOMPARE(events, yes ? (QStringList{"question", "unlock"}) : (QStringList{"question"}));
        // Holds for both rows: a declined question and a wallet that stays locked each end before
        // anything is built.
        QCOMPARE(page.fixture.wallet->m_build_calls, 0);
        QVERIFY(page.fixture.wallet->m_committed.empty());
    }

    void alreadyPaid()
    {
        Page page;
        const QString paid{LegacyAddress(1)};
        page.fixture.wallet->m_built = Built({1000, 2000});
        // Only the first recipient's address counts as used; the second one is new.
        page.fixture.wallet->m_used_addresses = {paid.toStdString()};
        for (uint32_t time : {1'600'000'000u, 1'700'000'000u, 1'650'000'000u}) {
            CMutableTransaction earlier;
            // The transactions have no inputs and are otherwise alike, so the lock time is what
            // gives each an id of its own. The values are deliberately not in rising order.
            earlier.nLockTime = time;
            earlier.vout.emplace_back(500, CScript{});
            page.fixture.wallet->m_usage.emplace_back(paid.toStdString(), MakeTransactionRef(earlier), 0);
        }
        page.Open({Recipient(paid, 1000), Recipient(LegacyAddress(2), 2000)});
        QString text;
        QString details;
        bool ok_default{false};
        ModalCloser closer;
        closer.Then([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (!box || box->windowTitle() != "Already paid") return false;
            text = box->text();
            details = box->detailedText();
            // The default button is also the one for Escape, so neither key can go on with the
            // payment by accident.
            ok_default = box->defaultButton() && box->defaultButton() == box->escapeButton();
            box->defaultButton()->click();
            return true;
        });
        page.Send();
        QTRY_VERIFY(closer.Done());
        QVERIFY(text.startsWith("You've already paid some of these addresses."));
        QVERIFY(ok_default);
        QVERIFY(details.contains(" across 3 transactions from "));
        // Only one of the two recipients was paid before, so there is one entry and no blank line
        // between entries.
        QVERIFY(!details.contains("<br /><br />"));
        QVERIFY(page.fixture.wallet->m_committed.empty());
    }

    void alreadyPaidCountsOnlyStandingPayments()
    {
        // Earlier payments to one address: what became of each, and whether it still counts.
        enum class Fate { Confirmed, InPool, Replaced, ReplacedThenConfirmed, Abandoned, Conflicted, Unrelayed };
        // One earlier payment: the amount it paid to the address and what became of it.
        struct Earlier {
            CAmount value;
            Fate fate;
        };
        struct Case {
            const char* name;
            std::vector<Earlier> earlier;
            // What the box should give as the sum and the number of the payments that still count.
            CAmount total;
            int count; // 0: no box at all
        };
        const Case cases[] = {
            {"a payment and its fee bump", {{1'250'000, Fate::Replaced}, {1'250'000, Fate::InPool}}, 1'250'000, 1},
            {"every fate once",
             {{100, Fate::Confirmed}, {200, Fate::InPool}, {400, Fate::Replaced}, {800, Fate::Abandoned}, {1600, Fate::Conflicted},
              {3200, Fate::Unrelayed}, {6400, Fate::ReplacedThenConfirmed}},
             100 + 200 + 3200 + 6400, 4},
            {"nothing stands", {{400, Fate::Replaced}, {800, Fate::Abandoned}, {1600, Fate::Conflicted}}, 0, 0},
        };
        for (const Case& c : cases) {
            // A new page and wallet for each case, so no earlier payment is carried over.
            Page page;
            const QString paid{LegacyAddress(1)};
            page.fixture.wallet->m_built = Built({1000});
            page.fixture.wallet->m_used_addresses = {paid.toStdString()};
            uint32_t time{1'600'000'000};
            for (const Earlier& e : c.earlier) {
                CMutableTransaction earlier;
                // Counted up so that equal amounts still give different ids. The first case pays
                // 1,250,000 twice, and with one id the two would share a status.
                earlier.nLockTime = time++;
                earlier.vout.emplace_back(e.value, CScript{});
                const CTransactionRef tx{MakeTransactionRef(earlier)};
                const uint256 txid{tx->GetHash().ToUint256()};
                interfaces::WalletTxStatus status;
                // Depth 2 is confirmed, -1 conflicted and 0 everything else, so a replaced, an
                // abandoned and an unrelayed payment differ only by the marks set below.
                status.depth = e.fate == Fate::Confirmed || e.fate == Fate::ReplacedThenConfirmed ? 2 : e.fate == Fate::Conflicted ? -1 : 0;
                status.is_abandoned = e.fate == Fate::Abandoned;
                page.fixture.wallet->m_statuses[txid] = status;
                // An unrelayed payment is neither here nor abandoned and still counts, so absence
                // from the pool is no reason to leave a payment out.
                if (e.fate == Fate::InPool) page.fixture.wallet->m_in_mempool.insert(txid);
                if (e.fate == Fate::Replaced || e.fate == Fate::ReplacedThenConfirmed) {
                    // Both replaced kinds carry this mark. The confirmed one counts all the same,
                    // so depth outweighs the mark.
                    page.fixture.wallet->m_usage_metadata[txid] = {{"replaced_by_txid", OneHash().GetHex()}};
                }
                page.fixture.wallet->m_usage.emplace_back(paid.toStdString(), tx, 0);
            }
            page.Open({Recipient(paid, 1000)});
            const OptionsModel& options{*page.model->optionsModel()};
            QString details;
            bool boxed{false};
            ModalCloser closer;
            // Fits either box: it notes whether the first one is the warning and then presses the
            // default button, which goes no further in both.
            closer.Then([&](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                if (!box) return false;
                if (box->windowTitle() == "Already paid") {
                    boxed = true;
                    details = box->detailedText();
                }
                box->defaultButton()->click();
                return true;
            });
            page.Send();
            QTRY_VERIFY(closer.Done());
            // When nothing stands, the first box is the confirmation. Where payments count, "every
            // fate once" expects 100 + 200 + 3200 + 6400 = 9900 in 4 transactions; as each amount
            // doubles the one before, the sum tells which were counted.
            QVERIFY2(boxed == (c.count > 0), c.name);
            if (!c.count) continue;
            // Formatted in the unit of the page's own options, so the comparison holds whichever
            // unit is set.
            const QString total{VorlaneUnits::formatAmount(options.getDisplayUnit(), c.total, false, VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS,
                                                           false)};
            QVERIFY2(details.startsWith("Sent " + total + " "), qPrintable(details));
            // A single payment is worded with its day alone, several with their number.
            QVERIFY2(details.contains(c.count == 1 ? QStringLiteral(" on ") : QStringLiteral(" across %1 transactions ").arg(c.count)), qPrintable(details));
        }
    }

    void shots()
    {
        // Makes pictures and checks nothing, so it is skipped unless a directory for them is set.
        if (ShotsDir().isEmpty()) QSKIP("HALMIRET_GUI_SHOTS not set");
        SendConfirmationDialog box("Confirm send coins",
                                   "Do you want to create this transaction?<br /><span style='font-size:10pt;'>Please, review your transaction.</span>",
                                   "To review recipient list click \"Show Details…\"", "1.00 to A<br /><br />2.00 to B", 3, true, true);
        // The box is not run here, so its buttons and the texts with the count are put in by hand
        // for the picture.
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::Cancel);
        box.addButton(QMessageBox::Save)->setText("Create Unsigned (3)");
        box.button(QMessageBox::Yes)->setText("Send (3)");
        SaveShot(box, "sendconfirmationdialog");
    }
};

GUI_TEST_CLASS(WalletSendTests)
GUI_TEST_CLASS(SendRoadTests)

#include "sendpayment_tests.moc"
