// `kestrelvane profiles list|save|delete|import`.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "cli/commands.h"

namespace kv::cli {
namespace {

constexpr int kPage = 200;  // the core's largest page; the whole list may pass one reply's limit

std::string member(const json::Node& profile, std::string_view key) {
  std::string found;
  for (const auto& [k, v] : profile.members) {
    if (k == key) found = v.type == json::Node::Type::kString || v.type == json::Node::Type::kNumber ? v.string : "";
  }
  return found;
}

// user@host:port, or the serial device, or "-" for a local shell.
std::string destination(const json::Node& p) {
  const std::string host = member(p, "host");
  if (host.empty()) {
    const std::string device = member(p, "serialDevice");
    return device.empty() ? "-" : device;
  }
  const std::string user = member(p, "user");
  const std::string port = member(p, "port");
  std::string d = user.empty() ? host : user + "@" + host;
  if (!port.empty() && port != "0") d += ":" + port;
  return d;
}

// One line per profile, in aligned columns: name, kind, destination, id.
std::string table(const std::vector<json::Node>& profiles) {
  std::vector<std::array<std::string, 4>> rows;
  std::array<std::size_t, 4> width{};
  for (const auto& p : profiles) {
    rows.push_back({member(p, "name"), member(p, "kind"), destination(p), member(p, "id")});
    for (std::size_t i = 0; i < 4; ++i) width[i] = std::max(width[i], rows.back()[i].size());
  }
  std::string out;
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < 3; ++i) out += r[i] + std::string(width[i] - r[i].size() + 2, ' ');
    out += r[3] + "\n";
  }
  return out;
}

void print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// The JSON document in `path`, which must be of type `want`.
Result<std::string> readJSON(const std::string& path, json::Node::Type want, std::string_view what) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error("ler " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return Error("ler " + path + ": " + std::strerror(errno));
  std::string text = ss.str();
  auto node = json::parse(text);
  if (!node.ok()) return Error(path + ": JSON inválido: " + node.error().text());
  if (node->type != want) return Error(path + ": " + std::string(what));
  return text;
}

Outcome list(Client& client) {
  std::vector<json::Node> all;
  int64_t offset = 0;
  for (;;) {
    json::Message req;
    req["offset"] = offset;
    req["limit"] = kPage;
    auto m = client.call("profiles.list", std::move(req));
    if (!m.ok()) return failure(m.error());
    if (const auto* page = m->get("profiles"); page != nullptr) {
      for (const auto& p : page->items) all.push_back(p);
    }
    auto next = m->integer("nextOffset");
    if (!next || *next <= offset) break;
    offset = *next;
  }
  print(table(all));
  return {};
}

}  // namespace

Outcome runProfiles(Client& client, const Invocation& inv) {
  switch (inv.command) {
    case Command::kProfilesList: return list(client);
    case Command::kProfilesSave: {
      auto text = readJSON(inv.argument, json::Node::Type::kObject, "o perfil deve ser um objeto JSON");
      if (!text.ok()) return failure(text.error());
      json::Message req;
      req["profile"] = json::Raw{std::move(*text)};
      auto m = client.call("profiles.save", std::move(req));
      if (!m.ok()) return failure(m.error());
      if (const auto* p = m->get("profile"); p != nullptr) print(table({*p}));
      return {};
    }
    case Command::kProfilesDelete: {
      json::Message req;
      req["profileID"] = inv.argument;
      auto m = client.call("profiles.delete", std::move(req));
      if (!m.ok()) return failure(m.error());
      return {};
    }
    case Command::kProfilesImport: {
      auto text = readJSON(inv.argument, json::Node::Type::kArray, "os perfis devem ser uma lista JSON");
      if (!text.ok()) return failure(text.error());
      json::Message req;
      req["profiles"] = json::Raw{std::move(*text)};
      auto m = client.call("profiles.import", std::move(req));
      if (!m.ok()) return failure(m.error());
      print("importados: " + std::to_string(m->integer("count").value_or(0)) + "\n");
      return {};
    }
    default: return Outcome{2, "comando sem execução"};
  }
}

}  // namespace kv::cli
