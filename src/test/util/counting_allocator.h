#ifndef HALMIRET_TEST_UTIL_COUNTING_ALLOCATOR_H
#define HALMIRET_TEST_UTIL_COUNTING_ALLOCATOR_H

// Replaces the global operator new and delete of the test binary with ones that, while a
// CountAllocations scope is open, track the bytes held (by the allocator's usable sizes) and
// their peak. Outside a scope they cost one relaxed load. One scope at a time; allocations of any
// thread count while it is open.
// Under AddressSanitizer or ThreadSanitizer, whose runtime owns operator new, the runtime's
// allocation hooks count instead: malloc's blocks too, by their requested sizes.

#include <cstdint>

namespace test {

class CountAllocations
{
public:
    CountAllocations();
    ~CountAllocations();
    CountAllocations(const CountAllocations&) = delete;
    CountAllocations& operator=(const CountAllocations&) = delete;

    /** Bytes allocated and not yet freed since the scope opened (frees of older blocks count
     *  as negative). */
    int64_t Held() const;
    /** The largest Held() seen. */
    int64_t Peak() const;
};

} // namespace test

#endif // HALMIRET_TEST_UTIL_COUNTING_ALLOCATOR_H
