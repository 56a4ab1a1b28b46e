#include <util/fs.h>
#include <util/logging.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

// A debug line of a category that is off: the cost every LogDebug in a hot path pays.
void LogPrintDisabled(benchmark::State& state)
{
    LoggerInstance().DisableCategory(VLLog::NET);
    const std::string peer{"peer=42"};
    for (auto _ : state) {
        LogDebug(VLLog::NET, "received: %s (%u bytes) %s\n", "inv", 37u, peer);
    }
}

// An info line formatted and written to the debug log file, with timestamps as by default.
void LogPrintFile(benchmark::State& state)
{
    // Removed at exit; the logger keeps its descriptor, which is harmless then.
    struct TempLogDir {
        fs::path path{fs::temp_directory_path() / ("halmiret_bench_log_" + std::to_string(::getpid()))};
        TempLogDir()
        {
            fs::create_directories(path);
            VLLog::Logger& logger = LoggerInstance();
            logger.m_to_console = false;
            logger.m_to_file = true;
            logger.m_file_path = path / "debug.log";
            if (!logger.StartLogging()) std::abort();
        }
        ~TempLogDir()
        {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    };
    static const TempLogDir dir;
    int height = 0;
    for (auto _ : state) {
        LogInfo("UpdateTip: new best=%s height=%d progress=%f\n",
                "00000000000000000002a7c4c1e48d76c5a37902165a270156b7a8d72728a054", ++height, 0.999873);
    }
}

} // namespace

BENCHMARK(LogPrintDisabled)->Name("LogPrint/disabled");
BENCHMARK(LogPrintFile)->Name("LogPrint/file");
