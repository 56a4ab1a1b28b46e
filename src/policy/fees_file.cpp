// Reading and writing "fee_estimates.dat"; the layout is in policy/fees_file.h.

#include <policy/fees_file.h>

#include <policy/fees.h>
#include <policy/fees_stats.h>
#include <util/fs_helpers.h>
#include <util/logging.h>
#include <util/serialize.h>
#include <util/streams.h>
#include <util/tinyformat.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace {

void WriteDouble(AutoFile& file, double value)
{
    file << DoubleToBits(value);
}

void WriteDoubles(AutoFile& file, const std::vector<double>& values)
{
    WriteCompactSize(file, values.size());
    for (double v : values) WriteDouble(file, v);
}

/** A table held bucket by bucket ([bucket × periods + period]), written period by period. */
void WriteTable(AutoFile& file, const std::vector<double>& table, size_t periods)
{
    // Zero periods gives zero buckets instead of a division by zero. With 2 periods and 3 buckets,
    // memory holds b0p0 b0p1 b1p0 b1p1 b2p0 b2p1, and the file gets 2, then 3 b0p0 b1p0 b2p0, then
    // 3 b0p1 b1p1 b2p1.
    const size_t num_buckets = periods ? table.size() / periods : 0;
    WriteCompactSize(file, periods);
    for (size_t p = 0; p < periods; ++p) {
        WriteCompactSize(file, num_buckets);
        for (size_t b = 0; b < num_buckets; ++b) WriteDouble(file, table[b * periods + p]);
    }
}

/** The inverse of WriteTable's reordering. */
std::vector<double> BucketMajor(const std::vector<std::vector<double>>& rows, size_t num_buckets)
{
    // Relies on the rows holding num_buckets values each, which ReadDoubles has enforced; a
    // shorter row would be read past its end. With 24 rows, bucket 2 of period 5 lands at 2 × 24 +
    // 5 = 53.
    std::vector<double> table(rows.size() * num_buckets);
    for (size_t p = 0; p < rows.size(); ++p) {
        for (size_t b = 0; b < num_buckets; ++b) table[b * rows.size() + p] = rows[p][b];
    }
    return table;
}

double ReadDouble(AutoFile& file)
{
    // Accepts infinities and NaN, so callers have to filter: ReadFiniteDouble does it for lists
    // and boundaries, and the decay gets its own range test.
    uint64_t bits;
    file >> bits;
    return DoubleFromBits(bits);
}

/** A stored average or boundary: anything non-finite would poison every estimate made from it. */
double ReadFiniteDouble(AutoFile& file)
{
    const double value = ReadDouble(file);
    if (!std::isfinite(value)) throw std::runtime_error("Corrupt estimates file. Values must be finite numbers");
    return value;
}

/** A list that must hold exactly `count` doubles; the count is checked before any storage is
 *  taken for it. */
std::vector<double> ReadDoubles(AutoFile& file, uint64_t count, const char* mismatch)
{
    if (ReadCompactSize(file) != count) throw std::runtime_error(mismatch);
    std::vector<double> values;
    values.reserve(count);
    for (uint64_t i = 0; i < count; ++i) values.push_back(ReadFiniteDouble(file));
    return values;
}

/** Decayed sums and counts only ever shrink towards zero; a negative one cannot come from tracking. */
void RequireNonNegative(const std::vector<double>& values)
{
    // Must follow the finite check, because NaN compares false here and would slip through. A
    // stored -0.0 passes as zero.
    for (double v : values) {
        if (v < 0) throw std::runtime_error("Corrupt estimates file. Averages must not be negative");
    }
}

/**
 * A bucket's average rate is its rate sum over its count. No accepted transaction pays more than
 * the whole money supply per kvB, and the wallet pays by these averages, so a file claiming more is
 * refused rather than believed. The absolute slack covers a count that has decayed below the
 * smallest normal double a little before its sum has.
 */
