#include <kernel/chain.h>

#include <consensus/params.h>
#include <kernel/cs_main.h>
#include <util/check.h>
#include <util/sync.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <vector>

#include <sys/mman.h>

namespace {

//! The record number of no record: of a missing predecessor or skip ancestor, and of an entry
//! without a record.
constexpr uint32_t NO_RECORD{std::numeric_limits<uint32_t>::max()};

/** An entry's skip-list links in compact form: the record numbers of its predecessor and of its
 *  skip ancestor. A free record keeps the number of the next free one in `prev`. */
struct SkipRecord {
    uint32_t prev;
    uint32_t skip;
};

/** Where the skip records live: numbered in the order entries are linked, which is the order
 *  headers arrive, in a few large arrays apart from the entries. An ancestor walk reads one
 *  8-byte record per step, so the records of a long chain stay in the processor caches where the
 *  entries (several cache lines each) cannot. Arrays never move once made, so a record number
 *  stays valid while records are added; a destroyed entry's number is reused.
 *
 *  Taking and giving back records is thread-safe. Reading and setting a record follow the rules
 *  of the entries themselves (cs_main where the entries are shared). */
class SkipRecords
{
public:
    /** A record number for `entry`, or NO_RECORD once all 2^32 - 1 are in use. */
    uint32_t Take(CBlockIndex* entry)
    {
        LOCK(m_mutex);
        uint32_t n = m_free;
        if (n != NO_RECORD) {
            m_free = Record(n).prev;
        } else {
            if (m_count == NO_RECORD) return NO_RECORD;
            if ((m_count & CHUNK_MASK) == 0) AddChunk(m_count >> CHUNK_BITS);
            n = m_count++;
        }
        EntrySlot(n) = entry;
        return n;
    }

    void Give(uint32_t n) noexcept
    {
        LOCK(m_mutex);
        EntrySlot(n) = nullptr;
        Record(n) = SkipRecord{m_free, NO_RECORD};
        m_free = n;
    }

    SkipRecord& Record(uint32_t n) const
    {
        return m_records[n >> CHUNK_BITS].load(std::memory_order_acquire)[n & CHUNK_MASK];
    }

    CBlockIndex* Entry(uint32_t n) const { return n == NO_RECORD ? nullptr : EntrySlot(n); }

    /** True when `entry` has a record that links the same predecessor and skip ancestor as its
     *  pointers do: only then may a walk from it follow the records. */
    bool Mirrors(const CBlockIndex& entry, uint32_t n) const
    {
        if (n == NO_RECORD) return false;
        const SkipRecord record = Record(n);
        return Entry(record.prev) == entry.pprev && Entry(record.skip) == entry.pskip;
    }

private:
    //! 2^18 records of 8 bytes: one 2 MB huge page where the system grants it.
    static constexpr int CHUNK_BITS{18};
    static constexpr size_t CHUNK_SIZE{size_t{1} << CHUNK_BITS};
    static constexpr uint32_t CHUNK_MASK{CHUNK_SIZE - 1};
    static constexpr size_t MAX_CHUNKS{(size_t{1} << 32) >> CHUNK_BITS};
    static constexpr size_t CHUNK_BYTES{CHUNK_SIZE * sizeof(SkipRecord)};

    CBlockIndex*& EntrySlot(uint32_t n) const
    {
        return m_entries[n >> CHUNK_BITS].load(std::memory_order_acquire)[n & CHUNK_MASK];
    }

    void AddChunk(size_t chunk) EXCLUSIVE_LOCKS_REQUIRED(m_mutex)
    {
        void* records = std::aligned_alloc(CHUNK_BYTES, CHUNK_BYTES);
        Assert(records);
#ifdef MADV_HUGEPAGE
        // A walk jumps across the whole array; on 4 kB pages nearly every jump would also miss
        // the address-translation cache. Advice only: without huge pages the records still work.
        ::madvise(records, CHUNK_BYTES, MADV_HUGEPAGE);
#endif
        m_records[chunk].store(static_cast<SkipRecord*>(records), std::memory_order_release);
        m_entries[chunk].store(new CBlockIndex*[CHUNK_SIZE], std::memory_order_release);
    }

