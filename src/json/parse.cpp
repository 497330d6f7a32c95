// Strict RFC 8259 parser building the Node tree. Strings are decoded leniently: invalid UTF-8 and
// lone surrogate escapes become U+FFFD. Recursion is bounded by kMaxDepth.
#include <algorithm>
#include <fmt/format.h>

#include "json/json.h"
#include "util/utf8.h"

namespace kv::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Heap capacity forced on decoded value strings: a string in the small buffer would be copied,
// not moved, when its Node moves, leaving its bytes behind in freed memory.
constexpr std::size_t kMinHeapCapacity = 32;

// Returns -1 for anything that is not a hex digit, which u4 in decode turns into a malformed
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Recursive descent over a borrowed text with one shared cursor, pos_. Each token method starts
// with pos_ on the token's first byte and, on success, leaves it just past the last one; the
// callers skip white space between tokens. After a failure the Node may be partly filled, and
// parse returns the error instead of the tree.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Status document(Node& out) {
    skipSpace();
    KV_TRY(value(out, 0));
    skipSpace();
    // Catches whatever a token left unread. For "01" the number ends after the 0, so pos_ is 1
    // while the size is 2, and the error names offset 1.
    if (pos_ != s_.size()) return syntaxError();
    return {};
  }

 private:
  Error syntaxError() const {
    // The test is >= because string() steps two bytes over a backslash and can leave pos_ beyond
    // the end.
    if (pos_ >= s_.size()) return Error("json: unexpected end of input");
    return Error(fmt::format("json: syntax error at offset {}", pos_));
  }

  void skipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool peekIs(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  // depth counts the containers around this value, starting at 0 for the root. With kMaxDepth at
  // 1000, containers at depths 0 to 999 are accepted and the 1001st nested one fails. out must be
  // a newly made Node, because the false and null cases rely on its default fields.
  Status value(Node& out, int depth) {
    if (pos_ >= s_.size()) return syntaxError();
    const std::size_t start = pos_;
    switch (s_[pos_]) {
      case '{':
        if (depth >= kMaxDepth) return Error("json: nesting too deep");
        KV_TRY(object(out, depth));
        break;
      case '[':
        if (depth >= kMaxDepth) return Error("json: nesting too deep");
        KV_TRY(array(out, depth));
        break;
      case '"':
        out.type = Node::Type::kString;
        KV_TRY(string(out.string, true));
        break;
      case 't':
        KV_TRY(literal("true"));
        out.type = Node::Type::kBool;
        out.boolean = true;
        break;
      case 'f':
        KV_TRY(literal("false"));
        out.type = Node::Type::kBool;
        break;
      case 'n':
        KV_TRY(literal("null"));
        break;
      // Anything else is tried as a number, so a stray character such as ] or x also gets its
      // syntax error there.
      default:
        KV_TRY(number(out));
        break;
    }
    // Taken after the value has been consumed, so raw covers exactly its bytes, quotes or brackets
    // included, without the white space around it.
    out.raw = s_.substr(start, pos_ - start);
    return {};
  }

  Status literal(std::string_view word) {
    // Compares only the word's own length: "truex" passes here and fails at the caller's next
    // token. A text cut short gives a shorter substr, which is unequal.
    if (s_.substr(pos_, word.size()) != word) return syntaxError();
    pos_ += word.size();
    return {};
  }

  Status object(Node& out, int depth) {
    out.type = Node::Type::kObject;
    ++pos_;  // '{'
    skipSpace();
    if (peekIs('}')) {
      ++pos_;
      return {};
    }
    for (;;) {
      // Also reached after a comma, which is why {"a":1,} fails: the closing brace is not a quote.
      if (!peekIs('"')) return syntaxError();
      // The reference stays valid during the recursion, since nested values grow the vectors
      // inside member.second and not out.members. Duplicate names are all kept, in document order.
      auto& member = out.members.emplace_back();
      // Names pass false, so a short one may sit in the string's small buffer; only value strings
      // get the forced heap storage.
      KV_TRY(string(member.first, false));
      skipSpace();
      if (!peekIs(':')) return syntaxError();
      ++pos_;
      skipSpace();
      KV_TRY(value(member.second, depth + 1));
      skipSpace();
      if (peekIs(',')) {
        ++pos_;
        skipSpace();
        continue;
      }
      if (peekIs('}')) {
        ++pos_;
        return {};
      }
      return syntaxError();
    }
  }

  Status array(Node& out, int depth) {
    out.type = Node::Type::kArray;
    ++pos_;  // '['
    skipSpace();
    if (peekIs(']')) {
      ++pos_;
      return {};
    }
    for (;;) {
      // After a comma a value is required, so [1,] fails when value() meets the closing bracket.
      KV_TRY(value(out.items.emplace_back(), depth + 1));
      skipSpace();
      if (peekIs(',')) {
        ++pos_;
        skipSpace();
        continue;
      }
      if (peekIs(']')) {
        ++pos_;
        return {};
      }
      return syntaxError();
    }
  }

  // Checks syntax only and keeps the literal text, with no conversion. Numbers too large for a C++
  // type, such as 1e400, therefore parse, and range checks are left to whoever reads the Node.
  Status number(Node& out) {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (peekIs('-')) ++pos_;
    if (peekIs('0')) {
      ++pos_;  // a leading zero stands alone; "01" fails at the caller's next token
    } else if (!digits()) {
      return syntaxError();
    }
    if (peekIs('.')) {
      ++pos_;
      if (!digits()) return syntaxError();
    }
    if (peekIs('e') || peekIs('E')) {
      ++pos_;
      if (peekIs('+') || peekIs('-')) ++pos_;
      if (!digits()) return syntaxError();
    }
    out.type = Node::Type::kNumber;
    out.string.assign(s_.substr(start, pos_ - start));
    return {};
  }

  // Reads the string starting at the opening quote into `out`. Value strings get heap storage
  // sized so that decoding never reallocates (no stray copies of secrets).
  Status string(std::string& out, bool heap) {
    // A first pass finds the closing quote and notes whether the body has escapes or non-ASCII
    // bytes. A plain body is then appended in one piece; any other goes through decode.
    const std::size_t begin = ++pos_;
    bool plain = true;
    for (;;) {
      if (pos_ >= s_.size()) return syntaxError();
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return syntaxError();
      if (c == '\\') {
        plain = false;
        // Stepping over two bytes keeps the quote in \" from ending the string. If the text stops
        // right after the backslash, pos_ passes the end and the check at the top of the loop
        // reports it.
        pos_ += 2;  // the escaped character is checked while decoding
        continue;
      }
      if (c >= 0x80) plain = false;
      ++pos_;
    }
    const std::size_t end = pos_;
    ++pos_;  // closing quote
    const std::string_view body = s_.substr(begin, end - begin);
    // Each input byte yields at most 3 output bytes (an invalid byte becomes U+FFFD).
    const std::size_t bound = plain ? body.size() : body.size() * 3;
    out.reserve(heap ? std::max(bound, kMinHeapCapacity) : bound);
    if (plain) {
      out.append(body);
      return {};
    }
    // begin is passed along so that an invalid escape is reported at its offset in the whole text,
    // not within this string.
    return decode(body, begin, out);
  }

  Status decode(std::string_view body, std::size_t offset, std::string& out) {
    std::size_t i = 0;
    auto fail = [&](std::size_t at) { return Error(fmt::format("json: invalid escape at offset {}", offset + at)); };
    // Reads the four hex digits of a \u escape whose backslash is at `at`; -1 when malformed.
    auto u4 = [&](std::size_t at) -> long {
      // The length test comes first, so the lambda may be called with at equal to the body's size,
      // as happens when a high surrogate ends the string.
      if (at + 6 > body.size() || body[at] != '\\' || body[at + 1] != 'u') return -1;
      long v = 0;
      for (std::size_t k = at + 2; k < at + 6; ++k) {
        int h = hexValue(body[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
      }
      return v;
    };
    while (i < body.size()) {
      const auto c = static_cast<unsigned char>(body[i]);
      if (c != '\\') {
        if (c < 0x80) {
          out.push_back(static_cast<char>(c));
          ++i;
          continue;
        }
        const Decoded d = decodeUtf8(body, i);
        if (d.valid) {
          out.append(body.substr(i, d.len));
        } else {
          out.append(kReplacement);
        }
        i += d.len;
        continue;
      }
      if (i + 1 >= body.size()) return fail(i);
      switch (body[i + 1]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        // This case moves i itself, by 6 for each escape read, and leaves through continue so that
        // the i += 2 for two-character escapes is not added.
        case 'u': {
          long cp = u4(i);
          if (cp < 0) return fail(i);
          i += 6;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            long lo = u4(i);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              appendUtf8(out, static_cast<char32_t>(0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00)));
              i += 6;
            } else {
              out.append(kReplacement);  // the next escape, if any, is read on its own
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            out.append(kReplacement);
          } else {
            appendUtf8(out, static_cast<char32_t>(cp));
          }
          continue;
        }
        default:
          return fail(i);
      }
      i += 2;
    }
    return {};
  }

  // A view of the caller's text. The raw views are cut from it, so they depend on that text and
  // not on the Parser.
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<Node> parse(std::string_view text) {
  Node root;
  Parser p(text);
  KV_TRY(p.document(root));
  // Moving the tree out leaves the raw views valid, since they point into text and not into root
  // or the Parser, which ends here.
  return root;
}

}  // namespace kv::json
