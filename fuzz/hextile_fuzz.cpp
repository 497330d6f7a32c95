// Feeds arbitrary bytes to the Hextile decoder: the first four bytes give the rectangle's width and
// height (1 to 256 each), the rest are its tiles, served in reads of varying sizes. Strips must
// cover the rectangle in order, whole rows of at most 1 MiB, with alpha 255.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rfb/decode.h"
#include "rfb/errors.h"

namespace {

class Input final : public kv::rfb::Source {
 public:
  Input(const uint8_t* d, std::size_t n) : Source(512), d_(d), n_(n) {}

 protected:
  kv::Result<std::size_t> fill(char* buf, std::size_t n) override {
    if (pos_ == n_) return kv::rfb::kInterrupted;
    n = std::min({n, n_ - pos_, static_cast<std::size_t>(d_[0] % 97) + 1});
    std::memcpy(buf, d_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* d_;
  std::size_t n_, pos_ = 4;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const int w = (data[0] << 8 | data[1]) % 256 + 1, h = (data[2] << 8 | data[3]) % 256 + 1;
  Input in(data, size);
  int next = 0;
  kv::rfb::Decoder d(
      in,
      [&](int x, int y, int sw, int sh, std::string_view px) {
        if (x != 0 || y != next || sw != w || sh <= 0 || y + sh > h) std::abort();
        if (px.size() != static_cast<std::size_t>(sw) * sh * 4 || px.size() > 1048576) std::abort();
        for (std::size_t i = 3; i < px.size(); i += 4) {
          if (static_cast<unsigned char>(px[i]) != 255) std::abort();
        }
        next += sh;
        return kv::okStatus();
      },
      nullptr);
  if (d.rectangle(0, 0, w, h, kv::rfb::kEncodingHextile).ok() && next != h) std::abort();
  return 0;
}
