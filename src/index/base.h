#ifndef HALMIRET_INDEX_BASE_H
#define HALMIRET_INDEX_BASE_H

// BaseIndex: the engine of the node's optional indexes. Each index keeps a key-value database of
// its own, follows one chain state and records in its database, under the key "B", the locator of
// the last block whose entries it fully holds.
//
// After Init the index catches up on a thread of its own (named after the index), reading blocks
// from the block files one at a time; once it has reached the tip it follows the BlockConnected
// and ChainStateFlushed notifications. A derived index supplies only its own work through the
// Custom* operations; ordering, reorganisations (rewinds), progress records, prune locks and fatal
// errors live here.
//
// Calling order: construct, Init, StartBackgroundSync, ..., Interrupt, Stop, destroy; a restart
// is Interrupt, Stop, Init, StartBackgroundSync on the same object. The owner calls Interrupt and
// Stop before destroying a derived index, whose members go before this base runs its destructor.
//
// Threads: the start-up thread (Init, StartBackgroundSync), the sync thread, the notification
// thread (one callback at a time), the shutdown thread (Interrupt, Stop) and RPC threads
// (BlockUntilSyncedToCurrentChain, GetSummary). The sync loop and the notification handlers never
// append at the same time: the handlers do nothing until m_synced is set, and the loop ends right
// after setting it, under cs_main, once no block follows its best block. cs_main is taken only
// around chain and block-index reads and the prune-lock update, never around block reads or the
// derived operations. BlockUntilSyncedToCurrentChain must be called without cs_main.
//
// Blocks are read checked against their headers: a stored block whose record does not read or
// is damaged has its data dropped and is fetched again from a peer, and the index waits for it
// (the sync thread, also for a rewind a handler met), naming the block in the node's warnings and
// GetSummary, and goes on once it is stored anew.
//
// Failures: a block whose data is gone for good (pruned), or appended or rewound without success
// for a reason outside the index's own files, aborts the node (node::AbortNode) with one message
// naming the block, the index and the reason, and leaves the index where it was. An error of the index's
// own files never does: damage (below) is rebuilt; any other (a read-only folder, a full disk, a
// disk that fails writes, denied access), met by any path, means the index cannot be written: it
// goes out of use until the node restarts, with a warning that names the cause
// (MarkUnwritable), gives up its prune lock and commits nothing more, and is not rebuilt, which
// would write too. After a failed write a database refuses every later one with that write's
// reason and kind. The next start resumes from the last commit.
//
// Damage: an index can always be built again from the blocks, so a database whose contents are
// damaged (dbwrapper_damage_error: LevelDB's corruption or a table shorter than its MANIFEST
// says, whoever meets it first, a lookup, an append, a commit, a rewind or a compaction whose
// error the next write returns; a folder that lost its CURRENT file; a record that does not
// decode or does not belong to its key; a stored state that does not fit the chain; entries
// below the committed best block that the open lost, HoldsEntriesOf) never stops the node.
// Found on opening or in Init, the database is wiped and the index starts from the genesis block
// as at its first start; found later, the index goes out of use at once
// and its sync thread, which stays for this while the index follows notifications, wipes it and
// starts over. While it rebuilds, a log line, the node's warnings and GetSummary say so; lookups
// answer as during a first sync. A database that cannot be opened for any other reason (access,
// a full disk) keeps its error.
//
// An index that cannot be rebuilt (the blocks from the genesis block are not all on disk, or its
// new database cannot be opened), or whose damage comes back after it was rebuilt
// MAX_REBUILDS times within REBUILD_WINDOW, stays out of use until the node restarts: it gives up
// its prune lock, and its warning (OffUntilRestart) says why and the way out. On opening, damage
// that cannot be rebuilt leaves the database as it is, for the start to refuse.

#include <dbwrapper.h>
#include <interfaces/chain.h>
#include <kernel/chain.h>
#include <node/validation_signals.h>
#include <util/result.h>
#include <util/sync.h>
#include <util/threadinterrupt.h>
#include <util/tinyformat.h>
#include <util/translation.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

class ArgsManager;
class CBlock;
class CBlockIndex;
class Chainstate;
namespace node {
struct NodeContext;
}

struct IndexSummary {
    std::string name;
    bool synced{false};
    int best_block_height{0};
    uint256 best_block_hash;
    //! While the index is rebuilt after damage, what the user is told; empty otherwise.
    std::string warning;
};

