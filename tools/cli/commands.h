// The commands of kestrelvane. Each talks to the core through a Client and returns an Outcome;
// the caller prints the error after every terminal mode has been restored.
#pragma once

#include <string>

#include "cli/args.h"
#include "cli/client.h"

namespace kv::cli {

struct Outcome {
  int code = 0;
  std::string error;  // shown on standard error when not empty
};

// The Outcome of a failed step: 128+N after signal N, else 1 with the error's text.
Outcome failure(const Error& err);

// Runs the command of `inv` (anything but kHelp).
Outcome run(Client& client, const Invocation& inv);

// `local`: a local shell session on this terminal, until its final state.
Outcome runLocal(Client& client, const Invocation& inv);
// `hello`: the core's versions, capabilities and policy.
Outcome runHello(Client& client);
// `profiles ...`.
Outcome runProfiles(Client& client, const Invocation& inv);

}  // namespace kv::cli
