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
// The transaction begins when the first batch is made, so a unit of work that touches no record
// (a block without a wallet transaction) costs nothing. When it cannot begin, the batches are the
// real database's and every record is written by itself, as without the stand-in.
//
// A batch of the stand-in that begins a transaction of its own joins the shared one: its commit
// succeeds without ending anything (Commit ends it). The unit is whole or not at all: a write that
// fails, or the abort of a joined transaction (which cannot take back only its own part), marks
// the shared transaction as failed, and Commit then rolls all of it back. Operations on the whole
// database (backup, rewrite, close) go to the real database unchanged.
//
// A stand-in may serve several units in turn (the blocks of a rescan): after a commit it keeps
// its batch, whose statements are prepared once, and the next batch made begins the next unit's
// transaction. Each unit is whole or not at all by itself; a failed one drops the batch.
//
// Only one thread may use the stand-in and its batches, which must be gone before Commit.

#include <wallet/db.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wallet {

class SharedTxnDatabase final : public WalletDatabase
{
public:
    explicit SharedTxnDatabase(WalletDatabase& inner) : m_inner{inner} {}

    void Open() override { m_inner.Open(); }
    void AddRef() override { m_inner.AddRef(); }
    void RemoveRef() override { m_inner.RemoveRef(); }
    [[nodiscard]] bool Rewrite(std::string_view skip = {}) override { return m_inner.Rewrite(skip); }
    [[nodiscard]] util::Result<void> Backup(const std::string& dest) const override { return m_inner.Backup(dest); }
    void Flush() override {}
    void Close() override { m_inner.Close(); }
    bool PeriodicFlush() override { return false; }
    void IncrementUpdateCounter() override { m_inner.IncrementUpdateCounter(); }
    void ReloadDbEnv() override { m_inner.ReloadDbEnv(); }
    std::string Filename() override { return m_inner.Filename(); }
    std::vector<fs::path> Files() override { return m_inner.Files(); }
    std::string Format() override { return m_inner.Format(); }
    std::unique_ptr<DatabaseBatch> MakeBatch(bool flush_on_close = true) override;

    /** Begins the shared transaction now rather than at the first batch; false when it cannot
     *  begin, for a unit that must not fall back to writing its records one by one. */
    [[nodiscard]] bool Begin();
    /** Whether this unit's shared transaction is open: its writes are committed together. */
    bool InTxn() const { return m_in_txn; }
    /** Marks the unit as failed: Commit rolls it back. */
    void Fail() { m_failed = true; }
    /** Whether a part of the unit under way failed: Fail was called, a joined transaction was
     *  aborted, or a write or erasure was refused. */
    bool Failed() const { return m_failed || m_write_failed; }
    /** Whether the file refused a write or an erasure of the unit under way. */
    bool WriteFailed() const { return m_write_failed; }

    /** Commits the shared transaction, if one began and no part failed; otherwise rolls it
     *  back. False when it could not begin, a part failed or the commit failed (a failed commit
     *  is rolled back). Either way the unit ends: the next batch made begins a new one. */
    [[nodiscard]] bool Commit();

private:
    WalletDatabase& m_inner;
    /** The batch holding the shared transaction, kept from one unit to the next while they
     *  commit. */
    std::unique_ptr<DatabaseBatch> m_owner;
    bool m_in_txn{false};
    bool m_begin_failed{false};
    bool m_failed{false};
    bool m_write_failed{false};
};

} // namespace wallet

#endif // HALMIRET_WALLET_SHARED_TXN_H
