// The byte form of a PSBT: the magic, the global map, one map per input and per output. Every
// entry is a length-prefixed key (its type first) and a length-prefixed value; a zero-length key
// ends a map.
//
// The reader refuses the first fault with a fixed message. It never allocates ahead of the bytes
// present: byte strings and lists grow in bounded steps (util/serialize.h), so a huge claimed
// length with little data ends at "end of data". The writer emits fields in the order of their
// sorted containers.

#include <psbt.h>

#include <util/serialize.h>

#include <cstring>
#include <set>

namespace {

using Bytes = std::vector<unsigned char>;

// ---- reading helpers

Bytes ReadBytes(DataStream& s)
{
    // The vector's own length prefix is read first, so this fits keys as well as values that are
    // plain byte strings.
    Bytes v;
    s >> v;
    return v;
}

/** Reads the compact-size length of an Exact value, then the object, which must use that many
 *  bytes exactly. */
template <typename T, typename Read>
void ReadExact(DataStream& s, T& obj, Read read)
{
    // The length is not used to limit the read. The bytes consumed are measured afterwards as the
    // drop in the stream's remaining size, so an object that runs past its value is refused only
    // once it has been read, and `obj` may already have changed when this throws.
    const uint64_t length = ReadCompactSize(s);
    const size_t before = s.size();
    read(s, obj);
    if (before - s.size() != length) ThrowStreamFailure("Size of value was not the stated size");
}

// For types whose plain stream operator already reads the right form; the other overload takes a
// reader for those that need parameters or a conversion.
template <typename T>
void ReadExact(DataStream& s, T& obj)
{
    ReadExact(s, obj, [](DataStream& st, T& o) { st >> o; });
}

KeyOriginInfo ReadKeyOrigin(SpanReader& s, uint64_t length)
{
    // A value is a 4-byte fingerprint followed by 4-byte steps, so length 4 is an empty path and
    // length 16 gives three steps, at i = 4, 8 and 12. Zero needs its own test because it is also
    // a multiple of 4.
    if (length == 0 || length % 4 != 0) ThrowStreamFailure("Invalid length for HD key path");
    KeyOriginInfo origin;
    s.read(std::as_writable_bytes(std::span{origin.fingerprint}));
    for (uint64_t i = 4; i < length; i += 4) {
        uint32_t step;
        s >> step;
        origin.path.push_back(step);
    }
    return origin;
}

/** A key origin value: compact-size length and the fingerprint and steps. */
KeyOriginInfo ReadKeyOriginValue(DataStream& s)
{
    // The value is copied out first so that its size is known before parsing: the number of path
    // steps is not stored and follows from that size alone.
    const Bytes value = ReadBytes(s);
    SpanReader reader{std::as_bytes(std::span{value})};
    return ReadKeyOrigin(reader, value.size());
}

void ReadDerivation(DataStream& s, const Bytes& key, std::map<CPubKey, KeyOriginInfo>& derivs, const char* size_message)
{
    // One type byte comes before the public key, so keys of 34 bytes (compressed) or 66 bytes
    // (uncompressed) pass. The message comes from the caller.
    if (key.size() != CPubKey::COMPRESSED_SIZE + 1 && key.size() != CPubKey::SIZE + 1) ThrowStreamFailure(size_message);
    const CPubKey pubkey{std::span<const unsigned char>{key}.subspan(1)};
    if (!pubkey.IsFullyValid()) ThrowStreamFailure("Invalid pubkey");
    // The map itself detects repeats here, so these keys do not go through the `seen` set. The
    // test must come before emplace, which would silently keep the first entry.
    if (derivs.contains(pubkey)) ThrowStreamFailure("Duplicate Key, pubkey derivation path already provided");
    derivs.emplace(pubkey, ReadKeyOriginValue(s));
}

/** Repeats are caught by the map's set of seen keys before this runs. */
void ReadTaprootDerivation(DataStream& s, const Bytes& key, TaprootKeyOrigins& derivs, const char* key_message,
                           const char* length_message)
{
    // One type byte and a 32-byte x-only key.
    if (key.size() != 33) ThrowStreamFailure(key_message);
    const XOnlyPubKey xonly{std::span<const unsigned char>{key}.subspan(1)};
    const Bytes value = ReadBytes(s);
    SpanReader reader{std::as_bytes(std::span{value})};
    const uint64_t count = ReadCompactSize(reader);
    const uint64_t count_size = GetSizeOfCompactSize(count);
    // The division comes first so that count * 32 cannot wrap: 2^59 times 32 is 2^64, which is 0
    // in 64 bits. The second test then also makes room for the bytes of the count itself.
    if (count > value.size() / 32 || count_size + count * 32 > value.size()) ThrowStreamFailure(length_message);
    std::set<uint256> leaves;
    for (uint64_t i = 0; i < count; ++i) {
        uint256 leaf;
        reader >> leaf;
        leaves.insert(leaf);
    }
    // The key origin has no length of its own; it is whatever remains. A 77-byte value with two
    // leaf hashes leaves 77 - 1 - 64 = 12 bytes, a fingerprint and two steps. If nothing remains,
    // ReadKeyOrigin refuses the zero length.
    const KeyOriginInfo origin = ReadKeyOrigin(reader, value.size() - count_size - count * 32);
    derivs.emplace(xonly, std::make_pair(std::move(leaves), origin));
}

PSBTProprietary ReadProprietary(DataStream& s, const Bytes& key)
{
    PSBTProprietary entry;
    SpanReader reader{std::as_bytes(std::span{key})};
    (void)ReadCompactSize(reader); // the type
    reader >> entry.identifier;
    entry.subtype = ReadCompactSize(reader);
    // The whole key is kept, type included, because entries are compared by it and WriteRaw writes
    // it back unchanged. The identifier and subtype are decoded copies of parts of it.
    entry.key = key;
    entry.value = ReadBytes(s);
    return entry;
}

/** The fixed-key types are refused when they repeat or carry key data. */
void CheckFixedKey(std::set<Bytes>& seen, const Bytes& key, const char* dup_message, const char* length_message)
{
    // The repeat test runs first, so a second {0x04} reports the duplicate message, while {0x04,
    // 0x00} is new to the set and reports the length message.
    if (!seen.insert(key).second) ThrowStreamFailure(dup_message);
    if (key.size() != 1) ThrowStreamFailure(length_message);
}

void ReadUnknown(DataStream& s, Bytes&& key, std::map<Bytes, Bytes>& unknown)
{
    // Tested before the value is read and before the key is moved from. The key stays whole, type
    // included, so that the entry can be written back as it came.
    if (unknown.contains(key)) ThrowStreamFailure("Duplicate Key, key for unknown value already provided");
    Bytes value = ReadBytes(s);
    unknown.emplace(std::move(key), std::move(value));
}

void AddProprietary(DataStream& s, const Bytes& key, std::set<PSBTProprietary>& proprietary)
{
    // Entries are ordered by key alone, so an equal key is a repeat even when the value differs.
    PSBTProprietary entry = ReadProprietary(s, key);
    if (proprietary.contains(entry)) ThrowStreamFailure("Duplicate Key, proprietary key already found");
    proprietary.insert(std::move(entry));
}

/**
 * Runs `handle(key, type)` for each entry of one map up to its separator; a stream that ends
 * first is refused with `missing_message`.
 */
template <typename Handle>
void ReadMap(DataStream& s, const char* missing_message, Handle handle)
{
    // There are two ways out: an empty key, the separator, returns normally, while running out of
    // bytes falls through to the error. `handle` must consume exactly the entry's value, or the
    // next key would be read from the wrong place.
    while (!s.empty()) {
        Bytes key = ReadBytes(s);
        if (key.empty()) return;
        // The type is decoded from the key before the key is moved into `handle`; `reader` only
        // views the key's bytes and must not be used after that call.
        SpanReader reader{std::as_bytes(std::span{key})};
        const uint64_t type = ReadCompactSize(reader);
        handle(std::move(key), type);
    }
    ThrowStreamFailure(missing_message);
}

template <unsigned N>
void ReadHashKey(const Bytes& key, base_blob<N>& hash, const char* size_message)
{
    // N is in bits: 160 needs a key of 21 bytes and 256 one of 33, each with the type byte in
    // front. The check also keeps the copy below within the key.
    if (key.size() != 1 + N / 8) ThrowStreamFailure(size_message);
    std::memcpy(hash.data(), key.data() + 1, N / 8);
}

// N appears in none of the function's parameters and cannot be deduced, so callers spell out both
// template arguments. It must match the hash width of the map's keys.
template <typename Map, unsigned N>
void ReadPreimage(DataStream& s, const Bytes& key, Map& map, const char* size_message, const char* dup_message)
{
    base_blob<N> hash;
    ReadHashKey(key, hash, size_message);
    if (map.contains(hash)) ThrowStreamFailure(dup_message);
    map.emplace(hash, ReadBytes(s));
}

// ---- writing helpers

void WriteKey(DataStream& s, uint8_t type, std::span<const unsigned char> data = {})
{
    // The length covers the type byte as well as the data: a 33-byte public key gives length 34,
    // then the type, then the key. Without data the key is length 1 and the type.
    WriteCompactSize(s, 1 + data.size());
    s << type;
    s.write(std::as_bytes(data));
}

// Counterpart of ReadExact. The length stands in front, so the size has to be known before the
// object is written.
template <typename T>
void WriteExact(DataStream& s, const T& obj)
{
    WriteCompactSize(s, CheckedSerializeSize(obj));
    s << obj;
}

template <typename T, typename Params>
void WriteExact(DataStream& s, const T& obj, const Params& params)
{
    // The size must be computed with the same parameters as the write. Counting witness data that
    // is then left out would state a length that ReadExact refuses.
    WriteCompactSize(s, CheckedSerializeSize(obj, params));
    ParamsStream ps{s, params};
    ps << obj;
}

void WriteKeyOriginValue(DataStream& s, const KeyOriginInfo& origin)
{
    // Four bytes for the fingerprint and four per step: three steps give 16, which ReadKeyOrigin
    // turns back into three steps.
    WriteCompactSize(s, 4 + 4 * origin.path.size());
    s.write(std::as_bytes(std::span{origin.fingerprint}));
    for (const uint32_t step : origin.path) s << step;
}

void WriteDerivations(DataStream& s, const std::map<CPubKey, KeyOriginInfo>& derivs, uint8_t type)
{
    for (const auto& [pubkey, origin] : derivs) {
        // Such a key can only come from an object filled in memory, since ReadDerivation refuses
        // it. On a throw the entries written so far remain in `s`, so the caller must discard the
        // stream.
        if (!pubkey.IsValid()) ThrowStreamFailure("Invalid CPubKey being serialized");
        WriteKey(s, type, std::span<const unsigned char>{pubkey.begin(), pubkey.size()});
        WriteKeyOriginValue(s, origin);
    }
}

void WriteTaprootDerivations(DataStream& s, const TaprootKeyOrigins& derivs, uint8_t type)
{
    for (const auto& [xonly, leaves_origin] : derivs) {
        WriteKey(s, type, std::span<const unsigned char>{xonly.begin(), xonly.size()});
        // The value is built in its own stream because its total length must be written ahead of
        // it.
        DataStream value;
        WriteCompactSize(value, leaves_origin.first.size());
        for (const uint256& leaf : leaves_origin.first) value << leaf;
        // The fingerprint and steps follow the leaf hashes without a length; ReadTaprootDerivation
        // recovers theirs by subtraction.
        value.write(std::as_bytes(std::span{leaves_origin.second.fingerprint}));
        for (const uint32_t step : leaves_origin.second.path) value << step;
        WriteCompactSize(s, value.size());
        s.write(std::span<const std::byte>{value.data(), value.size()});
    }
}

void WriteRaw(DataStream& s, const std::set<PSBTProprietary>& proprietary)
{
    for (const PSBTProprietary& entry : proprietary) {
        // The stored key already begins with its type, so WriteKey must not be used here. Only
        // `key` and `value` reach the bytes; changing `identifier` or `subtype` alone has no
        // effect on the output.
        s << entry.key;
        s << entry.value;
    }
}

void WriteRaw(DataStream& s, const std::map<Bytes, Bytes>& unknown)
{
    for (const auto& [key, value] : unknown) {
        // As with proprietary entries, the stored key carries its own type.
        s << key;
        s << value;
    }
}

template <typename Map>
void WritePreimages(DataStream& s, const Map& map, uint8_t type)
{
    for (const auto& [hash, preimage] : map) {
        // The hash goes into the key and the preimage is the value. Nothing here checks that one
        // hashes to the other.
        WriteKey(s, type, std::span<const unsigned char>{hash.data(), hash.size()});
        s << preimage;
    }
}

} // namespace

