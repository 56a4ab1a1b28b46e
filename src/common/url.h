#ifndef HALMIRET_COMMON_URL_H
#define HALMIRET_COMMON_URL_H

// Percent-decoding of one URL component (RFC 3986), as used for the wallet name in a "/wallet/"
// RPC path. Pure and thread-safe; never fails.
//
// The result is bytes, not validated text: it may hold "/", "..", NUL or invalid UTF-8, so a
// caller that turns it into a file name must refuse names that leave their directory.

#include <string>
#include <string_view>

/** Each "%" followed by two hex digits becomes that byte; every other byte, a malformed escape
 *  included, is copied unchanged. "+" stays "+". */
std::string DecodeUrlComponent(std::string_view component);

#endif
