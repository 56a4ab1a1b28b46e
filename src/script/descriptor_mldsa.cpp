// The ML-DSA descriptor kinds. A key expression gives each position a secp256k1 key, which names
// the position, and a secret; the ML-DSA key pair of the position is generated from a seed
// derived from that secret, the kind and the position's index. There is no public derivation:
// a position expands only with the secret or with its program (the key hash the script commits
// to) from a descriptor cache.
//
// The secret of an extended key is its root private key for every path, so descriptors on one
// root with different account steps share their ML-DSA scripts. Funds already sit on scripts
// derived this way, so it must stay so.

#include <script/descriptor_impl.h>

#include <consensus/mldsa_seed.h>
#include <mldsa/mldsa.h>
#include <script/mldsa_spend.h>
#include <script/modernsig.h>
#include <util/bip32.h>
#include <util/secure_wipe.h>

#include <array>
#include <atomic>
#include <span>

namespace {
std::atomic<uint64_t> g_keygen_count{0};

using SecretBytes = std::vector<unsigned char, secure_allocator<unsigned char>>;

/** Wipes the seed when it goes out of scope. */
struct SeedBuffer {
    std::array<unsigned char, 32> bytes{};
    SeedBuffer() = default;
    SeedBuffer(const SeedBuffer&) = delete;
    SeedBuffer& operator=(const SeedBuffer&) = delete;
    ~SeedBuffer() { SecureWipe(bytes.data(), bytes.size()); }
};

/** Programs of positions up to this one keep every policy index (pos x 12 + 11) below 2^31. */
constexpr int64_t MAX_POLICY_POSITION = 178956969;
constexpr size_t MAX_POLICY_KEYS = 12;

unsigned char KindCode(OutputType type) { return type == OutputType::MLDSA87 ? 2 : 1; }
/** The code other programs write for the same kind. */
unsigned char KindAlias(unsigned char kind) { return kind == 2 ? 87 : 44; }
bool SameKind(unsigned char code, unsigned char kind) { return code == kind || code == KindAlias(kind); }

/** The secret of a key expression, in locked memory: explicit bytes or a private key. */
struct Secret {
    SecretBytes extra;
    CKey key;

