#include <net_transport.h>

#include <consensus/weight_limit.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <protocol.h>
#include <util/check.h>
#include <util/endian.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {
/** The command field of a plain "version" header: the text and five zero bytes. */
constexpr std::array<uint8_t, 12> PLAIN_VERSION_COMMAND{'v', 'e', 'r', 's', 'i', 'o', 'n', 0, 0, 0, 0, 0};

/** The first bytes a plain peer of this network sends. */
std::array<uint8_t, V2Transport::PLAIN_PREFIX_LEN> PlainPrefix()
{
    std::array<uint8_t, V2Transport::PLAIN_PREFIX_LEN> prefix;
    const auto& magic = Params().MessageStart();
    std::copy(magic.begin(), magic.end(), prefix.begin());
    std::copy(PLAIN_VERSION_COMMAND.begin(), PLAIN_VERSION_COMMAND.end(), prefix.begin() + magic.size());
    return prefix;
}

CKey FreshKey()
{
    CKey key;
    key.GenerateRandom(/*compressed=*/true);
    return key;
}

std::array<std::byte, 32> FreshEntropy()
{
    std::array<std::byte, 32> ent;
    FillRandomBytes(ent);
    return ent;
}

std::vector<uint8_t> FreshGarbage()
{
    FastRandomContext rng;
    std::vector<uint8_t> garbage(rng.randbits(12));
    rng.FillBytes(garbage);
    return garbage;
}

/** Grows the capacity of a receive buffer to `capacity` with bulk copies: the vector's own
 *  reallocation moves the bytes one by one through its allocator, which made growing a buffer
 *  for a large message cost more than decrypting it. */
void GrowBuffer(SerializeData& buffer, size_t capacity)
{
    if (capacity <= buffer.capacity()) return;
    SerializeData grown;
    grown.reserve(capacity);
    grown.resize(buffer.size());
    if (!buffer.empty()) std::memcpy(grown.data(), buffer.data(), buffer.size());
    buffer.swap(grown);
}

/** Empties a vector and releases its storage. */
template <typename V>
void Release(V& v)
{
    V{}.swap(v);
}

template <typename V>
Span<std::byte> Bytes(V& v)
{
    return {reinterpret_cast<std::byte*>(v.data()), v.size()};
}

/** The last four bytes of a packet (the end of its tag): a little event entropy. */
void AddPacketEntropy(Span<const std::byte> packet)
{
    AddEventEntropy(ReadLE32(reinterpret_cast<const unsigned char*>(packet.data() + packet.size() - 4)));
}
using transport_detail::HeapBlockSize;
} // namespace

uint64_t CSerializedNetMsg::GetMemoryUsage() const noexcept
{
    uint64_t usage = 56;
    const char* self = reinterpret_cast<const char*>(this);
    const char* text = m_type.data();
    if (text < self || text >= self + sizeof(*this)) usage += HeapBlockSize(m_type.capacity());
    return usage + HeapBlockSize(data.capacity());
}

V2Transport::V2Transport(NodeId nodeid, bool initiating) noexcept
    : V2Transport{nodeid, initiating, FreshKey(), FreshEntropy(), FreshGarbage()}
{
}

V2Transport::V2Transport(NodeId nodeid, bool initiating, const CKey& key, Span<const std::byte> ent32,
                         std::vector<uint8_t> garbage) noexcept
    : V2Transport{nodeid, initiating, key, key.EllSwiftCreate(ent32), std::move(garbage)}
{
}

V2Transport::V2Transport(NodeId nodeid, bool initiating, const CKey& key, const EllSwiftPubKey& pubkey,
                         std::vector<uint8_t> garbage) noexcept
    : m_crypto{key, pubkey},
      m_is_initiator{initiating},
      m_peer_id{nodeid},
      m_rx_state{initiating ? RecvState::AWAIT_KEY : RecvState::AWAIT_KEY_OR_PLAIN},
      m_own_garbage{std::move(garbage)},
      m_tx_state{initiating ? SendState::KEY_QUEUED : SendState::UNDECIDED}
{
    Assert(m_own_garbage.size() <= MAX_GARBAGE_LEN);
    if (initiating) {
        LOCK(m_tx_mutex);
        QueueHandshake();
    }
}

