/*
 * Builds the transaction history page: a row of filter controls, a hidden date range row, the
 * table and its context menu. The constructor makes and connects the widgets without any data;
 * attachModel then places a TransactionFilterProxy between the table and the wallet's transaction
 * model. Filter controls pass their choice to that proxy, while menu actions read the first
 * selected row through the model's roles and hand its txid or address to the wallet, the clipboard
 * or a dialog. filterProxy and walletModel may be null, so the slots that use them check first.
 */
#include <qt/transactionview.h>

#include <common/change_type.h>
#include <interfaces/wallet.h>
#include <qt/addresstablemodel.h>
#include <qt/csvmodelwriter.h>
#include <qt/editaddressdialog.h>
#include <qt/guiutil_connect.h>
#include <qt/guiutil_desktop.h>
#include <qt/guiutil_dialogs.h>
#include <qt/guiutil_format.h>
#include <qt/guiutil_widgets.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/transactiondescdialog.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <qt/vorlaneunits.h>
#include <qt/walletmodel.h>

#include <QApplication>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDesktopServices>
#include <QDoubleValidator>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QSettings>
#include <QTableView>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// How long typing must pause before the search or amount filter runs.
constexpr int INPUT_DELAY_MS{200};
constexpr int STATUS_COLUMN_WIDTH{30};
constexpr int WATCHONLY_COLUMN_WIDTH{23};
constexpr int DATE_COLUMN_WIDTH{120};
constexpr int TYPE_COLUMN_WIDTH{113};
// Used twice: as the amount column's first width and as the lower limit given to the column fixer.
constexpr int AMOUNT_MINIMUM_COLUMN_WIDTH{120};
constexpr int MINIMUM_COLUMN_WIDTH{23};

// Written by the destructor and read by attachModel; a different key would discard the column
// layout users have saved.
const char* const HEADER_STATE_KEY{"TransactionViewHeaderState"};

// Stored as the item data of dateFilterBox. chooseDate treats everything from All up to but
// excluding Range as a choice dateBounds can answer, so a new choice of that kind must stand
// before Range.
enum DateChoice { All, Today, ThisWeek, ThisMonth, LastMonth, ThisYear, Range };

// Turns the hex text that TxIdRole delivers back into the hash the wallet calls take.
uint256 TxIdFromText(const QString& text)
{
    uint256 txid;
    txid.SetFromHex(text.toStdString());
    return txid;
}

} // namespace

