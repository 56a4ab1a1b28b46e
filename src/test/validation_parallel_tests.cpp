// Connecting with and without script-check workers: a pair of blocks, each valid, failing on its
// last signature or spending a coin that does not exist, reaches the node by three roads, and
// what subscribers hear, what stays connected and what is marked failed must not depend on the
// number of workers. Ten blocks across a weight-limit period boundary leave the same chain state,
// connected one by one or from the block files, where each block is begun while the last is checked.
// Blocks fed through the peer path, each arriving at a chosen point of its parent's connection, are
// begun beside their parent's checks whenever they arrive before those checks end, stored or not.

#include <block_write_queue.h>
#include <kernel/chainparams.h>
#include <test/util/activation_node.h>
#include <test/util/chain_builder.h>
#include <test/util/disk_node.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_chain::ActivationNode;
using test_chain::ChainBuilder;
using test_chain::KeyKind;
using test_chain::WalletCoin;

/** The BlockChecked calls (made on the validating thread) and the BlockConnected calls (made from
 *  the notification queue), each in order; the verdicts with their kind and code. The two are
 *  kept apart: how they interleave depends on when the queue runs. */
class VerdictRecorder : public CValidationInterface
{
public:
    std::vector<std::string> Checked()
    {
        std::lock_guard lock{m_mutex};
        return m_checked;
    }
    std::vector<int> Connected()
    {
        std::lock_guard lock{m_mutex};
        return m_connected;
    }
    std::vector<std::string> Reasons()
    {
        std::lock_guard lock{m_mutex};
        return m_reasons;
    }

protected:
    void BlockChecked(const CBlock& block, const BlockValidationState& state) override
    {
        std::lock_guard lock{m_mutex};
        m_checked.push_back(std::to_string(block.height) + " " +
                            (state.IsValid()     ? std::string{"valid"}
                             : state.IsInvalid() ? "invalid " + std::to_string(static_cast<int>(state.GetResult()))
                                                 : std::string{"error"}));
        if (!state.IsValid()) m_reasons.push_back(state.GetRejectReason());
    }
    void BlockConnected(ChainstateRole, const std::shared_ptr<const CBlock>&, const CBlockIndex* index) override
    {
        std::lock_guard lock{m_mutex};
        m_connected.push_back(index->nHeight);
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_checked;
    std::vector<int> m_connected;
    std::vector<std::string> m_reasons;
};

enum class Kind { VALID, LAST_SIGNATURE_BAD, MISSING_COIN };
enum class Road { IN_ORDER, HEADERS_THEN_CHILD_FIRST, FROM_BLOCK_FILES };

/** A prefix of mature coinbases, then blocks N and N+1 of the kinds asked: two transactions of two
 *  inputs each, so that the checks of a block are spread over several workers. */
struct PairChain {
    ChainBuilder chain;
    std::vector<CBlock> prefix;
    CBlock first;
    CBlock second;

    PairChain(Kind n, Kind n1)
    {
        prefix = chain.Grow(110);
        first = Make(n);
        chain.Add(first);
        second = Make(n1);
    }

    CBlock Make(Kind kind) { return MakeSpends(chain, kind); }

