// Reading the policy document token by token. Any surprise makes the whole policy invalid, so
// the reader stops at the first token it does not expect instead of skipping values.
#include <vector>

#include "policy/policy.h"
#include "policy/tokenizer.h"

namespace kv::policy {
namespace {

using internal::Token;
using internal::TokenKind;
using internal::Tokenizer;

constexpr std::size_t kMaxDocumentBytes = 65'536;

// Features blocked along with another: sessions of these kinds ride on an SSH connection or on
// the local shell.
constexpr std::array<std::string_view, 5> kWithSsh = {"sftp", "mosh", "x11", "tunnels", "monitor"};
constexpr std::array<std::string_view, 2> kWithLocal = {"x11", "mosh"};
struct Implied {
  std::string_view by;
  std::span<const std::string_view> also;
};
constexpr std::array<Implied, 2> kImplied = {{{"ssh", kWithSsh}, {"local", kWithLocal}}};

// "blocked": '[' then zero or more strings separated by commas, then ']'.
bool readBlocked(Tokenizer& tz, std::vector<std::string>& out) {
  Token t = tz.Next();
  if (t.kind != TokenKind::kBeginArray) return false;
  t = tz.Next();
  if (t.kind == TokenKind::kEndArray) return true;
  while (true) {
    if (t.kind != TokenKind::kString) return false;
    out.push_back(std::move(t.text));
    t = tz.Next();
    if (t.kind == TokenKind::kEndArray) return true;
    if (t.kind != TokenKind::kComma) return false;
    t = tz.Next();
  }
}

// "version": an integer that is 1. JSON forbids leading zeros and a plus sign, so the only way
// to write the integer 1 is "1".
bool readVersion(Tokenizer& tz) {
  const Token t = tz.Next();
  return t.kind == TokenKind::kNumber && t.integer && t.text == "1";
}

std::optional<std::vector<std::string>> readDocument(std::string_view bytes) {
  Tokenizer tz(bytes);
  if (tz.Next().kind != TokenKind::kBeginObject) return std::nullopt;
  bool version = false;
  std::optional<std::vector<std::string>> blocked;
  Token t = tz.Next();
  if (t.kind != TokenKind::kEndObject) {
    while (true) {
      if (t.kind != TokenKind::kString) return std::nullopt;
      const std::string name = std::move(t.text);
      if (tz.Next().kind != TokenKind::kColon) return std::nullopt;
      if (name == "version" && !version) {
        if (!readVersion(tz)) return std::nullopt;
        version = true;
      } else if (name == "blocked" && !blocked) {
        blocked.emplace();
        if (!readBlocked(tz, *blocked)) return std::nullopt;
      } else {
        return std::nullopt;
      }
      t = tz.Next();
      if (t.kind == TokenKind::kEndObject) break;
      if (t.kind != TokenKind::kComma) return std::nullopt;
      t = tz.Next();
    }
  }
  if (!version || !blocked) return std::nullopt;
  if (tz.Next().kind != TokenKind::kEnd) return std::nullopt;
  return blocked;
}

}  // namespace

Policy Parse(std::string_view bytes) {
  if (bytes.size() > kMaxDocumentBytes) return Policy::MakeInvalid();
  const auto names = readDocument(bytes);
  if (!names) return Policy::MakeInvalid();

  Policy::Set listed;
  for (const std::string& name : *names) {
    const auto i = FeatureIndex(name);
    if (!i || listed.test(*i)) return Policy::MakeInvalid();
    listed.set(*i);
  }
  Policy::Set denied = listed;
  for (const Implied& rule : kImplied) {
    if (!listed.test(*FeatureIndex(rule.by))) continue;
    for (std::string_view also : rule.also) denied.set(*FeatureIndex(also));
  }
  return Policy(denied);
}

}  // namespace kv::policy
