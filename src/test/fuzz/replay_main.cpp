// The fuzz targets in the normal build: every file of a corpus runs once through its target, so
// the committed corpora are a regression test that needs no fuzzing toolchain.
//   fuzz --list                     the targets' names
//   fuzz TARGET PATH...             every file of each PATH (a file or a folder) through TARGET
//   fuzz --missing CORPUS_ROOT      fails when a target has no seeds under CORPUS_ROOT/<target>/
// A failing input aborts the process after its path is printed.
#include <test/fuzz/fuzz.h>
#include <util/sync.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include <unistd.h>

namespace {
// The path of the input being run, for the crash handler (which may only call write(2)).
char g_current[4096];

void OnCrash(int signal)
{
    const char prefix[] = "fuzz: crashed on input ";
    [[maybe_unused]] ssize_t r = write(STDERR_FILENO, prefix, sizeof(prefix) - 1);
    r = write(STDERR_FILENO, g_current, strnlen(g_current, sizeof(g_current)));
    r = write(STDERR_FILENO, "\n", 1);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

std::vector<fs::path> InputsOf(const fs::path& path)
{
    std::vector<fs::path> files;
    if (fs::is_directory(path)) {
        for (const auto& entry : fs::directory_iterator{path}) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
    } else if (fs::is_regular_file(path)) {
        files.push_back(path);
    }
    return files;
}

bool NonEmptyFolder(const fs::path& path)
{
    return fs::is_directory(path) && !InputsOf(path).empty();
}
} // namespace

int main(int argc, char** argv)
{
    EnableLockOrderChecks();
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "--list") {
        for (const auto& [name, info] : FuzzTargets()) std::cout << name << '\n';
        return 0;
    }
    if (command == "--missing" && argc == 3) {
        int missing = 0;
        for (const auto& [name, info] : FuzzTargets()) {
            if (!NonEmptyFolder(fs::path{argv[2]} / std::string{name})) {
                std::cerr << "fuzz: no seeds for " << name << '\n';
                ++missing;
            }
        }
        return missing ? 1 : 0;
    }
    const auto it = FuzzTargets().find(command);
    if (it == FuzzTargets().end() || argc < 3) {
        std::cerr << "Usage: fuzz --list | fuzz TARGET PATH... | fuzz --missing CORPUS_ROOT\n";
        return 2;
    }
    for (const int sig : {SIGABRT, SIGSEGV, SIGILL, SIGFPE, SIGBUS}) std::signal(sig, OnCrash);
    g_fuzz_replay = true;
    if (it->second.init) it->second.init();
    size_t runs = 0;
    for (int i = 2; i < argc; ++i) {
        const auto files = InputsOf(fs::path{argv[i]});
        if (files.empty()) {
            std::cerr << "fuzz: no inputs in " << argv[i] << '\n';
            return 1;
        }
        for (const auto& file : files) {
            std::ifstream in{file, std::ios::binary};
            const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
            const std::string shown = file.string();
            std::strncpy(g_current, shown.c_str(), sizeof(g_current) - 1);
            it->second.run(FuzzBuffer{bytes});
            ++runs;
        }
    }
    std::cout << "fuzz: " << command << ": " << runs << " inputs replayed\n";
    return 0;
}
