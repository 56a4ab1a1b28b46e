/*
 * Runs the commands that wait for the chain tip to move, change or verify the validity of blocks,
 * and report or switch the script-check threads. The waiting commands read the tip through the
 * mining interface and sleep there without holding cs_main; two of them share WaitWhile and differ
 * only in the condition they pass it. The validity commands turn a hash into an index entry under
 * a brief cs_main, call the chain state with the lock released, and convert the validation state
 * it fills into an RPC error. Arguments are parsed before a wait starts, so a malformed one fails
 * at once.
 */
#include <rpc/blockchain_commands.h>

#include <consensus/validation.h>
#include <interfaces/mining.h>
#include <interfaces/types.h>
#include <kernel/chain.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/validation_signals.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <util/check.h>
#include <util/sync.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

// This default and the next serve both the help text of verifychain and its handler, so the
// documented and the applied values change together.
constexpr int DEFAULT_CHECKLEVEL{3};
constexpr int DEFAULT_CHECKBLOCKS{6};

// The position of a text is not used as a level number: the last entry is a closing remark, not a
// level. CheckLevelHelp prints them in this order.
const std::vector<std::string> CHECK_LEVEL_TEXTS{
    "level 0 reads the blocks from disk",
    "level 1 verifies block validity",
    "level 2 verifies undo data",
    "level 3 checks disconnection of tip blocks",
    "level 4 tries to reconnect the blocks",
    "each level includes the checks of the previous levels",
};

// The JSON quotes are part of the value, so it can be placed directly into an example and followed
// by further arguments, as waitforblock does.
const std::string EXAMPLE_HASH{"\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\""};

// --- Waiting for the tip ------------------------------------------------------------------------

using interfaces::BlockRef;

/** The active tip through the mining interface; a node without one is an internal fault. */
BlockRef CurrentTip(interfaces::Mining& miner)
{
    const std::optional<BlockRef> tip = miner.getTip();
    // Checked before the dereference below, which would be undefined for an empty optional.
    CHECK_NONFATAL(tip.has_value());
    return *tip;
}

/** The "timeout" argument: none for 0 (no limit), -1 "Negative timeout" below zero. */
std::optional<std::chrono::milliseconds> ParseTimeout(const UniValue& value)
{
    // A missing argument and an explicit 0 end up the same, as no limit.
    const int timeout = value.IsNull() ? 0 : value.getInt<int>();
    if (timeout < 0) throw MakeRpcErrorObject(RPC_MISC_ERROR, "Negative timeout");
    // Zero has to become "none" here: passed on as a duration it would be a deadline that has
    // already expired, and WaitWhile would return without waiting.
    if (timeout == 0) return std::nullopt;
    return std::chrono::milliseconds{timeout};
}

/** A wait for the mining interface in milliseconds; no limit is the largest finite double. */
double TipWaitMs(std::optional<std::chrono::steady_clock::duration> wait)
{
    // The conversion to a floating-point count keeps fractions of a millisecond: a remaining 1500
    // microseconds becomes 1.5, not 1. Rounding down could turn the last stretch of a wait into
    // repeated waits of zero length.
    return wait ? std::chrono::duration<double, std::milli>{*wait}.count() : std::numeric_limits<double>::max();
}

UniValue TipToJson(const BlockRef& tip)
{
    UniValue result{UniValue::VOBJ};
    result.AppendField("hash", tip.hash.GetHex());
    result.AppendField("height", tip.height);
    return result;
}

// Describes exactly the object TipToJson builds. The three waiting commands share both, so a field
// added to one has to be added to the other.
RPCResult TipResult()
{
    return RPCResult{RPCResult::Type::OBJ, "", "",
                     {
                         {RPCResult::Type::STR_HEX, "hash", "The blockhash"},
                         {RPCResult::Type::NUM, "height", "Block height"},
                     }};
}

const std::string TIMEOUT_HELP{"Time in milliseconds to wait for a response. 0 indicates no timeout."};
const std::string WAIT_HELP_TAIL{"\nReturns the current block on timeout or exit.\n\nMake sure to use no RPC timeout (vorlane-cli -rpcclienttimeout=0)"};

/** Waits while `keep_waiting(last seen tip)` holds, until `timeout` (none: no limit) or shutdown;
 *  answers the last tip seen. The deadline is taken on entry, after the caller read `tip`. */
