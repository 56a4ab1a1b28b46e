// The validated line edit and the address validators: cleaning and filtering keystrokes and
// pastes, the decoder's error positions as underlined characters, the three looks and when they
// are (re)sent, and the prepared address field with its example address on every network.

#include <common/args.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <qt/guiutil_dialogs.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/test/guitests.h>
#include <qt/vorlaneaddressvalidator.h>
#include <script/addresstype.h>
#include <script/key_io.h>
#include <util/chaintype.h>

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QRegularExpressionValidator>
#include <QTest>
#include <QTextCharFormat>

#include <memory>
#include <vector>

// Test columns store their values in a QVariant, which needs these types declared. The
// declarations must stand outside any namespace and before the first use.
Q_DECLARE_METATYPE(QValidator::State)
Q_DECLARE_METATYPE(std::vector<int>)

namespace {
/** Records the input-method events a line edit receives (how it gets its error marks). */
class InputMethodRecorder : public QObject
{
public:
    // The start is relative to the cursor, as in the event itself. Adding the cursor position
    // gives the index in the text.
    struct Mark {
        int start;
        QTextCharFormat format;
    };
    // Counts every input-method event, while the marks below belong to the latest event only. An
    // event without marks therefore leaves the list empty, which is how the tests see that the
    // underlines were removed.
    int m_events{0};
    std::vector<Mark> m_last_marks;

protected:
    // The filter sees the event before the line edit does. It only takes notes and returns the
    // base result, false, so the event still reaches the field and takes effect there.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::InputMethod) {
            ++m_events;
            m_last_marks.clear();
            for (const auto& attribute : static_cast<QInputMethodEvent*>(event)->attributes()) {
                // Such an event can also carry cursor or selection attributes; only text formats
                // are marks.
                if (attribute.type == QInputMethodEvent::TextFormat) {
                    m_last_marks.push_back({attribute.start, qvariant_cast<QTextFormat>(attribute.value).toCharFormat()});
                }
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

// The hash is fixed, so repeated calls on one chain give the same text and tests can build it
// again for comparison.
QString ValidAddress()
{
    uint160 hash;
    *hash.begin() = 9;
    return QString::fromStdString(DestinationToAddress(WitnessV0KeyHash(hash)));
}
} // namespace

class AddressEntryTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The last test switches the chain and sets it back to this one, since the addresses depend on
    // it.
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }

