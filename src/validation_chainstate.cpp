// The chain states of the manager: roles, the weight-limit horizon of the tip, the end of initial
// block download, the verification-progress estimate, start-up loading of the index state and the
// height range a chain state may prune.

#include <validation.h>

#include <consensus/params.h>
#include <consensus/weight_limit.h>
#include <kernel/chainparams.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/signalinterrupt.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <chrono>

// Works out which chain states are in use and what follows from that for roles, pruning, the
// weight limit and start-up. GetAll leaves out disabled chain states, and the active pointer tells
// a snapshot chain state from the background one beside it. LoadBlockIndexState reads the index
// and then offers its entries to the chain states that GetAll returns, so these must exist before
// it runs. UpdateIBDStatus and GuessVerificationProgress judge how far the chain has come, the
// first as a latch that does not go back.
std::vector<Chainstate*> ChainstateManager::GetAll()
{
    LOCK(::cs_main);
    std::vector<Chainstate*> out;
    if (m_ibd_chainstate && !m_ibd_chainstate->m_disabled) out.push_back(m_ibd_chainstate.get());
    if (m_snapshot_chainstate && !m_snapshot_chainstate->m_disabled) out.push_back(m_snapshot_chainstate.get());
    return out;
}

const CBlockIndex* ChainstateManager::GetSnapshotBaseBlock() const
{
    // Read without cs_main. The base is known through the active chain state alone, so the result
    // is null whenever that one did not come from a snapshot.
    const Chainstate* const active = m_active_chainstate.load(std::memory_order_acquire);
    if (!active || !active->m_from_snapshot_blockhash) return nullptr;
    return Assert(m_blockman.LookupBlockIndex(*active->m_from_snapshot_blockhash));
}

ChainstateRole Chainstate::CurrentRole() const
{
    // A chain state left on its own is NORMAL even if it came from a snapshot.
    if (m_chainman.GetAll().size() <= 1) return ChainstateRole::NORMAL;
    return this == &m_chainman.ActiveChainstate() ? ChainstateRole::SNAPSHOT : ChainstateRole::BACKGROUND;
}

std::string Chainstate::Describe() const
{
    const CBlockIndex* tip = m_chain.Tip();
    return tinyformat::format("Chainstate [%s] @ height %d (%s)", m_from_snapshot_blockhash ? "snapshot" : "ibd",
                       tip ? tip->nHeight : -1, tip ? tip->GetBlockHash().ToString() : "null");
}

void Chainstate::UpdateWeightLimitHorizon() const
{
    // The limit follows the tip of the active chain state; the background one, lower down, must
    // not overwrite it.
    if (CurrentRole() == ChainstateRole::BACKGROUND) return;
    const CBlockIndex* tip = m_chain.Tip();
    if (!tip) {
        SetTipBlockWeightLimit(FLEX_WEIGHT_START);
        return;
    }
    SetTipBlockWeightLimit(ProjectBlockWeightLimit(tip->m_weight_limit, tip->m_full_blocks, tip->m_empty_blocks,
                                                   tip->nHeight, m_chainman.GetConsensus().nHalvingInterval,
                                                   TIP_WEIGHT_LIMIT_LOOKAHEAD));
}

bool Chainstate::NeedsWitnessRedownload() const
{
    const int segwit_height = m_chainman.GetConsensus().DeploymentHeight(Consensus::BURIED_SEGWIT);
    // A snapshot chain state never stored the blocks up to its base: their coins came with the
    // snapshot, and the background chain state downloads and checks them with their witnesses.
    const CBlockIndex* base =
        m_from_snapshot_blockhash ? m_blockman.LookupBlockIndex(*m_from_snapshot_blockhash) : nullptr;
    // One block without the witness flag is enough for true. An empty chain, or a tip below the
    // activation height, gives false.
    for (const CBlockIndex* entry = m_chain.Tip(); entry && entry != base && entry->nHeight >= segwit_height;
         entry = entry->pprev) {
        if (!(entry->nStatus & BLOCK_OPT_WITNESS)) return true;
    }
    return false;
}

// Returns true while the initial download lasts. Once every condition has been met the result is
// false for good, even if the tip later grows old.
bool ChainstateManager::UpdateIBDStatus()
{
    if (m_ibd_finished.load(std::memory_order_relaxed)) return false;
    if (m_blockman.m_importing || !m_blockman.m_files_indexed) return true;
    LOCK(::cs_main);
    const CBlockIndex* tip = ActiveChain().Tip();
    if (!tip) return true;
    if (tip->nChainWork < MinimumChainWork()) return true;
    // The time is widened to a signed 64-bit value before the comparison. With a maximum age of
    // 100 seconds, a tip 101 seconds old still counts as behind.
    if (int64_t{tip->nTime} < GetTimeSeconds() - m_options.max_tip_age_seconds) return true;
    LogInfo("Leaving InitialBlockDownload (latching to false)\n");
    m_ibd_finished.store(true, std::memory_order_relaxed);
    return false;
}

