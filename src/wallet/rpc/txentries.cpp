// How the history commands describe a wallet transaction: the whole-transaction fields, the
// per-output entries and the result description they share, so that listtransactions,
// listsinceblock and gettransaction speak one vocabulary.

#include <core_io.h>
#include <interfaces/chain.h>
#include <policy/rbf.h>
#include <script/key_io.h>
#include <util/check.h>
#include <wallet/receive.h>
#include <wallet/rpc/transactions.h>
#include <wallet/rpc/util.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <set>
#include <utility>

namespace wallet {
namespace {

/** The ids as an array of hex texts, in the set's (stored-byte) order. */
template <typename Ids>
UniValue IdArray(const Ids& ids)
{
    UniValue array{UniValue::VARR};
    // The array stays present and empty when the set has no ids, so a reader can rely on the key
    // without testing for it.
    for (const auto& id : ids) array.Append(id.GetHex());
    return array;
}

/** The label of the destination's labelled address-book entry; none for a missing or change
 *  entry. */
std::optional<std::string> LabelOf(const CWallet& wallet, const CTxDestination& dest)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    const AddressBookEntry* entry = wallet.LookupAddressBookEntry(dest);
    // The two kinds of "no label" stay distinct: a missing or change entry gives nullopt and the
    // listings leave the "label" field out, while a labelled entry whose label is empty gives ""
    // and the field is written with an empty text.
    if (!entry || entry->IsChange()) return std::nullopt;
    return entry->GetLabel();
}

// True when the transaction as a whole spends from watch-only funds, or when this destination's
// ownership bits include the watch-only one. The bit is masked, not compared for equality, because
// ownership is a set of flags.
bool InvolvesWatchOnly(const CWallet& wallet, bool from_watch_only, const CTxDestination& dest)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    return from_watch_only || (wallet.IsMineDestination(dest) & ISMINE_WATCH_ONLY);
}

} // namespace

// The entry may already hold per-output fields when it arrives, and this adds to them. Depth is
// read once and drives both the confirmation count and the replaceability answer, while the block
// fields follow the stored state instead.
void WalletTxToJSON(const CWallet& wallet, const CWalletTx& wtx, UniValue& entry)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    interfaces::Chain& chain = wallet.chain();
    const int depth = wallet.GetTxDepthInMainChain(wtx);
    // A depth that rests on blocks the wallet has not yet verified is not reported as
    // confirmations. With a depth of 6 the entry shows "confirmations" 0 and
    // "confirmations_assumed" 6; the local depth stays 6, so the replaceability step below still
    // treats the transaction as confirmed.
    if (depth > 0 && wallet.IsTxAheadOfSync(wtx)) {
        entry.AppendField("confirmations", 0);
        entry.AppendField("confirmations_assumed", depth);
    } else {
        entry.AppendField("confirmations", depth);
    }
    if (wtx.IsCoinBase()) entry.AppendField("generated", true);
    // The stored state, not the depth, picks the branch. Any state other than confirmed, including
    // a conflicted one with a negative depth, takes the else branch and gets "trusted" and
    // "in_mempool" instead of block fields.
    if (const auto* conf = std::get_if<TxStateConfirmed>(&wtx.m_state)) {
        entry.AppendField("blockhash", conf->confirmed_block_hash.GetHex());
        entry.AppendField("blockheight", conf->confirmed_block_height);
        entry.AppendField("blockindex", conf->index_in_block);
        int64_t block_time{0};
        // The lookup itself fills block_time, so it has to run before the field is written. If the
        // block is not found the check throws, so the initial 0 is never reported as a block time,
        // and the entry is left half built.
        CHECK_NONFATAL(chain.findBlock(conf->confirmed_block_hash, interfaces::FoundBlock().time(block_time)));
        entry.AppendField("blocktime", block_time);
    } else {
        entry.AppendField("trusted", CachedTxIsTrusted(wallet, wtx));
        entry.AppendField("in_mempool", wtx.IsInMempool());
    }
    entry.AppendField("txid", wtx.GetHash().GetHex());
    entry.AppendField("wtxid", wtx.tx->GetWitnessId().GetHex());
    entry.AppendField("walletconflicts", IdArray(wallet.TxConflicts(wtx)));
    entry.AppendField("mempoolconflicts", IdArray(wtx.m_mempool_conflicts));
    // The braces widen the value to a signed 64-bit number and would refuse to compile if the
    // conversion could lose information.
    entry.AppendField("time", int64_t{wtx.GetDisplayTime()});
    entry.AppendField("timereceived", int64_t{wtx.nTimeReceived});

    // "no" stands unless the chain says otherwise, and the chain is asked only below depth 1. A
    // transaction at depth 3 is therefore "no" even if its inputs signal replaceability, while one
    // at depth 0 or -2 is looked up.
    std::string rbf{"no"};
    if (depth < 1) {
        switch (chain.isRBFOptIn(*wtx.tx)) {
        case ReplaceabilityState::UNDETERMINED: rbf = "unknown"; break;
        case ReplaceabilityState::OPTED_IN: rbf = "yes"; break;
        default: break;
        }
    }
    entry.AppendField("bip125-replaceable", rbf);

    // A wallet file from elsewhere may hold an annotation named like a computed field; the
    // computed value stays.
    for (const auto& [key, value] : wtx.mapValue) {
        size_t pos;
        // KeyIndex sees just the keys present at this moment, including those the caller set
        // beforehand, so the fields computed in this function must stay above the loop. The
        // position it returns through pos is not used.
        if (entry.KeyIndex(key, pos)) continue;
        entry.AppendField(key, value);
    }
}

