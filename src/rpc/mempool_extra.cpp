#include <rpc/mempool_extra.h>
#include <rpc/mempool.h>
#include <rpc/rawtransaction.h>

#include <coins/coins.h>
#include <core_io.h>
#include <kernel/mempool_entry.h>
#include <node/context.h>
#include <net_processing.h>
#include <node/mempool_persist.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <txmempool.h>
#include <txorphanage.h>
#include <util/check.h>
#include <util/serialize.h>
#include <util/signalinterrupt.h>
#include <util/sync.h>
#include <util/tinyformat.h>
#include <validation.h>
#include <validation_mempool.h>

#include <algorithm>
#include <array>
#include <limits>

namespace {

constexpr int RPC_CLIENT_IN_INITIAL_DOWNLOAD{-10};

RPCHelpExamples Examples(const std::string& method, const std::string& args)
{
    return RPCHelpExamples{FormatCliHelpExample(method, args) + FormatRpcHelpExample(method, args)};
}

RPCHelpMan gettxspendingprevout()
{
    return RPCHelpMan{
        "gettxspendingprevout",
        "Scans the mempool to find transactions spending any of the given outputs",
        {
            {"outputs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED,
             "The transaction outputs that we want to check, and within each, the txid (string) vout (numeric).",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Presence::OMITTABLE, "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                  }},
             }},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::STR_HEX, "txid", "the transaction id of the checked output"},
                           {RPCResult::Type::NUM, "vout", "the vout value of the checked output"},
                           {RPCResult::Type::STR_HEX, "spendingtxid", /*optional=*/true,
                            "the transaction id of the mempool transaction spending this output (omitted if unspent)"},
                       }},
                  }},
        Examples("gettxspendingprevout", "\"[{\\\"txid\\\":\\\"mytxid\\\",\\\"vout\\\":0}]\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& outputs = request.params[0].AsArray();
            if (outputs.empty()) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, outputs are missing");

            std::vector<COutPoint> prevouts;
            prevouts.reserve(outputs.size());
            for (size_t i = 0; i < outputs.size(); ++i) {
                const UniValue& output = outputs[i].AsObject();
                CheckObjectKeys(output,
                                {{"txid", ExpectedJsonType{false, UniValue::VSTR}}, {"vout", ExpectedJsonType{false, UniValue::VNUM}}},
                                /*allow_null=*/false, /*strict=*/true);
                const uint256 txid = ParseHashField(output, "txid");
                const int vout = output["vout"].getInt<int>();
                if (vout < 0) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative");
                prevouts.emplace_back(Txid::FromUint256(txid), static_cast<uint32_t>(vout));
            }

            // Arguments are checked before the pool is looked for.
            const CTxMemPool& pool = EnsureAnyMempool(request.context);
            LOCK(pool.cs);
            UniValue result{UniValue::VARR};
            result.Reserve(prevouts.size());
            for (const COutPoint& prevout : prevouts) {
                UniValue item{UniValue::VOBJ};
                item.AppendField("txid", prevout.hash.GetHex());
                item.AppendField("vout", uint64_t{prevout.n});
                if (const CTransaction* spender = pool.GetSpendingTx(prevout)) {
                    item.AppendField("spendingtxid", spender->GetHash().GetHex());
                }
                result.Append(std::move(item));
            }
            return result;
        }};
}

