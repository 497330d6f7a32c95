// Request multiplexing: the handshake, the writer and reader threads, and waiting with a context.
#include "sftp/core.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace kv::sftp {

namespace {

// Stream writes gather queued requests up to this size: small requests share one write (and so one
// SSH packet), a large WRITE goes alone.
constexpr std::size_t kMaxBatch = 256 * 1024;
// Every server takes packets of this length; assumed when the server announces no limits.
constexpr std::size_t kDefaultMaxPacket = 34000;
// Transfer size when no limits are known. 32768 bytes of data in a packet of 34000 leave 1232 for
// the header and the handle.
constexpr std::uint32_t kDefaultChunk = 32 * 1024;
constexpr std::string_view kLimitsExtension = "limits@openssh.com";

// Turns a stream error into kConnectionLost. A protocol error keeps its identity, as it tells the
// caller more than a lost connection would.
Error lost(const Error& cause) {
  if (cause.is(kProtocolError)) return cause;
  if (cause.is(kv::kEOF)) return Error::withIdentity(kConnectionLost, "sftp: connection lost");
  return Error::withIdentity(kConnectionLost, "sftp: connection lost: " + cause.text());
}

// Buffers kept for reuse: about two transfers' requests in flight.
constexpr std::size_t kPooledBuffers = 256;

Status writePacket(Stream& s, const wire::Bytes& bytes) {
  auto st = writeAll(s, bytes.data(), bytes.size());
  if (!st) return lost(st.error());
  return {};
}

// Moves the reply out, so it can be called once per finished call, with the mutex held.
Result<wire::Reply> take(Call& c) {
  if (c.err) return *c.err;
  return std::move(*c.reply);
}

}  // namespace

// Sets the fallback limits and does no I/O. frames_ refers to *stream_, so stream_ must stay
// declared before it.
Core::Core(std::unique_ptr<Stream> stream)
    : stream_(std::move(stream)),
      frames_(*stream_, wire::kMaxReplyLength),
      maxPacket_(kDefaultMaxPacket),
      readChunk_(kDefaultChunk),
      writeChunk_(kDefaultChunk) {}

Core::~Core() { close(); }

// Reads and writes the stream directly, without the mutex, which works only because neither thread
// exists yet. An early return leaves both unstarted.
Status Core::start() {
  wire::Packet init(wire::kInit, false);
  init.u32(wire::kVersion3);
  KV_TRY(writePacket(*stream_, std::move(init).finish()));
  auto body = frames_.next();
  if (!body) return lost(body.error());
  auto version = wire::parseVersion(*body);
  if (!version) return version.error();
  if (version->version != wire::kVersion3) {
    return Error::withIdentity(kProtocolError, fmt::format("sftp: server speaks version {}, not 3", version->version));
  }
  extensions_ = std::move(version->extensions);

  if (hasExtension(kLimitsExtension)) {
    const std::uint32_t id = nextId_++;
    wire::Packet q(wire::kExtended);
    q.setId(id);
    q.str(kLimitsExtension);
    KV_TRY(writePacket(*stream_, std::move(q).finish()));
    auto frame = frames_.next();
    if (!frame) return lost(frame.error());
    auto rep = wire::parseReply(std::move(*frame));
    if (!rep) return rep.error();
    // This is the only request in flight, so any other id breaks the protocol.
    if (rep->id != id) return Error::withIdentity(kProtocolError, fmt::format("sftp: reply to unknown request {}", rep->id));
    auto l = wire::limitsOf(*rep);
    if (l) {
      limits_ = *l;
    } else if (l.error().is(kProtocolError)) {
      return l.error();
    }  // a refusal leaves the defaults
  }
  // Zero means the server named no limit, and the fallback stays.
  if (limits_.maxPacket != 0) {
    maxPacket_ = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(limits_.maxPacket, 1024, std::numeric_limits<std::uint32_t>::max()));
  }
  if (limits_.maxRead != 0) {
    readChunk_ = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(limits_.maxRead, 1, wire::kMaxReadChunk));
  }
  std::uint64_t write = limits_.maxWrite != 0 ? limits_.maxWrite : kDefaultChunk;
  // A WRITE must fit in one packet with its header and the longest handle. The subtraction is
  // unsigned, so maxPacket_ has to stay above the sum of the two constants or it would wrap.
  write = std::min<std::uint64_t>({write, wire::kMaxReadChunk, maxPacket_ - wire::kWriteOverhead - wire::kMaxHandleLength});
  writeChunk_ = static_cast<std::uint32_t>(write);

  // Set before the threads start, because either may exit at once and count itself down.
  runningThreads_ = 2;
  reader_ = std::thread([this] { readLoop(); });
  writer_ = std::thread([this] { writeLoop(); });
  return {};
}

