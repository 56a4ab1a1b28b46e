#ifndef HALMIRET_QT_VORLANEADDRESSVALIDATOR_H
#define HALMIRET_QT_VORLANEADDRESSVALIDATOR_H

// The two checks of an address field. The entry validator works on every keystroke: it strips
// zero-width characters and white space (so a pasted address with blanks or line breaks comes
// out whole) and refuses any character that cannot stand in an address: only ASCII digits and
// letters are allowed, except the capitals I and O. The check validator decodes the whole text
// with the node's address decoder for the selected network and reports the positions of the
// characters the decoder blames. Stateless; interface thread.

#include <QValidator>

#include <vector>

class VorlaneAddressEntryValidator : public QValidator
{
    Q_OBJECT

public:
    explicit VorlaneAddressEntryValidator(QObject* parent);

    /** validateWithErrors; the cursor moves to the first error position when there is one. */
    State validate(QString& input, int& pos) const override;
    /** Cleans `input` in place and filters it: Intermediate for empty text, Invalid (with the
     *  offending positions appended) when a character is not allowed, else Acceptable. */
    virtual State validateWithErrors(QString& input, std::vector<int>& error_locations) const;
};

class VorlaneAddressCheckValidator : public VorlaneAddressEntryValidator
{
    Q_OBJECT

public:
    explicit VorlaneAddressCheckValidator(QObject* parent);

    /** Acceptable when the text decodes to a valid destination of the selected network, else
     *  Invalid with the decoder's error positions appended; the text is not changed. */
    State validateWithErrors(QString& input, std::vector<int>& error_locations) const override;
};

#endif
