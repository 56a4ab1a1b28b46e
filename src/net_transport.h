#ifndef HALMIRET_NET_TRANSPORT_H
#define HALMIRET_NET_TRANSPORT_H

// The transport of a peer connection: bytes in and out on the socket side, whole messages on the
// message side. Every connection runs V2Transport: the BIP 324 handshake, then the framed mode.
//
// Bytes on the wire from each side, in order:
//   public key      64 bytes (ElligatorSwift)
//   garbage         0 to 4,095 random bytes
//   terminator      16 bytes
//   version packet  handshake form (3-byte length), associated data = the garbage just sent
//   frames          framed form (8-byte length) only, from then on
// A peer may send decoy packets before its version packet and decoy frames at any time; this node
// sends none. An inbound peer that starts with a plain "version" header is refused before
// anything is sent to it.
//
// Frame contents (after decryption; lengths little-endian):
//   first frame   type (1 byte short id, or 0x00 + 12-byte field) | total payload 8 bytes | payload part
//   later frames  payload part
// Every frame but the last of a message carries MORE_FLAG; at most MAX_AEAD_FRAME contents bytes
// each. Memory per peer stays near one message: a frame's length is checked, before the frame is
// buffered, against the longest frame any valid message needs (so a decoy longer than that is
// refused too); a first frame's announced total is checked against its type's payload limit
// before more frames are taken; packets are decrypted in place and the payload buffer is handed
// to the received message without a copy. Besides, the storage of one earlier large message of
// the peer may be kept for its next one (see RecycleReceiveBuffer).
//
// Thread safety: the receive side is guarded by m_rx_mutex, the send side by m_tx_mutex, the kept
// receive buffer by m_spare_mutex; all operations may be called from any thread. When two are
// needed m_rx_mutex is taken first.
// Protocol errors make AcceptBytes return false (after a debug line in the "net" category); no
// exception crosses this interface.

#include <bip324.h>
#include <node/connection_types.h>
#include <util/span.h>
#include <util/streams.h>
#include <util/sync.h>
#include <util/uint256.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/** A peer's identifier, unique for the life of the process. */
using NodeId = int64_t;

/** What a transport reports about itself. */
struct TransportInfo {
    TransportProtocolType protocol_type;
    std::optional<uint256> session;
};

/** A received message. */
class CNetMessage
{
public:
    DataStream m_payload;
    std::chrono::microseconds m_time{0};
    uint64_t m_payload_size{0};
    uint64_t m_wire_size{0};
    std::string m_type;

    explicit CNetMessage(DataStream&& payload) : m_payload{std::move(payload)} {}
    CNetMessage(CNetMessage&&) = default;
    CNetMessage& operator=(CNetMessage&&) = default;
    CNetMessage(const CNetMessage&) = delete;
    CNetMessage& operator=(const CNetMessage&) = delete;
};

/** A message to send. Move-only: payloads can be large, so copies are made on purpose. */
struct CSerializedNetMsg {
    std::vector<unsigned char> data;
    std::string m_type;

    CSerializedNetMsg() = default;
    CSerializedNetMsg(CSerializedNetMsg&&) = default;
    CSerializedNetMsg& operator=(CSerializedNetMsg&&) = default;
    CSerializedNetMsg(const CSerializedNetMsg&) = delete;
    CSerializedNetMsg& operator=(const CSerializedNetMsg&) = delete;

    CSerializedNetMsg Copy() const
    {
        CSerializedNetMsg copy;
        copy.data = data;
        copy.m_type = m_type;
        return copy;
    }

    /** The record itself (56 bytes), its type text when stored outside the record, and its
     *  payload storage, each heap block rounded as the allocator does. */
    uint64_t GetMemoryUsage() const noexcept;
};

namespace transport_detail {
/** The heap block the allocator hands out for n bytes: 0 for 0, else (n + 31) rounded down to 16. */
constexpr uint64_t HeapBlockSize(uint64_t n) { return n == 0 ? 0 : (n + 31) & ~uint64_t{15}; }
} // namespace transport_detail

/** The next bytes a transport has to write: a view into its send buffer, valid until the next
 *  send-side call; whether more will follow; and the type of the message they belong to (empty
 *  while only handshake bytes are pending). */
struct OutgoingBytes {
    Span<const uint8_t> bytes;
    bool more;
    const std::string& message_type;
};

class Transport
{
public:
    virtual ~Transport() = default;

    virtual TransportInfo QueryInfo() const noexcept = 0;

    // Receive side.

