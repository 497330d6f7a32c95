// known_hosts reading and matching.
#include "transport/ssh/known_hosts.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include <optional>

#include "platform/known_hosts_file.h"
#include "util/encoding.h"

namespace kv::transport::ssh {

// Turns known_hosts text into a list of Line records and decides from them whether a key offered
// for an address is accepted, unknown, mismatched, revoked or undecidable. parse hands each text
// line to parseLine, which drops lines that name nobody and stores a problem text in lines whose
// host field is readable but whose rest is not. check spells the address with knownHostsName, asks
// namesHost about each record and sorts the matching ones by marker and key. A stored problem
// becomes an error only then, when the line names the host being checked.
const Error kRevokedHostKey = Error::sentinel("SSH host key has been revoked");
const Error kMalformedKnownHosts = Error::sentinel("malformed known_hosts line");

// Either salt and hash or patterns is filled, as hashed tells, and blob stays empty whenever
// problem is set, so check must look at problem before it compares keys.
struct KnownHosts::Line {
  enum class Marker { kNone, kRevoked, kCertAuthority };
  std::size_t number = 0;
  Marker marker = Marker::kNone;
  bool hashed = false;
  std::string salt, hash;             // hashed name
  std::vector<std::string> patterns;  // plain names, lower-cased
  std::string type, blob;
  std::string problem;                // non-empty: the line names hosts but cannot be used
};

namespace {

constexpr std::size_t kSha1Size = 20;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// The views point into line, so they are good only while that text lives; parseLine copies what it
// keeps into strings.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<int> parsePort(std::string_view text) {
  // Five digits at most keep the sum below within int: 99999 is the largest it can reach, and the
  // range test then refuses it.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// "|1|" Base64(salt) "|" Base64(HMAC-SHA1(salt, name)).
bool parseHashed(std::string_view field, std::string& salt, std::string& hash) {
  constexpr std::string_view kMagic = "|1|";
  if (!field.starts_with(kMagic)) return false;
  field.remove_prefix(kMagic.size());
  const std::size_t bar = field.find('|');
  if (bar == std::string_view::npos) return false;
  auto s = base64Decode(field.substr(0, bar));
  auto h = base64Decode(field.substr(bar + 1));
  if (!s.ok() || !h.ok() || s->empty() || h->size() != kSha1Size) return false;
  salt = std::move(*s);
  hash = std::move(*h);
  return true;
}

// '*' is any run of characters, '?' any one character; both sides are already lower-cased.
bool globMatch(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  // starP and starN remember the last star and where its run ends in name, so a failed match can
  // go back and let that star take one more character. For h*t against htat the star first takes
  // nothing and t matches, then a finds the pattern used up; the star grows to t, then ta, and the
  // last t completes the match.
  std::size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool hashedMatch(const std::string& salt, const std::string& hash, std::string_view name) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(name.data()),
           name.size(), md, &mdLen) == nullptr) {
    return false;
  }
  return mdLen == hash.size() && CRYPTO_memcmp(md, hash.data(), mdLen) == 0;
}

// A negated pattern that matches excludes the line whatever else matches.
bool namesHost(const KnownHosts::Line& line, std::string_view name) {
  if (line.hashed) return hashedMatch(line.salt, line.hash, name);
  bool positive = false;
  for (const auto& pattern : line.patterns) {
    if (pattern.starts_with('!')) {
      // Leaves at once, so the order in the list does not matter: for bad.example.com,
      // *.example.com sets positive and a later !bad.example.com still excludes the line.
      if (globMatch(std::string_view(pattern).substr(1), name)) return false;
    } else if (globMatch(pattern, name)) {
      positive = true;
    }
  }
  return positive;
}

std::optional<KnownHosts::Line> parseLine(std::string_view text, std::size_t number) {
  using Line = KnownHosts::Line;
  // With CRLF endings the CR would otherwise stick to the last field, often the Base64 key.
  if (text.ends_with('\r')) text.remove_suffix(1);
  const auto f = fields(text);
  if (f.empty() || f[0].starts_with('#')) return std::nullopt;
  Line line;
  line.number = number;
  std::size_t i = 0;
  if (f[0].starts_with('@')) {
    if (f[0] == "@revoked") {
      line.marker = Line::Marker::kRevoked;
    } else if (f[0] == "@cert-authority") {
      line.marker = Line::Marker::kCertAuthority;
    } else {
      // Noted and not returned yet: the host field must still be read so that the problem counts
      // against the named hosts alone.
      line.problem = "unknown marker";
    }
    i = 1;
  }
  if (i >= f.size()) return std::nullopt;  // no host field: names nobody
  const std::string_view hosts = f[i];
  if (hosts.starts_with('|')) {
    if (!parseHashed(hosts, line.salt, line.hash)) return std::nullopt;
    line.hashed = true;
  } else {
    std::size_t start = 0;
    // An empty element adds no pattern: in a.com,,b.com start goes 0, 6, 7 and then 13, past the
    // size of 12, which ends the loop.
    while (start <= hosts.size()) {
      std::size_t comma = hosts.find(',', start);
      if (comma == std::string_view::npos) comma = hosts.size();
      if (comma > start) line.patterns.push_back(lower(hosts.substr(start, comma - start)));
      start = comma + 1;
    }
    if (line.patterns.empty()) return std::nullopt;
  }
  if (!line.problem.empty()) return line;
  // Host, type and key are needed after the marker: two fields without a marker or three with one
  // are too few. Fields beyond the key are ignored as a comment.
  if (f.size() < i + 3) {
    line.problem = "missing key";
    return line;
  }
  line.type = std::string(f[i + 1]);
  auto blob = base64Decode(f[i + 2]);
  if (!blob.ok() || blob->empty()) {
    line.problem = "invalid key encoding";
    return line;
  }
  line.blob = std::move(*blob);
  return line;
}

}  // namespace

