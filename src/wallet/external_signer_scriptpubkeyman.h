#ifndef HALMIRET_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H
#define HALMIRET_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H

// The key manager of a wallet whose keys live on an external signer (a hardware device reached
// through the -signer program). It is a descriptor manager that is handed its descriptor by the
// device instead of generating one, that shows addresses on the device, and that sends PSBTs to
// the device instead of signing them; everything else is the descriptor manager's.
//
// The device is looked up afresh (by running the enumeration) on every signing and show-address
// request; nothing about it is kept. The signer program runs synchronously on the caller's thread
// and no manager lock is held while it runs. Its answers are outside data: only string members
// are read from them, and an echoed address must match byte for byte.

#include <external_signer.h>
#include <util/result.h>
#include <wallet/scriptpubkeyman.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

class ExternalSignerScriptPubKeyMan : public DescriptorScriptPubKeyMan
{
public:
    using DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan;
    ~ExternalSignerScriptPubKeyMan() override;

    /** Takes `desc` as this manager's descriptor (replacing any earlier one), writes it through
     *  `batch`, tops up and clears the wallet's blank flag. The wallet must be a descriptor wallet
     *  of an external signer. Always true; throws std::runtime_error when the write fails. */
    bool SetupDescriptor(WalletBatch& batch, std::unique_ptr<Descriptor> desc);

    /** The one signer the -signer program enumerates. Errors: no -signer, none found, several
     *  found. An exception of the enumeration passes through; with a `timeout`, a program still
     *  running after it is killed and the enumeration throws. */
    static util::Result<ExternalSigner> GetExternalSigner(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    /** As GetExternalSigner; the error is thrown as std::runtime_error with its English text. */
    static ExternalSigner GetExternalSignerOrThrow(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    /** Shows `dest` on the device and checks that the device echoes exactly that address. The
     *  `timeout` bounds the signer's run as in GetExternalSigner. */
    util::Result<void> DisplayAddress(const CTxDestination& dest, const ExternalSigner& signer,
                                      std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

    /** Without `sign`, the descriptor manager's filling. With it, a PSBT that is not yet fully
     *  signed goes to the device (SIGNER_NOT_FOUND, SIGNER_FAILED); `n_signed` is then left as it
     *  was. */
    [[nodiscard]] std::optional<common::PSBTError> FillPSBT(PartiallySignedTransaction& psbt,
                                                            const PrecomputedTransactionData& txdata, int sighash_type,
                                                            bool sign, bool bip32derivs, int* n_signed, bool finalize,
                                                            std::vector<bilingual_str>* warnings) const override;
};

/** A displayaddress `answer` checked against the `address` that was shown: the signer's error,
 *  no echo, or an echo that differs byte for byte is an error. */
util::Result<void> CheckDisplayAddressAnswer(const UniValue& answer, const std::string& address);

} // namespace wallet

#endif // HALMIRET_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H
