#include <index/coinstatsindex.h>

#include <coins/coin.h>
#include <index/db_key.h>
#include <index/records.h>
#include <node/blockstorage.h>
#include <node/undo.h>
#include <primitives/block.h>
#include <script/script.h>
#include <util/logging.h>
#include <validation.h>

#include <utility>

namespace {

using index_db::DB_MUHASH;
//! Scripts longer than this can never be spent.
constexpr size_t MAX_SPENDABLE_SCRIPT_SIZE{10000};

using index_db::CoinStatsKeyTag;
using HeightKey = index_db::CoinStatsHeightKey;
using index_db::HashKey;
using DBVal = index_db::CoinStatsEntry;

bool IsUnspendableScript(const CScript& script)
{
    return (!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_SPENDABLE_SCRIPT_SIZE;
}

/** The entry of `block`: by height while that height still holds it, else by hash. */
bool LookupEntry(const BaseIndex::DB& db, const interfaces::BlockRef& block, DBVal& result)
{
    std::pair<uint256, DBVal> read_out;
    if (!db.ReadIfDecodes(HeightKey{block.height}, read_out)) return false;
    if (read_out.first == block.hash) {
        result = std::move(read_out.second);
        return true;
    }
    return db.ReadIfDecodes(HashKey{block.hash}, result);
}

/** The entry of the block before the one being appended or taken back, which must have been
 *  indexed: `prev_hash` at `prev_height`, by height while that height still holds it, else by
 *  hash. `caller` names the step in the log. */
bool ReadPreviousEntry(const BaseIndex::DB& db, int prev_height, const uint256& prev_hash, const char* caller, DBVal& result)
{
    std::pair<uint256, DBVal> read_out;
    if (!db.ReadIfDecodes(HeightKey{prev_height}, read_out)) return false;
    if (read_out.first == prev_hash) {
        result = std::move(read_out.second);
        return true;
    }
    LogInfo("WARNING: previous block header belongs to unexpected block %s; expected %s\n",
            read_out.first.ToString(), prev_hash.ToString());
    if (!db.ReadIfDecodes(HashKey{prev_hash}, result)) {
        LogError("%s: previous block header not found; expected %s\n", caller, prev_hash.ToString());
        return false;
    }
    return true;
}

} // namespace

std::unique_ptr<CoinStatsIndex> g_coin_stats_index;

CoinStatsIndex::CoinStatsIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory, bool f_wipe)
    : BaseIndex{std::move(chain), NAME}
{
    const fs::path path = IndexesDir() / "coinstats";
    fs::create_directories(path);
    m_db_location = {.path = path / "db", .cache_size = n_cache_size, .in_memory = f_memory};
    m_db = OpenDB<BaseIndex::DB>(m_db_location, f_wipe);
}

void CoinStatsIndex::ReplaceWithEmptyDB()
{
    // The old database goes first: it holds the directory's lock.
    m_db.reset();
    m_db = OpenDB<BaseIndex::DB>(m_db_location, /*wipe=*/true);
    m_muhash = MuHash3072{};
    m_stats = kernel::CCoinsStats{};
}

CoinStatsIndex::~CoinStatsIndex()
{
    // The sync thread and the notifications must be gone before the database.
    Interrupt();
    Stop();
}

bilingual_str CoinStatsIndex::DisableHint()
{
    return TranslateLiteral("set -coinstatsindex=0");
}

bilingual_str CoinStatsIndex::GetDisableHint() const
{
    return DisableHint();
}

bool CoinStatsIndex::HoldsEntriesOf(const BaseIndex::DB& db, const CBlockIndex& block) const
{
    // Height entries are never erased: a rewind keeps them, and the new branch overwrites them.
    return db.Exists(HeightKey{block.nHeight});
}

