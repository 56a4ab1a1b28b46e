// Worst-case signed sizes: ML-DSA inputs from the parameter sets alone, descriptor-based input
// weights with and without signature grinding, whole transactions (witness marker, legacy inputs
// in witness transactions, caller weights, unsizeable inputs), recipients' outputs, and real
// signed transactions of every default output type and of ML-DSA policies measured against the
// estimate.

#include <wallet/spend.h>

#include <consensus/min_fee.h>
#include <kernel/chainparams_select.h>
#include <policy/policy.h>
#include <script/modernsig.h>
#include <test/util/ecc.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_spend.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using wallet::CCoinControl;

uint256 Hash(uint8_t n)
{
    uint256 h;
    *h.begin() = n;
    *(h.begin() + 1) = 0x5c;
    return h;
}

constexpr int ML_DSA_44{1};
constexpr int ML_DSA_87{2};

CScript PolicyScript(uint8_t k, size_t n, int kind)
{
    std::vector<uint256> hashes;
    for (size_t i = 0; i < n; ++i) hashes.push_back(Hash(static_cast<uint8_t>(i + 1)));
    return *MlDsaPolicyScript(k, hashes.data(), n, 1, kind);
}

std::string PubHex(unsigned char byte) { return HexStr(test::FixedExtKey(byte).key.GetPubKey()); }

std::unique_ptr<Descriptor> Parse(const std::string& text)
{
    FlatSigningProvider keys;
    std::string error;
    auto descs = ParseDescriptors(text, keys, error);
    EXPECT_EQ(descs.size(), 1u) << text << ": " << error;
    return descs.empty() ? nullptr : std::move(descs[0]);
}

/** The weight an output adds: 4 × (8 value bytes + script length prefix + script). */
int64_t OutputWeight(const CScript& script) { return 4 * (8 + 1 + static_cast<int64_t>(script.size())); }

