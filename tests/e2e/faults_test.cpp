// Faults through the real core: a server connection killed or frozen in the middle of a transfer,
// a tunnel, a jump-host route or a listing; full disks on either side; a front end that closes its
// pipes or stops reading; the core killed while it writes its store. Each case checks that nothing
// is lost or left behind: no temporary file, the destination untouched or complete, the core back
// to its threads, descriptors and children, and still serving another session.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "harness.h"
#include "sshd.h"
#include "terminal.h"

namespace kv::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kVictim = "fa000000-aaaa-4bbb-8ccc-000000000001";
const std::string kWitness = "fa000000-aaaa-4bbb-8ccc-000000000002";
const std::string kTransfer = "fb000000-0000-4000-8000-000000000001";

// Names in `dir` (empty when it does not exist).
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// What the core holds: its threads, open descriptors and child processes.
struct Usage {
  std::size_t tasks = 0, fds = 0, children = 0;
  // Nothing more than `other` holds (a task that was ending as `other` was taken may be gone).
  bool within(const Usage& other) const {
    return tasks <= other.tasks && fds <= other.fds && children <= other.children;
  }
};
std::ostream& operator<<(std::ostream& os, const Usage& u) {
  return os << u.tasks << " threads, " << u.fds << " fds, " << u.children << " children";
}
Usage usageOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {namesIn(proc + "/task").size(), namesIn(proc + "/fd").size(), testpeer::childrenOf(pid).size()};
}
// Waits (bounded) for the core to come back to `baseline`: threads and descriptors end a little
// after the reply that announced their end. True once it has.
::testing::AssertionResult settles(pid_t pid, const Usage& baseline) {
  Usage now = usageOf(pid);
  for (int i = 0; i < 600 && !now.within(baseline); ++i) {
    std::this_thread::sleep_for(50ms);
    now = usageOf(pid);
  }
  if (now.within(baseline)) return ::testing::AssertionSuccess();
  std::ostringstream os;
  os << "the core holds " << now << ", " << baseline.tasks << "/" << baseline.fds << "/" << baseline.children
     << " before";
  return ::testing::AssertionFailure() << os.str();
}

void signalAll(const std::vector<long>& pids, int sig) {
  for (long pid : pids) ::kill(static_cast<pid_t>(pid), sig);
}

