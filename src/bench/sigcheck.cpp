/*
 * Times the stages of a signature check one by one and together: unified sighash, its precomputed
 * data, signature cache lookup, P2WPKH checks with and without a cached result, and ML-DSA witness
 * checks. Bare library verifications run beside them to show how much the surrounding code adds.
 * Keys, signatures and transactions are made before the timed loops. The set-up order matters: the
 * transaction is completed first, the precomputed data is derived from it and its spent outputs,
 * then the message is hashed, and only then can it be signed.
 */
#include <mldsa/mldsa.h>
#include <script/mldsa_spend.h>
#include <script/sigcache.h>
#include <script/sigchecker.h>
#include <script/sighash.h>

#include <benchmark/benchmark.h>
#include <secp256k1.h>

#include <array>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

/** A transaction of `n_in` P2WPKH inputs and `n_out` outputs, with its spent outputs. */
struct TxFixture {
    CMutableTransaction mtx;
    // Runs parallel to mtx.vin: spent[i] is the output that input i spends.
    std::vector<CTxOut> spent;
    std::unique_ptr<CTransaction> tx;

    TxFixture(size_t n_in, size_t n_out)
    {
        for (size_t i = 0; i < n_in; ++i) {
            // The txid bytes wrap at 256, but the output index does not, so the outpoints stay
            // distinct: input 300 gets a txid filled with 44 and index 300.
            CTxIn in;
            in.prevout = COutPoint(Txid::FromUint256(uint256(Bytes(32, static_cast<unsigned char>(i)))),
                                   static_cast<uint32_t>(i));
            // Filler with the sizes of a DER signature and a compressed key. It would not verify,
            // so this fixture serves only for hashing and for supplying a message.
            in.scriptWitness.stack = {Bytes(72, 1), Bytes(33, 2)};
            mtx.vin.push_back(in);
            spent.emplace_back(1000 + i, CScript() << OP_0 << Bytes(20, static_cast<unsigned char>(i)));
        }
        for (size_t o = 0; o < n_out; ++o) mtx.vout.emplace_back(500 + o, CScript() << OP_0 << Bytes(20, 9));
        // Made last because CTransaction is a fixed snapshot; later changes to mtx would not reach
        // it.
        tx = std::make_unique<CTransaction>(mtx);
    }
};

// Precomputes once outside the loop, so the time is that of one input's hash alone. Comparing n =
// 2 with n = 2000 shows whether this cost grows with the size of the transaction.
void SighashUnifiedPerInput(benchmark::State& state, size_t n)
{
    const TxFixture f(n, n);
    PrecomputedTransactionData d;
    d.Init(*f.tx, std::vector<CTxOut>(f.spent), true);
    unsigned int in = 0;
    for (auto _ : state) {
        uint256 h;
        SignatureHashUnified(h, CScript(), *f.tx, in, 0x21, SigVersion::WITNESS_V0, d, nullptr, MissingDataBehavior::FAIL);
        benchmark::DoNotOptimize(h);
        // Steps through the inputs in turn and wraps, for n = 2 as 0, 1, 0, 1, so the result
        // averages over all positions. n must not be zero.
        if (++in == n) in = 0;
    }
}

void SighashUnified_2in2out(benchmark::State& state) { SighashUnifiedPerInput(state, 2); }
void SighashUnified_2000in2000out(benchmark::State& state) { SighashUnifiedPerInput(state, 2000); }
BENCHMARK(SighashUnified_2in2out)->Name("SighashUnified/2in2out");
BENCHMARK(SighashUnified_2000in2000out)->Name("SighashUnified/2000in2000out");

void PrecomputedInit_2000(benchmark::State& state)
{
    const TxFixture f(2000, 2000);
    for (auto _ : state) {
        // A new object each time, so that every Init computes from nothing. The copy of the 2000
        // spent outputs is part of the measured time.
        PrecomputedTransactionData d;
        d.Init(*f.tx, std::vector<CTxOut>(f.spent), true);
        benchmark::DoNotOptimize(d.m_outputs_single_hash);
    }
}
BENCHMARK(PrecomputedInit_2000)->Name("PrecomputedInit/2000");

void SigCacheGet(benchmark::State& state)
{
    SignatureCache cache(32 << 20);
    uint256 entry(Bytes(32, 0x31));
    // Stored once before the loop, so the lookups measured are for an entry that was put in.
    cache.Set(entry);
    for (auto _ : state) benchmark::DoNotOptimize(cache.Get(entry, false));
}
BENCHMARK(SigCacheGet);

/** One input spending a P2WPKH output with a valid unified signature. */
struct P2WPKHFixture {
    // Owned by the fixture and destroyed in its destructor, so use the fixture in place: a copy
    // would hold the same pointer and destroy the context again.
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::array<unsigned char, 32> sk{};
    Bytes pub;
    CMutableTransaction mtx;
    std::unique_ptr<CTransaction> tx;
    PrecomputedTransactionData d;
    Bytes program;
    std::vector<Bytes> witness;
    // For the bare library peer:
    secp256k1_pubkey parsed_key;
    // Kept in parsed form so that Secp256k1_EcdsaVerify can time the verification without any
    // parsing.
    secp256k1_ecdsa_signature parsed_sig;
    uint256 sighash;

