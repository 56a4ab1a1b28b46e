// Connecting a block to a coin view and undoing it again, and the coin views of a chain state.

#include <validation.h>

#include <consensus/amount.h>
#include <consensus/min_fee.h>
#include <consensus/params.h>
#include <kernel/chainparams.h>
#include <kernel/tx_check.h>
#include <kernel/tx_verify.h>
#include <node/undo.h>
#include <txdb.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/tinyformat.h>
#include <util/translation.h>
#include <validation_connection.h>

#include <chrono>
#include <limits>
#include <utility>

namespace {

/** From this height on the duplicate-transaction rule applies whatever the BIP 34 shortcut says:
 *  the first height at which a pre-BIP 34 coinbase could carry a matching height push. */
constexpr int BIP30_REENFORCE_HEIGHT{1'983'702};
/** Two weeks of equivalent work on top of a block lets it skip script checks. */
constexpr int64_t ASSUMED_VALID_MIN_BURY_SECONDS{60 * 60 * 24 * 7 * 2};
constexpr size_t MAX_SPENDABLE_SCRIPT_SIZE{10'000};

using BenchClock = std::chrono::steady_clock;

double Milliseconds(std::chrono::nanoseconds duration) { return std::chrono::duration<double, std::milli>(duration).count(); }
double Seconds(std::chrono::nanoseconds duration) { return std::chrono::duration<double>(duration).count(); }

/** Adds the time since `since` to `total` and returns now and this step's milliseconds. Cheap
 *  enough to run whether or not the bench lines are written. */
std::pair<BenchClock::time_point, double> Lap(BenchClock::time_point since, std::chrono::nanoseconds& total)
{
    const BenchClock::time_point now = BenchClock::now();
    total += now - since;
    return {now, Milliseconds(now - since)};
}

/** Milliseconds per item, 0 for no items. */
double PerItem(double ms, int64_t items) { return items <= 0 ? 0.0 : ms / static_cast<double>(items); }

/** A step's milliseconds over every block timed so far, for the bench lines. */
double PerBlock(const ChainstateManager::ConnectBlockTimers& timers, std::chrono::nanoseconds total)
{
    return Milliseconds(total) / static_cast<double>(timers.num_blocks_total);
}

bool IsSpendable(const CScript& script)
{
    return !(script.size() > 0 && script[0] == OP_RETURN) && script.size() <= MAX_SPENDABLE_SCRIPT_SIZE;
}

/** Whether the scripts of `pindex` run, given the assumed-valid block and the best header. */
bool ScriptsChecked(const ChainstateManager& chainman, const CBlockIndex* pindex) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    const uint256& assumed = chainman.AssumedValidBlock();
    if (assumed.IsNull()) return true;
    const CBlockIndex* av = chainman.m_blockman.LookupBlockIndex(assumed);
    if (!av || av->GetAncestor(pindex->nHeight) != pindex) return true;
    const CBlockIndex* best = chainman.m_best_header;
    if (!best || best->GetAncestor(pindex->nHeight) != pindex) return true;
    if (best->nChainWork < chainman.MinimumChainWork()) return true;
    return ProofEquivalentTime(*best, *pindex, *best, chainman.GetConsensus()) <= ASSUMED_VALID_MIN_BURY_SECONDS;
}

} // namespace

void UpdateCoins(const CTransaction& tx, CCoinsViewCache& inputs, CTxUndo& txundo, int height)
{
    if (!tx.IsCoinBase()) {
        txundo.vprevout.reserve(tx.vin.size());
        for (const CTxIn& in : tx.vin) {
            txundo.vprevout.emplace_back();
            const bool is_spent = inputs.SpendOutput(in.prevout, &txundo.vprevout.back());
            Assert(is_spent);
        }
    }
    AddTransactionOutputsToCache(inputs, tx, height);
}

DisconnectResult RestoreSpentCoin(Coin&& undo, CCoinsViewCache& view, const COutPoint& out, uint32_t max_outputs)
{
    const bool unclean = view.HaveCoin(out);
    if (undo.nHeight == 0) {
        // Old undo records left height and coinbase flag out for all but the last spend of a
        // transaction; a sibling output still unspent carries them.
        const Coin& sibling = view.FindUnspentOutputOfTxid(out.hash, max_outputs);
        if (sibling.IsSpent()) return DISCONNECT_FAILED;
        undo.nHeight = sibling.nHeight;
        undo.fCoinBase = sibling.fCoinBase;
    }
    view.AddCoin(out, std::move(undo), /*possible_overwrite=*/unclean);
    return unclean ? DISCONNECT_UNCLEAN : DISCONNECT_OK;
}

