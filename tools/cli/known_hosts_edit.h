// `kestrelvane known-hosts import [FILE]` and `known-hosts forget HOST[:PORT]`: the core's trust
// file (known_hosts of its data directory, OpenSSH's format) gains the entries of an OpenSSH
// known_hosts file, or loses the entries of one host. The file is rewritten through a private
// temporary file beside it, flushed, and renamed over it; never in place.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kv::cli {

struct ImportCounts {
  int imported = 0;       // new entries (hashed ones included)
  int hashed = 0;         // of them, with a hashed host name, kept hashed
  int known = 0;          // already in the trust file
  int revoked = 0;        // @revoked lines, not imported
  int authorities = 0;    // @cert-authority lines, not imported
  int unreadable = 0;     // lines the core could not use
};

// `trust` with the usable entries of `openssh` appended (host field, key type and key; comments
// dropped). An entry whose host field, type and key the trust file already holds is not added again.
std::string importEntries(std::string_view trust, std::string_view openssh, ImportCounts& counts);

// The name `text` (HOST, HOST:PORT, [HOST]:PORT, a bare IPv6 address) has in known_hosts; an
// error for text that names no host.
Result<std::string> knownHostsTarget(std::string_view text);

// `trust` without the entries of `name` (a knownHostsTarget): hashed lines of that name go, plain
// lines lose that name and go when no other name is left. @revoked and @cert-authority lines stay.
std::string forgetEntries(std::string_view trust, const std::string& name, int& removed);

// What `known-hosts forget` takes for a host:port address of the core's messages ("[::1]:2222",
// "srv" on port 22).
std::string forgetArgument(std::string_view address);

// The trust file of `dataDir` ("" = the core's default directory).
Result<std::string> trustFilePath(const std::string& dataDir);

// Rewrites the trust file at `path` with `change` applied to its current text (a missing file is
// empty; its directory is made, private). The text is read again just before the rename: when
// someone else changed it meanwhile, the change is applied afresh, a few times at most.
Status rewriteTrustFile(const std::string& path, const std::function<std::string(std::string_view)>& change);

}  // namespace kv::cli
