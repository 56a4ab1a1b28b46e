#include <test/fuzz/fuzz.h>

#include <crypto/sha256.h>
#include <kernel/chainparams_select.h>
#include <test/util/ecc.h>
#include <util/chaintype.h>
#include <util/translation.h>

#include <cstdlib>
#include <iostream>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

// The fuzz binary shows no translated messages.
const TranslateFn G_TRANSLATION_FUN{nullptr};

bool g_fuzz_replay{false};

std::map<std::string_view, FuzzTargetInfo>& FuzzTargets()
{
    static std::map<std::string_view, FuzzTargetInfo> targets;
    return targets;
}

void FuzzInitRegtest()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The test helpers' once-only start, which the in-process nodes also call.
        EnsureEccStarted();
        // As a node's start does: without it every hash runs the portable SHA-256 kernel, which
        // makes the hash-heavy targets (headers, blocks, the transport's key agreement) several
        // times slower than the node they stand for.
        SHA256AutoDetect();
        ChooseChainParams(ChainType::REGTEST);
    });
}

namespace {
std::vector<fs::path>& FilesToRemove()
{
    static std::vector<fs::path> files;
    return files;
}

void RemoveFiles()
{
    std::error_code ec;
    for (const auto& path : FilesToRemove()) fs::remove(path, ec);
}
} // namespace

const fs::path& FuzzWriteFile(FuzzBuffer buffer, std::string_view suffix)
{
    static std::map<std::string, fs::path, std::less<>> paths;
    auto it = paths.find(suffix);
    if (it == paths.end()) {
        const char* dir = std::getenv("TMPDIR");
        const fs::path path = fs::path{dir && *dir ? dir : "/tmp"} /
                              ("halmiret_fuzz_" + std::to_string(getpid()) + std::string{suffix});
        if (FilesToRemove().empty()) std::atexit(RemoveFiles);
        FilesToRemove().push_back(path);
        it = paths.emplace(std::string{suffix}, path).first;
    }
    // Rewritten in place, then cut to length, rather than emptied first: on a file system that
    // discards freed blocks, emptying and regrowing the file cost more than most readers' work.
    const int fd = open(it->second.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    Check(fd >= 0);
    for (size_t done = 0; done < buffer.size();) {
        const ssize_t n = pwrite(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(done));
        Check(n > 0);
        done += static_cast<size_t>(n);
    }
    Check(ftruncate(fd, static_cast<off_t>(buffer.size())) == 0);
    Check(close(fd) == 0);
    return it->second;
}

// libFuzzer's hooks: the target is chosen by the FUZZ environment variable, so that one binary
// holds them all (FUZZ=json bin/fuzz corpus/json).
namespace {
const FuzzTargetInfo* g_selected{nullptr};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* name = std::getenv("FUZZ");
    const auto it = name ? FuzzTargets().find(name) : FuzzTargets().end();
    if (it == FuzzTargets().end()) {
        // The names on standard output, one a line, for scripts.
        std::cerr << "Set FUZZ to one of the targets:\n";
        for (const auto& [target, info] : FuzzTargets()) std::cout << target << '\n';
        std::exit(2);
    }
    g_selected = &it->second;
    if (g_selected->init) g_selected->init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_selected->run(FuzzBuffer{data, size});
    return 0;
}