RPCHelpMan savemempool()
{
    return RPCHelpMan{
        "savemempool",
        "\nDumps the mempool to disk. It will fail until the previous dump is fully loaded.\n",
        std::vector<RPCArg>{},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {{RPCResult::Type::STR, "filename", "the directory and file where the mempool was saved"}}},
        Examples("savemempool", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const ArgsManager& args = EnsureAnyArgsman(request.context);
            const CTxMemPool& pool = EnsureAnyMempool(request.context);
            // Saving before the load finished would overwrite the file with a partial pool.
            if (!pool.LoadAttempted()) throw MakeRpcErrorObject(RPC_MISC_ERROR, "The mempool was not loaded yet");
            const fs::path path = node::MempoolFilePath(args);
            if (const util::Result<void> dumped =
                    node::DumpMempool(pool, path, fsbridge::OpenFile, /*skip_file_commit=*/false);
                !dumped) {
                throw MakeRpcErrorObject(RPC_MISC_ERROR,
                                         "Unable to dump mempool to disk: " + util::ErrorString(dumped).original);
            }
            UniValue result{UniValue::VOBJ};
            result.AppendField("filename", fs::PathToString(path));
            return result;
        }};
}

/** The bool member `key` of `options`, or `fallback` when it is absent or null. */
bool OptionFlag(const UniValue& options, const std::string& key, bool fallback)
{
    if (!options.IsObject()) return fallback;
    const UniValue& value = options[key];
    return value.IsNull() ? fallback : value.AsBool();
}

RPCHelpMan importmempool()
{
    const std::string warning{"Warning: Importing untrusted metadata may lead to unexpected issues and undesirable behavior."};
    return RPCHelpMan{
        "importmempool",
        "Import a mempool.dat file and attempt to add its contents to the mempool.\n"
        "Warning: Importing untrusted files is dangerous, especially if metadata from the file is taken over.\n"
        "A relative filepath is taken relative to the node's working directory, not to its data directory.",
        {
            {"filepath", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The mempool file"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::OMITTABLE, "",
             {
                 {"use_current_time", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "Whether to use the current system time or use the entry time metadata from the mempool file.\n" + warning},
                 {"apply_fee_delta_priority", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Whether to apply the fee delta metadata from the mempool file.\n"
                  "It will be added to any existing fee deltas.\n"
                  "The fee delta can be set by the prioritisetransaction RPC.\n" +
                      warning + "\nOnly set this bool if you understand what it does."},
                 {"apply_unbroadcast_set", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Whether to apply the unbroadcast set metadata from the mempool file.\n" + warning},
             },
             RPCArgDisplayOptions{.oneline_description = "options"}},
        },
        RPCResult{RPCResult::Type::OBJ, "", "", std::vector<RPCResult>{}},
        Examples("importmempool", "/path/to/mempool.dat"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            EnsureNotWalletRestricted(request);
            const node::NodeContext& node = EnsureAnyNodeContext(request.context);
            CTxMemPool& pool = EnsureMempool(node);
            ChainstateManager& chainman = EnsureChainman(node);
            Chainstate& chainstate = chainman.ActiveChainstate();
            if (chainman.InInitialBlockDownload()) {
                throw MakeRpcErrorObject(RPC_CLIENT_IN_INITIAL_DOWNLOAD,
                                         "Can only import the mempool after the block download and sync is done.");
            }
            const fs::path path = fs::PathFromString(request.params[0].AsString());
            const UniValue& options = request.params[1];
            node::ImportMempoolOptions opts{
                .fopen_function = fsbridge::OpenFile,
                .use_current_time = OptionFlag(options, "use_current_time", true),
                .apply_fee_delta_priority = OptionFlag(options, "apply_fee_delta_priority", false),
                .apply_unbroadcast_set = OptionFlag(options, "apply_unbroadcast_set", false),
            };
            const bool loaded = node::LoadMempool(
                pool, path,
                [&chainstate](const CTransactionRef& tx, int64_t accept_time) {
                    return AcceptToMemoryPool(chainstate, tx, accept_time, {}, /*test_only=*/false).m_result_type ==
                           MempoolAcceptResult::ResultType::ACCEPTED;
                },
                [&chainman] { return static_cast<bool>(chainman.m_interrupt); }, std::move(opts));
            if (!loaded) throw MakeRpcErrorObject(RPC_MISC_ERROR, "Unable to import mempool file, see debug log for details.");
            return UniValue{UniValue::VOBJ};
        }};
}

RPCHelpMan maxmempool()
{
    return RPCHelpMan{
        "maxmempool",
        "\nSets the allocated memory for the memory pool.\n",
        {
            {"megabytes", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The memory allocated in MB"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        Examples("maxmempool", "150"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const int megabytes = request.params[0].getInt<int>();
            const int64_t bytes = int64_t{megabytes} * 1'000'000;
            CTxMemPool& pool = EnsureAnyMempool(request.context);
            LOCK2(::cs_main, pool.cs);
            // Below this the pool could not hold one full package, so trimming would evict everything.
            const int64_t minimum = std::max<int64_t>(0, pool.GetOptions().limits.descendant_size_vbytes * 40);
            if (bytes < minimum) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("MaxMempool size %d is too small", megabytes));
            pool.SetMaxSizeBytes(bytes);
            const auto* node = std::any_cast<node::NodeContext*>(&request.context);
            if (node && *node && (*node)->chainman) {
                LimitMempoolSize(pool, (*node)->chainman->ActiveChainstate().CoinsTip());
            }
            return UniValue{};
        }};
}

RPCHelpMan listmempooltransactions()
{
    const auto sequence_doc = RPCResult{RPCResult::Type::NUM, "entry_sequence", "The mempool sequence value for this transaction entry."};
    return RPCHelpMan{
        "listmempooltransactions",
        "\nReturns all transactions in the mempool. Can be filtered by mempool_sequence\n"
        "\nAllows for syncing with current mempool entries via polling (not zmq).",
        {
            {"start_sequence", RPCArg::Type::NUM, RPCArg::Default{0},
             "The mempool_sequence to start the results to. Defaults to 0 (zero, all transactions)."},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, "True for a json object, false for array of transaction ids"},
        },
        {
            RPCResult{"for verbose = false", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::NUM, "mempool_sequence", "The current max mempool sequence value."},
                          {RPCResult::Type::ARR, "txs", "",
                           {{RPCResult::Type::OBJ, "", "",
                             {sequence_doc, {RPCResult::Type::STR_HEX, "txid", "The transaction id"}}}}},
                      }},
            RPCResult{"for verbose = true", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::NUM, "mempool_sequence", "The current max mempool sequence value."},
                          {RPCResult::Type::ARR, "txs", "",
                           {{RPCResult::Type::OBJ, "", "",
                             ConcatResultLists({sequence_doc}, DecodedTxResultDoc("The transaction id of the mempool transaction"))}}},
                      }},
        },
        Examples("listmempooltransactions", "5 true"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint64_t start_sequence = request.params[0].IsNull() ? 0 : request.params[0].getInt<uint64_t>();
            const bool verbose = request.params[1].IsNull() ? false : request.params[1].AsBool();
            return MempoolTransactionsToJSON(EnsureAnyMempool(request.context), verbose, start_sequence);
        }};
}

