// Loop: the I/O thread of one hop.
#include "transport/ssh/loop.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <random>

#include "platform/socket_ops.h"
#include "transport/errors.h"
#include "transport/ssh/channel_recorder.h"
#include "transport/ssh/net.h"
#include "transport/ssh/window.h"

namespace kv::transport::ssh {

const Error kHostKeyChangedDuringSession = Error::sentinel("SSH host key changed during the session");
const Error kWindowOverrun = Error::sentinel("SSH server sent more channel data than the window allows");
const Error& loopStopped() {
  static const Error e = Error::withIdentity(kNetClosed, "SSH connection closed");
  return e;
}

namespace {

constexpr std::size_t kMaxWritePerCall = 256u << 10;
// Connections the server forwards to us: smaller rings than a shell's, there may be many.
constexpr ChannelSizes kForwardedSizes{4u << 20, 1u << 20};
constexpr int kMaxWritesPerPass = 16;
// A pass takes in up to this much from the session's socket (in libssh's small reads) before it
// serves the channels again.
constexpr std::size_t kReadPerPass = 256u << 10;
constexpr int kPollsPerPass = 96;
// A channel with no more than this queued is sent before those with more.
constexpr std::size_t kSmallSend = 16u << 10;
// The least receive window a channel offers, even with a full ring: one full-sized packet.
constexpr std::size_t kMinWindow = 32u << 10;
constexpr int kAnyPortAttempts = 8;
constexpr auto kRoundTripRefresh = std::chrono::milliseconds(100);


void noLog(int /*priority*/, const char* /*function*/, const char* /*buffer*/, void* /*userdata*/) {}

int onData(ssh_session /*session*/, ssh_channel /*channel*/, void* data, uint32_t len, int is_stderr, void* userdata);
int onSocket(socket_t /*fd*/, int revents, void* userdata);
void onExitStatus(ssh_session /*session*/, ssh_channel /*channel*/, int status, void* userdata);
void onExitSignal(ssh_session /*session*/, ssh_channel /*channel*/, const char* signal, int /*core*/,
                  const char* /*errmsg*/, const char* /*lang*/, void* userdata);

}  // namespace

// One operation handed to the loop. runMu is held by the loop while the step runs, so a caller that
// gives up takes it to be sure the step is not running and never will again. waitMu only guards
// the outcome: a context hook may take it without waiting for a step.
struct Loop::Pending {
  const Step* step = nullptr;
  std::mutex runMu;
  bool cancelled = false;  // GUARDED_BY(runMu)
  std::mutex waitMu;
  std::condition_variable cv;
  bool done = false;         // GUARDED_BY(waitMu)
  std::optional<Error> err;  // GUARDED_BY(waitMu)

  void finish(std::optional<Error> e) {
    std::lock_guard lock(waitMu);
    if (done) return;
    done = true;
    err = std::move(e);
    cv.notify_all();
  }
};

// Event callbacks of the loop's own descriptors.
struct LoopEvents {
  static int waker(socket_t, int, void* self) {
    static_cast<Loop*>(self)->wakerFired_ = true;
    return 0;
  }
};

namespace {
int onData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
  return ChannelRecorder::data(*static_cast<Channel*>(userdata), static_cast<const char*>(data), len, is_stderr);
}
int onSocket(socket_t, int revents, void* userdata) {
  ChannelRecorder::socketReady(*static_cast<Channel*>(userdata), revents);
  return 0;
}
void onExitStatus(ssh_session, ssh_channel, int status, void* userdata) {
  ChannelRecorder::exitStatus(*static_cast<Channel*>(userdata), status);
}
void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* userdata) {
  ChannelRecorder::exitSignal(*static_cast<Channel*>(userdata), signal);
}
}  // namespace

Result<ForwardedChannel> ForwardInbox::accept() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
  if (closed_) return kNetClosed;
  ForwardedChannel c = std::move(waiting_.front());
  waiting_.pop_front();
  return c;
}

void ForwardInbox::close() {
  std::deque<ForwardedChannel> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(waiting_);
    cv_.notify_all();
  }
  for (auto& c : dropped) c.channel->close();
}

bool ForwardInbox::push(ForwardedChannel c) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  waiting_.push_back(std::move(c));
  cv_.notify_all();
  return true;
}

