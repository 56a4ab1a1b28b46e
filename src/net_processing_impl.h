#ifndef HALMIRET_NET_PROCESSING_IMPL_H
#define HALMIRET_NET_PROCESSING_IMPL_H

// The peer manager's implementation and its per-peer records, shared by the net_processing*.cpp
// files (and by tests that reach the internal steps); nothing else includes it.
//
// Guards: fields GUARDED_BY(g_message_thread) are touched only by the connection manager's
// message-handler thread, and the functions that touch them require that role, which the thread
// asserts at its entry (as do the tests that drive the peer manager in its place); validation
// callbacks, which run on the block-activation or notification threads, do not hold it. Atomics
// are read and written without locks. Every other field names its mutex.
//
// The class is defined across net_processing.cpp and the net_processing_*.cpp files beside it;
// each says at its top which part of the peer manager it holds.
//
// Lock order of transaction relay: cs_main, then m_tx_download_mutex, then m_peer_mutex, then a
// relay record's m_inventory_mutex, then its m_filter_mutex, then the memory pool's lock.

#include <net_processing.h>

#include <block_write_queue.h>
#include <blockencodings.h>
#include <blockfilter.h>
#include <common/bloom.h>
#include <consensus/validation.h>
#include <headerspowcache.h>
#include <headerssync.h>
#include <kernel/chain.h>
#include <node/missing_block_warnings.h>
#include <node/timeoffsets.h>
#include <node/txdownloadman.h>
#include <node/txreconciliation.h>
#include <policy/fees.h>
#include <util/random.h>
#include <util/serialize.h>
#include <util/streams.h>
#include <util/sync.h>
#include <util/uint256.h>
#include <validation.h>

#include <deque>
#include <txorphanage.h>
#include <validation_mempool.h>
#include <set>
#include <list>
#include <map>
#include <memory>
#include <optional>

class BlockFilterIndex;

/** When a write our own disk refused is tried again: 1 s after the first failure, each further
 *  failure doubling the wait up to 60 s. Asking for a block again at once, or connecting it
 *  again at once, only repeats the failure as fast as the peer can send. */
struct WriteRetry {
    static constexpr std::chrono::seconds FIRST_WAIT{1};
    static constexpr std::chrono::seconds MAX_WAIT{60};
    std::chrono::microseconds due{0};
    std::chrono::microseconds wait{0};
    /** Another failure at `now`. */
    void Failed(std::chrono::microseconds now)
    {
        wait = wait == std::chrono::microseconds{0} ? std::chrono::microseconds{FIRST_WAIT}
                                                    : std::min<std::chrono::microseconds>(2 * wait, MAX_WAIT);
        due = now + wait;
    }
};

/** Most hashes in a locator a peer may send ("getblocks", "getheaders"); a real one has about
 *  log2 of the chain height entries. */
inline constexpr size_t MAX_LOCATOR_SZ{101};

/** The transaction-relay part of a peer record; present only when transactions are relayed with
 *  the peer. Lock order: m_inventory_mutex before m_filter_mutex. */
struct TxRelayState {
    Mutex m_filter_mutex ACQUIRED_AFTER(m_inventory_mutex);
    //! The peer wants transaction announcements (its "version" relay flag, or a loaded filter).
    bool m_wants_tx_relay GUARDED_BY(m_filter_mutex){false};
    std::unique_ptr<CBloomFilter> m_filter GUARDED_BY(m_filter_mutex);

    Mutex m_inventory_mutex;
    //! Hashes the peer is known to have: never announced to it again.
    CRollingBloomFilter m_known_inventory GUARDED_BY(m_inventory_mutex){50'000, 0.000001};
    //! Queued for announcement: wtxids for a wtxid-relay peer, else txids.
    std::set<uint256> m_inventory_to_send GUARDED_BY(m_inventory_mutex);
    //! The peer sent "mempool"; answered at its next announcement round.
    bool m_mempool_requested GUARDED_BY(m_inventory_mutex){false};
    //! 0 until the first announcement round after the handshake.
    std::chrono::microseconds m_next_inv_time GUARDED_BY(m_inventory_mutex){0};
    //! The pool sequence at the end of the last announcement round: only transactions that
    //! entered before it can have been announced, and only those are served.
    uint64_t m_announced_sequence GUARDED_BY(m_inventory_mutex){1};

    //! Fee rate per 1,000 virtual bytes below which the peer wants no announcements.
    std::atomic<CAmount> m_peer_fee_filter{0};
};

struct Peer {
    const NodeId m_id;
    //! Services we offer this peer.
    const ServiceFlags m_our_services;
    std::atomic<ServiceFlags> m_their_services{NODE_NONE};
    const bool m_is_inbound;

    Mutex m_misbehavior_mutex;
    //! Set by Misbehaving, acted on in the next send round.
    bool m_should_discourage GUARDED_BY(m_misbehavior_mutex){false};

