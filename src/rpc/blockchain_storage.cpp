#include <rpc/blockchain_commands.h>

#include <index/base.h>
#include <kernel/blockfileinfo.h>
#include <kernel/chain.h>
#include <kernel/chainparams.h>
#include <net_processing.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/result.h>
#include <util/sync.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr char UNIX_EPOCH_TIME[]{"UNIX epoch time"};
//! Heights above this are times in seconds.
constexpr int PRUNE_HEIGHT_TIME_THRESHOLD{1000000000};
//! How much older than the given time a block must be to be pruned.
constexpr int64_t PRUNE_TIME_MARGIN{7200};
constexpr uint64_t UNBOUNDED{std::numeric_limits<uint64_t>::max()};

const std::string EXAMPLE_HASH{"\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\""};

/** Whether one of the node's indexes keeps its own lock under `id`. Replacing or deleting such a
 *  lock would let the index's blocks be pruned from under it. */
bool IsIndexLockId(const node::NodeContext& node, const std::string& id)
{
    return std::any_of(node.indexes.begin(), node.indexes.end(),
                       [&](const BaseIndex* index) { return index && index->GetName() == id; });
}

/** Whether a client of the chain interface (a wallet) holds the lock `lock`: the client gives
 *  it up itself, and keeps it for blocks it still needs. */
bool IsClientLock(const node::PruneLockInfo& lock) { return !lock.holder.empty(); }

/** Refuses a change of the lock `id` by hand when an index or a client holds it. */
void ThrowIfHeldLock(const node::NodeContext& node, const node::BlockManager& blockman, const std::string& id)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    if (IsIndexLockId(node, id)) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("id \"%s\" is held by an index", id));
    }
    if (const auto it = blockman.m_prune_locks.find(id);
        it != blockman.m_prune_locks.end() && IsClientLock(it->second)) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                 tinyformat::format("id \"%s\" is held by %s", id, it->second.holder));
    }
}

} // namespace

RPCHelpMan pruneblockchain()
{
    return RPCHelpMan{
        "pruneblockchain",
        "Attempts to delete block and undo data up to a specified height or timestamp, if eligible for pruning.\n"
        "Requires `-prune` to be enabled at startup. While pruned data may be re-fetched in some cases (e.g., via `getblockfrompeer`), "
        "local deletion is irreversible.\n",
        {{"height", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
          std::string{"The block height to prune up to. May be set to a discrete height, or to a "} + UNIX_EPOCH_TIME +
              "\n                  to prune blocks whose block time is at least 2 hours older than the provided timestamp."}},
        RPCResult{RPCResult::Type::NUM, "", "Height of the last block pruned"},
        RPCHelpExamples{FormatCliHelpExample("pruneblockchain", "1000") + FormatRpcHelpExample("pruneblockchain", "1000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            if (!chainman.m_blockman.IsPruneMode()) {
                throw MakeRpcErrorObject(RPC_MISC_ERROR, "Cannot prune blocks because node is not in prune mode.");
            }
            LOCK(::cs_main);
            Chainstate& active = chainman.ActiveChainstate();
            const CChain& chain = active.m_chain;
            int height = request.params[0].getInt<int>();
            if (height < 0) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Negative block height.");
            if (height == 0) return 0;
            if (height > PRUNE_HEIGHT_TIME_THRESHOLD) {
                const CBlockIndex* entry = chain.FirstBlockAtOrAfter(int64_t{height} - PRUNE_TIME_MARGIN, 0);
                if (!entry) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Could not find block with at least the specified timestamp.");
                height = entry->nHeight;
            }
            const uint32_t chain_height = static_cast<uint32_t>(chain.Height());
            if (chain_height < chainman.GetParams().MinPruneHeight()) {
                throw MakeRpcErrorObject(RPC_MISC_ERROR, "Blockchain is too short for pruning.");
            }
            if (static_cast<uint32_t>(height) > chain_height) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Blockchain is shorter than the attempted prune height.");
            }
            if (static_cast<uint32_t>(height) > chain_height - node::MIN_BLOCKS_TO_KEEP) {
                LogDebug(VLLog::RPC, "Attempt to prune blocks close to the tip.  Retaining the minimum number of blocks.\n");
                height = static_cast<int>(chain_height - node::MIN_BLOCKS_TO_KEEP);
            }
            // The height pruned is told only once the files are gone.
            if (const util::Result<void> pruned = PruneBlockFilesManual(active, height); !pruned) {
                throw MakeRpcErrorObject(RPC_MISC_ERROR,
                                         "Error: Pruning failed: " + util::ErrorString(pruned).original);
            }
            return node::GetPruneHeight(chainman.m_blockman, chain).value_or(-1);
        }};
}

