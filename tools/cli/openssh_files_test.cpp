// The user's OpenSSH files: the destination resolved from ~/.ssh/config and the defaults, the
// import of ~/.ssh/known_hosts into the core's trust file and the removal of a host from it, and
// both with real sshd servers (a target and a jump host) behind a ~/.ssh/config alias.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/known_hosts_edit.h"
#include "cli/ssh_target.h"
#include "sshd.h"
#include "test_support.h"

namespace kv::cli::test {
namespace {

namespace fs = std::filesystem;

// What resolution gives for a command line, with HOME holding a configuration, two of the three
// default identities and the local user "me".
TEST(SshTarget, Resolve) {
  // The directory reaches the resolver as the home through SshEnvironment below, so the process's
  // own HOME is not changed by this test.
  TempDir home;
  const std::string h = home.path();
  fs::create_directories(h + "/.ssh");
  // id_rsa is made first and yet expected second in `defaults`: the order comes from the
  // resolver's own preference and not from the directory.
  home.file(".ssh/id_rsa", "k");
  home.file(".ssh/id_ed25519", "k");
  fs::create_directories(h + "/.ssh/id_ecdsa");  // not a file: not an identity
  // The web block mixes the cases that matter: `~` and `%d` both give the home, `%r` the remote
  // user, and ProxyJump names one alias (bastion) and one literal hop (ops@gate:2). With user
  // deploy the second identity becomes ~/.ssh/deploy-second.
  home.file(".ssh/config",
            "Host web\n"
            "  HostName web.example.com\n"
            "  User deploy\n"
            "  Port 2201\n"
            "  IdentityFile ~/.ssh/web_key\n"
            "  IdentityFile %d/.ssh/%r-second\n"
            "  ProxyJump bastion,ops@gate:2\n"
            "Host bastion\n"
            "  HostName 10.0.0.9\n"
            "  User jumper\n"
            "  Port 2022\n"
            "  IdentityFile ~/.ssh/jump_key\n"
            "Host direct\n"
            "  HostName %h.internal\n"
            "  ProxyJump none\n"
            "Host inner\n"
            "  HostName 10.1.1.1\n"
            "  ProxyJump bastion\n"
            "Host deep\n"
            "  ProxyJump inner\n"
            "Host loop1\n"
            "  ProxyJump loop2\n"
            "Host loop2\n"
            "  ProxyJump loop1\n");
  // The local user is passed in too, so "me" is expected wherever neither the command line nor a
  // Host block names a user.
  const SshEnvironment env{h, "me"};
  const std::vector<std::string> defaults{h + "/.ssh/id_ed25519", h + "/.ssh/id_rsa"};

  // A port of 0 means that neither the route nor the hop's Host block gave one, as with inner. The
  // destination differs: it is expected with 22 filled in.
  struct Hop {
    std::string user, host;
    int64_t port;
    std::string key;  // "" = the command's key
  };
  // `key` is the first identity and `more` the ones after it. When only the default identities
  // apply, `key` stays empty and both defaults are in `more`. An identity from the command line
  // leaves `more` empty, even for web, whose block lists two.
  struct Case {
    std::vector<std::string> args;
    std::string user, host;
    int64_t port;
    std::string key;
    std::vector<std::string> more;  // further identities
    std::vector<Hop> hops;
  };
  // bastion is an alias, so its user, address, port and key all come from its Host block. gate has
  // no block and keeps just what the route says, hence the empty key.
  const Hop bastion{"jumper", "10.0.0.9", 2022, h + "/.ssh/jump_key"};
  const Hop gate{"ops", "gate", 2, ""};
  // The command line wins over the Host block, and tokens are expanded with the values that won:
  // `ana@web` turns the second identity into ana-second, and `-oUser=o` into o-second. The cp rows
  // check that a remote path operand is resolved like an ssh destination, with `-P 23` replacing
  // the block's 2201.
  const Case cases[] = {
      {{"ssh", "web"},
       "deploy",
       "web.example.com",
       2201,
       h + "/.ssh/web_key",
       {h + "/.ssh/deploy-second"},
       {bastion, gate}},
      {{"ssh", "-l", "ana", "-p", "22", "-i", "/k", "-J", "x@y:3", "web"},
       "ana",
       "web.example.com",
       22,
       "/k",
       {},
       {{"x", "y", 3, ""}}},
      {{"ssh", "ana@web"},
       "ana",
       "web.example.com",
       2201,
       h + "/.ssh/web_key",
       {h + "/.ssh/ana-second"},
       {bastion, gate}},
      {{"sftp", "-o", "ProxyJump=none", "-o", "HostName=192.0.2.1", "-oUser=o", "-o", "Port=7", "web"},
       "o",
       "192.0.2.1",
       7,
       h + "/.ssh/web_key",
       {h + "/.ssh/o-second"},
       {}},
      {{"ssh", "plain"}, "me", "plain", 22, "", defaults, {}},
      {{"ssh", "-i", "/k", "plain"}, "me", "plain", 22, "/k", {}, {}},
      {{"ssh", "-o", "IdentityFile=~/.ssh/%r", "plain"}, "me", "plain", 22, h + "/.ssh/me", {}, {}},
      {{"ssh", "-i", "rel/k", "plain"}, "me", "plain", 22, (fs::current_path() / "rel/k").string(), {}, {}},
      {{"ssh", "direct"}, "me", "direct.internal", 22, "", defaults, {}},
      {{"ssh", "-J", "bastion,v@[::1]:9", "ana@[::1]"}, "ana", "::1", 22, "", defaults, {bastion, {"v", "::1", 9, ""}}},
      {{"ssh", "-o", "ProxyJump=bastion", "-v", "plain"}, "me", "plain", 22, "", defaults, {bastion}},
      // A jump host's own ProxyJump is crossed before it, as OpenSSH does.
      {{"ssh", "deep"}, "me", "deep", 22, "", defaults, {bastion, {"me", "10.1.1.1", 0, ""}}},
      {{"ssh", "-J", "inner,direct", "plain"},
       "me",
       "plain",
       22,
       "",
       defaults,
       {bastion, {"me", "10.1.1.1", 0, ""}, {"me", "direct.internal", 0, ""}}},
      {{"monitor", "web"},
       "deploy",
       "web.example.com",
       2201,
       h + "/.ssh/web_key",
       {h + "/.ssh/deploy-second"},
       {bastion, gate}},
      {{"cp", "-P", "23", "web:/etc/x", "."},
       "deploy",
       "web.example.com",
       23,
       h + "/.ssh/web_key",
       {h + "/.ssh/deploy-second"},
       {bastion, gate}},
      {{"cp", "x", "root@plain:"}, "root", "plain", 22, "", defaults, {}},
  };
  for (const auto& c : cases) {
    std::string line;
    // The joined command line is used only as the trace, so that a failure names its row.
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    auto inv = parseOrRefuse(c.args, "");
    ASSERT_TRUE(inv);
    testing::internal::CaptureStderr();  // -v's lines
    auto st = resolveHostTarget(*inv, env);
    // The capture ends before any assertion on the result, because a failing ASSERT leaves the
    // function and would otherwise leave stderr captured.
    const std::string verbose = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(inv->user, c.user);
    EXPECT_EQ(inv->host, c.host);
    EXPECT_EQ(inv->port, c.port);
    EXPECT_EQ(inv->keyPath, c.key);
    EXPECT_EQ(inv->identityFiles, c.more);
    // The count has to match before the loop indexes `jumps`, so this is an ASSERT and not an
    // EXPECT.
    ASSERT_EQ(inv->jumps.size(), c.hops.size());
    for (std::size_t i = 0; i < c.hops.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(inv->jumps[i].user, c.hops[i].user);
      EXPECT_EQ(inv->jumps[i].host, c.hops[i].host);
      EXPECT_EQ(inv->jumps[i].port, c.hops[i].port);
      // jumpKeys runs parallel to `jumps`. `at` turns a list that is too short into an exception
      // the test reports, instead of a read past the end.
      EXPECT_EQ(inv->jumpKeys.at(i), c.hops[i].key);
    }
    // Output is expected exactly when -v was given: the quiet rows must print nothing, and the
    // verbose one must print something.
    EXPECT_EQ(verbose.empty(), !inv->verbose) << verbose;
  }

  // What -v shows for one of them.
  auto inv = parseOrRefuse({"ssh", "-v", "-o", "ProxyJump=bastion", "plain"}, "");
  ASSERT_TRUE(inv);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(resolveHostTarget(*inv, env).ok());
  // The whole text is compared, so the order counts as well: the agent before the files, each hop
  // with its key in parentheses, and the destination last on the route.
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "kestrelvane: host plain\nkestrelvane: porta 22\nkestrelvane: usuário me\nkestrelvane: identidades agente, " +
          defaults[0] + ", " + defaults[1] + "\nkestrelvane: rota jumper@10.0.0.9:2022 (" + h +
          "/.ssh/jump_key) -> me@plain\n");

