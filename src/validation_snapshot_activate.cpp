// Activating a UTXO snapshot: the checks of its base block against the network's records and
// the block index, loading its coins into a new chain state within the cache budget, the content
// hash, and the switch of the active chain state; and, at a later start, replacing the normal
// chain state's directory by the validated snapshot's.

#include <validation.h>

#include <consensus/amount.h>
#include <crypto/hash.h>
#include <dbwrapper.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <node/utxo_snapshot.h>
#include <txdb.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/logging.h>
#include <util/signalinterrupt.h>
#include <util/streams.h>
#include <util/string.h>
#include <util/tinyformat.h>
#include <util/translation.h>

#include <algorithm>
#include <cstddef>
#include <ios>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

//! Coins between two looks at the interrupt flag and the cache budget while loading.
constexpr uint64_t LOAD_CHECK_INTERVAL{1000};
//! Coins between two progress lines.
constexpr uint64_t LOAD_LOG_INTERVAL{1'000'000};
//! While loading, the normal chain state keeps this share of its caches; the rest goes to the
//! snapshot chain state, which is the one being filled.
constexpr double LOADING_NORMAL_SHARE{0.01};

util::Error Refusal(const std::string& text) { return util::Error{Untranslated(text)}; }

/**
 * The content hash of a snapshot, taken while its coins are read. A walk over the loaded
 * database meets the coins ordered by the bytes of their transaction id and hashes those of one
 * transaction by output index; coins that come in exactly that order, each after the one before,
 * give the walk's hash without the walk. The first coin out of that order, or a repeat, ends the
 * shortcut for good: only the walk can tell what such a file leaves in the database.
 */
class InOrderContentHash
{
public:
    /** Hashes the coin; false, without hashing, once the order is broken. */
    bool Add(const COutPoint& outpoint, const Coin& coin)
    {
        if (!m_in_order) return false;
        if (m_count > 0) {
            const int order = outpoint.hash.ToUint256().Compare(m_last.hash.ToUint256());
            if (order < 0 || (order == 0 && outpoint.n <= m_last.n)) {
                m_in_order = false;
                return false;
            }
        }
        m_last = outpoint;
        ++m_count;
        kernel::AddCoinToSerializedHash(m_hasher, outpoint, coin);
        return true;
    }
    bool InOrder() const { return m_in_order; }
    uint256 Hash() { return m_hasher.GetHash(); }

private:
    HashWriter m_hasher;
    COutPoint m_last;
    uint64_t m_count{0};
    bool m_in_order{true};
};

const SnapshotPoint* FindPoint(const CChainParams& params, const uint256& block_hash)
{
    const auto& points = params.SnapshotPoints();
    const auto it = std::find_if(points.begin(), points.end(), [&](const SnapshotPoint& p) { return p.blockHash == block_hash; });
    return it == points.end() ? nullptr : &*it;
}

} // namespace

