/*
 * Tests how block templates are built: reading and bounding the options, choosing transactions
 * from the pool, and filling in coinbase, header and commitments. The first group works on options
 * alone. The second fills a pool with transactions of chosen fee and size on the genesis tip and
 * switches the validity test off, which allows exact expectations about order and limits. The
 * third grows a real chain, spends real coins and mostly leaves the validity test on, so a wrong
 * template throws. Both fixtures build a new assembler for each template, while the assembler's
 * last-block statistics are static and carry over from one template to the next.
 */
#include <node/miner.h>

#include <common/args.h>
#include <consensus/merkle.h>
#include <consensus/work/work_kind.h>
#include <kernel/chainparams.h>
#include <kernel/pow.h>
#include <kernel/tx_verify.h>
#include <node/context.h>
#include <node/validation_signals.h>
#include <policy/coin_age_priority.h>
#include <test/util/chain_builder.h>
#include <test/util/chain_driver.h>
#include <test/util/pool_fixture.h>
#include <util/check.h>
#include <util/task_runner.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using node::BlockAssembler;
using node::BlockAssemblerOptions;
using node::CBlockTemplate;

// Keeps the order of `txs`, so comparing two results also checks the order of the transactions.
std::vector<uint256> Txids(const std::vector<CTransactionRef>& txs)
{
    std::vector<uint256> ids;
    for (const CTransactionRef& tx : txs) ids.push_back(tx->GetHash().ToUint256());
    return ids;
}

/** The block's transactions without the coinbase. */
std::vector<uint256> BlockTxids(const CBlock& block)
{
    // Needs a block with at least a coinbase, because begin() + 1 is not a valid iterator for an
    // empty vector.
    return Txids({block.vtx.begin() + 1, block.vtx.end()});
}

/** Runs every queued notification at once, on the raising thread. */
class InlineRunner : public util::TaskRunnerInterface
{
public:
    // Calling `func` here rather than queuing it means a notification has been delivered by the
    // time the code that raised it goes on.
    void insert(std::function<void()> func) override { func(); }
    // Nothing is ever queued, so there is nothing to flush and the size stays 0.
    void flush() override {}
    size_t size() override { return 0; }
};

/** Remembers the templates it is told about. */
class TemplateRecorder : public CValidationInterface
{
public:
    std::vector<std::shared_ptr<const CBlockTemplate>> templates;
    void NewBlockTemplate(const std::shared_ptr<const CBlockTemplate>& block_template) override
    {
        // Keeps the shared pointer itself, which lets a test check that subscribers got the very
        // object that the caller receives.
        templates.push_back(block_template);
    }
};

// ---- Options --------------------------------------------------------------------------------

