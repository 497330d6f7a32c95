// Authentication methods of one hop, driven from the set-up task; each libssh call runs as a step on
// the hop's loop, each question is asked on the calling task.
#include "transport/ssh/auth.h"

#include <fmt/format.h>
#include <libssh/libssh.h>

#include <functional>
#include <optional>
#include <vector>

#include "transport/errors.h"
#include "transport/ssh/identity.h"
#include "transport/ssh/net.h"

namespace kv::transport::ssh {

const Error kNeedsUserInput = Error::sentinel("SSH authentication requires user input");

const Error& certificateNotAccepted() {
  static const Error e = Error::withIdentity(
      kUserCertificateError, "O servidor não aceitou a autenticação exclusiva por certificado OpenSSH.");
  return e;
}

namespace {

constexpr const char* kSuffix = "-cert.pub";

// RSA certificates sign with SHA-2 only; SHA-1 signatures are never made.
constexpr const char* kRsaCertificateAlgorithms =
    "rsa-sha2-512-cert-v01@openssh.com,rsa-sha2-256-cert-v01@openssh.com,rsa-sha2-512,rsa-sha2-256";

enum class Outcome { kSuccess, kRefused, kInfo };

struct AuthCall {
  int rc = SSH_AUTH_AGAIN;
  std::string error;
  bool lost = false;  // the session itself failed
};

// Runs one ssh_userauth_* call until it stops saying SSH_AUTH_AGAIN.
Result<AuthCall> call(Loop& loop, Context& ctx, const std::function<int(ssh_session)>& fn) {
  AuthCall out;
  KV_TRY(loop.run(ctx, [&](ssh_session s) {
    out.rc = fn(s);
    if (out.rc == SSH_AUTH_AGAIN) return false;
    if (out.rc == SSH_AUTH_ERROR) {
      out.error = Loop::errorText(s);
      out.lost = ssh_is_connected(s) == 0;
    }
    return true;
  }));
  return out;
}

Error callError(const AuthCall& c) { return c.lost ? Error::withIdentity(kNetworkOp, c.error) : Error(c.error); }

Result<int> allowedMethods(Loop& loop, Context& ctx) {
  int allowed = 0;
  KV_TRY(loop.run(ctx, [&](ssh_session s) {
    allowed = ssh_userauth_list(s, nullptr);
    return true;
  }));
  return allowed;
}

std::string joinMethods(const std::vector<std::string>& tried) {
  std::string out = "[";
  for (std::size_t i = 0; i < tried.size(); ++i) {
    if (i > 0) out += ' ';
    out += tried[i];
  }
  return out + "]";
}

// What one method did: finished the authentication, was refused (or had nothing to offer), or
// failed with an error that ends the whole attempt.
enum class Method { kSucceeded, kRefused };

Result<Method> fromCall(const Result<AuthCall>& c) {
  if (!c) return c.error();
  switch (c->rc) {
    case SSH_AUTH_SUCCESS:
      return Method::kSucceeded;
    case SSH_AUTH_DENIED:
    case SSH_AUTH_PARTIAL:
      return Method::kRefused;
    default:
      return callError(*c);
  }
}

Result<Method> tryKeyPath(Loop& loop, HopAuth& a, const std::string& path) {
  const Prompt prompt = [&a](const std::string& kind, const std::string& text, bool echo) {
    return a.prompt(kind, text, echo);
  };
  auto key = keySigner(a.ctx, path, prompt);
  if (!key) return key.error();
  a.identityLoaded = true;
  ssh_key raw = key->get();
  return fromCall(call(loop, a.ctx, [raw](ssh_session s) { return ssh_userauth_publickey(s, nullptr, raw); }));
}

Result<Method> tryKeyFile(Loop& loop, HopAuth& a) { return tryKeyPath(loop, a, a.config.keyPath); }

// One of the further identity files: one that cannot be read or unlocked (gone, another format,
// no passphrase given) is passed over like a refused key; only the end of the set-up stops here.
Result<Method> tryIdentityFile(Loop& loop, HopAuth& a, const std::string& path) {
  auto result = tryKeyPath(loop, a, path);
  if (result || a.ctx.err() || result.error().is(kNetworkOp)) return result;
  return Method::kRefused;
}

// The agent is used only here: its socket is shut when the set-up context ends (libssh's agent
// I/O blocks) and once this method is over, so the agent is never reachable from the session again.
Result<Method> tryAgent(Loop& loop, HopAuth& a) {
  const std::optional<int> fd = dialAgent(a.ctx);
  if (!fd) return Method::kRefused;
  const int agentFd = *fd;
  const auto watcher = a.ctx.afterCancel([agentFd] { net::shutdownBoth(agentFd); });
  bool handed = false;
  AuthCall out;
  const Status st = loop.run(a.ctx, [&](ssh_session s) {
    if (!handed) {
      if (ssh_set_agent_socket(s, agentFd) != SSH_OK) {
        out.rc = SSH_AUTH_DENIED;
        return true;
      }
      handed = true;  // libssh owns the descriptor from here on and closes it when freed
    }
    out.rc = ssh_userauth_agent(s, nullptr);
    if (out.rc == SSH_AUTH_AGAIN) return false;
    if (out.rc == SSH_AUTH_ERROR) {
      out.error = Loop::errorText(s);
      out.lost = ssh_is_connected(s) == 0;
    }
    return true;
  });
  a.ctx.removeHook(watcher);
  net::shutdownBoth(agentFd);
  if (!handed) {
    UniqueFd close(agentFd);  // never reached libssh: ours to close
  }
  if (!st) return st.error();
  if (out.rc == SSH_AUTH_SUCCESS) return Method::kSucceeded;
  if (out.rc == SSH_AUTH_ERROR && out.lost) return callError(out);
  return Method::kRefused;  // no agent keys, an agent fault or a refusal: go on with the next method
}

Result<Method> tryPassword(Loop& loop, HopAuth& a) {
  auto password = a.prompt("password", fmt::format("SSH password for {}@{}", a.config.user, a.address), false);
  if (!password) return password.error();
  const Secret pw = std::move(*password);
  return fromCall(call(loop, a.ctx, [&pw](ssh_session s) { return ssh_userauth_password(s, nullptr, pw.data()); }));
}

struct Question {
  std::string text;
  bool echo = false;
};

Result<Method> tryKeyboardInteractive(Loop& loop, HopAuth& a) {
  for (;;) {
    std::string instruction;
    std::vector<Question> questions;
    auto round = call(loop, a.ctx, [&](ssh_session s) {
      const int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
      if (rc == SSH_AUTH_INFO) {
        const char* ins = ssh_userauth_kbdint_getinstruction(s);
        instruction = ins != nullptr ? ins : "";
        const int n = ssh_userauth_kbdint_getnprompts(s);
        for (int i = 0; i < n; ++i) {
          char echo = 0;
          const char* q = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
          questions.push_back({q != nullptr ? q : "", echo != 0});
        }
      }
      return rc;
    });
    if (!round) return round.error();
    if (round->rc != SSH_AUTH_INFO) return fromCall(round);
    std::vector<Secret> answers;
    for (const auto& q : questions) {
      const std::string text = instruction.empty() ? q.text : instruction + "\n" + q.text;
      auto answer = a.prompt("keyboard-interactive", text, q.echo);
      if (!answer) return answer.error();
      answers.push_back(std::move(*answer));
    }
    // A round without questions is answered with an empty list, without asking anyone.
    KV_TRY(loop.run(a.ctx, [&](ssh_session s) {
      for (std::size_t i = 0; i < answers.size(); ++i) {
        ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), answers[i].data());
      }
      return true;
    }));
  }
}

