#ifndef HALMIRET_KERNEL_CHAIN_H
#define HALMIRET_KERNEL_CHAIN_H

// Block-index entries and the active chain.
//
// Every accepted header becomes one CBlockIndex, owned by the block index of the block store and
// linked to its predecessor, so the entries form a tree rooted at the genesis entry. Pointers
// between entries (pprev, pskip, phashBlock) point into that same block index, which outlives
// every entry that refers to them. A skip pointer per entry lets GetAncestor reach any ancestor in
// logarithmically many steps. CChain is one root-to-tip path of the tree held as a vector indexed
// by height: the active chain.
//
// Entries and chains are read and changed under cs_main; nothing here locks or keeps state of its
// own. Asking for a height outside an entry's or a chain's range answers null, never fails.
// Calling GetBlockHash on an entry whose identity was never linked is a fatal assertion.

#include <consensus/weight_limit.h>
#include <kernel/cs_main.h>
#include <primitives/block.h>
#include <util/arith_uint256.h>
#include <util/serialize.h>
#include <util/uint256.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Consensus {
struct Params;
}

/** nStatus bits of a block-index entry. */
enum BlockStatus : uint32_t {
    //! Header valid on its own.
    BLOCK_VALID_HEADER = 1,
    //! Parent known and the header valid in context: the entry belongs to the tree.
    BLOCK_VALID_TREE = 2,
    //! Transactions valid without context.
    BLOCK_VALID_TRANSACTIONS = 3,
    //! Valid except for scripts.
    BLOCK_VALID_CHAIN = 4,
    //! Fully valid.
    BLOCK_VALID_SCRIPTS = 5,
    //! The validity level: the low three bits.
    BLOCK_VALID_MASK = 7,

    BLOCK_HAVE_DATA = 8,
    BLOCK_HAVE_UNDO = 16,
    BLOCK_HAVE_MASK = BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO,

    //! The block itself is invalid.
    BLOCK_FAILED_VALID = 32,
    //! An ancestor is invalid.
    BLOCK_FAILED_CHILD = 64,
    BLOCK_FAILED_MASK = BLOCK_FAILED_VALID | BLOCK_FAILED_CHILD,

    //! The block's data was stored with witnesses.
    BLOCK_OPT_WITNESS = 128,
};

/** The ancestor height an entry at `height` keeps its skip pointer to. Any two heights share many
 *  skip targets, which is what makes ancestor walks logarithmic from every starting point. */
int SkipHeight(int height);

class CBlockIndex : public BlockHeaderFields
{
public:

    //! The block identity; points at the block index's key for this entry.
    const uint256* phashBlock{nullptr};
    CBlockIndex* pprev{nullptr};
    CBlockIndex* pskip{nullptr};
    int32_t nHeight{0};
    //! Block file holding the block and its undo data.
    int32_t nFile GUARDED_BY(::cs_main){0};
    //! Position of the block in its file; meaningful with BLOCK_HAVE_DATA.
    uint32_t nDataPos GUARDED_BY(::cs_main){0};
    //! Position of the undo data; meaningful with BLOCK_HAVE_UNDO.
    uint32_t nUndoPos GUARDED_BY(::cs_main){0};
    //! Work of the chain up to and including this block.
    arith_uint256 nChainWork;
    //! Transactions of this block; 0 until its data has arrived.
    uint32_t nTx GUARDED_BY(::cs_main){0};
    //! Transactions of the chain up to and including this block; 0 while unknown.
    uint64_t m_chain_tx_count GUARDED_BY(::cs_main){0};
    //! BlockStatus bits. They, the file positions and the counts above and the weight-limit
    //! record and arrival order below change when the block is stored, connected, found invalid
    //! or pruned, while threads that hold no lock around the entry (the block writer, the
    //! read-ahead, a block read for a client) still reach it: those copy what they need under
    //! cs_main first.
    uint32_t nStatus GUARDED_BY(::cs_main){0};
    //! The weight limit that applied to this block; the starting limit until it is connected.
    uint64_t m_weight_limit GUARDED_BY(::cs_main){FLEX_WEIGHT_START};
    //! Full and empty blocks of this block's weight-limit period, up to and including it.
    uint32_t m_full_blocks GUARDED_BY(::cs_main){0};
    uint32_t m_empty_blocks GUARDED_BY(::cs_main){0};
    //! This block's work and the base of the next retarget; never 0 once the entry is in use.
    arith_uint256 m_work_scale{1};
    //! Arrival order of the block's data, breaking ties between chains of equal work.
    int32_t nSequenceId GUARDED_BY(::cs_main){1};
    //! Largest nTime of this block and its ancestors.
    uint32_t nTimeMax{0};

    CBlockIndex() = default;
    /** An unlinked entry holding the header's stored fields. */
    explicit CBlockIndex(const CBlockHeader& header);

    // Entries are linked to each other by address; a copy would carry pointers that its owner
    // never set up.
    CBlockIndex(const CBlockIndex&) = delete;
    CBlockIndex& operator=(const CBlockIndex&) = delete;
    ~CBlockIndex();

    /** The identity; fatal when phashBlock was never set. */
    const uint256& GetBlockHash() const;

    /** The header with the stored fields, the predecessor's identity (zero without one) and, for
     *  a version-2 header, nHeight as its height (0 for a classic header). */
    CBlockHeader GetBlockHeader() const;

