#ifndef HALMIRET_NODE_MINER_H
#define HALMIRET_NODE_MINER_H

// Block assembly: a candidate next block (a template) on the active tip, filled from the memory
// pool first by coin-age priority, then by ancestor fee-rate packages, within the next block's
// adaptive weight limit, with a version-2 header marked with the chosen proof-of-work kind. The
// merkle root and the proof of work are left to the caller.
//
// An assembler serves one request on the caller's thread and is not shared between threads.
// CreateNewBlock takes cs_main for the whole build and the pool's lock inside it for the two
// selection passes only (cs_main before the pool). The selection helpers need both held by their
// caller and take no lock themselves.
//
// Failures: a validity test that fails throws std::runtime_error; a size or weight sum past
// 2^64 - 1 throws the stream failure "math exceeds bounds, ..."; options outside the bounds of
// Clamped throw NonFatalCheckError, which only a bug can reach, since every caller holding
// user-supplied amounts checks them against those bounds first (OptionsWithinBounds).

#include <consensus/weight_limit.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/amount.h>
#include <util/feefrac.h>

#include <boost/multi_index/identity.hpp>
#include <boost/multi_index/indexed_by.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class ArgsManager;
class CBlockIndex;
class CChainParams;
class Chainstate;
class ChainstateManager;

