// The profile of `kestrelvane ssh` and `kestrelvane sftp`, and the wait for their session.
#pragma once

#include <string>
#include <vector>

#include "cli/args.h"
#include "json/json.h"

namespace kv::cli {

// The session profile of `inv` with `kind` ("ssh" or "sftp"); a jump host without a key of its
// own uses the same key.
json::Object sshProfile(const Invocation& inv, const std::string& kind);
// Puts the further key files (Invocation::identityFiles) into a "session.open" request.
void addIdentityFiles(json::Message& open, const std::vector<std::string>& files);

class Client;
// Waits for the first settled state of session `id`: ok at "ready", the failure's text otherwise.
// Questions that come meanwhile are answered; other frames have nothing to show here and are
// dropped.
Status waitReady(Client& client, const std::string& id);

// Checks the core's protocol version, opens a session with `profile` and waits until it is
// ready; returns its id.
Result<std::string> openFileSession(Client& client, json::Object profile,
                                    const std::vector<std::string>& identityFiles = {});
struct Outcome;
// Closes session `id`; a failure to close replaces a successful `out`.
Outcome closeFileSession(Client& client, const std::string& id, Outcome out);

}  // namespace kv::cli
