// The request readers of importmulti: a script request is matched against its solving data by
// walking the script tree; a descriptor request is expanded at every position of its range.

#include <wallet/rpc/import_multi.h>

#include <crypto/hash.h>
#include <crypto/ripemd160.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <script/addresstype.h>
#include <script/descriptor.h>
#include <script/key_io.h>
#include <script/outputtype.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <util/hex.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wallet::legacy_import {

namespace {

// Reads one request into an ImportRequestData and an ImportOutputs without touching the wallet.
// ProcessImportScriptPubKey gathers the supplied scripts and keys, lets RecurseImportData walk
// down from the output script while it notes scripts to store and keys met, then drops what the
// walk did not need. ProcessImportDescriptor has no tree to match: it takes scripts, keys and
// origins from the expansion and adds the separately supplied private keys. Both compare the
// private keys they hold with the watchonly flag. A thrown error can leave the records half
// filled, so they must then be discarded.
[[noreturn]] void Fail(RpcErrorCode code, const std::string& message) { throw MakeRpcErrorObject(code, message); }

bool HasKey(const UniValue& object, std::string_view key)
{
    size_t pos;
    return object.KeyIndex(key, pos);
}

// Takes the bytes as a complete serialized script. Streaming the vector into a CScript with <<
// would instead add it as one data push.
CScript ScriptFromBytes(const std::vector<unsigned char>& bytes) { return CScript(bytes.begin(), bytes.end()); }

/** Files a key met whole; an entry already there (perhaps required) keeps its value. */
void SeeWholeKey(ImportRequestData& data, const std::vector<unsigned char>& bytes)
{
    // emplace does not overwrite, while the key hash cases assign true. A key met both ways
    // therefore ends up as required, in whichever order the two are met.
    data.keys_seen.emplace(CPubKey(bytes).GetID(), false);
}

const char* const MISSING_KEYS_WARNING{
    "Some private keys are missing, outputs will be considered watchonly. If this is intentional, specify the "
    "watchonly flag."};
const char* const ALL_KEYS_WARNING{
    "All private keys are provided, outputs will be considered spendable. If this is intentional, do not specify "
    "the watchonly flag."};

// Two of the four combinations are silent: watchonly without all keys, and not watchonly with all
// of them. The other two only add a warning; the import itself is not changed by the flag.
void WarnOnSpendability(bool watch_only, bool spendable, UniValue& warnings)
{
    if (!watch_only && !spendable) warnings.Append(MISSING_KEYS_WARNING);
    if (watch_only && spendable) warnings.Append(ALL_KEYS_WARNING);
}

} // namespace