    /** The ancestor at `height`: this entry for its own height, null below 0 or above it. */
    CBlockIndex* GetAncestor(int height);
    const CBlockIndex* GetAncestor(int height) const;

    /** Sets pskip from pprev (no change without a predecessor) and gives the entry its compact
     *  skip record. Walks use the records only from entries whose predecessor was linked before
     *  them, so every entry of the tree is linked, roots included, parents before children. */
    void LinkSkipAncestor();

    /** True when no failure bit is set and the validity level is at least `level`. */
    bool IsValid(uint32_t level) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Raises the validity level to `level` unless a failure bit is set or the level is already
     *  that high; true when it changed. */
    bool RaiseValidity(uint32_t level) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** "CBlockIndex(pprev=%p, nHeight=%d, merkle=%s, hashBlock=%s)". */
    std::string ToString() const;

private:
    //! Number of this entry's place in the skip list, kept apart from the entry in a compact record
    //! next to the records of the entries linked before it, so that an ancestor walk reads a few
    //! bytes per step instead of one large entry. Set by LinkSkipAncestor where the predecessor
    //! has a record; all ones otherwise, and then walks follow pprev and pskip.
    uint32_t m_skip_record{0xFFFF'FFFF};
};

/** The work of a block: its work scale, which must not be zero. */
arith_uint256 WorkFromScale(const arith_uint256& scale);

/** WorkFromScale of the entry's work scale. */
arith_uint256 GetBlockWork(const CBlockIndex& block);

/** The last common ancestor of two entries of the same tree (fatal for entries of two trees). */
const CBlockIndex* LastCommonAncestor(const CBlockIndex* a, const CBlockIndex* b);

/** The seconds the chain-work difference between `to` and `from` takes at `tip`'s current work
 *  per block, negative when `from` has more work; saturates at +-(2^63 - 1). */
int64_t ProofEquivalentTime(const CBlockIndex& to, const CBlockIndex& from, const CBlockIndex& tip,
                            const Consensus::Params& params);

/** The weight limit and counts stored in an entry, copied under cs_main. */
FlexWeightState GetFlexWeightState(const CBlockIndex& block);

/** FlexWeightStep after the predecessor entry `prev` (null for none). */
FlexWeightState FlexWeightStep(const CBlockIndex* prev, int64_t height, uint64_t weight, int64_t period);

/** Block identities describing a chain to a peer: newest first, then exponentially sparser
 *  ancestors, ending with the genesis block. */
struct CBlockLocator {
    //! The version written before the hashes; readers ignore what they find there.
    static constexpr int32_t WIRE_VERSION = 70016;

    std::vector<uint256> vHave;

    CBlockLocator() = default;
    explicit CBlockLocator(std::vector<uint256>&& have) : vHave{std::move(have)} {}

    bool IsNull() const { return vHave.empty(); }
    void SetNull() { vHave.clear(); }

    SERIALIZE_METHODS(CBlockLocator, obj)
    {
        int32_t version = WIRE_VERSION;
        READWRITE(version);
        READWRITE(obj.vHave);
    }
};

/** The identities of a locator for `block` (empty for null). */
std::vector<uint256> LocatorHashes(const CBlockIndex* block);

/** A locator of LocatorHashes(block). */
CBlockLocator LocatorForIndex(const CBlockIndex* block);

/** One path of the block tree from the genesis entry to a tip, indexed by height. */
class CChain
{
public:
    CChain() = default;
    CChain(const CChain&) = delete;
    CChain& operator=(const CChain&) = delete;

    /** The genesis entry, or null when empty. */
    CBlockIndex* Genesis() const { return m_chain.empty() ? nullptr : m_chain.front(); }
    /** The tip, or null when empty. */
    CBlockIndex* Tip() const { return m_chain.empty() ? nullptr : m_chain.back(); }
    /** The entry at `height`, or null outside 0..Height(). */
    CBlockIndex* operator[](int height) const
    {
        if (height < 0 || static_cast<size_t>(height) >= m_chain.size()) return nullptr;
        return m_chain[height];
    }
    /** The tip's height; -1 when empty. */
    int Height() const { return static_cast<int>(m_chain.size()) - 1; }
    /** True when `block` is the chain's entry at its height. */
    bool Contains(const CBlockIndex* block) const { return block && (*this)[block->nHeight] == block; }
    /** The entry one height above `block` when `block` is on the chain and not its tip, else null. */
    CBlockIndex* Successor(const CBlockIndex* block) const
    {
        return Contains(block) ? (*this)[block->nHeight + 1] : nullptr;
    }

    /** Makes `block` (not null) the tip, rewriting only the heights above the fork point. */
    void SetTipIndex(CBlockIndex* block);

    /** LocatorForIndex(Tip()). */
    CBlockLocator TipLocator() const;

    /** The last chain entry that is `block` or one of its ancestors; null for null or for an entry
     *  that shares nothing with the chain. */
    const CBlockIndex* FindForkPoint(const CBlockIndex* block) const;

    /** The first chain entry with nTimeMax >= `time` and height >= `height`, or null. */
    CBlockIndex* FirstBlockAtOrAfter(int64_t time, int height) const;

private:
    std::vector<CBlockIndex*> m_chain;
};

#endif
