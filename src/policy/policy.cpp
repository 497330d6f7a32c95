// Policy queries and the bridge from the platform's policy source to a Policy.
#include "policy/policy.h"

#include <algorithm>

namespace kv::policy {

// Answers what a policy denies and turns raw policy sources into policies. The registry, file and
// default loaders all go through FromRaw, which leaves parsing to Parse. The position of a name in
// kFeatures is also its bit in the denied set, so both queries depend on that order.
std::optional<std::size_t> FeatureIndex(std::string_view name) {
  for (std::size_t i = 0; i < kFeatures.size(); ++i) {
    if (kFeatures[i] == name) return i;
  }
  return std::nullopt;
}

Policy Policy::MakeInvalid() {
  Policy p;
  p.invalid_ = true;
  return p;
}

bool Policy::Denies(std::string_view name) const {
  // Must come first: an invalid policy has no denied set, and the next check would allow
  // everything.
  if (invalid_) return true;
  if (!denied_) return false;
  const auto i = FeatureIndex(name);
  return i && denied_->test(*i);
}

std::vector<std::string> Policy::Blocked() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kFeatures.size(); ++i) {
    if (invalid_ || (denied_ && denied_->test(i))) out.emplace_back(kFeatures[i]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Policy FromRaw(const platform::RawPolicy& raw) {
  switch (raw.kind) {
    case platform::RawPolicy::Kind::kAbsent:
      return Policy();
    case platform::RawPolicy::Kind::kDocument:
      return Parse(raw.document);
    case platform::RawPolicy::Kind::kUnreadable:
      break;
  }
  // Also catches a kind outside the enum, so an unexpected value blocks everything.
  return Policy::MakeInvalid();
}

Policy FromRegistryValue(std::uint32_t type, std::uint32_t size, std::span<const unsigned char> bytes) {
  return FromRaw(platform::RegistryValueDocument(type, size, bytes));
}

Policy Load() { return FromRaw(platform::ReadPolicySource()); }

#if !defined(_WIN32)
Policy loadFromFile(const std::string& path) { return FromRaw(platform::ReadPolicyFile(path)); }
#endif

}  // namespace kv::policy
