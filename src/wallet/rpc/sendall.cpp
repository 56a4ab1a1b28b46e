// sendall: the inputs, the fee and the shares of the remainder, then the shared finishing step.

#include <wallet/rpc/sendall.h>

#include <common/messages.h>
#include <interfaces/chain.h>
#include <policy/fees.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/key_io.h>
#include <util/tinyformat.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/ismine.h>
#include <wallet/rpc/fund.h>
#include <wallet/rpc/send_general.h>
#include <wallet/rpc/spend_options.h>
#include <wallet/rpc/util.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace wallet {
namespace {

[[noreturn]] void Refuse(RpcErrorCode code, const std::string& message)
{
    throw MakeRpcErrorObject(code, message);
}

bool Has(const UniValue& object, std::string_view key)
{
    size_t pos;
    return object.KeyIndex(key, pos);
}

std::string OutpointText(const COutPoint& outpoint)
{
    return tinyformat::format("%s:%d", outpoint.hash.GetHex(), outpoint.n);
}

/** The recipients as outputs, an amount of 0 standing for a share of the remainder. */
struct SendAllOutputs {
    UniValue outputs{UniValue::VARR};
    /** The addresses that share the remainder. */
    std::set<std::string> shares;
};

/** The recipients, in their order. Throws when none of them takes a share. */
SendAllOutputs ParseRecipients(const UniValue& recipients)
{
    SendAllOutputs parsed;
    for (const UniValue& recipient : recipients.AsArray().Values()) {
        if (recipient.IsStr()) {
            UniValue output{UniValue::VOBJ};
            output.AppendField(recipient.GetValStr(), 0);
            parsed.outputs.Append(std::move(output));
            parsed.shares.insert(recipient.GetValStr());
        } else {
            parsed.outputs.Append(recipient);
        }
    }
    if (parsed.shares.empty()) {
        Refuse(RPC_INVALID_PARAMETER, "Must provide at least one address without a specified amount");
    }
    return parsed;
}

/** The coin control of the options: fee settings, watch-only coins and the confirmation window.
 *  Throws for a negative minconf or a maxconf below it. */
CCoinControl MakeCoinControl(const CWallet& wallet, const UniValue& options)
{
    CCoinControl coin_control;
    SetCoinControlFeeOptions(wallet, coin_control, options["conf_target"], options["estimate_mode"],
                             options["fee_rate"], /*override_min_fee=*/false);
    coin_control.m_include_watching = IncludeWatchOnlyArgument(options["include_watching"], wallet);
    if (Has(options, "minconf")) {
        const int minconf = options["minconf"].getInt<int32_t>();
        if (minconf < 0) {
            Refuse(RPC_INVALID_PARAMETER,
                   tinyformat::format("Invalid minconf (minconf cannot be negative): %s", minconf));
        }
        coin_control.m_min_conf = minconf;
    }
    if (Has(options, "maxconf")) {
        coin_control.m_max_conf = options["maxconf"].getInt<int32_t>();
        if (coin_control.m_max_conf < coin_control.m_min_conf) {
            Refuse(RPC_INVALID_PARAMETER, tinyformat::format("maxconf can't be lower than minconf: %d < %d",
                                                             coin_control.m_max_conf, coin_control.m_min_conf));
        }
    }
    return coin_control;
}

/** The fee rate the sweep pays. Throws for a requested rate below the wallet's minimum, or for
 *  an estimate that fell back to -fallbackfee while the wallet does not allow that. */
CFeeRate SweepFeeRate(const CWallet& wallet, const CCoinControl& coin_control)
{
    SmartFeeDetails fee_calc;
    const CFeeRate fee_rate = MinimumTxFeeRate(wallet, coin_control, &fee_calc);
    if (coin_control.m_fee_rate && fee_rate > *coin_control.m_fee_rate) {
        Refuse(RPC_INVALID_PARAMETER,
               tinyformat::format("Fee rate (%s) is lower than the minimum fee rate setting (%s)",
                                  coin_control.m_fee_rate->Format(FeeEstimateMode::TOKEN_VB),
                                  fee_rate.Format(FeeEstimateMode::TOKEN_VB)));
    }
    if (fee_calc.reason == FeeReason::FALLBACK_FEE && !wallet.m_allow_fallback_fee) {
        Refuse(RPC_WALLET_ERROR,
               "Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable -fallbackfee.");
    }
    return fee_rate;
}

/** The inputs: with `inputs_given` the ones already in `tx`, each checked to be an unspent output
 *  of the wallet; otherwise every coin the coin control admits (with `send_max` only those that
 *  pay for their own input), appended in the listing's order. Gives their total value. Throws for an input spent or not the wallet's, or for coins the chain
 *  could not price. */
CAmount AddInputs(const CWallet& wallet, const CCoinControl& coin_control, const CFeeRate& fee_rate, bool inputs_given,
                  bool send_max, bool rbf, CMutableTransaction& tx) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    CAmount total = 0;
    if (inputs_given) {
        const isminetype wanted = coin_control.m_include_watching ? ISMINE_ALL : ISMINE_SPENDABLE;
        for (const CTxIn& input : tx.vin) {
            if (wallet.IsOutputSpent(input.prevout)) {
                Refuse(RPC_INVALID_PARAMETER,
                       "Input not available. UTXO (" + OutpointText(input.prevout) + ") was already spent.");
            }
            const CWalletTx* wtx = wallet.FindWalletTx(input.prevout.hash);
            if (!wtx || input.prevout.n >= wtx->tx->vout.size() ||
                !(wallet.IsMineOutput(wtx->tx->vout[input.prevout.n]) & wanted)) {
                Refuse(RPC_INVALID_PARAMETER,
                       "Input not found. UTXO (" + OutpointText(input.prevout) + ") is not part of wallet.");
            }
            total += wtx->tx->vout[input.prevout.n].nValue;
        }
        return total;
    }
    CoinListingFilter filter;
    filter.min_amount = 0;
    const AvailableCoins listing = ListAvailableCoins(wallet, &coin_control, fee_rate, filter);
    // Sweeping all but the coins that could not be priced would not be "all".
    if (listing.m_unpriced > 0) Refuse(RPC_WALLET_ERROR, BUMP_FEES_UNKNOWN);
    for (const COutput& coin : listing.All()) {
        // With send_max a coin that cannot pay for its own input stays behind.
        if (send_max && coin.fee.value_or(0) > coin.txout.nValue) continue;
        tx.vin.emplace_back(coin.outpoint, CScript{}, rbf ? MAX_REPLACEABLE_SEQUENCE : CTxIn::SEQUENCE_FINAL);
        total += coin.txout.nValue;
    }
    return total;
}