void RequireAveragesBelowMoneyLimit(const std::vector<double>& sums, const std::vector<double>& counts)
{
    constexpr double MAX_RATE{static_cast<double>(MAX_ESTIMATE_FEERATE)};
    constexpr double SLACK{std::numeric_limits<double>::min() * MAX_RATE};
    for (size_t i = 0; i < sums.size(); ++i) {
        // Multiplying instead of dividing keeps an empty bucket out of 0/0: count 0 with sum 0
        // passes, count 0 with sum 1 is refused. The factor 1 + 1e-9 leaves room for rounding in a
        // sum right at the limit.
        if (sums[i] > counts[i] * MAX_RATE * (1 + 1e-9) + SLACK) {
            throw std::runtime_error("Corrupt estimates file. Average fee rate above the money limit per kvB");
        }
    }
}

} // namespace

// Emits the fields in the order Read consumes them. The number of periods has no field of its own:
// it travels as the row count heading both tables.
void TxConfirmStats::Write(AutoFile& file) const
{
    WriteDouble(file, m_decay);
    file << scale;
    WriteDoubles(file, m_feerate_sum_avg);
    WriteDoubles(file, m_tx_count_avg);
    WriteTable(file, confAvg, m_periods);
    WriteTable(file, failAvg, m_periods);
}

// Parses into locals and assigns the members only after the last check. Sizes come from
// numBuckets, not from the buckets reference, which still shows the estimator's old ladder while a
// file is being loaded.
void TxConfirmStats::Read(AutoFile& file, size_t numBuckets)
{
    // The negated test also refuses NaN.
    const double decay = ReadDouble(file);
    if (!(decay > 0 && decay < 1)) {
        throw std::runtime_error("Corrupt estimates file. Decay must be between 0 and 1 (non-inclusive)");
    }
    uint32_t file_scale;
    file >> file_scale;
    if (file_scale == 0) throw std::runtime_error("Corrupt estimates file. Scale must be non-zero");

    std::vector<double> sums =
        ReadDoubles(file, numBuckets, "Corrupt estimates file. Mismatch in feerate average bucket count");
    std::vector<double> counts =
        ReadDoubles(file, numBuckets, "Corrupt estimates file. Mismatch in tx count bucket count");
    RequireNonNegative(sums);
    RequireNonNegative(counts);
    RequireAveragesBelowMoneyLimit(sums, counts);

    // Both factors are below 2^33, so the 64-bit product cannot wrap past the limit.
    const uint64_t periods = ReadCompactSize(file);
    // The built-in long horizon, 42 × 24 = 1008, sits exactly on the limit. Zero periods is
    // refused as well, since the ring of waiting counts would have no slots and heights are
    // reduced modulo its length.
    if (periods == 0 || periods * file_scale > MAX_FEES_FILE_TARGET) {
        throw std::runtime_error(
            "Corrupt estimates file.  Must maintain estimates for between 1 and 1008 (one week) confirms");
    }
    std::vector<std::vector<double>> conf(periods);
    for (auto& row : conf) {
        row = ReadDoubles(file, numBuckets, "Corrupt estimates file. Mismatch in feerate conf average bucket count");
        RequireNonNegative(row);
    }
    // Both tables are indexed with the single member m_periods, so their row counts have to agree.
    if (ReadCompactSize(file) != periods) {
        throw std::runtime_error("Corrupt estimates file. Mismatch in confirms tracked for failures");
    }
    std::vector<std::vector<double>> fail(periods);
    for (auto& row : fail) {
        row = ReadDoubles(file, numBuckets, "Corrupt estimates file. Mismatch in one of failure average bucket counts");
        RequireNonNegative(row);
    }

    m_decay = decay;
    scale = file_scale;
    m_feerate_sum_avg = std::move(sums);
    m_tx_count_avg = std::move(counts);
    m_periods = static_cast<unsigned int>(periods);
    confAvg = BucketMajor(conf, numBuckets);
    failAvg = BucketMajor(fail, numBuckets);
    // Waiting transactions are not stored: the counts restart from zero.
    m_unconfirmed.clear();
    m_old_unconfirmed.clear();
    // Comes after scale and m_periods are assigned, as MaxTarget() sets the ring length. Both
    // containers were emptied first because resizing alone keeps old counts; 24 periods of 2
    // blocks give 48 zeroed slots.
    ResizeUnconfirmedCounters(numBuckets);

    LogDebug(VLLog::LogFlags::ESTIMATEFEE, "Reading estimates: %u buckets counting confirms up to %u blocks\n",
             numBuckets, MaxTarget());
}

