/*
 * Writes the memory pool to disk and builds it up again from there. A dump copies records, deltas
 * and unbroadcast ids under the pool's lock, then sorts and writes them without it. A load reads
 * the fields in the same sequence, hands unexpired transactions to the caller's accept function
 * and then turns to the priority file. No field carries a tag that would let a reader skip it, so
 * the writing and reading sides have to change together. Exceptions raised while writing or
 * reading end up as a logged failure result.
 */
#include <node/mempool_persist.h>

#include <common/args.h>
#include <txmempool.h>
#include <txmempool_listing.h>
#include <util/fs_helpers.h>
#include <util/logging.h>
#include <util/obfuscation.h>
#include <util/random.h>
#include <util/serialize.h>
#include <util/streams.h>
#include <util/sync.h>
#include <util/time.h>
#include <util/tinyformat.h>
#include <util/translation.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace node {
namespace {

constexpr uint64_t MEMPOOL_DUMP_VERSION_NO_KEY{1};
constexpr uint64_t MEMPOOL_DUMP_VERSION{2};
constexpr uint64_t MEMPOOL_TIVOL_VERSION{0};

/** Serialises saves from shutdown, RPC and the console: it guards the files, not a member. */
Mutex g_dump_mutex;

// Appends to the whole name instead of replacing the extension: "mempool.dat" becomes
// "mempool.dat.new". The result stays in the same directory, so the later rename does not cross
// file systems.
fs::path WithSuffix(const fs::path& path, const char* suffix) { return fs::path{path.native() + suffix}; }

fs::path TivolPath(const fs::path& mempool_path) { return mempool_path.parent_path() / MEMPOOL_TIVOL_FILENAME; }

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

} // namespace

bool MempoolPersistenceEnabled(const ArgsManager& args) { return args.GetBoolValue("-persistmempool", true); }

fs::path MempoolFilePath(const ArgsManager& args) { return args.ResolveDataDir(/*net_specific=*/true) / "mempool.dat"; }

