// Tunnels through kestrelvane-core and through any ready forward, for bench/tunnel.sh.
//   servers PORTFILE
//       a bulk server and an echo server on 127.0.0.1; writes "BULKPORT ECHOPORT" to PORTFILE and
//       serves until killed. Bulk protocol: 'U' then bytes until the client's half-close, answered by
//       8 bytes of count and 1 byte "content intact"; 'D' + 8-byte count, answered by that many bytes.
//   bulk PORT MIB REPS [up|down]  through a local forward listening on PORT (both directions by default)
//   socks PORT ECHOPORT N[,N...]  N concurrent SOCKS5 CONNECTs through PORT to the echo server (one
//                                 run for each N)
//   fair BULKPORT ECHOPORT ROUNDS  echo round trips through the forward on ECHOPORT, alone and while
//                                 a connection through the forward on BULKPORT (same session) streams
//                                 down, then up
//   core CORE DATADIR SSHPORT USER KEY BULKPORT ECHOPORT MIB REPS N[,N...] PIDFILE ROUNDS
//        [PAIRPORT SSHDPID PAIRPID SERVERPID]
//       the same through tunnels of the core on one "ssh" session (the echo rounds through a second
//       local tunnel); the core's PID goes to PIDFILE. With PAIRPORT (the forward of another client,
//       PAIRPID, to the bulk server, SERVERPID) the bulk runs take turns with it on pinned CPUs
//       (BulkPins), and the CPU time of the sshd SSHDPID is counted per GiB.
//   hold CORE DATADIR SSHPORT USER KEY TARGETPORT
//       opens the session, a local tunnel to TARGETPORT and a dynamic one, prints "local PORT" and
//       "dynamic PORT", then takes lines "stop local", "stop dynamic", "close" on standard input and
//       prints the core's replies, until standard input ends (for trying things by hand).
//   load PORT ECHOPORT N local|socks
//       N connections open at once through a forward on PORT (a local one to the echo server, or a
//       SOCKS5 one asked for it), each echoing 4 KiB of its own (checked), for bench/tunnel_load.sh
//   coreload CORE DATADIR SSHPORT USER KEY ECHOPORT N PIDFILE
//       the same through a "local" and then a "dynamic" tunnel of the core on one "ssh" session, with
//       the core's threads and descriptors (see coreLoad)
// Output lines: "up BEST_MIBS R1 R2 ...", "down ...", "pair-up ...", "pair-down ...", "sshd-cpu up|down
// CORE_SECONDS_PER_GIB [PAIR_SECONDS_PER_GIB]", "fair idle|down|up ROUNDS P50_MS P99_MS MAX_MS
// STREAM_MIBS", "socks N SECONDS OK FAILED P50_MS P99_MS CONNECT_P99_MS
// [why=count ...]",
// and for the core "rss STAGE KIB" and, after each tunnel stopped, "left local|dynamic THREADS FDS
// THREADS_AFTER FDS_AFTER SECONDS" (before: the session open without tunnels).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kPattern = 1 << 20;  // the bulk content repeats every MiB
constexpr std::size_t kChunk = 256 * 1024;
const std::string kSession = "7e1a0000-2222-4333-8444-555566667777";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tunnel_driver: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Deterministic content, so both ends can check every byte without sharing anything.
const std::vector<unsigned char>& pattern() {
  static const std::vector<unsigned char> p = [] {
    std::vector<unsigned char> v(kPattern + kChunk);
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (std::size_t i = 0; i < kPattern; i += 8) {
      x += 0x9e3779b97f4a7c15ULL;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
      std::memcpy(v.data() + i, &z, 8);
    }
    std::memcpy(v.data() + kPattern, v.data(), kChunk);  // a chunk may start anywhere in the cycle
    return v;
  }();
  return p;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool readFull(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool writeAll(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void setTimeouts(int fd, int secs) {
  timeval tv{secs, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// -1 when the connection is refused or times out.
int dial(int port, int timeoutSecs) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setTimeouts(fd, timeoutSecs);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::pair<int, int> listenAny() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) die("listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {fd, ntohs(a.sin_port)};
}

// ---- servers ----

void serveBulk(int fd) {
  Fd conn(fd);
  char cmd = 0;
  if (!readFull(fd, &cmd, 1)) return;  // a readiness probe
  const auto& pat = pattern();
  if (cmd == 'U') {
    std::vector<unsigned char> buf(kChunk);
    uint64_t count = 0;
    bool intact = true;
    for (;;) {
      const ssize_t r = ::read(fd, buf.data(), buf.size());
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      if (intact && std::memcmp(buf.data(), pat.data() + count % kPattern, static_cast<std::size_t>(r)) != 0) intact = false;
      count += static_cast<uint64_t>(r);
    }
    unsigned char ack[9];
    std::memcpy(ack, &count, 8);
    ack[8] = intact ? 1 : 0;
    writeAll(fd, ack, sizeof ack);
  } else if (cmd == 'D') {
    uint64_t want = 0;
    if (!readFull(fd, &want, 8)) return;
    for (uint64_t off = 0; off < want;) {
      const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kChunk, want - off));
      if (!writeAll(fd, pat.data() + off % kPattern, n)) return;
      off += n;
    }
    ::shutdown(fd, SHUT_WR);
    char drain[4096];
    while (::read(fd, drain, sizeof drain) > 0) {
    }
  }
}

void serveEcho(int fd) {
  Fd conn(fd);
  char buf[4096];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || !writeAll(fd, buf, static_cast<std::size_t>(r))) return;
  }
}

