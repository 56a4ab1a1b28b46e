// The descriptor parser: the checksum, then one expression at a time, each function checked
// against the context it stands in. A key with multipath alternatives makes one descriptor per
// alternative; keys with a single alternative are repeated in each.

#include <script/descriptor_impl.h>
#include <script/descriptor_keyparse.h>
#include <script/descriptor_miniscript.h>

#include <script/key_io.h>
#include <script/solver.h>
#include <script/taproot_builder.h>
#include <util/check.h>
#include <util/hex.h>
#include <util/strencodings.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <optional>

namespace {
using Descs = std::vector<std::unique_ptr<DescriptorImpl>>;
using Keys = std::vector<std::unique_ptr<PubkeyProvider>>;

// Holds for multi() and sortedmulti() wherever they are allowed. Bare scripts and sh() narrow it
// further in ParseMulti, while the multi_a forms use MAX_PUBKEYS_PER_MULTI_A instead.
constexpr size_t MAX_PUBKEYS_PER_MULTISIG = 20;
constexpr size_t MAX_BARE_MULTISIG_KEYS = 3;
// ParseMldsaPolicy casts the threshold to uint8_t after checking it against the key count, so this
// limit also keeps that cast lossless.
constexpr size_t MAX_MLDSA_POLICY_KEYS = 12;

std::string Str(Span<const char> sp) { return std::string(sp.begin(), sp.end()); }

/** Pads every item with one alternative to `m` copies; false when an item has neither 1 nor m. */
template <typename T>
bool Equalize(std::vector<std::vector<std::unique_ptr<T>>>& items, size_t m)
{
    // Padding happens in place, so a false result can leave earlier items already padded; the
    // callers then return without using them. With m = 3, sizes 1, 3, 1 become 3, 3, 3, while an
    // item of size 2 or 0 fails.
    for (auto& item : items) {
        if (item.size() == 1) {
            while (item.size() < m) item.push_back(item[0]->Clone());
        } else if (item.size() != m) {
            return false;
        }
    }
    return true;
}

// The number of descriptors a set of keys expands to. Starting from 1 means that keys with a
// single alternative still give one descriptor.
size_t MaxAlternatives(const std::vector<Keys>& items)
{
    size_t m = 1;
    for (const auto& item : items) m = std::max(m, item.size());
    return m;
}

/** The i-th alternative of every key, in key order. */
Keys Column(std::vector<Keys>& items, size_t i)
{
    // Needs a successful Equalize first, or item[i] could lie past the end. The pointers are moved
    // out, leaving null behind, so an index can be taken only once.
    Keys column;
    column.reserve(items.size());
    for (auto& item : items) column.push_back(std::move(item[i]));
    return column;
}

// Declared ahead because ParseTr and ParseScript call each other. Both sp and key_exp_index are
// references: the caller sees what text is left after one expression, and the key numbering runs
// on through nested scripts.
Descs ParseScript(uint32_t& key_exp_index, Span<const char>& sp, ParseScriptContext ctx, FlatSigningProvider& out, std::string& error);

/** pk(), pkh(), wpkh(), combo() and the single ML-DSA forms: one key and a descriptor per
 *  alternative. */
template <typename Make>
Descs ParseSingleKey(uint32_t& key_exp_index, Span<const char> expr, ParseScriptContext key_ctx, const std::string& name,
                     FlatSigningProvider& out, std::string& error, Make make)
{
    auto pubkeys = ParsePubkey(key_exp_index, expr, key_ctx, out, error);
    if (pubkeys.empty()) {
        // The message from ParsePubkey becomes the tail of the new one, so the reader sees both
        // the function name and the reason.
        error = tinyformat::format("%s(): %s", name, error);
        return {};
    }
    // One step per key expression, not per alternative: a key with two alternatives yields two
    // descriptors but moves the index by one here.
    ++key_exp_index;
    Descs ret;
    for (auto& pubkey : pubkeys) ret.push_back(make(std::move(pubkey)));
    return ret;
}

// Takes the text between the parentheses, a threshold followed by a comma and a key for each
// participant. For "2,A,B" the threshold text is "2" and the loop runs twice. Limits are checked
// only after all keys are parsed, so a malformed key is reported before a wrong count.
Descs ParseMulti(uint32_t& key_exp_index, Span<const char> expr, ParseScriptContext ctx, bool tapscript, bool sorted,
                 FlatSigningProvider& out, std::string& error)
{
    const auto threshold_text = TakeExpression(expr);
    uint32_t thres;
    // Only the number format is checked here; whether it fits the key count can be told only after
    // the loop.
    if (!ParseDecimalInteger(threshold_text, &thres)) {
        error = tinyformat::format("Multi threshold '%s' is not valid", Str(threshold_text));
        return {};
    }
    size_t script_size = 0;
    std::vector<Keys> providers;
    while (!expr.empty()) {
        if (!MatchLiteral(",", expr)) {
            error = tinyformat::format("Multi: expected ',', got '%c'", expr[0]);
            return {};
        }
        const auto arg = TakeExpression(expr);
        auto pks = ParsePubkey(key_exp_index, arg, ctx, out, error);
        if (pks.empty()) {
            error = tinyformat::format("Multi: %s", error);
            return {};
        }
        // Adds one push opcode byte to the length of each key. The first alternative stands for
        // the others, and the sum matters only for the P2SH limit further down.
        script_size += pks[0]->GetSize() + 1;
        providers.push_back(std::move(pks));
        ++key_exp_index;
    }
    const size_t max_keys = tapscript ? static_cast<size_t>(MAX_PUBKEYS_PER_MULTI_A) : MAX_PUBKEYS_PER_MULTISIG;
    // A lone threshold such as multi(1) leaves the list empty and is refused here, so the code
    // below can rely on at least one key.
    if (providers.empty() || providers.size() > max_keys) {
        error = tinyformat::format(tapscript ? "Cannot have %u keys in multi_a; must have between 1 and %d keys, inclusive"
                                             : "Cannot have %u keys in multisig; must have between 1 and %d keys, inclusive",
                                   providers.size(), max_keys);
        return {};
    }
    if (thres < 1) {
        error = tinyformat::format("Multisig threshold cannot be %d, must be at least 1", thres);
        return {};
    }
    // With the check for zero above, this leaves 1 <= thres <= number of keys, so multi(3,A,B)
    // fails. The later cast of thres to int therefore cannot overflow.
    if (thres > providers.size()) {
        error = tinyformat::format("Multisig threshold cannot be larger than the number of keys; threshold is %d but only %u keys specified",
                                   thres, providers.size());
        return {};
    }
    // Applies only to a multisig that is itself the output script. Inside sh() the byte size is
    // the limit instead, and inside wsh() only the general key count applies.
    if (ctx == ParseScriptContext::TOP && providers.size() > MAX_BARE_MULTISIG_KEYS) {
        error = tinyformat::format("Cannot have %u pubkeys in bare multisig; only at most 3 pubkeys", providers.size());
        return {};
    }
    // The extra 3 bytes are the threshold, the key count and the OP_CHECKMULTISIG opcode. A redeem
    // script is pushed as one stack element, limited to 520 bytes: 15 compressed keys take 15 * 34
    // + 3 = 513 and pass, 16 take 547 and fail.
    if (ctx == ParseScriptContext::P2SH && script_size + 3 > MAX_SCRIPT_ELEMENT_SIZE) {
        error = tinyformat::format("P2SH script is too large, %d bytes is larger than %d bytes", script_size + 3, MAX_SCRIPT_ELEMENT_SIZE);
        return {};
    }
    // If A has alternatives A0 and A1 and B has just one, m is 2 and B is cloned. The results are
    // then multi(2,A0,B) and multi(2,A1,B).
    const size_t m = MaxAlternatives(providers);
    if (!Equalize(providers, m)) {
        error = "multi(): Multipath derivation paths have mismatched lengths";
        return {};
    }
    Descs ret;
    for (size_t i = 0; i < m; ++i) {
        if (tapscript) {
            ret.push_back(std::make_unique<MultiADescriptor>(static_cast<int>(thres), Column(providers, i), sorted));
        } else {
            ret.push_back(std::make_unique<MultisigDescriptor>(static_cast<int>(thres), Column(providers, i), sorted));
        }
    }
    return ret;
}

// Follows the same steps as ParseMulti but has no script size or bare script limits. The name is
// passed in for the error texts and is also handed to the descriptor, since two function names
// share this code.
Descs ParseMldsaPolicy(uint32_t& key_exp_index, Span<const char> expr, const std::string& name, OutputType type,
                       FlatSigningProvider& out, std::string& error)
{
    const auto threshold_text = TakeExpression(expr);
    uint32_t thres;
    if (!ParseDecimalInteger(threshold_text, &thres)) {
        error = tinyformat::format("%s(): threshold '%s' is not valid", name, Str(threshold_text));
        return {};
    }
    std::vector<Keys> providers;
    while (!expr.empty()) {
        if (!MatchLiteral(",", expr)) {
            error = tinyformat::format("%s(): expected ',', got '%c'", name, expr[0]);
            return {};
        }
        const auto arg = TakeExpression(expr);
        // The key context is fixed to P2WPKH, the same one ParseScript passes for wpkh() and the
        // single-key ML-DSA forms.
        auto pks = ParsePubkey(key_exp_index, arg, ParseScriptContext::P2WPKH, out, error);
        if (pks.empty()) {
            error = tinyformat::format("%s(): %s", name, error);
            return {};
        }
        providers.push_back(std::move(pks));
        ++key_exp_index;
    }
    // Checked before the threshold, so the range 1..n in the next message has an n of at least 1.
    if (providers.empty() || providers.size() > MAX_MLDSA_POLICY_KEYS) {
        error = tinyformat::format("%s(): must have between 1 and %u keys, got %u", name, MAX_MLDSA_POLICY_KEYS, providers.size());
        return {};
    }
    if (thres < 1 || thres > providers.size()) {
        error = tinyformat::format("%s(): threshold %u is not in 1..%u", name, thres, providers.size());
        return {};
    }
    const size_t m = MaxAlternatives(providers);
    if (!Equalize(providers, m)) {
        error = tinyformat::format("%s(): multipath derivation paths have mismatched lengths", name);
        return {};
    }
    Descs ret;
    for (size_t i = 0; i < m; ++i) {
        ret.push_back(std::make_unique<MldsaPolicyDescriptor>(static_cast<uint8_t>(thres), Column(providers, i), type, name));
    }
    return ret;
}

// Takes "K" or "K,TREE". The tree is walked with a loop and a stack rather than by recursion, and
// is kept as two parallel lists, the leaves from left to right and their depths. {A,{B,C}} gives
// the depths 1, 2, 2; without a tree both lists stay empty.
Descs ParseTr(uint32_t& key_exp_index, Span<const char> expr, FlatSigningProvider& out, std::string& error)
{
    const auto arg = TakeExpression(expr);
    auto internal_keys = ParsePubkey(key_exp_index, arg, ParseScriptContext::P2TR, out, error);
    if (internal_keys.empty()) {
        error = tinyformat::format("tr(): %s", error);
        return {};
    }
    ++key_exp_index;
    // Starts from the internal key's alternatives and grows with the leaves, so either side may be
    // the one that sets the number of descriptors.
    size_t m = internal_keys.size();
    std::vector<Descs> leaves;
    std::vector<int> depths;
    if (!expr.empty()) {
        if (!MatchLiteral(",", expr)) {
            error = tinyformat::format("tr: expected ',', got '%c'", expr[0]);
            return {};
        }
        // One entry per open "{": false while in its left branch, true in its right one.
        std::vector<bool> branches;
        // Trace of {A,{B,C}}: "{" pushes false, A is read at depth 1, and "," turns the entry
        // true. The next "{" pushes false, B is read at depth 2, and "," turns that one true.
        // After C both entries are true, so two "}" are consumed, the stack is empty and the loop
        // ends.
        do {
            while (MatchLiteral("{", expr)) {
                branches.push_back(false);
                // Tested after the push, so a depth equal to the limit is still accepted and the
                // first level beyond it is refused.
                if (branches.size() > static_cast<size_t>(TAPROOT_TREE_MAX_DEPTH)) {
                    error = tinyformat::format("tr() supports at most %i nesting levels", TAPROOT_TREE_MAX_DEPTH);
                    return {};
                }
            }
            // Cuts exactly one leaf off expr. ParseScript then consumes sarg, while expr stays at
            // the "}" or "," that follows the leaf.
            auto sarg = TakeExpression(expr);
            auto subs = ParseScript(key_exp_index, sarg, ParseScriptContext::P2TR, out, error);
            if (subs.empty()) return {};
            m = std::max(m, subs.size());
            leaves.push_back(std::move(subs));
            depths.push_back(static_cast<int>(branches.size()));
            // Finishing a right branch also finishes its parent node, which may itself be a right
            // branch, hence a loop rather than a single test.
            while (!branches.empty() && branches.back()) {
                if (!MatchLiteral("}", expr)) {
                    error = "tr(): expected '}' after script expression";
                    return {};
                }
                branches.pop_back();
            }
            // Any entry still on top is a left branch that has just ended, so a comma and its
            // right sibling have to follow.
            if (!branches.empty()) {
                if (!MatchLiteral(",", expr)) {
                    error = "tr(): expected ',' after script expression";
                    return {};
                }
                branches.back() = true;
            }
        } while (!branches.empty());
        // Catches text after the whole tree. In tr(K,pk(A),pk(B)) there is no brace, so the loop
        // ends after pk(A) and ",pk(B)" is left over.
        if (!expr.empty()) {
            error = "tr(): expected ')' after script expression";
            return {};
        }
    }
    // States what the loop above guarantees: each opened node got two children, so the depths
    // describe a full binary tree. Bad input has already returned by this point.
    Assert(TaprootBuilder::ValidDepths(depths));
    if (!Equalize(leaves, m)) {
        error = "tr(): Multipath subscripts have mismatched lengths";
        return {};
    }
    // The internal key is not among the leaves, so Equalize has not covered it. With 2 internal
    // alternatives and a leaf of 3, m is 3 and the leaves pass, but this check fails.
    if (internal_keys.size() > 1 && internal_keys.size() != m) {
        error = "tr(): Multipath internal key mismatches multipath subscripts lengths";
        return {};
    }
    while (internal_keys.size() < m) internal_keys.push_back(internal_keys[0]->Clone());
    Descs ret;
    for (size_t i = 0; i < m; ++i) {
        Descs this_leaves;
        this_leaves.reserve(leaves.size());
        // Alternative i of each leaf is moved out once. The depths are passed on without a move
        // because all alternatives share one tree shape.
        for (auto& leaf : leaves) this_leaves.push_back(std::move(leaf[i]));
        ret.push_back(std::make_unique<TRDescriptor>(std::move(internal_keys[i]), std::move(this_leaves), depths));
    }
    return ret;
}

// Takes one expression off sp and tries the function names in turn; the first match decides. An
// empty result means failure, otherwise there is one descriptor per alternative. ctx names the
// enclosing script and decides which functions may stand here.
Descs ParseScript(uint32_t& key_exp_index, Span<const char>& sp, ParseScriptContext ctx, FlatSigningProvider& out, std::string& error)
{
    using enum ParseScriptContext;
    Span<const char> expr = TakeExpression(sp);
    // Works on a copy, so a name that does not match leaves expr whole for the next try. On a
    // match expr becomes the text that MatchCall leaves, the function's arguments.
    const auto call = [&](const char* name) {
        Span<const char> probe = expr;
        if (!MatchCall(name, probe)) return false;
        expr = probe;
        return true;
    };
    const auto refuse = [&](const char* message) {
        error = message;
        return Descs{};
    };

    if (call("pk")) {
        return ParseSingleKey(key_exp_index, expr, ctx, "pk", out, error,
                              [&](auto key) { return std::make_unique<PKDescriptor>(std::move(key), ctx == P2TR); });
    }
    // Inside tr() pkh() is a miniscript fragment, not this function.
    if (ctx != P2TR && call("pkh")) {
        return ParseSingleKey(key_exp_index, expr, ctx, "pkh", out, error,
                              [](auto key) { return std::make_unique<PKHDescriptor>(std::move(key)); });
    }
    if (call("combo")) {
        if (ctx != TOP) return refuse("Can only have combo() at top level");
        return ParseSingleKey(key_exp_index, expr, TOP, "combo", out, error,
                              [](auto key) { return std::make_unique<ComboDescriptor>(std::move(key)); });
    }
    for (const auto& [name, tapscript, sorted] : {std::tuple{"multi", false, false}, std::tuple{"sortedmulti", false, true},
                                                  std::tuple{"multi_a", true, false}, std::tuple{"sortedmulti_a", true, true}}) {
        // The context is tested only once the name has matched, so a misplaced multi() gets its
        // own message instead of being tried as miniscript.
        if (!call(name)) continue;
        if (!tapscript && ctx != TOP && ctx != P2SH && ctx != P2WSH) {
            return refuse("Can only have multi/sortedmulti at top level, in sh(), or in wsh()");
        }
        if (tapscript && ctx != P2TR) return refuse("Can only have multi_a/sortedmulti_a inside tr()");
        return ParseMulti(key_exp_index, expr, ctx, tapscript, sorted, out, error);
    }
    // The ML-DSA forms exist only at the top; elsewhere their text is not a function.
    if (ctx == TOP) {
        for (const auto& [name, type] : {std::pair{"mldsa87", OutputType::MLDSA87}, std::pair{"mldsa", OutputType::MLDSA44}}) {
            if (!call(name)) continue;
            const std::string fname = name;
            const OutputType output_type = type;
            // Capturing by reference is sound because ParseSingleKey calls the lambda before it
            // returns and does not keep it.
            return ParseSingleKey(key_exp_index, expr, P2WPKH, fname, out, error, [&](auto key) {
                return std::make_unique<MldsaDescriptor>(std::move(key), output_type, fname);
            });
        }
        for (const auto& [name, type] : {std::pair{"mldsapolicy87", OutputType::MLDSA87}, std::pair{"mldsapolicy", OutputType::MLDSA44}}) {
            if (call(name)) return ParseMldsaPolicy(key_exp_index, expr, name, type, out, error);
        }
    }
    if (call("wpkh")) {
        if (ctx != TOP && ctx != P2SH) return refuse("Can only have wpkh() at top level or inside sh()");
        return ParseSingleKey(key_exp_index, expr, P2WPKH, "wpkh", out, error,
                              [](auto key) { return std::make_unique<WPKHDescriptor>(std::move(key)); });
    }
    if (call("sh")) {
        if (ctx != TOP) return refuse("Can only have sh() at top level");
        // The inner script is read from expr under P2SH, so wpkh(), wsh() and multi() pass their
        // context checks there and a nested sh() does not. Text after that one script, as in
        // sh(pk(A),pk(B)), also gives an empty result.
        auto descs = ParseScript(key_exp_index, expr, P2SH, out, error);
        if (descs.empty() || !expr.empty()) return {};
        Descs ret;
        for (auto& desc : descs) ret.push_back(std::make_unique<SHDescriptor>(std::move(desc)));
        return ret;
    }
    if (call("wsh")) {
        if (ctx != TOP && ctx != P2SH) return refuse("Can only have wsh() at top level or inside sh()");
        // Switching to P2WSH makes the checks above refuse wpkh(), sh() and a further wsh()
        // inside. Each alternative is then wrapped on its own.
        auto descs = ParseScript(key_exp_index, expr, P2WSH, out, error);
        if (descs.empty() || !expr.empty()) return {};
        Descs ret;
        for (auto& desc : descs) ret.push_back(std::make_unique<WSHDescriptor>(std::move(desc)));
        return ret;
    }
    if (call("addr")) {
        if (ctx != TOP) return refuse("Can only have addr() at top level");
        // The whole argument is the address. It holds no key expression, so the key index does not
        // move and there is a single descriptor.
        const CTxDestination dest = AddressToDestination(Str(expr));
        if (!IsValidDestination(dest)) return refuse("Address is not valid");
        Descs ret;
        ret.push_back(std::make_unique<AddressDescriptor>(dest));
        return ret;
    }
    if (call("tr")) {
        if (ctx != TOP) return refuse("Can only have tr at top level");
        return ParseTr(key_exp_index, expr, out, error);
    }
    if (call("rawtr")) {
        if (ctx != TOP) return refuse("Can only have rawtr at top level");
        const auto arg = TakeExpression(expr);
        // Unlike tr(), this form has no script tree, so anything after the key is refused.
        if (!expr.empty()) return refuse("rawtr(): only one key expected.");
        return ParseSingleKey(key_exp_index, arg, P2TR, "rawtr", out, error,
                              [](auto key) { return std::make_unique<RawTRDescriptor>(std::move(key)); });
    }
    if (call("raw")) {
        if (ctx != TOP) return refuse("Can only have raw() at top level");
        const std::string hex = Str(expr);
        if (!IsHexString(hex)) return refuse("Raw script is not hex");
        const auto bytes = ParseHex(hex);
        Descs ret;
        ret.push_back(std::make_unique<RawDescriptor>(CScript(bytes.begin(), bytes.end())));
        return ret;
    }
    // Reached only when no name above matched, which includes pkh() inside tr(). A result that
    // holds a value is returned as it is, even an empty list; only the absence of a value leads to
    // the messages below.
    if (auto miniscript = ParseMiniscriptExpression(key_exp_index, expr, ctx, out, error)) return std::move(*miniscript);
    if (ctx == P2SH) return refuse("A function is needed within P2SH");
    if (ctx == P2WSH) return refuse("A function is needed within P2WSH");
    // Still shows the full expression, because each branch that shortens expr also returns.
    error = tinyformat::format("'%s' is not a valid descriptor function", Str(expr));
    return {};
}
} // namespace

std::vector<std::unique_ptr<Descriptor>> ParseDescriptors(const std::string& descriptor, FlatSigningProvider& out,
                                                          std::string& error, bool require_checksum)
{
    Span<const char> sp{descriptor};
    if (!CheckDescriptorChecksum(sp, require_checksum, error)) return {};
    // Starts at 0 for each string, so the same text numbers its keys the same way: in
    // multi(1,A,B), A gets 0 and B gets 1.
    uint32_t key_exp_index = 0;
    auto parsed = ParseScript(key_exp_index, sp, ParseScriptContext::TOP, out, error);
    std::vector<std::unique_ptr<Descriptor>> ret;
    // The text has to be used up completely: pk(A),pk(B) leaves ",pk(B)" in sp and gives an empty
    // result although the first part parsed.
    if (!sp.empty() || parsed.empty()) return ret;
    ret.reserve(parsed.size());
    for (auto& desc : parsed) ret.push_back(std::move(desc));
    return ret;
}
