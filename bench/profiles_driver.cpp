// Drives the profile store benchmark. The same deterministic set of SSH profiles is produced two
// ways: as SQL for the sqlite3 command-line shell ("sql" mode), and as "profiles.import" requests
// sent to a running core over its framed stdin/stdout ("core" mode), which then also times
// "profiles.list" in full and page by page. Times run from the first byte of a request to the last
// byte of its reply; each case is repeated and every run's time is printed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The core running now; a failure or a stop signal takes it down too.
volatile pid_t gCore = -1;

// Uses only kill and _exit, both of which may be called from a signal handler. _exit runs no
// destructors, so the core has to be killed through gCore. The status follows the shell's rule:
// SIGTERM (15) ends the driver with 143.
extern "C" void onStop(int sig) {
  if (gCore > 0) ::kill(gCore, SIGKILL);
  ::_exit(128 + sig);
}

// std::exit does not unwind the stack, so a live CoreProcess on it is not destroyed; the core is
// killed and reaped here instead.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "profiles_driver: %s\n", what.c_str());
  if (gCore > 0) {
    ::kill(gCore, SIGKILL);
    ::waitpid(gCore, nullptr, 0);
  }
  std::exit(1);
}

// ---- the profile set ------------------------------------------------------------------------

struct Hop {
  std::string host, user, keyPath;
  int port = 22;
};

struct SSHProfile {
  std::string name, host, user, keyPath, workingDirectory, group;
  int port = 22;
  bool favorite = false;
  std::vector<Hop> hops;
};

// A xorshift generator whose whole state is one 64-bit word. The seed must not be zero, because
// zero shifts and xors to zero again and every draw would then be 0.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  template <std::size_t N>
  const char* pick(const char* const (&list)[N]) {
    // Takes exactly one draw, whatever the length of the list.
    return list[next() % N];
  }

 private:
  uint64_t s_;
};

