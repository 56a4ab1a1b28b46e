// The UTXO snapshot commands: dumptxoutset writes the coin set of the tip or of an earlier block
// (reached by rolling the chain back with networking suspended) as a snapshot file or a text
// table; loadtxoutset reads a snapshot file's header and hands the coins to the snapshot
// activation of the chain-state manager.
//
// The dump is written to "<path>.incomplete", synced, and renamed to the path only when it is
// complete; the rename never replaces a file, and every failure after the temporary file was
// opened removes it again. Its path is recorded in the block-tree database before it is created,
// so the next start removes one a crash left. A FIFO at the path is written directly and never
// removed.

#include <rpc/blockchain.h>
#include <rpc/blockchain_commands.h>

#include <coins/coin.h>
#include <common/args.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <net.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/utxo_snapshot.h>
#include <rpc/net.h>
#include <rpc/protocol.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <txdb.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/result.h>
#include <util/streams.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

/** Whether the options object gives `key` a value. */
bool Has(const UniValue& options, std::string_view key) { return !options[key].IsNull(); }

//! Cursor entries between two interruption checks while writing.
constexpr uint64_t WRITE_INTERRUPT_INTERVAL{5000};

using TextFieldFormatter = std::function<std::string(const COutPoint&, const Coin&)>;
using TextFields = std::vector<std::pair<std::string, TextFieldFormatter>>;

/** Every field a text dump can show, in the order an empty field list writes them. */
const TextFields& SnapshotTextFields()
{
    static const TextFields fields{
        {"txid", [](const COutPoint& k, const Coin&) { return k.hash.GetHex(); }},
        {"vout", [](const COutPoint& k, const Coin&) { return std::to_string(static_cast<int32_t>(k.n)); }},
        {"value", [](const COutPoint&, const Coin& c) { return std::to_string(c.out.nValue); }},
        {"coinbase", [](const COutPoint&, const Coin& c) { return c.IsCoinBase() ? std::string{"1"} : std::string{"0"}; }},
        {"height", [](const COutPoint&, const Coin& c) { return std::to_string(uint32_t{c.nHeight}); }},
        {"scriptPubKey", [](const COutPoint&, const Coin& c) { return HexStr(c.out.scriptPubKey); }},
    };
    return fields;
}

/** What PrepareUTXOSnapshot hands to the writer: one state of the coins database, described by
 *  its statistics and walked by its cursor. */
struct PreparedSnapshot {
    const CBlockIndex* base{nullptr};
    kernel::CCoinsStats stats;
    std::unique_ptr<CCoinsViewDBCursor> cursor;
};

/** Flushes the chain state, hashes its coins database and opens a cursor on the same state. */
PreparedSnapshot PrepareUTXOSnapshot(Chainstate& chainstate, const std::function<void()>& interruption_point)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    chainstate.ForceFlushStateToDisk();
    const std::optional<kernel::CCoinsStats> maybe_stats = kernel::ComputeUTXOStats(
        kernel::CoinStatsHashType::HASH_SERIALIZED, &chainstate.CoinsDB(), chainstate.m_blockman, interruption_point);
    if (!maybe_stats) {
        const std::optional<std::string> damage = chainstate.CoinsDB().Damage();
        throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, damage.value_or("Unable to read UTXO set"));
    }
    std::unique_ptr<CCoinsViewDBCursor> cursor = chainstate.CoinsDB().DBCursor();
    const CBlockIndex* base = CHECK_NONFATAL(chainstate.m_blockman.LookupBlockIndex(maybe_stats->hashBlock));
    return {base, *maybe_stats, std::move(cursor)};
}

struct TextOptions {
    bool enabled{false};
    bool show_header{true};
    std::string separator{","};
    TextFields fields;
};

/** Writes the prepared coins to `file` (opened at `temp_path`), closes it after syncing it to
 *  disk (unless it is a FIFO, which has no disk) and returns the command's result. Called
 *  without cs_main. */