    /** A block on `chain`'s tip of the kind asked, not added to it. */
    static CBlock MakeSpends(ChainBuilder& chain, Kind kind)
    {
        std::vector<CTransactionRef> txs;
        for (int t = 0; t < 2; ++t) {
            std::vector<WalletCoin> inputs{chain.TakeCoin(), chain.TakeCoin()};
            if (kind == Kind::MISSING_COIN && t == 1) {
                // A coin of a transaction no block holds, paying a key the builder can sign for.
                uint256 unknown;
                unknown.data()[0] = 0x5a;
                inputs[1].outpoint = COutPoint{Txid::FromUint256(unknown), 3};
            }
            const CAmount value = inputs[0].out.nValue + inputs[1].out.nValue - 20'000;
            CMutableTransaction tx{*chain.Spend(inputs, {CTxOut{value, chain.ScriptFor(KeyKind::ECDSA_P2WPKH)}})};
            if (kind == Kind::LAST_SIGNATURE_BAD && t == 1) tx.vin.back().scriptWitness.stack[0][10] ^= 1;
            txs.push_back(MakeTransactionRef(std::move(tx)));
        }
        return chain.MakeBlock(chain.Tip(), txs);
    }
};

//! Failure bits of a block the node never entered into its index.
constexpr uint32_t NOT_ENTERED{0xffffffff};

/** What a node made of the pair: the subscriber's record, the tip and each block's failure bits,
 *  and how many blocks were begun while the one before them was still checked. */
struct Outcome {
    std::vector<std::string> checked;
    std::vector<int> connected;
    std::vector<std::string> reasons;
    int height;
    uint32_t first_failure;
    uint32_t second_failure;
    //! Connected from a start beside the parent's checks.
    int64_t begun_early;
    //! Begun beside the parent's checks, connected or not.
    int begun_beside;
};

int64_t BegunEarly(ActivationNode& node)
{
    LOCK(::cs_main);
    return node.Chainman().m_connect_block_timers.num_blocks_begun_early;
}

/** Counts the blocks whose serial part was begun beside their parent's checks, whether or not
 *  they were then connected from that start. */
kernel::ConnectHook CountBegunBeside(std::atomic<int>& count)
{
    return [&count](kernel::ConnectPoint point, const CBlockIndex&) {
        if (point == kernel::ConnectPoint::BEGIN_BESIDE) ++count;
    };
}

Outcome ConnectPair(const PairChain& pair, Road road, int workers)
{
    std::atomic<int> begun_beside{0};
    ActivationNode node{
        pair.chain.Params(),
        {.with_signals = true, .script_check_workers = workers, .connect_hook = CountBegunBeside(begun_beside)}};
    test_chain::ProcessAll(node, pair.prefix);
    node.SyncQueue();
    VerdictRecorder recorder;
    node.Signals()->RegisterValidationInterface(&recorder);
    const int64_t begun_before = BegunEarly(node);
    const auto shared = [](const CBlock& block) { return std::make_shared<const CBlock>(block); };
    switch (road) {
    case Road::IN_ORDER:
        (void)node.Process(pair.first);
        (void)node.Process(pair.second);
        break;
    case Road::HEADERS_THEN_CHILD_FIRST: {
        BlockValidationState state;
        EXPECT_TRUE(node.Chainman().ProcessNewBlockHeaders(
            std::vector<CBlockHeader>{pair.first.GetBlockHeader(), pair.second.GetBlockHeader()}, true, state))
            << state.ToString();
        (void)node.Process(pair.second);
        (void)node.Process(pair.first);
        break;
    }
    case Road::FROM_BLOCK_FILES: {
        // Both stored first, then connected from the files, as a reindex of the chain state does.
        for (const CBlock* block : {&pair.first, &pair.second}) {
            EXPECT_TRUE(node.Chainman().AcceptNewBlock(shared(*block), /*force_processing=*/true,
                                                       /*min_pow_checked=*/true, nullptr));
        }
        BlockValidationState state;
        EXPECT_TRUE(node.State().ActivateBestChain(state)) << state.ToString();
        break;
    }
    }
    node.SyncQueue();
    node.Signals()->UnregisterInterface(&recorder);
    const auto failure = [&](const CBlock& block) { return node.Entry(block) ? node.FailureBits(block) : NOT_ENTERED; };
    return Outcome{recorder.Checked(),
                   recorder.Connected(),
                   recorder.Reasons(),
                   node.Height(),
                   failure(pair.first),
                   failure(pair.second),
                   BegunEarly(node) - begun_before,
                   begun_beside.load()};
}

//! In the reason of a block refused for a bad signature, from the queue or not.
const std::string SCRIPT_FAILURE{"-script-verify-flag-failed ("};
//! The reason of a block refused for spending a coin that does not exist.
const std::string MISSING_COIN_REASON{"bad-txns-inputs-missingorspent"};

TEST(ParallelConnect, APairOfBlocksEndsTheSameWithAndWithoutWorkers)
{
    constexpr int TIP{110};
    const struct {
        Kind first;
        Kind second;
        int height; //! the tip afterwards
        uint32_t first_failure;
        uint32_t second_failure;
        std::string reason; //! contained in the first refused block's reason
    } cases[] = {
        {Kind::VALID, Kind::LAST_SIGNATURE_BAD, TIP + 1, 0, BLOCK_FAILED_VALID, SCRIPT_FAILURE},
        {Kind::LAST_SIGNATURE_BAD, Kind::VALID, TIP, BLOCK_FAILED_VALID, BLOCK_FAILED_CHILD, SCRIPT_FAILURE},
        {Kind::VALID, Kind::MISSING_COIN, TIP + 1, 0, BLOCK_FAILED_VALID, MISSING_COIN_REASON},
        {Kind::LAST_SIGNATURE_BAD, Kind::MISSING_COIN, TIP, BLOCK_FAILED_VALID, BLOCK_FAILED_CHILD, SCRIPT_FAILURE},
    };
    for (const auto& c : cases) {
        const PairChain pair{c.first, c.second};
        for (const Road road : {Road::IN_ORDER, Road::HEADERS_THEN_CHILD_FIRST, Road::FROM_BLOCK_FILES}) {
            SCOPED_TRACE(testing::Message() << "case " << static_cast<int>(c.first) << "/" << static_cast<int>(c.second)
                                            << ", road " << static_cast<int>(road));
            const Outcome serial = ConnectPair(pair, road, 0);
            EXPECT_EQ(serial.height, c.height);
            EXPECT_EQ(serial.first_failure, c.first_failure);
            // A child of a failed block that came on its own is refused outright, never tried.
            if (c.first_failure == 0 || road != Road::IN_ORDER) {
                EXPECT_EQ(serial.second_failure, c.second_failure);
            }
            ASSERT_FALSE(serial.reasons.empty());
            EXPECT_NE(serial.reasons.front().find(c.reason), std::string::npos) << serial.reasons.front();

            const Outcome parallel = ConnectPair(pair, road, 3);
            // Where both blocks are stored when the first connects, the second is begun beside the
            // first's checks, whatever either turns out to be; one of the two is bad, so it is
            // never connected from that start.
            EXPECT_EQ(serial.begun_beside, 0);
            EXPECT_EQ(parallel.begun_beside, road == Road::IN_ORDER ? 0 : 1);
            EXPECT_EQ(parallel.begun_early, 0);
            EXPECT_EQ(parallel.checked, serial.checked);
            EXPECT_EQ(parallel.connected, serial.connected);
            EXPECT_EQ(parallel.height, serial.height);
            EXPECT_EQ(parallel.first_failure, serial.first_failure);
            EXPECT_EQ(parallel.second_failure, serial.second_failure);
            ASSERT_EQ(parallel.reasons.size(), serial.reasons.size());
            for (size_t i = 0; i < serial.reasons.size(); ++i) {
                // Only the prefix of a script failure tells the worker count apart: from the queue
                // it always reads as mandatory.
                const bool script = serial.reasons[i].find(SCRIPT_FAILURE) != std::string::npos;
                if (script) {
                    EXPECT_EQ(parallel.reasons[i].substr(parallel.reasons[i].find(SCRIPT_FAILURE)),
                              serial.reasons[i].substr(serial.reasons[i].find(SCRIPT_FAILURE)));
                } else {
                    EXPECT_EQ(parallel.reasons[i], serial.reasons[i]);
                }
            }
        }
    }
}

/** When a block reaches the node, against the connection of the block before it. */
enum class Arrival {
    //! Before its parent's serial part runs.
    BEFORE_ITS_PARENT_BEGINS,
    //! Once its parent's checks are queued and the locks let go, before the checks end.
    WHILE_ITS_PARENT_IS_CHECKED,
    //! Once its parent's checks have ended, before the parent is the tip.
    AFTER_ITS_PARENT_IS_CHECKED,
    //! Still in flight until its parent is connected.
    AFTER_ITS_PARENT_CONNECTED,
};

constexpr size_t FED_BLOCKS{4};

/** Feeds the blocks through the peer path: accepted as the message handler accepts a block (its
 *  write deferred, the block kept), then queued for its write and activation; each after the
 *  first when the connect hook says its parent's connection reached the point of `arrival`, on
 *  the activating thread. */
struct Feeder {
    Arrival arrival;
    std::vector<CBlock> blocks;
    std::vector<uint256> hashes;
    ActivationNode* node{nullptr};
    BlockWriteQueue* queue{nullptr};
    std::array<std::atomic<bool>, FED_BLOCKS> fed{};