// Notes keys and scripts in the record as it goes down, and leaves them there even when it returns
// an error text, so the caller has to reset the record. The depth is bounded by the context
// checks: the longest path is P2SH, then P2WSH, then the witness script, which makes three calls.
std::string RecurseImportData(const CScript& script, ImportRequestData& data, ScriptContext script_ctx)
{
    std::vector<std::vector<unsigned char>> solutions;
    switch (SolveScriptTemplate(script, solutions)) {
    case TxoutType::PUBKEY:
        SeeWholeKey(data, solutions[0]);
        return "";
    case TxoutType::PUBKEYHASH:
        // The output holds only the hash, so the full public key must come from the request. The
        // assignment also turns an earlier false into true.
        data.keys_seen[CKeyID{uint160{solutions[0]}}] = true;
        return "";
    case TxoutType::SCRIPTHASH: {
        if (script_ctx == ScriptContext::REDEEM_SCRIPT) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Trying to nest P2SH inside another P2SH");
        if (script_ctx == ScriptContext::WITNESS_SCRIPT) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Trying to nest P2SH inside a P2WSH");
        const CScriptID id{uint160{solutions[0]}};
        // Taken whatever follows: a script that does not match is not left to be "ignored".
        std::optional<CScript> redeem = std::move(data.supplied_redeem_script);
        // Moving out of an optional leaves it engaged with a moved-from value. Without the reset
        // it would still test as supplied, and the caller would warn that a used redeemscript is
        // ignored.
        data.supplied_redeem_script.reset();
        if (!redeem) return "missing redeemscript";
        // A CScriptID is the HASH160 of the script, the same value that a P2SH output commits to,
        // so comparing ids proves that this is the right script.
        if (CScriptID{*redeem} != id) return "redeemScript does not match the scriptPubKey";
        data.scripts_to_import.insert(*redeem);
        return RecurseImportData(*redeem, data, ScriptContext::REDEEM_SCRIPT);
    }
    case TxoutType::MULTISIG:
        // The first and last solutions are the required and total counts, not keys. For a 2-of-3
        // script there are five solutions, and i runs over 1, 2 and 3. The script holds these keys
        // whole, so they are not marked as required.
        for (size_t i = 1; i + 1 < solutions.size(); ++i) SeeWholeKey(data, solutions[i]);
        return "";
    case TxoutType::NULL_DATA:
        return "unspendable script";
    case TxoutType::WITNESS_V0_SCRIPTHASH: {
        if (script_ctx == ScriptContext::WITNESS_SCRIPT) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Trying to nest P2WSH inside another P2WSH");
        uint160 expected;
        // The witness program is the SHA256 of the script, while CScriptID is RIPEMD160 over
        // SHA256. Hashing the program once more with RIPEMD160 gives a value that can be compared
        // with the id of the supplied script.
        RIPEMD160Hasher().Write(solutions[0].data(), solutions[0].size()).Finalize(expected.begin());
        std::optional<CScript> witness = std::move(data.supplied_witness_script);
        data.supplied_witness_script.reset();
        if (!witness) return "missing witnessscript";
        if (CScriptID{*witness} != CScriptID{expected}) return "witnessScript does not match the scriptPubKey or redeemScript";
        // A native P2WSH output script is stored along with its witness script. Below P2SH this
        // same script is the redeem script, which the caller's level has already inserted.
        if (script_ctx == ScriptContext::TOP) data.scripts_to_import.insert(script);
        data.scripts_to_import.insert(*witness);
        return RecurseImportData(*witness, data, ScriptContext::WITNESS_SCRIPT);
    }
    case TxoutType::WITNESS_V0_KEYHASH:
        // Refused under P2WSH only; as the output itself or inside P2SH a P2WPKH script is
        // accepted. Like P2PKH it shows just the key hash, so the key is marked as required.
        if (script_ctx == ScriptContext::WITNESS_SCRIPT) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Trying to nest P2WPKH inside P2WSH");
        data.keys_seen[CKeyID{uint160{solutions[0]}}] = true;
        if (script_ctx == ScriptContext::TOP) data.scripts_to_import.insert(script);
        return "";
    // Listed one by one without a default label, so a compiler that checks switches over enums can
    // point out a new script type. The return after the switch covers a value outside the list.
    case TxoutType::NONSTANDARD:
    case TxoutType::ANCHOR:
    case TxoutType::WITNESS_V1_TAPROOT:
    case TxoutType::WITNESS_UNKNOWN:
    case TxoutType::CHECKMODERNSIG:
    case TxoutType::CHECKMODERNPOLICY:
        return "unrecognized script";
    }
    return "unrecognized script";
}

