// The shared core: kestrelvane commands at once through one background process, what it refuses
// (other users, clients that misbehave, things in the socket's place) and how it leaves. Every
// command here runs the real binary; the background process and its core are found by PID and
// waited for, never left running.
#include "cli/mux.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "cli/channel.h"
#include "platform/local_endpoint.h"
#include "sshd.h"
#include "test_support.h"

namespace kv::cli::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;  // a uid with no account of ours

// The children of every thread of `pid` (the core forks its shells from worker threads).
std::set<pid_t> allChildren(pid_t pid) {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "children");
    pid_t c;
    while (f >> c) out.insert(c);
  }
  return out;
}

// The text of a /proc file, empty once its process is gone: a stream's read error there (ESRCH from
// a process that ended while it was read) is an exception in the standard streams, not an end.
std::string procFile(const fs::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Processes whose command line names `dataDir`: the background process and its core.
std::vector<pid_t> processesOf(const std::string& dataDir) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& ent : fs::directory_iterator("/proc", ec)) {
    const std::string name = ent.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = procFile(ent.path() / "cmdline");
    std::string arg;
    bool names = false;
    for (char c : cmd) {
      if (c != '\0') {
        arg += c;
        continue;
      }
      names = names || arg == dataDir;
      arg.clear();
    }
    const pid_t pid = std::stoi(name);
    if (names && pid != ::getpid() && !ended(pid, std::chrono::milliseconds(0))) out.push_back(pid);
  }
  return out;
}

// Waits until `pred` holds (it is about the system, not about time), or fails after a hang bound.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(10000);
  }
  return true;
}

class SharedCore : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* direct = std::getenv(kDirectEnv);
    savedDirect_ = direct != nullptr ? std::optional<std::string>(direct) : std::nullopt;
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    savedXdg_ = xdg != nullptr ? std::optional<std::string>(xdg) : std::nullopt;
    ::unsetenv(kDirectEnv);
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    data_ = dir_.path() + "/data";
  }
  void TearDown() override {
    // Whatever this test started ends with its last client; a test that fails early still waits.
    for (pid_t pid : processesOf(data_)) {
      if (!ended(pid, 30s)) {
        ADD_FAILURE() << "still running: " << pid;
        ::kill(pid, SIGKILL);
        ended(pid);
      }
    }
    restore(kDirectEnv, savedDirect_);
    restore("XDG_RUNTIME_DIR", savedXdg_);
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::vector<std::string> with(std::vector<std::string> args, const std::string& persist = "0") const {
    args.insert(args.begin(), {"--data-dir", data_, "--persist", persist});
    return args;
  }
  platform::LocalEndpoint endpoint() const {
    auto ep = platform::localEndpoint(data_);
    if (!ep) throw std::runtime_error(ep.error().text());
    return *ep;
  }
  // The background process's pid, from `kestrelvane sessions` (which is a client itself).
  pid_t serverPid(RunResult* listing = nullptr) const {
    RunResult r = runCli(with({"sessions"}));
    EXPECT_EQ(r.code, 0) << r.err;
    if (listing != nullptr) *listing = r;
    const auto at = r.out.find("processo de fundo: pid ");
    return at == std::string::npos ? -1 : std::stoi(r.out.substr(at + 23));
  }
  static pid_t coreOf(pid_t server) {
    const auto kids = allChildren(server);
    EXPECT_EQ(kids.size(), 1u);
    return kids.empty() ? -1 : *kids.begin();
  }

  TempDir runtime_, dir_;
  std::string data_;
  std::optional<std::string> savedDirect_, savedXdg_;
};

