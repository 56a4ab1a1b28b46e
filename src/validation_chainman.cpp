// Building and tearing down the chain-state manager.

#include <validation.h>

#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <util/logging.h>
#include <util/translation.h>

#include <algorithm>

namespace {

/** Script checks a worker takes from the queue at a time. */
constexpr size_t SCRIPT_CHECK_BATCH_SIZE{128};

// Fills the options the caller left unset from the chain parameters. Presence is tested, not
// value, so an explicit 0 for check_block_index stays 0 and keeps the check off.
ChainstateManager::Options CompleteOptions(ChainstateManager::Options options)
{
    const CChainParams& params = options.chainparams;
    if (!options.check_block_index) options.check_block_index = params.DefaultConsistencyChecks() ? 1 : 0;
    if (!options.minimum_chain_work) options.minimum_chain_work = BlobToArithUint256(params.GetConsensus().nMinimumChainWork);
    if (!options.assumed_valid_block) options.assumed_valid_block = params.GetConsensus().hashAssumedValidBlock;
    // A negative request becomes 0, which leaves no additional threads.
    options.script_check_workers = std::clamp(options.script_check_workers, 0, kernel::MAX_SCRIPTCHECK_THREADS);
    LogInfo("Script verification uses %d additional threads\n", options.script_check_workers);
    return options;
}

} // namespace

ChainstateManager::ChainstateManager(const util::SignalInterrupt& interrupt, Options options,
                                     node::BlockManager::Options blockman_options)
    : m_interrupt{interrupt},
      m_options{CompleteOptions(std::move(options))},
      m_validation_cache{m_options.script_cache_bytes, m_options.sig_cache_bytes},
      m_blockman{interrupt, std::move(blockman_options)},
      m_script_check_queue{SCRIPT_CHECK_BATCH_SIZE, m_options.script_check_workers}
{
}

ChainstateManager::~ChainstateManager()
{
    // Comes first, so that no worker is running a script check while the chain states go.
    m_script_check_queue.StopWorkerThreads();
    // No other thread is left to ask for it.
    m_active_chainstate.store(nullptr);
    // Both chain states were built around m_blockman and this manager, so they go here, before the
    // members are destroyed.
    m_snapshot_chainstate.reset();
    m_ibd_chainstate.reset();
    m_versionbitscache.Clear();
}

Chainstate& ChainstateManager::InitializeChainstate(CTxMemPool* mempool)
{
    LOCK(::cs_main);
    // A second call stops here rather than replace a chain state that others may still refer to.
    Assert(!m_ibd_chainstate);
    m_ibd_chainstate = std::make_unique<Chainstate>(mempool, m_blockman, *this);
    SetActiveChainstate(m_ibd_chainstate.get());
    return *m_ibd_chainstate;
}

// Always returns false, so that a failing function can report and return in one statement. Later
// messages are logged and notified too, but the first is the one kept.
bool ChainstateManager::ReportFatalError(const std::string& message)
{
    {
        // Released before the notification, whose handler may then call FirstFatalError.
        LOCK(m_fatal_error_mutex);
        if (!m_first_fatal_error) m_first_fatal_error = message;
    }
    LogError("%s\n", message);
    GetNotifications().reportFatalError(Untranslated(message));
    return false;
}

std::optional<std::string> ChainstateManager::FirstFatalError() const
{
    LOCK(m_fatal_error_mutex);
    return m_first_fatal_error;
}

const Consensus::Params& ChainstateManager::GetConsensus() const
{
    return m_options.chainparams.GetConsensus();
}
