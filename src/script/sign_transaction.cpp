// SignTransactionInputs: signs every input of a transaction it can and reports, per input, what
// went wrong.

#include <script/sign.h>

#include <limits>

#include <consensus/amount.h>

namespace sign_detail {
void (*g_precompute_hook)(const PrecomputedTransactionData&) = nullptr;
} // namespace sign_detail

namespace {

/** The amount a caller puts in a coin whose amount it does not know: the money limit. */
constexpr CAmount UNKNOWN_AMOUNT_MARKER = 2'100'000'000'000'000;

const Coin* FindUnspentCoin(const std::map<COutPoint, Coin>& coins, const COutPoint& prevout)
{
    const auto it = coins.find(prevout);
    if (it == coins.end() || it->second.IsSpent()) return nullptr;
    return &it->second;
}

bilingual_str VerificationMessage(ScriptError error)
{
    std::string text;
    if (error == SCRIPT_ERR_INVALID_STACK_OPERATION) {
        text = "Unable to sign input, invalid stack size (possibly missing key)";
    } else if (error == SCRIPT_ERR_SIG_NULLFAIL) {
        text = "CHECK(MULTI)SIG failing with non-zero signature (possibly need more signatures)";
    } else {
        text = ScriptErrorText(error);
    }
    return Untranslated(text);
}

} // namespace

bool SignTransactionInputs(CMutableTransaction& tx, const SigningProvider* provider,
                           const std::map<COutPoint, Coin>& coins, int hash_type,
                           std::map<int, bilingual_str>& input_errors,
                           std::optional<CAmount>* inputs_amount_sum, SighashRules rules)
{
    // One immutable copy and one precomputation serve every input's hashes and checks.
    const CTransaction tx_const(tx);
    PrecomputedTransactionData txdata;
    std::vector<CTxOut> spent_outputs;
    spent_outputs.reserve(tx.vin.size());
    for (const CTxIn& input : tx.vin) {
        const Coin* coin = FindUnspentCoin(coins, input.prevout);
        if (!coin) {
            spent_outputs.clear();
            break;
        }
        spent_outputs.push_back(coin->out);
    }
    txdata.Init(tx_const, std::move(spent_outputs), /*force=*/true);
    if (sign_detail::g_precompute_hook) sign_detail::g_precompute_hook(txdata);

    // Tracked while it holds a value; once emptied it stays empty.
    if (inputs_amount_sum) *inputs_amount_sum = CAmount{0};
    const auto drop_amount_sum = [&] {
        if (inputs_amount_sum) inputs_amount_sum->reset();
    };

    const bool single = (hash_type & ~SIGHASH_ANYONECANPAY) == SIGHASH_SINGLE;
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        CTxIn& input = tx.vin[i];
        const Coin* coin = FindUnspentCoin(coins, input.prevout);
        if (!coin) {
            drop_amount_sum();
            input_errors[i] = TranslateLiteral("Input not found or already spent");
            continue;
        }
        const CAmount amount = coin->out.nValue;
        const CScript& spent_script = coin->out.scriptPubKey;
        if (inputs_amount_sum && inputs_amount_sum->has_value()) {
            // Amounts come from callers (RPC prevtxs among them), so enough large ones could
            // overflow the sum: it is then not reported, as for any other unknown total.
            if (amount <= 0 || amount > std::numeric_limits<CAmount>::max() - **inputs_amount_sum) {
                drop_amount_sum();
            } else {
                **inputs_amount_sum += amount;
            }
        }

        const bool had_data = !input.scriptSig.empty() || !input.scriptWitness.stack.empty();
        SignatureData sigdata = DataFromTransaction(tx, i, coin->out, &txdata);

        // A SINGLE signature beyond the outputs commits to nothing; such inputs are only verified.
        if (!(single && i >= tx.vout.size())) {
            MutableTransactionSignatureCreator creator(tx, i, amount, &txdata, hash_type);
            creator.m_sighash_rules = rules;
            ProduceInputSignature(*provider, creator, spent_script, sigdata);
            if (!sigdata.witness) drop_amount_sum();
        }

        if (sigdata.complete || !had_data) {
            ApplySignatureToInput(input, sigdata);
        } else if (!txdata.m_spent_outputs_ready) {
            // The input's existing data cannot be read back whole (its signatures may commit to
            // other inputs' spent outputs), so overwriting it could lose signatures.
            input_errors[i] = TranslateLiteral(
                "Input already carries signature data that cannot be read back without the previous output of every "
                "input");
            continue;
        }

        if (amount == UNKNOWN_AMOUNT_MARKER && (!input.scriptWitness.stack.empty() || rules == SighashRules::UNIFIED)) {
            input_errors[i] = TranslateLiteral("Missing amount");
            continue;
        }

        if (sigdata.complete) {
            input_errors.erase(i);
            continue;
        }
        ScriptError error = SCRIPT_ERR_OK;
        const TransactionSignatureChecker checker(&tx_const, i, amount, txdata, MissingDataBehavior::FAIL);
        if (VerifyScript(input.scriptSig, spent_script, &input.scriptWitness, SIGNING_VERIFY_FLAGS, checker, &error)) {
            input_errors.erase(i);
        } else {
            input_errors[i] = VerificationMessage(error);
        }
    }
    return input_errors.empty();
}
