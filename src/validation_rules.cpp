// The small consensus functions block connection shares: script flags, subsidy, the historic
// exception blocks, locator fork points, header work and block sizes.

#include <validation.h>

#include <consensus/params.h>
#include <kernel/chainparams.h>
#include <kernel/pow.h>
#include <script/scriptnum.h>
#include <script/verify_flags.h>
#include <util/check.h>
#include <util/serialize.h>

#include <limits>
#include <string_view>

namespace {

// Derives consensus values for a block from its index entry, its headers or its serialized form,
// and keeps no mutable state of its own. Script flags build up in order: a base or exception
// value, then buried heights, then the parent's deployment state. Both exception predicates search
// a table through one helper that wants height and hash to agree, so a rival block at the same
// height does not match. Weight is computed from the stripped size.
struct HistoricBlock {
    int height;
    std::string_view hash;
};

// The coinbases here repeat earlier transaction ids: 91842 repeats that of 91812, and 91880 that
// of 91722.
constexpr HistoricBlock DUPLICATE_COINBASE_BLOCKS[] = {
    {91842, "00000000000a4d0a398161ffc163c503763b1f4360639393e0e4c8e300e0caec"},
    {91880, "00000000000743f190a18c5577a3c2d2a1f610ae9601ac046a38084ccb7cd721"},
};

constexpr HistoricBlock UNSPENDABLE_COINBASE_BLOCKS[] = {
    {91722, "00000000000271a2dc26e7667f8419f2e15416dc6955e5a6c6cdf3f2574dd08e"},
    {91812, "00000000000af0aed4792b1acee3d966af36cf5def14935db8de83d6f9306f2f"},
};

// Each row's hash must be well-formed hex, because the parsed optional is dereferenced directly.
template <size_t N>
bool IsHistoricBlock(const CBlockIndex& block_index, const HistoricBlock (&table)[N])
{
    for (const HistoricBlock& row : table) {
        // The height is compared first, so the hash is parsed only at the two heights.
        if (block_index.nHeight == row.height && block_index.GetBlockHash() == *uint256::FromHex(row.hash)) {
            return true;
        }
    }
    return false;
}

/** Flags every block with a parent adds: the upgradable-program refusals, OP_SUCCESS refusal,
 *  the reduced-data limits and the ML-DSA rules. */
constexpr uint32_t NON_GENESIS_FLAGS{0x6c1000};
constexpr uint32_t MLDSA_FLAG{0x400000};
constexpr uint32_t TAPROOT_FLAG{0x20000};

} // namespace

uint32_t GetBlockScriptFlags(const CBlockIndex& block_index, const ChainstateManager& chainman)
{
    // An entry without its identity cannot be looked up in the exception table.
    Assert(block_index.phashBlock);
    const Consensus::Params& params = chainman.GetConsensus();
    uint32_t flags = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS;
    // An exception entry replaces the base flags, but everything below is still added on top, so
    // an entry cannot switch those rules off.
    if (auto it = params.scriptFlagExceptionBlocks.find(block_index.GetBlockHash());
        it != params.scriptFlagExceptionBlocks.end()) {
        flags = it->second;
    }
    const int height = block_index.nHeight;
    if (height >= params.DeploymentHeight(Consensus::BURIED_BIP66)) flags |= 0x4;
    if (height >= params.DeploymentHeight(Consensus::BURIED_BIP65)) flags |= 0x200;
    if (height >= params.DeploymentHeight(Consensus::BURIED_CSV)) flags |= 0x400;
    if (height >= params.DeploymentHeight(Consensus::BURIED_SEGWIT)) flags |= 0x10;

    const CBlockIndex* prev = block_index.pprev;
    if (chainman.m_versionbitscache.DeploymentState(prev, params, Consensus::TAPROOT) == ThresholdState::ACTIVE) {
        const int32_t duration = params.vVersionBitsDeployments[Consensus::TAPROOT].active_duration;
        const int64_t since = chainman.m_versionbitscache.DeploymentStateSince(prev, params, Consensus::TAPROOT);
        const int64_t block_height = (prev ? int64_t{prev->nHeight} : -1) + 1;
        // With since 100 and duration 10, block 109 still gets the flag and block 110 does not.
        // The largest int32 value means no expiry. The sum is 64-bit, so it cannot overflow.
        if (duration == std::numeric_limits<int32_t>::max() || since + duration > block_height) {
            flags |= TAPROOT_FLAG;
        }
    }
    // NON_GENESIS_FLAGS already contains the MLDSA_FLAG bit, so a block without a parent gets that
    // rule too, but none of the others in the set.
    flags |= prev ? NON_GENESIS_FLAGS : MLDSA_FLAG;
    return flags;
}

