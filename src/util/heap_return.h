#ifndef HALMIRET_UTIL_HEAP_RETURN_H
#define HALMIRET_UTIL_HEAP_RETURN_H

// Giving freed heap memory back to the system. The C allocator keeps what a large structure
// freed (a wallet's transactions, the blocks of a rescan) for later allocations of the process,
// so the resident set stays at its peak after the structure is gone. After such a one-off event
// the pages are returned explicitly.
//
// A return walks the allocator's arenas and blocks every allocation in the process while it
// runs (milliseconds for hundreds of megabytes): call it after an event that freed much, never
// on a hot path nor while holding a lock that other threads wait for.

/** Returns the free pages of the heap to the system where the C library can (glibc); elsewhere
 *  does nothing. */
void ReturnFreedHeapMemory();

/** Calls ReturnFreedHeapMemory when it goes out of scope: declared before the locks of a scope,
 *  it runs after they are let go, on every way out. */
class ReturnFreedHeapMemoryAtExit
{
public:
    ReturnFreedHeapMemoryAtExit() = default;
    ~ReturnFreedHeapMemoryAtExit() { ReturnFreedHeapMemory(); }
    ReturnFreedHeapMemoryAtExit(const ReturnFreedHeapMemoryAtExit&) = delete;
    ReturnFreedHeapMemoryAtExit& operator=(const ReturnFreedHeapMemoryAtExit&) = delete;
};

#endif // HALMIRET_UTIL_HEAP_RETURN_H
