/*
 * Turns the text of test tables into scripts, stacks, flags and error codes, and signs a fixed
 * transaction with repeatable keys. Script text is cut into words, each word loses its repeat
 * suffix, and the rest is matched against the token forms in a fixed order, with opcode names
 * last. Flag and error names each live in one table that serves both parsing and printing. Spend
 * fills its transaction first and precomputes the hashing data from it, and its signing methods
 * then read both, so changing the transaction afterwards leaves that data stale.
 */
#include <test/util/script_spend.h>

#include <script/scriptnum.h>
#include <test/util/ecc.h>
#include <util/hex.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace script_test {
namespace {

// The words are views into `text`, so they are valid only while its characters live. Blanks at the
// end give an empty last word, which the length check drops.
std::vector<std::string_view> SplitWords(std::string_view text)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t')) ++i;
        const size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\n' && text[i] != '\t') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

/** Splits "tok*N" into the token and N (1 without a suffix). */
std::pair<std::string_view, long> SplitRepeat(std::string_view tok)
{
    // The last star counts: "DUP*3" has it at index 3 and gives "DUP" and 3. A star in first place
    // is part of the token, not a suffix.
    const size_t star = tok.rfind('*');
    if (star == std::string_view::npos || star == 0) return {tok, 1};
    const std::string count{tok.substr(star + 1)};
    char* end = nullptr;
    const long n = std::strtol(count.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "DUP*3x" leaves `end` on the x and
    // throws. An empty count needs its own test, because `end` then already points at the
    // terminator. Zero is accepted and makes the token vanish.
    if (count.empty() || *end != '\0' || n < 0) throw std::runtime_error("bad repeat count in " + std::string{tok});
    return {tok.substr(0, star), n};
}

Bytes HexOrThrow(std::string_view hex)
{
    auto bytes = TryParseHex<unsigned char>(hex);
    if (!bytes) throw std::runtime_error("bad hex: " + std::string{hex});
    return *bytes;
}

// Cuts off the first and last character unseen, so callers must have checked the braces and a
// length of at least 2. The result refers into `vars` and lives no longer than that map.
const Bytes& VarOrThrow(std::string_view tok, const Vars& vars)
{
    const std::string name{tok.substr(1, tok.size() - 2)};
    const auto it = vars.find(name);
    if (it == vars.end()) throw std::runtime_error("unbound name: " + name);
    return it->second;
}

// Takes decimal digits with an optional minus. An empty token, a lone "-" and "+5" are not
// integers and fall through to the opcode lookup.
bool IsInteger(std::string_view tok)
{
    size_t i = (!tok.empty() && tok[0] == '-') ? 1 : 0;
    if (i == tok.size()) return false;
    for (; i < tok.size(); ++i) {
        if (tok[i] < '0' || tok[i] > '9') return false;
    }
    return true;
}

// Built once, on first use. Opcodes found by the loop are entered under two names, such as OP_DUP
// and DUP; bytes below OP_PUSHDATA1 are direct pushes and are left out.
const std::map<std::string, opcodetype>& OpcodeNames()
{
    static const std::map<std::string, opcodetype> names = [] {
        std::map<std::string, opcodetype> m;
        for (int op = OP_PUSHDATA1; op <= 0xff; ++op) {
            const std::string name = OpcodeName(static_cast<opcodetype>(op));
            if (name.rfind("OP_", 0) != 0 || name == "OP_UNKNOWN") continue;
            m.emplace(name, static_cast<opcodetype>(op));
            m.emplace(name.substr(3), static_cast<opcodetype>(op));
        }
        // These assignments overwrite whatever the loop stored. The numbers get only their OP_
        // form, since ParseScriptText takes a bare "5" as an integer before it looks here.
        m["OP_0"] = m["OP_FALSE"] = OP_0;
        m["OP_TRUE"] = m["TRUE"] = OP_1;
        m["OP_FALSE"] = m["FALSE"] = OP_0;
        for (int n = 1; n <= 16; ++n) m["OP_" + std::to_string(n)] = CScript::EncodeOP_N(n);
        m["OP_1NEGATE"] = m["1NEGATE"] = OP_1NEGATE;
        return m;
    }();
    return names;
}

struct FlagName {
    const char* name;
    unsigned int bit;
};
// ParseFlags, FlagsToString and AllFlags all walk this table, so its order is the order of their
// output. A new flag belongs at the place of its bit, to keep the order that AllFlags promises.
constexpr FlagName FLAG_NAMES[] = {
    {"P2SH", SCRIPT_VERIFY_P2SH},
    {"STRICTENC", SCRIPT_VERIFY_STRICTENC},
    {"DERSIG", SCRIPT_VERIFY_DERSIG},
    {"LOW_S", SCRIPT_VERIFY_LOW_S},
    {"NULLDUMMY", SCRIPT_VERIFY_NULLDUMMY},
    {"SIGPUSHONLY", SCRIPT_VERIFY_SIGPUSHONLY},
    {"MINIMALDATA", SCRIPT_VERIFY_MINIMALDATA},
    {"DISCOURAGE_UPGRADABLE_NOPS", SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS},
    {"CLEANSTACK", SCRIPT_VERIFY_CLEANSTACK},
    {"CHECKLOCKTIMEVERIFY", SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY},
    {"CHECKSEQUENCEVERIFY", SCRIPT_VERIFY_CHECKSEQUENCEVERIFY},
    {"WITNESS", SCRIPT_VERIFY_WITNESS},
    {"DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM", SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM},
    {"MINIMALIF", SCRIPT_VERIFY_MINIMALIF},
    {"NULLFAIL", SCRIPT_VERIFY_NULLFAIL},
    {"WITNESS_PUBKEYTYPE", SCRIPT_VERIFY_WITNESS_PUBKEYTYPE},
    {"CONST_SCRIPTCODE", SCRIPT_VERIFY_CONST_SCRIPTCODE},
    {"TAPROOT", SCRIPT_VERIFY_TAPROOT},
    {"DISCOURAGE_UPGRADABLE_TAPROOT_VERSION", SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION},
    {"DISCOURAGE_OP_SUCCESS", SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS},
    {"DISCOURAGE_UPGRADABLE_PUBKEYTYPE", SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE},
    {"REDUCED_LIMITS", SCRIPT_VERIFY_REDUCED_LIMITS},
    {"UNIFIED_SIGHASH", SCRIPT_VERIFY_UNIFIED_SIGHASH},
};

// The index of a name is the numeric value of its ScriptError, so the order must follow that enum
// exactly.
constexpr const char* ERROR_NAMES[] = {
    "OK", "UNKNOWN_ERROR", "EVAL_FALSE", "OP_RETURN", "SCRIPT_SIZE", "PUSH_SIZE", "OP_COUNT", "STACK_SIZE",
    "SIG_COUNT", "PUBKEY_COUNT", "VERIFY", "EQUALVERIFY", "CHECKMULTISIGVERIFY", "CHECKSIGVERIFY",
    "NUMEQUALVERIFY", "BAD_OPCODE", "DISABLED_OPCODE", "INVALID_STACK_OPERATION", "INVALID_ALTSTACK_OPERATION",
    "UNBALANCED_CONDITIONAL", "NEGATIVE_LOCKTIME", "UNSATISFIED_LOCKTIME", "SIG_HASHTYPE", "SIG_UNIFIED_NOT_ACTIVE",
    "SIG_DER", "MINIMALDATA", "SIG_PUSHONLY", "SIG_HIGH_S", "SIG_NULLDUMMY", "PUBKEYTYPE", "CLEANSTACK", "MINIMALIF",
    "SIG_NULLFAIL", "DISCOURAGE_UPGRADABLE_NOPS", "DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM",
    "DISCOURAGE_UPGRADABLE_TAPROOT_VERSION", "DISCOURAGE_OP_SUCCESS", "DISCOURAGE_UPGRADABLE_PUBKEYTYPE",
    "WITNESS_PROGRAM_WRONG_LENGTH", "WITNESS_PROGRAM_WITNESS_EMPTY", "WITNESS_PROGRAM_MISMATCH", "WITNESS_MALLEATED",
    "WITNESS_MALLEATED_P2SH", "WITNESS_UNEXPECTED", "WITNESS_PUBKEYTYPE", "TAPROOT_NOT_ENABLED", "SCHNORR_SIG_SIZE",
    "SCHNORR_SIG_HASHTYPE", "SCHNORR_SIG", "TAPROOT_WRONG_CONTROL_SIZE", "TAPSCRIPT_VALIDATION_WEIGHT",
    "TAPSCRIPT_CHECKMULTISIG", "TAPSCRIPT_MINIMALIF", "OP_CODESEPARATOR", "SIG_FINDANDDELETE",
};
// Catches an error code added or removed without its name, but not two names that changed places.
static_assert(std::size(ERROR_NAMES) == SCRIPT_ERR_ERROR_COUNT);

} // namespace

CScript ParseScriptText(std::string_view text, const Vars& vars)
{
    CScript script;
    for (const std::string_view word : SplitWords(text)) {
        const auto [tok, repeat] = SplitRepeat(word);
        // Each token is built on its own first, so that a repeat copies its finished bytes.
        CScript piece;
        if (tok.size() >= 2 && tok.substr(0, 2) == "0x") {
            // Raw bytes get no push opcode: 0x51 adds the single byte 51, which is OP_1, while
            // [51] adds 01 51, a push of that byte.
            const Bytes raw = HexOrThrow(tok.substr(2));
            piece.insert(piece.end(), raw.begin(), raw.end());
        } else if (tok.size() >= 2 && tok.front() == '[' && tok.back() == ']') {
            piece << std::span<const unsigned char>{HexOrThrow(tok.substr(1, tok.size() - 2))};
        } else if (tok.size() >= 2 && tok.front() == '{' && tok.back() == '}') {
            piece << std::span<const unsigned char>{VarOrThrow(tok, vars)};
        } else if (tok.substr(0, 5) == "push:") {
            // Parentheses matter here: they ask for N copies of 0x42, where braces would list two
            // bytes.
            const Bytes data(std::stoul(std::string{tok.substr(5)}), 0x42);
            piece << std::span<const unsigned char>{data};
        } else if (IsInteger(tok)) {
            const long long n = std::stoll(std::string{tok});
            if (n == -1) {
                piece << OP_1NEGATE;
            } else if (n >= 0 && n <= 16) {
                piece << CScript::EncodeOP_N(static_cast<int>(n));
            } else {
                // Numbers beyond the small opcodes are pushed in script number form: 17 becomes
                // the byte 11 and is added as 01 11, and -2 becomes 82 and is added as 01 82.
                piece << std::span<const unsigned char>{CScriptNum::serialize(n)};
            }
        } else {
            const auto it = OpcodeNames().find(std::string{tok});
            if (it == OpcodeNames().end()) throw std::runtime_error("unknown opcode: " + std::string{tok});
            piece << it->second;
        }
        // Inserts bytes instead of using <<, which would wrap the piece in another push.
        for (long i = 0; i < repeat; ++i) script.insert(script.end(), piece.begin(), piece.end());
    }
    return script;
}

// Each string is one item and is not split at blanks. Its bytes go on the stack as they are, with
// no push opcode or number encoding, and a repeat adds the same item N times in a row.
std::vector<Bytes> ParseStackText(const std::vector<std::string>& items, const Vars& vars)
{
    std::vector<Bytes> out;
    for (const std::string& item : items) {
        const auto [tok, repeat] = SplitRepeat(item);
        Bytes value;
        if (tok.size() >= 2 && tok.front() == '{' && tok.back() == '}') {
            value = VarOrThrow(tok, vars);
        } else if (tok.substr(0, 5) == "fill:") {
            value.assign(std::stoul(std::string{tok.substr(5)}), 0x42);
        } else {
            value = HexOrThrow(tok);
        }
        for (long i = 0; i < repeat; ++i) out.push_back(value);
    }
    return out;
}

unsigned int ParseFlags(std::string_view text)
{
    unsigned int flags = 0;
    size_t pos = 0;
    // The test is <= so that the last name also ends the loop: "P2SH,WITNESS" has 12 characters,
    // the first comma moves `pos` to 5, and the missing second one sets it to 13. Empty names, as
    // after a trailing comma, are skipped.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view name = text.substr(pos, comma - pos);
        pos = comma + 1;
        if (name.empty() || name == "NONE") continue;
        bool found = false;
        for (const auto& f : FLAG_NAMES) {
            if (name == f.name) {
                flags |= f.bit;
                found = true;
            }
        }
        if (!found) throw std::runtime_error("unknown flag: " + std::string{name});
    }
    return flags;
}

