#ifndef HALMIRET_WALLET_FEEBUMPER_H
#define HALMIRET_WALLET_FEEBUMPER_H

// Replacing an unconfirmed wallet transaction by one that spends the same inputs at a higher fee
// rate. The checks say whether a transaction may be replaced; the builder reuses the ordinary
// transaction builder with every old input forced back in (inputs the wallet does not own are
// weighed from the signatures they carry, allowing for the largest ones); signing and committing
// are separate steps so that a caller can show the new fee first. Only committing writes: it
// stores the replacement and marks the old transaction replaced.
//
// Refusals are a BumpResult with messages appended to the caller's vector (untranslated). The
// operations take the wallet lock for their whole run, except CheckBumpPreconditions, which
// expects it held.

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <script/deferring_sigchecker.h>
#include <util/translation.h>
#include <wallet/wallet.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace wallet {

class CCoinControl;
class CWallet;
class CWalletTx;

namespace feebumper {

/** The rate the wallet adds at least to the old rate when the caller names none. */
inline constexpr CAmount WALLET_INCREMENTAL_RELAY_FEE{5000};
/** The signature size a weighed external input is allowed for. */
inline constexpr int64_t MAX_WEIGHED_SIGNATURE_SIZE{72};

// The formatter (version 14) misreads an attribute in an enum head.
// clang-format off
enum class [[nodiscard]] BumpResult {
    OK = 0,
    INVALID_ADDRESS_OR_KEY = 1,
    INVALID_REQUEST = 2,
    INVALID_PARAMETER = 3,
    WALLET_ERROR = 4,
    MISC_ERROR = 5,
};
// clang-format on

/** Signatures seen while verifying an input: how many (in weight units per byte of signature,
 *  4 for legacy scripts, 1 for witness ones) and what they weigh as they are. */
struct SignatureWeights {
    int32_t m_count{0};
    int64_t m_weight{0};

    /** Counts a valid signature of `size` bytes under `sigversion`; taproot versions are a
     *  programming error. */
    void AddSigWeight(size_t size, SigVersion sigversion);
};

/** Forwards every check and records each valid ECDSA signature (also the one of a unified
 *  P2WPKH spend, which the interpreter checks as a whole) in the weights it fills. */
class SignatureWeightChecker : public DeferringSignatureChecker
{
    SignatureWeights& m_weights;

public:
    SignatureWeightChecker(SignatureWeights& weights, const BaseSignatureChecker& checker)
        : DeferringSignatureChecker{checker}, m_weights{weights}
    {
    }

    bool CheckECDSASignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                             const CScript& script_code, SigVersion sigversion, SighashRules rules) const override;
    bool CheckUnifiedWitnessKeySpend(std::span<const unsigned char> program,
                                     const std::vector<std::vector<unsigned char>>& witness) const override;
};

/**
 * Whether `wtx` may be replaced: no wallet child, then no pool child (both INVALID_PARAMETER),
 * unconfirmed and unconflicted, not already replaced, and with `require_mine` every input the
 * wallet's (each WALLET_ERROR).
 */
BumpResult CheckBumpPreconditions(const CWallet& wallet, const CWalletTx& wtx, bool require_mine,
                                  std::vector<bilingual_str>& errors) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/** The wallet holds `txid` and may replace it with inputs all its own. */
bool CanBump(const CWallet& wallet, const Txid& txid);

/**
 * An unsigned replacement of `txid` at a higher rate: the coin control's rate when it has one
 * (checked against the pool minimum, the incremental relay fee, the required fee and
 * "-maxtxfee"), else the old rate + 1 + max(incremental relay rate, 5000) and at least the
 * wallet's minimum. `new_outputs` replace the old outputs; otherwise the old ones are paid
 * again, with `original_change_index` (or the wallet's own change detection) naming the change
 * output. A transaction of change alone pays the whole of it back to the change address.
 */
BumpResult CreateFeeRateBump(CWallet& wallet, const Txid& txid, const CCoinControl& coin_control,
                             std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                             CMutableTransaction& mtx, bool require_mine, const std::vector<CTxOut>& new_outputs,
                             std::optional<uint32_t> original_change_index = std::nullopt);

/** Signs the replacement (through a partially signed transaction for external signers); true
 *  when it is complete. */
[[nodiscard]] bool SignBump(CWallet& wallet, CMutableTransaction& mtx);

/**
 * Stores and broadcasts the replacement with the old transaction's metadata and
 * "replaces_txid", and marks the old one replaced. Refuses (MISC_ERROR) when `errors` is not
 * empty on entry. A broadcast warning or a failed mark is appended without changing OK.
 */
BumpResult CommitBump(CWallet& wallet, const Txid& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors,
                      Txid& bumped_txid);

} // namespace feebumper
} // namespace wallet

#endif // HALMIRET_WALLET_FEEBUMPER_H
