#ifndef HALMIRET_QT_QVALIDATEDLINEEDIT_H
#define HALMIRET_QT_QVALIDATEDLINEEDIT_H

// The line edit for text that can be wrong (addresses, the payment URI, proxy addresses). It
// shows one of three looks: valid (no border), warning (a "#FFFF80" border) or invalid (a
// border in the error colour, "#FF0000", or "#FF8080" on a dark background, with the characters
// at given positions underlined). Any change of the text shows it valid again; losing focus
// re-checks it with the line edit's own validator and the installed check validator. A warning
// validator, owned by the line edit, only warns. Interface thread only; nothing throws.

#include <QLineEdit>
#include <QString>

#include <vector>

class QValidator;

class QValidatedLineEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit QValidatedLineEdit(QWidget* parent);
    ~QValidatedLineEdit() override;

    /** Shows the valid look, then clears the text. */
    void clear();
    /** Stores a validator (not owned) consulted on re-checks, and re-checks. */
    void installCheckValidator(const QValidator* validator);
    /** Takes ownership of `validator` (replacing and deleting an earlier one), whose rejection
     *  shows the warning look; re-checks. */
    void installWarningValidator(QValidator* validator);
    /** True when the check validator accepts the text; else the validity last shown. */
    bool isTextAcceptable() const;
    bool hasWarning() const;

protected:
    void focusInEvent(QFocusEvent* evt) override;
    void focusOutEvent(QFocusEvent* evt) override;

public Q_SLOTS:
    /** Sets the text, then re-checks it. */
    void setText(const QString& text);
    /** Shows the look: valid (with or without warning), or invalid with the characters at
     *  `error_locations` underlined. Showing the look already shown changes nothing. */
    void setValid(bool valid, bool with_warning, const std::vector<int>& error_locations);
    void setValid(bool valid, bool with_warning);
    void setValid(bool valid);
    /** A disabled field always looks valid; an enabled one is re-checked. */
    void setEnabled(bool enabled);

Q_SIGNALS:
    void validationDidChange(QValidatedLineEdit* validatedLineEdit);

private Q_SLOTS:
    void markValid();
    void checkValidity();
    bool checkWarning() const;

private:
    bool m_valid{true};
    const QValidator* m_validity_checker{nullptr};
    bool m_warning_shown{false};
    QValidator* m_warning_checker{nullptr};
};

#endif
