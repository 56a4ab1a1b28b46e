#include <txdb.h>

#include <txdb_records.h>

#include <dbwrapper_faults.h>
#include <kernel/notifications_interface.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/translation.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

using namespace txdb;

namespace {

const char* const INCONSISTENT_STATE_MESSAGE{
    "The coins database detected an inconsistent state, likely due to a previous crash or shutdown. "
    "You will need to restart halmiretd with the -reindex-chainstate or -reindex configuration option.\n"};

Mutex g_crash_rng_mutex;
FastRandomContext& CrashTestRandom() EXCLUSIVE_LOCKS_REQUIRED(g_crash_rng_mutex)
{
    static FastRandomContext rng;
    return rng;
}

} // namespace

CCoinsViewDBCursor::CCoinsViewDBCursor(std::unique_ptr<CDBIterator> it, const uint256& best_block,
                                       const CCoinsViewDB& owner)
    : m_it{std::move(it)}, m_best_block{best_block}, m_owner{owner}
{
    try {
        m_it->SeekToKey(DB_COIN);
        CacheKey();
    } catch (const dbwrapper_damage_error& e) {
        throw dbwrapper_damage_error{m_owner.ReportDamage(e.what())};
    }
}

void CCoinsViewDBCursor::CacheKey()
{
    m_key_tag = 0;
    if (!m_it->IsValid()) return;
    const std::span<const std::byte> key = m_it->KeyBytes();
    // Another record kind ends the walk, once nothing was passed over on the way; a coin key that
    // does not parse is damage, not the end.
    if (!key.empty()) m_key_tag = std::to_integer<uint8_t>(key[0]);
    if (m_key_tag != DB_COIN) {
        m_it->CheckStatus();
        return;
    }
    CoinEntry entry{&m_outpoint};
    if (!m_it->ReadKey(entry)) throw dbwrapper_error{"Fatal LevelDB error: undecodable coin key " + HexStr(key)};
}

bool CCoinsViewDBCursor::ReadOutpoint(COutPoint& outpoint) const
{
    if (!IsValid()) return false;
    outpoint = m_outpoint;
    return true;
}

bool CCoinsViewDBCursor::ReadCoin(Coin& coin) const
{
    if (m_it->ReadValue(coin)) return true;
    throw dbwrapper_damage_error{
        m_owner.ReportDamage("Fatal LevelDB error: undecodable coin record " + m_outpoint.ToString())};
}

void CCoinsViewDBCursor::Advance()
{
    try {
        m_it->Advance();
        CacheKey();
    } catch (const dbwrapper_damage_error& e) {
        throw dbwrapper_damage_error{m_owner.ReportDamage(e.what())};
    }
}

CCoinsViewDB::CCoinsViewDB(DBParams db_params, CoinsDBOptions options, kernel::Notifications* notifications)
    : m_params{std::move(db_params)},
      m_tuning{options},
      m_notifications{notifications},
      m_store{std::make_unique<CDBWrapper>(m_params)} {}

CCoinsViewDB::~CCoinsViewDB() { m_store.reset(); }

CDBWrapper& CCoinsViewDB::Store() const
{
    // Only a failed reopen leaves the view without a database; it has been reported as fatal.
    if (!m_store) throw dbwrapper_error{"Fatal LevelDB error: the coins database is closed after a failed reopen"};
    return *m_store;
}

std::string CCoinsViewDB::ReportDamage(const std::string& error) const
{
    const std::optional<fs::path> folder = Store().DiskPath();
    const std::string text = CoinsDamageText(error, folder.value_or(fs::path{"chainstate"}), m_tuning.pruned);
    {
        LOCK(m_damage_mutex);
        if (m_damage) return text;
        m_damage = text;
    }
    if (m_notifications) m_notifications->reportDamage(Untranslated(text));
    return text;
}

std::optional<std::string> CCoinsViewDB::Damage() const
{
    LOCK(m_damage_mutex);
    return m_damage;
}

