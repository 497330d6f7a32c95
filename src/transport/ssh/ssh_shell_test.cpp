// The shell connection against a real sshd: output and input, window changes, exit status, closing,
// the route's SFTP client, and a slow reader that must hold the server back without stalling the
// other channels of the route, and a server that sends past the window it was offered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include "sftp/client.h"
#include "transport/open.h"
#include "transport/ssh/connection.h"
#include "transport/ssh/ssh_test_support.h"

namespace kv::transport::ssh {
namespace {

using namespace testing;

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("SSH_AUTH_SOCK");
    key_ = testpeer::makeKey(scratch_.dir(), "id");
    server_.authorize("root", key_ + ".pub");
    testpeer::writeFile(scratch_.path("known_hosts"), server_.knownHostsLine());
  }
  Config config() { return configFor(server_, "root", key_, scratch_.path("known_hosts")); }
  std::shared_ptr<Connection> open(const Config& c) {
    auto conn = Open(Context::background(), ask_.ask(), c);
    EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().text());
    return conn.ok() ? *conn : nullptr;
  }
  static bool type(Connection& conn, const std::string& text) {
    return conn.Write(std::span<const char>(text.data(), text.size())).ok();
  }

  Scratch scratch_;
  testpeer::Sshd server_;
  std::string key_;
  ScriptedAsk ask_;
};

TEST_F(ShellTest, EchoAndWindowChanges) {
  Config c = config();
  c.cols = 100;
  c.rows = 30;
  auto conn = open(c);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(ask_.asked().empty()) << "a known host and a key need no question";
  OutputCollector out(conn);
  ASSERT_TRUE(type(*conn, "echo he''llo; stty size; echo $TERM\n"));
  EXPECT_TRUE(out.waitFor("hello")) << out.seen();
  EXPECT_TRUE(out.waitFor("30 100")) << out.seen();
  EXPECT_TRUE(out.waitFor("xterm-256color")) << out.seen();

  ASSERT_TRUE(conn->Resize(132, 43).ok());
  out.skipSeen();
  ASSERT_TRUE(type(*conn, "stty size\n"));
  EXPECT_TRUE(out.waitFor("43 132")) << out.seen();

  for (const auto& [cols, rows] : std::vector<std::pair<int64_t, int64_t>>{{0, 10}, {10, 0}, {65536, 10}, {10, -1}}) {
    auto st = conn->Resize(cols, rows);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(kTerminalSize)) << cols << "x" << rows;
  }
  EXPECT_TRUE(conn->Resize(65535, 65535).ok());
}

TEST_F(ShellTest, LargeOutputArrivesWhole) {
  auto conn = open(config());
  ASSERT_TRUE(conn);
  OutputCollector out(conn);
  // The pty turns each line feed into CR LF; the count proves nothing was lost or repeated.
  ASSERT_TRUE(type(*conn, "stty -echo; seq 1 300000; echo EN''D\n"));
  ASSERT_TRUE(out.waitFor("END\r\n", 60s)) << out.seen().size();
  const std::string seen = out.seen();
  const auto first = seen.find("1\r\n2\r\n3\r\n");
  ASSERT_NE(first, std::string::npos) << seen.substr(0, 300);
  std::string expected;
  for (int i = 1; i <= 300000; ++i) expected += std::to_string(i) + "\r\n";
  EXPECT_TRUE(seen.compare(first, expected.size(), expected) == 0);
}

TEST_F(ShellTest, InputArrivesWhole) {
  auto conn = open(config());
  ASSERT_TRUE(conn);
  OutputCollector out(conn);
  ASSERT_TRUE(type(*conn, "stty raw -echo; echo RE''ADY; head -c 4000000 | md5sum; stty sane\n"));
  ASSERT_TRUE(out.waitFor("READY")) << out.seen();  // raw mode is on: no byte is changed or eaten
  std::string block(4000000, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(type(*conn, block));
  std::string sum;
  testpeer::writeFile(scratch_.path("block"), block);
  testpeer::runCommand({"/usr/bin/md5sum", scratch_.path("block")}, &sum);
  EXPECT_TRUE(out.waitFor(sum.substr(0, 32), 60s)) << out.seen();
}

TEST_F(ShellTest, ExitStatusReachesWait) {
  const struct {
    std::string command;
    std::string want;  // "" = no error
  } cases[] = {
      {"exit 0\n", ""},
      {"exit 3\n", "Process exited with status 3"},
      {"kill -KILL $$\n", "Process exited with signal KILL"},
  };
  for (const auto& c : cases) {
    auto conn = open(config());
    ASSERT_TRUE(conn);
    OutputCollector out(conn);
    ASSERT_TRUE(type(*conn, c.command));
    const Status st = conn->Wait();
    EXPECT_EQ(st.ok() ? "" : st.error().text(), c.want) << c.command;
    EXPECT_FALSE(IsInterruptedSSH(st)) << c.command;
    ASSERT_TRUE(out.waitEnd());
    EXPECT_TRUE(out.end()->is(kEOF)) << out.end()->text();
  }
}

// An open shell costs its hop's I/O thread and nothing more: waiting for its end is the loop's job.
// Many sessions at once would otherwise cost a thread each for that alone.
TEST_F(ShellTest, OpenShellHoldsOnlyTheLoopThread) {
  {
    auto first = open(config());  // the process's one timer thread starts with the first deadline
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->Close().ok());
  }
  const std::size_t before = threadCount();
  auto conn = open(config());
  ASSERT_TRUE(conn);
  EXPECT_TRUE(threadsBackTo(before + 1)) << threadCount() - before << " threads more than before";
  ASSERT_TRUE(type(*conn, "exit 3\n"));
  const Status st = conn->Wait();
  EXPECT_EQ(st.ok() ? "" : st.error().text(), "Process exited with status 3");
  EXPECT_TRUE(conn->Close().ok());
  conn.reset();
  EXPECT_TRUE(threadsBackTo(before)) << threadCount() - before << " threads left";
}

