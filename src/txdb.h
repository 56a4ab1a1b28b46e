#ifndef HALMIRET_TXDB_H
#define HALMIRET_TXDB_H

// CCoinsViewDB: the bottom coin view, the unspent outputs of one chain state in LevelDB.
//
// Records (values obfuscated by the wrapper, keys in the clear, ordered bytewise):
//   'C' | txid (32) | VARINT output index  -> the coin in its database form
//   'B'                                    -> the 32-byte hash of the block the coins match
//   'H'                                    -> [block written towards, block written from], only
//                                             while a write is unfinished
// Keys from 'c' on are coin records of an older layout: detected, never read.
//
// Crash safety: BatchWrite may cut a large write into partial batches, and hands each to LevelDB
// in writes of at most the write buffer's size. The first write erases 'B' and sets 'H'; only the
// last restores 'B' and erases 'H'. After an interruption GetBestBlock is zero and
// GetHeadBlockHashes gives [new, old], from which validation replays blocks. A write that fits
// one LevelDB write is atomic.
//
// Failures: LevelDB failures and present values that do not decode throw dbwrapper_error (the
// chain state's error-catching view turns a failed coin read into a fatal stop). Damage
// (ShowsDamage) is thrown as dbwrapper_damage_error with CoinsDamageText, which names the damaged
// file and the rebuild that mends it; met by a write or a walk it is also reported once through
// the kernel notifications (reportDamage), which stop the node; met by a read of one record (a
// coin, the best block, the head blocks) it is the caller's to tell, which stops on it or, at
// the start, refuses with it. A write for a
// different block than an unfinished marker's, and a failed reopen, are reported as fatal errors
// through the kernel notifications and thrown; after a failed reopen every use throws.
//
// Threading: operations must not overlap ReopenWithCacheSize. The database is compacted in full
// only at an open that asks for it, never beside the writes of a running chain state: LevelDB's
// full compaction lets no write run beside it (CDBWrapper::CompactAll), and a flush would wait for
// all of it.

#include <coins/coins.h>
#include <dbwrapper.h>
#include <util/sync.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kernel {
class Notifications;
}

static constexpr int64_t DEFAULT_DB_BATCH_SIZE{64 * 1024 * 1024};
static constexpr int32_t DEFAULT_DB_CRASH_RATIO{0};

struct CoinsDBOptions {
    //! -dbbatchsize: a write is cut into a partial batch whenever its estimate exceeds this.
    size_t batch_write_limit{DEFAULT_DB_BATCH_SIZE};
    //! -dbcrashratio, a test aid: n > 0 ends the process with probability 1/n after each
    //! partial batch.
    int32_t crash_ratio{DEFAULT_DB_CRASH_RATIO};
    //! Whether the node prunes its block files, so that damage is mended by -reindex, which
    //! fetches the blocks again, and not by -reindex-chainstate.
    bool pruned{false};
};

class CCoinsViewDB;

/** The walk over the coin records of a CCoinsViewDB, in key order (so the outputs of one
 *  transaction come together, in order of their index). */
class CCoinsViewDBCursor : public CCoinsViewCursor
{
public:
    /** Damage the walk meets is `owner`'s (ReportDamage). */
    CCoinsViewDBCursor(std::unique_ptr<CDBIterator> it, const uint256& best_block, const CCoinsViewDB& owner);

    /** False once the walk has left the coin records. */
    bool IsValid() const { return m_key_tag == 'C'; }
    [[nodiscard]] bool ReadOutpoint(COutPoint& outpoint) const;
    /** Throws dbwrapper_error when the stored value does not decode. */
    [[nodiscard]] bool ReadCoin(Coin& coin) const;
    void Advance();
    /** The best block of the view when the cursor was made. */
    const uint256& BestBlockAtStart() const { return m_best_block; }

private:
    std::unique_ptr<CDBIterator> m_it;
    uint256 m_best_block;
    const CCoinsViewDB& m_owner;
    uint8_t m_key_tag{0};
    COutPoint m_outpoint;

    void CacheKey();
};

