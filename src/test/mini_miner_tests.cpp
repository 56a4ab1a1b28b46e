/*
 * Checks the fee-bump estimator for unconfirmed outputs, first on small hand-built pools whose
 * figures can be worked out on paper, then by random comparison. The tests put transactions with a
 * chosen fee and size into the fixture's pool, hand outpoints to an AncestorBumpEstimator and
 * compare the bumps or the inclusion order it returns. An estimator gives one calculation, so a
 * test that wants both the per-outpoint fees and the total builds two. The last test feeds the
 * same transactions to Model, a slow second implementation without running aggregates, and expects
 * equal results from both.
 */
#include <node/mini_miner.h>

#include <consensus/min_fee.h>
#include <test/util/pool_fixture.h>
#include <txmempool.h>
#include <util/feefrac.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace {

using node::AncestorBumpEstimator;
using node::SelectionMinFee;

class MiniMinerTest : public PoolFixture
{
protected:
    // 1,000 units per 1,000 vB: one unit per virtual byte.
    const CFeeRate m_target{1000};

    // Fee and size go to the pool beside the transaction and do not follow from its amounts, so a
    // test can pick them freely. With m_target, an expected bump is then simply vsize minus fee.
    CTransactionRef AddTx(const std::vector<COutPoint>& inputs, CAmount fee, int64_t vsize, size_t outputs = 1)
    {
        const CTransactionRef tx = Tx(inputs, std::vector<CAmount>(outputs, 1000));
        Add(tx, fee, vsize);
        return tx;
    }
    static COutPoint Out(const CTransactionRef& tx, uint32_t n = 0) { return COutPoint{tx->GetHash(), n}; }
};

