/*
 * Answers the RPC commands that report on the block index and the active chain: heights, hashes,
 * tips, statistics, headers and blocks. A command is a function that builds an RPCHelpMan from
 * help text, argument and result tables and a handler lambda. The handler finds the
 * ChainstateManager through the request's context, reads chain state under cs_main and returns a
 * UniValue. getblock also reads the block's record from disk, outside the lock, and compares it
 * with the index entry before showing it. RegisterBlockchainRpcCommands enters these and related
 * chain commands into the command table, while the REST interface calls getblockchaininfo
 * directly.
 */
#include <rpc/blockchain.h>
#include <rpc/blockchain_commands.h>

#include <kernel/chain.h>
#include <kernel/chainparams.h>
#include <kernel/tx_verify.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/warnings.h>
#include <primitives/block.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <util/amount.h>
#include <util/check.h>
#include <util/hex.h>
#include <util/streams.h>
#include <util/time.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

// A character array, not a std::string. The result tables therefore wrap the text in front of it
// in std::string{}, since two arrays cannot be joined with +.
constexpr char UNIX_EPOCH_TIME[]{"UNIX epoch time"};
//! The prune target that stands for manual pruning only.
constexpr uint64_t MANUAL_PRUNE_TARGET{std::numeric_limits<uint64_t>::max()};

// Pads with zeros to eight digits, so that a small value keeps its fixed width: 0x1d00ffff gives
// "1d00ffff" and 1 gives "00000001".
std::string Hex8(uint32_t value) { return tinyformat::format("%08x", value); }

// Returns a reference into the manager's consensus parameters, not a copy, so it must not outlive
// the manager. The header, block and chain results here pass it along wherever they show a target.
const uint256& PowLimit(const ChainstateManager& chainman) { return chainman.GetConsensus().commonPowLimit; }

// Builds the command-line and the JSON-RPC example of a command called without arguments.
RPCHelpExamples NoArgExamples(const std::string& method)
{
    return RPCHelpExamples{FormatCliHelpExample(method, "") + FormatRpcHelpExample(method, "")};
}

// The quotation marks belong to the value, because the examples insert it as a JSON string
// argument.
const std::string EXAMPLE_HASH{"\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\""};

// The height is that of the tip at the moment the lock is held; a block connected right after
// makes it outdated. A client that needs height and hash of the same tip should take both from
// getblockchaininfo, which reads them under one lock.
RPCHelpMan getblockcount()
{
    return RPCHelpMan{
        "getblockcount",
        "\nReturns the height of the most-work fully-validated chain.\nThe genesis block has height 0.\n",
        {},
        RPCResult{RPCResult::Type::NUM, "", "The current block count"},
        NoArgExamples("getblockcount"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            LOCK(::cs_main);
            return chainman.ActiveChain().Height();
        }};
}

// Reads the tip under cs_main, so the hash belongs to one fully connected state of the chain and
// not to a step of a reorganisation.
RPCHelpMan getbestblockhash()
{
    return RPCHelpMan{
        "getbestblockhash",
        "\nReturns the hash of the best (tip) block in the most-work fully-validated chain.\n",
        {},
        RPCResult{RPCResult::Type::STR_HEX, "", "the block hash, hex-encoded"},
        NoArgExamples("getbestblockhash"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            LOCK(::cs_main);
            // A chain without a tip becomes an internal error reported to the client, instead of a
            // null dereference that would end the process.
            return CHECK_NONFATAL(chainman.ActiveChain().Tip())->GetBlockHash().GetHex();
        }};
}

