// Display units: formatting, parsing, the stored setting and the list model.

#include <qt/test/guitests.h>
#include <qt/vorlaneunits.h>
#include <util/check.h>

#include <QBuffer>
#include <QDataStream>
#include <QTest>

#include <limits>

using Unit = VorlaneUnits::Unit;
using Style = VorlaneUnits::SeparatorStyle;

// Lets a SeparatorStyle travel in a QVariant, which is how the style column of formatAmount_data
// stores it and how QFETCH reads it back by type. The macro specialises a template of Qt's, so it
// has to stand at global scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(VorlaneUnits::SeparatorStyle)

namespace {
// The thin space, U+2009, that separates digit groups. It is a QString rather than a character so
// that "1" + TS + "234" joins as text.
const QString TS{QChar(0x2009)};
// No row expects this as a parsed amount, so an output that still holds it shows that the parser
// did not write to it.
constexpr CAmount UNTOUCHED{4242};
} // namespace

// Qt Test first calls the slot named like a test plus _data, then runs the test once per row. A
// column's name and type have to match its QFETCH, or the run stops at that fetch.
class UnitsTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Amounts are counted in the smallest unit. COIN shows eight decimals, so 150000000 reads
    // 1.50000000, while TOKEN shows the number as it is, without a decimal mark.
    void formatAmount_data()
    {
        QTest::addColumn<Unit>("unit");
        QTest::addColumn<qint64>("amount");
        QTest::addColumn<bool>("plus");
        QTest::addColumn<Style>("style");
        QTest::addColumn<bool>("justify");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero never signed") << Unit::COIN << qint64{0} << true << VorlaneUnits::SEPARATORS_NEVER << false << "0.00000000";
        QTest::newRow("negative") << Unit::COIN << qint64{-150000000} << false << VorlaneUnits::SEPARATORS_NEVER << false << "-1.50000000";
        QTest::newRow("plus sign") << Unit::COIN << qint64{150000000} << true << VorlaneUnits::SEPARATORS_NEVER << false << "+1.50000000";
        // 123456789012 splits into 1234 and 56789012. Four integer digits stay ungrouped in this
        // style; the next row groups the same amount because its style does so from four digits
        // on.
        QTest::newRow("four digits stay whole") << Unit::COIN << qint64{123456789012} << false << VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS << false << "1234.56789012";
        QTest::newRow("always groups four") << Unit::COIN << qint64{123456789012} << false << VorlaneUnits::SEPARATORS_ALWAYS << false << "1" + TS + "234.56789012";
        QTest::newRow("token groups, no mark") << Unit::TOKEN << qint64{1234567} << false << VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS << false << "1" + TS + "234" + TS + "567";
        QTest::newRow("token three digits") << Unit::TOKEN << qint64{999} << false << VorlaneUnits::SEPARATORS_ALWAYS << false << "999";
        // Justified COIN text has an integer part eight places wide, and blanks count as digits
        // when groups are formed from the right: two blanks, three blanks, then two blanks and the
        // 1. Separators therefore line up in a column of amounts of different length.
        QTest::newRow("separators among justification blanks")
            << Unit::COIN << qint64{100000000} << false << VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS << true
            << "  " + TS + "   " + TS + "  1.00000000";
        // The sign stands outside the eight places: a minus, seven blanks and the 1.
        QTest::newRow("sign before the blanks") << Unit::COIN << qint64{-100000000} << false << VorlaneUnits::SEPARATORS_NEVER << true << "-       1.00000000";
        QTest::newRow("token justified to 16") << Unit::TOKEN << qint64{0} << false << VorlaneUnits::SEPARATORS_NEVER << true << QString(15, ' ') + "0";
        // 21000000 already fills the eight places, so justification adds nothing.
        QTest::newRow("long text is not cut") << Unit::COIN << qint64{2100000000000000} << false << VorlaneUnits::SEPARATORS_NEVER << true << "21000000.00000000";
        // The magnitude of this value does not fit in a qint64, so negating it before printing the
        // digits would overflow.
        QTest::newRow("smallest amount") << Unit::TOKEN << std::numeric_limits<qint64>::min() << false << VorlaneUnits::SEPARATORS_NEVER << false
                                         << "-9223372036854775808";
        // 9223372036854775807 has eight digits taken off as decimals; the eleven left over group
        // as 92, 233, 720 and 368.
        QTest::newRow("largest amount grouped") << Unit::COIN << std::numeric_limits<qint64>::max() << true << VorlaneUnits::SEPARATORS_ALWAYS << false
                                                << "+92" + TS + "233" + TS + "720" + TS + "368.54775807";
    }
    void formatAmount()
    {
        QFETCH(Unit, unit);
        QFETCH(qint64, amount);
        QFETCH(bool, plus);
        QFETCH(Style, style);
        QFETCH(bool, justify);
        QFETCH(QString, text);
        QCOMPARE(VorlaneUnits::formatAmount(unit, amount, plus, style, justify), text);
    }

    // Rejected texts fall into two kinds: those that leave the output alone, such as too many
    // decimals or digits, and those that store zero although the result is false. Callers see the
    // difference only in the output, so the amount column pins it down.
    void parseAmount_data()
    {
        QTest::addColumn<Unit>("unit");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("amount"); // UNTOUCHED: the output must keep its old value
        // The missing decimals are filled up with zeros: 1 and 50000000 give 150000000.
        QTest::newRow("fraction") << Unit::COIN << "1.5" << true << qint64{150000000};
        QTest::newRow("blank separator") << Unit::COIN << "1 234.5" << true << qint64{123450000000};
        QTest::newRow("thin space separator") << Unit::COIN << "1" + TS + "234.5" << true << qint64{123450000000};
        QTest::newRow("no integer part") << Unit::COIN << ".5" << true << qint64{50000000};
        QTest::newRow("trailing mark") << Unit::COIN << "5." << true << qint64{500000000};
        QTest::newRow("negative") << Unit::COIN << "-1" << true << qint64{-100000000};
        // Ten integer digits and eight decimals make 18 digits, a length at which every number
        // fits in a qint64. One integer digit more makes 19, which the "eleven integer digits" row
        // expects to be refused; the two token rows mark the same limit without decimals.
        QTest::newRow("ten integer digits") << Unit::COIN << "1234567890" << true << qint64{123456789000000000};
        QTest::newRow("token trailing mark") << Unit::TOKEN << "5." << true << qint64{5};
        QTest::newRow("token 18 digits") << Unit::TOKEN << "999999999999999999" << true << qint64{999999999999999999};
        QTest::newRow("nine decimals") << Unit::COIN << "1.123456789" << false << qint64{UNTOUCHED};
        QTest::newRow("two full stops") << Unit::COIN << "1.2.3" << false << qint64{UNTOUCHED};
        QTest::newRow("empty") << Unit::COIN << "" << false << qint64{UNTOUCHED};
        QTest::newRow("eleven integer digits") << Unit::COIN << "12345678901" << false << qint64{UNTOUCHED};
        QTest::newRow("token 19 digits") << Unit::TOKEN << "1234567890123456789" << false << qint64{UNTOUCHED};
        QTest::newRow("token fraction") << Unit::TOKEN << "5.1" << false << qint64{UNTOUCHED};
        // This row and the next two fail with zero in the output instead of the old value: the
        // digits are not a number, or a sign stands somewhere other than once at the front.
        QTest::newRow("letters store zero") << Unit::COIN << "abc" << false << qint64{0};
        QTest::newRow("sign inside stores zero") << Unit::COIN << "1.-5" << false << qint64{0};
        QTest::newRow("two signs store zero") << Unit::COIN << "--1" << false << qint64{0};
    }
    void parseAmount()
    {
        QFETCH(Unit, unit);
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(qint64, amount);
        CAmount out{UNTOUCHED};
        QCOMPARE(VorlaneUnits::parseAmount(unit, text, &out), ok);
        QCOMPARE(out, amount);
        // Passing no output pointer is allowed and must give the same verdict, so a text can be
        // checked without taking its value.
        QCOMPARE(VorlaneUnits::parseAmount(unit, text, nullptr), ok);
    }

    // Formats with plus sign and justification switched on, so the parser has to cope with sign,
    // leading blanks and group separators together, for both units and the three styles.
    void formattedAmountsParseBack()
    {
        for (const Unit unit : VorlaneUnits::unitList()) {
            // As COIN, -99999999 is -0.99999999: its integer part is zero, so the sign would be
            // lost if it were carried by that part alone.
            for (const CAmount amount : {CAmount{0}, CAmount{1}, CAmount{-99999999}, CAmount{123456789012}, VorlaneUnits::maxAmount()}) {
                for (const Style style : {VorlaneUnits::SEPARATORS_NEVER, VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS, VorlaneUnits::SEPARATORS_ALWAYS}) {
                    const QString text = VorlaneUnits::formatAmount(unit, amount, true, style, true);
                    CAmount back{UNTOUCHED};
                    QVERIFY2(VorlaneUnits::parseAmount(unit, text, &back), qPrintable(text));
                    QCOMPARE(back, amount);
                }
            }
        }
    }

    void html()
    {
        // Family and size are set here because both are written into the markup; the 10pt font
        // also goes with the 6pt separator in the expected text.
        QFont font(QStringLiteral("Sans"));
        font.setPointSize(10);
        const QString html = VorlaneUnits::formatAmountHtml(font, Unit::COIN, 123456789012, false, VorlaneUnits::SEPARATORS_ALWAYS);
        QCOMPARE(html, QStringLiteral("<span style='white-space:nowrap;font-family:\"Sans\";font-size:10pt;font-weight:400;font-style:normal;"
                                      "text-decoration:none;'>1<span style='white-space: nowrap; font-size: 6pt'> </span>234.56789012 COIN</span>"));
        QCOMPARE(VorlaneUnits::formatAmountWithUnit(Unit::TOKEN, 5, true, VorlaneUnits::SEPARATORS_NEVER), QStringLiteral("+5 token"));
    }

    void privacy()
    {
        const QString masked = QStringLiteral("<span style='white-space: nowrap;'>       #.######## COIN</span>");
        QCOMPARE(VorlaneUnits::formatWithPrivacy(Unit::COIN, 123, VorlaneUnits::SEPARATORS_NEVER, true), masked);
        // Unmasked, this amount is 9999.99999999 with four integer digits. Expecting the same text
        // as for 123 shows that the mask does not give away how large the amount is.
        QCOMPARE(VorlaneUnits::formatWithPrivacy(Unit::COIN, 999999999999, VorlaneUnits::SEPARATORS_NEVER, true), masked);
        QCOMPARE(VorlaneUnits::formatWithPrivacy(Unit::COIN, 150000000, VorlaneUnits::SEPARATORS_NEVER, false),
                 QStringLiteral("<span style='white-space: nowrap;'>       1.50000000 COIN</span>"));
        // While this object lives, a failed assertion throws NonFatalCheckError, which the test
        // can catch. A negative amount breaks the precondition of formatWithPrivacy even with
        // masking off.
        AssertionsThrowForTesting throwing;
        QVERIFY_EXCEPTION_THROWN(VorlaneUnits::formatWithPrivacy(Unit::COIN, -1, VorlaneUnits::SEPARATORS_NEVER, false), NonFatalCheckError);
    }

    // Values cast from outside the enumeration must end in an assertion, not in some default unit.
    // The message has to name the source file and the function, so that a report leads to the
    // failing place.
    void invalidUnitsStop()
    {
        AssertionsThrowForTesting throwing;
        try {
            VorlaneUnits::ToSetting(Unit(7));
            QFAIL("no assertion");
        } catch (const NonFatalCheckError& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(QLatin1String("qt/vorlaneunits.cpp")), e.what());
            QVERIFY2(QString::fromUtf8(e.what()).contains(QLatin1String("ToSetting")), e.what());
        }
        QVERIFY_EXCEPTION_THROWN(VorlaneUnits::decimals(Unit(-1)), NonFatalCheckError);
    }

    void names()
    {
        QCOMPARE(VorlaneUnits::longName(Unit::COIN), QStringLiteral("COIN"));
        QCOMPARE(VorlaneUnits::shortName(Unit::TOKEN), QStringLiteral("token"));
        QCOMPARE(VorlaneUnits::amountColumnTitle(Unit::TOKEN), QStringLiteral("Amount (token)"));
        QCOMPARE(VorlaneUnits::maxAmount(), CAmount{2100000000000000});
        QCOMPARE(VorlaneUnits::defaultStep(Unit::TOKEN), CAmount{100000});
    }

    // For a recognised text the fallback is the other unit, so merely returning the fallback fails
    // the row. For an unknown text the expected unit is the fallback itself: "token" in lower case
    // with fallback COIN gives COIN.
    void settings_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Unit>("fallback");
        QTest::addColumn<Unit>("unit");
        QTest::newRow("0") << "0" << Unit::TOKEN << Unit::COIN;
        QTest::newRow("COIN") << "COIN" << Unit::TOKEN << Unit::COIN;
        QTest::newRow("1") << "1" << Unit::COIN << Unit::TOKEN;
        QTest::newRow("SEC, an earlier name") << "SEC" << Unit::COIN << Unit::TOKEN;
        QTest::newRow("TOKEN") << "TOKEN" << Unit::COIN << Unit::TOKEN;
        QTest::newRow("lower case is unknown") << "token" << Unit::COIN << Unit::COIN;
        QTest::newRow("lower case coin") << "coin" << Unit::TOKEN << Unit::TOKEN;
        QTest::newRow("empty") << "" << Unit::TOKEN << Unit::TOKEN;
        QTest::newRow("2") << "2" << Unit::COIN << Unit::COIN;
    }
    void settings()
    {
        QFETCH(QString, text);
        QFETCH(Unit, fallback);
        QFETCH(Unit, unit);
        QCOMPARE(VorlaneUnits::FromSetting(text, fallback), unit);
    }

    void streamBytes()
    {
        // Every byte reads as a unit: 1 is token, all others COIN.
        for (int byte = -128; byte <= 127; ++byte) {
            QByteArray data(1, char(byte));
            QDataStream in(data);
            // Starts as TOKEN, so an operator that left the unit unwritten would fail for every
            // byte but 1.
            VorlaneUnit unit{VorlaneUnit::TOKEN};
            in >> unit;
            QCOMPARE(in.status(), QDataStream::Ok);
            QCOMPARE(unit, byte == 1 ? VorlaneUnit::TOKEN : VorlaneUnit::COIN);
        }
        QByteArray written;
        {
            QDataStream out(&written, QIODevice::WriteOnly);
            out << VorlaneUnit::TOKEN << VorlaneUnit::COIN;
        }
        // The length is given because the second byte is zero, where a plain C string would end.
        QCOMPARE(written, QByteArray("\x01\x00", 2));
    }

    void variantsTravel()
    {
        // The registered stream operators carry a unit inside a QVariant, as the settings
        // store keeps it.
        QCOMPARE(QMetaType::typeName(qMetaTypeId<VorlaneUnit>()), "VorlaneUnits::Unit");
        // Both spellings resolve to one type id, so a variant stored under either name finds the
        // same type.
        QCOMPARE(QMetaType::type("VorlaneUnit"), qMetaTypeId<VorlaneUnit>());
        QByteArray data;
        {
            QDataStream out(&data, QIODevice::WriteOnly);
            out << QVariant::fromValue(VorlaneUnit::TOKEN);
        }
        QDataStream in(data);
        QVariant back;
        in >> back;
        QCOMPARE(in.status(), QDataStream::Ok);
        QCOMPARE(back.value<VorlaneUnit>(), VorlaneUnit::TOKEN);
    }

    void model()
    {
        VorlaneUnits units(nullptr);
        QCOMPARE(units.rowCount(QModelIndex()), 2);
        QCOMPARE(units.data(units.index(0), Qt::DisplayRole).toString(), QStringLiteral("COIN"));
        QCOMPARE(units.data(units.index(1), Qt::EditRole).toString(), QStringLiteral("token"));
        QCOMPARE(units.data(units.index(1), Qt::ToolTipRole).toString(), QStringLiteral("one token (atomic unit)"));
        QCOMPARE(units.data(units.index(1), VorlaneUnits::UnitIdRole).value<VorlaneUnit>(), VorlaneUnit::TOKEN);
        // A role the model does not serve yields an invalid variant, not an empty text.
        QVERIFY(!units.data(units.index(0), Qt::DecorationRole).isValid());
        // Two rows exist, so index(2) and index(-1) are invalid model indexes; data() has to
        // accept them and return an invalid variant.
        QVERIFY(!units.data(units.index(2), Qt::DisplayRole).isValid());
        QVERIFY(!units.data(units.index(-1), Qt::DisplayRole).isValid());
    }
};

GUI_TEST_CLASS(UnitsTests)

#include "vorlaneunits_tests.moc"
