// Questions from the core ("auth" events: a password, a passphrase, an unknown host key) asked on
// the user's terminal, with the answer read without echo unless the question allows it.
#pragma once

#include <functional>
#include <string>

#include "cli/channel.h"
#include "platform/wait/os_wait.h"
#include "util/secret.h"

namespace kv::cli {

struct Challenge {
  std::string session;
  std::string id;
  std::string kind;
  std::string prompt;
  std::string host;
  std::string user;
  std::string fingerprint;
  bool echo = false;
};

Challenge challengeFrom(const Message& authEvent);

struct PromptReply {
  bool cancelled = true;
  Secret answer;
};

// Shows the question on the terminal `ttyFd` and reads one line. The terminal's modes are restored
// on every way out. End of input (Ctrl+D) or a terminating signal cancels the question.
PromptReply askOnTerminal(int ttyFd, const Challenge& c);
// The same with the terminal read on `in` and written on `out`.
PromptReply askOn(platform::OsHandle in, platform::OsHandle out, const Challenge& c);

// askOnTerminal on the controlling terminal; without one the question is cancelled (and an unknown
// host key refused with a word on standard error about how to accept it).
PromptReply askOnControllingTerminal(const Challenge& c);

// The questions of a command: with `acceptNewHostKeys`, an unknown host key is answered yes (and the
// recorded fingerprint shown on standard error); everything else goes to askOnControllingTerminal.
std::function<PromptReply(const Challenge&)> commandPrompter(bool acceptNewHostKeys);

}  // namespace kv::cli
