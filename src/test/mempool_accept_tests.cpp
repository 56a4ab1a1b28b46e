/*
 * Checks how transactions and packages are admitted to the memory pool, down to the exact result
 * code and reject reason. A typical test adjusts a copy of the options, restarts the node with
 * StartNode to get an empty pool, builds a spend of the shared coins with Pay, hands it to Submit
 * and then compares the verdict with what the pool now holds. Submit can also take reject reasons
 * to waive, which shows whether a rule can be waived and which rule speaks next. The node reads
 * its options at the start, so they must be set before StartNode, while ScopedSetting covers the
 * process-wide policy values. The last tests step outside this pattern, with a node that has no
 * pool and a pool that has no node.
 */
#include <validation_mempool.h>

#include <consensus/min_fee.h>
#include <node/validation_signals.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <policy/settings.h>
#include <script/mldsa_spend.h>
#include <test/util/accept_fixture.h>
#include <util/task_runner.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

using test_chain::WalletCoin;
using Result = MempoolAcceptResult::ResultType;

namespace {

/** Sets a process-wide policy setting for one scope. */
template <typename T, typename V>
class ScopedSetting
{
public:
    // The old value is loaded in the initialiser list, before the body stores the new one. V is
    // deduced apart from T, so a literal such as 100'000u need not match the atomic's type
    // exactly; it converts on assignment.
    ScopedSetting(std::atomic<T>& setting, V value) : m_setting{setting}, m_old{setting.load()} { setting = value; }
    // Puts back the value seen at construction, whatever was stored since, so two scopes on one
    // setting must nest. It also runs when a failed ASSERT returns early, which keeps the setting
    // from leaking into later tests.
    ~ScopedSetting() { m_setting = m_old; }

private:
    // Held by reference, so the setting must outlive this object.
    std::atomic<T>& m_setting;
    T m_old;
};

/** A copy of `tx` with one more witness item on input 0: same txid, other wtxid. */
CTransactionRef WithExtraWitnessItem(const CTransactionRef& tx)
{
    // The txid does not commit to witness data, so only the wtxid changes. The extra item also
    // spoils the input's witness, which does not matter where the duplicate check answers before
    // the scripts run.
    CMutableTransaction mtx{*tx};
    mtx.vin[0].scriptWitness.stack.push_back({0x01});
    return MakeTransactionRef(std::move(mtx));
}

/** Gives input 0 one witness item sized so that the transaction weighs exactly `weight`. */
void PadWitness(CMutableTransaction& mtx, int64_t weight)
{
    // `item` is the whole witness stack; `item[0]` is the one element that gets padded. Replacing
    // the stack with a single empty element drops any earlier witness and makes the first
    // measurement already include the witness framing.
    auto& item = mtx.vin[0].scriptWitness.stack;
    item.assign(1, {});
    // The item's length prefix grows with it, so the size is found in a few steps.
    for (int64_t now = GetTransactionWeight(CTransaction{mtx}); now != weight; now = GetTransactionWeight(CTransaction{mtx})) {
        // A witness byte weighs 1, so the missing weight is added as that many bytes. When the
        // item passes 252 bytes its prefix grows from 1 to 3 bytes: an item taken from 0 to 300
        // overshoots by 2, and the next pass cuts it to 298. The target must be at least the
        // weight with an empty item, and one that some item size can hit exactly, for the loop
        // ends only on equality.
        item[0].resize(static_cast<size_t>(static_cast<int64_t>(item[0].size()) + weight - now), 0x01);
    }
}

} // namespace

class MempoolAcceptTest : public AcceptFixture
{
protected:
    // Number of coins held in the cache of the chain tip. Tests compare it before and after a
    // submission, because coins fetched for a transaction that did not enter would show as a
    // higher count.
    uint32_t CachedCoins()
    {
        LOCK(::cs_main);
        return State().CoinsTip().CachedCoinCount();
    }
};

TEST_F(MempoolAcceptTest, AcceptsAChainAndRefusesDuplicates)
{
    // The fee is what the outputs leave over: one coin of COIN_VALUE in and COIN_VALUE - 1000 out
    // gives the 1000 expected below.
    const CTransactionRef parent = Pay({s_coins[0]}, {COIN_VALUE - 1000});
    const MempoolAcceptResult accepted = Submit(parent);
    ASSERT_EQ(accepted.m_result_type, Result::ACCEPTED) << accepted.m_state.ToString();
    EXPECT_TRUE(InPool(parent));
    EXPECT_EQ(*accepted.m_base_fee, 1000);
    EXPECT_EQ(*accepted.m_effective_feerate, CFeeRate(1000, static_cast<uint32_t>(*accepted.m_vsize)));

    // The parent's output holds COIN_VALUE - 1000, so the child's own fee is 2000, not 3000.
    const CTransactionRef child = Pay({Output(parent)}, {COIN_VALUE - 3000});
    ASSERT_EQ(Submit(child).m_result_type, Result::ACCEPTED);
    EXPECT_EQ(Pool().size(), 2u);
    {
        LOCK(Pool().cs);
        // The count includes the entry itself: the child plus its one parent makes 2.
        EXPECT_EQ(Pool().GetEntry(child->GetHash().ToUint256())->GetCountWithAncestors(), 2);
    }
}

