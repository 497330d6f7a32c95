// The known_hosts reader against files written by hand and by ssh-keygen, with ssh-keygen -F as the
// judge of host-field matching.
#include "transport/ssh/known_hosts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/known_hosts_file.h"
#include "transport/ssh/host_key_test_support.h"

namespace kv::transport::ssh {
namespace {

using trust_testing::keys;
using trust_testing::TempDir;
using Kind = KnownHostsAnswer::Kind;

// Checks KnownHosts and the two entry formatters against small known_hosts texts and against
// ssh-keygen itself. Many texts carry placeholders that expand replaces with test keys and with
// hashed lines made by ssh-keygen; parse reads the result, check is asked about an address and a
// key, and in the lookup table judge folds the answer or error into one Want value. Where
// ssh-keygen or KnownHosts::load must read a file, it is written to a temporary directory first.
enum class Want { kAccept, kNoEntry, kMismatch, kRevoked, kMalformed };

// Hashed lines made by `ssh-keygen -H` for example.com and [example.com]:2222, both with key A.
const std::map<std::string, std::string>& hashedLines() {
  // Built on first use and then shared, so ssh-keygen -H runs once and the cases see the same
  // salts.
  static const std::map<std::string, std::string> lines = [] {
    std::map<std::string, std::string> out;
    TempDir dir;
    const std::string path = dir.file("known_hosts");
    const auto& a = keys().ed25519;
    trust_testing::writeFile(path, "example.com " + a.type + " " + a.base64 + "\n[example.com]:2222 " + a.type + " " +
                                 a.base64 + "\n");
    // ssh-keygen -H rewrites the file in place. EXPECT is used since the ASSERT forms return
    // without a value, which a lambda returning a map cannot do.
    EXPECT_TRUE(trust_testing::run("ssh-keygen -q -H -f '" + path + "' >/dev/null 2>&1"));
    std::istringstream in(trust_testing::readFile(path));
    std::string line;
    std::vector<std::string> got;
    while (std::getline(in, line)) got.push_back(line);
    EXPECT_EQ(got.size(), 2u);
    for (const auto& l : got) EXPECT_TRUE(l.starts_with("|1|")) << l;
    // Keeps the indexing within bounds if ssh-keygen failed. The placeholders then stay in the
    // texts as odd host names, and the cases that expect a hashed match fail.
    if (got.size() == 2) {
      out["{H22}"] = got[0];
      out["{H2222}"] = got[1];
    }
    return out;
  }();
  return lines;
}

std::string entry(const trust_testing::TestKey& k) { return k.type + " " + k.base64; }

// Replaces {A} {B} {E} {R} with "type base64" of the test keys and {H22} {H2222} with hashed lines.
std::string expand(std::string text) {
  std::map<std::string, std::string> subst = {
      {"{A}", entry(keys().ed25519)}, {"{B}", entry(keys().ed25519b)},
      {"{E}", entry(keys().ecdsa)},   {"{R}", entry(keys().rsa)},
  };
  // The closing brace keeps {H22} from matching the start of {H2222}, so the order of replacement
  // does not matter.
  for (const auto& [k, v] : hashedLines()) subst[k] = v;
  for (const auto& [k, v] : subst) {
    // Searches from the start after each replacement and ends because the inserted text, a key
    // type, Base64 or a hashed name, holds no braces.
    for (std::size_t pos; (pos = text.find(k)) != std::string::npos;) text.replace(pos, k.size(), v);
  }
  return text;
}

const trust_testing::TestKey& keyNamed(char name) {
  switch (name) {
    case 'B': return keys().ed25519b;
    case 'E': return keys().ecdsa;
    case 'R': return keys().rsa;
    default: return keys().ed25519;
  }
}

Want judge(const Result<KnownHostsAnswer>& r) {
  if (!r.ok()) {
    // Compared by identity, because the texts carry the address or the line number and differ from
    // case to case.
    if (r.error().is(kRevokedHostKey)) return Want::kRevoked;
    if (r.error().is(kMalformedKnownHosts)) return Want::kMalformed;
    // Marks the test as failed even when the case wants kMalformed, which the value returned here
    // would otherwise satisfy.
    ADD_FAILURE() << "unexpected error: " << r.error().text();
    return Want::kMalformed;
  }
  switch (r->kind) {
    case Kind::kAccepted: return Want::kAccept;
    case Kind::kNoEntry: return Want::kNoEntry;
    case Kind::kMismatch: return Want::kMismatch;
  }
  return Want::kNoEntry;
}

struct Case {
  const char* name;
  const char* file;
  const char* address;
  // Letter of the offered key, read by keyNamed; the keys in the file are named separately by the
  // placeholders.
  char key;
  Want want;
};

TEST(KnownHostsTest, Lookup) {
  // Some rows hang on order or precedence. In "revoked after entry" the first line already accepts
  // the key, and the result is right only if check reads on to the revocation. In "prose line" the
  // word this is taken as the host, so whatever follows it does not matter to example.com. In
  // "unreadable hashed name" the first line yields no 20-byte hash and the second lacks the |1|
  // prefix, so both are dropped.
  const Case cases[] = {
      {"plain entry", "example.com {A}\n", "example.com:22", 'A', Want::kAccept},
      {"other key recorded", "example.com {B}\n", "example.com:22", 'A', Want::kMismatch},
      {"only other hosts", "other.com {A}\n", "example.com:22", 'A', Want::kNoEntry},
      {"empty file", "", "example.com:22", 'A', Want::kNoEntry},
      {"comments and blank lines", "# example.com {B}\n\n   \n  # note\nexample.com {A} a comment\n", "example.com:22",
       'A', Want::kAccept},
      {"commented-out entry", "#example.com {A}\n", "example.com:22", 'A', Want::kNoEntry},
      {"tabs and CRLF", "  example.com\t{A}\r\n", "example.com:22", 'A', Want::kAccept},
      {"no final line feed", "x.com {B}\nexample.com {A}", "example.com:22", 'A', Want::kAccept},
      {"comma list", "a.com,example.com,b.com {A}\n", "example.com:22", 'A', Want::kAccept},
      {"empty list element", "a.com,,example.com {A}\n", "example.com:22", 'A', Want::kAccept},
      {"upper-case entry", "EXAMPLE.Com {A}\n", "example.com:22", 'A', Want::kAccept},
      {"upper-case address", "example.com {A}\n", "Example.COM:22", 'A', Want::kAccept},
      {"star", "*.example.com {A}\n", "db.example.com:22", 'A', Want::kAccept},
      {"star keeps the dot", "*.example.com {A}\n", "example.com:22", 'A', Want::kNoEntry},
      {"question mark", "host? {A}\n", "host1:22", 'A', Want::kAccept},
      {"question mark is one character", "host? {A}\n", "host12:22", 'A', Want::kNoEntry},
      {"negation excludes", "*.example.com,!bad.example.com {A}\n", "bad.example.com:22", 'A', Want::kNoEntry},
      {"negation spares others", "*.example.com,!bad.example.com {A}\n", "good.example.com:22", 'A', Want::kAccept},
      {"negated line is no mismatch", "*.example.com,!bad.example.com {B}\nbad.example.com {A}\n",
       "bad.example.com:22", 'A', Want::kAccept},
      {"negation alone names nobody", "!bad.example.com {A}\n", "good.example.com:22", 'A', Want::kNoEntry},
      {"bracketed port", "[example.com]:2222 {A}\n", "example.com:2222", 'A', Want::kAccept},
      {"bare name is port 22 only", "example.com {A}\n", "example.com:2222", 'A', Want::kNoEntry},
      {"bracketed port is not 22", "[example.com]:2222 {A}\n", "example.com:22", 'A', Want::kNoEntry},
      {"port 22 is never bracketed", "[example.com]:22 {A}\n", "example.com:22", 'A', Want::kNoEntry},
      {"other bracketed port", "[example.com]:2223 {A}\n", "example.com:2222", 'A', Want::kNoEntry},
      {"wildcard port", "[example.com]:* {A}\n", "example.com:2222", 'A', Want::kAccept},
      {"IPv6 on 22", "::1 {A}\n", "[::1]:22", 'A', Want::kAccept},
      {"IPv6 on other port", "[::1]:2222 {A}\n", "[::1]:2222", 'A', Want::kAccept},
      {"hashed", "{H22}\n", "example.com:22", 'A', Want::kAccept},
      {"hashed with port", "{H2222}\n", "example.com:2222", 'A', Want::kAccept},
      {"hashed other host", "{H22}\n", "other.com:22", 'A', Want::kNoEntry},
      {"hashed other port", "{H22}\n", "example.com:2222", 'A', Want::kNoEntry},
      {"hashed other key", "{H22}\n", "example.com:22", 'B', Want::kMismatch},
      {"hashed upper-case address", "{H22}\n", "EXAMPLE.com:22", 'A', Want::kAccept},
      {"revoked", "@revoked example.com {A}\nexample.com {A}\n", "example.com:22", 'A', Want::kRevoked},
      {"revoked after entry", "example.com {A}\n@revoked * {A}\n", "example.com:22", 'A', Want::kRevoked},
      {"revoked other key", "@revoked example.com {B}\nexample.com {A}\n", "example.com:22", 'A', Want::kAccept},
      {"revocation is no entry", "@revoked example.com {B}\n", "example.com:22", 'A', Want::kNoEntry},
      {"revoked for another host", "@revoked other.com {A}\nexample.com {A}\n", "example.com:22", 'A',
       Want::kAccept},
      {"cert-authority is no plain key", "@cert-authority example.com {A}\n", "example.com:22", 'A', Want::kNoEntry},
      {"cert-authority does not accept", "@cert-authority example.com {A}\nexample.com {B}\n", "example.com:22", 'A',
       Want::kMismatch},
      {"several keys", "example.com {B}\nexample.com {E}\nexample.com {A}\n", "example.com:22", 'A', Want::kAccept},
      {"ecdsa", "example.com {R}\nexample.com {E}\n", "example.com:22", 'E', Want::kAccept},
      {"rsa", "example.com {E}\nexample.com {R}\n", "example.com:22", 'R', Want::kAccept},
      {"bad key of this host", "example.com ssh-ed25519 not*base64\n", "example.com:22", 'A', Want::kMalformed},
      {"bad key of another host", "other.com ssh-ed25519 not*base64\nexample.com {A}\n", "example.com:22", 'A',
       Want::kAccept},
      {"host without key", "example.com\n", "example.com:22", 'A', Want::kMalformed},
      {"host and type without key", "example.com ssh-ed25519\n", "example.com:22", 'A', Want::kMalformed},
      {"damaged line outweighs acceptance", "example.com ssh-ed25519 AAAA!\nexample.com {A}\n", "example.com:22", 'A',
       Want::kMalformed},
      {"damaged revocation outweighs acceptance", "@revoked example.com ssh-ed25519\nexample.com {A}\n",
       "example.com:22", 'A', Want::kMalformed},
      {"unknown marker", "@trusted example.com {A}\n", "example.com:22", 'A', Want::kMalformed},
      {"unreadable hashed name", "|1|bad|bad {B}\n|2|abc|def {B}\nexample.com {A}\n", "example.com:22", 'A',
       Want::kAccept},
      {"marker alone", "@revoked\nexample.com {A}\n", "example.com:22", 'A', Want::kAccept},
      {"prose line", "this is not an entry\nexample.com {A}\n", "example.com:22", 'A', Want::kAccept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto db = KnownHosts::parse(expand(c.file));
    // The remote address is the same in each row because check does not match it.
    EXPECT_EQ(judge(db.check(c.address, "192.0.2.1:22", keyNamed(c.key).blob)), c.want);
  }
}

TEST(KnownHostsTest, MismatchListsTheHostsKeysInFileOrder) {
  const auto db = KnownHosts::parse(expand("example.com {B}\nother.com {E}\n*.com,!x.com {R}\n"));
  const auto r = db.check("example.com:22", "", keys().ed25519.blob);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->kind, Kind::kMismatch);
  ASSERT_EQ(r->expected.size(), 2u);
  EXPECT_EQ(r->expected[0].blob, keys().ed25519b.blob);
  EXPECT_EQ(r->expected[0].line, 1u);
  EXPECT_EQ(r->expected[1].type, "ssh-rsa");
  EXPECT_EQ(r->expected[1].line, 3u);
}

TEST(KnownHostsTest, ErrorsNameTheLine) {
  const auto db = KnownHosts::parse(expand("other.com {A}\n\nexample.com ssh-ed25519 ###\n"));
  const auto bad = db.check("example.com:22", "", keys().ed25519.blob);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "known_hosts line 3: invalid key encoding");

