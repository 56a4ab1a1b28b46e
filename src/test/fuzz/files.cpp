// Fuzz targets for the files the node reads at start-up, which other programs, older versions or
// a damaged disk may have written. Each input is the whole file, read by the node's own reader.
//   peers_dat       the address book (peers.dat body after the message start)
//   anchors_dat     the anchors file
//   banlist_json    the ban list
//   mempool_dat     the saved memory pool
//   fee_estimates   the fee estimator's statistics, then estimates from what was read
//   settings_json   the read-write settings file
//   config_file     the configuration file against the node's own options
//   rwconfig_rewrite the read-write configuration file rewritten with the changes the Options
//                   dialog makes (its option names, values as typed): the first byte is the
//                   number of changes, each a name's byte and a value's line, then the file. A
//                   rewrite of its own output changes nothing, and a file that read before reads
//                   after
//   asmap           the asmap file, and lookups in a map that passes the check
//   undo_records    block undo records as the block store keeps them
//   coin_records    coin records of the coins database
//   utxo_snapshot   UTXO snapshot files: the metadata, then the coin groups
#include <test/fuzz/fuzz.h>

#include <addrdb.h>
#include <addrman.h>
#include <banman.h>
#include <coins/coin.h>
#include <consensus/amount.h>
#include <common/args.h>
#include <common/settings.h>
#include <init/server_args.h>
#include <kernel/chainparams_select.h>
#include <netgroup.h>
#include <node/mempool_persist.h>
#include <node/undo.h>
#include <node/utxo_snapshot.h>
#include <policy/fees.h>
#include <txdb_records.h>
#include <txmempool.h>
#include <util/asmap.h>
#include <util/asmap_file.h>
#include <util/streams.h>
#include <util/translation.h>

#include <array>
#include <cstdio>
#include <exception>
#include <ios>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
template <typename T>
bool Read(std::span<const uint8_t> bytes, T& out)
{
    try {
        SpanReader reader{std::as_bytes(bytes)};
        reader >> out;
        return true;
    } catch (const std::ios_base::failure&) {
        return false;
    }
}
} // namespace

FUZZ_TARGET_INIT(peers_dat, FuzzInitRegtest)
{
    // The network magic, the format and compatibility bytes, the bucket key and the three counts:
    // the reader writes nothing into the book before it has read past them, but the key, which the
    // next file's reader overwrites before it uses it.
    static constexpr size_t HEADER_SIZE{4 + 1 + 1 + 32 + 3 * 4};
    static const NetGroupManager netgroup{{}};
    // A new book for every input: its tables, 655 kB, cost more to set up than most files to read,
    // so a book that the last file left untouched serves the next.
    static std::unique_ptr<AddrMan> addrman;
    if (!addrman) addrman = std::make_unique<AddrMan>(netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0);
    DataStream stream{std::as_bytes(buffer)};
    try {
        ReadAddrmanFromStream(*addrman, stream);
        (void)addrman->Size();
    } catch (const std::exception&) {}
    if (buffer.size() - stream.size() > HEADER_SIZE) addrman.reset();
}

FUZZ_TARGET_INIT(anchors_dat, FuzzInitRegtest)
{
    const std::vector<CAddress> anchors = ReadAnchors(FuzzWriteFile(buffer, "_anchors.dat"));
    Check(anchors.size() * 2 <= buffer.size());
}

FUZZ_TARGET_INIT(banlist_json, FuzzInitRegtest)
{
    // The ban list's base name: the reader adds ".json" (and looks for an old ".dat").
    const fs::path& path = FuzzWriteFile(buffer, "_banlist.json");
    CBanDB db{fs::path{path}.replace_extension()};
    banmap_t bans;
    (void)db.Read(bans);
}

FUZZ_TARGET_INIT(mempool_dat, FuzzInitRegtest)
{
    static CTxMemPool pool = [] {
        bilingual_str error;
        return CTxMemPool{CTxMemPool::Options{}, error};
    }();
    const fs::path& path = FuzzWriteFile(buffer, "_mempool.dat");
    size_t offered = 0;
    const auto accept = [&](const CTransactionRef&, int64_t) {
        ++offered;
        return false;
    };
    (void)node::LoadMempool(pool, path, accept, [] { return false; },
                            node::ImportMempoolOptions{.load_tivol_data = false});
    Check(offered * 10 <= buffer.size());
}

FUZZ_TARGET_INIT(fee_estimates, FuzzInitRegtest)
{
    static CBlockPolicyEstimator estimator{fs::path{"/nonexistent/fee_estimates.dat"}, /*accept_stale=*/true};
    // The estimator reads a stream: the input is handed over as one, without a file.
    AutoFile file{buffer.empty() ? nullptr
                                 : fmemopen(const_cast<uint8_t*>(buffer.data()), buffer.size(), "rb")};
    if (!estimator.Read(file)) return;
    for (const int target : {1, 2, 6, 12, 48, 144, 1008}) {
        SmartFeeDetails details;
        const CFeeRate rate = estimator.estimateSmartFee(target, &details, /*conservative=*/target & 1);
        Check(rate.GetFeePerK() >= 0 && MoneyRange(rate.GetFeePerK()));
    }
}