util::Result<CBlockIndex*> ChainstateManager::ActivateSnapshot(AutoFile& coins_file, const node::SnapshotMetadata& metadata,
                                                               bool in_memory)
{
    const uint256& base_hash = metadata.m_base_block_hash;
    CBlockIndex* base{nullptr};
    const SnapshotPoint* point{nullptr};
    size_t coinsdb_size{0};
    size_t coinstip_size{0};
    {
        LOCK(::cs_main);
        if (m_snapshot_chainstate) return Refusal("Can't activate a snapshot-based chainstate more than once");
        point = FindPoint(GetParams(), base_hash);
        if (!point) {
            std::vector<std::string> heights;
            for (const int32_t height : GetParams().SnapshotHeights()) heights.push_back(std::to_string(height));
            return Refusal(tinyformat::format(
                "assumeutxo block hash in snapshot metadata not recognized (hash: %s). The following snapshot heights "
                "are available: %s",
                base_hash.ToString(), Join(heights, ", ")));
        }
        base = m_blockman.LookupBlockIndex(base_hash);
        if (base && (base->nStatus & BLOCK_FAILED_MASK)) {
            return Refusal(tinyformat::format("The base block header (%s) is part of an invalid chain", base_hash.ToString()));
        }
        if (!base) {
            return Refusal(tinyformat::format("The base block header (%s) must appear in the headers chain. Make sure all "
                                              "headers are syncing, and call loadtxoutset again",
                                              base_hash.ToString()));
        }
        if (!m_best_header || m_best_header->GetAncestor(base->nHeight) != base) {
            return Refusal("A forked headers-chain with more work than the chain with the snapshot base block header "
                           "exists. Please proceed to sync without AssumeUtxo.");
        }
        Chainstate& normal = ActiveChainstate();
        if (normal.m_mempool && normal.m_mempool->size() > 0) {
            return Refusal("Can't activate a snapshot when mempool not empty");
        }
        coinsdb_size = normal.m_coinsdb_cache_size_bytes;
        coinstip_size = normal.m_coinstip_cache_size_bytes;
        normal.ResizeCoinsCaches(static_cast<size_t>(coinstip_size * LOADING_NORMAL_SHARE),
                                 static_cast<size_t>(coinsdb_size * LOADING_NORMAL_SHARE));
    }

    // Until the switch at the end, no one else can reach the new chain state: it is filled
    // without cs_main.
    auto snapshot = std::make_unique<Chainstate>(/*mempool=*/nullptr, m_blockman, *this, base_hash);
    const auto discard = [&](const std::string& reason) -> util::Error {
        LOCK(::cs_main);
        // The database must be closed before its files can go.
        snapshot.reset();
        if (!in_memory) {
            if (const std::optional<fs::path> dir = node::FindSnapshotChainstateDir(m_options.datadir)) {
                if (!DeleteCoinsDBFromDisk(*dir, /*is_snapshot=*/true)) {
                    ReportFatalError(tinyformat::format(
                        "Failed to remove snapshot chainstate dir (%s). Manually remove it before restarting.",
                        fs::PathToString(*dir)));
                }
            }
        }
        // The normal chain state gets back what it gave up for the loading.
        ActiveChainstate().ResizeCoinsCaches(coinstip_size, coinsdb_size);
        return Refusal(reason);
    };
    try {
        // Whatever an earlier, unfinished activation left in the directory is no part of this
        // snapshot: start from an empty database.
        snapshot->InitCoinsDB(static_cast<size_t>(coinsdb_size * (1 - LOADING_NORMAL_SHARE)), in_memory,
                              /*should_wipe=*/true, "chainstate");
    } catch (const dbwrapper_error& e) {
        return discard(tinyformat::format("Population failed: %s", e.what()));
    }
    snapshot->InitCoinsCache(static_cast<size_t>(coinstip_size * (1 - LOADING_NORMAL_SHARE)));

    const util::Result<void> populated = PopulateAndValidateSnapshot(*snapshot, coins_file, metadata);
    if (!populated) return discard(tinyformat::format("Population failed: %s", util::ErrorString(populated).original));

    LOCK(::cs_main);
    // A snapshot loaded late in the initial download may be behind what was validated already.
    if (const CBlockIndex* tip = ActiveChain().Tip(); tip && !node::BlockIndexWorkOrder{}(tip, base)) {
        return discard("work does not exceed active chainstate");
    }
    // Checked again: a pool filled meanwhile would hold transactions checked against the normal
    // chain state's coins, which the snapshot chain state does not share.
    if (CTxMemPool* pool = ActiveChainstate().m_mempool; pool && pool->size() > 0) {
        return discard("Can't activate a snapshot when mempool not empty");
    }
    if (!in_memory) {
        const std::optional<fs::path> dir = node::FindSnapshotChainstateDir(m_options.datadir);
        if (!dir || !node::WriteSnapshotBaseBlockhash(*dir, base_hash)) return discard("could not write base blockhash");
    }

    // Only the base block's count is known without its history; the blocks above it link up
    // from it as they arrive.
    base->m_chain_tx_count = point->chainTxCount;
    snapshot->m_chain.SetTipIndex(base);
    snapshot->setBlockIndexCandidates.insert(base);

    Chainstate& normal = ActiveChainstate();
    m_snapshot_chainstate = std::move(snapshot);
    // The pool is empty (checked above) and belongs with the chain the node now follows.
    m_snapshot_chainstate->m_mempool = normal.m_mempool;
    normal.m_mempool = nullptr;
    SetActiveChainstate(m_snapshot_chainstate.get());
    m_blockman.m_snapshot_height = base->nHeight;
    m_snapshot_chainstate->UpdateWeightLimitHorizon();

    LogInfo("[snapshot] successfully activated snapshot %s\n", base_hash.ToString());
    LogInfo("[snapshot] (%.2f MB)\n", m_snapshot_chainstate->CoinsTip().DynamicMemoryUsage() / 1e6);
    MaybeRebalanceCaches();
    return base;
}

