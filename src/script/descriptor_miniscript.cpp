// Miniscript inside descriptors: the key adapter, the miniscript descriptor and the parser's
// miniscript branch.

#include <script/descriptor_miniscript.h>

#include <crypto/hash.h>
#include <util/check.h>
#include <util/hex.h>
#include <util/tinyformat.h>

#include <algorithm>

using miniscript::MiniscriptContext;

// Turns miniscript text or script bytes into a descriptor, and that descriptor back into text or
// scripts. While a tree is parsed, KeyParser appends an entry to m_keys for each key it accepts
// and hands the tree only that entry's index. The finished descriptor takes over those entries in
// the same order, so a key number in the tree also selects the provider used for printing and the
// derived public key used for scripts. Reordering or dropping an entry would silently bind the
// tree to other keys. ParseMiniscriptExpression and InferMiniscript drive the two parsing
// directions.
ParseScriptContext KeyParser::ParseContext() const
{
    return miniscript::IsTapscript(m_script_ctx) ? ParseScriptContext::P2TR : ParseScriptContext::P2WSH;
}

bool KeyParser::KeyLess(const Key& a, const Key& b) const
{
    // Derivation uses an empty provider, so the order rests on public data alone, and only on the
    // first multipath alternative.
    const auto derive = [&](Key k) {
        const SigningProvider none;
        CPubKey key;
        KeyOriginInfo info;
        m_keys.at(k).at(0)->GetPubKey(0, none, key, info);
        return key;
    };
    return derive(a) < derive(b);
}

std::optional<std::string> KeyParser::KeyText(const Key& key) const
{
    return m_keys.at(key).at(0)->ToString();
}

KeyParser::Key KeyParser::Append(std::unique_ptr<PubkeyProvider> key) const
{
    // Taken before the push, so it equals the new entry's index: with three entries stored, the
    // key gets number 3.
    const Key number = static_cast<Key>(m_keys.size());
    std::vector<std::unique_ptr<PubkeyProvider>> entry;
    entry.push_back(std::move(key));
    m_keys.push_back(std::move(entry));
    return number;
}

std::optional<KeyParser::Key> KeyParser::FromText(Span<const char> text) const
{
    Assert(m_out);
    // Read before anything is pushed; m_offset + number is then the key's index in the whole
    // descriptor, e.g. offset 2 with three keys stored gives 5.
    const Key number = static_cast<Key>(m_keys.size());
    const std::string_view view{text.data(), text.size()};
    // Only a bare hex key (x-only or compressed) always parses to one constant key expression;
    // anything with an origin, a path or a private key goes through the parser every time.
    const bool bare_hex = (view.size() == 64 || view.size() == 66) && IsHexString(view);
    if (bare_hex) {
        // A repeated key still gets an entry and number of its own; only the parsing is skipped.
        // The 64- and 66-character texts of one key are separate map entries, so the length still
        // tells which form was written.
        if (const auto it = m_accepted_hex.find(view); it != m_accepted_hex.end()) {
            std::vector<std::unique_ptr<PubkeyProvider>> entry;
            entry.push_back(std::make_unique<ConstPubkeyProvider>(m_offset + number, it->second, /*xonly=*/view.size() == 64));
            m_keys.push_back(std::move(entry));
            return number;
        }
    }
    auto keys = ParsePubkey(m_offset + number, text, ParseContext(), *m_out, m_key_parsing_error);
    // Nothing has been appended yet, so a refused key leaves the numbering as it was. Its reason
    // stays in m_key_parsing_error for ParseMiniscriptExpression.
    if (keys.empty()) return std::nullopt;
    if (bare_hex && keys.size() == 1) {
        CPubKey key;
        KeyOriginInfo info;
        // Reached only after the parser accepted the text, so a refused key never enters the map
        // and fails again on each repeat.
        if (keys[0]->GetPubKey(0, SigningProvider{}, key, info)) m_accepted_hex.emplace(std::string{view}, key);
    }
    m_keys.push_back(std::move(keys));
    return number;
}

