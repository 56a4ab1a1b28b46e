// What shapes transaction announcements: a light client's bloom filter ("filterload",
// "filteradd", "filterclear"), a request for the whole pool ("mempool"), the fee rate a peer
// wants announcements above ("feefilter"), and the fee filter we send each peer.

#include <net_processing_impl.h>

#include <common/args.h>
#include <consensus/amount.h>
#include <txmempool.h>
#include <util/logging.h>
#include <util/random.h>

namespace {
using namespace std::chrono_literals;

/** Longest data element of a "filteradd": the longest element a script can push. */
constexpr size_t MAX_FILTERADD_BYTES{520};
/** Mean interval between the fee filters sent to a peer. */
constexpr std::chrono::microseconds FEEFILTER_SEND_INTERVAL{10min};
/** A large change of our pool's minimum reaches a peer within this time. */
constexpr std::chrono::microseconds FEEFILTER_CHANGE_DELAY{5min};
constexpr int FEEFILTER_VERSION{70013};

bool HasPermission(const CNode& node, NetPermissionFlags flag)
{
    return NetPermissions::HasFlag(node.m_permission_flags, flag);
}

/** The filter messages are for peers we offer bloom filters to: others must not burden us with
 *  matching every announcement against a filter. */
bool OffersBloom(CNode& node, const Peer& peer, const char* message)
{
    if (peer.m_our_services & NODE_BLOOM) return true;
    LogDebug(VLLog::LogFlags::NET, "%s received despite not offering bloom services, %s\n", message,
             node.DisconnectMessage(g_log_ips));
    node.m_disconnect = true;
    return false;
}
} // namespace

void PeerManagerImpl::ProcessFilterLoad(CNode& node, Peer& peer, DataStream& payload)
{
    if (!OffersBloom(node, peer, "filterload")) return;
    CBloomFilter filter;
    payload >> filter;
    if (!filter.IsWithinSizeLimits()) {
        Misbehaving(peer, "too-large bloom filter");
        return;
    }
    TxRelayState* tx_relay = peer.GetTxRelay();
    if (!tx_relay) return;
    {
        LOCK(tx_relay->m_filter_mutex);
        tx_relay->m_filter = std::make_unique<CBloomFilter>(filter);
        tx_relay->m_wants_tx_relay = true;
    }
    node.m_bloom_loaded = true;
    node.m_relays_txs = true;
}

void PeerManagerImpl::ProcessFilterAdd(CNode& node, Peer& peer, DataStream& payload)
{
    if (!OffersBloom(node, peer, "filteradd")) return;
    std::vector<unsigned char> data;
    payload >> data;
    bool bad{false};
    if (data.size() > MAX_FILTERADD_BYTES) {
        bad = true;
    } else if (TxRelayState* tx_relay = peer.GetTxRelay()) {
        LOCK(tx_relay->m_filter_mutex);
        if (tx_relay->m_filter) {
            tx_relay->m_filter->insert(data);
        } else {
            bad = true;
        }
    }
    if (bad) Misbehaving(peer, "bad filteradd message");
}

void PeerManagerImpl::ProcessFilterClear(CNode& node, Peer& peer)
{
    if (!OffersBloom(node, peer, "filterclear")) return;
    TxRelayState* tx_relay = peer.GetTxRelay();
    if (!tx_relay) return;
    {
        LOCK(tx_relay->m_filter_mutex);
        tx_relay->m_filter.reset();
        tx_relay->m_wants_tx_relay = true;
    }
    node.m_bloom_loaded = false;
    node.m_relays_txs = true;
}

