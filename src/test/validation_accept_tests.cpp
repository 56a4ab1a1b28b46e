// Header and block acceptance on the synthetic regtest chain: the header refusals and their
// result classes, lists of headers, which unrequested blocks are stored, which refused blocks are
// marked failed, blocks whose parent's data comes later, header-tip and pre-synchronisation
// reports, the block-index check, and blocks whose data or undo data cannot be written.

#include <kernel/chainparams.h>
#include <node/undo.h>
#include <test/util/activation_node.h>
#include <test/util/chain_builder.h>
#include <util/check.h>
#include <util/fs_helpers.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using test_chain::ActivationNode;
using test_chain::ChainBuilder;

// Copies the headers at indices from up to but not including to. The upper end is cut to the size
// of the list, so the default takes everything to the end. As blocks[i] has height i + 1,
// Headers(blocks, 3, 7) gives heights 4 to 7.
std::vector<CBlockHeader> Headers(const std::vector<CBlock>& blocks, size_t from = 0, size_t to = SIZE_MAX)
{
    std::vector<CBlockHeader> headers;
    for (size_t i = from; i < std::min(to, blocks.size()); ++i) headers.push_back(blocks[i].GetBlockHeader());
    return headers;
}

// Passing false for min_pow_checked plays a caller that has not yet shown the header's chain to
// have enough work. out may be null when the caller does not need the entry.
bool AcceptHeader(ActivationNode& node, const CBlockHeader& header, BlockValidationState& state, CBlockIndex** out,
                  bool min_pow_checked = true)
{
    LOCK(::cs_main);
    return node.Chainman().AcceptBlockHeader(header, state, out, min_pow_checked);
}

// Offers a block to storage without activating the chain, so tests can look at the index entry
// before any connection. The work check is reported as done, so a refusal seen through this helper
// has another cause.
bool Accept(ActivationNode& node, const CBlock& block, BlockValidationState& state, bool requested)
{
    LOCK(::cs_main);
    return node.Chainman().AcceptBlock(std::make_shared<const CBlock>(block), state, nullptr, requested, nullptr,
                                       nullptr, /*min_pow_checked=*/true);
}

