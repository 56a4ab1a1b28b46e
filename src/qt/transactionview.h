#ifndef HALMIRET_QT_TRANSACTIONVIEW_H
#define HALMIRET_QT_TRANSACTIONVIEW_H

// The history page of one wallet: filter boxes for date, kind, watch-only state, text and
// minimum amount above the table of the wallet's history, a date-range row shown only for a
// custom range, a context menu of row actions (copy any field, edit the label, abandon or
// fee-bump, open third-party explorer links, details), the export of the shown rows and the
// details dialogs opened from it. Typing filters 200 ms after the last keystroke. The column
// layout is kept in the setting "TransactionViewHeaderState". Interface thread only.

#include <util/amount.h>
#include <util/uint256.h>

#include <QDateTime>
#include <QList>
#include <QWidget>

#include <optional>
#include <utility>

class PlatformStyle;
class QComboBox;
class QDateTimeEdit;
class QFrame;
class QLineEdit;
class QMenu;
class QModelIndex;
class QTableView;
class TransactionDescDialog;
class TransactionFilterProxy;
class WalletModel;
namespace GUIUtil {
class TableViewLastColumnResizingFixer;
} // namespace GUIUtil

class TransactionView : public QWidget
{
    Q_OBJECT

public:
    explicit TransactionView(const PlatformStyle* platform_style, QWidget* parent = nullptr);
    ~TransactionView() override;

    void attachModel(WalletModel* model);

    /** The bounds the date box's choice `choice` (0 "All" to 5 "This year") sets on `today`;
     *  each a local start of day, or empty. */
    static std::pair<std::optional<QDateTime>, std::optional<QDateTime>> dateBounds(int choice, const QDate& today);

Q_SIGNALS:
    /** The table's double click, an index of the proxy. */
    void doubleClicked(const QModelIndex& index);
    void message(const QString& title, const QString& message, unsigned int style);
    /** A fee bump was committed; `txid` is the replacement's. */
    void bumpedFee(const uint256& txid);

public Q_SLOTS:
    void chooseDate(int idx);
    void chooseType(int idx);
    void chooseWatchonly(int idx);
    void changedSearch();
    void changedAmount();
    void exportClicked();
    void closeOpenedDialogs();
    /** `index` belongs to the history table. */
    void focusTransaction(const QModelIndex& index);
    void focusTransaction(const uint256& txid);

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private Q_SLOTS:
    void contextualMenu(const QPoint& point);
    void dateRangeChanged();
    void showDetails();
    void copyAddress();
    void copyLabel();
    void copyAmount();
    void copyTxID();
    void copyTxHex();
    void copyTxPlainText();
    void editLabel();
    void openThirdPartyTxUrl(const QString& url);
    void updateWatchOnlyColumn(bool have_watch_only);
    void abandonTx();
    void bumpFee(bool checked);

private:
    /** The first selected row's transaction id text, or empty. */
    QString selectedTxIdText() const;
    QWidget* createDateRangeWidget();

    WalletModel* walletModel{nullptr};
    TransactionFilterProxy* filterProxy{nullptr};
    QTableView* historyTable{nullptr};
    QComboBox* dateFilterBox{nullptr};
    QComboBox* typeFilterBox{nullptr};
    QComboBox* watchOnlyFilterBox{nullptr};
    QLineEdit* searchField{nullptr};
    QLineEdit* minAmountField{nullptr};
    QMenu* rowMenu{nullptr};
    QFrame* rangeFrame{nullptr};
    QDateTimeEdit* rangeStartEdit{nullptr};
    QDateTimeEdit* rangeEndEdit{nullptr};
    QAction* abandonTxAction{nullptr};
    QAction* feeBumpAction{nullptr};
    QAction* copyAddressItem{nullptr};
    QAction* copyLabelItem{nullptr};
    GUIUtil::TableViewLastColumnResizingFixer* lastColumnFixer{nullptr};
    const PlatformStyle* const platformStyle;
    QList<TransactionDescDialog*> openDetailDialogs;
};

#endif
