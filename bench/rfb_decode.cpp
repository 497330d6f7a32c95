// RFB decode throughput: a recorded full-screen update at 1920×1080 (Raw, then Hextile of a
// desktop-like picture: solid tiles, tiles with sub-rectangles such as text, raw tiles such as
// photos) played from memory through the client into pixel frames written to a pipe that `cat`
// drains, beside a plain memcpy of the same number of BGRA bytes in the same run.
// Also the floor of the pipe alone (the same bytes written straight to it). Prints
// "raw MS MIBS memcpy MS MIBS pipe MS MIBS hextile MS" (milliseconds per full update, best of 5).
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ipc/writer.h"
#include "rfb/client.h"
#include "rfb/memory_link.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kv::rfb;
constexpr int W = 1920, H = 1080;
const std::string kSession = "7e1e7e1e-4567-49ab-8def-0123456789ab";

// The server's side as one recording: read() hands it out as fast as asked; writes are dropped.
class Replay final : public kv::transport::Stream {
 public:
  explicit Replay(const std::string& data) : d_(data) {}
  kv::Result<std::size_t> read(std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), d_.size() - pos_);
    std::memcpy(buf.data(), d_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  kv::Status write(std::span<const char>) override { return kv::okStatus(); }
  void close() override {}

 private:
  const std::string& d_;
  std::size_t pos_ = 0;
};

class FdSink final : public kv::ByteWriter {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  kv::Result<std::size_t> write(const void* buf, std::size_t n) override {
    for (;;) {
      const ssize_t r = ::write(fd_, buf, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return kv::Error("write");
    }
  }
  kv::Result<std::size_t> writev(const kv::ConstBuffer* bufs, std::size_t n) override {
    iovec iov[8];
    n = std::min<std::size_t>(n, 8);
    for (std::size_t i = 0; i < n; ++i) iov[i] = {const_cast<void*>(bufs[i].data), bufs[i].size};
    for (;;) {
      const ssize_t r = ::writev(fd_, iov, static_cast<int>(n));
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return kv::Error("writev");
    }
  }

 private:
  int fd_;
};

std::string px(uint32_t c) { return {static_cast<char>(c), static_cast<char>(c >> 8), static_cast<char>(c >> 16), '\0'}; }

std::string rawUpdate() {
  std::string m = testing::update(1) + testing::rect(0, 0, W, H, 0);
  std::mt19937 rng(1);
  m.reserve(m.size() + static_cast<std::size_t>(W) * H * 4);
  for (int i = 0; i < W * H; ++i) m += px(rng());
  return m;
}

std::string hextileUpdate() {
  std::string m = testing::update(1) + testing::rect(0, 0, W, H, 5);
  std::mt19937 rng(2);
  const uint32_t desk = 0x336699, window = 0xffffff, text = 0x101010;
  for (int ty = 0; ty < H; ty += 16) {
    for (int tx = 0; tx < W; tx += 16) {
      const int tw = std::min(16, W - tx), th = std::min(16, H - ty);
      const int kind = static_cast<int>(rng() % 10);
      if (kind < 6) {  // solid: desktop or window background
        m += testing::u8s(2) + px(kind < 3 ? desk : window);
      } else if (kind < 9) {  // text: a few glyph strokes in the foreground colour
        const int n = 4 + static_cast<int>(rng() % 12);
        m += testing::u8s(2 | 4 | 8) + px(window) + px(text) + testing::u8s(static_cast<uint8_t>(n));
        for (int i = 0; i < n; ++i) {
          const int x = static_cast<int>(rng() % tw), y = static_cast<int>(rng() % th);
          const int w = 1 + static_cast<int>(rng() % (tw - x)), h = 1 + static_cast<int>(rng() % std::min(3, th - y));
          m += testing::u8s(static_cast<uint8_t>(x << 4 | y)) + testing::u8s(static_cast<uint8_t>((w - 1) << 4 | (h - 1)));
        }
      } else {  // photo
        m += testing::u8s(1);
        for (int i = 0; i < tw * th; ++i) m += px(rng());
      }
    }
  }
  return m;
}

// Milliseconds per update over `updates` copies of `update`, pixels through the Writer into `out`.
double play(const std::string& update, int updates, int out) {
  std::string rec = "RFB 003.008\n\x01\x01" + testing::u32s(0) + testing::serverInit(W, H);
  for (int i = 0; i < updates; ++i) rec += update;
  FdSink sink(out);
  kv::ipc::Writer writer(sink);
  Options opts;
  opts.allowNone = true;
  auto ctx = kv::Context::background();
  auto client = Client::open(*ctx, std::make_shared<Replay>(rec), opts);
  if (!client.ok()) {
    std::fprintf(stderr, "rfb_decode: %s\n", client.error().what());
    std::exit(1);
  }
  uint64_t bytes = 0;
  const auto t0 = Clock::now();
  auto st = (*client)->Run(
      *ctx,
      [&](int x, int y, int w, int h, std::string_view p) {
        bytes += p.size();
        return writer.pixels(kSession, x, y, w, h, p);
      },
      nullptr);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (st.ok() || !st.error().is(kInterrupted) || bytes != static_cast<uint64_t>(W) * H * 4 * updates) {
    std::fprintf(stderr, "rfb_decode: %s after %llu bytes\n", st.ok() ? "no end" : st.error().what(),
                 static_cast<unsigned long long>(bytes));
    std::exit(1);
  }
  return ms / updates;
}

}  // namespace

int main() {
  std::FILE* cat = ::popen("cat >/dev/null", "w");
  if (cat == nullptr) return 1;
  const int out = fileno(cat);
  (void)::fcntl(out, F_SETPIPE_SZ, 1 << 20);
  const std::string raw = rawUpdate(), hextile = hextileUpdate();
  std::vector<char> src(static_cast<std::size_t>(W) * H * 4, 1), dst(src.size());
  double tRaw = 1e9, tCopy = 1e9, tHex = 1e9, tPipe = 1e9;
  for (int round = 0; round < 5; ++round) {
    tRaw = std::min(tRaw, play(raw, 10, out));
    tHex = std::min(tHex, play(hextile, 10, out));
    const auto t0 = Clock::now();
    for (int i = 0; i < 10; ++i) {
      std::memcpy(dst.data(), src.data(), src.size());
      asm volatile("" : : "r"(dst.data()) : "memory");
    }
    tCopy = std::min(tCopy, std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / 10);
    // The floor the pipe itself sets: the same bytes written to it in 1 MiB pieces.
    const auto t1 = Clock::now();
    for (int i = 0; i < 10; ++i) {
      for (std::size_t off = 0; off < src.size(); off += 1 << 20) {
        const std::size_t n = std::min<std::size_t>(1 << 20, src.size() - off);
        for (std::size_t done = 0; done < n;) {
          const ssize_t r = ::write(out, src.data() + off + done, n - done);
          if (r <= 0) return 1;
          done += static_cast<std::size_t>(r);
        }
      }
    }
    tPipe = std::min(tPipe, std::chrono::duration<double, std::milli>(Clock::now() - t1).count() / 10);
  }
  ::pclose(cat);
  const double mib = static_cast<double>(src.size()) / (1 << 20);
  std::printf("raw %.3f %.0f memcpy %.3f %.0f pipe %.3f %.0f hextile %.3f\n", tRaw, mib / tRaw * 1000, tCopy,
              mib / tCopy * 1000, tPipe, mib / tPipe * 1000, tHex);
  return 0;
}
