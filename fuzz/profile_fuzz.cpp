// Arbitrary bytes as a profile a front end saves, imports or opens: parsed and bound as a control
// request's profile is, then every normalisation the store and the session start run on it. The
// same bytes also go through the stored-route decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/json.h"
#include "store/profile_json.h"
#include "store/route.h"
#include "store/validate.h"

using namespace kv;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void normalise(const store::Profile& p) {
  (void)store::quickHostValid(p.host);
  (void)store::isIPLiteral(p.host);
  (void)store::validSSHDestination(p.host, p.user);
  (void)store::validKeyReference(p.keyPath);
  (void)store::validSerialIdentity(p.serialIdentity);
  store::Profile remote = p;
  (void)store::normalizeRemote(remote);

  // What the store keeps is already clean: cleaning it again changes nothing.
  if (auto saved = store::Normalized(p)) {
    auto again = store::Normalized(*saved);
    check(again.ok() && *again == *saved);
  }
  if (auto opened = store::NormalizedSession(p)) {
    auto again = store::NormalizedSession(*opened);
    check(again.ok() && *again == *opened);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto node = json::parse(in)) {
    if (auto p = store::profileFromNode(*node)) normalise(*p);
  }
  if (auto hops = store::decodeRoute(in)) {
    // A route that decodes encodes and decodes to itself.
    auto text = store::encodeRoute(*hops);
    check(text.ok());
    auto back = store::decodeRoute(*text);
    check(back.ok() && *back == *hops);
  }
  return 0;
}
