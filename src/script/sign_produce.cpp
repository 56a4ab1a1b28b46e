// ProduceInputSignature: the signature script and witness of one input, for every output kind,
// with the ML-DSA single-key and policy spends signed directly over the unified hash.

#include <script/sign.h>

#include <script/modernsig.h>

#include <cassert>

namespace {

/** The kind object of a provider's kind byte: 1 or 44 for ML-DSA-44, 2 or 87 for ML-DSA-87. */
const ModernSigKind* KindForEntry(unsigned char kind)
{
    if (const ModernSigKind* found = GetModernSigKind(1, kind)) return found;
    if (kind == 44) return GetModernSigKind(1, 1);
    if (kind == 87) return GetModernSigKind(1, 2);
    return nullptr;
}

/** The message of every ML-DSA check of the creator's input (hash type 0x21), when the creator
 *  signs a real transaction whose spent outputs are all known. */
std::optional<uint256> ModernMessage(const BaseSignatureCreator& creator)
{
    const auto* real = dynamic_cast<const MutableTransactionSignatureCreator*>(&creator);
    if (!real || !real->Precomputed() || !real->Precomputed()->m_spent_outputs_ready) return std::nullopt;
    // Hashed from the mutable transaction itself: a CTransaction copy would copy and hash the
    // whole transaction for every input, which made signing quadratic in the input count.
    uint256 message;
    if (!SignatureHashUnified(message, CScript(), real->Transaction(), real->InputIndex(),
                              SIGHASH_UNIFIED | SIGHASH_ALL, SigVersion::WITNESS_V0, *real->Precomputed(), nullptr,
                              MissingDataBehavior::FAIL)) {
        return std::nullopt;
    }
    return message;
}

bool FinishModernSpend(const BaseSignatureCreator& creator, const CScript& script_pub_key, SignatureData& sigdata)
{
    sigdata.witness = true;
    sigdata.script_sig.clear();
    sigdata.complete = VerifyScript(sigdata.script_sig, script_pub_key, &sigdata.script_witness, SIGNING_VERIFY_FLAGS,
                                    creator.Checker());
    return sigdata.complete;
}

/** Signs the first k keys (in script order) the provider can sign for; all or nothing. */
std::optional<std::vector<valtype>> SignModernPolicy(const SigningProvider& provider, const MlDsaPolicyMatch& policy,
                                                     const uint256& message)
{
    std::vector<valtype> items(policy.key_hashes.size());
    size_t signed_count = 0;
    for (size_t i = 0; i < policy.key_hashes.size() && signed_count < policy.k; ++i) {
        std::vector<valtype> pair;
        if (!SignWithModernKey(provider, policy.key_hashes[i], message.begin(), message.size(), pair) ||
            pair.size() != 2) {
            continue;
        }
        items[i] = std::move(pair[0]);
        items[i].insert(items[i].end(), pair[1].begin(), pair[1].end());
        ++signed_count;
    }
    if (signed_count != policy.k) return std::nullopt;
    return items;
}

/** The key pair (public key, then secret key) of the seed `provider` holds for `key_hash`,
 *  checked to hash to it; made to sign, so its public key stays expanded for the signer. */
bool DeriveModernKeyPair(const SigningProvider& provider, const ModernSigKind& kind, const uint256& key_hash,
                         MlDsaKeyPairBytes& pair)
{
    MlDsaSeedBytes seed;
    if (!provider.GetModernSeed(key_hash, seed) || seed.size() != kind.SeedSize()) return false;
    std::vector<unsigned char> pubkey;
    MlDsaSecretKeyBytes secret; // locked, and wiped when released on every path
    if (!kind.KeyGenForSigning(seed, pubkey, secret)) return false;
    uint256 derived;
    if (!kind.KeyHash(pubkey, derived) || derived != key_hash) return false;
    pair.assign(pubkey.begin(), pubkey.end());
    pair.insert(pair.end(), secret.begin(), secret.end());
    return true;
}

} // namespace

