// Questions asked on a terminal: echo off for secrets, the answer read, cancel on end of input,
// and the terminal's modes restored afterwards.
#include "cli/prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace kv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Reads the terminal's output until `needle` shows (bounded).
bool readUntil(int master, std::string& seen, std::string_view needle) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{master, POLLIN, 0};
    ::poll(&p, 1, 20);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(master, buf, sizeof buf)) > 0) seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

TEST(Prompt, AsksOnTheTerminal) {
  struct Case {
    std::string name;
    Challenge challenge;
    std::string typed;
    bool cancelled;
    std::string answer;
    std::vector<std::string> shown, hidden;
  };
  const Case cases[] = {
      {"secret without echo",
       {"s", "c", "password", "Senha:", "example.com", "ana", "", false},
       "s3cret\r",
       false,
       "s3cret",
       {"Servidor: ana@example.com\r\n", "Senha: "},
       {"s3cret"}},
      {"answer with echo",
       {"s", "c", "keyboard-interactive", "Código:", "h.test", "", "", true},
       "123\r",
       false,
       "123",
       {"Servidor: h.test\r\n", "Código: 123"},
       {}},
      // The core wants exactly "yes"; anything but a yes or a no is asked again.
      {"host key asked until yes",
       {"s", "c", "hostkey", "Trust host h.test:22?", "h.test:22", "", "SHA256:abcDEF", false},
       "y\r Yes \r",
       false,
       "yes",
       {"Servidor: h.test:22\r\n", "Impressão digital: SHA256:abcDEF\r\n", "Trust host h.test:22? (yes/no) y\r\n",
        " Yes \r\n", "Responda yes ou no: "},
       {}},
      {"host key by its fingerprint", {"s", "c", "hostkey", "Trust?", "h", "", "SHA256:abcDEF", false},
       "sha256:abcdef\r", false, "yes", {}, {}},
      {"host key refused", {"s", "c", "hostkey", "Trust?", "h", "", "F", false}, "NO\r", false, "no", {}, {}},
      {"host key cancelled", {"s", "c", "hostkey", "Trust?", "h", "", "F", false}, "x\r\x04", true, "", {}, {}},
      {"ctrl+d cancels", {"s", "c", "passphrase", "Frase-senha:", "", "", "", false}, "\x04", true, "", {}, {}},
      {"ctrl+d after some text cancels", {"s", "c", "password", "Senha:", "", "", "", false}, "abc\x04\x04", true, "",
       {}, {"abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    // The question comes while a session has the terminal raw: those modes must come back.
    termios before{};
    ::tcgetattr(slave, &before);
    ::cfmakeraw(&before);
    ::tcsetattr(slave, TCSANOW, &before);

    PromptReply reply;
    std::thread asker([&] { reply = askOnTerminal(slave, c.challenge); });
    std::string seen;
    EXPECT_TRUE(readUntil(master, seen, c.challenge.prompt)) << seen;
    ASSERT_EQ(::write(master, c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
    asker.join();
    readUntil(master, seen, "\n");
    for (const auto& want : c.shown) readUntil(master, seen, want);  // echoes may still be on their way

    EXPECT_EQ(reply.cancelled, c.cancelled);
    EXPECT_EQ(std::string(reply.answer.view()), c.answer);
    for (const auto& s : c.shown) EXPECT_THAT(seen, HasSubstr(s));
    for (const auto& s : c.hidden) EXPECT_THAT(seen, Not(HasSubstr(s)));
    termios after{};
    ::tcgetattr(slave, &after);
    EXPECT_TRUE(test::sameModes(before, after));
    ::close(master);
    ::close(slave);
  }
}

}  // namespace
}  // namespace kv::cli
