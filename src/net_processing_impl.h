#ifndef HALMIRET_NET_PROCESSING_IMPL_H
#define HALMIRET_NET_PROCESSING_IMPL_H

// The peer manager's implementation and its per-peer records, shared by the net_processing*.cpp
// files (and by tests that reach the internal steps); nothing else includes it.
//
// Guards: fields marked "message thread" are touched only by the connection manager's
// message-handler thread, which holds its message-processing lock throughout. Atomics are read
// and written without locks. Every other field names its mutex.
//
// Files: net_processing.cpp (construction, the lifecycle of a peer, statistics, small queries),
// net_processing_msg.cpp (the processing loop and the dispatch by type),
// net_processing_version.cpp (our "version", the handshake and the feature messages),
// net_processing_misbehave.cpp (misbehaviour, discouragement, punishment for invalid blocks),
// net_processing_send.cpp (the send round and pings), net_processing_cmpct.cpp (compact blocks:
// the high-bandwidth peers, reconstruction, the extra-transaction ring, the push of new blocks
// and the answers to "getblocktxn").

#include <net_processing.h>

#include <blockencodings.h>

#include <common/bloom.h>
#include <consensus/validation.h>
#include <kernel/chain.h>
#include <policy/fees.h>
#include <util/random.h>
#include <util/serialize.h>
#include <util/streams.h>
#include <util/sync.h>
#include <util/uint256.h>
#include <validation.h>

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>

/** The transaction-relay part of a peer record; present only when transactions are relayed with
 *  the peer. */
struct TxRelayState {
    Mutex m_bloom_filter_mutex;
    //! The peer wants transactions announced to it (the relay flag of its "version").
    bool m_relay_txs{false}; // guarded by m_bloom_filter_mutex
    //! The minimum fee rate the peer announced.
    std::atomic<CAmount> m_fee_filter_received{0};
};

struct Peer {
    const NodeId m_id;
    //! Services we offer this peer.
    const ServiceFlags m_our_services;
    std::atomic<ServiceFlags> m_their_services{NODE_NONE};
    const bool m_is_inbound;

    Mutex m_misbehavior_mutex;
    //! Set by Misbehaving, acted on in the next send round.
    bool m_should_discourage{false}; // guarded by m_misbehavior_mutex

    Mutex m_block_inv_mutex;
    std::vector<uint256> m_blocks_for_inv_relay;     // guarded by m_block_inv_mutex
    std::vector<uint256> m_blocks_for_headers_relay; // guarded by m_block_inv_mutex
    uint256 m_continuation_block;                    // guarded by m_block_inv_mutex

    //! Our "version" went out (outbound connections). Message thread.
    bool m_outbound_version_sent{false};
    std::atomic<int> m_starting_height{-1};

    //! Nonce of the outstanding ping, 0 when none.
    std::atomic<uint64_t> m_ping_nonce_sent{0};
    std::atomic<std::chrono::microseconds> m_ping_start{std::chrono::microseconds{0}};
    std::atomic<bool> m_ping_queued{false};

    std::atomic<bool> m_wtxid_relay{false};

    std::vector<CAddress> m_addrs_to_send;          // message thread
    std::unique_ptr<CRollingBloomFilter> m_addr_known; // message thread
    std::atomic<bool> m_addr_relay_enabled{false};
    bool m_getaddr_sent{false}; // message thread
    std::atomic<bool> m_wants_addrv2{false};
    bool m_getaddr_recvd{false};  // message thread
    double m_addr_token_bucket{1.0}; // message thread
    std::chrono::microseconds m_addr_token_timestamp; // message thread
    std::atomic<uint64_t> m_addr_rate_limited{0};
    std::atomic<uint64_t> m_addr_processed{0};

    Mutex m_getdata_requests_mutex;
    std::deque<CInv> m_getdata_requests; // guarded by m_getdata_requests_mutex

