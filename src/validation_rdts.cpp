// The start-up correction of blocks inherited from a client that accepted classic headers: every
// block-index entry without a version-2 header is declared invalid, with its descendants, and the
// tip moves to the best chain that remains.

#include <validation.h>

#include <util/check.h>
#include <util/logging.h>
#include <util/translation.h>

#include <algorithm>
#include <vector>

bool Chainstate::CorrectRdtsInvalidBlocks(bilingual_str& error)
{
    std::vector<CBlockIndex*> entries;
    {
        LOCK(::cs_main);
        entries = CollectNonV2BlockIndexes(m_chainman);
    }
    // The normal case: every genesis header is version 2, and so is every block accepted since.
    if (entries.empty()) return true;

    // Lowest first, so that one invalidation covers the classic entries above it; the hash
    // breaks ties between branches so that every start walks the same order.
    std::sort(entries.begin(), entries.end(), [](const CBlockIndex* a, const CBlockIndex* b) {
        if (a->nHeight != b->nHeight) return a->nHeight < b->nHeight;
        return a->GetBlockHash() < b->GetBlockHash();
    });

    int invalidated{0};
    for (CBlockIndex* entry : entries) {
        {
            LOCK(::cs_main);
            // An earlier entry of the list may already have marked this one as its descendant.
            if (entry->nStatus & BLOCK_FAILED_MASK) continue;
        }
        BlockValidationState state;
        if (!InvalidateBlock(state, entry) || !state.IsValid()) {
            error = tinyformat::FormatBilingual(
                TranslateLiteral("Failed to invalidate the classic-header block %s at height %d: %s"),
                entry->GetBlockHash().ToString(), entry->nHeight, state.ToString());
            return false;
        }
        ++invalidated;
    }

    BlockValidationState state;
    if (!ActivateBestChain(state)) {
        error = tinyformat::FormatBilingual(TranslateLiteral("Failed to activate the best chain after removing classic-header blocks: %s"),
                                state.ToString());
        return false;
    }
    {
        LOCK(::cs_main);
        if (!FlushStateToDisk(state, FlushStateMode::ALWAYS)) {
            error = tinyformat::FormatBilingual(TranslateLiteral("Failed to write the chain state after removing classic-header blocks: %s"),
                                    state.ToString());
            return false;
        }
    }
    LogInfo("Invalidated %d block(s) with classic headers (%d found)\n", invalidated, entries.size());
    return true;
}
