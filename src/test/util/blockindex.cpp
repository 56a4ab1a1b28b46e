// Compiled to nothing when the build is narrowed below the kernel library (HALMIRET_ONLY), so
// that narrowed builds of other areas still link.
#ifdef HALMIRET_HAVE_KERNEL_LIBRARY

#include <test/util/blockindex.h>

#include <consensus/work/work_kind.h>
#include <kernel/pow.h>
#include <util/arith_uint256.h>

#include <algorithm>

namespace test_blockindex {

// Builds consensus values and an in-memory header index for chain tests. NextHeader composes a
// header on a given predecessor, InsertHeader turns it into a linked entry with its derived
// fields, and Extend does both. The index keeps a reference to its consensus values, so they must
// outlive it.
Consensus::Params MainLikeConsensus()
{
    Consensus::Params p;
    p.nHalvingInterval = 210'000;
    p.nVersionReservedUnlockHeight = 1787;
    p.commonPowLimit = ArithUint256ToBlob(arith_uint256{0x7fff} << 240);
    const uint64_t units[Consensus::WORK_KIND_COUNT] = {0x961eb, 0x961eb, 0xb58c2ca88, 0x12c3d60};
    for (size_t k = 0; k < Consensus::WORK_KIND_COUNT; ++k) {
        // The widest unit, 0xb58c2ca88, has 36 bits, so after the shift it ends at bit 228 and
        // stays under the limit 0x7fff << 240.
        p.kindUnitTargets[k] = ArithUint256ToBlob(arith_uint256{units[k]} << 192);
        p.kindPowLimits[k] = p.commonPowLimit;
        p.kindMinDifficultyTargets[k] = p.kindUnitTargets[k];
    }
    p.fEnforceBip94 = true;
    p.nTargetBlockSpacing = 720;
    p.nRetargetTimespan = 1'209'600;
    return p;
}

Consensus::Params RegtestLikeConsensus()
{
    Consensus::Params p;
    p.nHalvingInterval = 160;
    p.nVersionReservedUnlockHeight = 0;
    const uint256 easy = ArithUint256ToBlob(arith_uint256{0x7fffff} << 232);
    p.commonPowLimit = easy;
    for (size_t k = 0; k < Consensus::WORK_KIND_COUNT; ++k) {
        p.kindUnitTargets[k] = easy;
        p.kindPowLimits[k] = easy;
        p.kindMinDifficultyTargets[k] = easy;
    }
    p.nTargetBlockSpacing = 720;
    p.nRetargetTimespan = 86'400;
    return p;
}

CBlockIndex* TestBlockIndex::InsertHeader(const CBlockHeader& header)
{
    const uint256 hash = GetBlockIdentity(header);
    auto [it, inserted] = m_entries.try_emplace(hash, header);
    CBlockIndex& entry = it->second;
    // A known header returns its entry untouched, so a root is not relinked when its parent
    // arrives later: insert parents first.
    if (!inserted) return &entry;
    // Points at the map's own key, which stays in place when an unordered_map rehashes.
    entry.phashBlock = &it->first;
    // The new entry is already in the map, so the last test keeps it from becoming its own
    // predecessor.
    if (auto prev = m_entries.find(header.hashPrevBlock); prev != m_entries.end() && &prev->second != &entry) {
        entry.pprev = &prev->second;
        entry.nHeight = entry.pprev->nHeight + 1;
        entry.LinkSkipAncestor();
    }
    entry.m_work_scale = WorkScaleForHeader(entry.pprev, header, m_params);
    // A running maximum: after a parent at 1000, a header timed 990 still gets 1000.
    entry.nTimeMax = entry.pprev ? std::max(entry.pprev->nTimeMax, entry.nTime) : entry.nTime;
    entry.nChainWork = (entry.pprev ? entry.pprev->nChainWork : arith_uint256{}) + GetBlockWork(entry);
    {
        LOCK(::cs_main);
        entry.nSequenceId = 1;
        entry.m_weight_limit = FLEX_WEIGHT_START;
        entry.m_full_blocks = 0;
        entry.m_empty_blocks = 0;
        entry.RaiseValidity(BLOCK_VALID_TREE);
    }
    // Strictly less, so on equal work the entry inserted first stays best.
    if (!m_best_header || m_best_header->nChainWork < entry.nChainWork) m_best_header = &entry;
    return &entry;
}

CBlockIndex* TestBlockIndex::Lookup(const uint256& hash)
{
    const auto it = m_entries.find(hash);
    return it == m_entries.end() ? nullptr : &it->second;
}

CBlockHeader TestBlockIndex::NextHeader(const CBlockIndex* prev, uint32_t time, uint8_t kind, uint32_t nonce) const
{
    CBlockHeader header;
    header.nVersion = 4;
    SetWorkKind(header, kind);
    header.nTime = time;
    header.nNonce = nonce;
    header.txcount = 1;
    if (prev) {
        header.hashPrevBlock = prev->GetBlockHash();
        header.height = prev->nHeight + 1;
    }
    // Computed last, because NextBitsForHeader is handed the header with its kind, time and height
    // already filled in.
    header.nBits = NextBitsForHeader(prev, header, m_params);
    return header;
}

CBlockIndex* TestBlockIndex::Extend(CBlockIndex* prev, uint32_t time, uint8_t kind, uint32_t nonce)
{
    // Repeating the same arguments builds the same header and returns the existing entry; vary the
    // nonce or time for a sibling.
    return InsertHeader(NextHeader(prev, time, kind, nonce));
}

} // namespace test_blockindex

#endif
