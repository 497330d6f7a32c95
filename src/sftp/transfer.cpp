// Pipelined transfers: a window of READ or WRITE requests in flight, consumed in file order.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>

#include "sftp/client.h"
#include "sftp/core.h"

namespace kv::sftp {

namespace {

// Bytes in flight by default: over a link with a round trip of t, a transfer moves at most
// window / t (8 MiB at 20 ms: 400 MiB/s).
constexpr std::uint64_t kWindowBytes = 8 * 1024 * 1024;
constexpr std::uint32_t kMinInFlight = 4;
constexpr std::uint32_t kMaxInFlight = 128;

// The caller's own depth is taken as it is, without the limits. Otherwise a chunk of 256 KiB gives
// 32 requests, 32 KiB gives 256 and is cut to 128, and 4 MiB gives 2 and is raised to 4. The chunk
// must not be zero.
std::uint32_t inFlightFor(const TransferOptions& opts, std::uint32_t chunk) {
  if (opts.inFlight != 0) return opts.inFlight;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(kWindowBytes / chunk, kMinInFlight, kMaxInFlight));
}

// One request in flight and the file range it covers, kept so that a short reply can be completed
// or a write counted.
struct Slot {
  std::uint64_t offset;
  std::uint32_t length;
  std::shared_ptr<Call> call;
};

// Gives up every request of a transfer that stops early; their replies are discarded.
class Window {
 public:
  explicit Window(Core& core) : core_(core) {}
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  // Covers each early return of a transfer, so error paths need no cleanup of their own.
  ~Window() { giveUp(); }

  void giveUp() {
    for (auto& s : slots) core_.abandon(s.call);
    slots.clear();
  }

  std::deque<Slot> slots;

 private:
  Core& core_;
};

Result<std::shared_ptr<Call>> submitRead(Core& core, const Handle& h, std::uint64_t offset, std::uint32_t length) {
  wire::Packet p(wire::kRead);
  p.str(h.bytes).u64(offset).u32(length);
  return core.submit(std::move(p));
}

// Reads from a byte string, for write().
class StringSource final : public ByteReader {
 public:
  // Keeps a view, so the bytes must outlive the source.
  explicit StringSource(std::string_view s) : s_(s) {}
  Result<std::size_t> read(void* buf, std::size_t n) override {
    // Once the string is used up this gives 0, which upload() takes as the end.
    n = std::min(n, s_.size());
    std::memcpy(buf, s_.data(), n);
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

}  // namespace

// Fills the window, then waits for the oldest request, so the sink gets the bytes in file order
// whatever order the replies come in.
Result<std::uint64_t> Client::readFile(Context& ctx, const Handle& h, std::uint64_t offset, std::uint64_t length,
                                       const Sink& sink, const TransferOptions& opts) {
  const std::uint32_t chunk = opts.chunk != 0 ? std::min(opts.chunk, wire::kMaxReadChunk) : core_->readChunk();
  const std::uint32_t depth = inFlightFor(opts, chunk);
  // Stops at the largest value where offset + length would wrap around.
  const std::uint64_t end = length > std::numeric_limits<std::uint64_t>::max() - offset
                                ? std::numeric_limits<std::uint64_t>::max()
                                : offset + length;
  Window w(*core_);
  std::uint64_t next = offset, delivered = 0;
  bool eof = false;
  for (;;) {
    if (auto why = ctx.err()) return *why;
    while (!eof && w.slots.size() < depth && next < end) {
      const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, end - next));
      auto call = submitRead(*core_, h, next, len);
      if (!call) return call.error();
      w.slots.push_back({next, len, std::move(*call)});
      next += len;
    }
    if (w.slots.empty()) break;
    const Slot s = std::move(w.slots.front());
    w.slots.pop_front();
    auto rep = core_->await(ctx, s.call);
    if (!rep) return rep.error();
    auto data = wire::dataOf(*rep);
    if (!data && !data.error().is(kEOF)) return data.error();
    // An EOF status and an empty DATA reply both mean the end. Other errors have returned above.
    if (!data || data->empty()) {
      // Whatever later requests bring, the file ends here.
      eof = true;
      w.giveUp();
      continue;
    }
    const std::size_t n = data->size();
    // Also keeps s.length - n below from wrapping around.
    if (n > s.length) return Error::withIdentity(kProtocolError, "sftp: more data than asked for");
    // The sink sees a view into the reply's buffer, valid for this call alone; the buffer may be
    // recycled only afterwards.
    KV_TRY(sink(std::string_view(reinterpret_cast<const char*>(data->data()), n)));
    core_->recycle(std::move(rep->bytes));
    delivered += n;
    if (opts.progress) opts.progress(delivered);
    // If 32768 bytes were asked for at 0 and 1000 came, the remaining 31768 are requested at 1000
    // and put at the front, ahead of the slot for 32768.
    if (n < s.length) {
      // A short read is not the end of the file: the rest comes before anything later.
      auto call = submitRead(*core_, h, s.offset + n, static_cast<std::uint32_t>(s.length - n));
      if (!call) return call.error();
      w.slots.push_front({s.offset + n, static_cast<std::uint32_t>(s.length - n), std::move(*call)});
    }
  }
  return delivered;
}