  // A route that never ends, or one longer than the core crosses.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ssh", "loop1"}, std::vector<std::string>{"ssh", "-J", "deep,deep,deep", "plain"}}) {
    SCOPED_TRACE(args.back());
    auto looped = parseOrRefuse(args, "");
    ASSERT_TRUE(looped);
    auto refused = resolveHostTarget(*looped, env);
    ASSERT_FALSE(refused.ok());
    // deep goes through inner, which goes through bastion, so each deep in the list costs three
    // hops and three of them make 9, over the limit of 8. loop1 and loop2 name each other and end
    // in the same message.
    EXPECT_EQ(refused.error().text(), "ProxyJump em laço ou com mais de 8 saltos");
  }

  // A configuration that cannot be read stops the command with the reader's error; a bad word too.
  home.file(".ssh/config", "Host *\n  Port x\n");
  auto bad = parseOrRefuse({"ssh", "plain"}, "");
  ASSERT_TRUE(bad);
  auto st = resolveHostTarget(*bad, env);
  ASSERT_FALSE(st.ok());
  // The Port line is the second of the new file, and the error must carry both the path and that
  // line number.
  EXPECT_EQ(st.error().text(), h + "/.ssh/config linha 2: porta inválida: x");
  // The broken configuration is still in place here. That the error is about the word shows that a
  // malformed destination is reported ahead of anything wrong in the file.
  auto word = parseOrRefuse({"ssh", "a/b"}, "");
  ASSERT_TRUE(word);
  st = resolveHostTarget(*word, env);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "destino inválido: a/b (use [usuário@]host ou um perfil salvo)");
}

