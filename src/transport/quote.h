// quote: a string in double quotes with escapes, as error texts show a user-given value ("%q").
#pragma once

#include <string>
#include <string_view>

namespace kv::transport {

// Printable characters stay as they are (UTF-8 included); '"' and '\\' get a backslash; \a \b \f
// \n \r \t \v by name; other control and non-printing characters as \xHH (below U+0080), \uHHHH or
// \UHHHHHHHH; each byte of invalid UTF-8 as \xHH. Hex digits are lower case. Non-printing beyond
// ASCII: C1 controls, spaces other than U+0020, line/paragraph separators, format characters,
// private use and non-characters (unassigned code points are shown as they are).
std::string quote(std::string_view s);

}  // namespace kv::transport
