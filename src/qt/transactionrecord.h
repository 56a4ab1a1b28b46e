#ifndef HALMIRET_QT_TRANSACTIONRECORD_H
#define HALMIRET_QT_TRANSACTIONRECORD_H

// One row of the transaction history: the part of a wallet transaction that concerns one output
// (or the whole transaction when its payees cannot be told apart), with a cached display status.
// Records are plain values made by splitWalletTx from the wallet's copy of a transaction; they
// hold no reference into the wallet. Statuses are refreshed on the interface thread from the
// wallet's status report whenever the tip moved or the wallet reported a change.

#include <util/amount.h>
#include <util/uint256.h>

#include <QList>
#include <QString>

#include <cstdint>
#include <string>

namespace interfaces {
struct WalletTx;
struct WalletTxStatus;
} // namespace interfaces

struct TransactionRecordStatus {
    /** The numbers are compared by the table, its filter and the views. */
    enum State {
        Confirmed = 0,            //!< at least RECOMMENDED_CONFIRMATIONS, or a mature mined output
        Unconfirmed = 1,          //!< not in a block
        AwaitingHistoryCheck = 2, //!< in a block background validation has not reached yet
        Confirming = 3,           //!< 1 to 15 confirmations
        Conflicted = 4,           //!< a conflicting transaction is in the chain
        Abandoned = 5,            //!< not in a block and abandoned by the user
        Immature = 6,             //!< mined output in the active chain, not yet mature
        NotAccepted = 7,          //!< mined output outside the active chain
    };

    /** Trusted and mature: the amount counts toward the balance. */
    bool inBalance{false};
    std::string orderKey;
    /** The date column's sort text (time, then orderKey), kept so sorting formats nothing. */
    QString dateSortKey;
    /** The text's leading time field as a number that orders exactly as that field does as
     *  text (negative times first, nearer zero first), so a sort compares the texts only on
     *  equal times. Set together with dateSortKey. */
    uint64_t dateSortRank{0};
    int maturesIn{0};
    State state{Unconfirmed};
    int64_t depth{0};
    /** The tip the status was computed against; all zero until the first refresh. */
    uint256 tipHash;
    /** The wallet reported a change: recompute at the next access. */
    bool refreshPending{false};
};

class TransactionRecord
{
public:
    /** The numbers are visible through the table's kind role and the filter's kind mask. */
    enum Kind {
        Unclassified = 0,
        Mined = 1,
        SentToAddress = 2,
        SentToOther = 3,
        ReceivedWithAddress = 4,
        ReceivedFromOther = 5,
    };

    /** The one confirmation threshold of statuses, texts and icons. */
    static constexpr int RECOMMENDED_CONFIRMATIONS{16};

    /** A row of `time`; its date sort key orders it by that time until the first status. */
    TransactionRecord(uint256 txid_in, int64_t time_in);

    /** Every transaction is shown. */
    static bool shouldShow(const interfaces::WalletTx& /*wtx*/) { return true; }
    /** The rows of one wallet transaction, per output its debit row before its credit row;
     *  change of the wallet's own payments gives no row, a foreign transaction none at all. */
    static QList<TransactionRecord> splitWalletTx(const interfaces::WalletTx& wtx);

    /** Recomputes the status from the wallet's report, against the tip `block_hash`. */
    void refreshStatus(const interfaces::WalletTxStatus& wtx, const uint256& block_hash);
    /** Whether the status is stale at `block_hash` (which must not be all zero). */
    bool statusUpdateNeeded(const uint256& block_hash) const;

    QString txidHex() const;
    int outputPos() const { return outputIndex; }

    uint256 txid;
    int64_t time;
    Kind kind{Unclassified};
    std::string address;
    /** Zero or negative. */
    CAmount debit{0};
    /** Zero or positive. */
    CAmount credit{0};
    int outputIndex{0};
    TransactionRecordStatus status;
    bool watchOnlyInvolved{false};
};

#endif
