// Hex and Base64 codecs for byte strings. Encoders cannot fail; decoders are strict and return an
// Error for malformed text (no whitespace is skipped). Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace kv {

// Lower-case hex.
std::string hexEncode(std::string_view bytes);
// Accepts either case; errors on an odd length or a non-hex character.
Result<std::string> hexDecode(std::string_view text);

// Standard alphabet (A-Z a-z 0-9 + /) with '=' padding.
std::string base64Encode(std::string_view bytes);
// Requires padding to a multiple of four; errors on characters outside the alphabet and on
// misplaced or excess padding.
Result<std::string> base64Decode(std::string_view text);

// URL-safe alphabet (- and _ instead of + and /) without padding.
std::string base64UrlEncode(std::string_view bytes);
// Errors on any '=' or other character outside the URL-safe alphabet, and on a length that leaves
// a single dangling character.
Result<std::string> base64UrlDecode(std::string_view text);

}  // namespace kv
