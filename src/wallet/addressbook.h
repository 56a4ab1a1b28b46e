#ifndef HALMIRET_WALLET_ADDRESSBOOK_H
#define HALMIRET_WALLET_ADDRESSBOOK_H

// What the wallet knows about one destination of its address book: the user's label, why the
// destination is there, whether a wallet transaction has paid to it, whether coins at it have
// been spent from (the avoid-reuse mark), and the payment requests made for it.
//
// The paid-to mark lives in memory only and is rebuilt each time the wallet loads; the other
// fields mirror the "name", "purpose" and "destdata" records. An entry belongs to its wallet's
// address book, whose map the wallet's lock guards.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace wallet {

class CWalletTx;

/** Why a destination is in the address book. */
enum class AddressPurpose {
    RECEIVE = 0, //!< the wallet gave it out to be paid
    SEND = 1,    //!< the wallet paid to it
    REFUND = 2,  //!< a refund goes there
};

/** "receive", "send" or "refund"; any other value stops the process. */
std::string PurposeToString(AddressPurpose purpose);
/** The purpose of one of the three texts; none for any other text. */
std::optional<AddressPurpose> PurposeFromString(std::string_view text);

struct AddressBookEntry {
    /** An entry without a label is a change entry. */
    bool IsChange() const { return !m_label.has_value(); }
    /** The label, or "" for a change entry. */
    std::string GetLabel() const { return m_label ? *m_label : std::string{}; }
    bool operator==(const AddressBookEntry&) const = default;

    /** Absent for a change entry. */
    std::optional<std::string> m_label;
    /** Some wallet transaction has an output to this destination. */
    bool m_paid_to{false};
    std::optional<AddressPurpose> m_purpose;
    /** Coins at this destination have been spent from. Distinct from `m_paid_to`. */
    bool m_used{false};
    /** Request id to the interface's serialised payment request. */
    std::map<std::string, std::string> m_receive_requests;
};

/** Which entries an address listing keeps: only those labelled exactly `m_label` when it is set,
 *  and no change entries while `m_skip_change`. */
struct AddrBookFilter {
    std::optional<std::string> m_label;
    bool m_skip_change{true};
};

/** What FindAddressUsage reports: nothing (only whether some script was paid to), each paying
 *  transaction once, or each paying output with its index. */
using AddressUsageVisitor = std::variant<std::monostate, std::function<void(const CWalletTx&)>,
                                         std::function<void(const CWalletTx&, uint32_t)>>;

} // namespace wallet

#endif // HALMIRET_WALLET_ADDRESSBOOK_H
