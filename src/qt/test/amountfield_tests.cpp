// The amount field: what may be typed in each unit, the tidy-up when editing ends, the arrows
// and their bounds (saturating on huge steps), unit switches that keep the amount, and the
// posted invalid look.

#include <qt/test/guitests.h>
#include <qt/vorlaneamountfield.h>
#include <qt/vorlaneunits.h>
#include <util/amount.h>

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QLineEdit>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QTest>

#include <limits>
#include <memory>

namespace {
// The thin space that separates groups of three digits in the text of an amount.
const QString THIN{QChar(0x2009)};

// The widget and handles to its inner parts. The widget owns them, so the raw pointers live as
// long as it does. The order of the members matters: each pointer is initialised from one declared
// above it.
struct Field {
    std::unique_ptr<VorlaneAmountField> widget{std::make_unique<VorlaneAmountField>()};
    QAbstractSpinBox* spin{widget->findChild<QAbstractSpinBox*>()};
    QLineEdit* edit{spin->findChild<QLineEdit*>()};
    QComboBox* units{widget->findChild<QComboBox*>()};

    // Makes a protected method callable. The using-declaration opens it up in Peek, yet the
    // pointer it yields still belongs to QAbstractSpinBox and so may be applied to any spin box.
    // The call is virtual and reaches the field's own version.
    int stepEnabled() const
    {
        struct Peek : QAbstractSpinBox {
            using QAbstractSpinBox::stepEnabled;
        };
        return int((spin->*(&Peek::stepEnabled))());
    }

    // Sends the event straight to the spin box, so editing ends at once and without a window that
    // really holds the focus.
    void leave()
    {
        QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
        QCoreApplication::sendEvent(spin, &out);
    }
};
} // namespace