  const auto revoked = KnownHosts::parse(expand("@revoked example.com {A}\n")).check("example.com:2222", "", "x");
  ASSERT_TRUE(revoked.ok());  // a revocation for port 22 says nothing about port 2222
  const auto r = KnownHosts::parse(expand("@revoked [example.com]:2222 {A}\n"))
                     .check("example.com:2222", "", keys().ed25519.blob);
  ASSERT_FALSE(r.ok());
  // The message shows the address as dialled, not the lower-cased known_hosts name used for
  // matching.
  EXPECT_EQ(r.error().text(), "SSH host key for example.com:2222 has been revoked");
}

// Host fields where the wildcard, negation and port rules meet; ssh-keygen -F says what matches.
TEST(KnownHostsTest, HostFieldsMatchLikeOpenSSH) {
  // Thirteen fields against ten addresses give 130 comparisons. Brackets are plain characters in
  // these patterns, not sets: [*]:2222 fits [example.com]:2222 and [::1]:2222, while * alone fits
  // names with and without a port. !* has no positive pattern and fits nothing.
  const std::vector<std::string> fields = {
      "*.example.com,!bad.example.com", "host?", "h*t", "*", "!*", "[example.com]:*", "[*]:2222", "EXAMPLE.COM",
      "[example.com]:22", "ex?mple.*,db", "*example*", "[::1]:2222", "::1",
  };
  const std::vector<std::string> addresses = {
      "bad.example.com:22", "good.example.com:22", "host1:22", "host12:22", "hot:22",
      "example.com:22",     "example.com:2222",    "db:22",    "[::1]:22",  "[::1]:2222",
  };
  TempDir dir;
  const std::string path = dir.file("known_hosts");
  for (const auto& field : fields) {
    // One line per file and the same key throughout, so the answer depends on the host field
    // alone.
    trust_testing::writeFile(path, field + " " + entry(keys().ed25519) + "\n");
    const auto db = KnownHosts::load(path);
    ASSERT_TRUE(db.ok());
    for (const auto& address : addresses) {
      SCOPED_TRACE(field + " / " + address);
      // -F looks up the name in its known_hosts form, so the address goes through knownHostsName
      // first. The single quotes keep the shell from treating the brackets as a file pattern.
      const bool openssh =
          trust_testing::run("ssh-keygen -F '" + knownHostsName(address) + "' -f '" + path + "' >/dev/null 2>&1");
      const auto r = db->check(address, "", keys().ed25519.blob);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->kind == Kind::kAccepted, openssh);
    }
  }
}

