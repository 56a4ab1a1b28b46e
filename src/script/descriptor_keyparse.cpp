/*
 * Turns the text of a key expression into key providers, and public keys found in scripts back
 * into providers. ParsePubkey cuts off an optional "[fingerprint/path]" origin, hands the rest to
 * ParsePubkeyInner, and wraps what comes back in that origin; both read their path steps through
 * ParseKeyPath. One `apostrophe` flag runs through the whole read, so the hardened marker seen
 * last, in the origin or the key, decides its value. A failed parse sets `error` and gives an
 * empty vector. The Infer functions read no text and ask a signing provider for the origin
 * instead.
 */
#include <script/descriptor_keyparse.h>

#include <script/key_io.h>
#include <util/bip32.h>
#include <util/hex.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <cstring>

namespace {
std::string Str(Span<const char> sp) { return std::string(sp.begin(), sp.end()); }
} // namespace

// Returns the step with the hardened bit merged in: "12" gives 12 and "12'" gives
// BIP32_HARDENED_KEY_LIMIT + 12. A step without a marker leaves `apostrophe` as it was, so the
// flag carries over from earlier steps.
std::optional<uint32_t> ParseKeyPathNum(Span<const char> elem, bool& apostrophe, std::string& error)
{
    bool hardened = false;
    if (!elem.empty()) {
        const char last = elem.back();
        if (last == '\'' || last == 'h') {
            elem = elem.first(elem.size() - 1);
            hardened = true;
            apostrophe = last == '\'';
        }
    }
    uint32_t value;
    if (!ParseDecimalInteger(elem, &value)) {
        error = tinyformat::format("Key path value '%s' is not a valid uint32", Str(elem));
        return std::nullopt;
    }
    // The limit is the hardened bit itself, so a number reaching it would collide with the bit
    // added below. Hardening can only be asked for with a marker.
    if (value >= BIP32_HARDENED_KEY_LIMIT) {
        error = tinyformat::format("Key path value %u is out of range", value);
        return std::nullopt;
    }
    return value | (hardened ? BIP32_HARDENED_KEY_LIMIT : 0);
}

bool ParseKeyPath(const std::vector<Span<const char>>& split, std::vector<KeyPath>& out, bool& apostrophe,
                  std::string& error, bool allow_multipath)
{
    KeyPath path;
    std::optional<size_t> multipath_at;
    std::vector<uint32_t> alternatives;
    // Element 0 is the key text or the fingerprint, not a step. With nothing after it, the result
    // is still one path, an empty one, and ParsePubkey relies on that.
    for (size_t i = 1; i < split.size(); ++i) {
        const Span<const char>& elem = split[i];
        // The empty test comes first because front() and back() need a character. An element that
        // passes has at least two, as one character cannot be both brackets, so size() - 2 below
        // cannot wrap.
        if (!elem.empty() && elem.front() == '<' && elem.back() == '>') {
            if (!allow_multipath) {
                error = tinyformat::format("Key path value '%s' specifies multipath in a section where multipath is not allowed", Str(elem));
                return false;
            }
            if (multipath_at) {
                error = "Multiple multipath key path specifiers found";
                return false;
            }
            const auto items = SplitSpan(elem.subspan(1, elem.size() - 2), ";");
            if (items.size() < 2) {
                error = "Multipath key path specifiers must have at least two items";
                return false;
            }
            // Each alternative becomes a whole descriptor (and a clone of every other key), so an
            // unbounded list would let one text claim unbounded memory.
            if (items.size() > MAX_MULTIPATH_ALTERNATIVES) {
                error = tinyformat::format("Multipath key path specifiers must have at most %u items", MAX_MULTIPATH_ALTERNATIVES);
                return false;
            }
            for (const auto& item : items) {
                const auto value = ParseKeyPathNum(item, apostrophe, error);
                if (!value) return false;
                // Values are compared with the hardened bit included: "<1;1'>" is accepted, while
                // "<1';1h>" is a duplicate.
                if (std::find(alternatives.begin(), alternatives.end(), *value) != alternatives.end()) {
                    error = tinyformat::format("Duplicated key path value %u in multipath specifier", *value);
                    return false;
                }
                alternatives.push_back(*value);
            }
            // Holds the slot with a zero until the whole path is read. For "/0/<4;5>/7" the path
            // is {0,0,7} with the slot at 1, and the loop below writes out {0,4,7} and {0,5,7}.
            multipath_at = path.size();
            path.push_back(0);
        } else {
            const auto value = ParseKeyPathNum(elem, apostrophe, error);
            if (!value) return false;
            path.push_back(*value);
        }
    }
    if (!multipath_at) {
        out.push_back(std::move(path));
    } else {
        for (const uint32_t value : alternatives) {
            KeyPath alt = path;
            alt[*multipath_at] = value;
            out.push_back(std::move(alt));
        }
    }
    return true;
}