util::Result<void> DumpMempool(const CTxMemPool& pool, const fs::path& dump_path,
                               fsbridge::FopenFn mockable_fopen_function, bool skip_file_commit)
{
    // Read before waiting for the mutex, so the logged copy time includes that wait as well as the
    // sort.
    const auto start = std::chrono::steady_clock::now();
    // Held until return, because two dumps to one path would write the same temporary files. It is
    // taken before pool.cs; taking the two in the reverse order elsewhere could deadlock.
    LOCK(g_dump_mutex);

    std::map<uint256, double> priorities;
    std::map<uint256, CAmount> fee_deltas;
    std::set<uint256> unbroadcast;
    // Only what the file needs of each entry is copied under the lock, into slots made
    // beforehand with room for entries that arrive meanwhile, so that the copy neither allocates
    // nor faults in fresh pages while it holds the lock; the sort waits until it is released.
    std::vector<DepthTxRecord> records;
    const size_t expected = pool.size();
    // With 1600 entries this makes 1600 + 100 + 64 = 1764 slots. The size is read ahead of the
    // locked section, so it may be out of date by the time of the copy.
    records.resize(expected + expected / 16 + 64);
    {
        // Deltas, records and unbroadcast ids are taken in a single hold of the lock, so they
        // describe one state of the pool; splitting it could leave the parts of the file
        // contradicting each other.
        LOCK(pool.cs);
        for (const PrioritisationInfo& p : pool.ListPrioritisations()) {
            // A NaN compares unequal to zero, so it is kept and written as it is.
            if (p.priority_delta != 0.0) priorities.emplace(p.txid, p.priority_delta);
            if (p.fee_delta != 0) fee_deltas.emplace(p.txid, p.fee_delta);
        }
        CopyDepthTxRecords(pool, records);
        unbroadcast = pool.GetUnbroadcastTxs();
    }
    // A load submits records in file order, so this order decides whether a parent is already in
    // the pool when its child is tried. Sorting works on the copies and needs no pool lock.
    SortByDepthAndFeerate(records);
    const auto mid = std::chrono::steady_clock::now();

    const fs::path tmp_path = WithSuffix(dump_path, ".new");
    AutoFile file{mockable_fopen_function(tmp_path, "wb")};
    const auto failed = [](const std::string& cause) -> util::Result<void> {
        LogInfo("Failed to dump mempool: %s. Continuing anyway.\n", cause);
        return util::Error{Untranslated(cause)};
    };
    if (file.IsNull()) {
        return failed(tinyformat::format("cannot open %s: %s", fs::PathToString(tmp_path), SystemErrorString(errno)));
    }
    try {
        const bool v1 = pool.CopyOptions().persist_v1_dat;
        file << (v1 ? MEMPOOL_DUMP_VERSION_NO_KEY : MEMPOOL_DUMP_VERSION);
        if (!v1) {
            std::array<std::byte, Obfuscation::KEY_SIZE> key;
            FastRandomContext rng;
            const uint64_t bits = rng.rand64();
            // Lowest byte first: bits of 0x0102030405060708 give key[0] = 0x08 and key[7] = 0x01.
            // The shift stays below 64 only while the key has at most 8 bytes.
            for (size_t i = 0; i < key.size(); ++i) key[i] = std::byte(bits >> (8 * i));
            const Obfuscation obfuscation{key};
            file << obfuscation;
            // Switched on only after the key is written, which leaves the key itself readable; a
            // load needs it before it can undo the XOR.
            file.SetObfuscation(obfuscation);
        }
        {
            BufferedWriter writer{file};
            ParamsStream ps{writer, TX_WITH_WITNESS};
            ps << uint64_t{records.size()};
            LogInfo("Writing %u mempool transactions to file...\n", records.size());
            for (const DepthTxRecord& record : records) {
                ps << *record.tx << record.time << record.fee_delta;
                // This delta has just gone out with its record. What remains in the map belongs to
                // ids with no record: with deltas for A and B and only A in the pool, the next
                // section holds B alone.
                fee_deltas.erase(record.key.txid);
            }
            WriteCompactSize(ps, fee_deltas.size());
            for (const auto& [txid, delta] : fee_deltas) ps << txid << delta;
            LogInfo("Writing %d unbroadcast transactions to file.\n", unbroadcast.size());
            WriteCompactSize(ps, unbroadcast.size());
            for (const uint256& txid : unbroadcast) ps << txid;
            // The buffer has to be emptied before the commit and close below, which act on the
            // file and not on bytes still held here.
            writer.flush();
        }
        if (!skip_file_commit && !file.Commit()) throw std::runtime_error("Commit failed");
        // A write error can surface as late as the close, so its result is checked before the
        // rename puts this file in the place of the previous one.
        if (file.fclose() != 0) {
            throw std::runtime_error(tinyformat::format("Error closing %s: %s", fs::PathToString(tmp_path), SystemErrorString(errno)));
        }

        const fs::path tivol_path = TivolPath(dump_path);
        LogInfo("Writing %u mempool prioritizations to file...\n", priorities.size());
        if (!priorities.empty()) {
            const fs::path tivol_tmp = WithSuffix(tivol_path, ".new");
            AutoFile tivol{mockable_fopen_function(tivol_tmp, "wb")};
            if (tivol.IsNull()) {
                // Neither final file is touched: the pair on disk stays consistent.
                const std::string cause{
                    tinyformat::format("cannot open %s: %s", fs::PathToString(tivol_tmp), SystemErrorString(errno))};
                std::error_code ec;
                fs::remove(tmp_path, ec);
                return failed(cause);
            }
            tivol << MEMPOOL_TIVOL_VERSION;
            WriteCompactSize(tivol, priorities.size());
            // Storing the bit pattern brings the same double back on load, with no rounding
            // through text.
            for (const auto& [txid, delta] : priorities) tivol << txid << DoubleToBits(delta);
            if (!tivol.Commit()) throw std::runtime_error("Commit failed");
            if (tivol.fclose() != 0) {
                throw std::runtime_error(tinyformat::format("Error closing %s: %s", fs::PathToString(tivol_tmp), SystemErrorString(errno)));
            }
            if (!RenameOverwrite(tivol_tmp, tivol_path)) throw std::runtime_error("Rename failed (mempool-tivol.dat)");
        } else {
            std::error_code ec;
            // With no priorities left, an older file must go, or the next load would apply deltas
            // that have since been cleared. A file that was never there is no error.
            fs::remove(tivol_path, ec);
            if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("remove", tivol_path, ec);
        }
        if (!RenameOverwrite(tmp_path, dump_path)) throw std::runtime_error("Rename failed");
        // The renames are durable only once the directory entry is on disk.
        CommitDirectory(dump_path.parent_path());

        const auto end = std::chrono::steady_clock::now();
        uint64_t bytes = fs::file_size(dump_path);
        if (!priorities.empty()) bytes += fs::file_size(tivol_path);
        LogInfo("Dumped mempool: %.3fs to copy, %.3fs to dump, %d bytes dumped to file\n", Seconds(mid - start),
                Seconds(end - mid), bytes);
    } catch (const std::exception& e) {
        // The system's reason of a failed write or sync, taken before the clean-up can change it.
        const int err{errno};
        file.fclose();
        std::error_code ec;
        fs::remove(tmp_path, ec);
        fs::remove(WithSuffix(TivolPath(dump_path), ".new"), ec);
        return failed(err != 0 ? tinyformat::format("%s (%s)", e.what(), SystemErrorString(err))
                               : std::string{e.what()});
    }
    return {};
}

