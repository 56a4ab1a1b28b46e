#ifndef HALMIRET_BENCH_BENCH_UTIL_H
#define HALMIRET_BENCH_BENCH_UTIL_H

// Small pieces the benchmarks build their data from: an output script, a scratch directory name,
// the header of the next block of a chain, a block stored as the node stores one, a chain state
// that starts at the genesis block and proof-of-work limits that practically every hash meets. Not thread-safe beyond what their callers share.

#include <consensus/params.h>
#include <consensus/work/work_kind.h>
#include <kernel/chain.h>
#include <kernel/chainparams.h>
#include <kernel/pow.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <script/script.h>
#include <util/arith_uint256.h>
#include <util/fs.h>
#include <util/random.h>
#include <validation.h>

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

/** Enters `block` into the block index (`best` is the best header so far, updated) and writes it
 *  to the block files, its entry recording where and that the data is stored. No validity is
 *  claimed. */
inline CBlockIndex* StoreBlock(node::BlockManager& blockman, const CBlock& block, CBlockIndex*& best)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    CBlockIndex* entry = blockman.InsertHeader(block, best);
    const FlatFilePos pos = blockman.WriteBlock(block, entry->nHeight);
    entry->nFile = pos.nFile;
    entry->nDataPos = pos.nPos;
    entry->nTx = static_cast<uint32_t>(block.vtx.size());
    entry->m_chain_tx_count = (entry->pprev ? entry->pprev->m_chain_tx_count : 0) + entry->nTx;
    entry->nStatus |= BLOCK_HAVE_DATA;
    return entry;
}

/** A new chain state of `chainman` over `pool` whose coins live in memory (with a 256 MiB cache)
 *  and whose tip is the genesis block, entered into the index as fully valid; its entry. */
inline CBlockIndex* StartChainAtGenesis(ChainstateManager& chainman, CTxMemPool* pool)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    Chainstate& chainstate = chainman.InitializeChainstate(pool);
    chainstate.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
    chainstate.InitCoinsCache(256 << 20);
    CBlockIndex* best = nullptr;
    CBlockIndex* genesis = chainman.m_blockman.InsertHeader(chainman.GetParams().GenesisBlock(), best);
    genesis->RaiseValidity(BLOCK_VALID_SCRIPTS);
    chainstate.m_chain.SetTipIndex(genesis);
    chainstate.CoinsTip().SetBestBlockHash(genesis->GetBlockHash());
    return genesis;
}

/** Consensus parameters whose every limit and target is the largest possible, so that
 *  practically every hash meets them and a batch check has to hash every header; the regtest
 *  spacing and retarget period. */
inline Consensus::Params EasyPowParams()
{
    Consensus::Params p;
    const uint256 all_ones = ArithUint256ToBlob(~arith_uint256{});
    for (size_t k = 0; k < Consensus::WORK_KIND_COUNT; ++k) {
        p.kindPowLimits[k] = all_ones;
        p.kindUnitTargets[k] = all_ones;
        p.kindMinDifficultyTargets[k] = all_ones;
    }
    p.commonPowLimit = all_ones;
    p.nTargetBlockSpacing = 720;
    p.nRetargetTimespan = 1'209'600;
    return p;
}

#endif // HALMIRET_BENCH_BENCH_UTIL_H