TEST(MinerOptionsTest, ReadBlockCreateOptions)
{
    // `start_max_size` is the size limit before the arguments are read; the fields after it are
    // the values expected afterwards.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> args;
        uint64_t start_max_size;
        uint64_t max_weight;
        uint64_t max_size;
        CAmount min_fee_per_k;
        bool print_priority;
        uint64_t reserved_weight;
    };
    const uint64_t ceiling = node::BLOCK_SIZE_CEILING;
    // The second row starts at 300,000 and expects the ceiling, which shows that a weight given
    // alone overwrites an earlier size limit. A fee of 0.00001 coins is 1000 units per 1000
    // vbytes. The reserve of 1999 is read as given, although Clamped refuses it: reading does no
    // bounds check.
    const std::vector<Case> cases{
        {"defaults", {}, ceiling, 2'400'000, ceiling, 0, false, 8000},
        {"weight alone switches size accounting off", {{"-blockmaxweight", "4000000"}}, 300'000, 4'000'000, ceiling, 0, false, 8000},
        {"size alone keeps the weight", {{"-blockmaxsize", "500000"}}, ceiling, 2'400'000, 500'000, 0, false, 8000},
        {"weight and size", {{"-blockmaxweight", "4000000"}, {"-blockmaxsize", "500000"}}, ceiling, 4'000'000, 500'000, 0, false, 8000},
        {"minimum fee rate", {{"-blockmintxfee", "0.00001"}}, ceiling, 2'400'000, ceiling, 1000, false, 8000},
        {"a fee that is no amount is ignored", {{"-blockmintxfee", "abc"}}, ceiling, 2'400'000, ceiling, 7, false, 8000},
        {"priority logging and reserve", {{"-printpriority", "1"}, {"-blockreservedweight", "1999"}}, ceiling, 2'400'000, ceiling, 0, true, 1999},
    };
    for (const Case& c : cases) {
        ArgsManager args;
        for (const auto& [name, value] : c.args) args.ForceSetValue(name, value);
        BlockAssemblerOptions options;
        options.nBlockMaxSize = c.start_max_size;
        // The row is picked by its name, so renaming it changes the test. Its preset rate of 7
        // must survive the text "abc"; starting from the default of 0 could not tell "ignored"
        // from "set to zero".
        if (std::string{c.name}.starts_with("a fee")) options.blockMinFeeRate = CFeeRate{7};
        node::ReadBlockCreateOptions(args, options);
        EXPECT_EQ(options.nBlockMaxWeight, c.max_weight) << c.name;
        EXPECT_EQ(options.nBlockMaxSize, c.max_size) << c.name;
        EXPECT_EQ(options.blockMinFeeRate.GetFeePerK(), c.min_fee_per_k) << c.name;
        EXPECT_EQ(options.print_priority, c.print_priority) << c.name;
        EXPECT_EQ(options.block_reserved_weight, c.reserved_weight) << c.name;
    }
}

// Limits below their reserve are raised to it, and values outside the bounds throw. The bounds are
// tried at the last accepted and the first refused value, such as 2000 and 1999 for the weight
// reserve.
TEST(MinerOptionsTest, ClampedRaisesMaximaAndRefusesOutOfBounds)
{
    struct Case {
        const char* name;
        std::function<void(BlockAssemblerOptions&)> change;
        // Text of the check that must fail, searched for in the exception message. Rewording the
        // condition in Clamped therefore means changing it here too.
        const char* failed_condition; // null: accepted
        uint64_t max_weight;
        uint64_t max_size;
    };
    // Also serves as the expected default size and as the bound for sizes, so these rows rely on
    // the weight and size ceilings being equal.
    const uint64_t ceiling = node::BLOCK_WEIGHT_CEILING;
    const std::vector<Case> cases{
        {"defaults unchanged", [](auto&) {}, nullptr, 2'400'000, ceiling},
        {"weight raised to the reserve", [](auto& o) { o.nBlockMaxWeight = 1000; }, nullptr, 8000, ceiling},
        {"size raised to the reserve", [](auto& o) { o.nBlockMaxSize = 10; }, nullptr, 2'400'000, 1000},
        {"reserve of 2000 passes", [](auto& o) { o.block_reserved_weight = 2000; }, nullptr, 2'400'000, ceiling},
        {"reserve of 1999 fails", [](auto& o) { o.block_reserved_weight = 1999; },
         "options.block_reserved_weight >= MINIMUM_BLOCK_RESERVED_WEIGHT", 0, 0},
        {"reserved weight above the ceiling", [&](auto& o) { o.block_reserved_weight = ceiling + 1; },
         "options.block_reserved_weight <= weight_ceiling", 0, 0},
        {"reserved size above the ceiling", [&](auto& o) { o.block_reserved_size = ceiling + 1; },
         "options.block_reserved_size <= size_ceiling", 0, 0},
        {"sigops reserve at the cap", [](auto& o) { o.coinbase_output_max_additional_sigops = 1'756'832'768'924; }, nullptr,
         2'400'000, ceiling},
        {"sigops reserve above the cap", [](auto& o) { o.coinbase_output_max_additional_sigops = 1'756'832'768'925; },
         "options.coinbase_output_max_additional_sigops <= static_cast<uint64_t>(sigops_cap)", 0, 0},
        {"weight at the ceiling", [&](auto& o) { o.nBlockMaxWeight = ceiling; }, nullptr, ceiling, ceiling},
        {"weight above the ceiling", [&](auto& o) { o.nBlockMaxWeight = ceiling + 1; },
         "options.nBlockMaxWeight <= weight_ceiling", 0, 0},
        {"size above the ceiling", [&](auto& o) { o.nBlockMaxSize = ceiling + 1; }, "options.nBlockMaxSize <= size_ceiling", 0, 0},
    };
    for (const Case& c : cases) {
        BlockAssemblerOptions options;
        c.change(options);
        // Callers check user amounts with OptionsWithinBounds; it must agree with Clamped exactly.
        EXPECT_EQ(node::OptionsWithinBounds(options), c.failed_condition == nullptr) << c.name;
        // Refused rows have no clamped result, which is why their last two columns are 0 and the
        // loop moves on before comparing them.
        if (c.failed_condition) {
            try {
                node::Clamped(options);
                // Reached only if Clamped returns, since a throw leaves the try block on the line
                // before.
                ADD_FAILURE() << c.name << ": accepted";
            } catch (const NonFatalCheckError& e) {
                // The message must name the failed condition, the source file and the function, so
                // that a report can be traced to its check.
                EXPECT_NE(std::string{e.what()}.find(c.failed_condition), std::string::npos) << c.name << ": " << e.what();
                EXPECT_NE(std::string{e.what()}.find("node/miner.cpp"), std::string::npos) << c.name;
                EXPECT_NE(std::string{e.what()}.find("(Clamped)"), std::string::npos) << c.name;
            }
            continue;
        }
        const BlockAssemblerOptions clamped = node::Clamped(options);
        EXPECT_EQ(clamped.nBlockMaxWeight, c.max_weight) << c.name;
        EXPECT_EQ(clamped.nBlockMaxSize, c.max_size) << c.name;
    }
}

// ---- Selection from a hand-made pool on the genesis tip ---------------------------------------

class MinerPoolTest : public PoolFixture
{
protected:
    // Must be declared before `m_driver`, which is built from it; members are initialised in
    // declaration order.
    std::unique_ptr<const CChainParams> m_params{MakeRegTestParams({})};
    test_chain::ChainDriver m_driver{*m_params};
    ArgsManager m_args;
    node::NodeContext m_node;

    void SetUp() override
    {
        PoolFixture::SetUp();
        m_node.args = &m_args;
        // No priority area unless a test asks for one, so that the plain cases see the fee-rate
        // pass alone.
        SetPrioritySize(0);
    }

    void SetPrioritySize(int64_t size) { m_args.ForceSetValue("-blockprioritysize", size); }

    void ResetPool()
    {
        bilingual_str error;
        // Entries of the old pool are destroyed with it, so iterators from AddEntry don't outlive
        // this call. The transactions themselves stay valid for whoever holds a CTransactionRef.
        m_pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
    }

public:
    /** Commits `tx` as entered at the tip's height, so its priority is coin_age / modified size. */
    CTxMemPool::txiter AddEntry(const CTransactionRef& tx, CAmount fee, int64_t vsize, double coin_age = 0,
                                int64_t sigops = 0)
    {
        LOCK(m_pool->cs);
        auto changes = CTxMemPool::StagedChanges::Create(*m_pool);
        // The transaction stays small while its entry counts as `vsize` through the padding. That
        // lets a test choose any fee rate without building a large transaction.
        const auto it = changes->StageNewEntry(tx, fee, /*time=*/1, /*entry_height=*/0, m_pool->GetSequence(),
                                               CoinAgeCache{coin_age, 0}, false, Padding(*tx, vsize), sigops, LockPoints{});
        changes->Commit();
        return it;
    }

    /** A fresh transaction of `vsize` paying `fee`, spending a confirmed coin. */
    CTransactionRef AddLone(CAmount fee, int64_t vsize, double coin_age = 0, size_t outputs = 1)
    {
        // Several outputs are needed when a test hangs more than one child on this transaction.
        const CTransactionRef tx = Tx({Confirmed()}, std::vector<CAmount>(outputs, 50'000));
        AddEntry(tx, fee, vsize, coin_age);
        return tx;
    }

    CTransactionRef AddChild(const CTransactionRef& parent, CAmount fee, int64_t vsize, uint32_t n = 0)
    {
        // `n` is the parent output to spend. Two children of one parent need different values, or
        // they would conflict.
        const CTransactionRef tx = Tx({COutPoint{parent->GetHash(), n}});
        AddEntry(tx, fee, vsize);
        return tx;
    }

    /** A transaction locked until height 1000, so not final in the next block. */
    CTransactionRef AddNonFinal(CAmount fee, int64_t vsize)
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        mtx.nLockTime = 1000;
        // A lock time is ignored when all inputs carry SEQUENCE_FINAL, so the sequence is one less
        // to keep the lock at height 1000 in force.
        mtx.vin.emplace_back(Confirmed(), CScript{}, CTxIn::SEQUENCE_FINAL - 1);
        mtx.vout.emplace_back(100'000, CScript{} << OP_TRUE);
        const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
        AddEntry(tx, fee, vsize);
        return tx;
    }

protected:
    std::shared_ptr<CBlockTemplate> Assemble(BlockAssemblerOptions options = {})
    {
        // The coins spent here are made up and not in the chain state, so the validity test would
        // refuse the block.
        options.test_block_validity = false;
        BlockAssembler assembler{m_driver.State(), m_pool.get(), options, m_node};
        return assembler.CreateNewBlock();
    }
};

// What a case should yield: the transactions after the coinbase in block order, and the total fee
// and size of each package the fee-rate pass took, in the order taken.
struct Expected {
    std::vector<CTransactionRef> block;
    std::vector<FeeFrac> packages;
};

// Each row fills an empty pool and states the template it must give. The checks at the end hold
// for all rows: fees line up with transactions by index, and the coinbase collects their sum plus
// the subsidy.
TEST_F(MinerPoolTest, SelectionOrderAndStops)
{
    struct Case {
        const char* name;
        BlockAssemblerOptions options;
        int64_t priority_size;
        // A function rather than ready data, because the transactions must enter the pool that was
        // made for this row, and their ids are known only once they exist.
        std::function<Expected(MinerPoolTest&)> fill;
    };
    BlockAssemblerOptions min_rate;
    min_rate.blockMinFeeRate = CFeeRate{1000};
    BlockAssemblerOptions near_cap;
    near_cap.nBlockMaxWeight = 11'000; // 8,000 reserved: every 1,000-vbyte package fails, 61 vbytes fit
    // 11,000 / 50 = 220. The default reserve of 400 would already exceed that, and the packages
    // would fail for their sigops instead of their weight.
    near_cap.coinbase_output_max_additional_sigops = 0; // the cap's sigop limit is only 220
    BlockAssemblerOptions with_priorities;
    with_priorities.print_priority = true;

    // Packages that fail the weight test near the cap, after non-final ones that must not count
    // as failures without size accounting, then one that fits.
    const auto near_cap_fill = [](int failures) {
        return [failures](MinerPoolTest& t) {
            // Fee rates set the order of the walk: the non-final ones at 500 per vbyte come first,
            // then the oversized ones at 100, and the probe at 122 / 61 = 2 last.
            for (int i = 0; i < 5; ++i) t.AddNonFinal(61 * 500, 61);
            for (int i = 0; i < failures; ++i) t.AddLone(100'000, 1000);
            const auto probe = t.AddLone(122, 61);
            // The probe shows whether the walk went on. After 1000 failures it is still reached
            // and taken; after 1001 the pass has ended and the block holds just the coinbase.
            return failures <= 1000 ? Expected{{probe}, {{122, 61}}} : Expected{};
        };
    };

    const std::vector<Case> cases{
        {"cheap parent with a rich child goes as one package, parent first", {}, 0,
         [](MinerPoolTest& t) {
             // Alone the parent pays 1 per vbyte, far below the other's 30. With its child it is
             // 101,000 / 2000 = 50.5, which puts the pair first.
             const auto parent = t.AddLone(1000, 1000);
             const auto other = t.AddLone(30'000, 1000);
             const auto child = t.AddChild(parent, 100'000, 1000);
             return Expected{{parent, child, other}, {{101'000, 2000}, {30'000, 1000}}};
         }},
        {"rich parent goes alone, its cheap child is judged at its own rate", {}, 0,
         [](MinerPoolTest& t) {
             // The parent alone is at 100, above the 50.5 of the pair, so it goes alone. What
             // remains of the child is 1000 / 1000 = 1, which puts it behind the other's 2.
             const auto parent = t.AddLone(100'000, 1000);
             const auto child = t.AddChild(parent, 1000, 1000);
             const auto other = t.AddLone(2000, 1000);
             return Expected{{parent, other, child}, {{100'000, 1000}, {2000, 1000}, {1000, 1000}}};
         }},
        {"a sibling's package leaves the other child with its own figures", {}, 0,
         [](MinerPoolTest& t) {
             // The rich child brings the parent in at 201,000 / 2000 = 100.5. Together with the
             // parent, the middling child would be at 21,000 / 2000 = 10.5 and lose to the other's
             // 15; once the parent is in the block it counts alone at 20 and wins.
             const auto parent = t.AddLone(1000, 1000, 0, /*outputs=*/2);
             const auto rich = t.AddChild(parent, 200'000, 1000, 0);
             const auto middling = t.AddChild(parent, 20'000, 1000, 1);
             const auto other = t.AddLone(15'000, 1000);
             return Expected{{parent, rich, middling, other}, {{201'000, 2000}, {20'000, 1000}, {15'000, 1000}}};
         }},
        {"equal rates go by stored txid bytes", {}, 0,
         [](MinerPoolTest& t) {
             std::vector<std::pair<CTransactionRef, FeeFrac>> txs;
             // All three pay 5 per vbyte, but one has twice the fee and size, so a tie broken by
             // fee or size instead of txid would show.
             for (const FeeFrac rate : {FeeFrac{5000, 1000}, FeeFrac{10'000, 2000}, FeeFrac{5000, 1000}}) {
                 txs.emplace_back(t.AddLone(rate.fee, rate.size), rate);
             }
             std::sort(txs.begin(), txs.end(), [](const auto& a, const auto& b) { return a.first->GetHash() < b.first->GetHash(); });
             Expected e;
             for (const auto& [tx, rate] : txs) {
                 e.block.push_back(tx);
                 e.packages.push_back(rate);
             }
             return e;
         }},
        {"a fee one below size / 12 ends the pass, smaller packages included", {}, 0,
         [](MinerPoolTest& t) {
             // The walk meets rates 10, 0.0825 and 0.0704 in turn. The second is one unit short of
             // 1200 / 12 = 100 and ends the pass, so the third is left out although it would meet
             // its own minimum.
             const auto good = t.AddLone(12'000, 1200);
             t.AddLone(99, 1200); // needs 100
             t.AddLone(5, 71);    // meets its own minimum of 5, at a lower rate
             return Expected{{good}, {{12'000, 1200}}};
         }},
        {"the block minimum fee rate ends the pass", min_rate, 0,
         [](MinerPoolTest& t) {
             const auto good = t.AddLone(2000, 1000);
             t.AddLone(249, 250); // meets the consensus minimum of 20, not the rate's 250
             return Expected{{good}, {{2000, 1000}}};
         }},
        {"a non-final transaction and its child are skipped, the walk goes on", {}, 0,
         [](MinerPoolTest& t) {
             // Both packages with the locked transaction rank first: the child's at 110,000 / 2000
             // = 55 and its own at 50. They must be passed over without ending the walk, or the
             // other at 2 would be missing.
             const auto locked = t.AddNonFinal(50'000, 1000);
             t.AddChild(locked, 60'000, 1000);
             const auto other = t.AddLone(2000, 1000);
             return Expected{{other}, {{2000, 1000}}};
         }},
        {"the priority area comes first and its descendants start modified", with_priorities, 100'000,
         [](MinerPoolTest& t) {
             // With the aged parent counted in, the child would be at 5100 / 2000 = 2.55, behind
             // the other's 4. Since the priority area has already placed the parent, the child
             // starts at its own 5 and goes first. Transactions taken by the area leave no entry
             // in the package list.
             const auto aged = t.AddLone(100, 1000, /*coin_age=*/1e12);
             const auto rich = t.AddLone(10'000, 1000);
             const auto child = t.AddChild(aged, 5000, 1000);
             const auto other = t.AddLone(4000, 1000);
             // The area takes the aged one, then the best of the rest, whose priority ends it.
             return Expected{{aged, rich, child, other}, {{5000, 1000}, {4000, 1000}}};
         }},
        {"1000 consecutive failures near the cap go on", near_cap, 0, near_cap_fill(1000)},
        {"the 1001st consecutive failure near the cap ends the pass", near_cap, 0, near_cap_fill(1001)},
    };

    for (const Case& c : cases) {
        ResetPool();
        SetPrioritySize(c.priority_size);
        // The pool must be filled before assembling; `fill` returns the expectation along with it.
        const Expected expected = c.fill(*this);
        const auto tmpl = Assemble(c.options);
        EXPECT_EQ(BlockTxids(tmpl->block), Txids(expected.block)) << c.name;
        EXPECT_EQ(tmpl->m_package_feerates, expected.packages) << c.name;

        CAmount fees = 0;
        for (size_t i = 1; i < tmpl->block.vtx.size(); ++i) {
            // Building a template leaves the pool as it is, so the entries can still be looked up
            // afterwards.
            EXPECT_EQ(tmpl->vTxFees[i], Iter(tmpl->block.vtx[i])->GetFee()) << c.name;
            fees += tmpl->vTxFees[i];
        }
        // Slot 0 belongs to the coinbase and holds the negated sum of the other fees: fees of 2000
        // and 1000 give -3000.
        EXPECT_EQ(tmpl->vTxFees[0], -fees) << c.name;
        EXPECT_EQ(tmpl->block.vtx[0]->vout[0].nValue, fees + BlockSubsidyAtHeight(1, m_params->GetConsensus())) << c.name;
        if (c.options.print_priority) {
            ASSERT_EQ(tmpl->vTxPriorities.size(), tmpl->block.vtx.size()) << c.name;
            EXPECT_EQ(tmpl->vTxPriorities[0], -1.0) << c.name;
            // Just one row asks for priorities, so the aged transaction of 1e12 is known to be at
            // index 1. The coinbase has -1 as its marker, and the rich one at index 2 has no coin
            // age, hence 0.
            EXPECT_DOUBLE_EQ(tmpl->vTxPriorities[1], 1e12 / static_cast<double>(Iter(tmpl->block.vtx[1])->GetPrioritySize()));
            EXPECT_EQ(tmpl->vTxPriorities[2], 0.0) << c.name;
        } else {
            EXPECT_TRUE(tmpl->vTxPriorities.empty()) << c.name;
        }
    }
}

TEST_F(MinerPoolTest, PriorityAreaOrderAndWaitingChildren)
{
    // The area of 100,000 bytes has room for all four transactions of 1000, so their order depends
    // on priority and ancestry alone.
    SetPrioritySize(100'000);
    // Priorities well above the floor keep the area open. The child outranks its parent, so it
    // waits for it and comes back at its own priority, ahead of the lower ones.
    const auto second = AddLone(100, 1000, 5e11);
    const auto best = AddLone(100, 1000, 1e12);
    // Built by hand because AddChild has no parameter for coin age, and the child needs twice its
    // parent's to outrank it.
    const auto waiting = Tx({COutPoint{best->GetHash(), 0}});
    AddEntry(waiting, 100, 1000, 2e12);
    const auto last = AddLone(100, 1000, 1e11);
    const auto tmpl = Assemble();
    EXPECT_EQ(BlockTxids(tmpl->block), Txids({best, waiting, second, last}));
    // The area took all four, so nothing was left for the fee-rate pass to record.
    EXPECT_TRUE(tmpl->m_package_feerates.empty());

    // An area of 0 bytes leaves the fee-rate pass alone.
    SetPrioritySize(0);
    const auto by_fee = Assemble();
    // The coinbase and the same four transactions, this time chosen by fee rate.
    EXPECT_EQ(by_fee->block.vtx.size(), 5u);
    EXPECT_FALSE(by_fee->m_package_feerates.empty());
}

// A template without the pool shows the bare coinbase and header. A second template, built with
// the pool and a subscriber, shows which statistics change.
TEST_F(MinerPoolTest, CoinbaseOnlyTemplates)
{
    // The pool is not empty, so the single transaction in the block proves that `use_mempool` was
    // obeyed.
    AddLone(5000, 1000);
    BlockAssemblerOptions no_pool;
    no_pool.use_mempool = false;
    no_pool.nBlockMaxSize = 500'000; // size accounting on
    const auto tmpl = Assemble(no_pool);
    const CBlock& block = tmpl->block;
    ASSERT_EQ(block.vtx.size(), 1u);
    EXPECT_EQ(tmpl->vTxFees, std::vector<CAmount>{0});
    // Sigop cost counts each legacy sigop four times.
    EXPECT_EQ(tmpl->vTxSigOpsCost, std::vector<int64_t>{4 * int64_t{CountLegacySigOps(*block.vtx[0])}});
    EXPECT_TRUE(tmpl->m_package_feerates.empty());
    EXPECT_EQ(BlockAssembler::m_last_block_num_txs, 0u);
    // The statistics count the reserved 8000 weight and 1000 bytes, not the real coinbase, which
    // is smaller.
    EXPECT_EQ(BlockAssembler::m_last_block_weight, 8000u);
    EXPECT_EQ(BlockAssembler::m_last_block_size, 1000u);

    const CTransaction& coinbase = *block.vtx[0];
    EXPECT_TRUE(coinbase.IsCoinBase());
    EXPECT_EQ(coinbase.version, 2u);
    EXPECT_EQ(coinbase.nLockTime, 0u);
    // 0x51 is OP_1, the push of height 1. The OP_0 after it brings the script to two bytes, the
    // shortest a coinbase may have.
    EXPECT_EQ(std::vector<unsigned char>(coinbase.vin[0].scriptSig.begin(), coinbase.vin[0].scriptSig.end()),
              (std::vector<unsigned char>{0x51, 0x00}));
    EXPECT_EQ(coinbase.vout[0].scriptPubKey, BlockAssemblerOptions{}.coinbase_output_script);
    EXPECT_EQ(coinbase.vout[0].scriptPubKey.size(), 22u);
    EXPECT_EQ(coinbase.vout[0].nValue, BlockSubsidyAtHeight(1, m_params->GetConsensus()));
    // OP_RETURN, a push opcode, four marker bytes and a 32-byte hash make 38. The commitment is
    // the last output of the coinbase, which the next check relies on.
    ASSERT_EQ(tmpl->vchCoinbaseCommitment.size(), 38u);
    EXPECT_EQ(std::vector<unsigned char>(coinbase.vout.back().scriptPubKey.begin(), coinbase.vout.back().scriptPubKey.end()),
              tmpl->vchCoinbaseCommitment);

    EXPECT_TRUE(block.header_v2);
    EXPECT_EQ(block.height, 1);
    EXPECT_EQ(block.txcount, 1u);
    EXPECT_EQ(block.hashPrevBlock, m_params->GenesisBlock().GetHash());
    EXPECT_EQ(block.nNonce, 0u);
    // The template leaves the merkle root empty, since the transactions may still change;
    // RefreshBlockCommitments fills it in.
    EXPECT_TRUE(block.hashMerkleRoot.IsNull());

    // The size statistic is cleared by a template built without size accounting. Subscribers
    // hear of the template before it is returned.
    m_node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<InlineRunner>());
    TemplateRecorder recorder;
    m_node.validation_signals->RegisterValidationInterface(&recorder);
    const auto plain = Assemble();
    // The recorder is a local variable, so it has to be unregistered while it still exists. With
    // the inline runner no call can be pending.
    m_node.validation_signals->UnregisterInterface(&recorder);
    ASSERT_EQ(recorder.templates.size(), 1u);
    EXPECT_EQ(recorder.templates[0], plain);
    EXPECT_EQ(plain->block.vtx.size(), 2u);
    // The coinbase is not counted, so a block of two transactions gives 1.
    EXPECT_EQ(BlockAssembler::m_last_block_num_txs, 1u);
    // The first template left 1000 in this static value. An empty value now shows that it was
    // cleared and not just left unset.
    EXPECT_FALSE(BlockAssembler::m_last_block_size.has_value());
}

// Before a template is built the cap is the bare option. CreateNewBlock then lowers it to the
// chain's limit where that is smaller: 4,000,000 becomes 2,400,000 and 1,000,000 stays. The stored
// option itself doesn't change.
TEST_F(MinerPoolTest, WeightCapIsTheSmallerOfOptionAndAdaptiveLimit)
{
    for (const auto& [max_weight, cap] : std::vector<std::pair<uint64_t, uint64_t>>{
             {4'000'000, 2'400'000}, {1'000'000, 1'000'000}}) {
        BlockAssemblerOptions options;
        options.nBlockMaxWeight = max_weight;
        options.test_block_validity = false;
        BlockAssembler assembler{m_driver.State(), m_pool.get(), options, m_node};
        EXPECT_EQ(assembler.BlockWeightCap(), max_weight);
        assembler.CreateNewBlock();
        EXPECT_EQ(assembler.BlockWeightCap(), cap);
        EXPECT_EQ(assembler.Options().nBlockMaxWeight, max_weight);
    }
}

TEST_F(MinerPoolTest, SigopBudgetKeepsTheCoinbaseReserve)
{
    // Cap 100,000: sigop limit 2,000, of which 400 are kept for the coinbase.
    BlockAssemblerOptions options;
    options.nBlockMaxWeight = 100'000;
    const auto fits = Tx({Confirmed()});
    // 400 + 1599 = 1999 stays below the limit of 2,000. One more sigop would reach it, and
    // reaching it is already too much, so `over` is refused although weight is left.
    AddEntry(fits, 50'000, 1000, 0, 1599);
    const auto over = Tx({Confirmed()});
    AddEntry(over, 1000, 1000, 0, 1); // at a lower rate than `fits`, whose sigops inflate its size
    const auto tmpl = Assemble(options);
    EXPECT_EQ(BlockTxids(tmpl->block), Txids({fits}));
    EXPECT_EQ(tmpl->vTxSigOpsCost[1], 1599);
}

// ---- Templates on a real chain, with the validity test --------------------------------------

class MinerChainTest : public ::testing::Test
{
protected:
    explicit MinerChainTest(const CChainParams::RegTestOptions& regtest = {}) : m_chain{regtest} {}

    test_chain::ChainBuilder m_chain;
    // Built from the chain's parameters, so `m_chain` must be declared first. The driver has its
    // own chain state, and blocks made by `m_chain` reach it only through Connect.
    test_chain::ChainDriver m_driver{m_chain.Params()};
    std::unique_ptr<CTxMemPool> m_pool;
    ArgsManager m_args;
    node::NodeContext m_node;

    void SetUp() override
    {
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        m_node.args = &m_args;
        // A clock past every block these tests build, so no template is from the future.
        SetMockTimeSeconds(int64_t{m_chain.Genesis()->nTime} + 200 * 720);
    }
    // The mock clock is global; without the reset, later tests in the same process would inherit
    // it.
    void TearDown() override { SetMockTimeSeconds(0); }

    // Adds empty blocks until the tip is at `height` and does nothing if it is already there or
    // higher, so a test can grow its chain but not shrink it.
    void GrowTo(int height)
    {
        while (m_chain.Tip()->nHeight < height) {
            const CBlock block = m_chain.MakeBlock(m_chain.Tip(), {});
            // Each block goes to both the builder and the driver. If one were left out, templates
            // would be built on another tip than the one the test looks at.
            m_chain.Add(block);
            BlockValidationState state;
            ASSERT_TRUE(m_driver.Connect(block, state)) << state.ToString();
        }
    }

    /** Commits a real transaction with its true fee (inputs from `values`). */
    void AddToPool(const CTransactionRef& tx, CAmount fee, double coin_age = 0)
    {
        LOCK(m_pool->cs);
        auto changes = CTxMemPool::StagedChanges::Create(*m_pool);
        // The fee must be the true difference of inputs and outputs: the coinbase is paid from it,
        // and the validity test compares that with the real coins. One sigop is counted for each
        // input, and no padding is added.
        changes->StageNewEntry(tx, fee, 1, static_cast<uint32_t>(m_chain.Tip()->nHeight), m_pool->GetSequence(),
                               CoinAgeCache{coin_age, 0}, false, 0, static_cast<int64_t>(tx->vin.size()), LockPoints{});
        changes->Commit();
    }

    std::shared_ptr<CBlockTemplate> Assemble(BlockAssemblerOptions options = {})
    {
        // Unlike the pool fixture's version, this leaves the options untouched, so the validity
        // test runs unless a test turns it off.
        BlockAssembler assembler{m_driver.State(), m_pool.get(), options, m_node};
        return assembler.CreateNewBlock();
    }
};

TEST_F(MinerChainTest, CoinbaseHeightPushAndHeader)
{
    // 15 is the single opcode 0x5f, and 100 is a one-byte push of 0x64. 128 needs two bytes,
    // because 0x80 alone would have the sign bit set. Each ends with an OP_0. The map runs in
    // ascending order, which GrowTo needs.
    const std::map<int, std::vector<unsigned char>> scripts{
        {15, {0x5f, 0x00}}, {100, {0x01, 0x64, 0x00}}, {128, {0x02, 0x80, 0x00, 0x00}}};
    for (const auto& [height, script] : scripts) {
        // The template is for the block after the tip, so the chain stops one below the height
        // under test.
        GrowTo(height - 1);
        const auto tmpl = Assemble();
        const CScript& sig = tmpl->block.vtx[0]->vin[0].scriptSig;
        EXPECT_EQ(std::vector<unsigned char>(sig.begin(), sig.end()), script) << height;
        EXPECT_EQ(tmpl->block.height, height);
        EXPECT_EQ(tmpl->block.hashPrevBlock, m_chain.Tip()->GetBlockHash());
        EXPECT_GT(int64_t{tmpl->block.nTime}, MedianTimePastOf(*m_chain.Tip()));
    }
}

TEST_F(MinerChainTest, OneTemplatePerWorkKind)
{
    GrowTo(3);
    // Just the low two bits of the request count: 7 & 3 = 3, so the last request gives the same
    // kind as the one before.
    for (const uint8_t requested : {0, 1, 2, 3, 7}) {
        BlockAssemblerOptions options;
        options.work_kind = requested;
        const auto tmpl = Assemble(options); // validity tested; a failure throws
        const CBlock& block = tmpl->block;
        EXPECT_TRUE(block.header_v2);
        EXPECT_EQ(WorkKindFromVersion(block.WireVersion(), 0), requested & 3) << int{requested};
        EXPECT_TRUE(IsWorkKindActiveForHeader(block, m_chain.Consensus())) << int{requested};
        // The required bits are worked out from the finished header, so a template that set its
        // target for another kind than its version states would fail.
        EXPECT_EQ(block.nBits, NextBitsForHeader(m_chain.Tip(), block, m_chain.Consensus())) << int{requested};
        EXPECT_EQ(block.nonce2, 0u);
        EXPECT_EQ(block.mm_rhs, uint256{});
    }

    // Without retargeting the version may be set by hand, kind bits included.
    m_args.ForceSetValue("-blockversion", int64_t{0x20000000});
    BlockAssemblerOptions sha;
    sha.work_kind = 1;
    sha.test_block_validity = false;
    // The version must be exactly the given number, so the requested kind 1 leaves no trace in it.
    EXPECT_EQ(Assemble(sha)->block.nVersion, 0x20000000);
}

class MinerRetargetingChainTest : public MinerChainTest
{
protected:
    // Turns retargeting on, which the base fixture's default leaves off. That is the one
    // difference the next test depends on.
    MinerRetargetingChainTest() : MinerChainTest{CChainParams::RegTestOptions{.noRetargeting = false}} {}
};

TEST_F(MinerRetargetingChainTest, BlockVersionOptionIgnored)
{
    m_args.ForceSetValue("-blockversion", int64_t{0x20000000});
    BlockAssemblerOptions sha;
    sha.work_kind = 1;
    const auto tmpl = Assemble(sha);
    // The same option and kind as in the test above, but here the option has no effect and the
    // requested kind stays in the version.
    EXPECT_EQ(WorkKindFromVersion(tmpl->block.WireVersion(), 0), 1);
}

TEST_F(MinerChainTest, ValidityTestFailureThrowsUnlessSwitchedOff)
{
    GrowTo(1);
    // Spends a coin that does not exist.
    CMutableTransaction spends_nothing;
    spends_nothing.version = 2;
    // No transaction in this chain has this made-up id, so the input can't be found.
    spends_nothing.vin.emplace_back(COutPoint{Txid::FromUint256(*uint256::FromHex(std::string(64, '1'))), 0});
    spends_nothing.vout.emplace_back(100'000, m_chain.ScriptFor(test_chain::KeyKind::ECDSA_P2WPKH));
    const CTransactionRef bad = MakeTransactionRef(std::move(spends_nothing));
    AddToPool(bad, 1000);
    try {
        Assemble();
        ADD_FAILURE() << "an invalid template was returned";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 matches only at the start of the message, so this checks the
        // prefix and lets further detail follow.
        EXPECT_EQ(std::string{e.what()}.rfind("CreateNewBlock: TestBlockValidity failed: bad-txns-inputs-missingorspent", 0), 0u)
            << e.what();
    }
    EXPECT_EQ(BlockAssembler::m_last_block_num_txs, 1u); // written before the test

    BlockAssemblerOptions unchecked;
    unchecked.test_block_validity = false;
    // The same pool now gives a template with the bad transaction in it, which shows that the
    // validity test alone had stopped it.
    EXPECT_EQ(BlockTxids(Assemble(unchecked)->block), Txids({bad}));
}

// Fills the pool with a random web of real transactions, then builds templates under several
// limits. Exact contents can't be foretold, so it checks what must hold for any selection: parents
// before children, fees that add up, and limits that are kept.
TEST_F(MinerChainTest, RandomPoolTemplatesKeepTheirInvariants)
{
    // Coinbase outputs can be spent only after 100 blocks, so the chain must be longer than that
    // to offer several coins.
    GrowTo(110);
    FastRandomContext& rng = m_chain.Rng();
    const CScript script = m_chain.ScriptFor(test_chain::KeyKind::ECDSA_P2WPKH);
    const int next_height = m_chain.Tip()->nHeight + 1;

    // Unspent outputs of pool transactions (and the mature coins), spent at random into a web of
    // parents and children.
    std::vector<test_chain::WalletCoin> unspent = m_chain.Spendable();
    ASSERT_GE(unspent.size(), 8u);
    std::set<uint256> pool_txids;
    for (int n = 0; n < 150 && !unspent.empty(); ++n) {
        const size_t inputs = std::min<size_t>(unspent.size(), 1 + rng.randrange(2));
        std::vector<test_chain::WalletCoin> spent;
        CAmount in = 0;
        bool confirmed_only = true;
        for (size_t i = 0; i < inputs; ++i) {
            const size_t pick = rng.randrange(unspent.size());
            spent.push_back(unspent[pick]);
            in += unspent[pick].out.nValue;
            // One input from the pool is enough to clear this. Such a transaction gets a coin age
            // of 0, since the age is looked up in the confirmed coins.
            confirmed_only &= !pool_txids.count(unspent[pick].outpoint.hash.ToUint256());
            // Each coin is removed once picked, so no two pool transactions spend the same one.
            unspent.erase(unspent.begin() + static_cast<std::ptrdiff_t>(pick));
        }
        const size_t outputs = 1 + rng.randrange(3);
        const CAmount fee = 200 + static_cast<CAmount>(rng.randrange(100'000));
        const CAmount each = (in - fee) / static_cast<CAmount>(outputs);
        std::vector<CTxOut> outs(outputs, CTxOut{each, script});
        const CTransactionRef tx = m_chain.Spend(spent, outs);
        const double coin_age = confirmed_only ? GetTransactionPriority(*tx, m_chain.Coins(), next_height).coin_age : 0;
        // The division rounds down and the remainder goes to the fee, so the fee is worked out
        // again. With 100,000 in, a fee of 201 and three outputs, each gets 33,266 and the real
        // fee is 202.
        AddToPool(tx, in - each * static_cast<CAmount>(outputs), coin_age);
        pool_txids.insert(tx->GetHash().ToUint256());
        for (uint32_t i = 0; i < outputs; ++i) {
            // The new outputs become candidates for later rounds, which is how chains of parents
            // and children arise.
            unspent.push_back({COutPoint{tx->GetHash(), i}, outs[i], next_height, false, test_chain::KeyKind::ECDSA_P2WPKH});
        }
    }

    BlockAssemblerOptions tight_weight;
    // The reserve is written out in the sum: 60,000 weight remains for pool transactions, and
    // below it 12,000 bytes beside a reserve of 1000.
    tight_weight.nBlockMaxWeight = 8000 + 60'000;
    BlockAssemblerOptions tight_size;
    tight_size.nBlockMaxSize = 1000 + 12'000;
    BlockAssemblerOptions fee_floor;
    fee_floor.blockMinFeeRate = CFeeRate{100'000};
    for (const auto& [name, options, priority_size] : std::vector<std::tuple<const char*, BlockAssemblerOptions, int64_t>>{
             {"whole pool", {}, 0},
             {"whole pool after the priority area", {}, 100'000},
             {"tight weight", tight_weight, 20'000},
             {"tight size", tight_size, 0},
             {"fee floor", fee_floor, 0}}) {
        m_args.ForceSetValue("-blockprioritysize", priority_size);
        BlockAssembler assembler{m_driver.State(), m_pool.get(), options, m_node};
        const auto tmpl = assembler.CreateNewBlock(); // the validity test throws on an invalid block
        const CBlock& block = tmpl->block;
        EXPECT_GT(block.vtx.size(), 1u) << name;

        std::set<uint256> seen;
        CAmount fees = 0;
        // Starts with the coinbase's reserve, because the limit applies to the reserve and the
        // chosen transactions together.
        uint64_t sigops = options.coinbase_output_max_additional_sigops;
        for (size_t i = 1; i < block.vtx.size(); ++i) {
            for (const CTxIn& txin : block.vtx[i]->vin) {
                const uint256 parent = txin.prevout.hash.ToUint256();
                // Confirmed parents are not in the block and are skipped. A parent from the pool
                // must have been seen at a lower index.
                if (pool_txids.count(parent)) {
                    EXPECT_TRUE(seen.count(parent)) << name << ": child before parent";
                }
            }
            seen.insert(block.vtx[i]->GetHash().ToUint256());
            fees += tmpl->vTxFees[i];
            sigops += static_cast<uint64_t>(tmpl->vTxSigOpsCost[i]);
        }
        EXPECT_EQ(block.vtx[0]->GetValueOut(), fees + BlockSubsidyAtHeight(next_height, m_chain.Consensus())) << name;
        EXPECT_EQ(tmpl->vTxFees[0], -fees) << name;
        // The comparison is strict, as a block may not reach its cap. The sigop limit follows from
        // the same cap: 68,000 / 50 = 1,360 for the tight weight.
        EXPECT_LT(GetBlockWeight(block), assembler.BlockWeightCap()) << name;
        EXPECT_LT(sigops, assembler.BlockWeightCap() / 50) << name;
        if (options.nBlockMaxSize < node::BLOCK_SIZE_CEILING) {
            EXPECT_LT(CheckedSerializeSize(block, TX_WITH_WITNESS), options.nBlockMaxSize) << name;
        }
        // True for the first row alone. The others have a priority area, a tighter limit or a fee
        // floor, and for those a complete block is not asserted.
        if (priority_size == 0 && options.blockMinFeeRate == CFeeRate{0} && options.nBlockMaxSize == node::BLOCK_SIZE_CEILING &&
            options.nBlockMaxWeight == node::DEFAULT_BLOCK_MAX_WEIGHT) {
            EXPECT_EQ(block.vtx.size(), pool_txids.size() + 1) << name << ": a pool that fits is taken whole";
        }
    }
}

TEST_F(MinerChainTest, RefreshBlockCommitments)
{
    // At height 101 the first coinbase is mature, which gives the test a coin to spend.
    GrowTo(101);
    const test_chain::WalletCoin coin = m_chain.TakeCoin();
    const CTransactionRef first = m_chain.Split(coin, 2, 5000);
    AddToPool(first, 5000);
    // Described by hand because this output is still in the pool and not confirmed. 102 is the
    // height of the next block, where it would be created.
    const test_chain::WalletCoin child_coin{COutPoint{first->GetHash(), 0}, first->vout[0], 102, false,
                                            test_chain::KeyKind::ECDSA_P2WPKH};
    const CTransactionRef second = m_chain.Spend({child_coin}, {CTxOut{first->vout[0].nValue - 3000, first->vout[0].scriptPubKey}});
    AddToPool(second, 3000);
    const auto tmpl = Assemble();
    ASSERT_EQ(tmpl->block.vtx.size(), 3u);

    // The caller drops the child and lowers the coinbase by its fee; the refresh must make the
    // block whole again, merkle root included.
    CBlock block = tmpl->block;
    // The last transaction is the child, since a parent goes before its child; dropping the parent
    // instead would leave a missing input.
    block.vtx.pop_back();
    CMutableTransaction coinbase{*block.vtx[0]};
    // 3000 is the dropped child's fee. Without this the coinbase would claim more than the subsidy
    // and the remaining fee.
    coinbase.vout[0].nValue -= 3000;
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    node::RefreshBlockCommitments(block, m_chain.Chainman());
    EXPECT_EQ(block.txcount, 2u);
    EXPECT_EQ(block.hashMerkleRoot, ComputeBlockMerkleRoot(block));
    // The commitment has to be replaced, not added a second time, so the number of outputs stays
    // the same.
    EXPECT_EQ(block.vtx[0]->vout.size(), tmpl->block.vtx[0]->vout.size());
    {
        LOCK(::cs_main);
        BlockValidationState state;
        // The block was not mined, so proof of work is left out. The merkle root is checked, as
        // the refresh has just filled it in.
        EXPECT_TRUE(TestBlockValidity(state, m_chain.Params(), m_driver.State(), block, m_driver.Tip(),
                                      /*fCheckPOW=*/false, /*fCheckMerkleRoot=*/true))
            << state.ToString();
    }

    // A coinbase without a commitment, or no coinbase at all, is refused and the block kept.
    CMutableTransaction bare{*block.vtx[0]};
    // The commitment is the last output, so removing that output leaves a coinbase without one.
    bare.vout.pop_back();
    block.vtx[0] = MakeTransactionRef(std::move(bare));
    const CBlock before = block;
    EXPECT_THROW(node::RefreshBlockCommitments(block, m_chain.Chainman()), std::invalid_argument);
    // The header hash and the coinbase hash together show that the refusal came before any change
    // to the block.
    EXPECT_EQ(block.GetHash(), before.GetHash());
    EXPECT_EQ(block.vtx[0]->GetHash(), before.vtx[0]->GetHash());
    CBlock empty;
    EXPECT_THROW(node::RefreshBlockCommitments(empty, m_chain.Chainman()), std::invalid_argument);
}

// Checks the lower bound for block times. It is one second past the median time, and for the first
// block of a retarget interval also no more than 600 seconds before its parent.
TEST_F(MinerChainTest, BlockTimeNeverBehindTheMinimum)
{
    GrowTo(119); // the next block starts a retarget interval of 120
    const CChainParams& params = m_chain.Params();
    SetMockTimeSeconds(1); // far behind the chain

    const CBlockIndex* tip = m_chain.Tip();
    const int64_t mtp = MedianTimePastOf(*tip);
    // Makes sure the 600-second bound is the higher of the two here; otherwise the next check
    // could not tell which one was used.
    ASSERT_GT(int64_t{tip->nTime} - 600, mtp + 1);
    EXPECT_EQ(node::GetMinimumTime(tip, 120), int64_t{tip->nTime} - 600);
    // Seen from the parent the next height is 119, not a multiple of 120, so the median time alone
    // decides.
    EXPECT_EQ(node::GetMinimumTime(tip->pprev, 120), MedianTimePastOf(*tip->pprev) + 1);

    CBlockHeader header;
    header.header_v2 = true;
    header.nTime = 5;
    // The return value is the new time minus the old one, hence the 5 taken off.
    EXPECT_EQ(node::UpdateBlockTime(&header, params, tip->pprev), MedianTimePastOf(*tip->pprev) + 1 - 5);
    EXPECT_EQ(header.nTime, MedianTimePastOf(*tip->pprev) + 1);
    // A time ahead of the candidate stays; the difference is negative.
    header.nTime = static_cast<uint32_t>(mtp + 10'000);
    // The result compares the candidate with the header's time even though the header is not
    // changed, so a negative value means the header was already ahead.
    EXPECT_EQ(node::UpdateBlockTime(&header, params, tip), int64_t{tip->nTime} - 600 - (mtp + 10'000));
    EXPECT_EQ(header.nTime, mtp + 10'000);

    // With the clock at 1 the block counts as far in the future, which the validity test would
    // refuse, so it is switched off.
    const auto tmpl = Assemble({.test_block_validity = false}); // the clock is far behind the block
    EXPECT_EQ(int64_t{tmpl->block.nTime}, int64_t{tip->nTime} - 600);
}

} // namespace
