// The remote monitor and the SSH diagnostics through the real core against a real sshd. The server
// runs in a mount namespace of its own where ping, getent, uname, df and sysctl are stand-ins: each
// records its arguments and, when the test has given it an answer, prints that (with a line on
// standard error) and exits with the given status; otherwise it runs the real tool. A small tmpfs
// is mounted there on a directory whose name holds blanks.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "ssh_session.h"

namespace kv::e2e {
namespace {

namespace fs = std::filesystem;

// kID names the session the fixture opens and kSftpID a second session on the same server. kFirst
// and kSecond serve as collection and check IDs. kSecond is also passed as the ID of a session
// that was never opened.
const std::string kID = "44444444-5555-4666-8777-888888888888";
const std::string kSftpID = "44444444-5555-4666-8777-999999999999";
const std::string kFirst = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string kSecond = "aaaaaaaa-bbbb-4ccc-8ddd-ffffffffffff";
// Two blanks in a row: code that splits a df line on blanks and joins the pieces with one blank
// would report another name.
constexpr const char* kBlankMount = "disk with  blanks";

const std::vector<std::pair<std::string, std::string>> kTools = {
    {"ping", "/usr/bin/ping"}, {"getent", "/usr/bin/getent"},  {"uname", "/usr/bin/uname"},
    {"df", "/usr/bin/df"},     {"sysctl", "/usr/sbin/sysctl"},
};

// The stand-in tools, made before the server that mounts them.
class StandIns {
 public:
  // Fills the directory before the server exists. The scripts look for their .sleep, .out,
  // .endless and .status files on every run, so a test can change a tool's behaviour while the
  // server is up, without a restart.
  StandIns() : dir_(testpeer::makeTempDir("kv-standin")) {
    // A session of a user other than root must also be able to enter the directory and run the
    // scripts.
    fs::permissions(dir_, fs::perms(0755));
    // A mount needs an existing directory, so this one is made before options() hands its path to
    // the server.
    fs::create_directory(dir_ + "/" + kBlankMount);
    for (const auto& [name, real] : kTools) {
      // The copy is needed because the script covers the real path inside the server's mount
      // namespace. Executing that path from the script would start the script again.
      fs::copy_file(real, dir_ + "/real-" + name);
      // One text serves all the tools, as the script takes its name from $0. It logs the call
      // before it sleeps or answers, so even a stalled call is on record. Brackets keep the
      // argument boundaries visible: one argument "a b" is logged as [a b], two as [a] [b].
      testpeer::writeFile(
          dir_ + "/" + name,
          "#!/bin/sh\n"
          "d=" +
              dir_ +
              "\n"
              "name=${0##*/}\n"
              "{ printf '%s' \"$name\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >>\"$d/calls\"\n"
              "if [ -f \"$d/$name.sleep\" ]; then sleep \"$(cat \"$d/$name.sleep\")\"; fi\n"
              "if [ -f \"$d/$name.out\" ]; then\n"
              "  echo \"stand-in $name on standard error\" >&2\n"
              "  if [ -f \"$d/$name.endless\" ]; then while cat \"$d/$name.out\"; do :; done; fi\n"
              "  cat \"$d/$name.out\"\n"
              "  exit \"$(cat \"$d/$name.status\")\"\n"
              "fi\n"
              "exec \"$d/real-$name\" \"$@\"\n",
          fs::perms(0755));
    }
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~StandIns() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A copy would remove the same directory a second time, while the other object still used it.
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  testpeer::SshdOptions options() const {
    testpeer::SshdOptions o;
    // The pair is source first, then target: the script goes over the real tool's path.
    for (const auto& [name, real] : kTools) o.bindMounts.emplace_back(dir_ + "/" + name, real);
    o.tmpfsMounts.push_back(dir_ + "/" + kBlankMount);
    return o;
  }
  // From now on `tool` prints `out` and exits with `status`.
  void answer(const std::string& tool, const std::string& out, int status = 0) {
    // The status goes first because the script takes the .out file as the sign that an answer
    // exists. In the other order, a call between the two writes could find a first answer without
    // its status.
    testpeer::writeFile(dir_ + "/" + tool + ".status", std::to_string(status) + "\n", fs::perms(0644));
    testpeer::writeFile(dir_ + "/" + tool + ".out", out, fs::perms(0644));
  }
  // From now on `tool` prints its answer over and over until its output is closed.
  void endless(const std::string& tool) { testpeer::writeFile(dir_ + "/" + tool + ".endless", "", fs::perms(0644)); }
  // Removing .out is what brings the real tool back. A .status left behind is read only next to an
  // .out, and fs::remove accepts a missing file, so endless() need not have been called. A .sleep
  // file stays in force.
  void real(const std::string& tool) {
    fs::remove(dir_ + "/" + tool + ".out");
    fs::remove(dir_ + "/" + tool + ".endless");
  }
  // Lets `user`'s sessions record their calls too.
  void shareWith(const std::string& user) { testpeer::runCommand({"/usr/bin/chown", user, dir_, dir_ + "/calls"}); }
  // From now on `tool` first sleeps that long.
  void stall(const std::string& tool, int seconds) {
    // The script logs the call before this sleep, so a test can wait for the call to show up in
    // calls() and then know that the command is running.
    testpeer::writeFile(dir_ + "/" + tool + ".sleep", std::to_string(seconds) + "\n", fs::perms(0644));
  }
  // The recorded calls of `tool`, one line each: "tool [arg] [arg]...".
  std::vector<std::string> calls(const std::string& tool) const {
    // The log is read afresh on each call and never emptied, so the result holds the calls since
    // the fixture was made, oldest first, and back() is the latest.
    std::istringstream in(testpeer::readFile(dir_ + "/calls"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // The blank after the name keeps a longer name with the same beginning from matching. The
      // second test catches a call without arguments, which is logged as the bare name.
      if (line.starts_with(tool + " ") || line == tool) out.push_back(line);
    }
    return out;
  }
  std::string mountPoint() const { return dir_ + "/" + kBlankMount; }

 private:
  std::string dir_;
};

// Null in gives null out, so lookups can be nested without a check at each level. The result
// points into n's tree and must not outlive the message that holds it.
const json::Node* member(const json::Node* n, const std::string& key) {
  if (n == nullptr) return nullptr;
  for (const auto& [k, v] : n->members) {
    if (k == key) return &v;
  }
  return nullptr;
}
// A missing number becomes the largest value, not 0, so that checks with an upper bound fail on
// it. The conversion works on the number's text, which keeps all 64 bits, and throws when that
// text does not start with a number.
uint64_t number(const json::Node* n) { return n == nullptr ? UINT64_MAX : std::stoull(n->string); }
// Keeps the order of the reply, so comparing with a list checks the order of the members as well
// as their names.
std::vector<std::string> keys(const json::Node* n) {
  std::vector<std::string> out;
  if (n != nullptr) {
    for (const auto& [k, v] : n->members) out.push_back(k);
  }
  return out;
}

// What this machine's /proc says at one moment.
struct ProcReading {
  // Units: uptime in whole seconds, memTotal and the loopback counters in bytes, the CPU figures
  // in clock ticks since boot.
  uint64_t uptime = 0, ticksTotal = 0, ticksIdle = 0, memTotal = 0, loReceived = 0, loSent = 0;

  static ProcReading now() {
    ProcReading r;
    double up = 0;
    std::istringstream(testpeer::readFile("/proc/uptime")) >> up;
    // The cast drops the fraction: 512.97 becomes 512.
    r.uptime = static_cast<uint64_t>(up);
    std::istringstream stat(testpeer::readFile("/proc/stat"));
    std::string cpu;
    // Skips the label of the first line, "cpu", which sums all processors.
    stat >> cpu;
    // The fields are user, nice, system, idle, iowait, irq, softirq and steal. The guest times
    // after them are left out because the kernel already counts them in user and nice. "cpu 10 1 5
    // 100 20 0 1 2" gives a total of 139 and an idle time of 120.
    uint64_t f[8] = {};
    for (auto& v : f) stat >> v;
    for (auto v : f) r.ticksTotal += v;
    r.ticksIdle = f[3] + f[4];
    std::istringstream mem(testpeer::readFile("/proc/meminfo"));
    for (std::string key; mem >> key;) {
      // The file is read word by word until the label turns up, and the next word is its value in
      // kB: 2048 becomes 2097152 bytes.
      if (key == "MemTotal:") {
        mem >> r.memTotal;
        r.memTotal *= 1024;
        break;
      }
    }
    std::istringstream dev(testpeer::readFile("/proc/net/dev"));
    for (std::string line; std::getline(dev, line);) {
      const auto colon = line.find(':');
      // The two heading lines have no colon and are skipped here. The second test drops a line
      // with nothing but blanks before the colon, which would leave the trimming below without a
      // start position.
      if (colon == std::string::npos || line.substr(0, colon).find_first_not_of(' ') == std::string::npos) continue;
      // Interface names are padded on the left, so the blanks go before the comparison: "    lo:
      // 500 4" yields "lo".
      if (line.substr(line.find_first_not_of(' '), colon - line.find_first_not_of(' ')) != "lo") continue;
      std::istringstream counters(line.substr(colon + 1));
      // Eight receive columns come before the transmit ones, so index 0 holds the bytes received
      // and index 8 the bytes sent. Nine values are enough.
      uint64_t c[9] = {};
      for (auto& v : c) counters >> v;
      r.loReceived = c[0];
      r.loSent = c[8];
    }
    return r;
  }
};

// The kernel keeps one directory per live thread under task. The iterator throws if the process is
// gone, so the core must still be running.
std::size_t threadsOf(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++n;
  return n;
}

// Waits (up to 20 s) for `done`; false when it never held.
template <class F>
bool eventually(F done) {
  // 400 pauses of 50 ms make the 20 s, with the time spent in done() on top. One more try follows
  // the last pause, so done() may run 401 times and must bear repetition.
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The stand-ins come first: the server mounts them when it starts.
struct WithStandIns {
  StandIns tools_;
};

class MonitorE2E : protected WithStandIns, public RootSshSession {
 protected:
  MonitorE2E() : RootSshSession(kID, tools_.options()) {}

  void SetUp() override {
    RootSshSession::SetUp();
    // A fatal failure here makes gtest skip the test body, so the tests may take an open session
    // for granted. TearDown still runs.
    ASSERT_TRUE(openAndTrust(core_, "ssh"));
  }
  // A clean end of the core: whatever ran, it stops at once and reports nothing (a sanitizer
  // would report here).
  void TearDown() override {
    // Closing the input is what tells the core to end, so it must come before the wait. Standard
    // error is read after the exit, when nothing more can be added to it.
    core_.closeInput();
    EXPECT_EQ(core_.wait(), 0);
    EXPECT_EQ(core_.stderrText(), "");
    RootSshSession::TearDown();
  }

  // The helpers that build request members start with a comma because their text is appended to
  // members already in the request, and so they can be joined in any order.
  std::string session(const std::string& id = kID) const { return ",\"session\":\"" + id + "\""; }

  // Sends a request and waits for its reply.
  Message call(const std::string& op, const std::string& extra, const std::string& id = kID,
               std::chrono::milliseconds limit = 20s) {
    // The counter gives every call its own ID (r1, r2 and so on), so a late reply to one call
    // cannot be taken for another's. IDs that tests choose themselves, such as "first" or "o2",
    // stay clear of this pattern.
    const std::string rid = "r" + std::to_string(++counter_);
    // EXPECT and not ASSERT, since gtest's fatal assertions work only in functions returning void.
    // The default limit of 20 s is well above the 6 s and 10 s bounds under test, so the core's
    // own timeout is what arrives.
    EXPECT_TRUE(core_.request(rid, op, session(id) + extra));
    auto reply = core_.reply(rid, limit);
    EXPECT_TRUE(reply) << op << extra;
    return reply ? *reply : Message{};
  }
  // "ok" for an empty result, the error's text otherwise.
  std::string outcome(const std::string& op, const std::string& extra, const std::string& id = kID) {
    Message m = call(op, extra, id);
    return m.str("event") == "result" ? "ok" : m.str("message");
  }
  static std::string metrics(const std::string& members) { return ",\"metrics\":{" + members + "}"; }
  static std::string sample(const std::string& members, const std::string& id = kFirst) {
    return ",\"monitorID\":\"" + id + "\"" + metrics(members);
  }
  static std::string diagnostic(const std::string& kind, const std::string& target, const std::string& id = kFirst) {
    std::string quoted;
    // A raw newline that is still in the quoted text becomes a backslash and an n, as JSON allows
    // no bare line break in a string. The target "a\nb" depends on it.
    for (char c : jsonQuoted(target)) quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
    return ",\"diagnosticID\":\"" + id + "\",\"diagnostic\":\"" + kind + "\",\"target\":" + quoted;
  }

  // Stops every process of the server's connection (a root login has no separate monitor process),
  // so that it answers nothing while the TCP connection stays up.
  std::vector<long> freeze() {
    // The kernel goes on acknowledging TCP data for stopped processes, so the client meets
    // silence, not a lost connection. The caller must hand the returned PIDs to thaw(), or the
    // processes stay stopped.
    const std::vector<long> all = server_.sessionTree();
    EXPECT_FALSE(all.empty());
    for (long pid : all) ::kill(static_cast<pid_t>(pid), SIGSTOP);
    return all;
  }

  // Samples until the previous collection has let go of the connection; the last reply.
  Message sampleWhenFree(const std::string& members) {
    Message m;
    // Only the "previous collection" refusal leads to another try. Any other reply ends the loop,
    // errors included, so callers must still check the event.
    eventually([&] {
      m = call("monitor.sample", sample(members));
      return m.str("message") != "a coleta anterior ainda aguarda o servidor";
    });
    return m;
  }

  Core core_;
  int counter_ = 0;
};

// Each metric that can be chosen, without allMounts, which is why the test below expects the root
// file system alone.
const std::string kEvery =
    R"("uptime":true,"cpu":true,"memory":true,"disk":true,"network":true,"tcp":true,"openFiles":true)";

TEST_F(MonitorE2E, EveryFigureAgreesWithTheMachine) {
  // The server runs on this same machine, so readings taken just before and just after the call
  // enclose the sample. With 500 loopback bytes before and 700 after, a reported value from 500 to
  // 700 passes.
  const ProcReading before = ProcReading::now();
  Message m = call("monitor.sample", sample(kEvery));
  const ProcReading after = ProcReading::now();
  ASSERT_EQ(m.str("event"), "result") << m.text;
  const json::Node* s = m.get("sample");
  EXPECT_EQ(keys(s), (std::vector<std::string>{"system", "sampledAt", "uptimeSeconds", "cpuTicks", "loadAverage",
                                               "memory", "disks", "interfaces", "tcp", "openFiles"}));
  EXPECT_EQ(member(s, "system")->string, "Linux");
  const auto inRange = [](uint64_t v, uint64_t lo, uint64_t hi) { return v >= lo && v <= hi; };
  EXPECT_TRUE(inRange(number(member(s, "uptimeSeconds")), before.uptime, after.uptime));
  const json::Node* ticks = member(s, "cpuTicks");
  EXPECT_TRUE(inRange(number(member(ticks, "total")), before.ticksTotal, after.ticksTotal));
  EXPECT_TRUE(inRange(number(member(ticks, "idle")), before.ticksIdle, after.ticksIdle));
  const json::Node* memory = member(s, "memory");
  EXPECT_EQ(number(member(memory, "total")), before.memTotal);
  // Available memory changes from moment to moment, so only its ceiling can be checked.
  EXPECT_LE(number(member(memory, "available")), before.memTotal);
  const json::Node* disks = member(s, "disks");
  ASSERT_TRUE(disks != nullptr && disks->items.size() == 1) << m.text;  // the root only
  EXPECT_EQ(member(&disks->items[0], "mount")->string, "/");
  EXPECT_LE(number(member(&disks->items[0], "percent")), 100u);
  bool sawLoopback = false;
  // The SSH connection itself runs over loopback, so these counters move during the call and can
  // only be checked as a range.
  for (const auto& i : member(s, "interfaces")->items) {
    if (member(&i, "name")->string != "lo") continue;
    sawLoopback = true;
    EXPECT_TRUE(inRange(number(member(&i, "received")), before.loReceived, after.loReceived));
    EXPECT_TRUE(inRange(number(member(&i, "sent")), before.loSent, after.loSent));
  }
  EXPECT_TRUE(sawLoopback) << m.text;
  // Open files and TCP connections depend on what else the machine is doing, so a lower limit and
  // mere presence are all that can be asked.
  EXPECT_GE(number(member(s, "openFiles")), 1u);
  EXPECT_NE(member(s, "tcp"), nullptr);
}

TEST_F(MonitorE2E, EachFigureAlone) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"("uptime":true)", {"uptimeSeconds"}}, {R"("cpu":true)", {"cpuTicks", "loadAverage"}},
      {R"("memory":true)", {"memory"}},        {R"("disk":true)", {"disks"}},
      {R"("network":true)", {"interfaces"}},   {R"("tcp":true)", {"tcp"}},
      {R"("openFiles":true)", {"openFiles"}},
  };
  for (const auto& [chosen, want] : cases) {
    Message m = call("monitor.sample", sample(chosen));
    ASSERT_EQ(m.str("event"), "result") << m.text;
    // These two members come with any sample, whichever metric was chosen. The cpu choice adds two
    // more, the others one each.
    std::vector<std::string> expected{"system", "sampledAt"};
    expected.insert(expected.end(), want.begin(), want.end());
    EXPECT_EQ(keys(m.get("sample")), expected) << chosen;
  }
}

TEST_F(MonitorE2E, AllMountsKeepsBlanksInMountPoints) {
  Message m = call("monitor.sample", sample(R"("disk":true,"allMounts":true)"));
  ASSERT_EQ(m.str("event"), "result") << m.text;
  bool found = false;
  for (const auto& d : member(m.get("sample"), "disks")->items) {
    // The comparison is exact, so a mount point whose two blanks had shrunk to one would not be
    // found.
    if (member(&d, "mount")->string != tools_.mountPoint()) continue;
    found = true;
    // A fresh tmpfs holds nothing, so used and percent are 0. The available space is 1024 blocks
    // of 1024 bytes, 1048576 bytes.
    EXPECT_EQ(number(member(&d, "used")), 0u);
    EXPECT_EQ(number(member(&d, "available")), 1024u * 1024);  // the whole 1 MiB tmpfs
    EXPECT_EQ(number(member(&d, "percent")), 0u);
  }
  EXPECT_TRUE(found) << m.text;
}

TEST_F(MonitorE2E, Refusals) {
  const std::string darwinLoad = "{ 1.50 1.60 1.70 }\n";
  std::string huge;
  while (huge.size() <= 400000) huge += "tmpfs 1024 0 1024 0% /m" + std::to_string(huge.size()) + "\n";

  // allMounts only widens the disk metric and does not count as a metric itself.
  EXPECT_EQ(outcome("monitor.sample", sample(R"("allMounts":true)")), "selecione uma métrica");
  // Dropping the first character leaves 35 of the 36 that a UUID has.
  EXPECT_EQ(outcome("monitor.sample", ",\"monitorID\":\"" + kFirst.substr(1) + "\"" + metrics(R"("tcp":true)")),
            "identificador de coleta inválido");
  EXPECT_EQ(outcome("monitor.cancel", ",\"monitorID\":\"x\""), "identificador de coleta inválido");
  EXPECT_EQ(outcome("monitor.sample", sample(R"("tcp":true)"), kSecond), "sessão inexistente ou encerrada");

  // Output past the limit, whether it would end by itself or never: the same refusal, and the
  // command does not stay behind on the server.
  const std::size_t serverProcesses = server_.sessionTree().size();
  // The first pass sends output that ends by itself, the second repeats it without end. The answer
  // is written again in each pass because real() removes it at the end of the one before.
  for (const bool forever : {false, true}) {
    tools_.answer("df", "Filesystem 1024-blocks Used Available Capacity Mounted on\n" + huge);
    if (forever) tools_.endless("df");
    EXPECT_EQ(outcome("monitor.sample", sample(R"("disk":true,"allMounts":true)")),
              "o servidor excedeu o limite de dados da coleta")
        << forever;
    // The process count returning to its earlier level is the proof that the command did not stay.
    // In the endless pass, df stops only when something ends it or closes its output.
    EXPECT_TRUE(eventually([&] { return server_.sessionTree().size() <= serverProcesses; })) << forever;
    tools_.real("df");
  }

  tools_.answer("uname", "Plan9\n");
  EXPECT_EQ(outcome("monitor.sample", sample(R"("uptime":true)")),
            "coleta indisponível. O destino precisa permitir comandos SSH em Linux ou macOS");
  // A Darwin host whose CPU figure fails but whose load average comes: a load alone is no figure.
  tools_.answer("uname", "Darwin\n");
  tools_.answer("sysctl", darwinLoad);
  EXPECT_EQ(outcome("monitor.sample", sample(R"("cpu":true)")),
            "nenhuma métrica disponível. Verifique os recursos do sistema remoto");
  EXPECT_EQ(tools_.calls("sysctl").back(), "sysctl [-n] [vm.loadavg]");
  // With the real uname back the host counts as Linux again, which the final sample of this test
  // needs.
  tools_.real("uname");

  // An SFTP-only session of the same server has no monitor.
  ASSERT_TRUE(core_.request("o2", "session.open",
                            session(kSftpID) + R"(,"profile":{"kind":"sftp","host":"127.0.0.1","port":)" +
                                std::to_string(server_.port()) + R"(,"user":"root","keyPath":)" + jsonQuoted(key_) +
                                "}"));
  ASSERT_EQ(core_.reply("o2")->str("event"), "result");
  // The reply to session.open comes before the connection is up, and the state follows as an event
  // of its own. Accepting "failed" as well shows a failed login at once instead of after a
  // timeout.
  auto ready = core_.next([](const Message& m) {
    return m.str("session") == kSftpID && (m.str("state") == "ready" || m.str("state") == "failed");
  });
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->str("state"), "ready") << ready->text;
  EXPECT_EQ(outcome("monitor.sample", sample(R"("tcp":true)"), kSftpID), "o monitoramento requer uma sessão SSH");
  EXPECT_EQ(outcome("diagnostic.run", diagnostic("ping", "localhost"), kSftpID), "Diagnóstico SSH indisponível.");

