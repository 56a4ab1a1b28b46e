// The mining information and prioritisation commands: a snapshot of block production
// (getmininginfo), the network's work rate over a window of blocks (getnetworkhashps), and the
// operator's fee and priority adjustments of single transactions (prioritisetransaction,
// getprioritisedtransactions).
//
// The work rate is chain work per second; since every block's work is its kind's share of the
// one work scale, the figure is comparable across proof-of-work kinds.

#include <rpc/mining.h>

#include <consensus/amount.h>
#include <consensus/params.h>
#include <consensus/work/work_kind.h>
#include <kernel/chain.h>
#include <kernel/chainparams.h>
#include <kernel/pow.h>
#include <node/context.h>
#include <node/miner.h>
#include <node/warnings.h>
#include <policy/policy.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <txmempool.h>
#include <util/arith_uint256.h>
#include <util/check.h>
#include <util/hex.h>
#include <util/sync.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

// The width is fixed at eight digits with leading zeros kept, so compact bits always print at the
// same length: 0x0300ffff gives "0300ffff", not "300ffff".
std::string Hex8(uint32_t value) { return tinyformat::format("%08x", value); }

/** The header of the block that would follow `tip`: the tip's header (so the same work kind),
 *  with the time a template would carry now and the bits the next height needs. */
CBlockHeader NextBlockHeader(const CBlockIndex& tip, const CChainParams& chainparams)
{
    // Starting from a copy leaves the tip's index entry untouched. Only the kind, the time and the
    // bits are dealt with here; no previous-block hash or merkle root is filled in, so the result
    // serves to work out figures for the next height and is not a header to mine on.
    CBlockHeader header = tip.GetBlockHeader();
    // A tip whose header_v2 is not set does not hand its own kind on; the header is put on kind 0,
    // the number ParseWorkKindName gives for "blake2b".
    if (!header.header_v2) SetWorkKind(header, 0);
    node::UpdateBlockTime(&header, chainparams, &tip);
    // This has to come last. NextBitsForHeader is handed the header itself, so the kind and time
    // it sees are the ones set above; computed earlier, the bits would be based on the tip's old
    // time.
    header.nBits = NextBitsForHeader(&tip, header, chainparams.GetConsensus());
    return header;
}

} // namespace

// Walks back from the chosen block over a window of its ancestors, then divides the chain work
// gained in that window by the spread of its timestamps. A result of 0 means that no rate can be
// formed, not that an error occurred. getmininginfo runs this command too, so a change to the
// defaults here also changes its "networkhashps".
RPCHelpMan getnetworkhashps()
{
    return RPCHelpMan{
        "getnetworkhashps",
        "\nReturns the estimated network hashes per second based on the last n blocks.\n"
        "Pass in [blocks] to override # of blocks, -1 specifies since last difficulty change.\n"
        "Pass in [height] to estimate the network speed at the time when a certain block was found.\n",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::Default{120}, "The number of previous blocks to calculate estimate from, or -1 for blocks since last difficulty change."},
            {"height", RPCArg::Type::NUM, RPCArg::Default{-1}, "To estimate at the time of the given height."},
        },
        RPCResult{RPCResult::Type::NUM, "", "Hashes per second estimated"},
        RPCHelpExamples{FormatCliHelpExample("getnetworkhashps", "") + FormatRpcHelpExample("getnetworkhashps", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // Held to the end, so the chain cannot change between the height check, the lookup by
            // height and the walk back through pprev.
            LOCK(::cs_main);
            const CChain& chain = chainman.ActiveChain();
            const int height = request.params[1].IsNull() ? -1 : request.params[1].getInt<int32_t>();
            int nblocks = request.params[0].IsNull() ? 120 : request.params[0].getInt<int32_t>();
            // Zero is refused because a window of no blocks has neither work nor elapsed time; -1
            // is the one negative value with a meaning, resolved once the block is known.
            if (nblocks < -1 || nblocks == 0) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid nblocks. Must be a positive number or -1.");
            }
            // This check keeps chain[height] below within the active chain. Height 0 passes it and
            // is answered by the genesis case further down.
            if (height < -1 || height > chain.Height()) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Block does not exist at specified height");
            }
            const CBlockIndex* pb = height == -1 ? chain.Tip() : chain[height];
            // An empty chain has no tip, and the genesis block has no predecessor to measure from.
            // Past this line the height is at least 1, so the walk below makes at least one step.
            if (!pb || pb->nHeight == 0) return 0;

            // The window reaches back to the last block before the current retarget period. With
            // an interval of 2016 and a block at height 2020, 2020 % 2016 + 1 gives 5, so the walk
            // ends at block 2015 and the work of blocks 2016 to 2020 is counted.
            if (nblocks == -1) nblocks = static_cast<int>(pb->nHeight % chainman.GetConsensus().RetargetInterval()) + 1;
            // Capping at the block's height stops the walk at genesis at the latest. With 120
            // blocks asked for at height 50 it takes 50 steps and ends at height 0; one more would
            // follow a null pprev.
            const int lookup = std::min(nblocks, pb->nHeight);

            // The extremes over the whole window, not the times of its ends: timestamps need not
            // rise block by block.
            const CBlockIndex* pb0 = pb;
            uint32_t min_time = pb0->nTime;
            uint32_t max_time = min_time;
            // After the loop pb0 is the block `lookup` places below pb, and the extremes cover
            // lookup + 1 timestamps, since both end blocks count.
            for (int i = 0; i < lookup; ++i) {
                pb0 = pb0->pprev;
                min_time = std::min(min_time, pb0->nTime);
                max_time = std::max(max_time, pb0->nTime);
            }
            // Equal extremes would make the divisor below zero.
            if (min_time == max_time) return 0;
            // nChainWork is cumulative, so the difference is the work of the blocks after pb0 up
            // to and including pb; pb0 itself contributes only its time. From height 10 with three
            // steps, pb0 is block 7 and blocks 8, 9 and 10 are counted: 300 units of work over 150
            // seconds give 2 per second. Subtracting before the conversion to double keeps low
            // digits that two large, separately rounded totals would lose.
            const double work = (pb->nChainWork - pb0->nChainWork).ToDouble();
            // The maximum is never below the minimum, so the unsigned subtraction cannot wrap.
            return RealValue(work / double(max_time - min_time));
        }};
}

