/*
 * Keeps a bounded log of mempool transactions and connected blocks and presents it as a
 * five-column table. Node callbacks reach NetWatchValidationInterface, which queues them to the
 * model's thread; LogTransaction and LogBlock then size an entry and addEntry stores it in a ring
 * buffer. An entry takes one row per paying output: the first row holds the data, the rows after
 * it are empty slots that resolve back to it when drawn. A running search is kept so that new
 * entries are tested as they arrive. m_log_mutex guards ring, subscriber and search, and methods
 * take it again while holding it, so it must allow nested locking.
 */
#include <qt/netwatch.h>

#include <interfaces/node.h>
#include <kernel/chain.h>
#include <node/context.h>
#include <node/validation_signals.h>
#include <primitives/block.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <script/addresstype.h>
#include <script/key_io.h>
#include <script/script.h>
#include <util/time.h>

#include <QApplication>
#include <QDateTime>
#include <QPalette>
#include <QRegularExpression>
#include <QWidget>

#include <algorithm>
#include <cassert>

// ---- The subscriber ----------------------------------------------------------------------------

/** Registered with the hub by shared pointer, so a delivery in progress keeps it alive after the
 *  model dropped its reference. Its model outlives every delivery: the model unregisters it
 *  (which waits for running deliveries) before it is destroyed. */
class NetWatchValidationInterface : public CValidationInterface
{
public:
    NetWatchValidationInterface(NetWatchLogModel& model, uint64_t generation) : m_model{&model}, m_generation{generation} {}

    // Copies what the queued call needs into locals instead of capturing this, because the
    // subscriber may be gone when the call runs. With the model as context object, Qt drops the
    // call if the model is destroyed first.
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& info, uint64_t /*mempool_sequence*/) override
    {
        NetWatchLogModel* model = m_model;
        const uint64_t generation = m_generation;
        CTransactionRef tx = info.m_tx;
        QMetaObject::invokeMethod(
            model, [model, generation, tx = std::move(tx)] {
                // Tested when the call runs, not when it is queued: the client model may have been
                // detached or replaced in between.
                if (model->deliveryCurrent(generation)) model->LogTransaction(tx);
            },
            Qt::QueuedConnection);
    }

    // The block travels as a shared pointer and so stays alive in the queue; the index is a plain
    // pointer and must remain valid until the call has run.
    void BlockConnected(ChainstateRole /*role*/, const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override
    {
        NetWatchLogModel* model = m_model;
        const uint64_t generation = m_generation;
        QMetaObject::invokeMethod(
            model, [model, generation, index, block] {
                if (model->deliveryCurrent(generation)) model->LogBlock(index, block);
            },
            Qt::QueuedConnection);
    }

    void OnUnregister() override { m_model->releaseSubscriber(); }

private:
    NetWatchLogModel* const m_model;
    // Number of the attachment this subscriber was made for; 0 is reserved for no attachment.
    const uint64_t m_generation;
};

namespace {

/** Whether `out` is shown: every output but a zero-value OP_RETURN. */
bool IsPayingOutput(const CTxOut& out)
{
    // The empty check protects the access to the first opcode. An OP_RETURN output that carries
    // value still counts, and is shown as burned.
    return !(out.nValue == 0 && !out.scriptPubKey.empty() && out.scriptPubKey[0] == OP_RETURN);
}

// May be 0; addEntry raises that to one row, and CountedOutput then supplies the first output for
// it.
int CountPayingOutputs(const CTransaction& tx)
{
    return static_cast<int>(std::count_if(tx.vout.begin(), tx.vout.end(), IsPayingOutput));
}

/** The n-th paying output; the first output when there is none; null without outputs. */
const CTxOut* CountedOutput(const CTransaction& tx, int n)
{
    for (const CTxOut& out : tx.vout) {
        // The counter drops only on paying outputs, thanks to the short circuit. For outputs A,
        // zero-value OP_RETURN, B and n = 1, A lowers it to 0, the OP_RETURN leaves it alone and B
        // is returned.
        if (IsPayingOutput(out) && n-- == 0) return &out;
    }
    return tx.vout.empty() ? nullptr : &tx.vout.front();
}

const QString& SampleAddress()
{
    // 3 + 59 = 62 characters, the same length up to which NetWatchSearch tries a query on
    // addresses.
    static const QString address = QStringLiteral("hm1") + QString(59, QLatin1Char('x'));
    return address;
}

} // namespace