RPCHelpMan getorphantxs()
{
    return RPCHelpMan{
        "getorphantxs",
        "\nShows transactions in the tx orphanage.\n"
        "\nEXPERIMENTAL warning: this call may be changed in future releases.\n",
        {
            {"verbosity", RPCArg::Type::NUM, RPCArg::Default{0},
             "0 for an array of txids (may contain duplicates), 1 for an array of objects with tx details, and 2 for details from (1) and tx hex",
             RPCArgDisplayOptions{.no_type_check = true}},
        },
        {
            RPCResult{"for verbose = 0", RPCResult::Type::ARR, "", "",
                      {{RPCResult::Type::STR_HEX, "txid", "The transaction hash in hex"}}},
            RPCResult{"for verbose = 1", RPCResult::Type::ARR, "", "",
                      {{RPCResult::Type::OBJ, "", "", OrphanResultDoc()}}},
            RPCResult{"for verbose = 2", RPCResult::Type::ARR, "", "",
                      {{RPCResult::Type::OBJ, "", "",
                        ConcatResultLists(OrphanResultDoc(), {{RPCResult::Type::STR_HEX, "hex", "The serialized, hex-encoded transaction data"}})}}},
        },
        Examples("getorphantxs", "2"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node = EnsureAnyNodeContext(request.context);
            const std::vector<TxOrphanage::OrphanInfo> orphans = EnsurePeerman(node).GetOrphanTransactions();
            const int verbosity = ParseVerbosity(request.params[0], /*default_verbosity=*/0, /*allow_bool=*/false);
            return OrphansToJSON(orphans, verbosity);
        }};
}

} // namespace

