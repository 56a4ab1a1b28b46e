#include <rpc/client.h>

#include <util/tinyformat.h>

#include <stdexcept>

// Rows of one method stand together; dumptxoutset has two runs, and because the first row of a
// key decides its flag, its position 2 is parsed strictly (format) while the name rollback keeps
// the fallback.
const std::array<RpcConvertRow, 332> g_rpc_convert_rows{{
    {"setmocktime", 0, "timestamp"},
    {"mockscheduler", 0, "delta_time"},
    {"utxoupdatepsbt", 1, "descriptors"}, {"utxoupdatepsbt", 2, "prevtxs"},
    {"generatetoaddress", 0, "nblocks"}, {"generatetoaddress", 2, "maxtries"},
    {"generatetodescriptor", 0, "num_blocks"}, {"generatetodescriptor", 2, "maxtries"},
    {"generateblock", 1, "transactions"}, {"generateblock", 2, "submit"},
    {"getnetworkhashps", 0, "nblocks"}, {"getnetworkhashps", 1, "height"},
    {"sendtoaddress", 1, "amount"}, {"sendtoaddress", 4, "subtractfeefromamount"},
    {"sendtoaddress", 5, "replaceable"}, {"sendtoaddress", 6, "conf_target"},
    {"sendtoaddress", 8, "avoid_reuse"}, {"sendtoaddress", 9, "fee_rate"}, {"sendtoaddress", 10, "verbose"},
    {"setfeerate", 0, "amount"},
    {"settxfee", 0, "amount"},
    {"sethdseed", 0, "newkeypool"},
    {"getreceivedbyaddress", 1, "minconf"}, {"getreceivedbyaddress", 2, "include_immature_coinbase"},
    {"getreceivedbylabel", 1, "minconf"}, {"getreceivedbylabel", 2, "include_immature_coinbase"},
    {"listreceivedbyaddress", 0, "minconf"}, {"listreceivedbyaddress", 1, "include_empty"},
    {"listreceivedbyaddress", 2, "include_watchonly"},
    {"listreceivedbyaddress", 4, "include_immature_coinbase"},
    {"listreceivedbylabel", 0, "minconf"}, {"listreceivedbylabel", 1, "include_empty"},
    {"listreceivedbylabel", 2, "include_watchonly"}, {"listreceivedbylabel", 3, "include_immature_coinbase"},
    {"getbalance", 1, "minconf"}, {"getbalance", 2, "include_watchonly"}, {"getbalance", 3, "avoid_reuse"},
    {"getblockfrompeer", 1, "peer_id"}, {"getblockfrompeer", 1, "nodeid"},
    {"getblockhash", 0, "height"},
    {"maxmempool", 0, "megabytes"},
    {"waitforblockheight", 0, "height"}, {"waitforblockheight", 1, "timeout"},
    {"waitforblock", 1, "timeout"},
    {"waitfornewblock", 0, "timeout"},
    {"listtransactions", 1, "count"}, {"listtransactions", 2, "skip"},
    {"listtransactions", 3, "include_watchonly"},
    {"walletpassphrase", 1, "timeout"},
    {"getblocktemplate", 0, "template_request"},
    {"listsinceblock", 1, "target_confirmations"}, {"listsinceblock", 2, "include_watchonly"},
    {"listsinceblock", 3, "include_removed"}, {"listsinceblock", 4, "include_change"},
    {"sendmany", 1, "amounts"}, {"sendmany", 2, "minconf"}, {"sendmany", 4, "subtractfeefrom"},
    {"sendmany", 5, "replaceable"}, {"sendmany", 6, "conf_target"}, {"sendmany", 8, "fee_rate"},
    {"sendmany", 9, "verbose"},
    {"deriveaddresses", 1, "range"}, {"deriveaddresses", 2, "options"},
    {"deriveaddresses", 2, "require_checksum"},
    {"scanblocks", 1, "scanobjects"}, {"scanblocks", 2, "start_height"}, {"scanblocks", 3, "stop_height"},
    {"scanblocks", 5, "options"}, {"scanblocks", 5, "filter_false_positives"},
    {"getdescriptoractivity", 0, "blockhashes"}, {"getdescriptoractivity", 1, "scanobjects"},
    {"getdescriptoractivity", 2, "include_mempool"},
    {"sweepprivkeys", 0, "options"}, {"sweepprivkeys", 0, "privkeys"},
    {"scantxoutset", 1, "scanobjects"},
    {"dumptxoutset", 1, "format"}, {"dumptxoutset", 2, "format"}, {"dumptxoutset", 2, "show_header"},
    {"addmultisigaddress", 0, "nrequired"}, {"addmultisigaddress", 1, "keys"},
    {"addmultisigaddress", 2, "options"}, {"addmultisigaddress", 2, "sort"},
    {"createmultisig", 0, "nrequired"}, {"createmultisig", 1, "keys"}, {"createmultisig", 2, "options"},
    {"createmultisig", 2, "sort"},
    {"listunspent", 0, "minconf"}, {"listunspent", 1, "maxconf"}, {"listunspent", 2, "addresses"},
    {"listunspent", 3, "include_unsafe"}, {"listunspent", 4, "query_options"},
    {"listunspent", 4, "minimumAmount"}, {"listunspent", 4, "maximumAmount"},
    {"listunspent", 4, "maximumCount"}, {"listunspent", 4, "minimumSumAmount"},
    {"listunspent", 4, "include_immature_coinbase"},
    {"getblock", 1, "verbosity"}, {"getblock", 1, "verbose"},
    {"getblockheader", 1, "verbose"},
    {"getblocklocations", 1, "nblocks"},
    {"getchaintxstats", 0, "nblocks"},
    {"gettransaction", 1, "include_watchonly"}, {"gettransaction", 2, "verbose"},
    {"getrawtransaction", 1, "verbosity"}, {"getrawtransaction", 1, "verbose"},
    {"createrawtransaction", 0, "inputs"}, {"createrawtransaction", 1, "outputs"},
    {"createrawtransaction", 2, "locktime"}, {"createrawtransaction", 3, "replaceable"},
    {"decoderawtransaction", 1, "iswitness"},
    {"signrawtransactionwithkey", 1, "privkeys"}, {"signrawtransactionwithkey", 2, "prevtxs"},
    {"signrawtransactionwithwallet", 1, "prevtxs"},
    {"sendrawtransaction", 1, "maxfeerate"}, {"sendrawtransaction", 2, "maxburnamount"},
    {"sendrawtransaction", 3, "ignore_rejects"},
    {"testmempoolaccept", 0, "rawtxs"}, {"testmempoolaccept", 1, "maxfeerate"},
    {"testmempoolaccept", 2, "ignore_rejects"},
    {"submitpackage", 0, "package"}, {"submitpackage", 1, "maxfeerate"},
    {"submitpackage", 2, "maxburnamount"},
    {"combinerawtransaction", 0, "txs"},
    {"fundrawtransaction", 1, "options"}, {"fundrawtransaction", 1, "add_inputs"},
    {"fundrawtransaction", 1, "include_unsafe"}, {"fundrawtransaction", 1, "minconf"},
    {"fundrawtransaction", 1, "maxconf"}, {"fundrawtransaction", 1, "changePosition"},
    {"fundrawtransaction", 1, "includeWatching"}, {"fundrawtransaction", 1, "lockUnspents"},
    {"fundrawtransaction", 1, "fee_rate"}, {"fundrawtransaction", 1, "feeRate"},
    {"fundrawtransaction", 1, "segwit_inputs_only"}, {"fundrawtransaction", 1, "subtractFeeFromOutputs"},
    {"fundrawtransaction", 1, "input_weights"}, {"fundrawtransaction", 1, "conf_target"},
    {"fundrawtransaction", 1, "replaceable"}, {"fundrawtransaction", 1, "solving_data"},
    {"fundrawtransaction", 1, "max_tx_weight"}, {"fundrawtransaction", 2, "iswitness"},
    {"walletcreatefundedpsbt", 0, "inputs"}, {"walletcreatefundedpsbt", 1, "outputs"},
    {"walletcreatefundedpsbt", 2, "locktime"}, {"walletcreatefundedpsbt", 3, "options"},
    {"walletcreatefundedpsbt", 3, "add_inputs"}, {"walletcreatefundedpsbt", 3, "include_unsafe"},
    {"walletcreatefundedpsbt", 3, "minconf"}, {"walletcreatefundedpsbt", 3, "maxconf"},
    {"walletcreatefundedpsbt", 3, "changePosition"}, {"walletcreatefundedpsbt", 3, "includeWatching"},
    {"walletcreatefundedpsbt", 3, "lockUnspents"}, {"walletcreatefundedpsbt", 3, "fee_rate"},
    {"walletcreatefundedpsbt", 3, "feeRate"}, {"walletcreatefundedpsbt", 3, "subtractFeeFromOutputs"},
    {"walletcreatefundedpsbt", 3, "conf_target"}, {"walletcreatefundedpsbt", 3, "replaceable"},
    {"walletcreatefundedpsbt", 3, "solving_data"}, {"walletcreatefundedpsbt", 3, "max_tx_weight"},
    {"walletcreatefundedpsbt", 4, "bip32derivs"},
    {"walletprocesspsbt", 1, "options"}, {"walletprocesspsbt", 1, "sign"},
    {"walletprocesspsbt", 1, "bip32derivs"}, {"walletprocesspsbt", 1, "finalize"},
    {"walletprocesspsbt", 3, "bip32derivs"}, {"walletprocesspsbt", 4, "finalize"},
    {"descriptorprocesspsbt", 1, "descriptors"}, {"descriptorprocesspsbt", 2, "options"},
    {"descriptorprocesspsbt", 2, "bip32derivs"}, {"descriptorprocesspsbt", 2, "finalize"},
    {"descriptorprocesspsbt", 2, "prevtxs"}, {"descriptorprocesspsbt", 3, "bip32derivs"},
    {"descriptorprocesspsbt", 4, "finalize"},
    {"createpsbt", 0, "inputs"}, {"createpsbt", 1, "outputs"}, {"createpsbt", 2, "locktime"},
    {"createpsbt", 3, "replaceable"},
    {"combinepsbt", 0, "txs"},
    {"joinpsbts", 0, "txs"},
    {"finalizepsbt", 1, "extract"},
    {"converttopsbt", 1, "permitsigdata"}, {"converttopsbt", 2, "iswitness"},
    {"gettxout", 1, "n"}, {"gettxout", 2, "include_mempool"},
    {"gettxoutproof", 0, "txids"}, {"gettxoutproof", 2, "options"}, {"gettxoutproof", 2, "prove_witness"},
    {"verifytxoutproof", 1, "options"}, {"verifytxoutproof", 1, "verify_witness"},
    {"gettxoutsetinfo", 1, "hash_or_height", true}, {"gettxoutsetinfo", 2, "use_index"},
    {"dumptxoutset", 2, "options"}, {"dumptxoutset", 2, "rollback", true},
    {"lockunspent", 0, "unlock"}, {"lockunspent", 1, "transactions"}, {"lockunspent", 2, "persistent"},
    {"send", 0, "outputs"}, {"send", 1, "conf_target"}, {"send", 3, "fee_rate"}, {"send", 4, "options"},
    {"send", 4, "add_inputs"}, {"send", 4, "include_unsafe"}, {"send", 4, "minconf"}, {"send", 4, "maxconf"},
    {"send", 4, "add_to_wallet"}, {"send", 4, "change_position"}, {"send", 4, "fee_rate"},
    {"send", 4, "include_watching"}, {"send", 4, "inputs"}, {"send", 4, "locktime"},
    {"send", 4, "lock_unspents"}, {"send", 4, "psbt"}, {"send", 4, "subtract_fee_from_outputs"},
    {"send", 4, "conf_target"}, {"send", 4, "replaceable"}, {"send", 4, "solving_data"},
    {"send", 4, "max_tx_weight"},
    {"sendall", 0, "recipients"}, {"sendall", 1, "conf_target"}, {"sendall", 3, "fee_rate"},
    {"sendall", 4, "options"}, {"sendall", 4, "add_to_wallet"}, {"sendall", 4, "fee_rate"},
    {"sendall", 4, "include_watching"}, {"sendall", 4, "inputs"}, {"sendall", 4, "locktime"},
    {"sendall", 4, "lock_unspents"}, {"sendall", 4, "psbt"}, {"sendall", 4, "send_max"},
    {"sendall", 4, "minconf"}, {"sendall", 4, "maxconf"}, {"sendall", 4, "conf_target"},
    {"sendall", 4, "replaceable"}, {"sendall", 4, "solving_data"},
    {"simulaterawtransaction", 0, "rawtxs"}, {"simulaterawtransaction", 1, "options"},
    {"simulaterawtransaction", 1, "include_watchonly"},
    {"importprivkey", 2, "rescan"},
    {"importaddress", 2, "rescan"}, {"importaddress", 3, "p2sh"},
    {"importpubkey", 2, "rescan"},
    {"importmempool", 1, "options"}, {"importmempool", 1, "apply_fee_delta_priority"},
    {"importmempool", 1, "use_current_time"}, {"importmempool", 1, "apply_unbroadcast_set"},
    {"importmulti", 0, "requests"}, {"importmulti", 1, "options"}, {"importmulti", 1, "rescan"},
    {"importdescriptors", 0, "requests"}, {"importdescriptors", 1, "seeds"},
    {"listdescriptors", 0, "private"},
    {"verifychain", 0, "checklevel"}, {"verifychain", 1, "nblocks"},
    {"getblockstats", 0, "hash_or_height", true}, {"getblockstats", 1, "stats"},
    {"getblockfileinfo", 0, "file_number"},
    {"setprunelock", 1, "lock_info"},
    {"pruneblockchain", 0, "height"},
    {"keypoolrefill", 0, "newsize"},
    {"getmempoolinfo", 0, "fee_histogram"}, {"getmempoolinfo", 0, "with_fee_histogram"},
    {"getrawmempool", 0, "verbose"}, {"getrawmempool", 1, "mempool_sequence"},
    {"getorphantxs", 0, "verbosity"},
    {"estimatesmartfee", 0, "conf_target"},
    {"estimaterawfee", 0, "conf_target"}, {"estimaterawfee", 1, "threshold"},
    {"prioritisetransaction", 1, "priority_delta"}, {"prioritisetransaction", 2, "fee_delta"},
    {"setban", 2, "bantime"}, {"setban", 3, "absolute"},
    {"setnetworkactive", 0, "state"},
    {"setwalletflag", 1, "value"},
    {"getmempoolancestors", 1, "verbose"},
    {"getmempooldescendants", 1, "verbose"},
    {"gettxspendingprevout", 0, "outputs"},
    {"bumpfee", 1, "options"}, {"bumpfee", 1, "conf_target"}, {"bumpfee", 1, "fee_rate"},
    {"bumpfee", 1, "replaceable"}, {"bumpfee", 1, "require_replacable"}, {"bumpfee", 1, "outputs"},
    {"bumpfee", 1, "original_change_index"},
    {"psbtbumpfee", 1, "options"}, {"psbtbumpfee", 1, "conf_target"}, {"psbtbumpfee", 1, "fee_rate"},
    {"psbtbumpfee", 1, "replaceable"}, {"psbtbumpfee", 1, "require_replacable"},
    {"psbtbumpfee", 1, "outputs"}, {"psbtbumpfee", 1, "original_change_index"},
    {"logging", 0, "include"}, {"logging", 1, "exclude"},
    {"disconnectnode", 1, "nodeid"},
    {"upgradewallet", 0, "version"},
    {"gethdkeys", 0, "active_only"}, {"gethdkeys", 0, "options"}, {"gethdkeys", 0, "private"},
    {"createwalletdescriptor", 1, "options"}, {"createwalletdescriptor", 1, "internal"},
    {"echojson", 0, "arg0"}, {"echojson", 1, "arg1"}, {"echojson", 2, "arg2"}, {"echojson", 3, "arg3"},
    {"echojson", 4, "arg4"}, {"echojson", 5, "arg5"}, {"echojson", 6, "arg6"}, {"echojson", 7, "arg7"},
    {"echojson", 8, "arg8"}, {"echojson", 9, "arg9"},
    {"rescanblockchain", 0, "start_height"}, {"rescanblockchain", 1, "stop_height"},
    {"setscriptthreadsenabled", 0, "state"},
    {"createwallet", 1, "disable_private_keys"}, {"createwallet", 2, "blank"},
    {"createwallet", 4, "avoid_reuse"}, {"createwallet", 5, "descriptors"},
    {"createwallet", 6, "load_on_startup"}, {"createwallet", 7, "external_signer"},
    {"restorewallet", 2, "load_on_startup"},
    {"loadwallet", 1, "load_on_startup"},
    {"unloadwallet", 1, "load_on_startup"},
    {"getnodeaddresses", 0, "count"},
    {"addpeeraddress", 1, "port"}, {"addpeeraddress", 2, "tried"}, {"addpeeraddress", 3, "services"},
    {"sendmsgtopeer", 0, "peer_id"}, {"sendmsgtopeer", 3, "msg_size"},
    {"stop", 0, "wait"},
    {"addnode", 2, "v2transport"},
    {"addconnection", 2, "v2transport"},
    {"listmempooltransactions", 0, "start_sequence"}, {"listmempooltransactions", 1, "verbose"},
}};

