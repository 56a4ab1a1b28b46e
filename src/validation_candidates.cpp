// The candidate tips of a chain state and the failure marks of the block index.

#include <validation.h>

#include <kernel/notifications_interface.h>
#include <kernel/warning.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/tinyformat.h>
#include <util/translation.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

void Chainstate::TryAddBlockIndexCandidate(CBlockIndex* entry)
{
    const CBlockIndex* tip = m_chain.Tip();
    if (tip && node::BlockIndexWorkOrder{}(entry, tip)) {
        // A running invalidation may yet take the tip below this entry; it must learn of it.
        if (m_refused_during_invalidation) m_refused_during_invalidation->push_back(entry);
        return;
    }
    if (this == &m_chainman.ActiveChainstate()) {
        setBlockIndexCandidates.insert(entry);
        return;
    }
    if (m_disabled) return;
    // A background chain state only ever heads for the snapshot base.
    const CBlockIndex* base = Assert(m_chainman.GetSnapshotBaseBlock());
    if (base->GetAncestor(entry->nHeight) == entry) setBlockIndexCandidates.insert(entry);
}

void Chainstate::PruneBlockIndexCandidates()
{
    const CBlockIndex* tip = m_chain.Tip();
    auto it = setBlockIndexCandidates.begin();
    while (it != setBlockIndexCandidates.end() && node::BlockIndexWorkOrder{}(*it, tip)) {
        it = setBlockIndexCandidates.erase(it);
    }
    // The tip, or the block being connected towards, always stays.
    Assert(!setBlockIndexCandidates.empty());
}

const CBlockIndex* Chainstate::BlockToDisconnectWithoutData(const CBlockIndex* fork) const
{
    for (const CBlockIndex* entry = m_chain.Tip(); entry && entry != fork; entry = entry->pprev) {
        if (!(entry->nStatus & BLOCK_HAVE_DATA)) return entry;
    }
    return nullptr;
}

std::vector<Chainstate::DroppedChainBlock> Chainstate::DroppedChainBlocks() const
{
    std::vector<DroppedChainBlock> dropped;
    const CBlockIndex* tip = m_chain.Tip();
    if (!tip) return dropped;
    // A better chain known by its headers only waits too: its blocks are asked for meanwhile.
    std::vector<const CBlockIndex*> better;
    for (const CBlockIndex* candidate : setBlockIndexCandidates) {
        if (candidate->nChainWork > tip->nChainWork) better.push_back(candidate);
    }
    const CBlockIndex* best_header = m_chainman.m_best_header;
    if (best_header && best_header->nChainWork > tip->nChainWork && !(best_header->nStatus & BLOCK_FAILED_MASK)) {
        better.push_back(best_header);
    }
    for (const CBlockIndex* entry : m_blockman.m_dropped_data) {
        if (!m_chain.Contains(entry)) {
            // Met while connecting a chain with more work: that chain waits for it, and the node
            // must name it, or it waits without a word. One on a branch nobody follows needs no
            // word.
            const bool on_better = std::ranges::any_of(
                better, [&](const CBlockIndex* chain) { return chain->GetAncestor(entry->nHeight) == entry; });
            if (on_better) dropped.push_back({entry, /*awaited=*/true, /*above_tip=*/true});
            continue;
        }
        const bool awaited = std::ranges::any_of(
            better, [&](const CBlockIndex* chain) { return chain->GetAncestor(entry->nHeight) != entry; });
        dropped.push_back({entry, awaited});
    }
    std::ranges::sort(dropped, [](const DroppedChainBlock& a, const DroppedChainBlock& b) {
        return a.entry->nHeight > b.entry->nHeight;
    });
    return dropped;
}

void Chainstate::UpdatePrunedForkWarning(std::optional<int> fork_height)
{
    if (this != &m_chainman.ActiveChainstate() || fork_height == m_pruned_fork_height) return;
    m_pruned_fork_height = fork_height;
    kernel::Notifications& notifications = m_chainman.GetNotifications();
    if (!fork_height) {
        notifications.clearWarning(kernel::Warning::PRUNED_FORK);
        return;
    }
    const std::string text = tinyformat::format(
        "A chain with more work forks at height %d, below the pruned data; restart with -reindex to follow it",
        *fork_height);
    LogWarning("%s\n", text);
    notifications.raiseWarning(kernel::Warning::PRUNED_FORK, Untranslated(text), /*overwrite=*/true);
}