Result<std::shared_ptr<Loop>> Loop::start(UniqueFd::Handle fd, UniqueFd owned, const std::string& host, const std::string& user) {
  ssh_session session = ssh_new();
  if (session == nullptr) return Error("cannot create SSH session");
  const bool no = false;
  const int yes = 1;
  const int quiet = SSH_LOG_NOLOG;
  // libssh closes the socket it is given: it gets a second handle of ours.
  int dupErr = 0;
  const platform::Socket dup = platform::duplicateSocket(fd, dupErr);
  if (dup == platform::kNoOsHandle) {
    ssh_free(session);
    return Error("cannot create SSH session: " + platform::socketErrorText(dupErr));
  }
  socket_t sock = static_cast<socket_t>(dup);
  // No user or system configuration files: every setting comes from the profile.
  bool ok = ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &quiet) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_HOST, host.c_str()) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_USER, user.c_str()) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_NODELAY, &yes) == SSH_OK &&
            ssh_options_set(session, SSH_OPTIONS_FD, &sock) == SSH_OK;
  if (!ok) {
    Error err(std::string("cannot configure SSH session: ") + ssh_get_error(session));
    ssh_free(session);
    platform::closeHandle(dup);
    return err;
  }
  ssh_set_blocking(session, 0);
  std::shared_ptr<Loop> loop(new Loop(std::move(owned), session));
  loop->libsshFd_ = dup;
  if (!loop->waker_->ok()) {
    return Error("cannot create SSH session: no wake-up descriptor");  // the destructor frees it
  }
  ssh_set_counters(session, loop->socketRead_.get(), loop->received_.get());
  ssh_set_message_callback(session, &Loop::messageCallback, loop.get());
  loop->thread_ = std::thread([raw = loop.get()] { raw->threadMain(); });
  return loop;
}

Loop::Loop(UniqueFd owned, ssh_session_struct* session)
    : owned_(std::move(owned)),
      session_(session),
      waker_(std::make_shared<Waker>()),
      received_(std::make_unique<ssh_counter_struct>()),
      socketRead_(std::make_unique<ssh_counter_struct>()) {}

Loop::~Loop() { stop(); }

void Loop::stop() {
  std::lock_guard serial(stopMu_);
  {
    std::lock_guard lock(mu_);
    stopRequested_ = true;
  }
  waker_->wake();
  if (thread_.joinable()) {
    thread_.join();
  } else if (!freed_) {
    // Never started: nothing ran on the session.
    freeSession();
  }
}

void Loop::freeSession() {
  ssh_free(session_);
  if (!libsshTookFd_) platform::closeHandle(libsshFd_);
  libsshFd_ = platform::kNoOsHandle;
  freed_ = true;
  owned_.reset();
}

std::optional<Error> Loop::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

std::string Loop::errorText(ssh_session_struct* session) {
  const char* text = ssh_get_error(session);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("SSH connection failed");
}

Status Loop::run(Context& ctx, const Step& step) { return submit(ctx, step, false); }

Status Loop::global(Context& ctx, const Step& step) { return submit(ctx, step, true); }

Status Loop::submit(Context& ctx, const Step& step, bool global) {
  if (auto err = ctx.err()) return *err;
  auto p = std::make_shared<Pending>();
  p->step = &step;
  {
    std::lock_guard lock(mu_);
    if (failure_) return *failure_;
    if (stopRequested_) return loopStopped();
    (global ? incomingGlobal_ : incoming_).push_back(p);
  }
  waker_->wake();
  const auto hook = ctx.afterCancel([p] {
    std::lock_guard lock(p->waitMu);
    p->cv.notify_all();
  });
  std::unique_lock lock(p->waitMu);
  p->cv.wait(lock, [&] { return p->done || ctx.done(); });
  if (!p->done) {
    lock.unlock();
    {
      std::lock_guard run(p->runMu);  // waits for a step that is running right now
      p->cancelled = true;
    }
    lock.lock();
  }
  std::optional<Error> result;
  if (p->done) {
    result = p->err;
  } else {
    result = ctx.err().value_or(kCanceled);
  }
  lock.unlock();
  ctx.removeHook(hook);
  if (result) return *result;
  return okStatus();
}

bool Loop::runPending(const PendingPtr& p) {
  std::lock_guard run(p->runMu);
  if (p->cancelled) return true;
  if (!(*p->step)(session_)) return false;
  p->finish(std::nullopt);
  return true;
}

