// The kernel context: making one performs the process-wide one-time set-up that validation
// relies on (the fastest SHA-256 implementation, a seeded random generator). Holds no state;
// any number may be made from any thread, the set-up runs once.
#ifndef HALMIRET_KERNEL_CONTEXT_H
#define HALMIRET_KERNEL_CONTEXT_H

namespace kernel {

struct Context {
    Context();
};

} // namespace kernel

#endif
