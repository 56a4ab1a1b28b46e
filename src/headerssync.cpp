// The low-work header pre-synchronisation: the presync walk with its commitment bits, the
// redownload against them, and the release of the redownloaded headers.

#include <headerssync.h>

#include <consensus/params.h>
#include <kernel/pow.h>
#include <kernel/tx_verify.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/time.h>

#include <limits>

void BitQueue::PushBack(bool bit)
{
    // Zero free positions means either that no word exists yet or that the last one is full; both
    // start a new word. It begins zeroed, so a false bit needs no write below.
    if (m_tail_free == 0) {
        m_words.emplace_back(Word{});
        m_tail_free = WORD_BITS;
    }
    // Bits fill a word from position 0 upwards. With 32698 of 32768 positions free, pos is 70,
    // which is bit 6 of the array's element 1.
    const size_t pos = WORD_BITS - m_tail_free;
    if (bit) m_words.back()[pos / 64] |= uint64_t{1} << (pos % 64);
    --m_tail_free;
    ++m_size;
}

bool BitQueue::Front() const
{
    Assume(m_size > 0);
    return (m_words.front()[m_head_skip / 64] >> (m_head_skip % 64)) & 1;
}

void BitQueue::PopFront()
{
    Assume(m_size > 0);
    --m_size;
    // If the queue empties part-way through a word, the word stays and later bits go on filling
    // it. If it empties at the word's end, m_tail_free is 0 as well, so the next PushBack adds a
    // fresh word.
    if (++m_head_skip == WORD_BITS) {
        // Every position of the first word has been written and read: it can go.
        m_words.pop_front();
        m_head_skip = 0;
    }
}

void BitQueue::Clear()
{
    // Swapping with a temporary gives the storage back, which clear() need not do. The three
    // counters must return to zero with it, or PushBack would write into a word that is gone.
    std::deque<Word>{}.swap(m_words);
    m_head_skip = 0;
    m_tail_free = 0;
    m_size = 0;
}

HeadersSyncState::BufferedHeader::BufferedHeader(const CBlockHeader& h)
    : BlockHeaderFields{h}
{
}

CBlockHeader HeadersSyncState::BufferedHeader::Rebuild(const uint256& prev_id, int32_t height) const
{
    CBlockHeader h;
    // Copies just the shared base fields; the two that the buffer dropped, parent and height, are
    // filled in from the arguments.
    static_cast<BlockHeaderFields&>(h) = *this;
    h.hashPrevBlock = prev_id;
    h.height = header_v2 ? height : 0;
    return h;
}

namespace {
/** Whether a header states the height of its place, as its rebuilt form will. The buffer keeps no
 *  height and a released header is rebuilt at its place: a header that stated another would come
 *  back with another identity than the one whose proof of work was checked, and a header taken
 *  straight from a peer is refused for that height ("bad-header-height") anyway. */
bool HeightFieldFits(const CBlockHeader& header, int64_t height)
{
    // Compared in 64 bits so that neither side is narrowed. At height 500 a header with header_v2
    // set must state 500, and one without it must hold 0, the same values that Rebuild writes.
    return int64_t{header.height} == (header.header_v2 ? height : 0);
}

uint32_t DrawCommitmentOffset()
{
    return FastRandomContext{}.randrange<uint32_t>(HeadersSyncState::COMMITMENT_PERIOD);
}
} // namespace

// The chain start plays the part of the last followed header, so the first received header is
// checked against it like any later one. m_last_presync_id is computed from m_last_presync_header
// and relies on that member being declared, and so initialised, before it. chain_start is
// dereferenced at once and must not be null.
HeadersSyncState::HeadersSyncState(NodeId id, const Consensus::Params& consensus_params, const CBlockIndex* chain_start,
                                   const arith_uint256& minimum_required_work)
    : m_commitment_offset{DrawCommitmentOffset()}, m_peer_id{id}, m_consensus{consensus_params},
      m_chain_start{chain_start}, m_required_work{minimum_required_work}, m_presync_work{chain_start->nChainWork},
      m_last_presync_header{chain_start->GetBlockHeader()}, m_last_presync_id{GetBlockIdentity(m_last_presync_header)},
      m_presync_height{chain_start->nHeight}
{
    // A chain cannot have produced more headers since its start than the clock allows: at most
    // six per second, with two hours of allowance for clocks running ahead. Bounding the bits to
    // that keeps a fake chain of minimum-difficulty headers from growing our memory without end.
    const int64_t seconds = GetTimeSeconds() - MedianTimePastOf(*chain_start);
    // The 43200 is six headers per second over 7200 seconds. A chain start whose median time is
    // 3600 seconds old gives (21600 + 43200) / 378, rounded down to 171 bits.
    m_max_commitments = static_cast<uint64_t>(6 * seconds + 43200) / COMMITMENT_PERIOD;
    LogDebug(VLLog::LogFlags::NET, "Initial headers sync started with peer=%d: height=%i, max_commitments=%i, min_work=%s\n",
             m_peer_id, m_presync_height, m_max_commitments, m_required_work.ToString());
}

