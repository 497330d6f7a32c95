// Arbitrary bytes as a PuTTY key file: the reader, decryption and MAC check with fixed keys, and the
// whole unlock flow (version 3 files stop at the passphrase question, so Argon2 never runs here).
// The same bytes also feed the raw-key conversion: first byte the algorithm, then a 16-bit length of
// the public blob, the public blob, and the private blob.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/ssh/openssh_key.h"
#include "transport/ssh/ppk.h"

using namespace kv;
using namespace kv::transport::ssh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto f = parsePPK(in)) {
    if (f->version != 2 && f->version != 3) __builtin_trap();
    PPKKeys keys;
    keys.cipherKey = wire::Bytes(std::string_view("0123456789abcdef0123456789abcdef"));
    keys.iv = wire::Bytes(std::string_view("0123456789abcdef"));
    keys.macKey = wire::Bytes(std::string_view("mac"));
    (void)decryptPPK(*f, keys);

    const bool v3 = f->version == 3;
    const Prompt prompt = [v3](const std::string&, const std::string&, bool) -> Result<Secret> {
      if (v3) return Error("no passphrase in fuzzing");
      return Secret(std::string_view("passphrase"));
    };
    auto key = unlockPPK(*Context::background(), in, "fuzz.ppk", prompt);
    if (!key.ok() && !key.error().is(kIdentityError) && key.error().text() != "no passphrase in fuzzing") {
      __builtin_trap();
    }
  }

  if (size >= 3) {
    static constexpr std::string_view kAlgorithms[] = {"ssh-rsa", "ssh-ed25519", "ecdsa-sha2-nistp256",
                                                       "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"};
    const auto alg = kAlgorithms[data[0] % 5];
    std::size_t pubLen = (std::size_t{data[1]} << 8) | data[2];
    const std::string_view rest = in.substr(3);
    if (pubLen > rest.size()) pubLen = rest.size();
    auto key = keyFromPPKParts(alg, rest.substr(0, pubLen), rest.substr(pubLen));
    // Whatever converts must carry exactly the given public blob.
    if (key.ok() && publicBlobOf(key->get()) != rest.substr(0, pubLen)) __builtin_trap();
  }
  return 0;
}
