// The background process that shares one core between many kestrelvane commands, and the
// commands' side of reaching it. One thread, one poll() loop: the mux never waits on a single
// client. Each client has a bounded outgoing queue; one that cannot keep up is dropped (its
// sessions are closed) instead of stalling the core's output for everybody.
#include "cli/mux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "cli/channel.h"
#include "cli/core_process.h"
#include "ipc/frame.h"
#include "json/bind.h"
#include "platform/dirs.h"
#include "platform/file_lock.h"
#include "platform/local_endpoint.h"
#include "util/secret.h"

namespace kv::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kClientQueueLimit = 16u << 20;  // queued for one client before it is dropped
constexpr std::size_t kCoreQueueLimit = 4u << 20;     // queued for the core before clients wait
constexpr int kReadsPerTurn = 4;
// The core's own lock in its data directory, and how long a dead server's core may take to end.
constexpr const char* kCoreLockName = "core.lock";
constexpr auto kOldCoreGrace = std::chrono::seconds(10);

const char* const kNoSessionText = "sessão inexistente ou encerrada";
const char* const kSessionInUseText = "identificador da sessão já está em uso";
const char* const kNoChallengeText = "solicitação de autenticação inválida ou expirada";
const char* const kInvalidJSONText = "controle JSON inválido";

// The value the core reads for `name`: the last member whose name folds to it.
const json::Node* member(const json::Node& n, std::string_view name) {
  const json::Node* found = nullptr;
  for (const auto& [k, v] : n.members) {
    if (json::equalFold(k, name)) found = &v;
  }
  return found;
}

std::string text(const json::Node& n, std::string_view name) {
  const auto* m = member(n, name);
  return m != nullptr && m->type == json::Node::Type::kString ? m->string : "";
}

void zeroStrings(json::Node& n) {
  secureZero(n.string.data(), n.string.size());
  for (auto& item : n.items) zeroStrings(item);
  for (auto& [k, v] : n.members) zeroStrings(v);
}

// "kind" and "target" of a session for the listing, from its opening request.
std::pair<std::string, std::string> describe(const std::string& op, const json::Node& req) {
  if (op == "s3.open") return {"s3", text(*(member(req, "s3") ? member(req, "s3") : &req), "region")};
  const json::Node* p = member(req, "profile");
  if (p == nullptr || p->type != json::Node::Type::kObject) return {op == "desktop.open" ? "vnc" : "?", ""};
  std::string kind = text(*p, "kind");
  std::string target;
  const std::string host = text(*p, "host"), user = text(*p, "user");
  if (!host.empty()) {
    target = (user.empty() ? "" : user + "@") + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
    if (const auto* port = member(*p, "port"); port != nullptr && port->type == json::Node::Type::kNumber) {
      target += ":" + port->string;
    }
  } else if (!text(*p, "serialDevice").empty()) {
    target = text(*p, "serialDevice");
  } else if (kind == "local") {
    target = text(*p, "localShell").empty() ? "shell" : text(*p, "localShell");
  }
  return {kind, target};
}

