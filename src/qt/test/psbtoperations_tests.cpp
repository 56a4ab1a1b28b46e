// The PSBT dialog: the status and buttons for each state of a transaction (fully signed, no
// wallet, a wallet that cannot sign, one without the keys, a missing input, an invalid one), the
// description (hostile output values, missing inputs, no outputs), signing, broadcasting with
// the fee-rate limit, the suggested file name, saving (also where it cannot be written) and the
// clipboard holding the saved bytes.

#include <qt/psbtoperationsdialog.h>
#include <qt/test/guitests.h>
#include <qt/test/modalcloser.h>
#include <qt/test/paywallet.h>
#include <qt/test/shots.h>
#include <qt/vorlaneunits.h>

#include <psbt.h>
#include <script/modernsig.h>
#include <script/key.h>
#include <script/key_io.h>
#include <script/signingprovider.h>
#include <util/strencodings.h>
#include <util/streams.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include <memory>

namespace {
// The kinds travel through the test tables as int and are cast back with Input(). Missing has no
// spent output, Invalid has one worth more than MAX_MONEY, and Signed is the only kind that
// MakePsbt() signs.
enum class Input { Unsigned, Signed, Missing, Invalid, MlDsa };

/** A PSBT of one input of `kind` (the key is `key`) and the outputs given. */
PartiallySignedTransaction MakePsbt(const CKey& key, Input kind, const std::vector<std::pair<CScript, CAmount>>& outputs)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(OneHash()), 0});
    for (const auto& [script, value] : outputs) mtx.vout.emplace_back(value, script);
    // The input and output entries are sized from the transaction, so it must be filled in first
    // for inputs[0] to exist.
    PartiallySignedTransaction psbtx{mtx};
    const CPubKey pubkey{key.GetPubKey()};
    // An ML-DSA output names its key's hash: the PSBT needs no key origin to be signed.
    const CScript spent{kind == Input::MlDsa ? MlDsaKeyScript(OneHash(), 1, 1) : ScriptForDestination(WitnessV0KeyHash{pubkey})};
    // The spent output gives the amount from which a fee can be worked out: 10 coins in and 1.5
    // out leave 8.5. Invalid lies one unit above the permitted range.
    if (kind != Input::Missing) psbtx.inputs[0].witness_utxo = CTxOut{kind == Input::Invalid ? MAX_MONEY + 1 : 10 * COIN, spent};
    // The witness script holds only the hash of the key; this entry supplies the public key
    // itself. Its origin may stay empty.
    if (kind != Input::MlDsa) psbtx.inputs[0].bip32_derivs[pubkey] = KeyOriginInfo{};
    if (kind == Input::Signed) {
        // Both maps are filed under the same key id: one leads from the hash in the script to the
        // public key, the other to the private key that signs.
        FlatSigningProvider provider;
        provider.pubkey_by_id[pubkey.GetID()] = pubkey;
        provider.key_by_id[pubkey.GetID()] = key;
        // This has to come after the spent output is set, because a version 0 witness signature
        // commits to the amount being spent.
        const PrecomputedTransactionData txdata{PrecomputePsbtData(psbtx)};
        SignPsbtInput(provider, psbtx, 0, &txdata, 1);
    }
    return psbtx;
}

// The hash is zero except for its first byte, so each n gives its own destination. PkhAddress()
// builds the same hash, which lets a test predict the address shown for Pay(n).
CScript Pay(unsigned char n)
{
    uint160 h;
    h.data()[0] = n;
    return ScriptForDestination(PKHash{h});
}
QString PkhAddress(unsigned char n)
{
    uint160 h;
    h.data()[0] = n;
    return QString::fromStdString(DestinationToAddress(PKHash{h}));
}

// These helpers reach the widgets by object name. findChild() returns null for a name the dialog
// does not use, so renaming a widget there means changing it here too.
QString Status(PSBTOperationsDialog& dialog) { return dialog.findChild<QLabel*>("statusBar")->text(); }
// The colour is read as style sheet text, so comparisons with it are exact down to the spaces.
QString Colour(PSBTOperationsDialog& dialog) { return dialog.findChild<QLabel*>("statusBar")->styleSheet(); }
QString Description(PSBTOperationsDialog& dialog) { return dialog.findChild<QTextEdit*>("transactionDescription")->toPlainText(); }
QPushButton* Button(PSBTOperationsDialog& dialog, const char* name) { return dialog.findChild<QPushButton*>(name); }

