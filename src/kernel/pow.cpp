#include <kernel/pow.h>

#include <consensus/params.h>
#include <consensus/work/work_kind.h>
#include <kernel/chain.h>
#include <util/check.h>

#include <algorithm>
#include <deque>
#include <limits>

namespace {

const arith_uint256 MAX_UINT256 = ~arith_uint256{};

//! Relative rounding of a work decoded from compact bits is below 2^-15; 2^-14 bounds it with
//! room to spare.
constexpr unsigned COMPACT_ROUNDING_SHIFT = 14;

//! The reserved-bit mask for a header at `height`: enforced while the height is negative or below
//! the unlock height.
uint32_t ReservedMaskAt(int64_t height, const Consensus::Params& params)
{
    return height < 0 || height < params.nVersionReservedUnlockHeight ? WORK_KIND_RESERVED_MASK : 0;
}

//! The kind of a header that is to follow `last`, with the mask of the height it will have.
std::optional<uint8_t> NextHeaderKind(const CBlockIndex* last, const CBlockHeader& header, const Consensus::Params& params)
{
    const int64_t height = last ? int64_t{last->nHeight} + 1 : 0;
    return WorkKindFromVersion(header.WireVersion(), ReservedMaskAt(height, params));
}

//! a and b (a <= b) are within a factor of four, without overflowing.
bool WithinFactorFour(const arith_uint256& smaller, const arith_uint256& larger)
{
    return smaller <= MAX_UINT256 / 4 && larger <= smaller * 4u;
}

//! The work arithmetic of a run of headers. Each value is a pure function of its key, and the
//! headers of a run mostly share kind, scale and bits, so the last answer of each is kept rather
//! than dividing 256-bit numbers again for every header.
class RunArithmetic
{
public:
    //! kind.TargetFromWork(scale).
    uint32_t Target(const Consensus::WorkKind& kind, const arith_uint256& scale, const Consensus::Params& params)
    {
        if (!m_target || m_target->kind != kind.Id() || m_target->scale != scale) {
            m_target = TargetMemo{kind.Id(), scale, kind.TargetFromWork(scale, params)};
        }
        return m_target->bits;
    }

    //! WorkFromBits(bits, kind_id).
    std::optional<arith_uint256> Work(uint32_t bits, uint8_t kind_id, const Consensus::Params& params)
    {
        if (!m_work || m_work->bits != bits || m_work->kind != kind_id) {
            m_work = WorkMemo{bits, kind_id, WorkFromBits(bits, kind_id, params)};
        }
        return m_work->work;
    }

private:
    struct TargetMemo {
        uint8_t kind;
        arith_uint256 scale;
        uint32_t bits;
    };
    struct WorkMemo {
        uint32_t bits;
        uint8_t kind;
        std::optional<arith_uint256> work;
    };
    std::optional<TargetMemo> m_target;
    std::optional<WorkMemo> m_work;
};

//! WorkScaleForHeader with `scale` = NextWorkScale(prev).
arith_uint256 ScaleForHeader(const CBlockIndex* prev, const CBlockHeader& header, const arith_uint256& scale,
                             const Consensus::Params& params, RunArithmetic& math)
{
    if (params.fMinDifficultyBlocks) {
        if (const auto kind = NextHeaderKind(prev, header, params)) {
            if (const auto work = math.Work(header.nBits, *kind, params)) return *work;
        }
    }
    return scale;
}

//! NextBitsForHeader with `scale` = NextWorkScale(last).
uint32_t BitsForHeader(const CBlockIndex* last, const CBlockHeader& header, const arith_uint256& scale,
                       const Consensus::Params& params, RunArithmetic& math)
{
    const auto kind_id = NextHeaderKind(last, header, params);
    if (!kind_id) return 0;
    const Consensus::WorkKind* kind = GetWorkKindById(*kind_id);
    if (!kind) return 0;

    uint32_t bits = math.Target(*kind, scale, params);
    const arith_uint256 min_difficulty = BlobToArithUint256(params.kindMinDifficultyTargets[*kind_id]);

    // Every network fills kindMinDifficultyTargets with the unit targets, so this computes the
    // same target as TargetFromWork above and eases nothing after a slow block. That is the rule
    // the networks' chains were built under: changing it here would split them.
    if (params.fMinDifficultyBlocks && last &&
        int64_t{header.nTime} > int64_t{last->nTime} + 2 * params.nTargetBlockSpacing) {
        arith_uint256 t = min_difficulty / std::max(scale, arith_uint256{1});
        t = std::max(t, arith_uint256{1});
        t = std::min(t, BlobToArithUint256(params.kindPowLimits[*kind_id]));
        bits = t.GetCompact();
    }

    arith_uint256 target;
    target.SetCompact(bits);
    if (target > min_difficulty) bits = min_difficulty.GetCompact();
    return bits;
}

} // namespace

