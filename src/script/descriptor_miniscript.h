#ifndef HALMIRET_SCRIPT_DESCRIPTOR_MINISCRIPT_H
#define HALMIRET_SCRIPT_DESCRIPTOR_MINISCRIPT_H

// Miniscript inside descriptors (internal to the descriptor module): the key adapter that turns
// key text and script keys into key expressions, the descriptor of a miniscript expression, and
// the parser's miniscript branch.

#include <script/descriptor_impl.h>
#include <script/descriptor_keyparse.h>
#include <script/miniscript.h>
#include <script/signingprovider.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/**
 * Key adapter for miniscript trees of key numbers. A key number is the index into `m_keys` when
 * the key was added; an entry holds one key expression per multipath alternative. Parsing text
 * needs `m_out` (private keys go there); inferring from script bytes needs `m_in`. Lives for one
 * miniscript expression on one thread.
 */
class KeyParser
{
public:
    using Key = uint32_t;

    FlatSigningProvider* m_out;
    const SigningProvider* m_in;
    mutable std::vector<std::vector<std::unique_ptr<PubkeyProvider>>> m_keys;
    mutable std::string m_key_parsing_error;
    const miniscript::MiniscriptContext m_script_ctx;
    const uint32_t m_offset;

    KeyParser(FlatSigningProvider* out, const SigningProvider* in, miniscript::MiniscriptContext ctx, uint32_t offset = 0)
        : m_out(out), m_in(in), m_script_ctx(ctx), m_offset(offset) {}

    miniscript::MiniscriptContext MsCtx() const { return m_script_ctx; }
    /** The descriptor context whose key rules apply: wsh() or tr(). */
    ParseScriptContext ParseContext() const;

    /** Orders keys by their public keys at position 0 (an index out of range throws). */
    bool KeyLess(const Key& a, const Key& b) const;

    template <typename I>
    std::optional<Key> FromString(I begin, I end) const
    {
        return FromText(Span<const char>{&*begin, static_cast<size_t>(end - begin)});
    }
    template <typename I>
    std::optional<Key> FromPKBytes(I begin, I end) const
    {
        return FromBytes(std::vector<unsigned char>(begin, end));
    }
    template <typename I>
    std::optional<Key> FromPKHBytes(I begin, I end) const
    {
        Assert(end - begin == 20);
        return FromKeyHash(std::vector<unsigned char>(begin, end));
    }
    /** The public text of the key's first alternative. */
    std::optional<std::string> KeyText(const Key& key) const;

private:
    std::optional<Key> FromText(Span<const char> text) const;
    std::optional<Key> FromBytes(const std::vector<unsigned char>& bytes) const;
    std::optional<Key> FromKeyHash(const std::vector<unsigned char>& hash) const;
    Key Append(std::unique_ptr<PubkeyProvider> key) const;

    // A key repeated within one expression gives the same key expression each time, so its curve
    // check and origin look-ups run once: a hostile thresh of 10^5 copies of one key then costs
    // one check, not 10^5.
    /** Hex key texts already accepted, with their keys. */
    mutable std::map<std::string, CPubKey, std::less<>> m_accepted_hex;
    /** Script key bytes already inferred, with the number of their first entry. */
    mutable std::map<std::vector<unsigned char>, Key> m_inferred_bytes;
};

/** A miniscript expression: the script of wsh() or of a tr() leaf. */
class MiniscriptDescriptor final : public DescriptorImpl
{
public:
    MiniscriptDescriptor(std::vector<std::unique_ptr<PubkeyProvider>> providers, miniscript::NodeRef<uint32_t> node);

    bool IsSolvable() const override { return true; }
    bool IsSingleType() const override { return true; }
    std::optional<int64_t> ScriptSize() const override { return static_cast<int64_t>(m_node->ScriptSize()); }
    std::optional<int64_t> MaxSatisfactionElems() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript> scripts,
                                     FlatSigningProvider& out) const override;
    bool ToStringHelper(const SigningProvider* arg, std::string& out, StringType type,
                        const DescriptorCache* cache = nullptr) const override;
    /** Signatures are already counted at their largest size. */
    std::optional<int64_t> MaxSatSize(bool use_max_sig) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;

    const miniscript::Node<uint32_t>& Node() const { return *m_node; }

private:
    miniscript::NodeRef<uint32_t> m_node;
};

/** The parser's miniscript branch for an expression no descriptor function matched: nothing
 *  when the text is no miniscript (the caller then gives its final error), an empty list with
 *  `error` set when it is one but is refused. */
std::optional<std::vector<std::unique_ptr<DescriptorImpl>>> ParseMiniscriptExpression(
    uint32_t& key_exp_index, Span<const char> expr, ParseScriptContext ctx, FlatSigningProvider& out, std::string& error);

/** The miniscript descriptor of a script in wsh() or a tr() leaf, when the script decodes to a
 *  sane miniscript whose keys the provider knows. */
std::unique_ptr<DescriptorImpl> InferMiniscript(const CScript& script, ParseScriptContext ctx, const SigningProvider& provider);

#endif // HALMIRET_SCRIPT_DESCRIPTOR_MINISCRIPT_H
