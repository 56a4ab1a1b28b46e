#include <util/lockedpool.h>
#include <util/secure.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace {

/** Page allocator on the heap that can refuse pages or their locking, and counts arenas. */
class FakePageAllocator final : public LockedPageAllocator
{
public:
    struct Counters {
        int live{0};
        int total{0};
        bool lock_fails{false};
        bool out_of_pages{false};
    };
    explicit FakePageAllocator(Counters& counters) : m_counters{counters} {}
    void* AllocateLocked(size_t len, bool* locked) override
    {
        if (m_counters.out_of_pages) return nullptr;
        *locked = !m_counters.lock_fails;
        ++m_counters.live;
        ++m_counters.total;
        return ::operator new(len, std::align_val_t{4096});
    }
    void FreeLocked(void* addr, size_t) override
    {
        --m_counters.live;
        ::operator delete(addr, std::align_val_t{4096});
    }

private:
    Counters& m_counters;
};

class LockedPoolTest : public ::testing::Test
{
protected:
    FakePageAllocator::Counters m_counters;
    LockedPool m_pool{std::make_unique<FakePageAllocator>(m_counters)};
};

constexpr size_t ARENA{LockedPool::ARENA_SIZE};

} // namespace

TEST_F(LockedPoolTest, SizeLimitsAndAlignment)
{
    EXPECT_EQ(m_pool.Allocate(0), nullptr);
    EXPECT_EQ(m_pool.Allocate(ARENA + 1), nullptr);
    EXPECT_EQ(m_counters.total, 0); // refused requests take no arena
    void* whole = m_pool.Allocate(ARENA);
    ASSERT_NE(whole, nullptr);
    void* odd = m_pool.Allocate(1);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(odd) % LockedPool::ARENA_ALIGN, 0u);
    EXPECT_EQ(m_counters.total, 2); // the first arena was full
    const auto stats = m_pool.GetStats();
    EXPECT_EQ(stats.used, ARENA + 16);
    EXPECT_EQ(stats.total, 2 * ARENA);
    EXPECT_EQ(stats.free, ARENA - 16);
    EXPECT_EQ(stats.locked, 2 * ARENA);
    EXPECT_EQ(stats.chunks_used, 2u);
    EXPECT_EQ(stats.chunks_free, 1u);
    m_pool.Free(whole);
    m_pool.Free(odd);
    m_pool.Free(nullptr);
    EXPECT_EQ(m_pool.GetStats().used, 0u);
}

TEST_F(LockedPoolTest, FreeMergesNeighboursAndBestFitReusesHoles)
{
    void* a = m_pool.Allocate(64);
    void* b = m_pool.Allocate(64);
    void* c = m_pool.Allocate(256);
    void* d = m_pool.Allocate(32);
    EXPECT_EQ(m_pool.GetStats().chunks_free, 1u);

    m_pool.Free(c); // hole of 256 between b and d
    m_pool.Free(a); // hole of 64 at the start
    EXPECT_EQ(m_pool.GetStats().chunks_free, 3u);
    // The smallest hole that fits is taken, not the first or the tail.
    EXPECT_EQ(m_pool.Allocate(48), a);
    EXPECT_EQ(m_pool.Allocate(200), c);
    m_pool.Free(a);
    m_pool.Free(c);

    m_pool.Free(b); // a, b and c merge into one chunk of 384
    auto stats = m_pool.GetStats();
    EXPECT_EQ(stats.chunks_free, 2u);
    EXPECT_EQ(stats.used, 32u);
    EXPECT_EQ(m_pool.Allocate(384), a);
    m_pool.Free(a);
    m_pool.Free(d); // everything merges back
    stats = m_pool.GetStats();
    EXPECT_EQ(stats.chunks_free, 1u);
    EXPECT_EQ(stats.chunks_used, 0u);
    EXPECT_EQ(stats.free, ARENA);
}

TEST_F(LockedPoolTest, InvalidFreesThrow)
{
    void* p = m_pool.Allocate(100);
    ASSERT_NE(p, nullptr);
    int outside = 0;
    const auto expect_invalid = [&](void* ptr) {
        try {
            m_pool.Free(ptr);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "LockedPool: invalid address not pointing to any arena");
        }
    };
    expect_invalid(&outside);
    expect_invalid(static_cast<char*>(p) + 16); // inside an arena, but no chunk starts there
    m_pool.Free(p);
    expect_invalid(p); // double free
}

TEST_F(LockedPoolTest, UnlockableMemoryIsUsedButNotCountedAsLocked)
{
    m_counters.lock_fails = true;
    void* p = m_pool.Allocate(1000);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xab, 1000);
    const auto stats = m_pool.GetStats();
    EXPECT_EQ(stats.total, ARENA);
    EXPECT_EQ(stats.locked, 0u);
    m_counters.lock_fails = false;
    void* q = m_pool.Allocate(ARENA); // needs a second, lockable arena
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(m_pool.GetStats().locked, ARENA);

    m_counters.out_of_pages = true;
    EXPECT_EQ(m_pool.Allocate(ARENA), nullptr);
    m_pool.Free(p);
    m_pool.Free(q);
}

