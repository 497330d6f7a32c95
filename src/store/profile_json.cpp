// Profile <-> JSON.
#include "store/profile_json.h"

namespace kv::store {
namespace {

// Converts profiles to JSON values by appending keys in order, and back through binders that map
// each key to a struct member. The two directions are separate lists, so a new field must be added
// to both or it is lost on one side. Reading checks types only; ranges and allowed values are left
// to normalization.
json::Value jumpHostToValue(const JumpHost& j) {
  return json::Object{{"host", j.host}, {"user", j.user}, {"port", j.port}, {"keyPath", j.keyPath}};
}

const json::Binder<JumpHost>& jumpHostBinder() {
  // Built once on the first call and shared afterwards; C++ makes this initialization thread-safe,
  // and the returned reference stays valid until the program shuts down.
  static const json::Binder<JumpHost> b = [] {
    json::Binder<JumpHost> x;
    x.field("host", &JumpHost::host)
        .field("user", &JumpHost::user)
        .field("port", &JumpHost::port)
        .field("keyPath", &JumpHost::keyPath);
    return x;
  }();
  return b;
}

}  // namespace

json::Value profileToValue(const Profile& p) {
  json::Object o;
  // Room for all 24 keys; a zero profile writes 20 of them, since four are optional.
  o.reserve(24);
  // The order of these calls is the order of the keys in the output, so moving one changes the
  // encoded bytes.
  o.emplace_back("id", p.id);
  o.emplace_back("name", p.name);
  o.emplace_back("kind", p.kind);
  o.emplace_back("host", p.host);
  o.emplace_back("user", p.user);
  o.emplace_back("port", p.port);
  o.emplace_back("keyPath", p.keyPath);
  o.emplace_back("workingDirectory", p.workingDirectory);
  if (!p.localShell.empty()) o.emplace_back("localShell", p.localShell);
  o.emplace_back("serialDevice", p.serialDevice);
  o.emplace_back("baudRate", p.baudRate);
  o.emplace_back("dataBits", p.dataBits);
  o.emplace_back("stopBits", p.stopBits);
  o.emplace_back("parity", p.parity);
  o.emplace_back("flowControl", p.flowControl);
  o.emplace_back("serialDTR", p.serialDTR);
  o.emplace_back("serialRTS", p.serialRTS);
  o.emplace_back("serialIdentity", p.serialIdentity);
  o.emplace_back("group", p.group);
  o.emplace_back("favorite", p.favorite);
  // The flag decides between null and a list: an empty vector gives [] when jumpHostsSet is true
  // and null when it is false.
  o.emplace_back("jumpHosts", json::listOrNull(p.jumpHosts, p.jumpHostsSet, jumpHostToValue));
  if (!p.telnetEnter.empty()) o.emplace_back("telnetEnter", p.telnetEnter);
  if (!p.rdpSize.empty()) o.emplace_back("rdpSize", p.rdpSize);
  if (p.rdpClipboard) o.emplace_back("rdpClipboard", true);
  return json::Value(std::move(o));
}

const json::Binder<Profile>& profileBinder() {
  // The jumpHosts entry binds both the vector and its flag, which lets a reader restore the
  // difference between null and []. Its elements are decoded by jumpHostBinder.
  static const json::Binder<Profile> b = [] {
    json::Binder<Profile> x;
    x.field("id", &Profile::id)
        .field("name", &Profile::name)
        .field("kind", &Profile::kind)
        .field("host", &Profile::host)
        .field("user", &Profile::user)
        .field("port", &Profile::port)
        .field("keyPath", &Profile::keyPath)
        .field("workingDirectory", &Profile::workingDirectory)
        .field("localShell", &Profile::localShell)
        .field("serialDevice", &Profile::serialDevice)
        .field("baudRate", &Profile::baudRate)
        .field("dataBits", &Profile::dataBits)
        .field("stopBits", &Profile::stopBits)
        .field("parity", &Profile::parity)
        .field("flowControl", &Profile::flowControl)
        .field("serialDTR", &Profile::serialDTR)
        .field("serialRTS", &Profile::serialRTS)
        .field("serialIdentity", &Profile::serialIdentity)
        .field("group", &Profile::group)
        .field("favorite", &Profile::favorite)
        .list("jumpHosts", &Profile::jumpHosts, &Profile::jumpHostsSet, jumpHostBinder())
        .field("telnetEnter", &Profile::telnetEnter)
        .field("rdpSize", &Profile::rdpSize)
        .field("rdpClipboard", &Profile::rdpClipboard);
    return x;
  }();
  return b;
}

Result<Profile> profileFromNode(const json::Node& node) {
  json::Node copy = node;  // binding consumes its node
  Profile p;
  // Starts from a zero Profile, so keys missing from the node keep their defaults. On an error the
  // partly filled p is discarded.
  KV_TRY(profileBinder().decode(copy, p));
  return p;
}

std::size_t profileJsonSize(const Profile& p) {
  // A profile holds no floating-point value, so its encoding cannot fail.
  auto encoded = json::encode(profileToValue(p));
  // Falls back to 0 rather than reporting an error, so callers receive a plain number.
  return encoded.ok() ? encoded->size() : 0;
}

}  // namespace kv::store
