/*
 * Converts typed text to an amount in atomic units and back, with a spin box for the number and a
 * combo box for the unit. The text is the only store of the amount: each read parses it again in
 * the current unit, so a unit change has to read before it switches. Typed text passes through
 * validate and is announced by textEdited, the end of editing leads to fixup, and the arrows lead
 * to stepBy. The outer widget forwards its calls to the spin box and passes on its valueChanged,
 * while a new combo box index reaches the spin box through unitChanged.
 */
#include <qt/vorlaneamountfield.h>

#include <qt/guiutil_format.h>
#include <qt/qvaluecombobox.h>
#include <util/check.h>

#include <QAbstractSpinBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionSpinBox>

#include <limits>

namespace {
constexpr const char* INVALID_STYLE{"border: 3px solid #FF8080"};

/** a + steps * step, held at the ends of the 64-bit range instead of wrapping. */
CAmount SaturatingStep(CAmount a, int steps, CAmount step)
{
    CAmount product;
    CAmount sum;
    // Taken from the operands, because after an overflow `product` holds a wrapped value whose
    // sign means nothing. A zero operand cannot overflow, so its sign does not matter.
    const bool negative = (steps < 0) != (step < 0);
    if (__builtin_mul_overflow(CAmount{steps}, step, &product)) {
        return negative ? std::numeric_limits<CAmount>::min() : std::numeric_limits<CAmount>::max();
    }
    // A sum can overflow only when both terms have the same sign, so the sign of `product` tells
    // which end was passed.
    if (__builtin_add_overflow(a, product, &sum)) {
        return product < 0 ? std::numeric_limits<CAmount>::min() : std::numeric_limits<CAmount>::max();
    }
    return sum;
}
} // namespace

/** The number part of the field: reads and writes its text in one unit and keeps the bounds. */
class AmountSpinBox : public QAbstractSpinBox
{
    Q_OBJECT

public:
    explicit AmountSpinBox(QWidget* parent) : QAbstractSpinBox(parent)
    {
        setAlignment(Qt::AlignRight);
        // textEdited fires for the user's edits but not for setText, so code that sets the text
        // has to emit valueChanged itself, as showAmount does.
        connect(lineEdit(), &QLineEdit::textEdited, this, &AmountSpinBox::valueChanged);
    }

    QValidator::State validate(QString& text, int& /*pos*/) const override
    {
        if (text.isEmpty()) return QValidator::Intermediate;
        bool valid = false;
        parseText(text, &valid);
        // Never Acceptable: so the line edit hands the text to fixup when editing ends.
        return valid ? QValidator::Intermediate : QValidator::Invalid;
    }

    // Unparseable text is left as it stands, and so is empty text when that is allowed. Otherwise
    // the amount is clamped and rewritten: with a lower bound of 1000 atomic units, a typed 500
    // becomes 1000.
    void fixup(QString& input) const override
    {
        CAmount amount;
        if (input.isEmpty() && !m_empty_allowed) {
            amount = m_lower_bound;
        } else {
            bool valid = false;
            amount = parseText(input, &valid);
            if (!valid) return;
            amount = std::max(std::min(amount, m_upper_bound), m_lower_bound);
        }
        input = VorlaneUnits::formatAmount(m_display_unit, amount, false, VorlaneUnits::SEPARATORS_ALWAYS, false);
        lineEdit()->setText(input);
    }

    CAmount value(bool* valid_out) const { return parseText(text(), valid_out); }

    void setValue(const CAmount& value) { showAmount(value); }

    // Empty or unparseable text counts as 0. From 100 with a step of 40, three steps down give 100
    // - 120 = -20, which a lower bound of 0 lifts to 0.
    void stepBy(int steps) override
    {
        bool valid = false;
        const CAmount current = value(&valid);
        const CAmount step = m_step != 0 ? m_step : VorlaneUnits::defaultStep(m_display_unit);
        const CAmount next = std::max(std::min(SaturatingStep(valid ? current : 0, steps, step), m_upper_bound), m_lower_bound);
        showAmount(next);
    }

    // The amount must be read before m_display_unit changes; afterwards the same digits would be
    // parsed as a count of the new unit and the amount would change. Text without a valid amount
    // is cleared, as there is nothing to convert.
    void switchUnit(VorlaneUnit unit)
    {
        bool valid = false;
        const CAmount amount = value(&valid);
        m_display_unit = unit;
        lineEdit()->setPlaceholderText(VorlaneUnits::formatAmount(m_display_unit, m_lower_bound, false, VorlaneUnits::SEPARATORS_ALWAYS, false));
        if (valid) {
            showAmount(amount);
        } else {
            clear();
        }
    }

