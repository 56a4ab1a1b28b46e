// Signing by key managers: the descriptor manager's per-index providers (ML-DSA indexes the cache
// lacks, watch-only, by public key), key metadata, input signing of a multi-key ML-DSA policy,
// PSBT filling (counts, sighash checks, missing UTXOs), message signing in the legacy and BIP 322
// forms, and the key-store helpers the legacy manager signs with.

#include <wallet/keystore_signing.h>
#include <wallet/scriptpubkeyman.h>

#include <common/signmessage.h>
#include <kernel/chainparams_select.h>
#include <script/descriptor_impl.h>
#include <script/key_io.h>
#include <script/script_error.h>
#include <script/sighash.h>
#include <test/util/ecc.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_storage.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using common::PSBTError;
using test::FakeStorage;
using test::FaultyDatabase;
using wallet::DescriptorScriptPubKeyMan;
using wallet::WalletBatch;
using wallet::WalletDescriptor;

CScript ScriptAt(const WalletDescriptor& wd, int i)
{
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (!wd.descriptor->ExpandFromCache(i, wd.cache, scripts, out) || scripts.empty()) return {};
    return scripts.front();
}

CTxDestination DestAt(const WalletDescriptor& wd, int i)
{
    CTxDestination dest;
    EXPECT_TRUE(ExtractDestination(ScriptAt(wd, i), dest));
    return dest;
}

CExtKey MasterFrom(unsigned char byte)
{
    CExtKey key;
    const std::byte seed[16]{std::byte{byte}};
    key.SetMasterSeed(seed);
    return key;
}

class WalletDescriptorSign : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        std::string error;
        m_db = test::NewFaultyDatabase(m_dir / "w", error);
        ASSERT_TRUE(m_db) << error;
        m_storage = std::make_unique<FakeStorage>(*m_db);
        m_master = MasterFrom(7);
    }

    std::unique_ptr<DescriptorScriptPubKeyMan> MakeManager(OutputType type, int64_t target = 5)
    {
        auto spkm = std::make_unique<DescriptorScriptPubKeyMan>(*m_storage, target);
        WalletBatch batch(*m_db);
        EXPECT_TRUE(spkm->SetupDescriptorGeneration(batch, m_master, type, false));
        return spkm;
    }

    // A manager of `text` (private keys in it are loaded), topped up to `target`.
    std::unique_ptr<DescriptorScriptPubKeyMan> FromText(const std::string& text, int64_t target = 3)
    {
        FlatSigningProvider keys;
        std::string error;
        auto descs = ParseDescriptors(text, keys, error);
        EXPECT_EQ(descs.size(), 1u) << text << ": " << error;
        if (descs.empty()) return nullptr;
        WalletDescriptor wd{std::shared_ptr<Descriptor>{std::move(descs[0])}, 1234, 0, 0, 0};
        auto spkm = std::make_unique<DescriptorScriptPubKeyMan>(*m_storage, wd, target);
        for (const auto& [id, key] : keys.key_by_id) EXPECT_TRUE(spkm->LoadPlainKey(id, key));
        EXPECT_TRUE(spkm->TopUpKeypool());
        return spkm;
    }

    // A manager of the same descriptor and cache without any private key.
    std::unique_ptr<DescriptorScriptPubKeyMan> WatchOnly(const DescriptorScriptPubKeyMan& full)
    {
        const WalletDescriptor wd = Copy(full);
        auto watch = std::make_unique<DescriptorScriptPubKeyMan>(*m_storage, wd, 5);
        watch->ApplyDescriptorCache(wd.cache);
        return watch;
    }

    static WalletDescriptor Copy(const DescriptorScriptPubKeyMan& spkm)
    {
        LOCK(spkm.m_lock);
        return spkm.CopyWalletDescriptor();
    }

    test::TempDir m_dir;
    std::unique_ptr<FaultyDatabase> m_db;
    std::unique_ptr<FakeStorage> m_storage;
    CExtKey m_master;
};

