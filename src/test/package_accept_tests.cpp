/*
 * Runs packages of transactions through mempool acceptance and checks the verdict on the package,
 * the result of each member and what is left in the pool and the coin cache. Transactions are
 * built with Pay, offered alone with Submit or together with SubmitPackage, and their results are
 * found again through ResultOf. Where a parent is first refused alone for its fee, a later success
 * can only come from judging it with its child. Steps within a test build on one another, because
 * whatever an earlier Submit admitted is still in the pool for the next case.
 */
#include <validation_mempool.h>

#include <policy/packages.h>
#include <script/mldsa_spend.h>
#include <test/util/accept_fixture.h>

#include <gtest/gtest.h>

#include <string>

using Result = MempoolAcceptResult::ResultType;

class PackageAcceptTest : public AcceptFixture
{
protected:
    // Takes the fixture's usual options and changes truc_policy alone. The tests that build
    // version-3 transactions start their node with it.
    static kernel::MemPoolOptions TrucOptions()
    {
        kernel::MemPoolOptions opts = Options();
        opts.truc_policy = TRUCPolicy::ENFORCE;
        return opts;
    }

    // The key is the wtxid, so two transactions that differ only in their witness have separate
    // results. `tx` must have an entry, which rules out packages refused before any member was
    // judged. The returned reference points into `result` and is valid only as long as that object
    // lives.
    const MempoolAcceptResult& ResultOf(const PackageMempoolAcceptResult& result, const CTransactionRef& tx)
    {
        const auto it = result.m_tx_results.find(tx->GetWitnessId());
        EXPECT_NE(it, result.m_tx_results.end());
        return it->second;
    }

    // Meant to be read before and after a submission: equal counts show that coins loaded to judge
    // a refused or merely tested package were dropped from the cache again.
    uint32_t CachedCoins()
    {
        LOCK(::cs_main);
        return State().CoinsTip().CachedCoinCount();
    }
};

TEST_F(PackageAcceptTest, ChildPaysForItsParent)
{
    StartNode(TrucOptions());
    // A version-3 parent below the relay minimum is refused alone for its fee only.
    const CTransactionRef parent = Pay({s_coins[0]}, {COIN_VALUE - 20}, 0xfffffffe, 0, 3);
    const MempoolAcceptResult alone = Submit(parent);
    ASSERT_EQ(alone.m_state.GetResult(), TxValidationResult::TX_FEE_RETRYABLE) << alone.m_state.ToString();
    // The parent's output holds COIN_VALUE - 20, so taking off another 5000 makes the child's own
    // fee exactly 5000.
    const CTransactionRef child = Pay({Output(parent)}, {COIN_VALUE - 20 - 5000}, 0xfffffffe, 0, 3);

    const PackageMempoolAcceptResult result = SubmitPackage({parent, child});
    ASSERT_TRUE(result.m_state.IsValid()) << result.m_state.ToString();
    ASSERT_EQ(result.m_tx_results.size(), 2u);
    const int64_t total_vsize = *ResultOf(result, parent).m_vsize + *ResultOf(result, child).m_vsize;
    // Both fees over both sizes: 20 + 5000 = 5020. The sizes come from the results, so the
    // expected rate does not depend on a fixed transaction size.
    const CFeeRate package_rate{5020, static_cast<uint32_t>(total_vsize)};
    for (const CTransactionRef& tx : {parent, child}) {
        const MempoolAcceptResult& r = ResultOf(result, tx);
        EXPECT_EQ(r.m_result_type, Result::ACCEPTED) << r.m_state.ToString();
        EXPECT_EQ(*r.m_effective_feerate, package_rate);
        // Two wtxids mean that the rate belongs to the pair, so parent and child report the same
        // shared rate and not one of their own.
        EXPECT_EQ(r.m_feerate_wtxids->size(), 2u);
        EXPECT_TRUE(InPool(tx));
    }

    // Offered again: both are pool entries now.
    const PackageMempoolAcceptResult again = SubmitPackage({parent, child});
    EXPECT_EQ(ResultOf(again, parent).m_result_type, Result::MEMPOOL_ENTRY);
    // An existing entry reports its own fee of 20, not a share of the 5020 the pair paid.
    EXPECT_EQ(*ResultOf(again, parent).m_base_fee, 20);
    EXPECT_EQ(ResultOf(again, child).m_result_type, Result::MEMPOOL_ENTRY);
}

