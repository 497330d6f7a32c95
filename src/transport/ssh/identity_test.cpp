// Key files made by ssh-keygen (OpenSSH and PEM forms, with and without passphrase), the reading
// rules (size limits, links, non-regular files) and the agent socket through a real ssh-agent.
#include "transport/ssh/identity.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <cstdio>
#include <cstdlib>

#include "transport/ssh/identity_testing.h"
#include "transport/ssh/openssh_key.h"

namespace kv::transport::ssh {
namespace {

using namespace testing;

const std::string kReadFailed = "Não foi possível ler a chave SSH. Verifique o arquivo e as permissões.";
const std::string kWrongPassphrase = "Não foi possível abrir a chave SSH. Confira a frase secreta e o arquivo.";
const std::string kInvalidKey = "Chave SSH inválida. Selecione uma chave privada OpenSSH, PEM ou PuTTY PPK.";

class KeyFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    struct Gen {
      const char* name;
      const char* args;
    };
    const Gen gens[] = {
        {"ed25519", "-t ed25519 -N ''"},
        {"ed25519-enc", "-t ed25519 -N secret1"},
        {"ecdsa", "-t ecdsa -N ''"},
        {"ecdsa-enc", "-t ecdsa -b 384 -N secret1"},
        {"rsa", "-t rsa -b 2048 -N ''"},
        {"rsa-enc", "-t rsa -b 2048 -N secret1"},
        {"rsa-pem", "-t rsa -b 2048 -m PEM -N ''"},
        {"rsa-pem-enc", "-t rsa -b 2048 -m PEM -N secret1"},
        {"ecdsa-pem-enc", "-t ecdsa -m PEM -N secret1"},
        {"ecdsa-pkcs8", "-t ecdsa -m PKCS8 -N ''"},
        {"ecdsa-pkcs8-enc", "-t ecdsa -b 521 -m PKCS8 -N secret1"},
    };
    for (const auto& g : gens) {
      ASSERT_TRUE(run(std::string("ssh-keygen -q ") + g.args + " -C test -f " + (*dir_ / g.name))) << g.name;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return *dir_ / name; }

  static TempDir* dir_;
};
TempDir* KeyFiles::dir_ = nullptr;

TEST_F(KeyFiles, OpenSSHAndPEMKeysUnlockAndAskOnlyWhenEncrypted) {
  struct Case {
    const char* name;
    bool encrypted;
  };
  const Case cases[] = {
      {"ed25519", false},      {"ed25519-enc", true},  {"ecdsa", false},          {"ecdsa-enc", true},
      {"rsa", false},          {"rsa-enc", true},      {"rsa-pem", false},        {"rsa-pem-enc", true},
      {"ecdsa-pem-enc", true}, {"ecdsa-pkcs8", false}, {"ecdsa-pkcs8-enc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPrompt prompt;
    prompt.answer = "secret1";
    auto key = keySigner(*background(), path(c.name), prompt.fn());
    ASSERT_TRUE(key.ok()) << key.error().text();
    EXPECT_EQ(ssh_key_is_private(key->get()), 1);
    EXPECT_EQ(publicBlobOf(key->get()), blobOfLine(readFile(path(c.name) + ".pub")));
    if (c.encrypted) {
      ASSERT_EQ(prompt.asked.size(), 1U);
      EXPECT_EQ(prompt.asked[0].kind, "passphrase");
      EXPECT_EQ(prompt.asked[0].text, "Passphrase for SSH identity " + path(c.name));
      EXPECT_FALSE(prompt.asked[0].echo);
    } else {
      EXPECT_TRUE(prompt.asked.empty());
    }
  }
}

TEST_F(KeyFiles, WrongPassphraseIsOneAttempt) {
  for (const char* name : {"ed25519-enc", "rsa-pem-enc", "ecdsa-pkcs8-enc"}) {
    SCOPED_TRACE(name);
    RecordingPrompt prompt;
    prompt.answer = "not it";
    auto key = keySigner(*background(), path(name), prompt.fn());
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().text(), kWrongPassphrase);
    EXPECT_TRUE(key.error().is(kIdentityError));
    EXPECT_EQ(prompt.asked.size(), 1U);
  }
}

TEST_F(KeyFiles, PromptErrorIsReturnedAsIs) {
  RecordingPrompt prompt;
  prompt.failure = Error("user cancelled");
  auto key = keySigner(*background(), path("rsa-enc"), prompt.fn());
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text(), "user cancelled");
}

