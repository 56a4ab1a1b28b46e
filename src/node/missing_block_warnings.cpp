#include <node/missing_block_warnings.h>

#include <util/logging.h>
#include <validation.h>

#include <string>
#include <vector>

namespace node {

void MissingBlockWarnings::Update(const ChainstateManager& chainman, std::chrono::seconds now)
{
    const Chainstate& active = chainman.ActiveChainstate();
    const bool pruned = chainman.m_blockman.IsPruneMode() || chainman.m_blockman.m_have_pruned;
    std::map<MissingBlockWarningId, std::string> texts;
    struct Due {
        const CBlockIndex* entry;
        bool awaited;
        bool overdue;
    };
    // Lowest first, so that runs of consecutive heights follow each other.
    std::vector<Due> due;
    std::map<uint256, std::chrono::seconds> missing;
    const std::vector<Chainstate::DroppedChainBlock> dropped = active.DroppedChainBlocks();
    for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
        const uint256& hash = it->entry->GetBlockHash();
        const auto seen = m_missing.find(hash);
        const std::chrono::seconds since = seen == m_missing.end() ? now : seen->second;
        missing.emplace(hash, since);
        if (it->above_tip) {
            // A chain with more work waits for it, so it is named at once; no rebuild gets past
            // it, and a run of the active chain's heights does not take it in.
            texts.emplace(MissingBlockWarningId{it->entry->nHeight, hash},
                          AwaitedBlockWarning(hash, it->entry->nHeight));
            continue;
        }
        const std::chrono::seconds missing_for = now - since;
        if (!it->awaited && missing_for < MISSING_BLOCK_WARN_AFTER) continue;
        due.push_back({it->entry, it->awaited, missing_for >= MISSING_BLOCK_REBUILD_AFTER});
    }
    m_missing = std::move(missing);

    if (due.size() <= MISSING_BLOCK_WARNINGS_EACH) {
        for (const Due& block : due) {
            texts.emplace(MissingBlockWarningId{block.entry->nHeight, block.entry->GetBlockHash()},
                          MissingBlockWarning(block.entry->GetBlockHash(), block.entry->nHeight, block.awaited,
                                              block.overdue, pruned));
        }
    } else {
        for (size_t first = 0; first < due.size();) {
            size_t last = first;
            bool awaited = due[first].awaited;
            bool overdue = due[first].overdue;
            while (last + 1 < due.size() && due[last + 1].entry->nHeight == due[last].entry->nHeight + 1) {
                ++last;
                awaited |= due[last].awaited;
                overdue |= due[last].overdue;
            }
            const CBlockIndex& lowest = *due[first].entry;
            texts.emplace(
                MissingBlockWarningId{lowest.nHeight, lowest.GetBlockHash()},
                last == first
                    ? MissingBlockWarning(lowest.GetBlockHash(), lowest.nHeight, awaited, overdue, pruned)
                    : MissingBlocksWarning(lowest.nHeight, due[last].entry->nHeight, awaited, overdue, pruned));
            first = last + 1;
        }
    }
    for (auto it = m_shown.begin(); it != m_shown.end();) {
        if (texts.contains(*it)) {
            ++it;
            continue;
        }
        m_warnings.Remove(*it);
        it = m_shown.erase(it);
    }
    for (auto& [id, text] : texts) {
        // Logged only when the text is new or changed, as the warnings are brought up to date
        // every few seconds.
        if (m_warnings.Add(id, Untranslated(text), /*replace=*/true)) LogWarning("%s\n", text);
        m_shown.insert(id);
    }
}

} // namespace node