RPCHelpMan setprunelock()
{
    return RPCHelpMan{
        "setprunelock",
        "\nManipulate pruning locks.\n",
        {
            {"id", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The unique id of the manipulated prune lock (or \"*\" if deleting all)"},
            {"lock_info", RPCArg::Type::OBJ, RPCArg::Presence::REQUIRED, "An object describing the desired lock",
             {
                 {"desc", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Description of the lock"},
                 {"height", RPCArg::Type::RANGE, RPCArg::DefaultText{"deletes the lock"}, "The range of block heights to prevent pruning"},
                 {"sync", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "If true, success indicates the lock change was stored to disk (if non-temporary). If false, it is possible for a "
                  "subsequent node crash to lose the lock."},
                 {"temporary", RPCArg::Type::BOOL, RPCArg::Default{false}, "If true, the lock will not persist across node restart."},
             }},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {{RPCResult::Type::BOOL, "success", "Whether the change was successful"}}},
        RPCHelpExamples{FormatCliHelpExample("setprunelock", "\"test\" \"{\\\"desc\\\": \\\"Just a test\\\", \\\"height\\\": [0,100]}\"") +
                        FormatCliHelpExample("setprunelock", "\"test-2\" \"{\\\"desc\\\": \\\"Just another test\\\", \\\"height\\\": [100]}\"") +
                        FormatRpcHelpExample("setprunelock", "\"test\", {\"desc\": \"Just a test\", \"height\": [0,100]}")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);
            const UniValue& lock_info = request.params[1];
            CheckObjectKeys(lock_info,
                            {
                                {"desc", ExpectedJsonType{.type = UniValue::VSTR}},
                                {"height", ExpectedJsonType{.any = true}},
                                {"sync", ExpectedJsonType{.type = UniValue::VBOOL}},
                                {"temporary", ExpectedJsonType{.type = UniValue::VBOOL}},
                            },
                            /*allow_null=*/true, /*strict=*/true);
            const std::string id = request.params[0].AsString();

            UniValue heights = lock_info.FindValue("height");
            if (!heights.IsArray()) {
                UniValue wrapped{UniValue::VARR};
                wrapped.Append(heights);
                heights = std::move(wrapped);
            }
            const UniValue first = heights.size() > 0 ? heights[0] : UniValue{};
            const UniValue last = heights.size() > 1 ? heights[1] : UniValue{};

            UniValue result{UniValue::VOBJ};
            if (!first.IsNull() || !last.IsNull()) {
                if (id == "*") throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "id \"*\" only makes sense when deleting");
                node::PruneLockInfo lock;
                if (!first.IsNum()) throw MakeRpcErrorObject(RPC_TYPE_ERROR, "Invalid start height");
                lock.height_first = first.getInt<uint64_t>();
                if (!last.IsNull()) {
                    if (!last.IsNum()) throw MakeRpcErrorObject(RPC_TYPE_ERROR, "Invalid end height");
                    lock.height_last = last.getInt<uint64_t>();
                    // A reversed range would protect files on neither side of what was meant.
                    if (lock.height_first > lock.height_last) {
                        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid range: start height above end height");
                    }
                }
                lock.desc = lock_info.FindValue("desc").AsString();
                const UniValue& temporary = lock_info.FindValue("temporary");
                lock.temporary = !temporary.IsNull() && temporary.AsBool();
                const UniValue& sync = lock_info.FindValue("sync");
                const bool do_sync = !sync.IsNull() && sync.AsBool();
                LOCK(::cs_main);
                ThrowIfHeldLock(node, chainman.m_blockman, id);
                result.AppendField("success", chainman.m_blockman.UpdatePruneLock(id, lock, do_sync));
                return result;
            }

            LOCK(::cs_main);
            node::BlockManager& blockman = chainman.m_blockman;
            if (id != "*") {
                ThrowIfHeldLock(node, blockman, id);
                result.AppendField("success", blockman.HasPruneLock(id) && blockman.DeletePruneLock(id));
                return result;
            }
            // Every lock but the indexes' and the clients' own; success only when each of those
            // deletions succeeded.
            std::vector<std::string> ids;
            for (const auto& [lock_id, lock] : blockman.m_prune_locks) {
                if (!IsIndexLockId(node, lock_id) && !IsClientLock(lock)) ids.push_back(lock_id);
            }
            bool success{true};
            for (const std::string& lock_id : ids) success = blockman.DeletePruneLock(lock_id) && success;
            result.AppendField("success", success);
            return result;
        }};
}

