// The console reader on long lines: a filter-only read of a 16 MiB line (words, quoted texts and
// a sensitive call, all inside one call) against a plain loop that reads every byte of the same
// line once through a small tokenizer; and a 4 KiB line of 200 nested calls, one of them
// sensitive, as the console filters it for its history.

#include <qt/rpcconsole_engine.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

const std::string& LongLine()
{
    static const std::string line = [] {
        std::string text = "help(";
        const std::string pattern = "word123456 \"quoted text, here\" 'single quoted' key=value,another_word ";
        text += "walletpassphrase(\"secret phrase\" 600) ";
        while (text.size() + pattern.size() + 1 < 16 * 1024 * 1024) text += pattern;
        text += ")";
        return text;
    }();
    return line;
}

const std::string& NestedLine()
{
    static const std::string line = [] {
        std::string text;
        for (int depth = 0; depth < 200; ++depth) {
            text += depth == 100 ? "walletpassphrase(" : "getblock" + std::to_string(depth) + "(arg ";
        }
        while (text.size() < 4096 - 200) text += "x";
        text += std::string(200, ')');
        return text;
    }();
    return line;
}

void Filter16MiB(benchmark::State& state)
{
    const std::string& line = LongLine();
    for (auto _ : state) {
        std::string result;
        std::string filtered;
        const bool ok = RPCConsole::RPCParseCommandLine(nullptr, result, line, /*execute=*/false, &filtered);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(filtered.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

void Scan16MiB(benchmark::State& state)
{
    const std::string& line = LongLine();
    for (auto _ : state) {
        // Every byte once, through the smallest state a reader needs: inside quotes or not.
        bool quoted{false};
        size_t words{0};
        bool in_word{false};
        for (const char c : line) {
            if (c == '"') quoted = !quoted;
            const bool separator = !quoted && (c == ' ' || c == ',' || c == '(' || c == ')');
            words += in_word && separator;
            in_word = !separator;
        }
        benchmark::DoNotOptimize(words);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

void NestedFilter(benchmark::State& state)
{
    const std::string& line = NestedLine();
    for (auto _ : state) {
        std::string result;
        std::string filtered;
        const bool ok = RPCConsole::RPCParseCommandLine(nullptr, result, line, /*execute=*/false, &filtered);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(filtered.data());
    }
    if (NestedLine().size() != 4096) state.SkipWithError("the nested line is not 4 KiB");
}

} // namespace

BENCHMARK(Filter16MiB)->Name("GuiConsole/Filter16MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(Scan16MiB)->Name("GuiConsole/Scan16MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(NestedFilter)->Name("GuiConsole/NestedFilter")->Unit(benchmark::kMicrosecond);