Status Loop::handshake(Context& ctx) {
  std::string error;
  bool lost = false;
  int rc = SSH_AGAIN;
  KV_TRY(run(ctx, [&](ssh_session s) {
    rc = ssh_connect(s);
    if (static_cast<UniqueFd::Handle>(ssh_get_fd(s)) == libsshFd_) libsshTookFd_ = true;
    if (!sessionInEvent_ && ssh_get_fd(s) != SSH_INVALID_SOCKET) {
      sessionInEvent_ = ssh_event_add_session(event_, s) == SSH_OK;
    }
    if (rc == SSH_AGAIN) return false;
    if (rc == SSH_OK) {
      connected_ = true;
    } else {
      error = errorText(s);
      lost = (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
    }
    return true;
  }));
  if (rc != SSH_OK) return lost ? Error::withIdentity(kNetworkOp, error) : Error(error);
  return okStatus();
}

// Records what the server says about the channel's end (exit status, signal).
void Loop::listen(Channel& ch) {
  ch.callbacks_ = std::make_unique<ssh_channel_callbacks_struct>();
  *ch.callbacks_ = {};
  ch.callbacks_->userdata = &ch;
  ch.callbacks_->channel_data_function = onData;
  ch.callbacks_->channel_exit_status_function = onExitStatus;
  ch.callbacks_->channel_exit_signal_function = onExitSignal;
  ssh_callbacks_init(ch.callbacks_.get());
  ssh_set_channel_callbacks(ch.raw_, ch.callbacks_.get());
}

Result<std::shared_ptr<Channel>> Loop::openChannel(Context& ctx, ChannelSizes sizes, UniqueFd pump,
                                                   const std::function<int(ssh_channel_struct*)>& open) {
  auto ch = std::make_shared<Channel>(sizes, waker_);
  ch->socket_ = std::move(pump);
  std::string error;
  int rc = SSH_AGAIN;
  const Status st = run(ctx, [&](ssh_session s) {
    if (ch->raw_ == nullptr) {
      ch->raw_ = ssh_channel_new(s);
      if (ch->raw_ == nullptr) {
        rc = SSH_ERROR;
        error = errorText(s);
        ch->opening_ = false;
        return true;
      }
      listen(*ch);
      channels_.push_back(ch);  // from here on the loop owns the raw channel, also if we give up
    }
    rc = open(ch->raw_);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      error = errorText(s);
      releaseChannel(*ch, std::nullopt);
    }
    ch->opening_ = false;
    return true;
  });
  if (!st) {
    ch->close();  // the loop frees it on its next pass
    return st.error();
  }
  if (rc != SSH_OK) return Error(error);
  return ch;
}

Result<std::shared_ptr<Channel>> Loop::openSession(Context& ctx, ChannelSizes sizes) {
  return openChannel(ctx, sizes, UniqueFd(), [](ssh_channel c) { return ssh_channel_open_session(c); });
}

Result<std::shared_ptr<Channel>> Loop::openDirect(Context& ctx, const std::string& host, uint16_t port,
                                                  const std::string& originHost, uint16_t originPort,
                                                  ChannelSizes sizes, UniqueFd pump, bool pumpLater) {
  return openChannel(ctx, sizes, std::move(pump), [&, pumpLater](ssh_channel c) {
    const int rc = ssh_channel_open_forward(c, host.c_str(), port, originHost.c_str(), originPort);
    if (rc == SSH_OK && pumpLater) {
      auto it = std::find_if(channels_.begin(), channels_.end(), [c](const auto& ch) { return ch->raw_ == c; });
      if (it != channels_.end()) (*it)->awaitSocket_ = true;
    }
    return rc;
  });
}

Status Loop::attachSocket(Context& ctx, const std::shared_ptr<Channel>& channel, UniqueFd socket,
                          std::function<void()> onEnd) {
  bool attached = false;
  KV_TRY(run(ctx, [&](ssh_session) {
    if (channel->raw_ != nullptr && !channel->userClosed() && !channel->socket_) {
      channel->socket_ = std::move(socket);
      channel->onEnd_ = std::move(onEnd);
      channel->socketReadable_ = true;
      channel->awaitSocket_ = false;
      attached = true;
    }
    return true;
  }));
  if (!attached) return Error("SSH channel closed");
  return okStatus();
}