namespace {
// Built after the rows (same unit, later definition), before any thread starts.
const RpcConvertTable g_rpc_convert_table;
} // namespace

RpcConvertTable::RpcConvertTable()
{
    for (const RpcConvertRow& row : g_rpc_convert_rows) {
        // emplace keeps a present key's first flag.
        m_by_position.emplace(std::pair{std::string{row.m_method}, row.m_position}, row.m_string_fallback);
        m_by_name.emplace(std::pair{std::string{row.m_method}, std::string{row.m_name}}, row.m_string_fallback);
    }
}

UniValue RpcConvertTable::PositionalToValue(std::string_view word, const std::string& method, int position) const
{
    const auto it = m_by_position.find({method, position});
    if (it == m_by_position.end()) return UniValue{std::string{word}};
    return ParseJsonArg(word, it->second);
}

UniValue RpcConvertTable::NamedToValue(std::string_view word, const std::string& method, const std::string& name) const
{
    const auto it = m_by_name.find({method, name});
    if (it == m_by_name.end()) return UniValue{std::string{word}};
    return ParseJsonArg(word, it->second);
}

UniValue ParseJsonArg(std::string_view text, bool string_fallback)
{
    UniValue value;
    if (value.Parse(text)) return value;
    if (string_fallback) return UniValue{std::string{text}};
    throw std::runtime_error(tinyformat::format("Error parsing JSON: %s", std::string{text}));
}

UniValue RPCConvertArgs(const std::string& method, const std::vector<std::string>& words)
{
    UniValue params{UniValue::VARR};
    for (size_t i = 0; i < words.size(); ++i) {
        params.Append(g_rpc_convert_table.PositionalToValue(words[i], method, static_cast<int>(i)));
    }
    return params;
}

UniValue RPCConvertNamedArgs(const std::string& method, const std::vector<std::string>& words)
{
    UniValue params{UniValue::VOBJ};
    UniValue positional{UniValue::VARR};
    for (const std::string& word : words) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos) {
            // Numbered among the positional words only, whatever named words stand between them.
            positional.Append(g_rpc_convert_table.PositionalToValue(word, method, static_cast<int>(positional.size())));
            continue;
        }
        std::string name = word.substr(0, eq);
        const std::string_view value = std::string_view{word}.substr(eq + 1);
        UniValue converted = g_rpc_convert_table.NamedToValue(value, method, name);
        params.AppendField(std::move(name), std::move(converted));
    }
    // Unchecked on purpose: a named word "args" keeps its own member, and the server reports the
    // duplicate rather than the client silently merging the two.
    if (!positional.empty()) params.AppendFieldUnchecked("args", std::move(positional));
    return params;
}