std::vector<std::unique_ptr<PubkeyProvider>> ParsePubkeyInner(uint32_t key_exp_index, const Span<const char>& sp,
                                                              ParseScriptContext ctx, FlatSigningProvider& out,
                                                              bool& apostrophe, std::string& error)
{
    std::vector<std::unique_ptr<PubkeyProvider>> ret;
    // The segwit and taproot contexts take compressed keys only.
    const bool permit_uncompressed = ctx == ParseScriptContext::TOP || ctx == ParseScriptContext::P2SH;
    auto split = SplitSpan(sp, "/");
    const std::string str = Str(split[0]);
    if (str.empty()) {
        error = "No key provided";
        return ret;
    }
    // Hex keys and single private keys are tried only when there is no "/"; text with a path has
    // to be an extended key. Text that is not hex and does not decode as a private key falls
    // through to the extended forms.
    if (split.size() == 1) {
        if (IsHexString(str)) {
            const std::vector<unsigned char> data = ParseHex(str);
            const CPubKey pubkey(data);
            // Tested ahead of the general validity check, so a hybrid key gets its own error and
            // does not reach the branches that accept keys.
            if (pubkey.IsValid() && (data[0] == 0x06 || data[0] == 0x07)) {
                error = "Hybrid public keys are not allowed";
                return ret;
            }
            if (pubkey.IsFullyValid()) {
                if (permit_uncompressed || pubkey.IsCompressed()) {
                    ret.push_back(std::make_unique<ConstPubkeyProvider>(key_exp_index, pubkey, false));
                    return ret;
                }
                error = "Uncompressed keys are not allowed";
                return ret;
            } else if (data.size() == 32 && ctx == ParseScriptContext::P2TR) {
                // A 32-byte key has no parity byte. Prefix 0x02 picks the point with even y, the
                // BIP340 convention for x-only keys. Outside P2TR such a key ends in the "invalid"
                // error.
                unsigned char fullkey[33] = {0x02};
                std::copy(data.begin(), data.end(), fullkey + 1);
                const CPubKey even(fullkey);
                if (even.IsFullyValid()) {
                    ret.push_back(std::make_unique<ConstPubkeyProvider>(key_exp_index, even, true));
                    return ret;
                }
            }
            error = tinyformat::format("Pubkey '%s' is invalid", str);
            return ret;
        }
        const CKey key = DecodeSecret(str);
        if (key.IsValid()) {
            if (permit_uncompressed || key.IsCompressed()) {
                const CPubKey pubkey = key.GetPubKey();
                // The provider made below holds just the public key; the private half is found
                // again through its key id.
                out.key_by_id.emplace(pubkey.GetID(), key);
                ret.push_back(std::make_unique<ConstPubkeyProvider>(key_exp_index, pubkey, ctx == ParseScriptContext::P2TR));
                return ret;
            }
            error = "Uncompressed keys are not allowed";
            return ret;
        }
    }
    CExtKey extkey = DecodeExtendedKey(str);
    CExtPubKey extpubkey = DecodeExtendedPubKey(str);
    if (!extkey.key.IsValid() && !extpubkey.pubkey.IsValid()) {
        error = tinyformat::format("key '%s' is not valid", str);
        return ret;
    }
    DeriveType type = DeriveType::NO;
    // The wildcard has to come off before ParseKeyPath, which reads numbers and multipath steps
    // only. The key itself cannot be popped here, since split[0] has already decoded as an
    // extended key.
    if (std::ranges::equal(split.back(), std::string_view{"*"})) {
        split.pop_back();
        type = DeriveType::UNHARDENED;
    } else if (std::ranges::equal(split.back(), std::string_view{"*'"}) || std::ranges::equal(split.back(), std::string_view{"*h"})) {
        apostrophe = split.back().back() == '\'';
        split.pop_back();
        type = DeriveType::HARDENED;
    }
    std::vector<KeyPath> paths;
    // Runs before the private key is stored, so a bad path leaves `out` untouched.
    if (!ParseKeyPath(split, paths, apostrophe, error, /*allow_multipath=*/true)) return ret;
    if (extkey.key.IsValid()) {
        // For a private extended key the public half is derived here, so the loop below serves
        // both forms. The entry in `out` is for the key as written, not for any child.
        extpubkey = extkey.ToExtPubKey();
        out.key_by_id.emplace(extpubkey.pubkey.GetID(), extkey.key);
    }
    for (auto& path : paths) {
        ret.push_back(std::make_unique<BIP32PubkeyProvider>(key_exp_index, extpubkey, std::move(path), type, apostrophe));
    }
    return ret;
}

