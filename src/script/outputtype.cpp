/*
 * Translates between address-type names, enumeration values and transaction destinations. Parsing
 * and printing share the same string constants, but fewer names are accepted than can be printed.
 * Existing destinations are classified by their variant alternative, and modern-signature ones by
 * matching their script and mapping its version and kind. Going the other way, keys and scripts
 * become destinations, with the form of the key deciding whether a witness hash may be used. The
 * only data modified is the caller's script map, filled while wrapping a script.
 */
#include <script/outputtype.h>

#include <script/address_params.h>
#include <script/modernsig.h>
#include <util/check.h>

#include <stdexcept>

namespace {
const std::string OUTPUT_TYPE_STRING_LEGACY = "legacy";
const std::string OUTPUT_TYPE_STRING_P2SH_SEGWIT = "p2sh-segwit";
const std::string OUTPUT_TYPE_STRING_BECH32 = "bech32";
const std::string OUTPUT_TYPE_STRING_SEGWIT = "segwit";
const std::string OUTPUT_TYPE_STRING_BECH32M = "bech32m";
const std::string OUTPUT_TYPE_STRING_MLDSA87 = "mldsa87";
const std::string OUTPUT_TYPE_STRING_MLDSA44 = "mldsa44";
const std::string OUTPUT_TYPE_STRING_UNKNOWN = "unknown";

// An invalid key reports size 0 and so counts as not compressed, as do the 65-byte headers 4, 6
// and 7.
bool IsCompressedKey(const CPubKey& key) { return key.size() > 0 && (key[0] == 2 || key[0] == 3); }

// An explicit mapping, because casting or offsetting the kind would swap the two types. An
// unmapped version or kind gives no value rather than UNKNOWN.
std::optional<OutputType> TypeOfKind(int version, int kind)
{
    if (version != 1) return std::nullopt;
    if (kind == 2) return OutputType::MLDSA87;
    if (kind == 1) return OutputType::MLDSA44;
    return std::nullopt;
}
} // namespace

std::optional<OutputType> OutputTypeFromName(const std::string& type)
{
    if (type == OUTPUT_TYPE_STRING_MLDSA87) return OutputType::MLDSA87;
    if (type == OUTPUT_TYPE_STRING_MLDSA44) return OutputType::MLDSA44;
    // Both names give the same value, but FormatOutputType prints only "bech32", so "segwit" does
    // not survive a round trip.
    if (type == OUTPUT_TYPE_STRING_BECH32 || type == OUTPUT_TYPE_STRING_SEGWIT) return OutputType::BECH32;
    return std::nullopt;
}

const std::string& FormatOutputType(OutputType type)
{
    // There is no default label, so a compiler can warn when a new enumerator lacks a case.
    switch (type) {
    case OutputType::LEGACY: return OUTPUT_TYPE_STRING_LEGACY;
    case OutputType::P2SH_SEGWIT: return OUTPUT_TYPE_STRING_P2SH_SEGWIT;
    case OutputType::BECH32: return OUTPUT_TYPE_STRING_BECH32;
    case OutputType::BECH32M: return OUTPUT_TYPE_STRING_BECH32M;
    case OutputType::MLDSA87: return OUTPUT_TYPE_STRING_MLDSA87;
    case OutputType::MLDSA44: return OUTPUT_TYPE_STRING_MLDSA44;
    case OutputType::UNKNOWN: return OUTPUT_TYPE_STRING_UNKNOWN;
    }
    Assert(false);
    return OUTPUT_TYPE_STRING_UNKNOWN;
}

bool OutputTypeIsDilithium(OutputType type)
{
    switch (type) {
    case OutputType::MLDSA87:
    case OutputType::MLDSA44: return true;
    case OutputType::LEGACY:
    case OutputType::P2SH_SEGWIT:
    case OutputType::BECH32:
    case OutputType::BECH32M:
    case OutputType::UNKNOWN: return false;
    }
    Assert(false);
    return false;
}

