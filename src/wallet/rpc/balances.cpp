// The balance and received-amount commands. The engine's tallies do the counting; the handlers
// pick the tally each argument combination asks for and shape the answer.

#include <wallet/rpc/balances.h>

#include <core_io.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/addresstype.h>
#include <script/key_io.h>
#include <wallet/addressbook.h>
#include <wallet/ismine.h>
#include <wallet/receive.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wallet {
namespace {

// The three help strings describe fields that getbalances documents twice, under "mine" and under
// "watchonly", so one edit here keeps both groups worded alike.
const std::string BALANCE_TRUSTED_HELP{"trusted balance (outputs created by the wallet or confirmed outputs)"};
const std::string BALANCE_PENDING_HELP{"untrusted pending balance (outputs created by others that are in the mempool)"};
const std::string BALANCE_IMMATURE_HELP{"balance from immature coinbase outputs"};

/** The selected wallet, in step with the chain; null when none is selected. */
std::shared_ptr<CWallet> SyncedWallet(const JSONRPCRequest& request)
{
    // The returned shared_ptr keeps the wallet object alive for as long as the handler holds it.
    // The wait comes before the handler takes m_wallet_mutex, so a new handler should follow the
    // same order: SyncedWallet, the null check, then LOCK. Locking first would make the wait run
    // while this thread holds the wallet lock.
    std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
    if (wallet) wallet->WaitForChainSync();
    return wallet;
}

// Shared body of getreceivedbyaddress and getreceivedbylabel. It passes the raw params on, so
// argument checks and defaults live in ReceivedByScripts, and errors thrown there pass straight
// through while the lock is released by scope exit.
UniValue ReceivedAmountCommand(const JSONRPCRequest& request, bool by_label)
{
    const std::shared_ptr<CWallet> pwallet = SyncedWallet(request);
    if (!pwallet) return UniValue::VNULL;
    // Taken after the null check, since the mutex is a member of the wallet, and held through the
    // whole sum, as ReceivedByScripts demands.
    LOCK(pwallet->m_wallet_mutex);
    return AmountToUniValue(ReceivedByScripts(*pwallet, request.params, by_label));
}

// Builds the argument list for both received-amount commands, which differ just in their first
// argument. The order is a contract with ReceivedByScripts, which reads by position: the address
// or label at 0, minconf at 1, include_immature_coinbase at 2. The defaults given here are help
// text; the values that take effect are set there and must be kept equal.
std::vector<RPCArg> ReceivedArgs(RPCArg first)
{
    return {
        std::move(first),
        {"minconf", RPCArg::Type::NUM, RPCArg::Default{1}, "Only include transactions confirmed at least this many times."},
        {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false}, "Include immature coinbase transactions."},
    };
}

} // namespace

