#ifndef HALMIRET_BIP324_H
#define HALMIRET_BIP324_H

// The cryptographic state of one encrypted peer connection: our ephemeral key, the session keys
// derived from the ElligatorSwift key exchange, the garbage terminators, the session id and four
// stream ciphers (length and packet cipher for each direction, all rekeying every 224 uses).
//
// Two packet forms share the keys and cipher instances (lengths little-endian before encryption):
//   handshake form  length 3 bytes | header 1 byte | contents | tag 16 bytes   (EXPANSION 20)
//   framed form     length 8 bytes | header 1 byte | contents | tag 16 bytes   (V3_EXPANSION 25)
// The length is encrypted with the length cipher, header and contents with the packet cipher
// (associated data authenticated by the tag). Header bit 7 marks a decoy; in the framed form bit 6
// says more frames of the same message follow and bits 5 to 0 must be zero.
//
// Calls on one direction must follow the packets on the wire: for each packet the length
// operation, then the packet operation, because each cipher advances its own stream. No lock of
// its own: the transport uses the send direction under its send lock and the receive direction
// under its receive lock. Size preconditions are programming errors (assertions); authentication
// failures are false results, after which that direction is unusable.

#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <script/ellswift_pubkey.h>
#include <script/key.h>
#include <util/span.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

class BIP324Cipher
{
public:
    static constexpr uint32_t REKEY_INTERVAL = 224;
    static constexpr unsigned LENGTH_LEN = 3;
    static constexpr unsigned HEADER_LEN = 1;
    static constexpr unsigned TAG_LEN = ForwardSecureAEAD::EXPANSION;
    static constexpr unsigned EXPANSION = LENGTH_LEN + HEADER_LEN + TAG_LEN;
    static constexpr uint32_t MAX_CONTENTS_LEN = 0xFFFFFF;
    static constexpr unsigned V3_LENGTH_LEN = 8;
    static constexpr unsigned V3_EXPANSION = V3_LENGTH_LEN + HEADER_LEN + TAG_LEN;
    static constexpr uint32_t MAX_AEAD_FRAME = 0xFFFFFF;
    static constexpr unsigned GARBAGE_TERMINATOR_LEN = 16;
    static constexpr std::byte DECOY_FLAG{0x80};
    static constexpr std::byte MORE_FLAG{0x40};

    using MessageStart = std::array<uint8_t, 4>;

    /** Copies the key (kept in locked memory) and encodes its public key with the entropy. */
    BIP324Cipher(const CKey& key, Span<const std::byte> ent32);
    /** With our public key's encoding given, for fixed test scenarios. */
    BIP324Cipher(const CKey& key, const EllSwiftPubKey& pubkey);

    BIP324Cipher(const BIP324Cipher&) = delete;
    BIP324Cipher& operator=(const BIP324Cipher&) = delete;

    /** Derives every session secret from the peer's key, for this network's message start.
     *  Precondition: not yet initialised. Erases our private key. */
    void DeriveSessionKeys(const EllSwiftPubKey& their_pubkey, bool initiator);
    /** The same with the four message-start bytes given. */
    void DeriveSessionKeys(const EllSwiftPubKey& their_pubkey, bool initiator, const MessageStart& message_start);

    bool IsInitialised() const { return m_send_length_cipher.has_value(); }
    const EllSwiftPubKey& GetOurPubKey() const { return m_own_public_key; }
    Span<const std::byte> GetSessionID() const { return m_session; }
    Span<const std::byte> GetSendGarbageTerminator() const { return m_send_terminator; }
    Span<const std::byte> GetReceiveGarbageTerminator() const { return m_recv_terminator; }

    /** One handshake-form packet. output.size() == contents.size() + EXPANSION. */
    void Encrypt(Span<const std::byte> contents, Span<const std::byte> aad, bool ignore, Span<std::byte> output);
    /** The contents length of the next received handshake-form packet. */
    uint32_t DecryptLength(Span<const std::byte> input);
    /** `input` is the packet after its length field; contents.size() + EXPANSION == input.size() +
     *  LENGTH_LEN. False when authentication fails. `contents` may start one byte after
     *  `input` (in-place decryption). */
    [[nodiscard]] bool Decrypt(Span<const std::byte> input, Span<const std::byte> aad, bool& ignore,
                               Span<std::byte> contents);

    /** One framed packet with the given header byte. output.size() == contents.size() + V3_EXPANSION. */
    void EncryptV3(Span<const std::byte> contents, Span<const std::byte> aad, std::byte header, Span<std::byte> output);
    /** The same with the contents in two pieces, `prefix` (at most 32 bytes) then `contents`:
     *  a first frame's type and total ahead of the payload, without copying the payload. */
    void EncryptV3(std::byte header, Span<const std::byte> prefix, Span<const std::byte> contents,
                   Span<const std::byte> aad, Span<std::byte> output);
    void EncryptV3Frame(Span<const std::byte> contents, Span<const std::byte> aad, bool ignore, bool more,
                        Span<std::byte> output);
    /** The framed header byte: DECOY_FLAG if ignore, MORE_FLAG if more. */
    static std::byte FrameHeader(bool ignore, bool more);
    /** The contents length of the next received framed packet. */
    uint64_t DecryptLengthV3(Span<const std::byte> input);
    /** As Decrypt for the framed form; also false when a reserved header bit is set. */
    [[nodiscard]] bool DecryptV3(Span<const std::byte> input, Span<const std::byte> aad, bool& ignore, bool& more,
                                 Span<std::byte> contents);

private:
    std::optional<FSChaCha20> m_send_length_cipher;
    std::optional<FSChaCha20> m_recv_length_cipher;
    std::optional<ForwardSecureAEAD> m_send_packet_cipher;
    std::optional<ForwardSecureAEAD> m_recv_packet_cipher;

    CKey m_ephemeral_key;
    EllSwiftPubKey m_own_public_key;

    std::array<std::byte, 32> m_session{};
    std::array<std::byte, GARBAGE_TERMINATOR_LEN> m_send_terminator{};
    std::array<std::byte, GARBAGE_TERMINATOR_LEN> m_recv_terminator{};

    [[nodiscard]] bool DecryptPacket(Span<const std::byte> input, Span<const std::byte> aad, std::byte& header,
                                     Span<std::byte> contents);
};

#endif // HALMIRET_BIP324_H