TEST_F(ShellTest, ClosingTwiceAndRacingTheExit) {
  for (int round = 0; round < 6; ++round) {
    auto conn = open(config());
    ASSERT_TRUE(conn);
    OutputCollector out(conn);
    ASSERT_TRUE(type(*conn, "exit 0\n"));
    if (round % 2 == 1) (void)conn->Wait();
    auto a = std::async(std::launch::async, [&] { return conn->Close(); });
    auto b = std::async(std::launch::async, [&] { return conn->Close(); });
    EXPECT_TRUE(a.get().ok());
    EXPECT_TRUE(b.get().ok());
    EXPECT_TRUE(conn->Close().ok());
    (void)conn->Wait();  // returns after Close
    EXPECT_FALSE(conn->Write(std::span<const char>("x", 1)).ok());
    auto files = conn->Files();
    ASSERT_FALSE(files.ok());
    EXPECT_TRUE(files.error().is(kNetClosed));
  }
}

TEST_F(ShellTest, CloseUnblocksReadAndWait) {
  auto conn = open(config());
  ASSERT_TRUE(conn);
  auto reader = std::async(std::launch::async, [&] {
    std::string buf(1024, '\0');
    for (;;) {
      auto n = conn->Read(std::span<char>(buf.data(), buf.size()));
      if (!n) return n.error();
    }
  });
  auto waiter = std::async(std::launch::async, [&] { return conn->Wait(); });
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(conn->Close().ok());
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
}

TEST_F(ShellTest, FilesGivesOneClient) {
  auto conn = open(config());
  ASSERT_TRUE(conn);
  OutputCollector out(conn);
  std::vector<std::future<Result<std::shared_ptr<sftp::Client>>>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, [&] { return conn->Files(); }));
  std::shared_ptr<sftp::Client> first;
  for (auto& f : calls) {
    auto client = f.get();
    ASSERT_TRUE(client.ok()) << client.error().text();
    if (!first) first = *client;
    EXPECT_EQ(client->get(), first.get());
  }
  auto again = conn->Files();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), first.get());
  auto home = first->realPath(*Context::background(), ".");
  ASSERT_TRUE(home.ok()) << home.error().text();
  EXPECT_EQ(*home, "/root");
}

// A reader that stops taking output holds the server back and leaves the
// route's other channels working.
// Output that ends with the server's close in the same read as its last bytes: the channel must
// end then, not when some later packet wakes the loop (a window adjustment computed in that pass
// once left the channel marked as holding unread data, and the loop slept on it). Sizes around the
// multiples of a quarter of the receive ring, where the window was offered again.
TEST_F(ShellTest, BulkOutputThenExitEndsTheChannel) {
  for (const std::size_t size : {std::size_t{4} << 20, (std::size_t{4} << 20) + 70000, std::size_t{8} << 20,
                                 (std::size_t{12} << 20) + 1}) {
    auto conn = open(config());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(type(*conn, "stty -echo; exec head -c " + std::to_string(size) + " /dev/zero\n"));
    auto drained = std::async(std::launch::async, [&] {
      std::string buf(1 << 16, 'x');
      std::size_t zeros = 0;
      for (;;) {
        auto n = conn->Read(std::span<char>(buf.data(), buf.size()));
        if (!n.ok() || *n == 0) return zeros;
        zeros += static_cast<std::size_t>(std::count(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n), '\0'));
      }
    });
    const bool ended = drained.wait_for(30s) == std::future_status::ready;
    if (!ended) (void)conn->Close();  // lets the reader go
    ASSERT_TRUE(ended) << size << ": the channel never ended";
    EXPECT_EQ(drained.get(), size);
    EXPECT_TRUE(conn->Wait().ok()) << size;
  }
}

