// Arbitrary bytes as everything an SFTP server says to the client: the VERSION of the handshake,
// then replies to a fixed run of requests. The bytes are cut into packets by their own length
// fields, and packet i is handed over only once the client has sent i requests after INIT, so
// a reply may match its request, another one, one already answered, or none.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sftp/client.h"
#include "sftp/stream.h"

using namespace kv;

namespace {

class ScriptedServer final : public sftp::Stream {
 public:
  ScriptedServer(const uint8_t* d, std::size_t n) {
    std::size_t at = 0;
    while (at < n) {
      std::size_t len = n - at;
      if (len >= 4) {
        const std::size_t claimed = (std::size_t{d[at]} << 24 | std::size_t{d[at + 1]} << 16 |
                                     std::size_t{d[at + 2]} << 8 | d[at + 3]) + 4;
        if (claimed < len) len = claimed;
      }
      packets_.emplace_back(d + at, d + at + len);
      at += len;
    }
  }

  Result<std::size_t> read(void* buf, std::size_t n) override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_ || next_ >= packets_.size()) return std::size_t{0};
      if (sent_ > next_) break;
      cv_.wait(lock);
    }
    const auto& p = packets_[next_];
    n = std::min(n, p.size() - offset_);
    std::memcpy(buf, p.data() + offset_, n);
    offset_ += n;
    if (offset_ == p.size()) {
      ++next_;
      offset_ = 0;
    }
    return n;
  }

  Result<std::size_t> write(const void* buf, std::size_t n) override {
    std::lock_guard lock(mu_);
    if (closed_) return Error("stream closed");
    // Count whole packets by their length fields.
    const auto* b = static_cast<const uint8_t*>(buf);
    written_.insert(written_.end(), b, b + n);
    while (written_.size() >= 4) {
      const std::size_t len = (std::size_t{written_[0]} << 24 | std::size_t{written_[1]} << 16 |
                               std::size_t{written_[2]} << 8 | written_[3]) + 4;
      if (written_.size() < len) break;
      written_.erase(written_.begin(), written_.begin() + static_cast<std::ptrdiff_t>(len));
      ++sent_;
    }
    cv_.notify_all();
    return n;
  }

  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> packets_;
  std::vector<uint8_t> written_;
  std::size_t sent_ = 0, next_ = 0, offset_ = 0;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto client = sftp::Client::start(std::make_unique<ScriptedServer>(data, size));
  if (!client) return 0;
  sftp::Client& c = **client;
  Context& ctx = *Context::background();
  (void)c.realPath(ctx, ".");
  (void)c.stat(ctx, "a");
  if (auto h = c.open(ctx, "a", sftp::kOpenRead)) {
    (void)c.read(ctx, *h, 0, 4096);
    (void)c.closeHandle(ctx, *h);
  }
  (void)c.readDirAll(ctx, "d");
  (void)c.limits(ctx);
  (void)c.mkdir(ctx, "m");
  c.close();
  (void)c.wait();
  return 0;
}
