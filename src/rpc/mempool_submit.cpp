#include <rpc/mempool_submit.h>

#include <coins/disconnected.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <node/context.h>
#include <node/transaction.h>
#include <policy/packages.h>
#include <primitives/transaction.h>
#include <rpc/mempool.h>
#include <rpc/protocol.h>
#include <rpc/server_util.h>
#include <txmempool.h>
#include <util/amount.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/sync.h>
#include <util/tinyformat.h>
#include <validation.h>
#include <validation_mempool.h>

#include <set>
#include <string>

namespace {


RPCArg MaxFeeRateArg()
{
    return {"maxfeerate", RPCArg::Type::AMOUNT, RPCArg::Default{FormatCoinAmount(node::DEFAULT_MAX_RAW_TX_FEE_RATE.GetFeePerK())},
            std::string{"Reject transactions whose fee rate is higher than the specified value, expressed in "} + CURRENCY_UNIT +
                "/kvB.\nFee rates larger than 1 " + CURRENCY_UNIT + "/kvB are rejected.\nSet to 0 to accept any fee rate."};
}

RPCArg MaxBurnAmountArg()
{
    return {"maxburnamount", RPCArg::Type::AMOUNT, RPCArg::Default{FormatCoinAmount(0)},
            std::string{"Reject transactions with provably unspendable outputs (e.g. 'datacarrier' outputs that use the OP_RETURN opcode) greater than the specified value, expressed in "} +
                CURRENCY_UNIT + ".\nIf burning funds through unspendable outputs is desired, increase this value.\nThis check is based on heuristics and does not guarantee spendability of outputs.\n"};
}

RPCArg IgnoreRejectsArg()
{
    return {"ignore_rejects", RPCArg::Type::ARR, RPCArg::Default{UniValue{UniValue::VARR}},
            "Rejection conditions to ignore, eg 'txn-mempool-conflict'",
            {{"reject_reason", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, ""}}};
}

ignore_rejects_type ReadIgnoreRejects(const UniValue& list)
{
    ignore_rejects_type ignore;
    if (list.IsNull()) return ignore;
    for (const UniValue& reason : list.AsArray().Values()) ignore.insert(reason.AsString());
    return ignore;
}

bool WaivesFeeCap(const ignore_rejects_type& ignore)
{
    return ignore.contains("absurdly-high-fee") || ignore.contains("max-fee-exceeded");
}

/** The elements of a package argument, 1 to MAX_PACKAGE_COUNT of them; -8 otherwise. */
const std::vector<UniValue>& PackageElements(const UniValue& array)
{
    const std::vector<UniValue>& elements = array.AsArray().Values();
    if (elements.empty() || elements.size() > MAX_PACKAGE_COUNT) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                 tinyformat::format("Array must contain between 1 and %d transactions.", MAX_PACKAGE_COUNT));
    }
    return elements;
}

CTransactionRef DecodePackageElement(const UniValue& element)
{
    CMutableTransaction mtx;
    if (!DecodeHexTransaction(mtx, element.AsString(), /*allow_legacy=*/false, /*allow_extended=*/true)) {
        throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR,
                                 "TX decode failed: " + element.AsString() + " Make sure the tx has at least one input.");
    }
    return MakeTransactionRef(std::move(mtx));
}

UniValue WtxidList(const std::vector<Wtxid>& wtxids)
{
    UniValue list{UniValue::VARR};
    for (const Wtxid& wtxid : wtxids) list.Append(wtxid.GetHex());
    return list;
}

std::vector<RPCResult> EffectiveFeerateDoc(bool optional, const std::string& rate_text, const std::string& includes_text)
{
    return {
        {RPCResult::Type::AMOUNT, "effective-feerate", optional, rate_text},
        {RPCResult::Type::ARR, "effective-includes", optional, includes_text,
         {{RPCResult::Type::STR_HEX, "", "transaction wtxid in hex"}}},
    };
}

} // namespace