TEST(LockedPool, RandomPatternKeepsChunksDisjointAndReturnsArenas)
{
    FakePageAllocator::Counters counters;
    {
        LockedPool pool{std::make_unique<FakePageAllocator>(counters)};
        std::mt19937 rng{12345};
        struct Live {
            unsigned char* p;
            size_t n;
            unsigned char tag;
        };
        std::vector<Live> live;
        for (int step = 0; step < 20'000; ++step) {
            if (live.empty() || rng() % 3 != 0) {
                const size_t n = 1 + rng() % (rng() % 8 == 0 ? 40'000 : 300);
                auto* p = static_cast<unsigned char*>(pool.Allocate(n));
                ASSERT_NE(p, nullptr);
                const auto tag = static_cast<unsigned char>(step);
                std::memset(p, tag, n);
                live.push_back({p, n, tag});
            } else {
                const size_t i = rng() % live.size();
                // An overlapping chunk would have overwritten this one's bytes.
                ASSERT_TRUE(std::all_of(live[i].p, live[i].p + live[i].n, [&](unsigned char c) { return c == live[i].tag; }));
                pool.Free(live[i].p);
                live[i] = live.back();
                live.pop_back();
            }
        }
        for (const Live& l : live) pool.Free(l.p);
        const auto stats = pool.GetStats();
        EXPECT_EQ(stats.used, 0u);
        EXPECT_EQ(stats.chunks_used, 0u);
        EXPECT_EQ(stats.free, stats.total);
        EXPECT_EQ(stats.chunks_free * ARENA, stats.total); // every arena merged back into one chunk
    }
    EXPECT_EQ(counters.live, 0);
}

TEST(SecureAllocator, DrawsFromTheProcessPool)
{
    LockedPoolManager& pool = LockedPoolManager::Instance();
    EXPECT_EQ(&pool, &LockedPoolManager::Instance());
    const auto before = pool.GetStats().used;
    {
        std::vector<unsigned char, secure_allocator<unsigned char>> key(32, 0x5a);
        EXPECT_GE(pool.GetStats().used, before + 32);
    }
    EXPECT_EQ(pool.GetStats().used, before);
    std::vector<unsigned char, secure_allocator<unsigned char>> huge;
    EXPECT_THROW(huge.reserve(ARENA + 1), std::bad_alloc);
    SecureString s;
    EXPECT_THROW(s.reserve(ARENA + 1), std::bad_alloc);
}

namespace {
// 15 characters: the longest text a 64-bit libstdc++ string keeps inline.
constexpr std::string_view SECRET{"Tr0ub4dor&3horz"};

/** Whether any 5-character piece of the secret is in the bytes: a partial overwrite (the
 *  inline buffer doubles as the capacity field once the text moves out) must still count. */
bool HoldsSecret(const unsigned char* begin, size_t len)
{
    for (size_t i = 0; i + 5 <= SECRET.size(); ++i) {
        const auto piece = SECRET.substr(i, 5);
        if (std::search(begin, begin + len, piece.begin(), piece.end()) != begin + len) return true;
    }
    return false;
}

/** Builds a string in a buffer we keep, lets `use` put the secret in it, destroys it, and
 *  tells whether the secret survives in the object's own bytes or in the storage it used. */
template <typename Str>
bool SecretSurvives(const std::function<void(Str&)>& use)
{
    alignas(Str) unsigned char object[sizeof(Str)];
    Str* s = new (object) Str();
    use(*s);
    EXPECT_NE(std::string_view(s->data(), s->size()).find(SECRET), std::string_view::npos);
    const auto* buffer = reinterpret_cast<const unsigned char*>(s->data());
    const size_t capacity = s->capacity();
    const bool inline_buffer = buffer >= object && buffer < object + sizeof(Str);
    s->~Str();
    // Pool arenas stay mapped, so a released buffer can still be inspected.
    return HoldsSecret(object, sizeof(object)) || (!inline_buffer && HoldsSecret(buffer, capacity));
}
} // namespace

TEST(SecureString, NoSecretBytesRemainAfterDestruction)
{
    // The hole being closed: a short string keeps its characters inside the object, where the
    // secure allocator never sees them.
    EXPECT_TRUE(SecretSurvives<SecureStringBase>([](SecureStringBase& s) { s = SECRET; }));

    const std::vector<std::pair<const char*, std::function<void(SecureString&)>>> uses{
        {"assigned", [](SecureString& s) { s = SECRET; }},
        {"appended", [](SecureString& s) { for (char c : SECRET) s.push_back(c); }},
        {"grown from short", [](SecureString& s) { s = SECRET; s.append(100, '!'); }},
        {"copied", [](SecureString& s) { const SecureString other{SECRET}; s = other; }},
        {"built then moved in", [](SecureString& s) { SecureString other(SECRET); s = std::move(other); }},
        {"moved out then reused", [](SecureString& s) { s = "x"; SecureString taken{std::move(s)}; s = SECRET; }},
        {"concatenated", [](SecureString& s) { s = SecureString(SECRET.substr(0, 6)) + SECRET.substr(6); }},
        {"substring", [](SecureString& s) { s = SecureString(">>" + std::string(SECRET) + "<<").substr(2, SECRET.size()); }},
        {"resized", [](SecureString& s) { s.resize(3); s.replace(0, 3, SECRET); }},
    };
    for (const auto& [name, use] : uses) {
        EXPECT_FALSE(SecretSurvives<SecureString>(use)) << name;
    }
}

TEST(SecureString, BehavesAsAString)
{
    SecureString a{"pass"};
    SecureString b = a + "phrase";
    EXPECT_EQ(b, "passphrase");
    EXPECT_EQ(b.substr(4), "phrase");
    SecureString c{std::move(b)};
    EXPECT_EQ(c, "passphrase");
    EXPECT_TRUE(b.empty());
    EXPECT_GE(b.capacity(), SecureString::MIN_CAPACITY); // still pool storage
    b = c;
    EXPECT_TRUE(b == c);
    c.clear();
    EXPECT_TRUE(c.empty());
    SecureString reserved;
    reserved.reserve(1024);
    EXPECT_GE(reserved.capacity(), 1024u);
}