void say(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

struct MuxClient {
  uint64_t id = 0;
  int64_t pid = 0;
  UniqueFd fd;
  std::unique_ptr<Channel> ch;
  bool gone = false;
};

struct MuxSession {
  uint64_t owner = 0;  // 0: its client went away and the session is being closed
  std::string kind, target;
  bool cloud = false;
};

struct Pending {
  uint64_t client = 0;  // 0: the mux's own request
  std::string id;       // the client's own id, restored in the reply
  std::string op;
  std::string session;
};

class Mux {
 public:
  Mux(platform::LocalEndpoint ep, std::unique_ptr<CoreProcess> core, UniqueFd coreErr, std::chrono::seconds persist)
      : ep_(std::move(ep)),
        core_(std::move(core)),
        coreErr_(std::move(coreErr)),
        persist_(persist),
        coreCh_(core_->toCore(), core_->fromCore()) {}

  // Waits for the core's answer to a hello of our own: false when the core ended instead.
  bool coreAnswers();
  // What the core wrote on its standard error until it closed it.
  std::string coreSaid() { return coreErr_.valid() ? readAll(coreErr_.get()) : ""; }
  void serve(UniqueFd listener) { listener_ = std::move(listener); }
  // Ends the core before a start-up failure is reported: the command then finds nothing left.
  void stop() { core_->finish(); }
  int run();

 private:
  void accept();
  void drop(MuxClient& c);
  void reply(MuxClient& c, const std::string& id, const std::string& event, const std::string& message,
             const std::string& session);
  bool fromClient(MuxClient& c, ipc::Frame& f);
  bool request(MuxClient& c, json::Node& msg, ipc::Frame& f);
  void fromCore(ipc::Frame& f);
  void toClient(uint64_t id, const std::function<Status(Channel&)>& put);
  void listSessions(MuxClient& c, const std::string& id);
  std::string ownID() { return "mux-" + std::to_string(++lastID_); }
  void forget(const std::string& session);
  bool retire();

  platform::LocalEndpoint ep_;
  std::unique_ptr<CoreProcess> core_;
  UniqueFd coreErr_, listener_;
  std::chrono::seconds persist_;
  Channel coreCh_;
  std::map<uint64_t, MuxClient> clients_;
  std::map<std::string, MuxSession> sessions_;
  std::map<std::string, std::string> challenges_;  // challenge id → session
  std::map<std::string, Pending> pending_;
  uint64_t lastClient_ = 0, lastID_ = 0;
  platform::StartLock retiring_;
};

bool Mux::coreAnswers() {
  json::Message hello;
  hello["version"] = 1;
  hello["id"] = "mux-0";
  hello["op"] = "hello";
  if (!coreCh_.send(json::Value(std::move(hello)))) return false;
  for (;;) {
    for (;;) {
      auto f = coreCh_.next();
      if (!f) return false;
      if (!*f) break;
      if ((*f)->kind != ipc::kControl) continue;
      auto m = parseMessage((*f)->payload);
      if (m && m->str("id") == "mux-0") return m->event() == "result";
    }
    if (!coreCh_.flush()) return false;
    pollfd p[2] = {{coreCh_.fromCore(), POLLIN, 0},
                   {coreCh_.toCore(), static_cast<short>(coreCh_.pending() > 0 ? POLLOUT : 0), 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
    if (p[0].revents != 0 && !coreCh_.receive()) return false;
  }
}

void Mux::accept() {
  for (;;) {
    int64_t pid = 0;
    platform::LocalHandle listening = listener_.get();
    auto h = platform::acceptLocal(ep_, listening, &pid);
    if (!h) {
      if (h.error().is(platform::kForeignPeer())) continue;  // refused and closed: next one
      return;                                                // nothing more waiting
    }
    MuxClient c;
    c.id = ++lastClient_;
    c.pid = pid;
    c.fd = UniqueFd(static_cast<int>(*h));
    c.ch = std::make_unique<Channel>(c.fd.get(), c.fd.get());
    clients_.emplace(c.id, std::move(c));
  }
}

// A client's sessions are closed in the core; their late events have nobody to go to.
void Mux::drop(MuxClient& c) {
  c.gone = true;
  for (auto& [id, s] : sessions_) {
    if (s.owner != c.id) continue;
    s.owner = 0;
    const std::string rid = ownID();
    const std::string op = s.cloud ? "s3.close" : "session.close";
    pending_[rid] = Pending{0, rid, op, id};
    json::Message m;
    m["version"] = 1;
    m["id"] = rid;
    m["op"] = op;
    m["session"] = id;
    (void)coreCh_.send(json::Value(std::move(m)));
  }
}

void Mux::forget(const std::string& session) {
  sessions_.erase(session);
  std::erase_if(challenges_, [&](const auto& kv) { return kv.second == session; });
}

void Mux::reply(MuxClient& c, const std::string& id, const std::string& event, const std::string& message,
                const std::string& session) {
  json::Message m;
  m["version"] = 1;
  m["id"] = id;
  m["event"] = event;
  if (!message.empty()) m["message"] = message;
  if (!session.empty()) m["session"] = session;
  (void)c.ch->send(json::Value(std::move(m)));
}

void Mux::listSessions(MuxClient& c, const std::string& id) {
  json::Array list;
  for (const auto& [sid, s] : sessions_) {
    if (s.owner == 0) continue;
    json::Object o;
    o.emplace_back("id", sid);
    o.emplace_back("kind", s.kind);
    o.emplace_back("target", s.target);
    o.emplace_back("clientPid", clients_.count(s.owner) ? clients_.at(s.owner).pid : int64_t{0});
    o.emplace_back("own", s.owner == c.id);
    list.push_back(json::Value(std::move(o)));
  }
  json::Message m;
  m["version"] = 1;
  m["id"] = id;
  m["event"] = "result";
  m["sessions"] = json::Value(std::move(list));
  m["clientPid"] = c.pid;
  m["serverPid"] = static_cast<int64_t>(::getpid());
  (void)c.ch->send(json::Value(std::move(m)));
}

// False: the client sent something no client of the core would; it is dropped.
bool Mux::request(MuxClient& c, json::Node& msg, ipc::Frame& f) {
  const json::Node* idNode = member(msg, "id");
  if (idNode != nullptr && idNode->type != json::Node::Type::kString && idNode->type != json::Node::Type::kNull) {
    reply(c, "", "error", kInvalidJSONText, "");
    return true;
  }
  const std::string id = idNode != nullptr ? idNode->string : "";
  const std::string op = text(msg, "op");
  if (op == "mux.sessions") {
    listSessions(c, id);
    return true;
  }
  const bool opening = op == "session.open" || op == "desktop.open" || op == "s3.open";
  const std::string session = text(msg, "session");
  // Every member that names a session must name one of this client's (whichever the core reads).
  for (const auto& [k, v] : msg.members) {
    if (v.type != json::Node::Type::kString) continue;
    const bool named =
        json::equalFold(k, "session") || json::equalFold(k, "sshSession") || json::equalFold(k, "resumeSession");
    if (!named || (opening && json::equalFold(k, "session"))) continue;
    auto it = sessions_.find(v.string);
    if (it != sessions_.end() && it->second.owner != c.id) {
      reply(c, id, "error", kNoSessionText, session);
      return true;
    }
  }
  if (const std::string ch = text(msg, "challengeID"); !ch.empty()) {
    auto it = challenges_.find(ch);
    if (it != challenges_.end()) {
      auto s = sessions_.find(it->second);
      if (s == sessions_.end() || s->second.owner != c.id) {
        reply(c, id, "error", kNoChallengeText, session);
        return true;
      }
    }
  }
  if (opening && !session.empty()) {
    if (sessions_.count(session) > 0) {
      reply(c, id, "error", kSessionInUseText, session);
      return true;
    }
    auto [kind, target] = describe(op, msg);
    sessions_[session] = MuxSession{c.id, std::move(kind), std::move(target), op == "s3.open"};
  }
  const std::string rid = ownID();
  pending_[rid] = Pending{c.id, id, op, session};
  std::erase_if(msg.members, [](const auto& kv) { return json::equalFold(kv.first, "id"); });
  json::Node idValue;
  idValue.type = json::Node::Type::kString;
  idValue.string = rid;
  msg.members.emplace_back("id", std::move(idValue));
  auto st = coreCh_.send(nodeValue(msg));
  if (op == "auth.respond") {
    zeroStrings(msg);
    secureZero(f.payload.data(), f.payload.size());
  }
  if (!st) {
    pending_.erase(rid);
    reply(c, id, "error", st.error().text(), session);
  }
  return true;
}

bool Mux::fromClient(MuxClient& c, ipc::Frame& f) {
  if (f.kind == ipc::kControl) {
    auto node = json::parse(f.payload);
    if (!node || node->type != json::Node::Type::kObject) return false;
    return request(c, *node, f);
  }
  // Terminal input and desktop input reach only the client's own sessions.
  if (f.payload.size() < ipc::kSessionIDLen) return false;
  auto it = sessions_.find(f.payload.substr(0, ipc::kSessionIDLen));
  if (it != sessions_.end() && it->second.owner == c.id) coreCh_.forward(f.kind, f.payload);
  return true;
}

void Mux::toClient(uint64_t id, const std::function<Status(Channel&)>& put) {
  auto it = clients_.find(id);
  if (it == clients_.end() || it->second.gone) return;
  (void)put(*it->second.ch);
  if (it->second.ch->pending() > kClientQueueLimit) drop(it->second);
}

void Mux::fromCore(ipc::Frame& f) {
  if (f.kind != ipc::kControl) {
    if (f.payload.size() < ipc::kSessionIDLen) return;
    auto it = sessions_.find(f.payload.substr(0, ipc::kSessionIDLen));
    if (it == sessions_.end() || it->second.owner == 0) return;
    toClient(it->second.owner, [&](Channel& ch) {
      ch.forward(f.kind, f.payload);
      return okStatus();
    });
    return;
  }
  auto node = json::parse(f.payload);
  if (!node || node->type != json::Node::Type::kObject) return;
  Message m{std::move(*node)};
  const std::string event = m.event(), id = m.str("id"), session = m.str("session");
  if (event == "result" || event == "error") {
    auto p = pending_.find(id);
    if (p == pending_.end()) return;
    const Pending req = std::move(p->second);
    pending_.erase(p);
    auto s = sessions_.find(req.session);
    const bool opening = req.op == "session.open" || req.op == "desktop.open" || req.op == "s3.open";
    // A failed open, a closed cloud session (it sends no state event), and our own close of a
    // session the core no longer knows are gone from the table.
    const bool ownClose = req.client == 0 && event == "error";
    if (s != sessions_.end() &&
        ((opening && event == "error") || (req.op == "s3.close" && event == "result") || ownClose)) {
      forget(req.session);
    }
    if (req.client == 0) return;
    for (auto& [k, v] : m.node.members) {
      if (k == "id") v.string = req.id;
    }
    toClient(req.client, [&](Channel& ch) { return ch.send(nodeValue(m.node)); });
    return;
  }
  auto s = sessions_.find(session);
  if (s == sessions_.end()) return;
  if (event == "auth") challenges_[m.str("challengeID")] = session;
  if (s->second.owner != 0) {
    toClient(s->second.owner, [&](Channel& ch) {
      ch.forward(f.kind, f.payload);
      return okStatus();
    });
  }
  const std::string state = m.str("state");
  if (event == "state" && (state == "closed" || state == "failed")) forget(session);
}

// The idle server leaves under the lock, so that a command connecting meanwhile is either
// served (it is already waiting to be accepted) or finds no socket and starts a new server.
// The lock stays held until the core has ended, or a command starting a new server would meet the
// old core still holding the data directory.
bool Mux::retire() {
  auto lock = platform::StartLock::acquire(ep_);
  pollfd p{listener_.get(), POLLIN, 0};
  if (::poll(&p, 1, 0) > 0) return false;
  platform::removeLocal(ep_);
  listener_.reset();
  if (lock) retiring_ = std::move(*lock);
  return true;
}

int Mux::run() {
  std::optional<Clock::time_point> idleSince = Clock::now();
  int code = 0;
  for (;;) {
    std::erase_if(clients_, [](const auto& kv) { return kv.second.gone; });
    int timeout = -1;
    if (clients_.empty()) {
      if (!idleSince) idleSince = Clock::now();
      const auto left = *idleSince + persist_ - Clock::now();
      if (left <= Clock::duration::zero()) {
        if (retire()) break;
        idleSince.reset();
        accept();  // the command that came just in time
        continue;
      } else {
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
    } else {
      idleSince.reset();
    }

    std::vector<pollfd> fds;
    fds.push_back({listener_.get(), POLLIN, 0});
    fds.push_back({coreCh_.fromCore(), POLLIN, 0});
    fds.push_back({coreCh_.toCore(), static_cast<short>(coreCh_.pending() > 0 ? POLLOUT : 0), 0});
    fds.push_back({coreErr_.valid() ? coreErr_.get() : -1, POLLIN, 0});
    std::vector<uint64_t> order;
    const bool coreFull = coreCh_.pending() > kCoreQueueLimit;
    for (auto& [id, c] : clients_) {
      short ev = coreFull ? 0 : POLLIN;
      if (c.ch->pending() > 0) ev |= POLLOUT;
      fds.push_back({c.fd.get(), ev, 0});
      order.push_back(id);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      code = 1;
      break;
    }
    // Clients first, all of them: one that left before another spoke is gone before that one's
    // requests are served (a listing never shows the sessions of a client already gone).
    for (std::size_t i = 0; i < order.size(); ++i) {
      MuxClient& c = clients_.at(order[i]);
      const short re = fds[4 + i].revents;
      if ((re & POLLOUT) != 0 && !c.ch->flush()) drop(c);
      if (c.gone || (re & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      for (int r = 0; r < kReadsPerTurn && !c.gone; ++r) {
        auto st = c.ch->receive();
        if (!st) drop(c);
        pollfd more{c.fd.get(), POLLIN, 0};
        if (c.gone || ::poll(&more, 1, 0) <= 0) break;
      }
    }
    for (auto id : order) {
      MuxClient& c = clients_.at(id);
      while (!c.gone) {
        auto f = c.ch->next();
        if (!f || !*f) {
          if (!f) drop(c);  // garbage: the stream cannot be trusted any further
          break;
        }
        if (!fromClient(c, **f)) drop(c);
      }
      if (!c.gone && !c.ch->flush()) drop(c);
    }
    if (fds[3].revents != 0) {
      char buf[4096];
      if (::read(coreErr_.get(), buf, sizeof buf) <= 0) coreErr_.reset();
    }
    if (fds[1].revents != 0) {
      auto st = coreCh_.receive();
      bool ended = !st;
      for (;;) {
        auto f = coreCh_.next();
        if (!f) {
          ended = true;
          break;
        }
        if (!*f) break;
        fromCore(**f);
      }
      if (ended) {
        code = 1;
        break;
      }
    }
    if (!coreCh_.flush()) {
      code = 1;
      break;
    }
    for (auto& [id, c] : clients_) {
      if (!c.gone && !c.ch->flush()) drop(c);
    }
    if (fds[0].revents != 0) accept();
  }
  clients_.clear();
  if (listener_.valid()) {
    // The core ended: the name goes under the lock, like an idle retirement.
    if (auto lock = platform::StartLock::acquire(ep_)) retiring_ = std::move(*lock);
    platform::removeLocal(ep_);
    listener_.reset();
  }
  core_->finish();
  retiring_.retire(ep_);
  return code;
}

}  // namespace

Result<std::string> resolvedDataDir(const std::string& dataDir) {
  std::error_code ec;
  if (!dataDir.empty()) {
    // One name per directory (links resolved, no trailing slash): two names would mean two
    // servers, and the second one's core refused.
    auto abs = std::filesystem::weakly_canonical(std::filesystem::absolute(dataDir, ec), ec);
    if (ec) return Error("--data-dir " + dataDir + ": " + ec.message());
    std::filesystem::path p = abs.lexically_normal();
    if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
    return p.string();
  }
  auto config = platform::userConfigDir();
  if (!config) return config.error();
  return *config + "/Kestrelvane";
}

int runMuxServer(int argc, char** argv) {
  std::string dataDir;
  int persist = kDefaultPersistSeconds;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--data-dir") dataDir = argv[i + 1];
    if (a == "--persist") persist = std::atoi(argv[i + 1]);
  }
  // Descriptor 3 moves out of the way of the core, which must not inherit it (the starter waits
  // for its end).
  const int ready = ::fcntl(3, F_DUPFD_CLOEXEC, 4);
  ::close(3);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  auto fail = [&](const std::string& why) {
    say(ready, why + "\n");
    ::close(ready);
    return 1;
  };
  auto ep = platform::localEndpoint(dataDir);
  if (!ep) return fail(ep.error().text());
  auto program = coreBesideSelf();
  if (!program) return fail(program.error().text());
  // A socket nobody answers on was left by a server that died; its core ends as its input closes,
  // and holds the data directory until then. Started at once, ours would be refused it.
  std::error_code ec;
  if (std::filesystem::is_socket(std::filesystem::symlink_status(ep->path, ec))) {
    const auto until = std::chrono::steady_clock::now() + kOldCoreGrace;
    while (!platform::FileLock::acquire(dataDir + "/" + kCoreLockName).ok() &&
           std::chrono::steady_clock::now() < until) {
      ::usleep(50'000);
    }
  }

  // The core's standard error comes to us: its start-up texts are the reason to pass on.
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(std::string("criar canal: ") + std::strerror(errno));
  UniqueFd errR(errPipe[0]), errW(errPipe[1]);
  const int savedErr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  ::dup2(errW.get(), 2);
  auto core = CoreProcess::start(*program, dataDir);
  ::dup2(savedErr, 2);
  ::close(savedErr);
  errW.reset();
  if (!core) return fail(core.error().text());

  Mux mux(*ep, std::move(*core), std::move(errR), std::chrono::seconds(std::max(persist, 0)));
  // Ready only once the core answers: a core that cannot start says why on its standard error.
  if (!mux.coreAnswers()) {
    std::string said = mux.coreSaid();
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    if (said.empty()) said = "o núcleo encerrou inesperadamente";
    mux.stop();
    return fail(said);
  }
  auto listener = platform::listenLocal(*ep);
  if (!listener) {
    mux.stop();
    return fail(listener.error().text());
  }
  mux.serve(UniqueFd(static_cast<int>(*listener)));
  say(ready, "OK\n");
  ::close(ready);
  return mux.run();
}

Result<UniqueFd> connectMux(const std::string& dataDir, int persistSeconds) {
  auto dir = resolvedDataDir(dataDir);
  if (!dir) return dir.error();
  auto ep = platform::localEndpoint(*dir);
  if (!ep) return ep.error();
  auto lock = platform::StartLock::acquire(*ep);
  if (!lock) return lock.error();
  auto h = platform::connectLocal(*ep);
  if (!h && h.error().is(platform::kNoServer())) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error("localizar o próprio executável: " + ec.message());
    int rp[2];
    if (::pipe2(rp, O_CLOEXEC) != 0) return Error(std::string("criar canal: ") + std::strerror(errno));
    UniqueFd readyR(rp[0]), readyW(rp[1]);
    std::vector<std::string> args{self.string(), kMuxServerArg, "--data-dir",
                                  *dir,          "--persist",   std::to_string(persistSeconds)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return Error(std::string("iniciar o processo de fundo: ") + std::strerror(errno));
    if (pid == 0) {
      // Detached from this command's session and terminal, and not its child once we return.
      ::setsid();
      if (::fork() != 0) ::_exit(0);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::dup2(readyW.get(), 3);  // dup2 clears close-on-exec on the copy
      ::signal(SIGPIPE, SIG_DFL);
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      [[maybe_unused]] int r = ::chdir("/");
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    readyW.reset();
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::string said = readAll(readyR.get());
    if (said != "OK\n") {
      while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
      if (said.empty()) said = "o processo de fundo não iniciou";
      return Error(said);
    }
    h = platform::connectLocal(*ep);
  }
  if (!h) return h.error();
  UniqueFd fd(static_cast<int>(*h));
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace kv::cli
