// Terminal sessions through the core: a real local shell in a pseudo-terminal, its input and
// output frames, resizing, closing, and the refusals before anything is registered.
#include <signal.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace kv::e2e {
namespace {

const std::string kID = "11111111-2222-4333-8444-555555555555";
const std::string kOther = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

std::string localOpen(const std::string& id, const std::string& extra = "") {
  return ",\"session\":\"" + id + R"(","profile":{"kind":"local","localShell":"cmd"})" + extra;
}

// The next "state" event of `session` (from those already collected, then from the stream).
std::optional<Message> nextState(Core& core, const std::string& session, std::chrono::milliseconds timeout = 10s) {
  return core.nextEvent(session, "state", timeout);
}

bool typeInto(Core& core, const std::string& session, const std::string& text) {
  return core.sendFrame(ipc::kTerminal, session + text);
}

// Opens the local shell session `id` by request `req`: its reply, then its first two states.
testing::AssertionResult openedReady(Core& core, const std::string& req, const std::string& id = kID) {
  if (!core.request(req, "session.open", localOpen(id))) return testing::AssertionFailure() << "request not sent";
  auto reply = core.reply(req);
  if (!reply || reply->str("event") != "result") {
    return testing::AssertionFailure() << "reply: " << (reply ? reply->text : "none");
  }
  for (const char* want : {"connecting", "ready"}) {
    auto state = nextState(core, id);
    if (!state || state->str("state") != want) {
      return testing::AssertionFailure() << "wanted " << want << ", got " << (state ? state->text : "nothing");
    }
  }
  return testing::AssertionSuccess();
}

TEST(LocalSession, EchoResizeClose) {
  Core core;
  ASSERT_TRUE(core.request("o", "session.open", localOpen(kID, R"(,"cols":100,"rows":30)")));
  auto opened = core.reply("o");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->text, R"({"event":"result","id":"o","session":")" + kID + R"(","version":1})");
  auto connecting = nextState(core, kID);
  ASSERT_TRUE(connecting);
  EXPECT_EQ(connecting->text,
            R"({"event":"state","message":"","session":")" + kID + R"(","state":"connecting","version":1})");
  auto ready = nextState(core, kID);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->str("state"), "ready");

  std::string seen;
  ASSERT_TRUE(typeInto(core, kID, "echo h''i; stty size\n"));
  ASSERT_TRUE(core.waitForOutput(kID, "hi", seen)) << seen;
  ASSERT_TRUE(core.waitForOutput(kID, "30 100", seen)) << seen;

  ASSERT_TRUE(core.request("r", "terminal.resize", ",\"session\":\"" + kID + R"(","cols":132,"rows":43)"));
  auto resized = core.reply("r");
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->str("event"), "result") << resized->text;
  seen.clear();
  ASSERT_TRUE(typeInto(core, kID, "stty size\n"));
  ASSERT_TRUE(core.waitForOutput(kID, "43 132", seen)) << seen;

  ASSERT_TRUE(core.request("bad", "terminal.resize", ",\"session\":\"" + kID + R"(","cols":0,"rows":43)"));
  EXPECT_EQ(core.reply("bad")->str("message"), "dimensões de terminal inválidas");

  ASSERT_TRUE(core.request("c", "session.close", ",\"session\":\"" + kID + "\""));
  auto closed = core.reply("c");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->str("event"), "result");
  auto final = nextState(core, kID);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->text, R"({"event":"state","message":"","retryable":false,"session":")" + kID +
                             R"(","state":"closed","version":1})");

  ASSERT_TRUE(core.request("c2", "session.close", ",\"session\":\"" + kID + "\""));
  EXPECT_EQ(core.reply("c2")->str("message"), "sessão inexistente ou encerrada");
}

