// Transaction signing end to end: every template signed through SignTransactionInputs and judged
// by the real interpreter, the hash types creators put on signatures, the ML-DSA single-key and
// policy roads, the per-input messages, and reading signatures back and merging them.
#include <script/sign.h>

#include <script/addresstype.h>
#include <script/mldsa_spend.h>
#include <script/modernsig.h>
#include <test/util/script_spend.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace script_test;

namespace {

constexpr CAmount AMOUNT{50'000};

void AddKey(FlatSigningProvider& provider, const CKey& key)
{
    const CPubKey pubkey = key.GetPubKey();
    provider.key_by_id[pubkey.GetID()] = key;
    provider.pubkey_by_id[pubkey.GetID()] = pubkey;
}

/** An ML-DSA key made from its own seed, as the provider hands it out. */
struct ModernKey {
    uint256 hash;
    MlDsaSeedBytes seed;
};

ModernKey MakeModernKey(int kind, unsigned char n)
{
    ModernKey key;
    key.seed.assign(32, 0);
    key.seed[0] = 0xa0 + kind;
    key.seed[1] = n;
    std::vector<unsigned char> pubkey;
    MlDsaSecretKeyBytes secret;
    const ModernSigKind* kind_object = GetModernSigKind(1, kind);
    EXPECT_TRUE(kind_object->KeyGenFromSeed(key.seed, pubkey, secret));
    EXPECT_TRUE(kind_object->KeyHash(pubkey, key.hash));
    return key;
}

void AddModernKey(FlatSigningProvider& provider, const ModernKey& key, unsigned char kind_byte)
{
    provider.mldsa_key_entries[key.hash] = ModernKeyEntry{kind_byte, CKeyID()};
    provider.mldsa_seeds[key.hash] = key.seed;
}

COutPoint Outpoint(unsigned char n)
{
    uint256 id;
    id.data()[0] = n;
    id.data()[31] = 0x99;
    return COutPoint{Txid::FromUint256(id), n};
}

/** A transaction under construction with its coins and a provider. */
struct TxFixture {
    CMutableTransaction tx;
    std::map<COutPoint, Coin> coins;
    FlatSigningProvider provider;
    std::map<int, bilingual_str> errors;

    TxFixture() { tx.vout.emplace_back(AMOUNT / 2, CScript() << OP_1); }

    unsigned int AddInput(const CScript& spent_script, CAmount amount = AMOUNT)
    {
        const COutPoint prevout = Outpoint(static_cast<unsigned char>(tx.vin.size() + 1));
        tx.vin.emplace_back(prevout);
        coins[prevout] = Coin(CTxOut(amount, spent_script), 1, false);
        return tx.vin.size() - 1;
    }
    bool Sign(int hash_type = SIGHASH_ALL, std::optional<CAmount>* sum = nullptr,
              SighashRules rules = SighashRules::UNIFIED)
    {
        return SignTransactionInputs(tx, &provider, coins, hash_type, errors, sum, rules);
    }
    std::vector<CTxOut> SpentOutputs() const
    {
        std::vector<CTxOut> spent;
        for (const CTxIn& in : tx.vin) spent.push_back(coins.at(in.prevout).out);
        return spent;
    }
    /** The interpreter's verdict on input `i` with these spent outputs. */
    bool Verifies(unsigned int i, std::vector<CTxOut> spent) const
    {
        const CTransaction ctx(tx);
        const CAmount amount = spent[i].nValue;
        const CScript script = spent[i].scriptPubKey;
        PrecomputedTransactionData txdata;
        txdata.Init(ctx, std::move(spent), /*force=*/true);
        const TransactionSignatureChecker checker(&ctx, i, amount, txdata, MissingDataBehavior::FAIL);
        return VerifyScript(tx.vin[i].scriptSig, script, &tx.vin[i].scriptWitness, SIGNING_VERIFY_FLAGS, checker);
    }
    bool Verifies(unsigned int i) const { return Verifies(i, SpentOutputs()); }
    std::string Error(int i) const { return errors.contains(i) ? errors.at(i).original : ""; }
};

/** Counts the precomputations of SignTransactionInputs while alive. */
struct PrecomputeCount {
    static inline int count{0};
    static inline bool spent_outputs_ready{false};
    PrecomputeCount()
    {
        count = 0;
        sign_detail::g_precompute_hook = [](const PrecomputedTransactionData& d) {
            ++count;
            spent_outputs_ready = d.m_spent_outputs_ready;
        };
    }
    ~PrecomputeCount() { sign_detail::g_precompute_hook = nullptr; }
    PrecomputeCount(const PrecomputeCount&) = delete;
    PrecomputeCount& operator=(const PrecomputeCount&) = delete;
};

CScript P2WPKH(const CKey& key) { return ScriptForDestination(WitnessV0KeyHash(key.GetPubKey())); }

} // namespace

// Each template is signed in a transaction with a second (P2WPKH) input; the unified hash commits
// to every spent output, so changing the other input's amount must break the signature.
TEST(Sign, EveryTemplateSignsAndVerifies)
{
    const CKey k1 = TestKey(1), k2 = TestKey(2), k3 = TestKey(3), other = TestKey(9);
    struct Case {
        std::string name;
        std::function<CScript(FlatSigningProvider&)> setup;
        bool witness;
    };
    const std::vector<Case> cases = {
        {"p2pkh", [&](FlatSigningProvider& p) { AddKey(p, k1); return ScriptForDestination(PKHash(k1.GetPubKey())); }, false},
        {"p2wpkh", [&](FlatSigningProvider& p) { AddKey(p, k1); return P2WPKH(k1); }, true},
        {"p2sh-p2wpkh", [&](FlatSigningProvider& p) {
             AddKey(p, k1);
             const CScript redeem = P2WPKH(k1);
             p.script_by_id[CScriptID(redeem)] = redeem;
             return ScriptForDestination(ScriptHash(redeem));
         }, true},
        {"p2sh-multisig-2of3", [&](FlatSigningProvider& p) {
             AddKey(p, k1);
             AddKey(p, k3);
             const CScript ms = MultisigScript(2, {k1.GetPubKey(), k2.GetPubKey(), k3.GetPubKey()}, false);
             p.script_by_id[CScriptID(ms)] = ms;
             return ScriptForDestination(ScriptHash(ms));
         }, false},
        {"taproot-key-path", [&](FlatSigningProvider& p) {
             AddKey(p, k2);
             TaprootBuilder builder;
             builder.Finalize(XOnlyPubKey(k2.GetPubKey()));
             p.taproot_builders[builder.OutputKey()] = builder;
             return ScriptForDestination(WitnessV1Taproot(builder.OutputKey()));
         }, true},
        {"mldsa44", [&](FlatSigningProvider& p) {
             const ModernKey key = MakeModernKey(1, 1);
             AddModernKey(p, key, 1);
             return MlDsaKeyScript(key.hash, 1, 1);
         }, true},
        {"mldsa87", [&](FlatSigningProvider& p) {
             const ModernKey key = MakeModernKey(2, 1);
             AddModernKey(p, key, 2);
             return MlDsaKeyScript(key.hash, 1, 2);
         }, true},
        {"mldsa87-kind-byte-87", [&](FlatSigningProvider& p) {
             const ModernKey key = MakeModernKey(2, 2);
             AddModernKey(p, key, 87);
             return MlDsaKeyScript(key.hash, 1, 2);
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TxFixture f;
        const CScript spent = c.setup(f.provider);
        AddKey(f.provider, other);
        f.AddInput(spent);
        f.AddInput(P2WPKH(other), 7'000);
        std::optional<CAmount> sum;
        EXPECT_TRUE(f.Sign(SIGHASH_ALL, &sum));
        EXPECT_TRUE(f.errors.empty()) << f.Error(0);
        EXPECT_TRUE(f.Verifies(0));
        EXPECT_EQ(!f.tx.vin[0].scriptWitness.stack.empty(), c.witness);
        EXPECT_EQ(sum, c.witness ? std::optional<CAmount>{AMOUNT + 7'000} : std::nullopt);

        std::vector<CTxOut> mutated = f.SpentOutputs();
        mutated[1].nValue += 1;
        EXPECT_FALSE(f.Verifies(0, mutated));
    }
}

TEST(Sign, ForkedWitnessFormsHaveTheExpectedShape)
{
    const CKey key = TestKey(4);
    const CPubKey pubkey = key.GetPubKey();
    {
        // Unified P2WPKH: [signature, key], no classic witness script hashed.
        TxFixture f;
        AddKey(f.provider, key);
        f.AddInput(P2WPKH(key));
        ASSERT_TRUE(f.Sign());
        const auto& stack = f.tx.vin[0].scriptWitness.stack;
        ASSERT_EQ(stack.size(), 2u);
        EXPECT_EQ(stack[0].back(), SIGHASH_UNIFIED | SIGHASH_ALL);
        EXPECT_EQ(stack[1], std::vector<unsigned char>(pubkey.begin(), pubkey.end()));
        EXPECT_TRUE(f.tx.vin[0].scriptSig.empty());
    }
    {
        // P2SH-wrapped: the signature script is one push of the redeem script.
        TxFixture f;
        AddKey(f.provider, key);
        const CScript redeem = P2WPKH(key);
        f.provider.script_by_id[CScriptID(redeem)] = redeem;
        f.AddInput(ScriptForDestination(ScriptHash(redeem)));
        ASSERT_TRUE(f.Sign());
        EXPECT_EQ(f.tx.vin[0].scriptSig, CScript() << std::vector<unsigned char>(redeem.begin(), redeem.end()));
        EXPECT_EQ(f.tx.vin[0].scriptWitness.stack.size(), 2u);
    }
}

TEST(Sign, CreatorHashTypes)
{
    const CKey key = TestKey(5);
    FlatSigningProvider provider;
    AddKey(provider, key);
    TaprootBuilder builder;
    builder.Finalize(XOnlyPubKey(key.GetPubKey()));
    provider.taproot_builders[builder.OutputKey()] = builder;
    const Spend spend(ScriptForDestination(WitnessV1Taproot(builder.OutputKey())));
    const uint256 zero_root;

    // Expected last byte of ECDSA signatures (0: refused) and Schnorr length and last byte.
    const struct {
        SighashRules rules;
        int hash_type;
        int ecdsa_last;
        size_t schnorr_size;
        int schnorr_last;
    } cases[] = {
        {SighashRules::LEGACY, 0x00, 0x01, 64, -1},  {SighashRules::LEGACY, 0x01, 0x01, 65, 0x01},
        {SighashRules::LEGACY, 0x83, 0x83, 65, 0x83}, {SighashRules::LEGACY, 0x21, 0, 0, 0},
        {SighashRules::UNIFIED, 0x00, 0x21, 65, 0x21}, {SighashRules::UNIFIED, 0x01, 0x21, 65, 0x21},
        {SighashRules::UNIFIED, 0x83, 0xa3, 65, 0xa3}, {SighashRules::UNIFIED, 0x21, 0x21, 65, 0x21},
        {SighashRules::UNIFIED, 0x20, 0x20, 65, 0x21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "rules " << int(c.rules) << " hash type " << c.hash_type);
        MutableTransactionSignatureCreator creator(spend.mtx, 0, 100000, &spend.txdata, c.hash_type);
        creator.m_sighash_rules = c.rules;
        std::vector<unsigned char> sig;
        const bool ecdsa = creator.CreateSig(provider, sig, key.GetPubKey().GetID(), CScript(), SigVersion::BASE);
        EXPECT_EQ(ecdsa, c.ecdsa_last != 0);
        if (ecdsa) {
            EXPECT_EQ(sig.back(), c.ecdsa_last);
        }

        sig.clear();
        const bool schnorr = creator.CreateSchnorrSig(provider, sig, XOnlyPubKey(key.GetPubKey()), nullptr,
                                                      &zero_root, SigVersion::TAPROOT);
        EXPECT_EQ(schnorr, c.schnorr_size != 0);
        if (schnorr) {
            EXPECT_EQ(sig.size(), c.schnorr_size);
            if (c.schnorr_last >= 0) {
                EXPECT_EQ(sig.back(), c.schnorr_last);
            }
        }
    }

    // A unified key-path signature made through the creator verifies.
    MutableTransactionSignatureCreator unified(spend.mtx, 0, 100000, &spend.txdata, SIGHASH_DEFAULT);
    unified.m_sighash_rules = SighashRules::UNIFIED;
    SignatureData data;
    EXPECT_TRUE(ProduceInputSignature(provider, unified, spend.spent[0].scriptPubKey, data));
}

TEST(Sign, CreatorLimits)
{
    const CKey key = TestKey(6);
    const CKeyID id = key.GetPubKey().GetID();
    FlatSigningProvider provider;
    AddKey(provider, key);
    const Spend spend(P2WPKH(key));
    std::vector<unsigned char> sig;

    // BIP 143 amounts must lie in the money range.
    for (const CAmount amount : {CAmount{-1}, CAmount{2'100'000'000'000'001}}) {
        const MutableTransactionSignatureCreator creator(spend.mtx, 0, amount, &spend.txdata, SIGHASH_ALL);
        EXPECT_FALSE(creator.CreateSig(provider, sig, id, CScript(), SigVersion::WITNESS_V0)) << amount;
    }
    for (const CAmount amount : {CAmount{0}, CAmount{2'100'000'000'000'000}}) {
        const MutableTransactionSignatureCreator creator(spend.mtx, 0, amount, &spend.txdata, SIGHASH_ALL);
        EXPECT_TRUE(creator.CreateSig(provider, sig, id, CScript(), SigVersion::WITNESS_V0)) << amount;
    }

    // Unified signing needs precomputed data; legacy BASE signing does not.
    MutableTransactionSignatureCreator bare(spend.mtx, 0, 100000, SIGHASH_ALL);
    EXPECT_TRUE(bare.CreateSig(provider, sig, id, CScript(), SigVersion::BASE));
    bare.m_sighash_rules = SighashRules::UNIFIED;
    EXPECT_FALSE(bare.CreateSig(provider, sig, id, CScript(), SigVersion::BASE));

    // An x-only key whose secret is stored only under its odd-Y full key is still found.
    CKey odd;
    for (unsigned char n = 10; !odd.IsValid(); ++n) {
        const CKey k = TestKey(n);
        if (k.GetPubKey().begin()[0] == 0x03) odd = k;
    }
    FlatSigningProvider odd_provider;
    odd_provider.key_by_id[odd.GetPubKey().GetID()] = odd;
    const MutableTransactionSignatureCreator schnorr(spend.mtx, 0, 100000, &spend.txdata, SIGHASH_DEFAULT);
    const uint256 zero_root;
    EXPECT_TRUE(schnorr.CreateSchnorrSig(odd_provider, sig, XOnlyPubKey(odd.GetPubKey()), nullptr, &zero_root,
                                         SigVersion::TAPROOT));
}

// The creator's checker accepts its own signatures without a second verification; only the exact
// (hash, key, signature) it verified may pass that way, checked against the key's real public key.
TEST(Sign, CreatorCheckerTrustsOnlyWhatItsKeyVerified)
{
    const CKey key = TestKey(7);
    const CKey other = TestKey(8);
    const Spend spend(P2WPKH(key));
    const auto unified = [&] {
        auto creator = std::make_unique<MutableTransactionSignatureCreator>(spend.mtx, 0, 100000, &spend.txdata,
                                                                            SIGHASH_ALL);
        creator->m_sighash_rules = SighashRules::UNIFIED;
        return creator;
    };
    const auto check = [](const BaseSignatureCreator& creator, const std::vector<unsigned char>& sig,
                          const CKey& signer) {
        const CPubKey pubkey = signer.GetPubKey();
        return creator.Checker().CheckECDSASignature(sig, {pubkey.begin(), pubkey.end()}, CScript(),
                                                     SigVersion::WITNESS_V0, SighashRules::UNIFIED_ON);
    };

    FlatSigningProvider provider;
    AddKey(provider, key);
    // A provider that files the other key's secret under this key's id: the creator signs with the
    // wrong secret, and its checker must not take the signature for this key's.
    FlatSigningProvider mismatched;
    mismatched.key_by_id[key.GetPubKey().GetID()] = other;

    const auto creator = unified();
    std::vector<unsigned char> sig;
    ASSERT_TRUE(creator->CreateSig(provider, sig, key.GetPubKey().GetID(), CScript(), SigVersion::WITNESS_V0));
    std::vector<unsigned char> wrong_sig;
    ASSERT_TRUE(creator->CreateSig(mismatched, wrong_sig, key.GetPubKey().GetID(), CScript(), SigVersion::WITNESS_V0));

    std::vector<unsigned char> tampered = sig;
    tampered[tampered.size() - 2] ^= 0x01; // the last byte of s
    std::vector<unsigned char> other_type = sig;
    other_type.back() = SIGHASH_NONE | SIGHASH_UNIFIED; // another hash, same DER

    const struct {
        const char* name;
        const std::vector<unsigned char>& sig;
        const CKey& signer;
        bool ok;
    } cases[] = {
        {"own signature", sig, key, true},
        {"own signature, other key", sig, other, false},
        {"tampered", tampered, key, false},
        {"other hash type", other_type, key, false},
        {"made with a mismatched secret, claimed for the key", wrong_sig, key, false},
        {"made with a mismatched secret, for its real key", wrong_sig, other, true},
    };
    const auto fresh = unified(); // has made nothing: verifies everything the usual way
    for (const auto& c : cases) {
        EXPECT_EQ(check(*creator, c.sig, c.signer), c.ok) << c.name;
        EXPECT_EQ(check(*fresh, c.sig, c.signer), c.ok) << c.name << " (fresh checker)";
    }
}

TEST(Sign, DummyCreatorsAndChecker)
{
    std::vector<unsigned char> sig;
    const XOnlyPubKey xonly(TestKey(1).GetPubKey());
    for (const auto& [creator, schnorr_size] : {std::pair{&DUMMY_CREATOR, 64u}, std::pair{&DUMMY_UNIFIED_CREATOR, 65u}}) {
        ASSERT_TRUE(creator->CreateSig(EMPTY_SIGNING_PROVIDER, sig, CKeyID(), CScript(), SigVersion::BASE));
        EXPECT_EQ(sig.size(), 71u);
        EXPECT_EQ(sig[0], 0x30);
        EXPECT_EQ(sig[1], 68);
        EXPECT_EQ(sig.back(), 0x01);
        ASSERT_TRUE(creator->CreateSchnorrSig(EMPTY_SIGNING_PROVIDER, sig, xonly, nullptr, nullptr, SigVersion::TAPROOT));
        EXPECT_EQ(sig.size(), schnorr_size);
        EXPECT_EQ(&creator->Checker(), &DUMMY_ACCEPTING_CHECKER);
    }
    EXPECT_FALSE(DUMMY_ACCEPTING_CHECKER.CheckECDSASignature({}, {}, CScript(), SigVersion::BASE, SighashRules::UNIFIED));
    EXPECT_TRUE(DUMMY_ACCEPTING_CHECKER.CheckECDSASignature({0x12}, {}, CScript(), SigVersion::BASE, SighashRules::UNIFIED));
}

TEST(Sign, ModernPolicySubsets)
{
    std::vector<ModernKey> keys = {MakeModernKey(1, 11), MakeModernKey(1, 12), MakeModernKey(1, 13)};
    std::sort(keys.begin(), keys.end(), [](const ModernKey& a, const ModernKey& b) { return a.hash < b.hash; });
    std::vector<uint256> hashes;
    for (const ModernKey& k : keys) hashes.push_back(k.hash);
    const CScript policy = *MlDsaPolicyScript(2, hashes.data(), hashes.size(), 1, 1);

    // Which keys (script order) the provider knows, and which witness items end up present.
    const struct {
        std::vector<int> known;
        bool complete;
        std::vector<bool> present;
    } cases[] = {
        {{0, 2}, true, {true, false, true}},
        {{1}, false, {}},
        {{0, 1, 2}, true, {true, true, false}}, // at most k signings
    };
    for (const auto& c : cases) {
        TxFixture f;
        for (const int i : c.known) AddModernKey(f.provider, keys[i], 1);
        f.AddInput(policy);
        EXPECT_EQ(f.Sign(), c.complete);
        EXPECT_EQ(f.Verifies(0), c.complete);
        const auto& stack = f.tx.vin[0].scriptWitness.stack;
        ASSERT_EQ(stack.size(), c.present.size());
        for (size_t i = 0; i < stack.size(); ++i) {
            EXPECT_EQ(!stack[i].empty(), c.present[i]) << i;
            if (c.present[i]) {
                EXPECT_EQ(stack[i].size(), MLDSA44_WITNESS_ITEM_BYTES);
            }
        }
        EXPECT_TRUE(f.tx.vin[0].scriptSig.empty());
    }
}

TEST(Sign, ModernSingleKeyRefusals)
{
    const ModernKey key = MakeModernKey(1, 21);
    const CScript script = MlDsaKeyScript(key.hash, 1, 1);
    for (const size_t seed_size : {31u, 33u}) {
        TxFixture f;
        AddModernKey(f.provider, key, 1);
        f.provider.mldsa_seeds[key.hash].resize(seed_size);
        f.AddInput(script);
        EXPECT_FALSE(f.Sign()) << seed_size;
        EXPECT_TRUE(f.tx.vin[0].scriptWitness.stack.empty());
    }
    {
        // A seed that does not give the script's key.
        TxFixture f;
        AddModernKey(f.provider, key, 1);
        f.provider.mldsa_seeds[key.hash][5] ^= 1;
        f.AddInput(script);
        EXPECT_FALSE(f.Sign());
    }
    {
        // Dummy creators never take the ML-DSA road.
        FlatSigningProvider provider;
        AddModernKey(provider, key, 1);
        SignatureData data;
        EXPECT_FALSE(ProduceInputSignature(provider, DUMMY_UNIFIED_CREATOR, script, data));
        EXPECT_TRUE(data.script_witness.stack.empty());
        EXPECT_TRUE(data.script_sig.empty());
    }
}

TEST(Sign, ModernKeptKeyPairsSignAsTheSeedDoes)
{
    const uint8_t msg[32] = {7, 1, 2};
    for (const int kind : {1, 2}) {
        SCOPED_TRACE(kind);
        const ModernKey key = MakeModernKey(kind, 40);
        FlatSigningProvider seed_only;
        AddModernKey(seed_only, key, static_cast<unsigned char>(kind));
        std::vector<std::vector<unsigned char>> from_seed;
        ASSERT_TRUE(SignWithModernKey(seed_only, key.hash, msg, sizeof(msg), from_seed));

        FlatSigningProvider kept = seed_only;
        DeriveModernKeyPairs(kept);
        ASSERT_EQ(kept.mldsa_key_pairs.size(), 1u);
        // The kept pair alone signs, byte for byte as the seed does.
        kept.mldsa_seeds.clear();
        std::vector<std::vector<unsigned char>> from_pair;
        ASSERT_TRUE(SignWithModernKey(kept, key.hash, msg, sizeof(msg), from_pair));
        EXPECT_EQ(from_pair, from_seed);
        // A view that hides secrets hides the pair too.
        const HidingSigningProvider hiding{&kept, /*hide_secrets=*/true, /*hide_origins=*/false};
        MlDsaKeyPairBytes pair;
        EXPECT_FALSE(hiding.GetModernKeyPair(key.hash, pair));
        std::vector<std::vector<unsigned char>> hidden;
        EXPECT_FALSE(SignWithModernKey(hiding, key.hash, msg, sizeof(msg), hidden));
        // A kept pair of the wrong size is passed over for the seed.
        FlatSigningProvider short_pair = seed_only;
        short_pair.mldsa_key_pairs[key.hash].assign(10, 0);
        std::vector<std::vector<unsigned char>> fallback;
        ASSERT_TRUE(SignWithModernKey(short_pair, key.hash, msg, sizeof(msg), fallback));
        EXPECT_EQ(fallback, from_seed);
    }
    // A seed that does not give its key hash, or without a key entry, gets no pair.
    const ModernKey key = MakeModernKey(2, 41);
    FlatSigningProvider wrong;
    AddModernKey(wrong, key, 2);
    wrong.mldsa_seeds[key.hash][3] ^= 1;
    DeriveModernKeyPairs(wrong);
    EXPECT_TRUE(wrong.mldsa_key_pairs.empty());
    FlatSigningProvider no_entry;
    no_entry.mldsa_seeds[key.hash] = key.seed;
    DeriveModernKeyPairs(no_entry);
    EXPECT_TRUE(no_entry.mldsa_key_pairs.empty());
}

TEST(Sign, SignStepTemplates)
{
    const CKey k1 = TestKey(1), k2 = TestKey(2), k3 = TestKey(3);
    const Spend spend(CScript() << OP_1);
    MutableTransactionSignatureCreator creator(spend.mtx, 0, 100000, &spend.txdata, SIGHASH_ALL);
    creator.m_sighash_rules = SighashRules::UNIFIED;
    std::vector<valtype> ret;
    TxoutType type;

    {
        // 2-of-3 with keys 1 and 3: every key is tried, the missing one recorded.
        FlatSigningProvider provider;
        AddKey(provider, k1);
        AddKey(provider, k3);
        SignatureData data;
        const CScript ms = MultisigScript(2, {k1.GetPubKey(), k2.GetPubKey(), k3.GetPubKey()}, false);
        EXPECT_TRUE(SignStep(provider, creator, ms, ret, type, SigVersion::BASE, data));
        EXPECT_EQ(type, TxoutType::MULTISIG);
        ASSERT_EQ(ret.size(), 3u);
        EXPECT_TRUE(ret[0].empty());
        EXPECT_EQ(data.missing_sigs, std::vector<CKeyID>{k2.GetPubKey().GetID()});
        EXPECT_EQ(data.signatures.size(), 2u);
    }
    {
        FlatSigningProvider provider;
        SignatureData data;
        EXPECT_FALSE(SignStep(provider, creator, ScriptForDestination(PKHash(k1.GetPubKey())), ret, type,
                              SigVersion::BASE, data));
        EXPECT_EQ(type, TxoutType::PUBKEYHASH);
        EXPECT_EQ(data.missing_pubkeys, std::vector<CKeyID>{k1.GetPubKey().GetID()});

        const CScript ws = CScript() << OP_2;
        EXPECT_FALSE(SignStep(provider, creator, ScriptForDestination(WitnessV0ScriptHash(ws)), ret, type,
                              SigVersion::BASE, data));
        EXPECT_EQ(data.missing_witness_script, uint256(WitnessV0ScriptHash(ws)));

        const ModernKey mk = MakeModernKey(1, 31);
        EXPECT_FALSE(SignStep(provider, creator, MlDsaKeyScript(mk.hash, 1, 1), ret, type, SigVersion::BASE, data));
        EXPECT_EQ(type, TxoutType::CHECKMODERNSIG);
        EXPECT_TRUE(ret.empty());

        EXPECT_TRUE(SignStep(provider, creator, CScript() << OP_1 << std::vector<unsigned char>{0x4e, 0x73}, ret, type,
                             SigVersion::BASE, data));
        EXPECT_EQ(type, TxoutType::ANCHOR);
        EXPECT_TRUE(ret.empty());
    }
    {
        // A stored key-path signature is used as it is and never replaced.
        SignatureData data;
        data.taproot_key_path_sig = {1, 2, 3};
        const CScript tr = ScriptForDestination(WitnessV1Taproot(XOnlyPubKey(k1.GetPubKey())));
        EXPECT_TRUE(SignStep(EMPTY_SIGNING_PROVIDER, DUMMY_UNIFIED_CREATOR, tr, ret, type, SigVersion::BASE, data));
        EXPECT_EQ(ret, (std::vector<valtype>{{1, 2, 3}}));
    }
}

// Version-0 script-hash programs cannot be spent on this network (the interpreter accepts only
// unified key-hash spends on that road), but the signer still builds their witness.
TEST(Sign, WitnessScriptHashBuildsTheWitnessButNeverCompletes)
{
    const CKey k1 = TestKey(1), k2 = TestKey(2), k3 = TestKey(3);
    const CScript ws = MultisigScript(2, {k1.GetPubKey(), k2.GetPubKey(), k3.GetPubKey()}, false);
    TxFixture f;
    AddKey(f.provider, k1);
    AddKey(f.provider, k3);
    f.provider.script_by_id[CScriptID(ws)] = ws;
    f.AddInput(ScriptForDestination(WitnessV0ScriptHash(ws)));
    EXPECT_FALSE(f.Sign());
    const auto& stack = f.tx.vin[0].scriptWitness.stack;
    ASSERT_EQ(stack.size(), 4u);
    EXPECT_TRUE(stack[0].empty());
    EXPECT_FALSE(stack[1].empty());
    EXPECT_FALSE(stack[2].empty());
    EXPECT_EQ(stack[3], std::vector<unsigned char>(ws.begin(), ws.end()));
    EXPECT_TRUE(f.tx.vin[0].scriptSig.empty());

    // Read back, the witness script and both signatures are found under the witness version.
    const SignatureData data = DataFromTransaction(f.tx, 0, f.coins.begin()->second.out);
    EXPECT_EQ(data.witness_script, ws);
    EXPECT_EQ(data.signatures.size(), 2u);
}

// The same refusal for the one-key witness scripts a wallet would build (pk and 1-of-1): the
// signature the signer puts in front of the witness script is a valid unified witness signature
// for the key, and the script run over it would succeed, so the only thing that fails is the
// version-0 script-hash road itself. A signer fault (wrong hash, wrong script code, wrong stack
// order) would show up here as a signature or script failure instead.
TEST(Sign, OneKeyWitnessScriptsSignCorrectlyButTheRoadRefuses)
{
    const CKey key = TestKey(4);
    const CPubKey pubkey = key.GetPubKey();
    const std::vector<unsigned char> key_bytes(pubkey.begin(), pubkey.end());
    const struct {
        const char* name;
        CScript witness_script;
        size_t sig_at; // position of the signature in the witness
    } cases[] = {
        {"pk", CScript() << key_bytes << OP_CHECKSIG, 0},
        {"multi 1-of-1", MultisigScript(1, {pubkey}, false), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TxFixture f;
        AddKey(f.provider, key);
        f.provider.script_by_id[CScriptID(c.witness_script)] = c.witness_script;
        const CScript spent = ScriptForDestination(WitnessV0ScriptHash(c.witness_script));
        f.AddInput(spent);

        // The signer's own record: one signature, the witness script known, never complete.
        {
            const CTransaction ctx(f.tx);
            PrecomputedTransactionData txdata;
            txdata.Init(ctx, f.SpentOutputs(), /*force=*/true);
            MutableTransactionSignatureCreator creator(f.tx, 0, AMOUNT, &txdata, SIGHASH_ALL);
            creator.m_sighash_rules = SighashRules::UNIFIED;
            SignatureData data;
            EXPECT_FALSE(ProduceInputSignature(f.provider, creator, spent, data));
            EXPECT_FALSE(data.complete);
            EXPECT_TRUE(data.witness);
            EXPECT_EQ(data.witness_script, c.witness_script);
            EXPECT_EQ(data.signatures.size(), 1u);
            EXPECT_TRUE(data.script_sig.empty());
        }

        EXPECT_FALSE(f.Sign());
        EXPECT_EQ(f.Error(0), ScriptErrorText(SCRIPT_ERR_EVAL_FALSE));
        const auto& stack = f.tx.vin[0].scriptWitness.stack;
        ASSERT_EQ(stack.size(), c.sig_at + 2);
        for (size_t i = 0; i < c.sig_at; ++i) EXPECT_TRUE(stack[i].empty());
        EXPECT_EQ(stack.back(), std::vector<unsigned char>(c.witness_script.begin(), c.witness_script.end()));
        EXPECT_TRUE(f.tx.vin[0].scriptSig.empty());

        const CTransaction ctx(f.tx);
        PrecomputedTransactionData txdata;
        txdata.Init(ctx, f.SpentOutputs(), /*force=*/true);
        const TransactionSignatureChecker checker(&ctx, 0, AMOUNT, txdata, MissingDataBehavior::FAIL);
        const std::vector<unsigned char>& sig = stack[c.sig_at];
        EXPECT_EQ(sig.back(), SIGHASH_UNIFIED | SIGHASH_ALL);
        EXPECT_TRUE(checker.CheckECDSASignature(sig, key_bytes, c.witness_script, SigVersion::WITNESS_V0,
                                                SighashRules::UNIFIED_ON));

        std::vector<std::vector<unsigned char>> items(stack.begin(), stack.end() - 1);
        ScriptError error = SCRIPT_ERR_UNKNOWN_ERROR;
        ASSERT_TRUE(EvalScriptNoExecData(items, c.witness_script, SIGNING_VERIFY_FLAGS, checker,
                                         SigVersion::WITNESS_V0, &error))
            << ScriptErrorText(error);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_TRUE(CastToBool(items.back()));

        error = SCRIPT_ERR_UNKNOWN_ERROR;
        EXPECT_FALSE(VerifyScript(f.tx.vin[0].scriptSig, spent, &f.tx.vin[0].scriptWitness, SIGNING_VERIFY_FLAGS,
                                  checker, &error));
        EXPECT_EQ(error, SCRIPT_ERR_EVAL_FALSE);
    }
}

TEST(Sign, StackToScriptSig)
{
    const std::vector<valtype> items = {{}, {0x05}, {0x81}, {0x00}, std::vector<unsigned char>(80, 7)};
    CScript expected = CScript() << OP_0 << OP_5 << OP_1NEGATE;
    for (const unsigned char b : {0x01, 0x00, 0x4c, 80}) expected.push_back(b);
    for (int i = 0; i < 80; ++i) expected.push_back(7);
    EXPECT_EQ(StackToScriptSig(items), expected);
}

// A partial signature for our own key that does not verify (from a partially signed transaction)
// must not block signing: it is replaced by a fresh one.
TEST(Sign, BogusStoredSignatureIsReplaced)
{
    const CKey key = TestKey(7);
    FlatSigningProvider provider;
    AddKey(provider, key);
    const Spend spend(P2WPKH(key), 100000);
    MutableTransactionSignatureCreator creator(spend.mtx, 0, 100000, &spend.txdata, SIGHASH_ALL);
    creator.m_sighash_rules = SighashRules::UNIFIED;

    SignatureData data;
    std::vector<unsigned char> bogus(71, 0x30);
    bogus.back() = 0x21;
    data.signatures[key.GetPubKey().GetID()] = {key.GetPubKey(), bogus};
    EXPECT_TRUE(ProduceInputSignature(provider, creator, spend.spent[0].scriptPubKey, data));
    EXPECT_NE(data.signatures.at(key.GetPubKey().GetID()).second, bogus);

    // A valid stored signature is reused as it is, even without the key.
    SignatureData reuse;
    reuse.signatures = data.signatures;
    EXPECT_TRUE(ProduceInputSignature(EMPTY_SIGNING_PROVIDER, creator, spend.spent[0].scriptPubKey, reuse));
    EXPECT_EQ(reuse.script_witness.stack, data.script_witness.stack);
}

TEST(Sign, TransactionMessages)
{
    const CKey key = TestKey(8), absent = TestKey(9);
    {
        // No inputs: the error map is left as it was.
        TxFixture f;
        f.errors[3] = bilingual_str{"old", "old"};
        EXPECT_FALSE(f.Sign());
        EXPECT_EQ(f.errors.size(), 1u);
    }
    {
        // A missing coin: every unified hash commits to all spent outputs, so no input of the
        // transaction can be signed; the missing one is named.
        TxFixture f;
        AddKey(f.provider, key);
        f.AddInput(P2WPKH(key));
        const unsigned int missing = f.AddInput(P2WPKH(key));
        f.coins.erase(f.tx.vin[missing].prevout);

        const PrecomputeCount precomputed;
        std::optional<CAmount> sum;
        EXPECT_FALSE(f.Sign(SIGHASH_ALL, &sum));
        EXPECT_EQ(PrecomputeCount::count, 1);
        EXPECT_FALSE(PrecomputeCount::spent_outputs_ready);
        EXPECT_EQ(sum, std::nullopt);
        EXPECT_EQ(f.Error(missing), "Input not found or already spent");
        EXPECT_FALSE(f.Error(0).empty());
    }
    {
        // A missing key, an unknown amount and a partial multisig, beside a good input.
        TxFixture f;
        AddKey(f.provider, key);
        const unsigned int good = f.AddInput(P2WPKH(key));
        const unsigned int no_key = f.AddInput(ScriptForDestination(PKHash(absent.GetPubKey())));
        const unsigned int marker = f.AddInput(P2WPKH(key), 2'100'000'000'000'000);
        const CScript ms = MultisigScript(2, {key.GetPubKey(), absent.GetPubKey()}, false);
        f.provider.script_by_id[CScriptID(ms)] = ms;
        const unsigned int partial = f.AddInput(ScriptForDestination(ScriptHash(ms)));
        f.errors[good] = bilingual_str{"old", "old"};
        f.errors[17] = bilingual_str{"not an input", "not an input"};

        const PrecomputeCount precomputed;
        EXPECT_FALSE(f.Sign());
        EXPECT_EQ(PrecomputeCount::count, 1);
        EXPECT_TRUE(PrecomputeCount::spent_outputs_ready);
        EXPECT_EQ(f.Error(good), "");
        EXPECT_EQ(f.Error(no_key), "Unable to sign input, invalid stack size (possibly missing key)");
        EXPECT_EQ(f.Error(marker), "Missing amount");
        EXPECT_EQ(f.Error(partial), "CHECK(MULTI)SIG failing with non-zero signature (possibly need more signatures)");
        EXPECT_FALSE(f.tx.vin[partial].scriptSig.empty());
        EXPECT_EQ(f.Error(17), "not an input");
    }
    {
        // The unknown-amount marker under legacy rules with an empty witness is simply verified.
        TxFixture f;
        AddKey(f.provider, key);
        f.AddInput(ScriptForDestination(PKHash(absent.GetPubKey())), 2'100'000'000'000'000);
        EXPECT_FALSE(f.Sign(SIGHASH_ALL, nullptr, SighashRules::LEGACY));
        EXPECT_EQ(f.Error(0), "Unable to sign input, invalid stack size (possibly missing key)");
    }
    {
        // SINGLE with more inputs than outputs: the inputs beyond the outputs are verified, not signed.
        TxFixture f;
        AddKey(f.provider, key);
        f.AddInput(ScriptForDestination(PKHash(key.GetPubKey())));
        f.AddInput(ScriptForDestination(PKHash(key.GetPubKey())));
        EXPECT_FALSE(f.Sign(SIGHASH_SINGLE | SIGHASH_ANYONECANPAY));
        EXPECT_EQ(f.Error(0), "");
        EXPECT_EQ(f.tx.vin[0].scriptSig.size() > 0, true);
        EXPECT_TRUE(f.tx.vin[1].scriptSig.empty());
        EXPECT_EQ(f.Error(1), "Unable to sign input, invalid stack size (possibly missing key)");
    }
}

TEST(Sign, PartialInputWithUnknownCoinKeepsItsWitness)
{
    std::vector<ModernKey> keys = {MakeModernKey(1, 41), MakeModernKey(1, 42)};
    std::vector<uint256> hashes = {keys[0].hash, keys[1].hash};
    const CScript policy = *MlDsaPolicyScript(2, hashes.data(), hashes.size(), 1, 1);
    const CKey key = TestKey(10);

    TxFixture f;
    AddKey(f.provider, key);
    f.AddInput(policy);
    const unsigned int other = f.AddInput(P2WPKH(key));
    const std::vector<valtype> partial = {std::vector<unsigned char>(MLDSA44_WITNESS_ITEM_BYTES, 1), {}};
    f.tx.vin[0].scriptWitness.stack = partial;

    const Coin saved = f.coins.at(f.tx.vin[other].prevout);
    f.coins.erase(f.tx.vin[other].prevout);
    EXPECT_FALSE(f.Sign());
    EXPECT_EQ(f.tx.vin[0].scriptWitness.stack, partial);
    EXPECT_EQ(f.Error(0), "Input already carries signature data that cannot be read back without the previous "
                          "output of every input");

    // With every coin known the witness still stays, and verification has the last word.
    f.coins[f.tx.vin[other].prevout] = saved;
    EXPECT_FALSE(f.Sign());
    EXPECT_EQ(f.tx.vin[0].scriptWitness.stack, partial);
    EXPECT_NE(f.Error(0), "Input already carries signature data that cannot be read back without the previous "
                          "output of every input");
    EXPECT_FALSE(f.Error(0).empty());
    EXPECT_EQ(f.Error(other), "");
}

TEST(Sign, SignedInputIsRewrittenUnchangedAndLegacyTemplatesDropTheSum)
{
    const CKey key = TestKey(11);
    TxFixture f;
    AddKey(f.provider, key);
    f.AddInput(ScriptForDestination(PKHash(key.GetPubKey())));
    ASSERT_TRUE(f.Sign());
    const CMutableTransaction signed_tx = f.tx;
    f.errors[0] = bilingual_str{"stale", "stale"};
    std::optional<CAmount> sum;
    EXPECT_TRUE(f.Sign(SIGHASH_ALL, &sum));
    EXPECT_EQ(f.tx.vin[0].scriptSig, signed_tx.vin[0].scriptSig);
    EXPECT_EQ(sum, std::nullopt); // not a witness spend
}

// A sum of spent amounts that would overflow is dropped instead of wrapping: enough signed inputs
// of the largest amount pass 2^63 (the amounts can come from an RPC caller's prevtxs).
TEST(Sign, SpentAmountSumThatWouldOverflowIsNotReported)
{
    const CKey key = TestKey(12);
    TxFixture f;
    AddKey(f.provider, key);
    const CScript script = P2WPKH(key);
    // MAX_MONEY itself marks a missing amount, so one unit less.
    constexpr CAmount LARGEST{MAX_MONEY - 1};
    const size_t needed = static_cast<size_t>(std::numeric_limits<CAmount>::max() / LARGEST) + 2;
    for (size_t i = 0; i < needed; ++i) {
        uint256 id;
        id.data()[0] = static_cast<unsigned char>(i);
        id.data()[1] = static_cast<unsigned char>(i >> 8);
        id.data()[31] = 0x77;
        const COutPoint prevout{Txid::FromUint256(id), 0};
        f.tx.vin.emplace_back(prevout);
        f.coins[prevout] = Coin(CTxOut(LARGEST, script), 1, false);
    }
    std::optional<CAmount> sum;
    EXPECT_TRUE(f.Sign(SIGHASH_ALL, &sum)) << f.Error(0);
    EXPECT_EQ(sum, std::nullopt);

    // Below the limit the sum is still reported.
    TxFixture small;
    AddKey(small.provider, key);
    small.AddInput(script, LARGEST);
    small.AddInput(script, LARGEST);
    std::optional<CAmount> small_sum;
    EXPECT_TRUE(small.Sign(SIGHASH_ALL, &small_sum)) << small.Error(0);
    EXPECT_EQ(small_sum, 2 * LARGEST);
}

// Two copies of a 2-of-3 multisig input, each with one signature, combine to a complete spend.
TEST(Sign, ExtractAndMergeMultisigCopies)
{
    const CKey k1 = TestKey(1), k2 = TestKey(2), k3 = TestKey(3);
    const CScript ms = MultisigScript(2, {k1.GetPubKey(), k2.GetPubKey(), k3.GetPubKey()}, false);
    const CScript spent = ScriptForDestination(ScriptHash(ms));

    std::vector<TxFixture> copies(2);
    for (int i = 0; i < 2; ++i) {
        AddKey(copies[i].provider, i == 0 ? k1 : k3);
        copies[i].provider.script_by_id[CScriptID(ms)] = ms;
        copies[i].AddInput(spent);
        EXPECT_FALSE(copies[i].Sign());
    }
    const CTxOut out = copies[0].coins.begin()->second.out;
    SignatureData merged = DataFromTransaction(copies[0].tx, 0, out);
    EXPECT_EQ(merged.redeem_script, ms);
    EXPECT_EQ(merged.signatures.size(), 1u);
    merged.MergeFrom(DataFromTransaction(copies[1].tx, 0, out));
    EXPECT_EQ(merged.signatures.size(), 2u);
    EXPECT_FALSE(merged.complete);

    // The record alone completes the input: scripts and signatures come from it, not the provider.
    CMutableTransaction tx = copies[0].tx;
    PrecomputedTransactionData txdata;
    txdata.Init(tx, {out}, true);
    MutableTransactionSignatureCreator creator(tx, 0, out.nValue, &txdata, SIGHASH_ALL);
    creator.m_sighash_rules = SighashRules::UNIFIED;
    ASSERT_TRUE(ProduceInputSignature(EMPTY_SIGNING_PROVIDER, creator, spent, merged));
    ApplySignatureToInput(tx.vin[0], merged);
    copies[0].tx = tx;
    EXPECT_TRUE(copies[0].Verifies(0));

    // Read back whole, the complete input is complete; merging into it changes nothing.
    SignatureData complete = DataFromTransaction(tx, 0, out);
    EXPECT_TRUE(complete.complete);
    EXPECT_EQ(complete.signatures.size(), 2u);
    SignatureData other;
    other.witness_script = CScript() << OP_1;
    complete.MergeFrom(other);
    EXPECT_EQ(complete.witness_script, CScript());
    EXPECT_TRUE(complete.complete);

    // A complete other record replaces everything; between incomplete records our scripts win.
    SignatureData ours;
    ours.redeem_script = CScript() << OP_2;
    SignatureData theirs;
    theirs.redeem_script = CScript() << OP_3;
    theirs.witness_script = CScript() << OP_4;
    ours.MergeFrom(theirs);
    EXPECT_EQ(ours.redeem_script, CScript() << OP_2);
    EXPECT_EQ(ours.witness_script, CScript() << OP_4);
    ours.MergeFrom(complete);
    EXPECT_TRUE(ours.complete);
    EXPECT_EQ(ours.redeem_script, CScript());
}

TEST(Sign, ExtractMultisigMatchesInKeyOrder)
{
    const CKey k1 = TestKey(1), k2 = TestKey(2), k3 = TestKey(3);
    const CScript ms = MultisigScript(2, {k1.GetPubKey(), k2.GetPubKey(), k3.GetPubKey()}, false);
    const Spend spend(ScriptForDestination(ScriptHash(ms)));
    const std::vector<unsigned char> s1 = spend.EcdsaSig(k1, SigVersion::BASE);
    const std::vector<unsigned char> s3 = spend.EcdsaSig(k3, SigVersion::BASE);
    const std::vector<unsigned char> redeem(ms.begin(), ms.end());

    const CKeyID id1 = k1.GetPubKey().GetID(), id3 = k3.GetPubKey().GetID();
    const struct {
        std::vector<valtype> items;
        bool complete;
        std::set<CKeyID> found;
    } cases[] = {
        {{{}, redeem}, false, {}},
        {{{}, s1, s3, redeem}, true, {id1, id3}},
        {{{}, s3, s1, redeem}, false, {id3}}, // the key of s1 lies before the position reached
        {{{}, s1, {}, redeem}, false, {id1}},
    };
    for (const auto& c : cases) {
        CMutableTransaction tx = spend.mtx;
        tx.vin[0].scriptSig = StackToScriptSig(c.items);
        const SignatureData data = DataFromTransaction(tx, 0, spend.spent[0], &spend.txdata);
        EXPECT_EQ(data.complete, c.complete);
        // A verified input is read no further.
        EXPECT_EQ(data.redeem_script, c.complete ? CScript() : ms);
        std::set<CKeyID> found;
        for (const auto& [id, entry] : data.signatures) found.insert(id);
        EXPECT_EQ(found, c.found);
    }
}

// Filling without signing: a view that hides secrets yields no signatures, but the record still
// says what is missing, and ML-DSA outputs (whose seeds are secrets) stay unsigned.
TEST(Sign, HiddenSecretsSignNothingButRecordWhatIsMissing)
{
    const CKey key = TestKey(12);
    const ModernKey modern = MakeModernKey(1, 51);
    FlatSigningProvider inner;
    AddKey(inner, key);
    AddModernKey(inner, modern, 1);
    const HidingSigningProvider hidden(&inner, /*hide_secrets=*/true, /*hide_origins=*/false);

    for (const CScript& script : {ScriptForDestination(PKHash(key.GetPubKey())), MlDsaKeyScript(modern.hash, 1, 1)}) {
        const Spend spend(script);
        MutableTransactionSignatureCreator creator(spend.mtx, 0, 100000, &spend.txdata, SIGHASH_ALL);
        creator.m_sighash_rules = SighashRules::UNIFIED;
        SignatureData data;
        EXPECT_FALSE(ProduceInputSignature(hidden, creator, script, data));
        EXPECT_TRUE(data.signatures.empty());
        EXPECT_TRUE(data.script_witness.stack.empty());
        SignatureData unhidden;
        EXPECT_TRUE(ProduceInputSignature(inner, creator, script, unhidden));
    }
    SignatureData data;
    const Spend spend(ScriptForDestination(PKHash(key.GetPubKey())));
    MutableTransactionSignatureCreator creator(spend.mtx, 0, 100000, &spend.txdata, SIGHASH_ALL);
    creator.m_sighash_rules = SighashRules::UNIFIED;
    ProduceInputSignature(hidden, creator, spend.spent[0].scriptPubKey, data);
    EXPECT_EQ(data.missing_sigs, std::vector<CKeyID>{key.GetPubKey().GetID()});
}

// Script path: every satisfiable tapscript leaf is a candidate and the smallest witness wins.
TEST(Sign, TaprootScriptPathTakesTheSmallestStack)
{
    const CKey k1 = TestKey(21), k2 = TestKey(22), k3 = TestKey(23);
    const auto xonly = [](const CKey& k) {
        const XOnlyPubKey x(k.GetPubKey());
        return std::vector<unsigned char>(x.begin(), x.end());
    };
    const CScript single = CScript() << xonly(k1) << OP_CHECKSIG;
    const CScript both = CScript() << xonly(k2) << OP_CHECKSIGVERIFY << xonly(k3) << OP_CHECKSIG;

    TxFixture f;
    AddKey(f.provider, k1);
    AddKey(f.provider, k2);
    AddKey(f.provider, k3);
    TaprootBuilder builder;
    builder.Add(1, both, TAPROOT_LEAF_TAPSCRIPT).Add(1, single, TAPROOT_LEAF_TAPSCRIPT);
    // The internal key's secret is unknown, so the key path is closed.
    builder.Finalize(XOnlyPubKey(TestKey(24).GetPubKey()));
    f.provider.taproot_builders[builder.OutputKey()] = builder;
    f.AddInput(ScriptForDestination(WitnessV1Taproot(builder.OutputKey())));

    ASSERT_TRUE(f.Sign()) << f.Error(0);
    EXPECT_TRUE(f.Verifies(0));
    const auto& stack = f.tx.vin[0].scriptWitness.stack;
    ASSERT_EQ(stack.size(), 3u);
    EXPECT_EQ(stack[1], std::vector<unsigned char>(single.begin(), single.end()));
}
