// One descriptor request of importdescriptors (and the single descriptor of importaddress):
// checks in a fixed order, so that a request with several faults always reports the same one,
// then one key manager per parsed descriptor.

#include <wallet/rpc/descriptors.h>

#include <json/univalue.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <util/tinyformat.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb_records.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

namespace {

// The error object thrown here is what ProcessDescriptorImport catches. As the function does not
// return, each check below works as a guard, and the code after it may rely on the condition.
[[noreturn]] void Fail(RpcErrorCode code, const std::string& message) { throw MakeRpcErrorObject(code, message); }

// Tests presence, not value: a key given as null counts as present. "range": null on an un-ranged
// descriptor is thus still refused.
bool HasKey(const UniValue& object, std::string_view key)
{
    size_t pos;
    return object.KeyIndex(key, pos);
}

/** Every key that the expansion names has its private key there (and there is at least one). */
bool AllPrivateKeysPresent(const FlatSigningProvider& expanded)
{
    // Needed because all_of is true for an empty range: an expansion without any keys would
    // otherwise pass. For a multisig of three keys with two private ones, the test below finds the
    // third id absent and returns false.
    if (expanded.key_by_id.empty()) return false;
    return std::all_of(expanded.origin_by_id.begin(), expanded.origin_by_id.end(),
                       [&](const auto& entry) { return expanded.key_by_id.contains(entry.first); });
}

/** The checks and writes; every RPC error object thrown here ends only this request. */
void ImportRequest(CWallet& wallet, const UniValue& request, int64_t timestamp, const MasterKeys& master_keys,
                   UniValue& warnings) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    if (!HasKey(request, "desc")) Fail(RPC_INVALID_PARAMETER, "Descriptor not found.");
    const std::string& text = request["desc"].AsString();
    const bool active = HasKey(request, "active") ? request["active"].AsBool() : false;
    const std::string label = LabelFromRpcValue(request["label"]);
    const bool has_label = HasKey(request, "label");

    FlatSigningProvider keys;
    // One provider serves the whole request: the master keys go in before the parse, and the same
    // object is then used for expansion, for the private key checks and for the wallet's own
    // import.
    for (const CExtKey& master : master_keys) keys.AddMasterKey(master);

    std::string error;
    std::vector<std::unique_ptr<Descriptor>> parsed = ParseDescriptors(text, keys, error, /*require_checksum=*/true);
    if (parsed.empty()) Fail(RPC_INVALID_ADDRESS_OR_KEY, error.empty() ? "Invalid descriptor" : error);
    // Borrowed from parsed[0], which the loop below moves out and may destroy. It must not be used
    // once that loop has begun.
    const Descriptor& first = *parsed.front();

    std::optional<bool> internal;
    if (HasKey(request, "internal")) {
        if (parsed.size() > 1) {
            Fail(RPC_INVALID_ADDRESS_OR_KEY, "Cannot have multipath descriptor while also specifying 'internal'");
        }
        internal = request["internal"].AsBool();
    }

    if (!first.IsRange() && HasKey(request, "range")) {
        Fail(RPC_INVALID_PARAMETER, "Range should not be specified for an un-ranged descriptor");
    }
    // These values stand for an un-ranged descriptor: the half-open range [0, 1) holds its single
    // position.
    int64_t range_start{0};
    int64_t range_end{1};
    int64_t next_index{0};
    if (first.IsRange()) {
        if (HasKey(request, "range")) {
            const auto [begin, end] = ParseRangeArg(request["range"]);
            // The exclusive end is stored in 32 signed bits: an inclusive end of 2^31 - 1 would
            // wrap to a negative end.
            if (end >= std::numeric_limits<int32_t>::max()) Fail(RPC_INVALID_PARAMETER, "End of range is too high");
            range_start = begin;
            // From inclusive to exclusive: [0, 999] becomes 0 and 1000. The highest end accepted
            // is 2147483646, stored as 2147483647.
            range_end = end + 1;
        } else {
            warnings.Append("Range not given, using default keypool range");
            range_start = 0;
            // A keypool size of 0 would give an empty range, so at least index 0 is covered.
            range_end = std::max<int64_t>(wallet.m_keypool_size, 1);
        }
        next_index = range_start;
        if (HasKey(request, "next_index")) {
            next_index = request["next_index"].getInt<int64_t>();
            // The end is exclusive here: for a given range of [10, 19], next_index may be 10 to
            // 19, and 20 is refused.
            if (next_index < range_start || next_index >= range_end) {
                Fail(RPC_INVALID_PARAMETER, "next_index is out of range");
            }
        }
    }

    if (active && !first.IsRange()) Fail(RPC_INVALID_PARAMETER, "Active descriptors must be ranged");
    // The label checks go by the key's presence, so an empty label is refused here as well.
    if (parsed.size() > 1 && has_label) Fail(RPC_INVALID_PARAMETER, "Multipath descriptors should not have a label");
    if (first.IsRange() && has_label) Fail(RPC_INVALID_PARAMETER, "Ranged descriptors should not have a label");
    if (internal.value_or(false) && has_label) Fail(RPC_INVALID_PARAMETER, "Internal addresses should not have a label");
    if (active && !first.IsSingleType()) Fail(RPC_WALLET_ERROR, "Combo descriptors cannot be set to active");