  // Nor has a local shell.
  const std::string localID = "44444444-5555-4666-8777-bbbbbbbbbbbb";
  ASSERT_TRUE(
      core_.request("o3", "session.open", session(localID) + R"(,"profile":{"kind":"local","localShell":"cmd"})"));
  ASSERT_EQ(core_.reply("o3")->str("event"), "result");
  auto local = core_.next([&](const Message& m) {
    return m.str("session") == localID && (m.str("state") == "ready" || m.str("state") == "failed");
  });
  ASSERT_TRUE(local);
  ASSERT_EQ(local->str("state"), "ready") << local->text;
  EXPECT_EQ(outcome("monitor.sample", sample(R"("tcp":true)"), localID), "o monitoramento requer uma sessão SSH");
  EXPECT_EQ(outcome("monitor.cancel", ",\"monitorID\":\"" + kFirst + "\"", localID),
            "o monitoramento requer uma sessão SSH");
  EXPECT_EQ(outcome("diagnostic.run", diagnostic("ping", "localhost"), localID), "Diagnóstico SSH indisponível.");

  // The session is still fine for a sample after all of this.
  EXPECT_EQ(call("monitor.sample", sample(R"("tcp":true)")).str("event"), "result");
}

TEST_F(MonitorE2E, BusyCancelAndAFrozenServer) {
  // One sample runs before the counts are taken, so that whatever a first sample starts and keeps
  // is part of the baseline.
  ASSERT_EQ(call("monitor.sample", sample(R"("uptime":true)")).str("event"), "result");
  const std::size_t threads = threadsOf(core_.pid());
  const std::size_t serverProcesses = server_.sessionTree().size();

  const std::vector<long> frozen = freeze();
  // Sent without waiting, because the frozen server cannot answer and the steps below need this
  // collection to be still running.
  ASSERT_TRUE(core_.request("first", "monitor.sample", session() + sample(R"("uptime":true)")));
  EXPECT_EQ(outcome("monitor.sample", sample(R"("uptime":true)", kSecond)),
            "já existe uma coleta em andamento nesta sessão");
  EXPECT_EQ(outcome("monitor.cancel", ",\"monitorID\":\"" + kSecond + "\""), "ok");  // not the running one
  // Silence for 300 ms shows that cancelling with another ID left the running collection alone,
  // although that cancel was answered "ok".
  EXPECT_FALSE(core_.reply("first", 300ms));
  EXPECT_EQ(outcome("monitor.cancel", ",\"monitorID\":\"" + kFirst + "\""), "ok");
  auto first = core_.reply("first");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->str("message"), "coleta cancelada") << first->text;
  // The given-up collection still waits for the server, and holds the connection's monitor.
  EXPECT_EQ(outcome("monitor.sample", sample(R"("uptime":true)")), "a coleta anterior ainda aguarda o servidor");
  testpeer::Sshd::thaw(frozen);