/** A wallet that counts `signable` inputs and signs by handing back `signed_psbt`. */
void Script(PayWallet& wallet, size_t signable, std::optional<PartiallySignedTransaction> signed_psbt = std::nullopt)
{
    // The values are captured by copy, since the wallet calls this function long after Script()
    // has returned.
    wallet.m_fill = [signable, signed_psbt](int, bool sign, bool, size_t* n, PartiallySignedTransaction& psbtx, bool& complete) {
        // The count is optional: a caller that does not want it passes null.
        if (n) *n = signable;
        // Signing replaces the whole PSBT, so `signed_psbt` must be built from the same key and
        // outputs as the one loaded. Without it a request to sign changes nothing and still
        // reports no error.
        if (sign && signed_psbt) psbtx = *signed_psbt;
        // This comes after the replacement, so that completeness is judged on the signed version.
        // FinalizePsbt() may also write the final scripts into psbtx.
        complete = FinalizePsbt(psbtx);
        // An empty optional means that no error occurred.
        return std::optional<common::PSBTError>{};
    };
}

} // namespace

// The tests share one random key, but each makes its own PayFixture, so wallet scripts, options
// and recorded broadcasts do not carry over from one test to the next.
class PSBTDialogTests : public QObject
{
    Q_OBJECT

    CKey m_key;

private Q_SLOTS:
    void initTestCase()
    {
        // The elliptic curve context must exist before the first key operation, and the tests
        // derive public keys and sign as well.
        ECC_Start();
        m_key = GenerateRandomKey();
    }
    void cleanupTestCase()
    {
        // The key is dropped while the context still exists; as a member it would otherwise live
        // on past ECC_Stop().
        m_key = CKey{};
        ECC_Stop();
    }

    void states_data()
    {
        QTest::addColumn<int>("input");
        QTest::addColumn<int>("wallet");  // 0 none, 1 can sign, 2 keys disabled, 3 without the keys
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<bool>("sign_enabled");
        QTest::addColumn<bool>("broadcast_enabled");
        // The shared beginning of the status; the rows in which signing is impossible add the
        // reason in brackets.
        const QString needs{"Transaction still needs signature(s)."};
        const QString green{"QLabel { background-color : lightgreen }"};
        const QString orange{"QLabel { background-color : orange }"};
        const QString red{"QLabel { background-color : red }"};
        // Broadcasting goes through the node, so a complete transaction needs no wallet for it.
        QTest::newRow("fully signed, no wallet") << int(Input::Signed) << 0 << "Transaction is fully signed and ready for broadcast."
                                                 << green << false << true;
        QTest::newRow("no wallet") << int(Input::Unsigned) << 0 << needs + " (But no wallet is loaded.)" << orange << false << false;
        QTest::newRow("watch-only wallet") << int(Input::Unsigned) << 2 << needs + " (But this wallet cannot sign transactions.)"
                                           << orange << false << false;
        QTest::newRow("wallet without the keys") << int(Input::Unsigned) << 3 << needs + " (But this wallet does not have the right keys.)"
                                                 << orange << false << false;
        // The text is the same as without a wallet, less the reason: green here means that the
        // user can go on by signing.
        QTest::newRow("wallet that can sign") << int(Input::Unsigned) << 1 << needs << green << true << false;
        QTest::newRow("ml-dsa input, wallet that can sign") << int(Input::MlDsa) << 1 << needs << green << true << false;
        QTest::newRow("ml-dsa input, no wallet") << int(Input::MlDsa) << 0 << needs + " (But no wallet is loaded.)" << orange << false << false;
        // The sign button depends on the wallet and not on the status: it is enabled although the
        // input's details are missing.
        QTest::newRow("missing input") << int(Input::Missing) << 1 << "Transaction is missing some information about inputs."
                                       << orange << true << false;
        QTest::newRow("invalid: creator role") << int(Input::Invalid) << 0 << "Transaction status is unknown." << red << false << false;
    }
    void states()
    {
        QFETCH(int, input);
        QFETCH(int, wallet);
        QFETCH(QString, status);
        QFETCH(QString, colour);
        QFETCH(bool, sign_enabled);
        QFETCH(bool, broadcast_enabled);
        PayFixture fixture;
        fixture.wallet->m_private_keys_disabled = wallet == 2;
        // Only case 3 reports no signable input. Case 2 still reports one, so its status has to
        // come from the disabled private keys. In case 0 the script stays unused, as the dialog
        // gets no model.
        Script(*fixture.wallet, wallet == 3 ? 0 : 1);
        WalletModel* model{wallet ? &fixture.Open() : nullptr};
        PSBTOperationsDialog dialog(nullptr, model, fixture.client.get());
        dialog.loadPsbt(MakePsbt(m_key, Input(input), {{Pay(1), COIN}}));
        QCOMPARE(Status(dialog), status);
        QCOMPARE(Colour(dialog), colour);
        QCOMPARE(Button(dialog, "signTransactionButton")->isEnabled(), sign_enabled);
        QCOMPARE(Button(dialog, "broadcastTransactionButton")->isEnabled(), broadcast_enabled);
    }

