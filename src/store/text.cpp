// Character classes of profile text, decoded from UTF-8 one sequence at a time.
#include "store/text.h"

#include <algorithm>
#include <array>
#include <utility>

#include "util/utf8.h"

namespace kv::store {
namespace {

// Every code point of general category Cf (Unicode 15.1).
constexpr std::array<std::pair<char32_t, char32_t>, 21> kFormatRanges{{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

template <class Pred>
bool any(std::string_view s, Pred pred) {
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decodeUtf8(s, i);
    if (d.valid && pred(d.cp)) return true;
    i += d.len;
  }
  return false;
}

}  // namespace

bool isControlChar(char32_t c) { return isLatin1Control(c); }

bool isFormatChar(char32_t c) {
  // First range whose end is not below c.
  auto it = std::lower_bound(kFormatRanges.begin(), kFormatRanges.end(), c,
                             [](const auto& r, char32_t v) { return r.second < v; });
  return it != kFormatRanges.end() && it->first <= c;
}

bool isInvalidRemoteChar(char32_t c) {
  return isControlChar(c) || isFormatChar(c) || c == 0x2028 || c == 0x2029;
}

bool isLineBreak(char32_t c) { return c == '\r' || c == '\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isWhiteSpace(char32_t c) { return isUnicodeSpace(c); }

bool hasControlChar(std::string_view s) { return any(s, isControlChar); }
bool hasInvalidRemoteChar(std::string_view s) { return any(s, isInvalidRemoteChar); }
bool hasLineBreak(std::string_view s) { return any(s, isLineBreak); }
bool hasWhiteSpace(std::string_view s) { return any(s, isWhiteSpace); }

std::string trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decodeUtf8(s, begin);
    if (!d.valid || !isWhiteSpace(d.cp)) break;
    begin += d.len;
  }
  // Scan forward remembering where the last non-space character ended: decoding backwards
  // through invalid bytes is ambiguous.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const Decoded d = decodeUtf8(s, i);
    i += d.len;
    if (!d.valid || !isWhiteSpace(d.cp)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace kv::store
