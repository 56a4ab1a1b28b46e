/*
 * Turns destinations and keys into text and back, with Base58 and Bech32 as the two outer codings.
 * Writing an address visits the destination with an encoder that picks prefix, checksum kind and
 * witness version; reading first picks a decoder by the text's leading characters, then checks
 * checksum, prefix, length and version before building a destination. Key text follows one pattern
 * in both directions: network prefix, fixed-size payload, checksum. The forms without an
 * AddressParams argument take the prefixes from SelectedAddressParams(), so text written under one
 * network's parameters is to be read under the same ones.
 */
#include <script/key_io.h>

#include <script/address_params.h>
#include <script/modernsig.h>
#include <util/base58.h>
#include <util/bech32.h>
#include <util/check.h>
#include <util/secure_wipe.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

namespace {

using SecureBytes = std::vector<unsigned char, secure_allocator<unsigned char>>;

// Address text is read with a limit that fits the longest ML-DSA address (655 characters);
// the error locator keeps the limit for which the checksum guarantees hold.
constexpr size_t ADDRESS_TEXT_LIMIT = 700;
constexpr size_t ERROR_LOCATION_LIMIT = 90;
// Applied both when writing and when reading, so an address that can be written can be read back.
// At the limit, 401 bytes are 3208 bits, or 642 five-bit values; separator and checksum add 7
// characters, which leaves room for the prefix below ADDRESS_TEXT_LIMIT.
constexpr size_t MAX_MODERN_ADDRESS_SCRIPT = 401;

/** Wipes a decoded payload however the decoder leaves the function; the whole capacity, since a
 *  failed checksum clears the vector without overwriting its bytes. */
struct PayloadWiper {
    std::vector<unsigned char>& data;
    ~PayloadWiper()
    {
        // A vector that has allocated nothing may have a null data pointer, so there is nothing to
        // wipe.
        if (data.capacity() != 0) SecureWipe(data.data(), data.capacity());
    }
};

// The size test must come first: std::equal reads as many bytes of data as the prefix has. An
// empty prefix matches everything.
bool StartsWith(const std::vector<unsigned char>& data, const std::vector<unsigned char>& prefix)
{
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// The version stands in front as one five-bit value of its own and is not regrouped with the
// program. A 20-byte program thus gives 1 + 32 values, a 32-byte one 1 + 52, the last value
// padded. Range checks on version and program are up to the caller.
std::string EncodeWitness(bech32::Encoding encoding, const std::string& hrp, int version, std::span<const unsigned char> program)
{
    std::vector<uint8_t> data = {static_cast<uint8_t>(version)};
    data.reserve(1 + (program.size() * 8 + 4) / 5);
    (void)RegroupBits(8, 5, true, program, data); // from 8 to 5 bits with padding cannot fail
    return bech32::EncodeWithChecksum(encoding, hrp, data);
}

// Visitor with one overload for each kind of destination; an empty string means the kind, or this
// particular value, has no address. It keeps a reference to the parameters, so it must not outlive
// them.
class DestinationEncoder
{
public:
    explicit DestinationEncoder(const AddressParams& params) : m_params(params) {}

    std::string operator()(const CNoDestination&) const { return {}; }
    std::string operator()(const PubKeyDestination&) const { return {}; }
    std::string operator()(const PKHash& id) const { return Base58Payload(m_params.pubkey_address_prefix, id); }
    std::string operator()(const ScriptHash& id) const { return Base58Payload(m_params.script_address_prefix, id); }
    std::string operator()(const WitnessV0KeyHash& id) const
    {
        // Version 0 is closed with the Bech32 constant, later versions with Bech32m.
        // DecodeBech32Address rejects the opposite pairing, so the two sides must change together.
        return EncodeWitness(bech32::Encoding::BECH32, m_params.bech32_hrp, 0, std::span{id.begin(), id.end()});
    }
    std::string operator()(const WitnessV0ScriptHash& id) const
    {
        return EncodeWitness(bech32::Encoding::BECH32, m_params.bech32_hrp, 0, std::span{id.begin(), id.end()});
    }
    std::string operator()(const WitnessV1Taproot& tap) const
    {
        return EncodeWitness(bech32::Encoding::BECH32M, m_params.bech32_hrp, 1, std::span{tap.begin(), tap.end()});
    }
    std::string operator()(const WitnessUnknown& id) const
    {
        const auto& program = id.GetWitnessProgram();
        // These are the bounds the decoder enforces for unknown programs. Without them a value
        // built elsewhere could yield text that AddressToDestination refuses; version 0 would also
        // get the wrong checksum here.
        if (id.GetWitnessVersion() < 1 || id.GetWitnessVersion() > 16 || program.size() < 2 || program.size() > 40) return {};
        return EncodeWitness(bech32::Encoding::BECH32M, m_params.bech32_hrp, static_cast<int>(id.GetWitnessVersion()), program);
    }
    std::string operator()(const ModernSigDestination& dest) const
    {
        const CScript& script = dest.GetScript();
        if (script.size() > MAX_MODERN_ADDRESS_SCRIPT || !IsModernSigScript(script)) return {};
        std::vector<uint8_t> data;
        data.reserve((script.size() * 8 + 4) / 5);
        // From 8 to 5 bits with padding cannot fail.
        (void)RegroupBits(8, 5, true, std::span<const unsigned char>{script.data(), script.size()}, data);
        return bech32::EncodeWithChecksum(bech32::Encoding::BECH32, m_params.bech32_hrp, data);
    }

private:
    const AddressParams& m_params;

    // The checksum covers prefix and hash together, so changing the network prefix changes the end
    // of the text as well.
    template <typename Hash>
    static std::string Base58Payload(const std::vector<unsigned char>& prefix, const Hash& hash)
    {
        std::vector<unsigned char> data = prefix;
        data.insert(data.end(), hash.begin(), hash.end());
        return EncodeBase58WithChecksum(data);
    }
};

// Chooses a decoder and says nothing about validity: the separator and the rest of the text are
// not looked at. Only the text is lowered, so hrp must be in lower case already; mixed case is
// left for the Bech32 decoder to judge.
bool IsBech32Text(const std::string& str, const std::string& hrp)
{
    if (str.size() < hrp.size()) return false;
    for (size_t i = 0; i < hrp.size(); ++i) {
        char c = str[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != hrp[i]) return false;
    }
    return true;
}

const char* Unit(size_t n) { return n == 1 ? "byte" : "bytes"; }

CTxDestination DecodeBase58Address(const std::string& str, const AddressParams& params, std::string& error_str)
{
    std::vector<unsigned char> data;
    // The limit of 21 bytes fits a one-byte prefix and a 20-byte hash.
    if (DecodeBase58WithChecksum(str, data, 21)) {
        const auto& pkh = params.pubkey_address_prefix;
        const auto& sh = params.script_address_prefix;
        if (data.size() == 20 + pkh.size() && StartsWith(data, pkh)) {
            return PKHash(uint160(std::span<const unsigned char>{data.data() + pkh.size(), 20}));
        }
        if (data.size() == 20 + sh.size() && StartsWith(data, sh)) {
            return ScriptHash(uint160(std::span<const unsigned char>{data.data() + sh.size(), 20}));
        }
        // Reached only when neither exact form matched, so a known prefix here means the hash has
        // the wrong length.
        if (StartsWith(data, sh) || StartsWith(data, pkh)) {
            error_str = "Invalid length for Base58 address (P2PKH or P2SH)";
        } else {
            error_str = "Invalid or unsupported Base58-encoded address.";
        }
        return CNoDestination();
    }
    // The second pass, without checksum, serves only to choose the message: text that is Base58 at
    // all gets the checksum or length message, anything else the general one. The decoded bytes
    // are not used.
    if (DecodeBase58(str, data, 100)) {
        error_str = "Invalid checksum or length of Base58 address (P2PKH or P2SH)";
    } else {
        error_str = "Invalid or unsupported Segwit (Bech32) or Base58 encoding.";
    }
    return CNoDestination();
}

CTxDestination DecodeBech32Address(const std::string& str, const AddressParams& params, std::string& error_str,
                                   std::vector<int>* error_locations)
{
    const bech32::Decoded dec = bech32::DecodeText(str, ADDRESS_TEXT_LIMIT);
    if (dec.encoding == bech32::Encoding::NONE) {
        // Text of 91 to 700 characters gets the plain message. Text of 90 or less goes to the
        // locator, and so does text above 700, where the locator's own length limit supplies the
        // message.
        if (str.size() > ERROR_LOCATION_LIMIT && str.size() <= ADDRESS_TEXT_LIMIT) {
            // Long ML-DSA addresses are legitimate here, so "too long" would be wrong, and the
            // checksum cannot place errors reliably at this length.
            error_str = "Invalid checksum";
            // The caller's vector may still hold positions from an earlier call, which would point
            // at characters of another text.
            if (error_locations) error_locations->clear();
            return CNoDestination();
        }
        auto [msg, locations] = bech32::FindErrors(str, ERROR_LOCATION_LIMIT);
        error_str = std::move(msg);
        if (error_locations) *error_locations = std::move(locations);
        return CNoDestination();
    }
    // Must stay ahead of the read of dec.data[0] below.
    if (dec.data.empty()) {
        error_str = "Empty Bech32 data section";
        return CNoDestination();
    }
    // The routing check compared only the leading characters, so with "ab" expected, text starting
    // "abc1" still arrives here and is turned away by the full comparison.
    if (dec.hrp != params.bech32_hrp) {
        error_str = tinyformat::format("Invalid or unsupported prefix for Segwit (Bech32) address (expected %s, got %s).",
                              params.bech32_hrp, dec.hrp);
        return CNoDestination();
    }
    {
        // The ML-DSA script address: the script itself, whichever checksum constant closes it.
        std::vector<unsigned char> script_bytes;
        // All values are regrouped, the first included, because this form has no version. It has
        // to run before the version checks, which would take the script's first five bits for a
        // witness version. A mismatch is no error; the text is then read as a witness address.
        if (RegroupBits(5, 8, false, dec.data, script_bytes) && script_bytes.size() <= MAX_MODERN_ADDRESS_SCRIPT) {
            const CScript script(script_bytes.begin(), script_bytes.end());
            if (IsModernSigScript(script)) return ModernSigDestination(script);
        }
    }
    const int version = dec.data[0];
    // After this chain the version and checksum kind agree: 0 with Bech32, 1 and above with
    // Bech32m. Where taproot cannot activate, all of the later versions are refused, not just
    // version 1.
    if (version != 0 && dec.encoding == bech32::Encoding::BECH32M) {
        if (!params.taproot_can_activate) {
            error_str = "Bech32m / Taproot addresses are not valid on this chain.";
            return CNoDestination();
        }
    } else if (version != 0 && dec.encoding == bech32::Encoding::BECH32) {
        error_str = "Version 1+ witness address must use Bech32m checksum";
        return CNoDestination();
    } else if (version == 0 && dec.encoding == bech32::Encoding::BECH32M) {
        error_str = "Version 0 witness address must use Bech32 checksum";
        return CNoDestination();
    }
    std::vector<unsigned char> program;
    // Without padding allowed, leftover bits must be fewer than five and zero. For a 32-byte
    // program, 52 values carry 260 bits, of which 4 are left over.
    if (!RegroupBits(5, 8, false, std::span{dec.data}.subspan(1), program)) {
        error_str = "Invalid padding in Bech32 data section";
        return CNoDestination();
    }
    const size_t n = program.size();
    // Version 0 ends in this block: a size other than 20 or 32 is an error and does not become
    // WitnessUnknown.
    if (version == 0) {
        if (n == 20) return WitnessV0KeyHash(uint160(program));
        if (n == 32) return WitnessV0ScriptHash(uint256(program));
        error_str = tinyformat::format("Invalid Bech32 v0 address program size (%d %s), per BIP141", n, Unit(n));
        return CNoDestination();
    }
    // The specific kinds are tried before the general one, since WitnessUnknown would accept their
    // version and size too. Version 1 with another length falls through and stays readable.
    if (version == 1 && n == 32) return WitnessV1Taproot(XOnlyPubKey(program));
    if (IsPayToAnchorProgram(version, program)) return PayToAnchor();
    // A five-bit value reaches 31, so 17 to 31 can occur in text with a correct checksum.
    if (version > 16) {
        error_str = "Invalid Bech32 address witness version";
        return CNoDestination();
    }
    if (n < 2 || n > 40) {
        error_str = tinyformat::format("Invalid Bech32 address program size (%d %s)", n, Unit(n));
        return CNoDestination();
    }
    return WitnessUnknown(static_cast<unsigned int>(version), program);
}

} // namespace

namespace {

/** The longest prefix any network uses for its private keys. */
constexpr size_t MAX_SECRET_PREFIX{4};
constexpr size_t SECRET_SIZE{32};
// Room for prefix, secret, compression byte and a four-byte checksum: 4 + 32 + 1 + 4 = 41 bytes
// before Base58. Being a compile-time constant, it allows fixed stack buffers.
constexpr size_t MAX_SECRET_TEXT{Base58MaxLength(MAX_SECRET_PREFIX + SECRET_SIZE + 1 + 4)};

/** The WIF text of `key` into `out`; its length. The payload lives only on the stack, wiped. */
size_t EncodeSecretInto(const CKey& key, std::span<char, MAX_SECRET_TEXT> out)
{
    Assert(key.IsValid());
    const std::vector<unsigned char>& prefix = SelectedAddressParams().secret_key_prefix;
    // Guards the fixed array below: a longer prefix or secret would be written past its 37 bytes.
    Assert(prefix.size() <= MAX_SECRET_PREFIX && key.size() == SECRET_SIZE);
    std::array<unsigned char, MAX_SECRET_PREFIX + SECRET_SIZE + 1> data;
    size_t size = std::copy(prefix.begin(), prefix.end(), data.begin()) - data.begin();
    size = std::copy(key.begin(), key.end(), data.begin() + size) - data.begin();
    // The trailing 1 marks a key whose public key is compressed; DecodeSecret recognises it by the
    // extra length and this value.
    if (key.IsCompressed()) data[size++] = 1;
    const size_t length = EncodeBase58WithChecksum(std::span{data}.first(size), out);
    SecureWipe(data.data(), data.size());
    return length;
}

} // namespace

// The text is built on the stack and wiped there once copied; the returned string is the caller's
// to look after.
std::string EncodeSecret(const CKey& key)
{
    std::array<char, MAX_SECRET_TEXT> text;
    const size_t length = EncodeSecretInto(key, text);
    std::string result{text.data(), length};
    SecureWipe(text.data(), text.size());
    return result;
}

// Grows out to the longest possible text, encodes in place, then cuts back to the real length;
// what was there before stays in front. The span must be taken after the resize, which may move
// the buffer.
void AppendSecret(const CKey& key, SecureString& out)
{
    const size_t start = out.size();
    out.resize(start + MAX_SECRET_TEXT);
    const size_t length = EncodeSecretInto(key, std::span{out}.subspan(start).first<MAX_SECRET_TEXT>());
    out.resize(start + length);
}

CKey DecodeSecret(const std::string& str)
{
    CKey key;
    std::vector<unsigned char> data;
    // Declared after data, so it is destroyed first and wipes the buffer while the vector still
    // owns it.
    const PayloadWiper wiper{data};
    if (DecodeBase58WithChecksum(str, data, 34)) {
        const auto& prefix = SelectedAddressParams().secret_key_prefix;
        // With a one-byte prefix, 33 bytes mean an uncompressed key and 34 a compressed one, the
        // latter only if the last byte is 1. Anything else leaves the key as constructed, which is
        // how failure is reported.
        if ((data.size() == 32 + prefix.size() || (data.size() == 33 + prefix.size() && data.back() == 1)) &&
            StartsWith(data, prefix)) {
            const bool compressed = data.size() == 33 + prefix.size();
            key.SetSecret(std::span<const unsigned char>{data.data() + prefix.size(), 32}, compressed);
        }
    }
    return key;
}

std::string EncodeExtendedKey(const CExtKey& key)
{
    const auto& prefix = SelectedAddressParams().ext_secret_key_prefix;
    // The serialised secret sits in the secure allocator's memory, so no PayloadWiper is needed
    // here.
    SecureBytes data(prefix.begin(), prefix.end());
    const size_t size = data.size();
    // Encode writes through a bare pointer, so the space must exist before the call.
    data.resize(size + CExtKey::ENCODED_SIZE);
    key.Encode(data.data() + size);
    return EncodeBase58WithChecksum(data);
}

CExtKey DecodeExtendedKey(const std::string& str)
{
    CExtKey key;
    std::vector<unsigned char> data;
    const PayloadWiper wiper{data};
    // A BIP 32 serialisation is 78 bytes, its four version bytes included; those are the prefix
    // checked below, and Decode gets only what follows them.
    if (DecodeBase58WithChecksum(str, data, 78)) {
        const auto& prefix = SelectedAddressParams().ext_secret_key_prefix;
        if (data.size() == CExtKey::ENCODED_SIZE + prefix.size() && StartsWith(data, prefix)) {
            key.Decode(data.data() + prefix.size());
        }
    }
    return key;
}

std::string EncodeExtendedPubKey(const CExtPubKey& key)
{
    std::vector<unsigned char> data = SelectedAddressParams().ext_public_key_prefix;
    const size_t size = data.size();
    data.resize(size + CExtPubKey::ENCODED_SIZE);
    key.Encode(data.data() + size);
    return EncodeBase58WithChecksum(data);
}

// Works as DecodeExtendedKey does, but without a wiper, since the payload is public. On failure
// the default-constructed key comes back.
CExtPubKey DecodeExtendedPubKey(const std::string& str)
{
    CExtPubKey key;
    std::vector<unsigned char> data;
    if (DecodeBase58WithChecksum(str, data, 78)) {
        const auto& prefix = SelectedAddressParams().ext_public_key_prefix;
        if (data.size() == CExtPubKey::ENCODED_SIZE + prefix.size() && StartsWith(data, prefix)) {
            key.Decode(data.data() + prefix.size());
        }
    }
    return key;
}

std::string DestinationToAddress(const CTxDestination& dest)
{
    return std::visit(DestinationEncoder(SelectedAddressParams()), dest);
}

// The prefix decides once: text that looks like Bech32 and fails is not tried as Base58, so the
// message fits the format the user meant. Clearing error_msg first leaves it empty on success.
CTxDestination AddressToDestination(const std::string& str, const AddressParams& params, std::string& error_msg,
                                    std::vector<int>* error_locations)
{
    error_msg.clear();
    if (IsBech32Text(str, params.bech32_hrp)) return DecodeBech32Address(str, params, error_msg, error_locations);
    return DecodeBase58Address(str, params, error_msg);
}

CTxDestination AddressToDestination(const std::string& str, std::string& error_msg, std::vector<int>* error_locations)
{
    return AddressToDestination(str, SelectedAddressParams(), error_msg, error_locations);
}

CTxDestination AddressToDestination(const std::string& str)
{
    std::string error_msg;
    return AddressToDestination(str, error_msg);
}

// Runs the whole decoding and drops the message, so it accepts exactly what AddressToDestination
// can read for these parameters.
bool IsValidAddressString(const std::string& str, const AddressParams& params)
{
    std::string error_msg;
    return IsValidDestination(AddressToDestination(str, params, error_msg));
}

bool IsValidAddressString(const std::string& str) { return IsValidAddressString(str, SelectedAddressParams()); }
