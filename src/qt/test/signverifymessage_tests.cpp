// The sign and verify dialog: the form's texts; signing through the wallet in the legacy form
// for a legacy key-hash address and in BIP 322's simple form for every other kind, with each
// signing result, an invalid address and a refused unlock; verifying through the node's
// verifier for every published BIP 322 proof and for legacy signatures made here, each result
// shown with its text and colour and the signature field marked for unreadable signatures;
// the colours swapping with the palette; a click selecting the signature; and the sign tab's
// key-hash-only picker leaving the wallet's own address table whole for every other page.

#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/signverifymessagedialog.h>
#include <qt/test/guitests.h>
#include <qt/test/modalcloser.h>
#include <qt/test/receivingwallet.h>

#include <common/signmessage.h>
#include <kernel/chainparams_select.h>
#include <script/key_io.h>
#include <primitives/transaction.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <script/sigchecker.h>
#include <script/sighash.h>
#include <util/serialize.h>
#include <util/streams.h>
#include <util/strencodings.h>

#include <test/util/data_file.h>
#include <test/util/ecc.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTabWidget>
#include <QTableView>
#include <QTest>

#include <map>
#include <memory>
#include <set>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using R = MessageVerificationResult;

// Sets only the first byte and leaves the rest zero, so calls with different `n` give different
// hashes. No key stands behind the hash, so the signing tests depend on the answer preset in the
// fixture's wallet and not on a real signature.
uint160 SignerH160(unsigned char n)
{
    uint160 h;
    h.data()[0] = n;
    return h;
}

// `kind` picks the algorithm: the cases below pair 2 with ML-DSA-87 and 1 with ML-DSA-44. `n` goes
// into the first byte of the hash, so two destinations of one kind differ when their `n` differs.
CTxDestination MlDsa(int kind, unsigned char n)
{
    uint256 hash;
    hash.data()[0] = n;
    return ModernSigDestination{MlDsaKeyScript(hash, 1, kind)};
}

QString Text(const CTxDestination& dest) { return QString::fromStdString(DestinationToAddress(dest)); }

/** The status text and whether the signature field is marked, by verification result. */
struct Shown {
    QString text;
    bool success;
    bool marked;
};

// Several results share a text: ADDRESS_NOT_KEY with MALFORMED_SIGNATURE, NOT_SIGNED with INVALID,
// and INCONCLUSIVE with MULTIPLE_INPUTS. The label alone therefore cannot tell which result
// occurred. A result without a row here makes the lookup by at() throw, so a new one needs its own
// entry.
const std::map<R, Shown>& ExpectedShown()
{
    static const std::map<R, Shown> table{
        {R::INVALID_ADDRESS, {"The entered address is invalid. Please check the address and try again.", false, false}},
        {R::ADDRESS_NOT_KEY, {"The signature could not be decoded. Please check the signature and try again.", false, true}},
        {R::MALFORMED_SIGNATURE, {"The signature could not be decoded. Please check the signature and try again.", false, true}},
        {R::KEY_NOT_RECOVERED, {"The signature did not match the message digest. Please check the signature and try again.", false, true}},
        {R::NOT_SIGNED, {"<nobr>Message verification failed.</nobr>", false, false}},
        {R::VERIFIED, {"<nobr>Message verified.</nobr>", true, false}},
        {R::INCONCLUSIVE, {"<nobr>This version of Halmiret is unable to check this signature.</nobr>", false, false}},
        {R::INVALID, {"<nobr>Message verification failed.</nobr>", false, false}},
        {R::MULTIPLE_INPUTS, {"<nobr>This version of Halmiret is unable to check this signature.</nobr>", false, false}},
    };
    return table;
}

// QColor::name() gives the form #rrggbb, so a colour of 0x20 in each channel yields `QLabel {
// color: #202020; }`. The dialog's style sheet must match this character for character, spaces
// included.
QString Sheet(const QColor& colour) { return QString("QLabel { color: %1; }").arg(colour.name()); }

// Owns one dialog and reaches its widgets by object name. The order of the two members matters:
// the dialog gets a raw pointer to the style, and members are destroyed in reverse order, so the
// style outlives it.
struct Dialog {
    std::unique_ptr<const PlatformStyle> style{PlatformStyle::forPlatform(QStringLiteral("other"))};
    std::unique_ptr<SignVerifyMessageDialog> dialog{std::make_unique<SignVerifyMessageDialog>(style.get(), nullptr)};

