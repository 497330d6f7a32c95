// `kestrelvane hello`: the hello reply, laid out for a person.
#include <cstdio>
#include <string>

#include "cli/commands.h"

namespace kv::cli {
namespace {

// Asks the core for `hello` and prints the reply as labelled lines. runHello builds the whole text
// before writing it once, so a failed call prints nothing here. The list helpers return a fallback
// text when the node is missing or not an array.
std::string textList(const json::Node* list, std::string_view none) {
  std::string out;
  if (list != nullptr && list->type == json::Node::Type::kArray) {
    for (const auto& item : list->items) {
      if (!out.empty()) out += ", ";
      out += item.string;
    }
  }
  return out.empty() ? std::string(none) : out;
}

// The capabilities wrapped at 78 columns under a two-space indent.
std::string wrapped(const json::Node* list) {
  // The line starts with one space and each item adds another, which makes the two-space indent.
  std::string out, line = " ";
  if (list == nullptr || list->type != json::Node::Type::kArray) return "  (nenhuma)\n";
  for (const auto& item : list->items) {
    // The 1 is the separating space; items are not split.
    if (line.size() + 1 + item.string.size() > 78) {
      out += line + "\n";
      line = " ";
    }
    line += " " + item.string;
  }
  return out + line + "\n";
}

}  // namespace

Outcome runHello(Client& client) {
  auto m = client.call("hello");
  if (!m.ok()) return failure(m.error());
  const json::Node* caps = m->get("capabilities");
  const std::size_t count = caps != nullptr ? caps->items.size() : 0;
  std::string policy = "nenhuma";
  // Tested first, so an invalid policy is reported even if managedPolicy is also set.
  if (m->flag("policyInvalid")) {
    policy = "inválida";
  } else if (m->flag("managedPolicy")) {
    policy = "definida pelo administrador";
  }
  std::string out;
  out += "Protocolo: " + std::to_string(m->integer("protocolVersion").value_or(0)) + "\n";
  out += "Núcleo: " + m->str("coreVersion") + "\n";
  out += "Capacidades (" + std::to_string(count) + "):\n" + wrapped(caps);
  out += "Política: " + policy + "\n";
  out += "Recursos bloqueados: " + textList(m->get("blocked"), "nenhum") + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return {};
}

}  // namespace kv::cli