  EXPECT_EQ(sampleWhenFree(R"("uptime":true)").str("event"), "result");
  // The comparison is "at most", not "equal", because something counted in the baseline may have
  // ended by now.
  EXPECT_TRUE(eventually([&] { return server_.sessionTree().size() <= serverProcesses; }));
  EXPECT_TRUE(eventually([&] { return threadsOf(core_.pid()) <= threads; }));
}

// A cancelled collection stops its command on the server: a TERM to its process group (sshd
// grants that to the sessions of users other than root), then the channel's close.
TEST_F(MonitorE2E, CancelStopsTheRemoteCommand) {
  const std::string userSession = "44444444-5555-4666-8777-aaaaaaaaaaaa";
  testpeer::TestUser user("");
  server_.authorizeAsUser(user.name(), key_ + ".pub");
  // Without this the user's session could not add to the call log, and the wait for the df call
  // below would never end well.
  tools_.shareWith(user.name());
  ASSERT_TRUE(core_.request("o2", "session.open",
                            session(userSession) + R"(,"profile":{"kind":"ssh","host":"127.0.0.1","port":)" +
                                std::to_string(server_.port()) + R"(,"user":")" + user.name() + R"(","keyPath":)" +
                                jsonQuoted(key_) + "}"));
  ASSERT_EQ(core_.reply("o2")->str("event"), "result");
  auto ready = core_.next([&](const Message& m) {
    return m.str("session") == userSession && (m.str("state") == "ready" || m.str("state") == "failed");
  });
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->str("state"), "ready") << ready->text;
  ASSERT_EQ(call("monitor.sample", sample(R"("uptime":true)"), userSession).str("event"), "result");
  const std::size_t serverProcesses = server_.sessionTree().size();

  tools_.stall("df", 60);  // far longer than the test waits for it to go
  ASSERT_TRUE(core_.request("first", "monitor.sample", session(userSession) + sample(R"("disk":true)")));
  // Cancelling before the command had started would prove nothing. The logged call shows that df
  // has reached the server and is now in its sleep.
  ASSERT_TRUE(eventually([&] { return !tools_.calls("df").empty(); }));
  EXPECT_EQ(outcome("monitor.cancel", ",\"monitorID\":\"" + kFirst + "\"", userSession), "ok");
  auto first = core_.reply("first");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->str("message"), "coleta cancelada") << first->text;
  // eventually() gives up after about 20 s, a third of the sleep, so a falling count can only mean
  // that the command was stopped.
  EXPECT_TRUE(eventually([&] { return server_.sessionTree().size() <= serverProcesses; })) << server_.log();
  EXPECT_EQ(outcome("session.close", "", userSession), "ok");
  // Strictly fewer this time: the baseline included the processes of this user's session, and they
  // must go with it.
  EXPECT_TRUE(eventually([&] { return server_.sessionTree().size() < serverProcesses; }));
}