// Looks the height up on the active chain alone, so the same height can give another hash after a
// reorganisation.
RPCHelpMan getblockhash()
{
    return RPCHelpMan{
        "getblockhash",
        "\nReturns hash of block in best-block-chain at height provided.\n",
        {{"height", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The height index"}},
        RPCResult{RPCResult::Type::STR_HEX, "", "The block hash"},
        RPCHelpExamples{FormatCliHelpExample("getblockhash", "1000") + FormatRpcHelpExample("getblockhash", "1000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            LOCK(::cs_main);
            const CChain& active_chain = chainman.ActiveChain();
            // A value that is not a 32-bit integer makes getInt throw, which ends the call before
            // the range check.
            const int height = request.params[0].getInt<int>();
            // Both ends are valid: with the tip at height 100, 0 and 100 are accepted while -1 and
            // 101 are refused. The check guards the subscript below, whose result is dereferenced
            // without a null test. It holds because the lock is kept between the two.
            if (height < 0 || height > active_chain.Height()) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Block height out of range");
            }
            return active_chain[height]->GetBlockHash().GetHex();
        }};
}

// Computes the difficulty from the tip's own entry, so it is that of the last connected block and
// not of the next one to be mined.
RPCHelpMan getdifficulty()
{
    return RPCHelpMan{
        "getdifficulty",
        "\nReturns the proof-of-work difficulty as a multiple of the minimum difficulty.\n",
        {},
        RPCResult{RPCResult::Type::NUM, "", "the proof-of-work difficulty as a multiple of the minimum difficulty."},
        NoArgExamples("getdifficulty"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            LOCK(::cs_main);
            return RealValue(GetDifficulty(*CHECK_NONFATAL(chainman.ActiveChain().Tip())));
        }};
}

// Finds the ends of all branches in the block index in two passes over the entries off the active
// chain, then classifies each by its validation state. The lock is held throughout, since both the
// tree and the status bits may change without it.
RPCHelpMan getchaintips()
{
    return RPCHelpMan{
        "getchaintips",
        "Return information about all known tips in the block tree, including the main chain as well as orphaned branches.\n",
        {},
        RPCResult{RPCResult::Type::ARR, "", "",
                  {{RPCResult::Type::OBJ, "", "",
                    {
                        {RPCResult::Type::NUM, "height", "height of the chain tip"},
                        {RPCResult::Type::STR_HEX, "hash", "block hash of the tip"},
                        {RPCResult::Type::NUM, "branchlen", "zero for main chain, otherwise length of branch connecting the tip to the main chain"},
                        {RPCResult::Type::STR, "status",
                         "status of the chain, \"active\" for the main chain\n"
                         "Possible values for status:\n"
                         "1.  \"invalid\"               This branch contains at least one invalid block\n"
                         "2.  \"headers-only\"          Not all blocks for this branch are available, but the headers are valid\n"
                         "3.  \"valid-headers\"         All blocks are available for this branch, but they were never fully validated\n"
                         "4.  \"valid-fork\"            This branch is not part of the active chain, but is fully validated\n"
                         "5.  \"active\"                This is the tip of the active main chain, which is certainly valid"},
                    }}}},
        NoArgExamples("getchaintips"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            LOCK(::cs_main);
            const CChain& active_chain = chainman.ActiveChain();

            // A tip is an entry off the active chain that no other such entry builds on, or the
            // active tip itself.
            std::set<const CBlockIndex*> detached;
            // Holds the parents of the entries off the active chain. It may also contain the fork
            // points on the active chain, which does no harm because just detached entries are
            // looked up in it.
            std::set<const CBlockIndex*> parents;
            for (const CBlockIndex* entry : chainman.m_blockman.AllBlockIndexEntries()) {
                if (active_chain.Contains(entry)) continue;
                detached.insert(entry);
                parents.insert(entry->pprev);
            }
            std::vector<const CBlockIndex*> tips;
            for (const CBlockIndex* entry : detached) {
                // An entry found among the parents has a successor and is no tip. With an active
                // chain A1-A2-A3 and a branch B2-B3 on A1, the detached entries are B2 and B3 and
                // the parents are A1 and B2. B2 is found and dropped, B3 is not and becomes a tip.
                if (parents.erase(entry) == 0) tips.push_back(entry);
            }
            // The active tip was skipped by the first loop, so it cannot be in the list already.
            tips.push_back(CHECK_NONFATAL(active_chain.Tip()));
            // Highest tip first. Equal heights are ordered by address, which makes the comparison
            // a strict order but means that their sequence can differ from one run of the node to
            // the next. std::less is used because < on unrelated pointers has no guaranteed order.
            std::sort(tips.begin(), tips.end(), [](const CBlockIndex* a, const CBlockIndex* b) {
                if (a->nHeight != b->nHeight) return a->nHeight > b->nHeight;
                return std::less<const CBlockIndex*>{}(a, b);
            });

            UniValue result{UniValue::VARR};
            result.Reserve(tips.size());
            for (const CBlockIndex* tip : tips) {
                UniValue obj{UniValue::VOBJ};
                obj.AppendFieldUnchecked("height", UniValue{tip->nHeight});
                obj.AppendFieldUnchecked("hash", UniValue{tip->GetBlockHash().GetHex()});
                const CBlockIndex* fork = active_chain.FindForkPoint(tip);
                // The active tip is its own fork point and gives 0; a branch that ends at height
                // 105 and left the chain at 100 gives 5. Without a common block, -1 takes the
                // place of the fork height, so the whole branch counts, its block at height 0
                // included.
                obj.AppendFieldUnchecked("branchlen", UniValue{tip->nHeight - (fork ? fork->nHeight : -1)});
                std::string status;
                // The order of the tests matters, as the first match wins: a failed branch is
                // "invalid" even if its blocks are missing or had passed earlier checks.
                if (active_chain.Contains(tip)) {
                    status = "active";
                } else if (tip->nStatus & BLOCK_FAILED_MASK) {
                    status = "invalid";
                } else if (tip->m_chain_tx_count == 0) {
                    // The cumulative transaction count is zero as long as the data of this block
                    // or of an ancestor have not arrived, so one gap anywhere below makes the
                    // branch "headers-only".
                    status = "headers-only";
                } else if ((tip->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_SCRIPTS) {
                    // The validity levels are ordered, so the stricter one has to be tested first;
                    // a block that passed its scripts also meets the tree level below.
                    status = "valid-fork";
                } else if ((tip->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TREE) {
                    status = "valid-headers";
                } else {
                    status = "unknown";
                }
                obj.AppendFieldUnchecked("status", UniValue{std::move(status)});
                result.Append(std::move(obj));
            }
            return result;
        }};
}

// Takes a window of blocks that ends at a given block or at the tip and derives the rate from two
// differences: cumulative transaction counts and median times at its two ends. No block is read
// from disk.
RPCHelpMan getchaintxstats()
{
    return RPCHelpMan{
        "getchaintxstats",
        "\nCompute statistics about the total number and rate of transactions in the chain.\n",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::DefaultText{"one month"}, "Size of the window in number of blocks"},
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::DefaultText{"chain tip"}, "The hash of the block that ends the window."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM_TIMESTAMP, "time", std::string{"The timestamp for the final block in the window, expressed in "} + UNIX_EPOCH_TIME},
                      {RPCResult::Type::NUM, "txcount", /*optional=*/true,
                       "The total number of transactions in the chain up to that point, if known. It may be unknown when using assumeutxo."},
                      {RPCResult::Type::STR_HEX, "window_final_block_hash", "The hash of the final block in the window"},
                      {RPCResult::Type::NUM, "window_final_block_height", "The height of the final block in the window."},
                      {RPCResult::Type::NUM, "window_block_count", "Size of the window in number of blocks"},
                      {RPCResult::Type::NUM, "window_interval", /*optional=*/true,
                       "The elapsed time in the window in seconds. Only returned if \"window_block_count\" is > 0"},
                      {RPCResult::Type::NUM, "window_tx_count", /*optional=*/true,
                       "The number of transactions in the window. Only returned if \"window_block_count\" is > 0 and if txcount exists for the start and end of the window."},
                      {RPCResult::Type::NUM, "txrate", /*optional=*/true,
                       "The average rate of transactions per second in the window. Only returned if \"window_interval\" is > 0 and if window_tx_count exists."},
                  }},
        RPCHelpExamples{FormatCliHelpExample("getchaintxstats", "") + FormatRpcHelpExample("getchaintxstats", "2016")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // 30 days in seconds divided by the block spacing: with a spacing of 600 seconds the
            // window is 4320 blocks.
            const int default_window = static_cast<int>(2592000 / chainman.GetConsensus().nTargetBlockSpacing);

            std::optional<uint256> hash;
            // Parsed before the lock is taken, so a malformed hash is refused without waiting for
            // it.
            if (!request.params[1].IsNull()) hash = ParseHashArg(request.params[1], "blockhash");

            // The whole computation stays under the lock: the transaction counts of entries are
            // written by block validation under it.
            LOCK(::cs_main);
            const CBlockIndex* pindex;
            if (hash) {
                pindex = chainman.m_blockman.LookupBlockIndex(*hash);
                if (!pindex) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
                // An entry of a side branch exists but is refused, with another error code than an
                // unknown hash, so that clients can tell the two apart.
                if (!chainman.ActiveChain().Contains(pindex)) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Block is not in main chain");
            } else {
                pindex = chainman.ActiveChain().Tip();
            }
            CHECK_NONFATAL(pindex != nullptr);

            int blockcount;
            if (request.params[0].IsNull()) {
                // Shortened on a young chain: at height 100 the window is 99 blocks. At height 1
                // the result is 0, and at height 0 the outer maximum turns -1 into 0.
                blockcount = std::max(0, std::min(default_window, pindex->nHeight - 1));
            } else {
                blockcount = request.params[0].getInt<int>();
                // A given count follows the same limit as the default but is refused, not
                // shortened: at height 100, 99 passes and 100 does not. Zero is accepted at every
                // height, the genesis block included, and yields just the fields of the final
                // block.
                if (blockcount < 0 || (blockcount > 0 && blockcount >= pindex->nHeight)) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid block count: should be between 0 and the block's height - 1");
                }
            }

            // This block lies just before the window and is not part of it: with the final block
            // at height 100 and a count of 10 it is block 90, and the window is blocks 91 to 100.
            // The checks above keep the height from going negative.
            const CBlockIndex& past_block = *CHECK_NONFATAL(pindex->GetAncestor(pindex->nHeight - blockcount));
            // Median times are used because the time stamps of single blocks may run backwards
            // from one block to the next.
            const int64_t interval = MedianTimePastOf(*pindex) - MedianTimePastOf(past_block);

            UniValue ret{UniValue::VOBJ};
            ret.AppendFieldUnchecked("time", UniValue{pindex->nTime});
            // Zero means that the count is unknown, as can happen on a chain loaded from a
            // snapshot, so the field is left out instead of showing 0.
            if (pindex->m_chain_tx_count != 0) ret.AppendFieldUnchecked("txcount", UniValue{pindex->m_chain_tx_count});
            ret.AppendFieldUnchecked("window_final_block_hash", UniValue{pindex->GetBlockHash().GetHex()});
            ret.AppendFieldUnchecked("window_final_block_height", UniValue{pindex->nHeight});
            ret.AppendFieldUnchecked("window_block_count", UniValue{blockcount});
            if (blockcount > 0) {
                ret.AppendFieldUnchecked("window_interval", UniValue{interval});
                // Both ends must be known. With one of them at 0 the subtraction would give the
                // whole chain's count or wrap around, as the counts are unsigned.
                if (pindex->m_chain_tx_count != 0 && past_block.m_chain_tx_count != 0) {
                    const uint64_t window_tx_count = pindex->m_chain_tx_count - past_block.m_chain_tx_count;
                    ret.AppendFieldUnchecked("window_tx_count", UniValue{window_tx_count});
                    // The test keeps a window without elapsed time from dividing by zero; the
                    // count is still reported then, without a rate.
                    if (interval > 0) ret.AppendFieldUnchecked("txrate", RealValue(double(window_tx_count) / double(interval)));
                }
            }
            return ret;
        }};
}

} // namespace

