/*
 * Recognises output scripts by their exact byte shape and builds a few of them.
 * SolveScriptTemplate tries the matchers in a fixed order and, on the first hit, returns the type
 * with the variable parts (hashes, keys, counts) in `solutions`, whose layout depends on the type.
 * ReadScriptNumberInRange is the strict reader for multisig thresholds and key counts, and
 * PushInt64 writes positive numbers in the form it accepts.
 */
#include <script/solver.h>

#include <script/modernsig.h>
#include <script/scriptnum.h>
#include <util/check.h>

#include <algorithm>

namespace {

using Solutions = std::vector<std::vector<unsigned char>>;

std::vector<unsigned char> OneByte(int v) { return {static_cast<unsigned char>(v)}; }

bool IsValidKeyBytes(std::span<const unsigned char> data)
{
    // The first byte fixes the length: 0x02 or 0x03 calls for 33 bytes, and an unknown one yields
    // 0, which no non-empty data can equal. Whether the point lies on the curve is not tested.
    return !data.empty() && CPubKey::GetLen(data[0]) == data.size();
}

bool MatchPayToPubkey(const CScript& script, std::vector<unsigned char>& pubkey)
{
    // For such short pushes the opcode is the length itself, so the script is length byte, key,
    // OP_CHECKSIG: 65 + 2 = 67 bytes here and 33 + 2 = 35 below.
    if (script.size() == CPubKey::SIZE + 2 && script[0] == CPubKey::SIZE && script.back() == OP_CHECKSIG) {
        if (CPubKey::GetLen(script[1]) != CPubKey::SIZE) return false;
        pubkey.assign(script.begin() + 1, script.begin() + 1 + CPubKey::SIZE);
        return true;
    }
    if (script.size() == CPubKey::COMPRESSED_SIZE + 2 && script[0] == CPubKey::COMPRESSED_SIZE && script.back() == OP_CHECKSIG) {
        if (CPubKey::GetLen(script[1]) != CPubKey::COMPRESSED_SIZE) return false;
        pubkey.assign(script.begin() + 1, script.begin() + 1 + CPubKey::COMPRESSED_SIZE);
        return true;
    }
    return false;
}

bool MatchPayToPubkeyHash(const CScript& script, std::vector<unsigned char>& hash)
{
    if (script.size() == 25 && script[0] == OP_DUP && script[1] == OP_HASH160 && script[2] == 20 &&
        script[23] == OP_EQUALVERIFY && script[24] == OP_CHECKSIG) {
        hash.assign(script.begin() + 3, script.begin() + 23);
        return true;
    }
    return false;
}

bool MatchMultisig(const CScript& script, int& required, Solutions& pubkeys)
{
    opcodetype opcode;
    std::vector<unsigned char> data;
    if (script.empty() || script.back() != OP_CHECKMULTISIG) return false;
    auto it = script.begin();
    if (!script.GetOp(it, opcode, data)) return false;
    const auto req = ReadScriptNumberInRange(opcode, data, 1, MAX_PUBKEYS_PER_MULTISIG);
    if (!req) return false;
    required = *req;
    while (script.GetOp(it, opcode, data) && IsValidKeyBytes(data)) pubkeys.push_back(data);
    // The loop stopped at the key count, or at an unreadable step (opcode OP_INVALIDOPCODE).
    const auto num_keys = ReadScriptNumberInRange(opcode, data, required, MAX_PUBKEYS_PER_MULTISIG);
    // The count must equal the number of keys collected, and its lower bound was `required`, so
    // 3-of-2 is refused. After it only the final OP_CHECKMULTISIG may remain.
    if (!num_keys || static_cast<size_t>(*num_keys) != pubkeys.size()) return false;
    return script.end() - it == 1;
}

bool IsNullData(const CScript& script)
{
    if (script.empty() || script[0] != OP_RETURN) return false;
    auto it = script.begin() + 1;
    opcodetype opcode;
    while (it != script.end()) {
        // Push opcodes and the small-number opcodes all sort at or below OP_16; anything above it,
        // or a push running past the end, disqualifies the script. A bare OP_RETURN passes.
        if (!script.GetOp(it, opcode) || opcode > OP_16) return false;
    }
    return true;
}

} // namespace

