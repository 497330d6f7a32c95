// Profile: one saved connection (kind, destination, credential reference and kind-specific
// settings) and JumpHost: one SSH hop before the destination. Field order is the JSON order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::store {

struct JumpHost {
  std::string host;
  std::string user;
  int64_t port = 0;
  std::string keyPath;

  bool operator==(const JumpHost&) const = default;
};

struct Profile {
  std::string id;
  std::string name;
  std::string kind;
  std::string host;
  std::string user;
  int64_t port = 0;
  std::string keyPath;
  std::string workingDirectory;
  std::string localShell;  // JSON: omitted when empty
  std::string serialDevice;
  int64_t baudRate = 0;
  int64_t dataBits = 0;
  int64_t stopBits = 0;
  std::string parity;
  std::string flowControl;
  bool serialDTR = false;
  bool serialRTS = false;
  std::string serialIdentity;
  std::string group;
  bool favorite = false;
  // A list that was never set is written as JSON null; `jumpHostsSet` tells an empty list from none.
  std::vector<JumpHost> jumpHosts;
  bool jumpHostsSet = false;
  std::string telnetEnter;   // omitted when empty
  std::string rdpSize;       // omitted when empty
  bool rdpClipboard = false; // omitted when false

  bool operator==(const Profile&) const = default;
};

}  // namespace kv::store
