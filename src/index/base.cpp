#include <index/base.h>

#include <common/args.h>
#include <dbwrapper_faults.h>
#include <kernel/block_info.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/database_args.h>
#include <node/kernel_notifications.h>
#include <node/ui_interface.h>
#include <primitives/block.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/thread.h>
#include <util/translation.h>
#include <validation.h>
#include <validation_disconnect.h>

#include <chrono>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

namespace {

//! The database key of the best-block locator.
constexpr uint8_t DB_BEST_BLOCK{'B'};

//! One interval governs both the sync loop's progress line and its periodic commit.
constexpr auto SYNC_LOG_INTERVAL{std::chrono::seconds{30}};
//! How often a synced index's thread looks for a rebuild a lookup asked for.
constexpr auto REBUILD_POLL_INTERVAL{std::chrono::milliseconds{200}};
//! How often the sync loop looks again for a block it waits for.
constexpr auto BLOCK_WAIT_POLL_INTERVAL{std::chrono::milliseconds{100}};

/** What the node's warnings say while the index `name` waits for the block `entry`. */
bilingual_str BlockWaitWarning(const std::string& name, const CBlockIndex& entry)
{
    return tinyformat::FormatBilingual(
        TranslateLiteral("Index \"%s\" waits for block %s at height %d: its stored data is damaged or cannot be "
                         "read, and it is being fetched again from a peer"),
        name, entry.GetBlockHash().ToString(), entry.nHeight);
}

/** What the node's warnings say while the index `name` is rebuilt after damage. */
bilingual_str RebuildWarning(const std::string& name)
{
    return tinyformat::FormatBilingual(
        TranslateLiteral("Index \"%s\" is being rebuilt from the genesis block because its database was damaged"),
        name);
}

/** What the node's warnings say while the index `name` cannot be rebuilt for the pruned blocks. */
bilingual_str PrunedWarning(const std::string& name)
{
    return tinyformat::FormatBilingual(
        TranslateLiteral("Index \"%s\" cannot be rebuilt: it needs block data that has been pruned; restart with "
                         "-reindex, or disable it"),
        name);
}

/** What the node's warnings say while the index `name` cannot be rebuilt because of `error`. */
bilingual_str CannotRebuildWarning(const std::string& name, const std::string& error)
{
    return tinyformat::FormatBilingual(TranslateLiteral("Index \"%s\" cannot be rebuilt: %s; mend it and restart"),
                                       name, error);
}

/** What the node's warnings say while the index `name` cannot write its files because of `cause`. */
bilingual_str CannotWriteWarning(const std::string& name, const std::string& cause)
{
    return tinyformat::FormatBilingual(TranslateLiteral("Index \"%s\" cannot be written: %s; mend it and restart"),
                                       name, cause);
}

//! The blocks just below the committed best block whose entries the open checks one by one: the
//! newest entries are those a table dropped for a lost last MANIFEST record held.
constexpr int CHECKED_NEWEST_BLOCKS{16};

/** Counts a notification handler as running for its scope. */
class BusyScope
{
public:
    explicit BusyScope(std::atomic<int>& count) : m_count{count} { ++m_count; }
    ~BusyScope() { --m_count; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    std::atomic<int>& m_count;
};

} // namespace

bool ShowIndexStartError(const std::string& name, const bilingual_str& disable_hint, const std::string& cause)
{
    return ShowInitError(tinyformat::FormatBilingual(
        TranslateLiteral("Index \"%s\" cannot be started: %s.\nRestart once the cause is mended, or %s to disable it."),
        name, cause, disable_hint));
}

CBlockLocator GetLocator(interfaces::Chain& chain, const uint256& block_hash)
{
    CBlockLocator locator;
    const bool found = chain.findBlock(block_hash, interfaces::FoundBlock{}.locator(locator));
    Assert(found);
    Assert(!locator.IsNull());
    return locator;
}

const CBlockIndex* NextBlockToIndex(const CBlockIndex* pindex_prev, const CChain& chain)
{
    if (!pindex_prev) return chain.Genesis();
    const CBlockIndex* pindex = chain.Contains(pindex_prev) ? pindex_prev : chain.FindForkPoint(pindex_prev);
    if (!pindex) return chain.Genesis();
    return chain[pindex->nHeight + 1];
}

BaseIndex::DB::DB(const fs::path& path, size_t n_cache_size, bool f_memory, bool f_wipe, bool f_obfuscate,
                  const ArgsManager* args, leveldb::Env* env)
    : CDBWrapper{[&] {
          DBParams params{.path = path,
                          .cache_size = n_cache_size,
                          .in_memory = f_memory,
                          .wipe = f_wipe,
                          .obfuscate_values = f_obfuscate,
                          .env = env};
          if (args) node::ReadDatabaseArgs(*args, params.options);
          return params;
      }()}
{
}

bool BaseIndex::DB::ReadLocator(CBlockLocator& locator) const
{
    // A record that does not decode is treated like a missing one: the index starts over.
    if (ReadIfDecodes(DB_BEST_BLOCK, locator)) return true;
    locator.SetNull();
    return false;
}

void BaseIndex::DB::WriteLocator(CDBBatch& batch, const CBlockLocator& locator)
{
    batch.Write(DB_BEST_BLOCK, locator);
}

BaseIndex::BaseIndex(std::unique_ptr<interfaces::Chain> chain, std::string name)
    : m_chain_interface{std::move(chain)}, m_name{std::move(name)}
{
}

BaseIndex::~BaseIndex()
{
    Interrupt();
    Stop();
}

node::NodeContext& BaseIndex::Node() const
{
    return *Assert(m_chain_interface->nodeContext());
}

const ArgsManager* BaseIndex::Args() const
{
    return Node().args;
}

leveldb::Env* BaseIndex::DBEnv() const { return Node().index_db_env; }

fs::path BaseIndex::IndexesDir() const
{
    // Without a data directory the path would be relative to the working directory; an index
    // must never end up there.
    const ArgsManager* args = Args();
    const fs::path datadir = args ? args->ResolveDataDir(/*net_specific=*/true) : fs::path{};
    if (datadir.empty()) throw std::runtime_error(GetName() + ": the data directory is not available");
    return datadir / "indexes";
}

template <typename... FormatArgs>
void BaseIndex::FatalIndexError(const char* fmt, const FormatArgs&... args)
{
    node::NodeContext& node = Node();
    node::AbortNode(node.shutdown_request, node.exit_status, Untranslated(tinyformat::FormatToString(fmt, args...)),
                    node.warnings.get());
}

bool BaseIndex::Init()
{
    // Damage that could not be rebuilt when the database was opened: the index stays off, and
    // the start refuses for the blocks it needs.
    if (!OffUntilRestart().empty()) {
        m_chainstate = WITH_LOCK(cs_main, return &Node().chainman->ActiveChainstate());
        ReleasePruneLock();
        m_initialised = true;
        return true;
    }
    // A stored state that cannot be read or does not fit the block index is damage: the index
    // starts again from nothing, once. A failure that a fresh database meets too stops the start,
    // saying which index failed and why.
    std::string damage;
    try {
        if (InitFromDB()) return true;
        damage = "its stored state cannot be read or does not fit the block index";
    } catch (const dbwrapper_damage_error& e) {
        damage = e.what();
    } catch (const std::exception& e) {
        LogError("%s: %s\n", GetName(), e.what());
        return ShowIndexStartError(GetName(), GetDisableHint(),
                                   tinyformat::FormatToString("its database cannot be read (%s)", e.what()));
    }
    if (node::NodeContext& node = Node(); node.validation_signals) node.validation_signals->UnregisterInterface(this);
    if (!HasBlocksToRebuildFrom()) {
        // Left as it is: the start refuses for the blocks the index needs, from the genesis block.
        LogDamageKeptOff(damage);
        m_best_block = nullptr;
        m_initialised = true;
        return true;
    }
    SetRebuildCause(damage);
    try {
        {
            LOCK(m_db_mutex);
            ReplaceWithEmptyDB();
        }
        if (InitFromDB()) return true;
        return ShowIndexStartError(GetName(), GetDisableHint(), "its new, empty database cannot be used");
    } catch (const std::exception& e) {
        LogError("%s: %s\n", GetName(), e.what());
        return ShowIndexStartError(GetName(), GetDisableHint(),
                                   tinyformat::FormatToString("its new database cannot be opened (%s)", e.what()));
    }
}

bool BaseIndex::InitFromDB()
{
    m_committed_block = nullptr;
    m_corrupted = false;
    m_rebuild_requested = false;
    m_interrupt.Reset();
    node::NodeContext& node = Node();
    {
        LOCK(cs_main);
        m_chainstate = &node.chainman->ActiveChainstate();
    }
    // Registered before m_synced can turn true; the handlers ignore what arrives before that.
    if (node.validation_signals) node.validation_signals->RegisterValidationInterface(this);

    READ_LOCK(m_db_mutex);
    CBlockLocator locator;
    if (!GetDB().ReadLocator(locator)) locator.SetNull();

    const CBlockIndex* stored_best{nullptr};
    if (!locator.IsNull()) {
        // Only the first hash counts; a best block off the active chain is rewound by the loop.
        stored_best = WITH_LOCK(cs_main, return m_chainstate->m_blockman.LookupBlockIndex(locator.vHave.at(0)));
        if (!stored_best) {
            LogError("%s: best block of the index not found\n", GetName());
            return false;
        }
        // Without cs_main: the check may read blocks.
        CheckHoldsEntries(*stored_best);
    }

    LOCK(cs_main);
    SetBestBlockIndex(stored_best);

    const CBlockIndex* best = m_best_block.load();
    std::optional<interfaces::BlockRef> block_ref;
    if (best) block_ref = interfaces::BlockRef{best->GetBlockHash(), best->nHeight};
    if (!CustomInit(block_ref)) return false;

    m_synced = best == m_chainstate->m_chain.Tip();
    m_initialised = true;
    return true;
}

void BaseIndex::Sync()
{
    // An index that went out of use before this thread ran (Init found it synced, and a flush
    // failed to commit it) still has its prune lock to give up.
    if (!OffUntilRestart().empty()) {
        if (m_unwritable) ReleasePruneLockWhenIdle();
        return;
    }
    while (CatchUp()) {
        // Followed by notifications from here on; the thread stays for a rebuild that a lookup
        // finding damage asks for, and to give up the prune lock of an index that cannot be
        // written.
        while (!m_rebuild_requested && !m_unwritable && !m_catch_up_requested) {
            if (!m_interrupt.SleepFor(REBUILD_POLL_INTERVAL)) return;
        }
        if (m_unwritable) break;
        // A handler met a block to wait for: the loop waits for it and catches up from there.
        if (m_catch_up_requested.exchange(false) && !m_rebuild_requested) continue;
        if (!RebuildFromGenesis()) break;
    }
    if (m_unwritable) ReleasePruneLockWhenIdle();
}

bool BaseIndex::CatchUp()
{
    const CBlockIndex* pindex = m_best_block.load();
    if (!m_synced) {
        auto last_log_time = std::chrono::steady_clock::time_point{};
        while (true) {
            if (m_unwritable) return false;
            if (m_rebuild_requested) {
                if (!RebuildFromGenesis()) return false;
                pindex = nullptr;
                continue;
            }
            if (m_interrupt) {
                LogInfo("%s: m_interrupt set; exiting ThreadSync\n", GetName());
                SetBestBlockIndex(pindex);
                // A failed commit is logged by Commit; the next run starts from the last good one.
                (void)Commit();
                return false;
            }

            const CBlockIndex* pindex_next = WITH_LOCK(cs_main, return NextBlockToIndex(pindex, m_chainstate->m_chain));
            if (!pindex_next) {
                SetBestBlockIndex(pindex);
                // A failed commit is logged by Commit; the next run starts from the last good one.
                (void)Commit();
                // Blocks connected from here on arrive as notifications: each is connected under
                // cs_main and its notification queued after, so checking again under the lock
                // and turning synced while holding it leaves no block to either side.
                LOCK(cs_main);
                pindex_next = NextBlockToIndex(pindex, m_chainstate->m_chain);
                if (!pindex_next) {
                    if (m_rebuild_requested || m_unwritable) continue;
                    m_synced = true;
                    break;
                }
            }

            if (pindex_next->pprev != pindex && !Rewind(pindex, pindex_next->pprev)) {
                if (m_rebuild_requested || m_unwritable) continue;
                if (m_awaited_block) {
                    WaitForBlock(pindex);
                    continue;
                }
                FatalIndexError("%s: Failed to rewind index %s to a previous chain tip", "Sync", GetName());
                return false;
            }

            CBlock block;
            if (!ReadBlockForIndex(*pindex_next, block)) {
                if (m_awaited_block) {
                    WaitForBlock(pindex);
                    continue;
                }
                FatalIndexError("%s: Failed to read block %s from disk", "Sync", pindex_next->GetBlockHash().ToString());
                return false;
            }
            EndWait();
            const interfaces::BlockInfo block_info =
                WITH_LOCK(cs_main, return kernel::BlockInfoFromIndex(pindex_next, &block));
            if (const util::Result<void> appended = AppendBlock(block_info); !appended) {
                // Damage the append met (a previous entry that does not read) is mended by the
                // rebuild, like damage a lookup met; the index's files that cannot be written
                // take it out of use.
                if (m_rebuild_requested || m_unwritable) continue;
                FatalAppendError(pindex_next->GetBlockHash(), appended);
                return false;
            }

            const auto now = std::chrono::steady_clock::now();
            if (now - last_log_time > SYNC_LOG_INTERVAL) {
                LogInfo("Syncing %s with block chain from height %d\n", GetName(), pindex_next->nHeight);
                SetBestBlockIndex(pindex_next);
                // A failed commit is logged by Commit; the next run starts from the last good one.
                (void)Commit();
                last_log_time = now;
            }
            pindex = pindex_next;
        }
    }

    // A wait for a block the chain has since left ends with the loop.
    EndWait();
    if (pindex) {
        LogInfo("%s is enabled at height %d\n", GetName(), pindex->nHeight);
    } else {
        LogInfo("%s is enabled\n", GetName());
    }
    // A handler may have met damage meanwhile (an index Init found synced follows blocks before
    // this thread runs): its cause stays for the rebuild it asked for.
    if (!m_corrupted) SetRebuildCause("");
    return true;
}

bool BaseIndex::RebuildFromGenesis()
{
    // A rebuild writes: an index that cannot be written stays out of use.
    if (m_unwritable) return false;
    const std::string cause = WITH_LOCK(m_rebuild_mutex, return m_rebuild_cause);
    // Damage that comes back after every rebuild is a disk that fails, not an index to read every
    // block again for: past the bound the index stays off.
    const auto now = std::chrono::steady_clock::now();
    const bool too_often = WITH_LOCK(m_rebuild_mutex, {
        while (!m_rebuild_times.empty() && now - m_rebuild_times.front() >= REBUILD_WINDOW) m_rebuild_times.pop_front();
        return m_rebuild_times.size() >= static_cast<size_t>(MAX_REBUILDS);
    });
    if (too_often) {
        std::optional<fs::path> folder;
        {
            READ_LOCK(m_db_mutex);
            folder = GetDB().DiskPath();
        }
        StayOff(tinyformat::FormatBilingual(
            TranslateLiteral("Index \"%s\" was damaged again after rebuilding; the disk of %s may be failing. It stays "
                             "off until the node is restarted."),
            GetName(), folder ? fs::PathToString(*folder) : GetName()));
        return false;
    }
    // A pruned node may no longer have the blocks to rebuild from: the index stays out of use.
    if (!HasBlocksToRebuildFrom()) {
        LogError("%s cannot be rebuilt: it needs block data that has been pruned. Restart with -reindex to rebuild "
                 "(re-downloading the entire blockchain), or %s to disable it.\n",
                 GetName(), GetDisableHint().original);
        StayOff(PrunedWarning(GetName()));
        return false;
    }
    // A handler that saw the index synced may still be writing; none starts now (m_synced is
    // false), and none may use the database while it is replaced.
    while (m_handlers_busy > 0) {
        if (!m_interrupt.SleepFor(std::chrono::milliseconds{1})) return false;
    }
    try {
        {
            LOCK(m_db_mutex);
            ReplaceWithEmptyDB();
            m_corrupted = false;
            m_rebuild_requested = false;
        }
        // The prune lock goes down to the genesis block, which the rebuild reads first.
        SetBestBlockIndex(WITH_LOCK(cs_main, return m_chainstate->m_chain.Genesis()));
        m_best_block = nullptr;
        m_committed_block = nullptr;
        const bool ready = std::invoke([&] {
            READ_LOCK(m_db_mutex);
            return CustomInit(std::nullopt);
        });
        if (!ready) {
            LogError("%s: its new, empty database cannot be used\n", GetName());
            StayOff(CannotRebuildWarning(GetName(), "its new, empty database cannot be used"));
            return false;
        }
    } catch (const std::exception& e) {
        LogError("%s: its new database cannot be opened (%s)\n", GetName(), e.what());
        StayOff(CannotRebuildWarning(GetName(), e.what()));
        return false;
    }
    // The new database catches up from nothing, whatever a handler set before.
    m_synced = false;
    WITH_LOCK(m_rebuild_mutex, m_rebuild_times.push_back(now));
    LogInfo("%s: the damaged database was replaced; rebuilding from the genesis block (%s)\n", GetName(), cause);
    return true;
}

void BaseIndex::SetRebuildCause(const std::string& cause) const
{
    {
        LOCK(m_rebuild_mutex);
        if (m_rebuild_cause == cause) return;
        m_rebuild_cause = cause;
    }
    std::optional<bilingual_str> warning;
    if (cause.empty()) {
        LogInfo("%s: rebuilt from the genesis block\n", GetName());
    } else {
        LogWarning("%s: its database is damaged (%s); it is rebuilt from the genesis block\n", GetName(), cause);
        warning = RebuildWarning(GetName());
    }
    m_chain_interface->setClientWarning(GetName(), warning);
}

bool BaseIndex::HasBlocksToRebuildFrom() const
{
    node::NodeContext& node = Node();
    LOCK(cs_main);
    // Before Init (a database opened in the constructor) the chain state is the active one.
    const Chainstate* chainstate = m_chainstate    ? m_chainstate
                                   : node.chainman ? &node.chainman->ActiveChainstate()
                                                   : nullptr;
    if (!chainstate) return true;
    const CChain& chain = chainstate->m_chain;
    return !chain.Tip() || chainstate->m_blockman.HasContiguousBlockData(*chain.Tip(), *chain.Genesis());
}

void BaseIndex::LogDamageKeptOff(const std::string& cause)
{
    LogWarning("%s: its database is damaged (%s)\n", GetName(), cause);
    StayOff(PrunedWarning(GetName()));
}

void BaseIndex::StayOff(const bilingual_str& warning)
{
    m_corrupted = true;
    m_synced = false;
    m_rebuild_requested = false;
    WITH_LOCK(m_rebuild_mutex, m_off_warning = warning);
    LogWarning("%s\n", warning.original);
    m_chain_interface->setClientWarning(GetName(), warning);
    ReleasePruneLockWhenIdle();
}

void BaseIndex::ReleasePruneLockWhenIdle()
{
    // A handler that saw the index synced may still be about to move the lock; none starts now.
    while (m_handlers_busy > 0) std::this_thread::sleep_for(std::chrono::milliseconds{1});
    ReleasePruneLock();
}

void BaseIndex::ReleasePruneLock()
{
    // Pruning must not wait for an index that will not go on in this run. A failure to erase the
    // lock's record is logged; the lock is gone from memory either way.
    if (!AllowPrune() || !m_chainstate) return;
    LOCK(cs_main);
    if (m_chainstate->m_blockman.HasPruneLock(GetName())) (void)m_chainstate->m_blockman.DeletePruneLock(GetName());
}

std::string BaseIndex::OffUntilRestart() const
{
    LOCK(m_rebuild_mutex);
    return m_off_warning ? m_off_warning->original : std::string{};
}

bool BaseIndex::ReadBlockForIndex(const CBlockIndex& entry, CBlock& block)
{
    node::BlockManager& blockman = m_chainstate->m_blockman;
    std::pair<int32_t, uint32_t> pos;
    {
        LOCK(cs_main);
        if (!(entry.nStatus & BLOCK_HAVE_DATA)) {
            // Pruned data does not come back: only a block being fetched again is waited for.
            CBlockIndex* stored = blockman.LookupBlockIndex(entry.GetBlockHash());
            m_awaited_block =
                stored && blockman.m_dropped_data.contains(stored) && m_chainstate->m_chain.Contains(&entry) ? &entry
                                                                                                             : nullptr;
            return false;
        }
        pos = {entry.nFile, entry.nDataPos};
    }
    // Without the lock: the index's prune lock keeps the record where it is.
    if (ReadIntactBlock(blockman, m_chainstate->m_chainman.GetConsensus(), block, entry)) return true;
    LOCK(cs_main);
    // Stored anew while the read ran: the next read takes the new copy. A record that does not
    // read, or reads as another block than its header commits to, is never indexed: the block is
    // fetched again like one not yet stored.
    if ((entry.nStatus & BLOCK_HAVE_DATA) && std::pair{entry.nFile, entry.nDataPos} == pos) {
        blockman.DropUnreadableBlockData(*Assert(blockman.LookupBlockIndex(entry.GetBlockHash())));
    }
    // Only the active chain's blocks are fetched again.
    m_awaited_block = m_chainstate->m_chain.Contains(&entry) ? &entry : nullptr;
    return false;
}

void BaseIndex::WaitForBlock(const CBlockIndex* indexed)
{
    const CBlockIndex& awaited = *Assert(m_awaited_block.load());
    const bilingual_str warning = BlockWaitWarning(GetName(), awaited);
    const bool first =
        WITH_LOCK(m_rebuild_mutex, return !m_wait_warning || m_wait_warning->original != warning.original);
    if (first) {
        // What was indexed so far is kept while the wait lasts, and is what the summary shows
        // beside the warning.
        if (indexed) {
            SetBestBlockIndex(indexed);
            // A failed commit is logged by Commit; the next run starts from the last good one.
            (void)Commit();
        }
        LogWarning("%s\n", warning.original);
        m_chain_interface->setClientWarning(BlockWaitSource(), warning);
        WITH_LOCK(m_rebuild_mutex, m_wait_warning = warning);
    }
    // Interrupted, the loop's next round commits and ends.
    (void)m_interrupt.SleepFor(BLOCK_WAIT_POLL_INTERVAL);
}

void BaseIndex::EndWait()
{
    m_awaited_block = nullptr;
    {
        LOCK(m_rebuild_mutex);
        if (!m_wait_warning) return;
        m_wait_warning.reset();
    }
    LogInfo("%s: the block it waited for is stored again; indexing goes on\n", GetName());
    m_chain_interface->setClientWarning(BlockWaitSource(), std::nullopt);
}

std::string BaseIndex::BlockWaitSource() const { return GetName() + " block"; }

util::Result<void> BaseIndex::AppendBlock(const interfaces::BlockInfo& block)
{
    // Database and file failures arrive as exceptions; on an index thread they would end the
    // process without the orderly shutdown a fatal index error gets.
    try {
        READ_LOCK(m_db_mutex);
        return CustomAppend(block);
    } catch (const dbwrapper_error& e) {
        // An entry the append reads back is damaged: the index is rebuilt; a write that fails
        // otherwise takes the index out of use.
        OnOwnFileError(e);
        return util::Error{Untranslated(e.what())};
    } catch (const std::exception& e) {
        return util::Error{Untranslated(e.what())};
    }
}

void BaseIndex::FatalAppendError(const uint256& block, const util::Result<void>& appended)
{
    // The one line of the failure: the cause is in it, not in a log line of its own.
    FatalIndexError("Failed to write block %s to %s: %s", block.ToString(), GetName(),
                    util::ErrorString(appended).original);
}

bool BaseIndex::Commit()
{
    // A damaged database takes no more commits: its rebuild writes a new one.
    if (IsCorrupted()) return false;
    const CBlockIndex* best = m_best_block.load();
    bool ok = best != nullptr;
    if (ok) {
        try {
            READ_LOCK(m_db_mutex);
            CDBBatch batch{GetDB()};
            ok = CustomCommit(batch);
            if (ok) {
                GetDB().WriteLocator(batch, GetLocator(*m_chain_interface, best->GetBlockHash()));
                // Synchronous, so that the entries the locator counts as held, written without
                // sync block by block, are durable before it.
                ok = GetDB().WriteBatch(batch, /*fSync=*/true);
                if (ok) m_committed_block = best;
            }
        } catch (const dbwrapper_error& e) {
            // Damage, met by this write or by a compaction before it (whose error every later
            // write returns), is rebuilt; any other failure means the index cannot be written.
            // Either way no commit is tried again on this database: it refuses every write after
            // a failed one.
            LogError("%s: %s\n", GetName(), e.what());
            OnOwnFileError(e);
            ok = false;
        } catch (const std::exception& e) {
            LogError("%s: %s\n", GetName(), e.what());
            ok = false;
        }
    }
    if (!ok) LogError("%s: Failed to commit latest %s state\n", "Commit", GetName());
    return ok;
}

bool BaseIndex::Rewind(const CBlockIndex* current_tip, const CBlockIndex* new_tip)
{
    Assert(current_tip->GetAncestor(new_tip->nHeight) == new_tip);
    // Set again by a block read of this rewind that must be waited for.
    m_awaited_block = nullptr;
    bool rewound{false};
    try {
        READ_LOCK(m_db_mutex);
        rewound = CustomRewind({current_tip->GetBlockHash(), current_tip->nHeight}, {new_tip->GetBlockHash(), new_tip->nHeight});
    } catch (const dbwrapper_error& e) {
        LogError("%s: %s\n", GetName(), e.what());
        OnOwnFileError(e);
    } catch (const std::exception& e) {
        LogError("%s: %s\n", GetName(), e.what());
    }
    if (!rewound) return false;
    // The rewound state reaches the database with the next commit.
    SetBestBlockIndex(new_tip);
    return true;
}

void BaseIndex::BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex)
{
    const BusyScope busy{m_handlers_busy};
    if (role == ChainstateRole::ASSUMEDVALID || !m_synced) return;

    const CBlockIndex* best = m_best_block.load();
    if (!best) {
        if (pindex->nHeight != 0) {
            FatalIndexError("%s: First block connected is not the genesis block (height=%d)", "BlockConnected", pindex->nHeight);
            return;
        }
    } else {
        // Disconnections are not followed as they happen: the first block of the new branch
        // rewinds the index to its parent.
        if (best->GetAncestor(pindex->nHeight - 1) != pindex->pprev) {
            LogInfo("%s: WARNING: Block %s does not connect to an ancestor of known best chain (tip=%s); not updating index\n",
                    "BlockConnected", pindex->GetBlockHash().ToString(), best->GetBlockHash().ToString());
            return;
        }
        if (best != pindex->pprev && !Rewind(best, pindex->pprev)) {
            // Damage the rewind met is mended by the rebuild; files that cannot be written took
            // the index out of use.
            if (m_rebuild_requested || m_unwritable) return;
            // A stored block the rewind reads is being fetched again: a handler cannot wait for
            // it, the sync thread can, and catches up from there.
            if (m_awaited_block) {
                m_synced = false;
                m_catch_up_requested = true;
                return;
            }
            FatalIndexError("%s: Failed to rewind index %s to a previous chain tip", "BlockConnected", GetName());
            return;
        }
    }

    const interfaces::BlockInfo block_info = WITH_LOCK(cs_main, return kernel::BlockInfoFromIndex(pindex, block.get()));
    if (const util::Result<void> appended = AppendBlock(block_info); !appended) {
        if (m_rebuild_requested || m_unwritable) return;
        FatalAppendError(pindex->GetBlockHash(), appended);
        return;
    }
    // Committed by the next ChainStateFlushed.
    SetBestBlockIndex(pindex);
}