RPCHelpMan sendrawtransaction()
{
    return RPCHelpMan{
        "sendrawtransaction",
        "\nSubmit a raw transaction (serialized, hex-encoded) to local node and network.\n"
        "\nThe transaction will be sent unconditionally to all peers, so using sendrawtransaction\n"
        "for manual rebroadcast may degrade privacy by leaking the transaction's origin, as\n"
        "nodes will normally not rebroadcast non-wallet transactions already in their mempool.\n"
        "\nA specific exception, RPC_TRANSACTION_ALREADY_IN_UTXO_SET, may throw if the transaction cannot be added to the mempool.\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The hex string of the raw transaction"},
            MaxFeeRateArg(),
            MaxBurnAmountArg(),
            IgnoreRejectsArg(),
        },
        RPCResult{RPCResult::Type::STR_HEX, "", "The transaction hash in hex"},
        RPCHelpExamples{FormatCliHelpExample("sendrawtransaction", "\"signedhex\"") +
                        FormatRpcHelpExample("sendrawtransaction", "\"signedhex\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const UniValue& pos1 = request.params[1];
            const UniValue& pos2 = request.params[2];
            const UniValue& pos3 = request.params[3];
            // The ignore list may also stand in place of the fee rate or of the burn cap, which
            // then keep their defaults.
            CFeeRate max_fee_rate = node::DEFAULT_MAX_RAW_TX_FEE_RATE;
            CAmount max_burn_amount = 0;
            const UniValue* ignore_list = &pos3;
            if (pos1.IsArray() && pos2.IsNull() && pos3.IsNull()) {
                ignore_list = &pos1;
            } else {
                if (!pos1.IsNull()) max_fee_rate = ParseFeeRateArg(self.Arg<UniValue>("maxfeerate"));
                if (pos2.IsArray() && pos3.IsNull()) {
                    ignore_list = &pos2;
                } else if (!pos2.IsNull()) {
                    max_burn_amount = ParseAmountValue(pos2, /*decimals=*/8);
                }
            }

            CMutableTransaction mtx;
            if (!DecodeHexTransaction(mtx, request.params[0].AsString(), /*allow_legacy=*/false, /*allow_extended=*/true)) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed. Make sure the tx has at least one input.");
            }
            const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
            CheckBurnAmount(*tx, max_burn_amount);
            const ignore_rejects_type ignore = ReadIgnoreRejects(*ignore_list);

            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            std::string err_string;
            const node::TransactionError err = node::BroadcastTransaction(node, tx, err_string, max_fee_rate, /*relay=*/true,
                                                                          /*wait_callback=*/true, ignore);
            if (err != node::TransactionError::OK) throw MakeTransactionRpcError(err, err_string);
            return tx->GetHash().GetHex();
        }};
}