// A client of the background process speaking frames itself, to misbehave on purpose.
class RawClient {
 public:
  explicit RawClient(const platform::LocalEndpoint& ep) {
    auto h = platform::connectLocal(ep);
    if (!h) throw std::runtime_error(h.error().text());
    fd_ = static_cast<int>(*h);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    ch_ = std::make_unique<Channel>(fd_, fd_);
  }
  ~RawClient() { hangUp(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  Channel& channel() { return *ch_; }
  void hangUp() {
    ch_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void writeRaw(std::string_view bytes) {
    ASSERT_TRUE(ch_->flush());
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Flushes and reads until a control message satisfies `want`.
  std::optional<Message> until(const std::function<bool(const Message&)>& want, std::chrono::milliseconds bound = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!ch_->flush()) return std::nullopt;
      for (;;) {
        auto f = ch_->next();
        if (!f || !*f) break;
        if ((*f)->kind != ipc::kControl) continue;
        auto m = parseMessage((*f)->payload);
        if (m && want(*m)) return std::move(*m);
      }
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 100);
      if (p.revents != 0 && !ch_->receive()) return std::nullopt;
    }
    return std::nullopt;
  }
  // Reads everything left: true when the other side closed the connection.
  bool closedByServer() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  std::unique_ptr<Channel> ch_;
};

// The terminal session of a `kestrelvane local` in a pty, ready for commands.
void shellReady(PtyRun& run) {
  run.type("echo o''k\r");
  ASSERT_TRUE(run.waitFor("ok\r\n")) << run.output() << run.err();
}

TEST_F(SharedCore, MisbehavingClientLosesOnlyItsOwnSessions) {
  struct Case {
    std::string name;
    std::function<void(RawClient&, const std::string& session)> misbehave;
    bool stillOpen;  // the client keeps its end: the server must close it
  };
  const Case cases[] = {
      {"garbage", [](RawClient& c, const std::string&) { c.writeRaw(std::string("\xff\xff\xff\xff\x01junk", 9)); },
       true},
      {"a control frame that is no JSON",
       [](RawClient& c, const std::string&) { c.writeRaw(std::string("\0\0\0\x06\x01{nope", 10)); }, true},
      {"a frame of unknown kind",
       [](RawClient& c, const std::string& s) { c.writeRaw(std::string("\0\0\0\x26\x09", 5) + s + "x"); }, true},
      {"disconnect mid-frame",
       [](RawClient& c, const std::string&) {
         c.writeRaw(std::string("\0\0\0\x40\x01{\"version\":1,", 18));
         c.hangUp();
       },
       false},
      {"stops reading",
       [](RawClient& c, const std::string& s) {
         // The shell floods the connection and nobody reads it.
         ASSERT_TRUE(c.channel().input(s, "yes\n"));
         ASSERT_TRUE(c.channel().flush());
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyRun other(with({"local", "--shell", "cmd"}), 80, 24);
    shellReady(other);
    const pid_t server = serverPid();
    const pid_t core = coreOf(server);
    const auto before = allChildren(core);
    ASSERT_EQ(before.size(), 1u) << "the other command's shell";

    RawClient raw(endpoint());
    const std::string session = newSessionID();
    json::Message open;
    open["session"] = session;
    open["profile"] = json::Object{{"kind", "local"}, {"localShell", "cmd"}};
    auto id = raw.channel().request("session.open", std::move(open));
    ASSERT_TRUE(id);
    ASSERT_TRUE(raw.until([&](const Message& m) { return m.event() == "state" && m.str("state") == "ready"; }));
    std::set<pid_t> mine;
    ASSERT_TRUE(eventually([&] {
      mine = allChildren(core);
      for (pid_t p : before) mine.erase(p);
      return mine.size() == 1;
    }));
    RunResult listing;
    EXPECT_EQ(serverPid(&listing), server);
    EXPECT_NE(listing.out.find(session), std::string::npos) << listing.out;

    c.misbehave(raw, session);
    EXPECT_TRUE(ended(*mine.begin(), 30s)) << "its shell is closed";
    if (c.stillOpen) {
      EXPECT_TRUE(raw.closedByServer());
    }
    EXPECT_EQ(serverPid(&listing), server) << "the server goes on";
    EXPECT_EQ(listing.out.find(session), std::string::npos) << listing.out;
    EXPECT_TRUE(eventually([&] { return allChildren(core) == before; })) << "and reaped by the core";

    other.clear();
    other.type("echo st''ill\r");
    EXPECT_TRUE(other.waitFor("still\r\n")) << other.output();
    other.type("exit\r");
    EXPECT_EQ(other.wait(), 0) << other.err();
    raw.hangUp();
    EXPECT_TRUE(ended(server, 30s)) << "--persist 0: it leaves with its last client";
    EXPECT_TRUE(ended(core, 30s));
  }
}

// Opens a local shell session of `raw` and returns the shell's pid (a new child of `core`).
pid_t openShell(RawClient& raw, pid_t core, const std::string& session) {
  const auto before = allChildren(core);
  json::Message open;
  open["session"] = session;
  open["profile"] = json::Object{{"kind", "local"}, {"localShell", "cmd"}};
  EXPECT_TRUE(raw.channel().request("session.open", std::move(open)));
  EXPECT_TRUE(raw.until([&](const Message& m) { return m.event() == "state" && m.str("state") == "ready"; }));
  pid_t shell = -1;
  EXPECT_TRUE(eventually([&] {
    for (pid_t p : allChildren(core)) {
      if (before.count(p) == 0) shell = p;
    }
    return shell > 0;
  }));
  return shell;
}

TEST_F(SharedCore, ClientsCannotReachEachOthersSessions) {
  PtyRun holder(with({"local", "--shell", "cmd"}), 80, 24);
  shellReady(holder);
  const pid_t server = serverPid();
  const pid_t core = coreOf(server);
  RawClient a(endpoint()), b(endpoint());
  const std::string sa = newSessionID(), sb = newSessionID();
  const pid_t shellA = openShell(a, core, sa);
  const pid_t shellB = openShell(b, core, sb);
  ASSERT_GT(shellA, 0);
  ASSERT_GT(shellB, 0);

  struct Case {
    std::string name;
    std::string op;
    json::Message members;
    std::string error;
  };
  const Case cases[] = {
      {"close", "session.close", json::Message{{"session", sa}}, "sessão inexistente ou encerrada"},
      {"resize", "terminal.resize", json::Message{{"session", sa}, {"cols", 10}, {"rows", 10}},
       "sessão inexistente ou encerrada"},
      {"a transfer", "files.download",
       json::Message{{"session", sa}, {"remotePath", "/etc/hostname"}, {"localPath", dir_.path() + "/x"}},
       "sessão inexistente ou encerrada"},
      {"an open under its id", "session.open",
       json::Message{{"session", sa}, {"profile", json::Object{{"kind", "local"}, {"localShell", "cmd"}}}},
       "identificador da sessão já está em uso"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Message m = c.members;
    auto id = b.channel().request(c.op, std::move(m));
    ASSERT_TRUE(id);
    auto reply = b.until([&](const Message& r) { return r.str("id") == *id && !r.event().empty(); });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->event(), "error");
    EXPECT_EQ(reply->str("message"), c.error);
    EXPECT_EQ(reply->str("session"), sa);
  }
  // B's terminal input for A's session goes nowhere; A's own reaches its shell.
  ASSERT_TRUE(b.channel().input(sa, "echo from-b > " + dir_.path() + "/b\n"));
  ASSERT_TRUE(a.channel().input(sa, "echo f''rom-a\n"));
  ASSERT_TRUE(b.channel().flush());
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (seen.find("from-a") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(a.channel().flush());
    pollfd p{a.channel().fromCore(), POLLIN, 0};
    ::poll(&p, 1, 100);
    if (p.revents != 0) {
      ASSERT_TRUE(a.channel().receive());
    }
    for (;;) {
      auto f = a.channel().next();
      ASSERT_TRUE(f);
      if (!*f) break;
      if ((*f)->kind == ipc::kTerminal) seen += (*f)->payload.substr(ipc::kSessionIDLen);
    }
  }
  EXPECT_NE(seen.find("from-a"), std::string::npos) << seen;
  EXPECT_FALSE(fs::exists(dir_.path() + "/b"));
  EXPECT_FALSE(ended(shellA, 0ms));

  // Request ids are each client's own: the same id from both, and each reply comes back to its
  // asker only (a listing holds the asker's own pid).
  for (RawClient* c : {&a, &b}) {
    const std::string req = R"({"version":1,"id":"same","op":"mux.sessions"})";
    c->writeRaw(std::string("\0\0\0", 3) + static_cast<char>(req.size() + 1) + '\x01' + req);
  }
  std::set<int64_t> askers;
  for (RawClient* c : {&a, &b}) {
    auto r = c->until([&](const Message& m) { return m.str("id") == "same"; });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->event(), "result");
    askers.insert(r->integer("clientPid").value_or(0));
    EXPECT_FALSE(c->until([&](const Message& m) { return m.str("id") == "same"; }, 200ms)) << "one reply each";
  }
  EXPECT_EQ(askers, std::set<int64_t>{::getpid()});

  // B leaving closes B's shell only.
  b.hangUp();
  EXPECT_TRUE(ended(shellB, 30s));
  EXPECT_FALSE(ended(shellA, 0ms));
  a.hangUp();
  EXPECT_TRUE(ended(shellA, 30s));
  holder.type("exit\r");
  EXPECT_EQ(holder.wait(), 0) << holder.err();
}

// Runs `body` in a child process as `kNobody` and returns its exit code.
int asNobody(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
    ::_exit(body());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST_F(SharedCore, OtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
  PtyRun holder(with({"local", "--shell", "cmd"}), 80, 24);
  shellReady(holder);
  const pid_t server = serverPid();
  const auto ep = endpoint();
  // The other user connects and sends "hello": 10 refused at connect, 20 closed without an answer,
  // 21 answered.
  auto tryIt = [&] {
    return asNobody([&] {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path, ep.path.c_str(), ep.path.size() + 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return errno == EACCES ? 10 : 11;
      const std::string hello = R"({"version":1,"id":"1","op":"hello"})";
      const std::string frame = std::string("\0\0\0", 3) + static_cast<char>(hello.size() + 1) + '\x01' + hello;
      ::signal(SIGPIPE, SIG_IGN);
      // The refusal may close the connection before the request is even written.
      if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return 20;
      char buf[256];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      return n <= 0 ? 20 : 21;
    });
  };
  struct Case {
    std::string name;
    std::function<void()> open;  // what the test loosens first
    int code;
  };
  const Case cases[] = {
      {"as built: the private directory keeps it out", [] {}, 10},
      {"with the files opened to everybody: the peer check keeps it out",
       [&] {
         fs::permissions(runtime_.path(), fs::perms(0755));
         fs::permissions(ep.dir, fs::perms(0755));
         fs::permissions(ep.path, fs::perms(0777));
       },
       20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.open();
    EXPECT_EQ(tryIt(), c.code);
    fs::permissions(runtime_.path(), fs::perms(0700));
    fs::permissions(ep.dir, fs::perms(0700));
    fs::permissions(ep.path, fs::perms(0600));
    EXPECT_EQ(serverPid(), server) << "the server goes on";
  }
  holder.clear();
  holder.type("echo st''ill\r");
  EXPECT_TRUE(holder.waitFor("still\r\n")) << holder.output();
  holder.type("exit\r");
  EXPECT_EQ(holder.wait(), 0) << holder.err();
}

TEST_F(SharedCore, CommandRefusesAServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
  // A socket served by the other user in a directory of its own, as if it were ours.
  const std::string dir = dir_.path() + "/theirs";
  fs::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  platform::LocalEndpoint ep{dir, dir + "/s", dir + "/l"};
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
    auto l = platform::listenLocal(ep);
    if (!l) ::_exit(98);
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(97);
    pollfd p{static_cast<int>(*l), POLLIN, 0};
    ::poll(&p, 1, 20000);
    std::int64_t peer = 0;
    platform::LocalHandle listening = *l;
    auto h = platform::acceptLocal(ep, listening, &peer);  // refused in turn: we are another user to it
    ::_exit(h ? 1 : (h.error().is(platform::kForeignPeer()) && ::read(done[0], &c, 1) >= 0 ? 0 : 2));
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto h = platform::connectLocal(ep);
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().is(platform::kForeignPeer())) << h.error().text();
  EXPECT_EQ(h.error().text(), "o outro lado da conexão é de outro usuário");
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST_F(SharedCore, WhatIsFoundAtTheSocketsPlace) {
  struct Case {
    std::string name;
    std::function<void(const platform::LocalEndpoint&)> prepare;
    int code;
    std::string err;  // "%s" stands for the socket's path, "%d" for the runtime directory
    std::function<void(const platform::LocalEndpoint&)> check;
  };
  pid_t killed = -1;
  auto killedServer = [&](const platform::LocalEndpoint&) {
    // A server that died without a word leaves its socket; its core ends as its input closes.
    RunResult r = runCli(with({"hello"}, "60"));
    ASSERT_EQ(r.code, 0) << r.err;
    const pid_t server = serverPid();
    const pid_t core = coreOf(server);
    killed = server;
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    ASSERT_TRUE(ended(server));
    ASSERT_TRUE(ended(core));
  };
  const Case cases[] = {
      {"nothing", [](const platform::LocalEndpoint&) {}, 0, "", {}},
      {"the socket of a killed server", killedServer, 0, "",
       [](const platform::LocalEndpoint& ep) {
         EXPECT_FALSE(fs::exists(ep.path)) << "the new server's own, gone with it";
       }},
      {"a file", [](const platform::LocalEndpoint& ep) { std::ofstream(ep.path) << "mine"; }, 1,
       "kestrelvane: escutar em %s: Address already in use\n",
       [](const platform::LocalEndpoint& ep) {
         std::ifstream f(ep.path);
         std::string text;
         f >> text;
         EXPECT_EQ(text, "mine");
       }},
      {"a link", [&](const platform::LocalEndpoint& ep) { fs::create_symlink(dir_.path() + "/target", ep.path); }, 1,
       "kestrelvane: escutar em %s: Address already in use\n",
       [&](const platform::LocalEndpoint& ep) {
         EXPECT_TRUE(fs::is_symlink(ep.path));
         EXPECT_FALSE(fs::exists(dir_.path() + "/target"));
       }},
      {"a runtime directory others may enter",
       [](const platform::LocalEndpoint& ep) { fs::permissions(ep.dir, fs::perms(0711)); },
       1,
       "kestrelvane: diretório de execução inseguro: %d\n",
       {}},
      {"a runtime directory of another user",
       [](const platform::LocalEndpoint& ep) { ASSERT_EQ(::chown(ep.dir.c_str(), kNobody, kNobody), 0); },
       1,
       "kestrelvane: diretório de execução inseguro: %d\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name.ends_with("of another user") && ::geteuid() != 0) continue;  // chown needs root
    const auto ep = endpoint();
    c.prepare(ep);
    RunResult r = runCli(with({"sessions"}));
    EXPECT_EQ(r.code, c.code) << r.err;
    std::string err = c.err;
    if (auto at = err.find("%s"); at != std::string::npos) err.replace(at, 2, ep.path);
    if (auto at = err.find("%d"); at != std::string::npos) err.replace(at, 2, ep.dir);
    EXPECT_EQ(r.err, err);
    if (c.code == 0) {
      EXPECT_NE(r.out.find("nenhuma sessão aberta"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("pid " + std::to_string(killed) + "\n"), std::string::npos) << r.out;
    }
    // Nothing of ours stays: a refused start has ended its core, a served one leaves (--persist 0).
    for (pid_t pid : processesOf(data_)) EXPECT_TRUE(ended(pid, 30s)) << pid;
    if (c.check) c.check(ep);
    std::error_code ec;
    fs::remove_all(ep.dir, ec);
  }
}

TEST_F(SharedCore, WithoutARuntimeDirectoryTheDataDirectoryHoldsIt) {
  ::unsetenv("XDG_RUNTIME_DIR");
  RunResult r = runCli(with({"sessions"}));
  ASSERT_EQ(r.code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::lstat((data_ + "/run").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (pid_t pid : processesOf(data_)) EXPECT_TRUE(ended(pid, 30s)) << pid;
  EXPECT_TRUE(fs::is_empty(data_ + "/run")) << "socket and lock go with the server";
}

TEST_F(SharedCore, CommandsStartingAtOnceShareOneServer) {
  // Without the start lock two of them would each start a server, and the second core would be
  // refused the data directory.
  constexpr int kCommands = 6;
  std::vector<RunResult> results(kCommands);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCommands; ++i) {
    threads.emplace_back([&, i] { results[i] = runCli(with({"hello"}, "1")); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(SharedCore, AServerThatDiedIsReplacedOnceItsCoreHasEnded) {
  RunResult first = runCli(with({"hello"}, "60"));
  ASSERT_EQ(first.code, 0) << first.err;
  const pid_t old = serverPid();
  const pid_t oldCore = coreOf(old);
  // The old core cannot end (stopped) while the next command starts: the new server waits for it.
  ASSERT_EQ(::kill(oldCore, SIGSTOP), 0);
  ASSERT_EQ(::kill(old, SIGKILL), 0);
  ASSERT_TRUE(ended(old));
  RunResult next;
  std::thread command([&] { next = runCli(with({"sessions"})); });
  // Lets the command get going while the old core is still stopped. Whether it was seen in time
  // is not the outcome: the old core ends and the command succeeds either way (a TSan run once
  // missed the new processes for the whole bound and still passed the rest).
  (void)eventually([&] {
    for (pid_t p : processesOf(data_)) {
      if (p != oldCore) return true;
    }
    return false;
  });
  ::kill(oldCore, SIGCONT);
  command.join();
  EXPECT_TRUE(ended(oldCore));
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_NE(next.out.find("nenhuma sessão aberta"), std::string::npos) << next.out;
}

TEST_F(SharedCore, ACoreThatCannotStartIsReportedWithItsReason) {
  // A command in the direct mode holds the data directory with a core of its own.
  ::setenv(kDirectEnv, "1", 1);
  PtyRun holder(with({"local", "--shell", "cmd"}), 80, 24);
  ::unsetenv(kDirectEnv);
  shellReady(holder);
  const auto before = processesOf(data_);
  RunResult r = runCli(with({"hello"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestrelvane: abrir dados Kestrelvane: outro núcleo usa este diretório de dados\n");
  EXPECT_TRUE(eventually([&] { return processesOf(data_) == before; })) << "the server and its core are gone";
  EXPECT_FALSE(fs::exists(endpoint().path));
  holder.type("exit\r");
  EXPECT_EQ(holder.wait(), 0) << holder.err();
}

TEST_F(SharedCore, OneNamePerDataDirectory) {
  fs::create_directories(data_);
  fs::create_directory_symlink(data_, dir_.path() + "/link");
  auto want = resolvedDataDir(data_);
  ASSERT_TRUE(want);
  EXPECT_EQ(*want, fs::canonical(data_).string());
  const std::string names[] = {data_ + "/", data_ + "/./", dir_.path() + "/./data", dir_.path() + "/link",
                               dir_.path() + "/link/"};
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    auto got = resolvedDataDir(n);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *want);
  }
  // Not there yet (the core makes it): the name as it will be.
  auto fresh = resolvedDataDir(dir_.path() + "/link/new/");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, *want + "/new");
}

class SharedCoreWithSshd : public SharedCore {
 protected:
  void SetUp() override {
    SharedCore::SetUp();
    key_ = testpeer::makeKey(keys_.path(), "id");
    server_.authorize("root", key_ + ".pub");
    fs::create_directories(data_);
    dir_.file("data/known_hosts", server_.knownHostsLine());
  }
  testpeer::Sshd server_;
  TempDir keys_, remote_;
  std::string key_;
};

TEST_F(SharedCoreWithSshd, ShellAndDownloadAtOnceThroughOneCore) {
  const std::string port = std::to_string(server_.port());
  std::string content(700 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  testpeer::writeFile(remote_.path() + "/big", content);

  PtyRun shell(with({"ssh", "-i", key_, "-p", port, "root@127.0.0.1"}, "1"), 100, 30);
  shell.type("echo h''i\r");
  ASSERT_TRUE(shell.waitFor("hi\r\n")) << shell.output() << shell.err();
  RunResult listing;
  const pid_t server = serverPid(&listing);
  EXPECT_NE(listing.out.find("ssh"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("root@127.0.0.1:" + port), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("pid " + std::to_string(shell.pid())), std::string::npos) << listing.out;

  // The second command runs while the first holds its session: a core of its own would be refused.
  RunResult get = runCli(
      with({"sftp", "-i", key_, "-p", port, "root@127.0.0.1", "get", remote_.path() + "/big", dir_.path() + "/got"}));
  ASSERT_EQ(get.code, 0) << get.err;
  EXPECT_EQ(testpeer::readFile(dir_.path() + "/got"), content);
  EXPECT_EQ(serverPid(), server);
  EXPECT_EQ(allChildren(server).size(), 1u) << "one core";

  shell.clear();
  shell.type("echo st''ill\r");
  EXPECT_TRUE(shell.waitFor("still\r\n")) << shell.output();
  shell.type("exit\r");
  EXPECT_EQ(shell.wait(), 0) << shell.err();
  EXPECT_TRUE(sameModes(shell.initialModes(), shell.modes()));
  // --persist 1 from the command that started it: it leaves by itself after its last client.
  EXPECT_TRUE(ended(server, 30s));
}

}  // namespace
}  // namespace kv::cli::test
