// Feeds arbitrary mosh-server output to parseMoshConnect and arbitrary entries to the environment
// block. An accepted answer must be a canonical port and a 22-character key that parse again to
// the same; a refusal must be one of the two Mosh texts. The block must hold each entry, repaired
// to valid UTF-8, between NULs, or refuse an entry with a NUL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/wsl/rules.h"
#include "util/utf8.h"

using namespace kv::transport::wsl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto r = parseMoshConnect(input);
  if (r.ok()) {
    const std::string& port = r->port;
    if (port.empty() || port.size() > 5 || port[0] == '0') __builtin_trap();
    const long value = std::stol(port);
    if (value < 1 || value > 65535) __builtin_trap();
    if (r->key.size() != 22) __builtin_trap();
    auto again = parseMoshConnect("MOSH CONNECT " + port + " " + std::string(r->key.view()) + "\r\n");
    if (!again.ok() || again->port != port || again->key.view() != r->key.view()) __builtin_trap();
    if (input.find(r->key.view()) == std::string_view::npos) __builtin_trap();
  } else if (!r.error().is(kMoshReply) && !r.error().is(kMoshStart)) {
    __builtin_trap();
  }

  // Entries: the input split at line feeds.
  std::vector<kv::Secret> entries;
  bool nul = false;
  for (std::size_t start = 0; start <= input.size();) {
    const auto lf = input.find('\n', start);
    const std::string_view e = input.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    nul = nul || e.find('\0') != std::string_view::npos;
    entries.emplace_back(e);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  auto block = environmentBlock(entries);
  if (nul != !block.ok()) __builtin_trap();
  if (block.ok()) {
    std::string expect;
    for (const auto& e : entries) {
      expect += kv::toValidUtf8(e.view());
      expect += '\0';
    }
    expect += '\0';
    if (kv::fromUtf16(block->units()) != expect) __builtin_trap();
  }
  return 0;
}
