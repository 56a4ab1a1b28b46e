// Signing, finalising and extraction: PSBT maps to and from the signing state of one input, and
// the passes over all inputs.

#include <psbt.h>

#include <common/signing_rules.h>
#include <crypto/hash.h>
#include <script/interpreter.h>
#include <script/sigchecker.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <util/check.h>

#include <vector>

namespace {

// Insertion keeps the entry already in the target when a key occurs in both maps, so merging never
// replaces a signature or key origin that is already there.
template <typename Map>
void Unite(Map& into, const Map& from)
{
    into.insert(from.begin(), from.end());
}

// The PSBT maps are keyed by fixed-size hash types and the signing state by byte vectors. Copying
// the hash bytes into a vector lets one template serve both the 20-byte and the 32-byte hashes. An
// entry already present under the same hash stays.
template <typename Blob>
void AddPreimages(std::map<std::vector<unsigned char>, std::vector<unsigned char>>& into,
                  const std::map<Blob, std::vector<unsigned char>>& from)
{
    for (const auto& [hash, preimage] : from) into.emplace(std::vector<unsigned char>(hash.begin(), hash.end()), preimage);
}

// Hashes the bare 32 bytes of the x-only key, with no parity prefix, so the id differs from that
// of the same key in 33-byte compressed form.
CKeyID XOnlyKeyId(const XOnlyPubKey& key) { return CKeyID{Hash160(std::span<const unsigned char>{key.begin(), 32})}; }

// Fills two indexes from one map: the origins by x-only key, and the x-only key by its hash, so
// that a key can be found when only its hash is known.
void AddTaprootOrigins(SignatureData& sigdata, const TaprootKeyOrigins& origins)
{
    for (const auto& [xonly, leaves_origin] : origins) {
        sigdata.taproot_pubkey_origins.emplace(xonly, leaves_origin);
        sigdata.taproot_pubkeys.emplace(XOnlyKeyId(xonly), xonly);
    }
}

// Counts ECDSA, script path and key path signatures together. Two partial signatures, one script
// path signature and a key path signature give 4. SignPsbtInput compares the count before and
// after signing to learn whether a signature was added.
size_t SignatureCount(const SignatureData& sigdata)
{
    return sigdata.signatures.size() + sigdata.taproot_script_path_sigs.size() + (sigdata.taproot_key_path_sig.empty() ? 0 : 1);
}

} // namespace

// Loads what the input knows into the signing state. A final script or witness marks the state
// complete and ends the load early, because partial signatures, scripts and origins are no longer
// needed then.
void PSBTInput::FillSignatureData(SignatureData& sigdata) const
{
    if (!final_scriptSig.empty()) {
        sigdata.script_sig = final_scriptSig;
        sigdata.complete = true;
    }
    if (!final_scriptwitness.IsNull()) {
        sigdata.script_witness = final_scriptwitness;
        sigdata.complete = true;
    }
    if (sigdata.complete) return;

    Unite(sigdata.signatures, partial_signatures);
    if (!redeem_script.empty()) sigdata.redeem_script = redeem_script;
    if (!witness_script.empty()) sigdata.witness_script = witness_script;
    // The signing state looks keys up by key id, but the full public key travels in the pair, so
    // FromSignatureData can rebuild the map keyed by public key without loss.
    for (const auto& [pubkey, origin] : bip32_derivs) sigdata.pubkey_origins.emplace(pubkey.GetID(), std::make_pair(pubkey, origin));
    if (!taproot_key_path_sig.empty()) sigdata.taproot_key_path_sig = taproot_key_path_sig;
    Unite(sigdata.taproot_script_path_sigs, taproot_script_path_sigs);
    if (!taproot_internal_key.IsNull()) sigdata.taproot_spend_data.internal_key = taproot_internal_key;
    if (!taproot_merkle_root.IsNull()) sigdata.taproot_spend_data.merkle_root = taproot_merkle_root;
    for (const auto& [leaf, control_blocks] : taproot_scripts) {
        sigdata.taproot_spend_data.leaf_control_blocks[leaf].insert(control_blocks.begin(), control_blocks.end());
    }
    AddTaprootOrigins(sigdata, taproot_bip32_derivs);
    AddPreimages(sigdata.ripemd160_preimages, ripemd160_preimages);
    AddPreimages(sigdata.sha256_preimages, sha256_preimages);
    AddPreimages(sigdata.hash160_preimages, hash160_preimages);
    AddPreimages(sigdata.hash256_preimages, hash256_preimages);
}