arith_uint256 NextWorkScale(const CBlockIndex* last, const Consensus::Params& params)
{
    if (!last) return 1;
    const arith_uint256 s = last->m_work_scale == 0 ? arith_uint256{1} : last->m_work_scale;
    if (params.fNoRetargeting) return s;
    const int64_t interval = params.RetargetInterval();
    Assert(interval > 0);
    // Heights in 64 bits: last height + 1 must not wrap for an entry at the 32-bit maximum.
    if ((int64_t{last->nHeight} + 1) % interval != 0) return s;
    const int64_t nHeightFirst = int64_t{last->nHeight} - (interval - 1);
    Assert(nHeightFirst >= 0);
    const CBlockIndex* first = last->GetAncestor(static_cast<int>(nHeightFirst));
    if (!first) return s;

    const int64_t expected = params.nRetargetTimespan;
    Assert(expected > 0);
    // The period spans interval - 1 gaps, from its first block to its last.
    int64_t actual = int64_t{last->nTime} - int64_t{first->nTime};
    actual = std::max(actual, expected / 4);
    actual = std::min(actual, expected * 4);
    actual = std::max<int64_t>(actual, 1);

    const arith_uint256 expected_256{static_cast<uint64_t>(expected)};
    if (s > MAX_UINT256 / expected_256) return s;
    const arith_uint256 next = s * expected_256 / arith_uint256{static_cast<uint64_t>(actual)};
    return next == 0 ? arith_uint256{1} : next;
}

std::optional<arith_uint256> WorkFromBits(uint32_t nBits, uint32_t kind_id, const Consensus::Params& params)
{
    if (kind_id >= Consensus::WORK_KIND_COUNT) return std::nullopt;
    const auto target = DeriveTarget(nBits, params.kindPowLimits[kind_id]);
    if (!target) return std::nullopt;
    const arith_uint256 unit = BlobToArithUint256(params.kindUnitTargets[kind_id]);
    if (unit == 0) return std::nullopt;
    const arith_uint256 work = unit / *target;
    if (work == 0) return std::nullopt;
    return work;
}

arith_uint256 GetHeaderWork(const CBlockHeader& header, const Consensus::Params& params)
{
    const auto kind = HeaderWorkKind(header, params);
    if (!kind) return 0;
    const auto work = WorkFromBits(header.nBits, *kind, params);
    if (!work) return 0;
    return WorkFromScale(*work);
}

arith_uint256 WorkScaleForHeader(const CBlockIndex* prev, const CBlockHeader& header, const Consensus::Params& params)
{
    RunArithmetic math;
    return ScaleForHeader(prev, header, NextWorkScale(prev, params), params, math);
}

uint32_t NextBitsForHeader(const CBlockIndex* last, const CBlockHeader& header, const Consensus::Params& params)
{
    RunArithmetic math;
    return BitsForHeader(last, header, NextWorkScale(last, params), params, math);
}