    /** Whether a complete message waits to be taken. */
    virtual bool HasCompleteMessage() const noexcept = 0;
    /** Consumes a prefix of `msg_bytes` (advancing it). False is a protocol violation: disconnect
     *  and drop the rest. True with bytes left means a complete message must be taken first. */
    [[nodiscard]] virtual bool AcceptBytes(Span<const uint8_t>& msg_bytes) noexcept = 0;
    /** Precondition: HasCompleteMessage(). `reject` is always set to false. */
    virtual CNetMessage GetReceivedMessage(std::chrono::microseconds time, bool& reject) noexcept = 0;
    /** Hands back the storage of a received message once it is processed, from any thread; the
     *  transport may keep it for a later large message of the same peer. */
    virtual void RecycleReceiveBuffer(SerializeData&& buffer) noexcept = 0;

    // Send side.

    /** True when the message was taken (its payload is then moved out, leaving `msg.data`
     *  empty without storage); false, with `msg` unchanged, when the transport cannot take it
     *  now or, see IsOversizedMessage, ever. */
    [[nodiscard]] virtual bool QueueMessage(CSerializedNetMsg& msg) noexcept = 0;
    /** Whether QueueMessage will always refuse this message because of its size. */
    virtual bool IsOversizedMessage(const CSerializedNetMsg& msg) noexcept = 0;

    /** `have_next_message`: the caller holds another message; `more` is then true only if the
     *  transport could take it once these bytes are gone. */
    virtual OutgoingBytes PeekBytesToSend(bool have_next_message) const noexcept = 0;
    /** The first `bytes_sent` bytes of the last PeekBytesToSend were written. */
    virtual void MarkBytesSent(size_t bytes_sent) noexcept = 0;
    /** Memory held by the send side. */
    virtual size_t SendMemoryUsage() const noexcept = 0;

    /** Whether to retry a closed connection with a plain transport: never, here. */
    virtual bool WantsPlainReconnect() const noexcept = 0;
};

namespace transport_detail {
/** An allocator whose resize leaves new bytes uninitialised: send buffers are grown and then
 *  overwritten by the cipher at once, so zero-filling them first would be wasted work. */
template <typename T>
struct UninitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <typename U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
} // namespace transport_detail

class V2Transport final : public Transport
{
public:
    /** The most garbage this node sends and accepts; with the terminator, the most it scans. */
    static constexpr uint32_t MAX_GARBAGE_LEN = 4095;
    static constexpr uint32_t MAX_GARBAGE_AND_TERMINATOR = MAX_GARBAGE_LEN + BIP324Cipher::GARBAGE_TERMINATOR_LEN;
    /** The contents of the version packet we send. */
    static constexpr std::array<std::byte, 1> VERSION_PACKET_CONTENTS{std::byte{0x03}};
    /** Bytes of a plain "version" header that tell a plain peer apart: message start, then the
     *  command field. */
    static constexpr size_t PLAIN_PREFIX_LEN = 16;
    /** The largest reserve ahead of the bytes that have arrived. */
    static constexpr size_t MAX_RESERVE_AHEAD = 256 * 1024;

    /** With a fresh key, entropy and random garbage. */
    V2Transport(NodeId nodeid, bool initiating) noexcept;
    /** With the given key, entropy and garbage (at most MAX_GARBAGE_LEN bytes). */
    V2Transport(NodeId nodeid, bool initiating, const CKey& key, Span<const std::byte> ent32,
                std::vector<uint8_t> garbage) noexcept;
    /** With the given key and its public key's encoding already made (the encoding costs as
     *  much as a handshake's key agreement), for fixed scenarios that build many transports. */
    V2Transport(NodeId nodeid, bool initiating, const CKey& key, const EllSwiftPubKey& pubkey,
                std::vector<uint8_t> garbage) noexcept;

    V2Transport(const V2Transport&) = delete;
    V2Transport& operator=(const V2Transport&) = delete;

    TransportInfo QueryInfo() const noexcept override;
    bool HasCompleteMessage() const noexcept override;
    [[nodiscard]] bool AcceptBytes(Span<const uint8_t>& msg_bytes) noexcept override;
    CNetMessage GetReceivedMessage(std::chrono::microseconds time, bool& reject) noexcept override;
    void RecycleReceiveBuffer(SerializeData&& buffer) noexcept override;
    [[nodiscard]] bool QueueMessage(CSerializedNetMsg& msg) noexcept override;
    bool IsOversizedMessage(const CSerializedNetMsg& msg) noexcept override;
    OutgoingBytes PeekBytesToSend(bool have_next_message) const noexcept override;
    void MarkBytesSent(size_t bytes_sent) noexcept override;
    size_t SendMemoryUsage() const noexcept override;
    bool WantsPlainReconnect() const noexcept override { return false; }

    /** The largest framed packet accepted: no valid first frame is longer than the longest type
     *  encoding, the total and the largest payload, and no later frame longer than a frame. */
    static uint64_t MaxFrameContents();