TEST_F(WalletDescriptorSign, MlDsaIndexMissingFromTheCacheIsBuiltFromTheKeysAndCached)
{
    auto full = MakeManager(OutputType::MLDSA87);
    WalletDescriptor wd = Copy(*full);
    const CScript script = ScriptAt(wd, 2);
    // The same descriptor with an empty cache: public data cannot give its ML-DSA keys.
    WalletDescriptor bare{wd.descriptor, wd.creation_time, wd.range_start, wd.range_end, wd.next_index};

    DescriptorScriptPubKeyMan watch{*m_storage, bare, 5};
    {
        LOCK(watch.m_lock);
        EXPECT_EQ(watch.GetSigningProvider(2, false), nullptr);
    }

    DescriptorScriptPubKeyMan keyed{*m_storage, bare, 5};
    ASSERT_TRUE(keyed.LoadPlainKey(m_master.key.GetPubKey().GetID(), m_master.key));
    LOCK(keyed.m_lock);
    const auto first = keyed.GetSigningProvider(2, false);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->mldsa_key_entries.size(), 1u);
    EXPECT_TRUE(first->key_by_id.empty());
    EXPECT_TRUE(first->mldsa_seeds.empty());
    EXPECT_TRUE(first->mldsa_extra_data.empty());
    std::vector<CScript> scripts;
    FlatSigningProvider unused;
    EXPECT_TRUE(wd.descriptor->ExpandFromCache(2, wd.cache, scripts, unused));

    // The second use is served from the per-index cache: no ML-DSA key is generated again.
    const auto before = descriptor_internal::MlDsaKeyGenerationCount();
    const auto second = keyed.GetSigningProvider(2, false);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(descriptor_internal::MlDsaKeyGenerationCount(), before);
    EXPECT_EQ(second->mldsa_key_entries.begin()->first, first->mldsa_key_entries.begin()->first);

    // With private keys asked for, the seed of that index is added, and only then.
    const auto with_keys = keyed.GetSigningProvider(2, true);
    ASSERT_NE(with_keys, nullptr);
    EXPECT_EQ(with_keys->mldsa_seeds.size(), 1u);
    const auto without = keyed.GetSigningProvider(2, false);
    EXPECT_TRUE(without->mldsa_seeds.empty());
    EXPECT_TRUE(without->key_by_id.empty());
    EXPECT_FALSE(script.empty());
}

TEST_F(WalletDescriptorSign, ProvidersByScriptAndByPublicKey)
{
    auto full = MakeManager(OutputType::BECH32);
    auto watch = WatchOnly(*full);
    const WalletDescriptor wd = Copy(*full);
    const CScript script = ScriptAt(wd, 3);

    const auto solving = full->SolvingProvider(script);
    ASSERT_NE(solving, nullptr);
    const auto* flat = dynamic_cast<const FlatSigningProvider*>(solving.get());
    ASSERT_NE(flat, nullptr);
    EXPECT_TRUE(flat->key_by_id.empty());
    ASSERT_EQ(flat->pubkey_by_id.size(), 1u);
    const CPubKey pubkey = flat->pubkey_by_id.begin()->second;

    const auto signing = full->GetSigningProvider(script, true);
    ASSERT_NE(signing, nullptr);
    EXPECT_TRUE(signing->HaveKey(pubkey.GetID()));
    EXPECT_FALSE(full->GetSigningProvider(script, false)->HaveKey(pubkey.GetID()));

    const auto by_key = full->GetSigningProvider(pubkey);
    ASSERT_NE(by_key, nullptr);
    EXPECT_TRUE(by_key->HaveKey(pubkey.GetID()));

    // Watch-only: the script is solvable, but no provider holds the private key.
    ASSERT_NE(watch->SolvingProvider(script), nullptr);
    EXPECT_EQ(watch->GetSigningProvider(pubkey), nullptr);
    EXPECT_FALSE(watch->GetSigningProvider(script, true)->HaveKey(pubkey.GetID()));

    // Not ours.
    EXPECT_EQ(full->SolvingProvider(CScript() << OP_TRUE), nullptr);
    EXPECT_EQ(full->GetSigningProvider(MasterFrom(9).key.GetPubKey()), nullptr);
}