// ---- input map

void PSBTInput::Unserialize(DataStream& s)
{
    // Lives for one map only, so the same key may appear again in another input. The partial
    // signature, derivation, preimage, proprietary and unknown entries detect repeats through
    // their own containers instead.
    std::set<Bytes> seen;
    ReadMap(s, "Separator is missing at the end of an input map", [&](Bytes&& key, uint64_t type) {
        switch (type) {
        case PSBT_IN_NON_WITNESS_UTXO:
            CheckFixedKey(seen, key, "Duplicate Key, input non-witness utxo already provided",
                          "Non-witness utxo key is more than one byte type");
            // A previous transaction may arrive with its witness data; Serialize writes it
            // without.
            ReadExact(s, non_witness_utxo, [](DataStream& st, CTransactionRef& tx) {
                ParamsStream ps{st, TX_WITH_WITNESS};
                ps >> tx;
            });
            return;
        case PSBT_IN_WITNESS_UTXO:
            CheckFixedKey(seen, key, "Duplicate Key, input witness utxo already provided",
                          "Witness utxo key is more than one byte type");
            // An output is not a byte string, so its value needs an outer length, which ReadExact
            // checks against the bytes used.
            ReadExact(s, witness_utxo);
            return;
        case PSBT_IN_PARTIAL_SIG: {
            // The same two lengths as in ReadDerivation, 34 and 66 bytes with the type byte
            // included.
            if (key.size() != CPubKey::COMPRESSED_SIZE + 1 && key.size() != CPubKey::SIZE + 1) {
                ThrowStreamFailure("Size of key was not the expected size for the type partial signature pubkey");
            }
            const CPubKey pubkey{std::span<const unsigned char>{key}.subspan(1)};
            if (!pubkey.IsFullyValid()) ThrowStreamFailure("Invalid pubkey");
            if (partial_signatures.contains(pubkey.GetID())) {
                ThrowStreamFailure("Duplicate Key, input partial signature for pubkey already provided");
            }
            // The map is keyed by the public key's ID, from which the key cannot be recovered. The
            // full key is therefore stored beside the signature, and Serialize needs it to rebuild
            // the entry's key.
            partial_signatures.emplace(pubkey.GetID(), std::make_pair(pubkey, ReadBytes(s)));
            return;
        }
        case PSBT_IN_SIGHASH: {
            CheckFixedKey(seen, key, "Duplicate Key, input sighash type already provided",
                          "Sighash type key is more than one byte type");
            // The field has a fixed width in the byte form, while `sighash` is an optional int, so
            // the value passes through an int32_t.
            int32_t value;
            ReadExact(s, value);
            sighash = value;
            return;
        }
        case PSBT_IN_REDEEMSCRIPT:
            CheckFixedKey(seen, key, "Duplicate Key, input redeemScript already provided",
                          "Input redeemScript key is more than one byte type");
            // A script carries its own length prefix, and that prefix is the length of the value,
            // so ReadExact would wrongly expect a second one.
            s >> redeem_script;
            return;
        case PSBT_IN_WITNESSSCRIPT:
            CheckFixedKey(seen, key, "Duplicate Key, input witnessScript already provided",
                          "Input witnessScript key is more than one byte type");
            s >> witness_script;
            return;
        case PSBT_IN_BIP32_DERIVATION:
            ReadDerivation(s, key, bip32_derivs, "Size of key was not the expected size for the type BIP32 keypath");
            return;
        case PSBT_IN_SCRIPTSIG:
            CheckFixedKey(seen, key, "Duplicate Key, input final scriptSig already provided",
                          "Final scriptSig key is more than one byte type");
            s >> final_scriptSig;
            return;
        case PSBT_IN_SCRIPTWITNESS:
            CheckFixedKey(seen, key, "Duplicate Key, input final scriptWitness already provided",
                          "Final scriptWitness key is more than one byte type");
            // The stack is a list of byte strings with its own count, so unlike a script it needs
            // the outer length as well.
            ReadExact(s, final_scriptwitness.stack);
            return;
        case PSBT_IN_RIPEMD160:
            // The first argument is the map's type and the second the hash width in bits, here 160
            // for a 20-byte hash.
            ReadPreimage<decltype(ripemd160_preimages), 160>(s, key, ripemd160_preimages,
                "Size of key was not the expected size for the type ripemd160 preimage",
                "Duplicate Key, input ripemd160 preimage already provided");
            return;
        case PSBT_IN_SHA256:
            ReadPreimage<decltype(sha256_preimages), 256>(s, key, sha256_preimages,
                "Size of key was not the expected size for the type sha256 preimage",
                "Duplicate Key, input sha256 preimage already provided");
            return;
        case PSBT_IN_HASH160:
            ReadPreimage<decltype(hash160_preimages), 160>(s, key, hash160_preimages,
                "Size of key was not the expected size for the type hash160 preimage",
                "Duplicate Key, input hash160 preimage already provided");
            return;
        case PSBT_IN_HASH256:
            ReadPreimage<decltype(hash256_preimages), 256>(s, key, hash256_preimages,
                "Size of key was not the expected size for the type hash256 preimage",
                "Duplicate Key, input hash256 preimage already provided");
            return;
        case PSBT_IN_TAP_KEY_SIG: {
            CheckFixedKey(seen, key, "Duplicate Key, input Taproot key signature already provided",
                          "Input Taproot key signature key is more than one byte type");
            Bytes sig = ReadBytes(s);
            // Only the length is judged here. A Schnorr signature takes 64 bytes, and the optional
            // 65th is its sighash type.
            if (sig.size() < 64) ThrowStreamFailure("Input Taproot key path signature is shorter than 64 bytes");
            if (sig.size() > 65) ThrowStreamFailure("Input Taproot key path signature is longer than 65 bytes");
            taproot_key_path_sig = std::move(sig);
            return;
        }
        case PSBT_IN_TAP_SCRIPT_SIG: {
            if (!seen.insert(key).second) ThrowStreamFailure("Duplicate Key, input Taproot script signature already provided");
            // One type byte, a 32-byte x-only key at offset 1 and a 32-byte leaf hash at offset
            // 33. This must be checked before the slices below are taken.
            if (key.size() != 65) ThrowStreamFailure("Input Taproot script signature key is not 65 bytes");
            const XOnlyPubKey xonly{std::span<const unsigned char>{key}.subspan(1, 32)};
            uint256 leaf_hash;
            std::memcpy(leaf_hash.data(), key.data() + 33, 32);
            Bytes sig = ReadBytes(s);
            if (sig.size() < 64) ThrowStreamFailure("Input Taproot script path signature is shorter than 64 bytes");
            if (sig.size() > 65) ThrowStreamFailure("Input Taproot script path signature is longer than 65 bytes");
            taproot_script_path_sigs.emplace(std::make_pair(xonly, leaf_hash), std::move(sig));
            return;
        }
        case PSBT_IN_TAP_LEAF_SCRIPT: {
            if (!seen.insert(key).second) ThrowStreamFailure("Duplicate Key, input Taproot leaf script already provided");
            // The key is the type byte followed by a control block of 33 bytes plus 32 for each
            // step of its Merkle path. Sizes 34, 66 and 98 pass; 65 fails because 63 is not a
            // multiple of 32.
            if (key.size() < 34) ThrowStreamFailure("Taproot leaf script key is not at least 34 bytes");
            if ((key.size() - 2) % 32 != 0) ThrowStreamFailure("Input Taproot leaf script key's control block size is not valid");
            Bytes script = ReadBytes(s);
            if (script.empty()) ThrowStreamFailure("Input Taproot leaf script must be at least 1 byte");
            // The value is the script with its leaf version as the last byte: 51 c0 gives script
            // 51 and version 0xc0. The emptiness test above is needed for back() and pop_back(); a
            // one-byte value gives an empty script.
            const int leaf_version = script.back();
            script.pop_back();
            // Entries with the same script and version but different control blocks share one set,
            // which Serialize spreads out again into one entry each.
            taproot_scripts[{std::move(script), leaf_version}].insert(Bytes(key.begin() + 1, key.end()));
            return;
        }
        case PSBT_IN_TAP_BIP32_DERIVATION:
            // This check has to stay ahead of ReadTaprootDerivation, whose emplace would otherwise
            // drop a repeated entry without a word.
            if (!seen.insert(key).second) ThrowStreamFailure("Duplicate Key, input Taproot BIP32 keypath already provided");
            ReadTaprootDerivation(s, key, taproot_bip32_derivs, "Input Taproot BIP32 keypath key is not at 33 bytes",
                                  "Input Taproot BIP32 keypath has an invalid length");
            return;
        case PSBT_IN_TAP_INTERNAL_KEY:
            CheckFixedKey(seen, key, "Duplicate Key, input Taproot internal key already provided",
                          "Input Taproot internal key key is more than one byte type");
            // The 32 bytes are read as a plain uint256 and converted, and ReadExact still insists
            // that the stated length is 32.
            ReadExact(s, taproot_internal_key, [](DataStream& st, XOnlyPubKey& k) {
                uint256 bytes;
                st >> bytes;
                k = XOnlyPubKey{std::span<const unsigned char>{bytes.data(), 32}};
            });
            return;
        case PSBT_IN_TAP_MERKLE_ROOT:
            CheckFixedKey(seen, key, "Duplicate Key, input Taproot merkle root already provided",
                          "Input Taproot merkle root key is more than one byte type");
            ReadExact(s, taproot_merkle_root);
            return;
        case PSBT_IN_PROPRIETARY:
            AddProprietary(s, key, proprietary);
            return;
        // An unrecognised type is kept rather than refused, and WriteRaw later writes it back.
        default:
            ReadUnknown(s, std::move(key), unknown);
        }
    });
}

