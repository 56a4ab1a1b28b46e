/*
 * Turns one wallet transaction into the rows the history shows and works out each row's status and
 * sort keys. splitWalletTx decides from the ownership of inputs and outputs which outputs become
 * debit or credit rows, and the constructor gives a new row a date key made from its time alone.
 * refreshStatus later derives the state from the wallet's report and rebuilds the key, now with
 * block height and output position in it. statusUpdateNeeded tells a caller when that has to
 * happen again.
 */
#include <qt/transactionrecord.h>

#include <interfaces/wallet.h>
#include <script/key_io.h>
#include <util/check.h>
#include <util/tinyformat.h>

#include <algorithm>

namespace {

// A missing key gives an empty string, so a row without a "to" or "from" entry simply has no
// address text.
std::string ValueOf(const interfaces::WalletValueMap& values, const std::string& key)
{
    auto it{values.find(key)};
    return it == values.end() ? std::string{} : it->second;
}

// Reads status.orderKey, so a caller that changes the order key must do so before calling this.
void SetDateSortKey(TransactionRecordStatus& status, int64_t time)
{
    status.dateSortKey = QString::fromStdString(tinyformat::format("%020d-%s", time, status.orderKey));
    // Every int64 fills the 20 characters exactly (19 digits at most, sign included), so the
    // texts compare field by field. As text, "-" sorts before every digit and a negative time's
    // zero-padded magnitude grows with its distance from zero: -1, -2, ... then 0, 1, 2, ...
    constexpr uint64_t NON_NEGATIVE{uint64_t{1} << 63};
    // -1 gives 0, -2 gives 1 and 0 gives 2^63. Adding 1 before negating keeps the smallest int64
    // from overflowing.
    status.dateSortRank = time < 0 ? uint64_t(-(time + 1)) : NON_NEGATIVE + uint64_t(time);
}
} // namespace

TransactionRecord::TransactionRecord(uint256 txid_in, int64_t time_in) : txid{txid_in}, time{time_in}
{
    // The wallet may be too busy to report a status for a while (a load or a rescan), and a
    // status change announces only the status columns: the time alone must already sort the row.
    SetDateSortKey(status, time);
}

QList<TransactionRecord> TransactionRecord::splitWalletTx(const interfaces::WalletTx& wtx)
{
    QList<TransactionRecord> parts;
    if (!wtx.tx) return parts;
    const int64_t time{wtx.time};
    const CAmount credit{wtx.credit};
    const CAmount debit{wtx.debit};
    const CAmount net{credit - debit};
    const uint256 txid{wtx.tx->GetHash().ToUint256()};

    bool watch{false};
    unsigned int all_mine{wallet::ISMINE_NO};
    bool any_mine{false};
    // A coinbase skips the input check: all_mine stays ISMINE_NO and any_mine false, so it passes
    // the mixed case below and can yield credit rows only.
    if (!wtx.is_coinbase) {
        all_mine = wallet::ISMINE_SPENDABLE;
        for (const wallet::isminetype mine : wtx.input_mine) {
            if (mine & wallet::ISMINE_WATCH_ONLY) watch = true;
            // Keeps the weakest ownership seen: one foreign input pulls all_mine down to
            // ISMINE_NO, while any_mine remembers that another input was the wallet's.
            if (mine < all_mine) all_mine = mine;
            if (mine != wallet::ISMINE_NO) any_mine = true;
        }
    }

    if (all_mine == wallet::ISMINE_NO && any_mine) {
        // Partly the wallet's inputs: who paid whom cannot be told, so one row for the whole.
        TransactionRecord rec{txid, time};
        rec.debit = net;
        rec.watchOnlyInvolved = watch;
        parts.append(rec);
        return parts;
    }
    for (const wallet::isminetype mine : wtx.output_mine) {
        if (mine & wallet::ISMINE_WATCH_ONLY) watch = true;
    }

    // Used only when all inputs are the wallet's. Inputs of 100 that pay 60 and return 39 as
    // change leave a fee of 1, so the payment's row shows -61.
    CAmount fee{wtx.debit - wtx.tx->GetValueOut()};
    const auto& outputs{wtx.tx->vout};
    for (size_t i = 0; i < outputs.size(); ++i) {
        const CTxOut& txout{outputs[i]};
        const bool is_change{i < wtx.output_is_change.size() && wtx.output_is_change[i]};
        const CTxDestination dest{i < wtx.output_destination.size() ? wtx.output_destination[i] : CTxDestination{}};
        if (all_mine != wallet::ISMINE_NO) {
            // This skips the credit half of the loop too, so change shows neither as spent nor as
            // received.
            if (is_change) continue;
            TransactionRecord sub{txid, time};
            sub.outputIndex = static_cast<int>(i);
            sub.watchOnlyInvolved = watch;
            if (!std::holds_alternative<CNoDestination>(dest)) {
                sub.kind = SentToAddress;
                sub.address = DestinationToAddress(dest);
            } else {
                sub.kind = SentToOther;
                sub.address = ValueOf(wtx.metadata, "to");
            }
            CAmount value{txout.nValue};
            if (fee > 0) {
                // The whole fee is charged to the first paid output.
                value += fee;
                fee = 0;
            }
            sub.debit = -value;
            parts.append(sub);
        }
        const wallet::isminetype mine{i < wtx.output_mine.size() ? wtx.output_mine[i] : wallet::ISMINE_NO};
        // Also reached for non-change outputs the wallet paid to itself, which therefore get a
        // debit row and then a credit row with the same outputIndex.
        if (mine != wallet::ISMINE_NO) {
            TransactionRecord sub{txid, time};
            sub.outputIndex = static_cast<int>(i);
            sub.credit = txout.nValue;
            sub.watchOnlyInvolved = (mine & wallet::ISMINE_WATCH_ONLY) != 0;
            const bool dest_mine{i < wtx.output_destination_mine.size() && wtx.output_destination_mine[i] != wallet::ISMINE_NO};
            if (dest_mine) {
                sub.kind = ReceivedWithAddress;
                sub.address = DestinationToAddress(dest);
            } else {
                sub.kind = ReceivedFromOther;
                sub.address = ValueOf(wtx.metadata, "from");
            }
            // Replaces the kind only; the address text chosen above stays.
            if (wtx.is_coinbase) sub.kind = Mined;
            parts.append(sub);
        }
    }
    return parts;
}

