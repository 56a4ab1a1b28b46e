// getblockstats: per-block statistics of one stored block, read with its undo data (which holds
// the spent outputs and so the fees). One pass over the transactions does only the work the
// requested statistics need. Amounts are integer tokens, fee rates tokens per virtual byte.

#include <rpc/blockchain.h>
#include <rpc/register.h>

#include <consensus/amount.h>
#include <kernel/chain.h>
#include <kernel/tx_verify.h>
#include <node/blockstorage.h>
#include <node/undo.h>
#include <policy/policy.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <util/check.h>
#include <util/serialize.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <ios>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Answers one RPC call with fee, size, weight and unspent-output figures for a single block. The
// handler turns the requested names into switches, checks that the undo data fits the block when
// inputs will be looped, makes one pass that fills a shared totals struct, and formats that struct
// as a complete JSON object. Figures whose switches were off are still formatted, from their
// starting values, and SelectedStats then drops the unrequested ones. A statistic therefore has to
// agree in three places: the switches that feed it, the object built from the totals and the
// declared RPC result.
constexpr size_t NUM_GETBLOCKSTATS_PERCENTILES{5};
//! The fixed bookkeeping cost of one unspent-output entry, beside its serialized output.
constexpr int64_t UTXO_ENTRY_OVERHEAD{41};
constexpr char MATH_OVERFLOW[]{"math exceeds bounds, block cannot be validated, it may be time to fork"};

/** The five fee rates at the 10th, 25th, 50th, 75th and 90th percentile of weight. */
void ComputeFeeratePercentiles(std::vector<std::pair<CAmount, int64_t>>& scores, int64_t total_weight,
                               std::array<CAmount, NUM_GETBLOCKSTATS_PERCENTILES>& result)
{
    // With no scores the caller's array stays untouched; AllBlockStats passes one filled with
    // zeros, so a block without fee-paying transactions reports five zeros.
    if (scores.empty()) return;
    // Pairs sort by rate first and weight second, so the running sum below climbs from the
    // cheapest weight to the dearest.
    std::sort(scores.begin(), scores.end());

    const double weight = static_cast<double>(total_weight);
    const std::array<double, NUM_GETBLOCKSTATS_PERCENTILES> thresholds{weight / 10.0, weight * 0.25, 0.5 * weight,
                                                                        3.0 * weight * 0.25, 9.0 * weight / 10.0};
    // Index of the lowest threshold not yet reached. Since thresholds and running sum both only
    // grow, one walk over the scores settles all five. With (rate, weight) pairs (1, 400), (5,
    // 100), (9, 500) and total 1000, the thresholds are 100, 250, 500, 750 and 900; the sums 400,
    // 500 and 1000 give the rates 1, 1, 5, 9, 9.
    size_t next = 0;
    int64_t cumulative = 0;
    for (size_t i = 0; i < scores.size() && next < NUM_GETBLOCKSTATS_PERCENTILES; ++i) {
        cumulative += scores[i].second;
        // A loop rather than a single test, because one heavy transaction can cross several
        // thresholds at once. The bound on next comes first so that thresholds is never read past
        // its end.
        while (next < NUM_GETBLOCKSTATS_PERCENTILES && static_cast<double>(cumulative) >= thresholds[next]) {
            result[next] = scores[i].first;
            ++next;
        }
    }
    // Thresholds the running sum never reached (rounding) take the highest rate.
    for (size_t i = next; i < NUM_GETBLOCKSTATS_PERCENTILES; ++i) result[i] = scores.back().first;
}

// Sorts the caller's vector in place and takes the middle, or the mean of the two middle values
// for an even count. An empty vector gives 0, which is also what a statistic that was not
// collected yields.
int64_t ComputeTruncatedMedian(std::vector<int64_t>& values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t size = values.size();
    if (size % 2 == 1) return values[size / 2];
    // Integer division drops the fraction: for 4, 10, 15, 90 the middle pair is 10 and 15, and the
    // result is 12.
    return (values[size / 2 - 1] + values[size / 2]) / 2;
}

