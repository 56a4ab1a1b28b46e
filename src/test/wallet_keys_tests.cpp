// Key questions asked of the wallet as a whole: key-pool figures over all managers, whether
// addresses can still be given out, HD use, the active extended keys, private keys by id, the
// legacy imports, the metadata upgrade and the refusal to migrate a wallet without legacy data.

#include <wallet/wallet.h>

#include <kernel/chainparams_select.h>
#include <script/key_io.h>
#include <test/util/ecc.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <util/chaintype.h>
#include <util/time.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using wallet::CWallet;
using wallet::DescriptorScriptPubKeyMan;

CExtKey MasterFrom(unsigned char byte)
{
    CExtKey key;
    const std::byte seed[16]{std::byte{byte}};
    key.SetMasterSeed(seed);
    return key;
}

class WalletKeys : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
    }
    void TearDown() override { SetMockTimeSeconds(0); }

    std::unique_ptr<CWallet> Wallet(uint64_t flags)
    {
        auto w = test::MakeTestWallet(m_dir / ("k" + std::to_string(m_files++)), nullptr, "k");
        w->InitWalletFlags(flags);
        w->m_keypool_size = 2;
        return w;
    }

    /** A registered manager of `text` (with its private keys), active for (type, receiving). */
    static DescriptorScriptPubKeyMan& AddActive(CWallet& w, const std::string& text, OutputType type)
    {
        FlatSigningProvider keys;
        std::string error;
        auto descs = ParseDescriptors(text, keys, error);
        EXPECT_EQ(descs.size(), 1u) << error;
        wallet::WalletDescriptor wd{std::shared_ptr<Descriptor>{std::move(descs.at(0))}, 1, 0, 0, 0};
        auto spkm = std::make_unique<DescriptorScriptPubKeyMan>(w, wd, 2);
        for (const auto& [id, key] : keys.key_by_id) EXPECT_TRUE(spkm->LoadPlainKey(id, key));
        DescriptorScriptPubKeyMan& ref = *spkm;
        const uint256 id = spkm->GetDescriptorId();
        LOCK(w.m_wallet_mutex);
        w.RegisterKeyManager(id, std::move(spkm));
        w.LoadActiveScriptPubKeyMan(id, type, false);
        return ref;
    }

    test::TempDir m_dir;
    int m_files{0};
};

TEST_F(WalletKeys, DescriptorWalletFigures)
{
    const auto w = Wallet(wallet::WALLET_FLAG_DESCRIPTORS);
    LOCK(w->m_wallet_mutex);
    // No managers at all.
    EXPECT_EQ(w->OldestKeypoolTime(), std::nullopt);
    EXPECT_FALSE(w->CanProduceAddresses());
    EXPECT_FALSE(w->UsesHDDerivation());
    EXPECT_EQ(w->KeypoolSize(), 0u);

    w->SetupDescriptorScriptPubKeyMans();
    // Six active managers of two entries each; only the three receiving ones count as external.
    EXPECT_EQ(w->KeypoolSize(), 12u);
    EXPECT_EQ(w->CountExternalKeypool(), 6u);
    EXPECT_EQ(w->OldestKeypoolTime(), std::nullopt);
    EXPECT_TRUE(w->CanProduceAddresses(false));
    EXPECT_TRUE(w->CanProduceAddresses(true));
    EXPECT_TRUE(w->UsesHDDerivation());
    EXPECT_FALSE(w->HasEncryptedKeys());
    // All six descriptors stand on one master key.
    const std::set<CExtPubKey> xpubs = w->GetActiveHDPubKeys();
    ASSERT_EQ(xpubs.size(), 1u);

    EXPECT_TRUE(w->TopUpKeypools(4));
    EXPECT_EQ(w->KeypoolSize(), 24u);

    auto* bech32 = dynamic_cast<DescriptorScriptPubKeyMan*>(w->ActiveKeyManager(OutputType::BECH32, false));
    ASSERT_NE(bech32, nullptr);
    const auto dest = bech32->GetNewDestination(OutputType::BECH32);
    ASSERT_TRUE(dest);
    EXPECT_TRUE(w->IsActiveDestination(*dest));
    EXPECT_FALSE(w->IsActiveDestination(WitnessV0KeyHash{MasterFrom(9).key.GetPubKey()}));

    // The private key behind the master key, found by its id.
    const CKeyID key_id = xpubs.begin()->pubkey.GetID();
    const std::optional<CKey> key = w->GetKey(key_id);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->GetPubKey().GetID(), key_id);
    EXPECT_FALSE(w->GetKey(MasterFrom(9).key.GetPubKey().GetID()).has_value());

    // The legacy-only operations refuse.
    EXPECT_FALSE(w->ImportScriptList({CScript{} << OP_TRUE}, 1));
    EXPECT_FALSE(w->ImportPrivKeyList({{MasterFrom(9).key.GetPubKey().GetID(), MasterFrom(9).key}}, 1));
    EXPECT_FALSE(w->ImportPubKeyList({}, {}, {}, false, 1));
    bilingual_str error;
    EXPECT_FALSE(w->GetDescriptorsForLegacy(error).has_value());
    EXPECT_TRUE(error.original.starts_with("Internal bug detected: Error: Legacy wallet data missing")) << error.original;
}

