// Error values. An Error carries the text shown to the user, an optional wrapped cause (the text
// then reads "prefix: cause") and an optional identity, so callers can recognise a sentinel
// through any number of wrappings with is(err, kSentinel). Errors are cheap to copy (shared,
// immutable nodes) and safe to pass between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kv {

class Error {
 public:
  // A plain error with its own text and no identity.
  explicit Error(std::string text);

  // A sentinel: an error whose identity is itself. Declare sentinels once (static storage) and
  // compare with is(). Copies of a sentinel keep its identity.
  static Error sentinel(std::string text);

  // An error with the identity of `identity` but another text (for example the same condition
  // described with details).
  static Error withIdentity(const Error& identity, std::string text);

  // "prefix: cause"; the cause's identity stays visible to is().
  static Error wrap(std::string_view prefix, const Error& cause);

  const std::string& text() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }

  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

  // True when this error or any error it wraps has the identity of `target`.
  bool is(const Error& target) const;

  friend bool is(const Error& err, const Error& target) { return err.is(target); }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    const void* identity = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace kv
