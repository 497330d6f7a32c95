// Feeds arbitrary bytes, as a server could send them after VERSION, to the SFTP framing and to
// every reply decoder, packet after packet, with reads of varying sizes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sftp/wire.h"

namespace {

class Input final : public kv::ByteReader {
 public:
  Input(const uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  kv::Result<std::size_t> read(void* buf, std::size_t n) override {
    // The first byte picks the largest read, so short reads are explored too.
    std::size_t step = n_ > 0 ? (std::size_t{d_[0]} * 97) % 4096 + 1 : 1;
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

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void decodeAll(const kv::sftp::wire::Reply& r) {
  using namespace kv::sftp::wire;
  const auto payload = r.payload();
  (void)statusOf(r);
  if (auto h = handleOf(r)) check(h->size() <= kMaxHandleLength);
  if (auto d = dataOf(r)) check(d->data() >= payload.data() && d->data() + d->size() <= payload.data() + payload.size());
  if (auto n = namesOf(r)) {
    std::size_t bytes = 0;
    for (const auto& name : *n) bytes += name.filename.size() + name.longname.size();
    check(bytes <= payload.size());
  }
  if (auto a = attrsOf(r)) check((a->flags & ~(0xfu | kv::sftp::Attrs::kExtended)) == 0);
  (void)limitsOf(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Input in(data, size);
  kv::sftp::wire::FrameReader frames(in, kv::sftp::wire::kMaxReplyLength);
  for (;;) {
    auto body = frames.next();
    if (!body) break;
    check(!body->empty() && body->size() <= kv::sftp::wire::kMaxReplyLength);
    (void)kv::sftp::wire::parseVersion(*body);
    auto reply = kv::sftp::wire::parseReply(std::move(*body));
    if (!reply) continue;
    decodeAll(*reply);
  }
  return 0;
}
