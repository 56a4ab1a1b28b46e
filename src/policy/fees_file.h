#ifndef HALMIRET_POLICY_FEES_FILE_H
#define HALMIRET_POLICY_FEES_FILE_H

// "fee_estimates.dat": the fee estimator's learned statistics, kept across restarts.
//
// A plain stream of fields, no magic, checksum or obfuscation. Integers little-endian; a double
// is its IEEE-754 binary64 pattern as a little-endian uint64; a list is a CompactSize count then
// the elements; a table is a list of lists.
//
//   int32   version required to read (149900)
//   int32   version that wrote the file (0; not interpreted)
//   uint32  best seen height
//   uint32  history first height   } the span recorded in the writing run when it is longer than
//   uint32  history best height    } half the inherited one, else the inherited span
//   list    bucket boundaries, double, strictly ascending, the last 1e99
//   then one statistics block per horizon, in the order medium, short, long:
//     double  decay, strictly between 0 and 1
//     uint32  scale (blocks per period), not 0
//     list    fee-rate sums, one double per bucket
//     list    confirmed counts, one double per bucket
//     table   confirmed within (period + 1) × scale blocks: periods × buckets doubles
//     table   left unconfirmed after (period + 1) × scale blocks: the same shape
//
// With the built-in ladder (190 buckets) and horizons the file is 247,985 bytes. The counts of
// transactions still waiting are not stored.
//
// Reading refuses anything it cannot use whole: non-finite doubles, a ladder that is not strictly
// ascending up to at least 1e99, counts that disagree with the ladder or the header, more than
// 1008 blocks tracked, negative sums or counts, a bucket whose average rate is above the money
// limit per kvB. Counts are checked before anything is allocated for them, so a damaged file
// costs at most the memory of a valid one.
//
// The file is replaced, never rewritten in place: the statistics go to "fee_estimates.dat.new",
// which is synced and then renamed over the old file, and the directory is synced.

#include <chrono>
#include <cstdint>

/** The version a reader must understand; older files are ignored, newer ones refused. */
inline constexpr int32_t CURRENT_FEES_FILE_VERSION{149900};

/** Files older than this are not read unless -acceptstalefeeestimates is set. */
inline constexpr std::chrono::hours MAX_FEES_FILE_AGE{60};

/** Most blocks a horizon may track: periods × scale. */
inline constexpr uint64_t MAX_FEES_FILE_TARGET{1008};

/** Bounds of the stored ladder's length. */
inline constexpr uint64_t MIN_FEES_FILE_BUCKETS{2};
inline constexpr uint64_t MAX_FEES_FILE_BUCKETS{1000};

#endif
