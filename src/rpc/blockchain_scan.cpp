// scantxoutset: the walk of the coins database for the output scripts of a set of descriptors,
// with its single process-wide scan slot; and the registration of the scan commands.

#include <rpc/blockchain_scan.h>

#include <rpc/blockchain.h>
#include <rpc/register.h>

#include <core_io.h>
#include <dbwrapper.h>
#include <kernel/chain.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <txdb.h>
#include <util/amount.h>
#include <util/check.h>
#include <util/hex.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

// A strict ordering in which length wins over content: the single byte ff sorts before the two
// bytes 00 00. Lookups in sets and maps built with it depend on it staying consistent.
bool CScriptLess::operator()(const CScript& a, const CScript& b) const
{
    if (a.size() != b.size()) return a.size() < b.size();
    // The lengths are equal here, so one size bounds both reads. Two empty scripts compare zero
    // bytes and come out equivalent.
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

// Matches are added to `out_results` without clearing it, and those found before an early stop
// stay there. An exception from `interruption_point` passes through to the caller unless it is a
// dbwrapper_error. The progress keeps its last value on an early stop; putting it back to 0 is the
// caller's task.
bool FindScriptPubKey(std::atomic<int>& scan_progress, const std::atomic<bool>& should_abort, int64_t& count,
                      CCoinsViewDBCursor& cursor, const std::set<CScript, CScriptLess>& needles,
                      std::map<COutPoint, Coin>& out_results, const std::function<void()>& interruption_point)
{
    scan_progress = 0;
    count = 0;
    // One coin object for the whole walk: its script storage is reused from coin to coin.
    COutPoint key;
    Coin coin;
    try {
        // With no coins at all the loop is skipped, and the walk counts as complete with a count
        // of 0.
        while (cursor.IsValid()) {
            if (!cursor.ReadOutpoint(key) || !cursor.ReadCoin(coin)) return false;
            // The first check comes at coin 8192, so a shorter walk runs to its end even when an
            // abort was requested.
            if (++count % 8192 == 0) {
                if (interruption_point) interruption_point();
                if (should_abort) return false;
            }
            if (count % 256 == 0) {
                // The walk visits transaction ids in ascending byte order, so their first two
                // bytes tell how far it has come.
                const uint32_t high = (uint32_t{key.hash.data()[0]} << 8) | key.hash.data()[1];
                // Adding 0.5 rounds to the nearest percent. First bytes 80 00 give 32768 * 100 /
                // 65536 = 50; ff ff gives 99.998, shown as 100, so 100 can appear shortly before
                // the walk ends.
                scan_progress = static_cast<int>(high * 100.0 / 65536.0 + 0.5);
            }
            // The coin is copied into the results, not moved, because the next round reads into
            // the same object.
            if (needles.contains(coin.out.scriptPubKey)) out_results.emplace(key, coin);
            cursor.Advance();
        }
    } catch (const dbwrapper_error&) {
        // A database exception ends like a failed read, leaving the caller a single failure case
        // beside the abort.
        return false;
    }
    scan_progress = 100;
    return true;
}

namespace {


// True from a successful reserve() until that reserver is destroyed.
std::atomic<bool> g_utxo_scan_running{false};
// Written by the walk and read by "status" from other threads.
std::atomic<int> g_scan_progress{0};
// Stays set after an aborted scan; the next "start" clears it.
std::atomic<bool> g_utxo_scan_abort{false};

/** The scan slot for the length of one "start". */
class UtxoScanReserver
{
public:
    UtxoScanReserver() = default;
    // A copy would release the same slot a second time, perhaps while another scan holds it.
    UtxoScanReserver(const UtxoScanReserver&) = delete;
    UtxoScanReserver& operator=(const UtxoScanReserver&) = delete;

    // Tries to take the slot without waiting. After false the object owns nothing, so its
    // destructor leaves the other holder's slot alone. Call it once per object.
    bool reserve()
    {
        CHECK_NONFATAL(!m_could_reserve);
        // Setting the flag and reading its old value is one atomic step, so of two simultaneous
        // starts just one sees false.
        if (g_utxo_scan_running.exchange(true)) return false;
        CHECK_NONFATAL(g_scan_progress == 0);
        m_could_reserve = true;
        return true;
    }

    // Runs on every way out of "start", exceptions included, so a failed scan does not keep later
    // ones out.
    ~UtxoScanReserver()
    {
        if (!m_could_reserve) return;
        // The progress is back at 0 before the slot is free, so the next holder finds it so.
        g_scan_progress = 0;
        // The release order pairs with the exchange in reserve(): whoever takes the slot next also
        // sees the progress reset.
        g_utxo_scan_running.store(false, std::memory_order_release);
    }

private:
    bool m_could_reserve{false};
};

} // namespace

// A "start" does the whole scan in its own request and answers at the end, so "status" and "abort"
// have to come from other requests meanwhile. They share nothing with it but the three atomics
// above.
RPCHelpMan scantxoutset()
{
    const std::string example_descriptor{"raw(76a91411b366edfc0a8b66feebae5c2e25a7b6a5d1cf3188ac)#fm24fxxy"};
    return RPCHelpMan{
        "scantxoutset",
        "\nScans the unspent transaction output set for entries that match certain output descriptors.\n"
        "Examples of output descriptors are:\n"
        "    addr(<address>)                      Outputs whose output script corresponds to the specified address (does not include P2PK)\n"
        "    raw(<hex script>)                    Outputs whose output script equals the specified hex-encoded bytes\n"
        "    combo(<pubkey>)                      P2PK, P2PKH, P2WPKH, and P2SH-P2WPKH outputs for the given pubkey\n"
        "    pkh(<pubkey>)                        P2PKH outputs for the given pubkey\n"
        "    sh(multi(<n>,<pubkey>,<pubkey>,...)) P2SH-multisig outputs for the given threshold and pubkeys\n"
        "    tr(<pubkey>)                         P2TR\n"
        "    tr(<pubkey>,{pk(<pubkey>)})          P2TR with single fallback pubkey in tapscript\n"
        "    rawtr(<pubkey>)                      P2TR with the specified key as output key rather than inner\n"
        "    wsh(and_v(v:pk(<pubkey>),after(2)))  P2WSH miniscript with mandatory pubkey and a timelock\n"
        "\nIn the above, <pubkey> either refers to a fixed public key in hexadecimal notation, or to an xpub/xprv optionally followed by one\n"
        "or more path elements separated by \"/\", and optionally ending in \"/*\" (unhardened), or \"/*'\" or \"/*h\" (hardened) to specify all\n"
        "unhardened or hardened child keys.\n"
        "In the latter case, a range needs to be specified by below if different from 1000.\n"
        "For more information on output descriptors, see the documentation in the doc/descriptors.md file.\n",
        {
            SCAN_ACTION_ARG,
            SCAN_OBJECTS_ARG,
        },
        {
            RPCResult{"when action=='start'; only returns after scan completes", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::BOOL, "success", "Whether the scan was completed"},
                          {RPCResult::Type::NUM, "txouts", "The number of unspent transaction outputs scanned"},
                          {RPCResult::Type::NUM, "height", "The block height at which the scan was done"},
                          {RPCResult::Type::STR_HEX, "bestblock", "The hash of the block at the tip of the chain"},
                          {RPCResult::Type::ARR, "unspents", "",
                           {
                               {RPCResult::Type::OBJ, "", "",
                                {
                                    {RPCResult::Type::STR_HEX, "txid", "The transaction id"},
                                    {RPCResult::Type::NUM, "vout", "The vout value"},
                                    {RPCResult::Type::STR_HEX, "scriptPubKey", "The output script"},
                                    {RPCResult::Type::STR, "desc", "A specialized descriptor for the matched output script"},
                                    {RPCResult::Type::AMOUNT, "amount", std::string{"The total amount in "} + CURRENCY_UNIT + " of the unspent output"},
                                    {RPCResult::Type::BOOL, "coinbase", "Whether this is a coinbase output"},
                                    {RPCResult::Type::NUM, "height", "Height of the unspent transaction output"},
                                    {RPCResult::Type::STR_HEX, "blockhash", "Blockhash of the unspent transaction output"},
                                    {RPCResult::Type::NUM, "confirmations", "Number of confirmations of the unspent transaction output when the scan was done"},
                                }},
                           }},
                          {RPCResult::Type::AMOUNT, "total_amount", std::string{"The total amount of all found unspent outputs in "} + CURRENCY_UNIT},
                      }},
            SCAN_RESULT_ABORT,
            SCAN_RESULT_STATUS_BUSY,
            SCAN_RESULT_STATUS_IDLE,
        },
        RPCHelpExamples{FormatCliHelpExample("scantxoutset", "start \'[\"" + example_descriptor + "\"]\'") +
                        FormatCliHelpExample("scantxoutset", "status") + FormatCliHelpExample("scantxoutset", "abort") +
                        FormatRpcHelpExample("scantxoutset", "\"start\", [\"" + example_descriptor + "\"]") +
                        FormatRpcHelpExample("scantxoutset", "\"status\"") + FormatRpcHelpExample("scantxoutset", "\"abort\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::string& action = self.Arg<std::string>("action");
            // "status" and "abort" only look at the slot: taking it, even for an instant, would
            // make a "start" arriving then fail for no reason.
            if (action == "status") {
                // Null, not an object with zero progress, tells the caller that no scan is
                // running.
                if (!g_utxo_scan_running.load(std::memory_order_acquire)) return UniValue::VNULL;
                UniValue result{UniValue::VOBJ};
                result.AppendField("progress", g_scan_progress.load());
                return result;
            }
            if (action == "abort") {
                if (!g_utxo_scan_running.load(std::memory_order_acquire)) return false;
                // This only leaves a request. The walk looks at the flag once in 8192 coins, so
                // true is returned before the scan has stopped, and a walk close to its end may
                // still complete.
                g_utxo_scan_abort = true;
                return true;
            }
            // Tested before the slot is touched, so a misspelt action gives the same error whether
            // or not a scan is running.
            if (action != "start") throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("Invalid action '%s'", action));

            // Lives until the handler returns: the slot also covers building the result, and each
            // throw below frees it.
            UtxoScanReserver reserver;
            if (!reserver.reserve()) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Scan already in progress, use action \"abort\" or \"status\"");
            }
            // The other actions need no scan objects, hence the check here and not for all
            // actions.
            if (request.params.size() < 2) {
                throw MakeRpcErrorObject(RPC_MISC_ERROR, "scanobjects argument is required for the start action");
            }

            // Both containers get the same scripts: the set drives the walk, the map supplies the
            // text for each match. The lookup with at() further down relies on every needle having
            // an entry in the map.
            std::set<CScript, CScriptLess> needles;
            std::map<CScript, std::string, CScriptLess> descriptors;
            for (const UniValue& scanobject : request.params[1].AsArray().Values()) {
                FlatSigningProvider provider;
                // One scan object can yield many scripts, for example a ranged descriptor. The
                // provider is new for each object, so a script's text is inferred with that
                // object's provider alone.
                for (CScript& script : ExpandDescriptorScanObject(scanobject, provider, /*expand_priv=*/false)) {
                    std::string text = InferDescriptorFromScript(script, provider)->ToString();
                    // A script several scan objects reach keeps the text of the first.
                    descriptors.emplace(script, std::move(text));
                    // Moved last, since the inference and the map entry above still need the
                    // script.
                    needles.emplace(std::move(script));
                }
            }

            // Clears what an earlier abort left behind; otherwise this scan would stop at its
            // first check.
            g_utxo_scan_abort = false;
            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);
            std::unique_ptr<CCoinsViewDBCursor> cursor;
            const CBlockIndex* tip;
            {
                // Flush, cursor and tip belong under one hold of the lock: a block connected in
                // between would make the coins and the reported height describe different states.
                // The long walk itself runs after the lock is released.
                LOCK(::cs_main);
                Chainstate& active_chainstate = chainman.ActiveChainstate();
                // The cursor walks the database, so coins still held only in the memory cache must
                // be written there first.
                active_chainstate.ForceFlushStateToDisk();
                cursor = active_chainstate.CoinsDB().DBCursor();
                CHECK_NONFATAL(cursor);
                tip = CHECK_NONFATAL(active_chainstate.m_chain.Tip());
            }

            int64_t count = 0;
            std::map<COutPoint, Coin> coins;
            const bool complete = FindScriptPubKey(g_scan_progress, g_utxo_scan_abort, count, *cursor, needles, coins,
                                                   node.rpc_interruption_point);
            // A walk that stopped without an abort met a coin it could not read: an incomplete
            // answer then would pass damage off as an aborted scan.
            if (!complete && !g_utxo_scan_abort) {
                // Names the damage the database has recorded, if there is any, in place of the
                // general message.
                const std::optional<std::string> damage =
                    WITH_LOCK(::cs_main, return chainman.ActiveChainstate().CoinsDB().Damage());
                throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, damage.value_or("Unable to read UTXO set"));
            }

            UniValue result{UniValue::VOBJ};
            // False is reached here only with the abort flag set. The count, the outputs and the
            // total then cover just the part walked before the stop.
            result.AppendField("success", complete);
            result.AppendField("txouts", count);
            result.AppendField("height", tip->nHeight);
            result.AppendField("bestblock", tip->GetBlockHash().GetHex());

            CAmount total_in = 0;
            UniValue unspents{UniValue::VARR};
            for (const auto& [outpoint, coin] : coins) {
                // The block that created the coin is the tip's ancestor at the coin's height. This
                // holds because tip and cursor were taken together; a coin higher than the tip
                // would have no ancestor and fail the check.
                const CBlockIndex* coin_block = CHECK_NONFATAL(tip->GetAncestor(coin.nHeight));
                // Summed as integer amounts and converted once at the end, so the total does not
                // build on converted values.
                total_in += coin.out.nValue;
                UniValue unspent{UniValue::VOBJ};
                unspent.AppendField("txid", outpoint.hash.GetHex());
                unspent.AppendField("vout", outpoint.n);
                unspent.AppendField("scriptPubKey", HexStr(coin.out.scriptPubKey));
                unspent.AppendField("desc", descriptors.at(coin.out.scriptPubKey));
                unspent.AppendField("amount", AmountToUniValue(coin.out.nValue));
                unspent.AppendField("coinbase", coin.IsCoinBase());
                unspent.AppendField("height", static_cast<int64_t>(coin.nHeight));
                unspent.AppendField("blockhash", coin_block->GetBlockHash().GetHex());
                // The creating block counts as one: with the tip at 900, a coin from 900 has 1
                // confirmation and one from 891 has 10. Both heights are widened first, which
                // keeps the subtraction signed.
                unspent.AppendField("confirmations", int64_t{tip->nHeight} - int64_t{coin.nHeight} + 1);
                unspents.Append(std::move(unspent));
            }
            result.AppendField("unspents", std::move(unspents));
            result.AppendField("total_amount", AmountToUniValue(total_in));
            return result;
        }};
}

void RegisterBlockchainScanRpcCommands(CRPCCommandTable& table)
{
    // Static because the table is handed pointers to these entries, which must outlive this call.
    static const CRPCCommand commands[]{
        {"blockchain", &scantxoutset},
        {"blockchain", &getblockfilter},
        {"blockchain", &scanblocks},
        {"blockchain", &getdescriptoractivity},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