// ---- LogEntry ----------------------------------------------------------------------------------

QString LogEntry::LogEntryTypeAbbreviation(Type type)
{
    if (type == Block) return QObject::tr("Blk", "Tx Watch: Block type abbreviation");
    return QObject::tr("Txn", "Tx Watch: Transaction type abbreviation");
}

// Packs the kind above the low TIME_BITS bits of the time in one header word; fullTime() rebuilds
// the rest. The index is referred to, not owned.
LogEntry::LogEntry(int64_t time, const CBlockIndex* index) : m_record{std::make_unique<Record>()}
{
    m_record->header = (KIND_BLOCK << TIME_BITS) | (static_cast<uint32_t>(time) & TIME_MASK);
    m_record->payload = index;
}

// A weak entry does not keep the transaction alive: its own strong reference ends with the
// parameter, and the row loses its contents once the other owners let go.
LogEntry::LogEntry(int64_t time, CTransactionRef tx, bool weak) : m_record{std::make_unique<Record>()}
{
    m_record->header = ((weak ? KIND_WEAK_TX : KIND_STRONG_TX) << TIME_BITS) | (static_cast<uint32_t>(time) & TIME_MASK);
    if (weak) {
        m_record->payload = std::weak_ptr<const CTransaction>{tx};
    } else {
        m_record->payload = std::move(tx);
    }
}

LogEntry& LogEntry::operator=(const LogEntry& other)
{
    // Without this check a self-assignment would clear the record before init() could copy it.
    if (this != &other) {
        clear();
        init(other);
    }
    return *this;
}

// Makes a separate record, so weakening one copy leaves the other strong; the transaction itself
// is shared. From an empty entry nothing is copied, which is why assignment clears first.
void LogEntry::init(const LogEntry& other)
{
    if (other.m_record) m_record = std::make_unique<Record>(*other.m_record);
}

bool LogEntry::isExpired() const
{
    if (kind() != KIND_WEAK_TX) return false;
    return std::get<std::weak_ptr<const CTransaction>>(m_record->payload).expired();
}

// Can return null even right after isExpired() said false, since another thread may drop the last
// reference in between. Callers have to test the result.
CTransactionRef LogEntry::transaction() const
{
    switch (kind()) {
    case KIND_STRONG_TX: return std::get<CTransactionRef>(m_record->payload);
    case KIND_WEAK_TX: return std::get<std::weak_ptr<const CTransaction>>(m_record->payload).lock();
    default: return nullptr;
    }
}

const CBlockIndex* LogEntry::blockIndex() const
{
    return kind() == KIND_BLOCK ? std::get<const CBlockIndex*>(m_record->payload) : nullptr;
}

// Does nothing to blocks, empty slots and entries that are already weak, so logAppend can call it
// on whatever slot it meets.
void LogEntry::weaken()
{
    if (kind() != KIND_STRONG_TX) return;
    // The weak pointer must exist before the payload is replaced, because the replacement releases
    // the strong reference and may free the transaction.
    std::weak_ptr<const CTransaction> weak{std::get<CTransactionRef>(m_record->payload)};
    m_record->payload = std::move(weak);
    // Or-ing can only add bits, so this relies on the bits of KIND_STRONG_TX being contained in
    // KIND_WEAK_TX.
    m_record->header |= KIND_WEAK_TX << TIME_BITS;
}

int64_t LogEntry::fullTime(int64_t now) const
{
    if (!m_record) return 0;
    // Takes the high bits from now and steps back one span if the result lies in the future. With
    // 4 time bits, for illustration, 30 is stored as 14; at now = 33 that gives 32 + 14 = 46, and
    // minus 16 is 30 again. It holds only for entries younger than one span.
    const int64_t stored = m_record->header & TIME_MASK;
    int64_t time = (now & ~static_cast<int64_t>(TIME_MASK)) | stored;
    if (time > now) time -= int64_t{1} << TIME_BITS;
    return time;
}

// ---- NetWatchSearch ----------------------------------------------------------------------------

