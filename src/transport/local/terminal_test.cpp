// Local shells in real pseudo terminals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/pty_process.h"
#include "transport/errors.h"
#include "transport/local/local.h"
#include "transport/local/test_procs.h"
#include "transport/open.h"

namespace kv::transport::local {
namespace {

using namespace std::chrono_literals;
using testing::alive;
using testing::eventually;

constexpr auto kLimit = 20s;  // liveness bound for anything a shell should do promptly

// Reads a connection on its own thread, as the host's reader task does, and keeps the output.
class Reader {
 public:
  explicit Reader(std::shared_ptr<Connection> conn) : conn_(std::move(conn)), thread_([this] { run(); }) {}
  ~Reader() {
    (void)conn_->Close();
    thread_.join();
  }

  Connection& conn() { return *conn_; }

  // True once the output holds `needle` (searched from `from` on).
  bool waitFor(const std::string& needle, std::size_t from = 0) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return out_.find(needle, from) != std::string::npos || end_; }) &&
           out_.find(needle, from) != std::string::npos;
  }

  // The first match of `re` in the output once there is one; "" on timeout or end.
  std::smatch waitForMatch(const std::regex& re) {
    std::unique_lock lock(mu_);
    std::smatch m;
    cv_.wait_for(lock, kLimit, [&] {
      copy_ = out_;
      return std::regex_search(copy_, m, re) || end_;
    });
    return m;
  }

  // Waits for the reader to stop; its final error.
  std::optional<Error> waitEnd() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kLimit, [&] { return end_.has_value(); });
    return end_;
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return out_.size();
  }

  std::string output() {
    std::lock_guard lock(mu_);
    return out_;
  }

  void send(std::string_view text) {
    auto n = conn_->Write(text);
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(*n, text.size());
  }

 private:
  void run() {
    char buf[16 * 1024];
    for (;;) {
      auto n = conn_->Read(buf);
      std::lock_guard lock(mu_);
      if (!n.ok()) {
        end_ = n.error();
        cv_.notify_all();
        return;
      }
      out_.append(buf, *n);
      cv_.notify_all();
    }
  }

  std::shared_ptr<Connection> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string copy_;  // the snapshot waitForMatch's results point into
  std::optional<Error> end_;
  std::thread thread_;
};

Config shellConfig(int64_t cols = 0, int64_t rows = 0) {
  Config c;
  c.kind = "local";
  c.localShell = "cmd";
  c.workingDirectory = "/";
  c.cols = cols;
  c.rows = rows;
  return c;
}

std::shared_ptr<Connection> openShell(const Config& config, const ContextPtr& ctx = Context::background()) {
  auto conn = Open(ctx, nullptr, config);
  EXPECT_TRUE(conn.ok()) << conn.error().text();
  return conn.ok() ? *conn : nullptr;
}

// Runs `cmd` in /bin/sh -c inside a terminal.
std::shared_ptr<Connection> runCommand(const std::string& cmd, std::optional<std::vector<Secret>> env = std::nullopt) {
  Config config;
  config.cols = 80;
  config.rows = 24;
  platform::PtyCommand pc{{"/bin/sh", "-c", cmd}, "/", std::move(env)};
  auto conn = startTerminal(Context::background(), pc, config);
  EXPECT_TRUE(conn.ok()) << conn.error().text();
  return conn.ok() ? *conn : nullptr;
}

// Marker output that the echo of the typed command cannot contain: "<tag>=<6*7>".
std::string marker(const std::string& tag) { return "echo " + tag + "=$((6*7))\n"; }
std::string markerOut(const std::string& tag) { return tag + "=42"; }

TEST(LocalShell, EchoesThroughTheTerminal) {
  auto conn = openShell(shellConfig(100, 30));
  ASSERT_TRUE(conn);
  Reader r(conn);
  r.send(marker("hi"));
  EXPECT_TRUE(r.waitFor(markerOut("hi"))) << r.output();
}