TEST_F(MonitorE2E, SixSecondBound) {
  ASSERT_EQ(call("monitor.sample", sample(R"("uptime":true)")).str("event"), "result");
  const std::size_t threads = threadsOf(core_.pid());
  const std::size_t serverProcesses = server_.sessionTree().size();
  const std::vector<long> frozen = freeze();
  // The server is stopped and cannot report anything, so this refusal comes from the core's own
  // clock.
  Message m = call("monitor.sample", sample(R"("uptime":true)"));
  EXPECT_EQ(m.str("message"), "o servidor excedeu o tempo de coleta (6 s)") << m.text;
  // The timeout frees the caller but not the connection: as after a cancel, the abandoned
  // collection keeps its place until the server runs again.
  EXPECT_EQ(outcome("monitor.sample", sample(R"("uptime":true)")), "a coleta anterior ainda aguarda o servidor");
  testpeer::Sshd::thaw(frozen);
  EXPECT_EQ(sampleWhenFree(R"("uptime":true)").str("event"), "result");
  EXPECT_TRUE(eventually([&] { return server_.sessionTree().size() <= serverProcesses; }));
  EXPECT_TRUE(eventually([&] { return threadsOf(core_.pid()) <= threads; }));
}

TEST_F(MonitorE2E, SessionEndCancelsTheRunningSampleAndCheck) {
  ASSERT_EQ(call("monitor.sample", sample(R"("uptime":true)")).str("event"), "result");
  const std::size_t threads = threadsOf(core_.pid());
  const std::vector<long> frozen = freeze();
  ASSERT_TRUE(core_.request("s", "monitor.sample", session() + sample(R"("uptime":true)")));
  // A sample and a check may run side by side in one session; only a second one of the same kind
  // is turned away.
  ASSERT_TRUE(core_.request("d", "diagnostic.run", session() + diagnostic("ping", "localhost", kSecond)));
  EXPECT_EQ(outcome("session.close", ""), "ok");
  auto s = core_.reply("s");
  auto d = core_.reply("d");
  // Thawing comes before the assertion because a failed ASSERT returns from the test, which would
  // leave the server's processes stopped.
  testpeer::Sshd::thaw(frozen);
  ASSERT_TRUE(s && d);
  EXPECT_EQ(s->str("message"), "coleta cancelada") << s->text;
  EXPECT_EQ(d->str("message"), "Diagnóstico SSH indisponível.") << d->text;
  // The test opened a single session, so nothing of its connection may be left on the server.
  EXPECT_TRUE(eventually([&] { return server_.sessionTree().empty(); }));
  EXPECT_TRUE(eventually([&] { return threadsOf(core_.pid()) < threads; }));  // the session's own are gone too
}