void BaseIndex::ChainStateFlushed(ChainstateRole role, const CBlockLocator& locator)
{
    const BusyScope busy{m_handlers_busy};
    if (role == ChainstateRole::ASSUMEDVALID || !m_synced) return;
    if (locator.IsNull()) return;

    const uint256& locator_tip_hash = locator.vHave.front();
    const CBlockIndex* locator_tip_index = WITH_LOCK(cs_main, return m_chainstate->m_blockman.LookupBlockIndex(locator_tip_hash));
    if (!locator_tip_index) {
        FatalIndexError("%s: First block (hash=%s) in locator was not found", "ChainStateFlushed", locator_tip_hash.ToString());
        return;
    }

    // Notifications of a stale branch may still be queued after the sync loop caught up with the
    // new chain; committing then would record a block the index does not hold.
    const CBlockIndex* best = m_best_block.load();
    if (!best || best->GetAncestor(locator_tip_index->nHeight) != locator_tip_index) {
        LogInfo("%s: WARNING: Locator contains block (hash=%s) not on known best chain (tip=%s); not writing index locator\n",
                "ChainStateFlushed", locator_tip_hash.ToString(), best ? best->GetBlockHash().ToString() : "null");
        return;
    }
    if (best == m_committed_block) return;
    // A failed commit is logged by Commit; the next run starts from the last good one.
    (void)Commit();
}