TEST_F(MiniMinerTest, SelectionMinFeeNeverBelowTheConsensusMinimum)
{
    EXPECT_EQ(SelectionMinFee(CFeeRate{0}, 0), 0);
    EXPECT_EQ(SelectionMinFee(CFeeRate{1000}, -5), 0);
    // The minimum fee rounds down, which these sizes pin at the edges: 1199 gives 99 and 1200
    // gives 100, while 11 gives 0.
    EXPECT_EQ(SelectionMinFee(CFeeRate{0}, 1199), 99);
    EXPECT_EQ(SelectionMinFee(CFeeRate{0}, 11), 0);
    EXPECT_EQ(SelectionMinFee(CFeeRate{1}, 11), 1);     // a positive rate never charges nothing
    EXPECT_EQ(SelectionMinFee(CFeeRate{1000}, 250), 250);
    EXPECT_EQ(SelectionMinFee(CFeeRate{10}, 1200), 100); // 12 by rate, 100 by the minimum fee
    EXPECT_EQ(SelectionMinFee(CFeeRate{1000}, 4'294'967'295), 4'294'967'295);
}

TEST_F(MiniMinerTest, OutpointsOutsideThePoolNeedNothing)
{
    const COutPoint a = Confirmed();
    const COutPoint b = Confirmed();
    // The repeated outpoint must collapse into one map entry, and an outpoint the pool does not
    // know still gets an entry, with a bump of 0.
    AncestorBumpEstimator per{*m_pool, {a, b, a}};
    const auto fees = per.BumpFeesPerOutpoint(m_target);
    EXPECT_EQ(fees, (std::map<COutPoint, CAmount>{{a, 0}, {b, 0}}));
    AncestorBumpEstimator total{*m_pool, {a, b}};
    EXPECT_EQ(total.BumpFeeTotal(m_target), CAmount{0});
}

TEST_F(MiniMinerTest, LoneParentPaysItsShortfall)
{
    const CTransactionRef rich = AddTx({Confirmed()}, 300, 200);
    const CTransactionRef poor = AddTx({Confirmed()}, 50, 200, 2);
    // The bump belongs to the transaction, not the output: both outputs of `poor` report the full
    // 200 - 50 = 150, and asking twice for output 0 still leaves three entries.
    AncestorBumpEstimator est{*m_pool, {Out(rich), Out(poor, 0), Out(poor, 1), Out(poor, 0)}};
    const auto fees = est.BumpFeesPerOutpoint(m_target);
    ASSERT_EQ(fees.size(), 3u);
    EXPECT_EQ(fees.at(Out(rich)), 0);
    EXPECT_EQ(fees.at(Out(poor, 0)), 150);
    EXPECT_EQ(fees.at(Out(poor, 1)), 150);
    // One calculation per estimator.
    EXPECT_TRUE(est.BumpFeesPerOutpoint(m_target).empty());
    EXPECT_FALSE(est.BumpFeeTotal(m_target).has_value());
}

TEST_F(MiniMinerTest, ParentPaysForItsPoorAncestor)
{
    // P has a high own rate but P with G falls short: nothing is placed, P pays for both.
    const CTransactionRef g = AddTx({Confirmed()}, 10, 500);
    const CTransactionRef p = AddTx({Out(g)}, 300, 100);
    AncestorBumpEstimator est{*m_pool, {Out(p)}};
    // Taken alone P has 300 for 100 vB and would need nothing; with G it is 600 vB carrying 10 +
    // 300.
    EXPECT_EQ(est.BumpFeesPerOutpoint(m_target).at(Out(p)), 600 - 310);
}

TEST_F(MiniMinerTest, RichAncestorIsPlacedFirst)
{
    // G pays well, so it goes into the block alone; P then stands alone below the target.
    const CTransactionRef g = AddTx({Confirmed()}, 5000, 100);
    const CTransactionRef p = AddTx({Out(g)}, 20, 100);
    AncestorBumpEstimator est{*m_pool, {Out(p)}};
    // Had G's surplus been counted for P, the pair would hold 5020 for 200 vB and the bump would
    // be 0. Once G is placed, P is measured alone: 100 - 20.
    EXPECT_EQ(est.BumpFeesPerOutpoint(m_target).at(Out(p)), 80);
}

TEST_F(MiniMinerTest, SharedGrandparentCountsOnceInTheTotal)
{
    const CTransactionRef g = AddTx({Confirmed()}, 0, 300, 2);
    const CTransactionRef p1 = AddTx({Out(g, 0)}, 100, 100);
    const CTransactionRef p2 = AddTx({Out(g, 1)}, 100, 100);
    AncestorBumpEstimator per{*m_pool, {Out(p1), Out(p2)}};
    const auto fees = per.BumpFeesPerOutpoint(m_target);
    EXPECT_EQ(fees.at(Out(p1)), 300);
    EXPECT_EQ(fees.at(Out(p2)), 300);
    AncestorBumpEstimator total{*m_pool, {Out(p1), Out(p2)}};
    // Each output on its own must lift 400 vB that pay 100, hence 300 twice. Together they need
    // 500 vB less 200 paid, which is again 300 and not the sum of 600.
    EXPECT_EQ(total.BumpFeeTotal(m_target), CAmount{500 - 200});
}

TEST_F(MiniMinerTest, ZeroTargetStillDemandsTheMinimumFee)
{
    const CTransactionRef p = AddTx({Confirmed()}, 0, 1200);
    AncestorBumpEstimator per{*m_pool, {Out(p)}};
    EXPECT_EQ(per.BumpFeesPerOutpoint(CFeeRate{0}).at(Out(p)), ConsensusMinFee(1200));
    AncestorBumpEstimator total{*m_pool, {Out(p)}};
    EXPECT_EQ(total.BumpFeeTotal(CFeeRate{0}), ConsensusMinFee(1200));
}

TEST_F(MiniMinerTest, ReplacedTransactionsAreLeftOut)
{
    // A spends a requested output; B, a child of A, created another requested output: both go
    // with the replacement, so B's output needs nothing and A's poor fee is not counted.
    const CTransactionRef p = AddTx({Confirmed()}, 50, 100, 2);
    const CTransactionRef a = AddTx({Out(p, 0)}, 0, 1000);
    const CTransactionRef b = AddTx({Out(a)}, 0, 1000);
    AncestorBumpEstimator est{*m_pool, {Out(p, 0), Out(b)}};
    const auto fees = est.BumpFeesPerOutpoint(m_target);
    EXPECT_EQ(fees.at(Out(b)), 0);
    EXPECT_EQ(fees.at(Out(p, 0)), 50);
}

TEST_F(MiniMinerTest, EqualRatesArePlacedLowerTxidFirst)
{
    // x and y pay 2 per vB, z pays 3.6, so z takes position 0 and the tie between x and y falls to
    // the txid, compared as uint256.
    const CTransactionRef x = AddTx({Confirmed()}, 500, 250);
    const CTransactionRef y = AddTx({Confirmed()}, 500, 250);
    const CTransactionRef z = AddTx({Confirmed()}, 900, 250);
    AncestorBumpEstimator est{*m_pool, {Out(x), Out(y), Out(z)}};
    const auto order = est.InclusionOrder();
    const uint256 lo = std::min(x->GetHash().ToUint256(), y->GetHash().ToUint256());
    const uint256 hi = std::max(x->GetHash().ToUint256(), y->GetHash().ToUint256());
    EXPECT_EQ(order, (std::map<uint256, uint32_t>{{z->GetHash().ToUint256(), 0}, {lo, 1}, {hi, 2}}));
}

TEST_F(MiniMinerTest, OversizedClusterIsNotCalculated)
{
    // 501 transactions in one chain.
    CTransactionRef last = AddTx({Confirmed()}, 1, 100);
    for (int i = 0; i < 500; ++i) last = AddTx({Out(last)}, 1, 100);
    // The confirmed outpoint would get 0 in a cluster of permitted size. Here the refusal covers
    // the whole request, so the result is empty even for it.
    AncestorBumpEstimator per{*m_pool, {Out(last), Confirmed()}};
    EXPECT_FALSE(per.IsReadyToCalculate());
    EXPECT_TRUE(per.BumpFeesPerOutpoint(m_target).empty());
    AncestorBumpEstimator total{*m_pool, {Out(last)}};
    EXPECT_FALSE(total.BumpFeeTotal(m_target).has_value());
}

TEST_F(MiniMinerTest, PreparedEntriesAreChecked)
{
    const CTransactionRef a = Tx({Confirmed()});
    const CTransactionRef b = Tx({Out(a)});
    const uint256 ta = a->GetHash().ToUint256();
    const uint256 tb = b->GetHash().ToUint256();
    // The second figure of each pair includes the ancestors: for b, 200 is 100 + 100 and 510 is
    // 500 + 10. The map passed along gives, per txid, the descendants including the transaction
    // itself.
    const std::vector<node::EstimatorEntry> entries{{a, 100, 100, 500, 500}, {b, 100, 200, 10, 510}};
    EXPECT_TRUE((AncestorBumpEstimator{entries, {{ta, {ta, tb}}, {tb, {tb}}}}.IsReadyToCalculate()));
    // Three broken maps follow: no set for b, a set for b that lacks b itself, and a set that
    // names a transaction absent from the entries.
    EXPECT_FALSE((AncestorBumpEstimator{entries, {{ta, {ta, tb}}}}.IsReadyToCalculate()));
    EXPECT_FALSE((AncestorBumpEstimator{entries, {{ta, {ta, tb}}, {tb, {}}}}.IsReadyToCalculate()));
    const uint256 unknown = Confirmed().hash.ToUint256();
    EXPECT_FALSE((AncestorBumpEstimator{entries, {{ta, {ta, unknown}}, {tb, {tb}}}}.IsReadyToCalculate()));

    AncestorBumpEstimator est{entries, {{ta, {ta, tb}}, {tb, {tb}}}};
    EXPECT_EQ(est.InclusionOrder(), (std::map<uint256, uint32_t>{{ta, 0}, {tb, 1}}));
}

// An independent reference: the same greedy selection, but every ancestor set and aggregate is
// recomputed from the transactions' inputs at every step instead of being kept up to date.
struct ModelTx {
    CTransactionRef tx;
    CAmount fee;
    int64_t vsize;
};

class Model
{
public:
    // Sorts the request into m_requested (in the pool) and m_fees (settled at 0), then narrows
    // m_txs to what the simulation may see. The replaced set is collected first, while the full
    // transaction map is still there to search for spenders.
    Model(std::map<uint256, ModelTx> txs, const std::vector<COutPoint>& requested) : m_txs{std::move(txs)}
    {
        for (const COutPoint& out : requested) {
            const uint256& txid = out.hash.ToUint256();
            if (!m_txs.count(txid)) {
                m_fees.emplace(out, 0);
                continue;
            }
            m_requested[txid].push_back(out);
            for (const auto& [id, t] : m_txs) {
                for (const CTxIn& in : t.tx->vin) {
                    if (in.prevout == out) Descendants(id, m_replaced);
                }
            }
        }
        // Only the clusters of the requested transactions take part: another cluster's best
        // package could end the simulation early.
        std::set<uint256> cluster;
        std::vector<uint256> todo;
        for (const auto& [id, _] : m_requested) todo.push_back(id);
        while (!todo.empty()) {
            const uint256 id = todo.back();
            todo.pop_back();
            if (!cluster.insert(id).second) continue;
            for (const CTxIn& in : m_txs.at(id).tx->vin) {
                if (m_txs.count(in.prevout.hash.ToUint256())) todo.push_back(in.prevout.hash.ToUint256());
            }
            for (const auto& [child, t] : m_txs) {
                for (const CTxIn& in : t.tx->vin) {
                    if (in.prevout.hash.ToUint256() == id) todo.push_back(child);
                }
            }
        }
        std::erase_if(m_txs, [&](const auto& kv) { return !cluster.count(kv.first); });
        // Removal waits until the clusters are known, because a replaced transaction may be the
        // link that joins others to a cluster. m_replaced holds whole descendant sets, so no
        // transaction that stays has lost a parent here.
        for (const uint256& id : m_replaced) {
            if (!m_txs.count(id)) continue;
            if (auto group = m_requested.find(id); group != m_requested.end()) {
                for (const COutPoint& out : group->second) m_fees.emplace(out, 0);
                m_requested.erase(group);
            }
            m_txs.erase(id);
        }
    }

    // Returns the bump per outpoint and the joint total. m_placed stays filled afterwards, so a
    // Model serves a single target; the random test builds a new one per round.
    std::pair<std::map<COutPoint, CAmount>, CAmount> Run(const CFeeRate& target)
    {
        while (m_placed.size() < m_txs.size()) {
            std::optional<std::pair<FeeFrac, uint256>> best;
            for (const auto& [id, t] : m_txs) {
                if (m_placed.count(id)) continue;
                const auto [fee, size] = Sum(Unplaced({id}));
                // A candidate ranks by the lower of its own rate and its rate with unplaced
                // ancestors. G at 5000/100 below P at 20/100 shows why: the pair has 5020/200, yet
                // P must rank by 20/100 so that G goes first.
                const FeeFrac rate = std::min(FeeFrac{t.fee, static_cast<int32_t>(t.vsize)},
                                              FeeFrac{fee, static_cast<int32_t>(size)});
                // The strict comparison keeps the first of equal rates, and the map runs in txid
                // order, so the lower txid wins as the estimator is expected to do.
                if (!best || rate > best->first) best = {rate, id};
            }
            const auto ancestry = Unplaced({best->second});
            const auto [fee, size] = Sum(ancestry);
            // Selection ends at the first best package that cannot pay; the remaining ones are not
            // tried.
            if (fee < SelectionMinFee(target, size)) break;
            // The ancestry goes in as a whole, so a placed transaction has its pool ancestors
            // placed too. Unplaced relies on this when it stops walking at a placed id.
            m_placed.insert(ancestry.begin(), ancestry.end());
        }
        std::map<COutPoint, CAmount> fees{m_fees};
        std::set<uint256> left;
        for (const auto& [id, outs] : m_requested) {
            CAmount bump{0};
            if (!m_placed.count(id)) {
                left.insert(id);
                const auto [fee, size] = Sum(Unplaced({id}));
                const ModelTx& t = m_txs.at(id);
                // The bump must satisfy both the transaction alone and the transaction with its
                // unplaced ancestors. For P at 300/100 over G at 10/500 and one unit per vB, these
                // are -200 and 290, so 290 counts.
                bump = std::max<CAmount>({SelectionMinFee(target, t.vsize) - t.fee, SelectionMinFee(target, size) - fee, 0});
            }
            for (const COutPoint& out : outs) fees.emplace(out, bump);
        }
        // The union of the ancestries counts a shared ancestor once. If everything requested was
        // placed, the sums are 0 and so is the total.
        const auto [fee, size] = Sum(Unplaced(left));
        const CAmount need = SelectionMinFee(target, size);
        return {fees, need > fee ? need - fee : 0};
    }

private:
    void Descendants(const uint256& id, std::set<uint256>& out) const
    {
        if (!out.insert(id).second) return;
        for (const auto& [child, t] : m_txs) {
            for (const CTxIn& in : t.tx->vin) {
                if (in.prevout.hash.ToUint256() == id) Descendants(child, out);
            }
        }
    }
    // Collects the given ids and their ancestors that are not yet placed. Parents absent from
    // m_txs, such as confirmed ones, are passed over.
    std::set<uint256> Unplaced(std::set<uint256> todo) const
    {
        std::set<uint256> out;
        while (!todo.empty()) {
            const uint256 id = *todo.begin();
            todo.erase(todo.begin());
            if (m_placed.count(id) || !out.insert(id).second) continue;
            for (const CTxIn& in : m_txs.at(id).tx->vin) {
                if (m_txs.count(in.prevout.hash.ToUint256())) todo.insert(in.prevout.hash.ToUint256());
            }
        }
        return out;
    }
    std::pair<CAmount, int64_t> Sum(const std::set<uint256>& ids) const
    {
        CAmount fee{0};
        int64_t size{0};
        for (const uint256& id : ids) {
            fee += m_txs.at(id).fee;
            size += m_txs.at(id).vsize;
        }
        return {fee, size};
    }

    std::map<uint256, ModelTx> m_txs;
    std::map<uint256, std::vector<COutPoint>> m_requested;
    std::map<COutPoint, CAmount> m_fees;
    std::set<uint256> m_replaced;
    std::set<uint256> m_placed;
};

TEST_F(MiniMinerTest, AgreesWithRecomputationOnRandomPools)
{
    for (int round = 0; round < 60; ++round) {
        SetUp();
        std::map<uint256, ModelTx> txs;
        std::vector<CTransactionRef> order;
        std::set<COutPoint> spent;
        // A 25-deep chain with side branches, then random merges.
        const int count = 10 + static_cast<int>(m_rng.randrange(30));
        for (int i = 0; i < count; ++i) {
            std::vector<COutPoint> inputs;
            if (i > 0 && i < 25) inputs.push_back(Out(order[i - 1], 0));
            if (i >= 25 || m_rng.randbool()) {
                const size_t parents = order.empty() ? 0 : m_rng.randrange(3);
                for (size_t p = 0; p < parents; ++p) {
                    // Output 0 is reserved for the chain and side inputs draw output 1 or 2, so
                    // the two cannot collide; `spent` prevents side inputs from spending one
                    // output twice.
                    const COutPoint out = Out(order[m_rng.randrange(order.size())], 1 + m_rng.randrange(2));
                    if (spent.insert(out).second) inputs.push_back(out);
                }
            }
            if (inputs.empty()) inputs.push_back(Confirmed());
            // Rates run from 0 to about 10 per vB against a target below 4, so rounds mix placed
            // and unplaced transactions.
            const CAmount fee = static_cast<CAmount>(m_rng.randrange(3000));
            const int64_t vsize = 300 + static_cast<int64_t>(m_rng.randrange(900));
            const CTransactionRef tx = AddTx(inputs, fee, vsize, 3);
            order.push_back(tx);
            txs.emplace(tx->GetHash().ToUint256(), ModelTx{tx, fee, vsize});
        }
        // Outputs spent by another pool transaction are in the request now and then: the
        // estimator then leaves the spender and its descendants out.
        std::vector<COutPoint> requested;
        // The six draws may repeat an outpoint or hit one that is already spent, which exercises
        // deduplication and replacement without separate cases.
        for (int i = 0; i < 6; ++i) requested.push_back(Out(order[m_rng.randrange(order.size())], m_rng.randrange(3)));
        requested.push_back(Confirmed());
        const CFeeRate target{static_cast<CAmount>(m_rng.randrange(4000))};

        const auto [model_fees, model_total] = Model{txs, requested}.Run(target);
        AncestorBumpEstimator per{*m_pool, requested};
        ASSERT_TRUE(per.IsReadyToCalculate());
        EXPECT_EQ(per.BumpFeesPerOutpoint(target), model_fees) << "round " << round;
        AncestorBumpEstimator total{*m_pool, requested};
        EXPECT_EQ(total.BumpFeeTotal(target), model_total) << "round " << round;
    }
}

} // namespace