std::optional<KeyParser::Key> KeyParser::FromBytes(const std::vector<unsigned char>& bytes) const
{
    Assert(m_in);
    // Inferred key expressions all carry number 0, so a repeated key is a copy of its first one.
    if (const auto it = m_inferred_bytes.find(bytes); it != m_inferred_bytes.end()) {
        return Append(m_keys.at(it->second).at(0)->Clone());
    }
    std::unique_ptr<PubkeyProvider> key;
    if (miniscript::IsTapscript(m_script_ctx)) {
        // Tapscript keys are x-only; 33 compressed bytes, for example, are refused here.
        if (bytes.size() != 32) return std::nullopt;
        key = InferXOnlyPubkey(XOnlyPubKey{std::span<const unsigned char>{bytes}}, *m_in);
    } else {
        key = InferPubkey(CPubKey{std::span<const unsigned char>{bytes}}, ParseScriptContext::P2WSH, *m_in);
    }
    if (!key) return std::nullopt;
    const Key number = Append(std::move(key));
    // Recorded only once the entry exists, because a later repeat clones the entry at this number.
    m_inferred_bytes.emplace(bytes, number);
    return number;
}

std::optional<KeyParser::Key> KeyParser::FromKeyHash(const std::vector<unsigned char>& hash) const
{
    Assert(m_in);
    const CKeyID keyid{uint160{std::span<const unsigned char>{hash}}};
    CPubKey pubkey;
    // A hash can't be turned back into its key, so inference fails unless the provider knows the
    // key with this id.
    if (!m_in->GetPubKey(keyid, pubkey)) return std::nullopt;
    auto key = InferPubkey(pubkey, ParseContext(), *m_in);
    if (!key) return std::nullopt;
    return Append(std::move(key));
}

namespace {
/** Key adapter for printing: public or private texts of the descriptor's key expressions. */
class StringMaker
{
public:
    StringMaker(const SigningProvider* arg, const std::vector<std::unique_ptr<PubkeyProvider>>& pubkeys, bool priv)
        : m_arg(arg), m_pubkeys(pubkeys), m_private(priv) {}

    std::optional<std::string> KeyText(uint32_t key) const
    {
        if (!m_private) return m_pubkeys[key]->ToString();
        std::string ret;
        // One key without a private text fails the whole print: the empty result makes
        // ToStringHelper return false.
        if (!m_arg || !m_pubkeys[key]->ToPrivateString(*m_arg, ret)) return std::nullopt;
        return ret;
    }

private:
    const SigningProvider* m_arg;
    // Held by reference, so the maker must not outlive the descriptor's key list.
    const std::vector<std::unique_ptr<PubkeyProvider>>& m_pubkeys;
    const bool m_private;
};

/** Key adapter for scripts: the keys derived for one position, by key number. */
class ScriptMaker
{
public:
    ScriptMaker(const std::vector<CPubKey>& keys, MiniscriptContext ctx) : m_keys(keys), m_script_ctx(ctx) {}

