// Replacing an unconfirmed wallet transaction at a higher fee rate.

#include <wallet/feebumper.h>

#include <consensus/consensus.h>
#include <interfaces/chain.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <psbt.h>
#include <script/interpreter.h>
#include <script/sighash.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/serialize.h>
#include <util/tinyformat.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/receive.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <variant>

namespace wallet::feebumper {
namespace {

/** The flags a standard transaction's inputs are verified with. */
constexpr unsigned int WEIGHING_VERIFY_FLAGS{0x7FFFDF};

template <typename... Args>
BumpResult Refuse(std::vector<bilingual_str>& errors, BumpResult result, const char* fmt, const Args&... args)
{
    errors.push_back(Untranslated(tinyformat::format(fmt, args...)));
    return result;
}

/** Checks the caller's rate against what the pool and the wallet require for `vsize`. */
BumpResult CheckFeeRate(const CWallet& wallet, const CFeeRate& rate, int64_t vsize, const std::vector<COutPoint>& reused,
                        CAmount old_fee, std::vector<bilingual_str>& errors)
{
    interfaces::Chain& chain = wallet.chain();
    const CFeeRate pool_min = chain.mempoolMinimumFeeRate();
    if (pool_min > rate) {
        return Refuse(errors, BumpResult::WALLET_ERROR,
                      "New fee rate (%s) is lower than the minimum fee rate (%s) to get into the mempool -- ",
                      FormatCoinAmount(rate.GetFeePerK()), FormatCoinAmount(pool_min.GetFeePerK()));
    }
    const std::optional<CAmount> ancestor_fee = chain.bumpFeeTotal(reused, rate);
    if (!ancestor_fee) {
        return Refuse(errors, BumpResult::WALLET_ERROR,
                      "Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster of "
                      "unconfirmed transactions.");
    }
    const uint32_t size = static_cast<uint32_t>(std::max<int64_t>(vsize, 0));
    const CAmount new_total = rate.FeeForSize(size) + *ancestor_fee;
    const CAmount incremental = chain.incrementalRelayFeeRate().FeeForSize(size);
    if (new_total < old_fee + incremental) {
        return Refuse(errors, BumpResult::INVALID_PARAMETER,
                      "Insufficient total fee %s, must be at least %s (oldFee %s + incrementalFee %s)",
                      FormatCoinAmount(new_total), FormatCoinAmount(old_fee + incremental), FormatCoinAmount(old_fee),
                      FormatCoinAmount(incremental));
    }
    const CAmount required = RequiredFee(wallet, size);
    if (new_total < required) {
        return Refuse(errors, BumpResult::INVALID_PARAMETER,
                      "Insufficient total fee (cannot be less than required fee %s)", FormatCoinAmount(required));
    }
    if (new_total > wallet.m_default_max_tx_fee) {
        return Refuse(errors, BumpResult::WALLET_ERROR,
                      "Specified or calculated fee %s is too high (cannot be higher than -maxtxfee %s)",
                      FormatCoinAmount(new_total), FormatCoinAmount(wallet.m_default_max_tx_fee));
    }
    return BumpResult::OK;
}

} // namespace

void SignatureWeights::AddSigWeight(size_t size, SigVersion sigversion)
{
    switch (sigversion) {
    case SigVersion::BASE:
        m_count += WITNESS_SCALE_FACTOR;
        m_weight += WITNESS_SCALE_FACTOR * static_cast<int64_t>(size);
        return;
    case SigVersion::WITNESS_V0:
        m_count += 1;
        m_weight += static_cast<int64_t>(size);
        return;
    case SigVersion::TAPROOT:
    case SigVersion::TAPSCRIPT:
        Assert(false);
        return;
    }
}

bool SignatureWeightChecker::CheckECDSASignature(const std::vector<unsigned char>& sig,
                                                 const std::vector<unsigned char>& pubkey, const CScript& script_code,
                                                 SigVersion sigversion, SighashRules rules) const
{
    const bool valid = m_checker.CheckECDSASignature(sig, pubkey, script_code, sigversion, rules);
    if (valid) m_weights.AddSigWeight(sig.size(), sigversion);
    return valid;
}

bool SignatureWeightChecker::CheckUnifiedWitnessKeySpend(std::span<const unsigned char> program,
                                                         const std::vector<std::vector<unsigned char>>& witness) const
{
    // The interpreter judges a P2WPKH spend in one call, so its signature is checked here once
    // more on its own, only to be counted.
    if (program.size() == 20 && witness.size() == 2) {
        CheckECDSASignature(witness[0], witness[1], CScript(), SigVersion::WITNESS_V0, SighashRules::UNIFIED_ON);
    }
    return m_checker.CheckUnifiedWitnessKeySpend(program, witness);
}

BumpResult CheckBumpPreconditions(const CWallet& wallet, const CWalletTx& wtx, bool require_mine,
                                  std::vector<bilingual_str>& errors)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    if (wallet.TxOutputsSpentInWallet(*wtx.tx)) {
        return Refuse(errors, BumpResult::INVALID_PARAMETER, "Transaction has descendants in the wallet");
    }
    if (wallet.chain().hasMempoolDescendants(wtx.GetHash())) {
        return Refuse(errors, BumpResult::INVALID_PARAMETER, "Transaction has descendants in the mempool");
    }
    if (wallet.GetTxDepthInMainChain(wtx) != 0) {
        return Refuse(errors, BumpResult::WALLET_ERROR,
                      "Transaction has been mined, or is conflicted with a mined transaction");
    }
    if (const auto it = wtx.mapValue.find("replaced_by_txid"); it != wtx.mapValue.end()) {
        return Refuse(errors, BumpResult::WALLET_ERROR, "Cannot bump transaction %s which was already bumped by transaction %s",
                      wtx.GetHash().GetHex(), it->second);
    }
    if (require_mine) {
        const isminefilter filter = wallet.LegacyKeyManager() && wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)
                                        ? ISMINE_WATCH_ONLY
                                        : ISMINE_SPENDABLE;
        if (!AllInputsMine(wallet, *wtx.tx, filter)) {
            return Refuse(errors, BumpResult::WALLET_ERROR, "Transaction contains inputs that don't belong to this wallet");
        }
    }
    return BumpResult::OK;
}