void PSBTInput::Serialize(DataStream& s) const
{
    if (non_witness_utxo) {
        WriteKey(s, PSBT_IN_NON_WITNESS_UTXO);
        WriteExact(s, non_witness_utxo, TX_NO_WITNESS);
    }
    if (!witness_utxo.IsNull()) {
        WriteKey(s, PSBT_IN_WITNESS_UTXO);
        WriteExact(s, witness_utxo);
    }
    // Once either final field is set, the data that was only needed to reach it is left out of the
    // bytes, while the UTXO fields above and the raw entries below are still written. The object
    // in memory keeps everything, so reading the bytes back can give less than was held.
    if (final_scriptSig.empty() && final_scriptwitness.IsNull()) {
        for (const auto& [keyid, pubkey_sig] : partial_signatures) {
            const CPubKey& pubkey = pubkey_sig.first;
            WriteKey(s, PSBT_IN_PARTIAL_SIG, std::span<const unsigned char>{pubkey.begin(), pubkey.size()});
            s << pubkey_sig.second;
        }
        if (sighash) {
            WriteKey(s, PSBT_IN_SIGHASH);
            // The cast fixes the width that the reader expects; it reads an int32_t and checks the
            // stated length.
            WriteExact(s, static_cast<int32_t>(*sighash));
        }
        if (!redeem_script.empty()) {
            WriteKey(s, PSBT_IN_REDEEMSCRIPT);
            s << redeem_script;
        }
        if (!witness_script.empty()) {
            WriteKey(s, PSBT_IN_WITNESSSCRIPT);
            s << witness_script;
        }
        WriteDerivations(s, bip32_derivs, PSBT_IN_BIP32_DERIVATION);
        WritePreimages(s, ripemd160_preimages, PSBT_IN_RIPEMD160);
        WritePreimages(s, sha256_preimages, PSBT_IN_SHA256);
        WritePreimages(s, hash160_preimages, PSBT_IN_HASH160);
        WritePreimages(s, hash256_preimages, PSBT_IN_HASH256);
        if (!taproot_key_path_sig.empty()) {
            WriteKey(s, PSBT_IN_TAP_KEY_SIG);
            s << taproot_key_path_sig;
        }
        for (const auto& [key_leaf, sig] : taproot_script_path_sigs) {
            // Rebuilds the key data in the order the reader slices it: the x-only key, then the
            // leaf hash.
            Bytes keydata(key_leaf.first.begin(), key_leaf.first.end());
            keydata.insert(keydata.end(), key_leaf.second.begin(), key_leaf.second.end());
            WriteKey(s, PSBT_IN_TAP_SCRIPT_SIG, keydata);
            s << sig;
        }
        for (const auto& [script_version, control_blocks] : taproot_scripts) {
            Bytes value = script_version.first;
            // The leaf version goes back to the end of the script, where the reader takes it off.
            value.push_back(static_cast<unsigned char>(script_version.second));
            // The control block is the key data, so a script with two control blocks gives two
            // entries with the same value.
            for (const Bytes& control_block : control_blocks) {
                WriteKey(s, PSBT_IN_TAP_LEAF_SCRIPT, control_block);
                s << value;
            }
        }
        WriteTaprootDerivations(s, taproot_bip32_derivs, PSBT_IN_TAP_BIP32_DERIVATION);
        if (!taproot_internal_key.IsNull()) {
            WriteKey(s, PSBT_IN_TAP_INTERNAL_KEY);
            // The key is written as raw bytes, so its length has to be stated by hand.
            WriteCompactSize(s, 32);
            s.write(std::as_bytes(std::span{taproot_internal_key.begin(), 32}));
        }
        if (!taproot_merkle_root.IsNull()) {
            WriteKey(s, PSBT_IN_TAP_MERKLE_ROOT);
            WriteExact(s, taproot_merkle_root);
        }
    }
    if (!final_scriptSig.empty()) {
        WriteKey(s, PSBT_IN_SCRIPTSIG);
        s << final_scriptSig;
    }
    if (!final_scriptwitness.IsNull()) {
        WriteKey(s, PSBT_IN_SCRIPTWITNESS);
        WriteExact(s, final_scriptwitness.stack);
    }
    WriteRaw(s, proprietary);
    WriteRaw(s, unknown);
    // A zero length is an empty key, the separator. It is needed even when the map has no entries,
    // because ReadMap refuses a map that ends without it.
    s << uint8_t{0};
}

