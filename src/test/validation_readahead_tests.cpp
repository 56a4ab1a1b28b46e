// The block read-ahead: blocks handed over in plan order and only for the entry and position
// asked, nothing for a block it could not read, and a helper that stops at once however much is
// planned.

#include <validation_readahead.h>

#include <kernel/chain.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <kernel/pow.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <test/util/tempdir.h>
#include <util/signalinterrupt.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace {

class ReadAheadTest : public ::testing::Test
{
protected:
    static constexpr size_t BLOCKS = 6;

    test::TempDir m_dir;
    std::unique_ptr<const CChainParams> m_params{MakeRegTestParams({})};
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    node::BlockManager m_blockman{m_interrupt, node::BlockManager::Options{
                                                   .chainparams = *m_params,
                                                   .use_xor = true,
                                                   .blocks_dir = m_dir.path(),
                                                   .notifications = m_notifications,
                                               }};
    //! Stand-ins for the entries: the read-ahead only tells them apart.
    std::array<CBlockIndex, BLOCKS> m_entries;
    std::vector<BlockReadAhead::Request> m_requests;
    std::atomic<int> m_prepared{0};

    void SetUp() override
    {
        for (size_t i = 0; i < BLOCKS; ++i) {
            CBlock block{m_params->GenesisBlock().GetBlockHeader()};
            block.hashPrevBlock = uint256{};
            block.hashPrevBlock.data()[0] = static_cast<unsigned char>(i + 1);
            CMutableTransaction tx;
            tx.vin.resize(1);
            tx.vin[0].scriptSig = CScript() << std::vector<unsigned char>(4, static_cast<unsigned char>(i));
            const std::vector<unsigned char> script(1000 * (i + 1), 0x51);
            tx.vout.emplace_back(50, CScript(script.begin(), script.end()));
            block.vtx.push_back(MakeTransactionRef(std::move(tx)));
            while (!CheckProofOfWork(block, m_params->GetConsensus())) ++block.nNonce;
            const FlatFilePos pos = m_blockman.WriteBlock(block, static_cast<int>(i));
            ASSERT_FALSE(pos.IsNull());
            m_requests.push_back({&m_entries[i], pos, GetBlockIdentity(block)});
        }
    }

    BlockReadAhead MakeReadAhead()
    {
        return BlockReadAhead{m_blockman, [this](const CBlock&) { ++m_prepared; }};
    }

    std::shared_ptr<const CBlock> Take(BlockReadAhead& read_ahead, size_t i)
    {
        return read_ahead.Take(m_requests[i].index, m_requests[i].pos);
    }

    //! Waits (a few seconds at most) until the helper has prepared `n` blocks.
    void WaitPrepared(int n)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
        while (m_prepared.load() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        ASSERT_GE(m_prepared.load(), n);
    }
};

TEST_F(ReadAheadTest, HandsOverThePlannedBlocksInOrder)
{
    BlockReadAhead read_ahead = MakeReadAhead();
    read_ahead.Plan(m_requests);
    for (size_t i = 0; i < BLOCKS; ++i) {
        const auto block = Take(read_ahead, i);
        ASSERT_NE(block, nullptr) << i;
        EXPECT_EQ(GetBlockIdentity(*block), m_requests[i].hash) << i;
    }
    EXPECT_EQ(m_prepared.load(), static_cast<int>(BLOCKS));
    // Everything was taken: nothing is left to hand over.
    EXPECT_EQ(Take(read_ahead, BLOCKS - 1), nullptr);
}