CoinsViews::CoinsViews(DBParams db_params, CoinsDBOptions options, kernel::Notifications* notifications)
    : m_dbview{std::make_unique<CCoinsViewDB>(std::move(db_params), options, notifications)},
      m_catcherview{std::make_unique<CCoinsViewErrorCatcher>(m_dbview.get())}
{
}

CoinsViews::~CoinsViews()
{
    m_cacheview.reset();
    m_catcherview.reset();
    m_dbview.reset();
}

void CoinsViews::InitCache() { m_cacheview = std::make_unique<CCoinsViewCache>(m_catcherview.get()); }

Chainstate::Chainstate(CTxMemPool* mempool, node::BlockManager& blockman, ChainstateManager& chainman,
                       std::optional<uint256> from_snapshot_blockhash)
    : m_blockman{blockman}, m_chainman{chainman}, m_mempool{mempool},
      m_from_snapshot_blockhash{std::move(from_snapshot_blockhash)}
{
}

BlockReadAhead::Prepare Chainstate::ReadAheadChecks(const ChainstateManager& chainman)
{
    return [&params = chainman.GetConsensus()](const CBlock& block) {
        BlockValidationState state;
        // Only warms the block's checked mark: an invalid block is refused when it is connected.
        (void)CheckBlock(block, state, params, /*check_pow=*/true, /*check_merkle_root=*/true);
    };
}

Chainstate::~Chainstate() = default;

void Chainstate::InitCoinsDB(size_t cache_size_bytes, bool in_memory, bool should_wipe, const std::string& leveldb_name)
{
    const std::string name = m_from_snapshot_blockhash ? leveldb_name + "_snapshot" : leveldb_name;
    DBParams params{.path = m_chainman.m_options.datadir / name,
                    .cache_size = cache_size_bytes,
                    .in_memory = in_memory,
                    .wipe = should_wipe,
                    .obfuscate_values = true,
                    .options = m_chainman.m_options.coins_db_file_options,
                    .env = m_chainman.m_options.coins_db_env};
    CoinsDBOptions coins_options = m_chainman.m_options.coins_write_options;
    coins_options.pruned = m_blockman.IsPruneMode();
    m_coins_views = std::make_unique<CoinsViews>(std::move(params), coins_options, &m_chainman.GetNotifications());
    m_coinsdb_cache_size_bytes = cache_size_bytes;
}

void Chainstate::InitCoinsCache(size_t cache_size_bytes)
{
    Assert(m_coins_views);
    m_coins_views->InitCache();
    m_coinstip_cache_size_bytes = cache_size_bytes;
}

CCoinsViewCache& Chainstate::CoinsTip()
{
    Assert(m_coins_views);
    return *Assert(m_coins_views->m_cacheview);
}

CCoinsViewDB& Chainstate::CoinsDB()
{
    Assert(m_coins_views);
    return *m_coins_views->m_dbview;
}

CCoinsViewErrorCatcher& Chainstate::CoinsErrorCatcher()
{
    Assert(m_coins_views);
    return *m_coins_views->m_catcherview;
}

namespace {

/** Records the flexible weight state of the connected block at `entry` and marks the entry for
 *  the next index write. */
void RecordFlexWeight(node::BlockManager& blockman, CBlockIndex& entry, const FlexWeightState& flex)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    entry.m_weight_limit = flex.weight_limit;
    entry.m_full_blocks = flex.full_blocks;
    entry.m_empty_blocks = flex.empty_blocks;
    RaiseSeenBlockWeightLimit(flex.weight_limit);
    blockman.m_dirty_entries.insert(&entry);
}

/** The genesis block's weight against the starting limit: false with `state` invalid for an
 *  overweight block. Its coinbase is not spendable, so no coin enters the view. */
bool CheckGenesisWeight(const CBlock& block, BlockValidationState& state)
{
    if (GetBlockWeight(block) > FLEX_WEIGHT_START) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-weight", "flex weight limit failed");
    }
    return true;
}

/** Duplicate transactions: once BIP 34 is known to hold on this chain, coinbases cannot repeat.
 *  Marks `state` invalid (and goes on, as the later steps expect) when an output of the block
 *  already exists unspent in `view`. */
