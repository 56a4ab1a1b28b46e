#ifndef HALMIRET_TEST_UTIL_HEADER_CHAIN_H
#define HALMIRET_TEST_UTIL_HEADER_CHAIN_H

// Chains of regtest headers without blocks, for the header synchronisation tests: each header is
// a version-2 header of one work kind with the difficulty bits the chain asks for, the height it
// stands at, a time step of one target spacing and real regtest proof of work. `salt` goes into
// the merkle roots, so chains with different salts fork at their start.

#include <kernel/chain.h>
#include <primitives/block.h>

#include <cstdint>
#include <vector>

namespace Consensus {
struct Params;
}

namespace test {

/** `count` headers after `base` (an entry of a regtest block index). */
std::vector<CBlockHeader> MineHeaders(const CBlockIndex& base, size_t count, const Consensus::Params& params,
                                      uint8_t kind = 0, uint32_t salt = 0);
/** `count` headers after `prev`, the last of headers made before (whose chain started at
 *  `base`). */
std::vector<CBlockHeader> MineHeadersAfter(const CBlockIndex& base, const CBlockHeader& prev, size_t count,
                                           const Consensus::Params& params, uint8_t kind = 0, uint32_t salt = 0);

/** The "headers" payload of `headers`. */
std::vector<unsigned char> HeadersPayload(const std::vector<CBlockHeader>& headers);

/** The headers of `v` from index `from` (at most its size), `n` of them or as many as are left. */
std::vector<CBlockHeader> Slice(const std::vector<CBlockHeader>& v, size_t from, size_t n);

} // namespace test

#endif // HALMIRET_TEST_UTIL_HEADER_CHAIN_H