bool CanBump(const CWallet& wallet, const Txid& txid)
{
    LOCK(wallet.m_wallet_mutex);
    const CWalletTx* wtx = wallet.FindWalletTx(txid);
    if (!wtx) return false;
    std::vector<bilingual_str> errors;
    return CheckBumpPreconditions(wallet, *wtx, /*require_mine=*/true, errors) == BumpResult::OK;
}

BumpResult CreateFeeRateBump(CWallet& wallet, const Txid& txid, const CCoinControl& coin_control,
                             std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                             CMutableTransaction& mtx, bool require_mine, const std::vector<CTxOut>& new_outputs,
                             std::optional<uint32_t> original_change_index)
{
    if (!new_outputs.empty() && original_change_index) {
        return Refuse(errors, BumpResult::INVALID_PARAMETER,
                      "The options 'outputs' and 'original_change_index' are incompatible. You can only either specify "
                      "a new set of outputs, or designate a change output to be recycled.");
    }

    CCoinControl new_coin_control{coin_control};
    LOCK(wallet.m_wallet_mutex);
    errors.clear();

    const CWalletTx* found = wallet.FindWalletTx(txid);
    if (!found) return Refuse(errors, BumpResult::INVALID_ADDRESS_OR_KEY, "Invalid or non-wallet transaction id");
    const CWalletTx& wtx = *found;
    const CTransaction& old_tx = *wtx.tx;

    if (original_change_index && *original_change_index >= old_tx.vout.size()) {
        return Refuse(errors, BumpResult::INVALID_PARAMETER, "Change position is out of range");
    }

    std::map<COutPoint, Coin> coins;
    for (const CTxIn& txin : old_tx.vin) coins.emplace(txin.prevout, Coin{});
    wallet.chain().fillCoins(coins);

    CAmount input_total{0};
    std::vector<CTxOut> spent_outputs;
    spent_outputs.reserve(old_tx.vin.size());
    for (const CTxIn& txin : old_tx.vin) {
        const Coin& coin = coins.at(txin.prevout);
        if (coin.out.IsNull()) {
            return Refuse(errors, BumpResult::MISC_ERROR, "%s:%u is already spent", txin.prevout.hash.GetHex(),
                          txin.prevout.n);
        }
        PreselectedInput& preset = new_coin_control.SelectInput(txin.prevout);
        if (wallet.IsMineOutPoint(txin.prevout) == ISMINE_NO) preset.SetTxOut(coin.out);
        input_total += coin.out.nValue;
        spent_outputs.push_back(coin.out);
    }

    // Inputs the wallet cannot sign keep the signatures they have; weigh them as they are, plus
    // room for each signature to be of the largest size.
    PrecomputedTransactionData txdata;
    txdata.Init(old_tx, std::vector<CTxOut>{spent_outputs}, /*force=*/true);
    for (unsigned int i = 0; i < old_tx.vin.size(); ++i) {
        const CTxIn& txin = old_tx.vin[i];
        if (!new_coin_control.IsExternalInput(txin.prevout)) continue;
        CheckedSizeCounter measured;
        measured << txin;
        CheckedSizeCounter witness_size;
        witness_size << txin.scriptWitness.stack;
        const int64_t weight =
            static_cast<int64_t>(measured.size()) * WITNESS_SCALE_FACTOR + static_cast<int64_t>(witness_size.size());

        SignatureWeights weights;
        const TransactionSignatureChecker plain{&old_tx, i, spent_outputs[i].nValue, txdata, MissingDataBehavior::FAIL};
        const SignatureWeightChecker checker{weights, plain};
        VerifyScript(txin.scriptSig, spent_outputs[i].scriptPubKey, &txin.scriptWitness, WEIGHING_VERIFY_FLAGS, checker);
        new_coin_control.SetInputWeight(txin.prevout,
                                        weight + MAX_WEIGHED_SIGNATURE_SIZE * weights.m_count - weights.m_weight);
    }

    if (const BumpResult result = CheckBumpPreconditions(wallet, wtx, require_mine, errors); result != BumpResult::OK) {
        return result;
    }

    old_fee = input_total;
    for (const CTxOut& out : old_tx.vout) old_fee -= out.nValue;

    const std::vector<CTxOut>& outputs = new_outputs.empty() ? old_tx.vout : new_outputs;
    std::vector<CRecipient> recipients;
    CAmount outputs_total{0};
    for (size_t i = 0; i < outputs.size(); ++i) {
        const CTxOut& out = outputs[i];
        CTxDestination dest{CNoDestination{}};
        ExtractDestination(out.scriptPubKey, dest);
        const bool is_change = original_change_index ? i == *original_change_index : OutputIsChange(wallet, out);
        if (is_change) {
            new_coin_control.m_change_destination = dest;
        } else {
            recipients.push_back(CRecipient{dest, out.nValue, /*subtract_fee=*/false});
        }
        outputs_total += out.nValue;
    }

    if (recipients.empty()) {
        if (std::holds_alternative<CNoDestination>(new_coin_control.m_change_destination)) {
            return Refuse(errors, BumpResult::INVALID_PARAMETER,
                          "Unable to create transaction. Transaction must have at least one recipient");
        }
        recipients.push_back(CRecipient{new_coin_control.m_change_destination, outputs_total, /*subtract_fee=*/true});
        new_coin_control.m_change_destination = CNoDestination{};
    }

    if (coin_control.m_fee_rate) {
        CMutableTransaction sized{old_tx};
        for (CTxIn& txin : sized.vin) {
            txin.scriptSig.clear();
            txin.scriptWitness.SetNull();
        }
        sized.vout = outputs;
        const int64_t vsize = CalculateMaximumSignedTxSize(CTransaction{sized}, wallet, &new_coin_control).vsize;
        std::vector<COutPoint> reused;
        for (const CTxIn& txin : old_tx.vin) reused.push_back(txin.prevout);
        if (const BumpResult result = CheckFeeRate(wallet, *coin_control.m_fee_rate, vsize, reused, old_fee, errors);
            result != BumpResult::OK) {
            return result;
        }
    } else {
        const CFeeRate old_rate{old_fee, static_cast<uint32_t>(GetTransactionVirtualSize(old_tx, 0, 0))};
        const CAmount step = std::max(wallet.chain().incrementalRelayFeeRate().GetFeePerK(), WALLET_INCREMENTAL_RELAY_FEE);
        const CFeeRate raised{old_rate.GetFeePerK() + 1 + step};
        new_coin_control.m_fee_rate = std::max(MinimumTxFeeRate(wallet, new_coin_control, nullptr), raised);
    }

    for (const CTxIn& txin : old_tx.vin) new_coin_control.SelectInput(txin.prevout);
    new_coin_control.m_add_inputs = true;
    new_coin_control.m_min_conf = 1;

    auto created = CreateTransaction(wallet, recipients, std::nullopt, new_coin_control, /*sign=*/false);
    if (!created) {
        errors.push_back(Untranslated("Unable to create transaction.") + Untranslated(" ") + util::ErrorString(created));
        return BumpResult::WALLET_ERROR;
    }
    new_fee = created->fee;
    mtx = CMutableTransaction{*created->tx};
    return BumpResult::OK;
}

