#include <qt/vorlaneunits.h>

#include <qt/guiutil_format.h>
#include <util/check.h>

#include <QMetaType>

#include <cstdint>

namespace {
constexpr QChar THIN_SP{0x2009};
// A thin space as HTML: a blank in a small span that does not wrap, so a column of amounts
// lines up even in fonts without the character.
const QString THIN_SP_HTML = QStringLiteral("<span style='white-space: nowrap; font-size: 6pt'> </span>");
// Digits that parsing accepts, integer and fraction together: 18 keep every value inside a
// signed 64-bit integer.
constexpr int MAX_DIGITS{18};
} // namespace

VorlaneUnits::VorlaneUnits(QObject* parent) : QAbstractListModel(parent), m_units(unitList()) {}

QList<VorlaneUnits::Unit> VorlaneUnits::unitList()
{
    static const QList<Unit> units{Unit::COIN, Unit::TOKEN};
    return units;
}

QString VorlaneUnits::longName(Unit unit)
{
    switch (unit) {
    case Unit::COIN: return QStringLiteral("COIN");
    case Unit::TOKEN: return QStringLiteral("token");
    }
    Assert(!"a known unit");
    return {};
}

QString VorlaneUnits::shortName(Unit unit)
{
    switch (unit) {
    case Unit::COIN: return QStringLiteral("COIN");
    case Unit::TOKEN: return QStringLiteral("token");
    }
    Assert(!"a known unit");
    return {};
}

QString VorlaneUnits::description(Unit unit)
{
    switch (unit) {
    case Unit::COIN: return QStringLiteral("100 million tokens (1 COIN)");
    case Unit::TOKEN: return QStringLiteral("one token (atomic unit)");
    }
    Assert(!"a known unit");
    return {};
}

qint64 VorlaneUnits::factor(Unit unit)
{
    switch (unit) {
    case Unit::COIN: return 100'000'000;
    case Unit::TOKEN: return 1;
    }
    Assert(!"a known unit");
    return 1;
}

int VorlaneUnits::decimals(Unit unit)
{
    switch (unit) {
    case Unit::COIN: return 8;
    case Unit::TOKEN: return 0;
    }
    Assert(!"a known unit");
    return 0;
}

QString VorlaneUnits::formatAmount(Unit unit, const CAmount& amount, bool plus_sign, SeparatorStyle separators, bool justify)
{
    // Built in one fixed buffer: every amount cell of a large table passes through here at each
    // repaint. Longest result: sign, 19 digits, 6 separators, 15 justification blanks (they
    // never coexist with long digit runs, but the bound holds either way), ".", 8 decimals.
    const qint64 coin = factor(unit);
    const int num_decimals = decimals(unit);
    // The magnitude of the smallest amount does not fit a signed integer.
    const uint64_t magnitude = amount < 0 ? 0 - uint64_t(amount) : uint64_t(amount);
    uint64_t whole = magnitude / uint64_t(coin);
    uint64_t fraction = magnitude % uint64_t(coin);

    char16_t digits[20];
    int n_digits = 0;
    do {
        digits[n_digits++] = char16_t(u'0' + whole % 10);
        whole /= 10;
    } while (whole);

    // The integer text is the digits right-justified with blanks; n counts both.
    const int n = justify ? std::max(n_digits, 16 - num_decimals) : n_digits;
    const bool grouped = (separators == SEPARATORS_ALWAYS && n > 3) || (separators == SEPARATORS_OVER_FOUR_DIGITS && n > 4);

    char16_t out[64];
    int len = 0;
    if (amount < 0) {
        out[len++] = u'-';
    } else if (plus_sign && amount > 0) {
        out[len++] = u'+';
    }
    // A separator goes before each position i (counted in the integer text from its start)
    // for which n - i is a positive multiple of three, i > 0.
    for (int i = 0; i < n; ++i) {
        if (grouped && i > 0 && (n - i) % 3 == 0) out[len++] = THIN_SP.unicode();
        const int from_right = n - 1 - i;
        out[len++] = from_right < n_digits ? digits[from_right] : u' ';
    }
    if (num_decimals > 0) {
        out[len++] = u'.';
        for (int i = num_decimals - 1; i >= 0; --i) {
            out[len + i] = char16_t(u'0' + fraction % 10);
            fraction /= 10;
        }
        len += num_decimals;
    }
    return QString(reinterpret_cast<const QChar*>(out), len);
}

QString VorlaneUnits::formatAmountWithUnit(Unit unit, const CAmount& amount, bool plus_sign, SeparatorStyle separators)
{
    return formatAmount(unit, amount, plus_sign, separators, false) + QLatin1Char(' ') + shortName(unit);
}

QString VorlaneUnits::formatAmountHtml(const QFont& font, Unit unit, const CAmount& amount, bool plus_sign, SeparatorStyle separators)
{
    QString text = formatAmountWithUnit(unit, amount, plus_sign, separators);
    text.replace(THIN_SP, THIN_SP_HTML);
    return QStringLiteral("<span style='white-space:nowrap;%2'>%1</span>").arg(text, GUIUtil::FontStyleSheet(font));
}

