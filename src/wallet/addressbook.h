#ifndef HALMIRET_WALLET_ADDRESSBOOK_H
#define HALMIRET_WALLET_ADDRESSBOOK_H

// What the wallet knows about one destination of its address book: the user's label, why the
// destination is there, whether a wallet transaction has paid to it, whether coins at it have
// been spent from (the avoid-reuse mark), and the payment requests made for it.
//
// The paid-to mark lives in memory only and is rebuilt each time the wallet loads; the other
// fields mirror the "name", "purpose" and "destdata" records. An entry belongs to its wallet's
// address book and is guarded by the wallet's lock.

#include <map>
#include <optional>
#include <string>

namespace wallet {

/** Why a destination is in the address book. */
enum class AddressPurpose {
    RECEIVE = 0, //!< the wallet gave it out to be paid
    SEND = 1,    //!< the wallet paid to it
    REFUND = 2,  //!< a refund goes there
};

struct AddressBookEntry {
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

} // namespace wallet

#endif // HALMIRET_WALLET_ADDRESSBOOK_H
