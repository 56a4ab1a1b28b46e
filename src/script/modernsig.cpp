/*
 * Recognises and builds the two bare script forms that commit to ML-DSA key hashes, and supplies
 * the objects that carry out key generation, signing and checking for each parameter set. A
 * matcher reads the script bytes into a match structure and looks up the kind object by version
 * and kind; callers then verify through that object's virtual methods, which forward to the traits
 * class. Builders emit the layout the matchers read back, so a change to one side needs the same
 * change to the other. The only shared state is two constant kind objects without data members.
 */
#include <script/modernsig.h>

#include <mldsa/mldsa.h>
#include <script/mldsa_kind.h>
#include <script/mldsa_spend.h>
#include <util/check.h>
#include <util/secure_wipe.h>

#include <algorithm>
#include <cstring>

namespace {
using Bytes = std::span<const unsigned char>;
using Stack = std::vector<std::vector<unsigned char>>;

// One body serves both parameter sets: sizes and operations come from the traits, so a call
// through the interface reaches the right set without a run-time switch. Secret material is the
// exception to plain forwarding, being repacked between separate vectors and the joint key buffer.
template <typename Kind>
class DilithiumModernKind final : public ModernSigKind
{
    using T = MlDsaKindTraits<Kind>;

public:
    size_t PubKeySize() const override { return T::PK; }
    size_t SignatureSize() const override { return T::SIG; }
    size_t WitnessItemSize() const override { return T::PK + T::SIG; }
    size_t MaxPolicyKeys() const override { return MLDSA_MAX_POLICY_KEYS; }
    // The largest item is a present policy signer's, key and signature joined: 1312 + 2420 = 3732
    // bytes for ML-DSA-44 and 2592 + 4627 = 7219 for ML-DSA-87. A single-key spend carries the two
    // as separate, smaller items.
    size_t MaxWitnessItemSize() const override { return T::PK + T::SIG; }

    bool KeyHash(Bytes pubkey, uint256& out) const override
    {
        // The optional is empty for a key of the wrong size, and `out` then keeps its earlier
        // value, so callers must test the result before using it.
        const auto hash = T::KeyHash(pubkey);
        if (!hash) return false;
        out = *hash;
        return true;
    }
    bool Verify(Bytes pubkey, Bytes sig, Bytes msg) const override { return T::Verify(pubkey, sig, msg); }
    bool VerifyKeyed(const uint256& key_hash, Bytes pubkey, Bytes sig, Bytes msg) const override
    {
        return T::VerifyKeyed(key_hash, pubkey, sig, msg);
    }
    bool VerifySingle(const uint256& key_hash, const Stack& witness, Bytes msg) const override
    {
        return T::VerifySingle(key_hash, witness, msg);
    }
    bool VerifyPolicy(uint8_t k, const uint256* key_hashes, size_t n, const Stack& items, Bytes msg) const override
    {
        return T::VerifyPolicy(k, key_hashes, n, items, msg);
    }
    bool VerifySingle(const uint256& key_hash, const Stack& witness, Bytes msg, MlDsaVerifier verify,
                      const void* context) const override
    {
        return T::VerifySingleWith(key_hash, witness, msg, verify, context);
    }
    bool VerifyPolicy(uint8_t k, const uint256* key_hashes, size_t n, const Stack& items, Bytes msg,
                      MlDsaVerifier verify, const void* context) const override
    {
        return T::VerifyPolicyWith(k, key_hashes, n, items, msg, verify, context);
    }
    size_t SeedSize() const override { return MLDSA_SEED_BYTES; }
    size_t SecretKeySize() const override { return T::SK; }

    bool KeyGenFromSeed(Bytes seed, std::vector<unsigned char>& pubkey_out, MlDsaSecretKeyBytes& secret_out) const override
    {
        return KeyGenWith(T::KeyGen, seed, pubkey_out, secret_out);
    }
    bool KeyGenForSigning(Bytes seed, std::vector<unsigned char>& pubkey_out,
                          MlDsaSecretKeyBytes& secret_out) const override
    {
        return KeyGenWith(T::KeyGenForSigning, seed, pubkey_out, secret_out);
    }