class BaseIndex : public CValidationInterface
{
public:
    /** The index database, never obfuscated unless asked, with the best-block locator record. */
    class DB : public CDBWrapper
    {
    public:
        /** Opens the database at `path`; the tuning comes from -forcecompactdb and -dbfilesize
         *  of `args` when given. Throws dbwrapper_error. */
        DB(const fs::path& path, size_t n_cache_size, bool f_memory, bool f_wipe, bool f_obfuscate,
           const ArgsManager* args, leveldb::Env* env = nullptr);

        /** Reads and decodes `key`; false when it is absent or its value does not decode. An
         *  error of the database itself throws dbwrapper_error. */
        template <typename K, typename V>
        [[nodiscard]] bool ReadIfDecodes(const K& key, V&& value) const
        {
            DataStream key_stream;
            key_stream << key;
            std::optional<std::string> raw = ReadImpl(std::span<const std::byte>{key_stream.data(), key_stream.size()});
            if (!raw) return false;
            try {
                const std::span<std::byte> bytes{reinterpret_cast<std::byte*>(raw->data()), raw->size()};
                GetObfuscationKey()(bytes);
                SpanReader reader{bytes};
                reader >> value;
            } catch (const std::exception&) {
                return false;
            }
            return true;
        }

        /** False, with `locator` empty, when the record is missing or does not decode. */
        [[nodiscard]] bool ReadLocator(CBlockLocator& locator) const;
        void WriteLocator(CDBBatch& batch, const CBlockLocator& locator);
    };

private:
    std::atomic<bool> m_initialised{false};
    //! Mutable so that a reader that finds the database damaged can take the index out of use.
    mutable std::atomic<bool> m_synced{false};
    //! Set once a read found the database damaged: the index is no longer used or followed.
    mutable std::atomic<bool> m_corrupted{false};
    std::atomic<const CBlockIndex*> m_best_block{nullptr};
    //! The best block the database last recorded by a commit of this run; null before the first
    //! and after the database is replaced. A flush finding the best block still there commits
    //! nothing: each forced flush of the chain state queues one notification per index, and a
    //! synced write for each of a burst of them would hold block connection up behind the queue.
    std::atomic<const CBlockIndex*> m_committed_block{nullptr};
    std::thread m_sync_thread;
    CThreadInterrupt m_interrupt;

    //! Set by a lookup that found the database damaged; the sync thread rebuilds the index.
    mutable std::atomic<bool> m_rebuild_requested{false};
    //! Notification handlers running now: a rebuild waits for them to leave the database.
    std::atomic<int> m_handlers_busy{0};
    //! Why the index is being rebuilt from the genesis block; empty when it is not.
    mutable Mutex m_rebuild_mutex;
    mutable std::string m_rebuild_cause GUARDED_BY(m_rebuild_mutex);
    //! While the index stays out of use until the node restarts, what the user is told.
    mutable std::optional<bilingual_str> m_off_warning GUARDED_BY(m_rebuild_mutex);
    //! Set once the index's files could not be written: it is out of use, commits nothing more
    //! and is not rebuilt; its sync thread gives up its prune lock.
    mutable std::atomic<bool> m_unwritable{false};
    //! The block the index waits for, set by a read that did not take it (ReadBlockForIndex):
    //! its stored data did not read or was damaged and is being fetched again. Null otherwise.
    std::atomic<const CBlockIndex*> m_awaited_block{nullptr};
    //! While the sync loop waits for m_awaited_block, what the user is told.
    std::optional<bilingual_str> m_wait_warning GUARDED_BY(m_rebuild_mutex);
    //! Set by a handler whose rewind met a block to wait for: the sync thread takes over again.
    std::atomic<bool> m_catch_up_requested{false};
    //! When the rebuilds of this run started, those within REBUILD_WINDOW of the last.
    std::deque<std::chrono::steady_clock::time_point> m_rebuild_times GUARDED_BY(m_rebuild_mutex);

