// The importmulti command: every timestamp read first, each request judged and stored on its
// own, in a database transaction of its own (a failing request does not stop the others), then
// one rescan from the earliest.

#include <wallet/rpc/import_multi.h>

#include <interfaces/chain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <util/check.h>
#include <util/hex.h>
#include <util/sync.h>
#include <util/tinyformat.h>
#include <wallet/ismine.h>
#include <wallet/rpc/descriptors.h>
#include <wallet/rpc/util.h>
#include <wallet/scan.h>
#include <wallet/wallet.h>
#include <wallet/walletdb_records.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wallet {

namespace {

using legacy_import::ImportOutputs;
using legacy_import::ImportRequestData;

// Turns a JSON array of import requests into wallet records and an array of results in the same
// order. The handler in importmulti takes the rescan reservation, then the wallet mutex, and
// passes each request to ProcessRequest, which calls ImportOne and turns whatever it throws into a
// result object. ImportOne has a reader fill two records, checks them and only then writes. Errors
// travel as thrown JSON objects made by Fail: from ImportOne they land in one result, from the
// handler they end the call. The mutex is released before the rescan, which can still turn a
// success into a failure.
[[noreturn]] void Fail(RpcErrorCode code, const std::string& message) { throw MakeRpcErrorObject(code, message); }

// Tells only whether the key is present; the index KeyIndex writes is dropped. Optional fields are
// tested with it before a typed getter runs, so an absent field takes its default instead of
// raising a type error.
bool HasKey(const UniValue& object, std::string_view key)
{
    size_t pos;
    return object.KeyIndex(key, pos);
}

/** Reads, checks and stores one request; every RPC error object thrown here ends only it. */
void ImportOne(CWallet& wallet, const UniValue& request, int64_t timestamp, UniValue& warnings)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    const bool internal = HasKey(request, "internal") && request["internal"].AsBool();
    // Presence of the label counts, not its content: a request with "internal": true and "label":
    // "" is refused too.
    if (internal && HasKey(request, "label")) Fail(RPC_INVALID_PARAMETER, "Internal addresses should not have a label");
    const std::string label = LabelFromRpcValue(request["label"]);
    const bool add_keypool = HasKey(request, "keypool") && request["keypool"].AsBool();
    // The keypool option is refused unless the wallet has private keys disabled. Both this and the
    // label rule are tested before the script or descriptor is read.
    if (add_keypool && !wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        Fail(RPC_INVALID_PARAMETER, "Keys can only be imported to the keypool when private keys are disabled");
    }

    // Both records are new for each request, so scripts, keys and origins gathered for one request
    // cannot leak into the next.
    ImportRequestData data;
    ImportOutputs out;
    const bool has_script = HasKey(request, "scriptPubKey");
    const bool has_desc = HasKey(request, "desc");
    // Exactly one of the two forms must be given: both are refused here, neither in the last
    // branch below.
    if (has_script && has_desc) Fail(RPC_INVALID_PARAMETER, "Both a descriptor and a scriptPubKey should not be provided.");
    if (has_script) {
        // The assignment happens only when the reader returns. If it throws, the caller's warnings
        // array stays empty and the result carries the error alone.
        warnings = legacy_import::ProcessImportScriptPubKey(data, out, request);
    } else if (has_desc) {
        warnings = legacy_import::ProcessImportDescriptor(data, out, request);
    } else {
        Fail(RPC_INVALID_PARAMETER, "Either a descriptor or scriptPubKey must be provided.");
    }

