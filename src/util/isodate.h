#ifndef HALMIRET_UTIL_ISODATE_H
#define HALMIRET_UTIL_ISODATE_H

// ISO 8601 UTC text of times given as seconds since the Unix epoch, in the proleptic Gregorian
// calendar. Computed arithmetically rather than through gmtime, so every 64-bit input has a text
// and no global state (time zone, locale) is involved. Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/** "YYYY-MM-DDTHH:MM:SSZ" ("%04i-%02u-%02uT%02i:%02i:%02iZ"). */
std::string FormatIsoDateTime(int64_t seconds);

/** "YYYY-MM-DD". */
std::string FormatIsoDate(int64_t seconds);

/** "HH:MM:SSZ". */
std::string FormatIsoTime(int64_t seconds);

/**
 * Seconds since the epoch of a text of exactly 20 characters "YYYY-MM-DDTHH:MM:SSZ" (digits
 * where the form has letters Y, M, D, H, S). No value for any other text, or for a date or time
 * that does not exist: month 1 to 12, a day within its month (29 February only in leap years),
 * hour 0 to 23, minute and second 0 to 59.
 */
std::optional<int64_t> ParseIsoDateTime(std::string_view text);

#endif
