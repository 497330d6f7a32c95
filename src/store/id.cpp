// Random UUIDs from OpenSSL's generator.
#include "store/id.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace kv::store {
namespace {

// Draws 16 bytes from a fill function and renders them as text; RAND_bytes succeeds only with 1,
// so 0 and -1 both count as failure and end in the abort before any text is made.
bool opensslFill(uint8_t* out, std::size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

}  // namespace

std::string formatUUID(std::array<uint8_t, 16> b) {
  // The high four bits become 4 and the low four stay random, so 0xFF turns into 0x4F.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 bring 32 hex digits to the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

std::string newIDFrom(RandomFill fill) {
  std::array<uint8_t, 16> bytes{};
  if (!fill(bytes.data(), bytes.size())) {
    std::fputs("random UUID generation unavailable\n", stderr);
    std::abort();
  }
  return formatUUID(bytes);
}

std::string NewID() { return newIDFrom(opensslFill); }

}  // namespace kv::store
