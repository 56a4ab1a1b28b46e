// Fuzz target p2p_wire_header_chain: "headers" messages holding real chains, up to the 2,000
// headers a message may carry, delivered as a peer's bytes arrive (the encrypted transport,
// CNode::ReceiveMsgBytes with its per-type size limits, the peer manager's ProcessMessages).
//
// Headers whose proof of work fails stop at the first check, so a target of random headers never
// reaches what follows it: placing a batch, the difficulty rules, acceptance into the block index,
// forks overtaking the best header, the full batch that asks for more. The chains are therefore
// mined once at start-up (regtest blake2b work: two hashes a header on average), a main chain of
// 2,000 headers on the genesis block and forks off it, and each message is a run of one of them
// that the input may damage, reorder, cut or re-link.
//
// Input: a setup byte (bit 0: the peer is inbound; bit 1: it holds the NoBan permission, so that
// misbehaviour is counted but does not end the connection; all six others set: a new node for
// this input in the corpus replay, which every seed asks for so that each reaches what it is
// named after; libFuzzer, whose mutations of a seed keep that byte, ignores it), then up to eight messages of 2,000
// headers in all (a longer run is cut to what is left), each:
//   a chain byte, the run's start (two bytes) and a length code (see BatchLength; the run ends
//   early at the end of its chain), an edit count byte and per edit an operation byte, a
//   position (two bytes) and an argument byte (see Edit).
// The node and its connections are kept across inputs, as in the other peer targets, and the node
// is rebuilt every NODE_INPUTS inputs, so that what an input meets (headers already held, a best
// header moved by a fork) stems from a bounded history, and the first deliveries of the chains
// (their proof of work, their entries) are reached again and again.
#include <test/fuzz/fixed_peer_key.h>
#include <test/fuzz/fuzz.h>

#include <kernel/chainparams.h>
#include <kernel/pow.h>
#include <net.h>
#include <net_processing.h>
#include <primitives/block.h>
#include <protocol.h>
#include <test/util/header_chain.h>
#include <test/util/net.h>
#include <test/util/node_fixture.h>
#include <util/serialize.h>
#include <util/streams.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr size_t MAX_BATCH{2000};
//! Inputs a node serves before it is rebuilt.
constexpr unsigned int NODE_INPUTS{512};
//! The setup bits that ask for a new node.
constexpr uint8_t NEW_NODE{0xFC};
//! Inputs a connection serves before it is replaced.
constexpr unsigned int PEER_INPUTS{128};
//! The block-index check's option: off. Regtest runs it after every header, which makes a batch of
//! 2,000 cost four million entry visits; at one chance in N each try still seeds a random
//! generator, a seventh of this target's time.
constexpr int32_t CHECK_BLOCK_INDEX{0};

/** A mined chain with each header's form in a headers message (the header and a transaction
 *  count of 0), written once: a message mostly holds a chain's headers as they are, so it is
 *  put together from these rather than serialised field by field for every input. */
struct Chain {
    std::vector<CBlockHeader> headers;
    std::vector<unsigned char> wire;
    //! Where each header's form starts in `wire`, and one past the last.
    std::vector<size_t> offsets;

    explicit Chain(std::vector<CBlockHeader> mined) : headers{std::move(mined)}
    {
        VectorWriter w{wire, 0};
        for (const CBlockHeader& h : headers) {
            offsets.push_back(wire.size());
            w << h;
            WriteCompactSize(w, 0);
        }
        offsets.push_back(wire.size());
    }
};

/** The chains every node is offered. All start on the genesis block or on the main chain, so any
 *  run of them connects once its parent is held. */
struct Chains {
    //! Heights 1 to 2,000.
    Chain main;
    //! Off the main chain: at the genesis block (as long as the main chain, so a run of it has the
    //! work of the same run of the main chain: the first seen stays best), at height 1,000 (a run
    //! past 1,001 overtakes the main chain's first 1,001), and at height 100 (a short branch).
    std::array<Chain, 3> forks;

    const Chain& Pick(uint8_t choice) const { return choice % 4 == 0 ? main : forks[choice % 4 - 1]; }
};

const Chains& TheChains();

class Node
{
public:
    Node()
    {
        test::NodeFixtureOptions options;
        options.peerman.deterministic_rng = true;
        options.check_block_index = CHECK_BLOCK_INDEX;
        m_fixture = std::make_unique<test::NodeFixture>(options);
    }

    test::NodeFixture& Fixture() { return *m_fixture; }