// The widgets get this view or one of its children as parent, so Qt deletes them with it. The
// slots connected here can fire before a model is attached, which is why the filter slots test
// filterProxy.
TransactionView::TransactionView(const PlatformStyle* platform_style, QWidget* parent)
    : QWidget(parent), platformStyle{platform_style}
{
    setContentsMargins(0, 0, 0, 0);
    const bool extra{platformStyle->wideSpacing()};

    auto* filter_row{new QHBoxLayout};
    filter_row->setContentsMargins(0, 0, 0, 0);
    filter_row->setSpacing(extra ? 5 : 0);
    filter_row->addSpacing(extra ? 26 : 23);

    watchOnlyFilterBox = new QComboBox(this);
    watchOnlyFilterBox->setFixedWidth(24);
    // Item positions matter here: changeEvent replaces the icons of items 1 and 2 by index.
    watchOnlyFilterBox->addItem("", TransactionFilterProxy::WatchOnlyAny);
    watchOnlyFilterBox->addItem(platformStyle->MonochromeIcon(":/icons/eye_plus"), "", TransactionFilterProxy::WatchOnlyOnly);
    watchOnlyFilterBox->addItem(platformStyle->MonochromeIcon(":/icons/eye_minus"), "", TransactionFilterProxy::WatchOnlyExcluded);
    filter_row->addWidget(watchOnlyFilterBox);

    dateFilterBox = new QComboBox(this);
    dateFilterBox->setFixedWidth(extra ? 121 : 120);
    // chooseDate reads the item data, not the position or the translated text, so items can be
    // reordered or reworded freely.
    dateFilterBox->addItem(tr("All"), All);
    dateFilterBox->addItem(tr("Today"), Today);
    dateFilterBox->addItem(tr("This week"), ThisWeek);
    dateFilterBox->addItem(tr("This month"), ThisMonth);
    dateFilterBox->addItem(tr("Last month"), LastMonth);
    dateFilterBox->addItem(tr("This year"), ThisYear);
    dateFilterBox->addItem(tr("Range…"), Range);
    filter_row->addWidget(dateFilterBox);

    typeFilterBox = new QComboBox(this);
    typeFilterBox->setFixedWidth(extra ? 121 : 120);
    // Each item carries a bit mask of record kinds, with several kinds joined by OR, so one entry
    // can cover both the address and the other form of receiving or sending. A new record kind
    // shows up under a specific entry only when its bit is added to a mask here.
    typeFilterBox->addItem(tr("All"), TransactionFilterProxy::ANY_KIND);
    typeFilterBox->addItem(tr("Received with"), TransactionFilterProxy::kindBit(TransactionRecord::ReceivedWithAddress) |
                                                    TransactionFilterProxy::kindBit(TransactionRecord::ReceivedFromOther));
    typeFilterBox->addItem(tr("Sent to"), TransactionFilterProxy::kindBit(TransactionRecord::SentToAddress) |
                                              TransactionFilterProxy::kindBit(TransactionRecord::SentToOther));
    typeFilterBox->addItem(tr("Mined"), TransactionFilterProxy::kindBit(TransactionRecord::Mined));
    typeFilterBox->addItem(tr("Other"), TransactionFilterProxy::kindBit(TransactionRecord::Unclassified));
    filter_row->addWidget(typeFilterBox);

    searchField = new QLineEdit(this);
    searchField->setPlaceholderText(tr("Enter address, transaction id, or label to search"));
    filter_row->addWidget(searchField);

    minAmountField = new QLineEdit(this);
    minAmountField->setPlaceholderText(tr("Min amount"));
    minAmountField->setFixedWidth(extra ? 97 : 100);
    auto* amount_validator{new QDoubleValidator(0, 1e20, 8, this)};
    // The C locale fixes the point as decimal separator whatever the system's language, and group
    // separators are refused, so "1,000" cannot be taken for a thousand or for one.
    QLocale amount_locale(QLocale::C);
    amount_locale.setNumberOptions(QLocale::RejectGroupSeparator);
    amount_validator->setLocale(amount_locale);
    minAmountField->setValidator(amount_validator);
    filter_row->addWidget(minAmountField);

    // Each change of text restarts the single-shot timer, so filtering runs once per pause and not
    // once per key. Four keys typed 100 ms apart lead to one pass, 200 ms after the last.
    auto* amount_delay{new QTimer(this)};
    amount_delay->setSingleShot(true);
    amount_delay->setInterval(INPUT_DELAY_MS);
    amount_delay->setObjectName("amountInputDelay");
    auto* search_delay{new QTimer(this)};
    search_delay->setSingleShot(true);
    search_delay->setInterval(INPUT_DELAY_MS);
    search_delay->setObjectName("searchInputDelay");

    auto* page{new QVBoxLayout(this)};
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addLayout(filter_row);
    page->addWidget(createDateRangeWidget());
    historyTable = new QTableView(this);
    historyTable->setObjectName("transactionView");
    page->addWidget(historyTable);

    // Leaves the width of the vertical scroll bar free at the end of the filter row so that the
    // fields line up with the columns. This works because the bar is set to be always shown, so
    // the space it takes does not change.
    filter_row->addSpacing(historyTable->verticalScrollBar()->sizeHint().width() + (extra ? 2 : 0));
    historyTable->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    historyTable->setTabKeyNavigation(false);
    // Makes the table emit customContextMenuRequested, to which contextualMenu is connected, in
    // place of handling the menu event itself.
    historyTable->setContextMenuPolicy(Qt::CustomContextMenu);
    // Lets eventFilter see the table's key presses and its enabled changes before the table does.
    historyTable->installEventFilter(this);

    rowMenu = new QMenu(this);
    rowMenu->setObjectName("contextMenu");
    // The address, label, fee and abandon actions are kept in members because contextualMenu
    // enables or disables them for the selected row.
    copyAddressItem = rowMenu->addAction(tr("&Copy address"), this, &TransactionView::copyAddress);
    copyLabelItem = rowMenu->addAction(tr("Copy &label"), this, &TransactionView::copyLabel);
    rowMenu->addAction(tr("Copy &amount"), this, &TransactionView::copyAmount);
    rowMenu->addAction(tr("Copy transaction &ID"), this, &TransactionView::copyTxID);
    rowMenu->addAction(tr("Copy &raw transaction"), this, &TransactionView::copyTxHex);
    rowMenu->addAction(tr("Copy full transaction &details"), this, &TransactionView::copyTxPlainText);
    rowMenu->addAction(tr("&Show transaction details"), this, &TransactionView::showDetails);
    rowMenu->addSeparator();
    feeBumpAction = rowMenu->addAction(tr("Increase transaction &fee"));
    feeBumpAction->setObjectName("bumpFeeAction");
    GUIUtil::ExceptionSafeConnect(feeBumpAction, &QAction::triggered, this, &TransactionView::bumpFee);
    abandonTxAction = rowMenu->addAction(tr("A&bandon transaction"), this, &TransactionView::abandonTx);
    rowMenu->addAction(tr("&Edit address label"), this, &TransactionView::editLabel);

    connect(dateFilterBox, qOverload<int>(&QComboBox::activated), this, &TransactionView::chooseDate);
    connect(typeFilterBox, qOverload<int>(&QComboBox::activated), this, &TransactionView::chooseType);
    connect(watchOnlyFilterBox, qOverload<int>(&QComboBox::activated), this, &TransactionView::chooseWatchonly);
    connect(minAmountField, &QLineEdit::textChanged, amount_delay, qOverload<>(&QTimer::start));
    connect(amount_delay, &QTimer::timeout, this, &TransactionView::changedAmount);
    connect(searchField, &QLineEdit::textChanged, search_delay, qOverload<>(&QTimer::start));
    connect(search_delay, &QTimer::timeout, this, &TransactionView::changedSearch);
    // The table's signal is passed on as this view's own signal of the same name, and the details
    // dialog hangs on that one, so other listeners can follow double clicks without knowing the
    // table.
    connect(historyTable, &QTableView::doubleClicked, this, &TransactionView::doubleClicked);
    connect(historyTable, &QTableView::customContextMenuRequested, this, &TransactionView::contextualMenu);
    connect(this, &TransactionView::doubleClicked, this, &TransactionView::showDetails);
    // Direct, so the new transaction is already selected when the emit in bumpFee returns.
    // qOverload picks the txid version from the two focusTransaction methods.
    connect(this, &TransactionView::bumpedFee, this, qOverload<const uint256&>(&TransactionView::focusTransaction), Qt::DirectConnection);
}