TEST_F(MonitorE2E, PingAndDnsOfLocalhostForReal) {
  Message ping = call("diagnostic.run", diagnostic("ping", "localhost"));
  ASSERT_EQ(ping.str("event"), "result") << ping.text;
  const json::Node* d = ping.get("diagnostic");
  EXPECT_EQ(keys(d), (std::vector<std::string>{"output", "success"}));
  // The three packets come from the "-c 3" argument that the call log confirms below.
  EXPECT_NE(member(d, "output")->string.find("3 packets transmitted, 3 received"), std::string::npos) << ping.text;
  EXPECT_TRUE(member(d, "success")->boolean);
  // Comparing the whole list also proves that the tool ran exactly once.
  EXPECT_EQ(tools_.calls("ping"), (std::vector<std::string>{"ping [-n] [-c] [3] [localhost]"}));

  Message dns = call("diagnostic.run", diagnostic("dns", "localhost", kSecond));
  ASSERT_EQ(dns.str("event"), "result") << dns.text;
  EXPECT_NE(member(dns.get("diagnostic"), "output")->string.find("127.0.0.1"), std::string::npos) << dns.text;
  EXPECT_TRUE(member(dns.get("diagnostic"), "success")->boolean);
  EXPECT_EQ(tools_.calls("getent"), (std::vector<std::string>{"getent [ahosts] [localhost]"}));
}