    void loadFailure()
    {
        PayFixture fixture;
        // Every request to the wallet fails, including the one the dialog makes while loading.
        fixture.wallet->m_fill = [](int, bool, bool, size_t*, PartiallySignedTransaction&, bool&) {
            return std::optional<common::PSBTError>{common::PSBTError::SIGHASH_VALUE_MISMATCH};
        };
        PSBTOperationsDialog dialog(nullptr, &fixture.Open(), fixture.client.get());
        // The PSBT is fully signed, so the disabled broadcast button can only be due to the failed
        // load and not to a missing signature.
        dialog.loadPsbt(MakePsbt(m_key, Input::Signed, {{Pay(1), COIN}}));
        QVERIFY(Status(dialog).startsWith("Failed to load transaction: "));
        QVERIFY(!Button(dialog, "broadcastTransactionButton")->isEnabled());
        QCOMPARE(Description(dialog), QString());
    }

    void signAndBroadcast()
    {
        PayFixture fixture;
        // The signed copy has the same key, input and outputs as the PSBT loaded below, so the
        // wallet hands back the same transaction with its signature.
        Script(*fixture.wallet, 1, MakePsbt(m_key, Input::Signed, {{Pay(1), COIN}}));
        PSBTOperationsDialog dialog(nullptr, &fixture.Open(), fixture.client.get());
        dialog.loadPsbt(MakePsbt(m_key, Input::Unsigned, {{Pay(1), COIN}}));
        QVERIFY(Description(dialog).contains("Transaction has 1 unsigned input"));
        Button(dialog, "signTransactionButton")->click();
        QCOMPARE(Status(dialog), QStringLiteral("Signed transaction successfully. Transaction is ready to broadcast."));
        QVERIFY(!Description(dialog).contains("unsigned input"));
        QVERIFY(Button(dialog, "broadcastTransactionButton")->isEnabled());
        // The list is searched and not compared as a whole, because the wallet is also asked while
        // the PSBT is only being loaded.
        QVERIFY(std::find(fixture.wallet->m_fills.begin(), fixture.wallet->m_fills.end(), std::pair<int, bool>{0, true}) !=
                fixture.wallet->m_fills.end());

        Button(dialog, "broadcastTransactionButton")->click();
        QVERIFY(Status(dialog).startsWith("Transaction broadcast successfully! Transaction ID: "));
        QCOMPARE(fixture.node.m_submit_max_fees.size(), size_t{1});
        // The limit must be handed over as a rate, since std::get throws if the variant holds
        // another type. CFeeRate counts per 1000 virtual bytes, so this is 0.1 coin per 1000.
        QVERIFY(std::get<CFeeRate>(fixture.node.m_submit_max_fees[0]) == CFeeRate{10'000'000});
        // The line with the transaction id wraps instead of widening the dialog past its text.
        auto* status{dialog.findChild<QLabel*>("statusBar")};
        // horizontalAdvance() is the width of the text on a single line. The size hint can be
        // checked before the dialog is shown, the real size only once it is exposed.
        QVERIFY(dialog.minimumSizeHint().width() < status->fontMetrics().horizontalAdvance(Status(dialog)));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY(dialog.width() < status->fontMetrics().horizontalAdvance(Status(dialog)));
        // Height plus leading is the space of one line, so a taller label has wrapped.
        QVERIFY(status->height() > status->fontMetrics().height() + status->fontMetrics().leading());
        // The node accepts the first broadcast and refuses the second, which shows that the error
        // replaces the earlier success message.
        fixture.node.m_submit_result = node::TransactionError::FEE_ABOVE_MAXIMUM;
        Button(dialog, "broadcastTransactionButton")->click();
        QVERIFY(Status(dialog).startsWith("Transaction broadcast failed: "));
        QCOMPARE(Colour(dialog), QStringLiteral("QLabel { background-color : red }"));
    }