    std::vector<unsigned char> KeyBytes(uint32_t key) const
    {
        const CPubKey& pk = m_keys[key];
        if (!miniscript::IsTapscript(m_script_ctx)) return {pk.begin(), pk.end()};
        // Drops the parity byte: 33 compressed bytes become 32.
        const XOnlyPubKey xonly{pk};
        return {xonly.begin(), xonly.end()};
    }
    std::vector<unsigned char> KeyHashBytes(uint32_t key) const
    {
        // MakeScripts files public keys under this same id, so the hash in a script finds its key
        // in the provider.
        const uint160 id = KeyHashId(m_keys[key], m_script_ctx);
        return {id.begin(), id.end()};
    }
    /** The 20-byte id pkh() puts in the script: of the x-only bytes in tapscript. */
    static uint160 KeyHashId(const CPubKey& pk, MiniscriptContext ctx)
    {
        if (!miniscript::IsTapscript(ctx)) return pk.GetID();
        const XOnlyPubKey xonly{pk};
        return Hash160(std::span<const unsigned char>{xonly.begin(), xonly.end()});
    }

private:
    const std::vector<CPubKey>& m_keys;
    const MiniscriptContext m_script_ctx;
};

/** Whether a tapscript tree uses a fragment whose script holds OP_IF or OP_NOTIF. */
bool HasIfFragment(const miniscript::Node<uint32_t>& root)
{
    using F = miniscript::Fragment;
    // An explicit stack instead of recursion, so a deeply nested expression can't exhaust the call
    // stack.
    std::vector<const miniscript::Node<uint32_t>*> stack{&root};
    while (!stack.empty()) {
        const auto* node = stack.back();
        stack.pop_back();
        switch (node->fragment) {
        case F::WRAP_D: case F::WRAP_J: case F::OR_C: case F::OR_D: case F::OR_I: case F::ANDOR: return true;
        default: break;
        }
        for (const auto& sub : node->subs) stack.push_back(sub.get());
    }
    return false;
}

/** Why a parsed tree is refused: the culprit's text and the first rule it breaks. */
std::string InsaneReason(const miniscript::Node<uint32_t>& root, const KeyParser& parser)
{
    const auto* culprit = root.FindInsaneSub();
    // Without an insane subexpression the fault lies with the whole expression, e.g. a missing
    // signature requirement.
    if (!culprit) culprit = &root;
    std::string error = culprit->ToString(parser).value_or("");
    if (!culprit->IsWellFormed()) return error + " is invalid";
    if (!root.IsSaneTopLevel()) {
        error += " is not sane";
        if (!culprit->HasNonMalleableWitnesses()) {
            error += ": malleable witnesses exist";
        } else if (culprit == &root && !culprit->RequiresSignature()) {
            error += ": witnesses without signature exist";
        } else if (!culprit->HasNoTimelockMix()) {
            error += ": contains mixes of timelocks expressed in blocks and seconds";
        } else if (!culprit->HasNoDuplicateKeys()) {
            error += ": contains duplicate public keys";
        } else if (!culprit->WithinResourceLimits()) {
            error += ": needs witnesses that may exceed resource limits";
        }
        return error;
    }
    // Reached when the tree is sane and the caller refused it for having no satisfaction.
    return error + " is not satisfiable";
}
} // namespace

MiniscriptDescriptor::MiniscriptDescriptor(std::vector<std::unique_ptr<PubkeyProvider>> providers,
                                           miniscript::NodeRef<uint32_t> node)
    : DescriptorImpl(std::move(providers), "?"), m_node(std::move(node))
{
}

std::optional<int64_t> MiniscriptDescriptor::MaxSatisfactionElems() const
{
    const auto n = m_node->GetStackSize();
    // No value means the tree has no satisfaction to measure.
    if (!n) return std::nullopt;
    return *n;
}

std::optional<int64_t> MiniscriptDescriptor::MaxSatSize(bool) const
{
    const auto n = m_node->GetWitnessSize();
    if (!n) return std::nullopt;
    return *n;
}

std::vector<CScript> MiniscriptDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                                       FlatSigningProvider& out) const
{
    for (size_t i = 0; i < keys.size(); ++i) {
        // A key repeated next to itself is already recorded: spare hashing it again.
        if (i > 0 && keys[i] == keys[i - 1]) continue;
        // A repeat further away isn't skipped above, but emplace then keeps the entry already
        // there.
        out.pubkey_by_id.emplace(CKeyID{ScriptMaker::KeyHashId(keys[i], m_node->ms_ctx)}, keys[i]);
    }
    // keys[i] must be the key derived from provider i, because the tree looks it up by that
    // number.
    return {m_node->ToScript(ScriptMaker(keys, m_node->ms_ctx))};
}

bool MiniscriptDescriptor::ToStringHelper(const SigningProvider* arg, std::string& out, StringType type,
                                          const DescriptorCache*) const
{
    auto text = m_node->ToString(StringMaker(arg, m_pubkey_args, type == StringType::PRIVATE));
    // out is left untouched on failure.
    if (!text) return false;
    out = std::move(*text);
    return true;
}

std::unique_ptr<DescriptorImpl> MiniscriptDescriptor::Clone() const
{
    return std::make_unique<MiniscriptDescriptor>(CloneKeys(), m_node->Clone());
}

