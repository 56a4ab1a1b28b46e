/*
 * Chooses which peer to ask for each announced transaction, with one selected announcement per
 * hash at a time. All announcements sit in one container with three orders: by peer, by hash and
 * by time. AddAnnouncement enters them as delayed; Requestable first lets SetTimePoint promote
 * those that are due and complete requests that have expired, then lists the peer's best
 * candidates. The caller reports back through MarkRequested and MarkResponded, and a hash with
 * nothing but completed announcements is removed. Per-peer counters follow each change, and
 * TxRequestTracker merely forwards its calls to Impl.
 */
#include <txrequest.h>

#include <crypto/siphash.h>
#include <util/check.h>
#include <util/endian.h>
#include <util/random.h>

#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>

namespace {

// The numeric order matters: it is part of the by-hash order, so that per hash the delayed
// candidates come first, then the ready ones, then the selected one, then the completed ones.
enum class State : uint8_t {
    // Not to be requested before its m_time.
    CANDIDATE_DELAYED,
    // Due, but another announcement of the hash is selected.
    CANDIDATE_READY,
    // Due and selected: this is what Requestable reports.
    CANDIDATE_BEST,
    // In flight; m_time now holds the moment the request expires.
    REQUESTED,
    // Answered, expired or given up. It is kept while its hash has open announcements, so that the
    // same peer announcing the hash again is refused.
    COMPLETED,
};

using SequenceNumber = uint64_t;

struct Announcement {
    const uint256 m_hash;
    // The earliest request time of a candidate, or the expiry of a request.
    std::chrono::microseconds m_time;
    const NodeId m_peer_id;
    // The four bit fields add up to 59 + 1 + 1 + 3 = 64 bits and share one word. Three bits hold
    // values up to 7, and the states use 0 to 4.
    const SequenceNumber m_sequence_no : 59;
    const SequenceNumber m_preferred : 1;
    const SequenceNumber m_is_wtxid : 1;
    SequenceNumber m_state : 3;
    // Computed once: the by-hash index compares it on every step through a ready candidate, and
    // a SipHash per comparison dominated the tracker's cost.
    const uint64_t m_priority;

    // Starts as delayed even if reqtime has already passed; the next SetTimePoint promotes it. The
    // priority must be the PrioritySalt value for this same hash, peer and preferred flag.
    Announcement(const GenTxid& gtxid, NodeId peer, bool preferred, std::chrono::microseconds reqtime,
                 SequenceNumber sequence, uint64_t priority)
        : m_hash{gtxid.GetHash()}, m_time{reqtime}, m_peer_id{peer}, m_sequence_no{sequence},
          m_preferred{preferred}, m_is_wtxid{gtxid.IsWtxid()}, m_state{static_cast<SequenceNumber>(State::CANDIDATE_DELAYED)},
          m_priority{priority}
    {
    }

    State GetState() const { return static_cast<State>(m_state); }
    void SetState(State state) { m_state = static_cast<SequenceNumber>(state); }
    /** The one announcement of its hash that is chosen: best candidate or in flight. */
    bool IsSelected() const { return GetState() == State::CANDIDATE_BEST || GetState() == State::REQUESTED; }
    // Waiting states still have an event ahead at m_time, while selectable ones have passed
    // theirs. COMPLETED is neither.
    bool IsWaiting() const { return GetState() == State::CANDIDATE_DELAYED || GetState() == State::REQUESTED; }
    bool IsSelectable() const { return GetState() == State::CANDIDATE_READY || GetState() == State::CANDIDATE_BEST; }
    GenTxid ToGenTxid() const { return m_is_wtxid ? GenTxid::Wtxid(m_hash) : GenTxid::Txid(m_hash); }
};

struct PrioritySalt {
    uint64_t m_salt0;
    uint64_t m_salt1;