TEST(LocalShell, LoginShellStarts) {
  // The login shell reads the start-up files of $HOME; an empty one keeps the machine's own
  // (which may wait on locks other shells hold) out of the test.
  char home[] = "/tmp/kv-home-XXXXXX";
  ASSERT_NE(::mkdtemp(home), nullptr);
  struct RemoveAfter {  // declared before the reader, so it goes after the shell has ended
    const char* dir;
    ~RemoveAfter() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removeHome{home};
  const char* saved = std::getenv("HOME");
  const std::string savedHome = saved != nullptr ? saved : "";
  ::setenv("HOME", home, 1);
  Config c = shellConfig();
  c.localShell = "";
  auto conn = openShell(c);
  if (saved != nullptr) {
    ::setenv("HOME", savedHome.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(conn);
  Reader r(conn);
  r.send(marker("login"));
  EXPECT_TRUE(r.waitFor(markerOut("login"))) << r.output();
}

TEST(LocalShell, StartsInTheCleanedWorkingDirectory) {
  Config c = shellConfig();
  c.workingDirectory = "/usr/./bin/../lib//";
  auto conn = openShell(c);
  ASSERT_TRUE(conn);
  Reader r(conn);
  r.send("echo \"cwd=[$(pwd)]\"\n");
  EXPECT_TRUE(r.waitFor("cwd=[/usr/lib]")) << r.output();
}

TEST(LocalShell, SizeAtStartAndAfterResize) {
  auto conn = openShell(shellConfig());  // 0 x 0: 80 x 24
  ASSERT_TRUE(conn);
  Reader r(conn);
  r.send("echo \"size=[$(stty size)]\"\n");
  ASSERT_TRUE(r.waitFor("size=[24 80]")) << r.output();

  ASSERT_TRUE(conn->Resize(132, 43).ok());
  r.send("echo \"size2=[$(stty size)]\"\n");
  ASSERT_TRUE(r.waitFor("size2=[43 132]")) << r.output();

  // Out of range: refused, the size stays.
  for (const auto& [cols, rows] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 24}, {40000, 24}, {80, 0}, {80, 32768}, {-1, 5}, {int64_t{1} << 32, 24}}) {
    auto st = conn->Resize(cols, rows);
    ASSERT_FALSE(st.ok()) << cols << "x" << rows;
    EXPECT_EQ(st.error().text(), "dimensões inválidas para ConPTY");
  }
  r.send("echo \"size3=[$(stty size)]\"\n");
  ASSERT_TRUE(r.waitFor("size3=[43 132]")) << r.output();

  ASSERT_TRUE(conn->Resize(32767, 1).ok());
  r.send("echo \"size4=[$(stty size)]\"\n");
  EXPECT_TRUE(r.waitFor("size4=[1 32767]")) << r.output();
}

TEST(LocalShell, ExitStatusBecomesTheWaitResult) {
  const struct {
    const char* command;
    const char* want;  // nullptr: no error
  } cases[] = {
      {"exit 0\n", nullptr},
      {"exit 3\n", "terminal encerrado com código 3"},
      {"exit 255\n", "terminal encerrado com código 255"},
      {"kill -9 $$\n", "terminal encerrado com código 137"},
  };
  for (const auto& c : cases) {
    auto conn = openShell(shellConfig());
    ASSERT_TRUE(conn);
    Reader r(conn);
    r.send(c.command);
    auto end = r.waitEnd();
    ASSERT_TRUE(end.has_value()) << c.command;
    EXPECT_TRUE(end->is(kEOF)) << end->text();
    Status st = conn->Wait();
    if (c.want == nullptr) {
      EXPECT_TRUE(st.ok()) << c.command << st.error().text();
    } else {
      ASSERT_FALSE(st.ok()) << c.command;
      EXPECT_EQ(st.error().text(), c.want);
    }
    EXPECT_EQ(conn->Wait().ok(), st.ok());  // final, asked again

    // Ended: resizes and writes see a closed pipe.
    auto rs = conn->Resize(80, 24);
    ASSERT_FALSE(rs.ok());
    EXPECT_TRUE(rs.error().is(kClosedPipe));
    auto w = conn->Write(std::string_view("ls\n"));
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(w.error().is(kClosedPipe));
  }
}

TEST(LocalShell, OutputBeforeExitIsDeliveredInFull) {
  auto conn = runCommand("i=0; while [ $i -lt 3000 ]; do echo line$i; i=$((i+1)); done; echo END");
  ASSERT_TRUE(conn);
  Reader r(conn);
  auto end = r.waitEnd();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->is(kEOF)) << end->text();
  const std::string out = r.output();
  EXPECT_NE(out.find("line0\r\n"), std::string::npos);
  EXPECT_NE(out.find("line2999\r\nEND\r\n"), std::string::npos) << out.size();
  EXPECT_TRUE(conn->Wait().ok());
}

