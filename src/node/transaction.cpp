#include <node/transaction.h>

#include <coins/coins.h>
#include <consensus/validation.h>
#include <node/context.h>
#include <node/validation_signals.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/sync.h>
#include <validation.h>
#include <validation_mempool.h>

namespace node {
namespace {

TransactionError AcceptanceError(const MempoolAcceptResult& result, std::string& err_string)
{
    err_string = result.m_state.ToString();
    if (result.m_state.IsInvalid()) {
        return result.m_state.GetResult() == TxValidationResult::TX_MISSING_INPUTS ? TransactionError::INPUTS_MISSING
                                                                                   : TransactionError::REJECTED_BY_MEMPOOL;
    }
    return TransactionError::MEMPOOL_INTERNAL_ERROR;
}

/** The cap for a transaction of `vsize`; 0 when there is none. */
CAmount FeeCap(const MaxFee& max_fee, int64_t vsize)
{
    if (const CAmount* amount = std::get_if<CAmount>(&max_fee)) return *amount;
    return std::get<CFeeRate>(max_fee).FeeForSize(static_cast<uint32_t>(vsize));
}

bool HasFeeCap(const MaxFee& max_fee)
{
    if (const CAmount* amount = std::get_if<CAmount>(&max_fee)) return *amount > 0;
    return std::get<CFeeRate>(max_fee).GetFeePerK() > 0;
}

} // namespace

TransactionError BroadcastTransaction(NodeContext& node, const CTransactionRef& tx, std::string& err_string,
                                      const MaxFee& max_fee, bool relay, bool wait_callback,
                                      const ignore_rejects_type& ignore_rejects)
{
    CHECK_NONFATAL(node.chainman);
    CHECK_NONFATAL(node.mempool);
    CTxMemPool& pool = *node.mempool;
    const uint256 txid = tx->GetHash().ToUint256();
    uint256 wtxid = tx->GetWitnessId().ToUint256();
    bool callback_due = false;
    {
        LOCK(::cs_main);
        CCoinsViewCache& tip = node.chainman->ActiveChainstate().CoinsTip();
        for (uint32_t n = 0; n < tx->vout.size(); ++n) {
            // A confirmed transaction with the same txid: offering it again would only be
            // refused as a duplicate with a less helpful reason.
            if (tip.HaveCoin(COutPoint{tx->GetHash(), n})) return TransactionError::OUTPUTS_IN_UTXO_SET;
        }

        if (const CTransactionRef in_pool = pool.get(txid)) {
            // Announce what the pool holds, which may carry another witness than ours.
            wtxid = in_pool->GetWitnessId().ToUint256();
        } else {
            const bool fee_cap_waived = ignore_rejects.contains("absurdly-high-fee") || ignore_rejects.contains("max-fee-exceeded");
            if (HasFeeCap(max_fee) && !fee_cap_waived) {
                const MempoolAcceptResult test = node.chainman->SubmitToMempool(tx, /*test_only=*/true, ignore_rejects);
                if (test.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) return AcceptanceError(test, err_string);
                if (*Assert(test.m_base_fee) > FeeCap(max_fee, *Assert(test.m_vsize))) return TransactionError::FEE_ABOVE_MAXIMUM;
            }
            const MempoolAcceptResult result = node.chainman->SubmitToMempool(tx, /*test_only=*/false, ignore_rejects);
            if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) return AcceptanceError(result, err_string);
            // Kept until a peer asks for it, so a node without peers yet announces it later.
            if (relay) pool.AddUnbroadcastTx(txid);
            callback_due = wait_callback && node.validation_signals;
        }
    }

    // The acceptance's notifications were queued under cs_main, before this wait starts.
    if (callback_due) node.validation_signals->SyncWithValidationInterfaceQueue();

    if (relay && node.relay_transaction) node.relay_transaction(txid, wtxid);
    return TransactionError::OK;
}

} // namespace node