// True as soon as one of the keys is in the selection; an empty selection gives false, which is
// why the callers test do_all separately.
bool StatsSetHasAnyKey(const std::set<std::string>& stats, std::initializer_list<const char*> keys)
{
    return std::any_of(keys.begin(), keys.end(), [&](const char* key) { return stats.contains(key); });
}

/** The bytes an output takes in the unspent-output statistics. */
int64_t UtxoEntrySize(const CTxOut& out)
{
    // An output that serializes to 34 bytes counts as 75. AddOutputs and AddFee both use this
    // function, so an output adds on creation exactly what it takes off when spent.
    return static_cast<int64_t>(CheckedSerializeSize(out)) + UTXO_ENTRY_OVERHEAD;
}

bool IsUnspendableOutput(const CScript& script)
{
    // The emptiness test must precede script[0], which would otherwise read past an empty script.
    // An empty script counts as spendable here.
    return (!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_SCRIPT_SIZE;
}

/** Which figures the selected statistics need; every switch is on for an empty selection. */
struct BlockStatsSwitches {
    // Also makes the handler return the full object without going through SelectedStats.
    bool do_all;
    bool do_mediantxsize;
    bool do_medianfee;
    bool do_feerate_percentiles;
    // Turns on AddFee, the one step that reads the undo data, and with it the CheckUndoFitsBlock
    // call that has to come first.
    bool loop_inputs;
    bool loop_outputs;
    bool do_calculate_size;
    bool do_calculate_weight;
    bool do_calculate_sw;
};

// Maps statistic names to the work behind them. A name left out of a list it depends on raises no
// error: its figure is simply formatted from totals that were never added to. Unknown names turn
// nothing on and are rejected later by SelectedStats.
BlockStatsSwitches SwitchesForSelection(const std::set<std::string>& stats)
{
    // Value initialization starts every switch at false.
    BlockStatsSwitches on{};
    on.do_all = stats.empty();
    on.do_mediantxsize = on.do_all || stats.contains("mediantxsize");
    on.do_medianfee = on.do_all || stats.contains("medianfee");
    on.do_feerate_percentiles = on.do_all || stats.contains("feerate_percentiles");
    // Every fee and fee-rate figure belongs here, since a fee is known only from the value of the
    // spent coins.
    on.loop_inputs =
        on.do_all || on.do_medianfee || on.do_feerate_percentiles ||
        StatsSetHasAnyKey(stats, {"utxo_increase", "utxo_increase_actual", "utxo_size_inc", "utxo_size_inc_actual",
                                  "totalfee", "avgfee", "avgfeerate", "minfee", "maxfee", "minfeerate", "maxfeerate"});
    // Looping inputs forces looping outputs: AddFee subtracts the transaction's output total, and
    // with that left at 0 the whole input value would pass for the fee.
    on.loop_outputs = on.do_all || on.loop_inputs || stats.contains("total_out");
    // The swtotal_size sum reuses the size computed for the general totals, so asking for it alone
    // must turn the size calculation on as well.
    on.do_calculate_size =
        on.do_all || on.do_mediantxsize ||
        StatsSetHasAnyKey(stats, {"total_size", "avgtxsize", "mintxsize", "maxtxsize", "swtotal_size"});
    // The rate statistics need this besides loop_inputs, because the weight is their divisor; with
    // weight 0, AddFee records a rate of 0.
    on.do_calculate_weight =
        on.do_all || StatsSetHasAnyKey(stats, {"total_weight", "avgfeerate", "swtotal_weight", "avgfeerate",
                                               "feerate_percentiles", "minfeerate", "maxfeerate"});
    on.do_calculate_sw = on.do_all || StatsSetHasAnyKey(stats, {"swtxs", "swtotal_size", "swtotal_weight"});
    return on;
}

/** Throws RPC_INTERNAL_ERROR unless the undo data has one entry per non-coinbase transaction
 *  with one coin per input: undo data that does not fit the block is damage, not a missing
 *  entry to index past. */
void CheckUndoFitsBlock(const CBlock& block, const CBlockUndo& block_undo)
{
    // The coinbase has no undo entry, hence the one extra transaction. Adding 1 on the left,
    // instead of subtracting it from the right, keeps a block with no transactions from wrapping
    // the unsigned size; it simply fails to fit.
    bool fits = block_undo.vtxundo.size() + 1 == block.vtx.size();
    // The fits condition ends the loop at the first mismatch and also keeps it from starting when
    // the counts differ, so vtxundo[i - 1] stays in range.
    for (size_t i = 1; fits && i < block.vtx.size(); ++i) {
        fits = block_undo.vtxundo[i - 1].vprevout.size() == block.vtx[i]->vin.size();
    }
    if (!fits) {
        throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Undo data expected but can't be read. This could be due to disk "
                                                     "corruption or a conflict with a pruning event.");
    }
}

