// Header synchronisation: the "headers" message, the checks of a batch before anything of it is
// kept, the low-work pre-synchronisation driver, acceptance into the block index and the one
// sender of "getheaders".
//
// Proof of work is the costly part: for some kinds one header takes milliseconds. It is computed
// after every cheap check has passed, only for a batch we can place (its first header connects to
// the block index or continues the peer's pre-synchronisation), and never twice for a header that
// is in the block index or in the set of headers that passed before. None of this changes which
// batches are accepted or refused: an unconnecting batch stores nothing and only leads to a
// "getheaders", and a header known to have passed would pass again.
//
// Each header's block identity is computed once per message and handed to every step that needs
// it: the proof of work of the kinds whose work hash is the identity (blake2b, sha256d), the
// pre-synchronisation, the block-index look-ups and acceptance.

#include <net_processing_impl.h>

#include <kernel/chainparams.h>

#include <consensus/work/work_kind.h>
#include <kernel/pow.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/time.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace {
using namespace std::chrono_literals;

//! A further "getheaders" to the same peer waits this long for the answer to the last one.
constexpr auto HEADERS_RESPONSE_TIME{120s};
//! The work threshold keeps this many blocks of tip work below our tip.
constexpr int64_t THRESHOLD_BLOCKS_BELOW_TIP{144};
//! Outbound peers protected from eviction for having shown a chain as good as ours.
constexpr int MAX_OUTBOUND_PEERS_TO_PROTECT_FROM_DISCONNECT{4};

std::chrono::microseconds NowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
}

/** The block identity of each header. Computed once per batch and handed to every check and to
 *  the block index: for some kinds an identity costs a chain of hashes. */
std::vector<uint256> Identities(const std::vector<CBlockHeader>& headers)
{
    std::vector<uint256> ids;
    ids.reserve(headers.size());
    for (const CBlockHeader& header : headers) ids.push_back(GetBlockIdentity(header));
    return ids;
}
} // namespace

void PeerManagerImpl::ProcessHeaders(CNode& node, Peer& peer, DataStream& payload)
{
    if (m_chainman.m_blockman.LoadingBlocks()) {
        LogDebug(VLLog::LogFlags::NET, "Unexpected headers message received from peer %d\n", node.GetId());
        return;
    }
    const uint64_t count = ReadCompactSize(payload);
    if (count > m_opts.max_headers_result) {
        Misbehaving(peer, tinyformat::format("headers message size = %u", count));
        return;
    }
    std::vector<CBlockHeader> headers(count);
    for (CBlockHeader& header : headers) {
        payload >> header;
        ReadCompactSize(payload); // the transaction count, always 0
    }
    ProcessHeadersMessage(node, peer, std::move(headers), /*via_compact_block=*/false);

    // Reported after the batch, never under the statistics mutex: the report reaches the
    // notifications, which must not wait on us.
    if (m_headers_presync_should_signal.exchange(false)) {
        std::optional<PresyncStats> stats;
        {
            LOCK(m_headers_presync_mutex);
            const auto it = m_headers_presync_stats.find(m_headers_presync_bestpeer);
            if (it != m_headers_presync_stats.end()) stats = it->second;
        }
        if (stats && stats->second) {
            m_chainman.ReportHeadersPresync(stats->first, stats->second->first, stats->second->second);
        }
    }
}

bool PeerManagerImpl::CheckHeadersBatch(Peer& peer, const std::vector<CBlockHeader>& headers,
                                        const std::vector<uint256>& ids, bool& pow_checked)
{
    pow_checked = false;
    const Consensus::Params& consensus = m_chainparams.GetConsensus();
    // The work of a target is a 256-bit division, and the headers of a batch mostly share theirs:
    // the last pair found good is not divided again.
    std::optional<std::pair<uint32_t, uint8_t>> good_bits;
    for (const CBlockHeader& header : headers) {
        const char* reason{nullptr};
        const std::optional<uint8_t> kind = HeaderWorkKind(header, consensus);
        if (!header.header_v2) {
            reason = "bad-header-version";
        } else if (!kind) {
            reason = "bad-work-kind";
        } else if (!IsWorkKindActiveForHeader(header, consensus)) {
            reason = "bad-work-tail";
        } else if (good_bits != std::pair{header.nBits, *kind}) {
            if (!WorkFromBits(header.nBits, *kind, consensus)) {
                reason = "bad-diffbits";
            } else {
                good_bits = std::pair{header.nBits, *kind};
            }
        }
        if (reason) {
            Misbehaving(peer, reason);
            return false;
        }
    }
    for (size_t i = 1; i < headers.size(); ++i) {
        if (headers[i].hashPrevBlock != ids[i - 1]) {
            Misbehaving(peer, "non-continuous headers sequence");
            return false;
        }
    }

    //! Positions of the headers whose proof of work is to be checked.
    std::vector<size_t> unchecked;
    bool parent_known{false};
    {
        LOCK(cs_main);
        const CBlockIndex* parent = m_chainman.m_blockman.LookupBlockIndex(headers[0].hashPrevBlock);
        if (parent) {
            parent_known = true;
            if (!HeadersFollowDifficultyRules(headers, parent, consensus)) {
                Misbehaving(peer, "bad-diffbits");
                return false;
            }
            // A header in the tree passed its proof of work when it was entered.
            for (size_t i = 0; i < headers.size(); ++i) {
                const CBlockIndex* known = m_chainman.m_blockman.LookupBlockIndex(ids[i]);
                if (!known || !known->IsValid(BLOCK_VALID_TREE)) unchecked.push_back(i);
            }
        }
    }
    if (!parent_known) {
        // A batch we cannot place is only good for asking where the peer's chain starts, which
        // needs no proof of work; one that continues the peer's pre-synchronisation is checked.
        LOCK(peer.m_headers_sync_mutex);
        if (!peer.m_headers_sync) return true;
        unchecked.resize(headers.size());
        for (size_t i = 0; i < headers.size(); ++i) unchecked[i] = i;
    }
    if (!CheckHeadersPow(headers, ids, unchecked)) {
        Misbehaving(peer, "header with invalid proof of work");
        return false;
    }
    pow_checked = true;
    return true;
}