// Stands outside the anonymous namespace because the REST handler for chain information runs it as
// well; a change of fields changes both interfaces. Nearly everything is read under one hold of
// cs_main, so the fields describe a single tip.
RPCHelpMan getblockchaininfo()
{
    return RPCHelpMan{
        "getblockchaininfo",
        "Returns an object containing various state info regarding blockchain processing.\n",
        {},
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "chain", "current network name (main, test, testnet4, signet, regtest)"},
                {RPCResult::Type::NUM, "blocks", "the height of the most-work fully-validated chain. The genesis block has height 0"},
                {RPCResult::Type::NUM, "flexcap", "current flex block-weight cap (string when larger than signed 64-bit)"},
                {RPCResult::Type::NUM, "headers", "the current number of headers we have validated"},
                {RPCResult::Type::STR, "bestblockhash", "the hash of the currently best block"},
                {RPCResult::Type::STR_HEX, "bits", "nBits: compact representation of the block difficulty target"},
                {RPCResult::Type::STR_HEX, "target", "The difficulty target"},
                {RPCResult::Type::NUM, "difficulty", "the current difficulty"},
                {RPCResult::Type::NUM_TIMESTAMP, "time", std::string{"The block time expressed in "} + UNIX_EPOCH_TIME},
                {RPCResult::Type::NUM_TIMESTAMP, "mediantime", std::string{"The median block time expressed in "} + UNIX_EPOCH_TIME},
                {RPCResult::Type::NUM, "verificationprogress", "estimate of verification progress [0..1]"},
                {RPCResult::Type::BOOL, "initialblockdownload", "(debug information) estimate of whether this node is in Initial Block Download mode"},
                {RPCResult::Type::STR_HEX, "chainwork", "total amount of work in active chain, in hexadecimal"},
                {RPCResult::Type::NUM, "size_on_disk", "the estimated size of the block and undo files on disk"},
                {RPCResult::Type::BOOL, "pruned", "if the blocks are subject to pruning"},
                {RPCResult::Type::NUM, "pruneheight", /*optional=*/true, "height of the last block pruned, plus one (only present if pruning is enabled)"},
                {RPCResult::Type::BOOL, "automatic_pruning", /*optional=*/true, "whether automatic pruning is enabled (only present if pruning is enabled)"},
                {RPCResult::Type::NUM, "prune_target_size", /*optional=*/true, "the target size used by pruning (only present if automatic pruning is enabled)"},
                {RPCResult::Type::STR_HEX, "signet_challenge", /*optional=*/true,
                 "the block challenge (aka. block script), in hexadecimal (only present if the current network is a signet)"},
                WarningsResult(),
            }},
        NoArgExamples("getblockchaininfo"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            LOCK(::cs_main);
            Chainstate& active_chainstate = chainman.ActiveChainstate();
            // Bound to a reference once, so the fields below that describe the tip come from the
            // same entry.
            const CBlockIndex& tip = *CHECK_NONFATAL(active_chainstate.m_chain.Tip());
            const int height = tip.nHeight;

            UniValue obj{UniValue::VOBJ};
            // Twenty is the number of keys in the fullest reply, that of a signet node with
            // automatic pruning. A new field should raise it.
            obj.Reserve(20);
            obj.AppendFieldUnchecked("chain", UniValue{chainman.GetParams().GetChainTypeString()});
            obj.AppendFieldUnchecked("blocks", UniValue{height});
            // JSON numbers of clients are often signed 64-bit: a cap beyond that is sent as text.
            if (tip.m_weight_limit > uint64_t(std::numeric_limits<int64_t>::max())) {
                obj.AppendFieldUnchecked("flexcap", UniValue{tinyformat::format("%llu", static_cast<unsigned long long>(tip.m_weight_limit))});
            } else {
                obj.AppendFieldUnchecked("flexcap", UniValue{tip.m_weight_limit});
            }
            // May exceed "blocks" while blocks are still being downloaded; -1 stands for no known
            // header.
            obj.AppendFieldUnchecked("headers", UniValue{chainman.m_best_header ? chainman.m_best_header->nHeight : -1});
            obj.AppendFieldUnchecked("bestblockhash", UniValue{tip.GetBlockHash().GetHex()});
            obj.AppendFieldUnchecked("bits", UniValue{Hex8(tip.nBits)});
            obj.AppendFieldUnchecked("target", UniValue{GetTarget(tip, PowLimit(chainman)).GetHex()});
            obj.AppendFieldUnchecked("difficulty", RealValue(GetDifficulty(tip)));
            obj.AppendFieldUnchecked("time", UniValue{tip.nTime});
            // Median of the times of the last blocks, and so usually behind "time".
            obj.AppendFieldUnchecked("mediantime", UniValue{MedianTimePastOf(tip)});
            obj.AppendFieldUnchecked("verificationprogress", RealValue(chainman.GuessVerificationProgress(&tip)));
            obj.AppendFieldUnchecked("initialblockdownload", UniValue{chainman.InInitialBlockDownload()});
            obj.AppendFieldUnchecked("chainwork", UniValue{tip.nChainWork.GetHex()});
            obj.AppendFieldUnchecked("size_on_disk", UniValue{chainman.m_blockman.TotalBlockFileBytes()});
            obj.AppendFieldUnchecked("pruned", UniValue{chainman.m_blockman.IsPruneMode()});
            if (chainman.m_blockman.IsPruneMode()) {
                const std::optional<int> prune_height = node::GetPruneHeight(chainman.m_blockman, active_chainstate.m_chain);
                // One above the last pruned block: if that is 999, the reply is 1000. With pruning
                // enabled but nothing pruned yet it is 0.
                obj.AppendFieldUnchecked("pruneheight", UniValue{prune_height ? *prune_height + 1 : 0});
                const uint64_t target = chainman.m_blockman.GetPruneTarget();
                // In manual mode the stored target is a marker and not a size, so it is reported
                // as "automatic_pruning": false and the number itself is left out.
                const bool automatic = target != MANUAL_PRUNE_TARGET;
                obj.AppendFieldUnchecked("automatic_pruning", UniValue{automatic});
                if (automatic) obj.AppendFieldUnchecked("prune_target_size", UniValue{target});
            }
            // Other networks have no challenge, and the key is absent there.
            if (chainman.GetParams().GetChainType() == ChainType::SIGNET) {
                obj.AppendFieldUnchecked("signet_challenge", UniValue{HexStr(chainman.GetConsensus().signet_challenge)});
            }

            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            node::Warnings& warnings = *CHECK_NONFATAL(node.warnings);
            // Negative when the tip's time stamp lies ahead of the local clock, which the
            // consensus rules allow within limits.
            const int64_t tip_age = GetTimeSeconds() - int64_t{tip.nTime};
            // Has to run before the warnings are collected, so that the reply reflects the age
            // just computed. It also means that this query updates the node's shared warnings and
            // is not a pure read.
            node::UpdateStallWarning(warnings, tip_age);
            obj.AppendFieldUnchecked("warnings", node::WarningsForRpc(warnings, DeprecatedRpcAllowed("warnings")));
            return obj;
        }};
}