void acceptLoop(int listener, void (*serve)(int)) {
  for (;;) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      die("accept");
    }
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve, c).detach();
  }
}

int servers(const std::string& portFile) {
  auto [bulk, bulkPort] = listenAny();
  auto [echo, echoPort] = listenAny();
  const std::string tmp = portFile + ".tmp";
  {
    std::ofstream out(tmp);
    out << bulkPort << ' ' << echoPort << '\n';
  }
  if (std::rename(tmp.c_str(), portFile.c_str()) != 0) die("port file");
  std::thread(acceptLoop, echo, serveEcho).detach();
  acceptLoop(bulk, serveBulk);
  return 0;
}

// ---- bulk client ----

// Seconds for `bytes` up through the forward on `port` (until the server confirms the count).
double bulkUp(int port, uint64_t bytes) {
  const auto t0 = Clock::now();
  Fd fd(dial(port, 120));
  if (fd.get() < 0) die("bulk up: connect failed");
  const char cmd = 'U';
  if (!writeAll(fd.get(), &cmd, 1)) die("bulk up: write failed");
  const auto& pat = pattern();
  for (uint64_t off = 0; off < bytes;) {
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kChunk, bytes - off));
    if (!writeAll(fd.get(), pat.data() + off % kPattern, n)) die("bulk up: write failed after " + std::to_string(off));
    off += n;
  }
  ::shutdown(fd.get(), SHUT_WR);
  unsigned char ack[9];
  if (!readFull(fd.get(), ack, sizeof ack)) die("bulk up: no confirmation from the server (half-close lost?)");
  const auto t1 = Clock::now();
  uint64_t got = 0;
  std::memcpy(&got, ack, 8);
  if (got != bytes) die("bulk up: server counted " + std::to_string(got) + " of " + std::to_string(bytes));
  if (ack[8] != 1) die("bulk up: content changed on the way");
  return seconds(t0, t1);
}

double bulkDown(int port, uint64_t bytes) {
  const auto t0 = Clock::now();
  Fd fd(dial(port, 120));
  if (fd.get() < 0) die("bulk down: connect failed");
  char req[9];
  req[0] = 'D';
  std::memcpy(req + 1, &bytes, 8);
  if (!writeAll(fd.get(), req, sizeof req)) die("bulk down: write failed");
  ::shutdown(fd.get(), SHUT_WR);  // the other direction must keep flowing after this half-close
  std::vector<unsigned char> buf(kChunk);
  const auto& pat = pattern();
  uint64_t count = 0;
  bool intact = true;
  for (;;) {
    const ssize_t r = ::read(fd.get(), buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) die("bulk down: read failed after " + std::to_string(count));
    if (r == 0) break;
    if (intact && std::memcmp(buf.data(), pat.data() + count % kPattern, static_cast<std::size_t>(r)) != 0) intact = false;
    count += static_cast<uint64_t>(r);
  }
  const auto t1 = Clock::now();
  if (count != bytes) die("bulk down: received " + std::to_string(count) + " of " + std::to_string(bytes));
  if (!intact) die("bulk down: content changed on the way");
  return seconds(t0, t1);
}

// Every process now: pid -> (parent, CPU seconds used so far, user + system), from /proc.
std::map<pid_t, std::pair<pid_t, double>> processTable() {
  std::map<pid_t, std::pair<pid_t, double>> procs;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;  // it ended meanwhile
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::vector<std::string> f;
    while (rest >> field) f.push_back(field);
    if (f.size() < 13) continue;  // after the name: state ppid ... utime (12th) stime (13th)
    procs[std::stoi(name)] = {std::stoi(f[1]), (std::stod(f[11]) + std::stod(f[12])) / tick};
  }
  return procs;
}

