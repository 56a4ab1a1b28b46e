#ifndef HALMIRET_TEST_UTIL_BLOCKINDEX_H
#define HALMIRET_TEST_UTIL_BLOCKINDEX_H

// A block index for tests: owns entries keyed by block identity and inserts headers exactly as
// the block store does (predecessor link, height, skip pointer, work scale, nTimeMax, chain work,
// sequence id, starting weight limit, validity raised to the tree level, best header). Entries
// never move, so pointers to them stay valid for the owner's lifetime. Not thread-safe.
//
// Also the consensus records the chain tests run on: one shaped like the main network (its unit
// targets, spacing, timespan and unlock height) and one like regtest (easy targets, 120-block
// retarget periods, 160-block weight periods), built here so the tests need no chain parameters.

#include <consensus/params.h>
#include <kernel/chain.h>
#include <primitives/block.h>
#include <util/hasher.h>
#include <util/uint256.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace test_blockindex {

/** Main-network-shaped consensus values: unit targets 0x961eb << 192 (blake2b, sha256d),
 *  0xb58c2ca88 << 192 (fp8gym), 0x12c3d60 << 192 (poseidon2), limits 0x7fff << 240, 720 s
 *  spacing, 1,680-block retarget periods, 210,000-block weight periods, unlock height 1787. */
Consensus::Params MainLikeConsensus();

/** Regtest-shaped consensus values: every unit target and limit 0x7fffff << 232, 720 s spacing,
 *  86,400 s timespan (120-block retarget periods), 160-block weight periods, retargeting on. */
Consensus::Params RegtestLikeConsensus();

class TestBlockIndex
{
public:
    explicit TestBlockIndex(const Consensus::Params& params) : m_params{params} {}
    TestBlockIndex(const TestBlockIndex&) = delete;
    TestBlockIndex& operator=(const TestBlockIndex&) = delete;

    /** The entry of the header's identity, created when new and linked to its predecessor when
     *  that is known (else it becomes a root at height 0). */
    CBlockIndex* InsertHeader(const CBlockHeader& header);

    CBlockIndex* Lookup(const uint256& hash);
    CBlockIndex* BestHeader() const { return m_best_header; }
    size_t Size() const { return m_entries.size(); }

    /** A version-2 header of `kind` after `prev` (null: a genesis header) at `time`, carrying the
     *  bits NextBitsForHeader asks for and `nonce`; not mined. */
    CBlockHeader NextHeader(const CBlockIndex* prev, uint32_t time, uint8_t kind, uint32_t nonce = 0) const;

    /** InsertHeader(NextHeader(...)). */
    CBlockIndex* Extend(CBlockIndex* prev, uint32_t time, uint8_t kind = 0, uint32_t nonce = 0);

private:
    const Consensus::Params& m_params;
    std::unordered_map<uint256, CBlockIndex, IdSaltedHasher> m_entries;
    CBlockIndex* m_best_header{nullptr};
};

} // namespace test_blockindex

#endif
