/*
 * Turns one key exchange into the keys of both directions, then encrypts and decrypts packets with
 * them. DeriveSessionKeys has to come first: it fills the four optional ciphers, which the packet
 * methods dereference without a check of their own. Sending writes the encrypted length and then
 * the sealed header and contents into one output buffer. Receiving takes two calls, since the
 * caller needs the length to know how many more bytes to read; both packet forms then share
 * DecryptPacket and differ in how they read the header byte.
 */
#include <bip324.h>

#include <crypto/hkdf_sha256_32.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <util/check.h>
#include <util/secure_wipe.h>

#include <cstring>
#include <string>

namespace {
// The key-exchange salt: this fixed label, then the network's message start.
constexpr std::string_view SALT_LABEL{"bitcoin_v2_shared_secret"};
// Bits 0 to 5, which is what DECOY_FLAG (0x80) and MORE_FLAG (0x40) leave over.
constexpr std::byte HEADER_RESERVED_BITS{0x3F};
// The framed form's first frame carries at most 21 bytes ahead of the payload.
constexpr size_t MAX_FRAME_PREFIX = 32;
} // namespace

BIP324Cipher::BIP324Cipher(const CKey& key, Span<const std::byte> ent32)
    : m_ephemeral_key{key}, m_own_public_key{key.EllSwiftCreate(ent32)}
{
}

BIP324Cipher::BIP324Cipher(const CKey& key, const EllSwiftPubKey& pubkey)
    : m_ephemeral_key{key}, m_own_public_key{pubkey}
{
}

void BIP324Cipher::DeriveSessionKeys(const EllSwiftPubKey& their_pubkey, bool initiator)
{
    // The message start goes into the key derivation, so peers on different networks end up with
    // different keys and their packets fail authentication.
    DeriveSessionKeys(their_pubkey, initiator, Params().MessageStart());
}

void BIP324Cipher::DeriveSessionKeys(const EllSwiftPubKey& their_pubkey, bool initiator,
                                     const MessageStart& message_start)
{
    // Runs once per object: the private key is erased at the end, so a second derivation would
    // have nothing to work from.
    Assert(!IsInitialised());
    ECDHSecret secret = m_ephemeral_key.ComputeBIP324ECDHSecret(their_pubkey, m_own_public_key, initiator);

    std::string salt{SALT_LABEL};
    // Appended with an explicit size, so a zero byte in the message start would not cut it short.
    // The salt is 24 label bytes plus 4, 28 in all.
    salt.append(reinterpret_cast<const char*>(message_start.data()), message_start.size());
    CHKDF_HMAC_SHA256_L32 hkdf{reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), salt};
    SecureWipe(secret.data(), secret.size());

    std::array<std::byte, 32> okm;
    unsigned char* out = reinterpret_cast<unsigned char*>(okm.data());
    // Each call overwrites the same 32 bytes, so a result must be used before the next expand.
    const auto expand = [&](const char* info) { hkdf.Expand32(info, out); };

    // The labels name the sending side. The initiator sends with the initiator keys and the
    // responder receives with them, so one side's send cipher matches the other's receive cipher.
    expand("initiator_L");
    (initiator ? m_send_length_cipher : m_recv_length_cipher).emplace(okm, REKEY_INTERVAL);
    expand("initiator_P");
    (initiator ? m_send_packet_cipher : m_recv_packet_cipher).emplace(okm, REKEY_INTERVAL);
    expand("responder_L");
    (initiator ? m_recv_length_cipher : m_send_length_cipher).emplace(okm, REKEY_INTERVAL);
    expand("responder_P");
    (initiator ? m_recv_packet_cipher : m_send_packet_cipher).emplace(okm, REKEY_INTERVAL);
    expand("garbage_terminators");
    // One 32-byte output gives both terminators: the initiator sends bytes 0 to 15 and expects
    // bytes 16 to 31, the responder the reverse.
    const Span<const std::byte> first{okm.data(), GARBAGE_TERMINATOR_LEN};
    const Span<const std::byte> second{okm.data() + GARBAGE_TERMINATOR_LEN, GARBAGE_TERMINATOR_LEN};
    std::memcpy(m_send_terminator.data(), (initiator ? first : second).data(), GARBAGE_TERMINATOR_LEN);
    std::memcpy(m_recv_terminator.data(), (initiator ? second : first).data(), GARBAGE_TERMINATOR_LEN);
    // No choice by role here: both ends must arrive at the same session id.
    expand("session_id");
    m_session = okm;
    SecureWipe(okm.data(), okm.size());

    // The ephemeral key has done its only job; keeping it would let a later memory leak
    // reveal this session's keys.
    m_ephemeral_key = CKey{};
}

void BIP324Cipher::Encrypt(Span<const std::byte> contents, Span<const std::byte> aad, bool ignore,
                           Span<std::byte> output)
{
    Assert(output.size() == contents.size() + EXPANSION);
    Assert(contents.size() <= MAX_CONTENTS_LEN);
    const uint32_t len = static_cast<uint32_t>(contents.size());
    // Low byte first: 300 (0x12C) becomes 2C 01 00. The top byte needs no mask because the
    // assertion above keeps the length within 24 bits.
    const std::byte len_bytes[LENGTH_LEN]{std::byte(len & 0xFF), std::byte((len >> 8) & 0xFF), std::byte(len >> 16)};
    m_send_length_cipher->Crypt(len_bytes, output.first(LENGTH_LEN));
    const std::byte header[HEADER_LEN]{ignore ? DECOY_FLAG : std::byte{0}};
    m_send_packet_cipher->Encrypt(header, contents, aad, output.subspan(LENGTH_LEN));
}

