// What the wallet received, per labelled address (listreceivedbyaddress) and per label
// (listreceivedbylabel): one pass over the transactions builds a tally per destination, one
// pass over the address book turns the labelled entries into the answer. Outputs to addresses
// outside the book, or to change entries, are tallied but never reported.

#include <core_io.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/key_io.h>
#include <wallet/rpc/transactions.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wallet {
namespace {

struct ReceivedTally {
    CAmount m_amount{0};
    int m_min_depth{INT_MAX};
    std::vector<uint256> m_txids;
    bool m_is_watchonly{false};
};

const std::string WATCHONLY_HINT{"true for watch-only wallets, otherwise false"};
const std::string RECEIVED_WATCHONLY_DOC{"Only returns true if imported addresses were involved in transaction"};
const std::string RECEIVED_LABEL_DOC{"The label of the receiving address. The default label is \"\""};
const std::string RECEIVED_CONFIRMATIONS_DOC{"The number of confirmations of the most recent transaction included"};

int ShownDepth(int depth) { return depth == INT_MAX ? 0 : depth; }

/** include_immature_coinbase at position `index`: false when absent. */
bool ImmatureArgument(const JSONRPCRequest& request, size_t index)
{
    return !request.params[index].IsNull() && request.params[index].AsBool();
}

} // namespace

UniValue ListReceived(const CWallet& wallet, const UniValue& params, bool by_label, bool include_immature_coinbase)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    const int min_depth = params[0].IsNull() ? 1 : params[0].getInt<int>();
    const bool include_empty = !params[1].IsNull() && params[1].AsBool();
    isminefilter filter = ISMINE_SPENDABLE;
    if (IncludeWatchOnlyArgument(params[2], wallet)) filter |= ISMINE_WATCH_ONLY;

    std::optional<CTxDestination> filtered;
    if (!by_label && !params[3].IsNull() && !params[3].AsString().empty()) {
        const std::string& text = params[3].AsString();
        if (!IsValidAddressString(text)) {
            throw MakeRpcErrorObject(RPC_WALLET_ERROR, "address_filter parameter was invalid");
        }
        filtered = AddressToDestination(text);
    }

    std::map<CTxDestination, ReceivedTally> by_dest;
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        const int depth = wallet.GetTxDepthInMainChain(wtx);
        if (depth < min_depth) continue;
        if (wtx.IsCoinBase() && depth < 1) continue;
        if (wallet.IsImmatureCoinbaseTx(wtx) && !include_immature_coinbase) continue;
        for (const CTxOut& out : wtx.tx->vout) {
            CTxDestination dest;
            if (!ExtractDestination(out.scriptPubKey, dest)) continue;
            if (filtered && dest != *filtered) continue;
            const isminetype mine = wallet.IsMineDestination(dest);
            if (!(mine & filter)) continue;
            ReceivedTally& tally = by_dest[dest];
            tally.m_amount += out.nValue;
            tally.m_min_depth = std::min(tally.m_min_depth, depth);
            tally.m_txids.push_back(wtx.GetHash().ToUint256());
            if (mine & ISMINE_WATCH_ONLY) tally.m_is_watchonly = true;
        }
    }

    UniValue result{UniValue::VARR};
    std::map<std::string, ReceivedTally> by_label_tally;
    const auto visit = [&](const CTxDestination& dest, const std::string& label, bool is_change) {
        if (is_change) return;
        const auto it = by_dest.find(dest);
        if (it == by_dest.end() && !include_empty) return;
        const ReceivedTally none;
        const ReceivedTally& tally = it == by_dest.end() ? none : it->second;
        if (by_label) {
            ReceivedTally& item = by_label_tally[label];
            item.m_amount += tally.m_amount;
            item.m_min_depth = std::min(item.m_min_depth, tally.m_min_depth);
            // Any watch-only destination of the label marks it, whichever is visited last.
            item.m_is_watchonly = item.m_is_watchonly || tally.m_is_watchonly;
            return;
        }
        UniValue entry{UniValue::VOBJ};
        if (tally.m_is_watchonly) entry.AppendField("involvesWatchonly", true);
        entry.AppendField("address", DestinationToAddress(dest));
        entry.AppendField("amount", AmountToUniValue(tally.m_amount));
        entry.AppendField("confirmations", ShownDepth(tally.m_min_depth));
        entry.AppendField("label", label);
        UniValue txids{UniValue::VARR};
        for (const uint256& id : tally.m_txids) txids.Append(id.GetHex());
        entry.AppendField("txids", std::move(txids));
        result.Append(std::move(entry));
    };

    if (filtered) {
        if (const AddressBookEntry* entry = wallet.LookupAddressBookEntry(*filtered)) {
            visit(*filtered, entry->GetLabel(), false);
        }
    } else {
        wallet.VisitAddressBook([&](const CTxDestination& dest, const std::string& label, bool is_change,
                                    const std::optional<AddressPurpose>&) { visit(dest, label, is_change); });
    }

    if (by_label) {
        for (const auto& [label, tally] : by_label_tally) {
            UniValue entry{UniValue::VOBJ};
            if (tally.m_is_watchonly) entry.AppendField("involvesWatchonly", true);
            entry.AppendField("amount", AmountToUniValue(tally.m_amount));
            entry.AppendField("confirmations", ShownDepth(tally.m_min_depth));
            entry.AppendField("label", label);
            result.Append(std::move(entry));
        }
    }
    return result;
}