// Collects its figures under one hold of cs_main, so the height, the tip's values and those of the
// next block all describe the same tip.
RPCHelpMan getmininginfo()
{
    return RPCHelpMan{
        "getmininginfo",
        "\nReturns a json object containing mining-related information.",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "blocks", "The current block"},
                      {RPCResult::Type::NUM, "currentblocksize", /*optional=*/true, "The block size (including reserved weight for block header, txs count and coinbase tx) of the last assembled block (only present if a block was ever assembled, and blockmaxsize is configured)"},
                      {RPCResult::Type::NUM, "currentblockweight", /*optional=*/true, "The block weight (including reserved weight for block header, txs count and coinbase tx) of the last assembled block (only present if a block was ever assembled)"},
                      {RPCResult::Type::NUM, "currentblocktx", /*optional=*/true, "The number of block transactions (excluding coinbase) of the last assembled block (only present if a block was ever assembled)"},
                      {RPCResult::Type::STR_HEX, "bits", "The current nBits, compact representation of the block difficulty target"},
                      {RPCResult::Type::NUM, "difficulty", "The current difficulty"},
                      {RPCResult::Type::STR_HEX, "target", "The current target"},
                      {RPCResult::Type::NUM, "networkhashps", "The network hashes per second"},
                      {RPCResult::Type::NUM, "pooledtx", "The size of the mempool"},
                      {RPCResult::Type::STR, "chain", "current network name (main, test, testnet4, signet, regtest)"},
                      {RPCResult::Type::STR_HEX, "signet_challenge", /*optional=*/true, "The block challenge (aka. block script), in hexadecimal (only present if the current network is a signet)"},
                      {RPCResult::Type::OBJ, "next", "The next block",
                       {
                           {RPCResult::Type::NUM, "height", "The next height"},
                           {RPCResult::Type::STR_HEX, "bits", "The next target nBits"},
                           {RPCResult::Type::NUM, "difficulty", "The next difficulty"},
                           {RPCResult::Type::STR_HEX, "target", "The next target"},
                       }},
                      WarningsResult(),
                  }},
        RPCHelpExamples{FormatCliHelpExample("getmininginfo", "") + FormatRpcHelpExample("getmininginfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            const CTxMemPool& mempool = EnsureMempool(node);
            ChainstateManager& chainman = EnsureChainman(node);
            LOCK(::cs_main);
            // A missing tip is raised as an internal error for this call instead of being
            // dereferenced. The reference, like the values read through it, relies on cs_main
            // staying held.
            const CBlockIndex& tip = *CHECK_NONFATAL(chainman.ActiveChain().Tip());
            const uint256& pow_limit = chainman.GetConsensus().commonPowLimit;

            UniValue obj{UniValue::VOBJ};
            obj.AppendField("blocks", chainman.ActiveChain().Height());
            using Assembler = node::BlockAssembler;
            // These three values belong to the assembler class, not to an instance, and are unset
            // until recorded. The tests ask whether a value is present, not whether it is
            // non-zero, so a last block holding nothing but its coinbase still reports a
            // "currentblocktx" of 0.
            if (Assembler::m_last_block_size) obj.AppendField("currentblocksize", *Assembler::m_last_block_size);
            if (Assembler::m_last_block_weight) obj.AppendField("currentblockweight", *Assembler::m_last_block_weight);
            if (Assembler::m_last_block_num_txs) obj.AppendField("currentblocktx", *Assembler::m_last_block_num_txs);
            obj.AppendField("bits", Hex8(tip.nBits));
            obj.AppendField("difficulty", RealValue(GetDifficulty(tip)));
            obj.AppendField("target", GetTarget(tip, pow_limit).GetHex());
            // The request is passed on as it came. This command declares no parameters, so both
            // arguments read as null there and the defaults apply: 120 blocks, ending at the tip.
            // The inner command locks cs_main again while it is held here, which relies on that
            // mutex being recursive.
            obj.AppendField("networkhashps", getnetworkhashps().HandleRequest(request));
            obj.AppendField("pooledtx", uint64_t{mempool.size()});
            obj.AppendField("chain", chainman.GetParams().GetChainTypeString());

            // A record of the next block, linked to the tip, for the difficulty and target
            // routines; only its height and bits are read.
            CBlockIndex next{NextBlockHeader(tip, chainman.GetParams())};
            // pprev points to a non-const entry while the tip is held as const, hence the cast;
            // the code here writes nothing through it. The record is a local that ends with this
            // call, so no pointer to it may be kept.
            next.pprev = const_cast<CBlockIndex*>(&tip);
            // The header carries no height, so it has to be set before the difficulty and target
            // routines run: for a tip at height 100 they must see 101.
            next.nHeight = tip.nHeight + 1;
            UniValue next_obj{UniValue::VOBJ};
            next_obj.AppendField("height", next.nHeight);
            next_obj.AppendField("bits", Hex8(next.nBits));
            next_obj.AppendField("difficulty", RealValue(GetDifficulty(next)));
            next_obj.AppendField("target", GetTarget(next, pow_limit).GetHex());
            obj.AppendField("next", std::move(next_obj));

            if (chainman.GetParams().GetChainType() == ChainType::SIGNET) {
                obj.AppendField("signet_challenge", HexStr(chainman.GetConsensus().signet_challenge));
            }
            const node::Warnings& warnings = *CHECK_NONFATAL(node.warnings);
            // The second argument says whether the deprecated form of this field is allowed, so
            // the shape of "warnings" can depend on the node's settings.
            obj.AppendField("warnings", node::WarningsForRpc(warnings, DeprecatedRpcAllowed("warnings")));
            return obj;
        }};
}

