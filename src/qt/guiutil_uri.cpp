#include <qt/guiutil_uri.h>

#include <kernel/chainparams_select.h>
#include <qt/vorlaneunits.h>

#include <QList>
#include <QPair>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <cstdint>

namespace GUIUtil {
namespace {
const QString URI_SCHEME{QStringLiteral("halmiret")};

/** More zeros than any base's 64-bit range has digits. Appending this many instead of a larger
 *  scale keeps the outcome: a mantissa with a non-zero digit overflows either way, an all-zero
 *  one stays 0, and a stray character fails either way. */
constexpr qint64 MAX_APPENDED_ZEROS{64};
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

    // Fully decoded: the default form keeps "%2B" as it stands, so a "+" that the writer
    // encoded would come back as those three characters. A literal "+" stays "+" either way.
    const QList<QPair<QString, QString>> items = QUrlQuery(uri).queryItems(QUrl::FullyDecoded);
    for (const auto& [raw_key, value] : items) {
        QString key = raw_key;
        bool required = false;
        if (key.startsWith(QLatin1String("req-"))) {
            key.remove(0, 4);
            required = true;
        }
        if (key == QLatin1String("label")) {
            rv.label = value;
            required = false;
        }
        if (key == QLatin1String("message")) {
            rv.message = value;
            continue;
        }
        if (key == QLatin1String("amount")) {
            if (value.isEmpty()) continue;
            bool ok = false;
            const CAmount amount = ParseUriAmount(value.toUtf8(), &ok);
            if (!ok) return false;
            rv.amount = amount;
            continue;
        }
        if (required) return false;
    }
    if (out) *out = rv;
    return true;
}

CAmount ParseUriAmount(const QByteArray& text, bool* ok)
{
    *ok = false;
    QString rest = QString::fromUtf8(text);
    int base = 10;
    qint64 scale = 8;
    if (rest.startsWith(QLatin1Char('x'), Qt::CaseInsensitive)) {
        base = 16;
        scale = 4;
        rest.remove(0, 1);
    }

    QString mantissa = rest;
    int marker = -1;
    for (int i = 1; i < rest.size(); ++i) {
        if (rest[i] == QLatin1Char('x') || rest[i] == QLatin1Char('X')) {
            marker = i;
            break;
        }
    }
    if (marker >= 0) {
        bool scale_ok = false;
        scale = rest.mid(marker + 1).toInt(&scale_ok, base);
        if (!scale_ok) return -1;
        mantissa = rest.left(marker);
    }

    QString digits = mantissa;
    if (const int point = mantissa.indexOf(QLatin1Char('.')); point >= 0) {
        digits = mantissa.left(point) + mantissa.mid(point + 1);
        scale -= mantissa.size() - point - 1;
    }

    if (scale > 0) {
        digits.append(QString(int(std::min(scale, MAX_APPENDED_ZEROS)), QLatin1Char('0')));
    } else if (scale < 0) {
        // Removing more characters than there are would turn any text into nothing: refused
        // rather than read as 0.
        if (-scale > digits.size()) return 0;
        digits.chop(int(-scale));
    }

    bool converted = false;
    const qlonglong value = digits.toLongLong(&converted, base);
    if (!converted) return 0;
    // A payment request never asks for a negative amount or more than all the money there is.
    if (value < 0 || value > VorlaneUnits::maxAmount()) return 0;
    *ok = true;
    return value;
}

} // namespace GUIUtil
