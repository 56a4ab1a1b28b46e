// Descriptor inference: the rules are tried in order and the first that yields a descriptor
// wins; a rule whose look-ups fail yields nothing and the next is tried.

#include <script/descriptor_infer.h>

#include <script/addresstype.h>
#include <script/descriptor_miniscript.h>
#include <script/solver.h>
#include <script/taproot_builder.h>

#include <crypto/ripemd160.h>
#include <script/interpreter.h>

namespace {
using Keys = std::vector<std::unique_ptr<PubkeyProvider>>;

/** The ML-DSA output type and the function names of a kind code, or nothing. */
std::optional<std::tuple<OutputType, const char*, const char*>> MldsaKind(unsigned char code)
{
    // Two numberings are accepted for each parameter set, so 1 and 44 give the same result. The
    // names are string literals and outlive the tuple. Codes outside the four make the calling
    // rule yield nothing.
    if (code == 1 || code == 44) return std::tuple{OutputType::MLDSA44, "mldsa", "mldsapolicy"};
    if (code == 2 || code == 87) return std::tuple{OutputType::MLDSA87, "mldsa87", "mldsapolicy87"};
    return std::nullopt;
}

/** The key expression of the secp256k1 key behind an ML-DSA key hash. */
std::unique_ptr<PubkeyProvider> MldsaKey(const std::vector<unsigned char>& hash, const SigningProvider& provider,
                                         unsigned char& kind)
{
    // Two look-ups in a row: the hash gives the kind and the ID of a secp256k1 key, and the ID
    // gives that key. `kind` may have been written even when the result is null, so callers test
    // the pointer first.
    CKeyID keyid;
    if (!provider.GetModernKeyEntry(uint256{std::span<const unsigned char>{hash}}, kind, keyid)) return nullptr;
    CPubKey pubkey;
    if (!provider.GetPubKey(keyid, pubkey)) return nullptr;
    return InferPubkey(pubkey, ParseScriptContext::TOP, provider);
}

// Matches the standard script shapes. A block that cannot finish falls through instead of
// returning null, but as `type` has one value, the later blocks are skipped and the end is
// reached.
std::unique_ptr<DescriptorImpl> InferTemplate(const CScript& script, ParseScriptContext ctx, const SigningProvider& provider)
{
    using enum ParseScriptContext;
    std::vector<std::vector<unsigned char>> data;
    const TxoutType type = SolveScriptTemplate(script, data);
    // The contexts in which plain public keys and key hashes are accepted; tapscript is excluded,
    // as its keys are x-only.
    const bool classic = ctx == TOP || ctx == P2SH || ctx == P2WSH;

    if (type == TxoutType::PUBKEY && classic) {
        if (auto key = InferPubkey(CPubKey{std::span<const unsigned char>{data[0]}}, ctx, provider)) {
            return std::make_unique<PKDescriptor>(std::move(key));
        }
    }
    if (type == TxoutType::PUBKEYHASH && classic) {
        CPubKey pubkey;
        // The script holds only the hash, so without the key in the provider no pkh() can be
        // written.
        if (provider.GetPubKey(CKeyID{uint160{std::span<const unsigned char>{data[0]}}}, pubkey)) {
            if (auto key = InferPubkey(pubkey, ctx, provider)) return std::make_unique<PKHDescriptor>(std::move(key));
        }
    }
    if (type == TxoutType::WITNESS_V0_KEYHASH && (ctx == TOP || ctx == P2SH)) {
        CPubKey pubkey;
        if (provider.GetPubKey(CKeyID{uint160{std::span<const unsigned char>{data[0]}}}, pubkey)) {
            // The key is inferred under P2WPKH and not under `ctx`, so that the key rules of the
            // witness program apply even inside sh().
            if (auto key = InferPubkey(pubkey, P2WPKH, provider)) return std::make_unique<WPKHDescriptor>(std::move(key));
        }
    }
    if (type == TxoutType::MULTISIG && classic) {
        Keys keys;
        bool ok = true;
        // The solver's data is the threshold, the keys, then the key count. For 2-of-3 there are
        // five items and the loop visits 1 to 3.
        for (size_t i = 1; i + 1 < data.size(); ++i) {
            auto key = InferPubkey(CPubKey{std::span<const unsigned char>{data[i]}}, ctx, provider);
            if (!key) {
                ok = false;
                break;
            }
            keys.push_back(std::move(key));
        }
        // One key that cannot be expressed rejects the whole multisig. The result is the unsorted
        // form, which keeps the key order of the script.
        if (ok) return std::make_unique<MultisigDescriptor>(static_cast<int>(data[0][0]), std::move(keys));
    }
    if (type == TxoutType::SCRIPTHASH && ctx == TOP) {
        CScript subscript;
        if (provider.GetCScript(CScriptID{uint160{std::span<const unsigned char>{data[0]}}}, subscript)) {
            // Recursion ends quickly: sh() is tried only at the top and wsh() only at the top or
            // inside sh(), so nesting never goes beyond sh(wsh(...)).
            if (auto sub = InferDescriptorInContext(subscript, P2SH, provider)) {
                return std::make_unique<SHDescriptor>(std::move(sub));
            }
        }
    }
    if (type == TxoutType::CHECKMODERNSIG && ctx == TOP) {
        unsigned char kind = 0;
        if (auto key = MldsaKey(data[0], provider, kind)) {
            // The script names only a hash here, so the parameter set comes from the provider's
            // entry.
            if (auto k = MldsaKind(kind)) {
                return std::make_unique<MldsaDescriptor>(std::move(key), std::get<0>(*k), std::get<1>(*k));
            }
        }
    }
    // At least four items are needed before the indexing from the end below is valid.
    if (type == TxoutType::CHECKMODERNPOLICY && ctx == TOP && data.size() >= 4) {
        const size_t k = data[0][0];
        const size_t n = data[data.size() - 3][0];
        const unsigned char code = data.back()[0];
        // The items are k, n key hashes, n, one more item and the kind code, hence n + 4. For
        // 2-of-3 that is seven items, with n read from index 4 and the code from index 6. k >= 1
        // and k <= n together also rule out n = 0.
        if (n <= 12 && k >= 1 && k <= n && data.size() == n + 4) {
            Keys keys;
            for (size_t i = 1; i <= n; ++i) {
                unsigned char unused;
                // The kind of the provider's entry is ignored, because the policy script states
                // its own.
                auto key = MldsaKey(data[i], provider, unused);
                // Leaves `keys` short, which the size test after the loop turns into a failed
                // rule.
                if (!key) break;
                keys.push_back(std::move(key));
            }
            const auto kind = MldsaKind(code);
            if (keys.size() == n && kind) {
                return std::make_unique<MldsaPolicyDescriptor>(static_cast<uint8_t>(k), std::move(keys), std::get<0>(*kind),
                                                               std::get<2>(*kind));
            }
        }
    }
    if (type == TxoutType::WITNESS_V0_SCRIPTHASH && (ctx == TOP || ctx == P2SH)) {
        uint160 hash;
        // Scripts are looked up by RIPEMD160(SHA256(script)). The witness program already is the
        // SHA256, so one more hash gives the ID.
        RIPEMD160Hasher().Write(data[0].data(), data[0].size()).Finalize(hash.begin());
        const CScriptID id{hash};
        CScript subscript;
        if (provider.GetCScript(id, subscript)) {
            if (auto sub = InferDescriptorInContext(subscript, P2WSH, provider)) {
                return std::make_unique<WSHDescriptor>(std::move(sub));
            }
        }
    }
    if (type == TxoutType::WITNESS_V1_TAPROOT && ctx == TOP) {
        const XOnlyPubKey output_key{std::span<const unsigned char>{data[0]}};
        TaprootSpendData spend;
        if (provider.GetTaprootSpendData(output_key, spend)) {
            // The spend data is used only if a tree can be rebuilt from it for this output key. A
            // tree without leaves gives a tr() with just the internal key.
            if (auto tree = RebuildTaprootTree(spend, output_key)) {
                std::vector<std::unique_ptr<DescriptorImpl>> leaves;
                std::vector<int> depths;
                bool ok = true;
                for (const auto& [depth, leaf_script, leaf_ver] : *tree) {
                    // Other leaf versions have no descriptor form, and leaving the leaf out would
                    // describe a different output key.
                    if (leaf_ver != TAPROOT_LEAF_TAPSCRIPT) {
                        ok = false;
                        break;
                    }
                    auto leaf = InferDescriptorInContext(CScript(leaf_script.begin(), leaf_script.end()), P2TR, provider);
                    // As with an unknown leaf version, one leaf that cannot be inferred gives up
                    // the whole tree, and rawtr() is tried next.
                    if (!leaf) {
                        ok = false;
                        break;
                    }
                    leaves.push_back(std::move(leaf));
                    depths.push_back(depth);
                }
                if (ok) {
                    return std::make_unique<TRDescriptor>(InferXOnlyPubkey(spend.internal_key, provider), std::move(leaves),
                                                          std::move(depths));
                }
            }
        }
        // A 32-byte program that is not a valid curve point has no key expression; it ends as an
        // address or raw script.
        if (output_key.IsFullyValid()) return std::make_unique<RawTRDescriptor>(InferXOnlyPubkey(output_key, provider));
    }
    return nullptr;
}
} // namespace