// ---- output map

void PSBTOutput::Unserialize(DataStream& s)
{
    // Fresh for each output map, as in the input reader. Output types reuse the numbers of input
    // types with other meanings, so the two switches must stay apart.
    std::set<Bytes> seen;
    ReadMap(s, "Separator is missing at the end of an output map", [&](Bytes&& key, uint64_t type) {
        switch (type) {
        case PSBT_OUT_REDEEMSCRIPT:
            CheckFixedKey(seen, key, "Duplicate Key, output redeemScript already provided",
                          "Output redeemScript key is more than one byte type");
            s >> redeem_script;
            return;
        case PSBT_OUT_WITNESSSCRIPT:
            CheckFixedKey(seen, key, "Duplicate Key, output witnessScript already provided",
                          "Output witnessScript key is more than one byte type");
            s >> witness_script;
            return;
        case PSBT_OUT_BIP32_DERIVATION:
            ReadDerivation(s, key, bip32_derivs, "Size of key was not the expected size for the type BIP32 keypath");
            return;
        case PSBT_OUT_TAP_INTERNAL_KEY:
            CheckFixedKey(seen, key, "Duplicate Key, output Taproot internal key already provided",
                          "Output Taproot internal key key is more than one byte type");
            ReadExact(s, taproot_internal_key, [](DataStream& st, XOnlyPubKey& k) {
                uint256 bytes;
                st >> bytes;
                k = XOnlyPubKey{std::span<const unsigned char>{bytes.data(), 32}};
            });
            return;
        case PSBT_OUT_TAP_TREE: {
            CheckFixedKey(seen, key, "Duplicate Key, output Taproot tree already provided",
                          "Output Taproot tree key is more than one byte type");
            // The value is copied out so that the loop below ends at the value's end and not at
            // the end of the whole stream.
            const Bytes value = ReadBytes(s);
            if (value.empty()) ThrowStreamFailure("Output Taproot tree must not be empty");
            SpanReader reader{std::as_bytes(std::span{value})};
            // The builder serves only to check that the leaves form one complete tree; what is
            // kept is the list of leaves in `taproot_tree`.
            TaprootBuilder builder;
            while (!reader.empty()) {
                uint8_t depth;
                uint8_t leaf_version;
                Bytes script;
                reader >> depth >> leaf_version >> script;
                if (depth > TAPROOT_TREE_MAX_DEPTH) {
                    ThrowStreamFailure("Output Taproot tree has as leaf greater than Taproot maximum depth");
                }
                // The lowest bit of a leaf version must be clear: 0xc0 passes and 0xc1 is refused.
                // In a control block that bit carries the parity of the output key.
                if (leaf_version & 1) ThrowStreamFailure("Output Taproot tree has a leaf with an invalid leaf version");
                // The order of the leaves is part of the tree's shape, so they are kept as read
                // and Serialize writes them in the same order.
                taproot_tree.emplace_back(depth, leaf_version, script);
                builder.Add(depth, script, leaf_version, /*track=*/true);
            }
            // Depths 1, 2, 2 close every branch, whereas a single leaf at depth 1 lacks its
            // sibling and is refused.
            if (!builder.IsComplete()) ThrowStreamFailure("Output Taproot tree is malformed");
            return;
        }
        case PSBT_OUT_TAP_BIP32_DERIVATION:
            if (!seen.insert(key).second) ThrowStreamFailure("Duplicate Key, output Taproot BIP32 keypath already provided");
            ReadTaprootDerivation(s, key, taproot_bip32_derivs, "Output Taproot BIP32 keypath key is not at 33 bytes",
                                  "Output Taproot BIP32 keypath has an invalid length");
            return;
        case PSBT_OUT_PROPRIETARY:
            AddProprietary(s, key, proprietary);
            return;
        default:
            ReadUnknown(s, std::move(key), unknown);
        }
    });
}

