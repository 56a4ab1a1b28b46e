#include <util/thread.h>

#include <util/logging.h>
#include <util/threadnames.h>
#include <util/tinyformat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include <cxxabi.h>

namespace {

std::string DemangledTypeName(const std::type_info& type)
{
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> name{abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free};
    return status == 0 && name ? std::string{name.get()} : std::string{type.name()};
}

std::string FormatException(const std::exception* pex, std::string_view thread_name)
{
    if (pex) {
        return tinyformat::format("EXCEPTION: %s\n%s\nin %s\n", DemangledTypeName(typeid(*pex)), pex->what(), thread_name);
    }
    return tinyformat::format("UNKNOWN EXCEPTION (not derived from std::exception)\nin %s\n", thread_name);
}

} // namespace

void PrintExceptionContinue(const std::exception* pex, std::string_view thread_name)
{
    const std::string message = FormatException(pex, thread_name);
    static constexpr const char* FRAME{"************************"};
    LogError("\n%s\n%s%s\n", FRAME, message, FRAME);
    std::fprintf(stderr, "\n%s\n%s%s\n", FRAME, message.c_str(), FRAME);
    std::fflush(stderr);
}

void util::RunNamedThread(std::string_view thread_name, const std::function<void()>& thread_func)
{
    util::RenameThread(thread_name);
    try {
        LogInfo("%s thread start\n", thread_name);
        thread_func();
        LogInfo("%s thread exit\n", thread_name);
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, thread_name);
        throw;
    } catch (...) {
        PrintExceptionContinue(nullptr, thread_name);
        throw;
    }
}