    void setLineEditFont(const QFont& font) { lineEdit()->setFont(font); }
    void setSingleStep(const CAmount& step) { m_step = step; }
    void setAllowEmpty(bool allow) { m_empty_allowed = allow; }
    // The bounds are only stored: text already shown is not clamped until editing ends or a step
    // is taken.
    void setMinimumAmount(const CAmount& amount) { m_lower_bound = amount; }
    void setMaximumAmount(const CAmount& amount) { m_upper_bound = amount; }

    // Wide enough for the largest amount in COIN, whatever unit is selected. The first call
    // computes the size and later calls reuse it.
    QSize minimumSizeHint() const override
    {
        if (m_cached_hint.isEmpty()) {
            ensurePolished();
            const QFontMetrics fm(fontMetrics());
            const int h = lineEdit()->minimumSizeHint().height();
            const int w = GUIUtil::TextPixelWidth(fm, VorlaneUnits::formatAmount(VorlaneUnit::COIN, VorlaneUnits::maxAmount(), false, VorlaneUnits::SEPARATORS_ALWAYS, false)) + 2;

            QStyleOptionSpinBox opt;
            initStyleOption(&opt);
            QSize hint(w, h);
            // A first guess that the loop corrects. For a hint 200 wide the first round tries 235;
            // if the style leaves 205 for the edit field, the extra drops to 30, and a second
            // round at 230 that leaves 200 keeps it there.
            QSize extra(35, 6);
            // The frame and the arrows around the edit field depend on the size: two rounds
            // come close enough.
            for (int round = 0; round < 2; ++round) {
                opt.rect.setSize(hint + extra);
                extra += hint - style()->subControlRect(QStyle::CC_SpinBox, &opt, QStyle::SC_SpinBoxEditField, this).size();
            }
            hint += extra;
            // Only the width keeps the extra; the height returns to the line edit's own before the
            // style works out the whole widget's size.
            hint.setHeight(h);
            opt.rect = rect();
            m_cached_hint = style()->sizeFromContents(QStyle::CT_SpinBox, &opt, hint, this);
        }
        return m_cached_hint;
    }

Q_SIGNALS:
    void valueChanged();

protected:
    // Press and release are both replaced, so the base class sees a matching pair. Pasted text
    // does not come through here.
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
            auto* key_event = static_cast<QKeyEvent*>(event);
            if (key_event->key() == Qt::Key_Comma) {
                // Either decimal mark may be typed; the field always shows ".".
                QKeyEvent period(event->type(), Qt::Key_Period, key_event->modifiers(), QStringLiteral("."), key_event->isAutoRepeat(), key_event->count());
                return QAbstractSpinBox::event(&period);
            }
        }
        return QAbstractSpinBox::event(event);
    }

    // Empty text can only step up, and unparseable text not at all. An amount at a bound loses the
    // arrow that leads past it.
    StepEnabled stepEnabled() const override
    {
        if (isReadOnly()) return StepNone;
        if (text().isEmpty()) return StepUpEnabled;
        StepEnabled rv = StepNone;
        bool valid = false;
        const CAmount val = value(&valid);
        if (valid) {
            if (val > m_lower_bound) rv |= StepDownEnabled;
            if (val < m_upper_bound) rv |= StepUpEnabled;
        }
        return rv;
    }

private:
    QString text() const { return lineEdit()->text(); }

    // Checks against the full money range, not the field's bounds: with a lower bound of 1000, the
    // first digit of a longer number would otherwise be refused while typing. A failed parse gives
    // 0, so callers need `valid_out` to tell it from a real zero.
    CAmount parseText(const QString& text, bool* valid_out) const
    {
        CAmount val = 0;
        bool valid = VorlaneUnits::parseAmount(m_display_unit, text, &val);
        if (valid && (val < 0 || val > VorlaneUnits::maxAmount())) valid = false;
        if (valid_out) *valid_out = valid;
        return valid ? val : 0;
    }

    // Does not clamp; stepBy does so before calling, while setValue shows what it is given.
    void showAmount(const CAmount& value)
    {
        lineEdit()->setText(VorlaneUnits::formatAmount(m_display_unit, value, false, VorlaneUnits::SEPARATORS_ALWAYS, false));
        Q_EMIT valueChanged();
    }

    VorlaneUnit m_display_unit{VorlaneUnit::COIN};
    // In atomic units; 0 selects the default step of the current unit.
    CAmount m_step{0};
    // Mutable because the const minimumSizeHint fills it.
    mutable QSize m_cached_hint;
    bool m_empty_allowed{true};
    CAmount m_lower_bound{0};
    CAmount m_upper_bound{VorlaneUnits::maxAmount()};
};

#include "vorlaneamountfield.moc"