void PSBTOutput::Serialize(DataStream& s) const
{
    if (!redeem_script.empty()) {
        WriteKey(s, PSBT_OUT_REDEEMSCRIPT);
        s << redeem_script;
    }
    if (!witness_script.empty()) {
        WriteKey(s, PSBT_OUT_WITNESSSCRIPT);
        s << witness_script;
    }
    WriteDerivations(s, bip32_derivs, PSBT_OUT_BIP32_DERIVATION);
    WriteRaw(s, proprietary);
    if (!taproot_internal_key.IsNull()) {
        WriteKey(s, PSBT_OUT_TAP_INTERNAL_KEY);
        WriteCompactSize(s, 32);
        s.write(std::as_bytes(std::span{taproot_internal_key.begin(), 32}));
    }
    if (!taproot_tree.empty()) {
        WriteKey(s, PSBT_OUT_TAP_TREE);
        // Leaves are written one after another with no count; the reader goes on until the value
        // is used up, so the length written in front is the only thing that bounds the list.
        DataStream value;
        for (const auto& [depth, leaf_version, script] : taproot_tree) value << depth << leaf_version << script;
        WriteCompactSize(s, value.size());
        s.write(std::span<const std::byte>{value.data(), value.size()});
    }
    WriteTaprootDerivations(s, taproot_bip32_derivs, PSBT_OUT_TAP_BIP32_DERIVATION);
    WriteRaw(s, unknown);
    // Closes the map, also when nothing else was written for this output.
    s << uint8_t{0};
}

