#ifndef HALMIRET_NODE_TXRECONCILIATION_H
#define HALMIRET_NODE_TXRECONCILIATION_H

// TxReconciliationTracker: the per-peer registration of transaction reconciliation (BIP 330).
// During the handshake a peer is pre-registered with a local salt that we offer it in our
// "sendtxrcncl"; when its own "sendtxrcncl" arrives it is registered with the keys derived from
// both salts. Only registration exists: nothing reconciles yet.
//
// Per peer: absent -> pre-registered -> registered -> absent (ForgetPeer). A failed registration
// leaves the peer pre-registered. Results are values; nothing logs above debug level.
//
// Thread-safe: every operation holds the tracker's mutex for its whole duration and takes no
// other lock of the peer manager under it.

#include <cstdint>
#include <memory>
#include <optional>

/** The connection manager's peer identifier (the same alias as its own). */
using NodeId = int64_t;

/** Our reconciliation protocol version. */
inline constexpr uint32_t TXRECONCILIATION_VERSION{1};

enum class ReconciliationRegisterResult {
    NOT_FOUND,
    SUCCESS,
    ALREADY_REGISTERED,
    PROTOCOL_VIOLATION,
};

class TxReconciliationTracker
{
public:
    explicit TxReconciliationTracker(uint32_t recon_version);
    ~TxReconciliationTracker();
    TxReconciliationTracker(const TxReconciliationTracker&) = delete;
    TxReconciliationTracker& operator=(const TxReconciliationTracker&) = delete;

    /** Draws, stores and returns the peer's local salt (64 bits from the strong source). Each
     *  peer is pre-registered once: node ids are never reused. */
    uint64_t PreRegisterPeer(NodeId peer_id);
    /** NOT_FOUND without a pre-registration, ALREADY_REGISTERED after a success,
     *  PROTOCOL_VIOLATION when the agreed version (the smaller one) is 0; else SUCCESS. */
    ReconciliationRegisterResult RegisterPeer(NodeId peer_id, bool is_peer_inbound, uint32_t peer_recon_version,
                                              uint64_t remote_salt);
    /** Erases whatever the peer has; unknown peers are ignored. */
    void ForgetPeer(NodeId peer_id);
    /** True only for a registered peer, not for a pre-registered one. */
    bool IsPeerRegistered(NodeId peer_id) const;

    /** The registered state of a peer, for tests: whether we initiate and the two short-id keys. */
    struct State {
        bool m_we_initiate{false};
        uint64_t m_k0{0};
        uint64_t m_k1{0};
    };
    std::optional<State> GetRegisteredState(NodeId peer_id) const;

    class Impl;

private:
    const std::unique_ptr<Impl> m_impl;
};

#endif // HALMIRET_NODE_TXRECONCILIATION_H
