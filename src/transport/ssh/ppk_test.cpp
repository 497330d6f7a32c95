// PuTTY key files written by an independent writer (testdata/make_ppk.py): every key kind in both
// versions, plain and encrypted, unusual but valid forms, each refused form with its exact text,
// the processing limits checked before asking, and the one-at-a-time Argon2 turn.
#include "transport/ssh/ppk.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include "transport/ssh/identity_testing.h"
#include "transport/ssh/openssh_key.h"
#include "transport/state.h"

namespace kv::transport::ssh {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr const char* kPassphrase = "correct horse";

Result<KeyHandle> unlockFile(const std::string& name, RecordingPrompt& prompt, Context& ctx) {
  const std::string path = ppkFixtures() + "/" + name;
  const Secret bytes(readFile(path));
  return unlockIdentity(ctx, bytes, path, prompt.fn());
}

// The key from the PPK equals, private half included, the same key in OpenSSH's own format.
void expectSameKey(const KeyHandle& key, const std::string& kind) {
  ASSERT_TRUE(key);
  EXPECT_EQ(ssh_key_is_private(key.get()), 1);
  const auto pub = publicBlobOf(key.get());
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, blobOfLine(readFile(ppkFixtures() + "/" + kind + ".pub")));
  const std::string reference = readFile(ppkFixtures() + "/" + kind + ".key");
  KeyHandle ref = importPrivateKeyText(reference.c_str(), nullptr);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ssh_key_cmp(key.get(), ref.get(), SSH_KEY_CMP_PRIVATE), 0) << kind;
}

TEST(PPK, EveryKindAndVersionPlainAndEncrypted) {
  for (const std::string kind : {"rsa", "ed25519", "p256", "p384", "p521"}) {
    for (const std::string version : {"v2", "v3"}) {
      for (const bool encrypted : {false, true}) {
        const std::string name = kind + "-" + version + (encrypted ? "-enc.ppk" : "-plain.ppk");
        SCOPED_TRACE(name);
        RecordingPrompt prompt;
        prompt.answer = kPassphrase;
        auto key = unlockFile(name, prompt, *background());
        ASSERT_TRUE(key.ok()) << key.error().text();
        expectSameKey(*key, kind);
        if (encrypted) {
          ASSERT_EQ(prompt.asked.size(), 1U);
          EXPECT_EQ(prompt.asked[0].kind, "passphrase");
          EXPECT_EQ(prompt.asked[0].text, "Passphrase for SSH identity " + ppkFixtures() + "/" + name);
          EXPECT_FALSE(prompt.asked[0].echo);
        } else {
          EXPECT_TRUE(prompt.asked.empty());
        }
      }
    }
  }
}

