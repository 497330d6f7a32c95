// The core refuses a changed host key with the received fingerprint only; the recorded keys are
// read here from its trust file, with the reader the core itself uses.
#include "cli/known_hosts_advice.h"

#include <filesystem>

#include "platform/dirs.h"
#include "transport/ssh/host_key.h"
#include "transport/ssh/known_hosts.h"

namespace kv::cli {

std::string changedHostKeyAdvice(const std::string& failure, const std::string& dataDir) {
  static constexpr std::string_view kMarker = "SSH host key changed for ";
  const std::size_t at = failure.find(kMarker);
  if (at == std::string::npos) return "";
  const std::size_t from = at + kMarker.size();
  const std::size_t end = failure.find(" (received ", from);
  if (end == std::string::npos) return "";
  const std::string address = failure.substr(from, end - from);

  std::string dir = dataDir;
  if (dir.empty()) {
    auto config = platform::userConfigDir();
    if (!config.ok()) return "";
    dir = *config + platform::kPathSeparator + "Kestrelvane";
  }
  std::error_code ec;
  const std::string path = std::filesystem::absolute(std::filesystem::path(dir) / "known_hosts", ec).string();
  if (ec) return "";

  std::string out;
  auto db = transport::ssh::KnownHosts::load(path);
  if (db.ok()) {
    auto answer = db->check(address, "", "");  // no key matches an empty one: every recorded key comes back
    if (answer.ok()) {
      for (const auto& k : answer->expected) {
        out += "kestrelvane: chave gravada para " + transport::ssh::knownHostsName(address) + ": " + k.type + " " +
               transport::ssh::fingerprintSHA256(k.blob) + " (linha " + std::to_string(k.line) + " de " + path + ")\n";
      }
    }
  }
  out += "kestrelvane: se a troca da chave é esperada, apague " +
         std::string(out.empty() ? "a entrada de " + transport::ssh::knownHostsName(address) : "essa linha") + " de " +
         path + " e conecte de novo para confirmar a nova chave\n";
  return out;
}

}  // namespace kv::cli