    void signLocked()
    {
        PayFixture fixture;
        fixture.wallet->m_encrypted = true;
        // Both flags are set: the wallet is encrypted and currently locked. Nothing in this test
        // unlocks it, so the click must end in the message.
        fixture.wallet->FakeWallet::m_locked = true;
        Script(*fixture.wallet, 1);
        PSBTOperationsDialog dialog(nullptr, &fixture.Open(), fixture.client.get());
        dialog.loadPsbt(MakePsbt(m_key, Input::Unsigned, {{Pay(1), COIN}}));
        Button(dialog, "signTransactionButton")->click();
        QCOMPARE(Status(dialog), QStringLiteral("Cannot sign inputs while wallet is locked."));
    }

    void description_data()
    {
        QTest::addColumn<int>("input");
        QTest::addColumn<QList<CAmount>>("values");
        QTest::addColumn<QString>("contains");
        // 10 coins in and 1.5 out leave a fee of 8.5.
        QTest::newRow("fee and total") << int(Input::Unsigned) << QList<CAmount>{COIN, COIN / 2} << "Pays transaction fee: ";
        QTest::newRow("missing input") << int(Input::Missing) << QList<CAmount>{COIN}
                                       << "Unable to calculate transaction fee or total transaction amount.";
        // With nothing sent, the whole input of 10 coins is the fee, and no "Sends " line appears.
        QTest::newRow("no outputs") << int(Input::Unsigned) << QList<CAmount>{} << "Pays transaction fee: ";
        // Each value is permitted by itself; the running sum leaves the range at the second
        // output.
        QTest::newRow("outputs overflow the sum") << int(Input::Unsigned) << QList<CAmount>{MAX_MONEY, MAX_MONEY, MAX_MONEY}
                                                  << "Unable to calculate transaction fee or total transaction amount.";
        QTest::newRow("negative output") << int(Input::Unsigned) << QList<CAmount>{-1}
                                         << "Unable to calculate transaction fee or total transaction amount.";
    }
    void description()
    {
        QFETCH(int, input);
        QFETCH(QList<CAmount>, values);
        QFETCH(QString, contains);
        PayFixture fixture;
        std::vector<std::pair<CScript, CAmount>> outputs;
        // Counting from 1 gives every output its own address.
        for (int i = 0; i < values.size(); ++i) outputs.emplace_back(Pay(uint8_t(i + 1)), values[i]);
        PSBTOperationsDialog dialog(nullptr, nullptr, fixture.client.get());
        dialog.loadPsbt(MakePsbt(m_key, Input(input), outputs));
        QVERIFY2(Description(dialog).contains(contains), qPrintable(Description(dialog)));
        // Each output gets its line even when its value is out of range and no total can be given.
        QCOMPARE(Description(dialog).count("Sends "), int(values.size()));
    }