void TransactionRecord::refreshStatus(const interfaces::WalletTxStatus& wtx, const uint256& block_hash)
{
    int kind_weight{9};
    if (kind == SentToAddress || kind == SentToOther) kind_weight = 2;
    if (kind == ReceivedWithAddress || kind == ReceivedFromOther) kind_weight = 3;
    // Fixed widths let the key sort as text. Height 120, no coinbase, received at 1700000000,
    // output 1, a sent row: "0000000120-0-1700000000-001-2". The last field puts the debit row (2)
    // before the credit row (3) of the same output.
    status.orderKey = tinyformat::format("%010d-%01d-%010u-%03d-%d", wtx.block_height, wtx.is_coinbase ? 1 : 0,
                                  wtx.time_received, outputIndex, kind_weight);
    SetDateSortKey(status, time);
    status.inBalance = wtx.is_trusted && wtx.blocks_to_maturity <= 0;
    status.depth = wtx.depth;
    status.tipHash = block_hash;

    // Mined rows go by maturity and never reach the depth tests below. maturesIn is written only
    // for Immature and keeps its old value otherwise, so it has meaning only in that state.
    if (kind == Mined) {
        if (wtx.blocks_to_maturity > 0) {
            if (wtx.is_confirmed) {
                status.state = TransactionRecordStatus::Immature;
                status.maturesIn = wtx.blocks_to_maturity;
            } else {
                status.state = TransactionRecordStatus::NotAccepted;
            }
        } else {
            status.state = TransactionRecordStatus::Confirmed;
        }
    } else if (status.depth < 0) {
        status.state = TransactionRecordStatus::Conflicted;
    } else if (status.depth == 0) {
        status.state = wtx.is_abandoned ? TransactionRecordStatus::Abandoned : TransactionRecordStatus::Unconfirmed;
    } else if (wtx.is_ahead_of_sync) {
        // Tested before the confirmation count, so even a deep transaction keeps this state while
        // the wallet reports it as ahead of sync.
        status.state = TransactionRecordStatus::AwaitingHistoryCheck;
    } else if (status.depth < RECOMMENDED_CONFIRMATIONS) {
        // With the threshold at 16, a depth of 15 lands here and 16 is Confirmed.
        status.state = TransactionRecordStatus::Confirming;
    } else {
        status.state = TransactionRecordStatus::Confirmed;
    }
    status.refreshPending = false;
}

bool TransactionRecord::statusUpdateNeeded(const uint256& block_hash) const
{
    // An all-zero hash would equal the tipHash of a record never refreshed and make its status
    // look current.
    Assert(!block_hash.IsNull());
    return status.tipHash != block_hash || status.refreshPending;
}

QString TransactionRecord::txidHex() const { return QString::fromStdString(txid.GetHex()); }
