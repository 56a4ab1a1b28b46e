/*
 * Answers RPC queries about the mempool and registers them together with the transaction
 * submission commands. A command's lambda reads its parameters, finds the node's pool and hands
 * over to a JSON builder such as MempoolToJSON, MempoolInfoToJSON or RelativesToJSON;
 * MempoolEntryToJSON writes the object for one transaction wherever entry details are wanted.
 * Where both locks are needed, cs_main is taken before pool.cs, and a new path must keep that
 * order or risk a deadlock. HistogramRate picks a rate per entry and FeeHistogram sums the entries
 * into groups. Separate helpers refuse oversized burns and wrap a single acceptance result as a
 * package.
 */
#include <rpc/mempool.h>
#include <rpc/mempool_submit.h>

#include <core_io.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_options.h>
#include <policy/rbf.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/interpreter.h>
#include <txmempool.h>
#include <txmempool_listing.h>
#include <util/amount.h>
#include <util/check.h>
#include <util/sync.h>
#include <util/tinyformat.h>
#include <validation.h>
#include <validation_mempool.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>

namespace {

constexpr char UNIX_EPOCH_TIME[]{"UNIX epoch time"};

/** The height the next block would have, at which the pool's priorities are shown. */
int32_t NextBlockHeight(ChainstateManager& chainman) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    // A tip at height 800000 gives 800001, and an empty chain, whose height is -1, gives 0. The
    // tip can move once cs_main is released, so callers keep the lock while they use the result.
    return chainman.ActiveChain().Height() + 1;
}

/** The members of a verbose result: one entry object per transaction, keyed by its txid. */
std::vector<RPCResult> EntryObjectDoc()
{
    // The key "transactionid" only stands in for a real txid in the help text, since the enclosing
    // result is declared with dynamic keys. The inner fields come from MempoolEntryResultDoc, so
    // the verbose commands and getmempoolentry share one description.
    return {RPCResult{RPCResult::Type::OBJ, "transactionid", "", MempoolEntryResultDoc()}};
}

// The arguments come in twice because the command line form and the JSON-RPC form may need
// different quoting or separators for the same call.
RPCHelpExamples Examples(const std::string& method, const std::string& cli_args, const std::string& rpc_args)
{
    return RPCHelpExamples{FormatCliHelpExample(method, cli_args) + FormatRpcHelpExample(method, rpc_args)};
}

// Returns a reference to the pool's own entry, not a copy, so it must not be kept after pool.cs is
// released. A txid that is not in the pool becomes an RPC error here, which spares callers a null
// check.
const CTxMemPoolEntry& EntryOrThrow(const CTxMemPool& pool, const uint256& txid) EXCLUSIVE_LOCKS_REQUIRED(pool.cs)
{
    const CTxMemPoolEntry* entry = pool.GetEntry(txid);
    if (!entry) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not in mempool");
    return *entry;
}

/** The relatives as txids, or with `verbose` as entry descriptions keyed by txid. Holds pool.cs. */
UniValue RelativesToJSON(const CTxMemPool& pool, const CTxMemPool::setEntries& relatives, bool verbose, int32_t height)
    EXCLUSIVE_LOCKS_REQUIRED(pool.cs)

{
    // The short form needs neither the height nor the entry details, so `height` matters only to
    // the verbose branch below.
    if (!verbose) {
        UniValue result{UniValue::VARR};
        result.Reserve(relatives.size());
        for (const CTxMemPool::txiter it : relatives) result.Append(it->GetTx().GetHash().GetHex());
        return result;
    }
    UniValue result{UniValue::VOBJ};
    result.Reserve(relatives.size());
    // The iterators point into the pool, which is why the whole loop runs under pool.cs: an entry
    // removed halfway would leave its iterator dangling.
    for (const CTxMemPool::txiter it : relatives) {
        UniValue info{UniValue::VOBJ};
        MempoolEntryToJSON(pool, info, *it, height);
        result.AppendField(it->GetTx().GetHash().GetHex(), std::move(info));
    }
    return result;
}

// The two flags select one of three result shapes. The fourth combination, verbose together with
// mempool_sequence, is refused by MempoolToJSON rather than here, so other callers of that
// function get the same check.
RPCHelpMan getrawmempool()
{
    return RPCHelpMan{
        "getrawmempool",
        "\nReturns all transaction ids in memory pool as a json array of string transaction ids.\n"
        "\nHint: use getmempoolentry to fetch a specific transaction from the mempool.\n",
        {
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, "True for a json object, false for array of transaction ids"},
            {"mempool_sequence", RPCArg::Type::BOOL, RPCArg::Default{false},
             "If verbose=false, returns a json object with transaction list and mempool sequence number attached."},
        },
        {
            RPCResult{"for verbose = false", RPCResult::Type::ARR, "", "",
                      {{RPCResult::Type::STR_HEX, "", "The transaction id"}}},
            RPCResult{"for verbose = true", RPCResult::Type::OBJ_DYNAMIC_KEYS, "", "", EntryObjectDoc()},
            RPCResult{"for verbose = false and mempool_sequence = true", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::ARR, "txids", "", {{RPCResult::Type::STR_HEX, "", "The transaction id"}}},
                          {RPCResult::Type::NUM, "mempool_sequence", "The mempool sequence value."},
                      }},
        },
        Examples("getrawmempool", "true", "true"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // An omitted parameter arrives as null and takes the default named in the argument
            // list above; the two must be changed together.
            const bool verbose = request.params[0].IsNull() ? false : request.params[0].AsBool();
            const bool include_sequence = request.params[1].IsNull() ? false : request.params[1].AsBool();
            ChainstateManager& chainman = EnsureChainman(EnsureAnyNodeContext(request.context));
            const CTxMemPool& pool = EnsureAnyMempool(request.context);
            return MempoolToJSON(chainman, pool, verbose, include_sequence);
        }};
}