TEST(WalletSpendSize, MlDsaInputsAreSizedFromTheParameterSetAlone)
{
    const struct {
        std::string name;
        CScript script;
        std::optional<int64_t> weight;
    } cases[] = {
        {"ML-DSA-87 key", MlDsaKeyScript(Hash(1), 1, ML_DSA_87), 7390},
        {"ML-DSA-44 key", MlDsaKeyScript(Hash(1), 1, ML_DSA_44), 3903},
        {"three ML-DSA-44 policy keys", PolicyScript(2, 3, ML_DSA_44), 164 + 1 + 3 * 3735},
        {"one ML-DSA-87 policy key", PolicyScript(1, 1, ML_DSA_87), 164 + 1 + 7222},
        {"twelve ML-DSA-87 policy keys", PolicyScript(1, 12, ML_DSA_87), 164 + 1 + 12 * 7222},
        {"unknown version", MlDsaKeyScript(Hash(1), 2, ML_DSA_44), std::nullopt},
        {"unknown kind", MlDsaKeyScript(Hash(1), 1, 3), std::nullopt},
        {"witness key hash", CScript() << OP_0 << std::vector<unsigned char>(20, 1), std::nullopt},
        {"empty", CScript(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wallet::MlDsaInputWeight(c.script), c.weight);
        // Without any solving data the same figure gives the input's virtual size.
        const int vsize = wallet::MaxSignedInputSize(CTxOut{1000, c.script}, COutPoint{}, nullptr, true, nullptr);
        EXPECT_EQ(vsize, c.weight ? static_cast<int>((*c.weight + 3) / 4) : -1);
    }
    EXPECT_EQ(wallet::MaxSignedInputSize(CTxOut{1, MlDsaKeyScript(Hash(2), 1, ML_DSA_87)}, COutPoint{}, nullptr, true,
                                         nullptr),
              1848);
}

TEST(WalletSpendSize, DescriptorWeightsFollowTheirKindAndSignatureAssumption)
{
    EnsureEccStarted();
    ChooseChainParams(ChainType::REGTEST);
    const std::string a = PubHex(1), b = PubHex(2), c = PubHex(3);
    const struct {
        std::string descriptor;
        int64_t ground, largest;
        bool witness_byte; // a legacy input carries an empty witness in a witness transaction
    } cases[] = {
        // A low-R signature with its sighash byte is 71 bytes, any low-S one at most 72: pushed,
        // with the pushed 33-byte key, in witness weight, + 164 + one stack count byte.
        {"wpkh(" + a + ")", 1 + 71 + 1 + 33 + 165, 1 + 72 + 1 + 33 + 165, false},
        // The same in the signature script: × 4, with its one-byte length prefix.
        {"pkh(" + a + ")", 4 * 106 + 164, 4 * 107 + 164, true},
        // A 23-byte signature script pushing the 22-byte program, then the witness.
        {"sh(wpkh(" + a + "))", 4 * 23 + 106 + 165, 4 * 23 + 107 + 165, false},
        {"mldsa87(" + a + ")", 7390, 7390, false},
        {"mldsa(" + a + ")", 3903, 3903, false},
        {"mldsapolicy(2," + a + "," + b + "," + c + ")", 11370, 11370, false},
        {"mldsapolicy87(1," + a + "," + b + ")", 164 + 1 + 2 * 7222, 164 + 1 + 2 * 7222, false},
    };
    const COutPoint external{Txid::FromUint256(Hash(9)), 1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.descriptor);
        const auto desc = Parse(c.descriptor);
        ASSERT_NE(desc, nullptr);
        const int64_t witness_byte = c.witness_byte ? 1 : 0;
        EXPECT_EQ(wallet::MaxInputWeightForDescriptor(*desc, std::nullopt, nullptr, false, true), c.ground);
        EXPECT_EQ(wallet::MaxInputWeightForDescriptor(*desc, std::nullopt, nullptr, true, true), c.ground + witness_byte);
        // A wallet that cannot grind assumes the largest signatures.
        EXPECT_EQ(wallet::MaxInputWeightForDescriptor(*desc, std::nullopt, nullptr, false, false), c.largest);

        // So does any caller that includes watch-only coins, and an external input.
        CCoinControl watching;
        watching.m_include_watching = true;
        EXPECT_EQ(wallet::MaxInputWeightForDescriptor(*desc, std::nullopt, &watching, false, true), c.largest);
        CCoinControl with_external;
        with_external.SelectInput(external).SetTxOut(CTxOut{1000, CScript() << OP_TRUE});
        EXPECT_EQ(wallet::MaxInputWeightForDescriptor(*desc, CTxIn{external}, &with_external, false, true), c.largest);
        EXPECT_EQ(wallet::MaxInputWeightForDescriptor(*desc, CTxIn{COutPoint{Txid::FromUint256(Hash(8)), 0}},
                                                      &with_external, false, true),
                  c.ground);
    }

    // A descriptor that cannot be satisfied gives no weight.
    const auto raw = Parse("raw(51)");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(wallet::MaxInputWeightForDescriptor(*raw, std::nullopt, nullptr, true, true), std::nullopt);
}

TEST(WalletSpendSize, RecipientOutputsAreSizedAndTestedForDust)
{
    ChooseChainParams(ChainType::REGTEST);
    const CTxDestination wpkh = WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 7)}};
    EXPECT_EQ(wallet::RecipientOutputSize({wpkh, 1000, false}), 8u + 1 + 22);
    CTxDestination mldsa;
    ASSERT_TRUE(ExtractDestination(MlDsaKeyScript(Hash(3), 1, ML_DSA_87), mldsa));
    EXPECT_EQ(wallet::RecipientOutputSize({mldsa, 1000, false}), 8u + 1 + 36);

    const CFeeRate dust_rate{3000};
    const CAmount threshold = DustThreshold(CTxOut{0, ScriptForDestination(wpkh)}, dust_rate);
    ASSERT_GT(threshold, 0);
    EXPECT_TRUE(wallet::IsRecipientOutputDust({wpkh, threshold - 1, false}, dust_rate));
    EXPECT_FALSE(wallet::IsRecipientOutputDust({wpkh, threshold, false}, dust_rate));
}

class WalletSpendTxSize : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        w = test::MakeTestWallet(m_dir / "w", &chain, "w");
        w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
    }

    /** A wallet transaction paying `script` with `value` at output 0. */
    COutPoint Fund(const CScript& script, CAmount value = 100'000)
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Hash(static_cast<uint8_t>(m_funded + 100))), 0});
        mtx.vout.emplace_back(value, script);
        mtx.nLockTime = ++m_funded;
        const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
        test::PutWalletTx(*w, tx, wallet::TxStateInMempool{});
        return COutPoint{tx->GetHash(), 0};
    }

    static CMutableTransaction Spending(const std::vector<COutPoint>& prevouts, const std::vector<CScript>& outputs)
    {
        CMutableTransaction mtx;
        for (const COutPoint& p : prevouts) mtx.vin.emplace_back(p);
        for (const CScript& s : outputs) mtx.vout.emplace_back(1000, s);
        return mtx;
    }

    test::TempDir m_dir;
    test::FakeChain chain;
    std::unique_ptr<wallet::CWallet> w;
    int m_funded{0};
};

