/*
 * Declares a base class that carries the keys, the name and the nested descriptors, and one final
 * class per script kind. A kind passes its parts to the base constructor; the base then drives
 * text output and expansion and calls back into the kind through virtual hooks for extra text,
 * scripts and sizes. Wrapping kinds answer questions of solvability by asking their inner
 * descriptor. The two ML-DSA kinds replace the expansion step itself instead of supplying scripts
 * through MakeScripts. Keys and most parameters are const, so a changed descriptor means building
 * another one.
 */
#ifndef HALMIRET_SCRIPT_DESCRIPTOR_IMPL_H
#define HALMIRET_SCRIPT_DESCRIPTOR_IMPL_H

// The descriptor kinds (internal to the descriptor module). DescriptorImpl implements the
// Descriptor interface once over a list of key expressions and a list of sub-descriptors; each
// kind adds what differs, above all MakeScripts, which turns the expanded keys and sub-scripts
// into output scripts. The parser and script inference build them; everything else sees only
// Descriptor.

#include <script/descriptor.h>
#include <script/descriptor_pubkey.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The interface methods marked final fix the order of work and the recursion; kinds vary behaviour
// through the virtual helpers below them. A new kind has to supply at least MakeScripts, Clone and
// IsSingleType, and should override the size queries where it can answer them, because the
// defaults report "unknown".
class DescriptorImpl : public Descriptor
{
public:
    /** The descriptor-level text forms; see PubkeyProvider for what each key writes. */
    enum class StringType {
        // Written from the key expressions alone, so no provider is needed.
        PUBLIC,
        // Needs a provider, and fails as soon as one key expression cannot give its private form.
        PRIVATE,
        // Needs a provider too, and may take a cache that is handed down to each key expression.
        NORMALIZED,
        // Like PUBLIC it needs no provider; it is the form that DescriptorIdOf hashes.
        COMPAT,
    };

    // For kinds that have keys or fixed data but nothing nested.
    DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, const std::string& name)
        : m_pubkey_args(std::move(pubkeys)), m_name(name) {}
    // For wrappers around one script. The pointer is pushed in the body because an initializer
    // list copies its elements and a unique_ptr cannot be copied.
    DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, std::unique_ptr<DescriptorImpl> script, const std::string& name)
        : m_pubkey_args(std::move(pubkeys)), m_name(name)
    {
        m_subdescriptor_args.push_back(std::move(script));
    }
    // For kinds with several nested scripts, as the leaves of tr(); the list may be empty.
    DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, std::vector<std::unique_ptr<DescriptorImpl>> scripts,
                   const std::string& name)
        : m_pubkey_args(std::move(pubkeys)), m_name(name), m_subdescriptor_args(std::move(scripts)) {}

    bool IsRange() const final;
    // Left open for overriding, unlike IsRange: whether a range exists follows from the keys and
    // sub-descriptors alone, while solvability depends on the kind.
    bool IsSolvable() const override;
    std::string ToString(bool compat_format = false) const final;
    // Can be overridden because a kind without keys would otherwise succeed and return its public
    // text as the private one.
    bool ToPrivateString(const SigningProvider& arg, std::string& out) const override;
    bool ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache = nullptr) const final;
    bool Expand(int pos, const SigningProvider& provider, std::vector<CScript>& output_scripts, FlatSigningProvider& out,
                DescriptorCache* write_cache = nullptr) const final;
    bool ExpandFromCache(int pos, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts,
                         FlatSigningProvider& out) const final;
    // Returns nothing: private keys that cannot be found are left out of `out`. `parents` is
    // passed unchanged to each key and sub-descriptor, so one cache serves the whole tree.
    void ExpandPrivate(int pos, const SigningProvider& provider, FlatSigningProvider& out,
                       ParentKeyCache* parents = nullptr) const final;
    // This default and the three below mean "no single answer"; callers have to handle nullopt,
    // for example for combo(), which overrides none of them.
    std::optional<OutputType> GetOutputType() const override { return std::nullopt; }
    std::optional<int64_t> ScriptSize() const override { return std::nullopt; }
    std::optional<int64_t> MaxSatisfactionWeight(bool) const override { return std::nullopt; }
    std::optional<int64_t> MaxSatisfactionElems() const override { return std::nullopt; }
    void GetPubKeys(std::set<CPubKey>& pubkeys, std::set<CExtPubKey>& ext_pubs) const final;

    /** The text between "(" and the keys. */
    virtual std::string ToStringExtra() const { return ""; }
    /** The output scripts of the expanded keys (one per key expression) and sub-scripts (one per
     *  sub-descriptor); may add keys, scripts and trees to `out`. */
    virtual std::vector<CScript> MakeScripts(const std::vector<CPubKey>& pubkeys, std::span<const CScript> scripts,
                                             FlatSigningProvider& out) const = 0;
    /** Private material beyond the keys; run last by ExpandPrivate. */
    virtual void ExpandPrivateExtra(int /*pos*/, const SigningProvider& /*provider*/, FlatSigningProvider& /*out*/) const {}
    // Writes only the comma-separated sub-descriptors. It is a hook of its own so that tr() can
    // write its leaves as a tree while ToStringHelper stays shared.
    virtual bool ToStringSubScriptHelper(const SigningProvider* arg, std::string& ret, StringType type,
                                         const DescriptorCache* cache = nullptr) const;
    // Recursion goes through this method and not through ToString, which would put a checksum
    // inside the parentheses.
    virtual bool ToStringHelper(const SigningProvider* arg, std::string& out, StringType type,
                                const DescriptorCache* cache = nullptr) const;
    /** Leaves `out` and `output_scripts` untouched on failure (`write_cache` may have gained
     *  entries). */
    virtual bool ExpandHelper(int pos, const SigningProvider& arg, const DescriptorCache* read_cache,
                              std::vector<CScript>& output_scripts, FlatSigningProvider& out, DescriptorCache* write_cache) const;
    /** The largest satisfaction in bytes when this is the inner script of sh() or wsh(). */
    virtual std::optional<int64_t> MaxSatSize(bool /*use_max_sig*/) const { return std::nullopt; }
    // A deep copy: key expressions and nested descriptors have one owner each, so a clone shares
    // none of them with the original.
    virtual std::unique_ptr<DescriptorImpl> Clone() const = 0;

