#ifndef HALMIRET_QT_ADDRESSBOOKPAGE_H
#define HALMIRET_QT_ADDRESSBOOKPAGE_H

// The address book page: the wallet's sending or receiving address-book entries, searched by a
// wildcard pattern over the address and the shown label, in one of two modes. As a picker
// (Choose) it runs modally and, once accepted, hands back the chosen address through
// chosenAddress(); as a manager (Manage) it lets the user copy, relabel, add (sending tab only),
// delete (sending tab only) and export the entries. The page only edits through the address
// table's setData/addRow/removeRows; rows change when the wallet reports the change, and a
// sending address made through "&New" is selected as soon as its row arrives.
//
// Without an attached model every action does nothing and the page does not close. The table
// model is not owned and must outlive the page. Interface thread only.

#include <QDialog>
#include <QRegExp>
#include <QSortFilterProxyModel>
#include <QString>

class AddressTableModel;
class PlatformStyle;
class QMenu;
class QModelIndex;

namespace Ui {
class AddressBookPage;
} // namespace Ui

/** Keeps the rows of one entry kind ("S" or "R") whose address or shown label matches the
 *  search, case-insensitively; hidden entries (no kind) never show. The search is set through
 *  setSearchText, which keeps the pattern ready for every row rather than copying it per row. */
class AddressBookSortFilterProxyModel : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    AddressBookSortFilterProxyModel(const QString& entryType, QObject* parent);

public Q_SLOTS:
    /** `text` is a wildcard pattern ("*", "?"); the empty text keeps every row of the kind. */
    void setSearchText(const QString& text);

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override;

private:
    const QString entryType;
    QRegExp m_search;
};

class AddressBookPage : public QDialog
{
    Q_OBJECT

public:
    enum class Mode {
        Choose = 0,
        Manage = 1,
    };

    enum class Tab {
        Sending = 0,
        Receiving = 1,
    };

    AddressBookPage(const PlatformStyle* style, Mode mode, Tab tab, QWidget* parent);
    ~AddressBookPage() override;

    /** Shows `model` through a new filter proxy; a null model is stored and nothing else. */
    void attachModel(AddressTableModel* model);
    /** The address of the row selected when the page last closed; empty at first. */
    const QString& chosenAddress() const { return m_chosen_address; }

public Q_SLOTS:
    /** Records the selected row's address and closes; does not close without a model. Closes
     *  as rejected when no address was ever chosen. */
    void done(int result) override;

private Q_SLOTS:
    void on_newAddress_clicked();
    void on_copyAddress_clicked();
    void onCopyLabelAction();
    void onEditAction();
    void on_deleteAddress_clicked();
    void on_exportButton_clicked();
    void selectionChanged();
    void contextualMenu(const QPoint& point);
    /** Selects the row of the address just created here once the wallet reports it. */
    void selectNewAddress(const QModelIndex& parent, int begin, int end);

private:
    Ui::AddressBookPage* m_ui;
    AddressTableModel* m_model{nullptr};
    const Mode m_mode;
    const Tab m_tab;
    QString m_chosen_address;
    AddressBookSortFilterProxyModel* m_proxy_model{nullptr};
    QMenu* m_context_menu;
    QString m_new_address_to_select;
};

#endif