    Mutex m_block_inv_mutex;
    std::vector<uint256> m_blocks_for_inv_relay GUARDED_BY(m_block_inv_mutex);
    std::vector<uint256> m_blocks_for_headers_relay GUARDED_BY(m_block_inv_mutex);
    uint256 m_continuation_block GUARDED_BY(m_block_inv_mutex);

    //! Our "version" went out (outbound connections).
    bool m_outbound_version_sent GUARDED_BY(g_message_thread){false};
    std::atomic<int> m_starting_height{-1};

    //! Nonce of the outstanding ping, 0 when none.
    std::atomic<uint64_t> m_ping_nonce_sent{0};
    //! When the send round last ran its part under cs_main.
    std::chrono::microseconds m_last_chain_round GUARDED_BY(g_message_thread){0};
    std::atomic<std::chrono::microseconds> m_ping_start{std::chrono::microseconds{0}};
    std::atomic<bool> m_ping_queued{false};

    std::atomic<bool> m_wtxid_relay{false};

    std::vector<CAddress> m_addrs_to_send GUARDED_BY(g_message_thread);
    std::unique_ptr<CRollingBloomFilter> m_addr_known GUARDED_BY(g_message_thread);
    std::atomic<bool> m_addr_relay_enabled{false};
    bool m_getaddr_sent GUARDED_BY(g_message_thread){false};
    std::atomic<bool> m_wants_addrv2{false};
    bool m_getaddr_recvd GUARDED_BY(g_message_thread){false};
    double m_addr_token_bucket GUARDED_BY(g_message_thread){1.0};
    std::chrono::microseconds m_addr_token_timestamp GUARDED_BY(g_message_thread);
    std::atomic<uint64_t> m_addr_rate_limited{0};
    std::atomic<uint64_t> m_addr_processed{0};

    Mutex m_getdata_requests_mutex;
    std::deque<CInv> m_getdata_requests GUARDED_BY(m_getdata_requests_mutex);

    std::atomic<bool> m_sent_sendheaders{false};
    //! The peer asked for "headers" announcements.
    bool m_prefers_headers GUARDED_BY(g_message_thread){false};
    std::atomic<std::chrono::seconds> m_time_offset{std::chrono::seconds{0}};

    // Address relay: when the next address message and the next advertisement of our own address
    // are due (0: our address was never advertised to the peer).
    Mutex m_addr_send_times_mutex;
    std::chrono::microseconds m_next_addr_send GUARDED_BY(m_addr_send_times_mutex){0};
    std::chrono::microseconds m_next_local_addr_send GUARDED_BY(m_addr_send_times_mutex){0};
    // Header synchronisation.
    //! When the last "getheaders" went to the peer; zero when none is outstanding.
    std::chrono::microseconds m_last_getheaders_timestamp GUARDED_BY(g_message_thread){0};
    Mutex m_headers_sync_mutex;
    //! The peer's low-work pre-synchronisation; null when none runs.
    std::unique_ptr<HeadersSyncState> m_headers_sync GUARDED_BY(m_headers_sync_mutex);
    //! Deadline of the initial headers download; 0 when none was set, the largest value once it
    //! has been dropped for good.
    std::chrono::microseconds m_headers_sync_timeout GUARDED_BY(g_message_thread){0};
    // Transaction relay.
    //! The fee rate of the last "feefilter" we sent.
    CAmount m_fee_filter_sent GUARDED_BY(g_message_thread){0};
    //! No "feefilter" before this time.
    std::chrono::microseconds m_next_send_feefilter GUARDED_BY(g_message_thread){0};
    //! An announced unknown block made us ask this peer for headers before its sync started.
    bool m_inv_triggered_getheaders_before_sync GUARDED_BY(g_message_thread){false};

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
    std::unique_ptr<TxRelayState> m_tx_relay GUARDED_BY(m_tx_relay_mutex);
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
    //! Blocks this peer sent us mutated. A peer we do not punish would otherwise be asked again
    //! at once, and answer the same, without end; they are not asked from it again.
    std::set<uint256> m_mutated_blocks;
    //! Blocks this peer is not asked for again before the time given: it answered "notfound",
    //! or let a request for a block of our active chain whose data we dropped go unanswered.
    //! An entry goes once its time has passed; bounded by the blocks that can be asked for.
    std::map<uint256, std::chrono::microseconds> m_not_asked_before;
};

/** A block of the active chain whose data was dropped, asked from one peer at a time: the peer
 *  asked and when. Outside the in-flight book, so that a peer that lacks the block is neither
 *  disconnected nor counted a staller for it. */
struct DroppedBlockRequest {
    NodeId peer;
    std::chrono::microseconds asked;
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
                        std::chrono::microseconds time_received, const std::atomic<bool>& interrupt) override
        EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    ServiceFlags GetDesirableServiceFlags(ServiceFlags services) const override;
    int GetNumPeersDownloadingFrom() const override EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void InitializeNode(const CNode& node, ServiceFlags our_services) override;
    void FinalizeNode(const CNode& node) override;
    bool HasAllDesirableServiceFlags(ServiceFlags services) const override;
    bool ProcessMessages(CNode* node, std::atomic<bool>& interrupt) override EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    bool SendMessages(CNode* node) override EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    void RelayTransaction(const uint256& txid, const uint256& wtxid) override;
    void SetMaxOrphanTxs(uint32_t max_orphan_txs) override;
    std::vector<TxOrphanage::OrphanInfo> GetOrphanTransactions() override;
    void StartScheduledTasks(CScheduler& scheduler) override;
    void StopBlockActivation() override { m_block_activation.Stop(); }
    /** Waits until the blocks `peer` sent are written and through activation: for tests. */
    void WaitForReceivedBlocksForTest(NodeId peer) { m_block_activation.WaitFor(peer); }

