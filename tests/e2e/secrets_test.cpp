// Secrets really gone: after a password login, OpenSSH and PuTTY key unlocks, an unencrypted key
// file and a keyboard-interactive answer through the real core, none of the secrets (random per run:
// passwords, passphrases, the key file's text, the private keys themselves) is left anywhere in the
// core's writable memory, read from /proc/PID/mem while the sessions are still open and again after
// they closed.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "harness.h"
#include "sshd.h"

namespace kv::e2e {
namespace {

namespace fs = std::filesystem;

std::string randomSecret(const std::string& label) {
  std::random_device rd;
  std::string out = "kv" + label + "-";
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < 20; ++i) out += digits[rd() % 36];
  return out;
}

// The raw private key (the 32-byte Ed25519 seed) of unencrypted OpenSSH key file `path`.
std::string rawPrivateKey(const std::string& path) {
  std::string hex;
  const int rc = testpeer::runCommand(
      {"/usr/bin/python3", "-c",
       "import sys\nfrom cryptography.hazmat.primitives import serialization as s\n"
       "k = s.load_ssh_private_key(open(sys.argv[1], 'rb').read(), None)\n"
       "print(k.private_bytes(s.Encoding.Raw, s.PrivateFormat.Raw, s.NoEncryption()).hex())",
       path},
      &hex);
  std::string raw;
  for (std::size_t i = 0; rc == 0 && i + 1 < hex.size() && hex[i] != '\n'; i += 2) {
    raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  if (raw.size() != 32) ADD_FAILURE() << "no Ed25519 key in " << path << ": " << hex;
  return raw;
}

std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

struct Found {
  std::string secret;  // its label
  std::string form;    // "as is" or "UTF-16LE"
  std::string where;   // the mapping (its name, or "anonymous") and the offset in it
};

// Every place in `pid`'s writable mappings where one of `secrets` (label, text) occurs.
std::vector<Found> scanWritableMemory(pid_t pid, const std::vector<std::pair<std::string, std::string>>& secrets) {
  std::vector<Found> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) {
    ADD_FAILURE() << "cannot open /proc/" << pid << "/mem";
    return found;
  }
  const int pagemap = ::open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  const unsigned long long page = static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
  if (pagemap < 0) {
    ADD_FAILURE() << "cannot open /proc/" << pid << "/pagemap";
    ::close(mem);
    return found;
  }
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, name;
    fields >> range >> perms >> offset >> dev >> inode;
    std::getline(fields >> std::ws, name);
    if (perms.size() < 2 || perms[1] != 'w') continue;
    const auto dash = range.find('-');
    const unsigned long long start = std::stoull(range.substr(0, dash), nullptr, 16);
    const unsigned long long end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // The sanitizers reserve terabytes of shadow memory: nothing of ours lives there.
    if (end - start > (64ULL << 30)) continue;
    const auto search = [&](unsigned long long from, const std::string& bytes) {
      for (const auto& [label, text] : secrets) {
        for (const auto& [form, needle] :
             {std::pair<std::string, std::string>{"as is", text}, {"UTF-16LE", utf16le(text)}}) {
          for (auto at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) {
            std::ostringstream where;
            where << (name.empty() ? "anonymous" : name) << " " << range << " +0x" << std::hex << (from - start + at);
            found.push_back({label, form, where.str()});
          }
        }
      }
    };
    // Only runs of pages in memory or swap are read: a page never touched holds zeros, and the
    // sanitizers' reserved ranges would take long to read through.
    unsigned long long runStart = 0;
    bool inRun = false;
    const auto readRun = [&](unsigned long long from, unsigned long long to) {
      std::string bytes(to - from, '\0');
      std::size_t got = 0;
      while (got < bytes.size()) {
        const ssize_t n = ::pread(mem, bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      bytes.resize(got);
      search(from, bytes);
    };
    std::vector<uint64_t> entries(4096);
    for (unsigned long long at = start; at < end;) {
      const std::size_t want = std::min<unsigned long long>(entries.size(), (end - at) / page);
      const ssize_t n = ::pread(pagemap, entries.data(), want * sizeof(uint64_t), static_cast<off_t>(at / page * 8));
      if (n <= 0) break;
      for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(uint64_t); ++i, at += page) {
        const bool resident = ((entries[i] >> 62) & 3) != 0;
        if (resident && !inRun) runStart = at;
        if (!resident && inRun) readRun(runStart, at);
        inRun = resident;
      }
    }
    if (inRun) readRun(runStart, end);
  }
  ::close(pagemap);
  ::close(mem);
  return found;
}

std::string describe(const std::vector<Found>& found) {
  std::string out;
  for (const auto& f : found) out += "  " + f.secret + " (" + f.form + ") in " + f.where + "\n";
  return out;
}

std::string sessionID(int n) { return "44444444-5555-4666-8777-00000000000" + std::to_string(n); }

struct Scans {
  std::vector<Found> whileOpen;   // with every session ready
  std::vector<Found> afterClose;  // once they all closed
};

// Logs in every way through one core and scans its memory for the answers given, or (with
// `keyMaterial`) for the key files' text and the private keys.
void loginAndScan(bool keyMaterial, Scans& scans) {
  const std::string dir = testpeer::makeTempDir("kv-e2e-secrets");
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  const std::string password = randomSecret("password");
  const std::string keyPassphrase = randomSecret("keypass");
  const std::string ppkPassphrase = randomSecret("ppkpass");
  const std::string kbdAnswer = randomSecret("kbdint");

  testpeer::TestUser passwordUser(password);
  testpeer::TestUser kbdUser(kbdAnswer);
  testpeer::Sshd plain;
  testpeer::Sshd pam({.pam = true, .extraConfig = "PasswordAuthentication no"});
  std::string out;
  const std::string key = testpeer::makeKey(dir, "locked", "ed25519", keyPassphrase);
  plain.authorize("root", key + ".pub");
  const std::string unlocked = dir + "/unlocked";  // the same key without its passphrase
  fs::copy_file(key, unlocked);
  ASSERT_EQ(
      testpeer::runCommand({"/usr/bin/ssh-keygen", "-q", "-p", "-P", keyPassphrase, "-N", "", "-f", unlocked}, &out), 0)
      << out;
  const std::string openKey = testpeer::makeKey(dir, "open");
  plain.authorize("root", openKey + ".pub");
  const std::string script =
      (fs::path(__FILE__).parent_path() / "../../src/transport/ssh/testdata/make_ppk.py").lexically_normal().string();
  ASSERT_EQ(testpeer::runCommand({"/usr/bin/python3", script, dir}, &out, {"KV_PPK_PASSPHRASE=" + ppkPassphrase}), 0)
      << out;
  plain.authorize("root", dir + "/ed25519.pub");

  struct Login {
    std::string name;
    const testpeer::Sshd* server;
    std::string user;
    std::string keyPath;
    std::string kind;  // of the secret question
    std::string answer;
  };
  const Login logins[] = {
      {"password", &plain, passwordUser.name(), "", "password", password},
      {"OpenSSH key passphrase", &plain, "root", key, "passphrase", keyPassphrase},
      {"OpenSSH key without passphrase", &plain, "root", openKey, "", ""},
      {"PPK v2 passphrase", &plain, "root", dir + "/ed25519-v2-enc.ppk", "passphrase", ppkPassphrase},
      {"PPK v3 passphrase", &plain, "root", dir + "/ed25519-v3-enc.ppk", "passphrase", ppkPassphrase},
      {"keyboard-interactive", &pam, kbdUser.name(), "", "keyboard-interactive", kbdAnswer},
  };

  Core core(CoreOptions{.unsetEnv = {"SSH_AUTH_SOCK"}});
  int n = 0;
  std::set<const testpeer::Sshd*> trusted;  // the host key is asked about once per server
  for (const auto& login : logins) {
    SCOPED_TRACE(login.name);
    const std::string id = sessionID(n++);
    const std::string profile = "{\"kind\":\"ssh\",\"host\":\"127.0.0.1\",\"port\":" +
                                std::to_string(login.server->port()) + ",\"user\":\"" + login.user +
                                "\",\"keyPath\":\"" + login.keyPath + "\"}";
    ASSERT_TRUE(core.request("o" + id, "session.open", ",\"session\":\"" + id + "\",\"profile\":" + profile));
    auto opened = core.reply("o" + id);
    ASSERT_TRUE(opened && opened->str("event") == "result") << (opened ? opened->text : "no reply");
    std::vector<std::string> questions;
    if (!login.kind.empty()) questions.push_back(login.kind);
    if (trusted.insert(login.server).second) questions.insert(questions.begin(), "hostkey");
    for (const std::string& kind : questions) {
      auto ev = core.nextEvent(id, "auth");
      ASSERT_TRUE(ev) << "no " << kind << " question\n" << core.stderrText();
      ASSERT_EQ(ev->str("kind"), kind) << ev->text;
      const std::string answer = kind == "hostkey" ? "yes" : login.answer;
      ASSERT_TRUE(core.request("a" + id, "auth.respond",
                               ",\"session\":\"" + id + "\",\"challengeID\":\"" + ev->str("challengeID") +
                                   "\",\"answer\":\"" + answer + "\""));
      auto answered = core.reply("a" + id);
      ASSERT_TRUE(answered && answered->str("event") == "result") << (answered ? answered->text : "no reply");
    }
    std::optional<Message> state;
    do {
      state = core.nextEvent(id, "state");
    } while (state && state->str("state") == "connecting");
    ASSERT_TRUE(state && state->str("state") == "ready") << (state ? state->text : "no state") << "\n"
                                                         << login.server->log();
  }

  // The key file's own text: its fourth base64 line holds the private key.
  std::istringstream openText(testpeer::readFile(openKey));
  std::string keyLine;
  for (int i = 0; i < 5; ++i) std::getline(openText, keyLine);
  ASSERT_EQ(keyLine.size(), 70u) << keyLine;
  const std::vector<std::pair<std::string, std::string>> answers{{"password", password},
                                                                 {"OpenSSH key passphrase", keyPassphrase},
                                                                 {"PPK passphrase", ppkPassphrase},
                                                                 {"keyboard-interactive answer", kbdAnswer}};
  const std::vector<std::pair<std::string, std::string>> keys{
      {"unencrypted key file text", keyLine},
      {"private key of the OpenSSH key file without passphrase", rawPrivateKey(openKey)},
      {"private key of the passphrase-protected OpenSSH key file", rawPrivateKey(unlocked)},
      {"private key of the PPK files", rawPrivateKey(dir + "/ed25519.key")}};
  const auto& secrets = keyMaterial ? keys : answers;
  // The scan sees what the core does hold: the user names of its open sessions.
  EXPECT_FALSE(scanWritableMemory(core.pid(), {{"user name", kbdUser.name()}}).empty());
  scans.whileOpen = scanWritableMemory(core.pid(), secrets);

  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(core.request("c", "session.close", ",\"session\":\"" + sessionID(i) + "\""));
    auto closing = core.reply("c");
    ASSERT_TRUE(closing && closing->str("event") == "result") << (closing ? closing->text : "no reply");
    auto final = core.next([&](const Message& m) {
      return m.str("event") == "state" && m.str("session") == sessionID(i) && m.str("state") == "closed";
    });
    ASSERT_TRUE(final) << "session " << i << " did not close";
  }
  scans.afterClose = scanWritableMemory(core.pid(), secrets);
  core.closeInput();
  EXPECT_EQ(core.wait(), 0);
}