// The descriptor text a listing shows per coin is kept per script; what is kept must be what the
// manager's solving provider infers now, also after the descriptor behind the script changed.
TEST_F(WalletDescriptorSign, KeptInferredTextsAreThoseOfTheSolvingProvider)
{
    struct Case {
        OutputType type;
        bool watch_only;
    };
    const std::vector<Case> cases{
        {OutputType::BECH32, false}, {OutputType::BECH32, true},   {OutputType::MLDSA87, false},
        {OutputType::MLDSA87, true}, {OutputType::MLDSA44, false}, {OutputType::MLDSA44, true},
    };
    unsigned char seed{20};
    for (const Case& c : cases) {
        SCOPED_TRACE(FormatOutputType(c.type) + (c.watch_only ? " watch-only" : ""));
        // A master of its own per case: one store takes each master key once.
        m_master = MasterFrom(++seed);
        auto full = MakeManager(c.type);
        std::unique_ptr<DescriptorScriptPubKeyMan> watch = c.watch_only ? WatchOnly(*full) : nullptr;
        const DescriptorScriptPubKeyMan& spkm = watch ? *watch : *full;
        const WalletDescriptor wd = Copy(spkm);
        for (int i = 0; i < 3; ++i) {
            const CScript script = ScriptAt(wd, i);
            const auto provider = spkm.SolvingProvider(script);
            ASSERT_NE(provider, nullptr);
            const std::string inferred = InferDescriptorFromScript(script, *provider)->ToString();
            // Made, then kept: both answers are the inferred text.
            EXPECT_EQ(spkm.InferredDescriptorText(script), inferred);
            EXPECT_EQ(spkm.InferredDescriptorText(script), inferred);
        }
        EXPECT_EQ(spkm.InferredDescriptorText(CScript() << OP_TRUE), std::nullopt);
    }

    // A manager whose descriptor is replaced by another one producing the same script under
    // another origin: the text kept for the script must not outlive the old descriptor.
    struct Replaceable : DescriptorScriptPubKeyMan {
        using DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan;
        void Replace(std::shared_ptr<Descriptor> desc)
        {
            LOCK(m_lock);
            ReplaceWalletDescriptor(WalletDescriptor{std::move(desc), 1234, 0, 0, 0});
        }
    };
    m_master = MasterFrom(++seed);
    auto ranged = MakeManager(OutputType::BECH32);
    const WalletDescriptor wd = Copy(*ranged);
    const CScript script = ScriptAt(wd, 0);
    CPubKey pubkey;
    {
        LOCK(ranged->m_lock);
        const auto provider = ranged->GetSigningProvider(0, false);
        ASSERT_NE(provider, nullptr);
        ASSERT_EQ(provider->pubkey_by_id.size(), 1u) << "one key";
        pubkey = provider->pubkey_by_id.begin()->second;
    }
    Replaceable replaceable{*m_storage, wd, 5};
    replaceable.ApplyDescriptorCache(wd.cache);
    const std::optional<std::string> before = replaceable.InferredDescriptorText(script);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->find("deadbeef"), std::string::npos);

    FlatSigningProvider keys;
    std::string error;
    auto single = ParseDescriptors("wpkh([deadbeef/1/2]" + HexStr(pubkey) + ")", keys, error);
    ASSERT_EQ(single.size(), 1u) << error;
    replaceable.Replace(std::shared_ptr<Descriptor>{std::move(single[0])});
    ASSERT_TRUE(replaceable.TopUpKeypool());
    const std::optional<std::string> after = replaceable.InferredDescriptorText(script);
    ASSERT_TRUE(after);
    EXPECT_NE(after->find("[deadbeef/1/2]"), std::string::npos) << *after;
    EXPECT_EQ(after, InferDescriptorFromScript(script, *replaceable.SolvingProvider(script))->ToString());
}

// Private providers are kept per index between signings; what is kept must never outlive the
// unlocked state or the keys it was built from.
TEST_F(WalletDescriptorSign, PrivateProvidersFollowTheLockAndTheKeys)
{
    m_storage->has_master_keys = true;
    m_storage->master_key.assign(32, 0x42);
    const auto secrets = [](const std::unique_ptr<FlatSigningProvider>& p) {
        return p ? p->key_by_id.size() + p->mldsa_seeds.size() + p->mldsa_key_pairs.size() : 0;
    };
    for (const OutputType type : {OutputType::BECH32, OutputType::MLDSA87}) {
        SCOPED_TRACE(FormatOutputType(type));
        m_storage->locked = false;
        auto spkm = MakeManager(type);
        ASSERT_TRUE(spkm->HasEncryptedKeys());
        const CScript script = ScriptAt(Copy(*spkm), 1);
        const auto first = spkm->GetSigningProvider(script, true);
        ASSERT_GT(secrets(first), 0u);
        // Each ML-DSA seed comes with its key pair, expanded once for every later signature;
        // a provider without private keys has none.
        EXPECT_EQ(first->mldsa_key_pairs.size(), first->mldsa_seeds.size());
        EXPECT_EQ(first->mldsa_seeds.size(), type == OutputType::MLDSA87 ? 1u : 0u);
        EXPECT_TRUE(spkm->GetSigningProvider(script, false)->mldsa_key_pairs.empty());
        const auto again = spkm->GetSigningProvider(script, true);
        EXPECT_EQ(again->key_by_id, first->key_by_id);
        EXPECT_EQ(again->mldsa_seeds, first->mldsa_seeds);
        EXPECT_EQ(again->mldsa_key_pairs, first->mldsa_key_pairs);

        // Locked, nothing private comes out, kept or not; unlocked, the same secrets come back.
        m_storage->locked = true;
        EXPECT_EQ(secrets(spkm->GetSigningProvider(script, true)), 0u);
        m_storage->locked = false;
        EXPECT_EQ(spkm->GetSigningProvider(script, true)->key_by_id, first->key_by_id);
        m_storage->locked = true;
        spkm->WipeCachedKeys();
        m_storage->locked = false;
        const auto unlocked = spkm->GetSigningProvider(script, true);
        EXPECT_EQ(unlocked->key_by_id, first->key_by_id);
        EXPECT_EQ(unlocked->mldsa_seeds, first->mldsa_seeds);
        EXPECT_EQ(unlocked->mldsa_key_pairs, first->mldsa_key_pairs);
        // Without private keys asked for, no pair leaves the manager either.
        EXPECT_TRUE(spkm->GetSigningProvider(script, false)->mldsa_key_pairs.empty());
    }

    // A key imported after a signing joins the next signing of an index already used.
    m_storage->has_master_keys = false;
    const CExtKey a = MasterFrom(1), b = MasterFrom(2);
    auto multi =
        FromText("sh(multi(2," + EncodeExtendedKey(a) + "/0/*," + EncodeExtendedPubKey(b.ToExtPubKey()) + "/0/*))");
    ASSERT_NE(multi, nullptr);
    const CScript script = ScriptAt(Copy(*multi), 0);
    EXPECT_EQ(multi->GetSigningProvider(script, true)->key_by_id.size(), 1u);
    multi->AddDescriptorKey(b.key, b.key.GetPubKey());
    EXPECT_EQ(multi->GetSigningProvider(script, true)->key_by_id.size(), 2u);
}