    // Qt Test pairs this with entryValidator by name, and column names and types must agree with
    // the QFETCH lines there. The error positions count in the cleaned text, not in the typed one.
    void entryValidator_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("cleaned");
        QTest::addColumn<QValidator::State>("state");
        QTest::addColumn<std::vector<int>>("errors");
        // Empty text is Intermediate, not Invalid, so a field can be emptied while typing.
        QTest::newRow("empty") << QString() << QString() << QValidator::Intermediate << std::vector<int>{};
        QTest::newRow("blanks and breaks") << QStringLiteral(" ab c\td\r\nE\u00a0f ") << QStringLiteral("abcdEf") << QValidator::Acceptable << std::vector<int>{};
        QTest::newRow("zero-width and separators") << QStringLiteral("\u200bx\u2028y\u2029z\u0085\ufeff\u3000w") << QStringLiteral("xyzw") << QValidator::Acceptable << std::vector<int>{};
        QTest::newRow("look-alikes allowed in lower case") << QStringLiteral("iol0B") << QStringLiteral("iol0B") << QValidator::Acceptable << std::vector<int>{};
        QTest::newRow("capital O") << QStringLiteral("abO") << QStringLiteral("abO") << QValidator::Invalid << std::vector<int>{2};
        // The "I" is typed at index 2, but the blank before it is removed, so the error is
        // reported at 1.
        QTest::newRow("capital I after a blank") << QStringLiteral("a Ib") << QStringLiteral("aIb") << QValidator::Invalid << std::vector<int>{1};
        QTest::newRow("comma and dash") << QStringLiteral("a,b-") << QStringLiteral("a,b-") << QValidator::Invalid << std::vector<int>{1, 3};
        QTest::newRow("non-ASCII letter") << QStringLiteral("\u00e9a") << QStringLiteral("\u00e9a") << QValidator::Invalid << std::vector<int>{0};
    }

    void entryValidator()
    {
        // The fetched input is a local copy that the validator cleans in place; the check after
        // the call compares that same variable.
        QFETCH(QString, input);
        QFETCH(QString, cleaned);
        QFETCH(QValidator::State, state);
        QFETCH(std::vector<int>, errors);
        VorlaneAddressEntryValidator validator(nullptr);
        std::vector<int> got;
        QCOMPARE(validator.validateWithErrors(input, got), state);
        QCOMPARE(input, cleaned);
        QCOMPARE(got, errors);
    }

    void checkValidatorDecodes()
    {
        VorlaneAddressCheckValidator validator(nullptr);
        QString good = ValidAddress();
        int pos = 0;
        QCOMPARE(validator.validate(good, pos), QValidator::Acceptable);

        // One character changed: the checksum fails and the decoder points at it.
        QString bad = good;
        // Ten from the end lies just ahead of the six checksum characters, inside the encoded
        // hash. Swapping "q" and "p" always changes the character and keeps it within the address
        // alphabet, so only the checksum can fail.
        const int flipped = bad.size() - 10;
        bad[flipped] = bad[flipped] == QLatin1Char('q') ? QLatin1Char('p') : QLatin1Char('q');
        std::vector<int> errors;
        QCOMPARE(validator.validateWithErrors(bad, errors), QValidator::Invalid);
        // Asks only that the changed position is among those reported, not that it is the only
        // one.
        QVERIFY(std::find(errors.begin(), errors.end(), flipped) != errors.end());

        // It does not clean: blanks make the text no address.
        QString spaced = QLatin1Char(' ') + good;
        errors.clear();
        QCOMPARE(validator.validateWithErrors(spaced, errors), QValidator::Invalid);
        // The entry validator would have removed the blank; this one must leave the text as it
        // was.
        QCOMPARE(spaced, QLatin1Char(' ') + good);
    }

    void pasteIntoAddressField()
    {
        QWidget parent;
        auto* field = new QValidatedLineEdit(&parent);
        GUIUtil::SetupAddressEntry(field, &parent);
        const QString address = ValidAddress();

        // The pieces 0 to 9, 10 to 14 and 15 onwards make up the whole address, with a blank and
        // line break at one joint and a zero-width space and blank at the other.
        QApplication::clipboard()->setText(address.left(10) + QStringLiteral(" \n") + address.mid(10, 5) + QStringLiteral("\u200b ") + address.mid(15));
        field->paste();
        QCOMPARE(field->text(), address);

        for (const QString& rejected : {QStringLiteral("abcO"), QStringLiteral("ab,c")}) {
            // With everything selected, an accepted paste would replace the address. The unchanged
            // text therefore proves that the whole paste was refused, not just its bad character.
            field->selectAll();
            QApplication::clipboard()->setText(rejected);
            field->paste();
            QCOMPARE(field->text(), address);
        }
    }

    void badChecksumIsUnderlined()
    {
        QWidget parent;
        auto* field = new QValidatedLineEdit(&parent);
        GUIUtil::SetupAddressEntry(field, &parent);
        InputMethodRecorder recorder;
        // Installed before setText, so the event carrying the marks is not missed.
        field->installEventFilter(&recorder);

        QString bad = ValidAddress();
        const int flipped = 12;
        bad[flipped] = bad[flipped] == QLatin1Char('q') ? QLatin1Char('p') : QLatin1Char('q');
        field->setText(bad);
        QVERIFY(!field->isTextAcceptable());
        QCOMPARE(field->styleSheet(), QStringLiteral("QValidatedLineEdit { border: 3px solid #ff0000; }"));
        QVERIFY(!recorder.m_last_marks.empty());
        bool found = false;
        for (const auto& mark : recorder.m_last_marks) {
            // Attributes count from the cursor, which setText leaves at the end.
            if (mark.start + field->cursorPosition() == flipped) found = true;
            QCOMPARE(mark.format.underlineStyle(), QTextCharFormat::SpellCheckUnderline);
            QCOMPARE(mark.format.foreground().color(), QColor(0xFF, 0, 0));
        }
        QVERIFY(found);

        // Typing shows it valid again; focus loss re-checks.
        field->setCursorPosition(0);
        QTest::keyClick(field, Qt::Key_Delete);
        QVERIFY(field->styleSheet().isEmpty());
        QVERIFY(recorder.m_last_marks.empty());

        field->setText(ValidAddress());
        QVERIFY(field->styleSheet().isEmpty());
        QVERIFY(field->isTextAcceptable());
    }

    void looksAreSentOnlyOnChange()
    {
        QValidatedLineEdit field(nullptr);
        InputMethodRecorder recorder;
        field.installEventFilter(&recorder);

        field.setValid(true); // already valid
        // The field starts out valid, so asking for the same look sends nothing.
        QCOMPARE(recorder.m_events, 0);
        field.setValid(true, true);
        field.setValid(true, true);
        // The second identical warning is dropped, leaving one event for two calls.
        QCOMPARE(recorder.m_events, 1);
        QVERIFY(field.hasWarning());
        QCOMPARE(field.styleSheet(), QStringLiteral("QValidatedLineEdit { border: 3px solid #FFFF80}"));
        field.setValid(false);
        field.setValid(false);
        // The invalid look is sent on every call, even when repeated: one event so far plus two
        // makes three. Each call can bring other error positions, so it cannot be skipped like the
        // other looks.
        QCOMPARE(recorder.m_events, 3);
        field.setValid(true);
        QCOMPARE(recorder.m_events, 4);
        QVERIFY(field.styleSheet().isEmpty());
        QVERIFY(!field.hasWarning());
    }

    // In these rows the border follows the base colour alone: #ff0000 on light, #ff8080 on dark.
    // The marks use the border's colour unless the text is red, where they would not stand out;
    // then they take another colour that also differs from the background.
    void errorColoursFollowThePalette_data()
    {
        QTest::addColumn<QColor>("base");
        QTest::addColumn<QColor>("text");
        QTest::addColumn<QString>("border");
        QTest::addColumn<QColor>("mark");
        QTest::newRow("light") << QColor(Qt::white) << QColor(Qt::black) << QStringLiteral("#ff0000") << QColor(0xFF, 0, 0);
        QTest::newRow("dark") << QColor(0x20, 0x20, 0x20) << QColor(Qt::white) << QStringLiteral("#ff8080") << QColor(0xFF, 0x80, 0x80);
        QTest::newRow("red text on white") << QColor(Qt::white) << QColor(Qt::red) << QStringLiteral("#ff0000") << QColor(Qt::darkYellow);
        QTest::newRow("red text on yellowish") << QColor(0xFF, 0xFF, 0xC0) << QColor(Qt::red) << QStringLiteral("#ff0000") << QColor(Qt::blue);
        QTest::newRow("red text on dark blue") << QColor(0x00, 0x00, 0x40) << QColor(Qt::red) << QStringLiteral("#ff8080") << QColor(Qt::yellow);
        QTest::newRow("red text on dark olive") << QColor(0x40, 0x40, 0x00) << QColor(Qt::red) << QStringLiteral("#ff8080") << QColor(Qt::cyan);
    }

    void errorColoursFollowThePalette()
    {
        QFETCH(QColor, base);
        QFETCH(QColor, text);
        QFETCH(QString, border);
        QFETCH(QColor, mark);
        QValidatedLineEdit field(nullptr);
        QPalette palette = field.palette();
        // The colours are set through the field's own roles, so they land on the palette entries
        // it uses for background and text.
        palette.setColor(field.backgroundRole(), base);
        palette.setColor(field.foregroundRole(), text);
        field.setPalette(palette);
        field.setText(QStringLiteral("abc"));
        InputMethodRecorder recorder;
        field.installEventFilter(&recorder);
        // Position 1 is the "b" of "abc", so exactly one mark is expected.
        field.setValid(false, false, {1});
        QVERIFY(field.styleSheet().contains(border));
        QCOMPARE(recorder.m_last_marks.size(), size_t{1});
        QCOMPARE(recorder.m_last_marks[0].format.foreground().color(), mark);
        QCOMPARE(recorder.m_last_marks[0].format.underlineColor(), mark);
    }

    void warningAndOtherValidators()
    {
        QValidatedLineEdit field(nullptr);
        const QRegularExpressionValidator digits(QRegularExpression(QStringLiteral("[0-9]+")));
        field.installCheckValidator(&digits);
        // Warns whenever the text is not "1".
        field.installWarningValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("1"))));

        field.setText(QStringLiteral("42"));
        // "42" passes the digits check but not the warning pattern "1". A warning colours the
        // field and still leaves the text acceptable.
        QVERIFY(field.hasWarning());
        QVERIFY(field.styleSheet().contains(QStringLiteral("#FFFF80")));
        QVERIFY(field.isTextAcceptable());

        // A rejecting validator of another kind marks the position it left behind.
        InputMethodRecorder recorder;
        field.installEventFilter(&recorder);
        field.setText(QStringLiteral("4x"));
        QVERIFY(field.styleSheet().contains(QStringLiteral("#ff0000")));
        QCOMPARE(recorder.m_last_marks.size(), size_t{1});
        QString rejected = QStringLiteral("4x");
        int left_at = 0;
        // Asks the validator itself where it stops instead of fixing a number.
        // QRegularExpressionValidator sets the position to the input's length on Invalid, so "4x"
        // gives 2, the end of the text.
        QCOMPARE(digits.validate(rejected, left_at), QValidator::Invalid);
        QCOMPARE(recorder.m_last_marks[0].start + field.cursorPosition(), left_at);

        // Disabled fields look valid; enabling re-checks.
        field.setEnabled(false);
        QVERIFY(field.styleSheet().isEmpty());
        // The text is still "4x"; being disabled is enough to make it count as acceptable.
        QVERIFY(field.isTextAcceptable());
        field.setEnabled(true);
        QVERIFY(!field.styleSheet().isEmpty());
        QVERIFY(!field.isTextAcceptable());

        field.clear();
        QVERIFY(field.text().isEmpty());
        // Empty text looks valid although the pattern asks for at least one digit.
        QVERIFY(field.styleSheet().isEmpty());
    }

    void exampleAddressOnEveryNetwork()
    {
        const QString alphabet = QStringLiteral("qpzry9x8gf2tvdw0s3jn54khce6mua7l");
        for (const ChainType chain : {ChainType::MAIN, ChainType::TESTNET, ChainType::SIGNET, ChainType::REGTEST, ChainType::TESTNET4}) {
            ChooseChainParams(chain);
            const std::string example = GUIUtil::DummyAddress(Params());
            const std::string prefix = Params().Bech32HRP() + "1";
            QVERIFY2(example.rfind(prefix, 0) == 0, example.c_str());
            // The prefix length differs between networks, so the fixed part is compared after
            // taking the prefix into account.
            QCOMPARE(example.size(), prefix.size() + 59);
            for (const char c : example.substr(prefix.size())) QVERIFY(alphabet.contains(QLatin1Char(c)));
            // The example has the form of an address but must not decode, so copying it into the
            // field never gives a usable destination.
            QVERIFY(!IsValidAddressString(example));

            // The example text is set once, during setup, from the chain chosen at that moment, so
            // each network needs a new field.
            QWidget parent;
            auto* field = new QValidatedLineEdit(&parent);
            GUIUtil::SetupAddressEntry(field, &parent);
            QCOMPARE(field->placeholderText(), QStringLiteral("Enter a Halmiret address (e.g. %1)").arg(QString::fromStdString(example)));
            // Giving focus to the parent widget puts the cursor into the address field.
            QCOMPARE(parent.focusProxy(), field);
            QVERIFY(qobject_cast<const VorlaneAddressEntryValidator*>(field->validator()));
        }
        ChooseChainParams(ChainType::REGTEST);
    }
};

GUI_TEST_CLASS(AddressEntryTests)

#include "addressentry_tests.moc"