util::Result<void> ChainstateManager::PopulateAndValidateSnapshot(Chainstate& snapshot_chainstate, AutoFile& coins_file,
                                                                  const node::SnapshotMetadata& metadata)
{
    // Most interrupts here come from a fatal error elsewhere (a flush on a full disk): name it.
    const auto interrupted = [this] {
        const std::optional<std::string> cause{FirstFatalError()};
        return Refusal(cause ? "Aborting after an interrupt was requested by the fatal error \"" + *cause + "\""
                             : "Aborting after an interrupt was requested");
    };
    const uint256& base_hash = metadata.m_base_block_hash;
    const CBlockIndex* base = WITH_LOCK(::cs_main, return m_blockman.LookupBlockIndex(base_hash));
    if (!base) return Refusal(tinyformat::format("Did not find snapshot start blockheader %s", base_hash.ToString()));
    const int base_height = base->nHeight;
    const auto& points = GetParams().SnapshotPoints();
    const auto point = std::find_if(points.begin(), points.end(),
                                    [&](const SnapshotPoint& p) { return p.snapshotHeight == base_height; });
    if (point == points.end()) {
        return Refusal(tinyformat::format(
            "Assumeutxo height in snapshot metadata not recognized (%d) - refusing to load snapshot", base_height));
    }

    CCoinsViewCache& coins = snapshot_chainstate.CoinsTip();
    // A database write needs a best block, also for the flushes while loading. A load that stops
    // half-way leaves a directory without the base block file, which no start takes up and the
    // next activation wipes.
    coins.SetBestBlockHash(base_hash);
    const uint64_t coin_count = metadata.m_coin_count;
    LogInfo("[snapshot] loading %d coins from snapshot %s\n", coin_count, base_hash.ToString());

    // The counts in the file are outside input: nothing is sized from them, coins are taken one
    // by one. Coins in database order (what a dump writes) go straight into the database, hashed
    // on the way; from the first coin out of order on, they go through the cache, which is
    // emptied into the database whenever it reaches its budget, and the hash is a walk over the
    // database at the end.
    uint64_t coins_left = coin_count;
    uint64_t loaded = 0;
    InOrderContentHash content_hash;
    std::optional<CoinsDBLoader> loader;
    loader.emplace(snapshot_chainstate.CoinsDB());
    BufferedReader reader{coins_file};
    try {
        while (coins_left > 0) {
            Txid txid;
            reader >> txid;
            const uint64_t in_group = ReadCompactSize(reader);
            if (in_group > coins_left) {
                return Refusal("Mismatch in coins count in snapshot metadata and actual snapshot data");
            }
            for (uint64_t i = 0; i < in_group; ++i) {
                // The range check keeps the index below 2^25, so it fits an output index.
                const auto index = static_cast<uint32_t>(ReadCompactSize(reader));
                Coin coin;
                reader >> coin;
                if (coin.nHeight > static_cast<uint32_t>(base_height)) {
                    return Refusal(tinyformat::format("Bad snapshot data after deserializing %d coins", loaded));
                }
                if (!MoneyRange(coin.out.nValue)) {
                    return Refusal(
                        tinyformat::format("Bad snapshot data after deserializing %d coins - bad tx out value", loaded));
                }
                COutPoint outpoint{txid, index};
                if (loader && content_hash.Add(outpoint, coin)) {
                    loader->Add(outpoint, coin);
                } else {
                    if (loader) {
                        // What a later coin overwrites must be in the database first.
                        loader->Finish();
                        loader.reset();
                    }
                    coins.EmplaceSnapshotCoin(std::move(outpoint), std::move(coin));
                }
                ++loaded;
                --coins_left;
                if (loaded % LOAD_LOG_INTERVAL == 0) {
                    LogInfo("[snapshot] %d coins loaded (%.2f%%, %.2f MB)\n", loaded, loaded * 100.0 / coin_count,
                            coins.DynamicMemoryUsage() / 1e6);
                }
                if (loaded % LOAD_CHECK_INTERVAL == 0) {
                    if (static_cast<bool>(m_interrupt)) return interrupted();
                    if (snapshot_chainstate.GetCoinsCacheSizeState() != CoinsCacheSizeState::OK) {
                        FlushSnapshotToDisk(coins, /*snapshot_loaded=*/false);
                    }
                }
            }
        }
    } catch (const std::ios_base::failure&) {
        return Refusal(tinyformat::format("Bad snapshot format or truncated snapshot after deserializing %d coins", loaded));
    }

    // The counted coins must be the whole file.
    bool trailing{false};
    try {
        std::byte extra;
        reader.read(std::span{&extra, 1});
        trailing = true;
    } catch (const std::ios_base::failure&) {
    }
    if (trailing) return Refusal(tinyformat::format("Bad snapshot - coins left over after deserializing %d coins", loaded));

    if (loader) {
        loader->Finish();
        loader.reset();
    }
    FlushSnapshotToDisk(coins, /*snapshot_loaded=*/true);

    uint256 hash;
    if (content_hash.InOrder()) {
        // The walk would have stopped here for an interrupt; the hash taken while reading must too.
        if (static_cast<bool>(m_interrupt)) return interrupted();
        hash = content_hash.Hash();
    } else {
        std::optional<kernel::CCoinsStats> stats;
        try {
            stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &snapshot_chainstate.CoinsDB(),
                                             base, [this] {
                                                 if (static_cast<bool>(m_interrupt)) throw StopHashingException{};
                                             });
        } catch (const StopHashingException&) {
            return interrupted();
        }
        if (!stats) return Refusal("Failed to generate coins stats");
        hash = stats->hash_serialized;
    }
    if (hash != point->utxoSetHash) {
        return Refusal(tinyformat::format("Bad snapshot content hash: expected %s, got %s", point->utxoSetHash.ToString(),
                                          hash.ToString()));
    }
    return {};
}