TEST_F(MempoolAcceptTest, TestModeChangesNothing)
{
    const CTransactionRef original = Pay({s_coins[0]}, {COIN_VALUE - 1000});
    ASSERT_EQ(Submit(original).m_result_type, Result::ACCEPTED);
    // Taken after the original has entered, so that coins loaded by its acceptance are part of the
    // baseline.
    const uint32_t coins_before = CachedCoins();
    const uint64_t sequence_before = Pool().GetSequence();

    // A replacement in test mode: accepted, nothing replaced, the original stays.
    const CTransactionRef replacement = Pay({s_coins[0]}, {COIN_VALUE - 5000});
    const MempoolAcceptResult result = Submit(replacement, {}, /*test_only=*/true);
    ASSERT_EQ(result.m_result_type, Result::ACCEPTED) << result.m_state.ToString();
    EXPECT_TRUE(result.m_replaced.empty());
    EXPECT_TRUE(InPool(original));
    EXPECT_FALSE(InPool(replacement));
    EXPECT_EQ(Pool().size(), 1u);
    // An addition undone by a removal would leave the size at 1, so the sequence number is
    // compared as well.
    EXPECT_EQ(Pool().GetSequence(), sequence_before);

    // A refusal pulls coins in and must give them back.
    const CTransactionRef missing = Pay({s_coins[1]}, {COIN_VALUE - 1000}, 5);
    // Sequence 5 is a relative lock of five blocks, more than the coin's depth. Coin 1 is used
    // because the original already spends coin 0, and a conflict could otherwise get in the way.
    EXPECT_EQ(Submit(missing).m_state.GetRejectReason(), "non-BIP68-final");
    EXPECT_EQ(CachedCoins(), coins_before);
}

/** One row per reject reason of the first stage. */
struct PreCheckCase {
    // Shown by SCOPED_TRACE, so a failure names its row.
    const char* name;
    // Edits a fresh copy of the fixture's options before the node of this row is started.
    std::function<void(kernel::MemPoolOptions&)> options;
    //! Builds the transaction; may first put others into the pool.
    std::function<CTransactionRef()> make;
    // The broad class of the refusal, checked apart from the text: the same text "min relay fee
    // not met" comes with TX_POOL_POLICY in one row and with TX_FEE_RETRYABLE for version 3.
    TxValidationResult result;
    // Used twice: as the expected reject reason and as the waiver for the second submission.
    std::string reason;
    //! With `reason` waived: nothing when the transaction then enters, else the next reason.
    std::optional<std::string> when_waived;
};