std::vector<std::unique_ptr<PubkeyProvider>> ParsePubkey(uint32_t key_exp_index, const Span<const char>& sp,
                                                         ParseScriptContext ctx, FlatSigningProvider& out, std::string& error)
{
    std::vector<std::unique_ptr<PubkeyProvider>> ret;
    const auto origin_split = SplitSpan(sp, "]");
    if (origin_split.size() > 2) {
        error = "Multiple ']' characters found for a single pubkey";
        return ret;
    }
    bool apostrophe = false;
    if (origin_split.size() == 1) return ParsePubkeyInner(key_exp_index, origin_split[0], ctx, out, apostrophe, error);
    // An empty first part means the text began with "]", which is why the message names that
    // character.
    if (origin_split[0].empty() || origin_split[0][0] != '[') {
        error = tinyformat::format("Key origin start '[ character expected but not found, got '%c' instead",
                                   origin_split[0].empty() ? ']' : origin_split[0][0]);
        return ret;
    }
    // After the "[" is dropped, "[d34db33f/44'/0'" splits into the fingerprint and two steps, the
    // layout ParseKeyPath expects.
    const auto slash_split = SplitSpan(origin_split[0].subspan(1), "/");
    if (slash_split[0].size() != 8) {
        error = tinyformat::format("Fingerprint is not 4 bytes (%u characters instead of 8 characters)", slash_split[0].size());
        return ret;
    }
    const std::string fpr_hex = Str(slash_split[0]);
    if (!IsHexString(fpr_hex)) {
        error = tinyformat::format("Fingerprint '%s' is not hex", fpr_hex);
        return ret;
    }
    KeyOriginInfo info;
    const auto fpr_bytes = ParseHex(fpr_hex);
    // Eight hex digits decode to exactly four bytes; the two checks above are what make this copy
    // fit.
    std::memcpy(info.fingerprint, fpr_bytes.data(), 4);
    std::vector<KeyPath> path;
    if (!ParseKeyPath(slash_split, path, apostrophe, error, /*allow_multipath=*/false)) return ret;
    info.path = path.at(0);
    // The flag goes in with whatever the origin left in it, and a hardened marker in the key part
    // overwrites it. The origin wrappers below therefore get the final value.
    auto providers = ParsePubkeyInner(key_exp_index, origin_split[1], ctx, out, apostrophe, error);
    if (providers.empty()) return providers;
    ret.reserve(providers.size());
    for (auto& prov : providers) {
        ret.push_back(std::make_unique<OriginPubkeyProvider>(key_exp_index, info, std::move(prov), apostrophe));
    }
    return ret;
}

namespace {
// Returns the key unchanged when the provider has no origin for `id`. The expression number is 0,
// as there is no descriptor text to number.
std::unique_ptr<PubkeyProvider> WithKnownOrigin(std::unique_ptr<PubkeyProvider> key, const CKeyID& id, const SigningProvider& provider)
{
    KeyOriginInfo info;
    if (provider.GetKeyOrigin(id, info)) return std::make_unique<OriginPubkeyProvider>(0, std::move(info), std::move(key), false);
    return key;
}
} // namespace

// Returns null for an invalid or hybrid key, and for an uncompressed one outside TOP and P2SH.
// IsValid() is tested before the first byte is read.
std::unique_ptr<PubkeyProvider> InferPubkey(const CPubKey& pubkey, ParseScriptContext ctx, const SigningProvider& provider)
{
    const bool compressed = pubkey.IsValid() && (pubkey[0] == 0x02 || pubkey[0] == 0x03);
    const bool uncompressed_ok = pubkey.IsValid() && pubkey[0] == 0x04 &&
                                 (ctx == ParseScriptContext::TOP || ctx == ParseScriptContext::P2SH);
    if (!compressed && !uncompressed_ok) return nullptr;
    return WithKnownOrigin(std::make_unique<ConstPubkeyProvider>(0, pubkey, false), pubkey.GetID(), provider);
}

std::unique_ptr<PubkeyProvider> InferXOnlyPubkey(const XOnlyPubKey& xkey, const SigningProvider& provider)
{
    auto key = std::make_unique<ConstPubkeyProvider>(0, xkey.EvenYFullKey(), true);
    KeyOriginInfo info;
    // An x-only key does not tell its parity, so the provider may know it under the id of either
    // full key. The even one is tried first, and the first hit wins.
    const auto [even, odd] = xkey.CandidateKeyIds();
    for (const CKeyID& id : {even, odd}) {
        if (provider.GetKeyOrigin(id, info)) return std::make_unique<OriginPubkeyProvider>(0, std::move(info), std::move(key), false);
    }
    return key;
}
