// Real OpenSSH peers for tests, on loopback only: an sshd on a free port with its own host keys,
// authorized-keys directory, optional user CA and optional PAM service (for keyboard-interactive),
// client keys made by ssh-keygen, an ssh-agent, and throw-away users with passwords in a private
// account database. Everything is started by PID and stopped by that PID; every file, user and PAM
// service made here is removed again. Header-only so both the transport tests and the end-to-end
// tests can use it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kv::testpeer {

namespace fs = std::filesystem;

// Runs argv (absolute path first) with stdin from /dev/null; stdout (and stderr, merged) captured.
// The exit code, or -1 when it could not run.
inline int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
                      const std::vector<std::string>& extraEnv = {}) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore(extraEnv);
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);  // extras come first and win
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (output != nullptr) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& text, fs::perms perms = fs::perms(0600)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

inline std::string makeTempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// A free TCP port on 127.0.0.1 (closed again; the server binds it right after).
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A socket listening on 127.0.0.1 at a port the system chose, stored in `port`; -1 on failure.
inline int listenOnLoopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// True once 127.0.0.1:port sends an SSH banner.
inline bool sshBanner(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[8] = {};
    ok = ::recv(fd, buf, 7, MSG_WAITALL) == 7 && std::string(buf, 7) == "SSH-2.0";
  }
  ::close(fd);
  return ok;
}

inline long parentOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 1));
  char state;
  long ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

inline std::vector<long> childrenOf(long parent) {
  std::vector<long> out;
  for (const auto& ent : fs::directory_iterator("/proc")) {
    const std::string name = ent.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (parentOf(std::stol(name)) == parent) out.push_back(std::stol(name));
  }
  return out;
}

// A key pair made by ssh-keygen: `dir`/`name` and `dir`/`name`.pub.
inline std::string makeKey(const std::string& dir, const std::string& name, const std::string& type = "ed25519",
                           const std::string& passphrase = "") {
  const std::string path = dir + "/" + name;
  std::string out;
  if (runCommand({"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", name, "-f", path}, &out) != 0) {
    throw std::runtime_error("ssh-keygen failed: " + out);
  }
  return path;
}

// "SHA256:..." of a public key file, as ssh-keygen prints it.
inline std::string fingerprintOf(const std::string& pubPath) {
  std::string out;
  runCommand({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", pubPath}, &out);
  const auto start = out.find("SHA256:");
  if (start == std::string::npos) return "";
  return out.substr(start, out.find(' ', start) - start);
}

// The account database the test users live in: on first use this process enters a private mount
// namespace (so every sshd it starts later is in it too) whose /etc is an overlay of the real one
// with its changes kept in memory; the test users are written into the overlay's passwd, group,
// shadow and gshadow (and Sshd's PAM services into its pam.d). Nothing of it reaches the real /etc
// or any disk: a killed run leaves no account behind, and parallel runs, each with a namespace of
// its own, never see each other's. (An overlay of the whole directory, not a bind mount of each
// file: the machine's own user tools replace /etc/passwd by a rename, which would drop such a
// mount.)
class Accounts {
 public:
  // The database, with the calling thread inside its namespace.
  static Accounts& get() {
    static Accounts accounts;
    accounts.enter();
    return accounts;
  }
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // Adds the user `name` (uid and gid `id`, shell /bin/sh); `hash` is the shadow password field.
  void add(const std::string& name, uid_t id, const std::string& home, const std::string& hash) {
    std::lock_guard lock(mu_);
    const std::string days = std::to_string(std::time(nullptr) / 86400);
    const std::string ids = std::to_string(id);
    append("passwd", name + ":x:" + ids + ":" + ids + "::" + home + ":/bin/sh\n");
    append("group", name + ":x:" + ids + ":\n");
    append("shadow", name + ":" + hash + ":" + days + ":0:99999:7:::\n");
    append("gshadow", name + ":!::\n");
  }
  void remove(const std::string& name) {
    std::lock_guard lock(mu_);
    for (auto& [file, fd] : files_) {
      std::istringstream in(contents(fd));
      std::string kept, line;
      while (std::getline(in, line)) {
        if (!line.starts_with(name + ":")) kept += line + "\n";
      }
      rewrite(fd, kept);
    }
  }
  // True when `id` is nobody's uid or gid yet.
  bool idFree(uid_t id) {
    std::lock_guard lock(mu_);
    for (const char* file : {"passwd", "group"}) {
      std::istringstream in(contents(files_.at(file)));
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, pw, num;
        std::getline(fields, name, ':');
        std::getline(fields, pw, ':');
        std::getline(fields, num, ':');
        if (num == std::to_string(id)) return false;
      }
    }
    return true;
  }

 private:
  Accounts() {
    if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error("unshare(CLONE_NEWNS) failed (root needed)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      throw std::runtime_error("making / private failed");
    }
    const std::string dir = makeTempDir("kv-accounts");
    const bool mounted =
        ::mount("kv-accounts", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") == 0 &&
        ::mkdir((dir + "/upper").c_str(), 0755) == 0 && ::chmod((dir + "/upper").c_str(), 0755) == 0 &&
        ::mkdir((dir + "/work").c_str(), 0700) == 0 &&
        ::mount("kv-accounts", "/etc", "overlay", 0,
                ("lowerdir=/etc,upperdir=" + dir + "/upper,workdir=" + dir + "/work").c_str()) == 0;
    // The overlay keeps the memory file system alive without its mount point here.
    ::umount2(dir.c_str(), MNT_DETACH);
    ::rmdir(dir.c_str());
    if (!mounted) throw std::runtime_error("mounting a private /etc failed");
    for (const char* file : {"passwd", "group", "shadow", "gshadow"}) {
      // Opened for writing, the file is copied into the overlay: the descriptor reaches only that
      // copy, whichever namespace the writing thread is in.
      const std::string path = std::string("/etc/") + file;
      int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) throw std::runtime_error("opening the private " + path + " failed");
      files_[file] = fd;
    }
    ns_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (ns_ < 0) throw std::runtime_error("opening the mount namespace failed");
  }

  // A thread other than the first joins the namespace (it needs a filesystem context of its own).
  void enter() const {
    struct stat mine{}, ours{};
    if (::stat("/proc/thread-self/ns/mnt", &mine) == 0 && ::fstat(ns_, &ours) == 0 && mine.st_ino == ours.st_ino) {
      return;
    }
    if (::unshare(CLONE_FS) != 0 || ::setns(ns_, CLONE_NEWNS) != 0) {
      throw std::runtime_error("joining the test accounts' namespace failed");
    }
  }

  static std::string contents(int fd) {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }
  // In place, through the descriptor that reaches only the private copy.
  static void rewrite(int fd, const std::string& text) {
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("writing the test account database failed");
    }
  }
  // At the end, so that a server reading the file meanwhile sees every line that was there.
  void append(const char* file, const std::string& line) {
    const int fd = files_.at(file);
    const std::string text = contents(fd);
    const std::string add = (!text.empty() && text.back() != '\n' ? "\n" : "") + line;
    if (::pwrite(fd, add.data(), add.size(), static_cast<off_t>(text.size())) != static_cast<ssize_t>(add.size())) {
      throw std::runtime_error("writing the test account database failed");
    }
  }

  std::mutex mu_;
  std::map<std::string, int> files_;
  int ns_ = -1;
};

