// `kestrelvane serial list`: the machine's serial ports as the core sees them. `kestrelvane serial
// PORT [--baud N --data N --parity P --stop N --flow F]`: a serial session on this terminal; what
// is typed goes to the line byte for byte and what the line sends is shown as it comes.
#include "cli/serial.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "cli/commands.h"
#include "cli/saved_profiles.h"

namespace kv::cli {
namespace {

std::string member(const json::Node& record, std::string_view key) {
  std::string found;
  for (const auto& [k, v] : record.members) {
    if (k == key && v.type == json::Node::Type::kString) found = v.string;
  }
  return found;
}

}  // namespace

std::string serialTable(const json::Node& devices) {
  std::vector<std::array<std::string, 3>> rows{{"PORTA", "PRODUTO", "IDENTIDADE USB"}};
  for (const auto& d : devices.items) {
    std::array<std::string, 3> row{member(d, "path"), member(d, "product"), member(d, "identity")};
    for (auto& cell : row) {
      if (cell.empty()) cell = "-";
    }
    rows.push_back(std::move(row));
  }
  std::array<std::size_t, 3> width{};
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < 3; ++i) width[i] = std::max(width[i], r[i].size());
  }
  std::string out;
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < 2; ++i) out += r[i] + std::string(width[i] - r[i].size() + 2, ' ');
    out += r[2] + "\n";
  }
  return out;
}

Outcome runSerialList(Client& client) {
  auto m = client.call("serial.list");
  if (!m.ok()) return failure(m.error());
  const json::Node* devices = m->get("devices");
  std::string out = devices == nullptr || devices->items.empty() ? std::string("nenhuma porta serial encontrada\n")
                                                                 : serialTable(*devices);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return {};
}

Outcome runSerial(Client& client, const Invocation& inv) {
  if (!inv.profile.empty()) {  // a saved serial profile of that name, else the device
    auto saved = savedProfileOfKind(client, inv.profile, "serial");
    if (!saved.ok()) return failure(saved.error());
    if (*saved) return runTerminalSession(client, std::move(**saved));
  }
  json::Object profile{{"kind", "serial"},         {"serialDevice", inv.device}, {"baudRate", inv.baud},
                       {"dataBits", inv.dataBits}, {"parity", inv.parity},       {"stopBits", inv.stopBits},
                       {"flowControl", inv.flow}};
  return runTerminalSession(client, std::move(profile));
}

}  // namespace kv::cli