util::Result<void> CoinStatsIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    const CBlock& data = *Assert(block.data);
    const Consensus::Params& consensus = m_chainstate->m_chainman.GetConsensus();
    const CAmount block_subsidy = BlockSubsidyAtHeight(block.height, consensus);
    m_stats.total_subsidy += block_subsidy;

    if (block.height == 0) {
        // Nothing of the genesis block enters the set: its coinbase can never be spent.
        m_stats.total_unspendable_amount += block_subsidy;
        m_stats.total_unspendables_genesis_block += block_subsidy;
    } else {
        const CBlockIndex* pindex = WITH_LOCK(::cs_main, return m_chainstate->m_blockman.LookupBlockIndex(block.hash));
        CBlockUndo block_undo;
        if (!pindex || !m_chainstate->m_blockman.ReadBlockUndo(block_undo, *pindex)) {
            return util::Error{Untranslated("its undo data cannot be read")};
        }

        // The previous block's entry only proves that it was indexed: without it the database
        // lost what it held, which is damage.
        DBVal prev;
        if (!ReadPreviousEntry(*m_db, block.height - 1, *Assert(block.prev_hash), "CustomAppend", prev)) {
            throw dbwrapper_damage_error{"the entry of the parent of block " + block.hash.ToString() + " is missing"};
        }

        if (!ApplyBlockCoins(data, block_undo, block.height, IsUnspendableCoinbaseExceptionBlock(*pindex), block_subsidy,
                             /*connect=*/true)) {
            return util::Error{Untranslated("its undo data does not match its transactions")};
        }
    }

    // Whatever the block could have claimed and did not is gone for good.
    const CAmount unclaimed_rewards = (m_stats.total_prevout_spent_amount + m_stats.total_subsidy) -
                                      (m_stats.total_new_outputs_ex_coinbase_amount + m_stats.total_coinbase_amount +
                                       m_stats.total_unspendable_amount);
    m_stats.total_unspendable_amount += unclaimed_rewards;
    m_stats.total_unspendables_unclaimed_rewards += unclaimed_rewards;

    std::pair<uint256, DBVal> value;
    value.first = block.hash;
    value.second.stats = m_stats;
    m_muhash.Finalize(value.second.stats.hash_serialized);

    // The accumulator is written only with the locator, by CustomCommit.
    CDBBatch batch{*m_db};
    batch.Write(HeightKey{block.height}, value);
    // A failed write throws with LevelDB's reason.
    (void)m_db->WriteBatch(batch);
    return {};
}

bool CoinStatsIndex::CustomRewind(const interfaces::BlockRef& current_tip, const interfaces::BlockRef& new_tip)
{
    {
        CDBBatch batch{*m_db};
        std::unique_ptr<CDBIterator> db_it{m_db->NewIterator()};
        if (!index_db::CopyHeightIndexToHashIndex<CoinStatsKeyTag, DBVal>(*db_it, batch, GetName(), new_tip.height, current_tip.height)) return false;
        if (!m_db->WriteBatch(batch)) return false;
    }

    const CBlockIndex* iter_tip;
    const CBlockIndex* new_tip_index;
    {
        LOCK(::cs_main);
        iter_tip = m_chainstate->m_blockman.LookupBlockIndex(current_tip.hash);
        new_tip_index = m_chainstate->m_blockman.LookupBlockIndex(new_tip.hash);
    }
    if (!iter_tip || !new_tip_index) return false;
    // A rewind that stops half-way, at a block to wait for, is tried again from the start: the
    // blocks reversed so far must not stay reversed.
    const MuHash3072 muhash_before = m_muhash;
    const kernel::CCoinsStats stats_before = m_stats;
    do {
        CBlock block;
        const bool read = ReadBlockForIndex(*iter_tip, block);
        if (!read || !ReverseBlock(block, iter_tip)) {
            m_muhash = muhash_before;
            m_stats = stats_before;
            // A block of a branch the chain left is not fetched again: without it the totals
            // cannot be taken back, and the index is built again from the active chain.
            if (!read && !IsAwaitingBlock() && WITH_LOCK(::cs_main, return !m_chainstate->m_chain.Contains(iter_tip))) {
                throw dbwrapper_damage_error{
                    tinyformat::format("block %s of the branch it rewinds cannot be read from the block files",
                                       iter_tip->GetBlockHash().ToString())};
            }
            return false;
        }
        iter_tip = iter_tip->GetAncestor(iter_tip->nHeight - 1);
    } while (iter_tip && new_tip_index != iter_tip);
    return iter_tip == new_tip_index;
}

