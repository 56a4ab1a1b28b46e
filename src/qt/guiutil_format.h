#ifndef HALMIRET_QT_GUIUTIL_FORMAT_H
#define HALMIRET_QT_GUIUTIL_FORMAT_H

// One wording for everything the windows show from numbers and node values: dates, durations,
// ages, ping times, clock offsets, byte counts, transfer rates, network and connection kinds,
// service bits, wallet names, paths and HTML built from outside texts.
//
// Stateless; call on the interface thread. Every text marked translated goes through
// QObject::tr (context "QObject"), with the count as plural argument where the English text has
// "%n", so every window shows the same words. Sizes and rates step by 1000, not 1024. All
// divisions truncate toward zero.

#include <netaddress.h>
#include <node/connection_types.h>
#include <util/fs.h>

#include <QColor>
#include <QDate>
#include <QDateTime>
#include <QFont>
#include <QFontMetrics>
#include <QString>

#include <cstdint>
#include <string>

namespace GUIUtil {

// ---- dates and times ----

/** The date in the system locale's short format. */
QString DateText(const QDate& date);
/** DateText of the local date of a moment given in seconds since the epoch. */
QString DateText(qint64 secs_since_epoch);
/** DateText of the date, one blank, and the time as "hh:mm". */
QString DateTimeText(const QDateTime& moment);
/** DateTimeText of a moment in seconds since the epoch, in local time. */
QString DateTimeText(qint64 secs_since_epoch);
/** The start of `date` in local time. */
QDateTime StartOfDay(const QDate& date);

// ---- durations and clocks (translated) ----

/** The time since `moment` (seconds since the epoch) by the node's clock, which honours a mock
 *  time, in one unit: "%1 s" below a minute, "%1 m" below an hour, "%1 h" below a day, else
 *  "%1 d". A moment in the future gives negative seconds. */
QString AgeText(int64_t moment);
/** "%1 d", "%1 h", "%1 m" for each non-zero part, then "%1 s" when the seconds are non-zero or
 *  nothing came before; joined by one blank. 0 gives "0 s"; 3600 gives "1 h". */
QString DurationText(int64_t seconds);
/** A rough span in one or two units ("%n minute(s)", "%1 and %2" of years and weeks...). The
 *  limits are 2 hours, 2 days and 2 weeks; a year is 31,556,952 seconds. */
QString NiceTimeSpanText(int64_t seconds);
/** "%1 ms" of a ping time in microseconds; "N/A" for 0 and for the largest 64-bit value. */
QString PingTimeText(int64_t ping_usec);
/** "%1 s" of a clock offset. */
QString SecondsText(int64_t seconds);

// ---- sizes and rates (translated) ----

/** "%1 B", "kB", "MB" or "GB", whole numbers, decimal steps. */
QString ByteSizeText(uint64_t bytes);
/** A transfer rate in B/s, kB/s or MB/s with two decimals below 10 and one below 100 of the
 *  unit and whole from 100 up; whole MB/s up to 10,000 MB/s, then whole GB/s. */
QString ByteRateText(float bytes_per_second);

// ---- network names ----

/** The name of an address network. The count value NET_MAX and unknown values are internal
 *  errors. */
QString NetworkToQString(Network net);
/** The name of a connection kind; with `prepend_direction`, "Inbound" or "Outbound" + " " +
 *  the kind. An inbound connection without direction is the empty text. */
QString ConnectionTypeToQString(ConnectionType conn_type, bool prepend_direction);
/** The names of the set service bits, in bit order, joined by ", "; "None" without any. */
QString ServiceFlagsText(uint64_t services);

// ---- HTML ----

/** The text with <, >, & and " as entities; with `multi_line`, every "\n" then becomes
 *  "<br>\n". */
QString EscapeHtml(const QString& text, bool multi_line = false);
/** The same for a UTF-8 byte string. */
QString EscapeHtml(const std::string& text, bool multi_line = false);
/** `source` with every occurrence of `link` (case-sensitive) made a link to itself. */
QString MakeHtmlLink(const QString& source, const QString& link);
/** The HTML text with each https address that follows white space, ">" or the start made a
 *  link; a full stop right after an address stays outside it. Plain "http" is left alone. */
QString LinkifyUrls(const QString& html);

// ---- wallets, paths, fonts and colours ----

/** A name ending in ".dat" without those four characters; another non-empty name unchanged;
 *  the empty name as "[default wallet]" (translated). */
QString WalletDisplayText(const QString& name);
QString WalletDisplayText(const std::string& name);
/** A path's text read as UTF-8, and back. */
QString FsPathToQString(const fs::path& path);
fs::path QStringToFsPath(const QString& text);
/** The default data directory as text. */
QString DefaultDataDirText();
/** Style-sheet declarations that reproduce `font`: family list (quoted, with backslashes
 *  before " and \), size in pt or px, weight (Qt's weight times 8), style and decoration. */
QString FontStyleSheet(const QFont& font);
/** The text's horizontal advance in pixels. */
int TextPixelWidth(const QFontMetrics& metrics, const QString& text);
/** Whether a colour is dark: relative luminance with gamma 2.2 below 0.36. */
bool IsDarkColor(const QColor& colour);
/** The contrast ratio of two opaque colours, from 1 (the same) to 21 (black on white): the
 *  lighter's relative luminance plus 0.05 over the darker's plus 0.05 (sRGB, as WCAG 2 counts it). */
double ContrastRatio(const QColor& a, const QColor& b);

} // namespace GUIUtil

#endif
