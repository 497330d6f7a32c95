// Loop: the one owner of a hop's libssh session. An I/O thread runs the session non-blocking in an
// ssh_event together with a wake-up eventfd and the sockets it pumps. Other threads hand it
// operations; an operation is a step function called on the loop thread at once and again after
// every poll until it says it has finished (libssh's SSH_AGAIN protocol), so no caller ever blocks
// the session and one slow channel never stalls another. Channels are byte streams (channel.h) that
// the loop feeds after every poll.
//
// Global requests (keep-alive, forwards) share one reply slot in libssh, so they go through their
// own queue and run one at a time, in order.
//
// A peer that sends past the window it was offered ends the session with kWindowOverrun.
//
// After pin() the server's host key is compared with the pinned one after every poll; a different
// key (a re-key to another host key) cuts the session with kHostKeyChangedDuringSession.
//
// Threading: every method is thread-safe. Step functions run on the loop thread with the session;
// they must not block (agent authentication is the one exception libssh imposes; its socket is shut
// down from outside when the set-up context ends).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "transport/ssh/channel.h"
#include "util/context.h"
#include "util/fdwait.h"
#include "util/result.h"

struct ssh_session_struct;
struct ssh_key_struct;
struct ssh_event_struct;
struct ssh_counter_struct;
struct ssh_message_struct;

namespace kv::transport::ssh {

// "SSH host key changed during the session"
extern const Error kHostKeyChangedDuringSession;
// A peer sent past the channel window it was offered: "SSH server sent more channel data than the
// window allows". The session ends with it rather than buffer without bound.
extern const Error kWindowOverrun;
// The session was stopped locally: "SSH connection closed" (identity kNetClosed).
const Error& loopStopped();

// A channel the server opened for one of our remote listeners ("forwarded-tcpip").
struct ForwardedChannel {
  std::shared_ptr<Channel> channel;
  std::string originator;  // the address the server says the connection came from
  uint16_t originatorPort = 0;
};

// The connections the server forwards to one remote listener, waiting to be accepted.
// Threading: any thread.
class ForwardInbox {
 public:
  // Blocks until a connection arrives; kNetClosed once closed.
  Result<ForwardedChannel> accept();
  // Refuses what comes later and closes what waits. Idempotent.
  void close();
  // False (and the channel is the caller's to close) once closed.
  bool push(ForwardedChannel c);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ForwardedChannel> waiting_;  // GUARDED_BY(mu_)
  bool closed_ = false;                   // GUARDED_BY(mu_)
};

class Loop {
 public:
  // A step: called on the loop thread with the session; true when the operation has finished.
  using Step = std::function<bool(ssh_session_struct*)>;

  // Makes a libssh session over the connected stream socket `fd` for `user` at `host` (the name
  // libssh shows in its own texts) and starts its thread. `owned` (may be empty) is closed once the
  // session is freed; `fd` itself stays the caller's when `owned` is empty. Nothing runs on the wire
  // until the first operation.
  static Result<std::shared_ptr<Loop>> start(UniqueFd::Handle fd, UniqueFd owned, const std::string& host, const std::string& user);
  ~Loop();  // stop()
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs `step` until it finishes (ok). When `ctx` ends first, returns its error and `step` is never
  // called again (so it may capture the caller's locals by reference). When the session fails or is
  // stopped first, returns that failure.
  Status run(Context& ctx, const Step& step);
  // Like run(), through the queue of global requests.
  Status global(Context& ctx, const Step& step);

  // The SSH handshake (ssh_connect) up to the point where the server's host key is known.
  Status handshake(Context& ctx);

  // Opens a session channel, or a "direct-tcpip" channel to host:port. With `pump` the loop itself
  // carries the bytes between the channel and that socket (a jump host's socket pair, a tunnel's
  // accepted connection); it closes the socket when the channel ends. Errors: libssh's text.
  Result<std::shared_ptr<Channel>> openSession(Context& ctx, ChannelSizes sizes = {});
  // `pumpLater`: a socket will be attached (attachSocket) — until then the channel is not released
  // while it holds bytes, even after the server closed it.
  Result<std::shared_ptr<Channel>> openDirect(Context& ctx, const std::string& host, uint16_t port,
                                              const std::string& originHost, uint16_t originPort,
                                              ChannelSizes sizes = {}, UniqueFd pump = {}, bool pumpLater = false);
  // Hands `socket` (non-blocking) to the loop to pump from now on; bytes the channel received so far
  // go first. Fails ("SSH channel closed") when the channel has already ended; the socket is closed.
  // `onEnd` (optional) runs on the loop thread once the channel has ended, so nobody needs to wait
  // for that: it must not block, and must not drop the last reference to this loop.
  Status attachSocket(Context& ctx, const std::shared_ptr<Channel>& channel, UniqueFd socket,
                      std::function<void()> onEnd = {});
  // Runs `onEnd` on the loop thread once `channel` (one of this loop's) has ended, at once when it
  // already has: whoever only waits for the end needs no thread of its own. `onEnd` must not block,
  // and must not drop the last reference to this loop. False when the loop could not take it (it
  // stopped, or `ctx` ended first): `onEnd` has not run and is still the caller's.
  bool whenEnded(Context& ctx, Channel& channel, std::function<void()>& onEnd);