QString VorlaneUnits::formatWithPrivacy(Unit unit, const CAmount& amount, SeparatorStyle separators, bool privacy)
{
    Assert(amount >= 0);
    QString text;
    if (privacy) {
        text = formatAmount(unit, 0, false, separators, true).replace(QLatin1Char('0'), QLatin1Char('#'));
    } else {
        text = formatAmount(unit, amount, false, separators, true);
    }
    text += QLatin1Char(' ') + shortName(unit);
    text.replace(THIN_SP, THIN_SP_HTML);
    return QStringLiteral("<span style='white-space: nowrap;'>%1</span>").arg(text);
}

bool VorlaneUnits::parseAmount(Unit unit, const QString& text, CAmount* amount)
{
    if (text.isEmpty()) return false;
    const int num_decimals = decimals(unit);

    // One pass: drop blanks and thin spaces, note the full stop, and collect the integer
    // characters followed by the fraction padded to the unit's decimals.
    QChar digits[MAX_DIGITS];
    int n_digits = 0; // characters seen, stored or not
    int n_whole = -1; // characters before the full stop; -1 while none was seen
    for (const QChar c : text) {
        if (c == QLatin1Char(' ') || c == THIN_SP) continue;
        if (c == QLatin1Char('.')) {
            if (n_whole >= 0) return false; // a second full stop
            n_whole = n_digits;
            continue;
        }
        if (n_digits < MAX_DIGITS) digits[n_digits] = c;
        ++n_digits;
    }
    if (n_whole < 0) n_whole = n_digits;
    const int n_fraction = n_digits - n_whole;
    if (n_fraction > num_decimals) return false;
    if (n_whole + num_decimals > MAX_DIGITS) return false;
    for (int i = n_fraction; i < num_decimals; ++i) digits[n_digits++] = QLatin1Char('0');

    // The C-locale conversion: an optional sign, then decimal digits only.
    int pos = 0;
    const bool negative = n_digits > 0 && digits[0] == QLatin1Char('-');
    if (n_digits > 0 && (digits[0] == QLatin1Char('-') || digits[0] == QLatin1Char('+'))) pos = 1;
    bool ok = pos < n_digits;
    int64_t value = 0;
    for (int i = pos; ok && i < n_digits; ++i) {
        const char16_t c = digits[i].unicode();
        if (c < u'0' || c > u'9') {
            ok = false;
        } else {
            value = value * 10 + (c - u'0');
        }
    }
    if (amount) *amount = ok ? (negative ? -value : value) : 0;
    return ok;
}

QString VorlaneUnits::amountColumnTitle(Unit unit)
{
    return QObject::tr("Amount") + QStringLiteral(" (") + shortName(unit) + QLatin1Char(')');
}

CAmount VorlaneUnits::maxAmount()
{
    return 2'100'000'000'000'000;
}

CAmount VorlaneUnits::defaultStep(Unit)
{
    return 100'000;
}

qint8 VorlaneUnits::ToSetting(Unit unit)
{
    switch (unit) {
    case Unit::COIN: return 0;
    case Unit::TOKEN: return 1;
    }
    Assert(!"a known unit");
    return 0;
}

VorlaneUnits::Unit VorlaneUnits::FromSetting(const QString& text, Unit default_unit)
{
    if (text == QLatin1String("0") || text == QLatin1String("COIN")) return Unit::COIN;
    // "SEC" is the name an earlier release stored for the atomic unit.
    if (text == QLatin1String("1") || text == QLatin1String("SEC") || text == QLatin1String("TOKEN")) return Unit::TOKEN;
    return default_unit;
}

int VorlaneUnits::rowCount(const QModelIndex&) const
{
    return m_units.size();
}

QVariant VorlaneUnits::data(const QModelIndex& index, int role) const
{
    const int row = index.row();
    if (row < 0 || row >= m_units.size()) return {};
    const Unit unit = m_units.at(row);
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole: return longName(unit);
    case Qt::ToolTipRole: return description(unit);
    case UnitIdRole: return QVariant::fromValue(unit);
    }
    return {};
}

QDataStream& operator<<(QDataStream& out, const VorlaneUnit& unit)
{
    return out << VorlaneUnits::ToSetting(unit);
}

QDataStream& operator>>(QDataStream& in, VorlaneUnit& unit)
{
    qint8 stored{0};
    in >> stored;
    unit = stored == 1 ? VorlaneUnit::TOKEN : VorlaneUnit::COIN;
    return in;
}

void RegisterVorlaneUnitMetaType()
{
    qRegisterMetaType<VorlaneUnit>("VorlaneUnit");
    qRegisterMetaTypeStreamOperators<VorlaneUnit>("VorlaneUnits::Unit");
}
