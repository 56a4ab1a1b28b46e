#ifndef HALMIRET_CONSENSUS_MERKLE_H
#define HALMIRET_CONSENSUS_MERKLE_H

// Merkle roots of a block's transactions: the binary tree whose every node is the double SHA-256
// of its two 32-byte children, a level of odd size pairing its last node with a copy of itself.
//
// That duplication makes the tree ambiguous: a list that repeats a trailing run of its leaves has
// the same root as the list without the repeat. The optional `mutated` flag reports it (two equal
// nodes at an even and the following odd position of some level), and block validation refuses
// such a list as mutated rather than as invalid. Pure functions; any thread.

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <util/uint256.h>

#include <cstdint>
#include <vector>

/** The root of `leaves` (taken as working space): 32 zero bytes for none, the leaf itself for one.
 *  Sets `*mutated`, when given, to whether some level holds an equal even/odd pair. */
uint256 ComputeMerkleRootFromLeaves(std::vector<uint256> leaves, bool* mutated = nullptr);

/** The root over the txids of `block.vtx` in order. */
uint256 ComputeBlockMerkleRoot(const CBlock& block, bool* mutated = nullptr);

/** The root over the wtxids of `block.vtx`, the coinbase's leaf (position 0) replaced by zeros,
 *  since the coinbase carries the commitment to this very root. A block without transactions
 *  gives the empty root. */
uint256 ComputeBlockWitnessRoot(const CBlock& block, bool* mutated = nullptr);

/** The sibling hashes from the leaf level upward that, with the txid at `position`, rebuild the
 *  root (a last node of an odd level is its own sibling). Empty for no transactions, for one,
 *  and for a position outside the list. */
std::vector<uint256> BlockMerklePath(const std::vector<CTransactionRef>& txs, uint32_t position);

#endif