// Builds both getmempoolancestors and getmempooldescendants, which differ in their texts and in
// the direction of the walk. The lambda captures `ancestors` by value because it runs long after
// this function has returned.
RPCHelpMan RelativesCommand(const std::string& name, const std::string& description, const std::string& element_text,
                            bool ancestors)
{
    return RPCHelpMan{
        name,
        description,
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id (must be in mempool)"},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, "True for a json object, false for array of transaction ids"},
        },
        {
            RPCResult{"for verbose = false", RPCResult::Type::ARR, "", "", {{RPCResult::Type::STR_HEX, "", element_text}}},
            RPCResult{"for verbose = true", RPCResult::Type::OBJ_DYNAMIC_KEYS, "", "", EntryObjectDoc()},
        },
        Examples(name, "\"mytxid\"", "\"mytxid\""),
        [ancestors](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const bool verbose = request.params[1].IsNull() ? false : request.params[1].AsBool();
            const uint256 txid = ParseHashArg(request.params[0], "parameter 1");
            const CTxMemPool& pool = EnsureAnyMempool(request.context);
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            // cs_main stays held until the result is built, so the height behind "currentpriority"
            // still belongs to the active tip when the entries are written.
            LOCK(::cs_main);
            const int32_t height = NextBlockHeight(chainman);
            LOCK(pool.cs);
            CTxMemPool::setEntries relatives;
            if (ancestors) {
                // The entry already sits in the pool, so its recorded parent links are enough and
                // its inputs need not be searched for parents. The limits are lifted because this
                // is a report: an ancestor set larger than policy allows should still be listed in
                // full. self.m_name tells the pool which command is asking.
                const CTxMemPoolEntry& entry = EntryOrThrow(pool, txid);
                relatives = pool.AssumeCalculateMemPoolAncestors(self.m_name, entry, CTxMemPool::Limits::NoLimits(),
                                                                 /*search_for_parents=*/false);
            } else {
                // An iterator is needed here rather than the reference EntryOrThrow gives, since
                // both the collection and the erase below work on iterators. A missing txid ends
                // in the same error as in the other branch.
                const std::optional<CTxMemPool::txiter> it = pool.FindEntryIter(txid);
                if (!it) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not in mempool");
                pool.CollectDescendants(*it, relatives);
                // Takes the queried transaction itself out of the set, so that the reply names
                // just its descendants. For a chain A, B, C a query for A returns B and C, and a
                // query for C returns an empty result.
                relatives.erase(*it);
            }
            return RelativesToJSON(pool, relatives, verbose, height);
        }};
}

RPCHelpMan getmempoolancestors()
{
    return RelativesCommand("getmempoolancestors", "\nIf txid is in the mempool, returns all in-mempool ancestors.\n",
                            "The transaction id of an in-mempool ancestor transaction", /*ancestors=*/true);
}

RPCHelpMan getmempooldescendants()
{
    return RelativesCommand("getmempooldescendants", "\nIf txid is in the mempool, returns all in-mempool descendants.\n",
                            "The transaction id of an in-mempool descendant transaction", /*ancestors=*/false);
}

// Gives the same object that the verbose listings hold per transaction, but without the txid as an
// outer key, since the caller already knows it.
RPCHelpMan getmempoolentry()
{
    return RPCHelpMan{
        "getmempoolentry",
        "\nReturns mempool data for given transaction\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id (must be in mempool)"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "", MempoolEntryResultDoc()},
        Examples("getmempoolentry", "\"mytxid\"", "\"mytxid\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 txid = ParseHashArg(request.params[0], "parameter 1");
            const CTxMemPool& pool = EnsureAnyMempool(request.context);
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            LOCK(::cs_main);
            const int32_t height = NextBlockHeight(chainman);
            LOCK(pool.cs);
            UniValue info{UniValue::VOBJ};
            // If the txid is unknown, the exception leaves through both scoped locks and releases
            // them; the half-built `info` is dropped.
            MempoolEntryToJSON(pool, info, EntryOrThrow(pool, txid), height);
            return info;
        }};
}