bool PeerManagerImpl::CheckHeadersPow(const std::vector<CBlockHeader>& headers, const std::vector<uint256>& ids,
                                      const std::vector<size_t>& unchecked)
{
    const Consensus::Params& consensus = m_chainparams.GetConsensus();
    std::vector<size_t> by_identity;
    std::vector<CBlockHeader> to_hash;
    std::vector<uint256> keys;
    for (const size_t i : unchecked) {
        uint256 key = HeadersPowCache::Key(headers[i]);
        if (m_headers_pow_cache.Contains(key)) continue;
        if (WorkHashIsIdentity(headers[i], consensus)) {
            by_identity.push_back(i);
        } else {
            to_hash.push_back(headers[i]);
        }
        keys.push_back(key);
    }
    if (keys.empty()) return true;
    m_headers_pow_checked += keys.size();
    // With the work hash in hand only a comparison is left: not worth a thread.
    for (const size_t i : by_identity) {
        if (!CheckProofOfWorkWithIdentity(headers[i], ids[i], consensus)) return false;
    }
    if (!CheckProofOfWorkBatch(to_hash, consensus)) return false;
    for (const uint256& key : keys) m_headers_pow_cache.Insert(key);
    return true;
}

void PeerManagerImpl::ErasePresyncStats(NodeId id)
{
    LOCK(m_headers_presync_mutex);
    m_headers_presync_stats.erase(id);
}

