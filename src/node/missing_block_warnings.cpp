#include <node/missing_block_warnings.h>

#include <util/logging.h>
#include <validation.h>

#include <set>
#include <string>

namespace node {

void MissingBlockWarnings::Update(const ChainstateManager& chainman, std::chrono::seconds now)
{
    const Chainstate& active = chainman.ActiveChainstate();
    const bool pruned = chainman.m_blockman.IsPruneMode() || chainman.m_blockman.m_have_pruned;
    std::set<uint256> present;
    for (const Chainstate::DroppedChainBlock& block : active.DroppedChainBlocks()) {
        const uint256& hash = block.entry->GetBlockHash();
        present.insert(hash);
        Missing& missing = m_missing.try_emplace(hash, Missing{now, block.entry->nHeight, false}).first->second;
        const std::chrono::seconds missing_for = now - missing.since;
        if (!block.awaited && missing_for < MISSING_BLOCK_WARN_AFTER) continue;
        const std::string text = MissingBlockWarning(hash, missing.height, block.awaited,
                                                     missing_for >= MISSING_BLOCK_REBUILD_AFTER, pruned);
        if (m_warnings.Add(MissingBlockWarningId{missing.height, hash}, Untranslated(text), /*replace=*/true)) {
            LogWarning("%s\n", text);
        }
        missing.shown = true;
    }
    for (auto it = m_missing.begin(); it != m_missing.end();) {
        if (present.contains(it->first)) {
            ++it;
            continue;
        }
        if (it->second.shown) m_warnings.Remove(MissingBlockWarningId{it->second.height, it->first});
        it = m_missing.erase(it);
    }
}

} // namespace node