template <typename Predicate>
BlockRef WaitWhile(interfaces::Mining& miner, BlockRef tip, std::optional<std::chrono::milliseconds> timeout,
                   Predicate keep_waiting)
{
    // The steady clock keeps the deadline unaffected by changes to the system time. Without a
    // timeout the value computed here is never consulted.
    const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds{0});
    // The condition is tested before the first wait, so a tip that already meets it is returned
    // immediately, whatever the timeout.
    while (keep_waiting(tip)) {
        std::optional<std::chrono::steady_clock::duration> remaining;
        // The remaining time is worked out anew in each round, so tip changes that do not satisfy
        // the condition cannot stretch the total. With a timeout of 1000 ms and an unsuitable new
        // tip after 400 ms, the next wait gets about 600 ms.
        if (timeout) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            remaining = deadline - now;
        }
        // Waiting relative to the last tip seen means that a change which happens between two
        // rounds is noticed by the next wait instead of being slept through.
        const std::optional<BlockRef> next = miner.waitForTipChange(tip.hash, TipWaitMs(remaining));
        // An empty answer means shutdown. The loop ends with the previous tip, so the caller still
        // has a block to report.
        if (!next) break;
        tip = *next;
    }
    return tip;
}

// --- Validity control ---------------------------------------------------------------------------

CBlockIndex* LookupOrThrow(ChainstateManager& chainman, const uint256& hash)
{
    // The lock covers only the lookup and is released on return. The callers go on to validation
    // routines that must be entered without cs_main.
    LOCK(::cs_main);
    CBlockIndex* entry = chainman.m_blockman.LookupBlockIndex(hash);
    if (!entry) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
    return entry;
}

// Raises -20 for whatever left the state not valid, be it a rejected block or an internal error.
// The state's own text is the only thing that tells the client which it was.
void ThrowIfInvalid(const BlockValidationState& state)
{
    if (!state.IsValid()) throw MakeRpcErrorObject(RPC_DATABASE_ERROR, state.ToString());
}

RPCHelpExamples BlockHashExamples(const std::string& method)
{
    return RPCHelpExamples{FormatCliHelpExample(method, EXAMPLE_HASH) + FormatRpcHelpExample(method, EXAMPLE_HASH)};
}

std::string CheckLevelHelp()
{
    std::string text{"How thorough the block verification is:\n"};
    for (size_t i = 0; i < CHECK_LEVEL_TEXTS.size(); ++i) {
        // The separator goes in front of each item but the first, so the text does not end in an
        // empty line.
        if (i) text += "\n";
        text += "- " + CHECK_LEVEL_TEXTS[i];
    }
    return text;
}

} // namespace

// Works in two steps on one state: mark the block and disconnect it if it is in the active chain,
// then let the node move to the best chain that remains. The second step matters because after the
// first the tip may be the invalidated block's parent although a branch with more work exists.
void InvalidateBlockByHash(ChainstateManager& chainman, uint256 block_hash)
{
    CBlockIndex* entry = LookupOrThrow(chainman, block_hash);
    BlockValidationState state;
    // The state carries the outcome of both steps.
    (void)chainman.ActiveChainstate().InvalidateBlock(state, entry);
    // Skipped after a failure, so that the state still holds the first error when it is turned
    // into the answer.
    if (state.IsValid()) (void)chainman.ActiveChainstate().ActivateBestChain(state);
    ThrowIfInvalid(state);
}