    std::span<const unsigned char> Bytes() const
    {
        if (key.IsValid()) return {key.begin(), key.size()};
        return extra;
    }
};

/** The secret behind a key expression at `pos`; false when there is none. */
bool GetSecret(const PubkeyProvider& key, int pos, const SigningProvider& provider, bool use_extra_data, Secret& secret)
{
    if (use_extra_data) {
        MlDsaExtraData extra;
        if (provider.GetModernExtraData(extra) && !extra.empty()) {
            secret.extra.assign(extra.begin(), extra.end());
            return true;
        }
    }
    if (const auto root_id = key.GetRootExtKeyId()) return provider.GetKey(*root_id, secret.key);
    return !key.IsRange() && key.GetPrivKey(pos, provider, secret.key);
}

/** The change chain: the second-to-last origin step is 1 (hardened or not). */
bool ChainFlag(const KeyOriginInfo& info)
{
    return info.path.size() >= 2 && (info.path[info.path.size() - 2] & ~BIP32_HARDENED_KEY_LIMIT) == 1;
}

bool DeriveSeed(const Secret& secret, uint8_t domain, uint32_t index, bool chain, SeedBuffer& seed)
{
    return DeriveMlDsaSeed(secret.Bytes(), domain, Consensus::MlDsaKdfIndex(index, chain), seed.bytes);
}

/** The public-only key generator of the two known kinds, else null. */
using PublicKeyFn = void (*)(uint8_t* pk, const uint8_t* seed);
PublicKeyFn PublicKeyGenerator(const ModernSigKind& kind)
{
    if (&kind == GetModernSigKind(1, 1)) return MlDsa44PublicKeyFromSeed;
    if (&kind == GetModernSigKind(1, 2)) return MlDsa87PublicKeyFromSeed;
    return nullptr;
}

std::optional<uint256> ProgramOfSeed(const ModernSigKind& kind, const SeedBuffer& seed)
{
    ++g_keygen_count;
    uint256 program;
    if (const PublicKeyFn generate = PublicKeyGenerator(kind)) {
        // Only the key hash is kept: the secret key is never formed, nor the hash of the public
        // key that only the secret key holds, which is about a tenth of a key generation.
        std::array<unsigned char, MLDSA87_PUBLICKEY_BYTES> pubkey;
        const size_t size = kind.PubKeySize();
        if (size > pubkey.size()) return std::nullopt;
        generate(pubkey.data(), seed.bytes.data());
        if (!kind.KeyHash(std::span{pubkey}.first(size), program)) return std::nullopt;
        return program;
    }
    std::vector<unsigned char> pubkey;
    MlDsaSecretKeyBytes secret_key; // locked memory, wiped when released
    if (!kind.KeyGenFromSeed(seed.bytes, pubkey, secret_key)) return std::nullopt;
    secret_key.clear();
    if (!kind.KeyHash(pubkey, program)) return std::nullopt;
    return program;
}

/** The program of one key at `index`: from the read cache when it holds one of this kind, else
 *  from the secret (written to the write cache). False with `missing` set when there is no
 *  secret; false without it when the computation fails. */
bool KeyProgram(const PubkeyProvider& key, int pos, uint32_t index, bool chain, uint8_t domain, unsigned char kind_code,
                const ModernSigKind& kind, const SigningProvider& arg, bool use_extra_data, const DescriptorCache* read_cache,
                DescriptorCache* write_cache, const CKeyID& id, FlatSigningProvider& out, uint256& program, bool& missing)
{
    missing = false;
    unsigned char cached_code;
    if (read_cache && read_cache->LookupMlDsaProgram(index, program, cached_code) && SameKind(cached_code, kind_code)) {
        out.mldsa_key_entries.try_emplace(program, ModernKeyEntry{kind_code, id});
        return true;
    }
    SeedBuffer seed;
    {
        Secret secret;
        if (!GetSecret(key, pos, arg, use_extra_data, secret)) {
            missing = true;
            return false;
        }
        if (!DeriveSeed(secret, domain, index, chain, seed)) return false;
    }
    const auto computed = ProgramOfSeed(kind, seed);
    if (!computed) return false;
    program = *computed;
    if (write_cache) write_cache->CacheMlDsaProgram(index, program, kind_code);
    out.mldsa_key_entries.insert_or_assign(program, ModernKeyEntry{kind_code, id});
    return true;
}

/** Stores the seed of one key under its program. When the provider holds one entry for the key,
 *  that entry's program is taken without key generation. When it holds several (a key written
 *  twice in a policy, or a constant key expanded at several positions), taking any one of them
 *  could file the seed under a program it does not generate, and that key could never sign: the
 *  key pair is generated to find the right one. */
bool StoreSeed(const PubkeyProvider& key, int pos, uint32_t index, bool chain, uint8_t domain, unsigned char kind_code,
               const ModernSigKind& kind, const SigningProvider& provider, bool use_extra_data, const CKeyID& id,
               FlatSigningProvider& out)
{
    SeedBuffer seed;
    {
        Secret secret;
        if (!GetSecret(key, pos, provider, use_extra_data, secret)) return false;
        if (!DeriveSeed(secret, domain, index, chain, seed)) return false;
    }
    std::vector<uint256> candidates;
    for (const auto& [program, entry] : out.mldsa_key_entries) {
        if (entry.key_id == id && SameKind(entry.kind, kind_code)) candidates.push_back(program);
    }
    uint256 program;
    if (candidates.size() == 1) {
        program = candidates[0];
    } else {
        const auto computed = ProgramOfSeed(kind, seed);
        if (!computed) return false;
        program = *computed;
        out.mldsa_key_entries.insert_or_assign(program, ModernKeyEntry{kind_code, id});
    }
    out.mldsa_seeds.insert_or_assign(program, MlDsaSeedBytes(seed.bytes.begin(), seed.bytes.end()));
    return true;
}

std::vector<std::unique_ptr<PubkeyProvider>> One(std::unique_ptr<PubkeyProvider> prov)
{
    std::vector<std::unique_ptr<PubkeyProvider>> v;
    v.push_back(std::move(prov));
    return v;
}
} // namespace

uint64_t descriptor_internal::MlDsaKeyGenerationCount() { return g_keygen_count.load(); }

// mldsa(), mldsa87()

MldsaDescriptor::MldsaDescriptor(std::unique_ptr<PubkeyProvider> prov, OutputType output_type, const std::string& name)
    : DescriptorImpl(One(std::move(prov)), name), m_output_type(output_type) {}

std::optional<int64_t> MldsaDescriptor::MaxSatisfactionWeight(bool) const
{
    return m_output_type == OutputType::MLDSA87 ? 7225 : 3738;
}

bool MldsaDescriptor::ExpandHelper(int pos, const SigningProvider& arg, const DescriptorCache* read_cache,
                                   std::vector<CScript>& output_scripts, FlatSigningProvider& out, DescriptorCache* write_cache) const
{
    if (pos < 0) return false;
    CPubKey key;
    KeyOriginInfo info;
    if (!m_pubkey_args[0]->GetPubKey(pos, arg, key, info, read_cache, write_cache)) return false;
    const unsigned char kind_code = KindCode(m_output_type);
    const ModernSigKind* kind = GetModernSigKind(1, kind_code);
    if (!kind) return false;
    const CKeyID id = key.GetID();
    uint256 program;
    bool missing;
    if (!KeyProgram(*m_pubkey_args[0], pos, static_cast<uint32_t>(pos), ChainFlag(info), kind_code, kind_code, *kind, arg,
                    /*use_extra_data=*/true, read_cache, write_cache, id, out, program, missing)) {
        if (missing) {
            out.pubkey_by_id.try_emplace(id, key);
            out.origin_by_id.try_emplace(id, key, std::move(info));
            out.mldsa_unbound_keys.push_back(ModernKeyEntry{kind_code, id});
        }
        return false;
    }
    out.origin_by_id.try_emplace(id, key, std::move(info));
    out.pubkey_by_id.try_emplace(id, key);
    output_scripts = {MlDsaKeyScript(program, 1, kind_code)};
    return true;
}