    P2WPKHFixture()
    {
        // The key is read as a big-endian number, so setting the last byte alone gives the scalar
        // 7.
        sk[31] = 7;
        secp256k1_pubkey pk;
        if (!secp256k1_ec_pubkey_create(ctx, &pk, sk.data())) abort();
        pub.resize(33);
        // The length goes in as the buffer's capacity and comes back as the bytes written, 33 for
        // a compressed key.
        size_t len = 33;
        secp256k1_ec_pubkey_serialize(ctx, pub.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
        const CPubKey key(pub);
        const CKeyID id = key.GetID();
        program.assign(id.begin(), id.end());
        mtx.vin.emplace_back();
        mtx.vout.emplace_back(1, CScript() << OP_1);
        tx = std::make_unique<CTransaction>(mtx);
        // The amount 100 must match the one the benchmarks pass to their checkers, and this call
        // must precede the hash below, which reads d.
        d.Init(*tx, {CTxOut(100, CScript() << OP_0 << program)}, true);
        SignatureHashUnified(sighash, CScript(), *tx, 0, 0x21, SigVersion::WITNESS_V0, d, nullptr, MissingDataBehavior::FAIL);
        secp256k1_ecdsa_signature sig;
        if (!secp256k1_ecdsa_sign(ctx, &sig, sighash.data(), sk.data(), nullptr, nullptr)) abort();
        // Large enough for any signature the library makes: 6 bytes of DER framing, up to 33 for r
        // and, as s is always the low value, up to 32 for s, 71 in all. The serializer sets len to
        // the real size and the buffer is cut to it.
        Bytes der(72);
        len = der.size();
        secp256k1_ecdsa_signature_serialize_der(ctx, der.data(), &len, &sig);
        der.resize(len);
        // Must equal the hash type given to SignatureHashUnified above, because the verifier takes
        // the type from this byte.
        der.push_back(0x21);
        witness = {der, pub};
        parsed_key = pk;
        parsed_sig = sig;
    }
    ~P2WPKHFixture() { secp256k1_context_destroy(ctx); }
};

void VerifyUnifiedP2WPKH_miss(benchmark::State& state)
{
    P2WPKHFixture f;
    SignatureCache cache(1 << 20);
    for (auto _ : state) {
        // store = false and nothing stored: every check verifies.
        CachingTransactionSignatureChecker checker(f.tx.get(), 0, 100, false, cache, f.d);
        // The checker is built anew in each iteration, so its construction is part of the time
        // here, as in the hit case.
        benchmark::DoNotOptimize(checker.CheckUnifiedWitnessKeySpend(f.program, f.witness));
    }
}
BENCHMARK(VerifyUnifiedP2WPKH_miss)->Name("VerifyUnifiedP2WPKH/miss");

void VerifyUnifiedP2WPKH_hit(benchmark::State& state)
{
    P2WPKHFixture f;
    SignatureCache cache(1 << 20);
    {
        // Verifies once with store = true to fill the cache that the loop then reads. It aborts on
        // failure, because a rejected signature would leave nothing to hit.
        CachingTransactionSignatureChecker warm(f.tx.get(), 0, 100, true, cache, f.d);
        if (!warm.CheckUnifiedWitnessKeySpend(f.program, f.witness)) abort();
    }
    for (auto _ : state) {
        CachingTransactionSignatureChecker checker(f.tx.get(), 0, 100, true, cache, f.d);
        benchmark::DoNotOptimize(checker.CheckUnifiedWitnessKeySpend(f.program, f.witness));
    }
}
BENCHMARK(VerifyUnifiedP2WPKH_hit)->Name("VerifyUnifiedP2WPKH/hit");

/** The library's bare verification, the floor for the uncached check. */
void Secp256k1_EcdsaVerify(benchmark::State& state)
{
    P2WPKHFixture f;
    for (auto _ : state) {
        // The static context is enough for parsing and verifying; creating a public key and
        // signing, as the fixture does, need a context of their own.
        benchmark::DoNotOptimize(
            secp256k1_ecdsa_verify(secp256k1_context_static, &f.parsed_sig, f.sighash.data(), &f.parsed_key));
    }
}
BENCHMARK(Secp256k1_EcdsaVerify);

/** The library parsing the 33-byte key and the DER signature, then verifying: what any check of a
 *  witness must at least do. */
void Secp256k1_ParseAndVerify(benchmark::State& state)
{
    P2WPKHFixture f;
    const Bytes& der = f.witness[0];
    for (auto _ : state) {
        secp256k1_pubkey key;
        secp256k1_ecdsa_signature sig;
        // The DER length excludes the last byte, which is the hash type and not part of the
        // signature. Each step runs only if the one before succeeded.
        bool ok = secp256k1_ec_pubkey_parse(secp256k1_context_static, &key, f.pub.data(), f.pub.size()) &&
                  secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &sig, der.data(), der.size() - 1) &&
                  secp256k1_ecdsa_verify(secp256k1_context_static, &sig, f.sighash.data(), &key);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(Secp256k1_ParseAndVerify);

// The sizes and the two library functions are template parameters, so one class serves both
// parameter sets. The signature is made in the constructor for the given msg and fits no other
// message.
template <size_t KEYBUF, size_t PK, size_t SIG, auto KEYGEN, auto SIGN>
struct MlDsaSigner {
    Bytes keybuf = Bytes(KEYBUF);
    Bytes pub, sig;
    MlDsaSigner(unsigned char tag, const uint256& msg)
    {
        if (!KEYGEN(Bytes(32, tag), keybuf)) abort();
        // The key buffer starts with the public key, so its first PK bytes are copied out; signing
        // takes the whole buffer.
        pub.assign(keybuf.begin(), keybuf.begin() + PK);
        sig.resize(SIG);
        if (!SIGN(keybuf, std::span<const unsigned char>{msg.data(), 32}, sig)) abort();
    }
};
using Signer44 = MlDsaSigner<MLDSA44_KEYBUF_BYTES, MLDSA44_PUBLICKEY_BYTES, MLDSA44_SIGNATURE_BYTES,
                             MlDsa44KeyGenFromSeed, MlDsa44Sign>;
using Signer87 = MlDsaSigner<MLDSA87_KEYBUF_BYTES, MLDSA87_PUBLICKEY_BYTES, MLDSA87_SIGNATURE_BYTES,
                             MlDsa87KeyGenFromSeed, MlDsa87Sign>;

/** A modern single-key input as the interpreter sees it: the message from the checker, then the
 *  key-hash and signature check. */
void VerifyMlDsa44Single(benchmark::State& state)
{
    const TxFixture f(1, 1);
    PrecomputedTransactionData d;
    d.Init(*f.tx, std::vector<CTxOut>(f.spent), true);
    // The amount 1000 is that of the fixture's spent[0], which is 1000 + i for i = 0.
    const TransactionSignatureChecker checker(f.tx.get(), 0, 1000, d, MissingDataBehavior::FAIL);
    uint256 msg;
    checker.GetUnifiedSighash(msg);
    const Signer44 s(1, msg);
    const uint256 key_hash = *Consensus::ComputeMlDsa44KeyHash(s.pub);
    const std::vector<Bytes> witness{s.pub, s.sig};
    for (auto _ : state) {
        uint256 h;
        // Hashed again in each iteration because an input check includes it. It gives the same
        // value as msg, so the signature made above still fits.
        checker.GetUnifiedSighash(h);
        benchmark::DoNotOptimize(MlDsa44VerifySingleWitness(key_hash, witness, std::span<const unsigned char>{h.data(), 32}));
    }
}
BENCHMARK(VerifyMlDsa44Single);

/** The bare ML-DSA-44 verification, the floor for the modern single-key input. */
void MlDsa44VerifyBare(benchmark::State& state)
{
    // A fixed message and no key hash: the difference from VerifyMlDsa44Single is the cost of the
    // sighash and the witness handling.
    const uint256 msg(Bytes(32, 3));
    const Signer44 s(1, msg);
    for (auto _ : state) {
        benchmark::DoNotOptimize(MlDsa44VerifyCtx(s.sig.data(), s.sig.size(), msg.data(), 32, MLDSA_CONTEXT,
                                                  sizeof(MLDSA_CONTEXT), s.pub.data()));
    }
}
BENCHMARK(MlDsa44VerifyBare);

void VerifyMlDsa87Policy12(benchmark::State& state)
{
    const uint256 msg(Bytes(32, 4));
    std::vector<Signer87> signers;
    // The tags 0 to 11 give twelve different seeds, hence twelve different keys. All sign the same
    // message.
    for (unsigned char i = 0; i < 12; ++i) signers.emplace_back(i, msg);
    std::vector<std::pair<uint256, Bytes>> items;
    for (const auto& s : signers) {
        Bytes item = s.pub;
        item.insert(item.end(), s.sig.begin(), s.sig.end());
        items.emplace_back(*Consensus::ComputeMlDsa87KeyHash(s.pub), std::move(item));
    }
    // Pairs sort by key hash first, and each item moves with its hash. Hash i and witness item i
    // therefore still belong together once they are split into two vectors below.
    std::sort(items.begin(), items.end());
    std::vector<uint256> hashes;
    std::vector<Bytes> witness;
    for (auto& [h, item] : items) {
        hashes.push_back(h);
        witness.push_back(item);
    }
    for (auto _ : state) {
        // All 12 of 12 signatures are needed, so none can be left out. The message is fixed, so
        // unlike VerifyMlDsa44Single this time contains no sighash.
        benchmark::DoNotOptimize(
            MlDsa87VerifyPolicyWitness(12, hashes.data(), 12, witness, std::span<const unsigned char>{msg.data(), 32}));
    }
}
BENCHMARK(VerifyMlDsa87Policy12);

} // namespace
