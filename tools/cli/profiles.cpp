// `kestrelvane profiles list|show|save|delete|import`.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "cli/commands.h"
#include "cli/listing.h"
#include "cli/saved_profiles.h"
#include "util/utf8.h"

namespace kv::cli {
namespace {

// Writes by length, so a NUL byte inside the text does not cut the output short.
void print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// The JSON document in `path`, which must be of type `want`.
Result<std::string> readJSON(const std::string& path, json::Node::Type want, std::string_view what) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error("ler " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return Error("ler " + path + ": " + std::strerror(errno));
  std::string text = ss.str();
  // The parse serves only to check the syntax and the top-level type. The caller gets the original
  // text back and can send it on as it was written.
  auto node = json::parse(text);
  if (!node.ok()) return Error(path + ": JSON inválido: " + node.error().text());
  if (node->type != want) return Error(path + ": " + std::string(what));
  return text;
}

// `text` without Unicode white space at either end, as the core keeps names.
std::string trimmed(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const Decoded d = decodeUtf8(text, begin);
    if (!d.valid || !isUnicodeSpace(d.cp)) break;
    begin += d.len;
  }
  while (end > begin) {
    // Steps back over continuation bytes to the start of the last character. For "a" followed by
    // U+00A0 (61 C2 A0) it goes from A0 to C2, decodes two bytes and cuts them off.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const Decoded d = decodeUtf8(text, start);
    // The decoded length must reach exactly to `end`. Stray bytes after a complete character fail
    // this test and stay in the text instead of being dropped with it.
    if (!d.valid || d.len != end - start || !isUnicodeSpace(d.cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// The newline ends the output's last line for the terminal or a pipe.
Result<std::string> encoded(const json::Value& v) {
  auto text = json::encode(v);
  if (!text.ok()) return text.error();
  return *text + "\n";
}

Outcome list(Client& client, bool asJSON) {
  auto all = listProfiles(client);
  if (!all.ok()) return failure(all.error());
  if (!asJSON) {
    print(profileTable(*all));
    return {};
  }
  // The JSON form is one array, so an empty list still prints a valid document.
  json::Array items;
  for (const auto& p : *all) items.push_back(nodeValue(p));
  auto text = encoded(std::move(items));
  if (!text.ok()) return failure(text.error());
  print(*text);
  return {};
}

// The profile named or numbered `key`: an error when there is none or the name is ambiguous.
Result<json::Node> lookUp(Client& client, const std::string& key) {
  auto all = listProfiles(client);
  if (!all.ok()) return all.error();
  // There are three outcomes: an error for an ambiguous key, a null pointer for no match, and a
  // pointer to the profile.
  auto found = findProfile(*all, key);
  if (!found.ok()) return found.error();
  if (*found == nullptr) return Error("perfil não encontrado: " + printable(key));
  // Returned by value, since `all` is gone once the function ends.
  return **found;
}

Outcome show(Client& client, const Invocation& inv) {
  auto p = lookUp(client, inv.argument);
  if (!p.ok()) return failure(p.error());
  if (!inv.json) {
    print(profileDetails(*p));
    return {};
  }
  auto text = encoded(nodeValue(*p));
  if (!text.ok()) return failure(text.error());
  print(*text);
  return {};
}

// A profile without an id that has the name of a stored one replaces it instead of adding a twin.
Outcome save(Client& client, const Invocation& inv) {
  auto text = readJSON(inv.argument, json::Node::Type::kObject, "o perfil deve ser um objeto JSON");
  if (!text.ok()) return failure(text.error());
  // readJSON returns only text, so it is parsed again here for the fields that decide between
  // adding and updating.
  auto doc = json::parse(*text);
  if (!doc.ok()) return failure(doc.error());
  const std::string name = trimmed(profileField(*doc, "name"));
  // Unless a stored profile is matched below, the file's text goes to the core unchanged.
  json::Value profile = json::Raw{*text};
  // An id in the file already says which profile is meant, and without a name there is nothing to
  // match; in both cases the core decides.
  if (profileField(*doc, "id").empty() && !name.empty()) {
    auto all = listProfiles(client);
    if (!all.ok()) return failure(all.error());
    std::vector<std::string> ids;
    for (const auto& p : *all) {
      if (profileField(p, "name") == name) ids.push_back(profileField(p, "id"));
    }
    // With several profiles of that name, picking one could overwrite the wrong one, so nothing is
    // sent and the user is asked for the id.
    if (ids.size() > 1) {
      return Outcome{1, "há " + std::to_string(ids.size()) + " perfis com o nome " + printable(name) +
                            "; informe no arquivo o \"id\" do que deve ser atualizado"};
    }
    if (ids.size() == 1) {
      // The stored id goes in first and the file's other members follow. An "id" in the file can
      // only be empty here and is skipped, so that the key does not appear twice:
      // {"id":"","name":"x"} becomes {"id":ids[0],"name":"x"}.
      json::Object updated{{"id", ids[0]}};
      for (const auto& [k, v] : doc->members) {
        if (k != "id") updated.emplace_back(k, nodeValue(v));
      }
      profile = std::move(updated);
    }
  }
  json::Message req;
  req["profile"] = std::move(profile);
  auto m = client.call("profiles.save", std::move(req));
  if (!m.ok()) return failure(m.error());
  // Prints the profile from the core's reply and not the file's, so the user sees what was stored.
  if (const auto* p = m->get("profile"); p != nullptr) print(profileTable({*p}));
  return {};
}

// Deleting what does not exist is a mistake worth saying (the core would just succeed).
Outcome remove(Client& client, const Invocation& inv) {
  std::string id = inv.argument;
  if (!id.empty()) {  // an empty id gets the core's own refusal
    auto p = lookUp(client, inv.argument);
    if (!p.ok()) return failure(p.error());
    // The request takes only an id, so a name is first turned into the id of the profile it
    // matched. An unknown or ambiguous name has already returned above.
    id = profileField(*p, "id");
  }
  json::Message req;
  req["profileID"] = id;
  auto m = client.call("profiles.delete", std::move(req));
  if (!m.ok()) return failure(m.error());
  return {};
}

}  // namespace

Outcome runProfiles(Client& client, const Invocation& inv) {
  switch (inv.command) {
    case Command::kProfilesList: return list(client, inv.json);
    case Command::kProfilesShow: return show(client, inv);
    case Command::kProfilesSave: return save(client, inv);
    case Command::kProfilesDelete: return remove(client, inv);
    case Command::kProfilesImport: {
      auto text = readJSON(inv.argument, json::Node::Type::kArray, "os perfis devem ser uma lista JSON");
      if (!text.ok()) return failure(text.error());
      json::Message req;
      // The whole list goes out in one request. Unlike save, nothing here compares names with the
      // stored profiles.
      req["profiles"] = json::Raw{std::move(*text)};
      auto m = client.call("profiles.import", std::move(req));
      if (!m.ok()) return failure(m.error());
      // The figure is the core's own count, or 0 when the reply has none.
      print("importados: " + std::to_string(m->integer("count").value_or(0)) + "\n");
      return {};
    }
    // Reached only by a command outside the profiles group, and answered with code 2.
    default: return Outcome{2, "comando sem execução"};
  }
}

}  // namespace kv::cli