// Reads the shell's pid and a background job's pid, and finds its foreground child.
struct Tree {
  long shell = 0, background = 0, foreground = 0;
};

Tree startSleepers(Reader& r) {
  Tree t;
  r.send("sleep 1000 & echo \"bg=$! sh=$$ .\"; sleep 1000\n");
  auto m = r.waitForMatch(std::regex(R"(bg=(\d+) sh=(\d+) \.)"));
  if (m.empty()) return t;
  t.background = std::stol(m[1]);
  t.shell = std::stol(m[2]);
  eventually([&] {
    auto kids = testing::processesWhere([&](const testing::ProcStat& st) {
      return st.ppid == t.shell && st.comm == "sleep";
    });
    for (long k : kids) {
      if (k != t.background) t.foreground = k;
    }
    return t.foreground != 0;
  });
  return t;
}

TEST(LocalShell, CloseKillsTheWholeTree) {
  auto conn = openShell(shellConfig());
  ASSERT_TRUE(conn);
  Reader r(conn);
  const Tree t = startSleepers(r);
  ASSERT_NE(t.background, 0) << r.output();
  ASSERT_NE(t.foreground, 0);
  ASSERT_TRUE(alive(t.shell) && alive(t.background) && alive(t.foreground));

  EXPECT_TRUE(conn->Close().ok());
  for (long pid : {t.shell, t.background, t.foreground}) {
    EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
  }
  auto end = r.waitEnd();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->is(kEOF));
  auto w = conn->Write(std::string_view("x"));
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().is(kClosedPipe));
  (void)conn->Wait();  // returns
  EXPECT_TRUE(conn->Close().ok());  // again
}

TEST(LocalShell, ExitEndsWhatTheShellLeftRunning) {
  auto conn = openShell(shellConfig());
  ASSERT_TRUE(conn);
  Reader r(conn);
  r.send("sleep 1000 & echo \"bg=$! .\"\n");
  auto m = r.waitForMatch(std::regex(R"(bg=(\d+) \.)"));
  ASSERT_FALSE(m.empty()) << r.output();
  const long bg = std::stol(m[1]);
  ASSERT_TRUE(alive(bg));
  r.send("exit 0\n");
  EXPECT_TRUE(conn->Wait().ok());
  EXPECT_TRUE(eventually([&] { return !alive(bg); }));
}

TEST(LocalShell, CancelledContextClosesTheConnection) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto conn = openShell(shellConfig(), ctx);
  ASSERT_TRUE(conn);
  Reader r(conn);
  const Tree t = startSleepers(r);
  ASSERT_NE(t.background, 0) << r.output();
  cancel();
  auto end = r.waitEnd();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->is(kEOF));
  auto waited = std::async(std::launch::async, [c = conn] { return c->Wait(); });
  EXPECT_EQ(waited.wait_for(kLimit), std::future_status::ready);
  for (long pid : {t.shell, t.background, t.foreground}) {
    EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
  }
}