TEST_F(MonitorE2E, DiagnosticArgumentsOutputsAndRefusals) {
  // Targets the rules refuse never reach the server.
  for (const std::string& target : std::vector<std::string>{
           "-f", "a;reboot", "$(reboot)", "`reboot`", "a b", "a\nb", "'a'", "\"a\"", "a|b", "a&&b", "fe80::1%lo",
           "224.0.0.1", "0.0.0.0", "a..b", "a.b.", "host.123", "host.0x1f", std::string(64, 'a') + ".com", ""}) {
    // Among these are shell syntax, a leading dash that ping would read as an option, a scoped, a
    // multicast and an unspecified address, names with an empty or numeric last part, and a label
    // of 64 characters, one more than DNS allows.
    EXPECT_EQ(outcome("diagnostic.run", diagnostic("ping", target)), "Diagnóstico SSH indisponível.") << target;
  }
  // A lookup takes names only, whereas ping accepts the same address in the cases below.
  EXPECT_EQ(outcome("diagnostic.run", diagnostic("dns", "::1")), "Diagnóstico SSH indisponível.");
  EXPECT_EQ(outcome("diagnostic.run", diagnostic("trace", "localhost")), "Diagnóstico SSH indisponível.");
  EXPECT_EQ(outcome("diagnostic.run", diagnostic("ping", "localhost", "not-an-id")), "Diagnóstico SSH indisponível.");
  EXPECT_EQ(outcome("diagnostic.cancel", ",\"diagnosticID\":\"x\""), "Diagnóstico SSH indisponível.");
  EXPECT_EQ(outcome("diagnostic.run", diagnostic("ping", "localhost"), kSecond), "Diagnóstico SSH indisponível.");
  // The refusals share one text, so the reply alone cannot tell where a target was stopped. The
  // empty call logs show that no command was started.
  EXPECT_TRUE(tools_.calls("ping").empty());
  EXPECT_TRUE(tools_.calls("getent").empty());

  struct Case {
    std::string kind, target, out;
    int status;
    std::string want;  // the reply: "output|success", or the error text
    std::string argv;
  };
  // Holds both CRLF and LF line ends. The reply must have plain LF and no newline at the end. Exit
  // status 1 with text still counts as a result, with success false.
  const std::string stats =
      "PING 192.0.2.1 (192.0.2.1) 56(84) bytes of data.\r\n\r\n--- 192.0.2.1 ping statistics ---\n"
      "3 packets transmitted, 0 received, 100% packet loss\n";
  // The ::1 case loses its two-byte letter and its escape character, which leaves two blanks in a
  // row. 16384 bytes of output pass and 16385 are refused, not cut. Output that is empty or only
  // white space is refused as well.
  const std::vector<Case> cases = {
      {"ping", "192.0.2.1", stats, 1,
       "PING 192.0.2.1 (192.0.2.1) 56(84) bytes of data.\n\n--- 192.0.2.1 ping statistics ---\n"
       "3 packets transmitted, 0 received, 100% packet loss|false",
       "ping [-n] [-c] [3] [192.0.2.1]"},
      {"ping", "::1", "PING ::1 \xc3\xa9\x1b ok\n", 0, "PING ::1  ok|true", "ping [-6] [-n] [-c] [3] [::1]"},
      {"ping", "Host-1.Example.org", "x", 0, "x|true", "ping [-n] [-c] [3] [Host-1.Example.org]"},
      {"dns", "a.example", std::string(16384, 'x'), 0, std::string(16384, 'x') + "|true",
       "getent [ahosts] [a.example]"},
      {"dns", "b.example", std::string(16385, 'x'), 0, "Diagnóstico SSH indisponível.", "getent [ahosts] [b.example]"},
      {"dns", "c.example", std::string(20000, 'x'), 0, "Diagnóstico SSH indisponível.", "getent [ahosts] [c.example]"},
      {"dns", "d.example", " \r\n\t", 0, "Diagnóstico SSH indisponível.", "getent [ahosts] [d.example]"},
      {"dns", "e.example", "", 2, "Diagnóstico SSH indisponível.", "getent [ahosts] [e.example]"},
  };
  for (const auto& c : cases) {
    const std::string tool = c.kind == "ping" ? "ping" : "getent";
    tools_.answer(tool, c.out, c.status);
    Message m = call("diagnostic.run", diagnostic(c.kind, c.target));
    const json::Node* d = m.get("diagnostic");
    const std::string got = m.str("event") == "result"
                                ? member(d, "output")->string + "|" + (member(d, "success")->boolean ? "true" : "false")
                                : m.str("message");
    EXPECT_EQ(got, c.want) << c.target;
    // The log grows from case to case, so only the last entry belongs to this one.
    EXPECT_EQ(tools_.calls(tool).back(), c.argv);
  }
}