    std::atomic<bool> m_sent_sendheaders{false};
    //! The peer asked for "headers" announcements. Message thread.
    bool m_prefers_headers{false};
    std::atomic<std::chrono::seconds> m_time_offset{std::chrono::seconds{0}};

    Peer(NodeId id, ServiceFlags our_services, bool is_inbound, std::chrono::microseconds now)
        : m_id{id}, m_our_services{our_services}, m_is_inbound{is_inbound}, m_addr_token_timestamp{now}
    {
    }

    TxRelayState* GetTxRelay()
    {
        LOCK(m_tx_relay_mutex);
        return m_tx_relay.get();
    }
    /** A fresh relay record (replacing any earlier one); only the version handler calls it. */
    TxRelayState* SetTxRelay()
    {
        LOCK(m_tx_relay_mutex);
        m_tx_relay = std::make_unique<TxRelayState>();
        return m_tx_relay.get();
    }

private:
    Mutex m_tx_relay_mutex;
    std::unique_ptr<TxRelayState> m_tx_relay; // guarded by m_tx_relay_mutex
};

using PeerRef = std::shared_ptr<Peer>;

struct QueuedBlock {
    const CBlockIndex* m_block{nullptr};
    //! The block being rebuilt from a compact block of this peer; null otherwise.
    std::unique_ptr<PartiallyDownloadedBlock> m_partial_block;
};

struct ChainSyncCheck {
    std::chrono::seconds m_timeout{0};
    const CBlockIndex* m_work_header{nullptr};
    bool m_sent_getheaders{false};
    bool m_protect{false};
};

/** The block-synchronisation record of one peer; guarded by cs_main. */
struct NodeSyncState {
    const CBlockIndex* m_best_known_block{nullptr};
    uint256 m_last_unknown_block_hash;
    const CBlockIndex* m_last_common_block{nullptr};
    const CBlockIndex* m_best_header_sent{nullptr};
    bool m_sync_started{false};
    std::chrono::microseconds m_stalling_since{0};
    std::list<QueuedBlock> m_blocks_in_flight;
    std::chrono::microseconds m_downloading_since{0};
    bool m_preferred_download{false};
    bool m_requested_hb_cmpct{false};
    bool m_provides_cmpct{false};
    ChainSyncCheck m_chain_sync;
    int64_t m_last_block_announcement{0};
};

class PeerManagerImpl final : public PeerManager
{
public:
    PeerManagerImpl(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman,
                    CTxMemPool& pool, node::Warnings& warnings, Options opts);
    ~PeerManagerImpl() override;

    // PeerManager.
    bool GetNodeStateStats(NodeId nodeid, CNodeStateStats& stats) const override;
    PeerManagerInfo GetInfo() const override;
    void SendPings() override;
    void SetBestBlock(int height, std::chrono::seconds time) override;
    void UnitTestMisbehaving(NodeId peer_id) override;
    void ProcessMessage(CNode& node, const std::string& msg_type, DataStream& payload,
                        std::chrono::microseconds time_received, const std::atomic<bool>& interrupt) override;
    ServiceFlags GetDesirableServiceFlags(ServiceFlags services) const override;
    int GetNumPeersDownloadingFrom() const override;
    void InitializeNode(const CNode& node, ServiceFlags our_services) override;
    void FinalizeNode(const CNode& node) override;
    bool HasAllDesirableServiceFlags(ServiceFlags services) const override;
    bool ProcessMessages(CNode* node, std::atomic<bool>& interrupt) override;
    bool SendMessages(CNode* node) override;

    /** Marks the peer for discouragement and disconnection in its next send round. */
    void Misbehaving(Peer& peer, const std::string& message);
    /** Consumes the mark; true when the peer was disconnected. */
    bool MaybeDiscourageAndDisconnect(CNode& node, Peer& peer);
    void MaybePunishNodeForBlock(NodeId nodeid, const BlockValidationState& state, bool via_compact_block,
                                 const std::string& message = "");