    // Looks at what the reader kept, not at what the request sent. A private key dropped as
    // irrelevant does not trip this check, while one written inside the descriptor itself does,
    // because the descriptor reader puts it in the same map.
    if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) && !out.privkeys_by_id.empty()) {
        Fail(RPC_WALLET_ERROR, "Cannot import private keys to a wallet with private keys disabled");
    }
    // One script that the wallet can already spend refuses the whole request. For a descriptor
    // with range [0,9], a hit at position 4 alone means that none of the ten positions is stored.
    for (const CScript& script : out.watched_scripts) {
        if (wallet.IsMineScript(script) & ISMINE_SPENDABLE) {
            Fail(RPC_WALLET_ERROR, "The wallet already contains the private key for this address or script (\"" +
                                       HexStr(script) + "\")");
        }
    }

    // Placed after the last check, so a refused request does not reach it, and before the writes,
    // which change the set of scripts the wallet knows.
    wallet.InvalidateTxCaches();
    // The request's scripts, keys, watched scripts and labels together, or none of them.
    ImportOrFail(
        wallet, "importmulti",
        [&] {
            // Clang's thread safety analysis does not carry the function's lock annotation into a
            // lambda body; the assertion states again that the mutex is held here.
            AssertLockHeld(wallet.m_wallet_mutex);
            // The first two steps throw their own message on failure. The last two report through
            // the returned bool, for which the message is the one passed to ImportOrFail as its
            // last argument.
            if (!wallet.ImportScriptList(data.scripts_to_import, timestamp)) {
                Fail(RPC_WALLET_ERROR, "Error adding script to wallet");
            }
            if (!wallet.ImportPrivKeyList(out.privkeys_by_id, timestamp)) {
                Fail(RPC_WALLET_ERROR, "Error adding key to wallet");
            }
            // The && keeps the order: the output scripts are not written if storing the public
            // keys failed. Each entry of ordered_key_ids carries its own internal flag, whereas
            // the label depends on the single flag of the request.
            return wallet.ImportPubKeyList(out.ordered_key_ids, out.pubkeys_by_id, data.key_origin_map, add_keypool,
                                           timestamp) &&
                   wallet.ImportScriptPubKeyList(label, out.watched_scripts, out.solving_data_present,
                                                 /*apply_label=*/!internal, timestamp);
        },
        "Error adding address to wallet");
}

/** The result object of one request: its outcome, then its warnings when there are any. */
UniValue ProcessRequest(CWallet& wallet, const UniValue& request, int64_t timestamp)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // The warnings live here rather than in ImportOne so that they outlast a throw. A request that
    // is read with warnings and then refused by a later check returns both "error" and "warnings".
    UniValue result{UniValue::VOBJ};
    UniValue warnings{UniValue::VARR};
    try {
        ImportOne(wallet, request, timestamp, warnings);
        result.AppendField("success", UniValue{true});
    } catch (const UniValue& error) {
        result.AppendField("success", UniValue{false});
        result.AppendField("error", error);
    } catch (...) {
        result.AppendField("success", UniValue{false});
        result.AppendField("error", MakeRpcErrorObject(RPC_MISC_ERROR, "Missing required fields"));
    }
    if (!warnings.empty()) result.AppendField("warnings", std::move(warnings));
    return result;
}

} // namespace