RPCHelpMan testmempoolaccept()
{
    return RPCHelpMan{
        "testmempoolaccept",
        "\nReturns result of mempool acceptance tests indicating if raw transaction(s) (serialized, hex-encoded) would be accepted by mempool.\n"
        "\nIf multiple transactions are passed in, parents must come before children and package policies apply: the transactions cannot conflict with any mempool transactions or each other.\n"
        "\nIf one transaction fails, other transactions may not be fully validated (the 'allowed' key will be blank).\n"
        "\nThe maximum number of transactions allowed is " + tinyformat::format("%d", MAX_PACKAGE_COUNT) +
            ".\n\nThis checks if transactions violate the consensus or policy rules.\n\nSee sendrawtransaction call.\n",
        {
            {"rawtxs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "An array of hex strings of raw transactions.",
             {{"rawtx", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, ""}}},
            MaxFeeRateArg(),
            IgnoreRejectsArg(),
        },
        RPCResult{
            RPCResult::Type::ARR, "",
            "The result of the mempool acceptance test for each raw transaction in the input array.\n"
            "Returns results for each transaction in the same order they were passed in.\n"
            "Transactions that cannot be fully validated due to failures in other transactions will not contain an 'allowed' result.\n",
            {
                {RPCResult::Type::OBJ, "", "",
                 {
                     {RPCResult::Type::STR_HEX, "txid", "The transaction id"},
                     {RPCResult::Type::STR_HEX, "wtxid", "The transaction witness hash in hex"},
                     {RPCResult::Type::STR, "package-error", /*optional=*/true, "Package validation error, if any (only possible if rawtxs had more than 1 transaction)."},
                     {RPCResult::Type::BOOL, "allowed", /*optional=*/true, "Whether this tx would be accepted to the mempool and pass client-specified maxfeerate. If not present, the tx was not fully validated due to a failure in another tx in the list."},
                     {RPCResult::Type::NUM, "vsize", /*optional=*/true, "Virtual transaction size as defined in BIP 141. This is different from actual serialized size for witness transactions as witness data is discounted (only present when 'allowed' is true)"},
                     {RPCResult::Type::NUM, "usage", "Memory usage of transaction for this node"},
                     {RPCResult::Type::OBJ, "fees", /*optional=*/true, "Transaction fees (only present if 'allowed' is true)",
                      ConcatResultLists(
                          {{RPCResult::Type::AMOUNT, "base", std::string{"transaction fee in "} + CURRENCY_UNIT}},
                          EffectiveFeerateDoc(/*optional=*/false,
                                              std::string{"the effective feerate in "} + CURRENCY_UNIT + " per KvB. May differ from the base feerate if, for example, there are modified fees from prioritisetransaction or a package feerate was used.",
                                              "transactions whose fees and vsizes are included in effective-feerate."))},
                     {RPCResult::Type::STR, "reject-reason", /*optional=*/true, "Rejection reason (only present when 'allowed' is false)"},
                     {RPCResult::Type::STR, "reject-details", /*optional=*/true, "Rejection details (only present when 'allowed' is false and rejection details exist)"},
                 }},
            }},
        RPCHelpExamples{FormatCliHelpExample("testmempoolaccept", "'[\"signedhex\"]'") +
                        FormatRpcHelpExample("testmempoolaccept", "[\"signedhex\"]")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::vector<UniValue>& raw_txs = PackageElements(request.params[0]);
            const CFeeRate max_fee_rate = ParseFeeRateArg(self.Arg<UniValue>("maxfeerate"));
            const ignore_rejects_type ignore = ReadIgnoreRejects(request.params[2]);
            std::vector<CTransactionRef> txns;
            txns.reserve(raw_txs.size());
            for (const UniValue& raw : raw_txs) txns.push_back(DecodePackageElement(raw));

            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            CTxMemPool& pool = EnsureMempool(node);
            ChainstateManager& chainman = EnsureChainman(node);
            const PackageMempoolAcceptResult package_result = [&] {
                LOCK(::cs_main);
                if (txns.size() == 1) {
                    return SingleResultPackage(txns[0]->GetWitnessId().ToUint256(),
                                               chainman.SubmitToMempool(txns[0], /*test_only=*/true, ignore));
                }
                return ProcessNewPackage(chainman.ActiveChainstate(), pool, txns, /*test_accept=*/true,
                                         /*max_sane_feerate=*/std::nullopt, ignore);
            }();

            UniValue results{UniValue::VARR};
            results.Reserve(txns.size());
            bool exit_early = false;
            for (const CTransactionRef& tx : txns) {
                UniValue result{UniValue::VOBJ};
                result.AppendFieldUnchecked("txid", tx->GetHash().GetHex());
                result.AppendFieldUnchecked("wtxid", tx->GetWitnessId().GetHex());
                result.AppendFieldUnchecked("usage", static_cast<uint64_t>(RecursiveDynamicUsage(*tx)));
                if (package_result.m_state.GetResult() == PackageValidationResult::PCKG_POLICY) {
                    result.AppendFieldUnchecked("package-error", package_result.m_state.ToString());
                }
                const auto found = package_result.m_tx_results.find(tx->GetWitnessId());
                if (exit_early || found == package_result.m_tx_results.end()) {
                    results.Append(std::move(result));
                    continue;
                }
                const MempoolAcceptResult& tx_result = found->second;
                // Test acceptance never reports a transaction as already in the pool.
                NonFatalCheckBool(tx_result.m_result_type != MempoolAcceptResult::ResultType::MEMPOOL_ENTRY, __FILE__, __LINE__,
                                  __func__, "tx_result.m_result_type != MempoolAcceptResult::ResultType::MEMPOOL_ENTRY");
                if (tx_result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
                    const CAmount fee = *CHECK_NONFATAL(tx_result.m_base_fee);
                    const int64_t vsize = *CHECK_NONFATAL(tx_result.m_vsize);
                    const CAmount max_fee = max_fee_rate.FeeForSize(static_cast<uint32_t>(vsize));
                    if (max_fee != 0 && fee > max_fee && !WaivesFeeCap(ignore)) {
                        result.AppendFieldUnchecked("allowed", false);
                        result.AppendFieldUnchecked("reject-reason", "max-fee-exceeded");
                        exit_early = true;
                    } else {
                        result.AppendFieldUnchecked("allowed", true);
                        result.AppendFieldUnchecked("vsize", vsize);
                        UniValue fees{UniValue::VOBJ};
                        fees.AppendFieldUnchecked("base", AmountToUniValue(fee));
                        fees.AppendFieldUnchecked("effective-feerate",
                                                  AmountToUniValue(CHECK_NONFATAL(tx_result.m_effective_feerate)->GetFeePerK()));
                        fees.AppendFieldUnchecked("effective-includes", WtxidList(*CHECK_NONFATAL(tx_result.m_feerate_wtxids)));
                        result.AppendFieldUnchecked("fees", std::move(fees));
                    }
                } else {
                    result.AppendFieldUnchecked("allowed", false);
                    const TxValidationState& state = tx_result.m_state;
                    if (state.IsInvalid() && state.GetResult() == TxValidationResult::TX_MISSING_INPUTS) {
                        result.AppendFieldUnchecked("reject-reason", "missing-inputs");
                    } else {
                        result.AppendFieldUnchecked("reject-reason", state.GetRejectReason());
                        result.AppendFieldUnchecked("reject-details", state.ToString());
                    }
                }
                results.Append(std::move(result));
            }
            return results;
        }};
}