// Both phases must get the same bit for the same identity, so they share this one hasher, which is
// constant for the life of the state.
bool HeadersSyncState::CommitmentBit(const uint256& id) const { return m_commitment_hasher(id) & 1; }

// Called by ProcessNextHeaders once nothing more is to be requested, after success as well as
// failure. Headers already released sit in the caller's result and survive; those still in the
// buffer are dropped. Later calls to ProcessNextHeaders then return early on the phase.
void HeadersSyncState::Finish()
{
    m_phase = Phase::FINAL;
    m_commitments.Clear();
    std::deque<BufferedHeader>{}.swap(m_redownload_buffer);
    m_last_presync_header.SetNull();
    m_last_presync_id.SetNull();
    m_redownload_last_id.SetNull();
    m_release_parent_id.SetNull();
    m_release_all = false;
    m_presync_height = 0;
}

HeadersSyncState::ProcessingResult HeadersSyncState::ProcessNextHeaders(const std::vector<CBlockHeader>& received_headers,
                                                                        bool full_message)
{
    std::vector<uint256> ids;
    ids.reserve(received_headers.size());
    for (const CBlockHeader& header : received_headers) ids.push_back(GetBlockIdentity(header));
    return ProcessNextHeaders(received_headers, ids, full_message);
}

HeadersSyncState::ProcessingResult
HeadersSyncState::ProcessNextHeaders(const std::vector<CBlockHeader>& received_headers, const std::vector<uint256>& ids,
                                     bool full_message)
{
    // The two lists are read by the same index from here on, so a length mismatch would pair
    // headers with wrong identities or read past the end.
    Assert(ids.size() == received_headers.size());
    ProcessingResult result;
    // An empty list returns before Finish can run, so it leaves the phase and all progress as they
    // were, although success is false in the result.
    if (received_headers.empty() || m_phase == Phase::FINAL) return result;

    // The phase is chosen once per message. A batch that completes the presync is therefore not
    // also run through the redownload branch; its headers count there only when the peer sends
    // them again.
    if (m_phase == Phase::PRESYNC) {
        result.success = ValidateAndStoreHeadersCommitments(received_headers, ids);
        if (result.success) {
            // A short message normally means that the peer has no more headers. It does not matter
            // when this batch switched the phase, since the next request starts over from the
            // chain start.
            if (full_message || m_phase == Phase::REDOWNLOAD) {
                result.request_more = true;
            } else {
                LogDebug(VLLog::LogFlags::NET,
                         "Initial headers sync aborted with peer=%d: incomplete headers message at height=%i (presync phase)\n",
                         m_peer_id, m_presync_height);
            }
        }
    } else if (m_phase == Phase::REDOWNLOAD) {
        result.success = true;
        // The whole message must pass before anything is released: a failure at its last header
        // also holds back the good ones before it.
        for (size_t i = 0; i < received_headers.size(); ++i) {
            if (!ValidateAndStoreRedownloadedHeader(received_headers[i], ids[i])) {
                result.success = false;
                break;
            }
        }
        if (result.success) {
            if (m_redownload_height > std::numeric_limits<int32_t>::max() ||
                m_redownload_height < static_cast<int64_t>(m_redownload_buffer.size())) {
                // The release heights below are computed in 32 bits from this range.
                LogDebug(VLLog::LogFlags::NET,
                         "Initial headers sync aborted with peer=%d: invalid height range at height=%i (redownload phase)\n",
                         m_peer_id, m_redownload_height);
            } else {
                PopReleasableHeaders(result);
                // With m_release_all set, the call above has emptied the buffer, so the work is
                // done and request_more stays false even after a full message.
                if (m_redownload_buffer.empty() && m_release_all) {
                    LogDebug(VLLog::LogFlags::NET,
                             "Initial headers sync complete with peer=%d: releasing all at height=%i (redownload phase)\n",
                             m_peer_id, m_redownload_height);
                } else if (full_message) {
                    result.request_more = true;
                } else {
                    LogDebug(VLLog::LogFlags::NET,
                             "Initial headers sync aborted with peer=%d: incomplete headers message at height=%i (redownload phase)\n",
                             m_peer_id, m_redownload_height);
                }
            }
        }
    }

    // Runs last because the log lines above still read the heights, and the release needs the
    // buffer that Finish empties.
    if (!(result.success && result.request_more)) Finish();
    return result;
}