const char* kNeedsRoot = "reading another process's memory and making test users need root";

TEST(SecretsInMemory, NoAnswerStaysInTheCoreAfterLogins) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  Scans scans;
  loginAndScan(false, scans);
  EXPECT_TRUE(scans.whileOpen.empty()) << "answers in the core's memory with the sessions open:\n"
                                       << describe(scans.whileOpen);
  EXPECT_TRUE(scans.afterClose.empty()) << "answers in the core's memory after the sessions closed:\n"
                                        << describe(scans.afterClose);
}

// Key files go through libssh's OpenSSH-format import (a key file as it stands, and the unencrypted
// one the core builds from a PuTTY key), which copies the key text, its decoded form and the
// decrypted private section into memory it frees; our libssh patches wipe those copies, the core
// wipes its own (file bytes, Base64, PuTTY decryption). No key may be found in the core's memory
// while the sessions are open or after they closed.
TEST(SecretsInMemory, KeyMaterialLeftByTheSshLibraryImport) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  Scans scans;
  loginAndScan(true, scans);
  EXPECT_TRUE(scans.whileOpen.empty()) << "key material in the core's memory with the sessions open:\n"
                                       << describe(scans.whileOpen);
  EXPECT_TRUE(scans.afterClose.empty()) << "key material in the core's memory after the sessions closed:\n"
                                        << describe(scans.afterClose);
}

}  // namespace
}  // namespace kv::e2e