void PeerManagerImpl::ProcessHeadersMessage(CNode& node, Peer& peer, std::vector<CBlockHeader>&& headers,
                                            bool via_compact_block)
{
    const size_t count = headers.size();
    const bool full_message = count == m_opts.max_headers_result;

    if (headers.empty()) {
        // An empty answer ends whatever the peer was showing us and answers our last request.
        {
            LOCK(peer.m_headers_sync_mutex);
            if (peer.m_headers_sync) {
                peer.m_headers_sync.reset();
                ErasePresyncStats(peer.m_id);
            }
        }
        peer.m_last_getheaders_timestamp = 0us;
        return;
    }

    std::vector<uint256> ids = Identities(headers);
    bool pow_checked{false};
    if (!CheckHeadersBatch(peer, headers, ids, pow_checked)) return;

    bool already_validated_work{false};
    bool have_headers_sync{false};
    {
        LOCK(peer.m_headers_sync_mutex);
        // A continued pre-synchronisation hands back the headers it releases, with their
        // identities, in place of the batch.
        already_validated_work = IsContinuationOfLowWorkHeadersSync(peer, node, headers, ids);
        if (headers.empty()) return;
        have_headers_sync = peer.m_headers_sync != nullptr;
    }

    const CBlockIndex* chain_start{nullptr};
    {
        LOCK(cs_main);
        chain_start = m_chainman.m_blockman.LookupBlockIndex(headers[0].hashPrevBlock);
    }
    if (chain_start && !pow_checked) {
        // The parent arrived from elsewhere while the batch was checked as unconnecting: check it
        // again as a connecting one before anything of it goes further.
        if (!CheckHeadersBatch(peer, headers, ids, pow_checked)) return;
    }
    if (!chain_start || !pow_checked) {
        HandleUnconnectingHeaders(node, peer, headers, ids);
        return;
    }

    peer.m_last_getheaders_timestamp = 0us;

    const CBlockIndex* last_received{nullptr};
    {
        LOCK(cs_main);
        last_received = m_chainman.m_blockman.LookupBlockIndex(ids.back());
        if (last_received) {
            const CBlockIndex* best = m_chainman.m_best_header;
            if ((best && best->GetAncestor(last_received->nHeight) == last_received) ||
                m_chainman.ActiveChain().Contains(last_received)) {
                // Headers we already hold on a good chain cost no new memory.
                already_validated_work = true;
            }
        }
    }
    if (NetPermissions::HasFlag(node.m_permission_flags, NetPermissionFlags::NO_BAN)) already_validated_work = true;

    if (!already_validated_work && TryLowWorkHeadersSync(peer, node, *chain_start, headers, ids)) return;

    const bool received_new_header = last_received == nullptr;
    BlockValidationState state;
    const CBlockIndex* last_accepted{nullptr};
    // The proof of work was checked above for the whole batch.
    if (!m_chainman.ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state, &last_accepted,
                                           /*check_pow=*/false, ids)) {
        if (state.IsInvalid()) {
            MaybePunishNodeForBlock(peer.m_id, state, via_compact_block, "invalid header received");
            return;
        }
    }
    if (!last_accepted) {
        // Only an internal failure (a full disk, say) leaves no header accepted without a reason.
        LogDebug(VLLog::LogFlags::NET, "peer=%d: no header of the batch accepted: %s\n", peer.m_id, state.ToString());
        return;
    }

    if (full_message && !have_headers_sync) {
        CBlockLocator locator;
        {
            LOCK(cs_main);
            locator = LocatorForIndex(last_accepted);
        }
        if (MaybeRequestHeaders(node, locator, peer)) {
            LogDebug(VLLog::LogFlags::NET, "more getheaders (%d) to end to peer=%d (startheight:%d)\n",
                     last_accepted->nHeight, peer.m_id, peer.m_starting_height.load());
        }
    }
    UpdatePeerStateForReceivedHeaders(node, peer, *last_accepted, received_new_header, full_message);
    HeadersDirectFetchBlocks(node, peer, *last_accepted);
}

bool PeerManagerImpl::IsContinuationOfLowWorkHeadersSync(Peer& peer, CNode& node, std::vector<CBlockHeader>& headers,
                                                         std::vector<uint256>& ids)
{
    if (!peer.m_headers_sync) return false;
    HeadersSyncState::ProcessingResult result =
        peer.m_headers_sync->ProcessNextHeaders(headers, ids, headers.size() == m_opts.max_headers_result);
    if (result.success) peer.m_last_getheaders_timestamp = 0us;
    if (result.request_more) {
        const CBlockLocator locator = peer.m_headers_sync->NextRequestLocator();
        if (!locator.vHave.empty()) {
            MaybeRequestHeaders(node, locator, peer);
            LogDebug(VLLog::LogFlags::NET, "more getheaders (from %s) to peer=%d\n", locator.vHave.front().ToString(),
                     peer.m_id);
        }
    }

    if (peer.m_headers_sync->GetPhase() == HeadersSyncState::Phase::FINAL) {
        peer.m_headers_sync.reset();
        ErasePresyncStats(peer.m_id);
    } else {
        PresyncStats stats{peer.m_headers_sync->PresyncWork(), std::nullopt};
        if (peer.m_headers_sync->GetPhase() == HeadersSyncState::Phase::PRESYNC) {
            stats.second = std::make_pair(peer.m_headers_sync->PresyncHeight(), peer.m_headers_sync->PresyncTime());
        }
        bool best_updated{false};
        LOCK(m_headers_presync_mutex);
        m_headers_presync_stats[peer.m_id] = stats;
        const auto best = m_headers_presync_stats.find(m_headers_presync_bestpeer);
        if (best == m_headers_presync_stats.end()) {
            // The first of the greatest, in ascending peer order.
            NodeId best_id{-1};
            const PresyncStats* best_stats{nullptr};
            for (const auto& [id, s] : m_headers_presync_stats) {
                if (!best_stats || s > *best_stats) {
                    best_id = id;
                    best_stats = &s;
                }
            }
            m_headers_presync_bestpeer = best_id;
            best_updated = best_id == peer.m_id;
        } else if (best->first == peer.m_id || stats > best->second) {
            m_headers_presync_bestpeer = peer.m_id;
            best_updated = true;
        }
        if (best_updated && stats.second) m_headers_presync_should_signal = true;
    }

    if (result.success) {
        headers.swap(result.released_headers);
        ids.swap(result.released_ids);
    }
    return result.success;
}