    void Feed(size_t i)
    {
        if (fed.at(i).exchange(true)) return;
        auto block = std::make_shared<const CBlock>(blocks[i]);
        bool new_block{false};
        ChainstateManager::PendingBlockWrite write;
        // A child of a block found invalid is refused here, as a peer's would be.
        if (node->Chainman().AcceptNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, &new_block,
                                            /*keep_for_connection=*/true, &write) &&
            write.index) {
            queue->Push(/*peer=*/0, block, write);
        }
    }

    void At(kernel::ConnectPoint point, const CBlockIndex& entry)
    {
        const auto it = std::ranges::find(hashes, entry.GetBlockHash());
        if (it == hashes.end() || it + 1 == hashes.end()) return;
        using enum kernel::ConnectPoint;
        const bool now = arrival == Arrival::BEFORE_ITS_PARENT_BEGINS      ? point == BEGIN || point == BEGIN_BESIDE
                         : arrival == Arrival::WHILE_ITS_PARENT_IS_CHECKED ? point == CHECKING
                         : arrival == Arrival::AFTER_ITS_PARENT_IS_CHECKED ? point == CHECKED
                                                                           : false;
        if (now) Feed(static_cast<size_t>(it - hashes.begin()) + 1);
    }
};

TEST(ParallelConnect, BlocksFromAPeerAreBegunBesideTheirParentsChecksWhenTheyArriveInTime)
{
    constexpr int PREFIX{110};
    const struct {
        Arrival arrival;
        //! The block that is bad, and how.
        std::optional<size_t> bad;
        Kind kind;
        std::string reason;
        int64_t begun_early; //! connected from a start beside the parent's checks
    } cases[] = {
        {Arrival::BEFORE_ITS_PARENT_BEGINS, {}, Kind::VALID, "", 3},
        {Arrival::WHILE_ITS_PARENT_IS_CHECKED, {}, Kind::VALID, "", 3},
        {Arrival::AFTER_ITS_PARENT_IS_CHECKED, {}, Kind::VALID, "", 0},
        {Arrival::AFTER_ITS_PARENT_CONNECTED, {}, Kind::VALID, "", 0},
        // A bad block begun beside its parent's checks fails as it would have alone; the block
        // begun beside its own checks is dropped.
        {Arrival::BEFORE_ITS_PARENT_BEGINS, 2, Kind::LAST_SIGNATURE_BAD, SCRIPT_FAILURE, 1},
        {Arrival::WHILE_ITS_PARENT_IS_CHECKED, 3, Kind::LAST_SIGNATURE_BAD, SCRIPT_FAILURE, 2},
        {Arrival::WHILE_ITS_PARENT_IS_CHECKED, 0, Kind::LAST_SIGNATURE_BAD, SCRIPT_FAILURE, 0},
        {Arrival::AFTER_ITS_PARENT_IS_CHECKED, 2, Kind::LAST_SIGNATURE_BAD, SCRIPT_FAILURE, 0},
        // A serial part that fails beside a good parent's checks waits for its block's turn.
        {Arrival::BEFORE_ITS_PARENT_BEGINS, 1, Kind::MISSING_COIN, MISSING_COIN_REASON, 0},
        {Arrival::WHILE_ITS_PARENT_IS_CHECKED, 1, Kind::MISSING_COIN, MISSING_COIN_REASON, 0},
        {Arrival::AFTER_ITS_PARENT_CONNECTED, 1, Kind::MISSING_COIN, MISSING_COIN_REASON, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "arrival " << static_cast<int>(c.arrival) << ", bad block "
                                        << (c.bad ? static_cast<int>(*c.bad) : -1));
        ChainBuilder chain;
        const std::vector<CBlock> prefix = chain.Grow(PREFIX);
        Feeder feeder{.arrival = c.arrival, .blocks = {}, .hashes = {}};
        for (size_t i = 0; i < FED_BLOCKS; ++i) {
            feeder.blocks.push_back(PairChain::MakeSpends(chain, c.bad == i ? c.kind : Kind::VALID));
            feeder.hashes.push_back(GetBlockIdentity(feeder.blocks.back()));
            chain.Add(feeder.blocks.back());
        }
        const size_t good = c.bad.value_or(FED_BLOCKS);

        ActivationNode node{
            chain.Params(),
            {.with_signals = true,
             .script_check_workers = 3,
             .connect_hook = [&](kernel::ConnectPoint point, const CBlockIndex& entry) { feeder.At(point, entry); }}};
        test_chain::ProcessAll(node, prefix);
        // The headers first, as a sync from a peer has them.
        BlockValidationState state;
        ASSERT_TRUE(node.Chainman().ProcessNewBlockHeaders(
            std::vector<CBlockHeader>(feeder.blocks.begin(), feeder.blocks.end()), true, state))
            << state.ToString();
        node.SyncQueue();
        VerdictRecorder recorder;
        node.Signals()->RegisterValidationInterface(&recorder);
        const int64_t begun_before = BegunEarly(node);
        {
            BlockWriteQueue queue{node.Chainman()};
            feeder.node = &node;
            feeder.queue = &queue;
            if (c.arrival == Arrival::AFTER_ITS_PARENT_CONNECTED) {
                for (size_t i = 0; i < FED_BLOCKS; ++i) {
                    feeder.Feed(i);
                    queue.WaitFor(/*peer=*/0);
                }
            } else {
                feeder.Feed(0);
                queue.WaitFor(/*peer=*/0);
            }
        }
        node.SyncQueue();
        node.Signals()->UnregisterInterface(&recorder);

        EXPECT_EQ(node.Height(), PREFIX + static_cast<int>(good));
        EXPECT_EQ(BegunEarly(node) - begun_before, c.begun_early);
        for (size_t i = 0; i < FED_BLOCKS; ++i) {
            const uint32_t expected = i < good    ? 0u
                                      : i == good ? uint32_t{BLOCK_FAILED_VALID}
                                                  : uint32_t{BLOCK_FAILED_CHILD};
            EXPECT_EQ(node.FailureBits(feeder.blocks[i]), expected) << "block " << i;
            // Nothing of a block begun and dropped stays behind.
            EXPECT_EQ(node.Chainman().KeptBlock(feeder.hashes[i]), nullptr) << "block " << i;
        }
        if (c.bad) {
            ASSERT_FALSE(recorder.Reasons().empty());
            EXPECT_NE(recorder.Reasons().front().find(c.reason), std::string::npos) << recorder.Reasons().front();
        } else {
            EXPECT_TRUE(recorder.Reasons().empty());
        }

        ActivationNode serial{chain.Params(), {.script_check_workers = 0}};
        test_chain::ProcessAll(serial, prefix);
        test_chain::ProcessAll(serial, std::vector<CBlock>(feeder.blocks.begin(), feeder.blocks.begin() + good));
        EXPECT_EQ(node.UtxoHash(), serial.UtxoHash());
    }
}