TEST_F(ReadAheadTest, HandsOverOnlyWhatWasAskedFor)
{
    // Each case plans the first four blocks, waits until they are read, then takes in turn;
    // `expect` says which takes get a block.
    struct Step {
        size_t block;
        bool moved; //! asked at another position than planned
        bool expect;
    };
    const struct {
        const char* what;
        std::vector<Step> takes;
    } cases[] = {
        {"skipping ahead drops the blocks before", {{2, false, true}, {0, false, false}, {1, false, false}}},
        {"a block beyond the plan drops the plan", {{5, false, false}, {0, false, false}}},
        {"a block at another position drops the plan", {{0, true, false}, {1, false, false}}},
        {"in order after a moved one", {{0, false, true}, {1, true, false}, {2, false, false}}},
    };
    for (const auto& c : cases) {
        m_prepared = 0;
        BlockReadAhead read_ahead = MakeReadAhead();
        read_ahead.Plan({m_requests.begin(), m_requests.begin() + 4});
        WaitPrepared(4);
        for (const Step& take : c.takes) {
            FlatFilePos pos = m_requests[take.block].pos;
            if (take.moved) pos.nPos += 1;
            const auto block = read_ahead.Take(m_requests[take.block].index, pos);
            ASSERT_EQ(block != nullptr, take.expect) << c.what << ", block " << take.block;
            if (block) {
                EXPECT_EQ(GetBlockIdentity(*block), m_requests[take.block].hash) << c.what;
            }
        }
    }
    // A new plan keeps the reads it shares with the old one and reads only the rest.
    m_prepared = 0;
    BlockReadAhead read_ahead = MakeReadAhead();
    read_ahead.Plan({m_requests.begin(), m_requests.begin() + 3});
    WaitPrepared(3);
    ASSERT_NE(Take(read_ahead, 0), nullptr);
    read_ahead.Plan({m_requests.begin() + 1, m_requests.begin() + 5});
    for (size_t i = 1; i < 5; ++i) ASSERT_NE(Take(read_ahead, i), nullptr) << i;
    EXPECT_EQ(m_prepared.load(), 5);
}

TEST_F(ReadAheadTest, ABlockItCannotReadYieldsNothingAndTheNextStillComes)
{
    std::vector<BlockReadAhead::Request> plan{m_requests.begin(), m_requests.begin() + 4};
    // A file that is not there, and bytes that are not the block the entry names.
    plan[1].pos = FlatFilePos{plan[1].pos.nFile + 50, plan[1].pos.nPos};
    plan[2].hash.data()[0] ^= 1;
    BlockReadAhead read_ahead = MakeReadAhead();
    read_ahead.Plan(plan);
    for (size_t i = 0; i < plan.size(); ++i) {
        const auto block = read_ahead.Take(plan[i].index, plan[i].pos);
        EXPECT_EQ(block != nullptr, i == 0 || i == 3) << i;
    }
    // Only the blocks read whole were prepared.
    EXPECT_EQ(m_prepared.load(), 2);
}

TEST_F(ReadAheadTest, StopsAtOnceWithReadsPlanned)
{
    // A helper is stopped or destroyed with reads planned, under way or done; each round must
    // end without waiting for the rest of the plan, and a stopped one starts again when planned.
    std::vector<BlockReadAhead::Request> plan;
    for (int round = 0; round < 50; ++round) plan.insert(plan.end(), m_requests.begin(), m_requests.end());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{2};
    int rounds = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        BlockReadAhead read_ahead = MakeReadAhead();
        read_ahead.Plan(plan);
        if (rounds % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds{200 * (rounds % 7)});
        if (rounds % 2 == 0) {
            read_ahead.Stop();
            EXPECT_EQ(read_ahead.Take(plan[0].index, plan[0].pos), nullptr);
            read_ahead.Plan({m_requests[0]});
            EXPECT_NE(read_ahead.Take(plan[0].index, plan[0].pos), nullptr);
        }
        ++rounds;
    }
    EXPECT_GT(rounds, 10);
}

TEST_F(ReadAheadTest, ReadsAheadOnlyWithinItsMemoryBudget)
{
    // Block i carries about 1,000 (i + 1) bytes. The helper starts a read while the blocks it
    // holds come to less than the budget, and always when it holds none.
    const struct {
        size_t budget;
        std::vector<int> read; //! blocks read after the plan, then after each take of 0, 1, 2
    } cases[] = {
        {1, {1, 2, 3, 4}},
        {2'500, {2, 3, 3, 4}},
        {BlockReadAhead::DEFAULT_BUDGET_BYTES, {6, 6, 6, 6}},
    };
    for (const auto& c : cases) {
        m_prepared = 0;
        BlockReadAhead read_ahead{m_blockman, [this](const CBlock&) { ++m_prepared; }, c.budget};
        read_ahead.Plan(m_requests);
        for (size_t step = 0; step < c.read.size(); ++step) {
            if (step > 0) {
                ASSERT_NE(Take(read_ahead, step - 1), nullptr) << c.budget;
            }
            WaitPrepared(c.read[step]);
            // Time for a read the budget should have held back.
            std::this_thread::sleep_for(std::chrono::milliseconds{30});
            EXPECT_EQ(m_prepared.load(), c.read[step]) << "budget " << c.budget << ", step " << step;
        }
        for (size_t i = c.read.size() - 1; i < BLOCKS; ++i)
            EXPECT_NE(Take(read_ahead, i), nullptr) << c.budget << " " << i;
    }
}

} // namespace