void AppendAddressIfValid(UniValue& entry, const CTxDestination& dest)
{
    if (IsValidDestination(dest)) entry.AppendField("address", DestinationToAddress(dest));
}

// GetAmounts splits the transaction into sent and received outputs, and each output becomes one
// new object at the end of `out`. Existing elements are left alone, so a caller can gather several
// transactions in one vector.
void AppendWalletTxEntries(const CWallet& wallet, const CWalletTx& wtx, int min_depth, bool long_form,
                           std::vector<UniValue>& out, const isminefilter& filter,
                           const std::optional<std::string>& label_filter, bool include_change)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    CAmount fee{0};
    std::vector<COutputEntry> received, sent;
    wtx.GetAmounts(wallet, received, sent, fee, filter, include_change);
    // This and the abandoned flag are properties of the whole transaction, so they are worked out
    // once and repeated on its entries.
    const bool from_watch_only = CachedTxIsFromMe(wallet, wtx, ISMINE_WATCH_ONLY);
    const bool abandoned = wtx.isAbandoned();

    if (!label_filter) {
        for (const COutputEntry& s : sent) {
            UniValue entry{UniValue::VOBJ};
            if (InvolvesWatchOnly(wallet, from_watch_only, s.destination)) entry.AppendField("involvesWatchonly", true);
            AppendAddressIfValid(entry, s.destination);
            entry.AppendField("category", "send");
            // Money leaving the wallet is shown as negative: an output of 5000 base units is
            // reported as the amount for -5000.
            entry.AppendField("amount", AmountToUniValue(-s.amount));
            if (const auto label = LabelOf(wallet, s.destination)) entry.AppendField("label", *label);
            entry.AppendField("vout", s.vout);
            // The fee belongs to the transaction, not to the output, and is repeated on every send
            // entry. With two sent outputs and a fee of 200 base units, both entries show the
            // amount for -200, so adding the entries up would count it twice.
            entry.AppendField("fee", AmountToUniValue(-fee));
            if (long_form) WalletTxToJSON(wallet, wtx, entry);
            entry.AppendField("abandoned", abandoned);
            out.push_back(std::move(entry));
        }
    }

    if (received.empty()) return;
    const int depth = wallet.GetTxDepthInMainChain(wtx);
    // This return sits after the send loop, which is why depth never hides a send entry. With
    // min_depth 1, a transaction at depth 0 stops here, so a coinbase can reach the "orphan"
    // category only when min_depth is 0 or lower.
    if (depth < min_depth) return;
    for (const COutputEntry& r : received) {
        const std::optional<std::string> label = LabelOf(wallet, r.destination);
        // A destination without a label counts as "" for the comparison only. The filter "" thus
        // matches missing entries, change entries and empty labels alike, and the "label" field
        // below still tells them apart.
        if (label_filter && *label_filter != label.value_or("")) continue;
        UniValue entry{UniValue::VOBJ};
        if (InvolvesWatchOnly(wallet, from_watch_only, r.destination)) entry.AppendField("involvesWatchonly", true);
        AppendAddressIfValid(entry, r.destination);
        // The sign is tested before the cast to an unsigned size. An index outside the outputs
        // only leaves the parent descriptors out; the entry is still written.
        if (r.vout >= 0 && size_t(r.vout) < wtx.tx->vout.size()) {
            AppendParentDescriptors(wallet, wtx.tx->vout[r.vout].scriptPubKey, entry);
        }
        const char* category{"receive"};
        if (wtx.IsCoinBase()) {
            // Depth is tested before maturity, so a coinbase outside the main chain is "orphan"
            // and maturity is asked only about one with at least one confirmation. Transactions
            // that are not coinbases stay "receive" at any depth.
            if (depth < 1) {
                category = "orphan";
            } else if (wallet.IsImmatureCoinbaseTx(wtx)) {
                category = "immature";
            } else {
                category = "generate";
            }
        }
        entry.AppendField("category", category);
        entry.AppendField("amount", AmountToUniValue(r.amount));
        if (label) entry.AppendField("label", *label);
        entry.AppendField("vout", r.vout);
        entry.AppendField("abandoned", abandoned);
        if (long_form) WalletTxToJSON(wallet, wtx, entry);
        out.push_back(std::move(entry));
    }
}