    PeerRef GetPeerRef(NodeId id) const;
    /** Caller holds cs_main. */
    NodeSyncState* State(NodeId id);
    const NodeSyncState* State(NodeId id) const;
    bool RejectIncomingTxs(const CNode& node) const;

private:
    void PushNodeVersion(CNode& node, const Peer& peer);
    void ProcessVersion(CNode& node, Peer& peer, DataStream& payload);
    void ProcessVerack(CNode& node, Peer& peer);
    void ProcessPing(CNode& node, DataStream& payload);
    void ProcessPong(CNode& node, Peer& peer, DataStream& payload, std::chrono::microseconds time_received);
    /** Starts address relay with the peer; false for block-relay-only connections. */
    bool EnableAddressRelay(const CNode& node, Peer& peer);
    void MaybeSendPing(CNode& node, Peer& peer, std::chrono::microseconds now);
    void MaybeRequestHeaderAnnouncements(CNode& node, Peer& peer);

    template <typename... Args>
    void Push(CNode& node, const std::string& type, const Args&... args);

    FastRandomContext m_rng;
    FeeFilterQuantizer m_fee_filter_quantizer;
    const CChainParams& m_chainparams;
    CConnman& m_connman;
    AddrMan& m_addrman;
    BanMan* const m_banman;
    ChainstateManager& m_chainman;
    CTxMemPool& m_mempool;
    std::atomic<int> m_best_height{-1};
    std::atomic<std::chrono::seconds> m_best_block_time{std::chrono::seconds{0}};
    node::Warnings& m_warnings;
    const Options m_opts;
    //! Starts as the option; a failed capture write turns it off.
    std::atomic<bool> m_capture_incoming{m_opts.capture_messages};

    mutable Mutex m_peer_mutex;
    std::map<NodeId, PeerRef> m_peer_map; // guarded by m_peer_mutex
    std::map<NodeId, NodeSyncState> m_node_states; // guarded by cs_main

    int m_num_sync_started{0}; // guarded by cs_main
    std::atomic<int> m_wtxid_relay_peers{0};
    int m_outbound_peers_with_protect_from_disconnect{0}; // guarded by cs_main
    int m_num_preferred_download_peers{0}; // guarded by cs_main
    //! Block hash to the peer it is requested from and its place in that peer's list.
    std::multimap<uint256, std::pair<NodeId, std::list<QueuedBlock>::iterator>> mapBlocksInFlight; // guarded by cs_main
    int m_peers_downloading_from{0}; // guarded by cs_main

    // ---- Block download and header sync, used by compact blocks ----------------------------
public:
    /** Records that `block` was asked from `nodeid`; false (nothing changed) when it already is.
     *  With `pit`, the entry gets a partial block and *pit points at the entry, old or new. The
     *  caller holds cs_main. */
    bool BlockRequested(NodeId nodeid, const CBlockIndex& block, std::list<QueuedBlock>::iterator** pit = nullptr);
    /** Forgets the in-flight entries of `hash`, of every peer or of `from_peer` only. The caller
     *  holds cs_main. */
    void RemoveBlockRequest(const uint256& hash, std::optional<NodeId> from_peer);
    bool IsBlockRequested(const uint256& hash) const;
    void ProcessBlockAvailability(NodeId nodeid);
    void UpdateBlockAvailability(NodeId nodeid, const uint256& hash);
    /** Hands a received block to validation. Called without cs_main. */
    void ProcessBlock(CNode& node, const std::shared_ptr<const CBlock>& block, bool force_processing,
                      bool min_pow_checked);
    /** Our tip is recent enough to fetch announced blocks at once. */
    bool CanDirectFetch();
    void ProcessHeadersMessage(CNode& node, Peer& peer, std::vector<CBlockHeader>&& headers, bool via_compact_block);
    /** Sends "getheaders" unless one to this peer is outstanding; true when sent. */
    bool MaybeRequestHeaders(CNode& node, const CBlockLocator& locator, Peer& peer);
    arith_uint256 HeaderWorkThreshold() const;
    /** The peer has `pindex`: it is an ancestor of the best block it has or of the best header we sent it. */
    static bool PeerHasHeader(const NodeSyncState& state, const CBlockIndex* pindex);