// Holds the mutex across the whole dump, so ladder, heights and horizons belong to the same
// moment. Stream exceptions end here as a false result; bytes already written stay behind, and
// FlushFeeEstimates deletes that temporary file.
bool CBlockPolicyEstimator::Write(AutoFile& file) const
{
    try {
        LOCK(m_mutex);
        file << CURRENT_FEES_FILE_VERSION << int32_t{0} << nBestSeenHeight;
        // Pass the inherited history on until this run has recorded a longer one of its own.
        if (BlockSpan() > HistoricalBlockSpan() / 2) {
            // Chosen once this run spans more than half the inherited range: against 100 inherited
            // blocks, 51 are enough and 50 are not.
            file << firstRecordedHeight << nBestSeenHeight;
        } else {
            file << historicalFirst << historicalBest;
        }
        WriteDoubles(file, buckets);
        // Nothing in a block names its horizon, so this order must match the one in Read; swapped
        // blocks would load without an error.
        m_medium_horizon->Write(file);
        m_short_horizon->Write(file);
        m_long_horizon->Write(file);
    } catch (const std::exception&) {
        LogWarning("Unable to write policy estimator data (non-fatal)");
        return false;
    }
    return true;
}

bool CBlockPolicyEstimator::Read(AutoFile& file)
{
    try {
        LOCK(m_mutex);
        int32_t version_required;
        int32_t version_writer;
        file >> version_required >> version_writer;
        // A file requiring 149901 throws and ends as false. One requiring 149899 is skipped below
        // with true, so LoadEstimatesFile adds no failure warning and the estimator keeps its
        // present state.
        if (version_required > CURRENT_FEES_FILE_VERSION) {
            throw std::runtime_error(tinyformat::format("File version (%d) too high to be read.", version_required));
        }
        unsigned int file_best_seen;
        file >> file_best_seen;
        if (version_required < CURRENT_FEES_FILE_VERSION) {
            LogWarning("Incompatible old fee estimation data (non-fatal). Version: %d", version_required);
            return true;
        }

        unsigned int file_history_first;
        unsigned int file_history_best;
        file >> file_history_first >> file_history_best;
        if (file_history_first > file_history_best || file_history_best > file_best_seen) {
            throw std::runtime_error("Corrupt estimates file. Historical block range for estimates is invalid");
        }

        const uint64_t num_buckets = ReadCompactSize(file);
        // The lower bound also guarantees that file_buckets.back() exists after the loop.
        if (num_buckets < MIN_FEES_FILE_BUCKETS || num_buckets > MAX_FEES_FILE_BUCKETS) {
            throw std::runtime_error("Corrupt estimates file. Must have between 2 and 1000 feerate buckets");
        }
        FeeBuckets file_buckets;
        file_buckets.reserve(num_buckets);
        for (uint64_t i = 0; i < num_buckets; ++i) {
            const double boundary = ReadFiniteDouble(file);
            // Every rate must find a bucket: ascending without repeats, and nothing above the top.
            if (!file_buckets.empty() && !(boundary > file_buckets.back())) {
                throw std::runtime_error("Corrupt estimates file. Bucket boundaries must be strictly ascending");
            }
            file_buckets.push_back(boundary);
        }
        if (file_buckets.back() < LADDER_TOP) {
            throw std::runtime_error("Corrupt estimates file. Last bucket boundary must be at least 1e99");
        }

        // Read into scratch horizons so that a failure part-way leaves the estimator as it was.
        auto medium = std::make_unique<TxConfirmStats>(buckets, bucketMap, MEDIUM_HORIZON_PARAMS.periods,
                                                       MEDIUM_HORIZON_PARAMS.decay, MEDIUM_HORIZON_PARAMS.scale);
        auto short_term = std::make_unique<TxConfirmStats>(buckets, bucketMap, SHORT_HORIZON_PARAMS.periods,
                                                           SHORT_HORIZON_PARAMS.decay, SHORT_HORIZON_PARAMS.scale);
        auto long_term = std::make_unique<TxConfirmStats>(buckets, bucketMap, LONG_HORIZON_PARAMS.periods,
                                                          LONG_HORIZON_PARAMS.decay, LONG_HORIZON_PARAMS.scale);
        // The scratch horizons were built for the old ladder with the built-in parameters; Read
        // replaces the table sizes, decay, scale and periods, so none of those starting values
        // survive it.
        medium->Read(file, num_buckets);
        short_term->Read(file, num_buckets);
        long_term->Read(file, num_buckets);

        // Assigns into the same vector object the horizons refer to, so the references held by the
        // scratch horizons stay valid and now see the new ladder. The mutex has to stay held until
        // the matching horizons are in place too.
        buckets = std::move(file_buckets);
        bucketMap.clear();
        for (unsigned int i = 0; i < buckets.size(); ++i) bucketMap[buckets[i]] = i;
        m_medium_horizon = std::move(medium);
        m_short_horizon = std::move(short_term);
        m_long_horizon = std::move(long_term);
        nBestSeenHeight = file_best_seen;
        historicalFirst = file_history_first;
        historicalBest = file_history_best;
    } catch (const std::exception& e) {
        LogWarning("Unable to read policy estimator data (non-fatal): %s", e.what());
        return false;
    }
    return true;
}

