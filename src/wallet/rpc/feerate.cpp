// settxfee and setfeerate. Both test a rate against the node's minimum relay rate, the wallet's
// minimum rate and its maximum total fee read as a rate per 1,000 vB; a rate equal to a bound
// passes.

#include <wallet/rpc/feerate.h>

#include <common/messages.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <policy/feerate.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <util/check.h>
#include <util/tinyformat.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <memory>
#include <string>

namespace wallet {
namespace {

// The three limits read together for one call, so the comparisons and the error texts use the same
// values.
struct FeeBounds {
    CFeeRate relay_min;
    CFeeRate wallet_min;
    // A total fee turned into a rate, so it can be compared with the two minimums.
    CFeeRate wallet_max;
};

FeeBounds ReadFeeBounds(const CWallet& wallet)
{
    // The single-argument CFeeRate takes an amount per 1,000 vB. A maximum total fee of 0.1 COIN,
    // 10,000,000 tokens, is therefore read as 10,000,000 per 1,000 vB, or 10,000 tokens/vB. The
    // caller holds the wallet lock, since two of the three values are the wallet's own fields.
    return {wallet.chain().minRelayFeeRate(), wallet.m_min_fee, CFeeRate{wallet.m_default_max_tx_fee}};
}

// Used by setfeerate, whose messages speak in tokens per vB like its argument. settxfee formats
// with the default unit instead.
std::string PerVbyte(const CFeeRate& rate) { return rate.Format(FeeEstimateMode::TOKEN_VB); }

} // namespace

// The bounds are tested in the order relay minimum, wallet minimum, maximum, and the first one
// broken is thrown. The assignment is the last step, so a refused call leaves the earlier setting
// as it was.
RPCHelpMan settxfee()
{
    return RPCHelpMan{
        "settxfee",
        std::string{"Set the transaction fee rate in "} + CURRENCY_UNIT +
            "/kvB for this wallet. Overrides the global -paytxfee command line parameter.\n"
            "Can be deactivated by passing 0 as the fee. In that case automatic fee selection will be used by default.\n",
        {
            {"amount", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED,
             std::string{"The transaction fee rate in "} + CURRENCY_UNIT + "/kvB"},
        },
        RPCResult{RPCResult::Type::BOOL, "", "Returns true if successful"},
        RPCHelpExamples{FormatCliHelpExample("settxfee", "0.00001") + FormatRpcHelpExample("settxfee", "0.00001")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            LOCK(pwallet->m_wallet_mutex);

            // The amount is already per 1,000 vB, so it needs no size. "0.00001" is parsed to
            // 1,000 tokens, which is 1 token/vB.
            const CFeeRate rate{ParseAmountValue(request.params[0], /*decimals=*/8)};
            const FeeBounds bounds = ReadFeeBounds(*pwallet);
            // Zero means "unset" and skips the bounds. Without this test, clearing the setting
            // would fail whenever a minimum is above zero.
            if (rate != CFeeRate{0}) {
                if (rate < bounds.relay_min) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("txfee cannot be less than min relay tx fee (%s)",
                                                                                       bounds.relay_min.Format()));
                }
                if (rate < bounds.wallet_min) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("txfee cannot be less than wallet min fee (%s)",
                                                                                       bounds.wallet_min.Format()));
                }
                if (rate > bounds.wallet_max) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("txfee cannot be more than wallet max tx fee (%s)",
                                                                                       bounds.wallet_max.Format()));
                }
            }
            // Stores zero as well, which is how the setting is cleared.
            pwallet->m_pay_tx_fee = rate;
            return true;
        }};
}

