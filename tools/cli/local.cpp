// `kestrelvane local`: a local shell of the core on this terminal. Keys go to the session as
// terminal frames, its output comes back to standard output, window-size changes follow, and the
// session's final state ends the program; the tunnels asked for start once the session is ready.
// One thread; poll() over standard input, the core's pipes and the signal pipe.

#include <cstring>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/listing.h"
#include "cli/saved_profiles.h"
#include "cli/ssh.h"
#include "cli/sys/sys.h"
#include "cli/tty.h"

namespace kv::cli {
namespace {

constexpr std::size_t kReadSize = 16 * 1024;
// Standard input is left unread while this much waits for the core (back-pressure on paste).
constexpr std::size_t kMaxPending = 1024 * 1024;
constexpr char kCtrlZ = '\x1a';

Status writeOut(sys::Handle fd, std::string_view data) {
  while (!data.empty()) {
    const long n = sys::writeSome(fd, data.data(), data.size());
    if (n < 0 && sys::interrupted()) continue;
    if (n < 0 && sys::wouldBlock()) {  // someone made our output non-blocking
      sys::PollItem p{fd, sys::kOut, 0};
      sys::poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) return Error(std::string("escrever na saída padrão: ") + sys::errorText());
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return okStatus();
}

class LocalSession {
 public:
  // `rawStderr`: standard error is the terminal in raw mode, where a line ends with "\r\n".
  // `kind`: the profile's; `keyboard`: standard input is a terminal (escapes apply, its end is a
  // hang-up); otherwise its end ends the session.
  // `raw`: the raw mode of standard input, set aside while the front end is suspended (or null).
  LocalSession(Client& client, std::string id, std::string kind, sys::Handle sizeFd,
               const std::vector<Forward>& forwards, bool rawStderr, bool keyboard, RawMode* raw)
      : client_(client), id_(std::move(id)), kind_(std::move(kind)), sizeFd_(sizeFd), forwards_(forwards),
        rawStderr_(rawStderr), keyboard_(keyboard), raw_(raw) {}

  // Runs until the session's final state (or the core's end, or a terminating signal).
  Outcome run() {
    for (;;) {
      while (!client_.backlog.empty()) {
        ipc::Frame f = std::move(client_.backlog.front());
        client_.backlog.pop_front();
        if (auto done = handle(f)) return *done;
      }
      for (;;) {
        auto f = client_.channel().next();
        if (!f.ok()) return failure(f.error());
        if (!*f) break;
        if (auto done = handle(**f)) return *done;
      }
      if (SignalPipe::takeResized()) resize();
      if (auto st = client_.channel().flush(); !st.ok()) return failure(st.error());

      Channel& ch = client_.channel();
      sys::PollItem fds[4] = {
          {client_.signals().fd(), sys::kIn, 0},
          {ch.fromCore(), sys::kIn, 0},
          {ch.toCore(), static_cast<short>(ch.pending() > 0 ? sys::kOut : 0), 0},
          {ready_ && stdinOpen_ && ch.pending() < kMaxPending ? sys::stdIn() : sys::kNoHandle, sys::kIn, 0},
      };
      if (sys::poll(fds, 4, -1) < 0) {
        if (sys::interrupted()) continue;
        return failure(Error(std::string("aguardar o núcleo: ") + sys::errorText()));
      }
      if (fds[0].revents != 0 && client_.signals().drain() != 0) return failure(kInterrupted);
      if (fds[1].revents != 0) {
        auto st = ch.receive();
        if (!st.ok()) return failure(st.error().is(kEOF) ? kCoreEnded : st.error());
      }
      if (fds[3].revents != 0) readInput();
    }
  }

 private:
  // Shows output and answers questions; the Outcome once the final state arrives.
  std::optional<Outcome> handle(const ipc::Frame& f) {
    if (f.kind == ipc::kTerminal) {
      auto t = f.terminalBytes();
      if (t.ok() && t->session == id_) {
        if (auto st = writeOut(sys::stdOut(), t->data); !st.ok()) return failure(st.error());
      }
      return std::nullopt;
    }
    if (f.kind != ipc::kControl) return std::nullopt;
    auto m = parseMessage(f.payload);
    if (!m.ok()) return failure(m.error());
    const std::string ev = m->event();
    if (ev == "auth") {
      if (auto st = client_.answer(*m); !st.ok()) return failure(st.error());
    } else if ((ev == "result" || ev == "error") && tunnels_.count(m->str("id")) > 0) {
      return tunnelStarted(*m);
    } else if (ev == "state" && m->str("session") == id_) {
      const std::string state = m->str("state");
      if (state == "ready" && !ready_) {
        ready_ = true;
        if (auto st = startTunnels(); !st.ok()) return failure(st.error());
        if (keyboard_ && (kind_ == "telnet" || kind_ == "serial")) {
          if (auto st = note("conectado; ~. no início de uma linha encerra, ~? mostra os escapes"); !st.ok()) {
            return failure(st.error());
          }
        }
      }
      if (state == "closed") return Outcome{0, ""};
      if (state == "failed") return Outcome{1, m->str("message")};
    }
    return std::nullopt;  // other replies (resizes) and events have nothing to show
  }

  Status startTunnels() {
    for (const Forward& f : forwards_) {
      json::Message req;
      req["session"] = id_;
      req["bind"] = f.bind;
      req["target"] = f.target;
      req["direction"] = f.direction;
      auto id = client_.channel().request("tunnel.start", std::move(req));
      if (!id.ok()) return id.error();
      tunnels_[*id] = &f;
    }
    return okStatus();
  }

  // The reply to a "tunnel.start": the address shown, or the end of the command.
  std::optional<Outcome> tunnelStarted(const Message& reply) {
    const auto it = tunnels_.find(reply.str("id"));
    const Forward& f = *it->second;
    tunnels_.erase(it);
    if (reply.event() == "error") return Outcome{1, f.option + ": " + reply.str("message")};
    const std::string letter = f.option.substr(0, 2);
    const std::string address = printable(reply.str("address"));
    std::string line = f.direction == "dynamic" ? fmt::format("kestrelvane: {} {} (SOCKS5)", letter, address)
                                                : fmt::format("kestrelvane: {} {} -> {}", letter, address, f.target);
    line += rawStderr_ ? "\r\n" : "\n";
    if (auto st = writeOut(sys::stdErr(), line); !st.ok()) return failure(st.error());
    return std::nullopt;
  }

  void readInput() {
    char buf[kReadSize];
    long n;
    do {
      n = sys::readSome(sys::stdIn(), buf, sizeof buf);
    } while (n < 0 && sys::interrupted() && SignalPipe::terminatingSignal() == 0);
    if (n > 0) {
      const std::string_view got(buf, static_cast<std::size_t>(n));
      if (!keyboard_) {
        // The id is valid and the piece short, so queuing cannot fail.
        (void)client_.channel().input(id_, got);
        lastByte_ = got.back();
        return;
      }
      // A suspension cuts the piece: what came before it goes out first, the rest after the return.
      for (std::string_view rest = got; !rest.empty() && !leaveAfterInput_;) {
        bool suspend = false;
        const std::string sent = escapes(rest, suspend);
        if (!sent.empty()) (void)client_.channel().input(id_, sent);
        if (suspend) suspendSelf();
      }
      if (leaveAfterInput_) leave();
    } else if (n == 0 || (!sys::wouldBlock() && !sys::interrupted())) {
      stdinOpen_ = false;  // a terminal that hung up: the session goes on
      if (n == 0 && !keyboard_) endOfInput();
    }
  }

  // The end of a piped input ends the session. An empty input closes it at once (nothing to lose).
  // After some input a terminal session gets a last line end and the end-of-file key of its
  // terminal, so a shell reading a script exits after running all of it; a Telnet or serial line
  // has no such key and is closed after what was read. (A shell that turns its terminal raw only
  // once it has started, as readline does, may miss a key that came before; the key is sent once
  // only, so that it cannot end whatever the shell runs next.)
  void endOfInput() {
    if (lastByte_ == 0 || kind_ == "telnet" || kind_ == "serial") {
      leave();
      return;
    }
    std::string tail;
    if (lastByte_ != 0 && lastByte_ != '\n' && lastByte_ != '\r') tail += '\n';
    tail += '\x04';
    (void)client_.channel().input(id_, tail);
  }

  // Escapes after a line end, as in OpenSSH: "~." leaves, "~^Z" suspends the front end, "~?" lists
  // them, "~~" sends one "~"; "~" before anything else goes out unchanged with it. Consumes `rest`
  // up to its end or a "~^Z" (then `suspend` is set); returns what goes to the session.
  std::string escapes(std::string_view& rest, bool& suspend) {
    std::string out;
    while (!rest.empty()) {
      const char c = rest.front();
      rest.remove_prefix(1);
      if (tilde_) {
        tilde_ = false;
        if (c == '.') {
          leaveAfterInput_ = true;  // what came before goes out first
          rest = {};
          return out;
        }
        if (c == kCtrlZ) {
          suspend = true;  // the line start stays: "~" may begin an escape again
          return out;
        }
        if (c == '?') {
          (void)note(
              "escapes (no início de uma linha): ~. encerra a sessão, ~^Z suspende, ~? esta ajuda, ~~ envia um ~");
          continue;
        }
        out += '~';
        if (c == '~') {
          lineStart_ = false;
          continue;
        }
      } else if (lineStart_ && c == '~') {
        tilde_ = true;
        continue;
      }
      out += c;
      lineStart_ = c == '\r' || c == '\n';
    }
    return out;
  }

  // Stops the front end as Ctrl+Z stops a program, with the terminal in its own modes meanwhile;
  // the session runs on and its output waits. A process group that no shell can continue (an
  // orphaned one) ignores the stop, and the session simply goes on.
  void suspendSelf() {
    if (raw_ != nullptr) raw_->suspend();
    sys::stopLikeCtrlZ();  // returns once continued (fg, SIGCONT)
    if (raw_ != nullptr) raw_->resume();
  }

  // Closes the session; its "closed" state then ends the command. Input stops here.
  void leave() {
    stdinOpen_ = false;
    if (leaving_) return;
    leaving_ = true;
    json::Message req;
    req["session"] = id_;
    (void)client_.channel().request("session.close", std::move(req));
  }

  // A line of the front end's own on standard error, ended as the terminal's mode wants.
  Status note(const std::string& text) {
    return writeOut(sys::stdErr(), "kestrelvane: " + text + (rawStderr_ ? "\r\n" : "\n"));
  }

  void resize() {
    auto size = windowSize(sizeFd_);
    if (!size) return;
    json::Message req;
    req["session"] = id_;
    req["cols"] = size->cols;
    req["rows"] = size->rows;
    (void)client_.channel().request("terminal.resize", std::move(req));
  }

  Client& client_;
  const std::string id_;
  const std::string kind_;
  const sys::Handle sizeFd_;
  const std::vector<Forward>& forwards_;
  const bool rawStderr_;
  const bool keyboard_;
  RawMode* const raw_;
  char lastByte_ = 0;       // the last byte of a piped input
  bool lineStart_ = true;   // the keyboard is at the start of a line: "~" may begin an escape
  bool tilde_ = false;      // a "~" at a line start waits for the next key
  bool leaving_ = false;    // "session.close" went out
  bool leaveAfterInput_ = false;  // "~." was typed
  std::map<std::string, const Forward*> tunnels_;  // by the id of their pending "tunnel.start"
  bool stdinOpen_ = true;
  // Keys typed before the connection stands stay in the terminal: the core would drop them.
  bool ready_ = false;
};

}  // namespace

Outcome runLocal(Client& client, const Invocation& inv) {
  if (!inv.profile.empty()) {
    auto profile = savedSessionProfile(client, inv, "local");
    if (!profile.ok()) return failure(profile.error());
    return runTerminalSession(client, std::move(*profile));
  }
  return runTerminalSession(
      client, json::Object{{"kind", "local"}, {"localShell", inv.shell}, {"workingDirectory", inv.cwd}});
}

Outcome runTerminalSession(Client& client, json::Object profile, const std::vector<Forward>& forwards,
                           bool allowWSL, const std::vector<std::string>& identityFiles) {
  auto hello = client.call("hello");
  if (!hello.ok()) return failure(hello.error());
  if (hello->integer("protocolVersion") != 1) return Outcome{1, "versão de protocolo do núcleo incompatível"};

  // The prompter set below refers to `raw`; the original comes back after `raw` is gone.
  struct RestorePrompter {
    Client& client;
    Prompter saved;
    ~RestorePrompter() { client.setPrompter(std::move(saved)); }
  } restore{client, client.prompter()};
  // Raw mode for a terminal on standard input; piped input is passed on as it is.
  std::unique_ptr<RawMode> raw;
  if (sys::isTerminal(sys::stdIn())) {
    auto r = RawMode::enter(sys::stdIn());
    if (!r.ok()) return failure(r.error());
    raw = std::move(*r);
    Prompter ask = client.prompter();
    client.setPrompter([ask, &raw](const Challenge& c) {
      raw->suspend();
      PromptReply reply = ask(c);
      raw->resume();
      return reply;
    });
  }
  const sys::Handle sizeFd = sys::isTerminal(sys::stdIn()) ? sys::stdIn() : sys::stdOut();
  const WindowSize size = windowSize(sizeFd).value_or(WindowSize{});

  std::string kind;
  for (const auto& [k, v] : profile) {
    if (const auto* text = std::get_if<std::string>(&v.v); k == "kind" && text != nullptr) kind = *text;
  }
  const std::string id = newSessionID();
  json::Message req;
  req["session"] = id;
  req["profile"] = std::move(profile);
  req["cols"] = size.cols;  // 0 leaves the core's 80×24
  req["rows"] = size.rows;
  if (allowWSL) req["allowWSL"] = true;
  addIdentityFiles(req, identityFiles);
  SignalPipe::takeResized();  // the size above is the current one
  auto opened = client.call("session.open", std::move(req));
  if (!opened.ok()) return failure(opened.error());

  return LocalSession(client, id, kind, sizeFd, forwards, raw != nullptr && sys::isTerminal(sys::stdErr()),
                      sys::isTerminal(sys::stdIn()), raw.get())
      .run();
}

}  // namespace kv::cli