std::string knownHostsName(std::string_view address) {
  std::string_view host = address;
  std::optional<int> port;
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close != std::string_view::npos) {
      const std::string_view rest = address.substr(close + 1);
      if (rest.empty()) {
        host = address.substr(1, close - 1);
      } else if (rest.starts_with(':') && (port = parsePort(rest.substr(1)))) {
        host = address.substr(1, close - 1);
      }
    }
  } else {
    // Exactly one colon: host:port. None or several (a bare IPv6 literal): the host alone.
    const std::size_t colon = address.find(':');
    if (colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos &&
        (port = parsePort(address.substr(colon + 1)))) {
      host = address.substr(0, colon);
    }
  }
  if (!port || *port == 22) return std::string(host);
  return fmt::format("[{}]:{}", host, *port);
}

std::string knownHostsLine(std::string_view address, std::string_view type, std::string_view blob) {
  return fmt::format("{} {} {}", knownHostsName(address), type, base64Encode(blob));
}

// Defined here because Line is incomplete in the header, and the vector needs the full type to
// destroy its elements.
KnownHosts::KnownHosts() = default;
KnownHosts::~KnownHosts() = default;
KnownHosts::KnownHosts(KnownHosts&&) noexcept = default;
KnownHosts& KnownHosts::operator=(KnownHosts&&) noexcept = default;

KnownHosts KnownHosts::parse(std::string_view text) {
  KnownHosts db;
  std::size_t number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    // Counts blank and dropped lines too, so the number in errors and in KnownKey is the line's
    // place in the file, from 1.
    ++number;
    if (auto line = parseLine(text.substr(pos, end - pos), number)) db.lines_.push_back(std::move(*line));
    pos = end + 1;
  }
  return db;
}

Result<KnownHosts> KnownHosts::load(const std::string& path) {
  auto text = platform::readRegularFile(path);
  if (!text.ok()) return text.error();
  return parse(*text);
}

Result<KnownHostsAnswer> KnownHosts::check(std::string_view address, std::string_view /*remote*/,
                                           std::string_view blob) const {
  const std::string name = lower(knownHostsName(address));
  KnownHostsAnswer answer;
  bool accepted = false;
  const Line* damaged = nullptr;
  for (const auto& line : lines_) {
    if (!namesHost(line, name)) continue;
    if (!line.problem.empty()) {
      // Keeps the first damaged line for the message and reads on, since a later line may revoke
      // the key.
      if (damaged == nullptr) damaged = &line;
      continue;
    }
    switch (line.marker) {
      case Line::Marker::kRevoked:
        if (line.blob == blob) {
          return Error::withIdentity(kRevokedHostKey, fmt::format("SSH host key for {} has been revoked", address));
        }
        break;
      case Line::Marker::kCertAuthority:
        break;  // vouches for certificates only, never for a plain key
      case Line::Marker::kNone:
        if (line.blob == blob) {
          accepted = true;
        } else {
          // Collected even if another line accepts the key; expected is cleared in that case.
          answer.expected.push_back(KnownKey{line.type, line.blob, line.number});
        }
        break;
    }
  }
  // A revoked match wins over everything (it returned above); a damaged line of this host wins
  // over acceptance, since it may be the revocation or the entry that would refuse.
  if (damaged != nullptr) {
    return Error::withIdentity(kMalformedKnownHosts,
                               fmt::format("known_hosts line {}: {}", damaged->number, damaged->problem));
  }
  if (accepted) {
    answer.kind = KnownHostsAnswer::Kind::kAccepted;
    answer.expected.clear();
  } else {
    // Revoked lines with another key and certificate lines add nothing to expected, so a host with
    // just those gets kNoEntry.
    answer.kind = answer.expected.empty() ? KnownHostsAnswer::Kind::kNoEntry : KnownHostsAnswer::Kind::kMismatch;
  }
  return answer;
}

}  // namespace kv::transport::ssh