UniValue WriteUTXOSnapshot(const TextOptions& text, Chainstate& chainstate, PreparedSnapshot& prepared, AutoFile& file,
                           const fs::path& path, const fs::path& temp_path, bool is_fifo,
                           const std::function<void()>& interruption_point)
{
    const CBlockIndex& base = *prepared.base;
    VLLog::Timer<std::chrono::seconds> timer{
        "WriteUTXOSnapshot",
        tinyformat::format("writing UTXO snapshot at height %s (%s) to file %s (via %s)", base.nHeight,
                           base.GetBlockHash().ToString(), fs::PathToString(path), fs::PathToString(temp_path))};

    uint64_t written_coins_count = 0;
    const kernel::CCoinsStats* const maybe_stats = &prepared.stats;
    CCoinsViewDBCursor& cursor = *prepared.cursor;
    // A failed write, sync or close names the file and the system's reason.
    const auto write_failed = [&temp_path](int err) {
        return MakeRpcErrorObject(
            RPC_MISC_ERROR,
            tinyformat::format("Unable to write %s: %s", fs::PathToString(temp_path), SystemErrorString(err)));
    };
    try {
        // The writer hands each buffer over once: its destructor, after a failed write, has
        // nothing left to write, and errno still holds the reason.
        BufferedWriter out{file};
        uint64_t entries = 0;
        if (!text.enabled) {
            out << node::SnapshotMetadata{chainstate.m_chainman.GetParams().MessageStart(), base.GetBlockHash(),
                                          maybe_stats->coins_count};
            // Only the coins of one transaction are held at a time.
            std::vector<std::pair<uint32_t, Coin>> group;
            Txid current;
            for (; cursor.IsValid(); cursor.Advance()) {
                if (entries++ % WRITE_INTERRUPT_INTERVAL == 0) interruption_point();
                COutPoint key;
                Coin coin;
                if (!cursor.ReadOutpoint(key) || !cursor.ReadCoin(coin)) continue;
                if (!group.empty() && key.hash != current) {
                    node::WriteCoinGroup(out, current, group, written_coins_count);
                    group.clear();
                }
                current = key.hash;
                group.emplace_back(key.n, std::move(coin));
            }
            if (!group.empty()) node::WriteCoinGroup(out, current, group, written_coins_count);
        } else {
            const auto write_text = [&](const std::string& line) { out.write(std::as_bytes(std::span{line})); };
            if (text.show_header) {
                std::string line = "#(blockhash " + base.GetBlockHash().ToString() + " ) ";
                for (size_t i = 0; i < text.fields.size(); ++i) {
                    if (i > 0) line += text.separator;
                    line += text.fields[i].first;
                }
                write_text(line + "\n");
            }
            std::string line;
            for (; cursor.IsValid(); cursor.Advance()) {
                if (entries++ % WRITE_INTERRUPT_INTERVAL == 0) interruption_point();
                COutPoint key;
                Coin coin;
                if (!cursor.ReadOutpoint(key) || !cursor.ReadCoin(coin)) continue;
                line.clear();
                for (size_t i = 0; i < text.fields.size(); ++i) {
                    if (i > 0) line += text.separator;
                    line += text.fields[i].second(key, coin);
                }
                line += '\n';
                write_text(line);
                ++written_coins_count;
            }
        }
        out.flush();
    } catch (const std::ios_base::failure&) {
        throw write_failed(errno);
    }
    CHECK_NONFATAL(written_coins_count == maybe_stats->coins_count);

    // The file must be on disk before its final name makes it look complete.
    if (!is_fifo && !file.Commit()) throw write_failed(errno);
    if (file.fclose() != 0) throw write_failed(errno);

    UniValue result{UniValue::VOBJ};
    result.AppendField("coins_written", written_coins_count);
    result.AppendField("base_hash", base.GetBlockHash().ToString());
    result.AppendField("base_height", base.nHeight);
    result.AppendField("path", fs::PathToString(path));
    result.AppendField("txoutset_hash", maybe_stats->hash_serialized.ToString());
    result.AppendField("nchaintx", WITH_LOCK(::cs_main, return base.m_chain_tx_count));
    return result;
}