/** What one pass over a block's transactions adds up. */
struct BlockStatsTotals {
    CAmount maxfee = 0;
    CAmount maxfeerate = 0;
    // The minimums start at the top of their range so that the first transaction replaces them.
    // AllBlockStats turns a value still at its start into 0.
    CAmount minfee = MAX_MONEY;
    CAmount minfeerate = MAX_MONEY;
    CAmount total_out = 0;
    CAmount totalfee = 0;
    int64_t inputs = 0;
    int64_t maxtxsize = 0;
    int64_t mintxsize = std::numeric_limits<int64_t>::max();
    // Includes the coinbase's outputs, while inputs leaves out the coinbase's input.
    int64_t outputs = 0;
    int64_t swtotal_size = 0;
    int64_t swtotal_weight = 0;
    int64_t swtxs = 0;
    int64_t total_size = 0;
    int64_t total_weight = 0;
    // Counts created outputs that can be spent. Spent inputs are not taken off here but in
    // AllBlockStats, whereas the two size sums below are already net.
    int64_t utxos = 0;
    int64_t utxo_size_inc = 0;
    int64_t utxo_size_inc_actual = 0;
    // These lists grow only when their own switch is on, which saves memory for selections that
    // need no median or percentile.
    std::vector<CAmount> fee_array;
    std::vector<std::pair<CAmount, int64_t>> feerate_array;
    std::vector<int64_t> txsize_array;
};

/** Adds the outputs of `tx` to the unspent-output counts of `t` (none of a coinbase with
 *  `unspendable_coinbase`, nor unspendable ones, among the actual ones); their total value. */
CAmount AddOutputs(const CTransaction& tx, bool unspendable_coinbase, BlockStatsTotals& t)
{
    CAmount tx_total_out = 0;
    for (const CTxOut& out : tx.vout) {
        // Value and gross size are added before the skip below, so an unspendable output still
        // counts towards the fee calculation and utxo_size_inc, but not towards the actual
        // figures.
        tx_total_out += out.nValue;
        const int64_t out_size = UtxoEntrySize(out);
        t.utxo_size_inc += out_size;
        if ((unspendable_coinbase && tx.IsCoinBase()) || IsUnspendableOutput(out.scriptPubKey)) continue;
        ++t.utxos;
        t.utxo_size_inc_actual += out_size;
    }
    return tx_total_out;
}

/** Takes the coins `txundo` holds for a transaction's inputs off the unspent-output sizes of `t`
 *  and adds its fee (inputs less `tx_total_out`) and its fee rate over `weight`. */
