// Client authentication of one hop, after its handshake: which methods are tried and in which
// order, and the questions put to the user through Ask.
//
// Key mode (KeyPath empty or a key file): "none" first to learn what the server allows, then each
// of these once, in this order, skipping those the server does not allow: the key file (when set;
// the agent is then not used) or else the agent, then each of Config's further identity files
// (one that cannot be read or unlocked counts as refused), then, only with an Ask, password and
// keyboard-interactive. Certificate mode (KeyPath ends in "-cert.pub"): only the certificate.
#pragma once

#include <string>

#include "transport/challenge.h"
#include "transport/config.h"
#include "transport/ssh/loop.h"
#include "util/context.h"
#include "util/result.h"

namespace kv::transport::ssh {

// A passphrase, password or answer is needed and there is no Ask.
extern const Error kNeedsUserInput;  // "SSH authentication requires user input"
// The certificate-mode refusal decided here (a kUserCertificateError; the others come from
// identity.h): "O servidor não aceitou a autenticação exclusiva por certificado OpenSSH."
const Error& certificateNotAccepted();

// The start of the text every "all methods failed" error has.
inline constexpr const char* kUnableToAuthenticate = "ssh: unable to authenticate, attempted methods";

// True when `keyPath` selects certificate mode: at least 9 characters ending in "-cert.pub",
// compared without regard to case.
bool certificateMode(const std::string& keyPath);

// The per-hop authentication state. Lives for one authenticate() call.
struct HopAuth {
  Context& ctx;                     // the route's set-up context: bounds every prompt and the agent
  const Config& config;             // the hop's configuration (User, KeyPath)
  std::string address;              // the hop's host:port text
  const Ask& ask;                   // may be empty
  bool identityLoaded = false;      // a key file was read and unlocked
  bool certificateOffered = false;  // the certificate went to the server

  // Poses one question (Challenge kind/prompt/echo, Host = address, User = the hop's user).
  Result<Secret> prompt(const std::string& kind, const std::string& text, bool echo) const;
};

// Authenticates the hop's session. Errors: the identity and certificate errors of identity.h and
// certificateNotAccepted() unwrapped, an Ask error as it came, libssh's own error text, or
// "ssh: unable to authenticate, attempted methods [none ...], no supported methods remain".
Status authenticate(Loop& loop, HopAuth& auth);

}  // namespace kv::transport::ssh