void CheckNoDuplicateTransactions(const CBlock& block, const CBlockIndex& entry, const CCoinsViewCache& view,
                                  const Consensus::Params& params, BlockValidationState& state)
{
    bool enforce_bip30 = !IsDuplicateCoinbaseExceptionBlock(entry);
    const CBlockIndex* bip34_entry = entry.pprev->GetAncestor(params.nBip34ActivationHeight);
    if (bip34_entry && bip34_entry->GetBlockHash() == params.hashBip34Block) enforce_bip30 = false;
    if (entry.nHeight >= BIP30_REENFORCE_HEIGHT) enforce_bip30 = true;
    if (!enforce_bip30) return;
    for (const CTransactionRef& tx : block.vtx) {
        for (uint32_t o = 0; o < tx->vout.size(); ++o) {
            if (view.HaveCoin(COutPoint{tx->GetHash(), o})) {
                state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-BIP30",
                              "tried to overwrite transaction");
            }
        }
    }
}

/** What the transactions of one block are checked under. */
struct BlockTxRules {
    int lock_flags;
    uint32_t script_flags;
    uint64_t max_sigops;
    bool check_scripts;
    bool check_only;
};

/** What connecting the transactions added up to. */
struct ConnectedTxTotals {
    CAmount fees{0};
    uint32_t inputs{0};
};

/** Connects the block's transactions in order onto `view`: inputs, fees, sequence locks, the
 *  block's signature-operation budget and (when the rules say so) scripts, queued on `control`
 *  when it is given and run at once otherwise; each transaction's spent coins go to `blockundo`.
 *  Stops at the first failure, or at once when `state` is already invalid, leaving `state`
 *  invalid; the totals then count the transactions up to it. */
ConnectedTxTotals ConnectTransactions(const CBlock& block, const CBlockIndex& entry, CCoinsViewCache& view,
                                      const BlockTxRules& rules, ValidationCache& validation_cache,
                                      std::vector<PrecomputedTransactionData>& txsdata,
                                      std::optional<CCheckQueueControl<CScriptCheck>>& control, CBlockUndo& blockundo,
                                      BlockValidationState& state)
{
    ConnectedTxTotals totals;
    std::vector<int32_t> prev_heights;
    int64_t sigops = 0;
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        if (!state.IsValid()) break;
        const CTransaction& tx = *block.vtx[i];
        totals.inputs += static_cast<uint32_t>(tx.vin.size());
        if (!tx.IsCoinBase()) {
            TxValidationState tx_state;
            CAmount fee = 0;
            if (!Consensus::CheckTxInputs(tx, tx_state, view, entry.nHeight, fee, CheckTxInputsRules::None) ||
                !CheckNoDataCarrierOutputs(tx, tx_state)) {
                state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, tx_state.GetRejectReason(),
                              tx_state.GetDebugMessage() + " in transaction " + tx.GetHash().ToString());
                break;
            }
            totals.fees += fee;
            if (!MoneyRange(totals.fees)) {
                state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-accumulated-fee-outofrange",
                              "accumulated fee in the block out of range");
                break;
            }
            const int64_t vsize = GetTransactionWeight(tx) / WITNESS_SCALE_FACTOR;
            if (!MeetsConsensusMinFee(fee, vsize)) {
                state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-min-fee",
                              tinyformat::format("fee %d is below the minimum %d", fee, ConsensusMinFee(vsize)));
                break;
            }
            prev_heights.assign(tx.vin.size(), 0);
            for (size_t j = 0; j < tx.vin.size(); ++j) prev_heights[j] = view.CoinAt(tx.vin[j].prevout).nHeight;
            if (!TxSequenceLocksSatisfied(tx, rules.lock_flags, prev_heights, entry)) {
                state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-nonfinal",
                              "contains a non-BIP68-final transaction " + tx.GetHash().ToString());
                break;
            }
        }

        const int64_t cost = GetTransactionSigOpCost(tx, view, rules.script_flags);
        if (cost > std::numeric_limits<int64_t>::max() - sigops) {
            state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-sigops", "sigops overflow");
            break;
        }
        sigops += cost;
        if (static_cast<uint64_t>(sigops) > rules.max_sigops) {
            state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-sigops", "too many sigops");
            break;
        }

        if (!tx.IsCoinBase() && rules.check_scripts) {
            std::vector<CScriptCheck> checks;
            TxValidationState tx_state;
            if (!CheckInputScripts(tx, tx_state, view, rules.script_flags, rules.check_only, rules.check_only,
                                   txsdata[i], validation_cache, control ? &checks : nullptr)) {
                state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, tx_state.GetRejectReason(),
                              tx_state.GetDebugMessage());
                break;
            }
            if (control) control->Add(std::move(checks));
        }

        CTxUndo throwaway;
        if (tx.IsCoinBase()) {
            UpdateCoins(tx, view, throwaway, entry.nHeight);
        } else {
            blockundo.vtxundo.emplace_back();
            UpdateCoins(tx, view, blockundo.vtxundo.back(), entry.nHeight);
        }
    }
    return totals;
}