void AddFee(const CTxUndo& txundo, CAmount tx_total_out, int64_t weight, const BlockStatsSwitches& on,
            BlockStatsTotals& t)
{
    CAmount tx_total_in = 0;
    for (const Coin& coin : txundo.vprevout) {
        const CTxOut& prevoutput = coin.out;
        tx_total_in += prevoutput.nValue;
        const int64_t prevout_size = UtxoEntrySize(prevoutput);
        // Both sizes shrink by the same amount: a coin that was spent had to be in the coin set,
        // so there is no unspendable case to set apart. Either sum can end below zero when a block
        // spends more than it creates.
        t.utxo_size_inc -= prevout_size;
        t.utxo_size_inc_actual -= prevout_size;
    }

    const CAmount txfee = tx_total_in - tx_total_out;
    // Inputs of 700 and 500 with outputs of 1100 give a fee of 100. A negative or oversized result
    // means the coins and the transaction do not belong together, and it stops the call before any
    // fee total is changed.
    CHECK_NONFATAL(MoneyRange(txfee));
    if (on.do_medianfee) t.fee_array.push_back(txfee);
    t.maxfee = std::max(t.maxfee, txfee);
    t.minfee = std::min(t.minfee, txfee);
    t.totalfee += txfee;

    // Per weight unit, scaled to virtual bytes.
    const CAmount feerate = weight ? (txfee * WITNESS_SCALE_FACTOR) / weight : 0;
    // The weight goes along with the rate so that percentiles follow weight and not transaction
    // count. A fee of 500 at weight 800, with a scale factor of 4, gives 2000 / 800, truncated to
    // 2, and is stored as (2, 800).
    if (on.do_feerate_percentiles) t.feerate_array.emplace_back(feerate, weight);
    t.maxfeerate = std::max(t.maxfeerate, feerate);
    t.minfeerate = std::min(t.minfeerate, feerate);
}

/** The pass over the transactions of `block` (at `pindex`) doing what `on` asks for; the spent
 *  coins come from `block_undo`, which must fit the block when `on.loop_inputs`. Throws
 *  RPC_MISC_ERROR when a size overflows its counter. */
BlockStatsTotals AddUpTransactions(const CBlock& block, const CBlockUndo& block_undo, const CBlockIndex& pindex,
                                   const BlockStatsSwitches& on)
{
    BlockStatsTotals t;
    // Coinbase outputs of these blocks never entered the coin set.
    const bool unspendable_coinbase = pindex.nHeight == 0 || IsUnspendableCoinbaseExceptionBlock(pindex);
    try {
        for (size_t i = 0; i < block.vtx.size(); ++i) {
            const CTransaction& tx = *block.vtx[i];
            // Counted outside AddOutputs, so the number of outputs is right even when the output
            // loop is off.
            t.outputs += tx.vout.size();
            const CAmount tx_total_out = on.loop_outputs ? AddOutputs(tx, unspendable_coinbase, t) : 0;
            // The coinbase has had its outputs counted by now, but takes no part in inputs,
            // total_out, sizes, weights or fees. Its output total is dropped here.
            if (tx.IsCoinBase()) continue;

            t.inputs += tx.vin.size();
            t.total_out += tx_total_out;

            // Stays 0 when sizes are not wanted; the same holds for weight below. The code further
            // down uses both without asking again.
            int64_t tx_size = 0;
            if (on.do_calculate_size) {
                tx_size = CheckedSerializeSize(tx);
                if (on.do_mediantxsize) t.txsize_array.push_back(tx_size);
                t.maxtxsize = std::max(t.maxtxsize, tx_size);
                t.mintxsize = std::min(t.mintxsize, tx_size);
                t.total_size += tx_size;
            }

            int64_t weight = 0;
            if (on.do_calculate_weight) {
                weight = CheckedTransactionWeight(tx);
                t.total_weight += weight;
            }

            // With only swtxs selected, the two sums add zeros. Selecting swtotal_size or
            // swtotal_weight also turns on the matching calculation above, so their sums are then
            // real.
            if (on.do_calculate_sw && tx.HasWitnessData()) {
                ++t.swtxs;
                t.swtotal_size += tx_size;
                t.swtotal_weight += weight;
            }

            // Undo entries start at the second transaction, hence the shift by one. It relies on
            // the coinbase standing first and being skipped above, as i - 1 would wrap at index 0.
            if (on.loop_inputs) AddFee(block_undo.vtxundo[i - 1], tx_total_out, weight, on, t);
        }
    } catch (const std::ios_base::failure&) {
        // The size counter's overflow: answered with its plain text, not the stream library's.
        throw MakeRpcErrorObject(RPC_MISC_ERROR, MATH_OVERFLOW);
    }
    return t;
}

