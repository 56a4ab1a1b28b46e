// Tip notifications during initial download: 100,000 block tips through the node interface into
// the client model, which throttles its numBlocksChanged to one per 250 ms, against the same
// signal into a handler that only stores the height.

#include <bench/gui_app.h>
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <kernel/chain.h>
#include <kernel/notifications_interface.h>
#include <node/context.h>
#include <node/ui_interface.h>
#include <qt/clientmodel.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>

namespace {

// The entry hashes hold a height in three bytes, so this must stay below 2^24 for them to remain
// distinct. Both benchmarks also compare the last height they saw with it.
constexpr int TIPS{100'000};

/** The tips' block-index entries, made once. */
struct TipEntries {
    // Deques, because appending leaves references to earlier elements valid: each entry keeps a
    // pointer to its hash here, which a growing vector would leave dangling.
    std::deque<uint256> hashes;
    std::deque<CBlockIndex> entries;
    TipEntries()
    {
        for (int height = 1; height <= TIPS; ++height) {
            uint256& hash = hashes.emplace_back();
            // Low byte first: height 100,000 is 0x0186A0 and gives A0, 86, 01.
            hash.data()[0] = static_cast<unsigned char>(height);
            hash.data()[1] = static_cast<unsigned char>(height >> 8);
            hash.data()[2] = static_cast<unsigned char>(height >> 16);
            CBlockIndex& entry = entries.emplace_back();
            entry.nHeight = height;
            entry.nTime = 1'700'000'000 + height;
            entry.phashBlock = &hash;
        }
    }
};

// The first call builds the entries, so each benchmark calls this before its loop to keep that
// cost out of the figure.
const TipEntries& Entries()
{
    static const TipEntries entries;
    return entries;
}

void Burst()
{
    // Heights rise from 1 to TIPS, so each burst ends on the same tip and the next one starts
    // again from height 1.
    for (const CBlockIndex& entry : Entries().entries) {
        g_node_ui_signals.NotifyBlockTip(SynchronizationState::INIT_DOWNLOAD, &entry);
    }
}

void TipBurstIbd(benchmark::State& state)
{
    EnsureGuiApplication();
    node::NodeContext context;
    auto node = interfaces::MakeNodeInterface(context);
    ClientModel model{*node, nullptr, nullptr};
    std::atomic<int64_t> emitted{0};
    // With no receiver object given, the lambda runs directly in the emitting thread and needs no
    // event loop to count.
    QObject::connect(&model, &ClientModel::numBlocksChanged, [&] { ++emitted; });
    Entries();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) Burst();
    // The two clock readings enclose the whole loop, so the limit covers every burst. The division
    // below truncates: 1.1 s holds four full intervals, which allows five signals.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // At most one signal per 250 ms of the run, plus the first.
    const int64_t allowed = elapsed / std::chrono::milliseconds{250} + 1;
    state.counters["signals"] = static_cast<double>(emitted.load());
    state.counters["allowed"] = static_cast<double>(allowed);
    if (emitted.load() > allowed) state.SkipWithError("more numBlocksChanged than the throttle allows");
    // Throttling may hold back signals but not the cached height, which must equal the last tip
    // sent.
    if (model.numBlocks() != TIPS) state.SkipWithError("the tip cache missed a tip");
    state.SetItemsProcessed(state.iterations() * TIPS);
}

void TipBurstPeer(benchmark::State& state)
{
    node::NodeContext context;
    auto node = interfaces::MakeNodeInterface(context);
    // Declared before the handler and so destroyed after it, because the callback stores through a
    // reference to this variable.
    std::atomic<int> height{0};
    auto handler = node->handleNotifyBlockTip(
        [&](SynchronizationState, interfaces::BlockTip tip, double) { height.store(tip.height, std::memory_order_relaxed); });
    Entries();
    for (auto _ : state) Burst();
    if (height.load() != TIPS) state.SkipWithError("a tip was lost");
    state.SetItemsProcessed(state.iterations() * TIPS);
}

} // namespace

BENCHMARK(TipBurstIbd)->Name("ClientModel/tip_burst_ibd")->Unit(benchmark::kMillisecond);
BENCHMARK(TipBurstPeer)->Name("ClientModel/tip_burst_peer")->Unit(benchmark::kMillisecond);