TEST_F(MonitorE2E, DiagnosticBusyCancelAndTenSecondBound) {
  ASSERT_EQ(call("monitor.sample", sample(R"("uptime":true)")).str("event"), "result");
  const std::size_t threads = threadsOf(core_.pid());
  std::vector<long> frozen = freeze();
  ASSERT_TRUE(core_.request("first", "diagnostic.run", session() + diagnostic("ping", "localhost")));
  // Refused because "first" is still running: the target and the ID are valid, and the same
  // request is accepted later.
  EXPECT_EQ(outcome("diagnostic.run", diagnostic("ping", "localhost", kSecond)), "Diagnóstico SSH indisponível.");
  EXPECT_EQ(outcome("diagnostic.cancel", ",\"diagnosticID\":\"" + kSecond + "\""), "ok");
  EXPECT_FALSE(core_.reply("first", 300ms));
  EXPECT_EQ(outcome("diagnostic.cancel", ",\"diagnosticID\":\"" + kFirst + "\""), "ok");
  auto first = core_.reply("first");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->str("message"), "Diagnóstico SSH indisponível.") << first->text;
  testpeer::Sshd::thaw(frozen);
  tools_.answer("ping", "pong\n");
  Message after;
  eventually([&] {  // the given-up check lets go once the server has caught up
    after = call("diagnostic.run", diagnostic("ping", "localhost"));
    return after.str("event") == "result";
  });
  EXPECT_EQ(member(after.get("diagnostic"), "output")->string, "pong") << after.text;

  frozen = freeze();
  Message m = call("diagnostic.run", diagnostic("ping", "localhost"));
  // Thawed as soon as the reply is in, so that the server can catch up while the thread count is
  // awaited below.
  testpeer::Sshd::thaw(frozen);
  // The timeout has a text of its own, so this check cannot be met by one of the general refusals
  // above.
  EXPECT_EQ(m.str("message"), "O diagnóstico SSH excedeu 10 segundos.") << m.text;
  EXPECT_TRUE(eventually([&] { return threadsOf(core_.pid()) <= threads; }));
}

}  // namespace
}  // namespace kv::e2e
