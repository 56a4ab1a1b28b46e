#include <util/parallel.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace util {

ParallelIndexRun::ParallelIndexRun(size_t count, unsigned helpers, std::function<void(size_t)> fn)
    : m_count{count}, m_fn{std::move(fn)}
{
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t threads = std::min<size_t>({count, helpers, cores - 1});
    m_helpers.reserve(threads);
    for (size_t t = 0; t < threads; ++t) {
        try {
            m_helpers.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            break; // out of threads: those started and Finish share the items
        }
    }
}

ParallelIndexRun::~ParallelIndexRun()
{
    m_stop = true;
    Join();
}

void ParallelIndexRun::Work()
{
    while (!m_stop.load(std::memory_order_relaxed)) {
        const size_t i = m_next.fetch_add(1, std::memory_order_relaxed);
        if (i >= m_count) return;
        try {
            m_fn(i);
        } catch (...) {
            const std::lock_guard lock{m_error_mutex};
            if (!m_error) m_error = std::current_exception();
            m_stop = true;
        }
    }
}

void ParallelIndexRun::Join()
{
    for (std::thread& helper : m_helpers) {
        if (helper.joinable()) helper.join();
    }
}

void ParallelIndexRun::Finish()
{
    Work();
    Join();
    if (m_error) std::rethrow_exception(std::exchange(m_error, nullptr));
}

void ForEachIndexInParallel(size_t count, unsigned max_threads, std::function<void(size_t)> fn)
{
    ParallelIndexRun run{count, max_threads > 0 ? max_threads - 1 : 0, std::move(fn)};
    run.Finish();
}

} // namespace util
