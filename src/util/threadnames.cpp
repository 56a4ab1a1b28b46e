#include <util/threadnames.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <sys/prctl.h>

namespace util {
namespace {
constexpr size_t MAX_INTERNAL_NAME{127};
// A plain array rather than a std::string: no thread-exit destructor, so lines logged while a
// thread is being torn down still find their name.
thread_local char g_thread_name[MAX_INTERNAL_NAME + 1];
thread_local size_t g_thread_name_len{0};
} // namespace

void SetInternalThreadName(std::string_view name)
{
    const size_t len = std::min(name.size(), MAX_INTERNAL_NAME);
    std::memcpy(g_thread_name, name.data(), len);
    g_thread_name[len] = '\0';
    g_thread_name_len = len;
}

void RenameThread(std::string_view name)
{
    // The kernel keeps 15 bytes plus the terminator and cuts longer names itself.
    std::string os_name{"b-"};
    os_name += name;
    ::prctl(PR_SET_NAME, os_name.c_str(), 0, 0, 0);
    SetInternalThreadName(name);
}

std::string_view ThreadGetInternalName()
{
    return {g_thread_name, g_thread_name_len};
}

} // namespace util
