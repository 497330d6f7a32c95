// Config: the parameters of one Open, a plain value copied into the transport; JumpHost: one hop of
// an SSH route. Field order is the documented order of the record.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kv::transport {

struct JumpHost {
  std::string host;
  std::string user;
  std::string keyPath;
  int64_t port = 0;  // 0 means 22

  bool operator==(const JumpHost&) const = default;
};

struct Config {
  bool allowWSL = false;          // the user confirmed WSL for this session ("x11", "mosh")
  std::string localShell;         // "", "powershell", "pwsh", "cmd", "wsl" ("local")
  std::string telnetEnter;        // "cr", "lf", anything else CR LF ("telnet")
  std::chrono::nanoseconds keepAlive{0};  // SSH keep-alive interval; <= 0 turns it off
  std::string kind;               // session kind, compared exactly
  std::string host;
  std::string user;
  std::string keyPath;            // private key, or an OpenSSH user certificate "*-cert.pub"
  std::string workingDirectory;   // start directory of a local shell
  std::string knownHostsPath;     // SSH host trust file
  int64_t port = 0;
  int64_t cols = 0;               // 0 means 80
  int64_t rows = 0;               // 0 means 24
  std::string serialDevice;
  std::string parity;             // "", "none", "odd", "even", "mark", "space"
  std::string flowControl;        // "", "none", "rtscts", "xonxoff"
  std::string serialIdentity;     // vendor:product:serial of the USB adapter
  bool serialDTR = false;
  bool serialRTS = false;
  int64_t baudRate = 0;           // 0 means 9600
  int64_t dataBits = 0;           // 0 means 8
  int64_t stopBits = 0;           // 0 means 1
  std::vector<JumpHost> jumpHosts;  // in the order they are crossed, at most eight
  // SSH: further private key files each hop tries, in order, after its key file or the agent
  // (the user's default identities, or more than one identity of the OpenSSH configuration).
  std::vector<std::string> identityFiles;

  bool operator==(const Config&) const = default;
};

}  // namespace kv::transport