    // Validation notifications.
    void ActiveTipChange(const CBlockIndex& new_tip, bool is_ibd) override;
    void BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* pindex) override;
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex) override;

    /** Marks the peer for discouragement and disconnection in its next send round. */
    void Misbehaving(Peer& peer, const std::string& message);
    /** Consumes the mark; true when the peer was disconnected. */
    bool MaybeDiscourageAndDisconnect(CNode& node, Peer& peer);
    void MaybePunishNodeForBlock(NodeId nodeid, const BlockValidationState& state, bool via_compact_block,
                                 const std::string& message = "");

    PeerRef GetPeerRef(NodeId id) const;
    NodeSyncState* State(NodeId id) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    const NodeSyncState* State(NodeId id) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    bool RejectIncomingTxs(const CNode& node) const;

    // Address relay. All on the message thread.
    /** Queues `addr` for the peer unless it is invalid, known to the peer, or of a form the peer
     *  cannot take; a full queue overwrites a random entry. */
    void PushAddress(Peer& peer, const CAddress& addr) EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    /** Records that the peer knows `addr`; the peer must have address relay enabled. */
    void AddAddressKnown(Peer& peer, const CAddress& addr) EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    /** Forwards a fresh address to one or two peers other than `originator`, chosen per address
     *  and day. Takes m_peer_mutex. */
    void RelayAddress(NodeId originator, const CAddress& addr, bool reachable)
        EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    /** The address step of the send round: our own address about once a day, then the queue
     *  about every 30 seconds. */
    void MaybeSendAddr(CNode& node, Peer& peer, std::chrono::microseconds now)
        EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);

    // ---- Block download, announcements, serving data, stale tip ------------------------------
    std::optional<std::string> FetchBlock(NodeId peer_id, const uint256& hash, const CBlockIndex* block) override;
    void CheckForStaleTipAndEvictPeers() override;
    void UpdateLastBlockAnnounceTime(NodeId node, int64_t time_in_seconds) override;
    // Validation notifications (public so that tests can deliver them by hand).
    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download) override;
    void BlockChecked(const CBlock& block, const BlockValidationState& state) override;

    /** Records that `block` was asked from `nodeid`; false (and `out` set to the existing entry)
     *  when that peer already has it in flight. */
    bool BlockRequested(NodeId nodeid, const CBlockIndex& block, std::list<QueuedBlock>::iterator* out = nullptr)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Forgets the in-flight entries of `hash`, of every peer or of `from_peer` only; each peer's
     *  stall mark is cleared unless `keep_stall_mark`. Caller holds cs_main. */
    void RemoveBlockRequest(const uint256& hash, std::optional<NodeId> from_peer, bool keep_stall_mark = false)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Whether some peer has `hash` in flight. */
    bool IsBlockRequested(const uint256& hash) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Remembers that the peer sent `hash` mutated, so that it is not asked for it again; logs
     *  the first time. */
    void NoteMutatedBlock(NodeId nodeid, const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Moves the peer's best known block to its last unknown announcement once that is known. */
    void ProcessBlockAvailability(NodeId nodeid) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The peer has announced `hash`. */
    void UpdateBlockAvailability(NodeId nodeid, const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Appends up to `count` blocks to ask the peer for, lowest first; `staller` receives the
     *  peer that holds the download window up. */
    void FindNextBlocksToDownload(const Peer& peer, unsigned int count, std::vector<const CBlockIndex*>& blocks,
                                  NodeId& staller) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Fills the rest of `blocks` with history below a snapshot base. */
    void TryDownloadingHistoricalBlocks(const Peer& peer, unsigned int count, std::vector<const CBlockIndex*>& blocks,
                                        const CBlockIndex* from_tip, const CBlockIndex* target_block)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Submits a received block to the chain state; with `queue_activation` its write and its
     *  connection are left to m_block_activation, and the peer's request for it stands until the
     *  write is over (BlockWritten). `received`: the message the block came in and the block's
     *  bytes in it, which the write then takes over (the message is left empty, the bytes are
     *  obfuscated for their file). */
    void ProcessBlock(CNode& node, const std::shared_ptr<const CBlock>& block, bool force_processing,
                      bool min_pow_checked, bool queue_activation = false,
                      std::optional<std::pair<DataStream&, std::span<std::byte>>> received = std::nullopt);
    /** What a block `peer` sent came to: `stored` when it is the block's data now, which ends
     *  every peer's request for it; otherwise `drop_own_request` ends this peer's. On any thread,
     *  without cs_main. */
    void BlockWritten(NodeId peer, const CBlock& block, bool stored, bool drop_own_request) LOCKS_EXCLUDED(::cs_main);
    /** The block's write failed and its retry is not yet due. Caller holds cs_main. */
    bool WriteRetryPending(const uint256& hash, std::chrono::microseconds now) const
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** How many blocks a request being built may hold in all, `count` at most: while writes to
     *  the block files fail, one for all peers together, and only once the store's retry is due
     *  and no other block is awaited. Caller holds cs_main. */
    unsigned int BlockRequestLimit(unsigned int count, std::chrono::microseconds now) const
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Schedules the retry of the block whose storing or connection failed for a system error
     *  (in practice a write). Caller holds cs_main. */
    void NoteWriteFailure(const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Requests the blocks of newly accepted headers at once when we are near the tip. */
    void HeadersDirectFetchBlocks(CNode& node, const Peer& peer, const CBlockIndex& last_header);
    /** Serves the front of the peer's request queue. */
    void ProcessGetData(CNode& node, Peer& peer, const std::atomic<bool>& interrupt)
        EXCLUSIVE_LOCKS_REQUIRED(peer.m_getdata_requests_mutex);
    /** Our tip is recent enough to fetch new blocks directly and serve compact blocks. */
    bool CanDirectFetch();
    /** Whether the block may be served to peers. */
    bool BlockRequestAllowed(const CBlockIndex* block) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The peer has the entry: it is an ancestor of what it has or what we sent it. */
    static bool PeerHasHeader(const NodeSyncState& state, const CBlockIndex* block);
    bool TipMayBeStale() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Disconnects one surplus outbound peer. */
    void EvictExtraOutboundPeers(std::chrono::seconds now) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Disconnects an outbound peer that shows too little chain work in time. Caller holds
     *  cs_main. */
    void ConsiderEviction(CNode& node, Peer& peer, std::chrono::seconds now)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, g_message_thread);

    // Transaction relay.
    /** Inserts `hash` into the peer's known inventory; nothing without a relay record. */
    void MarkTxKnown(Peer& peer, const uint256& hash);
    void ProcessInv(CNode& node, Peer& peer, DataStream& payload, const std::atomic<bool>& interrupt)
        EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    void ProcessNotFound(CNode& node, DataStream& payload);
    void ProcessTx(CNode& node, Peer& peer, DataStream& payload) EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    /** The transaction part of a send round's inventory step: `inv` already holds the round's
     *  block entries and is sent whenever it reaches MAX_INV_ENTRIES. */
    void SendTxAnnouncements(CNode& node, Peer& peer, std::vector<CInv>& inv, std::chrono::microseconds now)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, g_message_thread);
    /** The transaction part of a send round's request step, after the block requests in `getdata`. */
    void SendTxRequests(CNode& node, Peer& peer, std::vector<CInv>& getdata, std::chrono::microseconds now);
    /** The shared announcement time of the inbound peers with `network_key`. */
    std::chrono::microseconds NextInboundAnnounceTime(std::chrono::microseconds now,
                                                      std::chrono::microseconds average_interval, uint64_t network_key)
        EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    void ReattemptInitialBroadcast(CScheduler& scheduler);
    void ProcessValidTx(NodeId nodeid, const CTransactionRef& tx,
                        const std::list<CTransactionRef>& replaced_transactions)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_tx_download_mutex, g_message_thread);
    std::optional<node::PackageToValidate> ProcessInvalidTx(NodeId nodeid, const CTransactionRef& ptx,
                                                            const TxValidationState& state, bool first_time_failure)
        EXCLUSIVE_LOCKS_REQUIRED(m_tx_download_mutex, g_message_thread);
    void ProcessPackageOutcome(const node::PackageToValidate& package, const PackageMempoolAcceptResult& result)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_tx_download_mutex, g_message_thread);
    /** Submits a package from the download manager and handles its outcome. Caller holds cs_main
     *  and m_tx_download_mutex. */
    void ProcessPackage(const node::PackageToValidate& package)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_tx_download_mutex, g_message_thread);
    /** At most one orphan of the peer accepted or finally rejected; true when that happened. */
    bool ProcessOrphanTx(Peer& peer) EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);

    // Bloom filters, "mempool" and the fee filter.
    void ProcessFilterLoad(CNode& node, Peer& peer, DataStream& payload);
    void ProcessFilterAdd(CNode& node, Peer& peer, DataStream& payload);
    void ProcessFilterClear(CNode& node, Peer& peer);
    void ProcessMempool(CNode& node, Peer& peer);
    void ProcessFeeFilter(CNode& node, Peer& peer, DataStream& payload);
    void MaybeSendFeeFilter(CNode& node, Peer& peer, std::chrono::microseconds now)
        EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);