// `root` and every process below it.
std::vector<pid_t> processTree(pid_t root, const std::map<pid_t, std::pair<pid_t, double>>& procs) {
  std::vector<pid_t> tree;
  for (const auto& [pid, info] : procs) {
    for (pid_t p = pid; p > 1;) {
      if (p == root) {
        tree.push_back(pid);
        break;
      }
      auto it = procs.find(p);
      if (it == procs.end()) break;
      p = it->second.first;
    }
  }
  return tree;
}

// CPU seconds used so far by `root` and every process below it.
double treeCpuSeconds(pid_t root) {
  const auto procs = processTable();
  double total = 0;
  for (pid_t p : processTree(root, procs)) total += procs.at(p).second;
  return total;
}

// Pins every thread of `root` and the processes below it to `cpus`. Threads that end meanwhile are
// skipped.
void pinTree(pid_t root, const cpu_set_t& cpus) {
  for (pid_t p : processTree(root, processTable())) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      (void)::sched_setaffinity(static_cast<pid_t>(std::stoi(task.path().filename())), sizeof cpus, &cpus);
    }
  }
}

// The bulk runs' CPUs: sshd's session processes on one CPU, both clients (the core and the other
// client) on a second, the bulk server on a third, this driver's reader on a fourth, so the two
// clients are measured on the same CPUs and a run does not depend on where the scheduler put each
// client's sshd process. Undone by ~BulkPins. No pinning with fewer than eight CPUs allowed.
class BulkPins {
 public:
  BulkPins(pid_t sshd, std::vector<pid_t> clients, pid_t server) : sshd_(sshd), clients_(std::move(clients)), server_(server) {
    CPU_ZERO(&all_);
    if (::sched_getaffinity(0, sizeof all_, &all_) != 0 || CPU_COUNT(&all_) < 8) return;
    std::vector<int> allowed;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &all_)) allowed.push_back(c);
    }
    auto one = [](int c) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(c, &set);
      return set;
    };
    // Every other allowed CPU, away from the first (where interrupts tend to land).
    cpus_ = {allowed[1], allowed[3], allowed[5], allowed[7]};
    pinTree(sshd_, one(cpus_[0]));
    for (pid_t c : clients_) pinTree(c, one(cpus_[1]));
    pinTree(server_, one(cpus_[2]));
    const cpu_set_t reader = one(cpus_[3]);
    (void)::sched_setaffinity(0, sizeof reader, &reader);
    std::printf("pinned sshd=%d clients=%d server=%d reader=%d\n", cpus_[0], cpus_[1], cpus_[2], cpus_[3]);
  }
  ~BulkPins() {
    if (cpus_.empty()) return;
    pinTree(sshd_, all_);
    for (pid_t c : clients_) pinTree(c, all_);
    pinTree(server_, all_);
    (void)::sched_setaffinity(0, sizeof all_, &all_);
  }
  BulkPins(const BulkPins&) = delete;
  BulkPins& operator=(const BulkPins&) = delete;

 private:
  pid_t sshd_;
  std::vector<pid_t> clients_;
  pid_t server_;
  cpu_set_t all_;
  std::vector<int> cpus_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// REPS runs of each direction through the forward on `port`. With `pairPort` (another client's
// forward to the same bulk server) the two take turns, the first one alternating, so a drift of the
// machine during the run weighs on both alike. With `sshdPid`, the CPU time of that sshd and its
// session processes is counted per run (per GiB): the server's cost of serving each client.
// Lines: "DIR BEST R1 R2 ..." for `port`, "pair-DIR BEST ..." for `pairPort`, and
// "sshd-cpu DIR CORE_MEDIAN PAIR_MEDIAN" (seconds per GiB).
void bulk(int port, int mib, int reps, const std::string& only = "", int pairPort = 0, pid_t sshdPid = 0) {
  const uint64_t bytes = static_cast<uint64_t>(mib) << 20;
  auto line = [](const std::string& label, const std::vector<double>& rates) {
    std::printf("%s %.1f", label.c_str(), *std::max_element(rates.begin(), rates.end()));
    for (double r : rates) std::printf(" %.1f", r);
    std::printf("\n");
  };
  for (const std::string dir : {"up", "down"}) {
    if (!only.empty() && only != dir) continue;
    std::vector<double> rates, pairRates, cpu, pairCpu;
    for (int i = 0; i < reps; ++i) {
      for (int turn = 0; turn < (pairPort > 0 ? 2 : 1); ++turn) {
        const bool pair = pairPort > 0 && (turn == 0) == (i % 2 == 1);
        const int through = pair ? pairPort : port;
        const double c0 = sshdPid > 0 ? treeCpuSeconds(sshdPid) : 0;
        const double s = dir == "up" ? bulkUp(through, bytes) : bulkDown(through, bytes);
        const double c1 = sshdPid > 0 ? treeCpuSeconds(sshdPid) : 0;
        (pair ? pairRates : rates).push_back(mib / s);
        (pair ? pairCpu : cpu).push_back((c1 - c0) * 1024.0 / mib);
      }
    }
    line(dir, rates);
    if (pairPort > 0) line("pair-" + dir, pairRates);
    if (sshdPid > 0) {
      std::printf("sshd-cpu %s %.3f", dir.c_str(), median(cpu));
      if (pairPort > 0) std::printf(" %.3f", median(pairCpu));
      std::printf("\n");
    }
    std::fflush(stdout);
  }
}