TEST(PPK, UnusualValidForms) {
  struct Case {
    const char* file;
    const char* kind;
    bool asks;
  };
  const Case cases[] = {
      {"bom-v3.ppk", "ed25519", false},  // UTF-8 byte-order mark before the header
      {"crlf-v2-enc.ppk", "rsa", true},  // CR LF line ends
      {"argon2i.ppk", "ed25519", true}, {"argon2d.ppk", "ed25519", true}, {"empty-comment.ppk", "ed25519", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    RecordingPrompt prompt;
    prompt.answer = kPassphrase;
    auto key = unlockFile(c.file, prompt, *background());
    ASSERT_TRUE(key.ok()) << key.error().text();
    expectSameKey(*key, c.kind);
    EXPECT_EQ(prompt.asked.size(), c.asks ? 1U : 0U);
  }
}

TEST(PPK, RefusedFilesGiveTheirTextAndAskOnlyWhenTheFileIsSound) {
  const std::string invalid = "Chave PuTTY inválida ou incompatível. Selecione uma chave privada PPK v2 ou v3.";
  const std::string cannotOpen =
      "Não foi possível abrir a chave PuTTY. Confira a frase secreta e a integridade do arquivo PPK.";
  const std::string limits = "Os parâmetros da chave PPK excedem o limite de processamento local.";
  struct Case {
    const char* file;
    const char* answer;
    std::string want;
    bool asks;
  };
  const Case cases[] = {
      // Argon2 parameters beyond the limits: refused before the passphrase question.
      {"huge-memory.ppk", kPassphrase, limits, false},
      {"many-passes.ppk", kPassphrase, limits, false},
      {"many-lanes.ppk", kPassphrase, limits, false},
      {"memory-times-passes.ppk", kPassphrase, limits, false},
      // Nonsensical parameters.
      {"memory-below-lanes.ppk", kPassphrase, invalid, false},
      {"zero-passes.ppk", kPassphrase, invalid, false},
      {"unknown-kdf.ppk", kPassphrase, invalid, false},
      // Damaged or foreign files.
      {"wrong-mac.ppk", nullptr, invalid, false},
      {"wrong-mac-v3.ppk", nullptr, invalid, false},
      {"mismatch.ppk", nullptr, invalid, false},
      {"mismatch-rsa.ppk", nullptr, invalid, false},
      {"header-alg-differs.ppk", nullptr, invalid, false},
      {"dsa.ppk", nullptr, invalid, false},
      {"version1.ppk", nullptr, invalid, false},
      {"version4.ppk", nullptr, invalid, false},
      {"unknown-cipher.ppk", nullptr, invalid, false},
      {"short-mac-v3.ppk", nullptr, invalid, false},
      {"unaligned-private.ppk", kPassphrase, invalid, false},
      {"garbage-private-plain.ppk", nullptr, invalid, false},
      {"rsa-wrong-factor.ppk", nullptr, invalid, false},
      {"truncated.ppk", nullptr, invalid, false},
      {"trailing-text.ppk", nullptr, invalid, false},
      // The passphrase opened the MAC but the key inside is malformed.
      {"garbage-private-enc.ppk", kPassphrase, cannotOpen, true},
      // Wrong passphrase, both derivations.
      {"ed25519-v2-enc.ppk", "wrong", cannotOpen, true},
      {"p256-v3-enc.ppk", "wrong", cannotOpen, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    RecordingPrompt prompt;
    if (c.answer != nullptr) prompt.answer = c.answer;
    auto key = unlockFile(c.file, prompt, *background());
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().text(), c.want);
    EXPECT_TRUE(key.error().is(kIdentityError));
    EXPECT_EQ(prompt.asked.size(), c.asks ? 1U : 0U);
  }
}

TEST(PPK, PromptFailureIsReturnedAsIs) {
  RecordingPrompt prompt;
  prompt.failure = Error("SSH authentication requires user input");
  auto key = unlockFile("rsa-v3-enc.ppk", prompt, *background());
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text(), "SSH authentication requires user input");
  EXPECT_FALSE(key.error().is(kIdentityError));
}

TEST(PPK, EndedContextWins) {
  auto [ctx, cancel] = Context::withCancel(background());
  cancel();
  RecordingPrompt prompt;
  auto key = unlockFile("ed25519-v2-plain.ppk", prompt, *ctx);
  ASSERT_FALSE(key.ok());
  EXPECT_TRUE(key.error().is(kCanceled));
}

// Version 3 derivations wait for the one process-wide turn; version 2 does not need it.
TEST(PPK, Version3WaitsForTheKeyDerivationTurn) {
  auto held = takeKeyDerivationTurn(*background());
  ASSERT_TRUE(held.ok());
  {
    auto [ctx, cancel] = Context::withTimeout(background(), 200ms);
    RecordingPrompt prompt;
    prompt.answer = kPassphrase;
    auto key = unlockFile("ed25519-v3-enc.ppk", prompt, *ctx);
    ASSERT_FALSE(key.ok());
    EXPECT_TRUE(key.error().is(kDeadlineExceeded)) << key.error().text();
    EXPECT_EQ(prompt.asked.size(), 1U);
    cancel();
  }
  {
    RecordingPrompt prompt;
    prompt.answer = kPassphrase;
    auto key = unlockFile("ed25519-v2-enc.ppk", prompt, *background());
    EXPECT_TRUE(key.ok());
  }
  { auto released = std::move(*held); }
  RecordingPrompt prompt;
  prompt.answer = kPassphrase;
  auto key = unlockFile("ed25519-v3-enc.ppk", prompt, *background());
  EXPECT_TRUE(key.ok()) << key.error().text();
}

}  // namespace
}  // namespace kv::transport::ssh