    // findChild matches both the object name and the type, and T may be a base class of the
    // widget's own. A renamed widget or a wrong type gives null, on which the assertion stops in
    // builds that keep Q_ASSERT.
    template <typename T>
    T* Get(const char* name) const
    {
        T* found = dialog->findChild<T*>(name);
        Q_ASSERT(found);
        return found;
    }
    QLabel* SignStatus() const { return Get<QLabel>("statusLabel_SM"); }
    QLabel* VerifyStatus() const { return Get<QLabel>("statusLabel_VM"); }
    QValidatedLineEdit* Signature() const { return Get<QValidatedLineEdit>("signatureIn_VM"); }

    // click() runs the button's slot before it returns, so the status and the signature can be
    // read straight after this call without turning the event loop. A test that needs a wallet
    // must call setModel on the dialog first.
    void Sign(const QString& address, const QString& message)
    {
        Get<QValidatedLineEdit>("addressIn_SM")->setText(address);
        Get<QPlainTextEdit>("messageIn_SM")->setPlainText(message);
        Get<QPushButton>("signMessageButton_SM")->click();
    }
    // Drives the dialog and then asks VerifyMessage the same question, so that the caller learns
    // which result the label ought to be showing.
    R Verify(const std::string& address, const std::string& signature, const std::string& message)
    {
        Get<QValidatedLineEdit>("addressIn_VM")->setText(QString::fromStdString(address));
        Signature()->setText(QString::fromStdString(signature));
        Get<QPlainTextEdit>("messageIn_VM")->setPlainText(QString::fromStdString(message));
        Get<QPushButton>("verifyMessageButton_VM")->click();
        // What the fields hold: a line edit keeps at most 32767 characters of a huge signature.
        return VerifyMessage(Get<QValidatedLineEdit>("addressIn_VM")->text().toStdString(), Signature()->text().toStdString(),
                             Get<QPlainTextEdit>("messageIn_VM")->document()->toPlainText().toStdString());
    }
};

// The test vectors name the signer by its output script. Going through CTxDestination gives the
// address in the encoding of the chain chosen in initTestCase.
std::string AddressOfScript(const std::string& script_hex)
{
    const Bytes bytes = ParseHex(script_hex);
    CTxDestination dest;
    ExtractDestination(CScript(bytes.begin(), bytes.end()), dest);
    return DestinationToAddress(dest);
}

/** A published signature without the text prefix some tools put before the base64. */
std::string Unprefixed(std::string text)
{
    // rfind with start 0 can match only at the very beginning, so the same letters further on in
    // the base64 are left alone. At most one prefix is removed: `smpAkc` becomes `Akc`.
    for (const char* prefix : {"smp", "ful", "pof"}) {
        if (text.rfind(prefix, 0) == 0) return text.substr(3);
    }
    return text;
}

/** The unified hash that input 0 of `to_sign` signs. */
uint256 UnifiedSighash(const CTransaction& to_spend, const CTransaction& to_sign)
{
    PrecomputedTransactionData txdata;
    // The witness is filled in only after this hash has been signed, so `true` asks for the
    // precomputed data whatever the inputs hold so far. The list has a single spent output, to go
    // with a single input, which is why a proof adds further inputs only after calling this
    // function.
    txdata.Init(to_sign, std::vector<CTxOut>{to_spend.vout[0]}, true);
    GenericTransactionSignatureChecker<CTransaction> checker(&to_sign, 0, to_spend.vout[0].nValue, txdata, MissingDataBehavior::FAIL);
    uint256 hash;
    checker.GetUnifiedSighash(hash);
    return hash;
}

} // namespace

