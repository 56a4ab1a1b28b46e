#ifndef HALMIRET_WALLET_RECIPIENT_H
#define HALMIRET_WALLET_RECIPIENT_H

// One payment a transaction being built must make. A list of them gives the transaction's
// payment outputs in their order. A plain value.

#include <script/addresstype.h>
#include <util/amount.h>

namespace wallet {

struct CRecipient {
    CTxDestination dest;
    CAmount amount{0};
    /** The fee comes out of this payment's amount. */
    bool subtract_fee{false};
};

} // namespace wallet

#endif // HALMIRET_WALLET_RECIPIENT_H