NetWatchSearch::NetWatchSearch(const QString& query, VorlaneUnit unit) : m_query{query}
{
    // The query is classified once here so that matchesRow can skip columns it cannot match. The
    // type pattern takes the beginnings of "Txn" and "Blk" in either case, such as "t" or "Bl".
    static const QRegularExpression type_pattern{QStringLiteral("^(T(xn?)?|B(lk?)?)$"), QRegularExpression::CaseInsensitiveOption};
    static const QRegularExpression id_pattern{QStringLiteral("^[\\da-f]+$"), QRegularExpression::CaseInsensitiveOption};
    m_match_type = query.size() <= 3 && type_pattern.match(query).hasMatch();
    m_match_id = query.size() <= 64 && id_pattern.match(query).hasMatch();
    m_match_address = query.size() <= 62;
    CAmount amount{0};
    // Parsing only decides whether amounts are worth testing. The comparison itself is on text, so
    // a query of "0.5" also finds "10.50".
    m_match_amount = VorlaneUnits::parseAmount(unit, query, &amount) && amount >= 0 && amount <= VorlaneUnits::maxAmount();
}

// Compares with the display text from data(), so a hit is something the table shows. Address and
// Amount come last: for a block each of them reads the block from storage.
bool NetWatchSearch::matchesRow(const NetWatchLogModel& model, int row) const
{
    const auto text = [&](int column) { return model.data(model.index(row, column), Qt::DisplayRole).toString(); };
    if (text(NetWatchLogModel::Time).contains(m_query, Qt::CaseSensitive)) return true;
    if (m_match_type && text(NetWatchLogModel::Type).contains(m_query, Qt::CaseInsensitive)) return true;
    if (m_match_id && text(NetWatchLogModel::Id).contains(m_query, Qt::CaseInsensitive)) return true;
    if (m_match_address && text(NetWatchLogModel::Address).contains(m_query, Qt::CaseInsensitive)) return true;
    if (m_match_amount && text(NetWatchLogModel::Amount).contains(m_query, Qt::CaseSensitive)) return true;
    return false;
}

// ---- NetWatchLogModel --------------------------------------------------------------------------

NetWatchLogModel::NetWatchLogModel(QWidget* window) : QAbstractTableModel{window}, m_window{window} {}

// Without a window the colours come from the application palette; the test model is built this
// way.
NetWatchLogModel::NetWatchLogModel(NoWindow) : QAbstractTableModel{nullptr}, m_window{nullptr} {}

NetWatchLogModel::~NetWatchLogModel()
{
    std::shared_ptr<NetWatchValidationInterface> subscriber;
    {
        LOCK(m_log_mutex);
        // Taken out under the lock so that one caller alone gets to unregister it: if
        // releaseSubscriber() was faster, the pointer is null and nothing is left to do.
        subscriber = std::move(m_subscriber);
        m_generation = 0;
    }
    // Outside the lock: unregistering waits for deliveries in progress, and a shutdown that
    // unregisters everyone on another thread would take the lock in OnUnregister.
    if (subscriber) unregisterSubscriber(std::move(subscriber), m_client_model);
}

void NetWatchLogModel::unregisterSubscriber(std::shared_ptr<NetWatchValidationInterface> subscriber, ClientModel* client_model)
{
    // A subscriber exists only between attaching and detaching a client model, so one must be
    // given here and must still be alive.
    assert(client_model);
    node::NodeContext* context = client_model->node().context();
    assert(context && context->validation_signals);
    std::shared_ptr<CValidationInterface> base{std::move(subscriber)};
    context->validation_signals->UnregisterSharedInterface(base);
}