    //! Block hash to the peer that delivered it and whether it came whole ("block"). Guarded by cs_main.
    std::map<uint256, std::pair<NodeId, bool>> m_block_sources;

    // ---- Compact blocks ----------------------------------------------------------------------
    /** After a block from `nodeid` proved valid: asks it for high-bandwidth announcements, at most
     *  three peers at a time, keeping an outbound one among them. The caller holds cs_main. */
    void MaybeSetPeerAsAnnouncingHeaderAndIDs(NodeId nodeid);
    /** Completes the block being rebuilt from `node`'s compact block with the given transactions. */
    void ProcessCompactBlockTxns(CNode& node, Peer& peer, const BlockTransactions& block_transactions);
    /** Keeps a rejected or replaced transaction of `usage` heap bytes for reconstruction. */
    void AddExtraTxn(const CTransactionRef& tx, size_t usage);
    /** Sends the requested transactions of `block`; an index out of range is misbehaviour. */
    void AnswerBlockTxnRequest(CNode& node, Peer& peer, const CBlock& block, const BlockTxnRequest& req);
    /** Pushes a new block to the peers that asked for high-bandwidth compact blocks and keeps it
     *  as the recent block. */
    void NewPoWValidBlock(const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& pblock) override;
    /** The compact form of a one-header announcement of `index` to `node`: from the recent block
     *  when it is that block, else built from disk. False when the block cannot be read. */
    bool PushCompactBlockAnnouncement(CNode& node, const CBlockIndex& index);

    const std::vector<CTransactionRef>& ExtraTxnsForTest() const { return m_extra_txns; }

private:
    void ProcessCompactBlockMessage(CNode& node, Peer& peer, DataStream& payload);
    void ProcessBlockTxnMessage(CNode& node, Peer& peer, DataStream& payload);
    void ProcessGetBlockTxnMessage(CNode& node, Peer& peer, DataStream& payload);
    /** The full-block request after a failed reconstruction. */
    void RequestFullBlock(CNode& node, const Peer& peer, const uint256& hash);

    //! Peers we asked for high-bandwidth announcements, oldest first. Guarded by cs_main.
    std::list<NodeId> m_hb_cmpct_peers;
    //! The extra-transaction ring; message thread.
    std::vector<CTransactionRef> m_extra_txns;
    //! The usage each slot of the ring added to m_extra_txns_bytes; message thread.
    std::vector<size_t> m_extra_txns_usage;
    size_t m_extra_txns_next{0};
    uint64_t m_extra_txns_bytes{0};

    Mutex m_recent_block_mutex;
    uint256 m_recent_block_hash;                                           // guarded by m_recent_block_mutex
    std::shared_ptr<const CBlock> m_recent_block;                          // guarded by m_recent_block_mutex
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> m_recent_compact_block; // guarded by m_recent_block_mutex
    std::unique_ptr<const std::map<uint256, CTransactionRef>> m_recent_block_txs; // guarded by m_recent_block_mutex
    //! Highest height seen by NewPoWValidBlock. Guarded by cs_main.
    int m_highest_fast_announce{0};
};

/** Serializes an address with port in the 18-byte legacy form of the "version" message. */
struct LegacyService {
    const CService& m_service;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ParamsStream ps{s, CNetAddr::V1};
        m_service.Serialize(ps);
    }
    template <typename Stream>
    void Unserialize(Stream& s) = delete;
};

template <typename... Args>
void PeerManagerImpl::Push(CNode& node, const std::string& type, const Args&... args)
{
    CSerializedNetMsg msg;
    msg.m_type = type;
    if constexpr (sizeof...(args) > 0) {
        VectorWriter writer{msg.data, 0};
        (writer << ... << args);
    }
    m_connman.PushMessage(&node, std::move(msg));
}

#endif // HALMIRET_NET_PROCESSING_IMPL_H
