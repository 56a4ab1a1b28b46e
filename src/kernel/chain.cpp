#include <kernel/chain.h>

#include <consensus/params.h>
#include <util/check.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

/** An entry's skip-list links in compact form: the records of its predecessor and skip ancestor
 *  and the entry itself. While unused, `prev` chains the free records. */
struct BlockSkipLink {
    BlockSkipLink* prev;
    BlockSkipLink* skip;
    CBlockIndex* entry;
};

namespace {

//! Clears the lowest set bit.
constexpr int InvertLowestOne(int n) { return n & (n - 1); }

/** Where the skip records live: large arrays handed out in order, so that entries linked one
 *  after the other, as headers arrive, have neighbouring records, and a walk touches a few cache
 *  lines and pages where the entries themselves would cost one of each per step. Records never
 *  move; a destroyed entry's record is reused. */
class SkipLinkArena
{
public:
    BlockSkipLink* Take()
    {
        const std::lock_guard<std::mutex> lock{m_mutex};
        if (m_free) {
            BlockSkipLink* link = m_free;
            m_free = link->prev;
            return link;
        }
        if (m_used == CHUNK_LINKS) {
            m_chunks.emplace_back(new BlockSkipLink[CHUNK_LINKS]);
            m_used = 0;
        }
        return &m_chunks.back()[m_used++];
    }

