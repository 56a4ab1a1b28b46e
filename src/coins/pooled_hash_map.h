// The hash map behind the coin cache: chained buckets whose nodes and small bucket arrays come
// from a ChunkedPool (so the cache's memory estimate stays a count of chunks).
//
// It exists for the lookup of a cached coin, which runs once per transaction input. Compared with
// std::unordered_map it reaches an entry with one dependent memory load less (a bucket holds its
// first node, not the node before it), and it picks the bucket with a mask instead of a division:
// the bucket count is a power of two, which a keyed hash fills evenly. Each node keeps its key's
// hash, so a lookup compares hashes before keys and growing never hashes again. The load factor
// never exceeds 1: the bucket count doubles when an insertion would pass it.
//
// Nodes never move: pointers and references to elements stay valid until the element is erased.
// Iterators are invalidated by any insertion that grows the map and by erasing their element.
// Not thread-safe; one pool serves one map, and the pool must outlive the map's allocations.
#ifndef HALMIRET_COINS_POOLED_HASH_MAP_H
#define HALMIRET_COINS_POOLED_HASH_MAP_H

#include <coins/chunked_pool.h>

#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

template <typename Key, typename T, typename Hash, typename KeyEqual>
class PooledHashMap
{
public:
    using key_type = Key;
    using mapped_type = T;
    using value_type = std::pair<const Key, T>;

private:
    struct Node {
        Node* next;
        size_t hash;
        value_type value;

        template <typename... Args>
        explicit Node(size_t h, Args&&... args) : next{nullptr}, hash{h}, value{std::forward<Args>(args)...}
        {
        }
    };

    template <bool IS_CONST>
    class Iter
    {
        friend class PooledHashMap;
        using MapPtr = std::conditional_t<IS_CONST, const PooledHashMap*, PooledHashMap*>;
        MapPtr m_map{nullptr};
        Node* m_node{nullptr};

        Iter(MapPtr map, Node* node) noexcept : m_map{map}, m_node{node} {}

    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = PooledHashMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<IS_CONST, const value_type*, value_type*>;
        using reference = std::conditional_t<IS_CONST, const value_type&, value_type&>;

        Iter() noexcept = default;
        // A mutable iterator converts to a const one.
        template <bool OTHER_CONST>
            requires(IS_CONST && !OTHER_CONST)
        Iter(const Iter<OTHER_CONST>& other) noexcept : m_map{other.m_map}, m_node{other.m_node}
        {
        }

        reference operator*() const noexcept { return m_node->value; }
        pointer operator->() const noexcept { return &m_node->value; }
        Iter& operator++() noexcept
        {
            m_node = m_node->next ? m_node->next : m_map->FirstNodeFrom((m_node->hash & m_map->m_mask) + 1);
            return *this;
        }
        Iter operator++(int) noexcept
        {
            Iter old{*this};
            ++*this;
            return old;
        }
        friend bool operator==(const Iter& a, const Iter& b) noexcept { return a.m_node == b.m_node; }
    };

public:
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    PooledHashMap(ChunkedPool& pool, Hash hash, KeyEqual equal = {}) : m_pool{&pool}, m_hash{std::move(hash)}, m_equal{std::move(equal)}
    {
        m_buckets = AllocateBuckets(1);
        m_mask = 0;
    }
    PooledHashMap(const PooledHashMap&) = delete;
    PooledHashMap& operator=(const PooledHashMap&) = delete;
    ~PooledHashMap()
    {
        clear();
        DeallocateBuckets(m_buckets, bucket_count());
    }

    /** Makes an empty map draw from `pool` with `hash` from now on; the old bucket array goes
     *  back to the old pool, which must still exist. */
    void Rebuild(ChunkedPool& pool, Hash hash)
    {
        clear();
        Node** buckets = static_cast<Node**>(pool.Allocate(sizeof(Node*), alignof(Node*)));
        buckets[0] = nullptr;
        DeallocateBuckets(m_buckets, bucket_count());
        m_pool = &pool;
        m_hash = std::move(hash);
        m_buckets = buckets;
        m_mask = 0;
    }

    size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    size_t bucket_count() const noexcept { return m_mask + 1; }