private:
    void PushNodeVersion(CNode& node, const Peer& peer);
    void ProcessVersion(CNode& node, Peer& peer, DataStream& payload) EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    void ProcessVerack(CNode& node, Peer& peer);
    void ProcessPing(CNode& node, DataStream& payload);
    void ProcessPong(CNode& node, Peer& peer, DataStream& payload, std::chrono::microseconds time_received);
    /** Starts address relay with the peer; false for block-relay-only connections. */
    bool EnableAddressRelay(const CNode& node, Peer& peer) EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    void MaybeSendPing(CNode& node, Peer& peer, std::chrono::microseconds now);
    void MaybeRequestHeaderAnnouncements(CNode& node, Peer& peer);

public:
    // Header synchronisation (public for the tests that drive the steps).
    /** Sends "getheaders" with `locator` unless a request to the peer is outstanding (sent within
     *  the last 120 s); true when sent. */
    bool MaybeRequestHeaders(CNode& node, const CBlockLocator& locator, Peer& peer)
        EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    /** The work below which a header chain is pre-synchronised instead of stored. Takes cs_main. */
    arith_uint256 HeaderWorkThreshold();
    void ProcessHeadersMessage(CNode& node, Peer& peer, std::vector<CBlockHeader>&& headers, bool via_compact_block)
        EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    /** Headers handed to the proof-of-work check so far; a header is handed over at most once
     *  while it stays in the set of passed headers or in the block index. */
    uint64_t HeadersPowChecked() const { return m_headers_pow_checked; }

    /** The sync-start step of a send round: may send the initial "getheaders"; returns whether
     *  headers and blocks may be fetched from this peer. */
    bool MaybeStartHeadersSync(CNode& node, Peer& peer, NodeSyncState& state, std::chrono::microseconds now)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, g_message_thread);
    /** The headers-sync time-out step; true when it disconnected the peer (the round ends). */
    bool CheckHeadersSyncTimeout(CNode& node, Peer& peer, NodeSyncState& state, std::chrono::microseconds now)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, g_message_thread);