// The full list of 10,000 must stay under the 4 MiB reply limit (about 419 bytes a profile as
// JSON), so the values are realistic but not long. Values are already in their stored form (trimmed, explicit port), so the rows sqlite3 gets are
// the rows the core writes.
std::vector<SSHProfile> makeProfiles(int n) {
  static const char* const envs[] = {"prod", "staging", "dev", "qa", "lab", "dr"};
  static const char* const roles[] = {"web", "db", "cache", "api", "worker", "ci", "mq", "search",
                                      "metrics", "storage", "auth", "gateway", "batch", "ldap"};
  static const char* const regions[] = {"eu1", "us1", "sa1", "ap1", "us2"};
  static const char* const users[] = {"deploy", "ubuntu", "admin", "ana", "joao", "root",
                                      "ops", "ec2-user", "maria.silva", "svc_backup"};
  static const char* const keys[] = {"~/.ssh/id_ed25519", "~/.ssh/id_rsa", "", "~/.ssh/ops_key"};
  static const char* const dirs[] = {"", "", "", "/srv/app", "/var/log", "/home/deploy/releases"};
  // All of these take the same arguments in the same order: string, string, int, string. For
  // number 7 they give "prod web 007 (eu1)", "prod-web-007.eu1" and "prod web #7 eu1"; a new style
  // has to accept the same four.
  static const char* const styles[] = {"%s %s %03d (%s)", "%s-%s-%03d.%s", "%s %s #%d %s"};
  // With a fixed seed, both modes build the same set, and a smaller set is the beginning of a
  // larger one. Adding, removing or moving a draw in the loop changes the profiles that follow.
  Rng rng(0x6b657374726c7661ULL);
  std::vector<SSHProfile> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* env = rng.pick(envs);
    const char* role = rng.pick(roles);
    const char* region = rng.pick(regions);
    const int num = static_cast<int>(rng.next() % 400) + 1;
    SSHProfile p;
    char buf[256];
    std::string envName = env;
    // Changes the copy only ("prod" becomes "Prod"); `env` stays lower case for the host, the
    // group and the hop below.
    if (rng.next() % 3 == 0) envName[0] = static_cast<char>(envName[0] - 'a' + 'A');  // mixed case
    std::snprintf(buf, sizeof buf, rng.pick(styles), envName.c_str(), role, num, region);
    p.name = buf;
    // Puts non-ASCII text at 0, 97, 194 and so on. It replaces a name already drawn, so the random
    // sequence is the same with or without it.
    if (i % 97 == 0) p.name = "Servidor de arquivos São Paulo " + std::to_string(i / 97);
    if (rng.next() % 5 == 0) {
      std::snprintf(buf, sizeof buf, "10.%d.%d.%d", static_cast<int>(rng.next() % 256),
                    static_cast<int>(rng.next() % 256), static_cast<int>(rng.next() % 254) + 1);
    } else {
      std::snprintf(buf, sizeof buf, "%s%03d.%s.%s.lan", role, num, region, env);
    }
    p.host = buf;
    p.user = rng.pick(users);
    const uint64_t portRoll = rng.next() % 10;
    // Rolls 0 to 7 give 22, 8 gives 2222 and 9 gives 22022: eight, one and one in ten.
    p.port = portRoll < 8 ? 22 : portRoll == 8 ? 2222 : 22022;
    p.keyPath = rng.pick(keys);
    p.workingDirectory = rng.pick(dirs);
    p.group = std::string(env) + "/" + region;
    p.favorite = i % 13 == 0;
    if (rng.next() % 10 == 0) {
      p.hops.push_back({std::string("bastion.") + region + "." + env + ".lan", "jump", "~/.ssh/id_ed25519", 22});
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Escapes only the quote and the backslash. Control characters pass through unescaped, so the
// values must hold none; UTF-8 bytes are copied as they are.
std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The route column as the core stores it: compact JSON, members in declared order.
std::string routeJSON(const std::vector<Hop>& hops) {
  std::string out = "[";
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const Hop& h = hops[i];
    // No comma before the first hop; a profile without hops gives "[]".
    if (i) out += ',';
    out += "{\"host\":" + jsonString(h.host) + ",\"user\":" + jsonString(h.user) +
           ",\"port\":" + std::to_string(h.port) + ",\"keyPath\":" + jsonString(h.keyPath) + "}";
  }
  return out + "]";
}

// The key "kind" occurs once per profile and not in its hops. runCore relies on one such key per
// profile when it counts the profiles in a reply.
std::string profileJSON(const SSHProfile& p) {
  return "{\"name\":" + jsonString(p.name) + ",\"kind\":\"ssh\",\"host\":" + jsonString(p.host) +
         ",\"user\":" + jsonString(p.user) + ",\"port\":" + std::to_string(p.port) +
         ",\"keyPath\":" + jsonString(p.keyPath) + ",\"workingDirectory\":" + jsonString(p.workingDirectory) +
         ",\"group\":" + jsonString(p.group) + ",\"favorite\":" + (p.favorite ? "true" : "false") +
         ",\"jumpHosts\":" + routeJSON(p.hops) + "}";
}

// Inside an SQL string literal only the single quote needs care, and it is doubled: it's becomes
// 'it''s'.
std::string sqlText(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string fakeID(Rng& rng) {
  static const char hex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
    id += hex[rng.next() % 16];
  }
  // Index 14 is the first digit of the third group (8 digits, a hyphen, 4 digits, a hyphen), where
  // a UUID holds its version. It is overwritten after the loop, so each ID still takes 32 draws.
  id[14] = '4';
  return id;
}

int writeSQL(int n, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  if (!out) die("cannot write " + path);
  // The IDs have a generator of their own, so drawing them does not disturb the profiles that the
  // two modes share.
  Rng ids(42);
  // One transaction around all rows; otherwise sqlite3 would commit after each INSERT and the time
  // would be mostly that of the commits.
  out << "BEGIN;\n";
  for (const SSHProfile& p : makeProfiles(n)) {
    // The values below match these 24 columns by position alone, so a column added here needs its
    // value at the same place. Those that do not apply to SSH get 0 or an empty string.
    out << "INSERT INTO profiles (id,name,kind,host,user,port,key_path,working_directory,serial_device,"
           "baud_rate,data_bits,stop_bits,parity,flow_control,profile_group,favorite,jump_hosts,serial_dtr,"
           "serial_rts,serial_identity,telnet_enter,rdp_size,rdp_clipboard,local_shell) VALUES ("
        << sqlText(fakeID(ids)) << ',' << sqlText(p.name) << ",'ssh'," << sqlText(p.host) << ','
        << sqlText(p.user) << ',' << p.port << ',' << sqlText(p.keyPath) << ',' << sqlText(p.workingDirectory)
        << ",'',0,0,0,'',''," << sqlText(p.group) << ',' << (p.favorite ? 1 : 0) << ',' << sqlText(routeJSON(p.hops))
        << ",0,0,'','','',0,'');\n";
  }
  out << "COMMIT;\n";
  return out.good() ? 0 : 1;
}

// ---- the core over its pipes ----------------------------------------------------------------

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Owns one core process and the driver's ends of its two pipes. A frame is a four-byte big-endian
// length, a type byte (1 for control) and the payload. Only one instance may live at a time, since
// gCore has room for a single pid.
class CoreProcess {
 public:
  CoreProcess(const std::string& core, const std::string& dataDir, const std::string& errPath) {
    int in[2], out[2];
    // Close-on-exec leaves the core with just the copies dup2 makes on 0, 1 and 2. If it inherited
    // the write end of its own input, closing in_ in stop() would not give it end of input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
    // Truncated at each start, so when several runs share this path the file holds the last run's
    // messages.
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) die("cannot open " + errPath);
    pid_ = ::fork();
    if (pid_ < 0) die("fork failed");
    // If exec fails the child leaves with 127, its pipe ends close, and the parent finds out at
    // its next read or write.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      ::execl(core.c_str(), core.c_str(), "--data-dir", dataDir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Set before any request is sent, so die and onStop can reach the core. The parent then drops
    // the child's pipe ends: while it held out[1] itself, a read would not see end of file when
    // the core exits.
    gCore = pid_;
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    in_ = in[1];
    out_ = out[0];
  }
  ~CoreProcess() { stop(); }
  pid_t pid() const { return pid_; }
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  void send(const std::string& json) {
    std::string frame(5, '\0');
    // The length counts the type byte as well: 299 bytes of JSON give 300, sent as 00 00 01 2c.
    const auto len = static_cast<uint32_t>(json.size() + 1);
    frame[0] = static_cast<char>(len >> 24);
    frame[1] = static_cast<char>(len >> 16);
    frame[2] = static_cast<char>(len >> 8);
    frame[3] = static_cast<char>(len);
    frame[4] = 1;
    frame += json;
    std::size_t done = 0;
    // An import request can be far larger than the pipe's buffer, so one write may take only part
    // of it; the loop goes on from there.
    while (done < frame.size()) {
      const ssize_t w = ::write(in_, frame.data() + done, frame.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) die("core closed its input");
      done += static_cast<std::size_t>(w);
    }
  }

  // The next control frame's payload.
  std::string readControl() {
    for (;;) {
      std::string header = readExactly(5);
      // Goes through unsigned char because a plain char may be signed: byte 0x90 would otherwise
      // widen to 0xffffff90 and spoil the length.
      const auto u = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(header[i])); };
      const uint32_t len = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
      // Zero leaves no room for the type byte, and len - 1 would wrap round to a huge size.
      if (len < 1) die("bad frame from core");
      std::string payload = readExactly(len - 1);
      // Frames of another type have been read in full by now and are dropped, which keeps the
      // stream at a frame boundary.
      if (header[4] == 1) return payload;
    }
  }

  // Sends a request and returns its reply; any reply other than a result ends the run.
  std::string call(const std::string& id, const std::string& op, const std::string& extra = "") {
    // `extra` is pasted in as it is, so it must be empty or begin with a comma.
    send("{\"version\":1,\"id\":\"" + id + "\",\"op\":\"" + op + "\"" + extra + "}");
    const std::string idKey = "\"id\":\"" + id + "\"";
    for (;;) {
      std::string reply = readControl();
      // Looks only at the start: a list reply can run to megabytes and holds profile data further
      // in. This needs the core to put "id" and "event" within the first 256 bytes.
      const std::string head = reply.substr(0, 256);
      if (head.find(idKey) == std::string::npos) continue;  // an event or another reply
      if (head.find("\"event\":\"result\"") == std::string::npos) die(op + " failed: " + reply.substr(0, 400));
      return reply;
    }
  }

  void stop() {
    // A second call does nothing, so the destructor may run after an explicit stop().
    if (pid_ <= 0) return;
    ::close(in_);  // end of input ends the core
    int st = 0;
    for (int i = 0; i < 500; ++i) {  // up to 5 s for an orderly exit
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(10000);
    }
    // Still running after the wait: kill it, then reap it with a blocking waitpid.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    // Cleared once the process is reaped, since the system may give its pid to another process
    // that a later die or onStop would then kill.
    gCore = -1;
    ::close(out_);
  }

 private:
  std::string readExactly(std::size_t n) {
    std::string buf(n, '\0');
    std::size_t done = 0;
    while (done < n) {
      const ssize_t r = ::read(out_, buf.data() + done, n - done);
      if (r < 0 && errno == EINTR) continue;
      // Zero is end of file: the core has exited or closed its output in the middle of the
      // exchange.
      if (r <= 0) die("core output ended");
      done += static_cast<std::size_t>(r);
    }
    return buf;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// A field of /proc/PID/status in KiB (VmHWM: the peak resident set, VmRSS: the resident set now).
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The field must start the line and include its colon. strtol skips the blanks and stops at
    // the unit, so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  // The process is gone or has no such field; the printed figure is then -1.
  return -1;
}