TEST_F(WalletKeys, OnlyTheDefaultTypesGiveAddresses)
{
    const auto w = Wallet(wallet::WALLET_FLAG_DESCRIPTORS);
    DescriptorScriptPubKeyMan& taproot = AddActive(*w, "tr(" + EncodeExtendedKey(MasterFrom(1)) + "/0/*)", OutputType::BECH32M);
    ASSERT_TRUE(WITH_LOCK(w->m_wallet_mutex, return taproot.TopUpKeypool()));
    ASSERT_TRUE(taproot.CanGiveAddresses(false));
    EXPECT_FALSE(w->CanProduceAddresses(false));

    DescriptorScriptPubKeyMan& segwit = AddActive(*w, "wpkh(" + EncodeExtendedKey(MasterFrom(2)) + "/0/*)", OutputType::BECH32);
    ASSERT_TRUE(WITH_LOCK(w->m_wallet_mutex, return segwit.TopUpKeypool()));
    EXPECT_TRUE(w->CanProduceAddresses(false));
    // Nothing is active for change.
    EXPECT_FALSE(w->CanProduceAddresses(true));
}

TEST_F(WalletKeys, TopUpReachesEveryManagerAfterAFailure)
{
    const auto w = Wallet(wallet::WALLET_FLAG_DESCRIPTORS);
    // Without its private key an ML-DSA descriptor cannot derive anything.
    AddActive(*w, "mldsa87(" + EncodeExtendedPubKey(MasterFrom(3).ToExtPubKey()) + "/0/*)", OutputType::MLDSA87);
    // Managers are walked in pointer order: with several good ones, most of them usually come
    // after the failing one.
    std::vector<DescriptorScriptPubKeyMan*> good;
    const OutputType types[] = {OutputType::BECH32, OutputType::LEGACY, OutputType::P2SH_SEGWIT};
    const std::string forms[] = {"wpkh(", "pkh(", "sh(wpkh("};
    for (int i = 0; i < 3; ++i) {
        const std::string text = forms[i] + EncodeExtendedKey(MasterFrom(4 + i)) + "/0/*)" + (i == 2 ? ")" : "");
        good.push_back(&AddActive(*w, text, types[i]));
    }
    EXPECT_FALSE(w->TopUpKeypools(3));
    for (const DescriptorScriptPubKeyMan* spkm : good) EXPECT_EQ(spkm->KeypoolSize(), 3u);
}

TEST_F(WalletKeys, LegacyWalletFigures)
{
    const auto w = Wallet(0);
    LOCK(w->m_wallet_mutex);
    w->m_wallet_version = wallet::FEATURE_CURRENT;
    wallet::LegacyScriptPubKeyMan* legacy = w->EnsureLegacyKeyManager();
    ASSERT_NE(legacy, nullptr);
    SetMockTimeSeconds(1'600'000'000);
    ASSERT_TRUE(legacy->SetupKeyGeneration());
    // The legacy pool has times: the oldest entry's.
    EXPECT_EQ(w->OldestKeypoolTime(), int64_t{1'600'000'000});
    EXPECT_EQ(w->CountExternalKeypool(), static_cast<unsigned int>(legacy->ExternalPoolCount()));
    EXPECT_GT(w->CountExternalKeypool(), 0u);
    EXPECT_TRUE(w->UsesHDDerivation());

    const CKey key = MasterFrom(5).key;
    EXPECT_TRUE(w->ImportPrivKeyList({{key.GetPubKey().GetID(), key}}, 1234));
    CKey back;
    EXPECT_TRUE(legacy->GetKey(key.GetPubKey().GetID(), back));

    // A new seed's keys carry their origins from the start: its records set the flag that a
    // load would otherwise raise.
    EXPECT_TRUE(w->IsWalletFlagSet(wallet::WALLET_FLAG_KEY_ORIGIN_METADATA));
    // A descriptor-cache upgrade is for descriptor wallets only.
    w->UpgradeAllDescriptorCaches();
    EXPECT_FALSE(w->IsWalletFlagSet(wallet::WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
}

} // namespace
