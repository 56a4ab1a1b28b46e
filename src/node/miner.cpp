/*
 * Turns the node's options and the active tip into an unsolved block, and can later bring such a
 * block's time and commitments up to date. Options are read, tested against the ceilings and
 * clamped when an assembler is constructed. A build resets the running totals, sets the height,
 * weight cap and lock-time cutoff that the selection passes read, and lets those passes append
 * transactions. Only then is the coinbase made, since it pays out the fees they summed, followed
 * by the header's time and target and an optional validity test.
 */
#include <node/miner.h>

#include <common/args.h>
#include <consensus/merkle.h>
#include <consensus/work/work_kind.h>
#include <kernel/chain.h>
#include <kernel/chainparams.h>
#include <kernel/pow.h>
#include <kernel/tx_verify.h>
#include <node/context.h>
#include <node/validation_signals.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/moneystr.h>
#include <util/serialize.h>
#include <util/time.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace node {

void ReadBlockCreateOptions(const ArgsManager& args, BlockAssemblerOptions& options)
{
    // The order of the first two options matters: with both given, the size limit read second
    // replaces the ceiling set here. A negative number wraps in the unsigned cast, -1 becoming
    // 2^64 - 1, and is left to the bounds check.
    if (args.IsArgSpecified("-blockmaxweight")) {
        options.nBlockMaxWeight =
            static_cast<uint64_t>(args.GetIntValue("-blockmaxweight", static_cast<int64_t>(DEFAULT_BLOCK_MAX_WEIGHT)));
        // A weight limit given alone means the operator wants no size limit.
        options.nBlockMaxSize = BLOCK_SIZE_CEILING;
    }
    if (args.IsArgSpecified("-blockmaxsize")) {
        options.nBlockMaxSize =
            static_cast<uint64_t>(args.GetIntValue("-blockmaxsize", static_cast<int64_t>(BLOCK_SIZE_CEILING)));
    }
    if (const auto text = args.GetOptionalArg("-blockmintxfee")) {
        // Start-up refuses a value that is no amount; one that slips through changes nothing.
        if (const auto amount = ParseCoinAmount(*text)) options.blockMinFeeRate = CFeeRate{*amount};
    }
    options.print_priority = args.GetBoolValue("-printpriority", options.print_priority);
    options.block_reserved_weight = static_cast<uint64_t>(
        args.GetIntValue("-blockreservedweight", static_cast<int64_t>(options.block_reserved_weight)));
}

// Takes the larger of each maximum and its reserve because Clamped raises the maxima the same way
// before testing them. The two functions must change together, or options accepted here would
// throw there.
bool OptionsWithinBounds(const BlockAssemblerOptions& options)
{
    return options.block_reserved_size <= BLOCK_SIZE_CEILING && options.block_reserved_weight <= BLOCK_WEIGHT_CEILING &&
           options.block_reserved_weight >= MINIMUM_BLOCK_RESERVED_WEIGHT &&
           options.coinbase_output_max_additional_sigops <= BLOCK_SIGOPS_CEILING &&
           std::max(options.nBlockMaxSize, options.block_reserved_size) <= BLOCK_SIZE_CEILING &&
           std::max(options.nBlockMaxWeight, options.block_reserved_weight) <= BLOCK_WEIGHT_CEILING;
}

BlockAssemblerOptions Clamped(BlockAssemblerOptions options)
{
    // The names are those the failed-check texts show.
    constexpr uint64_t size_ceiling{BLOCK_SIZE_CEILING};
    constexpr uint64_t weight_ceiling{BLOCK_WEIGHT_CEILING};
    constexpr int64_t sigops_cap{static_cast<int64_t>(BLOCK_SIGOPS_CEILING)};
    CHECK_NONFATAL(options.block_reserved_size <= size_ceiling);
    CHECK_NONFATAL(options.block_reserved_weight <= weight_ceiling);
    CHECK_NONFATAL(options.block_reserved_weight >= MINIMUM_BLOCK_RESERVED_WEIGHT);
    CHECK_NONFATAL(sigops_cap >= 0);
    CHECK_NONFATAL(options.coinbase_output_max_additional_sigops <= static_cast<uint64_t>(sigops_cap));
    // Only raised: a reserve above the maximum leaves room for the coinbase alone.
    options.nBlockMaxSize = std::max(options.nBlockMaxSize, options.block_reserved_size);
    CHECK_NONFATAL(options.nBlockMaxSize <= size_ceiling);
    // With a maximum of 1000 and a reserve of 8000 this gives 8000, and since the running weight
    // also starts at 8000, no package can pass TestPackage.
    options.nBlockMaxWeight = std::max(options.nBlockMaxWeight, options.block_reserved_weight);
    CHECK_NONFATAL(options.nBlockMaxWeight <= weight_ceiling);
    return options;
}