/** Every statistic of the block at `pindex` with `tx_count` transactions, from the totals (whose
 *  fee, fee-rate and size lists it sorts). */
UniValue AllBlockStats(BlockStatsTotals& t, const CBlockIndex& pindex, int64_t tx_count,
                       const Consensus::Params& consensus)
{
    // Zero-filled because ComputeFeeratePercentiles leaves the array alone when no rates were
    // collected.
    std::array<CAmount, NUM_GETBLOCKSTATS_PERCENTILES> feerate_percentiles{};
    ComputeFeeratePercentiles(t.feerate_array, t.total_weight, feerate_percentiles);
    UniValue feerates_res{UniValue::VARR};
    for (const CAmount rate : feerate_percentiles) feerates_res.Append(rate);

    UniValue ret_all{UniValue::VOBJ};
    // The averages divide by the non-coinbase count, matching totals that leave the coinbase out.
    // A block holding just a coinbase would divide by zero, so it reports 0. A total fee of 1000
    // over three such transactions gives 333.
    ret_all.AppendField("avgfee", tx_count > 1 ? t.totalfee / (tx_count - 1) : 0);
    // An average over the whole block's weight, not a mean of the single rates: fees of 1000 over
    // weight 1600, with a scale factor of 4, give 2.5, truncated to 2.
    ret_all.AppendField("avgfeerate", t.total_weight ? (t.totalfee * WITNESS_SCALE_FACTOR) / t.total_weight : 0);
    ret_all.AppendField("avgtxsize", tx_count > 1 ? t.total_size / (tx_count - 1) : 0);
    ret_all.AppendField("blockhash", pindex.GetBlockHash().GetHex());
    ret_all.AppendField("feerate_percentiles", std::move(feerates_res));
    ret_all.AppendField("height", pindex.nHeight);
    ret_all.AppendField("ins", t.inputs);
    ret_all.AppendField("maxfee", t.maxfee);
    ret_all.AppendField("maxfeerate", t.maxfeerate);
    ret_all.AppendField("maxtxsize", t.maxtxsize);
    ret_all.AppendField("medianfee", ComputeTruncatedMedian(t.fee_array));
    ret_all.AppendField("mediantime", MedianTimePastOf(pindex));
    ret_all.AppendField("mediantxsize", ComputeTruncatedMedian(t.txsize_array));
    // A total still at its starting value means no transaction lowered it, as in a block with just
    // a coinbase, and is shown as 0 instead of as a huge number.
    ret_all.AppendField("minfee", t.minfee == MAX_MONEY ? 0 : t.minfee);
    ret_all.AppendField("minfeerate", t.minfeerate == MAX_MONEY ? 0 : t.minfeerate);
    ret_all.AppendField("mintxsize", t.mintxsize == std::numeric_limits<int64_t>::max() ? 0 : t.mintxsize);
    ret_all.AppendField("outs", t.outputs);
    ret_all.AppendField("subsidy", BlockSubsidyAtHeight(pindex.nHeight, consensus));
    ret_all.AppendField("swtotal_size", t.swtotal_size);
    ret_all.AppendField("swtotal_weight", t.swtotal_weight);
    ret_all.AppendField("swtxs", t.swtxs);
    ret_all.AppendField("time", int64_t{pindex.nTime});
    ret_all.AppendField("total_out", t.total_out);
    ret_all.AppendField("total_size", t.total_size);
    ret_all.AppendField("total_weight", t.total_weight);
    ret_all.AppendField("totalfee", t.totalfee);
    ret_all.AppendField("txs", tx_count);
    // With 10 outputs, 2 of them unspendable, and 7 inputs, this is 3 and utxo_increase_actual is
    // 1. Both can be negative.
    ret_all.AppendField("utxo_increase", t.outputs - t.inputs);
    ret_all.AppendField("utxo_size_inc", t.utxo_size_inc);
    ret_all.AppendField("utxo_increase_actual", t.utxos - t.inputs);
    ret_all.AppendField("utxo_size_inc_actual", t.utxo_size_inc_actual);
    return ret_all;
}

