#ifndef HALMIRET_UTIL_TRANSLATION_H
#define HALMIRET_UTIL_TRANSLATION_H

// User-facing messages in two languages.
//
// A `bilingual_str` carries the English text (for logs and bug reports) and the translated text
// (for the user). The translation comes from `G_TRANSLATION_FUN`, a process-wide function that
// every executable defines once, before main runs (the test and bench binaries define it empty);
// being const and set before any thread starts, it is safe to call from every thread. An empty
// function means "no translation": the translated text equals the English one.

#include <util/tinyformat.h>

#include <functional>
#include <string>
#include <type_traits>

/** Translates one English message template; the answer may be the template itself. */
using TranslateFn = std::function<std::string(const char*)>;

/** Defined by each executable. May be empty. */
extern const TranslateFn G_TRANSLATION_FUN;

/** A message in English and in the user's language. */
struct bilingual_str {
    std::string original;
    std::string translated;

    /** Empty exactly when the English text is empty. */
    bool empty() const { return original.empty(); }
    void clear()
    {
        original.clear();
        translated.clear();
    }
    bilingual_str& operator+=(const bilingual_str& rhs)
    {
        original += rhs.original;
        translated += rhs.translated;
        return *this;
    }
    friend bilingual_str operator+(bilingual_str lhs, const bilingual_str& rhs)
    {
        lhs += rhs;
        return lhs;
    }
    friend bool operator==(const bilingual_str&, const bilingual_str&) = default;
};

/** {lit, translation of lit}; the translation is lit itself when no function is installed. Never throws. */
bilingual_str TranslateLiteral(const char* lit);

/** A message that is never translated (a path, a library's own text): the same in both halves. */
inline bilingual_str Untranslated(std::string text) { return bilingual_str{text, text}; }

namespace tinyformat {
namespace detail {
// A bilingual argument contributes its English half to the English text and its translated
// half to the translated text; any other argument is used as it is in both.
template <typename T>
const T& Half(const T& arg, bool) { return arg; }
inline const std::string& Half(const bilingual_str& arg, bool translated)
{
    return translated ? arg.translated : arg.original;
}
} // namespace detail

/**
 * Formats both halves of `fmt` with the same arguments. An English format that does not match
 * the arguments is a bug and throws format_error like FormatToString. A translated format comes
 * from a translation file: when it does not match, the translated half is the formatted English
 * text instead, so that a faulty translation cannot turn a message into an exception.
 */
template <typename... Args>
bilingual_str FormatBilingual(const bilingual_str& fmt, const Args&... args)
{
    bilingual_str out;
    out.original = FormatToString(fmt.original, detail::Half(args, false)...);
    try {
        out.translated = FormatToString(fmt.translated, detail::Half(args, true)...);
    } catch (const format_error&) {
        out.translated = out.original;
    }
    return out;
}
} // namespace tinyformat

#endif
