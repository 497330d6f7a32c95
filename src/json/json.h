// JSON for the control protocol.
//
// Input: parse() builds a Node tree with the lenient rules of the protocol: invalid UTF-8 and lone
// surrogate escapes in strings become U+FFFD, every value keeps its raw bytes. Binding a Node to a
// record (see bind.h) matches member names without regard to case, preferring an exact match; the
// last of duplicate members wins; null sets a field to its zero value; a wrong JSON type fails.
//
// Output: Value is a JSON value built by the program. Objects keep insertion order (records are
// written in declared field order); Message is a map, so its members come out in ascending key
// order. encode() escapes <, >, &, U+2028 and U+2029 as \u003c-style escapes, writes invalid UTF-8
// as \ufffd, and writes a never-created list or map as null. NaN and infinities make encode fail.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"

namespace kv::json {

// ---- input ----

struct Node {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  std::string string;                               // kString: decoded text; kNumber: the literal
  std::vector<Node> items;                          // kArray
  std::vector<std::pair<std::string, Node>> members;  // kObject, in document order, names decoded
  std::string_view raw;                             // the value's exact bytes in the parsed text

  // Declared (and defaulted below) so that the recursive member types are only instantiated
  // once Node is complete; clang rejects the implicit ones.
  Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  ~Node();
};

inline Node::Node() = default;
inline Node::Node(const Node&) = default;
inline Node::Node(Node&&) noexcept = default;
inline Node& Node::operator=(const Node&) = default;
inline Node& Node::operator=(Node&&) noexcept = default;
inline Node::~Node() = default;

// Arrays and objects nested deeper than this are a parse error, which bounds the recursion.
inline constexpr int kMaxDepth = 1000;

// Parses one JSON document (RFC 8259 syntax, strict: surrounding white space allowed, nothing else
// after it). The Node's raw views point into `text`, which must outlive them. Decoded strings of
// values always live on the heap, so moving a Node never leaves a copy of a string's bytes behind
// (secrets are taken out of the tree with Secret::take).
Result<Node> parse(std::string_view text);

// ---- output ----

struct Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;  // declared order
using Message = std::map<std::string, Value>;               // ascending key order

// Already-encoded, valid JSON (for example stored settings). It is written in compact form with
// the output escapes applied inside its strings.
struct Raw {
  std::string text;
};

struct Value {
  using Variant = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Raw,
                               std::shared_ptr<Array>, std::shared_ptr<Object>, std::shared_ptr<Message>>;
  Variant v = nullptr;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v(b) {}
  Value(int i) : v(int64_t{i}) {}
  Value(long i) : v(int64_t{i}) {}
  Value(long long i) : v(int64_t{i}) {}
  Value(unsigned u) : v(uint64_t{u}) {}
  Value(unsigned long u) : v(uint64_t{u}) {}
  Value(unsigned long long u) : v(uint64_t{u}) {}
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(Raw r) : v(std::move(r)) {}
  Value(Array a) : v(std::make_shared<Array>(std::move(a))) {}
  Value(Object o) : v(std::make_shared<Object>(std::move(o))) {}
  Value(Message m) : v(std::make_shared<Message>(std::move(m))) {}
};

// A list that may never have been created: nullopt is written as null.
template <class T, class F>
Value listOrNull(const std::vector<T>& items, bool created, F&& toValue) {
  if (!created) return nullptr;
  Array a;
  a.reserve(items.size());
  for (const auto& it : items) a.push_back(toValue(it));
  return Value(std::move(a));
}

// Compact encoding. Fails only for a double that is NaN or infinite (JSON has no form for them);
// on failure encodeTo leaves `out` as it was.
Result<std::string> encode(const Value& value);
Status encodeTo(std::string& out, const Value& value);
// One string value appended under the same rules, for callers that write a fixed shape by hand.
void encodeStringTo(std::string& out, std::string_view s);

}  // namespace kv::json