bool Loop::whenEnded(Context& ctx, Channel& channel, std::function<void()>& onEnd) {
  bool taken = false;
  // A step that ran has taken `onEnd`, whatever the wait for it reports.
  (void)run(ctx, [&](ssh_session) {
    taken = true;
    // The loop thread alone marks the end, just before it runs the channel's onEnd_: a channel
    // not ended yet still has that to come.
    if (channel.ended()) {
      auto fn = std::move(onEnd);
      fn();
    } else if (channel.onEnd_) {
      channel.onEnd_ = [first = std::move(channel.onEnd_), then = std::move(onEnd)] {
        first();
        then();
      };
    } else {
      channel.onEnd_ = std::move(onEnd);
    }
    return true;
  });
  return taken;
}

Result<uint16_t> Loop::listenForward(Context& ctx, const std::string& address, uint16_t port,
                                     std::shared_ptr<ForwardInbox> inbox) {
  // libssh reads the port a server chose for port 0 from whatever packet it processed last, which
  // is often another one (a wrong port, or a failure without a message). So "any port" is asked
  // for as a few random ports of the dynamic range in turn, each of which the server may refuse.
  if (port == 0) {
    static std::mutex randomMu;
    static std::mt19937 random(std::random_device{}());
    Error last("Global request tcpip-forward failed");
    for (int attempt = 0; attempt < kAnyPortAttempts; ++attempt) {
      uint16_t candidate;
      {
        std::lock_guard lock(randomMu);
        candidate = static_cast<uint16_t>(std::uniform_int_distribution<int>(49152, 65535)(random));
      }
      auto r = listenForward(ctx, address, candidate, inbox);
      if (r.ok()) return r;
      if (ctx.done() || failure()) return r.error();
      last = r.error();
    }
    return last;
  }
  int rc = SSH_AGAIN;
  std::string error;
  KV_TRY(global(ctx, [&](ssh_session s) {
    rc = ssh_channel_listen_forward(s, address.c_str(), port, nullptr);
    if (rc == SSH_AGAIN) return false;
    if (rc == SSH_OK) {
      inboxes_[{address, port}] = inbox;  // before any later packet is read
    } else {
      error = errorText(s);
    }
    return true;
  }));
  if (rc != SSH_OK) return Error(error);
  return port;
}

Status Loop::cancelForward(Context& ctx, const std::string& address, uint16_t port) {
  int rc = SSH_AGAIN;
  std::string error;
  bool removed = false;
  KV_TRY(global(ctx, [&](ssh_session s) {
    if (!removed) {
      inboxes_.erase({address, port});
      removed = true;
    }
    rc = ssh_channel_cancel_forward(s, address.c_str(), port);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) error = errorText(s);
    return true;
  }));
  if (rc != SSH_OK) return Error(error);
  return okStatus();
}

int Loop::messageCallback(ssh_session_struct*, ssh_message_struct* msg, void* self) {
  return static_cast<Loop*>(self)->onMessage(msg);
}

int Loop::onMessage(ssh_message_struct* msg) {
  if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN || ssh_message_subtype(msg) != SSH_CHANNEL_FORWARDED_TCPIP) {
    return 1;  // libssh's default answer: refused
  }
  const int port = ssh_message_channel_request_open_destination_port(msg);
  if (port <= 0 || port > 65535) return 1;
  // The server names the listener by the address and port it was asked for (an address in its
  // canonical text, as asked). One that names it by something other than an address still finds it
  // when it is the only listener on that port.
  const char* listened = ssh_message_channel_request_open_destination(msg);
  const auto listenedIp = net::parseIp(listened != nullptr ? listened : "");
  auto it = inboxes_.end();
  if (listenedIp) {
    it = inboxes_.find({listenedIp->text(), static_cast<uint16_t>(port)});
  } else {
    for (auto i = inboxes_.begin(); i != inboxes_.end(); ++i) {
      if (i->first.second != port) continue;
      if (it != inboxes_.end()) return 1;  // several: which one is meant is unknown
      it = i;
    }
  }
  if (it == inboxes_.end()) return 1;
  const char* origin = ssh_message_channel_request_open_originator(msg);
  const int originPort = ssh_message_channel_request_open_originator_port(msg);
  // Only connections made on the server's own loopback may use the listener.
  auto ip = net::parseIp(origin != nullptr ? origin : "");
  if (!ip || !ip->isLoopback()) return 1;
  ssh_channel raw = ssh_message_channel_request_open_reply_accept(msg);
  if (raw == nullptr) return 0;  // the reply itself failed; nothing more to say
  auto ch = std::make_shared<Channel>(kForwardedSizes, waker_);
  ch->raw_ = raw;
  listen(*ch);
  ch->opening_ = false;
  ch->awaitSocket_ = true;
  adopted_.push_back(ch);
  ForwardedChannel fc{ch, origin, static_cast<uint16_t>(originPort > 0 && originPort <= 65535 ? originPort : 0)};
  if (!it->second->push(std::move(fc))) ch->close();
  return 0;
}

