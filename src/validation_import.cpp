// Reading blocks from block files, our own during a reindex or foreign ones named by -loadblock,
// and accepting them into the block index.
//
// The file is untrusted: it may hold garbage between records, a truncated last record or a
// length field that no block could have. Every record is bounded before anything is allocated
// for it, and a record that does not decode is skipped with a log line; the scan then goes on
// from the byte after its message start.

#include <validation.h>

#include <consensus/params.h>
#include <consensus/weight_limit.h>
#include <kernel/chainparams.h>
#include <util/check.h>
#include <util/endian.h>
#include <util/logging.h>
#include <util/signalinterrupt.h>
#include <util/streams.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>

namespace {

/** Bytes read from the file at a time while looking for a record. */
constexpr size_t SCAN_CHUNK_BYTES{1 << 20};
/** No block is smaller than its header. */
constexpr uint64_t MIN_BLOCK_RECORD_BYTES{80};

/** A window onto a file by absolute offset, refilled on demand. */
class RecordScanner
{
public:
    RecordScanner(AutoFile& file, uint64_t size) : m_file{file}, m_size{size} {}

    uint64_t Size() const { return m_size; }

    /** Makes [pos, pos + n) readable through View; false when the file ends first. */
    bool Fill(uint64_t pos, uint64_t n)
    {
        if (pos > m_size || n > m_size - pos) return false;
        if (pos >= m_buf_pos && pos + n <= m_buf_pos + m_buf.size()) return true;
        const uint64_t want = std::min<uint64_t>(std::max<uint64_t>(n, SCAN_CHUNK_BYTES), m_size - pos);
        m_buf.resize(static_cast<size_t>(want));
        m_file.seek(static_cast<int64_t>(pos), SEEK_SET);
        m_file.read(m_buf);
        m_buf_pos = pos;
        return true;
    }

    std::span<const std::byte> View(uint64_t pos, uint64_t n) const
    {
        return {m_buf.data() + (pos - m_buf_pos), static_cast<size_t>(n)};
    }

    /** The offset of the first occurrence of `magic` at or after `from`. */
    std::optional<uint64_t> Find(const MessageStartChars& magic, uint64_t from)
    {
        const auto* needle = reinterpret_cast<const std::byte*>(magic.data());
        while (from < m_size && m_size - from >= magic.size()) {
            const uint64_t n = std::min<uint64_t>(SCAN_CHUNK_BYTES, m_size - from);
            if (!Fill(from, n)) return std::nullopt;
            const std::span<const std::byte> window = View(from, n);
            const auto it = std::search(window.begin(), window.end(), needle, needle + magic.size());
            if (it != window.end()) return from + static_cast<uint64_t>(it - window.begin());
            // A message start may straddle the end of this window.
            if (n < magic.size()) return std::nullopt;
            from += n - (magic.size() - 1);
        }
        return std::nullopt;
    }

private:
    AutoFile& m_file;
    const uint64_t m_size;
    std::vector<std::byte> m_buf;
    uint64_t m_buf_pos{0};
};

} // namespace