class CCoinsViewDB final : public CCoinsView
{
public:
    /** Opens the database; opening errors propagate. `notifications` (may be null) hears of the
     *  fatal conditions above. */
    CCoinsViewDB(DBParams db_params, CoinsDBOptions options, kernel::Notifications* notifications = nullptr);
    ~CCoinsViewDB() override;
    CCoinsViewDB(const CCoinsViewDB&) = delete;
    CCoinsViewDB& operator=(const CCoinsViewDB&) = delete;

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    /** Whether the coin's key exists; the value is not read. */
    bool HaveCoin(const COutPoint& outpoint) const override;
    /** Zero when absent. */
    uint256 GetBestBlock() const override;
    /** Empty when absent. */
    std::vector<uint256> GetHeadBlockHashes() const override;
    [[nodiscard]] bool BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock) override;
    /** A CCoinsViewDBCursor. */
    std::unique_ptr<CCoinsViewCursor> Cursor() const override;
    /** The on-disk size of the coin records only. */
    uint64_t EstimateDiskSize() const override;

    std::unique_ptr<CCoinsViewDBCursor> DBCursor() const;

    /** Closes and reopens the database with the new cache size; nothing for an in-memory one.
     *  On failure reports a fatal error, leaves the view closed and rethrows. */
    void ReopenWithCacheSize(size_t new_cache_size) LOCKS_EXCLUDED(m_reopen_mutex);
    /** True when records of the older coin layout are present. */
    bool HasLegacyCoinRecords() const;
    std::optional<std::string> ReadProperty(const std::string& name) const;
    /** The wrapper, for tests and tools that look at raw records. Throws when closed. */
    CDBWrapper& Store() const;

    /** Tells the damage error `error` met by a caller: the first one through the notifications
     *  (reportDamage), every one in CoinsDamageText's words, which it returns. */
    std::string ReportDamage(const std::string& error) const LOCKS_EXCLUDED(m_damage_mutex);
    /** The damage told by ReportDamage so far (its first), or nothing. */
    std::optional<std::string> Damage() const LOCKS_EXCLUDED(m_damage_mutex);

private:
    mutable Mutex m_damage_mutex;
    mutable std::optional<std::string> m_damage GUARDED_BY(m_damage_mutex);

    DBParams m_params GUARDED_BY(m_reopen_mutex);
    const CoinsDBOptions m_tuning;
    kernel::Notifications* const m_notifications;
    Mutex m_reopen_mutex;
    std::unique_ptr<CDBWrapper> m_store;

    /** BatchWrite without the telling of damage. */
    bool WriteCoins(CoinsViewCacheCursor& cursor, const uint256& hashBlock);
    /** Throws the damage `error` met by a read of one record in CoinsDamageText's words, untold. */
    [[noreturn]] void ThrowReadDamage(const std::string& error) const;
};

/**
 * Fills a coins database with coins it does not hold yet, arriving in key order, as loading a
 * UTXO snapshot does: each coin goes straight into a write batch, never into a cache entry, and a
 * thread of its own ("coinsload", started with the first full batch) hands each full batch of
 * about the write buffer's size to LevelDB while the caller fills the next one; a load that fits
 * one batch is written by Finish on the caller's thread. At most two batches exist, so the memory
 * needed is about twice the write buffer, whatever the number of coins.
 *
 * Only coin records are written: the best block is the caller's to write once the last coin is
 * in (through a flush of a cache holding it), so a load that stops early leaves a database that
 * names no block.
 *
 * Failures: a LevelDB failure on the writer thread is thrown as dbwrapper_error from the next
 * Add or from Finish. The destructor waits for the batch being written and drops the one being
 * filled. One thread uses a loader; the view must not be reopened while the loader exists.
 */
class CoinsDBLoader
{
public:
    explicit CoinsDBLoader(CCoinsViewDB& db);
    ~CoinsDBLoader();
    CoinsDBLoader(const CoinsDBLoader&) = delete;
    CoinsDBLoader& operator=(const CoinsDBLoader&) = delete;

    /** Adds an unspent coin. */
    void Add(const COutPoint& outpoint, const Coin& coin);
    /** Writes what was added and returns once LevelDB holds all of it. */
    void Finish();

private:
    CDBWrapper& m_store;
    const size_t m_write_size;
    std::array<std::unique_ptr<CDBBatch>, 2> m_batches;
    //! The batch being filled; the other one is idle or with the writer.
    size_t m_filling{0};

    Mutex m_mutex;
    std::condition_variable m_cond;
    //! The batch handed to the writer and not yet written, or null.
    CDBBatch* m_in_flight GUARDED_BY(m_mutex){nullptr};
    bool m_stop GUARDED_BY(m_mutex){false};
    std::exception_ptr m_error GUARDED_BY(m_mutex);
    std::thread m_writer;

    /** Waits until the writer is idle; rethrows its failure. */
    void WaitIdle(UniqueLock<Mutex>& lock) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void HandOver() LOCKS_EXCLUDED(m_mutex);
    void WriterLoop() LOCKS_EXCLUDED(m_mutex);
};

#endif
