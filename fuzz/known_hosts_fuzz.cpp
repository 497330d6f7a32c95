// Arbitrary bytes as a known_hosts file, checked for a fixed key at a few addresses; the first line
// of the input also serves as an address whose written entry must read back as trusted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transport/ssh/known_hosts.h"
#include "util/encoding.h"

namespace {

using kv::transport::ssh::KnownHosts;
using Kind = kv::transport::ssh::KnownHostsAnswer::Kind;

// An ed25519 wire blob of 51 bytes: its Base64 has no padding, so it has exactly one spelling.
const std::string& fixedKey() {
  static const std::string key = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, 'k');
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kv::transport::ssh;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string& key = fixedKey();
  static const std::string b64 = kv::base64Encode(key);
  const KnownHosts db = KnownHosts::parse(text);
  for (const char* address : {"example.com:22", "Example.com:2222", "[::1]:22", "[::1]:2222", "10.0.0.1:22"}) {
    const auto r = db.check(address, "192.0.2.1:22", key);
    if (!r.ok()) {
      if (r.error().is(kRevokedHostKey)) {
        if (text.find(b64) == std::string_view::npos) __builtin_trap();
      } else if (!r.error().is(kMalformedKnownHosts)) {
        __builtin_trap();
      }
      continue;
    }
    // Only a line holding this very key can accept it.
    if (r->kind == Kind::kAccepted && text.find(b64) == std::string_view::npos) __builtin_trap();
    if (r->kind == Kind::kMismatch && r->expected.empty()) __builtin_trap();
    if (r->kind != Kind::kMismatch && !r->expected.empty()) __builtin_trap();
    for (const auto& k : r->expected) {
      if (k.blob == key) __builtin_trap();
    }
  }
  // An address the program would write (none of the characters it refuses, and a name that does not
  // read as a comment or a marker) must be trusted after its entry is appended.
  const std::string_view address = text.substr(0, text.find('\n'));
  const std::string name = knownHostsName(address);
  if (!name.empty() && name[0] != '#' && name[0] != '@' &&
      address.find_first_of(" \t\r\n,*?!|") == std::string_view::npos) {
    const auto back = KnownHosts::parse(std::string(text) + "\n" + knownHostsLine(address, "ssh-ed25519", key) + "\n")
                          .check(address, "", key);
    if (back.ok() && back->kind != Kind::kAccepted) __builtin_trap();
  }
  return 0;
}
