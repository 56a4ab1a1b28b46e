#ifndef HALMIRET_WALLET_SHARED_TXN_H
#define HALMIRET_WALLET_SHARED_TXN_H

// One database transaction shared by every batch a thread makes while it lasts.
//
// A block can bring hundreds of wallet transactions, and each one is several record writes made
// by different parts of the wallet (the transaction, the order position, key-manager top-ups,
// address-book marks), each through a batch of its own. Outside a transaction every write is
// synced to disk by itself. `SharedTxnDatabase` stands in for the wallet's database on the
// thread that opened the shared transaction: the batches it makes send their reads and writes
// through the batch that owns the transaction, so the whole unit is committed, and synced, once.
//
// A batch of the stand-in that begins a transaction of its own joins the shared one: its commit
// succeeds without ending anything (the owner commits), and its abort cannot take back what it
// wrote, so it is refused with a warning. Operations on the whole database (backup, rewrite,
// close) go to the real database unchanged.
//
// Only the thread that owns the shared transaction may use the stand-in and its batches; the
// owner batch must outlive both.

#include <wallet/db.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wallet {

class SharedTxnDatabase final : public WalletDatabase
{
public:
    /** `owner` is a batch of `inner` with an open transaction. */
    SharedTxnDatabase(WalletDatabase& inner, DatabaseBatch& owner) : m_inner{inner}, m_owner{owner} {}

    void Open() override { m_inner.Open(); }
    void AddRef() override { m_inner.AddRef(); }
    void RemoveRef() override { m_inner.RemoveRef(); }
    bool Rewrite(std::string_view skip = {}) override { return m_inner.Rewrite(skip); }
    bool Backup(const std::string& dest) const override { return m_inner.Backup(dest); }
    void Flush() override {}
    void Close() override { m_inner.Close(); }
    bool PeriodicFlush() override { return false; }
    void IncrementUpdateCounter() override { m_inner.IncrementUpdateCounter(); }
    void ReloadDbEnv() override { m_inner.ReloadDbEnv(); }
    std::string Filename() override { return m_inner.Filename(); }
    std::vector<fs::path> Files() override { return m_inner.Files(); }
    std::string Format() override { return m_inner.Format(); }
    std::unique_ptr<DatabaseBatch> MakeBatch(bool flush_on_close = true) override;

    WalletDatabase& Inner() { return m_inner; }

private:
    WalletDatabase& m_inner;
    DatabaseBatch& m_owner;
};

} // namespace wallet

#endif // HALMIRET_WALLET_SHARED_TXN_H
