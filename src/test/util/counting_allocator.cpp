#include <test/util/counting_allocator.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <malloc.h>

namespace {
std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_held{0};
std::atomic<int64_t> g_peak{0};

void CountAllocation(void* p) noexcept
{
    if (!p || !g_counting.load(std::memory_order_relaxed)) return;
    const int64_t now = g_held += static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

void CountRelease(void* p) noexcept
{
    if (p && g_counting.load(std::memory_order_relaxed)) g_held -= static_cast<int64_t>(malloc_usable_size(p));
}
} // namespace

namespace test {
CountAllocations::CountAllocations()
{
    g_held = 0;
    g_peak = 0;
    g_counting = true;
}
CountAllocations::~CountAllocations() { g_counting = false; }
int64_t CountAllocations::Held() const { return g_held.load(); }
int64_t CountAllocations::Peak() const { return g_peak.load(); }
} // namespace test

void* operator new(std::size_t size)
{
    // As the library's own operator new: the installed allocation-failure handler gets its
    // chance (to free memory, or to end the process) before bad_alloc is thrown.
    void* p;
    while (!(p = std::malloc(size ? size : 1))) {
        const std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc{};
        handler();
    }
    CountAllocation(p);
    return p;
}

void operator delete(void* p) noexcept
{
    CountRelease(p);
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    CountRelease(p);
    std::free(p);
}