    /** Init's work; false when the stored state cannot be read or does not fit the block index.
     *  Throws dbwrapper_damage_error when the database lost entries its best block promises. */
    [[nodiscard]] bool InitFromDB();
    /** Throws dbwrapper_damage_error when the database lacks the entries of a block at or below
     *  `best` that its commit promised: those of the blocks just below it (the newest, which a
     *  table the open dropped for a lost MANIFEST record held) and of blocks spread down to the
     *  first. A read that fails is left to the path that needs it. */
    void CheckHoldsEntries(const CBlockIndex& best) const SHARED_LOCKS_REQUIRED(m_db_mutex);
    /** The sync thread's body: catches up, then follows notifications until a rebuild is asked. */
    void Sync();
    /** Catches up with the chain; false when interrupted or stopped by a fatal error. */
    [[nodiscard]] bool CatchUp();
    /** The sync loop's wait for m_awaited_block: the first round for a block logs it, names it in
     *  the node's warnings and the summary, and commits what was indexed up to `indexed`; each
     *  round then sleeps a while, so that the loop reads the block again once it is stored anew
     *  (or the chain left it). */
    void WaitForBlock(const CBlockIndex* indexed);
    /** Ends a wait for a block, with its warning. */
    void EndWait();
    /** The source of the wait's warning among the node's client warnings. */
    std::string BlockWaitSource() const;
    /** Replaces the damaged database by an empty one and starts the index from nothing; false
     *  (logged) when the blocks it needs are pruned or the new database cannot be opened. */
    [[nodiscard]] bool RebuildFromGenesis();
    /** Sets or clears the rebuild's cause, with its log line and the node's warning. */
    void SetRebuildCause(const std::string& cause) const;
    /** Whether the block data from the genesis block to the tip, which a rebuild reads, is on disk
     *  (a chain without a tip needs none). Takes cs_main. */
    bool HasBlocksToRebuildFrom() const;
    /** Takes the index out of use until the node restarts with `warning` (logged, and the node's
     *  warning): it follows no more blocks, and once no notification handler is in the database
     *  it gives up its prune lock. The sync thread, or the start-up before it runs. */
    void StayOff(const bilingual_str& warning);
    /** Gives up the index's prune lock, when it allows pruning and has a chain state. */
    void ReleasePruneLock();
    /** ReleasePruneLock once no notification handler is running (none starts while the index
     *  is out of use). Not from a handler. */
    void ReleasePruneLockWhenIdle();
    /** Takes the index out of use for `e`, an error of its own database: damage is rebuilt
     *  (MarkCorrupted); any other error means the index cannot be written (MarkUnwritable). */
    void OnOwnFileError(const dbwrapper_error& e) const;
    /** Writes the derived state and the best block's locator in one batch; false (logged) when
     *  there is no best block or a step fails. */
    [[nodiscard]] bool Commit();
    /** CustomAppend, with a failure raised as an exception turned into its error. */
    [[nodiscard]] util::Result<void> AppendBlock(const interfaces::BlockInfo& block);
    /** Stops the node because `block` could not be appended, naming the index and the cause. */
    void FatalAppendError(const uint256& block, const util::Result<void>& appended);
    /** Takes the index back from `current_tip` to its ancestor `new_tip`. Writes nothing. */
    [[nodiscard]] bool Rewind(const CBlockIndex* current_tip, const CBlockIndex* new_tip);

    virtual bool AllowPrune() const = 0;

    template <typename... FormatArgs>
    void FatalIndexError(const char* fmt, const FormatArgs&... args);

protected:
    //! Guards the derived index's database member: held shared by every use of the database
    //! (lookups on any thread, and the appends, rewinds, commits and CustomInit of the index's
    //! own threads) and exclusively while a damaged database is replaced.
    mutable SharedMutex m_db_mutex ACQUIRED_BEFORE(::cs_main);

    std::unique_ptr<interfaces::Chain> m_chain_interface;
    Chainstate* m_chainstate{nullptr};
    const std::string m_name;