std::string memory(pid_t pid, const std::string& prefix = "") {
  return prefix + "peak_kib=" + std::to_string(statusKiB(pid, "VmHWM:")) + " " + prefix +
         "rss_kib=" + std::to_string(statusKiB(pid, "VmRSS:"));
}

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Counts matches that do not overlap. `what` must not be empty, or the search would stay at the
  // same place for ever.
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

// Empty when the key is missing from the first 256 bytes, which the paging loop takes as the last
// page.
std::optional<long> nextOffset(const std::string& reply) {
  const std::string key = "\"nextOffset\":";
  const auto at = reply.substr(0, 256).find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(reply.c_str() + at + key.size(), nullptr, 10);
}

// The first figure is the fastest run, then come all runs in the order they were made. `runs` must
// not be empty, as the minimum is dereferenced.
void printRuns(const char* label, const std::vector<double>& runs, const std::string& extra) {
  std::printf("%s %.6f", label, *std::min_element(runs.begin(), runs.end()));
  for (double r : runs) std::printf(" %.6f", r);
  std::printf(" %s\n", extra.c_str());
  std::fflush(stdout);
}

int runCore(const std::string& core, const std::string& work, int n, int reps, int pageLimit) {
  std::filesystem::create_directories(work);
  const auto profiles = makeProfiles(n);
  std::string list;
  for (const auto& p : profiles) list += (list.empty() ? "" : ",") + profileJSON(p);
  // Built once, ahead of the timers, so the cost of making the profiles' JSON is not in the import
  // times.
  const std::string importExtra = ",\"profiles\":[" + list + "]";
  // The closing comma keeps a count of 100 from matching 1000.
  const std::string expectCount = "\"count\":" + std::to_string(n) + ",";
  std::fprintf(stderr, "import request: %zu bytes\n", importExtra.size());

  std::vector<double> runs;
  std::string importMemory;
  for (int r = 0; r < reps; ++r) {
    // Each run imports into a directory of its own. The inner block ends the core before that
    // directory is removed.
    const std::string dir = work + "/import-" + std::to_string(r);
    {
      CoreProcess c(core, dir, work + "/core-import.err");
      c.call("warm", "workspace.get");  // started, database open
      const std::string before = memory(c.pid(), "before_");
      const auto t0 = Clock::now();
      const std::string reply = c.call("imp", "profiles.import", importExtra);
      runs.push_back(seconds(Clock::now() - t0));
      if (reply.find(expectCount) == std::string::npos) die("unexpected import reply: " + reply.substr(0, 200));
      // Profile ops run one after another: this one's answer means the import's own clean-up is done.
      c.call("settle", "workspace.get");
      // Overwritten by each run, so import_memory reports the last one.
      importMemory = before + " " + memory(c.pid());
    }
    std::filesystem::remove_all(dir);
  }
  printRuns("import", runs, "request_bytes=" + std::to_string(importExtra.size()));
  std::printf("import_memory %s\n", importMemory.c_str());

  const std::string dir = work + "/list";
  CoreProcess c(core, dir, work + "/core-list.err");
  c.call("imp", "profiles.import", importExtra);
  // An untimed first list, so the timed ones below do not include first-use costs.
  const std::string warm = c.call("warm", "profiles.list");
  if (countOf(warm, "\"kind\":") != static_cast<std::size_t>(n)) die("full list is short");

  runs.clear();
  std::size_t bytes = 0;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    const std::string reply = c.call("full", "profiles.list");
    // The clock stops before the profiles are counted, so the check is not part of the time.
    runs.push_back(seconds(Clock::now() - t0));
    bytes = reply.size();
    if (countOf(reply, "\"kind\":") != static_cast<std::size_t>(n)) die("full list is short");
  }
  printRuns("list_full", runs, "reply_bytes=" + std::to_string(bytes));

  runs.clear();
  int pages = 0;
  std::vector<double> pageTimes;
  for (int r = 0; r < reps; ++r) {
    std::size_t seen = 0;
    // Pages and bytes start again with each repetition and describe one pass, while pageTimes
    // gathers the pages of all repetitions.
    pages = 0;
    bytes = 0;
    long offset = 0;
    const auto t0 = Clock::now();
    for (;;) {
      const auto p0 = Clock::now();
      const std::string reply = c.call("page", "profiles.list",
                                       ",\"offset\":" + std::to_string(offset) + ",\"limit\":" + std::to_string(pageLimit));
      pageTimes.push_back(seconds(Clock::now() - p0));
      ++pages;
      bytes += reply.size();
      seen += countOf(reply, "\"kind\":");
      const auto next = nextOffset(reply);
      if (!next) break;
      // The next offset is the one the core names, not offset + pageLimit, so a page shorter than
      // the limit skips nothing.
      offset = *next;
    }
    // Covers the whole loop, with the counting and the search for the next offset, so it is a
    // little more than the sum of its page times.
    runs.push_back(seconds(Clock::now() - t0));
    if (seen != static_cast<std::size_t>(n)) die("paged list is short: " + std::to_string(seen));
  }
  printRuns("list_paged", runs, "pages=" + std::to_string(pages) + " reply_bytes=" + std::to_string(bytes));
  // The figures below are picked by position, so the times must be sorted: with 300 pages, index
  // 150 is the median, 296 (0.99 × 299, cut) the 99th percentile and the last one the maximum.
  std::sort(pageTimes.begin(), pageTimes.end());
  std::printf("page_times %.6f %.6f %.6f\n", pageTimes[pageTimes.size() / 2],
              pageTimes[static_cast<std::size_t>(0.99 * static_cast<double>(pageTimes.size() - 1))], pageTimes.back());
  c.call("settle", "workspace.get");
  // The same core did the import, so its peak covers that as well as the lists.
  std::printf("list_memory %s\n", memory(c.pid()).c_str());
  return 0;
}

}  // namespace

// The handlers are in place before any core starts. With SIGPIPE ignored, writing to a core that
// has died fails with an error that send() reports through die, instead of killing the driver
// silently.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGTERM, onStop);
  ::signal(SIGINT, onStop);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "sql") return writeSQL(std::stoi(args[1]), args[2]);
  if (args.size() == 6 && args[0] == "core") {
    return runCore(args[1], args[2], std::stoi(args[3]), std::stoi(args[4]), std::stoi(args[5]));
  }
  std::fprintf(stderr,
               "usage: %s sql COUNT OUT.sql\n"
               "       %s core CORE_BINARY WORK_DIR COUNT REPEATS PAGE_LIMIT\n",
               argv[0], argv[0]);
  return 2;
}
