// `kestrelvane ssh -L/-R/-D` against a real sshd: each tunnel is asked for once the session is
// ready, its listening address is shown, and it carries connections; a refused tunnel ends the
// command with the core's text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "sshd.h"
#include "test_support.h"

namespace kv::cli::test {
namespace {

namespace fs = std::filesystem;

const std::string kNotBuilt = "operação não implementada";

// Through a SOCKS5 proxy on 127.0.0.1:proxyPort to 127.0.0.1:port: true once the SSH banner arrives.
bool socksBanner(int proxyPort, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(proxyPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto exact = [fd](void* buf, std::size_t n) { return ::recv(fd, buf, n, MSG_WAITALL) == static_cast<ssize_t>(n); };
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const unsigned char hello[] = {5, 1, 0};
  unsigned char method[2] = {};
  ok = ok && ::send(fd, hello, sizeof hello, 0) == 3 && exact(method, 2) && method[0] == 5 && method[1] == 0;
  const unsigned char connect[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port)};
  unsigned char reply[10] = {};
  ok = ok && ::send(fd, connect, sizeof connect, 0) == 10 && exact(reply, 10) && reply[1] == 0;
  char banner[7] = {};
  ok = ok && exact(banner, 7) && std::string(banner, 7) == "SSH-2.0";
  ::close(fd);
  return ok;
}

class Tunnels : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = testpeer::makeKey(keys_.path(), "id");
    server_.authorize("root", key_ + ".pub");
    fs::create_directories(data_.path() + "/data");
    data_.file("data/known_hosts", server_.knownHostsLine());
  }
  std::vector<std::string> args(const std::vector<std::string>& options) const {
    std::vector<std::string> a{"--data-dir", data_.path() + "/data", "ssh", "-i", key_, "-p", port()};
    a.insert(a.end(), options.begin(), options.end());
    a.push_back("root@127.0.0.1");
    return a;
  }
  std::string port() const { return std::to_string(server_.port()); }

  // Standard error once it holds `count` lines, or the program has ended.
  static std::string linesOf(PtyRun& run, std::size_t count) {
    for (int i = 0; i < 2000; ++i) {
      const std::string err = run.err();
      if (static_cast<std::size_t>(std::count(err.begin(), err.end(), '\n')) >= count) return err;
      siginfo_t info{};  // left to PtyRun to reap
      if (::waitid(P_PID, static_cast<id_t>(run.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == run.pid()) {
        return err;
      }
      ::usleep(10000);
    }
    return run.err();
  }

  // The port of "kestrelvane: <prefix>127.0.0.1:PORT..." in `err`, or -1.
  static int shownPort(const std::string& err, const std::string& prefix) {
    const std::string needle = "kestrelvane: " + prefix + "127.0.0.1:";
    const auto at = err.find(needle);
    if (at == std::string::npos) return -1;
    return std::atoi(err.c_str() + at + needle.size());
  }

  testpeer::Sshd server_;
  TempDir keys_, data_;
  std::string key_;
};

TEST_F(Tunnels, EachDirectionCarriesConnections) {
  const std::string target = "127.0.0.1:" + port();
  PtyRun run(args({"-L", "0:" + target, "-R0:" + target, "-D", "127.0.0.1:0"}), 80, 24);
  const std::string err = linesOf(run, 3);
  if (err.find(kNotBuilt) != std::string::npos) GTEST_SKIP() << "the core has no tunnels yet: " << err;
  const int local = shownPort(err, "-L "), remote = shownPort(err, "-R "), dynamic = shownPort(err, "-D ");
  ASSERT_GT(local, 0) << err;
  ASSERT_GT(remote, 0) << err;
  ASSERT_GT(dynamic, 0) << err;
  EXPECT_NE(err.find("kestrelvane: -L 127.0.0.1:" + std::to_string(local) + " -> " + target + "\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("kestrelvane: -D 127.0.0.1:" + std::to_string(dynamic) + " (SOCKS5)\n"), std::string::npos) << err;
  // Each one reaches our sshd: directly from here, on the server's side, and through SOCKS5.
  EXPECT_TRUE(testpeer::sshBanner(local));
  EXPECT_TRUE(testpeer::sshBanner(remote));
  EXPECT_TRUE(socksBanner(dynamic, server_.port()));
  run.type("exit\r");
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_TRUE(sameModes(run.initialModes(), run.modes()));
}

TEST_F(Tunnels, RefusedTunnelEndsTheSession) {
  PtyRun run(args({"-L", "0:127.0.0.1:" + port(), "-L", "0.0.0.0:0:127.0.0.1:" + port()}), 80, 24);
  const int code = run.wait(30s);
  const std::string err = run.err();
  if (err.find(kNotBuilt) != std::string::npos) GTEST_SKIP() << "the core has no tunnels yet: " << err;
  EXPECT_EQ(code, 1) << err;
  // The good tunnel may or may not have answered first; the refusal is the last word.
  EXPECT_TRUE(err.ends_with("-L 0.0.0.0:0:127.0.0.1:" + port() + ": forwarding must listen on a loopback address\n"))
      << err;
  EXPECT_TRUE(sameModes(run.initialModes(), run.modes()));
}

}  // namespace
}  // namespace kv::cli::test