CBlockIndex* Chainstate::FindMostWorkChain()
{
    // Candidates passed over stay in the set: the next one looked at orders just below the last.
    CBlockIndex* passed_over{nullptr};
    // The best chain passed over for pruned data, which no peer sends back: only a rebuild from
    // the peers follows it, and the node must say so rather than wait without a word.
    std::optional<int> pruned_fork;
    while (true) {
        auto next = passed_over ? setBlockIndexCandidates.lower_bound(passed_over) : setBlockIndexCandidates.end();
        if (next == setBlockIndexCandidates.begin()) {
            UpdatePrunedForkWarning(pruned_fork);
            return nullptr;
        }
        CBlockIndex* candidate = *std::prev(next);

        // Walk down to the active chain; every block there is known valid.
        CBlockIndex* test = candidate;
        CBlockIndex* unusable = nullptr;
        while (test && !m_chain.Contains(test)) {
            Assert(test->m_chain_tx_count != 0 || test->nHeight == 0);
            if ((test->nStatus & BLOCK_FAILED_MASK) || !(test->nStatus & BLOCK_HAVE_DATA)) {
                unusable = test;
                break;
            }
            test = test->pprev;
        }
        if (!unusable) {
            // The blocks to disconnect are read for their undo: one whose data was dropped would
            // leave the chain state stranded halfway, so the move waits until it is stored again.
            if (const CBlockIndex* lacking = BlockToDisconnectWithoutData(test)) {
                if (!pruned_fork && !m_blockman.m_dropped_data.contains(const_cast<CBlockIndex*>(lacking)) &&
                    candidate->nChainWork > m_chain.Tip()->nChainWork) {
                    pruned_fork = test->nHeight;
                }
                passed_over = candidate;
                continue;
            }
            UpdatePrunedForkWarning(pruned_fork);
            return candidate;
        }

        const bool failed = unusable->nStatus & BLOCK_FAILED_MASK;
        if (failed && (!m_chainman.m_best_invalid_entry ||
                       candidate->nChainWork > m_chainman.m_best_invalid_entry->nChainWork)) {
            m_chainman.m_best_invalid_entry = candidate;
        }
        for (CBlockIndex* entry = candidate; entry != unusable; entry = entry->pprev) {
            if (failed) {
                entry->nStatus |= BLOCK_FAILED_CHILD;
                m_blockman.m_dirty_entries.insert(entry);
            } else {
                // The missing data's arrival makes this a candidate again.
                m_blockman.AddUnlinkedBlock(entry);
            }
            setBlockIndexCandidates.erase(entry);
        }
        setBlockIndexCandidates.erase(unusable);
    }
}

void Chainstate::ClearBlockFailureFlags(CBlockIndex* entry)
{
    const CBlockIndex* tip = Assert(m_chain.Tip());
    const int height = entry->nHeight;
    for (CBlockIndex* e : m_blockman.AllBlockIndexEntries()) {
        if (e->IsValid(BLOCK_VALID_TRANSACTIONS) || e->GetAncestor(height) != entry) continue;
        e->nStatus &= ~BLOCK_FAILED_MASK;
        m_blockman.m_dirty_entries.insert(e);
        if (e->IsValid(BLOCK_VALID_TRANSACTIONS) && e->m_chain_tx_count != 0 && node::BlockIndexWorkOrder{}(tip, e)) {
            setBlockIndexCandidates.insert(e);
        }
        if (e == m_chainman.m_best_invalid_entry) m_chainman.m_best_invalid_entry = nullptr;
        m_chainman.m_failed_block_set.erase(e);
    }
    const CBlockIndex* lowest_cleared{nullptr};
    for (CBlockIndex* e = entry; e; e = e->pprev) {
        if (!(e->nStatus & BLOCK_FAILED_MASK)) continue;
        e->nStatus &= ~BLOCK_FAILED_MASK;
        m_blockman.m_dirty_entries.insert(e);
        m_chainman.m_failed_block_set.erase(e);
        // An ancestor with more work than the tip competes again too: the activation that follows
        // releases cs_main between its steps, and a block of the path it connects must not be
        // missing from the set meanwhile.
        if (e->IsValid(BLOCK_VALID_TRANSACTIONS) && e->m_chain_tx_count != 0 && node::BlockIndexWorkOrder{}(tip, e)) {
            setBlockIndexCandidates.insert(e);
        }
        lowest_cleared = e;
    }
    if (lowest_cleared) ClearOrphanedChildFailures(*lowest_cleared);
}

