// Worst-case signed sizes of inputs and transactions, and the size of a recipient's output.

#include <wallet/spend.h>

#include <policy/policy.h>
#include <script/addresstype.h>
#include <script/modernsig.h>
#include <util/check.h>
#include <util/serialize.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

namespace wallet {

namespace {

/** 4 × (32 txid + 4 index + 4 sequence + a one-byte signature-script length). */
constexpr int64_t INPUT_FIXED_WEIGHT{164};

// The prefix takes 1 byte for values up to 252 and 3 bytes up to 65535, which is why key and
// signature lengths are passed through it rather than assumed to need one byte.
int64_t CompactSizeLength(uint64_t n) { return GetSizeOfCompactSize(n); }

/** A descriptor whose inputs carry witness data: any known output type but legacy. */
bool IsSegwitDescriptor(const Descriptor& desc)
{
    // A descriptor with no known output type counts as non-witness, so its satisfaction is charged
    // as signature script.
    const std::optional<OutputType> type = desc.GetOutputType();
    return type && *type != OutputType::LEGACY;
}

int64_t VirtualSize(int64_t weight) { return VirtualSizeFromWeight(weight, 0, 0); }

} // namespace

// Files the provider's unbound keys under the key hash read from the script, which ties them to
// this one script. The provider is changed in place, and stays untouched if the script is no
// ML-DSA key script or its match has no kind object.
void BindMlDsaKeyEntries(FlatSigningProvider& provider, const CScript& script)
{
    const std::optional<MlDsaKeyMatch> match = MatchMlDsaKeyScript(script);
    if (!match || !match->kind_object) return;
    for (const ModernKeyEntry& entry : provider.mldsa_unbound_keys) {
        provider.mldsa_key_entries.emplace(match->key_hash, entry);
    }
}

// Joins the solving data of every key manager that knows the script with the caller's, then infers
// one descriptor from the lot. The wallet mutex must be held.
std::unique_ptr<Descriptor> DescriptorForScript(const CWallet& wallet, const CCoinControl* coin_control,
                                                const CScript& script)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    MultiSigningProvider providers;
    for (ScriptPubKeyMan* spkm : wallet.KeyManagersForScript(script)) {
        providers.AppendProvider(spkm->SolvingProvider(script));
    }
    if (coin_control) {
        // The caller's data is copied because binding adds entries that hold for this script only,
        // while the coin control is const and serves the other inputs too.
        auto caller_data = std::make_unique<FlatSigningProvider>(coin_control->m_solving_data);
        BindMlDsaKeyEntries(*caller_data, script);
        providers.AppendProvider(std::move(caller_data));
    }
    return InferDescriptorFromScript(script, providers);
}

// Gives the weight of the whole input, outpoint and sequence included, or nothing when the
// descriptor cannot bound its satisfaction.
std::optional<int64_t> MaxInputWeightForDescriptor(const Descriptor& desc, const std::optional<CTxIn>& txin,
                                                   const CCoinControl* coin_control, bool tx_has_witness,
                                                   bool can_grind)
{
    // Signatures of keys the wallet does not sign with itself may be of any size.
    const bool use_max_sig = !can_grind ||
                             (coin_control && (coin_control->m_include_watching ||
                                               (txin && coin_control->IsExternalInput(txin->prevout))));
    const std::optional<int64_t> sat_weight = desc.MaxSatisfactionWeight(use_max_sig);
    const std::optional<int64_t> elems = desc.MaxSatisfactionElems();
    if (!sat_weight || !elems) return std::nullopt;

    if (IsSegwitDescriptor(desc)) {
        // Witness bytes weigh one unit each, and the stack's element count is added. A
        // satisfaction of 107 with 2 elements gives 107 + 164 + 1 = 272.
        return *sat_weight + INPUT_FIXED_WEIGHT + CompactSizeLength(static_cast<uint64_t>(*elems));
    }
    // The satisfaction sits in the signature script, whose length prefix grows with it.
    const int64_t weight = *sat_weight + 4 * (40 + CompactSizeLength(static_cast<uint64_t>(*sat_weight / 4)));
    // Once any input has a witness, an input without one still carries an empty stack count of one
    // byte. A satisfaction of 428 gives 428 + 4 * (40 + 1) = 592, or 593 in such a transaction.
    return weight + (tx_has_witness ? 1 : 0);
}

std::optional<int64_t> MlDsaInputWeight(const CScript& script)
{
    if (const std::optional<MlDsaKeyMatch> key = MatchMlDsaKeyScript(script); key && key->kind_object) {
        const int64_t pk = key->kind_object->PubKeySize();
        const int64_t sig = key->kind_object->SignatureSize();
        // The 1 is the stack count, and key and signature are separate items with their own
        // prefixes. A 1312-byte key and a 2420-byte signature give 164 + 1 + 1312 + 3 + 2420 + 3 =
        // 3903.
        return INPUT_FIXED_WEIGHT + 1 + pk + CompactSizeLength(pk) + sig + CompactSizeLength(sig);
    }
    if (const std::optional<MlDsaPolicyMatch> policy = MatchMlDsaPolicyScript(script); policy && policy->kind_object) {
        // Here key and signature share one stack item, with one item counted per key hash. Two
        // keys of the sizes 1312 and 2420 give 164 + 1 + 2 * (3732 + 3) = 7635.
        const int64_t item = policy->kind_object->PubKeySize() + policy->kind_object->SignatureSize();
        const int64_t n = policy->key_hashes.size();
        return INPUT_FIXED_WEIGHT + CompactSizeLength(n) + n * (item + CompactSizeLength(item));
    }
    return std::nullopt;
}

