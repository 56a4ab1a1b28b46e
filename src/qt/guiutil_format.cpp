#include <qt/guiutil_format.h>

#include <common/args.h>
#include <protocol.h>
#include <util/check.h>
#include <util/time.h>

#include <QLocale>
#include <QObject>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>

namespace GUIUtil {

QString DateText(const QDate& date)
{
    return QLocale::system().toString(date, QLocale::ShortFormat);
}

QString DateText(qint64 secs_since_epoch)
{
    return DateText(QDateTime::fromSecsSinceEpoch(secs_since_epoch).date());
}

QString DateTimeText(const QDateTime& moment)
{
    return DateText(moment.date()) + QLatin1Char(' ') + moment.toString(QStringLiteral("hh:mm"));
}

QString DateTimeText(qint64 secs_since_epoch)
{
    return DateTimeText(QDateTime::fromSecsSinceEpoch(secs_since_epoch));
}

QDateTime StartOfDay(const QDate& date)
{
    return date.startOfDay(Qt::LocalTime);
}

QString AgeText(int64_t moment)
{
    const int64_t now = NodeClock::now().time_since_epoch().count() / 1'000'000'000;
    const int64_t age = now - moment;
    if (age < 60) return QObject::tr("%1 s").arg(age);
    if (age < 3600) return QObject::tr("%1 m").arg(age / 60);
    if (age < 86400) return QObject::tr("%1 h").arg(age / 3600);
    return QObject::tr("%1 d").arg(age / 86400);
}

QString DurationText(int64_t seconds)
{
    const int64_t days = seconds / 86400;
    const int64_t hours = (seconds % 86400) / 3600;
    const int64_t minutes = (seconds % 3600) / 60;
    const int64_t secs = seconds % 60;
    QStringList parts;
    if (days) parts << QObject::tr("%1 d").arg(days);
    if (hours) parts << QObject::tr("%1 h").arg(hours);
    if (minutes) parts << QObject::tr("%1 m").arg(minutes);
    if (secs || parts.isEmpty()) parts << QObject::tr("%1 s").arg(secs);
    return parts.join(QLatin1Char(' '));
}

QString NiceTimeSpanText(int64_t seconds)
{
    constexpr int64_t HOUR{3600}, DAY{86400}, WEEK{604800}, YEAR{31556952};
    if (seconds < 60) return QObject::tr("%n second(s)", "", int(seconds));
    if (seconds < 2 * HOUR) return QObject::tr("%n minute(s)", "", int(seconds / 60));
    if (seconds < 2 * DAY) return QObject::tr("%n hour(s)", "", int(seconds / HOUR));
    if (seconds < 2 * WEEK) return QObject::tr("%n day(s)", "", int(seconds / DAY));
    if (seconds < YEAR) return QObject::tr("%n week(s)", "", int(seconds / WEEK));
    const QString years = QObject::tr("%n year(s)", "", int(seconds / YEAR));
    const QString weeks = QObject::tr("%n week(s)", "", int(seconds % YEAR / WEEK));
    return QObject::tr("%1 and %2").arg(years, weeks);
}

QString PingTimeText(int64_t ping_usec)
{
    if (ping_usec == 0 || ping_usec == std::numeric_limits<int64_t>::max()) return QObject::tr("N/A");
    return QObject::tr("%1 ms").arg(int(ping_usec / 1000));
}

QString SecondsText(int64_t seconds)
{
    return QObject::tr("%1 s").arg(int(seconds));
}

QString ByteSizeText(uint64_t bytes)
{
    if (bytes < 1000) return QObject::tr("%1 B").arg(bytes);
    if (bytes < 1'000'000) return QObject::tr("%1 kB").arg(bytes / 1000);
    if (bytes <= 999'999'999) return QObject::tr("%1 MB").arg(bytes / 1'000'000);
    return QObject::tr("%1 GB").arg(bytes / 1'000'000'000);
}

namespace {
// Rounds half up after widening to double: the traffic graph's labels were measured with this
// rounding, so a value just under a step (9.996) reads as the step (10).
int Nearest(float v) { return int(double(v) + 0.5); }
int64_t Nearest64(float v) { return int64_t(double(v) + 0.5); }
} // namespace

QString ByteRateText(float x)
{
    if (x < 10.0f) return QObject::tr("%1 B/s").arg(Nearest(x * 100.0f) * 0.01);
    if (x < 100.0f) return QObject::tr("%1 B/s").arg(Nearest(x * 10.0f) * 0.1);
    if (x < 1000.0f) return QObject::tr("%1 B/s").arg(Nearest(x));
    if (x < 10'000.0f) return QObject::tr("%1 kB/s").arg(Nearest(x / 10.0f) * 0.01);
    if (x < 100'000.0f) return QObject::tr("%1 kB/s").arg(Nearest(x / 100.0f) * 0.1);
    if (x < 1'000'000.0f) return QObject::tr("%1 kB/s").arg(Nearest(x / 1000.0f));
    if (x < 10'000'000.0f) return QObject::tr("%1 MB/s").arg(Nearest(x / 10'000.0f) * 0.01);
    if (x < 100'000'000.0f) return QObject::tr("%1 MB/s").arg(Nearest(x / 100'000.0f) * 0.1);
    if (x < 10'000'000'000.0f) return QObject::tr("%1 MB/s").arg(Nearest64(x / 1'000'000.0f));
    return QObject::tr("%1 GB/s").arg(Nearest64(x / 1'000'000'000.0f));
}

QString NetworkToQString(Network net)
{
    switch (net) {
    case NET_UNROUTABLE: return QObject::tr("Unroutable");
    case NET_IPV4: return QObject::tr("IPv4", "network name");
    case NET_IPV6: return QObject::tr("IPv6", "network name");
    case NET_ONION: return QObject::tr("Onion", "network name");
    case NET_I2P: return QObject::tr("I2P", "network name");
    case NET_CJDNS: return QObject::tr("CJDNS", "network name");
    case NET_INTERNAL: return QStringLiteral("Internal");
    case NET_MAX: break;
    }
    Assert(!"a known network");
    return {};
}

QString ConnectionTypeToQString(ConnectionType conn_type, bool prepend_direction)
{
    QString kind;
    switch (conn_type) {
    case ConnectionType::INBOUND: return prepend_direction ? QObject::tr("Inbound") : QString{};
    case ConnectionType::OUTBOUND_FULL_RELAY: kind = QObject::tr("Full Relay"); break;
    case ConnectionType::MANUAL: kind = QObject::tr("Manual"); break;
    case ConnectionType::FEELER: kind = QObject::tr("Feeler"); break;
    case ConnectionType::BLOCK_RELAY_ONLY: kind = QObject::tr("Block Relay"); break;
    case ConnectionType::ADDR_FETCH: kind = QObject::tr("Address Fetch"); break;
    default: Assert(!"a known connection type");
    }
    return prepend_direction ? QObject::tr("Outbound") + QLatin1Char(' ') + kind : kind;
}

QString ServiceFlagsText(uint64_t services)
{
    QStringList names;
    for (const std::string& name : ServiceFlagsToStrings(services)) names << QString::fromStdString(name);
    return names.isEmpty() ? QObject::tr("None") : names.join(QStringLiteral(", "));
}

QString EscapeHtml(const QString& text, bool multi_line)
{
    QString escaped = text.toHtmlEscaped();
    if (multi_line) escaped.replace(QLatin1Char('\n'), QStringLiteral("<br>\n"));
    return escaped;
}

QString EscapeHtml(const std::string& text, bool multi_line)
{
    return EscapeHtml(QString::fromStdString(text), multi_line);
}

QString MakeHtmlLink(const QString& source, const QString& link)
{
    return QString(source).replace(link, QStringLiteral("<a href=\"") + link + QStringLiteral("\">") + link + QStringLiteral("</a>"));
}

QString LinkifyUrls(const QString& html)
{
    // Lazy matching ends the address as early as the look-ahead allows, so a sentence's full
    // stop stays outside the link; the word joiners keep the shown scheme from being re-linked.
    static const QRegularExpression url{
        QStringLiteral("([\\s>]|^)((https)://([\\w./-]+))(?=\\.?[\\s<]|\\.?$)"),
        QRegularExpression::InvertedGreedinessOption};
    return QString(html).replace(url, QStringLiteral("\\1<a href=\"\\2\">\\3&#x2060;:&#x2060;/&#x2060;/&#x2060;\\4</a>"));
}

QString WalletDisplayText(const QString& name)
{
    if (name.endsWith(QStringLiteral(".dat"))) return name.chopped(4);
    if (!name.isEmpty()) return name;
    return QLatin1Char('[') + QObject::tr("default wallet") + QLatin1Char(']');
}

QString WalletDisplayText(const std::string& name)
{
    return WalletDisplayText(QString::fromStdString(name));
}

QString FsPathToQString(const fs::path& path)
{
    return QString::fromStdString(fs::PathToString(path));
}

fs::path QStringToFsPath(const QString& text)
{
    return fs::PathFromString(text.toStdString());
}

QString DefaultDataDirText()
{
    return FsPathToQString(DefaultDataDirPath());
}

QString FontStyleSheet(const QFont& font)
{
    QStringList families = font.families();
    if (families.isEmpty() && !font.family().isEmpty()) families << font.family();
    QString css;
    if (!families.isEmpty()) {
        css += QStringLiteral("font-family:");
        for (QString family : families) {
            family.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
            css += QLatin1Char('"') + family + QStringLiteral("\", ");
        }
        css.chop(2);
        css += QLatin1Char(';');
    }
    if (font.pointSize() != -1) {
        css += QStringLiteral("font-size:%1pt;").arg(font.pointSize());
    } else if (font.pixelSize() != -1) {
        css += QStringLiteral("font-size:%1px;").arg(font.pixelSize());
    }
    css += QStringLiteral("font-weight:%1;").arg(font.weight() * 8);
    switch (font.style()) {
    case QFont::StyleItalic: css += QStringLiteral("font-style:italic;"); break;
    case QFont::StyleOblique: css += QStringLiteral("font-style:oblique;"); break;
    default: css += QStringLiteral("font-style:normal;"); break;
    }
    QString decoration;
    if (font.underline()) decoration += QStringLiteral(" underline");
    if (font.overline()) decoration += QStringLiteral(" overline");
    if (font.strikeOut()) decoration += QStringLiteral(" line-through");
    css += QStringLiteral("text-decoration:") + (decoration.isEmpty() ? QStringLiteral("none") : decoration) + QLatin1Char(';');
    return css;
}

int TextPixelWidth(const QFontMetrics& metrics, const QString& text)
{
    return metrics.horizontalAdvance(text);
}

bool IsDarkColor(const QColor& colour)
{
    const double luminance = 0.2126 * std::pow(colour.redF(), 2.2) + 0.7152 * std::pow(colour.greenF(), 2.2) +
                             0.0722 * std::pow(colour.blueF(), 2.2);
    return luminance < 0.36;
}

double ContrastRatio(const QColor& a, const QColor& b)
{
    const auto luminance = [](const QColor& colour) {
        const auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
        return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
    };
    const double la{luminance(a)};
    const double lb{luminance(b)};
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace GUIUtil