RPCHelpMan submitpackage()
{
    return RPCHelpMan{
        "submitpackage",
        "Submit a package of raw transactions (serialized, hex-encoded) to local node.\n"
        "The package will be validated according to consensus and mempool policy rules. If any transaction passes, it will be accepted to mempool.\n"
        "Warning: successful submission does not mean the transactions will propagate throughout the network.\n",
        {
            {"package", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED,
             "An array of raw transactions.\n"
             "The package must solely consist of a child transaction and all of its unconfirmed parents, if any. None of the parents may depend on each other.\n"
             "The package must be topologically sorted, with the child being the last element in the array.",
             {{"rawtx", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, ""}}},
            MaxFeeRateArg(),
            MaxBurnAmountArg(),
        },
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "package_msg", "The transaction package result message. \"success\" indicates all transactions were accepted into or are already in the mempool."},
                {RPCResult::Type::OBJ_DYNAMIC_KEYS, "tx-results", "transaction results keyed by wtxid",
                 {
                     {RPCResult::Type::OBJ, "wtxid", "transaction wtxid",
                      {
                          {RPCResult::Type::STR_HEX, "txid", "The transaction id"},
                          {RPCResult::Type::STR_HEX, "other-wtxid", /*optional=*/true, "The wtxid of a different transaction with the same txid but different witness found in the mempool. This means the submitted transaction was ignored."},
                          {RPCResult::Type::NUM, "vsize", /*optional=*/true, "Sigops-adjusted virtual transaction size."},
                          {RPCResult::Type::OBJ, "fees", /*optional=*/true, "Transaction fees",
                           ConcatResultLists(
                               {{RPCResult::Type::AMOUNT, "base", std::string{"transaction fee in "} + CURRENCY_UNIT}},
                               EffectiveFeerateDoc(/*optional=*/true,
                                                   std::string{"if the transaction was not already in the mempool, the effective feerate in "} + CURRENCY_UNIT + " per KvB. For example, the package feerate and/or feerate with modified fees from prioritisetransaction.",
                                                   "if effective-feerate is provided, the wtxids of the transactions whose fees and vsizes are included in effective-feerate."))},
                          {RPCResult::Type::STR, "error", /*optional=*/true, "The transaction error string, if it was rejected by the mempool"},
                      }},
                 }},
                {RPCResult::Type::ARR, "replaced-transactions", /*optional=*/true, "List of txids of replaced transactions",
                 {{RPCResult::Type::STR_HEX, "", "The transaction id"}}},
            }},
        RPCHelpExamples{FormatCliHelpExample("submitpackage", "'[\"rawtx1\", \"rawtx2\"]'") +
                        FormatRpcHelpExample("submitpackage", "[\"rawtx1\", \"rawtx2\"]")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::vector<UniValue>& raw_txs = PackageElements(request.params[0]);
            const CFeeRate max_fee_rate = ParseFeeRateArg(self.Arg<UniValue>("maxfeerate"));
            const std::optional<CFeeRate> client_feerate =
                max_fee_rate.GetFeePerK() == 0 ? std::nullopt : std::optional<CFeeRate>{max_fee_rate};
            const CAmount max_burn_amount = request.params[2].IsNull() ? 0 : ParseAmountValue(request.params[2], /*decimals=*/8);

            std::vector<CTransactionRef> txns;
            txns.reserve(raw_txs.size());
            for (const UniValue& raw : raw_txs) {
                CTransactionRef tx = DecodePackageElement(raw);
                CheckBurnAmount(*tx, max_burn_amount);
                txns.push_back(std::move(tx));
            }
            NonFatalCheckBool(!txns.empty(), __FILE__, __LINE__, __func__, "!txns.empty()");
            if (txns.size() > 1 && !IsChildWithUnrelatedParents(txns)) {
                throw MakeTransactionRpcError(node::TransactionError::INVALID_PACKAGE,
                                              "package topology disallowed. not child-with-parents or parents depend on each other.");
            }

            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            CTxMemPool& pool = EnsureMempool(node);
            ChainstateManager& chainman = EnsureChainman(node);
            const PackageMempoolAcceptResult package_result = [&] {
                LOCK(::cs_main);
                return ProcessNewPackage(chainman.ActiveChainstate(), pool, txns, /*test_accept=*/false, client_feerate,
                                         /*ignore_rejects=*/{});
            }();

            std::string package_msg = "success";
            switch (package_result.m_state.GetResult()) {
            case PackageValidationResult::PCKG_RESULT_UNSET: {
                NonFatalCheckBool(package_result.m_tx_results.size() == txns.size(), __FILE__, __LINE__, __func__,
                                  "package_result.m_tx_results.size() == txns.size()");
                for (const CTransactionRef& tx : txns) {
                    NonFatalCheckBool(pool.exists(GenTxid::Txid(tx->GetHash().ToUint256())), __FILE__, __LINE__, __func__,
                                      "mempool.exists(GenTxid::Txid(tx->GetHash()))");
                }
                break;
            }
            case PackageValidationResult::PCKG_POLICY:
            case PackageValidationResult::PCKG_TX:
                package_msg = package_result.m_state.ToString();
                NonFatalCheckBool(package_result.m_tx_results.size() == txns.size() || package_result.m_tx_results.empty(),
                                  __FILE__, __LINE__, __func__,
                                  "package_result.m_tx_results.size() == txns.size() || package_result.m_tx_results.empty()");
                break;
            case PackageValidationResult::PCKG_MEMPOOL_ERROR:
                throw MakeTransactionRpcError(node::TransactionError::MEMPOOL_INTERNAL_ERROR,
                                              package_result.m_state.GetRejectReason());
            }

            // Announce every member that is in the pool now; the others were refused.
            size_t num_broadcast = 0;
            for (const CTransactionRef& tx : txns) {
                if (!pool.exists(GenTxid::Txid(tx->GetHash().ToUint256()))) continue;
                std::string err_string;
                const node::TransactionError err = node::BroadcastTransaction(node, tx, err_string, CAmount{0}, /*relay=*/true,
                                                                              /*wait_callback=*/true);
                if (err != node::TransactionError::OK) {
                    throw MakeTransactionRpcError(err, tinyformat::format("transaction broadcast failed: %s (%d transactions were broadcast successfully)",
                                                                          err_string, num_broadcast));
                }
                ++num_broadcast;
            }

            UniValue result{UniValue::VOBJ};
            result.AppendFieldUnchecked("package_msg", package_msg);
            UniValue tx_results{UniValue::VOBJ};
            std::set<uint256> replaced;
            for (const CTransactionRef& tx : txns) {
                UniValue entry{UniValue::VOBJ};
                entry.AppendFieldUnchecked("txid", tx->GetHash().GetHex());
                const auto found = package_result.m_tx_results.find(tx->GetWitnessId());
                if (found == package_result.m_tx_results.end()) {
                    entry.AppendFieldUnchecked("error", "unevaluated");
                } else {
                    const MempoolAcceptResult& tx_result = found->second;
                    switch (tx_result.m_result_type) {
                    case MempoolAcceptResult::ResultType::OTHER_WITNESS:
                        entry.AppendFieldUnchecked("other-wtxid", CHECK_NONFATAL(tx_result.m_other_wtxid)->GetHex());
                        break;
                    case MempoolAcceptResult::ResultType::REJECTED:
                        entry.AppendFieldUnchecked("error", tx_result.m_state.ToString());
                        break;
                    case MempoolAcceptResult::ResultType::ACCEPTED:
                    case MempoolAcceptResult::ResultType::MEMPOOL_ENTRY: {
                        entry.AppendFieldUnchecked("vsize", *CHECK_NONFATAL(tx_result.m_vsize));
                        UniValue fees{UniValue::VOBJ};
                        fees.AppendFieldUnchecked("base", AmountToUniValue(*CHECK_NONFATAL(tx_result.m_base_fee)));
                        if (tx_result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
                            fees.AppendFieldUnchecked("effective-feerate",
                                                      AmountToUniValue(CHECK_NONFATAL(tx_result.m_effective_feerate)->GetFeePerK()));
                            fees.AppendFieldUnchecked("effective-includes", WtxidList(*CHECK_NONFATAL(tx_result.m_feerate_wtxids)));
                        }
                        entry.AppendFieldUnchecked("fees", std::move(fees));
                        for (const CTransactionRef& gone : tx_result.m_replaced) replaced.insert(gone->GetHash().ToUint256());
                        break;
                    }
                    }
                }
                tx_results.AppendField(tx->GetWitnessId().GetHex(), std::move(entry));
            }
            result.AppendFieldUnchecked("tx-results", std::move(tx_results));
            UniValue replaced_list{UniValue::VARR};
            for (const uint256& txid : replaced) replaced_list.Append(txid.GetHex());
            result.AppendFieldUnchecked("replaced-transactions", std::move(replaced_list));
            return result;
        }};
}
