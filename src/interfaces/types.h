#ifndef HALMIRET_INTERFACES_TYPES_H
#define HALMIRET_INTERFACES_TYPES_H

// Small value types that more than one interface hands out.

#include <util/uint256.h>

namespace interfaces {

/** A block's hash and height. */
struct BlockRef {
    uint256 hash;
    int height{-1};
};

} // namespace interfaces

#endif
