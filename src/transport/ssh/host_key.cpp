// Host-key trust: the checks against the trust file, the append of approved keys and the verifier
// that asks the user about unknown hosts.
#include "transport/ssh/host_key.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/known_hosts_file.h"
#include "platform/private_file.h"
#include "transport/ssh/known_hosts.h"
#include "transport/state.h"
#include "util/encoding.h"

namespace kv::transport::ssh {

const Error kUnknownHostKey = Error::sentinel("no SSH host key recorded for this host");
const Error kHostKeyChanged = Error::sentinel("SSH host key changed");

namespace {

// The key type name at the head of a wire-form blob (uint32 length, then the name).
std::optional<std::string> blobKeyType(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  const std::uint32_t len =
      (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  if (len == 0 || len > blob.size() - 4) return std::nullopt;
  return std::string(blob.substr(4, len));
}

}  // namespace

std::string fingerprintSHA256(std::string_view blob) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (EVP_Digest(blob.data(), blob.size(), md, &mdLen, EVP_sha256(), nullptr) != 1) mdLen = 0;
  std::string text = base64Encode(std::string_view(reinterpret_cast<const char*>(md), mdLen));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

bool unknownHost(const Error& err) { return err.is(kUnknownHostKey); }

Status prepareKnownHosts(const std::string& path) {
  if (path.empty()) return Error("known_hosts file path is required");
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::absolute(parent, ec);
    if (ec) return Error(fmt::format("mkdir {}: {}", parent.string(), ec.message()));
    KV_TRY(platform::makeDirectories(dir.string()));
  }
  Status st = platform::preparePrivateRegularFile(path);
  if (!st.ok() && st.error().is(platform::notRegularFile())) return Error("known_hosts is not a regular file");
  return st;
}

Status checkKnownHostLocked(const std::string& path, const std::string& address, const std::string& remote,
                            const HostKey& key) {
  if (Status st = prepareKnownHosts(path); !st.ok()) return Error::wrap("cannot prepare SSH host trust", st.error());
  auto db = KnownHosts::load(path);
  if (!db.ok()) return Error::wrap("cannot read SSH host trust", db.error());
  auto answer = db->check(address, remote, key.blob);
  if (!answer.ok()) {
    if (answer.error().is(kMalformedKnownHosts)) return Error::wrap("cannot read SSH host trust", answer.error());
    return answer.error();
  }
  switch (answer->kind) {
    case KnownHostsAnswer::Kind::kAccepted: return {};
    case KnownHostsAnswer::Kind::kNoEntry: return kUnknownHostKey;
    case KnownHostsAnswer::Kind::kMismatch: break;
  }
  return Error::withIdentity(
      kHostKeyChanged,
      fmt::format("SSH host key changed for {} (received {}). Connection refused", address, fingerprintSHA256(key.blob)));
}

Status checkKnownHost(const std::string& path, const std::string& address, const std::string& remote,
                      const HostKey& key) {
  std::lock_guard lock(trustFileMutex());
  return checkKnownHostLocked(path, address, remote, key);
}

Status appendKnownHost(const std::string& path, const std::string& address, const HostKey& key) {
  // Anything here would split the entry into fields, or turn the name into a pattern or a hash.
  if (address.find_first_of(" \t\r\n,*?!|") != std::string::npos) {
    return Error("invalid hostname for trusted SSH host key");
  }
  // The blob names its own type; OpenSSH readers of the file compare the two.
  const std::string type = blobKeyType(key.blob).value_or(key.type);
  return platform::appendAndSync(path, "\n" + knownHostsLine(address, type, key.blob) + "\n");
}

Status verifyHostKey(Context& setup, const Ask& ask, const std::string& knownHostsPath, const std::string& address,
                     const std::string& remote, const std::string& user, const HostKey& key) {
  Status first = checkKnownHost(knownHostsPath, address, remote, key);
  if (first.ok()) return {};
  if (!unknownHost(first.error())) return first.error();
  if (!ask) return Error("unknown SSH host key requires user approval");

  const std::string fingerprint = fingerprintSHA256(key.blob);
  Challenge challenge;
  challenge.kind = "hostkey";
  challenge.prompt = fmt::format("Trust host {} with {} key {}?", address, key.type, fingerprint);
  challenge.host = address;
  challenge.user = user;
  challenge.fingerprint = fingerprint;
  challenge.echo = false;
  auto answer = ask(setup, challenge);
  if (!answer.ok()) return answer.error();
  if (answer->view() != "yes") return Error("SSH host key was not approved");
  if (auto err = setup.err()) return *err;

  // The user's decision took time: another session may have recorded this host meanwhile.
  std::lock_guard lock(trustFileMutex());
  Status again = checkKnownHostLocked(knownHostsPath, address, remote, key);
  if (again.ok()) return {};
  if (!unknownHost(again.error())) return again.error();
  return appendKnownHost(knownHostsPath, address, key);
}

}  // namespace kv::transport::ssh