/** Renames `from` to `to` unless `to` exists, atomically; 0 or the errno of the failure. */
int RenameNoReplace(const fs::path& from, const fs::path& to)
{
    const std::string from_str = fs::PathToString(from);
    const std::string to_str = fs::PathToString(to);
    if (renameat2(AT_FDCWD, from_str.c_str(), AT_FDCWD, to_str.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace flag: a hard link fails the same way on an
    // existing name.
    if (link(from_str.c_str(), to_str.c_str()) != 0) return errno;
    unlink(from_str.c_str());
    return 0;
}

/** Removes the temporary file of a dump that did not complete; a FIFO is never removed. The
 *  path is recorded in the block-tree database before the file is created and forgotten once
 *  the file is gone or renamed, so the next start removes what a crash left. */
class TemporaryFileGuard
{
public:
    TemporaryFileGuard(fs::path path, bool is_fifo, kernel::BlockTreeDB& records)
        : m_path{std::move(path)}, m_armed{!is_fifo}, m_records{records}
    {
        if (m_armed) m_records.RecordTemporaryFile(fs::PathToString(m_path));
    }
    ~TemporaryFileGuard()
    {
        if (!m_armed) return;
        std::error_code ec;
        fs::remove(m_path, ec);
        if (ec) {
            LogWarning("Could not remove %s: %s", fs::PathToString(m_path), ec.message());
            return;
        }
        Forget();
    }
    TemporaryFileGuard(const TemporaryFileGuard&) = delete;
    TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
    /** The file has its final name now, or was never created. */
    void Release()
    {
        if (!m_armed) return;
        m_armed = false;
        Forget();
    }

private:
    void Forget()
    {
        try {
            m_records.ForgetTemporaryFile(fs::PathToString(m_path));
        } catch (const std::exception& e) {
            // The next start finds no file at the path and drops the record then.
            LogWarning("Could not forget the temporary file %s: %s", fs::PathToString(m_path), e.what());
        }
    }

    fs::path m_path;
    bool m_armed;
    kernel::BlockTreeDB& m_records;
};

/** Switches networking back on when it ends, if this command switched it off. */
class NetworkSuspension
{
public:
    explicit NetworkSuspension(CConnman& connman) : m_connman{connman} {}
    ~NetworkSuspension()
    {
        if (m_engaged) m_connman.SetNetworkActive(true);
    }
    NetworkSuspension(const NetworkSuspension&) = delete;
    NetworkSuspension& operator=(const NetworkSuspension&) = delete;
    void Engage()
    {
        m_connman.SetNetworkActive(false);
        m_engaged = true;
    }

private:
    CConnman& m_connman;
    bool m_engaged{false};
};

/** Undoes the invalidation a historical dump made: every entry above the rolled-back tip gets
 *  back the failure marks it had before (the user's own, and those validation set), then the
 *  best chain avoiding them is activated. Restore does it and reports a failure, also one where
 *  the block did not come back into the active chain; the destructor does it on the way out of
 *  a failed command, where only the log can hear. The block manager keeps the rollback's
 *  failure marks off the disk from before the invalidation until they are gone, so a crash at
 *  any step leaves a node that climbs back to the old tip at its next start. */
class TemporaryRollback
{
public:
    explicit TemporaryRollback(ChainstateManager& chainman) : m_chainman{chainman} {}
    ~TemporaryRollback()
    {
        if (!m_invalidated) return;
        try {
            RestoreMarks(*m_invalidated);
        } catch (const UniValue& error) {
            LogError("dumptxoutset could not restore the chain tip: reconsiderblock %s failed: %s\n",
                     m_invalidated->ToString(), error.Serialize());
        } catch (const std::exception& e) {
            LogError("dumptxoutset could not restore the chain tip: reconsiderblock %s failed: %s\n",
                     m_invalidated->ToString(), e.what());
        }
        EndHold();
    }
    TemporaryRollback(const TemporaryRollback&) = delete;
    TemporaryRollback& operator=(const TemporaryRollback&) = delete;
    /** Call before invalidating `invalidated`, with cs_main held. */
    void Engage(const CBlockIndex& invalidated) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        m_hold = m_chainman.m_blockman.HoldTemporaryRollback(invalidated);
        m_invalidated = invalidated.GetBlockHash();
    }
    void Restore()
    {
        if (!m_invalidated) return;
        const uint256 hash = *m_invalidated;
        m_invalidated.reset();
        std::string reason;
        try {
            RestoreMarks(hash);
            EndHold();
            // Activation can also stop early without an error (a shutdown request).
            if (WITH_LOCK(::cs_main, return m_chainman.ActiveChain().Contains(m_chainman.m_blockman.LookupBlockIndex(hash)))) {
                return;
            }
            reason = "the invalidated block is not back in the active chain";
        } catch (const UniValue& error) {
            reason = error["message"].IsStr() ? error["message"].AsString() : error.Serialize();
        } catch (const std::exception& e) {
            reason = e.what();
        }
        EndHold();
        LogError("dumptxoutset could not restore the chain tip: reconsiderblock %s failed: %s\n", hash.ToString(), reason);
        throw MakeRpcErrorObject(RPC_MISC_ERROR,
                                 tinyformat::format("Could not restore chain tip (%s). Call reconsiderblock %s to try again.",
                                                    reason, hash.ToString()));
    }

private:
    /** Throws a JSON-RPC error object as ReconsiderBlockByHash does. */
    void RestoreMarks(const uint256& hash)
    {
        CBlockIndex* root;
        std::unordered_map<const CBlockIndex*, uint32_t> marks_before;
        {
            LOCK(::cs_main);
            root = m_chainman.m_blockman.LookupBlockIndex(hash);
            if (m_hold) marks_before = m_chainman.m_blockman.FailuresBeforeRollback(*m_hold);
        }
        if (!root) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
        BlockValidationState state;
        (void)m_chainman.ActiveChainstate().RestoreFailureMarks(state, root, marks_before);
        if (!state.IsValid()) throw MakeRpcErrorObject(RPC_DATABASE_ERROR, state.ToString());
    }

    void EndHold()
    {
        if (!m_hold) return;
        LOCK(::cs_main);
        m_chainman.m_blockman.EndTemporaryRollback(*m_hold);
        m_hold.reset();
    }

    ChainstateManager& m_chainman;
    std::optional<uint256> m_invalidated;
    std::optional<uint64_t> m_hold;
};

} // namespace

