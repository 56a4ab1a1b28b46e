#ifndef HALMIRET_HEADERSSYNC_H
#define HALMIRET_HEADERSSYNC_H

// The low-work header pre-synchronisation of one peer.
//
// A peer may offer a header chain that connects to our block index but claims less work than we
// are willing to store. Rather than storing it, its chain is downloaded twice:
//   - presync: the chain is followed without keeping it; every header must state the height of
//     its place and every difficulty change must be permitted, the work is summed, and for every 378th height (at a random offset) one bit of a
//     salted hash of that header's identity is remembered;
//   - redownload, once the followed chain has reached the required work: the same chain is asked
//     for again from the start; each header must continue it, state its height, follow a
//     permitted difficulty change and match its remembered bit. Headers are handed back for normal acceptance only once 8609
//     further headers have been checked behind them, or all at once when the redownloaded chain has
//     itself reached the required work.
// Any deviation ends the state (final phase); its owner then discards it. Memory stays bounded:
// one bit per 378 headers (at most m_max_commitments bits) and at most 8609 buffered headers plus
// one message, kept without parent identity and height.
//
// No proof of work is computed here: every batch handed in has passed its proof-of-work check.
// The owner hands in each header's block identity with it, computed once per message; only a
// released header, rebuilt with its parent and height (so the very header that was handed in),
// is hashed again, and its identity handed back with it.
// Not thread-safe; the owner guards it (the peer record's m_headers_sync_mutex).

#include <kernel/chain.h>
#include <net_transport.h>
#include <primitives/block.h>
#include <util/arith_uint256.h>
#include <util/hasher.h>
#include <util/uint256.h>

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

namespace Consensus {
struct Params;
}

/** A first-in first-out sequence of bits, stored in 4096-byte words. */
class BitQueue
{
public:
    static constexpr size_t WORD_BITS{4096 * 8};

    void PushBack(bool bit);
    /** The first bit; the queue must not be empty. */
    bool Front() const;
    void PopFront();
    size_t Size() const { return m_size; }
    bool Empty() const { return m_size == 0; }
    /** Drops every bit and releases the words. */
    void Clear();

private:
    using Word = std::array<uint64_t, WORD_BITS / 64>;
    std::deque<Word> m_words;
    //! Unused bit positions before the first bit of the first word.
    size_t m_head_skip{0};
    //! Unused bit positions after the last bit of the last word.
    size_t m_tail_free{0};
    size_t m_size{0};
};

class HeadersSyncState
{
public:
    enum class Phase {
        PRESYNC = 0,
        REDOWNLOAD = 1,
        FINAL = 2,
    };

    struct ProcessingResult {
        //! Headers that passed the redownload checks and are ready for acceptance.
        std::vector<CBlockHeader> released_headers;
        //! GetBlockIdentity of each released header.
        std::vector<uint256> released_ids;
        bool success{false};
        //! Ask the peer for more headers (from NextRequestLocator).
        bool request_more{false};
    };

    //! Heights h with h mod COMMITMENT_PERIOD == m_commitment_offset carry a commitment bit.
    static constexpr int64_t COMMITMENT_PERIOD{378};
    //! Redownloaded headers kept back before the oldest is released.
    static constexpr size_t REDOWNLOAD_BUFFER_SIZE{8609};

    /** `chain_start` is the last block the peer's chain shares with ours; it must outlive this
     *  state (block-index entries do). */
    HeadersSyncState(NodeId id, const Consensus::Params& consensus_params, const CBlockIndex* chain_start,
                     const arith_uint256& minimum_required_work);
    HeadersSyncState(const HeadersSyncState&) = delete;
    HeadersSyncState& operator=(const HeadersSyncState&) = delete;

    /** Feeds the headers of one message; `ids` holds GetBlockIdentity of each. `full_message`
     *  tells that it held the most headers a message may hold. An empty list or a call in the
     *  final phase returns the default result. */
    ProcessingResult ProcessNextHeaders(const std::vector<CBlockHeader>& received_headers,
                                        const std::vector<uint256>& ids, bool full_message);
    /** The same, computing the identities. */
    ProcessingResult ProcessNextHeaders(const std::vector<CBlockHeader>& received_headers, bool full_message);

    /** Where the next "getheaders" must start; empty in the final phase. */
    CBlockLocator NextRequestLocator() const;

    Phase GetPhase() const { return m_phase; }
    const arith_uint256& PresyncWork() const { return m_presync_work; }
    int64_t PresyncHeight() const { return m_presync_height; }
    uint32_t PresyncTime() const { return m_last_presync_header.nTime; }

private:
    /** A redownloaded header without its parent identity and height, which the buffer's order
     *  and m_release_parent_id restore. */
    struct BufferedHeader : BlockHeaderFields {
        explicit BufferedHeader(const CBlockHeader& header);
        CBlockHeader Rebuild(const uint256& prev_id, int32_t height) const;
    };

    bool ValidateAndStoreHeadersCommitments(const std::vector<CBlockHeader>& headers, const std::vector<uint256>& ids);
    bool ValidateAndProcessSingleHeader(const CBlockHeader& current, const uint256& id);
    bool ValidateAndStoreRedownloadedHeader(const CBlockHeader& header, const uint256& id);
    /** Moves the headers that may go out of the buffer into `result`, with their identities. */
    void PopReleasableHeaders(ProcessingResult& result);
    /** Ends the state and releases its memory; afterwards only the phase is meaningful. */
    void Finish();
    bool CommitmentBit(const uint256& id) const;

    const uint32_t m_commitment_offset;
    const NodeId m_peer_id;
    const Consensus::Params& m_consensus;
    const CBlockIndex* const m_chain_start;
    const arith_uint256 m_required_work;
    arith_uint256 m_presync_work;
    const IdSaltedHasher m_commitment_hasher;
    BitQueue m_commitments;
    uint64_t m_max_commitments{0};
    CBlockHeader m_last_presync_header;
    //! GetBlockIdentity(m_last_presync_header).
    uint256 m_last_presync_id;
    int64_t m_presync_height{0};
    std::deque<BufferedHeader> m_redownload_buffer;
    int64_t m_redownload_height{0};
    uint256 m_redownload_last_id;
    uint256 m_release_parent_id;
    arith_uint256 m_redownload_work;
    bool m_release_all{false};
    Phase m_phase{Phase::PRESYNC};
};

#endif // HALMIRET_HEADERSSYNC_H
