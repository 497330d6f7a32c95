// The framebuffer-update decoder: Raw and Hextile rectangles into BGRA strips of at most 1 MiB
// from one reused buffer, and the DesktopSize pseudo-rectangle. One per Run; used by the reading
// task only.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "rfb/source.h"

namespace kv::rfb {

// One strip of a rectangle: w × h pixels of 4 bytes (blue, green, red, alpha 255), rows in order.
// The bytes are valid only during the call.
using PixelsFn = std::function<Status(int x, int y, int w, int h, std::string_view bgra)>;
using SizeFn = std::function<Status(int w, int h)>;

constexpr int32_t kEncodingRaw = 0;
constexpr int32_t kEncodingHextile = 5;
constexpr int32_t kEncodingDesktopSize = -223;

// Width and height within the client's limits: each 1..8192, at most 16,777,216 pixels.
inline bool validDesktopSize(uint32_t w, uint32_t h) {
  return w >= 1 && h >= 1 && w <= 8192 && h <= 8192 && w * h <= 16777216u;
}
inline uint32_t packSize(uint32_t w, uint32_t h) { return w << 16 | h; }

// Rows per strip for a rectangle `w` wide: whole 16-row tile rows, at most 1 MiB of pixels.
inline int stripRows(int w) { return 16 * (16384 / w); }

class Decoder {
 public:
  Decoder(Source& src, PixelsFn onPixels, SizeFn onSize)
      : src_(src), onPixels_(std::move(onPixels)), onSize_(std::move(onSize)) {}

  // One FramebufferUpdate, its type byte already read. `size` holds the framebuffer size packed
  // as width << 16 | height and follows DesktopSize. True when the update changed the size.
  Result<bool> update(uint32_t& size);
  // One Raw or Hextile rectangle already checked against the framebuffer.
  Status rectangle(int x, int y, int w, int h, int32_t encoding);

 private:
  struct Hextile {
    uint32_t bg = 0, fg = 0;
    bool hasBG = false, hasFG = false;
  };
  Status hextileStrip(Hextile& st, uint32_t* px, int w, int rows);

  Source& src_;
  PixelsFn onPixels_;
  SizeFn onSize_;
  std::vector<uint32_t> buf_;
};

}  // namespace kv::rfb