TransactionView::~TransactionView()
{
    QSettings settings;
    // All views share this one key, so the view destroyed last decides the layout the next one
    // starts with.
    settings.setValue(HEADER_STATE_KEY, historyTable->horizontalHeader()->saveState());
}

QWidget* TransactionView::createDateRangeWidget()
{
    rangeFrame = new QFrame(this);
    rangeFrame->setFrameShape(QFrame::Panel);
    rangeFrame->setFrameShadow(QFrame::Raised);
    rangeFrame->setContentsMargins(1, 1, 1, 1);
    auto* layout{new QHBoxLayout(rangeFrame)};
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addSpacing(23);
    layout->addWidget(new QLabel(tr("Range:"), rangeFrame));
    rangeStartEdit = new QDateTimeEdit(rangeFrame);
    rangeStartEdit->setDisplayFormat("dd/MM/yy");
    rangeStartEdit->setCalendarPopup(true);
    rangeStartEdit->setMinimumWidth(100);
    // The range starts as the past seven days up to today. Both editors are filled before their
    // signals are connected below, so these first values trigger no filtering.
    rangeStartEdit->setDate(QDate::currentDate().addDays(-7));
    layout->addWidget(rangeStartEdit);
    layout->addWidget(new QLabel(tr("to"), rangeFrame));
    rangeEndEdit = new QDateTimeEdit(rangeFrame);
    rangeEndEdit->setDisplayFormat("dd/MM/yy");
    rangeEndEdit->setCalendarPopup(true);
    rangeEndEdit->setMinimumWidth(100);
    rangeEndEdit->setDate(QDate::currentDate());
    layout->addWidget(rangeEndEdit);
    layout->addStretch();
    // Stays hidden until chooseDate sees the Range choice.
    rangeFrame->hide();
    connect(rangeStartEdit, &QDateTimeEdit::dateChanged, this, &TransactionView::dateRangeChanged);
    connect(rangeEndEdit, &QDateTimeEdit::dateChanged, this, &TransactionView::dateRangeChanged);
    return rangeFrame;
}