bool HeadersSyncState::ValidateAndStoreHeadersCommitments(const std::vector<CBlockHeader>& headers,
                                                          const std::vector<uint256>& ids)
{
    if (headers.empty()) return true;
    if (m_phase != Phase::PRESYNC) return false;

    // Ties the batch to the last header of the one before, or to the chain start for the first
    // batch.
    if (headers[0].hashPrevBlock != m_last_presync_id) {
        LogDebug(VLLog::LogFlags::NET,
                 "Initial headers sync aborted with peer=%d: non-continuous headers at height=%i (presync phase)\n",
                 m_peer_id, m_presync_height);
        return false;
    }
    for (size_t i = 0; i < headers.size(); ++i) {
        if (!ValidateAndProcessSingleHeader(headers[i], ids[i])) return false;
    }

    // Tested after the whole batch, so the presync may run past the required work and store bits
    // that the redownload, which stops checking once it has the work, never reads.
    if (m_presync_work >= m_required_work) {
        m_redownload_buffer.clear();
        m_redownload_height = m_chain_start->nHeight;
        m_redownload_last_id = m_chain_start->GetBlockHash();
        // Two parent identities are tracked from here: m_redownload_last_id for the newest header
        // put into the buffer, and m_release_parent_id for the oldest one still to leave it. Both
        // begin at the chain start.
        m_release_parent_id = m_redownload_last_id;
        // The sum starts over: the redownloaded headers must reach the required work themselves,
        // and the presync total does not count for them.
        m_redownload_work = m_chain_start->nChainWork;
        m_phase = Phase::REDOWNLOAD;
        LogDebug(VLLog::LogFlags::NET,
                 "Initial headers sync transition with peer=%d: reached sufficient work at height=%i, redownloading from height=%i\n",
                 m_peer_id, m_presync_height, m_redownload_height);
    }
    return true;
}

// Takes one header through the presync checks and, only when they pass, makes it the new last
// header. A failure may leave the batch half applied, which does no harm because
// ProcessNextHeaders then finishes the state.
bool HeadersSyncState::ValidateAndProcessSingleHeader(const CBlockHeader& current, const uint256& id)
{
    if (m_phase != Phase::PRESYNC) return false;
    const int32_t next_height = static_cast<int32_t>(m_presync_height + 1);

    if (!HeightFieldFits(current, next_height)) {
        LogDebug(VLLog::LogFlags::NET,
                 "Initial headers sync aborted with peer=%d: wrong height field at height=%i (presync phase)\n",
                 m_peer_id, next_height);
        return false;
    }

    if (!IsPermittedBitsTransition(m_consensus, next_height, m_last_presync_header.nBits,
                                   m_last_presync_header.WireVersion(), current.nBits, current.WireVersion())) {
        LogDebug(VLLog::LogFlags::NET,
                 "Initial headers sync aborted with peer=%d: invalid difficulty transition at height=%i (presync phase)\n",
                 m_peer_id, next_height);
        return false;
    }

    // With an offset of 100, heights 100, 478, 856 and so on are remembered. The redownload
    // applies the same test to absolute heights, so its bits come up in the order they were
    // stored.
    if (next_height % COMMITMENT_PERIOD == m_commitment_offset) {
        m_commitments.PushBack(CommitmentBit(id));
        if (m_commitments.Size() > m_max_commitments) {
            // More headers than the chain can have made since its start: a chain built to
            // exhaust our memory, not a real one.
            LogDebug(VLLog::LogFlags::NET,
                     "Initial headers sync aborted with peer=%d: exceeded max commitments at height=%i (presync phase)\n",
                     m_peer_id, next_height);
            return false;
        }
    }

    // These four members describe the same header and move together; the next call reads the last
    // header's bits and version and builds its height from m_presync_height.
    m_presync_work += GetHeaderWork(current, m_consensus);
    m_last_presync_header = current;
    m_last_presync_id = id;
    m_presync_height = next_height;
    return true;
}