// Lists names in table order, in a form ParseFlags reads back. Bits without a row in the table
// leave no trace in the text.
std::string FlagsToString(unsigned int flags)
{
    std::string out;
    for (const auto& f : FLAG_NAMES) {
        if (flags & f.bit) {
            if (!out.empty()) out += ',';
            out += f.name;
        }
    }
    return out.empty() ? "NONE" : out;
}

const std::vector<std::pair<std::string, unsigned int>>& AllFlags()
{
    static const std::vector<std::pair<std::string, unsigned int>> all = [] {
        std::vector<std::pair<std::string, unsigned int>> v;
        for (const auto& f : FLAG_NAMES) v.emplace_back(f.name, f.bit);
        return v;
    }();
    return all;
}

// Needs an exact match; the position found is the error code itself.
ScriptError ParseScriptError(std::string_view text)
{
    for (size_t i = 0; i < std::size(ERROR_NAMES); ++i) {
        if (text == ERROR_NAMES[i]) return static_cast<ScriptError>(i);
    }
    throw std::runtime_error("unknown script error: " + std::string{text});
}

std::string ScriptErrorName(ScriptError err)
{
    // Checked before indexing, since the value may come from a cast. ParseScriptError does not
    // accept the "?".
    if (err < 0 || static_cast<size_t>(err) >= std::size(ERROR_NAMES)) return "?";
    return ERROR_NAMES[err];
}

