// The PSBT data model: construction, emptiness, merging, appending and the small queries.

#include <psbt.h>

#include <util/check.h>

#include <algorithm>

namespace {

/** Adds the entries of `from` whose keys `into` lacks; present keys keep their value. */
template <typename Map>
void Unite(Map& into, const Map& from)
{
    // Range insert skips a key that is already there, so the order of merging matters: {a:1}
    // united with {a:2, b:3} becomes {a:1, b:3}. Proprietary entries compare by key alone, so the
    // same rule holds for their sets.
    into.insert(from.begin(), from.end());
}

} // namespace

// Creates one empty map per input and per output. From here on inputs[i] must describe vin[i] and
// outputs[i] must describe vout[i]; the append methods and the byte form rely on that pairing.
PartiallySignedTransaction::PartiallySignedTransaction(const CMutableTransaction& tx_in)
    : tx{tx_in}, inputs(tx_in.vin.size()), outputs(tx_in.vout.size())
{
}

bool PartiallySignedTransaction::IsNull() const
{
    // A PSBT built from a transaction is not null even when that transaction has no inputs or
    // outputs, because `tx` is then set.
    return !tx && inputs.empty() && outputs.empty() && unknown.empty();
}

uint32_t PartiallySignedTransaction::GetVersionNumber() const { return psbt_version.value_or(0); }

bool PartiallySignedTransaction::Merge(const PartiallySignedTransaction& psbt)
{
    // Both sides must hold a transaction, since `tx` is dereferenced without a test. The
    // comparison comes before any change, which is what leaves this object untouched on failure.
    if (tx->GetHash() != psbt.tx->GetHash()) return false;
    for (size_t i = 0; i < inputs.size() && i < psbt.inputs.size(); ++i) inputs[i].Merge(psbt.inputs[i]);
    for (size_t i = 0; i < outputs.size() && i < psbt.outputs.size(); ++i) outputs[i].Merge(psbt.outputs[i]);
    // Extended keys are the one field whose sets are united rather than kept.
    for (const auto& [origin, keys] : psbt.global_xpubs) global_xpubs[origin].insert(keys.begin(), keys.end());
    Unite(proprietary, psbt.proprietary);
    Unite(unknown, psbt.unknown);
    return true;
}

bool PartiallySignedTransaction::AppendInput(const CTxIn& txin, PSBTInput& psbtin)
{
    // Equality takes all three fields together, so an input that differs only in nSequence counts
    // as a new one.
    const bool present = std::any_of(tx->vin.begin(), tx->vin.end(), [&](const CTxIn& in) {
        return in.prevout == txin.prevout && in.scriptSig == txin.scriptSig && in.nSequence == txin.nSequence;
    });
    if (present) return false;
    tx->vin.push_back(txin);
    // `psbtin` is the caller's own object, so these fields are emptied there as well as in the
    // copy stored below. Signatures made for another transaction need not hold for this one.
    psbtin.partial_signatures.clear();
    psbtin.final_scriptSig.clear();
    psbtin.final_scriptwitness.SetNull();
    inputs.push_back(psbtin);
    return true;
}

bool PartiallySignedTransaction::AppendOutput(const CTxOut& txout, const PSBTOutput& psbtout)
{
    // Both vectors grow together to keep outputs[i] matched with vout[i].
    tx->vout.push_back(txout);
    outputs.push_back(psbtout);
    return true;
}

bool PartiallySignedTransaction::InputUtxo(CTxOut& utxo, int input_index) const
{
    // The index must be below the size of both `inputs` and the transaction's vin.
    const PSBTInput& input = inputs[input_index];
    const COutPoint& prevout = tx->vin[input_index].prevout;
    // The full transaction takes precedence. If it does not fit the prevout the lookup fails and
    // does not fall back to witness_utxo. `utxo` is written only on success.
    if (input.non_witness_utxo) {
        if (prevout.n >= input.non_witness_utxo->vout.size()) return false;
        if (input.non_witness_utxo->GetHash() != prevout.hash) return false;
        utxo = input.non_witness_utxo->vout[prevout.n];
        return true;
    }
    if (!input.witness_utxo.IsNull()) {
        utxo = input.witness_utxo;
        return true;
    }
    return false;
}

bool PSBTInput::IsNull() const
{
    return !non_witness_utxo && witness_utxo.IsNull() && partial_signatures.empty() && unknown.empty() &&
           bip32_derivs.empty() && redeem_script.empty() && witness_script.empty();
}