namespace {

// Normally there is one chainstate. After a snapshot has been loaded there can be two, one built
// on the snapshot and one that validates the history behind it.
RPCHelpMan getchainstates()
{
    return RPCHelpMan{
        "getchainstates",
        "\nReturn information about chainstates.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "headers", "the number of headers seen so far"},
                      {RPCResult::Type::ARR, "chainstates", "list of the chainstates ordered by work, with the most-work (active) chainstate last",
                       {{RPCResult::Type::OBJ, "", "", CHAINSTATE_RESULT_FIELDS}}},
                  }},
        NoArgExamples("getchainstates"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            LOCK(::cs_main);
            ChainstateManager& chainman = EnsureAnyChainman(request.context);

            UniValue obj{UniValue::VOBJ};
            obj.AppendFieldUnchecked("headers", UniValue{chainman.m_best_header ? chainman.m_best_header->nHeight : -1});

            // The list is passed on in the order GetAll returns; the help text promises the active
            // one last, so that order is part of the interface.
            const std::vector<Chainstate*> chainstates = chainman.GetAll();
            UniValue list{UniValue::VARR};
            for (const Chainstate* cs : chainstates) {
                UniValue data{UniValue::VOBJ};
                const CBlockIndex* tip = cs->m_chain.Tip();
                // A chainstate without a tip has nothing to report and appears as an empty object,
                // which keeps the list as long as the number of chainstates.
                if (tip) {
                    data.AppendFieldUnchecked("blocks", UniValue{tip->nHeight});
                    data.AppendFieldUnchecked("bestblockhash", UniValue{tip->GetBlockHash().GetHex()});
                    data.AppendFieldUnchecked("bits", UniValue{Hex8(tip->nBits)});
                    data.AppendFieldUnchecked("target", UniValue{GetTarget(*tip, PowLimit(chainman)).GetHex()});
                    data.AppendFieldUnchecked("difficulty", RealValue(GetDifficulty(*tip)));
                    data.AppendFieldUnchecked("verificationprogress", RealValue(chainman.GuessVerificationProgress(tip)));
                    data.AppendFieldUnchecked("coins_db_cache_bytes", UniValue{uint64_t{cs->m_coinsdb_cache_size_bytes}});
                    data.AppendFieldUnchecked("coins_tip_cache_bytes", UniValue{uint64_t{cs->m_coinstip_cache_size_bytes}});
                    // Present just for a chainstate that started from a snapshot; its absence
                    // tells a client that the chain was built from the genesis block.
                    if (cs->m_from_snapshot_blockhash) {
                        data.AppendFieldUnchecked("snapshot_blockhash", UniValue{cs->m_from_snapshot_blockhash->GetHex()});
                    }
                    // With two chainstates the one from the snapshot gives false and the other
                    // true. A single chainstate gives true in either case.
                    data.AppendFieldUnchecked("validated", UniValue{!cs->m_from_snapshot_blockhash || chainstates.size() == 1});
                }
                list.Append(std::move(data));
            }
            obj.AppendFieldUnchecked("chainstates", std::move(list));
            return obj;
        }};
}

