// Fuzz targets for signatures and keys as they arrive from peers and users.
//   mldsa           ML-DSA-44/87 witnesses (single key and k-of-n policy) against their output
//                   scripts through the script checker, and the raw verifiers
//   sighash         every signature hash over an arbitrary transaction, input and spent outputs
//   message_verify  message signatures (legacy and BIP 322) for any address text
#include <test/fuzz/fuzz.h>

#include <common/signmessage.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/mldsa_spend.h>
#include <script/modernsig.h>
#include <script/sigchecker.h>
#include <script/sighash.h>
#include <util/streams.h>
#include <validation.h>

#include <array>
#include <ios>
#include <string>
#include <vector>

namespace {
/** A transaction of the input's bytes, or a fixed one-input one when they do not read as one. */
CMutableTransaction TransactionOf(FuzzInput& in)
{
    const std::vector<uint8_t> bytes = in.Chunk();
    CMutableTransaction tx;
    try {
        SpanReader reader{std::as_bytes(std::span{bytes})};
        ParamsStream ps{reader, TX_WITH_WITNESS};
        ps >> tx;
    } catch (const std::ios_base::failure&) {
        // A read that fails partway can leave some fields filled, so the transaction is started
        // afresh before the fixed parts go in.
        tx = CMutableTransaction{};
    }
    // Also reached when the bytes read well but hold no inputs. The sighash target takes an index
    // modulo vin.size(), which would divide by zero on an empty list.
    if (tx.vin.empty()) tx.vin.emplace_back(COutPoint{Txid{}, 0});
    if (tx.vout.empty()) tx.vout.emplace_back(1000, CScript{} << OP_1);
    return tx;
}
} // namespace

FUZZ_TARGET_INIT(mldsa, FuzzInitRegtest)
{
    FuzzInput in{buffer};
    const uint8_t mode = in.Byte();
    const bool is87 = mode & 1;
    const size_t pubkey_size = is87 ? 2592 : 1312;
    CScriptWitness witness;
    while (!in.Empty() && witness.stack.size() < 16) witness.stack.push_back(in.Chunk());

    // Hashes of the public keys the items start with, so that verification reaches the lattice
    // arithmetic instead of stopping at a hash mismatch.
    std::vector<uint256> hashes;
    for (const auto& item : witness.stack) {
        // first() and subspan() require at least pubkey_size bytes. An item of exactly that size
        // passes and gives an empty signature.
        if (item.size() < pubkey_size) continue;
        const auto pubkey = std::span{item}.first(pubkey_size);
        const auto hash = is87 ? Consensus::ComputeMlDsa87KeyHash(pubkey) : Consensus::ComputeMlDsa44KeyHash(pubkey);
        if (hash) hashes.push_back(*hash);
        // Whatever follows the key is the signature, at any length: a 3732-byte item in ML-DSA-44
        // mode gives 1312 bytes of key and 2420 of signature.
        const auto sig = std::span{item}.subspan(pubkey_size);
        const std::array<unsigned char, 32> msg{};
        (void)(is87 ? MlDsa87Verify(pubkey, sig, msg) : MlDsa44Verify(pubkey, sig, msg));
    }
    // With no usable key, one null hash stands in, since hashes[0] and the modulo below need at
    // least one entry.
    if (hashes.empty()) hashes.emplace_back();
    const int kind = is87 ? 2 : 1;
    CScript output = MlDsaKeyScript(hashes[0], 1, kind);
    if (mode & 2) {
        // k stays within 1 to hashes.size(), at most 16. For mode 14 and two hashes, 14 >> 2 is 3,
        // 3 % 2 is 1, and k is 2.
        const uint8_t k = 1 + (mode >> 2) % hashes.size();
        // If no policy script is returned, the single-key script from above stays in use.
        if (const auto policy = MlDsaPolicyScript(k, hashes.data(), hashes.size(), 1, kind)) output = *policy;
    }

    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid{}, 0});
    tx.vout.emplace_back(1000, CScript{} << OP_1);
    PrecomputedTransactionData txdata;
    // The spent output must carry the same script and the same 2000 amount that the checker and
    // VerifyScript get, or the hashes would commit to a different spend.
    txdata.Init(tx, std::vector<CTxOut>{CTxOut{2000, output}}, /*force=*/true);
    const MutableTransactionSignatureChecker checker{&tx, 0, 2000, txdata, MissingDataBehavior::FAIL};
    ScriptError error;
    const bool ok = VerifyScript(CScript{}, output, &witness, STANDARD_SCRIPT_VERIFY_FLAGS, checker, &error);
    Check(ok == (error == SCRIPT_ERR_OK));
}