Status Loop::request(Context& ctx, Channel& channel, const std::function<int(ssh_channel_struct*)>& call) {
  std::string error;
  int rc = SSH_AGAIN;
  KV_TRY(run(ctx, [&](ssh_session s) {
    if (channel.raw_ == nullptr) {
      rc = SSH_ERROR;
      error = channel.end().failure ? channel.end().failure->text() : "SSH channel closed";
      return true;
    }
    rc = call(channel.raw_);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) error = errorText(s);
    return true;
  }));
  if (rc != SSH_OK) return Error(error);
  return okStatus();
}

void Loop::pin(ssh_key_struct* key) {
  if (pinned_ != nullptr) ssh_key_free(pinned_);
  pinned_ = key;
  pinCheckedAt_ = UINT64_MAX;
}

bool Loop::checkPin() {
  if (pinned_ == nullptr) return true;
  // The server's key can only change with a packet it sent (a key exchange).
  if (received_->in_packets == pinCheckedAt_) return true;
  pinCheckedAt_ = received_->in_packets;
  ssh_key now = nullptr;
  if (ssh_get_server_publickey(session_, &now) != SSH_OK || now == nullptr) return true;
  const bool same = ssh_key_cmp(now, pinned_, SSH_KEY_CMP_PUBLIC) == 0;
  ssh_key_free(now);
  return same;
}

std::optional<Error> Loop::sessionLost() {
  if (!connected_) return std::nullopt;
  const int status = ssh_get_status(session_);
  if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0 && ssh_is_connected(session_) != 0) return std::nullopt;
  // Our libssh patch fails the session when a data packet exceeds the channel's window (it drops
  // the packet, so the channel could not go on intact); its text is the only sign of which failure.
  const std::string text = errorText(session_);
  if (text.find(" of channel data where the window allows ") != std::string::npos) return kWindowOverrun;
  return Error::withIdentity(kNetworkOp, text);
}

void Loop::fail(const Error& err) {
  if (!loopFailure_) loopFailure_ = err;
}

void Loop::threadMain() {
  ssh_set_log_level(SSH_LOG_NOLOG);  // per thread in libssh
  ssh_set_log_callback(noLog);
  event_ = ssh_event_new();
  if (event_ == nullptr || ssh_event_add_fd(event_, waker_->fd(), net::kPollIn, LoopEvents::waker, this) != SSH_OK) {
    fail(Error("cannot create SSH event loop"));
  }
  while (!loopFailure_) {
    // Drained only after a poll saw it: every pass looks at the queues anyway, and a wake-up that
    // comes meanwhile keeps the descriptor readable, so the next poll returns at once.
    if (wakerFired_) {
      wakerFired_ = false;
      waker_->drain();
    }
    {
      std::lock_guard lock(mu_);
      if (stopRequested_) break;
      for (auto& p : incoming_) active_.push_back(std::move(p));
      incoming_.clear();
      for (auto& p : incomingGlobal_) globals_.push_back(std::move(p));
      incomingGlobal_.clear();
    }
    const uint64_t seen = received_->in_packets;
    std::erase_if(active_, [&](const PendingPtr& p) { return runPending(p); });
    while (!globals_.empty() && runPending(globals_.front())) globals_.pop_front();
    // Every channel gets its turn in every pass, and what a pass gathered for a pumped socket goes
    // out in the same pass: no channel waits for the others to fall quiet.
    serviceChannels();
    flushSockets();
    if (auto lost = sessionLost()) {
      fail(*lost);
      break;
    }
    if (!checkPin()) {
      fail(kHostKeyChangedDuringSession);
      break;
    }
    if (overrun_) {
      fail(kWindowOverrun);
      break;
    }
    // A pass may process packets (a channel read handles whatever the socket holds) or flush what
    // held a channel's bytes back: then poll without blocking, or a reply meant for another
    // operation, or bytes libssh could now take, would wait for unrelated traffic.
    const bool busy = received_->in_packets != seen || sendable();
    int polled = ssh_event_dopoll(event_, busy ? 0 : -1);
    // libssh reads a few KiB per readable event: take in what the socket holds, up to a bound, so
    // a pass serves the channels once per batch of packets rather than once per read.
    const uint64_t passStart = socketRead_->in_bytes;
    for (int i = 0; polled == SSH_OK && i < kPollsPerPass && socketRead_->in_bytes - passStart < kReadPerPass; ++i) {
      const uint64_t before = socketRead_->in_bytes;
      polled = ssh_event_dopoll(event_, 0);
      if (socketRead_->in_bytes == before) break;  // something else woke us: serve it now
    }
    if (polled == SSH_ERROR) {
      if (auto lost = sessionLost()) {
        fail(*lost);
        break;
      }
    }
    if (!checkPin()) {
      fail(kHostKeyChangedDuringSession);
      break;
    }
  }
  finishThread();
}

