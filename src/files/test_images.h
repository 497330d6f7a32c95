// Hand-made image headers for tests: a PNG (signature, IHDR, IEND with real CRCs) and a baseline
// JPEG (SOI, JFIF APP0, SOF0). Dimension checks read no further than these headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv::files::testing {

inline std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

inline void be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}

inline void pngChunk(std::string& out, std::string_view type, std::string_view data) {
  be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  be32(out, crc32(body));
}

// An 8-bit RGB PNG of w × h.
inline std::string png(std::uint32_t w, std::uint32_t h) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  pngChunk(out, "IHDR", ihdr);
  pngChunk(out, "IEND", "");
  return out;
}

// A one-component baseline JPEG of w × h, padded with zero bytes to `totalSize` when larger.
inline std::string jpeg(std::uint16_t w, std::uint16_t h, std::size_t totalSize = 0) {
  std::string out("\xff\xd8", 2);
  out += std::string("\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  out += std::string("\xff\xc0\x00\x0b\x08", 5);
  out += static_cast<char>(h >> 8);
  out += static_cast<char>(h);
  out += static_cast<char>(w >> 8);
  out += static_cast<char>(w);
  out += std::string("\x01\x01\x11\x00", 4);
  if (out.size() < totalSize) out.resize(totalSize, '\0');
  return out;
}

}  // namespace kv::files::testing
