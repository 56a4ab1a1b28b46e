#ifndef HALMIRET_BENCH_BENCH_UTIL_H
#define HALMIRET_BENCH_BENCH_UTIL_H

// Small pieces the benchmarks build their data from: an output script, a scratch directory name
// and the header of the next block of a chain. Not thread-safe beyond what their callers share.

#include <consensus/work/work_kind.h>
#include <kernel/chain.h>
#include <kernel/pow.h>
#include <primitives/block.h>
#include <script/script.h>
#include <util/fs.h>
#include <util/random.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/** A version-0 witness key-hash output script whose 20-byte program is `fill` repeated. */
inline CScript KeyHashOutput(unsigned char fill)
{
    std::vector<unsigned char> v(22, fill);
    v[0] = 0x00;
    v[1] = 0x14;
    return CScript(v.begin(), v.end());
}

/** A path in the temporary directory, `prefix` followed by a random number, that no other run
 *  uses; nothing is created. */
inline fs::path UniqueTempPath(std::string_view prefix)
{
    return fs::temp_directory_path() / (std::string{prefix} + std::to_string(FastRandomContext{}.rand64()));
}

/** A block of work kind 0 after `prev`, `time_step` seconds later, with the target the chain asks
 *  for at its height; no transactions yet. */
inline CBlock BlockAfter(const CBlockIndex& prev, const Consensus::Params& consensus, uint32_t time_step = 720)
{
    CBlock block;
    block.nVersion = 0x20000000;
    SetWorkKind(block, 0);
    block.hashPrevBlock = prev.GetBlockHash();
    block.height = prev.nHeight + 1;
    block.nTime = prev.nTime + time_step;
    block.nBits = NextBitsForHeader(&prev, block, consensus);
    return block;
}

#endif // HALMIRET_BENCH_BENCH_UTIL_H
