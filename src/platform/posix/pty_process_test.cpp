// The POSIX pseudo terminal with real programs: what the child gets, what it does not inherit,
// start failures and the end of the console.
#include "platform/pty_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

// Reads until `re` matches or the output ends; a read blocked forever fails the test by timeout of
// the whole binary, so only programs that end or print promptly are used.
std::string readUntil(PtyProcess& pty, const std::regex& re) {
  std::string out;
  char buf[4096];
  // Searches all the text so far, so a match may span two reads. The loop also stops at the end of
  // output or on an error, so callers must search the result again.
  while (!std::regex_search(out, re)) {
    auto n = pty.read(buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::string readAll(PtyProcess& pty) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = pty.read(buf);
    // An error ends the text just as the end of output does; what was read before it is still
    // returned.
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Starts the script under /bin/sh in "/". Without env the child inherits our environment; with it,
// the block replaces ours. A failure is recorded here and gives nullptr, so each test must assert
// the pointer before using it.
std::unique_ptr<PtyProcess> start(const std::string& script, std::optional<std::vector<Secret>> env = std::nullopt) {
  auto pty = openPty(80, 24);
  EXPECT_TRUE(pty.ok());
  if (!pty.ok()) return nullptr;
  auto st = (*pty)->start({{"/bin/sh", "-c", script}, "/", std::move(env)});
  EXPECT_TRUE(st.ok()) << st.error().text();
  return st.ok() ? std::move(*pty) : nullptr;
}

bool noChildren() {
  siginfo_t info{};
  // ECHILD means no child at all: a running one makes WNOHANG return 0, and a zombie is found but
  // left in place by WNOWAIT. A child left over from an earlier test would therefore fail later
  // checks too.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

TEST(PtyProcess, ChildHasTheTerminalAndNothingElseOfOurs) {
  // Stands for a descriptor that another part of the program left inheritable. Only the closing
  // done in the child before exec can keep it from ls.
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 0);
  // Without a controlling terminal the redirect from /dev/tty fails and the && chain prints
  // nothing more. The exec lets ls list its own descriptors with no shell in between.
  auto pty = start("true </dev/tty && echo ctty-ok && echo \"sh=$$ .\" && exec ls -l /proc/self/fd");
  ::close(leaked);
  ASSERT_TRUE(pty);
  const std::string out = readAll(*pty);
  EXPECT_NE(out.find("ctty-ok"), std::string::npos) << out;  // /dev/tty opens: it is our terminal
  std::smatch sh;
  ASSERT_TRUE(std::regex_search(out, sh, std::regex(R"(sh=(\d+) \.)"))) << out;

  std::set<int> fds;
  std::string term;
  const std::regex line(R"((\d+) -> (\S+))");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    const std::string target = (*it)[2];
    if (target.rfind("/proc/", 0) == 0) continue;  // ls reading the directory
    fds.insert(std::stoi((*it)[1]));
    // The first target becomes the reference; the other descriptors must point to the same
    // terminal.
    if (term.empty()) term = target;
    EXPECT_EQ(target, term) << out;
  }
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2})) << out;
  EXPECT_EQ(term.rfind("/dev/pts/", 0), 0u) << out;
  auto code = pty->wait();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0u);
}

TEST(PtyProcess, ProgramIsASessionLeader) {
  // The " ." after the number shows that all its digits have arrived, so a read cut off in the
  // middle of the pid can't match. The exec keeps the pid, so the number printed by the shell is
  // also that of sleep.
  auto pty = start("echo \"sh=$$ .\"; exec sleep 1000");
  ASSERT_TRUE(pty);
  std::smatch m;
  const std::string out = readUntil(*pty, std::regex(R"(sh=(\d+) \.)"));
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(sh=(\d+) \.)")));
  const pid_t pid = std::stoi(m[1]);
  EXPECT_EQ(::getsid(pid), pid);
  // killTree() signals the process group -pid, which reaches the program only if it leads its own
  // group.
  EXPECT_EQ(::getpgid(pid), pid);
  pty->killTree();
  auto code = pty->wait();
  ASSERT_TRUE(code.ok());
  // wait() reports death by signal as 128 plus the signal number: SIGKILL is 9, so 137.
  EXPECT_EQ(*code, 128u + SIGKILL);
  EXPECT_TRUE(noChildren());
}

