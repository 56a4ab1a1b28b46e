#ifndef HALMIRET_QT_SENDCOINSRECIPIENT_H
#define HALMIRET_QT_SENDCOINSRECIPIENT_H

// One payment recipient as the interface passes it around: what a payment URI carries (address,
// label, amount, message) and what the wallet keeps beside it. A plain value, copied freely; it
// travels through queued signals as a registered meta-type. The wallet's stored form of it lives
// with the wallet model, so this header needs no wallet type.

#include <util/amount.h>

#include <QMetaType>
#include <QString>

#include <string>

struct SendCoinsRecipient {
    QString address;
    QString label;
    /** Atomic units. */
    CAmount amount{0};
    /** The message of a payment URI. */
    QString message;
    /** A stored payment request's bytes, carried unchanged. */
    std::string paymentRequestData;
    /** Carried unchanged. */
    QString merchantText;
    bool subtractFeeFromAmount{false};
    /** 1 for a new recipient. */
    int version{1};
};

Q_DECLARE_METATYPE(SendCoinsRecipient)

#endif