// --- Headers and blocks ------------------------------------------------------------------------

/** The header keys of the verbose results, in the order of the JSON form. */
std::vector<RPCResult> HeaderResultFields(const std::string& chainwork_description)
{
    // The suffix marks fields that depend on the header's version. The callers differ in the
    // chainwork text alone. getblock searches this list for the keys "height" and "time" to place
    // its own fields, so renaming either would drop fields from its help without an error.
    const std::string optional_v2 = " (only present for v2 headers)";
    return {
        {RPCResult::Type::STR_HEX, "hash", "the block hash (same as provided)"},
        {RPCResult::Type::NUM, "confirmations", "The number of confirmations, or -1 if the block is not on the main chain"},
        {RPCResult::Type::NUM, "height", "The block height or index"},
        {RPCResult::Type::NUM, "version", "The block version"},
        {RPCResult::Type::STR_HEX, "versionHex", "The block version formatted in hexadecimal"},
        {RPCResult::Type::STR_HEX, "merkleroot", "The merkle root"},
        {RPCResult::Type::NUM_TIMESTAMP, "time", std::string{"The block time expressed in "} + UNIX_EPOCH_TIME},
        {RPCResult::Type::NUM_TIMESTAMP, "mediantime", std::string{"The median block time expressed in "} + UNIX_EPOCH_TIME},
        {RPCResult::Type::NUM, "nonce", "The nonce"},
        {RPCResult::Type::STR_HEX, "bits", "nBits: compact representation of the block difficulty target"},
        {RPCResult::Type::STR_HEX, "target", "The difficulty target"},
        {RPCResult::Type::NUM, "difficulty", "The difficulty"},
        {RPCResult::Type::STR_HEX, "chainwork", chainwork_description},
        {RPCResult::Type::NUM, "nTx", "The number of transactions in the block, or 0 if only the block header is available (DEPRECATED)"},
        {RPCResult::Type::NUM, "txcount", /*optional=*/true,
         "The number of transactions in the block; for entries where only the header has been seen this is the count committed in the v2 "
         "header, and it is omitted when unknown"},
        {RPCResult::Type::NUM, "header_version", "2 for a BLAKE2b v2 header, 0 otherwise"},
        {RPCResult::Type::STR_HEX, "nonce2", /*optional=*/true, "The second nonce, in wire byte order" + optional_v2},
        {RPCResult::Type::STR_HEX, "nonce3", /*optional=*/true, "The third nonce, in wire byte order" + optional_v2},
        {RPCResult::Type::STR_HEX, "extranonce", /*optional=*/true, "The 128-bit extranonce" + optional_v2},
        {RPCResult::Type::NUM, "time_offset", /*optional=*/true,
         "The offset subtracted from the block time on the wire, per header flags bit 2" + optional_v2},
        {RPCResult::Type::NUM, "header_flags", /*optional=*/true, "The header flags: bits 0-1 ASIC profile, bit 2 time offset in use" + optional_v2},
        {RPCResult::Type::NUM, "xor_key_mask_clear_bits", /*optional=*/true,
         "The number of high bits cleared in the proof-of-work XOR mask" + optional_v2},
        {RPCResult::Type::STR_HEX, "xor_key", /*optional=*/true, "The 128-bit proof-of-work XOR key" + optional_v2},
        {RPCResult::Type::STR_HEX, "mm_rhs", /*optional=*/true, "The merge-mining hook right-hand side" + optional_v2},
        {RPCResult::Type::STR_HEX, "previousblockhash", /*optional=*/true, "The hash of the previous block (if available)"},
        {RPCResult::Type::STR_HEX, "nextblockhash", /*optional=*/true, "The hash of the next block (if available)"},
    };
}