// ---- echo while another channel streams ----

// ROUNDS echo round trips of 64 bytes through `echoPort`; with `stream` ("down" or "up") a connection
// through `bulkPort` streams in that direction from before the first round until after the last.
void fairRun(int bulkPort, int echoPort, int rounds, const std::string& stream) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> moved{0};
  std::thread streamer;
  Fd bulkFd(stream.empty() ? -1 : dial(bulkPort, 120));
  if (!stream.empty()) {
    if (bulkFd.get() < 0) die("fair: bulk connect failed");
    if (stream == "down") {
      char req[9];
      req[0] = 'D';
      const uint64_t endless = uint64_t{1} << 50;
      std::memcpy(req + 1, &endless, 8);
      if (!writeAll(bulkFd.get(), req, sizeof req)) die("fair: bulk request failed");
    } else {
      const char cmd = 'U';
      if (!writeAll(bulkFd.get(), &cmd, 1)) die("fair: bulk request failed");
    }
    streamer = std::thread([&, fd = bulkFd.get(), down = stream == "down"] {
      std::vector<unsigned char> buf(kChunk);
      const auto& pat = pattern();
      uint64_t off = 0;
      while (!stop) {
        const ssize_t r =
            down ? ::read(fd, buf.data(), buf.size()) : ::send(fd, pat.data() + off % kPattern, kChunk, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        off += static_cast<uint64_t>(r);
        moved += static_cast<uint64_t>(r);
      }
    });
    // In full swing before the first round.
    const auto t0 = Clock::now();
    while (moved < (64u << 20) && Clock::now() - t0 < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  Fd e(dial(echoPort, 60));
  if (e.get() < 0) die("fair: echo connect failed");
  std::vector<double> rtt;
  rtt.reserve(static_cast<std::size_t>(rounds));
  char msg[64], back[64];
  const uint64_t movedBefore = moved;
  const auto s0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    std::memset(msg, '.', sizeof msg);
    std::snprintf(msg, 24, "round %08d", i);
    const auto t0 = Clock::now();
    if (!writeAll(e.get(), msg, sizeof msg) || !readFull(e.get(), back, sizeof back)) die("fair: echo failed");
    rtt.push_back(seconds(t0, Clock::now()) * 1000);
    if (std::memcmp(msg, back, sizeof msg) != 0) die("fair: echo changed");
  }
  const double streamMibs = static_cast<double>(moved - movedBefore) / (1 << 20) / seconds(s0, Clock::now());
  if (!stream.empty()) {
    stop = true;
    ::shutdown(bulkFd.get(), SHUT_RDWR);
    streamer.join();
  }
  std::sort(rtt.begin(), rtt.end());
  auto at = [&](double p) { return rtt[static_cast<std::size_t>(p * static_cast<double>(rtt.size() - 1))]; };
  std::printf("fair %s %d %.3f %.3f %.3f %.0f\n", stream.empty() ? "idle" : stream.c_str(), rounds, at(0.5), at(0.99),
              rtt.back(), streamMibs);
  std::fflush(stdout);
}

void fair(int bulkPort, int echoPort, int rounds) {
  for (const char* stream : {"", "down", "up"}) fairRun(bulkPort, echoPort, rounds, stream);
}

// ---- SOCKS5 clients ----

// One CONNECT to 127.0.0.1:echoPort and one echoed message; "" on success, else what went wrong.
std::string socksOnce(int socksPort, int echoPort, int index, double* connectSecs) {
  const auto t0 = Clock::now();
  Fd fd(dial(socksPort, 30));
  *connectSecs = seconds(t0, Clock::now());
  if (fd.get() < 0) return "connect";
  const unsigned char hello[] = {5, 1, 0};
  unsigned char r2[2];
  if (!writeAll(fd.get(), hello, sizeof hello) || !readFull(fd.get(), r2, 2)) return "greeting";
  if (r2[0] != 5 || r2[1] != 0) return "method";
  unsigned char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(echoPort >> 8),
                           static_cast<unsigned char>(echoPort & 0xff)};
  unsigned char rep[10];
  if (!writeAll(fd.get(), req, sizeof req) || !readFull(fd.get(), rep, sizeof rep)) return "reply";
  if (rep[0] != 5) return "reply";
  if (rep[1] != 0) return "code" + std::to_string(rep[1]);
  char msg[64];
  std::snprintf(msg, sizeof msg, "connection %06d through the tunnel, checked on return.......", index);
  char back[sizeof msg];
  if (!writeAll(fd.get(), msg, sizeof msg)) return "send";
  if (!readFull(fd.get(), back, sizeof back)) return "echo";
  if (std::memcmp(msg, back, sizeof msg) != 0) return "mismatch";
  return "";
}

