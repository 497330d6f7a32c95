// `kestrelvane monitor` and `kestrelvane diag`: their arguments, the screen drawn from two samples,
// and both commands against a real sshd on loopback (the live view in a pseudo-terminal, JSON
// lines, the checks' exit codes).
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/args.h"
#include "cli/monitor_view.h"
#include "sshd.h"
#include "test_support.h"

namespace kv::cli::test {
namespace {

// Runs each command line through the parser. A case with an error text expects exactly that
// refusal, and the values beside it are fillers, because the loop moves on when no invocation
// comes back.
TEST(Monitor, Arguments) {
  struct Case {
    std::vector<std::string> args;
    int64_t every;
    bool allMounts, json;
    std::string diagnostic, target;
    std::string error;
  };
  // The interval is probed at its upper bound of 3600, just below its lower one with 0, and with a
  // fraction; it is given both as a separate word and after an equals sign. Options stand on
  // either side of the host, and a case without --every expects 2, for diag as well.
  const Case cases[] = {
      {{"monitor", "ana@srv"}, 2, false, false, "", "", ""},
      {{"monitor", "--every", "5", "-p", "2222", "ana@srv", "--all-mounts", "--json"}, 5, true, true, "", "", ""},
      {{"monitor", "ana@srv", "--every=3600"}, 3600, false, false, "", "", ""},
      {{"monitor", "ana@srv", "--every", "0"}, 0, false, false, "", "", "--every requer segundos de 1 a 3600: 0"},
      {{"monitor", "ana@srv", "--every", "1.5"}, 0, false, false, "", "", "--every requer segundos de 1 a 3600: 1.5"},
      {{"monitor", "ana@srv", "--every"}, 0, false, false, "", "", "--every requer um valor"},
      {{"monitor", "--json"}, 0, false, false, "", "", "monitor requer usuário@host"},
      {{"monitor", "ana@srv", "extra"}, 0, false, false, "", "", "argumento inesperado: extra"},
      {{"diag", "ping", "ana@srv", "localhost"}, 2, false, false, "ping", "localhost", ""},
      {{"diag", "dns", "-i", "/k", "ana@srv", "-f"}, 2, false, false, "dns", "-f", ""},  // the core judges it
      {{"diag", "ping", "ana@srv"}, 0, false, false, "", "", "diag requer o ALVO"},
      {{"diag", "trace", "ana@srv", "x"}, 0, false, false, "", "", "diag requer ping ou dns"},
      {{"diag"}, 0, false, false, "", "", "diag requer ping ou dns"},
      {{"diag", "ping", "ana@srv", "a", "b"}, 0, false, false, "", "", "argumento inesperado: b"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    // Adds the whole command line to a failure message, since all cases share the same
    // expectations below.
    SCOPED_TRACE(line);
    auto inv = parseOrRefuse(c.args, c.error);
    if (!inv) continue;
    EXPECT_EQ(inv->command, c.args[0] == "monitor" ? Command::kMonitor : Command::kDiag);
    EXPECT_EQ(inv->user, "ana");
    EXPECT_EQ(inv->host, "srv");
    EXPECT_EQ(inv->every, c.every);
    EXPECT_EQ(inv->allMounts, c.allMounts);
    EXPECT_EQ(inv->json, c.json);
    EXPECT_EQ(inv->diagnostic, c.diagnostic);
    EXPECT_EQ(inv->argument, c.target);
  }
}

// A refused sample fails the test here but still yields empty figures, so the caller goes on to
// its own comparisons.
MonitorFigures figures(const std::string& sampleJSON) {
  auto node = json::parse(sampleJSON);
  EXPECT_TRUE(node.ok());
  auto f = figuresFrom(*node);
  EXPECT_TRUE(f.ok()) << sampleJSON;
  return f.ok() ? *f : MonitorFigures{};
}

// The samples lie 2 s apart, sampledAt being in milliseconds. The second adds an interface and
// drops the TCP and open file counts, so that a missing baseline and missing figures are both
// covered. The first has an escape character in a mount name, which must reach the screen as a
// question mark, or a directory name could clear the terminal.
TEST(Monitor, ScreenFromTwoSamples) {
  const MonitorFigures first =
      figures(R"({"system":"Linux","sampledAt":1000,"uptimeSeconds":90061,"cpuTicks":{"total":1000,"idle":800},)"
              R"("loadAverage":0.5,"memory":{"total":4096,"available":1024},)"
              R"("disks":[{"mount":"/mnt/a b\u001b[2J","used":3072,"available":1024,"percent":75}],)"
              R"("interfaces":[{"name":"eth0","received":1000,"sent":5000}],"tcp":3,"openFiles":42})");
  const MonitorFigures second =
      figures(R"({"system":"Linux","sampledAt":3000,"uptimeSeconds":90063,"cpuTicks":{"total":1200,"idle":850},)"
              R"("loadAverage":0.75,"memory":{"total":4096,"available":1024},)"
              R"("disks":[{"mount":"/","used":3072,"available":1024,"percent":75}],)"
              R"("interfaces":[{"name":"eth0","received":3048,"sent":5000},{"name":"new0","received":1,"sent":1}]})");

  // Without an earlier sample the CPU share and the network rates have nothing to be compared with
  // and show dashes, while memory and disks are complete. At 80 columns the bar has 80 - 52 = 28
  // cells, of which 75% fills 21.
  const auto once = monitorScreen("ana@srv", nullptr, first, 80, "");
  const std::vector<std::string> wantOnce = {
      "ana@srv  Linux  ativo há 1d 01:01:01",
      "",
      "CPU      [----------------------------]    --%   carga 0.50",
      "Memória  [#####################-------]  75.0%   3.0 KiB / 4.0 KiB",
      "Discos",
      "  [#####################-------]   75%   3.0 KiB / 4.0 KiB  /mnt/a b?[2J",
      "Rede     interface             recebidos       enviados",
      "         eth0                       --/s           --/s",
      "Conexões TCP estabelecidas: 3   Arquivos abertos: 42",
      "",
      "q ou Ctrl+C sai",
  };
  EXPECT_EQ(once, wantOnce);

  // At 60 columns the bar would get 8 cells and is raised to the minimum of 10, where 75% rounds
  // to 8 filled. new0 was not in the first sample, so it has no rate yet. The status text takes
  // the place of the quit hint.
  const auto twice = monitorScreen("ana@srv", &first, second, 60, "o servidor excedeu o tempo de coleta (6 s)");
  const std::vector<std::string> wantTwice = {
      "ana@srv  Linux  ativo há 1d 01:01:03",
      "",
      "CPU      [########--]  75.0%   carga 0.75",  // 150 busy of 200 ticks
      "Memória  [########--]  75.0%   3.0 KiB / 4.0 KiB",
      "Discos",
      "  [########--]   75%   3.0 KiB / 4.0 KiB  /",
      "Rede     interface             recebidos       enviados",
      "         eth0                  1.0 KiB/s          0 B/s",  // 2048 bytes in 2 s
      "         new0                       --/s           --/s",
      "",
      "o servidor excedeu o tempo de coleta (6 s)",
  };
  EXPECT_EQ(twice, wantTwice);

  // Narrow terminals cut every line short of the last column, by characters.
  for (const auto& line : monitorScreen("ana@srv", &first, second, 12, "")) {
    // Subtracting the UTF-8 continuation bytes turns the byte length into a character count. The
    // memory row, cut after the first filled cell of its bar, is 12 bytes long but 11 characters,
    // because of the accented letter.
    EXPECT_LE(line.size() -
                  static_cast<std::size_t>(std::count_if(
                      line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; })),
              11u)
        << line;
  }
  // A total that is text refuses the whole sample instead of counting as absent, and so does a
  // document that is not an object.
  EXPECT_FALSE(figuresFrom(*json::parse(R"({"system":"Linux","memory":{"total":"x"}})")).ok());
  EXPECT_FALSE(figuresFrom(*json::parse(R"([1])")).ok());
}

// Gives each test its own sshd, key and data directory, so a host key accepted in one test is
// unknown in the next.
class MonitorPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = testpeer::makeKey(keys_.path(), "id");
    // The command lines built by args() log in as root with this key.
    server_.authorize("root", key_ + ".pub");
    std::filesystem::create_directories(data_.path() + "/data");
  }
  std::vector<std::string> args(std::vector<std::string> head, const std::vector<std::string>& tail) const {
    std::vector<std::string> a{"--data-dir", data_.path() + "/data"};
    a.insert(a.end(), head.begin(), head.end());
    a.insert(a.end(), {"-i", key_, "-p", std::to_string(server_.port()), "root@127.0.0.1"});
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  }
  // Records the server's key beforehand, so that the command does not stop to ask about it. Tests
  // that type no answer call this first.
  void trust() const { data_.file("data/known_hosts", server_.knownHostsLine()); }