int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// Reads from `fd` until it closes (true) or `limit` passes without an end (false).
bool drainsToEnd(int fd, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

// An echo server on 127.0.0.1, a thread per connection.
class Echo {
 public:
  Echo() {
    fd_ = testpeer::listenOnLoopback(16, port_);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        conns_.emplace_back([c] {
          char buf[16384];
          ssize_t n;
          while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
            if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(c);
        });
      }
    });
  }
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// A mount namespace of its own, held open by a sleeping process, with a small tmpfs on `dir`:
// nothing outside the namespace sees the mount, and it goes with the holder.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const std::string& size, const std::string& seedFile = "",
            const std::string& seedText = "") {
    std::string script = "mount -t tmpfs -o size=" + size + " kvtest " + dir + " || exit 1; ";
    if (!seedFile.empty()) script += "printf %s '" + seedText + "' >" + dir + "/" + seedFile + "; ";
    script += "echo >" + dir + "/.ready; exec sleep 3600";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::execl("/usr/bin/unshare", "unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script.c_str(),
              nullptr);
      ::_exit(127);
    }
    inside_ = "/proc/" + std::to_string(pid_) + "/root" + dir;
    for (int i = 0; i < 500 && !fs::exists(inside_ + "/.ready"); ++i) std::this_thread::sleep_for(10ms);
    fs::remove(inside_ + "/.ready");
  }
  ~SmallDisk() {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  pid_t pid() const { return pid_; }
  // `dir` as the namespace sees it.
  const std::string& inside() const { return inside_; }
  // A command prefix that runs its program inside the namespace.
  std::vector<std::string> enter() const { return {"/usr/bin/nsenter", "-t", std::to_string(pid_), "-m", "--"}; }

 private:
  pid_t pid_ = -1;
  std::string inside_;
};

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testpeer::makeTempDir("kv-faults");
    key_ = testpeer::makeKey(dir_, "id");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Trusts `servers`' host keys on the core's behalf, so sessions open without a question.
  static void trust(Core& core, const std::vector<const testpeer::Sshd*>& servers) {
    // The core makes its data directory as it starts: a first reply shows it is there.
    ASSERT_TRUE(core.request("hello", "hello"));
    ASSERT_TRUE(core.reply("hello"));
    std::string lines;
    for (const auto* s : servers) lines += s->knownHostsLine();
    testpeer::writeFile(core.dataDir() + "/known_hosts", lines);
  }
  std::string hop(const testpeer::Sshd& s) const {
    return "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(s.port()) +
           ",\"user\":\"root\",\"keyPath\":" + jsonQuoted(key_) + "}";
  }
  // Opens `session` of `kind` as root on `server` (the key authorized there); "ready" or a failure.
  static void openWith(Core& core, const std::string& session, const std::string& kind, const testpeer::Sshd& server,
                       const std::string& key, const std::string& extra = "") {
    const std::string profile = "{\"kind\":\"" + kind +
                                "\",\"host\":\"127.0.0.1\",\"port\":" + std::to_string(server.port()) +
                                ",\"user\":\"root\",\"keyPath\":" + jsonQuoted(key) + extra + "}";
    ASSERT_TRUE(core.request("open-" + session, "session.open",
                             ",\"session\":\"" + session + "\",\"profile\":" + profile));
    auto opened = core.reply("open-" + session);
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->str("event"), "result") << opened->text;
    auto ready = core.next([&](const Message& m) {
      return m.str("session") == session &&
             ((m.str("event") == "state" && m.str("state") != "connecting") || m.str("event") == "auth");
    });
    ASSERT_TRUE(ready) << core.stderrText();
    ASSERT_EQ(ready->str("state"), "ready") << ready->text;
  }
  void open(Core& core, const std::string& session, const std::string& kind, const testpeer::Sshd& server,
            const std::string& extra = "") {
    openWith(core, session, kind, server, key_, extra);
  }

  std::string send(Core& core, const std::string& op, const std::string& session, const std::string& extra) {
    const std::string id = "q" + std::to_string(++counter_);
    EXPECT_TRUE(core.request(id, op, ",\"session\":\"" + session + "\"" + extra));
    return id;
  }
  Message call(Core& core, const std::string& op, const std::string& session, const std::string& extra) {
    auto r = core.reply(send(core, op, session, extra), 60s);
    EXPECT_TRUE(r) << op;
    return r ? *r : Message{};
  }
  // The witness session still answers: a listing of our directory.
  void expectServing(Core& core, const std::string& session) {
    Message r = call(core, "files.list", session, ",\"path\":" + jsonQuoted(dir_));
    EXPECT_EQ(r.str("event"), "result") << r.text;
  }

  std::string dir_;
  std::string key_;
  int counter_ = 0;
};

// --- A server connection killed or frozen mid-operation -------------------------------------------

enum class Fault { kKilled, kFrozen, kClosed };  // kClosed: the session closed with the server well
enum class Work { kUpload, kDownload, kListing, kTunnel, kJumpRoute };