  // Remote forwards ("tcpip-forward" through the global-request queue). On success the server
  // listens on address:port (the bound port is returned; for port 0 a few random ports of the
  // dynamic range are asked for in turn) and its connections
  // whose originator is a loopback address go to `inbox`; any other is refused.
  Result<uint16_t> listenForward(Context& ctx, const std::string& address, uint16_t port,
                                 std::shared_ptr<ForwardInbox> inbox);
  // Stops routing address:port to its inbox and asks the server to stop listening.
  Status cancelForward(Context& ctx, const std::string& address, uint16_t port);

  // Runs a channel request step (pty, shell, subsystem, window change) that returns a libssh code:
  // SSH_AGAIN repeats it, SSH_OK finishes, anything else fails with libssh's error text.
  Status request(Context& ctx, Channel& channel, const std::function<int(ssh_channel_struct*)>& call);

  // Takes `key` (the server's key as accepted) and compares against it from now on.
  // REQUIRES: the loop thread (inside a step).
  void pin(ssh_key_struct* key);

  // Ends the session: fails pending operations, ends every channel, stops and joins the thread
  // and frees the session. Idempotent; returns once the session is freed.
  void stop();

  // The failure that ended the session (loopStopped() after stop()), or nullopt while it runs.
  std::optional<Error> failure() const;

  // libssh's error text for the session. REQUIRES: the loop thread (inside a step).
  static std::string errorText(ssh_session_struct* session);

 private:
  friend struct LoopEvents;
  struct Pending;
  using PendingPtr = std::shared_ptr<Pending>;

  Loop(UniqueFd owned, ssh_session_struct* session);
  Status submit(Context& ctx, const Step& step, bool global);
  Result<std::shared_ptr<Channel>> openChannel(Context& ctx, ChannelSizes sizes, UniqueFd pump,
                                               const std::function<int(ssh_channel_struct*)>& open);
  void threadMain();
  static void listen(Channel& ch);
  // A message libssh did not handle itself (channel opens from the server): 0 when taken.
  int onMessage(ssh_message_struct* msg);
  static int messageCallback(ssh_session_struct* session, ssh_message_struct* msg, void* self);
  void finishThread();
  bool runPending(const PendingPtr& p);
  void serviceChannels();
  void serviceInbound(Channel& ch);
  void pullInbound(Channel& ch);
  void growWindow(Channel& ch);
  // The session socket's round trip (0 when unknown), refreshed now and then.
  std::uint32_t roundTripMicros();
  void pushOutbound(Channel& ch);
  void pumpFromSocket(Channel& ch);
  // True when bytes moved.
  bool pumpToSocket(Channel& ch);
  // Writes what the pass gathered for every pumped socket that can take it.
  void flushSockets();
  void releaseChannel(Channel& ch, std::optional<Error> failure);
  void updateSocketEvents(Channel& ch, short want);
  bool checkPin();
  // libssh holds bytes it could not write to the socket yet.
  bool writePending() const;
  // True when a channel has bytes to send that libssh could take now: a libssh call after the
  // channel's turn (a read flushes the socket too) may have cleared what held them back.
  bool sendable();
  void fail(const Error& err);
  std::optional<Error> sessionLost();

  UniqueFd owned_;
  ssh_session_struct* const session_;
  // libssh closes the socket it connected over when the session is freed, so it gets a duplicate
  // of its own: the caller's descriptor is then closed once, by its owner, and never a number
  // that meanwhile belongs to another file. Closed here instead if libssh never took it.
  UniqueFd::Handle libsshFd_ = platform::kNoOsHandle;
  bool libsshTookFd_ = false;  // loop thread (or stop() before it started)
  void freeSession();
  const std::shared_ptr<Waker> waker_;

  mutable std::mutex mu_;
  std::deque<PendingPtr> incoming_;        // GUARDED_BY(mu_)
  std::deque<PendingPtr> incomingGlobal_;  // GUARDED_BY(mu_)
  std::optional<Error> failure_;           // GUARDED_BY(mu_): set once, when the loop ends
  bool stopRequested_ = false;             // GUARDED_BY(mu_)
  std::mutex stopMu_;                      // serialises stop()
  std::thread thread_;
  bool freed_ = false;  // GUARDED_BY(stopMu_) once the thread has ended

  // Loop thread only.
  ssh_event_struct* event_ = nullptr;
  bool sessionInEvent_ = false;
  bool connected_ = false;
  std::vector<PendingPtr> active_;
  std::deque<PendingPtr> globals_;
  std::vector<std::shared_ptr<Channel>> channels_;
  std::vector<std::shared_ptr<Channel>> adopted_;  // opened by the server inside a libssh call
  // Remote listeners by the address and port the server was asked to listen on.
  std::map<std::pair<std::string, uint16_t>, std::shared_ptr<ForwardInbox>> inboxes_;
  ssh_key_struct* pinned_ = nullptr;
  uint64_t pinCheckedAt_ = UINT64_MAX;  // the packet count when the pin was last compared
  bool wakerFired_ = false;             // a poll saw the wake-up descriptor readable
  std::optional<Error> loopFailure_;
  std::unique_ptr<ssh_counter_struct> received_;  // libssh counts the packets it processes here
  std::unique_ptr<ssh_counter_struct> socketRead_;  // and the bytes it reads from the socket here
  bool overrun_ = false;  // a channel's peer sent past the window it was offered
  std::uint32_t rttMicros_ = 0;
  std::chrono::steady_clock::time_point rttAt_{};
};

}  // namespace kv::transport::ssh