RPCHelpMan listprunelocks()
{
    return RPCHelpMan{
        "listprunelocks",
        "\nReturns a list of pruning locks.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {{RPCResult::Type::ARR, "prune_locks", "",
                    {{RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::STR, "id", "A unique identifier for the lock"},
                          {RPCResult::Type::STR, "desc", "A description of the lock's purpose"},
                          {RPCResult::Type::ARR_FIXED_LENGTH, "height", "Range of blocks prevented from being pruned",
                           {
                               {RPCResult::Type::NUM, "height_first", "Height of first block that may not be pruned"},
                               {RPCResult::Type::NUM, "height_last", /*optional=*/true, "Height of last block that may not be pruned (omitted if unbounded)"},
                           }},
                          {RPCResult::Type::BOOL, "temporary", "Indicates the lock will not remain after a restart of the node"},
                      }}}}}},
        RPCHelpExamples{FormatCliHelpExample("listprunelocks", "") + FormatRpcHelpExample("listprunelocks", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);
            UniValue locks{UniValue::VARR};
            LOCK(::cs_main);
            for (const auto& [id, lock] : chainman.m_blockman.m_prune_locks) {
                UniValue heights{UniValue::VARR};
                heights.Append(lock.height_first);
                if (lock.height_last != UNBOUNDED) heights.Append(lock.height_last);
                UniValue entry{UniValue::VOBJ};
                entry.AppendField("id", id);
                entry.AppendField("desc", lock.desc);
                entry.AppendField("height", std::move(heights));
                entry.AppendField("temporary", lock.temporary);
                locks.Append(std::move(entry));
            }
            UniValue result{UniValue::VOBJ};
            result.AppendField("prune_locks", std::move(locks));
            return result;
        }};
}

RPCHelpMan getblockfileinfo()
{
    return RPCHelpMan{
        "getblockfileinfo",
        "Retrieves information about a certain block file.",
        {{"file_number", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "block file number"}},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "blocks_num", "the number of blocks stored in the file"},
                      {RPCResult::Type::NUM, "lowest_block", "the height of the lowest block inside the file"},
                      {RPCResult::Type::NUM, "highest_block", "the height of the highest block inside the file"},
                      {RPCResult::Type::NUM, "data_size", "the number of used bytes in the block file"},
                      {RPCResult::Type::NUM, "undo_size", "the number of used bytes in the undo file"},
                  }},
        RPCHelpExamples{FormatCliHelpExample("getblockfileinfo", "0")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            const int file_number = request.params[0].getInt<int>();
            if (file_number < 0) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid block number");
            node::BlockManager& blockman = EnsureChainman(node).m_blockman;
            std::optional<CBlockFileInfo> info;
            {
                // A copy under the file lock: the record vector may grow once the lock is released.
                LOCK(blockman.cs_LastBlockFile);
                if (const CBlockFileInfo* at = blockman.FileInfoAt(static_cast<size_t>(file_number))) info = *at;
            }
            if (!info) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "block file not found");
            UniValue result{UniValue::VOBJ};
            result.AppendField("blocks_num", info->nBlockCount);
            result.AppendField("lowest_block", info->nFirstHeight);
            result.AppendField("highest_block", info->nLastHeight);
            result.AppendField("data_size", info->nDataBytes);
            result.AppendField("undo_size", info->nUndoBytes);
            return result;
        }};
}

