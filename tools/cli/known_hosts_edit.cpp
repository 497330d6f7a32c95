// Import into and removal from the core's trust file. Lines are judged by the rules of the core's
// own reader, so that no imported line can turn into a malformed entry that blocks a host.
#include "cli/known_hosts_edit.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

#include "cli/commands.h"
#include "cli/listing.h"
#include "cli/ssh_target.h"
#include "cli/sys/sys.h"
#include "platform/dirs.h"
#include "platform/known_hosts_file.h"
#include "platform/local_file.h"
#include "privatefile/privatefile.h"
#include "transport/ssh/known_hosts.h"
#include "util/encoding.h"

namespace kv::cli {
namespace {

// Imports entries into the core's known_hosts or removes a host from it. runKnownHosts picks the
// operation and gives rewriteTrustFile a function from old text to new text, built on
// importEntries or forgetEntries; these two touch no files. rewriteTrustFile replaces the file by
// rename and, if it changed meanwhile, starts again from the new content, at most kRewriteRounds
// times. A name to forget must first pass knownHostsTarget, because forgetEntries expects it
// normalized and in lower case.
constexpr int kRewriteRounds = 5;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// A field of a line: its text and where it starts.
struct Field {
  // A view into the line given to fields(), valid only as long as that text is.
  std::string_view text;
  std::size_t at = 0;
};

// Splits on runs of blanks: "  a b" gives "a" at 2 and "b" at 4. Trailing blanks add no empty
// field.
std::vector<Field> fields(std::string_view line) {
  std::vector<Field> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) out.push_back({line.substr(start, i - start), start});
  }
  return out;
}

// Both members hold decoded bytes, not Base64.
struct Hashed {
  std::string salt, hash;
};

// "|1|" Base64(salt) "|" Base64(HMAC-SHA1(salt, name)), as the core reads it.
std::optional<Hashed> parseHashed(std::string_view field) {
  if (!field.starts_with("|1|")) return std::nullopt;
  field.remove_prefix(3);
  const std::size_t bar = field.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  auto s = base64Decode(field.substr(0, bar));
  auto h = base64Decode(field.substr(bar + 1));
  // An HMAC-SHA1 is 20 bytes long, so any other length cannot match a name; an empty salt is
  // refused too.
  if (!s.ok() || !h.ok() || s->empty() || h->size() != 20) return std::nullopt;
  return Hashed{std::move(*s), std::move(*h)};
}

// The name inside a hashed entry cannot be read back, so the HMAC of the wanted name is computed
// with the entry's salt and compared. The name must therefore be spelled exactly as it was when
// hashed.
bool hashedNames(const Hashed& h, std::string_view name) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), h.salt.data(), static_cast<int>(h.salt.size()),
           reinterpret_cast<const unsigned char*>(name.data()), name.size(), md, &len) == nullptr) {
    return false;
  }
  // The length is compared first, so that the comparison reads no more bytes than the hash holds.
  return len == h.hash.size() && CRYPTO_memcmp(md, h.hash.data(), len) == 0;
}

bool hasControl(std::string_view s) {
  for (const char c : s) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
    // count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// "hosts type key" of a usable entry line (no marker), or nullopt.
std::optional<std::string> entryOf(const std::vector<Field>& f) {
  if (f.size() < 3 || f[0].text.starts_with('@') || f[0].text.starts_with('#')) return std::nullopt;
  const std::string_view hosts = f[0].text;
  // A field starting with "|" must be a complete hashed name; a plain one must name something
  // besides commas.
  if (hosts.starts_with('|')) {
    if (!parseHashed(hosts)) return std::nullopt;
  } else if (hosts.find_first_not_of(',') == std::string_view::npos || hasControl(hosts)) {
    return std::nullopt;
  }
  auto blob = base64Decode(f[2].text);
  if (!blob.ok() || blob->empty() || hasControl(f[1].text)) return std::nullopt;
  // Written with single spaces and without any trailing comment, so two lines that differ only in
  // those count as the same entry.
  return std::string(hosts) + " " + std::string(f[1].text) + " " + std::string(f[2].text);
}

template <class F>
void eachLine(std::string_view text, F&& fn) {
  // A last line without a newline is passed on with false, so a caller can rebuild the text as it
  // ended. Text ending in a newline gives no extra empty line: "a\n" calls fn once.
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    fn(line, end < text.size());
    pos = end + 1;
  }
}

}  // namespace