// Writes the signing state back. A complete state stores the final scripts and drops the partial
// signatures, origins and scripts they replace; an incomplete one is merged into the fields
// already present.
void PSBTInput::FromSignatureData(const SignatureData& sigdata)
{
    if (sigdata.complete) {
        partial_signatures.clear();
        bip32_derivs.clear();
        redeem_script.clear();
        witness_script.clear();
        if (!sigdata.script_sig.empty()) final_scriptSig = sigdata.script_sig;
        if (!sigdata.script_witness.IsNull()) final_scriptwitness = sigdata.script_witness;
        return;
    }
    Unite(partial_signatures, sigdata.signatures);
    // Scripts already in the input win over those in the signing state. The taproot signature,
    // internal key and merkle root below work the other way: a non-empty value from the state
    // overwrites the field.
    if (redeem_script.empty() && !sigdata.redeem_script.empty()) redeem_script = sigdata.redeem_script;
    if (witness_script.empty() && !sigdata.witness_script.empty()) witness_script = sigdata.witness_script;
    for (const auto& [keyid, pubkey_origin] : sigdata.pubkey_origins) bip32_derivs.emplace(pubkey_origin.first, pubkey_origin.second);
    if (!sigdata.taproot_key_path_sig.empty()) taproot_key_path_sig = sigdata.taproot_key_path_sig;
    Unite(taproot_script_path_sigs, sigdata.taproot_script_path_sigs);
    if (!sigdata.taproot_spend_data.internal_key.IsNull()) taproot_internal_key = sigdata.taproot_spend_data.internal_key;
    if (!sigdata.taproot_spend_data.merkle_root.IsNull()) taproot_merkle_root = sigdata.taproot_spend_data.merkle_root;
    for (const auto& [leaf, control_blocks] : sigdata.taproot_spend_data.leaf_control_blocks) {
        taproot_scripts[leaf].insert(control_blocks.begin(), control_blocks.end());
    }
    Unite(taproot_bip32_derivs, sigdata.taproot_pubkey_origins);
}

void PSBTOutput::FillSignatureData(SignatureData& sigdata) const
{
    if (!redeem_script.empty()) sigdata.redeem_script = redeem_script;
    if (!witness_script.empty()) sigdata.witness_script = witness_script;
    for (const auto& [pubkey, origin] : bip32_derivs) sigdata.pubkey_origins.emplace(pubkey.GetID(), std::make_pair(pubkey, origin));
    // The stored tree holds only leaves with their depths, so the spend data has to be rebuilt
    // from it, which also needs a valid internal key.
    if (!taproot_tree.empty() && taproot_internal_key.IsFullyValid()) {
        TaprootBuilder builder;
        // Leaves must be added in depth-first order, as stored. Depths 1, 2, 2 close the tree;
        // depths 1, 2 would leave a branch open and trip the assertion below.
        for (const auto& [depth, leaf_version, script] : taproot_tree) builder.Add(depth, script, leaf_version, /*track=*/true);
        Assert(builder.IsComplete());
        // Finalize has to run before GetSpendData, since the merkle root and control blocks depend
        // on the internal key and its tweak.
        builder.Finalize(taproot_internal_key);
        TaprootSpendData spend_data = builder.GetSpendData();
        sigdata.taproot_spend_data.internal_key = taproot_internal_key;
        sigdata.taproot_spend_data.Merge(spend_data);
    }
    AddTaprootOrigins(sigdata, taproot_bip32_derivs);
}

void PSBTOutput::FromSignatureData(const SignatureData& sigdata)
{
    if (redeem_script.empty() && !sigdata.redeem_script.empty()) redeem_script = sigdata.redeem_script;
    if (witness_script.empty() && !sigdata.witness_script.empty()) witness_script = sigdata.witness_script;
    for (const auto& [keyid, pubkey_origin] : sigdata.pubkey_origins) bip32_derivs.emplace(pubkey_origin.first, pubkey_origin.second);
    if (!sigdata.taproot_spend_data.internal_key.IsNull()) taproot_internal_key = sigdata.taproot_spend_data.internal_key;
    // A builder without leaves also counts as complete, so the tuple test keeps a key-only output
    // from replacing the stored tree with an empty one.
    if (sigdata.taproot_builder && sigdata.taproot_builder->IsComplete() && !sigdata.taproot_builder->GetTreeTuples().empty()) {
        taproot_tree = sigdata.taproot_builder->GetTreeTuples();
    }
    Unite(taproot_bip32_derivs, sigdata.taproot_pubkey_origins);
}

