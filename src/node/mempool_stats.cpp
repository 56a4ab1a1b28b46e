/*
 * Keeps a time series of the pool's transaction count, memory use and minimum fee, and returns it
 * as JSON. New values either extend the series or overwrite its newest sample, and after a hundred
 * appends the oldest samples are dropped if the memory target is exceeded. m_mutex guards the
 * series; AddSample holds it while it calls Thin, which takes it again through StoreMemoryUsage,
 * so it has to allow re-entry.
 */
#include <node/mempool_stats.h>

#include <coins/coin.h>
#include <common/args.h>
#include <util/time.h>
#include <util/tinyformat.h>

#include <algorithm>

namespace {
constexpr uint64_t SAMPLE_BYTES{sizeof(MempoolStatsSample)};
static_assert(SAMPLE_BYTES == 32);
constexpr uint64_t MIN_SAMPLE_SPACING{2};
constexpr uint64_t THINNING_INTERVAL{100};
} // namespace

MempoolStatsRecorder& MempoolStatsRecorder::Instance()
{
    static MempoolStatsRecorder recorder;
    return recorder;
}

void MempoolStatsRecorder::SetMemoryTarget(uint64_t bytes)
{
    // Zero switches recording off; samples already kept stay stored, though Samples gives none
    // while disabled. A smaller target takes effect at the next thinning.
    m_enabled = bytes != 0;
    LOCK(m_mutex);
    m_memory_target = bytes;
}

uint64_t MempoolStatsRecorder::StoreMemoryUsage() const
{
    LOCK(m_mutex);
    return MallocUsage(m_samples.capacity() * SAMPLE_BYTES);
}

void MempoolStatsRecorder::Thin()
{
    if (m_samples.capacity() > 0 && StoreMemoryUsage() > m_memory_target && m_samples.size() > 1) {
        m_samples.shrink_to_fit();
        const uint64_t usage = StoreMemoryUsage();
        if (usage > m_memory_target) {
            // Rounds up to whole samples: 90 bytes over the target gives (90 + 31) / 32 = 3 to
            // drop. The cap below keeps the newest sample, which AddSample compares with.
            const uint64_t excess = (usage - m_memory_target + SAMPLE_BYTES - 1) / SAMPLE_BYTES;
            const uint64_t drop = std::min<uint64_t>(excess, m_samples.size() - 1);
            m_samples.erase(m_samples.begin(), m_samples.begin() + static_cast<std::ptrdiff_t>(drop));
        }
    }
    // Erasing leaves the capacity as it was, and usage is measured by capacity, so the space is
    // given back here.
    m_samples.shrink_to_fit();
    m_count_since_thinning = 0;
}

void MempoolStatsRecorder::AddSample(int64_t tx_count, int64_t dyn_mem_usage, int64_t min_fee_per_k)
{
    if (!m_enabled) return;
    const auto now = static_cast<uint64_t>(GetTimeSeconds());
    LOCK(m_mutex);
    if (m_start_time == 0) m_start_time = now;
    // Too soon after the newest sample (or with a clock that went back), the change takes the
    // newest sample's place rather than being lost: otherwise the last change of a burst would
    // never be seen until the pool changed again.
    if (!m_samples.empty() && m_start_time + m_samples.back().m_time_delta + MIN_SAMPLE_SPACING >= now) {
        MempoolStatsSample& newest = m_samples.back();
        if (newest.m_tx_count == tx_count && newest.m_dyn_mem_usage == dyn_mem_usage &&
            newest.m_min_fee_per_k == min_fee_per_k) {
            return;
        }
        newest.m_tx_count = tx_count;
        newest.m_dyn_mem_usage = dyn_mem_usage;
        newest.m_min_fee_per_k = min_fee_per_k;
        samples_changed();
        return;
    }
    if (m_samples.size() == m_samples.capacity()) m_samples.reserve(std::max<size_t>(1, m_samples.capacity() * 2));
    m_samples.push_back({static_cast<uint32_t>(now - m_start_time), tx_count, dyn_mem_usage, min_fee_per_k});
    if (++m_count_since_thinning >= THINNING_INTERVAL) Thin();
    samples_changed();
}

std::vector<MempoolStatsSample> MempoolStatsRecorder::Samples(uint64_t& from, uint64_t& to) const
{
    if (!m_enabled) return {};
    LOCK(m_mutex);
    if (m_samples.empty()) return {};
    const auto time_of = [&](const MempoolStatsSample& s)
                             EXCLUSIVE_LOCKS_REQUIRED(m_mutex) { return m_start_time + s.m_time_delta; };
    auto begin = m_samples.begin();
    auto end = m_samples.end();
    // Both zero mean the whole series. For samples at 100, 103, 106 and 109, from 103 and to 106
    // set begin at 103 and end at 109, which is itself excluded.
    if (from != 0 || to != 0) {
        bool placed{false};
        for (auto it = m_samples.begin(); it != m_samples.end(); ++it) {
            if (!placed && time_of(*it) >= from) {
                begin = it;
                placed = true;
            } else if (time_of(*it) > to) {
                end = it;
                break;
            }
        }
    }
    if (begin >= end) return {};
    from = time_of(*begin);
    to = time_of(*(end - 1));
    return {begin, end};
}

void AddStatsOptions(ArgsManager& args)
{
    args.AddArg("-statsenable", "Enable statistics (default: 1 for GUI, 0 otherwise)", ArgsManager::ANY_VALUE,
                OptionsCategory::STATISTIC);
    args.AddArg("-statsmaxmemorytarget=<n>",
                tinyformat::FormatToString("Set the memory limit target for statistics in bytes (default: %u)",
                                           DEFAULT_STATS_MAX_MEMORY_TARGET),
                ArgsManager::ANY_VALUE, OptionsCategory::STATISTIC);
}

bool ApplyStatsOptions(const ArgsManager& args)
{
    // Without the option the recorder is left as it is; a target of 0 keeps it off even with the
    // option set.
    if (args.GetBoolValue("-statsenable", false)) {
        MempoolStatsRecorder::Instance().SetMemoryTarget(static_cast<uint64_t>(
            args.GetIntValue("-statsmaxmemorytarget", static_cast<int64_t>(DEFAULT_STATS_MAX_MEMORY_TARGET))));
    }
    return true;
}

UniValue MempoolStatsToJSON(const MempoolStatsRecorder& recorder)
{
    uint64_t from{0};
    uint64_t to{0};
    const std::vector<MempoolStatsSample> samples = recorder.Samples(from, to);
    UniValue result{UniValue::VOBJ};
    result.AppendField("time_from", UniValue{from});
    result.AppendField("time_to", UniValue{to});
    UniValue list{UniValue::VARR};
    for (const MempoolStatsSample& s : samples) {
        UniValue entry{UniValue::VARR};
        // Seconds since the recorder's start time, not since time_from: with a start of 1000 and
        // older samples dropped, a first entry of 300 goes with a time_from of 1300.
        entry.Append(UniValue{uint64_t{s.m_time_delta}});
        entry.Append(UniValue{s.m_tx_count});
        entry.Append(UniValue{s.m_dyn_mem_usage});
        entry.Append(UniValue{s.m_min_fee_per_k});
        list.Append(std::move(entry));
    }
    result.AppendField("samples", std::move(list));
    return result;
}