VorlaneAmountField::VorlaneAmountField(QWidget* parent) : QWidget(parent)
{
    m_spin_box = new AmountSpinBox(this);
    m_spin_box->setLocale(QLocale::c());
    // Lets eventFilter see the spin box's focus events.
    m_spin_box->installEventFilter(this);
    m_spin_box->setMaximumWidth(240);

    auto* layout = new QHBoxLayout(this);
    layout->addWidget(m_spin_box);
    m_unit_combo = new QValueComboBox(this);
    m_unit_combo->setModel(new VorlaneUnits(this));
    layout->addWidget(m_unit_combo);
    layout->addStretch(1);
    layout->setContentsMargins(0, 0, 0, 0);
    setLayout(layout);

    setFocusPolicy(Qt::TabFocus);
    setFocusProxy(m_spin_box);

    connect(m_spin_box, &AmountSpinBox::valueChanged, this, &VorlaneAmountField::valueChanged);
    connect(m_unit_combo, qOverload<int>(&QComboBox::currentIndexChanged), this, &VorlaneAmountField::unitChanged);

    // The model was set before the connection above, so the initial selection has not reached
    // unitChanged; this call sets the first tooltip and placeholder.
    unitChanged(m_unit_combo->currentIndex());
}

// The text goes first: a unit change then finds no amount to convert and emits no valueChanged.
void VorlaneAmountField::clear()
{
    m_spin_box->clear();
    m_unit_combo->setCurrentIndex(0);
}

// Hides QWidget::setEnabled, which is not virtual: a call through a QWidget pointer reaches the
// base version instead.
void VorlaneAmountField::setEnabled(bool enabled)
{
    m_spin_box->setEnabled(enabled);
    m_unit_combo->setEnabled(enabled);
}

// Empty text fails here even when setAllowEmpty permits it, since that setting only affects fixup.
// The bounds are not checked either.
bool VorlaneAmountField::checkValid()
{
    bool valid = false;
    value(&valid);
    markValid(valid);
    return valid;
}

void VorlaneAmountField::markValid(bool valid)
{
    const QString target = valid ? QString() : QString::fromLatin1(INVALID_STYLE);
    if (m_spin_box->styleSheet() == target) return;
    // Posted: callers mark fields from inside their own signal handlers.
    QMetaObject::invokeMethod(m_spin_box, "setStyleSheet", Qt::QueuedConnection, Q_ARG(QString, target));
}

// Only observes: the event still goes on to the spin box.
bool VorlaneAmountField::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::FocusIn) markValid(true);
    return QWidget::eventFilter(object, event);
}

QWidget* VorlaneAmountField::chainTabOrder(QWidget* prev)
{
    QWidget::setTabOrder(prev, m_spin_box);
    QWidget::setTabOrder(m_spin_box, m_unit_combo);
    return m_unit_combo;
}

CAmount VorlaneAmountField::value(bool* valid_out) const
{
    return m_spin_box->value(valid_out);
}

void VorlaneAmountField::setValue(const CAmount& value)
{
    m_spin_box->setValue(value);
}

void VorlaneAmountField::setAllowEmpty(bool allow)
{
    m_spin_box->setAllowEmpty(allow);
}

void VorlaneAmountField::setMinimumAmount(const CAmount& value)
{
    m_spin_box->setMinimumAmount(value);
}

void VorlaneAmountField::setMaximumAmount(const CAmount& value)
{
    m_spin_box->setMaximumAmount(value);
}

void VorlaneAmountField::setReadOnly(bool read_only)
{
    m_spin_box->setReadOnly(read_only);
}

// Runs for each change of the combo box index and once from the constructor.
void VorlaneAmountField::unitChanged(int idx)
{
    m_unit_combo->setToolTip(m_unit_combo->itemData(idx, Qt::ToolTipRole).toString());
    const QVariant new_unit = m_unit_combo->currentData(VorlaneUnits::UnitIdRole);
    // An invalid variant would convert to a default-constructed unit, and the amount would be
    // shown in a unit nobody chose.
    Assert(new_unit.isValid());
    m_spin_box->switchUnit(new_unit.value<VorlaneUnit>());
}

// Goes through the combo box so that the selection and the spin box agree: the index change comes
// back through unitChanged, which converts the text.
void VorlaneAmountField::setUnit(VorlaneUnit unit)
{
    m_unit_combo->setValue(QVariant::fromValue(unit));
}

// A non-zero step stays the same number of atomic units when the display unit changes.
void VorlaneAmountField::setStepSize(const CAmount& step)
{
    m_spin_box->setSingleStep(step);
}

void VorlaneAmountField::setAmountFont(const QFont& font)
{
    m_spin_box->setLineEditFont(font);
}
