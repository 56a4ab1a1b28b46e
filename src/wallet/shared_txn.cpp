#include <wallet/shared_txn.h>

#include <util/logging.h>

namespace wallet {

namespace {

/** A batch whose records go through the owner of the shared transaction. */
class SharedTxnBatch final : public DatabaseBatch
{
public:
    SharedTxnBatch(DatabaseBatch& owner, SharedTxnDatabase& shared, bool& write_failed)
        : m_owner{owner}, m_shared{shared}, m_write_failed{write_failed}
    {}

    bool ReadKey(DataStream&& key, DataStream& value) override { return m_owner.ReadKey(std::move(key), value); }
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite) override
    {
        return Noted(m_owner.WriteKey(std::move(key), std::move(value), overwrite));
    }
    bool EraseKey(DataStream&& key) override { return Noted(m_owner.EraseKey(std::move(key))); }
    bool HasKey(DataStream&& key) override { return m_owner.HasKey(std::move(key)); }
    void Flush() override {}
    void Close() override {}
    bool ErasePrefix(std::span<const std::byte> prefix) override { return Noted(m_owner.ErasePrefix(prefix)); }
    std::unique_ptr<DatabaseCursor> GetNewCursor() override { return m_owner.GetNewCursor(); }
    std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) override
    {
        return m_owner.GetNewPrefixCursor(prefix);
    }

    // A transaction of this batch is a part of the shared one.
    bool TxnBegin() override
    {
        if (m_joined) return false;
        m_joined = true;
        return true;
    }
    bool TxnCommit() override
    {
        if (!m_joined) return false;
        m_joined = false;
        return true;
    }
    // Its own part cannot be taken back alone: the whole shared transaction is rolled back.
    bool TxnAbort() override
    {
        if (!m_joined) return false;
        m_joined = false;
        m_shared.Fail();
        return true;
    }
    bool HasActiveTxn() override { return m_joined; }

private:
    bool Noted(bool done)
    {
        if (!done) m_write_failed = true;
        return done;
    }

    DatabaseBatch& m_owner;
    SharedTxnDatabase& m_shared;
    bool& m_write_failed;
    bool m_joined{false};
};

} // namespace

bool SharedTxnDatabase::Begin()
{
    if (!m_in_txn && !m_begin_failed) {
        if (!m_owner) m_owner = m_inner.MakeBatch(/*flush_on_close=*/false);
        if (m_owner->TxnBegin()) {
            m_in_txn = true;
        } else {
            m_owner.reset();
            m_begin_failed = true;
            LogWarning("No shared wallet database transaction could begin; records are written one by one");
        }
    }
    return m_in_txn;
}

std::unique_ptr<DatabaseBatch> SharedTxnDatabase::MakeBatch(bool flush_on_close)
{
    if (!Begin()) return m_inner.MakeBatch(flush_on_close);
    return std::make_unique<SharedTxnBatch>(*m_owner, *this, m_write_failed);
}

bool SharedTxnDatabase::Commit()
{
    bool committed = false;
    if (!m_in_txn) {
        committed = !m_begin_failed && !Failed();
    } else if (Failed()) {
        LogWarning("A part of a shared wallet database transaction failed; none of it is written");
        // A failed abort leaves SQLite to roll back when the connection ends the transaction.
        (void)m_owner->TxnAbort();
    } else {
        committed = m_owner->TxnCommit();
        // The failed commit is what is reported; a failed abort leaves SQLite to roll back.
        if (!committed) (void)m_owner->TxnAbort();
    }
    // Only a batch whose unit committed is kept: after a failure the next unit starts afresh.
    if (m_in_txn && !committed) m_owner.reset();
    m_in_txn = false;
    m_begin_failed = false;
    m_failed = false;
    m_write_failed = false;
    return committed;
}

} // namespace wallet
