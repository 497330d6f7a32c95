// Arbitrary bytes as an administrator policy document, and as a registry value's data.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "policy/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kv::policy;
  const Policy p = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  // An invalid policy blocks everything; a valid one blocks only listed (and implied) features.
  const auto blocked = p.Blocked();
  if (p.Invalid() && blocked.size() != kFeatures.size()) __builtin_trap();
  for (const auto& name : blocked) {
    if (!p.Denies(name)) __builtin_trap();
  }
  (void)FromRegistryValue(1, static_cast<uint32_t>(size), std::span<const unsigned char>(data, size));
  return 0;
}
