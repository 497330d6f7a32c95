// Compact JSON encoder for everything the core sends. Strings are escaped so that the output is
// valid UTF-8 and safe to embed in HTML (<, >, & and the two Unicode line separators as \u escapes).
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "json/json.h"
#include "util/utf8.h"

namespace kv::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void encodeString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  auto flush = [&](std::size_t upTo) { out.append(s.substr(start, upTo - start)); };
  std::size_t i = 0;
  while (i < s.size()) {
    // Without the unsigned cast a byte above 0x7F could be negative where char is signed, and
    // would miss the UTF-8 branch.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const Decoded d = decodeUtf8(s, i);
      // Valid characters other than the two separators need no action here: they stay in the
      // pending run, and only i moves on.
      if (!d.valid || d.cp == 0x2028 || d.cp == 0x2029) {
        flush(i);
        out.append(!d.valid ? "\\ufffd" : d.cp == 0x2028 ? "\\u2028" : "\\u2029");
        start = i + d.len;
      }
      i += d.len;
      continue;
    }
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '<': esc = "\\u003c"; break;
      case '>': esc = "\\u003e"; break;
      case '&': esc = "\\u0026"; break;
      default:
        // A plain byte joins the pending run. The continue belongs to the while loop, not the
        // switch, so the flush below is reached only by bytes that need an escape.
        if (c >= 0x20) {
          ++i;
          continue;
        }
    }
    flush(i);
    if (esc != nullptr) {
      out.append(esc);
    } else {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
    start = ++i;
  }
  flush(s.size());
  out.push_back('"');
}

// Writes already-encoded JSON in compact form under the same output rules: white space between
// tokens dropped; inside strings <, >, &, U+2028 and U+2029 escaped and invalid UTF-8 written as
// \ufffd; existing escapes kept as they are.
void encodeRaw(std::string& out, std::string_view s) {
  // Bytes that stay as they are go out in runs: large replies pass through here whole.
  bool inString = false;
  std::size_t start = 0;  // first byte not yet copied
  auto flush = [&](std::size_t upTo) { out.append(s.substr(start, upTo - start)); };
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!inString) {
      // White space is dropped only between tokens; inside a string it reaches the copying code
      // below. The run is flushed before start skips the white space byte.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        flush(i);
        start = ++i;
        continue;
      }
      if (c == '"') inString = true;
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < s.size()) {
      i += 2;
      continue;
    }
    if (c == '"') inString = false;
    if (c >= 0x80) {
      const Decoded d = decodeUtf8(s, i);
      if (!d.valid || d.cp == 0x2028 || d.cp == 0x2029) {
        flush(i);
        out.append(!d.valid ? "\\ufffd" : d.cp == 0x2028 ? "\\u2028" : "\\u2029");
        start = i + d.len;
      }
      i += d.len;
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      flush(i);
      out.append(c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026");
      start = i + 1;
    }
    ++i;
  }
  flush(s.size());
}