TEST(HeaderAcceptance, RefusalsCarryTheirResultClass)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(8);
    ActivationNode node{chain.Params()};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(node.Process(blocks[i]));
    BlockValidationState state;
    // Heights 1 to 3 now have data, and 4 to 7 are known by header alone. Height 8, blocks[7], is
    // held back so that the cases below have a header the node has not seen, with a parent it
    // knows.
    ASSERT_TRUE(node.Chainman().ProcessNewBlockHeaders(Headers(blocks, 3, 7), true, state)) << state.ToString();

    {
        SCOPED_TRACE("a known header is taken as it is");
        CBlockIndex* out{nullptr};
        BlockValidationState s;
        // The flag is false on purpose: a header already in the index is answered from there,
        // before the work check could refuse it.
        EXPECT_TRUE(AcceptHeader(node, blocks[1], s, &out, /*min_pow_checked=*/false));
        EXPECT_EQ(out, node.Entry(blocks[1]));
    }
    {
        SCOPED_TRACE("the genesis header still needs the anti-DoS check");
        const CBlockHeader genesis = chain.Params().GenesisBlock().GetBlockHeader();
        CBlockIndex* out{nullptr};
        BlockValidationState s;
        // Genesis is in the index too, yet the shortcut for known headers does not apply to it, so
        // the missing work check refuses it. With the check done, the call below hands back the
        // entry the chain already starts from.
        EXPECT_FALSE(AcceptHeader(node, genesis, s, &out, /*min_pow_checked=*/false));
        EXPECT_EQ(s.GetResult(), BlockValidationResult::BLOCK_HEADER_LOW_WORK);
        EXPECT_EQ(s.GetRejectReason(), "too-little-chainwork");
        BlockValidationState ok;
        EXPECT_TRUE(AcceptHeader(node, genesis, ok, &out));
        EXPECT_EQ(out, WITH_LOCK(::cs_main, return node.State().m_chain.Genesis()));
    }
    {
        SCOPED_TRACE("unknown parent and missing anti-DoS check");
        CBlockHeader orphan = blocks[7].GetBlockHeader();
        // One flipped bit gives the header a parent hash that the index does not hold.
        orphan.hashPrevBlock.data()[0] ^= 0x01;
        BlockValidationState s;
        EXPECT_FALSE(AcceptHeader(node, orphan, s, nullptr));
        EXPECT_EQ(s.GetResult(), BlockValidationResult::BLOCK_MISSING_PREV);
        EXPECT_EQ(s.GetRejectReason(), "prev-blk-not-found");
        BlockValidationState low;
        // The parent at height 7 is known, so the missing work check is what stops this header.
        // The refusal must also leave no entry behind, as later cases still need height 8 to be
        // unknown.
        EXPECT_FALSE(AcceptHeader(node, blocks[7], low, nullptr, /*min_pow_checked=*/false));
        EXPECT_EQ(low.GetRejectReason(), "too-little-chainwork");
        EXPECT_EQ(node.Entry(blocks[7]), nullptr);
    }
    {
        SCOPED_TRACE("a header below a block that failed after its children's headers came");
        CBlockIndex* failed = node.Entry(blocks[4]);
        {
            LOCK(::cs_main);
            // Height 5 alone is marked, by hand. Heights 6 and 7 were indexed earlier and carry no
            // failure bit, so a header for height 8 sees an unmarked parent. The failure has to be
            // found further up, through the set of failed blocks, which is why the entry goes into
            // the set as well as getting the flag.
            failed->nStatus |= BLOCK_FAILED_VALID;
            node.Chainman().m_failed_block_set.insert(failed);
        }
        // In a list, after a header whose parent was found clean.
        ChainBuilder side;
        // Builders given the same steps make the same blocks, so these three equal the node's
        // heights 1 to 3. The different time step then makes a height 4 block that differs from
        // blocks[3] but has a parent the node holds.
        side.Grow(3);
        const CBlock sibling = side.MakeBlock(side.Tip(), {}, {.time_step = 700});
        BlockValidationState s;
        const CBlockIndex* last{nullptr};
        const std::vector<CBlockHeader> list{sibling.GetBlockHeader(), blocks[7].GetBlockHeader()};
        EXPECT_FALSE(node.Chainman().ProcessNewBlockHeaders(list, true, s, &last));
        // The sibling was accepted before the list stopped, so last stays on it and does not move
        // to the refused header.
        EXPECT_EQ(last, node.Entry(sibling));
        EXPECT_EQ(s.GetResult(), BlockValidationResult::BLOCK_INVALID_PREV);
        EXPECT_EQ(s.GetRejectReason(), "bad-prevblk");
        {
            LOCK(::cs_main);
            // Refusing height 8 also marks the entries between it and the failed block. They get
            // the child flag, not the flag of a block that itself broke a rule.
            EXPECT_EQ(node.Entry(blocks[5])->nStatus & BLOCK_FAILED_MASK, uint32_t{BLOCK_FAILED_CHILD});
            EXPECT_EQ(node.Entry(blocks[6])->nStatus & BLOCK_FAILED_MASK, uint32_t{BLOCK_FAILED_CHILD});
        }
        EXPECT_EQ(node.Entry(blocks[7]), nullptr);

        BlockValidationState again;
        CBlockIndex* out{nullptr};
        // Height 7 is now a known header with a failure mark, so it is refused from the index
        // under a different result class than a new header below a failed block. The entry is
        // still handed out with the refusal.
        EXPECT_FALSE(AcceptHeader(node, blocks[6], again, &out));
        EXPECT_EQ(again.GetResult(), BlockValidationResult::BLOCK_CACHED_INVALID);
        EXPECT_EQ(again.GetRejectReason(), "duplicate-invalid");
        EXPECT_EQ(out, node.Entry(blocks[6]));
    }
}

