#include <consensus/merkle.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <util/amount.h>
#include <util/serialize.h>
#include <util/streams.h>
#include <util/uint256.h>

#include <crypto/hash.h>
#include <crypto/sha256.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The node selects its SHA-256 kernel at start-up; measure with the one it would choose.
void UseBestSha256()
{
    static const std::string implementation = SHA256AutoDetect();
    (void)implementation;
}

struct Lcg {
    uint64_t x{0x9E3779B97F4A7C15ULL};
    uint64_t operator()() { return x = x * 6364136223846793005ULL + 1442695040888963407ULL; }
    std::vector<unsigned char> Bytes(size_t n)
    {
        std::vector<unsigned char> v(n);
        for (auto& b : v) b = static_cast<unsigned char>((*this)() >> 32);
        return v;
    }
};

// A version-2 header shaped like a mined one: a non-zero key, mask and extension fields.
CBlockHeader MinedHeader()
{
    Lcg rng;
    CBlockHeader h;
    h.header_v2 = true;
    h.nVersion = 0x20000000 >> 8;
    h.hashPrevBlock = uint256(rng.Bytes(32));
    h.hashMerkleRoot = uint256(rng.Bytes(32));
    h.nTime = 1792377887;
    h.nBits = 0x1b0961eb;
    h.nNonce = 12345;
    h.nonce2 = 77;
    h.header_flags = 2;
    h.xor_key_mask_clear_bits = 40;
    const std::vector<unsigned char> key = rng.Bytes(16);
    std::copy(key.begin(), key.end(), h.xor_key.begin());
    h.txcount = 2500;
    h.height = 123456;
    return h;
}

// Spends `ins` outputs with a signature-and-key witness (by default of the sizes of an ECDSA
// signature and key) and pays `outs` witness key hashes.
CMutableTransaction WitnessSpend(Lcg& rng, size_t ins, size_t outs, size_t sig_size = 72, size_t key_size = 33)
{
    CMutableTransaction tx;
    for (size_t i = 0; i < ins; ++i) {
        tx.vin.emplace_back(Txid::FromUint256(uint256(rng.Bytes(32))), static_cast<uint32_t>(rng() % 4), CScript(), 0xfffffffd);
        tx.vin.back().scriptWitness.stack = {rng.Bytes(sig_size), rng.Bytes(key_size)};
    }
    for (size_t i = 0; i < outs; ++i) {
        tx.vout.emplace_back(static_cast<CAmount>(rng() % COIN), CScript() << OP_0 << rng.Bytes(20));
    }
    return tx;
}

// Legacy spends with signature scripts and a mix of output kinds.
CMutableTransaction LegacySpend(Lcg& rng, size_t ins, size_t outs)
{
    CMutableTransaction tx;
    tx.version = 1;
    for (size_t i = 0; i < ins; ++i) {
        CScript sig;
        sig << rng.Bytes(72) << rng.Bytes(33);
        tx.vin.emplace_back(Txid::FromUint256(uint256(rng.Bytes(32))), 0, sig);
    }
    for (size_t i = 0; i < outs; ++i) {
        CScript spk;
        if (i % 2) {
            spk << OP_DUP << OP_HASH160 << rng.Bytes(20) << OP_EQUALVERIFY << OP_CHECKSIG;
        } else {
            spk << OP_HASH160 << rng.Bytes(20) << OP_EQUAL;
        }
        tx.vout.emplace_back(static_cast<CAmount>(rng() % COIN), spk);
    }
    return tx;
}

std::vector<unsigned char> Encode(const auto& object)
{
    DataStream ds;
    ParamsStream ps{ds, TX_WITH_WITNESS};
    ps << object;
    return {UCharCast(ds.data()), UCharCast(ds.data()) + ds.size()};
}

void BlockHeaderHashBlake2b(benchmark::State& state)
{
    UseBestSha256();
    CBlockHeader h = MinedHeader();
    for (auto _ : state) {
        benchmark::DoNotOptimize(h.GetHash());
        ++h.nNonce;
    }
}

void BlockHeaderHashSha256d(benchmark::State& state)
{
    UseBestSha256();
    CBlockHeader h = MinedHeader();
    h.nVersion |= 0x100; // sha256d kind: the identity is the double SHA-256 of the classic 80 bytes
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetBlockIdentity(h));
        ++h.nNonce;
    }
}

