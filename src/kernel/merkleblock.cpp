/*
 * Builds and checks proofs that chosen transactions belong to a block. The builder walks the
 * merkle tree depth first from the root, writing one flag bit per visited node and a hash wherever
 * the descent stops. Extraction replays that walk, consuming bits and hashes in the same order, so
 * the two recursions must stay in step. The root it recomputes proves nothing until the caller has
 * compared it with the merkle root of a header it accepts.
 */
#include <kernel/merkleblock.h>

#include <common/bloom.h>
#include <consensus/weight_limit.h>
#include <kernel/tx_check.h>
#include <crypto/hash.h>
#include <util/check.h>

#include <algorithm>

std::vector<unsigned char> PackBitsToBytes(const std::vector<bool>& bits)
{
    std::vector<unsigned char> bytes((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i) bytes[i / 8] |= static_cast<unsigned char>(bits[i] << (i % 8));
    return bytes;
}

// The bit count is not kept, so it comes back rounded up to whole bytes: 4 packed bits return as
// 8, the last 4 false.
std::vector<bool> UnpackBytesToBits(const std::vector<unsigned char>& bytes)
{
    std::vector<bool> bits(bytes.size() * 8);
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = (bytes[i / 8] >> (i % 8)) & 1;
    return bits;
}

namespace {

uint256 HashPair(const uint256& left, const uint256& right)
{
    return Hash(left, right);
}

} // namespace

uint256 CPartialMerkleTree::CalcHash(int height, uint32_t pos, const std::vector<uint256>& leaves)
{
    Assert(leaves.size() != 0);
    if (height == 0) return leaves[pos];
    const uint256 left = CalcHash(height - 1, pos * 2, leaves);
    // Node count one level down, rounded up. With 3 leaves, node (1, 1) sees width 3, has no child
    // at position 3 and pairs leaf 2 with itself.
    const uint64_t width_below = (leaves.size() + (uint64_t{1} << (height - 1)) - 1) >> (height - 1);
    const uint256 right = uint64_t{pos} * 2 + 1 < width_below ? CalcHash(height - 1, pos * 2 + 1, leaves) : left;
    return HashPair(left, right);
}

CPartialMerkleTree::CPartialMerkleTree(const std::vector<uint256>& leaves, const std::vector<bool>& matches)
    : m_tx_count{static_cast<uint32_t>(leaves.size())}, m_bad{false}
{
    Assert(!leaves.empty());
    Assert(matches.size() == leaves.size());
    int height = 0;
    while (Width(height) > 1) ++height;
    BuildNode(height, 0, leaves, matches);
}

// For 3 leaves with only leaf 2 matched, the bits are 1, 0, 1, 1 and the hashes are node (1, 0)
// and leaf 2.
void CPartialMerkleTree::BuildNode(int height, uint32_t pos, const std::vector<uint256>& leaves,
                                   const std::vector<bool>& matches)
{
    bool parent = false;
    const uint64_t first = uint64_t{pos} << height;
    const uint64_t last = std::min<uint64_t>((uint64_t{pos} + 1) << height, m_tx_count);
    for (uint64_t p = first; p < last && !parent; ++p) parent = matches[p];
    m_bits.push_back(parent);
    if (height == 0 || !parent) {
        m_hashes.push_back(CalcHash(height, pos, leaves));
        return;
    }
    BuildNode(height - 1, pos * 2, leaves, matches);
    if (uint64_t{pos} * 2 + 1 < Width(height - 1)) BuildNode(height - 1, pos * 2 + 1, leaves, matches);
}

uint256 CPartialMerkleTree::ExtractNode(int height, uint32_t pos, size_t& bits_used, size_t& hashes_used,
                                        std::vector<uint256>& matched, std::vector<uint32_t>& positions)
{
    if (bits_used >= m_bits.size()) {
        // The flag outlives the unwinding recursion, so the zero returned here can be hashed
        // further up without the result being accepted.
        m_bad = true;
        return uint256{};
    }
    const bool parent = m_bits[bits_used++];
    if (height == 0 || !parent) {
        if (hashes_used >= m_hashes.size()) {
            m_bad = true;
            return uint256{};
        }
        const uint256& hash = m_hashes[hashes_used++];
        if (height == 0 && parent) {
            matched.push_back(hash);
            positions.push_back(pos);
        }
        return hash;
    }
    const uint256 left = ExtractNode(height - 1, pos * 2, bits_used, hashes_used, matched, positions);
    uint256 right;
    if (uint64_t{pos} * 2 + 1 < Width(height - 1)) {
        right = ExtractNode(height - 1, pos * 2 + 1, bits_used, hashes_used, matched, positions);
        // Equal siblings would let one tree stand for two transaction lists (the duplicate-tail
        // mutation), so they are refused.
        if (right == left) m_bad = true;
    } else {
        right = left;
    }
    return HashPair(left, right);
}

uint256 CPartialMerkleTree::ExtractMatchedTxids(std::vector<uint256>& matched, std::vector<uint32_t>& positions)
{
    // Both lists: a caller reusing them must not see positions of an earlier tree.
    matched.clear();
    positions.clear();
    if (m_tx_count == 0) return uint256{};
    if (m_tx_count > BlockWeightLimits{CurrentBlockWeightLimit()}.max_partial_merkle_transactions) return uint256{};
    if (m_hashes.size() > m_tx_count) return uint256{};
    if (m_bits.size() < m_hashes.size()) return uint256{};
    int height = 0;
    while (Width(height) > 1) ++height;
    size_t bits_used = 0, hashes_used = 0;
    const uint256 root = ExtractNode(height, 0, bits_used, hashes_used, matched, positions);
    // A zero return from here on can leave entries in both lists, so callers must test the root
    // before using them.
    if (m_bad) return uint256{};
    // Only padding within the last byte may be left over: 4 used of 8 bits passes, 4 of 16 fails.
    if ((bits_used + 7) / 8 != (m_bits.size() + 7) / 8) return uint256{};
    if (hashes_used != m_hashes.size()) return uint256{};
    return root;
}

CMerkleBlock::CMerkleBlock(const CBlock& block, CBloomFilter* filter, const std::set<Txid>* txids, bool prove_witness)
    : m_header{static_cast<const CBlockHeader&>(block)}
{
    std::vector<bool> matches(block.vtx.size());
    std::vector<uint256> leaves, wleaves;
    leaves.reserve(block.vtx.size());
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        const CTransaction& tx = *block.vtx[i];
        const Txid& txid = tx.GetHash();
        if (txids) {
            matches[i] = txids->count(txid) > 0;
        } else if (filter && filter->MatchAndUpdate(tx)) {
            matches[i] = true;
            m_matched.emplace_back(static_cast<uint32_t>(i), txid);
        }
        leaves.push_back(txid.ToUint256());
        // The commitment sits in the coinbase itself, so the witness tree takes zero for that leaf
        // instead of a hash that would depend on itself.
        if (prove_witness) wleaves.push_back(i == 0 ? uint256{} : tx.GetWitnessId().ToUint256());
    }
    if (prove_witness && !block.vtx.empty()) {
        m_gentx = block.vtx[0];
        // Saved before the coinbase flag is forced on below, which would hide whether the caller
        // had chosen it.
        m_coinbase_matched = matches[0];
        const std::vector<CTxOut>& outs = m_gentx->vout;
        bool commitment = false;
        for (size_t i = outs.size(); i-- > 0;) {
            if (HasWitnessCommitmentPrefix(outs[i].scriptPubKey)) {
                commitment = true;
                break;
            }
        }
        if (commitment) {
            m_witness_txn = CPartialMerkleTree(wleaves, matches);
            // The witness tree now carries the selection, leaving the txid tree to prove just the
            // coinbase, whose commitment ties the witness root to the header.
            std::fill(matches.begin(), matches.end(), false);
        }
        matches[0] = true;
    }
    if (!leaves.empty()) m_txn = CPartialMerkleTree(leaves, matches);
}