CAmount BlockSubsidyAtHeight(int height, const Consensus::Params& params)
{
    const int halvings = height / params.nHalvingInterval;
    // Shifting a 64-bit value by 64 or more is undefined. With an interval of 100, height 250
    // gives 2 halvings and a subsidy of 1'250'000'000.
    if (halvings >= 64) return 0;
    return CAmount{5'000'000'000} >> halvings;
}

bool IsDuplicateCoinbaseExceptionBlock(const CBlockIndex& block_index)
{
    return IsHistoricBlock(block_index, DUPLICATE_COINBASE_BLOCKS);
}

bool IsUnspendableCoinbaseExceptionBlock(const CBlockIndex& block_index)
{
    return IsHistoricBlock(block_index, UNSPENDABLE_COINBASE_BLOCKS);
}

const CBlockIndex* FindForkInLocator(const CChain& chain, const node::BlockManager& blockman,
                                     const CBlockLocator& locator)
{
    const CBlockIndex* tip = chain.Tip();
    for (const uint256& hash : locator.vHave) {
        const CBlockIndex* entry = blockman.LookupBlockIndex(hash);
        if (entry == nullptr) continue;
        if (chain.Contains(entry)) return entry;
        // An entry beyond the tip forks from it at the tip itself: with the tip at 100 and an
        // entry at 105 built on it, the ancestor at 100 is the tip.
        if (tip && entry->GetAncestor(tip->nHeight) == tip) return tip;
    }
    return chain.Genesis();
}

arith_uint256 SumHeadersWork(const std::vector<CBlockHeader>& headers, const Consensus::Params& params)
{
    arith_uint256 total;
    for (const CBlockHeader& header : headers) total += GetHeaderWork(header, params);
    return total;
}

// Stops at the first failure; an empty list passes.
bool AllHeadersPassProofOfWork(const std::vector<CBlockHeader>& headers, const Consensus::Params& params)
{
    for (const CBlockHeader& header : headers) {
        if (!CheckProofOfWork(header, params)) return false;
    }
    return true;
}

uint64_t GetBlockStrippedSize(const CBlock& block)
{
    return CheckedSerializeSize(block, TX_NO_WITNESS);
}

uint64_t GetBlockWeight(const CBlock& block)
{
    const uint64_t stripped = GetBlockStrippedSize(block);
    const uint64_t full = CheckedSerializeSize(block, TX_WITH_WITNESS);
    constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
    // The first test guarantees that stripped * 3 fits, so the subtraction in the second cannot
    // wrap. For example, stripped 200 and full 300 weigh 900.
    if (stripped > MAX / 3 || full > MAX - stripped * 3) ThrowSizeOverflow();
    return stripped * 3 + full;
}

CScript CoinbaseHeightScript(int64_t height)
{
    CScript script;
    // Small numbers have their own opcodes, so 16 is a single opcode while 17 is pushed as the
    // data byte 0x11.
    if (height == -1 || (height >= 1 && height <= 16)) {
        script << (height == -1 ? OP_1NEGATE : CScript::EncodeOP_N(static_cast<int>(height)));
    } else if (height == 0) {
        script << OP_0;
    } else {
        script << std::span<const unsigned char>{CScriptNum::serialize(height)};
    }
    return script;
}