// A null model only clears walletModel: the actions that need the wallet then return early, while
// the table keeps the proxy it had.
void TransactionView::attachModel(WalletModel* model)
{
    walletModel = model;
    if (!model) return;

    filterProxy = new TransactionFilterProxy(this);
    filterProxy->setSourceModel(model->transactionTableModel());
    // New and changed rows are filtered and sorted into place as the source model reports them,
    // with no call from here.
    filterProxy->setDynamicSortFilter(true);
    filterProxy->setSortCaseSensitivity(Qt::CaseInsensitive);
    filterProxy->setFilterCaseSensitivity(Qt::CaseInsensitive);
    filterProxy->setSortRole(Qt::EditRole);

    historyTable->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Comes before the column settings below, since the header has no sections to size, hide or
    // restore until the table has a model.
    historyTable->setModel(filterProxy);
    historyTable->setAlternatingRowColors(true);
    historyTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    historyTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Enabling sorting sorts at once by the header's current indicator, so the indicator is set
    // first; the newest transactions then come out on top.
    historyTable->horizontalHeader()->setSortIndicator(TransactionTableModel::DateColumn, Qt::DescendingOrder);
    historyTable->setSortingEnabled(true);
    historyTable->verticalHeader()->hide();
    // Addresses (ML-DSA ones are about 70 characters) say most by both of their ends.
    historyTable->setItemDelegateForColumn(TransactionTableModel::LabelColumn, new GUIUtil::MiddleElideDelegate(historyTable));

    lastColumnFixer = new GUIUtil::TableViewLastColumnResizingFixer(historyTable, AMOUNT_MINIMUM_COLUMN_WIDTH, MINIMUM_COLUMN_WIDTH, this);

    QSettings settings;
    // Fails when nothing usable is stored, as on a first start, and then the default widths apply.
    // The label column gets none here because the fixer stretches it in resizeEvent.
    if (!historyTable->horizontalHeader()->restoreState(settings.value(HEADER_STATE_KEY).toByteArray())) {
        historyTable->setColumnWidth(TransactionTableModel::StatusColumn, STATUS_COLUMN_WIDTH);
        historyTable->setColumnWidth(TransactionTableModel::WatchOnlyColumn, WATCHONLY_COLUMN_WIDTH);
        // At least the usual 120 pixels, wider where the font needs it, so that a fresh layout cuts
        // no date; a width the user chose (the stored state) is kept as it is.
        historyTable->setColumnWidth(TransactionTableModel::DateColumn, GUIUtil::DateColumnWidth(*historyTable, DATE_COLUMN_WIDTH));
        historyTable->setColumnWidth(TransactionTableModel::TypeColumn, TYPE_COLUMN_WIDTH);
        historyTable->setColumnWidth(TransactionTableModel::AmountColumn, AMOUNT_MINIMUM_COLUMN_WIDTH);
    }

    if (OptionsModel* options{model->optionsModel()}) {
        // Only templates that name a host become items: anything else is not a link at all.
        bool first{true};
        // The option holds several templates separated by a bar. Empty parts are dropped and
        // blanks around a template are trimmed, so a trailing bar adds no item.
        for (const QString& part : options->getOption(OptionsModel::ThirdPartyTxUrls).toString().split("|", Qt::SkipEmptyParts)) {
            const QString url{part.trimmed()};
            // An entry without a scheme parses as a bare path and has no host. Of two templates
            // where one lacks its scheme, only the other gets a menu item.
            const QString host{QUrl(url, QUrl::StrictMode).host()};
            if (host.isEmpty()) continue;
            // The separator is added with the first accepted template, so a list without usable
            // ones leaves the menu as it was.
            if (first) {
                rowMenu->addSeparator();
                first = false;
            }
            // The template is captured by value because url ends with this loop pass, while the
            // action lives as long as the menu. The txid is filled in when the action is chosen.
            rowMenu->addAction(tr("Show in %1").arg(host), this, [this, url] { openThirdPartyTxUrl(url); });
        }
    }

    // Sets the state as it is now; the signal connected next reports only later changes.
    updateWatchOnlyColumn(model->wallet().hasWatchOnlyScripts());
    connect(model, &WalletModel::notifyWatchonlyChanged, this, &TransactionView::updateWatchOnlyColumn);
}

