#ifndef HALMIRET_KERNEL_POW_H
#define HALMIRET_KERNEL_POW_H

// The work scale, retargeting and the proof-of-work checks of headers.
//
// All four work kinds share one difficulty state, the work scale of each block-index entry: a
// kind's target is its unit target divided by the scale, and a block's work is its scale. Every
// RetargetInterval blocks the scale is multiplied by the target timespan over the observed
// duration of the last period, clamped to a factor of four either way.
//
// Every function is pure and may run on any thread; the caller holds whatever lock protects the
// entries it passes (cs_main). A bad header never makes anything here fail other than by its
// answer: no work (std::nullopt or zero), bits of 0, or false. The assertions below guard the
// invariants of valid parameters only.
//
// CheckProofOfWorkBatch starts worker threads for one call and joins them all before returning;
// a process-wide mutex lets only one batch run at a time, so concurrent callers from different
// threads queue rather than multiply the threads.

#include <primitives/block.h>
#include <util/arith_uint256.h>
#include <util/span.h>
#include <util/uint256.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

class CBlockIndex;
namespace Consensus {
struct Params;
}

/** The work scale of the block after `last` (null: the genesis block, scale 1). A stored scale
 *  of 0 is read as 1; a product that would pass 2^256 - 1 leaves the scale unchanged. */
arith_uint256 NextWorkScale(const CBlockIndex* last, const Consensus::Params& params);

/** The work compact `nBits` claims for kind `kind_id`: the kind's unit target over the target.
 *  None for an id above 3, a target that is negative, zero, overflowed or above the kind's limit,
 *  a zero unit target, or a quotient of zero. */
std::optional<arith_uint256> WorkFromBits(uint32_t nBits, uint32_t kind_id, const Consensus::Params& params);

/** The work a header claims before it is in the index; zero when it has no kind or no valid work. */
arith_uint256 GetHeaderWork(const CBlockHeader& header, const Consensus::Params& params);

/** The work scale of a new entry for `header` after `prev`: NextWorkScale, except that networks
 *  with minimum-difficulty blocks take the work of the header's own bits when it has any. */
arith_uint256 WorkScaleForHeader(const CBlockIndex* prev, const CBlockHeader& header, const Consensus::Params& params);

/** The compact target `header` must carry after `last` (null for the genesis header), or 0 when
 *  the header has no usable kind. The kind comes from the header's own version; the reserved-bit
 *  mask from last's height plus one, not from the header's height field. */
uint32_t NextBitsForHeader(const CBlockIndex* last, const CBlockHeader& header, const Consensus::Params& params);

/** Whether the bits of a header at `height` may follow its predecessor's, judged by the work each
 *  claims: equal inside a period, within a factor of four at a period start, in both cases
 *  allowing for the rounding of compact bits (which differs between kinds). Used before headers
 *  are known to connect to the index. */
bool IsPermittedBitsTransition(const Consensus::Params& params, int64_t height, uint32_t old_nbits,
                               uint32_t old_version, uint32_t new_nbits, uint32_t new_version);

/** True when every header carries the bits NextBitsForHeader asks after its predecessor, the
 *  first one following `prev`. The entries made for the check are discarded on return. */
[[nodiscard]] bool HeadersFollowDifficultyRules(Span<const CBlockHeader> headers, const CBlockIndex* prev,
                                                const Consensus::Params& params);

/** The target of compact `nBits`, or none when it is negative, zero, overflowed or above `limit`. */
std::optional<arith_uint256> DeriveTarget(uint32_t nBits, const uint256& limit);

/** The header's kind accepts it and its work hash is below its target. */
[[nodiscard]] bool CheckProofOfWork(const CBlockHeader& header, const Consensus::Params& params);

/** True when the work hash of the header's kind is its block identity (blake2b and sha256d
 *  version-2 headers): with the identity known, its proof of work costs no further hash. */
bool WorkHashIsIdentity(const CBlockHeader& header, const Consensus::Params& params);

/** CheckProofOfWork for a header whose block identity `id` is known (it must be
 *  GetBlockIdentity(header)): kinds whose work hash is the identity compare `id` with the target,
 *  the others hash as CheckProofOfWork does. */
[[nodiscard]] bool CheckProofOfWorkWithIdentity(const CBlockHeader& header, const uint256& id,
                                                const Consensus::Params& params);

/** True when every header passes CheckProofOfWork, which of them fails is not reported. Runs on
 *  as many new threads as the hardware reports (at most one per header); a single header is
 *  checked on the calling thread. Workers stop claiming headers soon after a failure. */
[[nodiscard]] bool CheckProofOfWorkBatch(Span<const CBlockHeader> headers, const Consensus::Params& params);

namespace kernel {

/** The engine of CheckProofOfWorkBatch with the worker count and the per-header check chosen by
 *  the caller (benchmarks measure thread counts, tests count checks). Holds the batch mutex; runs
 *  on the calling thread alone when `workers` is at most 1 or there is one header. */
[[nodiscard]] bool RunHeaderChecks(Span<const CBlockHeader> headers, size_t workers,
                                   const std::function<bool(const CBlockHeader&)>& check);

} // namespace kernel

#endif