void socks(int socksPort, int echoPort, int n) {
  std::latch go(n + 1);
  std::vector<double> done(static_cast<std::size_t>(n), 0), connect(static_cast<std::size_t>(n), 0);
  std::vector<std::string> why(static_cast<std::size_t>(n));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  Clock::time_point t0;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      const auto start = Clock::now();
      why[static_cast<std::size_t>(i)] = socksOnce(socksPort, echoPort, i, &connect[static_cast<std::size_t>(i)]);
      done[static_cast<std::size_t>(i)] = seconds(start, Clock::now());
    });
  }
  t0 = Clock::now();
  go.arrive_and_wait();
  for (auto& t : threads) t.join();
  const double total = seconds(t0, Clock::now());
  std::map<std::string, int> failures;
  int ok = 0;
  for (const auto& w : why) {
    if (w.empty()) {
      ++ok;
    } else {
      ++failures[w];
    }
  }
  auto pct = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))] * 1000;
  };
  std::printf("socks %d %.4f %d %d %.1f %.1f %.1f", n, total, ok, n - ok, pct(done, 0.5), pct(done, 0.99), pct(connect, 0.99));
  for (const auto& [w, c] : failures) std::printf(" %s=%d", w.c_str(), c);
  std::printf("\n");
  std::fflush(stdout);
}

void socksRuns(int socksPort, int echoPort, const std::string& list) {
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    const int n = std::atoi(list.substr(at, comma - at).c_str());
    if (n <= 0) die("bad connection count in " + list);
    if (at > 0) std::this_thread::sleep_for(std::chrono::seconds(1));  // let the last run's connections wind down
    socks(socksPort, echoPort, n);
    at = comma + 1;
  }
}

// ---- many connections open at once ----

constexpr std::size_t kLoadBytes = 4096;  // echoed by each connection of a load run

// Connection `index`'s own bytes: its number, then a slice of the pattern that depends on it.
std::vector<unsigned char> loadMessage(int index) {
  const auto& pat = pattern();
  std::vector<unsigned char> m(pat.begin() + static_cast<std::ptrdiff_t>((static_cast<std::size_t>(index) * 977) % kPattern),
                               pat.begin() + static_cast<std::ptrdiff_t>((static_cast<std::size_t>(index) * 977) % kPattern + kLoadBytes));
  std::snprintf(reinterpret_cast<char*>(m.data()), 16, "conn %08d", index);
  return m;
}

// The SOCKS5 greeting and CONNECT to 127.0.0.1:echoPort on `fd`; "" on success.
std::string socksConnect(int fd, int echoPort) {
  const unsigned char hello[] = {5, 1, 0};
  unsigned char r2[2];
  if (!writeAll(fd, hello, sizeof hello) || !readFull(fd, r2, 2)) return "greeting";
  if (r2[0] != 5 || r2[1] != 0) return "method";
  unsigned char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(echoPort >> 8),
                           static_cast<unsigned char>(echoPort & 0xff)};
  unsigned char rep[10];
  if (!writeAll(fd, req, sizeof req) || !readFull(fd, rep, sizeof rep)) return "reply";
  if (rep[0] != 5) return "reply";
  if (rep[1] != 0) return "code" + std::to_string(rep[1]);
  return "";
}

// What the core holds at one moment.
struct Held {
  long threads = -1, fds = -1;
};