namespace node {

struct NodeContext;

/** The highest value the adaptive block-weight limit can reach; also the bound of every
 *  block-creation option and the default maximum size, which means "no size limit". */
inline constexpr uint64_t BLOCK_WEIGHT_CEILING{FLEX_WEIGHT_CEILING};
inline constexpr uint64_t BLOCK_SIZE_CEILING{BlockWeightLimits{FLEX_WEIGHT_CEILING}.max_block_serialized_size};
inline constexpr uint64_t BLOCK_SIGOPS_CEILING{BlockWeightLimits{FLEX_WEIGHT_CEILING}.max_block_sigops_cost};
/** The least weight a template keeps free for the header and the coinbase. */
inline constexpr uint64_t MINIMUM_BLOCK_RESERVED_WEIGHT{2000};
inline constexpr uint64_t DEFAULT_BLOCK_RESERVED_SIZE{1000};
inline constexpr uint64_t DEFAULT_BLOCK_RESERVED_WEIGHT{8000};
inline constexpr uint64_t DEFAULT_COINBASE_OUTPUT_MAX_ADDITIONAL_SIGOPS{400};
inline constexpr uint64_t DEFAULT_BLOCK_MAX_WEIGHT{2'400'000};
inline constexpr int64_t DEFAULT_BLOCK_PRIORITY_SIZE{100'000};
/** Priorities at or below this end the priority area once such an entry is in it. */
inline constexpr double PRIORITY_AREA_FLOOR{57'600'000.0};

/** The options of one block template. */
struct BlockAssemblerOptions {
    bool use_mempool{true};
    uint64_t block_reserved_size{DEFAULT_BLOCK_RESERVED_SIZE};
    uint64_t block_reserved_weight{DEFAULT_BLOCK_RESERVED_WEIGHT};
    uint64_t coinbase_output_max_additional_sigops{DEFAULT_COINBASE_OUTPUT_MAX_ADDITIONAL_SIGOPS};
    /** A version-0 witness key-hash output to the all-zero key hash. */
    CScript coinbase_output_script{CScript{} << OP_0 << std::vector<unsigned char>(20, 0)};
    uint64_t nBlockMaxWeight{DEFAULT_BLOCK_MAX_WEIGHT};
    /** Below BLOCK_SIZE_CEILING this switches serialized-size accounting on. */
    uint64_t nBlockMaxSize{BLOCK_SIZE_CEILING};
    CFeeRate blockMinFeeRate{0};
    bool test_block_validity{true};
    bool print_priority{false};
    /** Only the two low bits count: 0 blake2b, 1 sha256d, 2 fp8gym, 3 poseidon2. */
    uint8_t work_kind{0};
};

/** Lays the node's block-creation options over `options`: -blockmaxweight (which also switches
 *  size accounting off again), -blockmaxsize, -blockmintxfee (a value that is no amount is
 *  ignored), -printpriority, then -blockreservedweight, which always wins. */
void ReadBlockCreateOptions(const ArgsManager& args, BlockAssemblerOptions& options);

/** True when Clamped would accept `options`: what callers check, with an error of their own,
 *  before amounts from outside reach an assembler. */
bool OptionsWithinBounds(const BlockAssemblerOptions& options);

/** `options` checked against the ceilings, with both maxima raised to at least the reserved
 *  amounts (never lowered). A failed check throws NonFatalCheckError naming the condition. */
BlockAssemblerOptions Clamped(BlockAssemblerOptions options);

/** A candidate block with what its miner needs to know about each transaction. */
struct CBlockTemplate {
    CBlock block;
    /** Base fee per transaction; entry 0 (the coinbase) holds minus the sum of the others. */
    std::vector<CAmount> vTxFees;
    /** Signature-operation cost per transaction. */
    std::vector<int64_t> vTxSigOpsCost;
    /** Coin-age priority per transaction, only with print_priority (entry 0 then -1.0). */
    std::vector<double> vTxPriorities;
    /** The witness commitment script added to the coinbase; empty when none was added. */
    std::vector<unsigned char> vchCoinbaseCommitment;
    /** Modified fees and virtual size of each package the fee-rate pass took, in order. */
    std::vector<FeeFrac> m_package_feerates;
};

/** A pool entry whose ancestor totals shrank because some of its ancestors are in the block. */
struct ModifiedPackageEntry {
    explicit ModifiedPackageEntry(CTxMemPool::txiter entry)
        : iter{entry},
          nSizeWithAncestors{static_cast<uint64_t>(entry->GetSizeWithAncestors())},
          nModFeesWithAncestors{entry->GetModFeesWithAncestors()},
          nSigOpCostWithAncestors{entry->GetSigOpCostWithAncestors()}
    {
    }

    CTxMemPool::txiter iter;
    uint64_t nSizeWithAncestors;
    CAmount nModFeesWithAncestors;
    int64_t nSigOpCostWithAncestors;
};

/** Best first by the lower of a transaction's own and its package's fee rate; equal rates by
 *  ascending txid (stored-byte order). Takes modified entries and pool entries alike. */
struct CompareByAncestorFeeRate {
    bool operator()(const ModifiedPackageEntry& a, const ModifiedPackageEntry& b) const;
    bool operator()(const ModifiedPackageEntry& a, const CTxMemPoolEntry& b) const;
};

/** Fewer in-pool ancestors first, then txid: parents before children. */
struct CompareByAncestorCount {
    bool operator()(const CTxMemPool::txiter& a, const CTxMemPool::txiter& b) const;
};

struct modified_by_entry {};
struct modified_by_feerate {};

/** The modified entries of one selection pass: unique by pool entry, and by fee rate. */
using ModifiedPackageSet = boost::multi_index_container<
    ModifiedPackageEntry,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<modified_by_entry>,
            boost::multi_index::member<ModifiedPackageEntry, CTxMemPool::txiter, &ModifiedPackageEntry::iter>,
            CompareIteratorByHash>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<modified_by_feerate>,
                                               boost::multi_index::identity<ModifiedPackageEntry>,
                                               CompareByAncestorFeeRate>>>;

class BlockAssembler
{
public:
    /** `mempool` may be null; it is ignored unless use_mempool. Applies Clamped to `options`. */
    BlockAssembler(Chainstate& chainstate, const CTxMemPool* mempool, const BlockAssemblerOptions& options,
                   NodeContext& node);

    /** A new template on the active tip. Every call starts afresh; the assembler keeps nothing
     *  of the template it returns. Takes cs_main, then the pool's lock. */
    std::shared_ptr<CBlockTemplate> CreateNewBlock();

    const BlockAssemblerOptions& Options() const { return m_options; }
    uint64_t BlockWeightCap() const { return nBlockWeightCap; }

    // What the last template held, across assemblers; written and read under cs_main. The size
    // is empty after a template built without size accounting.
    inline static std::optional<uint64_t> m_last_block_num_txs{};
    inline static std::optional<uint64_t> m_last_block_weight{};
    inline static std::optional<uint64_t> m_last_block_size{};

    // ---- Selection (the pool's lock and cs_main held) --------------------------------------

    /** The coin-age priority area, before the fee-rate pass; counts each addition as a package. */
    void addPriorityTxs(const CTxMemPool& mempool, int& packages_selected) EXCLUSIVE_LOCKS_REQUIRED(mempool.cs);
    /** The ancestor fee-rate package pass, on whatever the priority pass left. */
    void addPackageTxs(const CTxMemPool& mempool, int& packages_selected, int& descendants_updated)
        EXCLUSIVE_LOCKS_REQUIRED(mempool.cs);
    /** True when a package of `package_size` virtual bytes and `package_sigops` cost fits the
     *  remaining weight and signature-operation budget. */
    bool TestPackage(uint64_t package_size, int64_t package_sigops) const;
    /** True when every transaction is final and, with size accounting, the package fits the
     *  remaining serialized size. */
    bool CheckPackageTransactions(const CTxMemPool::setEntries& package) const;
    /** Appends one entry to the template and to the running totals. */
    void AddToBlock(const CTxMemPool& mempool, CTxMemPool::txiter entry) EXCLUSIVE_LOCKS_REQUIRED(mempool.cs);

private:
    void ResetBlock();
    /** Any in-pool parent of `entry` not yet in the block. */
    bool isStillDependent(const CTxMemPool& mempool, CTxMemPool::txiter entry) const
        EXCLUSIVE_LOCKS_REQUIRED(mempool.cs);
    /** The priority pass's budget tests, marking the block finished near its limits. */
    bool TestPriorityTxForBlock(CTxMemPool::txiter entry);
    /** Reduces the descendants of `added` by what entered the block; returns the updates made. */
    int UpdateModifiedDescendants(const CTxMemPool& mempool, const CTxMemPool::setEntries& added,
                                  ModifiedPackageSet& modified) const EXCLUSIVE_LOCKS_REQUIRED(mempool.cs);
    void SortPackageForBlock(const CTxMemPool::setEntries& package, std::vector<CTxMemPool::txiter>& sorted) const;
    void DropEntriesInBlock(CTxMemPool::setEntries& entries) const;
    const ArgsManager& Args() const;

    std::shared_ptr<CBlockTemplate> pblocktemplate;
    bool fNeedSizeAccounting{false};
    uint64_t nBlockWeight{0};
    uint64_t nBlockSize{0};
    uint64_t nBlockTx{0};
    uint64_t nBlockSigOpsCost{0};
    CAmount nBlockFees{0};
    CTxMemPool::setEntries inBlock;
    int nHeight{0};
    int64_t nLockTimeCutoff{0};
    const CChainParams& chainparams;
    const CTxMemPool* const m_mempool;
    Chainstate& m_chainstate;
    NodeContext& m_node;
    int nLastFewTxs{0};
    bool fBlockFinished{false};
    const BlockAssemblerOptions m_options;
    uint64_t nBlockWeightCap{0};
};

/** The earliest time the block after `prev` may carry: its median time past + 1, and on the
 *  first block of a retarget interval at least prev's time - 600. */
int64_t GetMinimumTime(const CBlockIndex* prev, int64_t retarget_interval);

/** Moves the header's time forward to max(GetMinimumTime, now), never back; on networks with
 *  minimum-difficulty blocks recomputes nBits. Returns the candidate time minus the old time. */
int64_t UpdateBlockTime(CBlockHeader* header, const CChainParams& chainparams, const CBlockIndex* prev);

/** After the caller changed a template's transactions: replaces the coinbase's witness
 *  commitment with a fresh one and recomputes txcount and the merkle root. A block without a
 *  coinbase, or whose coinbase carries no commitment, is refused with std::invalid_argument and
 *  left unchanged. Takes cs_main around the block-index lookup. */
void RefreshBlockCommitments(CBlock& block, ChainstateManager& chainman);

} // namespace node

#endif
