#ifndef HALMIRET_COMMON_CHANGE_TYPE_H
#define HALMIRET_COMMON_CHANGE_TYPE_H

// What happened to an entry that a change signal reports (a wallet transaction, an address-book
// entry). Shared by the wallet, which raises the signals, and the window, which takes them
// through its interfaces without seeing wallet headers.

/** The numbers are part of the signals' contract. */
enum ChangeType {
    CT_NEW = 0,
    CT_UPDATED = 1,
    CT_DELETED = 2,
};

#endif // HALMIRET_COMMON_CHANGE_TYPE_H
