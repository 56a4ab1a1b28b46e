// The low-work header pre-synchronisation on real regtest header chains: the presync walk, the
// switch to redownload, the release 8609 headers behind, the release of everything once the
// redownloaded chain has the work, and the ways the state ends; the bit queue beneath it.

#include <headerssync.h>

#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <test/util/chain_driver.h>
#include <test/util/child_log.h>
#include <test/util/header_chain.h>
#include <test/util/regtest_child_test.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <deque>

namespace {
using namespace std::chrono_literals;
using test::Slice;
using HSS = HeadersSyncState;

// Checks the bit queue against a std::deque model, then drives whole header syncs with mined
// regtest headers. Each sync test runs in a child, which mines a chain on genesis, sets the mock
// time, sums the chain's work into a target and only then builds the state, since the clock and
// the target decide its limits and its change of phase. The child's checks give one verdict; the
// parent then searches the child's log for the expected lines, told apart by peer id.
TEST(BitQueueTest, KeepsOrderAcrossWordsAndReleasesThem)
{
    BitQueue q;
    std::deque<bool> model;
    FastRandomContext rng{/*deterministic=*/true};
    // Enough bits to fill three words, taken out while more go in.
    for (size_t i = 0; i < 3 * BitQueue::WORD_BITS + 17; ++i) {
        const bool bit = rng.randbool();
        q.PushBack(bit);
        model.push_back(bit);
        // One pop for every three pushes makes W + 6 pops for words of W bits, so the front leaves
        // the first word while bits are still being added. The other 2W + 11 bits remain for the
        // drain below.
        if (i % 3 == 0) {
            ASSERT_EQ(q.Front(), model.front()) << i;
            q.PopFront();
            model.pop_front();
        }
    }
    while (!model.empty()) {
        ASSERT_EQ(q.Size(), model.size());
        ASSERT_EQ(q.Front(), model.front());
        q.PopFront();
        model.pop_front();
    }
    EXPECT_TRUE(q.Empty());
    // An emptied queue takes bits again, and Clear empties it.
    q.PushBack(true);
    EXPECT_TRUE(q.Front());
    // One bit is still queued here, so the size of 0 afterwards is the work of Clear and not of an
    // earlier pop.
    q.Clear();
    EXPECT_EQ(q.Size(), 0u);
}

class HeadersSyncTest : public test::RegtestChildTest {};

// Follows one honest peer from the first request to the last release, with message sizes chosen to
// land exactly on the limits of the redownload buffer.
TEST_F(HeadersSyncTest, PresyncRedownloadAndRelease)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        test::ChildChecks check;
        test_chain::ChainDriver node{Params()};
        const CBlockIndex* genesis = node.Tip();
        const Consensus::Params& params = Params().GetConsensus();
        // Genesis has height 0, so chain[i] has height i + 1, and after message m the last header
        // seen is chain[2000 * (m + 1) - 1].
        const std::vector<CBlockHeader> chain = test::MineHeaders(*genesis, 12'000, params);
        // Mined headers are dated up to 100 days after the genesis block.
        SetMockTime(std::chrono::seconds{genesis->nTime + 12'001 * 720});
        // The target lies inside the sixth message, which covers heights 10,001 to 12,000. Five
        // full messages therefore stay in presync, and the log reports the switch at 12000, the
        // end of the sixth, not at 10500.
        const arith_uint256 required = genesis->nChainWork + SumHeadersWork(Slice(chain, 0, 10'500), params);

        HSS sync{7, params, genesis, required};
        check(sync.GetPhase() == HSS::Phase::PRESYNC, "starts in presync");
        check(sync.NextRequestLocator().vHave.front() == genesis->GetBlockHash(), "first request from the start");
        for (size_t m = 0; m < 6; ++m) {
            const auto r = sync.ProcessNextHeaders(Slice(chain, m * 2000, 2000), /*full_message=*/true);
            // This holds for the sixth message too: reaching the work releases nothing yet, and
            // more is requested because the same headers must now be sent a second time.
            check(r.success && r.request_more && r.released_headers.empty(), "presync message " + std::to_string(m));
            if (m < 5) {
                check(sync.GetPhase() == HSS::Phase::PRESYNC, "still presync");
                check(sync.PresyncHeight() == int64_t(2000 * (m + 1)), "presync height");
                check(sync.PresyncTime() == chain[2000 * (m + 1) - 1].nTime, "presync time");
                check(sync.NextRequestLocator().vHave.front() == GetBlockIdentity(chain[2000 * (m + 1) - 1]),
                      "presync asks on from its last header");
            }
        }
        check(sync.GetPhase() == HSS::Phase::REDOWNLOAD, "switched to redownload");
        const CBlockLocator again = sync.NextRequestLocator();
        check(again.vHave.size() == 2 && again.vHave[0] == genesis->GetBlockHash(), "redownload from the start");

        // Redownload: nothing comes back while at most 8609 headers are buffered.
        for (size_t m = 0; m < 4; ++m) {
            const auto r = sync.ProcessNextHeaders(Slice(chain, m * 2000, 2000), true);
            check(r.success && r.request_more && r.released_headers.empty(), "redownload holds back");
        }
        // 8000 + 609 fills the buffer to exactly 8609, the most it holds without a release. The
        // single header after it tips the balance.
        auto r = sync.ProcessNextHeaders(Slice(chain, 8000, 609), true);
        check(r.success && r.released_headers.empty(), "8609 buffered: nothing released");
        r = sync.ProcessNextHeaders(Slice(chain, 8609, 1), true);
        check(r.released_headers.size() == 1 && r.released_headers[0] == chain[0], "8610 buffered: the oldest released");
        check(r.released_headers[0].hashPrevBlock == genesis->GetBlockHash(), "released with the start as parent");
        r = sync.ProcessNextHeaders(Slice(chain, 8610, 1390), true);
        // 10,000 headers have now arrived and 8609 stay buffered, so 1391 are out in total,
        // chain[0] to chain[1390]. One came out in the call before, which leaves 1390 for this
        // one.
        check(r.released_headers.size() == 1390 && r.released_headers.back() == chain[1390], "released 8609 behind");
        check(sync.NextRequestLocator().vHave.front() == GetBlockIdentity(chain[9999]), "redownload asks on");

        // The required work is reached in the last message: everything buffered comes back.
        r = sync.ProcessNextHeaders(Slice(chain, 10'000, 2000), true);
        check(r.success && !r.request_more, "complete");
        // The margin of 8609 no longer applies once the work is reached: 12,000 - 1391 = 10,609
        // headers come out together, starting where the last release stopped.
        check(r.released_headers.size() == 12'000 - 1391 && r.released_headers.front() == chain[1391] &&
                  r.released_headers.back() == chain.back(),
              "all released in order, heights restored");
        check(sync.GetPhase() == HSS::Phase::FINAL && sync.NextRequestLocator().IsNull(), "final");
        // These headers would connect to genesis, so the refusal comes from the ended state and
        // not from their content.
        const auto after = sync.ProcessNextHeaders(Slice(chain, 0, 10), true);
        check(!after.success && !after.request_more && after.released_headers.empty(), "final ignores input");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    // The first line stops before the max_commitments number, which this test leaves open.
    for (const char* line :
         {"Initial headers sync started with peer=7: height=0, max_commitments=",
          "Initial headers sync transition with peer=7: reached sufficient work at height=12000, redownloading from height=0\n",
          "Initial headers sync complete with peer=7: releasing all at height=12000 (redownload phase)\n"}) {
        EXPECT_TRUE(test::Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

// Every block builds its own state under its own peer id, so one ended state cannot affect the
// next and each log line points to one deviation.
TEST_F(HeadersSyncTest, EveryDeviationEndsTheState)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        test::ChildChecks check;
        test_chain::ChainDriver node{Params()};
        const CBlockIndex* genesis = node.Tip();
        const Consensus::Params& params = Params().GetConsensus();
        const std::vector<CBlockHeader> chain = test::MineHeaders(*genesis, 4000, params);
        // A different chain of the same length from the same start.
        const std::vector<CBlockHeader> other = test::MineHeaders(*genesis, 4000, params, 0, /*salt=*/1);
        // The start's median time past one day ago allows (6 x 86400 + 43200) / 378 bits.
        SetMockTime(std::chrono::seconds{genesis->nTime + 86'400});
        // The target is the work of the whole chain, so presync can finish only with header 4000,
        // at the end of a second full message.
        const arith_uint256 required = genesis->nChainWork + SumHeadersWork(chain, params);
        const auto fresh = [&](NodeId id) { return std::make_unique<HSS>(id, params, genesis, required); };

        {
            auto s = fresh(1);
            check(s->ProcessNextHeaders({}, true).released_headers.empty() && s->GetPhase() == HSS::Phase::PRESYNC,
                  "an empty list changes nothing");
            s->ProcessNextHeaders(Slice(chain, 0, 2000), true);
            // Repeating the last header does not continue the chain.
            const auto r = s->ProcessNextHeaders(Slice(chain, 1999, 2000), true);
            // chain[1999] was already the last header taken in, and its parent is chain[1998], not
            // itself. The log names 2000, the height reached.
            check(!r.success && s->GetPhase() == HSS::Phase::FINAL, "repeat ends presync");
        }
        {
            auto s = fresh(2);
            const auto r = s->ProcessNextHeaders(Slice(chain, 0, 1999), /*full_message=*/false);
            // The headers were in order, hence success. But a message that is not full leaves
            // nothing more to ask for, and 1999 headers are short of the work of 4000.
            check(r.success && !r.request_more && s->GetPhase() == HSS::Phase::FINAL,
                  "a short message below the work ends presync without failure");
        }
        {
            // The peer serves another chain the second time: its commitment bits differ (one
            // in two per 378 heights), which ends the state; released headers stay released.
            auto s = fresh(3);
            s->ProcessNextHeaders(Slice(chain, 0, 2000), true);
            s->ProcessNextHeaders(Slice(chain, 2000, 2000), true);
            check(s->GetPhase() == HSS::Phase::REDOWNLOAD, "redownload");
            const auto r1 = s->ProcessNextHeaders(Slice(other, 0, 2000), true);
            // With one bit per 378 heights, a message of 2000 headers meets only five or so, and a
            // foreign chain can match them all by chance. The second message is then sent as well;
            // if the first was already refused, r2 simply repeats its result.
            const auto r2 = r1.success ? s->ProcessNextHeaders(Slice(other, 2000, 2000), true) : r1;
            check(!r2.success && s->GetPhase() == HSS::Phase::FINAL, "a different chain is refused");
        }
        {
            auto s = fresh(4);
            s->ProcessNextHeaders(Slice(chain, 0, 2000), true);
            s->ProcessNextHeaders(Slice(chain, 2000, 2000), true);
            s->ProcessNextHeaders(Slice(chain, 0, 100), true);
            // chain[100] is left out, so chain[101] names a parent that never arrived. The log
            // gives 101, the height that was due.
            const auto r = s->ProcessNextHeaders(Slice(chain, 101, 100), true);
            check(!r.success && s->GetPhase() == HSS::Phase::FINAL, "a gap ends redownload");
        }
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    // 1485 is 561,600 / 378 = 1485.7 rounded down. The line for peer 3 ends at "height=" because
    // the test does not fix which commitment is the first to differ.
    for (const char* line : {
             "Initial headers sync started with peer=1: height=0, max_commitments=1485, min_work=",
             "Initial headers sync aborted with peer=1: non-continuous headers at height=2000 (presync phase)\n",
             "Initial headers sync aborted with peer=2: incomplete headers message at height=1999 (presync phase)\n",
             "Initial headers sync aborted with peer=3: commitment mismatch at height=",
             "Initial headers sync aborted with peer=4: non-continuous headers at height=101 (redownload phase)\n",
         }) {
        EXPECT_TRUE(test::Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

// Uses the form of ProcessNextHeaders that takes the identities along with the headers and returns
// them beside the released ones, so both lists must stay in step.
TEST_F(HeadersSyncTest, ReleasedHeadersAreTheHeadersHandedInAndAWrongHeightEndsTheState)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        test::ChildChecks check;
        test_chain::ChainDriver node{Params()};
        const CBlockIndex* genesis = node.Tip();
        const Consensus::Params& params = Params().GetConsensus();
        const std::vector<CBlockHeader> chain = test::MineHeaders(*genesis, 1200, params);
        // The same chain with a wrong height field at 800, its followers linked to what it says it
        // is. A released header is rebuilt at its place, so such a header would come back with an
        // identity whose proof of work nobody checked. The proof of work plays no part here.
        std::vector<CBlockHeader> lying = chain;
        // chain[800] belongs at height 801, so its field now says 806. The log names 801, the
        // place where the header stands.
        lying[800].height += 5;
        // The order matters: each identity covers the parent link, so a header must be relinked
        // before its follower takes its identity. The result is still continuous, which leaves the
        // height field as the reason for refusal.
        for (size_t i = 801; i < lying.size(); ++i) lying[i].hashPrevBlock = GetBlockIdentity(lying[i - 1]);
        // Identities are computed from the very headers passed in, so the altered chain comes with
        // matching ones and they do not give it away.
        const auto identities = [](const std::vector<CBlockHeader>& headers, size_t begin, size_t count) {
            std::vector<uint256> ids;
            for (size_t i = begin; i < begin + count; ++i) ids.push_back(GetBlockIdentity(headers[i]));
            return ids;
        };
        SetMockTime(std::chrono::seconds{genesis->nTime + 86'400});
        // The work of all 1200 headers is needed: one presync message reaches it, while redownload
        // reaches it only with the third message of 400.
        const arith_uint256 required = genesis->nChainWork + SumHeadersWork(chain, params);

        // The chains are held by reference, so they must outlive the cases.
        struct Case {
            const char* name;
            NodeId peer;
            const std::vector<CBlockHeader>& presync;
            const std::vector<CBlockHeader>& redownload;
            bool released_all;
        };
        for (const Case& c : {Case{"honest", 1, chain, chain, true}, Case{"lies in presync", 2, lying, lying, false},
                              Case{"lies in redownload", 3, chain, lying, false}}) {
            HSS sync{c.peer, params, genesis, required};
            sync.ProcessNextHeaders(c.presync, identities(c.presync, 0, c.presync.size()), /*full_message=*/true);
            std::vector<CBlockHeader> released;
            std::vector<uint256> released_ids;
            // If presync was refused, the phase test skips the loop entirely; a refusal in
            // redownload ends it early. Three messages of 400 cover the chain.
            for (size_t m = 0; m < 3 && sync.GetPhase() == HSS::Phase::REDOWNLOAD; ++m) {
                const auto r = sync.ProcessNextHeaders(Slice(c.redownload, m * 400, 400),
                                                       identities(c.redownload, m * 400, 400), true);
                check(r.released_headers.size() == r.released_ids.size(),
                      std::string{c.name} + ": as many identities as headers");
                released.insert(released.end(), r.released_headers.begin(), r.released_headers.end());
                released_ids.insert(released_ids.end(), r.released_ids.begin(), r.released_ids.end());
            }
            check(sync.GetPhase() == HSS::Phase::FINAL, std::string{c.name} + ": ended");
            // Compares two truth values: the honest case must release all 1200 headers, the other
            // two anything but that number.
            check((released.size() == chain.size()) == c.released_all, std::string{c.name} + ": released all");
            // Whatever is released is the honest chain as handed in, with the identities it had.
            const std::vector<uint256> honest_ids = identities(chain, 0, chain.size());
            // Only the honest case has entries to compare. A lie in redownload is met after 800
            // buffered headers, far below the 8609 held back, so nothing has come out by then.
            for (size_t i = 0; i < released.size(); ++i) {
                const std::string at = std::string{c.name} + " at " + std::to_string(i);
                check(GetBlockIdentity(released[i]) == honest_ids[i], "the header handed in" + at);
                check(released_ids[i] == honest_ids[i], "its identity" + at);
            }
        }
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
    for (const char* line : {
             "Initial headers sync aborted with peer=2: wrong height field at height=801 (presync phase)\n",
             "Initial headers sync aborted with peer=3: wrong height field at height=801 (redownload phase)\n",
         }) {
        EXPECT_TRUE(test::Contains(outcome.log, line)) << line << "\n" << outcome.log;
    }
}

} // namespace
