// Host-key trust: every SSH handshake checks the server's key against one known_hosts file. A known
// matching key passes; an unknown host is shown to the user through Ask and, once approved, appended;
// a host whose recorded key differs is refused outright.
#pragma once

#include <string>
#include <string_view>

#include "transport/challenge.h"
#include "util/context.h"
#include "util/result.h"

namespace kv::transport::ssh {

// A server host key: its type name ("ssh-ed25519", ...) and its SSH wire-form blob.
struct HostKey {
  std::string type;
  std::string blob;
};

// "SHA256:" and the unpadded Base64 of the blob's SHA-256 digest.
std::string fingerprintSHA256(std::string_view blob);

// The no-entry answer of a check: the host has no entry at all.
extern const Error kUnknownHostKey;
bool unknownHost(const Error& err);
// The identity of the "changed" refusal: the host has entries, none with the offered key.
extern const Error kHostKeyChanged;

// Makes sure the trust file exists (creating parents 0700 and the file 0600), is a regular file
// and is private.
Status prepareKnownHosts(const std::string& path);
// One check under the process-wide trust lock: ok (accepted), kUnknownHostKey, the "changed" refusal,
// or another error.
Status checkKnownHost(const std::string& path, const std::string& address, const std::string& remote,
                      const HostKey& key);
// The check itself. REQUIRES: transport::trustFileMutex() held by the caller.
Status checkKnownHostLocked(const std::string& path, const std::string& address, const std::string& remote,
                            const HostKey& key);
// Appends one plain entry for `address` (host:port form) and `key` to the file prepareKnownHosts made.
// The verifier calls it holding transport::trustFileMutex().
Status appendKnownHost(const std::string& path, const std::string& address, const HostKey& key);

// The verifier of one hop, called for every key the server offers (also at re-key). `address` is
// the hop's host:port text, `remote` the peer's network address, `user` the hop's user. Asks through
// `ask` for an unknown host (refuses without one) and appends the approved key.
Status verifyHostKey(Context& setup, const Ask& ask, const std::string& knownHostsPath, const std::string& address,
                     const std::string& remote, const std::string& user, const HostKey& key);

}  // namespace kv::transport::ssh