struct SshdOptions {
  std::vector<std::string> hostKeyTypes{"ed25519"};
  bool userCA = false;  // TrustedUserCAKeys with a CA of its own (ca() signs certificates)
  bool pam = false;     // UsePAM with a PAM service of its own: keyboard-interactive asks "Password:"
  std::string extraConfig{};
  // With any of these the server runs in a mount namespace of its own (so the machine never sees
  // them): files bind-mounted over others (source, target), and small tmpfs mounts on directories.
  std::vector<std::pair<std::string, std::string>> bindMounts{};
  std::vector<std::string> tmpfsMounts{};
};

class Sshd {
 public:
  explicit Sshd(SshdOptions opts = {}) : opts_(std::move(opts)) {
    Accounts::get();  // the server sees the test users, made before or after it
    dir_ = makeTempDir("kv-sshd");
    fs::create_directories(dir_ + "/authorized");
    fs::create_directories(dir_ + "/home");
    fs::create_directories("/run/sshd");
    for (const auto& type : opts_.hostKeyTypes) hostKeys_.push_back(makeKey(dir_, "host_" + type, type));
    if (opts_.userCA) ca_ = makeKey(dir_, "user_ca");
    std::string binary = "/usr/sbin/sshd";
    if (opts_.pam) {
      // sshd names its PAM service after argv[0]: a link of our own gets a service of our own.
      service_ = "sshd-kv" + std::to_string(::getpid()) + "-" + std::to_string(counter()++);
      binary = dir_ + "/" + service_;
      fs::create_symlink("/usr/sbin/sshd", binary);
      writeFile("/etc/pam.d/" + service_,
                "auth required pam_unix.so\naccount required pam_unix.so\nsession required pam_permit.so\n"
                "password required pam_deny.so\n",
                fs::perms(0644));
    }
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      port_ = freePort();
      writeConfig();
      launch(binary);
      if (!waitReady()) stopServer();
    }
    if (pid_ < 0) throw std::runtime_error("sshd did not start: " + readFile(dir_ + "/sshd.log"));
  }

  ~Sshd() {
    stopServer();
    if (!service_.empty()) {
      std::error_code ec;
      fs::remove("/etc/pam.d/" + service_, ec);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  const std::string& caKey() const { return ca_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Lets `pubKeyPath`'s key (or the CA, see userCA) in for `user`.
  void authorize(const std::string& user, const std::string& pubKeyPath) {
    std::ofstream(dir_ + "/authorized/" + user, std::ios::app) << readFile(pubKeyPath);
  }

  // authorize() for a user other than root: sshd reads the authorized keys as that user, so the
  // directories on the way must let it through.
  void authorizeAsUser(const std::string& user, const std::string& pubKeyPath) {
    authorize(user, pubKeyPath);
    std::filesystem::permissions(dir_, std::filesystem::perms(0711));
    std::filesystem::permissions(dir_ + "/authorized", std::filesystem::perms(0711));
    std::filesystem::permissions(dir_ + "/authorized/" + user, std::filesystem::perms(0644));
  }

  // The known_hosts line for this server's first host key as "[127.0.0.1]:port type base64".
  std::string knownHostsLine() const {
    std::istringstream pub(readFile(hostKeys_.front() + ".pub"));
    std::string type, blob;
    pub >> type >> blob;
    return "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + blob + "\n";
  }
  std::string fingerprint() const { return fingerprintOf(hostKeys_.front() + ".pub"); }

  // Signs `pubKeyPath` with the user CA: `identity`, principals, validity (ssh-keygen's -V form).
  std::string certify(const std::string& pubKeyPath, const std::string& principals,
                      const std::string& validity = "-5m:+1h") const {
    std::string out;
    std::vector<std::string> argv{"/usr/bin/ssh-keygen", "-q", "-s", ca_, "-I", "kv-test"};
    if (!principals.empty()) {
      argv.push_back("-n");
      argv.push_back(principals);
    }
    argv.insert(argv.end(), {"-V", validity, pubKeyPath});
    if (runCommand(argv, &out) != 0) throw std::runtime_error("ssh-keygen -s failed: " + out);
    const std::string base = pubKeyPath.substr(0, pubKeyPath.size() - 4);  // drop ".pub"
    return base + "-cert.pub";
  }

  // The per-connection processes: the listener's children.
  std::vector<long> sessionProcesses() const { return pid_ > 0 ? childrenOf(pid_) : std::vector<long>{}; }
  // Every process below the listener: the per-connection monitors first, then what they started.
  std::vector<long> sessionTree() const {
    std::vector<long> all = sessionProcesses();
    for (std::size_t i = 0; i < all.size(); ++i) {
      for (long child : childrenOf(all[i])) all.push_back(child);
    }
    return all;
  }
  // Stops (SIGSTOP) the processes below the per-connection monitors, so that requests sit unanswered
  // while the connections stay up, and returns them for thaw(): by the time they are thawed the
  // session may have ended and left them to init, out of the server's tree.
  std::vector<long> freezeBelowMonitors() const {
    const std::size_t monitors = sessionProcesses().size();
    const std::vector<long> all = sessionTree();
    std::vector<long> frozen(all.begin() + static_cast<std::ptrdiff_t>(std::min(monitors, all.size())), all.end());
    for (long pid : frozen) ::kill(static_cast<pid_t>(pid), SIGSTOP);
    return frozen;
  }
  static void thaw(const std::vector<long>& pids) {
    for (long pid : pids) ::kill(static_cast<pid_t>(pid), SIGCONT);
  }

  std::string log() const { return readFile(dir_ + "/sshd.log"); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }

  void writeConfig() {
    std::ostringstream c;
    c << opts_.extraConfig << "\n";  // first: sshd keeps the first value of a keyword
    c << "Port " << port_ << "\nListenAddress 127.0.0.1\n";
    for (const auto& k : hostKeys_) c << "HostKey " << k << "\n";
    c << "PidFile " << dir_ << "/sshd.pid\n"
      << "UsePAM " << (opts_.pam ? "yes" : "no") << "\n"
      << "PermitRootLogin yes\nPubkeyAuthentication yes\nPasswordAuthentication yes\n"
      << "KbdInteractiveAuthentication yes\n"
      << "AuthorizedKeysFile " << dir_ << "/authorized/%u\n"
      << "StrictModes no\nAllowTcpForwarding yes\nGatewayPorts no\n"
      << (opts_.extraConfig.find("Subsystem") == std::string::npos ? "Subsystem sftp internal-sftp\n" : "")
      << "MaxStartups 100\nMaxSessions 100\nLogLevel VERBOSE\n";
    if (!ca_.empty()) c << "TrustedUserCAKeys " << ca_ << ".pub\n";
    // Root's shells start from an empty home, not the machine's dotfiles: a start-up script that
    // takes a lock (and leaves it behind when a test kills the shell) would stall every later login.
    c << "Match User root\n  SetEnv HOME=" << dir_ << "/home\n";
    writeFile(dir_ + "/sshd_config", c.str());
  }

  void launch(const std::string& binary) {
    const std::string config = dir_ + "/sshd_config";
    const std::string log = dir_ + "/sshd.log";
    const pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      if (!opts_.bindMounts.empty() || !opts_.tmpfsMounts.empty()) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
          ::_exit(126);
        }
        for (const auto& [from, to] : opts_.bindMounts) {
          if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(126);
        }
        for (const auto& dir : opts_.tmpfsMounts) {
          if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) ::_exit(126);
        }
      }
      ::execl(binary.c_str(), binary.c_str(), "-D", "-f", config.c_str(), "-E", log.c_str(), nullptr);
      ::_exit(127);
    }
    pid_ = pid;
  }

  bool waitReady() {
    for (int i = 0; i < 500; ++i) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (sshBanner(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void stopServer() {
    if (pid_ <= 0) return;
    // What the connections left running (a frozen one among them) goes with the server.
    for (long pid : sessionTree()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  SshdOptions opts_;
  std::string dir_;
  std::vector<std::string> hostKeys_;
  std::string ca_;
  std::string service_;
  int port_ = -1;
  pid_t pid_ = -1;
};

// A user with a password in the private account database (see Accounts), its home in a temporary
// directory; both are removed on destruction.
class TestUser {
 public:
  explicit TestUser(const std::string& password) {
    Accounts& accounts = Accounts::get();
    name_ = "kvt" + std::to_string(::getpid()) + std::to_string(counter());
    // Ids of this process's own range: parallel runs never share one, so processes() sees only ours.
    for (int attempt = 0; attempt < 64 && uid_ == static_cast<uid_t>(-1); ++attempt) {
      const uid_t id = static_cast<uid_t>(2000000 + ::getpid() % 4000000 * 64 + counter()++ % 64);
      if (accounts.idFree(id) && ::getpwuid(id) == nullptr) uid_ = id;
    }
    if (uid_ == static_cast<uid_t>(-1)) throw std::runtime_error("no free uid for a test user");
    homeRoot_ = makeTempDir("kv-home");
    fs::permissions(homeRoot_, fs::perms(0755));
    const std::string home = homeRoot_ + "/" + name_;
    fs::create_directory(home);
    if (::chown(home.c_str(), uid_, uid_) != 0) throw std::runtime_error("chown of the test home failed");
    fs::permissions(home, fs::perms(0700));
    // No password at all is an empty field, not the hash of an empty password.
    std::string hash;
    if (!password.empty()) {
      const std::string input = homeRoot_ + "/pw";
      writeFile(input, password + "\n");
      const int rc = runCommand({"/usr/bin/openssl", "passwd", "-6", "-in", input}, &hash);
      fs::remove(input);
      if (rc != 0 || !hash.starts_with("$6$")) throw std::runtime_error("openssl passwd failed: " + hash);
      hash.erase(hash.find_last_not_of("\r\n") + 1);
    }
    accounts.add(name_, uid_, home, hash);
    created_ = true;
  }
  ~TestUser() {
    if (!created_) return;
    killProcesses();
    Accounts::get().remove(name_);
    std::error_code ec;
    fs::remove_all(homeRoot_, ec);
  }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }

  // The user's live processes (what its logins left running, such as a detached server).
  std::vector<long> processes() const {
    std::vector<long> out;
    const uid_t id = uid();
    for (const auto& ent : fs::directory_iterator("/proc")) {
      const std::string pid = ent.path().filename().string();
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream status(ent.path() / "status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        long real = -1;
        fields >> real;
        if (real == static_cast<long>(id)) {
          std::ifstream stat(ent.path() / "stat");
          std::string st;
          std::getline(stat, st);
          const auto close = st.rfind(')');
          if (close != std::string::npos && close + 2 < st.size() && st[close + 2] != 'Z') out.push_back(std::stol(pid));
        }
        break;
      }
    }
    return out;
  }
  void killProcesses() const {
    for (long pid : processes()) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string name_;
  uid_t uid_ = static_cast<uid_t>(-1);
  std::string homeRoot_;
  bool created_ = false;
};

// ssh-agent in the foreground on a socket of its own; keys added with ssh-add.
class Agent {
 public:
  Agent() {
    dir_ = makeTempDir("kv-agent");
    socket_ = dir_ + "/agent.sock";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execl("/usr/bin/ssh-agent", "ssh-agent", "-D", "-a", socket_.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Agent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  const std::string& socket() const { return socket_; }
  bool add(const std::string& keyPath) const {
    return runCommand({"/usr/bin/ssh-add", keyPath}, nullptr, {"SSH_AUTH_SOCK=" + socket_}) == 0;
  }

 private:
  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace kv::testpeer
