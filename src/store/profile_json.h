// JSON form of Profile and JumpHost: fields in declared order, the optional keys left out while
// they hold their zero value, and the lenient member rules of json/bind.h for reading.
#pragma once

#include <cstddef>

#include "json/bind.h"
#include "json/json.h"
#include "store/profile.h"
#include "util/result.h"

namespace kv::store {

// "localShell", "telnetEnter" and "rdpSize" are omitted when empty, "rdpClipboard" when false;
// "jumpHosts" is null when the list was never set.
json::Value profileToValue(const Profile& p);

// null gives a zero Profile; anything but an object (or a wrongly typed member) is an error.
Result<Profile> profileFromNode(const json::Node& node);

// Length in bytes of the compact encoding of profileToValue(p).
std::size_t profileJsonSize(const Profile& p);

// The field list of Profile, for records that embed profiles (control requests). Binding moves
// strings out of the node it is given.
const json::Binder<Profile>& profileBinder();

}  // namespace kv::store