void MerkleRoot10000(benchmark::State& state)
{
    UseBestSha256();
    Lcg rng;
    std::vector<uint256> leaves;
    for (int i = 0; i < 10000; ++i) leaves.emplace_back(rng.Bytes(32));
    for (auto _ : state) {
        // The leaves are consumed as working space: each round starts from a fresh copy, as a
        // block's txids would be gathered fresh.
        bool mutated;
        benchmark::DoNotOptimize(ComputeMerkleRootFromLeaves(leaves, &mutated));
    }
}

// Reads `block` back from its bytes, as from a peer or a block file, once per iteration.
void MeasureBlockRead(benchmark::State& state, const CBlock& block)
{
    const std::vector<unsigned char> bytes = Encode(block);
    for (auto _ : state) {
        SpanReader reader{bytes};
        ParamsStream ps{reader, TX_WITH_WITNESS};
        CBlock back;
        ps >> back;
        benchmark::DoNotOptimize(back.vtx.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void TxDeserialize2In2Out(benchmark::State& state)
{
    UseBestSha256();
    Lcg rng;
    const std::vector<unsigned char> bytes = Encode(CTransaction(WitnessSpend(rng, 2, 2)));
    for (auto _ : state) {
        SpanReader reader{bytes};
        ParamsStream ps{reader, TX_WITH_WITNESS};
        CTransactionRef tx;
        ps >> tx;
        benchmark::DoNotOptimize(tx->GetWitnessId());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void TxDeserializeBlock(benchmark::State& state)
{
    UseBestSha256();
    Lcg rng;
    CBlock block(MinedHeader());
    size_t size = 0;
    while (size < 2'000'000) {
        const uint64_t kind = rng() % 4;
        CMutableTransaction tx = kind == 0   ? LegacySpend(rng, 1 + rng() % 3, 2)
                                 : kind == 1 ? WitnessSpend(rng, 1, 2)
                                 : kind == 2 ? WitnessSpend(rng, 2 + rng() % 6, 1 + rng() % 3)
                                             : WitnessSpend(rng, 1, 10 + rng() % 20);
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
        size += CheckedSerializeSize(*block.vtx.back());
    }
    MeasureBlockRead(state, block);
    state.counters["txs"] = double(block.vtx.size());
}

// A block as a wallet paying ML-DSA-87 coins to itself fills it: twelve transactions of twenty
// inputs, each with a 4,627-byte signature and a 2,592-byte key (about 1.75 MB, nearly all witness).
void TxDeserializeMlDsa87Block(benchmark::State& state)
{
    UseBestSha256();
    Lcg rng;
    CBlock block(MinedHeader());
    block.vtx.push_back(MakeTransactionRef(WitnessSpend(rng, 1, 2, 32, 0)));
    for (int i = 0; i < 12; ++i) block.vtx.push_back(MakeTransactionRef(WitnessSpend(rng, 20, 2, 4627, 2592)));
    MeasureBlockRead(state, block);
}

void TxHashWitness(benchmark::State& state)
{
    UseBestSha256();
    Lcg rng;
    const CTransaction tx(WitnessSpend(rng, 2, 2));
    for (auto _ : state) {
        // The wtxid: the double SHA-256 of the witness form, written straight into the hasher.
        HashWriter writer;
        SerializeTransaction(tx, writer, TX_WITH_WITNESS);
        benchmark::DoNotOptimize(writer.GetHash());
    }
}

} // namespace

BENCHMARK(BlockHeaderHashBlake2b)->Name("BlockHeaderHash/blake2b");
BENCHMARK(BlockHeaderHashSha256d)->Name("BlockHeaderHash/sha256d");
BENCHMARK(MerkleRoot10000)->Name("MerkleRoot/10000")->Unit(benchmark::kMicrosecond);
BENCHMARK(TxDeserialize2In2Out)->Name("TxDeserialize/2in2out");
BENCHMARK(TxDeserializeBlock)->Name("TxDeserialize/block")->Unit(benchmark::kMillisecond);
BENCHMARK(TxDeserializeMlDsa87Block)->Name("TxDeserialize/mldsa87_block")->Unit(benchmark::kMillisecond);
BENCHMARK(TxHashWitness)->Name("TxHash/witness");
