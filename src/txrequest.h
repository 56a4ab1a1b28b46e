#ifndef HALMIRET_TXREQUEST_H
#define HALMIRET_TXREQUEST_H

// Decides from which peer, and when, each announced transaction is requested.
//
// One announcement is kept per (peer, hash). Per hash at most one announcement is selected: the
// best candidate, or the one in flight. Preferred peers beat the others; among equals a salted
// SipHash of (hash, peer) decides, so a peer cannot predict or buy its place. A request not
// answered by its expiry moves the choice to the next candidate. The tracker reads no clock and
// does no I/O: every time is passed in by the caller, in microseconds on the caller's clock.
//
// Not thread-safe: the caller holds its transaction-download lock around every call.

#include <net_transport.h>
#include <protocol.h>
#include <util/uint256.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class TxRequestTracker
{
    class Impl;
    const std::unique_ptr<Impl> m_impl;

public:
    /** With deterministic the priority salts are 0, so choices depend only on hashes and peers. */
    explicit TxRequestTracker(bool deterministic = false);
    ~TxRequestTracker();
    TxRequestTracker(const TxRequestTracker&) = delete;
    TxRequestTracker& operator=(const TxRequestTracker&) = delete;

    /** Records that peer announced gtxid, requestable from reqtime. A (peer, hash) pair already
     *  held, in any state, is left exactly as it is. */
    void AddAnnouncement(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime);
    /** Marks the peer's announcement of hash as in flight until expiry; any other announcement of
     *  the hash that was selected gives way. Does nothing unless the peer holds a candidate. */
    void MarkRequested(NodeId peer, const uint256& hash, std::chrono::microseconds expiry);
    /** The peer answered (with the transaction or "notfound"): its announcement is completed. */
    void MarkResponded(NodeId peer, const uint256& hash);
    /** Forgets every announcement of hash. */
    void DropTx(const uint256& hash);
    /** Forgets every announcement of peer; other peers' announcements are reselected. */
    void DropPeer(NodeId peer);
    /** Advances to now, then returns the hashes selected for peer, in the order it announced
     *  them. Requests that expired meanwhile are listed in *expired (cleared first). */
    std::vector<GenTxid> Requestable(NodeId peer, std::chrono::microseconds now,
                                     std::vector<std::pair<NodeId, GenTxid>>* expired = nullptr);
    /** Appends the peers holding an open announcement of hash: delayed, then ready by ascending
     *  priority, then the selected one. The list is not cleared. */
    void CandidatePeers(const uint256& hash, std::vector<NodeId>& peers) const;

    size_t InFlightCount(NodeId peer) const;
    size_t CandidateCount(NodeId peer) const;
    size_t Count(NodeId peer) const;
    size_t Size() const;

    /** Bit 63 is preferred; bits 0 to 62 the salted SipHash of (hash, peer). Higher is better. */
    uint64_t ComputePriority(const uint256& hash, NodeId peer, bool preferred) const;

    /** Fatal assertion unless the internal invariants hold. */
    void SanityCheck() const;
    /** Fatal assertion unless every announcement is on the right side of now (call right after
     *  Requestable with the same now). */
    void PostGetRequestableSanityCheck(std::chrono::microseconds now) const;
};

#endif