// The single parameter takes either a boolean or an array of fee rates. It is turned into an
// optional list of group floors, and MempoolInfoToJSON adds the histogram only when that list is
// set.
RPCHelpMan getmempoolinfo()
{
    const std::string atom_rate = std::string{"(in "} + CURRENCY_ATOM + "/vB)";
    return RPCHelpMan{
        "getmempoolinfo",
        "Returns details on the active state of the TX memory pool.\n",
        {
            {"fee_histogram|with_fee_histogram", {RPCArg::Type::ARR, RPCArg::Type::BOOL}, RPCArg::Presence::OMITTABLE,
             "Fee statistics grouped by fee rate ranges",
             {
                 {"fee_rate", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
                  std::string{"Fee rate (in "} + CURRENCY_ATOM + "/vB) to group the fees by"},
             }},
        },
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::BOOL, "loaded", "True if the initial load attempt of the persisted mempool finished"},
                {RPCResult::Type::NUM, "size", "Current tx count"},
                {RPCResult::Type::NUM, "bytes", "Sum of all virtual transaction sizes as defined in BIP 141. Differs from actual serialized size because witness data is discounted"},
                {RPCResult::Type::NUM, "usage", "Total memory usage for the mempool"},
                {RPCResult::Type::AMOUNT, "total_fee", std::string{"Total fees for the mempool in "} + CURRENCY_UNIT + ", ignoring modified fees through prioritisetransaction"},
                {RPCResult::Type::NUM, "maxmempool", "Maximum memory usage for the mempool"},
                {RPCResult::Type::AMOUNT, "mempoolminfee", std::string{"Minimum fee rate in "} + CURRENCY_UNIT + "/kvB for tx to be accepted. Is the maximum of minrelaytxfee and minimum mempool fee"},
                {RPCResult::Type::AMOUNT, "minrelaytxfee", "Current minimum relay fee for transactions"},
                {RPCResult::Type::NUM, "incrementalrelayfee", std::string{"minimum fee rate increment for mempool limiting or replacement in "} + CURRENCY_UNIT + "/kvB"},
                {RPCResult::Type::NUM, "dustrelayfee", std::string{"Current fee rate used to define dust, the value of an output so small it will cost more to spend than its value, in "} + CURRENCY_UNIT + "/kvB"},
                {RPCResult::Type::NUM, "dustrelayfeefloor", std::string{"Minimum fee rate used to define dust in "} + CURRENCY_UNIT + "/kvB"},
                {RPCResult::Type::STR, "dustdynamic", "Method for automatic adjustments to dustrelayfee (one of: off, target:<blocks>, or mempool:<kB>)"},
                {RPCResult::Type::NUM, "unbroadcastcount", "Current number of transactions that haven't passed initial broadcast yet"},
                {RPCResult::Type::BOOL, "fullrbf", "True if the mempool accepts RBF without replaceability signaling inspection"},
                {RPCResult::Type::STR, "rbf_policy", "Policy used for replacing conflicting transactions by fee (one of: never, optin, always)"},
                {RPCResult::Type::STR, "truc_policy", "Behaviour for transactions requesting limits (one of: reject, accept, enforce)"},
                {RPCResult::Type::OBJ_DYNAMIC_KEYS, "fee_histogram", /*optional=*/true, "",
                 {
                     {RPCResult::Type::OBJ, "<fee_rate_group>", std::string{"Fee rate group named by its lower bound "} + atom_rate + ", identical to the \"from_feerate\" field below",
                      {
                          {RPCResult::Type::NUM, "sizes", "Cumulative size of all transactions in the fee rate group (in vBytes)"},
                          {RPCResult::Type::NUM, "count", "Number of transactions in the fee rate group"},
                          {RPCResult::Type::NUM, "fees", std::string{"Cumulative fees of all transactions in the fee rate group (in "} + CURRENCY_ATOM + ")"},
                          {RPCResult::Type::NUM, "from_feerate", "Group contains transactions with fee rates equal or greater than this value " + atom_rate},
                          {RPCResult::Type::NUM, "to_feerate", /*optional=*/true, "Group contains transactions with fee rates equal or less than this value " + atom_rate},
                      }},
                     {RPCResult::Type::ELLIPSIS, "", ""},
                     {RPCResult::Type::NUM, "total_fees", std::string{"Total available fees in mempool (in "} + CURRENCY_ATOM + ")"},
                 },
                 /*no_type_check=*/true},
            }},
        Examples("getmempoolinfo", "", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Stays unset when the parameter is omitted or false. True selects the default floors,
            // and an array supplies its own.
            std::optional<std::vector<int64_t>> floors;
            const UniValue& arg = request.params[0];
            if (arg.IsBool()) {
                if (arg.IsTrue()) floors = DEFAULT_FEE_HISTOGRAM_FLOORS;
            } else if (!arg.IsNull()) {
                const UniValue& values = arg.AsArray();
                // An empty array is refused instead of being read as "no histogram", because it
                // would otherwise produce a histogram without a single group.
                if (values.empty()) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid number of parameters");
                floors.emplace();
                floors->reserve(values.size());
                for (const UniValue& value : values.Values()) {
                    const int64_t floor = value.getInt<int64_t>();
                    if (floor < 0) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Non-negative values are expected");
                    // FeeHistogram scans from the highest floor down and stops at the first match,
                    // which finds the right group only in a sorted list. Equal floors would also
                    // create two groups with the same key. So [1, 5, 10] passes, while [1, 5, 5]
                    // fails at the third value. Zero is allowed as the first floor.
                    if (!floors->empty() && floor <= floors->back()) {
                        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Strictly increasing values are expected");
                    }
                    floors->push_back(floor);
                }
            }
            return MempoolInfoToJSON(EnsureAnyMempool(request.context), floors);
        }};
}

