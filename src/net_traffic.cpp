// Byte totals and the daily upload budget. A cycle starts with the first byte sent after the
// previous one ended; cycles are not aligned to days.

#include <net.h>

#include <consensus/weight_limit.h>
#include <kernel/chainparams.h>
#include <util/time.h>

namespace {
std::chrono::seconds NowSeconds() { return std::chrono::seconds{GetTimeSeconds()}; }
} // namespace

void CConnman::RecordBytesRecv(uint64_t bytes) { m_total_bytes_recv += bytes; }

void CConnman::RecordBytesSent(uint64_t bytes)
{
    LOCK(m_traffic_mutex);
    m_total_bytes_sent += bytes;
    const auto now = NowSeconds();
    if (m_cycle_start + MAX_UPLOAD_TIMEFRAME < now) {
        m_cycle_start = now;
        m_cycle_bytes_sent = bytes;
    } else {
        m_cycle_bytes_sent += bytes;
    }
}

uint64_t CConnman::GetTotalBytesRecv() const { return m_total_bytes_recv; }

uint64_t CConnman::GetTotalBytesSent() const
{
    LOCK(m_traffic_mutex);
    return m_total_bytes_sent;
}

uint64_t CConnman::GetMaxOutboundTarget() const
{
    LOCK(m_traffic_mutex);
    return m_max_upload_target;
}

void CConnman::SetMaxOutboundTarget(uint64_t limit)
{
    LOCK(m_traffic_mutex);
    m_max_upload_target = limit;
}

std::chrono::seconds CConnman::GetMaxOutboundTimeframe() const { return MAX_UPLOAD_TIMEFRAME; }

std::chrono::seconds CConnman::TimeLeftInCycle() const
{
    if (m_max_upload_target == 0) return std::chrono::seconds{0};
    if (m_cycle_start == std::chrono::seconds{0}) return MAX_UPLOAD_TIMEFRAME;
    const auto end = m_cycle_start + MAX_UPLOAD_TIMEFRAME;
    const auto now = NowSeconds();
    return end < now ? std::chrono::seconds{0} : end - now;
}

std::chrono::seconds CConnman::GetMaxOutboundTimeLeftInCycle() const
{
    LOCK(m_traffic_mutex);
    return TimeLeftInCycle();
}

uint64_t CConnman::GetOutboundTargetBytesLeft() const
{
    LOCK(m_traffic_mutex);
    if (m_max_upload_target == 0) return 0;
    return m_max_upload_target > m_cycle_bytes_sent ? m_max_upload_target - m_cycle_bytes_sent : 0;
}

bool CConnman::OutboundTargetReached(bool historical_block_serving_limit) const
{
    LOCK(m_traffic_mutex);
    if (m_max_upload_target == 0) return false;
    if (!historical_block_serving_limit) return m_cycle_bytes_sent >= m_max_upload_target;
    // Room kept for relaying the new blocks expected in the rest of the cycle, sized by the
    // base block-weight limit rather than the current one.
    const uint64_t block_size = BlockWeightLimits{FLEX_WEIGHT_START}.max_protocol_message_length;
    const uint64_t spacing = static_cast<uint64_t>(m_params.GetConsensus().nTargetBlockSpacing);
    const uint64_t reserve = static_cast<uint64_t>(TimeLeftInCycle().count()) / spacing * block_size;
    return reserve >= m_max_upload_target || m_cycle_bytes_sent >= m_max_upload_target - reserve;
}
