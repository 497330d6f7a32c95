// POSIX pseudo terminal + process tree. The child is a session leader with the pty slave as its
// controlling terminal and as its only standard streams; everything else is closed before exec.
// Its tree is every process of that session (job-control shells put jobs in process groups of
// their own, so the leader's group alone is not enough): killTree() kills the leader's group at
// once, wait() sweeps the session through /proc before the leader is collected, while its pid still
// pins the session id against reuse.
#include "platform/pty_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "util/fdwait.h"

extern char** environ;

namespace kv::platform {

const Error kPtyClosed = Error::sentinel("io: read/write on closed pipe");

namespace {

constexpr const char* kDefaultTerm = "TERM=xterm-256color";

Error sysError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::system_category().message(err));
}

// What the child reports through the exec pipe when it fails before exec.
struct ChildFailure {
  int stage;  // 0: chdir, 1: exec, 2: terminal set-up
  int err;
};

bool hasTerm(const std::vector<const char*>& env) {
  for (const char* e : env) {
    if (std::strncmp(e, "TERM=", 5) == 0 && e[5] != '\0') return true;
  }
  return false;
}

// Kills every live process of session `sid` and its process group until a scan finds none.
// REQUIRES: the leader `sid` is not yet collected (its pid pins the session id).
void killSession(pid_t sid) {
  for (int round = 0; round < 200; ++round) {
    ::kill(-sid, SIGKILL);
    bool found = false;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return;
    while (const dirent* ent = ::readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(ent->d_name, &end, 10);
      if (end == ent->d_name || *end != '\0' || pid <= 0) continue;
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[512];
      const ssize_t n = ::read(fd, buf, sizeof buf - 1);
      ::close(fd);
      if (n <= 0) continue;
      buf[n] = '\0';
      // After the command name in parentheses: state ppid pgrp session ...
      const char* p = std::strrchr(buf, ')');
      char state = 0;
      long ppid = 0, pgrp = 0, session = 0;
      if (p == nullptr || std::sscanf(p + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) continue;
      if (session != sid || pid == sid || state == 'Z' || state == 'X') continue;
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      found = true;
    }
    ::closedir(dir);
    if (!found) return;
    // Killed processes take a moment to become zombies; new ones may have been forked meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class PosixPty final : public PtyProcess {
 public:
  PosixPty(UniqueFd master, UniqueFd slave) : master_(std::move(master)), slave_(std::move(slave)) {}

  ~PosixPty() override {
    std::lock_guard lock(mu_);
    if (pid_ > 0 && !reaped_) {
      killSession(pid_);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  bool wakersOk() const { return outWaker_.ok() && endWaker_.ok(); }

  Status start(const PtyCommand& cmd) override;

  Result<std::size_t> read(std::span<char> buf) override {
    if (buf.empty()) return std::size_t{0};
    for (;;) {
      if (outputClosed_.load()) return std::size_t{0};
      if (!consoleEnded_.load()) {
        auto ready = waitFd(master_.get(), false, &outWaker_, nullptr, -1);
        if (!ready.ok()) return ready.error();
        if (*ready == Ready::kWoken) continue;
      }
      const ssize_t n = ::read(master_.get(), buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return std::size_t{0};
      if (errno == EINTR) continue;
      // EIO: every slave is closed. EAGAIN after the console ended: nothing is left to drain.
      if (errno == EIO) return std::size_t{0};
      if (errno == EAGAIN) {
        if (consoleEnded_.load()) return std::size_t{0};
        continue;
      }
      return sysError("read", errno);
    }
  }

  Result<std::size_t> write(std::span<const char> data) override {
    if (data.empty()) return std::size_t{0};
    for (;;) {
      if (consoleEnded_.load()) return kPtyClosed;
      const ssize_t n = ::write(master_.get(), data.data(), data.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EIO) return kPtyClosed;
      if (n < 0 && errno != EAGAIN) return sysError("write", errno);
      auto ready = waitFd(master_.get(), true, &endWaker_, nullptr, -1);
      if (!ready.ok()) return ready.error();
      if (*ready == Ready::kError) return kPtyClosed;
    }
  }

  Status resize(int cols, int rows) override {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::ioctl(master_.get(), TIOCSWINSZ, &ws) < 0) return sysError("resize", errno);
    return okStatus();
  }

  Result<std::uint32_t> wait() override {
    siginfo_t info{};
    // WNOWAIT: the leader stays a zombie, so its pid (the session id) cannot be reused while the
    // rest of the session is swept.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      std::lock_guard lock(mu_);
      reaped_ = true;  // collected elsewhere: the pid is no longer ours to signal
      return sysError("wait", err);
    }
    std::lock_guard lock(mu_);
    killSession(pid_);
    int status = 0;
    int got;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (got < 0) return sysError("wait", errno);
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
    return std::uint32_t{1};
  }

  void killTree() override {
    // Held only by wait() and the destructor while they sweep the session: the tree is being
    // killed already, and this must not block (it runs in context hooks).
    std::unique_lock lock(mu_, std::try_to_lock);
    if (lock && pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
  }

  void closeOutput() override {
    outputClosed_.store(true);
    outWaker_.wake();
  }

  void endConsole() override {
    consoleEnded_.store(true);
    outWaker_.wake();
    endWaker_.wake();
    if (outputClosed_.load()) discardPending();
  }

 private:
  // Throws away output nobody will read (our side is closed); never blocks.
  void discardPending() {
    char buf[4096];
    for (int i = 0; i < 1024; ++i) {
      const ssize_t n = ::read(master_.get(), buf, sizeof buf);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  }

  UniqueFd master_;
  UniqueFd slave_;  // held until the child has it
  Waker outWaker_;  // closeOutput() or endConsole(): wakes read()
  Waker endWaker_;  // endConsole(): wakes write()
  std::atomic<bool> outputClosed_{false};
  std::atomic<bool> consoleEnded_{false};
  std::mutex mu_;  // guards pid_/reaped_ against signalling a collected (reusable) pid
  pid_t pid_ = -1;
  bool reaped_ = false;
};

[[noreturn]] void reportFailure(int report, int stage) {
  const ChildFailure f{stage, errno};
  ssize_t n;
  do {
    n = ::write(report, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// Only async-signal-safe calls from here to exec: the parent has other threads.
[[noreturn]] void runChild(int slave, int report, const char* program, char* const* argv, char* const* envp,
                           const char* dir, int maxFd) {
  // Keep the report pipe and the slave clear of the three standard descriptors about to be replaced.
  if (report <= 2) {
    report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (report < 0) ::_exit(127);
  }
  const auto fail = [report](int stage) { reportFailure(report, stage); };
  if (slave <= 2) {
    slave = ::fcntl(slave, F_DUPFD, 3);
    if (slave < 0) fail(2);
  }
  if (::setsid() < 0) fail(2);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) fail(2);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(slave, fd) < 0) fail(2);
  }
  // Nothing of ours but the three streams and the report pipe (close-on-exec) reaches the program.
  const bool closed = (report == 3 || ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u) == 0) &&
                      ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u) == 0;
  if (!closed) {
    for (int fd = 3; fd <= maxFd; ++fd) {
      if (fd != report) ::close(fd);
    }
  }
  if (::chdir(dir) < 0) fail(0);
  // Dispositions set to ignore and blocked signals survive exec; the program gets the defaults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (::sigaction(sig, &dfl, nullptr) == 0) continue;
    // The C library keeps a few real-time signals for itself and refuses to touch them, but an
    // "ignore" inherited from our own parent would still reach the program: reset it directly.
    struct {
      void (*handler)(int);
      unsigned long flags;
      void (*restorer)();
      unsigned long mask;
    } kernelDefault{SIG_DFL, 0, nullptr, 0};
    ::syscall(SYS_rt_sigaction, sig, &kernelDefault, nullptr, sizeof kernelDefault.mask);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, envp);
  reportFailure(report, 1);
}

Status PosixPty::start(const PtyCommand& cmd) {
  if (cmd.argv.empty() || pid_ > 0 || !slave_) return Error("start: no program");

  // Everything the child needs is made before fork: it may not allocate.
  std::vector<char*> argv;
  for (const std::string& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<const char*> env;
  if (cmd.environment) {
    for (const Secret& e : *cmd.environment) env.push_back(e.data());
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.push_back(*e);
  }
  if (!hasTerm(env)) {
    std::erase_if(env, [](const char* e) { return std::strncmp(e, "TERM=", 5) == 0; });
    env.push_back(kDefaultTerm);
  }
  env.push_back(nullptr);
  const long openMax = ::sysconf(_SC_OPEN_MAX);
  const int maxFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) < 0) return sysError("pipe", errno);
  UniqueFd reportRead(pipeFds[0]);
  UniqueFd reportWrite(pipeFds[1]);

  // The child must not run our signal handlers before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    runChild(slave_.get(), reportWrite.get(), argv[0], argv.data(), const_cast<char* const*>(env.data()),
             cmd.directory.c_str(), maxFd);
  }
  const int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return sysError("fork", forkErr);

  reportWrite.reset();
  slave_.reset();  // the child's copies are the only ones: the master sees EIO when they close
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(reportRead.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    std::lock_guard lock(mu_);
    pid_ = pid;
    return okStatus();
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof failure)) return Error("start: lost the child's report");
  switch (failure.stage) {
    case 0: return sysError("chdir " + cmd.directory, failure.err);
    case 1: return sysError("fork/exec " + cmd.argv[0], failure.err);
    default: return sysError("terminal set-up", failure.err);
  }
}

}  // namespace