std::optional<std::vector<std::unique_ptr<DescriptorImpl>>> ParseMiniscriptExpression(
    uint32_t& key_exp_index, Span<const char> expr, ParseScriptContext ctx, FlatSigningProvider& out, std::string& error)
{
    using Descs = std::vector<std::unique_ptr<DescriptorImpl>>;
    // Any context other than wsh is parsed under tapscript rules for now; the context itself is
    // checked after parsing, so text that is no miniscript still returns nothing instead of a
    // misleading context error.
    const MiniscriptContext ms_ctx = ctx == ParseScriptContext::P2WSH ? MiniscriptContext::P2WSH : MiniscriptContext::TAPSCRIPT;
    KeyParser parser(&out, nullptr, ms_ctx, key_exp_index);
    auto node = miniscript::internal::Parse<uint32_t>(expr, parser);
    // Must come before the null check: a bad key can also leave no tree, and the caller would then
    // lose the precise key error.
    if (!parser.m_key_parsing_error.empty()) {
        error = std::move(parser.m_key_parsing_error);
        return Descs{};
    }
    if (!node) return std::nullopt;
    if (ctx != ParseScriptContext::P2WSH && ctx != ParseScriptContext::P2TR) {
        error = "Miniscript expressions can only be used in wsh or tr.";
        return Descs{};
    }
    if (ctx == ParseScriptContext::P2TR && HasIfFragment(*node)) {
        error = "OP_IF/OP_NOTIF is not allowed in Taproot miniscript under reduced-data (outputs would be unspendable)";
        return Descs{};
    }
    if (!node->IsSaneTopLevel() || node->HasNoSatisfaction()) {
        error = InsaneReason(*node, parser);
        return Descs{};
    }
    // A sane expression requires a signature, hence at least one key.
    CHECK_NONFATAL(!parser.m_keys.empty());
    // Advances by keys, not by alternatives: two keys with three paths each add 2.
    key_exp_index += static_cast<uint32_t>(parser.m_keys.size());

    auto& keys = parser.m_keys;
    // m is the number of descriptors to build. Keys with 1 and 3 alternatives give m = 3, and the
    // single one is cloned twice to match; 2 and 3 alternatives are refused, since only single
    // keys are stretched.
    size_t m = 1;
    for (const auto& k : keys) m = std::max(m, k.size());
    for (auto& k : keys) {
        if (k.size() == 1) {
            while (k.size() < m) k.push_back(k[0]->Clone());
        } else if (k.size() != m) {
            error = "Miniscript: Multipath derivation paths have mismatched lengths";
            return Descs{};
        }
    }
    Descs ret;
    for (size_t i = 0; i < m; ++i) {
        std::vector<std::unique_ptr<PubkeyProvider>> column;
        column.reserve(keys.size());
        // Takes alternative i of each key in key-number order. Each provider is moved out once, so
        // keys must not be read after this loop.
        for (auto& k : keys) column.push_back(std::move(k[i]));
        ret.push_back(std::make_unique<MiniscriptDescriptor>(std::move(column), node->Clone()));
    }
    return ret;
}

std::unique_ptr<DescriptorImpl> InferMiniscript(const CScript& script, ParseScriptContext ctx, const SigningProvider& provider)
{
    const MiniscriptContext ms_ctx = ctx == ParseScriptContext::P2TR ? MiniscriptContext::TAPSCRIPT : MiniscriptContext::P2WSH;
    // Checked before decoding, so an oversized script costs no parsing work.
    if (script.size() > miniscript::MaxMiniscriptSize(ms_ctx)) return nullptr;
    KeyParser parser(nullptr, &provider, ms_ctx);
    auto node = miniscript::MiniscriptFromScript(script, parser);
    if (!node || !node->IsSaneTopLevel()) return nullptr;
    std::vector<std::unique_ptr<PubkeyProvider>> keys;
    keys.reserve(parser.m_keys.size());
    // Inferred entries come from Append and hold exactly one provider, so taking the first loses
    // nothing.
    for (auto& entry : parser.m_keys) keys.push_back(std::move(entry.at(0)));
    return std::make_unique<MiniscriptDescriptor>(std::move(keys), std::move(node));
}