protected:
    // CloneKeys and CloneSubs give the derived classes what they need to rebuild themselves
    // through their own constructors.
    std::vector<std::unique_ptr<PubkeyProvider>> CloneKeys() const;
    std::vector<std::unique_ptr<DescriptorImpl>> CloneSubs() const;

    // The order is part of the meaning: text output follows it, and MakeScripts gets the expanded
    // keys in the same positions.
    const std::vector<std::unique_ptr<PubkeyProvider>> m_pubkey_args;
    // The function name written before the parenthesis; kinds with variants pick it at
    // construction.
    const std::string m_name;
    // Not const because the single-script constructor fills it in its body. sh() and wsh() read
    // element 0 without a test, so they must be built with a non-null inner descriptor.
    std::vector<std::unique_ptr<DescriptorImpl>> m_subdescriptor_args;
};

// Knows where coins go but not how to spend them, hence not solvable. With neither keys nor
// sub-descriptors it is never a range and expands to the same output at each position.
class AddressDescriptor final : public DescriptorImpl
{
public:
    explicit AddressDescriptor(CTxDestination destination) : DescriptorImpl({}, "addr"), m_destination(std::move(destination)) {}
    bool IsSolvable() const override { return false; }
    bool IsSingleType() const override { return true; }
    // The base version would loop over zero keys and report success, so the refusal has to be
    // explicit; `out` is not touched.
    bool ToPrivateString(const SigningProvider&, std::string&) const override { return false; }
    std::optional<OutputType> GetOutputType() const override;
    std::optional<int64_t> ScriptSize() const override;
    std::string ToStringExtra() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>, FlatSigningProvider&) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override { return std::make_unique<AddressDescriptor>(m_destination); }

private:
    const CTxDestination m_destination;
};

// Carries a literal script and is the last resort of inference, when no other kind reproduces the
// script.
class RawDescriptor final : public DescriptorImpl
{
public:
    explicit RawDescriptor(CScript script) : DescriptorImpl({}, "raw"), m_script(std::move(script)) {}
    bool IsSolvable() const override { return false; }
    bool IsSingleType() const override { return true; }
    bool ToPrivateString(const SigningProvider&, std::string&) const override { return false; }
    std::optional<OutputType> GetOutputType() const override;
    // The script is stored whole, so its size is exact and needs no key.
    std::optional<int64_t> ScriptSize() const override { return m_script.size(); }
    std::string ToStringExtra() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>, FlatSigningProvider&) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override { return std::make_unique<RawDescriptor>(m_script); }

