// Many SSH sessions at once, for bench/sessions.sh. The data dir's known_hosts already trusts the
// server, so no question comes up.
//   core CORE DATADIR PORT USER KEY N
//       one session opened alone, then N more opened at once; every session then echoes a line of
//       its own (checked), and all of them close. Prints
//         "one RSS_KIB THREADS FDS"            the core with the first session ready
//         "all SECONDS RSS_KIB THREADS FDS"    the N sessions all "ready", from the first open sent
//         "echo SECONDS"                       every session's own line seen, from the first sent
//         "closed SECONDS THREADS FDS"         after all of them closed (THREADS/FDS back to the
//                                              figures with no session: "base THREADS FDS")
//   ssh N -- SSH_ARGS...
//       N `ssh -v SSH_ARGS... CMD` started at once, each printing its own line and then holding its
//       session open until all lines are in; prints "ssh READY_SECONDS LINE_SECONDS RSS_KIB_SUM"
//       (to every session channel open and its command sent, as -v reports; to all lines seen; the
//       clients' summed resident sets while all are open).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame_client.h"
#include "ipc/frame.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sessions_driver: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string sessionID(int i) {
  char id[48];
  std::snprintf(id, sizeof id, "5e55%04x-0000-4000-8000-%012x", static_cast<unsigned>(i) & 0xffffu,
                static_cast<unsigned>(i) & 0xffffu);
  return id;
}

// The line session `i` prints; the typed command holds an arithmetic form instead, so the terminal's
// echo of the input never matches.
std::string expected(int i) { return "kv-line-" + std::to_string(i) + "-42"; }
std::string command(int i) { return "echo kv-line-" + std::to_string(i) + "-$((6*7))"; }

long statusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string name = field;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::strtol(line.c_str() + name.size(), nullptr, 10);
  }
  return -1;
}

// Reads frames until `until` holds: terminal bytes go to each session's buffer (the tail only),
// control messages to `onControl`.
class Reader {
 public:
  explicit Reader(kvbench::FrameClient& core) : core_(core) {}

  template <typename OnControl, typename Until>
  void run(OnControl onControl, Until until) {
    while (!until()) {
      const kvbench::FrameView f = core_.frame();
      if (f.kind == kv::ipc::kTerminal && f.payload.size() >= kv::ipc::kSessionIDLen) {
        std::string& buf = output_[std::string(f.payload.substr(0, kv::ipc::kSessionIDLen))];
        buf.append(f.payload.substr(kv::ipc::kSessionIDLen));
        if (buf.size() > 64 * 1024) buf.erase(0, buf.size() - 4096);
      } else if (f.kind == kv::ipc::kControl) {
        kvbench::Message m;
        auto text = std::make_shared<std::string>(f.payload);
        auto node = kv::json::parse(*text);
        if (!node) die("bad JSON from the core: " + *text);
        m.node = std::move(*node);
        m.text = std::move(text);
        onControl(m);
      }
    }
  }

  std::string& output(const std::string& session) { return output_[session]; }

 private:
  kvbench::FrameClient& core_;
  std::map<std::string, std::string> output_;
};

void openAll(kvbench::FrameClient& core, Reader& reader, int port, const std::string& user, const std::string& key,
             int from, int to) {
  const std::string profile = R"({"kind":"ssh","host":"127.0.0.1","port":)" + std::to_string(port) +
                              R"(,"user":)" + kvbench::quoted(user) + R"(,"keyPath":)" + kvbench::quoted(key) + "}";
  for (int i = from; i < to; ++i) {
    core.send(R"({"version":1,"id":"open-)" + std::to_string(i) + R"(","op":"session.open","session":")" +
              sessionID(i) + R"(","profile":)" + profile + R"(,"cols":80,"rows":24})");
  }
  std::set<std::string> waiting;
  for (int i = from; i < to; ++i) waiting.insert(sessionID(i));
  reader.run(
      [&](const kvbench::Message& m) {
        if (m.isEvent("error")) die("error from the core: " + *m.text);
        if (m.isEvent("auth")) die("unexpected question: " + *m.text);
        if (!m.isEvent("state")) return;
        const std::string st = m.member("state");
        if (st == "ready") waiting.erase(m.member("session"));
        if (st == "failed" || st == "closed") die("session: " + *m.text);
      },
      [&] { return waiting.empty(); });
}