bool BaseIndex::BlockUntilSyncedToCurrentChain() const
{
    if (!m_synced) return false;
    {
        LOCK(cs_main);
        const CBlockIndex* chain_tip = m_chainstate->m_chain.Tip();
        const CBlockIndex* best = m_best_block.load();
        if (best && chain_tip && best->GetAncestor(chain_tip->nHeight) == chain_tip) return true;
    }
    LogInfo("%s: %s is catching up on block notifications\n", "BlockUntilSyncedToCurrentChain", GetName());
    if (ValidationSignals* signals = Node().validation_signals.get()) signals->SyncWithValidationInterfaceQueue();
    return true;
}

void BaseIndex::ReportMissingEntry(const CBlockIndex& block) const
{
    const CBlockIndex* best = m_best_block.load();
    if (!best || best->GetAncestor(block.nHeight) != &block) return;
    MarkCorrupted(
        tinyformat::format("its database lacks the entry of block %s at height %d, at or below its best block %s",
                           block.GetBlockHash().ToString(), block.nHeight, best->GetBlockHash().ToString()));
}

void BaseIndex::MarkUnwritable(const std::string& cause) const
{
    if (m_unwritable.exchange(true)) return;
    // The warning first: a lookup that finds the index out of use reads it, and must not take it
    // for one being rebuilt.
    const bilingual_str warning = CannotWriteWarning(GetName(), cause);
    WITH_LOCK(m_rebuild_mutex, m_off_warning = warning);
    m_rebuild_requested = false;
    m_synced = false;
    m_corrupted = true;
    LogWarning("%s\n", warning.original);
    m_chain_interface->setClientWarning(GetName(), warning);
}