// Keeps the trust text as it is and appends what it lacks. The counts are added to, not reset, so
// the caller passes fresh ones.
std::string importEntries(std::string_view trust, std::string_view openssh, ImportCounts& counts) {
  std::set<std::string> present;
  eachLine(trust, [&](std::string_view line, bool) {
    if (auto e = entryOf(fields(line))) present.insert(*e);
  });
  std::string added;
  eachLine(openssh, [&](std::string_view line, bool) {
    const auto f = fields(line);
    if (f.empty() || f[0].text.starts_with('#')) return;
    // Marker lines are sorted out before entryOf, which refuses any "@" and would have them
    // counted as unreadable.
    if (f[0].text == "@revoked") {
      ++counts.revoked;
      return;
    }
    if (f[0].text == "@cert-authority") {
      ++counts.authorities;
      return;
    }
    auto e = entryOf(f);
    if (!e) {
      ++counts.unreadable;
      return;
    }
    // The insert both tests and records, so an entry that occurs twice in the imported file is
    // imported once and then counted as known. The whole entry is compared: "a,b" and "a" with the
    // same key are two entries.
    if (!present.insert(*e).second) {
      ++counts.known;
      return;
    }
    ++counts.imported;
    if (f[0].text.starts_with('|')) ++counts.hashed;
    added += *e + "\n";
  });
  std::string out(trust);
  // Returning the text unchanged lets rewriteTrustFile skip the write.
  if (added.empty()) return out;
  // Without this newline the first added entry would run into an unfinished last line.
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  return out + added;
}

Result<std::string> knownHostsTarget(std::string_view text) {
  const Error bad("host inválido: " + std::string(text) + " (use HOST, HOST:PORTA ou [HOST]:PORTA)");
  std::string host;
  std::string port = "22";
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return bad;
    host = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':') || rest.size() == 1) return bad;
      port = std::string(rest.substr(1));
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    // Exactly one colon separates host and port; with more, as in "::1", the text is taken as an
    // address without a port.
    host = std::string(text.substr(0, text.find(':')));
    port = std::string(text.substr(text.find(':') + 1));
  } else {
    host = std::string(text);
  }
  // These characters separate names, form patterns or mark hashed and bracketed names in a host
  // field, so none may be part of a single host.
  if (host.empty() || host.find_first_of(" \t,*?!|[]") != std::string::npos || hasControl(host)) return bad;
  // The length and digit tests come before stoi, which would throw on text without digits or on a
  // number too large for an int; five digits fit.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) < 1 || std::stoi(port) > 65535) {
    return Error("porta inválida: " + port);
  }
  // An address with colons is put in brackets to set it apart from the port.
  const std::string address = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  return lower(transport::ssh::knownHostsName(address));
}

// Comment and marker lines stay. removed counts lines, not names, and is added to.
std::string forgetEntries(std::string_view trust, const std::string& name, int& removed) {
  std::string out;
  eachLine(trust, [&](std::string_view line, bool newline) {
    const auto f = fields(line);
    const bool entry = !f.empty() && !f[0].text.starts_with('#') && !f[0].text.starts_with('@');
    if (entry && f[0].text.starts_with('|')) {
      // A hashed field holds one name, so a match removes the whole line.
      if (auto h = parseHashed(f[0].text); h && hashedNames(*h, name)) {
        ++removed;
        return;
      }
    } else if (entry) {
      std::string kept;
      bool dropped = false;
      const std::string_view hosts = f[0].text;
      // "<=" also visits the empty piece after a trailing comma; it is dropped if the field has to
      // be rebuilt.
      for (std::size_t start = 0; start <= hosts.size();) {
        const std::size_t comma = std::min(hosts.find(',', start), hosts.size());
        const std::string_view one = hosts.substr(start, comma - start);
        // Names are compared as plain text, so a pattern such as "*.lan" is not removed for a host
        // it would match.
        if (lower(one) == name) {
          dropped = true;
        } else if (!one.empty()) {
          kept += (kept.empty() ? "" : ",") + std::string(one);
        }
        start = comma + 1;
      }
      if (dropped) {
        ++removed;
        if (kept.empty()) return;
        // Only the host field is replaced: forgetting "a" in "a,b TYPE KEY" leaves "b TYPE KEY",
        // with blanks and trailing comment as they were.
        out += std::string(line.substr(0, f[0].at)) + kept + std::string(line.substr(f[0].at + hosts.size()));
        if (newline) out += '\n';
        return;
      }
    }
    out += line;
    if (newline) out += '\n';
  });
  return out;
}

// Gives the name in a form that knownHostsTarget accepts: "[h]:2222" becomes "h:2222", while
// "[::1]:2222" keeps its brackets.
std::string forgetArgument(std::string_view address) {
  const std::string name = transport::ssh::knownHostsName(address);
  if (name.starts_with('[')) {
    // [host]:port: a name without colons needs no brackets on the command line.
    const std::size_t close = name.find(']');
    const std::string host = name.substr(1, close - 1);
    if (host.find(':') == std::string::npos) return host + name.substr(close + 1);
  }
  return name;
}

Result<std::string> trustFilePath(const std::string& dataDir) {
  std::string dir = dataDir;
  if (dir.empty()) {
    auto config = platform::userConfigDir();
    if (!config.ok()) return config.error();
    dir = *config + platform::kPathSeparator + "Kestrelvane";
  }
  std::error_code ec;
  // Made absolute, so that messages show the full path and parent_path() has a directory to give.
  const auto path = std::filesystem::absolute(std::filesystem::path(dir) / "known_hosts", ec);
  if (ec) return Error("diretório de dados inválido: " + dir);
  return path.string();
}

