// Signing through the wallet: solving data for a script, signing the wallet's own transactions,
// filling (and signing) a PSBT with what every key manager knows, and signing a message with the
// manager that can solve its destination.
//
// Descriptor managers sign together: their providers for the spent outputs are merged and every
// input is signed once, so that a script whose keys live in several descriptors (an ML-DSA k-of-n
// policy, say) completes in one pass.

#include <wallet/wallet.h>

#include <common/signing_rules.h>
#include <psbt.h>
#include <script/mldsa_memo.h>
#include <script/signingprovider.h>
#include <wallet/scriptpubkeyman_legacy.h>

#include <algorithm>
#include <vector>

namespace wallet {

const ScriptPubKeyMan* CWallet::SolvingManagerForScript(const CScript& script, SignatureData& sigdata) const
{
    if (const auto it = m_script_spk_cache.find(script); it != m_script_spk_cache.end()) {
        // A listed manager produced the script, so it can always solve it.
        return it->second.at(0);
    }
    if (LegacyScriptPubKeyMan* legacy = LegacyKeyManager(); legacy && legacy->CanProvideSolvingData(script, sigdata)) {
        return legacy;
    }
    return nullptr;
}

std::unique_ptr<SigningProvider> CWallet::SolvingDataForScriptWith(const CScript& script, SignatureData& sigdata) const
{
    const ScriptPubKeyMan* spkm = SolvingManagerForScript(script, sigdata);
    return spkm ? spkm->SolvingProvider(script) : nullptr;
}

std::unique_ptr<SigningProvider> CWallet::SolvingDataForScript(const CScript& script) const
{
    SignatureData sigdata;
    return SolvingDataForScriptWith(script, sigdata);
}

std::optional<std::string> CWallet::InferredDescriptorText(const CScript& script) const
{
    SignatureData sigdata;
    const ScriptPubKeyMan* spkm = SolvingManagerForScript(script, sigdata);
    return spkm ? spkm->InferredDescriptorText(script) : std::nullopt;
}

bool CWallet::SignTransactionInPlace(CMutableTransaction& tx) const
{
    std::map<COutPoint, Coin> coins;
    for (const CTxIn& input : tx.vin) {
        const auto it = mapWallet.find(input.prevout.hash.ToUint256());
        if (it == mapWallet.end() || input.prevout.n >= it->second.tx->vout.size()) return false;
        const CWalletTx& spent = it->second;
        const auto* confirmed = std::get_if<TxStateConfirmed>(&spent.m_state);
        const int height = confirmed ? confirmed->confirmed_block_height : 0;
        coins.emplace(input.prevout, Coin{spent.tx->vout[input.prevout.n], height, spent.IsCoinBase()});
    }
    std::map<int, bilingual_str> input_errors;
    return SignInputs(tx, coins, /*sighash=*/0, input_errors);
}

bool CWallet::SignInputs(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                         std::map<int, bilingual_str>& input_errors, std::optional<CAmount>* spent_total) const
{
    FlatSigningProvider keys;
    bool any_descriptor = false;
    for (ScriptPubKeyMan* spkm : AllKeyManagers()) {
        const auto* desc_spkm = dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm);
        if (!desc_spkm) continue;
        any_descriptor = true;
        for (const auto& [outpoint, coin] : coins) {
            if (auto provider = desc_spkm->GetSigningProvider(coin.out.scriptPubKey, /*include_private=*/true)) {
                keys.MergeFrom(std::move(*provider));
            }
        }
    }
    if (any_descriptor) {
        return SignTransactionInputs(tx, &keys, coins, sighash, input_errors, spent_total, CurrentSigningRules());
    }
    for (ScriptPubKeyMan* spkm : AllKeyManagers()) {
        if (spkm->SignInputs(tx, coins, sighash, input_errors, spent_total)) return true;
    }
    return false;
}

std::optional<common::PSBTError> CWallet::FillPSBT(PartiallySignedTransaction& psbt, bool& complete, int sighash,
                                                   bool sign, bool bip32derivs, int* n_signed, bool finalize,
                                                   std::vector<bilingual_str>* errors) const
{
    if (n_signed) *n_signed = 0;
    LOCK(m_wallet_mutex);
    const CMutableTransaction& tx = *psbt.tx;

    // Our copies of the spent transactions, for inputs that still need them.
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        PSBTInput& input = psbt.inputs.at(i);
        if (PSBTInputIsSigned(input) || input.non_witness_utxo) continue;
        if (const auto it = mapWallet.find(tx.vin[i].prevout.hash.ToUint256()); it != mapWallet.end()) {
            input.non_witness_utxo = it->second.tx;
        }
    }

    std::vector<CTxOut> spent_outputs(tx.vin.size());
    std::vector<bool> have(tx.vin.size(), false);
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        if (psbt.InputUtxo(spent_outputs[i], i)) have[i] = true;
    }

    // The signature hashes cover every spent output: ask the node for the ones the PSBT lacks.
    if (sign && m_chain) {
        std::map<COutPoint, Coin> coins;
        for (size_t i = 0; i < tx.vin.size(); ++i) {
            if (!have[i]) coins.emplace(tx.vin[i].prevout, Coin{});
        }
        if (!coins.empty()) {
            m_chain->fillCoins(coins);
            for (size_t i = 0; i < tx.vin.size(); ++i) {
                if (have[i]) continue;
                const auto it = coins.find(tx.vin[i].prevout);
                if (it == coins.end() || it->second.out.nValue == -1) continue;
                spent_outputs[i] = it->second.out;
                have[i] = true;
                psbt.inputs[i].witness_utxo = it->second.out;
            }
        }
    }

    const bool have_all = std::find(have.begin(), have.end(), false) == have.end();
    if (!have_all && sign) return common::PSBTError::INPUTS_MISSING;

    // Signing checks every ML-DSA signature it makes, and the completeness test below checks it
    // again over the same data: the memo lets the second check take the first one's answer.
    MlDsaVerificationMemo memo;
    PrecomputedTransactionData txdata;
    if (have_all) txdata.Init(tx, std::move(spent_outputs), /*force=*/true);
    txdata.m_mldsa_memo = &memo;

    for (ScriptPubKeyMan* spkm : AllKeyManagers()) {
        int manager_signed = 0;
        if (const auto error = spkm->FillPSBT(psbt, txdata, sighash, sign, bip32derivs, &manager_signed, finalize, errors)) {
            return error;
        }
        if (n_signed) *n_signed += manager_signed;
    }

    RemoveUnneededNonWitnessUtxos(psbt, sighash);

    complete = true;
    for (size_t i = 0; i < psbt.inputs.size(); ++i) {
        complete &= PSBTInputSignedAndVerified(psbt, i, &txdata);
    }
    return std::nullopt;
}

SigningResult CWallet::SignMessageWithKey(MessageSignatureFormat format, const std::string& message,
                                          const CTxDestination& dest, std::string& signature) const
{
    const CScript script = ScriptForDestination(dest);
    // The whole walk under the wallet lock: an import may add a manager meanwhile.
    LOCK(m_wallet_mutex);
    for (const auto& [id, spkm] : m_spk_managers) {
        SignatureData sigdata;
        if (spkm->CanProvideSolvingData(script, sigdata)) return spkm->SignMessageText(format, message, dest, signature);
    }
    return SigningResult::KEY_NOT_AVAILABLE;
}

} // namespace wallet