int viaCore(char** argv) {
  const std::string program = argv[2], dataDir = argv[3], user = argv[5], key = argv[6];
  const int port = std::atoi(argv[4]);
  const int n = std::atoi(argv[7]);
  if (n < 1) die("N must be positive");
  kvbench::FrameClient core(program, dataDir, kvbench::FrameClient::Reading::kDirect);
  core.stopCoreOnSignals();
  Reader reader(core);
  core.send(R"({"version":1,"id":"hello","op":"hello"})");
  bool helloDone = false;
  reader.run([&](const kvbench::Message& m) { helloDone = helloDone || m.member("id") == "hello"; },
             [&] { return helloDone; });
  const long baseThreads = core.threads(), baseFds = core.openFds();

  openAll(core, reader, port, user, key, 0, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the login's short-lived work ends
  std::printf("base %ld %ld\n", baseThreads, baseFds);
  std::printf("one %ld %ld %ld\n", statusKiB(core.pid(), "VmRSS:"), core.threads(), core.openFds());
  std::fflush(stdout);

  const auto t0 = Clock::now();
  openAll(core, reader, port, user, key, 1, n + 1);
  const double ready = seconds(t0, Clock::now());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("all %.4f %ld %ld %ld\n", ready, statusKiB(core.pid(), "VmRSS:"), core.threads(), core.openFds());
  std::fflush(stdout);

  const auto e0 = Clock::now();
  for (int i = 0; i <= n; ++i) core.sendTerminal(sessionID(i), command(i) + "\r");
  std::set<int> waiting;
  for (int i = 0; i <= n; ++i) waiting.insert(i);
  reader.run(
      [&](const kvbench::Message& m) {
        if (m.isEvent("state") && (m.member("state") == "failed" || m.member("state") == "closed")) {
          die("session ended before its echo: " + *m.text);
        }
      },
      [&] {
        for (auto it = waiting.begin(); it != waiting.end();) {
          if (reader.output(sessionID(*it)).find(expected(*it)) != std::string::npos) {
            it = waiting.erase(it);
          } else {
            ++it;
          }
        }
        return waiting.empty();
      });
  std::printf("echo %.4f\n", seconds(e0, Clock::now()));
  std::fflush(stdout);

  const auto c0 = Clock::now();
  std::set<std::string> open;
  for (int i = 0; i <= n; ++i) {
    open.insert(sessionID(i));
    core.send(R"({"version":1,"id":"close-)" + std::to_string(i) + R"(","op":"session.close","session":")" +
              sessionID(i) + "\"}");
  }
  reader.run(
      [&](const kvbench::Message& m) {
        if (m.isEvent("error")) die("error from the core: " + *m.text);
        if (m.isEvent("state") && (m.member("state") == "closed" || m.member("state") == "failed")) {
          open.erase(m.member("session"));
        }
      },
      [&] { return open.empty(); });
  const double closing = seconds(c0, Clock::now());
  // Threads and descriptors wind down after the last state: give them a few seconds.
  const auto w0 = Clock::now();
  while ((core.threads() > baseThreads || core.openFds() > baseFds) && Clock::now() - w0 < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("closed %.4f %ld %ld\n", closing, core.threads(), core.openFds());
  std::fflush(stdout);
  return 0;
}

struct Client {
  pid_t pid = -1;
  int out = -1, err = -1, in = -1;
  std::string got, log;
  bool ready = false, line = false;
};

// ssh -v reports this once the session channel is open and it asks for the command: the point the
// core's "ready" stands for.
constexpr const char* kSshReady = "debug1: Sending command:";

int viaSsh(int argc, char** argv) {
  const int n = std::atoi(argv[2]);
  if (n < 1 || std::string(argv[3]) != "--") die("usage: ssh N -- SSH_ARGS...");
  std::vector<Client> clients(static_cast<std::size_t>(n));
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    int out[2], err[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) die("pipe");
    std::vector<std::string> args{"ssh", "-v"};
    for (int a = 4; a < argc; ++a) args.emplace_back(argv[a]);
    // The line, then the session stays open (cat reads our pipe) until we close its input.
    args.push_back(command(i) + "; exec cat");
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    auto& c = clients[static_cast<std::size_t>(i)];
    const pid_t parent = ::getpid();
    c.pid = ::fork();
    if (c.pid < 0) die("fork");
    if (c.pid == 0) {
      // A driver that dies (or is stopped) takes its clients with it.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execvp("ssh", cargs.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(in[0]);
    c.out = out[0];
    c.err = err[0];
    c.in = in[1];
  }
  int notReady = n, noLine = n;
  double readySecs = 0;
  while (noLine > 0 || notReady > 0) {
    std::vector<pollfd> fds;
    std::vector<std::pair<int, bool>> which;  // client, its standard error
    for (int i = 0; i < n; ++i) {
      auto& c = clients[static_cast<std::size_t>(i)];
      if (!c.line) {
        fds.push_back({c.out, POLLIN, 0});
        which.emplace_back(i, false);
      }
      if (c.err >= 0) {
        fds.push_back({c.err, POLLIN, 0});
        which.emplace_back(i, true);
      }
    }
    if (::poll(fds.data(), fds.size(), 60'000) <= 0) die("ssh clients silent for a minute");
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      const auto [i, isErr] = which[k];
      auto& c = clients[static_cast<std::size_t>(i)];
      char buf[8192];
      const ssize_t r = ::read(fds[k].fd, buf, sizeof buf);
      if (isErr) {
        if (r <= 0) {
          ::close(c.err);
          c.err = -1;
          if (!c.ready) die("ssh client " + std::to_string(i) + " ended before its session opened: " + c.log);
          continue;
        }
        if (!c.ready) {
          c.log.append(buf, static_cast<std::size_t>(r));
          if (c.log.find(kSshReady) != std::string::npos) {
            c.ready = true;
            c.log.clear();
            if (--notReady == 0) readySecs = seconds(t0, Clock::now());
          }
        }
        continue;
      }
      if (r <= 0) die("ssh client " + std::to_string(i) + " ended before its line: " + c.got);
      c.got.append(buf, static_cast<std::size_t>(r));
      if (c.got.find(expected(i)) != std::string::npos) {
        c.line = true;
        --noLine;
      }
    }
  }
  const double secs = seconds(t0, Clock::now());
  long rss = 0;
  for (auto& c : clients) rss += std::max(0L, statusKiB(c.pid, "VmRSS:"));
  for (auto& c : clients) ::close(c.in);
  for (auto& c : clients) {
    if (c.err >= 0) {  // drained to its end, so ssh never blocks on a full pipe
      char buf[8192];
      while (::read(c.err, buf, sizeof buf) > 0) {
      }
      ::close(c.err);
    }
    int st = 0;
    ::waitpid(c.pid, &st, 0);
    ::close(c.out);
  }
  std::printf("ssh %.4f %.4f %ld\n", readySecs, secs, rss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "core" && argc == 8) return viaCore(argv);
  if (mode == "ssh" && argc > 4) return viaSsh(argc, argv);
  std::fprintf(stderr, "usage: sessions_driver core CORE DATADIR PORT USER KEY N | ssh N -- SSH_ARGS...\n");
  return 2;
}
