// Keeping the outbound peers useful for following the chain: outbound peers that do not show a
// chain with our tip's work in time are dropped, a tip that stands still for long lets the
// connection manager try one extra outbound peer, and surplus outbound peers go again once the
// extra connection is no longer needed; meanwhile the warnings of blocks of the active chain
// that have no readable data are kept up to date.

#include <net_processing_impl.h>

#include <kernel/chainparams.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/scheduler.h>
#include <util/time.h>
#include <validation.h>

#include <limits>

namespace {
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds STALE_CHECK_INTERVAL{45'000};
/** Between two looks at the blocks of the active chain that have no readable data. */
constexpr std::chrono::milliseconds MISSING_BLOCK_CHECK_INTERVAL{1'000};
/** Between two stale-tip decisions. */
constexpr std::chrono::seconds STALE_TIP_DECISION_INTERVAL{600};
/** A tip older than this many target spacings may be stale. */
constexpr int STALE_TIP_SPACINGS{3};
/** A surplus outbound peer is kept at least this long, to give it a chance. */
constexpr std::chrono::seconds MINIMUM_CONNECT_TIME{30};
/** An outbound peer must show our tip's chain work within this. */
constexpr std::chrono::seconds CHAIN_SYNC_TIMEOUT{20 * 60};
/** Extra time after the "getheaders" sent at that deadline. */
constexpr std::chrono::seconds HEADERS_RESPONSE_TIME{120};
constexpr std::chrono::milliseconds REBROADCAST_FIRST_DELAY{10 * 60 * 1000};
constexpr uint64_t REBROADCAST_JITTER_MS{5 * 60 * 1000};

std::chrono::seconds NowSeconds() { return std::chrono::seconds{GetTimeSeconds()}; }
} // namespace

void PeerManagerImpl::StartScheduledTasks(CScheduler& scheduler)
{
    scheduler.scheduleEvery([this] { CheckForStaleTipAndEvictPeers(); }, STALE_CHECK_INTERVAL);
    scheduler.scheduleEvery([this] { RetryFailedConnection(); }, WriteRetry::FIRST_WAIT);
    scheduler.scheduleEvery([this] { UpdateMissingBlockWarnings(); }, MISSING_BLOCK_CHECK_INTERVAL);
    const std::chrono::milliseconds delay =
        REBROADCAST_FIRST_DELAY + std::chrono::milliseconds{FastRandomContext{}.randrange(REBROADCAST_JITTER_MS)};
    scheduler.ScheduleAfterDelay([this, &scheduler] { ReattemptInitialBroadcast(scheduler); }, delay);
}

void PeerManagerImpl::UpdateMissingBlockWarnings()
{
    LOCK(cs_main);
    m_missing_block_warnings.Update(m_chainman, NowSeconds());
}

bool PeerManagerImpl::TipMayBeStale()
{
    const std::chrono::seconds now = NowSeconds();
    // The node's start counts as a tip update.
    if (m_last_tip_update.load() == 0s) m_last_tip_update = now;
    const std::chrono::seconds stale_age{STALE_TIP_SPACINGS * m_chainparams.GetConsensus().nTargetBlockSpacing};
    return m_last_tip_update.load() < now - stale_age && mapBlocksInFlight.empty();
}

void PeerManagerImpl::CheckForStaleTipAndEvictPeers()
{
    LOCK(cs_main);
    const std::chrono::seconds now = NowSeconds();
    EvictExtraOutboundPeers(now);
    if (now > m_stale_tip_check_time) {
        if (!m_chainman.m_blockman.LoadingBlocks() && m_connman.GetNetworkActive() &&
            m_connman.GetUseAddrmanOutgoing() && TipMayBeStale()) {
            LogInfo("Potential stale tip detected, will try using extra outbound peer (last tip update: %d seconds ago)\n",
                    (now - m_last_tip_update.load()).count());
            m_connman.SetTryNewOutboundPeer(true);
        } else if (m_connman.GetTryNewOutboundPeer()) {
            m_connman.SetTryNewOutboundPeer(false);
        }
        m_stale_tip_check_time = now + STALE_TIP_DECISION_INTERVAL;
    }
    if (!m_initial_sync_finished && CanDirectFetch()) {
        m_connman.StartExtraBlockRelayPeers();
        m_initial_sync_finished = true;
    }
}

void PeerManagerImpl::EvictExtraOutboundPeers(std::chrono::seconds now)
{
    if (m_connman.GetExtraBlockRelayCount() > 0) {
        std::pair<NodeId, std::chrono::seconds> youngest{-1, 0s};
        std::pair<NodeId, std::chrono::seconds> next_youngest{-1, 0s};
        m_connman.ForEachNode([&](CNode* node) {
            if (node->m_conn_type != ConnectionType::BLOCK_RELAY_ONLY || node->m_is_stale_outbound) return;
            if (node->GetId() > youngest.first) {
                next_youngest = youngest;
                youngest = {node->GetId(), node->m_last_block_time.load()};
            }
        });
        // The youngest goes, unless it gave us a block more recently than the next youngest.
        const NodeId candidate = youngest.second > next_youngest.second ? next_youngest.first : youngest.first;
        m_connman.ForNode(candidate, [&](CNode* node) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
            const NodeSyncState* state = State(node->GetId());
            if (state && (now - node->m_connected < MINIMUM_CONNECT_TIME || !state->m_blocks_in_flight.empty())) {
                LogDebug(VLLog::LogFlags::NET,
                         "keeping block-relay-only peer=%d chosen for eviction (connect time: %d, blocks_in_flight: %d)\n",
                         node->GetId(), node->m_connected.count(), state->m_blocks_in_flight.size());
                return false;
            }
            node->m_disconnect = true;
            LogDebug(VLLog::LogFlags::NET, "disconnecting extra block-relay-only peer=%d (last block received at time %d)\n",
                     node->GetId(), node->m_last_block_time.load().count());
            return true;
        });
    }

    if (m_connman.GetExtraFullOutboundCount() > 0) {
        NodeId worst{-1};
        int64_t oldest_announcement{std::numeric_limits<int64_t>::max()};
        m_connman.ForEachNode([&](CNode* node) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
            if (node->m_conn_type != ConnectionType::OUTBOUND_FULL_RELAY || node->m_is_stale_outbound) return;
            const NodeSyncState* state = State(node->GetId());
            if (!state || state->m_chain_sync.m_protect) return;
            // The only connection to a network is kept, whatever it announces.
            if (!m_connman.HasMultipleOutboundOnNetwork(node->m_addr.GetNetwork())) return;
            if (state->m_last_block_announcement < oldest_announcement ||
                (state->m_last_block_announcement == oldest_announcement && node->GetId() > worst)) {
                worst = node->GetId();
                oldest_announcement = state->m_last_block_announcement;
            }
        });
        if (worst == -1) return;
        const bool disconnected = m_connman.ForNode(worst, [&](CNode* node) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
            const NodeSyncState* state = State(node->GetId());
            if (now - node->m_connected > MINIMUM_CONNECT_TIME && state && state->m_blocks_in_flight.empty()) {
                LogDebug(VLLog::LogFlags::NET,
                         "disconnecting extra outbound peer=%d (last block announcement received at time %d)\n",
                         node->GetId(), oldest_announcement);
                node->m_disconnect = true;
                return true;
            }
            LogDebug(VLLog::LogFlags::NET,
                     "keeping outbound peer=%d chosen for eviction (connect time: %d, blocks_in_flight: %d)\n",
                     node->GetId(), node->m_connected.count(), state ? state->m_blocks_in_flight.size() : 0);
            return false;
        });
        // No further extra connection until a later stale-tip check allows one.
        if (disconnected) m_connman.SetTryNewOutboundPeer(false);
    }
}

