#ifndef HALMIRET_QT_TRANSACTIONTABLEPRIV_H
#define HALMIRET_QT_TRANSACTIONTABLEPRIV_H

// The record store behind the transaction table: every TransactionRecord of the wallet, sorted by
// the txid's stored bytes (the records of one transaction adjacent, in split order). It loads
// once, then applies the wallet's change notifications with the model's row signals.
//
// Threads: the records are touched on the interface thread only. The wallet's notification thread
// runs NotifyTransactionChanged and the progress callback, which only queue notifications or post
// them to the model (queued), so the records never change under a view. The queue and its two
// flags are shared by both threads under one mutex. Notifications are held back until
// the load is done and while the wallet reports a long operation below 100 percent. Status
// refreshes use the wallet's try-lock reader and never wait for the wallet lock.
//
// Sorting and filtering ask for every row many times over, so a row's status is checked only
// while some record may be stale: once every record is known fresh at the current tip, handing
// out a record touches nothing but the list.
//
// A large held burst (a rescan's) is applied, but for its last ten notifications, with one layout
// change instead of one insertion per transaction: each insertion makes every sorting proxy above
// remap all its rows, while a layout change makes it filter and sort once. The new transactions
// of the burst wait until the wallet view's flag drops before its last ten, then appear together,
// the table's rows and every persistent index exactly as one-by-one insertion would leave them.
// A change to a transaction that waits first applies everything waiting; changes to listed
// transactions (updates, removals) take effect at once, since they touch no waiting row.

#include <common/change_type.h>
#include <qt/transactionrecord.h>
#include <util/sync.h>
#include <util/uint256.h>

#include <QList>

#include <set>
#include <string>
#include <vector>

class QObject;
class TransactionTableModel;
namespace interfaces {
class Wallet;
} // namespace interfaces

/** One change the wallet reported, on its way to the interface thread. */
struct TransactionNotification {
    uint256 hash;
    ChangeType status{CT_NEW};
    bool showTransaction{true};

    /** Posts it to the model's updateTransaction slot (queued). */
    void invoke(QObject* model) const;
};

class TransactionTablePriv
{
public:
    explicit TransactionTablePriv(TransactionTableModel* parent) : m_parent{parent} {}

    /** The one initial load; then what arrived meanwhile is delivered. */
    void refreshWallet(interfaces::Wallet& wallet);
    /** Applies one notification on the interface thread. */
    void updateWallet(interfaces::Wallet& wallet, const uint256& hash, int status, bool show_transaction);
    /** The record of `row` with its status refreshed at the current tip when stale and the
     *  wallet is free; null outside the list. Valid until the next updateWallet. */
    TransactionRecord* index(interfaces::Wallet& wallet, int row);
    int recordCount() const { return m_records.size(); }

    /** The tip statuses are computed against; all zero (no refresh at all) until one is known. */
    void setTip(const uint256& tip);
    /** Brings every stale record to the current tip; those the busy wallet could not report
     *  stay stale and are tried again when next handed out. */
    void refreshStatuses(interfaces::Wallet& wallet);

    /** On the wallet's thread. */
    void NotifyTransactionChanged(const uint256& hash, ChangeType status);
    /** The wallet's progress report (title ignored). */
    void ShowProgress(int progress);
    /** Delivers the held notifications unless still loading or in progress. */
    void DispatchNotifications();

    /** Fewest transactions of a burst's first part, and fewest of their rows, for which one
     *  layout change costs less than an insertion each. Both grow with the table alike (an
     *  insertion remaps every proxy row, a layout change filters and sorts them all once); at
     *  100k rows with the history page and the overview open, a layout change costs ~95 ms and
     *  an insertion ~0.7 ms. */
    static constexpr int BURST_BATCH_MIN{150};
    /** Applies the new transactions waiting for the end of a burst's first part and stops
     *  holding them: as one layout change when they have BURST_BATCH_MIN rows or more, else one
     *  insertion each in arrival order. Interface thread. */
    void ReleaseHeld(interfaces::Wallet& wallet);

private:
    /** A new transaction's rows, waiting for the end of the burst's first part. */
    struct Held {
        uint256 hash;
        QList<TransactionRecord> parts;
    };

    /** Inserts one transaction's rows at their place with one row insertion. */
    void InsertRows(int at, const QList<TransactionRecord>& parts);
    /** Applies what waits (see ReleaseHeld) but keeps holding. */
    void ApplyHeld(interfaces::Wallet& wallet);
    /** Inserts all the waiting rows with one layout change. */
    void InsertHeldAsLayoutChange(QList<TransactionRecord> added);

    /** Refreshes `rec` when stale; false when it stays stale (the wallet was busy). */
    bool refreshRecord(interfaces::Wallet& wallet, TransactionRecord& rec) const;

    TransactionTableModel* const m_parent;
    QList<TransactionRecord> m_records;
    uint256 m_tip;
    /** No record is stale at m_tip: index() need not look. */
    bool m_all_fresh{false};
    /** New transactions wait in m_held: set on the interface thread by a call the dispatch of a
     *  large burst queues ahead of its notifications, cleared by ReleaseHeld. */
    bool m_holding{false};
    std::vector<Held> m_held;
    std::set<uint256> m_held_ids;
    int m_held_rows{0};
    //! The wallet thread and the interface thread meet at the three members below.
    Mutex m_queue_mutex;
    bool m_loaded GUARDED_BY(m_queue_mutex){false};
    bool m_progress_running GUARDED_BY(m_queue_mutex){false};
    std::vector<TransactionNotification> m_queued GUARDED_BY(m_queue_mutex);
};

#endif
