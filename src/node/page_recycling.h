#ifndef HALMIRET_NODE_PAGE_RECYCLING_H
#define HALMIRET_NODE_PAGE_RECYCLING_H

// PageRecyclingChoice: whether the block writer gives back the pages of the records behind it,
// chosen by what each way costs the writer now. Giving pages back makes the next records reuse
// pages freed moments ago; that pays only while the system's new pages are dear (in a virtual
// machine whose host took them back, each is zeroed again first) and costs the write-back and
// the system calls when they are cheap. Which state holds changes with the machine, so the cost
// of both ways is measured as the records are written, in phases of a few records in one way:
// the cheaper way runs, the other must be cheaper by a margin to take over, and now and then a
// phase of the other way refreshes what it costs.
//
// Thread-safe: every member takes the choice's own mutex, under which no other lock is taken.
// Records written by several threads at once count in the phase of the way they were written in.

#include <util/sync.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace node {

class PageRecyclingChoice
{
public:
    //! Records written in one way before its cost counts and the way is chosen again.
    static constexpr size_t PHASE_RECORDS{8};
    //! Phases in the chosen way before one measures the other way anew: the fewest after a
    //! change of way, twice as many after each check that kept the way, up to the most. A check
    //! costs what the dearer way costs more, so a settled state is checked rarely; a turn to
    //! dear pages shows in the chosen way's own cost at once.
    static constexpr size_t CHECK_AFTER_PHASES_MIN{16};
    static constexpr size_t CHECK_AFTER_PHASES_MAX{64};
    //! The other way takes over when it costs at most this share of the chosen one (in %).
    static constexpr uint64_t SWITCH_BELOW_PERCENT{90};

    /** Whether the next record written gives back the pages behind it. */
    [[nodiscard]] bool Recycles() const LOCKS_EXCLUDED(m_mutex);
    /** Counts what a record cost the thread that wrote it: `cpu` for its `bytes`, written with
     *  pages given back (`recycled`) or not. A record written in the way that no longer runs
     *  (another thread changed it meanwhile) is left out. */
    void Note(bool recycled, std::chrono::nanoseconds cpu, uint64_t bytes) LOCKS_EXCLUDED(m_mutex);

private:
    struct Cost {
        uint64_t cpu_ns{0};
        uint64_t bytes{0};
    };
    //! Ends the phase just measured and picks the way of the next one.
    void EndPhase() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    //! Runs `recycling` from now on, checking the other way after the fewest phases.
    void Choose(bool recycling) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    //! Whether cost `a` is below SWITCH_BELOW_PERCENT of cost `b`.
    static bool ClearlyCheaper(const Cost& a, const Cost& b);

    mutable Mutex m_mutex;
    //! The way that runs now. A start writes plainly: one phase of each way then chooses.
    bool m_recycling GUARDED_BY(m_mutex){false};
    //! The way chosen by the costs, which the phase now running may only check against.
    bool m_chosen GUARDED_BY(m_mutex){false};
    Cost m_phase GUARDED_BY(m_mutex);
    size_t m_phase_records GUARDED_BY(m_mutex){0};
    //! Phases run in the chosen way since the other was last measured.
    size_t m_phases_chosen GUARDED_BY(m_mutex){0};
    size_t m_check_after GUARDED_BY(m_mutex){CHECK_AFTER_PHASES_MIN};
    //! The latest phase's cost of each way (plain, recycled); none measured yet is empty.
    std::array<Cost, 2> m_latest GUARDED_BY(m_mutex){};
};

} // namespace node

#endif // HALMIRET_NODE_PAGE_RECYCLING_H