// Call it once per packet, since each call advances the length cipher. The length has no tag of
// its own, so an altered one is not noticed here.
uint32_t BIP324Cipher::DecryptLength(Span<const std::byte> input)
{
    Assert(input.size() == LENGTH_LEN);
    std::byte buf[LENGTH_LEN];
    m_recv_length_cipher->Crypt(input, buf);
    return uint32_t(buf[0]) | (uint32_t(buf[1]) << 8) | (uint32_t(buf[2]) << 16);
}

bool BIP324Cipher::DecryptPacket(Span<const std::byte> input, Span<const std::byte> aad, std::byte& header,
                                 Span<std::byte> contents)
{
    std::byte hdr[HEADER_LEN];
    if (!m_recv_packet_cipher->Decrypt(input, aad, hdr, contents)) return false;
    // Written only after the tag has verified, so on failure the caller's header byte stays as it
    // was.
    header = hdr[0];
    return true;
}

bool BIP324Cipher::Decrypt(Span<const std::byte> input, Span<const std::byte> aad, bool& ignore,
                           Span<std::byte> contents)
{
    // With 100 bytes of contents the input is 117 (header, contents, tag): 117 + 3 == 100 + 20.
    Assert(input.size() + LENGTH_LEN == contents.size() + EXPANSION);
    std::byte header;
    if (!DecryptPacket(input, aad, header, contents)) return false;
    ignore = (header & DECOY_FLAG) != std::byte{0};
    return true;
}

void BIP324Cipher::EncryptV3(Span<const std::byte> contents, Span<const std::byte> aad, std::byte header,
                             Span<std::byte> output)
{
    EncryptV3(header, {}, contents, aad, output);
}

void BIP324Cipher::EncryptV3(std::byte header, Span<const std::byte> prefix, Span<const std::byte> contents,
                             Span<const std::byte> aad, Span<std::byte> output)
{
    Assert(output.size() == prefix.size() + contents.size() + V3_EXPANSION);
    Assert(prefix.size() + contents.size() <= MAX_AEAD_FRAME);
    // Keeps the copy below inside the stack buffer, which has room for the header byte and 32
    // more.
    Assert(prefix.size() <= MAX_FRAME_PREFIX);
    // The length counts prefix and contents together but not the header byte: a 21-byte prefix and
    // 1000 bytes of payload give 1021.
    uint64_t len = prefix.size() + contents.size();
    std::byte len_bytes[V3_LENGTH_LEN];
    for (unsigned i = 0; i < V3_LENGTH_LEN; ++i, len >>= 8) len_bytes[i] = std::byte(len & 0xFF);
    m_send_length_cipher->Crypt(len_bytes, output.first(V3_LENGTH_LEN));
    // Header byte and prefix form the first piece, so the payload is encrypted straight from
    // the caller's buffer.
    std::byte first[HEADER_LEN + MAX_FRAME_PREFIX];
    first[0] = header;
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!prefix.empty()) std::memcpy(first + HEADER_LEN, prefix.data(), prefix.size());
    m_send_packet_cipher->Encrypt(Span<const std::byte>{first, HEADER_LEN + prefix.size()}, contents, aad,
                                  output.subspan(V3_LENGTH_LEN));
}

void BIP324Cipher::EncryptV3Frame(Span<const std::byte> contents, Span<const std::byte> aad, bool ignore, bool more,
                                  Span<std::byte> output)
{
    EncryptV3(FrameHeader(ignore, more), {}, contents, aad, output);
}

std::byte BIP324Cipher::FrameHeader(bool ignore, bool more)
{
    return (ignore ? DECOY_FLAG : std::byte{0}) | (more ? MORE_FLAG : std::byte{0});
}

uint64_t BIP324Cipher::DecryptLengthV3(Span<const std::byte> input)
{
    Assert(input.size() == V3_LENGTH_LEN);
    std::byte buf[V3_LENGTH_LEN];
    m_recv_length_cipher->Crypt(input, buf);
    uint64_t len = 0;
    // Goes from the last byte, the most significant, down to the first. Testing before
    // decrementing lets the unsigned index stop cleanly after 0.
    for (unsigned i = V3_LENGTH_LEN; i-- > 0;) len = (len << 8) | uint64_t(buf[i]);
    // Any 64-bit value can come out; comparing it with MAX_AEAD_FRAME is left to the caller.
    return len;
}

bool BIP324Cipher::DecryptV3(Span<const std::byte> input, Span<const std::byte> aad, bool& ignore, bool& more,
                             Span<std::byte> contents)
{
    Assert(input.size() + V3_LENGTH_LEN == contents.size() + V3_EXPANSION);
    std::byte header;
    if (!DecryptPacket(input, aad, header, contents)) return false;
    ignore = (header & DECOY_FLAG) != std::byte{0};
    more = (header & MORE_FLAG) != std::byte{0};
    // The tag has already verified here, so `contents` and both flags are filled in even when a
    // reserved bit makes the result false.
    return (header & HEADER_RESERVED_BITS) == std::byte{0};
}
