// Fuzz target for control-message decoding: any payload either fails to decode or yields a
// Request whose profiles encode to JSON that parses again and reads back to the same profiles.
// The encoder is also fed the raw input as a string, whose output must parse back to the input
// with invalid UTF-8 replaced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/request.h"
#include "json/json.h"
#include "store/profile_json.h"
#include "util/utf8.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void roundTrip(const kv::store::Profile& p) {
  auto encoded = kv::json::encode(kv::store::profileToValue(p));
  check(encoded.ok());
  check(encoded->size() == kv::store::profileJsonSize(p));
  auto node = kv::json::parse(*encoded);
  check(node.ok());
  auto back = kv::store::profileFromNode(*node);
  check(back.ok());
  check(*back == p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto req = kv::host::decodeRequest(input);
  if (req.ok()) {
    roundTrip(req->profile);
    for (const auto& p : req->profiles) roundTrip(p);
    if (req->settings) check(kv::json::parse(*req->settings).ok());
  }

  auto text = kv::json::encode(kv::json::Value(input));
  check(text.ok());
  auto node = kv::json::parse(*text);
  check(node.ok());
  check(node->type == kv::json::Node::Type::kString && node->string == kv::toValidUtf8(input));
  return 0;
}