void RemoveUnfinishedDump(const fs::path& dump_path)
{
    for (const fs::path& leftover : {WithSuffix(dump_path, ".new"), WithSuffix(TivolPath(dump_path), ".new")}) {
        std::error_code ec;
        if (fs::remove(leftover, ec))
            LogInfo("Removed %s, left by an unfinished mempool dump\n", fs::PathToString(leftover));
    }
}

bool LoadMempool(CTxMemPool& pool, const fs::path& load_path, const MempoolAcceptFn& accept_fn,
                 const InterruptFn& interrupted, ImportMempoolOptions&& opts)
{
    if (load_path.empty()) return false;

    AutoFile file{opts.fopen_function(load_path, "rb")};
    if (file.IsNull()) {
        LogInfo("Failed to open mempool file. Continuing anyway.\n");
        return false;
    }

    int64_t count{0}, failed{0}, expired{0}, already_there{0}, unbroadcast{0};
    const int64_t now = GetTimeSeconds();
    try {
        uint64_t version;
        file >> version;
        if (version == MEMPOOL_DUMP_VERSION) {
            Obfuscation obfuscation;
            file >> obfuscation;
            // From here on reads are XORed with the key just read, mirroring the dump. Version 1
            // skips this and reads the rest as plain bytes.
            file.SetObfuscation(obfuscation);
        } else if (version != MEMPOOL_DUMP_VERSION_NO_KEY) {
            LogInfo("Failed to load mempool file %s: unknown version %u. Continuing anyway.\n",
                    fs::PathToString(load_path), version);
            return false;
        }

        ParamsStream ps{file, TX_WITH_WITNESS};
        uint64_t total;
        ps >> total;
        LogInfo("Loading %u mempool transactions from file...\n", total);
        int64_t logged_tenth{0};
        // The count from the file is only a loop limit and sizes no allocation: one larger than
        // the data ends in a read exception at the end of the file. With zero, the body and its
        // division by total are not reached.
        for (uint64_t i = 0; i < total; ++i) {
            const int percentage = static_cast<int>(static_cast<double>(i) * 100.0 / static_cast<double>(total));
            // Logs once per tenth: with 200 records, i = 20 gives 10% and a line, i = 21 still
            // gives 10% and none.
            if (percentage / 10 > logged_tenth) {
                LogInfo("Progress loading mempool transactions from file: %d%% (tried %u, %u remaining)\n", percentage,
                        i, total - i);
                logged_tenth = percentage / 10;
            }
            CMutableTransaction mtx;
            int64_t time;
            CAmount fee_delta;
            ps >> mtx >> time >> fee_delta;
            const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
            if (opts.use_current_time) time = now;
            const uint256& txid = tx->GetHash().ToUint256();
            // Before acceptance, so the delta counts towards it and stays even if it is refused.
            if (fee_delta != 0 && opts.apply_fee_delta_priority) pool.PrioritiseTransaction(txid, 0, fee_delta);
            // The limit is exclusive: with now at 1000000 and an expiry of 3600, a time of 996400
            // is expired and 996401 is tried. With use_current_time a record passes for any
            // positive expiry.
            if (time > now - pool.CopyOptions().expiry) {
                if (accept_fn(tx, time)) {
                    ++count;
                } else if (pool.exists(GenTxid::Txid(txid))) {
                    ++already_there;
                } else {
                    ++failed;
                }
            } else {
                ++expired;
            }
            // Records accepted so far stay in the pool, but the later sections and the priority
            // file are not read.
            if (interrupted && interrupted()) return false;
        }

        // The map and the set are read whole before either is applied: a damaged tail leaves
        // the pool's deltas and unbroadcast set as they were.
        std::map<uint256, CAmount> fee_deltas;
        for (uint64_t n = ReadCompactSize(ps); n > 0; --n) {
            uint256 txid;
            CAmount delta;
            ps >> txid >> delta;
            fee_deltas.emplace(txid, delta);
        }
        std::set<uint256> unbroadcast_txids;
        const uint64_t unbroadcast_read = ReadCompactSize(ps);
        for (uint64_t n = unbroadcast_read; n > 0; --n) {
            uint256 txid;
            ps >> txid;
            unbroadcast_txids.insert(txid);
        }
        if (opts.apply_fee_delta_priority) {
            for (const auto& [txid, delta] : fee_deltas) pool.PrioritiseTransaction(txid, 0, delta);
        }
        if (opts.apply_unbroadcast_set) {
            unbroadcast = static_cast<int64_t>(unbroadcast_read);
            for (const uint256& txid : unbroadcast_txids) {
                // One hold covers the check and the marking, so the transaction cannot leave in
                // between; the lock is released between ids to let other threads in.
                LOCK(pool.cs);
                if (pool.exists(GenTxid::Txid(txid))) pool.AddUnbroadcastTx(txid);
            }
        }
    } catch (const std::exception& e) {
        LogInfo("Failed to deserialize mempool data on file: %s. Continuing anyway.\n", e.what());
        return false;
    }

    // The priorities are extra: a file that cannot be read is logged and the pool loads without them.
    if (opts.load_tivol_data) (void)LoadMempoolTivol(pool, TivolPath(load_path), opts.fopen_function);

    LogInfo("Imported mempool transactions from file: %i succeeded, %i failed, %i expired, %i already there, %i waiting for initial broadcast\n",
            count, failed, expired, already_there, unbroadcast);
    return true;
}