void BaseIndex::OnOwnFileError(const dbwrapper_error& e) const
{
    if (dynamic_cast<const dbwrapper_damage_error*>(&e)) {
        MarkCorrupted(e.what());
    } else {
        MarkUnwritable(WriteFailureCause(e.what()));
    }
}

void BaseIndex::CheckHoldsEntries(const CBlockIndex& best) const
{
    // Taken here: the lock analysis does not see into the lambda.
    const DB& db = GetDB();
    const auto check = [&](const CBlockIndex* block) {
        bool held{true};
        try {
            held = HoldsEntriesOf(db, *block);
        } catch (const dbwrapper_error&) {
            // Entries that cannot be read are not lost: the lookup, append or rewind that reads
            // them meets the failure, as it would have without this check.
        }
        if (!held) {
            throw dbwrapper_damage_error{tinyformat::format(
                "its database lacks the entries of block %s at height %d, below its last committed block %s",
                block->GetBlockHash().ToString(), block->nHeight, best.GetBlockHash().ToString())};
        }
    };
    for (int depth = 0; depth < CHECKED_NEWEST_BLOCKS && depth <= best.nHeight; ++depth) {
        check(best.GetAncestor(best.nHeight - depth));
    }
    for (int step = CHECKED_NEWEST_BLOCKS; step <= best.nHeight; step *= 2)
        check(best.GetAncestor(best.nHeight - step));
    // The deepest sample: the oldest table holds the first entries.
    check(best.GetAncestor(std::min(FirstIndexedHeight(), best.nHeight)));
}

