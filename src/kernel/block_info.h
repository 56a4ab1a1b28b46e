#ifndef HALMIRET_KERNEL_BLOCK_INFO_H
#define HALMIRET_KERNEL_BLOCK_INFO_H

// The block-information record that the chain interface hands to wallets and indexes, and the
// role of a chain state in its notifications.

#include <kernel/cs_main.h>
#include <util/uint256.h>

#include <cstdint>
#include <ostream>

class CBlock;
class CBlockIndex;
class CBlockUndo;

enum class ChainstateRole {
    NORMAL = 0,
    BACKGROUND = 1,
    ASSUMEDVALID = 2,
    //! The chain state built from a UTXO snapshot, until its background validation completes.
    SNAPSHOT = ASSUMEDVALID,
};

/** "normal", "background" or "assumedvalid"; any other value writes nothing and sets the
 *  stream's fail state. */
std::ostream& operator<<(std::ostream& os, const ChainstateRole& role);

namespace interfaces {

struct BlockInfo {
    const uint256& hash;
    const uint256* prev_hash{nullptr};
    int height{-1};
    int file_number{-1};
    unsigned data_pos{0};
    const CBlock* data{nullptr};
    const CBlockUndo* undo_data{nullptr};
    unsigned chain_time_max{0};

    explicit BlockInfo(const uint256& hash_in) : hash{hash_in} {}
};

} // namespace interfaces

namespace kernel {

/** The record of `index` (null: the all-zero hash, height -1, file -1) with `data` attached,
 *  read under cs_main, under which the file position of an entry changes. */
interfaces::BlockInfo BlockInfoFromIndex(const CBlockIndex* index, const CBlock* data)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

} // namespace kernel

#endif
