// OpenSSH user certificates made by ssh-keygen: the checks of a certificate line for a user (form,
// CA signature, validity, principals, critical options) and certificate mode's signer with the
// private key beside the certificate (OpenSSH, encrypted, PuTTY), its path and link rules.
#include "transport/ssh/certificate.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include "transport/ssh/identity_testing.h"
#include "transport/ssh/openssh_key.h"

namespace kv::transport::ssh {
namespace {

using namespace testing;

// Exercises certificate parsing and certificate mode's signer against real files. The fixture runs
// ssh-keygen once for the whole suite and leaves a directory of keys and certificates, which the
// fixture's tests read by name and do not change; a test that needs other combinations copies
// files into a TempDir of its own. Two plain tests cover the time window and the path rules
// without any files. Refusals are compared by their full user-facing text, so a changed message
// must be changed here too.
const std::string kInvalid = "Certificado de usuário OpenSSH inválido, ilegível ou incompatível.";
const std::string kTime = "O certificado OpenSSH está vencido ou ainda não é válido.";
const std::string kPrincipal = "O certificado OpenSSH não inclui este usuário.";
const std::string kKeyUnreadable = "Não foi possível abrir a chave privada ao lado do certificado OpenSSH.";
const std::string kMismatch = "A chave privada não corresponde ao certificado OpenSSH.";

// The directory is static because making the keys is slow and the tests only read them. A test
// that wrote into it would affect those that run after it.
class Certificates : public ::testing::Test {
 protected:
  // Creates CA keys, then user keys, then the certificates, in that order, because signing needs
  // the first two. It depends on an ssh-keygen that can be run from the shell and that still
  // accepts SHA-1 signing for the "rsa-sha1" entry.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // One CA for each family the verifier handles. The ECDSA one has 384 bits, so the curve table
    // is used beyond its first row.
    for (const char* ca : {"ca-ed25519 -t ed25519", "ca-ecdsa -t ecdsa -b 384", "ca-rsa -t rsa -b 2048"}) {
      const std::string spec(ca);
      const std::string name = spec.substr(0, spec.find(' '));
      // The part cut off at the first space keeps that space, so it can be appended directly:
      // "ca-ecdsa -t ecdsa -b 384" gives the name "ca-ecdsa" and the options " -t ecdsa -b 384".
      ASSERT_TRUE(run("ssh-keygen -q -N '' -C ca -f " + (*dir_ / name) + spec.substr(spec.find(' '))));
    }
    // Here the passphrase belongs to the entry, since user-enc is encrypted with "secret1". The
    // signer tests must answer with that same word.
    for (const char* user : {"user-ed25519 -t ed25519 -N ''", "user-rsa -t rsa -b 2048 -N ''",
                             "user-ecdsa -t ecdsa -N ''", "user-enc -t ed25519 -N secret1"}) {
      const std::string spec(user);
      const std::string name = spec.substr(0, spec.find(' '));
      ASSERT_TRUE(run("ssh-keygen -q -C user -f " + (*dir_ / name) + spec.substr(spec.find(' '))));
    }
    // Each certificate sits beside its own copy of the user's key: NAME-cert.pub and NAME.
    struct Cert {
      const char* name;
      const char* user;
      const char* ca;
      const char* options;
    };
    // Each entry departs from a plain good certificate in the one respect it is named for. In the
    // options, -t picks the CA's signature algorithm, -h makes a host certificate and -V sets the
    // validity. The "future" window starts 520 weeks, about ten years, after the run, and
    // "expired" ended in 2001, so neither depends on the day the tests run.
    const Cert certs[] = {
        {"valid", "user-ed25519", "ca-ed25519", "-n alice,bob"},
        {"ecdsa-ca", "user-ecdsa", "ca-ecdsa", "-n alice"},
        {"rsa-512", "user-rsa", "ca-rsa", "-n alice"},
        {"rsa-256", "user-ed25519", "ca-rsa", "-t rsa-sha2-256 -n alice"},
        {"rsa-sha1", "user-ed25519", "ca-rsa", "-t ssh-rsa -n alice"},
        {"expired", "user-ed25519", "ca-ed25519", "-n alice -V 20000101:20010101"},
        {"future", "user-ed25519", "ca-ed25519", "-n alice -V +520w:+530w"},
        {"forever", "user-ed25519", "ca-ed25519", "-n alice -V always:forever"},
        {"no-principals", "user-ed25519", "ca-ed25519", ""},
        {"host", "user-ed25519", "ca-ed25519", "-h -n alice"},
        {"force-command", "user-ed25519", "ca-ed25519", "-n alice -O force-command=/bin/true"},
        {"unknown-critical", "user-ed25519", "ca-ed25519", "-n alice -O critical:frobnicate@example.com"},
        {"encrypted-key", "user-enc", "ca-ed25519", "-n alice"},
    };
    for (const auto& c : certs) {
      const std::string key = *dir_ / c.name;
      // The private key takes the certificate's name without the suffix, because
      // certificateKeyPath looks for it there: "valid-cert.pub" leads to "valid".
      fs::copy_file(*dir_ / c.user, key);
      fs::copy_file(*dir_ / (std::string(c.user) + ".pub"), key + ".pub");
      // ssh-keygen derives the output name from the public key file, so signing "valid.pub" writes
      // "valid-cert.pub" beside it.
      ASSERT_TRUE(run("ssh-keygen -q -s " + (*dir_ / c.ca) + " -I id-" + c.name + " " + c.options + " " + key + ".pub"))
          << c.name;
      ASSERT_TRUE(fs::exists(key + "-cert.pub")) << c.name;
    }
  }
  // Deleting the TempDir object ends its use for the suite; the pointer is reset so that nothing
  // can reach the old object through it.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return *dir_ / name; }
  // The text comes as ssh-keygen wrote it, with its final newline. Tests that build on the bare
  // line have to cut that off first.
  static std::string certText(const std::string& name) { return readFile(path(name + "-cert.pub")); }