/** Waits for the queued script checks and marks `state` invalid with the first failure, unless
 *  it is invalid already. With `main` given (a connection on top of the tip), the main lock and
 *  the pool's lock, when `pool` holds it, are let go for the wait and taken again after it, the
 *  queue left first; meanwhile each block that comes has `while_checking` (when given) look with
 *  both held again, until its look says it is done or the checks end. `hook` is told of the
 *  wait (ConnectPoint) for `entry`. */
void CompleteScriptChecks(std::optional<CCheckQueueControl<CScriptCheck>>& control, UniqueLock<RecursiveMutex>* main,
                          std::unique_lock<RecursiveMutex>* pool, WhileChecking* while_checking,
                          CCheckQueue<CScriptCheck>& queue, const kernel::ConnectHook& hook, const CBlockIndex& entry,
                          BlockValidationState& state)
{
    // The locks are let go and taken back through the holders handed in (the activation's), which
    // the analysis cannot follow.
    auto failure = [&]() NO_THREAD_SAFETY_ANALYSIS {
        if (!main) return control->Complete();
        const bool pool_held = pool->owns_lock();
        const auto relock = [&]() NO_THREAD_SAFETY_ANALYSIS {
            main->lock();
            if (pool_held) pool->lock();
        };
        const auto unlock = [&]() NO_THREAD_SAFETY_ANALYSIS {
            if (pool_held) pool->unlock();
            main->unlock();
        };
        unlock();
        if (hook) hook(kernel::ConnectPoint::CHECKING, entry);
        // Never a wait past the checks: a block that comes after them is begun by the next
        // connection, as the step's own.
        while (while_checking && !control->RunUntilWoken(while_checking->wakes_seen)) {
            while_checking->wakes_seen = queue.Wakes();
            relock();
            const bool done = while_checking->look();
            unlock();
            if (done) break;
        }
        auto result = control->Complete();
        // The scope is closed before cs_main is taken again: an exclusive one would hold the
        // queue's control lock, which a block template's test waits for holding cs_main.
        control.reset();
        if (hook) hook(kernel::ConnectPoint::CHECKED, entry);
        relock();
        return result;
    }();
    if (failure && state.IsValid()) {
        state.Invalid(BlockValidationResult::BLOCK_CONSENSUS,
                      tinyformat::format("mandatory-script-verify-flag-failed (%s)", ScriptErrorText(failure->first)),
                      failure->second);
    }
}

} // namespace

bool Chainstate::ConnectBlock(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex,
                              CCoinsViewCache& view, bool check_only)
{
    Assert(pindex);
    // The activation's locks are its own: a caller on another thread (verifychain, while the
    // activation's script checks run) that let them go would unlock what that thread holds.
    BlockConnection connection{block, *pindex, view, check_only, CheckScope::EXCLUSIVE};
    BeginConnect(connection);
    const bool connected = EndConnect(connection, /*release=*/nullptr);
    state = connection.state;
    return connected;
}