// Repeats the presync checks on the second download, tests the parent link of every header, and
// compares the stored bits. The order matters: work is added before the bit is checked, and the
// header is buffered last, so one that fails never enters the buffer.
bool HeadersSyncState::ValidateAndStoreRedownloadedHeader(const CBlockHeader& header, const uint256& id)
{
    if (m_phase != Phase::REDOWNLOAD) return false;
    const int64_t next_height = m_redownload_height + 1;

    if (header.hashPrevBlock != m_redownload_last_id) {
        LogDebug(VLLog::LogFlags::NET,
                 "Initial headers sync aborted with peer=%d: non-continuous headers at height=%i (redownload phase)\n",
                 m_peer_id, next_height);
        return false;
    }
    if (!HeightFieldFits(header, next_height)) {
        LogDebug(VLLog::LogFlags::NET,
                 "Initial headers sync aborted with peer=%d: wrong height field at height=%i (redownload phase)\n",
                 m_peer_id, next_height);
        return false;
    }

    uint32_t previous_bits;
    uint32_t previous_version;
    // The buffer is empty here only for the first redownloaded header. Later it keeps
    // REDOWNLOAD_BUFFER_SIZE headers after a release, unless everything went out, and then the
    // state is finished.
    if (m_redownload_buffer.empty()) {
        previous_bits = m_chain_start->nBits;
        previous_version = m_chain_start->GetBlockHeader().WireVersion();
    } else {
        previous_bits = m_redownload_buffer.back().nBits;
        previous_version = m_redownload_buffer.back().WireVersion();
    }
    if (!IsPermittedBitsTransition(m_consensus, next_height, previous_bits, previous_version, header.nBits,
                                   header.WireVersion())) {
        LogDebug(VLLog::LogFlags::NET,
                 "Initial headers sync aborted with peer=%d: invalid difficulty transition at height=%i (redownload phase)\n",
                 m_peer_id, next_height);
        return false;
    }

    m_redownload_work += GetHeaderWork(header, m_consensus);
    // Set before the commitment test, so the header that brings the sum up to the required work is
    // already exempt from it. The flag holds for the rest of the message.
    if (m_redownload_work >= m_required_work) m_release_all = true;

    // Once the redownloaded chain itself has the work, it is as good as any other chain of that
    // work and needs no commitments to vouch for it.
    if (!m_release_all && next_height % COMMITMENT_PERIOD == m_commitment_offset) {
        // The stored bits are used up while the work is still short: this chain has passed the
        // heights seen in the presync without earning the same work, so it is not the chain
        // followed then.
        if (m_commitments.Empty()) {
            LogDebug(VLLog::LogFlags::NET,
                     "Initial headers sync aborted with peer=%d: commitment overrun at height=%i (redownload phase)\n",
                     m_peer_id, next_height);
            return false;
        }
        const bool expected = m_commitments.Front();
        m_commitments.PopFront();
        if (CommitmentBit(id) != expected) {
            LogDebug(VLLog::LogFlags::NET,
                     "Initial headers sync aborted with peer=%d: commitment mismatch at height=%i (redownload phase)\n",
                     m_peer_id, next_height);
            return false;
        }
    }

    // The parent and height are dropped here, so the buffer must stay gapless and in chain order
    // for PopReleasableHeaders to restore them.
    m_redownload_buffer.emplace_back(header);
    m_redownload_height = next_height;
    m_redownload_last_id = id;
    return true;
}

void HeadersSyncState::PopReleasableHeaders(ProcessingResult& result)
{
    if (m_phase != Phase::REDOWNLOAD) return;
    // Height of the oldest buffered header. With the newest at 10000 and 8700 buffered it is 1301;
    // the loop then releases 91 headers, 1301 to 1391, and keeps 8609. The caller has checked that
    // the values fit 32 bits.
    int32_t height = static_cast<int32_t>(m_redownload_height - static_cast<int64_t>(m_redownload_buffer.size()) + 1);
    while (m_redownload_buffer.size() > REDOWNLOAD_BUFFER_SIZE || (!m_redownload_buffer.empty() && m_release_all)) {
        // Rebuilt with the height of its place, which is the height it stated (HeightFieldFits):
        // the same header, hashed once more because the buffer keeps no identity.
        result.released_headers.push_back(m_redownload_buffer.front().Rebuild(m_release_parent_id, height));
        // Each rebuilt header's identity is the parent of the next one, so it must be computed
        // before the next Rebuild. It also carries over to the release after the next message.
        m_release_parent_id = GetBlockIdentity(result.released_headers.back());
        result.released_ids.push_back(m_release_parent_id);
        m_redownload_buffer.pop_front();
        ++height;
    }
}

CBlockLocator HeadersSyncState::NextRequestLocator() const
{
    if (m_phase == Phase::FINAL) return {};
    std::vector<uint256> hashes = LocatorHashes(m_chain_start);
    // A peer answers "getheaders" from the first locator hash it knows. Our index does not hold
    // this header, so its identity goes in front by hand; the chain start's hashes behind it serve
    // as the fallback.
    hashes.insert(hashes.begin(), m_phase == Phase::PRESYNC ? m_last_presync_id : m_redownload_last_id);
    return CBlockLocator{std::move(hashes)};
}