bool LoadMempoolTivol(CTxMemPool& pool, const fs::path& path, fsbridge::FopenFn fopen_function)
{
    AutoFile file{fopen_function(path, "rb")};
    if (file.IsNull()) {
        // The file is absent whenever no delta was set; only other causes are worth a line.
        if (errno != ENOENT) LogInfo("Failed to open %s: %s\n", fs::PathToString(path), SystemErrorString(errno));
        return false;
    }
    try {
        uint64_t version;
        file >> version;
        if (version != MEMPOOL_TIVOL_VERSION) {
            LogInfo("Failed to load %s: unknown version %u. Continuing anyway.\n", fs::PathToString(path), version);
            return false;
        }
        // Read whole before applying, so a damaged file changes nothing.
        std::vector<std::pair<uint256, double>> deltas;
        for (uint64_t n = ReadCompactSize(file); n > 0; --n) {
            uint256 txid;
            uint64_t bits;
            file >> txid >> bits;
            const double delta = DoubleFromBits(bits);
            if (!std::isfinite(delta)) {
                // A NaN or infinite priority would break the ordering of block assembly.
                LogInfo("Skipping non-finite priority delta for %s in %s\n", txid.GetHex(), fs::PathToString(path));
                continue;
            }
            deltas.emplace_back(txid, delta);
        }
        // The zero leaves fee deltas alone: they come from the main file. The pairs are in a list
        // and not a map, so an id that appears twice is applied twice.
        for (const auto& [txid, delta] : deltas) pool.PrioritiseTransaction(txid, delta, 0);
    } catch (const std::exception& e) {
        LogInfo("Failed to deserialize mempool-tivol data on file: %s. Continuing anyway.\n", e.what());
        return false;
    }
    return true;
}

} // namespace node
