#ifndef HALMIRET_INDEX_TXINDEX_H
#define HALMIRET_INDEX_TXINDEX_H

// TxIndex: where the bytes of every transaction of the active chain (but the genesis coinbase)
// lie in the block files, so that a transaction no longer in the memory pool can be read by id.
//
// Database "indexes/txindex", besides the framework's locator:
//   't' | txid (32) -> VarInt nFile | VarInt nPos (the block's first header byte) | VarInt
//                      nTxOffset (bytes from the end of the header: the transaction count's
//                      CompactSize plus every earlier transaction with its witness data)
// The header's length never enters a record. A later block holding the same id replaces the
// record; a rewind keeps the records of disconnected blocks.
//
// FindTx runs on any thread beside the appends: it reads the database under the index's database
// lock, held shared (a rebuild replaces the database under it exclusively), then opens its own
// handle on the block file; cs_main only to ask the block index.

#include <index/base.h>
#include <node/flatfile.h>
#include <primitives/transaction.h>

#include <memory>
#include <utility>
#include <vector>

struct TxDiskPos : public FlatFilePos {
    uint32_t nTxOffset{0};

    TxDiskPos() = default;
    TxDiskPos(const FlatFilePos& block_pos, uint32_t tx_offset) : FlatFilePos{block_pos}, nTxOffset{tx_offset} {}
};

class TxIndex final : public BaseIndex
{
protected:
    class DB;

private:
    const DBLocation m_db_location;
    std::unique_ptr<DB> m_db GUARDED_BY(m_db_mutex);

    bool AllowPrune() const override { return false; }

protected:
    [[nodiscard]] bool HoldsEntriesOf(const BaseIndex::DB& db, const CBlockIndex& block) const override;
    //! The genesis block's coinbase is never indexed.
    int FirstIndexedHeight() const override { return 1; }
    [[nodiscard]] util::Result<void> CustomAppend(const interfaces::BlockInfo& block)
        SHARED_LOCKS_REQUIRED(m_db_mutex) override;
    BaseIndex::DB& GetDB() const SHARED_LOCKS_REQUIRED(m_db_mutex) override;
    void ReplaceWithEmptyDB() EXCLUSIVE_LOCKS_REQUIRED(m_db_mutex) override;

public:
    //! The index's name, in its thread's name, the log and getindexinfo.
    static constexpr const char* NAME{"txindex"};
    /** The user text naming the setting that turns the index off. */
    static bilingual_str DisableHint();

    /** Opens the database (a damaged one is replaced, see BaseIndex); throws dbwrapper_error when
     *  it cannot be opened. */
    TxIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory = false, bool f_wipe = false);
    ~TxIndex() override;

    /** The transaction `tx_hash` and the identity of the block holding it; false when it is not
     *  indexed, its record names a block the index has not reached (HasReached), or its bytes
     *  cannot be read back (logged). A damaged database, or a record that leads to another
     *  transaction, takes the index out of use until it is rebuilt (MarkCorrupted); every call
     *  until then is false without reading it. */
    [[nodiscard]] bool FindTx(const uint256& tx_hash, uint256& block_hash, CTransactionRef& tx) const;

    bilingual_str GetDisableHint() const override;
};

/** The node's transaction index, when -txindex is set. */
extern std::unique_ptr<TxIndex> g_txindex;

#endif