// Returns virtual bytes, or -1 when neither the descriptor nor the script yields a weight. The
// surrounding transaction is unknown here, so it is taken to have a witness, the heavier case.
int MaxSignedInputSizeForDescriptor(const Descriptor* desc, const CTxOut& txout, const COutPoint& outpoint,
                                    bool can_grind, const CCoinControl* coin_control)
{
    if (desc) {
        const CTxIn txin{outpoint};
        if (const auto weight = MaxInputWeightForDescriptor(*desc, txin, coin_control, true, can_grind)) {
            return static_cast<int>(VirtualSize(*weight));
        }
    }
    if (const auto weight = MlDsaInputWeight(txout.scriptPubKey)) return static_cast<int>(VirtualSize(*weight));
    return -1;
}

// Without a provider no descriptor is inferred, and only a recognised ML-DSA script can be sized.
int MaxSignedInputSize(const CTxOut& txout, const COutPoint& outpoint, const SigningProvider* provider,
                       bool can_grind, const CCoinControl* coin_control)
{
    const std::unique_ptr<Descriptor> desc =
        provider ? InferDescriptorFromScript(txout.scriptPubKey, *provider) : nullptr;
    return MaxSignedInputSizeForDescriptor(desc.get(), txout, outpoint, can_grind, coin_control);
}

int MaxSignedInputSize(const CTxOut& txout, const CWallet& wallet, const CCoinControl* coin_control)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    const std::unique_ptr<SigningProvider> provider = wallet.SolvingDataForScript(txout.scriptPubKey);
    return MaxSignedInputSize(txout, COutPoint{}, provider.get(), wallet.CanGrindSignatures(), coin_control);
}

// Entry i of txouts must be the output spent by input i. A count mismatch or a single input that
// cannot be sized yields a default TxSize, never a partial sum.
TxSize CalculateMaximumSignedTxSize(const CTransaction& tx, const CWallet& wallet, const std::vector<CTxOut>& txouts,
                                    const CCoinControl* coin_control)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    if (txouts.size() != tx.vin.size()) return TxSize{};

    // Version, lock time and the two counts weigh four units a byte: one input and two outputs
    // give 4 * 10 = 40.
    int64_t weight = 4 * (4 + 4 + CompactSizeLength(tx.vin.size()) + CompactSizeLength(tx.vout.size()));

    // Each spent script's descriptor is inferred once: for the witness flag and for its weight.
    std::vector<std::unique_ptr<Descriptor>> descriptors;
    descriptors.reserve(txouts.size());
    // This must be settled over all inputs before any is weighed, since one witness input adds a
    // unit to each legacy input.
    bool has_witness = false;
    for (const CTxOut& txout : txouts) {
        std::unique_ptr<Descriptor> desc = DescriptorForScript(wallet, coin_control, txout.scriptPubKey);
        has_witness |= desc ? IsSegwitDescriptor(*desc) : IsModernSigScript(txout.scriptPubKey);
        descriptors.push_back(std::move(desc));
    }
    if (has_witness) weight += 2; // marker and flag

    for (const CTxOut& out : tx.vout) {
        const int64_t length = out.scriptPubKey.size();
        weight += 4 * (8 + CompactSizeLength(length) + length);
    }

    const bool can_grind = wallet.CanGrindSignatures();
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const CTxIn& txin = tx.vin[i];
        std::optional<int64_t> input_weight;
        // A weight set by the caller wins over the descriptor's, and the ML-DSA script match comes
        // last.
        if (coin_control) input_weight = coin_control->GetInputWeight(txin.prevout);
        if (!input_weight && descriptors[i]) {
            input_weight = MaxInputWeightForDescriptor(*descriptors[i], txin, coin_control, has_witness, can_grind);
        }
        if (!input_weight) input_weight = MlDsaInputWeight(txouts[i].scriptPubKey);
        if (!input_weight) return TxSize{};
        Assert(*input_weight > -1);
        weight += *input_weight;
    }
    // Rounding happens once, on the sum: two inputs of 593 add 1186 units, less than twice their
    // separately rounded sizes.
    return TxSize{VirtualSize(weight), weight};
}

// Finds the spent outputs in input order, looking in the wallet's transactions before the caller's
// external outputs.
TxSize CalculateMaximumSignedTxSize(const CTransaction& tx, const CWallet& wallet, const CCoinControl* coin_control)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    std::vector<CTxOut> txouts;
    txouts.reserve(tx.vin.size());
    for (const CTxIn& input : tx.vin) {
        if (const auto it = wallet.mapWallet.find(input.prevout.hash.ToUint256()); it != wallet.mapWallet.end()) {
            // A caller's transaction may name an output the wallet's transaction does not have:
            // that input cannot be sized, which is not a reason to read past the outputs.
            if (input.prevout.n >= it->second.tx->vout.size()) return TxSize{};
            txouts.push_back(it->second.tx->vout[input.prevout.n]);
        } else if (coin_control && coin_control->GetExternalTxOut(input.prevout)) {
            txouts.push_back(*coin_control->GetExternalTxOut(input.prevout));
        } else {
            return TxSize{};
        }
    }
    return CalculateMaximumSignedTxSize(tx, wallet, txouts, coin_control);
}

// Counts bytes, not weight: 8 for the amount, the length prefix and the script, so a 22-byte
// script gives 31.
size_t RecipientOutputSize(const CRecipient& recipient)
{
    const size_t length = ScriptForDestination(recipient.dest).size();
    return 8 + GetSizeOfCompactSize(length) + length;
}

bool IsRecipientOutputDust(const CRecipient& recipient, const CFeeRate& dust_relay_fee)
{
    return IsDustOutput(CTxOut{recipient.amount, ScriptForDestination(recipient.dest)}, dust_relay_fee);
}

} // namespace wallet