TEST(PtyProcess, Environment) {
  const char* savedTerm = std::getenv("TERM");
  // Copied because the setenv calls below may invalidate the pointer from getenv. Afterwards
  // savedTerm only tells whether TERM was set.
  const std::string saved = savedTerm != nullptr ? savedTerm : "";
  ::setenv("KV_PTY_INHERITED", "yes", 1);

  // The fields in want are KV_PTY_INHERITED, TERM and FOO. A given block hides the inherited
  // variable, which is set in every case. An empty "TERM=" counts as missing: start() drops it and
  // adds xterm-256color.
  const struct {
    const char* name;
    std::optional<std::vector<Secret>> env;
    const char* term;  // TERM in our environment; nullptr: unset
    std::string want;
  } cases[] = {
      {"inherited, TERM kept", std::nullopt, "vt100", "[yes][vt100][]"},
      {"inherited, TERM missing", std::nullopt, nullptr, "[yes][xterm-256color][]"},
      {"block only", std::vector<Secret>{Secret("FOO=bar")}, "vt100", "[][xterm-256color][bar]"},
      {"block with TERM", std::vector<Secret>{Secret("TERM=screen"), Secret("FOO=x")}, nullptr, "[][screen][x]"},
      {"block with empty TERM", std::vector<Secret>{Secret("TERM=")}, nullptr, "[][xterm-256color][]"},
  };
  for (const auto& c : cases) {
    if (c.term != nullptr) {
      ::setenv("TERM", c.term, 1);
    } else {
      ::unsetenv("TERM");
    }
    // TERM must be changed before this call, since start() reads our environment when it runs.
    auto pty = start("echo \"env=[$KV_PTY_INHERITED][$TERM][$FOO] .\"", c.env);
    ASSERT_TRUE(pty) << c.name;
    const std::string out = readAll(*pty);
    EXPECT_NE(out.find("env=" + c.want + " ."), std::string::npos) << c.name << ": " << out;
    ASSERT_TRUE(pty->wait().ok());
  }
  ::unsetenv("KV_PTY_INHERITED");
  if (savedTerm != nullptr) {
    ::setenv("TERM", saved.c_str(), 1);
  } else {
    ::unsetenv("TERM");
  }
}

TEST(PtyProcess, SignalsStartAtTheirDefaults) {
  // The core blocks and ignores signals of its own; the program must not inherit that.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  // Blocked and ignored signals both survive fork and exec, so without the reset in the child they
  // would show up in the program.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign {}, oldPipe {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &oldPipe);

  auto pty = start("exec grep -E '^Sig(Blk|Ign)' /proc/self/status");
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  // start() returns success only once exec has closed the report pipe, so restoring our own state
  // here can't affect the result. It comes before the assertion so that a failure doesn't leave
  // this process changed.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(pty);
  const std::string out = readAll(*pty);
  // Each hex digit covers four signals, so sixteen zeros mean that none of 64 is blocked.
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
  ASSERT_TRUE(pty->wait().ok());
}

// The start of each message names the step that failed. /etc exists but is a directory, so execve
// refuses it with EACCES. The empty argv is turned down before any fork.
TEST(PtyProcess, FailedStartLeavesNoChild) {
  const struct {
    PtyCommand cmd;
    std::string want;
  } cases[] = {
      {{{"/bin/sh"}, "/nonexistent-kv-dir", std::nullopt}, "chdir /nonexistent-kv-dir: No such file or directory"},
      {{{"/nonexistent-kv-program"}, "/", std::nullopt}, "fork/exec /nonexistent-kv-program: No such file or directory"},
      {{{"/etc"}, "/", std::nullopt}, "fork/exec /etc: Permission denied"},
      {{{}, "/", std::nullopt}, "start: no program"},
  };
  for (const auto& c : cases) {
    auto pty = openPty(80, 24);
    ASSERT_TRUE(pty.ok());
    auto st = (*pty)->start(c.cmd);
    ASSERT_FALSE(st.ok()) << c.want;
    EXPECT_EQ(st.error().text(), c.want);
    // start() collects a child that failed before exec, so not even a zombie may remain.
    EXPECT_TRUE(noChildren()) << c.want;
  }
}

