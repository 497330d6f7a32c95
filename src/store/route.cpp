// Route column encoding.
#include "store/route.h"

#include "json/bind.h"
#include "json/json.h"

namespace kv::store {
namespace {

// Writes a route as JSON text and reads it back, with each hop going through one shared binder.
// The key names here and in encodeRoute must agree, or stored routes lose fields on reading.
const json::Binder<JumpHost>& hopBinder() {
  static const json::Binder<JumpHost> binder = [] {
    json::Binder<JumpHost> b;
    b.field("host", &JumpHost::host)
        .field("user", &JumpHost::user)
        .field("port", &JumpHost::port)
        .field("keyPath", &JumpHost::keyPath);
    return b;
  }();
  return binder;
}

}  // namespace

Result<std::string> encodeRoute(const std::vector<JumpHost>& hops) {
  json::Array list;
  list.reserve(hops.size());
  for (const auto& h : hops) {
    list.emplace_back(json::Object{{"host", h.host}, {"user", h.user}, {"port", h.port}, {"keyPath", h.keyPath}});
  }
  return json::encode(json::Value(std::move(list)));
}

Result<std::vector<JumpHost>> decodeRoute(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return parsed.error();
  json::Node& node = *parsed;
  std::vector<JumpHost> hops;
  // Tested before the array check, which would otherwise turn null into an error.
  if (node.type == json::Node::Type::kNull) return hops;
  if (node.type != json::Node::Type::kArray) return Error("expected a list");
  // Creates zero-valued hops first, and each is then decoded in place.
  hops.resize(node.items.size());
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    Status st = hopBinder().decode(node.items[i], hops[i]);
    // The index counts from 0, so a fault in the second hop is reported as "item 1".
    if (!st.ok()) return Error::wrap("item " + std::to_string(i), st.error());
  }
  return hops;
}

}  // namespace kv::store
