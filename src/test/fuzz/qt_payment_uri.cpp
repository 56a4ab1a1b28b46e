// libFuzzer target for the payment URI, as another instance hands it over or a clicked link
// gives it: payment_uri reads the text as a "halmiret:" URI (first byte even) or the rest as an
// amount item (odd). A URI that reads writes back as a URI that reads to the same recipient
// (an address of letters and digits, written in capitals for the bech32 kind, is compared
// without case); an amount that reads lies in 0 to 21,000,000 COIN.
#include <test/fuzz/fuzz.h>

#include <qt/guiutil_uri.h>
#include <qt/sendcoinsrecipient.h>
#include <util/amount.h>

#include <QByteArray>
#include <QString>

FUZZ_TARGET_INIT(payment_uri, FuzzInitRegtest)
{
    if (buffer.empty()) return;
    const QByteArray rest(reinterpret_cast<const char*>(buffer.data()) + 1, static_cast<int>(buffer.size() - 1));
    if (buffer[0] & 1) {
        bool ok{false};
        const CAmount amount = GUIUtil::ParseUriAmount(rest, &ok);
        if (ok) Check(amount >= 0 && amount <= MAX_MONEY);
        return;
    }
    SendCoinsRecipient recipient;
    if (!GUIUtil::ParsePaymentUri(QString::fromUtf8(rest), &recipient)) return;
    if (recipient.amount < 0 || recipient.amount > MAX_MONEY) return; // only amounts that read are written
    // The address is copied as stored, unchecked; only an address's own characters survive the
    // trip through the URI's path.
    for (const QChar c : recipient.address) {
        if (c.unicode() > 127 || !c.isLetterOrNumber()) return;
    }
    SendCoinsRecipient again;
    Check(GUIUtil::ParsePaymentUri(GUIUtil::FormatPaymentUri(recipient), &again));
    Check(again.amount == recipient.amount);
    Check(again.label == recipient.label && again.message == recipient.message);
    Check(again.address.compare(recipient.address, Qt::CaseInsensitive) == 0);
}
