#ifndef HALMIRET_WALLET_ISMINE_H
#define HALMIRET_WALLET_ISMINE_H

// How far the wallet owns a script, and the filters that select outputs by that ownership.
//
// A script's ownership is always one of ISMINE_NO, ISMINE_WATCH_ONLY or ISMINE_SPENDABLE. The
// other values occur only in filters: an ownership matches a filter when their bitwise AND is not
// zero, and ISMINE_USED asks that outputs at destinations already spent from count too. Filters
// lie in 0 to 7, which is what the per-filter amount caches of a wallet transaction index.

namespace wallet {

enum isminetype : unsigned int {
    ISMINE_NO = 0,
    ISMINE_WATCH_ONLY = 1,
    ISMINE_SPENDABLE = 2,
    ISMINE_USED = 4,
    ISMINE_ALL = ISMINE_WATCH_ONLY | ISMINE_SPENDABLE,
    ISMINE_ALL_USED = ISMINE_ALL | ISMINE_USED,
};

/** A set of isminetype bits. */
using isminefilter = unsigned int;

/** The number of distinct filters (0 to 7). */
inline constexpr unsigned int ISMINE_FILTER_COUNT{8};

} // namespace wallet

#endif // HALMIRET_WALLET_ISMINE_H
