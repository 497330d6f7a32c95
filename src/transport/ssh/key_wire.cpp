// SSH wire reader and writer for key material.
#include "transport/ssh/key_wire.h"

namespace kv::transport::ssh::wire {

uint8_t Reader::u8() {
  const auto b = bytes(1);
  return ok_ ? static_cast<uint8_t>(b[0]) : 0;
}

uint32_t Reader::u32() {
  const auto b = bytes(4);
  if (!ok_) return 0;
  uint32_t v = 0;
  for (const char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

uint64_t Reader::u64() {
  const auto b = bytes(8);
  if (!ok_) return 0;
  uint64_t v = 0;
  for (const char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

std::string_view Reader::bytes(std::size_t n) {
  if (!ok_ || rest_.size() < n) {
    ok_ = false;
    return {};
  }
  const auto out = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return out;
}

std::string_view Reader::string() {
  const uint32_t n = u32();
  return bytes(n);
}

std::string_view Reader::mpint() {
  auto v = string();
  if (!ok_) return {};
  if (!v.empty() && (static_cast<uint8_t>(v[0]) & 0x80) != 0) {
    ok_ = false;
    return {};
  }
  while (!v.empty() && v[0] == '\0') v.remove_prefix(1);
  return v;
}

void Writer::u32(uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push(static_cast<char>((v >> shift) & 0xFF));
}

void Writer::string(std::string_view s) {
  u32(static_cast<uint32_t>(s.size()));
  out_.append(s);
}

void Writer::mpint(std::string_view magnitude) {
  while (!magnitude.empty() && magnitude[0] == '\0') magnitude.remove_prefix(1);
  const bool pad = !magnitude.empty() && (static_cast<uint8_t>(magnitude[0]) & 0x80) != 0;
  u32(static_cast<uint32_t>(magnitude.size() + (pad ? 1 : 0)));
  if (pad) out_.push('\0');
  out_.append(magnitude);
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = decodeChar(c);
      if (v[j] < 0) return std::nullopt;
    }
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push(static_cast<char>(n & 0xFF));
    // Padding bits must be zero, as every encoder writes them.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
  }
  return out;
}

Bytes base64Encode(std::string_view data, std::size_t lineLength) {
  Bytes out;
  const std::size_t chars = (data.size() + 2) / 3 * 4;
  out.reserve(chars + (lineLength > 0 ? chars / lineLength + 1 : 0));
  std::size_t column = 0;
  auto put = [&](char c) {
    out.push(c);
    if (lineLength > 0 && ++column == lineLength) {
      out.push('\n');
      column = 0;
    }
  };
  for (std::size_t i = 0; i < data.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << 16;
    if (i + 1 < data.size()) n |= static_cast<uint32_t>(static_cast<uint8_t>(data[i + 1])) << 8;
    if (i + 2 < data.size()) n |= static_cast<uint8_t>(data[i + 2]);
    put(kAlphabet[(n >> 18) & 63]);
    put(kAlphabet[(n >> 12) & 63]);
    put(i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=');
    put(i + 2 < data.size() ? kAlphabet[n & 63] : '=');
  }
  if (lineLength > 0 && column != 0) out.push('\n');
  return out;
}

}  // namespace kv::transport::ssh::wire
