// The pure parts of the local endpoint: its key and the Windows pipe's name and access rule.
#include <cstdio>

#include "platform/local_endpoint.h"

namespace kv::platform {

const Error& kNoServer() {
  static const Error e = Error::sentinel("nenhum processo de fundo atende");
  return e;
}

const Error& kForeignPeer() {
  static const Error e = Error::sentinel("o outro lado da conexão é de outro usuário");
  return e;
}

std::string endpointKey(const std::string& dataDir) {
  std::uint64_t h = 14695981039346656037ULL;
  for (const unsigned char c : dataDir) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

std::string pipeName(const std::string& userSid, const std::string& key) {
  return "\\\\.\\pipe\\kestrelvane-" + userSid + "-" + key;
}

std::string ownerOnlySddl(const std::string& userSid) {
  // Protected DACL (no inherited entries) with one entry: generic all for the user. No entry for
  // Everyone, Anonymous or the network; PIPE_REJECT_REMOTE_CLIENTS keeps other machines out too.
  return "D:P(A;;GA;;;" + userSid + ")";
}

}  // namespace kv::platform