TEST(HeaderAcceptance, AListStopsAtTheFirstRefusedHeaderAndTheHeaderTipIsReportedOnce)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(4);
    ActivationNode node{chain.Params()};
    // Taken as a baseline, so that reports made while the node was set up do not enter the
    // comparison at the end.
    const size_t reports_before = node.Notifications().HeaderTips().size();

    std::vector<CBlockHeader> headers = Headers(blocks);
    headers[1].nBits ^= 1; // wrong difficulty; proof of work is left to the caller here
    const CBlockIndex* last{nullptr};
    BlockValidationState state;
    EXPECT_FALSE(node.Chainman().ProcessNewBlockHeaders(headers, true, state, &last, /*check_pow=*/false));
    EXPECT_EQ(state.GetRejectReason(), "bad-diffbits");
    // The list is not undone as a whole: the first header stays indexed, while the second and
    // those after it are not taken.
    EXPECT_EQ(last, node.Entry(blocks[0]));
    EXPECT_EQ(node.Entry(blocks[1]), nullptr);

    BlockValidationState ok;
    ASSERT_TRUE(node.Chainman().ProcessNewBlockHeaders(Headers(blocks), true, ok, &last));
    EXPECT_EQ(last, node.Entry(blocks[3]));
    ASSERT_TRUE(node.Chainman().ProcessNewBlockHeaders(Headers(blocks), true, ok, &last));
    const auto reports = node.Notifications().HeaderTips();
    // A refused list reports nothing; the full one its last header; the repeat nothing.
    ASSERT_EQ(reports.size(), reports_before + 1);
    EXPECT_EQ(reports.back().height, 4);
    EXPECT_FALSE(reports.back().presync);
    EXPECT_EQ(reports.back().state, SynchronizationState::INIT_DOWNLOAD);
}