TEST_F(KeyFiles, NotAPrivateKey) {
  const std::string pem = readFile(path("rsa-pem"));
  const std::string cases[] = {
      readFile(path("ed25519.pub")),  // a public key
      "hello\n",                      // text
      pem.substr(0, pem.size() / 2),  // cut short
      std::string("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n"),
      pem.substr(0, 40) + std::string(1, '\0') + pem.substr(40),  // a NUL inside
      "PuTTY-User-Key-File-3: ssh-ed25519\n",                     // a PuTTY header goes to the PPK reader
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    RecordingPrompt prompt;
    auto key = unlockIdentity(*background(), Secret(cases[i]), "k", prompt.fn());
    ASSERT_FALSE(key.ok());
    EXPECT_TRUE(key.error().is(kIdentityError));
    EXPECT_EQ(key.error().text(),
              i + 1 == std::size(cases)
                  ? "Chave PuTTY inválida ou incompatível. Selecione uma chave privada PPK v2 ou v3."
                  : kInvalidKey);
    EXPECT_TRUE(prompt.asked.empty());
  }
}

TEST_F(KeyFiles, SizeLimits) {
  // Padding after a valid key: the read succeeds at exactly 1 MiB (then the text is no key).
  struct Case {
    std::size_t size;
    std::string want;
  };
  const Case cases[] = {{1048576, kInvalidKey}, {1048577, kReadFailed}, {0, kReadFailed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string p = path("sized");
    writeFile(p, std::string(c.size, 'x'));
    auto key = keySigner(*background(), p, RecordingPrompt().fn());
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().text(), c.want);
    EXPECT_TRUE(key.error().is(kIdentityError));
    EXPECT_EQ(readIdentityFile(p).has_value(), c.size == 1048576);
  }
}

TEST_F(KeyFiles, LinksAreResolvedInKeyModeButNeverFollowedByTheReader) {
  const std::string link = path("link-to-ed25519");
  fs::create_symlink(path("ed25519"), link);
  EXPECT_FALSE(readIdentityFile(link).has_value());
  EXPECT_TRUE(readIdentityFile(path("ed25519")).has_value());
  auto key = keySigner(*background(), link, RecordingPrompt().fn());
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(publicBlobOf(key->get()), blobOfLine(readFile(path("ed25519.pub"))));

  // Links and names that end anywhere but at a readable regular file.
  fs::create_symlink(path("missing"), path("dangling"));
  writeFile(path("empty"), "");
  fs::create_symlink(path("empty"), path("link-to-empty"));
  fs::create_directory(path("dir"));
  ASSERT_TRUE(run("mkfifo " + path("fifo")));
  for (const char* name : {"missing", "dangling", "link-to-empty", "dir", "fifo"}) {
    SCOPED_TRACE(name);
    auto failed = keySigner(*background(), path(name), RecordingPrompt().fn());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), kReadFailed);
  }
}

TEST(CertificatePath, ModeChoice) {
  struct Case {
    const char* path;
    bool cert;
  };
  const Case cases[] = {
      {"/home/u/.ssh/id-cert.pub", true}, {"-cert.pub", true}, {"ID-CERT.PUB", true},
      {"/home/u/.ssh/id_ed25519", false}, {"cert.pub", false}, {"/a/id-cert.pub.bak", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCertificatePath(c.path), c.cert) << c.path;
}

// A real ssh-agent started by the test on a socket in a temporary directory.
class Agent : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("SSH_AUTH_SOCK");
    if (old != nullptr) saved_ = old;
    sock_ = dir_ / "agent.sock";
    const std::string out = dir_ / "agent.out";
    ASSERT_TRUE(std::system(("ssh-agent -a " + sock_ + " > " + out).c_str()) == 0);
    const std::string text = readFile(out);
    const auto at = text.find("SSH_AGENT_PID=");
    ASSERT_NE(at, std::string::npos) << text;
    pid_ = std::atol(text.c_str() + at + 14);
    ASSERT_GT(pid_, 0);
  }
  void TearDown() override {
    if (pid_ > 0) (void)run("kill " + std::to_string(pid_));
    if (saved_) {
      ::setenv("SSH_AUTH_SOCK", saved_->c_str(), 1);
    } else {
      ::unsetenv("SSH_AUTH_SOCK");
    }
  }

  TempDir dir_;
  std::string sock_;
  long pid_ = 0;
  std::optional<std::string> saved_;
};

TEST_F(Agent, DialsTheUsersAgentAndHandsOverASocket) {
  ::setenv("SSH_AUTH_SOCK", sock_.c_str(), 1);
  auto fd = dialAgent(*background());
  ASSERT_TRUE(fd.has_value());
  EXPECT_GE(*fd, 0);
  // libssh takes the socket over and closes it with the session.
  ssh_session session = ssh_new();
  ASSERT_NE(session, nullptr);
  ssh_set_agent_socket(session, *fd);
  ssh_free(session);
}

TEST_F(Agent, NoUsableAgentIsNoAgent) {
  for (const std::string& value : {std::string(), dir_ / "nothing-here", dir_ / "agent.out"}) {
    SCOPED_TRACE(value);
    if (value.empty()) {
      ::unsetenv("SSH_AUTH_SOCK");
    } else {
      ::setenv("SSH_AUTH_SOCK", value.c_str(), 1);
    }
    EXPECT_FALSE(dialAgent(*background()).has_value());
  }
}

}  // namespace
}  // namespace kv::transport::ssh
