#include <test/util/loaded_node.h>

#include <kernel/chain.h>
#include <util/sync.h>

#include <fstream>
#include <iterator>

namespace test_chain {

/** Changes the bits of `mask` in the byte at `offset` of `file`. */
void FlipBits(const fs::path& file, uint64_t offset, char mask)
{
    std::fstream stream{file, std::ios::in | std::ios::out | std::ios::binary};
    stream.seekg(static_cast<std::streamoff>(offset));
    const char byte = static_cast<char>(stream.get());
    stream.seekp(static_cast<std::streamoff>(offset));
    stream.put(static_cast<char>(byte ^ mask));
}

/** Changes the byte at `offset` of `file`. */
void FlipByte(const fs::path& file, uint64_t offset)
{
    std::fstream stream{file, std::ios::in | std::ios::out | std::ios::binary};
    stream.seekg(static_cast<std::streamoff>(offset));
    const char byte = static_cast<char>(stream.get());
    stream.seekp(static_cast<std::streamoff>(offset));
    stream.put(static_cast<char>(byte ^ 0x5a));
}

/** Writes `count` zero bytes at `offset` of `file`. */
void ZeroBytes(const fs::path& file, uint64_t offset, size_t count)
{
    std::fstream stream{file, std::ios::in | std::ios::out | std::ios::binary};
    stream.seekp(static_cast<std::streamoff>(offset));
    const std::string zeros(count, '\0');
    stream.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

/** The whole of `file`. */
std::string ReadAll(const fs::path& file)
{
    std::ifstream stream{file, std::ios::binary};
    return std::string{std::istreambuf_iterator<char>{stream}, {}};
}

/** Makes `file` hold `bytes` and nothing else. */
void WriteAll(const fs::path& file, const std::string& bytes)
{
    std::ofstream stream{file, std::ios::binary | std::ios::trunc};
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/** The hashes of the entries whose data was dropped and is not stored again yet. */
std::set<uint256> DroppedEntries(ChainstateManager& chainman)
{
    LOCK(::cs_main);
    std::set<uint256> dropped;
    for (const CBlockIndex* entry : chainman.m_blockman.m_dropped_data) dropped.insert(entry->GetBlockHash());
    return dropped;
}

/** The hashes of the entries that carry a failure mark. */
std::set<uint256> FailedEntries(ChainstateManager& chainman)
{
    LOCK(::cs_main);
    std::set<uint256> failed;
    for (const CBlockIndex* entry : chainman.m_blockman.AllBlockIndexEntries()) {
        if (entry->nStatus & BLOCK_FAILED_MASK) failed.insert(entry->GetBlockHash());
    }
    return failed;
}

} // namespace test_chain