/** The selected statistics of `all`, in the selection's (sorted) order. Throws
 *  RPC_INVALID_PARAMETER for a name that is no statistic. */
UniValue SelectedStats(const UniValue& all, const std::set<std::string>& stats)
{
    UniValue ret{UniValue::VOBJ};
    for (const std::string& stat : stats) {
        // A missing key comes back as a null value, and AllBlockStats sets no null fields, so null
        // marks an unknown name. The check comes after the block pass, so a misspelt name is
        // reported only once that work is done.
        const UniValue& value = all[stat];
        if (value.IsNull()) {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                     tinyformat::format("Invalid selected statistic '%s'", stat));
        }
        ret.AppendField(stat, value);
    }
    return ret;
}

// Describes the call's arguments and results and holds its handler. Each result field is marked
// optional because a selection leaves the others out; a new statistic needs an entry here as well
// as in AllBlockStats.
RPCHelpMan getblockstats()
{
    return RPCHelpMan{
        "getblockstats",
        "Compute per block statistics for a given window. All amounts are in tokens.\n"
        "It won't work for some heights with pruning.\n",
        {
            {"hash_or_height", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The block hash or height of the target block",
             RPCArgDisplayOptions{.no_type_check = true, .type_text_override = {"", "string or numeric"}}},
            {"stats", RPCArg::Type::ARR, RPCArg::DefaultText{"all values"}, "Values to plot (see result below)",
             {
                 {"height", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "Selected statistic"},
                 {"time", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "Selected statistic"},
             },
             RPCArgDisplayOptions{.oneline_description = "stats"}},
        },
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::NUM, "avgfee", /*optional=*/true, "Average fee in the block"},
                {RPCResult::Type::NUM, "avgfeerate", /*optional=*/true, "Average feerate (in tokens per virtual byte)"},
                {RPCResult::Type::NUM, "avgtxsize", /*optional=*/true, "Average transaction size"},
                {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true, "The block hash (to check for potential reorgs)"},
                {RPCResult::Type::ARR_FIXED_LENGTH, "feerate_percentiles", /*optional=*/true,
                 "Feerates at the 10th, 25th, 50th, 75th, and 90th percentile weight unit (in tokens per virtual byte)",
                 {
                     {RPCResult::Type::NUM, "10th_percentile_feerate", "The 10th percentile feerate"},
                     {RPCResult::Type::NUM, "25th_percentile_feerate", "The 25th percentile feerate"},
                     {RPCResult::Type::NUM, "50th_percentile_feerate", "The 50th percentile feerate"},
                     {RPCResult::Type::NUM, "75th_percentile_feerate", "The 75th percentile feerate"},
                     {RPCResult::Type::NUM, "90th_percentile_feerate", "The 90th percentile feerate"},
                 }},
                {RPCResult::Type::NUM, "height", /*optional=*/true, "The height of the block"},
                {RPCResult::Type::NUM, "ins", /*optional=*/true, "The number of inputs (excluding coinbase)"},
                {RPCResult::Type::NUM, "maxfee", /*optional=*/true, "Maximum fee in the block"},
                {RPCResult::Type::NUM, "maxfeerate", /*optional=*/true, "Maximum feerate (in tokens per virtual byte)"},
                {RPCResult::Type::NUM, "maxtxsize", /*optional=*/true, "Maximum transaction size"},
                {RPCResult::Type::NUM, "medianfee", /*optional=*/true, "Truncated median fee in the block"},
                {RPCResult::Type::NUM, "mediantime", /*optional=*/true, "The block median time past"},
                {RPCResult::Type::NUM, "mediantxsize", /*optional=*/true, "Truncated median transaction size"},
                {RPCResult::Type::NUM, "minfee", /*optional=*/true, "Minimum fee in the block"},
                {RPCResult::Type::NUM, "minfeerate", /*optional=*/true, "Minimum feerate (in tokens per virtual byte)"},
                {RPCResult::Type::NUM, "mintxsize", /*optional=*/true, "Minimum transaction size"},
                {RPCResult::Type::NUM, "outs", /*optional=*/true, "The number of outputs"},
                {RPCResult::Type::NUM, "subsidy", /*optional=*/true, "The block subsidy"},
                {RPCResult::Type::NUM, "swtotal_size", /*optional=*/true, "Total size of all segwit transactions"},
                {RPCResult::Type::NUM, "swtotal_weight", /*optional=*/true, "Total weight of all segwit transactions"},
                {RPCResult::Type::NUM, "swtxs", /*optional=*/true, "The number of segwit transactions"},
                {RPCResult::Type::NUM, "time", /*optional=*/true, "The block time"},
                {RPCResult::Type::NUM, "total_out", /*optional=*/true,
                 "Total amount in all outputs (excluding coinbase and thus reward [ie subsidy + totalfee])"},
                {RPCResult::Type::NUM, "total_size", /*optional=*/true, "Total size of all non-coinbase transactions"},
                {RPCResult::Type::NUM, "total_weight", /*optional=*/true, "Total weight of all non-coinbase transactions"},
                {RPCResult::Type::NUM, "totalfee", /*optional=*/true, "The fee total"},
                {RPCResult::Type::NUM, "txs", /*optional=*/true, "The number of transactions (including coinbase)"},
                {RPCResult::Type::NUM, "utxo_increase", /*optional=*/true,
                 "The increase/decrease in the number of unspent outputs (not discounting op_return and similar)"},
                {RPCResult::Type::NUM, "utxo_size_inc", /*optional=*/true,
                 "The increase/decrease in size for the utxo index (not discounting op_return and similar)"},
                {RPCResult::Type::NUM, "utxo_increase_actual", /*optional=*/true,
                 "The increase/decrease in the number of unspent outputs, not counting unspendables"},
                {RPCResult::Type::NUM, "utxo_size_inc_actual", /*optional=*/true,
                 "The increase/decrease in size for the utxo index, not counting unspendables"},
            }},
        RPCHelpExamples{
            FormatCliHelpExample("getblockstats", R"('"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09"' '["minfeerate","avgfeerate"]')") +
            FormatCliHelpExample("getblockstats", R"(1000 '["minfeerate","avgfeerate"]')") +
            FormatRpcHelpExample("getblockstats", R"("00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09", ["minfeerate","avgfeerate"])") +
            FormatRpcHelpExample("getblockstats", R"(1000, ["minfeerate","avgfeerate"])")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            const CBlockIndex& pindex = *CHECK_NONFATAL(ParseHashOrHeight(request.params[0], chainman));

            // A set drops repeated names and fixes the order of the reply. An empty array leaves
            // it empty, just like an omitted argument, and so selects everything.
            std::set<std::string> stats;
            if (!request.params[1].IsNull()) {
                for (const UniValue& stat : request.params[1].AsArray().Values()) stats.insert(stat.AsString());
            }

            const CBlock block = ReadBlockForRpc(chainman, pindex);
            const CBlockUndo blockUndo = ReadBlockUndoForRpc(chainman.m_blockman, pindex);

            const BlockStatsSwitches on = SwitchesForSelection(stats);
            // Has to run before AddUpTransactions, which indexes the undo entries without checking
            // them. Selections that need no spent coins skip it.
            if (on.loop_inputs) CheckUndoFitsBlock(block, blockUndo);
            // Not const, because AllBlockStats sorts the lists inside it.
            BlockStatsTotals totals = AddUpTransactions(block, blockUndo, pindex, on);
            UniValue all =
                AllBlockStats(totals, pindex, static_cast<int64_t>(block.vtx.size()), chainman.GetConsensus());
            if (on.do_all) return all;
            return SelectedStats(all, stats);
        }};
}

} // namespace

void RegisterBlockStatsRpcCommands(CRPCCommandTable& table)
{
    // The table is handed the address of each entry, so static storage is needed to keep those
    // addresses valid after this function returns.
    static const CRPCCommand commands[]{
        {"blockchain", &getblockstats},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
