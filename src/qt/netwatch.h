#ifndef HALMIRET_QT_NETWATCH_H
#define HALMIRET_QT_NETWATCH_H

// The Network Watch log: a rolling table of the transactions that enter the memory pool and the
// blocks the node connects, one row per paying output (every output but a zero-value OP_RETURN),
// newest at the bottom. At most 1024 rows live in a ring of entry slots; an entry takes at most
// 256 rows, its first slot holding the entry and the others empty (continuation rows). Room is
// made by dropping rows from the top up to the next row that holds an entry, so an entry's rows
// leave together. Only the 512 newest rows keep their transactions alive; older rows hold them
// weakly and show only time and type once the transaction is gone. Block rows keep a pointer to
// the block-index entry and read the coinbase from the block files whenever an address or amount
// is drawn.
//
// The model subscribes to the node's validation notifications while a client model is attached;
// the subscriber only queues calls onto the model's thread, where all appends, display requests
// and searches run. A queued call that arrives after its subscriber was released (the client
// model detached or replaced, or the node unregistering everyone at shutdown) is dropped. The
// recursive log mutex guards the ring, its positions and the search; the subscriber's release
// may come from another thread and takes it too.
//
// Amounts are shown in the display unit given by setDisplayUnit (COIN until told otherwise) and
// the money font given by setMoneyFont; the owner of the settings model connects its change
// signals to these slots. Without an attached client model amounts are plain counts of the atomic
// unit.

#include <primitives/transaction.h>
#include <qt/vorlaneunits.h>
#include <util/sync.h>

#include <QAbstractTableModel>
#include <QFont>
#include <QList>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

class CBlock;
class CBlockIndex;
class ClientModel;
class NetWatchLogModel;
class NetWatchValidationInterface;
class QWidget;

/** One slot of the ring: empty (a continuation row) or one small heap record holding a block or
 *  a transaction. The record's 32-bit header packs the storage kind (bits 31-30: 1 block, 2 a
 *  transaction held strongly, 3 one held weakly) and the entry's time modulo 2^30 seconds. */
class LogEntry
{
public:
    /** The kind shown in the Type column. */
    enum Type { Block = 0, Transaction = 1 };
    /** "Blk" or "Txn", translated. */
    static QString LogEntryTypeAbbreviation(Type type);

    static constexpr uint32_t KIND_BLOCK{1};
    static constexpr uint32_t KIND_STRONG_TX{2};
    static constexpr uint32_t KIND_WEAK_TX{3};
    static constexpr uint32_t TIME_BITS{30};
    static constexpr uint32_t TIME_MASK{(uint32_t{1} << TIME_BITS) - 1};

    LogEntry() = default;
    LogEntry(int64_t time, const CBlockIndex* index);
    LogEntry(int64_t time, CTransactionRef tx, bool weak = false);
    /** A copy keeps the kind: strong stays strong, weak stays weak. */
    LogEntry(const LogEntry& other) { init(other); }
    LogEntry& operator=(const LogEntry& other);
    LogEntry(LogEntry&& other) noexcept = default;
    LogEntry& operator=(LogEntry&& other) noexcept = default;
    ~LogEntry() = default;

    /** Copies `other` into this empty entry. */
    void init(const LogEntry& other);
    /** Releases the record; the entry becomes empty. */
    void clear() { m_record.reset(); }

    bool empty() const { return !m_record; }
    /** The storage kind, 0 for an empty entry. */
    uint32_t kind() const { return m_record ? m_record->header >> TIME_BITS : 0; }
    bool isTransaction() const { return m_record && (m_record->header & 0x80000000u) != 0; }
    bool isWeak() const { return kind() == KIND_WEAK_TX; }
    /** Held weakly and the transaction no longer exists. */
    bool isExpired() const;
    /** A strong reference to the transaction; null for a block, an empty or an expired entry. */
    CTransactionRef transaction() const;
    /** The block-index entry of a block entry, else null. */
    const CBlockIndex* blockIndex() const;
    /** A strongly held transaction becomes weakly held; any other entry stays as it is. */
    void weaken();
    /** The stored time completed with the bits of `now` above bit 29, moved back by 2^30 when
     *  that would be later than `now`. */
    int64_t fullTime(int64_t now) const;

private:
    struct Record {
        uint32_t header{0};
        std::variant<const CBlockIndex*, CTransactionRef, std::weak_ptr<const CTransaction>> payload;
    };
    std::unique_ptr<Record> m_record;
};

/** The active search: its text and which columns it may match. */
class NetWatchSearch
{
public:
    NetWatchSearch(const QString& query, VorlaneUnit unit);

    const QString& query() const { return m_query; }
    bool matchesType() const { return m_match_type; }
    bool matchesId() const { return m_match_id; }
    bool matchesAddress() const { return m_match_address; }
    bool matchesAmount() const { return m_match_amount; }
    /** Whether every row needs its own test (the Address or the Amount column may match). */
    bool testsEveryRow() const { return m_match_address || m_match_amount; }

    /** Plain substring tests on the row's display texts, stopping at the first hit: the time
     *  (case-sensitive), then type, id and address ignoring case, then the amount. */
    bool matchesRow(const NetWatchLogModel& model, int row) const;

private:
    QString m_query;
    bool m_match_type{false};
    bool m_match_id{false};
    bool m_match_address{false};
    bool m_match_amount{false};
};

class NetWatchLogModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Header { Time = 0, Type = 1, Id = 2, Address = 3, Amount = 4 };

    static constexpr int MAX_ROWS{1024};
    static constexpr int MAX_ENTRY_ROWS{256};
    static constexpr int STRONG_ROWS{512};

    /** `window` is the Network Watch window (its palette colours the rows); it is also the
     *  parent. Null for a model of its own. */
    explicit NetWatchLogModel(QWidget* window);
    ~NetWatchLogModel() override;

    /** Unregisters the subscriber of the client model attached before, then, for a client model,
     *  registers a new one with that node's validation notifications. Null detaches. */
    void setClientModel(ClientModel* client_model);
    ClientModel* clientModel() const { return m_client_model; }
    /** Whether a subscriber is registered. */
    bool isSubscribed() const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    /** Replaces the active search with `query` and fills `rows` with every matching row. */
    void search(const QString& query, QList<int>& rows);
    /** Ends the active search: new rows are no longer reported. */
    void clearSearch();
    bool hasSearch() const;

    /** Appends a transaction: one row per paying output, at most 256. Interface thread. */
    void LogTransaction(const CTransactionRef& tx);
    /** Appends a block: one row per paying output of its coinbase. Without `block` it is read
     *  from the block files; when that fails nothing is logged. Interface thread. */
    void LogBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block);

    /** The storage kind of row `row`'s slot (0 for a continuation row), for inspection. */
    uint32_t slotKind(int row) const;
    VorlaneUnit displayUnit() const { return m_display_unit; }

public Q_SLOTS:
    /** Redraws the amount header and column. */
    void updateDisplayUnit();
    /** The unit of the Amount column and of amount searches. */
    void setDisplayUnit(VorlaneUnit unit);
    /** The font of the Amount column. */
    void setMoneyFont(const QFont& font);

Q_SIGNALS:
    /** Rows appended since the search began that match it. */
    void moreSearchResults(QList<int> rows);

protected:
    /** For the sample model of the window's column widths: no window. */
    struct NoWindow {};
    explicit NetWatchLogModel(NoWindow);

private:
    friend class NetWatchValidationInterface;

    /** The slot of row `row`. */
    LogEntry& slotAt(int row) EXCLUSIVE_LOCKS_REQUIRED(m_log_mutex);
    const LogEntry& slotAt(int row) const EXCLUSIVE_LOCKS_REQUIRED(m_log_mutex);
    /** The row holding the entry that owns row `row`, and `row`'s offset from it. */
    int entryForRow(int row, int& offset) const EXCLUSIVE_LOCKS_REQUIRED(m_log_mutex);
    void addEntry(LogEntry entry, int count);
    void logAppend(LogEntry entry, int row) EXCLUSIVE_LOCKS_REQUIRED(m_log_mutex);
    QVariant displayText(int row, int column) const EXCLUSIVE_LOCKS_REQUIRED(m_log_mutex);
    QVariant transactionText(const CTransactionRef& tx, int offset, int column) const;
    QVariant blockText(const CBlockIndex& index, int offset, int column) const;
    /** The block of `index` read from the block files, or nothing. */
    std::optional<CBlock> readBlock(const CBlockIndex& index) const;
    const QPalette& windowPalette() const;

    /** Drops the subscriber (its OnUnregister). */
    void releaseSubscriber();
    /** Runs a queued delivery unless subscriber `generation` was released meanwhile. */
    bool deliveryCurrent(uint64_t generation) const;
    void unregisterSubscriber(std::shared_ptr<NetWatchValidationInterface> subscriber, ClientModel* client_model);

    QWidget* const m_window;
    ClientModel* m_client_model{nullptr};
    std::shared_ptr<NetWatchValidationInterface> m_subscriber GUARDED_BY(m_log_mutex);
    mutable RecursiveMutex m_log_mutex;
    std::vector<LogEntry> m_entries GUARDED_BY(m_log_mutex);
    int m_logpos GUARDED_BY(m_log_mutex){0};
    int m_logskip GUARDED_BY(m_log_mutex){0};
    std::unique_ptr<NetWatchSearch> m_search GUARDED_BY(m_log_mutex);
    uint64_t m_generation GUARDED_BY(m_log_mutex){0};      //!< the registered subscriber's number, 0 when none
    uint64_t m_last_generation GUARDED_BY(m_log_mutex){0}; //!< the last number given out
    //! The last time text and its minute: the text shows minutes, and formatting a local time
    //! reads the time-zone file, so rows of one minute share one text.
    mutable int64_t m_time_text_minute GUARDED_BY(m_log_mutex){-1};
    mutable QString m_time_text GUARDED_BY(m_log_mutex);
    VorlaneUnit m_display_unit{VorlaneUnit::COIN};
    std::optional<QFont> m_money_font;
};

/** Measures the window's columns: two rows of the widest texts each column shows. */
class NetWatchLogTestModel : public NetWatchLogModel
{
    Q_OBJECT

public:
    NetWatchLogTestModel();
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
};

#endif
