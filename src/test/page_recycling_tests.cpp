// The block writer's choice whether to give back the pages behind it, fed with what each record
// cost: cheap new pages keep it writing plainly apart from its checks of the other way, dear ones
// make it recycle, a change of the machine's state midway is followed, and noise within the
// margin flips nothing; several writers feeding it at once leave it choosing by the same costs.

#include <node/page_recycling.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t RECORD_BYTES{2'000'000};
constexpr size_t RECORDS{4000};

//! CPU nanoseconds per byte of record `i` written with pages given back or not.
using CostFn = std::function<double(size_t i, bool recycled)>;

std::chrono::nanoseconds RecordCost(const CostFn& cost, size_t i, bool recycled)
{
    return std::chrono::nanoseconds{static_cast<int64_t>(cost(i, recycled) * RECORD_BYTES)};
}

//! Which of `records` records the choice made recycle, fed their costs one after another.
std::vector<bool> Feed(node::PageRecyclingChoice& choice, const CostFn& cost, size_t records)
{
    std::vector<bool> recycled;
    for (size_t i = 0; i < records; ++i) {
        recycled.push_back(choice.Recycles());
        choice.Note(recycled.back(), RecordCost(cost, i, recycled.back()), RECORD_BYTES);
    }
    return recycled;
}

double RecycledShare(const std::vector<bool>& recycled, size_t from, size_t to)
{
    size_t count{0};
    for (size_t i = from; i < to; ++i) count += recycled[i];
    return static_cast<double>(count) / static_cast<double>(to - from);
}

// The pages' costs as measured on a virtual machine: new pages cheap, or dear after the host took
// them back (ms per MB are ns per byte).
double Cheap(bool recycled) { return recycled ? 0.36 : 0.30; }
double Dear(bool recycled) { return recycled ? 0.41 : 1.24; }
//! Within +-4 %, varying from record to record.
double Jitter(size_t i) { return 1.0 + 0.04 * (static_cast<double>(i * 7919 % 101) / 50.0 - 1.0); }

} // namespace

TEST(PageRecyclingChoice, FollowsTheCheaperWay)
{
    using Choice = node::PageRecyclingChoice;
    struct Case {
        const char* name;
        CostFn cost;
        //! The records from which (up to `to`, or the last) the share of recycled ones is within
        //! [low, high].
        size_t from;
        double low;
        double high;
        size_t to{RECORDS};
    };
    // Checking the other way costs at most one phase in CHECK_AFTER_PHASES_MIN + 1, and at least
    // one in CHECK_AFTER_PHASES_MAX + 1 over a stretch that long.
    const double most_checks{1.0 / (Choice::CHECK_AFTER_PHASES_MIN + 1)};
    const double fewest_checks{1.0 / (2 * (Choice::CHECK_AFTER_PHASES_MAX + 1))};
    // Where the machine's state changes: well before the next check of the other way.
    static constexpr size_t TURN{RECORDS / 2};
    const Case cases[]{
        {"cheap pages: plain apart from the checks", [](size_t, bool r) { return Cheap(r); }, 64, fewest_checks,
         most_checks},
        {"dear pages: recycled apart from the checks", [](size_t, bool r) { return Dear(r); }, 64, 1 - most_checks,
         1 - fewest_checks},
        {"turning dear: recycled within a phase, not at the next check",
         [](size_t i, bool r) { return i < TURN ? Cheap(r) : Dear(r); }, TURN + 2 * Choice::PHASE_RECORDS, 0.9, 1.0,
         TURN + Choice::CHECK_AFTER_PHASES_MIN * Choice::PHASE_RECORDS},
        {"turning cheap: plain after the next check", [](size_t i, bool r) { return i < TURN ? Dear(r) : Cheap(r); },
         TURN + (Choice::CHECK_AFTER_PHASES_MAX + 2) * Choice::PHASE_RECORDS, fewest_checks, most_checks},
        {"noise within the margin, even costs", [](size_t i, bool r) { return 0.33 * Jitter(i + r); }, 64,
         fewest_checks, most_checks},
        {"noise within the margin, recycling a little dearer",
         [](size_t i, bool r) { return (r ? 0.315 : 0.30) * Jitter(i); }, 64, fewest_checks, most_checks},
        {"noise within the margin after recycling was chosen",
         [](size_t i, bool r) { return i < TURN ? Dear(r) : 0.33 * Jitter(i + r); }, TURN, 1 - most_checks,
         1 - fewest_checks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node::PageRecyclingChoice choice;
        const std::vector<bool> recycled = Feed(choice, c.cost, RECORDS);
        const double share = RecycledShare(recycled, c.from, c.to);
        EXPECT_GE(share, c.low);
        EXPECT_LE(share, c.high);
    }
}

TEST(PageRecyclingChoice, WritersAtOnceChooseByTheSameCosts)
{
    constexpr size_t WRITERS{4};
    node::PageRecyclingChoice choice;
    std::vector<std::vector<bool>> recycled(WRITERS);
    std::vector<std::thread> writers;
    for (size_t w = 0; w < WRITERS; ++w) {
        writers.emplace_back([&, w] {
            recycled[w] = Feed(
                choice, [](size_t, bool r) { return Dear(r); }, RECORDS);
        });
    }
    for (std::thread& t : writers) t.join();
    for (size_t w = 0; w < WRITERS; ++w) {
        SCOPED_TRACE(w);
        EXPECT_GE(RecycledShare(recycled[w], RECORDS / 2, RECORDS), 0.85);
    }
}
