// Telnet sessions through the core against real servers on loopback (busybox telnetd, and inetutils
// telnetd behind socat, which asks for the terminal type first): typing, output, the window size
// after a resize, and both ways a session ends.
#include <gtest/gtest.h>

#include "harness.h"
#include "local_peers.h"

namespace kv::e2e {
namespace {

// The id is 36 characters long and serves twice: as the JSON "session" value and, in type(), as
// the bare prefix of each terminal frame.
const std::string kID = "7e1e7e1e-2222-4333-8444-555555555555";

struct Peer {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing; the port
  // arrives as an argument, since each round picks its own.
  std::vector<std::string> (*argv)(int port);
  bool asksType;  // the server asks TERMINAL-TYPE and puts the answer in TERM
};

const Peer kPeers[] = {
    {"busybox",
     [](int port) {
       return std::vector<std::string>{"/bin/busybox",       "telnetd", "-F",     "-b", "127.0.0.1", "-p",
                                       std::to_string(port), "-l",      "/bin/sh"};
     },
     false},
    {"inetutils",
     [](int port) {
       // With fork, socat starts a child per connection, and nofork makes that child exec telnetd
       // directly on the accepted socket instead of relaying bytes to it.
       return std::vector<std::string>{"/usr/bin/socat",
                                       "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                                       "EXEC:/usr/sbin/telnetd -h -E /bin/sh,nofork"};
     },
     true},
};

std::string telnetOpen(int port, const std::string& extra = "") {
  // The leading comma lets the text follow fields already written in the request. extra goes after
  // the brace that closes the profile, so cols and rows sit beside "session", not inside
  // "profile".
  return ",\"session\":\"" + kID + R"(","profile":{"kind":"telnet","host":"127.0.0.1","port":)" + std::to_string(port) +
         "}" + extra;
}

std::optional<Message> nextState(Core& core, std::chrono::milliseconds timeout = 20s) {
  return core.nextEvent(kID, "state", timeout);
}

// The payload is the id followed at once by the typed bytes, with no separator. Callers end a
// command with \r, as the Enter key does.
bool type(Core& core, const std::string& text) { return core.sendFrame(ipc::kTerminal, kID + text); }

TEST(TelnetSession, EchoResizeAndBothEnds) {
  for (const auto& peer : kPeers) {
    for (const bool byRequest : {true, false}) {
      SCOPED_TRACE(std::string(peer.name) + (byRequest ? ", closed by request" : ", ended by the server"));
      const int port = testpeer::freePort();
      // Port, server and core are new in each round, which is why kID can be opened again without
      // clashing with the round before.
      testpeer::ServerGroup server(peer.argv(port), port);
      Core core;
      ASSERT_TRUE(core.request("o", "session.open", telnetOpen(port, R"(,"cols":100,"rows":30)")));
      auto opened = core.reply("o");
      ASSERT_TRUE(opened);
      ASSERT_EQ(opened->str("event"), "result") << opened->text;
      ASSERT_EQ(nextState(core)->str("state"), "connecting");
      auto ready = nextState(core);
      ASSERT_TRUE(ready);
      ASSERT_EQ(ready->str("state"), "ready") << ready->text;

      std::string seen;
      ASSERT_TRUE(type(core, "echo h''i\r"));  // the quotes keep the echoed command from matching
      ASSERT_TRUE(core.waitForOutput(kID, "hi\r\n", seen)) << seen;
      // 0xff is IAC, the byte that introduces every Telnet command. The session types and prints
      // only ASCII here, so finding one means negotiation leaked into the output.
      EXPECT_EQ(seen.find('\xff'), std::string::npos) << "no Telnet command reaches the terminal";
      if (peer.asksType) {
        seen.clear();
        // The echoed command holds "T"= with its quotes, so only the shell's own output can match
        // T=. The final dot pins the end of the value.
        ASSERT_TRUE(type(core, "echo \"T\"=$TERM.\r"));
        ASSERT_TRUE(core.waitForOutput(kID, "T=xterm-256color.", seen)) << seen;
      }
      seen.clear();
      ASSERT_TRUE(type(core, "stty size\r"));
      // stty prints rows before columns, so cols 100 and rows 30 from the open request read back
      // as "30 100".
      ASSERT_TRUE(core.waitForOutput(kID, "30 100", seen)) << "the size sent when NAWS was agreed: " << seen;

      ASSERT_TRUE(core.request("r", "terminal.resize", ",\"session\":\"" + kID + R"(","cols":132,"rows":43)"));
      auto resized = core.reply("r");
      ASSERT_TRUE(resized);
      ASSERT_EQ(resized->str("event"), "result") << resized->text;
      // Text already collected would satisfy the wait at once, so the buffer is emptied before
      // each new command.
      seen.clear();
      ASSERT_TRUE(type(core, "stty size\r"));
      ASSERT_TRUE(core.waitForOutput(kID, "43 132", seen)) << seen;

      if (byRequest) {
        ASSERT_TRUE(core.request("c", "session.close", ",\"session\":\"" + kID + "\""));
        ASSERT_EQ(core.reply("c")->str("event"), "result");
      } else {
        ASSERT_TRUE(type(core, "exit\r"));
      }
      auto final = nextState(core);
      ASSERT_TRUE(final);
      // Comparing the whole text holds both ways of ending to the same event: closed, with an
      // empty message and not retryable.
      EXPECT_EQ(final->text, R"({"event":"state","message":"","retryable":false,"session":")" + kID +
                                 R"(","state":"closed","version":1})");
      core.closeInput();
      EXPECT_EQ(core.wait(), 0);
      EXPECT_EQ(core.stderrText(), "");
    }
  }
}

TEST(TelnetSession, RefusedConnectionFails) {
  // No server is started on this port, so the connect is refused. The open request still gets a
  // result; the failure arrives afterwards as a state event.
  const int port = testpeer::freePort();
  Core core;
  ASSERT_TRUE(core.request("o", "session.open", telnetOpen(port)));
  ASSERT_EQ(core.reply("o")->str("event"), "result");
  ASSERT_EQ(nextState(core)->str("state"), "connecting");
  auto final = nextState(core);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->str("state"), "failed");
  EXPECT_EQ(final->str("message"), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_FALSE(final->boolean("retryable"));
}

}  // namespace
}  // namespace kv::e2e