FUZZ_TARGET(settings_json)
{
    std::map<std::string, common::SettingsValue> values;
    std::vector<std::string> errors;
    const bool read = common::ReadSettingsJson(FuzzWriteFile(buffer, "_settings.json"), values, errors);
    Check(read == errors.empty());
    if (!read) Check(values.empty());
}

namespace {
/** The node's options, registered once for many inputs: registering them (formatting every help
 *  text) costs more than reading a configuration text. Reading looks at no value read before, so
 *  an input reads the same whatever came earlier; the manager is replaced once the values it
 *  gathered could amount to a megabyte. */
ArgsManager& ServerArgs(size_t input_size)
{
    static std::unique_ptr<ArgsManager> args;
    static size_t gathered{0};
    gathered += input_size;
    if (!args || gathered > 1'000'000) {
        args = std::make_unique<ArgsManager>();
        AddServerArgs(*args, /*can_listen_ipc=*/false);
        gathered = input_size;
    }
    return *args;
}

void InitConfigFile()
{
    FuzzInitRegtest();
    (void)ServerArgs(0);
}
} // namespace

FUZZ_TARGET_INIT(config_file, InitConfigFile)
{
    ArgsManager& args = ServerArgs(buffer.size());
    std::istringstream stream{std::string(buffer.begin(), buffer.end())};
    std::string error;
    if (!args.ReadConfigStream(stream, "halmiret.conf", error)) Check(!error.empty());
}

namespace {
/** The names the Options dialog writes to the read-write configuration file. */
constexpr std::array<const char*, 12> RW_CONFIG_NAMES{"prune",
                                                      "dbcache",
                                                      "par",
                                                      "proxy",
                                                      "onion",
                                                      "listen",
                                                      "upnp",
                                                      "walletrbf",
                                                      "addresstype",
                                                      "maxuploadtarget",
                                                      "peerbloomfilters",
                                                      "blockfilterindex"};

std::string Rewrite(const std::string& text, const std::map<std::string, std::string>& changes)
{
    std::istringstream in{text};
    std::ostringstream out;
    RewriteRwConfigStream(in, out, changes);
    return out.str();
}
} // namespace

FUZZ_TARGET_INIT(rwconfig_rewrite, InitConfigFile)
{
    FuzzInput in{buffer};
    std::map<std::string, std::string> changes;
    for (int n = in.Byte() % 8; n > 0; --n) {
        const char* name = RW_CONFIG_NAMES[in.Byte() % RW_CONFIG_NAMES.size()];
        changes[name] = in.Line();
    }
    const std::string before = in.RestText();
    std::string after;
    try {
        after = Rewrite(before, changes);
    } catch (const std::invalid_argument&) {
        // A value the reader would not give back as typed: the dialog refuses it.
        return;
    }
    Check(Rewrite(after, changes) == after);
    std::string error;
    std::istringstream read_before{before};
    if (!ServerArgs(buffer.size()).ReadConfigStream(read_before, "halmiret_rw.conf", error)) return;
    std::istringstream read_after{after};
    Check(ServerArgs(after.size()).ReadConfigStream(read_after, "halmiret_rw.conf", error));
}

FUZZ_TARGET(asmap)
{
    FuzzInput in{buffer};
    const std::vector<uint8_t> address = in.Bytes(16);
    const std::vector<bool> map = DecodeAsmap(FuzzWriteFile(in.Rest(), "_asmap.dat"));
    if (map.empty()) return;
    Check(SanityCheckAsmap(map));
    std::array<uint8_t, 16> ip{};
    std::copy(address.begin(), address.end(), ip.begin());
    (void)AsmapLookup{map}.Lookup(ip);
}

FUZZ_TARGET(undo_records)
{
    CBlockUndo undo;
    (void)Read(buffer, undo);
}

FUZZ_TARGET(coin_records)
{
    FuzzInput in{buffer};
    COutPoint outpoint;
    txdb::CoinEntry key{&outpoint};
    (void)Read(in.Bytes(in.Byte()), key);
    Coin coin;
    // Amounts beyond the money supply do not survive the compressed form (its decoding wraps);
    // no valid record holds one.
    if (Read(in.Rest(), coin) && MoneyRange(coin.out.nValue)) {
        DataStream written;
        written << coin;
        Coin again;
        Check(Read(std::span{reinterpret_cast<const uint8_t*>(written.data()), written.size()}, again));
        Check(again.out == coin.out && again.nHeight == coin.nHeight && again.fCoinBase == coin.fCoinBase);
    }
}

FUZZ_TARGET_INIT(utxo_snapshot, FuzzInitRegtest)
{
    try {
        SpanReader reader{std::as_bytes(buffer)};
        node::SnapshotMetadata metadata{Params().MessageStart()};
        reader >> metadata;
        uint64_t coins_left = metadata.m_coin_count;
        while (coins_left > 0) {
            Txid txid;
            reader >> txid;
            const uint64_t in_group = ReadCompactSize(reader);
            if (in_group > coins_left) return;
            for (uint64_t i = 0; i < in_group; ++i) {
                (void)ReadCompactSize(reader);
                Coin coin;
                reader >> coin;
            }
            coins_left -= in_group;
        }
    } catch (const std::ios_base::failure&) {
    }
}
