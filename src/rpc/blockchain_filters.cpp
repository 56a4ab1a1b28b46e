// The block-filter commands: getblockfilter (one block's filter and filter header) and scanblocks
// (a range of the active chain tested against the scripts of a set of descriptors, in chunks of
// filters, with its single process-wide scan slot).

#include <rpc/blockchain_scan.h>

#include <blockfilter.h>
#include <index/blockfilterindex.h>
#include <kernel/chain.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/undo.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/server_util.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <util/hex.h>
#include <util/sync.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

//! Filters read and matched per chunk, beyond the chunk's first block.
constexpr int FILTER_CHUNK_SPAN{10000};

// True from a successful reserve() to the matching release(). This flag alone decides who owns the
// scan slot; the other globals only describe or steer the scan that holds it.
std::atomic<bool> g_filter_scan_in_progress{false};
// Set by "abort" and polled by the scanning thread between chunks. It is a request, and the scan
// ends itself.
std::atomic<bool> g_filter_scan_abort{false};
// Progress and height are written by the scanning thread and read by "status" from another thread.
// They are separate atomics, so a reader may catch one updated and the other not yet.
std::atomic<int> g_filter_scan_progress{0};
std::atomic<int> g_filter_scan_height{0};
Mutex g_filter_scan_mutex;
// Grows while a scan runs and is kept after it ends, until the next "start" replaces it. "status"
// tests the slot first, so it does not show a finished scan's list.
UniValue g_filter_scan_blocks GUARDED_BY(g_filter_scan_mutex);

/** The block-filter scan slot for the length of one "start". */
class BlockFiltersScanReserver
{
public:
    BlockFiltersScanReserver() = default;
    // Not copyable, because two holders of one reservation would both try to free the slot.
    BlockFiltersScanReserver(const BlockFiltersScanReserver&) = delete;
    BlockFiltersScanReserver& operator=(const BlockFiltersScanReserver&) = delete;

    // The atomic exchange tests and takes the slot in one step, so of two simultaneous callers
    // only one gets false back from it and wins. A refused holder keeps m_could_reserve false, and
    // its destructor therefore leaves the winner's slot alone. Calling this again while already
    // holding the slot is an error.
    bool reserve()
    {
        CHECK_NONFATAL(!m_could_reserve);
        if (g_filter_scan_in_progress.exchange(true)) return false;
        m_could_reserve = true;
        return true;
    }

    void release()
    {
        if (!m_could_reserve) throw std::runtime_error("Attempt to release unreserved BlockFiltersScanReserver");
        // Release order pairs with the acquire loads in "status" and "abort": whoever sees the
        // slot free also sees what the scan wrote before freeing it.
        g_filter_scan_in_progress.store(false, std::memory_order_release);
        // Cleared so that the destructor does nothing after an explicit release.
        m_could_reserve = false;
    }

    // Frees the slot when "start" leaves by an exception, such as a bad argument or an unreadable
    // filter. The test comes first because release() throws without a reservation, and a throwing
    // destructor would end the process.
    ~BlockFiltersScanReserver()
    {
        if (m_could_reserve) release();
    }

private:
    // Whether this object owns the slot, as opposed to g_filter_scan_in_progress, which tells
    // whether anyone does.
    bool m_could_reserve{false};
};

const std::string& BasicFilterName() { return BlockFilterTypeName(BlockFilterType::BASIC); }

// `filter_type` is set only if the name is known, so it must not be read before the check has
// passed.
BlockFilterType ParseFilterType(const std::string& name)
{
    BlockFilterType filter_type;
    if (!BlockFilterTypeFromName(name, filter_type)) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Unknown filtertype");
    return filter_type;
}

// Turns a missing index into an RPC error, so callers get a reference and need no null check.
// `name` serves only the error text.
BlockFilterIndex& EnsureFilterIndex(BlockFilterType filter_type, const std::string& name)
{
    BlockFilterIndex* index = GetBlockFilterIndex(filter_type);
    if (!index) throw MakeRpcErrorObject(RPC_MISC_ERROR, "Index is not enabled for filtertype " + name);
    return *index;
}

