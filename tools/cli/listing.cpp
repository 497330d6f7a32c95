// Formatting of directory listings.
#include "cli/listing.h"

#include <fmt/format.h>

#include <algorithm>

namespace kv::cli {
namespace {

// "2024-05-01T12:34:56-03:00" → "2024-05-01 12:34:56"; anything else as it came.
std::string shortTime(const std::string& t) {
  // The length test comes first, so t[10] and the 19-byte cut stay inside the string; an empty
  // time comes back empty.
  if (t.size() < 19 || t[10] != 'T') return printable(t);
  std::string s = t.substr(0, 19);
  s[10] = ' ';
  return printable(s);
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += '?';  // U+0080..U+009F in UTF-8
      // The second byte is consumed too, so the pair C2 9B gives one '?'; C2 A0 and other
      // multibyte characters are copied byte for byte.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string listingTable(const std::vector<ListingRow>& rows) {
  std::size_t modeWidth = 0, sizeWidth = 0;
  for (const auto& r : rows) {
    modeWidth = std::max(modeWidth, r.mode.size());
    sizeWidth = std::max(sizeWidth, std::to_string(r.size).size());
  }
  std::string out;
  for (const auto& r : rows) {
    // Each nested {} takes its width from the argument after the value: sizes 5 and 1200 make
    // sizeWidth 4, so 5 gets three spaces of padding.
    out += fmt::format("{:<{}}  {:>{}}  {}  {}\n", printable(r.mode), modeWidth, r.size, sizeWidth,
                       shortTime(r.modified), printable(r.name));
  }
  return out;
}

}  // namespace kv::cli
