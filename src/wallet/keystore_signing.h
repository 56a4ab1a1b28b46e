#ifndef HALMIRET_WALLET_KEYSTORE_SIGNING_H
#define HALMIRET_WALLET_KEYSTORE_SIGNING_H

// Signing steps shared by the key managers, and the signing of a manager whose keys live in one
// key store (the legacy manager).
//
// - `FillPsbtWith` is the one PSBT-filling loop: it skips signed inputs, checks the stored
//   sighash type, signs each input through a provider the manager chooses (behind a
//   `HidingSigningProvider`) and fills the outputs with what the manager can solve. The managers
//   differ only in the two provider callbacks.
// - `LegacySigningProvider` is the read-only face of a key store: scripts, public keys and key
//   origins, never a private key.
// - The `...FromKeyStore` functions are the legacy manager's input, PSBT and message signing over
//   its store (private keys included), so that the store's class only forwards to them.
//
// Everything runs on the caller's thread on the caller's objects; the store is only read, under
// its own lock.

#include <coins/coin.h>
#include <common/messages.h>
#include <common/signmessage.h>
#include <psbt.h>
#include <script/signingprovider.h>
#include <util/amount.h>
#include <util/translation.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

class ScriptPubKeyMan;

/** Whether a PSBT input's stored sighash type allows signing with `requested`. Under the unified
 *  rules, when either carries SIGHASH_UNIFIED, both are compared with that flag cleared and an
 *  exact 0 read as ALL; otherwise they must be equal. */
bool SighashTypesMatch(int stored, int requested);

/** The provider to sign one PSBT input with (null: skip the input). Setting `error` stops the
 *  whole fill with that error. */
using PsbtInputProvider = std::function<std::unique_ptr<SigningProvider>(
    const PSBTInput& input, const CTxIn& txin, std::optional<common::PSBTError>& error)>;
/** The provider that solves an output script (null: leave the output alone). */
using PsbtOutputProvider = std::function<std::unique_ptr<SigningProvider>(const CScript& script)>;

/**
 * Fills `psbt` input by input and then output by output. Signed inputs are skipped; when signing,
 * a stored sighash type that does not match stops with SIGHASH_VALUE_MISMATCH. Each input is
 * signed through its provider with secrets hidden unless `sign` and origins hidden unless
 * `bip32derivs`; outputs get scripts and key paths with secrets always hidden. `n_signed` (may be
 * null) counts the inputs signed, or without `sign` the inputs that reached signing. Work done
 * before an error stays in the PSBT. A PSBT with fewer input maps than inputs throws
 * std::out_of_range (decoded PSBTs always match).
 */
[[nodiscard]] std::optional<common::PSBTError> FillPsbtWith(PartiallySignedTransaction& psbt,
                                                            const PrecomputedTransactionData& txdata, int sighash_type,
                                                            bool sign, bool bip32derivs, int* n_signed, bool finalize,
                                                            const PsbtInputProvider& input_provider,
                                                            const PsbtOutputProvider& output_provider);

/** A key store seen without its secrets: scripts, public keys (watch-only ones too, as the store
 *  answers them) and key origins. The store must outlive it. */
class LegacySigningProvider : public SigningProvider
{
public:
    explicit LegacySigningProvider(const SigningProvider& store) : m_store{store} {}
    ~LegacySigningProvider() override = default;

    bool GetCScript(const CScriptID& scriptid, CScript& script) const override
    {
        return m_store.GetCScript(scriptid, script);
    }
    bool HaveCScript(const CScriptID& scriptid) const override { return m_store.HaveCScript(scriptid); }
    bool GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const override { return m_store.GetPubKey(keyid, pubkey); }
    bool GetKey(const CKeyID& /*keyid*/, CKey& /*key*/) const override { return false; }
    bool HaveKey(const CKeyID& /*keyid*/) const override { return false; }
    bool GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const override
    {
        return m_store.GetKeyOrigin(keyid, info);
    }

private:
    const SigningProvider& m_store;
};

/** Signs every input it can with the store's keys under the current signing rules. */
[[nodiscard]] bool SignInputsFromKeyStore(const SigningProvider& store, CMutableTransaction& tx,
                                          const std::map<COutPoint, Coin>& coins, int sighash,
                                          std::map<int, bilingual_str>& input_errors,
                                          std::optional<CAmount>* spent_total);

/** `FillPsbtWith` for a store: every input with a UTXO is signed with the store (a non-witness
 *  UTXO lacking the spent output gives INPUTS_MISSING), every output is solved with it. */
[[nodiscard]] std::optional<common::PSBTError> FillPSBTFromKeyStore(const SigningProvider& store,
                                                                    PartiallySignedTransaction& psbt,
                                                                    const PrecomputedTransactionData& txdata,
                                                                    int sighash_type, bool sign, bool bip32derivs,
                                                                    int* n_signed, bool finalize);

/** A message signature of `spkm` with its store: BIP 322 for SIMPLE and FULL (no ownership
 *  check), the compact form for LEGACY, which needs a key-hash destination whose key the store
 *  holds (else KEY_NOT_AVAILABLE). */
SigningResult SignMessageFromKeyStore(const ScriptPubKeyMan& spkm, const SigningProvider& store,
                                      MessageSignatureFormat format, const std::string& message,
                                      const CTxDestination& dest, std::string& signature);

} // namespace wallet

#endif // HALMIRET_WALLET_KEYSTORE_SIGNING_H