private:
    /** The pre-synchronisation progress of one peer: its work, and while it is in the presync
     *  phase its (height, time). Ordered work first, then absent progress below present. */
    using PresyncStats = std::pair<arith_uint256, std::optional<std::pair<int64_t, uint32_t>>>;

    void ProcessHeaders(CNode& node, Peer& peer, DataStream& payload) EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    void ProcessGetHeaders(CNode& node, Peer& peer, DataStream& payload);
    /** The per-header cheap checks, the continuity and, for a batch we can place, the difficulty
     *  rule and the proof of work; false after reporting the peer. `ids` holds each header's
     *  block identity. */
    bool CheckHeadersBatch(Peer& peer, const std::vector<CBlockHeader>& headers, const std::vector<uint256>& ids,
                           bool& pow_checked) EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    /** The proof of work of the headers at positions `unchecked` not known to have passed it;
     *  `ids` holds each header's block identity. */
    bool CheckHeadersPow(const std::vector<CBlockHeader>& headers, const std::vector<uint256>& ids,
                         const std::vector<size_t>& unchecked) EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    /** Feeds the batch to the peer's pre-synchronisation; when it continues, `headers` and `ids`
     *  become the released headers and their identities. Caller holds the peer's
     *  m_headers_sync_mutex. */
    bool IsContinuationOfLowWorkHeadersSync(Peer& peer, CNode& node, std::vector<CBlockHeader>& headers,
                                            std::vector<uint256>& ids)
        EXCLUSIVE_LOCKS_REQUIRED(peer.m_headers_sync_mutex, g_message_thread);
    bool TryLowWorkHeadersSync(Peer& peer, CNode& node, const CBlockIndex& chain_start,
                               std::vector<CBlockHeader>& headers, std::vector<uint256>& ids)
        EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    void HandleUnconnectingHeaders(CNode& node, Peer& peer, const std::vector<CBlockHeader>& headers,
                                   const std::vector<uint256>& ids) EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    void UpdatePeerStateForReceivedHeaders(CNode& node, Peer& peer, const CBlockIndex& last_header,
                                           bool received_new_header, bool may_have_more_headers);
    void ErasePresyncStats(NodeId id);
    // Address relay.
    void ProcessAddrMessage(CNode& node, Peer& peer, const std::string& msg_type, DataStream& payload,
                            const std::atomic<bool>& interrupt) EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    void ProcessGetAddr(CNode& node, Peer& peer) EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    /** An exponentially distributed delay of mean `mean`, drawn from m_rng. */
    std::chrono::microseconds AddrExpDelay(std::chrono::microseconds mean);

    // Transaction reconciliation registration.
    void ProcessSendTxRcncl(CNode& node, Peer& peer, DataStream& payload);

    // Block filter requests.
    /** True when the request is to be served, with the stop block and the index filled in;
     *  false when nothing more is done (the peer may have been marked for disconnection). */
    bool PrepareBlockFilterRequest(CNode& node, Peer& peer, BlockFilterType filter_type, uint32_t start_height,
                                   const uint256& stop_hash, uint32_t max_height_diff, const CBlockIndex*& stop_index,
                                   BlockFilterIndex*& filter_index);
    void ProcessGetCFilters(CNode& node, Peer& peer, DataStream& payload);
    void ProcessGetCFHeaders(CNode& node, Peer& peer, DataStream& payload);
    void ProcessGetCFCheckPt(CNode& node, Peer& peer, DataStream& payload);

    // Block download, announcements, serving data, stale tip.
    void FindNextBlocks(std::vector<const CBlockIndex*>& blocks, const Peer& peer, NodeSyncState& state,
                        const CBlockIndex* walk_start, unsigned int count, int window_end, const CChain* active_chain,
                        NodeId* staller) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The stalling and download time-out steps of the send round; true when the peer was
     *  disconnected. */
    bool MaybeDisconnectSlowDownload(CNode& node, std::chrono::microseconds now) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The part of the block-request step for blocks whose data was dropped, of the active chain
     *  or of the peer's best chain: ends the peer's requests that went unanswered too long and
     *  asks the peer for those dropped blocks it may hold and no other peer is asked for. */
    void RequestDroppedBlocks(CNode& node, const Peer& peer, NodeSyncState& state, std::chrono::microseconds now,
                              std::vector<CInv>& getdata) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The peer answered "notfound" for the blocks `hashes`: each one it had to send is asked
     *  from another peer, and from this one again only later. */
    void BlocksNotFound(NodeId peer, const std::vector<uint256>& hashes) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Whether the peer is not to be asked for `hash` yet; forgets a wait that is over. */
    bool NotAskedYet(NodeSyncState& state, const uint256& hash, std::chrono::microseconds now) const
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Keeps the peer from being asked for `hash` again before `until`. */
    void NotAskBefore(NodeSyncState& state, const uint256& hash, std::chrono::microseconds until) const
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The block-request step of the send round. */
    void RequestBlocks(CNode& node, const Peer& peer, bool sync_from_peer, std::chrono::microseconds now,
                       std::vector<CInv>& getdata) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void ProcessBlockMessage(CNode& node, Peer& peer, DataStream& payload);
    void ProcessGetDataMessage(CNode& node, Peer& peer, DataStream& payload, const std::atomic<bool>& interrupt);
    void ProcessGetBlocks(CNode& node, Peer& peer, DataStream& payload);
    void ProcessGetBlockData(CNode& node, Peer& peer, const CInv& inv);
    /** What ReadBlockToServe gave. */
    enum class ServedRead {
        //! The block, checked.
        READ,
        //! Pruned since it was looked up: nothing to serve.
        PRUNED,
        //! The record does not read, or holds transactions other than its header commits to: its
        //! data was dropped, to be fetched again from a peer, and none of it is served.
        DROPPED,
    };
    /** Reads the stored block of `entry` at `pos` to serve it, checked against what its header
     *  commits to (its hash, the merkle root and the witness commitment). With `raw`, its stored
     *  bytes (the witness wire form) go there and `block` is parsed from them: one read. Takes
     *  cs_main after the read; the read itself needs no lock. */
    [[nodiscard]] ServedRead ReadBlockToServe(const CBlockIndex& entry, const FlatFilePos& pos, CBlock& block,
                                              std::vector<unsigned char>* raw = nullptr);
    /** The transaction to serve for `gtxid`, or null. */
    CTransactionRef FindTxForGetData(TxRelayState& tx_relay, const GenTxid& gtxid);
    /** The announcement step of the send round. */
    void MaybeSendBlockAnnouncements(CNode& node, Peer& peer) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, g_message_thread);
    /** The block part of the send round's inventory step. */
    void QueueBlockInventory(CNode& node, Peer& peer, std::vector<CInv>& inv);
    /** Pushes "headers" with `headers`, each followed by a transaction count of 0. */
    void PushHeaders(CNode& node, const std::vector<CBlockHeader>& headers);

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

    mutable Mutex m_peer_mutex ACQUIRED_AFTER(::cs_main, m_tx_download_mutex);
    std::map<NodeId, PeerRef> m_peer_map GUARDED_BY(m_peer_mutex);
    std::map<NodeId, NodeSyncState> m_node_states GUARDED_BY(::cs_main);

    int m_num_sync_started GUARDED_BY(::cs_main){0};
    std::atomic<int> m_wtxid_relay_peers{0};
    int m_outbound_peers_with_protect_from_disconnect GUARDED_BY(::cs_main){0};
    int m_num_preferred_download_peers GUARDED_BY(::cs_main){0};
    //! Block hash to the peer it is requested from and its place in that peer's list.
    std::multimap<uint256, std::pair<NodeId, std::list<QueuedBlock>::iterator>> mapBlocksInFlight GUARDED_BY(::cs_main);
    int m_peers_downloading_from GUARDED_BY(::cs_main){0};
    //! Blocks of the active chain whose data was dropped, by hash, and the peer now asked.
    std::map<uint256, DroppedBlockRequest> m_dropped_requests GUARDED_BY(::cs_main);
    //! One warning per block of the active chain without readable data; a scheduler task.
    node::MissingBlockWarnings m_missing_block_warnings GUARDED_BY(::cs_main){m_warnings};

    // Transaction relay.
    //! Its own generator: the download manager is also called from other threads (the orphan
    //! limit), and a generator shared with the message thread's draws would race.
    FastRandomContext m_txdownload_rng{m_opts.deterministic_rng};
    Mutex m_tx_download_mutex ACQUIRED_AFTER(::cs_main);
    node::TxDownloadManager m_txdownloadman GUARDED_BY(m_tx_download_mutex){
        node::TxDownloadOptions{m_mempool, m_txdownload_rng, m_opts.max_orphan_txs, m_opts.deterministic_rng}};
    //! Next announcement time shared by the inbound peers of one network key.
    std::map<uint64_t, std::chrono::microseconds> m_next_inv_to_inbounds GUARDED_BY(g_message_thread);
    uint256 m_last_block_inv_triggering_headers_sync GUARDED_BY(g_message_thread);

    // Header synchronisation.
    Mutex m_headers_presync_mutex;
    std::map<NodeId, PresyncStats> m_headers_presync_stats GUARDED_BY(m_headers_presync_mutex);
    NodeId m_headers_presync_bestpeer GUARDED_BY(m_headers_presync_mutex){-1};
    std::atomic<bool> m_headers_presync_should_signal{false};
    //! Headers whose proof of work passed, so that a replayed batch costs no second check.
    HeadersPowCache m_headers_pow_cache GUARDED_BY(g_message_thread);
    std::atomic<uint64_t> m_headers_pow_checked{0};
    // Clock offsets and reconciliation registration; each has its own lock.
    TimeOffsets m_outbound_time_offsets{m_warnings};
    //! Only with the reconciliation option.
    std::unique_ptr<TxReconciliationTracker> m_txreconciliation;

