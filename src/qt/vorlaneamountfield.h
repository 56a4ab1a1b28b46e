#ifndef HALMIRET_QT_VORLANEAMOUNTFIELD_H
#define HALMIRET_QT_VORLANEAMOUNTFIELD_H

// The amount entry: a spin box for the number and a combo box for the display unit. The field
// holds the amount in atomic units, shows it in the chosen unit and keeps it when the unit
// changes. Keystrokes that cannot lead to an amount from 0 to 21,000,000 COIN are refused, a
// typed "," is taken as ".", and when editing ends the text is tidied and brought within the
// bounds (which also limit the arrows; stepping saturates instead of overflowing). The invalid
// look is a "#FF8080" border, posted to the spin box so it takes effect at the next event-loop
// turn. Its value is the user property `value`. Interface thread only.

#include <qt/vorlaneunits.h>
#include <util/amount.h>

#include <QWidget>

class AmountSpinBox;
class QValueComboBox;

class VorlaneAmountField : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(qint64 value READ value WRITE setValue NOTIFY valueChanged USER true)

public:
    explicit VorlaneAmountField(QWidget* parent = nullptr);

    /** The amount of the current text in the current unit; 0 and `*valid_out` false when the
     *  text is empty or no amount from 0 to 21,000,000 COIN. */
    CAmount value(bool* valid_out = nullptr) const;
    /** Shows `value` in the current unit and emits valueChanged. */
    void setValue(const CAmount& value);

    /** Whether empty text stays empty when editing ends (else it becomes the lower bound). */
    void setAllowEmpty(bool allow);
    /** Bounds of the arrows and of the tidy-up (not of value()). */
    void setMinimumAmount(const CAmount& value);
    void setMaximumAmount(const CAmount& value);
    void setReadOnly(bool read_only);
    /** Shows the valid or the invalid look. */
    void markValid(bool valid);
    /** value() with its validity, shown with markValid; returns the validity. */
    bool checkValid();
    /** Empties the text (no valueChanged) and selects COIN. */
    void clear();
    /** Enables the spin box and the unit box (not the field itself). */
    void setEnabled(bool enabled);
    void setUnit(VorlaneUnit unit);
    /** The arrows' step; 0 means the unit's default step. */
    void setStepSize(const CAmount& step);
    void setAmountFont(const QFont& font);
    /** Tab order prev, spin box, unit box; returns the unit box for the next link. */
    QWidget* chainTabOrder(QWidget* prev);

Q_SIGNALS:
    /** An edit by the user, a step, setValue, or a unit change that kept the amount. */
    void valueChanged();

protected:
    /** Clears the invalid look when the spin box gets focus. */
    bool eventFilter(QObject* object, QEvent* event) override;

private Q_SLOTS:
    void unitChanged(int idx);

private:
    AmountSpinBox* m_spin_box{nullptr};
    QValueComboBox* m_unit_combo{nullptr};
};

#endif