/** `count` blocks on `chain`'s tip, each with `splits` transactions that split one coin into
 *  `outputs`: spends in every block, each block's coins from the blocks before. */
std::vector<CBlock> GrowWithSplits(ChainBuilder& chain, int count, int splits, size_t outputs)
{
    std::vector<CBlock> blocks;
    for (int i = 0; i < count; ++i) {
        std::vector<CTransactionRef> txs;
        for (int t = 0; t < splits; ++t) txs.push_back(chain.Split(chain.TakeCoin(), outputs, 10'000));
        blocks.push_back(chain.MakeBlock(chain.Tip(), txs));
        chain.Add(blocks.back());
    }
    return blocks;
}

TEST(ParallelConnect, TenBlocksAcrossAWeightPeriodBoundaryLeaveTheSameState)
{
    // Regtest weight periods are 160 blocks: heights 155 to 164 cross the boundary at 160, with
    // spends in every block. Each block's weight state follows from its parent's, which a block
    // begun beside its parent's checks takes before the parent's entry records it.
    ChainBuilder chain;
    std::vector<CBlock> prefix = chain.Grow(154);
    const std::vector<CBlock> blocks = GrowWithSplits(chain, 10, 3, 4);
    struct State {
        uint256 utxo;
        std::vector<std::vector<uint64_t>> weight;
        std::vector<int> tips; //! the tip notifications from height 155 on
    };
    enum class Ten { IN_ORDER, FROM_BLOCK_FILES, FROM_BLOCK_FILES_STOPPING_AT_159 };
    const auto run = [&](int workers, Ten road) {
        ActivationNode node{chain.Params(), {.script_check_workers = workers}};
        test_chain::ProcessAll(node, prefix);
        if (road == Ten::IN_ORDER) {
            test_chain::ProcessAll(node, blocks);
        } else {
            for (const CBlock& block : blocks) {
                EXPECT_TRUE(node.Chainman().AcceptNewBlock(std::make_shared<const CBlock>(block),
                                                           /*force_processing=*/true, /*min_pow_checked=*/true,
                                                           nullptr));
            }
            // A stop between two blocks drops the one begun beside the first; the next activation
            // connects it afresh.
            if (road == Ten::FROM_BLOCK_FILES_STOPPING_AT_159) node.Notifications().m_stop_at_height = 159;
            BlockValidationState state;
            EXPECT_TRUE(node.State().ActivateBestChain(state)) << state.ToString();
            if (road == Ten::FROM_BLOCK_FILES_STOPPING_AT_159) {
                EXPECT_EQ(node.Height(), 159);
                node.Notifications().m_stop_at_height = -1;
                EXPECT_TRUE(node.State().ActivateBestChain(state)) << state.ToString();
            }
            // Every block but the first of each activation, with workers; none without.
            if (workers > 0) {
                EXPECT_GE(BegunEarly(node), 8);
            } else {
                EXPECT_EQ(BegunEarly(node), 0);
            }
        }
        State state{node.UtxoHash(), {}, {}};
        for (const int height : node.Notifications().TipHeights()) {
            if (height >= 155) state.tips.push_back(height);
        }
        LOCK(::cs_main);
        for (const CBlockIndex* entry = node.Tip(); entry && entry->nHeight >= 150; entry = entry->pprev) {
            state.weight.push_back({entry->m_weight_limit, entry->m_full_blocks, entry->m_empty_blocks});
        }
        return state;
    };
    const State serial = run(0, Ten::IN_ORDER);
    EXPECT_EQ(serial.weight.size(), 15u);
    EXPECT_EQ(serial.tips.size(), 10u);
    for (const Ten road : {Ten::IN_ORDER, Ten::FROM_BLOCK_FILES, Ten::FROM_BLOCK_FILES_STOPPING_AT_159}) {
        for (const int workers : {0, 3}) {
            SCOPED_TRACE(testing::Message() << "road " << static_cast<int>(road) << ", " << workers << " workers");
            const State other = run(workers, road);
            EXPECT_EQ(other.utxo, serial.utxo);
            EXPECT_EQ(other.weight, serial.weight);
            EXPECT_EQ(other.tips, serial.tips);
        }
    }
}

TEST(ParallelConnect, OtherCallersOfTheMainLockRaceAnActivationThatBeginsBlocksEarly)
{
    // Every block stored before the activation starts, so that each is begun beside the last
    // one's checks, during which the activation lets cs_main and the pool's lock go. Another
    // thread takes them over and over meanwhile, as RPC threads do: a verification that connects
    // the tip in a check-only scope of its own, a flush, and a look at the tip and its coins. None
    // of them may wait for the activation's scopes (a lock held across the release would hang
    // here), and the tip and the coins' best block must always name the same block.
    ChainBuilder chain;
    const std::vector<CBlock> prefix = chain.Grow(110);
    const std::vector<CBlock> blocks = GrowWithSplits(chain, 40, 8, 2);

    ActivationNode node{chain.Params(), {.with_mempool = true, .check_block_index = 0, .script_check_workers = 3}};
    test_chain::ProcessAll(node, prefix);
    for (const CBlock& block : blocks) {
        ASSERT_TRUE(node.Chainman().AcceptNewBlock(std::make_shared<const CBlock>(block), /*force_processing=*/true,
                                                   /*min_pow_checked=*/true, nullptr));
    }
    const int64_t begun_before = BegunEarly(node);

    test_chain::BackgroundActivation activation{node};
    int rounds{0};
    int mismatches{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    while (!activation.Done() && std::chrono::steady_clock::now() < deadline) {
        {
            LOCK(::cs_main);
            LOCK(node.Mempool()->cs);
            const CBlockIndex* tip = node.Chainman().ActiveChain().Tip();
            if (node.State().CoinsTip().GetBestBlock() != tip->GetBlockHash()) ++mismatches;
        }
        EXPECT_EQ(test_chain::Verify(node.State(), 4, 1), VerifyDBResult::VERIFY_OK);
        node.State().ForceFlushStateToDisk();
        ++rounds;
        // Room for the activation to take the locks back between rounds.
        std::this_thread::sleep_for(std::chrono::microseconds{200});
    }
    EXPECT_TRUE(activation.Join());
    EXPECT_GT(rounds, 0);
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(node.Tip()->GetBlockHash(), GetBlockIdentity(blocks.back()));
    EXPECT_GE(BegunEarly(node) - begun_before, static_cast<int64_t>(blocks.size()) - 2);

    ActivationNode serial{chain.Params(), {.script_check_workers = 0}};
    test_chain::ProcessAll(serial, prefix);
    test_chain::ProcessAll(serial, blocks);
    EXPECT_EQ(node.UtxoHash(), serial.UtxoHash());
}

} // namespace