/** "off", or the multiplier (thousandths, trailing zeros cut) with the target kind and size. */
std::string DustDynamicText(int32_t target, int32_t multiplier)
{
    // A target of zero switches the adjustment off whatever the multiplier is, so the multiplier
    // is not shown.
    if (target == 0) return "off";
    const uint32_t m = static_cast<uint32_t>(multiplier);
    // The whole part and the three decimals are formatted apart, which avoids floating point. 3000
    // gives "3", 1500 gives "1.5", and 1050 gives "1.05", because the %03u keeps the leading zero
    // of 050. The trimming loop cannot reach the point, as a nonzero remainder has at least one
    // nonzero digit.
    std::string factor = tinyformat::format("%u", m / 1000);
    if (m % 1000 != 0) {
        factor += tinyformat::format(".%03u", m % 1000);
        while (factor.back() == '0') factor.pop_back();
    }
    // The sign of `target` picks the kind: with a multiplier of 1500, -6 gives "1.5*target:6" and
    // 6 gives "1.5*mempool:6". It is widened before the negation because the lowest int32_t has no
    // positive counterpart in 32 bits.
    if (target < 0) return tinyformat::format("%s*target:%u", factor, -static_cast<int64_t>(target));
    return tinyformat::format("%s*mempool:%u", factor, target);
}

// Without a default case, a compiler that checks enum switches can point out a newly added policy
// that has no name here. The line after the switch catches values outside the enum. The strings
// are part of the RPC interface, so clients may compare against them.
const char* RbfPolicyName(RBFPolicy policy)
{
    switch (policy) {
    case RBFPolicy::NEVER: return "never";
    case RBFPolicy::OPT_IN: return "optin";
    case RBFPolicy::ALWAYS: return "always";
    }
    NONFATAL_UNREACHABLE();
}

// Follows the same pattern as RbfPolicyName: the returned literals live for the whole program, so
// handing out a bare pointer is fine.
const char* TrucPolicyName(TRUCPolicy policy)
{
    switch (policy) {
    case TRUCPolicy::REJECT: return "reject";
    case TRUCPolicy::ACCEPT: return "accept";
    case TRUCPolicy::ENFORCE: return "enforce";
    }
    NONFATAL_UNREACHABLE();
}

/** The rate an entry is grouped by: the better of what it pays with its descendants (or with
 *  both ancestors and descendants, whichever is lower) and what it pays with its ancestors (or
 *  alone, whichever is lower), so a parent carried by its child counts at the pair's rate. */
int64_t HistogramRate(const CTxMemPoolEntry& e)
{
    const int64_t size = e.GetTxSize();
    const int64_t asize = e.GetSizeWithAncestors();
    const int64_t dsize = e.GetSizeWithDescendants();
    const CAmount fee = e.GetFee();
    const CAmount afees = e.GetModFeesWithAncestors();
    const CAmount dfees = e.GetModFeesWithDescendants();
    // The divisions are in whole atoms per vB and round toward zero: 199 atoms over 200 vB count
    // as 0. The ancestor and descendant sums use modified fees, so a negative prioritisation can
    // make those rates negative.
    const int64_t own = fee / size;
    const int64_t with_ancestors = afees / asize;
    const int64_t with_descendants = dfees / dsize;
    // Fee sums saturate near the CAmount limits under large prioritisations; add them wide.
    const __int128 together_fees = __int128{afees} + dfees - fee;
    // The entry is part of both its ancestor and its descendant totals, so its size is subtracted
    // once. With ancestors of 300 vB and descendants of 500 vB, both including its own 200 vB, the
    // whole family measures 600 vB.
    const __int128 together_wide = together_fees / (asize + dsize - size);
    // The quotient is brought into range before it is narrowed, so the cast cannot change its
    // value.
    const int64_t together = static_cast<int64_t>(std::clamp<__int128>(together_wide, std::numeric_limits<int64_t>::min(),
                                                                       std::numeric_limits<int64_t>::max()));
    // Take a parent of 200 vB paying 200 and its only child of 100 vB paying 2800. For the parent,
    // the descendant and combined rates are 3000 / 300 = 10 and the other two are 1, giving
    // max(10, 1) = 10. For the child, its own and descendant rates are 28, but the ancestor and
    // combined rates are 10, so both minimums are 10. Both transactions land in the group for 10.
    return std::max(std::min(with_descendants, together), std::min(own, with_ancestors));
}

