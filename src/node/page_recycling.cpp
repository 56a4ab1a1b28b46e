#include <node/page_recycling.h>

#include <algorithm>

namespace node {

bool PageRecyclingChoice::Recycles() const
{
    LOCK(m_mutex);
    return m_recycling;
}

void PageRecyclingChoice::Note(bool recycled, std::chrono::nanoseconds cpu, uint64_t bytes)
{
    LOCK(m_mutex);
    if (recycled != m_recycling || cpu.count() <= 0) return;
    m_phase.cpu_ns += static_cast<uint64_t>(cpu.count());
    m_phase.bytes += bytes;
    if (++m_phase_records >= PHASE_RECORDS) EndPhase();
}

bool PageRecyclingChoice::ClearlyCheaper(const Cost& a, const Cost& b)
{
    if (a.bytes == 0 || b.bytes == 0) return false;
    // In floating point: a phase's nanoseconds times another's bytes overflow 64 bits soon.
    return static_cast<double>(a.cpu_ns) * static_cast<double>(b.bytes) * 100.0 <
           static_cast<double>(b.cpu_ns) * static_cast<double>(a.bytes) * static_cast<double>(SWITCH_BELOW_PERCENT);
}

void PageRecyclingChoice::EndPhase()
{
    m_latest[m_recycling] = m_phase;
    m_phase = {};
    m_phase_records = 0;
    const bool other = !m_chosen;
    if (m_recycling == other) {
        // The other way was just measured anew.
        if (ClearlyCheaper(m_latest[other], m_latest[m_chosen])) {
            Choose(other);
        } else {
            m_recycling = m_chosen;
            m_phases_chosen = 0;
            m_check_after = std::min(2 * m_check_after, CHECK_AFTER_PHASES_MAX);
        }
    } else if (m_latest[other].bytes == 0 || ++m_phases_chosen >= m_check_after) {
        m_recycling = other;
    } else if (ClearlyCheaper(m_latest[other], m_latest[m_chosen])) {
        // The chosen way got dearer than the other was when last measured: the machine's state
        // changed, and waiting for the next check would pay the dear way for many phases.
        Choose(other);
    }
}

void PageRecyclingChoice::Choose(bool recycling)
{
    m_chosen = recycling;
    m_recycling = recycling;
    m_phases_chosen = 0;
    m_check_after = CHECK_AFTER_PHASES_MIN;
}

} // namespace node
