// Fuzz targets for the text and binary formats users and other programs hand the node and wallet.
//   psbt          decoding (raw and base64), combining with itself, finalising, analysing
//   descriptor    output descriptors of every key form and script kind, expanded and written back
//   miniscript    output scripts read back into descriptors (the miniscript decoder included)
//   address       addresses of every kind; a valid one writes back to the same destination
//   keys          WIF secrets and extended keys
//   codex32       codex32 shares and seeds
//   merkle_proof  transaction proofs as verifytxoutproof reads them, with and without witness
#include <test/fuzz/fuzz.h>

#include <kernel/merkleblock.h>
#include <node/psbt.h>
#include <psbt.h>
#include <script/codex32.h>
#include <script/descriptor.h>
#include <script/key.h>
#include <script/key_io.h>
#include <script/signingprovider.h>
#include <util/streams.h>

#include <ios>
#include <string>
#include <vector>

FUZZ_TARGET_INIT(psbt, FuzzInitRegtest)
{
    FuzzInput in{buffer};
    const uint8_t mode = in.Byte();
    PartiallySignedTransaction psbt;
    std::string error;
    const std::vector<uint8_t> rest = in.Rest();
    const bool decoded = (mode & 1) ? DecodeBase64Psbt(psbt, std::string(rest.begin(), rest.end()), error)
                                    : DecodeRawPsbt(psbt, std::as_bytes(std::span{rest}), error);
    if (!decoded) {
        Check(!error.empty());
        return;
    }
    // What decodes writes back as text that decodes.
    PartiallySignedTransaction again;
    Check(DecodeBase64Psbt(again, EncodeBase64Psbt(psbt), error));
    PartiallySignedTransaction combined;
    Check(CombinePsbts(combined, {psbt, again}));
    (void)node::AnalyzePSBT(psbt);
    CMutableTransaction extracted;
    (void)FinalizeAndExtractPSBT(combined, extracted);
}

FUZZ_TARGET_INIT(descriptor, FuzzInitRegtest)
{
    const std::string text(buffer.begin(), buffer.end());
    FlatSigningProvider keys;
    std::string error;
    // A refusal may leave the error empty (text left over after a whole expression does).
    const auto descriptors = ParseDescriptors(text, keys, error);
    if (descriptors.empty()) return;
    for (const auto& desc : descriptors) {
        const std::string written = desc->ToString();
        FlatSigningProvider keys_again;
        Check(!ParseDescriptors(written, keys_again, error, /*require_checksum=*/true).empty());
        std::string private_text;
        (void)desc->ToPrivateString(keys, private_text);
        (void)desc->ScriptSize();
        (void)desc->MaxSatisfactionWeight(true);
        (void)desc->MaxSatisfactionElems();
        for (int pos = 0; pos < (desc->IsRange() ? 2 : 1); ++pos) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            (void)desc->Expand(pos, keys, scripts, out);
        }
    }
}

FUZZ_TARGET_INIT(miniscript, FuzzInitRegtest)
{
    // The script as the witness script of a wsh() output and as the output script itself.
    const CScript script(buffer.begin(), buffer.end());
    FlatSigningProvider provider;
    provider.script_by_id.emplace(CScriptID{script}, script);
    const CScript wsh = ScriptForDestination(WitnessV0ScriptHash{script});
    for (const CScript& output : {wsh, script}) {
        const auto desc = InferDescriptorFromScript(output, provider);
        Check(desc != nullptr);
        (void)desc->ToString();
    }
}

FUZZ_TARGET_INIT(address, FuzzInitRegtest)
{
    const std::string text(buffer.begin(), buffer.end());
    std::string error;
    std::vector<int> error_locations;
    const CTxDestination dest = AddressToDestination(text, error, &error_locations);
    if (!IsValidDestination(dest)) return;
    Check(AddressToDestination(DestinationToAddress(dest)) == dest);
    (void)ScriptForDestination(dest);
}

FUZZ_TARGET_INIT(keys, FuzzInitRegtest)
{
    const std::string text(buffer.begin(), buffer.end());
    if (const CKey key = DecodeSecret(text); key.IsValid()) Check(DecodeSecret(EncodeSecret(key)) == key);
    if (const CExtKey key = DecodeExtendedKey(text); key.key.IsValid()) {
        Check(DecodeExtendedKey(EncodeExtendedKey(key)) == key);
    }
    if (const CExtPubKey key = DecodeExtendedPubKey(text); key.pubkey.IsValid()) {
        Check(DecodeExtendedPubKey(EncodeExtendedPubKey(key)) == key);
    }
}

FUZZ_TARGET(codex32)
{
    const codex32::Result share{std::string(buffer.begin(), buffer.end())};
    if (!share.IsValid()) {
        (void)codex32::ErrorString(share.error());
        return;
    }
    Check(codex32::Result{share.Encode()} == share);
    (void)share.GetPayload();
}

FUZZ_TARGET(merkle_proof)
{
    FuzzInput in{buffer};
    const bool with_witness = in.Byte() & 1;
    const std::vector<uint8_t> bytes = in.Rest();
    DataStream reader{std::span{bytes}};
    CMerkleBlock proof;
    try {
        if (with_witness) {
            proof.UnserializeWithWitness(reader);
        } else {
            proof.Unserialize(reader);
        }
    } catch (const std::ios_base::failure&) {
        return;
    }
    std::vector<uint256> matched;
    std::vector<uint32_t> positions;
    (void)proof.m_txn.ExtractMatchedTxids(matched, positions);
    Check(matched.size() == positions.size());
    if (with_witness) (void)proof.m_witness_txn.ExtractMatchedTxids(matched, positions);
}