bool SignBump(CWallet& wallet, CMutableTransaction& mtx)
{
    LOCK(wallet.m_wallet_mutex);
    if (!wallet.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) return wallet.SignTransactionInPlace(mtx);

    PartiallySignedTransaction psbt{mtx};
    bool complete{false};
    // An error of this pass, which only adds the derivation paths, shows again in the signing one.
    (void)wallet.FillPSBT(psbt, complete, /*sighash=*/1, /*sign=*/false, /*bip32derivs=*/true);
    if (wallet.FillPSBT(psbt, complete, /*sighash=*/1, /*sign=*/true, /*bip32derivs=*/false)) return false;
    return FinalizeAndExtractPSBT(psbt, mtx);
}

BumpResult CommitBump(CWallet& wallet, const Txid& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors,
                      Txid& bumped_txid)
{
    LOCK(wallet.m_wallet_mutex);
    if (!errors.empty()) return BumpResult::MISC_ERROR;

    const CWalletTx* old_wtx = txid.IsNull() ? nullptr : wallet.FindWalletTx(txid);
    if (!old_wtx) return Refuse(errors, BumpResult::MISC_ERROR, "Invalid or non-wallet transaction id");
    if (const BumpResult result = CheckBumpPreconditions(wallet, *old_wtx, /*require_mine=*/false, errors);
        result != BumpResult::OK) {
        return result;
    }

    CTransactionRef tx = MakeTransactionRef(std::move(mtx));
    mapValue_t map_value = old_wtx->mapValue;
    map_value["replaces_txid"] = old_wtx->GetHash().GetHex();
    const std::vector<std::pair<std::string, std::string>> order_form = old_wtx->vOrderForm;

    bilingual_str warning;
    try {
        wallet.CommitTransaction(tx, std::move(map_value), order_form, &warning);
    } catch (const std::runtime_error& e) {
        // Nothing was stored: marking the original replaced would hide a transaction that is
        // still the only one.
        return Refuse(errors, BumpResult::WALLET_ERROR, "%s", e.what());
    }
    if (!warning.empty()) errors.push_back(warning);

    bumped_txid = tx->GetHash();
    if (!wallet.MarkReplaced(txid.ToUint256(), bumped_txid.ToUint256())) {
        errors.push_back(Untranslated("Created new bumpfee transaction but could not mark the original transaction as replaced"));
    }
    return BumpResult::OK;
}

} // namespace wallet::feebumper
