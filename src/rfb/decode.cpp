// Decoding is the hot path: pixels are read straight into the strip buffer, tiles are filled with
// 32-bit stores, and the alpha byte is set once per strip.
#include "rfb/decode.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "rfb/errors.h"

namespace kv::rfb {
namespace {

// The stride counts pixels, not bytes: it is the width of the strip being filled. Nothing is
// clipped here, so the caller must keep x + w and y + h inside the strip.
inline void fillRect(uint32_t* px, int stride, int x, int y, int w, int h, uint32_t v) {
  uint32_t* row = px + static_cast<std::size_t>(y) * stride + x;
  for (int r = 0; r < h; ++r, row += stride) std::fill_n(row, w, v);
}

// Alpha is the fourth byte of each pixel in memory, which is the top byte of a little-endian word;
// hence the mask in one branch and the byte index in the other.
inline void setAlpha(uint32_t* px, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    for (std::size_t i = 0; i < n; ++i) px[i] |= 0xff000000u;
  } else {
    auto* b = reinterpret_cast<unsigned char*>(px);
    for (std::size_t i = 0; i < n; ++i) b[i * 4 + 3] = 255;
  }
}

}  // namespace

Result<bool> Decoder::update(uint32_t& size) {
  uint8_t head[3];
  KV_TRY(src_.read(head, 3));
  const int count = be16(head + 1);
  for (int i = 0; i < count; ++i) {
    uint8_t h[12];
    KV_TRY(src_.read(h, 12));
    const int x = be16(h), y = be16(h + 2), w = be16(h + 4), ht = be16(h + 6);
    const auto enc = static_cast<int32_t>(static_cast<uint32_t>(h[8]) << 24 | static_cast<uint32_t>(h[9]) << 16 |
                                          static_cast<uint32_t>(h[10]) << 8 | h[11]);
    if (enc == kEncodingRaw || enc == kEncodingHextile) {
      const int fbW = static_cast<int>(size >> 16), fbH = static_cast<int>(size & 0xffff);
      // Zero width must stop here because stripRows divides by it. The sums cannot overflow, since
      // each term is a 16-bit value held in an int.
      if (w == 0 || ht == 0 || x + w > fbW || y + ht > fbH) return kInvalidData;
      KV_TRY(rectangle(x, y, w, ht, enc));
    } else if (enc == kEncodingDesktopSize) {
      // A size change has to be the last rectangle, so no later rectangle in the same update is
      // measured against the new size.
      if (i != count - 1) return kInvalidData;
      if (!validDesktopSize(static_cast<uint32_t>(w), static_cast<uint32_t>(ht))) return kResolution;
      // The caller's size is already changed when onSize_ runs, even if that callback then fails.
      size = packSize(static_cast<uint32_t>(w), static_cast<uint32_t>(ht));
      if (onSize_) KV_TRY(onSize_(w, ht));
      return true;
    } else {
      return kEncoding;
    }
  }
  return false;
}

Status Decoder::rectangle(int x, int y, int w, int h, int32_t encoding) {
  // For w = 1920 this gives 16 * (16384 / 1920) = 128 rows, or 983,040 bytes. A width above 16384
  // would give 0 rows and the loop would never advance.
  const int perStrip = stripRows(w);
  const std::size_t need = static_cast<std::size_t>(w) * std::min(perStrip, h);
  if (buf_.size() < need) buf_.resize(need);
  uint32_t* px = buf_.data();
  // Declared outside the strip loop because a tile may reuse colours set in an earlier strip.
  Hextile st;
  for (int done = 0; done < h;) {
    const int rows = std::min(perStrip, h - done);
    const std::size_t n = static_cast<std::size_t>(w) * rows;
    if (encoding == kEncodingRaw) {
      KV_TRY(src_.read(px, n * 4));
    } else {
      KV_TRY(hextileStrip(st, px, w, rows));
    }
    setAlpha(px, n);
    KV_TRY(onPixels_(x, y + done, w, rows, std::string_view(reinterpret_cast<const char*>(px), n * 4)));
    done += rows;
  }
  return okStatus();
}

Status Decoder::hextileStrip(Hextile& st, uint32_t* px, int w, int rows) {
  // Room for the largest tile: 255 subrectangles of 6 bytes each.
  uint8_t sub[255 * 6];
  for (int ty = 0; ty < rows; ty += 16) {
    const int th = std::min(16, rows - ty);
    for (int tx = 0; tx < w; tx += 16) {
      const int tw = std::min(16, w - tx);
      uint8_t enc = 0;
      KV_TRY(src_.read(&enc, 1));
      // A raw tile is tested first, so its other flag bits are ignored, and it makes the next tile
      // send its colours again.
      if (enc & 1) {
        st.hasBG = st.hasFG = false;
        uint32_t* row = px + static_cast<std::size_t>(ty) * w + tx;
        for (int r = 0; r < th; ++r, row += w) KV_TRY(src_.read(row, static_cast<std::size_t>(tw) * 4));
        continue;
      }
      if (enc >= 32 || ((enc & 16) && (enc & 4))) return kInvalidData;
      if (enc & 2) {
        KV_TRY(src_.read(&st.bg, 4));
        st.hasBG = true;
      }
      if (!st.hasBG) return kInvalidData;
      fillRect(px, w, tx, ty, tw, th, st.bg);
      if (enc & 4) {
        KV_TRY(src_.read(&st.fg, 4));
        st.hasFG = true;
      }
      // Coloured subrectangles discard the foreground, so a later tile that needs one must send
      // it.
      if (enc & 16) st.hasFG = false;
      if (!(enc & 8)) continue;
      uint8_t count = 0;
      KV_TRY(src_.read(&count, 1));
      const bool coloured = (enc & 16) != 0;
      if (!coloured && count > 0 && !st.hasFG) return kInvalidData;
      const std::size_t each = coloured ? 6 : 2;
      KV_TRY(src_.read(sub, each * count));
      const uint8_t* p = sub;
      for (int i = 0; i < count; ++i, p += each) {
        uint32_t colour = st.fg;
        if (coloured) {
          std::memcpy(&colour, p, 4);
        }
        const uint8_t xy = p[each - 2], wh = p[each - 1];
        const int sx = xy >> 4, sy = xy & 15, sw = (wh >> 4) + 1, sh = (wh & 15) + 1;
        // With xy = 0x3A and wh = 0x21 the subrectangle starts at 3,10 and measures 3 x 2. In an
        // edge tile 4 pixels wide, 3 + 3 exceeds 4 and is rejected before it can spill outside the
        // tile.
        if (sx + sw > tw || sy + sh > th) return kInvalidData;
        fillRect(px, w, tx + sx, ty + sy, sw, sh, colour);
      }
    }
  }
  return okStatus();
}

}  // namespace kv::rfb
