// The parallel proof-of-work check of one headers message.
//
// The fp8gym and poseidon2 work hashes cost milliseconds, so a message of two thousand headers is
// spread over every hardware thread the node may use. Headers are claimed one at a time from a
// shared counter, so slow and fast headers balance out, and a failure stops further claims: a
// peer that puts a bad header first buys at most one hash per worker.

#include <kernel/pow.h>

#include <common/system.h>
#include <util/sync.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace {

//! One batch at a time in the whole process: two peers' messages checked at once would each get
//! every hardware thread and together oversubscribe the machine. It guards no data: what it
//! serialises is the use of the threads.
Mutex g_batch_mutex;

struct BatchState {
    std::atomic<bool> failed{false};
    std::atomic<size_t> next{0};
};

void CheckClaimedHeaders(Span<const CBlockHeader> headers, BatchState& state,
                         const std::function<bool(const CBlockHeader&)>& check)
{
    while (!state.failed.load()) {
        const size_t i = state.next.fetch_add(1);
        if (i >= headers.size()) return;
        if (!check(headers[i])) {
            state.failed.store(true);
            return;
        }
    }
}

} // namespace

namespace kernel {

bool RunHeaderChecks(Span<const CBlockHeader> headers, size_t workers,
                     const std::function<bool(const CBlockHeader&)>& check)
{
    if (headers.empty()) return true;
    if (headers.size() == 1) return check(headers[0]);

    LOCK(g_batch_mutex);
    BatchState state;
    workers = std::min(workers, headers.size());
    if (workers <= 1) {
        CheckClaimedHeaders(headers, state, check);
        return !state.failed.load();
    }

    std::vector<std::thread> threads;
    threads.reserve(workers);
    try {
        for (size_t i = 0; i < workers; ++i) {
            threads.emplace_back(CheckClaimedHeaders, headers, std::ref(state), std::cref(check));
        }
    } catch (const std::system_error&) {
        // Out of threads: the calling thread claims headers too, so the batch completes with
        // whatever workers did start, or alone.
        CheckClaimedHeaders(headers, state, check);
    }
    for (std::thread& t : threads) t.join();
    return !state.failed.load();
}

} // namespace kernel

bool CheckProofOfWorkBatch(Span<const CBlockHeader> headers, const Consensus::Params& params)
{
    const int hardware = HardwareThreadCount();
    return kernel::RunHeaderChecks(headers, hardware <= 0 ? size_t{1} : static_cast<size_t>(hardware),
                                   [&params](const CBlockHeader& header) { return CheckProofOfWork(header, params); });
}