    /** The kept connection of this kind (the setup byte's two bits), made or replaced as needed. */
    CNode& Connection(uint8_t setup)
    {
        Slot& slot = m_slots[setup & 3];
        if (slot.node && slot.inputs >= PEER_INPUTS) slot.node->m_disconnect = true;
        if (slot.node && slot.node->m_disconnect) {
            for (Slot& s : m_slots) {
                if (s.node && s.node->m_disconnect) s = Slot{};
            }
            m_fixture->RemoveDisconnected();
        }
        if (!slot.node) Connect(slot, setup);
        ++slot.inputs;
        m_current = &slot;
        return *slot.node;
    }

    /** Encrypts a message with the current connection's peer transport and hands the bytes over
     *  as the socket thread does, then processes what arrived as the message-handler thread does;
     *  what the node sends is dropped. The bytes go over straight from the peer's send buffer, as
     *  a socket would carry them: gathering a full batch's frame into one more buffer first cost
     *  its reallocations and page faults on every input. */
    void Send(const std::string& type, std::vector<unsigned char> payload)
    {
        g_message_thread.AssertRole(m_fixture->Peerman());
        CNode& node = *m_current->node;
        Transport& peer = *m_current->peer;
        CSerializedNetMsg msg;
        msg.m_type = type;
        msg.data = std::move(payload);
        if (!peer.QueueMessage(msg)) return;
        bool complete{false};
        bool refused{false};
        while (true) {
            const Span<const uint8_t> bytes = peer.PeekBytesToSend(/*have_next_message=*/false).bytes;
            if (bytes.empty()) break;
            bool part_complete{false};
            if (!refused && !node.ReceiveMsgBytes(bytes, part_complete)) refused = true;
            complete = complete || part_complete;
            peer.MarkBytesSent(bytes.size());
        }
        if (refused) node.CloseSocketDisconnect();
        if (complete) node.MarkReceivedForProcessing();
        std::atomic<bool> interrupt{false};
        for (int turn = 0; turn < 100 && !node.m_disconnect; ++turn) {
            const bool more = m_fixture->Peerman().ProcessMessages(&node, interrupt);
            m_fixture->Round(node);
            (void)m_fixture->Sent(node);
            if (!more) break;
        }
    }

private:
    struct Slot {
        CNode* node{nullptr};
        std::unique_ptr<V2Transport> peer;
        unsigned int inputs{0};
    };

    void Connect(Slot& slot, uint8_t setup)
    {
        const bool inbound = setup & 1;
        const NetPermissionFlags permissions = (setup & 2) ? NetPermissionFlags::NO_BAN : NetPermissionFlags::NONE;
        slot.node = m_fixture->AddPeer(inbound ? ConnectionType::INBOUND : ConnectionType::OUTBOUND_FULL_RELAY,
                                       "11.3.0." + std::to_string(1 + m_peers++ % 250) + ":18444", permissions);
        slot.inputs = 0;
        // The far side initiates towards an inbound connection and answers an outbound one.
        slot.peer =
            std::make_unique<V2Transport>(slot.node->GetId(), inbound, PeerKey(), PeerPubKey(), std::vector<uint8_t>{});
        Check(test::HandshakeWithNode(*slot.node, *slot.peer));
        if (!inbound) m_fixture->Round(*slot.node); // our "version" goes first on an outbound connection
        m_current = &slot;
        // The far side asks for no transactions: nothing in these inputs is one, and setting up
        // the rolling filters of a relaying peer at every new connection (one after each drop)
        // was a thirtieth of the target's time.
        test::VersionFields version;
        version.relay = false;
        Send("version", test::VersionPayload(version));
        Send("verack", {});
        // A connection that never got through the handshake would leave every input unread.
        Check(slot.node->m_handshake_complete && !slot.node->m_disconnect);
    }

    static const CKey& PeerKey() { return FixedPeerKey<9>(); }
    static const EllSwiftPubKey& PeerPubKey() { return FixedPeerPubKey<9>(); }

    std::unique_ptr<test::NodeFixture> m_fixture;
    std::array<Slot, 4> m_slots{};
    Slot* m_current{nullptr};
    unsigned int m_peers{0};
};

std::unique_ptr<Node>& TheNode()
{
    static std::unique_ptr<Node> node;
    return node;
}