Status checkPseudoConsoleSupport() { return okStatus(); }

Result<std::unique_ptr<PtyProcess>> openPty(int cols, int rows) {
  // posix_openpt + close-on-exec rather than openpty(): other threads start processes at any
  // time, and a pty end leaked into one of them would keep this terminal from ever hanging up.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return sysError("posix_openpt", errno);
  if (::grantpt(master.get()) < 0) return sysError("grantpt", errno);
  if (::unlockpt(master.get()) < 0) return sysError("unlockpt", errno);
  UniqueFd slave;
#ifdef TIOCGPTPEER
  slave.reset(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
#endif
  if (!slave) {
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0) return sysError("ptsname", errno);
    slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return sysError(std::string("open ") + name, errno);
  }
  termios tio{};
  if (::tcgetattr(slave.get(), &tio) == 0) {
    tio.c_iflag |= IUTF8;  // line editing erases whole UTF-8 characters
    ::tcsetattr(slave.get(), TCSANOW, &tio);
  }
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) < 0) return sysError("resize", errno);
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) < 0) return sysError("fcntl", errno);
  auto pty = std::make_unique<PosixPty>(std::move(master), std::move(slave));
  if (!pty->wakersOk()) return Error("wake-up descriptor unavailable");
  return std::unique_ptr<PtyProcess>(std::move(pty));
}

Result<std::string> homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int err = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (found == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0') {
    return err != 0 ? sysError("home directory", err) : Error("$HOME is not defined");
  }
  return std::string(pw.pw_dir);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> loginShell() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int err = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) return err != 0 ? sysError("login shell", err) : Error("login shell: unknown user");
  if (pw.pw_shell == nullptr || *pw.pw_shell == '\0') return std::string("/bin/sh");
  return std::string(pw.pw_shell);
}

std::string findOnPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty and relative entries would make the result depend on our working directory.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      candidate += '/';
      candidate += name;
      if (isRegularFile(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace kv::platform
