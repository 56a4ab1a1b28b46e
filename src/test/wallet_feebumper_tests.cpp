// Fee bumping: the signature weighing of foreign inputs, the preconditions in their order, the
// new rate with and without the caller's choice, which outputs are paid again, and committing.

#include <wallet/feebumper.h>

#include <policy/policy.h>
#include <test/util/wallet_send.h>
#include <util/check.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using wallet::CCoinControl;
using wallet::feebumper::BumpResult;

/** Answers every check as told and counts the ECDSA checks it was asked. */
class AnsweringChecker : public BaseSignatureChecker
{
public:
    bool ecdsa{true};
    bool witness_spend{true};
    bool lock_time{true};
    mutable int ecdsa_calls{0};

    bool CheckECDSASignature(const std::vector<unsigned char>&, const std::vector<unsigned char>&, const CScript&,
                             SigVersion, SighashRules) const override
    {
        ++ecdsa_calls;
        return ecdsa;
    }
    bool CheckLockTime(const CScriptNum&) const override { return lock_time; }
    bool CheckUnifiedWitnessKeySpend(std::span<const unsigned char>,
                                     const std::vector<std::vector<unsigned char>>&) const override
    {
        return witness_spend;
    }
};

TEST(WalletFeeBumpWeights, SignaturesAreWeighedByTheirVersion)
{
    struct Case {
        size_t size;
        SigVersion version;
        int32_t count;
        int64_t weight;
        int64_t allowance; // 72 × count − weight
    };
    for (const Case& c : std::vector<Case>{{71, SigVersion::BASE, 4, 284, 4},
                                           {72, SigVersion::BASE, 4, 288, 0},
                                           {70, SigVersion::WITNESS_V0, 1, 70, 2},
                                           {72, SigVersion::WITNESS_V0, 1, 72, 0}}) {
        SCOPED_TRACE(c.size);
        wallet::feebumper::SignatureWeights weights;
        weights.AddSigWeight(c.size, c.version);
        EXPECT_EQ(weights.m_count, c.count);
        EXPECT_EQ(weights.m_weight, c.weight);
        EXPECT_EQ(wallet::feebumper::MAX_WEIGHED_SIGNATURE_SIZE * weights.m_count - weights.m_weight, c.allowance);
    }
    AssertionsThrowForTesting throws;
    wallet::feebumper::SignatureWeights weights;
    EXPECT_THROW(weights.AddSigWeight(64, SigVersion::TAPROOT), NonFatalCheckError);
}

TEST(WalletFeeBumpWeights, CheckerCountsValidSignaturesAndForwardsTheRest)
{
    AnsweringChecker inner;
    wallet::feebumper::SignatureWeights weights;
    const wallet::feebumper::SignatureWeightChecker checker{weights, inner};
    const std::vector<unsigned char> sig(71, 0x30), key(33, 0x02);

    EXPECT_TRUE(checker.CheckECDSASignature(sig, key, CScript(), SigVersion::BASE, SighashRules::UNIFIED_ON));
    inner.ecdsa = false;
    EXPECT_FALSE(checker.CheckECDSASignature(sig, key, CScript(), SigVersion::BASE, SighashRules::UNIFIED_ON));
    EXPECT_EQ(weights.m_count, 4);
    EXPECT_EQ(weights.m_weight, 284);

    // A P2WPKH spend is judged in one call; its signature is still counted, once.
    inner.ecdsa = true;
    const std::vector<unsigned char> program(20, 1);
    EXPECT_TRUE(checker.CheckUnifiedWitnessKeySpend(program, {sig, key}));
    EXPECT_EQ(weights.m_count, 5);
    EXPECT_EQ(weights.m_weight, 284 + 71);
    // Other shapes are not counted but still answered by the wrapped checker.
    inner.witness_spend = false;
    const int calls = inner.ecdsa_calls;
    EXPECT_FALSE(checker.CheckUnifiedWitnessKeySpend(std::vector<unsigned char>(32, 1), {sig, key}));
    EXPECT_FALSE(checker.CheckUnifiedWitnessKeySpend(program, {sig, key, key}));
    EXPECT_EQ(inner.ecdsa_calls, calls);
    EXPECT_EQ(weights.m_count, 5);

    EXPECT_TRUE(checker.CheckLockTime(CScriptNum{5}));
    inner.lock_time = false;
    EXPECT_FALSE(checker.CheckLockTime(CScriptNum{5}));
    EXPECT_FALSE(checker.CheckSequence(CScriptNum{5}));
}