TEST_F(MempoolAcceptTest, FirstStageReasons)
{
    const auto no_options = [](kernel::MemPoolOptions&) {};
    // s_blocks[i] has height i + 1 (s_blocks[100] is given height 101 below), so the tip's height
    // is s_blocks.size() and the next block's is one more. The lock time row adds 5 to that and
    // uses sequence 0xfffffffe, since a final sequence of 0xffffffff would switch the lock time
    // off.
    const int next_height = static_cast<int>(s_blocks.size()) + 1;
    const auto immature_coinbase = [&] {
        const CTransactionRef cb = s_blocks[100].vtx[0];
        return WalletCoin{COutPoint{cb->GetHash(), 0}, cb->vout[0], 101, true, test_chain::KeyKind::ECDSA_P2WPKH};
    };
    // Spends a key-hash coin without signing it; the witness pads the weight to exactly `weight`.
    const auto unsigned_spend = [&](int64_t weight, CAmount fee) {
        // No signature is needed, because the fee rule under test answers before the scripts run.
        CMutableTransaction mtx;
        mtx.vin.emplace_back(s_coins[5].outpoint, CScript{}, 0xfffffffe);
        mtx.vout.emplace_back(COIN_VALUE - fee, Script());
        PadWitness(mtx, weight);
        return MakeTransactionRef(std::move(mtx));
    };

    // In a row the last field tells what waiving the reason leads to: std::nullopt means the same
    // refusal again, "" means acceptance, and other text is the next rule's reason. The "no fee"
    // row shows the last kind: with the relay minimum waived, a fee of 0 still fails the consensus
    // minimum, while the fee of 20 two rows earlier enters.
    const std::vector<PreCheckCase> cases{
        {"coinbase", no_options, [&] { return s_blocks[50].vtx[0]; }, TxValidationResult::TX_CONSENSUS, "coinbase",
         std::nullopt},
        {"truc refused", [](auto& o) { o.truc_policy = TRUCPolicy::REJECT; },
         [&] { return Pay({s_coins[0]}, {COIN_VALUE - 1000}, 0xfffffffe, 0, 3); }, TxValidationResult::TX_NONSTANDARD,
         "version", std::nullopt},
        {"lock time ahead", no_options,
         [&] { return Pay({s_coins[0]}, {COIN_VALUE - 1000}, 0xfffffffe, next_height + 5); },
         TxValidationResult::TX_TOO_EARLY, "non-final", ""},
        {"same transaction", no_options,
         [&] {
             const CTransactionRef tx = Pay({s_coins[0]}, {COIN_VALUE - 1000});
             // This submission happens inside `make`, before the loop records the pool's size, so
             // it does not count as a change made by the refused transaction.
             EXPECT_EQ(Submit(tx).m_result_type, Result::ACCEPTED);
             return tx;
         },
         TxValidationResult::TX_DUPLICATE, "txn-already-in-mempool", std::nullopt},
        {"same txid, other witness", no_options,
         [&] {
             const CTransactionRef tx = Pay({s_coins[0]}, {COIN_VALUE - 1000});
             EXPECT_EQ(Submit(tx).m_result_type, Result::ACCEPTED);
             // The wtxid no longer matches the pool's entry but the txid does, which selects the
             // second of the two duplicate reasons.
             return WithExtraWitnessItem(tx);
         },
         TxValidationResult::TX_DUPLICATE, "txn-same-nonwitness-data-in-mempool", std::nullopt},
        {"conflict, replacement off", [](auto& o) { o.rbf_policy = RBFPolicy::NEVER; },
         [&] {
             EXPECT_EQ(Submit(Pay({s_coins[0]}, {COIN_VALUE - 1000})).m_result_type, Result::ACCEPTED);
             // Pays 9000 against the original's 1000, so once the conflict is waived the
             // replacement fee rules do not stop it.
             return Pay({s_coins[0]}, {COIN_VALUE - 9000});
         },
         TxValidationResult::TX_POOL_POLICY, "txn-mempool-conflict", ""},
        {"unknown input", no_options,
         [&] {
             WalletCoin coin = s_coins[0];
             // Only the output index changes, so the lookup of the coin is what fails.
             coin.outpoint.n = 999;
             return Pay({coin}, {COIN_VALUE - 1000});
         },
         TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent", std::nullopt},
        {"already confirmed", no_options, [&] { return s_blocks.back().vtx[1]; }, TxValidationResult::TX_DUPLICATE,
         "txn-already-known", std::nullopt},
        {"relative lock", no_options, [&] { return Pay({s_coins[0]}, {COIN_VALUE - 1000}, 5); },
         TxValidationResult::TX_TOO_EARLY, "non-BIP68-final", std::nullopt},
        {"immature coinbase", no_options, [&] { return Pay({immature_coinbase()}, {COIN_VALUE}); },
         TxValidationResult::TX_TOO_EARLY, "bad-txns-premature-spend-of-coinbase", std::nullopt},
        {"input depth", [](auto& o) { o.min_relay_maturity = 2; },
         [&] { return Pay({s_coins[0]}, {COIN_VALUE - 1000}); }, TxValidationResult::TX_TOO_EARLY,
         "bad-txns-input-immature-depth", ""},
        {"coin age", [](auto& o) { o.min_relay_coinblocks = int64_t{1} << 60; },
         [&] { return Pay({s_coins[0]}, {COIN_VALUE - 1000}); }, TxValidationResult::TX_TOO_EARLY,
         "bad-txns-input-immature-coinblocks", ""},
        {"below the relay minimum", no_options, [&] { return Pay({s_coins[0]}, {COIN_VALUE - 20}); },
         TxValidationResult::TX_POOL_POLICY, "min relay fee not met", ""},
        {"version 3 below the relay minimum", [](auto& o) { o.truc_policy = TRUCPolicy::ENFORCE; },
         [&] { return Pay({s_coins[0]}, {COIN_VALUE - 20}, 0xfffffffe, 0, 3); }, TxValidationResult::TX_FEE_RETRYABLE,
         "min relay fee not met", ""},
        {"no fee", no_options, [&] { return Pay({s_coins[0]}, {COIN_VALUE}); }, TxValidationResult::TX_POOL_POLICY,
         "min relay fee not met", "bad-txns-min-fee"},
        {"consensus minimum, weight 1199", [](auto& o) { o.min_relay_feerate = CFeeRate{0}; o.require_standard = false; },
         [&] { return unsigned_spend(1199, ConsensusMinFee(1199 / 4) - 1); }, TxValidationResult::TX_CONSENSUS,
         "bad-txns-min-fee", std::nullopt},
        // Two ancestors: beyond the limit and beyond the carve-out's one.
        {"chain too long", [](auto& o) { o.limits.ancestor_count = 2; },
         [&] {
             const CTransactionRef parent = Pay({s_coins[0]}, {COIN_VALUE - 1000});
             EXPECT_EQ(Submit(parent).m_result_type, Result::ACCEPTED);
             const CTransactionRef child = Pay({Output(parent)}, {COIN_VALUE - 2000});
             EXPECT_EQ(Submit(child).m_result_type, Result::ACCEPTED);
             // The limit counts the transaction itself: parent and child make 2 and fit, this
             // grandchild makes 3.
             return Pay({Output(child)}, {COIN_VALUE - 3000});
         },
         TxValidationResult::TX_POOL_POLICY, "too-long-mempool-chain", ""},
        {"spends what it replaces", no_options,
         [&] {
             const CTransactionRef parent = Pay({s_coins[0]}, {COIN_VALUE - 1000});
             EXPECT_EQ(Submit(parent).m_result_type, Result::ACCEPTED);
             // Spends coin 0, which conflicts with the parent, and also the parent's output, which
             // the replacement would remove. The inputs hold 2 * COIN_VALUE - 1000, so the fee is
             // 49'000, well above the parent's 1000.
             return Pay({s_coins[0], Output(parent)}, {2 * COIN_VALUE - 50'000});
         },
         TxValidationResult::TX_CONSENSUS, "bad-txns-spends-conflicting-tx", std::nullopt},
    };

    for (const PreCheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Options and node are renewed for each row, so the pool starts empty and rows can spend
        // coin 0 again.
        kernel::MemPoolOptions opts = Options();
        c.options(opts);
        StartNode(opts);
        const CTransactionRef tx = c.make();
        // Measured after `make`, which may have filled the pool, and before the submission under
        // test.
        const size_t pool_size = Pool().size();
        const uint32_t coins_before = CachedCoins();
        const MempoolAcceptResult result = Submit(tx);
        EXPECT_EQ(result.m_result_type, Result::REJECTED);
        EXPECT_EQ(result.m_state.GetResult(), c.result) << result.m_state.ToString();
        EXPECT_EQ(result.m_state.GetRejectReason(), c.reason) << result.m_state.ToString();
        EXPECT_EQ(Pool().size(), pool_size);
        // A refused transaction must leave neither an entry in the pool nor coins in the cache.
        EXPECT_EQ(CachedCoins(), coins_before);

        // Comes last in the row because it may put the transaction into the pool, after which the
        // figures above no longer hold.
        const MempoolAcceptResult waived = Submit(tx, {c.reason});
        if (!c.when_waived) {
            EXPECT_EQ(waived.m_state.GetRejectReason(), c.reason) << "not waivable";
        } else if (c.when_waived->empty()) {
            EXPECT_EQ(waived.m_result_type, Result::ACCEPTED) << waived.m_state.ToString();
        } else {
            EXPECT_EQ(waived.m_state.GetRejectReason(), *c.when_waived) << waived.m_state.ToString();
        }
    }
}

TEST_F(MempoolAcceptTest, ConsensusMinimumFeeUsesWeightOverFourRoundedDown)
{
    kernel::MemPoolOptions opts = Options();
    // With the relay rate at zero and standardness off, the consensus minimum is the fee rule left
    // to decide.
    opts.min_relay_feerate = CFeeRate{0};
    opts.require_standard = false;
    StartNode(opts);
    // 1199 / 4 is 299 in integer division, not 299.75 or 300, and 299 gives a minimum of 24. The
    // loop tries the fee just below it and the fee that meets it.
    EXPECT_EQ(ConsensusMinFee(1199 / 4), 24);
    for (const CAmount fee : {CAmount{23}, CAmount{24}}) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(s_coins[5].outpoint, CScript{}, 0xfffffffe);
        mtx.vout.emplace_back(COIN_VALUE - fee, Script());
        // 1199 is 4 * 299 + 3, the highest weight that still rounds down to 299.
        PadWitness(mtx, 1199);
        const MempoolAcceptResult result = Submit(MakeTransactionRef(std::move(mtx)));
        if (fee == 23) {
            EXPECT_EQ(result.m_state.GetRejectReason(), "bad-txns-min-fee");
            EXPECT_EQ(result.m_state.GetDebugMessage(), "fee 23 is below the minimum 24");
        } else {
            // Passes the fee rule; the unsigned input then fails its script.
            EXPECT_NE(result.m_state.GetRejectReason(), "bad-txns-min-fee") << result.m_state.ToString();
            // Reaching the script check is the proof that the fee of 24 was enough, as the scripts
            // come after the fee rule.
            EXPECT_NE(result.m_state.GetRejectReason().find("script-verify-flag-failed"), std::string::npos);
        }
    }
}

TEST_F(MempoolAcceptTest, CarveOutOnlyForSmallTransactions)
{
    // The parent already has as many descendants as allowed; one more small child may still come.
    kernel::MemPoolOptions opts = Options();
    // The parent counts towards its own limit, so the parent and its first child already make 2.
    opts.limits.descendant_count = 2;
    opts.require_standard = false;
    StartNode(opts);
    // Two outputs, so that the later child can spend output 1 without conflicting with the child
    // that spends output 0.
    const CTransactionRef parent = Pay({s_coins[0]}, {45'000, 45'000});
    ASSERT_EQ(Submit(parent).m_result_type, Result::ACCEPTED);
    ASSERT_EQ(Submit(Pay({Output(parent, 0)}, {40'000})).m_result_type, Result::ACCEPTED);

    // The largest size the exception admits and the first one beyond it.
    for (const int64_t vsize : {int64_t{10'000}, int64_t{10'001}}) {
        SCOPED_TRACE(vsize);
        // Unsigned: the chain limits come before the scripts, which then fail.
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{parent->GetHash(), 1}, CScript{}, 0xfffffffe);
        // Leaves a fee of 15'000 for about 10'000 virtual bytes, so that the chain limit rather
        // than a fee rule gives the verdict.
        mtx.vout.emplace_back(45'000 - 15'000, Script());
        // A multiple of 4, so the virtual size is exactly `vsize` with no rounding to blur the
        // limit.
        PadWitness(mtx, vsize * 4);
        const MempoolAcceptResult result = Submit(MakeTransactionRef(std::move(mtx)));
        if (vsize == 10'000) {
            EXPECT_NE(result.m_state.GetRejectReason(), "too-long-mempool-chain") << result.m_state.ToString();
            // A script failure shows that the chain limits were passed.
            EXPECT_NE(result.m_state.GetRejectReason().find("script-verify-flag-failed"), std::string::npos);
        } else {
            EXPECT_EQ(result.m_state.GetRejectReason(), "too-long-mempool-chain");
        }
    }
}

TEST_F(MempoolAcceptTest, SubDustOutputsCostTheirShortfall)
{
    // Just above the relay minimum, until a 1-zelt output's shortfall below the dust threshold is
    // taken off the fee.
    for (const bool penalty : {true, false}) {
        SCOPED_TRACE(penalty);
        kernel::MemPoolOptions opts = Options();
        // Lets the 1-zelt output past the standardness rules, so that only the fee penalty can
        // tell the two runs apart.
        opts.require_standard = false;
        opts.subdust_fee_penalty = penalty;
        StartNode(opts);
        // The outputs add up to COIN_VALUE - 150, so the fee is 150 in both runs.
        const CTransactionRef tx = Pay({s_coins[0]}, {1, COIN_VALUE - 1 - 150});
        const MempoolAcceptResult result = Submit(tx);
        if (penalty) {
            EXPECT_EQ(result.m_state.GetRejectReason(), "min relay fee not met") << result.m_state.ToString();
        } else {
            ASSERT_EQ(result.m_result_type, Result::ACCEPTED) << result.m_state.ToString();
            // The reported base fee is the full 150 actually paid.
            EXPECT_EQ(*result.m_base_fee, 150);
        }
    }
}

TEST_F(MempoolAcceptTest, StrictSigopsAndScriptReuse)
{
    const CTransactionRef tx = Pay({s_coins[0]}, {COIN_VALUE - 1000});
    {
        // At 100'000 bytes asked per signature operation, a small transaction with a single one is
        // already over. The inner block ends this setting before the rest of the test.
        const ScopedSetting strict{g_bytes_per_sigop_strict, 100'000u};
        const MempoolAcceptResult result = Submit(tx);
        EXPECT_EQ(result.m_state.GetResult(), TxValidationResult::TX_NONSTANDARD);
        EXPECT_EQ(result.m_state.GetRejectReason(), "bad-txns-too-many-sigops");
        // The waiver lets the transaction in, so coin 0 is now spent in the pool; the restart
        // below clears that.
        EXPECT_EQ(Submit(tx, {"bad-txns-too-many-sigops"}).m_result_type, Result::ACCEPTED);
    }
    StartNode();
    // Process-wide, so it does not depend on the node started just before, and it holds until the
    // test ends.
    const ScopedSetting reuse{g_spk_reuse_conflict, true};
    // Two outputs to one script, paid from that same script.
    const CTransactionRef twins = Pay({s_coins[1]}, {40'000, 40'000});
    // The reuse rules are peeled off one at a time: waiving the twin outputs reveals the change
    // rule, and the shorter "txn-spk-reused" waives both.
    EXPECT_EQ(Submit(twins).m_state.GetRejectReason(), "txn-spk-reused-twinoutputs");
    EXPECT_EQ(Submit(twins, {"txn-spk-reused-twinoutputs"}).m_state.GetRejectReason(), "txn-spk-reused-change");
    EXPECT_EQ(Submit(twins, {"txn-spk-reused"}).m_result_type, Result::ACCEPTED);

    // Spending from a script a pool transaction pays to makes that transaction a replacement
    // target; here it is also the new one's parent.
    const CTransactionRef parent = Pay({s_coins[2]}, {90'000});
    // The parent pays back to the script it spends from, so the change rule must be waived to get
    // it in.
    ASSERT_EQ(Submit(parent, {"txn-spk-reused-change"}).m_result_type, Result::ACCEPTED);
    // Pays to another key's script, so the change rule stays silent and the chained case is
    // reached.
    const CTransactionRef child =
        s_chain->Spend({Output(parent)}, {CTxOut{80'000, s_chain->ScriptFor(test_chain::KeyKind::ECDSA_P2WPKH, 2)}});
    const MempoolAcceptResult chained = Submit(child);
    EXPECT_EQ(chained.m_state.GetResult(), TxValidationResult::TX_POOL_POLICY);
    EXPECT_EQ(chained.m_state.GetRejectReason(), "txn-spk-reused-chained") << chained.m_state.ToString();
    EXPECT_TRUE(InPool(parent));
}

TEST_F(MempoolAcceptTest, ReplacementModesAndSignalling)
{
    struct Row {
        RBFPolicy mode;
        uint32_t original_sequence;
        uint32_t original_version;
        bool replaced;
    };
    // Under OPT_IN the original must have signalled, either by a sequence of at most
    // MAX_REPLACEABLE_SEQUENCE, which 0xfffffffe exceeds, or by version 3. NEVER ignores the
    // signal and ALWAYS does not need it.
    const Row rows[]{
        {RBFPolicy::NEVER, MAX_REPLACEABLE_SEQUENCE, 2, false},
        {RBFPolicy::OPT_IN, MAX_REPLACEABLE_SEQUENCE, 2, true},
        {RBFPolicy::OPT_IN, 0xfffffffe, 2, false},
        {RBFPolicy::OPT_IN, 0xfffffffe, 3, true},
        {RBFPolicy::ALWAYS, 0xfffffffe, 2, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(row.mode) << " " << row.original_sequence << " v"
                                        << row.original_version);
        kernel::MemPoolOptions opts = Options();
        opts.rbf_policy = row.mode;
        StartNode(opts);
        const CTransactionRef original =
            Pay({s_coins[0]}, {COIN_VALUE - 1000}, row.original_sequence, 0, row.original_version);
        ASSERT_EQ(Submit(original).m_result_type, Result::ACCEPTED);
        // Same for each row, with a fee of 5000 against 1000, so the outcome depends on the mode
        // and the original alone.
        const CTransactionRef replacement = Pay({s_coins[0]}, {COIN_VALUE - 5000});
        const MempoolAcceptResult result = Submit(replacement);
        if (row.replaced) {
            ASSERT_EQ(result.m_result_type, Result::ACCEPTED) << result.m_state.ToString();
            ASSERT_EQ(result.m_replaced.size(), 1u);
            EXPECT_EQ(result.m_replaced.front()->GetHash(), original->GetHash());
            EXPECT_FALSE(InPool(original));
        } else {
            EXPECT_EQ(result.m_state.GetRejectReason(), "txn-mempool-conflict");
            EXPECT_TRUE(InPool(original));
        }
    }

    // A package judged without submitting replaces nothing, whatever the mode allows.
    kernel::MemPoolOptions opts = Options();
    opts.rbf_policy = RBFPolicy::ALWAYS;
    StartNode(opts);
    const CTransactionRef original = Pay({s_coins[0]}, {COIN_VALUE - 1000});
    ASSERT_EQ(Submit(original).m_result_type, Result::ACCEPTED);
    const CTransactionRef replacement = Pay({s_coins[0]}, {COIN_VALUE - 5000});
    // The first transaction spends another coin and conflicts with nothing; the second is the
    // replacement being judged.
    const PackageMempoolAcceptResult package =
        SubmitPackage({Pay({s_coins[1]}, {COIN_VALUE - 1000}), replacement}, {}, /*test_only=*/true);
    // Package results are keyed by wtxid, not txid. The ASSERT below must precede the dereference
    // of `found`.
    const auto found = package.m_tx_results.find(replacement->GetWitnessId());
    ASSERT_NE(found, package.m_tx_results.end());
    EXPECT_EQ(found->second.m_state.GetResult(), TxValidationResult::TX_POOL_POLICY);
    EXPECT_EQ(found->second.m_state.GetRejectReason(), "bip125-replacement-disallowed");
    EXPECT_TRUE(InPool(original));
}

TEST_F(MempoolAcceptTest, ReplacementFeeRules)
{
    const CTransactionRef original = Pay({s_coins[0]}, {COIN_VALUE - 2000});
    const MempoolAcceptResult first = Submit(original);
    ASSERT_EQ(first.m_result_type, Result::ACCEPTED);

    // The same fee and size: an equal fee rate does not replace.
    const CTransactionRef equal = Pay({s_coins[0]}, {COIN_VALUE - 2000}, MAX_REPLACEABLE_SEQUENCE);
    // `equal` has another sequence than the original and therefore another txid; an identical
    // transaction would be refused as a duplicate before any fee comparison.
    const MempoolAcceptResult same_rate = Submit(equal);
    EXPECT_EQ(same_rate.m_state.GetResult(), TxValidationResult::TX_FEE_RETRYABLE);
    EXPECT_EQ(same_rate.m_state.GetRejectReason(), "insufficient fee");
    // A fee refusal that may be retried still reports the fee rate it was judged by.
    ASSERT_TRUE(same_rate.m_effective_feerate);
    EXPECT_TRUE(InPool(original));

    // A higher rate that does not pay the relay fee for its own size.
    const CTransactionRef thin = Pay({s_coins[0]}, {COIN_VALUE - 2010}, MAX_REPLACEABLE_SEQUENCE);
    // The fee is 2010, only 10 more than the 2000 it displaces, which is too little to pay for
    // relaying the new transaction's own bytes.
    EXPECT_EQ(Submit(thin).m_state.GetRejectReason(), "insufficient fee");
    EXPECT_EQ(Submit(thin, {"insufficient fee"}).m_result_type, Result::ACCEPTED);
    EXPECT_FALSE(InPool(original));
}

TEST_F(MempoolAcceptTest, AtMostOneHundredReplacements)
{
    // A fan of 1 parent and n children; a replacement of the parent evicts n + 1 transactions.
    for (const size_t children : {size_t{99}, size_t{100}}) {
        SCOPED_TRACE(children);
        kernel::MemPoolOptions opts = Options();
        // The default chain limits would get in the way of a fan of up to 101 transactions.
        opts.limits.ancestor_count = opts.limits.descendant_count = 200;
        StartNode(opts);
        std::vector<CAmount> values(children, 900);
        const CTransactionRef parent = Pay({s_coins[0]}, values);
        // The second Submit is evaluated only if the assertion fails, so it does not disturb a
        // passing run.
        ASSERT_EQ(Submit(parent).m_result_type, Result::ACCEPTED) << Submit(parent).m_state.ToString();
        for (uint32_t n = 0; n < children; ++n) {
            const CTransactionRef child = Pay({Output(parent, n)}, {500});
            // An output of 500 counts as dust here, hence the waiver. Each child pays a fee of
            // 400.
            ASSERT_EQ(Submit(child, {"dust"}).m_result_type, Result::ACCEPTED) << n;
        }
        // The fan's fees add up to COIN_VALUE - 900 * n for the parent plus 400 * n for the
        // children, so COIN_VALUE - 49'500 for 99 children. The replacement's 80'000 is weighed
        // against that total.
        const CTransactionRef replacement = Pay({s_coins[0]}, {COIN_VALUE - 80'000});
        const MempoolAcceptResult result = Submit(replacement);
        // 99 children and the parent make 100 evictions and pass; 100 children make 101 and are
        // refused, with the whole fan left in place.
        if (children + 1 <= MAX_REPLACEMENT_CANDIDATES) {
            ASSERT_EQ(result.m_result_type, Result::ACCEPTED) << result.m_state.ToString();
            EXPECT_EQ(result.m_replaced.size(), children + 1);
            EXPECT_EQ(Pool().size(), 1u);
        } else {
            EXPECT_EQ(result.m_state.GetRejectReason(), "too many potential replacements");
            EXPECT_EQ(Pool().size(), children + 1);
        }
    }
}

namespace {
/** Runs each queued callback at once, on the raising thread. */
class InlineTaskRunner : public util::TaskRunnerInterface
{
public:
    // Notifications are therefore recorded before the call that raised them returns, and the test
    // needs no waiting.
    void insert(std::function<void()> func) override { func(); }
    void flush() override {}
    // Nothing is ever queued, so flush has no work and the size stays 0.
    size_t size() override { return 0; }
};

/** Records the pool's added-to-pool notifications. */
class AddedRecorder : public CValidationInterface
{
public:
    // Txids in the order they were announced.
    std::vector<Txid> m_added;

protected:
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& info, uint64_t) override
    {
        m_added.push_back(info.m_tx->GetHash());
    }
};
} // namespace

TEST_F(MempoolAcceptTest, TrimmedAtOnceIsMempoolFullAndNotAnnounced)
{
    ValidationSignals signals{std::make_unique<InlineTaskRunner>()};
    AddedRecorder recorder;
    // The recorder is registered by address, so it must be unregistered before it goes out of
    // scope, as the test does at its end.
    signals.RegisterValidationInterface(&recorder);
    kernel::MemPoolOptions opts = Options();
    opts.signals = &signals;
    StartNode(opts);

    const CTransactionRef rich = Pay({s_coins[0]}, {COIN_VALUE - 20'000});
    ASSERT_EQ(Submit(rich).m_result_type, Result::ACCEPTED);
    // Shows that the recorder does receive additions; without this, the unchanged count checked
    // later would prove nothing.
    ASSERT_EQ(recorder.m_added.size(), 1u);
    // The pool now shrinks below what one more entry needs; the cheaper newcomer is evicted first.
    WITH_LOCK(Pool().cs, Pool().SetMaxSizeBytes(static_cast<int64_t>(Pool().DynamicMemoryUsage()) + 100));
    // Pays 1000 against the other's 20'000 for a transaction of the same shape, so it has the
    // lower fee rate and is the one to go.
    const CTransactionRef poor = Pay({s_coins[1]}, {COIN_VALUE - 1000});
    const MempoolAcceptResult result = Submit(poor);
    EXPECT_EQ(result.m_result_type, Result::REJECTED);
    EXPECT_EQ(result.m_state.GetResult(), TxValidationResult::TX_FEE_RETRYABLE);
    EXPECT_EQ(result.m_state.GetRejectReason(), "mempool full");
    // A caller can use the rate to judge whether a retry with a higher fee makes sense.
    EXPECT_TRUE(result.m_effective_feerate);
    EXPECT_FALSE(InPool(poor));
    EXPECT_TRUE(InPool(rich));
    EXPECT_EQ(recorder.m_added.size(), 1u) << "no addition announced";

    // The trim raised the pool's minimum fee: offered again, the newcomer is refused for it.
    const MempoolAcceptResult again = Submit(poor);
    EXPECT_EQ(again.m_state.GetResult(), TxValidationResult::TX_FEE_RETRYABLE);
    EXPECT_EQ(again.m_state.GetRejectReason(), "mempool min fee not met") << again.m_state.ToString();
    // Waived, there is no trim at all (the pool's minimum fee is waived too).
    EXPECT_EQ(Submit(poor, {"mempool full", "mempool min fee not met"}).m_result_type, Result::ACCEPTED);
    EXPECT_TRUE(InPool(poor));
    signals.UnregisterInterface(&recorder);
}

// Acceptance runs the scripts twice; the second run must neither verify an ML-DSA signature nor
// hash its key again, yet must judge every input exactly as a fresh check would.
TEST_F(MempoolAcceptTest, EachMlDsaSignatureIsVerifiedOncePerAcceptance)
{
    // Verifications of one submission; its key hashes must be as many.
    const auto verifications = [&](const CTransactionRef& tx, MempoolAcceptResult& result, bool test_only = false) {
        // The counters belong to the thread and keep growing, so only differences count, and the
        // submission must verify on the calling thread for them to show.
        const uint64_t before = MlDsaVerificationsOnThisThread();
        const uint64_t hashes_before = MlDsaKeyHashesOnThisThread();
        result = Submit(tx, {}, test_only);
        const uint64_t count = MlDsaVerificationsOnThisThread() - before;
        // One key hash per verification: a second script run that hashed the key again would break
        // this equality.
        EXPECT_EQ(MlDsaKeyHashesOnThisThread() - hashes_before, count);
        return count;
    };
    const std::vector<CTxOut> outs{CTxOut{2 * COIN_VALUE - 5000, Script()}};
    MempoolAcceptResult result = MempoolAcceptResult::Failure(TxValidationState{});

    // Two ML-DSA inputs, so 2 verifications are expected although the scripts run twice; without
    // reuse the count would be 4.
    const CTransactionRef both = s_chain->Spend({s_mldsa_coins[0], s_mldsa_coins[1]}, outs);
    EXPECT_EQ(verifications(both, result, /*test_only=*/true), 2u);
    EXPECT_EQ(result.m_result_type, Result::ACCEPTED) << result.m_state.ToString();
    // Each attempt has a memo of its own: a second attempt verifies afresh.
    EXPECT_EQ(verifications(both, result), 2u);
    EXPECT_EQ(result.m_result_type, Result::ACCEPTED) << result.m_state.ToString();
    EXPECT_TRUE(InPool(both));

    // Input 1 carries input 0's valid witness: same key and signature, but input 1's own message.
    CMutableTransaction copied{*s_chain->Spend({s_mldsa_coins[2], s_mldsa_coins[3]}, outs)};
    // The reuse must depend on the message as well as on key and signature. If input 0's success
    // were reused here, the count would be 1 and input 1 would wrongly pass.
    copied.vin[1].scriptWitness = copied.vin[0].scriptWitness;
    EXPECT_EQ(verifications(MakeTransactionRef(std::move(copied)), result), 2u);
    EXPECT_EQ(result.m_state.GetResult(), TxValidationResult::TX_NONSTANDARD);
    EXPECT_EQ(result.m_state.GetRejectReason(),
              "mempool-script-verify-flag-failed (Script evaluated without error but finished with a false/empty top "
              "stack element)");
}

TEST_F(MempoolAcceptTest, WithoutAPoolEverySubmissionIsRefused)
{
    // A node of its own, since the fixture's node has a pool.
    test_chain::ChainDriver node{s_chain->Params()};
    LOCK(::cs_main);
    // Called directly on that node's Chainman, with cs_main held by the caller; the fixture's
    // Submit would use the fixture's node.
    const MempoolAcceptResult result = node.Chainman().SubmitToMempool(Pay({s_coins[0]}, {COIN_VALUE - 1000}), false);
    EXPECT_EQ(result.m_state.GetResult(), TxValidationResult::TX_NO_POOL);
    EXPECT_EQ(result.m_state.GetRejectReason(), "no-mempool");
}

TEST(PrioritiseTransactionTest, NonFiniteDeltasAreRefused)
{
    // Built directly with default options, as prioritising needs no chain.
    bilingual_str error;
    CTxMemPool pool{kernel::MemPoolOptions{}, error};
    // Two digits and 62 zeros make the 64 hex digits of a uint256. The transaction itself is not
    // in the pool.
    const uint256 txid = uint256::FromHex("11" + std::string(62, '0')).value();
    EXPECT_TRUE(pool.PrioritiseTransaction(txid, 1.5, 10));
    for (const double delta : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()}) {
        // Tried with a fee delta of 5, so that a refusal that still applied the fee would show in
        // the final sum.
        EXPECT_FALSE(pool.PrioritiseTransaction(txid, delta, 5)) << delta;
    }
    // A finite delta whose sum would overflow to infinity.
    EXPECT_TRUE(pool.PrioritiseTransaction(txid, std::numeric_limits<double>::max(), 0));
    // The entry already holds the largest double (adding it to 1.5 rounds back to that maximum),
    // so a second one would make the sum infinite.
    EXPECT_FALSE(pool.PrioritiseTransaction(txid, std::numeric_limits<double>::max(), 0));
    const auto list = pool.ListPrioritisations();
    // The calls for one txid add up in a single entry.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(std::isfinite(list[0].priority_delta));
    // Only the first call's 10 remains; had the refused calls applied their fees, each would have
    // added 5.
    EXPECT_EQ(list[0].fee_delta, 10) << "a refused call changes no fee either";
}