void TransactionView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        // The monochrome icons are made for the palette in force at that moment, so they are made
        // again when it changes. Item 0 has no icon.
        watchOnlyFilterBox->setItemIcon(1, platformStyle->MonochromeIcon(":/icons/eye_plus"));
        watchOnlyFilterBox->setItemIcon(2, platformStyle->MonochromeIcon(":/icons/eye_minus"));
    }
    QWidget::changeEvent(event);
}

// Gives the start of the first day and, where the span has ended, the start of the day after its
// last; a missing value leaves that side open. On Wednesday 15 May, ThisWeek starts at 1 - 3 = -2
// days, Monday 13 May, and LastMonth runs from 1 April to 1 May.
std::pair<std::optional<QDateTime>, std::optional<QDateTime>> TransactionView::dateBounds(int choice, const QDate& today)
{
    // Counting months from the first avoids Qt's clipping of days a shorter month lacks. In
    // January, one month back gives 1 December of the previous year.
    const QDate this_month{today.year(), today.month(), 1};
    switch (choice) {
    case Today:
        return {GUIUtil::StartOfDay(today), std::nullopt};
    case ThisWeek:
        return {GUIUtil::StartOfDay(today.addDays(1 - today.dayOfWeek())), std::nullopt};
    case ThisMonth:
        return {GUIUtil::StartOfDay(this_month), std::nullopt};
    case LastMonth:
        return {GUIUtil::StartOfDay(this_month.addMonths(-1)), GUIUtil::StartOfDay(this_month)};
    case ThisYear:
        return {GUIUtil::StartOfDay(QDate(today.year(), 1, 1)), std::nullopt};
    // All lands here: no bound on either side.
    default:
        return {std::nullopt, std::nullopt};
    }
}

void TransactionView::chooseDate(int idx)
{
    if (!filterProxy) return;
    // Hidden first, so that moving from Range to any other choice removes the editors again.
    rangeFrame->setVisible(false);
    const int choice{dateFilterBox->itemData(idx).toInt()};
    if (choice == Range) {
        rangeFrame->setVisible(true);
        // Applies the dates already in the editors; otherwise the previous filter would stay until
        // one of them is edited.
        dateRangeChanged();
    } else if (choice >= All && choice < Range) {
        // The current day is read at the moment of choosing. The bounds do not move on at
        // midnight; choosing the entry again recomputes them.
        const auto [from, to]{dateBounds(choice, QDate::currentDate())};
        filterProxy->filterByDate(from, to);
    }
}

void TransactionView::chooseType(int idx)
{
    if (!filterProxy) return;
    // The data is the kind mask the constructor stored, passed on unchanged.
    filterProxy->filterByKinds(typeFilterBox->itemData(idx).toUInt());
}

void TransactionView::chooseWatchonly(int idx)
{
    if (!filterProxy) return;
    // The cast relies on each item of this box holding a WatchOnlyMode value as its data.
    filterProxy->filterByWatchOnly(static_cast<TransactionFilterProxy::WatchOnlyMode>(watchOnlyFilterBox->itemData(idx).toInt()));
}

void TransactionView::changedSearch()
{
    if (!filterProxy) return;
    filterProxy->filterBySearchText(searchField->text());
}

void TransactionView::changedAmount()
{
    if (!filterProxy) return;
    CAmount amount{0};
    // The typed number is read in the unit the user sees, so the same "5" stands for different
    // amounts in different units. Without options the whole coin is assumed.
    const VorlaneUnit unit{walletModel && walletModel->optionsModel() ? walletModel->optionsModel()->getDisplayUnit() : VorlaneUnit::COIN};
    // Text that does not parse sets the minimum to 0, so a half-typed number does not leave the
    // earlier minimum in force.
    if (!VorlaneUnits::parseAmount(unit, minAmountField->text(), &amount)) amount = 0;
    filterProxy->filterByMinimumAmount(amount);
}