// Builds the help object that holds both the argument description and the handler lambda. The
// array type of "requests" is declared here, while the fields marked with no_type_check accept two
// JSON kinds and are sorted out by the code that reads them.
RPCHelpMan importmulti()
{
    return RPCHelpMan{
        "importmulti",
        "\nImport addresses/scripts (with private or public keys, redeem script (P2SH)), optionally rescanning the "
        "blockchain from the earliest creation time of the imported scripts. Requires a new wallet backup.\n"
        "If an address/script is imported without all of the private keys required to spend from that address, it "
        "will be watchonly. The 'watchonly' option must be set to true in this case or a warning will be returned.\n"
        "Conversely, if all the private keys are provided and the address/script is spendable, the watchonly option "
        "must be set to false, or a warning will be returned.\n"
        "\nNote: This call can take over an hour to complete if rescan is true, during that time, other rpc calls\n"
        "may report that the imported keys, addresses or scripts exist but related transactions are still missing.\n"
        "The rescan parameter can be set to false if the key was never used to create transactions. If it is set to "
        "false,\nbut the key was used to create transactions, rescanblockchain needs to be called with the "
        "appropriate block range.\n"
        "Note: Use \"getwalletinfo\" to query the scanning progress.\n"
        "Note: This command is only compatible with legacy wallets. Use \"importdescriptors\" for descriptor wallets.\n",
        {
            {"requests", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "Data to be imported",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Presence::OMITTABLE, "",
                  {
                      {"desc", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
                       "Descriptor to import. If using descriptor, do not also provide address/scriptPubKey, scripts, "
                       "or pubkeys"},
                      {"scriptPubKey", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
                       "Type of scriptPubKey (string for script, json for address). Should not be provided if using a "
                       "descriptor",
                       RPCArgDisplayOptions{.no_type_check = true, .type_text_override = {"\"<script>\" | { \"address\":\"<address>\" }", "string / json"}}},
                      {"timestamp", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
                       std::string{"Creation time of the key expressed in "} + UNIX_EPOCH_TIME +
                           ",\nor the string \"now\" to substitute the current synced blockchain time. The timestamp "
                           "of the oldest\nkey will determine how far back blockchain rescans need to begin for "
                           "missing wallet transactions.\n\"now\" can be specified to bypass scanning, for keys which "
                           "are known to never have been used, and\n0 can be specified to scan the entire "
                           "blockchain. Blocks up to 2 hours before the earliest key\ncreation time of all keys being "
                           "imported by the importmulti call will be scanned.",
                       RPCArgDisplayOptions{.no_type_check = true, .type_text_override = {"timestamp | \"now\"", "integer / string"}}},
                      {"redeemscript", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
                       "Allowed only if the scriptPubKey is a P2SH or P2SH-P2WSH address/scriptPubKey"},
                      {"witnessscript", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
                       "Allowed only if the scriptPubKey is a P2SH-P2WSH or P2WSH address/scriptPubKey"},
                      {"pubkeys", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR},
                       "Array of strings giving pubkeys to import. They must occur in P2PKH or P2WPKH scripts. They "
                       "are not required when the private key is also provided (see the \"keys\" argument).",
                       {{"pubKey", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, ""}}},
                      {"keys", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR},
                       "Array of strings giving private keys to import. The corresponding public keys must occur in "
                       "the output or redeemscript.",
                       {{"key", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, ""}}},
                      {"range", RPCArg::Type::RANGE, RPCArg::Presence::OMITTABLE,
                       "If a ranged descriptor is used, this specifies the end or the range (in the form [begin,end]) "
                       "to import"},
                      {"internal", RPCArg::Type::BOOL, RPCArg::Default{false},
                       "Stating whether matching outputs should be treated as not incoming payments (also known as "
                       "change)"},
                      {"watchonly", RPCArg::Type::BOOL, RPCArg::Default{false},
                       "Stating whether matching outputs should be considered watchonly."},
                      {"label", RPCArg::Type::STR, RPCArg::Default{""},
                       "Label to assign to the address, only allowed with internal=false"},
                      {"keypool", RPCArg::Type::BOOL, RPCArg::Default{false},
                       "Stating whether imported public keys should be added to the keypool for when users request "
                       "new addresses. Only allowed when wallet private keys are disabled"},
                  }},
             },
             RPCArgDisplayOptions{.oneline_description = "requests"}},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::OMITTABLE, "",
             {
                 {"rescan", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "Scan the chain and mempool for wallet transactions after all imports."},
             },
             RPCArgDisplayOptions{.oneline_description = "options"}},
        },
        ImportResultsDoc(),
        RPCHelpExamples{
            FormatCliHelpExample("importmulti",
                                 "'[{ \"scriptPubKey\": { \"address\": \"<my address>\" }, \"timestamp\":1455191478 }, "
                                 "{ \"scriptPubKey\": { \"address\": \"<my 2nd address>\" }, \"label\": \"example 2\", "
                                 "\"timestamp\": 1455191480 }]'") +
            FormatCliHelpExample("importmulti",
                                 "'[{ \"scriptPubKey\": { \"address\": \"<my address>\" }, \"timestamp\":1455191478 }]' "
                                 "'{ \"rescan\": false}'")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer keeps the wallet alive for the whole handler, including the long
            // rescan that runs after the mutex is released.
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            CWallet& wallet = *pwallet;
            // Runs before m_wallet_mutex is taken, and before the last block hash is read as the
            // base for "now" and for the lowest timestamp.
            wallet.WaitForChainSync();
            const LegacyKeyManagerForCommand legacy{wallet};

            const UniValue& requests = request.params[0].AsArray();
            bool rescan{true};
            if (!request.params[1].IsNull()) {
                const UniValue& options = request.params[1].AsObject();
                if (HasKey(options, "rescan")) rescan = options["rescan"].AsBool();
            }

            // Declared outside the locked block because RescanFromTime needs the reservation
            // later. It is taken before anything is stored, so a call that collides with a running
            // rescan fails without importing. With rescan set to false, the && skips reserve() and
            // a running scan is no obstacle.
            WalletRescanReserver reserver{wallet};
            if (rescan && !reserver.reserve()) {
                Fail(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");
            }

            UniValue reply{UniValue::VARR};
            // Holds the times as read, before the clamp to 1, with the same index as requests and
            // reply. The check after the rescan and its error message use these values.
            std::vector<int64_t> timestamps;
            int64_t lowest_timestamp{0};
            int64_t now{0};
            bool any_success{false};
            {
                // Held over the whole batch, so no other holder of the mutex gets in between two
                // requests, and released at the end of this block, before the rescan.
                LOCK(wallet.m_wallet_mutex);
                // A call that only watches needs no keys; one that may store keys does.
                for (const UniValue& entry : requests.Values()) {
                    // The first entry that is not marked watchonly triggers the unlock check, and
                    // one check covers the batch. With entries true, absent, true the loop stops
                    // at the second. A locked wallet thus fails the call before any import.
                    if (!HasKey(entry, "watchonly") || !entry["watchonly"].AsBool()) {
                        EnsureWalletIsUnlockedForRpc(wallet);
                        break;
                    }
                }
                // Fills two values from the wallet's last processed block: its time is the
                // starting point for lowest_timestamp, which can then only go down, and its median
                // time past is the value of "now". It has to come before the timestamps are read,
                // since they may refer to now.
                CHECK_NONFATAL(wallet.chain().findBlock(wallet.GetLastBlockHash(),
                                                        interfaces::FoundBlock().time(lowest_timestamp).mtpTime(now)));
                // Every timestamp first: a request without a usable one fails the call before
                // anything is stored.
                timestamps.reserve(requests.size());
                for (const UniValue& entry : requests.Values()) timestamps.push_back(ReadImportTimestamp(entry, now));

                for (size_t i = 0; i < requests.size(); ++i) {
                    // Raises 0, which the help text offers for scanning the entire chain, and any
                    // negative time to 1. Later times pass unchanged.
                    const int64_t timestamp = std::max<int64_t>(timestamps[i], 1);
                    UniValue result = ProcessRequest(wallet, requests[i], timestamp);
                    // A single success is enough to justify the scan. Without rescan the flag
                    // stays false and the handler returns right after the loop.
                    if (rescan && result["success"].IsTrue()) any_success = true;
                    // Failed requests count here too. With a last block at time 1000, a failed
                    // request at 400 and a stored one at 700, the scan starts from 400.
                    if (rescan) lowest_timestamp = std::min(lowest_timestamp, timestamp);
                    // One result is appended for each request, whatever its outcome. The loop
                    // after the rescan relies on this to pair reply[i] with requests[i] and
                    // timestamps[i].
                    reply.Append(std::move(result));
                }
            }
            if (!rescan || !any_success || requests.empty()) return reply;

            // Returns the time from which the chain was really covered. A value no later than
            // lowest_timestamp means that the whole wanted span was read.
            const int64_t scanned_time = wallet.RescanFromTime(lowest_timestamp, reserver, /*update=*/true);
            // Comes before the abort test, so it also runs when the scan was cut short. With relay
            // set to false, the transactions are not announced to peers by this call.
            wallet.ResubmitWalletTransactions(/*relay=*/false, /*force=*/true);
            // An abort replaces the whole reply with an error, although the imports are already
            // stored. The caller does not learn from it which requests succeeded.
            if (wallet.m_abort_rescan) Fail(RPC_MISC_ERROR, "Rescan aborted by user.");
            if (scanned_time <= lowest_timestamp) return reply;

            // The scan could not reach back far enough: the requests older than where it began
            // may miss transactions, so their success is withdrawn (their data stays imported).
            UniValue rebuilt{UniValue::VARR};
            for (size_t i = 0; i < requests.size(); ++i) {
                const UniValue& result = reply[i];
                // Keeps a result whose key is no older than the covered span, or which already has
                // its own error. With scanned_time 500, a request at 500 or 600 stands and one at
                // 100 is withdrawn; if that one had failed before, its first error is kept.
                if (timestamps[i] >= scanned_time || HasKey(result, "error")) {
                    rebuilt.Append(result);
                    continue;
                }
                // Starts from an empty object instead of editing the old result, so warnings from
                // the import are not carried into the failure.
                UniValue failed{UniValue::VOBJ};
                failed.AppendField("success", UniValue{false});
                // The block time in the message is worked back from scanned_time by taking off the
                // window and one more second. With a window of 7200 and scanned_time 10000, it
                // names a block from time 2799.
                failed.AppendField(
                    "error",
                    MakeRpcErrorObject(
                        RPC_MISC_ERROR,
                        tinyformat::format("Rescan failed for key with creation timestamp %d. There was an error reading a "
                                  "block from time %d, which is after or within %d seconds of key creation, and "
                                  "could contain transactions pertaining to the key. As a result, transactions and "
                                  "coins using this key may not appear in the wallet. This error could be caused by "
                                  "pruning or data corruption (see halmiretd log for details) and could be dealt "
                                  "with by downloading and rescanning the relevant blocks (see -reindex option and "
                                  "rescanblockchain RPC).",
                                  timestamps[i], scanned_time - BLOCK_TIME_WINDOW - 1, BLOCK_TIME_WINDOW)));
                rebuilt.Append(std::move(failed));
            }
            return rebuilt;
        }};
}

} // namespace wallet
