// The request/reply loop over poll(): the core's output, its input while frames wait, signals.
#include "cli/client.h"

#include <cstring>

#include "cli/sys/sys.h"

namespace kv::cli {

// Makes a blocking call out of the non-blocking Channel. call() queues a request, then takes turns
// between handling the frames already received and waitCore(), which flushes the queue and polls;
// receiveFromCore() brings in the bytes for the next turn. Frames that are neither the reply nor
// an "auth" question go to backlog in order of arrival. These two errors are sentinels, so a
// caller can recognise them with is().
const Error kInterrupted = Error::sentinel("interrompido");
const Error kCoreEnded = Error::sentinel("o núcleo encerrou inesperadamente");

Client::Client(Channel& channel, SignalPipe& signals, Prompter prompter)
    : channel_(channel), signals_(signals), prompter_(std::move(prompter)) {}

Status Client::answer(const Message& event) {
  const Challenge c = challengeFrom(event);
  PromptReply reply = prompter_(c);
  // A null answer makes respond() send "cancelled". The message is just queued here; in call() the
  // next waitCore() sends it.
  auto sent = channel_.respond(c.session, c.id, reply.cancelled ? nullptr : &reply.answer);
  if (!sent.ok()) return sent.error();
  return okStatus();
}

Result<Message> Client::call(std::string_view op, json::Message members) {
  auto id = channel_.request(op, std::move(members));
  if (!id.ok()) return id.error();
  for (;;) {
    // Frames already buffered come first: the reply may be among them.
    for (;;) {
      auto f = channel_.next();
      if (!f.ok()) return f.error();
      if (!*f) break;
      ipc::Frame& frame = **f;
      if (frame.kind == ipc::kControl) {
        auto m = parseMessage(frame.payload);
        if (!m.ok()) return m.error();
        const std::string ev = m->event();
        // A result or error with another id is not this call's reply and goes to the backlog.
        if ((ev == "result" || ev == "error") && m->str("id") == *id) {
          if (ev == "error") return Error(m->str("message"));
          return std::move(*m);
        }
        if (ev == "auth") {
          KV_TRY(answer(*m));
          continue;
        }
      }
      backlog.push_back(std::move(frame));
    }
    auto woken = waitCore(-1, "aguardar o núcleo");
    if (!woken.ok()) return woken.error();
    // When drain() returns 0 the wait goes on; another value ends the call although its reply may
    // still come.
    if (woken->signal && signals_.drain() != 0) return kInterrupted;
    if (woken->fromCore) KV_TRY(receiveFromCore());
  }
}

Result<Client::Woken> Client::waitCore(int timeoutMs, std::string_view what) {
  KV_TRY(channel_.flush());
  // Room toward the core is asked for just while bytes are queued. A pipe with room is ready at
  // once, so asking without need would make the loop spin.
  sys::PollItem fds[3] = {{signals_.fd(), sys::kIn, 0},
                          {channel_.fromCore(), sys::kIn, 0},
                          {channel_.toCore(), static_cast<short>(channel_.pending() > 0 ? sys::kOut : 0), 0}};
  if (sys::poll(fds, 3, timeoutMs) < 0) {
    if (sys::interrupted()) return Woken{};
    return Error(std::string(what) + ": " + sys::errorText());
  }
  // Tests for any event, not just kIn, so that a hangup also leads to receiveFromCore(), which
  // then finds the end. Room toward the core is not reported: the next waitCore() flushes anyway.
  return Woken{fds[0].revents != 0, fds[1].revents != 0};
}

Status Client::receiveFromCore() {
  auto st = channel_.receive();
  if (!st.ok()) return st.error().is(kEOF) ? kCoreEnded : st.error();
  return okStatus();
}

}  // namespace kv::cli