UniValue ProcessImportScriptPubKey(ImportRequestData& data, ImportOutputs& out, const UniValue& request)
{
    UniValue warnings{UniValue::VARR};

    const UniValue& script_value = request["scriptPubKey"];
    // The object test comes first, so HasKey is not asked about a plain string. An object without
    // "address" matches neither form and is refused below.
    const bool address_form = script_value.IsObject() && HasKey(script_value, "address");
    if (!script_value.IsStr() && !address_form) {
        Fail(RPC_INVALID_PARAMETER, "scriptPubKey must be string with script or JSON with address string");
    }
    const std::string& output = address_form ? script_value["address"].AsString() : script_value.AsString();

    // An absent field and an empty string both give empty text, which the code below takes as no
    // script supplied, without a hex check.
    const std::string redeem_text = HasKey(request, "redeemscript") ? request["redeemscript"].AsString() : "";
    const std::string witness_text = HasKey(request, "witnessscript") ? request["witnessscript"].AsString() : "";
    const UniValue pubkeys = HasKey(request, "pubkeys") ? request["pubkeys"].AsArray() : UniValue{UniValue::VARR};
    const UniValue keys = HasKey(request, "keys") ? request["keys"].AsArray() : UniValue{UniValue::VARR};
    const bool internal = HasKey(request, "internal") && request["internal"].AsBool();
    const bool watch_only = HasKey(request, "watchonly") && request["watchonly"].AsBool();

    if (HasKey(request, "range")) Fail(RPC_INVALID_PARAMETER, "Range should not be specified for a non-descriptor import");

    CScript script;
    if (!address_form) {
        if (!IsHexString(output)) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Invalid scriptPubKey \"" + output + "\"");
        script = ScriptFromBytes(ParseHex(output));
        CTxDestination dest;
        // A raw script from which no destination can be extracted is accepted only as internal.
        // The address form needs no such test, since it starts from a destination.
        if (!ExtractDestination(script, dest) && !internal) {
            Fail(RPC_INVALID_PARAMETER, "Internal must be set to true for nonstandard scriptPubKey imports.");
        }
    } else {
        const CTxDestination dest = AddressToDestination(output);
        if (!IsValidDestination(dest)) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address \"" + output + "\"");
        if (OutputTypeOfDestination(dest) == OutputType::BECH32M) {
            Fail(RPC_INVALID_ADDRESS_OR_KEY, "Bech32m addresses cannot be imported into legacy wallets");
        }
        script = ScriptForDestination(dest);
    }
    // Recorded before the solving data is looked at, and kept when that data turns out not to fit.
    // This is what leaves a plain watched script in the fallback.
    out.watched_scripts.insert(script);

    if (!redeem_text.empty()) {
        if (!IsHexString(redeem_text)) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Invalid redeem script \"" + redeem_text + "\": must be hex string");
        data.supplied_redeem_script = ScriptFromBytes(ParseHex(redeem_text));
    }
    if (!witness_text.empty()) {
        if (!IsHexString(witness_text)) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Invalid witness script \"" + witness_text + "\": must be hex string");
        data.supplied_witness_script = ScriptFromBytes(ParseHex(witness_text));
    }
    for (const UniValue& entry : pubkeys.Values()) {
        const CPubKey pubkey = ParsePubKeyHex(entry.AsString());
        // A key given twice has one entry in the map but two in ordered_key_ids. That list is not
        // trimmed when public keys are dropped further down, so an id in it may have no entry in
        // pubkeys_by_id.
        out.pubkeys_by_id.emplace(pubkey.GetID(), pubkey);
        out.ordered_key_ids.emplace_back(pubkey.GetID(), internal);
    }
    for (const UniValue& entry : keys.Values()) {
        CKey key = DecodeSecret(entry.AsString());
        if (!key.IsValid()) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key encoding");
        const CKeyID id = key.GetPubKey().GetID();
        // The private key takes the place of a public key supplied for the same id. This needs the
        // public keys to be read first; it also spares such a key the warning about ignored public
        // keys.
        out.pubkeys_by_id.erase(id);
        out.privkeys_by_id.emplace(id, std::move(key));
    }

    out.solving_data_present = data.supplied_redeem_script || data.supplied_witness_script ||
                               !out.pubkeys_by_id.empty() || !out.privkeys_by_id.empty();
    // With nothing supplied there is nothing to match: the script is only watched, and no warning
    // about missing private keys is given.
    if (!out.solving_data_present) return warnings;

    std::string error = RecurseImportData(script, data, ScriptContext::TOP);

    // Every key met in the tree needs its private key here, whatever the script's threshold. A
    // 1-of-2 multisig with one private key supplied counts as not spendable.
    const bool spendable = std::all_of(data.keys_seen.begin(), data.keys_seen.end(),
                                       [&](const auto& seen) { return out.privkeys_by_id.contains(seen.first); });
    WarnOnSpendability(watch_only, spendable, warnings);

    if (error.empty()) {
        for (const auto& [id, required] : data.keys_seen) {
            // Only keys known by hash can be missing, and either half of the pair settles it. A
            // P2PKH output with an unrelated public key fails here, while a multisig script passes
            // without any separate key.
            if (required && !out.pubkeys_by_id.contains(id) && !out.privkeys_by_id.contains(id)) {
                error = "some required keys are missing";
                break;
            }
        }
    }

    if (!error.empty()) {
        warnings.Append("Importing as non-solvable: " + error +
                        ". If this is intentional, don't provide any keys, pubkeys, witnessscript, or redeemscript.");
        // Everything gathered for solving goes at once, including scripts noted before the walk
        // failed, so no partial solution is stored. The early return also skips the warnings below
        // about single ignored items.
        data = ImportRequestData{};
        out.pubkeys_by_id.clear();
        out.privkeys_by_id.clear();
        out.solving_data_present = false;
        return warnings;
    }

    // The walk empties each field it uses, so a script still present here was not reached. An
    // example is a redeemscript sent along with a P2PKH output.
    if (data.supplied_redeem_script) warnings.Append("Ignoring redeemscript as this is not a P2SH script.");
    if (data.supplied_witness_script) warnings.Append("Ignoring witnessscript as this is not a (P2SH-)P2WSH script.");
    // The predicate adds its warning as it removes, giving one warning for each dropped private
    // key. A key met whole or by hash is kept.
    std::erase_if(out.privkeys_by_id, [&](const auto& entry) {
        if (data.keys_seen.contains(entry.first)) return false;
        warnings.Append("Ignoring irrelevant private key.");
        return true;
    });
    std::erase_if(out.pubkeys_by_id, [&](const auto& entry) {
        const auto seen = data.keys_seen.find(entry.first);
        // Stays only if the tree needs it by hash. A public key that appears whole in a multisig
        // script is dropped with a warning, because the script already contains it.
        if (seen != data.keys_seen.end() && seen->second) return false;
        warnings.Append("Ignoring public key \"" + HexStr(entry.first) + "\" as it doesn't appear inside P2PKH or P2WPKH.");
        return true;
    });
    return warnings;
}