void Chainstate::BeginConnect(BlockConnection& c)
{
    const CBlock& block = c.block;
    CBlockIndex* const pindex = &c.entry;
    CCoinsViewCache& view = c.view;
    BlockValidationState& state = c.state;
    const bool check_only = c.check_only;
    Assert(*pindex->phashBlock == GetBlockIdentity(block));
    const Consensus::Params& params = m_chainman.GetConsensus();
    const bool parallel = m_chainman.m_script_threads_enabled.load() && m_chainman.GetCheckQueue().HasThreads();
    ChainstateManager::ConnectBlockTimers& timers = m_chainman.m_connect_block_timers;
    c.stage = BlockConnection::Stage::REFUSED;

    const BenchClock::time_point time_start = BenchClock::now();
    if (!CheckBlock(block, state, params, !check_only, !check_only)) {
        if (state.GetResult() == BlockValidationResult::BLOCK_MUTATED) {
            // The block was checked intact when it came; finding it mutated now means its record
            // was damaged on disk since, or the memory lies.
            c.stage = BlockConnection::Stage::CORRUPT;
            return;
        }
        LogError("%s: Consensus::CheckBlock: %s\n", "ConnectBlock", state.ToString());
        return;
    }

    const uint256 prev_hash = pindex->pprev ? pindex->pprev->GetBlockHash() : uint256{};
    Assert(prev_hash == view.GetBestBlock());

    if (!ContextualCheckBlockHeaderVolatile(block, state, m_chainman, pindex->pprev)) {
        LogError("%s: Consensus::ContextualCheckBlockHeaderVolatile: %s\n", "ConnectBlock", state.ToString());
        return;
    }
    ++timers.num_blocks_total;

    const int64_t period = params.nHalvingInterval;
    if (GetBlockIdentity(block) == params.hashGenesisBlock) {
        if (!CheckGenesisWeight(block, state)) return;
        c.flex =
            FlexWeightStep(static_cast<const CBlockIndex*>(nullptr), pindex->nHeight, GetBlockWeight(block), period);
        c.stage = BlockConnection::Stage::GENESIS;
        return;
    }

    const bool check_scripts = ScriptsChecked(m_chainman, pindex);

    const auto [time_sanity, ms_sanity] = Lap(time_start, timers.sanity_checks);
    LogDebug(VLLog::BENCH, "    - Sanity checks: %.2fms [%.2fs (%.2fms/blk)]\n", ms_sanity,
             Seconds(timers.sanity_checks), PerBlock(timers, timers.sanity_checks));

    CheckNoDuplicateTransactions(block, *pindex, view, params, state);

    const int lock_flags =
        pindex->nHeight >= params.DeploymentHeight(Consensus::BURIED_CSV) ? LOCKTIME_VERIFY_SEQUENCE : 0;
    const uint32_t flags = GetBlockScriptFlags(*pindex, m_chainman);

    const auto [time_forks, ms_forks] = Lap(time_sanity, timers.fork_checks);
    c.time_forks = time_forks;
    LogDebug(VLLog::BENCH, "    - Fork checks: %.2fms [%.2fs (%.2fms/blk)]\n", ms_forks, Seconds(timers.fork_checks),
             PerBlock(timers, timers.fork_checks));

    c.txsdata.resize(block.vtx.size());
    // The activation holds cs_main over the pass that adds the checks and lets it go only to
    // complete them: checks it ran while adding would keep the message handler, which stores the
    // next blocks, waiting for cs_main the whole time.
    if (check_scripts && parallel) {
        c.control.emplace(m_chainman.GetCheckQueue(), c.scope,
                          c.releases_locks ? CheckAdding::ONLY_ADDS : CheckAdding::RUNS_AHEAD);
    }

    const uint64_t weight = GetBlockWeight(block);
    // A parent still being connected has not recorded its weight state in its entry yet.
    c.flex = c.parent_flex ? FlexWeightStep(&*c.parent_flex, pindex->nHeight, weight, period)
                           : FlexWeightStep(pindex->pprev, pindex->nHeight, weight, period);
    if (weight > c.flex.weight_limit) {
        state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-weight",
                      tinyformat::format("%s : flex weight limit failed", "ConnectBlock"));
        return;
    }

    {
        TxValidationState tx_state;
        const CTransaction& coinbase = *block.vtx[0];
        if (!CheckTxOutputScripts(coinbase, tx_state) || !CheckCoinbaseDataCarrierOutputs(coinbase, tx_state)) {
            state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, tx_state.GetRejectReason(),
                          tx_state.GetDebugMessage() + " in generation tx " + coinbase.GetHash().ToString());
            return;
        }
    }

    c.undo.vtxundo.reserve(block.vtx.size() - 1);
    const BlockTxRules rules{.lock_flags = lock_flags,
                             .script_flags = flags,
                             .max_sigops = BlockWeightLimits{c.flex.weight_limit}.max_block_sigops_cost,
                             .check_scripts = check_scripts,
                             .check_only = check_only};
    const ConnectedTxTotals totals = ConnectTransactions(block, *pindex, view, rules, m_chainman.m_validation_cache,
                                                         c.txsdata, c.control, c.undo, state);
    c.inputs = totals.inputs;
    c.stage = BlockConnection::Stage::CHECKING;

    // The coinbase's input is no input to verify.
    const int64_t spent_inputs = int64_t{totals.inputs} - 1;
    const auto [time_connect, ms_connect] = Lap(time_forks, timers.connect_transactions);
    LogDebug(VLLog::BENCH, "      - Connect %u transactions: %.2fms (%.3fms/tx, %.3fms/txin) [%.2fs (%.2fms/blk)]\n",
             block.vtx.size(), ms_connect, PerItem(ms_connect, static_cast<int64_t>(block.vtx.size())),
             PerItem(ms_connect, spent_inputs), Seconds(timers.connect_transactions),
             PerBlock(timers, timers.connect_transactions));

    const CAmount limit = totals.fees + BlockSubsidyAtHeight(pindex->nHeight, params);
    if (state.IsValid() && block.vtx[0]->GetValueOut() > limit) {
        state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-amount",
                      tinyformat::format("coinbase pays too much (actual=%d vs limit=%d)", block.vtx[0]->GetValueOut(),
                                         limit));
    }
}

