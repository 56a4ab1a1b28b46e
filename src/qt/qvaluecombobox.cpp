/*
 * The value is read from the current index on demand, so user choices and setValue both report
 * through currentIndexChanged, which handleSelectionChanged turns into valueChanged.
 */
#include <qt/qvaluecombobox.h>

QValueComboBox::QValueComboBox(QWidget* parent) : QComboBox(parent)
{
    connect(this, qOverload<int>(&QComboBox::currentIndexChanged), this, &QValueComboBox::handleSelectionChanged);
}

QVariant QValueComboBox::value() const
{
    return itemData(currentIndex(), m_value_role);
}

void QValueComboBox::setValue(const QVariant& value)
{
    setCurrentIndex(findData(value, m_value_role));
}

void QValueComboBox::setValueRole(int role)
{
    m_value_role = role;
}

void QValueComboBox::handleSelectionChanged(int)
{
    Q_EMIT valueChanged();
}