void TransactionView::exportClicked()
{
    if (!walletModel || !walletModel->optionsModel()) return;
    const QString filename{GUIUtil::AskSaveFileName(this, tr("Export Transaction History"), QString(),
                                                    tr("Comma separated file") + QLatin1String(" (*.csv)"), nullptr)};
    // No name means the user cancelled the dialog: nothing is written and no message appears.
    if (filename.isEmpty()) return;

    CSVModelWriter writer(filename);
    // The writer reads the proxy and not the wallet's full table, so the file holds the rows that
    // pass the current filters, in the order shown.
    writer.attachModel(filterProxy);
    // Column 0 serves for the custom roles because they give the same value in every column of a
    // row. Type and Watch-only are read through EditRole, whose value belongs to the cell, so they
    // name their real column.
    writer.appendColumn(tr("Confirmed"), 0, TransactionTableModel::IsConfirmedRole);
    if (walletModel->wallet().hasWatchOnlyScripts()) {
        writer.appendColumn(tr("Watch-only"), TransactionTableModel::WatchOnlyColumn, Qt::EditRole);
    }
    writer.appendColumn(tr("Date"), 0, TransactionTableModel::TimestampRole);
    writer.appendColumn(tr("Type"), TransactionTableModel::TypeColumn, Qt::EditRole);
    writer.appendColumn(tr("Label"), 0, TransactionTableModel::LabelTextRole);
    writer.appendColumn(tr("Address"), 0, TransactionTableModel::AddressTextRole);
    // The title is built from the current display unit, so the reader of the file can tell what
    // the amounts are counted in.
    writer.appendColumn(VorlaneUnits::amountColumnTitle(walletModel->optionsModel()->getDisplayUnit()), 0, TransactionTableModel::AmountTextRole);
    writer.appendColumn(tr("ID"), 0, TransactionTableModel::TxIdRole);

    if (!writer.writeFile()) {
        Q_EMIT message(tr("Exporting Failed"),
                       tr("There was an error trying to save the transaction history to %1.").arg(filename),
                       GUIUtil::MSG_STYLE_ERROR);
    } else {
        Q_EMIT message(tr("Exporting Successful"), tr("The transaction history was successfully saved to %1.").arg(filename), 0);
    }
}

// With several rows selected the first one counts; with none the text is empty, which callers take
// as nothing to do.
QString TransactionView::selectedTxIdText() const
{
    const QModelIndexList rows{GUIUtil::SelectedRows(historyTable, 0)};
    return rows.isEmpty() ? QString() : rows.first().data(TransactionTableModel::TxIdRole).toString();
}

void TransactionView::contextualMenu(const QPoint& point)
{
    // The menu is shown only when the click hit a row, but its actions work on the selection, so
    // the two are looked up separately.
    const QModelIndex index{historyTable->indexAt(point)};
    const QModelIndexList selection{GUIUtil::SelectedRows(historyTable, 0)};
    if (selection.isEmpty() || !walletModel) return;
    const QModelIndex first{selection.first()};
    const uint256 txid{TxIdFromText(first.data(TransactionTableModel::TxIdRole).toString())};
    // Asked anew at each opening, since a confirmation or an earlier action may have changed the
    // answer. The row tested is the first selected one, the same that selectedTxIdText later gives
    // to abandonTx and bumpFee.
    abandonTxAction->setEnabled(walletModel->wallet().canAbandonTransaction(txid));
    feeBumpAction->setEnabled(walletModel->wallet().canBumpFee(txid));
    copyAddressItem->setEnabled(!first.data(TransactionTableModel::AddressTextRole).toString().isEmpty());
    copyLabelItem->setEnabled(!first.data(TransactionTableModel::LabelTextRole).toString().isEmpty());
    // The point arrives in the coordinates of the table's viewport, not of the table, so the
    // viewport has to map it to the screen.
    if (index.isValid()) GUIUtil::ShowPopupMenu(rowMenu, historyTable->viewport()->mapToGlobal(point));
}