TEST(HeaderAcceptance, PresyncProgressIsReportedAtMostEveryQuarterSecondAndOnlyBelowMinimumWork)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(3);
    // The threshold is exactly the work of the chain up to height 3. Once the three headers are
    // accepted, the best header meets it with nothing to spare.
    const arith_uint256 min_work =
        WITH_LOCK(::cs_main, return chain.Blockman().LookupBlockIndex(GetBlockIdentity(blocks[2]))->nChainWork);
    ActivationNode node{chain.Params(), {.minimum_chain_work = min_work}};
    const auto presyncs = [&] {
        size_t n = 0;
        for (const auto& report : node.Notifications().HeaderTips()) n += report.presync;
        return n;
    };
    // Two calls back to back: the second falls inside the quarter second after the first and is
    // dropped, so the last reported height stays 1000 and never becomes 1001.
    node.Chainman().ReportHeadersPresync(arith_uint256{}, 1000, 1'600'000'000);
    node.Chainman().ReportHeadersPresync(arith_uint256{}, 1001, 1'600'000'100);
    EXPECT_EQ(presyncs(), 1u);
    EXPECT_EQ(node.Notifications().HeaderTips().back().height, 1000);

    BlockValidationState state;
    ASSERT_TRUE(node.Chainman().ProcessNewBlockHeaders(Headers(blocks), true, state));
    {
        LOCK(::cs_main);
        // Clearing the time of the last report rules out the rate limit. If the next call stays
        // silent, it is because the best header has reached the minimum work.
        node.Chainman().m_last_presync_report = {};
    }
    node.Chainman().ReportHeadersPresync(arith_uint256{}, 1002, 1'600'000'200);
    EXPECT_EQ(presyncs(), 1u);
}

// One offer of a single block to a node that knows the headers of the whole chain but whose own
// chain is still at genesis.
struct UnrequestedCase {
    int height;
    bool requested;
    //! Minimum chain work: the work of the block at this height; -1 for none.
    int min_work_height;
    // Whether the block's data is expected to be kept. The offer itself succeeds in either case.
    bool stored;
};

TEST(BlockAcceptance, UnrequestedBlocksAreStoredOnlyWhenTheyCanHelp)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(290);
    // Reads the work from the builder's index, not the node's, because the value is needed to
    // construct the node. Height h lies at blocks[h - 1].
    const auto work_at = [&](int height) {
        LOCK(::cs_main);
        return chain.Blockman().LookupBlockIndex(GetBlockIdentity(blocks[height - 1]))->nChainWork;
    };
    // With the tip at height 0, an unrequested block may be at most 288 ahead: 288 is kept, 289 is
    // not, unless it was requested. Under a minimum set at height 10, height 5 has too little work
    // and is kept only on request, while height 10 has exactly the minimum and is kept.
    const UnrequestedCase cases[] = {
        {288, false, -1, true},  {289, false, -1, false}, {289, true, -1, true},
        {5, false, 10, false},   {5, true, 10, true},     {10, false, 10, true},
    };
    for (const UnrequestedCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "height " << c.height << " requested " << c.requested << " min work at "
                                        << c.min_work_height);
        std::optional<arith_uint256> min_work;
        if (c.min_work_height > 0) min_work = work_at(c.min_work_height);
        ActivationNode node{chain.Params(), {.minimum_chain_work = min_work}};
        BlockValidationState state;
        // The headers must come first: without them a block at height 288 would be refused for its
        // unknown parent and never reach the storage decision.
        ASSERT_TRUE(node.Chainman().ProcessNewBlockHeaders(Headers(blocks), true, state));
        // Passing over an unrequested block is not an error, so the return value is true even when
        // nothing is stored. The data flag below is what tells the two outcomes apart.
        EXPECT_TRUE(Accept(node, blocks[c.height - 1], state, c.requested)) << state.ToString();
        EXPECT_EQ(bool(WITH_LOCK(::cs_main, return node.Entry(blocks[c.height - 1])->nStatus) & BLOCK_HAVE_DATA),
                  c.stored);
    }

    SCOPED_TRACE("less work than the tip");
    ChainBuilder side;
    // The side builder repeats height 1, so the fork block is a rival at height 2. The node's tip
    // is at height 3 and therefore has more work.
    side.Grow(1);
    const std::vector<CBlock> fork = [&] {
        std::vector<CBlock> out{side.MakeBlock(side.Tip(), {}, {.time_step = 700})};
        return out;
    }();
    ActivationNode node{chain.Params()};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(node.Process(blocks[i]));
    BlockValidationState state;
    EXPECT_TRUE(Accept(node, fork[0], state, /*requested=*/false));
    // The header is still indexed; what is left out is the block's data.
    ASSERT_NE(node.Entry(fork[0]), nullptr);
    EXPECT_FALSE(WITH_LOCK(::cs_main, return node.Entry(fork[0])->nStatus) & BLOCK_HAVE_DATA);
}