// Reports a rate outside the bounds in the "error" field of a normal reply, so a caller has to
// look at that field and not just at whether the call succeeded. An amount that cannot be used as
// a rate is still thrown.
RPCHelpMan setfeerate()
{
    return RPCHelpMan{
        "setfeerate",
        "Set the transaction fee rate in token/vB for this wallet.\n"
        "Overrides the global -paytxfee configuration option. Like -paytxfee, it is not persisted after halmiretd "
        "shutdown/restart.\n"
        "Can be deactivated by passing 0 as the fee rate, in which case automatic fee selection will be used by default.\n",
        {
            {"amount", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED, "The transaction fee rate in token/vB to set (0 to unset)"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "wallet_name", "Name of the wallet the fee rate setting applies to"},
                      {RPCResult::Type::NUM, "fee_rate", "Fee rate in token/vB for the wallet after this operation"},
                      {RPCResult::Type::STR, "result", /*optional=*/true, "Description of result, if successful"},
                      {RPCResult::Type::STR, "error", /*optional=*/true, "Description of error, if any"},
                  }},
        RPCHelpExamples{"\nSet a fee rate of 1 token/vB\n" + FormatCliHelpExample("setfeerate", "1") +
                        "\nSet a fee rate of 3.141 token/vB\n" + FormatCliHelpExample("setfeerate", "3.141") +
                        "\nSet a fee rate of 7.75 token/vB with named arguments\n" +
                        FormatCliHelpExample("-named setfeerate", "amount=\"7.75\"") +
                        "\nSet a fee rate of 25 token/vB with the RPC\n" + FormatRpcHelpExample("setfeerate", "25")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            LOCK(pwallet->m_wallet_mutex);

            // Tokens per vB with eight decimals; per 1,000 vB the digits after the third decimal drop.
            const CAmount amount = ParseAmountValue(request.params[0], /*decimals=*/8);
            // Dividing by COIN vB cancels the scaling done by the eight-decimal parse. For "3.141"
            // the amount is 314,100,000; over 100,000,000 vB that makes 3,141 tokens per 1,000 vB.
            // For "1.2345" it makes 1,234, the last digit being lost.
            const CFeeRate rate{amount, static_cast<uint32_t>(COIN)};
            const FeeBounds bounds = ReadFeeBounds(*pwallet);
            // Formatted from the rounded rate, so messages show the value that is compared and
            // stored, not the text that was typed.
            const std::string requested = PerVbyte(rate);
            // Read before the branches below can change the setting, because the refusals quote
            // the rate that stays in force.
            const std::string current =
                pwallet->m_pay_tx_fee == CFeeRate{0} ? std::string{"0 (unset)"} : PerVbyte(pwallet->m_pay_tx_fee);
            const std::string unchanged =
                tinyformat::format("The current setting of %s for this wallet remains unchanged.", current);

            // The branches fill one of these two strings, and the one that is filled decides the
            // shape of the reply.
            std::string result;
            std::string error;
            // Comes before the bounds, since zero would fall below a positive minimum. "0.0009"
            // also arrives here: its amount of 90,000 becomes 0 per 1,000 vB, and the amount test
            // below then refuses it.
            if (rate == CFeeRate{0}) {
                // Only an exact zero clears, given as a number or as text alike; a positive
                // amount too small to be a rate must not silently switch the setting off.
                if (amount != 0) throw MakeRpcErrorObject(RPC_TYPE_ERROR, "Invalid amount");
                pwallet->m_pay_tx_fee = CFeeRate{0};
                result = "Fee rate for transactions with this wallet successfully unset. By default, automatic fee "
                         "selection will be used.";
            } else if (rate < bounds.relay_min) {
                // The relay minimum is tested first. With a relay minimum of 1 and a wallet
                // minimum of 2, a request for 0.5 is told about the relay minimum, and a request
                // for 1.5 about the wallet's.
                error = tinyformat::format("The requested fee rate of %s cannot be less than the minimum relay fee rate of %s. %s",
                                           requested, PerVbyte(bounds.relay_min), unchanged);
            } else if (rate < bounds.wallet_min) {
                error = tinyformat::format("The requested fee rate of %s cannot be less than the wallet min fee rate of %s. %s",
                                           requested, PerVbyte(bounds.wallet_min), unchanged);
            } else if (rate > bounds.wallet_max) {
                error = tinyformat::format("The requested fee rate of %s cannot be greater than the wallet max fee rate of %s. %s",
                                           requested, PerVbyte(bounds.wallet_max), unchanged);
            } else {
                // The one branch that stores a non-zero rate, reached once the three bounds have
                // passed.
                pwallet->m_pay_tx_fee = rate;
                result = "Fee rate for transactions with this wallet successfully set to " + requested;
            }
            // Exactly one of the texts must be set. A new branch that sets neither or both ends
            // here as an internal error instead of as an ambiguous reply.
            CHECK_NONFATAL(result.empty() != error.empty());

            UniValue answer{UniValue::VOBJ};
            answer.AppendField("wallet_name", pwallet->m_name);
            // Read back from the wallet after the branches, so it is the new rate on success and
            // the unchanged one on a refusal.
            answer.AppendField("fee_rate", FeeRateToUniValue(pwallet->m_pay_tx_fee));
            if (!error.empty()) {
                answer.AppendField("error", std::move(error));
            } else {
                answer.AppendField("result", std::move(result));
            }
            return answer;
        }};
}

} // namespace wallet