    enum class RecvState : uint8_t {
        AWAIT_KEY_OR_PLAIN,
        AWAIT_KEY,
        AWAIT_GARBAGE_TERMINATOR,
        AWAIT_VERSION_PACKET,
        AWAIT_FRAME,
        FRAMED_MESSAGE_READY,
    };
    enum class SendState : uint8_t {
        UNDECIDED,
        KEY_QUEUED,
        ESTABLISHED,
    };

private:
    using RxBuffer = SerializeData;
    using TxBuffer = std::vector<uint8_t, transport_detail::UninitAllocator<uint8_t>>;

    BIP324Cipher m_crypto;
    const bool m_is_initiator;
    const NodeId m_peer_id;

    mutable Mutex m_rx_mutex;
    uint64_t m_packet_len GUARDED_BY(m_rx_mutex){0};
    RxBuffer m_rx_bytes GUARDED_BY(m_rx_mutex);
    /** The peer's garbage, authenticated by its first packet. Packets are decrypted in place in
     *  m_rx_bytes, so no separate contents buffer is kept. */
    RxBuffer m_rx_aad GUARDED_BY(m_rx_mutex);
    /** The message being assembled: m_frame_payload[m_frame_offset..] is its payload so far
     *  (the first frame's buffer is kept whole and moved into the message, never copied). */
    RxBuffer m_frame_payload GUARDED_BY(m_rx_mutex);
    size_t m_frame_offset GUARDED_BY(m_rx_mutex){0};
    uint64_t m_frame_total GUARDED_BY(m_rx_mutex){0};
    std::string m_frame_type GUARDED_BY(m_rx_mutex);
    bool m_assembling GUARDED_BY(m_rx_mutex){false};
    RecvState m_rx_state GUARDED_BY(m_rx_mutex);

    /** The storage of a processed large message, kept for the next packet longer than the
     *  reserve ahead: a block's worth of pages is then neither faulted in, grown step by step,
     *  nor wiped and unmapped per block. One buffer at most, and only one this peer filled
     *  before, so it adds nothing to what the peer can make us hold. Its own lock: the message
     *  handler hands buffers back while the receive side may be decrypting. Taken after
     *  m_rx_mutex when both are held. */
    mutable Mutex m_spare_mutex;
    RxBuffer m_spare GUARDED_BY(m_spare_mutex);

    mutable Mutex m_tx_mutex;
    TxBuffer m_tx_bytes GUARDED_BY(m_tx_mutex);
    size_t m_tx_sent GUARDED_BY(m_tx_mutex){0};
    std::vector<uint8_t> m_own_garbage GUARDED_BY(m_tx_mutex);
    std::string m_tx_type GUARDED_BY(m_tx_mutex);
    SendState m_tx_state GUARDED_BY(m_tx_mutex);

    // The receive side; those that touch the send side also take m_tx_mutex.
    size_t BytesWanted() const EXCLUSIVE_LOCKS_REQUIRED(m_rx_mutex);
    [[nodiscard]] bool ProcessReceivedMaybeV1Bytes() EXCLUSIVE_LOCKS_REQUIRED(m_rx_mutex);
    [[nodiscard]] bool ProcessReceivedKeyBytes() EXCLUSIVE_LOCKS_REQUIRED(m_rx_mutex);
    [[nodiscard]] bool ProcessReceivedGarbageBytes() EXCLUSIVE_LOCKS_REQUIRED(m_rx_mutex);
    [[nodiscard]] bool ProcessReceivedPacketBytes() EXCLUSIVE_LOCKS_REQUIRED(m_rx_mutex);
    [[nodiscard]] bool ProcessReceivedV3PacketBytes() EXCLUSIVE_LOCKS_REQUIRED(m_rx_mutex);
    [[nodiscard]] bool AssembleV3FirstFrame(size_t contents_len) EXCLUSIVE_LOCKS_REQUIRED(m_rx_mutex);
    [[nodiscard]] bool FinishV3Assembly(bool more) EXCLUSIVE_LOCKS_REQUIRED(m_rx_mutex);
    uint64_t AssembledSize() const EXCLUSIVE_LOCKS_REQUIRED(m_rx_mutex)
    {
        return m_frame_payload.size() - m_frame_offset;
    }
    void ResetAssembly() EXCLUSIVE_LOCKS_REQUIRED(m_rx_mutex);
    /** Moves the bytes so far into the kept buffer if it holds at least `needed` bytes. */
    [[nodiscard]] bool TakeSpare(size_t needed) EXCLUSIVE_LOCKS_REQUIRED(m_rx_mutex);

    // The send side.
    void QueueHandshake() EXCLUSIVE_LOCKS_REQUIRED(m_tx_mutex);
    void EncryptFrameToSendBuffer(Span<const std::byte> prefix, Span<const std::byte> contents, bool more)
        EXCLUSIVE_LOCKS_REQUIRED(m_tx_mutex);
};

#endif // HALMIRET_NET_TRANSPORT_H