RPCHelpMan dumptxoutset()
{
    std::vector<RPCArg> format_items;
    for (const auto& [name, formatter] : SnapshotTextFields()) {
        format_items.emplace_back(name, RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "Info to write for a given UTXO");
    }
    return RPCHelpMan{
        "dumptxoutset",
        "Write the UTXO set to a file. This can be used in loadtxoutset afterwards if this snapshot height is "
        "supported in the chainparams as well.\n\n"
        "Unless the \"latest\" type is requested, the node will roll back to the requested height and network "
        "activity will be suspended during this process. Because of this it is discouraged to interact with the node "
        "in any other way during the execution of this call to avoid inconsistent results and race conditions, "
        "particularly RPCs that interact with blockstorage.\n\n"
        "This call may take several minutes. Make sure to use no RPC timeout (vorlane-cli -rpcclienttimeout=0)",
        {
            {"path", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Path to the output file. If relative, will be prefixed by datadir."},
            {"type|format",
             {RPCArg::Type::STR, RPCArg::Type::ARR},
             RPCArg::Default{""},
             "The type of snapshot to create. Can be \"latest\" to create a snapshot of the current UTXO set or "
             "\"rollback\" to temporarily roll back the state of the node to a historical block before creating the "
             "snapshot of a historical UTXO set. This parameter can be omitted if a separate \"rollback\" named "
             "parameter is specified indicating the height or hash of a specific historical block. If \"rollback\" is "
             "specified and separate \"rollback\" named parameter is not specified, this will roll back to the latest "
             "valid snapshot block that can currently be loaded with loadtxoutset."},
            {"options|show_header",
             {RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Type::BOOL},
             RPCArg::Presence::OMITTABLE,
             "",
             {
                 {"format", RPCArg::Type::ARR, RPCArg::DefaultText{"compact serialized format"},
                  "If no argument is provided, a compact binary serialized format is used; otherwise only requested "
                  "items available below are written in ASCII format (if an empty array is provided, all items are "
                  "written in ASCII).",
                  format_items, RPCArgDisplayOptions{.oneline_description = "format", .also_positional = true}},
                 {"rollback", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE,
                  "Height or hash of the block to roll back to before creating the snapshot. Note: The further this "
                  "number is from the tip, the longer this process will take. Consider setting a higher "
                  "-rpcclienttimeout value in this case.",
                  RPCArgDisplayOptions{.no_type_check = true, .type_text_override = {"", "string or numeric"}}},
                 {"show_header", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "Whether to include the header line in non-serialized (ASCII) mode",
                  RPCArgDisplayOptions{.also_positional = true}},
                 {"separator", RPCArg::Type::STR, RPCArg::Default{","},
                  "Field separator to use in non-serialized (ASCII) mode", RPCArgDisplayOptions{.also_positional = true}},
             }},
            {"separator", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "", RPCArgDisplayOptions{.hidden_in_help = true}},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "coins_written", "the number of coins written in the snapshot"},
                      {RPCResult::Type::STR_HEX, "base_hash", "the hash of the base of the snapshot"},
                      {RPCResult::Type::NUM, "base_height", "the height of the base of the snapshot"},
                      {RPCResult::Type::STR, "path", "the absolute path that the snapshot was written to"},
                      {RPCResult::Type::STR_HEX, "txoutset_hash", "the hash of the UTXO set contents"},
                      {RPCResult::Type::NUM, "nchaintx", "the number of transactions in the chain up to and including the base block"},
                  }},
        RPCHelpExamples{FormatCliHelpExample("dumptxoutset", "utxo.dat latest") +
                        FormatCliHelpExample("dumptxoutset", "utxo.dat rollback") +
                        FormatCliHelpExample("-named dumptxoutset", "utxo.dat rollback=853456") +
                        FormatCliHelpExample("dumptxoutset", "utxo.txt '[\"txid\",\"vout\"]' false ':'")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            EnsureNotWalletRestricted(request);
            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);
            const CBlockIndex* tip = WITH_LOCK(::cs_main, return chainman.ActiveChain().Tip());

            const UniValue& type_arg = request.params[1];
            const UniValue& third = request.params[2];
            const UniValue& fourth = request.params[3];
            const UniValue options = third.IsObject() ? third : UniValue{UniValue::VOBJ};

            TextOptions text;
            std::string snapshot_type;
            const UniValue* field_list = nullptr;
            if (!Has(options, "format") && type_arg.IsArray()) {
                field_list = &type_arg;
                snapshot_type = "latest";
            } else {
                snapshot_type = type_arg.IsNull() ? "" : type_arg.AsString();
                if (Has(options, "format")) field_list = &options["format"];
            }
            text.enabled = field_list != nullptr;

            if (Has(options, "show_header")) {
                text.show_header = options["show_header"].AsBool();
            } else if (text.enabled && third.IsBool()) {
                text.show_header = third.AsBool();
            } else if (!third.IsNull()) {
                // Anything but the options object here is a kind error (-3).
                (void)third.AsObject();
            }

            if (!Has(options, "separator") && text.enabled && fourth.IsStr()) {
                text.separator = fourth.AsString();
            } else {
                if (!fourth.IsNull()) throw std::runtime_error(self.FormatHelpText());
                if (Has(options, "separator")) text.separator = options["separator"].AsString();
            }

            const CBlockIndex* target{nullptr};
            if (Has(options, "rollback")) {
                if (!snapshot_type.empty() && snapshot_type != "rollback") {
                    throw MakeRpcErrorObject(
                        RPC_INVALID_PARAMETER,
                        tinyformat::format("Invalid snapshot type \"%s\" specified with rollback option", snapshot_type));
                }
                target = ParseHashOrHeight(options["rollback"], chainman);
            } else if (snapshot_type == "latest") {
                target = tip;
            } else if (snapshot_type == "rollback") {
                const std::vector<int32_t> snapshot_heights = chainman.GetParams().SnapshotHeights();
                CHECK_NONFATAL(snapshot_heights.size() > 0);
                target = ParseHashOrHeight(UniValue{*std::max_element(snapshot_heights.begin(), snapshot_heights.end())},
                                           chainman);
            } else {
                throw MakeRpcErrorObject(
                    RPC_INVALID_PARAMETER,
                    tinyformat::format("Invalid snapshot type \"%s\" specified. Please specify \"rollback\" or \"latest\"",
                                       snapshot_type));
            }
            // The rollback disconnects down to the target along the active chain; a block of a
            // side branch (or one beyond the tip) has no such path.
            if (!WITH_LOCK(::cs_main, return chainman.ActiveChain().Contains(target))) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                         tinyformat::format("Could not roll back to block %s: it is not in the active chain",
                                                            target->GetBlockHash().ToString()));
            }

            if (text.enabled) {
                if (field_list->empty()) {
                    text.fields = SnapshotTextFields();
                } else {
                    for (const UniValue& item : field_list->Values()) {
                        const std::string& name = item.AsString();
                        const TextFields& all = SnapshotTextFields();
                        const auto it = std::find_if(all.begin(), all.end(), [&](const auto& f) { return f.first == name; });
                        if (it == all.end()) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "unable to find item '" + name + "'");
                        text.fields.push_back(*it);
                    }
                }
            }

            const fs::path datadir = EnsureArgsman(node).ResolveDataDir(/*net_specific=*/true);
            const fs::path path = fsbridge::AbsPathJoin(datadir, PathFromArgString(request.params[0].AsString()));
            std::error_code ec;
            const fs::file_type path_type = fs::status(path, ec).type();
            const bool is_fifo = path_type == fs::file_type::fifo;
            const fs::path temp_path =
                is_fifo ? path : fsbridge::AbsPathJoin(datadir, PathFromArgString(request.params[0].AsString() + ".incomplete"));
            if (!is_fifo && path_type != fs::file_type::not_found) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                         fs::PathToString(path) +
                                             " already exists. If you are sure this is what you want, move it out of the way first");
            }

            // Declared first so that it acts last: the chain and networking are restored before
            // the partial file goes.
            TemporaryFileGuard temp_guard{temp_path, is_fifo, chainman.m_blockman.BlockTreeDatabase()};
            AutoFile file{fsbridge::fopen(temp_path, text.enabled ? "w" : "wb")};
            if (file.IsNull()) {
                // Whatever is at the path is not this command's to remove.
                temp_guard.Release();
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                         "Couldn't open file " + fs::PathToString(temp_path) + " for writing.");
            }
            CConnman& connman = EnsureConnman(node);
            NetworkSuspension suspension{connman};
            TemporaryRollback rollback{chainman};

            if (target != tip) {
                if (chainman.m_blockman.IsPruneMode()) {
                    LOCK(::cs_main);
                    const CBlockIndex* first = chainman.m_blockman.GetFirstBlock(*tip, BLOCK_HAVE_MASK);
                    if (target->nHeight < first->nHeight) {
                        throw MakeRpcErrorObject(
                            RPC_MISC_ERROR,
                            "Could not roll back to requested height since necessary block data is already pruned.");
                    }
                }
                if (connman.GetNetworkActive()) {
                    suspension.Engage();
                    if (connman.GetNetworkActive()) {
                        throw MakeRpcErrorObject(RPC_MISC_ERROR, "Network activity could not be suspended.");
                    }
                }
                const uint256 invalidate = WITH_LOCK(::cs_main, {
                    const CBlockIndex& above = *chainman.ActiveChain()[target->nHeight + 1];
                    rollback.Engage(above);
                    return above.GetBlockHash();
                });
                InvalidateBlockByHash(chainman, invalidate);
            }

            const std::function<void()> interruption_point = node.rpc_interruption_point ? node.rpc_interruption_point : [] {};
            PreparedSnapshot prepared;
            {
                LOCK(::cs_main);
                if (chainman.ActiveChain().Tip() != target) {
                    LogWarning("dumptxoutset failed to roll back to requested height, reverting to tip.\n");
                    throw MakeRpcErrorObject(RPC_MISC_ERROR, "Could not roll back to requested height.");
                }
                prepared = PrepareUTXOSnapshot(chainman.ActiveChainstate(), interruption_point);
            }

            UniValue result = WriteUTXOSnapshot(text, chainman.ActiveChainstate(), prepared, file, path, temp_path,
                                                is_fifo, interruption_point);
            if (!is_fifo) {
                if (const int err = RenameNoReplace(temp_path, path); err != 0) {
                    throw MakeRpcErrorObject(RPC_MISC_ERROR, tinyformat::format("Failed to rename %s to %s: %s",
                                                                                fs::PathToString(temp_path),
                                                                                fs::PathToString(path), SystemErrorString(err)));
                }
            }
            temp_guard.Release();
            result.AppendField("path", fs::PathToString(path));

            prepared.cursor.reset();
            rollback.Restore();
            return result;
        }};
}

