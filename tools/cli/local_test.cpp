// `kestrelvane local` under a pseudo-terminal of its own: typing, output, window size, the exit
// code of the final state, and the terminal's modes coming back on every way out.
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace kv::cli::test {
namespace {

using ::testing::HasSubstr;

std::vector<std::string> localArgs(const TempDir& d, std::vector<std::string> extra = {"--shell", "cmd"}) {
  std::vector<std::string> a{"--data-dir", d.path() + "/data", "local"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// Types `command` until `needle` shows (a change the session applies asynchronously).
bool retypeUntil(PtyRun& run, const std::string& command, const std::string& needle) {
  for (int i = 0; i < 20; ++i) {
    run.clear();
    run.type(command);
    if (run.waitFor(needle, 1s)) return true;
  }
  return false;
}

TEST(Local, TypesReadsResizesInRawMode) {
  TempDir d;
  PtyRun run(localArgs(d), 100, 30);
  run.type("echo h''i\r");  // the quotes keep the echoed command line from matching
  ASSERT_TRUE(run.waitFor("hi")) << run.output() << run.err();

  const termios raw = run.modes();
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u) << "the terminal is raw while the session runs";

  run.type("stty size\r");
  EXPECT_TRUE(run.waitFor("30 100")) << "the session opens with the terminal's size: " << run.output();

  run.resize(120, 40);
  EXPECT_TRUE(retypeUntil(run, "stty size\r", "40 120")) << run.output();

  run.type("exit\r");
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_TRUE(sameModes(run.initialModes(), run.modes()));
}

TEST(Local, FinalStateGivesTheExitCode) {
  struct Case {
    std::string command;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"exit\r", 0, ""},
      {"exit 3\r", 1, "terminal encerrado com código 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    TempDir d;
    PtyRun run(localArgs(d), 80, 24);
    run.type("echo rea''dy\r");
    ASSERT_TRUE(run.waitFor("ready")) << run.output() << run.err();
    run.type(c.command);
    EXPECT_EQ(run.wait(), c.code);
    EXPECT_EQ(run.err(), c.err);
    EXPECT_TRUE(sameModes(run.initialModes(), run.modes()));
  }
}

TEST(Local, CtrlCGoesToTheShell) {
  TempDir d;
  PtyRun run(localArgs(d), 80, 24);
  run.type("echo sta''rted; sleep 60\r");
  ASSERT_TRUE(run.waitFor("started")) << run.output() << run.err();
  // Ctrl+C interrupts the sleep in the session; the front end itself goes on.
  bool alive = false;
  for (int i = 0; i < 5 && !alive; ++i) {
    run.type("\x03");
    run.type("echo al''ive\r");
    alive = run.waitFor("alive", 2s);
  }
  EXPECT_TRUE(alive) << run.output();
  EXPECT_EQ(run.wait(0ms), -1) << "still running";
  run.type("exit\r");
  EXPECT_EQ(run.wait(), 0);
}

TEST(Local, TerminatingSignalsRestoreAndStopEverything) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir d;
    PtyRun run(localArgs(d), 80, 24);
    run.type("echo \"p\"\"id=$$.\"\r");
    ASSERT_TRUE(run.waitFor(".\r\n")) << run.output() << run.err();
    const auto at = run.output().find("pid=");
    ASSERT_NE(at, std::string::npos) << run.output();
    const pid_t shell = std::stoi(run.output().substr(at + 4));
    const auto children = childrenOf(run.pid());
    ASSERT_EQ(children.size(), 1u) << "the core";

    ::kill(run.pid(), sig);
    EXPECT_EQ(run.wait(), 128 + sig);
    EXPECT_TRUE(sameModes(run.initialModes(), run.modes()));
    EXPECT_TRUE(ended(children[0])) << "the core";
    EXPECT_TRUE(ended(shell)) << "the shell";
  }
}

TEST(Local, OpenFailuresRestoreTheTerminal) {
  struct Case {
    std::vector<std::string> options;
    std::string err;
  };
  const Case cases[] = {
      {{"--shell", "bash"}, "shell local inválido\n"},  // refused in the reply
      {{"--shell", "cmd", "--cwd", "relative/dir"},     // a session that fails to start
       "o diretório inicial requer um caminho absoluto do Windows\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    TempDir d;
    PtyRun run(localArgs(d, c.options), 80, 24);
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.err(), c.err);
    EXPECT_TRUE(sameModes(run.initialModes(), run.modes()));
  }
}

TEST(Local, StartsInTheGivenDirectory) {
  TempDir d;
  PtyRun run(localArgs(d, {"--shell", "cmd", "--cwd", d.path()}), 80, 24);
  run.type("pwd\r");
  EXPECT_TRUE(run.waitFor(d.path() + "\r\n")) << run.output() << run.err();
  run.type("exit\r");
  EXPECT_EQ(run.wait(), 0);
}

TEST(Local, PipedInputWithoutTerminal) {
  TempDir d;
  auto r = runCli(localArgs(d), "echo pi''ped\nexit 3\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("piped"));
  EXPECT_EQ(r.err, "terminal encerrado com código 3\n");
}

// The end of a piped input is the end of the shell's input: the session ends instead of waiting.
TEST(Local, EndOfPipedInputEndsTheSession) {
  struct Case {
    std::string input;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"echo pa''rtial", "partial\r\n"},  // a last line without its line end still runs
      {"echo o''ne\necho t''wo\n", "two\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    TempDir d;
    auto r = runCli(localArgs(d), c.input, 20s);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.out));
    EXPECT_EQ(r.err, "");
  }
}