UniValue MempoolTransactionsToJSON(const CTxMemPool& pool, bool verbose, uint64_t start_sequence)
{
    LOCK(pool.cs);
    UniValue result{UniValue::VOBJ};
    result.AppendField("mempool_sequence", pool.GetSequence());
    UniValue txs{UniValue::VARR};
    for (const CTxMemPoolEntry& entry : pool.AllEntries()) {
        if (entry.GetSequence() < start_sequence) continue;
        UniValue item{UniValue::VOBJ};
        item.AppendField("entry_sequence", entry.GetSequence());
        if (verbose) {
            TxToUniv(entry.GetTx(), uint256{}, item, /*with_hex=*/false);
        } else {
            item.AppendField("txid", entry.GetTx().GetHash().GetHex());
        }
        txs.Append(std::move(item));
    }
    result.AppendField("txs", std::move(txs));
    return result;
}

UniValue OrphanInfoToJSON(const TxOrphanage::OrphanInfo& orphan)
{
    const CTransaction& tx = *orphan.m_tx;
    const uint64_t bytes = CheckedSerializeSize(tx, TX_WITH_WITNESS);
    const uint64_t stripped = CheckedSerializeSize(tx, TX_NO_WITNESS);
    if (stripped > (std::numeric_limits<uint64_t>::max() - bytes) / 3) ThrowSizeOverflow();
    const uint64_t weight = stripped * 3 + bytes;
    UniValue result{UniValue::VOBJ};
    result.AppendField("txid", tx.GetHash().GetHex());
    result.AppendField("wtxid", tx.GetWitnessId().GetHex());
    result.AppendField("bytes", bytes);
    result.AppendField("vsize", (weight + 3) / 4);
    result.AppendField("weight", weight);
    result.AppendField("entry", orphan.m_expiry - TxOrphanage::ORPHAN_LIFETIME);
    result.AppendField("expiration", orphan.m_expiry);
    UniValue from{UniValue::VARR};
    for (const NodeId peer : orphan.m_announcers) from.Append(peer);
    result.AppendField("from", std::move(from));
    return result;
}

UniValue OrphansToJSON(const std::vector<TxOrphanage::OrphanInfo>& orphans, int verbosity)
{
    if (verbosity < 0 || verbosity > 2) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("Invalid verbosity value %d", verbosity));
    UniValue result{UniValue::VARR};
    for (const TxOrphanage::OrphanInfo& orphan : orphans) {
        if (verbosity == 0) {
            result.Append(orphan.m_tx->GetHash().GetHex());
            continue;
        }
        UniValue info = OrphanInfoToJSON(orphan);
        if (verbosity == 2) info.AppendField("hex", EncodeHexTransaction(*orphan.m_tx));
        result.Append(std::move(info));
    }
    return result;
}

void RegisterMempoolExtraRpcCommands(CRPCCommandTable& table)
{
    static const std::array<CRPCCommand, 6> commands{
        CRPCCommand{"blockchain", &gettxspendingprevout},
        CRPCCommand{"blockchain", &savemempool},
        CRPCCommand{"blockchain", &importmempool},
        CRPCCommand{"blockchain", &maxmempool},
        CRPCCommand{"rawtransactions", &listmempooltransactions},
        CRPCCommand{"hidden", &getorphantxs},
    };
    for (const CRPCCommand& c : commands) table.appendCommand(c.name, &c);
}