template <class Int>
void encodeInt(std::string& out, Int v) {
  // The longest results, INT64_MIN and UINT64_MAX, take 20 characters, so 24 bytes are enough for
  // 64-bit values and r.ptr marks the end of the text. to_chars writes no terminating NUL.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest text that reads back as the same double: plain decimal for 1e-6 <= |d| < 1e21,
// otherwise d[.ddd]e±x with no leading zeros in the exponent.
Status encodeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return Error("json: a NaN or infinite number cannot be encoded");
  // Zero is handled first because it is below 1e-6 and would otherwise take the exponent form.
  // -0.0 compares equal to 0, so only signbit can tell the two apart.
  if (d == 0) {
    out.append(std::signbit(d) ? "-0" : "0");
    return {};
  }
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back as d. The rest of
  // the function only rearranges those digits and never rounds.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // [-]d[.ddd]e±xx
  const std::size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  // The copy into a std::string gives atoi its terminating NUL, which buf lacks. atoi accepts the
  // sign and leading zeros, so "+21" gives 21 and "-07" gives -7.
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.remove_prefix(1);
  std::string digits;  // significant digits, no point
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  // From here the magnitude is digits[0].digits[1..] times 10 to the power exp, and n - 1 is the
  // number of digits after the point in that form.
  const int n = static_cast<int>(digits.size());
  if (neg) out.push_back('-');
  const double a = std::fabs(d);
  if (a < 1e-6 || a >= 1e21) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    // Writing the exponent as an integer drops the padding of the scientific form: 1e-07 comes out
    // as 1e-7.
    encodeInt(out, std::abs(exp));
  } else if (exp >= n - 1) {
    // The value is whole, so zeros fill the places after the last digit. 100.0 has digits "1", n =
    // 1 and exp = 2, which adds two zeros.
    out.append(digits);
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    // The point falls inside the digits, after exp + 1 of them. 123456789.125 has exp = 8, so nine
    // digits go before the point and 125 after it.
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exp + 1));
  } else {
    // Below 1, -exp - 1 zeros follow the point: 0.000001234 has exp = -6, which puts five zeros
    // before 1234.
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits);
  }
  return {};
}

// Declared ahead because containers encode their elements through it, while its definition needs
// the complete Visitor.
Status encodeValue(std::string& out, const Value& value);

// Serves both Object and Message, since each iterates as key and value pairs. Order and duplicates
// are those of the container: an Object holding a key twice writes it twice.
template <class Members>
Status encodeMembers(std::string& out, const Members& members) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, v] : members) {
    if (!first) out.push_back(',');
    first = false;
    encodeString(out, key);
    out.push_back(':');
    KV_TRY(encodeValue(out, v));
  }
  out.push_back('}');
  return {};
}

// Has one overload for each alternative of Value::Variant. A null container pointer is written as
// null, whereas a container that exists but is empty gives [] or {}. Containers recurse through
// encodeValue, with no depth limit of their own.
struct Visitor {
  std::string& out;

  Status operator()(std::nullptr_t) const {
    out.append("null");
    return {};
  }
  Status operator()(bool b) const {
    out.append(b ? "true" : "false");
    return {};
  }
  Status operator()(int64_t i) const {
    encodeInt(out, i);
    return {};
  }
  Status operator()(uint64_t u) const {
    encodeInt(out, u);
    return {};
  }
  Status operator()(double d) const { return encodeDouble(out, d); }
  Status operator()(const std::string& s) const {
    encodeString(out, s);
    return {};
  }
  Status operator()(const Raw& r) const {
    encodeRaw(out, r.text);
    return {};
  }
  Status operator()(const std::shared_ptr<Array>& a) const {
    if (!a) return (*this)(nullptr);
    out.push_back('[');
    bool first = true;
    for (const auto& v : *a) {
      if (!first) out.push_back(',');
      first = false;
      KV_TRY(encodeValue(out, v));
    }
    out.push_back(']');
    return {};
  }
  Status operator()(const std::shared_ptr<Object>& o) const {
    if (!o) return (*this)(nullptr);
    return encodeMembers(out, *o);
  }
  Status operator()(const std::shared_ptr<Message>& m) const {
    if (!m) return (*this)(nullptr);
    return encodeMembers(out, *m);
  }
};

Status encodeValue(std::string& out, const Value& value) { return std::visit(Visitor{out}, value.v); }

}  // namespace

Status encodeTo(std::string& out, const Value& value) {
  // A failure can come deep inside a container, after its opening brackets and earlier members
  // were appended. Cutting back to this length removes that partial text and keeps what the caller
  // already had in out.
  const std::size_t before = out.size();
  Status st = encodeValue(out, value);
  if (!st.ok()) out.resize(before);
  return st;
}

Result<std::string> encode(const Value& value) {
  std::string out;
  KV_TRY(encodeTo(out, value));
  return out;
}

void encodeStringTo(std::string& out, std::string_view s) { encodeString(out, s); }

}  // namespace kv::json