struct FaultCase {
  const char* name;
  Work work;
  Fault fault;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ServerFaults : public Faults, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ServerFaults, NothingLostOrLeftBehind) {
  const FaultCase c = GetParam();
  testpeer::Sshd server, jump;
  server.authorize("root", key_ + ".pub");
  jump.authorize("root", key_ + ".pub");
  const std::string local = dir_ + "/local", remote = dir_ + "/remote";
  fs::create_directories(local);
  fs::create_directories(remote);
  const std::string data = bytesOf(64u << 20, 7);
  testpeer::writeFile(local + "/big", data);
  testpeer::writeFile(remote + "/big", data);
  testpeer::writeFile(remote + "/dest", "the old copy");

  Core core;
  trust(core, {&server, &jump});
  ASSERT_NO_FATAL_FAILURE(open(core, kWitness, "sftp", server));
  expectServing(core, kWitness);
  const Usage baseline = usageOf(core.pid());

  // The victim's connection: the one that appears when it opens (on the jump host for a route).
  const testpeer::Sshd& struck = c.work == Work::kJumpRoute ? jump : server;
  const std::vector<long> before = struck.sessionTree();
  const std::string kind = c.work == Work::kTunnel ? "ssh" : "sftp";
  ASSERT_NO_FATAL_FAILURE(
      open(core, kVictim, kind, server, c.work == Work::kJumpRoute ? ",\"jumpHosts\":[" + hop(jump) + "]" : ""));
  std::vector<long> victim;
  for (long pid : struck.sessionTree()) {
    if (std::find(before.begin(), before.end(), pid) == before.end()) victim.push_back(pid);
  }
  ASSERT_FALSE(victim.empty());

  // Start the work and stop the server while it is under way.
  std::string pending;
  std::optional<Echo> echo;
  int client = -1;
  std::string tunnelAddress;
  const auto moving = [&](const Message& m) {
    return m.str("event") == "files.progress" && m.str("phase") == "copy" && m.num("bytes") > 0;
  };
  switch (c.work) {
    case Work::kUpload:
      pending =
          send(core, "files.upload", kVictim,
               ",\"localPath\":" + jsonQuoted(local + "/big") + ",\"remotePath\":" + jsonQuoted(remote + "/dest") +
                   ",\"overwrite\":true,\"transferID\":\"" + kTransfer + "\"");
      ASSERT_TRUE(core.next(moving, 60s));
      break;
    case Work::kDownload:
    case Work::kJumpRoute:
      pending =
          send(core, "files.download", kVictim,
               ",\"localPath\":" + jsonQuoted(local + "/down") + ",\"remotePath\":" + jsonQuoted(remote + "/big") +
                   ",\"overwrite\":false,\"transferID\":\"" + kTransfer + "\"");
      ASSERT_TRUE(core.next(moving, 60s));
      break;
    case Work::kListing:
      break;
    case Work::kTunnel: {
      echo.emplace();
      Message t = call(core, "tunnel.start", kVictim, ",\"target\":\"" + echo->address() + "\"");
      ASSERT_EQ(t.str("event"), "result") << t.text;
      tunnelAddress = t.str("address");
      client = dial(portOf(tunnelAddress));
      ASSERT_GE(client, 0);
      const std::string hello = "carried through";
      ASSERT_EQ(::send(client, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
      std::string back(hello.size(), '\0');
      ASSERT_EQ(::recv(client, back.data(), back.size(), MSG_WAITALL), static_cast<ssize_t>(back.size()));
      ASSERT_EQ(back, hello);
      break;
    }
  }
  if (c.fault != Fault::kClosed) signalAll(victim, SIGSTOP);
  if (c.work == Work::kListing) {
    pending = send(core, "files.list", kVictim, ",\"path\":" + jsonQuoted(remote));
    // The core takes requests in order: once "hello" is answered, the listing has found its
    // session, so the fault strikes under it rather than before it (when the session would be
    // gone for the listing).
    ASSERT_TRUE(core.request("taken", "hello"));
    auto taken = core.reply("taken", 60s);
    ASSERT_TRUE(taken && taken->str("event") == "result");
  }
  if (c.work == Work::kTunnel) {
    // Data in flight towards the stopped server.
    const std::string more(256 << 10, 'x');
    (void)::send(client, more.data(), more.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  if (c.fault == Fault::kKilled) {
    signalAll(victim, SIGKILL);
    auto ended = core.next([](const Message& m) {
      return m.str("session") == kVictim && m.str("event") == "state" && m.str("state") != "connecting" &&
             m.str("state") != "ready";
    });
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->str("state"), "failed") << ended->text;
  } else {
    // A frozen server answers nothing: closing the session must not wait for it.
    Message closed = call(core, "session.close", kVictim, "");
    EXPECT_EQ(closed.str("event"), "result") << closed.text;
    auto ended = core.next([](const Message& m) {
      return m.str("session") == kVictim && m.str("event") == "state" && m.str("state") != "connecting" &&
             m.str("state") != "ready";
    });
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->str("state"), "closed") << ended->text;
  }
  if (!pending.empty()) {
    auto r = core.reply(pending, 60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->str("event"), "error") << r->text;
    // A closed session's operations end with its context; a dropped connection's with the loss,
    // whether the operation saw its I/O fail or the session's end first (the cause after the
    // prefix tells how the socket ended).
    const std::string m = r->str("message");
    if (c.fault == Fault::kKilled) {
      EXPECT_TRUE(m.starts_with("sftp: connection lost")) << r->text;
    } else {
      EXPECT_EQ(m, "context canceled") << r->text;
    }
  }
  if (client >= 0) {
    EXPECT_TRUE(drainsToEnd(client)) << "the tunnel's connection stays open";
    ::close(client);
    EXPECT_EQ(dial(portOf(tunnelAddress)), -1) << "the tunnel still listens";
  }
  signalAll(victim, SIGKILL);

  // Nothing half-written: the local side holds no temporary file and no partial download; the
  // remote destination is the old copy.
  EXPECT_EQ(namesIn(local), (std::vector<std::string>{"big"}));
  EXPECT_EQ(testpeer::readFile(remote + "/dest"), "the old copy");
  // An upload's temporary file stays on the server: the connection that would remove it is gone.
  std::vector<std::string> remoteNames = namesIn(remote);
  if (c.work == Work::kUpload && c.fault != Fault::kClosed && remoteNames.size() == 3 && remoteNames[0].starts_with(".kestrelvane-") &&
      remoteNames[0].ends_with(".part")) {
    remoteNames.erase(remoteNames.begin());
  }
  EXPECT_EQ(remoteNames, (std::vector<std::string>{"big", "dest"}));
  EXPECT_TRUE(settles(core.pid(), baseline));
  expectServing(core, kWitness);
  core.closeInput();
  EXPECT_EQ(core.wait(30s), 0);
  EXPECT_EQ(core.stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(Matrix, ServerFaults,
                         ::testing::Values(FaultCase{"UploadKilled", Work::kUpload, Fault::kKilled},
                                           FaultCase{"UploadFrozen", Work::kUpload, Fault::kFrozen},
                                           FaultCase{"UploadClosed", Work::kUpload, Fault::kClosed},
                                           FaultCase{"DownloadKilled", Work::kDownload, Fault::kKilled},
                                           FaultCase{"DownloadFrozen", Work::kDownload, Fault::kFrozen},
                                           FaultCase{"ListingKilled", Work::kListing, Fault::kKilled},
                                           FaultCase{"ListingFrozen", Work::kListing, Fault::kFrozen},
                                           FaultCase{"TunnelKilled", Work::kTunnel, Fault::kKilled},
                                           FaultCase{"TunnelFrozen", Work::kTunnel, Fault::kFrozen},
                                           FaultCase{"JumpHopKilled", Work::kJumpRoute, Fault::kKilled},
                                           FaultCase{"JumpHopFrozen", Work::kJumpRoute, Fault::kFrozen}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Full disks ----------------------------------------------------------------------------------

TEST_F(Faults, LocalDiskFullDuringADownload) {
  const std::string small = dir_ + "/small";
  fs::create_directories(small);
  SmallDisk disk(small, "1m");
  testpeer::Sshd server;
  server.authorize("root", key_ + ".pub");
  testpeer::writeFile(dir_ + "/big", bytesOf(4u << 20, 11));
  Core core({.wrapper = disk.enter()});
  trust(core, {&server});
  ASSERT_NO_FATAL_FAILURE(open(core, kWitness, "sftp", server));
  ASSERT_NO_FATAL_FAILURE(open(core, kVictim, "sftp", server));
  const Usage baseline = usageOf(core.pid());

  Message r = call(core, "files.download", kVictim,
                   ",\"localPath\":" + jsonQuoted(small + "/down") + ",\"remotePath\":" + jsonQuoted(dir_ + "/big") +
                       ",\"overwrite\":false,\"transferID\":\"" + kTransfer + "\"");
  EXPECT_EQ(r.str("event"), "error") << r.text;
  const std::string message = r.str("message");
  EXPECT_TRUE(message.starts_with("write " + small + "/.kestrelvane-download-") &&
              message.ends_with(": No space left on device"))
      << message;
  EXPECT_TRUE(namesIn(disk.inside()).empty()) << "the partial download stays";
  EXPECT_TRUE(settles(core.pid(), baseline));
  expectServing(core, kVictim);
  expectServing(core, kWitness);
  core.closeInput();
  EXPECT_EQ(core.wait(30s), 0);
  EXPECT_EQ(core.stderrText(), "");
}

TEST_F(Faults, RemoteDiskFullDuringAnUpload) {
  const std::string small = dir_ + "/small";
  fs::create_directories(small);
  SmallDisk disk(small, "1m", "keep", "the original");
  // The server's file service runs inside the namespace with the small disk.
  testpeer::Sshd server({.extraConfig = "Subsystem sftp /usr/bin/nsenter -t " + std::to_string(disk.pid()) +
                                        " -m -- /usr/lib/openssh/sftp-server"});
  server.authorize("root", key_ + ".pub");
  testpeer::writeFile(dir_ + "/big", bytesOf(4u << 20, 12));
  Core core;
  trust(core, {&server});
  ASSERT_NO_FATAL_FAILURE(open(core, kVictim, "sftp", server));
  const Usage baseline = usageOf(core.pid());

  Message r = call(core, "files.upload", kVictim,
                   ",\"localPath\":" + jsonQuoted(dir_ + "/big") + ",\"remotePath\":" + jsonQuoted(small + "/keep") +
                       ",\"overwrite\":true,\"transferID\":\"" + kTransfer + "\"");
  EXPECT_EQ(r.str("event"), "error") << r.text;
  EXPECT_EQ(r.str("message"), "Failure") << "the server's own text for a full disk";
  EXPECT_EQ(namesIn(disk.inside()), (std::vector<std::string>{"keep"})) << "the temporary file stays";
  EXPECT_EQ(testpeer::readFile(disk.inside() + "/keep"), "the original");
  EXPECT_TRUE(settles(core.pid(), baseline));
  expectServing(core, kVictim);
  core.closeInput();
  EXPECT_EQ(core.wait(30s), 0);
  EXPECT_EQ(core.stderrText(), "");
}

// --- The front end going away or stalling ----------------------------------------------------------

const std::vector<std::string> kStreams = {"fc000000-aaaa-4bbb-8ccc-000000000001", "fc000000-aaaa-4bbb-8ccc-000000000002"};
constexpr int kLines = 300000;

// What a stream prints between its markers, as the terminal shows it.
std::string expectedStream() {
  std::string s;
  for (int i = 1; i <= kLines; ++i) s += std::to_string(i) + "\r\n";
  return s;
}

class FrontEnd : public Faults {
 protected:
  void SetUp() override {
    Faults::SetUp();
    server_.authorize("root", key_ + ".pub");
  }
  // Opens the streaming sessions and sets each printing numbered lines.
  void startStreams(Core& core) {
    trust(core, {&server_});
    for (const auto& id : kStreams) {
      ASSERT_NO_FATAL_FAILURE(open(core, id, "ssh", server_));
      ASSERT_TRUE(typeInto(core, id, "stty -echo; echo BE''GIN; seq " + std::to_string(kLines) + "; echo E''ND\n"));
    }
  }
  // The server's connections all end (bounded).
  bool serverSessionsEnd() {
    for (int i = 0; i < 600 && !server_.sessionProcesses().empty(); ++i) std::this_thread::sleep_for(50ms);
    return server_.sessionProcesses().empty();
  }
  testpeer::Sshd server_;
};

TEST_F(FrontEnd, ClosedInputEndsTheCoreAndItsSessions) {
  Core core;
  ASSERT_NO_FATAL_FAILURE(startStreams(core));
  std::string seen;
  ASSERT_TRUE(waitForTerminal(core, kStreams[1], "BEGIN", seen));
  core.closeInput();
  EXPECT_EQ(core.wait(30s), 0);
  EXPECT_EQ(core.stderrText(), "");
  EXPECT_TRUE(serverSessionsEnd());
}

TEST_F(FrontEnd, ClosedOutputEndsTheCoreAndItsSessions) {
  Core core;
  ASSERT_NO_FATAL_FAILURE(startStreams(core));
  std::string seen;
  ASSERT_TRUE(waitForTerminal(core, kStreams[1], "BEGIN", seen));
  core.closeOutput();
  EXPECT_EQ(core.wait(30s), 0);
  EXPECT_EQ(core.stderrText(), "");
  EXPECT_TRUE(serverSessionsEnd());
}

TEST_F(FrontEnd, StalledReaderLosesNothing) {
  Core core;
  ASSERT_NO_FATAL_FAILURE(startStreams(core));
  // Read nothing until the core's output pipe is full, then ask something of it.
  // (Half a pipe: the core writes whole frames, so a full pipe keeps a frame's room free.)
  for (int i = 0; i < 600 && core.unreadOutput() < 32768; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(core.unreadOutput(), 32768u);
  ASSERT_TRUE(core.request("h", "hello"));
  std::map<std::string, std::string> seen;
  for (const auto& f : core.otherFrames) {  // what came while the sessions opened
    if (f.kind == ipc::kTerminal) seen[f.payload.substr(0, 36)] += f.payload.substr(36);
  }
  bool hello = false;
  const auto until = std::chrono::steady_clock::now() + 120s;
  const auto complete = [&] {
    for (const auto& id : kStreams) {
      if (seen[id].find("END") == std::string::npos) return false;
    }
    return hello;
  };
  while (!complete() && std::chrono::steady_clock::now() < until) {
    auto f = core.readFrame(100ms);
    if (!f) continue;
    if (f->kind == ipc::kTerminal) seen[f->payload.substr(0, 36)] += f->payload.substr(36);
    if (f->kind == ipc::kControl) {
      auto m = parseMessage(f->payload);
      if (m && m->str("id") == "h") hello = m->str("event") == "result";
    }
  }
  EXPECT_TRUE(hello);
  for (const auto& id : kStreams) {
    const std::string& out = seen[id];
    const auto begin = out.find("BEGIN\r\n");
    const auto end = out.find("END");
    ASSERT_NE(begin, std::string::npos) << id;
    ASSERT_NE(end, std::string::npos) << id;
    const std::string body = out.substr(begin + 7, end - begin - 7);
    EXPECT_TRUE(body == expectedStream()) << id << ": " << body.size() << " bytes, not " << expectedStream().size();
  }
  core.closeInput();
  EXPECT_EQ(core.wait(30s), 0);
  EXPECT_EQ(core.stderrText(), "");
}

// --- The core killed while it writes its store -------------------------------------------------------

// Profiles stored and the settings document, as a new core on `dataDir` finds them.
struct Stored {
  std::size_t profiles = 0;
  std::string settings;
};
Stored reopen(const std::string& dataDir) {
  Core core({.args = {"--data-dir", dataDir}, .noDataDir = true});
  Stored out;
  EXPECT_TRUE(core.request("l", "profiles.list", R"(,"offset":null,"limit":null)"));
  auto list = core.reply("l");
  EXPECT_TRUE(list && list->get("profiles")) << (list ? list->text : core.stderrText());
  if (list && list->get("profiles")) out.profiles = list->get("profiles")->items.size();
  EXPECT_TRUE(core.request("g", "workspace.get"));
  auto got = core.reply("g");
  EXPECT_TRUE(got && got->str("event") == "result") << (got ? got->text : "no reply");
  if (got) {
    const auto at = got->text.find("\"settings\":");
    out.settings = got->text.substr(at + 11, got->text.find(",\"version\":1}") - at - 11);
  }
  core.closeInput();
  EXPECT_EQ(core.wait(30s), 0);
  EXPECT_EQ(core.stderrText(), "");
  return out;
}

TEST(StoreCrash, KilledCoreKeepsAllOrNoneOfTheBatch) {
  constexpr std::size_t kBatch = 300;
  std::string batch;
  for (std::size_t i = 0; i < kBatch; ++i) {
    batch += (i ? "," : "") + std::string(R"({"name":"p)") + std::to_string(i) + R"(","kind":"ssh","host":"h)" +
             std::to_string(i) + R"(.example","user":"ana"})";
  }
  TempDir data;
  const std::string dataDir = data.path() + "/data";
  std::random_device seed;
  const unsigned s = seed();
  SCOPED_TRACE("seed " + std::to_string(s));
  std::mt19937 rng(s);
  std::uniform_int_distribution<int> moment(0, 40000);  // µs after the request is sent
  Stored before;
  before.settings = "null";
  int committed = 0, dropped = 0;
  for (int round = 0; round < 16; ++round) {
    const bool workspace = round % 2 == 1;
    SCOPED_TRACE((workspace ? "workspace.save round " : "profiles.import round ") + std::to_string(round));
    const std::string settings = R"({"version":1,"round":)" + std::to_string(round) + "}";
    {
      Core core({.args = {"--data-dir", dataDir}, .noDataDir = true});
      ASSERT_TRUE(core.request("h", "hello"));
      ASSERT_TRUE(core.reply("h"));
      if (workspace) {
        ASSERT_TRUE(core.request("w", "workspace.save", ",\"settings\":" + settings + ",\"profiles\":[" + batch + "]"));
      } else {
        ASSERT_TRUE(core.request("i", "profiles.import", ",\"profiles\":[" + batch + "]"));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(moment(rng)));
      ASSERT_EQ(::kill(core.pid(), SIGKILL), 0);
      EXPECT_EQ(core.wait(30s), -2);
    }
    const Stored after = reopen(dataDir);
    // Either the whole batch (with its settings) or nothing of it.
    const bool all = after.profiles == before.profiles + kBatch;
    if (!all) {
      EXPECT_EQ(after.profiles, before.profiles) << "part of the batch was stored";
    }
    EXPECT_EQ(after.settings, workspace && all ? settings : before.settings);
    ++(all ? committed : dropped);
    before = after;
  }
  RecordProperty("committed", committed);
  RecordProperty("dropped", dropped);
}

// --- A server that lies ------------------------------------------------------------------------------

struct LieCase {
  const char* name;
  std::string lie;  // the stand-in server's arguments
  bool upload;
  std::string message;  // "" for a transfer that must succeed: the bytes themselves were right
  bool fatal = false;   // the session ends with the server's breach of the protocol
};

TEST_F(Faults, LyingServerIsCaughtAndLeavesNothing) {
  const std::string liar =
      (fs::path(__FILE__).parent_path() / "../peers/lying_sftp_server.py").lexically_normal().string();
  const std::string changed = "o arquivo remoto mudou durante o download";
  const std::vector<LieCase> cases = {
      {"sizes larger than the file", "grow", false, changed},
      {"the file ends early", "short", false, changed},
      {"the file changes before it is read again", "flip big 2", false, "integridade do download não confirmada"},
      {"sizes larger than the file (upload)", "grow", true, ""},
      {"the file ends early (upload)", "short", true, "integridade do arquivo remoto temporário não confirmada"},
      {"the temporary file changes before it is read again", "flip .kestrelvane- 1", true,
       "integridade do arquivo remoto temporário não confirmada"},
      {"replies out of order", "swap", false, ""},
      {"replies out of order (upload)", "swap", true, ""},
      {"replies repeated", "repeat", false, "", true},
      {"replies repeated (upload)", "repeat", true, "", true},
  };
  const std::string local = dir_ + "/local", remote = dir_ + "/remote";
  const std::string data = bytesOf(1u << 20, 21);
  for (const LieCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(local);
    fs::remove_all(remote);
    fs::create_directories(local);
    fs::create_directories(remote);
    testpeer::writeFile(local + "/big", data);
    testpeer::writeFile(remote + "/big", data);
    testpeer::writeFile(remote + "/dest", "the old copy");
    testpeer::Sshd server({.extraConfig = "Subsystem sftp /usr/bin/python3 " + liar + " " + c.lie});
    server.authorize("root", key_ + ".pub");
    Core core;
    trust(core, {&server});
    ASSERT_NO_FATAL_FAILURE(open(core, kVictim, "sftp", server));
    const Usage baseline = usageOf(core.pid());
    Message r = c.upload ? call(core, "files.upload", kVictim,
                                ",\"localPath\":" + jsonQuoted(local + "/big") +
                                    ",\"remotePath\":" + jsonQuoted(remote + "/dest") + ",\"overwrite\":true")
                         : call(core, "files.download", kVictim,
                                ",\"localPath\":" + jsonQuoted(local + "/down") +
                                    ",\"remotePath\":" + jsonQuoted(remote + "/big") + ",\"overwrite\":false");
    const bool done = c.message.empty() && !c.fatal, down = done && !c.upload;
    EXPECT_EQ(r.str("event"), done ? "result" : "error") << r.text;
    std::vector<std::string> remoteNames = namesIn(remote);
    if (c.fatal) {
      // The transfer fails with the breach, whether it or the session saw it first.
      auto ended = core.next([](const Message& m) {
        return m.str("session") == kVictim && m.str("event") == "state" && m.str("state") != "connecting" &&
               m.str("state") != "ready";
      });
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->str("state"), "failed");
      EXPECT_EQ(ended->str("message"), "A conexão SFTP foi interrompida.");
      EXPECT_TRUE(r.str("message").starts_with("sftp: reply to unknown request ")) << r.text;
      // As with a dropped connection, an upload's temporary file stays on the server.
      if (c.upload && remoteNames.size() == 3 && remoteNames[0].starts_with(".kestrelvane-")) {
        remoteNames.erase(remoteNames.begin());
      }
    } else {
      EXPECT_EQ(r.str("message"), c.message);
    }
    EXPECT_EQ(namesIn(local), down ? (std::vector<std::string>{"big", "down"}) : (std::vector<std::string>{"big"}));
    EXPECT_EQ(remoteNames, (std::vector<std::string>{"big", "dest"}));
    EXPECT_TRUE(testpeer::readFile(remote + "/dest") == (done && c.upload ? data : "the old copy"));
    if (down) {
      EXPECT_TRUE(testpeer::readFile(local + "/down") == data);
    }
    EXPECT_TRUE(settles(core.pid(), baseline));
    core.closeInput();
    EXPECT_EQ(core.wait(30s), 0);
    EXPECT_EQ(core.stderrText(), "");
  }
}

}  // namespace
}  // namespace kv::e2e