    bool Sign(Bytes secret, Bytes msg, std::vector<unsigned char>& sig_out) const override
    {
        // The size must be settled before the copy below, which reads exactly T::SK bytes from
        // `secret`.
        if (secret.size() != T::SK) {
            sig_out.clear();
            return false;
        }
        // Signing reads only the secret half of the key buffer; the public half stays zero.
        MlDsaSecretKeyBytes buf(T::PK + T::SK, 0);
        std::memcpy(buf.data() + T::PK, secret.data(), T::SK);
        // The traits' signer fills a span of exactly the signature size and cannot grow it, so the
        // vector is sized first and cleared again on failure.
        sig_out.resize(T::SIG);
        const bool ok = T::Sign(buf, msg, sig_out);
        SecureWipe(buf.data(), buf.size());
        if (!ok) sig_out.clear();
        return ok;
    }

    bool SignWithKeyPair(Bytes pair, Bytes msg, std::vector<unsigned char>& sig_out) const override
    {
        // The pair's size is not tested here; SignWithPair refuses a wrong one, and the clear
        // below then removes the zero-filled bytes.
        sig_out.resize(T::SIG);
        const bool ok = T::SignWithPair(pair, msg, sig_out);
        if (!ok) sig_out.clear();
        return ok;
    }
    bool VerifyKeyedAsSigner(const uint256& key_hash, Bytes pubkey, Bytes sig, Bytes msg) const override
    {
        return T::VerifyKeyedAsSigner(key_hash, pubkey, sig, msg);
    }

private:
    // Runs either key generator, which share a signature, into one buffer and splits it at T::PK.
    // For ML-DSA-44 the buffer has 3872 bytes: the first 1312 become the public key, the other
    // 2560 the secret key. The buffer is wiped on success and failure alike.
    static bool KeyGenWith(bool (*keygen)(Bytes, std::span<unsigned char>), Bytes seed,
                           std::vector<unsigned char>& pubkey_out, MlDsaSecretKeyBytes& secret_out)
    {
        MlDsaSecretKeyBytes buf(T::PK + T::SK, 0);
        const bool ok = keygen(seed, buf);
        if (ok) {
            pubkey_out.assign(buf.begin(), buf.begin() + T::PK);
            secret_out.assign(buf.begin() + T::PK, buf.end());
        }
        SecureWipe(buf.data(), buf.size());
        return ok;
    }
};

const DilithiumModernKind<Consensus::MlDsa44Kind> g_mldsa44_kind;
const DilithiumModernKind<Consensus::MlDsa87Kind> g_mldsa87_kind;

/** 1..16 for OP_1..OP_16, 0 for anything else. */
int SmallNumber(opcodetype op)
{
    if (op >= OP_1 && op <= OP_16) return static_cast<int>(op) - static_cast<int>(OP_1) + 1;
    return 0;
}

// Reads one opcode and advances `pc` past it even when it is not a small number, so a caller must
// give up on false rather than retry. OP_0 gives 0 and is refused.
bool ReadSmallNumber(const CScript& script, CScript::const_iterator& pc, int& out)
{
    opcodetype op;
    if (!script.GetOp(pc, op)) return false;
    out = SmallNumber(op);
    return out != 0;
}

// Looks ahead without moving the caller's iterator. The end test must precede the dereference, and
// the 33 bytes are the push opcode plus the hash.
bool IsHashPushAt(const CScript& script, CScript::const_iterator pc)
{
    return pc != script.end() && *pc == 0x20 && script.end() - pc >= 33;
}

void AppendSmallNumber(CScript& script, int n)
{
    Assert(n >= 0 && n <= 16);
    script << CScript::EncodeOP_N(n);
}

} // namespace

const ModernSigKind* GetModernSigKind(int version, int kind)
{
    if (version != 1) return nullptr;
    if (kind == 1) return &g_mldsa44_kind;
    if (kind == 2) return &g_mldsa87_kind;
    return nullptr;
}

std::optional<MlDsaKeyMatch> MatchMlDsaKeyScript(const CScript& script)
{
    // Only the exact 36-byte layout can match, so anything else is refused before reading.
    if (script.size() != 36 || script[0] != 0x20) return std::nullopt;
    MlDsaKeyMatch match;
    match.key_hash = uint256(std::span<const unsigned char>{script.data() + 1, 32});
    match.version = SmallNumber(static_cast<opcodetype>(script[33]));
    match.kind = SmallNumber(static_cast<opcodetype>(script[34]));
    if (match.version == 0 || match.kind == 0 || script[35] != OP_CHECKMODERNSIG) return std::nullopt;
    // The pointer is null for a pair such as version 1, kind 3, yet the match is still returned;
    // callers must test it before use.
    match.kind_object = GetModernSigKind(match.version, match.kind);
    return match;
}

