/*
 * Decides whether dust outputs are acceptable: the first function looks at one transaction and its
 * fees, the second at a package and the parents it finds there or in the pool. Both find dust with
 * DustOutputIndices at the rate the caller passes, so their answers agree only when both are given
 * the same rate. Each returns true to accept and writes to the state only on a rejection.
 */
#include <policy/ephemeral_policy.h>

#include <policy/policy.h>
#include <coins/coins.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <map>
#include <set>

bool CheckEphemeralDustPreconditions(const CTransaction& tx, const CFeeRate& dust_relay_rate, CAmount base_fee,
                                     CAmount mod_fee, TxValidationState& state)
{
    // A prioritisation delta counts: a parent made attractive to mine alone could confirm its
    // dust without the child.
    if (base_fee == 0 && mod_fee == 0) return true;
    // Either fee alone leads here: a base fee of 1000 with a delta of -1000 gives a modified fee
    // of 0, yet dust is still refused.
    if (!DustOutputIndices(tx, dust_relay_rate).empty()) {
        return state.Invalid(TxValidationResult::TX_NONSTANDARD, "dust", "tx with dust output must be 0-fee");
    }
    return true;
}

bool CheckEphemeralDustSpent(const Package& package, const CFeeRate& dust_relay_rate, const CTxMemPool& tx_pool,
                             TxValidationState& out_child_state, Wtxid& out_child_wtxid)
{
    if (std::any_of(package.begin(), package.end(), [](const CTransactionRef& tx) { return !tx; })) return true;

    std::map<Txid, CTransactionRef> by_txid;
    for (const CTransactionRef& tx : package) by_txid.emplace(tx->GetHash(), tx);

    for (const CTransactionRef& tx : package) {
        std::set<Txid> examined;
        // A few outputs at most, and most transactions have none: an ordered set needs no salted
        // hasher, whose fresh keys would cost more than the whole check.
        std::set<COutPoint> unspent_parent_dust;
        for (const CTxIn& in : tx->vin) {
            const Txid& parent_txid = in.prevout.hash;
            // Several inputs may spend the same parent; its dust is collected once.
            if (!examined.insert(parent_txid).second) continue;
            CTransactionRef parent;
            if (const auto found = by_txid.find(parent_txid); found != by_txid.end()) {
                parent = found->second;
            } else {
                parent = tx_pool.get(parent_txid.ToUint256());
            }
            if (!parent) continue;
            for (const uint32_t index : DustOutputIndices(*parent, dust_relay_rate)) {
                unspent_parent_dust.insert(COutPoint{parent_txid, index});
            }
        }
        if (unspent_parent_dust.empty()) continue;
        // Inputs that spend no dust erase nothing. With parent dust at outputs 1 and 2 and a child
        // spending 0 and 1, output 2 remains and the package fails.
        for (const CTxIn& in : tx->vin) unspent_parent_dust.erase(in.prevout);
        if (!unspent_parent_dust.empty()) {
            out_child_wtxid = tx->GetWitnessId();
            return out_child_state.Invalid(
                TxValidationResult::TX_POOL_POLICY, "missing-ephemeral-spends",
                tinyformat::FormatToString("tx %s (wtxid=%s) did not spend parent's ephemeral dust",
                                           tx->GetHash().ToUint256().GetHex(), tx->GetWitnessId().ToUint256().GetHex()));
        }
    }
    return true;
}