Status certificateOnly(Loop& loop, HopAuth& a, const AuthCall& none) {
  if (none.rc == SSH_AUTH_SUCCESS) return certificateNotAccepted();  // in without the certificate
  auto allowed = allowedMethods(loop, a.ctx);
  if (!allowed) return allowed.error();
  if (a.certificateOffered || (*allowed & SSH_AUTH_METHOD_PUBLICKEY) == 0) return certificateNotAccepted();
  const Prompt prompt = [&a](const std::string& kind, const std::string& text, bool echo) {
    return a.prompt(kind, text, echo);
  };
  auto signer = certificateSigner(a.ctx, a.config.keyPath, a.config.user, prompt);
  if (!signer) return signer.error();
  if (signer->rsa) {
    bool restricted = false;
    KV_TRY(loop.run(a.ctx, [&](ssh_session s) {
      restricted = ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kRsaCertificateAlgorithms) == SSH_OK;
      return true;
    }));
    if (!restricted) {
      return Error::withIdentity(kUserCertificateError,
                                 "Não foi possível abrir a chave privada ao lado do certificado OpenSSH.");
    }
  }
  a.certificateOffered = true;
  ssh_key raw = signer->key.get();
  auto result = fromCall(call(loop, a.ctx, [raw](ssh_session s) { return ssh_userauth_publickey(s, nullptr, raw); }));
  if (!result) return result.error();
  if (*result == Method::kSucceeded) return okStatus();
  return certificateNotAccepted();  // asked again after the one offer
}

}  // namespace