void Loop::finishThread() {
  const Error why = loopFailure_.value_or(loopStopped());
  std::vector<PendingPtr> late;
  std::deque<PendingPtr> lateGlobal;
  {
    std::lock_guard lock(mu_);
    failure_ = why;
    late.assign(incoming_.begin(), incoming_.end());
    incoming_.clear();
    lateGlobal.swap(incomingGlobal_);
  }
  for (auto* list : {&active_, &late}) {
    for (auto& p : *list) p->finish(why);
  }
  for (auto* list : {&globals_, &lateGlobal}) {
    for (auto& p : *list) p->finish(why);
  }
  active_.clear();
  globals_.clear();
  for (auto& ch : adopted_) channels_.push_back(std::move(ch));
  adopted_.clear();
  for (auto& ch : channels_) releaseChannel(*ch, why);
  channels_.clear();
  inboxes_.clear();
  if (pinned_ != nullptr) ssh_key_free(pinned_);
  pinned_ = nullptr;
  if (event_ != nullptr) {
    if (sessionInEvent_) ssh_event_remove_session(event_, session_);
    ssh_event_remove_fd(event_, waker_->fd());
    ssh_event_free(event_);
    event_ = nullptr;
  }
  freeSession();
}

bool Loop::writePending() const {
  // Not ssh_get_poll_flags(): libssh leaves POLLOUT set after a readable event was handled in the
  // same poll, so that flag can claim a pending write long after the socket took everything. The
  // status looks at libssh's output buffer itself.
  return (ssh_get_status(session_) & SSH_WRITE_PENDING) != 0;
}

bool Loop::sendable() {
  if (writePending()) return false;  // POLLOUT wakes us
  for (const auto& ch : channels_) {
    if (ch->raw_ == nullptr || ch->opening_ || ch->pushStuck_) continue;
    bool waiting;
    {
      std::lock_guard lock(ch->mu_);
      waiting = !ch->out_.empty();
    }
    if (waiting && ssh_channel_window_size(ch->raw_) > 0) return true;
  }
  return false;
}

void Loop::serviceChannels() {
  // Channels the server opened meanwhile join here, never while channels_ is being walked.
  for (auto& ch : adopted_) channels_.push_back(std::move(ch));
  adopted_.clear();
  for (auto& ch : channels_) {
    if (ch->raw_ == nullptr) continue;
    if (ch->userClosed()) {
      releaseChannel(*ch, std::nullopt);
    } else if (!ch->opening_ && ch->socket_) {
      pumpFromSocket(*ch);
    }
  }
  // Sends, the channels with little queued first (keystrokes, echoes, requests): a bulk sender
  // that fills the session's socket goes after them, so they never queue behind its burst.
  for (const bool small : {true, false}) {
    for (auto& ch : channels_) {
      if (ch->raw_ == nullptr || ch->opening_) continue;
      std::size_t queued;
      {
        std::lock_guard lock(ch->mu_);
        queued = ch->out_.size();
      }
      if ((queued <= kSmallSend) == small) pushOutbound(*ch);
    }
  }
  for (auto& ch : channels_) serviceInbound(*ch);
  std::erase_if(channels_, [](const std::shared_ptr<Channel>& ch) { return ch->raw_ == nullptr && !ch->opening_; });
}

