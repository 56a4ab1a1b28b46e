#ifndef HALMIRET_WALLET_RPC_IMPORT_MULTI_H
#define HALMIRET_WALLET_RPC_IMPORT_MULTI_H

// importmulti: batch imports of output scripts, addresses or descriptors with their solving data
// into a legacy wallet, each request with its own creation time, then one rescan from the
// earliest of them.
//
// The request readers only read a request and fill the records handed to them; the handler
// checks and stores what they gathered. A reader reports a refused field by throwing the
// JSON-RPC error object (wallet/rpc/util.h); a field of the wrong JSON kind throws the JSON
// library's type error. Solving data that does not fit the script is no error: the reader drops
// it, or falls back to a plain watched script, with a warning each time.

#include <json/univalue.h>
#include <script/pubkey.h>
#include <rpc/util.h>
#include <script/key.h>
#include <script/keyorigin.h>
#include <script/script.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace legacy_import {

/** Where a script sits in the tree a request describes. */
enum class ScriptContext {
    TOP,            //!< the request's output script
    REDEEM_SCRIPT,  //!< reached through P2SH
    WITNESS_SCRIPT, //!< reached through P2WSH
};

/** The working record of one request. Maps keyed by key id run in the id's byte order. */
struct ImportRequestData {
    //! Taken out of the record when the script tree uses them.
    std::optional<CScript> supplied_redeem_script;
    std::optional<CScript> supplied_witness_script;
    //! What the legacy key manager must store to make the output solvable.
    std::set<CScript> scripts_to_import;
    //! Every key met in the tree: true when needed as a key hash, false when only met whole.
    std::map<CKeyID, bool> keys_seen;
    //! Filled by descriptor requests only.
    std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>> key_origin_map;
};

/** What a reader hands to the handler besides the record. */
struct ImportOutputs {
    std::map<CKeyID, CPubKey> pubkeys_by_id;
    std::map<CKeyID, CKey> privkeys_by_id;
    std::set<CScript> watched_scripts;
    bool solving_data_present{false};
    //! The public keys in the order met, each with its internal flag.
    std::vector<std::pair<CKeyID, bool>> ordered_key_ids;
};

/** Matches the supplied solving data against `script`: empty when it fits, else why the script
 *  cannot be made solvable. Throws -5 for a nesting that can never be spent. */
std::string RecurseImportData(const CScript& script, ImportRequestData& data, ScriptContext script_ctx);

/** Reads a request that carries "scriptPubKey"; returns its warnings. */
UniValue ProcessImportScriptPubKey(ImportRequestData& data, ImportOutputs& out, const UniValue& request);

/** Reads a request that carries "desc"; returns its warnings. Positions run in 64 bits, so a
 *  range ending at the largest position cannot wrap the loop. */
UniValue ProcessImportDescriptor(ImportRequestData& data, ImportOutputs& out, const UniValue& request);

} // namespace legacy_import

RPCHelpMan importmulti();

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_IMPORT_MULTI_H