uint64_t V2Transport::MaxFrameContents()
{
    // Type (at most 13 bytes) and total (8) ahead of the largest payload any message may have.
    const uint64_t payload = std::max(MAX_PROTOCOL_MESSAGE_PAYLOAD, CurrentMaxProtocolMessageLength());
    if (payload >= BIP324Cipher::MAX_AEAD_FRAME) return BIP324Cipher::MAX_AEAD_FRAME;
    return std::min<uint64_t>(BIP324Cipher::MAX_AEAD_FRAME, payload + 1 + MESSAGE_TYPE_WIDTH + 8);
}

void V2Transport::QueueHandshake()
{
    Assume(m_tx_bytes.empty());
    const EllSwiftPubKey& key = m_crypto.GetOurPubKey();
    const auto* key_bytes = reinterpret_cast<const uint8_t*>(key.data());
    m_tx_bytes.assign(key_bytes, key_bytes + EllSwiftPubKey::size());
    m_tx_bytes.insert(m_tx_bytes.end(), m_own_garbage.begin(), m_own_garbage.end());
}

TransportInfo V2Transport::QueryInfo() const noexcept
{
    LOCK(m_rx_mutex);
    if (m_rx_state == RecvState::AWAIT_FRAME || m_rx_state == RecvState::FRAMED_MESSAGE_READY) {
        return {TransportProtocolType::V3, uint256{UCharSpanCast(m_crypto.GetSessionID())}};
    }
    return {TransportProtocolType::DETECTING, std::nullopt};
}

bool V2Transport::HasCompleteMessage() const noexcept
{
    LOCK(m_rx_mutex);
    return m_rx_state == RecvState::FRAMED_MESSAGE_READY;
}

size_t V2Transport::BytesWanted() const
{
    const size_t have = m_rx_bytes.size();
    switch (m_rx_state) {
    case RecvState::AWAIT_KEY_OR_PLAIN: return PLAIN_PREFIX_LEN - have;
    case RecvState::AWAIT_KEY: return EllSwiftPubKey::size() - have;
    case RecvState::AWAIT_GARBAGE_TERMINATOR: return have < MAX_GARBAGE_AND_TERMINATOR ? 1 : 0;
    case RecvState::AWAIT_VERSION_PACKET:
        if (have < BIP324Cipher::LENGTH_LEN) return BIP324Cipher::LENGTH_LEN - have;
        return m_packet_len + BIP324Cipher::EXPANSION - have;
    case RecvState::AWAIT_FRAME:
        if (have < BIP324Cipher::V3_LENGTH_LEN) return BIP324Cipher::V3_LENGTH_LEN - have;
        return m_packet_len + BIP324Cipher::V3_EXPANSION - have;
    case RecvState::FRAMED_MESSAGE_READY: return 0;
    }
    Assert(false);
    return 0;
}

bool V2Transport::AcceptBytes(Span<const uint8_t>& msg_bytes) noexcept
{
    LOCK(m_rx_mutex);
    while (!msg_bytes.empty()) {
        const size_t max = BytesWanted();
        if (max == 0) return m_rx_state == RecvState::FRAMED_MESSAGE_READY;
        const size_t take = std::min(msg_bytes.size(), max);
        if (m_rx_bytes.size() + take > m_rx_bytes.capacity()) {
            switch (m_rx_state) {
            case RecvState::AWAIT_KEY_OR_PLAIN:
            case RecvState::AWAIT_KEY:
            case RecvState::AWAIT_GARBAGE_TERMINATOR:
                m_rx_bytes.reserve(MAX_GARBAGE_AND_TERMINATOR);
                break;
            default: {
                // A packet longer than the reserve ahead goes into a kept buffer that holds it
                // whole, when there is one.
                if (m_rx_state == RecvState::AWAIT_FRAME && max > MAX_RESERVE_AHEAD &&
                    TakeSpare(m_rx_bytes.size() + max))
                    break;
                // Never far ahead of what has arrived, whatever length a packet announces; but
                // doubling, so that a large packet arriving in socket-sized pieces is not copied
                // over again with each of them.
                const size_t arrived = m_rx_bytes.size() + take;
                const size_t grown = std::max(arrived + MAX_RESERVE_AHEAD, 2 * m_rx_bytes.capacity());
                GrowBuffer(m_rx_bytes, std::min(m_rx_bytes.size() + max, grown));
                break;
            }
            }
        }
        // Grown, then filled with one copy: inserting a range through this allocator would
        // construct byte by byte.
        const size_t old_size = m_rx_bytes.size();
        m_rx_bytes.resize(old_size + take);
        std::memcpy(m_rx_bytes.data() + old_size, msg_bytes.data(), take);
        msg_bytes = msg_bytes.subspan(take);

        bool ok{true};
        switch (m_rx_state) {
        case RecvState::AWAIT_KEY_OR_PLAIN: ok = ProcessReceivedMaybeV1Bytes(); break;
        case RecvState::AWAIT_KEY: ok = ProcessReceivedKeyBytes(); break;
        case RecvState::AWAIT_GARBAGE_TERMINATOR: ok = ProcessReceivedGarbageBytes(); break;
        case RecvState::AWAIT_VERSION_PACKET: ok = ProcessReceivedPacketBytes(); break;
        case RecvState::AWAIT_FRAME: ok = ProcessReceivedV3PacketBytes(); break;
        case RecvState::FRAMED_MESSAGE_READY: return true;
        }
        if (!ok) return false;
    }
    return true;
}