// The optional marks mirror the conditions in WalletTxToJSON, so a field that becomes conditional
// there needs its mark changed here. Some nodes have other sources: "to", "comment" and the two
// replacement ids come from stored annotations, and "parent_descs" is added per received output by
// AppendWalletTxEntries.
std::vector<RPCResult> WalletTxResultDoc()
{
    const std::string txid_doc{"The transaction id."};
    return {
        {RPCResult::Type::NUM, "confirmations",
         "The number of confirmations for the transaction. Negative confirmations means the\ntransaction conflicted "
         "that many blocks ago."},
        {RPCResult::Type::NUM, "confirmations_assumed", /*optional=*/true,
         "The number of unverified confirmations for the transaction (eg, in an assumed-valid UTXO set)."},
        {RPCResult::Type::BOOL, "generated", /*optional=*/true,
         "Only present if the transaction's only input is a coinbase one."},
        {RPCResult::Type::BOOL, "trusted", /*optional=*/true,
         "Whether we consider the transaction to be trusted and safe to spend from.\nOnly present when the "
         "transaction has 0 confirmations (or negative confirmations, if conflicted)."},
        {RPCResult::Type::BOOL, "in_mempool", /*optional=*/true,
         "True if the transaction is in this node's memory pool. Only present on unconfirmed transactions."},
        {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true, "The block hash containing the transaction."},
        {RPCResult::Type::NUM, "blockheight", /*optional=*/true, "The block height containing the transaction."},
        {RPCResult::Type::NUM, "blockindex", /*optional=*/true,
         "The index of the transaction in the block that includes it."},
        {RPCResult::Type::NUM_TIMESTAMP, "blocktime", /*optional=*/true,
         std::string{"The block time expressed in "} + UNIX_EPOCH_TIME + "."},
        {RPCResult::Type::STR_HEX, "txid", txid_doc},
        {RPCResult::Type::STR_HEX, "wtxid", "The hash of serialized transaction, including witness data."},
        {RPCResult::Type::ARR, "walletconflicts",
         "Confirmed transactions that have been detected by the wallet to conflict with this transaction.",
         {{RPCResult::Type::STR_HEX, "txid", txid_doc}}},
        {RPCResult::Type::STR_HEX, "replaced_by_txid", /*optional=*/true,
         "Only if 'category' is 'send'. The txid if this tx was replaced."},
        {RPCResult::Type::STR_HEX, "replaces_txid", /*optional=*/true,
         "Only if 'category' is 'send'. The txid if this tx replaces another."},
        {RPCResult::Type::ARR, "mempoolconflicts",
         "Transactions in the mempool that directly conflict with either this transaction or an ancestor transaction",
         {{RPCResult::Type::STR_HEX, "txid", txid_doc}}},
        {RPCResult::Type::STR, "to", /*optional=*/true, "If a comment to is associated with the transaction."},
        {RPCResult::Type::NUM_TIMESTAMP, "time", std::string{"The transaction time expressed in "} + UNIX_EPOCH_TIME + "."},
        {RPCResult::Type::NUM_TIMESTAMP, "timereceived",
         std::string{"The time received expressed in "} + UNIX_EPOCH_TIME + "."},
        {RPCResult::Type::STR, "comment", /*optional=*/true,
         "If a comment is associated with the transaction, only present if not empty."},
        {RPCResult::Type::STR, "bip125-replaceable",
         "(\"yes|no|unknown\") Whether this transaction signals BIP125 replaceability or has an unconfirmed ancestor "
         "signaling BIP125 replaceability.\nMay be unknown for unconfirmed transactions not in the mempool because "
         "their unconfirmed ancestors are unknown."},
        {RPCResult::Type::ARR, "parent_descs", /*optional=*/true,
         "Only if 'category' is 'received'. List of parent descriptors for the output script of this coin.",
         {{RPCResult::Type::STR, "desc", "The descriptor string."}}},
    };
}

} // namespace wallet
