// Serving "getheaders": a "headers" reply from the active chain, bounded in length, refused for
// oversized locators, silent while blocks are imported and empty while our chain has too little
// work to be of use.

#include <net_processing_impl.h>

#include <util/logging.h>

namespace {
/** A header with the transaction count of 0 that "headers" entries carry. */
struct HeadersEntry {
    const CBlockHeader& m_header;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << m_header;
        WriteCompactSize(s, 0);
    }
};
} // namespace

void PeerManagerImpl::ProcessGetHeaders(CNode& node, Peer& /*peer*/, DataStream& payload)
{
    CBlockLocator locator;
    uint256 hash_stop;
    payload >> locator >> hash_stop;

    if (locator.vHave.size() > MAX_LOCATOR_SZ) {
        LogDebug(VLLog::LogFlags::NET, "getheaders locator size %lld > %d, %s\n",
                 static_cast<long long>(locator.vHave.size()), MAX_LOCATOR_SZ, node.DisconnectMessage(g_log_ips));
        node.m_disconnect = true;
        return;
    }
    if (m_chainman.m_blockman.LoadingBlocks()) {
        LogDebug(VLLog::LogFlags::NET, "Ignoring getheaders from peer=%d while importing/reindexing\n", node.GetId());
        return;
    }

    LOCK(cs_main);
    const CChain& chain = m_chainman.ActiveChain();
    const CBlockIndex* tip = chain.Tip();
    // Headers of a chain below the minimum work would only lead the peer astray; an empty answer
    // tells it not to wait for one.
    if (!tip || (tip->nChainWork < m_chainman.MinimumChainWork() &&
                 !NetPermissions::HasFlag(node.m_permission_flags, NetPermissionFlags::DOWNLOAD))) {
        LogDebug(VLLog::LogFlags::NET,
                 "Ignoring getheaders from peer=%d because active chain has too little work; sending empty response\n",
                 node.GetId());
        Push(node, "headers", std::vector<HeadersEntry>{});
        return;
    }

    NodeSyncState* state = State(node.GetId());
    const CBlockIndex* start{nullptr};
    if (!locator.IsNull()) {
        const CBlockIndex* fork = FindForkInLocator(chain, m_chainman.m_blockman, locator);
        if (fork) start = chain.Successor(fork);
    } else {
        start = m_chainman.m_blockman.LookupBlockIndex(hash_stop);
        if (!start) return;
        if (!BlockRequestAllowed(start)) {
            LogDebug(VLLog::LogFlags::NET,
                     "%s: ignoring request from peer=%i for old block header that isn't in the main chain\n",
                     "ProcessMessage", node.GetId());
            return;
        }
    }

    uint32_t limit = m_opts.max_headers_result;
    LogDebug(VLLog::LogFlags::NET, "getheaders %d to %s from peer=%d\n", start ? start->nHeight : -1,
             hash_stop.IsNull() ? "end" : hash_stop.ToString(), node.GetId());

    std::vector<CBlockHeader> headers;
    const CBlockIndex* last_sent{nullptr};
    for (const CBlockIndex* entry = start; entry; entry = chain.Successor(entry)) {
        headers.push_back(entry->GetBlockHeader());
        if (--limit == 0 || entry->GetBlockHash() == hash_stop) {
            last_sent = entry;
            break;
        }
    }
    // The walk that ran to the end of the chain (or had nothing to send) leaves the peer at our
    // tip; the announcements of new blocks start from here.
    if (state) state->m_best_header_sent = last_sent ? last_sent : tip;

    std::vector<HeadersEntry> entries;
    entries.reserve(headers.size());
    for (const CBlockHeader& header : headers) entries.push_back(HeadersEntry{header});
    Push(node, "headers", entries);
}
