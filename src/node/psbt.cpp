// The analysis of a partially signed transaction: roles and missing items per input, then the fee
// and, with placeholder signatures where needed, the virtual size of the final transaction.

#include <node/psbt.h>

#include <coins/coins.h>
#include <consensus/amount.h>
#include <kernel/tx_verify.h>
#include <policy/policy.h>
#include <policy/settings.h>
#include <script/interpreter.h>
#include <script/modernsig.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <util/serialize.h>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

namespace node {
namespace {

/** The relay policy's standard script verification flags: they decide which signature operations
 *  of the spends count (P2SH and witness ones included). */
constexpr uint32_t STANDARD_VERIFY_FLAGS{0x7FFFDF};

/** An output no input can ever spend; the coin cache refuses to hold such outputs. */
bool IsUnspendableScript(const CScript& script)
{
    return (!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_SCRIPT_SIZE;
}

/** An ML-DSA output script (a single key or a policy) of a known kind. It names every key by its
 *  hash, and a key's holder signs it with the spent output alone, so an input spending it can
 *  lack only signatures. The signing road records none of them as missing: their 32-byte key
 *  hashes are no key ids. */
bool IsSignableModernScript(const CScript& script)
{
    const ModernScriptMatch match = MatchModernScript(script);
    if (!match) return false;
    return std::visit([](const auto& m) { return m.kind_object != nullptr; }, *match);
}

std::string InputInvalid(unsigned int index, const char* what)
{
    return "PSBT is not valid. Input " + std::to_string(index) + " " + what;
}

/** The sum of the output amounts, or none as soon as an amount or a partial sum leaves the
 *  money range. */
std::optional<CAmount> OutputSum(const CMutableTransaction& tx)
{
    CAmount sum = 0;
    for (const CTxOut& out : tx.vout) {
        if (!MoneyRange(out.nValue) || !MoneyRange(sum + out.nValue)) return std::nullopt;
        sum += out.nValue;
    }
    return sum;
}

/**
 * The virtual size of the final transaction, when every input is final or can be completed with
 * placeholder signatures. Finalises the remaining inputs of `psbt` (the analysis' own copy).
 */
std::optional<size_t> EstimateVirtualSize(PartiallySignedTransaction& psbt, const PrecomputedTransactionData& txdata)
{
    CMutableTransaction final_tx = *psbt.tx;
    CCoinsView empty_view;
    CCoinsViewCache coins{&empty_view};
    for (size_t i = 0; i < final_tx.vin.size(); ++i) {
        if (!PSBTInputSignedAndVerified(psbt, i, &txdata) &&
            !SignPsbtInput(EMPTY_SIGNING_PROVIDER, psbt, i, /*txdata=*/nullptr, /*sighash=*/1, /*out_sigdata=*/nullptr,
                           /*finalize=*/true)) {
            return std::nullopt;
        }
        CTxOut spent;
        if (!psbt.InputUtxo(spent, i)) return std::nullopt;
        const PSBTInput& input = psbt.inputs[i];
        final_tx.vin[i].scriptSig = input.final_scriptSig;
        final_tx.vin[i].scriptWitness = input.final_scriptwitness;
        coins.AddCoin(final_tx.vin[i].prevout, Coin{spent, /*height=*/1, /*coinbase=*/false}, /*possible_overwrite=*/true);
    }

    const CTransaction tx{final_tx};
    const int64_t sigop_cost = GetTransactionSigOpCost(tx, coins, STANDARD_VERIFY_FLAGS);
    int64_t weight = CheckedTransactionWeight(tx);
    const int32_t data_weight = WeightedSpentScriptCount(tx, coins, g_data_byte_weight.load(std::memory_order_relaxed));
    if (__builtin_add_overflow(weight, int64_t{data_weight}, &weight)) ThrowSizeOverflow();
    return static_cast<size_t>(VirtualSizeFromWeight(weight, sigop_cost, g_bytes_per_sigop.load(std::memory_order_relaxed)));
}

} // namespace

void PSBTAnalysis::SetInvalid(std::string err)
{
    estimated_vsize.reset();
    estimated_feerate.reset();
    fee.reset();
    inputs.clear();
    next = PSBTRole::CREATOR;
    error = std::move(err);
}

PSBTAnalysis AnalyzePSBT(PartiallySignedTransaction psbt)
{
    const CMutableTransaction& tx = *Assert(psbt.tx);
    PSBTAnalysis result;
    result.inputs.resize(tx.vin.size());
    const PrecomputedTransactionData txdata = PrecomputePsbtData(psbt);

    CAmount in_amount = 0;
    bool calc_fee = true;
    if (tx.vin.empty()) {
        result.next = PSBTRole::EXTRACTOR;
    } else {
        for (unsigned int i = 0; i < tx.vin.size(); ++i) {
            PSBTInputAnalysis& input = result.inputs[i];
            input.next = PSBTRole::EXTRACTOR;

            CTxOut utxo;
            if (psbt.InputUtxo(utxo, i)) {
                if (!MoneyRange(utxo.nValue) || !MoneyRange(in_amount + utxo.nValue)) {
                    result.SetInvalid(InputInvalid(i, "has invalid value"));
                    return result;
                }
                in_amount += utxo.nValue;
                input.has_utxo = true;
            } else {
                const CTransactionRef& prev_tx = psbt.inputs[i].non_witness_utxo;
                if (prev_tx && tx.vin[i].prevout.n >= prev_tx->vout.size()) {
                    result.SetInvalid(InputInvalid(i, "specifies invalid prevout"));
                    return result;
                }
                // Without the spent output nothing can be signed or verified: the updater must add
                // it first (signing would fail and report nothing missing, giving the same role).
                input.has_utxo = false;
                input.is_final = false;
                input.next = PSBTRole::UPDATER;
                calc_fee = false;
                continue;
            }

            if (IsUnspendableScript(utxo.scriptPubKey)) {
                result.SetInvalid(InputInvalid(i, "spends unspendable output"));
                return result;
            }

            if (PSBTInputSignedAndVerified(psbt, i, &txdata)) {
                input.is_final = true;
                continue;
            }
            input.is_final = false;
            SignatureData missing;
            if (SignPsbtInput(EMPTY_SIGNING_PROVIDER, psbt, i, &txdata, /*sighash=*/1, &missing, /*finalize=*/true)) {
                // The partial signatures present already complete it; the copy's input is final now.
                input.next = PSBTRole::FINALIZER;
                continue;
            }
            input.missing_pubkeys = std::move(missing.missing_pubkeys);
            input.missing_signatures = std::move(missing.missing_sigs);
            input.missing_redeem_script = missing.missing_redeem_script;
            input.missing_witness_script = missing.missing_witness_script;
            const bool only_signatures = input.missing_pubkeys.empty() && input.missing_redeem_script.IsNull() &&
                                         input.missing_witness_script.IsNull() && !input.missing_signatures.empty();
            input.next = only_signatures || IsSignableModernScript(utxo.scriptPubKey) ? PSBTRole::SIGNER : PSBTRole::UPDATER;
        }

        result.next = std::min_element(result.inputs.begin(), result.inputs.end(), [](const auto& a, const auto& b) {
                          return a.next < b.next;
                      })->next;
        Assert(result.next > PSBTRole::CREATOR);
        if (!calc_fee) return result;
    }

    const std::optional<CAmount> out_amount = OutputSum(tx);
    if (!out_amount) {
        result.SetInvalid("PSBT is not valid. Output amount invalid");
        return result;
    }
    result.fee = in_amount - *out_amount;

    if (const std::optional<size_t> vsize = EstimateVirtualSize(psbt, txdata)) {
        result.estimated_vsize = *vsize;
        result.estimated_feerate = CFeeRate{*result.fee, static_cast<uint32_t>(*vsize)};
    }
    return result;
}

} // namespace node
