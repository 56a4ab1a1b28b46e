// The block-index consistency check: a walk over the whole block tree that asserts what the
// entries, the candidate sets, the best header and the unlinked blocks must agree on. A test and
// test-network aid, run on a random share of its calls as -checkblockindex asks.

#include <validation.h>

#include <consensus/params.h>
#include <util/check.h>
#include <util/random.h>

#include <map>
#include <utility>

namespace {

//! Sequence ids of entries loaded from disk are at most this.
constexpr int32_t SEQ_ID_INIT_FROM_DISK{1};

} // namespace

// Decides by lot whether one call of CheckBlockIndex does its work. The option must hold a value
// by now, which CompleteOptions sees to; zero or less turns the check off. With 1 the draw can
// give nothing but 0, so each call checks; with 100 about one call in a hundred does.
bool ChainstateManager::ShouldCheckBlockIndex() const
{
    const int32_t every = *Assert(m_options.check_block_index);
    if (every <= 0) return false;
    return FastRandomContext{}.randrange<int32_t>(every) == 0;
}

// Visits the tree depth first without recursion. The path from genesis to pindex is held as
// nHeight and the pindexFirst trackers: going down sets a tracker at the first entry that has its
// property, and climbing past that entry clears it. A tracker that is null therefore says that no
// entry on the path, pindex included, has the property.
void ChainstateManager::CheckBlockIndex()
{
    // Drawn before cs_main is taken, so a skipped call costs no lock.
    if (!ShouldCheckBlockIndex()) return;
    LOCK(::cs_main);

    const std::vector<CBlockIndex*> all_entries = m_blockman.AllBlockIndexEntries();
    // The chain is empty during a reindex, and at a start after one that wrote its index but not
    // yet the coins of its first blocks: there is no tip to check the tree against.
    if (ActiveChain().Height() < 0) return;

    // The tree as the best-header chain plus, for every other entry, a link from its parent.
    Assert(m_best_header);
    CChain best_hdr_chain;
    best_hdr_chain.SetTipIndex(m_best_header);
    std::multimap<CBlockIndex*, CBlockIndex*> forward;
    for (CBlockIndex* entry : all_entries) {
        CBlockIndex& block_index = *entry;
        if (best_hdr_chain.Contains(&block_index)) continue;
        // An entry without a parent must be the genesis block at the bottom of the best-header
        // chain, so a second root stops here.
        Assert(block_index.pprev);
        forward.emplace(block_index.pprev, &block_index);
    }
    // Height() + 1 is the number of entries on the best-header chain: height 3 and two side
    // entries make 6. The sum falls out of step if the chain holds an entry the index does not
    // list.
    Assert(forward.size() + best_hdr_chain.Height() + 1 == all_entries.size());

    const std::vector<Chainstate*> chainstates = GetAll();
    const Chainstate* active = &ActiveChainstate();
    const CBlockIndex* snap_base = GetSnapshotBaseBlock();
    // The base counts as its own ancestor. Without a snapshot this is false for every entry.
    const auto is_snap_ancestor = [&](const CBlockIndex* entry) {
        return snap_base && snap_base->GetAncestor(entry->nHeight) == entry;
    };

    CBlockIndex* pindex = best_hdr_chain[0];
    Assert(pindex);
    // Counted by the walk itself, so that it can be held against the height each entry stores.
    int nHeight = 0;
    size_t nNodes = 0;
    // The lowest entry on the path from genesis to pindex with each property.
    CBlockIndex* pindexFirstInvalid = nullptr;
    CBlockIndex* pindexFirstMissing = nullptr;
    // Not the same as missing data: a pruned block keeps its nTx, so it was processed although its
    // data is gone.
    CBlockIndex* pindexFirstNeverProcessed = nullptr;
    CBlockIndex* pindexFirstNotTreeValid = nullptr;
    CBlockIndex* pindexFirstNotTransactionsValid = nullptr;
    CBlockIndex* pindexFirstNotChainValid = nullptr;
    CBlockIndex* pindexFirstNotScriptsValid = nullptr;
    // Above a snapshot base, history below it may be missing: its trackers are set aside here.
    CBlockIndex* below_base[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    // Swapping makes the second call undo the first. The trackers for failure and for tree
    // validity are left out, because those two rules hold across the base as well.
    const auto swap_base_trackers = [&] {
        std::swap(pindexFirstMissing, below_base[0]);
        std::swap(pindexFirstNeverProcessed, below_base[1]);
        std::swap(pindexFirstNotTransactionsValid, below_base[2]);
        std::swap(pindexFirstNotChainValid, below_base[3]);
        std::swap(pindexFirstNotScriptsValid, below_base[4]);
    };

    while (pindex != nullptr) {
        ++nNodes;
        const uint32_t validity = pindex->nStatus & BLOCK_VALID_MASK;
        if (pindexFirstInvalid == nullptr && (pindex->nStatus & BLOCK_FAILED_VALID)) pindexFirstInvalid = pindex;
        if (pindexFirstMissing == nullptr && !(pindex->nStatus & BLOCK_HAVE_DATA)) pindexFirstMissing = pindex;
        if (pindexFirstNeverProcessed == nullptr && pindex->nTx == 0) pindexFirstNeverProcessed = pindex;
        // Genesis is exempt from the four validity trackers, which would otherwise start the whole
        // walk with a low level set.
        if (pindex->pprev != nullptr) {
            if (pindexFirstNotTreeValid == nullptr && validity < BLOCK_VALID_TREE) pindexFirstNotTreeValid = pindex;
            if (pindexFirstNotTransactionsValid == nullptr && validity < BLOCK_VALID_TRANSACTIONS) {
                pindexFirstNotTransactionsValid = pindex;
            }
            if (pindexFirstNotChainValid == nullptr && validity < BLOCK_VALID_CHAIN) pindexFirstNotChainValid = pindex;
            if (pindexFirstNotScriptsValid == nullptr && validity < BLOCK_VALID_SCRIPTS) pindexFirstNotScriptsValid = pindex;
        }

        if (pindex->pprev == nullptr) {
            Assert(pindex->GetBlockHash() == GetConsensus().hashGenesisBlock);
            for (const Chainstate* c : chainstates) {
                if (c->m_chain.Genesis() != nullptr) Assert(pindex == c->m_chain.Genesis());
            }
        }
        const bool have_chain_txs = pindex->m_chain_tx_count != 0;
        if (!have_chain_txs) Assert(pindex->nSequenceId <= SEQ_ID_INIT_FROM_DISK);
        // Data dropped as unreadable is missing as pruned data is; see CheckBlockIndex's contract.
        const bool dropped = m_blockman.m_dropped_data.contains(pindex);
        // Dropping the data leaves nTx in place, which tells such a block from one that never
        // arrived.
        if (dropped) Assert(pindex->nTx > 0 && !(pindex->nStatus & BLOCK_HAVE_DATA));
        // Without pruning, data is present exactly when transactions were once received, dropped
        // blocks aside. After pruning just one direction holds: data implies nTx above zero.
        if (!m_blockman.m_have_pruned) {
            Assert(!(pindex->nStatus & BLOCK_HAVE_DATA) == (pindex->nTx == 0) || dropped);
            Assert(pindexFirstMissing == pindexFirstNeverProcessed ||
                   m_blockman.m_dropped_data.contains(pindexFirstMissing));
        } else if (pindex->nStatus & BLOCK_HAVE_DATA) {
            Assert(pindex->nTx > 0);
        }
        if (pindex->nStatus & BLOCK_HAVE_UNDO) Assert((pindex->nStatus & BLOCK_HAVE_DATA) || dropped);
        if (is_snap_ancestor(pindex)) Assert((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TREE);
        Assert(((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TRANSACTIONS) == (pindex->nTx > 0));
        // A chain transaction count needs the transactions of every block down to genesis. If B is
        // known by its header alone, its child C has a count of 0 even with its own data stored.
        // The snapshot base is excepted: it carries a count without them.
        Assert((pindexFirstNeverProcessed == nullptr || pindex == snap_base) == have_chain_txs);
        Assert((pindexFirstNotTransactionsValid == nullptr || pindex == snap_base) == have_chain_txs);
        Assert(pindex->nHeight == nHeight);
        Assert(pindex->pprev == nullptr || pindex->nChainWork >= pindex->pprev->nChainWork);
        Assert(nHeight < 2 || (pindex->pskip && (pindex->pskip->nHeight < nHeight)));
        Assert(pindexFirstNotTreeValid == nullptr);
        // Validity levels are ordered and may not rise again along a path: a block at this level
        // needs every ancestor, genesis aside, at the same level or higher. Above a snapshot base
        // the rule starts afresh.
        if (validity >= BLOCK_VALID_CHAIN) Assert(pindexFirstNotChainValid == nullptr);
        if (validity >= BLOCK_VALID_SCRIPTS) Assert(pindexFirstNotScriptsValid == nullptr);
        // A failed-child mark needs a block below it that itself failed.
        // ClearOrphanedChildFailures keeps this true when an ancestor's mark is lifted.
        if (pindexFirstInvalid == nullptr) Assert((pindex->nStatus & BLOCK_FAILED_MASK) == 0);
        if (pindex->pprev == nullptr) {
            Assert(pindex->m_chain_tx_count == pindex->nTx);
        } else if (pindex->pprev->m_chain_tx_count != 0 && pindex->nTx > 0) {
            // A parent count of 10 and 3 transactions here must give 13.
            Assert(pindex->m_chain_tx_count == pindex->nTx + pindex->pprev->m_chain_tx_count);
        } else {
            Assert((pindex->m_chain_tx_count != 0) == (pindex == snap_base));
        }

        for (const Chainstate* c : chainstates) {
            const CBlockIndex* tip = c->m_chain.Tip();
            if (!tip) continue;
            // An entry that orders below the tip, or has an unprocessed block on its path, may not
            // be a candidate. The tip does not order below itself, so it falls through to the next
            // case.
            if (node::BlockIndexWorkOrder{}(pindex, tip) || (pindexFirstNeverProcessed != nullptr && pindex != snap_base)) {
                Assert(c->setBlockIndexCandidates.count(pindex) == 0);
            } else if (pindexFirstInvalid == nullptr &&
                       (pindexFirstMissing == nullptr || pindex == tip ||
                        (c->m_from_snapshot_blockhash && pindex == snap_base)) &&
                       (c == active || is_snap_ancestor(pindex))) {
                Assert(c->setBlockIndexCandidates.count(pindex));
            }
        }

        bool foundInUnlinked = false;
        // Unlinked blocks are filed under their parent, so the entry can be found under pprev
        // alone, and at most once.
        auto rangeUnlinked = m_blockman.m_unlinked.equal_range(pindex->pprev);
        for (; rangeUnlinked.first != rangeUnlinked.second; ++rangeUnlinked.first) {
            Assert(rangeUnlinked.first->first == pindex->pprev);
            if (rangeUnlinked.first->second == pindex) {
                Assert(!foundInUnlinked);
                foundInUnlinked = true;
            }
        }
        const bool have_data = pindex->nStatus & BLOCK_HAVE_DATA;
        // The block has data but waits for an ancestor's transactions, so it must be filed to be
        // linked when they arrive.
        if (pindex->pprev && have_data && pindexFirstNeverProcessed != nullptr && pindexFirstInvalid == nullptr) {
            Assert(foundInUnlinked);
        }
        if (!have_data) Assert(!foundInUnlinked);
        // With all data present down the path there is nothing left to wait for.
        if (pindexFirstMissing == nullptr) Assert(!foundInUnlinked);
        if (pindex->pprev && have_data && pindexFirstNeverProcessed == nullptr && pindexFirstMissing != nullptr) {
            // Every ancestor arrived once, but some data is gone again: only pruning does that, or
            // a record found unreadable.
            Assert(m_blockman.m_have_pruned || m_blockman.m_dropped_data.contains(pindexFirstMissing));
            for (const Chainstate* c : chainstates) {
                const CBlockIndex* tip = c->m_chain.Tip();
                // An entry still in the candidate set need not be unlinked yet: FindMostWorkChain
                // moves it over when it first meets the missing data.
                if (!tip || node::BlockIndexWorkOrder{}(pindex, tip) || c->setBlockIndexCandidates.count(pindex)) continue;
                if (pindexFirstInvalid == nullptr && (c == active || is_snap_ancestor(pindex))) Assert(foundInUnlinked);
            }
        }

        // Done after the base's own checks, so the base is judged with the history below it and
        // its descendants start with empty trackers.
        if (pindex == snap_base) swap_base_trackers();

        // Side branches first, then on along the best-header chain.
        auto range = forward.equal_range(pindex);
        if (range.first != range.second) {
            pindex = range.first->second;
            ++nHeight;
            continue;
        }
        // Entries on the best-header chain are not in forward, so the step to the next one goes by
        // height. Past the tip the lookup gives null, which ends the walk.
        if (best_hdr_chain.Contains(pindex)) {
            ++nHeight;
            pindex = best_hdr_chain[nHeight];
            continue;
        }
        // A leaf off the best-header chain: climb to the next unvisited sibling.
        while (pindex) {
            // The set-aside trackers must be back before the comparisons below, or one that points
            // at the base itself would never be cleared.
            if (pindex == snap_base) swap_base_trackers();
            if (pindex == pindexFirstInvalid) pindexFirstInvalid = nullptr;
            if (pindex == pindexFirstMissing) pindexFirstMissing = nullptr;
            if (pindex == pindexFirstNeverProcessed) pindexFirstNeverProcessed = nullptr;
            if (pindex == pindexFirstNotTreeValid) pindexFirstNotTreeValid = nullptr;
            if (pindex == pindexFirstNotTransactionsValid) pindexFirstNotTransactionsValid = nullptr;
            if (pindex == pindexFirstNotChainValid) pindexFirstNotChainValid = nullptr;
            if (pindex == pindexFirstNotScriptsValid) pindexFirstNotScriptsValid = nullptr;

            CBlockIndex* pindexPar = pindex->pprev;
            // The entry's own place among its siblings is searched again, as the walk keeps no
            // stack; the sibling after it has the same height, so nHeight stays.
            auto rangePar = forward.equal_range(pindexPar);
            while (rangePar.first != rangePar.second && rangePar.first->second != pindex) ++rangePar.first;
            Assert(rangePar.first != rangePar.second);
            ++rangePar.first;
            if (rangePar.first != rangePar.second) {
                pindex = rangePar.first->second;
                break;
            }
            // All side branches of this parent are done, so the walk returns to the chain at the
            // same height. For a side child at 6 above a tip at 5, the chain has no entry 6 and
            // the walk ends.
            if (pindexPar == best_hdr_chain[nHeight - 1]) {
                pindex = best_hdr_chain[nHeight];
                Assert((pindex == nullptr) == (pindexPar == best_hdr_chain.Tip()));
                break;
            }
            pindex = pindexPar;
            --nHeight;
        }
    }

    // Each entry was reached exactly as often as it is stored. A branch whose parent is not in the
    // tree would leave the count short.
    Assert(nNodes == forward.size() + best_hdr_chain.Height() + 1);
}