TEST_F(WalletSpendTxSize, WholeTransactionsAddHeaderMarkerOutputsAndInputs)
{
    auto& wpkh = test::AddDescriptorManager(*w, "wpkh(" + test::FixedXprv(1) + "/0/*)");
    auto& pkh = test::AddDescriptorManager(*w, "pkh(" + test::FixedXprv(2) + "/0/*)");
    const CScript pay_wpkh = test::ScriptAt(wpkh, 0), pay_pkh = test::ScriptAt(pkh, 0);
    const CScript out_a = test::ScriptAt(wpkh, 1), out_b = CScript() << OP_RETURN;
    const COutPoint w1 = Fund(pay_wpkh), w2 = Fund(pay_wpkh), l1 = Fund(pay_pkh), l2 = Fund(pay_pkh);
    const int64_t header = 4 * (4 + 4 + 1 + 1);
    const int64_t outputs = OutputWeight(out_a) + OutputWeight(out_b);

    LOCK(w->m_wallet_mutex);
    // One witness input: the marker and flag, and the input's weight with ground signatures.
    auto size = wallet::CalculateMaximumSignedTxSize(CTransaction{Spending({w1}, {out_a, out_b})}, *w, nullptr);
    EXPECT_EQ(size.weight, header + 2 + outputs + 271);
    EXPECT_EQ(size.vsize, (size.weight + 3) / 4);

    // Legacy inputs only: no marker, no empty witnesses.
    size = wallet::CalculateMaximumSignedTxSize(CTransaction{Spending({l1, l2}, {out_a, out_b})}, *w, nullptr);
    EXPECT_EQ(size.weight, header + outputs + 2 * 588);

    // A legacy input among witness inputs carries its empty witness.
    size = wallet::CalculateMaximumSignedTxSize(CTransaction{Spending({w1, l1, w2}, {out_a, out_b})}, *w, nullptr);
    EXPECT_EQ(size.weight, header + 2 + outputs + 271 + 589 + 271);

    // With watch-only coins included every input is sized with the largest signatures.
    CCoinControl watching;
    watching.m_include_watching = true;
    size = wallet::CalculateMaximumSignedTxSize(CTransaction{Spending({w1, l1}, {out_a, out_b})}, *w, &watching);
    EXPECT_EQ(size.weight, header + 2 + outputs + 272 + 593);

    // A caller's weight wins even where the wallet could size the input itself.
    CCoinControl weighed;
    weighed.SetInputWeight(w1, 400);
    size = wallet::CalculateMaximumSignedTxSize(CTransaction{Spending({w1, w2}, {out_a, out_b})}, *w, &weighed);
    EXPECT_EQ(size.weight, header + 2 + outputs + 400 + 271);
}