    Mutex m_mutex;
    std::array<std::atomic<SkipRecord*>, MAX_CHUNKS> m_records{};
    std::array<std::atomic<CBlockIndex**>, MAX_CHUNKS> m_entries{};
    uint32_t m_count GUARDED_BY(m_mutex){0};
    uint32_t m_free GUARDED_BY(m_mutex){NO_RECORD};
};

SkipRecords& Records()
{
    // Never destroyed: entries of static lifetime may still give their records back at exit.
    static SkipRecords* const records{new SkipRecords};
    return *records;
}

//! Clears the lowest set bit.
constexpr int InvertLowestOne(int n) { return n & (n - 1); }

} // namespace

int SkipHeight(int height)
{
    if (height < 2) return 0;
    // Odd heights skip to a target of the even height below them, cleared twice, so that the skip
    // targets of neighbouring entries differ and a walk can always choose the longer jump.
    return (height & 1) ? InvertLowestOne(InvertLowestOne(height - 1)) + 1 : InvertLowestOne(height);
}

namespace {

/** Whether a walk at `walk_height` towards `height` takes the skip link (when there is one) or
 *  steps to the predecessor. The skip link is taken unless it overshoots, or unless the
 *  predecessor's skip would land at least two heights lower yet still not below the target: that
 *  jump is the better one. */
bool TakeSkip(int walk_height, int height, bool have_skip)
{
    const int skip = SkipHeight(walk_height);
    const int prev_skip = SkipHeight(walk_height - 1);
    return have_skip && (skip == height || (skip > height && !(prev_skip < skip - 2 && prev_skip >= height)));
}

} // namespace

CBlockIndex::CBlockIndex(const CBlockHeader& header)
    : BlockHeaderFields{header}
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
    static_cast<BlockHeaderFields&>(header) = *this;
    if (pprev) header.hashPrevBlock = pprev->GetBlockHash();
    header.height = header_v2 ? nHeight : 0;
    return header;
}

CBlockIndex::~CBlockIndex()
{
    if (m_skip_record != NO_RECORD) Records().Give(m_skip_record);
}

const CBlockIndex* CBlockIndex::GetAncestor(int height) const
{
    if (height < 0 || height > nHeight) return nullptr;
    const SkipRecords& records = Records();
    // Entries without a record that mirrors their pointers (temporaries built on the tree, whose
    // predecessor has one, or entries whose pointers changed since linking) are walked through
    // the pointers until an entry with such a record is reached.
    const CBlockIndex* walk = this;
    int walk_height = nHeight;
    while (walk_height > height && !records.Mirrors(*walk, walk->m_skip_record)) {
        if (TakeSkip(walk_height, height, walk->pskip != nullptr)) {
            walk = walk->pskip;
            walk_height = SkipHeight(walk_height);
        } else {
            walk = walk->pprev;
            Assert(walk);
            --walk_height;
        }
    }
    if (walk_height == height) return walk;
    uint32_t n = walk->m_skip_record;
    while (walk_height > height) {
        const SkipRecord record = records.Record(n);
        if (TakeSkip(walk_height, height, record.skip != NO_RECORD)) {
            n = record.skip;
            walk_height = SkipHeight(walk_height);
        } else {
            n = record.prev;
            Assert(n != NO_RECORD);
            --walk_height;
        }
    }
    return records.Entry(n);
}

CBlockIndex* CBlockIndex::GetAncestor(int height)
{
    return const_cast<CBlockIndex*>(static_cast<const CBlockIndex*>(this)->GetAncestor(height));
}

void CBlockIndex::LinkSkipAncestor()
{
    if (pprev) pskip = pprev->GetAncestor(SkipHeight(nHeight));
    SkipRecords& records = Records();
    // A record only where the predecessor's record is true to its pointers, so that following
    // the records from any entry that has one gives what following the pointers would.
    if (pprev && !records.Mirrors(*pprev, pprev->m_skip_record)) {
        if (m_skip_record != NO_RECORD) records.Give(m_skip_record);
        m_skip_record = NO_RECORD;
        return;
    }
    if (m_skip_record == NO_RECORD) m_skip_record = records.Take(this);
    if (m_skip_record == NO_RECORD) return;
    records.Record(m_skip_record) = SkipRecord{pprev ? pprev->m_skip_record : NO_RECORD,
                                               pskip ? pskip->m_skip_record : NO_RECORD};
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
    LOCK(::cs_main);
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