// ---- the whole PSBT

void PartiallySignedTransaction::Unserialize(DataStream& s)
{
    // Expects an empty object. The input and output loops count from whatever the vectors already
    // hold, and the duplicate tests also see entries that were there before.
    unsigned char magic[5];
    s.read(std::as_writable_bytes(std::span{magic}));
    if (std::memcmp(magic, PSBT_MAGIC_BYTES, 5) != 0) ThrowStreamFailure("Invalid PSBT magic bytes");

    std::set<Bytes> seen;
    // Extended keys are duplicates when public key and chain code agree, whatever else differs.
    std::set<std::pair<CPubKey, ChainCode>> seen_xpubs;
    ReadMap(s, "Separator is missing at the end of the global map", [&](Bytes&& key, uint64_t type) {
        switch (type) {
        case PSBT_GLOBAL_UNSIGNED_TX: {
            CheckFixedKey(seen, key, "Duplicate Key, unsigned tx already provided",
                          "Global unsigned tx key is more than one byte type");
            CMutableTransaction mtx;
            // Reading without witness data matters for a transaction with no inputs: its zero
            // input count would otherwise look like the marker of the witness form.
            ReadExact(s, mtx, [](DataStream& st, CMutableTransaction& m) {
                ParamsStream ps{st, TX_NO_WITNESS};
                UnserializeTransaction(m, ps, TX_NO_WITNESS);
            });
            // Signatures belong in the input maps, so a transaction that already carries any
            // script data is refused before it is stored.
            for (const CTxIn& in : mtx.vin) {
                if (!in.scriptSig.empty() || !in.scriptWitness.IsNull()) {
                    ThrowStreamFailure("Unsigned tx does not have empty scriptSigs and scriptWitnesses.");
                }
            }
            tx = std::move(mtx);
            return;
        }
        case PSBT_GLOBAL_XPUB: {
            if (key.size() != CExtPubKey::ENCODED_WITH_VERSION_SIZE + 1) {
                ThrowStreamFailure("Size of key was not the expected size for the type global xpub");
            }
            CExtPubKey xpub;
            xpub.DecodeWithVersion(key.data() + 1);
            if (!xpub.pubkey.IsFullyValid()) ThrowStreamFailure("Invalid pubkey");
            // One set spans all origins. `global_xpubs` holds a separate set per origin, so on its
            // own it would accept the same extended key twice under two origins.
            if (!seen_xpubs.emplace(xpub.pubkey, xpub.chaincode).second) {
                ThrowStreamFailure("Duplicate key, global xpub already provided");
            }
            // In the bytes the extended key is the entry's key and the origin its value; in memory
            // it is the other way round, with the keys grouped under their origin.
            global_xpubs[ReadKeyOriginValue(s)].insert(xpub);
            return;
        }
        case PSBT_GLOBAL_VERSION: {
            // The optional itself records the repeat. An explicit version 0 sets it too, so two
            // such entries are refused even though Serialize never writes one.
            if (psbt_version) ThrowStreamFailure("Duplicate Key, version already provided");
            if (key.size() != 1) ThrowStreamFailure("Global version key is more than one byte type");
            uint32_t version;
            ReadExact(s, version);
            psbt_version = version;
            if (version > PSBT_HIGHEST_VERSION) ThrowStreamFailure("Unsupported version number");
            return;
        }
        case PSBT_GLOBAL_PROPRIETARY:
            AddProprietary(s, key, proprietary);
            return;
        default:
            ReadUnknown(s, std::move(key), unknown);
        }
    });
    // The transaction may stand anywhere in the global map, so its absence can only be judged once
    // that map has ended. The loops below take their counts from it.
    if (!tx) ThrowStreamFailure("No unsigned transaction was provided");

    // The bytes hold no count of the maps. Reading stops at the transaction's number of inputs or
    // at the end of the stream, and the comparison after the loop tells the two apart.
    while (!s.empty() && inputs.size() < tx->vin.size()) {
        PSBTInput input;
        input.Unserialize(s);
        // `inputs.size()` is the index of the input just read, because it is appended only at the
        // end of the loop body.
        const COutPoint& prevout = tx->vin[inputs.size()].prevout;
        if (input.non_witness_utxo) {
            // The hash is compared first: an output index means nothing in a transaction that is
            // not the one being spent. An input that passes here also passes the same two tests in
            // InputUtxo.
            if (input.non_witness_utxo->GetHash() != prevout.hash) {
                ThrowStreamFailure("Non-witness UTXO does not match outpoint hash");
            }
            if (prevout.n >= input.non_witness_utxo->vout.size()) {
                ThrowStreamFailure("Input specifies output index that does not exist");
            }
        }
        inputs.push_back(std::move(input));
    }
    if (inputs.size() != tx->vin.size()) {
        ThrowStreamFailure("Inputs provided does not match the number of inputs in transaction.");
    }
    // Bytes left over after the last output map are not judged here; DecodeRawPsbt refuses them. A
    // transaction without outputs needs no output maps.
    while (!s.empty() && outputs.size() < tx->vout.size()) {
        PSBTOutput output;
        output.Unserialize(s);
        outputs.push_back(std::move(output));
    }
    if (outputs.size() != tx->vout.size()) {
        ThrowStreamFailure("Outputs provided does not match the number of outputs in transaction.");
    }
}

