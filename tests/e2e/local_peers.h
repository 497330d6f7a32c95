// Real peers besides sshd, shared by the end-to-end and the command-line tests (which drive the
// built programs from outside, so these start peers with fork and exec alone): a TCP server in a
// process group of its own (telnetd, or the socat that runs it), and socat joining two pseudo
// terminals. Each is started by the test and stopped by its PID (or its group's), never by name.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sshd.h"

namespace kv::testpeer {

// True when something accepts TCP connections on 127.0.0.1:port.
inline bool acceptsOnLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// argv (absolute path first) with /dev/null for stdio, in a process group of its own so that what
// it starts per connection goes with it; the constructor returns once 127.0.0.1:port accepts.
class ServerGroup {
 public:
  ServerGroup(std::vector<std::string> argv, int port) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd : {0, 1, 2}) ::dup2(null, fd);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    for (int i = 0; i < 200 && !acceptsOnLoopback(port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~ServerGroup() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int st;
    for (int i = 0; i < 200 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &st, WNOHANG);
  }
  ServerGroup(const ServerGroup&) = delete;
  ServerGroup& operator=(const ServerGroup&) = delete;

 private:
  pid_t pid_ = -1;
};

// socat joining two raw pseudo terminals, linked as a() and b() in a directory of its own (its
// diagnostics in socat.log there); stop() ends it, as a line that goes away.
class SocatPtyPair {
 public:
  SocatPtyPair() : dir_(makeTempDir("kv-pty")) {
    const std::string log = dir_ + "/socat.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) ::dup2(fd, 2);
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
      }
      ::execl("/usr/bin/socat", "socat", "-d", "-d", ("pty,raw,echo=0,link=" + a()).c_str(),
              ("pty,raw,echo=0,link=" + b()).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 1000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~SocatPtyPair() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SocatPtyPair(const SocatPtyPair&) = delete;
  SocatPtyPair& operator=(const SocatPtyPair&) = delete;

  bool ready() const { return pid_ > 0 && std::filesystem::exists(a()) && std::filesystem::exists(b()); }
  std::string a() const { return dir_ + "/ttyA"; }
  std::string b() const { return dir_ + "/ttyB"; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// An X server without a screen (Xvfb) on a display number it picks itself (-displayfd), local
// connections only; display() is ":N", or "" when Xvfb could not start. Stopped by its PID.
class Xvfb {
 public:
  Xvfb() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      for (int fd : {0, 1, 2}) ::dup2(null, fd);
      ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    // Xvfb writes the number and a newline once it accepts clients.
    while (::poll(&p, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace kv::testpeer
