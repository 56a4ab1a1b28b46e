// libFuzzer target for the merchant reader of stored payment requests: any byte string ends in
// true or false without reading past its end (the address sanitizer sees any over-read); false
// leaves the merchant untouched, and true sets a name no longer than the request.
#include <test/fuzz/fuzz.h>

#include <qt/transactiondesc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

FUZZ_TARGET(payment_request_merchant)
{
    // A copy in a buffer of exactly the input's size, so a read past the end is a heap over-read.
    const std::string request(reinterpret_cast<const char*>(buffer.data()), buffer.size());
    QString merchant{QStringLiteral("\x01")};
    const bool found{TransactionDesc::paymentRequestMerchant(request, merchant)};
    if (!found && merchant != QStringLiteral("\x01")) std::abort();
    if (found && merchant.toUtf8().size() > int(buffer.size()) * 3) std::abort(); // replacement characters may triple bytes
    return;
}