void PeerManagerImpl::ProcessMempool(CNode& node, Peer& peer)
{
    const bool mempool_permission = HasPermission(node, NetPermissionFlags::MEMPOOL);
    const bool noban = HasPermission(node, NetPermissionFlags::NO_BAN);
    if (!(peer.m_our_services & NODE_BLOOM) && !mempool_permission) {
        if (!noban) {
            LogDebug(VLLog::LogFlags::NET, "mempool request with bloom filters disabled, %s\n",
                     node.DisconnectMessage(g_log_ips));
            node.m_disconnect = true;
        }
        return;
    }
    if (m_connman.OutboundTargetReached(/*historical_block_serving_limit=*/false) && !mempool_permission) {
        if (!noban) {
            LogDebug(VLLog::LogFlags::NET, "mempool request with bandwidth limit reached, %s\n",
                     node.DisconnectMessage(g_log_ips));
            node.m_disconnect = true;
        }
        return;
    }
    if (TxRelayState* tx_relay = peer.GetTxRelay()) {
        LOCK(tx_relay->m_inventory_mutex);
        tx_relay->m_mempool_requested = true;
    }
}

void PeerManagerImpl::ProcessFeeFilter(CNode& node, Peer& peer, DataStream& payload)
{
    CAmount fee_rate{0};
    payload >> fee_rate;
    if (!MoneyRange(fee_rate)) return;
    if (TxRelayState* tx_relay = peer.GetTxRelay()) tx_relay->m_peer_fee_filter = fee_rate;
    LogDebug(VLLog::LogFlags::NET, "received: feefilter of %s from peer=%d\n", CFeeRate{fee_rate}.Format(),
             node.GetId());
}

void PeerManagerImpl::MaybeSendFeeFilter(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    if (m_opts.ignore_incoming_txs) return;
    if (node.GetCommonVersion() < FEEFILTER_VERSION) return;
    if (!g_args.GetBoolValue("-feefilter", true)) return;
    // A forcerelay peer's transactions are taken whatever their fee; a block-relay-only peer
    // sends none.
    if (HasPermission(node, NetPermissionFlags::FORCE_RELAY)) return;
    if (node.m_conn_type == ConnectionType::BLOCK_RELAY_ONLY) return;

    static const CAmount max_filter{m_fee_filter_quantizer.Quantize(MAX_MONEY)};
    const bool initial_download = m_chainman.InInitialBlockDownload();
    if (!initial_download && peer.m_fee_filter_sent == max_filter) {
        // Out of the initial download: the real filter goes out at once.
        peer.m_next_send_feefilter = std::chrono::microseconds{0};
    }
    const bool due = now > peer.m_next_send_feefilter;
    // Each block's connection holds the pool's lock through its script checks, and this round
    // must not wait for it: only a filter that is due does. In the initial download the filter
    // does not depend on the pool at all, and out of it the check for a floor that moved can
    // wait for a later round.
    if (initial_download && !due) return;
    TRY_LOCK(m_mempool.cs, pool_lock);
    if (!pool_lock) {
        if (!due) return;
        pool_lock.lock();
    }
    const CTxMemPool::Options opts = m_mempool.CopyOptions();
    // Nothing we could judge yet in the initial download: ask for no announcements at all.
    const CAmount current =
        initial_download ? MAX_MONEY : m_mempool.RollingMinFeeRate(opts.max_size_bytes).GetFeePerK();
    if (due) {
        const CAmount value =
            std::max(m_fee_filter_quantizer.Quantize(current), opts.min_relay_feerate.GetFeePerK());
        if (value != peer.m_fee_filter_sent) {
            Push(node, "feefilter", value);
            peer.m_fee_filter_sent = value;
        }
        peer.m_next_send_feefilter = now + ExponentialDelay(m_rng, FEEFILTER_SEND_INTERVAL);
    } else if (now + FEEFILTER_CHANGE_DELAY < peer.m_next_send_feefilter &&
               (current < 3 * peer.m_fee_filter_sent / 4 || current > 4 * peer.m_fee_filter_sent / 3)) {
        peer.m_next_send_feefilter =
            now + std::chrono::microseconds{m_rng.randrange<int64_t>(FEEFILTER_CHANGE_DELAY.count())};
    }
}