bool SignWithModernKey(const SigningProvider& provider, const uint256& key_hash, const unsigned char* msg,
                       size_t msg_len, std::vector<valtype>& stack)
{
    unsigned char kind_byte{0};
    CKeyID unused;
    if (!provider.GetModernKeyEntry(key_hash, kind_byte, unused)) return false;
    const ModernSigKind* kind = KindForEntry(kind_byte);
    if (!kind) return false;

    // A kept pair was derived from this very seed and checked against the key hash; anything
    // else is derived here. Either way the pair, and so the deterministic signature, is the same.
    MlDsaKeyPairBytes pair; // locked, and wiped when released on every path
    const size_t pair_size = kind->PubKeySize() + kind->SecretKeySize();
    if (!provider.GetModernKeyPair(key_hash, pair) || pair.size() != pair_size) {
        if (!DeriveModernKeyPair(provider, *kind, key_hash, pair)) return false;
    }
    const std::span<const unsigned char> whole{pair};
    std::vector<unsigned char> signature;
    if (!kind->SignWithKeyPair(whole, std::span<const unsigned char>{msg, msg_len}, signature)) return false;
    stack = {valtype(whole.begin(), whole.begin() + kind->PubKeySize()), std::move(signature)};
    return true;
}

void DeriveModernKeyPairs(FlatSigningProvider& provider)
{
    for (const auto& [key_hash, seed] : provider.mldsa_seeds) {
        if (provider.mldsa_key_pairs.contains(key_hash)) continue;
        const auto entry = provider.mldsa_key_entries.find(key_hash);
        if (entry == provider.mldsa_key_entries.end()) continue;
        const ModernSigKind* kind = KindForEntry(entry->second.kind);
        MlDsaKeyPairBytes pair;
        if (kind && DeriveModernKeyPair(provider, *kind, key_hash, pair)) {
            provider.mldsa_key_pairs.emplace(key_hash, std::move(pair));
        }
    }
}

CScript StackToScriptSig(const std::vector<valtype>& values)
{
    CScript result;
    for (const valtype& v : values) {
        if (v.empty()) {
            result << OP_0;
        } else if (v.size() == 1 && v[0] >= 1 && v[0] <= 16) {
            result << CScript::EncodeOP_N(v[0]);
        } else if (v.size() == 1 && v[0] == 0x81) {
            result << OP_1NEGATE;
        } else {
            result << v;
        }
    }
    return result;
}