TEST_F(PackageAcceptTest, ParentFailingForConsensusStopsThePackage)
{
    StartNode(TrucOptions());
    // Pays out more than it spends; the child would pay for it if the two were judged together.
    const CTransactionRef parent = Pay({s_coins[0]}, {COIN_VALUE + 1}, 0xfffffffe, 0, 3);
    // Spends COIN_VALUE + 1 and pays out COIN_VALUE - 50,000, a fee of 50,001. With the parent's
    // fee of -1 the pair would come to 50,000, so a look at the package total alone would not
    // notice the parent's fault.
    const CTransactionRef child = Pay({Output(parent)}, {COIN_VALUE - 50'000}, 0xfffffffe, 0, 3);
    const uint32_t coins_before = CachedCoins();

    const PackageMempoolAcceptResult result = SubmitPackage({parent, child});
    EXPECT_EQ(result.m_state.GetResult(), PackageValidationResult::PACKAGE_TX_FAILED);
    EXPECT_EQ(result.m_state.GetRejectReason(), "transaction failed");
    // Both carry their own individual failure: no joint evaluation took place.
    const MempoolAcceptResult& p = ResultOf(result, parent);
    EXPECT_EQ(p.m_state.GetResult(), TxValidationResult::TX_CONSENSUS) << p.m_state.ToString();
    EXPECT_EQ(p.m_state.GetRejectReason(), "bad-txns-in-belowout");
    // The parent never entered the pool, so for the child, judged by itself, the output it names
    // does not exist.
    EXPECT_EQ(ResultOf(result, child).m_state.GetRejectReason(), "bad-txns-inputs-missingorspent");
    EXPECT_EQ(Pool().size(), 0u);
    // Judging the parent needs the coin behind s_coins[0]. It must not stay cached after the
    // refusal, or failing packages could make the cache grow.
    EXPECT_EQ(CachedCoins(), coins_before);
}

TEST_F(PackageAcceptTest, ShapeAndTestMode)
{
    const CTransactionRef parent = Pay({s_coins[0]}, {COIN_VALUE - 1000});
    const CTransactionRef child = Pay({Output(parent)}, {COIN_VALUE - 3000});

    EXPECT_EQ(SubmitPackage({parent}).m_state.GetRejectReason(), "package-not-child-with-parents");
    // The same two transactions in reverse are refused for their order, although they also lack
    // the shape of a child placed after its parent: order is reported first.
    EXPECT_EQ(SubmitPackage({child, parent}).m_state.GetRejectReason(), "package-not-sorted");

    // Test mode: every member accepted, nothing enters, no coin stays cached.
    const uint32_t coins_before = CachedCoins();
    // The child can only be accepted here if it sees the parent's output during the evaluation,
    // since the parent itself does not enter the pool.
    const PackageMempoolAcceptResult tested = SubmitPackage({parent, child}, {}, /*test_only=*/true);
    ASSERT_TRUE(tested.m_state.IsValid()) << tested.m_state.ToString();
    EXPECT_EQ(ResultOf(tested, parent).m_result_type, Result::ACCEPTED);
    EXPECT_EQ(ResultOf(tested, child).m_result_type, Result::ACCEPTED);
    EXPECT_EQ(Pool().size(), 0u);
    EXPECT_EQ(CachedCoins(), coins_before);

    // A child spending a pool transaction that is not in the package; the confirmed coin it
    // spends first is released again.
    ASSERT_EQ(Submit(parent).m_result_type, Result::ACCEPTED);
    const CTransactionRef other_parent = Pay({s_coins[1]}, {COIN_VALUE - 1000});
    // The inputs hold 3 * COIN_VALUE - 2000, as each of the two parents kept 1000, so this pays a
    // fee of 3000. The refusal is therefore about the missing parent and not about value.
    const CTransactionRef two_parents =
        Pay({s_coins[2], Output(other_parent), Output(parent)}, {3 * COIN_VALUE - 5000});
    // Counted afresh because `parent` has entered the pool since coins_before was taken.
    const uint32_t coins_before_shape = CachedCoins();
    const PackageMempoolAcceptResult unconfirmed = SubmitPackage({other_parent, two_parents});
    EXPECT_EQ(unconfirmed.m_state.GetRejectReason(), "package-not-child-with-unconfirmed-parents");
    // The shape is a matter of the package as a whole, so no member gets a result and ResultOf
    // cannot be used on this one.
    EXPECT_TRUE(unconfirmed.m_tx_results.empty());
    EXPECT_FALSE(InPool(other_parent));
    EXPECT_EQ(CachedCoins(), coins_before_shape);

    // The parent with another witness in the pool is not judged again.
    CMutableTransaction rewitnessed{*parent};
    // The witness is not part of the txid. The copy keeps the parent's txid, so the child's input
    // still names the right output, while its wtxid changes.
    rewitnessed.vin[0].scriptWitness.stack.push_back({0x01});
    const CTransactionRef other_witness = MakeTransactionRef(std::move(rewitnessed));
    const PackageMempoolAcceptResult mixed = SubmitPackage({other_witness, child});
    EXPECT_EQ(ResultOf(mixed, other_witness).m_result_type, Result::OTHER_WITNESS);
    EXPECT_EQ(*ResultOf(mixed, other_witness).m_other_wtxid, parent->GetWitnessId());
    // The child spends by txid, which both versions of the parent share, so the version already in
    // the pool serves it.
    EXPECT_EQ(ResultOf(mixed, child).m_result_type, Result::ACCEPTED) << ResultOf(mixed, child).m_state.ToString();
}

TEST_F(PackageAcceptTest, PackageReplacementRules)
{
    // Each pool transaction X pays 5000; each new parent conflicts with one and is refused alone
    // for its fee, so it can only enter with its child.
    struct Row {
        const char* name;
        CAmount parent_fee;
        CAmount child_fee;
        bool second_parent;
        // Gives the parent a second input that spends an unconfirmed transaction.
        bool parent_has_pool_ancestor;
        std::string reason; // empty: the package replaces
    };
    // Fees are weighed against the 5000 of X. The third row offers 1000 + 1000 = 2000, too little.
    // The fourth offers 4000 + 2000 = 6000, which is enough, but its child pays less than the
    // parent and pulls the package rate below the parent's. The last offers 21,000 and passes both
    // tests. The first two rows pay more than they replace as well, so only their shape can get
    // them refused.
    const Row rows[]{
        {"three transactions", 1000, 20'000, true, false, "package RBF failed: package must be 1-parent-1-child"},
        {"parent with a pool ancestor", 1000, 20'000, false, true,
         "package RBF failed: new transaction cannot have mempool ancestors"},
        {"not enough for the replaced fee", 1000, 1000, false, false, "package RBF failed: insufficient anti-DoS fees"},
        {"child below the parent's rate", 4000, 2000, false, false,
         "package RBF failed: package feerate is less than or equal to parent feerate"},
        {"replaces", 1000, 20'000, false, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row spends s_coins[0] again and needs X accepted, so it must start without the
        // transactions of the row before.
        StartNode();
        const CTransactionRef x = Pay({s_coins[0]}, {COIN_VALUE - 5000});
        ASSERT_EQ(Submit(x).m_result_type, Result::ACCEPTED);
        // The coin X already spends, which makes the parent a conflict of X.
        std::vector<test_chain::WalletCoin> inputs{s_coins[0]};
        CAmount in_value = COIN_VALUE;
        if (row.parent_has_pool_ancestor) {
            const CTransactionRef ancestor = Pay({s_coins[3]}, {COIN_VALUE - 1000});
            ASSERT_EQ(Submit(ancestor).m_result_type, Result::ACCEPTED);
            inputs.push_back(Output(ancestor));
            in_value += COIN_VALUE - 1000;
        }
        // The fee is taken off the sum of the inputs, so the parent pays row.parent_fee with or
        // without the ancestor.
        const CTransactionRef parent = Pay(inputs, {in_value - row.parent_fee});
        ASSERT_EQ(Submit(parent).m_state.GetResult(), TxValidationResult::TX_FEE_RETRYABLE);
        Package package{parent};
        std::vector<test_chain::WalletCoin> child_inputs{Output(parent)};
        CAmount child_in = in_value - row.parent_fee;
        if (row.second_parent) {
            // Spends the same coin as parent2 below, so the second parent has to replace something
            // too.
            const CTransactionRef y = Pay({s_coins[1]}, {COIN_VALUE - 5000});
            ASSERT_EQ(Submit(y).m_result_type, Result::ACCEPTED);
            const CTransactionRef parent2 = Pay({s_coins[1]}, {COIN_VALUE - 1000});
            package.push_back(parent2);
            child_inputs.push_back(Output(parent2));
            child_in += COIN_VALUE - 1000;
        }
        const CTransactionRef child = Pay(child_inputs, {child_in - row.child_fee});
        package.push_back(child);
        // Taken after X and, where the row adds them, the ancestor or `y` are in. An equal count
        // later means that the refused package neither added nor evicted anything.
        const size_t pool_before = Pool().size();

        const PackageMempoolAcceptResult result = SubmitPackage(package);
        if (row.reason.empty()) {
            ASSERT_TRUE(result.m_state.IsValid()) << result.m_state.ToString();
            EXPECT_FALSE(InPool(x));
            EXPECT_TRUE(InPool(parent));
            EXPECT_TRUE(InPool(child));
            // The conflict with X lies in the parent's input, so X is listed under the parent.
            EXPECT_EQ(ResultOf(result, parent).m_replaced.size(), 1u);
        } else {
            EXPECT_EQ(result.m_state.GetResult(), PackageValidationResult::PACKAGE_POLICY);
            EXPECT_EQ(result.m_state.GetRejectReason(), row.reason) << result.m_state.GetDebugMessage();
            EXPECT_TRUE(InPool(x));
            EXPECT_FALSE(InPool(child));
            EXPECT_EQ(Pool().size(), pool_before);
        }
    }
}

TEST_F(PackageAcceptTest, TrimmedMembersAreMempoolFull)
{
    StartNode(TrucOptions());
    const CTransactionRef rich = Pay({s_coins[5]}, {COIN_VALUE - 50'000});
    ASSERT_EQ(Submit(rich).m_result_type, Result::ACCEPTED);
    // Room for the rich transaction and little more: the package is evicted right after it enters.
    WITH_LOCK(Pool().cs, Pool().SetMaxSizeBytes(static_cast<int64_t>(Pool().DynamicMemoryUsage()) + 100));
    const CTransactionRef parent = Pay({s_coins[0]}, {COIN_VALUE - 20}, 0xfffffffe, 0, 3);
    const CTransactionRef child = Pay({Output(parent)}, {COIN_VALUE - 20 - 5000}, 0xfffffffe, 0, 3);

    const PackageMempoolAcceptResult result = SubmitPackage({parent, child});
    EXPECT_EQ(result.m_state.GetResult(), PackageValidationResult::PACKAGE_TX_FAILED);
    EXPECT_EQ(result.m_state.GetRejectReason(), "transaction failed");
    for (const CTransactionRef& tx : {parent, child}) {
        const MempoolAcceptResult& r = ResultOf(result, tx);
        // The members had passed their checks before the trim. Their results must still end as
        // rejections, or a caller reading ACCEPTED would take them to be in the pool.
        EXPECT_EQ(r.m_result_type, Result::REJECTED);
        EXPECT_EQ(r.m_state.GetResult(), TxValidationResult::TX_POOL_POLICY);
        EXPECT_EQ(r.m_state.GetRejectReason(), "mempool full");
        EXPECT_FALSE(InPool(tx));
    }
    EXPECT_TRUE(InPool(rich));
}

// A parent judged together with its child passes the policy run with the package and the consensus
// run at submission: its ML-DSA signature is still verified only once.
TEST_F(PackageAcceptTest, JointEvaluationVerifiesEachMlDsaSignatureOnce)
{
    StartNode(TrucOptions());
    // Above the consensus minimum fee, below the relay minimum: only the package can admit it.
    const CTransactionRef parent =
        s_chain->Spend({s_mldsa_coins[0]}, {CTxOut{COIN_VALUE - 200, Script()}}, 0, 0xfffffffe, 3);
    const CTransactionRef child = Pay({Output(parent)}, {COIN_VALUE - 200 - 5000}, 0xfffffffe, 0, 3);

    // The counter belongs to this thread and keeps running, so only the difference over the
    // submission means anything, and only for checks made on this thread.
    const uint64_t before = MlDsaVerificationsOnThisThread();
    const PackageMempoolAcceptResult result = SubmitPackage({parent, child});
    ASSERT_TRUE(result.m_state.IsValid()) << result.m_state.ToString();
    // The comparison is ordered: parent first, then child.
    EXPECT_EQ(*ResultOf(result, parent).m_feerate_wtxids, (std::vector<Wtxid>{parent->GetWitnessId(), child->GetWitnessId()}))
        << "judged together";
    EXPECT_EQ(MlDsaVerificationsOnThisThread() - before, 1u);
    EXPECT_TRUE(InPool(parent));
    EXPECT_TRUE(InPool(child));
}