// Puts an entry into at most one group and reports the groups in the order of `floors`, which must
// be strictly increasing. The three vectors run parallel to `floors`, index by index.
UniValue FeeHistogram(const CTxMemPool& pool, const std::vector<int64_t>& floors) EXCLUSIVE_LOCKS_REQUIRED(pool.cs)
{
    std::vector<uint64_t> sizes(floors.size(), 0);
    std::vector<uint64_t> counts(floors.size(), 0);
    std::vector<CAmount> fees(floors.size(), 0);
    for (const CTxMemPoolEntry& entry : pool.mapTx) {
        const int64_t rate = HistogramRate(entry);
        // The decrement inside the condition lets the unsigned index run down to 0 without
        // wrapping, and it also handles an empty list. With floors 1, 5 and 10, a rate of 7 fails
        // at 10 and matches at 5. A rate below the lowest floor matches nothing and is left out of
        // the groups.
        for (size_t i = floors.size(); i-- > 0;) {
            if (rate >= floors[i]) {
                sizes[i] += static_cast<uint64_t>(entry.GetTxSize());
                ++counts[i];
                // Sums the fee actually paid, although the grouping rate takes in relatives and
                // prioritisation. A cheap parent in a high group therefore still adds just its own
                // small fee.
                fees[i] += entry.GetFee();
                break;
            }
        }
    }
    UniValue histogram{UniValue::VOBJ};
    // One slot more than there are groups, for "total_fees" at the end.
    histogram.Reserve(floors.size() + 1);
    CAmount total_fees = 0;
    for (size_t i = 0; i < floors.size(); ++i) {
        UniValue group{UniValue::VOBJ};
        group.AppendFieldUnchecked("sizes", sizes[i]);
        group.AppendFieldUnchecked("count", counts[i]);
        group.AppendFieldUnchecked("fees", fees[i]);
        group.AppendFieldUnchecked("from_feerate", floors[i]);
        // A group ends where the next one begins, and a rate equal to that bound is counted in the
        // next group. The last group has no upper neighbour and reports the largest int64_t
        // instead.
        group.AppendFieldUnchecked("to_feerate", i + 1 < floors.size() ? floors[i + 1] : std::numeric_limits<int64_t>::max());
        histogram.AppendFieldUnchecked(tinyformat::format("%d", floors[i]), std::move(group));
        // The total is built from the groups, so it covers just the entries that were placed in
        // one.
        total_fees += fees[i];
    }
    histogram.AppendFieldUnchecked("total_fees", total_fees);
    return histogram;
}

} // namespace

// Used when getmempoolinfo is called with true. The list bypasses the checks made on user input,
// so an edit must keep it non-negative and strictly increasing. It starts at 1, so entries whose
// rate rounds down to 0 fall below the first group; the last group takes everything from 10000
// upwards.
const std::vector<int64_t> DEFAULT_FEE_HISTOGRAM_FLOORS{
    1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 17, 20, 25, 30, 40, 50, 60, 70, 80, 100, 120, 140, 170, 200,
    250, 300, 400, 500, 600, 700, 800, 1000, 1200, 1400, 1700, 2000, 2500, 3000, 4000, 5000, 6000, 7000, 8000, 10000};

// Appends the fields of one pool entry to `info`, which the caller supplies as an object. The
// callers here hold pool.cs throughout, since relatives and the unbroadcast state are looked up in
// the pool as well as in the entry. Field names and types must stay in step with
// MempoolEntryResultDoc.
void MempoolEntryToJSON(const CTxMemPool& pool, UniValue& info, const CTxMemPoolEntry& e, int32_t current_height)
{
    const CTransaction& tx = e.GetTx();
    info.AppendField("vsize", e.GetTxSize());
    info.AppendField("weight", e.GetWeight());
    info.AppendField("time", e.GetTime());
    info.AppendField("height", static_cast<int32_t>(e.GetHeight()));
    info.AppendField("startingpriority", RealValue(e.GetStartingPriority()));
    // Unlike the starting value, this one depends on `current_height`, for which callers pass the
    // height of the next block and not that of the tip.
    info.AppendField("currentpriority", RealValue(e.PriorityAtHeight(current_height)));
    info.AppendField("descendantcount", static_cast<uint64_t>(e.GetCountWithDescendants()));
    info.AppendField("descendantsize", e.GetSizeWithDescendants());
    info.AppendField("ancestorcount", static_cast<uint64_t>(e.GetCountWithAncestors()));
    info.AppendField("ancestorsize", e.GetSizeWithAncestors());
    info.AppendField("wtxid", tx.GetWitnessId().GetHex());
    // Repeats the wtxid under a second name by reading it back from `info`, so it has to come
    // after the line above.
    info.AppendField("hash", info["wtxid"]);

    UniValue fees{UniValue::VOBJ};
    fees.AppendFieldUnchecked("base", AmountToUniValue(e.GetFee()));
    fees.AppendFieldUnchecked("modified", AmountToUniValue(e.GetModifiedFee()));
    fees.AppendFieldUnchecked("ancestor", AmountToUniValue(e.GetModFeesWithAncestors()));
    fees.AppendFieldUnchecked("descendant", AmountToUniValue(e.GetModFeesWithDescendants()));
    info.AppendField("fees", std::move(fees));

    // A parent whose several outputs are spent is listed once.
    std::set<std::string> parents;
    // Inputs whose parent is not in the pool, for example because it is already confirmed, are
    // skipped. The set also puts the txids in ascending hex order, so "depends" does not follow
    // the order of the inputs.
    for (const CTxIn& in : tx.vin) {
        if (pool.exists(GenTxid::Txid(in.prevout.hash.ToUint256()))) parents.insert(in.prevout.hash.GetHex());
    }
    UniValue depends{UniValue::VARR};
    depends.Reserve(parents.size());
    for (const std::string& parent : parents) depends.Append(parent);
    info.AppendField("depends", std::move(depends));

    // The children come from links stored with the entry, so no other transaction's inputs have to
    // be searched.
    UniValue spent_by{UniValue::VARR};
    spent_by.Reserve(e.GetMemPoolChildrenConst().size());
    for (const CTxMemPoolEntry& child : e.GetMemPoolChildrenConst()) spent_by.Append(child.GetTx().GetHash().GetHex());
    info.AppendField("spentby", std::move(spent_by));

    // A transaction counts as replaceable through its own signal or through that of an unconfirmed
    // ancestor, which is why the pool is passed along. If the state cannot be determined, the
    // exception abandons the whole reply, including entries already written by a verbose listing.
    switch (IsRBFOptIn(tx, pool)) {
    case ReplaceabilityState::UNDETERMINED: throw MakeRpcErrorObject(RPC_MISC_ERROR, "Transaction is not in mempool");
    case ReplaceabilityState::OPTED_IN: info.AppendField("bip125-replaceable", true); break;
    case ReplaceabilityState::NOT_OPTED_IN: info.AppendField("bip125-replaceable", false); break;
    }
    info.AppendField("unbroadcast", pool.IsUnbroadcastTx(tx.GetHash().ToUint256()));
}