void PSBTInput::Merge(const PSBTInput& other)
{
    if (!non_witness_utxo && other.non_witness_utxo) non_witness_utxo = other.non_witness_utxo;
    if (witness_utxo.IsNull() && !other.witness_utxo.IsNull()) witness_utxo = other.witness_utxo;

    Unite(partial_signatures, other.partial_signatures);
    Unite(ripemd160_preimages, other.ripemd160_preimages);
    Unite(sha256_preimages, other.sha256_preimages);
    Unite(hash160_preimages, other.hash160_preimages);
    Unite(hash256_preimages, other.hash256_preimages);
    Unite(bip32_derivs, other.bip32_derivs);
    Unite(proprietary, other.proprietary);
    Unite(unknown, other.unknown);
    Unite(taproot_script_path_sigs, other.taproot_script_path_sigs);
    Unite(taproot_scripts, other.taproot_scripts);
    Unite(taproot_bip32_derivs, other.taproot_bip32_derivs);

    // Single-valued fields have no keys to unite, so each is copied only while this side's is
    // still empty; two differing values leave this side's in place.
    if (redeem_script.empty() && !other.redeem_script.empty()) redeem_script = other.redeem_script;
    if (witness_script.empty() && !other.witness_script.empty()) witness_script = other.witness_script;
    if (final_scriptSig.empty() && !other.final_scriptSig.empty()) final_scriptSig = other.final_scriptSig;
    if (final_scriptwitness.IsNull() && !other.final_scriptwitness.IsNull()) final_scriptwitness = other.final_scriptwitness;
    if (taproot_key_path_sig.empty() && !other.taproot_key_path_sig.empty()) taproot_key_path_sig = other.taproot_key_path_sig;
    if (taproot_internal_key.IsNull() && !other.taproot_internal_key.IsNull()) taproot_internal_key = other.taproot_internal_key;
    if (taproot_merkle_root.IsNull() && !other.taproot_merkle_root.IsNull()) taproot_merkle_root = other.taproot_merkle_root;
}

bool PSBTOutput::IsNull() const
{
    return redeem_script.empty() && witness_script.empty() && bip32_derivs.empty() && unknown.empty();
}

void PSBTOutput::Merge(const PSBTOutput& other)
{
    Unite(bip32_derivs, other.bip32_derivs);
    Unite(proprietary, other.proprietary);
    Unite(unknown, other.unknown);
    Unite(taproot_bip32_derivs, other.taproot_bip32_derivs);

    if (redeem_script.empty() && !other.redeem_script.empty()) redeem_script = other.redeem_script;
    if (witness_script.empty() && !other.witness_script.empty()) witness_script = other.witness_script;
    if (taproot_internal_key.IsNull() && !other.taproot_internal_key.IsNull()) taproot_internal_key = other.taproot_internal_key;
    if (taproot_tree.empty() && !other.taproot_tree.empty()) taproot_tree = other.taproot_tree;
}

std::string PSBTRoleName(PSBTRole role)
{
    switch (role) {
    case PSBTRole::CREATOR: return "creator";
    case PSBTRole::UPDATER: return "updater";
    case PSBTRole::SIGNER: return "signer";
    case PSBTRole::FINALIZER: return "finalizer";
    case PSBTRole::EXTRACTOR: return "extractor";
    }
    // Reached only when `role` holds a value outside the enumerators, for instance after a cast.
    Assert(false);
    return {};
}

bool PSBTInputIsSigned(const PSBTInput& input)
{
    // This tests presence only; no script is run and no signature is verified here.
    return !input.final_scriptSig.empty() || !input.final_scriptwitness.IsNull();
}

size_t CountUnsignedPsbtInputs(const PartiallySignedTransaction& psbt)
{
    return std::count_if(psbt.inputs.begin(), psbt.inputs.end(), [](const PSBTInput& in) { return !PSBTInputIsSigned(in); });
}

void RemoveUnneededNonWitnessUtxos(PartiallySignedTransaction& psbt, const int& sighash_type)
{
    // Under ANYONECANPAY other inputs may be added whose signers need the full transactions.
    if (sighash_type & 0x80) return;
    // Indexes are collected first and acted on only after every input has qualified. With a
    // version 1 input followed by a version 0 input, index 0 is collected, the second input
    // returns early, and nothing is dropped.
    std::vector<size_t> to_drop;
    for (size_t i = 0; i < psbt.inputs.size(); ++i) {
        const PSBTInput& input = psbt.inputs[i];
        int version;
        std::vector<unsigned char> program;
        if (input.witness_utxo.IsNull()) return;
        if (!input.witness_utxo.scriptPubKey.MatchWitnessProgram(version, program)) return;
        // Version-0 signatures do not commit to the amount of every input.
        if (version == 0) return;
        if (input.non_witness_utxo) to_drop.push_back(i);
    }
    for (const size_t i : to_drop) psbt.inputs[i].non_witness_utxo = nullptr;
}