    void BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* pindex) override;
    void ChainStateFlushed(ChainstateRole role, const CBlockLocator& locator) override;

    /** Whether the database holds the entries of `block`, at or below the committed best block,
     *  as far as the index can tell; true when it cannot tell (the block's data is not on disk).
     *  May throw dbwrapper_error for a read that fails. */
    [[nodiscard]] virtual bool HoldsEntriesOf(const DB& /*db*/, const CBlockIndex& /*block*/) const { return true; }
    /** The height of the first block that has entries of its own: the open's deepest sample. */
    virtual int FirstIndexedHeight() const { return 0; }

    /** Prepares the derived state for the committed best block (nothing for a fresh index). */
    [[nodiscard]] virtual bool CustomInit(const std::optional<interfaces::BlockRef>& /*block*/)
        SHARED_LOCKS_REQUIRED(m_db_mutex)
    {
        return true;
    }
    /** Writes the entries of one block, always with its data attached. A failure says why, in
     *  words that follow "Failed to write block <hash> to <index>: "; a failed database write
     *  may throw dbwrapper_error instead, whose text is LevelDB's. */
    [[nodiscard]] virtual util::Result<void> CustomAppend(const interfaces::BlockInfo& /*block*/)
        SHARED_LOCKS_REQUIRED(m_db_mutex)
    {
        return {};
    }
    /** Adds the derived state to the commit batch. */
    [[nodiscard]] virtual bool CustomCommit(CDBBatch& /*batch*/) SHARED_LOCKS_REQUIRED(m_db_mutex) { return true; }
    /** Takes the derived state back from `current_tip` to its ancestor `new_tip`. */
    [[nodiscard]] virtual bool CustomRewind(const interfaces::BlockRef& /*current_tip*/,
                                            const interfaces::BlockRef& /*new_tip*/) SHARED_LOCKS_REQUIRED(m_db_mutex)
    {
        return true;
    }

    virtual DB& GetDB() const SHARED_LOCKS_REQUIRED(m_db_mutex) = 0;

    /** Where the index database lives, so that a damaged one can be replaced. */
    struct DBLocation {
        fs::path path;
        size_t cache_size{0};
        bool in_memory{false};
    };

    /** Opens the index database of type D at `where`, wiped with `wipe`. Damaged contents do not
     *  fail the open: the database is wiped and opened again empty, and the index is rebuilt
     *  from the genesis block; when the blocks for that are not on disk, the damaged database
     *  stays untouched, an empty one in memory stands in for it, and the index stays off
     *  (StayOff). Other failures throw dbwrapper_error. */
    template <typename D>
    std::unique_ptr<D> OpenDB(const DBLocation& where, bool wipe)
    {
        try {
            return std::make_unique<D>(where.path, where.cache_size, where.in_memory, wipe, /*f_obfuscate=*/false,
                                       Args(), DBEnv());
        } catch (const dbwrapper_damage_error& e) {
            // A wiped database has no old contents to keep (and its opening may hold the
            // database's lock, under which cs_main is not taken).
            if (!wipe && !HasBlocksToRebuildFrom()) {
                LogDamageKeptOff(e.what());
                return std::make_unique<D>(where.path, where.cache_size, /*f_memory=*/true, /*f_wipe=*/false,
                                           /*f_obfuscate=*/false, /*args=*/nullptr);
            }
            SetRebuildCause(e.what());
            return std::make_unique<D>(where.path, where.cache_size, where.in_memory, /*f_wipe=*/true,
                                       /*f_obfuscate=*/false, Args(), DBEnv());
        }
    }
    /** Logs the damage `cause` that cannot be rebuilt now and keeps the index off. */
    void LogDamageKeptOff(const std::string& cause);

    /** Replaces the database by an empty one at its place (OpenDB with wipe) and drops what the
     *  derived index keeps from it; CustomInit follows. Nothing else uses the database meanwhile.
     *  Throws dbwrapper_error when the new database cannot be opened. */
    virtual void ReplaceWithEmptyDB() EXCLUSIVE_LOCKS_REQUIRED(m_db_mutex) = 0;

    /** Takes the index out of use after a read found its database damaged (`cause`): it reports
     *  itself not synced, follows no more blocks, and its sync thread rebuilds it from the
     *  genesis block. Later calls until then do nothing. Any thread. */
    void MarkCorrupted(const std::string& cause) const;

    /** Takes the index out of use until the node restarts because its files cannot be written
     *  (`cause`, in words for the user): it reports itself not synced with the warning
     *  "Index "<name>" cannot be written: <cause>; mend it and restart", follows no more blocks,
     *  commits nothing more, is not rebuilt, and its sync thread gives up its prune lock. Later
     *  calls do nothing. Any thread. */
    void MarkUnwritable(const std::string& cause) const;

    /** A lookup for callers: `fallback` once the index is out of use, else `read(GetDB())` under
     *  the database lock, where a damaged-database exception takes the index out of use
     *  (MarkCorrupted) and any other database exception too (MarkUnwritable), giving `fallback`:
     *  every later lookup would meet the same failure, and the caller is owed an answer, not the
     *  database's exception. `read` is handed the database
     *  rather than reaching for it, as the lock analysis does not see into a lambda. */
    template <typename T, typename Read>
    T GuardedLookup(T fallback, Read&& read) const LOCKS_EXCLUDED(m_db_mutex)
    {
        READ_LOCK(m_db_mutex);
        if (IsCorrupted()) return fallback;
        try {
            return read(std::as_const(GetDB()));
        } catch (const dbwrapper_error& e) {
            OnOwnFileError(e);
            return fallback;
        }
    }

    /** Reads the block of `entry` from the block files, checked against what its header commits
     *  to (ReadIntactBlock), for the sync loop and a rewind: the index is built only from the
     *  block itself. False when it was not read, with m_awaited_block set to `entry` when the
     *  block is being fetched again: a record that does not read or is damaged has its data
     *  dropped here (DropUnreadableBlockData), and one dropped before waits for its copy; the
     *  index waits for it and never takes the record. False with m_awaited_block null when the
     *  data is gone for good (pruned), or the block is off the active chain, whose blocks alone
     *  are fetched again. Takes cs_main. */
    [[nodiscard]] bool ReadBlockForIndex(const CBlockIndex& entry, CBlock& block);
    /** Whether the last ReadBlockForIndex that failed left a block to wait for. */
    bool IsAwaitingBlock() const { return m_awaited_block.load() != nullptr; }

    /** Records the best block and moves the index's prune lock to it. */
    void SetBestBlockIndex(const CBlockIndex* block);

    /** Whether the index has reached the block `block_hash`: the block index knows it, at or
     *  below the height of the index's best block. Entries an earlier run wrote past its last
     *  commit may name blocks this run has not indexed yet, or not know at all; a block of a
     *  branch the index has left still counts. Takes cs_main. */
    bool HasReached(const uint256& block_hash) const;

    /** For an index keyed by height, whose every block of its own chain up to its best block has
     *  its entry: a lookup of `block` that found none is damage (MarkCorrupted) when `block` is
     *  of that chain, at or below the best block. A block of a branch the index has left, or one
     *  above its best block, may lack its entry. Any thread. */
    void ReportMissingEntry(const CBlockIndex& block) const;

    /** The node behind the chain interface; an index cannot run without one. */
    node::NodeContext& Node() const;
    /** The network data directory's "indexes" directory; throws std::runtime_error when the
     *  node has no data directory. */
    fs::path IndexesDir() const;
    const ArgsManager* Args() const;
    /** The LevelDB environment of the index's database: the node's test aid, or null. */
    leveldb::Env* DBEnv() const;