void Loop::serviceInbound(Channel& ch) {
  if (ch.overrun_) overrun_ = true;  // the loop ends the session after this pass
  if (ch.raw_ == nullptr || ch.opening_) return;
  // For a pumped channel, room made by writing to the socket lets us pull again at once.
  for (int round = 0; round < 4 && ch.raw_ != nullptr; ++round) {
    pullInbound(ch);
    if (!ch.socket_ || ch.raw_ == nullptr || !pumpToSocket(ch)) break;
  }
  if (ch.raw_ == nullptr) return;
  if (ssh_channel_is_closed(ch.raw_) != 0 && ch.drained_) {
    bool flushed = true;
    if (ch.socket_ || ch.awaitSocket_) {
      std::lock_guard lock(ch.mu_);
      flushed = ch.in_.empty();
    }
    if (flushed || ch.socketDead_) releaseChannel(ch, std::nullopt);
  }
  if (ch.raw_ != nullptr && ch.socket_) {
    short want = 0;
    {
      std::lock_guard lock(ch.mu_);
      if (!ch.socketEof_ && ch.out_.room() > 0) want |= net::kPollIn;
    }
    if (ch.socketWriteBlocked_) want |= net::kPollOut;
    updateSocketEvents(ch, want);
  }
}

void Loop::pullInbound(Channel& ch) {
  // Bytes libssh kept because the ring was full.
  for (int stream = 0; stream < 2; ++stream) {
    while (ch.pending_[stream]) {
      std::span<char> room;
      {
        std::lock_guard lock(ch.mu_);
        room = ch.in_.writable();
        if (room.empty()) {
          ch.loopWantsRoom_ = true;
          ch.drained_ = false;
          return;
        }
      }
      const uint32_t want = static_cast<uint32_t>(std::min<std::size_t>(room.size(), UINT32_MAX));
      const int n = ssh_channel_read_nonblocking(ch.raw_, room.data(), want, stream);
      if (n > 0) {
        std::lock_guard lock(ch.mu_);
        ch.in_.commit(static_cast<std::size_t>(n));
        ch.changed_.notify_all();
        if (static_cast<uint32_t>(n) < want) ch.pending_[stream] = false;
        continue;
      }
      if (n == 0 || n == SSH_EOF || n == SSH_AGAIN) {
        ch.pending_[stream] = false;
        break;
      }
      releaseChannel(ch, Error::withIdentity(kNetworkOp, errorText(session_)));
      return;
    }
  }
  growWindow(ch);
  if (ch.raw_ == nullptr) return;
  ch.drained_ = !ch.pending_[0] && !ch.pending_[1];
  if (ch.drained_ && ssh_channel_is_eof(ch.raw_) != 0) {
    std::lock_guard lock(ch.mu_);
    if (!ch.remoteEof_) {
      ch.remoteEof_ = true;
      ch.changed_.notify_all();
    }
  }
}

// Offers the ring's free room, wrapped or not, up to what the link needs (windowTarget), as the
// channel's SSH window: libssh alone tops the window up to a fixed 2 MiB, which holds a
// high-latency link to about 1 MiB per round trip, while more than the link needs only makes the
// sender queue more. libssh tops the window up to this size once half of it is used (one
// adjustment per half window, not per packet), so the peer never has more in flight than the ring
// had room for when it was last set. A full ring still offers a packet's worth, never nothing.
void Loop::growWindow(Channel& ch) {
  if (ch.raw_ == nullptr) return;
  std::size_t room, capacity;
  {
    std::lock_guard lock(ch.mu_);
    room = ch.in_.room();
    capacity = ch.in_.capacity();
  }
  const std::size_t target = windowTarget(roundTripMicros(), capacity);
  const auto window = static_cast<uint32_t>(std::clamp<std::size_t>(std::min(room, target), kMinWindow, UINT32_MAX));
  if (window == ch.windowOffered_) return;
  ch.windowOffered_ = window;
  if (ssh_channel_set_window(ch.raw_, window) != SSH_OK) {
    releaseChannel(ch, Error::withIdentity(kNetworkOp, errorText(session_)));
  }
}

std::uint32_t Loop::roundTripMicros() {
  // The TCP stack's estimate moves slowly; asking for it every pass would cost a call per pass.
  const auto now = std::chrono::steady_clock::now();
  if (libsshTookFd_ && now - rttAt_ >= kRoundTripRefresh) {
    rttAt_ = now;
    rttMicros_ = platform::socketRoundTripMicros(libsshFd_);
  }
  return rttMicros_;
}