public:
    // Block download, announcements, serving data, stale tip (public for the tests to read).
    //! Shrinks at each connected block, doubles at each stall-disconnection; 2 s to 64 s.
    std::atomic<std::chrono::seconds> m_block_stalling_timeout{std::chrono::seconds{2}};
    //! When a block was last connected to any chain state; 0 until then.
    std::atomic<std::chrono::seconds> m_last_tip_update{std::chrono::seconds{0}};
    //! Blocks whose write failed: none is asked for again before its retry is due. Bounded by
    //! the blocks that can be asked for at once; an entry goes once its block is stored.
    std::map<uint256, WriteRetry> m_block_write_retries GUARDED_BY(::cs_main);
    //! Set while writes to the block files fail: by a block whose write failed, cleared by one
    //! stored. Every block of the window would fail alike, so the store as a whole waits, and a
    //! failing disk costs one block per wait rather than a download window.
    std::optional<WriteRetry> m_block_store_retry GUARDED_BY(::cs_main);
    //! The stored block whose connection last failed for a write, and when to try it again.
    std::optional<std::pair<uint256, WriteRetry>> m_connect_retry GUARDED_BY(::cs_main);
    /** Brings the warnings of blocks of the active chain without readable data up to date; a
     *  scheduler task, as those warnings change with time alone. */
    void UpdateMissingBlockWarnings() LOCKS_EXCLUDED(::cs_main);
    /** Activates the chain again once the retry of a failed connection is due; a scheduler
     *  task, so that the node catches up without waiting for another block. */
    void RetryFailedConnection();
    //! Block hash to the peer it came from and whether it came whole (not as a compact block).
    std::map<uint256, std::pair<NodeId, bool>> m_block_sources GUARDED_BY(::cs_main);
    std::chrono::seconds m_stale_tip_check_time GUARDED_BY(::cs_main){0};
    bool m_initial_sync_finished GUARDED_BY(::cs_main){false};
    //! The most recent block with valid proof of work, served from memory.
    Mutex m_recent_block_mutex;
    uint256 m_recent_block_hash GUARDED_BY(m_recent_block_mutex);
    std::shared_ptr<const CBlock> m_recent_block GUARDED_BY(m_recent_block_mutex);
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> m_recent_compact_block GUARDED_BY(m_recent_block_mutex);
    std::unique_ptr<const std::map<uint256, CTransactionRef>> m_recent_block_txs GUARDED_BY(m_recent_block_mutex);

    /** For tests: null without the reconciliation option. */
    TxReconciliationTracker* TxReconciliation() { return m_txreconciliation.get(); }

    // ---- Compact blocks ----------------------------------------------------------------------
    /** After a block from `nodeid` proved valid: asks it for high-bandwidth announcements, at most
     *  three peers at a time, keeping an outbound one among them. */
    void MaybeSetPeerAsAnnouncingHeaderAndIDs(NodeId nodeid) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Completes the block being rebuilt from `node`'s compact block with the given transactions. */
    void ProcessCompactBlockTxns(CNode& node, Peer& peer, const BlockTransactions& block_transactions);
    /** Keeps a rejected or replaced transaction of `usage` heap bytes for reconstruction. */
    void AddExtraTxn(const CTransactionRef& tx, size_t usage) EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    /** Sends the requested transactions of `block`; an index out of range is misbehaviour. */
    void AnswerBlockTxnRequest(CNode& node, Peer& peer, const CBlock& block, const BlockTxnRequest& req);
    /** Pushes a new block to the peers that asked for high-bandwidth compact blocks and keeps it
     *  as the recent block. */
    void NewPoWValidBlock(const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& pblock) override;
    /** The compact form of a one-header announcement of `index` to `node`: from the recent block
     *  when it is that block, else built from disk. False when the block cannot be read. */
    bool PushCompactBlockAnnouncement(CNode& node, const CBlockIndex& index);
    /** Answers a "getdata" for `block` as "cmpctblock", from the recent block when it is that
     *  block. */
    void PushCompactBlock(CNode& node, const CBlock& block);

    const std::vector<CTransactionRef>& ExtraTxnsForTest() const { return m_extra_txns; }
    /** Transactions kept for compact-block reconstruction. */
    size_t ExtraTxnCount() const EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);

