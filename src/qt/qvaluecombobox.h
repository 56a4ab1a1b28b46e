#ifndef HALMIRET_QT_QVALUECOMBOBOX_H
#define HALMIRET_QT_QVALUECOMBOBOX_H

// A combo box edited by value: its user property `value` is the data the current item keeps
// under a role (Qt::UserRole unless changed), so settings can be shown and stored by value
// through item delegates and data-widget mappers.

#include <QComboBox>
#include <QVariant>

class QValueComboBox : public QComboBox
{
    Q_OBJECT
    Q_PROPERTY(QVariant value READ value WRITE setValue NOTIFY valueChanged USER true)

public:
    explicit QValueComboBox(QWidget* parent = nullptr);

    /** The current item's data under the value role; invalid without a current item. */
    QVariant value() const;
    /** Makes current the first item holding `value` (exact match); no item is current when
     *  none holds it. */
    void setValue(const QVariant& value);
    /** Changes the role that holds the values; items and the current index stay. */
    void setValueRole(int role);

Q_SIGNALS:
    /** Every change of the current index, to no item included. */
    void valueChanged();

private Q_SLOTS:
    void handleSelectionChanged(int idx);

private:
    int m_value_role{Qt::UserRole};
};

#endif
