// Destination, key-reference, serial-identity and host-name predicates.
#include <string>

#include "store/text.h"
#include "store/validate.h"

namespace kv::store {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isIPv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  for (;;) {
    const std::size_t start = i;
    int value = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 3) value = value * 10 + (s[i++] - '0');
    const std::size_t n = i - start;
    if (n == 0 || value > 255 || (n > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

bool validZone(std::string_view zone) {
  if (zone.empty()) return false;
  for (char c : zone) {
    if (!isAlnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  }
  return true;
}

bool isIPv6(std::string_view s) {
  if (const auto pct = s.find('%'); pct != std::string_view::npos) {
    if (!validZone(s.substr(pct + 1))) return false;
    s = s.substr(0, pct);
  }
  int groups = 0;
  bool ellipsis = false;
  std::size_t i = 0;
  if (s.starts_with("::")) {
    ellipsis = true;
    i = 2;
  }
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && isHex(s[j]) && j - i < 5) ++j;
    if (j < s.size() && s[j] == '.') {
      // A dotted IPv4 tail fills the last two groups and must end the text.
      if (!isIPv4(s.substr(i))) return false;
      groups += 2;
      break;
    }
    const std::size_t n = j - i;
    if (n == 0 || n > 4 || ++groups > 8) return false;
    i = j;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    if (++i == s.size()) return false;  // a single trailing colon
    if (s[i] == ':') {
      if (ellipsis) return false;
      ellipsis = true;
      ++i;
    }
  }
  // "::" stands for at least one group of zeros.
  return ellipsis ? groups < 8 : groups == 8;
}

bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  for (char c : label) {
    if (!isAlnum(c) && c != '_' && c != '-') return false;
  }
  return label.front() != '-' && label.back() != '-';
}

// Simple upper-case mapping, as far as it can produce the ASCII letters of "-----BEGIN": ASCII
// letters and U+0131 (dotless i, whose upper case is 'I'); other characters are kept.
std::string upperForKeyCheck(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (c == '\xC4' && i + 1 < s.size() && s[i + 1] == '\xB1') {
      out.push_back('I');
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool isUpperHexId(std::string_view s) {
  if (s.size() != 4) return false;
  for (char c : s) {
    if (!isDigit(c) && !(c >= 'A' && c <= 'F')) return false;
  }
  return true;
}

}  // namespace

bool isIPLiteral(std::string_view host) { return isIPv4(host) || isIPv6(host); }

bool quickHostValid(std::string_view host) {
  if (isIPLiteral(host)) return true;
  if (host.size() > 253) return false;
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) return false;
  if (host.ends_with('.')) host.remove_suffix(1);
  for (;;) {
    const auto dot = host.find('.');
    if (!validLabel(host.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

bool validSSHDestination(std::string_view host, std::string_view user) {
  if (host.empty() || user.empty()) return false;
  if (host.find_first_of("@/\\") != std::string_view::npos) return false;
  if (user.find(':') != std::string_view::npos) return false;
  if (hasWhiteSpace(host)) return false;
  return !hasInvalidRemoteChar(host) && !hasInvalidRemoteChar(user);
}

bool validKeyReference(std::string_view text) {
  if (hasLineBreak(text)) return false;
  return upperForKeyCheck(text).find("-----BEGIN") == std::string::npos;
}

bool validSerialIdentity(std::string_view text) {
  if (hasControlChar(text)) return false;
  const auto first = text.find(':');
  if (first == std::string_view::npos) return false;
  const auto second = text.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  if (trimSpace(text.substr(second + 1)).empty()) return false;
  return isUpperHexId(text.substr(0, first)) && isUpperHexId(text.substr(first + 1, second - first - 1));
}

}  // namespace kv::store