void TransactionView::abandonTx()
{
    const QString text{selectedTxIdText()};
    if (text.isEmpty() || !walletModel) return;
    // Only a failure is reported to the user; success emits no message here.
    if (!walletModel->wallet().abandonTransaction(TxIdFromText(text))) {
        Q_EMIT message(tr("Abandon transaction"),
                       tr("Error: the abandoned state could not be written to the wallet file"),
                       GUIUtil::MSG_STYLE_ERROR);
    }
}

void TransactionView::bumpFee(bool /*checked*/)
{
    // Read before the selection is cleared below; afterwards the old txid could no longer be found
    // from the table.
    const QString text{selectedTxIdText()};
    if (text.isEmpty() || !walletModel) return;
    uint256 new_txid;
    // On failure the selection stays as it was and bumpedFee is not emitted.
    if (!walletModel->bumpFee(TxIdFromText(text), new_txid)) return;
    historyTable->selectionModel()->clearSelection();
    // Marks the replaced transaction's rows for a status refresh without waiting for the wallet's
    // own notification.
    walletModel->transactionTableModel()->updateTransaction(text, CT_UPDATED, true);
    // The wallet's notifications reach the model as queued calls. Running the event loop here lets
    // a posted one insert the new transaction's rows before bumpedFee makes focusTransaction
    // search for them.
    qApp->processEvents();
    Q_EMIT bumpedFee(new_txid);
}

// The copy actions all read column 0 because these roles do not depend on the column.
void TransactionView::copyAddress() { GUIUtil::CopySelectedCell(historyTable, 0, TransactionTableModel::AddressTextRole); }
void TransactionView::copyLabel() { GUIUtil::CopySelectedCell(historyTable, 0, TransactionTableModel::LabelTextRole); }
void TransactionView::copyAmount() { GUIUtil::CopySelectedCell(historyTable, 0, TransactionTableModel::AmountTextRole); }
void TransactionView::copyTxID() { GUIUtil::CopySelectedCell(historyTable, 0, TransactionTableModel::TxIdRole); }
void TransactionView::copyTxHex() { GUIUtil::CopySelectedCell(historyTable, 0, TransactionTableModel::RawTxHexRole); }
void TransactionView::copyTxPlainText() { GUIUtil::CopySelectedCell(historyTable, 0, TransactionTableModel::PlainSummaryRole); }

void TransactionView::editLabel()
{
    if (!historyTable->selectionModel() || !walletModel) return;
    const QModelIndexList selection{GUIUtil::SelectedRows(historyTable, 0)};
    if (selection.isEmpty()) return;
    AddressTableModel* book{walletModel->addressTableModel()};
    if (!book) return;
    const QString address{selection.first().data(TransactionTableModel::AddressTextRole).toString()};
    // Rows without an address have nothing the address book could label.
    if (address.isEmpty()) return;

    const int row{book->rowOfAddress(address)};
    EditAddressDialog* dialog;
    // A negative row means the address book does not hold the address, so the dialog creates a
    // sending entry with it filled in. A known address is edited in place, in the mode its entry
    // type calls for.
    if (row < 0) {
        dialog = new EditAddressDialog(EditAddressDialog::Mode::NewSending, this);
        dialog->attachModel(book);
        dialog->presetAddress(address);
    } else {
        const bool receiving{book->index(row, 0).data(AddressTableModel::EntryTypeRole).toString() == AddressTableModel::ReceiveTag};
        dialog = new EditAddressDialog(receiving ? EditAddressDialog::Mode::EditReceiving : EditAddressDialog::Mode::EditSending, this);
        // The model is attached before showRow because the row number refers to that model.
        dialog->attachModel(book);
        dialog->showRow(row);
    }
    GUIUtil::ShowDialogWithModality(dialog, Qt::ApplicationModal);
}

void TransactionView::showDetails()
{
    const QModelIndexList selection{GUIUtil::SelectedRows(historyTable, 0)};
    if (selection.isEmpty()) return;
    auto* dialog{new TransactionDescDialog(selection.first())};
    // The dialog frees itself when closed, so the list below holds pointers it does not own, and
    // the destroyed handler has to take them out.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    openDetailDialogs.append(dialog);
    // With this view as context, Qt drops the connection if the view goes first. When the signal
    // arrives the dialog is already being torn down, so the pointer is only compared with the
    // list's entries and never followed.
    connect(dialog, &QObject::destroyed, this, [this, dialog] { openDetailDialogs.removeOne(dialog); }, Qt::DirectConnection);
    dialog->show();
}

