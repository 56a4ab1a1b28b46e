#include <qt/guiutil_uri.h>

#include <kernel/chainparams_select.h>
#include <qt/vorlaneunits.h>

#include <QStringView>
#include <QUrl>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace GUIUtil {
namespace {
const QString URI_SCHEME{QStringLiteral("halmiret")};

/** More zeros than any base's 64-bit range has digits. Appending this many instead of a larger
 *  scale keeps the outcome: a mantissa with a non-zero digit overflows either way, an all-zero
 *  one stays 0, and a stray character fails either way. */
constexpr qint64 MAX_APPENDED_ZEROS{64};

/** A query part with its percent escapes decoded, read as UTF-8. */
QString DecodeComponent(QStringView encoded)
{
    if (!encoded.contains(QLatin1Char('%'))) return encoded.toString();
    return QString::fromUtf8(QByteArray::fromPercentEncoding(encoded.toLatin1()));
}

/** ParseUriAmount on text already decoded. */
CAmount ParseAmountText(const QString& text, bool* ok)
{
    *ok = false;
    QStringView rest{text};
    int base = 10;
    qint64 scale = 8;
    if (!rest.isEmpty() && (rest[0] == QLatin1Char('x') || rest[0] == QLatin1Char('X'))) {
        base = 16;
        scale = 4;
        rest = rest.mid(1);
    }

    QStringView mantissa = rest;
    for (qsizetype i = 1; i < rest.size(); ++i) {
        if (rest[i] == QLatin1Char('x') || rest[i] == QLatin1Char('X')) {
            bool scale_ok = false;
            scale = rest.mid(i + 1).toString().toInt(&scale_ok, base);
            if (!scale_ok) return -1;
            mantissa = rest.left(i);
            break;
        }
    }

    QStringView integer_part = mantissa;
    QStringView fraction_part;
    if (const qsizetype point = mantissa.indexOf(QLatin1Char('.')); point >= 0) {
        integer_part = mantissa.left(point);
        fraction_part = mantissa.mid(point + 1);
        scale -= fraction_part.size();
    }
    const qint64 digit_count = integer_part.size() + fraction_part.size();
    // Removing more characters than there are would turn any text into nothing: refused
    // rather than read as 0.
    if (scale < 0 && -scale > digit_count) return 0;

    // The digits: both parts without the ".", cut at the end by a negative scale, followed
    // by the zeros of a positive one.
    const qint64 zeros = scale > 0 ? std::min(scale, MAX_APPENDED_ZEROS) : 0;
    const qint64 kept = scale < 0 ? digit_count + scale : digit_count;
    QString digits;
    digits.reserve(int(kept + zeros));
    digits.append(integer_part.left(std::min<qint64>(integer_part.size(), kept)));
    if (kept > integer_part.size()) digits.append(fraction_part.left(kept - integer_part.size()));
    digits.append(QString(int(zeros), QLatin1Char('0')));

    bool converted = false;
    const qlonglong value = digits.toLongLong(&converted, base);
    if (!converted) return 0;
    // A payment request never asks for a negative amount or more than all the money there is.
    if (value < 0 || value > VorlaneUnits::maxAmount()) return 0;
    *ok = true;
    return value;
}
} // namespace

QString FormatPaymentUri(const SendCoinsRecipient& recipient)
{
    const QString bech32_prefix = QString::fromStdString(Params().Bech32HRP()) + QLatin1Char('1');
    QString address = recipient.address;
    if (address.startsWith(bech32_prefix, Qt::CaseInsensitive)) address = address.toUpper();

    QString ret = QStringLiteral("halmiret:%1").arg(address);
    int items = 0;
    if (recipient.amount != 0) {
        ret += QStringLiteral("?amount=%1").arg(VorlaneUnits::formatAmount(VorlaneUnit::COIN, recipient.amount, false, VorlaneUnits::SEPARATORS_NEVER, false));
        ++items;
    }
    const auto append = [&](const QString& key, const QString& value) {
        if (value.isEmpty()) return;
        const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(value));
        ret += QStringLiteral("%1%2=").arg(items == 0 ? QStringLiteral("?") : QStringLiteral("&"), key) + encoded;
        ++items;
    };
    append(QStringLiteral("label"), recipient.label);
    append(QStringLiteral("message"), recipient.message);
    return ret;
}

bool ParsePaymentUri(const QString& uri, SendCoinsRecipient* out)
{
    return ParsePaymentUri(QUrl(uri, QUrl::TolerantMode), out);
}

bool ParsePaymentUri(const QUrl& uri, SendCoinsRecipient* out)
{
    if (!uri.isValid() || uri.scheme() != URI_SCHEME) return false;

    SendCoinsRecipient rv;
    rv.address = uri.path(QUrl::FullyDecoded);
    // Desktops may add a slash when they hand a URI over.
    if (rv.address.endsWith(QLatin1Char('/'))) rv.address.chop(1);

    // Items split at "&", key and value at the first "=", each part percent-decoded from UTF-8.
    // QUrlQuery's pretty form would keep "%2B" (and "%25") as they stand, so a "+" or "%" that
    // the writer encoded would come back as three characters; a literal "+" stays "+".
    const QString query = uri.query(QUrl::FullyEncoded);
    QStringView rest{query};
    while (!rest.isEmpty()) {
        const qsizetype amp = rest.indexOf(QLatin1Char('&'));
        const QStringView item = amp < 0 ? rest : rest.left(amp);
        rest = amp < 0 ? QStringView{} : rest.mid(amp + 1);
        // An "&" at the very end still ends an (empty) item, which is ignored like any other.
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        const QStringView encoded_value = equals < 0 ? QStringView{} : item.mid(equals + 1);
        QString decoded_key;
        QStringView key = equals < 0 ? item : item.left(equals);
        if (key.contains(QLatin1Char('%'))) {
            decoded_key = DecodeComponent(key);
            key = decoded_key;
        }

        bool required = false;
        if (key.startsWith(QLatin1String("req-"))) {
            key = key.mid(4);
            required = true;
        }
        if (key == QLatin1String("label")) {
            rv.label = DecodeComponent(encoded_value);
            required = false;
        }
        if (key == QLatin1String("message")) {
            rv.message = DecodeComponent(encoded_value);
            continue;
        }
        if (key == QLatin1String("amount")) {
            if (encoded_value.isEmpty()) continue;
            bool ok = false;
            const QString value = DecodeComponent(encoded_value);
            const CAmount amount = ParseAmountText(value, &ok);
            if (!ok) return false;
            rv.amount = amount;
            continue;
        }
        if (required) return false;
    }
    if (out) *out = std::move(rv);
    return true;
}

CAmount ParseUriAmount(const QByteArray& text, bool* ok)
{
    return ParseAmountText(QString::fromUtf8(text), ok);
}

} // namespace GUIUtil