const Chains& TheChains()
{
    static const Chains chains = [] {
        // Mined against a node's own genesis entry; every node of the run has the same one.
        Node node;
        ChainstateManager& chainman = node.Fixture().Chainman();
        const Consensus::Params& params = chainman.GetConsensus();
        const CBlockIndex& genesis = *WITH_LOCK(cs_main, return chainman.ActiveChain().Genesis());
        const std::vector<CBlockHeader> main = test::MineHeaders(genesis, MAX_BATCH, params);
        return Chains{Chain{main},
                      {Chain{test::MineHeaders(genesis, MAX_BATCH, params, /*kind=*/0, /*salt=*/1)},
                       Chain{test::MineHeadersAfter(genesis, main[999], 1100, params, /*kind=*/0, /*salt=*/2)},
                       Chain{test::MineHeadersAfter(genesis, main[99], 16, params, /*kind=*/0, /*salt=*/3)}}};
    }();
    return chains;
}

void Init()
{
    FuzzInitRegtest();
    (void)TheChains();
}

/** The run lengths beyond the small ones: around the fork heights and the message's limit. */
constexpr std::array<size_t, 8> LARGE_LENGTHS{100, 500, 999, 1000, 1001, 1100, MAX_BATCH - 1, MAX_BATCH};
//! The length code that a second byte follows, picking one of LARGE_LENGTHS.
constexpr uint8_t LARGE_CODE{255};

/** A message's run length: a small one (the code modulo 32) or, after LARGE_CODE, a large one.
 *  A header costs about ten microseconds under the sanitizers, so a batch of a thousand costs as
 *  much as twenty small inputs. With eight large codes, one changed length byte in 32 made a small
 *  input a large one; with one code it is one in 256, and a large run is still a single code away
 *  in any message. */
size_t BatchLength(FuzzInput& in)
{
    const uint8_t code = in.Byte();
    if (code != LARGE_CODE) return code % 32;
    return LARGE_LENGTHS[in.Byte() % LARGE_LENGTHS.size()];
}

/** The headers of one message: runs of a chain's headers as mined, and the copies that edits
 *  changed. An edit copies a header before it changes it, so a chain's headers are never written
 *  to and their kept form stays theirs. */
class Batch
{
public:
    Batch(const Chain& chain, size_t from, size_t n)
    {
        n = std::min(n, chain.headers.size() - std::min(from, chain.headers.size()));
        m_entries.reserve(n);
        for (size_t i = from; i < from + n; ++i) {
            m_entries.push_back({&chain.headers[i], &chain.wire[chain.offsets[i]],
                                 chain.offsets[i + 1] - chain.offsets[i], /*shared=*/true});
        }
    }

    //! Its entries point at its own copies.
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    size_t Size() const { return m_entries.size(); }
    const CBlockHeader& operator[](size_t i) const { return *m_entries[i].header; }

    /** The header at `i`, to be changed: copied first unless this entry alone holds a copy. */
    CBlockHeader& Mutable(size_t i)
    {
        Entry& e = m_entries[i];
        if (e.shared) {
            e.header = &m_copies.emplace_back(*e.header);
            e.wire = nullptr;
            e.shared = false;
        }
        return *const_cast<CBlockHeader*>(e.header);
    }

    void Swap(size_t i, size_t j) { std::swap(m_entries[i], m_entries[j]); }
    void Erase(size_t i) { m_entries.erase(m_entries.begin() + i); }
    /** Inserts a second `i` before it; the two share the header until either is changed. */
    void Repeat(size_t i)
    {
        m_entries[i].shared = true;
        const Entry again = m_entries[i];
        m_entries.insert(m_entries.begin() + i, again);
    }
    void Truncate(size_t n) { m_entries.resize(std::min(n, m_entries.size())); }

    /** The headers message, written into a buffer of its final size (a full batch is about
     *  334 kB, which growing by doubling would copy and fault in twice over). */
    std::vector<unsigned char> Payload() const
    {
        std::vector<unsigned char> out;
        size_t size = GetSizeOfCompactSize(m_entries.size());
        for (const Entry& e : m_entries) size += e.wire ? e.wire_size : BLOCK_HEADER_V2_SERIALIZED_SIZE + 1;
        out.reserve(size);
        VectorWriter w{out, 0};
        WriteCompactSize(w, m_entries.size());
        for (size_t i = 0; i < m_entries.size();) {
            const Entry& e = m_entries[i++];
            if (!e.wire) {
                w << *e.header;
                WriteCompactSize(w, 0);
                continue;
            }
            // A run of a chain's headers in their order is one piece of its kept form.
            size_t size = e.wire_size;
            while (i < m_entries.size() && m_entries[i].wire == e.wire + size) size += m_entries[i++].wire_size;
            w.write(std::as_bytes(std::span{e.wire, size}));
        }
        return out;
    }

private:
    struct Entry {
        const CBlockHeader* header;
        //! The header's kept form while it is a chain's own, else null.
        const unsigned char* wire;
        size_t wire_size;
        //! The header is a chain's or another entry's too.
        bool shared;
    };
    std::vector<Entry> m_entries;
    //! The changed copies; a deque keeps each where its entry points.
    std::deque<CBlockHeader> m_copies;
};

