// Hex and Base64 codecs.
#include "util/encoding.h"

#include <array>
#include <cstdint>

namespace kv {

namespace {

// Converts byte strings to hex and Base64 text and back. Both Base64 variants share one encoder
// and one decoder, and differ in the alphabet, its reverse table and the handling of padding. The
// standard decoder checks and strips padding before the shared decoder sees the text; the URL one
// passes its text straight on. Decoders return an Error at the first problem, never partial
// output.
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using Table = std::array<std::int8_t, 256>;

// Maps each byte to its position in the alphabet, or to -1 when it is not there. '=' gets -1 too,
// so the decoder refuses it like any foreign character. Needs at least 64 characters.
constexpr Table reverse(const char* alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr Table kStdRev = reverse(kStd);
constexpr Table kUrlRev = reverse(kUrl);

std::string encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  // Without padding this is slightly too much.
  out.reserve((in.size() + 2) / 3 * 4);
  // Goes through unsigned char so that bytes from 0x80 up are not sign-extended into the
  // neighbouring bits.
  const auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])); };
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  if (rest == 0) return out;
  // One or two bytes are left, filled up with zero bits. For "f" (0x66) the indices are 25 and 32,
  // giving "Zg", then "==" if padded.
  const std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
  out.push_back(alphabet[v >> 18]);
  out.push_back(alphabet[(v >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  if (pad) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

// Decodes `text` whose length is not 1 mod 4 and that holds no padding.
Result<std::string> decode64(std::string_view text, const Table& rev) {
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Error("invalid base64 length");
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return Error("invalid base64 character");
    // Old bits may shift out at the top: at most 6 are still pending here, and the mask below
    // picks just one byte.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
  }
  return out;
}

Result<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Error("odd length hex string");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Error("invalid hex digit");
    // For "4b" this is 4 << 4 | 11 = 75, the letter K.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string base64Encode(std::string_view bytes) { return encode64(bytes, kStd, true); }

Result<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error("invalid base64 padding");
  // Counts at most two trailing '='. A third stays in the body and is refused below: "Z===" leaves
  // "Z=".
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = text.substr(0, text.size() - pad);
  if (body.find('=') != std::string_view::npos) return Error("invalid base64 padding");
  // The body is a multiple of four less 0, 1 or 2 characters, so the length check in decode64
  // cannot fail here.
  return decode64(body, kStdRev);
}

std::string base64UrlEncode(std::string_view bytes) { return encode64(bytes, kUrl, false); }

Result<std::string> base64UrlDecode(std::string_view text) { return decode64(text, kUrlRev); }

}  // namespace kv