  testpeer::Sshd server_;
  TempDir keys_, data_;
  std::string key_;
};

// Leaves out trust() on purpose: the host key question has to be asked and answered before the
// alternate screen opens.
TEST_F(MonitorPeer, LiveViewDrawsRefreshesAndRestoresTheTerminal) {
  PtyRun run(args({"monitor"}, {"--every", "1"}), 100, 30);
  ASSERT_TRUE(run.waitFor("Trust host 127.0.0.1:" + std::to_string(server_.port()))) << run.output() << run.err();
  run.type("yes\r");
  ASSERT_TRUE(run.waitFor("\x1b[?1049h")) << run.output() << run.err();  // the alternate screen
  ASSERT_TRUE(run.waitFor("Memória")) << run.output() << run.err();
  EXPECT_NE(run.output().find("root@127.0.0.1  Linux  ativo há"), std::string::npos) << run.output();
  EXPECT_NE(run.output().find("    --%"), std::string::npos);  // no CPU figure from one sample
  // Drops the output captured so far. The first frame holds the same home sequence and the CPU
  // dashes, which would satisfy or spoil the searches below.
  run.clear();
  // The next sample redraws from the top, now with a CPU figure from two tick samples.
  ASSERT_TRUE(run.waitFor("\x1b[Hroot@127.0.0.1")) << run.output();
  ASSERT_TRUE(run.waitFor("%   carga")) << run.output();
  EXPECT_EQ(run.output().find("    --%"), std::string::npos) << run.output();
  run.type("q");
  EXPECT_EQ(run.wait(), 0) << run.err();
  // The cursor is shown again before the alternate screen is left; the line below then compares
  // the terminal modes with those from before the start.
  EXPECT_NE(run.output().find("\x1b[?25h\x1b[?1049l"), std::string::npos);
  EXPECT_TRUE(sameModes(run.initialModes(), run.modes()));
}

// The same byte is typed twice with different results: the live view reads it as a key and exits
// with 0, while under --json the terminal turns it into an interrupt.
TEST_F(MonitorPeer, CtrlCLeavesTheLiveViewAndJsonLinesOtherwise) {
  trust();
  {
    PtyRun run(args({"monitor"}, {}), 80, 24);
    ASSERT_TRUE(run.waitFor("Memória")) << run.output() << run.err();
    run.type("\x03");  // raw mode: a byte, not a signal
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_TRUE(sameModes(run.initialModes(), run.modes()));
  }
  PtyRun run(args({"monitor"}, {"--json", "--every", "1", "--all-mounts"}), 80, 24);
  ASSERT_TRUE(run.waitFor("\"openFiles\":")) << run.output() << run.err();
  // The end of one object followed by the start of another shows that a second sample came on a
  // line of its own. The pseudo-terminal turns the newline into a carriage return and newline.
  ASSERT_TRUE(run.waitFor("}\r\n{\"system\":\"Linux\",\"sampledAt\":")) << run.output();
  // No escape sequence may appear although stdout is a terminal here, because --json switches the
  // live view off.
  EXPECT_EQ(run.output().find("\x1b["), std::string::npos) << run.output();
  run.type("\x03");  // no raw mode here: the interrupt ends it
  // 130 is the shell convention for an interrupt: 128 plus signal number 2.
  EXPECT_EQ(run.wait(), 130) << run.err();
}

// No --json is passed: with a pipe as stdout the monitor writes JSON lines by itself.
TEST_F(MonitorPeer, JsonLinesIntoAPipeUntilItsReaderLeaves) {
  trust();
  std::string line;
  // Each argument is quoted for the shell that runs the pipeline.
  for (const auto& a : args({"monitor"}, {"--every", "1"})) line += "'" + a + "' ";
  auto r = runCli({"-c", "'" + cliPath() + "' " + line + "| head -n 2"}, "", 30s, "/bin/sh");
  EXPECT_EQ(r.code, 0) << r.err;  // the monitor left once head had its two lines
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  EXPECT_TRUE(r.out.starts_with("{\"system\":\"Linux\",\"sampledAt\":")) << r.out;
  EXPECT_NE(r.out.find("\"disks\":[{\"mount\":\"/\","), std::string::npos) << r.out;
}

TEST_F(MonitorPeer, DiagExitCodes) {
  trust();
  auto ping = runCli(args({"diag", "ping"}, {"localhost"}));
  EXPECT_EQ(ping.code, 0) << ping.err;
  EXPECT_NE(ping.out.find("3 packets transmitted, 3 received"), std::string::npos) << ping.out;
  auto dns = runCli(args({"diag", "dns"}, {"localhost"}));
  EXPECT_EQ(dns.code, 0) << dns.err;
  EXPECT_NE(dns.out.find("127.0.0.1"), std::string::npos) << dns.out;
  // The argument parser accepts -f as a target and the core refuses it. No check ran, so stdout
  // stays empty and the message goes to stderr.
  auto refused = runCli(args({"diag", "ping"}, {"-f"}));
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Diagnóstico SSH indisponível.\n");
  // A name that does not resolve: the output of a failed check, and exit code 1.
  auto unknown = runCli(args({"diag", "dns"}, {"name.invalid"}));
  // The .invalid domain is reserved and never resolves, so this check runs and fails; it shares
  // the exit code with the refusal above.
  EXPECT_EQ(unknown.code, 1) << unknown.out << unknown.err;
}

}  // namespace
}  // namespace kv::cli::test