bool IsSupportedAddressType(OutputType type, const AddressParams&)
{
    return type == OutputType::BECH32 || type == OutputType::MLDSA87 || type == OutputType::MLDSA44;
}

bool IsSupportedAddressType(OutputType type) { return IsSupportedAddressType(type, SelectedAddressParams()); }

std::optional<OutputType> OutputTypeOfDestination(const CTxDestination& dest)
{
    // A script hash does not reveal what it wraps, so a P2SH-wrapped witness output is reported as
    // LEGACY and P2SH_SEGWIT is never returned.
    if (std::holds_alternative<PKHash>(dest) || std::holds_alternative<ScriptHash>(dest)) return OutputType::LEGACY;
    if (std::holds_alternative<WitnessV0KeyHash>(dest)) return OutputType::BECH32;
    if (std::holds_alternative<WitnessV1Taproot>(dest)) return OutputType::BECH32M;
    if (const auto* modern = std::get_if<ModernSigDestination>(&dest)) {
        if (const auto m = MatchMlDsaKeyScript(modern->GetScript())) {
            // A key script with an unmapped version or kind does not end the search: the policy
            // matcher still gets its turn.
            if (const auto t = TypeOfKind(m->version, m->kind)) return t;
        }
        if (const auto m = MatchMlDsaPolicyScript(modern->GetScript())) return TypeOfKind(m->version, m->kind);
    }
    return std::nullopt;
}

bool OutputTypeOfDestination(const CTxDestination& dest, OutputType type)
{
    const auto t = OutputTypeOfDestination(dest);
    // A destination without a type compares false with every requested type, UNKNOWN included.
    return t && *t == type;
}

CTxDestination GetDestinationForKey(const CPubKey& key, OutputType type)
{
    switch (type) {
    case OutputType::LEGACY: return PKHash(key);
    case OutputType::P2SH_SEGWIT:
        if (!IsCompressedKey(key)) return PKHash(key);
        // Only the hash is returned. The inner witness program is the redeem script needed for
        // spending, and it is not recorded here.
        return ScriptHash(ScriptForDestination(WitnessV0KeyHash(key)));
    case OutputType::BECH32:
    case OutputType::BECH32M:
    case OutputType::UNKNOWN:
        if (!IsCompressedKey(key)) return PKHash(key);
        return WitnessV0KeyHash(key);
    case OutputType::MLDSA87:
    case OutputType::MLDSA44: return CNoDestination();
    }
    Assert(false);
    return CNoDestination();
}

std::vector<CTxDestination> DestinationsForKey(const CPubKey& key)
{
    return {DestinationForKeyId(key.GetID(), IsCompressedKey(key))};
}

// The caller must supply `compressed`, since a key id is a hash and no longer shows which form of
// the key was hashed.
CTxDestination DestinationForKeyId(const CKeyID& id, bool compressed)
{
    if (compressed) return WitnessV0KeyHash(id);
    return PKHash(id);
}

CTxDestination AddAndGetDestinationForScript(std::map<CScriptID, CScript>& scripts, const CScript& script, OutputType type)
{
    scripts.emplace(CScriptID(script), script);
    switch (type) {
    case OutputType::LEGACY: return ScriptHash(script);
    case OutputType::P2SH_SEGWIT:
    case OutputType::BECH32: {
        const WitnessV0ScriptHash w(script);
        const CScript witprog = ScriptForDestination(w);
        // Stored under its own Hash160, which is the hash a P2SH_SEGWIT output pays to. A spender
        // looks up that hash to find `witprog`, then needs `script` itself, so both entries are
        // required.
        scripts.emplace(CScriptID(witprog), witprog);
        if (type == OutputType::BECH32) return w;
        return ScriptHash(witprog);
    }
    case OutputType::BECH32M:
    case OutputType::MLDSA87:
    case OutputType::MLDSA44:
    case OutputType::UNKNOWN: break;
    }
    throw std::invalid_argument("AddAndGetDestinationForScript: not a script-wrap output type");
}
