#ifndef HALMIRET_QT_GUIUTIL_URI_H
#define HALMIRET_QT_GUIUTIL_URI_H

// The "halmiret:" payment URI, written and read in one place for the whole interface.
//
// Written as "halmiret:<address>" followed by "?amount=", "label=" and "message=" items (the
// first after "?", the others after "&"), label and message percent-encoded from UTF-8, the
// amount with eight decimals in COIN. Read tolerantly: the scheme must be "halmiret", one
// trailing "/" of the address is dropped, every percent escape of the items is decoded (UTF-8)
// while a literal "+" stays "+", unknown keys are ignored unless they carry the "req-" prefix,
// and the amount may carry a scale or be hexadecimal (see ParseUriAmount). Neither
// direction checks the address; the caller decodes it for the selected network.
//
// Stateless; interface thread. Nothing here throws: a URI that cannot be read gives false and
// leaves the output untouched.

#include <qt/sendcoinsrecipient.h>
#include <util/amount.h>

#include <QByteArray>
#include <QString>

class QUrl;

namespace GUIUtil {

/** The URI text of `recipient` (address, amount, label, message). An address of the selected
 *  network's bech32 kind is written in capitals; any other is copied as stored. */
QString FormatPaymentUri(const SendCoinsRecipient& recipient);

/** Reads `uri` (tolerant QUrl parsing) as below. */
[[nodiscard]] bool ParsePaymentUri(const QString& uri, SendCoinsRecipient* out);
/** True when `uri` is an acceptable payment URI; then, when `out` is given, every field of
 *  `*out` is replaced (fields the URI does not name get a new recipient's values). On false
 *  `*out` is unchanged. */
[[nodiscard]] bool ParsePaymentUri(const QUrl& uri, SendCoinsRecipient* out);

/** The amount of a URI's "amount" item (UTF-8), in atomic units; meaningful only when `*ok`
 *  becomes true. A leading "x" or "X" makes the mantissa hexadecimal with the default scale 4,
 *  else it is decimal with the default scale 8; a later "x"/"X" gives the scale in the same
 *  base; a "." in the mantissa lowers the scale by the digits after it; the result is the
 *  mantissa times the base to the power of the scale, truncated toward zero. Refused: a scale
 *  that does not convert (the result is then -1), digits that do not convert or do not fit in
 *  64 bits, a negative scale that removes more digits than there are, and results below 0 or
 *  above 21,000,000 COIN. The scale may be as large as an int allows: the digits appended for
 *  it are bounded, so no large string is built. */
CAmount ParseUriAmount(const QByteArray& text, bool* ok);

} // namespace GUIUtil

#endif