// Reads the three arguments, applies the dust rule and only then hands both deltas to the mempool.
// The checks made here come before that call, so a request they refuse leaves the pool's
// adjustments as they were.
RPCHelpMan prioritisetransaction()
{
    return RPCHelpMan{
        "prioritisetransaction",
        "Accepts the transaction into mined blocks at a higher (or lower) priority\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id."},
            {"priority_delta", RPCArg::Type::NUM, RPCArg::Default{0}, "The priority to add or subtract.\n"
                "The transaction selection algorithm considers the tx as it would have a higher priority.\n"
                "(priority of a transaction is calculated: coinage * value_in_tokens / txsize)"},
            {"fee_delta", RPCArg::Type::NUM, RPCArg::Default{0}, "The fee value (in tokens) to add (or subtract, if negative).\n"
                "Note, that this value is not a fee rate. It is a value to modify absolute fee of the TX.\n"
                "The fee is not actually paid, only the algorithm for selecting transactions into a block\n"
                "considers the transaction as it would have paid a higher (or lower) fee."},
        },
        RPCResult{RPCResult::Type::BOOL, "", "Returns true"},
        RPCHelpExamples{FormatCliHelpExample("prioritisetransaction", "\"txid\" 0.0 10000") +
                        FormatRpcHelpExample("prioritisetransaction", "\"txid\", 0.0, 10000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            LOCK(::cs_main);
            const uint256 txid = ParseHashArg(request.params[0], "txid");
            // An infinite priority would turn into NaN once an opposite one is added, and a NaN
            // has no place in the priority pass's ordering, so only finite deltas are taken.
            double priority_delta{0};
            if (!request.params[1].IsNull()) {
                // A value that cannot be read as a double surfaces as a runtime_error; it is
                // turned into a JSON-RPC error here so that the client gets the invalid-parameter
                // code and the argument's name instead of the parser's own text.
                try {
                    priority_delta = request.params[1].AsDouble();
                } catch (const std::runtime_error&) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "priority_delta must be a finite number");
                }
            }
            // Read as a 64-bit integer, so a fractional or out-of-range number is refused instead
            // of rounded. The delta is an absolute amount: with 10000, a transaction paying 1000
            // is weighed as if it paid 11000.
            const CAmount fee_delta = request.params[2].IsNull() ? 0 : request.params[2].getInt<int64_t>();
            CTxMemPool& mempool = EnsureAnyMempool(request.context);

            // The dust rule is tied to the pool's standardness policy; a pool that does not
            // require standard transactions skips it.
            if (mempool.CopyOptions().require_standard) {
                // A txid that is not in the pool yields null, so there are no outputs to examine
                // and the request goes on to PrioritiseTransaction. When a transaction is found,
                // the shared reference keeps it alive for the test even if it leaves the pool
                // meanwhile.
                if (const CTransactionRef tx = mempool.get(txid);
                    tx && !DustOutputIndices(*tx, mempool.GetDustRelayFeerate()).empty()) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Priority is not supported for transactions with dust outputs.");
                }
            }
            // A false return gets the same message as a bad argument. Checking the single delta is
            // not enough by itself, because deltas add up and two finite doubles can have an
            // infinite sum: 1e308 plus 1e308 exceeds the largest double.
            if (!mempool.PrioritiseTransaction(txid, priority_delta, fee_delta)) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "priority_delta must be a finite number");
            }
            return true;
        }};
}

