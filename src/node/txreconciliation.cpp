/*
 * Keeps one map entry per peer, whose variant shows how far that peer has come: a bare 64-bit salt
 * after PreRegisterPeer, then the role and two keys after RegisterPeer. RegisterPeer mixes the
 * stored salt with the remote one through ComputeSalt and overwrites it, so pre-registration must
 * come first and the salt is gone after a success. ForgetPeer drops the entry at either stage.
 * Impl does the work under one mutex that guards the map, and the outer class only forwards to it.
 */
#include <node/txreconciliation.h>

#include <crypto/hash.h>
#include <util/check.h>
#include <util/endian.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/sync.h>

#include <algorithm>
#include <unordered_map>
#include <variant>

namespace {
/** The static salt tag both sides of a reconciliation hash their salts under. */
const HashWriter RECON_SALT_HASHER{MakeTaggedHashWriter("Tx Relay Salting")};

/** The registered state of a peer. */
struct TxReconciliationState {
    //! We initiate reconciliations: the peer is outbound.
    bool m_we_initiate;
    //! The keys of short transaction identifiers, from the combined salt.
    uint64_t m_k0;
    uint64_t m_k1;
};

/** Both sides order the salts the same way, so both derive the same digest. */
uint256 ComputeSalt(uint64_t salt1, uint64_t salt2)
{
    // With a local salt of 7 and a remote one of 3, this side hashes 3 then 7; the peer holds them
    // the other way round and hashes 3 then 7 too. Unsorted, the two ends would derive different
    // keys.
    const uint64_t lower = std::min(salt1, salt2);
    const uint64_t upper = std::max(salt1, salt2);
    // Works on a copy, so the shared hasher keeps just the tag and can start the next digest.
    HashWriter writer{RECON_SALT_HASHER};
    writer << lower << upper;
    return writer.GetSHA256();
}
} // namespace

class TxReconciliationTracker::Impl
{
public:
    explicit Impl(uint32_t recon_version) : m_recon_version{recon_version} {}

    uint64_t PreRegisterPeer(NodeId peer_id)
    {
        LOCK(m_txreconciliation_mutex);
        LogDebug(VLLog::LogFlags::TXRECONCILIATION, "Pre-register peer=%d\n", peer_id);
        const uint64_t local_salt{FastRandomContext{}.rand64()};
        // emplace never overwrites: for a peer already in the map, the salt returned below would
        // not be the stored one that RegisterPeer later uses.
        const bool inserted = m_states.emplace(peer_id, local_salt).second;
        Assume(inserted);
        return local_salt;
    }

    ReconciliationRegisterResult RegisterPeer(NodeId peer_id, bool is_peer_inbound, uint32_t peer_recon_version,
                                              uint64_t remote_salt)
    {
        LOCK(m_txreconciliation_mutex);
        const auto it = m_states.find(peer_id);
        if (it == m_states.end()) return ReconciliationRegisterResult::NOT_FOUND;
        // The variant doubles as the stage flag: null here means the entry already holds keys. The
        // pointer leads into the map entry, so it must be read before the assignment to it->second
        // below ends the salt's life.
        const uint64_t* local_salt = std::get_if<uint64_t>(&it->second);
        if (!local_salt) return ReconciliationRegisterResult::ALREADY_REGISTERED;
        // A peer offering a higher version is taken at ours.
        const uint32_t agreed_version = std::min(peer_recon_version, m_recon_version);
        // With our version at 1, a peer offering 2 is taken at 1, while one offering 0 gives 0 and
        // is refused before the entry changes.
        if (agreed_version < 1) return ReconciliationRegisterResult::PROTOCOL_VIOLATION;

        LogDebug(VLLog::LogFlags::TXRECONCILIATION, "Register peer=%d (inbound=%i)\n", peer_id, is_peer_inbound);
        const uint256 full_salt = ComputeSalt(*local_salt, remote_salt);
        // Bytes 0 to 7 of the digest become the first key and bytes 8 to 15 the second. The fixed
        // little-endian read gives both ends the same numbers whatever their byte order.
        it->second = TxReconciliationState{.m_we_initiate = !is_peer_inbound,
                                           .m_k0 = ReadLE64(full_salt.data()),
                                           .m_k1 = ReadLE64(full_salt.data() + 8)};
        return ReconciliationRegisterResult::SUCCESS;
    }

    void ForgetPeer(NodeId peer_id)
    {
        LOCK(m_txreconciliation_mutex);
        if (m_states.erase(peer_id)) {
            LogDebug(VLLog::LogFlags::TXRECONCILIATION, "Forget txreconciliation state of peer=%d\n", peer_id);
        }
    }

    bool IsPeerRegistered(NodeId peer_id) const
    {
        LOCK(m_txreconciliation_mutex);
        const auto it = m_states.find(peer_id);
        // An entry alone is not enough, since a pre-registered peer has one that still holds its
        // salt.
        return it != m_states.end() && std::holds_alternative<TxReconciliationState>(it->second);
    }

    std::optional<State> GetRegisteredState(NodeId peer_id) const
    {
        LOCK(m_txreconciliation_mutex);
        const auto it = m_states.find(peer_id);
        if (it == m_states.end()) return std::nullopt;
        const auto* state = std::get_if<TxReconciliationState>(&it->second);
        if (!state) return std::nullopt;
        // Returns a copy, so the caller keeps nothing that points into the map once the lock is
        // released.
        return State{state->m_we_initiate, state->m_k0, state->m_k1};
    }

private:
    // Mutable so that the const queries can lock it.
    mutable Mutex m_txreconciliation_mutex;
    const uint32_t m_recon_version;
    //! The local salt while pre-registered, the state once registered.
    std::unordered_map<NodeId, std::variant<uint64_t, TxReconciliationState>>
        m_states GUARDED_BY(m_txreconciliation_mutex);
};

TxReconciliationTracker::TxReconciliationTracker(uint32_t recon_version)
    : m_impl{std::make_unique<Impl>(recon_version)}
{
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
TxReconciliationTracker::~TxReconciliationTracker() = default;

uint64_t TxReconciliationTracker::PreRegisterPeer(NodeId peer_id) { return m_impl->PreRegisterPeer(peer_id); }

ReconciliationRegisterResult TxReconciliationTracker::RegisterPeer(NodeId peer_id, bool is_peer_inbound,
                                                                   uint32_t peer_recon_version, uint64_t remote_salt)
{
    return m_impl->RegisterPeer(peer_id, is_peer_inbound, peer_recon_version, remote_salt);
}

void TxReconciliationTracker::ForgetPeer(NodeId peer_id) { m_impl->ForgetPeer(peer_id); }

bool TxReconciliationTracker::IsPeerRegistered(NodeId peer_id) const { return m_impl->IsPeerRegistered(peer_id); }

std::optional<TxReconciliationTracker::State> TxReconciliationTracker::GetRegisteredState(NodeId peer_id) const
{
    return m_impl->GetRegisteredState(peer_id);
}
