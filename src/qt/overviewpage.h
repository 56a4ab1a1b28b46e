#ifndef HALMIRET_QT_OVERVIEWPAGE_H
#define HALMIRET_QT_OVERVIEWPAGE_H

// The first page of a wallet's view: its balances (available, pending, immature, total, with a
// watch-only column where the wallet has one) and its five newest active transactions, each
// drawn by TxViewDelegate as a kind icon, a date, an amount and an address or label. A click on
// a listed transaction is passed on as an index of the history table. In privacy mode every
// figure is masked and the list hidden. The page is complete and sized by its form alone, with
// no model attached. Interface thread only.

#include <interfaces/wallet.h>
#include <qt/vorlaneunits.h>

#include <QAbstractItemDelegate>
#include <QListView>
#include <QMap>
#include <QWidget>

#include <memory>

class ClientModel;
class PlatformStyle;
class RecentTransactionsProxy;
class WalletModel;
namespace Ui {
class OverviewPage;
} // namespace Ui

/** Draws one recent transaction; remembers each row's text width so the list can grow it. */
class TxViewDelegate : public QAbstractItemDelegate
{
    Q_OBJECT

public:
    explicit TxViewDelegate(const PlatformStyle* platform_style, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    /** Shows the row's tooltip, with the whole address when the row does not name it. */
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option, const QModelIndex& index) override;

    VorlaneUnit unit{VorlaneUnit::COIN};

Q_SIGNALS:
    /** A row's text width changed since it was last painted. */
    void width_changed(const QModelIndex& index) const;

private:
    const PlatformStyle* const m_platform_style;
    mutable QMap<int, int> m_minimum_width;
};

/** The recent-transactions list: as wide as its rows ask. */
class TransactionOverviewWidget : public QListView
{
    Q_OBJECT

public:
    explicit TransactionOverviewWidget(QWidget* parent = nullptr) : QListView(parent) {}
    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;
};

class OverviewPage : public QWidget
{
    Q_OBJECT

public:
    /** The number of newest transactions listed. */
    static constexpr int RECENT_ROWS{5};

    explicit OverviewPage(const PlatformStyle* platform_style, QWidget* parent = nullptr);
    ~OverviewPage() override;

    void attachClientModel(ClientModel* model);
    void attachWalletModel(WalletModel* model);
    void setOutOfSyncWarningVisible(bool visible);

public Q_SLOTS:
    void setBalance(const interfaces::WalletBalances& balances);
    /** Masks or unmasks; stores the choice only where a client model has options to keep it. */
    void setPrivacy(bool privacy);

Q_SIGNALS:
    /** `index` belongs to the history table, not to a proxy. */
    void transactionClicked(const QModelIndex& index);
    void outOfSyncWarningClicked();

protected:
    void changeEvent(QEvent* event) override;

private Q_SLOTS:
    void updateDisplayUnit();
    void handleTransactionClicked(const QModelIndex& index);
    void updateWatchOnlyLabels(bool show_watch_only);
    void setMonospacedFont(const QFont&);

private:
    QString amountText(CAmount amount) const;
    void setWarningIcons();

    Ui::OverviewPage* ui;
    ClientModel* m_client_model{nullptr};
    WalletModel* m_wallet_model{nullptr};
    bool m_privacy{false};
    const PlatformStyle* const m_platform_style;
    TxViewDelegate* m_delegate;
    std::unique_ptr<RecentTransactionsProxy> m_recent;
};

#endif
