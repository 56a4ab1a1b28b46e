#include <qt/vorlaneaddressvalidator.h>

#include <script/addresstype.h>
#include <script/key_io.h>

#include <string>

namespace {
/** Characters that never belong in an address and vanish when typed or pasted. */
bool IsInvisibleOrBlank(QChar ch)
{
    const char16_t c = ch.unicode();
    if (c == 0x200B || c == 0xFEFF) return true;
    if ((c >= 0x0009 && c <= 0x000D) || c == 0x0085) return true;
    switch (ch.category()) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

bool IsAllowed(QChar ch)
{
    const char16_t c = ch.unicode();
    if (c >= '0' && c <= '9') return true;
    if (c >= 'a' && c <= 'z') return true;
    // Capital I and O look too much like 1 and 0 to appear in any address kind.
    return c >= 'A' && c <= 'Z' && c != 'I' && c != 'O';
}
} // namespace

VorlaneAddressEntryValidator::VorlaneAddressEntryValidator(QObject* parent) : QValidator(parent) {}

QValidator::State VorlaneAddressEntryValidator::validate(QString& input, int& pos) const
{
    std::vector<int> error_locations;
    const State state = validateWithErrors(input, error_locations);
    if (!error_locations.empty()) pos = error_locations.front();
    return state;
}

QValidator::State VorlaneAddressEntryValidator::validateWithErrors(QString& input, std::vector<int>& error_locations) const
{
    if (input.isEmpty()) return Intermediate;

    int keep = 0;
    for (int i = 0; i < input.size(); ++i) {
        if (!IsInvisibleOrBlank(input[i])) input[keep++] = input[i];
    }
    input.truncate(keep);

    State state = Acceptable;
    for (int i = 0; i < input.size(); ++i) {
        if (!IsAllowed(input[i])) {
            error_locations.push_back(i);
            state = Invalid;
        }
    }
    return state;
}

VorlaneAddressCheckValidator::VorlaneAddressCheckValidator(QObject* parent) : VorlaneAddressEntryValidator(parent) {}

QValidator::State VorlaneAddressCheckValidator::validateWithErrors(QString& input, std::vector<int>& error_locations) const
{
    std::string error_msg;
    const CTxDestination dest = AddressToDestination(input.toStdString(), error_msg, &error_locations);
    return IsValidDestination(dest) ? Acceptable : Invalid;
}