    const bool private_keys_disabled = wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    if (private_keys_disabled && !keys.key_by_id.empty()) {
        Fail(RPC_WALLET_ERROR, "Cannot import private keys to a wallet with private keys disabled");
    }

    for (size_t j = 0; j < parsed.size(); ++j) {
        bool is_internal = internal.value_or(false);
        // With two paths the position decides the side: the first is external, the second
        // internal. With three or more all are external, and the check cannot fail, because
        // "internal" together with several paths was refused above.
        if (parsed.size() == 2) {
            is_internal = j == 1;
        } else if (parsed.size() > 2) {
            CHECK_NONFATAL(!is_internal);
        }

        // Shared because the wallet descriptor keeps a reference to it while this loop still reads
        // it at the end of the pass.
        std::shared_ptr<Descriptor> desc{std::move(parsed[j])};
        std::vector<CScript> scripts;
        FlatSigningProvider expanded;
        // A trial at index 0, whatever the range. The scripts are not used further; the call shows
        // that derivation works and collects the key origins for the private key check.
        if (!desc->Expand(0, keys, scripts, expanded)) {
            Fail(RPC_WALLET_ERROR,
                 "Cannot expand descriptor. Probably because of hardened derivations without private keys provided");
        }
        desc->ExpandPrivate(0, keys, expanded);

        if (!private_keys_disabled) {
            // No private key at all is refused, while an incomplete set only adds a warning and
            // the import goes on.
            if (keys.key_by_id.empty()) {
                Fail(RPC_WALLET_ERROR, "Cannot import descriptor without private keys to a wallet with private keys enabled");
            }
            if (!AllPrivateKeysPresent(expanded)) {
                warnings.Append("Not all private keys provided. Some wallet functionality may return unexpected errors");
            }
        }

        WalletDescriptor wallet_descriptor{desc, timestamp, static_cast<int32_t>(range_start),
                                           static_cast<int32_t>(range_end), static_cast<int32_t>(next_index)};
        if (DescriptorScriptPubKeyMan* existing = wallet.FindDescriptorKeyManager(wallet_descriptor)) {
            std::string update_error;
            // Asked first so that a conflict with the existing manager, such as an unsuitable
            // range, is reported with its own reason and nothing is stored for this descriptor.
            if (!existing->CanUpdateToWalletDescriptor(wallet_descriptor, update_error)) {
                Fail(RPC_INVALID_PARAMETER, update_error);
            }
        }
        // Whether it is active is stored with the descriptor, for a descriptor of one output type.
        const util::Result<DescriptorScriptPubKeyMan*> added =
            wallet.AddWalletDescriptor(wallet_descriptor, keys, label, is_internal, active);
        if (!added) {
            Fail(RPC_WALLET_ERROR,
                 tinyformat::format("Could not add descriptor '%s': %s", text, util::ErrorString(added).original));
        }
        if (active && !desc->GetOutputType()) warnings.Append("Unknown output type, cannot set descriptor to active.");
    }
}

} // namespace

// Throws instead of filling in a result, so the caller has to handle the error itself. A number is
// returned as it stands; of the strings only the exact "now" is taken, and "123" is refused.
int64_t ReadImportTimestamp(const UniValue& request, int64_t now)
{
    size_t pos;
    if (!request.KeyIndex("timestamp", pos)) {
        throw MakeRpcErrorObject(RPC_TYPE_ERROR, "Missing required timestamp field for key");
    }
    const UniValue& timestamp = request["timestamp"];
    if (timestamp.IsNum()) return timestamp.getInt<int64_t>();
    if (timestamp.IsStr() && timestamp.GetValStr() == "now") return now;
    throw MakeRpcErrorObject(RPC_TYPE_ERROR, tinyformat::format("Expected number or \"now\" timestamp value for key. got type %s",
                                                       UniValueTypeName(timestamp.GetType())));
}

UniValue ProcessDescriptorImport(CWallet& wallet, const UniValue& request, int64_t timestamp,
                                 const MasterKeys& master_keys)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    UniValue warnings{UniValue::VARR};
    UniValue result{UniValue::VOBJ};
    // Only JSON-RPC error objects become a failed result; an exception of another type passes
    // through to the caller. `warnings` is filled by reference, so those gathered before a failure
    // are still reported.
    try {
        ImportRequest(wallet, request, timestamp, master_keys, warnings);
        result.AppendField("success", true);
    } catch (const UniValue& error) {
        result.AppendField("success", false);
        result.AppendField("error", error);
    }
    AppendWarningsField(warnings, result);
    return result;
}

// Runs a one-descriptor request through the same checks, but throws the failure instead of
// returning it and drops the warnings. Without "range" or "active" in the request, a ranged
// descriptor gets the default range and stays inactive.
void ImportDescriptorText(CWallet& wallet, const std::string& descriptor, const std::string& label)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    UniValue request{UniValue::VOBJ};
    request.AppendField("desc", AppendDescriptorChecksum(descriptor));
    // Left out when empty, because the mere presence of the key would make a ranged descriptor
    // fail.
    if (!label.empty()) request.AppendField("label", label);
    const UniValue result = ProcessDescriptorImport(wallet, request, /*timestamp=*/1, /*master_keys=*/{});
    if (const UniValue& error = result["error"]; !error.IsNull()) throw error;
}

} // namespace wallet
