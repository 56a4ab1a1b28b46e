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
// Failures: a block that cannot be read or appended, or a rewind that fails, aborts the node
// (node::AbortNode) with one message naming the block, the index and the reason, and leaves the
// index where it was; a failed commit is only logged and the next commit writes the current
// state. After a failed write a database refuses every later one with that write's reason.

#include <dbwrapper.h>
#include <interfaces/chain.h>
#include <kernel/chain.h>
#include <node/validation_signals.h>
#include <util/result.h>
#include <util/threadinterrupt.h>
#include <util/tinyformat.h>
#include <util/translation.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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
           const ArgsManager* args);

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
    std::thread m_sync_thread;
    CThreadInterrupt m_interrupt;

    //! Set by InitFromDB once it has shown an error of its own.
    bool m_init_error_shown{false};

    /** Init's work; false on failure, having shown an error only where m_init_error_shown says so. */
    [[nodiscard]] bool InitFromDB();
    /** The sync thread's body. */
    void Sync();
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
    std::unique_ptr<interfaces::Chain> m_chain_interface;
    Chainstate* m_chainstate{nullptr};
    const std::string m_name;

    void BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* pindex) override;
    void ChainStateFlushed(ChainstateRole role, const CBlockLocator& locator) override;

    /** Prepares the derived state for the committed best block (nothing for a fresh index). */
    [[nodiscard]] virtual bool CustomInit(const std::optional<interfaces::BlockRef>& /*block*/) { return true; }
    /** Writes the entries of one block, always with its data attached. A failure says why, in
     *  words that follow "Failed to write block <hash> to <index>: "; a failed database write
     *  may throw dbwrapper_error instead, whose text is LevelDB's. */
    [[nodiscard]] virtual util::Result<void> CustomAppend(const interfaces::BlockInfo& /*block*/) { return {}; }
    /** Adds the derived state to the commit batch. */
    [[nodiscard]] virtual bool CustomCommit(CDBBatch& /*batch*/) { return true; }
    /** Takes the derived state back from `current_tip` to its ancestor `new_tip`. */
    [[nodiscard]] virtual bool CustomRewind(const interfaces::BlockRef& /*current_tip*/,
                                            const interfaces::BlockRef& /*new_tip*/)
    {
        return true;
    }

    virtual DB& GetDB() const = 0;

    /** Takes the index out of use after a read found its database damaged (`cause`): it reports
     *  itself not synced, follows no more blocks, and the one log line says how to rebuild it.
     *  Later calls do nothing. Any thread. */
    void MarkCorrupted(const std::string& cause) const;

    /** A lookup for callers: `fallback` once the index is out of use, else `read()`, where a
     *  damaged-database exception takes the index out of use (MarkCorrupted) and gives `fallback`:
     *  every later lookup would meet the same damage, and the caller is owed an answer, not the
     *  database's exception. */
    template <typename T, typename Read>
    T GuardedLookup(T fallback, Read&& read) const
    {
        if (IsCorrupted()) return fallback;
        try {
            return read();
        } catch (const dbwrapper_error& e) {
            MarkCorrupted(e.what());
            return fallback;
        }
    }

    /** Records the best block and moves the index's prune lock to it. */
    void SetBestBlockIndex(const CBlockIndex* block);

    /** Whether the index has reached the block `block_hash`: the block index knows it, at or
     *  below the height of the index's best block. Entries an earlier run wrote past its last
     *  commit may name blocks this run has not indexed yet, or not know at all; a block of a
     *  branch the index has left still counts. Takes cs_main. */
    bool HasReached(const uint256& block_hash) const;

    /** The node behind the chain interface; an index cannot run without one. */
    node::NodeContext& Node() const;
    /** The network data directory's "indexes" directory; throws std::runtime_error when the
     *  node has no data directory. */
    fs::path IndexesDir() const;
    const ArgsManager* Args() const;

public:
    BaseIndex(std::unique_ptr<interfaces::Chain> chain, std::string name);
    /** Interrupts and stops the index. */
    ~BaseIndex() override;
    BaseIndex(const BaseIndex&) = delete;
    BaseIndex& operator=(const BaseIndex&) = delete;

    const std::string& GetName() const { return m_name; }
    /** Whether a read found the database damaged since Init: the index is out of use. */
    bool IsCorrupted() const { return m_corrupted; }

    /** The user text naming the setting that turns the index off. */
    virtual bilingual_str GetDisableHint() const = 0;

    /** Reads the index's progress and registers for notifications; false on failure, after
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
 *  ways out: rebuilding it by -reindex, or `disable_hint`. Returns false. */
bool ShowIndexStartError(const std::string& name, const bilingual_str& disable_hint, const std::string& cause);

/** The locator of `block_hash`, which the chain must know. */
CBlockLocator GetLocator(interfaces::Chain& chain, const uint256& block_hash);

/** The block after `pindex_prev` on `chain` toward its tip: the genesis block for null, the
 *  block above the fork point for a block off the chain, null at the tip. Needs cs_main. */
const CBlockIndex* NextBlockToIndex(const CBlockIndex* pindex_prev, const CChain& chain);

#endif