// Detaches fully from the old client model before attaching the new one. Null only detaches, after
// which amounts fall back to raw integers and the title to the COIN unit.
void NetWatchLogModel::setClientModel(ClientModel* client_model)
{
    if (m_client_model) {
        std::shared_ptr<NetWatchValidationInterface> subscriber;
        {
            LOCK(m_log_mutex);
            subscriber = std::move(m_subscriber);
            // Calls already queued carry the old number and are ignored from here on.
            m_generation = 0;
        }
        if (subscriber) unregisterSubscriber(std::move(subscriber), m_client_model);
        // Otherwise unit and font changes of the former options would still reach this model.
        if (OptionsModel* options = m_client_model->optionsModel()) disconnect(options, nullptr, this, nullptr);
    }
    // Only now, because unregistering above still needs the old client model.
    m_client_model = client_model;
    if (!client_model) {
        updateDisplayUnit();
        return;
    }
    // Amounts follow the chosen unit and money font for as long as this client model is attached.
    if (OptionsModel* options = client_model->optionsModel()) {
        connect(options, &OptionsModel::displayUnitChanged, this, &NetWatchLogModel::setDisplayUnit);
        connect(options, &OptionsModel::fontForMoneyChanged, this, &NetWatchLogModel::setMoneyFont);
        setDisplayUnit(options->getDisplayUnit());
        setMoneyFont(options->moneyFont());
    }
    node::NodeContext* context = client_model->node().context();
    assert(context && context->validation_signals);
    std::shared_ptr<NetWatchValidationInterface> subscriber;
    {
        LOCK(m_log_mutex);
        // A fresh number for each attachment: a call queued under 1 is refused once the model is
        // attached again as 2. It is set before registration, so the very first delivery is
        // already accepted.
        m_generation = ++m_last_generation;
        subscriber = std::make_shared<NetWatchValidationInterface>(*this, m_generation);
        m_subscriber = subscriber;
    }
    // Done outside the lock, as with unregistering; the local pointer keeps the subscriber alive
    // even if m_subscriber is reset meanwhile.
    context->validation_signals->RegisterSharedInterface(subscriber);
    updateDisplayUnit();
}

bool NetWatchLogModel::isSubscribed() const
{
    LOCK(m_log_mutex);
    return m_subscriber != nullptr;
}

// Reached through OnUnregister, also when the node unregisters everyone by itself. The client
// model stays attached, but nothing more is logged.
void NetWatchLogModel::releaseSubscriber()
{
    LOCK(m_log_mutex);
    m_subscriber.reset();
    m_generation = 0;
}

bool NetWatchLogModel::deliveryCurrent(uint64_t generation) const
{
    LOCK(m_log_mutex);
    return generation != 0 && generation == m_generation && m_client_model;
}

int NetWatchLogModel::rowCount(const QModelIndex& /*parent*/) const
{
    LOCK(m_log_mutex);
    // Slots removed from the front stay in the ring until they are reused; m_logskip counts them
    // and they are no longer rows.
    return static_cast<int>(m_entries.size()) - m_logskip;
}

int NetWatchLogModel::columnCount(const QModelIndex& /*parent*/) const { return 5; }

QVariant NetWatchLogModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case Time: return tr("Time", "NetWatch: Time header");
    case Type: return tr("Type", "NetWatch: Type header");
    case Id: return tr("Id", "NetWatch: Block hash / Txid header");
    case Address: return tr("Address", "NetWatch: Address header");
    case Amount: return VorlaneUnits::amountColumnTitle(m_client_model ? m_display_unit : VorlaneUnit::COIN);
    default: return {};
    }
}

// Maps a row to its ring slot: with 10 slots and m_logpos 7, row 5 is slot 12 % 10 = 2. The caller
// holds the lock and ensures the ring is not empty, as the modulo would otherwise divide by zero.
LogEntry& NetWatchLogModel::slotAt(int row)
{
    return m_entries[static_cast<size_t>((m_logpos + row) % static_cast<int>(m_entries.size()))];
}

const LogEntry& NetWatchLogModel::slotAt(int row) const
{
    return m_entries[static_cast<size_t>((m_logpos + row) % static_cast<int>(m_entries.size()))];
}

uint32_t NetWatchLogModel::slotKind(int row) const
{
    LOCK(m_log_mutex);
    if (row < 0 || row >= rowCount()) return 0;
    return slotAt(row).kind();
}

int NetWatchLogModel::entryForRow(int row, int& offset) const
{
    // Walks up to the row that holds the data. If rows 4 and 5 are empty and 3 is not, row 5 gives
    // owner 3 and offset 2, and the offset picks the output to show. addEntry never leaves a
    // partial entry at the top, so the walk ends at a real owner.
    int owner = row;
    while (owner > 0 && slotAt(owner).empty()) --owner;
    offset = row - owner;
    return owner;
}

const QPalette& NetWatchLogModel::windowPalette() const
{
    if (m_window) return m_window->palette();
    // Static because a reference is returned; the application palette is read at the first use
    // only.
    static const QPalette fallback = QApplication::palette();
    return fallback;
}