// Two different keys of the same type, so that the expected texts show which entry stayed and
// which one went.
const std::string kKey = "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
const std::string kOther = "AAAAC3NzaC1lZDI1NTE5AAAAIBr9oIHXIY8xHAlJj1mZO2G1fOVEq8bxh7rsyTn5qzyG";

TEST(KnownHostsEdit, Import) {
  // `trust` is the trust file's text before the import, `openssh` the source and `want` the whole
  // text afterwards, not just the added lines. Counters a row leaves out are expected to be zero.
  struct Case {
    std::string name, trust, openssh, want;
    ImportCounts counts;
  };
  // The normal form of an entry: names, type and key with single spaces, no comment and a newline
  // at the end.
  const std::string e1 = "srv ssh-ed25519 " + kKey + "\n";
  // Entries are compared by their fields, so the line with three spaces and a tab counts as known.
  // A trust text without a final newline gets one before the new entry, or the two would run
  // together, and the source's carriage return is dropped. The four unreadable lines lack a key,
  // have a key that is not base64, have a broken hash, and have an empty name. A hashed entry
  // counts in both `imported` and `hashed`.
  const Case cases[] = {
      {"into an empty file, comments dropped",
       "",
       "srv ssh-ed25519 " + kKey + " me@laptop\n# c\n\n",
       e1,
       {.imported = 1}},
      {"already there is not added again", e1, "srv   ssh-ed25519\t" + kKey + "\n", e1, {.known = 1}},
      {"the same line twice in the source", "", e1 + e1, e1, {.imported = 1, .known = 1}},
      {"appended after a last line without a newline",
       "a ssh-ed25519 " + kOther,
       "[srv]:2222,10.0.0.1 ssh-ed25519 " + kKey + "\r\n",
       "a ssh-ed25519 " + kOther + "\n[srv]:2222,10.0.0.1 ssh-ed25519 " + kKey + "\n",
       {.imported = 1}},
      {"markers are not imported",
       "",
       "@revoked srv ssh-ed25519 " + kKey + "\n@cert-authority *.x ssh-ed25519 " + kKey + "\n",
       "",
       {.revoked = 1, .authorities = 1}},
      {"unreadable lines are counted and left out",
       "",
       "srv ssh-ed25519\nsrv ssh-ed25519 !!!\n|1|bad|x ssh-ed25519 " + kKey + "\n, ssh-ed25519 " + kKey + "\n",
       "",
       {.unreadable = 4}},
      {"hashed names stay hashed",
       "",
       "|1|c2FsdHNhbHRzYWx0c2FsdHNhbHQ=|2Ycv4ZOzzqGyZw3EwjEv0pCAz5k= ssh-ed25519 " + kKey + "\n",
       "|1|c2FsdHNhbHRzYWx0c2FsdHNhbHQ=|2Ycv4ZOzzqGyZw3EwjEv0pCAz5k= ssh-ed25519 " + kKey + "\n",
       {.imported = 1, .hashed = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each row, so that no count carries over from the row before.
    ImportCounts counts;
    EXPECT_EQ(importEntries(c.trust, c.openssh, counts), c.want);
    EXPECT_EQ(counts.imported, c.counts.imported);
    EXPECT_EQ(counts.hashed, c.counts.hashed);
    EXPECT_EQ(counts.known, c.counts.known);
    EXPECT_EQ(counts.revoked, c.counts.revoked);
    EXPECT_EQ(counts.authorities, c.counts.authorities);
    EXPECT_EQ(counts.unreadable, c.counts.unreadable);
  }
}

TEST(KnownHostsEdit, Target) {
  // A row expects either `want` or `error`; an empty `error` means that the text must be accepted.
  struct Case {
    std::string text, want, error;
  };
  // The result is the form in which known_hosts names a host: lower case, bare for port 22 and
  // bracketed for any other, so `SRV:22` gives `srv` and `srv:2222` gives `[srv]:2222`. An
  // unbracketed `::1` is taken whole as an address, which is why a port after an IPv6 address
  // needs the brackets. Patterns and lists are refused, as are ports 0 and 99999, which lie
  // outside 1 to 65535.
  const Case cases[] = {
      {"srv", "srv", ""},
      {"SRV:22", "srv", ""},
      {"srv:2222", "[srv]:2222", ""},
      {"[srv]:2222", "[srv]:2222", ""},
      {"[srv]", "srv", ""},
      {"::1", "::1", ""},
      {"[::1]:22", "::1", ""},
      {"[fe80::1]:2200", "[fe80::1]:2200", ""},
      {"", "", "host inválido:  (use HOST, HOST:PORTA ou [HOST]:PORTA)"},
      {"*.x", "", "host inválido: *.x (use HOST, HOST:PORTA ou [HOST]:PORTA)"},
      {"a,b", "", "host inválido: a,b (use HOST, HOST:PORTA ou [HOST]:PORTA)"},
      {"[srv]x", "", "host inválido: [srv]x (use HOST, HOST:PORTA ou [HOST]:PORTA)"},
      {"srv:0", "", "porta inválida: 0"},
      {"srv:", "", "porta inválida: "},
      {"[srv]:99999", "", "porta inválida: 99999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = knownHostsTarget(c.text);
    // A refused row ends here, since there is no value to compare with `want`.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// Hashed lines are made by OpenSSH's own ssh-keygen -H, so that the match is checked against the
// real format and not against our own reading of it.
TEST(KnownHostsEdit, Forget) {
  TempDir d;
  const std::string file = d.file("hashed", "[srv]:2222 ssh-ed25519 " + kKey + "\nother ssh-ed25519 " + kKey + "\n");
  std::string out;
  // ssh-keygen -H hashes the names in the file itself, so the result is read back from the same
  // path.
  ASSERT_EQ(testpeer::runCommand({"/usr/bin/ssh-keygen", "-H", "-f", file}, &out), 0) << out;
  const std::string hashed = testpeer::readFile(file);
  // The cut falls just after the first newline, so each half is a complete line and the halves can
  // serve as exact expected texts. The split relies on the lines keeping their order.
  const std::string hashedSrv = hashed.substr(0, hashed.find('\n') + 1);
  const std::string hashedOther = hashed.substr(hashed.find('\n') + 1);
  // Without this check a file left with plain names would let the hashed rows below pass without
  // testing a hash.
  ASSERT_TRUE(hashedSrv.starts_with("|1|") && hashedOther.starts_with("|1|")) << hashed;

  // `removed` counts the lines touched: taking one name out of a list counts 1, although the line
  // itself stays.
  struct Case {
    std::string name, trust, host, want;
    int removed;
  };
  // Matching ignores case, so SRV goes for `srv`, but the port is part of the name, so `[srv]:2`
  // stays. The key type plays no part: both the ed25519 and the rsa line of srv go. A hash covers
  // the whole bracketed name, which is why `[srv]:2222` finds its line while plain `srv` leaves
  // the hashed text untouched.
  const Case cases[] = {
      {"the host's line goes, the rest stays", "# c\nsrv ssh-ed25519 " + kKey + "\nb ssh-ed25519 " + kOther + "\n",
       "srv", "# c\nb ssh-ed25519 " + kOther + "\n", 1},
      {"a name of a list goes, the line stays", "a,SRV,[srv]:2 ssh-ed25519 " + kKey + "\n", "srv",
       "a,[srv]:2 ssh-ed25519 " + kKey + "\n", 1},
      {"every line of the host", "srv ssh-ed25519 " + kKey + "\nsrv ssh-rsa " + kOther + "\n", "srv", "", 2},
      {"another port is another host", "[srv]:2 ssh-ed25519 " + kKey + "\n", "srv",
       "[srv]:2 ssh-ed25519 " + kKey + "\n", 0},
      {"markers stay", "@revoked srv ssh-ed25519 " + kKey + "\n@cert-authority srv ssh-ed25519 " + kKey + "\n", "srv",
       "@revoked srv ssh-ed25519 " + kKey + "\n@cert-authority srv ssh-ed25519 " + kKey + "\n", 0},
      {"hashed name of the host", hashed, "[srv]:2222", hashedOther, 1},
      {"hashed names of others", hashed, "srv", hashed, 0},
      {"no newline at the end", "a ssh-ed25519 " + kOther + "\nsrv ssh-ed25519 " + kKey, "srv",
       "a ssh-ed25519 " + kOther + "\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int removed = 0;
    EXPECT_EQ(forgetEntries(c.trust, c.host, removed), c.want);
    EXPECT_EQ(removed, c.removed);
  }
}

// A key the core records while the file is being rewritten is kept: the change is applied again to
// the new text. A file that changes on every round is given up on, with no temporary file left.
TEST(KnownHostsEdit, RewriteKeepsWhatArrivesMeanwhile) {
  TempDir d;
  const std::string path = d.path() + "/data/known_hosts";
  const std::string core = "[srv]:2 ssh-ed25519 " + kOther + "\n";
  struct Case {
    std::string name;
    // 1000 stands for every round: it has to be more than the rounds rewriteTrustFile is willing
    // to try.
    int appends;  // rounds in which another writer appends a line
    bool ok;
  };
  const Case cases[] = {{"one append meanwhile", 1, true}, {"an append on every round", 1000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without the folder. rewriteTrustFile has to create it before calling the
    // edit, or the append inside the edit would have nowhere to write.
    fs::remove_all(d.path() + "/data");
    int rounds = 0;
    // In the first row, round one sees no text, and the append lands before the edit returns, so
    // its result must be thrown away. Round two gets the appended line as its text and yields that
    // line followed by the srv entry.
    auto st = rewriteTrustFile(path, [&](std::string_view text) {
      // The stream is a temporary, so it is flushed and closed at the end of this statement and
      // the change is on disk before the edit returns.
      if (rounds++ < c.appends) std::ofstream(path, std::ios::app) << core;
      int removed = 0;
      // srv is taken out before it is added, so the result holds the entry once, whatever text the
      // round starts from.
      return forgetEntries(text, "srv", removed) + "srv ssh-ed25519 " + kKey + "\n";
    });
    EXPECT_EQ(st.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(testpeer::readFile(path), core + "srv ssh-ed25519 " + kKey + "\n");
      // The mode must be exactly 0600: masking with `all` makes any group or other permission fail
      // the comparison.
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    } else {
      EXPECT_EQ(st.error().text(), path + " muda a todo momento; tente de novo");
    }
    // One entry is right in both rows: known_hosts exists even after the failure, since the
    // appends themselves created it.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(d.path() + "/data")) ++entries;
    EXPECT_EQ(entries, 1) << "a temporary file was left";
  }
}

// Gives an empty name when the account has no passwd entry. The name is copied into the string,
// because getpwuid's record may be overwritten by a later call.
std::string localUser() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "";
}

// A ~/.ssh/config alias whose route crosses a jump host named by an alias of its own, with the
// default identity (no agent) and the local user's name; the user's known_hosts (one line hashed
// by OpenSSH) imported so that nothing is asked; then the target forgotten and asked for again.
TEST(OpenSshFiles, AliasThroughJumpHostWithImportedKeys) {
  testpeer::Sshd target, jump;
  TempDir home;
  const std::string h = home.path();
  fs::create_directories(h + "/.ssh");
  // The key takes a default identity's name, so neither the configuration nor the commands have to
  // mention it.
  const std::string key = testpeer::makeKey(h + "/.ssh", "id_ed25519");
  // Both servers accept the key for the local account, because no Host block sets a User and the
  // client falls back to that name at both ends.
  target.authorize(localUser(), key + ".pub");
  jump.authorize(localUser(), key + ".pub");
  home.file(".ssh/config", "Host box\n  HostName 127.0.0.1\n  Port " + std::to_string(target.port()) +
                               "\n  ProxyJump bastion\n\nHost bastion\n  HostName 127.0.0.1\n  Port " +
                               std::to_string(jump.port()) + "\n");
  // Only the target's line is hashed, in a file of its own; the jump host's stays plain. That
  // gives the import one entry of each kind.
  const std::string hashed = home.file("hashed", target.knownHostsLine());
  std::string out;
  ASSERT_EQ(testpeer::runCommand({"/usr/bin/ssh-keygen", "-H", "-f", hashed}, &out), 0) << out;
  home.file(".ssh/known_hosts", "# mine\n" + testpeer::readFile(hashed) + jump.knownHostsLine());

  const std::string data = h + "/data";
  const std::string trust = data + "/known_hosts";
  // The first element is the program and the rest its arguments. Dropping SSH_AUTH_SOCK keeps the
  // developer's own agent out of the login, and HOME points to the prepared directory.
  const std::vector<std::string> env{"/usr/bin/env", "-u", "SSH_AUTH_SOCK", "HOME=" + h};
  auto cli = [&](std::vector<std::string> args) {
    // runCli takes the program separately, so the list starts at env's second element. The command
    // run is env, its arguments, the client, --data-dir and then `args`.
    std::vector<std::string> all(env.begin() + 1, env.end());
    all.push_back(cliPath());
    all.insert(all.end(), {"--data-dir", data});
    all.insert(all.end(), args.begin(), args.end());
    return runCli(all, "", 30s, env.front());
  };
  auto shell = [&](PtyRun& run) {
    run.type("echo h''i\r");  // the quotes keep the echoed command line from matching
    EXPECT_TRUE(run.waitFor("hi\r\n")) << run.output() << run.err();
    run.type("exit\r");
    // Exit code 0 shows that the remote shell ended normally and that the client passed its status
    // on.
    EXPECT_EQ(run.wait(), 0) << run.err();
  };

  // Without a path the import reads ~/.ssh/known_hosts, found through the HOME set above. The "#
  // mine" line shows up in none of the counts.
  auto imported = cli({"known-hosts", "import"});
  EXPECT_EQ(imported.code, 0) << imported.err;
  EXPECT_EQ(imported.out,
            "importadas: 2 (1 com nome cifrado)\njá presentes: 0\nignoradas: 0 @revoked, 0 "
            "@cert-authority, 0 ilegíveis\n");
  // Naming the same file gives the same two entries, now known. The hashed count is 0 because it
  // covers only what this run imported.
  auto again = cli({"known-hosts", "import", h + "/.ssh/known_hosts"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out,
            "importadas: 0 (0 com nome cifrado)\njá presentes: 2\nignoradas: 0 @revoked, 0 "
            "@cert-authority, 0 ilegíveis\n");
  EXPECT_EQ(fs::status(trust).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  {
    PtyRun run({"--data-dir", data, "ssh", "box"}, 80, 24, env);
    shell(run);
    // No question may appear: the imported plain line has to vouch for the jump host and the
    // hashed one for the target.
    EXPECT_EQ(run.output().find("Trust host"), std::string::npos) << run.output();
  }
  // cp takes the alias too, without a user (scp's host:path).
  auto copied = cli({"cp", "box:" + h + "/.ssh/config", h + "/copy"});
  EXPECT_EQ(copied.code, 0) << copied.err;
  EXPECT_EQ(testpeer::readFile(h + "/copy"), testpeer::readFile(h + "/.ssh/config"));
  // Both logs must show the key login; the target's alone would not prove that the route went
  // through the jump host.
  EXPECT_NE(jump.log().find("Accepted publickey for " + localUser()), std::string::npos) << jump.log();
  EXPECT_NE(target.log().find("Accepted publickey for " + localUser()), std::string::npos) << target.log();

  const std::string name = "[127.0.0.1]:" + std::to_string(target.port());
  // The host is typed as HOST:PORT while the messages use the bracketed form, so the name is
  // normalised before the search. The entry to remove is the hashed one, and the jump host's line
  // must be all that is left.
  auto forgot = cli({"known-hosts", "forget", "127.0.0.1:" + std::to_string(target.port())});
  EXPECT_EQ(forgot.code, 0) << forgot.err;
  EXPECT_EQ(forgot.out, "1 entrada de " + name + " removida de " + trust + "\n");
  EXPECT_EQ(testpeer::readFile(trust), jump.knownHostsLine());
  auto nothing = cli({"known-hosts", "forget", name});
  // Finding nothing to forget is a failure with code 1, and the text goes to the error output.
  EXPECT_EQ(nothing.code, 1);
  EXPECT_EQ(nothing.err, "nenhuma entrada de " + name + " em " + trust + "\n");
  {
    PtyRun run({"--data-dir", data, "ssh", "box"}, 80, 24, env);
    // The jump host is still trusted, so the first question has to be about the target.
    ASSERT_TRUE(run.waitFor("Trust host 127.0.0.1:" + std::to_string(target.port()))) << run.output() << run.err();
    ASSERT_TRUE(run.waitFor("? (yes/no) ")) << run.output();
    run.type("yes\r");
    shell(run);
  }
  // The jump host's line already ends in a newline, so the one added here leaves an empty line
  // before the new entry. The accepted key is stored under a plain name, although the forgotten
  // entry was hashed.
  EXPECT_EQ(testpeer::readFile(trust), jump.knownHostsLine() + "\n" + target.knownHostsLine());
}

// Bad input to the two commands: nothing is written, and the text says what was wrong.
TEST(OpenSshFiles, KnownHostsRefusals) {
  TempDir d;
  const std::string data = d.path() + "/data";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Code 1 is for a command that was understood but failed; code 2 is for wrong usage, whose
  // message has the program's name in front and points to the help.
  const Case cases[] = {
      {{"known-hosts", "import", d.path() + "/none"}, 1, "não foi possível ler " + d.path() + "/none\n"},
      {{"known-hosts", "forget", "a b"}, 1, "host inválido: a b (use HOST, HOST:PORTA ou [HOST]:PORTA)\n"},
      {{"known-hosts", "forget", "srv"}, 1, "nenhuma entrada de srv em " + data + "/known_hosts\n"},
      {{"known-hosts"}, 2, "kestrelvane: known-hosts requer import ou forget (veja kestrelvane known-hosts --help)\n"},
      {{"known-hosts", "forget"},
       2,
       "kestrelvane: known-hosts forget requer o HOST (veja kestrelvane known-hosts --help)\n"},
      {{"known-hosts", "list"},
       2,
       "kestrelvane: subcomando desconhecido: known-hosts list (veja kestrelvane known-hosts --help)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args{"--data-dir", data};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runCli(args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    std::error_code ec;
    // The file may be absent or exist empty, but may not have content. The error_code overloads
    // keep a missing path from throwing.
    EXPECT_FALSE(fs::exists(data + "/known_hosts", ec) && fs::file_size(data + "/known_hosts", ec) > 0);
  }
}

}  // namespace
}  // namespace kv::cli::test