double ChainstateManager::GuessVerificationProgress(const CBlockIndex* pindex) const
{
    if (!pindex) return 0.0;
    // The lock covers this one read, and the rest works on the copy.
    const uint64_t chain_tx_count = WITH_LOCK(::cs_main, return pindex->m_chain_tx_count);
    if (chain_tx_count == 0) {
        LogDebug(VLLog::LogFlags::VALIDATION,
                 "Block %d has unset m_chain_tx_count. Unable to estimate verification progress.\n", pindex->nHeight);
        return 0.0;
    }
    // The wall clock, not the mockable node clock: the estimate is for the user.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const TxCountEstimate& data = GetParams().GetTxCountEstimate();
    double total;
    // The total is estimated from the stored figures while the block is within their count. With
    // 1000 transactions stored, 2 per second and 100 seconds since, it is 1200, and a block at 600
    // gives 0.5.
    if (chain_tx_count <= data.nTxCount) {
        total = double(data.nTxCount) + (now - double(data.nEstimateTime)) * data.dTxRate;
    } else {
        // Beyond that count the block's own count and time are the better base: 2000 transactions
        // in a block 100 seconds old give 2200, about 0.91.
        total = double(chain_tx_count) + (now - double(pindex->nTime)) * data.dTxRate;
    }
    // A block time ahead of the clock makes the total smaller than the count, hence the cap.
    return std::min(1.0, double(chain_tx_count) / total);
}

util::Result<void> ChainstateManager::LoadBlockIndexState()
{
    // Without indexed files nothing is read, and this counts as success.
    if (!m_blockman.m_files_indexed) return {};
    const Chainstate* const active = m_active_chainstate.load(std::memory_order_acquire);
    const std::optional<uint256> snapshot_hash = active ? active->m_from_snapshot_blockhash : std::nullopt;
    if (util::Result<void> loaded = m_blockman.LoadBlockIndexDB(snapshot_hash); !loaded) return loaded;
    m_blockman.RemoveAlreadyPrunedFiles();

    std::vector<CBlockIndex*> entries = m_blockman.AllBlockIndexEntries();
    std::sort(entries.begin(), entries.end(), node::BlockIndexHeightOrder{});
    const CBlockIndex* base = GetSnapshotBaseBlock();
    for (CBlockIndex* entry : entries) {
        // An interrupt gives an error without text and leaves the sets partly filled.
        if (static_cast<bool>(m_interrupt)) return util::Error{};
        // The snapshot base is offered whatever its validity. Other entries need valid
        // transactions and a chain count, or must be genesis. TryAddBlockIndexCandidate then
        // filters for each chain state.
        if (entry == base ||
            (entry->IsValid(BLOCK_VALID_TRANSACTIONS) && (entry->m_chain_tx_count != 0 || !entry->pprev))) {
            for (Chainstate* chainstate : GetAll()) chainstate->TryAddBlockIndexCandidate(entry);
        }
        if ((entry->nStatus & BLOCK_FAILED_MASK) &&
            (!m_best_invalid_entry || entry->nChainWork > m_best_invalid_entry->nChainWork)) {
            m_best_invalid_entry = entry;
        }
        // Replaced just when the current best orders below the entry, so the result does not
        // depend on the order of the loop.
        if (entry->IsValid(BLOCK_VALID_TREE) && (!m_best_header || node::BlockIndexWorkOrder{}(m_best_header, entry))) {
            m_best_header = entry;
        }
    }
    return {};
}

// Returns the lowest and highest height that may be pruned. At height 1000 with a limit of 900,
// the 288 kept blocks bring the upper end down to 712. The first may exceed the last, as with a
// base at 800, which gives 801 and 712: then no height qualifies.
std::pair<int, int> ChainstateManager::GetPruneRange(const Chainstate& chainstate, int last_height_can_prune) const
{
    const int height = chainstate.m_chain.Height();
    if (height <= 0) return {0, 0};
    int first = 0;
    // While the background chain state is enabled, the blocks up to the base are its to prune, so
    // the active one starts above them.
    if (const CBlockIndex* base = GetSnapshotBaseBlock(); base && &chainstate == m_active_chainstate &&
                                                         m_ibd_chainstate && !m_ibd_chainstate->m_disabled &&
                                                         m_ibd_chainstate.get() != m_active_chainstate) {
        first = base->nHeight + 1;
    }
    // The most recent 288 blocks are always kept for peers that reorganise.
    const int last = std::min(last_height_can_prune, std::max(0, height - node::MIN_BLOCKS_TO_KEEP));
    return {first, last};
}

// Gathers the entries whose header_v2 is unset, leaving out those with a failure mark. Nothing is
// changed, and the pointers still belong to the block manager.
std::vector<CBlockIndex*> CollectNonV2BlockIndexes(ChainstateManager& chainman)
{
    std::vector<CBlockIndex*> out;
    for (CBlockIndex* entry : chainman.m_blockman.AllBlockIndexEntries()) {
        if (!(entry->nStatus & BLOCK_FAILED_MASK) && !entry->header_v2) out.push_back(entry);
    }
    return out;
}