// change may run several times, each time on newly read text, so it must reset whatever it counts.
Status rewriteTrustFile(const std::string& path, const std::function<std::string(std::string_view)>& change) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  KV_TRY(platform::makeDirectories(dir));
  auto current = [&path]() -> Result<std::string> {
    // lstat does not follow links, so only a path that is really absent counts as an empty file; a
    // dangling link goes on to readRegularFile.
    auto info = platform::lstatPath(path);
    if (!info.ok()) {
      if (info.error().is(platform::fserr::notFound())) return std::string();
      return info.error();
    }
    return platform::readRegularFile(path);
  };
  for (int round = 0; round < kRewriteRounds; ++round) {
    auto before = current();
    if (!before.ok()) return before.error();
    const std::string text = change(*before);
    if (text == *before) return okStatus();
    // Created in the same directory, so that the rename stays within one file system.
    auto created = privatefile::Temp(dir, ".known_hosts-");
    if (!created.ok()) return created.error();
    platform::File file = std::move(*created);
    const std::string temp = file.path();
    // Removes the temporary file on each way out, including the next round. After a successful
    // rename nothing has that name any more, and the failed removal is ignored.
    struct Remover {
      const std::string& path;
      ~Remover() { (void)platform::removeFile(path); }
    } remover{temp};
    KV_TRY(file.writeAll(text));
    // Synced and closed before the rename, so that the name does not come to stand for content
    // still unwritten.
    KV_TRY(file.sync());
    KV_TRY(file.close());
    // The core appends a key it was told to trust by opening the file by name: an append that
    // opened the old file just before the rename would be lost with it, so the old file stays
    // open through the rename and what it gained after the last reading is appended again.
    auto old = sys::HeldFile::open(path);
    auto now = current();
    if (!now.ok()) return now.error();
    if (*now != *before) continue;  // the core recorded a key meanwhile: apply the change to that
    Status renamed = platform::renameReplacing(temp, path);
    if (old == nullptr) return renamed;
    // The last reading covered now->size() bytes; whatever lies beyond was appended later. If the
    // rename failed, the old file is still in place and has kept those bytes.
    const std::string late = renamed.ok() ? old->bytesFrom(now->size()) : std::string();
    old.reset();
    if (!renamed.ok() || late.empty()) return renamed;
    return platform::appendAndSync(path, late);
  }
  return Error(path + " muda a todo momento; tente de novo");
}

Outcome runKnownHosts(const Invocation& inv) {
  auto path = trustFilePath(inv.dataDir);
  if (!path.ok()) return failure(path.error());
  if (inv.command == Command::kKnownHostsForget) {
    auto name = knownHostsTarget(inv.argument);
    if (!name.ok()) return failure(name.error());
    int removed = 0;
    auto st = rewriteTrustFile(*path, [&](std::string_view text) {
      // Reset on each call, or a repeated round would count the same lines twice.
      removed = 0;
      return forgetEntries(text, *name, removed);
    });
    if (!st.ok()) return failure(st.error());
    // Finding nothing to remove ends with 1, so a script can tell it from a removal.
    if (removed == 0) return Outcome{1, "nenhuma entrada de " + printable(*name) + " em " + *path};
    std::printf("%d %s de %s removida%s de %s\n", removed, removed == 1 ? "entrada" : "entradas",
                printable(*name).c_str(), removed == 1 ? "" : "s", path->c_str());
    return Outcome{};
  }
  std::string source = inv.argument;
  if (source.empty()) {
    const std::string home = currentSshEnvironment().home;
    if (home.empty()) return Outcome{1, "sem diretório pessoal: informe o ARQUIVO known_hosts"};
    source = home + "/.ssh/known_hosts";
  }
  std::ifstream in(source, std::ios::binary);
  if (!in) return Outcome{1, "não foi possível ler " + source};
  const std::string openssh((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is normal; bad() is set only by a real read error, which would
  // otherwise pass for a shorter file.
  if (in.bad()) return Outcome{1, "não foi possível ler " + source};
  ImportCounts counts;
  auto st = rewriteTrustFile(*path, [&](std::string_view text) {
    // Fresh counts for each round, since importEntries adds to them.
    counts = ImportCounts{};
    return importEntries(text, openssh, counts);
  });
  if (!st.ok()) return failure(st.error());
  std::printf(
      "importadas: %d (%d com nome cifrado)\njá presentes: %d\nignoradas: %d @revoked, %d @cert-authority, %d "
      "ilegíveis\n",
      counts.imported, counts.hashed, counts.known, counts.revoked, counts.authorities, counts.unreadable);
  return Outcome{};
}

}  // namespace kv::cli
