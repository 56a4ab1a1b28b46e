// The external-signer key manager: descriptors from the device, addresses shown on it, PSBTs
// signed by it.

#include <wallet/external_signer_scriptpubkeyman.h>

#include <common/args.h>
#include <common/signing_rules.h>
#include <kernel/chainparams_select.h>
#include <script/key_io.h>
#include <util/chaintype.h>
#include <util/time.h>
#include <util/translation.h>

#include <cassert>
#include <stdexcept>
#include <string>

namespace wallet {
ExternalSignerScriptPubKeyMan::~ExternalSignerScriptPubKeyMan() = default;

bool ExternalSignerScriptPubKeyMan::SetupDescriptor(WalletBatch& batch, std::unique_ptr<Descriptor> desc)
{
    LOCK(m_lock);
    assert(m_storage.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    assert(m_storage.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));
    ReplaceWalletDescriptor(WalletDescriptor{std::shared_ptr<Descriptor>{std::move(desc)}, GetTimeSeconds(), 0, 0, 0});
    if (!batch.StoreDescriptor(GetDescriptorId(), CopyWalletDescriptor())) {
        throw std::runtime_error(std::string{__func__} + ": writing descriptor failed");
    }
    TopUpWithDB(batch, 0);
    m_storage.ClearBlankWalletFlag(batch);
    return true;
}

util::Result<ExternalSigner> ExternalSignerScriptPubKeyMan::GetExternalSigner(std::optional<std::chrono::milliseconds> timeout)
{
    const std::string command = g_args.GetStringArg("-signer", "");
    if (command.empty()) return util::Error{Untranslated("restart halmiretd with -signer=<cmd>")};
    std::vector<ExternalSigner> signers;
    ExternalSigner::Enumerate(command, signers, ChainTypeToString(Params().GetChainType()), timeout);
    if (signers.empty()) return util::Error{Untranslated("No external signers found")};
    if (signers.size() > 1) {
        return util::Error{Untranslated("More than one external signer found. Please connect only one at a time.")};
    }
    return signers.front();
}

ExternalSigner ExternalSignerScriptPubKeyMan::GetExternalSignerOrThrow(std::optional<std::chrono::milliseconds> timeout)
{
    util::Result<ExternalSigner> signer = GetExternalSigner(timeout);
    if (!signer) throw std::runtime_error(util::ErrorString(signer).original);
    return *signer;
}

util::Result<void> ExternalSignerScriptPubKeyMan::DisplayAddress(const CTxDestination& dest, const ExternalSigner& signer,
                                                                 std::optional<std::chrono::milliseconds> timeout) const
{
    const CScript script = ScriptForDestination(dest);
    const std::unique_ptr<SigningProvider> provider = SolvingProvider(script);
    // Callers pass addresses of this manager, but a descriptor cannot be inferred from nothing.
    if (!provider) return util::Error{Untranslated("Unable to display address: no solving data for this address")};
    const std::string descriptor = InferDescriptorFromScript(script, *provider)->ToString();

    return CheckDisplayAddressAnswer(signer.DisplayAddress(descriptor, timeout), DestinationToAddress(dest));
}

util::Result<void> CheckDisplayAddressAnswer(const UniValue& answer, const std::string& address)
{
    if (const UniValue& error = answer["error"]; error.IsStr()) {
        return util::Error{tinyformat::FormatBilingual(TranslateLiteral("Signer returned error: %s"), error.GetValStr())};
    }
    const UniValue& echoed = answer["address"];
    if (!echoed.IsStr()) return util::Error{TranslateLiteral("Signer did not echo address")};
    if (echoed.GetValStr() != address) {
        return util::Error{
            tinyformat::FormatBilingual(TranslateLiteral("Signer echoed unexpected address %s"), echoed.GetValStr())};
    }
    return {};
}

std::optional<common::PSBTError> ExternalSignerScriptPubKeyMan::FillPSBT(PartiallySignedTransaction& psbt,
                                                                         const PrecomputedTransactionData& txdata,
                                                                         int sighash_type, bool sign, bool bip32derivs,
                                                                         int* n_signed, bool finalize,
                                                                         std::vector<bilingual_str>* warnings) const
{
    if (!sign) {
        return DescriptorScriptPubKeyMan::FillPSBT(psbt, txdata, sighash_type, false, bip32derivs, n_signed, finalize,
                                                   nullptr);
    }
    bool complete = true;
    for (const PSBTInput& input : psbt.inputs) complete &= PSBTInputIsSigned(input);
    if (complete) return std::nullopt;

    if (CurrentSigningRules() == SighashRules::UNIFIED) {
        const bilingual_str warning = TranslateLiteral(
            "External signer cannot produce an opt-in signature. Signing under the legacy rules, so this transaction "
            "carries no replay protection.");
        LogWarning("%s\n", warning.original);
        if (warnings) warnings->push_back(warning);
    }
    const util::Result<ExternalSigner> signer = GetExternalSigner();
    if (!signer) {
        LogWarning("%s", util::ErrorString(signer).original);
        return common::PSBTError::SIGNER_NOT_FOUND;
    }
    std::string failure;
    if (!signer->SignTransaction(psbt, failure)) {
        LogWarning("Failed to sign: %s\n", failure);
        return common::PSBTError::SIGNER_FAILED;
    }
    if (finalize) FinalizePsbt(psbt);
    return std::nullopt;
}

} // namespace wallet
