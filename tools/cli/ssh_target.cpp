// The SSH destination resolved from the command line, the saved profiles and ~/.ssh/config.
#include "cli/ssh_target.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cli/client.h"
#include "cli/listing.h"
#include "cli/saved_profiles.h"
#include "cli/sys/sys.h"

namespace kv::cli {
namespace {

// The options of `host` in the user's configuration; none without a home.
Result<sshconfig::HostOptions> configFor(const SshEnvironment& env, const std::string& host) {
  if (env.home.empty()) return sshconfig::HostOptions{};
  return sshconfig::readUserConfig(env.home, host);
}

Result<std::string> identityPath(const std::string& value, const sshconfig::Tokens& t) {
  auto path = sshconfig::expandPath(value, t);
  if (!path.ok()) return path.error();
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(*path, ec);
  return ec ? *path : absolute.string();
}

// The core crosses at most this many jump hosts.
constexpr std::size_t kMaxHops = 8;

// One jump host: what the command line gave, the rest from its own configuration entry; `key`
// its own IdentityFile ("" = the command's key). As OpenSSH reaches a jump host with a connection
// of its own, that entry's ProxyJump is crossed first: its hops go before this one in `route`.
Status resolveJump(JumpHost hop, const SshEnvironment& env, std::vector<JumpHost>& route,
                   std::vector<std::string>& keys, std::size_t depth) {
  if (depth > kMaxHops) return Error("ProxyJump em laço ou com mais de " + std::to_string(kMaxHops) + " saltos");
  auto options = configFor(env, hop.host);
  if (!options.ok()) return options.error();
  const std::string alias = hop.host;
  if (hop.user.empty()) hop.user = options->user.value_or(env.localUser);
  if (hop.port == 0) hop.port = options->port.value_or(0);
  sshconfig::Tokens t{alias, env.home, env.localUser, hop.user};
  if (options->hostName) {
    auto name = sshconfig::expandHostName(*options->hostName, t);
    if (!name.ok()) return name.error();
    hop.host = *name;
  }
  t.host = hop.host;
  std::string key;
  if (!options->identityFiles.empty()) {
    auto path = identityPath(options->identityFiles.front(), t);
    if (!path.ok()) return path.error();
    key = *path;
  }
  if (options->proxyJump) {
    for (const auto& j : *options->proxyJump) {
      KV_TRY(resolveJump(JumpHost{j.user, j.host, j.port}, env, route, keys, depth + 1));
    }
  }
  route.push_back(std::move(hop));
  keys.push_back(std::move(key));
  if (route.size() > kMaxHops) return Error("ProxyJump em laço ou com mais de " + std::to_string(kMaxHops) + " saltos");
  return okStatus();
}

Status resolveJumps(Invocation& inv, const SshEnvironment& env) {
  std::vector<JumpHost> route;
  std::vector<std::string> keys;
  for (const auto& hop : inv.jumps) KV_TRY(resolveJump(hop, env, route, keys, 1));
  inv.jumps = std::move(route);
  inv.jumpKeys = std::move(keys);
  return okStatus();
}

std::string shownHost(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

}  // namespace

SshEnvironment currentSshEnvironment() {
  SshEnvironment env;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') env.home = home;
  const sys::Account account = sys::currentAccount();
  env.localUser = account.name;
  if (env.home.empty() && !account.home.empty() && account.home[0] == '/') env.home = account.home;
  if (env.localUser.empty()) {
    if (const char* user = std::getenv("USER"); user != nullptr) env.localUser = user;
  }
  return env;
}

std::vector<std::string> defaultIdentities(const std::string& home) {
  std::vector<std::string> out;
  if (home.empty()) return out;
  for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
    const std::string path = home + "/.ssh/" + name;
    if (sys::isRegularFile(path)) out.push_back(path);
  }
  return out;
}

Status applySshConfig(Invocation& inv, const SshEnvironment& env) {
  const std::string alias = inv.host;
  auto options = configFor(env, alias);
  if (!options.ok()) return options.error();
  if (inv.user.empty()) inv.user = options->user.value_or(env.localUser);
  if (!inv.portSet && options->port) inv.port = *options->port;
  sshconfig::Tokens t{alias, env.home, env.localUser, inv.user};
  if (!inv.hostName.empty()) {
    inv.host = inv.hostName;
  } else if (options->hostName) {
    auto name = sshconfig::expandHostName(*options->hostName, t);
    if (!name.ok()) return name.error();
    inv.host = *name;
  }
  t.host = inv.host;

  // -i replaces the configuration's identities; without either, the default ones are tried. Paths
  // go to the core absolute: it need not share this command's working directory.
  std::vector<std::string> keys;
  if (!inv.keyPath.empty()) {
    auto key = identityPath(inv.keyPath, t);
    if (!key.ok()) return key.error();
    keys.push_back(*key);
  } else {
    for (const auto& value : options->identityFiles) {
      auto key = identityPath(value, t);
      if (!key.ok()) return key.error();
      keys.push_back(*key);
    }
  }
  if (!keys.empty()) {
    inv.keyPath = keys.front();
    inv.identityFiles.assign(keys.begin() + 1, keys.end());
  } else {
    inv.identityFiles = defaultIdentities(env.home);
  }

  if (!inv.jumpsSet && options->proxyJump) {
    for (const auto& j : *options->proxyJump) inv.jumps.push_back(JumpHost{j.user, j.host, j.port});
  }
  KV_TRY(resolveJumps(inv, env));
  return okStatus();
}

std::string describeSshTarget(const Invocation& inv) {
  std::string out = "kestrelvane: host " + printable(inv.host) + "\n";
  out += "kestrelvane: porta " + std::to_string(inv.port == 0 ? 22 : inv.port) + "\n";
  out += "kestrelvane: usuário " + printable(inv.user) + "\n";
  std::string keys = inv.keyPath.empty() ? "agente" : printable(inv.keyPath);
  for (const auto& k : inv.identityFiles) keys += ", " + printable(k);
  out += "kestrelvane: identidades " + keys + "\n";
  std::string route;
  for (std::size_t i = 0; i < inv.jumps.size(); ++i) {
    const auto& j = inv.jumps[i];
    route += printable(j.user + "@" + shownHost(j.host) + ":" + std::to_string(j.port == 0 ? 22 : j.port));
    const std::string key = i < inv.jumpKeys.size() && !inv.jumpKeys[i].empty() ? inv.jumpKeys[i] : inv.keyPath;
    if (!key.empty()) route += " (" + printable(key) + ")";
    route += " -> ";
  }
  out += "kestrelvane: rota " + route + printable(inv.user + "@" + shownHost(inv.host)) + "\n";
  return out;
}

Status resolveSshTarget(Client& client, Invocation& inv, const SshEnvironment& env, bool savedProfiles) {
  if (!inv.profile.empty() && savedProfiles) {
    auto all = listProfiles(client);
    if (!all.ok()) return all.error();
    auto found = findProfile(*all, inv.profile);
    if (!found.ok()) return found.error();
    if (*found != nullptr) {
      if (inv.keyPath.empty() && profileField(**found, "keyPath").empty())
        inv.identityFiles = defaultIdentities(env.home);
      if (!inv.keyPath.empty()) {
        auto key = identityPath(inv.keyPath, sshconfig::Tokens{inv.host, env.home, env.localUser, inv.user});
        if (!key.ok()) return key.error();
        inv.keyPath = *key;
      }
      KV_TRY(resolveJumps(inv, env));
      if (inv.verbose) {
        std::fprintf(stderr, "kestrelvane: perfil salvo %s (%s)\n", printable(profileField(**found, "name")).c_str(),
                     printable(profileField(**found, "id")).c_str());
      }
      return okStatus();
    }
  }
  return resolveHostTarget(inv, env);
}

Status resolveHostTarget(Invocation& inv, const SshEnvironment& env) {
  if (!inv.profile.empty()) {
    // No saved profile of that name: a host, as ssh takes it.
    auto checked = parseDestination("-@" + inv.profile, false);
    if (!checked.ok()) return Error("destino inválido: " + inv.profile + " (use [usuário@]host ou um perfil salvo)");
    inv.host = checked->host;
    inv.profile.clear();
  }
  KV_TRY(applySshConfig(inv, env));
  if (inv.verbose) std::fputs(describeSshTarget(inv).c_str(), stderr);
  return okStatus();
}

}  // namespace kv::cli