  static TempDir* dir_;
};
TempDir* Certificates::dir_ = nullptr;

// The certificate line with its blob changed by `edit`.
std::string reencode(const std::string& line, const std::function<void(std::string&)>& edit) {
  // Changes the binary form and encodes it again, so the result is still valid base64 and the
  // refusal must come from the parser or the signature check. The type word is carried over from
  // the line, not from the edited blob.
  std::string blob = blobOfLine(line);
  edit(blob);
  const std::string type = line.substr(0, line.find(' '));
  return type + " " + std::string(wire::base64Encode(blob).view()) + " edited";
}

// Covers accepted certificates across CA families, including an unlimited validity and a known
// critical option.
TEST_F(Certificates, GoodCertificatesParse) {
  struct Case {
    const char* name;
    const char* keyType;
  };
  // keyType is the type of the user's key, not of the CA: "rsa-256" holds an Ed25519 key signed by
  // the RSA CA. "ecdsa-ca" expects nistp256 because user-ecdsa is made without -b, which gives
  // ssh-keygen's default of 256 bits.
  const Case cases[] = {{"valid", "ssh-ed25519"},   {"ecdsa-ca", "ecdsa-sha2-nistp256"},
                        {"rsa-512", "ssh-rsa"},     {"rsa-256", "ssh-ed25519"},
                        {"forever", "ssh-ed25519"}, {"force-command", "ssh-ed25519"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = parseUserCertificate(certText(c.name), "alice");
    ASSERT_TRUE(cert.ok()) << cert.error().text();
    EXPECT_EQ(cert->keyType, c.keyType);
    EXPECT_EQ(cert->type, std::string(c.keyType) + "-cert-v01@openssh.com");
    EXPECT_EQ(cert->blob, blobOfLine(certText(c.name)));
    // The parser assembles keyBlob from a type name and a slice of the certificate. Equality with
    // the separate .pub file shows that this gives the plain key byte for byte.
    EXPECT_EQ(cert->keyBlob, blobOfLine(readFile(path(c.name) + ".pub")));
  }
  // "bob" is second in the list, so this fails if only the first principal is compared.
  auto valid = parseUserCertificate(certText("valid"), "bob");
  ASSERT_TRUE(valid.ok());
  EXPECT_EQ(valid->principals, (std::vector<std::string>{"alice", "bob"}));
  auto forever = parseUserCertificate(certText("forever"), "alice");
  ASSERT_TRUE(forever.ok());
  EXPECT_EQ(forever->validAfter, 0U);
  // "always:forever" is stored as 0 and as 64 set bits, which is why the validity check has to be
  // unsigned.
  EXPECT_EQ(forever->validBefore, ~uint64_t{0});
}

// Each input goes through parseUserCertificate alone, with no key file involved, and must give
// both the right text and the certificate error kind.
TEST_F(Certificates, RefusedCertificatesGiveTheirText) {
  const std::string valid = certText("valid");
  // Without its newline the line can be extended: "two lines" then has exactly one break inside,
  // and "NUL inside" gets its NUL in the middle of a single line.
  const std::string line = valid.substr(0, valid.find('\n'));
  struct Case {
    std::string label, text, user, want;
  };
  // The edits aim at known places. The type name has 32 characters and a 4-byte length, and the
  // nonce's length takes 4 more, so byte 40 is the first byte of the nonce; changing it leaves the
  // structure intact and spoils only the signature. The last byte of the blob belongs to the
  // signature itself. An added or missing byte fails earlier, in the parser, because the signature
  // must end exactly where the blob does.
  const Case cases[] = {
      {"expired", certText("expired"), "alice", kTime},
      {"not yet valid", certText("future"), "alice", kTime},
      {"other user", valid, "carol", kPrincipal},
      {"empty user", valid, "", kPrincipal},
      {"no principals", certText("no-principals"), "alice", kPrincipal},
      {"host certificate", certText("host"), "alice", kInvalid},
      {"SHA-1 CA signature", certText("rsa-sha1"), "alice", kInvalid},
      {"unknown critical option", certText("unknown-critical"), "alice", kInvalid},
      {"signature flipped", reencode(line, [](std::string& b) { b[b.size() - 1] ^= 1; }), "alice", kInvalid},
      // The nonce is signed too.
      {"signed part changed", reencode(line, [](std::string& b) { b[40] ^= 1; }), "alice", kInvalid},
      {"bytes after the blob", reencode(line, [](std::string& b) { b += '\0'; }), "alice", kInvalid},
      {"blob cut", reencode(line, [](std::string& b) { b.resize(b.size() - 1); }), "alice", kInvalid},
      {"type word differs", "ssh-rsa-cert-v01@openssh.com" + line.substr(line.find(' ')), "alice", kInvalid},
      {"options before", "no-pty " + line, "alice", kInvalid},
      {"two lines", line + "\n" + line, "alice", kInvalid},
      {"NUL inside", line + std::string(1, '\0') + " x", "alice", kInvalid},
      {"plain public key", readFile(path("user-ed25519.pub")), "alice", kInvalid},
      {"empty", " \n", "alice", kInvalid},
      {"type only", "ssh-ed25519-cert-v01@openssh.com", "alice", kInvalid},
      {"not base64", "ssh-ed25519-cert-v01@openssh.com !!!!", "alice", kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto cert = parseUserCertificate(c.text, c.user);
    ASSERT_FALSE(cert.ok());
    EXPECT_EQ(cert.error().text(), c.want);
    // The kind is checked as well as the text, since callers can tell certificate refusals from
    // other errors by it.
    EXPECT_TRUE(cert.error().is(kUserCertificateError));
  }
  // Surrounding white space and a comment are fine.
  EXPECT_TRUE(parseUserCertificate("  \t" + line + " some comment\r\n\n", "alice").ok());
}

// Passes the current time in as an argument, so the limits can be tested to the second without
// depending on the clock.
TEST(CertificateTime, UnsignedWindow) {
  constexpr uint64_t kForever = ~uint64_t{0};
  // The lowest value that turns negative when read as a signed 64-bit number.
  constexpr uint64_t kHighBit = uint64_t{1} << 63;
  struct Case {
    uint64_t after, before, now;
    bool valid;
  };
  const Case cases[] = {
      {0, kForever, 1700000000, true},
      {1000, 2000, 1000, true},  // valid-after is inclusive
      {1000, 2000, 1999, true},
      {1000, 2000, 2000, false},  // valid-before is exclusive
      {1000, 2000, 999, false},
      {0, kHighBit + 5, 1700000000, true},  // a signed comparison would call this expired
      {kHighBit, kForever, 1700000000, false},
  };
  for (const auto& c : cases) {
    UserCertificate cert;
    cert.validAfter = c.after;
    cert.validBefore = c.before;
    EXPECT_EQ(validCertificateTime(cert, c.now), c.valid) << c.after << " " << c.before << " " << c.now;
  }
}

// Works on the text of the path alone; none of these files has to exist.
TEST(CertificatePathRules, KeyPathBesideTheCertificate) {
  struct Case {
    const char* cert;
    const char* key;  // nullptr: refused
  };
  // "/k-cert.pub" is the shortest form accepted, with one character before the suffix. The two
  // dotted names near the end are ordinary file names themselves and are refused because the key
  // path left after cutting would end in "." or "..".
  const Case cases[] = {
      {"/home/u/.ssh/id_ed25519-cert.pub", "/home/u/.ssh/id_ed25519"},
      {"/k-cert.pub", "/k"},
      {"id-cert.pub", nullptr},  // relative
      {"/home/u/../u/id-cert.pub", nullptr},
      {"/home//u/id-cert.pub", nullptr},
      {"/home/./u/id-cert.pub", nullptr},
      {"/home/u/id-cert.pub/", nullptr},
      {"/home/u/-cert.pub", nullptr},   // no name before the suffix
      {"/home/u/.-cert.pub", nullptr},  // the key would be "/home/u/."
      {"/home/u/..-cert.pub", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto key = certificateKeyPath(c.cert);
    if (c.key == nullptr) {
      EXPECT_FALSE(key.has_value()) << c.cert;
    } else {
      EXPECT_EQ(key, std::optional<std::string>(c.key)) << c.cert;
    }
  }
}

// Follows the successful path to the end: the key is unlocked, matched and given its certificate.
TEST_F(Certificates, SignerBindsTheCertificateToTheKeyBesideIt) {
  struct Case {
    const char* name;
    bool rsa;
    bool asks;
  };
  // The rsa flag describes the user's key. "rsa-512" sets it because user-rsa is certified there,
  // while "ecdsa-ca" has an ECDSA key.
  const Case cases[] = {
      {"valid", false, false}, {"rsa-512", true, false}, {"ecdsa-ca", false, false}, {"encrypted-key", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPrompt prompt;
    // The answer is set for every case, so an unneeded prompt would still succeed; the count of
    // questions below is what reveals it.
    prompt.answer = "secret1";
    auto signer = certificateSigner(*background(), path(std::string(c.name) + "-cert.pub"), "alice", prompt.fn());
    ASSERT_TRUE(signer.ok()) << signer.error().text();
    EXPECT_EQ(signer->rsa, c.rsa);
    EXPECT_EQ(ssh_key_is_private(signer->key.get()), 1);
    // libssh now offers the certificate for this key.
    EXPECT_EQ(publicBlobOf(signer->key.get()), blobOfLine(certText(c.name)));
    ASSERT_EQ(prompt.asked.size(), c.asks ? 1U : 0U);
    if (c.asks) {
      // The question names the private key's path, not the certificate's, so the user can see
      // which file is to be unlocked.
      EXPECT_EQ(prompt.asked[0].text, "Passphrase for SSH identity " + path(c.name));
    }
  }
}

// A PuTTY key must work in certificate mode like an OpenSSH one, including its passphrase prompt.
TEST_F(Certificates, PuTTYKeyBesideTheCertificate) {
  TempDir local;
  const std::string key = local / "putty";
  // The file is stored without its .ppk extension, as the path rule demands, so the format has to
  // be recognised from the content.
  fs::copy_file(ppkFixtures() + "/p384-v3-enc.ppk", key);
  fs::copy_file(ppkFixtures() + "/p384.pub", key + ".pub");
  ASSERT_TRUE(run("ssh-keygen -q -s " + path("ca-ed25519") + " -I putty -n alice " + key + ".pub"));
  RecordingPrompt prompt;
  prompt.answer = "correct horse";
  auto signer = certificateSigner(*background(), key + "-cert.pub", "alice", prompt.fn());
  ASSERT_TRUE(signer.ok()) << signer.error().text();
  EXPECT_EQ(publicBlobOf(signer->key.get()), blobOfLine(readFile(key + "-cert.pub")));
  // One question is enough: the passphrase must not be asked for again when the certificate is
  // attached.
  EXPECT_EQ(prompt.asked.size(), 1U);
}

// Each pair of files is arranged so that one thing is wrong, and the expected text shows which
// check noticed it.
TEST_F(Certificates, SignerRefusals) {
  TempDir local;
  // A certificate beside another user's key.
  fs::copy_file(path("valid-cert.pub"), local / "swapped-cert.pub");
  // The certificate is good and the key can be read, but it is a different one, so the refusal
  // must come from the comparison of the two key blobs.
  fs::copy_file(path("user-rsa"), local / "swapped");
  // Certificate fine, key missing / unreadable / a link.
  fs::copy_file(path("valid-cert.pub"), local / "nokey-cert.pub");
  fs::copy_file(path("valid-cert.pub"), local / "garbage-cert.pub");
  writeFile(local / "garbage", "not a key\n");
  fs::copy_file(path("valid-cert.pub"), local / "keylink-cert.pub");
  // The link points to the very key that matches. It would succeed if followed, so the refusal
  // shows that links are not followed.
  fs::create_symlink(path("valid"), local / "keylink");
  // The certificate itself a link.
  fs::create_symlink(path("valid-cert.pub"), local / "certlink-cert.pub");
  // A real copy of the matching key, which leaves the linked certificate as the only reason to
  // refuse.
  fs::copy_file(path("valid"), local / "certlink");
  fs::copy_file(path("encrypted-key-cert.pub"), local / "enc-cert.pub");
  fs::copy_file(path("encrypted-key"), local / "enc");

  struct Case {
    std::string cert, user;
    const char* answer;
    std::string want;
  };
  // A certificate that cannot be read gives the "invalid" text, while a key that cannot be read
  // gives its own. The path with ".." leads to the existing nokey-cert.pub; had it been accepted,
  // the result would be the missing key's text, so kInvalid shows that the path rule came first.
  const Case cases[] = {
      {local / "swapped-cert.pub", "alice", nullptr, kMismatch},
      {local / "nokey-cert.pub", "alice", nullptr, kKeyUnreadable},
      {local / "garbage-cert.pub", "alice", nullptr, kKeyUnreadable},
      {local / "keylink-cert.pub", "alice", nullptr, kKeyUnreadable},
      {local / "certlink-cert.pub", "alice", nullptr, kInvalid},
      {local / "enc-cert.pub", "alice", "wrong", kKeyUnreadable},
      {local / "enc-cert.pub", "alice", nullptr, kKeyUnreadable},  // the prompt fails
      {local / "missing-cert.pub", "alice", nullptr, kInvalid},
      {path("expired-cert.pub"), "alice", nullptr, kTime},
      {path("valid-cert.pub"), "carol", nullptr, kPrincipal},
      // Path rules, before anything is read.
      {"valid-cert.pub", "alice", nullptr, kInvalid},
      {local.path().string() + "/../" + local.path().filename().string() + "/nokey-cert.pub", "alice", nullptr,
       kInvalid},
      {local / "-cert.pub", "alice", nullptr, kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    RecordingPrompt prompt;
    // With a null answer the prompt is left as constructed, and for the encrypted key it then
    // fails instead of supplying a passphrase.
    if (c.answer != nullptr) prompt.answer = c.answer;
    auto signer = certificateSigner(*background(), c.cert, c.user, prompt.fn());
    ASSERT_FALSE(signer.ok());
    EXPECT_EQ(signer.error().text(), c.want);
    EXPECT_TRUE(signer.error().is(kUserCertificateError));
  }
}

// The context is already cancelled when the call starts. The key has no passphrase, so unlocking
// still completes, and the check after it must return the cancellation itself rather than a
// certificate error.
TEST_F(Certificates, EndedContextAfterUnlocking) {
  auto [ctx, cancel] = Context::withCancel(background());
  cancel();
  // The temporary prompt lives until the end of this statement, and so for the whole call that
  // uses its function.
  auto signer = certificateSigner(*ctx, path("valid-cert.pub"), "alice", RecordingPrompt().fn());
  ASSERT_FALSE(signer.ok());
  EXPECT_TRUE(signer.error().is(kCanceled));
}

}  // namespace
}  // namespace kv::transport::ssh