private:
    void ProcessCompactBlockMessage(CNode& node, Peer& peer, DataStream& payload)
        EXCLUSIVE_LOCKS_REQUIRED(g_message_thread);
    void ProcessBlockTxnMessage(CNode& node, Peer& peer, DataStream& payload);
    void ProcessGetBlockTxnMessage(CNode& node, Peer& peer, DataStream& payload);
    /** The full-block request after a failed reconstruction. */
    void RequestFullBlock(CNode& node, const Peer& peer, const uint256& hash);

    //! Peers we asked for high-bandwidth announcements, oldest first.
    std::list<NodeId> m_hb_cmpct_peers GUARDED_BY(::cs_main);
    //! The extra-transaction ring.
    std::vector<CTransactionRef> m_extra_txns GUARDED_BY(g_message_thread);
    //! The usage each slot of the ring added to m_extra_txns_bytes.
    std::vector<size_t> m_extra_txns_usage GUARDED_BY(g_message_thread);
    size_t m_extra_txns_next GUARDED_BY(g_message_thread){0};
    uint64_t m_extra_txns_bytes GUARDED_BY(g_message_thread){0};

    //! Highest height seen by NewPoWValidBlock.
    int m_highest_fast_announce GUARDED_BY(::cs_main){0};

    //! Declared last: stopped first, so no connection it runs outlives the members above.
    BlockWriteQueue m_block_activation{m_chainman,
                                       [this](NodeId peer, const std::shared_ptr<const CBlock>& block, bool stored) {
                                           BlockWritten(peer, *block, stored, /*drop_own_request=*/true);
                                       }};
};

/** An exponentially distributed delay with mean `mean`, in whole microseconds: the schedules of
 *  announcements and fee filters, which an observer must not be able to predict. */
std::chrono::microseconds ExponentialDelay(FastRandomContext& rng, std::chrono::microseconds mean);

/** The heap bytes of a transaction: its vectors, its scripts too long to be stored inline and its
 *  witness items, each block counted as the allocator rounds it. */
size_t TransactionHeapUsage(const CTransaction& tx);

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

/** Serializes a block or transaction with or without its witness data. */
template <typename T>
struct WithTxParams {
    TransactionSerParams m_params;
    const T& m_obj;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ParamsStream ps{s, m_params};
        ps << m_obj;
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