// "~" after a line end starts an escape: "~~" sends one "~", "~?" lists the escapes, "~." leaves.
TEST(Local, EscapesAfterALineEnd) {
  TempDir d;
  PtyRun run(localArgs(d), 80, 24);
  run.type("stty -echo\r");
  run.type("echo rea''dy\r");
  ASSERT_TRUE(run.waitFor("ready\r\n")) << run.output() << run.err();
  // Without echo only cat shows what reached the session.
  run.type("cat\r~~a\r~b\rc~.\r");
  ASSERT_TRUE(run.waitFor("c~.\r\n")) << run.output();
  EXPECT_NE(run.output().find("~a\r\n~b\r\nc~.\r\n"), std::string::npos) << run.output();
  EXPECT_EQ(run.wait(0ms), -1) << "still running";
  run.type("~?");
  for (int i = 0; i < 100 && run.err().find("~?") == std::string::npos; ++i) run.waitFor("never", 20ms);
  EXPECT_EQ(run.err(),
            "kestrelvane: escapes (no início de uma linha): ~. encerra a sessão, ~^Z suspende, ~? esta ajuda, ~~ "
            "envia um ~\n");
  run.type("~.");
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_TRUE(sameModes(run.initialModes(), run.modes()));
}

// The state letter of `pid` in /proc ('T' when stopped), or 0 once it is gone.
char processState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  const auto close = stat.rfind(')');
  return !f || close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

bool stateBecomes(pid_t pid, bool stopped) {
  for (int i = 0; i < 1000; ++i) {
    if ((processState(pid) == 'T') == stopped) return true;
    ::usleep(10000);
  }
  return false;
}

// "~^Z" stops the front end as Ctrl+Z stops a program, with the terminal's own modes back while it
// is stopped; the shell's fg continues it in raw mode and the session goes on, neither key having
// reached it. A job-control shell starts it, as a user's would (an orphaned process group ignores
// the stop); after the stop the shell reads a line, then continues the job.
TEST(Local, EscapeSuspendsTheFrontEnd) {
  TempDir d;
  // The shell's job control takes its standard error for the terminal; the front end's goes on to
  // the test.
  PtyRun run(localArgs(d), 80, 24,
             {"/bin/bash", "--norc", "--noprofile", "-c",
              R"(exec 3>&2 2>/dev/tty; set -m; "$0" "$@" 2>&3; read -r _; fg >/dev/null)"});
  run.type("stty -echo -isig; echo rea''dy\r");
  ASSERT_TRUE(run.waitFor("ready\r\n")) << run.output() << run.err();
  const auto children = childrenOf(run.pid());
  ASSERT_EQ(children.size(), 1u);
  const pid_t front = children[0];
  run.type("cat -v\r");
  run.type("~\x1a");
  ASSERT_TRUE(stateBecomes(front, true)) << run.output() << run.err();
  EXPECT_TRUE(sameModes(run.initialModes(), run.modes())) << "the terminal's own modes while stopped";

  ASSERT_TRUE(run.waitFor("Stopped")) << run.output();

  run.type("\n");  // the shell's read; then fg
  ASSERT_TRUE(stateBecomes(front, false)) << run.output() << run.err();
  run.type("x\r");
  ASSERT_TRUE(run.waitFor("x\r\n")) << run.output() << run.err();
  const std::string after = run.output().substr(run.output().find("Stopped"));
  EXPECT_EQ(after.find('~'), std::string::npos) << "~ reached the session: " << after;
  EXPECT_EQ(after.find("^Z"), std::string::npos) << "Ctrl+Z reached the session: " << after;
  EXPECT_EQ(run.modes().c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw again after the continue";
  run.type("~.");
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_TRUE(sameModes(run.initialModes(), run.modes()));
}

TEST(Local, CoreThatCannotStartIsReported) {
  TempDir d;
  PtyRun first(localArgs(d), 80, 24);  // holds the data directory
  first.type("echo rea''dy\r");
  ASSERT_TRUE(first.waitFor("ready")) << first.output() << first.err();
  auto r = runCli(localArgs(d));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("outro núcleo usa este diretório de dados"));
  EXPECT_THAT(r.err, HasSubstr("o núcleo encerrou inesperadamente"));
  first.type("exit\r");
  EXPECT_EQ(first.wait(), 0);
}

}  // namespace
}  // namespace kv::cli::test