/** Regrinds the nonce of `h` until its proof of work passes (regtest: a couple of tries). */
void Regrind(CBlockHeader& h, const Consensus::Params& params)
{
    for (int tries = 0; tries < 256 && !CheckProofOfWork(h, params); ++tries) ++h.nNonce;
}

/** One edit of the batch at `pos`:
 *   0  damage a field (version, parent, merkle root, time, bits, nonce, height or transaction
 *      count) by the argument, leaving its proof of work as it falls;
 *   1  the same, then regrind the nonce so the damaged header's work passes;
 *   2  swap with the header `arg` places on;   3  drop it;   4  repeat it;
 *   5  re-link it to the header before it in the batch and regrind: a damaged header's followers
 *      form a chain again (a fork of headers that are each valid alone). */
void Edit(Batch& batch, uint8_t op, size_t pos, uint8_t arg, const Consensus::Params& params)
{
    if (batch.Size() == 0) return;
    pos %= batch.Size();
    switch (op % 6) {
    case 0:
    case 1: {
        CBlockHeader& h = batch.Mutable(pos);
        const uint8_t by = arg | 1;
        switch ((arg >> 1) % 8) {
        case 0: h.nVersion ^= int32_t{by} << 24; break;
        case 1: h.hashPrevBlock.data()[arg % 32] ^= by; break;
        case 2: h.hashMerkleRoot.data()[arg % 32] ^= by; break;
        case 3: h.nTime += static_cast<int8_t>(arg) * 600; break;
        case 4: h.nBits ^= uint32_t{by} << (8 * (arg % 4)); break;
        case 5: h.nNonce ^= by; break;
        case 6: h.height += static_cast<int8_t>(arg); break;
        default: h.txcount += by; break;
        }
        if (op % 6 == 1) Regrind(h, params);
        break;
    }
    case 2: batch.Swap(pos, (pos + 1 + arg) % batch.Size()); break;
    case 3: batch.Erase(pos); break;
    case 4: batch.Repeat(pos); break;
    default:
        if (pos > 0) {
            const uint256 parent = GetBlockIdentity(batch[pos - 1]);
            CBlockHeader& h = batch.Mutable(pos);
            h.hashPrevBlock = parent;
            Regrind(h, params);
        }
        break;
    }
}

} // namespace

FUZZ_TARGET_INIT(p2p_wire_header_chain, Init)
{
    static unsigned int inputs{0};
    FuzzInput in{buffer};
    const uint8_t setup = in.Byte();
    std::unique_ptr<Node>& node = TheNode();
    if (!node || ++inputs % NODE_INPUTS == 0 || (g_fuzz_replay && (setup & NEW_NODE) == NEW_NODE)) {
        node.reset(); // the old node goes first: two would share the process's mock time and cs_main
        node = std::make_unique<Node>();
    }
    const Chains& chains = TheChains();
    const Consensus::Params& params = node->Fixture().Chainman().GetConsensus();
    CNode& conn = node->Connection(setup);
    // The headers of all of an input's messages together: a header costs tens of microseconds
    // under the sanitizers, so one full batch is as much as an input may hold.
    size_t budget{MAX_BATCH};
    for (int messages = 0; !in.Empty() && messages < 8 && !conn.m_disconnect; ++messages) {
        const Chain& chain = chains.Pick(in.Byte());
        const size_t start = in.U16() % chain.headers.size();
        const size_t length = std::min(BatchLength(in), budget);
        Batch batch{chain, start, length};
        for (int edits = in.Byte() % 16; edits > 0; --edits) {
            const uint8_t op = in.Byte();
            const size_t pos = in.U16();
            Edit(batch, op, pos, in.Byte(), params);
        }
        // Repeats can make a batch longer than a message may be; the sender stops at the limit.
        batch.Truncate(MAX_BATCH);
        budget -= std::min(budget, batch.Size());
        node->Send("headers", batch.Payload());
    }
}
