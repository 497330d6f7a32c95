// `kestrelvane monitor`: a live view of an SSH host's figures, drawn in place on a terminal (the
// alternate screen, like top) or written as one JSON sample per line; and `kestrelvane diag`: one
// network check run by the host.

#include <chrono>
#include <cstdio>

#include "cli/commands.h"
#include "cli/monitor_view.h"
#include "cli/ssh.h"
#include "cli/sys/sys.h"
#include "cli/tty.h"

namespace kv::cli {
namespace {

using Clock = std::chrono::steady_clock;

// runMonitor compares an outcome's text with this one to tell a session that has already closed
// from other failures, so the text serves as a marker too.
const Error kSessionOver("a sessão foi encerrada");

// False once the stream can take no more (the reader of a pipe went away).
bool writeAll(std::FILE* f, std::string_view s) {
  // The count written goes unused because a short write sets the stream's error flag, which ferror
  // reads below. The flush makes a vanished reader show at this write and not at some later one.
  std::fwrite(s.data(), 1, s.size(), f);
  return std::fflush(f) == 0 && std::ferror(f) == 0;
}

// Opens the "ssh" session of `inv` and waits until it is ready; its id.
Result<std::string> openSession(Client& client, const Invocation& inv) {
  auto hello = client.call("hello");
  if (!hello.ok()) return hello.error();
  // A core with another protocol version is refused before any session is opened.
  if (hello->integer("protocolVersion") != 1) return Error("versão de protocolo do núcleo incompatível");
  const std::string id = newSessionID();
  json::Message open;
  open["session"] = id;
  open["profile"] = sshProfile(inv, "ssh");
  addIdentityFiles(open, inv.identityFiles);
  auto opened = client.call("session.open", std::move(open));
  if (!opened.ok()) return opened.error();
  KV_TRY(waitReady(client, id));
  return id;
}

// A failed close becomes the outcome only while the code is still 0, so an earlier error, or the 1
// of a failed check, keeps its own code and message.
void closeSession(Client& client, const std::string& id, Outcome& out) {
  json::Message close;
  close["session"] = id;
  auto closed = client.call("session.close", std::move(close));
  if (!closed.ok() && out.code == 0) out = failure(closed.error());
}

// The alternate screen without a cursor while it lives; the terminal as it was afterwards.
class Screen {
 public:
  // ?1049h switches to the alternate screen and ?25l hides the cursor; the destructor undoes both
  // in reverse order.
  Screen() { writeAll(stdout, "\x1b[?1049h\x1b[?25l"); }
  ~Screen() { writeAll(stdout, "\x1b[?25h\x1b[?1049l"); }
  // A copy's destructor would leave the alternate screen while the original was still drawing.
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  // Overwrites in place from the top left corner. Erasing the rest of each line and then
  // everything below the last one removes what a longer earlier frame left, without blanking the
  // screen first. The explicit carriage return is there because a raw terminal may not add one to
  // a newline.
  void draw(const std::vector<std::string>& lines) {
    std::string out = "\x1b[H";
    for (const auto& l : lines) out += l + "\x1b[K\r\n";
    out += "\x1b[J";
    writeAll(stdout, out);
  }
};

class MonitorRun {
 public:
  MonitorRun(Client& client, const Invocation& inv, std::string id)
      : client_(client), inv_(inv), id_(std::move(id)), target_(inv.user + "@" + inv.host) {}

  Status run() {
    const bool live = !inv_.json && sys::isTerminal(sys::stdOut());
    // Declared before the screen and so destroyed after it: the alternate screen is left first,
    // then the terminal modes come back, on every return path.
    std::unique_ptr<RawMode> raw;
    std::optional<Screen> screen;
    if (live) {
      if (sys::isTerminal(sys::stdIn())) {
        auto r = RawMode::enter(sys::stdIn());
        if (!r.ok()) return r.error();
        raw = std::move(*r);
      }
      screen.emplace();
    }
    for (;;) {
      // Taken before the sample, so collection time counts towards the interval: with 2 s and a
      // sample that takes 0.5 s, the wait is 1.5 s. A sample slower than the interval is followed
      // by the next one at once.
      const auto due = Clock::now() + std::chrono::seconds(inv_.every);
      auto more = sampleOnce(live ? &*screen : nullptr);
      if (!more.ok()) return more.error();
      if (!*more) return okStatus();
      for (;;) {
        auto w = wait(due, raw != nullptr);
        if (!w.ok()) return w.error();
        if (*w == Wake::kQuit) return okStatus();
        if (*w == Wake::kDue) break;
        // Redraws the figures already held at the new width, without asking the host for new ones.
        if (live && current_) draw(*screen);  // resized
      }
    }
  }

