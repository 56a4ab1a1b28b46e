// Signing for the legacy key store: transaction inputs, PSBTs and messages, all through the
// shared key-store helpers, with the store itself as the source of keys and scripts.

#include <wallet/keystore_signing.h>
#include <wallet/scriptpubkeyman_legacy.h>

namespace wallet {

std::unique_ptr<SigningProvider> LegacyDataSPKM::SolvingProvider(const CScript& /*script*/) const
{
    return std::make_unique<LegacySigningProvider>(*this);
}

bool LegacyDataSPKM::SignInputs(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                                std::map<int, bilingual_str>& input_errors,
                                std::optional<CAmount>* spent_total) const
{
    return SignInputsFromKeyStore(*this, tx, coins, sighash, input_errors, spent_total);
}

SigningResult LegacyDataSPKM::SignMessageText(MessageSignatureFormat format, const std::string& message,
                                              const CTxDestination& dest, std::string& signature) const
{
    return SignMessageFromKeyStore(*this, *this, format, message, dest, signature);
}

std::optional<common::PSBTError> LegacyDataSPKM::FillPSBT(PartiallySignedTransaction& psbt,
                                                          const PrecomputedTransactionData& txdata, int sighash_type,
                                                          bool sign, bool bip32derivs, int* n_signed, bool finalize,
                                                          std::vector<bilingual_str>* /*warnings*/) const
{
    return FillPSBTFromKeyStore(*this, psbt, txdata, sighash_type, sign, bip32derivs, n_signed, finalize);
}

} // namespace wallet
