/*
 * Exercises CTxMemPool and its entries: limits, prioritisation, staged changes, removal, trimming,
 * fee floors, re-linking, coin views, clusters and option updates. Most tests use PoolTest, whose
 * Add stages and commits an entry directly, so a test controls its fee, time, sigops and padding
 * weight. Notifications pass through InlineRunner straight into Recorder, so the events of a call
 * can be read as soon as it returns. ExpectConsistent rebuilds the pool's incremental state from
 * the bare transactions and compares the two; the randomised run does this after each step. Mock
 * time and g_bytes_per_sigop are process-wide, so a test that changes them must put them back.
 */
#include <txmempool.h>

#include <coins/coins.h>
#include <coins/removal_reason.h>
#include <kernel/chain.h>
#include <kernel/cs_main.h>
#include <node/validation_signals.h>
#include <policy/settings.h>
#include <script/script.h>
#include <util/check.h>
#include <util/random.h>
#include <util/scheduler.h>
#include <util/task_runner.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The int64 ceiling, far above any real amount: the value at which fee sums must stop instead of
// wrapping round.
constexpr CAmount MAX_AMOUNT{std::numeric_limits<CAmount>::max()};

/** Runs every queued notification at once, on the raising thread. */
class InlineRunner : public util::TaskRunnerInterface
{
public:
    // Running the callback here means that a test holding pool->cs has the recorder called under
    // that lock; Recorder takes no lock itself. Nothing is ever queued, so flush has nothing to do
    // and size is 0.
    void insert(std::function<void()> func) override { func(); }
    void flush() override {}
    size_t size() override { return 0; }
};

/** Records removals as "<reason>:<txid prefix>" and block notifications as "block:<count>". */
class Recorder : public CValidationInterface
{
public:
    // Both lists grow for the whole test: MakePool replaces the pool but does not clear them. A
    // block notification adds to this one alone, so sequences has one number per removed
    // transaction.
    std::vector<std::string> events;
    std::vector<uint64_t> sequences;

    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t sequence) override
    {
        events.push_back(RemovalReasonToString(reason) + ":" + tx->GetHash().ToUint256().GetHex().substr(0, 8));
        sequences.push_back(sequence);
    }
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& removed,
                                            unsigned int height) override
    {
        // The height follows the count, as in "block:0@7" for a block at height 7 that took
        // nothing from the pool.
        events.push_back("block:" + std::to_string(removed.size()) + "@" + std::to_string(height));
    }
};

// Has to build the same string as Recorder, down to the eight hex digits, or the comparisons of
// events fail.
std::string Tag(const CTransactionRef& tx, const std::string& reason)
{
    return reason + ":" + tx->GetHash().ToUint256().GetHex().substr(0, 8);
}

// The random hash belongs to no pooled transaction, so the outpoint reads as a confirmed input.
// The draws come from rng in call order: a call inserted earlier in a test shifts the later
// outpoints, and with them the txids.
COutPoint FreshOutpoint(FastRandomContext& rng)
{
    uint256 hash;
    for (auto& byte : hash) byte = static_cast<unsigned char>(rng.randbits(8));
    return COutPoint{Txid::FromUint256(hash), static_cast<uint32_t>(rng.randrange(4))};
}

/** A transaction spending `inputs`, with `outputs` outputs whose scripts take `script_bytes`
 *  bytes each (the size knob). */