TEST(LocalSession, ShellExitStatusEndsTheSession) {
  Core core;
  ASSERT_TRUE(openedReady(core, "o"));
  ASSERT_TRUE(typeInto(core, kID, "exit 3\n"));
  auto final = nextState(core, kID);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->str("state"), "failed");
  EXPECT_EQ(final->str("message"), "terminal encerrado com código 3");
  EXPECT_FALSE(final->boolean("retryable"));

  // The id can be used again after the final event.
  ASSERT_TRUE(openedReady(core, "o2"));
  ASSERT_TRUE(typeInto(core, kID, "exit\n"));
  auto clean = nextState(core, kID);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->str("state"), "closed");
  EXPECT_EQ(clean->str("message"), "");
}

// Input the program never reads fills its terminal, and the write that waits for room fails when
// the program ends: that end, not the failed write, is the session's outcome.
TEST(LocalSession, InputLeftUnreadKeepsTheProgramsExitStatus) {
  Core core;
  ASSERT_TRUE(openedReady(core, "o"));
  std::string seen;
  ASSERT_TRUE(typeInto(core, kID, "exec sh -c 'echo let''go; sleep 1; exit 3'\n"));
  ASSERT_TRUE(core.waitForOutput(kID, "letgo", seen)) << seen;
  // Far more than a terminal holds, in fewer pieces than the input queue takes.
  std::string lines;
  for (int i = 0; i < 256; ++i) lines += std::string(99, 'x') + "\n";
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(typeInto(core, kID, lines));
  auto final = nextState(core, kID);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->str("state"), "failed");
  EXPECT_EQ(final->str("message"), "terminal encerrado com código 3");
}

// A closed session is gone for requests from the close's reply on, and its id may be opened again
// at once: the new session's reply waits for the old one's final state, so that nothing of the old
// one can follow; a second open of the id meanwhile finds it in use.
TEST(LocalSession, IdReopenedRightAfterItsClose) {
  Core core;
  ASSERT_TRUE(openedReady(core, "o"));

  ASSERT_TRUE(core.request("c", "session.close", ",\"session\":\"" + kID + "\""));
  ASSERT_TRUE(core.request("gone", "terminal.resize", ",\"session\":\"" + kID + R"(","cols":90,"rows":30)"));
  ASSERT_TRUE(core.request("o2", "session.open", localOpen(kID)));
  ASSERT_TRUE(core.request("o3", "session.open", localOpen(kID)));
  EXPECT_EQ(core.reply("c")->str("event"), "result");
  EXPECT_EQ(core.reply("gone")->str("message"), "sessão inexistente ou encerrada");
  EXPECT_EQ(core.reply("o3")->str("message"), "identificador da sessão já está em uso");
  // In order: the old session's end, the new one's reply, its states.
  std::vector<std::string> seen;
  while (seen.size() < 4) {
    auto m = core.next([&](const Message& m) {
      return (m.str("event") == "state" && m.str("session") == kID) || m.str("id") == "o2";
    });
    ASSERT_TRUE(m);
    seen.push_back(m->str("event") == "state" ? m->str("state") : m->str("event"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"closed", "result", "connecting", "ready"}));

  std::string out;
  ASSERT_TRUE(typeInto(core, kID, "echo a''gain\n"));
  ASSERT_TRUE(core.waitForOutput(kID, "again", out)) << out;
  ASSERT_TRUE(typeInto(core, kID, "exit\n"));
  EXPECT_EQ(nextState(core, kID)->str("state"), "closed");
}

TEST(LocalSession, RefusalsRegisterNothing) {
  Core core;
  ASSERT_TRUE(core.request("first", "session.open", localOpen(kID)));
  ASSERT_EQ(core.reply("first")->str("event"), "result");
  struct Case {
    std::string extra;
    std::string message;
  };
  const Case cases[] = {
      {",\"session\":\"" + kID + R"(","profile":{"kind":"local"})", "identificador da sessão já está em uso"},
      {R"(,"session":"not-an-id","profile":{"kind":"local"})", "identificador da sessão inválido"},
      {localOpen(kOther, R"(,"cols":4097)"), "dimensões de terminal inválidas"},
      {localOpen(kOther, R"(,"rows":4097)"), "dimensões de terminal inválidas"},
      {localOpen(kOther, R"(,"keepAliveSeconds":3601)"), "intervalo SSH inválido"},
      {localOpen(kOther, R"(,"keepAliveSeconds":-1)"), "intervalo SSH inválido"},
      {",\"session\":\"" + kOther + R"(","profile":{"kind":"x11","host":"h","user":"u","port":22})",
       "Confirme o uso do WSL e remova chaves locais e saltos SSH deste perfil."},
      {",\"session\":\"" + kOther + R"(","profile":{"kind":"vnc","host":"h","port":5900})",
       "Protocolo ainda não suportado."},
      {",\"session\":\"" + kOther + R"(","profile":{"kind":"local","localShell":"bash"})", "shell local inválido"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "r" + std::to_string(n++);
    ASSERT_TRUE(core.request(id, "session.open", c.extra));
    auto m = core.reply(id);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str("message"), c.message) << c.extra;
  }
  // Neither refusal touched the first session, and none registered kOther.
  ASSERT_TRUE(core.request("cl", "session.close", ",\"session\":\"" + kOther + "\""));
  EXPECT_EQ(core.reply("cl")->str("message"), "sessão inexistente ou encerrada");
  ASSERT_EQ(nextState(core, kID)->str("state"), "connecting");
  ASSERT_EQ(nextState(core, kID)->str("state"), "ready");
  std::string seen;
  ASSERT_TRUE(typeInto(core, kID, "echo st''ill\n"));
  EXPECT_TRUE(core.waitForOutput(kID, "still", seen)) << seen;
}