public:
    BaseIndex(std::unique_ptr<interfaces::Chain> chain, std::string name);
    /** Interrupts and stops the index. */
    ~BaseIndex() override;
    BaseIndex(const BaseIndex&) = delete;
    BaseIndex& operator=(const BaseIndex&) = delete;

    const std::string& GetName() const { return m_name; }
    /** Whether a read found the database damaged and the index waits to be rebuilt: it is out
     *  of use until its database is replaced. */
    bool IsCorrupted() const { return m_corrupted; }
    /** While the index stays out of use until the node restarts (it cannot be rebuilt, or its
     *  damage came back too soon after rebuilding), the warning that says why and the way out;
     *  empty otherwise. Lookups that find nothing then answer this instead of a sync in progress. */
    std::string OffUntilRestart() const;

    //! Rebuilds within REBUILD_WINDOW after which the next damage keeps the index off.
    static constexpr int MAX_REBUILDS{3};
    static constexpr std::chrono::hours REBUILD_WINDOW{1};

    /** The user text naming the setting that turns the index off. */
    virtual bilingual_str GetDisableHint() const = 0;

    /** Reads the index's progress and registers for notifications; a damaged database is
     *  replaced by an empty one, from which the index rebuilds. False when even that fails, after
     *  showing an init error that names the index and the way out. */
    [[nodiscard]] bool Init();
    /** Starts the sync thread; throws std::logic_error before a successful Init. */
    [[nodiscard]] bool StartBackgroundSync();
    /** Asks the sync loop to stop; returns at once. */
    void Interrupt();
    /** Stops the notifications and joins the sync thread. */
    void Stop();

    /** False while the index is still in its sync loop; otherwise waits, when needed, until
     *  every notification queued so far has been seen, and returns true. Without cs_main. */
    bool BlockUntilSyncedToCurrentChain() const;

    IndexSummary GetSummary() const;
};

/** Shows, as a start-up error, that the index `name` cannot start because of `cause`, with the two
 *  ways out: mending the cause, or `disable_hint`. Returns false. */
bool ShowIndexStartError(const std::string& name, const bilingual_str& disable_hint, const std::string& cause);

/** The locator of `block_hash`, which the chain must know. */
CBlockLocator GetLocator(interfaces::Chain& chain, const uint256& block_hash);

/** The block after `pindex_prev` on `chain` toward its tip: the genesis block for null, the
 *  block above the fork point for a block off the chain, null at the tip. Needs cs_main. */
const CBlockIndex* NextBlockToIndex(const CBlockIndex* pindex_prev, const CChain& chain);

#endif