TEST(KnownHostsTest, EntryNames) {
  const struct {
    const char* address;
    const char* name;
  } cases[] = {
      {"example.com:22", "example.com"},
      {"example.com:2222", "[example.com]:2222"},
      {"[::1]:22", "::1"},
      {"[::1]:2222", "[::1]:2222"},
      {"[fe80::1%eth0]:22", "fe80::1%eth0"},
      {"[example.com]:22", "example.com"},
      {"10.0.0.1:65535", "[10.0.0.1]:65535"},
      {"example.com", "example.com"},
      {"::1", "::1"},
  };
  // The bare ::1 has more than one colon, so its last part is not taken for a port;
  // [example.com]:22 loses both brackets and port. Text after the % sign is kept.
  for (const auto& c : cases) EXPECT_EQ(knownHostsName(c.address), c.name) << c.address;
  const auto& a = keys().ed25519;
  // The raw blob goes in and the test key's own Base64 text must come out, so this checks the
  // encoding as well as the name.
  EXPECT_EQ(knownHostsLine("example.com:2222", a.type, a.blob), "[example.com]:2222 ssh-ed25519 " + a.base64);
}

TEST(KnownHostsTest, LoadRefusesWhatIsNotARegularFile) {
  TempDir dir;
  const auto missing = KnownHosts::load(dir.file("none"));
  ASSERT_FALSE(missing.ok());
  const auto directory = KnownHosts::load(dir.path().string());
  ASSERT_FALSE(directory.ok());
  // The target is a readable regular file, so the refusal below is owed to the link itself.
  trust_testing::writeFile(dir.file("real"), "example.com " + entry(keys().ed25519) + "\n");
  std::filesystem::create_symlink(dir.file("real"), dir.file("link"));
  const auto link = KnownHosts::load(dir.file("link"));
  ASSERT_FALSE(link.ok());
  // Only here is the kind of error tested; for the missing file and the directory it is enough
  // that load fails.
  EXPECT_TRUE(link.error().is(platform::notRegularFile()));
}

}  // namespace
}  // namespace kv::transport::ssh