 private:
  enum class Wake { kDue, kQuit, kResized };

  // False when the samples have nowhere to go any more.
  Result<bool> sampleOnce(Screen* screen) {
    json::Message m;
    m["session"] = id_;
    m["monitorID"] = newSessionID();
    m["metrics"] = json::Object{
        {"uptime", true},  {"cpu", true}, {"memory", true},   {"disk", true}, {"allMounts", inv_.allMounts},
        {"network", true}, {"tcp", true}, {"openFiles", true}};
    auto reply = client_.call("monitor.sample", std::move(m));
    // Looked at before the reply, so that a session that failed during the call is reported with
    // its own message and not with the error of the call.
    KV_TRY(sessionEnded());
    if (!reply.ok()) {
      // Only an interrupt or a lost core ends the run here. Another failed collection becomes a
      // status text, the old figures stay, and the next interval tries again.
      if (reply.error().is(kInterrupted) || reply.error().is(kCoreEnded)) return reply.error();
      status_ = reply.error().text();
      if (screen == nullptr) writeAll(stderr, "kestrelvane: " + status_ + "\n");
    } else {
      const json::Node* sample = reply->get("sample");
      auto figures = sample != nullptr ? figuresFrom(*sample) : Result<MonitorFigures>(Error("amostra ausente"));
      if (!figures.ok()) return figures.error();
      // Reached without --json too, whenever stdout is not a terminal. The figures were parsed
      // first, so a malformed sample ends the run before it is written.
      if (screen == nullptr) {
        auto line = json::encode(nodeValue(*sample));
        if (!line.ok()) return line.error();
        if (!writeAll(stdout, *line + "\n")) return false;
      }
      // Only good samples move along. If the one at 2 s fails, the sample at 4 s is compared with
      // the one at 0 s, and its rates are divided by the full 4 s.
      previous_ = std::move(current_);
      current_ = std::move(*figures);
      status_.clear();
    }
    if (screen != nullptr && current_) draw(*screen);
    return true;
  }

  void draw(Screen& screen) {
    const int cols = windowSize(sys::stdOut()).value_or(WindowSize{80, 24}).cols;
    // monitorScreen supplies the quit hint only for an empty status, so it is appended here after
    // a failure text.
    std::string status = status_.empty() ? "" : "última coleta: " + status_ + "   ";
    status += "q ou Ctrl+C sai";
    screen.draw(monitorScreen(target_, previous_ ? &*previous_ : nullptr, *current_, cols, status));
  }

  // The session's final state among the frames kept so far (terminal output is dropped).
  Status sessionEnded() {
    // Consumes the frames that calls and wait() put aside. An auth request is answered on the way,
    // so one that arrives between samples does not stay queued; states of other sessions are
    // ignored.
    while (!client_.backlog.empty()) {
      ipc::Frame f = std::move(client_.backlog.front());
      client_.backlog.pop_front();
      if (f.kind != ipc::kControl) continue;
      auto m = parseMessage(f.payload);
      if (!m.ok()) return m.error();
      if (m->event() == "auth") {
        KV_TRY(client_.answer(*m));
      } else if (m->event() == "state" && m->str("session") == id_) {
        if (m->str("state") == "failed") return Error(m->str("message"));
        if (m->str("state") == "closed") return kSessionOver;
      }
    }
    return okStatus();
  }