bool V2Transport::ProcessReceivedMaybeV1Bytes()
{
    if (m_rx_bytes.empty()) return true;
    const auto prefix = PlainPrefix();
    const auto* have = reinterpret_cast<const uint8_t*>(m_rx_bytes.data());
    if (!std::equal(have, have + m_rx_bytes.size(), prefix.begin())) {
        // Not a plain header: these bytes start the peer's public key.
        m_rx_state = RecvState::AWAIT_KEY;
        LOCK(m_tx_mutex);
        m_tx_state = SendState::KEY_QUEUED;
        QueueHandshake();
        return true;
    }
    if (m_rx_bytes.size() == PLAIN_PREFIX_LEN) {
        LogDebug(VLLog::NET, "V1 transport is not offered, peer=%d\n", m_peer_id);
        return false;
    }
    return true;
}

bool V2Transport::ProcessReceivedKeyBytes()
{
    const auto* have = reinterpret_cast<const uint8_t*>(m_rx_bytes.data());
    if (!m_is_initiator && m_rx_bytes.size() >= PLAIN_PREFIX_LEN &&
        std::equal(PLAIN_VERSION_COMMAND.begin(), PLAIN_VERSION_COMMAND.end(), have + 4)) {
        LogDebug(VLLog::NET, "V2 transport error: V1 peer with wrong MessageStart %s\n",
                 HexStr(std::span<const uint8_t>{have, 4}));
        return false;
    }
    if (m_rx_bytes.size() < EllSwiftPubKey::size()) return true;

    const EllSwiftPubKey their_key{Span<const std::byte>{m_rx_bytes.data(), EllSwiftPubKey::size()}};
    LOCK(m_tx_mutex);
    m_crypto.DeriveSessionKeys(their_key, m_is_initiator);
    m_rx_state = RecvState::AWAIT_GARBAGE_TERMINATOR;
    m_rx_bytes.clear();
    m_tx_state = SendState::ESTABLISHED;

    const auto terminator = UCharSpanCast(m_crypto.GetSendGarbageTerminator());
    m_tx_bytes.insert(m_tx_bytes.end(), terminator.begin(), terminator.end());
    const size_t start = m_tx_bytes.size();
    m_tx_bytes.resize(start + VERSION_PACKET_CONTENTS.size() + BIP324Cipher::EXPANSION);
    m_crypto.Encrypt(VERSION_PACKET_CONTENTS, std::as_bytes(std::span{m_own_garbage}), /*ignore=*/false,
                     Bytes(m_tx_bytes).subspan(start));
    Release(m_own_garbage);
    return true;
}

bool V2Transport::ProcessReceivedGarbageBytes()
{
    constexpr size_t TERM_LEN = BIP324Cipher::GARBAGE_TERMINATOR_LEN;
    if (m_rx_bytes.size() < TERM_LEN) return true;
    const auto terminator = m_crypto.GetReceiveGarbageTerminator();
    if (std::equal(terminator.begin(), terminator.end(), m_rx_bytes.end() - TERM_LEN)) {
        // The garbage authenticates with the next packet.
        m_rx_bytes.resize(m_rx_bytes.size() - TERM_LEN);
        m_rx_aad = std::move(m_rx_bytes);
        m_rx_bytes.clear();
        m_rx_state = RecvState::AWAIT_VERSION_PACKET;
        return true;
    }
    if (m_rx_bytes.size() == MAX_GARBAGE_AND_TERMINATOR) {
        LogDebug(VLLog::NET, "V2 transport error: missing garbage terminator, peer=%d\n", m_peer_id);
        return false;
    }
    return true;
}