// N connections through `port` (a local forward to the echo server, or with `viaSocks` a SOCKS5
// forward asked for the echo server), all started at once; each sends its own bytes and checks the
// echo, then stays open until every connection got that far, so all N are open together. `atPeak`
// (optional) is asked while they are; `sample` (optional) runs every few milliseconds throughout.
// Prints "load local|socks N SECONDS OK FAILED [why=count ...]" (SECONDS: to the last echo checked).
void load(int port, int echoPort, bool viaSocks, int n, const std::function<void()>& atPeak = {},
          const std::function<void()>& sample = {}) {
  std::latch go(n + 1), echoed(n), release(1);
  std::vector<std::string> why(static_cast<std::size_t>(n));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      auto& w = why[static_cast<std::size_t>(i)];
      Fd fd(dial(port, 60));
      if (fd.get() < 0) w = "connect";
      if (w.empty() && viaSocks) w = socksConnect(fd.get(), echoPort);
      if (w.empty()) {
        const auto msg = loadMessage(i);
        std::vector<unsigned char> back(msg.size());
        if (!writeAll(fd.get(), msg.data(), msg.size())) {
          w = "send";
        } else if (!readFull(fd.get(), back.data(), back.size())) {
          w = "echo";
        } else if (back != msg) {
          w = "mismatch";
        }
      }
      echoed.count_down();
      release.wait();
    });
  }
  std::atomic<bool> sampling{true};
  std::thread sampler;
  if (sample) {
    sampler = std::thread([&] {
      while (sampling) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  const auto t0 = Clock::now();
  go.arrive_and_wait();
  echoed.wait();
  const double total = seconds(t0, Clock::now());
  if (atPeak) atPeak();
  release.count_down();
  for (auto& t : threads) t.join();
  sampling = false;
  if (sampler.joinable()) sampler.join();
  std::map<std::string, int> failures;
  int ok = 0;
  for (const auto& w : why) {
    if (w.empty()) {
      ++ok;
    } else {
      ++failures[w];
    }
  }
  std::printf("load %s %d %.4f %d %d", viaSocks ? "socks" : "local", n, total, ok, n - ok);
  for (const auto& [w, c] : failures) std::printf(" %s=%d", w.c_str(), c);
  std::printf("\n");
  std::fflush(stdout);
}

// ---- through the core ----

int portOf(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) die("no port in " + address);
  return std::atoi(address.c_str() + colon + 1);
}

std::string startTunnel(kvbench::FrameClient& core, const std::string& id, const std::string& direction,
                        const std::string& target, int* port) {
  auto m = core.call(id, R"({"version":1,"id":")" + id + R"(","op":"tunnel.start","session":")" + kSession +
                             R"(","bind":"127.0.0.1:0","target":)" + kvbench::quoted(target) + R"(,"direction":")" +
                             direction + R"("})");
  if (!m.isEvent("result")) die("tunnel.start " + direction + ": " + *m.text);
  if (m.member("direction") != direction) die("tunnel.start answered another direction: " + *m.text);
  *port = portOf(m.member("address"));
  return m.member("tunnelID");
}

void stopTunnel(kvbench::FrameClient& core, const std::string& id, const std::string& tunnel) {
  auto m = core.call(id, R"({"version":1,"id":")" + id + R"(","op":"tunnel.stop","session":")" + kSession +
                             R"(","tunnelID":)" + kvbench::quoted(tunnel) + "}");
  if (!m.isEvent("result")) die("tunnel.stop: " + *m.text);
}

// What the core holds with the session open and no tunnel: after a tunnel stops it should hold no
// more threads or descriptors (give it a few seconds to wind down).
struct Baseline {
  long threads, fds;
  std::vector<std::string> targets;
};

Baseline baseline(const kvbench::FrameClient& core) { return {core.threads(), core.openFds(), core.fdTargets()}; }

void checkLeft(const kvbench::FrameClient& core, const Baseline& base, const char* stage) {
  const auto t0 = Clock::now();
  while ((core.threads() > base.threads || core.openFds() > base.fds) && Clock::now() - t0 < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const auto& f : core.fdTargets()) {
    if (std::find(base.targets.begin(), base.targets.end(), f) == base.targets.end()) {
      std::fprintf(stderr, "tunnel_driver: after the %s tunnel stopped the core still holds fd %s\n", stage, f.c_str());
    }
  }
  std::printf("left %s %ld %ld %ld %ld %.2f\n", stage, base.threads, base.fds, core.threads(), core.openFds(),
              seconds(t0, Clock::now()));
}

