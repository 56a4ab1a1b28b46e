#include <util/heap_return.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void ReturnFreedHeapMemory()
{
#if defined(__GLIBC__)
    // 0: keep no padding at the top of the main heap; free pages inside every arena go too.
    ::malloc_trim(0);
#endif
}
