#ifndef HALMIRET_QT_VORLANEUNITS_H
#define HALMIRET_QT_VORLANEUNITS_H

// The display units of amounts: the one place that turns a CAmount (signed 64-bit count of
// atomic units) into text in COIN or token and back. Thousands separators are U+2009 THIN SPACE
// and the decimal mark is always "."; no locale is consulted, so an amount reads the same
// everywhere and parses back from what the program itself wrote.
//
// The static operations keep no state and may be called from any thread; the list model is an
// ordinary Qt object owned by its parent. A unit value outside the enumeration, and a negative
// amount for formatWithPrivacy, are programming errors that abort with an assertion.

#include <util/amount.h>

#include <QAbstractListModel>
#include <QDataStream>
#include <QFont>
#include <QList>
#include <QString>
#include <QVariant>

class VorlaneUnits : public QAbstractListModel
{
    Q_OBJECT

public:
    /** COIN (8 decimals) and token, the atomic unit (no decimals). Stored as one signed byte:
     *  0 and 1. */
    enum class Unit { COIN, TOKEN };
    Q_ENUM(Unit)

    /** When the integer part gets thousands separators: never, when it has more than four
     *  characters, or when it has more than three. */
    enum SeparatorStyle { SEPARATORS_NEVER, SEPARATORS_OVER_FOUR_DIGITS, SEPARATORS_ALWAYS };

    /** The model's role that holds the unit itself. */
    static constexpr int UnitIdRole{Qt::UserRole};

    explicit VorlaneUnits(QObject* parent);

    /** COIN, then TOKEN. */
    static QList<Unit> unitList();
    static QString longName(Unit unit);
    static QString shortName(Unit unit);
    static QString description(Unit unit);
    /** Atomic units in one whole unit. */
    static qint64 factor(Unit unit);
    /** Fraction digits shown. */
    static int decimals(Unit unit);

    /** The digits of `amount` in `unit`: "-" for negative amounts, "+" for positive ones with
     *  `plus_sign`, never a sign for zero; with `justify` the integer part is right-justified
     *  with blanks to 16 minus the unit's decimals (longer text is not cut); separators as
     *  `separators` says, counting those blanks; then "." and all the fraction digits. */
    static QString formatAmount(Unit unit, const CAmount& amount, bool plus_sign, SeparatorStyle separators, bool justify);
    /** formatAmount without justification, " " and the short name. */
    static QString formatAmountWithUnit(Unit unit, const CAmount& amount, bool plus_sign, SeparatorStyle separators);
    /** formatAmountWithUnit as HTML in `font`, kept on one line, the separators as small
     *  blanks. */
    static QString formatAmountHtml(const QFont& font, Unit unit, const CAmount& amount, bool plus_sign, SeparatorStyle separators);
    /** The justified amount with its unit as one-line HTML; with `privacy` every digit of a
     *  zero amount shows "#" instead, whatever `amount` is. `amount` must not be negative. */
    static QString formatWithPrivacy(Unit unit, const CAmount& amount, SeparatorStyle separators, bool privacy);

    /** True when `text` is an amount in `unit`: blanks and thin spaces are ignored, at most one
     *  "." and at most the unit's decimals after it, at most 18 digits in all, one optional
     *  leading sign. On success stores the amount in `*amount` (when given). On a failed number
     *  conversion stores 0; on empty text, two full stops or too many digits leaves `*amount`
     *  untouched. Sign and range are the caller's to check. */
    [[nodiscard]] static bool parseAmount(Unit unit, const QString& text, CAmount* amount);

    /** "Amount (<short name>)", "Amount" translated. */
    static QString amountColumnTitle(Unit unit);
    /** The largest amount an amount field accepts: 21,000,000 COIN. */
    static CAmount maxAmount();
    /** The spin-box step, 100,000 atomic units in either unit. */
    static CAmount defaultStep(Unit unit);

    /** The stored byte of a unit, 0 or 1. */
    static qint8 ToSetting(Unit unit);
    /** The unit a stored text names: "0" or "COIN" give COIN; "1", "SEC" or "TOKEN" give TOKEN
     *  (exact, case-sensitive); any other text gives `default_unit`. */
    static Unit FromSetting(const QString& text, Unit default_unit);

    // List model over unitList: display and edit roles give the long name, the tool-tip role
    // the description and UnitIdRole the unit; anything else an invalid QVariant.
    int rowCount(const QModelIndex& parent) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QList<Unit> m_units;
};

using VorlaneUnit = VorlaneUnits::Unit;

/** Writes ToSetting of the unit as one signed byte. */
QDataStream& operator<<(QDataStream& out, const VorlaneUnit& unit);
/** Reads one signed byte: 1 gives TOKEN, every other value COIN, so a stored setting always
 *  reads as some unit. */
QDataStream& operator>>(QDataStream& in, VorlaneUnit& unit);

/** Registers VorlaneUnits::Unit (also under the name VorlaneUnit) with its stream operators,
 *  so a unit travels in a QVariant and in the settings store. Idempotent; the application
 *  calls it once at start. */
void RegisterVorlaneUnitMetaType();

#endif
