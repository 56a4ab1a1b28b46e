#ifndef HALMIRET_BENCH_WALLET_BENCH_UTIL_H
#define HALMIRET_BENCH_WALLET_BENCH_UTIL_H

// What the wallet benchmarks share: a scratch directory in memory, so that the figures measure
// the code and not the disk, a fixed mixing function to spread keys and values, the process's
// resident memory, and one large stored wallet.

#include <bench/bench_quick.h>
#include <util/fs.h>
#include <util/sync.h>
#include <util/uint256.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include <stdlib.h>
#include <unistd.h>

/** An id that differs by `n` (its first four bytes, little-endian) and `tag` (the fifth). */
inline uint256 Id(uint32_t n, uint8_t tag)
{
    uint256 h;
    for (int b = 0; b < 4; ++b) *(h.begin() + b) = static_cast<uint8_t>(n >> (8 * b));
    *(h.begin() + 4) = tag;
    return h;
}

/** Stops the run when a step a figure relies on failed, so no figure measures a failure. */
inline void Check(bool ok)
{
    if (!ok) std::abort();
}

namespace bench_detail {
/** The scratch directories that exist now. A benchmark's shared wallet is never destroyed, so that
 *  no wallet is torn down while the process exits; its directory is removed at exit all the same. */
struct LiveDirs {
    Mutex mutex;
    std::set<fs::path> paths GUARDED_BY(mutex);

    static LiveDirs& Get()
    {
        static LiveDirs* dirs = [] {
            auto* d = new LiveDirs;
            std::atexit([] {
                LiveDirs& live = Get();
                LOCK(live.mutex);
                std::error_code ec;
                for (const fs::path& p : live.paths) fs::remove_all(p, ec);
                live.paths.clear();
            });
            return d;
        }();
        return *dirs;
    }
};
} // namespace bench_detail

/** A fresh directory under `base` named after `tag` and this process's id, removed with everything
 *  in it when this is destroyed or, for one that never is, when the process exits normally. The id
 *  lets a check of the shared scratch places tell this run's leftovers from another run's. */
class ShmDir
{
public:
    explicit ShmDir(std::string_view tag, const char* base = "/dev/shm")
    {
        std::string templ =
            (fs::path{base} / ("halmiret_bench_" + std::string{tag} + "_" + std::to_string(::getpid()) + "_XXXXXX"))
                .string();
        if (!mkdtemp(templ.data())) std::abort();
        m_path = templ;
        auto& live = bench_detail::LiveDirs::Get();
        LOCK(live.mutex);
        live.paths.insert(m_path);
    }
    ~ShmDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
        auto& live = bench_detail::LiveDirs::Get();
        LOCK(live.mutex);
        live.paths.erase(m_path);
    }
    ShmDir(const ShmDir&) = delete;
    ShmDir& operator=(const ShmDir&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

/** SplitMix64's output function: a fixed, well-spread 64-bit value for each input. */
inline uint64_t SplitMix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
    x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
    return x ^ (x >> 31);
}

/** The process's resident bytes, from /proc; 0 when unreadable. */
inline uint64_t ResidentBytes()
{
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    const int read = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return read == 2 ? uint64_t{resident} * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

/** The transactions of the wallet of BenchWallet100k(). */
inline const size_t BENCH_WALLET_TXS{bench::Scaled<size_t>(100'000, 500)};

/** The data directory of a regtest descriptor wallet (six default managers, key pool 1000) holding
 *  BENCH_WALLET_TXS inactive transactions, in memory; made on first use and kept until the process
 *  ends. Selects the regtest parameters. */
const fs::path& BenchWallet100k();

#endif // HALMIRET_BENCH_WALLET_BENCH_UTIL_H