bool ChainstateManager::ValidatedSnapshotCleanup()
{
    LOCK(::cs_main);
    if (!m_snapshot_validated) return false;
    const fs::path normal_dir = m_options.datadir / "chainstate";
    const std::optional<fs::path> snapshot_dir = node::FindSnapshotChainstateDir(m_options.datadir);
    std::error_code ec;
    if (!snapshot_dir || !fs::exists(normal_dir, ec)) {
        LogInfo("[snapshot] snapshot chainstate cleanup cannot happen with in-memory chainstates. You are testing, right?\n");
        return false;
    }

    // Both databases close before their directories move; the caller builds the chain state
    // again on the renamed directory.
    SetActiveChainstate(nullptr);
    m_snapshot_chainstate.reset();
    m_ibd_chainstate.reset();
    m_snapshot_validated = false;
    m_blockman.m_snapshot_height.reset();

    fs::path old_dir = normal_dir;
    old_dir += "_todelete";
    const auto rename = [&](const fs::path& from, const fs::path& to) {
        std::error_code rename_ec;
        fs::rename(from, to, rename_ec);
        if (!rename_ec) return true;
        LogError("[snapshot] Error renaming path (%s) -> (%s): %s\n", fs::PathToString(from), fs::PathToString(to),
                 rename_ec.message());
        ReportFatalError(tinyformat::format(
            "Rename of '%s' -> '%s' failed. Cannot clean up the background chainstate leveldb directory.",
            fs::PathToString(from), fs::PathToString(to)));
        return false;
    };

    LogInfo("[snapshot] deleting background chainstate directory (now unnecessary) (%s)\n", fs::PathToString(normal_dir));
    // A directory an earlier clean-up failed to delete would stand in the way of the rename.
    fs::remove_all(old_dir, ec);
    if (!rename(normal_dir, old_dir)) return false;
    LogInfo("[snapshot] moving snapshot chainstate (%s) to default chainstate directory (%s)\n",
            fs::PathToString(*snapshot_dir), fs::PathToString(normal_dir));
    if (!rename(*snapshot_dir, normal_dir)) return false;

    if (!DeleteCoinsDBFromDisk(old_dir, /*is_snapshot=*/false)) {
        LogWarning("Deletion of %s failed. Please remove it manually, as the directory is now unnecessary.",
                   fs::PathToString(old_dir));
        return false;
    }
    LogInfo("[snapshot] deleted background chainstate directory (%s)\n", fs::PathToString(normal_dir));
    return true;
}