bool V2Transport::ProcessReceivedPacketBytes()
{
    const uint64_t max_message = CurrentMaxProtocolMessageLength();
    if (max_message > std::numeric_limits<uint64_t>::max() - 13) {
        LogError("math exceeds bounds, block cannot be validated, it may be time to fork");
        return false;
    }
    const uint64_t limit = std::min<uint64_t>(BIP324Cipher::MAX_CONTENTS_LEN, max_message + 13);

    if (m_rx_bytes.size() == BIP324Cipher::LENGTH_LEN) {
        m_packet_len = m_crypto.DecryptLength(Span<const std::byte>{m_rx_bytes.data(), BIP324Cipher::LENGTH_LEN});
        if (m_packet_len > limit) {
            LogDebug(VLLog::NET, "V2 transport error: packet too large (%u bytes), peer=%d\n", m_packet_len, m_peer_id);
            return false;
        }
        return true;
    }
    if (m_rx_bytes.size() > BIP324Cipher::LENGTH_LEN && m_rx_bytes.size() == m_packet_len + BIP324Cipher::EXPANSION) {
        const Span<std::byte> packet{m_rx_bytes.data(), m_rx_bytes.size()};
        bool ignore{false};
        // Decrypted in place: the contents land just after the header byte.
        if (!m_crypto.Decrypt(packet.subspan(BIP324Cipher::LENGTH_LEN), m_rx_aad, ignore,
                              packet.subspan(BIP324Cipher::LENGTH_LEN + BIP324Cipher::HEADER_LEN, m_packet_len))) {
            LogDebug(VLLog::NET, "V2 transport error: packet decryption failure (%u bytes), peer=%d\n", m_packet_len, m_peer_id);
            return false;
        }
        Release(m_rx_aad);
        AddPacketEntropy(packet);
        // The version packet's contents are reserved for future features and not examined.
        if (!ignore) m_rx_state = RecvState::AWAIT_FRAME;
        Release(m_rx_bytes);
        return true;
    }
    return true;
}

bool V2Transport::ProcessReceivedV3PacketBytes()
{
    constexpr size_t LEN = BIP324Cipher::V3_LENGTH_LEN;
    if (m_rx_bytes.size() == LEN) {
        m_packet_len = m_crypto.DecryptLengthV3(Span<const std::byte>{m_rx_bytes.data(), LEN});
        // Refused before anything is buffered: no valid message needs a longer frame (a decoy
        // could be longer, and is refused too).
        if (m_packet_len > MaxFrameContents()) {
            LogDebug(VLLog::NET, "V3 transport error: frame too large (%llu bytes), peer=%d\n", m_packet_len, m_peer_id);
            return false;
        }
        return true;
    }
    if (m_rx_bytes.size() <= LEN || m_rx_bytes.size() != m_packet_len + BIP324Cipher::V3_EXPANSION) return true;

    const Span<std::byte> packet{m_rx_bytes.data(), m_rx_bytes.size()};
    const Span<const std::byte> input = packet.subspan(LEN);
    bool ignore{false}, more{false};
    const auto fail_decrypt = [&]() EXCLUSIVE_LOCKS_REQUIRED(m_rx_mutex) {
        LogDebug(VLLog::NET, "V3 transport error: packet decryption failure (%llu bytes), peer=%d\n", m_packet_len, m_peer_id);
        return false;
    };

    if (m_assembling && m_packet_len <= m_frame_total - AssembledSize()) {
        // A later frame that fits the announced total: decrypted straight onto the payload's end.
        const size_t old_size = m_frame_payload.size();
        const size_t needed = old_size + m_packet_len;
        // Doubling, capped at the announced total: never more than twice what has arrived, since
        // a peer may announce a large total and then send small frames.
        if (needed > m_frame_payload.capacity()) {
            const uint64_t full = m_frame_offset + m_frame_total;
            GrowBuffer(m_frame_payload,
                       std::min<uint64_t>(full, std::max<uint64_t>(needed, 2 * m_frame_payload.capacity())));
        }
        m_frame_payload.resize(needed);
        if (!m_crypto.DecryptV3(input, m_rx_aad, ignore, more, Span<std::byte>{m_frame_payload}.subspan(old_size))) {
            return fail_decrypt();
        }
        AddPacketEntropy(packet);
        if (ignore) m_frame_payload.resize(old_size);
    } else {
        // A first frame, a decoy or a frame past the total: decrypted in place.
        if (!m_crypto.DecryptV3(input, m_rx_aad, ignore, more, packet.subspan(LEN + BIP324Cipher::HEADER_LEN, m_packet_len))) {
            return fail_decrypt();
        }
        AddPacketEntropy(packet);
        if (!ignore) {
            if (!m_assembling) {
                if (!AssembleV3FirstFrame(m_packet_len)) return false;
            } else {
                LogDebug(VLLog::NET, "V3 transport error: assembled past total_payload, peer=%d\n", m_peer_id);
                return false;
            }
        }
    }
    Release(m_rx_aad);
    if (!ignore && !FinishV3Assembly(more)) return false;
    Release(m_rx_bytes);
    return true;
}