void TransactionView::openThirdPartyTxUrl(const QString& url)
{
    const QString txid{selectedTxIdText()};
    if (txid.isEmpty()) return;
    // replace() edits its string, hence the copy of the constant template. Every %s in it becomes
    // the txid.
    QDesktopServices::openUrl(QUrl::fromUserInput(QString(url).replace("%s", txid)));
}

void TransactionView::dateRangeChanged()
{
    if (!filterProxy) return;
    // The end day is meant to count in full, so the upper bound is the start of the day after it:
    // 3 to 5 May gives the start of 3 May and the start of 6 May.
    filterProxy->filterByDate(GUIUtil::StartOfDay(rangeStartEdit->date()), GUIUtil::StartOfDay(rangeEndEdit->date().addDays(1)));
}

void TransactionView::focusTransaction(const QModelIndex& index)
{
    if (!filterProxy) return;
    // The caller's index belongs to the wallet's table, while the view works with proxy indexes. A
    // row the filter hides maps to an invalid index, which leaves nothing to scroll to.
    const QModelIndex target{filterProxy->mapFromSource(index)};
    historyTable->scrollTo(target);
    historyTable->setCurrentIndex(target);
    historyTable->setFocus();
}

void TransactionView::focusTransaction(const uint256& txid)
{
    if (!filterProxy) return;
    QAbstractItemModel* table{filterProxy->sourceModel()};
    // One transaction can have several rows, so -1 asks for every hit and not just the first.
    const QModelIndexList matches{table->match(table->index(0, 0), TransactionTableModel::TxIdRole,
                                               QString::fromStdString(txid.GetHex()), -1, Qt::MatchStartsWith | Qt::MatchWrap)};
    historyTable->setFocus();
    // The loop below adds each row to the selection, so whatever was selected before must go
    // first.
    historyTable->selectionModel()->clearSelection();
    for (const QModelIndex& match : matches) {
        const QModelIndex target{filterProxy->mapFromSource(match)};
        historyTable->selectionModel()->select(target, QItemSelectionModel::Rows | QItemSelectionModel::Select);
        historyTable->scrollTo(target);
        if (match == matches.first()) historyTable->scrollTo(target);
    }
}

void TransactionView::updateWatchOnlyColumn(bool have_watch_only)
{
    // The filter box and the column appear and disappear together, as neither has a use in a
    // wallet without watch-only scripts.
    watchOnlyFilterBox->setVisible(have_watch_only);
    historyTable->setColumnHidden(TransactionTableModel::WatchOnlyColumn, !have_watch_only);
}

void TransactionView::closeOpenedDialogs()
{
    // Closing deletes a dialog, whose destruction edits the list: work on a copy.
    const QList<TransactionDescDialog*> dialogs{openDetailDialogs};
    // Emptied before closing, so the destroyed handlers find nothing to remove.
    openDetailDialogs.clear();
    for (TransactionDescDialog* dialog : dialogs) dialog->close();
}

bool TransactionView::eventFilter(QObject* object, QEvent* event)
{
    if (object == historyTable) {
        if (event->type() == QEvent::KeyPress) {
            auto* key{static_cast<QKeyEvent*>(event)};
            // The modifiers are masked and not compared, so Ctrl+C still matches with Shift held
            // down.
            if (key->key() == Qt::Key_C && (key->modifiers() & Qt::ControlModifier)) {
                copyTxPlainText();
                // Returning true keeps the key from the table, whose own copy would put just the
                // current cell on the clipboard.
                return true;
            }
        }
        // Disabling this view also disables the table, which then receives this event. The test
        // asks the view's own state, so a table disabled alone closes nothing, and the event still
        // goes on to the table.
        if (event->type() == QEvent::EnabledChange && !isEnabled()) closeOpenedDialogs();
    }
    return QWidget::eventFilter(object, event);
}

void TransactionView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A resize can arrive before attachModel has created the fixer.
    if (lastColumnFixer) lastColumnFixer->stretchColumn(TransactionTableModel::LabelColumn);
}