TEST(BlockAcceptance, OnlyBlocksThatAreReallyInvalidAreMarkedFailed)
{
    ChainBuilder chain;
    // Coinbase outputs need many blocks on top before they can be spent, so the chain must be long
    // enough for TakeCoin to supply spendable ones.
    const std::vector<CBlock> prefix = chain.Grow(101);
    const CTransactionRef spend = chain.Split(chain.TakeCoin(), 2, 5000);
    const CBlock good = chain.MakeBlock(chain.Tip(), {spend});

    // A transaction swapped behind the header's back: the data, not the header, is wrong.
    CBlock wrong_root = good;
    // The header is untouched, so this block has the same identity as the good one. A failure mark
    // on that entry would shut out the good block too.
    wrong_root.vtx[1] = chain.Split(chain.TakeCoin(), 3, 5000);
    // A coinbase committing to another height: the block itself is invalid.
    CBlock bad_height = good;
    {
        CMutableTransaction coinbase{*bad_height.vtx[0]};
        coinbase.vin[0].scriptSig = CoinbaseHeightScript(good.height + 1);
        bad_height.vtx[0] = MakeTransactionRef(std::move(coinbase));
        // Finishing the block again makes its header fit the changed coinbase. Otherwise the
        // merkle root would be refused first and the height check would not be reached.
        chain.Finish(bad_height);
    }
    struct Case {
        const CBlock* block;
        const char* reason;
        bool marked;
    };
    for (const Case& c : {Case{&wrong_root, "bad-txnmrklroot", false}, Case{&bad_height, "bad-cb-height", true}}) {
        SCOPED_TRACE(c.reason);
        ActivationNode node{chain.Params()};
        for (const CBlock& block : prefix) ASSERT_TRUE(node.Process(block));
        BlockValidationState state;
        EXPECT_FALSE(Accept(node, *c.block, state, /*requested=*/true));
        EXPECT_EQ(state.GetRejectReason(), c.reason);
        const CBlockIndex* entry = node.Entry(*c.block);
        // A refused block still leaves an entry, because its header is accepted before its
        // contents are checked.
        ASSERT_NE(entry, nullptr);
        const uint32_t status = WITH_LOCK(::cs_main, return entry->nStatus);
        EXPECT_EQ(bool(status & BLOCK_FAILED_VALID), c.marked);
        EXPECT_FALSE(status & BLOCK_HAVE_DATA);
        if (!c.marked) {
            BlockValidationState retry;
            // The good block shares its entry with the refused copy, so its becoming the tip
            // proves that the refusal left nothing behind that blocks it.
            EXPECT_TRUE(node.Process(good)) << retry.ToString();
            EXPECT_EQ(node.Tip()->GetBlockHash(), GetBlockIdentity(good));
        }
    }
}

TEST(BlockAcceptance, BlocksWaitingForTheirParentsDataLinkInArrivalOrder)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(3);
    ActivationNode node{chain.Params()};
    BlockValidationState state;
    ASSERT_TRUE(node.Chainman().ProcessNewBlockHeaders(Headers(blocks), true, state));
    // Height 3 arrives first, then height 2, both before height 1. Their data is stored, but the
    // chain's transaction count stays 0 for as long as an ancestor's data is missing.
    ASSERT_TRUE(Accept(node, blocks[2], state, true));
    ASSERT_TRUE(Accept(node, blocks[1], state, true));
    for (const int i : {1, 2}) {
        const CBlockIndex* entry = node.Entry(blocks[i]);
        EXPECT_TRUE(WITH_LOCK(::cs_main, return entry->nStatus) & BLOCK_HAVE_DATA) << i;
        EXPECT_EQ(WITH_LOCK(::cs_main, return entry->m_chain_tx_count), 0u) << i;
    }
    {
        LOCK(::cs_main);
        // One record for each waiting child, filed under its parent: height 2 under height 1 and
        // height 3 under height 2.
        EXPECT_EQ(node.Blockman().m_unlinked.size(), 2u);
    }

    // The missing data releases both waiting blocks in this one call, first height 2 and then its
    // child. The transaction counts become 2, 3 and 4.
    ASSERT_TRUE(Accept(node, blocks[0], state, true));
    const CBlockIndex* first = node.Entry(blocks[0]);
    for (const int i : {0, 1, 2}) {
        const CBlockIndex* entry = node.Entry(blocks[i]);
        LOCK(::cs_main);
        EXPECT_EQ(entry->m_chain_tx_count, uint64_t(2 + i)) << i; // genesis and one coinbase per block
        // Sequence ids are given as blocks are linked, parent before child. Height 3 arrived first
        // and still gets the highest of the three.
        EXPECT_EQ(entry->nSequenceId, first->nSequenceId + i) << i;
    }
    {
        LOCK(::cs_main);
        EXPECT_TRUE(node.Blockman().m_unlinked.empty());
        EXPECT_EQ(node.State().setBlockIndexCandidates.count(node.Entry(blocks[2])), 1u);
    }
}