BlockAssembler::BlockAssembler(Chainstate& chainstate, const CTxMemPool* mempool, const BlockAssemblerOptions& options,
                               NodeContext& node)
    : chainparams{chainstate.m_chainman.GetParams()},
      m_mempool{options.use_mempool ? mempool : nullptr},
      m_chainstate{chainstate},
      m_node{node},
      m_options{Clamped(options)}
{
    fNeedSizeAccounting = m_options.nBlockMaxSize < BLOCK_SIZE_CEILING;
    nBlockWeightCap = m_options.nBlockMaxWeight;
}

const ArgsManager& BlockAssembler::Args() const
{
    // Without an option store every option reads as its default.
    static const ArgsManager no_options;
    return m_node.args ? *m_node.args : no_options;
}

void BlockAssembler::ResetBlock()
{
    inBlock.clear();
    // The totals start at the reserves, not at zero, because the coinbase is never run through
    // AddToBlock: its room has to be counted before the first transaction is tried.
    nBlockSize = m_options.block_reserved_size;
    nBlockWeight = m_options.block_reserved_weight;
    nBlockSigOpsCost = m_options.coinbase_output_max_additional_sigops;
    nBlockTx = 0;
    nBlockFees = 0;
    nLastFewTxs = 0;
    fBlockFinished = false;
}

std::shared_ptr<CBlockTemplate> BlockAssembler::CreateNewBlock()
{
    const auto time_start = std::chrono::steady_clock::now();
    ResetBlock();
    pblocktemplate = std::make_shared<CBlockTemplate>();
    CBlock& block = pblocktemplate->block;

    // The coinbase's place; it is built once the fees are known.
    block.vtx.emplace_back();
    // Entry i of these vectors describes vtx[i], so each needs a placeholder for the coinbase. The
    // first two are overwritten below; the priority stays -1.0.
    pblocktemplate->vTxFees.push_back(-1);
    pblocktemplate->vTxSigOpsCost.push_back(-1);
    if (m_options.print_priority) pblocktemplate->vTxPriorities.push_back(-1.0);

    // Held until the function returns, so the tip that fixes height, cutoff and target is still
    // the tip when the block is tested.
    LOCK(::cs_main);
    CBlockIndex* const pindexPrev = Assert(m_chainstate.m_chain.Tip());
    const Consensus::Params& consensus = chainparams.GetConsensus();
    nHeight = pindexPrev->nHeight + 1;

    nBlockWeightCap = std::min(m_options.nBlockMaxWeight,
                               NextBlockWeightLimit(pindexPrev->m_weight_limit, pindexPrev->m_full_blocks,
                                                    pindexPrev->m_empty_blocks, nHeight, consensus.nHalvingInterval)
                                   .limit);

    block.header_v2 = true;
    block.nVersion = m_chainstate.m_chainman.m_versionbitscache.ComputeVersion(pindexPrev, consensus);
    const uint8_t kind_id = m_options.work_kind & 3;
    SetWorkKind(block, kind_id);
    if (const Consensus::WorkKind* kind = GetWorkKindById(kind_id)) kind->ClearExtensionFields(block);
    if (consensus.fNoRetargeting) {
        block.nVersion = static_cast<int32_t>(Args().GetIntValue("-blockversion", block.nVersion));
    }

    block.nTime = static_cast<uint32_t>(GetTimeSeconds());
    // Finality is judged against the tip's median time past, not the block's own time, so moving
    // nTime later cannot turn a selected transaction non-final.
    nLockTimeCutoff = MedianTimePastOf(*pindexPrev);

    int packages_selected = 0;
    int descendants_updated = 0;
    if (m_mempool) {
        // inBlock keeps pool iterators after this lock is released, so nothing past this scope may
        // dereference them; the next ResetBlock merely clears the set.
        LOCK(m_mempool->cs);
        addPriorityTxs(*m_mempool, packages_selected);
        addPackageTxs(*m_mempool, packages_selected, descendants_updated);
    }
    const auto time_selected = std::chrono::steady_clock::now();

    m_last_block_num_txs = nBlockTx;
    m_last_block_weight = nBlockWeight;
    m_last_block_size = fNeedSizeAccounting ? std::optional<uint64_t>{nBlockSize} : std::nullopt;

    CMutableTransaction coinbase;
    coinbase.version = 2;
    coinbase.nLockTime = 0;
    coinbase.vin.resize(1);
    coinbase.vin[0].prevout.SetNull();
    coinbase.vin[0].scriptSig = CoinbaseHeightScript(nHeight) << OP_0;
    coinbase.vout.resize(1);
    coinbase.vout[0].scriptPubKey = m_options.coinbase_output_script;
    // Fees of 3000 and 2000 add 5000 to the subsidy here and put -5000 in vTxFees[0]. The sum is
    // of base fees, so a prioritised transaction does not inflate the payout.
    coinbase.vout[0].nValue = nBlockFees + BlockSubsidyAtHeight(nHeight, consensus);
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    // Needs the complete transaction list and the coinbase in vtx[0], to which it adds its output.
    // The signature-operation count below is taken afterwards, on the finished coinbase.
    pblocktemplate->vchCoinbaseCommitment = m_chainstate.m_chainman.BuildCoinbaseWitnessCommitment(block, pindexPrev);
    pblocktemplate->vTxFees[0] = -nBlockFees;

    LogInfo("CreateNewBlock(): total size: %u block weight: %u txs: %u fees: %ld sigops %d\n",
            CheckedSerializeSize(block, TX_WITH_WITNESS), GetBlockWeight(block), nBlockTx, nBlockFees,
            nBlockSigOpsCost);

    block.hashPrevBlock = pindexPrev->GetBlockHash();
    block.height = block.header_v2 ? nHeight : 0;
    UpdateBlockTime(&block, chainparams, pindexPrev);
    block.txcount = block.header_v2 ? static_cast<uint32_t>(block.vtx.size()) : 0;
    // UpdateBlockTime recomputes nBits only on minimum-difficulty networks, so this covers the
    // others. It follows the time update because the target may depend on the time.
    block.nBits = NextBitsForHeader(pindexPrev, block, consensus);
    block.nNonce = 0;
    pblocktemplate->vTxSigOpsCost[0] = WITNESS_SCALE_FACTOR * int64_t{CountLegacySigOps(*block.vtx[0])};

    if (m_options.test_block_validity) {
        BlockValidationState state;
        if (!TestBlockValidity(state, chainparams, m_chainstate, block, pindexPrev, /*fCheckPOW=*/false,
                               /*fCheckMerkleRoot=*/false)) {
            throw std::runtime_error(tinyformat::format("%s: TestBlockValidity failed: %s", "CreateNewBlock", state.ToString()));
        }
    }
    const auto time_end = std::chrono::steady_clock::now();

    const auto ms = [](auto duration) { return std::chrono::duration<double, std::milli>(duration).count(); };
    LogDebug(VLLog::BENCH,
             "CreateNewBlock() packages: %.2fms (%d packages, %d updated descendants), validity: %.2fms (total %.2fms)\n",
             ms(time_selected - time_start), packages_selected, descendants_updated, ms(time_end - time_selected),
             ms(time_end - time_start));

    // Raised with cs_main still held, and before the move below, which leaves the member null.
    if (m_node.validation_signals) m_node.validation_signals->NewBlockTemplate(pblocktemplate);
    return std::move(pblocktemplate);
}