bool PeerManagerImpl::TryLowWorkHeadersSync(Peer& peer, CNode& node, const CBlockIndex& chain_start,
                                            std::vector<CBlockHeader>& headers, std::vector<uint256>& ids)
{
    const arith_uint256 total = chain_start.nChainWork + SumHeadersWork(headers, m_chainparams.GetConsensus());
    const arith_uint256 threshold = HeaderWorkThreshold();
    if (total >= threshold) return false;
    if (headers.size() == m_opts.max_headers_result) {
        // A full batch may go on beyond what it shows; follow it without storing it.
        LOCK(peer.m_headers_sync_mutex);
        peer.m_headers_sync =
            std::make_unique<HeadersSyncState>(peer.m_id, m_chainparams.GetConsensus(), &chain_start, threshold);
        (void)IsContinuationOfLowWorkHeadersSync(peer, node, headers, ids);
    } else {
        LogDebug(VLLog::LogFlags::NET, "Ignoring low-work chain (height=%u) from peer=%d\n",
                 chain_start.nHeight + headers.size(), peer.m_id);
    }
    headers.clear();
    ids.clear();
    return true;
}

void PeerManagerImpl::HandleUnconnectingHeaders(CNode& node, Peer& peer, const std::vector<CBlockHeader>& headers,
                                                const std::vector<uint256>& ids)
{
    CBlockLocator locator;
    int best_height{-1};
    {
        LOCK(cs_main);
        const CBlockIndex* best = m_chainman.m_best_header;
        locator = LocatorForIndex(best);
        if (best) best_height = best->nHeight;
    }
    if (MaybeRequestHeaders(node, locator, peer)) {
        LogDebug(VLLog::LogFlags::NET,
                 "received header %s: missing prev block %s, sending getheaders (%d) to end (peer=%d)\n",
                 ids[0].ToString(), headers[0].hashPrevBlock.ToString(), best_height, peer.m_id);
    }
    {
        LOCK(cs_main);
        UpdateBlockAvailability(node.GetId(), ids.back());
    }
    if (!NetPermissions::HasFlag(node.m_permission_flags, NetPermissionFlags::NO_BAN) && node.PunishInvalidBlocks()) {
        node.m_disconnect = true;
    }
}

void PeerManagerImpl::UpdatePeerStateForReceivedHeaders(CNode& node, Peer& /*peer*/, const CBlockIndex& last_header,
                                                        bool received_new_header, bool may_have_more_headers)
{
    LOCK(cs_main);
    NodeSyncState* state = State(node.GetId());
    if (!state) return;
    UpdateBlockAvailability(node.GetId(), last_header.GetBlockHash());

    const CBlockIndex* tip = m_chainman.ActiveChain().Tip();
    if (received_new_header && tip && last_header.nChainWork > tip->nChainWork) {
        state->m_last_block_announcement = GetTimeSeconds();
    }
    if (m_chainman.InInitialBlockDownload() && !may_have_more_headers && state->m_best_known_block &&
        state->m_best_known_block->nChainWork < m_chainman.MinimumChainWork()) {
        // The peer has shown all it has, and it is not enough: of no use while we catch up.
        if (node.IsOutboundOrBlockRelayConn()) {
            LogInfo("outbound peer headers chain has insufficient work, %s\n", node.DisconnectMessage(g_log_ips));
            node.m_disconnect = true;
        }
    }
    if (!node.m_disconnect && node.m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY && !node.m_is_stale_outbound &&
        state->m_best_known_block &&
        m_outbound_peers_with_protect_from_disconnect < MAX_OUTBOUND_PEERS_TO_PROTECT_FROM_DISCONNECT && tip &&
        state->m_best_known_block->nChainWork >= tip->nChainWork && !state->m_chain_sync.m_protect) {
        LogDebug(VLLog::LogFlags::NET, "Protecting outbound peer=%d from eviction\n", node.GetId());
        state->m_chain_sync.m_protect = true;
        ++m_outbound_peers_with_protect_from_disconnect;
    }
}

bool PeerManagerImpl::MaybeRequestHeaders(CNode& node, const CBlockLocator& locator, Peer& peer)
{
    const std::chrono::microseconds now = NowMicros();
    if (now - peer.m_last_getheaders_timestamp <= HEADERS_RESPONSE_TIME) return false;
    Push(node, "getheaders", locator, uint256{});
    peer.m_last_getheaders_timestamp = now;
    return true;
}

arith_uint256 PeerManagerImpl::HeaderWorkThreshold()
{
    arith_uint256 near_tip;
    {
        LOCK(cs_main);
        if (const CBlockIndex* tip = m_chainman.ActiveChain().Tip()) {
            const arith_uint256 below = GetBlockWork(*tip) * THRESHOLD_BLOCKS_BELOW_TIP;
            near_tip = tip->nChainWork - std::min(below, tip->nChainWork);
        }
    }
    return std::max(near_tip, m_chainman.MinimumChainWork());
}