/** What is left for the shares: `total` less the fee at `fee_rate` on the worst-case signed size,
 *  the inputs' bump fees and the fixed outputs. Throws, in this order, for an unsolvable input, a
 *  fee above the wallet's maximum, a pool too small for the fee, a transaction too large, fixed
 *  outputs above `total`, and nothing left after them. */
CAmount SweepRemainder(const CWallet& wallet, const CMutableTransaction& tx, const std::vector<COutPoint>& outpoints,
                       CAmount total, const CFeeRate& fee_rate, bool send_max)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    const TxSize size = CalculateMaximumSignedTxSize(CTransaction{tx}, wallet, /*coin_control=*/nullptr);
    if (size.vsize == -1) {
        Refuse(RPC_WALLET_ERROR,
               "Unable to determine the size of the transaction, the wallet contains unsolvable descriptors");
    }
    const CAmount fee = fee_rate.FeeForSize(static_cast<uint32_t>(size.vsize));
    const std::optional<CAmount> bump = wallet.chain().bumpFeeTotal(outpoints, fee_rate);
    const CAmount effective = total - fee - bump.value_or(0);
    if (fee > wallet.m_default_max_tx_fee) {
        Refuse(RPC_WALLET_ERROR, common::TransactionErrorString(node::TransactionError::FEE_ABOVE_MAXIMUM).original);
    }
    if (effective <= 0) {
        Refuse(RPC_WALLET_INSUFFICIENT_FUNDS,
               send_max ? "Total value of UTXO pool too low to pay for transaction, try using lower feerate."
                        : "Total value of UTXO pool too low to pay for transaction. Try using lower feerate or "
                          "excluding uneconomic UTXOs with 'send_max' option.");
    }
    if (size.weight > WALLET_MAX_TX_WEIGHT) Refuse(RPC_WALLET_ERROR, "Transaction too large.");
    CAmount claimed = 0;
    for (const CTxOut& out : tx.vout) claimed += out.nValue;
    if (claimed > total) Refuse(RPC_WALLET_INSUFFICIENT_FUNDS, "Assigned more value to outputs than available funds.");
    const CAmount remainder = effective - claimed;
    if (remainder < 0) {
        Refuse(RPC_WALLET_INSUFFICIENT_FUNDS, "Insufficient funds for fees after creating specified outputs.");
    }
    return remainder;
}

/** Gives each output of `shares` an equal part of `remainder`, the tokens that do not divide
 *  evenly to the first. Throws, at the first output in order that is dust, for a share or a fixed
 *  output. */
