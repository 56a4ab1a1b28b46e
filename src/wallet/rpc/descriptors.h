#ifndef HALMIRET_WALLET_RPC_DESCRIPTORS_H
#define HALMIRET_WALLET_RPC_DESCRIPTORS_H

// Descriptor import and export: importdescriptors takes a list of descriptor requests (with
// optional codex32 seeds whose master keys join every request) and rescans once from the earliest
// timestamp; listdescriptors lists every descriptor of the wallet in public or private form.
//
// ProcessDescriptorImport imports one request. Problems the request itself causes come back in
// its result object ({"success", "error", "warnings"}); a request value of the wrong JSON kind,
// a failed internal check and storage failures throw and end the whole call. The caller holds
// the wallet lock; what earlier requests wrote stays when a later one fails.
//
// Thread safety: the handlers run on RPC workers. importdescriptors holds the wallet's
// lock-state mutex for the whole call, the wallet lock while importing (not while rescanning).

#include <rpc/util.h>
#include <script/key.h>
#include <wallet/wallet.h>

#include <cstdint>
#include <string>
#include <vector>

class UniValue;

namespace wallet {

class CWallet;

/** Master keys recovered from seeds: their secrets are in locked memory and wiped with them. */
using MasterKeys = std::vector<CExtKey>;

/** The request's "timestamp": a number as a signed 64-bit integer, or `now` for the text "now".
 *  -3 "Missing required timestamp field for key" when absent, -3 "Expected number or \"now\"
 *  timestamp value for key. got type %s" for another kind; a number outside 64 bits throws the
 *  JSON integer error. */
int64_t ReadImportTimestamp(const UniValue& request, int64_t now);

/** Imports one request at `timestamp` (at least 1) with `master_keys` added to its keys; the
 *  result object described above. */
UniValue ProcessDescriptorImport(CWallet& wallet, const UniValue& request, int64_t timestamp,
                                 const MasterKeys& master_keys) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/** Imports `descriptor` (without checksum) with `label` at timestamp 1, throwing the request's
 *  own error object when it fails; warnings are dropped. */
void ImportDescriptorText(CWallet& wallet, const std::string& descriptor, const std::string& label)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/** The master keys of importdescriptors' "seeds" argument, one per element, in order: each a
 *  codex32 seed (the S share) or shares to interpolate. -5 with the codex32 reason otherwise; an
 *  element that is not an array throws the JSON kind error. */
MasterKeys MasterKeysFromSeeds(const UniValue& seeds);

/**
 * The reply after a rescan that stopped being complete at `scanned_time` (a block from
 * `scanned_time` - 7201 could not be read): each successful request whose timestamp is below it
 * becomes a -1 failure naming that timestamp and block time, with the likely cause chosen by
 * `pruned` and `snapshot`. Results that already failed stay as they were.
 */
UniValue RebuildReplyAfterFailedScan(const UniValue& requests, const UniValue& results, int64_t scanned_time,
                                     int64_t now, bool pruned, bool snapshot);

RPCHelpMan importdescriptors();
RPCHelpMan listdescriptors();

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_DESCRIPTORS_H