    uint64_t operator()(const uint256& hash, NodeId peer, bool preferred) const
    {
        // The shift clears the top bit to make room for the preferred flag, so each preferred peer
        // outranks each one that is not, and the salted hash decides within either group. A hash
        // result of 0xF000000000000000 becomes 0x7800000000000000, or 0xF800000000000000 if
        // preferred.
        const uint64_t low = CSipHasher(m_salt0, m_salt1).WriteBytes(Span<const unsigned char>{hash.data(), hash.size()}).Write(static_cast<uint64_t>(peer)).Finalize() >> 1;
        return low | (uint64_t{preferred} << 63);
    }
    uint64_t operator()(const Announcement& ann) const { return ann.m_priority; }
};

/** The order of uint256 (byte-wise, first stored byte most significant), eight bytes at a time: a
 *  tree walk compares hashes at every level, and hashes that share their first bytes are the rule
 *  deep in the tree. */
int CompareHashes(const uint256& a, const uint256& b)
{
    for (size_t i = 0; i < uint256::size(); i += 8) {
        // Reading big-endian makes integer order agree with byte order: a hash starting 01 00 must
        // sort after one starting 00 FF, and 0x0100... is indeed greater than 0x00FF....
        const uint64_t x = ReadBE64(a.data() + i);
        const uint64_t y = ReadBE64(b.data() + i);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

struct ByPeer {};
using ByPeerView = std::tuple<NodeId, bool, const uint256&>;
struct ByPeerViewLess {
    bool operator()(const ByPeerView& a, const ByPeerView& b) const
    {
        if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
        // False sorts before true, so a peer's best candidates form one run at the end of its
        // range, which Requestable reads without passing the others.
        if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
        return CompareHashes(std::get<2>(a), std::get<2>(b)) < 0;
    }
};
// The view refers to the announcement's own hash to save a copy, so it must not outlive the
// announcement.
struct ByPeerViewExtractor {
    using result_type = ByPeerView;
    result_type operator()(const Announcement& ann) const
    {
        return ByPeerView{ann.m_peer_id, ann.GetState() == State::CANDIDATE_BEST, ann.m_hash};
    }
};

struct ByTxHash {};
using ByTxHashView = std::tuple<const uint256&, State, uint64_t>;
struct ByTxHashViewLess {
    bool operator()(const ByTxHashView& a, const ByTxHashView& b) const
    {
        if (const int c = CompareHashes(std::get<0>(a), std::get<0>(b))) return c < 0;
        if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
        return std::get<2>(a) < std::get<2>(b);
    }
};
class ByTxHashViewExtractor
{
    const PrioritySalt& m_salt;

public:
    explicit ByTxHashViewExtractor(const PrioritySalt& salt) : m_salt{salt} {}
    using result_type = ByTxHashView;
    result_type operator()(const Announcement& ann) const
    {
        // The priority only matters among ready candidates.
        const uint64_t prio = ann.GetState() == State::CANDIDATE_READY ? m_salt(ann) : 0;
        // A zero priority in the other states lets a lower_bound with priority 0 land on the first
        // announcement of a given hash and state.
        return ByTxHashView{ann.m_hash, ann.GetState(), prio};
    }
};

// Sorts pending events to the front, soonest first, and selectable candidates to the back, latest
// time last. SetTimePoint therefore only has to look at the two ends; completed announcements lie
// between them and are never due.
enum class TimeClass : uint8_t { TIME_FUTURE, TIME_NONE, TIME_PAST };
TimeClass GetTimeClass(State state)
{
    switch (state) {
    case State::CANDIDATE_DELAYED:
    case State::REQUESTED:
        return TimeClass::TIME_FUTURE;
    case State::COMPLETED:
        return TimeClass::TIME_NONE;
    default:
        return TimeClass::TIME_PAST;
    }
}

struct ByTime {};
using ByTimeView = std::pair<TimeClass, std::chrono::microseconds>;
struct ByTimeViewExtractor {
    using result_type = ByTimeView;
    result_type operator()(const Announcement& ann) const { return ByTimeView{GetTimeClass(ann.GetState()), ann.m_time}; }
};

using Index = boost::multi_index_container<
    Announcement,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<ByPeer>, ByPeerViewExtractor, ByPeerViewLess>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByTxHash>, ByTxHashViewExtractor, ByTxHashViewLess>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByTime>, ByTimeViewExtractor>>>;

template <typename Tag>
using Iter = typename Index::index<Tag>::type::iterator;

// Candidates are not counted here, as they are what remains of the total.
struct PeerInfo {
    size_t m_total{0};
    size_t m_completed{0};
    size_t m_requested{0};
    friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

// Counts again from scratch so that SanityCheck can compare. A peer without announcements gets no
// record here, which matches the running counters only because Erase drops a record that reaches
// zero.
std::unordered_map<NodeId, PeerInfo> RecomputePeerInfo(const Index& index)
{
    std::unordered_map<NodeId, PeerInfo> ret;
    for (const Announcement& ann : index) {
        PeerInfo& info = ret[ann.m_peer_id];
        ++info.m_total;
        info.m_requested += ann.GetState() == State::REQUESTED;
        info.m_completed += ann.GetState() == State::COMPLETED;
    }
    return ret;
}

// Tally of one hash, built by SanityCheck.
struct TxHashInfo {
    size_t m_candidate_delayed{0};
    size_t m_candidate_ready{0};
    size_t m_candidate_best{0};
    size_t m_requested{0};
    uint64_t m_priority_candidate_best{std::numeric_limits<uint64_t>::max()};
    uint64_t m_priority_best_candidate_ready{0};
    std::vector<NodeId> m_peers;
};

} // namespace

class TxRequestTracker::Impl
{
    SequenceNumber m_next_sequence{0};
    // Must be declared before m_index: the by-hash extractor inside the index keeps a reference to
    // it, so it has to be built first and destroyed last.
    const PrioritySalt m_salt;
    Index m_index;
    std::unordered_map<NodeId, PeerInfo> m_peerinfo;

    // A fixed salt makes priorities repeat from run to run. Otherwise the salt is random, so peers
    // cannot work out which of them will be preferred for a hash.
    static PrioritySalt MakeSalt(bool deterministic)
    {
        if (deterministic) return PrioritySalt{0, 0};
        return PrioritySalt{FastRandomContext().rand64(), FastRandomContext().rand64()};
    }

    /** Every removal passes here, so the per-peer counters stay exact. */
    template <typename Tag>
    Iter<Tag> Erase(Iter<Tag> it)
    {
        // The record is sure to exist, since each counted announcement keeps its peer's total
        // above zero.
        auto peerit = m_peerinfo.find(it->m_peer_id);
        peerit->second.m_completed -= it->GetState() == State::COMPLETED;
        peerit->second.m_requested -= it->GetState() == State::REQUESTED;
        if (--peerit->second.m_total == 0) m_peerinfo.erase(peerit);
        return m_index.get<Tag>().erase(it);
    }

    /** Every change of state or time passes here: counters off by the old state, on by the new. */
    template <typename Tag, typename Modifier>
    void Modify(Iter<Tag> it, Modifier modifier)
    {
        auto peerit = m_peerinfo.find(it->m_peer_id);
        peerit->second.m_completed -= it->GetState() == State::COMPLETED;
        peerit->second.m_requested -= it->GetState() == State::REQUESTED;
        // The announcement may move in all three orders, but the iterator still points to it, so
        // its new state can be read right after.
        m_index.get<Tag>().modify(it, std::move(modifier));
        peerit->second.m_completed += it->GetState() == State::COMPLETED;
        peerit->second.m_requested += it->GetState() == State::REQUESTED;
    }

    void SetState(Iter<ByTxHash> it, State state)
    {
        Modify<ByTxHash>(it, [state](Announcement& ann) { ann.SetState(state); });
    }

    /** How many delayed announcements of the same hash promotion looks past for its shortcut. */
    static constexpr int SHORTCUT_SKIP{4};

    void PromoteCandidateReady(Iter<ByTxHash> it)
    {
        Assert(it != m_index.get<ByTxHash>().end());
        Assume(it->GetState() == State::CANDIDATE_DELAYED);
        // Usually the hash has no ready, selected or requested announcement yet: then this one is
        // selected at once, with one change of state instead of two. Only a few delayed
        // announcements of the hash are stepped over to see that; with more, the general path
        // below decides.
        const auto& index = m_index.get<ByTxHash>();
        // With A and B delayed and C completed, promoting A steps over B, meets C and selects A
        // directly. Delayed announcements of the hash do not matter here because they cannot hold
        // the selection.
        auto it_later = std::next(it);
        for (int skipped = 0; skipped < SHORTCUT_SKIP && it_later != index.end() && it_later->m_hash == it->m_hash &&
                              it_later->GetState() == State::CANDIDATE_DELAYED;
             ++skipped) {
            ++it_later;
        }
        if (it_later == index.end() || it_later->m_hash != it->m_hash || it_later->GetState() == State::COMPLETED) {
            SetState(it, State::CANDIDATE_BEST);
            return;
        }
        // From here on the announcement stands behind all delayed ones of its hash, so its next
        // neighbour is a ready one of equal or higher priority, the selected one, a completed one
        // or another hash.
        SetState(it, State::CANDIDATE_READY);
        // The ready candidates of a hash sit by ascending priority just before the selected one,
        // so the neighbour decides whether this one takes over.
        auto it_next = std::next(it);
        if (it_next == m_index.get<ByTxHash>().end() || it_next->m_hash != it->m_hash ||
            it_next->GetState() == State::COMPLETED) {
            SetState(it, State::CANDIDATE_BEST);
        } else if (it_next->GetState() == State::CANDIDATE_BEST) {
            // With a best candidate of priority 12, a newcomer of 10 stays ready while one of 15
            // takes over. The old best steps down first, so the hash never has two. If the
            // neighbour is ready or requested, a selection already stands and the newcomer just
            // waits.
            if (m_salt(*it) > m_salt(*it_next)) {
                SetState(it_next, State::CANDIDATE_READY);
                SetState(it, State::CANDIDATE_BEST);
            }
        }
    }

    // Takes an announcement out of its present state and, if it was the selected one, hands the
    // selection on.
    void ChangeAndReselect(Iter<ByTxHash> it, State new_state)
    {
        Assume(new_state == State::COMPLETED || new_state == State::CANDIDATE_DELAYED);
        Assert(it != m_index.get<ByTxHash>().end());
        if (it->IsSelected() && it != m_index.get<ByTxHash>().begin()) {
            auto it_prev = std::prev(it);
            // The ready candidate with the highest priority sits directly before the selected one.
            // With ready priorities 5 and 9 before a request that completes, 9 becomes the best.
            // This must happen before the announcement changes state, as it then moves away from
            // that neighbour.
            if (it_prev->m_hash == it->m_hash && it_prev->GetState() == State::CANDIDATE_READY) {
                SetState(it_prev, State::CANDIDATE_BEST);
            }
        }
        SetState(it, new_state);
    }

    // Expects an announcement that is not completed itself. Completed ones sort last within a
    // hash, so a predecessor of the same hash is sure to be open, and looking at the two
    // neighbours settles the question.
    bool IsOnlyNonCompleted(Iter<ByTxHash> it) const
    {
        const auto& index = m_index.get<ByTxHash>();
        if (it != index.begin() && std::prev(it)->m_hash == it->m_hash) return false;
        const auto it_next = std::next(it);
        return it_next == index.end() || it_next->m_hash != it->m_hash || it_next->GetState() == State::COMPLETED;
    }

    /** Completes the announcement; false if that removed its whole hash (it was the last open one). */
    bool MakeCompleted(Iter<ByTxHash> it)
    {
        Assert(it != m_index.get<ByTxHash>().end());
        // True tells the caller that the announcement still exists, and DropPeer relies on that to
        // erase it.
        if (it->GetState() == State::COMPLETED) return true;
        if (IsOnlyNonCompleted(it)) {
            // The hash is copied because the loop erases the announcement it was read from. The
            // walk starts at the first announcement of the hash, so going forward removes them
            // all.
            const uint256 hash = it->m_hash;
            do {
                it = Erase<ByTxHash>(it);
            } while (it != m_index.get<ByTxHash>().end() && it->m_hash == hash);
            return false;
        }
        ChangeAndReselect(it, State::COMPLETED);
        return true;
    }

    // Brings all states in line with now. Each step moves an announcement out of the class at that
    // end of the order or removes it, so both loops finish.
    void SetTimePoint(std::chrono::microseconds now, std::vector<std::pair<NodeId, GenTxid>>* expired)
    {
        if (expired) expired->clear();
        // Due events sit at the front of the by-time order.
        while (!m_index.empty()) {
            const auto it = m_index.get<ByTime>().begin();
            if (it->GetState() == State::CANDIDATE_DELAYED && it->m_time <= now) {
                PromoteCandidateReady(m_index.project<ByTxHash>(it));
            } else if (it->GetState() == State::REQUESTED && it->m_time <= now) {
                // Recorded before completion, which may erase the announcement.
                if (expired) expired->emplace_back(it->m_peer_id, it->ToGenTxid());
                MakeCompleted(m_index.project<ByTxHash>(it));
            } else {
                // The soonest event is not due yet, or none is pending, so nothing behind it can
                // be due either.
                break;
            }
        }
        // A clock that went back leaves candidates at the end whose time is still ahead.
        while (!m_index.empty()) {
            const auto it = std::prev(m_index.get<ByTime>().end());
            if (it->IsSelectable() && it->m_time > now) {
                // If it was the best candidate, the next ready one is selected. Should that one's
                // time also lie ahead, a later round of this loop puts it back as well.
                ChangeAndReselect(m_index.project<ByTxHash>(it), State::CANDIDATE_DELAYED);
            } else {
                break;
            }
        }
    }

    /** Whether the peer of the delayed announcement `it` also holds the best candidate of its hash.
     *  Every later state sorts after the delayed ones, so the hash's best candidate, if any, follows
     *  `it` in the by-hash order behind only the hash's delayed and ready candidates; when none of
     *  those lie in between it is the very next announcement. */
    bool IsBestOfItsPeer(Iter<ByTxHash> it) const
    {
        const auto& index = m_index.get<ByTxHash>();
        const auto it_next = std::next(it);
        if (it_next == index.end() || it_next->m_hash != it->m_hash) return false;
        switch (it_next->GetState()) {
        case State::CANDIDATE_BEST: return it_next->m_peer_id == it->m_peer_id;
        case State::REQUESTED:
        case State::COMPLETED: return false;
        case State::CANDIDATE_DELAYED:
        case State::CANDIDATE_READY: break;
        }
        // Other candidates lie in between, so the by-peer order is asked directly.
        return m_index.get<ByPeer>().count(ByPeerView{it->m_peer_id, true, it->m_hash}) > 0;
    }

    const PeerInfo* FindPeer(NodeId peer) const
    {
        const auto it = m_peerinfo.find(peer);
        return it == m_peerinfo.end() ? nullptr : &it->second;
    }

public:
    explicit Impl(bool deterministic)
        : m_salt{MakeSalt(deterministic)},
          m_index(boost::make_tuple(
              boost::make_tuple(ByPeerViewExtractor(), ByPeerViewLess()),
              boost::make_tuple(ByTxHashViewExtractor(m_salt), ByTxHashViewLess()),
              boost::make_tuple(ByTimeViewExtractor(), std::less<ByTimeView>())))
    {
    }

    // A peer and a hash identify an announcement, so announcing the same hash once as txid and
    // once as wtxid counts as a duplicate.
    void AddAnnouncement(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime)
    {
        // The unique by-peer key includes the "is best" flag: emplace refuses a second announcement
        // of the pair that is not the best candidate, and the best one is looked for next to the
        // new announcement, so the by-peer order is searched once in the common case.
        const auto ret = m_index.get<ByPeer>().emplace(gtxid, peer, preferred, reqtime, m_next_sequence,
                                                       m_salt(gtxid.GetHash(), peer, preferred));
        if (!ret.second) return;
        if (IsBestOfItsPeer(m_index.project<ByTxHash>(ret.first))) {
            // Bypasses Erase because this announcement has not been counted in m_peerinfo yet.
            m_index.get<ByPeer>().erase(ret.first);
            return;
        }
        // Counted only once the announcement is sure to stay; a refused one uses up no sequence
        // number.
        ++m_peerinfo[peer].m_total;
        ++m_next_sequence;
    }

    void MarkRequested(NodeId peer, const uint256& hash, std::chrono::microseconds expiry)
    {
        // The usual case is a best candidate that Requestable has just reported. It is already the
        // selected one, so no other announcement has to give way.
        auto it = m_index.get<ByPeer>().find(ByPeerView{peer, true, hash});
        if (it == m_index.get<ByPeer>().end()) {
            it = m_index.get<ByPeer>().find(ByPeerView{peer, false, hash});
            // Unknown, already requested and completed announcements are left untouched.
            if (it == m_index.get<ByPeer>().end() || (it->GetState() != State::CANDIDATE_DELAYED &&
                                                      it->GetState() != State::CANDIDATE_READY)) {
                return;
            }
            // The hash's currently selected announcement, if any, gives way.
            auto it_old = m_index.get<ByTxHash>().lower_bound(ByTxHashView{hash, State::CANDIDATE_BEST, 0});
            // Finds the selected announcement if there is one; otherwise it lands on a completed
            // one, on another hash or at the end.
            if (it_old != m_index.get<ByTxHash>().end() && it_old->m_hash == hash) {
                if (it_old->GetState() == State::CANDIDATE_BEST) {
                    SetState(it_old, State::CANDIDATE_READY);
                } else if (it_old->GetState() == State::REQUESTED) {
                    // Uses plain SetState instead of MakeCompleted, which would select another
                    // ready candidate just as this announcement takes over the selection.
                    SetState(it_old, State::COMPLETED);
                }
            }
        }
        // State and time change in one step because both are part of the by-time key.
        Modify<ByPeer>(it, [expiry](Announcement& ann) {
            ann.SetState(State::REQUESTED);
            ann.m_time = expiry;
        });
    }

    void MarkResponded(NodeId peer, const uint256& hash)
    {
        // Requested announcements are stored under the false flag, so that key is tried first. The
        // pair exists under one of the two keys at most. A candidate is completed as well, even if
        // no request was sent to the peer.
        auto it = m_index.get<ByPeer>().find(ByPeerView{peer, false, hash});
        if (it == m_index.get<ByPeer>().end()) it = m_index.get<ByPeer>().find(ByPeerView{peer, true, hash});
        if (it != m_index.get<ByPeer>().end()) MakeCompleted(m_index.project<ByTxHash>(it));
    }

    void DropTx(const uint256& hash)
    {
        // Delayed is the lowest state, so this is the start of the hash's range. All of it goes,
        // so there is nothing to reselect.
        auto it = m_index.get<ByTxHash>().lower_bound(ByTxHashView{hash, State::CANDIDATE_DELAYED, 0});
        while (it != m_index.get<ByTxHash>().end() && it->m_hash == hash) it = Erase<ByTxHash>(it);
    }

    void DropPeer(NodeId peer)
    {
        auto& index = m_index.get<ByPeer>();
        auto it = index.lower_bound(ByPeerView{peer, false, uint256{}});
        while (it != index.end() && it->m_peer_id == peer) {
            // Completing may reselect or erase other peers' announcements of the same hash, and
            // moves this one within the peer's range; its successor is unaffected.
            auto it_next = std::next(it);
            // A successor that belongs to another peer may be erased when completing removes a
            // whole hash, so it is replaced by the end iterator. One of the same peer has a
            // different hash and survives.
            if (it_next != index.end() && it_next->m_peer_id != peer) it_next = index.end();
            // On false the announcement is already gone along with its hash, and the iterator must
            // not be used again.
            if (MakeCompleted(m_index.project<ByTxHash>(it))) Erase<ByPeer>(it);
            it = it_next;
        }
    }

    std::vector<GenTxid> Requestable(NodeId peer, std::chrono::microseconds now,
                                     std::vector<std::pair<NodeId, GenTxid>>* expired)
    {
        // Must come first: it is what turns due announcements into best candidates.
        SetTimePoint(now, expired);
        std::vector<const Announcement*> selected;
        auto it = m_index.get<ByPeer>().lower_bound(ByPeerView{peer, true, uint256{}});
        while (it != m_index.get<ByPeer>().end() && it->m_peer_id == peer && it->GetState() == State::CANDIDATE_BEST) {
            // The pointers stay valid because nothing below changes the index. States do not
            // change either, so asking again at the same time gives the same list until the caller
            // reports a request.
            selected.push_back(&*it);
            ++it;
        }
        // Restores the order of announcement, since the by-peer order sorts by hash.
        std::sort(selected.begin(), selected.end(),
                  [](const Announcement* a, const Announcement* b) { return a->m_sequence_no < b->m_sequence_no; });
        std::vector<GenTxid> ret;
        ret.reserve(selected.size());
        for (const Announcement* ann : selected) ret.push_back(ann->ToGenTxid());
        return ret;
    }

    // Appends to peers without clearing it, and includes a peer with a request in flight.
    // Completed announcements come last, so the walk can stop at the first one.
    void CandidatePeers(const uint256& hash, std::vector<NodeId>& peers) const
    {
        auto it = m_index.get<ByTxHash>().lower_bound(ByTxHashView{hash, State::CANDIDATE_DELAYED, 0});
        while (it != m_index.get<ByTxHash>().end() && it->m_hash == hash && it->GetState() != State::COMPLETED) {
            peers.push_back(it->m_peer_id);
            ++it;
        }
    }

    size_t InFlightCount(NodeId peer) const
    {
        const PeerInfo* info = FindPeer(peer);
        return info ? info->m_requested : 0;
    }
    size_t CandidateCount(NodeId peer) const
    {
        const PeerInfo* info = FindPeer(peer);
        // Of 7 announcements with 2 completed and 1 requested, 4 are candidates: delayed, ready or
        // best.
        return info ? info->m_total - info->m_completed - info->m_requested : 0;
    }
    size_t Count(NodeId peer) const
    {
        const PeerInfo* info = FindPeer(peer);
        return info ? info->m_total : 0;
    }
    size_t Size() const { return m_index.size(); }

    uint64_t ComputePriority(const uint256& hash, NodeId peer, bool preferred) const
    {
        return m_salt(hash, peer, preferred);
    }

    // Checks the rules the other methods rely on by going through the whole index.
    void SanityCheck() const
    {
        Assert(m_peerinfo == RecomputePeerInfo(m_index));

        std::map<uint256, TxHashInfo> table;
        for (const Announcement& ann : m_index) {
            Assert(ann.m_priority == m_salt(ann.m_hash, ann.m_peer_id, ann.m_preferred));
            TxHashInfo& entry = table[ann.m_hash];
            switch (ann.GetState()) {
            case State::CANDIDATE_DELAYED: ++entry.m_candidate_delayed; break;
            case State::CANDIDATE_READY:
                ++entry.m_candidate_ready;
                entry.m_priority_best_candidate_ready = std::max(entry.m_priority_best_candidate_ready, m_salt(ann));
                break;
            case State::CANDIDATE_BEST:
                ++entry.m_candidate_best;
                entry.m_priority_candidate_best = m_salt(ann);
                break;
            case State::REQUESTED: ++entry.m_requested; break;
            case State::COMPLETED: break;
            }
            entry.m_peers.push_back(ann.m_peer_id);
        }
        for (auto& [hash, info] : table) {
            // A hash must not be left with completed announcements only; MakeCompleted removes it
            // at that point.
            Assert(info.m_candidate_delayed + info.m_candidate_ready + info.m_candidate_best + info.m_requested > 0);
            Assert(info.m_candidate_best + info.m_requested <= 1);
            if (info.m_candidate_ready > 0) {
                // Ready candidates wait behind a selected announcement; without one, nothing would
                // be requested for the hash.
                Assert(info.m_candidate_best + info.m_requested == 1);
                if (info.m_candidate_best > 0) {
                    Assert(info.m_priority_candidate_best >= info.m_priority_best_candidate_ready);
                }
            }
            std::sort(info.m_peers.begin(), info.m_peers.end());
            // The unique by-peer key alone would allow a pair twice, once as best and once not, so
            // duplicate peers are looked for here.
            Assert(std::adjacent_find(info.m_peers.begin(), info.m_peers.end()) == info.m_peers.end());
        }
    }

    // Holds right after Requestable was called with the same now. An announcement added since then
    // may be overdue and still delayed.
    void PostGetRequestableSanityCheck(std::chrono::microseconds now) const
    {
        for (const Announcement& ann : m_index) {
            if (ann.IsWaiting()) {
                Assert(ann.m_time > now);
            } else if (ann.IsSelectable()) {
                Assert(ann.m_time <= now);
            }
        }
    }
};

TxRequestTracker::TxRequestTracker(bool deterministic) : m_impl{std::make_unique<Impl>(deterministic)} {}
// Defined here because destroying m_impl needs the full definition of Impl.
TxRequestTracker::~TxRequestTracker() = default;

void TxRequestTracker::AddAnnouncement(NodeId peer, const GenTxid& gtxid, bool preferred, std::chrono::microseconds reqtime)
{
    m_impl->AddAnnouncement(peer, gtxid, preferred, reqtime);
}
void TxRequestTracker::MarkRequested(NodeId peer, const uint256& hash, std::chrono::microseconds expiry)
{
    m_impl->MarkRequested(peer, hash, expiry);
}
void TxRequestTracker::MarkResponded(NodeId peer, const uint256& hash) { m_impl->MarkResponded(peer, hash); }
void TxRequestTracker::DropTx(const uint256& hash) { m_impl->DropTx(hash); }
void TxRequestTracker::DropPeer(NodeId peer) { m_impl->DropPeer(peer); }
std::vector<GenTxid> TxRequestTracker::Requestable(NodeId peer, std::chrono::microseconds now,
                                                   std::vector<std::pair<NodeId, GenTxid>>* expired)
{
    return m_impl->Requestable(peer, now, expired);
}
void TxRequestTracker::CandidatePeers(const uint256& hash, std::vector<NodeId>& peers) const
{
    m_impl->CandidatePeers(hash, peers);
}
size_t TxRequestTracker::InFlightCount(NodeId peer) const { return m_impl->InFlightCount(peer); }
size_t TxRequestTracker::CandidateCount(NodeId peer) const { return m_impl->CandidateCount(peer); }
size_t TxRequestTracker::Count(NodeId peer) const { return m_impl->Count(peer); }
size_t TxRequestTracker::Size() const { return m_impl->Size(); }
uint64_t TxRequestTracker::ComputePriority(const uint256& hash, NodeId peer, bool preferred) const
{
    return m_impl->ComputePriority(hash, peer, preferred);
}
void TxRequestTracker::SanityCheck() const { m_impl->SanityCheck(); }
void TxRequestTracker::PostGetRequestableSanityCheck(std::chrono::microseconds now) const
{
    m_impl->PostGetRequestableSanityCheck(now);
}