UniValue ProcessImportDescriptor(ImportRequestData& data, ImportOutputs& out, const UniValue& request)
{
    UniValue warnings{UniValue::VARR};

    const std::string& text = request["desc"].AsString();
    // Receives the private keys written in the descriptor text. The expansion below needs them, so
    // it must live until the loops are done.
    FlatSigningProvider parse_keys;
    std::string error;
    const std::vector<std::unique_ptr<Descriptor>> parsed = ParseDescriptors(text, parse_keys, error, /*require_checksum=*/true);
    if (parsed.empty()) Fail(RPC_INVALID_ADDRESS_OR_KEY, error);
    // Speaks for all alternatives of a multipath descriptor. They differ only in derivation path,
    // so output type, solvability and being ranged are the same for each.
    const Descriptor& first = *parsed.front();
    if (first.GetOutputType() == OutputType::BECH32M) {
        Fail(RPC_INVALID_ADDRESS_OR_KEY, "Bech32m descriptors cannot be imported into legacy wallets");
    }

    std::optional<bool> internal;
    if (HasKey(request, "internal")) {
        // The alternatives decide by themselves which side is change, so a flag for the whole
        // request would contradict them.
        if (parsed.size() > 1) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Cannot have multipath descriptor while also specifying 'internal'");
        internal = request["internal"].AsBool();
    }
    out.solving_data_present = first.IsSolvable();
    const bool watch_only = HasKey(request, "watchonly") && request["watchonly"].AsBool();

    // An unranged descriptor keeps both at 0, so the inclusive loop below runs once, at position
    // 0. A range of [5,7] gives the three positions 5, 6 and 7.
    int64_t start{0};
    int64_t end{0};
    if (!first.IsRange() && HasKey(request, "range")) {
        Fail(RPC_INVALID_PARAMETER, "Range should not be specified for an un-ranged descriptor");
    }
    if (first.IsRange()) {
        if (!HasKey(request, "range")) Fail(RPC_INVALID_PARAMETER, "Descriptor is ranged, please specify the range");
        std::tie(start, end) = ParseRangeArg(request["range"]);
    }
    const UniValue keys = HasKey(request, "keys") ? request["keys"].AsArray() : UniValue{UniValue::VARR};

    for (size_t j = 0; j < parsed.size(); ++j) {
        // With exactly two alternatives the second one is change. A single descriptor follows the
        // request's flag; three or more are all treated as not internal, since the flag was
        // refused for them above.
        const bool desc_internal = parsed.size() == 2 ? j == 1 : internal.value_or(false);
        // 64-bit positions: the inclusive end may be the largest 32-bit position.
        for (int64_t i = start; i <= end; ++i) {
            const int pos = static_cast<int>(i);
            std::vector<CScript> scripts;
            // New for each position, so the keys noted below belong to this position alone. Ids
            // are thus listed by alternative, then by position, and within one position in the
            // map's order.
            FlatSigningProvider expanded;
            parsed[j]->Expand(pos, parse_keys, scripts, expanded);
            out.watched_scripts.insert(scripts.begin(), scripts.end());
            for (const auto& entry : expanded.pubkey_by_id) out.ordered_key_ids.emplace_back(entry.first, desc_internal);
            for (const auto& entry : expanded.script_by_id) data.scripts_to_import.insert(entry.second);
            // Adds the private keys that can be derived from parse_keys at this position. A
            // descriptor with public keys only adds none, and privkeys_by_id then depends on the
            // "keys" field.
            parsed[j]->ExpandPrivate(pos, parse_keys, expanded);
            // insert keeps the first entry for an id that turns up again. Unlike in the script
            // reader, public keys stay in this map even when the private key is known, because the
            // checks below use it as the list of keys in the descriptor.
            out.pubkeys_by_id.insert(expanded.pubkey_by_id.begin(), expanded.pubkey_by_id.end());
            out.privkeys_by_id.insert(expanded.key_by_id.begin(), expanded.key_by_id.end());
            data.key_origin_map.insert(expanded.origin_by_id.begin(), expanded.origin_by_id.end());
        }
    }

    // Runs after the expansion, as only then is it known which keys belong to the descriptor. A
    // key that matches none is dropped with a warning, while an undecodable one fails the request.
    for (const UniValue& entry : keys.Values()) {
        CKey key = DecodeSecret(entry.AsString());
        if (!key.IsValid()) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key encoding");
        const CKeyID id = key.GetPubKey().GetID();
        if (!out.pubkeys_by_id.contains(id)) {
            warnings.Append("Ignoring irrelevant private key.");
            continue;
        }
        out.privkeys_by_id.emplace(id, std::move(key));
    }

    const auto has_private = [&](const auto& entry) { return out.privkeys_by_id.contains(entry.first); };
    // Asks for a private key behind each expanded public key and each key with origin data. If
    // positions 0 to 2 give three keys and two private keys are at hand, the result is not
    // spendable.
    const bool spendable = std::all_of(out.pubkeys_by_id.begin(), out.pubkeys_by_id.end(), has_private) &&
                           std::all_of(data.key_origin_map.begin(), data.key_origin_map.end(), has_private);
    WarnOnSpendability(watch_only, spendable, warnings);
    return warnings;
}

} // namespace wallet::legacy_import