bool CoinStatsIndex::ApplyBlockCoins(const CBlock& block, const CBlockUndo& block_undo, int height, bool exception_block,
                                     CAmount block_subsidy, bool connect)
{
    // Connecting adds what the block created and takes what it spent; disconnecting does the
    // opposite, so that both walk the same coins in the same order.
    const auto add = [connect](auto& total, auto amount) {
        if (connect) {
            total += amount;
        } else {
            total -= amount;
        }
    };
    const auto take = [connect](auto& total, auto amount) {
        if (connect) {
            total -= amount;
        } else {
            total += amount;
        }
    };
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        const CTransaction& tx = *block.vtx[i];
        const bool is_coinbase = tx.IsCoinBase();
        if (exception_block && is_coinbase) {
            add(m_stats.total_unspendable_amount, block_subsidy);
            add(m_stats.total_unspendables_bip30, block_subsidy);
            continue;
        }
        for (uint32_t j = 0; j < tx.vout.size(); ++j) {
            const CTxOut& out = tx.vout[j];
            if (IsUnspendableScript(out.scriptPubKey)) {
                add(m_stats.total_unspendable_amount, out.nValue);
                add(m_stats.total_unspendables_scripts, out.nValue);
                continue;
            }
            const Coin coin{out, height, is_coinbase};
            const COutPoint outpoint{tx.GetHash(), j};
            if (connect) {
                kernel::AddCoinToMuHash(m_muhash, outpoint, coin);
            } else {
                kernel::RemoveCoinFromMuHash(m_muhash, outpoint, coin);
            }
            add(is_coinbase ? m_stats.total_coinbase_amount : m_stats.total_new_outputs_ex_coinbase_amount, out.nValue);
            add(m_stats.transaction_output_count, uint64_t{1});
            add(*m_stats.total_amount, out.nValue);
            add(m_stats.bogo_size, kernel::CoinBogoSize(coin));
        }
        if (is_coinbase) continue;

        if (i - 1 >= block_undo.vtxundo.size()) return false;
        const CTxUndo& tx_undo = block_undo.vtxundo[i - 1];
        if (tx_undo.vprevout.size() != tx.vin.size()) return false;
        for (size_t j = 0; j < tx.vin.size(); ++j) {
            const Coin& coin = tx_undo.vprevout[j];
            if (connect) {
                kernel::RemoveCoinFromMuHash(m_muhash, tx.vin[j].prevout, coin);
            } else {
                kernel::AddCoinToMuHash(m_muhash, tx.vin[j].prevout, coin);
            }
            add(m_stats.total_prevout_spent_amount, coin.out.nValue);
            take(m_stats.transaction_output_count, uint64_t{1});
            take(*m_stats.total_amount, coin.out.nValue);
            take(m_stats.bogo_size, kernel::CoinBogoSize(coin));
        }
    }
    return true;
}

