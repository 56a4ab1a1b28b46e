#include <util/syscall_priority.h>

#include <util/fs_helpers.h>
#include <util/logging.h>

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// The kernel's "who" for a single task; with id 0 it is the caller, and on Linux every thread is
// its own task.
constexpr int IOPRIO_WHO_PROCESS{1};
} // namespace

void ScheduleBatchPriority()
{
    const sched_param param{};
    const int rc = pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
    if (rc != 0) LogWarning("Failed to pthread_setschedparam: %s\n", SystemErrorString(rc));
}

int GetIoPriority() { return static_cast<int>(syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, 0)); }

int SetIoPriority(int ioprio) { return static_cast<int>(syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, ioprio)); }

int SetIdleIoPriority() { return SetIoPriority(IOPRIO_IDLE_LOWEST); }