// The key at the end of the descriptor's path is kept beside the per-index providers, so a new
// index derives one step; it is a secret like them and must follow the lock and the keys.
TEST_F(WalletDescriptorSign, KeptParentKeysFollowTheLockAndTheKeys)
{
    m_storage->has_master_keys = true;
    m_storage->master_key.assign(32, 0x42);
    for (const OutputType type : {OutputType::BECH32, OutputType::MLDSA87}) {
        SCOPED_TRACE(FormatOutputType(type));
        m_storage->locked = false;
        auto spkm = MakeManager(type);
        const WalletDescriptor wd = Copy(*spkm);
        // Top-up and solving need no private key, so none is kept.
        EXPECT_EQ(spkm->KeptParentKeyCount(), 0u);
        EXPECT_NE(spkm->GetSigningProvider(ScriptAt(wd, 1), false), nullptr);
        EXPECT_EQ(spkm->KeptParentKeyCount(), 0u);

        // Locked: nothing is kept, also when signing is asked for.
        m_storage->locked = true;
        EXPECT_TRUE(spkm->GetSigningProvider(ScriptAt(wd, 1), true)->key_by_id.empty());
        EXPECT_EQ(spkm->KeptParentKeyCount(), 0u);

        // Unlocked, the first index keeps the path's key and the next ones derive from it: each
        // gives what a manager that never kept anything gives.
        m_storage->locked = false;
        std::vector<std::unique_ptr<FlatSigningProvider>> kept;
        for (int i = 1; i <= 3; ++i) kept.push_back(spkm->GetSigningProvider(ScriptAt(wd, i), true));
        EXPECT_EQ(spkm->KeptParentKeyCount(), 1u);
        for (int i = 3; i >= 1; --i) {
            spkm->WipeCachedKeys(); // every index below then starts from the root again
            EXPECT_EQ(spkm->KeptParentKeyCount(), 0u);
            const auto plain = spkm->GetSigningProvider(ScriptAt(wd, i), true);
            const auto& want = kept[i - 1];
            ASSERT_FALSE(plain->key_by_id.empty());
            EXPECT_EQ(plain->key_by_id, want->key_by_id);
            EXPECT_EQ(plain->origin_by_id, want->origin_by_id);
            EXPECT_EQ(plain->mldsa_seeds, want->mldsa_seeds);
            EXPECT_EQ(plain->mldsa_key_pairs, want->mldsa_key_pairs);
        }

        // Locking drops it at once; a signing attempt while locked does not bring it back.
        EXPECT_EQ(spkm->KeptParentKeyCount(), 1u);
        m_storage->locked = true;
        spkm->WipeCachedKeys();
        EXPECT_EQ(spkm->KeptParentKeyCount(), 0u);
        EXPECT_TRUE(spkm->GetSigningProvider(ScriptAt(wd, 4), true)->key_by_id.empty());
        EXPECT_EQ(spkm->KeptParentKeyCount(), 0u);

        // A new descriptor (even the same one, wider) drops it.
        m_storage->locked = false;
        spkm->GetSigningProvider(ScriptAt(wd, 2), true);
        EXPECT_EQ(spkm->KeptParentKeyCount(), 1u);
        spkm->UpdateWalletDescriptor(wd);
        EXPECT_EQ(spkm->KeptParentKeyCount(), 0u);
    }

    // New keys drop it, and the next signing keeps one per private root.
    m_storage->has_master_keys = false;
    const CExtKey a = MasterFrom(1), b = MasterFrom(2);
    auto multi =
        FromText("wsh(multi(2," + EncodeExtendedKey(a) + "/0h/*," + EncodeExtendedPubKey(b.ToExtPubKey()) + "/0/*))");
    ASSERT_NE(multi, nullptr);
    const CScript script = ScriptAt(Copy(*multi), 0);
    EXPECT_EQ(multi->GetSigningProvider(script, true)->key_by_id.size(), 1u);
    EXPECT_EQ(multi->KeptParentKeyCount(), 1u);
    multi->AddDescriptorKey(b.key, b.key.GetPubKey());
    EXPECT_EQ(multi->KeptParentKeyCount(), 0u);
    EXPECT_EQ(multi->GetSigningProvider(ScriptAt(Copy(*multi), 1), true)->key_by_id.size(), 2u);
    EXPECT_EQ(multi->KeptParentKeyCount(), 2u);

    // A manager without private keys keeps none.
    auto watch = WatchOnly(*multi);
    EXPECT_TRUE(watch->GetSigningProvider(script, true)->key_by_id.empty());
    EXPECT_EQ(watch->KeptParentKeyCount(), 0u);
}

