// Transaction relay in the peer manager: PeerMsg/inv50000 (an "inv" of 50,000 unknown txids
// from a peer, out of the initial download), PeerMsg/getdata_tx1000 (a "getdata" of 1,000 pool
// transactions served), SendMessages/trickle5000 (a send round announcing from 5,000 queued pool
// transactions) and RelayTransaction/125peers (one transaction queued for 125 peers).

#include <bench/bench_util.h>
#include <bench/ecc.h>
#include <addrman.h>
#include <banman.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <net.h>
#include <net_processing.h>
#include <net_processing_impl.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <txmempool.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/random.h>
#include <util/signalinterrupt.h>
#include <util/streams.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

namespace {

constexpr uint64_t SERVICES{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B};

// Every benchmark calls this, and the library may enter a benchmark function several times, so the
// chain is chosen under a once flag.
void Setup()
{
    EnsureBenchEccStarted();
    static std::once_flag once;
    std::call_once(once, [] { ChooseChainParams(ChainType::REGTEST); });
}

// The number fills the first eight bytes, little-endian, and the tag the last one. Different tags
// therefore never collide whatever the numbers: 0x11 is used for the pool's prevouts, 0x22 for
// announced txids, 0x33 and 0x44 for the two hashes of a relayed transaction.
uint256 Hash(uint64_t n, unsigned char tag)
{
    uint256 hash;
    for (int i = 0; i < 8; ++i) hash.data()[i] = static_cast<unsigned char>(n >> (8 * i));
    hash.data()[31] = tag;
    return hash;
}

// Builds the payload of a "version" message by hand, in the order the protocol fixes: version,
// services, time, the two addresses each preceded by its services, nonce, user agent, height and
// the relay flag. The fields have no tags, so a changed width or order would shift everything
// after it.
std::vector<unsigned char> Version(bool relay)
{
    std::vector<unsigned char> out;
    VectorWriter w{out, 0};
    const CService none;
    w << int32_t{70016} << SERVICES << int64_t{1'700'000'000} << uint64_t{0};
    {
        // Addresses in a version message use the old fixed-size format, so the stream is wrapped
        // with the V1 parameters just for them.
        ParamsStream ps{w, CNetAddr::V1};
        none.Serialize(ps);
    }
    w << SERVICES;
    {
        ParamsStream ps{w, CNetAddr::V1};
        none.Serialize(ps);
    }
    w << uint64_t{0x0123'4567'89ab'cdef} << std::string{"/bench:1.0/"} << int32_t{100} << relay;
    return out;
}

/** A node at its genesis block, out of the initial download, with a pool and a peer manager;
 *  connections are made by hand, without sockets. */
struct Fixture {
    fs::path dir{UniqueTempPath("halmiret_bench_txrelay_")};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<ChainstateManager> chainman;
    std::unique_ptr<CTxMemPool> mempool;
    // Declared before `addrman`, whose constructor takes it: members are initialized in the order
    // of declaration.
    NetGroupManager netgroupman{{}};
    AddrMan addrman{netgroupman, true, 0};
    std::unique_ptr<BanMan> banman;
    node::Warnings warnings;
    std::unique_ptr<CConnman> connman;
    std::unique_ptr<PeerManager> peerman;
    std::atomic<bool> stop{false};
    // Held by pointer so that the references `Connect` returns stay valid when the vector grows.
    std::vector<std::unique_ptr<CNode>> nodes;

    // The order follows the dependencies: the pool is needed to start the chain, and the peer
    // manager takes the connection manager, ban list, chain and pool. The connection manager in
    // turn gets the peer manager as its message processor, which is why its options are applied
    // last.
    Fixture()
    {
        fs::create_directories(dir / "blocks");
        chainman = std::make_unique<ChainstateManager>(
            interrupt, ChainstateManager::Options{.chainparams = Params(), .datadir = dir, .notifications = notifications},
            node::BlockManager::Options{.chainparams = Params(), .blocks_dir = dir / "blocks", .notifications = notifications});
        bilingual_str error;
        mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        {
            LOCK(::cs_main);
            const CBlockIndex* genesis = StartChainAtGenesis(*chainman, mempool.get());
            // The clock is set a minute past the genesis block before the status is updated, so
            // that the tip looks recent. By the real clock it would be years old and the node
            // would stay in the initial download, where transaction announcements are not acted
            // on.
            SetMockTime(std::chrono::seconds{int64_t{genesis->nTime} + 60});
            chainman->UpdateIBDStatus();
        }
        banman = std::make_unique<BanMan>(dir / "banlist", nullptr, 86400);
        connman = std::make_unique<CConnman>(1, 2, addrman, netgroupman, Params());
        PeerManager::Options opts;
        opts.deterministic_rng = true;
        peerman = PeerManager::make(*connman, addrman, banman.get(), *chainman, *mempool, warnings, opts);
        CConnman::Options options;
        options.m_max_automatic_connections = 200;
        options.m_msgproc = peerman.get();
        // The peers have no sockets, so what is sent to them stays queued until `Drain` runs. The
        // large limit keeps a long queue from pausing the processing of a peer's messages.
        options.m_send_buffer_max = 1'000'000'000;
        connman->ApplyOptions(options);
    }
    // Takes things down in reverse: the peers are finalized while the peer manager still exists,
    // and the peer manager goes before the connection manager it uses. The chain is destroyed
    // before its directory is removed, and the pool, a plain member, outlives it. Mock time is
    // process-wide, so it is set back to zero, which means the real clock, for whatever runs next.
    ~Fixture()
    {
        for (const auto& node : nodes) peerman->FinalizeNode(*node);
        nodes.clear();
        peerman.reset();
        connman.reset();
        {
            LOCK(::cs_main);
            chainman.reset();
        }
        SetMockTime(std::chrono::seconds{0});
        fs::remove_all(dir);
    }

    // The cast is unchecked and relies on `PeerManager::make` returning a `PeerManagerImpl`. The
    // benchmarks use it to reach a peer's relay state.
    PeerManagerImpl& Impl() { return static_cast<PeerManagerImpl&>(*peerman); }

    void Deliver(CNode& node, const std::string& type, const std::vector<unsigned char>& payload)
    {
        g_message_thread.AssertRole(*peerman);
        DataStream stream{std::as_bytes(std::span{payload})};
        // Calls the handler directly, past the node's receive queue, so the message has been
        // handled when this returns, apart from work the handler leaves for later
        // `ProcessMessages` calls.
        peerman->ProcessMessage(node, type, stream, std::chrono::microseconds{1}, stop);
    }

    /** A peer through its handshake and first send round. */
    CNode& Connect(ConnectionType type, bool wtxid_relay, NetPermissionFlags permissions = NetPermissionFlags::NONE)
    {
        g_message_thread.AssertRole(*peerman);
        // The id is the node's position in `nodes`. An id becomes free again when the last node is
        // removed, so that node must have been finalized first.
        const NodeId id = static_cast<NodeId>(nodes.size());
        nodes.push_back(std::make_unique<CNode>(id, nullptr, CAddress{LookupNumericService("11.1.0.1:5000"), NODE_NONE}, 0,
                                                0, CService{}, "", type, false, static_cast<uint64_t>(id),
                                                CNodeOptions{.permission_flags = permissions}));
        CNode& node = *nodes.back();
        peerman->InitializeNode(node, static_cast<ServiceFlags>(SERVICES));
        // On an outbound connection this side sends its version first, so a send round comes
        // before the peer's reply. An inbound peer speaks first.
        if (!node.IsInbound()) peerman->SendMessages(&node);
        Deliver(node, "version", Version(true));
        // BIP 339 allows this message only between "version" and "verack"; after the verack it
        // would be too late to select relay by wtxid.
        if (wtxid_relay) Deliver(node, "wtxidrelay", {});
        Deliver(node, "verack", {});
        peerman->SendMessages(&node);
        // Discards the handshake traffic, so later counts start from an empty queue.
        Drain(node);
        return node;
    }

    /** Puts `count` independent transactions into the pool without validation. */
    std::vector<CTransactionRef> FillPool(size_t count)
    {
        std::vector<CTransactionRef> txs;
        LOCK(mempool->cs);
        for (size_t n = 0; n < count; ++n) {
            CMutableTransaction mtx;
            mtx.version = 2;
            // Each transaction spends a prevout of its own, so none conflicts with or descends
            // from another.
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Hash(n, 0x11)), 0});
            // The script is made from raw bytes rather than with <<, which would add a push
            // opcode, so it is exactly 22 bytes long.
            const std::vector<unsigned char> body(22, OP_TRUE);
            mtx.vout.emplace_back(1'000, CScript(body.begin(), body.end()));
            txs.push_back(MakeTransactionRef(std::move(mtx)));
            // One change set per transaction, committed before the next is created. The fee runs
            // from 1,000 to 1,976 and then repeats: n = 976 pays 1,976 and n = 977 pays 1,000
            // again.
            auto changes = CTxMemPool::StagedChanges::Create(*mempool);
            // Each entry takes a sequence number of its own, as accepted transactions do when they are
            // announced: peers are served only entries older than their last announcement round.
            changes->StageNewEntry(txs.back(), 1'000 + static_cast<CAmount>(n % 977), 1, 1,
                                   mempool->GetAndIncrementSequence(), {}, false, 0, 4, LockPoints{});
            changes->Commit();
        }
        return txs;
    }

    // Empties the send queue and returns how many messages of `type` were in it, or how many in
    // all when `type` is empty. Messages of other types are dropped as well.
    static size_t Drain(CNode& node, const std::string& type = "")
    {
        LOCK(node.m_send_mutex);
        size_t n{0};
        for (const CSerializedNetMsg& msg : node.m_send_queue) n += type.empty() || msg.m_type == type;
        node.m_send_queue.clear();
        // The memory count must fall with the queue; left as it was, it would grow each round
        // towards the send limit although nothing is queued.
        node.m_send_memusage = 0;
        return n;
    }
};

template <typename T>
std::vector<unsigned char> Payload(const T& obj)
{
    std::vector<unsigned char> out;
    VectorWriter{out, 0} << obj;
    return out;
}

void PeerMsgInv50000(benchmark::State& state)
{
    Setup();
    Fixture f;
    // Runs on across rounds, so no txid is offered twice and each one is unknown to the node.
    uint64_t next{0};
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh peer each time: one that announced 5,000 already would have the rest dropped.
        CNode& node = f.Connect(ConnectionType::INBOUND, /*wtxid_relay=*/false);
        std::vector<CInv> inv;
        inv.reserve(50'000);
        for (int i = 0; i < 50'000; ++i) inv.emplace_back(INV_TX, Hash(next++, 0x22));
        const std::vector<unsigned char> payload = Payload(inv);
        state.ResumeTiming();

        f.Deliver(node, "inv", payload);

        state.PauseTiming();
        // A peer dropped for its message would make the round look cheap, so this ends the
        // benchmark with an error.
        if (node.m_disconnect) state.SkipWithError("peer disconnected");
        // The peer manager must forget the node before `pop_back` destroys it. The next `Connect`
        // then uses id 0 again.
        f.peerman->FinalizeNode(node);
        f.nodes.pop_back();
        state.ResumeTiming();
    }
}
BENCHMARK(PeerMsgInv50000)->Name("PeerMsg/inv50000")->Unit(benchmark::kMillisecond);

void PeerMsgGetdataTx1000(benchmark::State& state)
{
    Setup();
    Fixture f;
    g_message_thread.AssertRole(*f.peerman);
    const std::vector<CTransactionRef> txs = f.FillPool(1000);
    CNode& node = f.Connect(ConnectionType::INBOUND, /*wtxid_relay=*/true);
    {
        // Served only once announced: as if the last announcement round ran now.
        TxRelayState* relay = f.Impl().GetPeerRef(node.GetId())->GetTxRelay();
        LOCK(relay->m_inventory_mutex);
        // The entries took their sequence numbers in `FillPool`, before this point, so the current
        // one is past them all and the whole request qualifies.
        relay->m_announced_sequence = WITH_LOCK(f.mempool->cs, return f.mempool->GetSequence());
    }
    std::vector<CInv> request;
    for (const CTransactionRef& tx : txs) request.emplace_back(INV_WTX, tx->GetWitnessId().ToUint256());
    const std::vector<unsigned char> payload = Payload(request);
    for (auto _ : state) {
        f.Deliver(node, "getdata", payload);
        // One call may serve only part of the request, so this repeats for as long as the call
        // reports more work. The cap of 2,000 turns keeps it from looping forever; a shortfall
        // shows in the count below.
        for (int turn = 0; turn < 2000 && f.peerman->ProcessMessages(&node, f.stop); ++turn) {
        }
        state.PauseTiming();
        const size_t served = Fixture::Drain(node, "tx");
        if (served != txs.size()) {
            state.SkipWithError("not every transaction was served");
            break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(PeerMsgGetdataTx1000)->Name("PeerMsg/getdata_tx1000")->Unit(benchmark::kMillisecond);

void SendMessagesTrickle5000(benchmark::State& state)
{
    Setup();
    Fixture f;
    g_message_thread.AssertRole(*f.peerman);
    const std::vector<CTransactionRef> txs = f.FillPool(5000);
    CNode& node = f.Connect(ConnectionType::INBOUND, /*wtxid_relay=*/true);
    TxRelayState* relay = f.Impl().GetPeerRef(node.GetId())->GetTxRelay();
    size_t announced{0};
    for (auto _ : state) {
        state.PauseTiming();
        {
            LOCK(relay->m_inventory_mutex);
            // Undoes the previous round: transactions recorded as known to the peer would be
            // skipped instead of announced.
            relay->m_known_inventory.reset();
            relay->m_inventory_to_send.clear();
            for (const CTransactionRef& tx : txs) relay->m_inventory_to_send.insert(tx->GetWitnessId().ToUint256());
            // Makes the announcement due at once; otherwise the send round would wait for the
            // peer's timer and announce nothing.
            relay->m_next_inv_time = std::chrono::microseconds{0};
        }
        state.ResumeTiming();

        f.peerman->SendMessages(&node);

        state.PauseTiming();
        // Counts what left the queue: with 4,000 entries remaining it would be 1,000. The counter
        // reports the last round only.
        announced = 5000 - WITH_LOCK(relay->m_inventory_mutex, return relay->m_inventory_to_send.size());
        Fixture::Drain(node);
        state.ResumeTiming();
    }
    state.counters["announced"] = static_cast<double>(announced);
}
BENCHMARK(SendMessagesTrickle5000)->Name("SendMessages/trickle5000")->Unit(benchmark::kMicrosecond);

void RelayTransaction125Peers(benchmark::State& state)
{
    Setup();
    Fixture f;
    // Mixes the kinds of peer: 63 outbound and 62 inbound, of which the 42 whose number is a
    // multiple of three relay by txid and the other 83 by wtxid.
    for (int i = 0; i < 125; ++i) f.Connect(i % 2 ? ConnectionType::INBOUND : ConnectionType::OUTBOUND_FULL_RELAY, i % 3 != 0);
    constexpr uint64_t BATCH{1000};
    uint64_t next{0};
    for (auto _ : state) {
        // `next` is not reset between batches, so each transaction is new to the peers. Batching
        // also means the timer is paused once per 1,000 calls rather than after each.
        for (uint64_t i = 0; i < BATCH; ++i, ++next) f.peerman->RelayTransaction(Hash(next, 0x33), Hash(next, 0x44));
        state.PauseTiming();
        // Queues are emptied by the announcement rounds in a running node.
        for (const auto& node : f.nodes) {
            TxRelayState* relay = f.Impl().GetPeerRef(node->GetId())->GetTxRelay();
            LOCK(relay->m_inventory_mutex);
            relay->m_inventory_to_send.clear();
        }
        state.ResumeTiming();
    }
    // Items are transactions, not announcements to single peers, while the time shown per
    // iteration is for a batch of 1,000.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BATCH));
}
BENCHMARK(RelayTransaction125Peers)->Name("RelayTransaction/125peers")->Unit(benchmark::kMillisecond);

} // namespace