void MldsaDescriptor::ExpandPrivateExtra(int pos, const SigningProvider& provider, FlatSigningProvider& out) const
{
    if (pos < 0) return;
    const unsigned char kind_code = KindCode(m_output_type);
    const ModernSigKind* kind = GetModernSigKind(1, kind_code);
    if (!kind) return;
    CPubKey key;
    KeyOriginInfo info;
    if (!m_pubkey_args[0]->GetPubKey(pos, provider, key, info, nullptr, nullptr)) return;
    StoreSeed(*m_pubkey_args[0], pos, static_cast<uint32_t>(pos), ChainFlag(info), kind_code, kind_code, *kind, provider,
              /*use_extra_data=*/true, key.GetID(), out);
}

std::unique_ptr<DescriptorImpl> MldsaDescriptor::Clone() const
{
    return std::make_unique<MldsaDescriptor>(m_pubkey_args[0]->Clone(), m_output_type, m_name);
}

// mldsapolicy(), mldsapolicy87()

std::optional<int64_t> MldsaPolicyDescriptor::MaxSatisfactionWeight(bool) const
{
    return static_cast<int64_t>(m_pubkey_args.size()) * (m_output_type == OutputType::MLDSA87 ? 7222 : 3735);
}

bool MldsaPolicyDescriptor::ExpandHelper(int pos, const SigningProvider& arg, const DescriptorCache* read_cache,
                                         std::vector<CScript>& output_scripts, FlatSigningProvider& out,
                                         DescriptorCache* write_cache) const
{
    const size_t n = m_pubkey_args.size();
    if (pos < 0 || n == 0 || n > MAX_POLICY_KEYS || m_threshold == 0 || m_threshold > n || pos > MAX_POLICY_POSITION) return false;
    const unsigned char kind_code = KindCode(m_output_type);
    const ModernSigKind* kind = GetModernSigKind(1, kind_code);
    if (!kind) return false;
    const uint8_t domain = kind_code == 2 ? MLDSA_SEED_KIND_MLDSA87_POLICY : MLDSA_SEED_KIND_MLDSA44_POLICY;
    std::vector<uint256> programs;
    programs.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t index = static_cast<uint32_t>(pos) * MAX_POLICY_KEYS + static_cast<uint32_t>(i);
        CPubKey key;
        KeyOriginInfo info;
        if (!m_pubkey_args[i]->GetPubKey(pos, arg, key, info, read_cache, write_cache)) return false;
        const CKeyID id = key.GetID();
        out.origin_by_id.try_emplace(id, key, info);
        out.pubkey_by_id.try_emplace(id, key);
        uint256 program;
        bool missing;
        if (!KeyProgram(*m_pubkey_args[i], pos, index, ChainFlag(info), domain, kind_code, *kind, arg,
                        /*use_extra_data=*/false, read_cache, write_cache, id, out, program, missing)) {
            if (missing) out.mldsa_unbound_keys.push_back(ModernKeyEntry{kind_code, id});
            return false;
        }
        programs.push_back(program);
    }
    const auto script = MlDsaPolicyScript(m_threshold, programs.data(), n, 1, kind_code);
    if (!script) return false;
    output_scripts = {*script};
    return true;
}

void MldsaPolicyDescriptor::ExpandPrivateExtra(int pos, const SigningProvider& provider, FlatSigningProvider& out) const
{
    const size_t n = m_pubkey_args.size();
    if (pos < 0 || n == 0 || n > MAX_POLICY_KEYS || pos > MAX_POLICY_POSITION) return;
    const unsigned char kind_code = KindCode(m_output_type);
    const ModernSigKind* kind = GetModernSigKind(1, kind_code);
    if (!kind) return;
    const uint8_t domain = kind_code == 2 ? MLDSA_SEED_KIND_MLDSA87_POLICY : MLDSA_SEED_KIND_MLDSA44_POLICY;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t index = static_cast<uint32_t>(pos) * MAX_POLICY_KEYS + static_cast<uint32_t>(i);
        CPubKey key;
        KeyOriginInfo info;
        if (!m_pubkey_args[i]->GetPubKey(pos, provider, key, info, nullptr, nullptr)) return;
        // A cosigner holds only some of the keys: one whose secret is elsewhere is skipped, so that
        // the keys after it still get their seeds.
        StoreSeed(*m_pubkey_args[i], pos, index, ChainFlag(info), domain, kind_code, *kind, provider,
                  /*use_extra_data=*/false, key.GetID(), out);
    }
}

std::unique_ptr<DescriptorImpl> MldsaPolicyDescriptor::Clone() const
{
    return std::make_unique<MldsaPolicyDescriptor>(m_threshold, CloneKeys(), m_output_type, m_name);
}
