// The bounded set of headers whose proof of work has passed.

#include <headerspowcache.h>

#include <crypto/sha256.h>

uint256 HeadersPowCache::Key(const CBlockHeader& header)
{
    unsigned char bytes[BLOCK_HEADER_V2_SERIALIZED_SIZE];
    const size_t len = header.WriteBytes(bytes);
    uint256 key;
    SHA256Hasher{}.Write(bytes, len).Finalize(key.data());
    return key;
}

bool HeadersPowCache::Contains(const uint256& key)
{
    const auto it = m_map.find(key);
    if (it == m_map.end()) return false;
    // splice relinks the node in place, so the iterator kept in the map stays valid.
    m_order.splice(m_order.begin(), m_order, it->second);
    return true;
}

void HeadersPowCache::Insert(const uint256& key)
{
    // A key already held is only moved to the front by Contains, never stored twice.
    if (m_capacity == 0 || Contains(key)) return;
    m_order.push_front(key);
    m_map.emplace(key, m_order.begin());
    if (m_map.size() > m_capacity) {
        // The map entry goes first, because its key is read from the list node that pop_back
        // destroys.
        m_map.erase(m_order.back());
        m_order.pop_back();
    }
}
