/*
 * Measures how fast JSON text is parsed into a tree and a tree is written back to text, in bytes
 * per second. Both benchmarks share one document of slightly more than 1 MiB, built on first use
 * and kept for the life of the process. Its content comes from one generator with a fixed seed,
 * passed by reference through the builders, so the order of the draws decides the text. Parsing
 * needs that document as text and serializes it before its timed loop starts.
 */
#include <json/univalue.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

// Each digit takes one draw and uses its low four bits, so 32 bytes cost 64 draws and give 64
// characters.
std::string RandomHex(std::mt19937_64& rng, size_t bytes)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string s(bytes * 2, '0');
    for (char& c : s) c = DIGITS[rng() & 15];
    return s;
}

// Splits an integer amount into whole and fractional digits, which avoids floating-point rounding.
// For units = 1,200,000,345 the parts are 12 and 345, and five zeros of padding give 12.00000345.
// The remainder has at most eight digits, so the padding length cannot underflow.
std::string Amount(std::mt19937_64& rng)
{
    const uint64_t units = rng() % 2'100'000'000'000ULL;
    std::string frac = std::to_string(units % 100'000'000);
    return std::to_string(units / 100'000'000) + "." + std::string(8 - frac.size(), '0') + frac;
}

// A block's worth of decoded transactions, as a verbose block reply carries them: hashes and
// scripts as hex, amounts as eight-decimal numbers, nested input and output arrays.
UniValue MakeTransaction(std::mt19937_64& rng)
{
    UniValue tx{UniValue::VOBJ};
    tx.AppendFieldUnchecked("txid", RandomHex(rng, 32));
    tx.AppendFieldUnchecked("hash", RandomHex(rng, 32));
    tx.AppendFieldUnchecked("version", 2);
    // The three sizes are drawn independently and need not agree with each other or with the hex
    // below; a size of 200 may stand beside a vsize of 349.
    tx.AppendFieldUnchecked("size", 200 + rng() % 300);
    tx.AppendFieldUnchecked("vsize", 150 + rng() % 200);
    tx.AppendFieldUnchecked("weight", 600 + rng() % 800);
    tx.AppendFieldUnchecked("locktime", 0);
    UniValue vin{UniValue::VARR};
    // The count, 1 to 3, is drawn once in the initialiser; a draw in the condition would change
    // the limit on every pass.
    for (int i = 0, n = 1 + rng() % 3; i < n; ++i) {
        UniValue in{UniValue::VOBJ};
        in.AppendFieldUnchecked("txid", RandomHex(rng, 32));
        in.AppendFieldUnchecked("vout", rng() % 4);
        UniValue sig{UniValue::VOBJ};
        sig.AppendFieldUnchecked("asm", "");
        sig.AppendFieldUnchecked("hex", "");
        in.AppendFieldUnchecked("scriptSig", std::move(sig));
        UniValue witness{UniValue::VARR};
        witness.Append(RandomHex(rng, 71));
        witness.Append(RandomHex(rng, 33));
        in.AppendFieldUnchecked("txinwitness", std::move(witness));
        in.AppendFieldUnchecked("sequence", 4294967293u);
        vin.Append(std::move(in));
    }
    tx.AppendFieldUnchecked("vin", std::move(vin));
    UniValue vout{UniValue::VARR};
    for (int i = 0, n = 1 + rng() % 3; i < n; ++i) {
        UniValue out{UniValue::VOBJ};
        out.AppendFieldUnchecked("value", UniValue{UniValue::VNUM, Amount(rng)});
        out.AppendFieldUnchecked("n", i);
        UniValue spk{UniValue::VOBJ};
        // 20 bytes make 40 hex digits, so the cuts of 32, 8 and 38 stay in range. The address is
        // plain text of 42 characters, not a real encoding.
        const std::string program = RandomHex(rng, 20);
        spk.AppendFieldUnchecked("asm", "0 " + program);
        spk.AppendFieldUnchecked("desc", "addr(hm1q" + program.substr(0, 32) + ")#" + program.substr(0, 8));
        spk.AppendFieldUnchecked("hex", "0014" + program);
        spk.AppendFieldUnchecked("address", "hm1q" + program.substr(0, 38));
        spk.AppendFieldUnchecked("type", "witness_v0_keyhash");
        out.AppendFieldUnchecked("scriptPubKey", std::move(spk));
        vout.Append(std::move(out));
    }
    tx.AppendFieldUnchecked("vout", std::move(vout));
    tx.AppendFieldUnchecked("fee", UniValue{UniValue::VNUM, Amount(rng)});
    tx.AppendFieldUnchecked("hex", RandomHex(rng, 150 + rng() % 150));
    return tx;
}

const UniValue& Document()
{
    // The static is initialised once, even with concurrent first calls, and later callers get the
    // same object.
    static const UniValue doc = [] {
        std::mt19937_64 rng{42};
        UniValue txs{UniValue::VARR};
        size_t bytes = 0;
        while (bytes < (1 << 20)) {
            UniValue tx = MakeTransaction(rng);
            // The extra byte stands for the comma between array elements. The size is taken before
            // the move empties tx, and the loop ends with the first transaction that reaches
            // 1,048,576 bytes.
            bytes += tx.Serialize().size() + 1;
            txs.Append(std::move(tx));
        }
        UniValue block{UniValue::VOBJ};
        block.AppendFieldUnchecked("hash", std::string(16, '0') + RandomHex(rng, 24));
        block.AppendFieldUnchecked("confirmations", 12);
        block.AppendFieldUnchecked("height", 870123);
        block.AppendFieldUnchecked("difficulty", UniValue{UniValue::VNUM, "101646843652785.2"});
        // The count must be read before the next line moves the array away.
        block.AppendFieldUnchecked("nTx", txs.size());
        block.AppendFieldUnchecked("tx", std::move(txs));
        return block;
    }();
    return doc;
}

void UniValueParse(benchmark::State& state)
{
    const std::string text = Document().Serialize();
    for (auto _ : state) {
        // A new value for each pass keeps parsing from reusing an earlier tree; its destruction
        // falls within the timed part.
        UniValue v;
        if (!v.Parse(text)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void UniValueWrite(benchmark::State& state)
{
    const UniValue& doc = Document();
    // Holds the length from the last pass; the document is constant, so every pass gives the same
    // one.
    size_t size = 0;
    for (auto _ : state) {
        std::string text = doc.Serialize();
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

} // namespace

BENCHMARK(UniValueParse)->Name("UniValueParse/1MB")->Unit(benchmark::kMicrosecond);
BENCHMARK(UniValueWrite)->Name("UniValueWrite/1MB")->Unit(benchmark::kMicrosecond);
