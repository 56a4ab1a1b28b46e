// Signing through the wallet object: PSBT filling with spent outputs fetched from the chain (and
// the refusal to sign while one is unknown), one signing pass over the keys of several descriptor
// managers, signing the wallet's own transactions, message signing and solving data by script.

#include <wallet/wallet.h>

#include <kernel/chainparams_select.h>
#include <psbt.h>
#include <script/key_io.h>
#include <script/mldsa_spend.h>
#include <test/util/ecc.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using common::PSBTError;
using wallet::CWallet;
using wallet::DescriptorScriptPubKeyMan;
using wallet::WalletDescriptor;

CExtKey MasterFrom(unsigned char byte)
{
    CExtKey key;
    const std::byte seed[16]{std::byte{byte}};
    key.SetMasterSeed(seed);
    return key;
}

std::string Xprv(unsigned char byte) { return EncodeExtendedKey(MasterFrom(byte)); }
std::string Xpub(unsigned char byte) { return EncodeExtendedPubKey(MasterFrom(byte).ToExtPubKey()); }

WalletDescriptor Copy(const DescriptorScriptPubKeyMan& spkm)
{
    LOCK(spkm.m_lock);
    return spkm.CopyWalletDescriptor();
}

CScript ScriptAt(const DescriptorScriptPubKeyMan& spkm, int i)
{
    const WalletDescriptor wd = Copy(spkm);
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (!wd.descriptor->ExpandFromCache(i, wd.cache, scripts, out) || scripts.empty()) return {};
    return scripts.front();
}

COutPoint Outpoint(unsigned char byte, uint32_t n)
{
    return COutPoint{Txid::FromUint256(uint256(std::vector<unsigned char>(32, byte))), n};
}

class WalletSigning : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        m_wallet = test::MakeTestWallet(m_dir / "s", &m_chain, "s");
        m_wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
    }

    /** A registered manager of `text` with the private keys the text holds, topped up to 3. */
    DescriptorScriptPubKeyMan& Add(const std::string& text)
    {
        FlatSigningProvider keys;
        std::string error;
        auto descs = ParseDescriptors(text, keys, error);
        EXPECT_EQ(descs.size(), 1u) << text << ": " << error;
        WalletDescriptor wd{std::shared_ptr<Descriptor>{std::move(descs.at(0))}, 1234, 0, 0, 0};
        auto spkm = std::make_unique<DescriptorScriptPubKeyMan>(*m_wallet, wd, 3);
        for (const auto& [id, key] : keys.key_by_id) EXPECT_TRUE(spkm->LoadPlainKey(id, key));
        // The wallet's lock before the manager's, as in the wallet: the top-up calls back into it.
        EXPECT_TRUE(WITH_LOCK(m_wallet->m_wallet_mutex, return spkm->TopUpKeypool()));
        return Register(std::move(spkm));
    }

    /** A registered manager of `text` (its private keys loaded) whose derived data is `cache`:
     *  how a manager that holds only some keys of a policy knows the other keys' programs. */
    DescriptorScriptPubKeyMan& AddWithCache(const std::string& text, const DescriptorCache& cache)
    {
        FlatSigningProvider keys;
        std::string error;
        auto descs = ParseDescriptors(text, keys, error);
        EXPECT_EQ(descs.size(), 1u) << text << ": " << error;
        WalletDescriptor wd{std::shared_ptr<Descriptor>{std::move(descs.at(0))}, 1234, 0, 3, 0};
        wd.cache = cache;
        auto spkm = std::make_unique<DescriptorScriptPubKeyMan>(*m_wallet, wd, 3);
        // The wallet's lock before the manager's, as in the wallet: the cache's scripts reach it.
        WITH_LOCK(m_wallet->m_wallet_mutex, spkm->ApplyDescriptorCache(cache));
        for (const auto& [id, key] : keys.key_by_id) EXPECT_TRUE(spkm->LoadPlainKey(id, key));
        return Register(std::move(spkm));
    }

    DescriptorScriptPubKeyMan& Register(std::unique_ptr<DescriptorScriptPubKeyMan> spkm)
    {
        DescriptorScriptPubKeyMan& ref = *spkm;
        LOCK(m_wallet->m_wallet_mutex);
        const uint256 id = spkm->GetDescriptorId();
        m_wallet->RegisterKeyManager(id, std::move(spkm));
        return ref;
    }

    test::TempDir m_dir;
    test::FakeChain m_chain;
    std::unique_ptr<CWallet> m_wallet;
};

