/*
 * Runs the command-line program as a child process and gathers what it prints, either over three
 * pipes in one call or under a pseudo-terminal that a test drives step by step. Both paths build
 * the argument array before fork, make the parent's reading ends non-blocking, then alternate a
 * short poll with a drain until the child ends or a deadline passes. PtyRun keeps its collected
 * output between calls, so typing, waiting and exit all feed the same buffers. The remaining
 * helpers give tests a scratch directory, process checks through /proc and a check of parsed
 * arguments.
 */
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kv::cli::test {
namespace {

// The pointers borrow the strings' own storage, so `args` must outlive the result and stay
// unchanged until execv; the closing null is what execv needs to find the end.
std::vector<char*> cArgs(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// Reads until nothing is ready, the end or an error, so `fd` must be non-blocking or this would
// hang on a quiet child.
void drain(int fd, std::string& into) {
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<std::size_t>(n));
}

// Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 137.
int exitCode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// The commands of these tests run in the direct mode (a core per command, their own child) unless
// a test asks for the shared core (ScopedEnv in mux_test.cpp).
[[maybe_unused]] const bool kDirect = [] { return ::setenv("KESTRELVANE_DIRECT", "1", 0) == 0; }();

}  // namespace

std::string cliPath() { return KV_CLI_PATH; }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kv-cli-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so `tmpl` holds the real path
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Taking the error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name, const std::string& content) const {
  const std::string p = path_ + "/" + name;
  // The temporary stream closes at the end of this statement, so the content is written before the
  // path is handed out.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

RunResult runCli(const std::vector<std::string>& args, const std::string& input, std::chrono::milliseconds timeout,
                 const std::string& program) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cargv = cArgs(argv);
  int in[2], out[2], err[2];
  // Close-on-exec drops the child's spare pipe ends; a leftover copy of in[1] would keep it from
  // seeing the end of its own input. The dup2 copies on 0, 1 and 2 don't carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  [[maybe_unused]] ssize_t w = ::write(in[1], input.data(), input.size());  // small: fits the pipe
  ::close(in[1]);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    ::poll(fds, 2, 20);
    // Draining on every round keeps a talkative child from blocking on a full pipe and never
    // exiting.
    drain(out[0], r.out);
    drain(err[0], r.err);
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      r.code = exitCode(st);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      break;
    }
  }
  // The pipes may still hold the last output.
  for (int i = 0; i < 50; ++i) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    // Ten quiet milliseconds end the wait, so a descendant still holding a pipe open can't stall
    // the test.
    if (::poll(fds, 2, 10) <= 0) break;
    drain(out[0], r.out);
    drain(err[0], r.err);
    if ((fds[0].revents & POLLHUP) && (fds[1].revents & POLLHUP)) break;
  }
  ::close(out[0]);
  ::close(err[0]);
  return r;
}

// `prefix` goes before the program's path, so its first element is what execv starts, without a
// PATH search. The parent keeps the slave side open, which lets modes() read the terminal after
// the child is gone. Standard error has its own pipe, apart from the terminal's output.
PtyRun::PtyRun(const std::vector<std::string>& args, int cols, int rows, const std::vector<std::string>& prefix) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  ::tcgetattr(slave_, &initial_);
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv = prefix;
  argv.push_back(cliPath());
  argv.insert(argv.end(), args.begin(), args.end());
  auto cargv = cArgs(argv);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setsid();
    ::ioctl(slave_, TIOCSCTTY, 0);
    ::dup2(slave_, 0);
    ::dup2(slave_, 1);
    ::dup2(err[1], 2);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(err[1]);
  err_ = err[0];
  ::fcntl(master_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

PtyRun::~PtyRun() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  for (int fd : {master_, slave_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

termios PtyRun::modes() const {
  termios t{};
  ::tcgetattr(slave_, &t);
  return t;
}

void PtyRun::type(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(master_, text.data(), text.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      // A full terminal queue may be waiting for its output to be read, so this drains before
      // trying the rest again.
      pump(5);
      continue;
    }
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PtyRun::pump(int timeoutMs) {
  pollfd fds[2] = {{master_, POLLIN, 0}, {err_, POLLIN, 0}};
  ::poll(fds, 2, timeoutMs);
  drain(master_, out_);
  drain(err_, errText_);
}

// Searches everything collected so far, so text from an earlier step matches too. The search comes
// before the deadline check, so the last pump's output still counts.
bool PtyRun::waitFor(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (out_.find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    pump(20);
  }
}

void PtyRun::resize(int cols, int rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(master_, TIOCSWINSZ, &ws);
  ::kill(pid_, SIGWINCH);
}

// The code is cached because a child can be reaped only once. A timeout returns -1 and leaves the
// child running for a later call or the destructor.
int PtyRun::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      code_ = exitCode(st);
      pump(0);
      return code_;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    pump(20);
  }
}

std::string PtyRun::err() {
  drain(err_, errText_);
  return errText_;
}

bool sameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

// Lists the children of the main thread; a process that is gone gives an empty list.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  pid_t c;
  while (f >> c) out.push_back(c);
  return out;
}

bool ended(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    // The name in parentheses may itself hold spaces or parentheses, so the last one is the
    // anchor: in "42 (sh) Z 1" it is at 6 and the state at 8. A zombie counts as ended.
    const auto close = stat.rfind(')');
    if (!f || close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(10000);
  }
}

// An empty `error` means the arguments must parse. Otherwise the text must match exactly, and the
// result is empty even when it does, so the caller moves on to its next case.
std::optional<Invocation> parseOrRefuse(const std::vector<std::string>& args, const std::string& error) {
  auto inv = parseArgs(args);
  if (!error.empty()) {
    EXPECT_FALSE(inv.ok());
    if (!inv.ok()) {
      EXPECT_EQ(inv.error().text(), error);
    }
    return std::nullopt;
  }
  EXPECT_TRUE(inv.ok()) << inv.error().text();
  if (!inv.ok()) return std::nullopt;
  return *inv;
}

}  // namespace kv::cli::test
