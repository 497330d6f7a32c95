// The front end's OS layer over descriptors, poll(), termios and fork/exec.
#include "cli/sys/sys.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kv::cli::sys {
namespace {

Error sysError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

}  // namespace

Handle stdIn() { return 0; }
Handle stdOut() { return 1; }
Handle stdErr() { return 2; }
bool isTerminal(Handle h) { return ::isatty(h) != 0; }

long readSome(Handle h, void* buf, std::size_t n) { return static_cast<long>(::read(h, buf, n)); }
long writeSome(Handle h, const void* buf, std::size_t n) { return static_cast<long>(::write(h, buf, n)); }
bool interrupted() { return errno == EINTR; }
bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
std::string errorText() { return std::strerror(errno); }

int poll(PollItem* items, std::size_t count, int timeoutMs) {
  pollfd fds[8];
  if (count > sizeof fds / sizeof fds[0]) {
    errno = EINVAL;
    return -1;
  }
  for (std::size_t i = 0; i < count; ++i) {
    fds[i].fd = items[i].fd;
    fds[i].events =
        static_cast<short>(((items[i].events & kIn) ? POLLIN : 0) | ((items[i].events & kOut) ? POLLOUT : 0));
    fds[i].revents = 0;
  }
  const int r = ::poll(count > 0 ? fds : nullptr, count, timeoutMs);
  for (std::size_t i = 0; i < count; ++i) {
    const short got = r > 0 ? fds[i].revents : 0;
    items[i].revents =
        static_cast<short>(((got & POLLIN) ? kIn : 0) | ((got & POLLOUT) ? kOut : 0) | ((got & POLLERR) ? kErr : 0) |
                           ((got & POLLHUP) ? kHup : 0) | ((got & POLLNVAL) ? kInvalid : 0));
  }
  return r;
}

bool randomBytes(void* buf, std::size_t n) {
  auto* b = static_cast<unsigned char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(b + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

std::int64_t utcSeconds(std::tm& tm) { return static_cast<std::int64_t>(::timegm(&tm)); }
std::uint64_t processId() { return static_cast<std::uint64_t>(::getpid()); }
bool sharedCoreAvailable() { return true; }
const char* defaultEditor() { return "vi"; }

struct LineMode::Saved {
  int fd;
  termios modes;
};

LineMode::LineMode(Handle fd, bool echo) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return;
  saved_.reset(new Saved{fd, saved});
  termios t = saved;
  t.c_lflag |= ICANON | ISIG;
  t.c_iflag |= ICRNL;
  t.c_oflag |= OPOST | ONLCR;
  if (echo) {
    t.c_lflag |= ECHO;
  } else {
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ECHONL;  // the newline still shows, so the next output starts on its own line
  }
  ::tcsetattr(fd, TCSAFLUSH, &t);
}

LineMode::~LineMode() {
  if (!saved_) return;
  while (::tcsetattr(saved_->fd, TCSADRAIN, &saved_->modes) != 0 && errno == EINTR) {
  }
}

std::unique_ptr<ControllingTerminal> ControllingTerminal::open() {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<ControllingTerminal>(new ControllingTerminal(fd, fd));
}

ControllingTerminal::~ControllingTerminal() { ::close(in_); }

Utf8Console::Utf8Console() = default;
Utf8Console::~Utf8Console() = default;

bool carriageReturnEndsALine() { return false; }

void stopLikeCtrlZ() { ::raise(SIGTSTP); }

Result<std::string> makeScratchDirectory(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return sysError("criar o diretório temporário " + tmpl);
  return tmpl;
}

Status writeNewPrivateFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("abrir " + path);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const Error e = sysError("escrever " + path);
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return sysError("fechar " + path);
  return okStatus();
}

Result<std::string> readFileNoFollow(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return sysError("abrir " + path);
  std::string out(limit, '\0');
  std::size_t have = 0;
  while (have < out.size()) {
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const Error e = sysError("ler " + path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

FileStamp stampOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return FileStamp{true,
                   static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

std::vector<std::string> editorArgv(const std::string& cmd, const std::string& file) {
  return {"/bin/sh", "-c", cmd + " \"$@\"", cmd, file};
}

namespace {

// Ignores interrupt and quit while the editor has the terminal (as system() does); the editor
// itself gets the default dispositions.
class EditorSignals {
 public:
  EditorSignals() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ign, &int_);
    ::sigaction(SIGQUIT, &ign, &quit_);
  }
  ~EditorSignals() {
    ::sigaction(SIGINT, &int_, nullptr);
    ::sigaction(SIGQUIT, &quit_, nullptr);
  }
  EditorSignals(const EditorSignals&) = delete;
  EditorSignals& operator=(const EditorSignals&) = delete;

 private:
  struct sigaction int_ {
  }, quit_{};
};

}  // namespace

Result<int> runOnTerminal(const std::vector<std::string>& argv, const std::function<void()>& tick) {
  EditorSignals quiet;
  const pid_t pid = ::fork();
  if (pid < 0) return sysError("iniciar o editor");
  if (pid == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGWINCH, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) return sysError("aguardar o editor");
    ::poll(nullptr, 0, 200);
    if (tick) tick();
  }
}

Status applyLocalMode(const std::string& path, std::uint32_t mode, std::optional<std::int64_t> modified) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error(std::strerror(errno));
  struct stat st {};
  Status result = okStatus();
  if (::fstat(fd, &st) != 0) {
    result = Error(std::strerror(errno));
  } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    result = Error("não é arquivo regular nem pasta");
  } else if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) {
    result = Error(std::strerror(errno));
  } else if (modified) {
    // The access time is not known: it stays as it is.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*modified), 0}};
    if (::futimens(fd, times) != 0) result = Error(std::strerror(errno));
  }
  ::close(fd);
  return result;
}

Status replaceFile(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Error("criar " + tmp + ": " + std::strerror(errno));
  std::string_view rest(bytes);
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error("gravar " + tmp + ": " + std::strerror(e));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Error("gravar " + path + ": " + std::strerror(e));
  }
  return okStatus();
}

Status makePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return okStatus();
  return errno == EEXIST ? Error("destino local já existe") : Error(std::strerror(errno));
}

Result<std::uint32_t> permissionBits(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return Error(std::strerror(errno));
  return static_cast<std::uint32_t>(st.st_mode & 07777);
}

Result<std::optional<std::uint64_t>> regularFileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::uint64_t>();
    return Error(path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::vector<std::string>> expandPattern(const std::string& pattern) {
  glob_t g{};
  const int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  struct Free {
    glob_t& g;
    ~Free() { ::globfree(&g); }
  } freeOnReturn{g};
  std::vector<std::string> out;
  if (rc == GLOB_NOMATCH) return out;
  if (rc != 0) return std::nullopt;
  for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  return out;
}

Account currentAccount() {
  Account a;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    a.name = pw.pw_name;
    if (pw.pw_dir != nullptr) a.home = pw.pw_dir;
  }
  return a;
}

std::unique_ptr<HeldFile> HeldFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  return std::unique_ptr<HeldFile>(new HeldFile(fd));
}

HeldFile::~HeldFile() { ::close(h_); }

std::string HeldFile::bytesFrom(std::size_t offset) {
  std::string late;
  struct stat st {};
  if (::fstat(h_, &st) == 0 && static_cast<std::size_t>(st.st_size) > offset) {
    late.resize(static_cast<std::size_t>(st.st_size) - offset);
    const ssize_t n = ::pread(h_, late.data(), late.size(), static_cast<off_t>(offset));
    late.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return late;
}

}  // namespace kv::cli::sys
