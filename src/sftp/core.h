// Internal: the machinery under Client. Callers submit request packets and wait for their replies;
// a writer thread sends queued requests (several small ones per stream write) and a reader thread
// hands each reply to the call with its id. One mutex guards the pending calls and the queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sftp/stream.h"
#include "sftp/types.h"
#include "sftp/wire.h"
#include "util/context.h"

namespace kv::sftp {

// One request from submission to reply. Fields below `packet` are guarded by Core's mutex.
struct Call {
  std::uint32_t id = 0;
  wire::Bytes packet;  // until the writer takes it
  std::optional<wire::Reply> reply;
  std::optional<Error> err;
  std::condition_variable cv;
  bool done = false;
  bool cancelled = false;    // the caller gave up: drop it unsent, discard its reply
  bool detached = false;     // no caller waits: send it, discard its reply
  bool opensHandle = false;  // a late HANDLE reply must be closed, not dropped
  bool mustSend = false;     // sent even when given up (CLOSE: the handle must not stay open)
};

// What a request does to handles, for the case where its caller gives up.
enum class Effect { kNone, kOpensHandle, kClosesHandle };

class Core {
 public:
  explicit Core(std::unique_ptr<Stream> stream);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // INIT, VERSION and (when offered) limits@openssh.com, on the calling thread; then the threads.
  Status start();

  const std::map<std::string, std::string>& extensions() const { return extensions_; }
  bool hasExtension(std::string_view name) const { return extensions_.find(std::string(name)) != extensions_.end(); }
  // The limits read at start, or zeros.
  const Limits& serverLimits() const { return limits_; }
  // Longest request packet (length field value) the server is known to take.
  std::size_t maxPacket() const { return maxPacket_; }
  std::uint32_t readChunk() const { return readChunk_; }
  std::uint32_t writeChunk() const { return writeChunk_; }

  // Queues a request; the error of an ended client, or a packet longer than the server takes.
  Result<std::shared_ptr<Call>> submit(wire::Packet&& p, Effect effect = Effect::kNone);
  // Waits for the reply. When `ctx` ends first the call is given up and ctx's error returned.
  Result<wire::Reply> await(Context& ctx, const std::shared_ptr<Call>& call);
  // submit + await. A request that closes a handle goes out even when `ctx` has already ended.
  Result<wire::Reply> roundTrip(Context& ctx, wire::Packet&& p, Effect effect = Effect::kNone);
  // Gives up a call nobody will wait for any more.
  void abandon(const std::shared_ptr<Call>& call);
  // Sends CLOSE for `handle` without waiting for it.
  void closeDetached(std::string_view handle);

  void close();
  Status wait();
  // The error the client ended with, unless it is live or was closed.
  std::optional<Error> failure();

  // Packet buffers of transfers go round instead of being allocated per request: a WRITE is built
  // in one taken here, a DATA reply arrives in one, and both come back once used. Any thread.
  wire::Bytes takeBuffer();
  void recycle(wire::Bytes&& b);

 private:
  void readLoop();
  void writeLoop();
  void deliver(wire::Reply rep);
  // Ends the client with `why` (the first cause wins): fails every call, stops both threads.
  void fail(const Error& why, bool byClose);
  // REQUIRES: mu_ held, client not ended.
  std::uint32_t enqueueLocked(wire::Bytes packet, const std::shared_ptr<Call>& call);
  void threadExited();

  std::unique_ptr<Stream> stream_;
  wire::FrameReader frames_;
  std::map<std::string, std::string> extensions_;
  Limits limits_;
  std::size_t maxPacket_;
  std::uint32_t readChunk_;
  std::uint32_t writeChunk_;

  std::mutex mu_;
  std::condition_variable writerCv_;
  std::condition_variable endedCv_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Call>> pending_;  // by request id
  std::deque<std::shared_ptr<Call>> queue_;                            // not yet written
  std::uint32_t nextId_ = 1;
  bool ended_ = false;
  bool closedByUser_ = false;
  std::optional<Error> endErr_;
  int runningThreads_ = 0;

  std::mutex poolMu_;
  std::vector<wire::Bytes> pool_;  // GUARDED_BY(poolMu_)

  std::mutex joinMu_;
  std::thread reader_;
  std::thread writer_;
};

}  // namespace kv::sftp
