#ifndef HALMIRET_UTIL_SYSCALL_PRIORITY_H
#define HALMIRET_UTIL_SYSCALL_PRIORITY_H

// Scheduling and I/O priority of the calling thread, so that background work (block import,
// index building) yields to interactive work. Each call affects only the calling thread. The
// I/O priority value is the kernel's: class << 13 | level.

/** I/O priority class "idle", level 7: 3 × 8192 + 7. */
constexpr int IOPRIO_IDLE_LOWEST{(3 << 13) | 7};

/** Moves the calling thread to the SCHED_BATCH policy. A failure is logged and otherwise
 *  ignored: running at normal priority is harmless. */
void ScheduleBatchPriority();

/** The calling thread's I/O priority, or −1 on failure (errno set). */
int GetIoPriority();

/** Sets the calling thread's I/O priority; 0 on success, −1 on failure (errno set). */
int SetIoPriority(int ioprio);

/** SetIoPriority(IOPRIO_IDLE_LOWEST). */
int SetIdleIoPriority();

#endif