private:
    const CScript m_script;
};

// A key push followed by a signature check. In tapscript the key is 32 bytes, which makes 1 + 32 +
// 1 = 34 bytes; elsewhere the script carries the full public key.
class PKDescriptor final : public DescriptorImpl
{
public:
    PKDescriptor(std::unique_ptr<PubkeyProvider> prov, bool xonly = false);
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override;
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override;
    // Only the signature is supplied, as the key already stands in the script.
    std::optional<int64_t> MaxSatisfactionElems() const override { return 1; }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider& out) const override;
    std::optional<int64_t> MaxSatSize(bool use_max_sig) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;

private:
    // Set for tapscript leaves. Clone has to carry it over, since the key expression does not tell
    // which script form was chosen.
    const bool m_xonly;
};

// Pays to the hash of a key, so a spend has to reveal the key beside the signature.
class PKHDescriptor final : public DescriptorImpl
{
public:
    explicit PKHDescriptor(std::unique_ptr<PubkeyProvider> prov);
    bool IsSingleType() const override { return true; }
    std::optional<OutputType> GetOutputType() const override { return OutputType::LEGACY; }
    // Three bytes (OP_DUP, OP_HASH160 and the push length), the 20-byte hash, then OP_EQUALVERIFY
    // and OP_CHECKSIG: 3 + 20 + 2.
    std::optional<int64_t> ScriptSize() const override { return 25; }
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatisfactionElems() const override { return 2; }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider& out) const override;
    std::optional<int64_t> MaxSatSize(bool use_max_sig) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

// The segwit form of the key hash: the spend data sits in the witness, where a byte weighs one
// unit.
class WPKHDescriptor final : public DescriptorImpl
{
public:
    explicit WPKHDescriptor(std::unique_ptr<PubkeyProvider> prov);
    bool IsSingleType() const override { return true; }
    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32; }
    // OP_0, the push length and the 20-byte key hash: 1 + 1 + 20.
    std::optional<int64_t> ScriptSize() const override { return 22; }
    // Size and weight are the same number because these are witness bytes; outside the witness
    // each byte would count four times.
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override { return MaxSatSize(use_max_sig); }
    std::optional<int64_t> MaxSatisfactionElems() const override { return 2; }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider& out) const override;
    // A length byte and a 71-byte signature, then a length byte and a 33-byte compressed key: 72 +
    // 34 = 106. The maximal signature is 72 bytes, which gives 107.
    std::optional<int64_t> MaxSatSize(bool use_max_sig) const override { return 106 + (use_max_sig ? 1 : 0); }
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

// One key standing for several script types at once, so it has no single output type or size and
// keeps the base's nullopt answers. ExpandHelper asserts one script per nested descriptor, so a
// kind that returns several belongs at the top level only.
class ComboDescriptor final : public DescriptorImpl
{
public:
    explicit ComboDescriptor(std::unique_ptr<PubkeyProvider> prov);
    bool IsSingleType() const override { return false; }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider& out) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

// A k-of-n check with OP_CHECKMULTISIG. The sorted variant is a different descriptor with its own
// name, because the key order changes the script and therefore the address.
class MultisigDescriptor final : public DescriptorImpl
{
public:
    MultisigDescriptor(int threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers, bool sorted = false)
        : DescriptorImpl(std::move(providers), sorted ? "sortedmulti" : "multi"), m_threshold(threshold), m_sorted(sorted) {}
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override;
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override;
    // OP_CHECKMULTISIG pops one element more than the signatures, so 2-of-3 takes 1 + 2 = 3
    // elements.
    std::optional<int64_t> MaxSatisfactionElems() const override { return 1 + m_threshold; }
    // Makes the threshold the first argument, as in "multi(2,A,B,C)".
    std::string ToStringExtra() const override { return std::to_string(m_threshold); }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const override;
    std::optional<int64_t> MaxSatSize(bool use_max_sig) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;

private:
    const int m_threshold;
    const bool m_sorted;
};

