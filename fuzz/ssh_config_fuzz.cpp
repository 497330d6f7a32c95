// Arbitrary bytes as ~/.ssh/config, resolved for a few hosts; every Include word names the same
// text again (under the word as its path), so nesting, the depth limit and loops are all reached.
// What comes out must be what the reader promises: a port from 1 to 65535, jump hops with a host.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/ssh_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kv::cli::sshconfig;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const IncludeLoader load = [&text](const std::string& pattern) -> kv::Result<std::vector<IncludedFile>> {
    if (pattern.size() > 4096) return std::vector<IncludedFile>{};
    return std::vector<IncludedFile>{{pattern, text}};
  };
  for (const char* host : {"web", "WEB.example.com", "", "::1"}) {
    auto r = resolve(text, "/h/.ssh/config", host, "/h/.ssh", "/h", load);
    if (!r.ok()) continue;
    if (r->port && (*r->port < 1 || *r->port > 65535)) __builtin_trap();
    if (r->proxyJump) {
      for (const auto& j : *r->proxyJump) {
        if (j.host.empty() || j.port < 0 || j.port > 65535) __builtin_trap();
      }
    }
    const Tokens t{host, "/h", "me", r->user.value_or("me")};
    if (r->hostName) (void)expandHostName(*r->hostName, t);
    for (const auto& f : r->identityFiles) (void)expandPath(f, t);
  }
  return 0;
}
