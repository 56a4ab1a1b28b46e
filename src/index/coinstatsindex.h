#ifndef HALMIRET_INDEX_COINSTATSINDEX_H
#define HALMIRET_INDEX_COINSTATSINDEX_H

// CoinStatsIndex: the statistics of the unspent-output set after every block of the active chain
// (a MuHash3072 digest, counts, total value and where value came from and went), so that the
// statistics of any indexed height are one database read instead of a walk of the coin database.
//
// Database "indexes/coinstats/db", besides the framework's locator:
//   't' | height (4, big-endian) -> block hash (32) | entry (128)
//   's' | block hash (32)        -> entry (128), for blocks a rewind disconnected and its new tip
//   'M'                          -> the running accumulator (768), written only with the locator,
//                                   so that it always belongs to the locator's block
// An entry is the finalized digest (32) then twelve little-endian 64-bit totals (index/records.h).
//
// Appending a block adds its spendable outputs to the set and removes the coins it spends (from
// its undo data); reversing a block is its exact inverse and is checked against the previous
// block's entry, so a rewind never goes on with a state that disagrees with what was stored.
// Outputs are unspendable when their script starts with OP_RETURN or is longer than 10,000 bytes.
//
// The overrides run one at a time (the framework's contract); LookUpStats reads only the database
// and may run on any thread beside them.

#include <crypto/muhash.h>
#include <index/base.h>
#include <kernel/coinstats.h>
#include <util/amount.h>

#include <memory>
#include <optional>

class CBlockUndo;

class CoinStatsIndex final : public BaseIndex
{
private:
    DBLocation m_db_location;
    std::unique_ptr<BaseIndex::DB> m_db GUARDED_BY(m_db_mutex);

    MuHash3072 m_muhash;
    //! The totals after the last block appended; the amount is always present and the hash is
    //! only set in what is written.
    kernel::CCoinsStats m_stats;

    /** Adds to the statistics (with `connect`) or takes back from them what the transactions of
     *  `block` at `height` did to the coin set: its new outputs, and from `block_undo` the coins
     *  it spent. False when the undo data does not fit the block. */
    [[nodiscard]] bool ApplyBlockCoins(const CBlock& block, const CBlockUndo& block_undo, int height,
                                       bool exception_block, CAmount block_subsidy, bool connect)
        SHARED_LOCKS_REQUIRED(m_db_mutex);
    /** Undoes the append of `block` (the entry `pindex`) and checks the result against the
     *  previous block's entry. */
    [[nodiscard]] bool ReverseBlock(const CBlock& block, const CBlockIndex* pindex) SHARED_LOCKS_REQUIRED(m_db_mutex);

    bool AllowPrune() const override { return true; }

protected:
    [[nodiscard]] bool CustomInit(const std::optional<interfaces::BlockRef>& block)
        SHARED_LOCKS_REQUIRED(m_db_mutex) override;
    [[nodiscard]] bool HoldsEntriesOf(const BaseIndex::DB& db, const CBlockIndex& block) const override;
    [[nodiscard]] util::Result<void> CustomAppend(const interfaces::BlockInfo& block)
        SHARED_LOCKS_REQUIRED(m_db_mutex) override;
    [[nodiscard]] bool CustomCommit(CDBBatch& batch) SHARED_LOCKS_REQUIRED(m_db_mutex) override;
    [[nodiscard]] bool CustomRewind(const interfaces::BlockRef& current_tip, const interfaces::BlockRef& new_tip)
        SHARED_LOCKS_REQUIRED(m_db_mutex) override;
    BaseIndex::DB& GetDB() const SHARED_LOCKS_REQUIRED(m_db_mutex) override { return *m_db; }
    void ReplaceWithEmptyDB() EXCLUSIVE_LOCKS_REQUIRED(m_db_mutex) override;

public:
    //! The index's name, in its thread's name, the log and getindexinfo.
    static constexpr const char* NAME{"coinstatsindex"};
    /** The user text naming the setting that turns the index off. */
    static bilingual_str DisableHint();

    /** Opens the database; throws dbwrapper_error when it cannot be opened. */
    CoinStatsIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory = false, bool f_wipe = false);
    ~CoinStatsIndex() override;

    /** The statistics after `block_index`, or nothing when the index holds no entry for it; for a
     *  block of the index's chain at or below its best block that is damage, and the index is
     *  rebuilt (ReportMissingEntry). */
    std::optional<kernel::CCoinsStats> LookUpStats(const CBlockIndex& block_index) const;

    bilingual_str GetDisableHint() const override;
};

/** The node's coin statistics index, when -coinstatsindex is set. */
extern std::unique_ptr<CoinStatsIndex> g_coin_stats_index;

#endif