// The tapscript counterpart, where OP_CHECKMULTISIG is not available and signatures are counted
// key by key.
class MultiADescriptor final : public DescriptorImpl
{
public:
    MultiADescriptor(int threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers, bool sorted = false)
        : DescriptorImpl(std::move(providers), sorted ? "sortedmulti_a" : "multi_a"), m_threshold(threshold), m_sorted(sorted) {}
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override;
    // Each key consumes an element, an empty one where it does not sign, so 2-of-3 takes 3
    // elements and the threshold plays no part.
    std::optional<int64_t> MaxSatisfactionElems() const override { return static_cast<int64_t>(m_pubkey_args.size()); }
    std::string ToStringExtra() const override { return std::to_string(m_threshold); }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const override;
    std::optional<int64_t> MaxSatSize(bool use_max_sig) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;

private:
    const int m_threshold;
    const bool m_sorted;
};

// Wraps one inner script; the output holds only its hash, so output size does not depend on the
// inner descriptor, while solvability and satisfaction do.
class SHDescriptor final : public DescriptorImpl
{
public:
    explicit SHDescriptor(std::unique_ptr<DescriptorImpl> desc) : DescriptorImpl({}, std::move(desc), "sh") {}
    bool IsSolvable() const override { return m_subdescriptor_args[0]->IsSolvable(); }
    bool IsSingleType() const override { return true; }
    std::optional<OutputType> GetOutputType() const override;
    // OP_HASH160, the push length, the 20-byte hash and OP_EQUAL: 1 + 1 + 20 + 1.
    std::optional<int64_t> ScriptSize() const override { return 23; }
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatisfactionElems() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript> scripts, FlatSigningProvider& out) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override { return std::make_unique<SHDescriptor>(m_subdescriptor_args[0]->Clone()); }
};

// Like sh() but with a witness program. It also answers MaxSatSize, so that it can itself be the
// inner script of sh().
class WSHDescriptor final : public DescriptorImpl
{
public:
    explicit WSHDescriptor(std::unique_ptr<DescriptorImpl> desc) : DescriptorImpl({}, std::move(desc), "wsh") {}
    bool IsSolvable() const override { return m_subdescriptor_args[0]->IsSolvable(); }
    bool IsSingleType() const override { return true; }
    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32; }
    // OP_0, the push length and the 32-byte script hash: 1 + 1 + 32.
    std::optional<int64_t> ScriptSize() const override { return 34; }
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override { return MaxSatSize(use_max_sig); }
    std::optional<int64_t> MaxSatisfactionElems() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript> scripts, FlatSigningProvider& out) const override;
    std::optional<int64_t> MaxSatSize(bool use_max_sig) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override { return std::make_unique<WSHDescriptor>(m_subdescriptor_args[0]->Clone()); }
};

// One internal key plus a possibly empty list of script leaves. The leaves are the
// sub-descriptors, and `m_depths` alone holds the shape of the tree.
class TRDescriptor final : public DescriptorImpl
{
public:
    TRDescriptor(std::unique_ptr<PubkeyProvider> internal_key, std::vector<std::unique_ptr<DescriptorImpl>> descs,
                 std::vector<int> depths);
    // `descs` and `depths` run in parallel: entry i of one belongs to entry i of the other.
    bool IsSolvable() const override;
    bool IsSingleType() const override { return true; }
    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32M; }
    std::optional<int64_t> ScriptSize() const override { return 34; }
    // Counts a key-path spend: one length byte and a signature of at most 65 bytes. The leaves do
    // not enter this number, nor the element count below.
    std::optional<int64_t> MaxSatisfactionWeight(bool) const override { return 66; }
    std::optional<int64_t> MaxSatisfactionElems() const override { return 1; }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript> scripts, FlatSigningProvider& out) const override;
    bool ToStringSubScriptHelper(const SigningProvider* arg, std::string& ret, StringType type,
                                 const DescriptorCache* cache = nullptr) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;

private:
    // Depths of the leaves from left to right; for instance 1, 2, 2 describes {A,{B,C}}.
    // Reordering leaves without their depths would describe another tree and so another output
    // key.
    const std::vector<int> m_depths;
};

// Its key is the output key itself, not an internal key to be tweaked. Inference uses it when the
// spend data of a taproot output is not known or not expressible.
class RawTRDescriptor final : public DescriptorImpl
{
public:
    explicit RawTRDescriptor(std::unique_ptr<PubkeyProvider> output_key);
    bool IsSingleType() const override { return true; }
    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32M; }
    std::optional<int64_t> ScriptSize() const override { return 34; }
    std::optional<int64_t> MaxSatisfactionWeight(bool) const override { return 66; }
    std::optional<int64_t> MaxSatisfactionElems() const override { return 1; }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