void PartiallySignedTransaction::Serialize(DataStream& s) const
{
    s.write(std::as_bytes(std::span{PSBT_MAGIC_BYTES}));
    // `tx` must be set, since it is dereferenced below without a test.
    WriteKey(s, PSBT_GLOBAL_UNSIGNED_TX);
    WriteExact(s, *tx, TX_NO_WITNESS);
    for (const auto& [origin, xpubs] : global_xpubs) {
        // The grouping by origin is undone here: two keys under one origin give two entries that
        // repeat the same origin value.
        for (const CExtPubKey& xpub : xpubs) {
            unsigned char code[CExtPubKey::ENCODED_WITH_VERSION_SIZE];
            xpub.EncodeWithVersion(code);
            WriteKey(s, PSBT_GLOBAL_XPUB, code);
            WriteKeyOriginValue(s, origin);
        }
    }
    // Version 0 is expressed by leaving the entry out, and GetVersionNumber reads an absent
    // version as 0. A PSBT read with an explicit 0 is therefore written without it.
    if (psbt_version && *psbt_version != 0) {
        WriteKey(s, PSBT_GLOBAL_VERSION);
        WriteExact(s, *psbt_version);
    }
    WriteRaw(s, proprietary);
    WriteRaw(s, unknown);
    s << uint8_t{0};
    // Inputs come before outputs, and neither is preceded by a count. The vectors must have the
    // same sizes as the transaction's vin and vout, or the reader would take one kind of map for
    // the other or refuse the result.
    for (const PSBTInput& input : inputs) input.Serialize(s);
    for (const PSBTOutput& output : outputs) output.Serialize(s);
}