QVariant NetWatchLogModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid()) return {};
    const int row = index.row();
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole: {
        LOCK(m_log_mutex);
        if (row < 0 || row >= rowCount() || column < 0 || column > Amount) return {};
        return displayText(row, column);
    }
    case Qt::ToolTipRole: {
        // The window may be too narrow for a whole hash or address: the tooltip has it.
        if (column != Id && column != Address) return {};
        LOCK(m_log_mutex);
        if (row < 0 || row >= rowCount()) return {};
        return displayText(row, column);
    }
    case Qt::FontRole:
        if (column == Id) return GUIUtil::MonospaceFont(/*use_embedded_font=*/false);
        if (column == Amount && m_client_model && m_money_font) return *m_money_font;
        return {};
    case Qt::TextAlignmentRole:
        if (column == Amount) return QVariant{int(Qt::AlignRight | Qt::AlignVCenter)};
        return {};
    case Qt::BackgroundRole: {
        // A cell without text is filled with the text colour. This marks contents that are gone,
        // such as a released transaction or a block that cannot be read.
        if (data(index, Qt::DisplayRole).toString().isEmpty()) {
            return windowPalette().brush(QPalette::WindowText);
        }
        LOCK(m_log_mutex);
        if (row < 0 || row >= rowCount()) return {};
        int offset{0};
        // Asks the owning entry, so the continuation rows of a block are shaded like its first
        // row.
        if (slotAt(entryForRow(row, offset)).isTransaction()) return {};
        return windowPalette().brush(QPalette::AlternateBase);
    }
    case Qt::ForegroundRole: {
        if (column > Id) return {};
        LOCK(m_log_mutex);
        // Only continuation rows go on from here: their Time, Type and Id repeat the owner's and
        // are drawn at half opacity. Row 0 is always an owner.
        if (row <= 0 || row >= rowCount() || !slotAt(row).empty()) return {};
        QBrush brush = windowPalette().brush(QPalette::WindowText);
        QColor colour = brush.color();
        colour.setAlpha(colour.alpha() / 2);
        brush.setColor(colour);
        return brush;
    }
    default: return {};
    }
}

// The caller holds the lock and has checked the range; the cached time text is protected by that
// same lock.
QVariant NetWatchLogModel::displayText(int row, int column) const
{
    int offset{0};
    const LogEntry& entry = slotAt(entryForRow(row, offset));
    if (entry.empty()) return {};
    if (column == Time) {
        const int64_t time = entry.fullTime(GetTimeSeconds());
        // Rounds down for negative times too: -1 and -60 give minute -1, -61 gives -2. Plain
        // division would put -1 and 1 in the same minute and reuse the wrong text. The cache
        // requires that the text shows nothing finer than minutes.
        const int64_t minute = time >= 0 ? time / 60 : (time - 59) / 60;
        if (minute != m_time_text_minute) {
            m_time_text = GUIUtil::DateTimeText(time);
            m_time_text_minute = minute;
        }
        return m_time_text;
    }
    if (const CBlockIndex* index = entry.blockIndex()) return blockText(*index, offset, column);
    // Answered before the expiry test, so an expired transaction keeps its Time and Type while the
    // other cells become empty.
    if (column == Type) return LogEntry::LogEntryTypeAbbreviation(LogEntry::Transaction);
    if (entry.isExpired()) return {};
    CTransactionRef tx = entry.transaction();
    if (!tx) return {};
    return transactionText(tx, offset, column);
}

QVariant NetWatchLogModel::transactionText(const CTransactionRef& tx, int offset, int column) const
{
    switch (column) {
    case Type: return LogEntry::LogEntryTypeAbbreviation(LogEntry::Transaction);
    case Id: return QString::fromStdString(tx->GetHash().GetHex());
    case Address: {
        const CTxOut* out = CountedOutput(*tx, offset);
        if (!out) return {};
        // A zero-value OP_RETURN can get here as the fallback output; it is not a burn and goes on
        // to the destination test.
        if (!out->scriptPubKey.empty() && out->scriptPubKey[0] == OP_RETURN && out->nValue > 0) {
            return tr("(Burn)", "Tx Watch: Provably burned value in transaction");
        }
        CTxDestination dest;
        if (ExtractDestination(out->scriptPubKey, dest)) return QString::fromStdString(DestinationToAddress(dest));
        return tr("(Unknown)", "Tx Watch: Unknown transaction output type");
    }
    case Amount: {
        const CTxOut* out = CountedOutput(*tx, offset);
        if (!out) return {};
        if (!m_client_model) return QVariant{static_cast<qlonglong>(out->nValue)};
        return VorlaneUnits::formatAmount(m_display_unit, out->nValue, /*plus_sign=*/false,
                                          VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS, /*justify=*/false);
    }
    default: return {};
    }
}

