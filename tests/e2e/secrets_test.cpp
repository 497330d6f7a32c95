// Secrets really gone: after a password login, OpenSSH and PuTTY key unlocks and a
// keyboard-interactive answer through the real core, none of the secrets (random per run) is left
// anywhere in the core's writable memory, read from /proc/PID/mem while the sessions are still open
// and again after they closed.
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
  std::string form;    // "UTF-8" or "UTF-16LE"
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
    if (end - start > (1ULL << 32)) continue;
    std::string bytes(end - start, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::pread(mem, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    for (const auto& [label, text] : secrets) {
      for (const auto& [form, needle] : {std::pair<std::string, std::string>{"UTF-8", text}, {"UTF-16LE", utf16le(text)}}) {
        for (auto at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) {
          std::ostringstream where;
          where << (name.empty() ? "anonymous" : name) << " " << range << " +0x" << std::hex << at;
          found.push_back({label, form, where.str()});
        }
      }
    }
  }
  ::close(mem);
  return found;
}

std::string describe(const std::vector<Found>& found) {
  std::string out;
  for (const auto& f : found) out += "  " + f.secret + " (" + f.form + ") in " + f.where + "\n";
  return out;
}

std::string sessionID(int n) { return "44444444-5555-4666-8777-00000000000" + std::to_string(n); }

TEST(SecretsInMemory, NoSecretStaysInTheCoreAfterLogins) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading another process's memory and making test users need root";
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
  const std::string key = testpeer::makeKey(dir, "locked", "ed25519", keyPassphrase);
  plain.authorize("root", key + ".pub");
  const std::string script =
      (fs::path(__FILE__).parent_path() / "../../src/transport/ssh/testdata/make_ppk.py").lexically_normal().string();
  std::string out;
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
    std::vector<std::string> questions{login.kind};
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

  const std::vector<std::pair<std::string, std::string>> secrets{{"password", password},
                                                                 {"OpenSSH key passphrase", keyPassphrase},
                                                                 {"PPK passphrase", ppkPassphrase},
                                                                 {"keyboard-interactive answer", kbdAnswer}};
  // The scan sees what the core does hold: the user names of its open sessions.
  EXPECT_FALSE(scanWritableMemory(core.pid(), {{"user name", kbdUser.name()}}).empty());
  const auto whileOpen = scanWritableMemory(core.pid(), secrets);
  EXPECT_TRUE(whileOpen.empty()) << "secrets in the core's memory with the sessions open:\n" << describe(whileOpen);

  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(core.request("c", "session.close", ",\"session\":\"" + sessionID(i) + "\""));
    auto closing = core.reply("c");
    ASSERT_TRUE(closing && closing->str("event") == "result") << (closing ? closing->text : "no reply");
    auto final = core.next([&](const Message& m) {
      return m.str("event") == "state" && m.str("session") == sessionID(i) && m.str("state") == "closed";
    });
    ASSERT_TRUE(final) << "session " << i << " did not close";
  }
  const auto afterClose = scanWritableMemory(core.pid(), secrets);
  EXPECT_TRUE(afterClose.empty()) << "secrets in the core's memory after the sessions closed:\n"
                                  << describe(afterClose);
  core.closeInput();
  EXPECT_EQ(core.wait(), 0);
}

}  // namespace
}  // namespace kv::e2e