TEST(LocalShell, CloseUnblocksReadWriteAndWait) {
  // The program reads nothing: input backs up until Write blocks.
  auto conn = runCommand("stty raw -echo; exec sleep 1000");
  ASSERT_TRUE(conn);
  auto reading = std::async(std::launch::async, [&] {
    char buf[256];
    for (;;) {
      auto n = conn->Read(buf);
      if (!n.ok()) return n.error();
    }
  });
  auto writing = std::async(std::launch::async, [&] {
    const std::string chunk(64 * 1024, 'x');
    for (;;) {
      auto n = conn->Write(chunk);
      if (!n.ok()) return n.error();
    }
  });
  auto waiting = std::async(std::launch::async, [&] { return conn->Wait(); });
  // Let all three block, then close from several threads at once.
  std::this_thread::sleep_for(200ms);
  std::vector<std::future<Status>> closers;
  for (int i = 0; i < 4; ++i) closers.push_back(std::async(std::launch::async, [&] { return conn->Close(); }));
  for (auto& c : closers) {
    ASSERT_EQ(c.wait_for(kLimit), std::future_status::ready);
    EXPECT_TRUE(c.get().ok());
  }
  ASSERT_EQ(reading.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(reading.get().is(kEOF));
  ASSERT_EQ(writing.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(writing.get().is(kClosedPipe));
  ASSERT_EQ(waiting.wait_for(kLimit), std::future_status::ready);
}

TEST(LocalShell, OutputAfterCloseIsDiscarded) {
  // Floods the terminal while nobody reads; Close must not hang on it.
  auto conn = runCommand("while :; do echo flood flood flood flood flood; done");
  ASSERT_TRUE(conn);
  std::this_thread::sleep_for(100ms);
  auto closing = std::async(std::launch::async, [&] { return conn->Close(); });
  ASSERT_EQ(closing.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(closing.get().ok());
  char buf[64];
  auto n = conn->Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().is(kEOF));
}

TEST(LocalShell, DroppingTheConnectionEndsTheProgram) {
  long pid = 0;
  {
    auto conn = openShell(shellConfig());
    ASSERT_TRUE(conn);
    Reader r(conn);
    r.send("echo \"sh=$$ .\"\n");
    auto m = r.waitForMatch(std::regex(R"(sh=(\d+) \.)"));
    ASSERT_FALSE(m.empty());
    pid = std::stol(m[1]);
  }
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  EXPECT_TRUE(testing::ourChildren().empty());
}

TEST(LocalShell, FilesIsTheSharedNoSFTPError) {
  auto conn = openShell(shellConfig());
  ASSERT_TRUE(conn);
  auto files = conn->Files();
  ASSERT_FALSE(files.ok());
  EXPECT_TRUE(files.error().is(kNoSFTPChannel));
  EXPECT_EQ(files.error().text(), "this session has no SFTP channel");
  EXPECT_EQ(capability<VerifiedHostKeysProvider>(*conn), nullptr);
  EXPECT_EQ(capability<LocalForwarder>(*conn), nullptr);
  (void)conn->Close();
}

TEST(LocalShell, FailedOpenLeavesNothingRunning) {
  const struct {
    std::string shell, dir, want;
  } cases[] = {
      {"cmd", "/nonexistent-kv-dir", "iniciar terminal: chdir /nonexistent-kv-dir: No such file or directory"},
      {"cmd", "tmp", "o diretório inicial requer um caminho absoluto do Windows"},
      {"bash", "/", "shell local inválido"},
      {"wsl", "/", "shell wsl indisponível neste computador"},
  };
  for (const auto& c : cases) {
    Config cfg = shellConfig();
    cfg.localShell = c.shell;
    cfg.workingDirectory = c.dir;
    auto conn = Open(Context::background(), nullptr, cfg);
    ASSERT_FALSE(conn.ok()) << c.shell << " " << c.dir;
    EXPECT_EQ(conn.error().text(), c.want);
    EXPECT_TRUE(testing::ourChildren().empty()) << c.want;
  }
  // A program that cannot be run.
  Config config;
  config.cols = 80;
  config.rows = 24;
  auto conn = startTerminal(Context::background(), {{"/nonexistent-kv-program"}, "/", std::nullopt}, config);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text(), "iniciar terminal: fork/exec /nonexistent-kv-program: No such file or directory");
  EXPECT_TRUE(testing::ourChildren().empty());
}

TEST(LocalShell, PowerShellNeedsPwshOnThePath) {
  if (!platform::findOnPath("pwsh").empty()) GTEST_SKIP() << "pwsh is installed here";
  for (const char* shell : {"pwsh", "powershell"}) {
    Config cfg = shellConfig();
    cfg.localShell = shell;
    auto conn = Open(Context::background(), nullptr, cfg);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().text(), "shell pwsh indisponível neste computador");
  }
}

}  // namespace
}  // namespace kv::transport::local
