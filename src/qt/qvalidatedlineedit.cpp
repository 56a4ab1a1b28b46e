#include <qt/qvalidatedlineedit.h>

#include <qt/guiutil_format.h>
#include <qt/vorlaneaddressvalidator.h>

#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QPalette>
#include <QTextCharFormat>
#include <QValidator>

namespace {
/** Whether red dominates the colour, so red marks would not stand out on it. */
bool IsReddish(const QColor& colour)
{
    return colour.red() > colour.green() && colour.red() > colour.blue();
}
} // namespace

QValidatedLineEdit::QValidatedLineEdit(QWidget* parent) : QLineEdit(parent)
{
    connect(this, &QValidatedLineEdit::textChanged, this, &QValidatedLineEdit::markValid);
}

QValidatedLineEdit::~QValidatedLineEdit()
{
    delete m_warning_checker;
}

void QValidatedLineEdit::setText(const QString& text)
{
    QLineEdit::setText(text);
    checkValidity();
}

void QValidatedLineEdit::setValid(bool valid, bool with_warning, const std::vector<int>& error_locations)
{
    if (valid && m_valid && m_warning_shown == with_warning) return;

    QList<QInputMethodEvent::Attribute> attributes;
    if (valid) {
        m_warning_shown = with_warning;
        setStyleSheet(with_warning ? QStringLiteral("QValidatedLineEdit { border: 3px solid #FFFF80}") : QString());
    } else {
        const QColor background = palette().color(backgroundRole());
        const bool dark = GUIUtil::IsDarkColor(background);
        const QColor error_colour = dark ? QColor(0xFF, 0x80, 0x80) : QColor(0xFF, 0x00, 0x00);
        setStyleSheet(QStringLiteral("QValidatedLineEdit { border: 3px solid %1; }").arg(error_colour.name()));
        if (!error_locations.empty()) {
            QColor mark_colour = error_colour;
            // Red text would hide red marks: pick a colour that differs from both.
            if (IsReddish(palette().color(foregroundRole()))) {
                if (background.red() > background.blue() && background.green() > background.blue()) {
                    mark_colour = dark ? QColor(Qt::cyan) : QColor(Qt::blue);
                } else {
                    mark_colour = dark ? QColor(Qt::yellow) : QColor(Qt::darkYellow);
                }
            }
            QTextCharFormat format;
            format.setFontUnderline(true);
            format.setUnderlineStyle(QTextCharFormat::SpellCheckUnderline);
            format.setUnderlineColor(mark_colour);
            format.setForeground(mark_colour);
            format.setFontWeight(QFont::Bold);
            for (const int pos : error_locations) {
                // Input-method attributes count from the cursor.
                attributes.append(QInputMethodEvent::Attribute(QInputMethodEvent::TextFormat, pos - cursorPosition(), 1, format));
            }
        }
    }
    QInputMethodEvent event(QString(), attributes);
    QCoreApplication::sendEvent(this, &event);
    m_valid = valid;
}

void QValidatedLineEdit::setValid(bool valid, bool with_warning)
{
    setValid(valid, with_warning, {});
}

void QValidatedLineEdit::setValid(bool valid)
{
    setValid(valid, false, {});
}

void QValidatedLineEdit::focusInEvent(QFocusEvent* evt)
{
    setValid(true);
    QLineEdit::focusInEvent(evt);
}

void QValidatedLineEdit::focusOutEvent(QFocusEvent* evt)
{
    checkValidity();
    QLineEdit::focusOutEvent(evt);
}

void QValidatedLineEdit::markValid()
{
    setValid(true);
}

void QValidatedLineEdit::clear()
{
    setValid(true);
    QLineEdit::clear();
}

void QValidatedLineEdit::setEnabled(bool enabled)
{
    if (!enabled) {
        setValid(true);
    } else {
        checkValidity();
    }
    QLineEdit::setEnabled(enabled);
}

void QValidatedLineEdit::checkValidity()
{
    const bool warning = checkWarning();
    if (text().isEmpty()) {
        setValid(true);
    } else if (hasAcceptableInput()) {
        setValid(true, warning);
        if (m_validity_checker) {
            QString address = text();
            std::vector<int> error_locations;
            QValidator::State state;
            if (const auto* address_validator = qobject_cast<const VorlaneAddressEntryValidator*>(m_validity_checker)) {
                state = address_validator->validateWithErrors(address, error_locations);
            } else {
                int pos = 0;
                state = m_validity_checker->validate(address, pos);
                error_locations.push_back(pos);
            }
            if (state == QValidator::Acceptable) {
                setValid(true, warning);
            } else {
                setValid(false, false, error_locations);
            }
        }
    } else {
        setValid(false);
    }
    Q_EMIT validationDidChange(this);
}

bool QValidatedLineEdit::checkWarning() const
{
    if (m_warning_checker && !text().isEmpty()) {
        QString address = text();
        int pos = 0;
        return m_warning_checker->validate(address, pos) != QValidator::Acceptable;
    }
    return false;
}

void QValidatedLineEdit::installCheckValidator(const QValidator* validator)
{
    m_validity_checker = validator;
    checkValidity();
}

void QValidatedLineEdit::installWarningValidator(QValidator* validator)
{
    delete m_warning_checker;
    m_warning_checker = validator;
    checkValidity();
}

bool QValidatedLineEdit::isTextAcceptable() const
{
    if (m_validity_checker) {
        QString address = text();
        int pos = 0;
        if (m_validity_checker->validate(address, pos) == QValidator::Acceptable) return true;
    }
    return m_valid;
}

bool QValidatedLineEdit::hasWarning() const
{
    return m_warning_shown;
}
