// A reader of the user's OpenSSH client configuration (~/.ssh/config), for the few keywords the
// front end maps onto a profile: Host (patterns with * and ?, ! negation, several per line),
// HostName (%h, %%), User, Port, IdentityFile (~, %d %u %h %r %%), ProxyJump (a comma list of
// [user@]host[:port], or none) and Include (paths relative to ~/.ssh, globs, nested up to a depth).
// Keywords compare without regard to case, "Key Value" and "Key=Value" are both read, values may
// be in double quotes. The first value of a keyword wins, except IdentityFile, whose values add up.
// Match blocks are skipped whole; other keywords are ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kv::cli::sshconfig {

// One hop of ProxyJump as written: user and port may be absent (empty, 0).
struct Jump {
  std::string user;
  std::string host;
  int64_t port = 0;
  bool operator==(const Jump&) const = default;
};

// What the configuration says about one host, each value unexpanded (tokens resolved by expand()).
struct HostOptions {
  std::optional<std::string> hostName;
  std::optional<std::string> user;
  std::optional<int64_t> port;
  std::vector<std::string> identityFiles;
  // nullopt: no ProxyJump line applies; an empty list: "ProxyJump none".
  std::optional<std::vector<Jump>> proxyJump;
};

// A file that an Include names: its path as found and its text.
struct IncludedFile {
  std::string path;
  std::string text;
};
// Gives the files one Include word names (already made absolute, possibly a glob), in the order
// they are read; a word that names nothing gives none. An error stops the reading.
using IncludeLoader = std::function<Result<std::vector<IncludedFile>>(const std::string& pattern)>;

inline constexpr int kMaxIncludeDepth = 16;

// The options for `host` (the name as the user typed it) from the configuration `text` of the
// file `path` (named in errors). `sshDir` is where relative Include paths start; `home` replaces
// a leading "~" in them. Errors name the file and line: an unclosed quote, a Port that is no
// number from 1 to 65535, a ProxyJump hop that cannot be read, an Include past kMaxIncludeDepth or
// that would read a file it is already reading.
Result<HostOptions> resolve(std::string_view text, const std::string& path, std::string_view host,
                            const std::string& sshDir, const std::string& home, const IncludeLoader& load);

// True when `host` matches the Host line's patterns: at least one pattern without "!" matches
// and no negated one does. Compared without regard to ASCII case.
bool hostMatches(const std::vector<std::string>& patterns, std::string_view host);
// A single pattern with * (any run) and ? (one character).
bool patternMatches(std::string_view pattern, std::string_view text);

// The tokens of HostName (%h the host as typed, %%) or IdentityFile (a leading ~ or ~/, %d home,
// %u local user, %h the remote host name, %r the remote user, %%). An unknown token is an error.
struct Tokens {
  std::string host;        // %h
  std::string home;        // %d and ~
  std::string localUser;   // %u
  std::string remoteUser;  // %r
};
Result<std::string> expandHostName(std::string_view value, const Tokens& t);
Result<std::string> expandPath(std::string_view value, const Tokens& t);

// One ProxyJump hop "[user@]host[:port]" ("[v6]:port" for IPv6); nullopt when it cannot be read.
std::optional<Jump> parseJump(std::string_view text);

// The files one Include word names on this machine: glob(3) in sorted order, regular files only,
// each read up to 1 MiB.
Result<std::vector<IncludedFile>> loadFiles(const std::string& pattern);

// Reads `home`/.ssh/config (a missing file gives no options) and resolves `host` with loadFiles.
Result<HostOptions> readUserConfig(const std::string& home, std::string_view host);

}  // namespace kv::cli::sshconfig
