// An in-memory duplex link for tests, benchmarks and fuzzers: the client's end is a byte stream,
// the other end plays the server. Closing either end wakes every blocked call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "rfb/errors.h"
#include "transport/connection.h"

namespace kv::rfb::testing {

class Pipe {
 public:
  void write(std::string_view data) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    data_.insert(data_.end(), data.begin(), data.end());
    cv_.notify_all();
  }
  // Some bytes; 0 once closed and drained.
  std::size_t read(char* buf, std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !data_.empty() || closed_; });
    const std::size_t take = std::min(n, data_.size());
    std::copy_n(data_.begin(), take, buf);
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(take));
    return take;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<char> data_;
  bool closed_ = false;
};

struct Link {
  Pipe toServer, toClient;
  void close() {
    toServer.close();
    toClient.close();
  }
};

class ClientEnd final : public transport::Stream {
 public:
  explicit ClientEnd(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  Result<std::size_t> read(std::span<char> buf) override {
    if (closed_.load()) return Error("use of closed stream");
    const std::size_t n = link_->toClient.read(buf.data(), buf.size());
    if (closed_.load()) return Error("use of closed stream");
    return n;
  }
  Status write(std::span<const char> data) override {
    if (closed_.load() || link_->toServer.closed()) return Error("use of closed stream");
    link_->toServer.write(std::string_view(data.data(), data.size()));
    return okStatus();
  }
  void close() override {
    closed_.store(true);
    link_->close();
  }

 private:
  std::shared_ptr<Link> link_;
  std::atomic<bool> closed_{false};
};

// The server's side: what it sends and reads.
class ServerEnd {
 public:
  explicit ServerEnd(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  void send(std::string_view data) { link_->toClient.write(data); }
  // Exactly n bytes from the client, or fewer when the link closed first.
  std::string recv(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const std::size_t k = link_->toServer.read(out.data() + got, n - got);
      if (k == 0) break;
      got += k;
    }
    out.resize(got);
    return out;
  }
  // Some bytes from the client (at least one), or "" once the link closed.
  std::string recvSome() {
    char buf[16384];
    const std::size_t k = link_->toServer.read(buf, sizeof buf);
    return std::string(buf, k);
  }
  // Everything the client writes until the link closes.
  std::string drain() {
    std::string out;
    char buf[4096];
    for (;;) {
      const std::size_t k = link_->toServer.read(buf, sizeof buf);
      if (k == 0) return out;
      out.append(buf, k);
    }
  }
  // Ends what the server says; the client reads what is left, then the end.
  void close() { link_->toClient.close(); }
  // Ends both directions.
  void hangUp() { link_->close(); }

 private:
  std::shared_ptr<Link> link_;
};

inline std::pair<std::shared_ptr<ClientEnd>, ServerEnd> makeLink() {
  auto link = std::make_shared<Link>();
  return {std::make_shared<ClientEnd>(link), ServerEnd(link)};
}

// Wire helpers.
inline std::string u8s(uint8_t v) { return std::string(1, static_cast<char>(v)); }
inline std::string u16s(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string u32s(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// ServerInit for a w × h desktop named "kv".
inline std::string serverInit(uint32_t w, uint32_t h) {
  return u16s(w) + u16s(h) + std::string(16, '\0') + u32s(2) + "kv";
}
// A rectangle header.
inline std::string rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, int32_t enc) {
  return u16s(x) + u16s(y) + u16s(w) + u16s(h) + u32s(static_cast<uint32_t>(enc));
}
inline std::string update(uint32_t count) { return u8s(0) + u8s(0) + u16s(count); }

}  // namespace kv::rfb::testing
