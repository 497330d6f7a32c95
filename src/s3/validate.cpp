/*
 * Decides by pattern, length and byte tests whether a string may go into an S3 request or be
 * accepted from a reply, and builds endpoints, times and percent-escapes. Small byte and affix
 * helpers feed the validators; validKey and continuation both rest on safeText. Refusals come back
 * as false, nullopt or kInvalidResponse. The only state kept between calls is the compiled
 * patterns, built on first use and then only read.
 */
#include "s3/validate.h"

#include <array>
#include <cstdio>
#include <regex>

#include "s3/errors.h"
#include "store/text.h"
#include "util/utf8.h"

namespace kv::s3 {
namespace {

// The middle part is a single word of 3 to 15 letters, so "us-gov-west-1" matches only through the
// us-gov alternative. The number runs from 1 to 99 without a leading zero.
const std::regex& regionPattern() {
  static const std::regex re("^(af|ap|ca|cn|eu|il|me|mx|sa|us|us-gov)-[a-z]{3,15}-[1-9][0-9]?$");
  return re;
}

// Excludes space (32) and DEL (127). Bytes from 0x80 up fail whether char is signed (negative) or
// unsigned (above 126).
bool isPrintable(char c) { return c >= 33 && c <= 126; }

bool allPrintable(std::string_view s) {
  for (char c : s) {
    if (!isPrintable(c)) return false;
  }
  return true;
}

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

bool endsWithAny(std::string_view s, std::initializer_list<std::string_view> suffixes) {
  for (auto p : suffixes) {
    if (s.ends_with(p)) return true;
  }
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool validRegion(std::string_view region) {
  return std::regex_match(region.begin(), region.end(), regionPattern());
}

std::string endpointHost(std::string_view region) {
  std::string host = "s3." + std::string(region) + ".amazonaws.com";
  if (region.starts_with("cn-")) host += ".cn";
  return host;
}

bool validCredentials(std::string_view accessKey, std::string_view secretKey, std::string_view sessionToken) {
  if (accessKey.empty() || accessKey.size() > 128) return false;
  for (char c : accessKey) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  if (secretKey.empty() || secretKey.size() > 2048 || !allPrintable(secretKey)) return false;
  // An empty session token passes both tests, which makes it optional, unlike the two keys.
  return sessionToken.size() <= 16384 && allPrintable(sessionToken);
}

bool validBucket(std::string_view name) {
  // One character, 1 to 61 more, then one: 3 to 63 in total, with a letter or digit at both ends.
  static const std::regex shape("^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$");
  static const std::regex ipv4("^[0-9]+[.][0-9]+[.][0-9]+[.][0-9]+$");
  if (!std::regex_match(name.begin(), name.end(), shape)) return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (std::regex_match(name.begin(), name.end(), ipv4)) return false;
  if (startsWithAny(name, {"xn--", "sthree-", "amzn-s3-demo-"})) return false;
  return !endsWithAny(name, {"-s3alias", "--ol-s3", ".mrap", "--x-s3", "--table-s3"});
}

bool safeText(std::string_view text) { return validUtf8(text) && !store::hasInvalidRemoteChar(text); }

bool validKey(std::string_view key, bool asPrefix) {
  // An empty string names no object, but is a valid prefix.
  if (key.empty()) return asPrefix;
  if (key.size() > 1024 || !safeText(key) || key.find('\\') != std::string_view::npos) return false;
  if (key.ends_with('/') != asPrefix) return false;
  // The final slash must go first, or the loop would see an empty last segment: "a/b/" becomes
  // "a/b", checked as "a" and "b".
  std::string_view rest = asPrefix ? key.substr(0, key.size() - 1) : key;
  for (;;) {
    const auto slash = rest.find('/');
    // Without a slash left, slash is npos and substr takes all of rest, so the last segment is
    // checked before the loop returns true.
    const std::string_view segment = rest.substr(0, slash);
    if (store::trimSpace(segment).empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

Result<std::optional<std::string>> continuation(std::string_view token) {
  if (token.empty()) return std::optional<std::string>{};
  if (token.size() > kMaxToken || !safeText(token)) return kInvalidResponse;
  return std::optional<std::string>(std::string(token));
}

std::optional<std::string> stamp(std::string_view t) {
  if (t.empty()) return std::string();
  // YYYY-MM-DDTHH:MM:SS, optional fraction, then Z.
  static const std::regex iso("^([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})([.][0-9]+)?Z$");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(t.begin(), t.end(), m, iso)) return std::nullopt;
  // The fraction is cut, not rounded: "07:08:09.999Z" gives "07:08:09Z".
  return m[1].str() + "Z";
}

std::optional<std::string> urlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape cut short by the end of the text gets -1, the same as a non-hex digit.
    const int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string uriEncode(std::string_view text, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Without the unsigned cast a negative char would index kHex out of range. Byte 0xE2 gives 14
    // and 2, written "%E2".
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || (keepSlash && c == '/');
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace kv::s3