    iterator begin() noexcept { return {this, FirstNodeFrom(0)}; }
    iterator end() noexcept { return {this, nullptr}; }
    const_iterator begin() const noexcept { return {this, FirstNodeFrom(0)}; }
    const_iterator end() const noexcept { return {this, nullptr}; }

    iterator find(const Key& key) noexcept { return {this, FindNode(key, m_hash(key))}; }
    const_iterator find(const Key& key) const noexcept { return {this, FindNode(key, m_hash(key))}; }

    /** The element of `key`, or a new one built from (key, args...) when there is none. */
    template <typename K, typename... Args>
    std::pair<iterator, bool> try_emplace(K&& key, Args&&... args)
    {
        const size_t hash = m_hash(key);
        if (Node* node = FindNode(key, hash)) return {{this, node}, false};
        if (m_size + 1 > bucket_count()) Grow();
        void* mem = m_pool->Allocate(sizeof(Node), alignof(Node));
        Node* node;
        try {
            node = ::new (mem) Node{hash, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                                    std::forward_as_tuple(std::forward<Args>(args)...)};
        } catch (...) {
            m_pool->Deallocate(mem, sizeof(Node), alignof(Node));
            throw;
        }
        Node*& head = m_buckets[hash & m_mask];
        node->next = head;
        head = node;
        ++m_size;
        return {{this, node}, true};
    }

    void erase(const_iterator it) noexcept { Unlink(it.m_node); }
    void erase(iterator it) noexcept { Unlink(it.m_node); }
    /** Erases the element of `key`, which may be a reference into that very element. */
    size_t erase(const Key& key) noexcept
    {
        Node* node = FindNode(key, m_hash(key));
        if (!node) return 0;
        Unlink(node);
        return 1;
    }

    /** Destroys every element; the bucket array stays. */
    void clear() noexcept
    {
        if (m_size == 0) return;
        for (size_t b = 0; b < bucket_count(); ++b) {
            for (Node* node = m_buckets[b]; node;) {
                Node* next = node->next;
                Destroy(node);
                node = next;
            }
            m_buckets[b] = nullptr;
        }
        m_size = 0;
    }

private:
    ChunkedPool* m_pool;
    Hash m_hash;
    KeyEqual m_equal;
    Node** m_buckets;
    size_t m_mask; //!< bucket count - 1
    size_t m_size{0};

    Node** AllocateBuckets(size_t count)
    {
        auto* buckets = static_cast<Node**>(m_pool->Allocate(count * sizeof(Node*), alignof(Node*)));
        std::memset(buckets, 0, count * sizeof(Node*));
        return buckets;
    }
    void DeallocateBuckets(Node** buckets, size_t count) noexcept { m_pool->Deallocate(buckets, count * sizeof(Node*), alignof(Node*)); }

    Node* FindNode(const Key& key, size_t hash) const noexcept
    {
        for (Node* node = m_buckets[hash & m_mask]; node; node = node->next) {
            if (node->hash == hash && m_equal(node->value.first, key)) return node;
        }
        return nullptr;
    }

    Node* FirstNodeFrom(size_t bucket) const noexcept
    {
        for (; bucket <= m_mask; ++bucket) {
            if (m_buckets[bucket]) return m_buckets[bucket];
        }
        return nullptr;
    }

    void Grow()
    {
        const size_t count = 2 * bucket_count();
        Node** buckets = AllocateBuckets(count);
        const size_t mask = count - 1;
        for (size_t b = 0; b <= m_mask; ++b) {
            for (Node* node = m_buckets[b]; node;) {
                Node* next = node->next;
                Node*& head = buckets[node->hash & mask];
                node->next = head;
                head = node;
                node = next;
            }
        }
        DeallocateBuckets(m_buckets, bucket_count());
        m_buckets = buckets;
        m_mask = mask;
    }

    void Unlink(Node* node) noexcept
    {
        Node** link = &m_buckets[node->hash & m_mask];
        while (*link != node) link = &(*link)->next;
        *link = node->next;
        --m_size;
        Destroy(node);
    }

    void Destroy(Node* node) noexcept
    {
        node->~Node();
        m_pool->Deallocate(node, sizeof(Node), alignof(Node));
    }
};

#endif