RPCHelpMan getblocklocations()
{
    return RPCHelpMan{
        "getblocklocations",
        "\nEXPERIMENTAL warning: this call may be removed or changed in future releases.\n"
        "\nReturns a JSON for the file system location of 'blockhash' block and undo data.\n"
        "\nIt is possible to return also the locations of previous blocks, by specifying 'nblocks' > 1.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The block hash"},
            {"nblocks", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "Maximum number locations to return (up to genesis block)"},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {{RPCResult::Type::OBJ, "", "",
                    {
                        {RPCResult::Type::NUM, "file", "blk*.dat/rev*.dat file index"},
                        {RPCResult::Type::NUM, "data", "block data file offset"},
                        {RPCResult::Type::NUM, "undo", /*optional=*/true, "undo data file offset (if exists)"},
                        {RPCResult::Type::STR_HEX, "prev", "previous block hash"},
                    }}}},
        RPCHelpExamples{FormatCliHelpExample("getblocklocations", EXAMPLE_HASH + " 10")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            if (chainman.m_blockman.IsPruneMode()) {
                throw MakeRpcErrorObject(RPC_MISC_ERROR, "Block locations are not available in prune mode");
            }
            const uint256 hash = ParseHashArg(request.params[0], "blockhash");
            const uint64_t nblocks = request.params[1].getInt<uint64_t>();
            const CBlockIndex* entry;
            {
                LOCK(::cs_main);
                entry = chainman.m_blockman.LookupBlockIndex(hash);
            }
            if (!entry) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
            UniValue result{UniValue::VARR};
            for (; entry; entry = entry->pprev) {
                UniValue location{UniValue::VOBJ};
                {
                    LOCK(::cs_main);
                    location.AppendField("file", entry->nFile);
                    location.AppendField("data", uint64_t{entry->nDataPos});
                    if (entry->nUndoPos != 0) location.AppendField("undo", uint64_t{entry->nUndoPos});
                }
                location.AppendField("prev", entry->pprev ? entry->pprev->GetBlockHash().GetHex() : uint256{}.GetHex());
                result.Append(std::move(location));
                if (result.size() >= nblocks) break;
            }
            return result;
        }};
}

RPCHelpMan getblockfrompeer()
{
    return RPCHelpMan{
        "getblockfrompeer",
        "Attempt to fetch block from a given peer.\n\n"
        "The block will not have any undo data which can limit the usage of the block data in a context where the undo data is needed.\n"
        "Subsequent calls for the same block may cause the response from the previous peer to be ignored.\n"
        "Peers generally ignore requests for a stale block that they never fully verified, or one that is more than a month old.\n"
        "When a peer does not respond with a block, we will disconnect.\n"
        "Note: The block could be re-pruned as soon as it is received.\n\n"
        "Returns an empty JSON object if the request was successfully scheduled.",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The block hash to try to fetch"},
            {"peer_id|nodeid", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The peer to fetch it from (see getpeerinfo for peer IDs)"},
        },
        RPCResult{RPCResult::Type::OBJ, "", /*optional=*/false, "", {}},
        RPCHelpExamples{FormatCliHelpExample("getblockfrompeer", EXAMPLE_HASH + " 0") +
                        FormatRpcHelpExample("getblockfrompeer", EXAMPLE_HASH + ", 0")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);
            PeerManager& peerman = EnsurePeerman(node);
            const uint256 hash = ParseHashArg(request.params[0], "blockhash");
            const NodeId peer_id = request.params[1].getInt<int64_t>();
            const CBlockIndex* entry{nullptr};
            {
                LOCK(::cs_main);
                entry = chainman.m_blockman.LookupBlockIndex(hash);
                if (entry && (entry->nStatus & BLOCK_HAVE_DATA)) {
                    throw MakeRpcErrorObject(RPC_MISC_ERROR, "Block already downloaded");
                }
            }
            if (const std::optional<std::string> error = peerman.FetchBlock(peer_id, hash, entry)) {
                throw MakeRpcErrorObject(RPC_MISC_ERROR, *error);
            }
            return UniValue{UniValue::VOBJ};
        }};
}