bool certificateMode(const std::string& keyPath) {
  const std::size_t n = std::char_traits<char>::length(kSuffix);
  if (keyPath.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = keyPath[keyPath.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSuffix[i]) return false;
  }
  return true;
}

Result<Secret> HopAuth::prompt(const std::string& kind, const std::string& text, bool echo) const {
  if (auto err = ctx.err()) return *err;
  if (!ask) return kNeedsUserInput;
  Challenge ch;
  ch.kind = kind;
  ch.prompt = text;
  ch.host = address;
  ch.user = config.user;
  ch.echo = echo;
  return ask(ctx, ch);
}

Status authenticate(Loop& loop, HopAuth& a) {
  auto none = call(loop, a.ctx, [](ssh_session s) { return ssh_userauth_none(s, nullptr); });
  if (!none) return none.error();
  if (none->rc == SSH_AUTH_ERROR) return callError(*none);
  if (certificateMode(a.config.keyPath)) return certificateOnly(loop, a, *none);
  if (none->rc == SSH_AUTH_SUCCESS) return okStatus();

  struct Entry {
    const char* name;
    int bit;
    std::function<Result<Method>()> run;
  };
  std::vector<Entry> methods;
  if (!a.config.keyPath.empty()) {
    methods.push_back({"publickey", SSH_AUTH_METHOD_PUBLICKEY, [&] { return tryKeyFile(loop, a); }});
  } else {
    methods.push_back({"publickey", SSH_AUTH_METHOD_PUBLICKEY, [&] { return tryAgent(loop, a); }});
  }
  for (const auto& path : a.config.identityFiles) {
    if (path.empty() || path == a.config.keyPath) continue;
    methods.push_back({"publickey", SSH_AUTH_METHOD_PUBLICKEY, [&] { return tryIdentityFile(loop, a, path); }});
  }
  if (a.ask) {
    methods.push_back({"password", SSH_AUTH_METHOD_PASSWORD, [&] { return tryPassword(loop, a); }});
    methods.push_back(
        {"keyboard-interactive", SSH_AUTH_METHOD_INTERACTIVE, [&] { return tryKeyboardInteractive(loop, a); }});
  }
  std::vector<std::string> tried{"none"};
  for (const auto& m : methods) {
    auto allowed = allowedMethods(loop, a.ctx);
    if (!allowed) return allowed.error();
    if ((*allowed & m.bit) == 0) continue;
    tried.emplace_back(m.name);
    auto result = m.run();
    if (!result) return result.error();
    if (*result == Method::kSucceeded) return okStatus();
  }
  return Error(fmt::format("{} {}, no supported methods remain", kUnableToAuthenticate, joinMethods(tried)));
}

}  // namespace kv::transport::ssh