// Works in three steps: turn params[0] into destinations, reduce those to the set of scripts the
// wallet recognises, then scan mapWallet and add up the outputs paying one of them. The cost grows
// with the whole transaction map, not with the history of the address asked about.
CAmount ReceivedByScripts(const CWallet& wallet, const UniValue& params, bool by_label)
{
    // Checks at run time what the declaration's lock annotation asks of callers at compile time.
    // The address book lookup, the ownership tests and the walk over mapWallet must all see the
    // same wallet state.
    AssertLockHeld(wallet.m_wallet_mutex);
    std::vector<CTxDestination> destinations;
    if (by_label) {
        const std::string label = LabelFromRpcValue(params[0]);
        // Change entries are filtered out, so they do not count as received under a label. The
        // default label is the empty string and takes this same path.
        destinations = wallet.ListAddrBookAddresses(AddrBookFilter{.m_label = label, .m_skip_change = true});
        // An unknown label is an error instead of a total of 0, so a mistyped label cannot pass
        // for one that never received anything.
        if (destinations.empty()) throw MakeRpcErrorObject(RPC_WALLET_ERROR, "Label not found in wallet");
    } else {
        const CTxDestination dest = AddressToDestination(params[0].AsString());
        // A string that does not parse shows up as an invalid destination, so it has to be tested
        // before a script is built from it. This gives -5, distinct from the -4 for a valid
        // address that is not in the wallet.
        if (!IsValidDestination(dest)) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Vorlane address");
        destinations.push_back(dest);
    }

    // Being a set, it holds a script once even if several destinations lead to it, and gives a
    // quick lookup per output below. Matching is by exact script: an output paying the same key
    // through another script form is not counted.
    std::set<CScript> scripts;
    for (const CTxDestination& dest : destinations) {
        CScript script = ScriptForDestination(dest);
        // A label can also cover addresses of other people, and these are dropped here. Anything
        // other than ISMINE_NO is kept, so watched scripts count too. If a label has entries but
        // none is ours, the set stays empty and the error is "Address not found in wallet", not
        // the label one.
        if (wallet.IsMineScript(script) != ISMINE_NO) scripts.insert(std::move(script));
    }
    // Someone else's address would otherwise read as an empty one of ours.
    if (scripts.empty()) throw MakeRpcErrorObject(RPC_WALLET_ERROR, "Address not found in wallet");

    // Null covers both an omitted argument and an explicit null, so a caller can skip minconf and
    // still set the third argument. An explicit 0 lets unconfirmed transactions in.
    const int min_depth = params[1].IsNull() ? 1 : params[1].getInt<int>();
    const bool include_immature = !params[2].IsNull() && params[2].AsBool();

    CAmount total{0};
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        const int depth = wallet.GetTxDepthInMainChain(wtx);
        // With minconf 6, a transaction at depth 5 is skipped and one at depth 6 counts. A
        // negative depth fails even minconf 0.
        if (depth < min_depth) continue;
        // Coinbases face two extra tests. Depth below 1 rules them out whatever the arguments say,
        // so minconf 0 does not admit one that is in no main chain block. Past that, an immature
        // one counts if include_immature_coinbase is true.
        if (wtx.IsCoinBase() && (depth < 1 || (!include_immature && wallet.IsImmatureCoinbaseTx(wtx)))) continue;
        for (const CTxOut& out : wtx.tx->vout) {
            // Each output is tested on its own, so a transaction paying 3 and 2 to wanted scripts
            // and 4 elsewhere adds 5. Inputs are never looked at: coins moved from one wanted
            // script to another count again on arrival.
            if (scripts.contains(out.scriptPubKey)) total += out.nValue;
        }
    }
    return total;
}

// Two different calculations sit behind this command. With "*" the handler uses TallyFlowBalance,
// which accepts a minimum depth and an ownership filter; without it, it reads the trusted classes
// of TallyBalance. Argument combinations that the chosen tally cannot honour are refused, not
// ignored.
RPCHelpMan getbalance()
{
    return RPCHelpMan{
        "getbalance",
        "\nReturns the total available balance.\n"
        "The available balance is what the wallet considers currently spendable, and is\n"
        "thus affected by options which limit spendability such as -spendzeroconfchange.\n",
        {
            {"dummy|account", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
             "Set to null to only account for trusted transactions, or \"*\" to account for all transactions."},
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{1},
             "Only include incoming transactions confirmed at least this many times. (Requires dummy=\"*\")"},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::DefaultText{"true for watch-only wallets, otherwise false"},
             "Also include balance in watch-only addresses (see 'importaddress')"},
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::Default{true},
             "(only available if avoid_reuse wallet flag is set) Do not include balance in dirty outputs; addresses are "
             "considered dirty if they have previously been used in a transaction."},
        },
        RPCResult{RPCResult::Type::AMOUNT, "amount",
                  std::string{"The total amount in "} + CURRENCY_UNIT + " received for this wallet."},
        RPCHelpExamples{"\nThe total amount in the wallet with 0 or more confirmations\n" +
                        FormatCliHelpExample("getbalance", "") +
                        "\nThe total amount in the wallet with at least 6 confirmations\n" +
                        FormatCliHelpExample("getbalance", "\"*\" 6") + "\nAs a JSON-RPC call\n" +
                        FormatRpcHelpExample("getbalance", "\"*\", 6")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = SyncedWallet(request);
            if (!pwallet) return UniValue::VNULL;
            LOCK(pwallet->m_wallet_mutex);

            const UniValue& dummy = request.params[0];
            // Null and "*" are the accepted values; any other string, the empty one included, is
            // rejected with the deprecation error.
            if (!dummy.IsNull() && dummy.AsString() != "*") {
                throw MakeRpcErrorObject(RPC_METHOD_DEPRECATED, "dummy first argument must be excluded or set to \"*\".");
            }
            const bool all_transactions = !dummy.IsNull();
            // Stays at 1 unless "*" came with a minconf. The value is used by the "*" branch
            // alone.
            const int min_depth = all_transactions && !request.params[1].IsNull() ? request.params[1].getInt<int>() : 1;
            const bool include_watchonly = IncludeWatchOnlyArgument(request.params[2], *pwallet);
            const bool avoid_reuse = AvoidReuseArgument(*pwallet, request.params[3]);

            if (all_transactions) {
                if (avoid_reuse) {
                    // TallyFlowBalance takes no reuse setting, so going on would return a total
                    // that still contains the coins the caller wanted left out.
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                             "getbalance avoid_reuse flag is not supported if dummy is set to \"*\"");
                }
                // The flags are bits, so OR-ing them selects outputs of either kind in one pass.
                const isminefilter filter = include_watchonly ? ISMINE_SPENDABLE | ISMINE_WATCH_ONLY : ISMINE_SPENDABLE;
                return AmountToUniValue(TallyFlowBalance(*pwallet, filter, min_depth));
            }
            // Tests whether the argument was given, not its value: even minconf 1, the documented
            // default, is refused without "*".
            if (!request.params[1].IsNull()) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                         "getbalance minconf option is only currently supported if dummy is set to \"*\"");
            }
            // Depth 0 sets no confirmation floor, leaving the tally to decide which unconfirmed
            // outputs are trusted. The pending and immature classes it also fills are not part of
            // this answer.
            const Balance balance = TallyBalance(*pwallet, /*min_depth=*/0, avoid_reuse);
            // With 4 trusted of our own and 1 watched, the answer is 5 when watch-only is included
            // and 4 otherwise.
            return AmountToUniValue(balance.m_mine_trusted + (include_watchonly ? balance.m_watchonly_trusted : 0));
        }};
}