// Describes what MempoolEntryToJSON writes. It returns a bare field list, so getmempoolentry can
// use it as its top-level object and EntryObjectDoc can nest it under a txid key.
std::vector<RPCResult> MempoolEntryResultDoc()
{
    // Shared by the three amounts that include prioritisation; "base" leaves it out because it
    // reports the fee without deltas.
    const std::string with_deltas = " with fee deltas used for mining priority, denominated in ";
    return {
        {RPCResult::Type::NUM, "vsize", "virtual transaction size as defined in BIP 141. This is different from actual serialized size for witness transactions as witness data is discounted."},
        {RPCResult::Type::NUM, "weight", "transaction weight as defined in BIP 141."},
        {RPCResult::Type::NUM_TIMESTAMP, "time", "local time transaction entered pool in seconds since 1 Jan 1970 GMT"},
        {RPCResult::Type::NUM, "height", "block height when transaction entered pool"},
        {RPCResult::Type::NUM, "startingpriority", "Priority when transaction entered pool"},
        {RPCResult::Type::NUM, "currentpriority", "Transaction priority now"},
        {RPCResult::Type::NUM, "descendantcount", "number of in-mempool descendant transactions (including this one)"},
        {RPCResult::Type::NUM, "descendantsize", "virtual transaction size of in-mempool descendants (including this one)"},
        {RPCResult::Type::NUM, "ancestorcount", "number of in-mempool ancestor transactions (including this one)"},
        {RPCResult::Type::NUM, "ancestorsize", "virtual transaction size of in-mempool ancestors (including this one)"},
        {RPCResult::Type::STR_HEX, "hash", "hash of entire serialized transaction"},
        {RPCResult::Type::STR_HEX, "wtxid", "hash of serialized transaction, including witness data"},
        {RPCResult::Type::OBJ, "fees", "",
         {
             {RPCResult::Type::AMOUNT, "base", std::string{"transaction fee, denominated in "} + CURRENCY_UNIT},
             {RPCResult::Type::AMOUNT, "modified", "transaction fee" + with_deltas + CURRENCY_UNIT},
             {RPCResult::Type::AMOUNT, "ancestor", "transaction fees of in-mempool ancestors (including this one)" + with_deltas + CURRENCY_UNIT},
             {RPCResult::Type::AMOUNT, "descendant", "transaction fees of in-mempool descendants (including this one)" + with_deltas + CURRENCY_UNIT},
         }},
        {RPCResult::Type::ARR, "depends", "unconfirmed transactions used as inputs for this transaction",
         {{RPCResult::Type::STR_HEX, "transactionid", "parent transaction id"}}},
        {RPCResult::Type::ARR, "spentby", "unconfirmed transactions spending outputs from this transaction",
         {{RPCResult::Type::STR_HEX, "transactionid", "child transaction id"}}},
        {RPCResult::Type::BOOL, "bip125-replaceable", "Whether this transaction signals BIP125 replaceability or has an unconfirmed ancestor signaling BIP125 replaceability.\n"},
        {RPCResult::Type::BOOL, "unbroadcast", "Whether this transaction is currently unbroadcast (initial broadcast not yet acknowledged by any peers)"},
    };
}

