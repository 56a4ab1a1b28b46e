/*
 * Finds the lowest block of the active chain from which an unsynced index has to read, checks that
 * block data runs unbroken from the tip down to it, then starts the sync threads. One check at the
 * lowest block also covers the indexes that start higher. It comes before the first start, so when
 * data is missing no thread is running yet.
 */
#include <index/startup.h>

#include <index/base.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/ui_interface.h>
#include <util/check.h>
#include <validation.h>

bool StartIndexBackgroundSync(node::NodeContext& node)
{
    ChainstateManager& chainman = *Assert(node.chainman);
    const Chainstate& chainstate = *WITH_LOCK(::cs_main, return &chainman.ActiveChainstate());
    const CChain& index_chain = chainstate.m_chain;

    // The oldest block any lagging index starts from; null with `genesis_start` when one has to
    // start from the beginning.
    const CBlockIndex* start_block{nullptr};
    const BaseIndex* start_index{nullptr};
    bool genesis_start{false};
    for (const BaseIndex* index : node.indexes) {
        const IndexSummary summary = index->GetSummary();
        if (summary.synced) continue;

        LOCK(::cs_main);
        const CBlockIndex* pindex = chainman.m_blockman.LookupBlockIndex(summary.best_block_hash);
        // A best block on a stale branch counts from where that branch leaves the active chain: at
        // height 105 on a branch that forked after 100, the index starts from 100.
        if (pindex && !index_chain.Contains(pindex)) pindex = index_chain.FindForkPoint(pindex);
        if (!pindex) {
            // No start can be lower than genesis, so the remaining indexes need not be asked.
            genesis_start = true;
            start_index = index;
            break;
        }
        // Strictly lower, so a tie keeps the earlier index: with lagging indexes at 300, 120 and
        // 120, the error names the second.
        if (!start_block || pindex->nHeight < start_block->nHeight) {
            start_block = pindex;
            start_index = index;
        }
    }

    if (start_block || genesis_start) {
        const bool has_data = WITH_LOCK(::cs_main, {
            const CBlockIndex* start = genesis_start ? Assert(index_chain.Genesis()) : start_block;
            const CBlockIndex* tip = index_chain.Tip();
            return tip && chainman.m_blockman.HasContiguousBlockData(*tip, *start);
        });
        // Shown without the chain's lock: the box waits for the user, and RPC calls meanwhile
        // would wait for the lock.
        if (!has_data) {
            return ShowInitError(tinyformat::FormatBilingual(
                TranslateLiteral("Index \"%s\" needs block data that has been pruned.\nRestart with -reindex to rebuild "
                                 "(re-downloading the entire blockchain), or %s to disable."),
                start_index->GetName(), start_index->GetDisableHint()));
        }
    }

    for (BaseIndex* index : node.indexes) {
        if (!index->StartBackgroundSync()) return false;
    }
    return true;
}