TEST_F(WalletSigning, FillPsbtFetchesMissingSpentOutputsBeforeSigning)
{
    DescriptorScriptPubKeyMan& spkm = Add("wpkh(" + Xprv(4) + "/0/*)");
    const CScript ours = ScriptAt(spkm, 0);
    const CScript other = ScriptAt(spkm, 1);
    const CScript change = ScriptAt(spkm, 2);
    const COutPoint known = Outpoint(1, 0), unknown = Outpoint(2, 1);

    // Input 0 carries its spent output; input 1 does not, and only the chain may know it.
    const auto make = [&] {
        CMutableTransaction tx;
        tx.vin.emplace_back(known);
        tx.vin.emplace_back(unknown);
        tx.vout.emplace_back(15'000, change);
        PartiallySignedTransaction psbt{tx};
        psbt.inputs[0].witness_utxo = CTxOut{10'000, ours};
        return psbt;
    };

    const struct {
        std::string name;
        bool on_chain;
        bool sign;
        int sighash;
        bool stored_mismatch;
        std::optional<PSBTError> error;
        bool complete;
        int n_signed;
        bool input0_signed;
    } cases[] = {
        {"unknown spent output, signing", false, true, SIGHASH_ALL, false, PSBTError::INPUTS_MISSING, false, 0, false},
        {"unspent on chain, signing", true, true, SIGHASH_ALL, false, std::nullopt, true, 2, true},
        {"unknown spent output, not signing", false, false, SIGHASH_ALL, false, std::nullopt, false, 1, false},
        // The manager stops at input 1 (stored ALL, asked 0); its signature of input 0 stays.
        {"manager error keeps earlier signatures", true, true, 0, true, PSBTError::SIGHASH_VALUE_MISMATCH, false, 0,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_chain.utxos.clear();
        if (c.on_chain) m_chain.utxos[unknown] = Coin{CTxOut{9'000, other}, 5, false};
        PartiallySignedTransaction psbt = make();
        if (c.stored_mismatch) psbt.inputs[1].sighash = SIGHASH_ALL;
        bool complete{!c.complete};
        int n_signed{-1};
        EXPECT_EQ(m_wallet->FillPSBT(psbt, complete, c.sighash, c.sign, /*bip32derivs=*/true, &n_signed), c.error);
        EXPECT_EQ(PSBTInputIsSigned(psbt.inputs[0]), c.input0_signed);
        if (!c.error) {
            EXPECT_EQ(complete, c.complete);
            EXPECT_EQ(n_signed, c.n_signed);
            // Origins and scripts reach the known input and our change whether or not we sign.
            EXPECT_EQ(psbt.outputs[0].bip32_derivs.size(), 1u);
            if (!c.sign) {
                EXPECT_EQ(psbt.inputs[0].bip32_derivs.size(), 1u);
            }
        }
        if (c.error == PSBTError::INPUTS_MISSING) {
            // Refused before any manager was asked: nothing signed, nothing counted.
            EXPECT_EQ(n_signed, 0);
            EXPECT_TRUE(psbt.inputs[0].partial_signatures.empty());
            EXPECT_TRUE(psbt.inputs[0].bip32_derivs.empty());
        }
        if (c.on_chain) {
            // The chain's coin is kept in the PSBT as the input's witness UTXO.
            EXPECT_EQ(psbt.inputs[1].witness_utxo, (CTxOut{9'000, other}));
        } else {
            EXPECT_TRUE(psbt.inputs[1].witness_utxo.IsNull());
        }
        if (!c.sign) {
            EXPECT_TRUE(psbt.inputs[0].partial_signatures.empty() && psbt.inputs[0].final_scriptwitness.IsNull());
        }
    }
}

TEST_F(WalletSigning, FillPsbtSpentCoinOnChainCountsAsUnknown)
{
    DescriptorScriptPubKeyMan& spkm = Add("wpkh(" + Xprv(5) + "/0/*)");
    CMutableTransaction tx;
    tx.vin.emplace_back(Outpoint(3, 0));
    tx.vout.emplace_back(1'000, ScriptAt(spkm, 1));
    PartiallySignedTransaction psbt{tx};
    // A spent coin comes back from the chain with the null amount.
    m_chain.utxos[Outpoint(3, 0)] = Coin{};
    bool complete{true};
    EXPECT_EQ(m_wallet->FillPSBT(psbt, complete, SIGHASH_ALL, /*sign=*/true, false), PSBTError::INPUTS_MISSING);
    EXPECT_TRUE(psbt.inputs[0].witness_utxo.IsNull());
}

TEST_F(WalletSigning, PolicyWithKeysInTwoManagersCompletesInOnePass)
{
    // The full policy derives every key's program; the two managers below hold one key each and
    // know the others' programs from that cache.
    DescriptorCache full_cache;
    CScript full_script;
    {
        FlatSigningProvider keys;
        std::string error;
        auto descs = ParseDescriptors("mldsapolicy87(2," + Xprv(1) + "/0/*," + Xprv(2) + "/0/*," + Xprv(3) + "/0/*)",
                                      keys, error);
        ASSERT_EQ(descs.size(), 1u) << error;
        WalletDescriptor wd{std::shared_ptr<Descriptor>{std::move(descs[0])}, 1234, 0, 0, 0};
        DescriptorScriptPubKeyMan builder{*m_wallet, wd, 3};
        for (const auto& [id, key] : keys.key_by_id) ASSERT_TRUE(builder.LoadPlainKey(id, key));
        ASSERT_TRUE(builder.TopUpKeypool());
        const WalletDescriptor built = Copy(builder);
        full_cache = built.cache;
        full_script = ScriptAt(builder, 1);
        m_wallet->ForgetScriptsOf(&builder);
    }
    ASSERT_FALSE(full_script.empty());
    // Different origins make two descriptors (two ids) over the same scripts.
    DescriptorScriptPubKeyMan& first =
        AddWithCache("mldsapolicy87(2," + Xprv(1) + "/0/*," + Xpub(2) + "/0/*," + Xpub(3) + "/0/*)", full_cache);
    DescriptorScriptPubKeyMan& second = AddWithCache(
        "mldsapolicy87(2,[00000001]" + Xpub(1) + "/0/*," + Xprv(2) + "/0/*," + Xpub(3) + "/0/*)", full_cache);
    ASSERT_NE(first.GetDescriptorId(), second.GetDescriptorId());
    ASSERT_EQ(ScriptAt(first, 1), full_script);
    ASSERT_EQ(ScriptAt(second, 1), full_script);

    CMutableTransaction tx;
    tx.vin.emplace_back(Outpoint(6, 0));
    tx.vout.emplace_back(40'000, CScript() << OP_RETURN);
    const std::map<COutPoint, Coin> coins{{Outpoint(6, 0), Coin{CTxOut{50'000, full_script}, 10, false}}};

    for (const DescriptorScriptPubKeyMan* alone : {&first, &second}) {
        CMutableTransaction partial = tx;
        std::map<int, bilingual_str> errors;
        EXPECT_FALSE(alone->SignInputs(partial, coins, SIGHASH_ALL, errors));
        EXPECT_EQ(errors.size(), 1u);
    }
    std::map<int, bilingual_str> errors;
    LOCK(m_wallet->m_wallet_mutex);
    EXPECT_TRUE(m_wallet->SignInputs(tx, coins, SIGHASH_ALL, errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(tx.vin[0].scriptWitness.IsNull());
}

TEST_F(WalletSigning, FillPsbtOfMlDsaInputsGivesTheSameBytesAndChecksEachSignatureOnce)
{
    DescriptorScriptPubKeyMan& single = Add("mldsa87(" + Xprv(4) + "/0/*)");
    DescriptorScriptPubKeyMan& policy =
        Add("mldsapolicy87(2," + Xprv(5) + "/0/*," + Xprv(6) + "/0/*," + Xprv(7) + "/0/*)");
    CMutableTransaction tx;
    for (uint32_t n = 0; n < 3; ++n) tx.vin.emplace_back(Outpoint(8, n));
    tx.vout.emplace_back(20'000, ScriptAt(single, 2));
    PartiallySignedTransaction unsigned_psbt{tx};
    unsigned_psbt.inputs[0].witness_utxo = CTxOut{10'000, ScriptAt(single, 0)};
    unsigned_psbt.inputs[1].witness_utxo = CTxOut{10'000, ScriptAt(single, 1)};
    unsigned_psbt.inputs[2].witness_utxo = CTxOut{10'000, ScriptAt(policy, 0)};
    // One for each single key and two for the 2-of-3 policy.
    constexpr uint64_t SIGNATURES{4};

    const auto fill = [&](PartiallySignedTransaction& psbt, bool& complete) {
        const uint64_t before = MlDsaVerificationsOnThisThread();
        EXPECT_EQ(m_wallet->FillPSBT(psbt, complete, SIGHASH_ALL, /*sign=*/true, /*bip32derivs=*/false), std::nullopt);
        return MlDsaVerificationsOnThisThread() - before;
    };
    // The first fill derives every key pair and expands its public key, the second signs from
    // the kept ones, the third expands the public keys again, the fourth derives the pairs again
    // after the kept secrets went: the same bytes each time, and each signature verified once
    // although the completeness test asks again.
    ForgetMlDsaSignerKeys();
    std::optional<std::string> first;
    for (const std::string step : {"derived", "kept", "expanded again", "derived again"}) {
        SCOPED_TRACE(step);
        if (step == "expanded again") ForgetMlDsaSignerKeys();
        if (step == "derived again") {
            single.WipeCachedKeys();
            policy.WipeCachedKeys();
        }
        PartiallySignedTransaction psbt = unsigned_psbt;
        bool complete{false};
        EXPECT_EQ(fill(psbt, complete), SIGNATURES);
        EXPECT_TRUE(complete);
        // An expanded public key for every key pair derived (the two single keys and all three of
        // the policy), but only for the four keys that signed once the pairs were kept.
        EXPECT_EQ(MlDsa87SignerKeysKept(), step == "expanded again" ? SIGNATURES : SIGNATURES + 1);
        const std::string bytes = EncodeBase64Psbt(psbt);
        if (!first) first = bytes;
        EXPECT_EQ(bytes, *first);
    }

    // Signatures a fill did not make, even an earlier fill's, are verified afresh: a broken one
    // leaves the PSBT incomplete.
    PartiallySignedTransaction psbt = unsigned_psbt;
    bool complete{false};
    fill(psbt, complete);
    ASSERT_TRUE(complete);
    psbt.inputs[0].final_scriptwitness.stack.at(1).at(10) ^= 1;
    EXPECT_EQ(fill(psbt, complete), SIGNATURES);
    EXPECT_FALSE(complete);
}

TEST_F(WalletSigning, OwnTransactionsMessagesAndSolvingData)
{
    DescriptorScriptPubKeyMan& spkm = Add("wpkh(" + Xprv(8) + "/0/*)");
    const CScript ours = ScriptAt(spkm, 0);
    const CScript foreign = ScriptForDestination(WitnessV0KeyHash{MasterFrom(9).key.GetPubKey()});

    // A confirmed wallet transaction paying us.
    CMutableTransaction funding;
    funding.vin.emplace_back(Outpoint(7, 0));
    funding.vout.emplace_back(20'000, ours);
    const CTransactionRef funding_tx = MakeTransactionRef(funding);
    {
        LOCK(m_wallet->m_wallet_mutex);
        m_wallet->mapWallet.emplace(funding_tx->GetHash().ToUint256(),
                                    wallet::CWalletTx{funding_tx, wallet::TxStateConfirmed{uint256{}, 100, 0}});
    }

    const struct {
        std::string name;
        COutPoint prevout;
        bool signs;
    } cases[] = {
        {"spends a wallet transaction", COutPoint{funding_tx->GetHash(), 0}, true},
        {"index past the outputs", COutPoint{funding_tx->GetHash(), 1}, false},
        {"spends an unknown transaction", Outpoint(9, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CMutableTransaction tx;
        tx.vin.emplace_back(COutPoint{funding_tx->GetHash(), 0});
        tx.vin.emplace_back(c.prevout);
        if (c.signs) tx.vin.pop_back();
        tx.vout.emplace_back(19'000, foreign);
        LOCK(m_wallet->m_wallet_mutex);
        EXPECT_EQ(m_wallet->SignTransactionInPlace(tx), c.signs);
        // Nothing is signed unless every input spends a wallet transaction.
        EXPECT_EQ(!tx.vin[0].scriptWitness.IsNull(), c.signs);
    }

    CTxDestination our_dest, foreign_dest;
    ASSERT_TRUE(ExtractDestination(ours, our_dest));
    ASSERT_TRUE(ExtractDestination(foreign, foreign_dest));
    std::string signature;
    EXPECT_EQ(m_wallet->SignMessageWithKey(MessageSignatureFormat::SIMPLE, "hello", foreign_dest, signature),
              SigningResult::KEY_NOT_AVAILABLE);
    EXPECT_TRUE(signature.empty());
    EXPECT_EQ(m_wallet->SignMessageWithKey(MessageSignatureFormat::SIMPLE, "hello", our_dest, signature),
              SigningResult::OK);
    EXPECT_FALSE(signature.empty());

    LOCK(m_wallet->m_wallet_mutex);
    EXPECT_NE(m_wallet->SolvingDataForScript(ours), nullptr);
    EXPECT_EQ(m_wallet->SolvingDataForScript(foreign), nullptr);
}

} // namespace
