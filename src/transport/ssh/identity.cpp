// Key files for SSH authentication: reading, format dispatch (PuTTY, OpenSSH, PEM), the passphrase
// prompt, and the agent hand-over. OS access goes through the platform layer.
#include "transport/ssh/identity.h"

#include <libssh/libssh.h>

#include "platform/agent.h"
#include "platform/identity_file.h"
#include "transport/ssh/key_wire.h"
#include "transport/ssh/openssh_key.h"
#include "transport/ssh/ppk.h"

namespace kv::transport::ssh {

const Error kIdentityError = Error::sentinel("SSH identity error");
const Error kUserCertificateError = Error::sentinel("SSH user certificate error");

void KeyDeleter::operator()(ssh_key_struct* k) const { ssh_key_free(k); }

Error identityError(std::string_view text) { return Error::withIdentity(kIdentityError, std::string(text)); }
Error userCertificateError(std::string_view text) {
  return Error::withIdentity(kUserCertificateError, std::string(text));
}

std::string passphrasePrompt(const std::string& path) { return "Passphrase for SSH identity " + path; }

std::optional<Secret> readIdentityFile(const std::string& path) { return platform::readIdentityFile(path); }

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr std::string_view kPuTTYMagic = "PuTTY-User-Key-File-";

// Whether the key text is encrypted: PEM with encryption headers, PKCS#8 encrypted, or an
// "openssh-key-v1" key whose cipher is not "none".
bool needsPassphrase(std::string_view text) {
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) return true;
  if (text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) return true;
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
  const auto b = text.find(kBegin);
  if (b == std::string_view::npos) return false;
  const auto e = text.find(kEnd, b);
  if (e == std::string_view::npos) return false;
  wire::Bytes body;
  for (const char c : text.substr(b + kBegin.size(), e - b - kBegin.size())) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body.push(c);
  }
  const auto blob = wire::base64Decode(body.view());
  if (!blob) return false;
  wire::Reader r(blob->view());
  const bool magic = r.bytes(15) == std::string_view("openssh-key-v1\0", 15);
  const auto cipher = r.string();
  return magic && r.ok() && cipher != "none";
}

}  // namespace

Result<KeyHandle> unlockIdentity(Context& ctx, const Secret& bytes, const std::string& path, const Prompt& prompt) {
  std::string_view body = bytes.view();
  if (body.substr(0, kBOM.size()) == kBOM) body.remove_prefix(kBOM.size());
  if (body.substr(0, kPuTTYMagic.size()) == kPuTTYMagic) return unlockPPK(ctx, body, path, prompt);

  // The SSH library reads a C string: a NUL inside would silently cut the key.
  if (bytes.view().find('\0') != std::string_view::npos) return identityError(text::kInvalidKey);
  if (KeyHandle key = importPrivateKeyText(bytes.data(), nullptr)) return key;
  if (!needsPassphrase(bytes.view())) return identityError(text::kInvalidKey);

  auto answer = prompt("passphrase", passphrasePrompt(path), false);
  if (!answer) return answer.error();
  Secret passphrase = std::move(*answer);
  KeyHandle key = importPrivateKeyText(bytes.data(), passphrase.data());
  passphrase.clear();
  if (!key) return identityError(text::kWrongPassphrase);
  return key;
}

Result<KeyHandle> keySigner(Context& ctx, const std::string& keyPath, const Prompt& prompt) {
  auto resolved = platform::resolveLinks(keyPath);
  if (!resolved) return identityError(text::kReadFailed);
  const auto bytes = platform::readIdentityFile(*resolved);
  if (!bytes) return identityError(text::kReadFailed);
  return unlockIdentity(ctx, *bytes, keyPath, prompt);
}

bool isCertificatePath(std::string_view keyPath) {
  constexpr std::string_view kSuffix = "-cert.pub";
  if (keyPath.size() < kSuffix.size()) return false;
  const auto tail = keyPath.substr(keyPath.size() - kSuffix.size());
  for (std::size_t i = 0; i < kSuffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSuffix[i]) return false;
  }
  return true;
}

std::optional<int> dialAgent(Context& ctx) {
  const std::string path = platform::agentSocket();
  if (path.empty()) return std::nullopt;
  auto handle = platform::dialAgent(ctx, path);
  if (!handle) return std::nullopt;
  return static_cast<int>(*handle);
}

}  // namespace kv::transport::ssh
