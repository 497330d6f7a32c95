#include "util/io.h"

namespace kv {

const Error kEOF = Error::sentinel("EOF");
const Error kUnexpectedEOF = Error::sentinel("unexpected EOF");
const Error kShortWrite = Error::sentinel("short write");

Status readFull(ByteReader& r, void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    auto res = r.read(p + got, n - got);
    if (!res) return res.error();
    if (*res == 0) return got == 0 ? kEOF : kUnexpectedEOF;
    got += *res;
  }
  return {};
}

Status writeAll(ByteWriter& w, const void* buf, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    auto res = w.write(p + done, n - done);
    if (!res) return res.error();
    if (*res == 0 || *res > n - done) return kShortWrite;
    done += *res;
  }
  return {};
}

}  // namespace kv
