// Agent sockets: the Windows pipe-path rules (pure), and on POSIX a real ssh-agent: dialled, spoken
// to, and refused when it runs as another user.
#include "platform/agent.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace kv::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An empty result means the value names no usable pipe, while an empty value selects the default
// one.
TEST(AgentPipe, PathFromEnvironment) {
  // The prefix has 9 characters, so this name has 247 and both together reach the longest accepted
  // length, 256. The case with "é" has 9 + 1 + 246 = 256 characters but 257 bytes in UTF-8, so it
  // passes only if the limit is not counted in bytes.
  const std::string longName(256 - kPipePrefix.size(), 'a');
  struct Case {
    std::string value, want;
  };
  const Case cases[] = {
      {"", std::string(kDefaultAgentPipe)},
      {"\\\\.\\pipe\\my-agent", "\\\\.\\pipe\\my-agent"},
      {"\\\\.\\PIPE\\x", "\\\\.\\PIPE\\x"},                                        // 10 characters, prefix in any case
      {"\\\\.\\pipe\\", ""},                                                       // 9 characters
      {std::string(kPipePrefix) + longName, std::string(kPipePrefix) + longName},  // 256
      {std::string(kPipePrefix) + longName + "a", ""},                             // 257
      {std::string(kPipePrefix) + "é" + std::string(246, 'a'), std::string(kPipePrefix) + "é" + std::string(246, 'a')},
      {"/tmp/ssh-XXXX/agent.123", ""},  // a Unix path disables the agent
      {"\\\\.\\pipe\\a\\b", ""},
      {"\\\\.\\pipe\\a/b", ""},
      {"\\\\.\\pipe\\a:b", ""},
      {"\\\\?\\pipe\\agent", ""},
      {"C:\\agent\\pipe\\x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(agentPipeFromEnv(c.value), c.want) << c.value;
}

// The default pipe is recognised in any letter case but only as a whole name: a trailing "2" makes
// it a different pipe. The open flags depend on that same match.
TEST(AgentPipe, DefaultPipeAndOpenFlags) {
  EXPECT_TRUE(isDefaultAgentPipe("\\\\.\\pipe\\openssh-ssh-agent"));
  EXPECT_TRUE(isDefaultAgentPipe("\\\\.\\PIPE\\OpenSSH-SSH-Agent"));
  EXPECT_FALSE(isDefaultAgentPipe("\\\\.\\pipe\\openssh-ssh-agent2"));
  EXPECT_EQ(agentPipeFlags("\\\\.\\pipe\\OPENSSH-ssh-agent"), 0x40120000U);
  EXPECT_EQ(agentPipeFlags("\\\\.\\pipe\\mine"), 0x40110000U);
}

// ssh-agent in the foreground (-D) on a socket in its own directory, optionally as another user.
class RealAgent {
 public:
  // The child becomes the agent through exec and does not detach, so pid_ stays the agent's own
  // and the destructor can stop it. If the child fails before that, it exits, nothing ever listens
  // and ready() stays false.
  explicit RealAgent(uid_t uid = ::geteuid(), gid_t gid = ::getegid()) {
    // The process id keeps parallel test runs apart, the counter keeps agents within one run
    // apart.
    dir_ = fs::temp_directory_path() / ("kv-agent-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directory(dir_);
    // The agent binds its socket inside this directory, so the user it runs as must be able to
    // write there.
    if (uid != ::geteuid()) (void)::chown(dir_.c_str(), uid, gid);
    sock_ = (dir_ / "s").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
      if (uid != ::geteuid()) {
        // The uid goes last: once it is dropped, the process may no longer change its groups or
        // gid.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
      }
      ::execlp("ssh-agent", "ssh-agent", "-D", "-a", sock_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Bounded wait for the agent to listen: its socket's name appears at bind, before listen, when
    // a connection is still refused.
    for (int i = 0; i < 500 && !(listening_ = accepts()); ++i) std::this_thread::sleep_for(10ms);
  }
  ~RealAgent() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process this user may
    // signal. Waiting for the child also makes sure that the agent is gone before its directory is
    // removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // The overload with an error code does not throw for file system errors, which a destructor
    // must not let out.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& socket() const { return sock_; }
  // Tests assert this first, so that an agent that did not start is not mistaken for a dialAgent
  // failure.
  bool ready() const { return pid_ > 0 && listening_; }

 private:
  // Connects and hangs up at once without sending a request; only a socket already past listen()
  // accepts that.
  bool accepts() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  static inline int counter_ = 0;
  fs::path dir_;
  std::string sock_;
  pid_t pid_ = -1;
  bool listening_ = false;
};

TEST(AgentSocket, TalksToTheUsersAgent) {
  RealAgent agent;
  ASSERT_TRUE(agent.ready());
  auto fd = dialAgent(*Context::background(), agent.socket());
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  const int s = static_cast<int>(*fd);
  // SSH_AGENTC_REQUEST_IDENTITIES → SSH_AGENT_IDENTITIES_ANSWER with zero keys; the socket blocks.
  const unsigned char request[] = {0, 0, 0, 1, 11};
  ASSERT_EQ(::write(s, request, sizeof(request)), static_cast<ssize_t>(sizeof(request)));
  unsigned char answer[9] = {};
  std::size_t got = 0;
  // A stream may deliver the answer in pieces, so this reads on until all 9 bytes are there: a
  // 4-byte length, the type and a 4-byte key count.
  while (got < sizeof(answer)) {
    const ssize_t n = ::read(s, answer + got, sizeof(answer) - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  // Offset 4 is the type byte, right after the length; offset 8 is the low byte of the big-endian
  // count, zero because a fresh agent holds no keys.
  EXPECT_EQ(answer[4], 12);
  EXPECT_EQ(answer[8], 0);
  ::close(s);
}

// Root may connect to any user's socket, so the connect itself succeeds and the refusal comes from
// the uid comparison in dialAgent.
TEST(AgentSocket, RefusesAnAgentOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run an agent as another user";
  RealAgent agent(65534, 65534);
  ASSERT_TRUE(agent.ready());
  auto fd = dialAgent(*Context::background(), agent.socket());
  ASSERT_FALSE(fd.ok());
  EXPECT_TRUE(fd.error().is(agenterr::refused())) << fd.error().text();
}

// The missing path and the regular file fail in connect, and connectError gives them the identity.
// The 200-byte path, too long for sun_path, and the empty one are turned down before a socket is
// even created.
TEST(AgentSocket, NothingListening) {
  const std::string regular = (fs::temp_directory_path() / ("kv-agent-file-" + std::to_string(::getpid()))).string();
  if (FILE* f = std::fopen(regular.c_str(), "w")) std::fclose(f);
  for (const std::string& path :
       {std::string("/nonexistent/agent.sock"), regular, std::string(200, 'x'), std::string()}) {
    auto fd = dialAgent(*Context::background(), path);
    ASSERT_FALSE(fd.ok()) << path;
    EXPECT_TRUE(fd.error().is(agenterr::notFound())) << fd.error().text();
  }
  std::remove(regular.c_str());
}

// The agent is up and would accept, so the error can only come from the context, which dialAgent
// checks before anything else.
TEST(AgentSocket, EndedContext) {
  RealAgent agent;
  ASSERT_TRUE(agent.ready());
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  auto fd = dialAgent(*ctx, agent.socket());
  ASSERT_FALSE(fd.ok());
  EXPECT_TRUE(fd.error().is(kCanceled));
}

}  // namespace
}  // namespace kv::platform