bool V2Transport::AssembleV3FirstFrame(size_t contents_len)
{
    const size_t start = BIP324Cipher::V3_LENGTH_LEN + BIP324Cipher::HEADER_LEN;
    const auto* base = reinterpret_cast<const uint8_t*>(m_rx_bytes.data());
    Span<const uint8_t> contents{base + start, contents_len};
    std::optional<std::string> type = DecodeMessageType(contents);
    if (!type || contents.size() < 8) {
        LogDebug(VLLog::NET, "V3 transport error: invalid first frame (%u bytes), peer=%d\n", contents_len, m_peer_id);
        return false;
    }
    m_frame_total = ReadLE64(contents.data());
    contents = contents.subspan(8);
    if (m_frame_total > PayloadLimitForType(*type)) {
        LogDebug(VLLog::NET, "V3 transport error: %s total_payload too large (%llu), peer=%d\n", SanitizeText(*type),
                 m_frame_total, m_peer_id);
        return false;
    }
    m_frame_type = std::move(*type);
    m_assembling = true;
    // The packet buffer becomes the payload buffer: the tag is cut off and the bytes ahead of
    // the payload are skipped by offset, so the payload is never copied.
    m_frame_offset = static_cast<size_t>(contents.data() - base);
    m_rx_bytes.resize(m_frame_offset + contents.size());
    m_frame_payload = std::move(m_rx_bytes);
    m_rx_bytes.clear();
    return true;
}

bool V2Transport::FinishV3Assembly(bool more)
{
    const uint64_t assembled = AssembledSize();
    if (assembled > m_frame_total) {
        LogDebug(VLLog::NET, "V3 transport error: assembled past total_payload, peer=%d\n", m_peer_id);
        return false;
    }
    if (more) {
        if (assembled == m_frame_total) {
            LogDebug(VLLog::NET, "V3 transport error: MORE after complete payload, peer=%d\n", m_peer_id);
            return false;
        }
        return true;
    }
    if (assembled == m_frame_total) {
        m_rx_state = RecvState::FRAMED_MESSAGE_READY;
        return true;
    }
    LogDebug(VLLog::NET, "V3 transport error: short assembly, peer=%d\n", m_peer_id);
    return false;
}

void V2Transport::ResetAssembly()
{
    Release(m_frame_payload);
    m_frame_offset = 0;
    m_frame_total = 0;
    m_frame_type.clear();
    m_assembling = false;
}

CNetMessage V2Transport::GetReceivedMessage(std::chrono::microseconds time, bool& reject) noexcept
{
    LOCK(m_rx_mutex);
    Assume(m_rx_state == RecvState::FRAMED_MESSAGE_READY);
    reject = false;
    const uint64_t size = AssembledSize();
    CNetMessage msg{DataStream{std::move(m_frame_payload), m_frame_offset}};
    msg.m_type = std::move(m_frame_type);
    msg.m_time = time;
    msg.m_payload_size = size;
    msg.m_wire_size = size + BIP324Cipher::V3_EXPANSION;
    ResetAssembly();
    m_rx_state = RecvState::AWAIT_FRAME;
    return msg;
}

void V2Transport::RecycleReceiveBuffer(SerializeData&& buffer) noexcept
{
    // Small buffers come from the allocator's free lists cheaply; only those that would have
    // been grown step by step are worth keeping.
    if (buffer.capacity() <= MAX_RESERVE_AHEAD) return;
    RxBuffer old;
    {
        LOCK(m_spare_mutex);
        if (buffer.capacity() <= m_spare.capacity()) return;
        old.swap(m_spare);
        m_spare.swap(buffer);
    }
    // `old` is freed (and wiped) here, outside the lock.
}