// Returns an empty buffer when the pool has none. A pooled one still has its old size and
// contents, since recycle does not clear it.
wire::Bytes Core::takeBuffer() {
  std::lock_guard lock(poolMu_);
  if (pool_.empty()) return {};
  wire::Bytes b = std::move(pool_.back());
  pool_.pop_back();
  return b;
}

void Core::recycle(wire::Bytes&& b) {
  // Only buffers that large transfers need; small ones cost little to make.
  if (b.capacity() < 16 * 1024 || b.capacity() > wire::kMaxReplyLength + 4096) return;
  std::lock_guard lock(poolMu_);
  if (pool_.size() < kPooledBuffers) pool_.push_back(std::move(b));
}

std::uint32_t Core::enqueueLocked(wire::Bytes packet, const std::shared_ptr<Call>& call) {
  // The counter wraps after 2^32 requests, so ids of calls still pending are skipped; a reused one
  // would mix up two replies.
  std::uint32_t id = nextId_++;
  while (pending_.count(id) != 0) id = nextId_++;
  // The id follows the 4-byte length and the type byte, at bytes 5 to 8, highest byte first: id
  // 258 becomes 0, 0, 1, 2. It is patched in here because ids are handed out under the lock.
  for (int i = 0; i < 4; ++i) packet[5 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
  call->id = id;
  call->packet = std::move(packet);
  pending_.emplace(id, call);
  queue_.push_back(call);
  writerCv_.notify_one();
  return id;
}

Result<std::shared_ptr<Call>> Core::submit(wire::Packet&& p, Effect effect) {
  if (p.length() > maxPacket_) {
    return Error(fmt::format("sftp: request of {} bytes exceeds the server's limit of {}", p.length(), maxPacket_));
  }
  auto call = std::make_shared<Call>();
  call->opensHandle = effect == Effect::kOpensHandle;
  call->mustSend = effect == Effect::kClosesHandle;
  auto bytes = std::move(p).finish();
  std::lock_guard lock(mu_);
  // Checked under the same lock as the enqueue: a call added after fail() had emptied the tables
  // would never be completed.
  if (ended_) return *endErr_;
  enqueueLocked(std::move(bytes), call);
  return call;
}

Result<wire::Reply> Core::await(Context& ctx, const std::shared_ptr<Call>& call) {
  {
    std::lock_guard lock(mu_);
    if (call->done) return take(*call);
  }
  // Registered without holding mu_, since the hook locks it. Notifying under the lock means the
  // waiter cannot miss the wake-up between its test and its sleep.
  const auto hook = ctx.afterCancel([this, call] {
    std::lock_guard lock(mu_);
    call->cv.notify_all();
  });
  std::optional<Result<wire::Reply>> out;
  {
    std::unique_lock lock(mu_);
    call->cv.wait(lock, [&] { return call->done || ctx.done(); });
    // A reply that is already there wins over a context that ended at the same moment.
    if (call->done) {
      out.emplace(take(*call));
    } else {
      // From here writeLoop drops the call if it is still queued, and deliver discards a reply
      // that comes later.
      call->cancelled = true;
      auto why = ctx.err();
      out.emplace(why ? *why : kv::kCanceled);
    }
  }
  ctx.removeHook(hook);
  return std::move(*out);
}

// An ended context stops a request before it is queued, except a CLOSE. That one is still sent,
// though await may then return the context's error.
Result<wire::Reply> Core::roundTrip(Context& ctx, wire::Packet&& p, Effect effect) {
  if (effect != Effect::kClosesHandle) {
    if (auto why = ctx.err()) return *why;
  }
  auto call = submit(std::move(p), effect);
  if (!call) return call.error();
  return await(ctx, *call);
}

void Core::abandon(const std::shared_ptr<Call>& call) {
  std::lock_guard lock(mu_);
  if (!call->done) call->cancelled = true;
}

// Queues nothing once the client has ended, and no error reaches the caller.
void Core::closeDetached(std::string_view handle) {
  wire::Packet p(wire::kClose);
  p.str(handle);
  auto call = std::make_shared<Call>();
  call->detached = true;
  auto bytes = std::move(p).finish();
  std::lock_guard lock(mu_);
  if (!ended_) enqueueLocked(std::move(bytes), call);
}

void Core::readLoop() {
  for (;;) {
    auto body = frames_.next(takeBuffer());
    if (!body) {
      fail(lost(body.error()), false);
      break;
    }
    auto rep = wire::parseReply(std::move(*body));
    if (!rep) {
      fail(rep.error(), false);
      break;
    }
    deliver(std::move(*rep));
  }
  threadExited();
}

// Matches a reply to its call by id; replies may come in any order. An unknown id ends the client.
void Core::deliver(wire::Reply rep) {
  std::shared_ptr<Call> call;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    auto it = pending_.find(rep.id);
    if (it != pending_.end()) {
      call = std::move(it->second);
      pending_.erase(it);
      if (!call->cancelled && !call->detached) {
        call->reply.emplace(std::move(rep));
        call->done = true;
        call->cv.notify_all();
        return;
      }
      // Nobody waits. A handle opened for a caller who gave up must not stay open on the server.
      if (call->opensHandle && rep.type == wire::kHandle) {
        // mu_ is already held, so the CLOSE is queued directly; closeDetached would lock it again.
        if (auto h = wire::handleOf(rep)) {
          wire::Packet p(wire::kClose);
          p.str(*h);
          auto closer = std::make_shared<Call>();
          closer->detached = true;
          enqueueLocked(std::move(p).finish(), closer);
        }
      }
      return;
    }
  }
  // Reached with mu_ released, as fail() locks it.
  fail(Error::withIdentity(kProtocolError, fmt::format("sftp: reply to unknown request {}", rep.id)), false);
}