std::optional<MlDsaPolicyMatch> MatchMlDsaPolicyScript(const CScript& script)
{
    CScript::const_iterator pc = script.begin();
    int k, n, version, kind;
    if (!ReadSmallNumber(script, pc, k) || k > static_cast<int>(MLDSA_MAX_POLICY_KEYS)) return std::nullopt;

    MlDsaPolicyMatch match;
    // The loop needs no count in advance: it stops at the opcode for n, because OP_1 to OP_16
    // differ from 0x20. With k = 2 and three hashes it consumes 99 bytes, and the whole script has
    // 104.
    while (IsHashPushAt(script, pc)) {
        if (match.key_hashes.size() == MLDSA_MAX_POLICY_KEYS) return std::nullopt;
        match.key_hashes.emplace_back(std::span<const unsigned char>{&*(pc + 1), 32});
        pc += 33;
    }
    if (!ReadSmallNumber(script, pc, n) || n > static_cast<int>(MLDSA_MAX_POLICY_KEYS)) return std::nullopt;
    if (static_cast<size_t>(n) != match.key_hashes.size() || k > n) return std::nullopt;
    // Strict order rules out duplicates and leaves one accepted arrangement for a given set of
    // hashes.
    for (size_t i = 0; i + 1 < match.key_hashes.size(); ++i) {
        if (!(match.key_hashes[i] < match.key_hashes[i + 1])) return std::nullopt;
    }
    if (!ReadSmallNumber(script, pc, version) || !ReadSmallNumber(script, pc, kind)) return std::nullopt;
    opcodetype op;
    // Requiring the end of the script here refuses trailing bytes after the policy opcode.
    if (!script.GetOp(pc, op) || op != OP_CHECKMODERNPOLICY || pc != script.end()) return std::nullopt;
    match.k = static_cast<uint8_t>(k);
    match.n = static_cast<uint8_t>(n);
    match.version = version;
    match.kind = kind;
    match.kind_object = GetModernSigKind(version, kind);
    return match;
}

ModernScriptMatch MatchModernScript(const CScript& script)
{
    // At most one form can match, since a key script starts with 0x20 and a policy script with a
    // small-number opcode.
    if (auto single = MatchMlDsaKeyScript(script)) return *single;
    if (auto policy = MatchMlDsaPolicyScript(script)) return *policy;
    return std::nullopt;
}

bool HasModernScriptShape(const CScript& script) { return MatchModernScript(script).has_value(); }

bool IsModernSigScript(const CScript& script)
{
    const auto match = MatchModernScript(script);
    if (!match) return false;
    return std::visit(
        [](const auto& m) { return m.kind_object != nullptr && m.version == 1 && (m.kind == 1 || m.kind == 2); }, *match);
}

CScript MlDsaKeyScript(const uint256& key_hash, int version, int kind)
{
    CScript script;
    script << std::span<const unsigned char>{key_hash.data(), 32};
    AppendSmallNumber(script, version);
    AppendSmallNumber(script, kind);
    script << OP_CHECKMODERNSIG;
    return script;
}

std::optional<CScript> MlDsaPolicyScript(uint8_t k, const uint256* key_hashes, size_t n, int version, int kind)
{
    if (n < 1 || n > MLDSA_MAX_POLICY_KEYS || k < 1 || k > n) return std::nullopt;
    // Sorting works on a copy, so the caller's array keeps its order. Witness items must follow
    // the sorted order in the script, not the order passed in.
    std::vector<uint256> sorted(key_hashes, key_hashes + n);
    std::sort(sorted.begin(), sorted.end());
    // This finds every duplicate only because sorting has made equal hashes neighbours.
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
    CScript script;
    AppendSmallNumber(script, k);
    for (const uint256& hash : sorted) script << std::span<const unsigned char>{hash.data(), 32};
    AppendSmallNumber(script, static_cast<int>(n));
    AppendSmallNumber(script, version);
    AppendSmallNumber(script, kind);
    script << OP_CHECKMODERNPOLICY;
    return script;
}