// Calls the tally with the same arguments as getbalances, which is what keeps the two pending
// figures identical; change them in both places together.
RPCHelpMan getunconfirmedbalance()
{
    return RPCHelpMan{
        "getunconfirmedbalance",
        "DEPRECATED\nIdentical to getbalances().mine.untrusted_pending\n",
        {},
        RPCResult{RPCResult::Type::AMOUNT, "", "The balance"},
        RPCHelpExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = SyncedWallet(request);
            if (!pwallet) return UniValue::VNULL;
            LOCK(pwallet->m_wallet_mutex);
            return AmountToUniValue(TallyBalance(*pwallet, /*min_depth=*/0, /*avoid_reuse=*/true).m_mine_untrusted_pending);
        }};
}

RPCHelpMan getbalances()
{
    return RPCHelpMan{
        "getbalances",
        std::string{"Returns an object with all balances in "} + CURRENCY_UNIT + ".\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::OBJ, "mine", "balances from outputs that the wallet can sign",
                       {
                           {RPCResult::Type::AMOUNT, "trusted", BALANCE_TRUSTED_HELP},
                           {RPCResult::Type::AMOUNT, "untrusted_pending", BALANCE_PENDING_HELP},
                           {RPCResult::Type::AMOUNT, "immature", BALANCE_IMMATURE_HELP},
                           {RPCResult::Type::AMOUNT, "used", /*optional=*/true,
                            "(only present if avoid_reuse is set) balance from coins sent to addresses that were "
                            "previously spent from (potentially privacy violating)"},
                       }},
                      {RPCResult::Type::OBJ, "watchonly", /*optional=*/true,
                       "watchonly balances (not present if wallet does not watch anything)",
                       {
                           {RPCResult::Type::AMOUNT, "trusted", BALANCE_TRUSTED_HELP},
                           {RPCResult::Type::AMOUNT, "untrusted_pending", BALANCE_PENDING_HELP},
                           {RPCResult::Type::AMOUNT, "immature", BALANCE_IMMATURE_HELP},
                       }},
                      LastProcessedBlockResultDoc(),
                  }},
        RPCHelpExamples{FormatCliHelpExample("getbalances", "") + FormatRpcHelpExample("getbalances", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = SyncedWallet(request);
            if (!pwallet) return UniValue::VNULL;
            // Going through a const reference lets the compiler reject a call that would modify
            // the wallet from this read-only handler.
            const CWallet& wallet = *pwallet;
            // Both tallies under one holding, so "used" comes from one state of the wallet.
            LOCK(wallet.m_wallet_mutex);

            // This tally, with reused addresses left out, supplies every figure in the answer
            // except "used", which also needs the second one.
            const Balance balance = TallyBalance(wallet, /*min_depth=*/0, /*avoid_reuse=*/true);
            UniValue mine{UniValue::VOBJ};
            mine.AppendField("trusted", AmountToUniValue(balance.m_mine_trusted));
            mine.AppendField("untrusted_pending", AmountToUniValue(balance.m_mine_untrusted_pending));
            mine.AppendField("immature", AmountToUniValue(balance.m_mine_immature));
            if (wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)) {
                const Balance with_used = TallyBalance(wallet, /*min_depth=*/0, /*avoid_reuse=*/false);
                // What the second tally has beyond the first is the amount on reused addresses. If
                // the first gives 5 trusted and 1 pending, and the second 7 and 2, "used" is 7 + 2
                // - 5 - 1 = 3. Immature amounts take no part in it.
                mine.AppendField("used", AmountToUniValue(with_used.m_mine_trusted + with_used.m_mine_untrusted_pending -
                                                          balance.m_mine_trusted - balance.m_mine_untrusted_pending));
            }
            UniValue result{UniValue::VOBJ};
            result.AppendField("mine", std::move(mine));
            const LegacyScriptPubKeyMan* legacy = wallet.LegacyKeyManager();
            // The pointer may be null, so it is tested first. The group is left out altogether
            // when nothing is watched, so clients must treat a missing "watchonly" as normal and
            // not expect zeros.
            if (legacy && legacy->HasWatchOnlyScripts()) {
                UniValue watchonly{UniValue::VOBJ};
                watchonly.AppendField("trusted", AmountToUniValue(balance.m_watchonly_trusted));
                watchonly.AppendField("untrusted_pending", AmountToUniValue(balance.m_watchonly_untrusted_pending));
                watchonly.AppendField("immature", AmountToUniValue(balance.m_watchonly_immature));
                result.AppendField("watchonly", std::move(watchonly));
            }
            // Added while the lock is still held, so the block reported belongs to the same wallet
            // state as the balances above.
            AppendLastProcessedBlock(result, wallet);
            return result;
        }};
}