void Loop::pushOutbound(Channel& ch) {
  bool eofNow = false;
  ch.pushStuck_ = false;
  for (int i = 0; i < kMaxWritesPerPass; ++i) {
    if (writePending()) break;
    std::span<const char> data;
    {
      std::lock_guard lock(ch.mu_);
      data = ch.out_.readable();
    }
    if (data.empty()) break;
    const uint32_t window = ssh_channel_window_size(ch.raw_);
    if (window == 0) break;
    const std::size_t k = std::min({data.size(), static_cast<std::size_t>(window), kMaxWritePerCall});
    const int written = ssh_channel_write(ch.raw_, data.data(), static_cast<uint32_t>(k));
    if (written > 0) {
      std::lock_guard lock(ch.mu_);
      ch.out_.consume(static_cast<std::size_t>(written));
      ch.changed_.notify_all();
      continue;
    }
    if (written == 0 || written == SSH_AGAIN) {
      ch.pushStuck_ = true;  // libssh took nothing although it could: wait for the socket
      break;
    }
    releaseChannel(ch, Error::withIdentity(kNetworkOp, errorText(session_)));
    return;
  }
  {
    std::lock_guard lock(ch.mu_);
    eofNow = ch.eofRequested_ && ch.out_.empty() && !ch.eofSent_;
  }
  if (eofNow) {
    ch.eofSent_ = true;
    (void)ssh_channel_send_eof(ch.raw_);
  }
}

void Loop::pumpFromSocket(Channel& ch) {
  if (ch.socketEof_ || !ch.socketReadable_) return;
  for (int i = 0; i < kMaxWritesPerPass; ++i) {
    std::span<char> room;
    {
      std::lock_guard lock(ch.mu_);
      room = ch.out_.writable();
    }
    if (room.empty()) return;
    const auto r = net::readSome(ch.socket_.get(), room.data(), room.size());
    if (r.state == net::Io::kDone) {
      std::lock_guard lock(ch.mu_);
      ch.out_.commit(r.n);
      continue;
    }
    if (r.state == net::Io::kWouldBlock) {
      ch.socketReadable_ = false;  // until poll says otherwise
      return;
    }
    ch.socketEof_ = true;  // the socket's side is done sending: pass EOF on after its bytes
    std::lock_guard lock(ch.mu_);
    ch.eofRequested_ = true;
    return;
  }
}

bool Loop::pumpToSocket(Channel& ch) {
  bool moved = false;
  ch.socketWriteBlocked_ = false;
  for (;;) {
    std::span<const char> data;
    bool eof;
    {
      std::lock_guard lock(ch.mu_);
      data = ch.in_.readable();
      eof = ch.remoteEof_;
    }
    if (data.empty()) {
      if (eof && ch.drained_ && !ch.socketWriteShut_) {
        ch.socketWriteShut_ = true;
        net::shutdownWrite(ch.socket_.get());
      }
      return moved;
    }
    const auto r = net::writeSome(ch.socket_.get(), data.data(), data.size());
    if (r.state == net::Io::kDone && r.n > 0) {
      std::lock_guard lock(ch.mu_);
      ch.in_.consume(r.n);
      moved = true;
      continue;
    }
    if (r.state == net::Io::kWouldBlock || r.state == net::Io::kDone) {
      ch.socketWriteBlocked_ = true;
      return moved;
    }
    // The socket's reader is gone: nobody wants this channel's bytes any more.
    ch.socketDead_ = true;
    releaseChannel(ch, std::nullopt);
    return false;
  }
}

void Loop::flushSockets() {
  for (auto& ch : channels_) {
    if (ch->raw_ != nullptr && ch->socket_ && !ch->socketWriteBlocked_) (void)pumpToSocket(*ch);
  }
}

void Loop::updateSocketEvents(Channel& ch, short want) {
  if (want == ch.socketEvents_ || !ch.socket_) return;
  if (ch.socketEvents_ != 0) ssh_event_remove_fd(event_, ch.socket_.get());
  ch.socketEvents_ = 0;
  if (want != 0 && ssh_event_add_fd(event_, ch.socket_.get(), want, onSocket, &ch) == SSH_OK) {
    ch.socketEvents_ = want;
  }
}

void Loop::releaseChannel(Channel& ch, std::optional<Error> failure) {
  if (ch.raw_ != nullptr) {
    if (ch.callbacks_) ssh_remove_channel_callbacks(ch.raw_, ch.callbacks_.get());
    ssh_channel_free(ch.raw_);  // sends CLOSE when the channel is still open
    ch.raw_ = nullptr;
  }
  ch.opening_ = false;
  if (ch.socket_) {
    updateSocketEvents(ch, 0);
    ch.socket_.reset();
  }
  ch.markEnded(std::move(failure));
  if (ch.onEnd_) {
    auto onEnd = std::move(ch.onEnd_);
    ch.onEnd_ = nullptr;
    onEnd();
  }
}

}  // namespace kv::transport::ssh