// After the chain state has cleared the marks, this looks for a block that keeps the branch from
// being activated because its data was dropped. An error from that second part does not mean that
// the marks are back: the reconsideration stays in effect.
void ReconsiderBlockByHash(ChainstateManager& chainman, uint256 block_hash)
{
    CBlockIndex* entry = LookupOrThrow(chainman, block_hash);
    BlockValidationState state;
    chainman.ActiveChainstate().ReconsiderBlock(state, entry);
    // A validation failure is reported first and takes precedence over the search for dropped
    // blocks below.
    ThrowIfInvalid(state);
    // A block of the reconsidered branch whose record was found damaged on the way up was
    // dropped, to be fetched again: the branch waits for it, and the answer says so, as an
    // invalidation over such a block does.
    LOCK(::cs_main);
    // Will be the lowest dropped block on the reconsidered branch, or stay null when the branch
    // waits for nothing.
    const CBlockIndex* waits_for{nullptr};
    for (const CBlockIndex* dropped : chainman.m_blockman.m_dropped_data) {
        // A block that is part of the active chain holds nothing up, even if it is listed as
        // dropped.
        if (chainman.ActiveChain().Contains(dropped)) continue;
        // The block counts if it is an ancestor of the entry, the entry itself or a descendant.
        // With the entry at height 100, a dropped block at 98 is found by walking down from the
        // entry, and one at 103 by walking down from the dropped block to 100. A block at 103 on a
        // branch that forked off at 95 satisfies neither test.
        const bool on_branch =
            entry->GetAncestor(dropped->nHeight) == dropped || dropped->GetAncestor(entry->nHeight) == entry;
        // The lowest one is reported because blocks connect in height order, so it is the first
        // that the branch needs. At equal heights the one met first is kept.
        if (on_branch && (!waits_for || dropped->nHeight < waits_for->nHeight)) waits_for = dropped;
    }
    if (waits_for) {
        throw MakeRpcErrorObject(RPC_DATABASE_ERROR,
                                 tinyformat::format("Block %s at height %d has no stored data; it is being fetched "
                                                    "again from a peer",
                                                    waits_for->GetBlockHash().ToString(), waits_for->nHeight));
    }
}

// Does a single wait instead of using WaitWhile, because any tip other than the starting one ends
// it, even one of the same or a lower height after a reorganisation.
RPCHelpMan waitfornewblock()
{
    return RPCHelpMan{
        "waitfornewblock",
        "\nWaits for any new block and returns useful info about it.\n" + WAIT_HELP_TAIL,
        {
            {"timeout", RPCArg::Type::NUM, RPCArg::Default{0}, TIMEOUT_HELP},
            {"current_tip", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, "Method waits for the chain tip to differ from this."},
        },
        TipResult(),
        RPCHelpExamples{FormatCliHelpExample("waitfornewblock", "1000") + FormatRpcHelpExample("waitfornewblock", "1000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const auto timeout = ParseTimeout(request.params[0]);
            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            interfaces::Mining& miner = EnsureMining(node);
            const BlockRef tip = CurrentTip(miner);
            // A client that passes the tip it last saw closes the gap between its previous call
            // and this one: if the chain has moved on since, the wait is over at once. Without the
            // argument, changes count only from the tip read just above.
            const uint256 from = request.params[1].IsNull() ? tip.hash : ParseHashArg(request.params[1], "current_tip");
            const std::optional<BlockRef> next = miner.waitForTipChange(from, TipWaitMs(timeout));
            // At shutdown the tip read before the wait is the last one seen.
            return TipToJson(next.value_or(tip));
        }};
}

// The condition looks at the tip alone. The wait ends when the named block is the tip; a block
// that is already buried under others does not satisfy it, and the answer is then the tip seen at
// the timeout or at shutdown. Clients therefore have to compare the returned hash with the one
// they asked for.
RPCHelpMan waitforblock()
{
    return RPCHelpMan{
        "waitforblock",
        "\nWaits for a specific new block and returns useful info about it.\n" + WAIT_HELP_TAIL,
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "Block hash to wait for."},
            {"timeout", RPCArg::Type::NUM, RPCArg::Default{0}, TIMEOUT_HELP},
        },
        TipResult(),
        RPCHelpExamples{FormatCliHelpExample("waitforblock", EXAMPLE_HASH + " 1000") +
                        FormatRpcHelpExample("waitforblock", EXAMPLE_HASH + ", 1000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash = ParseHashArg(request.params[0], "blockhash");
            const auto timeout = ParseTimeout(request.params[1]);
            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            interfaces::Mining& miner = EnsureMining(node);
            // The tip is read before WaitWhile sets its deadline, so that read does not count
            // against the timeout.
            return TipToJson(WaitWhile(miner, CurrentTip(miner), timeout, [&](const BlockRef& seen) { return seen.hash != hash; }));
        }};
}

