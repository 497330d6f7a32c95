// A small strict JSON tokenizer over UTF-8 text, for the policy document. It yields one token at a
// time and checks token syntax only; the caller enforces the structure. After an error it keeps
// returning kError.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::policy::internal {

enum class TokenKind {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kColon,
  kComma,
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
  kEnd,
  kError,
};

struct Token {
  TokenKind kind = TokenKind::kError;
  // kString: the decoded value (escapes resolved, UTF-8). kNumber: the number as written.
  std::string text;
  // kNumber: true when written without fraction and exponent.
  bool integer = false;
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input) : in_(input) {}
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  Token Next();

 private:
  Token fail();
  Token string();
  Token number();
  Token literal(std::string_view word, TokenKind kind);
  bool utf8Sequence(std::string& out);
  bool hex4(unsigned& out);

  std::string_view in_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace kv::policy::internal