/** mldsa(KEY) (ML-DSA-44) and mldsa87(KEY): the single-key ML-DSA script. */
class MldsaDescriptor final : public DescriptorImpl
{
public:
    // The name is passed in because one class serves both parameter sets; it must fit
    // `output_type`, or the text would parse back as another output.
    MldsaDescriptor(std::unique_ptr<PubkeyProvider> prov, OutputType output_type, const std::string& name);
    bool IsSingleType() const override { return true; }
    std::optional<OutputType> GetOutputType() const override { return m_output_type; }
    std::optional<int64_t> ScriptSize() const override { return 36; }
    std::optional<int64_t> MaxSatisfactionWeight(bool) const override;
    std::optional<int64_t> MaxSatisfactionElems() const override { return 2; }
    // Exists only because the base declares it pure virtual: the ExpandHelper override below takes
    // over expansion.
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>, FlatSigningProvider&) const override { return {}; }
    // The base's ExpandPrivate adds only the secp256k1 keys of the key expressions; this hook is
    // where the ML-DSA side can be added, after them.
    void ExpandPrivateExtra(int pos, const SigningProvider& provider, FlatSigningProvider& out) const override;
    bool ExpandHelper(int pos, const SigningProvider& arg, const DescriptorCache* read_cache, std::vector<CScript>& output_scripts,
                      FlatSigningProvider& out, DescriptorCache* write_cache) const override;
    std::optional<int64_t> MaxSatSize(bool use_max_sig) const override { return MaxSatisfactionWeight(use_max_sig); }
    std::unique_ptr<DescriptorImpl> Clone() const override;

private:
    const OutputType m_output_type;
};

/** mldsapolicy(k,KEY,...) (ML-DSA-44) and mldsapolicy87(k,KEY,...): k of 1 to 12 keys. */
class MldsaPolicyDescriptor final : public DescriptorImpl
{
public:
    // Stores the threshold as given, so the caller has to ensure that it lies between 1 and the
    // number of keys.
    MldsaPolicyDescriptor(uint8_t threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers, OutputType output_type,
                          const std::string& name)
        : DescriptorImpl(std::move(providers), name), m_threshold(threshold), m_output_type(output_type) {}
    bool IsSingleType() const override { return true; }
    std::optional<OutputType> GetOutputType() const override { return m_output_type; }
    // Grows by 33 bytes per key: 38 for one key, 104 for three, 401 for twelve.
    std::optional<int64_t> ScriptSize() const override { return 33 * static_cast<int64_t>(m_pubkey_args.size()) + 5; }
    std::optional<int64_t> MaxSatisfactionWeight(bool) const override;
    // Counts one element per key, whatever the threshold: 2-of-3 gives 3.
    std::optional<int64_t> MaxSatisfactionElems() const override { return static_cast<int64_t>(m_pubkey_args.size()); }
    // std::to_string promotes the uint8_t to int, so a threshold of 2 is written as the digit "2";
    // streaming it would write a raw character.
    std::string ToStringExtra() const override { return std::to_string(m_threshold); }
    // Never the source of the scripts here, for the same reason as in MldsaDescriptor.
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>, FlatSigningProvider&) const override { return {}; }
    void ExpandPrivateExtra(int pos, const SigningProvider& provider, FlatSigningProvider& out) const override;
    bool ExpandHelper(int pos, const SigningProvider& arg, const DescriptorCache* read_cache, std::vector<CScript>& output_scripts,
                      FlatSigningProvider& out, DescriptorCache* write_cache) const override;
    std::optional<int64_t> MaxSatSize(bool use_max_sig) const override { return MaxSatisfactionWeight(use_max_sig); }
    std::unique_ptr<DescriptorImpl> Clone() const override;

private:
    const uint8_t m_threshold;
    const OutputType m_output_type;
};

namespace descriptor_internal {
/** ML-DSA key pairs generated by descriptor expansion since the process started; lets tests
 *  and benchmarks check that caches and provider entries spare the work. */
uint64_t MlDsaKeyGenerationCount();
} // namespace descriptor_internal

#endif // HALMIRET_SCRIPT_DESCRIPTOR_IMPL_H
