/*
 * Maps address purposes to fixed texts and back; both functions must use the same words, or a
 * written purpose reads back as none.
 */
#include <wallet/addressbook.h>

#include <util/check.h>

namespace wallet {

std::string PurposeToString(AddressPurpose purpose)
{
    switch (purpose) {
    case AddressPurpose::RECEIVE: return "receive";
    case AddressPurpose::SEND: return "send";
    case AddressPurpose::REFUND: return "refund";
    }
    // Reached only by a value outside the enumerators.
    ReportAssertionFailure(__FILE__, __LINE__, __func__, "false");
}

std::optional<AddressPurpose> PurposeFromString(std::string_view text)
{
    if (text == "receive") return AddressPurpose::RECEIVE;
    if (text == "send") return AddressPurpose::SEND;
    if (text == "refund") return AddressPurpose::REFUND;
    return std::nullopt;
}

} // namespace wallet