// Turns the pool's list of adjustments into an object keyed by txid, without taking cs_main.
// Entries for transactions outside the pool are listed too, marked by "in_mempool".
RPCHelpMan getprioritisedtransactions()
{
    return RPCHelpMan{
        "getprioritisedtransactions",
        "Returns a map of all user-created (see prioritisetransaction) fee deltas by txid, and whether the tx is present in mempool.",
        {},
        RPCResult{RPCResult::Type::OBJ_DYNAMIC_KEYS, "", "prioritisation keyed by txid",
                  {
                      {RPCResult::Type::OBJ, "<transactionid>", "",
                       {
                           {RPCResult::Type::NUM, "fee_delta", "transaction fee delta in tokens"},
                           {RPCResult::Type::BOOL, "in_mempool", "whether this transaction is currently in mempool"},
                           {RPCResult::Type::NUM, "modified_fee", /*optional=*/true, "modified fee in tokens. Only returned if in_mempool=true"},
                           {RPCResult::Type::NUM, "priority_delta", /*optional=*/true, "transaction coin-age priority delta"},
                       }},
                  }},
        RPCHelpExamples{FormatCliHelpExample("getprioritisedtransactions", "") +
                        FormatRpcHelpExample("getprioritisedtransactions", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            const CTxMemPool& mempool = EnsureMempool(node);
            // Created as an object up front, so a node without any adjustments answers {} and not
            // null.
            UniValue result{UniValue::VOBJ};
            for (const PrioritisationInfo& info : mempool.ListPrioritisations()) {
                UniValue entry{UniValue::VOBJ};
                entry.AppendField("fee_delta", int64_t{info.fee_delta});
                entry.AppendField("in_mempool", info.in_mempool);
                // Tests for presence, not for a non-zero amount: a modified fee of exactly 0 is
                // still listed, while an absent one leaves the field out.
                if (info.modified_fee) entry.AppendField("modified_fee", int64_t{*info.modified_fee});
                // Written for each entry, even when the delta is 0 because only the fee was
                // adjusted.
                entry.AppendField("priority_delta", RealValue(info.priority_delta));
                result.AppendField(info.txid.GetHex(), std::move(entry));
            }
            return result;
        }};
}