bool CBlockPolicyEstimator::FlushFeeEstimates() const
{
    const std::string path_text = fs::PathToString(m_estimates_path);
    fs::path tmp_path = m_estimates_path;
    tmp_path += ".new";
    auto discard_tmp = [&tmp_path] {
        std::error_code ec;
        // The error_code overload reports a failure instead of throwing. It is ignored because the
        // next flush opens the same name with "wb", which truncates a leftover.
        fs::remove(tmp_path, ec);
    };

    AutoFile file{fsbridge::fopen(tmp_path, "wb")};
    if (file.IsNull()) {
        LogWarning("Failed to write fee estimates to %s. Continue anyway.", path_text);
        return false;
    }
    if (!Write(file)) {
        LogWarning("Failed to write fee estimates to %s. Continue anyway.", path_text);
        (void)file.fclose();
        discard_tmp();
        return false;
    }
    // Buffered data may be written out only on closing, so a full disk can first show up here; the
    // old file must not be replaced before this succeeds.
    if (file.fclose() != 0) {
        LogWarning("Failed to close fee estimates file %s: %s. Continuing anyway.", path_text,
                   SystemErrorString(errno));
        discard_tmp();
        return false;
    }
    // Synced before the rename, so a crash leaves the old file or the complete new one.
    if (!ReplaceFileDurably(tmp_path, m_estimates_path)) {
        LogWarning("Failed to write fee estimates to %s. Continue anyway.", path_text);
        discard_tmp();
        return false;
    }
    LogInfo("Flushed fee estimates to %s.\n", fs::PathToString(m_estimates_path.filename()));
    return true;
}

std::chrono::hours CBlockPolicyEstimator::FileAgeHours() const
{
    std::error_code ec;
    const auto mtime = fs::last_write_time(m_estimates_path, ec);
    // An unreadable time counts as age zero, so LoadEstimatesFile still tries the file.
    if (ec) return std::chrono::hours{0};
    const auto modified = std::chrono::file_clock::to_sys(mtime);
    // The cast drops the fraction: 60 h 59 min becomes 60, which still passes the limit of 60, and
    // 61 h is the first age refused. A modification time in the future gives a zero or negative
    // age and passes.
    return std::chrono::duration_cast<std::chrono::hours>(std::chrono::system_clock::now() - modified);
}

void CBlockPolicyEstimator::LoadEstimatesFile(bool accept_stale)
{
    const std::string path_text = fs::PathToString(m_estimates_path);
    AutoFile file{fsbridge::fopen(m_estimates_path, "rb")};
    if (file.IsNull()) {
        LogInfo("%s is not found. Continue anyway.\n", path_text);
        return;
    }
    const std::chrono::hours age = FileAgeHours();
    if (age > MAX_FEES_FILE_AGE && !accept_stale) {
        LogWarning("Fee estimation file %s too old (age=%lld > %lld hours) and will not be used to avoid serving "
                   "stale estimates.",
                   path_text, static_cast<long long>(age.count()), static_cast<long long>(MAX_FEES_FILE_AGE.count()));
        return;
    }
    // Read takes the mutex itself. A failure is only reported, and estimation goes on with what
    // the estimator already had.
    if (!Read(file)) LogWarning("Failed to read fee estimates from %s. Continue anyway.", path_text);
}
