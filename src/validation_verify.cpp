// Re-checking the most recent blocks of a chain state against its coins (start-up and the
// verifychain command). Nothing is changed: disconnecting and reconnecting run on a scratch cache.

#include <validation.h>

#include <kernel/notifications_interface.h>
#include <node/undo.h>
#include <util/logging.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation_disconnect.h>

#include <algorithm>
#include <cstdint>

namespace {

/** Percent done, truncated and kept within 1..99 so that the display neither shows nothing nor
 *  claims to be finished. */
int ClampedPercent(int64_t percent) { return static_cast<int>(std::clamp<int64_t>(percent, 1, 99)); }

} // namespace

CVerifyDB::CVerifyDB(kernel::Notifications& notifications) : m_notifications{notifications}
{
    m_notifications.progress(TranslateLiteral("Verifying blocks…"), 0, false);
}

CVerifyDB::~CVerifyDB()
{
    m_notifications.progress(bilingual_str{}, 100, false);
}

VerifyDBResult CVerifyDB::VerifyDB(Chainstate& chainstate, const Consensus::Params& consensus_params,
                                   CCoinsView& coinsview, int nCheckLevel, int nCheckDepth)
{
    LOCK(::cs_main);
    CChain& chain = chainstate.m_chain;
    node::BlockManager& blockman = chainstate.m_blockman;
    const util::SignalInterrupt& interrupt = chainstate.m_chainman.m_interrupt;
    if (!chain.Tip() || !chain.Tip()->pprev) return VerifyDBResult::VERIFY_OK;

    const int height = chain.Height();
    if (nCheckDepth <= 0 || nCheckDepth > height) nCheckDepth = height;
    nCheckLevel = std::clamp(nCheckLevel, 0, 4);
    LogInfo("Verifying last %i blocks at level %i\n", nCheckDepth, nCheckLevel);
    LogInfo("Verification progress: 0%%\n");

    CCoinsViewCache coins{&coinsview};
    int last_logged_tens = 0;
    const auto report = [&](int percent) {
        if (percent / 10 > last_logged_tens) {
            LogInfo("Verification progress: %d%%\n", percent);
            last_logged_tens = percent / 10;
        }
        m_notifications.progress(TranslateLiteral("Verifying blocks…"), percent, false);
    };

    const bool from_snapshot = chainstate.m_from_snapshot_blockhash.has_value();
    const int64_t walk_share = nCheckLevel >= 4 ? 50 : 100;
    CBlockIndex* pindex = chain.Tip();
    //! Where the coins of the scratch cache stand: level 3 disconnects only down to the first
    //! block it cannot disconnect, and level 4 connects again from there.
    CBlockIndex* disconnected_to = pindex;
    bool level3_stopped = false;
    const CBlockIndex* failure = nullptr;
    int good_transactions = 0;
    bool skipped_level3 = false;
    bool missing_blocks = false;
    BlockValidationState state;
    for (; pindex->pprev; pindex = pindex->pprev) {
        report(ClampedPercent(int64_t{height - pindex->nHeight} * walk_share / nCheckDepth));
        if (pindex->nHeight <= height - nCheckDepth) break;
        // Below pruned data or a snapshot's base nothing more is stored.
        if ((blockman.IsPruneMode() || from_snapshot) && !(pindex->nStatus & BLOCK_HAVE_DATA) &&
            !blockman.m_dropped_data.contains(pindex)) {
            LogInfo("VerifyDB(): block verification stopping at height %d (no data). This could be due to pruning "
                    "or use of an assumeutxo snapshot.\n",
                    pindex->nHeight);
            missing_blocks = true;
            break;
        }
        // Data dropped as unreadable (and undo data dropped, without which the block cannot be
        // disconnected) is absent only until fetched again or rebuilt: the blocks below are
        // still read, so that every unreadable record within the depth is found at one start.
        const bool has_data = pindex->nStatus & BLOCK_HAVE_DATA;
        if ((!has_data || (nCheckLevel >= 3 && !(pindex->nStatus & BLOCK_HAVE_UNDO))) && !level3_stopped) {
            LogInfo("VerifyDB(): block verification goes on below height %d without %s: a record that could not be "
                    "read is not there yet.\n",
                    pindex->nHeight, has_data ? "undo data" : "data");
            missing_blocks = true;
            level3_stopped = true;
        }
        CBlock block;
        // From level 1 a record that reads but does not match its header is damaged data too: the
        // block was checked when it was stored, so only the disk can have changed it since.
        if (has_data && !(nCheckLevel >= 1 ? ReadIntactBlock(blockman, consensus_params, block, *pindex,
                                                             /*low_priority=*/true)
                                           : blockman.ReadBlock(block, *pindex, /*low_priority=*/true))) {
            LogError("Verification error: ReadBlock failed at %d, hash=%s", pindex->nHeight, pindex->GetBlockHash().ToString());
            m_unreadable = {pindex, /*undo=*/false};
            return VerifyDBResult::VERIFY_UNREADABLE;
        }
        if (has_data && nCheckLevel >= 1 && !CheckBlock(block, state, consensus_params)) {
            LogError("Verification error: found bad block at %d, hash=%s (%s)", pindex->nHeight,
                     pindex->GetBlockHash().ToString(), state.ToString());
            m_bad_block_data = true;
            return VerifyDBResult::VERIFY_CORRUPTED;
        }
        if (nCheckLevel >= 2 && (pindex->nStatus & BLOCK_HAVE_UNDO)) {
            CBlockUndo undo;
            if (!blockman.ReadBlockUndo(undo, *pindex)) {
                LogError("Verification error: found bad undo data at %d, hash=%s", pindex->nHeight,
                         pindex->GetBlockHash().ToString());
                m_unreadable = {pindex, /*undo=*/true};
                return VerifyDBResult::VERIFY_UNREADABLE;
            }
        }
        if (nCheckLevel >= 3 && !level3_stopped) {
            // Disconnecting pulls every coin the blocks touch into the scratch cache.
            const size_t usage = coins.DynamicMemoryUsage() + chainstate.CoinsTip().DynamicMemoryUsage();
            if (usage > chainstate.m_coinstip_cache_size_bytes) {
                skipped_level3 = true;
            } else {
                assert(coins.GetBestBlock() == pindex->GetBlockHash());
                const DisconnectResult result = chainstate.DisconnectBlock(block, pindex, coins);
                if (result == DISCONNECT_FAILED) {
                    LogError("Verification error: irrecoverable inconsistency in block data at %d, hash=%s",
                             pindex->nHeight, pindex->GetBlockHash().ToString());
                    return VerifyDBResult::VERIFY_CORRUPTED;
                }
                if (result == DISCONNECT_UNCLEAN) {
                    good_transactions = 0;
                    failure = pindex;
                } else {
                    good_transactions += static_cast<int>(block.vtx.size());
                }
                disconnected_to = pindex->pprev;
            }
        }
        if (interrupt) return VerifyDBResult::VERIFY_INTERRUPTED;
    }

    if (failure) {
        LogError("Verification error: coin database inconsistencies found (last %i blocks, %i good transactions before that)",
                 height - failure->nHeight + 1, good_transactions);
        m_coins_inconsistent = true;
        return VerifyDBResult::VERIFY_CORRUPTED;
    }
    if (skipped_level3) {
        LogWarning("Skipped verification of level >=3 (insufficient database cache size). Consider increasing -dbcache.");
    }
    const int block_count = height - pindex->nHeight;

    if (nCheckLevel >= 4 && !skipped_level3) {
        pindex = disconnected_to;
        while (pindex != chain.Tip()) {
            report(ClampedPercent(100 - int64_t{height - pindex->nHeight} * 50 / nCheckDepth));
            pindex = chain[pindex->nHeight + 1];
            CBlock block;
            if (!blockman.ReadBlock(block, *pindex, /*low_priority=*/true)) {
                LogError("Verification error: ReadBlock failed at %d, hash=%s", pindex->nHeight,
                         pindex->GetBlockHash().ToString());
                m_unreadable = {pindex, /*undo=*/false};
                return VerifyDBResult::VERIFY_UNREADABLE;
            }
            if (!chainstate.ConnectBlock(block, state, pindex, coins)) {
                LogError("Verification error: found unconnectable block at %d, hash=%s (%s)", pindex->nHeight,
                         pindex->GetBlockHash().ToString(), state.ToString());
                return VerifyDBResult::VERIFY_CORRUPTED;
            }
            if (interrupt) return VerifyDBResult::VERIFY_INTERRUPTED;
        }
    }

    LogInfo("Verification: No coin database inconsistencies in last %i blocks (%i transactions)\n", block_count,
            good_transactions);
    if (skipped_level3) return VerifyDBResult::VERIFY_SKIPPED_LEVEL3;
    if (missing_blocks) return VerifyDBResult::VERIFY_SKIPPED_MISSING_BLOCKS;
    return VerifyDBResult::VERIFY_OK;
}
