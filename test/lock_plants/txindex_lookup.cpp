// like: src/index/txindex.cpp
// expect: reading variable 'm_db' requires holding mutex 'm_db_mutex'
//
// Planted: a transaction lookup that reads the index database without its lock. A rebuild after
// damage destroys that database and opens a new one under the lock held exclusively, so a lookup
// that skips the shared lock may read a database that is being destroyed.

#include <index/txindex.h>

class TxIndex::DB : public BaseIndex::DB
{
public:
    using BaseIndex::DB::DB;
};

bool TxIndex::FindTx(const uint256& tx_hash, uint256& /*block_hash*/, CTransactionRef& /*tx*/) const
{
    const BaseIndex::DB& db = *m_db;
    return db.Exists(tx_hash);
}
