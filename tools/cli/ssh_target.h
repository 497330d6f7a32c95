// The destination of the SSH commands as OpenSSH users expect it: a saved profile of that name
// first, else the host (an alias of ~/.ssh/config or a plain name) with the configuration's
// HostName, User, Port, IdentityFile and ProxyJump under what the command line says; the local
// user's name when nothing names a user; the default identities when nothing names a key.
#pragma once

#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/ssh_config.h"
#include "util/result.h"

namespace kv::cli {

class Client;

// Where the files of the user are, and who the user is.
struct SshEnvironment {
  std::string home;       // "" = none: no configuration and no default identities
  std::string localUser;  // the default user
};
// $HOME (else the password database's home) and the name of the real user.
SshEnvironment currentSshEnvironment();

// ~/.ssh/id_ed25519, id_ecdsa and id_rsa, those that exist as regular files, in that order.
std::vector<std::string> defaultIdentities(const std::string& home);

// Applies ~/.ssh/config and the defaults to `inv` (no saved profile named): host, user, port,
// key, jump hosts with their own users, ports, keys and ProxyJump routes (crossed before them), and
// the further identity files.
Status applySshConfig(Invocation& inv, const SshEnvironment& env);

// What -v shows: one line each for the host, port, user, identities and the route.
std::string describeSshTarget(const Invocation& inv);

// For the SSH commands (ssh, sftp, cp, edit, compare, monitor, diag): a destination word that no
// saved profile has as name or id becomes the host, then applySshConfig; with a saved profile, only
// the default identities are added when neither it nor the command line names a key. With
// `inv.verbose`, the result goes to standard error. Without `savedProfiles` (commands that open no
// saved profile) the word is a host at once.
Status resolveSshTarget(Client& client, Invocation& inv, const SshEnvironment& env, bool savedProfiles = true);
// The same without saved profiles: the destination word (if any) is the host.
Status resolveHostTarget(Invocation& inv, const SshEnvironment& env);

}  // namespace kv::cli