bool IsPermittedBitsTransition(const Consensus::Params& params, int64_t height, uint32_t old_nbits,
                               uint32_t old_version, uint32_t new_nbits, uint32_t new_version)
{
    if (params.fMinDifficultyBlocks || params.fNoRetargeting) return true;
    const int64_t interval = params.RetargetInterval();
    if (interval <= 0) return false;

    const uint32_t old_mask = std::max<int64_t>(height, 1) <= params.nVersionReservedUnlockHeight ? WORK_KIND_RESERVED_MASK : 0;
    const uint32_t new_mask = height < std::max<int32_t>(params.nVersionReservedUnlockHeight, 0) ? WORK_KIND_RESERVED_MASK : 0;
    const auto old_kind = WorkKindFromVersion(old_version, old_mask);
    const auto new_kind = WorkKindFromVersion(new_version, new_mask);
    if (!old_kind || !new_kind) return false;

    const auto w_old = WorkFromBits(old_nbits, *old_kind, params);
    // Mostly a header carries its predecessor's bits and kind: the same work, not divided again.
    const bool same = old_nbits == new_nbits && *old_kind == *new_kind;
    const auto w_new = same ? w_old : WorkFromBits(new_nbits, *new_kind, params);
    if (!w_old || !w_new || *w_old == 0 || *w_new == 0) return false;

    if (height % interval != 0) {
        if (*w_new == *w_old) return true;
        // Two kinds encode one work scale in compact bits of different unit targets, and decoding
        // each rounds differently, so an honest change of kind inside a period can claim a work
        // one off from its predecessor's. Accept it when either header's bits are exactly what
        // its own kind derives from the other's work; any other scale still fails.
        return GetWorkKindById(*new_kind)->TargetFromWork(*w_old, params) == new_nbits ||
               GetWorkKindById(*old_kind)->TargetFromWork(*w_new, params) == old_nbits;
    }
    if (*w_new == *w_old) return true;
    if (*w_new > *w_old) {
        if (WithinFactorFour(*w_old, *w_new)) return true;
        // The work decoded from compact bits can exceed the scale they were made from by up to
        // one part in 2^15 (the mantissa's truncation), so an honest quadrupling can claim a
        // little more than four times the old work. Allow that slack; nothing beyond it.
        return *w_old <= MAX_UINT256 / 4 && *w_new - (*w_new >> COMPACT_ROUNDING_SHIFT) <= *w_old * 4u;
    }
    if (WithinFactorFour(*w_new, *w_old)) return true;
    // An honest quartering gives floor(s / 4), up to three less than a quarter, and the old
    // work may be rounded up by the same slack as above.
    return (*w_old - (*w_old >> COMPACT_ROUNDING_SHIFT)) / 4 <= *w_new;
}

bool HeadersFollowDifficultyRules(Span<const CBlockHeader> headers, const CBlockIndex* prev,
                                  const Consensus::Params& params)
{
    if (headers.empty()) return true;
    // A deque never moves its elements, so each temporary entry can point at the one before.
    std::deque<CBlockIndex> entries;
    RunArithmetic math;
    for (const CBlockHeader& header : headers) {
        // No entry can sit above the largest 32-bit height; a header claiming to is simply wrong.
        if (prev && prev->nHeight == std::numeric_limits<int32_t>::max()) return false;
        const arith_uint256 scale = NextWorkScale(prev, params);
        if (header.nBits != BitsForHeader(prev, header, scale, params, math)) return false;
        CBlockIndex& entry = entries.emplace_back(header);
        entry.pprev = const_cast<CBlockIndex*>(prev);
        entry.nHeight = prev ? prev->nHeight + 1 : 0;
        entry.m_work_scale = ScaleForHeader(prev, header, scale, params, math);
        prev = &entry;
    }
    return true;
}

std::optional<arith_uint256> DeriveTarget(uint32_t nBits, const uint256& limit)
{
    return DecodeWorkTarget(nBits, limit);
}

bool CheckProofOfWork(const CBlockHeader& header, const Consensus::Params& params)
{
    return CheckProofOfWorkForKind(header, params);
}

bool WorkHashIsIdentity(const CBlockHeader& header, const Consensus::Params& params)
{
    if (!header.header_v2) return false;
    const auto kind = HeaderWorkKind(header, params);
    return kind == Consensus::WORK_KIND_BLAKE2B || kind == Consensus::WORK_KIND_SHA256D;
}

bool CheckProofOfWorkWithIdentity(const CBlockHeader& header, const uint256& id, const Consensus::Params& params)
{
    if (!WorkHashIsIdentity(header, params)) return CheckProofOfWork(header, params);
    // The steps of CheckProofOfWorkForKind, with the identity standing for the work hash it equals.
    if (!IsWorkKindActiveForHeader(header, params)) return false;
    if (header.hashPrevBlock.IsNull() && id == params.hashGenesisBlock) return true;
    return CheckWorkTarget(id, header.nBits, params.kindPowLimits[*HeaderWorkKind(header, params)]);
}
