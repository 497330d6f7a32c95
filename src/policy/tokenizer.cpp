// Strict JSON token syntax: the four whitespace bytes, structural characters, strings with valid
// UTF-8 and complete escapes, numbers in JSON's grammar, and the three literals.
#include "policy/tokenizer.h"

#include "util/utf8.h"

namespace kv::policy::internal {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

unsigned char byteAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

}  // namespace

// A default Token has kind kError, so this latches the failure and supplies the error token in one
// step.
Token Tokenizer::fail() {
  failed_ = true;
  return Token{};
}

Token Tokenizer::Next() {
  if (failed_) return Token{};
  while (pos_ < in_.size() &&
         (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
    ++pos_;
  }
  // pos_ stays at the end, so further calls return kEnd again.
  if (pos_ == in_.size()) return Token{TokenKind::kEnd, {}, false};
  const char c = in_[pos_];
  auto single = [&](TokenKind k) {
    ++pos_;
    return Token{k, {}, false};
  };
  switch (c) {
    case '{': return single(TokenKind::kBeginObject);
    case '}': return single(TokenKind::kEndObject);
    case '[': return single(TokenKind::kBeginArray);
    case ']': return single(TokenKind::kEndArray);
    case ':': return single(TokenKind::kColon);
    case ',': return single(TokenKind::kComma);
    case '"': return string();
    case 't': return literal("true", TokenKind::kTrue);
    case 'f': return literal("false", TokenKind::kFalse);
    case 'n': return literal("null", TokenKind::kNull);
    default: break;
  }
  if (c == '-' || isDigit(c)) return number();
  return fail();
}

// Compares just the word's own length: "truex" yields kTrue and the next call fails on 'x'. Near
// the end of the input substr comes back shorter, so "tru" is a mismatch and not an overrun.
Token Tokenizer::literal(std::string_view word, TokenKind kind) {
  if (in_.substr(pos_, word.size()) != word) return fail();
  pos_ += word.size();
  return Token{kind, {}, false};
}

Token Tokenizer::number() {
  const std::size_t start = pos_;
  auto digits = [&] {
    const std::size_t from = pos_;
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
    return pos_ > from;
  };
  if (in_[pos_] == '-') ++pos_;
  if (pos_ < in_.size() && in_[pos_] == '0') {
    ++pos_;  // no leading zeros: "01" is "0" followed by another token, which no caller accepts
  } else if (!digits()) {
    return fail();
  }
  bool integer = true;
  // A fraction or exponent clears `integer` even when the value is whole, as in "1.0" or "1e0".
  // Both need at least one digit after their mark, so "1." and "1e+" fail.
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    integer = false;
    if (!digits()) return fail();
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    integer = false;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (!digits()) return fail();
  }
  return Token{TokenKind::kNumber, std::string(in_.substr(start, pos_ - start)), integer};
}

bool Tokenizer::hex4(unsigned& out) {
  // pos_ does not pass in_.size(), so the subtraction cannot wrap.
  if (in_.size() - pos_ < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = in_[pos_++];
    unsigned v;
    if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    // Shifts in one hex digit at a time: "00e9" gives 0, 0, 14, then 14 * 16 + 9 = 0xE9.
    out = out * 16 + v;
  }
  return true;
}

// One multi-byte UTF-8 sequence starting at pos_, copied to `out`. Refuses overlong forms,
// encoded surrogates and code points above U+10FFFF.
bool Tokenizer::utf8Sequence(std::string& out) {
  const unsigned char b0 = byteAt(in_, pos_);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could start only overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // After 0xE0 a second byte below 0xA0 would encode something under U+0800, an overlong form;
    // after 0xED one above 0x9F would encode a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    // The same idea for four bytes: 0xF0 needs 0x90 or more to reach U+10000, and 0xF4 with more
    // than 0x8F would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  // Must come before the trailing bytes are read, since the sequence may be cut off by the end of
  // the input.
  if (in_.size() - pos_ < len) return false;
  const unsigned char b1 = byteAt(in_, pos_ + 1);
  if (b1 < lo || b1 > hi) return false;
  for (std::size_t i = 2; i < len; ++i) {
    const unsigned char b = byteAt(in_, pos_ + i);
    if (b < 0x80 || b > 0xBF) return false;
  }
  out.append(in_.substr(pos_, len));
  pos_ += len;
  return true;
}

Token Tokenizer::string() {
  ++pos_;  // opening quote
  std::string out;
  while (true) {
    if (pos_ >= in_.size()) return fail();
    const unsigned char b = byteAt(in_, pos_);
    if (b == '"') {
      ++pos_;
      return Token{TokenKind::kString, std::move(out), false};
    }
    // Control bytes may appear only as escapes, so a raw newline or NUL ends in an error.
    if (b < 0x20) return fail();
    if (b >= 0x80) {
      if (!utf8Sequence(out)) return fail();
      continue;
    }
    if (b != '\\') {
      out.push_back(static_cast<char>(b));
      ++pos_;
      continue;
    }
    if (++pos_ >= in_.size()) return fail();
    const char e = in_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        unsigned cp;
        if (!hex4(cp)) return fail();
        // A low surrogate is valid only as the second half of a pair, which the next branch
        // consumes.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low;
          if (in_.substr(pos_, 2) != "\\u") return fail();
          pos_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail();
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        kv::appendUtf8(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        return fail();
    }
  }
}

}  // namespace kv::policy::internal