bool Chainstate::EndConnect(BlockConnection& c, ConnectLocks* release, WhileChecking* while_checking)
{
    CBlockIndex* const pindex = &c.entry;
    BlockValidationState& state = c.state;
    switch (c.stage) {
    case BlockConnection::Stage::REFUSED: return false;
    case BlockConnection::Stage::CORRUPT:
        // A record read from the files is the caller's to drop; a copy from memory has no better
        // copy behind it.
        if (c.from_files) return false;
        return m_chainman.ReportFatalError("Corrupt block found indicating potential hardware failure.");
    case BlockConnection::Stage::GENESIS:
        if (!c.check_only) {
            RecordFlexWeight(m_blockman, *pindex, c.flex);
            c.view.SetBestBlockHash(pindex->GetBlockHash());
        }
        return true;
    case BlockConnection::Stage::CHECKING: break;
    }
    ChainstateManager::ConnectBlockTimers& timers = m_chainman.m_connect_block_timers;

    if (c.control) {
        const bool release_locks = !c.check_only && release;
        CompleteScriptChecks(c.control, release_locks ? &release->main : nullptr,
                             release_locks ? &release->pool : nullptr, while_checking, m_chainman.GetCheckQueue(),
                             m_chainman.m_options.connect_hook, *pindex, state);
    }
    if (!state.IsValid()) {
        LogInfo("Block validation error: %s\n", state.ToString());
        return false;
    }
    const int64_t spent_inputs = int64_t{c.inputs} - 1;
    const auto [time_verify, ms_verify] = Lap(c.time_forks, timers.verify_inputs);
    LogDebug(VLLog::BENCH, "    - Verify %u txins: %.2fms (%.3fms/txin) [%.2fs (%.2fms/blk)]\n", c.inputs - 1,
             ms_verify, PerItem(ms_verify, spent_inputs), Seconds(timers.verify_inputs),
             PerBlock(timers, timers.verify_inputs));
    if (c.check_only) return true;

    // Nothing of the block is recorded before its undo data is: a block whose undo data cannot
    // be written stays unconnected, as if it had not been tried.
    if (!m_blockman.WriteBlockUndo(c.undo, state, *pindex)) return false;
    RecordFlexWeight(m_blockman, *pindex, c.flex);

    const auto [time_undo, ms_undo] = Lap(time_verify, timers.write_undo);
    LogDebug(VLLog::BENCH, "    - Write undo data: %.2fms [%.2fs (%.2fms/blk)]\n", ms_undo, Seconds(timers.write_undo),
             PerBlock(timers, timers.write_undo));

    if (pindex->RaiseValidity(BLOCK_VALID_SCRIPTS)) m_blockman.m_dirty_entries.insert(pindex);
    c.view.SetBestBlockHash(pindex->GetBlockHash());
    const double ms_index = Lap(time_undo, timers.write_index).second;
    LogDebug(VLLog::BENCH, "    - Index writing: %.2fms [%.2fs (%.2fms/blk)]\n", ms_index, Seconds(timers.write_index),
             PerBlock(timers, timers.write_index));
    return true;
}