// Works from the index entry alone, so it also answers for blocks whose data are pruned or have
// not arrived, and for headers off the active chain, which show -1 confirmations.
RPCHelpMan getblockheader()
{
    return RPCHelpMan{
        "getblockheader",
        "\nIf verbose is false, returns a string that is serialized, hex-encoded data for blockheader 'hash'.\n"
        "If verbose is true, returns an Object with information about blockheader <hash>.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The block hash"},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{true}, "true for a json object, false for the hex-encoded data"},
        },
        {
            RPCResult{"for verbose = true", RPCResult::Type::OBJ, "", "",
                      HeaderResultFields("Expected number of hashes required to produce the current chain")},
            RPCResult{"for verbose=false", RPCResult::Type::STR_HEX, "", "A string that is serialized, hex-encoded data for block 'hash'", {}},
        },
        RPCHelpExamples{FormatCliHelpExample("getblockheader", EXAMPLE_HASH) + FormatRpcHelpExample("getblockheader", EXAMPLE_HASH)},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash = ParseHashArg(request.params[0], "hash");
            const bool verbose = request.params[1].IsNull() || request.params[1].AsBool();
            ChainstateManager& chainman = EnsureAnyChainman(request.context);

            // The entry and the tip are taken under one lock, so that the confirmations are
            // counted against the chain as it stood at the lookup. The formatting, which is the
            // longer part, runs without the lock.
            const CBlockIndex* pblockindex;
            const CBlockIndex* tip;
            {
                LOCK(::cs_main);
                pblockindex = chainman.m_blockman.LookupBlockIndex(hash);
                tip = chainman.ActiveChain().Tip();
            }
            if (!pblockindex) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");

            if (!verbose) {
                // The header is rebuilt from the entry: the previous hash from its parent, the
                // height field from its own height, the wire time from the time and its offset.
                return HexStr(SerializeHeaderV2(pblockindex->GetBlockHeader()));
            }
            // The tip is required for the verbose form only; the hex form above has returned
            // without it.
            return BlockHeaderToJson(*CHECK_NONFATAL(tip), *pblockindex, PowLimit(chainman));
        }};
}