TEST(PtyProcess, EndedConsoleEndsOutputEvenWhenAnEscapeeHoldsIt) {
  // The background program leaves the session, so the tree kill cannot reach it, and it keeps the
  // terminal open: only the end of the console ends the output.
  auto pty = start("setsid sleep 1000 & echo \"esc=$! .\"");
  ASSERT_TRUE(pty);
  const std::string out = readUntil(*pty, std::regex(R"(esc=(\d+) \.)"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(esc=(\d+) \.)"))) << out;
  const pid_t escapee = std::stoi(m[1]);
  auto code = pty->wait();
  ASSERT_TRUE(code.ok());
  // This is the exit code of the shell, which ends right after echo; the background program
  // doesn't count.
  EXPECT_EQ(*code, 0u);
  pty->endConsole();
  readAll(*pty);  // returns
  // write() checks for the ended console before touching the terminal, so it gives kPtyClosed
  // although the escapee still holds the other end.
  auto w = pty->write(std::string_view("x"));
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().is(kPtyClosed));
  ::kill(escapee, SIGKILL);
  // If the escapee isn't our child, waitpid fails with ECHILD and the loop ends at once.
  while (::waitpid(escapee, nullptr, 0) < 0 && errno == EINTR) {
  }
}

TEST(PtyProcess, CloseOutputWakesABlockedRead) {
  auto pty = start("exec sleep 1000");
  ASSERT_TRUE(pty);
  std::thread closer([&] {
    // Gives read() time to block. If it starts late, it finds the output already closed and
    // returns 0 as well.
    std::this_thread::sleep_for(100ms);
    pty->closeOutput();
  });
  char buf[16];
  auto n = pty->read(buf);
  // Joined before the assertions, because destroying a joinable thread would terminate the whole
  // binary.
  closer.join();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  // Closing the output doesn't stop the program; without the kill, wait() would last as long as
  // the sleep.
  pty->killTree();
  ASSERT_TRUE(pty->wait().ok());
}

TEST(WindowsCommandLine, QuotesAsCommandLineToArgvSplits) {
  // Backslashes are special only before a quote. In x\"y the one backslash is doubled and the
  // quote gets its own, making three. A trailing backslash inside quotes is doubled so that it
  // doesn't escape the closing quote, while the one before a space stays single. An empty argument
  // needs "" or it would vanish.
  const struct {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{R"(C:\Windows\System32\cmd.exe)", "/D"}, R"(C:\Windows\System32\cmd.exe /D)"},
      {{R"(C:\Program Files\PowerShell\7\pwsh.exe)", "-NoLogo"}, R"("C:\Program Files\PowerShell\7\pwsh.exe" -NoLogo)"},
      {{"wsl.exe", "--cd", "~"}, "wsl.exe --cd ~"},
      {{"a", ""}, R"(a "")"},
      {{"a", "say \"hi\""}, R"(a "say \"hi\"")"},
      {{"a", R"(x\"y)"}, R"(a "x\\\"y")"},
      {{"a", R"(dir with\ )"}, R"(a "dir with\ ")"},
      {{"a", R"(C:\path with space\)"}, R"(a "C:\path with space\\")"},
      {{"a", R"(back\\slash)"}, R"(a back\\slash)"},
      {{"a", "tab\there"}, "a \"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsCommandLine(c.argv), c.want) << c.want;
}

}  // namespace
}  // namespace kv::platform