// Each test that touches the field builds its own Field, so units, bounds and text never carry
// over. Text set through edit->setText bypasses the key checks, which lets the tests put in what
// could not be typed.
class AmountFieldTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A new field is empty, which reads as zero but is reported as not valid; callers must look at
    // the flag to tell it from a real zero.
    void newField()
    {
        Field f;
        QCOMPARE(f.units->currentIndex(), 0);
        QCOMPARE(f.edit->text(), QString());
        QCOMPARE(f.edit->placeholderText(), QStringLiteral("0.00000000"));
        QCOMPARE(f.units->toolTip(), VorlaneUnits::description(VorlaneUnit::COIN));
        bool valid = true;
        QCOMPARE(f.widget->value(&valid), CAmount{0});
        QVERIFY(!valid);
        // The user property is what Qt's delegates and data mappers read and write when they are
        // given no property name.
        const QMetaProperty user = f.widget->metaObject()->userProperty();
        QCOMPARE(QString::fromLatin1(user.name()), QStringLiteral("value"));
    }

    // Rows for typing(), which Qt Test runs once for each. A refused key leaves the text as it
    // was, so shown is what remains of keys. For "12.3" in the token unit the full stop is
    // accepted but the 3 is not, leaving "12.".
    void typing_data()
    {
        QTest::addColumn<VorlaneUnit>("unit");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("shown");
        QTest::newRow("comma is a full stop") << VorlaneUnit::COIN << QStringLiteral("1,5") << QStringLiteral("1.5");
        QTest::newRow("letter refused") << VorlaneUnit::COIN << QStringLiteral("1a") << QStringLiteral("1");
        QTest::newRow("ninth decimal refused") << VorlaneUnit::COIN << QStringLiteral("0.123456789") << QStringLiteral("0.12345678");
        QTest::newRow("second full stop refused") << VorlaneUnit::COIN << QStringLiteral("1.2.") << QStringLiteral("1.2");
        QTest::newRow("negative refused") << VorlaneUnit::COIN << QStringLiteral("-1") << QStringLiteral("-");
        QTest::newRow("lone full stop") << VorlaneUnit::COIN << QStringLiteral(".") << QStringLiteral(".");
        QTest::newRow("lone full stop in token refused") << VorlaneUnit::TOKEN << QStringLiteral(".") << QString();
        QTest::newRow("no fraction digits in token") << VorlaneUnit::TOKEN << QStringLiteral("12.3") << QStringLiteral("12.");
        QTest::newRow("lone minus in token refused") << VorlaneUnit::TOKEN << QStringLiteral("-") << QString();
    }

    void typing()
    {
        QFETCH(VorlaneUnit, unit);
        QFETCH(QString, keys);
        QFETCH(QString, shown);
        Field f;
        f.widget->setUnit(unit);
        f.widget->show();
        // Created after the unit is set and the widget shown, so that it counts only signals
        // caused by keys.
        QSignalSpy changes(f.widget.get(), &VorlaneAmountField::valueChanged);
        // Keys are sent one at a time because each is judged against the text so far; setting the
        // whole text would skip that.
        for (const QChar c : keys) QTest::keyClick(f.spin, c.toLatin1());
        QCOMPARE(f.edit->text(), shown);
        // One signal for each accepted character and none for a refused one: "0.123456789" is 11
        // keys, of which 10 are shown, so 10 signals.
        QCOMPARE(changes.count(), shown.size());
    }

    // Both texts are stages on the way to an amount. In the coin unit they count as a valid zero,
    // unlike empty text.
    void loneMarksReadAsZeroInCoin()
    {
        Field f;
        for (const QString& text : {QStringLiteral("."), QStringLiteral("-")}) {
            f.edit->setText(text);
            // Starts as false so that the check passes only if value() really sets it.
            bool valid = false;
            QCOMPARE(f.widget->value(&valid), CAmount{0});
            QVERIFY(valid);
        }
    }

    // Switching units rewrites the text but not the amount: 150,000,000 reads as 1.50000000 in
    // coins and as that whole number, in groups, in the token unit.
    void unitSwitchKeepsTheAmount()
    {
        Field f;
        f.widget->setValue(150'000'000);
        QCOMPARE(f.edit->text(), QStringLiteral("1.50000000"));
        QSignalSpy changes(f.widget.get(), &VorlaneAmountField::valueChanged);
        f.widget->setUnit(VorlaneUnit::TOKEN);
        QCOMPARE(f.edit->text(), QStringLiteral("150") + THIN + QStringLiteral("000") + THIN + QStringLiteral("000"));
        QCOMPARE(f.units->toolTip(), VorlaneUnits::description(VorlaneUnit::TOKEN));
        // The signal comes although the amount is the same, because the text and the unit have
        // changed.
        QCOMPARE(changes.count(), 1);
        QCOMPARE(f.widget->value(), CAmount{150'000'000});
        f.widget->setUnit(VorlaneUnit::COIN);
        QCOMPARE(f.edit->text(), QStringLiteral("1.50000000"));

        // Without an amount the text is emptied, silently.
        f.edit->setText(QStringLiteral("x"));
        f.widget->setUnit(VorlaneUnit::TOKEN);
        QCOMPARE(f.edit->text(), QString());
        // The two are from the switches to the token unit and back. Neither setting "x" nor
        // emptying it adds another.
        QCOMPARE(changes.count(), 2);

        f.widget->setValue(5);
        f.widget->clear();
        // Clearing resets the unit as well: the token unit was selected, and index 0 is the coin.
        QCOMPARE(f.edit->text(), QString());
        QCOMPARE(f.units->currentIndex(), 0);
    }

    // Bounds are applied when the field loses the focus, not while it is being edited, so the
    // value may lie outside them for a time.
    void tidyUpWhenEditingEnds()
    {
        Field f;
        f.widget->setMaximumAmount(COIN);
        f.edit->setText(QStringLiteral("5"));
        // Still 5, although the maximum is 1; only leaving the field brings it down.
        QCOMPARE(f.widget->value(), 5 * COIN);
        f.leave();
        QCOMPARE(f.edit->text(), QStringLiteral("1.00000000"));

        // Empty stays empty unless that is not allowed; then it becomes the lower bound.
        f.edit->setText(QString());
        f.leave();
        QCOMPARE(f.edit->text(), QString());
        f.widget->setAllowEmpty(false);
        f.leave();
        QCOMPARE(f.edit->text(), QStringLiteral("0.00000000"));

        f.widget->setMinimumAmount(2 * COIN); // crossing bounds: the lower one wins
        f.edit->setText(QStringLiteral("0.5"));
        f.leave();
        QCOMPARE(f.edit->text(), QStringLiteral("2.00000000"));
    }

    // Stepping from an empty field counts from zero. The step starts as 0.001 of a coin, and an
    // arrow is switched off when the amount stands at the bound on its side.
    void arrows()
    {
        Field f;
        QVERIFY(f.stepEnabled() & QAbstractSpinBox::StepUpEnabled);
        f.spin->stepBy(1);
        QCOMPARE(f.edit->text(), QStringLiteral("0.00100000"));
        f.spin->stepBy(-1);
        QCOMPARE(f.edit->text(), QStringLiteral("0.00000000"));
        QCOMPARE(f.stepEnabled(), int(QAbstractSpinBox::StepUpEnabled));

        f.widget->setValue(50'000'000);
        f.widget->setStepSize(COIN);
        // Ten steps of one coin from 0.5 give 10.5: the fraction is kept, not rounded to a
        // multiple of the step.
        for (int i = 0; i < 10; ++i) f.spin->stepBy(1);
        QCOMPARE(f.edit->text(), QStringLiteral("10.50000000"));

        f.widget->setValue(VorlaneUnits::maxAmount());
        QCOMPARE(f.stepEnabled(), int(QAbstractSpinBox::StepDownEnabled));
        // Text that is no amount gives no starting point, so both arrows are off, whereas empty
        // text allows stepping up.
        f.edit->setText(QStringLiteral("x"));
        QCOMPARE(f.stepEnabled(), int(QAbstractSpinBox::StepNone));
        f.widget->setReadOnly(true);
        // One coin lies between the bounds, so only the read-only state can be what disables both
        // arrows here.
        f.widget->setValue(COIN);
        QCOMPARE(f.stepEnabled(), int(QAbstractSpinBox::StepNone));
    }

    // The products here do not fit into 64 bits, so the result must be limited to the bounds
    // instead of wrapping round to the other side.
    void hugeStepsSaturate()
    {
        Field f;
        f.widget->setValue(COIN);
        f.widget->setStepSize(std::numeric_limits<CAmount>::max() / 2);
        f.spin->stepBy(std::numeric_limits<int>::max());
        QCOMPARE(f.widget->value(), VorlaneUnits::maxAmount());
        // The smallest int has no positive counterpart, so it cannot simply be negated on the way;
        // the amount must still stop at zero.
        f.spin->stepBy(std::numeric_limits<int>::min());
        QCOMPARE(f.widget->value(), CAmount{0});
        // A negative step turns the direction round: minus three times the smallest amount is a
        // huge positive change, so the field goes from zero to the maximum.
        f.widget->setStepSize(std::numeric_limits<CAmount>::min());
        f.spin->stepBy(-3);
        QCOMPARE(f.widget->value(), VorlaneUnits::maxAmount());
    }

    void invalidLookIsPostedOnce()
    {
        Field f; // not shown: a shown window's focus would clear the look by itself
        // An empty field is not valid, so this asks for the red border.
        QVERIFY(!f.widget->checkValid());
        QVERIFY(f.spin->styleSheet().isEmpty()); // not yet: posted
        QCoreApplication::processEvents();
        QCOMPARE(f.spin->styleSheet(), QStringLiteral("border: 3px solid #FF8080"));

        // Equal looks post nothing: a style sheet set meanwhile stays.
        f.spin->setStyleSheet(QStringLiteral("border: 3px solid #FF8080"));
        f.widget->markValid(false);
        // Had markValid posted a look, processing events would replace this marker.
        f.spin->setStyleSheet(QStringLiteral("x"));
        QCoreApplication::processEvents();
        QCOMPARE(f.spin->styleSheet(), QStringLiteral("x"));

        // Puts the invalid look back in place of the marker, so that there is something for the
        // focus to clear.
        f.spin->setStyleSheet(QStringLiteral("border: 3px solid #FF8080"));
        QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
        QCoreApplication::sendEvent(f.spin, &in);
        // Removing the look is checked after the event loop has run, as its application was.
        QCoreApplication::processEvents();
        QVERIFY(f.spin->styleSheet().isEmpty());

        f.widget->setValue(COIN);
        QVERIFY(f.widget->checkValid());
    }

    void enableAndTabOrder()
    {
        Field f;
        f.widget->setEnabled(false);
        QVERIFY(!f.spin->isEnabled());
        QVERIFY(!f.units->isEnabled());
        // Disabling reaches the inner parts but not the widget itself. QWidget::setEnabled is not
        // virtual, so a call through a plain QWidget pointer would disable the widget too.
        QVERIFY(f.widget->isEnabled());
        auto* before = new QLineEdit(f.widget.get());
        // The unit box comes last in the tab order and is returned, so that the caller can chain
        // the next widget after it.
        QCOMPARE(f.widget->chainTabOrder(before), static_cast<QWidget*>(f.units));
        QVERIFY(f.spin->minimumSizeHint().width() > 0);
    }
};

GUI_TEST_CLASS(AmountFieldTests)

#include "amountfield_tests.moc"
