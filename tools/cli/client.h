// A conversation with the core: a request and its reply, with the "auth" questions that come
// meanwhile answered on the spot and every other frame kept, in order, for the caller.
#pragma once

#include <deque>
#include <functional>
#include <string_view>

#include "cli/channel.h"
#include "cli/prompt.h"
#include "cli/signals.h"

namespace kv::cli {

// The wait for a reply ended because of a terminating signal (SignalPipe::terminatingSignal).
extern const Error kInterrupted;
// "o núcleo encerrou inesperadamente": the core closed its output.
extern const Error kCoreEnded;

using Prompter = std::function<PromptReply(const Challenge&)>;

class Client {
 public:
  Client(Channel& channel, SignalPipe& signals, Prompter prompter);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Channel& channel() { return channel_; }
  SignalPipe& signals() { return signals_; }
  void setPrompter(Prompter p) { prompter_ = std::move(p); }
  const Prompter& prompter() const { return prompter_; }

  // Sends the request and waits for its reply; an "error" reply becomes an Error with its message.
  Result<Message> call(std::string_view op, json::Message members = {});

  // Asks the question of an "auth" event and queues the answer.
  Status answer(const Message& authEvent);

  // Frames that arrived while call() waited, oldest first.
  std::deque<ipc::Frame> backlog;

  // The next frame: the backlog's first, else the channel's next (nullopt when none has come).
  Result<std::optional<ipc::Frame>> nextFrame() {
    if (!backlog.empty()) {
      ipc::Frame f = std::move(backlog.front());
      backlog.pop_front();
      return std::optional<ipc::Frame>(std::move(f));
    }
    return channel_.next();
  }

  // What one wait for the core saw (both false after a wait a signal interrupted).
  struct Woken {
    bool signal = false;    // the signal pipe is readable (not drained)
    bool fromCore = false;  // the core sent bytes: receiveFromCore() takes them in
  };
  // Sends what is queued for the core, then waits up to `timeoutMs` (-1: no limit) for a signal,
  // the core's bytes or room toward it. A failed wait is "<what>: <the system's text>".
  Result<Woken> waitCore(int timeoutMs, std::string_view what);
  // Takes in what the core sent; its end is kCoreEnded.
  Status receiveFromCore();

 private:
  Channel& channel_;
  SignalPipe& signals_;
  Prompter prompter_;
};

}  // namespace kv::cli