void AssignShares(const CWallet& wallet, const std::set<std::string>& shares, CAmount remainder,
                  CMutableTransaction& tx)
{
    const CAmount count = static_cast<CAmount>(shares.size());
    CAmount rest = remainder % count;
    const CFeeRate dust_rate = wallet.chain().dustRelayFeeRate();
    for (CTxOut& out : tx.vout) {
        CTxDestination dest;
        ExtractDestination(out.scriptPubKey, dest);
        const std::string address = DestinationToAddress(dest);
        if (shares.contains(address)) {
            out.nValue = remainder / count + rest;
            rest = 0;
            if (IsDustOutput(out, dust_rate)) {
                Refuse(RPC_WALLET_INSUFFICIENT_FUNDS, "Dynamically assigned remainder results in dust output.");
            }
        } else if (IsDustOutput(out, dust_rate)) {
            Refuse(RPC_INVALID_PARAMETER,
                   tinyformat::format("Specified output amount to %s is below dust threshold.", address));
        }
    }
}

/** Locks the inputs when the options ask for it, then the finishing step shared with send.
 *  Whatever the finishing step throws is thrown on, with the locks this call took undone. */
UniValue LockAndFinish(CWallet& wallet, const UniValue& options, const std::vector<COutPoint>& outpoints,
                       CMutableTransaction&& tx) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    std::vector<COutPoint> locked;
    if (Has(options, "lock_unspents") && options["lock_unspents"].AsBool()) {
        for (const COutPoint& outpoint : outpoints) {
            if (wallet.IsOutputLocked(outpoint)) continue;
            (void)wallet.LockOutput(outpoint); // without a batch: in memory only, cannot fail
            locked.push_back(outpoint);
        }
    }
    try {
        return FinishSpendTransaction(wallet, options, std::move(tx));
    } catch (...) {
        // A failed call leaves no coin locked that it locked itself.
        for (const COutPoint& outpoint : locked) wallet.UnlockOutput(outpoint);
        throw;
    }
}

} // namespace

