/*
 * Imports descriptors into a descriptor wallet, scanning the chain for their past transactions,
 * and lists the descriptors a wallet holds. An import turns optional codex32 shares into master
 * keys, reads all timestamps, marks a scan as pending, processes the requests one by one into a
 * reply, then scans from the lowest timestamp with the wallet lock released. If the scan falls
 * short, the reply is rebuilt so that the affected requests report failure; this relies on reply
 * entry i answering request i. Listing changes nothing: it gathers records under the wallet lock,
 * sorts them and formats them.
 */
#include <wallet/rpc/descriptors.h>

#include <interfaces/chain.h>
#include <json/univalue.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <script/codex32.h>
#include <util/check.h>
#include <util/sync.h>
#include <util/tinyformat.h>
#include <wallet/rpc/util.h>
#include <wallet/scan.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb_records.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wallet {

namespace {

// Ends the whole call, not just one reply entry. Being marked noreturn, it can close a branch in
// functions that return a value, and code after a failed check may rely on the condition having
// held.
[[noreturn]] void Fail(RpcErrorCode code, const std::string& message) { throw MakeRpcErrorObject(code, message); }

/** The seed of one "seeds" element: the S share itself, or the S share interpolated from k or
 *  more shares. */
codex32::SecureData SeedFromShares(const UniValue& shares)
{
    std::vector<codex32::Result> parsed;
    parsed.reserve(shares.AsArray().size());
    // The first bad share ends the call, so past this loop each parsed element is a valid codex32
    // string.
    for (const UniValue& share : shares.Values()) {
        if (!share.IsStr()) Fail(RPC_INVALID_ADDRESS_OR_KEY, "codex32 shares must be strings");
        codex32::Result result{share.GetValStr()};
        if (!result.IsValid()) {
            Fail(RPC_INVALID_ADDRESS_OR_KEY, "Invalid codex32 share: " + codex32::ErrorString(result.error()));
        }
        parsed.push_back(std::move(result));
    }
    if (parsed.size() == 1) {
        // A lone share is not interpolated; its payload is taken as the seed as it stands. That is
        // right only for index s: the payload of share a, say, is one point of the sharing and not
        // the secret.
        if (parsed.front().GetShareIndex() != 's') {
            Fail(RPC_INVALID_ADDRESS_OR_KEY, "Invalid codex32: single share must be the S share");
        }
        return parsed.front().GetPayload();
    }
    // Computes the share at index s from the given ones; with a threshold of 2, shares a and c are
    // enough. Shares that are valid one by one can still fail together, for instance when there
    // are fewer than the threshold, hence the second validity check.
    const codex32::Result secret{parsed, 's'};
    if (!secret.IsValid()) {
        Fail(RPC_INVALID_ADDRESS_OR_KEY, "Failed to derive codex32 seed: " + codex32::ErrorString(secret.error()));
    }
    return secret.GetPayload();
}

/** The cause a failed block read most likely has on this node, as the rescan-failure texts end. */
std::string ScanFailureCause(bool pruned, bool snapshot)
{
    // Pruning is tested first, so a node that is both pruned and running from a snapshot gets the
    // pruning text. The texts start with a space because the caller appends them straight to a
    // finished sentence.
    if (pruned) {
        return " This error could be caused by pruning or data corruption (see halmiretd log for details) and could "
               "be dealt with by downloading and rescanning the relevant blocks (see -reindex option and "
               "rescanblockchain RPC).";
    }
    if (snapshot) {
        return " This error is likely caused by an in-progress assumeutxo background sync. Check logs or "
               "getchainstates RPC for assumeutxo background sync progress and try again later.";
    }
    return " This error could potentially caused by data corruption. If the issue persists you may want to reindex "
           "(see -reindex option).";
}

// Describes one element of the "requests" array for the help text and argument table. The
// timestamp is declared as a number although the string "now" is accepted as well, which is why
// its displayed type is overridden.
RPCArg RequestArg()
{
    return {"", RPCArg::Type::OBJ, RPCArg::Presence::OMITTABLE, "",
            {
                {"desc", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Descriptor to import."},
                {"active", RPCArg::Type::BOOL, RPCArg::Default{false},
                 "Set this descriptor to be the active descriptor for the corresponding output type/externality"},
                {"range", RPCArg::Type::RANGE, RPCArg::Presence::OMITTABLE,
                 "If a ranged descriptor is used, this specifies the end or the range (in the form [begin,end]) to import"},
                {"next_index", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE,
                 "If a ranged descriptor is set to active, this specifies the next index to generate addresses from"},
                {"timestamp", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
                 std::string{"Time from which to start rescanning the blockchain for this descriptor, in "} + UNIX_EPOCH_TIME +
                     "\nUse the string \"now\" to substitute the current synced blockchain time.\n"
                     "\"now\" can be specified to bypass scanning, for outputs which are known to never have been used, and\n"
                     "0 can be specified to scan the entire blockchain. Blocks up to 2 hours before the earliest timestamp\n"
                     "of all descriptors being imported will be scanned as well as the mempool.",
                 RPCArgDisplayOptions{.type_text_override = {"timestamp | \"now\"", "integer / string"}}},
                {"internal", RPCArg::Type::BOOL, RPCArg::Default{false},
                 "Whether matching outputs should be treated as not incoming payments (e.g. change)"},
                {"label", RPCArg::Type::STR, RPCArg::Default{""},
                 "Label to assign to the address, only allowed with internal=false. Disabled for ranged descriptors"},
            }};
}

} // namespace

// Turns each element of the seeds argument into one BIP32 master key, in order, so key i belongs
// to element i. An element is itself a list of shares: [[S share], [share a, share c]] gives two
// keys. An empty argument gives an empty list, and a single bad share throws, so no partial list
// is returned.
MasterKeys MasterKeysFromSeeds(const UniValue& seeds)
{
    MasterKeys master_keys;
    master_keys.reserve(seeds.size());
    for (const UniValue& shares : seeds.Values()) {
        const codex32::SecureData seed = SeedFromShares(shares);
        CExtKey& master = master_keys.emplace_back();
        // The key is filled in place from a view of the seed's bytes; the seed object itself is
        // destroyed at the end of this pass.
        master.SetMasterSeed(std::as_bytes(std::span{seed}));
    }
    return master_keys;
}

// Merges the import results with the outcome of a scan that could not read all blocks. results
// must hold one entry per request in the same order, as the import loop builds it. now must be the
// value used for the import: with another one, a request stamped "now" could land on the other
// side of scanned_time.
UniValue RebuildReplyAfterFailedScan(const UniValue& requests, const UniValue& results, int64_t scanned_time,
                                     int64_t now, bool pruned, bool snapshot)
{
    UniValue reply{UniValue::VARR};
    for (size_t i = 0; i < requests.size(); ++i) {
        const int64_t timestamp = ReadImportTimestamp(requests[i], now);
        const UniValue& result = results[i];
        // Only a request dated before scanned_time is affected. With scanned_time 1455200000, a
        // request at 1455191478 is turned into a failure, while one at 1455200000 or later keeps
        // its result. A result that already has an error keeps it, since that import failed for
        // its own reason. Looking up a missing "error" key yields null, which is how successes
        // pass this test.
        if (timestamp < scanned_time && result["error"].IsNull()) {
            UniValue failed{UniValue::VOBJ};
            failed.AppendField("success", false);
            // scanned_time lies one window and one second past the time of the unreadable block,
            // so subtracting both gives that block's time for the message: with a window of 7200,
            // 1455200000 becomes 1455192799.
            failed.AppendField(
                "error",
                MakeRpcErrorObject(
                    RPC_MISC_ERROR,
                    tinyformat::format("Rescan failed for descriptor with timestamp %d. There was an error reading a block from "
                              "time %d, which is after or within %d seconds of key creation, and could contain "
                              "transactions pertaining to the desc. As a result, transactions and coins using this "
                              "desc may not appear in the wallet.",
                              timestamp, scanned_time - BLOCK_TIME_WINDOW - 1, BLOCK_TIME_WINDOW) +
                        ScanFailureCause(pruned, snapshot)));
            reply.Append(std::move(failed));
        } else {
            reply.Append(result);
        }
    }
    return reply;
}

// Problems that concern the whole call (wrong wallet type, a running rescan, a locked wallet, a
// bad share or timestamp) throw before anything is stored. A descriptor whose own result is not a
// success only gets that result in the reply, and the loop goes on to the next.
RPCHelpMan importdescriptors()
{
    return RPCHelpMan{
        "importdescriptors",
        "\nImport descriptors. This will trigger a rescan of the blockchain based on the earliest timestamp of all "
        "descriptors being imported. Requires a new wallet backup.\n"
        "When importing descriptors with multipath key expressions, if the multipath specifier contains exactly two "
        "elements, the descriptor produced from the second elements will be imported as an internal descriptor.\n"
        "\nNote: This call can take over an hour to complete if using an early timestamp; during that time, other rpc "
        "calls\n"
        "may report that the imported keys, addresses or scripts exist but related transactions are still missing.\n"
        "The rescan is significantly faster if block filters are available (using startup option "
        "\"-blockfilterindex=1\").\n",
        {
            {"requests", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "Data to be imported", {RequestArg()},
             RPCArgDisplayOptions{.oneline_description = "requests"}},
            {"seeds", RPCArg::Type::ARR, RPCArg::Default{UniValue{UniValue::VARR}},
             "BIP32 master seeds for the above descriptors",
             {
                 {"shares", RPCArg::Type::ARR, RPCArg::Presence::OMITTABLE,
                  "a codex32 (BIP 93) encoded seed, or list of codex32-encoded shares",
                  {{"share 1", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, ""}}},
             },
             RPCArgDisplayOptions{.oneline_description = "seeds"}},
        },
        ImportResultsDoc(),
        RPCHelpExamples{
            FormatCliHelpExample("importdescriptors", "'[{ \"desc\": \"<my descriptor>\", \"timestamp\":1455191478, "
                                                      "\"active\": true, \"range\": [0,100], \"label\": \"<my bech32 wallet>\" }]'") +
            FormatCliHelpExample("importdescriptors",
                                 "'[{ \"desc\": \"<my descriptor>\", \"timestamp\":1455191478, \"internal\": true }, "
                                 "{ \"desc\": \"<my descriptor 2>\", \"label\": \"example 2\", \"timestamp\": 1455191480 }]'")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            CWallet& wallet = *pwallet;
            wallet.WaitForChainSync();
            if (!wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                Fail(RPC_WALLET_ERROR, "importdescriptors is not available for non-descriptor wallets");
            }

            WalletRescanReserver reserver{wallet};
            // Reserved ahead of the import, so that a wallet already scanning refuses the call
            // before any descriptor is stored. The reservation object lives to the end of the
            // handler and is handed to the scan.
            if (!reserver.reserve(/*with_passphrase=*/true)) {
                Fail(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");
            }
            // Held through the rescan: a relock must not take the keys away while it runs.
            LOCK(wallet.m_relock_mutex);

            const UniValue& requests = request.params[0].AsArray();
            // Bad seeds fail here, before the wallet lock is taken and before the first change.
            const MasterKeys master_keys = request.params[1].IsArray() ? MasterKeysFromSeeds(request.params[1]) : MasterKeys{};

            UniValue reply{UniValue::VARR};
            bool rescan{false};
            int64_t lowest_timestamp{0};
            int64_t now{0};
            {
                LOCK(wallet.m_wallet_mutex);
                EnsureWalletIsUnlockedForRpc(wallet);
                // Starts lowest_timestamp at the time of the wallet's last block, and sets now to
                // that block's median time past. Later steps only lower lowest_timestamp, so a
                // request dated in the future cannot push the scan start beyond that block.
                CHECK_NONFATAL(wallet.chain().findBlock(wallet.GetLastBlockHash(),
                                                        interfaces::FoundBlock().time(lowest_timestamp).mtpTime(now)));

                // Every timestamp is read before anything is imported: a request without a usable
                // one fails the call with the wallet as it was, not half imported and unscanned.
                std::vector<int64_t> timestamps;
                timestamps.reserve(requests.size());
                for (const UniValue& entry : requests.Values()) {
                    // Anything below 1 is raised to 1, so a request for the entire chain, written
                    // as 0, is carried on as 1.
                    timestamps.push_back(std::max<int64_t>(ReadImportTimestamp(entry, now), 1));
                }

                // The best block goes below the scan before the first descriptor is stored, so
                // that a crash before the scan ends leaves none of them unscanned: the next load
                // scans from there.
                int64_t scan_time = lowest_timestamp;
                // Ends up equal to the lowest_timestamp that the import loop arrives at, because
                // both take in every request, even one whose import then fails. The pending mark
                // and the later scan therefore agree on their starting time.
                for (const int64_t timestamp : timestamps) scan_time = std::min(scan_time, timestamp);
                if (const auto start = FirstBlockToScan(wallet.chain(), scan_time); start && !requests.empty()) {
                    wallet.SetScanPending(start->second);
                }

                for (size_t i = 0; i < requests.size(); ++i) {
                    UniValue result = ProcessDescriptorImport(wallet, requests[i], timestamps[i], master_keys);
                    lowest_timestamp = std::min(lowest_timestamp, timestamps[i]);
                    // One success is enough to require the scan.
                    if (result["success"].IsTrue()) rescan = true;
                    reply.Append(std::move(result));
                    TestCrashPoint();
                }
                wallet.ConnectKeyManagerSignals();
            }
            if (requests.empty() || !rescan) {
                // No descriptor was imported, so there is nothing to scan for and the pending mark
                // is withdrawn.
                wallet.SetScanPending(std::nullopt);
                return reply;
            }

            // The wallet lock ended with the block above, so other calls can get at the wallet
            // during a long scan; the reservation and the relock mutex stay held.
            const int64_t scanned_time = wallet.RescanFromTime(lowest_timestamp, reserver, /*update=*/true);
            wallet.ResubmitWalletTransactions(/*relay=*/false, /*force=*/true);
            // Tested ahead of the time comparison, so that a user's abort is not reported as an
            // unreadable block. The throw discards the reply, but descriptors imported above are
            // not taken back.
            if (wallet.m_abort_rescan) Fail(RPC_MISC_ERROR, "Rescan aborted by user.");
            // A later time than the one asked for means part of the range was not read. If
            // 1455191478 was asked for, getting it back keeps the reply as built, while 1455200000
            // sends it through the rebuild.
            if (scanned_time > lowest_timestamp) {
                interfaces::Chain& chain = wallet.chain();
                return RebuildReplyAfterFailedScan(requests, reply, scanned_time, now, chain.havePrunedBlocks(),
                                                   chain.hasSnapshotChain());
            }
            return reply;
        }};
}

// Copies what it needs from each key manager into plain records first, because the output order
// depends on the descriptor texts, which are known only once all have been read. Any manager that
// cannot be listed fails the call, so a caller never gets a partial list.
RPCHelpMan listdescriptors()
{
    return RPCHelpMan{
        "listdescriptors",
        "\nList all descriptors present in a descriptor-enabled wallet.\n",
        {
            {"private", RPCArg::Type::BOOL, RPCArg::Default{false}, "Show private descriptors."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "wallet_name", "Name of wallet this operation was performed on"},
                      {RPCResult::Type::ARR, "descriptors", "Array of descriptor objects (sorted by descriptor string representation)",
                       {
                           {RPCResult::Type::OBJ, "", "",
                            {
                                {RPCResult::Type::STR, "desc", "Descriptor string representation"},
                                {RPCResult::Type::NUM, "timestamp", "The creation time of the descriptor"},
                                {RPCResult::Type::BOOL, "active", "Whether this descriptor is currently used to generate new addresses"},
                                {RPCResult::Type::BOOL, "internal", /*optional=*/true,
                                 "True if this descriptor is used to generate change addresses. False if this descriptor "
                                 "is used to generate receiving addresses; defined only for active descriptors"},
                                {RPCResult::Type::ARR_FIXED_LENGTH, "range", /*optional=*/true, "Defined only for ranged descriptors",
                                 {
                                     {RPCResult::Type::NUM, "", "Range start inclusive"},
                                     {RPCResult::Type::NUM, "", "Range end inclusive"},
                                 }},
                                {RPCResult::Type::NUM, "next", /*optional=*/true, "Same as next_index field. Kept for compatibility reason."},
                                {RPCResult::Type::NUM, "next_index", /*optional=*/true,
                                 "The next index to generate addresses from; defined only for ranged descriptors"},
                            }},
                       }},
                  }},
        RPCHelpExamples{FormatCliHelpExample("listdescriptors", "") + FormatRpcHelpExample("listdescriptors", "") +
                        FormatCliHelpExample("listdescriptors", "true") + FormatRpcHelpExample("listdescriptors", "true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            const CWallet& wallet = *pwallet;
            if (!wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                Fail(RPC_WALLET_ERROR, "listdescriptors is not available for non-descriptor wallets");
            }
            const bool priv = !request.params[0].IsNull() && request.params[0].AsBool();
            // Only the private form needs the wallet unlocked; the public listing works on a
            // locked one.
            if (priv) EnsureWalletIsUnlockedForRpc(wallet);

            LOCK(wallet.m_wallet_mutex);
            struct Record {
                std::string text;
                int64_t creation_time;
                bool active;
                // Stays empty when the wallet does not class the manager as internal or external;
                // the field is then left out of the entry instead of being shown as false.
                std::optional<bool> internal;
                std::optional<std::pair<int64_t, int64_t>> range;
                int64_t next_index;
            };
            const std::set<ScriptPubKeyMan*> active = wallet.ActiveKeyManagers();
            std::vector<Record> records;
            for (ScriptPubKeyMan* spkm : wallet.AllKeyManagers()) {
                auto* desc_spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(spkm);
                if (!desc_spkm) Fail(RPC_WALLET_ERROR, "Unexpected ScriptPubKey manager type.");
                // Taken while the wallet lock is held, and kept until the record is complete, so
                // the copied descriptor and its text describe the same state.
                LOCK(desc_spkm->m_lock);
                const WalletDescriptor descriptor = desc_spkm->CopyWalletDescriptor();
                Record& record = records.emplace_back();
                if (!desc_spkm->DescriptorText(record.text, priv)) Fail(RPC_WALLET_ERROR, "Can't get descriptor string.");
                record.creation_time = descriptor.creation_time;
                record.active = active.contains(spkm);
                record.internal = wallet.IsInternalScriptPubKeyMan(spkm);
                if (descriptor.descriptor->IsRange()) record.range.emplace(descriptor.range_start, descriptor.range_end);
                record.next_index = descriptor.next_index;
            }
            // Sorts by the text being shown, so the order does not depend on how the managers are
            // stored. Private and public texts differ, so the two listings may be ordered
            // differently.
            std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.text < b.text; });

            UniValue descriptors{UniValue::VARR};
            for (const Record& record : records) {
                UniValue entry{UniValue::VOBJ};
                entry.AppendField("desc", record.text);
                entry.AppendField("timestamp", record.creation_time);
                entry.AppendField("active", record.active);
                if (record.internal) entry.AppendField("internal", *record.internal);
                if (record.range) {
                    UniValue range{UniValue::VARR};
                    range.Append(record.range->first);
                    // The stored end is exclusive and the reported one inclusive: a stored range
                    // of 0 to 1000 is listed as [0,999].
                    range.Append(record.range->second - 1);
                    entry.AppendField("range", std::move(range));
                    // Both names carry the same number. They sit inside the range branch because
                    // an index has no meaning for a descriptor that yields a fixed set of scripts.
                    entry.AppendField("next", record.next_index);
                    entry.AppendField("next_index", record.next_index);
                }
                descriptors.Append(std::move(entry));
            }
            UniValue result{UniValue::VOBJ};
            result.AppendField("wallet_name", wallet.m_name);
            result.AppendField("descriptors", std::move(descriptors));
            return result;
        }};
}

} // namespace wallet