std::optional<CBlock> NetWatchLogModel::readBlock(const CBlockIndex& index) const
{
    // Without a client model there is no node to read from, which callers treat like a missing
    // block.
    if (!m_client_model) return std::nullopt;
    return m_client_model->node().readStoredBlock(index);
}

QVariant NetWatchLogModel::blockText(const CBlockIndex& index, int offset, int column) const
{
    switch (column) {
    case Type: return LogEntry::LogEntryTypeAbbreviation(LogEntry::Block);
    case Id: return QString::fromStdString(index.GetBlockHash().GetHex());
    case Address:
    case Amount: {
        // Read again for every cell: nothing is cached, so pruning shows at once.
        std::optional<CBlock> block = readBlock(index);
        if (!block || block->vtx.empty()) return {};
        // Rows of a block stand for the outputs of its first transaction, the same one LogBlock
        // counts, so the offsets agree.
        return transactionText(block->vtx.front(), offset, column);
    }
    default: return {};
    }
}

void NetWatchLogModel::updateDisplayUnit()
{
    Q_EMIT headerDataChanged(Qt::Horizontal, Amount, Amount);
    const int rows = rowCount();
    // An empty table has no last row to name, so only the header is refreshed.
    if (rows > 0) Q_EMIT dataChanged(index(0, Amount), index(rows - 1, Amount));
}

void NetWatchLogModel::setDisplayUnit(VorlaneUnit unit)
{
    m_display_unit = unit;
    updateDisplayUnit();
}

void NetWatchLogModel::setMoneyFont(const QFont& font)
{
    m_money_font = font;
    updateDisplayUnit();
}

void NetWatchLogModel::search(const QString& query, QList<int>& rows)
{
    auto search = std::make_unique<NetWatchSearch>(query, m_client_model ? m_display_unit : VorlaneUnit::COIN);
    LOCK(m_log_mutex);
    // Kept after the scan so that addEntry can test later entries against the same query.
    m_search = std::move(search);
    const bool every_row = m_search->testsEveryRow();
    bool carried{false};
    const int count = rowCount();
    for (int row = 0; row < count; ++row) {
        // Unless every row needs its own test, the owner's result is carried over its continuation
        // rows: a hit on row 4 with empty rows 5 and 6 reports all three. Row 0 is always tested,
        // so there is a result to carry. Hits are appended to the caller's list, which is not
        // cleared.
        if (every_row || row == 0 || !slotAt(row).empty()) carried = m_search->matchesRow(*this, row);
        if (carried) rows.append(row);
    }
}

void NetWatchLogModel::clearSearch()
{
    LOCK(m_log_mutex);
    m_search.reset();
}

bool NetWatchLogModel::hasSearch() const
{
    LOCK(m_log_mutex);
    return m_search != nullptr;
}

