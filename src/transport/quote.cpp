// Double-quoted, escaped form of a string for error texts.
#include "transport/quote.h"

#include <array>
#include <utility>

#include "util/utf8.h"

namespace kv::transport {
namespace {

// Code points beyond ASCII that do not print: spaces other than U+0020, separators, format
// characters, private use. Inclusive ranges; non-characters U+xxFFFE/F are checked apart.
constexpr std::array<std::pair<char32_t, char32_t>, 28> kNonPrinting{{
    {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
    {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x1680, 0x1680}, {0x180E, 0x180E},
    {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000},
    {0xE000, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
}};

// ASCII is decided by the first test alone, so the table is scanned just for code points from
// U+0080 up. Code points outside the table count as printable, unassigned ones included.
bool printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // The mask drops bit 0 and the plane, so one test covers each plane: 0x1FFFE & 0xFFFE is 0xFFFE,
  // while U+FFFD gives 0xFFFC and passes.
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF are non-characters
  for (const auto& [lo, hi] : kNonPrinting) {
    if (cp >= lo && cp <= hi) return false;
  }
  return true;
}

// Writes exactly `digits` digits, highest first, with leading zeros: v = 0x85 with 4 digits uses
// shifts 12, 8, 4, 0 and gives 0085. Bits above the requested width are dropped.
void appendHex(std::string& out, unsigned long v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decodeUtf8(s, pos);
    // One bad byte is escaped and decoding resumes at the next, so a\xC3 becomes a\xc3 and no
    // input byte is lost.
    if (!d.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[pos]), 2);
      ++pos;
      continue;
    }
    const char32_t cp = d.cp;
    // Tested before printable(), which accepts both characters and would copy them without a
    // backslash.
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (printable(cp)) {
      // Copies the source bytes, so no re-encoding is needed.
      out.append(s.substr(pos, d.len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x80) {
            out += "\\x";
            appendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            appendHex(out, cp, 4);
          } else {
            out += "\\U";
            appendHex(out, cp, 8);
          }
      }
    }
    pos += d.len;
  }
  out += '"';
  return out;
}

}  // namespace kv::transport