TEST(LocalSession, TransportFailureGivesFailedWithoutReady) {
  Core core;
  ASSERT_TRUE(core.request("o", "session.open", ",\"session\":\"" + kID +
                                                    R"(","profile":{"kind":"local","workingDirectory":"relative/dir"})"));
  ASSERT_EQ(core.reply("o")->str("event"), "result");
  EXPECT_EQ(nextState(core, kID)->str("state"), "connecting");
  auto final = nextState(core, kID);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->str("state"), "failed");
  EXPECT_EQ(final->str("message"), "o diretório inicial requer um caminho absoluto do Windows");
}

TEST(LocalSession, StrayTerminalFramesAreIgnored) {
  Core core;
  ASSERT_TRUE(typeInto(core, kOther, "ls\n"));       // unknown session
  ASSERT_TRUE(typeInto(core, "zzzzzzzz-2222-4333-8444-555555555555", "x"));  // no valid id
  ASSERT_TRUE(core.request("h", "hello"));
  auto m = core.reply("h");
  ASSERT_TRUE(m);
  EXPECT_TRUE(core.events.empty()) << "no reply to a terminal frame";
}

TEST(LocalSession, ShutdownStopsSessionsAndTheirProcesses) {
  Core core;
  ASSERT_TRUE(openedReady(core, "o"));
  std::string seen;
  // The quotes keep the echo of the typed line from matching.
  ASSERT_TRUE(typeInto(core, kID, "sleep 1000 & echo \"p\"\"id=$!\"\n"));
  ASSERT_TRUE(core.waitForOutput(kID, "pid=", seen));
  auto pos = seen.find("pid=");
  ASSERT_TRUE(core.waitForOutput(kID, "\r\n", seen));
  int pid = 0;
  for (std::size_t i = pos + 4; i < seen.size() && std::isdigit(static_cast<unsigned char>(seen[i])); ++i) {
    pid = pid * 10 + (seen[i] - '0');
  }
  ASSERT_GT(pid, 0) << seen;
  EXPECT_EQ(::kill(pid, 0), 0) << "the background child runs";
  core.closeInput();
  EXPECT_EQ(core.wait(), 0);
  EXPECT_EQ(core.stderrText(), "");
  // The whole process group went with the session.
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) ::usleep(20000);
  EXPECT_NE(::kill(pid, 0), 0) << "child " << pid << " survived the core";
}

}  // namespace
}  // namespace kv::e2e
