// Feeds arbitrary bytes to the frame reader, frame after frame, with reads of varying sizes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>

#include "ipc/frame.h"

namespace {
class Input final : public kv::ByteReader {
 public:
  Input(const uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  kv::Result<std::size_t> read(void* buf, std::size_t n) override {
    // The first byte picks the largest read, so short reads are explored too.
    std::size_t step = n_ > 0 ? (d_[0] % 64) + 1 : 1;
    n = std::min({n, step, n_ - pos_});
    std::memcpy(buf, d_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* d_;
  std::size_t n_;
  std::size_t pos_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Input in(data, size);
  for (;;) {
    auto f = kv::ipc::read(in);
    if (!f) break;
    if (f->kind == kv::ipc::kTerminal) {
      auto t = f->terminalBytes();
      if (t && !kv::ipc::validSessionID(t->session)) __builtin_trap();
    }
  }
  return 0;
}