RPCHelpMan waitforblockheight()
{
    return RPCHelpMan{
        "waitforblockheight",
        "\nWaits for (at least) block height and returns the height and hash\nof the current tip.\n" + WAIT_HELP_TAIL,
        {
            {"height", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "Block height to wait for."},
            {"timeout", RPCArg::Type::NUM, RPCArg::Default{0}, TIMEOUT_HELP},
        },
        TipResult(),
        RPCHelpExamples{FormatCliHelpExample("waitforblockheight", "100 1000") + FormatRpcHelpExample("waitforblockheight", "100, 1000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const int height = request.params[0].getInt<int>();
            const auto timeout = ParseTimeout(request.params[1]);
            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            interfaces::Mining& miner = EnsureMining(node);
            // A height of 100 keeps waiting at tip 99 and ends at 100 or at any greater height, so
            // jumping over the exact height is harmless. A negative height is satisfied by any
            // tip. After a timeout the returned height may still be below the requested one.
            return TipToJson(WaitWhile(miner, CurrentTip(miner), timeout, [&](const BlockRef& seen) { return seen.height < height; }));
        }};
}

RPCHelpMan syncwithvalidationinterfacequeue()
{
    return RPCHelpMan{
        "syncwithvalidationinterfacequeue",
        "\nWaits for the validation interface queue to catch up on everything that was there when we entered this function.\n",
        {},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCHelpExamples{FormatCliHelpExample("syncwithvalidationinterfacequeue", "") +
                        FormatRpcHelpExample("syncwithvalidationinterfacequeue", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node = EnsureAnyNodeContext(request.context);
            // Blocks until the callbacks queued so far have run, and so is called with no lock
            // held: a callback needing a lock held here could never finish. Events queued after
            // the call are not waited for. A node without validation signals raises a non-fatal
            // check error.
            CHECK_NONFATAL(node.validation_signals)->SyncWithValidationInterfaceQueue();
            return UniValue::VNULL;
        }};
}

RPCHelpMan invalidateblock()
{
    return RPCHelpMan{
        "invalidateblock",
        "\nPermanently marks a block as invalid, as if it violated a consensus rule.\n",
        {{"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "the hash of the block to mark as invalid"}},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        BlockHashExamples("invalidateblock"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // No lock may be held here, since the routine takes cs_main for its own lookup and
            // then releases it before validation. The dump of the UTXO set uses the same routine
            // for its rollback.
            InvalidateBlockByHash(chainman, ParseHashArg(request.params[0], "blockhash"));
            return UniValue::VNULL;
        }};
}

RPCHelpMan reconsiderblock()
{
    return RPCHelpMan{
        "reconsiderblock",
        "\nRemoves invalidity status of a block, its ancestors and its descendants, reconsider them for activation.\n"
        "This can be used to undo the effects of invalidateblock.\n",
        {{"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "the hash of the block to reconsider"}},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        BlockHashExamples("reconsiderblock"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // This can throw although the block's marks were removed, namely when the branch still
            // waits for a dropped block. Repeating the call is not needed to keep the
            // reconsideration in effect.
            ReconsiderBlockByHash(chainman, ParseHashArg(request.params[0], "blockhash"));
            return UniValue::VNULL;
        }};
}

RPCHelpMan preciousblock()
{
    return RPCHelpMan{
        "preciousblock",
        "\nTreats a block as if it were received before others with the same work.\n"
        "\nA later preciousblock call can override the effect of an earlier one.\n"
        "\nThe effects of preciousblock are not retained across restarts.\n",
        {{"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "the hash of the block to mark as precious"}},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        BlockHashExamples("preciousblock"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The hash first: a malformed one is reported even without a chain-state manager.
            const uint256 hash = ParseHashArg(request.params[0], "blockhash");
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // The lookup comes before the state is touched, so an unknown hash is answered with -5
            // and changes nothing.
            CBlockIndex* entry = LookupOrThrow(chainman, hash);
            BlockValidationState state;
            chainman.ActiveChainstate().MarkPreciousBlock(state, entry);
            ThrowIfInvalid(state);
            return UniValue::VNULL;
        }};
}

RPCHelpMan verifychain()
{
    return RPCHelpMan{
        "verifychain",
        "\nVerifies blockchain database.\n",
        {
            {"checklevel", RPCArg::Type::NUM, RPCArg::DefaultText{tinyformat::format("%d, range=0-4", DEFAULT_CHECKLEVEL)}, CheckLevelHelp()},
            {"nblocks", RPCArg::Type::NUM, RPCArg::DefaultText{tinyformat::format("%d, 0=all", DEFAULT_CHECKBLOCKS)}, "The number of blocks to check."},
        },
        RPCResult{RPCResult::Type::BOOL, "", "Verification finished successfully. If false, check debug log for reason."},
        RPCHelpExamples{FormatCliHelpExample("verifychain", "") + FormatRpcHelpExample("verifychain", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // A null argument takes the default, so a client can pass null for the level and still
            // choose the number of blocks.
            const int check_level = request.params[0].IsNull() ? DEFAULT_CHECKLEVEL : request.params[0].getInt<int>();
            const int check_depth = request.params[1].IsNull() ? DEFAULT_CHECKBLOCKS : request.params[1].getInt<int>();
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // Held for the entire verification, because the check works on the chain and the coin
            // set of the tip and neither may move meanwhile. Other work that needs cs_main waits
            // that long, so a deep check at a high level can stall the node noticeably.
            LOCK(::cs_main);
            Chainstate& active = chainman.ActiveChainstate();
            CVerifyDB verifier{chainman.GetNotifications()};
            // Only a full success gives true. Every other result, whatever its cause, is folded
            // into false, and the client has to look in the log for the difference.
            return verifier.VerifyDB(active, chainman.GetConsensus(), active.CoinsTip(), check_level, check_depth) ==
                   VerifyDBResult::VERIFY_OK;
        }};
}

RPCHelpMan scriptthreadsinfo()
{
    return RPCHelpMan{
        "scriptthreadsinfo",
        "\nShow information about the script verification threads.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::BOOL, "enabled", "true if script verification threads are enabled (see setscriptthreadsenabled)."},
                      {RPCResult::Type::NUM, "num_script_check_threads", "The total number of script verification threads, when enabled."},
                  }},
        RPCHelpExamples{FormatCliHelpExample("scriptthreadsinfo", "") + FormatRpcHelpExample("scriptthreadsinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            UniValue result{UniValue::VOBJ};
            // The flag and the worker count are separate: the flag can be set on a node that has
            // no workers, in which case the branch below still reports "enabled" as false.
            if (chainman.m_script_threads_enabled) {
                const size_t workers = chainman.GetCheckQueue().WorkerCount();
                result.AppendField("enabled", workers > 0);
                // The thread that hands out the checks takes part in them, hence the extra one: 3
                // workers are reported as 4 threads. With no workers the result is 1, the same as
                // in the disabled case.
                result.AppendField("num_script_check_threads", static_cast<uint64_t>(workers + 1));
            } else {
                result.AppendField("enabled", false);
                result.AppendField("num_script_check_threads", 1);
            }
            return result;
        }};
}

// Only flips the flag that scriptthreadsinfo reads; the handler neither starts nor stops a thread.
// Enabling again is therefore immediate, as the workers still exist.
RPCHelpMan setscriptthreadsenabled()
{
    return RPCHelpMan{
        "setscriptthreadsenabled",
        "\nDisable/enable script verification threads, thereby reducing CPU usage on multicore systems on demand.\n"
        "Disabling script verification threads may result in a significant slow-down during synchronisation.\n"
        "Has no effect on single core machines or if started with -par=<-<numcores>\n",
        {{"state", RPCArg::Type::BOOL, RPCArg::Presence::REQUIRED, "false if script verification threads should be disabled (true for re-enabling)"}},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCHelpExamples{FormatCliHelpExample("setscriptthreadsenabled", "false") + FormatRpcHelpExample("setscriptthreadsenabled", "false")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            LOCK(::cs_main);
            const bool state = request.params[0].AsBool();
            // Only enabling is refused when there are no workers, since the flag would then
            // promise something the node cannot do. Disabling is accepted in that case too and
            // makes no difference to the checks.
            if (state && !chainman.GetCheckQueue().HasThreads()) {
                throw MakeRpcErrorObject(RPC_MISC_ERROR, "Script verification threads are disabled (single core machine or -par=<-<numcores>)");
            }
            chainman.m_script_threads_enabled = state;
            return UniValue::VNULL;
        }};
}
