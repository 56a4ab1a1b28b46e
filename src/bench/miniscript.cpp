// Miniscript at its size limits: the largest tapscript trees (a 2.3 MB wrapper chain and a
// thresh with as many children as fit) through parse, script, text, decode and destruction; the
// satisfier on the same scripts; the two together; and inference over a mix of output kinds.

#include <bench/ecc.h>
#include <script/descriptor.h>
#include <script/descriptor_miniscript.h>
#include <script/key.h>
#include <script/miniscript.h>
#include <script/miniscript_satisfy.h>
#include <script/sign.h>
#include <util/hex.h>

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

namespace {

const std::string XKEY = "a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd";
// XKEY is the 32-byte x-only form used in the tapscript texts; the 03 prefix makes it a 33-byte
// compressed key for the descriptors.
const std::string KEY = "03" + XKEY;

/** The chain n:n:...:pk(K) filling the tapscript limit, and the widest thresh that fits. */
std::vector<std::string> LargestTexts()
{
    const size_t limit = miniscript::MaxMiniscriptSize(miniscript::MiniscriptContext::TAPSCRIPT);
    // In tapscript pk(K) takes 34 bytes: a push opcode, the 32-byte key and OP_CHECKSIG. Each n
    // adds one opcode, so the chain fills the limit exactly; a limit of 100 would give 66 of them.
    std::string chain(limit - 34, 'n');
    chain += ":pk(" + XKEY + ")";
    // Each further child s:pk(K) costs 35 bytes and an OP_ADD; k needs up to 4 bytes.
    const size_t children = (limit - 34 - 5) / 36;
    // The first child has no s: and no OP_ADD, so it is counted apart as 34 bytes; the 5 covers k
    // and the closing OP_EQUAL. A limit of 759 would give 20 children and k = 10.
    std::string wide = "thresh(" + std::to_string(children / 2) + ",pk(" + XKEY + ")";
    // Children after the first need the s: wrapper, because thresh takes only its first argument
    // unwrapped. The loop starts at 1 since `children` includes that first one.
    for (size_t i = 1; i < children; ++i) wide += ",s:pk(" + XKEY + ")";
    wide += ")";
    return {chain, wide};
}

/** Parse, script, text, destruction and decoding of one text; its script, or nothing on failure. */
std::optional<CScript> ParseRoad(const std::string& text)
{
    FlatSigningProvider out;
    // Given an output provider, the parser reads key text and collects the keys in m_keys; the
    // tree holds only their indexes. The second parser below is given script_out instead and looks
    // keys up while decoding.
    KeyParser parser(&out, nullptr, miniscript::MiniscriptContext::TAPSCRIPT);
    auto node = miniscript::internal::Parse<uint32_t>(Span<const char>{text}, parser);
    if (!node) return std::nullopt;
    std::vector<std::unique_ptr<PubkeyProvider>> providers;
    std::vector<CPubKey> pubkeys;
    // Keeps the order of m_keys, since the tree's indexes refer to it. Each public key is read
    // before its provider is moved away.
    for (auto& entry : parser.m_keys) {
        CPubKey pk;
        KeyOriginInfo info;
        entry[0]->GetPubKey(0, FlatSigningProvider{}, pk, info);
        pubkeys.push_back(pk);
        providers.push_back(std::move(entry[0]));
    }
    auto desc = std::make_unique<MiniscriptDescriptor>(std::move(providers), std::move(node));
    FlatSigningProvider script_out;
    auto scripts = desc->MakeScripts(pubkeys, {}, script_out);
    std::string printed;
    desc->ToStringHelper(nullptr, printed, DescriptorImpl::StringType::PUBLIC);
    benchmark::DoNotOptimize(printed);
    // Destroys the tree here, so that its teardown counts in the timed work and is over before
    // decoding builds another.
    desc.reset();
    KeyParser inferer(nullptr, &script_out, miniscript::MiniscriptContext::TAPSCRIPT);
    // The decoded tree is a temporary, so it too is destroyed within this statement.
    if (!miniscript::MiniscriptFromScript(scripts[0], inferer)) return std::nullopt;
    // The explicit move matters: an element of a vector is not moved on return by itself, and this
    // script can be megabytes long.
    return std::move(scripts[0]);
}

/** Decoding for the signer and satisfaction of one script. */
void SatisfyRoad(const CScript& script)
{
    static const uint256 leaf_hash;
    // Provider, signature data and stack start empty on each call, so nothing found for one script
    // shortens the work on the next.
    FlatSigningProvider provider;
    SignatureData sigdata;
    std::vector<valtype> stack;
    const auto result = SatisfyMiniscriptScript(provider, DUMMY_CREATOR, sigdata, script, SigVersion::TAPSCRIPT,
                                                &leaf_hash, stack);
    benchmark::DoNotOptimize(result);
}

// The texts are built before the loop; one iteration covers both of them.
void MiniscriptParseLargest(benchmark::State& state)
{
    EnsureBenchEccStarted();
    const auto texts = LargestTexts();
    for (auto _ : state) {
        for (const auto& text : texts) {
            if (!ParseRoad(text)) {
                state.SkipWithError("parse or decode failed");
                return;
            }
        }
    }
}

// Runs ParseRoad once per text before the loop, so the time is that of decoding for the signer and
// satisfaction alone.
void MiniscriptSatisfyLargest(benchmark::State& state)
{
    EnsureBenchEccStarted();
    std::vector<CScript> scripts;
    for (const auto& text : LargestTexts()) {
        auto script = ParseRoad(text);
        if (!script) {
            state.SkipWithError("parse or decode failed");
            return;
        }
        scripts.push_back(std::move(*script));
    }
    for (auto _ : state) {
        for (const auto& script : scripts) SatisfyRoad(script);
    }
}

/** The whole road once per text: parse, script, text, decode, satisfaction and destruction. */
void MiniscriptRoadLargest(benchmark::State& state)
{
    EnsureBenchEccStarted();
    const auto texts = LargestTexts();
    for (auto _ : state) {
        for (const auto& text : texts) {
            const auto script = ParseRoad(text);
            if (!script) {
                state.SkipWithError("parse or decode failed");
                return;
            }
            SatisfyRoad(*script);
        }
    }
}

// Expands the descriptors to scripts outside the timing, then infers every script once per
// iteration, so the time is for the whole set.
void InferDescriptorMixed(benchmark::State& state)
{
    EnsureBenchEccStarted();
    const char* const texts[] = {
        "wpkh(KEY)",
        "pkh(KEY)",
        "sh(wpkh(KEY))",
        "wsh(and_v(v:pk(KEY),or_d(pk(KEY2),older(144))))",
        "wsh(multi(1,KEY,KEY2))",
        "tr(KEY,{pk(KEY2),and_v(v:pk(KEY2),pk(KEY))})",
    };
    // A second, different key is needed because miniscript rejects an expression that repeats a
    // key.
    CKey second;
    const std::vector<unsigned char> secret(32, 7);
    second.SetSecret(secret, true);
    const CPubKey pub2 = second.GetPubKey();
    const std::string key2 = HexStr(std::span<const unsigned char>{pub2.begin(), pub2.end()});
    FlatSigningProvider provider;
    std::vector<CScript> scripts;
    for (std::string text : texts) {
        // KEY2 must be replaced before KEY, which would otherwise match its first three letters
        // and leave a stray 2 after the hex. Both loops end because the hex contains no K.
        for (size_t pos; (pos = text.find("KEY2")) != std::string::npos;) text.replace(pos, 4, key2);
        for (size_t pos; (pos = text.find("KEY")) != std::string::npos;) text.replace(pos, 3, KEY);
        FlatSigningProvider keys;
        std::string error;
        auto descs = ParseDescriptors(text, keys, error);
        if (descs.size() != 1) {
            state.SkipWithError(error.c_str());
            return;
        }
        std::vector<CScript> out_scripts;
        FlatSigningProvider out;
        descs[0]->Expand(0, keys, out_scripts, out);
        // Several of these scripts carry only hashes. Inference needs the keys and inner scripts
        // gathered here to get back to the full descriptor.
        provider.MergeFrom(std::move(out));
        scripts.insert(scripts.end(), out_scripts.begin(), out_scripts.end());
    }
    for (auto _ : state) {
        for (const auto& script : scripts) benchmark::DoNotOptimize(InferDescriptorFromScript(script, provider));
    }
}

} // namespace

BENCHMARK(MiniscriptParseLargest)->Name("MiniscriptParse/largest")->Unit(benchmark::kMillisecond);
BENCHMARK(MiniscriptSatisfyLargest)->Name("MiniscriptSatisfy/largest")->Unit(benchmark::kMillisecond);
BENCHMARK(MiniscriptRoadLargest)->Name("MiniscriptRoad/largest")->Unit(benchmark::kMillisecond);
BENCHMARK(InferDescriptorMixed)->Name("InferDescriptor/mixed")->Unit(benchmark::kMicrosecond);