bool V2Transport::TakeSpare(size_t needed)
{
    RxBuffer spare;
    {
        LOCK(m_spare_mutex);
        if (m_spare.capacity() < needed) return false;
        spare.swap(m_spare);
    }
    // Emptied first, so that nothing of the message it held can show through in this one.
    spare.clear();
    spare.resize(m_rx_bytes.size());
    if (!m_rx_bytes.empty()) std::memcpy(spare.data(), m_rx_bytes.data(), m_rx_bytes.size());
    m_rx_bytes.swap(spare);
    return true;
}

bool V2Transport::IsOversizedMessage(const CSerializedNetMsg& msg) noexcept
{
    LOCK(m_tx_mutex);
    return !IsBlockMessageType(msg.m_type) && msg.data.size() > PayloadLimitForType(msg.m_type);
}

bool V2Transport::QueueMessage(CSerializedNetMsg& msg) noexcept
{
    // The send side alone: once established it shares no state with the receive side, and a
    // large packet decrypted meanwhile (a block takes milliseconds) must not hold up what this
    // node has to say, such as its next block requests.
    LOCK(m_tx_mutex);
    if (m_tx_state != SendState::ESTABLISHED || !m_tx_bytes.empty()) return false;
    const uint64_t size = msg.data.size();
    if (!IsBlockMessageType(msg.m_type) && size > PayloadLimitForType(msg.m_type)) return false;

    std::vector<uint8_t> header = EncodeMessageType(msg.m_type);
    const size_t type_len = header.size();
    header.resize(type_len + 8);
    WriteLE64(header.data() + type_len, size);

    constexpr uint64_t MAX_FRAME = BIP324Cipher::MAX_AEAD_FRAME;
    const uint64_t first_part = std::min<uint64_t>(size, MAX_FRAME - header.size());
    const uint64_t rest = size - first_part;
    const uint64_t frames = 1 + (rest + MAX_FRAME - 1) / MAX_FRAME;
    m_tx_bytes.reserve(header.size() + size + frames * BIP324Cipher::V3_EXPANSION);

    const Span<const std::byte> payload = std::as_bytes(std::span{msg.data});
    EncryptFrameToSendBuffer(std::as_bytes(std::span{header}), payload.first(first_part), rest > 0);
    for (uint64_t pos = first_part; pos < size;) {
        const uint64_t n = std::min(size - pos, MAX_FRAME);
        EncryptFrameToSendBuffer({}, payload.subspan(pos, n), pos + n < size);
        pos += n;
    }
    m_tx_type = msg.m_type;
    Release(msg.data);
    return true;
}

void V2Transport::EncryptFrameToSendBuffer(Span<const std::byte> prefix, Span<const std::byte> contents, bool more)
{
    const size_t start = m_tx_bytes.size();
    m_tx_bytes.resize(start + prefix.size() + contents.size() + BIP324Cipher::V3_EXPANSION);
    m_crypto.EncryptV3(BIP324Cipher::FrameHeader(/*ignore=*/false, more), prefix, contents, {},
                       Bytes(m_tx_bytes).subspan(start));
}

OutgoingBytes V2Transport::PeekBytesToSend(bool have_next_message) const noexcept
{
    LOCK(m_tx_mutex);
    return {Span<const uint8_t>{m_tx_bytes}.subspan(m_tx_sent),
            have_next_message && m_tx_state == SendState::ESTABLISHED, m_tx_type};
}

void V2Transport::MarkBytesSent(size_t bytes_sent) noexcept
{
    LOCK(m_tx_mutex);
    if (m_tx_state == SendState::KEY_QUEUED && bytes_sent != 0 && m_tx_sent == 0) {
        LogDebug(VLLog::NET, "start sending v2 handshake to peer=%d\n", m_peer_id);
    }
    m_tx_sent += bytes_sent;
    Assume(m_tx_sent <= m_tx_bytes.size());
    if (m_tx_sent == m_tx_bytes.size()) {
        m_tx_sent = 0;
        Release(m_tx_bytes);
    }
}

size_t V2Transport::SendMemoryUsage() const noexcept
{
    LOCK(m_tx_mutex);
    return 24 + HeapBlockSize(m_tx_bytes.capacity());
}