// Describes the fields of one orphan transaction. Both times are absolute, so the remaining
// lifetime is "expiration" minus the current time and not the field itself. "from" is a list
// because several peers can be recorded for one orphan.
std::vector<RPCResult> OrphanResultDoc()
{
    return {
        {RPCResult::Type::STR_HEX, "txid", "The transaction hash in hex"},
        {RPCResult::Type::STR_HEX, "wtxid", "The transaction witness hash in hex"},
        {RPCResult::Type::NUM, "bytes", "The serialized transaction size in bytes"},
        {RPCResult::Type::NUM, "vsize", "The virtual transaction size as defined in BIP 141. This is different from actual serialized size for witness transactions as witness data is discounted. CAUTION: Since orphan transactions are missing input data, this can be incorrect!"},
        {RPCResult::Type::NUM, "weight", "The transaction weight as defined in BIP 141."},
        {RPCResult::Type::NUM_TIMESTAMP, "entry", std::string{"The entry time into the orphanage expressed in "} + UNIX_EPOCH_TIME},
        {RPCResult::Type::NUM_TIMESTAMP, "expiration", std::string{"The orphan expiration time expressed in "} + UNIX_EPOCH_TIME},
        {RPCResult::Type::ARR, "from", "", {{RPCResult::Type::NUM, "peer_id", "Peer ID"}}},
    };
}

// Takes `first` by value, so the caller's list stays unchanged unless it is moved in, and passing
// the same list twice is fine. The order is kept: two fields followed by three give five, with
// those of `first` in front.
std::vector<RPCResult> ConcatResultLists(std::vector<RPCResult> first, const std::vector<RPCResult>& second)
{
    first.reserve(first.size() + second.size());
    for (const RPCResult& result : second) first.push_back(result);
    return first;
}

// Builds the listing in two quite different ways. The verbose form holds both locks while it
// formats, as it reads live entries throughout; the txid form copies small keys under pool.cs and
// never needs cs_main.
UniValue MempoolToJSON(ChainstateManager& chainman, const CTxMemPool& pool, bool verbose, bool include_sequence)
{
    if (verbose) {
        // Rejected before a lock is taken, so a bad combination of flags costs the node nothing.
        if (include_sequence) {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Verbose results cannot contain mempool sequence values.");
        }
        LOCK(::cs_main);
        const int32_t height = NextBlockHeight(chainman);
        LOCK(pool.cs);
        UniValue result{UniValue::VOBJ};
        result.Reserve(pool.size());
        for (const CTxMemPoolEntry& entry : pool.AllEntries()) {
            UniValue info{UniValue::VOBJ};
            MempoolEntryToJSON(pool, info, entry, height);
            // Pool txids are unique: appending without a key search keeps this linear.
            result.AppendFieldUnchecked(entry.GetTx().GetHash().GetHex(), std::move(info));
        }
        return result;
    }

    // Only the txids and the sort keys are copied under the lock; the sort and the text formatting
    // wait until it is released. The vector is sized first, with room for entries that arrive
    // meanwhile, so that the copy neither allocates nor faults in fresh pages while it holds the lock.
    std::vector<DepthTxidKey> keys;
    // This count is read before the locked block below, so it is just an estimate: transactions
    // may come or go until the copy starts.
    const size_t expected = pool.size();
    // The slack is a sixteenth of the pool plus 64. An estimate of 16000 gives 16000 + 1000 + 64 =
    // 17064 slots, and an empty pool gives 64.
    keys.resize(expected + expected / 16 + 64);
    uint64_t sequence;
    {
        LOCK(pool.cs);
        // The loop further down prints whatever `keys` contains, so the vector must leave this
        // call with exactly one key per pool entry and none of the spare slots.
        CopyDepthTxidKeys(pool, keys);
        // Read under the same lock as the keys, so the number belongs to exactly this set of
        // transactions. A client can then tell which later notifications are not yet reflected in
        // the list.
        sequence = pool.GetSequence();
    }
    SortByDepthAndFeerate(keys);
    UniValue txids{UniValue::VARR};
    txids.Reserve(keys.size());
    for (const DepthTxidKey& key : keys) txids.Append(key.txid.GetHex());
    // Without the sequence number the reply is the bare array; with it, the same array moves into
    // an object under "txids".
    if (!include_sequence) return txids;
    UniValue result{UniValue::VOBJ};
    result.AppendFieldUnchecked("txids", std::move(txids));
    result.AppendFieldUnchecked("mempool_sequence", sequence);
    return result;
}