TEST_F(WalletDescriptorSign, KeyMetadataNeedsOneKnownKeyForMlDsa)
{
    SetMockTimeSeconds(1'700'000'000);
    auto single = MakeManager(OutputType::MLDSA87);
    SetMockTimeSeconds(0);
    const WalletDescriptor wd = Copy(*single);
    const auto meta = single->KeyMetadata(DestAt(wd, 1));
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->nVersion, 12);
    EXPECT_TRUE(meta->has_key_origin);
    EXPECT_EQ(meta->nCreateTime, wd.creation_time);
    EXPECT_EQ(meta->key_origin.path.back(), 1u);
    EXPECT_TRUE(meta->hdKeypath.empty());

    // A key-hash destination finds its key without the single-key rule.
    auto wpkh = MakeManager(OutputType::BECH32);
    ASSERT_NE(wpkh->KeyMetadata(DestAt(Copy(*wpkh), 0)), nullptr);

    const std::string a = EncodeExtendedKey(MasterFrom(1)), b = EncodeExtendedKey(MasterFrom(2));
    auto pair = FromText("mldsapolicy87(1," + a + "/0/*," + b + "/0/*)");
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->KeyMetadata(DestAt(Copy(*pair), 0)), nullptr);
    EXPECT_EQ(single->KeyMetadata(DestAt(Copy(*pair), 0)), nullptr);
}