// Makes room at the front, appends the entry with its empty rows, then tests it against a running
// search. The lock is held throughout, including while views and slots react to the signals
// directly.
void NetWatchLogModel::addEntry(LogEntry entry, int count)
{
    LOCK(m_log_mutex);
    count = std::clamp(count, 1, MAX_ENTRY_ROWS);
    int rows = rowCount();
    if (rows + count > MAX_ROWS) {
        // With MAX_ROWS - 2 rows and 5 to add, 3 must go. The next line extends this to the end of
        // a partly removed entry, so its remaining rows do not lose their owner.
        int first_kept = rows + count - MAX_ROWS;
        while (first_kept < rows && slotAt(first_kept).empty()) ++first_kept;
        beginRemoveRows(QModelIndex(), 0, first_kept - 1);
        // Nothing is erased: the slots are only marked as skipped and the start moves past them.
        // Both values change between the begin and end calls, as Qt's row protocol requires.
        m_logskip += first_kept;
        m_logpos = (m_logpos + first_kept) % static_cast<int>(m_entries.size());
        endRemoveRows();
        rows = rowCount();
    }
    beginInsertRows(QModelIndex(), rows, rows + count - 1);
    logAppend(std::move(entry), rows);
    // The empty slots must follow their owner directly, since entryForRow finds it by walking up.
    for (int i = 1; i < count; ++i) logAppend(LogEntry{}, rows + i);
    endInsertRows();

    if (!m_search) return;
    QList<int> hits;
    // Otherwise the first row decides for the whole entry, the same rule as in search().
    if (m_search->testsEveryRow()) {
        for (int row = rows; row < rows + count; ++row) {
            if (m_search->matchesRow(*this, row)) hits.append(row);
        }
    } else if (m_search->matchesRow(*this, rows)) {
        for (int row = rows; row < rows + count; ++row) hits.append(row);
    }
    if (!hits.isEmpty()) Q_EMIT moreSearchResults(hits);
}

// Fills the ring by growing it to MAX_ROWS slots, then by reusing skipped ones. The row must be
// the one just past the current last row.
void NetWatchLogModel::logAppend(LogEntry entry, int row)
{
    if (m_entries.size() < static_cast<size_t>(MAX_ROWS)) {
        // While the ring grows, removed slots are exactly those before m_logpos; only then does a
        // slot pushed at the end line up with the new row.
        assert(m_logpos == m_logskip && "m_logpos == m_logskip");
        m_entries.push_back(std::move(entry));
    } else {
        assert(m_logskip && "m_logskip");
        // In a full ring, the slot after the last row is the oldest skipped one. Writing to it
        // uses up one skip, which makes it count as a row again.
        slotAt(row) = std::move(entry);
        --m_logskip;
    }
    // Exactly one slot leaves the newest STRONG_ROWS with each append, so one call is enough. Were
    // the limit 1000, appending row 1000 would weaken row 0. This bounds how many transactions the
    // log itself keeps in memory.
    if (row >= STRONG_ROWS) slotAt(row - STRONG_ROWS).weaken();
}

void NetWatchLogModel::LogTransaction(const CTransactionRef& tx)
{
    if (!tx) return;
    addEntry(LogEntry{GetTimeSeconds(), tx}, CountPayingOutputs(*tx));
}

void NetWatchLogModel::LogBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block)
{
    if (!index) return;
    std::shared_ptr<const CBlock> read = block;
    // The notification may come without a block; it is then read from storage, and nothing is
    // logged if that fails.
    if (!read) {
        std::optional<CBlock> stored = readBlock(*index);
        if (!stored) return;
        read = std::make_shared<const CBlock>(std::move(*stored));
    }
    // A block without transactions never connects; one read from damaged files logs nothing.
    if (read->vtx.empty()) return;
    // The entry stores only the index, so the block read here is not kept and blockText reads it
    // again when needed.
    addEntry(LogEntry{GetTimeSeconds(), index}, CountPayingOutputs(*read->vtx.front()));
}

// ---- NetWatchLogTestModel ----------------------------------------------------------------------

NetWatchLogTestModel::NetWatchLogTestModel() : NetWatchLogModel{NoWindow{}} {}

// Row 0 is a block and row 1 a transaction; data() supplies both from fixed texts and does not
// touch the ring.
int NetWatchLogTestModel::rowCount(const QModelIndex& /*parent*/) const { return 2; }

QVariant NetWatchLogTestModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() > 1) return {};
    if (role == Qt::FontRole) {
        if (index.column() == Id) return GUIUtil::MonospaceFont(/*use_embedded_font=*/false);
        return {};
    }
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
    // One character longer than the current time's text.
    case Time: return GUIUtil::DateTimeText(QDateTime::currentDateTime()) + QLatin1Char('4');
    case Type: return LogEntry::LogEntryTypeAbbreviation(index.row() == 0 ? LogEntry::Block : LogEntry::Transaction);
    // 64 characters, the length of a hash in hex.
    case Id: return QString(64, QLatin1Char('0'));
    case Address: return index.row() == 0 ? QString(35, QLatin1Char('W')) : SampleAddress();
    case Amount: return QStringLiteral("20000000.00000000");
    default: return {};
    }
}