void BaseIndex::MarkCorrupted(const std::string& cause) const
{
    if (m_corrupted.exchange(true)) return;
    m_synced = false;
    SetRebuildCause(cause);
    m_rebuild_requested = true;
}

void BaseIndex::Interrupt()
{
    m_interrupt();
}

bool BaseIndex::StartBackgroundSync()
{
    if (!m_initialised) throw std::logic_error("Error: Cannot start a non-initialized index");
    m_sync_thread = std::thread(&util::RunNamedThread, GetName(), [this] { Sync(); });
    return true;
}

void BaseIndex::Stop()
{
    if (node::NodeContext* node = m_chain_interface ? m_chain_interface->nodeContext() : nullptr) {
        if (node->validation_signals) node->validation_signals->UnregisterInterface(this);
    }
    if (m_sync_thread.joinable()) m_sync_thread.join();
}

IndexSummary BaseIndex::GetSummary() const
{
    IndexSummary summary{};
    summary.name = GetName();
    summary.synced = m_synced;
    {
        LOCK(m_rebuild_mutex);
        if (m_off_warning) {
            summary.warning = m_off_warning->original;
        } else if (!m_rebuild_cause.empty()) {
            summary.warning = RebuildWarning(GetName()).original;
        } else if (m_wait_warning) {
            summary.warning = m_wait_warning->original;
        }
    }
    if (const CBlockIndex* best = m_best_block.load()) {
        summary.best_block_height = best->nHeight;
        summary.best_block_hash = best->GetBlockHash();
    } else {
        summary.best_block_height = 0;
        summary.best_block_hash = m_chain_interface->getBlockHash(0);
    }
    return summary;
}

void BaseIndex::SetBestBlockIndex(const CBlockIndex* block)
{
    Assert(!m_chainstate->m_blockman.IsPruneMode() || AllowPrune());
    if (AllowPrune() && block) {
        node::PruneLockInfo prune_lock;
        prune_lock.desc = "";
        prune_lock.height_first = static_cast<uint64_t>(block->nHeight);
        prune_lock.height_last = std::numeric_limits<uint64_t>::max();
        prune_lock.temporary = true;
        LOCK(cs_main);
        // A failure is logged; the lock held until now stays, and it keeps older blocks still.
        (void)m_chainstate->m_blockman.UpdatePruneLock(GetName(), prune_lock, /*sync=*/false);
    }
    // Last, after the prune lock: a reader that sees the new best block finds its blocks kept.
    m_best_block = block;
}

bool BaseIndex::HasReached(const uint256& block_hash) const
{
    const CBlockIndex* best = m_best_block.load();
    if (!best) return false;
    LOCK(cs_main);
    const CBlockIndex* block = m_chainstate->m_blockman.LookupBlockIndex(block_hash);
    return block && block->nHeight <= best->nHeight;
}
