// Member-name folding and the typed readers used by Binder.
#include "json/bind.h"

#include <charconv>

namespace kv::json {

bool equalFold(std::string_view key, std::string_view name) {
  static constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A, folds to k
  static constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F, folds to s
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  std::size_t i = 0;
  for (char want : name) {
    want = lower(want);
    if (i >= key.size()) return false;
    if (want == 'k' && key.substr(i, kKelvin.size()) == kKelvin) {
      i += kKelvin.size();
    } else if (want == 's' && key.substr(i, kLongS.size()) == kLongS) {
      i += kLongS.size();
    } else if (lower(key[i]) == want) {
      ++i;
    } else {
      return false;
    }
  }
  return i == key.size();
}

Status readString(Node& n, std::string& out) {
  if (n.type == Node::Type::kNull) {
    out.clear();
    return {};
  }
  if (n.type != Node::Type::kString) return Error("expected a string");
  out = std::move(n.string);
  return {};
}

Status readSecret(Node& n, Secret& out) {
  if (n.type == Node::Type::kNull) {
    out.clear();
    return {};
  }
  if (n.type != Node::Type::kString) return Error("expected a string");
  out = Secret::take(n.string);
  return {};
}

Status readBool(const Node& n, bool& out) {
  if (n.type == Node::Type::kNull) {
    out = false;
    return {};
  }
  if (n.type != Node::Type::kBool) return Error("expected a boolean");
  out = n.boolean;
  return {};
}

Status readOptionalInt(const Node& n, std::optional<int64_t>& out) {
  if (n.type == Node::Type::kNull) {
    out.reset();
    return {};
  }
  if (n.type != Node::Type::kNumber) return Error("expected an integer");
  const std::string& lit = n.string;
  if (lit.find_first_of(".eE") != std::string::npos) return Error("expected an integer");
  int64_t v = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (r.ec != std::errc{} || r.ptr != lit.data() + lit.size()) return Error("integer out of range");
  out = v;
  return {};
}

Status readInt(const Node& n, int64_t& out) {
  std::optional<int64_t> v;
  KV_TRY(readOptionalInt(n, v));
  out = v.value_or(0);
  return {};
}

}  // namespace kv::json