RPCHelpMan sendall()
{
    const std::vector<std::string>& addresses = HelpExampleAddresses();
    const std::string& first = addresses[0];
    const std::string& second = addresses[1];
    return RPCHelpMan{
        "sendall",
        "EXPERIMENTAL warning: this call may be changed in future releases.\n\n"
        "Spend the value of all (or specific) confirmed UTXOs and unconfirmed change in the wallet to one or more "
        "recipients.\n"
        "Unconfirmed inbound UTXOs and locked UTXOs will not be spent. Sendall will respect the avoid_reuse wallet flag.\n"
        "If your wallet contains many small inputs, either because it received tiny payments or as a result of "
        "accumulating change, consider using `send_max` to exclude inputs that are worth less than the fees needed to "
        "spend them.\n",
        {
            {"recipients", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED,
             "The sendall destinations. Each address may only appear once.\n"
             "Optionally some recipients can be specified with an amount to perform payments, but at least one address "
             "must appear without a specified amount.\n",
             {
                 {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
                  "A vorlane address which receives an equal share of the unspecified amount."},
                 {"", RPCArg::Type::OBJ_USER_KEYS, RPCArg::Presence::OMITTABLE, "",
                  {
                      {"address", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED,
                       std::string{"A key-value pair. The key (string) is the vorlane address, the value (float or "
                                   "string) is the amount in "} + CURRENCY_UNIT},
                  }},
             }},
            ConfTargetArg(),
            EstimateModeArg(),
            FeeRateArg(),
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::OMITTABLE, "",
             [] {
                 std::vector<RPCArg> own{
                     {"add_to_wallet", RPCArg::Type::BOOL, RPCArg::Default{true},
                      "When false, returns the serialized transaction without broadcasting or adding it to the wallet"},
                     {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
                      "Specify a fee rate in token/vB.", RPCArgDisplayOptions{.also_positional = true}},
                     {"include_watching", RPCArg::Type::BOOL,
                      RPCArg::DefaultText{"true for watch-only wallets, otherwise false"},
                      "Also select inputs which are watch-only.\n"
                      "Only solvable inputs can be used. Watch-only destinations are solvable if the public key and/or "
                      "output script was imported,\n"
                      "e.g. with 'importpubkey' or 'importmulti' with the 'pubkeys' or 'desc' field."},
                     {"inputs", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR},
                      "Use exactly the specified inputs to build the transaction. Specifying inputs is incompatible with "
                      "the send_max, minconf, and maxconf options.",
                      {
                          {"", RPCArg::Type::OBJ, RPCArg::Presence::OMITTABLE, "",
                           {
                               {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                               {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                               {"sequence", RPCArg::Type::NUM,
                                RPCArg::DefaultText{"depends on the value of the 'replaceable' and 'locktime' arguments"},
                                "The sequence number"},
                           }},
                      }},
                     {"locktime", RPCArg::Type::NUM, RPCArg::DefaultText{"locktime close to block height to prevent fee sniping"},
                      "Raw locktime. Non-0 value also locktime-activates inputs"},
                     {"lock_unspents", RPCArg::Type::BOOL, RPCArg::Default{false}, "Lock selected unspent outputs"},
                     {"psbt", RPCArg::Type::BOOL, RPCArg::DefaultText{"automatic"},
                      "Always return a PSBT, implies add_to_wallet=false."},
                     {"send_max", RPCArg::Type::BOOL, RPCArg::Default{false},
                      "When true, only use UTXOs that can pay for their own fees to maximize the output amount. When "
                      "'false' (default), no UTXO is left behind. send_max is incompatible with providing specific inputs."},
                     {"minconf", RPCArg::Type::NUM, RPCArg::Default{0}, "Require inputs with at least this many confirmations."},
                     {"maxconf", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE,
                      "Require inputs with at most this many confirmations."},
                 };
                 for (RPCArg& arg : FundingOptionArgs()) own.push_back(std::move(arg));
                 return own;
             }(),
             RPCArgDisplayOptions{.oneline_description = "options"}},
        },
        FinishSpendResult(),
        RPCHelpExamples{
            "\nSpend all UTXOs from the wallet with a fee rate of 1\u00a0token/vB using named arguments\n" +
            FormatCliHelpExample("-named sendall", "recipients='[\"" + first + "\"]' fee_rate=1") +
            "Spend all UTXOs with a fee rate of 1.1 token/vB using positional arguments\n" +
            FormatCliHelpExample("sendall", "'[\"" + first + "\"]' null \"unset\" 1.1") +
            "Spend all UTXOs split into equal amounts to two addresses with a fee rate of 1.5 token/vB using the options "
            "argument\n" +
            FormatCliHelpExample("sendall", "'[\"" + first + "\", \"" + second + "\"]' null \"unset\" null '{\"fee_rate\": 1.5}'") +
            "Leave dust UTXOs in wallet, spend only UTXOs with positive effective value with a fee rate of 10 token/vB "
            "using the options argument\n" +
            FormatCliHelpExample("sendall", "'[\"" + first + "\"]' null \"unset\" null '{\"fee_rate\": 10, \"send_max\": true}'") +
            "Spend all UTXOs with a fee rate of 1.3 token/vB using named arguments and sending a 0.25 " +
            CURRENCY_UNIT + " to another recipient\n" +
            FormatCliHelpExample("-named sendall", "recipients='[{\"" + second + "\": 0.25}, \"" + first + "\"]' fee_rate=1.3")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            CWallet& wallet = *pwallet;
            // Coins the caller could already have seen confirmed must be spent too.
            wallet.WaitForChainSync();

            UniValue options = request.params[4].IsNull() ? UniValue{UniValue::VOBJ} : request.params[4];
            MergeFeeArgumentsIntoOptions(request.params[1], request.params[2], request.params[3], options);
            RejectCamelCaseOptions(options);

            const SendAllOutputs recipients = ParseRecipients(request.params[0]);
            const CCoinControl coin_control = MakeCoinControl(wallet, options);
            const UniValue& replaceable = options["replaceable"];
            const bool rbf = replaceable.IsNull() ? WITH_LOCK(wallet.m_wallet_mutex, return wallet.m_signal_rbf)
                                                  : replaceable.AsBool();
            const CFeeRate fee_rate = SweepFeeRate(wallet, coin_control);

            CMutableTransaction tx =
                BuildRawTransaction(options["inputs"], recipients.outputs, options["locktime"], rbf);
            {
                // A sweep the network refuses would leave every coin spent by a transaction that
                // never confirms.
                const UniValue object = NormalizeTxOutputs(recipients.outputs);
                RefuseOutputsTheNetworkRefuses(ParseTxOutputs(object), object.Keys());
            }

            LOCK(wallet.m_wallet_mutex);
            const bool send_max = Has(options, "send_max") && options["send_max"].AsBool();
            const bool inputs_given = Has(options, "inputs");
            if (inputs_given && Has(options, "send_max")) {
                Refuse(RPC_INVALID_PARAMETER, "Cannot combine send_max with specific inputs.");
            }
            if (inputs_given && (Has(options, "minconf") || Has(options, "maxconf"))) {
                Refuse(RPC_INVALID_PARAMETER, "Cannot combine minconf or maxconf with specific inputs.");
            }

            const CAmount total = AddInputs(wallet, coin_control, fee_rate, inputs_given, send_max, rbf, tx);
            std::vector<COutPoint> outpoints;
            outpoints.reserve(tx.vin.size());
            for (const CTxIn& input : tx.vin) outpoints.push_back(input.prevout);

            const CAmount remainder = SweepRemainder(wallet, tx, outpoints, total, fee_rate, send_max);
            AssignShares(wallet, recipients.shares, remainder, tx);
            return LockAndFinish(wallet, options, outpoints, std::move(tx));
        }};
}

} // namespace wallet