Result<std::uint64_t> Client::download(Context& ctx, const Handle& h, const Sink& sink, const TransferOptions& opts) {
  // With no real upper limit, the transfer ends when the server reports the end of the file.
  return readFile(ctx, h, 0, std::numeric_limits<std::uint64_t>::max(), sink, opts);
}

Result<std::uint64_t> Client::upload(Context& ctx, const Handle& h, ByteReader& source, const TransferOptions& opts,
                                     std::uint64_t offset) {
  // Ensures that the subtraction below leaves room for at least one byte of data.
  if (h.bytes.size() + wire::kWriteOverhead >= core_->maxPacket()) {
    return Error::withIdentity(kProtocolError, "sftp: handle too long");
  }
  std::uint32_t chunk = std::min<std::uint64_t>(core_->writeChunk(),
                                                core_->maxPacket() - wire::kWriteOverhead - h.bytes.size());
  if (opts.chunk != 0) chunk = std::min(chunk, opts.chunk);
  const std::uint32_t depth = inFlightFor(opts, chunk);
  Window w(*core_);
  std::uint64_t next = offset, acked = 0;
  bool sourceEnded = false;
  for (;;) {
    if (auto why = ctx.err()) return *why;
    while (!sourceEnded && w.slots.size() < depth) {
      // The data is read straight into the request packet, built in a buffer that went round before.
      wire::Packet p(wire::kWrite, core_->takeBuffer());
      // The zero holds the place of the data length, which is not known until the source has been
      // read.
      p.str(h.bytes).u64(next).u32(0);
      auto& buf = p.buffer();
      const std::size_t lengthAt = buf.size() - 4;
      buf.resize(lengthAt + 4 + chunk);
      std::size_t got = 0;
      // A source may return less than asked for, so it is read until the chunk is full or the
      // source ends. Just the last WRITE can be short.
      while (got < chunk) {
        auto n = source.read(buf.data() + lengthAt + 4 + got, chunk - got);
        if (!n) return n.error();
        if (*n == 0) {
          sourceEnded = true;
          break;
        }
        // Checked before adding, since a larger count would move the next read past the buffer.
        if (*n > chunk - got) return Error("sftp: upload source returned more than asked for");
        got += *n;
      }
      // Nothing was left to read, so no empty WRITE is sent; those in flight are still waited for.
      if (got == 0) break;
      buf.resize(lengthAt + 4 + got);
      // Writes the true length big-endian over the placeholder: 1000 becomes 0, 0, 3, 232.
      for (int i = 0; i < 4; ++i) buf[lengthAt + i] = static_cast<std::uint8_t>(got >> (24 - 8 * i));
      auto call = core_->submit(std::move(p));
      if (!call) return call.error();
      w.slots.push_back({next, static_cast<std::uint32_t>(got), std::move(*call)});
      next += got;
    }
    if (w.slots.empty()) break;
    const Slot s = std::move(w.slots.front());
    w.slots.pop_front();
    auto rep = core_->await(ctx, s.call);
    if (!rep) return rep.error();
    KV_TRY(wire::statusOf(*rep));
    // Counts confirmed bytes, in file order. After a failed write, later ones already sent may
    // still take effect on the server.
    acked += s.length;
    if (opts.progress) opts.progress(acked);
  }
  return acked;
}

// Empty data sends no request and succeeds. The count can be dropped because upload() succeeds
// only when every byte read was confirmed.
Status Client::write(Context& ctx, const Handle& h, std::uint64_t offset, std::string_view data) {
  StringSource source(data);
  auto n = upload(ctx, h, source, {}, offset);
  if (!n) return n.error();
  return {};
}

}  // namespace kv::sftp