    void fileName()
    {
        PayFixture fixture;
        PSBTOperationsDialog dialog(nullptr, nullptr, fixture.client.get());
        dialog.loadPsbt(MakePsbt(m_key, Input::Unsigned, {{Pay(1), COIN}, {Pay(2), COIN / 2}}));
        ModalCloser closer;
        // The answer is queued first, because the file dialog opens inside saveTransaction().
        // QTRY_VERIFY then keeps events running until the closer is done.
        closer.ThenCancelFile();
        dialog.saveTransaction();
        QTRY_VERIFY(closer.Done());
        // The suggested name joins address and amount of each output with hyphens, in output
        // order.
        QCOMPARE(closer.FileDialogs().at(0).name, PkhAddress(1) + "-1.00000000-" + PkhAddress(2) + "-0.50000000.psbt");
        // Cancelling leaves the status as it was after loading.
        QCOMPARE(Status(dialog), QStringLiteral("Transaction still needs signature(s). (But no wallet is loaded.)"));

        // The name follows the display unit: in this one 1 coin is written as 100000000token,
        // without decimals, and half a coin as 50000000token.
        QVERIFY(fixture.options->setOption(OptionsModel::DisplayUnit, QVariant::fromValue(VorlaneUnit::TOKEN)));
        closer.ThenCancelFile();
        dialog.saveTransaction();
        QTRY_VERIFY(closer.Done());
        // The closer keeps the dialogs it has answered, so the second one is at index 1.
        QCOMPARE(closer.FileDialogs().at(1).name,
                 PkhAddress(1) + "-100000000token-" + PkhAddress(2) + "-50000000token.psbt");
    }

    void saveAndCopy()
    {
        PayFixture fixture;
        PSBTOperationsDialog dialog(nullptr, nullptr, fixture.client.get());
        dialog.loadPsbt(MakePsbt(m_key, Input::Unsigned, {{Pay(1), COIN}}));
        QTemporaryDir dir;
        const QString path{dir.filePath("tx.psbt")};
        ModalCloser closer;
        closer.ThenChooseFile(path);
        dialog.saveTransaction();
        QTRY_VERIFY(closer.Done());
        QCOMPARE(Status(dialog), QStringLiteral("PSBT saved to disk."));
        QFile file{path};
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray saved{file.readAll()};
        // The file holds the raw bytes, which start with the PSBT magic, and not base64 text. The
        // length is given because the fifth byte is no printable character.
        QVERIFY(saved.startsWith(QByteArray("psbt\xff", 5)));

        dialog.copyToClipboard();
        QCOMPARE(Status(dialog), QStringLiteral("PSBT copied to clipboard."));
        // The clipboard carries the same bytes as the file, in base64.
        QCOMPARE(QApplication::clipboard()->text(), QString::fromLatin1(saved.toBase64()));

        // A place nothing can be written to (even for the superuser).
        closer.ThenChooseFile("/proc/halmiret-test.psbt");
        dialog.saveTransaction();
        QTRY_VERIFY(closer.Done());
        QCOMPARE(Status(dialog), QStringLiteral("Failed to save PSBT to disk."));
        QCOMPARE(Colour(dialog), QStringLiteral("QLabel { background-color : red }"));
    }

    void shots()
    {
        // QSKIP returns from the test, so without a target directory no dialog is built.
        if (ShotsDir().isEmpty()) QSKIP("HALMIRET_GUI_SHOTS not set");
        PayFixture fixture;
        Script(*fixture.wallet, 1);
        WalletModel* model{&fixture.Open()};
        PSBTOperationsDialog dialog(nullptr, model, fixture.client.get());
        dialog.loadPsbt(MakePsbt(m_key, Input::Unsigned, {{Pay(1), COIN}, {Pay(2), COIN / 2}}));
        SaveShot(dialog, "psbtoperationsdialog");

        // An ML-DSA input that only lacks its signature, and the long line after a broadcast.
        PSBTOperationsDialog mldsa(nullptr, model, fixture.client.get());
        mldsa.loadPsbt(MakePsbt(m_key, Input::MlDsa, {{Pay(1), COIN}}));
        SaveShot(mldsa, "psbtoperationsdialog_mldsa");
        PSBTOperationsDialog broadcast(nullptr, model, fixture.client.get());
        // A signed PSBT can be broadcast straight after loading, without a click on the sign
        // button.
        broadcast.loadPsbt(MakePsbt(m_key, Input::Signed, {{Pay(1), COIN}}));
        Button(broadcast, "broadcastTransactionButton")->click();
        SaveShot(broadcast, "psbtoperationsdialog_broadcast");
    }
};

GUI_TEST_CLASS(PSBTDialogTests)

#include "psbtoperations_tests.moc"
