// TigerVNC Xvnc as a test peer: a display of its own (chosen by the server through -displayfd), a
// loopback port, a security-type list, and the test CA with server certificates for the TLS types.
// Stopped by its PID.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "local_peers.h"
#include "sshd.h"

namespace kv::testpeer {

// The test CA and two server certificates: one for localhost and 127.0.0.1, one for another name.
// Made once per test process in a directory removed at exit.
struct VncCerts {
  std::string dir, ca, cert, key, otherCert, otherKey, passwd;
  static const VncCerts& get() {
    static VncCerts c = make();
    return c;
  }

 private:
  static VncCerts make() {
    VncCerts c;
    c.dir = makeTempDir("kv-vnc-certs");
    static struct Remove {
      std::string d;
      ~Remove() {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    } remove{c.dir};
    const std::string script =
        "set -e; cd '" + c.dir +
        "'\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj '/CN=Test CA' "
        "-addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null\n"
        "for n in server:DNS:localhost,IP:127.0.0.1 other:DNS:other.example; do f=${n%%:*}; san=${n#*:}\n"
        "openssl req -newkey rsa:2048 -nodes -keyout $f.key -out $f.csr -subj /CN=$f 2>/dev/null\n"
        "printf 'subjectAltName=%s\\nbasicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature,keyEncipherment\\n"
        "extendedKeyUsage=serverAuth\\n' $san >$f.ext\n"
        "openssl x509 -req -in $f.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -sha256 -extfile $f.ext -out $f.pem "
        "2>/dev/null\n"
        "done\n"
        "echo vncpass1 | vncpasswd -f > passwd; chmod 600 passwd\n";
    std::string out;
    if (runCommand({"/bin/sh", "-c", script}, &out) != 0) throw std::runtime_error("test certificates: " + out);
    c.ca = c.dir + "/ca.pem";
    c.cert = c.dir + "/server.pem";
    c.key = c.dir + "/server.key";
    c.otherCert = c.dir + "/other.pem";
    c.otherKey = c.dir + "/other.key";
    c.passwd = c.dir + "/passwd";
    return c;
  }
};

inline constexpr const char* kVncPassword = "vncpass1";

class Xvnc {
 public:
  // `types` for -SecurityTypes; `otherName` serves the certificate for another name.
  explicit Xvnc(const std::string& types, bool otherName = false, const std::string& geometry = "320x240") {
    const VncCerts& c = VncCerts::get();
    port_ = freePort();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {"/usr/bin/Xvnc", "-displayfd", "3", "-geometry", geometry, "-depth", "24",
                                     "-rfbport", std::to_string(port_), "-interface", "127.0.0.1", "-nolisten", "tcp",
                                     "-UseBlacklist=0", "-SecurityTypes", types, "-PasswordFile", c.passwd,
                                     "-X509Cert", otherName ? c.otherCert : c.cert, "-X509Key", otherName ? c.otherKey : c.key};
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::dup2(fds[1], 3);  // dup2 clears close-on-exec
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string num;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') num.push_back(ch);
    ::close(fds[0]);
    if (num.empty()) throw std::runtime_error("Xvnc did not start");
    display_ = ":" + num;
    for (int i = 0; i < 400 && !acceptsOnLoopback(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Xvnc() {
    for (pid_t p : clients_) {
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Xvnc(const Xvnc&) = delete;
  Xvnc& operator=(const Xvnc&) = delete;

  int port() const { return port_; }
  const std::string& display() const { return display_; }

  // Runs an X client on the display to its end; its exit code, output in `out`.
  int run(std::vector<std::string> argv, std::string* out = nullptr) const {
    argv.insert(argv.begin(), {"/usr/bin/env", "DISPLAY=" + display_});
    return runCommand(argv, out);
  }
  // Starts an X client that keeps running until the server stops (stopped by its PID then).
  void start(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/env", "DISPLAY=" + display_});
    const pid_t p = ::fork();
    if (p == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
    clients_.push_back(p);
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string display_;
  std::vector<pid_t> clients_;
};

}  // namespace kv::testpeer