// The taproot key path has no name here, so "TAPROOT" throws like any unknown text.
SigVersion ParseSigVersion(std::string_view text)
{
    if (text == "BASE") return SigVersion::BASE;
    if (text == "WITNESS_V0") return SigVersion::WITNESS_V0;
    if (text == "TAPSCRIPT") return SigVersion::TAPSCRIPT;
    throw std::runtime_error("unknown sigversion: " + std::string{text});
}

CKey TestKey(unsigned char n)
{
    EnsureEccStarted();
    unsigned char secret[32] = {};
    // The fixed first byte keeps the secret nonzero even for `n` 0 and below the curve order for
    // every `n`; the last byte makes the keys differ.
    secret[0] = 0x3c;
    secret[31] = n;
    CKey key;
    key.SetSecret(secret, true);
    if (!key.IsValid()) throw std::runtime_error("test key");
    return key;
}

const MlDsaKey& TestMlDsaKey(int kind, unsigned char n)
{
    // References into a std::map survive later insertions, so callers may keep the returned key
    // while others are built. A key is stored only after every step succeeded, so a failure leaves
    // no half-made entry.
    static std::map<std::pair<int, unsigned char>, MlDsaKey> cache;
    const auto it = cache.find({kind, n});
    if (it != cache.end()) return it->second;
    MlDsaKey key;
    key.kind = GetModernSigKind(1, kind);
    if (!key.kind) throw std::runtime_error("ML-DSA kind");
    // Kind 2 with `n` 5 gives a seed of 02 05 followed by zeros, so each pair has its own seed and
    // yields the same key in every run.
    Bytes seed(key.kind->SeedSize(), 0);
    seed[0] = static_cast<unsigned char>(kind);
    seed[1] = n;
    if (!key.kind->KeyGenFromSeed(seed, key.pubkey, key.secret)) throw std::runtime_error("ML-DSA keygen");
    if (!key.kind->KeyHash(key.pubkey, key.key_hash)) throw std::runtime_error("ML-DSA key hash");
    return cache.emplace(std::make_pair(kind, n), std::move(key)).first->second;
}

