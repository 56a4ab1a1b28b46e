#ifndef HALMIRET_TEST_UTIL_STORED_BLOCK_H
#define HALMIRET_TEST_UTIL_STORED_BLOCK_H

// Damage to a block's stored record as a failing disk leaves it, for the tests of the readers
// that must not take it for the block.

class CBlock;
class CBlockIndex;
namespace node {
class BlockManager;
} // namespace node

namespace test {

/** Flips the lowest bit of the last byte of the stored record of `block` (the entry `entry` of
 *  `blockman`): its last transaction's lock time. The record still reads and its header still
 *  hashes to the block's hash; only the merkle root no longer matches. A test failure when the
 *  file cannot be changed. */
void FlipStoredBlockBit(const node::BlockManager& blockman, const CBlockIndex& entry, const CBlock& block);

} // namespace test

#endif
