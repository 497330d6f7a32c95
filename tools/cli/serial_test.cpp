// `kestrelvane serial`: its arguments, the port table, and a session with a socat pty pair under
// a pseudo-terminal of its own (bytes both ways, the end of the line, modes restored).
#include "cli/serial.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "cli/args.h"
#include "local_peers.h"
#include "test_support.h"

namespace kv::cli::test {
namespace {

using ::testing::StartsWith;

// The test's end of the line, raw and non-blocking.
class FarEnd {
 public:
  // O_NOCTTY keeps the pty from becoming the test's controlling terminal. Raw mode stops this end
  // from echoing bytes or turning CR into LF, which would spoil the exact comparisons. A failed
  // open leaves a negative descriptor, which ok() reports.
  explicit FarEnd(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    termios t{};
    if (fd_ >= 0 && ::tcgetattr(fd_, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~FarEnd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns the descriptor; a copy would close it a second time.
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The result is dropped because the tests repeat their line until it shows up on the other side.
  // The "!" is there since a plain cast to void does not silence the compiler's unused-result
  // warning for write.
  void write(const std::string& s) { (void)!::write(fd_, s.data(), s.size()); }
  // Collects what the line brings until it holds `needle` (or `timeout` passes).
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    // Text from earlier calls stays in `seen`, so something that already arrived matches at once.
    // The steady clock keeps changes of the system time from moving the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // Waits in slices of 20 ms, so the deadline is checked even while the line is silent.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      // An empty or failed read is ignored here, and the deadline then ends the wait.
      if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
    }
    return seen.find(needle) != std::string::npos;
  }
  // Everything received since the object was made. The tests also print it when a check fails.
  std::string seen;

 private:
  int fd_;
};

TEST(Serial, Arguments) {
  struct Case {
    std::vector<std::string> args;
    Command command;
    std::string device;
    // 0 stands for an option that was not given, as an empty string does for parity and flow.
    // runSerial puts these values into the session profile unchanged.
    int64_t baud, data, stop;
    std::string parity, flow, error;
  };
  // Rows with an error text expect a refusal; their other values only fill the fields.
  const Case cases[] = {
      {{"serial", "list"}, Command::kSerialList, "", 0, 0, 0, "", "", ""},
      {{"serial", "/dev/ttyUSB0"}, Command::kSerial, "/dev/ttyUSB0", 0, 0, 0, "", "", ""},
      {{"serial", "/dev/ttyS1", "--baud", "115200", "--data=7", "--parity", "even", "--stop", "2", "--flow=rtscts"},
       Command::kSerial,
       "/dev/ttyS1",
       115200,
       7,
       2,
       "even",
       "rtscts",
       ""},
      {{"serial", "COM3", "--flow", "xonxoff", "--baud=250000"},
       Command::kSerial,
       "COM3",
       250000,
       0,
       0,
       "",
       "xonxoff",
       ""},
      // Values the core judges are passed as they are.
      {{"serial", "/dev/ttyS1", "--parity", "high", "--data", "9"},
       Command::kSerial,
       "/dev/ttyS1",
       0,
       9,
       0,
       "high",
       "",
       ""},
      {{"serial"}, Command::kHelp, "", 0, 0, 0, "", "", "serial requer a PORTA ou list"},
      {{"serial", "--baud", "9600"}, Command::kHelp, "", 0, 0, 0, "", "", "serial requer a PORTA ou list"},
      {{"serial", "list", "extra"}, Command::kHelp, "", 0, 0, 0, "", "", "argumento inesperado: extra"},
      {{"serial", "/dev/ttyS1", "extra"}, Command::kHelp, "", 0, 0, 0, "", "", "argumento inesperado: extra"},
      {{"serial", "/dev/ttyS1", "--baud", "fast"}, Command::kHelp, "", 0, 0, 0, "", "", "--baud requer um número"},
      {{"serial", "/dev/ttyS1", "--baud", "-9600"}, Command::kHelp, "", 0, 0, 0, "", "", "--baud requer um número"},
      {{"serial", "/dev/ttyS1", "--stop="}, Command::kHelp, "", 0, 0, 0, "", "", "--stop requer um número"},
      {{"serial", "/dev/ttyS1", "--data"}, Command::kHelp, "", 0, 0, 0, "", "", "--data requer um valor"},
      {{"serial", "/dev/ttyS1", "--speed", "9600"},
       Command::kHelp,
       "",
       0,
       0,
       0,
       "",
       "",
       "argumento inesperado: --speed"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    // Names the command line in each failure message, since all rows share the same checks.
    SCOPED_TRACE(line);
    auto inv = parseOrRefuse(c.args, c.error);
    // A refused row has no invocation to compare.
    if (!inv) continue;
    EXPECT_EQ(inv->command, c.command);
    EXPECT_EQ(inv->device, c.device);
    EXPECT_EQ(inv->baud, c.baud);
    EXPECT_EQ(inv->dataBits, c.data);
    EXPECT_EQ(inv->stopBits, c.stop);
    EXPECT_EQ(inv->parity, c.parity);
    EXPECT_EQ(inv->flow, c.flow);
  }
}

// The widths come from the longest cell of each column plus two: "COM12" and the header "PORTA"
// have 5 characters, giving 7, and "FT232R USB UART" has 15, giving 17. Rows keep the order of the
// reply, so COM12 stays ahead of COM3.
TEST(Serial, PortTable) {
  auto reply = json::parse(R"({"devices":[
      {"path":"COM1","product":"","identity":""},
      {"path":"COM12","product":"FT232R USB UART","identity":"0403:6001:A50285BI"},
      {"path":"COM3","product":"CP2102","identity":""}]})");
  ASSERT_TRUE(reply.ok());
  // The reply's first and only member is the "devices" list, which is what serialTable takes.
  EXPECT_EQ(serialTable(reply->members[0].second),
            "PORTA  PRODUTO          IDENTIDADE USB\n"
            "COM1   -                -\n"
            "COM12  FT232R USB UART  0403:6001:A50285BI\n"
            "COM3   CP2102           -\n");
}

TEST(Serial, ListAsksTheCore) {
  TempDir d;
  auto r = runCli({"--data-dir", d.path() + "/data", "serial", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The result depends on the machine running the test, so both the empty message and a table are
  // accepted. Only the start of the header is checked, because the first column widens with the
  // longest port name.
  if (r.out != "nenhuma porta serial encontrada\n") {
    EXPECT_THAT(r.out, StartsWith("PORTA  "));
  }
}

TEST(Serial, SessionOnThisTerminal) {
  testpeer::SocatPtyPair pair;
  ASSERT_TRUE(pair.ready());
  FarEnd far(pair.b());
  ASSERT_TRUE(far.ok());
  // pair.a() is a symbolic link. The message expected at the end names the device it points to,
  // not the path given on the command line.
  const std::string device = std::filesystem::read_symlink(pair.a()).string();
  TempDir d;
  PtyRun run({"--data-dir", d.path() + "/data", "serial", pair.a(), "--baud", "115200", "--flow", "rtscts"}, 80, 24);

  // Line to terminal: once this shows, the session stands.
  bool shown = false;
  // Nothing tells the test when the program has opened the port, so the line is sent again until
  // it shows: at most 50 rounds of 200 ms, about 10 seconds.
  for (int i = 0; i < 50 && !shown; ++i) {
    far.write("from the line\r\n");
    shown = run.waitFor("from the line\r\n", 200ms);
  }
  ASSERT_TRUE(shown) << run.output() << run.err();

  // Terminal to line, raw: Enter stays CR, and Ctrl+C and Ctrl+D are bytes for the far end.
  run.type("typed\r\x03\x04");
  EXPECT_TRUE(far.waitFor("typed\r\x03\x04")) << far.seen;

  pair.stop();  // the line goes away
  // Losing the line is a failure and gives 1, unlike leaving with "~.", which gives 0 in the next
  // test.
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(run.err(), "kestrelvane: conectado; ~. no início de uma linha encerra, ~? mostra os escapes\n"
                      "read " + device + ": serial line hung up\n");
  // The terminal modes must come back after an error exit too, or the user's shell would be left
  // in raw mode.
  EXPECT_TRUE(sameModes(run.initialModes(), run.modes()));
}

// A saved serial profile opens by name; "~." after a line end leaves, and neither key reaches the line.
TEST(Serial, SavedProfileAndEscape) {
  testpeer::SocatPtyPair pair;
  ASSERT_TRUE(pair.ready());
  FarEnd far(pair.b());
  ASSERT_TRUE(far.ok());
  TempDir d;
  // The profile carries the device and the speed, so the later command line needs only the name.
  const std::string profile =
      R"({"name":"bancada","kind":"serial","serialDevice":")" + pair.a() + R"(","baudRate":115200})";
  // Saved by a separate run with the same data directory, so the session below depends on the
  // profile having been stored on disk.
  auto saved = runCli({"--data-dir", d.path() + "/data", "profiles", "save", d.file("p.json", profile)});
  ASSERT_EQ(saved.code, 0) << saved.err;
  // "bancada" is not a device path. The session can only stand if the lookup of saved serial
  // profiles comes before the word is taken as a device.
  PtyRun run({"--data-dir", d.path() + "/data", "serial", "bancada"}, 80, 24);
  bool shown = false;
  for (int i = 0; i < 50 && !shown; ++i) {
    far.write("up\r\n");
    shown = run.waitFor("up\r\n", 200ms);
  }
  ASSERT_TRUE(shown) << run.output() << run.err();
  // The CR ends a line, and the escape is recognised only at the start of one. Waiting for these
  // bytes at the far end shows that typing reaches the line before the escape is tried.
  run.type("at\r");
  ASSERT_TRUE(far.waitFor("at\r")) << far.seen;
  run.type("~.");
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(far.seen.find('~'), std::string::npos) << far.seen;
  EXPECT_TRUE(sameModes(run.initialModes(), run.modes()));
}

// Each row must end with code 1 and exactly its own message on stderr, so a notice of a connection
// ahead of the error would fail the test.
TEST(Serial, OpenFailuresAreReported) {
  testpeer::SocatPtyPair pair;
  ASSERT_TRUE(pair.ready());
  struct Case {
    std::vector<std::string> options;
    std::string err;
  };
  // The first row is refused while opening the port, and its message names the port. The parity
  // and flow values pass the argument parser unchecked, and their messages name no port.
  const Case cases[] = {
      {{"--data", "7"},
       "falha na abertura de " + pair.a() + ": o adaptador recusou a configuração serial solicitada\n"},
      {{"--parity", "high"}, "paridade serial inválida\n"},
      {{"--flow", "dsrdtr"}, "controle de fluxo serial inválido\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // A new data directory for each row keeps one run from affecting the next.
    TempDir d;
    std::vector<std::string> args{"--data-dir", d.path() + "/data", "serial", pair.a()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = runCli(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace kv::cli::test