// The checker takes the addresses of `mtx` and `txdata` before the body fills them. This works
// because both are declared before it and nothing is checked until the constructor is done.
Spend::Spend(const CScript& spent_script, CAmount amount, uint32_t sequence, uint32_t lock_time)
    : checker(&mtx, 0, amount, txdata, MissingDataBehavior::FAIL)
{
    CTxIn in;
    in.prevout.hash = Txid::FromUint256(uint256{std::span<const unsigned char>{Bytes(32, 0x7e)}});
    in.prevout.n = 3;
    in.nSequence = sequence;
    mtx.vin.push_back(in);
    // With the default amount of 100000 the outputs are 50000 and 25000, and the remaining 25000
    // is the fee.
    mtx.vout.emplace_back(amount / 2, CScript() << OP_1);
    mtx.vout.emplace_back(amount / 4, CScript() << OP_2);
    mtx.nLockTime = lock_time;
    spent.emplace_back(amount, spent_script);
    // Must come last, because it hashes the finished inputs and outputs. It needs one spent output
    // per input, and force makes it prepare the data although the input carries no witness yet.
    txdata.Init(mtx, std::vector<CTxOut>(spent), /*force=*/true);
}

// Asks the checker itself, so the signed message is the one that verification will compute.
uint256 Spend::UnifiedMessage() const
{
    uint256 msg;
    if (!checker.GetUnifiedSighash(msg)) throw std::runtime_error("unified hash");
    return msg;
}