/** The description of a transaction input with its spent output, shared by every getblock call. */
const RPCResult& InputWithPrevoutResult()
{
    // Built on the first call and kept for the life of the process; the language makes that first
    // construction thread-safe. The reference therefore stays valid for all callers.
    static const RPCResult result{
        RPCResult::Type::ARR, "vin", "",
        {{RPCResult::Type::OBJ, "", "",
          {
              {RPCResult::Type::ELLIPSIS, "", "The same output as verbosity = 2"},
              {RPCResult::Type::OBJ, "prevout", "(Only if undo information is available)",
               {
                   {RPCResult::Type::BOOL, "generated", "Coinbase or not"},
                   {RPCResult::Type::NUM, "height", "The height of the prevout"},
                   {RPCResult::Type::AMOUNT, "value", std::string{"The value in "} + CURRENCY_UNIT},
                   {RPCResult::Type::OBJ, "scriptPubKey", "", ScriptPubKeyResultDoc()},
               }},
          }}}};
    return result;
}

RPCHelpMan getblock()
{
    // The documentation lists the sizes and the ids after the identity, as clients have long read
    // them; the JSON itself puts them after the header keys.
    std::vector<RPCResult> verbose_fields;
    // The fields are moved out of a temporary list, which the loop keeps alive to its end. The
    // additions go in front of the matching field: the sizes come between "confirmations" and
    // "height", and "tx" between "merkleroot" and "time".
    for (RPCResult& field : HeaderResultFields("Expected number of hashes required to produce the chain up to this block (in hex)")) {
        if (field.m_key == "height") {
            verbose_fields.push_back({RPCResult::Type::NUM, "size", "The block size"});
            verbose_fields.push_back({RPCResult::Type::NUM, "strippedsize", "The block size excluding witness data"});
            verbose_fields.push_back({RPCResult::Type::NUM, "weight", "The block weight as defined in BIP 141"});
        } else if (field.m_key == "time") {
            verbose_fields.push_back({RPCResult::Type::ARR, "tx", "The transaction ids", {{RPCResult::Type::STR_HEX, "", "The transaction id"}}});
        }
        verbose_fields.push_back(std::move(field));
    }

    return RPCHelpMan{
        "getblock",
        "\nIf verbosity is 0, returns a string that is serialized, hex-encoded data for block 'hash'.\n"
        "If verbosity is 1, returns an Object with information about block <hash>.\n"
        "If verbosity is 2, returns an Object with information about block <hash> and information about each transaction.\n"
        "If verbosity is 3, returns an Object with information about block <hash> and information about each transaction, including prevout "
        "information for inputs (only for unpruned blocks in the current best chain).\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The block hash"},
            {"verbosity|verbose", RPCArg::Type::NUM, RPCArg::Default{1},
             "0 for hex-encoded data, 1 for a JSON object, 2 for JSON object with transaction data, and 3 for JSON object with transaction data "
             "including prevout information for inputs",
             RPCArgDisplayOptions{.no_type_check = true}},
        },
        {
            RPCResult{"for verbosity = 0", RPCResult::Type::STR_HEX, "", "A string that is serialized, hex-encoded data for block 'hash'", {}},
            RPCResult{"for verbosity = 1", RPCResult::Type::OBJ, "", "", std::move(verbose_fields)},
            RPCResult{"for verbosity = 2", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::ELLIPSIS, "", "Same output as verbosity = 1"},
                          {RPCResult::Type::ARR, "tx", "",
                           {{RPCResult::Type::OBJ, "", "",
                             {
                                 {RPCResult::Type::ELLIPSIS, "",
                                  "The transactions in the format of the getrawtransaction RPC. Different from verbosity = 1 \"tx\" result"},
                                 {RPCResult::Type::NUM, "fee", /*optional=*/true,
                                  std::string{"The transaction fee in "} + CURRENCY_UNIT + ", omitted if block undo data is not available"},
                             }}}},
                      }},
            RPCResult{"for verbosity = 3", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::ELLIPSIS, "", "Same output as verbosity = 2"},
                          {RPCResult::Type::ARR, "tx", "", {{RPCResult::Type::OBJ, "", "", {InputWithPrevoutResult()}}}},
                      }},
        },
        RPCHelpExamples{FormatCliHelpExample("getblock", EXAMPLE_HASH) + FormatRpcHelpExample("getblock", EXAMPLE_HASH)},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash = ParseHashArg(request.params[0], "blockhash");
            const UniValue& verbosity_arg = request.params[1];
            // The argument is exempt from the framework's kind check, so its kind is checked here,
            // with the text of a plain failure.
            if (!verbosity_arg.IsNull() && !verbosity_arg.IsBool() && !verbosity_arg.IsNum()) {
                throw std::runtime_error(tinyformat::format("JSON value of type %s is not of expected type %s",
                                                            UniValueTypeName(verbosity_arg.GetType()), "number"));
            }
            // An absent argument means 1. Booleans are accepted for older clients, where false
            // stands for 0 and true for 1.
            const int verbosity = ParseVerbosity(verbosity_arg, /*default_verbosity=*/1, /*allow_bool=*/true);
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            node::BlockManager& blockman = chainman.m_blockman;

            // Looks the block up in the index, whether or not it is on the active chain. The tip
            // is kept from the same moment for the confirmations.
            const CBlockIndex* pblockindex;
            const CBlockIndex* tip;
            {
                LOCK(::cs_main);
                pblockindex = blockman.LookupBlockIndex(hash);
                tip = chainman.ActiveChain().Tip();
                if (!pblockindex) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
            }

            FlatFilePos pos;
            {
                // The lock was released since the lookup, and pruning may have removed the data
                // meanwhile. The availability check and the reading of the position therefore
                // share one hold, so that the position belongs to data that existed when it was
                // checked.
                LOCK(::cs_main);
                EnsureBlockDataAvailable(blockman, *pblockindex, /*check_for_undo=*/false);
                pos = FlatFilePos{pblockindex->nFile, pblockindex->nDataPos};
            }
            // The disk is read without cs_main, so that a slow read does not hold up validation.
            // The file can still be pruned before this point, and a failed read is then reported
            // as a block not found.
            std::vector<std::byte> raw;
            if (!blockman.ReadRawBlock(raw, pos)) throw MakeRpcErrorObject(RPC_MISC_ERROR, "Block not found on disk");

            // A record at the entry's position that is not the entry's block (a damaged index, a
            // file replaced behind the node's back) must not be shown under the entry's keys.
            const auto not_on_disk = [] { return MakeRpcErrorObject(RPC_MISC_ERROR, "Block not found on disk"); };
            // Negative values count as 0. The reply is the stored record itself, so decoding the
            // header is enough to tell whose block it is, and the transactions need not be parsed.
            if (verbosity <= 0) {
                CBlockHeader header;
                try {
                    // A record too short for a header is reported like one that belongs to another
                    // block.
                    SpanReader{raw} >> header;
                } catch (const std::ios_base::failure&) {
                    throw not_on_disk();
                }
                if (GetBlockIdentity(header) != hash) throw not_on_disk();
                return HexStr(raw);
            }

            CBlock block;
            {
                DataStream stream{std::span<const std::byte>{raw}};
                raw = {};
                // Blocks are stored with their witness data, and the transactions have to be
                // decoded accordingly; the sizes and the weight in the JSON depend on it.
                ParamsStream params_stream{stream, TX_WITH_WITNESS};
                params_stream >> block;
            }
            if (GetBlockIdentity(block) != hash) throw not_on_disk();
            // The header matched, so it is the entry's block; what it holds must match the header
            // too, or the answer would show altered transactions under the block's hash.
            if (const auto damage = FindStoredBlockDamage(blockman, block, *pblockindex, pos, chainman.GetConsensus())) {
                throw MakeRpcErrorObject(RPC_DATABASE_ERROR, *damage);
            }

            // 1 lists the ids, 2 the full transactions, and 3 or more adds the spent outputs.
            // Values of 0 and below returned earlier, so the last branch cannot catch them.
            const TxVerbosity tx_verbosity = verbosity == 1   ? TxVerbosity::SHOW_TXID
                                             : verbosity == 2 ? TxVerbosity::SHOW_DETAILS
                                                              : TxVerbosity::SHOW_DETAILS_AND_PREVOUT;
            // The tip was captured with the entry and not read again here, so a block connected in
            // the meantime is not counted in the confirmations.
            return BlockToJson(blockman, block, *CHECK_NONFATAL(tip), *pblockindex, tx_verbosity, PowLimit(chainman));
        }};
}

} // namespace