/** Whether the filter's block really pays to or spends one of `needles`, read from its data. */
bool ConfirmFilterMatch(ChainstateManager& chainman, const BlockFilter& filter, const FilterElementSet& needles)
{
    node::BlockManager& blockman = chainman.m_blockman;
    // cs_main is taken for the lookup alone, so that this function does not hold it during the
    // slower block and undo reads.
    const CBlockIndex* pindex = WITH_LOCK(::cs_main, return blockman.LookupBlockIndex(filter.GetBlockHash()));
    CHECK_NONFATAL(pindex);
    const CBlock block = ReadBlockForRpc(chainman, *pindex);
    // Inputs name only the outputs they spend, not the scripts of those outputs. The undo data
    // holds the spent coins, which is where those scripts are found. Reading it, like reading the
    // block, can fail on a pruned node.
    const CBlockUndo block_undo = ReadBlockUndoForRpc(blockman, *pindex);
    // Compares whole scripts as raw bytes, the same form in which the caller filled the set, so a
    // hit here is exact, whereas a filter match is only probable.
    const auto watched = [&](const CScript& script) {
        return needles.contains(std::vector<unsigned char>(script.begin(), script.end()));
    };
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxOut& out : tx->vout) {
            if (watched(out.scriptPubKey)) return true;
        }
    }
    for (const CTxUndo& tx_undo : block_undo.vtxundo) {
        for (const Coin& coin : tx_undo.vprevout) {
            if (watched(coin.out.scriptPubKey)) return true;
        }
    }
    return false;
}

} // namespace

// Looks the block up under cs_main, waits for the index outside that lock, then reads filter and
// header. The readiness result does not stop the lookup; it only helps to choose the error when
// the lookup fails.
RPCHelpMan getblockfilter()
{
    return RPCHelpMan{
        "getblockfilter",
        "\nRetrieve a BIP 157 content filter for a particular block.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The hash of the block"},
            {"filtertype", RPCArg::Type::STR, RPCArg::Default{BasicFilterName()},
             "The type name of the filter, values: " + ListBlockFilterTypes()},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR_HEX, "filter", "the hex-encoded filter data"},
                      {RPCResult::Type::STR_HEX, "header", "the hex-encoded filter header"},
                  }},
        RPCHelpExamples{
            FormatCliHelpExample("getblockfilter", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\" \"basic\"") +
            FormatRpcHelpExample("getblockfilter", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\", \"basic\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 block_hash = ParseHashArg(request.params[0], "blockhash");
            const std::string filtertype_name = request.params[1].IsNull() ? BasicFilterName() : request.params[1].AsString();
            BlockFilterIndex& index = EnsureFilterIndex(ParseFilterType(filtertype_name), filtertype_name);

            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            const CBlockIndex* block_index;
            bool block_was_connected;
            {
                // The scope ends before the wait for the index, so other threads can use cs_main
                // meanwhile. Whether the block was connected is recorded here because testing it
                // needs the lock.
                LOCK(::cs_main);
                block_index = chainman.m_blockman.LookupBlockIndex(block_hash);
                if (!block_index) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
                // The genesis block is connected without its scripts being checked.
                block_was_connected =
                    block_index->IsValid(BLOCK_VALID_SCRIPTS) || block_index == chainman.ActiveChain().Genesis();
            }

            const bool index_ready = index.BlockUntilSyncedToCurrentChain();

            BlockFilter filter;
            uint256 filter_header;
            // Both parts are needed for a reply. If either one is absent, the code below works out
            // why.
            if (!index.LookupFilter(block_index, filter) || !index.LookupFilterHeader(block_index, filter_header)) {
                std::string message = "Filter not found.";
                RpcErrorCode code;
                // A lookup that found the index damaged has taken it out of use: it is rebuilt.
                const std::string off = index.OffUntilRestart();
                // The order of the cases matters. A block that was never connected is the caller's
                // choice of hash, whatever state the index is in. Next comes an index that is
                // behind or out of use. Only when neither explains the gap is the failure reported
                // as unexpected.
                if (!block_was_connected) {
                    code = RPC_INVALID_ADDRESS_OR_KEY;
                    message += " Block was not connected to active chain.";
                } else if (!index_ready || index.IsCorrupted()) {
                    code = RPC_MISC_ERROR;
                    message += off.empty() ? " Block filters are still in the process of being indexed." : " " + off;
                } else {
                    code = RPC_INTERNAL_ERROR;
                    message += " This error is unexpected and indicates index corruption.";
                }
                throw MakeRpcErrorObject(code, message);
            }

            UniValue ret{UniValue::VOBJ};
            ret.AppendField("filter", HexStr(filter.EncodedFilter()));
            ret.AppendField("header", filter_header.GetHex());
            return ret;
        }};
}