    void Give(BlockSkipLink* link) noexcept
    {
        const std::lock_guard<std::mutex> lock{m_mutex};
        *link = BlockSkipLink{m_free, nullptr, nullptr};
        m_free = link;
    }

private:
    //! 1.5 MB of records per array.
    static constexpr size_t CHUNK_LINKS{65'536};

    std::mutex m_mutex;
    std::vector<std::unique_ptr<BlockSkipLink[]>> m_chunks;
    size_t m_used{CHUNK_LINKS};
    BlockSkipLink* m_free{nullptr};
};

SkipLinkArena& Arena()
{
    // Never destroyed: entries of static lifetime may still give their records back at exit.
    static SkipLinkArena* const arena{new SkipLinkArena};
    return *arena;
}

/** The ancestor walk over either form of the links: `Node` is a CBlockIndex or a BlockSkipLink,
 *  both with `prev` and `skip` reached through the accessors. */
template <typename Node, typename Prev, typename Skip>
Node* WalkToHeight(Node* walk, int walk_height, int height, Prev prev_of, Skip skip_of)
{
    while (walk_height > height) {
        const int skip = SkipHeight(walk_height);
        const int prev_skip = SkipHeight(walk_height - 1);
        // Take the skip pointer unless it overshoots, or unless the predecessor's skip would land
        // at least two heights lower yet still not below the target: that jump is the better one.
        Node* const skip_node = skip_of(walk);
        if (skip_node && (skip == height || (skip > height && !(prev_skip < skip - 2 && prev_skip >= height)))) {
            walk = skip_node;
            walk_height = skip;
        } else {
            walk = prev_of(walk);
            Assert(walk);
            --walk_height;
        }
    }
    return walk;
}

} // namespace

int SkipHeight(int height)
{
    if (height < 2) return 0;
    // Odd heights skip to a target of the even height below them, cleared twice, so that the skip
    // targets of neighbouring entries differ and a walk can always choose the longer jump.
    return (height & 1) ? InvertLowestOne(InvertLowestOne(height - 1)) + 1 : InvertLowestOne(height);
}

CBlockIndex::CBlockIndex(const CBlockHeader& header)
    : header_v2{header.header_v2},
      nVersion{header.nVersion},
      hashMerkleRoot{header.hashMerkleRoot},
      nTime{header.nTime},
      nBits{header.nBits},
      nNonce{header.nNonce},
      nonce2{header.nonce2},
      nonce3{header.nonce3},
      extranonce{header.extranonce},
      header_flags{header.header_flags},
      time_offset{header.time_offset},
      xor_key_mask_clear_bits{header.xor_key_mask_clear_bits},
      xor_key{header.xor_key},
      mm_rhs{header.mm_rhs},
      txcount{header.txcount}
{
}

const uint256& CBlockIndex::GetBlockHash() const
{
    Assert(phashBlock != nullptr);
    return *phashBlock;
}

CBlockHeader CBlockIndex::GetBlockHeader() const
{
    CBlockHeader header;
    header.header_v2 = header_v2;
    header.nVersion = nVersion;
    header.hashMerkleRoot = hashMerkleRoot;
    header.nTime = nTime;
    header.nBits = nBits;
    header.nNonce = nNonce;
    header.nonce2 = nonce2;
    header.nonce3 = nonce3;
    header.extranonce = extranonce;
    header.header_flags = header_flags;
    header.time_offset = time_offset;
    header.xor_key_mask_clear_bits = xor_key_mask_clear_bits;
    header.xor_key = xor_key;
    header.mm_rhs = mm_rhs;
    header.txcount = txcount;
    if (pprev) header.hashPrevBlock = pprev->GetBlockHash();
    header.height = header_v2 ? nHeight : 0;
    return header;
}

CBlockIndex::~CBlockIndex()
{
    if (m_skip_link) Arena().Give(m_skip_link);
}

const CBlockIndex* CBlockIndex::GetAncestor(int height) const
{
    if (height < 0 || height > nHeight) return nullptr;
    const BlockSkipLink* const link = m_skip_link;
    // The compact records mirror pprev and pskip as LinkSkipAncestor found them; an entry whose
    // pointers were changed since then is walked through the pointers themselves.
    if (link && (link->prev ? link->prev->entry : nullptr) == pprev && (link->skip ? link->skip->entry : nullptr) == pskip) {
        return WalkToHeight(
                   link, nHeight, height, [](const BlockSkipLink* l) { return l->prev; },
                   [](const BlockSkipLink* l) { return l->skip; })
            ->entry;
    }
    return WalkToHeight(
        this, nHeight, height, [](const CBlockIndex* b) { return b->pprev; }, [](const CBlockIndex* b) { return b->pskip; });
}

CBlockIndex* CBlockIndex::GetAncestor(int height)
{
    return const_cast<CBlockIndex*>(static_cast<const CBlockIndex*>(this)->GetAncestor(height));
}

void CBlockIndex::LinkSkipAncestor()
{
    if (pprev) pskip = pprev->GetAncestor(SkipHeight(nHeight));
    // A compact record only where the predecessor has one, so that every record's chain of
    // predecessors reaches the genesis entry.
    BlockSkipLink* const prev_link = pprev ? pprev->m_skip_link : nullptr;
    if (pprev && !prev_link) {
        if (m_skip_link) {
            Arena().Give(m_skip_link);
            m_skip_link = nullptr;
        }
        return;
    }
    if (!m_skip_link) m_skip_link = Arena().Take();
    *m_skip_link = BlockSkipLink{prev_link, pskip ? pskip->m_skip_link : nullptr, this};
}

bool CBlockIndex::IsValid(uint32_t level) const
{
    if (nStatus & BLOCK_FAILED_MASK) return false;
    return (nStatus & BLOCK_VALID_MASK) >= level;
}

bool CBlockIndex::RaiseValidity(uint32_t level)
{
    if (nStatus & BLOCK_FAILED_MASK) return false;
    if ((nStatus & BLOCK_VALID_MASK) >= level) return false;
    nStatus = (nStatus & ~uint32_t{BLOCK_VALID_MASK}) | (level & BLOCK_VALID_MASK);
    return true;
}

std::string CBlockIndex::ToString() const
{
    return tinyformat::format("CBlockIndex(pprev=%p, nHeight=%d, merkle=%s, hashBlock=%s)", pprev, nHeight,
                              hashMerkleRoot.ToString(), GetBlockHash().ToString());
}

arith_uint256 WorkFromScale(const arith_uint256& s)
{
    Assert(s != 0);
    return s;
}

arith_uint256 GetBlockWork(const CBlockIndex& block) { return WorkFromScale(block.m_work_scale); }

const CBlockIndex* LastCommonAncestor(const CBlockIndex* a, const CBlockIndex* b)
{
    const CBlockIndex* pa = a;
    const CBlockIndex* pb = b;
    if (pa->nHeight > pb->nHeight) {
        pa = pa->GetAncestor(pb->nHeight);
    } else if (pb->nHeight > pa->nHeight) {
        pb = pb->GetAncestor(pa->nHeight);
    }
    while (pa != pb && pa && pb) {
        pa = pa->pprev;
        pb = pb->pprev;
    }
    Assert(pa == pb);
    return pa;
}

int64_t ProofEquivalentTime(const CBlockIndex& to, const CBlockIndex& from, const CBlockIndex& tip,
                            const Consensus::Params& params)
{
    Assert(params.nTargetBlockSpacing > 0);
    arith_uint256 r;
    int64_t sign;
    if (to.nChainWork > from.nChainWork) {
        r = to.nChainWork - from.nChainWork;
        sign = 1;
    } else {
        r = from.nChainWork - to.nChainWork;
        sign = -1;
    }
    const arith_uint256 spacing{static_cast<uint64_t>(params.nTargetBlockSpacing)};
    const arith_uint256 work = GetBlockWork(tip);
    const arith_uint256 max = ~arith_uint256{};
    constexpr int64_t saturated = std::numeric_limits<int64_t>::max();
    arith_uint256 t;
    if (r <= max / spacing) {
        t = r * spacing / work;
    } else {
        // Beyond any real chain the product would pass 2^256 and wrap to a small, wrong time;
        // dividing first keeps the answer within one spacing of exact.
        const arith_uint256 blocks = r / work;
        if (blocks.BitLength() > 63) return sign * saturated;
        t = blocks * spacing;
    }
    if (t.BitLength() > 63) return sign * saturated;
    return sign * static_cast<int64_t>(t.GetLow64());
}

FlexWeightState GetFlexWeightState(const CBlockIndex& block)
{
    return {block.m_weight_limit, block.m_full_blocks, block.m_empty_blocks};
}

FlexWeightState FlexWeightStep(const CBlockIndex* prev, int64_t height, uint64_t weight, int64_t period)
{
    if (!prev) return FlexWeightStep(static_cast<const FlexWeightState*>(nullptr), height, weight, period);
    const FlexWeightState state = GetFlexWeightState(*prev);
    return FlexWeightStep(&state, height, weight, period);
}

std::vector<uint256> LocatorHashes(const CBlockIndex* block)
{
    std::vector<uint256> have;
    have.reserve(32);
    // 64-bit: the step doubles once per entry past the tenth and would pass 2^31 on a chain of
    // heights near the 32-bit maximum.
    int64_t step = 1;
    while (block) {
        have.push_back(block->GetBlockHash());
        if (block->nHeight == 0) break;
        const int64_t height = std::max<int64_t>(block->nHeight - step, 0);
        block = block->GetAncestor(static_cast<int>(height));
        if (have.size() > 10) step *= 2;
    }
    return have;
}

CBlockLocator LocatorForIndex(const CBlockIndex* block) { return CBlockLocator{LocatorHashes(block)}; }

void CChain::SetTipIndex(CBlockIndex* block)
{
    Assert(block != nullptr);
    m_chain.resize(static_cast<size_t>(block->nHeight) + 1);
    while (block && m_chain[block->nHeight] != block) {
        m_chain[block->nHeight] = block;
        block = block->pprev;
    }
}

CBlockLocator CChain::TipLocator() const { return LocatorForIndex(Tip()); }

const CBlockIndex* CChain::FindForkPoint(const CBlockIndex* block) const
{
    if (!block) return nullptr;
    if (block->nHeight > Height()) block = block->GetAncestor(Height());
    while (block && !Contains(block)) block = block->pprev;
    return block;
}

CBlockIndex* CChain::FirstBlockAtOrAfter(int64_t time, int height) const
{
    // nTimeMax never decreases along a chain and heights increase, so "before the answer" is a
    // prefix of the vector.
    const auto it = std::lower_bound(m_chain.begin(), m_chain.end(), 0, [time, height](const CBlockIndex* b, int) {
        return int64_t{b->nTimeMax} < time || b->nHeight < height;
    });
    return it == m_chain.end() ? nullptr : *it;
}