void CCoinsViewDB::ThrowReadDamage(const std::string& error) const
{
    throw dbwrapper_damage_error{
        CoinsDamageText(error, Store().DiskPath().value_or(fs::path{"chainstate"}), m_tuning.pruned)};
}

std::optional<Coin> CCoinsViewDB::GetCoin(const COutPoint& outpoint) const
{
    Coin coin;
    try {
        if (!Store().Read(CoinEntry{&outpoint}, coin)) return std::nullopt;
    } catch (const dbwrapper_damage_error& e) {
        // The error-catching view above stops the process on its own line, which this names.
        ThrowReadDamage(e.what());
    }
    return coin;
}

bool CCoinsViewDB::HaveCoin(const COutPoint& outpoint) const
{
    try {
        return Store().Exists(CoinEntry{&outpoint});
    } catch (const dbwrapper_damage_error& e) {
        ThrowReadDamage(e.what());
    }
}

uint256 CCoinsViewDB::GetBestBlock() const
{
    uint256 hash;
    try {
        if (!Store().Read(DB_BEST_BLOCK, hash)) return uint256{};
    } catch (const dbwrapper_damage_error& e) {
        ThrowReadDamage(e.what());
    }
    return hash;
}

std::vector<uint256> CCoinsViewDB::GetHeadBlockHashes() const
{
    std::vector<uint256> hashes;
    try {
        if (!Store().Read(DB_HEAD_BLOCKS, hashes)) return {};
    } catch (const dbwrapper_damage_error& e) {
        ThrowReadDamage(e.what());
    }
    return hashes;
}

bool CCoinsViewDB::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock)
{
    try {
        return WriteCoins(cursor, hashBlock);
    } catch (const dbwrapper_damage_error& e) {
        throw dbwrapper_damage_error{ReportDamage(e.what())};
    }
}

bool CCoinsViewDB::WriteCoins(CoinsViewCacheCursor& cursor, const uint256& hashBlock)
{
    CDBWrapper& store = Store();
    CDBBatch batch{store};
    size_t count = 0;
    size_t changed = 0;
    assert(!hashBlock.IsNull());

    uint256 old_tip = GetBestBlock();
    if (old_tip.IsNull()) {
        // An earlier write may have been cut off between partial batches.
        const std::vector<uint256> old_heads = GetHeadBlockHashes();
        if (old_heads.size() == 2) {
            if (old_heads[0] != hashBlock) {
                LogPrintLevel_(VLLog::COINDB, VLLog::Level::ERROR, true, "%s", INCONSISTENT_STATE_MESSAGE);
                std::string text{INCONSISTENT_STATE_MESSAGE};
                text.pop_back();
                const bilingual_str message{text, text};
                if (m_notifications) m_notifications->reportFatalError(message);
                throw dbwrapper_error{message.original};
            }
            old_tip = old_heads[1];
        }
    }

    batch.Erase(DB_BEST_BLOCK);
    batch.Write(DB_HEAD_BLOCKS, std::vector<uint256>{hashBlock, old_tip});

    // LevelDB copies every write whole into its memtable, so a partial batch handed over in one
    // piece would be held twice, in the batch and in the memtable. It goes over in writes of
    // about the write buffer's size instead. Crash safety does not change: the first write
    // carries the marker, only the last one the best block, and a cut between any two writes
    // is the interrupted state the marker describes. So the first write, when more follow, and
    // the last are synchronous: a power cut keeps the marker before anything it covers (the
    // disk may keep any of the unsynchronous writes after it, in any order), and the last write
    // makes every earlier one durable before the best block (each of them started a log of its
    // own). The partial batches themselves (their log lines, the crash test's draws) are
    // measured over all their writes as before.
    const size_t write_size = std::min(m_tuning.batch_write_limit, store.WriteBufferSize());
    //! The part of the current partial batch already handed to LevelDB, without batch headers.
    size_t partial_written = 0;
    //! Whether the marker has been written (synchronously).
    bool marker_written = false;
    for (CoinCachePair* it = cursor.FirstEntry(); it != cursor.EndEntry();) {
        if (it->second.IsDirty()) {
            CoinEntry entry{&it->first};
            if (it->second.coin.IsSpent()) {
                batch.Erase(entry);
            } else {
                batch.Write(entry, it->second.coin);
            }
            ++changed;
        }
        ++count;
        it = cursor.AdvanceAndMaybeErase(*it);
        const size_t partial_size = partial_written + batch.EstimatedSize();
        if (partial_size <= m_tuning.batch_write_limit && batch.EstimatedSize() > write_size) {
            store.WriteBatch(batch, /*fSync=*/!marker_written);
            marker_written = true;
            partial_written += batch.EstimatedSize() - DBWRAPPER_BATCH_HEADER_SIZE;
            batch.Clear();
        } else if (partial_size > m_tuning.batch_write_limit) {
            LogDebug(VLLog::COINDB, "Writing partial batch of %.2f MiB\n", partial_size * (1.0 / 1048576.0));
            store.WriteBatch(batch, /*fSync=*/!marker_written);
            marker_written = true;
            batch.Clear();
            partial_written = 0;
            if (m_tuning.crash_ratio) {
                bool crash;
                {
                    LOCK(g_crash_rng_mutex);
                    crash = CrashTestRandom().randrange(static_cast<uint32_t>(m_tuning.crash_ratio)) == 0;
                }
                if (crash) {
                    LogError("Simulating a crash. Goodbye.");
                    std::_Exit(0);
                }
            }
        }
    }

    batch.Erase(DB_HEAD_BLOCKS);
    batch.Write(DB_BEST_BLOCK, hashBlock);

    LogDebug(VLLog::COINDB, "Writing final batch of %.2f MiB\n", (partial_written + batch.EstimatedSize()) * (1.0 / 1048576.0));
    // Synchronous: block files pruned after this write may hold the only copy of blocks a coin
    // state still in the page cache would need after a power loss.
    const bool ok = store.WriteBatch(batch, /*fSync=*/true);
    LogDebug(VLLog::COINDB, "Committed %u changed transaction outputs (out of %u) to coin database...\n",
             static_cast<unsigned>(changed), static_cast<unsigned>(count));
    return ok;
}

