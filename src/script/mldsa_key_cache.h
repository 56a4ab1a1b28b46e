// The ML-DSA public keys this process signs with, kept expanded.
//
// A signature and the check that ends signing each begin by expanding the public key (the matrix
// Â, t1·2^d and tr), and a signer uses the same few keys over and over: the inputs of one
// transaction, then the next transaction, one message after another. A cache of this type keeps
// the expansion of each key a signer used, with the key's hash, so that neither is derived twice.
//
// It holds public data only: the secret key is passed to every signature and never kept here, so
// the cache needs no tie to any wallet's lock or locked memory. It keeps the CAPACITY most
// recently used keys and drops the least recently used one to make room; an entry handed out stays
// valid for its holder after it is dropped, though not after the cache itself is destroyed. An
// entry is built from the encoded public key it keeps and compared with a caller's key byte for
// byte, so an answer taken from it is the one the plain functions give. Entries live in blocks of
// an MlDsaKeyArena sized for the cache, so that making and dropping them costs no page faults and
// the kept keys lie on few pages. Safe for concurrent use from any number of threads.

#ifndef HALMIRET_SCRIPT_MLDSA_KEY_CACHE_H
#define HALMIRET_SCRIPT_MLDSA_KEY_CACHE_H

#include <script/mldsa_key_arena.h>
#include <util/sync.h>
#include <util/uint256.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

template <typename Expanded, size_t PK>
class MlDsaExpandedKeyCache
{
public:
    //! 128 keys: about 8.3 MiB at most for ML-DSA-87 and 2.7 MiB for ML-DSA-44, enough for a
    //! transaction of a hundred inputs each under its own key.
    static constexpr size_t CAPACITY = 128;
    //! Entries out beyond the kept ones: made by threads signing at once, or dropped from the
    //! cache while a signer still holds them. More than that come from the heap.
    static constexpr size_t SPARE_ENTRIES = 16;
    //! What allocate_shared puts beside an entry in one block: the reference counts and their
    //! virtual table, rounded up to the entry's alignment.
    static constexpr size_t ENTRY_OVERHEAD = 64;

    struct Entry {
        std::array<unsigned char, PK> pubkey;
        uint256 key_hash;
        Expanded key;
    };

    using ExpandFn = void (*)(Expanded& out, const unsigned char* pubkey);

    /** A new entry, for the caller to fill whole (its contents are left as they come) before
     *  keeping it. */
    std::shared_ptr<Entry> MakeEntry()
    {
        return std::allocate_shared_for_overwrite<Entry>(MlDsaKeyArenaAllocator<Entry>{m_arena});
    }

    /** The entry of `pubkey` if one is kept (and marks it most recently used); null otherwise or
     *  for a key of the wrong size. */
    std::shared_ptr<const Entry> Find(std::span<const unsigned char> pubkey)
    {
        if (pubkey.size() != PK) return nullptr;
        LOCK(m_mutex);
        return FindLocked(pubkey);
    }

    /** The entry of `pubkey`, made with `expand` and `key_hash` and kept when there is none yet.
     *  Null for a key of the wrong size. The expansion runs outside the lock. */
    std::shared_ptr<const Entry> Get(std::span<const unsigned char> pubkey, const uint256& key_hash, ExpandFn expand)
    {
        if (pubkey.size() != PK) return nullptr;
        if (auto found = Find(pubkey)) return found;
        auto made = MakeEntry();
        std::memcpy(made->pubkey.data(), pubkey.data(), PK);
        made->key_hash = key_hash;
        expand(made->key, pubkey.data());
        return Keep(std::move(made));
    }

    /** Keeps an entry the caller filled (its key hash and expansion must be those of its public
     *  key) unless one of the same key is kept already, and returns the one kept. */
    std::shared_ptr<const Entry> Keep(std::shared_ptr<const Entry> made)
    {
        LOCK(m_mutex);
        // Another thread may have kept the same key meanwhile; one copy is enough.
        if (auto found = FindLocked(made->pubkey)) return found;
        if (m_slots.size() == CAPACITY) {
            const auto oldest = std::ranges::min_element(m_slots, {}, &Slot::last_use);
            m_slots.erase(oldest);
        }
        m_slots.push_back(Slot{made, ++m_clock});
        return made;
    }

    size_t Size() const
    {
        LOCK(m_mutex);
        return m_slots.size();
    }

    //! Entries alive in the cache's arena, kept or only held (a test aid).
    size_t ArenaBlocksInUse() const { return m_arena.BlocksInUse(); }

    void Clear()
    {
        LOCK(m_mutex);
        m_slots.clear();
    }

private:
    struct Slot {
        std::shared_ptr<const Entry> entry;
        uint64_t last_use;
    };

    std::shared_ptr<const Entry> FindLocked(std::span<const unsigned char> pubkey) EXCLUSIVE_LOCKS_REQUIRED(m_mutex)
    {
        for (Slot& slot : m_slots) {
            if (std::memcmp(slot.entry->pubkey.data(), pubkey.data(), PK) == 0) {
                slot.last_use = ++m_clock;
                return slot.entry;
            }
        }
        return nullptr;
    }

    //! Room for every kept entry, plus those made but not (or no longer) kept that their holders
    //! still use. Declared first, so that it goes last: the kept entries give their blocks back.
    MlDsaKeyArena m_arena{sizeof(Entry) + ENTRY_OVERHEAD, CAPACITY + SPARE_ENTRIES};

    mutable Mutex m_mutex;
    std::vector<Slot> m_slots GUARDED_BY(m_mutex);
    uint64_t m_clock GUARDED_BY(m_mutex){0};
};

#endif // HALMIRET_SCRIPT_MLDSA_KEY_CACHE_H