// "start" runs the whole scan in the calling thread and returns at its end, so "status" and
// "abort" have to come in through other requests and reach it by way of the globals. Arguments are
// parsed only after the slot is taken, and an exception from there on frees it through the
// reserver.
RPCHelpMan scanblocks()
{
    return RPCHelpMan{
        "scanblocks",
        "\nReturn relevant blockhashes for given descriptors (requires blockfilterindex).\n"
        "This call may take several minutes. Make sure to use no RPC timeout (vorlane-cli -rpcclienttimeout=0)",
        {
            SCAN_ACTION_ARG,
            SCAN_OBJECTS_ARG,
            {"start_height", RPCArg::Type::NUM, RPCArg::Default{0}, "Height to start to scan from"},
            {"stop_height", RPCArg::Type::NUM, RPCArg::DefaultText{"chain tip"}, "Height to stop to scan"},
            {"filtertype", RPCArg::Type::STR, RPCArg::Default{BasicFilterName()}, "The type name of the filter"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::OMITTABLE, "",
             {
                 {"filter_false_positives", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Filter false positives (slower and may fail on pruned nodes). Otherwise they may occur at a rate of 1/M"},
             },
             RPCArgDisplayOptions{.oneline_description = "options"}},
        },
        {
            SCAN_RESULT_STATUS_IDLE,
            RPCResult{"When action=='start'; only returns after scan completes", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::NUM, "from_height", "The height we started the scan from"},
                          {RPCResult::Type::NUM, "to_height", "The height we ended the scan at"},
                          {RPCResult::Type::ARR, "relevant_blocks", "Blocks that may have matched a scanobject.",
                           {{RPCResult::Type::STR_HEX, "blockhash", "A relevant blockhash"}}},
                          {RPCResult::Type::BOOL, "completed", "true if the scan process was not aborted"},
                      }},
            RPCResult{"when action=='status' and a scan is currently in progress", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::NUM, "progress", "Approximate percent complete"},
                          {RPCResult::Type::NUM, "current_height", "Height of the block currently being scanned"},
                          {RPCResult::Type::ARR, "relevant_blocks", "Blocks that may have matched a scanobject.",
                           {{RPCResult::Type::STR_HEX, "blockhash", "A relevant blockhash"}}},
                      }},
            SCAN_RESULT_ABORT,
        },
        RPCHelpExamples{FormatCliHelpExample("scanblocks", "start '[\"addr(bcrt1q4u4nsgk6ug0sqz7r3rj9tykjxrsl0yy4d0wwte)\"]' 300000") +
                        FormatCliHelpExample("scanblocks", "start '[\"addr(bcrt1q4u4nsgk6ug0sqz7r3rj9tykjxrsl0yy4d0wwte)\"]' 100 150 basic") +
                        FormatCliHelpExample("scanblocks", "status") +
                        FormatRpcHelpExample("scanblocks", "\"start\", [\"addr(bcrt1q4u4nsgk6ug0sqz7r3rj9tykjxrsl0yy4d0wwte)\"], 300000") +
                        FormatRpcHelpExample("scanblocks", "\"start\", [\"addr(bcrt1q4u4nsgk6ug0sqz7r3rj9tykjxrsl0yy4d0wwte)\"], 100, 150, \"basic\"") +
                        FormatRpcHelpExample("scanblocks", "\"status\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::string& action = request.params[0].AsString();
            // "status" and "abort" only look at the slot, so a "start" is never refused because
            // one of them happened to be running at that instant.
            if (action == "status") {
                // Taken before the slot is tested. "start" reserves and empties the list under
                // this mutex, and frees the slot under it at a normal end, so an answer cannot
                // pair a new scan with the previous scan's blocks.
                LOCK(g_filter_scan_mutex);
                if (!g_filter_scan_in_progress.load(std::memory_order_acquire)) return UniValue::VNULL;
                UniValue ret{UniValue::VOBJ};
                ret.AppendField("progress", g_filter_scan_progress.load());
                ret.AppendField("current_height", g_filter_scan_height.load());
                ret.AppendField("relevant_blocks", g_filter_scan_blocks);
                return ret;
            }
            if (action == "abort") {
                if (!g_filter_scan_in_progress.load(std::memory_order_acquire)) return false;
                // True tells the caller that a scan was running and the flag was set, not that the
                // scan has stopped: the current chunk is finished first.
                g_filter_scan_abort = true;
                return true;
            }
            if (action != "start") throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("Invalid action '%s'", action));

            // Declared outside the locked block below, since the reservation has to last for the
            // whole scan and not just for the setup.
            BlockFiltersScanReserver reserver;
            {
                LOCK(g_filter_scan_mutex);
                if (!reserver.reserve()) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Scan already in progress, use action \"abort\" or \"status\"");
                }
                // Emptied in the same critical section that takes the slot, and only after a
                // successful reserve, so a refused "start" leaves the running scan's list
                // untouched.
                g_filter_scan_blocks = UniValue{UniValue::VARR};
            }

            const std::string filtertype_name = request.params[4].IsNull() ? BasicFilterName() : request.params[4].AsString();
            const BlockFilterType filtertype = ParseFilterType(filtertype_name);
            const UniValue options = request.params[5].IsNull() ? UniValue{UniValue::VOBJ} : request.params[5];
            // A missing or null option counts as false, so matches are not confirmed unless asked
            // for.
            const bool filter_false_positives =
                options.FindValue("filter_false_positives").IsNull() ? false : options["filter_false_positives"].AsBool();
            BlockFilterIndex& index = EnsureFilterIndex(filtertype, filtertype_name);

            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);
            const CBlockIndex* start_index;
            const CBlockIndex* stop_block;
            {
                // Both ends are read under one lock and so lie on the same chain. If only a start
                // is given, the tip cannot be below it.
                LOCK(::cs_main);
                const CChain& active_chain = chainman.ActiveChain();
                start_index = active_chain.Genesis();
                stop_block = active_chain.Tip();
                if (!request.params[2].IsNull()) {
                    // Indexing the chain yields null for a height below 0 or above the tip, which
                    // the next check turns into an error.
                    start_index = active_chain[request.params[2].getInt<int>()];
                    if (!start_index) throw MakeRpcErrorObject(RPC_MISC_ERROR, "Invalid start_height");
                }
                if (!request.params[3].IsNull()) {
                    stop_block = active_chain[request.params[3].getInt<int>()];
                    // Equal heights are allowed and scan a single block.
                    if (!stop_block || stop_block->nHeight < start_index->nHeight) {
                        throw MakeRpcErrorObject(RPC_MISC_ERROR, "Invalid stop_height");
                    }
                }
            }
            CHECK_NONFATAL(start_index);
            CHECK_NONFATAL(stop_block);

            FilterElementSet needle_set;
            for (const UniValue& scanobject : request.params[1].AsArray().Values()) {
                FlatSigningProvider provider;
                // Only the scripts are kept. They go in as raw bytes, the form in which a basic
                // filter holds its elements, and a script reached through several descriptors is
                // stored once.
                for (const CScript& script : ExpandDescriptorScanObject(scanobject, provider, /*expand_priv=*/false)) {
                    needle_set.emplace(script.begin(), script.end());
                }
            }

            const int from = start_index->nHeight;
            // The distance between the ends, one less than the number of blocks: 0 for a single
            // block.
            const int total = stop_block->nHeight - from;
            // An "abort" that arrived after the previous scan's last poll may have left the flag
            // set, which would stop this scan before its first chunk.
            g_filter_scan_abort = false;
            g_filter_scan_progress = 0;
            g_filter_scan_height = from;
            bool completed = true;

            // Before the first chunk `block` is the start block, not yet scanned; afterwards it is
            // the last block scanned. `scanned_any` tells the two meanings apart.
            const CBlockIndex* block = start_index;
            bool scanned_any = false;
            std::vector<BlockFilter> filters;
            // The test stands at the end because start and stop may be the same block, which still
            // has to be scanned once.
            do {
                // May be unset. If it throws to interrupt the call, the reserver frees the slot on
                // the way out.
                if (node.rpc_interruption_point) node.rpc_interruption_point();
                if (g_filter_scan_abort) {
                    completed = false;
                    break;
                }
                // The first chunk includes `block` itself, later ones begin just after it, so no
                // block is scanned twice.
                const int first_height = scanned_any ? block->nHeight + 1 : block->nHeight;
                const CBlockIndex* end_range = stop_block;
                // The active chain may have moved since the range was fixed: a chunk must extend
                // the branch scanned so far, and a chain that got shorter ends the scan at its tip.
                bool chain_moved = false;
                // Scanning 0 to 25000 takes the chunks 0-10000, 10001-20001 and 20002-25000. The
                // last chunk ends at the stop block chosen at the beginning and needs no look at
                // the active chain.
                if (first_height + FILTER_CHUNK_SPAN < stop_block->nHeight) {
                    LOCK(::cs_main);
                    const CChain& active_chain = chainman.ActiveChain();
                    end_range = active_chain[first_height + FILTER_CHUNK_SPAN];
                    if (!end_range) {
                        end_range = active_chain.Tip();
                        chain_moved = true;
                    }
                }
                // The first test fails if `end_range` is on another branch or lies below `block`,
                // since it then has no such ancestor. The second catches a chain cut back to
                // exactly `block`, which is its own ancestor but leaves nothing new to scan.
                if (end_range->GetAncestor(block->nHeight) != block || end_range->nHeight < first_height) {
                    completed = false;
                    break;
                }

                // Filters that cannot be read (an index still catching up, or one rewound by a
                // reorganisation) leave the range unscanned: the scan ends there and never claims
                // blocks it did not look at.
                filters.clear();
                if (!index.LookupFilterRange(first_height, end_range, filters)) {
                    // A filter that did not read back right: the index is out of use, and the
                    // scan must not end as if the blocks after it had been looked at.
                    if (index.IsCorrupted()) throw MakeRpcErrorObject(RPC_MISC_ERROR, index.GetSummary().warning);
                    // With nothing scanned there is no partial result to give, so this is an
                    // error. After at least one chunk the blocks found so far are returned, marked
                    // as not completed.
                    if (!scanned_any) throw MakeRpcErrorObject(RPC_MISC_ERROR, "Block filters are still in the process of being indexed");
                    completed = false;
                    break;
                }
                for (const BlockFilter& filter : filters) {
                    // A filter can match by chance but does not miss a script it contains, so a
                    // block without a match can be skipped without reading it.
                    if (!filter.Filter().MatchAny(needle_set)) continue;
                    if (filter_false_positives && !ConfirmFilterMatch(chainman, filter, needle_set)) continue;
                    // Locked for one append at a time and only after any confirmation, so "status"
                    // does not have to wait for block reads.
                    LOCK(g_filter_scan_mutex);
                    g_filter_scan_blocks.Append(filter.GetBlockHash().GetHex());
                }

                // Advanced only after the whole chunk has been matched, so an early end reports
                // the last finished chunk.
                block = end_range;
                scanned_any = true;
                // For 0 to 25000, the chunk ending at 10000 gives 100.0 / 25000 * 10000 = 40. A
                // single-block scan has total 0, and the formula would then convert a NaN to int,
                // hence the fixed 100.
                g_filter_scan_progress = total <= 0 ? 100 : static_cast<int>((100.0 / total) * (block->nHeight - from));
                g_filter_scan_height = block->nHeight;
                // The shortened chain was scanned up to its tip, but the requested stop height was
                // not reached.
                if (chain_moved) {
                    completed = false;
                    break;
                }
            } while (block != stop_block);

            UniValue ret{UniValue::VOBJ};
            ret.AppendField("from_height", from);
            ret.AppendField("to_height", block->nHeight);
            // Still held when the slot is freed below, so "status" sees either a running scan with
            // its list or no scan at all, and a new "start" cannot empty the list before it has
            // been put in the reply.
            LOCK(g_filter_scan_mutex);
            ret.AppendField("relevant_blocks", g_filter_scan_blocks);
            ret.AppendField("completed", completed);
            reserver.release();
            return ret;
        }};
}
