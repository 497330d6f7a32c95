// `kestrelvane sessions`: what the shared core runs now, from the background process's own table.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace kv::cli {

Outcome runSessions(Client& client) {
  auto m = client.call("mux.sessions");
  if (!m.ok()) {
    // The error is recognised by its exact text, so this string must match the reply; any other
    // error goes through failure().
    if (m.error().text() == "operação não implementada")
      return Outcome{1, "sem processo de fundo: o núcleo é só deste comando"};
    return failure(m.error());
  }
  const json::Node* list = m->get("sessions");
  // A missing clientPid reads as 0 here and in the rows, so an entry without one is skipped when
  // this one is missing too.
  const int64_t self = m->integer("clientPid").value_or(0);
  std::vector<std::vector<std::string>> rows{{"ID", "TIPO", "DESTINO", "COMANDO"}};
  // A missing or non-array list counts as no sessions.
  if (list != nullptr && list->type == json::Node::Type::kArray) {
    for (const auto& item : list->items) {
      const Message s{item};
      const int64_t pid = s.integer("clientPid").value_or(0);
      if (pid == self) continue;  // this command's own connection has no sessions
      rows.push_back({s.str("id"), s.str("kind"), s.str("target"), "pid " + std::to_string(pid)});
    }
  }
  // mux_test.cpp finds this prefix and parses the pid after it, so keep the wording.
  std::printf("processo de fundo: pid %lld\n", static_cast<long long>(m->integer("serverPid").value_or(0)));
  // The header is row 0; one row means nothing was listed.
  if (rows.size() == 1) {
    std::puts("nenhuma sessão aberta");
    return {};
  }
  std::vector<std::size_t> width(4, 0);
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // Pads to the widest cell plus two: width 5 and "ssh" give 4 spaces. The last column gets
      // none.
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return {};
}

}  // namespace kv::cli
