// `kestrelvane vnc`: its arguments, and screenshots of a real TigerVNC Xvnc on loopback (with a
// password from a file, and refused without the consent a password-less server needs).
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
#pragma GCC diagnostic pop

#include "cli/args.h"
#include "sshd.h"
#include "test_support.h"
#include "xvnc.h"

namespace kv::cli::test {
namespace {

// Runs each command line through the parser alone. A case with an empty `error` must parse to the
// given host and port; the others must be refused with exactly that text.
TEST(Vnc, Arguments) {
  struct Case {
    std::vector<std::string> args;
    std::string host;
    int64_t port;
    std::string error;
  };
  // Expected both when neither option is given and when both are.
  const std::string need = "vnc requer --screenshot ARQUIVO.png ou --watch DIR";
  // One colon gives a display number, added to 5900: "h:1" is port 5901 and "[::1]:2" is 5902. Two
  // colons give the port itself, as in "h::5999". "h:59636" would be 65536, the first value past
  // the port range.
  const Case cases[] = {
      {{"vnc", "h", "--screenshot", "a.png"}, "h", 5900, ""},
      {{"vnc", "h:1", "--screenshot=a.png"}, "h", 5901, ""},
      {{"vnc", "h::5999", "--watch", "d"}, "h", 5999, ""},
      {{"vnc", "[::1]:2", "--tls", "--screenshot", "a.png"}, "::1", 5902, ""},
      {{"vnc", "[::1]::80", "--screenshot", "a.png", "--via", "u@s:2222", "-i", "k"}, "::1", 80, ""},
      {{"vnc", "h"}, "", 0, need},
      {{"vnc", "h", "--screenshot", "a", "--watch", "d"}, "", 0, need},
      {{"vnc", "--screenshot", "a"}, "", 0, "vnc requer o HOST"},
      {{"vnc", "h:x", "--screenshot", "a"}, "", 0, "destino VNC inválido: h:x"},
      {{"vnc", "h::0", "--screenshot", "a"}, "", 0, "destino VNC inválido: h::0"},
      {{"vnc", "h:59636", "--screenshot", "a"}, "", 0, "destino VNC inválido: h:59636"},
      {{"vnc", "[::1", "--screenshot", "a"}, "", 0, "destino VNC inválido: [::1"},
      {{"vnc", "u@h", "--screenshot", "a"}, "", 0, "destino VNC inválido: u@h"},
      {{"vnc", "h", "g", "--screenshot", "a"}, "", 0, "argumento inesperado: g"},
      {{"vnc", "h", "--screenshot"}, "", 0, "--screenshot requer um valor"},
      {{"vnc", "h", "--shot", "a"}, "", 0, "argumento inesperado: --shot"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    // Failures inside the loop then show which command line they belong to.
    SCOPED_TRACE(line);
    auto inv = parseOrRefuse(c.args, c.error);
    // Nothing to compare after a refusal; parseOrRefuse has already checked its text.
    if (!inv) continue;
    EXPECT_EQ(inv->command, Command::kVnc);
    EXPECT_EQ(inv->host, c.host);
    EXPECT_EQ(inv->port, c.port);
  }
}

// Covers the whole path from a real server's pixels to the PNG on disk, with the password read
// from a file.
TEST(Vnc, ScreenshotOfARealDesktop) {
  testpeer::Xvnc server("VncAuth", false, "400x300");
  // The root window is painted before the client connects, so the colour is there for the first
  // complete frame.
  ASSERT_EQ(server.run({"xsetroot", "-solid", "#336699"}), 0);
  TempDir d;
  // The newline must not become part of the password; readPasswordFile stops at it.
  const std::string password = d.file("pw", std::string(testpeer::kVncPassword) + "\n");
  const std::string shot = d.path() + "/shot.png";
  // The double colon matters: after a single one the port would be taken as a display number.
  auto r = runCli({"--data-dir", d.path() + "/data", "vnc", "127.0.0.1::" + std::to_string(server.port()), "--password-file",
                   password, "--screenshot", shot});
  ASSERT_EQ(r.code, 0) << r.err;
  int w = 0, h = 0, n = 0;
  // The last argument asks for four channels whatever the file holds, so each pixel is 4 bytes
  // below.
  unsigned char* px = stbi_load(shot.c_str(), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 400);
  EXPECT_EQ(h, 300);
  // Byte offset of the bottom right pixel: (400 × 300 − 1) × 4 = 479996.
  const std::size_t last = (static_cast<std::size_t>(w) * h - 1) * 4;
  // Three different channel values reveal a wrong order: with red and blue exchanged, the first
  // would be 0x99.
  EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{0x33, 0x66, 0x99, 255}));
  EXPECT_EQ(std::vector<int>(px + last, px + last + 4), (std::vector<int>{0x33, 0x66, 0x99, 255}));
  stbi_image_free(px);
  // Only the PNG (and the data directory) is left: no temporary file beside it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(d.path())) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"data", "pw", "shot.png"}));
}

// Runs the same command twice against a server without a password. The first run lacks the consent
// and must leave no file; the second adds only --allow-none and succeeds, which shows that the
// missing consent caused the refusal.
TEST(Vnc, RefusalsEndWithTheCoresText) {
  testpeer::Xvnc server("None", false, "200x200");
  TempDir d;
  const std::string target = "127.0.0.1::" + std::to_string(server.port());
  auto r = runCli({"--data-dir", d.path() + "/data", "vnc", target, "--screenshot", d.path() + "/a.png"});
  EXPECT_EQ(r.code, 1);
  // Compared whole, so any other output on standard error fails the test too.
  EXPECT_EQ(r.err, "O servidor VNC exige autorização para acesso sem senha.\n");
  EXPECT_FALSE(std::filesystem::exists(d.path() + "/a.png"));
  auto ok = runCli({"--data-dir", d.path() + "/data", "vnc", target, "--allow-none", "--screenshot", d.path() + "/a.png"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_TRUE(std::filesystem::exists(d.path() + "/a.png"));
}

// Watch mode has no end of its own, so the program runs under PtyRun, which returns while it is
// still running, and is stopped with a signal.
TEST(Vnc, WatchWritesAPictureASecondUntilInterrupted) {
  testpeer::Xvnc server("None", false, "200x100");
  TempDir d;
  PtyRun run({"--data-dir", d.path() + "/data", "vnc", "127.0.0.1::" + std::to_string(server.port()), "--allow-none",
              "--watch", d.path()},
             80, 24);
  // The counter is raised before it is used, so numbering starts at 1.
  const std::string first = d.path() + "/frame-000001.png";
  // Waits up to 10 s (200 × 50 ms). The file gets its name by a rename, so once it exists it can
  // be read whole.
  for (int i = 0; i < 200 && !std::filesystem::exists(first); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(first)) << run.err();
  ::kill(run.pid(), SIGINT);
  // 128 + 2, the number of SIGINT.
  EXPECT_EQ(run.wait(), 130) << run.err();
  int w = 0, h = 0, n = 0;
  ASSERT_EQ(stbi_info(first.c_str(), &w, &h, &n), 1);
  EXPECT_EQ(w, 200);
  EXPECT_EQ(h, 100);
  // The interrupt must not leave a half-finished picture behind either.
  for (const auto& e : std::filesystem::directory_iterator(d.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// No password file is given, so both questions come to the terminal. Their order is fixed: the SSH
// session has to be ready before runVnc opens the desktop, so the host key is asked about first
// and the VNC password second.
TEST(Vnc, ScreenshotThroughAnSSHSession) {
  testpeer::Sshd sshd;
  TempDir keys;
  const std::string key = testpeer::makeKey(keys.path(), "id");
  sshd.authorize("root", key + ".pub");
  testpeer::Xvnc server("VncAuth", false, "120x80");
  ASSERT_EQ(server.run({"xsetroot", "-solid", "#336699"}), 0);
  TempDir d;
  const std::string shot = d.path() + "/via.png";
  PtyRun run({"--data-dir", d.path() + "/data", "vnc", "--via", "root@127.0.0.1:" + std::to_string(sshd.port()), "-i", key,
              "127.0.0.1::" + std::to_string(server.port()), "--screenshot", shot},
             80, 24);
  // The data directory is new and holds no known hosts, hence the question.
  ASSERT_TRUE(run.waitFor("Trust host 127.0.0.1:" + std::to_string(sshd.port()))) << run.output() << run.err();
  // Drops the output so far, so that the next wait looks only at what follows.
  run.clear();
  run.type("yes\r");
  // The core's question has no text; this is the one runVnc puts in.
  ASSERT_TRUE(run.waitFor("Senha VNC:")) << run.output() << run.err();
  run.type(std::string(testpeer::kVncPassword) + "\r");
  EXPECT_EQ(run.wait(), 0) << run.output() << run.err();
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load(shot.c_str(), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{0x33, 0x66, 0x99, 255}));
  stbi_image_free(px);
}

}  // namespace
}  // namespace kv::cli::test