  // Until `due`, a key that quits, a resize, or a terminating signal.
  Result<Wake> wait(Clock::time_point due, bool keys) {
    Channel& ch = client_.channel();
    for (;;) {
      // Frames already buffered are taken out before polling, since poll reports only new bytes on
      // the descriptor and would sleep over them.
      for (;;) {
        auto f = ch.next();
        if (!f.ok()) return f.error();
        if (!*f) break;
        client_.backlog.push_back(std::move(**f));
      }
      KV_TRY(sessionEnded());
      KV_TRY(ch.flush());
      // Rounded up: 0.4 ms left polls for 1 ms, where truncation would give 0 and report the
      // sample due too early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
      if (left <= 0) return Wake::kDue;
      // The output side is watched only while bytes are pending; a descriptor that is ready for
      // writing would otherwise wake every poll at once.
      sys::PollItem fds[4] = {{client_.signals().fd(), sys::kIn, 0},
                              {ch.fromCore(), sys::kIn, 0},
                              {ch.toCore(), static_cast<short>(ch.pending() > 0 ? sys::kOut : 0), 0},
                              {keys ? sys::stdIn() : sys::kNoHandle, sys::kIn, 0}};
      if (sys::poll(fds, 4, static_cast<int>(left)) < 0) {
        if (sys::interrupted()) continue;
        return Error("poll");
      }
      if (fds[0].revents != 0) {
        // Tested before the resize, so a terminating signal wins when both have arrived.
        if (client_.signals().drain() != 0) return kInterrupted;
        if (SignalPipe::takeResized()) return Wake::kResized;
      }
      if (fds[1].revents != 0) {
        auto st = ch.receive();
        if (!st.ok()) return st.error().is(kEOF) ? kCoreEnded : st.error();
      }
      if (fds[3].revents != 0) {
        char key[64];
        const long n = sys::readSome(sys::stdIn(), key, sizeof key);
        if (n <= 0) return Wake::kQuit;  // the terminal went away
        for (long k = 0; k < n; ++k) {
          // 3 is Ctrl+C, which raw mode delivers as a byte. It therefore quits with success, while
          // a real interrupt signal returns kInterrupted above.
          if (key[k] == 'q' || key[k] == 'Q' || key[k] == 3) return Wake::kQuit;
        }
      }
    }
  }

  Client& client_;
  const Invocation& inv_;
  const std::string id_;
  const std::string target_;
  std::optional<MonitorFigures> previous_, current_;
  std::string status_;
};

}  // namespace

Outcome runMonitor(Client& client, const Invocation& inv) {
  auto id = openSession(client, inv);
  if (!id.ok()) return failure(id.error());
  Outcome out;
  if (auto st = MonitorRun(client, inv, *id).run(); !st.ok()) out = failure(st.error());
  // The session is already closed, so no close request is sent for it; after other errors the
  // close is still attempted.
  if (!out.error.empty() && out.error == kSessionOver.text()) return out;
  closeSession(client, *id, out);
  return out;
}

Outcome runDiag(Client& client, const Invocation& inv) {
  auto id = openSession(client, inv);
  if (!id.ok()) return failure(id.error());
  json::Message m;
  m["session"] = *id;
  m["diagnosticID"] = newSessionID();
  m["diagnostic"] = inv.diagnostic;
  m["target"] = inv.argument;
  auto reply = client.call("diagnostic.run", std::move(m));
  Outcome out;
  if (!reply.ok()) {
    out = failure(reply.error());
  } else {
    const json::Node* d = reply->get("diagnostic");
    std::string output;
    // Stays false unless the reply says otherwise, so a reply without a diagnostic exits with 1.
    // The output is printed for a failed check as well.
    bool success = false;
    for (const auto& [k, v] : d != nullptr ? d->members : std::vector<std::pair<std::string, json::Node>>{}) {
      if (k == "output") output = v.string;
      if (k == "success") success = v.boolean;
    }
    if (!output.empty()) writeAll(stdout, output + "\n");
    out.code = success ? 0 : 1;
  }
  closeSession(client, *id, out);
  return out;
}

}  // namespace kv::cli