RPCHelpMan listreceivedbyaddress()
{
    return RPCHelpMan{
        "listreceivedbyaddress",
        "\nList balances by receiving address.\n",
        {
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{1},
             "The minimum number of confirmations before payments are included."},
            {"include_empty", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Whether to include addresses that haven't received any payments."},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::DefaultText{WATCHONLY_HINT},
             "Whether to include watch-only addresses (see 'importaddress')"},
            {"address_filter", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
             "If present and non-empty, only return information on this address."},
            {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Include immature coinbase transactions."},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {{RPCResult::Type::OBJ, "", "",
                    {
                        {RPCResult::Type::BOOL, "involvesWatchonly", /*optional=*/true, RECEIVED_WATCHONLY_DOC},
                        {RPCResult::Type::STR, "address", "The receiving address"},
                        {RPCResult::Type::AMOUNT, "amount",
                         std::string{"The total amount in "} + CURRENCY_UNIT + " received by the address"},
                        {RPCResult::Type::NUM, "confirmations", RECEIVED_CONFIRMATIONS_DOC},
                        {RPCResult::Type::STR, "label", RECEIVED_LABEL_DOC},
                        {RPCResult::Type::ARR, "txids", "",
                         {{RPCResult::Type::STR_HEX, "txid", "The ids of transactions received with the address"}}},
                    }}}},
        RPCHelpExamples{FormatCliHelpExample("listreceivedbyaddress", "") +
                        FormatCliHelpExample("listreceivedbyaddress", "6 true") +
                        FormatCliHelpExample("listreceivedbyaddress", "6 true true \"\" true") +
                        FormatRpcHelpExample("listreceivedbyaddress", "6, true, true") +
                        FormatRpcHelpExample("listreceivedbyaddress",
                                             "6, true, true, \"" + HelpExampleAddresses()[0] + "\", true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            pwallet->WaitForChainSync();
            const bool include_immature = ImmatureArgument(request, 4);
            LOCK(pwallet->m_wallet_mutex);
            return ListReceived(*pwallet, request.params, /*by_label=*/false, include_immature);
        }};
}

RPCHelpMan listreceivedbylabel()
{
    return RPCHelpMan{
        "listreceivedbylabel",
        "\nList received transactions by label.\n",
        {
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{1},
             "The minimum number of confirmations before payments are included."},
            {"include_empty", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Whether to include labels that haven't received any payments."},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::DefaultText{WATCHONLY_HINT},
             "Whether to include watch-only addresses (see 'importaddress')"},
            {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Include immature coinbase transactions."},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {{RPCResult::Type::OBJ, "", "",
                    {
                        {RPCResult::Type::BOOL, "involvesWatchonly", /*optional=*/true, RECEIVED_WATCHONLY_DOC},
                        {RPCResult::Type::AMOUNT, "amount", "The total amount received by addresses with this label"},
                        {RPCResult::Type::NUM, "confirmations", RECEIVED_CONFIRMATIONS_DOC},
                        {RPCResult::Type::STR, "label", RECEIVED_LABEL_DOC},
                    }}}},
        RPCHelpExamples{FormatCliHelpExample("listreceivedbylabel", "") +
                        FormatCliHelpExample("listreceivedbylabel", "6 true") +
                        FormatRpcHelpExample("listreceivedbylabel", "6, true, true, true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            pwallet->WaitForChainSync();
            const bool include_immature = ImmatureArgument(request, 3);
            LOCK(pwallet->m_wallet_mutex);
            return ListReceived(*pwallet, request.params, /*by_label=*/true, include_immature);
        }};
}

} // namespace wallet