TEST_F(ShellTest, SlowReaderHoldsTheServerBackOnly) {
  auto conn = open(config());
  ASSERT_TRUE(conn);
  auto files = conn->Files();
  ASSERT_TRUE(files.ok()) << files.error().text();
  const std::string cmd = "stty -echo; head -c 2000000000 /dev/zero | tr '\\0' x; echo\n";
  ASSERT_TRUE(type(*conn, cmd));
  std::string buf(65536, '\0');
  std::size_t got = 0;
  while (got < (8u << 20)) {  // the output is flowing
    auto n = conn->Read(std::span<char>(buf.data(), buf.size()));
    ASSERT_TRUE(n.ok());
    got += *n;
  }
  std::this_thread::sleep_for(2s);  // nobody reads meanwhile
  // What the remote writer got rid of can only be what we read plus what sits in buffers on the
  // way (our ring and libssh's window, sshd's and the pty's): not the gigabytes it could write.
  long writer = -1;
  std::vector<long> todo{server_.pid()};
  while (!todo.empty() && writer < 0) {
    const long pid = todo.back();
    todo.pop_back();
    if (testpeer::readFile("/proc/" + std::to_string(pid) + "/comm") == "tr\n") writer = pid;
    for (long child : testpeer::childrenOf(pid)) todo.push_back(child);
  }
  ASSERT_GT(writer, 0);
  std::istringstream io(testpeer::readFile("/proc/" + std::to_string(writer) + "/io"));
  std::string field;
  unsigned long long written = 0;
  while (io >> field) {
    if (field == "wchar:") io >> written;
  }
  EXPECT_GT(written, got);
  EXPECT_LT(written - got, 80ull << 20) << "output piled up instead of holding the server back";
  auto home = (*files)->realPath(*Context::background(), "/");
  ASSERT_TRUE(home.ok()) << home.error().text();
  EXPECT_EQ(*home, "/");
  ASSERT_TRUE(conn->Close().ok());
}

// A server that sends past the window we offered (no real one does: a Python SSH server with its
// send window check taken out) ends the session with an error that says so; nothing is buffered
// for it. The test reads nothing, so the window stops at the ring's size and the server's
// 64 MiB cannot all be within it, however fast the loop runs.
TEST(ShellPeer, AServerSendingPastTheWindowEndsTheSession) {
  ::unsetenv("SSH_AUTH_SOCK");
  Scratch scratch;
  const std::string hostKey = testpeer::makeKey(scratch.dir(), "host");
  const std::string key = testpeer::makeKey(scratch.dir(), "id");
  testpeer::writeFile(scratch.path("known_hosts"), "");
  const std::string peer =
      (std::filesystem::path(__FILE__).parent_path() / "../../../tests/peers/window_overrun_sshd.py")
          .lexically_normal()
          .string();
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string total = std::to_string(64u << 20);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 2);
    ::execl("/usr/bin/python3", "/usr/bin/python3", peer.c_str(), hostKey.c_str(), total.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* said = ::fdopen(out[0], "r");
  char line[128] = {};
  const bool listening = std::fgets(line, sizeof line, said) != nullptr;
  if (listening) {
    Config c;
    c.kind = "ssh";
    c.host = "127.0.0.1";
    c.port = std::atoi(line);
    c.user = "root";
    c.keyPath = key;
    c.knownHostsPath = scratch.path("known_hosts");
    c.cols = 80;
    c.rows = 24;
    ScriptedAsk ask;
    auto conn = Open(Context::background(), ask.ask(), c);
    EXPECT_TRUE(conn.ok()) << conn.error().text();
    if (conn.ok()) {
      const Status st = (*conn)->Wait();
      EXPECT_FALSE(st.ok());
      EXPECT_NE((st.ok() ? std::string() : st.error().text()).find("window allows"), std::string::npos)
          << (st.ok() ? "the session ended cleanly" : st.error().text());
      (void)(*conn)->Close();
    }
  }
  char rest[128] = {};
  const bool reported = std::fgets(rest, sizeof rest, said) != nullptr;
  std::fclose(said);
  // Bounded: the server exits once the connection is gone; a hung one is stopped by its PID.
  int status = 0;
  for (int i = 0; i < 600 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the overrunning server did not exit";
  }
  ASSERT_TRUE(listening) << "the overrunning server did not start (python3-paramiko missing?)";
  ASSERT_TRUE(reported);
  EXPECT_STRNE(rest, ("sent " + total + " of " + total + "\n").c_str()) << "the client took every byte";
}

}  // namespace
}  // namespace kv::transport::ssh