TEST(BlockIndexCheck, ABrokenInvariantIsCaughtWhenTheCheckRuns)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(2);
    // A value of 1 makes the check run at each call, and 0 turns it off. The same broken index
    // must be caught in the first round and pass unnoticed in the second.
    for (const int every : {1, 0}) {
        SCOPED_TRACE(every);
        ActivationNode node{chain.Params(), {.check_block_index = every}};
        BlockValidationState state;
        ASSERT_TRUE(node.Chainman().ProcessNewBlockHeaders(Headers(blocks), true, state));
        // Height 2 is stored while height 1 has no data, which puts a genuine waiting record into
        // m_unlinked. The check that follows shows the index is consistent before it is broken.
        ASSERT_TRUE(Accept(node, blocks[1], state, true));
        node.Chainman().CheckBlockIndex();
        {
            LOCK(::cs_main);
            // The same waiting child recorded twice.
            CBlockIndex* child = node.Entry(blocks[1]);
            node.Blockman().m_unlinked.emplace(child->pprev, child);
        }
        // From here to the end of the round a failed check throws, so the test can observe it.
        AssertionsThrowForTesting throwing;
        if (every == 1) {
            EXPECT_THROW(node.Chainman().CheckBlockIndex(), NonFatalCheckError);
        } else {
            EXPECT_NO_THROW(node.Chainman().CheckBlockIndex());
        }
        LOCK(::cs_main);
        CBlockIndex* child = node.Entry(blocks[1]);
        // Erasing through an iterator removes one of the two equal records. Erasing by key would
        // remove both and leave the waiting child with none, which is again an inconsistent index.
        node.Blockman().m_unlinked.erase(node.Blockman().m_unlinked.find(child->pprev));
    }
}

/** While alive, the process can open no descriptor: the open-files limit is lowered to the
 *  lowest free one, as when a flood of connections has taken them all. The relief the block files
 *  ask for claims to have shed some, so that their open is retried, and fails again. */
class DescriptorsUsedUp
{
    rlimit m_saved{};
    std::atomic<int> m_relief_calls{0};

public:
    DescriptorsUsedUp()
    {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &m_saved), 0);
        // The system hands out the lowest free number, so every number below it is in use. If it
        // is 12, a limit of 12 allows numbers up to 11, all taken, and the next open fails. Files
        // already open keep working.
        const int lowest = ::open("/dev/null", O_RDONLY);
        EXPECT_GE(lowest, 0);
        ::close(lowest);
        // Only the soft limit is lowered. The hard limit is kept, because an ordinary process
        // could not raise it again when the destructor restores the old values.
        const rlimit tight{static_cast<rlim_t>(lowest), m_saved.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        // The handler holds a pointer to this object, so the destructor has to remove it before
        // the object is gone. Copying is ruled out below for the same reason.
        SetDescriptorReliefHandler([this] {
            ++m_relief_calls;
            return true;
        });
    }
    ~DescriptorsUsedUp()
    {
        SetDescriptorReliefHandler({});
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;
    int ReliefCalls() const { return m_relief_calls; }
};

// One kind of write that fails, with the storage warning the node is expected to show for it.
struct UnwrittenCase {
    const char* what;
    //! The block is stored first, and only its connection runs out of descriptors.
    bool stored_first;
    const char* warning;
};