// Qt Test runs each private slot as a separate test in the order written, with initTestCase before
// them. Each test builds its own Dialog, and a fixture of its own where it needs a wallet, so no
// status, mark or wallet setting carries over to the next.
class SignVerifyMessageTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        ChooseChainParams(ChainType::REGTEST);
        EnsureEccStarted();
    }

    void formTexts()
    {
        Dialog d;
        QCOMPARE(d.dialog->windowTitle(), QString("Signatures - Sign / Verify a Message"));
        auto* tabs = d.Get<QTabWidget>("tabWidget");
        QCOMPARE(tabs->tabText(0), QString("&Sign Message"));
        QCOMPARE(tabs->tabText(1), QString("&Verify Message"));
        QCOMPARE(tabs->currentIndex(), 0);
        QCOMPARE(d.Get<QPushButton>("signMessageButton_SM")->text(), QString("Sign &Message"));
        QCOMPARE(d.Get<QPushButton>("verifyMessageButton_VM")->text(), QString("Verify &Message"));
        QCOMPARE(d.Get<QPushButton>("clearButton_SM")->text(), QString("Clear &All"));
        QCOMPARE(d.Get<QLineEdit>("signatureOut_SM")->placeholderText(), QString("Click \"Sign Message\" to generate signature"));
        QVERIFY(d.Get<QLineEdit>("signatureOut_SM")->isReadOnly());
        QVERIFY(d.Get<QValidatedLineEdit>("addressIn_SM")->placeholderText().startsWith("Enter a Halmiret address (e.g. "));
        QCOMPARE(d.Get<QPlainTextEdit>("messageIn_VM")->placeholderText(), QString("The signed message to verify"));
        for (const char* button : {"addressBookButton_SM", "pasteButton_SM", "copySignatureButton_SM", "signMessageButton_SM",
                                   "clearButton_SM", "addressBookButton_VM", "verifyMessageButton_VM", "clearButton_VM"}) {
            QVERIFY2(!d.Get<QPushButton>(button)->icon().isNull(), button);
            // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in a
            // line edit would then press one of them, for example clearing the form while an
            // address is being typed.
            QVERIFY2(!d.Get<QPushButton>(button)->autoDefault(), button);
        }
        d.dialog->openVerifyTab(false);
        QCOMPARE(tabs->currentIndex(), 1);
        QVERIFY(!d.dialog->isVisible());
    }

    void signsInTheFormOfTheAddressKind()
    {
        struct Case {
            const char* name;
            CTxDestination dest;
            MessageSignatureFormat format;
        };
        const std::vector<Case> cases{
            {"legacy key hash", PKHash{SignerH160(1)}, MessageSignatureFormat::LEGACY},
            {"witness key hash", WitnessV0KeyHash{SignerH160(2)}, MessageSignatureFormat::SIMPLE},
            {"script hash", ScriptHash{SignerH160(3)}, MessageSignatureFormat::SIMPLE},
            {"ML-DSA-87", MlDsa(2, 4), MessageSignatureFormat::SIMPLE},
            {"ML-DSA-44", MlDsa(1, 5), MessageSignatureFormat::SIMPLE},
        };
        // The wallet records the request it got, so each case has a fresh fixture: a case that
        // never reached the wallet would otherwise be judged by the record of an earlier one. The
        // dialog is declared after the fixture and so is destroyed before it.
        for (const Case& c : cases) {
            ReceivingFixture f;
            Dialog d;
            d.dialog->setModel(&f.Open());
            // A line break, a tab and non-ASCII letters show that the text reaches the wallet as
            // unchanged UTF-8. If a byte were altered on the way, the signature would not verify
            // for the message the user typed.
            d.Sign(Text(c.dest), "two\nlines, tabs\tand ünïcödé");
            QVERIFY2(f.wallet->m_signed_format == c.format, c.name);
            QVERIFY2(f.wallet->m_signed_dest == c.dest, c.name);
            QCOMPARE(f.wallet->m_signed_message, std::string("two\nlines, tabs\tand ünïcödé"));
            QCOMPARE(d.SignStatus()->text(), QString("<nobr>Message signed.</nobr>"));
            QCOMPARE(d.SignStatus()->styleSheet(), Sheet(LIGHT_STATUS_COLORS.success));
            QCOMPARE(d.Get<QLineEdit>("signatureOut_SM")->text(), QString("c2lnbmVk"));
        }
    }

    void signingFailuresLeaveNoSignature()
    {
        struct Case {
            const char* name;
            QString address;
            SigningResult result;
            bool locked;
            QString status;
            // Whether the request gets as far as the wallet. The wallet has to be asked before it
            // can report a missing key or a failure, but must not be asked for an invalid address
            // or while it stays locked; m_signed_format is then still unset.
            bool signs;
        };
        const QString valid = Text(WitnessV0KeyHash{SignerH160(9)});
        const std::vector<Case> cases{
            {"no key", valid, SigningResult::KEY_NOT_AVAILABLE, false,
             "<nobr>Private key for the entered address is not available.</nobr>", true},
            {"failed", valid, SigningResult::SIGN_FAILED, false, "<nobr>Message signing failed.</nobr>", true},
            {"empty address", "", SigningResult::OK, false, "The entered address is invalid. Please check the address and try again.", false},
            {"not an address", "ghlmrt1<script>", SigningResult::OK, false,
             "The entered address is invalid. Please check the address and try again.", false},
            {"unlock refused", valid, SigningResult::OK, true, "Wallet unlock was cancelled.", false},
        };
        for (const Case& c : cases) {
            ReceivingFixture f;
            f.wallet->m_sign_result = c.result;
            f.wallet->m_encrypted = c.locked;
            f.wallet->m_locked = c.locked;
            Dialog d;
            d.dialog->setModel(&f.Open());
            // Without this earlier text the empty check below would pass even if a failure left
            // the field alone. setText works although the field is read-only, which only stops the
            // user from editing.
            d.Get<QLineEdit>("signatureOut_SM")->setText("old signature");
            d.Sign(c.address, "message");
            QCOMPARE(d.SignStatus()->text(), c.status);
            QCOMPARE(d.SignStatus()->styleSheet(), Sheet(LIGHT_STATUS_COLORS.error));
            QVERIFY2(d.Get<QLineEdit>("signatureOut_SM")->text().isEmpty(), c.name);
            QCOMPARE(f.wallet->m_signed_format.has_value(), c.signs);
        }
        // Without a wallet the sign button does nothing.
        Dialog d;
        // setModel was not called on this dialog. The address is a valid one, so the empty status
        // cannot be put down to an address that was never looked at.
        d.Sign(valid, "message");
        QVERIFY(d.SignStatus()->text().isEmpty());
    }

    // Gathers cases from both vector files and from signatures made here, runs them through one
    // dialog, and checks the display against ExpectedShown for the result VerifyMessage gives.
    // Outcomes stated in the vector files are not read: the loop tests that the display agrees
    // with the verifier, and the fixed comparisons after it pin a few results outright.
    void verifyShowsEachResult()
    {
        struct Case {
            std::string address;
            std::string signature;
            std::string message;
        };
        std::vector<Case> cases;
        const UniValue basic = ReadTestDataJson("bip322/basic-test-vectors.json");
        const UniValue generated = ReadTestDataJson("bip322/generated-test-vectors.json");
        for (const UniValue* file : {&basic, &generated}) {
            for (const char* group : {"simple", "full", "proof_of_funds"}) {
                size_t at;
                // A file need not contain every group, and an absent one is skipped. `at` only
                // receives the position and is not used.
                if (!file->KeyIndex(group, at)) continue;
                for (const UniValue& c : (*file)[group].Values()) {
                    for (const UniValue& s : c["bip322_signatures"].Values()) {
                        cases.push_back({AddressOfScript(c["script_pubkey_hex"].AsString()), Unprefixed(s.AsString()), c["message"].AsString()});
                    }
                }
            }
            for (const UniValue& c : (*file)["error"].Values()) {
                cases.push_back({AddressOfScript(c["script_pubkey_hex"].AsString()), Unprefixed(c["signature"].AsString()), c["message"].AsString()});
            }
        }
        // Legacy signatures made here, and signatures no verifier can read.
        const CKey key = GenerateRandomKey();
        const std::string pkh = DestinationToAddress(PKHash(key.GetPubKey()));
        std::string legacy;
        QVERIFY(SignMessageCompact(key, "pay me\nlater", legacy));
        Bytes bad_header = *Base64Decode(legacy);
        // The first byte of a compact signature carries the recovery id and the compressed-key
        // flag. A signer writes 27 to 34, so 50 is out of range while the length and the base64
        // stay right.
        bad_header[0] = 50;
        Bytes no_key = *Base64Decode(legacy);
        // Bytes 1 to 32 hold the r value. Filled with 0xff it exceeds the curve order, so no
        // public key can be recovered, although header and length are still in order.
        std::fill(no_key.begin() + 1, no_key.begin() + 33, 0xff);
        // BIP 322 proofs of a witness key hash signed under the unified hash: the simple form, and
        // full forms whose version or inputs this verifier cannot judge.
        const CTxDestination wpkh = WitnessV0KeyHash(key.GetPubKey());
        const std::string wpkh_address = DestinationToAddress(wpkh);
        R unused = R::INVALID;
        const auto txs = MakeBIP322Transactions(wpkh, "m", unused);
        QVERIFY(txs);
        // Builds a base64 proof over the message "m" given to MakeBIP322Transactions above,
        // whatever message a case then claims; the case with another message fails for that
        // reason. `inputs` matters only in the full form.
        const auto proof = [&](uint32_t version, size_t inputs, bool full_form) {
            CMutableTransaction tx(txs->second);
            // Set before hashing, because the signature commits to the version. The proof with
            // version 1 thus carries a matching signature and is judged by its version alone,
            // which gives INCONCLUSIVE and not INVALID.
            tx.version = version;
            Bytes sig;
            Assert(key.Sign(UnifiedSighash(txs->first, CTransaction(tx)), sig));
            // A signature in a witness ends with its hash type byte, which is added after signing.
            // Without it the verifier would take the last byte of the signature itself for the
            // type.
            sig.push_back(0x21);
            const CPubKey pub = key.GetPubKey();
            const std::vector<Bytes> stack{sig, Bytes(pub.begin(), pub.end())};
            DataStream out;
            if (full_form) {
                // The witness goes in before inputs are added, so the copies of input 0 carry it
                // too. With `inputs` 2 the transaction ends up with two equal inputs; with 1 the
                // loop adds nothing.
                tx.vin[0].scriptWitness.stack = stack;
                while (tx.vin.size() < inputs) tx.vin.push_back(tx.vin[0]);
                ParamsStream with_witness{out, TX_WITH_WITNESS};
                with_witness << tx;
            } else {
                // Writes the number of items and then each item with its length. The version is
                // not stored, so the verifier has to rebuild the transaction itself, and the
                // signature matches only if `version` was the 0 that BIP 322 gives the simple
                // form.
                out << stack;
            }
            return Base64Encode(Bytes(UCharCast(out.data()), UCharCast(out.data()) + out.size()));
        };
        for (const Case& c : std::vector<Case>{
                 {pkh, legacy, "pay me\nlater"},
                 {pkh, legacy, "pay me later"},
                 {"not an address", legacy, "pay me\nlater"},
                 {pkh, Base64Encode(bad_header), "pay me\nlater"},
                 {pkh, Base64Encode(no_key), "pay me\nlater"},
                 {pkh, "", "x"},
                 {"", "", ""},
                 {pkh, "not base64 at all!", "x"},
                 // Cut to the field's 32767 characters, which is no base64.
                 {pkh, std::string(100'000, 'A'), "x"},
                 {DestinationToAddress(MlDsa(2, 1)), Base64Encode(std::string_view{"xyz"}), "x"},
                 {wpkh_address, proof(0, 1, false), "m"},
                 {wpkh_address, proof(0, 1, false), "another message"},
                 {wpkh_address, proof(2, 1, true), "m"},
                 {wpkh_address, proof(1, 1, true), "m"},
                 {wpkh_address, proof(0, 2, true), "m"},
             }) {
            cases.push_back(c);
        }

        // One dialog serves every case, so a text or mark left over from an earlier case would
        // show as a wrong display in the next. The clear button pressed at the end of each round
        // must remove both.
        Dialog d;
        d.dialog->openVerifyTab(false);
        std::set<R> seen;
        for (const Case& c : cases) {
            const R result = d.Verify(c.address, c.signature, c.message);
            seen.insert(result);
            const Shown& shown = ExpectedShown().at(result);
            const QString what = QString("%1 / %2").arg(QString::fromStdString(c.address)).arg(int(result));
            QVERIFY2(d.VerifyStatus()->text() == shown.text, qPrintable(what + ": " + d.VerifyStatus()->text()));
            QCOMPARE(d.VerifyStatus()->styleSheet(), Sheet(shown.success ? LIGHT_STATUS_COLORS.success : LIGHT_STATUS_COLORS.error));
            QVERIFY2(d.Signature()->isTextAcceptable() == !shown.marked, qPrintable(what));
            // The address field may be marked only when the address itself is at fault; a bad
            // signature must not make the address look wrong.
            QVERIFY(d.Get<QValidatedLineEdit>("addressIn_VM")->isTextAcceptable() || result == R::INVALID_ADDRESS);
            d.Get<QPushButton>("clearButton_VM")->click();
            QVERIFY(d.Signature()->isTextAcceptable());
            QVERIFY(d.VerifyStatus()->text().isEmpty());
        }
        // Outcomes known without the verifier: the legacy signature made here verifies, a huge
        // signature is cut by the field into text that is no base64, and the full forms above
        // signed here verify or are beyond this verifier.
        QCOMPARE(int(d.Verify(pkh, legacy, "pay me\nlater")), int(R::VERIFIED));
        // 100,000 characters would divide evenly into groups of four, but the 32767 the field
        // keeps are 8191 groups with 3 characters over and no padding, so decoding fails.
        QCOMPARE(int(d.Verify(pkh, std::string(100'000, 'A'), "x")), int(R::MALFORMED_SIGNATURE));
        QCOMPARE(int(d.Verify(wpkh_address, proof(0, 1, false), "m")), int(R::VERIFIED));
        QCOMPARE(int(d.Verify(wpkh_address, proof(2, 1, true), "m")), int(R::VERIFIED));
        QCOMPARE(int(d.Verify(wpkh_address, proof(1, 1, true), "m")), int(R::INCONCLUSIVE));
        QCOMPARE(int(d.Verify(wpkh_address, proof(0, 2, true), "m")), int(R::MULTIPLE_INPUTS));
        // The same results as the rows of ExpectedShown. `seen` is filled only in the loop above,
        // so a row that no case there exercises fails the test, even if a fixed comparison reached
        // it.
        const std::set<R> needed{R::INVALID_ADDRESS, R::ADDRESS_NOT_KEY, R::MALFORMED_SIGNATURE, R::KEY_NOT_RECOVERED,
                                 R::NOT_SIGNED,       R::VERIFIED,        R::INCONCLUSIVE,         R::INVALID,
                                 R::MULTIPLE_INPUTS};
        for (const R r : needed) QVERIFY2(seen.count(r), qPrintable(QString("result %1 not reached").arg(int(r))));
    }

    void paletteChangeSwapsTheColours()
    {
        ReceivingFixture f;
        Dialog d;
        d.dialog->setModel(&f.Open());
        d.Sign(Text(WitnessV0KeyHash{SignerH160(1)}), "m");
        (void)d.Verify("", "", ""); // only the status texts are compared
        const QString sign_text = d.SignStatus()->text();
        const QString verify_text = d.VerifyStatus()->text();
        QCOMPARE(d.SignStatus()->styleSheet(), Sheet(LIGHT_STATUS_COLORS.success));
        QCOMPARE(d.VerifyStatus()->styleSheet(), Sheet(LIGHT_STATUS_COLORS.error));

        QPalette dark = d.dialog->palette();
        dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
        // setPalette delivers the change event before it returns, so the new style sheets can be
        // compared without processing events. Only the Window colour differs from before, so that
        // alone must be enough to switch the set of colours.
        d.dialog->setPalette(dark);
        QCOMPARE(d.SignStatus()->styleSheet(), Sheet(DARK_STATUS_COLORS.success));
        QCOMPARE(d.VerifyStatus()->styleSheet(), Sheet(DARK_STATUS_COLORS.error));
        QCOMPARE(d.SignStatus()->text(), sign_text);
        QCOMPARE(d.VerifyStatus()->text(), verify_text);

        QPalette light = dark;
        light.setColor(QPalette::Window, QColor(0xf0, 0xf0, 0xf0));
        d.dialog->setPalette(light);
        QCOMPARE(d.SignStatus()->styleSheet(), Sheet(LIGHT_STATUS_COLORS.success));
        QCOMPARE(d.VerifyStatus()->styleSheet(), Sheet(LIGHT_STATUS_COLORS.error));
        QCOMPARE(d.SignStatus()->text(), sign_text);
    }

    void clickingTheSignatureSelectsIt()
    {
        ReceivingFixture f;
        Dialog d;
        d.dialog->setModel(&f.Open());
        // The mouse click is aimed at the middle of the field, so the dialog has to be laid out
        // and on screen first. Buttons pressed through click() need no window.
        d.dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.dialog.get()));
        d.Sign(Text(WitnessV0KeyHash{SignerH160(1)}), "m");
        QVERIFY(!d.SignStatus()->text().isEmpty());
        auto* signature = d.Get<QLineEdit>("signatureOut_SM");
        QTest::mouseClick(signature, Qt::LeftButton);
        QCOMPARE(signature->selectedText(), QString("c2lnbmVk"));
        QVERIFY(d.SignStatus()->text().isEmpty());
    }

    void signPickerOffersEveryAddressThatSigns()
    {
        ReceivingFixture f;
        const CTxDestination pkh = PKHash{SignerH160(1)};
        const CTxDestination mldsa = MlDsa(2, 2);
        const CTxDestination mldsa_send = MlDsa(1, 3);
        // Two receiving entries and one sending entry give the counts checked below: 3 in the
        // whole table, 2 for receiving, 1 for sending.
        f.wallet->m_addresses.emplace_back(pkh, wallet::ISMINE_SPENDABLE, wallet::AddressPurpose::RECEIVE, "old");
        f.wallet->m_addresses.emplace_back(mldsa, wallet::ISMINE_SPENDABLE, wallet::AddressPurpose::RECEIVE, "quantum");
        f.wallet->m_addresses.emplace_back(mldsa_send, wallet::ISMINE_NO, wallet::AddressPurpose::SEND, "shop");
        WalletModel& model = f.Open();
        std::unique_ptr<const PlatformStyle> style{PlatformStyle::forPlatform(QStringLiteral("other"))};
        // This page stays attached to the shared table throughout. A filter set on that table, and
        // not in the picker alone, would change what this view lists.
        AddressBookPage receiving_page(style.get(), AddressBookPage::Mode::Manage, AddressBookPage::Tab::Receiving, nullptr);
        receiving_page.attachModel(model.addressTableModel());
        auto* receiving_view = receiving_page.findChild<QTableView*>("tableView");
        QCOMPARE(receiving_view->model()->rowCount(), 2);

        // Both receiving addresses are offered, the ML-DSA one as well as the key hash; the
        // sending entry is not.
        Dialog d;
        d.dialog->setModel(&model);
        QStringList listed;
        ModalCloser closer;
        // Has to be set up before the click: the picker is modal, so click() returns only once
        // this function has accepted it. Selecting the ML-DSA row before accept() is what puts
        // that address into the field.
        closer.Then([&](QWidget* modal) {
            auto* picker = qobject_cast<AddressBookPage*>(modal);
            if (!picker) return false;
            auto* view = picker->findChild<QTableView*>("tableView");
            for (int row = 0; row < view->model()->rowCount(); ++row) {
                listed << view->model()->index(row, AddressTableModel::AddressColumn).data().toString();
                if (listed.back() == Text(mldsa)) view->selectRow(row);
            }
            picker->accept();
            return true;
        });
        d.Get<QPushButton>("addressBookButton_SM")->click();
        QVERIFY(closer.Done());
        listed.sort();
        QStringList expected{Text(pkh), Text(mldsa)};
        expected.sort();
        QCOMPARE(listed, expected);
        QCOMPARE(d.Get<QValidatedLineEdit>("addressIn_SM")->text(), Text(mldsa));

        // The wallet's own table still lists everything and still follows the wallet.
        AddressTableModel* full = model.addressTableModel();
        QCOMPARE(full->rowCount(), 3);
        f.wallet->setAddressBookEntry(MlDsa(2, 9), "new", wallet::AddressPurpose::RECEIVE);
        // The views change only once the posted notification is delivered. The receiving page then
        // goes from 2 rows to 3, and the whole table from 3 to 4.
        DeliverPosted();
        QCOMPARE(receiving_view->model()->rowCount(), 3);

        AddressBookPage send_picker(style.get(), AddressBookPage::Mode::Choose, AddressBookPage::Tab::Sending, nullptr);
        send_picker.attachModel(model.addressTableModel());
        auto* send_view = send_picker.findChild<QTableView*>("tableView");
        QCOMPARE(send_view->model()->rowCount(), 1);
        QCOMPARE(send_view->model()->index(0, AddressTableModel::AddressColumn).data().toString(), Text(mldsa_send));
    }
};

GUI_TEST_CLASS(SignVerifyMessageTests)
#include "signverifymessage_tests.moc"
