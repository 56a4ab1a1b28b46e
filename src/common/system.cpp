#include <common/system.h>

#include <util/fs_helpers.h>
#include <util/logging.h>
#include <util/string.h>

#include <cstdlib>
#include <locale>
#include <stdexcept>
#include <thread>

#include <cerrno>

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

void SetupProcessEnvironment()
{
    // The standard library throws from std::locale("") when LANG/LC_* name a locale that is not
    // installed, and later stream and path code would throw the same way at random places.
    try {
        std::locale("");
    } catch (const std::runtime_error&) {
        ::setenv("LC_ALL", "C.UTF-8", 1);
    }
    ::umask(077);
}

bool SetupSocketLibrary() { return true; }

int HardwareThreadCount()
{
    // The threads this process may run on, not the machine's: a node confined to a few of them (by
    // taskset, a container or a service manager) that started a script worker for each of the
    // machine's would have its workers take turns on the same cores.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return count;
    }
    return static_cast<int>(std::thread::hardware_concurrency());
}

std::optional<size_t> TotalPhysicalMemory()
{
    static const std::optional<size_t> total = []() -> std::optional<size_t> {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long page_size = ::sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page_size <= 0) return std::nullopt;
        return static_cast<size_t>(pages) * static_cast<size_t>(page_size);
    }();
    return total;
}

void runCommand(const std::string& command)
{
    if (command.empty()) return;
    // As system() does, but the shell gets the open-file limit the node was started with: the
    // node's own raised budget is not the command's to use up.
    int result = -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        RestoreOriginalFileDescriptorLimit();
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid > 0) {
        while (::waitpid(pid, &result, 0) < 0 && errno == EINTR) {}
    }
    if (result != 0) LogWarning("runCommand error: system(%s) returned %d\n", command, result);
}

std::string QuoteForShell(std::string_view text)
{
    std::string quoted{text};
    ReplaceAllText(quoted, "'", "'\"'\"'");
    return "'" + quoted + "'";
}