DisconnectResult Chainstate::DisconnectBlock(const CBlock& block, const CBlockIndex* pindex, CCoinsViewCache& view)
{
    CBlockUndo blockundo;
    if (!m_blockman.ReadBlockUndo(blockundo, *pindex)) {
        LogError("DisconnectBlock(): failure reading undo data\n");
        return DISCONNECT_FAILED;
    }
    if (blockundo.vtxundo.size() + 1 != block.vtx.size()) {
        LogError("DisconnectBlock(): block and undo data inconsistent\n");
        return DISCONNECT_FAILED;
    }

    const bool forgive_coinbase = IsUnspendableCoinbaseExceptionBlock(*pindex);
    const uint32_t max_outputs = static_cast<uint32_t>(
        BlockWeightLimits{MaxBlockWeightBound(pindex->nHeight, m_chainman.GetConsensus().nHalvingInterval)}
            .max_outputs_per_block);
    bool clean = true;
    for (size_t i = block.vtx.size(); i-- > 0;) {
        const CTransaction& tx = *block.vtx[i];
        const bool coinbase = tx.IsCoinBase();
        for (uint32_t o = 0; o < tx.vout.size(); ++o) {
            if (!IsSpendable(tx.vout[o].scriptPubKey)) continue;
            Coin coin;
            const bool spent = view.SpendOutput(COutPoint{tx.GetHash(), o}, &coin);
            if (!spent || tx.vout[o] != coin.out || coin.nHeight != static_cast<uint32_t>(pindex->nHeight) ||
                coin.IsCoinBase() != coinbase) {
                if (!(coinbase && forgive_coinbase)) clean = false;
            }
        }
        if (coinbase) continue;
        CTxUndo& txundo = blockundo.vtxundo[i - 1];
        if (txundo.vprevout.size() != tx.vin.size()) {
            LogError("DisconnectBlock(): transaction and undo data inconsistent\n");
            return DISCONNECT_FAILED;
        }
        for (size_t j = tx.vin.size(); j-- > 0;) {
            const DisconnectResult res = RestoreSpentCoin(std::move(txundo.vprevout[j]), view, tx.vin[j].prevout, max_outputs);
            if (res == DISCONNECT_FAILED) return DISCONNECT_FAILED;
            if (res == DISCONNECT_UNCLEAN) clean = false;
        }
    }
    view.SetBestBlockHash(pindex->pprev ? pindex->pprev->GetBlockHash() : uint256{});
    return clean ? DISCONNECT_OK : DISCONNECT_UNCLEAN;
}

bool TestBlockValidity(BlockValidationState& state, const CChainParams& chainparams, Chainstate& chainstate,
                       const CBlock& block, CBlockIndex* pindexPrev, bool fCheckPOW, bool fCheckMerkleRoot)
{
    Assert(pindexPrev && pindexPrev == chainstate.m_chain.Tip());
    (void)chainparams;
    CCoinsViewCache view{&chainstate.CoinsTip()};
    const uint256 hash = GetBlockIdentity(block);
    CBlockIndex entry{block};
    entry.pprev = pindexPrev;
    entry.nHeight = pindexPrev->nHeight + 1;
    entry.phashBlock = &hash;
    entry.m_weight_limit = FLEX_WEIGHT_START;
    entry.m_full_blocks = entry.m_empty_blocks = 0;

    ChainstateManager& chainman = chainstate.m_chainman;
    if (!ContextualCheckBlockHeader(block, state, chainstate.m_blockman, chainman, pindexPrev)) {
        LogError("%s: Consensus::ContextualCheckBlockHeader: %s\n", "TestBlockValidity", state.ToString());
        return false;
    }
    if (!CheckBlock(block, state, chainman.GetConsensus(), fCheckPOW, fCheckMerkleRoot)) {
        LogError("%s: Consensus::CheckBlock: %s\n", "TestBlockValidity", state.ToString());
        return false;
    }
    if (!ContextualCheckBlock(block, state, chainman, pindexPrev)) {
        LogError("%s: Consensus::ContextualCheckBlock: %s\n", "TestBlockValidity", state.ToString());
        return false;
    }
    if (!chainstate.ConnectBlock(block, state, &entry, view, /*check_only=*/true)) return false;
    Assert(state.IsValid());
    return true;
}