FUZZ_TARGET(sighash)
{
    FuzzInput in{buffer};
    const CMutableTransaction tx = TransactionOf(in);
    const unsigned int n_in = in.Byte() % tx.vin.size();
    // All 32 bits are kept for the hashes that take an int. The Schnorr hash below gets only the
    // low byte.
    const int32_t hash_type = static_cast<int32_t>(in.U32());
    const CAmount amount = static_cast<CAmount>(in.Bits(7));
    const std::vector<uint8_t> code_bytes = in.Chunk();
    const CScript script_code(code_bytes.begin(), code_bytes.end());
    std::vector<CTxOut> spent;
    // Exactly one spent output per input, as Init expects when it is given any.
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const std::vector<uint8_t> script = in.Bytes(in.Byte());
        spent.emplace_back(static_cast<CAmount>(in.Bits(7)), CScript(script.begin(), script.end()));
    }
    PrecomputedTransactionData txdata;
    // The input also decides whether precomputation is forced. When needed data was not computed,
    // MissingDataBehavior::FAIL makes the hash functions return false instead of asserting.
    txdata.Init(tx, std::move(spent), /*force=*/in.Byte() & 1);

    (void)SignatureHash(script_code, tx, n_in, hash_type, amount, SigVersion::BASE);
    (void)SignatureHash(script_code, tx, n_in, hash_type, amount, SigVersion::WITNESS_V0, &txdata);
    for (const SigVersion version : {SigVersion::TAPROOT, SigVersion::TAPSCRIPT}) {
        ScriptExecutionData execdata;
        // The hash functions assert that these fields were initialised, so each init flag is set
        // even where the value stays at its default.
        execdata.m_annex_init = true;
        execdata.m_annex_present = false;
        execdata.m_tapleaf_hash_init = true;
        execdata.m_codeseparator_pos_init = true;
        // The BIP 342 value for no OP_CODESEPARATOR executed.
        execdata.m_codeseparator_pos = 0xFFFFFFFF;
        uint256 hash;
        (void)SignatureHashSchnorr(hash, execdata, tx, n_in, static_cast<uint8_t>(hash_type), version, txdata,
                                   MissingDataBehavior::FAIL);
        if (hash_type & SIGHASH_UNIFIED) {
            (void)SignatureHashUnified(hash, script_code, tx, n_in, hash_type, version, txdata, &execdata,
                                       MissingDataBehavior::FAIL);
        }
    }
    if (hash_type & SIGHASH_UNIFIED) {
        // These versions have no taproot execution data, hence the null pointer.
        for (const SigVersion version : {SigVersion::BASE, SigVersion::WITNESS_V0}) {
            uint256 hash;
            (void)SignatureHashUnified(hash, script_code, tx, n_in, hash_type, version, txdata, nullptr,
                                       MissingDataBehavior::FAIL);
        }
    }
}

FUZZ_TARGET_INIT(message_verify, FuzzInitRegtest)
{
    FuzzInput in{buffer};
    const std::string address = in.Line();
    const std::string signature = in.Line();
    // The message is taken last and whole, so it may contain line breaks, unlike the address and
    // signature.
    const std::string message = in.RestText();
    (void)VerifyMessage(address, signature, message);
    (void)MessageHash(message, MessageSignatureFormat::LEGACY);
}