CTransactionRef MakeTx(const std::vector<COutPoint>& inputs, size_t outputs = 1, size_t script_bytes = 20,
                       CAmount value = 1'000)
{
    // The transaction carries no witness and nothing random, so equal arguments give an equal
    // txid. Conflicting spends of one coin therefore have to differ in outputs or script_bytes.
    // With the defaults and one input the size is 4 + 1 + 41 + 1 + 29 + 4 = 80 bytes, or 320
    // weight units.
    CMutableTransaction mtx;
    mtx.version = 2;
    for (const COutPoint& in : inputs) mtx.vin.emplace_back(in);
    const std::vector<unsigned char> body(script_bytes, OP_TRUE);
    for (size_t i = 0; i < outputs; ++i) mtx.vout.emplace_back(value, CScript(body.begin(), body.end()));
    return MakeTransactionRef(std::move(mtx));
}

// Gives each test a fresh pool, a frozen clock and a recorder. The helpers lock pool->cs again
// inside tests that already hold it, so they depend on that mutex being recursive.
class PoolTest : public ::testing::Test
{
protected:
    CCoinsView m_chain_base;
    // Owns the view CoinsFor returns. The next call replaces it, so a reference from an earlier
    // call is dead by then.
    std::unique_ptr<CCoinsViewCache> m_chain_coins;

    /** A chain view holding the inputs of `txs`, confirmed at the height entries are added at. */
    const CCoinsViewCache& CoinsFor(const std::vector<CTransactionRef>& txs)
    {
        m_chain_coins = std::make_unique<CCoinsViewCache>(&m_chain_base);
        for (const CTransactionRef& tx : txs) {
            for (const CTxIn& in : tx->vin) {
                m_chain_coins->AddCoin(in.prevout, Coin{CTxOut{1'000'000, CScript{} << OP_TRUE}, 101, false}, true);
            }
        }
        return *m_chain_coins;
    }

    // Deterministic, so outpoints and txids repeat from run to run.
    FastRandomContext rng{/*deterministic=*/true};
    ValidationSignals signals{std::make_unique<InlineRunner>()};
    Recorder recorder;
    // The pool keeps a pointer to signals. Members are destroyed in reverse order of declaration,
    // so this one has to stay below signals to go first.
    std::unique_ptr<CTxMemPool> pool;
    // Where the frozen clock starts. Tests move time by setting an offset from it and leave the
    // value itself alone.
    int64_t now{1'700'000'000};

    void SetUp() override
    {
        SetMockTime(std::chrono::seconds{now});
        signals.RegisterValidationInterface(&recorder);
        MakePool({});
    }
    void TearDown() override
    {
        // The recorder must be unregistered before it is destroyed, and mock time 0 gives later
        // tests the real clock back.
        signals.UnregisterInterface(&recorder);
        SetMockTime(std::chrono::seconds{0});
    }

    // Takes a copy, so the caller's options stay as they were and can be adjusted and used again.
    // The new pool replaces the old one, so iterators, entry references and locks of the old pool
    // must be gone first. A failed ASSERT leaves this helper only, not the test.
    void MakePool(kernel::MemPoolOptions opts)
    {
        opts.signals = &signals;
        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(opts, error);
        ASSERT_TRUE(error.empty()) << error.original;
    }

    /** Stages and commits one transaction. */
    CTxMemPool::txiter Add(const CTransactionRef& tx, CAmount fee, int64_t time = 0, int64_t sigops = 0,
                           int32_t extra_weight = 0)
    {
        LOCK(pool->cs);
        auto changes = CTxMemPool::StagedChanges::Create(*pool);
        // A time of 0 stands for now. StageNewEntry wants the extra weight before the sigops, the
        // reverse of this helper's parameters. The iterator from staging stays good after Commit,
        // which lets Add return it.
        const auto it = changes->StageNewEntry(tx, fee, time ? time : now, /*entry_height=*/100, pool->GetSequence(), {},
                                               false, extra_weight, sigops, LockPoints{});
        changes->Commit();
        return it;
    }

    // The transaction must be in the pool. The reference outlives the lock taken here and lasts
    // until the entry leaves the pool.
    const CTxMemPoolEntry& Entry(const CTransactionRef& tx)
    {
        LOCK(pool->cs);
        const CTxMemPoolEntry* entry = pool->GetEntry(tx->GetHash().ToUint256());
        EXPECT_NE(entry, nullptr);
        return *entry;
    }
};

/**
 * Recomputes from the transactions alone everything the pool maintains incrementally: links,
 * ancestor and descendant totals, the spent-outpoint map, the randomised vector, the pool totals
 * and the memory estimate.
 */
void ExpectConsistent(const CTxMemPool& pool)
{
    // An ASSERT ends this function but not its caller, so a caller that loops has to ask
    // HasFatalFailure.
    LOCK(pool.cs);
    std::map<uint256, const CTxMemPoolEntry*> by_txid;
    for (const CTxMemPoolEntry& e : pool.mapTx) by_txid[e.GetTx().GetHash().ToUint256()] = &e;

    std::map<const CTxMemPoolEntry*, std::set<const CTxMemPoolEntry*>> parents, children;
    size_t inputs{0};
    for (const auto& [txid, e] : by_txid) {
        for (const CTxIn& in : e->GetTx().vin) {
            ++inputs;
            const CTransaction* spender = pool.GetSpendingTx(in.prevout);
            // Compares addresses: the spent-outpoint map must name the pooled transaction itself,
            // not an equal copy.
            ASSERT_EQ(spender, &e->GetTx());
            const auto parent = by_txid.find(in.prevout.hash.ToUint256());
            // A hash that is not in the pool means a confirmed input, which makes no link. The
            // sets below count a parent once even if several of its outputs are spent.
            if (parent == by_txid.end()) continue;
            parents[e].insert(parent->second);
            children[parent->second].insert(e);
        }
    }
    // With each input found above, equal counts mean that no outpoint of a removed transaction is
    // left behind.
    ASSERT_EQ(pool.NextTxMap().size(), inputs);

    // Collects start and all it reaches, each entry once. In a diamond where C spends A and B and
    // both spend P, the ancestors of C come to four: C, A, B and P. links[e] inserts an empty set
    // for an entry without links, so the map cannot be const.
    const auto closure = [](const CTxMemPoolEntry* start, auto& links) {
        std::set<const CTxMemPoolEntry*> seen{start};
        std::vector<const CTxMemPoolEntry*> todo{start};
        while (!todo.empty()) {
            const CTxMemPoolEntry* e = todo.back();
            todo.pop_back();
            for (const CTxMemPoolEntry* next : links[e]) {
                if (seen.insert(next).second) todo.push_back(next);
            }
        }
        return seen;
    };

    uint64_t total_size{0};
    CAmount total_fee{0};
    uint64_t inner_usage{0};
    for (const auto& [txid, e] : by_txid) {
        std::set<const CTxMemPoolEntry*> linked_parents, linked_children;
        for (const CTxMemPoolEntry& p : e->GetMemPoolParentsConst()) linked_parents.insert(&p);
        for (const CTxMemPoolEntry& c : e->GetMemPoolChildrenConst()) linked_children.insert(&c);
        ASSERT_EQ(linked_parents, parents[e]) << txid.GetHex();
        ASSERT_EQ(linked_children, children[e]) << txid.GetHex();

        int64_t size{0}, sigops{0};
        CAmount fees{0};
        const auto ancestors = closure(e, parents);
        for (const CTxMemPoolEntry* a : ancestors) {
            size += a->GetTxSize();
            // Package totals add modified fees, that is base fee plus prioritisation, while the
            // pool-wide total further down adds base fees.
            fees += a->GetModifiedFee();
            sigops += a->GetSigOpCost();
        }
        ASSERT_EQ(e->GetCountWithAncestors(), static_cast<int64_t>(ancestors.size()));
        ASSERT_EQ(e->GetSizeWithAncestors(), size);
        ASSERT_EQ(e->GetModFeesWithAncestors(), fees);
        ASSERT_EQ(e->GetSigOpCostWithAncestors(), sigops);

        // The same sums in the other direction; sigops are compared over ancestors only.
        size = 0;
        fees = 0;
        const auto descendants = closure(e, children);
        for (const CTxMemPoolEntry* d : descendants) {
            size += d->GetTxSize();
            fees += d->GetModifiedFee();
        }
        ASSERT_EQ(e->GetCountWithDescendants(), static_cast<int64_t>(descendants.size()));
        ASSERT_EQ(e->GetSizeWithDescendants(), size);
        ASSERT_EQ(e->GetModFeesWithDescendants(), fees);

        // Each entry stores its slot in the randomised vector. Together with the equal sizes
        // asserted after the loop, this pairs slots and entries one to one.
        ASSERT_LT(e->m_randomized_index, pool.RandomizedTransactions().size());
        ASSERT_EQ(pool.RandomizedTransactions()[e->m_randomized_index]->GetHash(), e->GetTx().GetHash());

        total_size += static_cast<uint64_t>(e->GetTxSize());
        total_fee += e->GetFee();
        // A link is charged 64 bytes at both ends, so one parent and child pair costs 128.
        inner_usage += e->DynamicMemoryUsage() + 64 * (parents[e].size() + children[e].size());
    }
    ASSERT_EQ(pool.RandomizedTransactions().size(), by_txid.size());
    ASSERT_EQ(pool.GetTotalTxSize(), total_size);
    ASSERT_EQ(pool.GetTotalFee(), total_fee);
    // The list includes prioritisations of transactions that are not in the pool, and those are
    // charged too.
    const size_t deltas = pool.ListPrioritisations().size();
    // The charges are 512 per entry, 64 per spent outpoint and 96 per prioritisation. The vector
    // is charged for its capacity, not its size, so spare slots count.
    ASSERT_EQ(pool.DynamicMemoryUsage(), 512 * by_txid.size() + 64 * inputs + 96 * deltas +
                                             MallocUsage(pool.RandomizedTransactions().capacity() * 16) + inner_usage);

    // Every index holds every entry, in its order.
    const auto check_sorted = [&](const auto& index, auto less) {
        ASSERT_EQ(index.size(), by_txid.size());
        // The first condition guards the empty index, where std::next(end) would be undefined.
        // Equal neighbours pass; only an inversion fails.
        for (auto it = index.begin(); it != index.end() && std::next(it) != index.end(); ++it) {
            ASSERT_FALSE(less(*std::next(it), *it));
        }
    };
    check_sorted(pool.mapTx.get<CTxMemPool::by_ancestor_feerate>(), AncestorFeerateLess{});
    check_sorted(pool.mapTx.get<CTxMemPool::by_entry_time>(), EntryTimeLess{});
}

// ---- Entries ---------------------------------------------------------------------------------

TEST(MempoolEntryTest, SizesAndInitialTotals)
{
    // Two outputs make 109 bytes and a weight of 436, so 109 vB. With 5 units of extra weight it
    // is (441 + 3) / 4 = 111.
    const CTransactionRef tx = MakeTx({COutPoint{Txid{}, 0}}, 2);
    const int64_t weight = GetTransactionWeight(*tx);
    struct Case {
        int32_t extra_weight;
        int64_t sigops;
        int64_t vsize;
    };
    const uint32_t per_sigop = g_bytes_per_sigop.load();
    const Case cases[] = {
        {0, 0, (weight + 3) / 4},
        {5, 0, (weight + 5 + 3) / 4},   // extra weight rounded up together with the weight
        {0, 1'000, (1'000 * per_sigop + 3) / 4}, // sigops beyond the weight set the size
    };
    for (const Case& c : cases) {
        const CTxMemPoolEntry e{tx, 700, 1, 10, 1, {}, false, c.extra_weight, c.sigops, LockPoints{}};
        // Extra weight shows in the virtual size but not in GetWeight, which stays at four times
        // the serialised size because there is no witness.
        EXPECT_EQ(e.GetWeight(), 4 * static_cast<int64_t>(CheckedSerializeSize(*tx)));
        EXPECT_EQ(e.GetTxSize(), c.vsize);
        EXPECT_EQ(e.GetCountWithAncestors(), 1);
        EXPECT_EQ(e.GetCountWithDescendants(), 1);
        EXPECT_EQ(e.GetSizeWithAncestors(), c.vsize);
        EXPECT_EQ(e.GetSizeWithDescendants(), c.vsize);
        EXPECT_EQ(e.GetModFeesWithAncestors(), 700);
        EXPECT_EQ(e.GetModFeesWithDescendants(), 700);
        EXPECT_EQ(e.GetCachedHeight(), 11);
    }
    // Negative extra weight is refused at construction. The additional parentheses keep the commas
    // inside the braces from splitting the macro's arguments.
    EXPECT_THROW((CTxMemPoolEntry{tx, 700, 1, 10, 1, {}, false, -1, 0, LockPoints{}}), std::ios_base::failure);
}

TEST(MempoolEntryTest, FeeTotalsSaturate)
{
    // The fee starts one below the ceiling, so the first step reaches MAX_AMOUNT and the second
    // has to stay there.
    CTxMemPoolEntry e{MakeTx({COutPoint{Txid{}, 0}}), MAX_AMOUNT - 1, 1, 10, 1, {}, false, 0, 0, LockPoints{}};
    e.UpdateDescendantState(0, 1, 0);
    e.UpdateDescendantState(0, 1, 0);
    EXPECT_EQ(e.GetModFeesWithDescendants(), MAX_AMOUNT);
    // MAX_AMOUNT - 1 plus the lowest value is -2. Applying the delta again would wrap, so the fee
    // has to stop at the minimum.
    e.ApplyFeeDelta(std::numeric_limits<CAmount>::min());
    e.ApplyFeeDelta(std::numeric_limits<CAmount>::min());
    EXPECT_EQ(e.GetModifiedFee(), std::numeric_limits<CAmount>::min());
}

TEST(MempoolEntryTest, SizeIsFixedAtEntry)
{
    // Totals summed with one bytes-per-sigop setting must be taken apart with the same sizes.
    const CTransactionRef tx = MakeTx({COutPoint{Txid{}, 0}});
    // The setting is global to the process, so it is saved here and restored at the end for the
    // tests that follow.
    const uint32_t saved = g_bytes_per_sigop.load();
    const CTxMemPoolEntry e{tx, 1, 1, 10, 1, {}, false, 0, 50, LockPoints{}};
    // At 20 bytes per sigop, 50 sigops would give 250 vB, and ten times that setting 2,500 vB if
    // the size were worked out anew on each call.
    const int64_t size = e.GetTxSize();
    g_bytes_per_sigop = saved * 10;
    EXPECT_EQ(e.GetTxSize(), size);
    g_bytes_per_sigop = saved;
}

TEST(MempoolEntryTest, LockPointValidity)
{
    std::vector<std::unique_ptr<CBlockIndex>> blocks;
    for (int h = 0; h < 3; ++h) {
        blocks.push_back(std::make_unique<CBlockIndex>());
        blocks.back()->nHeight = h;
        blocks.back()->pprev = h ? blocks[h - 1].get() : nullptr;
    }
    // A second block at height 2 over the same parent, outside the active chain. Lock points that
    // name it no longer hold, whereas blocks[1] is an ancestor of the tip and empty lock points
    // name no block.
    CBlockIndex stale;
    stale.nHeight = 2;
    stale.pprev = blocks[1].get();
    CChain chain;
    chain.SetTipIndex(blocks[2].get());
    EXPECT_TRUE(TestLockPointValidity(chain, LockPoints{}));
    EXPECT_TRUE(TestLockPointValidity(chain, LockPoints{5, 0, blocks[1].get()}));
    EXPECT_FALSE(TestLockPointValidity(chain, LockPoints{5, 0, &stale}));
}

// ---- Construction and orders -----------------------------------------------------------------

TEST(MempoolTest, ConstructionChecksSizeAndClampsRatio)
{
    kernel::MemPoolOptions opts;
    opts.max_size_bytes = 4'000'000;
    opts.limits.descendant_size_vbytes = 101'000; // needs 4.04 MB, reported rounded up
    opts.check_ratio = 2'000'000;
    bilingual_str error;
    // A failed size check is reported through error, but the pool is still built, so its clamped
    // options can be read.
    const CTxMemPool pool{opts, error};
    EXPECT_EQ(error.original, "-maxmempool must be at least 5 MB");
    EXPECT_EQ(pool.CopyOptions().check_ratio, 1'000'000);

    opts.check_ratio = -1;
    opts.max_size_bytes = 5'000'000;
    // The requirement is 40 bytes per vB: 101,000 vB needed 4,040,000 bytes, while 100,000 need
    // 4,000,000, which 5,000,000 covers.
    opts.limits.descendant_size_vbytes = 100'000;
    error.clear();
    const CTxMemPool fits{opts, error};
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(fits.CopyOptions().check_ratio, 0);
}

TEST_F(PoolTest, IndexTieOrders)
{
    // Same size, same fee: only the tie rules decide.
    const CTransactionRef a = MakeTx({FreshOutpoint(rng)});
    const CTransactionRef b = MakeTx({FreshOutpoint(rng)});
    Add(a, 1'000, now);
    Add(b, 1'000, now + 1);
    LOCK(pool->cs);
    // Equal fee and size leave txid and entry time as the only differences, and the three orders
    // below break the tie in three different ways.
    const auto [low, high] = std::minmax(a->GetHash(), b->GetHash());

    const auto& by_ancestor = pool->mapTx.get<CTxMemPool::by_ancestor_feerate>();
    EXPECT_EQ(by_ancestor.begin()->GetTx().GetHash(), low);

    const auto& by_descendant = pool->mapTx.get<CTxMemPool::by_descendant_feerate>();
    EXPECT_EQ(by_descendant.begin()->GetTx().GetHash(), b->GetHash()) << "newer first";

    const auto sorted = pool->EntriesByDepthAndFeerate();
    EXPECT_EQ(sorted.front()->GetTx().GetHash(), high) << "larger txid first";
    EXPECT_TRUE(pool->DepthAndFeerateBefore(high.ToUint256(), low.ToUint256(), false));

    const uint256 absent{};
    // An unknown txid goes before a known one but not before itself. FindEntryIterVector gives
    // back nothing at all if one of its txids is unknown.
    EXPECT_FALSE(pool->DepthAndFeerateBefore(absent, absent, false));
    EXPECT_TRUE(pool->DepthAndFeerateBefore(absent, a->GetHash().ToUint256(), false));
    EXPECT_TRUE(pool->FindEntryIterVector({a->GetHash().ToUint256(), absent}).empty());
}

TEST_F(PoolTest, RelayInfoBySequence)
{
    const CTransactionRef tx = MakeTx({FreshOutpoint(rng)});
    const auto it = Add(tx, 500);
    const uint64_t sequence = it->GetSequence();
    // The entry's sequence has to be below the one asked for: an equal number hides the
    // transaction, one more shows it.
    EXPECT_EQ(pool->RelayInfo(GenTxid::Txid(tx->GetHash().ToUint256()), sequence).tx, nullptr);
    EXPECT_EQ(pool->RelayInfo(GenTxid::Wtxid(tx->GetWitnessId().ToUint256()), sequence + 1).tx, tx);
    EXPECT_EQ(pool->EntryInfo(GenTxid::Txid(tx->GetHash().ToUint256())).fee, 500);
}

// ---- Limits ----------------------------------------------------------------------------------

TEST_F(PoolTest, AncestorLimits)
{
    // A chain of 24 in the pool: a 25th child is within the default limit, a 26th is not.
    std::vector<CTransactionRef> chain{MakeTx({FreshOutpoint(rng)})};
    Add(chain.back(), 1'000);
    while (chain.size() < 25) {
        chain.push_back(MakeTx({COutPoint{chain.back()->GetHash(), 0}}));
        // The 25th transaction is built but not added, so that it can be offered as a candidate.
        if (chain.size() < 25) Add(chain.back(), 1'000);
    }
    LOCK(pool->cs);
    const CTxMemPoolEntry child25{chain.back(), 1'000, now, 100, 1, {}, false, 0, 0, LockPoints{}};
    const CTxMemPool::Limits limits;
    const auto ok = pool->CalculateMemPoolAncestors(child25, limits);
    ASSERT_TRUE(ok.has_value()) << ok.GetError().original;
    // The count limit includes the candidate: 24 ancestors and itself make exactly 25.
    EXPECT_EQ(ok.value().size(), 24u);

    Add(chain.back(), 1'000);
    const CTxMemPoolEntry child26{MakeTx({COutPoint{chain.back()->GetHash(), 0}}), 1'000, now, 100, 1, {}, false, 0, 0, LockPoints{}};
    EXPECT_EQ(pool->CalculateMemPoolAncestors(child26, limits).GetError().original,
              "too many unconfirmed ancestors [limit: 25]");
    CTxMemPool::Limits negative = limits;
    // A count limit of -1 refuses nothing, just like NoLimits(), although the candidate would
    // bring the chain to 26.
    negative.ancestor_count = negative.descendant_count = -1;
    EXPECT_TRUE(pool->CalculateMemPoolAncestors(child26, negative).has_value());
    EXPECT_TRUE(pool->CalculateMemPoolAncestors(child26, CTxMemPool::Limits::NoLimits()).has_value());
}

TEST_F(PoolTest, ParentsCountOncePerTransaction)
{
    const CTransactionRef p1 = MakeTx({FreshOutpoint(rng)}, 2);
    const CTransactionRef p2 = MakeTx({FreshOutpoint(rng)}, 2);
    Add(p1, 1'000);
    Add(p2, 1'000);
    LOCK(pool->cs);
    CTxMemPool::Limits two = CTxMemPool::Limits::NoLimits();
    two.ancestor_count = 2;
    // Two inputs but one parent: with the candidate itself that counts 2 and fits, while
    // two_parents counts 3. Under a limit of 1 even the single parent is too many.
    const CTxMemPoolEntry same_parent{MakeTx({COutPoint{p1->GetHash(), 0}, COutPoint{p1->GetHash(), 1}}), 1, now, 1, 1, {}, false, 0, 0, {}};
    EXPECT_TRUE(pool->CalculateMemPoolAncestors(same_parent, two).has_value());
    const CTxMemPoolEntry two_parents{MakeTx({COutPoint{p1->GetHash(), 0}, COutPoint{p2->GetHash(), 0}}), 1, now, 1, 1, {}, false, 0, 0, {}};
    EXPECT_EQ(pool->CalculateMemPoolAncestors(two_parents, two).GetError().original, "too many unconfirmed parents [limit: 2]");
    two.ancestor_count = 1;
    EXPECT_FALSE(pool->CalculateMemPoolAncestors(same_parent, two).has_value());

    // A parent already at the descendant limit refuses a new child, and is named.
    CTxMemPool::Limits one_descendant = CTxMemPool::Limits::NoLimits();
    // A descendant count includes the entry itself, so p1 already stands at 1 and a child would
    // make it 2.
    one_descendant.descendant_count = 1;
    EXPECT_EQ(pool->CalculateMemPoolAncestors(same_parent, one_descendant).GetError().original,
              "too many descendants for tx " + p1->GetHash().ToUint256().GetHex() + " [limit: 1]");

    // Adding it links the parent once, though it spends two of its outputs.
    const uint64_t usage = pool->DynamicMemoryUsage();
    // Read before Add, since the insertion may enlarge the vector and that growth is part of the
    // expected difference.
    const size_t capacity = pool->RandomizedTransactions().capacity();
    Add(same_parent.GetSharedTx(), 1);
    // On top of the 512 for the entry come two spent outpoints and a single link, charged at both
    // ends.
    EXPECT_EQ(pool->DynamicMemoryUsage() - usage,
              512 + 2 * 64 + 2 * 64 + same_parent.DynamicMemoryUsage() +
                  MallocUsage(pool->RandomizedTransactions().capacity() * 16) - MallocUsage(capacity * 16));
    EXPECT_EQ(Entry(p1).GetMemPoolChildrenConst().size(), 1u);
    EXPECT_EQ(Entry(same_parent.GetSharedTx()).GetMemPoolParentsConst().size(), 1u);
}

TEST_F(PoolTest, PackageChainLimits)
{
    const CTransactionRef parent = MakeTx({FreshOutpoint(rng)});
    Add(parent, 1'000);
    LOCK(pool->cs);
    // Twenty-six pointers to one transaction are enough, because the count check fails before the
    // contents matter.
    std::vector<CTransactionRef> package(26, MakeTx({FreshOutpoint(rng)}));
    EXPECT_EQ(pool->CheckPackageChainLimits(package, 100).GetError().original,
              "package count 26 exceeds ancestor count limit [limit: 25]");
    package.resize(2);
    EXPECT_EQ(pool->CheckPackageChainLimits(package, 598'001).GetError().original,
              "package size 598001 exceeds ancestor size limit [limit: 598000]");
    // The inner walk's failure is only "possibly" one: the package is judged as one transaction.
    package = {MakeTx({COutPoint{parent->GetHash(), 0}})};
    // The parent takes 80 vB, so near_limit is 597,921: within the 598,000 limit by itself, but
    // 598,001 together with the parent.
    const int64_t near_limit = 598'000 - Entry(parent).GetTxSize() + 1;
    EXPECT_EQ(pool->CheckPackageChainLimits(package, near_limit).GetError().original,
              "possibly exceeds descendant size limit for tx " + parent->GetHash().ToUint256().GetHex() + " [limit: 598000]");
    EXPECT_TRUE(pool->CheckPackageChainLimits(package, 100).has_value());
}

// ---- Adding, prioritising, staged changes ----------------------------------------------------

TEST_F(PoolTest, PrioritiseReachesPackageTotals)
{
    const CTransactionRef parent = MakeTx({FreshOutpoint(rng)});
    const CTransactionRef mid = MakeTx({COutPoint{parent->GetHash(), 0}});
    const CTransactionRef child = MakeTx({COutPoint{mid->GetHash(), 0}});
    Add(parent, 100);
    Add(mid, 200);
    Add(child, 300);
    const uint32_t updated = pool->TransactionsUpdatedCount();
    pool->PrioritiseTransaction(mid->GetHash().ToUint256(), 0.0, 50);
    {
        LOCK(pool->cs);
        // The base fees are 100, 200 and 300. With 50 on the middle one, its ancestors sum to 100
        // + 250 and its descendants to 250 + 300, while both ends of the chain see all 650.
        EXPECT_EQ(Entry(mid).GetModifiedFee(), 250);
        EXPECT_EQ(Entry(mid).GetFee(), 200);
        EXPECT_EQ(Entry(mid).GetModFeesWithAncestors(), 350);
        EXPECT_EQ(Entry(mid).GetModFeesWithDescendants(), 550);
        EXPECT_EQ(Entry(parent).GetModFeesWithDescendants(), 650);
        EXPECT_EQ(Entry(child).GetModFeesWithAncestors(), 650);
        EXPECT_EQ(Entry(child).GetCountWithAncestors(), 3);
        ExpectConsistent(*pool);
    }
    EXPECT_EQ(pool->TransactionsUpdatedCount(), updated + 1);

    // Back to zero: the record goes, and a later staging applies nothing.
    pool->PrioritiseTransaction(mid->GetHash().ToUint256(), 0.0, -50);
    EXPECT_TRUE(pool->ListPrioritisations().empty());

    // Absent transactions keep their record; fee sums saturate.
    const uint256 absent = MakeTx({FreshOutpoint(rng)})->GetHash().ToUint256();
    pool->PrioritiseTransaction(absent, 0.0, MAX_AMOUNT);
    pool->PrioritiseTransaction(absent, 1.5, MAX_AMOUNT);
    const auto list = pool->ListPrioritisations();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].in_mempool);
    EXPECT_EQ(list[0].fee_delta, MAX_AMOUNT);
    EXPECT_EQ(list[0].priority_delta, 1.5);
    // The two calls for the pooled transaction counted as updates; the two for the absent one did
    // not.
    EXPECT_EQ(pool->TransactionsUpdatedCount(), updated + 2);
}

TEST_F(PoolTest, StagingAppliesRecordedDelta)
{
    const CTransactionRef tx = MakeTx({FreshOutpoint(rng)});
    pool->PrioritiseTransaction(tx->GetHash().ToUint256(), 0.0, 1'234);
    LOCK(pool->cs);
    auto changes = CTxMemPool::StagedChanges::Create(*pool);
    const auto it = changes->StageNewEntry(tx, 100, now, 1, 1, {}, false, 0, 0, {});
    // The delta is in the entry as soon as it is staged: 100 + 1,234. The pool's total fee keeps
    // to the base fee of 100.
    EXPECT_EQ(it->GetModifiedFee(), 1'334);
    EXPECT_EQ(it->GetModFeesWithAncestors(), 1'334);
    changes->Commit();
    EXPECT_EQ(Entry(tx).GetModifiedFee(), 1'334);
    EXPECT_EQ(pool->GetTotalFee(), 100);
}

TEST_F(PoolTest, DroppedChangesLeavePoolUnchanged)
{
    const CTransactionRef base = MakeTx({FreshOutpoint(rng)}, 2);
    Add(base, 1'000);
    LOCK(pool->cs);
    const uint64_t usage = pool->DynamicMemoryUsage();
    const uint64_t sequence = pool->GetSequence();
    {
        // This object goes out of scope without Commit, so the staged child and the mark on base
        // both have to vanish. The ancestor lookup in between must leave no link in base either.
        auto changes = CTxMemPool::StagedChanges::Create(*pool);
        const auto parent = changes->StageNewEntry(MakeTx({COutPoint{base->GetHash(), 0}}), 10, now, 1, 1, {}, false, 0, 0, {});
        ASSERT_TRUE(changes->CachedAncestors(parent, CTxMemPool::Limits{}).has_value());
        changes->MarkForRemoval(pool->mapTx.find(base->GetHash().ToUint256()));
    }
    EXPECT_EQ(pool->size(), 1u);
    EXPECT_EQ(pool->DynamicMemoryUsage(), usage);
    EXPECT_EQ(pool->GetSequence(), sequence);
    EXPECT_TRUE(Entry(base).GetMemPoolChildrenConst().empty());
    EXPECT_TRUE(recorder.events.empty());
    ExpectConsistent(*pool);
}

TEST_F(PoolTest, ReplacementRemovesBeforeAdding)
{
    const COutPoint coin = FreshOutpoint(rng);
    const CTransactionRef original = MakeTx({coin});
    const CTransactionRef original_child = MakeTx({COutPoint{original->GetHash(), 0}});
    Add(original, 100);
    Add(original_child, 100);
    LOCK(pool->cs);
    auto changes = CTxMemPool::StagedChanges::Create(*pool);
    // The second output gives this spend of the same coin its own txid. Until Commit the two exist
    // side by side. The originals must then leave before the new entries go in, or coin would have
    // two spenders, which the pool asserts against.
    const CTransactionRef replacement = MakeTx({coin}, 2);
    const auto parent = changes->StageNewEntry(replacement, 1'000, now, 1, 1, {}, false, 0, 0, {});
    const auto child = changes->StageNewEntry(MakeTx({COutPoint{replacement->GetHash(), 1}}), 1'000, now, 1, 1, {}, false, 0, 0, {});
    changes->MarkForRemoval(pool->mapTx.find(original->GetHash().ToUint256()));
    // Commit does not look for descendants by itself: each one has to be marked, or the check
    // exercised in BrokenPreconditionsAreCaught fires.
    changes->MarkForRemoval(pool->mapTx.find(original_child->GetHash().ToUint256()));
    changes->Commit();
    // Compared as sets, which leaves open the order within one batch of removals.
    EXPECT_EQ((std::set<std::string>{recorder.events.begin(), recorder.events.end()}),
              (std::set<std::string>{Tag(original, "replaced"), Tag(original_child, "replaced")}));
    EXPECT_EQ(pool->size(), 2u);
    EXPECT_EQ(child->GetCountWithAncestors(), 2);
    EXPECT_EQ(parent->GetMemPoolChildrenConst().size(), 1u);
    EXPECT_EQ(pool->GetSpendingTx(coin), replacement.get());
    ExpectConsistent(*pool);
}

TEST_F(PoolTest, BrokenPreconditionsAreCaught)
{
    // Each would leave links to freed entries or a second spender of an outpoint.
    const COutPoint coin = FreshOutpoint(rng);
    const CTransactionRef parent = MakeTx({coin});
    Add(parent, 100);
    Add(MakeTx({COutPoint{parent->GetHash(), 0}}), 100);
    // While this object lives, a failed check throws NonFatalCheckError instead of ending the
    // process. It comes after the valid additions, which need no such handling.
    const AssertionsThrowForTesting throwing;
    EXPECT_THROW(Add(MakeTx({coin}, 2), 100), NonFatalCheckError) << "second spender";

    LOCK(pool->cs);
    {
        auto changes = CTxMemPool::StagedChanges::Create(*pool);
        changes->MarkForRemoval(pool->mapTx.find(parent->GetHash().ToUint256()));
        EXPECT_THROW(changes->Commit(), NonFatalCheckError) << "removal without its descendants";
    }
    {
        auto changes = CTxMemPool::StagedChanges::Create(*pool);
        const CTransactionRef later_parent = MakeTx({FreshOutpoint(rng)});
        changes->StageNewEntry(MakeTx({COutPoint{later_parent->GetHash(), 0}}), 1, now, 1, 1, {}, false, 0, 0, {});
        changes->StageNewEntry(later_parent, 1, now, 1, 1, {}, false, 0, 0, {});
        EXPECT_THROW(changes->Commit(), NonFatalCheckError) << "child staged before its parent";
    }
}

TEST_F(PoolTest, RandomizedVectorAndScriptReuse)
{
    const CTransactionRef a = MakeTx({FreshOutpoint(rng)});
    const CTransactionRef b = MakeTx({FreshOutpoint(rng)});
    SpkReuseKey key;
    *key.begin() = 7;
    {
        LOCK(pool->cs);
        auto changes = CTxMemPool::StagedChanges::Create(*pool);
        AssertLockHeld(changes->m_pool->cs);
        const auto ia = changes->StageNewEntry(a, 1, now, 1, 1, {}, false, 0, 0, {});
        // The keys are written while the entry is still staged, and through modify because the
        // container's elements are const. Commit carries them into the pool's map, where one key
        // has two slots: first for the transaction that pays the script, second for the one that
        // spends it.
        changes->m_staged_entries.modify(ia, [&](CTxMemPoolEntry& e) { e.SpkReuseKeys()[key] = SPK_REUSE_PAYS; });
        const auto ib = changes->StageNewEntry(b, 1, now, 1, 1, {}, false, 0, 0, {});
        changes->m_staged_entries.modify(ib, [&](CTxMemPoolEntry& e) { e.SpkReuseKeys()[key] = SPK_REUSE_SPENDS; });
        changes->Commit();
        const auto& slots = pool->SpkReuseMap().at(key);
        EXPECT_EQ(slots.first, a.get());
        EXPECT_EQ(slots.second, b.get());
        pool->removeRecursive(*b, MemPoolRemovalReason::CONFLICT);
        // Removing the spender clears its slot alone; the key leaves the map once both slots are
        // empty.
        EXPECT_EQ(pool->SpkReuseMap().at(key).first, a.get());
        EXPECT_EQ(pool->SpkReuseMap().at(key).second, nullptr);
        ASSERT_EQ(pool->RandomizedTransactions().size(), 1u);
        // One transaction is left, so its stored index must be 0, whichever slot it had before.
        EXPECT_EQ(Entry(a).m_randomized_index, 0u);
        pool->removeRecursive(*a, MemPoolRemovalReason::CONFLICT);
        EXPECT_TRUE(pool->SpkReuseMap().empty());
        EXPECT_TRUE(pool->RandomizedTransactions().empty());
    }
}

// ---- Removal ---------------------------------------------------------------------------------

TEST_F(PoolTest, RemoveConfirmedOnEmptyPool)
{
    LOCK(pool->cs);
    pool->RaiseRollingMinimumFee(CFeeRate{5'000});
    pool->RemoveConfirmed({MakeTx({FreshOutpoint(rng)})}, 7);
    // A block is announced even when it removes nothing from the pool.
    EXPECT_EQ(recorder.events, std::vector<std::string>{"block:0@7"});
    // The block flag is set: the rate now decays.
    SetMockTime(std::chrono::seconds{now + 43'200});
    // Twelve hours are four half-lives of 3 h: 5,000 falls to about 312, under half of the 1,000
    // floor, and the rate becomes 0. An empty pool is below a quarter of the limit, where decay is
    // fastest.
    EXPECT_EQ(pool->RollingMinFeeRate(1'000'000'000), CFeeRate{0}) << "decayed below half the floor at 3 h half-life";
}

TEST_F(PoolTest, RemoveConfirmedKeepsChildrenAndDropsConflicts)
{
    const COutPoint contested = FreshOutpoint(rng);
    const CTransactionRef parent = MakeTx({FreshOutpoint(rng)});
    const CTransactionRef child = MakeTx({COutPoint{parent->GetHash(), 0}});
    const CTransactionRef conflict = MakeTx({contested});
    const CTransactionRef conflict_child = MakeTx({COutPoint{conflict->GetHash(), 0}});
    Add(parent, 100, 0, 3);
    Add(child, 200, 0, 4);
    Add(conflict, 300);
    Add(conflict_child, 300);
    pool->PrioritiseTransaction(conflict->GetHash().ToUint256(), 0.0, 1);
    pool->PrioritiseTransaction(parent->GetHash().ToUint256(), 0.0, 1);
    // Spends the contested coin, so the pooled spender and its child can no longer confirm once
    // this block is in.
    const CTransactionRef block_tx = MakeTx({contested}, 3);
    LOCK(pool->cs);
    pool->RemoveConfirmed({parent, block_tx}, 200);
    EXPECT_EQ(pool->size(), 1u);
    const CTxMemPoolEntry& e = Entry(child);
    // The confirmed parent has to leave the child's ancestor totals: the sigops fall from 7 to 4
    // and the modified fees from 301 to 200.
    EXPECT_EQ(e.GetCountWithAncestors(), 1);
    EXPECT_EQ(e.GetSizeWithAncestors(), e.GetTxSize());
    EXPECT_EQ(e.GetModFeesWithAncestors(), 200);
    EXPECT_EQ(e.GetSigOpCostWithAncestors(), 4);
    EXPECT_TRUE(e.GetMemPoolParentsConst().empty());
    // Both records go: that of the confirmed parent and that of the removed conflict.
    EXPECT_TRUE(pool->ListPrioritisations().empty());
    // Conflicts are announced before the block.
    ASSERT_EQ(recorder.events.size(), 3u);
    EXPECT_EQ((std::set<std::string>{recorder.events[0], recorder.events[1]}),
              (std::set<std::string>{Tag(conflict, "conflict"), Tag(conflict_child, "conflict")}));
    // The count is one and not two, because block_tx was never in the pool.
    EXPECT_EQ(recorder.events[2], "block:1@200");
    ExpectConsistent(*pool);
}

TEST_F(PoolTest, RemoveRecursiveOfAbsentTransaction)
{
    const CTransactionRef absent = MakeTx({FreshOutpoint(rng)}, 2);
    const CTransactionRef spender = MakeTx({COutPoint{absent->GetHash(), 1}});
    const CTransactionRef grandchild = MakeTx({COutPoint{spender->GetHash(), 0}});
    Add(spender, 1);
    Add(grandchild, 1);
    LOCK(pool->cs);
    // A transaction that is not in the pool and has no spender there changes nothing.
    pool->removeRecursive(*MakeTx({FreshOutpoint(rng)}), MemPoolRemovalReason::REORG);
    EXPECT_EQ(pool->size(), 2u);
    // The transaction itself is not in the pool, so its dependants can be found only through its
    // outputs: first the spender of output 1, then that one's child.
    pool->removeRecursive(*absent, MemPoolRemovalReason::REORG);
    EXPECT_EQ(pool->size(), 0u);
    EXPECT_EQ(recorder.sequences.size(), 2u);
}

TEST_F(PoolTest, ExpiryBoundaryCountsDescendants)
{
    const CTransactionRef old_parent = MakeTx({FreshOutpoint(rng)});
    const CTransactionRef young_child = MakeTx({COutPoint{old_parent->GetHash(), 0}});
    const CTransactionRef at_limit = MakeTx({FreshOutpoint(rng)});
    Add(old_parent, 1, now - 1);
    Add(young_child, 1, now + 100);
    Add(at_limit, 1, now);
    LOCK(pool->cs);
    // The cut-off is strict: now - 1 goes, now stays. The child leaves with its parent despite its
    // later time, and it counts in the result.
    EXPECT_EQ(pool->ExpireOlderThan(now), 2);
    EXPECT_EQ(pool->size(), 1u);
    EXPECT_NE(pool->GetEntry(at_limit->GetHash().ToUint256()), nullptr);
}

TEST_F(PoolTest, RemoveForReorgTakesDescendants)
{
    const CTransactionRef parent = MakeTx({FreshOutpoint(rng)});
    const CTransactionRef child = MakeTx({COutPoint{parent->GetHash(), 0}});
    const CTransactionRef other = MakeTx({FreshOutpoint(rng)});
    Add(parent, 1);
    Add(child, 1);
    Add(other, 1);
    LOCK(pool->cs);
    // An empty chain will do: the predicate ignores it, and the entries carry default lock points,
    // which name no block.
    CChain chain;
    pool->removeForReorg(chain, [&](CTxMemPool::txiter it) { return it->GetTx().GetHash() == parent->GetHash(); });
    EXPECT_EQ(pool->size(), 1u);
    EXPECT_EQ((std::set<std::string>{recorder.events.begin(), recorder.events.end()}),
              (std::set<std::string>{Tag(parent, "reorg"), Tag(child, "reorg")}));
}

TEST_F(PoolTest, TrimEvictsLowestPackageAndRaisesFee)
{
    const CTransactionRef high = MakeTx({FreshOutpoint(rng)});
    const CTransactionRef poor_child = MakeTx({COutPoint{high->GetHash(), 0}});
    const CTransactionRef low = MakeTx({FreshOutpoint(rng)}); // 10,000 units over 10,000 vB
    Add(high, 1'000'000);
    Add(poor_child, 0);
    // Extra weight fills the entry up to 40,000 units, or 10,000 vB, without a larger transaction:
    // 39,680 on top of its own 320.
    Add(low, 10'000, 0, 0, static_cast<int32_t>(40'000 - GetTransactionWeight(*low)));
    LOCK(pool->cs);
    ASSERT_EQ(Entry(low).GetTxSize(), 10'000);

    // The zero-fee child goes first; its input is funded by a transaction still in the pool.
    std::vector<COutPoint> freed;
    // A limit one byte under the current usage is met by a single eviction, so each call shows who
    // is next.
    pool->TrimToSize(pool->DynamicMemoryUsage() - 1, &freed);
    EXPECT_EQ(recorder.events, std::vector<std::string>{Tag(poor_child, "sizelimit")});
    EXPECT_TRUE(freed.empty());
    // The evicted rate of 0 plus the incremental 1,000 becomes the new floor. The second eviction,
    // of a transaction at 1,000 per kvB, takes it to 2,000.
    EXPECT_EQ(pool->RollingMinFeeRate(1'000'000'000), CFeeRate{1'000});

    pool->TrimToSize(pool->DynamicMemoryUsage() - 1, &freed);
    EXPECT_EQ(recorder.events.back(), Tag(low, "sizelimit"));
    // This input came from outside the pool and nothing pooled spends it any more, so it is handed
    // back to the caller.
    EXPECT_EQ(freed, std::vector<COutPoint>{low->vin[0].prevout});
    EXPECT_GE(pool->RollingMinFeeRate(1'000'000'000), CFeeRate{2'000});
    EXPECT_NE(pool->GetEntry(high->GetHash().ToUint256()), nullptr);

    // Nothing to do at or above the usage.
    pool->TrimToSize(pool->DynamicMemoryUsage());
    EXPECT_EQ(recorder.events.size(), 2u);
    ExpectConsistent(*pool);
}

// ---- Fee floors ------------------------------------------------------------------------------

TEST_F(PoolTest, RollingFeeDecayByUsage)
{
    const CTransactionRef tx = MakeTx({FreshOutpoint(rng)});
    Add(tx, 1);
    // The limits below are multiples of this, so the fill level is known: a half, a third and a
    // fifth.
    const uint64_t usage = pool->DynamicMemoryUsage();
    struct Case {
        uint64_t limit;
        CAmount expected; // after 43,200 s from 4,000
    };
    const Case cases[] = {
        {usage * 2, 2'000},     // at least half full: 12 h half-life
        {usage * 3, 1'000},     // a quarter to a half: 6 h, 4,000 / 4
        {usage * 5, 0},         // below a quarter: 3 h, 250 is under half the 1,000 floor
    };
    for (const Case& c : cases) {
        // Each case gets a new pool, since the rate and the block flag persist in the old one. The
        // lock of the previous round is released by now, and the clock goes back to now because
        // that round left it 12 hours ahead.
        MakePool({});
        Add(tx, 1);
        LOCK(pool->cs);
        SetMockTime(std::chrono::seconds{now});
        pool->RaiseRollingMinimumFee(CFeeRate{4'000});
        EXPECT_EQ(pool->RollingMinFeeRate(c.limit), CFeeRate{4'000}) << "no block yet";
        // A block without transactions is enough to start the decay.
        pool->RemoveConfirmed({}, 1);
        SetMockTime(std::chrono::seconds{now + 10});
        EXPECT_EQ(pool->RollingMinFeeRate(c.limit), CFeeRate{4'000}) << "within 10 s";
        SetMockTime(std::chrono::seconds{now + 43'200});
        EXPECT_EQ(pool->RollingMinFeeRate(c.limit), CFeeRate{c.expected}) << c.limit;
    }
    // Before any block the raw rate is returned, even below the incremental floor.
    MakePool({});
    LOCK(pool->cs);
    pool->RaiseRollingMinimumFee(CFeeRate{300});
    EXPECT_EQ(pool->RollingMinFeeRate(1'000), CFeeRate{300});
}

TEST_F(PoolTest, RollingFeeFloorsAtIncrementalRate)
{
    LOCK(pool->cs);
    pool->RaiseRollingMinimumFee(CFeeRate{1'800});
    pool->RemoveConfirmed({}, 1);
    // With a limit of 0 the usage cannot be under half of it, so the half-life is 12 h and 1,800
    // becomes 900. That is over half the floor, so it is raised to 1,000 and not dropped to 0.
    SetMockTime(std::chrono::seconds{now + 43'200});
    EXPECT_EQ(pool->RollingMinFeeRate(0), CFeeRate{1'000}) << "900 is floored at the incremental rate";
}

TEST_F(PoolTest, DynamicDustFromPoolDepth)
{
    // The scheduler is not started, so the test calls the update by hand. As a local it dies
    // before the fixture's pool would, hence the reset at the end.
    CScheduler scheduler;
    kernel::MemPoolOptions opts;
    opts.scheduler = &scheduler;
    opts.dust_relay_target = 1; // 1,000 vB deep
    MakePool(opts);
    const CTransactionRef first = MakeTx({FreshOutpoint(rng)});
    const CTransactionRef second = MakeTx({FreshOutpoint(rng)});
    // The two are padded to 600 and 500 vB. From the best rate down, the first covers 600 of the
    // 1,000 vB and the second crosses the mark, so its 50,000 over 500 vB sets the base.
    Add(first, 600'000, 0, 0, static_cast<int32_t>(2'400 - GetTransactionWeight(*first)));
    Add(second, 50'000, 0, 0, static_cast<int32_t>(2'000 - GetTransactionWeight(*second)));
    pool->UpdateDynamicDustFeerate();
    EXPECT_EQ(pool->GetDustRelayFeerate(), CFeeRate{100'000 * 3}) << "second entry's 100,000/kvB, tripled";
    EXPECT_EQ(pool->CopyOptions().dust_relay_feerate, CFeeRate{300'000});

    // A pool shallower than the target gives base 0: the configured floor.
    opts.dust_relay_target = 5;
    MakePool(opts);
    // Without padding this is 80 vB against a depth of 5,000.
    Add(first, 600'000);
    pool->UpdateDynamicDustFeerate();
    EXPECT_EQ(pool->GetDustRelayFeerate(), CFeeRate{DUST_RELAY_TX_FEE});

    // A huge base times the multiplier saturates instead of wrapping.
    opts.dust_relay_target = 1;
    opts.dust_relay_multiplier = std::numeric_limits<int32_t>::max();
    MakePool(opts);
    // Here the rate is 3e15 per kvB, and times 2,147,483,647 that is about 6.4e24, past the int64
    // limit of about 9.2e18.
    Add(first, 3'000'000'000'000'000, 0, 0, static_cast<int32_t>(4'000 - GetTransactionWeight(*first)));
    pool->UpdateDynamicDustFeerate();
    EXPECT_EQ(pool->GetDustRelayFeerate(), CFeeRate{MAX_AMOUNT});
    pool.reset();
}

// ---- Re-linking after a reorganisation --------------------------------------------------------

TEST_F(PoolTest, RelinkReaddedParents)
{
    // P and Q come back from a disconnected block; pool transactions already spend them.
    const CTransactionRef p = MakeTx({FreshOutpoint(rng)}, 2);
    // Q spends P, and both_outputs spends one output of each. P is therefore reached by two paths
    // and must still count once: the grandchild, both_outputs, Q and P make four.
    const CTransactionRef q = MakeTx({COutPoint{p->GetHash(), 1}});
    const CTransactionRef both_outputs = MakeTx({COutPoint{p->GetHash(), 0}, COutPoint{q->GetHash(), 0}});
    const CTransactionRef grandchild = MakeTx({COutPoint{both_outputs->GetHash(), 0}});
    // The children go in first, as they would stand in the pool when their parents return. Adding
    // a parent later does not link it to spenders already there; UpdateTransactionsFromBlock does
    // that.
    Add(both_outputs, 100, 0, 2);
    Add(grandchild, 100, 0, 2);
    Add(p, 1'000, 0, 1);
    Add(q, 1'000, 0, 1); // its addition links it below P
    LOCK(pool->cs);
    // An empty list changes nothing, and in the call after it a txid that is not in the pool is
    // passed over.
    pool->UpdateTransactionsFromBlock({});
    pool->UpdateTransactionsFromBlock({p->GetHash().ToUint256(), q->GetHash().ToUint256(), uint256{}});
    ExpectConsistent(*pool);
    EXPECT_EQ(Entry(grandchild).GetCountWithAncestors(), 4);
    EXPECT_EQ(Entry(p).GetCountWithDescendants(), 4);
    EXPECT_EQ(Entry(both_outputs).GetMemPoolParentsConst().size(), 2u);
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(PoolTest, RelinkRemovesDescendantsOverTheLimit)
{
    // A chain of 25 that hung from a confirmed parent; with the parent back, its tail has 26.
    const CTransactionRef parent = MakeTx({FreshOutpoint(rng)});
    std::vector<CTransactionRef> chain{MakeTx({COutPoint{parent->GetHash(), 0}})};
    while (chain.size() < 25) chain.push_back(MakeTx({COutPoint{chain.back()->GetHash(), 0}}));
    for (const CTransactionRef& tx : chain) Add(tx, 10);
    Add(parent, 10);
    LOCK(pool->cs);
    // Only the last transaction goes. The 24th has the parent and 23 others above it, 25 with
    // itself, and stays.
    pool->UpdateTransactionsFromBlock({parent->GetHash().ToUint256()});
    EXPECT_EQ(recorder.events, std::vector<std::string>{Tag(chain.back(), "sizelimit")});
    EXPECT_EQ(pool->size(), 25u);
    EXPECT_EQ(Entry(parent).GetCountWithDescendants(), 25);
    ExpectConsistent(*pool);
}

TEST_F(PoolTest, RelinkedDeepChainsPassTheCheck)
{
    kernel::MemPoolOptions opts;
    opts.check_ratio = 1;
    // The default of 25 would be too low: the deepest entry counts 27 with itself (two parents and
    // 25 links), and top ends up with 2 + 2 * 25 = 52 descendants, itself included.
    opts.limits.ancestor_count = opts.limits.descendant_count = 100;
    MakePool(opts);
    // Two re-added parents, one under the other, each with a 25-deep chain hanging from it.
    const CTransactionRef top = MakeTx({FreshOutpoint(rng)}, 2);
    // Values shrink down the tree, from 1,000 to 2 * 400 and then to 10 per link, because no
    // transaction may pay out more than it takes in.
    const CTransactionRef second = MakeTx({COutPoint{top->GetHash(), 1}}, 2, 20, 400);
    for (const CTransactionRef& root : {top, second}) {
        CTransactionRef link = MakeTx({COutPoint{root->GetHash(), 0}}, 1, 20, 10);
        for (int depth = 0; depth < 25; ++depth) {
            Add(link, 1);
            link = MakeTx({COutPoint{link->GetHash(), 0}}, 1, 20, 10);
        }
    }
    Add(top, 100);
    Add(second, 100);
    LOCK(pool->cs);
    pool->UpdateTransactionsFromBlock({top->GetHash().ToUint256(), second->GetHash().ToUint256()});
    EXPECT_EQ(Entry(top).GetCountWithDescendants(), 52);
    // Only top spends from outside the pool, so the chain view needs just its input.
    pool->check(CoinsFor({top}), 101);
    ExpectConsistent(*pool);
}

TEST_F(PoolTest, CoinViewLayers)
{
    const CTransactionRef pooled = MakeTx({FreshOutpoint(rng)}, 2, 20, 700);
    const CTransactionRef packaged = MakeTx({COutPoint{pooled->GetHash(), 0}}, 1, 20, 300);
    Add(pooled, 1);
    CCoinsView empty;
    CCoinsViewCache base{&empty};
    const COutPoint confirmed = FreshOutpoint(rng);
    base.AddCoin(confirmed, Coin{CTxOut{5, CScript{} << OP_TRUE}, 7, true}, false);
    // A base coin at an output the pooled transaction does not have. The lookup has to end at the
    // pool's transaction and must not fall back to this coin.
    base.AddCoin(COutPoint{pooled->GetHash(), 5}, Coin{CTxOut{9, CScript{} << OP_TRUE}, 7, false}, false);
    CCoinsViewMemPool view{&base, *pool};

    const auto from_pool = view.GetCoin(COutPoint{pooled->GetHash(), 1});
    ASSERT_TRUE(from_pool);
    EXPECT_EQ(from_pool->out.nValue, 700);
    EXPECT_EQ(from_pool->nHeight, static_cast<uint32_t>(MEMPOOL_HEIGHT));
    EXPECT_FALSE(from_pool->IsCoinBase());
    EXPECT_FALSE(view.GetCoin(COutPoint{pooled->GetHash(), 5})) << "the pool transaction hides the base view";
    EXPECT_TRUE(view.GetCoin(confirmed)->IsCoinBase());
    EXPECT_FALSE(view.HaveCoin(COutPoint{pooled->GetHash(), 1})) << "HaveCoin sees the base view only";

    view.AddPackageTransaction(packaged);
    EXPECT_EQ(view.GetCoin(COutPoint{packaged->GetHash(), 0})->out.nValue, 300);
    // Output 1 of the pooled transaction was noted when GetCoin read it from the pool, the package
    // output when it was added. The confirmed coin came from the base view and is not among them.
    EXPECT_EQ(view.GetNonBaseCoins().size(), 2u);
    view.ResetPackageCoins();
    EXPECT_FALSE(view.GetCoin(COutPoint{packaged->GetHash(), 0}));
    EXPECT_TRUE(view.GetNonBaseCoins().empty());
}

// ---- Replacement diagrams and clusters --------------------------------------------------------

TEST_F(PoolTest, ReplacementDiagrams)
{
    // Returns a transaction and the extra weight that brings it to vsize: for 200 vB that is 800 -
    // 320 = 480.
    const auto sized = [&](const std::vector<COutPoint>& inputs, int64_t vsize) {
        const CTransactionRef tx = MakeTx(inputs);
        return std::pair{tx, static_cast<int32_t>(vsize * 4 - GetTransactionWeight(*tx))};
    };
    const COutPoint lone_coin = FreshOutpoint(rng);
    const auto [lone, lone_extra] = sized({lone_coin}, 200);
    Add(lone, 1'000, 0, 0, lone_extra);
    // A parent that stays and a child to replace; a removed parent with a richer and a poorer child.
    const auto [kept, kept_extra] = sized({FreshOutpoint(rng)}, 100);
    const auto [child, child_extra] = sized({COutPoint{kept->GetHash(), 0}}, 100);
    Add(kept, 100, 0, 0, kept_extra);
    Add(child, 5'000, 0, 0, child_extra);

    // Stages an unrelated transaction of the given fee and size, marks the removed ones and
    // returns the diagrams before and after. The changes are dropped on return, so the next call
    // starts from the same pool.
    const auto diagrams = [&](const std::vector<CTransactionRef>& removed, int64_t fee, int64_t vsize) {
        LOCK(pool->cs);
        auto changes = CTxMemPool::StagedChanges::Create(*pool);
        const auto [tx, extra] = sized({FreshOutpoint(rng)}, vsize);
        changes->StageNewEntry(tx, fee, now, 1, 1, {}, false, extra, 0, {});
        for (const CTransactionRef& r : removed) changes->MarkForRemoval(pool->mapTx.find(r->GetHash().ToUint256()));
        return pool->BuildReplacementFeerateDiagrams(*changes);
    };
    const auto lone_result = diagrams({lone}, 2'000, 150);
    ASSERT_TRUE(lone_result);
    EXPECT_EQ(lone_result.value().first, std::vector<FeeFrac>{FeeFrac(1'000, 200)});
    EXPECT_EQ(lone_result.value().second, std::vector<FeeFrac>{FeeFrac(2'000, 150)});

    // The child pays for its parent: one chunk of the two; the parent stays, alone.
    const auto child_result = diagrams({child}, 6'000, 100);
    ASSERT_TRUE(child_result);
    // The child's 5,000 over 100 vB beats the parent's 100 over 100 vB, so the two merge into
    // 5,100 over 200. Afterwards the replacement and the parent stand alone, the higher rate
    // first.
    EXPECT_EQ(child_result.value().first, std::vector<FeeFrac>{FeeFrac(5'100, 200)});
    EXPECT_EQ(child_result.value().second, (std::vector<FeeFrac>{FeeFrac(6'000, 100), FeeFrac(100, 100)}));

    // Removing parent and child together, the child poorer than the pair: two chunks.
    pool->PrioritiseTransaction(kept->GetHash().ToUint256(), 0.0, 20'000);
    const auto pair_result = diagrams({kept, child}, 1, 100);
    ASSERT_TRUE(pair_result);
    // The parent now counts 20,100, more than the child's 5,000 at the same size, so nothing
    // merges.
    EXPECT_EQ(pair_result.value().first, (std::vector<FeeFrac>{FeeFrac(20'100, 100), FeeFrac(5'000, 100)}));
    EXPECT_EQ(pair_result.value().second, std::vector<FeeFrac>{FeeFrac(1, 100)});

    // Equal rates sort the smaller chunk first.
    std::vector<FeeFrac> chunks{FeeFrac(200, 200), FeeFrac(100, 100)};
    std::sort(chunks.begin(), chunks.end(), std::greater{});
    EXPECT_EQ(chunks.front(), FeeFrac(100, 100));
}

TEST_F(PoolTest, ClusterShapeViolations)
{
    const CTransactionRef p1 = MakeTx({FreshOutpoint(rng)}, 2);
    const CTransactionRef p2 = MakeTx({FreshOutpoint(rng)});
    const CTransactionRef two_parents = MakeTx({COutPoint{p1->GetHash(), 0}, COutPoint{p2->GetHash(), 0}});
    const CTransactionRef sibling = MakeTx({COutPoint{p1->GetHash(), 1}});
    Add(p1, 1);
    Add(p2, 1);
    Add(two_parents, 1);
    Add(sibling, 1);
    LOCK(pool->cs);
    const auto shape = [&](const CTransactionRef& tx) {
        LOCK(pool->cs);
        return pool->CheckClusterShape(CTxMemPool::setEntries{pool->mapTx.find(tx->GetHash().ToUint256())});
    };
    const std::string hex = two_parents->GetHash().ToUint256().GetHex();
    EXPECT_EQ(shape(two_parents), hex + " has 2 ancestors, max 1 allowed");
    EXPECT_EQ(shape(p1), p1->GetHash().ToUint256().GetHex() + " has 2 descendants, max 1 allowed");
    // p2 has a single descendant and passes the count, but that child also spends p1. In the same
    // way sibling has one ancestor, which has another child.
    EXPECT_EQ(shape(p2), p2->GetHash().ToUint256().GetHex() + " is not the only parent of child " + hex);
    EXPECT_EQ(shape(sibling), sibling->GetHash().ToUint256().GetHex() + " is not the only child of parent " +
                                  p1->GetHash().ToUint256().GetHex());
    // An empty set has no violation to report.
    EXPECT_EQ(pool->CheckClusterShape({}), std::nullopt);
}

TEST_F(PoolTest, ClustersStopAt500)
{
    // A fan of one parent and its children: cluster sizes 500 and 501.
    const CTransactionRef parent = MakeTx({FreshOutpoint(rng)}, 500);
    Add(parent, 1);
    // Add does not enforce the descendant limit, so one parent can take 499 children. With the
    // parent that makes 500, the largest cluster still returned.
    for (uint32_t i = 0; i < 499; ++i) Add(MakeTx({COutPoint{parent->GetHash(), i}}), 1);
    LOCK(pool->cs);
    EXPECT_EQ(pool->CollectClusters({parent->GetHash().ToUint256()}).size(), 500u);
    Add(MakeTx({COutPoint{parent->GetHash(), 499}}), 1);
    // At 501 the result is empty rather than cut short, and an unknown txid in the request does
    // not change that.
    EXPECT_TRUE(pool->CollectClusters({parent->GetHash().ToUint256()}).empty());
    EXPECT_TRUE(pool->CollectClusters({parent->GetHash().ToUint256(), uint256{}}).empty());
}

// ---- A randomised run against a recomputed model ---------------------------------------------

class PoolModelTest : public PoolTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(PoolModelTest, RandomOperationsKeepInvariants)
{
    // With true, the bytes-per-sigop setting changes halfway through, and totals that include
    // older entries must still come apart with the sizes they were built from.
    const bool change_sigop_setting = GetParam();
    const uint32_t saved_bytes_per_sigop = g_bytes_per_sigop.load();
    kernel::MemPoolOptions opts;
    opts.check_ratio = 1;
    MakePool(opts);

    // The chain's coins, all confirmed at the height the pool is checked against, so that every
    // coin-age priority is 0 both cached and fresh.
    constexpr int32_t HEIGHT{300};
    CCoinsView chain_base;
    CCoinsViewCache chain_coins{&chain_base};
    std::vector<COutPoint> confirmed;
    // The view answers lookups and the list is what the run draws from, so both have to change
    // together.
    const auto add_confirmed = [&](const COutPoint& out, CAmount value) {
        chain_coins.AddCoin(out, Coin{CTxOut{value, CScript{} << OP_TRUE}, HEIGHT, false}, false);
        confirmed.push_back(out);
    };
    for (int i = 0; i < 40; ++i) add_confirmed(FreshOutpoint(rng), 1'000'000);
    // Goes up by one with each staged entry, so entry times are distinct and an expiry cut-off
    // amounts to a number of entries.
    int64_t clock = now;
    size_t max_size{0};

    for (int step = 0; step < 1'500; ++step) {
        if (change_sigop_setting && step == 750) g_bytes_per_sigop = saved_bytes_per_sigop * 7;
        LOCK(pool->cs);
        // Spendable: confirmed coins and pool outputs nobody in the pool spends, with values.
        std::vector<std::pair<COutPoint, CAmount>> spendable;
        for (const COutPoint& c : confirmed) {
            if (!pool->GetSpendingTx(c)) spendable.emplace_back(c, chain_coins.CoinAt(c).out.nValue);
        }
        for (const CTxMemPoolEntry& e : pool->mapTx) {
            for (uint32_t i = 0; i < e.GetTx().vout.size(); ++i) {
                const COutPoint out{e.GetTx().GetHash(), i};
                if (!pool->GetSpendingTx(out)) spendable.emplace_back(out, e.GetTx().vout[i].nValue);
            }
        }
        // A weighted choice: of 100 draws 62 add, 8 prioritise, 7 confirm a block, 6 remove, 4
        // expire, 4 trim and 9 reorganise. When a branch's condition fails, as on an empty pool,
        // the draw passes to the next branch that accepts it.
        const uint64_t op = rng.randrange(100);
        if (op < 62 && !spendable.empty()) {
            // A parent and sometimes a child staged together, with prioritisations recorded.
            auto changes = CTxMemPool::StagedChanges::Create(*pool);
            std::vector<COutPoint> inputs;
            CAmount value_in{0};
            const size_t n_inputs = 1 + rng.randrange(std::min<size_t>(3, spendable.size()));
            for (size_t i = 0; i < n_inputs; ++i) {
                const size_t pick = rng.randrange(spendable.size());
                inputs.push_back(spendable[pick].first);
                value_in += spendable[pick].second;
                // Taken out so that it cannot be drawn again: a transaction may not spend the same
                // outpoint twice.
                spendable.erase(spendable.begin() + pick);
            }
            const size_t n_outputs = 1 + rng.randrange(3);
            // Half of the input value is split over the outputs and the rest is the fee: 1,000,000
            // over two outputs gives 250,000 each and a fee of 500,000. Division rounds down, so
            // the outputs cannot exceed the inputs.
            const CAmount value_out = value_in / static_cast<CAmount>(2 * n_outputs);
            const CTransactionRef tx = MakeTx(inputs, n_outputs, 10 + rng.randrange(200), value_out);
            // Recorded before staging, so the entry picks up the delta, from -1,000 to 999, as it
            // is staged.
            if (rng.randbool()) pool->PrioritiseTransaction(tx->GetHash().ToUint256(), 0.0, static_cast<CAmount>(rng.randrange(2'000)) - 1'000);
            changes->StageNewEntry(tx, value_in - value_out * static_cast<CAmount>(n_outputs), clock++, 1, pool->GetSequence(), {},
                                   false, static_cast<int32_t>(rng.randrange(400)), static_cast<int64_t>(rng.randrange(20)), {});
            if (rng.randbool()) {
                const CTransactionRef child = MakeTx({COutPoint{tx->GetHash(), 0}}, 1, 30, value_out / 2);
                changes->StageNewEntry(child, value_out - value_out / 2, clock++, 1, pool->GetSequence(),
                                       {}, false, 0, static_cast<int64_t>(rng.randrange(20)), {});
            }
            changes->Commit();
        } else if (op < 70 && pool->size() > 0) {
            const auto& txs = pool->RandomizedTransactions();
            pool->PrioritiseTransaction(txs[rng.randrange(txs.size())]->GetHash().ToUint256(), 0.5,
                                        static_cast<CAmount>(rng.randrange(4'000)) - 2'000);
        } else if (op < 77 && pool->size() > 0) {
            // A block confirming a few roots, with one conflicting spend of a confirmed coin.
            std::vector<CTransactionRef> block;
            for (const CTxMemPoolEntry& e : pool->mapTx) {
                // Only entries without pooled parents are confirmed, so the block holds no child
                // whose parent is still waiting. The shared pointer keeps the transaction alive
                // after its entry has gone.
                if (e.GetMemPoolParentsConst().empty() && rng.randrange(3) == 0) block.push_back(e.GetSharedTx());
            }
            const COutPoint victim = confirmed[rng.randrange(confirmed.size())];
            block.push_back(MakeTx({victim}, 1, 5));
            pool->RemoveConfirmed(block, HEIGHT);
            // The chain view has to follow the pool: with the inputs spent and the outputs added,
            // children left behind find their inputs confirmed when the check below runs.
            for (const CTransactionRef& tx : block) {
                for (const CTxIn& in : tx->vin) {
                    chain_coins.SpendOutput(in.prevout);
                    std::erase(confirmed, in.prevout);
                }
                for (uint32_t i = 0; i < tx->vout.size(); ++i) add_confirmed(COutPoint{tx->GetHash(), i}, tx->vout[i].nValue);
            }
            // Makes up for spent coins, so that the supply does not run dry.
            add_confirmed(FreshOutpoint(rng), 1'000'000);
        } else if (op < 83 && pool->size() > 0) {
            const auto& txs = pool->RandomizedTransactions();
            // A copy of the pointer and not a reference into the vector, since the removal changes
            // that vector.
            const CTransactionRef victim = txs[rng.randrange(txs.size())];
            pool->removeRecursive(*victim, MemPoolRemovalReason::REORG);
        } else if (op < 87) {
            // The cut-off lies 150 to 449 ticks back, so the newest entries survive.
            pool->ExpireOlderThan(clock - 150 - static_cast<int64_t>(rng.randrange(300)));
        } else if (op < 91) {
            // The target is 50 to 99 percent of the present usage.
            pool->TrimToSize(pool->DynamicMemoryUsage() * (50 + rng.randrange(50)) / 100);
        } else {
            CChain chain;
            pool->removeForReorg(chain, [&](CTxMemPool::txiter) { return rng.randrange(30) == 0; });
        }
        // The pool's own check (fatal on failure) and an independent recomputation beside it.
        pool->check(chain_coins, HEIGHT);
        ExpectConsistent(*pool);
        max_size = std::max(max_size, pool->size());
        // A failed ASSERT returns only from ExpectConsistent, so the loop has to stop itself. It
        // breaks and does not return, so that the global setting is still restored below.
        if (HasFatalFailure()) {
            ADD_FAILURE() << "after step " << step << ", operation " << op;
            break;
        }
    }
    g_bytes_per_sigop = saved_bytes_per_sigop;
    // The operations are fixed but the pool's hashers are salted at random, so the peak size
    // varies a little from run to run (39 has been seen); the point is only that it is not tiny.
    EXPECT_GT(max_size, 30u) << "the run should build a sizeable pool";
}

TEST_F(PoolTest, CheckCatchesBrokenTotals)
{
    kernel::MemPoolOptions opts;
    opts.check_ratio = 1;
    MakePool(opts);
    CCoinsView chain_base;
    CCoinsViewCache chain_coins{&chain_base};
    const COutPoint coin = FreshOutpoint(rng);
    chain_coins.AddCoin(coin, Coin{CTxOut{1'000'000, CScript{} << OP_TRUE}, 10, false}, false);
    const CTransactionRef parent = MakeTx({coin});
    const CTransactionRef child = MakeTx({COutPoint{parent->GetHash(), 0}}, 1, 20, 500);
    Add(parent, 1'000);
    Add(child, 500);
    pool->PrioritiseTransaction(child->GetHash().ToUint256(), 0.0, 77);
    // Has to pass first: the inputs are all covered and a prioritisation alone is no error.
    pool->check(chain_coins, 10);

    // A coin the chain does not have.
    Add(MakeTx({FreshOutpoint(rng)}), 1);
    // The input of the entry just added is neither in the chain view nor in the pool, and that is
    // what the check must refuse.
    const AssertionsThrowForTesting throwing;
    EXPECT_THROW(pool->check(chain_coins, 10), NonFatalCheckError);
}

INSTANTIATE_TEST_SUITE_P(BytesPerSigop, PoolModelTest, ::testing::Values(false, true));

} // namespace

TEST(MempoolOptionsTest, ChangesAreWholeAndTheDustRateFollows)
{
    bilingual_str error;
    CTxMemPool pool{kernel::MemPoolOptions{}, error};
    // Both fields change within one call, so a copy taken meanwhile holds either both old values
    // or both new ones.
    pool.UpdateOptions([](CTxMemPool::Options& opts) {
        opts.min_relay_feerate = CFeeRate{2'000};
        opts.dust_relay_feerate = CFeeRate{9'000};
    });
    const CTxMemPool::Options copy = pool.CopyOptions();
    EXPECT_EQ(copy.min_relay_feerate, CFeeRate{2'000});
    // The rate readable without the lock is the changed one.
    EXPECT_EQ(pool.GetDustRelayFeerate(), CFeeRate{9'000});
    // A copy is a snapshot: later changes do not reach it.
    pool.UpdateOptions([](CTxMemPool::Options& opts) { opts.min_relay_feerate = CFeeRate{3'000}; });
    EXPECT_EQ(copy.min_relay_feerate, CFeeRate{2'000});
}

TEST(MempoolOptionsTest, TrimsOnlyWhenALimitShrinksAndHoldsBothLocks)
{
    bilingual_str error;
    CTxMemPool pool{kernel::MemPoolOptions{}, error};
    struct Case {
        const char* name;
        int64_t size;
        int64_t expiry;
        bool trims;
    };
    const int64_t size = pool.CopyOptions().max_size_bytes;
    const int64_t expiry = pool.CopyOptions().expiry;
    const Case cases[] = {
        {"unchanged", size, expiry, false},
        {"larger pool", size * 2, expiry, false},
        {"smaller pool", size, expiry, true},
        {"longer expiry", size, expiry * 2, false},
        {"shorter expiry", size, expiry, true},
        {"both lower", size / 2, expiry / 2, true},
    };
    for (const Case& c : cases) {
        int trims{0};
        // These start as true, so that a probe that never ran cannot pass for locks that were
        // held.
        bool main_free{true};
        bool pool_free{true};
        const bool trimmed = pool.UpdateOptionsAndTrim(
            [&c](CTxMemPool::Options& opts) {
                opts.max_size_bytes = c.size;
                opts.expiry = c.expiry;
            },
            [&] {
                ++trims;
                // Another thread can take neither lock while the trim runs.
                std::thread probe{[&] {
                    // Trying from the trimming thread would prove nothing, since a recursive mutex
                    // lets its holder in again. A try-lock returns at once, so the probe cannot
                    // deadlock with the holder, which is waiting in join.
                    TRY_LOCK(::cs_main, main_lock);
                    main_free = static_cast<bool>(main_lock);
                    TRY_LOCK(pool.cs, pool_lock);
                    pool_free = static_cast<bool>(pool_lock);
                }};
                probe.join();
            });
        EXPECT_EQ(trimmed, c.trims) << c.name;
        EXPECT_EQ(trims, c.trims ? 1 : 0) << c.name;
        if (c.trims) {
            EXPECT_FALSE(main_free) << c.name;
            EXPECT_FALSE(pool_free) << c.name;
        }
        EXPECT_EQ(pool.CopyOptions().max_size_bytes, c.size) << c.name;
    }
}

TEST(MempoolOptionsTest, ReadersAndWritersOnTwoThreads)
{
    // Under ThreadSanitizer an access to the options outside the lock shows up here.
    bilingual_str error;
    CTxMemPool pool{kernel::MemPoolOptions{}, error};
    const auto set = [&pool](int64_t i) {
        pool.UpdateOptions([i](CTxMemPool::Options& opts) {
            opts.limits.ancestor_count = i;
            // The size is kept at 1,000 times the count, so a reader that caught a half-done
            // update would see a pair that breaks this rule.
            opts.limits.ancestor_size_vbytes = i * 1000;
            opts.dust_relay_feerate = CFeeRate{i};
        });
    };
    // The default limits (25 ancestors, 598 kvB) are no pair of the writer's: the reader starts
    // on a pair it writes.
    set(1);
    std::atomic<bool> stop{false};
    std::thread reader{[&] {
        while (!stop.load()) {
            const CTxMemPool::Options opts = pool.CopyOptions();
            EXPECT_EQ(opts.limits.ancestor_count * 1000, opts.limits.ancestor_size_vbytes);
            (void)pool.GetDustRelayFeerate();
        }
    }};
    for (int64_t i = 2; i <= 2000; ++i) set(i);
    // The reader uses pool and stop by reference, so it has to end before they are destroyed.
    stop = true;
    reader.join();
}
