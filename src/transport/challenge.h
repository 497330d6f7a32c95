// Challenge: one question a transport puts to the user while it sets a connection up; Ask: the
// callback that poses it (the host binds one to each session).
#pragma once

#include <functional>
#include <string>

#include "util/context.h"
#include "util/result.h"
#include "util/secret.h"

namespace kv::transport {

struct Challenge {
  std::string kind;         // "hostkey", "passphrase", "password", "keyboard-interactive", ...
  std::string prompt;       // the text to show
  std::string host;         // the endpoint being contacted, host:port
  std::string user;         // the login user
  std::string fingerprint;  // host-key questions only
  bool echo = false;        // whether the answer may be shown while typed

  bool operator==(const Challenge&) const = default;
};

// Blocks until the user answers, `ctx` ends (its error) or the user cancels (the host's error).
// The answer may be a password, hence Secret. An empty Ask is allowed: a transport then fails where
// it would have asked.
using Ask = std::function<Result<Secret>(Context& ctx, const Challenge& challenge)>;

}  // namespace kv::transport
