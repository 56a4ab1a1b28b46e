#include <script/mldsa_key_arena.h>
#include <script/mldsa_key_cache.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

bool Aligned(const void* p, size_t to) { return reinterpret_cast<uintptr_t>(p) % to == 0; }

TEST(MlDsaKeyArena, HandsOutDisjointBlocksReusesFreedOnesAndFallsBackToTheHeap)
{
    // 1000 bytes round up to 1024: a block size that were not rounded would overlap its neighbour.
    MlDsaKeyArena arena{1000, 3};
    std::vector<unsigned char*> blocks;
    for (int i = 0; i < 3; ++i) {
        auto* p = static_cast<unsigned char*>(arena.Allocate(1000, 32));
        ASSERT_TRUE(arena.Owns(p));
        EXPECT_TRUE(Aligned(p, MlDsaKeyArena::BLOCK_ALIGN));
        std::memset(p, 0xa0 + i, 1000);
        blocks.push_back(p);
    }
    for (int i = 0; i < 3; ++i) {
        for (int b = 0; b < 1000; ++b) ASSERT_EQ(blocks[i][b], 0xa0 + i) << "block " << i << " overwritten at " << b;
    }
    EXPECT_EQ(arena.BlocksInUse(), 3u);

    // Full: the heap serves, and takes its memory back.
    void* spill = arena.Allocate(1000, 32);
    EXPECT_FALSE(arena.Owns(spill));
    std::memset(spill, 0, 1000);
    arena.Deallocate(spill, 1000, 32);
    EXPECT_EQ(arena.BlocksInUse(), 3u);

    // A freed block is the next one handed out.
    arena.Deallocate(blocks[1], 1000, 32);
    EXPECT_EQ(arena.BlocksInUse(), 2u);
    EXPECT_EQ(arena.Allocate(1000, 32), blocks[1]);
    for (unsigned char* p : blocks) arena.Deallocate(p, 1000, 32);
    EXPECT_EQ(arena.BlocksInUse(), 0u);
}

TEST(MlDsaKeyArena, RequestsThatFitNoBlockGoToTheHeap)
{
    MlDsaKeyArena arena{1024, 4};
    struct Case {
        size_t size, align;
        bool in_region;
    };
    for (const Case c : {Case{1024, 64, true}, Case{1, 1, true}, Case{1025, 64, false}, Case{64, 128, false}}) {
        void* p = arena.Allocate(c.size, c.align);
        EXPECT_EQ(arena.Owns(p), c.in_region) << c.size << " bytes aligned to " << c.align;
        EXPECT_TRUE(Aligned(p, c.align));
        std::memset(p, 0x11, c.size);
        arena.Deallocate(p, c.size, c.align);
    }
    EXPECT_EQ(arena.BlocksInUse(), 0u);
}

TEST(MlDsaKeyArena, NoBlockGoesToTwoThreadsAtOnce)
{
    constexpr int THREADS = 4, ROUNDS = 2000;
    // Fewer blocks than threads hold at once, so the heap fallback is exercised as well.
    MlDsaKeyArena arena{256, 6};
    std::vector<std::thread> threads;
    std::vector<int> clashes(THREADS, 0);
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < ROUNDS; ++r) {
                auto* a = static_cast<unsigned char*>(arena.Allocate(256, 64));
                auto* b = static_cast<unsigned char*>(arena.Allocate(256, 64));
                std::memset(a, t, 256);
                std::memset(b, t + THREADS, 256);
                std::this_thread::yield();
                if (a[0] != t || a[255] != t || b[0] != t + THREADS || b[255] != t + THREADS) ++clashes[t];
                arena.Deallocate(b, 256, 64);
                arena.Deallocate(a, 256, 64);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(clashes[t], 0) << "thread " << t;
    EXPECT_EQ(arena.BlocksInUse(), 0u);
}

/** A stand-in expansion: a few KiB derived from the key, so that a reused block shows, aligned as
 *  the real ones' polynomials are. */
struct alignas(32) SmallExpanded {
    std::array<uint32_t, 1024> words;
};
constexpr size_t SMALL_PK = 16;
void ExpandSmall(SmallExpanded& out, const unsigned char* pubkey)
{
    for (size_t i = 0; i < out.words.size(); ++i) out.words[i] = pubkey[i % SMALL_PK] * 0x01010101u + i;
}

TEST(MlDsaKeyArena, AnEntryDroppedByTheCacheStaysIntactForItsHolder)
{
    using Cache = MlDsaExpandedKeyCache<SmallExpanded, SMALL_PK>;
    Cache cache;
    auto key = [](size_t n) {
        std::array<unsigned char, SMALL_PK> pk{};
        std::memcpy(pk.data(), &n, sizeof(n));
        return pk;
    };
    const auto first_key = key(0);
    const std::shared_ptr<const Cache::Entry> held = cache.Get(first_key, uint256{}, &ExpandSmall);
    ASSERT_TRUE(held);
    SmallExpanded expected;
    ExpandSmall(expected, first_key.data());
    // Far more keys than the cache and its spare blocks hold: the first is dropped early, and
    // every block, reused or from the heap, is filled with another key.
    for (size_t n = 1; n < 3 * Cache::CAPACITY; ++n) ASSERT_TRUE(cache.Get(key(n), uint256{}, &ExpandSmall));
    EXPECT_EQ(cache.Size(), Cache::CAPACITY);
    EXPECT_FALSE(cache.Find(first_key)) << "dropped";
    EXPECT_EQ(held->pubkey, first_key);
    EXPECT_EQ(held->key.words, expected.words);
    // Every entry sits in the arena (none spilled to the heap), and a dropped one that nobody
    // holds gave its block back.
    EXPECT_EQ(cache.ArenaBlocksInUse(), Cache::CAPACITY + 1);
    cache.Clear();
    EXPECT_EQ(cache.ArenaBlocksInUse(), 1u);
}

} // namespace