RPCHelpMan getreceivedbyaddress()
{
    // The quotes are part of the value, so the same string serves the command line and the
    // JSON-RPC examples, with further arguments appended after it.
    const std::string address = "\"" + HelpExampleAddresses()[0] + "\"";
    return RPCHelpMan{
        "getreceivedbyaddress",
        "\nReturns the total amount received by the given address in transactions with at least minconf confirmations.\n",
        ReceivedArgs({"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The vorlane address for transactions."}),
        RPCResult{RPCResult::Type::AMOUNT, "amount",
                  std::string{"The total amount in "} + CURRENCY_UNIT + " received at this address."},
        RPCHelpExamples{"\nThe amount from transactions with at least 1 confirmation\n" +
                        FormatCliHelpExample("getreceivedbyaddress", address) +
                        "\nThe amount including unconfirmed transactions, zero confirmations\n" +
                        FormatCliHelpExample("getreceivedbyaddress", address + " 0") +
                        "\nThe amount with at least 6 confirmations\n" +
                        FormatCliHelpExample("getreceivedbyaddress", address + " 6") +
                        "\nThe amount with at least 6 confirmations including immature coinbase outputs\n" +
                        FormatCliHelpExample("getreceivedbyaddress", address + " 6 true") + "\nAs a JSON-RPC call\n" +
                        FormatRpcHelpExample("getreceivedbyaddress", address + ", 6")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // With false, params[0] is parsed as a single address.
            return ReceivedAmountCommand(request, /*by_label=*/false);
        }};
}

RPCHelpMan getreceivedbylabel()
{
    return RPCHelpMan{
        "getreceivedbylabel",
        "\nReturns the total amount received by addresses with <label> in transactions with at least [minconf] "
        "confirmations.\n",
        ReceivedArgs({"label", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
                      "The selected label, may be the default label using \"\"."}),
        RPCResult{RPCResult::Type::AMOUNT, "amount",
                  std::string{"The total amount in "} + CURRENCY_UNIT + " received for this label."},
        RPCHelpExamples{"\nAmount received by the default label with at least 1 confirmation\n" +
                        FormatCliHelpExample("getreceivedbylabel", "\"\"") +
                        "\nAmount received at the tabby label including unconfirmed amounts with zero confirmations\n" +
                        FormatCliHelpExample("getreceivedbylabel", "\"tabby\" 0") +
                        "\nThe amount with at least 6 confirmations\n" +
                        FormatCliHelpExample("getreceivedbylabel", "\"tabby\" 6") +
                        "\nThe amount with at least 6 confirmations including immature coinbase outputs\n" +
                        FormatCliHelpExample("getreceivedbylabel", "\"tabby\" 6 true") + "\nAs a JSON-RPC call\n" +
                        FormatRpcHelpExample("getreceivedbylabel", "\"tabby\", 6, true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // With true, params[0] is taken as a label and the amounts of its addresses are merged
            // into one total, with no breakdown per address.
            return ReceivedAmountCommand(request, /*by_label=*/true);
        }};
}

} // namespace wallet
