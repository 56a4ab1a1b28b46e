#include <index/txindex.h>

#include <index/db_key.h>
#include <index/records.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <util/fs_helpers.h>
#include <util/logging.h>
#include <validation.h>

#include <cerrno>

using index_db::DB_TXINDEX;
using index_db::TxDiskPosFormatter;

std::unique_ptr<TxIndex> g_txindex;

namespace {
/** False when the id has no record or its record does not decode. */
bool ReadTxPosition(const BaseIndex::DB& db, const uint256& txid, TxDiskPos& pos)
{
    return db.ReadIfDecodes(std::pair{DB_TXINDEX, txid}, Using<TxDiskPosFormatter>(pos));
}
} // namespace

class TxIndex::DB : public BaseIndex::DB
{
public:
    using BaseIndex::DB::DB;

    /** All records in one batch, written without sync. */
    bool WriteTxPositions(const std::vector<std::pair<uint256, TxDiskPos>>& positions)
    {
        CDBBatch batch{*this};
        for (const auto& [txid, pos] : positions) batch.Write(std::pair{DB_TXINDEX, txid}, Using<TxDiskPosFormatter>(pos));
        return WriteBatch(batch);
    }
};

TxIndex::TxIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory, bool f_wipe)
    : BaseIndex{std::move(chain), NAME}, m_db_location{.path = IndexesDir() / "txindex",
                                                       .cache_size = n_cache_size,
                                                       .in_memory = f_memory},
      m_db{OpenDB<DB>(m_db_location, f_wipe)}
{}

void TxIndex::ReplaceWithEmptyDB()
{
    // The old database goes first: it holds the directory's lock.
    m_db.reset();
    m_db = OpenDB<DB>(m_db_location, /*wipe=*/true);
}

TxIndex::~TxIndex()
{
    // The sync thread and the notifications must be gone before the database.
    Interrupt();
    Stop();
}

BaseIndex::DB& TxIndex::GetDB() const { return *m_db; }

bilingual_str TxIndex::DisableHint()
{
    return TranslateLiteral("set -txindex=0");
}

bilingual_str TxIndex::GetDisableHint() const
{
    return DisableHint();
}

bool TxIndex::HoldsEntriesOf(const BaseIndex::DB& db, const CBlockIndex& block) const
{
    // The genesis coinbase is never indexed; a block whose data cannot be read cannot tell.
    if (block.nHeight == 0) return true;
    CBlock data;
    if (!m_chainstate->m_blockman.ReadBlock(data, block) || data.vtx.empty()) return true;
    // The block's entries are written in one batch.
    return db.Exists(std::pair{DB_TXINDEX, data.vtx.back()->GetHash().ToUint256()});
}

util::Result<void> TxIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    // The genesis coinbase is never spendable, and never indexed.
    if (block.height == 0) return {};
    const CBlock& data = *Assert(block.data);

    TxDiskPos pos{FlatFilePos{block.file_number, block.data_pos}, static_cast<uint32_t>(GetSizeOfCompactSize(data.vtx.size()))};
    std::vector<std::pair<uint256, TxDiskPos>> positions;
    positions.reserve(data.vtx.size());
    for (const CTransactionRef& tx : data.vtx) {
        positions.emplace_back(tx->GetHash().ToUint256(), pos);
        pos.nTxOffset += CheckedSerializeSize(*tx);
    }
    // A failed write throws with LevelDB's reason.
    (void)m_db->WriteTxPositions(positions);
    return {};
}

bool TxIndex::FindTx(const uint256& tx_hash, uint256& block_hash, CTransactionRef& tx) const
{
    // The block files are known only once Init has chosen the chain state.
    if (!m_chainstate) return false;
    TxDiskPos pos;
    if (!GuardedLookup(false, [&](const BaseIndex::DB& db) { return ReadTxPosition(db, tx_hash, pos); })) return false;

    AutoFile file{m_chainstate->m_blockman.OpenBlockFile(pos, /*read_only=*/true)};
    if (file.IsNull()) {
        LogError("%s: OpenBlockFile failed\n", "FindTx");
        return false;
    }
    bool found{false};
    try {
        CBlockHeader header;
        file >> header;
        file.ignore(pos.nTxOffset);
        ParamsStream stream{file, TX_WITH_WITNESS};
        stream >> tx;
        if (tx->GetHash().ToUint256() != tx_hash) {
            // Block files are never rewritten: a position that leads to another transaction is a
            // damaged record, and others may be too.
            LogError("%s: txid mismatch\n", "FindTx");
            MarkCorrupted("the record of transaction " + tx_hash.ToString() + " leads to transaction " +
                          tx->GetHash().ToString());
        } else {
            block_hash = GetBlockIdentity(header);
            found = HasReached(block_hash);
        }
    } catch (const std::exception& e) {
        LogError("%s: Deserialize or I/O error - %s\n", "FindTx", e.what());
    }
    if (file.fclose() != 0) LogError("Failed to close file: %s", SystemErrorString(errno));
    return found;
}