int hold(char** argv) {
  kvbench::FrameClient core(argv[2], argv[3]);
  core.stopCoreOnSignals();
  core.openSsh(kSession, std::atoi(argv[4]), argv[5], argv[6]);
  int port = 0;
  std::map<std::string, std::string> tunnels;
  tunnels["local"] = startTunnel(core, "t-local", "local", std::string("127.0.0.1:") + argv[7], &port);
  std::printf("local %d\n", port);
  tunnels["dynamic"] = startTunnel(core, "t-dynamic", "dynamic", "", &port);
  std::printf("dynamic %d\n", port);
  std::fflush(stdout);
  std::string line;
  for (int c; (c = std::getchar()) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    const auto t0 = Clock::now();
    std::string reply;
    if (line == "stop local" || line == "stop dynamic") {
      const std::string which = line.substr(5);
      reply = *core.call("s-" + which, R"({"version":1,"id":"s-)" + which + R"(","op":"tunnel.stop","session":")" +
                                           kSession + R"(","tunnelID":)" + kvbench::quoted(tunnels[which]) + "}").text;
    } else if (line == "close") {
      reply = *core.call("close", R"({"version":1,"id":"close","op":"session.close","session":")" + kSession + "\"}").text;
    } else {
      reply = "commands: stop local | stop dynamic | close";
    }
    std::printf("%s (%.3f s)\n", reply.c_str(), seconds(t0, Clock::now()));
    std::fflush(stdout);
    line.clear();
  }
  std::printf("core %d peak RSS %ld KiB, %ld threads, %ld descriptors\n", core.pid(), core.peakRssKiB(), core.threads(),
              core.openFds());
  return 0;
}

int viaCore(char** argv) {
  const std::string program = argv[2], dataDir = argv[3], user = argv[5], key = argv[6], pidFile = argv[12];
  const int sshPort = std::atoi(argv[4]), bulkPort = std::atoi(argv[7]), echoPort = std::atoi(argv[8]);
  const int mib = std::atoi(argv[9]), reps = std::atoi(argv[10]), fairRounds = std::atoi(argv[13]);
  const int pairPort = argv[14] != nullptr ? std::atoi(argv[14]) : 0;
  const pid_t sshdPid = argv[14] != nullptr ? static_cast<pid_t>(std::atoi(argv[15])) : 0;
  const pid_t pairPid = argv[14] != nullptr ? static_cast<pid_t>(std::atoi(argv[16])) : 0;
  const pid_t serverPid = argv[14] != nullptr ? static_cast<pid_t>(std::atoi(argv[17])) : 0;
  const std::string counts = argv[11];
  kvbench::FrameClient core(program, dataDir);
  core.stopCoreOnSignals();
  {
    std::ofstream(pidFile) << core.pid() << '\n';
  }
  auto hello = core.call("hello", R"({"version":1,"id":"hello","op":"hello"})");
  if (!hello.isEvent("result")) die("hello: " + *hello.text);
  core.openSsh(kSession, sshPort, user, key);
  std::printf("rss ready %ld\n", core.peakRssKiB());
  const Baseline base = baseline(core);

  int localPort = 0;
  const std::string local = startTunnel(core, "t-local", "local", "127.0.0.1:" + std::to_string(bulkPort), &localPort);
  {
    std::optional<BulkPins> pins;
    if (pairPort > 0) pins.emplace(sshdPid, std::vector<pid_t>{core.pid(), pairPid}, serverPid);
    bulk(localPort, mib, reps, "", pairPort, sshdPid);
  }
  std::printf("rss bulk %ld\n", core.peakRssKiB());
  int echoLocalPort = 0;
  const std::string echoLocal =
      startTunnel(core, "t-echo", "local", "127.0.0.1:" + std::to_string(echoPort), &echoLocalPort);
  fair(localPort, echoLocalPort, fairRounds);
  stopTunnel(core, "s-echo", echoLocal);
  stopTunnel(core, "s-local", local);
  checkLeft(core, base, "local");

  int socksPort = 0;
  const std::string dynamic = startTunnel(core, "t-dynamic", "dynamic", "", &socksPort);
  socksRuns(socksPort, echoPort, counts);
  std::printf("rss socks %ld\n", core.peakRssKiB());
  stopTunnel(core, "s-dynamic", dynamic);
  checkLeft(core, base, "dynamic");

  auto closed = core.call("close", R"({"version":1,"id":"close","op":"session.close","session":")" + kSession + "\"}");
  if (!closed.isEvent("result")) die("session.close: " + *closed.text);
  std::fflush(stdout);
  return 0;
}