TEST(BlockStorageFailure, AnUnwrittenBlockOrUndoRecordIsClaimedByNothingAndIsTakenAgainLater)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = chain.Grow(3);
    const UnwrittenCase cases[] = {
        {"block data", false, "Failed to write block."},
        {"undo data", true, "Failed to write undo data."},
    };
    for (const UnwrittenCase& c : cases) {
        SCOPED_TRACE(c.what);
        ActivationNode node{chain.Params()};
        ASSERT_TRUE(node.Process(blocks[0]));
        const auto block = std::make_shared<const CBlock>(blocks[1]);
        if (c.stored_first) {
            bool new_block{false};
            // Stores the block while descriptors are still to be had and leaves it unconnected, so
            // that the undo record is the write that fails later.
            ASSERT_TRUE(node.Chainman().AcceptNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true,
                                                       &new_block, /*keep_for_connection=*/true));
            ASSERT_TRUE(new_block);
        }
        // A copy, not a reference, since the live record is compared with it after the failure. In
        // the undo case it already counts the stored block's data.
        const CBlockFileInfo before = *node.Blockman().FileInfoAt(0);
        {
            DescriptorsUsedUp used_up;
            if (c.stored_first) {
                BlockValidationState state;
                // The block is handed over in memory, so connecting it does not depend on opening
                // its file for reading. The failure then comes from writing the undo record.
                EXPECT_FALSE(node.State().ActivateBestChain(state, block));
                EXPECT_TRUE(state.IsError()) << state.ToString();
            } else {
                // Starts as true, so that finding it false shows the failed call wrote to it.
                bool new_block{true};
                EXPECT_FALSE(node.Process(blocks[1], &new_block));
                EXPECT_FALSE(new_block);
            }
            EXPECT_GE(used_up.ReliefCalls(), 1);
        }
        EXPECT_EQ(node.Height(), 1);
        EXPECT_TRUE(node.Notifications().FatalErrors().empty());
        EXPECT_EQ(node.Notifications().Warning(kernel::Warning::BLOCK_STORAGE), std::optional<std::string>{c.warning});
        {
            LOCK(::cs_main);
            const CBlockIndex* entry = node.Entry(blocks[1]);
            ASSERT_NE(entry, nullptr);
            // An undo write that fails does not cost the block its stored data. A data write that
            // fails leaves the entry with neither the flag nor a position.
            EXPECT_EQ(bool(entry->nStatus & BLOCK_HAVE_DATA), c.stored_first);
            EXPECT_FALSE(entry->nStatus & BLOCK_HAVE_UNDO);
            EXPECT_FALSE(entry->IsValid(BLOCK_VALID_SCRIPTS));
            if (!c.stored_first) {
                EXPECT_EQ(entry->nDataPos, 0u);
            }
            // Space set aside for the failed record must be returned in full: the file's block
            // count and both byte totals are as they were.
            const CBlockFileInfo& after = *node.Blockman().FileInfoAt(0);
            EXPECT_EQ(after.nBlockCount, before.nBlockCount);
            EXPECT_EQ(after.nDataBytes, before.nDataBytes);
            EXPECT_EQ(after.nUndoBytes, before.nUndoBytes);
        }

        SCOPED_TRACE("once descriptors are free again");
        if (c.stored_first) {
            BlockValidationState state;
            ASSERT_TRUE(node.State().ActivateBestChain(state, block)) << state.ToString();
        } else {
            ASSERT_TRUE(node.Process(blocks[1]));
        }
        ASSERT_TRUE(node.Process(blocks[2]));
        EXPECT_EQ(node.Height(), 3);
        // The successful writes take the warning back without a restart.
        EXPECT_EQ(node.Notifications().Warning(kernel::Warning::BLOCK_STORAGE), std::nullopt);
        const CBlockIndex* entry = node.Entry(blocks[1]);
        // The room given back is the room the record then takes.
        if (!c.stored_first) {
            // The position points just past the record's storage header, so it equals the old end
            // of the data plus that header. Had the failed attempt kept its space, the record
            // would lie further on by that amount. In the undo case the earlier total already
            // includes this block, so the sum does not apply.
            EXPECT_EQ(WITH_LOCK(::cs_main, return entry->nDataPos), before.nDataBytes + node::STORAGE_HEADER_BYTES);
        }
        // This holds in both cases, since block 2 had no undo record when the totals were copied.
        EXPECT_EQ(WITH_LOCK(::cs_main, return entry->nUndoPos), before.nUndoBytes + node::STORAGE_HEADER_BYTES);
        CBlock read;
        EXPECT_TRUE(node.Blockman().ReadBlock(read, *entry));
        CBlockUndo undo;
        EXPECT_TRUE(node.Blockman().ReadBlockUndo(undo, *entry));
    }
}

} // namespace
