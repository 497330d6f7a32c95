// authenticateSSHBound.
#include "transport/ssh/handshake.h"

#include <libssh/libssh.h>

#include "transport/ssh/auth.h"
#include "transport/ssh/host_key.h"
#include "transport/ssh/identity.h"
#include "util/encoding.h"

namespace kv::transport::ssh {

const Error& keyRefused() {
  static const Error e = Error::withIdentity(
      kIdentityError,
      "A chave SSH foi aberta, mas o servidor recusou a autenticação. Confira o usuário e a chave pública autorizada.");
  return e;
}

namespace {

// The type name is the first string of the wire form.
std::string blobType(const std::string& blob) {
  if (blob.size() < 4) return "";
  const auto u = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(blob[i])); };
  const uint32_t len = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  if (len > blob.size() - 4) return "";
  return blob.substr(4, len);
}

// The server's key as the handshake left it; the loop keeps a copy to compare against.
Result<HostKey> serverKey(Loop& loop, Context& ctx) {
  HostKey key;
  std::string error;
  KV_TRY(loop.run(ctx, [&](ssh_session s) {
    ssh_key k = nullptr;
    if (ssh_get_server_publickey(s, &k) != SSH_OK || k == nullptr) {
      error = Loop::errorText(s);
      return true;
    }
    char* b64 = nullptr;
    Result<std::string> blob = Error("cannot read the server's host key");
    if (ssh_pki_export_pubkey_base64(k, &b64) == SSH_OK && b64 != nullptr) blob = base64Decode(b64);
    ssh_string_free_char(b64);
    if (!blob) {
      ssh_key_free(k);
      error = "cannot read the server's host key";
      return true;
    }
    key.blob = std::move(*blob);
    key.type = blobType(key.blob);
    loop.pin(k);
    return true;
  }));
  if (!error.empty()) return Error(error);
  return key;
}

}  // namespace

Result<std::shared_ptr<Loop>> authenticateSSHBound(Context& ctx, UniqueFd::Handle fd, UniqueFd owned, const Endpoint& endpoint,
                                                   const std::string& remote, const Ask& ask, std::string* fingerprint,
                                                   const Config& config) {
  auto started = Loop::start(fd, std::move(owned), endpoint.host, config.user);
  if (!started) return started.error();
  std::shared_ptr<Loop> loop = *started;
  KV_TRY(loop->handshake(ctx));
  auto key = serverKey(*loop, ctx);
  if (!key) return key.error();
  KV_TRY(verifyHostKey(ctx, ask, config.knownHostsPath, endpoint.text, remote, config.user, *key));
  if (fingerprint != nullptr) {
    const std::string fp = fingerprintSHA256(key->blob);
    if (fingerprint->empty()) {
      *fingerprint = fp;
    } else if (*fingerprint != fp) {
      return kHostKeyChangedDuringSession;
    }
  }
  HopAuth auth{ctx, config, endpoint.text, ask};
  const Status st = authenticate(*loop, auth);
  if (!st) {
    if (auth.identityLoaded && st.error().text().find(kUnableToAuthenticate) != std::string::npos) {
      return keyRefused();
    }
    return st.error();
  }
  return loop;
}

}  // namespace kv::transport::ssh