// Reads all figures under one hold of pool.cs, so that for instance "size", "bytes" and the
// histogram describe the same moment.
UniValue MempoolInfoToJSON(const CTxMemPool& pool, const std::optional<std::vector<int64_t>>& histogram_floors)
{
    LOCK(pool.cs);
    const CTxMemPool::Options& opts = pool.GetOptions();
    UniValue result{UniValue::VOBJ};
    result.AppendFieldUnchecked("loaded", pool.LoadAttempted());
    result.AppendFieldUnchecked("size", static_cast<uint64_t>(pool.size()));
    result.AppendFieldUnchecked("bytes", pool.GetTotalTxSize());
    result.AppendFieldUnchecked("usage", pool.DynamicMemoryUsage());
    result.AppendFieldUnchecked("total_fee", AmountToUniValue(pool.GetTotalFee()));
    result.AppendFieldUnchecked("maxmempool", opts.max_size_bytes);
    // The rolling minimum depends on how full the pool is relative to its maximum, hence the size
    // argument. The higher of the two rates applies: a rolling rate of 0 with a relay minimum of
    // 1000 atoms per kvB reports the 1000.
    const CFeeRate rolling = pool.RollingMinFeeRate(static_cast<uint64_t>(opts.max_size_bytes));
    result.AppendFieldUnchecked("mempoolminfee", AmountToUniValue(std::max(rolling, opts.min_relay_feerate).GetFeePerK()));
    result.AppendFieldUnchecked("minrelaytxfee", AmountToUniValue(opts.min_relay_feerate.GetFeePerK()));
    result.AppendFieldUnchecked("incrementalrelayfee", AmountToUniValue(opts.incremental_relay_feerate.GetFeePerK()));
    result.AppendFieldUnchecked("dustrelayfee", AmountToUniValue(pool.GetDustRelayFeerate().GetFeePerK()));
    result.AppendFieldUnchecked("dustrelayfeefloor", AmountToUniValue(opts.dust_relay_feerate_floor.GetFeePerK()));
    result.AppendFieldUnchecked("dustdynamic", DustDynamicText(opts.dust_relay_target, opts.dust_relay_multiplier));
    result.AppendFieldUnchecked("unbroadcastcount", static_cast<uint64_t>(pool.GetUnbroadcastTxs().size()));
    // A yes-or-no view of the policy reported next: both "never" and "optin" appear as false here,
    // so a client that has to tell them apart needs "rbf_policy".
    result.AppendFieldUnchecked("fullrbf", opts.rbf_policy == RBFPolicy::ALWAYS);
    result.AppendFieldUnchecked("rbf_policy", RbfPolicyName(opts.rbf_policy));
    result.AppendFieldUnchecked("truc_policy", TrucPolicyName(opts.truc_policy));
    // The key is left out when no histogram was requested. The floors are passed on unchecked, so
    // a caller other than getmempoolinfo must supply them in strictly increasing order.
    if (histogram_floors) result.AppendFieldUnchecked("fee_histogram", FeeHistogram(pool, *histogram_floors));
    return result;
}

bool IsProvablyUnspendable(const CScript& script)
{
    // Any one of three reasons is enough: a leading OP_RETURN, a script over the size limit, or an
    // opcode that is not valid. The emptiness test must come first, as script[0] does not exist in
    // an empty script. False means no proof was found, not that the output can be spent.
    return (!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_SCRIPT_SIZE || !script.HasOnlyValidOps();
}

// Returns quietly if the transaction passes and throws at the first offending output otherwise.
// The limit applies per output and not to the sum: with a maximum of 1000, two OP_RETURN outputs
// of 600 pass, while a single one of 1001 fails. A maximum of 0 still admits data outputs that
// carry no value.
void CheckBurnAmount(const CTransaction& tx, CAmount max_burn_amount)
{
    for (const CTxOut& out : tx.vout) {
        // The comparison is strict, so an output of exactly the maximum is accepted. It also comes
        // first because it is cheap and spares most scripts the opcode scan.
        if (out.nValue > max_burn_amount && IsProvablyUnspendable(out.scriptPubKey)) {
            throw MakeTransactionRpcError(node::TransactionError::BURN_ABOVE_MAXIMUM);
        }
    }
}

// Lets the result for one transaction go through code that expects a package result. Just the
// per-transaction map is filled, keyed by wtxid, and the remaining members keep their defaults.
PackageMempoolAcceptResult SingleResultPackage(const uint256& wtxid, const MempoolAcceptResult& result)
{
    PackageMempoolAcceptResult package{};
    package.m_tx_results.emplace(Wtxid::FromUint256(wtxid), result);
    return package;
}

void RegisterMempoolRpcCommands(CRPCCommandTable& table)
{
    // Static because the table is handed the address of each element and uses it after this
    // function has returned. The array size must be raised along with the list when a command is
    // added.
    static const std::array<CRPCCommand, 8> commands{
        CRPCCommand{"rawtransactions", &sendrawtransaction},
        CRPCCommand{"rawtransactions", &testmempoolaccept},
        CRPCCommand{"blockchain", &getmempoolancestors},
        CRPCCommand{"blockchain", &getmempooldescendants},
        CRPCCommand{"blockchain", &getmempoolentry},
        CRPCCommand{"blockchain", &getmempoolinfo},
        CRPCCommand{"blockchain", &getrawmempool},
        CRPCCommand{"rawtransactions", &submitpackage},
    };
    // Iterating by reference matters here: with a copy, &c would point to a loop variable that is
    // gone after the iteration.
    for (const CRPCCommand& c : commands) table.appendCommand(c.name, &c);
}