bool ProduceInputSignature(const SigningProvider& provider, const BaseSignatureCreator& creator,
                           const CScript& script_pub_key, SignatureData& sigdata)
{
    if (sigdata.complete) return true;

    // The post-quantum spends: SignStep knows nothing of them. A road that cannot finish steps
    // aside silently; the generic road then ends incomplete for these outputs.
    if (const auto single = MatchMlDsaKeyScript(script_pub_key); single && single->kind_object) {
        if (const auto message = ModernMessage(creator)) {
            if (SignWithModernKey(provider, single->key_hash, message->begin(), message->size(),
                                  sigdata.script_witness.stack)) {
                return FinishModernSpend(creator, script_pub_key, sigdata);
            }
        }
    }
    if (const auto policy = MatchMlDsaPolicyScript(script_pub_key); policy && policy->kind_object) {
        if (const auto message = ModernMessage(creator)) {
            if (auto items = SignModernPolicy(provider, *policy, *message)) {
                sigdata.script_witness.stack = std::move(*items);
                return FinishModernSpend(creator, script_pub_key, sigdata);
            }
        }
    }

    int witness_version{-1};
    std::vector<unsigned char> witness_program;
    const bool is_v0_program =
        script_pub_key.MatchWitnessProgram(witness_version, witness_program) && witness_version == 0;

    std::vector<valtype> result;
    TxoutType type;
    bool solved = SignStep(provider, creator, script_pub_key, result, type, SigVersion::BASE, sigdata);
    bool p2sh = false;
    CScript subscript;

    if (!solved) {
        if (type == TxoutType::WITNESS_V1_TAPROOT) {
            sigdata.witness = true;
            sigdata.script_sig.clear();
            sigdata.complete = false;
            return false;
        }
        if (sigdata.witness) {
            sigdata.script_sig.clear();
            sigdata.complete = false;
            return false;
        }
    }

    if (solved && type == TxoutType::SCRIPTHASH) {
        subscript = CScript(result[0].begin(), result[0].end());
        sigdata.redeem_script = subscript;
        p2sh = true;
        solved = SignStep(provider, creator, subscript, result, type, SigVersion::BASE, sigdata) &&
                 type != TxoutType::SCRIPTHASH;
    }

    if (solved && type == TxoutType::WITNESS_V0_KEYHASH) {
        if (creator.GetSighashRules() == SighashRules::UNIFIED) {
            // The unified form signs the key directly: the witness is [signature, key] and no
            // classic witness script is ever hashed.
            assert(result[0].size() == 20);
            const CKeyID keyid{uint160(result[0])};
            CPubKey pubkey;
            std::vector<unsigned char> sig;
            solved = FindPubKey(provider, sigdata, keyid, pubkey) &&
                     CreateSig(creator, sigdata, provider, sig, pubkey, CScript(), SigVersion::WITNESS_V0);
            if (solved) sigdata.script_witness.stack = {std::move(sig), valtype(pubkey.begin(), pubkey.end())};
            // A witness spend even when unsigned, so that what was learnt (the key's origin)
            // reaches a PSBT for another signer.
            sigdata.witness = true;
            result.clear();
        } else {
            CScript witness_script;
            witness_script << OP_DUP << OP_HASH160 << result[0] << OP_EQUALVERIFY << OP_CHECKSIG;
            TxoutType inner;
            solved = SignStep(provider, creator, witness_script, result, inner, SigVersion::WITNESS_V0, sigdata);
            sigdata.script_witness.stack = result;
            sigdata.witness = true;
            result.clear();
        }
    } else if (solved && type == TxoutType::WITNESS_V0_SCRIPTHASH) {
        CScript witness_script(result[0].begin(), result[0].end());
        sigdata.witness_script = witness_script;
        TxoutType inner;
        solved = SignStep(provider, creator, witness_script, result, inner, SigVersion::WITNESS_V0, sigdata) &&
                 inner != TxoutType::SCRIPTHASH && inner != TxoutType::WITNESS_V0_SCRIPTHASH &&
                 inner != TxoutType::WITNESS_V0_KEYHASH;
        if (!solved && result.empty()) {
            solved = SatisfyMiniscript(provider, creator, sigdata, witness_script, SigVersion::WITNESS_V0, nullptr,
                                       result) == MiniscriptSatisfaction::YES;
        }
        result.emplace_back(witness_script.begin(), witness_script.end());
        sigdata.script_witness.stack = result;
        sigdata.witness = true;
        result.clear();
    } else if (type == TxoutType::WITNESS_V1_TAPROOT && !p2sh) {
        sigdata.witness = true;
        if (solved) sigdata.script_witness.stack = std::move(result);
        result.clear();
    }

    if (!sigdata.witness) sigdata.script_witness.stack.clear();

    if (p2sh) {
        result.emplace_back(subscript.begin(), subscript.end());
        sigdata.script_sig = StackToScriptSig(result);
    } else if (is_v0_program || sigdata.witness) {
        sigdata.script_sig.clear();
    } else {
        sigdata.script_sig = StackToScriptSig(result);
    }

    sigdata.complete = solved && VerifyScript(sigdata.script_sig, script_pub_key, &sigdata.script_witness,
                                              SIGNING_VERIFY_FLAGS, creator.Checker());
    return sigdata.complete;
}

void ApplySignatureToInput(CTxIn& input, const SignatureData& data)
{
    input.scriptSig = data.script_sig;
    input.scriptWitness = data.script_witness;
}

bool IsWitnessOutputForProvider(const SigningProvider& provider, const CScript& script)
{
    int version;
    std::vector<unsigned char> program;
    if (script.MatchWitnessProgram(version, program)) return true;
    if (IsModernSigScript(script)) return true;
    if (script.IsP2SHScript()) {
        std::vector<valtype> solutions;
        if (SolveScriptTemplate(script, solutions) == TxoutType::SCRIPTHASH) {
            assert(solutions[0].size() == 20);
            CScript redeem;
            if (provider.GetCScript(CScriptID{uint160(solutions[0])}, redeem) &&
                redeem.MatchWitnessProgram(version, program)) {
                return true;
            }
        }
    }
    return false;
}