bool CoinStatsIndex::ReverseBlock(const CBlock& block, const CBlockIndex* pindex)
{
    const Consensus::Params& consensus = m_chainstate->m_chainman.GetConsensus();
    const CAmount block_subsidy = BlockSubsidyAtHeight(pindex->nHeight, consensus);
    m_stats.total_subsidy -= block_subsidy;

    CBlockUndo block_undo;
    if (!m_chainstate->m_blockman.ReadBlockUndo(block_undo, *pindex)) return false;

    DBVal prev;
    // The parent of a block the index holds was indexed: an entry that is not there is damage.
    if (!ReadPreviousEntry(*m_db, pindex->nHeight - 1, pindex->pprev->GetBlockHash(), "ReverseBlock", prev)) {
        throw dbwrapper_damage_error{"the stored entry of the parent of block " + pindex->GetBlockHash().ToString() +
                                     " cannot be read"};
    }

    if (!ApplyBlockCoins(block, block_undo, pindex->nHeight, IsUnspendableCoinbaseExceptionBlock(*pindex), block_subsidy,
                         /*connect=*/false)) {
        return false;
    }

    const CAmount unclaimed_rewards = (m_stats.total_new_outputs_ex_coinbase_amount + m_stats.total_coinbase_amount +
                                       m_stats.total_unspendable_amount) -
                                      (m_stats.total_prevout_spent_amount + m_stats.total_subsidy);
    m_stats.total_unspendable_amount -= unclaimed_rewards;
    m_stats.total_unspendables_unclaimed_rewards -= unclaimed_rewards;

    uint256 out;
    m_muhash.Finalize(out);
    // A state that disagrees with the stored entry means a damaged database; going on would
    // write wrong statistics for every later block.
    const std::pair<const char*, bool> checks[]{
        {"muhash", out == prev.stats.hash_serialized},
        {"transaction_output_count", m_stats.transaction_output_count == prev.stats.transaction_output_count},
        {"total_amount", m_stats.total_amount == prev.stats.total_amount},
        {"bogo_size", m_stats.bogo_size == prev.stats.bogo_size},
        {"total_subsidy", m_stats.total_subsidy == prev.stats.total_subsidy},
        {"total_unspendable_amount", m_stats.total_unspendable_amount == prev.stats.total_unspendable_amount},
        {"total_prevout_spent_amount", m_stats.total_prevout_spent_amount == prev.stats.total_prevout_spent_amount},
        {"total_new_outputs_ex_coinbase_amount",
         m_stats.total_new_outputs_ex_coinbase_amount == prev.stats.total_new_outputs_ex_coinbase_amount},
        {"total_coinbase_amount", m_stats.total_coinbase_amount == prev.stats.total_coinbase_amount},
        {"total_unspendables_genesis_block",
         m_stats.total_unspendables_genesis_block == prev.stats.total_unspendables_genesis_block},
        {"total_unspendables_bip30", m_stats.total_unspendables_bip30 == prev.stats.total_unspendables_bip30},
        {"total_unspendables_scripts", m_stats.total_unspendables_scripts == prev.stats.total_unspendables_scripts},
        {"total_unspendables_unclaimed_rewards",
         m_stats.total_unspendables_unclaimed_rewards == prev.stats.total_unspendables_unclaimed_rewards},
    };
    for (const auto& [field, equal] : checks) {
        if (!equal) {
            throw dbwrapper_damage_error{
                tinyformat::format("%s of block %s does not match the stored entry of its parent", field,
                                   pindex->GetBlockHash().ToString())};
        }
    }
    return true;
}

bool CoinStatsIndex::CustomInit(const std::optional<interfaces::BlockRef>& block)
{
    if (!m_db->ReadIfDecodes(DB_MUHASH, m_muhash)) {
        if (m_db->Exists(DB_MUHASH)) {
            LogError("%s: Cannot read current %s state; index may be corrupted\n", "CustomInit", GetName());
            return false;
        }
        m_muhash = MuHash3072{};
    }
    if (!block) return true;

    DBVal entry;
    if (!LookupEntry(*m_db, *block, entry)) {
        LogError("%s: Cannot read current %s state; index may be corrupted\n", "CustomInit", GetName());
        return false;
    }
    uint256 out;
    m_muhash.Finalize(out);
    if (entry.stats.hash_serialized != out) {
        LogError("%s: Cannot read current %s state; index may be corrupted\n", "CustomInit", GetName());
        return false;
    }

    m_stats = entry.stats;
    return true;
}

bool CoinStatsIndex::CustomCommit(CDBBatch& batch)
{
    batch.Write(DB_MUHASH, m_muhash);
    return true;
}

std::optional<kernel::CCoinsStats> CoinStatsIndex::LookUpStats(const CBlockIndex& block_index) const
{
    DBVal entry;
    bool missing{false};
    if (!GuardedLookup(false, [&](const BaseIndex::DB& db) {
            missing = !LookupEntry(db, {block_index.GetBlockHash(), block_index.nHeight}, entry);
            return !missing;
        })) {
        if (missing) ReportMissingEntry(block_index);
        return std::nullopt;
    }

    kernel::CCoinsStats stats = std::move(entry.stats);
    stats.nHeight = block_index.nHeight;
    stats.hashBlock = block_index.GetBlockHash();
    stats.from_index = true;
    return stats;
}
