// Block filter requests (BIP 157): "getcfilters", "getcfheaders" and "getcfcheckpt" answered
// from the block filter index after one shared admission step. A refused request disconnects the
// peer; it never counts as misbehaviour. Answers are built whole before anything is queued, so a
// failed lookup half-way sends nothing.

#include <net_processing_impl.h>

#include <index/blockfilterindex.h>
#include <util/logging.h>

#include <limits>

namespace {
/** Longest "getcfilters" range, in blocks. */
constexpr uint32_t MAX_CFILTERS_PER_GETCFILTERS{1000};
/** Longest "getcfheaders" range, in blocks. */
constexpr uint32_t MAX_HASHES_PER_GETCFHEADERS{2000};
/** "cfcheckpt" lists the filter headers of every height that is a positive multiple of this. */
constexpr int CFCHECKPT_SPACING{1000};
} // namespace

bool PeerManagerImpl::PrepareBlockFilterRequest(CNode& node, Peer& peer, BlockFilterType filter_type,
                                                uint32_t start_height, const uint256& stop_hash, uint32_t max_height_diff,
                                                const CBlockIndex*& stop_index, BlockFilterIndex*& filter_index)
{
    const bool supported = filter_type == BlockFilterType::BASIC && (peer.m_our_services & NODE_COMPACT_FILTERS);
    if (!supported) {
        LogDebug(VLLog::LogFlags::NET, "peer requested unsupported block filter type: %d, %s\n",
                 static_cast<int>(filter_type), node.DisconnectMessage(g_log_ips));
        node.m_disconnect = true;
        return false;
    }
    {
        LOCK(cs_main);
        stop_index = m_chainman.m_blockman.LookupBlockIndex(stop_hash);
        // Blocks off the active chain are served only under the rule of block requests, so that
        // filters cannot reveal which stale branches we know.
        if (!stop_index || !BlockRequestAllowed(stop_index)) {
            LogDebug(VLLog::LogFlags::NET, "peer requested invalid block hash: %s, %s\n", stop_hash.ToString(),
                     node.DisconnectMessage(g_log_ips));
            node.m_disconnect = true;
            return false;
        }
    }
    const uint32_t stop_height = static_cast<uint32_t>(stop_index->nHeight);
    if (start_height > stop_height) {
        LogDebug(VLLog::LogFlags::NET,
                 "peer sent invalid getcfilters/getcfheaders with start height %d and stop height %d, %s\n", start_height,
                 stop_height, node.DisconnectMessage(g_log_ips));
        node.m_disconnect = true;
        return false;
    }
    if (stop_height - start_height >= max_height_diff) {
        LogDebug(VLLog::LogFlags::NET, "peer requested too many cfilters/cfheaders: %d / %d, %s\n",
                 stop_height - start_height + 1, max_height_diff, node.DisconnectMessage(g_log_ips));
        node.m_disconnect = true;
        return false;
    }
    filter_index = GetBlockFilterIndex(filter_type);
    if (!filter_index) {
        // We offer filters but the index is not running: the peer is not to blame.
        LogDebug(VLLog::LogFlags::NET, "Filter index for supported type %s not found\n", BlockFilterTypeName(filter_type));
        return false;
    }
    return true;
}

void PeerManagerImpl::ProcessGetCFilters(CNode& node, Peer& peer, DataStream& payload)
{
    uint8_t filter_type_ser{0};
    uint32_t start_height{0};
    uint256 stop_hash;
    payload >> filter_type_ser >> start_height >> stop_hash;
    const auto filter_type = static_cast<BlockFilterType>(filter_type_ser);

    const CBlockIndex* stop_index{nullptr};
    BlockFilterIndex* filter_index{nullptr};
    if (!PrepareBlockFilterRequest(node, peer, filter_type, start_height, stop_hash, MAX_CFILTERS_PER_GETCFILTERS,
                                   stop_index, filter_index)) {
        return;
    }
    std::vector<BlockFilter> filters;
    if (!filter_index->LookupFilterRange(static_cast<int>(start_height), stop_index, filters)) {
        LogDebug(VLLog::LogFlags::NET, "Failed to find block filter in index: filter_type=%s, start_height=%d, stop_hash=%s\n",
                 BlockFilterTypeName(filter_type), start_height, stop_hash.ToString());
        return;
    }
    for (const BlockFilter& filter : filters) Push(node, "cfilter", filter);
}

void PeerManagerImpl::ProcessGetCFHeaders(CNode& node, Peer& peer, DataStream& payload)
{
    uint8_t filter_type_ser{0};
    uint32_t start_height{0};
    uint256 stop_hash;
    payload >> filter_type_ser >> start_height >> stop_hash;
    const auto filter_type = static_cast<BlockFilterType>(filter_type_ser);

    const CBlockIndex* stop_index{nullptr};
    BlockFilterIndex* filter_index{nullptr};
    if (!PrepareBlockFilterRequest(node, peer, filter_type, start_height, stop_hash, MAX_HASHES_PER_GETCFHEADERS,
                                   stop_index, filter_index)) {
        return;
    }
    // The header before the range lets the peer check the hashes against a header it trusts.
    uint256 prev_header;
    if (start_height > 0) {
        const CBlockIndex* prev_block = stop_index->GetAncestor(static_cast<int>(start_height) - 1);
        if (!filter_index->LookupFilterHeader(prev_block, prev_header)) {
            LogDebug(VLLog::LogFlags::NET, "Failed to find block filter header in index: filter_type=%s, block_hash=%s\n",
                     BlockFilterTypeName(filter_type), prev_block->GetBlockHash().ToString());
            return;
        }
    }
    std::vector<uint256> filter_hashes;
    if (!filter_index->LookupFilterHashRange(static_cast<int>(start_height), stop_index, filter_hashes)) {
        LogDebug(VLLog::LogFlags::NET,
                 "Failed to find block filter hashes in index: filter_type=%s, start_height=%d, stop_hash=%s\n",
                 BlockFilterTypeName(filter_type), start_height, stop_hash.ToString());
        return;
    }
    Push(node, "cfheaders", filter_type_ser, stop_index->GetBlockHash(), prev_header, filter_hashes);
}

void PeerManagerImpl::ProcessGetCFCheckPt(CNode& node, Peer& peer, DataStream& payload)
{
    uint8_t filter_type_ser{0};
    uint256 stop_hash;
    payload >> filter_type_ser >> stop_hash;
    const auto filter_type = static_cast<BlockFilterType>(filter_type_ser);

    const CBlockIndex* stop_index{nullptr};
    BlockFilterIndex* filter_index{nullptr};
    if (!PrepareBlockFilterRequest(node, peer, filter_type, /*start_height=*/0, stop_hash,
                                   /*max_height_diff=*/std::numeric_limits<uint32_t>::max(), stop_index, filter_index)) {
        return;
    }
    std::vector<uint256> headers(static_cast<size_t>(stop_index->nHeight / CFCHECKPT_SPACING));
    // From the top down, so each ancestor step starts from the last one found.
    const CBlockIndex* block_index = stop_index;
    for (size_t i = headers.size(); i-- > 0;) {
        block_index = block_index->GetAncestor(static_cast<int>((i + 1) * CFCHECKPT_SPACING));
        if (!filter_index->LookupFilterHeader(block_index, headers[i])) {
            LogDebug(VLLog::LogFlags::NET, "Failed to find block filter header in index: filter_type=%s, block_hash=%s\n",
                     BlockFilterTypeName(filter_type), block_index->GetBlockHash().ToString());
            return;
        }
    }
    Push(node, "cfcheckpt", filter_type_ser, stop_index->GetBlockHash(), headers);
}
