// Character classes of profile text. Fields are UTF-8; a byte that does not start a valid UTF-8
// sequence is no character of any class here, so it passes these checks and is kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace kv::store {

// U+0000–U+001F and U+007F–U+009F.
bool isControlChar(char32_t c);
// General category Cf of current Unicode (soft hyphen, zero-width and bidirectional controls, ...).
bool isFormatChar(char32_t c);
// A control or format character, U+2028 or U+2029: never allowed in a remote host or user name.
bool isInvalidRemoteChar(char32_t c);
// CR, LF, U+0085, U+2028, U+2029.
bool isLineBreak(char32_t c);
// The Unicode White_Space property.
bool isWhiteSpace(char32_t c);

bool hasControlChar(std::string_view s);
bool hasInvalidRemoteChar(std::string_view s);
bool hasLineBreak(std::string_view s);
bool hasWhiteSpace(std::string_view s);

// `s` without leading and trailing white space.
std::string trimSpace(std::string_view s);

}  // namespace kv::store
