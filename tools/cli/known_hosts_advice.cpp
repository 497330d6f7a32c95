// The core refuses a changed host key with the received fingerprint only; the recorded keys are
// read here from its trust file, with the reader the core itself uses.
#include "cli/known_hosts_advice.h"

#include "cli/known_hosts_edit.h"
#include "transport/ssh/host_key.h"
#include "transport/ssh/known_hosts.h"

namespace kv::cli {
namespace {

// `text` as one word of a POSIX shell: as it is when it holds only safe characters, else quoted.
std::string shellWord(const std::string& text) {
  if (!text.empty() &&
      text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%+=:,./-_") ==
          std::string::npos) {
    return text;
  }
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string changedHostKeyAdvice(const std::string& failure, const std::string& dataDir) {
  static constexpr std::string_view kMarker = "SSH host key changed for ";
  const std::size_t at = failure.find(kMarker);
  if (at == std::string::npos) return "";
  const std::size_t from = at + kMarker.size();
  const std::size_t end = failure.find(" (received ", from);
  if (end == std::string::npos) return "";
  const std::string address = failure.substr(from, end - from);

  auto trust = trustFilePath(dataDir);
  if (!trust.ok()) return "";
  const std::string& path = *trust;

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
  const std::string dirOption = dataDir.empty() ? "" : " --data-dir " + shellWord(dataDir);
  out += "kestrelvane: se a troca da chave é esperada, esqueça a chave gravada com kestrelvane" + dirOption +
         " known-hosts forget " + shellWord(forgetArgument(address)) +
         " e conecte de novo para confirmar a nova chave\n";
  return out;
}

}  // namespace kv::cli