std::string GetTxnOutputType(TxoutType t)
{
    switch (t) {
    case TxoutType::NONSTANDARD: return "nonstandard";
    case TxoutType::ANCHOR: return "anchor";
    case TxoutType::PUBKEY: return "pubkey";
    case TxoutType::PUBKEYHASH: return "pubkeyhash";
    case TxoutType::SCRIPTHASH: return "scripthash";
    case TxoutType::MULTISIG: return "multisig";
    case TxoutType::NULL_DATA: return "nulldata";
    case TxoutType::WITNESS_V0_SCRIPTHASH: return "witness_v0_scripthash";
    case TxoutType::WITNESS_V0_KEYHASH: return "witness_v0_keyhash";
    case TxoutType::WITNESS_V1_TAPROOT: return "witness_v1_taproot";
    case TxoutType::WITNESS_UNKNOWN: return "witness_unknown";
    case TxoutType::CHECKMODERNSIG: return "checkmodernsig";
    case TxoutType::CHECKMODERNPOLICY: return "checkmodernpolicy";
    }
    Assert(false);
    return {};
}

std::optional<int> ReadScriptNumberInRange(opcodetype opcode, const std::vector<unsigned char>& data, int min, int max)
{
    int count;
    // OP_1 is 0x51, so OP_3 (0x53) gives 0x53 - 0x50 = 3. OP_0 fits neither branch, so zero is
    // refused whatever `min` is.
    if (opcode >= OP_1 && opcode <= OP_16) {
        count = static_cast<int>(opcode) - (OP_1 - 1);
    } else if (opcode >= 0x01 && opcode <= OP_PUSHDATA4) {
        // Each number has just one accepted spelling: 17 is the push 01 11, but 16 pushed as 01 10
        // is refused because OP_16 exists. An overlong or padded number throws in CScriptNum and
        // gives no value.
        if (!CheckMinimalPush(data, opcode)) return std::nullopt;
        try {
            count = CScriptNum(data, /*require_minimal=*/true).getint();
        } catch (const scriptnum_error&) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (count < min || count > max) return std::nullopt;
    return count;
}

TxoutType SolveScriptTemplate(const CScript& script, Solutions& solutions)
{
    solutions.clear();

    if (const auto m = MatchMlDsaKeyScript(script); m && m->kind_object) {
        solutions.emplace_back(m->key_hash.begin(), m->key_hash.end());
        solutions.push_back(OneByte(m->version));
        solutions.push_back(OneByte(m->kind));
        return TxoutType::CHECKMODERNSIG;
    }
    if (const auto m = MatchMlDsaPolicyScript(script); m && m->kind_object) {
        solutions.push_back(OneByte(m->k));
        for (const auto& h : m->key_hashes) solutions.emplace_back(h.begin(), h.end());
        solutions.push_back(OneByte(m->n));
        solutions.push_back(OneByte(m->version));
        solutions.push_back(OneByte(m->kind));
        return TxoutType::CHECKMODERNPOLICY;
    }

    if (script.IsP2SHScript()) {
        solutions.emplace_back(script.begin() + 2, script.begin() + 22);
        return TxoutType::SCRIPTHASH;
    }

    int witness_version;
    std::vector<unsigned char> program;
    // Every witness program is settled inside this block, so none reaches the older templates
    // below.
    if (script.MatchWitnessProgram(witness_version, program)) {
        if (witness_version == 0 && program.size() == 20) {
            solutions.push_back(std::move(program));
            return TxoutType::WITNESS_V0_KEYHASH;
        }
        if (witness_version == 0 && program.size() == 32) {
            solutions.push_back(std::move(program));
            return TxoutType::WITNESS_V0_SCRIPTHASH;
        }
        if (witness_version == 1 && program.size() == 32) {
            solutions.push_back(std::move(program));
            return TxoutType::WITNESS_V1_TAPROOT;
        }
        // An anchor is itself a witness program of nonzero version, so it must be tested before
        // the catch-all, which would report it as unknown.
        if (script.IsPayToAnchorScript()) return TxoutType::ANCHOR;
        if (witness_version != 0) {
            solutions.push_back(OneByte(witness_version));
            solutions.push_back(std::move(program));
            return TxoutType::WITNESS_UNKNOWN;
        }
        return TxoutType::NONSTANDARD;
    }

    if (IsNullData(script)) return TxoutType::NULL_DATA;

    std::vector<unsigned char> data;
    if (MatchPayToPubkey(script, data)) {
        solutions.push_back(std::move(data));
        return TxoutType::PUBKEY;
    }
    if (MatchPayToPubkeyHash(script, data)) {
        solutions.push_back(std::move(data));
        return TxoutType::PUBKEYHASH;
    }

    // MatchMultisig may add keys before it fails, so it fills a local list and `solutions`
    // receives them only after success. A 2-of-3 yields five entries: 2, the three keys, 3.
    int required;
    Solutions keys;
    if (MatchMultisig(script, required, keys)) {
        solutions.push_back(OneByte(required));
        const size_t n = keys.size();
        for (auto& k : keys) solutions.push_back(std::move(k));
        solutions.push_back(OneByte(static_cast<int>(n)));
        return TxoutType::MULTISIG;
    }

    solutions.clear();
    return TxoutType::NONSTANDARD;
}

CScript RawPubKeyScript(const CPubKey& pubkey)
{
    CScript s;
    s << std::span<const unsigned char>{pubkey.begin(), pubkey.size()};
    s << OP_CHECKSIG;
    return s;
}

namespace {
void PushInt64(CScript& s, int64_t n)
{
    // Adding 0x50 maps 3 to OP_3 (0x53) and -1 to OP_1NEGATE (0x4f). Larger values are pushed as
    // bytes: 17 becomes 01 11, as ReadScriptNumberInRange expects.
    if (n == -1 || (n >= 1 && n <= 16)) {
        s.push_back(static_cast<unsigned char>(n + (OP_1 - 1)));
    } else if (n == 0) {
        s.push_back(OP_0);
    } else {
        s << std::span<const unsigned char>{CScriptNum::serialize(n)};
    }
}
} // namespace

CScript MultisigScript(int n_required, const std::vector<CPubKey>& keys, bool sorted)
{
    std::vector<std::vector<unsigned char>> bytes;
    bytes.reserve(keys.size());
    for (const auto& k : keys) bytes.emplace_back(k.begin(), k.end());
    // Sorting by serialized bytes gives one script for a set of keys, whatever order the caller
    // used. Unsorted, the order matters: it changes the script's hash, and OP_CHECKMULTISIG wants
    // signatures in key order.
    if (sorted) std::sort(bytes.begin(), bytes.end());
    CScript s;
    PushInt64(s, n_required);
    for (const auto& b : bytes) s << std::span<const unsigned char>{b};
    PushInt64(s, static_cast<int64_t>(keys.size()));
    s << OP_CHECKMULTISIG;
    return s;
}

std::optional<std::pair<int, std::vector<std::span<const unsigned char>>>> MatchCheckSigAddScript(const CScript& script)
{
    std::vector<std::span<const unsigned char>> keyspans;
    if (script.empty() || script[0] != 32 || script.back() != OP_NUMEQUAL) return {};
    auto it = script.begin();
    // Each key takes 34 bytes: length byte 32, the key, and its opcode. A 2-of-2 script is 68 + 2
    // = 70 bytes, so after two rounds 2 bytes remain and the loop ends.
    while (script.end() - it >= 34) {
        if (*it != 32) return {};
        ++it;
        // The spans point into `script`, so the result is valid only while the caller's script
        // lives unchanged.
        keyspans.emplace_back(&*it, 32);
        it += 32;
        // The key was already appended, so size 1 means the first one: it starts the running count
        // with OP_CHECKSIG, and later keys add to it.
        if (*it != (keyspans.size() == 1 ? OP_CHECKSIG : OP_CHECKSIGADD)) return {};
        ++it;
    }
    if (keyspans.empty() || keyspans.size() > static_cast<size_t>(MAX_PUBKEYS_PER_MULTI_A)) return {};
    opcodetype opcode;
    std::vector<unsigned char> data;
    if (!script.GetOp(it, opcode, data)) return {};
    if (it == script.end() || *it != OP_NUMEQUAL) return {};
    ++it;
    if (it != script.end()) return {};
    // A threshold above the number of keys could never be met, so the key count is the upper
    // bound.
    const auto threshold = ReadScriptNumberInRange(opcode, data, 1, static_cast<int>(keyspans.size()));
    if (!threshold) return {};
    return std::pair{*threshold, std::move(keyspans)};
}
