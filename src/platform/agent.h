// The user's SSH agent as a connected socket (POSIX) or pipe (Windows), accepted only when the
// server side is the expected process: on POSIX a Unix socket whose peer runs as our effective user;
// on Windows the OpenSSH agent service's pipe, or another pipe whose server runs under our account.
// The Windows pipe-path rules are pure functions so they are tested everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/private_file.h"  // NativeHandle
#include "util/context.h"
#include "util/result.h"

namespace kv::platform {

// Failures of dialAgent callers tell apart: nothing listens there / the server is not trusted.
namespace agenterr {
inline const Error& notFound() {
  static const Error e = Error::sentinel("agent not found");
  return e;
}
inline const Error& refused() {
  static const Error e = Error::sentinel("agent refused: its server is not the expected process");
  return e;
}
}  // namespace agenterr

inline constexpr std::string_view kDefaultAgentPipe = "\\\\.\\pipe\\openssh-ssh-agent";
inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

namespace detail {
inline bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
// Characters of UTF-8 text (bytes that do not continue a sequence).
inline std::size_t countChars(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}
}  // namespace detail

// Windows: the agent pipe named by the value of SSH_AUTH_SOCK. Empty value: the default pipe.
// Otherwise the value itself when it is 10 to 256 characters, starts with \\.\pipe\ (any case) and
// has no slash, backslash or colon after that prefix; anything else means no agent at all ("").
inline std::string agentPipeFromEnv(std::string_view value) {
  if (value.empty()) return std::string(kDefaultAgentPipe);
  const std::size_t chars = detail::countChars(value);
  if (chars < 10 || chars > 256) return {};
  if (!detail::equalFoldAscii(value.substr(0, kPipePrefix.size()), kPipePrefix)) return {};
  if (value.substr(kPipePrefix.size()).find_first_of("/\\:") != std::string_view::npos) return {};
  return std::string(value);
}

inline bool isDefaultAgentPipe(std::string_view path) { return detail::equalFoldAscii(path, kDefaultAgentPipe); }

// CreateFile flags for an agent pipe: overlapped I/O with security quality of service; the
// service's own pipe may impersonate us (SECURITY_IMPERSONATION), any other pipe only identify us.
inline constexpr std::uint32_t kDefaultPipeFlags = 0x40120000;
inline constexpr std::uint32_t kOtherPipeFlags = 0x40110000;
inline std::uint32_t agentPipeFlags(std::string_view path) {
  return isDefaultAgentPipe(path) ? kDefaultPipeFlags : kOtherPipeFlags;
}

// Where the agent listens: POSIX: the value of SSH_AUTH_SOCK ("" when unset or empty);
// Windows: agentPipeFromEnv of it.
std::string agentSocket();

// Connects to the agent at `path` (from agentSocket()). The context's error when it has ended or
// ends while connecting; agenterr::notFound() when nothing listens there; agenterr::refused() when
// the server is not the expected process. The handle is blocking and owned by the caller.
Result<NativeHandle> dialAgent(Context& ctx, const std::string& path);

}  // namespace kv::platform
