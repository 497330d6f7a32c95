// Arbitrary bytes through the SSH and serial inputs that come from files, profiles and servers:
// the bytes as a key file unlocked with a passphrase that is never given (so no key derivation
// runs), as the originator address a server names for a forwarded channel, and, split at
// newlines, as the host, user and port of a route hop and the settings of a serial line and of a
// USB adapter.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/serial/serial.h"
#include "transport/ssh/address.h"
#include "transport/ssh/identity.h"
#include "transport/ssh/net.h"

using namespace kv;
using namespace kv::transport;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<std::string> fields(std::string_view in, std::size_t n) {
  std::vector<std::string> out;
  while (out.size() + 1 < n) {
    const std::size_t cut = in.find('\n');
    if (cut == std::string_view::npos) break;
    out.emplace_back(in.substr(0, cut));
    in.remove_prefix(cut + 1);
  }
  out.emplace_back(in);
  out.resize(n);
  return out;
}

// A decimal field (0 when it is not one), as a profile's numbers arrive.
int64_t number(const std::string& s) {
  int64_t v = 0;
  (void)std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const ssh::Prompt prompt = [](const std::string&, const std::string&, bool) -> Result<Secret> {
    return Error("no passphrase in fuzzing");
  };
  auto key = ssh::unlockIdentity(*Context::background(), Secret(in), "fuzz-key", prompt);
  if (!key.ok()) check(key.error().is(ssh::kIdentityError) || key.error().text() == "no passphrase in fuzzing");

  if (auto ip = ssh::net::parseIp(std::string(in))) {
    // The canonical text reads back as the same address.
    auto back = ssh::net::parseIp(ip->text());
    check(back && back->bytes == ip->bytes && back->v6 == ip->v6 && back->isLoopback() == ip->isLoopback());
  }

  const auto f = fields(in, 11);
  Config hop;
  hop.host = f[0];
  hop.user = f[1];
  hop.port = number(f[2]);
  if (auto a = ssh::sshAddress(hop)) check(a->port != 0 && !a->host.empty());

  Config line;
  line.serialDevice = f[3];
  line.flowControl = f[4];
  line.parity = f[5];
  line.baudRate = number(f[6]);
  line.dataBits = number(f[7]);
  line.stopBits = number(f[8]);
  line.serialRTS = !f[9].empty() && (static_cast<unsigned char>(f[9][0]) & 1) != 0;
  (void)serial::serialMode(line);

  const auto usb = fields(f[10], 3);
  const platform::SerialPortInfo port{"/dev/ttyUSB0", true, usb[0], usb[1], usb[2], "USB Serial"};
  (void)serial::usbIdentity(port);
  return 0;
}