// Adds scripts and key origins known to the provider to one output. The output's own data is
// loaded first so that the run starts from it. Signatures made along the way are dropped, as
// PSBTOutput::FromSignatureData does not store them. An index out of range throws from at().
void UpdatePSBTOutput(const SigningProvider& provider, PartiallySignedTransaction& psbt, int index)
{
    const CMutableTransaction& tx = *Assert(psbt.tx);
    const CTxOut& out = tx.vout.at(index);
    PSBTOutput& psbt_out = psbt.outputs.at(index);

    SignatureData sigdata;
    psbt_out.FillSignatureData(sigdata);
    // A run of the signing logic only to learn what the provider knows about this script.
    MutableTransactionSignatureCreator creator(tx, /*input_index=*/0, out.nValue, /*hash_type=*/1);
    ProduceInputSignature(provider, creator, out.scriptPubKey, sigdata);
    psbt_out.FromSignatureData(sigdata);
}

// Runs the input's final scripts against the output it spends, so the mere presence of final
// fields is not enough. Returns false when the spent output is unknown.
bool PSBTInputSignedAndVerified(const PartiallySignedTransaction& psbt, unsigned int input_index,
                                const PrecomputedTransactionData* txdata)
{
    Assert(input_index < psbt.inputs.size());
    CTxOut utxo;
    if (!psbt.InputUtxo(utxo, input_index)) return false;
    const PSBTInput& input = psbt.inputs[input_index];
    const CMutableTransaction& tx = *psbt.tx;
    if (txdata) {
        // A unified witness key spend carries no signature script of its own.
        if (input.final_scriptSig.empty() &&
            VerifyUnifiedWitnessKeySpend(utxo.scriptPubKey, input.final_scriptwitness.stack, tx, input_index, *txdata)) {
            return true;
        }
        const MutableTransactionSignatureChecker checker(&tx, input_index, utxo.nValue, *txdata, MissingDataBehavior::FAIL);
        return VerifyScript(input.final_scriptSig, utxo.scriptPubKey, &input.final_scriptwitness, SIGNING_VERIFY_FLAGS, checker);
    }
    // Without precomputed data a taproot signature hash cannot be formed, and
    // MissingDataBehavior::FAIL turns that into a failed check instead of an assertion.
    const MutableTransactionSignatureChecker checker(&tx, input_index, utxo.nValue, MissingDataBehavior::FAIL);
    return VerifyScript(input.final_scriptSig, utxo.scriptPubKey, &input.final_scriptwitness, SIGNING_VERIFY_FLAGS, checker);
}

// Spent outputs are handed over all together or not at all: one input with an unknown output makes
// the whole list unusable, since taproot hashes commit to the outputs of all inputs.
PrecomputedTransactionData PrecomputePsbtData(const PartiallySignedTransaction& psbt)
{
    const CMutableTransaction& tx = *psbt.tx;
    bool have_all = true;
    std::vector<CTxOut> spent(tx.vin.size());
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        if (!psbt.InputUtxo(spent[i], i)) have_all = false;
    }
    PrecomputedTransactionData txdata;
    if (have_all) {
        // Forcing is needed because the unsigned transaction has no witnesses yet from which Init
        // could tell which hashes will be wanted.
        txdata.Init(tx, std::move(spent), /*force=*/true);
    } else {
        txdata.Init(tx, {}, /*force=*/true);
    }
    return txdata;
}