// A load run through the core: one "ssh" session, a "local" tunnel to the echo server with N
// connections through it, then a "dynamic" one with N SOCKS5 connections. Beside each "load" line:
// "held local|dynamic IDLE_THREADS IDLE_FDS PEAK_THREADS PEAK_FDS MAX_THREADS MAX_FDS AFTER_THREADS
// AFTER_FDS WAITED" (idle: the tunnel listening; peak: all N open; max: the most seen throughout;
// after: once they closed), then "left ..." once the tunnel stopped (see checkLeft).
int coreLoad(char** argv) {
  const std::string program = argv[2], dataDir = argv[3], user = argv[5], key = argv[6], pidFile = argv[9];
  const int sshPort = std::atoi(argv[4]), echoPort = std::atoi(argv[7]), n = std::atoi(argv[8]);
  if (n < 1) die("N must be positive");
  kvbench::FrameClient core(program, dataDir);
  core.stopCoreOnSignals();
  {
    std::ofstream(pidFile) << core.pid() << '\n';
  }
  auto hello = core.call("hello", R"({"version":1,"id":"hello","op":"hello"})");
  if (!hello.isEvent("result")) die("hello: " + *hello.text);
  core.openSsh(kSession, sshPort, user, key);
  const Baseline base = baseline(core);
  for (const char* direction : {"local", "dynamic"}) {
    const bool socks = std::string(direction) == "dynamic";
    int port = 0;
    const std::string tunnel = startTunnel(core, std::string("t-") + direction, direction,
                                           socks ? "" : "127.0.0.1:" + std::to_string(echoPort), &port);
    // One connection first: the tunnel's context makes its wake-up descriptor at its first wait (the
    // SOCKS request), once for the tunnel's life; the figures below are to show growth beyond that.
    if (socks) {
      double connectSecs = 0;
      const std::string why = socksOnce(port, echoPort, 0, &connectSecs);
      if (!why.empty()) die("first SOCKS connection: " + why);
    } else {
      Fd first(dial(port, 30));
      char b[64] = "first connection through the tunnel";
      if (first.get() < 0 || !writeAll(first.get(), b, sizeof b) || !readFull(first.get(), b, sizeof b)) {
        die("first connection through the local tunnel failed");
      }
    }
    const auto w0 = Clock::now();
    // Its task ends (the tunnel's accept task stays), then the loop lets go of its channel.
    while (core.threads() > base.threads + 1 && Clock::now() - w0 < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Held idle{core.threads(), core.openFds()};
    const auto idleTargets = core.fdTargets();
    Held peak;
    std::atomic<long> maxThreads{0}, maxFds{0};
    load(port, echoPort, socks, n, [&] { peak = {core.threads(), core.openFds()}; },
         [&] {
           maxThreads = std::max(maxThreads.load(), core.threads());
           maxFds = std::max(maxFds.load(), core.openFds());
         });
    const auto t0 = Clock::now();
    while ((core.threads() > idle.threads || core.openFds() > idle.fds) && Clock::now() - t0 < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const auto& f : core.fdTargets()) {
      if (std::find(idleTargets.begin(), idleTargets.end(), f) == idleTargets.end()) {
        std::fprintf(stderr, "tunnel_driver: after the %s connections closed the core still holds fd %s\n", direction,
                     f.c_str());
      }
    }
    std::printf("held %s %ld %ld %ld %ld %ld %ld %ld %ld %.2f\n", direction, idle.threads, idle.fds, peak.threads,
                peak.fds, maxThreads.load(), maxFds.load(), core.threads(), core.openFds(), seconds(t0, Clock::now()));
    stopTunnel(core, std::string("s-") + direction, tunnel);
    checkLeft(core, base, direction);
  }
  auto closed = core.call("close", R"({"version":1,"id":"close","op":"session.close","session":")" + kSession + "\"}");
  if (!closed.isEvent("result")) die("session.close: " + *closed.text);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "servers" && argc == 3) return servers(argv[2]);
  if (mode == "bulk" && (argc == 5 || argc == 6)) {
    bulk(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argc == 6 ? argv[5] : "");
    return 0;
  }
  if (mode == "socks" && argc == 5) {
    socksRuns(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    return 0;
  }
  if (mode == "fair" && argc == 5) {
    fair(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    return 0;
  }
  if (mode == "core" && (argc == 14 || argc == 18)) return viaCore(argv);
  if (mode == "hold" && argc == 8) return hold(argv);
  if (mode == "load" && argc == 6 && (std::string(argv[5]) == "local" || std::string(argv[5]) == "socks")) {
    load(std::atoi(argv[2]), std::atoi(argv[3]), std::string(argv[5]) == "socks", std::atoi(argv[4]));
    return 0;
  }
  if (mode == "coreload" && argc == 10) return coreLoad(argv);
  std::fprintf(stderr,
               "usage: tunnel_driver servers PORTFILE | bulk PORT MIB REPS [up|down] | socks PORT ECHOPORT N[,N...] |\n"
               "       fair BULKPORT ECHOPORT ROUNDS |\n"
               "       core CORE DATADIR SSHPORT USER KEY BULKPORT ECHOPORT MIB REPS N[,N...] PIDFILE ROUNDS [PAIRPORT SSHDPID PAIRPID SERVERPID] |\n"
               "       hold CORE DATADIR SSHPORT USER KEY TARGETPORT |\n"
               "       load PORT ECHOPORT N local|socks | coreload CORE DATADIR SSHPORT USER KEY ECHOPORT N PIDFILE\n");
  return 2;
}
