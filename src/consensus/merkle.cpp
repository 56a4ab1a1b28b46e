/*
 * Builds each tree level over the one below it in the same vector until a single hash is left. The
 * two block functions only collect leaves and hand them to ComputeMerkleRootFromLeaves.
 * BlockMerklePath runs its own loop of padding and hashing, which must pad the same way or its
 * paths stop matching the root.
 */
#include <consensus/merkle.h>

#include <crypto/sha256.h>

#include <cstddef>
#include <utility>

static_assert(sizeof(uint256) == 32, "merkle levels hash contiguous arrays of uint256 in place");

namespace {

/** Replaces `level` (of even size) by the hashes of its consecutive pairs, in place. */
void HashPairsInPlace(std::vector<uint256>& level)
{
    const size_t pairs = level.size() / 2;
    // `level` must not be empty, since level[0] is taken; callers get here only with more than one
    // node.
    Sha256dOf64ByteBlocks(level[0].data(), level[0].data(), pairs);
    level.resize(pairs);
}

} // namespace

uint256 ComputeMerkleRootFromLeaves(std::vector<uint256> leaves, bool* mutated)
{
    bool mutation = false;
    // Room for the duplicated last node, so no level ever reallocates.
    leaves.reserve(leaves.size() + 1);
    while (leaves.size() > 1) {
        if (mutated) {
            // Before duplicating: a duplicated odd node is the tree's own padding, not a mutation.
            for (size_t pos = 0; pos + 1 < leaves.size(); pos += 2) {
                // A given list a, b, c, c is flagged at positions 2 and 3; a, b, c has the same
                // root but is not.
                if (leaves[pos] == leaves[pos + 1]) mutation = true;
            }
        }
        if (leaves.size() & 1) leaves.push_back(leaves.back());
        HashPairsInPlace(leaves);
    }
    if (mutated) *mutated = mutation;
    if (leaves.empty()) return uint256();
    return leaves[0];
}

uint256 ComputeBlockMerkleRoot(const CBlock& block, bool* mutated)
{
    std::vector<uint256> leaves;
    leaves.reserve(block.vtx.size() + 1);
    for (const CTransactionRef& tx : block.vtx) leaves.push_back(tx->GetHash().ToUint256());
    return ComputeMerkleRootFromLeaves(std::move(leaves), mutated);
}

uint256 ComputeBlockWitnessRoot(const CBlock& block, bool* mutated)
{
    std::vector<uint256> leaves;
    leaves.reserve(block.vtx.size() + 1);
    for (const CTransactionRef& tx : block.vtx) leaves.push_back(tx->GetWitnessId().ToUint256());
    if (!leaves.empty()) leaves[0].SetNull();
    return ComputeMerkleRootFromLeaves(std::move(leaves), mutated);
}

std::vector<uint256> BlockMerklePath(const std::vector<CTransactionRef>& txs, uint32_t position)
{
    std::vector<uint256> path;
    if (position >= txs.size()) return path;
    std::vector<uint256> level;
    level.reserve(txs.size() + 1);
    for (const CTransactionRef& tx : txs) level.push_back(tx->GetHash().ToUint256());
    size_t pos = position;
    while (level.size() > 1) {
        if (level.size() & 1) level.push_back(level.back());
        // Padding first keeps pos ^ 1 in range. For position 2 of three txids the siblings are
        // index 3, its own copy, then index 0 one level up.
        path.push_back(level[pos ^ 1]);
        HashPairsInPlace(level);
        pos >>= 1;
    }
    return path;
}
