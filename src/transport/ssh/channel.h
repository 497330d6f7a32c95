// Channel: one SSH channel as a thread-safe byte stream with back-pressure. The hop's I/O thread
// (Loop) moves bytes between libssh and two rings; any other thread reads and writes the rings.
// A full receive ring stops the loop from taking more from libssh, so the SSH window is not
// replenished and the server waits; a full send ring blocks writers.
//
// Threading: read() from one task at a time (others queue behind it), write() likewise; close(),
// sendEof(), waitEnded() and the getters from any thread, any time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "transport/ssh/ring.h"
#include "util/fdwait.h"
#include "util/io.h"
#include "util/result.h"

struct ssh_channel_struct;
struct ssh_channel_callbacks_struct;

namespace kv::transport::ssh {

class Loop;

// How a channel ended, once ended() is true.
struct ChannelEnd {
  std::optional<int> exitStatus;  // the remote command's exit status, when it sent one
  std::string exitSignal;         // the signal that ended it ("TERM", ...), when it sent one
  std::optional<Error> failure;   // the session failure that cut the channel, if any
};

struct ChannelSizes {
  std::size_t receive = 16u << 20;  // also the SSH window we offer: high-latency links need room
  std::size_t send = 2u << 20;
  bool stdoutOnly = false;  // standard error is taken from the server and dropped, never read
  bool wipe = false;        // the rings are overwritten with zeros when the channel goes (secrets)
};

class Channel {
 public:
  Channel(ChannelSizes sizes, std::shared_ptr<const Waker> loopWaker);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until some bytes arrive (standard output and standard error, in the order the loop took
  // them), the end (0: the remote sent EOF or closed, or the session ended; buffered bytes come
  // first) or close() (kClosedPipe).
  Result<std::size_t> read(std::span<char> buf);
  // Queues all of the bytes, blocking while the send ring is full. Fails with kClosedPipe after
  // close() or sendEof(), with the session's failure (or kClosedPipe) once the channel ended.
  Status write(std::span<const char> data);
  Status writev(const ConstBuffer* bufs, std::size_t n);
  // Sends EOF once every queued byte has gone out.
  void sendEof();
  // Gives the channel up: blocked and later reads and writes fail, the loop closes it on the wire.
  void close();

  bool ended() const;
  void waitEnded() const;
  ChannelEnd end() const;

 private:
  friend class Loop;
  friend class ChannelRecorder;

  // Loop side. REQUIRES: the loop thread.
  void markEnded(std::optional<Error> failure);
  bool userClosed() const;

  const std::shared_ptr<const Waker> waker_;
  const bool stdoutOnly_;
  const bool wipe_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // any state change: data, room, end
  mutable std::condition_variable endedCv_;  // the end only: waitEnded() must not wake for every packet
  std::mutex readMu_;                        // one reader at a time
  std::mutex writeMu_;                       // one writer at a time
  ByteRing in_;                              // GUARDED_BY(mu_) (indices)
  ByteRing out_;                             // GUARDED_BY(mu_) (indices)
  bool userClosed_ = false;                  // GUARDED_BY(mu_)
  bool eofRequested_ = false;                // GUARDED_BY(mu_)
  bool remoteEof_ = false;                   // GUARDED_BY(mu_): no more bytes will enter in_
  bool ended_ = false;                       // GUARDED_BY(mu_)
  bool loopWantsRoom_ = false;               // GUARDED_BY(mu_): the loop stopped pulling for lack of room
  ChannelEnd end_;                           // GUARDED_BY(mu_)

  // Loop thread only.
  ssh_channel_struct* raw_ = nullptr;
  std::unique_ptr<ssh_channel_callbacks_struct> callbacks_;
  bool opening_ = true;
  bool eofSent_ = false;
  bool drained_ = false;    // libssh holds none of the channel's bytes (see pending_)
  bool pending_[2] = {false, false};  // libssh buffers bytes of stdout / stderr our ring had no room for
  uint32_t windowOffered_ = 0;  // the receive window last asked of libssh (growWindow)
  bool socketReadable_ = true;  // the pumped socket may have bytes: poll said so, or no EAGAIN yet
  bool overrun_ = false;        // the peer sent more than the window allows (ChannelRecorder)
  bool pushStuck_ = false;  // the last push found libssh taking nothing despite an open window
  UniqueFd socket_;       // a pumped socket (jump hosts, tunnels): the loop is reader and writer
  bool socketEof_ = false;
  bool socketWriteBlocked_ = false;
  bool socketWriteShut_ = false;
  bool socketDead_ = false;
  bool awaitSocket_ = false;  // a socket is to be attached: keep what it must still receive
  std::function<void()> onEnd_;  // run once on the loop thread when the channel has ended
  short socketEvents_ = 0;  // what the socket is registered for in the loop's event
};

}  // namespace kv::transport::ssh