bool SignPsbtInput(const SigningProvider& provider, PartiallySignedTransaction& psbt, int index,
                   const PrecomputedTransactionData* txdata, int sighash, SignatureData* out_sigdata, bool finalize)
{
    const SighashRules rules = CurrentSigningRules();
    PSBTInput& input = psbt.inputs.at(index);
    const CMutableTransaction& tx = *psbt.tx;

    // An input that already verifies is left untouched, so repeated calls are harmless. In that
    // case out_sigdata is not filled either.
    if (PSBTInputSignedAndVerified(psbt, index, txdata)) return true;

    SignatureData sigdata;
    input.FillSignatureData(sigdata);

    CTxOut utxo;
    bool require_witness_sig = false;
    if (input.non_witness_utxo) {
        const COutPoint& prevout = tx.vin[index].prevout;
        // The range check guards the index used below: with two outputs, n may be 0 or 1. The hash
        // check then ties the supplied transaction, and so its amount and script, to the outpoint
        // being spent.
        if (prevout.n >= input.non_witness_utxo->vout.size()) return false;
        if (input.non_witness_utxo->GetHash() != prevout.hash) return false;
        utxo = input.non_witness_utxo->vout[prevout.n];
    } else if (!input.witness_utxo.IsNull()) {
        utxo = input.witness_utxo;
        // Without the whole previous transaction the amount is only trustworthy when a witness
        // signature commits to it.
        require_witness_sig = true;
    } else {
        return false;
    }

    sigdata.witness = false;
    const size_t signatures_before = SignatureCount(sigdata);
    bool complete;
    if (txdata) {
        MutableTransactionSignatureCreator creator(tx, index, utxo.nValue, txdata, sighash);
        creator.m_sighash_rules = rules;
        complete = ProduceInputSignature(provider, creator, utxo.scriptPubKey, sigdata);
    } else {
        // With no transaction data only dummy signatures can be made, so the result says whether
        // the input could be solved, not that it was signed.
        complete = ProduceInputSignature(provider, DUMMY_UNIFIED_CREATOR, utxo.scriptPubKey, sigdata);
    }

    // Returning before FromSignatureData leaves the input as it was, so a signature over an
    // unproven amount is not stored.
    if (require_witness_sig && !sigdata.witness) return false;

    // Clearing the flag makes FromSignatureData merge the partial data instead of writing final
    // scripts. The local result keeps its value, so the caller still learns that the input could
    // be completed.
    if (!finalize && sigdata.complete) sigdata.complete = false;

    if (SignatureCount(sigdata) > signatures_before && txdata && rules == SighashRules::UNIFIED) {
        // Recorded only when this call added a signature, so a pass that merely combines existing
        // ones keeps the stored value. Zero is handled apart because 0 | 0x20 would give 0x20:
        // sighash 0 and 1 both store 0x21, and 3 stores 0x23.
        input.sighash = sighash == 0 ? 0x21 : (sighash | 0x20);
    }

    input.FromSignatureData(sigdata);

    if (sigdata.witness) input.witness_utxo = utxo;

    if (out_sigdata) {
        out_sigdata->missing_pubkeys = sigdata.missing_pubkeys;
        out_sigdata->missing_sigs = sigdata.missing_sigs;
        out_sigdata->missing_redeem_script = sigdata.missing_redeem_script;
        out_sigdata->missing_witness_script = sigdata.missing_witness_script;
    }
    return complete;
}

// Uses a provider without keys, so inputs can be completed only from data already in the PSBT.
bool FinalizePsbt(PartiallySignedTransaction& psbt)
{
    const PrecomputedTransactionData txdata = PrecomputePsbtData(psbt);
    bool complete = true;
    for (size_t i = 0; i < psbt.tx->vin.size(); ++i) {
        // The &= operator does not short-circuit, so later inputs are still finalised after one
        // has failed.
        complete &= SignPsbtInput(EMPTY_SIGNING_PROVIDER, psbt, i, &txdata, /*sighash=*/1, nullptr, /*finalize=*/true);
    }
    return complete;
}

// On failure the result is not written, though inputs that could be finalised stay so in the PSBT.
bool FinalizeAndExtractPSBT(PartiallySignedTransaction& psbt, CMutableTransaction& result)
{
    if (!FinalizePsbt(psbt)) return false;
    result = *psbt.tx;
    for (size_t i = 0; i < result.vin.size(); ++i) {
        result.vin[i].scriptSig = psbt.inputs[i].final_scriptSig;
        result.vin[i].scriptWitness = psbt.inputs[i].final_scriptwitness;
    }
    return true;
}
