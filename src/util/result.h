#ifndef HALMIRET_UTIL_RESULT_H
#define HALMIRET_UTIL_RESULT_H

// The result of an operation that can fail with a message for the user.
//
// `util::Result<T>` holds either a T or an error `bilingual_str`; `util::Result<void>` holds
// success or an error. Either may also carry warnings: messages the caller should show even
// though the operation succeeded (or beside its error). A result converts to true exactly when it
// holds a value. Errors are made with `util::Error{message}`, so that a result whose value type is
// itself a message stays unambiguous. Reading the value of a failed result is a fatal assertion:
// callers test first. The type is [[nodiscard]]: a result dropped unread is an error lost.

#include <util/check.h>
#include <util/translation.h>

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace util {

/** The error of a failed result. */
struct Error {
    bilingual_str message;
};

template <typename T>
class [[nodiscard]] Result
{
    // A failed result keeps its message here; void results store std::monostate on success.
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::variant<bilingual_str, Value> m_result;
    std::vector<bilingual_str> m_warnings;

public:
    /** Success of a Result<void>. */
    Result() requires std::is_void_v<T> : m_result{std::in_place_index<1>} {}
    /** Success holding `value`. */
    template <typename U = Value>
        requires(!std::is_void_v<T> && std::is_constructible_v<Value, U &&> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Error> && !std::is_same_v<std::remove_cvref_t<U>, Result>)
    Result(U&& value) : m_result{std::in_place_index<1>, std::forward<U>(value)}
    {
    }
    /** Failure with the error's message. */
    Result(Error error) : m_result{std::in_place_index<0>, std::move(error.message)} {}

    bool has_value() const noexcept { return m_result.index() == 1; }
    explicit operator bool() const noexcept { return has_value(); }

    /** The error message; empty when the result holds a value. */
    bilingual_str GetError() const { return has_value() ? bilingual_str{} : std::get<0>(m_result); }

    const std::vector<bilingual_str>& GetWarnings() const noexcept { return m_warnings; }
    void AddWarning(bilingual_str warning) { m_warnings.push_back(std::move(warning)); }

    template <typename U = T>
        requires(!std::is_void_v<U>)
    const U& value() const
    {
        Assert(has_value());
        return std::get<1>(m_result);
    }
    template <typename U = T>
        requires(!std::is_void_v<U>)
    U& value()
    {
        Assert(has_value());
        return std::get<1>(m_result);
    }
    template <typename U = T, typename D>
        requires(!std::is_void_v<U>)
    U value_or(D&& default_value) const&
    {
        return has_value() ? value() : static_cast<U>(std::forward<D>(default_value));
    }
    template <typename U = T>
        requires(!std::is_void_v<U>)
    const U& operator*() const { return value(); }
    template <typename U = T>
        requires(!std::is_void_v<U>)
    U& operator*() { return value(); }
    template <typename U = T>
        requires(!std::is_void_v<U>)
    const U* operator->() const { return &value(); }
    template <typename U = T>
        requires(!std::is_void_v<U>)
    U* operator->() { return &value(); }
};

/** The error message of a result; an empty message when it holds a value. */
template <typename T>
bilingual_str ErrorString(const Result<T>& result)
{
    return result.GetError();
}

} // namespace util

#endif