int64_t GetMinimumTime(const CBlockIndex* prev, int64_t retarget_interval)
{
    int64_t min_time = MedianTimePastOf(*prev) + 1;
    // The first block of a retarget interval may not reach further back than the timewarp rule
    // lets it.
    if ((int64_t{prev->nHeight} + 1) % retarget_interval == 0) {
        // With an interval of 2016 and prev at height 2015 the rule applies: a median time of 1000
        // gives 1001, a prev time of 5000 gives 4400, and 4400 is returned.
        min_time = std::max<int64_t>(min_time, int64_t{prev->nTime} - MAX_TIMEWARP);
    }
    return min_time;
}

int64_t UpdateBlockTime(CBlockHeader* header, const CChainParams& chainparams, const CBlockIndex* prev)
{
    const Consensus::Params& consensus = chainparams.GetConsensus();
    const int64_t old_time = header->nTime;
    const int64_t new_time = std::max(GetMinimumTime(prev, consensus.RetargetInterval()), GetTimeSeconds());
    // A header at 1000 with a candidate time of 990 keeps its 1000 and the function returns -10,
    // so a negative result means the header was already ahead.
    if (old_time < new_time) header->nTime = static_cast<uint32_t>(new_time);
    // A minimum-difficulty target depends on the time.
    if (consensus.fMinDifficultyBlocks) header->nBits = NextBitsForHeader(prev, *header, consensus);
    return new_time - old_time;
}

void RefreshBlockCommitments(CBlock& block, ChainstateManager& chainman)
{
    // Both checks come before the first write, which is what leaves a refused block unchanged.
    if (block.vtx.empty()) throw std::invalid_argument("RefreshBlockCommitments: the block has no coinbase");
    const std::optional<size_t> commitment = GetWitnessCommitmentIndex(block);
    if (!commitment) throw std::invalid_argument("RefreshBlockCommitments: the coinbase has no witness commitment");

    // Shared transactions are immutable, so the coinbase is edited as a copy and put back under a
    // new reference. The old commitment covers the former transaction list and has to go before a
    // new one is built.
    CMutableTransaction coinbase{*block.vtx[0]};
    coinbase.vout.erase(coinbase.vout.begin() + static_cast<std::ptrdiff_t>(*commitment));
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));

    const CBlockIndex* prev;
    {
        LOCK(::cs_main);
        prev = chainman.m_blockman.LookupBlockIndex(block.hashPrevBlock);
    }
    chainman.BuildCoinbaseWitnessCommitment(block, prev);
    block.txcount = block.header_v2 ? static_cast<uint32_t>(block.vtx.size()) : 0;
    // Comes last, because the new commitment changes the coinbase's txid and with it the root.
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
}

} // namespace node
