#include <test/util/counting_allocator.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <malloc.h>

#include <util/sanitizer.h>

// Under AddressSanitizer or ThreadSanitizer the runtime defines operator new and delete itself
// (a second definition does not link); its allocation hooks see the same allocations.
#if defined(HALMIRET_ASAN) || defined(HALMIRET_TSAN)
#define HALMIRET_SANITIZER_ALLOCATOR 1
#endif

#ifdef HALMIRET_SANITIZER_ALLOCATOR
#include <sanitizer/allocator_interface.h>
#endif

namespace {
std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_held{0};
std::atomic<int64_t> g_peak{0};

void CountAllocation(size_t bytes) noexcept
{
    if (!g_counting.load(std::memory_order_relaxed)) return;
    const int64_t now = g_held += static_cast<int64_t>(bytes);
    int64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

void CountRelease(size_t bytes) noexcept
{
    if (g_counting.load(std::memory_order_relaxed)) g_held -= static_cast<int64_t>(bytes);
}

#ifdef HALMIRET_SANITIZER_ALLOCATOR
void MallocHook(const volatile void* p, size_t size)
{
    if (p) CountAllocation(size);
}
// Called before the block is released, while the runtime still knows its size.
void FreeHook(const volatile void* p)
{
    if (p && g_counting.load(std::memory_order_relaxed)) {
        CountRelease(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
    }
}
[[maybe_unused]] const int g_hooks_installed{__sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook)};
#endif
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

#ifndef HALMIRET_SANITIZER_ALLOCATOR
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
    if (p) CountAllocation(malloc_usable_size(p));
    return p;
}

void operator delete(void* p) noexcept
{
    if (p) CountRelease(malloc_usable_size(p));
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    if (p) CountRelease(malloc_usable_size(p));
    std::free(p);
}
#endif // HALMIRET_SANITIZER_ALLOCATOR