class WalletFeeBump : public test::SendFixture
{
protected:
    /** An unsigned transaction in the pool spending `inputs` and paying `outputs`. */
    CTransactionRef Spend(const std::vector<COutPoint>& inputs, const std::vector<CTxOut>& outputs,
                          wallet::TxState state = wallet::TxStateInMempool{})
    {
        CMutableTransaction mtx;
        for (const COutPoint& in : inputs) mtx.vin.emplace_back(in, CScript(), 0xFFFFFFFD);
        mtx.vout = outputs;
        mtx.nLockTime = ++m_n;
        CTransactionRef tx = MakeTransactionRef(std::move(mtx));
        test::PutWalletTx(*w, tx, state, 2000 + m_n);
        if (std::holds_alternative<wallet::TxStateInMempool>(state)) chain.mempool.insert(tx->GetHash());
        return tx;
    }

    /** A pool transaction spending a fresh 1,000,000-token coin: 500,000 to outside and the rest,
     *  less a fee of exactly `rate` per 1,000 vB of its size, to the wallet's change script. */
    CTransactionRef PaymentAt(CAmount rate)
    {
        const CTransactionRef coin = Fund({CTxOut{1'000'000, test::ScriptAt(*bech32, 0)}});
        CMutableTransaction probe;
        probe.vin.emplace_back(COutPoint{coin->GetHash(), 0}, CScript(), 0xFFFFFFFD);
        probe.vout = {CTxOut{500'000, ScriptForDestination(Outside(1))}, CTxOut{0, test::ScriptAt(*bech32, 39)}};
        const int64_t vsize = GetTransactionVirtualSize(CTransaction{probe}, 0, 0);
        const CAmount fee = vsize * rate / 1000;
        return Spend({COutPoint{coin->GetHash(), 0}},
                     {CTxOut{500'000, ScriptForDestination(Outside(1))}, CTxOut{500'000 - fee, test::ScriptAt(*bech32, 39)}});
    }

    struct Bump {
        BumpResult result;
        std::vector<bilingual_str> errors;
        CAmount old_fee{0};
        CAmount new_fee{0};
        CMutableTransaction mtx;
        std::string Error() const { return errors.empty() ? std::string{} : errors.front().original; }
    };

    Bump Create(const Txid& txid, const CCoinControl& cc = {}, bool require_mine = true,
                const std::vector<CTxOut>& outputs = {}, std::optional<uint32_t> change_index = std::nullopt)
    {
        Bump b;
        b.result = wallet::feebumper::CreateFeeRateBump(*w, txid, cc, b.errors, b.old_fee, b.new_fee, b.mtx,
                                                        require_mine, outputs, change_index);
        return b;
    }

    int64_t EstimatedVsize(const CMutableTransaction& mtx)
    {
        LOCK(w->m_wallet_mutex);
        return wallet::CalculateMaximumSignedTxSize(CTransaction{mtx}, *w, nullptr).vsize;
    }
};

TEST_F(WalletFeeBump, PreconditionsInTheirOrder)
{
    const CTransactionRef parent = PaymentAt(10'000);
    // A child in the wallet and one in the pool: the wallet's is reported.
    chain.with_mempool_descendants.insert(parent->GetHash());
    const CTransactionRef child = Spend({COutPoint{parent->GetHash(), 1}}, {CTxOut{400'000, test::ScriptAt(*bech32, 2)}});
    Bump b = Create(parent->GetHash());
    EXPECT_EQ(b.result, BumpResult::INVALID_PARAMETER);
    EXPECT_EQ(b.Error(), "Transaction has descendants in the wallet");

    const CTransactionRef pooled = PaymentAt(10'000);
    chain.with_mempool_descendants.insert(pooled->GetHash());
    b = Create(pooled->GetHash());
    EXPECT_EQ(b.result, BumpResult::INVALID_PARAMETER);
    EXPECT_EQ(b.Error(), "Transaction has descendants in the mempool");

    const CTransactionRef coin = Fund({CTxOut{700'000, test::ScriptAt(*bech32, 3)}});
    const CTransactionRef mined = Spend({COutPoint{coin->GetHash(), 0}}, {CTxOut{600'000, test::ScriptAt(*bech32, 4)}},
                                        wallet::TxStateConfirmed{Id(TIP, 1), TIP, 1});
    b = Create(mined->GetHash());
    EXPECT_EQ(b.result, BumpResult::WALLET_ERROR);
    EXPECT_EQ(b.Error(), "Transaction has been mined, or is conflicted with a mined transaction");

    const CTransactionRef bumped = PaymentAt(10'000);
    LOCK(w->m_wallet_mutex);
    w->FindWalletTx(bumped->GetHash())->mapValue["replaced_by_txid"] = "ab";
    b = Create(bumped->GetHash());
    EXPECT_EQ(b.result, BumpResult::WALLET_ERROR);
    EXPECT_EQ(b.Error(), "Cannot bump transaction " + bumped->GetHash().GetHex() + " which was already bumped by transaction ab");

    // A foreign input the chain knows: refused only when every input must be the wallet's.
    const COutPoint foreign{Txid::FromUint256(Id(900, 4)), 0};
    Coin foreign_coin;
    foreign_coin.out = CTxOut{800'000, ScriptForDestination(Outside(4))};
    chain.utxos[foreign] = foreign_coin;
    const CTransactionRef joint = Spend({foreign}, {CTxOut{700'000, ScriptForDestination(Outside(5))}});
    b = Create(joint->GetHash());
    EXPECT_EQ(b.result, BumpResult::WALLET_ERROR);
    EXPECT_EQ(b.Error(), "Transaction contains inputs that don't belong to this wallet");
    EXPECT_FALSE(wallet::feebumper::CanBump(*w, joint->GetHash()));

    // A spent input comes before every other refusal, even that of a mined transaction.
    chain.utxos.erase(COutPoint{coin->GetHash(), 0});
    b = Create(mined->GetHash());
    EXPECT_EQ(b.result, BumpResult::MISC_ERROR);
    EXPECT_EQ(b.Error(), coin->GetHash().GetHex() + ":0 is already spent");

    b = Create(Txid::FromUint256(Id(12345, 6)));
    EXPECT_EQ(b.result, BumpResult::INVALID_ADDRESS_OR_KEY);
    EXPECT_EQ(b.Error(), "Invalid or non-wallet transaction id");
    EXPECT_FALSE(wallet::feebumper::CanBump(*w, Txid::FromUint256(Id(12345, 6))));
    EXPECT_TRUE(wallet::feebumper::CanBump(*w, PaymentAt(10'000)->GetHash()));
}

TEST_F(WalletFeeBump, ArgumentRefusals)
{
    const CTransactionRef tx = PaymentAt(10'000);
    Bump b = Create(tx->GetHash(), {}, true, {CTxOut{1000, ScriptForDestination(Outside(2))}}, 0);
    EXPECT_EQ(b.result, BumpResult::INVALID_PARAMETER);
    EXPECT_EQ(b.Error().rfind("The options 'outputs' and 'original_change_index' are incompatible.", 0), 0u);
    b = Create(tx->GetHash(), {}, true, {}, 2);
    EXPECT_EQ(b.result, BumpResult::INVALID_PARAMETER);
    EXPECT_EQ(b.Error(), "Change position is out of range");
}

TEST_F(WalletFeeBump, RateRisesByTheWalletIncrement)
{
    chain.incremental_relay_fee = CFeeRate{1000};
    w->m_fallback_fee = CFeeRate{1000};
    const CTransactionRef tx = PaymentAt(10'000);
    const Bump b = Create(tx->GetHash());
    ASSERT_EQ(b.result, BumpResult::OK) << b.Error();
    EXPECT_EQ(b.old_fee, GetTransactionVirtualSize(*tx, 0, 0) * 10);
    EXPECT_EQ(b.new_fee, CFeeRate{15'001}.FeeForSize(EstimatedVsize(b.mtx)));
    ASSERT_EQ(b.mtx.vin.size(), 1u);
    EXPECT_EQ(b.mtx.vin[0].prevout, tx->vin[0].prevout);
    // The payment is made again; the change pays for the rise.
    ASSERT_EQ(b.mtx.vout.size(), 2u);
    CAmount paid{0};
    for (const CTxOut& out : b.mtx.vout) {
        if (out.scriptPubKey == ScriptForDestination(Outside(1))) paid += out.nValue;
    }
    EXPECT_EQ(paid, 500'000);
}

TEST_F(WalletFeeBump, CallerRateIsCheckedAgainstThePoolMinimum)
{
    chain.mempool_min_fee = CFeeRate{20'000};
    const CTransactionRef tx = PaymentAt(10'000);
    CCoinControl cc;
    cc.m_fee_rate = CFeeRate{20'000};
    Bump b = Create(tx->GetHash(), cc);
    EXPECT_EQ(b.result, BumpResult::OK) << b.Error();

    cc.m_fee_rate = CFeeRate{19'999};
    b = Create(tx->GetHash(), cc);
    EXPECT_EQ(b.result, BumpResult::WALLET_ERROR);
    EXPECT_EQ(b.Error(), "New fee rate (0.00019999) is lower than the minimum fee rate (0.0002) to get into the mempool -- ");

    // Not above the old fee plus the incremental fee; then above "-maxtxfee".
    chain.mempool_min_fee = CFeeRate{0};
    chain.incremental_relay_fee = CFeeRate{1000};
    cc.m_fee_rate = CFeeRate{1000};
    b = Create(tx->GetHash(), cc);
    EXPECT_EQ(b.result, BumpResult::INVALID_PARAMETER);
    EXPECT_EQ(b.Error().rfind("Insufficient total fee ", 0), 0u) << b.Error();
    w->m_default_max_tx_fee = 1000;
    cc.m_fee_rate = CFeeRate{20'000};
    b = Create(tx->GetHash(), cc);
    EXPECT_EQ(b.result, BumpResult::WALLET_ERROR);
    EXPECT_EQ(b.Error().rfind("Specified or calculated fee ", 0), 0u) << b.Error();

    chain.bump_fee_total = std::optional<CAmount>{};
    b = Create(tx->GetHash(), cc);
    EXPECT_EQ(b.result, BumpResult::WALLET_ERROR);
    EXPECT_EQ(b.Error().rfind("Failed to calculate bump fees", 0), 0u) << b.Error();
}

TEST_F(WalletFeeBump, ChangeOnlyTransactionPaysItselfBack)
{
    const CTransactionRef coin = Fund({CTxOut{1'000'000, test::ScriptAt(*bech32, 0)}});
    const CScript change = test::ScriptAt(*bech32, 39);
    const CTransactionRef tx = Spend({COutPoint{coin->GetHash(), 0}}, {CTxOut{990'000, change}});
    const Bump b = Create(tx->GetHash(), {}, true, {}, 0);
    ASSERT_EQ(b.result, BumpResult::OK) << b.Error();
    ASSERT_EQ(b.mtx.vout.size(), 1u);
    EXPECT_EQ(b.mtx.vout[0].scriptPubKey, change);
    EXPECT_EQ(b.mtx.vout[0].nValue, 1'000'000 - b.new_fee);
    EXPECT_GT(b.new_fee, b.old_fee);

    // Designated as change but without an address: nothing is left to pay.
    const CTransactionRef coin2 = Fund({CTxOut{1'000'000, test::ScriptAt(*bech32, 1)}});
    const CTransactionRef bare = Spend({COutPoint{coin2->GetHash(), 0}}, {CTxOut{990'000, CScript() << OP_TRUE}});
    const Bump refused = Create(bare->GetHash(), {}, true, {}, 0);
    EXPECT_EQ(refused.result, BumpResult::INVALID_PARAMETER);
    EXPECT_EQ(refused.Error(), "Unable to create transaction. Transaction must have at least one recipient");
}

TEST_F(WalletFeeBump, CommitReplacesTheOriginal)
{
    const CTransactionRef tx = PaymentAt(10'000);
    Bump b = Create(tx->GetHash());
    ASSERT_EQ(b.result, BumpResult::OK) << b.Error();
    ASSERT_TRUE(wallet::feebumper::SignBump(*w, b.mtx));
    LOCK(w->m_wallet_mutex);
    const size_t stored = w->mapWallet.size();

    // Errors on entry: nothing is written.
    std::vector<bilingual_str> errors{bilingual_str{"earlier", "earlier"}};
    Txid bumped;
    CMutableTransaction copy{b.mtx};
    EXPECT_EQ(wallet::feebumper::CommitBump(*w, tx->GetHash(), std::move(copy), errors, bumped), BumpResult::MISC_ERROR);
    EXPECT_EQ(w->mapWallet.size(), stored);
    EXPECT_FALSE(w->FindWalletTx(tx->GetHash())->mapValue.contains("replaced_by_txid"));

    errors.clear();
    copy = b.mtx;
    EXPECT_EQ(wallet::feebumper::CommitBump(*w, Txid{}, std::move(copy), errors, bumped), BumpResult::MISC_ERROR);
    EXPECT_EQ(errors.at(0).original, "Invalid or non-wallet transaction id");

    errors.clear();
    EXPECT_EQ(wallet::feebumper::CommitBump(*w, tx->GetHash(), std::move(b.mtx), errors, bumped), BumpResult::OK);
    EXPECT_TRUE(errors.empty()) << errors.front().original;
    const wallet::CWalletTx* replacement = w->FindWalletTx(bumped);
    ASSERT_NE(replacement, nullptr);
    EXPECT_EQ(replacement->mapValue.at("replaces_txid"), tx->GetHash().GetHex());
    EXPECT_EQ(w->FindWalletTx(tx->GetHash())->mapValue.at("replaced_by_txid"), bumped.GetHex());
    // Once replaced, the original cannot be bumped again.
    EXPECT_FALSE(wallet::feebumper::CanBump(*w, tx->GetHash()));
}

TEST_F(WalletFeeBump, ForeignInputIsWeighedFromItsSignature)
{
    // A joint payment: one input of ours, one legacy key-hash input signed by somebody else.
    auto other = test::MakeTestWallet(m_dir / "other", &chain, "other");
    other->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
    auto& their_keys = test::AddDescriptorManager(*other, "pkh(" + test::FixedXprv(32) + "/0/*)", 2);
    const COutPoint theirs{Txid::FromUint256(Id(700, 4)), 0};
    Coin their_coin;
    their_coin.out = CTxOut{800'000, test::ScriptAt(their_keys, 0)};
    chain.utxos[theirs] = their_coin;
    const CTransactionRef coin = Fund({CTxOut{1'000'000, test::ScriptAt(*bech32, 0)}});
    const COutPoint ours{coin->GetHash(), 0};

    CMutableTransaction joint;
    joint.vin.emplace_back(ours, CScript(), 0xFFFFFFFD);
    joint.vin.emplace_back(theirs, CScript(), 0xFFFFFFFD);
    joint.vout = {CTxOut{1'000'000, ScriptForDestination(Outside(1))}, CTxOut{790'000, test::ScriptAt(*bech32, 39)}};
    std::map<COutPoint, Coin> coins{{ours, chain.utxos.at(ours)}, {theirs, their_coin}};
    std::map<int, bilingual_str> input_errors;
    {
        LOCK(other->m_wallet_mutex);
        // False: the other wallet signs its own input and leaves ours unsigned.
        (void)other->SignInputs(joint, coins, /*sighash=*/0, input_errors);
    }
    ASSERT_FALSE(joint.vin[1].scriptSig.empty());
    std::vector<std::vector<unsigned char>> pushes;
    CScript::const_iterator pc = joint.vin[1].scriptSig.begin();
    opcodetype op;
    std::vector<unsigned char> push;
    while (joint.vin[1].scriptSig.GetOp(pc, op, push)) pushes.push_back(push);
    ASSERT_EQ(pushes.size(), 2u);
    const int64_t sig_size = static_cast<int64_t>(pushes[0].size());
    ASSERT_LE(sig_size, 72);

    const CTransactionRef tx = MakeTransactionRef(joint);
    test::PutWalletTx(*w, tx, wallet::TxStateInMempool{}, 3000);
    chain.mempool.insert(tx->GetHash());
    w->m_fallback_fee = CFeeRate{1000};
    const Bump b = Create(tx->GetHash(), {}, /*require_mine=*/false);
    ASSERT_EQ(b.result, BumpResult::OK) << b.Error();

    // The measured weight (the input at full weight, its empty witness at one unit per byte)
    // plus room for a signature of 72 bytes.
    const int64_t measured = 4 * static_cast<int64_t>(CheckedSerializeSize(joint.vin[1])) + 1;
    const auto fee_with_weight = [&](int64_t weight) {
        CCoinControl cc;
        cc.SelectInput(theirs).SetTxOut(their_coin.out);
        cc.SetInputWeight(theirs, weight);
        LOCK(w->m_wallet_mutex);
        const int64_t vsize = wallet::CalculateMaximumSignedTxSize(CTransaction{b.mtx}, *w, &cc).vsize;
        const CFeeRate old_rate{b.old_fee, static_cast<uint32_t>(GetTransactionVirtualSize(*tx, 0, 0))};
        return CFeeRate{old_rate.GetFeePerK() + 1 + 5000}.FeeForSize(static_cast<uint32_t>(vsize));
    };
    EXPECT_EQ(b.new_fee, fee_with_weight(measured + 4 * (72 - sig_size)));
    // Without the allowance the estimate would be a virtual byte short.
    if (sig_size == 71) {
        EXPECT_NE(b.new_fee, fee_with_weight(measured));
    }
}

TEST_F(WalletFeeBump, CommitReportsWhatItCouldNotWrite)
{
    // The replacement cannot be stored: the original stays as it was.
    const CTransactionRef tx = PaymentAt(10'000);
    Bump b = Create(tx->GetHash());
    ASSERT_EQ(b.result, BumpResult::OK) << b.Error();
    m_db->fail_type = "tx";
    std::vector<bilingual_str> errors;
    Txid bumped;
    EXPECT_EQ(wallet::feebumper::CommitBump(*w, tx->GetHash(), CMutableTransaction{b.mtx}, errors, bumped),
              BumpResult::WALLET_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].original.find("Wallet db error, transaction commit failed"), std::string::npos);
    LOCK(w->m_wallet_mutex);
    EXPECT_FALSE(w->FindWalletTx(tx->GetHash())->mapValue.contains("replaced_by_txid"));

    // Only the original's record cannot be rewritten: the replacement stands, and the failed
    // mark is reported without changing the result.
    const CTransactionRef other = PaymentAt(10'000);
    m_db->fail_type.clear();
    b = Create(other->GetHash());
    ASSERT_EQ(b.result, BumpResult::OK) << b.Error();
    const uint256& id = other->GetHash().ToUint256();
    m_db->fail_type = std::string(reinterpret_cast<const char*>(id.begin()), id.size());
    errors.clear();
    EXPECT_EQ(wallet::feebumper::CommitBump(*w, other->GetHash(), std::move(b.mtx), errors, bumped), BumpResult::OK);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].original,
              "Created new bumpfee transaction but could not mark the original transaction as replaced");
    EXPECT_NE(w->FindWalletTx(bumped), nullptr);
}

} // namespace