std::unique_ptr<CCoinsViewDBCursor> CCoinsViewDB::DBCursor() const
{
    try {
        const uint256 best = GetBestBlock();
        return std::make_unique<CCoinsViewDBCursor>(Store().NewIterator(), best, *this);
    } catch (const dbwrapper_damage_error& e) {
        throw dbwrapper_damage_error{ReportDamage(e.what())};
    }
}

std::unique_ptr<CCoinsViewCursor> CCoinsViewDB::Cursor() const
{
    return DBCursor();
}

uint64_t CCoinsViewDB::EstimateDiskSize() const
{
    return Store().EstimateRangeSize(DB_COIN, uint8_t{DB_COIN + 1});
}

bool CCoinsViewDB::HasLegacyCoinRecords() const
{
    try {
        std::unique_ptr<CDBIterator> it{Store().NewIterator()};
        it->SeekToKey(std::make_pair(DB_COIN_LEGACY, uint256{}));
        it->CheckStatus();
        return it->IsValid();
    } catch (const dbwrapper_damage_error& e) {
        ThrowReadDamage(e.what());
    }
}

std::optional<std::string> CCoinsViewDB::ReadProperty(const std::string& name) const
{
    return Store().ReadProperty(name);
}

void CCoinsViewDB::ReopenWithCacheSize(size_t new_cache_size)
{
    LOCK(m_reopen_mutex);
    if (m_params.in_memory) return;
    // The old database is closed before the new one opens the same directory.
    m_store.reset();
    m_params.cache_size = new_cache_size;
    m_params.wipe = false;
    try {
        m_store = std::make_unique<CDBWrapper>(m_params);
    } catch (const std::exception& e) {
        LogError("Failed to reopen the coins database %s: %s\n", fs::PathToString(m_params.path), e.what());
        if (m_notifications) m_notifications->reportFatalError(TranslateLiteral("Failed to reopen the coins database."));
        throw;
    }
}