// Commands in the "hidden" category can be called like the rest but are left out of the general
// help listing. A command defined above that is missing from this list cannot be reached through
// the table.
void RegisterBlockchainRpcCommands(CRPCCommandTable& table)
{
    // Registration order is the order of the chain commands' listing; commands of this group
    // that other parts of the node provide are registered at their places by those parts.
    static const std::vector<CRPCCommand> commands{
        {"blockchain", &getblockchaininfo},
        {"blockchain", &getchaintxstats},
        {"blockchain", &getbestblockhash},
        {"blockchain", &getblockcount},
        {"blockchain", &getblock},
        {"blockchain", &getblockfrompeer},
        {"blockchain", &getblockhash},
        {"blockchain", &getblockheader},
        {"blockchain", &getchaintips},
        {"blockchain", &getdifficulty},
        {"blockchain", &getdeploymentinfo},
        {"blockchain", &listprunelocks},
        {"blockchain", &setprunelock},
        {"blockchain", &pruneblockchain},
        {"blockchain", &verifychain},
        {"blockchain", &scriptthreadsinfo},
        {"blockchain", &setscriptthreadsenabled},
        {"blockchain", &preciousblock},
        {"blockchain", &dumptxoutset},
        {"blockchain", &loadtxoutset},
        {"blockchain", &getchainstates},
        {"hidden", &getblockfileinfo},
        {"hidden", &invalidateblock},
        {"hidden", &reconsiderblock},
        {"blockchain", &waitfornewblock},
        {"blockchain", &waitforblock},
        {"blockchain", &waitforblockheight},
        {"hidden", &syncwithvalidationinterfacequeue},
        {"hidden", &getblocklocations},
    };
    // The table is given the address of the entry. The list is static and constant, so the
    // addresses stay valid after this function returns; a local list would leave dangling pointers
    // behind.
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
