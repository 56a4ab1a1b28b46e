#ifndef HALMIRET_KERNEL_MERKLEBLOCK_H
#define HALMIRET_KERNEL_MERKLEBLOCK_H

// Partial merkle trees (BIP 37) and merkle blocks: a proof that some transactions are in a block
// whose header is known. Trees arrive from peers and RPC users, so extraction treats every tree
// as hostile: any malformation yields the all-zero root (never an exception or a crash), and the
// transaction count is bounded by the current adaptive weight limit / 240 before any walk. A
// merkle block may also carry the coinbase and a second tree over witness ids, written in a
// separate form whose leading int32 marker is -1 (coinbase flag follows) or -2 (witness tree).
//
// Plain values; no locking.

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <util/check.h>
#include <util/serialize.h>
#include <util/uint256.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

class CBloomFilter;

std::vector<unsigned char> PackBitsToBytes(const std::vector<bool>& bits);
std::vector<bool> UnpackBytesToBits(const std::vector<unsigned char>& bytes);

class CPartialMerkleTree
{
public:
    uint32_t m_tx_count{0};
    std::vector<bool> m_bits;
    std::vector<uint256> m_hashes;
    bool m_bad{true};

    CPartialMerkleTree() = default;
    /** `leaves` must not be empty; `matches` has one flag per leaf. */
    CPartialMerkleTree(const std::vector<uint256>& leaves, const std::vector<bool>& matches);

    /** Fills both lists (cleared first) and returns the root, or zero for a malformed tree. */
    uint256 ExtractMatchedTxids(std::vector<uint256>& matched, std::vector<uint32_t>& positions);

    /** Hash of the node at (height, pos) over the full leaf list. */
    static uint256 CalcHash(int height, uint32_t pos, const std::vector<uint256>& leaves);

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << m_tx_count << m_hashes << PackBitsToBytes(m_bits);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::vector<unsigned char> bytes;
        s >> m_tx_count >> m_hashes >> bytes;
        m_bits = UnpackBytesToBits(bytes);
        m_bad = false;
    }

private:
    uint32_t Width(int height) const
    {
        return static_cast<uint32_t>((uint64_t{m_tx_count} + (uint64_t{1} << height) - 1) >> height);
    }
    void BuildNode(int height, uint32_t pos, const std::vector<uint256>& leaves, const std::vector<bool>& matches);
    uint256 ExtractNode(int height, uint32_t pos, size_t& bits_used, size_t& hashes_used,
                        std::vector<uint256>& matched, std::vector<uint32_t>& positions);
};

class CMerkleBlock
{
public:
    CBlockHeader m_header;
    CPartialMerkleTree m_txn;
    bool m_coinbase_matched{false};
    CTransactionRef m_gentx;
    CPartialMerkleTree m_witness_txn;
    std::vector<std::pair<uint32_t, Txid>> m_matched;

    CMerkleBlock() = default;
    /** `filter` (may be null) is updated by its relevance test; `txids` (may be null) selects
     *  transactions directly and takes precedence over the filter. */
    CMerkleBlock(const CBlock& block, CBloomFilter* filter, const std::set<Txid>* txids, bool prove_witness);

    /** The BIP 37 form: header, then the txid tree. Only for proofs without the coinbase. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        Assert(!m_gentx);
        s << m_header << m_txn;
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        s >> m_header >> m_txn;
    }

    template <typename Stream>
    void SerializeWithWitness(Stream& s) const
    {
        Assert(m_gentx);
        const int32_t marker = m_witness_txn.m_tx_count != 0 ? -2 : -1;
        s << marker << m_header << m_txn;
        ParamsStream ps{s, TX_WITH_WITNESS};
        ps << *m_gentx;
        if (marker == -1) {
            s << static_cast<uint8_t>(m_coinbase_matched);
        } else {
            s << m_witness_txn;
        }
    }
    template <typename Stream>
    void UnserializeWithWitness(Stream& s)
    {
        int32_t marker;
        s >> marker >> m_header >> m_txn;
        ParamsStream ps{s, TX_WITH_WITNESS};
        ps >> m_gentx;
        if (marker == -1) {
            uint8_t flag;
            s >> flag;
            m_coinbase_matched = flag != 0;
        } else {
            s >> m_witness_txn;
        }
    }
};

#endif // HALMIRET_KERNEL_MERKLEBLOCK_H
