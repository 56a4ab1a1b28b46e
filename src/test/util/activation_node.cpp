// Compiled to nothing when the build is narrowed below the validation library (HALMIRET_ONLY).
#ifdef HALMIRET_HAVE_VALIDATION_LIBRARY

#include <test/util/activation_node.h>

#include <kernel/coinstats.h>
#include <kernel/mempool_options.h>
#include <test/util/ecc.h>
#include <util/check.h>
#include <util/serialize.h>
#include <util/streams.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <thread>

namespace test_chain {

// Runs a real chain-state manager for tests and records what validation reports. ActivationNode
// builds the notification hub, pool and manager in that order. Blocks then enter through Process,
// and validation calls back into RecordingNotifications, which stores events under one mutex and
// hands readers copies, so the test thread can read while another thread validates.
// BackgroundActivation runs activation on a second thread against the same node, which must
// outlive it.
kernel::InterruptResult RecordingNotifications::blockTip(SynchronizationState, const CBlockIndex& index)
{
    {
        std::lock_guard lock{m_mutex};
        m_tips.push_back(index.nHeight);
    }
    // The height is already recorded, so the tip that stops activation also appears in TipHeights.
    // With a stop height of 5, tip 4 continues and tips 5 and 6 answer INTERRUPTED.
    const int stop = m_stop_at_height.load();
    return stop >= 0 && index.nHeight >= stop ? kernel::InterruptResult::INTERRUPTED : kernel::InterruptResult::CONTINUE;
}

void RecordingNotifications::headerTipChanged(SynchronizationState state, int64_t height, int64_t, bool presync)
{
    std::lock_guard lock{m_mutex};
    m_header_tips.push_back({state, height, presync});
}

void RecordingNotifications::raiseWarning(kernel::Warning id, const bilingual_str& message, bool)
{
    std::lock_guard lock{m_mutex};
    // One text is kept per warning id; a repeat replaces it whatever the overwrite argument says.
    m_warnings[id] = message.original;
}

void RecordingNotifications::clearWarning(kernel::Warning id)
{
    std::lock_guard lock{m_mutex};
    m_warnings.erase(id);
}

void RecordingNotifications::reportFatalError(const bilingual_str& message)
{
    std::lock_guard lock{m_mutex};
    m_fatal.push_back(message.original);
}

void RecordingNotifications::reportFlushError(const bilingual_str& message) { reportFatalError(message); }

std::vector<int> RecordingNotifications::TipHeights()
{
    std::lock_guard lock{m_mutex};
    return m_tips;
}

std::vector<RecordingNotifications::HeaderTip> RecordingNotifications::HeaderTips()
{
    std::lock_guard lock{m_mutex};
    return m_header_tips;
}

std::optional<std::string> RecordingNotifications::Warning(kernel::Warning id)
{
    std::lock_guard lock{m_mutex};
    const auto it = m_warnings.find(id);
    if (it == m_warnings.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> RecordingNotifications::FatalErrors()
{
    std::lock_guard lock{m_mutex};
    return m_fatal;
}

ActivationNode::ActivationNode(const CChainParams& params, ActivationNodeOptions options)
{
    EnsureEccStarted();
    fs::create_directories(m_dir / "blocks");
    // The hub comes first because the pool and the manager take its raw pointer, which is null
    // without signals.
    if (options.with_signals) {
        m_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(m_scheduler));
        if (!options.hold_queue) StartQueue();
    }
    if (options.with_mempool) {
        bilingual_str error;
        kernel::MemPoolOptions pool_options{};
        pool_options.signals = m_signals.get();
        m_mempool = std::make_unique<CTxMemPool>(pool_options, error);
    }
    ChainstateManager::Options chainman_options{
        .chainparams = params,
        .datadir = m_dir.path(),
        .check_block_index = options.check_block_index,
        .minimum_chain_work = options.minimum_chain_work,
        .max_tip_age_seconds = options.max_tip_age_seconds,
        .notifications = m_notifications,
        .signals = m_signals.get(),
        .script_check_workers = options.script_check_workers,
        .script_cache_bytes = 1 << 20,
        .sig_cache_bytes = 1 << 20,
        .connect_hook = std::move(options.connect_hook),
    };
    node::BlockManager::Options blockman_options{
        .chainparams = params,
        .blocks_dir = m_dir / "blocks",
        .notifications = m_notifications,
    };
    m_chainman = std::make_unique<ChainstateManager>(m_interrupt, std::move(chainman_options), std::move(blockman_options));
    {
        LOCK(::cs_main);
        Chainstate& chainstate = m_chainman->InitializeChainstate(m_mempool.get());
        chainstate.InitCoinsDB(8 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        chainstate.InitCoinsCache(8 << 20);
    }
    if (options.load_genesis) {
        // EXPECT rather than ASSERT, since gtest's ASSERT macros return from the function and do
        // not compile in a constructor.
        EXPECT_TRUE(Process(params.GenesisBlock()));
    }
}

ActivationNode::~ActivationNode()
{
    // The scheduler stops before the flush, and both come before the resets, so that remaining
    // callbacks are dealt with while the manager and pool they may refer to still exist.
    if (m_signals) {
        m_scheduler.Stop();
        m_signals->FlushQueuedCallbacks();
        m_signals->UnregisterAll();
    }
    // Reverse order of construction: the manager holds raw pointers to the pool and hub, and the
    // pool one to the hub.
    m_chainman.reset();
    m_mempool.reset();
    m_signals.reset();
}

void ActivationNode::StartQueue()
{
    // Call this once per node: assigning over a std::thread that is still joinable terminates the
    // process.
    m_scheduler.m_service_thread = std::thread{[this] { m_scheduler.ServiceQueue(); }};
}

CBlockIndex* ActivationNode::Tip()
{
    LOCK(::cs_main);
    return m_chainman->ActiveChain().Tip();
}

int ActivationNode::Height()
{
    LOCK(::cs_main);
    return m_chainman->ActiveChain().Height();
}

bool ActivationNode::Process(const CBlock& block, bool* new_block)
{
    // The block is copied into shared ownership, so the caller may change or drop its own
    // afterwards.
    return m_chainman->ProcessNewBlock(std::make_shared<const CBlock>(block), /*force_processing=*/true,
                                       /*min_pow_checked=*/true, new_block);
}

CBlockIndex* ActivationNode::Entry(const CBlock& block)
{
    LOCK(::cs_main);
    return m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(block));
}

uint32_t ActivationNode::FailureBits(const CBlock& block)
{
    LOCK(::cs_main);
    // Entry locks cs_main again on this thread, so the mutex has to be recursive. The outer lock
    // is what covers the read of nStatus.
    return Assert(Entry(block))->nStatus & BLOCK_FAILED_MASK;
}

void ActivationNode::SyncQueue()
{
    // With `hold_queue`, call StartQueue first, or nothing services the queue being waited on.
    if (m_signals) m_signals->SyncWithValidationInterfaceQueue();
}

uint256 ActivationNode::UtxoHash()
{
    LOCK(::cs_main);
    Chainstate& chainstate = State();
    BlockValidationState state;
    // The statistics read the coins database directly, so changes still in the cache must be
    // written first. Holding cs_main throughout keeps the tip from moving between flush and hash.
    EXPECT_TRUE(chainstate.FlushStateToDisk(state, FlushStateMode::ALWAYS)) << state.ToString();
    const auto stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &chainstate.CoinsDB(),
                                                chainstate.m_chain.Tip());
    EXPECT_TRUE(stats);
    return stats ? stats->hash_serialized : uint256{};
}

std::vector<unsigned char> BlockRecord(const CChainParams& params, const CBlock& block)
{
    DataStream body;
    ParamsStream ps{body, TX_WITH_WITNESS};
    ps << block;
    std::vector<unsigned char> out(params.MessageStart().begin(), params.MessageStart().end());
    const uint64_t size = body.size();
    // Least significant byte first: a body of 300 bytes (0x012c) gives 2c 01 and then six zero
    // bytes.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(size >> (8 * i)));
    const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
    out.insert(out.end(), bytes, bytes + body.size());
    return out;
}

void ProcessAll(ActivationNode& node, const std::vector<CBlock>& blocks)
{
    // ASSERT returns from this helper only; the calling test carries on unless it checks
    // HasFatalFailure.
    for (const CBlock& block : blocks) ASSERT_TRUE(node.Process(block)) << block.height;
}

BackgroundActivation::BackgroundActivation(ActivationNode& node)
    : m_thread{[this, &node] {
          BlockValidationState state;
          // The result is written before the flag, so it is final once Done answers true. The
          // thread can start in the initialiser because m_thread is declared after both members.
          m_result = node.State().ActivateBestChain(state);
          m_done = true;
      }}
{}

BackgroundActivation::~BackgroundActivation()
{
    if (m_thread.joinable()) m_thread.join();
}

bool BackgroundActivation::Join()
{
    // A second call skips the join and returns the stored result.
    if (m_thread.joinable()) m_thread.join();
    return m_result;
}

} // namespace test_chain

#endif