void ChainstateManager::LoadExternalBlockFile(AutoFile& file_in, FlatFilePos* dbp,
                                              std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent)
{
    // A reindex knows where the blocks lie and keeps out-of-order children; an import does
    // neither.
    Assert(!dbp == !blocks_with_unknown_parent);
    const auto start = std::chrono::steady_clock::now();
    const CChainParams& params = GetParams();
    const MessageStartChars& magic = params.MessageStart();
    const int64_t period = GetConsensus().nHalvingInterval;

    int nLoaded{0};
    try {
        const int64_t begin = file_in.tell();
        file_in.seek(0, SEEK_END);
        const int64_t end = file_in.tell();
        RecordScanner scanner{file_in, static_cast<uint64_t>(std::max(end, begin))};
        uint64_t scan_pos = static_cast<uint64_t>(begin);

        while (true) {
            if (m_interrupt) return;
            const std::optional<uint64_t> record = scanner.Find(magic, scan_pos);
            if (!record) break;
            // Whatever goes wrong with this record, the scan resumes just past its start.
            scan_pos = *record + 1;

            const uint64_t length_pos = *record + magic.size();
            if (!scanner.Fill(length_pos, 8)) break;
            const uint64_t nSize = ReadLE64(reinterpret_cast<const unsigned char*>(scanner.View(length_pos, 8).data()));

            // The largest block the chain could hold around the blocks known so far, and never
            // more than is left of the file: a length field alone must not decide an allocation.
            int known_height{0};
            {
                LOCK(::cs_main);
                known_height = std::max(ActiveChain().Height(), m_best_header ? m_best_header->nHeight : 0);
            }
            const uint64_t max_size = std::max(
                CurrentMaxProtocolMessageLength(),
                BlockWeightLimits{MaxBlockWeightBound(int64_t{known_height} + 1 + TIP_WEIGHT_LIMIT_LOOKAHEAD, period)}
                    .max_protocol_message_length);
            const uint64_t block_pos = length_pos + 8;
            if (nSize < MIN_BLOCK_RECORD_BYTES || nSize > max_size) {
                LogDebug(VLLog::LogFlags::REINDEX, "%s: skipping record at %u with bad length %u\n",
                         "LoadExternalBlockFile", *record, nSize);
                continue;
            }
            if (!scanner.Fill(block_pos, nSize)) {
                LogInfo("%s: truncated block record at offset %u (%u bytes announced, %u left)\n",
                        "LoadExternalBlockFile", *record, nSize, scanner.Size() - std::min(scanner.Size(), block_pos));
                continue;
            }

            auto pblock = std::make_shared<CBlock>();
            try {
                SpanReader reader{scanner.View(block_pos, nSize)};
                ParamsStream ps{reader, TX_WITH_WITNESS};
                ps >> *pblock;
            } catch (const std::exception& e) {
                LogWarning("%s: Deserialize or I/O error - %s at offset %u\n", "LoadExternalBlockFile", e.what(),
                           *record);
                continue;
            }
            scan_pos = block_pos + nSize;
            if (dbp) dbp->nPos = block_pos;

            const uint256 hash = GetBlockIdentity(*pblock);
            {
                LOCK(::cs_main);
                if (hash != GetConsensus().hashGenesisBlock && !m_blockman.LookupBlockIndex(pblock->hashPrevBlock)) {
                    LogDebug(VLLog::LogFlags::REINDEX, "%s: Out of order block %s, parent %s not known\n",
                             "LoadExternalBlockFile", hash.ToString(), pblock->hashPrevBlock.ToString());
                    if (dbp && blocks_with_unknown_parent) blocks_with_unknown_parent->emplace(pblock->hashPrevBlock, *dbp);
                    continue;
                }
                const CBlockIndex* pindex = m_blockman.LookupBlockIndex(hash);
                if (!pindex || !(pindex->nStatus & BLOCK_HAVE_DATA)) {
                    BlockValidationState state;
                    if (AcceptBlock(pblock, state, nullptr, /*fRequested=*/true, dbp, nullptr, /*min_pow_checked=*/true)) {
                        ++nLoaded;
                    }
                    if (state.IsError()) break;
                } else if (hash != GetConsensus().hashGenesisBlock && pindex->nHeight % 1000 == 0) {
                    LogDebug(VLLog::LogFlags::REINDEX, "Block Import: already had block %s at height %d\n",
                             hash.ToString(), pindex->nHeight);
                }
            }

            // The genesis block is connected at once: the rest of the index must not grow
            // around an empty chain, which the block-index check refuses.
            if (hash == GetConsensus().hashGenesisBlock && WITH_LOCK(::cs_main, return ActiveChain().Tip() == nullptr)) {
                BlockValidationState state;
                if (!ActiveChainstate().ActivateBestChain(state, nullptr)) break;
            }

            if (!blocks_with_unknown_parent) continue;
            // Children that waited for this block, and theirs in turn.
            std::deque<uint256> queue{hash};
            while (!queue.empty()) {
                const uint256 head = queue.front();
                queue.pop_front();
                auto range = blocks_with_unknown_parent->equal_range(head);
                while (range.first != range.second) {
                    auto it = range.first++;
                    auto pblockrecursive = std::make_shared<CBlock>();
                    if (m_blockman.ReadBlock(*pblockrecursive, it->second, std::nullopt)) {
                        LogDebug(VLLog::LogFlags::REINDEX, "%s: Processing out of order child %s of %s\n",
                                 "LoadExternalBlockFile", GetBlockIdentity(*pblockrecursive).ToString(), head.ToString());
                        LOCK(::cs_main);
                        BlockValidationState dummy;
                        if (AcceptBlock(pblockrecursive, dummy, nullptr, /*fRequested=*/true, &it->second, nullptr,
                                        /*min_pow_checked=*/true)) {
                            ++nLoaded;
                            queue.push_back(GetBlockIdentity(*pblockrecursive));
                        }
                    }
                    blocks_with_unknown_parent->erase(it);
                }
            }
        }
    } catch (const std::exception& e) {
        // A file that cannot be read any further ends here; what was read stays accepted.
        LogError("%s: Deserialize or I/O error - %s\n", "LoadExternalBlockFile", e.what());
    }
    LogInfo("Loaded %i blocks from external file in %dms\n", nLoaded,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}
