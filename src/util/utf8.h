// UTF-8 helpers: validation, repair, encoding, decoding and UTF-16 conversion. A valid sequence is
// minimal (no overlong forms), not a surrogate and at most U+10FFFF. Repair replaces each byte that
// does not start a valid sequence with U+FFFD, one replacement per byte. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

inline constexpr char32_t kReplacementChar = 0xFFFD;

bool validUtf8(std::string_view s);

// `s` with every invalid byte replaced by U+FFFD (EF BF BD).
std::string toValidUtf8(std::string_view s);

// Appends the UTF-8 form of `cp`; surrogates and values above U+10FFFF append U+FFFD.
void appendUtf8(std::string& out, char32_t cp);

// The sequence starting at s[pos]. Valid: its code point and length (1..4). Invalid:
// {U+FFFD, 1, false}. At or past the end: {0, 0, false}.
struct Decoded {
  char32_t cp;
  std::size_t len;
  bool valid;
};
Decoded decodeUtf8(std::string_view s, std::size_t pos);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string fromUtf16(std::u16string_view s);
// UTF-8 to UTF-16; invalid bytes become U+FFFD as in toValidUtf8.
std::u16string toUtf16(std::string_view s);

// Unicode white space (the White_Space property: tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isUnicodeSpace(char32_t c);
// The C0 and C1 control characters and DEL: U+0000–U+001F, U+007F–U+009F.
inline bool isLatin1Control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace kv
