// The shared PSBT-filling loop and the signing of a key-store manager.

#include <wallet/keystore_signing.h>

#include <common/signing_rules.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <wallet/scriptpubkeyman.h>

#include <stdexcept>
#include <variant>

namespace wallet {

bool SighashTypesMatch(int stored, int requested)
{
    // Unless the unified rules are in force and at least one side carries the flag, nothing is
    // normalised: a stored 0 and a requested SIGHASH_ALL then count as different.
    if (CurrentSigningRules() != SighashRules::UNIFIED || ((stored | requested) & SIGHASH_UNIFIED) == 0) {
        return stored == requested;
    }
    // The zero test comes before the flag is cleared. So 0 matches SIGHASH_ALL | SIGHASH_UNIFIED,
    // as both become SIGHASH_ALL, but a bare SIGHASH_UNIFIED becomes 0 and does not match
    // SIGHASH_ALL.
    const auto normal = [](int type) { return type == 0 ? int{SIGHASH_ALL} : (type & ~int{SIGHASH_UNIFIED}); };
    return normal(stored) == normal(requested);
}

std::optional<common::PSBTError> FillPsbtWith(PartiallySignedTransaction& psbt, const PrecomputedTransactionData& txdata,
                                             int sighash_type, bool sign, bool bip32derivs, int* n_signed,
                                             bool finalize, const PsbtInputProvider& input_provider,
                                             const PsbtOutputProvider& output_provider)
{
    // Reset before any return, so the caller reads 0 even when there is no transaction to work on.
    if (n_signed) *n_signed = 0;
    if (!psbt.tx) return std::nullopt;
    const CMutableTransaction& tx = *psbt.tx;
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        const PSBTInput& input = psbt.inputs.at(i);
        if (PSBTInputIsSigned(input)) continue;
        // Checked before the provider is asked for, and only when signing: a pass that merely
        // fills in data accepts any stored type.
        if (sign && input.sighash && !SighashTypesMatch(*input.sighash, sighash_type)) {
            return common::PSBTError::SIGHASH_VALUE_MISMATCH;
        }
        std::optional<common::PSBTError> error;
        const std::unique_ptr<SigningProvider> provider = input_provider(input, tx.vin[i], error);
        // The error must be looked at before the null check, because a callback that fails also
        // returns null; in the other order the failure would pass as a skipped input.
        if (error) return error;
        if (!provider) continue;
        // Holds only a raw pointer, so `provider` has to stay alive until the signing call is
        // done.
        const HidingSigningProvider hiding{provider.get(), /*hide_secrets=*/!sign, /*hide_origins=*/!bip32derivs};
        SignPsbtInput(hiding, psbt, static_cast<int>(i), &txdata, sighash_type, nullptr, finalize);
        // The input is read again after the call to see whether it became signed. Without `sign`,
        // three inputs of which one was already signed and one had no provider give a count of 1.
        if (n_signed && (!sign || PSBTInputIsSigned(psbt.inputs.at(i)))) ++*n_signed;
    }
    // Reached only when no input stopped the fill, so after an error the outputs are untouched.
    for (unsigned int i = 0; i < tx.vout.size(); ++i) {
        const std::unique_ptr<SigningProvider> provider = output_provider(tx.vout[i].scriptPubKey);
        if (!provider) continue;
        const HidingSigningProvider hiding{provider.get(), /*hide_secrets=*/true, /*hide_origins=*/!bip32derivs};
        UpdatePSBTOutput(hiding, psbt, static_cast<int>(i));
    }
    return std::nullopt;
}

bool SignInputsFromKeyStore(const SigningProvider& store, CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins,
                            int sighash, std::map<int, bilingual_str>& input_errors,
                            std::optional<CAmount>* spent_total)
{
    return SignTransactionInputs(tx, &store, coins, sighash, input_errors, spent_total, CurrentSigningRules());
}

std::optional<common::PSBTError> FillPSBTFromKeyStore(const SigningProvider& store, PartiallySignedTransaction& psbt,
                                                     const PrecomputedTransactionData& txdata, int sighash_type,
                                                     bool sign, bool bip32derivs, int* n_signed, bool finalize)
{
    // A pass-through view, so that the loop may own what it signs with.
    const auto view = [&store] { return std::make_unique<HidingSigningProvider>(&store, false, false); };
    const auto for_input = [&](const PSBTInput& input, const CTxIn& txin,
                               std::optional<common::PSBTError>& error) -> std::unique_ptr<SigningProvider> {
        // Guards later lookups of the spent output: with two outputs in the previous transaction,
        // indexes 0 and 1 pass and 2 stops the fill.
        if (input.non_witness_utxo && txin.prevout.n >= input.non_witness_utxo->vout.size()) {
            error = common::PSBTError::INPUTS_MISSING;
            return nullptr;
        }
        // With neither kind of UTXO the input is skipped without an error and is not counted.
        if (!input.non_witness_utxo && input.witness_utxo.IsNull()) return nullptr;
        return view();
    };
    const auto for_output = [&](const CScript&) -> std::unique_ptr<SigningProvider> { return view(); };
    return FillPsbtWith(psbt, txdata, sighash_type, sign, bip32derivs, n_signed, finalize, for_input, for_output);
}

SigningResult SignMessageFromKeyStore(const ScriptPubKeyMan& spkm, const SigningProvider& store,
                                      MessageSignatureFormat format, const std::string& message,
                                      const CTxDestination& dest, std::string& signature)
{
    // Branches off before the destination is examined, so the key-hash requirement below binds
    // only the legacy format.
    if (format != MessageSignatureFormat::LEGACY) return spkm.SignMessageBIP322(format, &store, message, dest, signature);
    const PKHash* pkhash = std::get_if<PKHash>(&dest);
    if (!pkhash) return SigningResult::KEY_NOT_AVAILABLE;
    CKey key;
    if (!store.GetKey(KeyIdOfPKHash(*pkhash), key)) return SigningResult::KEY_NOT_AVAILABLE;
    return SignMessageCompact(key, message, signature) ? SigningResult::OK : SigningResult::SIGN_FAILED;
}

} // namespace wallet