TEST_F(WalletSpendTxSize, InputsThatCannotBeSizedMakeTheWholeAnswerUnknown)
{
    auto& wpkh = test::AddDescriptorManager(*w, "wpkh(" + test::FixedXprv(1) + "/0/*)");
    const COutPoint own = Fund(test::ScriptAt(wpkh, 0));
    const COutPoint foreign{Txid::FromUint256(Hash(200)), 0};
    const CScript out = CScript() << OP_RETURN;
    LOCK(w->m_wallet_mutex);

    const struct {
        std::string name;
        COutPoint prevout;
        std::optional<CTxOut> external;
    } cases[] = {
        {"held by neither the wallet nor the caller", foreign, std::nullopt},
        {"an index beyond the wallet transaction's outputs", COutPoint{own.hash, 5}, std::nullopt},
        {"a caller's output nothing can solve", foreign, CTxOut{1000, CScript() << OP_TRUE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CCoinControl cc;
        if (c.external) cc.SelectInput(c.prevout).SetTxOut(*c.external);
        const auto size = wallet::CalculateMaximumSignedTxSize(CTransaction{Spending({own, c.prevout}, {out})}, *w, &cc);
        EXPECT_EQ(size.vsize, -1);
        EXPECT_EQ(size.weight, -1);
    }

    // The explicit form refuses a list of spent outputs that does not match the inputs.
    const auto size = wallet::CalculateMaximumSignedTxSize(CTransaction{Spending({own}, {out})}, *w,
                                                           std::vector<CTxOut>{}, nullptr);
    EXPECT_EQ(size.weight, -1);
}

TEST_F(WalletSpendTxSize, ForeignInputsAreSizedOnlyFromTheCallersData)
{
    const CScript out = CScript() << OP_RETURN;
    const int64_t header = 4 * (4 + 4 + 1 + 1) + 2 + OutputWeight(out);
    const CKey key = test::FixedExtKey(5).key;
    const CPubKey pub = key.GetPubKey();
    LOCK(w->m_wallet_mutex);

    // An ML-DSA-87 output the wallet knows nothing of: the parameter set's figure.
    const COutPoint mldsa{Txid::FromUint256(Hash(201)), 0};
    const CScript mldsa_script = MlDsaKeyScript(Hash(50), 1, ML_DSA_87);
    CCoinControl cc;
    cc.SelectInput(mldsa).SetTxOut(CTxOut{5000, mldsa_script});
    auto size = wallet::CalculateMaximumSignedTxSize(CTransaction{Spending({mldsa}, {out})}, *w, &cc);
    EXPECT_EQ(size.weight, header + 7390);
    EXPECT_EQ(size.vsize, (header + 7390 + 3) / 4);

    // A key-hash output with the caller's public key: sized, with the largest signature.
    const COutPoint keyed{Txid::FromUint256(Hash(202)), 0};
    cc.SelectInput(keyed).SetTxOut(CTxOut{5000, ScriptForDestination(WitnessV0KeyHash{pub})});
    size = wallet::CalculateMaximumSignedTxSize(CTransaction{Spending({keyed}, {out})}, *w, &cc);
    EXPECT_EQ(size.weight, -1); // no public key known yet
    cc.m_solving_data.pubkey_by_id[pub.GetID()] = pub;
    size = wallet::CalculateMaximumSignedTxSize(CTransaction{Spending({keyed}, {out})}, *w, &cc);
    EXPECT_EQ(size.weight, header + 272);
}

TEST_F(WalletSpendTxSize, CallersMlDsaKeysAreBoundToTheScriptsKeyHash)
{
    const CPubKey pub = test::FixedExtKey(6).key.GetPubKey();
    const CScript script = MlDsaKeyScript(Hash(60), 1, ML_DSA_44);
    LOCK(w->m_wallet_mutex);

    CCoinControl cc;
    cc.m_solving_data.pubkey_by_id[pub.GetID()] = pub;
    auto desc = wallet::DescriptorForScript(*w, &cc, script);
    EXPECT_TRUE(!desc || desc->ToString().find("mldsa(") == std::string::npos);

    // An unbound key of the script's kind describes the script; an entry already stored under
    // the hash is kept over the caller's unbound ones.
    cc.m_solving_data.mldsa_unbound_keys.push_back(ModernKeyEntry{ML_DSA_44, pub.GetID()});
    desc = wallet::DescriptorForScript(*w, &cc, script);
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->GetOutputType(), OutputType::MLDSA44);
    EXPECT_TRUE(desc->ToString().starts_with("mldsa(" + HexStr(pub)));

    FlatSigningProvider provider;
    const ModernKeyEntry stored{ML_DSA_87, CKeyID{uint160{std::vector<unsigned char>(20, 1)}}};
    provider.mldsa_key_entries[Hash(60)] = stored;
    provider.mldsa_unbound_keys = {ModernKeyEntry{ML_DSA_44, pub.GetID()}, ModernKeyEntry{ML_DSA_87, pub.GetID()}};
    wallet::BindMlDsaKeyEntries(provider, script);
    EXPECT_EQ(provider.mldsa_key_entries.at(Hash(60)), stored);
    provider.mldsa_key_entries.clear();
    wallet::BindMlDsaKeyEntries(provider, script);
    EXPECT_EQ(provider.mldsa_key_entries.at(Hash(60)), (ModernKeyEntry{ML_DSA_44, pub.GetID()}));
    // Nothing is bound for a script that is not a single ML-DSA key.
    provider.mldsa_key_entries.clear();
    wallet::BindMlDsaKeyEntries(provider, PolicyScript(1, 2, ML_DSA_44));
    EXPECT_TRUE(provider.mldsa_key_entries.empty());
}

// The estimate is only useful if no signed transaction ever exceeds it: sign real transactions
// of each kind and check the signed weight against it, and the fee paid on the estimate against
// the consensus minimum and the 84 floor on the real size.
TEST_F(WalletSpendTxSize, SignedTransactionsNeverExceedTheEstimate)
{
    const std::string x1 = test::FixedXprv(11), x2 = test::FixedXprv(12), x3 = test::FixedXprv(13);
    const struct {
        std::string descriptor;
        int64_t slack_per_input; // how far below the estimate a signature may come out
    } kinds[] = {
        {"wpkh(" + x1 + "/0/*)", 4},
        {"pkh(" + x1 + "/1/*)", 16},
        {"sh(wpkh(" + x1 + "/2/*))", 4},
        {"mldsa87(" + x1 + "/3/*)", 0},
        {"mldsa(" + x1 + "/4/*)", 0},
        // A policy is estimated with every key slot filled; fewer signers leave slots empty.
        {"mldsapolicy87(2," + x1 + "/5/*," + x2 + "/5/*," + x3 + "/5/*)", 7222},
        {"mldsapolicy(3," + x1 + "/6/*," + x2 + "/6/*," + x3 + "/6/*)", 0},
        {"mldsapolicy(1," + x1 + "/7/*," + x2 + "/7/*)", 3735},
    };
    std::vector<wallet::DescriptorScriptPubKeyMan*> managers;
    for (const auto& k : kinds) managers.push_back(&test::AddDescriptorManager(*w, k.descriptor, 2));

    const std::vector<CScript> outputs{test::ScriptAt(*managers[0], 1), test::ScriptAt(*managers[3], 1)};
    w->m_fallback_fee = CFeeRate{0};

    const auto check = [&](const std::vector<size_t>& kinds_spent) {
        int64_t slack = 0;
        for (size_t k : kinds_spent) slack += kinds[k].slack_per_input;
        std::vector<COutPoint> prevouts;
        std::vector<CTxOut> spent;
        std::map<COutPoint, Coin> coins;
        for (size_t i = 0; i < kinds_spent.size(); ++i) {
            const CScript script = test::ScriptAt(*managers[kinds_spent[i]], static_cast<int>(i % 2));
            prevouts.push_back(Fund(script, 100'000 + static_cast<CAmount>(i)));
            spent.emplace_back(100'000 + static_cast<CAmount>(i), script);
            coins.emplace(prevouts.back(), Coin{spent.back(), 1, false});
        }
        CMutableTransaction mtx = Spending(prevouts, outputs);
        LOCK(w->m_wallet_mutex);
        const wallet::TxSize estimate = wallet::CalculateMaximumSignedTxSize(CTransaction{mtx}, *w, nullptr);
        ASSERT_GT(estimate.weight, 0);
        EXPECT_EQ(estimate.weight, wallet::CalculateMaximumSignedTxSize(CTransaction{mtx}, *w, spent, nullptr).weight);

        for (auto* spkm : managers) {
            std::map<int, bilingual_str> errors;
            // Each manager signs the inputs it can; the check below sees that every one is signed.
            (void)spkm->SignInputs(mtx, coins, SIGHASH_DEFAULT, errors);
        }
        for (const CTxIn& in : mtx.vin) ASSERT_FALSE(in.scriptSig.empty() && in.scriptWitness.IsNull());
        const CTransaction signed_tx{mtx};
        const int64_t weight = GetTransactionWeight(signed_tx);
        const int64_t vsize = (weight + 3) / 4;
        EXPECT_LE(weight, estimate.weight);
        EXPECT_GE(weight, estimate.weight - slack);

        CCoinControl cc; // no estimate and no fallback: the consensus minimum alone
        EXPECT_GE(wallet::MinimumTxFee(*w, static_cast<uint32_t>(estimate.vsize), cc, nullptr), ConsensusMinFee(weight / 4));
        cc.m_fee_rate = wallet::MIN_WALLET_CHOSEN_FEERATE;
        EXPECT_GE(wallet::MinimumTxFee(*w, static_cast<uint32_t>(estimate.vsize), cc, nullptr),
                  CFeeRate{84}.FeeForSize(static_cast<uint32_t>(vsize)));
    };

    for (size_t k = 0; k < std::size(kinds); ++k) {
        SCOPED_TRACE(kinds[k].descriptor);
        check({k, k});
    }
    SCOPED_TRACE("every kind in one transaction");
    check({0, 1, 2, 3, 4, 5, 6, 7});
}

} // namespace
