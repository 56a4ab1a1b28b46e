#ifndef HALMIRET_UTIL_SANITIZER_H
#define HALMIRET_UTIL_SANITIZER_H

// Defines HALMIRET_ASAN or HALMIRET_TSAN when the program is built with AddressSanitizer or
// ThreadSanitizer (gcc says so with __SANITIZE_*__, clang through __has_feature), for the few
// places that must step aside for the sanitizer's runtime: it owns operator new and delete,
// reserves terabytes of address space for its shadow memory, and is not ready when the loader
// resolves processor-specific function clones.

#if defined(__SANITIZE_ADDRESS__)
#define HALMIRET_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALMIRET_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define HALMIRET_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HALMIRET_TSAN 1
#endif
#endif

#endif // HALMIRET_UTIL_SANITIZER_H
