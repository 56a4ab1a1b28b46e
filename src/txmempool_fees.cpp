// The memory pool's moving fee floors: the rolling minimum fee and the dynamic dust fee rate.

#include <txmempool.h>

#include <kernel/cs_main.h>
#include <policy/fees.h>
#include <util/logging.h>
#include <util/time.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
// Half-lives of the rolling minimum fee by how full the pool is.
constexpr double ROLLING_FEE_HALFLIFE{60 * 60 * 12};
// The rate decays only when more than this many seconds passed since its last decay.
constexpr int64_t ROLLING_FEE_DECAY_INTERVAL{10};
constexpr double DUST_ESTIMATE_THRESHOLD{0.8};

CAmount RoundedRate(double rate)
{
    return static_cast<CAmount>(std::llround(rate));
}
} // namespace

CFeeRate CTxMemPool::RollingMinFeeRate(uint64_t sizelimit) const
{
    LOCK(cs);
    if (!m_block_since_last_fee_bump || m_rolling_minimum_fee_rate == 0) {
        return CFeeRate{RoundedRate(m_rolling_minimum_fee_rate)};
    }
    const int64_t now = GetTimeSeconds();
    if (now > m_last_rolling_fee_update + ROLLING_FEE_DECAY_INTERVAL) {
        double halflife = ROLLING_FEE_HALFLIFE;
        const uint64_t usage = DynamicMemoryUsage();
        if (usage < sizelimit / 4) {
            halflife /= 4;
        } else if (usage < sizelimit / 2) {
            halflife /= 2;
        }
        m_rolling_minimum_fee_rate /= std::pow(2.0, static_cast<double>(now - m_last_rolling_fee_update) / halflife);
        m_last_rolling_fee_update = now;
        if (m_rolling_minimum_fee_rate < static_cast<double>(m_opts.incremental_relay_feerate.GetFeePerK()) * 0.5) {
            m_rolling_minimum_fee_rate = 0;
            return CFeeRate{0};
        }
    }
    return std::max(CFeeRate{RoundedRate(m_rolling_minimum_fee_rate)}, m_opts.incremental_relay_feerate);
}

void CTxMemPool::RaiseRollingMinimumFee(const CFeeRate& rate)
{
    if (static_cast<double>(rate.GetFeePerK()) > m_rolling_minimum_fee_rate) {
        m_rolling_minimum_fee_rate = static_cast<double>(rate.GetFeePerK());
        m_block_since_last_fee_bump = false;
    }
}

CTxMemPool::Options CTxMemPool::CopyOptions() const
{
    LOCK(cs);
    return m_opts;
}

void CTxMemPool::UpdateOptions(const std::function<void(Options&)>& change)
{
    LOCK(cs);
    change(m_opts);
    m_dust_relay_fee_per_k.store(m_opts.dust_relay_feerate.GetFeePerK());
}

bool CTxMemPool::UpdateOptionsAndTrim(const std::function<void(Options&)>& change, const std::function<void()>& trim)
{
    LOCK2(::cs_main, cs);
    const int64_t size_before = m_opts.max_size_bytes;
    const int64_t expiry_before = m_opts.expiry;
    UpdateOptions(change);
    if (m_opts.max_size_bytes >= size_before && m_opts.expiry >= expiry_before) return false;
    trim();
    return true;
}

void CTxMemPool::UpdateDynamicDustFeerate()
{
    // The mode may be changed by the interface while this runs on the scheduler: read it once,
    // under the lock, and estimate outside it.
    int32_t target;
    int32_t multiplier;
    CBlockPolicyEstimator* estimator;
    {
        LOCK(cs);
        target = m_opts.dust_relay_target;
        multiplier = m_opts.dust_relay_multiplier;
        estimator = m_opts.estimator;
    }
    CAmount base{0};
    if (target < 0) {
        if (estimator) {
            base = estimator->estimateRawFee(-target, DUST_ESTIMATE_THRESHOLD, FeeEstimateHorizon::HORIZON_LONG)
                       .GetFeePerK();
        }
    } else if (target > 0) {
        LOCK(cs);
        int64_t budget = int64_t{target} * 1'000;
        for (const CTxMemPoolEntry& entry : mapTx.get<by_ancestor_feerate>()) {
            budget -= entry.GetTxSize();
            if (budget <= 0) {
                base = static_cast<CAmount>(__int128{entry.GetFee()} * 1000 / entry.GetTxSize());
                break;
            }
        }
    }
    // 128 bits with saturation: a large estimate times a large multiplier must not wrap.
    const __int128 scaled = __int128{base} * multiplier / 1000;
    CFeeRate rate{static_cast<CAmount>(std::clamp<__int128>(scaled, std::numeric_limits<CAmount>::min(),
                                                           std::numeric_limits<CAmount>::max()))};
    LOCK(cs);
    if (rate < m_opts.dust_relay_feerate_floor) rate = m_opts.dust_relay_feerate_floor;
    if (rate == m_opts.dust_relay_feerate) return;
    LogDebug(VLLog::LogFlags::MEMPOOL, "Updating dust feerate to %s\n", rate.Format(FeeEstimateMode::TOKEN_VB));
    m_opts.dust_relay_feerate = rate;
    m_dust_relay_fee_per_k.store(rate.GetFeePerK());
}
