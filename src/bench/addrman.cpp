// The address book's hot paths (learning, selecting, sampling, promoting, the file body), the AS
// lookup behind every group computation, and the ban check made for every connection.

#include <addrman.h>
#include <banentry.h>
#include <banman.h>
#include <bench/bench_quick.h>
#include <crypto/sha256.h>
#include <kernel/chainparams_select.h>
#include <netgroup.h>
#include <util/random.h>
#include <util/streams.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Times address book operations, AS lookups and ban checks on data generated from fixed seeds, so
// runs work on repeatable inputs. Address lists flow from one generator into books built over a
// shared, empty AS map, and setup stays outside the timed loops. The AS part works the other way
// round: a small encoder writes sorted prefixes as a bit trie, which NetGroupManager then walks
// during lookups. The select and sample benchmarks change the process-wide mock clock and must put
// it back before they return.
const NodeSeconds BENCH_TIME{std::chrono::seconds{1'700'000'000}};

CNetAddr Ipv4(uint32_t value)
{
    in_addr a;
    // in_addr holds network byte order, so callers can write addresses as plain numbers:
    // 0x0C000001 becomes 12.0.0.1.
    a.s_addr = htonl(value);
    return CNetAddr{a};
}

// Routable addresses spread over many groups, with sources spread too.
std::vector<CAddress> MakeAddresses(size_t count, uint64_t seed)
{
    FastRandomContext rng{/*deterministic=*/true};
    // The seed is a count of draws to discard, so different seeds start at different places in the
    // same deterministic stream.
    for (uint64_t i = 0; i < seed; ++i) rng.rand64();
    std::vector<CAddress> out;
    out.reserve(count);
    while (out.size() < count) {
        const CNetAddr addr = Ipv4(static_cast<uint32_t>(rng.randrange(0xDE000000u) + 0x01000000u));
        if (!addr.IsRoutable()) continue;
        out.emplace_back(CService{addr, static_cast<uint16_t>(8333 + rng.randrange(4))}, NODE_NETWORK, BENCH_TIME);
    }
    return out;
}

CNetAddr SourceFor(size_t i) { return Ipv4(0x50000000u + static_cast<uint32_t>((i % 4096) << 12)); }

const NetGroupManager& NoMap()
{
    // Every bucket and slot is a double SHA-256: use the machine's fastest kernel, as the node does.
    static const std::string sha256_kernel = SHA256AutoDetect();
    static const NetGroupManager groups{{}};
    return groups;
}

// A book of `count` entries (slot collisions discard some announcements, so more are made),
// a tenth of them tried.
std::unique_ptr<AddrMan> FullBook(size_t count)
{
    auto book = std::make_unique<AddrMan>(NoMap(), /*deterministic=*/true, /*consistency_check_ratio=*/0);
    const std::vector<CAddress> addrs = MakeAddresses(count * 3, 1);
    std::vector<CAddress> kept;
    // Stops at the wanted size or when the candidates run out, so the book can end up smaller than
    // `count`; that is why callers report the real size as a counter.
    for (size_t i = 0; i < addrs.size() && book->Size() < count; ++i) {
        if (book->Add({addrs[i]}, SourceFor(i))) kept.push_back(addrs[i]);
    }
    for (size_t i = 0; i < kept.size(); i += 10) book->Good(kept[i], BENCH_TIME);
    return book;
}

void AddrManAdd(benchmark::State& state)
{
    const std::vector<CAddress> addrs = MakeAddresses(20000, 2);
    auto book = std::make_unique<AddrMan>(NoMap(), true, 0);
    size_t i = 0;
    for (auto _ : state) {
        // Once the list is used up, a fresh book replaces the full one with the clock paused.
        // Otherwise later rounds would time repeated announcements of known addresses instead of
        // learning new ones.
        if (i == addrs.size()) {
            state.PauseTiming();
            book = std::make_unique<AddrMan>(NoMap(), true, 0);
            i = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(book->Add({addrs[i]}, SourceFor(i)));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

void AddrManSelect(benchmark::State& state)
{
    // Sets the clock to the timestamp the entries carry, so their age is zero whatever day the
    // benchmark runs.
    SetMockTime(std::chrono::seconds{1'700'000'000});
    const auto book = FullBook(60000);
    for (auto _ : state) benchmark::DoNotOptimize(book->Select());
    state.counters["entries"] = static_cast<double>(book->Size());
    SetMockTime(std::chrono::seconds{0});
}

void AddrManGetAddr(benchmark::State& state)
{
    SetMockTime(std::chrono::seconds{1'700'000'000});
    const auto book = FullBook(60000);
    // With no count limit, the percentage alone bounds the sample: at most 13,800 addresses from a
    // book of 60,000.
    for (auto _ : state) benchmark::DoNotOptimize(book->GetAddr(/*max_addresses=*/0, /*max_pct=*/23, std::nullopt));
    state.counters["entries"] = static_cast<double>(book->Size());
    SetMockTime(std::chrono::seconds{0});
}

// Promotion of entries holding all eight new references: MakeTried walks the new buckets until
// it has found each, close to the full 1,024-bucket walk of the worst case.
void AddrManGood(benchmark::State& state)
{
    // One address per iteration, because promoting the same one twice would not repeat the work.
    // This also keeps the unchecked `addrs[i++]` below within range.
    const std::vector<CAddress> addrs = MakeAddresses(state.max_iterations, 3);
    AddrMan book{NoMap(), true, 0};
    for (size_t k = 0; k < addrs.size(); ++k) {
        for (int round = 0; round < 2000; ++round) {
            CAddress announced = addrs[k];
            announced.m_time = BENCH_TIME + std::chrono::seconds{round + 1};
            book.Add({announced}, Ipv4(0x30000000u + (static_cast<uint32_t>(round) << 16)));
            if (book.FindEntryPosition(addrs[k])->slot_count == 8) break;
        }
    }
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(book.Good(addrs[i++], BENCH_TIME));
}

void AddrManSerialize(benchmark::State& state)
{
    const auto book = FullBook(60000);
    for (auto _ : state) {
        DataStream stream;
        book->Serialize(stream);
        // Reading goes into a new, empty book in every round; the figure covers writing and
        // reading together.
        AddrMan copy{NoMap(), true, 0};
        copy.Unserialize(stream);
        benchmark::DoNotOptimize(copy.Size());
    }
    state.counters["entries"] = static_cast<double>(book->Size());
}

// ---- AS map of 50,000 IPv4 prefixes

using Bits = std::vector<bool>;

// Writes a number in a prefix code: a 1 bit for each size class passed over, a 0 bit at the chosen
// class (left out for the last), then the offset in that class, high bit first. With JUMP_SIZES
// and minimum 17, 50 becomes 33; the 5-bit class holds 32 values, so the output is 1, 0, 000001.
// `value` must not be below `minval`, or the subtraction wraps.
void PutNumber(Bits& out, uint32_t value, uint32_t minval, const std::vector<uint8_t>& sizes)
{
    value -= minval;
    for (size_t c = 0; c < sizes.size(); ++c) {
        const bool last = c + 1 == sizes.size();
        if (last || value < (uint32_t{1} << sizes[c])) {
            if (!last) out.push_back(false);
            for (int b = sizes[c] - 1; b >= 0; --b) out.push_back((value >> b) & 1);
            return;
        }
        out.push_back(true);
        value -= uint32_t{1} << sizes[c];
    }
}
// Gives the codes 0 for a leaf, 10 for a jump and 110 for a match.
const std::vector<uint8_t> TYPE_SIZES{0, 0, 1};
const std::vector<uint8_t> ASN_SIZES{15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
const std::vector<uint8_t> MATCH_SIZES{1, 2, 3, 4, 5, 6, 7, 8};
const std::vector<uint8_t> JUMP_SIZES{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

void PutMatch(Bits& out, uint32_t pattern_bits, int len)
{
    PutNumber(out, 2, 0, TYPE_SIZES);
    // The leading 1 marks the pattern's length, so zeros at its front survive. Lengths 1 to 8 give
    // values 2 to 511, exactly what MATCH_SIZES can hold.
    PutNumber(out, (uint32_t{1} << len) | pattern_bits, 2, MATCH_SIZES);
}

// The subtree for prefixes[lo, hi) (sorted 24-bit values) below `depth` decided bits.
Bits EncodeTrie(const std::vector<std::pair<uint32_t, uint32_t>>& prefixes, size_t lo, size_t hi, int depth)
{
    Bits out;
    // All 24 bits are decided, and since the prefixes are unique, one entry remains. The range
    // must never be empty here; the split below recurses only into non-empty halves.
    if (depth == 24) {
        PutNumber(out, 0, 0, TYPE_SIZES);
        PutNumber(out, prefixes[lo].second, 1, ASN_SIZES);
        return out;
    }
    const int shift = 23 - depth;
    // The range is sorted and agrees on the higher bits, so entries with a 0 at this bit come
    // before those with a 1, and a binary search finds the border.
    const size_t mid = std::partition_point(prefixes.begin() + lo, prefixes.begin() + hi,
                                            [&](const auto& p) { return ((p.first >> shift) & 1) == 0; }) -
                       prefixes.begin();
    // With one side empty there is nothing to branch to, so a one-bit match replaces the jump.
    if (mid == lo || mid == hi) {
        PutMatch(out, mid == lo ? 1 : 0, 1);
        const Bits rest = EncodeTrie(prefixes, lo, hi, depth + 1);
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    }
    const Bits zero = EncodeTrie(prefixes, lo, mid, depth + 1);
    const Bits one = EncodeTrie(prefixes, mid, hi, depth + 1);
    PutNumber(out, 1, 0, TYPE_SIZES);
    // The jump states how many bits to skip to reach the 1 branch, so the 0 branch must be encoded
    // first. Its minimum is 17 because the smallest subtree, a leaf, takes 1 type bit plus 16 for
    // the shortest ASN.
    PutNumber(out, static_cast<uint32_t>(zero.size()), 17, JUMP_SIZES);
    out.insert(out.end(), zero.begin(), zero.end());
    out.insert(out.end(), one.begin(), one.end());
    return out;
}

Bits FiftyThousandPrefixMap(std::vector<uint32_t>& prefixes_out)
{
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<std::pair<uint32_t, uint32_t>> prefixes;
    while (prefixes.size() < 50000) prefixes.emplace_back(static_cast<uint32_t>(rng.randbits(24)), 1 + rng.randrange(400000));
    std::sort(prefixes.begin(), prefixes.end());
    // Keeps the lowest AS number of a repeated prefix, so the map can hold slightly fewer than
    // 50,000.
    prefixes.erase(std::unique(prefixes.begin(), prefixes.end(), [](auto& a, auto& b) { return a.first == b.first; }),
                   prefixes.end());
    for (const auto& p : prefixes) prefixes_out.push_back(p.first);

    Bits map;
    // The 96 bits of the IPv4-mapped prefix: ten zero bytes and two 0xFF bytes.
    for (int i = 0; i < 10; ++i) PutMatch(map, 0, 8);
    PutMatch(map, 0xFF, 8);
    PutMatch(map, 0xFF, 8);
    const Bits trie = EncodeTrie(prefixes, 0, prefixes.size(), 0);
    map.insert(map.end(), trie.begin(), trie.end());
    return map;
}

void NetGroupGetMappedAS(benchmark::State& state)
{
    // Built once: the benchmark library calls this function several times.
    static std::vector<uint32_t> prefixes;
    // Building the map also fills `prefixes`, which must therefore be declared first and is read
    // by the queries below.
    static const NetGroupManager groups{FiftyThousandPrefixMap(prefixes)};
    // Half the lookups inside announced prefixes, half anywhere.
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<CNetAddr> queries;
    for (int i = 0; i < 4096; ++i) {
        const uint32_t ip = i % 2 ? (prefixes[rng.randrange(prefixes.size())] << 8) | static_cast<uint32_t>(rng.randbits(8))
                                  : static_cast<uint32_t>(rng.rand32());
        queries.push_back(Ipv4(ip));
    }
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(groups.GetMappedAS(queries[i++ % queries.size()]));
}

void BanManIsBanned(benchmark::State& state)
{
    std::string dir_template = (fs::temp_directory_path() / "halmiret-bench-banman-XXXXXX").native();
    if (!mkdtemp(dir_template.data())) std::abort();
    const fs::path dir{dir_template};
    banmap_t bans;
    for (uint32_t i = 0; i < 1000; ++i) {
        CBanEntry entry{1'700'000'000};
        // Far in the future, so the entries do not expire during the run.
        entry.banned_until = 4'000'000'000;
        bans.emplace(CSubNet{Ipv4(0x0B000000u + (i << 8)), 24}, entry);
    }
    Assert(CBanDB{dir / "banlist"}.Write(bans));
    {
        BanMan banman{dir / "banlist", nullptr, 86400};
        const CNetAddr clean = Ipv4(0x0C000001u);
        for (auto _ : state) benchmark::DoNotOptimize(banman.IsBanned(clean));
    }
    fs::remove_all(dir);
}

} // namespace

BENCHMARK(AddrManAdd)->Name("AddrMan/Add");
BENCHMARK(AddrManSelect)->Name("AddrMan/Select");
BENCHMARK(AddrManGetAddr)->Name("AddrMan/GetAddr")->Unit(benchmark::kMillisecond);
// The count is fixed because the untimed setup grows with it, by up to 2,000 announcements per
// iteration.
BENCHMARK(AddrManGood)->Name("AddrMan/Good")->Iterations(bench::Iterations(300))->Unit(benchmark::kMicrosecond);
BENCHMARK(AddrManSerialize)->Name("AddrMan/Serialize60k")->Unit(benchmark::kMillisecond);
BENCHMARK(NetGroupGetMappedAS)->Name("NetGroup/GetMappedAS");
BENCHMARK(BanManIsBanned)->Name("BanMan/IsBanned1000")->Unit(benchmark::kMicrosecond);
