// What a list of unsent transactions would do to the wallet's balance.
//
// The transactions are taken in the order given; an output one of them creates may be spent by
// a later one, and then counts neither way. Nothing is signed, stored or broadcast, and no key is
// needed, so a locked wallet answers too. The transactions are caller input: each undecodable
// one, each output spent twice and each input nobody can supply ends the call with its error.

#include <coins/coins.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <wallet/ismine.h>
#include <wallet/rpc/coins.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <map>
#include <memory>
#include <set>
#include <string>

namespace wallet {

RPCHelpMan simulaterawtransaction()
{
    return RPCHelpMan{
        "simulaterawtransaction",
        "\nCalculate the balance change resulting in the signing and broadcasting of the given transaction(s).\n",
        {
            {"rawtxs", RPCArg::Type::ARR, RPCArg::Presence::OMITTABLE, "An array of hex strings of raw transactions.\n",
             {
                 {"rawtx", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, ""},
             }},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::OMITTABLE, "",
             {
                 {"include_watchonly", RPCArg::Type::BOOL,
                  RPCArg::DefaultText{"true for watch-only wallets, otherwise false"},
                  "Whether to include watch-only addresses (see RPC importaddress)"},
             }},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::AMOUNT, "balance_change", "The wallet balance change (negative means decrease)."},
                  }},
        RPCHelpExamples{FormatCliHelpExample("simulaterawtransaction", "[\"myhex\"]") +
                        FormatRpcHelpExample("simulaterawtransaction", "[\"myhex\"]")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            LOCK(pwallet->m_wallet_mutex);

            UniValue include_watchonly;
            if (request.params[1].IsObject()) {
                const UniValue& options = request.params[1];
                CheckObjectKeys(options, {{"include_watchonly", {.type = UniValue::VBOOL}}}, /*allow_null=*/true,
                                /*strict=*/true);
                include_watchonly = options["include_watchonly"];
            }
            isminefilter filter = ISMINE_SPENDABLE;
            if (IncludeWatchOnlyArgument(include_watchonly, *pwallet)) filter |= ISMINE_WATCH_ONLY;

            const UniValue& txs = request.params[0].AsArray();
            std::set<COutPoint> spent;
            std::map<COutPoint, CAmount> created;
            CAmount change{0};
            for (const UniValue& element : txs.Values()) {
                CMutableTransaction mtx;
                if (!DecodeHexTransaction(mtx, element.AsString(), /*allow_legacy=*/true, /*allow_extended=*/true)) {
                    throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "Transaction hex string decoding failure.");
                }

                // One question to the chain for all of this transaction's inputs.
                std::map<COutPoint, Coin> coins;
                for (const CTxIn& txin : mtx.vin) coins[txin.prevout];
                pwallet->chain().fillCoins(coins);

                for (const CTxIn& txin : mtx.vin) {
                    const COutPoint& prevout = txin.prevout;
                    if (spent.contains(prevout)) {
                        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                                 "Transaction(s) are spending the same output more than once");
                    }
                    if (const auto it = created.find(prevout); it != created.end()) {
                        change -= it->second;
                        created.erase(it);
                    } else if (coins.at(prevout).IsSpent()) {
                        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                                 "One or more transaction inputs are missing or have been spent already");
                    } else {
                        change -= pwallet->GetInputDebit(txin, filter);
                    }
                    spent.insert(prevout);
                }

                const Txid txid = mtx.GetHash();
                for (uint32_t i = 0; i < mtx.vout.size(); ++i) {
                    const CTxOut& txout = mtx.vout[i];
                    const CAmount amount = (pwallet->IsMineOutput(txout) & filter) ? txout.nValue : 0;
                    created[COutPoint{txid, i}] = amount;
                    change += amount;
                }
            }

            UniValue result{UniValue::VOBJ};
            result.AppendField("balance_change", AmountToUniValue(change));
            return result;
        }};
}

} // namespace wallet