bool Chainstate::RestoreFailureMarks(BlockValidationState& state, CBlockIndex* root,
                                     const std::unordered_map<const CBlockIndex*, uint32_t>& marks_before)
{
    // Held through the activation, as a reconsideration holds it.
    LOCK(m_chainstate_mutex);
    {
        LOCK(::cs_main);
        std::vector<CBlockIndex*> subtree;
        for (CBlockIndex* e : m_blockman.AllBlockIndexEntries()) {
            if (e->GetAncestor(root->nHeight) == root) subtree.push_back(e);
        }
        // Parents first, so that an entry newer than the marks sees its parent's final mark.
        std::sort(subtree.begin(), subtree.end(),
                  [](const CBlockIndex* a, const CBlockIndex* b) { return a->nHeight < b->nHeight; });
        const CBlockIndex* tip = Assert(m_chain.Tip());
        CBlockIndex*& best_invalid = m_chainman.m_best_invalid_entry;
        for (CBlockIndex* e : subtree) {
            const auto before = marks_before.find(e);
            uint32_t marks = before == marks_before.end() ? 0 : before->second;
            if (!marks && e != root && (e->pprev->nStatus & BLOCK_FAILED_MASK)) marks = BLOCK_FAILED_CHILD;
            if ((e->nStatus & BLOCK_FAILED_MASK) != marks) {
                e->nStatus = (e->nStatus & ~uint32_t{BLOCK_FAILED_MASK}) | marks;
                m_blockman.m_dirty_entries.insert(e);
            }
            if (marks & BLOCK_FAILED_VALID) {
                m_chainman.m_failed_block_set.insert(e);
            } else {
                m_chainman.m_failed_block_set.erase(e);
            }
            if (e == best_invalid && !marks) best_invalid = nullptr;
            if (marks) {
                setBlockIndexCandidates.erase(e);
            } else if (e->IsValid(BLOCK_VALID_TRANSACTIONS) && e->m_chain_tx_count != 0 &&
                       !node::BlockIndexWorkOrder{}(e, tip)) {
                setBlockIndexCandidates.insert(e);
            }
        }
        for (CBlockIndex* e : subtree) {
            if ((e->nStatus & BLOCK_FAILED_MASK) && (!best_invalid || e->nChainWork > best_invalid->nChainWork)) {
                best_invalid = e;
            }
        }
        m_chainman.RecomputeBestHeader();
        if (!WriteBlockFilesAndIndex(state)) return false;
    }
    return ActivateBestChainHeld(state, nullptr);
}

void Chainstate::ClearOrphanedChildFailures(const CBlockIndex& root)
{
    // An ancestor cleared above may have been the only reason other branches of it were marked
    // as failed children; a mark with no failed block below it would keep those branches out of
    // the candidate set for good. Parents first, so each entry sees its parent's final mark.
    std::vector<CBlockIndex*> marked;
    for (CBlockIndex* e : m_blockman.AllBlockIndexEntries()) {
        if ((e->nStatus & BLOCK_FAILED_MASK) == BLOCK_FAILED_CHILD && e->GetAncestor(root.nHeight) == &root) {
            marked.push_back(e);
        }
    }
    std::sort(marked.begin(), marked.end(), [](const CBlockIndex* a, const CBlockIndex* b) { return a->nHeight < b->nHeight; });
    const CBlockIndex* tip = Assert(m_chain.Tip());
    for (CBlockIndex* e : marked) {
        if (e->pprev->nStatus & BLOCK_FAILED_MASK) continue;
        e->nStatus &= ~BLOCK_FAILED_MASK;
        m_blockman.m_dirty_entries.insert(e);
        if (e->IsValid(BLOCK_VALID_TRANSACTIONS) && e->m_chain_tx_count != 0 && node::BlockIndexWorkOrder{}(tip, e)) {
            setBlockIndexCandidates.insert(e);
        }
    }
}

void Chainstate::MarkDescendantsFailed(CBlockIndex* invalid)
{
    // Not marked dirty: the mark is recomputed from the failed block at load.
    for (CBlockIndex* e : m_blockman.AllBlockIndexEntries()) {
        if (e->GetAncestor(invalid->nHeight) == invalid && !(e->nStatus & BLOCK_FAILED_MASK)) {
            e->nStatus |= BLOCK_FAILED_CHILD;
        }
    }
}

void ChainstateManager::RecomputeBestHeader()
{
    m_best_header = Assert(ActiveChain().Tip());
    for (CBlockIndex* e : m_blockman.AllBlockIndexEntries()) {
        if (!(e->nStatus & BLOCK_FAILED_MASK) && e->nChainWork > m_best_header->nChainWork) m_best_header = e;
    }
}