Bytes Spend::EcdsaSig(const CKey& key, SigVersion sigversion, int32_t hash_type) const
{
    uint256 hash;
    if (!SignatureHashUnified(hash, CScript(), mtx, 0, hash_type, sigversion, txdata, nullptr,
                              MissingDataBehavior::FAIL)) {
        throw std::runtime_error("unified hash");
    }
    Bytes sig;
    if (!key.Sign(hash, sig)) throw std::runtime_error("ECDSA sign");
    // The hash type follows the DER bytes as one byte and must equal the type that was hashed,
    // since the verifier reads it from there.
    sig.push_back(static_cast<unsigned char>(hash_type));
    return sig;
}

Bytes Spend::SchnorrSig(const CKey& key, SigVersion sigversion, const ScriptExecutionData& execdata,
                        const uint256* merkle_root) const
{
    // A working copy, because the hash function takes this data by non-const reference and the
    // caller's is const.
    ScriptExecutionData data = execdata;
    uint256 hash;
    if (!SignatureHashSchnorr(hash, data, mtx, 0, SIGHASH_DEFAULT, sigversion, txdata, MissingDataBehavior::FAIL)) {
        throw std::runtime_error("schnorr hash");
    }
    // SIGHASH_DEFAULT adds no hash type byte, so the signature is exactly 64 bytes.
    Bytes sig(64);
    const uint256 zero;
    // On the key path a missing root becomes a zero hash, so the key is still tweaked, as a
    // key-only output requires. For a tapscript leaf the null pointer makes the plain key sign.
    const uint256* tweak = sigversion == SigVersion::TAPROOT ? (merkle_root ? merkle_root : &zero) : nullptr;
    // The last argument is the auxiliary randomness; keeping it fixed gives the same signature in
    // every run.
    if (!key.SignSchnorrTweaked(hash, sig, tweak, uint256{})) throw std::runtime_error("schnorr sign");
    return sig;
}

Bytes Spend::MlDsaSig(const MlDsaKey& key) const
{
    const uint256 msg = UnifiedMessage();
    Bytes sig;
    if (!key.kind->Sign(key.secret, msg, sig)) throw std::runtime_error("ML-DSA sign");
    return sig;
}

Bytes Spend::MlDsaItem(const MlDsaKey& key) const
{
    // Key and signature are joined without a separator or length, so a reader has to know the key
    // size of the kind to split them.
    Bytes item = key.pubkey;
    const Bytes sig = MlDsaSig(key);
    item.insert(item.end(), sig.begin(), sig.end());
    return item;
}

} // namespace script_test