TEST_F(WalletDescriptorSign, TwoOfThreeMlDsaPolicyIsCompleteAfterOneSignInputs)
{
    const std::string a = EncodeExtendedKey(MasterFrom(1)), b = EncodeExtendedKey(MasterFrom(2)),
                      c = EncodeExtendedKey(MasterFrom(3));
    auto spkm = FromText("mldsapolicy87(2," + a + "/0/*," + b + "/0/*," + c + "/0/*)");
    ASSERT_NE(spkm, nullptr);
    const CScript script = ScriptAt(Copy(*spkm), 1);
    ASSERT_FALSE(script.empty());

    CMutableTransaction tx;
    const COutPoint prevout{Txid::FromUint256(uint256(std::vector<unsigned char>(32, 5))), 0};
    tx.vin.emplace_back(prevout);
    tx.vout.emplace_back(40'000, CScript() << OP_RETURN);
    const std::map<COutPoint, Coin> coins{{prevout, Coin{CTxOut{50'000, script}, 10, false}}};
    std::map<int, bilingual_str> errors;
    std::optional<CAmount> spent;
    EXPECT_TRUE(spkm->SignInputs(tx, coins, SIGHASH_ALL, errors, &spent));
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(tx.vin[0].scriptWitness.IsNull());
    EXPECT_EQ(spent, CAmount{50'000});

    // Without the keys the same input stays incomplete with its error.
    auto watch = WatchOnly(*spkm);
    CMutableTransaction unsigned_tx = tx;
    unsigned_tx.vin[0].scriptWitness.SetNull();
    std::map<int, bilingual_str> watch_errors;
    EXPECT_FALSE(watch->SignInputs(unsigned_tx, coins, SIGHASH_ALL, watch_errors));
    EXPECT_EQ(watch_errors.size(), 1u);
}

// A one-key witness-script output cannot be spent on this network (version-0 script-hash
// programs are refused by the interpreter), while the same key as a witness key hash can: the
// manager signs both, and reports the refused one as failed with the interpreter's reason.
TEST_F(WalletDescriptorSign, OneKeyWitnessScriptIsSignedButRefusedWhereKeyHashCompletes)
{
    const std::string xprv = EncodeExtendedKey(MasterFrom(4));
    const struct {
        std::string descriptor;
        bool completes;
        size_t witness_items;
    } cases[] = {
        {"wpkh(" + xprv + "/0/*)", true, 2},
        {"wsh(pk(" + xprv + "/0/*))", false, 2},
        {"wsh(multi(1," + xprv + "/0/*))", false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.descriptor);
        auto spkm = FromText(c.descriptor);
        ASSERT_NE(spkm, nullptr);
        const CScript script = ScriptAt(Copy(*spkm), 1);
        ASSERT_FALSE(script.empty());

        CMutableTransaction tx;
        const COutPoint prevout{Txid::FromUint256(uint256(std::vector<unsigned char>(32, 6))), 0};
        tx.vin.emplace_back(prevout);
        tx.vout.emplace_back(40'000, CScript() << OP_RETURN);
        const std::map<COutPoint, Coin> coins{{prevout, Coin{CTxOut{50'000, script}, 10, false}}};
        std::map<int, bilingual_str> errors;
        EXPECT_EQ(spkm->SignInputs(tx, coins, SIGHASH_ALL, errors), c.completes);
        EXPECT_EQ(tx.vin[0].scriptWitness.stack.size(), c.witness_items);
        if (c.completes) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors.at(0).original, ScriptErrorText(SCRIPT_ERR_EVAL_FALSE));
        }
    }
}

TEST_F(WalletDescriptorSign, SighashTypesMatch)
{
    const struct {
        int stored, requested;
        bool match;
    } cases[] = {
        {0x21, 1, true}, {0x21, 0, true}, {0x21, 0x21, true}, {1, 0x21, true}, {1, 1, true},
        {1, 0, false},   {0x20, 0, false}, {0x20, 1, false},  {0x22, 1, false}, {2, 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wallet::SighashTypesMatch(c.stored, c.requested), c.match) << c.stored << " vs " << c.requested;
    }
}

// A PSBT spending one output of `script` (as a witness UTXO) and paying `pay_to`.
PartiallySignedTransaction PsbtSpending(const CScript& script, const CScript& pay_to)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256(std::vector<unsigned char>(32, 5))), 1});
    tx.vout.emplace_back(9'000, pay_to);
    PartiallySignedTransaction psbt{tx};
    psbt.inputs[0].witness_utxo = CTxOut{10'000, script};
    return psbt;
}

TEST_F(WalletDescriptorSign, FillPsbt)
{
    auto spkm = MakeManager(OutputType::BECH32);
    const WalletDescriptor wd = Copy(*spkm);
    const CScript ours = ScriptAt(wd, 0);
    const CScript change = ScriptAt(wd, 4);
    const CScript foreign = ScriptForDestination(WitnessV0KeyHash{MasterFrom(9).key.GetPubKey()});

    // Makes the input spend output 1 of a previous transaction of `outputs` outputs.
    const auto non_witness = [](PartiallySignedTransaction& p, const CScript& script, int outputs) {
        CMutableTransaction prev;
        prev.vin.emplace_back(COutPoint{Txid::FromUint256(uint256(std::vector<unsigned char>(32, 5))), 0});
        for (int i = 0; i < outputs; ++i) prev.vout.emplace_back(10'000, script);
        p.inputs[0].witness_utxo.SetNull();
        p.inputs[0].non_witness_utxo = MakeTransactionRef(prev);
        p.tx->vin[0].prevout = COutPoint{p.inputs[0].non_witness_utxo->GetHash(), 1};
    };

    const struct {
        std::string name;
        std::function<void(PartiallySignedTransaction&)> edit;
        bool sign;
        int sighash;
        std::optional<PSBTError> error;
        int n_signed;
        bool input_signed;
    } cases[] = {
        {"ours, signed", [](auto&) {}, true, SIGHASH_ALL, std::nullopt, 1, true},
        {"ours, not signing", [](auto&) {}, false, SIGHASH_ALL, std::nullopt, 1, false},
        {"already signed", [](auto& p) { p.inputs[0].final_scriptwitness.stack = {{1}}; }, true, SIGHASH_ALL,
         std::nullopt, 0, true},
        {"foreign, signing", [&](auto& p) { p.inputs[0].witness_utxo.scriptPubKey = foreign; }, true, SIGHASH_ALL,
         std::nullopt, 0, false},
        {"foreign, not signing counts", [&](auto& p) { p.inputs[0].witness_utxo.scriptPubKey = foreign; }, false,
         SIGHASH_ALL, std::nullopt, 1, false},
        {"no utxo is skipped", [](auto& p) { p.inputs[0].witness_utxo.SetNull(); }, false, SIGHASH_ALL, std::nullopt,
         0, false},
        {"stored ALL|UNIFIED, asked ALL", [](auto& p) { p.inputs[0].sighash = 0x21; }, true, SIGHASH_ALL,
         std::nullopt, 1, true},
        {"stored ALL|UNIFIED, asked 0", [](auto& p) { p.inputs[0].sighash = 0x21; }, true, 0, std::nullopt, 1,
         true},
        {"stored ALL, asked 0", [](auto& p) { p.inputs[0].sighash = 1; }, true, 0, PSBTError::SIGHASH_VALUE_MISMATCH,
         0, false},
        {"stored ALL, asked 0, not signing", [](auto& p) { p.inputs[0].sighash = 1; }, false, 0, std::nullopt, 1,
         false},
        {"non-witness utxo", [&](auto& p) { non_witness(p, ours, 2); }, true, SIGHASH_ALL, std::nullopt, 1, true},
        {"non-witness utxo without the output", [&](auto& p) { non_witness(p, ours, 1); }, false, SIGHASH_ALL,
         PSBTError::INPUTS_MISSING, 0, false},
    };
    for (const auto& c : cases) {
        PartiallySignedTransaction psbt = PsbtSpending(ours, change);
        c.edit(psbt);
        const PrecomputedTransactionData txdata = PrecomputePsbtData(psbt);
        int n_signed{-7};
        EXPECT_EQ(spkm->FillPSBT(psbt, txdata, c.sighash, c.sign, true, &n_signed, true, nullptr), c.error) << c.name;
        if (c.n_signed >= 0) {
            EXPECT_EQ(n_signed, c.n_signed) << c.name;
        }
        EXPECT_EQ(PSBTInputIsSigned(psbt.inputs[0]), c.input_signed) << c.name;
        if (!c.sign) {
            EXPECT_TRUE(psbt.inputs[0].partial_signatures.empty()) << c.name;
        }
        // The change output is recognised whatever happened to the input, unless filling stopped.
        if (!c.error) {
            EXPECT_EQ(psbt.outputs[0].bip32_derivs.size(), 1u) << c.name;
        }
    }
}

TEST_F(WalletDescriptorSign, FillPsbtFindsOurKeysNamedByAForeignScriptAndHidesOrigins)
{
    auto spkm = MakeManager(OutputType::LEGACY);
    const CScript ours = ScriptAt(Copy(*spkm), 1);
    const auto solving = spkm->GetSigningProvider(ours, false);
    ASSERT_NE(solving, nullptr);
    const auto& [pubkey, origin] = solving->origin_by_id.begin()->second;

    // The witness key hash of our key is not this key-hash manager's script, but the input names
    // the key by its derivation path.
    PartiallySignedTransaction psbt = PsbtSpending(ScriptForDestination(WitnessV0KeyHash{pubkey}), ours);
    psbt.inputs[0].bip32_derivs[pubkey] = origin;
    int n_signed{0};
    EXPECT_EQ(spkm->FillPSBT(psbt, PrecomputePsbtData(psbt), SIGHASH_ALL, true, false, &n_signed, true, nullptr),
              std::nullopt);
    EXPECT_EQ(n_signed, 1);
    EXPECT_TRUE(PSBTInputIsSigned(psbt.inputs[0]));
    // bip32derivs false: the output gets no key paths.
    EXPECT_TRUE(psbt.outputs[0].bip32_derivs.empty());
}

TEST_F(WalletDescriptorSign, MessageSignatures)
{
    const std::string message = "Halmiret message";
    auto mldsa = MakeManager(OutputType::MLDSA87);
    auto wpkh = MakeManager(OutputType::BECH32);
    auto pkh = MakeManager(OutputType::LEGACY);
    const CTxDestination mldsa_dest = DestAt(Copy(*mldsa), 0);
    const CTxDestination wpkh_dest = DestAt(Copy(*wpkh), 0);
    const CTxDestination pkh_dest = DestAt(Copy(*pkh), 0);
    using F = MessageSignatureFormat;

    // ML-DSA, simple: the witness stack alone, public key and signature.
    std::string simple;
    ASSERT_EQ(mldsa->SignMessageText(F::SIMPLE, message, mldsa_dest, simple), SigningResult::OK);
    const auto stack_bytes = Base64Decode(simple);
    ASSERT_TRUE(stack_bytes);
    ASSERT_FALSE(stack_bytes->empty());
    EXPECT_EQ((*stack_bytes)[0], 2);
    EXPECT_EQ(VerifyMessage(DestinationToAddress(mldsa_dest), simple, message), MessageVerificationResult::VERIFIED);
    EXPECT_NE(VerifyMessage(DestinationToAddress(mldsa_dest), simple, message + "!"),
              MessageVerificationResult::VERIFIED);

    // Key hash: the signature lives in the script signature, so simple is the whole transaction.
    std::string pkh_simple, pkh_full, pkh_legacy;
    ASSERT_EQ(pkh->SignMessageText(F::SIMPLE, message, pkh_dest, pkh_simple), SigningResult::OK);
    ASSERT_EQ(pkh->SignMessageText(F::FULL, message, pkh_dest, pkh_full), SigningResult::OK);
    EXPECT_EQ(pkh_simple, pkh_full);
    ASSERT_EQ(pkh->SignMessageText(F::LEGACY, message, pkh_dest, pkh_legacy), SigningResult::OK);
    EXPECT_EQ(VerifyMessage(DestinationToAddress(pkh_dest), pkh_legacy, message), MessageVerificationResult::VERIFIED);

    // Witness key hash, full: version 0, then the witness marker and flag.
    std::string full;
    ASSERT_EQ(wpkh->SignMessageText(F::FULL, message, wpkh_dest, full), SigningResult::OK);
    const auto tx_bytes = Base64Decode(full);
    ASSERT_TRUE(tx_bytes);
    ASSERT_GE(tx_bytes->size(), 6u);
    EXPECT_EQ(std::vector<unsigned char>(tx_bytes->begin(), tx_bytes->begin() + 6),
              (std::vector<unsigned char>{0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(VerifyMessage(DestinationToAddress(wpkh_dest), full, message), MessageVerificationResult::VERIFIED);

    // Failures leave the signature text alone.
    auto watch = WatchOnly(*pkh);
    const struct {
        const DescriptorScriptPubKeyMan* spkm;
        F format;
        CTxDestination dest;
        SigningResult result;
    } failures[] = {
        {wpkh.get(), F::LEGACY, wpkh_dest, SigningResult::KEY_NOT_AVAILABLE},
        {wpkh.get(), F::SIMPLE, pkh_dest, SigningResult::KEY_NOT_AVAILABLE},
        {wpkh.get(), F::FULL, pkh_dest, SigningResult::KEY_NOT_AVAILABLE},
        {wpkh.get(), F::LEGACY, pkh_dest, SigningResult::KEY_NOT_AVAILABLE},
        {watch.get(), F::SIMPLE, pkh_dest, SigningResult::SIGN_FAILED},
        {watch.get(), F::FULL, pkh_dest, SigningResult::SIGN_FAILED},
        {watch.get(), F::LEGACY, pkh_dest, SigningResult::KEY_NOT_AVAILABLE},
    };
    for (const auto& f : failures) {
        std::string signature = "untouched";
        EXPECT_EQ(f.spkm->SignMessageText(f.format, message, f.dest, signature), f.result)
            << int(f.format) << " " << DestinationToAddress(f.dest);
        EXPECT_EQ(signature, "untouched");
    }
}

TEST_F(WalletDescriptorSign, KeyStoreSigningNeverHandsOutKeysButSignsWithThem)
{
    FillableSigningProvider store;
    const CKey key = MasterFrom(5).key;
    const CPubKey pubkey = key.GetPubKey();
    ASSERT_TRUE(store.AddSecretKey(key));
    const wallet::LegacySigningProvider view{store};
    CKey out;
    EXPECT_FALSE(view.GetKey(pubkey.GetID(), out));
    EXPECT_FALSE(view.HaveKey(pubkey.GetID()));
    CPubKey found;
    EXPECT_TRUE(view.GetPubKey(pubkey.GetID(), found));
    EXPECT_EQ(found, pubkey);

    // Inputs and PSBTs are signed with the store itself.
    const CScript script = ScriptForDestination(WitnessV0KeyHash{pubkey});
    PartiallySignedTransaction psbt = PsbtSpending(script, script);
    int n_signed{0};
    EXPECT_EQ(wallet::FillPSBTFromKeyStore(store, psbt, PrecomputePsbtData(psbt), SIGHASH_ALL, true, true, &n_signed, true),
              std::nullopt);
    EXPECT_EQ(n_signed, 1);
    EXPECT_TRUE(PSBTInputIsSigned(psbt.inputs[0]));

    PartiallySignedTransaction short_prev = PsbtSpending(script, script);
    CMutableTransaction prev;
    prev.vout.emplace_back(10'000, script);
    short_prev.inputs[0].non_witness_utxo = MakeTransactionRef(prev); // the input spends output 1
    EXPECT_EQ(wallet::FillPSBTFromKeyStore(store, short_prev, PrecomputePsbtData(short_prev), SIGHASH_ALL, false, true,
                                           nullptr, false),
              PSBTError::INPUTS_MISSING);

    CMutableTransaction tx = *psbt.tx;
    const std::map<COutPoint, Coin> coins{{tx.vin[0].prevout, Coin{CTxOut{10'000, script}, 1, false}}};
    std::map<int, bilingual_str> errors;
    EXPECT_TRUE(wallet::SignInputsFromKeyStore(store, tx, coins, SIGHASH_ALL, errors, nullptr));

    // Messages: the compact form for key hashes only; no script, no proof.
    auto base = MakeManager(OutputType::BECH32);
    using F = MessageSignatureFormat;
    std::string signature = "untouched";
    EXPECT_EQ(wallet::SignMessageFromKeyStore(*base, store, F::LEGACY, "m", WitnessV0KeyHash{pubkey}, signature),
              SigningResult::KEY_NOT_AVAILABLE);
    EXPECT_EQ(wallet::SignMessageFromKeyStore(*base, store, F::SIMPLE, "m", CNoDestination{}, signature),
              SigningResult::SIGN_FAILED);
    EXPECT_EQ(wallet::SignMessageFromKeyStore(*base, view, F::SIMPLE, "m", PKHash{pubkey}, signature),
              SigningResult::SIGN_FAILED);
    EXPECT_EQ(signature, "untouched");
    ASSERT_EQ(wallet::SignMessageFromKeyStore(*base, store, F::LEGACY, "m", PKHash{pubkey}, signature), SigningResult::OK);
    EXPECT_EQ(VerifyMessage(DestinationToAddress(PKHash{pubkey}), signature, "m"), MessageVerificationResult::VERIFIED);
    ASSERT_EQ(wallet::SignMessageFromKeyStore(*base, store, F::FULL, "m", WitnessV0KeyHash{pubkey}, signature),
              SigningResult::OK);
    EXPECT_EQ(VerifyMessage(DestinationToAddress(WitnessV0KeyHash{pubkey}), signature, "m"),
              MessageVerificationResult::VERIFIED);
}

} // namespace
