// The transaction download manager on its own, over a real (empty) memory pool: the request
// delays and caps, expiry and "notfound", the reject and confirmed filters, orphans with their
// resolution sources, the one-parent-one-child package search and the peer records.

#include <node/txdownloadman.h>
#include <node/txdownloadman_impl.h>

#include <consensus/validation.h>
#include <policy/packages.h>
#include <primitives/block.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/random.h>
#include <util/time.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

namespace {
using namespace std::chrono_literals;
using node::TxDownloadConnectionInfo;
using node::TxDownloadManagerImpl;
using node::TxDownloadOptions;

class TxDownloadTest : public ::testing::Test
{
protected:
    bilingual_str m_error;
    CTxMemPool m_pool{kernel::MemPoolOptions{}, m_error};
    FastRandomContext m_rng{/*fDeterministic=*/true};
    TxDownloadManagerImpl m_dl{TxDownloadOptions{m_pool, m_rng, /*m_max_orphan_txs=*/100,
                                                 /*m_deterministic_txrequest=*/true}};
    const std::chrono::microseconds m_now{std::chrono::seconds{1'700'000'000}};

    // Orphan resolution reads the node clock.
    void SetUp() override { SetMockTime(std::chrono::duration_cast<std::chrono::seconds>(m_now)); }
    void TearDown() override { SetMockTime(std::chrono::seconds{0}); }

    void Connect(NodeId id, bool preferred, bool relay = false, bool wtxid = false)
    {
        m_dl.ConnectedPeer(id, TxDownloadConnectionInfo{preferred, relay, wtxid});
    }

    /** A transaction spending `prevouts`, with a witness unless told otherwise. */
    CTransactionRef Tx(const std::vector<COutPoint>& prevouts, bool witness = true, size_t outputs = 1)
    {
        CMutableTransaction mtx;
        for (const COutPoint& prevout : prevouts) {
            mtx.vin.emplace_back(prevout);
            if (witness) mtx.vin.back().scriptWitness.stack.push_back(std::vector<unsigned char>{1, 2, 3});
        }
        for (size_t n = 0; n < outputs; ++n) mtx.vout.emplace_back(1000, CScript{} << OP_TRUE);
        return MakeTransactionRef(std::move(mtx));
    }
    COutPoint RandomOutpoint()
    {
        uint256 hash;
        for (int i = 0; i < 4; ++i) {
            const uint64_t word = m_rng.rand64();
            std::memcpy(hash.data() + 8 * i, &word, sizeof(word));
        }
        return COutPoint{Txid::FromUint256(hash), 0};
    }
    CTransactionRef RandomTx(bool witness = true) { return Tx({RandomOutpoint()}, witness); }

    static GenTxid Wtx(const CTransactionRef& tx) { return GenTxid::Wtxid(tx->GetWitnessId().ToUint256()); }
    static GenTxid TxidOf(const CTransactionRef& tx) { return GenTxid::Txid(tx->GetHash().ToUint256()); }

    static TxValidationState State(TxValidationResult result)
    {
        TxValidationState state;
        state.Invalid(result, "reason");
        return state;
    }

    bool Requested(NodeId id, std::chrono::microseconds at, const GenTxid& gtxid)
    {
        const std::vector<GenTxid> requests = m_dl.GetRequestsToSend(id, at);
        return std::find(requests.begin(), requests.end(), gtxid) != requests.end();
    }
};

TEST_F(TxDownloadTest, RequestDelaysByPeerKindAndLoad)
{
    struct Case {
        const char* name;
        bool preferred;
        bool relay;
        bool by_wtxid;
        bool wtxid_peer_connected;
        bool overloaded;
        std::chrono::microseconds delay;
    };
    const Case cases[]{
        {"preferred by wtxid", true, false, true, true, false, 0s},
        {"not preferred", false, false, true, false, false, 2s},
        {"txid while a wtxid peer is connected", true, false, false, true, false, 2s},
        {"txid with no wtxid peer", true, false, false, false, false, 0s},
        {"overloaded", true, false, true, false, true, 2s},
        {"overloaded but with relay permission", true, true, true, false, true, 0s},
        {"every delay at once", false, false, false, true, true, 6s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TxDownloadManagerImpl dl{TxDownloadOptions{m_pool, m_rng, 100, true}};
        dl.ConnectedPeer(1, TxDownloadConnectionInfo{c.preferred, c.relay, false});
        if (c.wtxid_peer_connected) dl.ConnectedPeer(2, TxDownloadConnectionInfo{true, false, true});
        if (c.overloaded) {
            // Exactly the threshold in flight: 99 would not count as overloaded.
            for (size_t i = 0; i < node::MAX_PEER_TX_IN_FLIGHT; ++i) {
                EXPECT_FALSE(dl.AddTxAnnouncement(1, Wtx(RandomTx()), m_now - 10s));
            }
            EXPECT_EQ(dl.GetRequestsToSend(1, m_now).size(), node::MAX_PEER_TX_IN_FLIGHT);
            EXPECT_EQ(dl.m_txrequest.InFlightCount(1), node::MAX_PEER_TX_IN_FLIGHT);
        }
        const CTransactionRef tx = RandomTx();
        const GenTxid gtxid = c.by_wtxid ? Wtx(tx) : TxidOf(tx);
        EXPECT_FALSE(dl.AddTxAnnouncement(1, gtxid, m_now));
        if (c.delay > 0s) {
            EXPECT_TRUE(dl.GetRequestsToSend(1, m_now + c.delay - 1us).empty());
        }
        const std::vector<GenTxid> requests = dl.GetRequestsToSend(1, m_now + c.delay);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0], gtxid);
    }
    // 99 in flight is not yet overloaded.
    TxDownloadManagerImpl dl{TxDownloadOptions{m_pool, m_rng, 100, true}};
    dl.ConnectedPeer(1, TxDownloadConnectionInfo{true, false, false});
    for (int i = 0; i < 99; ++i) dl.AddTxAnnouncement(1, Wtx(RandomTx()), m_now - 10s);
    EXPECT_EQ(dl.GetRequestsToSend(1, m_now).size(), 99u);
    const CTransactionRef tx = RandomTx();
    dl.AddTxAnnouncement(1, Wtx(tx), m_now);
    EXPECT_EQ(dl.GetRequestsToSend(1, m_now).size(), 1u);
}

TEST_F(TxDownloadTest, AnnouncementCapAndUnknownPeers)
{
    Connect(1, true);
    Connect(2, true, /*relay=*/true);
    for (size_t i = 0; i < node::MAX_PEER_TX_ANNOUNCEMENTS; ++i) {
        const GenTxid gtxid = Wtx(RandomTx());
        m_dl.AddTxAnnouncement(1, gtxid, m_now);
        m_dl.AddTxAnnouncement(2, gtxid, m_now);
    }
    EXPECT_EQ(m_dl.m_txrequest.Count(1), node::MAX_PEER_TX_ANNOUNCEMENTS);
    // The next one is dropped for a peer without the relay permission only.
    const GenTxid extra = Wtx(RandomTx());
    EXPECT_FALSE(m_dl.AddTxAnnouncement(1, extra, m_now));
    EXPECT_FALSE(m_dl.AddTxAnnouncement(2, extra, m_now));
    EXPECT_EQ(m_dl.m_txrequest.Count(1), node::MAX_PEER_TX_ANNOUNCEMENTS);
    EXPECT_EQ(m_dl.m_txrequest.Count(2), node::MAX_PEER_TX_ANNOUNCEMENTS + 1);
    // A peer that never completed its handshake is not recorded.
    EXPECT_FALSE(m_dl.AddTxAnnouncement(7, Wtx(RandomTx()), m_now));
    EXPECT_EQ(m_dl.m_txrequest.Count(7), 0u);
}

TEST_F(TxDownloadTest, NotFoundAndExpiryMoveTheRequestOn)
{
    Connect(1, true);
    Connect(2, false);
    Connect(3, false);
    const CTransactionRef tx = RandomTx();
    for (NodeId id : {1, 2, 3}) m_dl.AddTxAnnouncement(id, Wtx(tx), m_now);
    EXPECT_TRUE(Requested(1, m_now, Wtx(tx)));
    EXPECT_FALSE(Requested(2, m_now + 2s, Wtx(tx)));
    // "notfound" is an answer: another announcer is asked at once.
    m_dl.ReceivedNotFound(1, {tx->GetWitnessId().ToUint256()});
    const auto second = m_now + 2s;
    const NodeId next = Requested(2, second, Wtx(tx)) ? 2 : 3;
    if (next == 3) {
        EXPECT_TRUE(Requested(3, second, Wtx(tx)));
    }
    const NodeId last = next == 2 ? 3 : 2;
    // Unanswered, the request expires 60 s later and the last announcer gets its turn.
    EXPECT_FALSE(Requested(last, second + node::TX_REQUEST_TIMEOUT - 1us, Wtx(tx)));
    EXPECT_TRUE(Requested(last, second + node::TX_REQUEST_TIMEOUT, Wtx(tx)));
}

TEST_F(TxDownloadTest, KnownMeanwhileIsDroppedNotRequested)
{
    Connect(1, true);
    const CTransactionRef orphan = RandomTx();
    const CTransactionRef confirmed = RandomTx();
    m_dl.AddTxAnnouncement(1, Wtx(orphan), m_now);
    m_dl.AddTxAnnouncement(1, TxidOf(confirmed), m_now);
    // One arrives as an orphan from elsewhere, the other in a block.
    m_dl.m_orphanage.AddTx(orphan, 1);
    auto block = std::make_shared<CBlock>();
    block->vtx.push_back(confirmed);
    m_dl.BlockConnected(block);
    EXPECT_TRUE(m_dl.GetRequestsToSend(1, m_now).empty());
    EXPECT_EQ(m_dl.m_txrequest.Count(1), 0u);
    // Both are known now: a new announcement needs no download.
    EXPECT_TRUE(m_dl.AddTxAnnouncement(1, TxidOf(confirmed), m_now));
    EXPECT_TRUE(m_dl.AddTxAnnouncement(1, Wtx(confirmed), m_now));
    // Until the block is disconnected.
    m_dl.BlockDisconnected();
    EXPECT_FALSE(m_dl.AddTxAnnouncement(1, Wtx(confirmed), m_now));
}

TEST_F(TxDownloadTest, RejectFiltersByResultClass)
{
    struct Case {
        const char* name;
        TxValidationResult result;
        bool witness;
        bool wtxid_refused;
        bool txid_refused;
        bool add_extra;
    };
    const Case cases[]{
        {"consensus", TxValidationResult::TX_CONSENSUS, true, true, false, true},
        {"inputs not standard with witness", TxValidationResult::TX_INPUTS_NONSTANDARD, true, true, true, true},
        {"inputs not standard without witness", TxValidationResult::TX_INPUTS_NONSTANDARD, false, true, true, true},
        {"witness stripped", TxValidationResult::TX_WITNESS_REMOVED, true, false, false, false},
        {"pool policy", TxValidationResult::TX_POOL_POLICY, true, true, false, true},
    };
    Connect(1, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CTransactionRef tx = RandomTx(c.witness);
        m_dl.m_orphanage.AddTx(tx, 1);
        const node::RejectedTxTodo todo = m_dl.MempoolRejectedTx(tx, State(c.result), 1, true);
        EXPECT_EQ(todo.m_should_add_extra_compact_tx, c.add_extra);
        EXPECT_FALSE(todo.m_package_to_validate);
        // Every class but missing inputs takes the transaction out of the orphan pool.
        EXPECT_FALSE(m_dl.m_orphanage.Contains(tx->GetWitnessId()));
        // Refused means: announced again it needs no download, and received again it is not
        // validated again.
        EXPECT_EQ(m_dl.AddTxAnnouncement(1, Wtx(tx), m_now), c.wtxid_refused);
        EXPECT_EQ(m_dl.RecentRejectsFilter().contains(tx->GetHash().ToUint256()), c.txid_refused);
        EXPECT_EQ(m_dl.ReceivedTx(1, tx).first, !c.wtxid_refused);
    }
    // Under a new tip the verdicts no longer hold.
    const CTransactionRef tx = RandomTx();
    m_dl.MempoolRejectedTx(tx, State(TxValidationResult::TX_CONSENSUS), 1, true);
    EXPECT_FALSE(m_dl.ReceivedTx(1, tx).first);
    m_dl.ActiveTipChange();
    EXPECT_TRUE(m_dl.ReceivedTx(1, tx).first);
    EXPECT_FALSE(m_dl.AddTxAnnouncement(1, Wtx(tx), m_now));
}

TEST_F(TxDownloadTest, NewTipClearsOnlyTheRejectFiltersInUse)
{
    // A manager that never refused anything has made neither reject filter, and a new tip does
    // not make them.
    m_dl.ActiveTipChange();
    m_dl.ActiveTipChange();
    EXPECT_EQ(m_dl.m_recent_rejects, nullptr);
    EXPECT_EQ(m_dl.m_recent_rejects_reconsiderable, nullptr);

    struct Case {
        const char* name;
        TxValidationResult result;
        std::unique_ptr<CRollingBloomFilter> TxDownloadManagerImpl::*used;
        std::unique_ptr<CRollingBloomFilter> TxDownloadManagerImpl::*unused;
    };
    const Case cases[]{
        {"refused", TxValidationResult::TX_CONSENSUS, &TxDownloadManagerImpl::m_recent_rejects,
         &TxDownloadManagerImpl::m_recent_rejects_reconsiderable},
        {"fee rate alone", TxValidationResult::TX_FEE_RETRYABLE,
         &TxDownloadManagerImpl::m_recent_rejects_reconsiderable, &TxDownloadManagerImpl::m_recent_rejects},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TxDownloadManagerImpl dl{TxDownloadOptions{m_pool, m_rng, /*m_max_orphan_txs=*/100,
                                                   /*m_deterministic_txrequest=*/true}};
        const CTransactionRef tx = RandomTx();
        dl.MempoolRejectedTx(tx, State(c.result), 1, true);
        ASSERT_NE(dl.*c.used, nullptr);
        ASSERT_EQ(dl.*c.unused, nullptr);
        EXPECT_TRUE((dl.*c.used)->contains(tx->GetWitnessId().ToUint256()));
        // Across several tips: the verdict is forgotten on the first, and the filter nobody used
        // is still not made.
        for (int tip = 0; tip < 2; ++tip) {
            dl.ActiveTipChange();
            EXPECT_FALSE((dl.*c.used)->contains(tx->GetWitnessId().ToUint256()));
            EXPECT_EQ(dl.*c.unused, nullptr);
        }
        // The filter stays usable after a clear.
        const CTransactionRef again = RandomTx();
        dl.MempoolRejectedTx(again, State(c.result), 1, true);
        EXPECT_TRUE((dl.*c.used)->contains(again->GetWitnessId().ToUint256()));
        dl.ActiveTipChange();
        EXPECT_FALSE((dl.*c.used)->contains(again->GetWitnessId().ToUint256()));
    }
}

TEST_F(TxDownloadTest, OrphansAndTheirResolutionSources)
{
    Connect(1, true);
    Connect(2, false);
    const CTransactionRef parent = RandomTx();
    const CTransactionRef child = Tx({COutPoint{parent->GetHash(), 0}});
    // A reconsideration of an orphan still missing inputs changes nothing.
    node::RejectedTxTodo todo = m_dl.MempoolRejectedTx(child, State(TxValidationResult::TX_INPUTS_MISSING), 1, false);
    EXPECT_FALSE(todo.m_should_add_extra_compact_tx);
    EXPECT_TRUE(todo.m_unique_parents.empty());
    EXPECT_FALSE(m_dl.m_orphanage.Contains(child->GetWitnessId()));

    todo = m_dl.MempoolRejectedTx(child, State(TxValidationResult::TX_INPUTS_MISSING), 1, true);
    EXPECT_TRUE(todo.m_should_add_extra_compact_tx);
    ASSERT_EQ(todo.m_unique_parents.size(), 1u);
    EXPECT_EQ(todo.m_unique_parents[0], parent->GetHash());
    EXPECT_TRUE(m_dl.m_orphanage.Contains(child->GetWitnessId()));
    EXPECT_TRUE(Requested(1, m_now + 2s, TxidOf(parent)));

    // Another peer announcing the orphan becomes a source of its parent, once.
    EXPECT_TRUE(m_dl.AddTxAnnouncement(2, Wtx(child), m_now));
    EXPECT_TRUE(m_dl.m_orphanage.HasAnnouncer(child->GetWitnessId(), 2));
    EXPECT_EQ(m_dl.m_txrequest.Count(2), 1u);
    EXPECT_TRUE(m_dl.AddTxAnnouncement(2, Wtx(child), m_now));
    EXPECT_EQ(m_dl.m_txrequest.Count(2), 1u);
    // The first source does not answer; after the expiry the second one is asked.
    EXPECT_TRUE(Requested(2, m_now + 2s + node::TX_REQUEST_TIMEOUT, TxidOf(parent)));

    // The parent arrives: the orphan is queued for the peer that announced it.
    m_dl.MempoolAcceptedTx(parent);
    EXPECT_TRUE(m_dl.HaveMoreWork(1) || m_dl.HaveMoreWork(2));
    const NodeId worker = m_dl.HaveMoreWork(1) ? 1 : 2;
    EXPECT_EQ(m_dl.GetTxToReconsider(worker), child);
    EXPECT_EQ(m_dl.GetOrphanTransactions().size(), 1u);
}

TEST_F(TxDownloadTest, OrphanParentsRejectedOrTooMany)
{
    Connect(1, true);
    // A parent already refused: the orphan can never be valid.
    // Without witnesses, so that the filters keyed by wtxid name the parents' txids too.
    const CTransactionRef refused = RandomTx(/*witness=*/false);
    m_dl.MempoolRejectedTx(refused, State(TxValidationResult::TX_CONSENSUS), 1, true);
    const CTransactionRef child_of_refused = Tx({COutPoint{refused->GetHash(), 0}, RandomOutpoint()});
    node::RejectedTxTodo todo =
        m_dl.MempoolRejectedTx(child_of_refused, State(TxValidationResult::TX_INPUTS_MISSING), 1, true);
    EXPECT_TRUE(todo.m_unique_parents.empty());
    EXPECT_FALSE(m_dl.m_orphanage.Contains(child_of_refused->GetWitnessId()));
    EXPECT_TRUE(m_dl.RecentRejectsFilter().contains(child_of_refused->GetHash().ToUint256()));
    EXPECT_TRUE(m_dl.AddTxAnnouncement(1, TxidOf(child_of_refused), m_now));

    // One low-fee parent may still come as a package; two cannot.
    const CTransactionRef low1 = RandomTx(/*witness=*/false);
    const CTransactionRef low2 = RandomTx(/*witness=*/false);
    m_dl.MempoolRejectedTx(low1, State(TxValidationResult::TX_FEE_RETRYABLE), 1, true);
    m_dl.MempoolRejectedTx(low2, State(TxValidationResult::TX_FEE_RETRYABLE), 1, true);
    const CTransactionRef one = Tx({COutPoint{low1->GetHash(), 0}, RandomOutpoint()});
    todo = m_dl.MempoolRejectedTx(one, State(TxValidationResult::TX_INPUTS_MISSING), 1, true);
    EXPECT_TRUE(m_dl.m_orphanage.Contains(one->GetWitnessId()));
    EXPECT_NE(std::find(todo.m_unique_parents.begin(), todo.m_unique_parents.end(), low1->GetHash()),
              todo.m_unique_parents.end());
    const CTransactionRef two = Tx({COutPoint{low1->GetHash(), 1}, COutPoint{low2->GetHash(), 0}});
    todo = m_dl.MempoolRejectedTx(two, State(TxValidationResult::TX_INPUTS_MISSING), 1, true);
    EXPECT_TRUE(todo.m_unique_parents.empty());
    EXPECT_FALSE(m_dl.m_orphanage.Contains(two->GetWitnessId()));
    EXPECT_TRUE(m_dl.RecentRejectsFilter().contains(two->GetWitnessId().ToUint256()));
}

TEST_F(TxDownloadTest, OrphanResolutionRespectsTheAnnouncementCap)
{
    // 4,990 tracked plus 10 parents fits the 5,000 cap exactly; 11 parents do not.
    for (const size_t parents : {size_t{10}, size_t{11}}) {
        SCOPED_TRACE(parents);
        TxDownloadManagerImpl dl{TxDownloadOptions{m_pool, m_rng, 100, true}};
        dl.ConnectedPeer(1, TxDownloadConnectionInfo{true, false, false});
        dl.ConnectedPeer(2, TxDownloadConnectionInfo{true, false, false});
        std::vector<COutPoint> prevouts;
        for (size_t i = 0; i < parents; ++i) prevouts.push_back(RandomOutpoint());
        const CTransactionRef orphan = Tx(prevouts);
        dl.MempoolRejectedTx(orphan, State(TxValidationResult::TX_INPUTS_MISSING), 1, true);
        ASSERT_TRUE(dl.m_orphanage.Contains(orphan->GetWitnessId()));
        for (int i = 0; i < 4990; ++i) dl.AddTxAnnouncement(2, Wtx(RandomTx()), m_now);
        EXPECT_TRUE(dl.AddTxAnnouncement(2, Wtx(orphan), m_now));
        EXPECT_EQ(dl.m_orphanage.HasAnnouncer(orphan->GetWitnessId(), 2), parents == 10);
    }
}

TEST_F(TxDownloadTest, OneParentOneChildPackagesFromOneSender)
{
    Connect(1, true);
    Connect(2, true);
    const CTransactionRef parent = RandomTx();
    const CTransactionRef child = Tx({COutPoint{parent->GetHash(), 0}});
    const CTransactionRef other_child = Tx({COutPoint{parent->GetHash(), 0}, RandomOutpoint()});
    m_dl.MempoolRejectedTx(child, State(TxValidationResult::TX_INPUTS_MISSING), 1, true);
    m_dl.MempoolRejectedTx(other_child, State(TxValidationResult::TX_INPUTS_MISSING), 2, true);

    // The parent from peer 2 pairs with peer 2's child only.
    node::RejectedTxTodo todo = m_dl.MempoolRejectedTx(parent, State(TxValidationResult::TX_FEE_RETRYABLE), 2, true);
    ASSERT_TRUE(todo.m_package_to_validate);
    EXPECT_EQ(todo.m_package_to_validate->m_txns, (Package{parent, other_child}));
    EXPECT_EQ(todo.m_package_to_validate->m_senders, (std::vector<NodeId>{2, 2}));
    EXPECT_NE(todo.m_package_to_validate->ToString().find("+ child " + other_child->GetHash().ToString()),
              std::string::npos);

    // Received again from peer 1 it pairs with peer 1's child; once that package failed, no more.
    auto [validate, package] = m_dl.ReceivedTx(1, parent);
    EXPECT_FALSE(validate);
    ASSERT_TRUE(package);
    EXPECT_EQ(package->m_txns, (Package{parent, child}));
    m_dl.MempoolRejectedPackage(package->m_txns);
    EXPECT_FALSE(m_dl.ReceivedTx(1, parent).second);
    // In both reject filters: no package search at all.
    m_dl.MempoolRejectedTx(parent, State(TxValidationResult::TX_CONSENSUS), 2, true);
    const auto [again, no_package] = m_dl.ReceivedTx(2, parent);
    EXPECT_FALSE(again);
    EXPECT_FALSE(no_package);
}

TEST_F(TxDownloadTest, PeerRecordsAndTheOrphanLimit)
{
    Connect(1, true, false, /*wtxid=*/true);
    Connect(1, true, false, /*wtxid=*/true);
    EXPECT_EQ(m_dl.m_num_wtxid_peers, 1u);
    m_dl.DisconnectedPeer(5);
    EXPECT_EQ(m_dl.m_num_wtxid_peers, 1u);
    for (int i = 0; i < 5; ++i) {
        m_dl.MempoolRejectedTx(RandomTx(), State(TxValidationResult::TX_INPUTS_MISSING), 1, true);
    }
    EXPECT_EQ(m_dl.m_orphanage.Size(), 5u);
    m_dl.SetMaxOrphanTxs(0);
    EXPECT_EQ(m_dl.m_orphanage.Size(), 0u);
    m_dl.AddTxAnnouncement(1, Wtx(RandomTx()), m_now);
    m_dl.DisconnectedPeer(1);
    EXPECT_EQ(m_dl.m_num_wtxid_peers, 0u);
    m_dl.CheckIsEmpty(1);
    m_dl.CheckIsEmpty();
}

} // namespace