void Core::writeLoop() {
  std::vector<wire::Bytes> batch;
  wire::Bytes joined;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      writerCv_.wait(lock, [&] { return ended_ || !queue_.empty(); });
      if (ended_) break;
      std::size_t total = 0;
      while (!queue_.empty()) {
        Call& c = *queue_.front();
        if (c.cancelled && !c.mustSend) {
          // Given up before it left: the server never sees it.
          pending_.erase(c.id);
          queue_.pop_front();
          continue;
        }
        // The first packet is taken whatever its size. With three of 100 KiB queued, two go
        // together and the third waits for the next round, as 300 exceeds 256.
        if (!batch.empty() && total + c.packet.size() > kMaxBatch) break;
        total += c.packet.size();
        batch.push_back(std::move(c.packet));
        queue_.pop_front();
      }
    }
    // Everything queued had been given up, so there is nothing to write.
    if (batch.empty()) continue;
    Status st;
    if (batch.size() == 1) {
      st = writePacket(*stream_, batch.front());
    } else {
      joined.clear();
      for (const auto& b : batch) joined.insert(joined.end(), b.begin(), b.end());
      st = writePacket(*stream_, joined);
    }
    for (auto& b : batch) recycle(std::move(b));
    batch.clear();
    if (!st) {
      fail(st.error(), false);
      break;
    }
  }
  threadExited();
}

// Must be called without mu_ held. The tables are swapped into locals, so they are destroyed after
// the lock is released.
void Core::fail(const Error& why, bool byClose) {
  std::unordered_map<std::uint32_t, std::shared_ptr<Call>> pending;
  std::deque<std::shared_ptr<Call>> queue;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    closedByUser_ = byClose;
    endErr_ = why;
    pending.swap(pending_);
    queue.swap(queue_);
    for (auto& [id, c] : pending) {
      if (c->done) continue;
      c->err = why;
      c->done = true;
      c->cv.notify_all();
    }
    writerCv_.notify_all();
    endedCv_.notify_all();
  }
  // The reader does not test ended_ in its loop; it stops when its read fails on the closed
  // stream.
  stream_->close();
}

void Core::threadExited() {
  std::lock_guard lock(mu_);
  --runningThreads_;
  endedCv_.notify_all();
}

void Core::close() {
  fail(kClosed, true);
  std::lock_guard lock(joinMu_);
  for (std::thread* t : {&reader_, &writer_}) {
    // A thread cannot join itself, so a call from the reader or writer skips its own.
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
}

std::optional<Error> Core::failure() {
  std::lock_guard lock(mu_);
  if (!ended_ || closedByUser_) return std::nullopt;
  return endErr_;
}

// Returns after both threads have left their loops. If the connection broke before close() was
// called, the first cause is kept and returned.
Status Core::wait() {
  std::unique_lock lock(mu_);
  endedCv_.wait(lock, [&] { return ended_ && runningThreads_ == 0; });
  if (closedByUser_) return {};
  return *endErr_;
}

}  // namespace kv::sftp