std::unique_ptr<DescriptorImpl> InferDescriptorInContext(const CScript& script, ParseScriptContext ctx,
                                                         const SigningProvider& provider)
{
    using enum ParseScriptContext;
    // A 32-byte push and OP_CHECKSIG is pk() in tapscript. The size test comes first, so both
    // indexes are in range; `true` selects the x-only form.
    if (ctx == P2TR && script.size() == 34 && script[0] == 32 && script[33] == OP_CHECKSIG) {
        const XOnlyPubKey key{std::span<const unsigned char>{script.data() + 1, 32}};
        return std::make_unique<PKDescriptor>(InferXOnlyPubkey(key, provider), true);
    }
    if (ctx == P2TR) {
        if (auto match = MatchCheckSigAddScript(script)) {
            Keys keys;
            for (const auto& bytes : match->second) {
                keys.push_back(InferXOnlyPubkey(XOnlyPubKey{bytes}, provider));
            }
            return std::make_unique<MultiADescriptor>(match->first, std::move(keys));
        }
    }
    // Tried before miniscript, so scripts with a template of their own get that descriptor kind.
    if (auto desc = InferTemplate(script, ctx, provider)) return desc;

    // The result is final even when null: a nested script must not become addr() or raw(), so the
    // enclosing rule fails instead.
    if (ctx == P2WSH || ctx == P2TR) return InferMiniscript(script, ctx, provider);
    if (ctx != TOP) return nullptr;

    CTxDestination dest;
    // The destination must rebuild this very script; otherwise addr() would expand to something
    // else, and raw() keeps the bytes.
    if (ExtractDestination(script, dest) && ScriptForDestination(dest) == script) {
        return std::make_unique<AddressDescriptor>(std::move(dest));
    }
    return std::make_unique<RawDescriptor>(script);
}

std::unique_ptr<Descriptor> InferDescriptorFromScript(const CScript& script, const SigningProvider& provider)
{
    // At the top level the raw() fallback means that the result is never null.
    return InferDescriptorInContext(script, ParseScriptContext::TOP, provider);
}