void PeerManagerImpl::ConsiderEviction(CNode& node, Peer& peer, std::chrono::seconds now)
{
    NodeSyncState* found = State(node.GetId());
    if (!found) return;
    NodeSyncState& state = *found;
    if (state.m_chain_sync.m_protect || !node.IsOutboundOrBlockRelayConn() || !state.m_sync_started) return;

    const CBlockIndex* tip = m_chainman.ActiveChain().Tip();
    const CBlockIndex* best = state.m_best_known_block;
    if (best && best->nChainWork >= tip->nChainWork) {
        if (state.m_chain_sync.m_timeout != 0s) {
            state.m_chain_sync.m_timeout = 0s;
            state.m_chain_sync.m_work_header = nullptr;
            state.m_chain_sync.m_sent_getheaders = false;
        }
    } else if (state.m_chain_sync.m_timeout == 0s ||
               (state.m_chain_sync.m_work_header && best && best->nChainWork >= state.m_chain_sync.m_work_header->nChainWork)) {
        // Either a first check, or the peer caught up with our tip as it was while we moved on.
        state.m_chain_sync.m_timeout = now + CHAIN_SYNC_TIMEOUT;
        state.m_chain_sync.m_work_header = tip;
        state.m_chain_sync.m_sent_getheaders = false;
    } else if (state.m_chain_sync.m_timeout > 0s && now > state.m_chain_sync.m_timeout) {
        if (state.m_chain_sync.m_sent_getheaders) {
            LogInfo("Outbound peer has old chain, best known block = %s, %s\n",
                    best ? best->GetBlockHash().ToString() : std::string{"<none>"}, node.DisconnectMessage(g_log_ips));
            node.m_disconnect = true;
        } else {
            Assert(state.m_chain_sync.m_work_header);
            // The peer may just not have told us: ask once for headers up to our benchmark.
            MaybeRequestHeaders(node, LocatorForIndex(state.m_chain_sync.m_work_header->pprev), peer);
            LogDebug(VLLog::LogFlags::NET,
                     "sending getheaders to outbound peer=%d to verify chain work (current best known block:%s, benchmark blockhash: %s)\n",
                     node.GetId(), best ? best->GetBlockHash().ToString() : std::string{"<none>"},
                     state.m_chain_sync.m_work_header->GetBlockHash().ToString());
            state.m_chain_sync.m_sent_getheaders = true;
            state.m_chain_sync.m_timeout = now + HEADERS_RESPONSE_TIME;
        }
    }
}