RPCHelpMan loadtxoutset()
{
    return RPCHelpMan{
        "loadtxoutset",
        "Load the serialized UTXO set from a file.\n"
        "Its contents are deserialized into a second chainstate, which is then used to sync to the network's tip "
        "while the existing chainstate completes the initial block download in the background, up to the block the "
        "snapshot is based upon.\n\n"
        "The node is thereby usable at the network tip within minutes. Snapshots obtained from other parties are "
        "acceptable, since their contents are always verified by hash.\n",
        {{"path", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
          "path to the snapshot file. If relative, will be prefixed by datadir."}},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "coins_loaded", "the number of coins loaded from the snapshot"},
                      {RPCResult::Type::STR_HEX, "tip_hash", "the hash of the base of the snapshot"},
                      {RPCResult::Type::NUM, "base_height", "the height of the base of the snapshot"},
                      {RPCResult::Type::STR, "path", "the absolute path that the snapshot was loaded from"},
                  }},
        RPCHelpExamples{FormatCliHelpExample("-rpcclienttimeout=0 loadtxoutset", "utxo.dat")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            EnsureNotWalletRestricted(request);
            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);
            const fs::path path =
                AbsolutePathForConfigValue(EnsureArgsman(node), PathFromArgString(request.params[0].AsString()));

            AutoFile file{fsbridge::fopen(path, "rb")};
            if (file.IsNull()) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Couldn't open file " + fs::PathToString(path) + " for reading.");
            }
            node::SnapshotMetadata metadata{chainman.GetParams().MessageStart()};
            try {
                file >> metadata;
            } catch (const std::ios_base::failure& e) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, tinyformat::format("Unable to parse metadata: %s", e.what()));
            }

            // While the record is there, the next start takes the snapshot chain-state folder
            // for what a load that never finished left. A snapshot chain state there already
            // is complete, and the activation refuses to replace it.
            const fs::path& data_dir = chainman.m_options.datadir;
            const bool recorded = !chainman.IsSnapshotActive();
            if (recorded) {
                if (const util::Result<void> record = node::WriteSnapshotLoadRecord(data_dir); !record) {
                    throw MakeRpcErrorObject(RPC_INTERNAL_ERROR,
                                             tinyformat::format("Unable to load UTXO snapshot: %s. (%s)",
                                                                util::ErrorString(record).original,
                                                                fs::PathToString(path)));
                }
            }
            const util::Result<CBlockIndex*> activation_result = chainman.ActivateSnapshot(file, metadata, /*in_memory=*/false);
            if (recorded) (void)node::EraseSnapshotLoadRecord(data_dir);
            if (!activation_result) {
                throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, tinyformat::format("Unable to load UTXO snapshot: %s. (%s)",
                                                                                util::ErrorString(activation_result).original,
                                                                                fs::PathToString(path)));
            }
            // Blocks below the base are not here yet: the node cannot serve the whole history.
            if (node.connman) {
                node.connman->RemoveLocalServices(NODE_NETWORK);
                node.connman->AddLocalServices(NODE_NETWORK_LIMITED);
            }
            const CBlockIndex& base = *CHECK_NONFATAL(*activation_result);

            UniValue result{UniValue::VOBJ};
            result.AppendField("coins_loaded", metadata.m_coin_count);
            result.AppendField("tip_hash", base.GetBlockHash().ToString());
            result.AppendField("base_height", base.nHeight);
            result.AppendField("path", fs::PathToString(path));
            return result;
        }};
}
